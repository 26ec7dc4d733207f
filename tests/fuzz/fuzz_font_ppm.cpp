// libFuzzer target: the console font reader on memory (each reader in a function of its own).
#include "sysadmin/consoletools.h"

#include <cstdint>
#include <cstdlib>

namespace {

// An accepted font must fit the kernel's limits and the glyph buffer it is loaded from.
void fuzz_font(const uint8_t *data, size_t size)
{
    if (size > console_font_max_input)
        size = console_font_max_input;
    loaded_font font{};
    if (read_console_font(data, size, &font))
        return;
    size_t slot = (font.width + 7) / 8 * 32;
    if (font.count < 1 || font.count > 512 || font.width < 1 || font.width > 32 || font.height < 1 ||
        font.height > 32 || font.glyphs.size() != slot * (font.count < 128 ? 128 : font.count))
        abort();
    if (!font.has_table && !font.pairs.empty())
        abort();
    for (const struct unipair &pair : font.pairs)
        if (pair.fontpos >= font.count)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_font(data, size);
    return 0;
}
