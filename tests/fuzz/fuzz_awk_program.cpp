// awk's lexer and parser on any program text; a fatal error returns here.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "text/awk.h"
#include "regcomp_limits.h"

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    current_applet = "awk";
    log_targets = 0;
    exit_delay = -1;
    std::string text(reinterpret_cast<const char *>(data), size);
    if (slow_for_regcomp(text))
        return 0;
    awk_state_init(nullptr);
    if (setjmp(fatal_jump_buffer) == 0)
        awk_parse_program("fuzz", text.c_str());
    awk_release_program();
    return 0;
}
