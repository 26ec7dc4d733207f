// The dump engine's format parser and compiler on any texts (split at newlines), then one
// small block printed through them. A fatal error returns here.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    current_applet = "hexdump";
    log_targets = 0;
    exit_delay = -1;
    static bool quiet = false;
    if (!quiet) {
        // the printed blocks go nowhere
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
        quiet = true;
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    // widths of millions of blanks cost time, not coverage
    int digits = 0;
    for (char c : text) {
        digits = c >= '0' && c <= '9' ? digits + 1 : 0;
        if (digits > 4)
            return 0;
    }
    static char input[] = "/proc/self/cmdline";
    char *names[] = {input, nullptr};
    dump_state *st = dump_state_new();
    st->length = 64;
    // split before the jump point: the jump skips the destructors of what it crosses
    std::vector<std::string> lines;
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (setjmp(fatal_jump_buffer) == 0) {
        for (const std::string &line : lines)
            dump_add_format(st, line.c_str());
        dump_run(st, names);
    }
    fflush(stdout);
    dump_state_free(st);
    return 0;
}
