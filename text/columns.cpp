// cut, fold, expand and unexpand: filters that work on positions within a line.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/linebuf.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/wrappers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Each entry point parses its options, takes the names to read from operands_or_stdin and streams
// every input to standard output. cut turns its list once into sorted, merged, zero-based ranges,
// which cut_line then applies to each line. fold works byte by byte and holds the unfinished
// output line in a buffer, so that it can still break at an earlier blank. expand and unexpand
// both run through applet_expand, which hands lines, newline included, to expand_line or
// unexpand_line. A name that cannot be opened makes the exit status 1 while the remaining names
// are still processed.
struct cut_range {
    // Zero-based, while the list given by the user counts from 1: "3-5" is stored as {2, 4}.
    int start;
    int end;  // inclusive; INT_MAX when open
};

// The ranges are used in order of their start, each position at most once: that is
// their union in ascending order, merged here once instead of marked per line.
std::vector<cut_range> cut_parse_list(char *list)
{
    std::vector<cut_range> ranges;
    cut_range *array = nullptr;
    size_t count = 0;
    // strtok cuts the list in place and skips empty items, so "1,,3" yields two ranges and a list
    // of commas alone ends in the error below.
    for (char *item = strtok(list, ","); item; item = strtok(nullptr, ",")) {
        char *dash = strchr(item, '-');
        if (dash)
            *dash = '\0';
        // A missing start, as in "-4", begins at the first position and gives {0, 3}. A start of 0
        // is treated like 1.
        int start = *item ? parse_nonneg_int(item) : 0;
        if (start)
            start--;
        int end = start;
        if (dash) {
            if (!dash[1]) {
                end = INT_MAX;
            } else {
                end = parse_nonneg_int(dash + 1);
                // An end of 0 counts as open, just like "5-", which becomes {4, INT_MAX}.
                end = end ? end - 1 : INT_MAX;
            }
        }
        array = static_cast<cut_range *>(grow_array(array, array_shape(sizeof(cut_range), 4), count));
        array[count++] = {start, end};
    }
    if (!count)
        fatal_error("missing list of positions");
    // The merge below compares a range only with the last one kept, so it depends on this order.
    std::sort(array, array + count, [](const cut_range &a, const cut_range &b) { return a.start < b.start; });
    for (size_t i = 0; i < count; i++) {
        // A reversed range such as "5-2" selects nothing and is dropped. If all are dropped the
        // result is empty, which is not an error.
        if (array[i].end < array[i].start)
            continue;
        // Touching ranges join as well as overlapping ones: "1-3,4,2-6" ends up as the single
        // range {0, 5}. The sum is done in long long because an open end is INT_MAX and adding 1
        // to it as an int would overflow.
        if (!ranges.empty() && array[i].start <= ranges.back().end + 1LL) {
            ranges.back().end = std::max(ranges.back().end, array[i].end);
            continue;
        }
        ranges.push_back(array[i]);
    }
    free(array);
    return ranges;
}

// Writes the selected part of one line, passed without its newline. Depending on the flags,
// positions are bytes, whole lines or delimited fields; each mode relies on the ranges being
// ascending and disjoint.
void cut_line(const std::vector<cut_range> &ranges, const char *line, size_t len, unsigned flags,
              char delimiter, uint64_t line_number)
{
    // These values repeat the bits of applet_cut, which follow the order of the letters in its
    // option string; the two must change together.
    enum { fields = 4, only_delimited = 0x10 };
    if (!(flags & fields)) {
        for (const cut_range &r : ranges) {
            // Later ranges start even further right, so the loop can stop. An empty line always
            // stops here, which keeps len - 1 from wrapping around.
            if (size_t(r.start) >= len)
                break;
            size_t end = std::min(len - 1, size_t(r.end));
            fwrite_unlocked(line + r.start, 1, end - size_t(r.start) + 1, stdout);
        }
        putchar_unlocked('\n');
        return;
    }
    // A line never contains its own newline, so with this delimiter the lines themselves are the
    // fields, and line_number, counted from 0, is tested against the ranges. Unselected lines
    // leave no output at all.
    if (delimiter == '\n') {
        for (const cut_range &r : ranges) {
            if (line_number >= uint64_t(r.start) && line_number <= uint64_t(r.end)) {
                fwrite_unlocked(line, 1, len, stdout);
                putchar_unlocked('\n');
                break;
            }
        }
        return;
    }
    const char *end = line + len;
    const char *hit = static_cast<const char *>(memchr(line, delimiter, len));
    // A line without the delimiter is passed through whole, whatever fields were asked for, unless
    // -s suppresses it.
    if (!hit) {
        if (!(flags & only_delimited)) {
            fwrite_unlocked(line, 1, len, stdout);
            putchar_unlocked('\n');
        }
        return;
    }
    const char *field = line;
    int index = 0;
    bool printed = false;
    size_t next_range = 0;
    // Walks fields and ranges side by side. For "a:b:c" with fields 1 and 3, the ranges are {0, 0}
    // and {2, 2}: field 0 is written, field 1 falls between them, and field 2 follows a delimiter,
    // giving "a:c". The loop ends early once no range is left.
    while (next_range < ranges.size()) {
        const char *field_end = hit ? hit : end;
        while (next_range < ranges.size() && ranges[next_range].end < index)
            next_range++;
        if (next_range == ranges.size())
            break;
        if (index >= ranges[next_range].start) {
            // The delimiter goes before every written field but the first, so none trails the
            // output.
            if (printed)
                putchar_unlocked(delimiter);
            fwrite_unlocked(field, 1, size_t(field_end - field), stdout);
            printed = true;
        }
        if (!hit)
            break;
        field = hit + 1;
        hit = static_cast<const char *>(memchr(field, delimiter, size_t(end - field)));
        index++;
    }
    putchar_unlocked('\n');
}

} // namespace

int applet_cut(int, char **argv)
{
    enum { bytes = 1, chars = 2, fields = 4, delimiter_given = 8, only_delimited = 0x10 };
    char *list = nullptr, *delimiter_text = nullptr;
    option_rules = "b--bcf:c--bcf:f--bcf";
    // The three list options store into the same pointer, since only flags tells later code which
    // kind of position is meant. -n is accepted but its bit is not read.
    unsigned flags = parse_options(argv, "b:c:f:d:sn", &list, &list, &list, &delimiter_text);
    if (!(flags & (bytes | chars | fields)))
        fatal_error("expected a list of bytes, characters, or fields");
    char delimiter = '\t';
    if (flags & delimiter_given) {
        if (delimiter_text[0] && delimiter_text[1])
            fatal_error("the delimiter must be a single character");
        // An empty argument passes the length test and makes the NUL byte the delimiter.
        delimiter = delimiter_text[0];
    }
    if (!(flags & fields)) {
        if (flags & only_delimited)
            fatal_error("suppressing non-delimited lines makes sense%s", " only when operating on fields");
        if (delimiter != '\t')
            fatal_error("a delimiter may be specified%s", " only when operating on fields");
    }
    std::vector<cut_range> ranges = cut_parse_list(list);
    argv += optind;
    argv = operands_or_stdin(argv);
    int status = 0;
    for (; *argv; argv++) {
        FILE *stream = open_input_stream(*argv);
        if (!stream) {
            status = 1;
            continue;
        }
        block_line_reader reader;
        // The reader works on the descriptor, so the stream serves only to open and close the
        // input.
        line_reader_init(&reader, fileno(stream));
        size_t len;
        // Numbering restarts for each input, so with a newline delimiter the ranges apply to every
        // file separately.
        uint64_t number = 0;
        while (char *line = line_reader_next(&reader, &len, '\n', nullptr))
            cut_line(ranges, line, len, flags, delimiter, number++);
        if (!line_reader_finish(&reader, *argv))
            status = 1;
        if (stream != stdin)
            fclose(stream);
    }
    exit_after_stdout_flush(status);
}

namespace {

// Returns the column after ch. A tab moves to the next multiple of 8, from 3 to 8 and from 8 to
// 16, so a tab's width depends on where it starts.
unsigned fold_advance(unsigned column, int ch, bool count_bytes)
{
    if (count_bytes)
        return column + 1;
    if (ch == '\b')
        return column ? column - 1 : 0;
    if (ch == '\t')
        return (column / 8 + 1) * 8;
    if (ch == '\r')
        return 0;
    return column + 1;
}

} // namespace

int applet_fold(int, char **argv)
{
    enum { count_bytes = 1, at_blanks = 2 };
    // Rewrites the short form "-72" as "-w72" before option parsing, leaving everything from "--"
    // onwards untouched.
    for (char **p = argv + 1; *p && strcmp(*p, "--") != 0; p++)
        if ((*p)[0] == '-' && (*p)[1] >= '0' && (*p)[1] <= '9')
            *p = asprintf_or_die("-w%s", *p + 1);
    const char *width_text = "80";
    unsigned flags = parse_options(argv, "bsw:", &width_text);
    unsigned width = parse_uint_dec_range(width_text, 1, 10000);
    argv += optind;
    argv = operands_or_stdin(argv);
    int status = 0;
    std::vector<char> line;
    for (; *argv; argv++) {
        FILE *stream = open_input_stream(*argv);
        if (!stream) {
            status = 1;
            continue;
        }
        unsigned column = 0;
        line.clear();
        int ch;
        while ((ch = getc_unlocked(stream)) != EOF) {
            if (ch == '\n') {
                fwrite_unlocked(line.data(), 1, line.size(), stdout);
                putchar_unlocked('\n');
                line.clear();
                column = 0;
                continue;
            }
            // Retries the same byte after each break at a blank. Every retry has removed at least
            // one byte from the buffer, so the loop ends.
            for (;;) {
                column = fold_advance(column, ch, flags & count_bytes);
                // An empty buffer accepts any byte, even a tab wider than the whole width;
                // otherwise such a byte could never be placed.
                if (column <= width || line.empty()) {
                    line.push_back(char(ch));
                    break;
                }
                // The buffer size stands for "no blank found" and leads to a hard break just
                // before ch.
                size_t blank = line.size();
                if (flags & at_blanks) {
                    for (size_t i = line.size(); i-- > 0;)
                        if (line[i] == ' ' || line[i] == '\t') {
                            blank = i;
                            break;
                        }
                }
                if (blank == line.size()) {
                    fwrite_unlocked(line.data(), 1, line.size(), stdout);
                    putchar_unlocked('\n');
                    line.assign(1, char(ch));
                    column = fold_advance(0, ch, flags & count_bytes);
                    break;
                }
                // The blank stays at the end of the upper line. With width 5 and -s, "ab cdef"
                // overflows at "e": "ab " is written, "cd" stays buffered at column 2, and "e" is
                // tried again.
                fwrite_unlocked(line.data(), 1, blank + 1, stdout);
                putchar_unlocked('\n');
                line.erase(line.begin(), line.begin() + long(blank) + 1);
                column = 0;
                // The kept text is measured anew from column 0, because tabs and backspaces in it
                // may now advance differently.
                for (char c : line)
                    column = fold_advance(column, static_cast<unsigned char>(c), flags & count_bytes);
            }
        }
        // Input that does not end in a newline gets none added.
        if (!line.empty())
            fwrite_unlocked(line.data(), 1, line.size(), stdout);
        if (close_stream_unless_stdin(stream)) {
            report_errno_for(*argv);
            status = 1;
        }
        // Clears the end-of-file state so that a later "-" can read standard input again.
        clearerr(stdin);
    }
    exit_after_stdout_flush(status);
}

// expand and unexpand share the entry; the applet's first letter tells them apart.
namespace {

// Replaces tabs with spaces. Each piece starts at a tab stop, either the line start or just after
// a tab, so its length alone gives the column: with size 8, "ab" before a tab gets 6 spaces.
void expand_line(const char *line, size_t len, unsigned tab_size, bool initial_only)
{
    const char *end = line + len;
    const char *piece = line;
    const char *p = line;
    for (; p < end; p++) {
        // The first non-blank ends the conversion; the final write then copies the rest with its
        // tabs intact.
        if (initial_only && *p != ' ' && *p != '\t')
            break;
        if (*p != '\t')
            continue;
        size_t text = size_t(p - piece);
        fwrite_unlocked(piece, 1, text, stdout);
        for (uint64_t n = tab_size - text % tab_size; n; n--)
            putchar_unlocked(' ');
        piece = p + 1;
    }
    fwrite_unlocked(piece, 1, size_t(end - piece), stdout);
}

// Alternates between a run of blanks and a run of text. On entering each round column is below
// tab_size, counted from the last tab stop, so dividing it after the blanks gives the number of
// stops crossed.
void unexpand_line(const char *line, size_t len, unsigned tab_size, bool first_only)
{
    const char *end = line + len;
    const char *p = line;
    uint64_t column = 0;
    while (p < end) {
        uint64_t blanks = 0;
        for (;;) {
            while (p < end && *p == ' ') {
                blanks++;
                column++;
                p++;
            }
            if (p < end && *p == '\t') {
                column = (column / tab_size + 1) * tab_size;
                p++;
                continue;
            }
            break;
        }
        uint64_t pending = blanks;
        // With size 8, "ab" and eight spaces reach column 10, which is written as one tab and 2
        // spaces. If no stop is crossed, the spaces are written back as they were.
        if (column >= tab_size) {
            for (uint64_t n = column / tab_size; n; n--)
                putchar_unlocked('\t');
            column %= tab_size;
            pending = column;
        }
        for (uint64_t n = pending; n; n--)
            putchar_unlocked(' ');
        if (first_only) {
            fwrite_unlocked(p, 1, size_t(end - p), stdout);
            return;
        }
        const char *text = p;
        while (p < end && *p != ' ' && *p != '\t')
            p++;
        fwrite_unlocked(text, 1, size_t(p - text), stdout);
        column = (column + uint64_t(p - text)) % tab_size;
    }
}

} // namespace

int applet_expand(int, char **argv)
{
    const char *tabs_text = "8";
    bool expanding = current_applet[0] == 'e';
    unsigned flags;
    bool first_only;
    if (expanding) {
        long_options_list = "initial\0\0i" "tabs\0\1t";
        flags = parse_options(argv, "it:", &tabs_text);
        first_only = flags & 1;
    } else {
        enum { first = 1, tabs = 2, all = 4 };
        long_options_list = "first-only\0\0i" "tabs\0\1t" "all\0\0a";
        option_rules = "ta";
        flags = parse_options(argv, "ft:a", &tabs_text);
        // unexpand converts only leading blanks unless the -a bit is set, and -f wins over it.
        first_only = !(flags & all) || (flags & first);
    }
    // The minimum of 1 keeps the divisions by tab_size valid.
    unsigned tab_size = parse_uint_dec_range(tabs_text, 1, 4294967295u);
    argv += optind;
    argv = operands_or_stdin(argv);
    int status = 0;
    for (; *argv; argv++) {
        FILE *stream = open_input_stream(*argv);
        if (!stream) {
            status = 1;
            continue;
        }
        block_line_reader reader;
        line_reader_init(&reader, fileno(stream));
        size_t len;
        // Tells whether the line really had a newline, so an unterminated last line stays
        // unterminated.
        bool ended;
        while (char *line = line_reader_next(&reader, &len, '\n', &ended)) {
            // The newline is text too: it ends the last piece of the line.
            if (ended)
                line[len++] = '\n';
            if (expanding)
                expand_line(line, len, tab_size, first_only);
            else
                unexpand_line(line, len, tab_size, first_only);
        }
        if (!line_reader_finish(&reader, *argv))
            status = 1;
        if (stream != stdin)
            fclose(stream);
        else
            clearerr(stdin);
    }
    // Standard input is closed only after the loop because "-" may occur more than once. EBADF is
    // tolerated, as the descriptor may not have been open at all.
    if (fclose(stdin) && errno != EBADF)
        fatal_error_with_errno("standard input");
    exit_after_stdout_flush(status);
}
