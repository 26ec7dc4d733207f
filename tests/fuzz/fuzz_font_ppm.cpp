// libFuzzer target: the picture and font readers of the console and splash tools on memory. Each
// reader is one call below; a bad input ends in the fatal path, which jumps back here.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "sysadmin/fbsplash.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    current_applet = "fuzz";
    log_targets = 0;
    exit_delay = -1;
    read_ppm(data, size);
    return 0;
}
