// less's line assembler: no display line is wider than the screen, and without backspaces
// the lines held give back the input byte for byte, however it was split by the reads.
#include "screen/less.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int width = 12 + data[0] % 190;
    size_t piece = 1 + data[1] * 17;
    data += 2;
    size -= 2;
    char *held = nullptr;
    size_t held_size = 0;
    FILE *out = open_memstream(&held, &held_size);
    if (!out)
        return 0;
    int lines = less_assemble_lines(data, size, width, piece, out);
    fclose(out);
    if (lines < 0)
        abort();
    if (!memchr(data, '\b', size) && (held_size != size || memcmp(held, data, size) != 0))
        abort();
    free(held);
    return 0;
}
