// The byte matcher against regexec on any pattern: what it takes, regcomp must take too, and
// every text must be decided alike (with "." refusing a NUL byte, as regcomp's does), whole and
// as lines searched at once.
// Input: a flags byte (bit 0 extended, bit 1 ignore case), the pattern up to a newline, the text.
#include "support/bytematch.h"

#include <regex.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int flags = ((data[0] & 1) ? REG_EXTENDED : 0) | ((data[0] & 2) ? REG_ICASE : 0);
    const char *rest = reinterpret_cast<const char *>(data + 1);
    const char *nl = static_cast<const char *>(memchr(rest, '\n', size - 1));
    size_t plen = nl ? size_t(nl - rest) : size - 1;
    std::string pattern(rest, plen);
    std::string text = nl ? std::string(nl + 1, size - 1 - plen - 1) : std::string();
    if (pattern.find('\0') != std::string::npos || pattern.size() > 200)
        return 0;
    byte_matcher *m = byte_matcher_compile(pattern.data(), pattern.size(), flags, false);
    if (!m)
        return 0;
    regex_t re;
    if (regcomp(&re, pattern.c_str(), flags | REG_NOSUB) != 0)
        abort();  // taken by the matcher, refused by the C library
    regmatch_t match[1];
    match[0].rm_so = 0;
    match[0].rm_eo = static_cast<regoff_t>(text.size());
    bool expected = regexec(&re, text.c_str(), 1, match, REG_STARTEND) == 0;
    if (byte_matcher_search(m, text.data(), text.size()) != expected)
        abort();
    // Searched as lines at once: the line found is the first whose own search matches.
    size_t at = byte_matcher_find_line(m, text.data(), text.size()), line = 0;
    for (;;) {
        size_t nl = text.find('\n', line);
        size_t line_end = nl == std::string::npos ? text.size() : nl;
        regmatch_t one[1];
        one[0].rm_so = static_cast<regoff_t>(line);
        one[0].rm_eo = static_cast<regoff_t>(line_end);
        if (regexec(&re, text.c_str(), 1, one, REG_STARTEND) == 0) {
            if (at < line || at > line_end || (at == line_end && line_end != line))
                abort();
            break;
        }
        if (at < line_end || (at == line_end && at != text.size()))
            abort();
        if (nl == std::string::npos)
            break;
        line = nl + 1;
    }
    regfree(&re);
    byte_matcher_free(m);
    return 0;
}
