// cat, catv, tr, wc, rev, dos2unix/unix2dos, yes, seq, basename and dirname.
#include "text/cat.h"
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/linebuf.h"
#include "support/options.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Line and byte filters, each entered through an applet function that yields an exit status, by
// return or through exit_after_stdout_flush. The cat, catv, wc and rev loops take their names from
// operands_or_stdin, record a failing file in status and go on; dos2unix stops at its first
// failure. tr and wc look bytes up in tables prepared before their loops. cat, tr, yes and
// basename write to descriptor 1 directly, while the others go through stdio and must flush before
// they end. Descriptor 0 stays open here, so a later operand can still name standard input.
void close_unless_stdin(int fd)
{
    if (fd > 0)
        close(fd);
}

} // namespace

int cat_files_to_stdout(char **names)
{
    names = operands_or_stdin(names);
    int status = 0;
    struct stat out;
    // Only a regular output file is compared with the inputs; a terminal may well be both input
    // and output.
    bool out_is_file = fstat(1, &out) == 0 && S_ISREG(out.st_mode);
    for (; *names; names++) {
        int fd = open_input_fd(*names);
        if (fd < 0) {
            status = 1;
            continue;
        }
        // Copying a file onto its own end would never reach that end.
        struct stat in;
        // Device and inode together identify a file, so this also catches a second hard link or a
        // redirected standard input.
        if (out_is_file && fstat(fd, &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
            report_error("%s: input file is output file", *names);
            status = 1;
        } else if (copy_fd_to_eof(fd, 1) == -1)
            status = 1;
        close_unless_stdin(fd);
    }
    return status;
}

int applet_cat(int, char **argv)
{
    // The flag for -u is dropped, since the copy works on descriptors and has no stdio buffer to
    // turn off.
    parse_options(argv, "u");
    return cat_files_to_stdout(argv + optind);
}

// catv: the control bytes of each file in visible form.
static void catv_byte(unsigned ch, unsigned flags)
{
    // The bits follow the order of the letters in "etv", so -v is the one that lets bytes through
    // raw.
    enum { show_ends = 1, show_tabs = 2, raw_controls = 4 };
    if (ch > 126) {
        if (flags & raw_controls) {
            putchar_unlocked(int(ch));
            return;
        }
        if (ch == 127) {
            fputs_unlocked("^?", stdout);
            return;
        }
        // A high byte is shown as M- plus the form of its low seven bits: 129 becomes 1 and ends
        // as M-^A, while 255 becomes 127 and ends as M-^?.
        fputs_unlocked("M-", stdout);
        ch -= 128;
        if (ch > 126) {
            fputs_unlocked("^?", stdout);
            return;
        }
    }
    if (ch >= 32) {
        putchar_unlocked(int(ch));
    } else if (ch == '\n') {
        if (flags & show_ends)
            putchar_unlocked('$');
        putchar_unlocked('\n');
    } else if (ch == '\t' && !(flags & show_tabs)) {
        // Tabs are settled before raw_controls is looked at, so with both flags set a tab is still
        // shown as ^I.
        putchar_unlocked('\t');
    } else if (ch == '\t' || !(flags & raw_controls)) {
        // Adding 64 turns a control byte into its caret letter: 1 gives A, 9 gives I, 27 gives [.
        printf("^%c", int(ch + 64));
    } else {
        putchar_unlocked(int(ch));
    }
}

int applet_catv(int, char **argv)
{
    unsigned flags = parse_options(argv, "etv");
    argv += optind;
    argv = operands_or_stdin(argv);
    int status = 0;
    for (; *argv; argv++) {
        int fd = open_input_fd(*argv);
        if (fd < 0) {
            status = 1;
            continue;
        }
        for (;;) {
            ssize_t r = read_eintr(fd, shared_work_area, sizeof shared_work_area);
            if (r < 0) {
                report_errno_for(*argv);
                status = 1;
                break;
            }
            if (r == 0)
                break;
            // The cast matters where char is signed: a byte above 127 would otherwise reach
            // catv_byte as a huge unsigned number.
            for (ssize_t i = 0; i < r; i++)
                catv_byte(static_cast<unsigned char>(shared_work_area[i]), flags);
        }
        close_unless_stdin(fd);
    }
    exit_after_stdout_flush(status);
}

// tr: sets expand to byte vectors from their text form.
namespace {

// A name as written between [: and :], with its test. The tests use fixed ASCII ranges, so the
// locale has no effect and bytes above 127 belong to no class.
struct tr_class {
    const char *name;
    int (*member)(int);
};

int tr_alpha(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
int tr_digit(int c) { return c >= '0' && c <= '9'; }
int tr_alnum(int c) { return tr_alpha(c) || tr_digit(c); }
int tr_lower(int c) { return c >= 'a' && c <= 'z'; }
int tr_upper(int c) { return c >= 'A' && c <= 'Z'; }
// The range from tab to carriage return is 9 to 13 and takes in newline, vertical tab and form
// feed.
int tr_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
int tr_blank(int c) { return c == ' ' || c == '\t'; }
int tr_punct(int c) { return c >= 33 && c <= 126 && !tr_alnum(c); }
int tr_cntrl(int c) { return c < 32 || c == 127; }
int tr_xdigit(int c) { return tr_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

const tr_class tr_classes[] = {
    {"alpha", tr_alpha}, {"alnum", tr_alnum}, {"digit", tr_digit}, {"lower", tr_lower},
    {"upper", tr_upper}, {"space", tr_space}, {"blank", tr_blank}, {"punct", tr_punct},
    {"cntrl", tr_cntrl}, {"xdigit", tr_xdigit},
};

// One byte of the text, decoding a backslash escape.
unsigned char tr_take_byte(const char **cursor)
{
    // The cursor must not stand on the terminating NUL, because a plain byte is stepped over
    // without a test. tr_expand checks for that before each call.
    const char *p = *cursor;
    // A backslash that ends the text has nothing to escape and stands for itself.
    if (*p == '\\' && p[1]) {
        p++;
        unsigned char ch = static_cast<unsigned char>(parse_backslash_escape(&p));
        *cursor = p;
        return ch;
    }
    *cursor = p + 1;
    return static_cast<unsigned char>(*p);
}

// Reads the text from left to right and tries a class, then an equivalence such as [=a=], then a
// range or single byte. Order and duplicates are kept because applet_tr pairs the two sets by
// position.
std::string tr_expand(const char *text)
{
    std::string out;
    out.reserve(4096);
    const char *p = text;
    while (*p) {
        if (p[0] == '[' && p[1] == ':') {
            const char *close = strstr(p + 2, ":]");
            bool found = false;
            if (close) {
                std::string name(p + 2, close);
                for (const tr_class &cls : tr_classes) {
                    if (name == cls.name) {
                        // Ascending order makes [:lower:] and [:upper:] line up, a with A through
                        // z with Z.
                        for (int c = 0; c < 256; c++)
                            if (cls.member(c))
                                out += char(c);
                        found = true;
                        break;
                    }
                }
            }
            // With an unknown name or no closing :] the cursor has not moved, and the bracket is
            // taken below as an ordinary byte.
            if (found) {
                p = close + 2;
                continue;
            }
        }
        if (p[0] == '[' && p[1] == '=') {
            // The tests run from left to right and stop at a NUL, so a short text is not read past
            // its end. The accepted form is exactly five bytes long.
            if (!p[2] || p[3] != '=' || p[4] != ']')
                show_applet_usage_and_exit();
            out += p[2];
            p += 5;
            continue;
        }
        unsigned char first = tr_take_byte(&p);
        // A dash at the very end makes no range: "a-" expands to a and the dash.
        if (p[0] == '-' && p[1]) {
            p++;
            unsigned char last = tr_take_byte(&p);
            // The counter is wider than a byte, so a range ending at 255 still terminates. A
            // descending range such as z-a adds nothing.
            for (unsigned c = first; c <= last; c++)
                out += char(c);
            continue;
        }
        out += char(first);
    }
    return out;
}

} // namespace

// A translation that moves one run of bytes by a constant and keeps every other byte (a-z to
// A-Z): 16 bytes at a time. false: the map is another one.
struct tr_shift {
    // Both bounds are inclusive. delta is added modulo 256, so moving down by 32, as from a-z to
    // A-Z, is stored as 224.
    unsigned char low, high, delta;
};

// The first changed byte sets low and the distance; each later one must follow its predecessor
// directly and move by the same distance. For a-z to A-Z the result is low 97, high 122 and delta
// 224. shift is written only when the answer is true.
bool tr_find_shift(const unsigned char *map, tr_shift *shift)
{
    int low = -1, high = -1;
    for (int c = 0; c < 256; c++)
        if (map[c] != c) {
            if (low < 0)
                low = c;
            else if (high != c - 1 || static_cast<unsigned char>(map[c] - c) != static_cast<unsigned char>(map[low] - low))
                return false;
            high = c;
        }
    // An unchanged map and a run starting at byte 0 are both refused, and the caller then uses the
    // table.
    if (low < 0 || low == 0)
        return false;
    shift->low = static_cast<unsigned char>(low);
    shift->high = static_cast<unsigned char>(high);
    shift->delta = static_cast<unsigned char>(map[low] - low);
    return true;
}

// Translates data in place. shift may be null; when given it must describe the same translation as
// map, because the bytes after the last full block of 16 go through the table.
void tr_apply(const unsigned char *map, const tr_shift *shift, char *data, size_t n)
{
    size_t i = 0;
#ifdef __SSE2__
    if (shift) {
        // Unsigned range test by a signed compare after moving low to -128.
        const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80 - shift->low));
        // For a-z the bias is 31, so a becomes -128 and z becomes -103, which is also the limit.
        // The byte after z gives -102 and the one before a gives 127, both above the limit and so
        // outside.
        const __m128i limit = _mm_set1_epi8(static_cast<char>(shift->high - shift->low - 0x80));
        const __m128i delta = _mm_set1_epi8(static_cast<char>(shift->delta));
        for (; i + 16 <= n; i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
            __m128i moved = _mm_add_epi8(v, bias);
            __m128i outside = _mm_cmpgt_epi8(moved, limit);
            // Bytes outside the run get zero instead of delta, so the addition leaves them as they
            // are.
            __m128i add = _mm_andnot_si128(outside, delta);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(data + i), _mm_add_epi8(v, add));
        }
    }
#else
    (void)shift;
#endif
    for (; i < n; i++)
        data[i] = char(map[static_cast<unsigned char>(data[i])]);
}

int applet_tr(int, char **argv)
{
    enum { complement_upper = 1, complement = 2, delete_set1 = 4, squeeze = 8 };
    option_rules = "-1";
    // The leading plus ends option parsing at the first operand, so a later set that begins with a
    // dash is not read as options.
    unsigned flags = parse_options(argv, "+Ccds");
    argv += optind;
    std::string set1 = tr_expand(argv[0]);
    // The complement is rebuilt in ascending byte order without duplicates, and that order decides
    // which byte of the second set each one is paired with.
    if (flags & (complement | complement_upper)) {
        bool in[256] = {};
        for (unsigned char c : set1)
            in[c] = true;
        set1.clear();
        for (int c = 0; c < 256; c++)
            if (!in[c])
                set1 += char(c);
    }
    unsigned char map[256];
    bool in_set1[256] = {}, in_set2[256] = {};
    // Starting from the identity lets bytes outside the first set pass unchanged, and makes the
    // map harmless when there is no second set.
    for (int c = 0; c < 256; c++)
        map[c] = static_cast<unsigned char>(c);
    for (unsigned char c : set1)
        in_set1[c] = true;
    if (argv[1]) {
        std::string set2 = tr_expand(argv[1]);
        if (set2.empty())
            fatal_error("STRING2 cannot be empty");
        // A shorter second set is extended with its last byte: abc to xy sends a to x and both b
        // and c to y. When the first set repeats a byte, its last position wins.
        for (size_t i = 0; i < set1.size(); i++)
            map[static_cast<unsigned char>(set1[i])] =
                static_cast<unsigned char>(i < set2.size() ? set2[i] : set2.back());
        for (unsigned char c : set2)
            in_set2[c] = true;
    }
    // One write per block read; large blocks keep the system calls few.
    static char in[64 * 1024], out[64 * 1024];
    tr_shift shift;
    bool shifted = tr_find_shift(map, &shift);
    // No byte equals -1, so the first output byte cannot look like a repeat. The value lives
    // across reads, so a run split between two blocks is still squeezed.
    int last = -1;
    for (;;) {
        ssize_t r = read_eintr(0, in, sizeof in);
        if (r < 0)
            fatal_error_with_errno("read error");
        if (r == 0)
            break;
        size_t n = 0;
        // Plain translation keeps the length, so it can work in the input buffer and skip the
        // per-byte loop.
        if (!(flags & (delete_set1 | squeeze))) {
            tr_apply(map, shifted ? &shift : nullptr, in, size_t(r));
            write_all_or_die(1, in, size_t(r));
            continue;
        }
        for (ssize_t i = 0; i < r; i++) {
            unsigned char c = static_cast<unsigned char>(in[i]);
            if ((flags & delete_set1) && in_set1[c])
                continue;
            unsigned char t = map[c];
            // The repeat test looks at the byte after translation. With -s, a and b as sets, "aab"
            // becomes a single b: the second a maps to b, and the real b is in the second set.
            if ((flags & squeeze) && t == last && (in_set1[c] || in_set2[t]))
                continue;
            out[n++] = char(t);
            last = t;
        }
        write_all_or_die(1, out, n);
    }
    return 0;
}

// wc: byte classes for the counting loop.
namespace {

enum : uint8_t {
    wc_neutral = 0,   // counts as a character only
    wc_word = 1,      // printable, inside a word
    wc_blank = 2,     // ends a word, advances one column
    wc_tab = 3,
    wc_newline = 4,
    wc_vtab = 5,
    wc_return = 6,    // form feed and carriage return
};

struct wc_class_table {
    uint8_t kind[256];
    wc_class_table()
    {
        // Other control bytes and everything from 127 up stay neutral: they neither start nor end
        // a word nor move the column. A letter of two high bytes between a and b leaves one word
        // of width 2. The whitespace entries must be set after this loop, which would overwrite
        // them.
        for (int c = 0; c < 256; c++)
            kind[c] = c > 32 && c < 127 ? wc_word : wc_neutral;
        kind[uint8_t(' ')] = wc_blank;
        kind[uint8_t('\t')] = wc_tab;
        kind[uint8_t('\n')] = wc_newline;
        kind[uint8_t('\v')] = wc_vtab;
        kind[uint8_t('\f')] = wc_return;
        kind[uint8_t('\r')] = wc_return;
    }
};

struct wc_counts {
    // Slot i belongs to bit i of the mask that applet_wc gets from "lwmcL"; wc_print relies on
    // that match.
    uint64_t value[5];  // lines, words, characters, bytes, longest line
};

uint64_t count_newlines(const char *buf, size_t n)
{
    uint64_t count = 0;
    size_t i = 0;
#ifdef __SSE2__
    // Sixteen bytes per step; the byte counters are folded before any of them can wrap.
    const __m128i newline = _mm_set1_epi8('\n');
    while (n - i >= 16) {
        __m128i sums = _mm_setzero_si128();
        // Each step adds at most one to a byte counter, so 255 steps are the most it can hold.
        size_t steps = std::min<size_t>((n - i) / 16, 255);
        for (size_t k = 0; k < steps; k++, i += 16) {
            // A match compares as -1, so subtracting the result adds one to that byte's counter.
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + i));
            sums = _mm_sub_epi8(sums, _mm_cmpeq_epi8(v, newline));
        }
        // The sum against zero adds up the counters of each eight-byte half. A half is at most 8 *
        // 255 = 2040, so the 16-bit extract loses nothing of the upper one.
        __m128i wide = _mm_sad_epu8(sums, _mm_setzero_si128());
        count += uint64_t(_mm_cvtsi128_si64(wide)) + uint64_t(_mm_extract_epi16(wide, 4));
    }
#endif
    for (; i < n; i++)
        count += buf[i] == '\n';
    return count;
}

// Counts fd into counts; false after a read error (errno kept).
bool wc_count_fd(int fd, wc_counts *counts, bool lines_only)
{
    // The table is built on the first call and then reused. The static buffer stays off the stack,
    // but it allows only one count at a time.
    static const wc_class_table table;
    static char buf[128 * 1024];
    uint64_t lines = 0, words = 0, bytes = 0, longest = 0, position = 0;
    bool in_word = false;
    bool ok = true;
    for (;;) {
        ssize_t r = read_eintr(fd, buf, sizeof buf);
        if (r < 0) {
            // What was counted before the error is still stored below, and the caller prints it
            // and adds it to the total.
            ok = false;
            break;
        }
        if (r == 0)
            break;
        bytes += uint64_t(r);
        // Words and longest line stay zero on this path, so lines_only must be false when either
        // is to be printed.
        if (lines_only) {
            lines += count_newlines(buf, size_t(r));
            continue;
        }
        for (ssize_t i = 0; i < r; i++) {
            switch (table.kind[static_cast<unsigned char>(buf[i])]) {
            case wc_word:
                position++;
                if (!in_word) {
                    words++;
                    in_word = true;
                }
                break;
            case wc_neutral:
                break;
            case wc_blank:
                position++;
                in_word = false;
                break;
            case wc_tab:
                // A tab moves to the next multiple of eight: from column 5 to 8, and from 8 to 16.
                position = (position | 7) + 1;
                in_word = false;
                break;
            case wc_newline:
                if (position > longest)
                    longest = position;
                lines++;
                position = 0;
                in_word = false;
                break;
            // A vertical tab ends the word but keeps the column, so the text after it goes on
            // adding to the same width.
            case wc_vtab:
                if (position > longest)
                    longest = position;
                in_word = false;
                break;
            // Form feed and carriage return start again at column 0 without counting a line; the
            // width reached so far is kept first.
            default:
                if (position > longest)
                    longest = position;
                position = 0;
                in_word = false;
                break;
            }
        }
    }
    // Text after the last newline can be the longest line although it does not add to the line
    // count.
    if (position > longest)
        longest = position;
    counts->value[0] = lines;
    counts->value[1] = words;
    // Characters and bytes get the same number; no multibyte decoding takes place.
    counts->value[2] = bytes;
    counts->value[3] = bytes;
    counts->value[4] = longest;
    return ok;
}

void wc_print(const wc_counts *counts, unsigned selected, bool bare, const char *name)
{
    // Only the first number uses this format. Later ones bring their own leading space, so even
    // columns wider than nine digits stay apart.
    const char *format = bare ? "%llu" : "%9llu";
    for (int i = 0; i < 5; i++) {
        if (!(selected & (1u << i)))
            continue;
        printf(format, static_cast<unsigned long long>(counts->value[i]));
        format = " %9llu";
    }
    if (name)
        printf(" %s\n", name);
    else
        putchar_unlocked('\n');
}

} // namespace

int applet_wc(int, char **argv)
{
    unsigned selected = parse_options(argv, "lwmcL");
    // With no option the lines, words and bytes are printed, which are bits 0, 1 and 3.
    if (!selected)
        selected = 0x1 | 0x2 | 0x8;
    argv += optind;
    // Counted before operands_or_stdin supplies a default, so that plain standard input is printed
    // without a name.
    int operands = 0;
    while (argv[operands])
        operands++;
    // A mask ANDed with itself minus one is zero for a single bit: 4 & 3 is 0, but 11 & 10 is 10.
    // One number for at most one operand is thus printed without padding.
    bool bare = operands <= 1 && (selected & (selected - 1)) == 0;
    // -l alone and -c alone need no per-byte classification.
    bool lines_only = (selected & ~(0x1u | 0x4 | 0x8)) == 0;
    char **names = operands_or_stdin(argv);
    wc_counts total = {};
    int status = 0;
    for (; *names; names++) {
        FILE *stream = open_input_stream(*names);
        if (!stream) {
            status = 1;
            continue;
        }
        wc_counts counts;
        if (!wc_count_fd(fileno(stream), &counts, lines_only)) {
            report_errno_for(*names);
            status = 1;
        }
        if (stream != stdin)
            fclose(stream);
        wc_print(&counts, selected, bare, operands ? *names : nullptr);
        // The first four counts add up over the files, while the longest line is a maximum.
        for (int i = 0; i < 4; i++)
            total.value[i] += counts.value[i];
        if (counts.value[4] > total.value[4])
            total.value[4] = counts.value[4];
    }
    if (operands > 1)
        wc_print(&total, selected, false, "total");
    exit_after_stdout_flush(status);
}

int applet_rev(int, char **argv)
{
    if (argv[1] && strcmp(argv[1], "--") == 0)
        argv++;
    argv++;
    argv = operands_or_stdin(argv);
    int status = 0;
    for (; *argv; argv++) {
        int fd = open_input_fd(*argv);
        if (fd < 0) {
            status = 1;
            continue;
        }
        block_line_reader reader;
        line_reader_init(&reader, fd);
        size_t len;
        bool ended;
        while (char *line = line_reader_next(&reader, &len, '\n', &ended)) {
            // Only the text before a NUL byte is reversed; what follows it stays in place.
            size_t text = strlen(line);
            // Writing the test as i + 1 < j avoids computing j - 1, which would wrap for an empty
            // line. A middle byte stays where it is.
            for (size_t i = 0, j = text; i + 1 < j; i++, j--) {
                char t = line[i];
                line[i] = line[j - 1];
                line[j - 1] = t;
            }
            // The full length is written rather than the reversed part, so a NUL and the bytes
            // behind it are kept.
            fwrite_unlocked(line, 1, len, stdout);
            // A last line that had no newline gets none in the output either.
            if (ended)
                putchar_unlocked('\n');
        }
        if (!line_reader_finish(&reader, *argv))
            status = 1;
        close_unless_stdin(fd);
    }
    exit_after_stdout_flush(status);
}

// dos2unix/unix2dos: one copy loop; a file is converted into a new copy and renamed.
static bool convert_line_ends(FILE *in, FILE *out, bool to_dos)
{
    int ch;
    while ((ch = getc_unlocked(in)) != EOF) {
        // Every carriage return is dropped, also one without a newline after it. A line that
        // already ends in CR LF therefore leaves with exactly one pair in the DOS direction.
        if (ch == '\r')
            continue;
        if (ch == '\n' && to_dos)
            putc_unlocked('\r', out);
        if (putc_unlocked(ch, out) == EOF)
            break;
    }
    // The error flags are sticky, so this also catches a failed write of the added carriage
    // return, whose result is not tested above.
    return !ferror(in) && !ferror(out);
}

int applet_dos2unix(int, char **argv)
{
    enum { dos_ends = 1, unix_ends = 2 };
    option_rules = "u--d:d--u";
    unsigned flags = parse_options(argv, "du");
    // The first letter of the applet name gives the default direction; -u and -d override it.
    bool to_dos = current_applet[0] != 'd';
    if (flags & unix_ends)
        to_dos = false;
    if (flags & dos_ends)
        to_dos = true;
    argv += optind;
    if (!*argv) {
        if (!convert_line_ends(stdin, stdout, to_dos)) {
            if (ferror(stdin))
                fatal_error_with_errno("standard input");
            fatal_error_with_errno("standard output");
        }
        exit_after_stdout_flush(0);
    }
    for (; *argv; argv++) {
        // With the links followed first, the rename below replaces the file they lead to and the
        // link itself survives.
        char *resolved = follow_symlinks_alloc(*argv);
        if (!resolved)
            fatal_errno_for(*argv);
        FILE *in = fopen_or_die(resolved, "r");
        struct stat st;
        fstat_or_die(fileno(in), &st, resolved);
        // The temporary name extends the resolved path, so both lie in the same directory and
        // rename can replace the file in one step.
        char *temp = asprintf_or_die("%sXXXXXX", resolved);
        int fd = mkstemp_or_die(temp);
        // Owner first: a chown may clear set-id bits that the mode then restores.
        if (fchown(fd, st.st_uid, st.st_gid)) {
        }
        const char *failed = nullptr;
        int saved = 0;
        FILE *out = nullptr;
        // The mask keeps the permission, set-id and sticky bits and removes the file type.
        if (fchmod(fd, st.st_mode & 07777)) {
            failed = temp;
        } else if (!(out = fdopen(fd, "w"))) {
            failed = temp;
        } else if (!convert_line_ends(in, out, to_dos)) {
            failed = ferror(in) ? resolved : temp;
        }
        // errno is saved before the closing calls can change it.
        saved = errno;
        if (out) {
            // Closing flushes the last buffered bytes and can be the first place a full disk shows
            // up, so it must succeed before the rename. It also closes fd, which is closed by hand
            // only when no stream was made.
            if (fclose(out) && !failed) {
                failed = temp;
                saved = errno;
            }
        } else {
            close(fd);
        }
        fclose(in);
        // Until this rename the original is untouched, and a failure at any earlier step leaves it
        // complete.
        if (!failed && rename(temp, resolved)) {
            failed = resolved;
            saved = errno;
        }
        if (failed) {
            unlink(temp);
            // A stream error can be seen with errno at zero, and the message still needs a cause.
            errno = saved ? saved : EIO;
            fatal_errno_for(failed);
        }
        free(temp);
        free(resolved);
    }
    return 0;
}

int applet_yes(int, char **argv)
{
    std::string line;
    if (!argv[1]) {
        line = "y";
    } else {
        for (char **p = argv + 1; *p; p++) {
            if (p != argv + 1)
                line += ' ';
            line += *p;
        }
    }
    line += '\n';
    // A block of whole lines per write: the output is the same, the writes fewer.
    std::string block;
    // Whole lines are added while they fit in 8192 bytes: "y" and its newline go in 4096 times.
    // The empty test admits one line that is longer than the limit.
    while (block.size() + line.size() <= 8192 || block.empty())
        block += line;
    for (;;) {
        // A failed or short write is the only way out of this loop.
        if (write_all(1, block.data(), block.size()) != ssize_t(block.size()))
            fatal_errno_only();
    }
}

int applet_seq(int, char **argv)
{
    const char *separator = "\n";
    // A negative number is an operand, not a cluster of option letters.
    char **cut = argv + 1;
    while (*cut && !((*cut)[0] == '-' && ((*cut)[1] == '.' || ((*cut)[1] >= '0' && (*cut)[1] <= '9'))))
        cut++;
    // The list is cut at the first negative number for parse_options and restored afterwards. In
    // "-s : -5 1" the parser sees only "-s :", and optind then points at -5.
    char *held = *cut;
    *cut = nullptr;
    unsigned flags = parse_options(argv, "+ws:", &separator);
    *cut = held;
    argv += optind;
    int n = 0;
    while (argv[n])
        n++;
    if (n < 1 || n > 3)
        show_applet_usage_and_exit();
    double values[3] = {1, 1, 0};
    int width = 0, precision = 0;
    for (int i = 0; i < n; i++) {
        char *end;
        errno = 0;
        double v = strtod(argv[i], &end);
        // The whole operand must be a number: empty text, trailing characters and out-of-range
        // values are refused.
        if (*end || end == argv[i] || errno == ERANGE)
            show_applet_usage_and_exit();
        if (std::isnan(v))  // compares false with everything: the loop would never end
            fatal_error("invalid number '%s'", argv[i]);
        const char *dot = strchr(argv[i], '.');
        // The width counts the characters before the point, a minus sign included, over all
        // operands.
        int integer = dot ? int(dot - argv[i]) : int(strlen(argv[i]));
        if (integer > width)
            width = integer;
        // The length includes the point, so 0.25 gives 3 and later two decimals. The last operand
        // has no say in the number of decimals.
        if (dot && i != n - 1 && int(strlen(dot)) > precision)
            precision = int(strlen(dot));
        // One operand is the end value, two are start and end, and three put the increment in the
        // middle.
        if (n == 1)
            values[2] = v;
        else if (n == 2)
            values[i == 0 ? 0 : 2] = v;
        else
            values[i] = v;
    }
    // For 0.5 and 10 the integer width 2 plus the precision 2 makes 4, so -w prints 00.5. A bare
    // trailing point has precision 1 and adds nothing.
    if (precision >= 2)
        width += precision;
    int decimals = precision ? precision - 1 : 0;
    if (!(flags & 1))
        width = 0;
    double first = values[0], increment = values[1], last = values[2];
    const char *sep = "";
    bool any = false;
    // Each value is computed from its index instead of from the previous value, so rounding errors
    // do not pile up.
    for (uint64_t i = 0;; i++) {
        // Rounded to double: x87 excess precision would otherwise move the last value past LAST.
        volatile double rounded = first + double(i) * increment;
        double v = rounded;
        // The sign of the increment decides which side of the end value stops the loop; the end
        // value itself is still printed.
        if (increment >= 0 ? v > last : v < last)
            break;
        if (printf("%s%0*.*f", sep, width, decimals, v) < 0)
            break;
        // The separator goes in front of every value but the first, so none trails the last one,
        // and an empty range prints nothing at all.
        sep = separator;
        any = true;
    }
    if (any)
        putchar_unlocked('\n');
    // Values may still sit in the stdio buffer, so a write error can first appear at this flush.
    if (flush_all_streams() || ferror(stdout)) {
        report_error_with_errno("write error");
        return 255;
    }
    return 0;
}

int applet_basename(int, char **argv)
{
    argv++;
    if (*argv && strcmp(*argv, "--") == 0)
        argv++;
    if (!argv[0] || (argv[1] && argv[2]))
        show_applet_usage_and_exit();
    char *name = strip_trailing_slashes_basename(argv[0]);
    size_t len = strlen(name);
    if (argv[1]) {
        size_t suffix = strlen(argv[1]);
        // The suffix must be shorter than the name: foo.c with .c gives foo, but a name that is
        // just .c stays whole.
        if (suffix < len && strcmp(name + len - suffix, argv[1]) == 0)
            len -= suffix;
    }
    std::string out(name, len);
    out += '\n';
    if (write_all(1, out.data(), out.size()) != ssize_t(out.size())) {
        report_error_with_errno("write error");
        return 1;
    }
    return 0;
}

int applet_dirname(int, char **argv)
{
    // dirname may change its argument and return a pointer into it, so it needs a writable string
    // such as one from argv.
    puts(dirname(single_operand(argv)));
    exit_after_stdout_flush(0);
}
