// The sed script compiler on any script text: pieces split at NUL bytes, as several -e give
// them, the first byte choosing extended expressions. A fatal error returns here.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "text/sed.h"
#include "regcomp_limits.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

static FILE *open_sink(const char *)
{
    return fopen("/dev/null", "w");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    current_applet = "fuzz";
    log_targets = 0;
    exit_delay = -1;
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    if (slow_for_regcomp(text))
        return 0;
    sed_begin_script(data[0] & 1, open_sink);
    if (setjmp(fatal_jump_buffer) == 0) {
        for (size_t at = 0; at <= text.size(); at += strlen(text.c_str() + at) + 1)
            sed_add_script_text(text.c_str() + at);
        sed_finish_script();
    }
    sed_release_script();
    return 0;
}
