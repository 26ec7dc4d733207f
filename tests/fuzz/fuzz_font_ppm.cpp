// libFuzzer target: the picture and font readers of the console and splash tools on memory, each
// reader one call below. A bad picture ends in the fatal path, which jumps back here.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "hardware/consoletools.h"
#include "hardware/fbsplash.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

FILE *open_stream;

// Runs one reader with the fatal path caught; the input's stream is closed on every path.
template <typename reader>
void run_caught(const uint8_t *data, size_t size, reader read)
{
    open_stream = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!open_stream)
        return;
    if (setjmp(fatal_jump_buffer) == 0)
        read(open_stream);
    fclose(open_stream);
    open_stream = nullptr;
}

// A small screen of each depth, its rows padded as a real framebuffer's may be; the buffer is
// exactly what the screen covers, so the sanitizer sees any store outside it.
void read_ppm(const uint8_t *data, size_t size)
{
    for (unsigned bytes = 1; bytes <= 4; bytes++) {
        fbsplash_screen screen{};
        screen.bytes_per_pixel = bytes;
        screen.width = 23;
        screen.height = 17;
        screen.line_length = screen.width * bytes + 3;
        std::vector<uint8_t> memory(size_t(screen.line_length) * screen.height);
        screen.origin = memory.data();
        run_caught(data, size, [&](FILE *in) { fbsplash_draw_ppm(&screen, in, "fuzz"); });
        const int32_t bar[4] = {-5, 10, 40, 9}, rgb[3] = {255, 128, 7};
        fbsplash_draw_bar(&screen, bar, rgb, unsigned(size % 101));
    }
}

// An accepted font must fit the kernel's limits and the glyph buffer it is loaded from.
void read_font(const uint8_t *data, size_t size)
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
    current_applet = "fuzz";
    log_targets = 0;
    exit_delay = -1;
    read_ppm(data, size);
    read_font(data, size);
    return 0;
}
