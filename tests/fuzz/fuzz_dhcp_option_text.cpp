// vexnac's -x parser on any text, one setting a line, into one option list that must stay sorted
// with one record per code and lengths that match. A fatal error (unknown name, bad hex) throws
// from the cleanup hook, so that the parser's strings are unwound before the harness goes on.
#include "netservices/dhcp.h"
#include "support/diagnostics.h"

#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct fatal_thrown {};

void throw_fatal()
{
    throw fatal_thrown{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready;
    if (!ready) {
        // Addresses may be host names: their lookups must not leave the machine (without the
        // right to a network namespace of its own the harness goes on as it is).
        unshare(CLONE_NEWNET);
        ready = true;
    }
    log_targets = 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    dhcp_option_list list;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.find('\0') != std::string::npos)
            continue;
        fatal_cleanup_hook = throw_fatal;
        try {
            dhcp_parse_option_text(line.c_str(), &list);
        } catch (const fatal_thrown &) {
        }
        fatal_cleanup_hook = nullptr;
    }
    int last = -1;
    for (const dhcp_option_record &r : list) {
        int code = static_cast<uint8_t>(r[0]);
        if (code <= last || r.size() != 2u + static_cast<uint8_t>(r[1]) || r.size() > 2 + 255)
            abort();
        last = code;
    }
    return 0;
}
