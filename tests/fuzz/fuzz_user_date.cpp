// date's reader of user dates on any text: a bad date returns here through the fatal path.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/numbers.h"

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    current_applet = "date";
    log_targets = 0;
    exit_delay = -1;
    std::string text(reinterpret_cast<const char *>(data), size);
    time_t base = 1434371696;
    struct tm tm;
    gmtime_r(&base, &tm);
    if (setjmp(fatal_jump_buffer) == 0) {
        parse_user_date(text.c_str(), &tm);
        tm.tm_isdst = -1;
        mktime_or_die(text.c_str(), &tm);
    }
    return 0;
}
