// cmp: byte-exact comparison of two files.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/options.h"

#include <cstdint>
#include <cstdio>
#include <unistd.h>

namespace {

// Reads two streams in step, one byte from each per round, until both end or a difference stops
// the loop. Optional counts first move either stream forward, and positions and lines are then
// counted from there. The exit status is 0 for equal, 1 for different and 2 for failure.
enum : uint32_t { cmp_silent = 1, cmp_list = 2 };

void check_stream(FILE *stream, const char *name)
{
    if (ferror(stream))
        fatal_error("%s: I/O error", name);
}

void skip_bytes(FILE *stream, const char *name, uint64_t count)
{
    // A count of 0 takes no byte, and an early end of the stream is accepted; only a read error is
    // fatal.
    while (count-- && getc_unlocked(stream) != EOF) {
    }
    check_stream(stream, name);
}

} // namespace

int applet_cmp(int, char **argv)
{
    failure_exit_code = 2;
    option_rules = "-1:?4:l--s:s--l";
    uint32_t opts = parse_options(argv, "sl");
    argv += optind;
    if (opts & cmp_silent)
        log_targets = 0;
    const char *names[2] = {argv[0], argv[1] ? argv[1] : "-"};
    FILE *first = open_input_stream_or_die(names[0]);
    FILE *second = open_input_stream_or_die(names[1]);
    // One stream for both names would split its bytes between the two sides, so it counts as equal
    // at once.
    if (first == second)
        return 0;
    if (argv[1] && argv[2]) {
        skip_bytes(first, names[0], parse_uint64_dec_range(argv[2], 0, INT64_MAX));
        if (argv[3])
            skip_bytes(second, names[1], parse_uint64_dec_range(argv[3], 0, INT64_MAX));
    }
    uint64_t position = 1, line = 1;
    int status = 0;
    for (;; position++) {
        int a = getc_unlocked(first);
        int b = getc_unlocked(second);
        if (a == b) {
            if (a == EOF)
                break;
            line += a == '\n';
            continue;
        }
        status = 1;
        // getc_unlocked returns EOF for an error too, so errors are ruled out before a short file
        // is reported.
        if (a == EOF || b == EOF) {
            check_stream(first, names[0]);
            check_stream(second, names[1]);
            if (!(opts & cmp_silent))
                fprintf(stderr, "cmp: EOF on %s\n", names[a == EOF ? 0 : 1]);
            break;
        }
        if (opts & cmp_list) {
            printf("%llu %3o %3o\n", static_cast<unsigned long long>(position), a, b);
            continue;
        }
        if (!(opts & cmp_silent))
            printf("%s %s differ: char %llu, line %llu\n", names[0], names[1],
                   static_cast<unsigned long long>(position), static_cast<unsigned long long>(line));
        break;
    }
    check_stream(first, names[0]);
    check_stream(second, names[1]);
    exit_after_stdout_flush(status);
}
