/*
 * Converts text to numbers, dates and bytes and back, reads the monotonic clock and draws a
 * transfer meter. The strict_ parsers return a value and leave the verdict in errno, which the
 * caller must test, while the integer parsers named parse_ end the program with a message on bad
 * input. The latter all pass through parse_unsigned_checked, with sign handling added on top for
 * signed results. Several formatters return static buffers that a later call overwrites. The meter
 * takes its times from clock_seconds, so a change of the wall clock does not disturb it.
 */
#include "support/numbers.h"
#include "support/core.h"
#include "support/diagnostics.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

// ---- strict C-library-style conversions ----

static bool is_ascii_alnum(unsigned char c)
{
    // Setting bit 0x20 folds upper-case letters to lower case; the test ignores the locale.
    // Letters count because bases above 10 use them as digits.
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// Where the conversion stopped decides what the caller gets.
template <typename T> static T number_end_check(T value, const char *end)
{
    // "12" gives 12 with errno 0. "12:" gives 12 with EINVAL, so a caller that expects a separator
    // can go on from end. "12x" gives all ones (-1 when signed) with ERANGE, because a letter or
    // digit there means a malformed number.
    unsigned char c = *end;
    if (c == '\0')
        return value;
    if (is_ascii_alnum(c) || errno) {
        errno = ERANGE;
        return static_cast<T>(~static_cast<T>(0));
    }
    errno = EINVAL;
    return value;
}

uint64_t strict_strtoull(const char *text, char **end, int base)
{
    char *stop;
    if (!end)
        end = &stop;
    // strtoull would skip blanks and accept a sign; here the first character must be a digit or
    // letter, so "", " 5" and "-5" all fail with end at the start of the text.
    if (!is_ascii_alnum(*text)) {
        *end = const_cast<char *>(text);
        errno = ERANGE;
        return UINT64_MAX;
    }
    // strtoull sets errno on failure but does not clear it on success, so an old value would look
    // like an error.
    errno = 0;
    uint64_t v = strtoull(text, end, base);
    return number_end_check<uint64_t>(v, *end);
}

int64_t strict_strtoll(const char *text, char **end, int base)
{
    char *stop;
    if (!end)
        end = &stop;
    // The comparison gives index 0 or 1 and so looks past one minus: "-5" is judged by its 5,
    // while "--5" and "+5" are refused.
    if (!is_ascii_alnum(text[text[0] == '-'])) {
        *end = const_cast<char *>(text);
        errno = ERANGE;
        // -1 is also a valid result, so errno is what tells the two apart.
        return -1;
    }
    errno = 0;
    int64_t v = strtoll(text, end, base);
    return number_end_check<int64_t>(v, *end);
}

// 32-bit results behave as the C library's 32-bit strtoul/strtol would, whatever long is here.
uint32_t strict_strtoul(const char *text, char **end, int base)
{
    char *stop;
    if (!end)
        end = &stop;
    if (!is_ascii_alnum(*text)) {
        *end = const_cast<char *>(text);
        errno = ERANGE;
        return UINT32_MAX;
    }
    errno = 0;
    // Converted in 64 bits first, so that a value too large for 32 bits is seen and not wrapped:
    // 4294967296 becomes UINT32_MAX with ERANGE, not 0.
    unsigned long long v = strtoull(text, end, base);
    if (!errno && v > UINT32_MAX)
        errno = ERANGE;
    uint32_t r = errno == ERANGE ? UINT32_MAX : static_cast<uint32_t>(v);
    return number_end_check<uint32_t>(r, *end);
}

int32_t strict_strtol(const char *text, char **end, int base)
{
    char *stop;
    if (!end)
        end = &stop;
    if (!is_ascii_alnum(text[text[0] == '-'])) {
        *end = const_cast<char *>(text);
        errno = ERANGE;
        return -1;
    }
    errno = 0;
    long long v = strtoll(text, end, base);
    // Values beyond 32 bits are clamped as strtol does: 3000000000 gives 2147483647 with ERANGE.
    if (v > INT32_MAX) {
        errno = ERANGE;
        v = INT32_MAX;
    } else if (v < INT32_MIN) {
        errno = ERANGE;
        v = INT32_MIN;
    }
    return number_end_check<int32_t>(static_cast<int32_t>(v), *end);
}

// ---- range-checked parsers ----

[[noreturn]] static void invalid_number(const char *text)
{
    fatal_error("invalid number '%s'", text);
}

[[noreturn]] static void unsigned_range_error(const char *text, uint64_t min, uint64_t max)
{
    fatal_error("number %s is not in %llu..%llu range", text, static_cast<unsigned long long>(min),
                static_cast<unsigned long long>(max));
}

// type_max is the width of the result type: overflow past it is an invalid number,
// exactly as the C library's own overflow is.
static uint64_t parse_unsigned_checked(const char *text, int base, uint64_t min, uint64_t max,
                                       const suffix_multiplier *suffixes, uint64_t type_max)
{
    // strtoull accepts blanks and signs, and would turn "-1" into 18446744073709551615 without an
    // error, so these first characters are refused beforehand.
    unsigned char first = text[0];
    if (first == '+' || first == '-' || first == ' ' || (first >= '\t' && first <= '\r'))
        invalid_number(text);
    int saved_errno = errno;
    errno = 0;
    char *rest;
    unsigned long long value = strtoull(text, &rest, base);
    // rest == text means that no digit was read, which strtoull need not report in errno.
    bool bad = errno != 0 || rest == text || value > type_max;
    errno = saved_errno;
    if (bad)
        invalid_number(text);
    if (suffixes) {
        // The table ends at the entry with multiplier 0, and the first exact match wins. With
        // bkm_suffixes, "2k" gives 2 * 1024 = 2048.
        for (const suffix_multiplier *s = suffixes; s->multiplier; s++) {
            if (strcmp(rest, s->suffix) == 0) {
                // Dividing the limit avoids an overflow in the product. For a 32-bit result
                // 4294967295 / 1024 is 4194303, so "4194304k" is out of range.
                if (value > type_max / s->multiplier)
                    unsigned_range_error(text, min, max);
                value *= s->multiplier;
                // The suffix is used up; moving rest to the end lets the text pass the check for
                // leftovers below.
                rest += strlen(rest);
                break;
            }
        }
    }
    if (*rest)
        invalid_number(text);
    if (value < min || value > max)
        unsigned_range_error(text, min, max);
    return value;
}

uint64_t parse_uint64_range(const char *text, int base, uint64_t min, uint64_t max,
                            const suffix_multiplier *suffixes)
{
    return parse_unsigned_checked(text, base, min, max, suffixes, UINT64_MAX);
}

uint64_t parse_uint64_suffix_base(const char *text, int base, const suffix_multiplier *suffixes)
{
    return parse_uint64_range(text, base, 0, UINT64_MAX, suffixes);
}

uint64_t parse_uint64_dec_range(const char *text, uint64_t min, uint64_t max)
{
    return parse_uint64_range(text, 10, min, max, nullptr);
}

uint64_t parse_uint64_dec_suffix(const char *text, const suffix_multiplier *suffixes)
{
    return parse_uint64_range(text, 10, 0, UINT64_MAX, suffixes);
}

uint64_t parse_uint64_dec(const char *text)
{
    return parse_uint64_range(text, 10, 0, UINT64_MAX, nullptr);
}

uint32_t parse_uint_range(const char *text, int base, uint32_t min, uint32_t max,
                          const suffix_multiplier *suffixes)
{
    // The UINT32_MAX passed as type_max has already ruled out larger values, so the cast loses
    // nothing.
    return static_cast<uint32_t>(parse_unsigned_checked(text, base, min, max, suffixes, UINT32_MAX));
}

uint32_t parse_uint_base_range(const char *text, int base, uint32_t min, uint32_t max)
{
    return parse_uint_range(text, base, min, max, nullptr);
}

uint32_t parse_uint_base_suffix(const char *text, int base, const suffix_multiplier *suffixes)
{
    return parse_uint_range(text, base, 0, UINT32_MAX, suffixes);
}

uint32_t parse_uint_base(const char *text, int base)
{
    return parse_uint_range(text, base, 0, UINT32_MAX, nullptr);
}

uint32_t parse_uint_dec_range_suffix(const char *text, uint32_t min, uint32_t max,
                                     const suffix_multiplier *suffixes)
{
    return parse_uint_range(text, 10, min, max, suffixes);
}

uint32_t parse_uint_dec_range(const char *text, uint32_t min, uint32_t max)
{
    return parse_uint_range(text, 10, min, max, nullptr);
}

uint32_t parse_uint_dec_suffix(const char *text, const suffix_multiplier *suffixes)
{
    return parse_uint_range(text, 10, 0, UINT32_MAX, suffixes);
}

uint32_t parse_uint_dec(const char *text)
{
    return parse_uint_range(text, 10, 0, UINT32_MAX, nullptr);
}

int32_t parse_int_range(const char *text, int base, int32_t min, int32_t max,
                        const suffix_multiplier *suffixes)
{
    // The sign is taken off here because the unsigned parser refuses one; a second sign, as in
    // "--5", therefore still ends as an invalid number.
    const char *magnitude_text = text;
    bool negative = text[0] == '-';
    if (negative || text[0] == '+')
        magnitude_text++;
    // The magnitude may be one larger after a minus, so that "-2147483648" is accepted while
    // "2147483648" is not.
    uint32_t magnitude =
        parse_uint_range(magnitude_text, base, 0, negative ? 2147483648u : 2147483647u, suffixes);
    // Negated in 64 bits, because 2147483648 has no 32-bit signed form.
    int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (value < min || value > max)
        fatal_error("number %s is not in %lld..%lld range", text, static_cast<long long>(min),
                    static_cast<long long>(max));
    return static_cast<int32_t>(value);
}

int32_t parse_int_dec_range(const char *text, int32_t min, int32_t max)
{
    return parse_int_range(text, 10, min, max, nullptr);
}

int32_t parse_int_dec(const char *text)
{
    return parse_int_range(text, 10, INT32_MIN, INT32_MAX, nullptr);
}

// Unsigned parse: a sign is invalid rather than out of range.
int32_t parse_nonneg_int(const char *text)
{
    return static_cast<int32_t>(parse_uint_range(text, 10, 0, INT32_MAX, nullptr));
}

uint16_t parse_port_number(const char *text)
{
    // Numbers only, without service names; 0 is accepted, so a caller that needs a real port has
    // to check for it.
    return static_cast<uint16_t>(parse_uint_range(text, 10, 0, 65535, nullptr));
}

// ---- formatting ----

char *unsigned_to_buf(uint32_t value, char *buf, size_t size)
{
    // Returns the end of the digits and writes no NUL, but keeps one byte of size free for the
    // caller to add it. The digits are made from the last to the first and then copied in reverse:
    // 12345 with size 4 gives "123".
    if (size == 0)
        return buf;
    char digits[10];
    size_t n = 0;
    // The body runs once even for 0, which gives "0" and not an empty text.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    // Too small a buffer keeps the leading digits.
    for (size_t room = size - 1; n && room; room--)
        *buf++ = digits[--n];
    return buf;
}

char *signed_to_buf(int32_t value, char *buf, size_t size)
{
    if (value >= 0)
        return unsigned_to_buf(static_cast<uint32_t>(value), buf, size);
    // A minus alone would have to share the space with the caller's NUL, so nothing is written.
    if (size < 2)
        return buf;
    *buf++ = '-';
    // Subtracting in unsigned arithmetic gives the magnitude even for INT32_MIN, where negating
    // the signed value would overflow.
    return unsigned_to_buf(0u - static_cast<uint32_t>(value), buf, size - 1);
}

// Fits "-2147483648" (11 characters) and its NUL. unsigned_text and signed_text share it, so two
// results cannot be used in one printf call.
static char number_text_buffer[12];

const char *unsigned_text(uint32_t value)
{
    *unsigned_to_buf(value, number_text_buffer, sizeof number_text_buffer) = '\0';
    return number_text_buffer;
}

const char *signed_text(int32_t value)
{
    *signed_to_buf(value, number_text_buffer, sizeof number_text_buffer) = '\0';
    return number_text_buffer;
}

// Writes 2 * n characters and no NUL, and returns the position after them: the bytes 0x0a 0xff
// give "0aff".
char *bytes_to_hex(char *out, const void *bytes, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < n; i++) {
        *out++ = hex[p[i] >> 4];
        *out++ = hex[p[i] & 15];
    }
    return out;
}

static int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Writes at most size bytes and returns the position after the last. A colon may follow a byte,
// and a single digit counts as a byte before a colon or the end: "a:1b" gives 0x0a 0x1b. NULL with
// EINVAL means a bad character; ERANGE with a non-NULL result means that text was left over once
// size bytes were filled.
char *parse_hex_bytes(char *out, const char *text, size_t size)
{
    // Set beforehand, so that both early returns report it; the end of the function replaces it.
    errno = EINVAL;
    while (*text && size) {
        int value = hex_value(*text++);
        if (value < 0)
            return nullptr;
        int low = hex_value(*text);
        if (low >= 0) {
            value = value * 16 + low;
            text++;
        } else if (*text != ':' && *text != '\0') {
            return nullptr;
        }
        *out++ = static_cast<char>(value);
        size--;
        if (*text == ':')
            text++;
    }
    errno = *text ? ERANGE : 0;
    return out;
}

// Three forms: a non-zero display_unit gives a rounded count of that unit without a letter;
// otherwise block_size 0 gives a whole number with a letter, and other block sizes one decimal.
// 1536 bytes come out as "2" for a display_unit of 1024, "2K" for block_size 0 and "1.5K" for
// block_size 1. The text is either a constant or the one shared buffer, so it must not be freed.
const char *human_readable_size(uint64_t value, unsigned long block_size, unsigned long display_unit)
{
    static char *buffer;
    const size_t buffer_size = 29;
    if (!buffer)
        buffer = static_cast<char *>(malloc_or_die(buffer_size));
    if (value == 0)
        return "0";
    if (block_size > 1)
        value *= block_size;
    if (display_unit) {
        // Adding half a unit rounds to the nearest: (1536 + 512) / 1024 is 2.
        value = (value + display_unit / 2) / display_unit;
        snprintf(buffer, buffer_size, "%llu", static_cast<unsigned long long>(value));
        return buffer;
    }
    static const char units[] = "KMGTPEZY";
    // -1 means that no division took place, so the number is printed without a letter.
    int unit = -1;
    unsigned fraction = 0;
    while (value > 1023) {
        // The remainder in tenths, rounded: for 1536 it is (512 * 10 + 512) / 1024 = 5. Each round
        // replaces it, so the last division decides.
        fraction = static_cast<unsigned>(((value % 1024) * 10 + 512) / 1024);
        value /= 1024;
        unit++;
    }
    // Rounding can reach ten tenths, which carries into the whole part: 2047 has remainder 1023,
    // fraction 10, and prints as 2.0K.
    if (fraction == 10) {
        value++;
        fraction = 0;
    }
    if (block_size == 0) {
        if (fraction >= 5)
            value++;
        if (unit >= 0)
            snprintf(buffer, buffer_size, "%llu%c", static_cast<unsigned long long>(value), units[unit]);
        else
            snprintf(buffer, buffer_size, "%llu", static_cast<unsigned long long>(value));
    } else if (unit >= 0) {
        snprintf(buffer, buffer_size, "%llu.%u%c", static_cast<unsigned long long>(value), fraction,
                 units[unit]);
    } else {
        snprintf(buffer, buffer_size, "%llu", static_cast<unsigned long long>(value));
    }
    return buffer;
}

// Writes exactly width characters and no NUL, with blanks in front: 42 in five columns is "   42",
// and 0 still shows one digit. Digits that do not fit are lost at the front, so callers keep value
// within the width.
static void right_aligned(uint64_t value, char *out, int width)
{
    for (int i = width - 1; i >= 0; i--) {
        out[i] = (value || i == width - 1) ? static_cast<char>('0' + value % 10) : ' ';
        value /= 10;
    }
}

// Scales value*10 by 1024 until it fits below limit*10; returns the step count.
static unsigned scale_tenths(uint64_t *value, uint64_t limit)
{
    // With limit 100000, the value 100000 becomes 1000000 tenths, one division gives 976, and the
    // step count is 1: 97.6 of the next unit.
    unsigned steps = 0;
    uint64_t v = *value;
    while (v > UINT64_MAX / 10) { // keep the *10 from overflowing
        v /= 1024;
        steps++;
    }
    v *= 10;
    while (v >= limit) {
        v /= 1024;
        steps++;
    }
    *value = v;
    return steps;
}

static char scale_letter(const char *scale, unsigned steps)
{
    // scale holds one letter per step, starting with the one for unscaled values; a scale that is
    // too short shows '?' instead of reading past its end.
    return steps < strlen(scale) ? scale[steps] : '?';
}

// Fills exactly five characters and adds no NUL. 100000 prints as 97.6 and 200000 as " 195", each
// followed by the letter scale[1].
void format_number_5cols(uint64_t value, char *out, const char *scale)
{
    if (value <= 99999) {
        right_aligned(value, out, 5);
        return;
    }
    unsigned steps = scale_tenths(&value, 100000);
    unsigned u = static_cast<unsigned>(value / 10), d = static_cast<unsigned>(value % 10);
    // The tenths are below 100000 here, so u is at most 9999 and fits four columns; below 100
    // there is room for a decimal.
    if (u >= 100) {
        right_aligned(u, out, 4);
    } else {
        right_aligned(u, out, 2);
        out[2] = '.';
        out[3] = static_cast<char>('0' + d);
    }
    out[4] = scale_letter(scale, steps);
}

// The four-column version, again without a NUL: 10000 gives 97 tenths after one step and prints as
// 9.7 with scale[1]. From 10 up the decimal is dropped, and u stays at or below 999.
void format_number_4cols(uint64_t value, char *out, const char *scale)
{
    if (value <= 9999) {
        right_aligned(value, out, 4);
        return;
    }
    unsigned steps = scale_tenths(&value, 10000);
    unsigned u = static_cast<unsigned>(value / 10), d = static_cast<unsigned>(value % 10);
    if (u >= 10) {
        right_aligned(u, out, 3);
    } else {
        out[0] = static_cast<char>('0' + u);
        out[1] = '.';
        out[2] = static_cast<char>('0' + d);
    }
    out[3] = scale_letter(scale, steps);
}

// ---- clocks and dates ----

void clock_monotonic_or_die(struct timespec *ts)
{
    long rc;
#ifdef SYS_clock_gettime64
    // A 64-bit time_t on a 32-bit kernel ABI needs the 64-bit call.
    if (sizeof(ts->tv_sec) == 8)
        rc = syscall(SYS_clock_gettime64, CLOCK_MONOTONIC, ts);
    else
#endif
        rc = syscall(SYS_clock_gettime, CLOCK_MONOTONIC, ts);
    if (rc != 0)
        fatal_error("clock_gettime(MONOTONIC) failed");
}

uint64_t clock_usec()
{
    struct timespec ts;
    clock_monotonic_or_die(&ts);
    // The monotonic clock starts at an arbitrary point, so this value and its siblings are
    // meaningful as differences, not as dates.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

uint64_t clock_msec()
{
    struct timespec ts;
    clock_monotonic_or_die(&ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint32_t clock_seconds()
{
    struct timespec ts;
    clock_monotonic_or_die(&ts);
    return static_cast<uint32_t>(ts.tv_sec);
}

[[noreturn]] static void invalid_date(const char *text)
{
    fatal_error("invalid date '%s'", text);
}

// Does not check its input: the caller must have made sure that count digits are there.
static unsigned digits_value(const char *p, int count)
{
    unsigned v = 0;
    while (count--)
        v = v * 10 + static_cast<unsigned>(*p++ - '0');
    return v;
}

// Reads "%u" seconds that must end the text.
// "SS", or "SS.fraction" where the caller takes nanoseconds.
static void read_seconds(const char *seconds_text, const char *text, struct tm *tm, long *nsec)
{
    unsigned seconds;
    // %n stores how many characters were read, so what follows the number can be checked; it does
    // not add to sscanf's return value.
    int used = 0;
    if (sscanf(seconds_text, "%u%n", &seconds, &used) != 1)
        invalid_date(text);
    const char *p = seconds_text + used;
    if (*p == '.' && nsec && p[1] >= '0' && p[1] <= '9') {
        // Each digit is worth a tenth of the one before, starting at 100000000 ns: ".25" gives
        // 200000000 + 50000000. From the tenth digit on scale is 0, so further digits are accepted
        // and add nothing.
        long fraction = 0, scale = 100000000;
        for (p++; *p >= '0' && *p <= '9'; p++, scale /= 10)
            fraction += (*p - '0') * scale;
        *nsec = fraction;
    }
    if (*p)
        invalid_date(text);
    tm->tm_sec = static_cast<int>(seconds);
}

// Text with a colon, an '@' with epoch seconds, or plain digits. Except for '@', fields that the
// text does not name keep the value the caller put in tm, so tm must be filled beforehand. nsec
// may be NULL and is written only when a fraction was given.
void parse_user_date(const char *text, struct tm *tm, long *nsec)
{
    if (strchr(text, ':')) {
        unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0;
        char end = '\0';
        bool with_date = false, with_year = false;
        // The trailing %c is optional and catches whatever follows the minutes: a colon announces
        // seconds, anything else is an error. The forms do not clash, since each one stops at the
        // first separator that differs.
        if (sscanf(text, "%u:%u%c", &hour, &minute, &end) >= 2) {
        } else if (sscanf(text, "%u.%u-%u:%u%c", &month, &day, &hour, &minute, &end) >= 4) {
            with_date = true;
        } else if (sscanf(text, "%u.%u.%u-%u:%u%c", &year, &month, &day, &hour, &minute, &end) >= 5 ||
                   sscanf(text, "%u-%u-%u %u:%u%c", &year, &month, &day, &hour, &minute, &end) >= 5) {
            with_date = with_year = true;
        } else {
            // The last form with a colon reads like "Jan 02 10:20:30 2024" and must use up the
            // whole text.
            const char *rest = strptime(text, "%b %d %T %Y", tm);
            if (!rest || *rest)
                invalid_date(text);
            return;
        }
        // A failed form never reaches its trailing %c, so end belongs to the matching one.
        if (with_year)
            tm->tm_year = static_cast<int>(year) - 1900;
        if (with_date) {
            tm->tm_mon = static_cast<int>(month) - 1;
            tm->tm_mday = static_cast<int>(day);
        }
        tm->tm_hour = static_cast<int>(hour);
        tm->tm_min = static_cast<int>(minute);
        if (end == ':')
            read_seconds(strrchr(text, ':') + 1, text, tm, nsec);
        else if (end)
            invalid_date(text);
        return;
    }
    if (text[0] == '@') {
        int64_t seconds = strict_strtoll(text + 1, nullptr, 10);
        time_t t = static_cast<time_t>(seconds);
        // strict_strtoll leaves errno at 0 when the number is good; the comparison catches a
        // time_t too narrow for it.
        if (errno || t != seconds)
            invalid_date(text);
        if (!localtime_r(&t, tm))
            invalid_date(text);
        return;
    }
    // The digit count selects the form: 12 is YYYYMMDDhhmm, 10 is YYMMDDhhmm, and 8, 6, 4 and 2
    // leave out the year, month, day and hour in turn. Seconds may follow after a dot.
    size_t count = strspn(text, "0123456789");
    if (text[count] != '\0' && text[count] != '.')
        invalid_date(text);
    const char *p = text;
    if (count == 12) {
        tm->tm_year = static_cast<int>(digits_value(p, 4)) - 1900;
        p += 4;
    } else if (count == 10) {
        // The year the caller left in tm decides the century, so it must be set for this form.
        int current = tm->tm_year + 1900;
        int y = static_cast<int>(digits_value(p, 2));
        p += 2;
        int full = 1900 + y;
        if (current >= 1950) {
            // The one year ending in y within [current-50, current+50).
            int low = current - 50;
            // C's remainder can be negative, hence the + 100. In 2024 low is 1974: 80 gives -94,
            // then 6, so 1980, and 73 gives -1, then 99, so 2073.
            full = low + ((y - low) % 100 + 100) % 100;
        }
        tm->tm_year = full - 1900;
    } else if (count != 8 && count != 6 && count != 4 && count != 2) {
        invalid_date(text);
    }
    if (count >= 8) {
        tm->tm_mon = static_cast<int>(digits_value(p, 2)) - 1;
        p += 2;
    }
    if (count >= 6) {
        tm->tm_mday = static_cast<int>(digits_value(p, 2));
        p += 2;
    }
    if (count >= 4) {
        tm->tm_hour = static_cast<int>(digits_value(p, 2));
        p += 2;
    }
    tm->tm_min = static_cast<int>(digits_value(p, 2));
    if (text[count] == '.')
        read_seconds(text + count + 1, text, tm, nullptr);
}

time_t mktime_or_die(const char *text, struct tm *tm)
{
    // mktime normalises fields that are out of range, so 31 February becomes a day in March and is
    // not refused here.
    time_t t = mktime(tm);
    if (t == static_cast<time_t>(-1))
        invalid_date(text);
    return t;
}

// ---- progress meter ----

void meter_start(meter_state *meter, const char *name)
{
    // name is kept as a pointer, so the text must outlive the meter.
    meter->last_amount = 0;
    meter->last_update = meter->last_change = meter->start = clock_seconds();
    meter->name = name;
}

// a * b / c without losing the product to overflow.
static uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c)
{
    // c must not be 0. The exact integer form is used when the product fits in 64 bits; otherwise
    // long double gives a close value.
    if (b == 0 || a <= UINT64_MAX / b)
        return a * b / c;
    return static_cast<uint64_t>(static_cast<long double>(a) * b / c);
}

// start_offset is what was there before this transfer, as when resuming, and transferred is what
// has been added since; total_size 0 means unknown.
void meter_update(meter_state *meter, uint64_t start_offset, uint64_t transferred, uint64_t total_size)
{
    uint32_t now = clock_seconds();
    uint32_t previous_update = meter->last_update;
    meter->last_update = now;
    // An unfinished transfer is drawn at most once in each clock second. A finished one is drawn
    // every time, so the last line shows the end state, with transferred capped at what was to
    // come.
    if (total_size == 0 || total_size - start_offset > transferred) {
        if (previous_update == now)
            return;
    } else {
        transferred = total_size - start_offset;
    }
    // Stall detection looks at the real amount: scaled values would barely move.
    uint32_t amount = static_cast<uint32_t>(transferred);

    unsigned unit = 0;
    const uint64_t huge = 1ull << 54;
    if (total_size >= huge || start_offset + transferred >= huge) {
        total_size >>= 40;
        start_offset >>= 40;
        transferred >>= 40;
        // 40 bits are four divisions by 1024, so the letters start at index 4, which is T.
        // Shifting all three values keeps their ratios.
        unit = 4;
    }

    fprintf(stderr, "\r%-20.20s", meter->name ? meter->name : "");
    uint64_t done = start_offset + transferred;
    if (total_size) {
        fprintf(stderr, "%4u%%", static_cast<unsigned>(mul_div(done, 100, total_size)));
        unsigned width = 0;
        get_terminal_size(2, &width, nullptr);
        if (width >= 50) {
            // The other parts take 48 columns: name 20, percentage 5, bar frame 3, amount 7, and
            // 13 for the ETA or stall text. Leaving 49 keeps the last column free, so the line
            // does not wrap.
            unsigned bar_width = width - 49;
            uint64_t stars = mul_div(done, bar_width, total_size);
            if (stars > bar_width)
                stars = bar_width;
            std::string bar(bar_width, ' ');
            bar.replace(0, stars, stars, '*');
            fprintf(stderr, " |%s|", bar.c_str());
        }
    }
    // At most five digits remain for the six-column field.
    while (done > 99999) {
        done /= 1024;
        unit++;
    }
    fprintf(stderr, "%6u%c", static_cast<unsigned>(done), " kMGTPEZY"[unit]);

    if (amount != meter->last_amount) {
        uint32_t pause = now - meter->last_change;
        // Moving start forward removes the pause from the elapsed time: with start 100, last
        // change 110 and now 130, start becomes 120 and elapsed is 10 instead of 30.
        if (pause > 4)
            meter->start += pause; // leave the stall out of the rate
        meter->last_amount = amount;
        meter->last_change = now;
    } else if (now - meter->last_change >= 5) {
        fputs("  - stalled -", stderr);
        return;
    }

    if (total_size && transferred) {
        uint32_t elapsed = now - meter->start;
        // Scales the time so far to the whole transfer, then takes off the part already spent.
        // With total 300, offset 100 and 50 moved in 10 seconds, 200 * 10 / 50 is 40, so 30
        // seconds remain.
        uint64_t estimate = mul_div(total_size - start_offset, elapsed, transferred);
        uint64_t eta = estimate > elapsed ? estimate - elapsed : 0;
        // 3599999 seconds is 999:59:59, the most that three hour digits can show.
        if (eta > 3599999)
            eta = 3599999;
        unsigned seconds = static_cast<unsigned>(eta);
        fprintf(stderr, "%3u:%02u:%02u ETA", seconds / 3600, seconds / 60 % 60, seconds % 60);
    } else {
        fputs(" --:--:-- ETA", stderr);
    }
}

// The entry with multiplier 0 ends the table for parse_unsigned_checked and must stay last. "3b"
// gives 1536.
const suffix_multiplier bkm_suffixes[] = {{"b", 512}, {"k", 1024}, {"m", 1048576}, {"", 0}};
