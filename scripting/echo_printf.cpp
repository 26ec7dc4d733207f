// echo and printf. The shell also runs both inside its own process, so they return their
// status, keep no state between calls and touch neither shared_work_area nor
// applet_state_ptr.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/strings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool is_octal_digit(char ch)
{
    return ch >= '0' && ch <= '7';
}

// One escape as echo -e decodes it; cursor is after the '\'. "\0" before an octal digit
// drops the 0, so that \0NNN and \NNN both give octal NNN.
char echo_escape(const char **cursor)
{
    if ((*cursor)[0] == '0' && is_octal_digit((*cursor)[1]))
        ++*cursor;
    return parse_backslash_escape(cursor);
}

bool is_echo_option(const char *arg)
{
    if (arg[0] != '-' || arg[1] == '\0')
        return false;
    for (const char *p = arg + 1; *p; p++)
        if (*p != 'n' && *p != 'e' && *p != 'E')
            return false;
    return true;
}

// Copies one operand decoding escapes; sets *stop at "\c", which ends all output.
char *copy_echo_escapes(char *out, const char *text, bool *stop)
{
    while (*text) {
        if (*text != '\\') {
            *out++ = *text++;
            continue;
        }
        text++;
        if (*text == 'c') {
            *stop = true;
            break;
        }
        *out++ = echo_escape(&text);
    }
    return out;
}

}  // namespace

int applet_echo(int, char **argv)
{
    bool newline = true;
    bool escapes = false;
    char **arg = argv + 1;
    for (; *arg && is_echo_option(*arg); arg++) {
        for (const char *p = *arg + 1; *p; p++) {
            if (*p == 'n')
                newline = false;
            else if (*p == 'e')
                escapes = true;
        }
    }
    // Escapes only ever shorten the text, so this holds every operand, blank and newline.
    size_t size = 1;
    for (char **a = arg; *a; a++)
        size += strlen(*a) + 1;
    char *buffer = static_cast<char *>(malloc_or_die(size));
    char *out = buffer;
    bool stop = false;
    for (char **a = arg; *a && !stop; a++) {
        if (a != arg)
            *out++ = ' ';
        if (escapes) {
            out = copy_echo_escapes(out, *a, &stop);
        } else {
            size_t n = strlen(*a);
            memcpy(out, *a, n);
            out += n;
        }
    }
    if (newline && !stop)
        *out++ = '\n';
    // One write, not a stream: nothing stays buffered for the shell to flush later.
    errno = 0;
    write_all(1, buffer, out - buffer);
    int status = 0;
    if (errno) {
        report_error_with_errno("write error");
        status = 1;
    }
    free(buffer);
    return status;
}

namespace {

// The conversions printf hands on to the C library, and their argument types.
enum conversion_kind { conv_signed, conv_unsigned, conv_float, conv_char, conv_string };

conversion_kind kind_of(char conversion)
{
    if (conversion == 'd' || conversion == 'i')
        return conv_signed;
    if (strchr("ouxX", conversion))
        return conv_unsigned;
    if (conversion == 'c')
        return conv_char;
    if (conversion == 's')
        return conv_string;
    return conv_float;
}

struct printf_run {
    char **next_arg;
    bool failed;
};

const char *take_argument(printf_run &run)
{
    return *run.next_arg ? *run.next_arg++ : nullptr;
}

void invalid_number(printf_run &run, const char *text)
{
    report_error("invalid number '%s'", text);
    run.failed = true;
}

// A leading quote stands for the value of the byte after it.
bool quoted_char_value(const char *text, int64_t *value)
{
    if (text[0] != '\'' && text[0] != '"')
        return false;
    *value = static_cast<unsigned char>(text[1]);
    return true;
}

int64_t signed_argument(printf_run &run, const char *text)
{
    int64_t value;
    if (quoted_char_value(text, &value))
        return value;
    value = strict_strtoll(text, nullptr, 0);
    if (errno) {
        invalid_number(run, text);
        return 0;
    }
    return value;
}

uint64_t unsigned_argument(printf_run &run, const char *text)
{
    int64_t quoted;
    if (quoted_char_value(text, &quoted))
        return quoted;
    uint64_t value = strict_strtoull(text, nullptr, 0);
    if (!errno)
        return value;
    // Negative numbers wrap, so that %u of -1 is the largest value.
    int64_t negative = strict_strtoll(text, nullptr, 0);
    if (!errno)
        return static_cast<uint64_t>(negative);
    invalid_number(run, text);
    return 0;
}

double float_argument(printf_run &run, const char *text)
{
    int64_t quoted;
    if (quoted_char_value(text, &quoted))
        return quoted;
    char *end;
    double value = strtod(text, &end);
    if (*end) {
        invalid_number(run, text);
        return 0;
    }
    return value;
}

template <typename T>
int print_converted(const std::string &spec, int star_count, const int *stars, T value)
{
    switch (star_count) {
    case 0: return printf(spec.c_str(), value);
    case 1: return printf(spec.c_str(), stars[0], value);
    default: return printf(spec.c_str(), stars[0], stars[1], value);
    }
}

// '*' or a run of digits, copied into spec; a '*' takes its value from the next argument.
const char *width_or_precision(printf_run &run, const char *p, std::string &spec, int *stars,
                               int &star_count)
{
    if (*p == '*') {
        spec += '*';
        const char *text = take_argument(run);
        int value = 0;
        if (text) {
            value = strict_strtol(text, nullptr, 10);
            if (errno) {
                invalid_number(run, text);
                value = 0;
            }
        }
        stars[star_count++] = value;
        return p + 1;
    }
    while (*p >= '0' && *p <= '9')
        spec += *p++;
    return p;
}

// One conversion specification starting at '%'. Returns the character after it, or NULL
// after an invalid one. The C library only ever sees a specification rebuilt from the
// validated pieces, so nothing like %n can reach it.
const char *print_conversion(printf_run &run, const char *percent)
{
    std::string spec = "%";
    int stars[2];
    int star_count = 0;
    const char *p = percent + 1;
    if (*p && strchr("-+ #", *p))
        spec += *p++;
    p = width_or_precision(run, p, spec, stars, star_count);
    if (*p == '.') {
        spec += *p++;
        p = width_or_precision(run, p, spec, stars, star_count);
    }
    while (*p && strchr("lLhz", *p))
        p++;
    if (!*p || !strchr("diouxXfeEgGcs", *p)) {
        report_error("%s: invalid format", percent);
        return nullptr;
    }
    char conversion = *p++;
    conversion_kind kind = kind_of(conversion);
    if (kind == conv_signed || kind == conv_unsigned)
        spec += "ll";
    spec += conversion;
    const char *text = take_argument(run);
    if (!text)
        text = "";
    int written;
    switch (kind) {
    case conv_signed:
        written = print_converted(spec, star_count, stars, static_cast<long long>(signed_argument(run, text)));
        break;
    case conv_unsigned:
        written = print_converted(spec, star_count, stars,
                                  static_cast<unsigned long long>(unsigned_argument(run, text)));
        break;
    case conv_float:
        written = print_converted(spec, star_count, stars, float_argument(run, text));
        break;
    case conv_char:
        written = print_converted(spec, star_count, stars, static_cast<int>(static_cast<unsigned char>(text[0])));
        break;
    default:
        written = print_converted(spec, star_count, stars, text);
        break;
    }
    if (written < 0)
        run.failed = true;
    return p;
}

// %b: the argument with echo -e's escapes, except that \c is not special.
void print_with_escapes(const char *text)
{
    while (*text) {
        if (*text != '\\') {
            putchar_stdout(*text++);
            continue;
        }
        text++;
        putchar_stdout(echo_escape(&text));
    }
}

// One pass over the format; false when printing must stop (\c or an invalid conversion).
bool format_pass(printf_run &run, const char *format, int &status)
{
    for (const char *p = format; *p;) {
        if (*p == '\\') {
            p++;
            if (*p == 'c') {
                status = run.failed;
                return false;
            }
            putchar_stdout(parse_backslash_escape(&p));
            continue;
        }
        if (*p != '%') {
            putchar_stdout(*p++);
            continue;
        }
        if (p[1] == '%') {
            putchar_stdout('%');
            p += 2;
            continue;
        }
        if (p[1] == 'b') {
            const char *text = take_argument(run);
            if (text)
                print_with_escapes(text);
            p += 2;
            continue;
        }
        p = print_conversion(run, p);
        if (!p) {
            status = 1;
            return false;
        }
    }
    return true;
}

}  // namespace

int applet_printf(int, char **argv)
{
    if (fcntl(1, F_GETFL) < 0)
        return 1;
    char **arg = argv + 1;
    if (*arg && strcmp(*arg, "--") == 0)
        arg++;
    const char *format = *arg;
    if (!format)
        show_applet_usage_and_exit();
    printf_run run = {arg + 1, false};
    int status = 0;
    for (;;) {
        char **pass_start = run.next_arg;
        if (!format_pass(run, format, status))
            break;
        if (run.next_arg == pass_start || !*run.next_arg) {
            status = run.failed;
            break;
        }
    }
    // A failed final flush must not pass for success; the error flag is not left behind
    // for the next in-process run.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        report_error_with_errno("standard output");
        clearerr(stdout);
        status = 1;
    }
    return status;
}
