// wget's readers of server text.
#include "netservices/wget.h"
#include "support/numbers.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Turns text from HTTP and FTP servers into numbers, header pairs and URLs, keeping no state of
// its own between calls. The readers that fill an out parameter write it only after their checks
// have passed, so refused input leaves it as it was. The header splitter edits the caller's buffer
// and returns pointers into it, so that buffer must outlive both results. The URL resolver cuts
// base and reference into views, picks the parts to keep, runs a new path through the dot-segment
// remover and returns a fresh string.
static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

int wget_status_code(const char *line)
{
    // Stops at the blank itself, which atoi skips: "HTTP/1.1 200 OK" gives 200. A line without a
    // blank ends at its terminator, and atoi of "" is 0.
    while (*line && !is_blank(*line))
        line++;
    return atoi(line);
}

bool wget_token_char(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    // The test of u comes first because strchr also finds the terminating zero, which would make
    // '\0' a token character.
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
           (u && strchr("!#$%&'*+-.^_`|~", u));
}

char *wget_split_header(char *line, char **value)
{
    char *colon = strchr(line, ':');
    if (!colon || colon == line)
        return nullptr;
    // Checked whole before lower-casing: the message quotes the line as it came.
    for (char *p = line; p < colon; p++)
        if (!wget_token_char(*p))
            return nullptr;
    for (char *p = line; p < colon; p++)
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');
    *colon = '\0';
    char *v = colon + 1;
    while (is_blank(*v))
        v++;
    char *end = v + strlen(v);
    // The bound end > v stops an empty value from running back into the name. Only spaces and tabs
    // go; a trailing CR or LF would stay in the value.
    while (end > v && is_blank(end[-1]))
        *--end = '\0';
    *value = v;
    return line;
}

bool wget_chunk_size(const char *line, int64_t *size)
{
    uint64_t n = 0;
    const char *p = line;
    for (;; p++) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            break;
        // Tested before the shift: n up to 2^59-1 still fits in 63 bits after taking four more.
        // Leading zeros therefore don't count against the limit.
        if (n > (static_cast<uint64_t>(INT64_MAX) >> 4))
            return false;
        n = (n << 4) | static_cast<unsigned>(d);
    }
    // No digit was read, so an empty line or a bare ";ext" is not taken for size 0.
    if (p == line)
        return false;
    while (is_blank(*p))
        p++;
    if (*p && *p != ';')
        return false;
    *size = static_cast<int64_t>(n);
    return true;
}

bool wget_length_value(const char *text, int64_t *length)
{
    // Refuses empty text, a sign or a leading blank before conversion.
    if (*text < '0' || *text > '9')
        return false;
    uint64_t n = strict_strtoull(text, nullptr, 10);
    if (errno || n > static_cast<uint64_t>(INT64_MAX))
        return false;
    *length = static_cast<int64_t>(n);
    return true;
}

bool wget_content_range_start(const char *value, int64_t *start)
{
    // Once five characters have matched, value[5] is at worst the terminator, so reading it stays
    // inside the string.
    if (strncasecmp(value, "bytes", 5) != 0 || !is_blank(value[5]))
        return false;
    const char *p = value + 6;
    while (is_blank(*p))
        p++;
    if (*p < '0' || *p > '9')
        return false;
    char *end;
    // strtoull sets errno on overflow but doesn't clear it on success, so an old error would look
    // like a new one.
    errno = 0;
    unsigned long long n = strtoull(p, &end, 10);
    if (errno || n > static_cast<uint64_t>(INT64_MAX) || *end != '-')
        return false;
    *start = static_cast<int64_t>(n);
    return true;
}

// A number of 1 to 3 digits, 0 to 255, running to end.
static int port_byte(const char *p, const char *end)
{
    while (p < end && *p == ' ')
        p++;
    // At most three digits also keeps n far from overflow.
    if (p == end || end - p > 3)
        return -1;
    int n = 0;
    for (; p < end; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        n = n * 10 + (*p - '0');
    }
    return n <= 255 ? n : -1;
}

int wget_pasv_port(const char *reply)
{
    const char *close = strrchr(reply, ')');
    if (!close)
        return -1;
    // Walks back from the ')' to just after the nearest comma; reaching the start means there is
    // none.
    const char *last = close;
    while (last > reply && last[-1] != ',')
        last--;
    if (last == reply)
        return -1;
    const char *comma = last - 1;
    const char *first = comma;
    while (first > reply && first[-1] != ',')
        first--;
    // The high number needs a comma before it too, so "4,1)" alone is refused.
    if (first == reply)
        return -1;
    int low = port_byte(last, close);
    int high = port_byte(first, comma);
    if (low < 0 || high < 0)
        return -1;
    // "(127,0,0,1,4,1)" gives 4 * 256 + 1 = 1025.
    return high * 256 + low;
}

// "." and ".." segments of a path that begins with '/'.
static std::string remove_dot_segments(std::string_view in)
{
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            // Drops the last segment with its '/'. "/a/b/../c" has "/a/b" in out here, cuts it to
            // "/a" and ends as "/a/c"; with out already empty, ".." has no effect.
            size_t slash = out.rfind('/');
            out.resize(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // Searching from 1 keeps the leading '/' with its segment and takes at least one
            // character, so the loop always advances.
            size_t next = in.find('/', 1);
            if (next == std::string_view::npos)
                next = in.size();
            out.append(in.substr(0, next));
            in.remove_prefix(next);
        }
    }
    return out;
}

// Length of a scheme and its ':' at the start of text, or 0.
static size_t scheme_length(std::string_view text)
{
    // The cast matters: isalpha is undefined for negative char values other than EOF.
    if (text.empty() || !isalpha(static_cast<unsigned char>(text[0])))
        return 0;
    for (size_t i = 1; i < text.size(); i++) {
        char c = text[i];
        if (c == ':')
            return i + 1;
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return 0;
    }
    return 0;
}

std::string wget_resolve_reference(std::string_view base, std::string_view ref)
{
    // Cut first, so that a '?' inside the fragment is not mistaken for a query.
    ref = ref.substr(0, ref.find('#'));
    size_t scheme = scheme_length(ref);
    std::string_view base_scheme = base.substr(0, scheme_length(base));
    size_t authority_end = base.find_first_of("/?#", base_scheme.size() + 2);
    if (authority_end == std::string_view::npos)
        authority_end = base.size();
    std::string_view origin = base.substr(0, authority_end);  // scheme and authority
    std::string_view base_rest = base.substr(authority_end);
    base_rest = base_rest.substr(0, base_rest.find('#'));
    // Empty or starting with '/', because the authority ended at '/', '?', '#' or the end of base;
    // the merge below relies on this.
    std::string_view base_path = base_rest.substr(0, base_rest.find('?'));

    std::string head, path, query;
    std::string_view rest;
    if (scheme || ref.starts_with("//")) {
        std::string_view after = ref.substr(scheme);
        size_t end = after.find_first_of("/?", 2);
        if (end == std::string_view::npos)
            end = after.size();
        // A reference such as "//h2/x" borrows the base's scheme, colon included.
        head.assign(scheme ? ref.substr(0, scheme) : base_scheme);
        head.append(after.substr(0, end));
        rest = after.substr(end);
        size_t q = rest.find('?');
        query.assign(q == std::string_view::npos ? std::string_view() : rest.substr(q));
        // The query is split off beforehand, so "/../" inside it is left alone.
        path = remove_dot_segments(rest.substr(0, q));
        return head + path + query;
    }
    head.assign(origin);
    size_t q = ref.find('?');
    std::string_view ref_path = ref.substr(0, q);
    query.assign(q == std::string_view::npos ? std::string_view() : ref.substr(q));
    if (ref_path.empty()) {
        path.assign(base_path);
        // A reference with its own '?', even a bare one, replaces the base's query; an empty
        // reference keeps it.
        if (q == std::string_view::npos)
            query.assign(base_rest.substr(base_path.size()));
    } else if (ref_path[0] == '/') {
        path = remove_dot_segments(ref_path);
    } else {
        // Merged with the base path up to its last '/'; an empty base path stands for "/".
        std::string merged(base_path.empty() ? std::string_view("/") : base_path.substr(0, base_path.rfind('/') + 1));
        merged.append(ref_path);
        // Base path "/a/b" with "../c" merges to "/a/../c" and becomes "/c".
        path = remove_dot_segments(merged);
    }
    return head + path + query;
}
