// hexdump: formats for the dump engine, one per option, in the order given.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/dump.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/strings.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Turns command-line options into format strings for a dump_state, then lets dump_run work through
// the remaining operands and give the exit status. Formats are added while getopt scans, so the
// order of the options is the order of the formats. The length, skip and duplicate settings go
// into the same state, which is freed after the run.
const char end_address_format[] = "\"%07.7_Ax\n\"";

const char *letter_format(int letter)
{
    switch (letter) {
    case 'b':
        return "\"%07.7_ax \" 16/1 \"%03o \" \"\\n\"";
    case 'c':
        return "\"%07.7_ax \" 16/1 \"%3_c \" \"\\n\"";
    case 'd':
        return "\"%07.7_ax \" 8/2 \"  %05u \" \"\\n\"";
    case 'o':
        return "\"%07.7_ax \" 8/2 \" %06o \" \"\\n\"";
    default:
        return "\"%07.7_ax \" 8/2 \"   %04x \" \"\\n\"";
    }
}

void add_format_file(dump_state *st, const char *path)
{
    FILE *f = open_stream_read_or_die(path);
    while (char *line = read_line_alloc_chomp(f)) {
        const char *text = skip_blanks(line);
        // The test comes after skip_blanks, so an indented # line counts as a comment too.
        if (*text && *text != '#')
            dump_add_format(st, text);
        free(line);
    }
    fclose(f);
}

}  // namespace

int applet_hexdump(int argc, char **argv)
{
    dump_state *st = dump_state_new();
    bool any_format = false;
    // Zero makes getopt start a fresh scan, which matters when it has already run in this process.
    optind = 0;
    int ch;
    while ((ch = getopt(argc, argv, "bcdoxCe:f:n:s:v")) != -1) {
        switch (ch) {
        case 'b':
        case 'c':
        case 'd':
        case 'o':
        case 'x':
            dump_add_format(st, end_address_format);
            dump_add_format(st, letter_format(ch));
            break;
        case 'C':
            dump_add_format(st, "\"%08.8_Ax\n\"");
            // Two groups of eight bytes with a wider gap make a row of 16, the same 16 bytes the
            // next format shows as characters.
            dump_add_format(st, "\"%08.8_ax  \" 8/1 \"%02x \" \"  \" 8/1 \"%02x \" ");
            dump_add_format(st, "\"  |\" 16/1 \"%_p\" \"|\\n\"");
            break;
        case 'e':
            dump_add_format(st, optarg);
            break;
        case 'f':
            add_format_file(st, optarg);
            break;
        case 'n':
            st->length = static_cast<int64_t>(parse_uint64_range(optarg, 10, 0, INT64_MAX, nullptr));
            break;
        case 's':
            st->skip = parse_uint64_suffix_base(optarg, 0, bkm_suffixes);
            break;
        case 'v':
            st->duplicate_mode = dump_show_all;
            break;
        default:
            show_applet_usage_and_exit();
        }
        // These three options choose no format, so "-v -n 32" still gets the default one below.
        any_format |= ch != 'n' && ch != 's' && ch != 'v';
    }
    if (!any_format) {
        dump_add_format(st, end_address_format);
        dump_add_format(st, "\"%07.7_ax \" 8/2 \"%04x \" \"\\n\"");
    }
    int status = dump_run(st, argv + optind);
    dump_state_free(st);
    return status;
}
