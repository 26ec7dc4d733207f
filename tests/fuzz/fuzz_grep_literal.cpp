// grep's literal prefilter on any pattern: every text the regular expression matches must hold
// one of the strings it names and a byte of its set, and the case-folding search must agree
// with a plain scan.
// Input: a flags byte (bit 0 extended, bit 1 ignore case, bit 2 a pattern list), the pattern up to
// a newline, the text. A pattern list ends at a NUL byte instead and is split as grep splits an -e
// text; each of its patterns is checked on the text.
#include "text/grep.h"
#include "support/wrappers.h"

#include <regex.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static unsigned char lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

static const char *plain_folded(const std::string &text, const std::string &needle)
{
    for (size_t i = 0; i + needle.size() <= text.size(); i++) {
        size_t k = 0;
        while (k < needle.size() && lower(static_cast<unsigned char>(text[i + k])) ==
                                        static_cast<unsigned char>(needle[k]))
            k++;
        if (k == needle.size())
            return text.data() + i;
    }
    return nullptr;
}

static void check_pattern(const std::string &pattern, const std::string &text, bool extended, bool icase);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    bool extended = data[0] & 1, icase = data[0] & 2, list = data[0] & 4;
    const char *rest = reinterpret_cast<const char *>(data + 1);
    const char *end = static_cast<const char *>(memchr(rest, list ? '\0' : '\n', size - 1));
    size_t plen = end ? static_cast<size_t>(end - rest) : size - 1;
    std::string pattern(rest, plen);
    std::string text = end ? std::string(end + 1, size - 1 - plen - 1) : std::string();
    if (!list) {
        check_pattern(pattern, text, extended, icase);
        return 0;
    }
    std::vector<std::string> pieces;
    grep_split_pattern_text(pieces, pattern.c_str());
    // The pieces joined by newlines are the text again, and none holds a newline.
    std::string joined;
    for (size_t i = 0; i < pieces.size(); i++) {
        if (pieces[i].find('\n') != std::string::npos)
            abort();
        joined += (i ? "\n" : "") + pieces[i];
    }
    if (joined != pattern)
        abort();
    if (pieces.size() > 8)
        return 0;
    for (const std::string &piece : pieces)
        check_pattern(piece, text, extended, icase);
    return 0;
}

static void check_pattern(const std::string &pattern, const std::string &text, bool extended, bool icase)
{
    // What the program refuses before compiling (regex_too_complex) is not searched either; nor
    // what only measures the C library's regcomp, whose closures grow fast with counted and
    // stacked repetitions that stay within the bounds (as the sed and awk targets skip them).
    if (memchr(pattern.data(), '\0', pattern.size()) ||
        regex_too_complex(pattern.data(), pattern.size(), extended ? REG_EXTENDED : 0))
        return;
    size_t repeats = 0, digits = 0;
    for (char c : pattern) {
        repeats += c == '*' || c == '+' || c == '?' || c == '{';
        digits = c >= '0' && c <= '9' ? digits + 1 : 0;
        if (digits > 1)
            return;
    }
    if (pattern.size() > 80 || repeats > 4)
        return;

    grep_required required = grep_required_text(pattern.c_str(), extended);
    const std::vector<std::string> &literals = required.literals;
    bool present = literals.empty();
    for (const std::string &literal : literals) {
        std::string folded = literal;
        for (char &c : folded)
            c = static_cast<char>(lower(static_cast<unsigned char>(c)));
        const char *fast = grep_search_folded(text.data(), text.data() + text.size(), folded);
        if (fast != plain_folded(text, folded))
            abort();
        if (icase ? fast != nullptr : text.find(literal) != std::string::npos)
            present = true;
    }

    regex_t re;
    if (regcomp(&re, pattern.c_str(), (extended ? REG_EXTENDED : 0) | (icase ? REG_ICASE : 0) | REG_NOSUB))
        return;
    regmatch_t m[1];
    m[0].rm_so = 0;
    m[0].rm_eo = static_cast<regoff_t>(text.size());
    bool matched = regexec(&re, text.c_str(), 1, m, REG_STARTEND) == 0;
    regfree(&re);
    if (matched && !present)
        abort();
    if (matched && required.has_bytes && !icase) {
        bool seen = false;
        for (char c : text)
            seen = seen || required.bytes[static_cast<unsigned char>(c)];
        if (!seen)
            abort();
    }
}
