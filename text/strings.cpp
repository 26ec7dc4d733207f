// strings: the runs of printable characters in files, with their offsets or file names.
#include "framework/applet.h"
#include "support/core.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/options.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// These bits match the places of f and o in the "afon:" option string, so the two must change
// together.
enum : uint32_t { strings_names = 0x2, strings_offsets = 0x4 };

} // namespace

int applet_strings(int, char **argv)
{
    const char *length_text = "4";
    uint32_t opts = parse_options(argv, "afon:", &length_text);
    unsigned minimum = parse_uint_dec_range(length_text, 1, 2147483647);
    // Holds only the first `minimum` characters of a run; later ones go straight to stdout, so
    // memory use doesn't grow with run length.
    char *run = static_cast<char *>(zalloc_or_die(size_t(minimum) + 1));
    argv += optind;
    static char standard_input[] = "standard input";
    static char *only_stdin[] = {standard_input, nullptr};
    const char *prefix = *argv ? "%s: " : "{%s}: ";
    bool from_stdin = !*argv;
    if (from_stdin)
        argv = only_stdin;
    int status = 0;
    for (; *argv; argv++) {
        FILE *in = from_stdin ? stdin : open_input_stream(*argv);
        if (!in) {
            // A file that won't open is skipped, but the failure still reaches the exit status.
            status = 1;
            continue;
        }
        unsigned long long offset = 0, run_start = 0;
        unsigned collected = 0;
        for (int c; (c = getc(in)) != EOF; offset++) {
            if ((c >= 0x20 && c <= 0x7e) || c == '\t') {
                if (collected == 0)
                    run_start = offset;
                // `collected` stops at `minimum`, which then marks the run as already printed.
                // With minimum 4, "abcde" is held until d, written as "abcd", then e is passed
                // through.
                if (collected < minimum) {
                    run[collected++] = char(c);
                    if (collected == minimum) {
                        if (opts & strings_names)
                            printf(prefix, *argv);
                        // Octal: a run starting at byte 8 shows as 10.
                        if (opts & strings_offsets)
                            printf("%7llo ", run_start);
                        fwrite(run, 1, minimum, stdout);
                    }
                } else {
                    putchar(c);
                }
                continue;
            }
            // Shorter runs printed nothing, so they need no newline.
            if (collected == minimum)
                putchar('\n');
            collected = 0;
        }
        // Ends the line of a run cut off by end of file.
        if (collected == minimum)
            putchar('\n');
        close_stream_unless_stdin(in);
    }
    free(run);
    exit_after_stdout_flush(status);
}
