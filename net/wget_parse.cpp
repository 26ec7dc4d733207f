// wget's readers of server text.
#include "net/wget.h"
#include "support/numbers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Turns single lines of server replies into numbers and strings, keeping no state between calls.
// Results come back through the return value or an out parameter, which stays unwritten when the
// text is refused. Header splitting works inside the caller's buffer; the other readers leave
// their text alone.
static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Skips the first word and lets atoi pass the blanks: "HTTP/1.1 200 OK" gives 200. A line without
// a blank gives 0.
int wget_status_code(const char *line)
{
    while (*line && !is_blank(*line))
        line++;
    return atoi(line);
}

// Both returned pointers lie inside line, so they live only as long as that buffer.
char *wget_split_header(char *line, char **value)
{
    char *colon = strchr(line, ':');
    if (!colon || colon == line)
        return nullptr;
    // Checked whole before lower-casing: the message quotes the line as it came.
    for (char *p = line; p < colon; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return nullptr;
    }
    for (char *p = line; p < colon; p++)
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');
    *colon = '\0';
    char *v = colon + 1;
    while (is_blank(*v))
        v++;
    // Trailing blanks are overwritten with NULs, so "Host: a " yields "host" and "a"; a value of
    // blanks alone becomes empty.
    char *end = v + strlen(v);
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
        // Checked before the shift, so that another digit cannot push n past INT64_MAX.
        if (n > (static_cast<uint64_t>(INT64_MAX) >> 4))
            return false;
        n = (n << 4) | static_cast<unsigned>(d);
    }
    if (p == line)
        return false;
    while (is_blank(*p))
        p++;
    // Only a chunk extension may follow the digits: "1a;x" gives 26, "1ag" is refused.
    if (*p && *p != ';')
        return false;
    *size = static_cast<int64_t>(n);
    return true;
}

bool wget_length_value(const char *text, int64_t *length)
{
    // Refuses an empty text, a sign or a leading blank before the conversion sees it.
    if (*text < '0' || *text > '9')
        return false;
    uint64_t n = strict_strtoull(text, nullptr, 10);
    if (errno || n > static_cast<uint64_t>(INT64_MAX))
        return false;
    *length = static_cast<int64_t>(n);
    return true;
}

// A number of 1 to 3 digits, 0 to 255, running to end.
static int port_byte(const char *p, const char *end)
{
    while (p < end && *p == ' ')
        p++;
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

// Works backwards from the last ')' because only the final two numbers matter: "(192,0,2,1,4,1)"
// gives 4 * 256 + 1 = 1025.
int wget_pasv_port(const char *reply)
{
    const char *close = strrchr(reply, ')');
    if (!close)
        return -1;
    const char *last = close;
    while (last > reply && last[-1] != ',')
        last--;
    if (last == reply)
        return -1;
    const char *comma = last - 1;
    const char *first = comma;
    while (first > reply && first[-1] != ',')
        first--;
    if (first == reply)
        return -1;
    int low = port_byte(last, close);
    int high = port_byte(first, comma);
    if (low < 0 || high < 0)
        return -1;
    return high * 256 + low;
}
