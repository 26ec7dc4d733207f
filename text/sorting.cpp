// sort, uniq, comm and tac: tools that look at whole lines.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/linebuf.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Orders, deduplicates, merges and reverses lines for four separate command entry points. The sort
// path reads all its input into memory, cuts it into NUL-terminated records, extracts each
// record's keys once if the order needs them, then sorts, drops duplicates and writes. Its
// comparison helpers take their settings from the file-level variables for flags, separator, keys
// and extracted values, so these must be filled before the first comparison. The uniq and comm
// paths stream their input and hold one copied line per group or per file, while tac loads its
// files whole and walks each one backwards.
enum : uint32_t {
    sort_numeric = 0x1,
    sort_general = 0x2,
    sort_month = 0x4,
    sort_unique = 0x8,
    sort_check = 0x10,
    sort_stable = 0x20,
    sort_zero = 0x40,
    sort_leading_blanks = 0x80,
    sort_reverse = 0x100,
    sort_dictionary = 0x200,
    sort_fold = 0x400,
    sort_printable = 0x800,
    sort_output = 0x8000,
    sort_key_given = 0x10000,
    sort_separator = 0x20000,
    sort_trailing_blanks = 0x80000000,
    sort_text_flags = sort_leading_blanks | sort_dictionary | sort_fold | sort_printable | sort_trailing_blanks,
};

// Fields and characters count from 1, and 0 means not given: no end_field runs the key to the end
// of the line, no end_char to the end of its field. The list order is the order in which keys are
// tried.
struct sort_key {
    sort_key *next;
    uint32_t start_field, start_char, end_field, end_char;
    uint32_t flags;
};

// The sort moves these records while the text and the extracted keys stay where they are. In keyed
// order prefix is the line's row in key_values, so it must travel unchanged with the record.
struct sort_line {
    uint64_t prefix;  // first bytes, big-endian, for the plain whole-line order; else the index
    const char *text; // NUL-terminated where the record ended
    size_t length;
    uint64_t first;   // keyed: the first key's first bytes (big-endian) or its number's bits
    const char *key;  // keyed: the first key's text
    size_t key_length;
    uint64_t whole;   // keyed: the line's first bytes, for the last resort
};

uint32_t sort_global_flags;
char sort_key_separator;
sort_key *sort_keys;

bool is_sort_blank(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// With a separator the result is just past it, so two separators in a row enclose an empty field.
// Without one, blanks belong to the field that follows them: in "  ab cd" the first field is "
// ab" and the result points at " cd".
const char *skip_sort_field(const char *p, const char *end)
{
    if (sort_key_separator) {
        const char *hit = static_cast<const char *>(memchr(p, sort_key_separator, size_t(end - p)));
        return hit ? hit + 1 : end;
    }
    while (p < end && is_sort_blank(static_cast<unsigned char>(*p)))
        p++;
    while (p < end && !is_sort_blank(static_cast<unsigned char>(*p)))
        p++;
    return p;
}

// Stops at the end of the line when there are too few fields, so a key that lies beyond the last
// field comes out empty.
const char *skip_fields(const char *p, const char *end, uint32_t count)
{
    while (count-- && p < end)
        p = skip_sort_field(p, end);
    return p;
}

// The key's span of a line that ends at end_of_line.
void sort_key_span(const sort_key *key, uint32_t flags, const char *line, const char *end_of_line,
                   const char **span_start, const char **span_end)
{
    const char *start = skip_fields(line, end_of_line, key->start_field - 1);
    if (flags & sort_leading_blanks)
        while (start < end_of_line && is_sort_blank(static_cast<unsigned char>(*start)))
            start++;
    // Characters count from 1, so -t: -k2.2 on "a:bcd" skips one field to "bcd" and one character
    // to "cd". The minimum keeps the start within a short line.
    if (key->start_char)
        start = std::min(end_of_line, start + (key->start_char - 1));
    const char *end;
    // With -t: and -k1,2.3 on "a:bcdef", one field is skipped to reach "bcdef" and three
    // characters are added, which makes the span "a:bcd". An end that falls before the start is
    // raised to it at the bottom, giving an empty key instead of a negative length.
    if (key->end_char) {
        // F.C ends after the C-th character of field F, counted like a start character.
        end = skip_fields(line, end_of_line, key->end_field - 1);
        // Here the blanks skipped are those that lead the end field, before its characters are
        // counted. Without an end character the same flag trims blanks from the tail of the key.
        if (flags & sort_trailing_blanks)
            while (end < end_of_line && is_sort_blank(static_cast<unsigned char>(*end)))
                end++;
        end = std::min(end_of_line, end + key->end_char);
    } else {
        if (!key->end_field)
            end = end_of_line;
        else if (sort_key_separator) {
            // A field ends before its separator.
            end = skip_fields(line, end_of_line, key->end_field - 1);
            const char *hit = static_cast<const char *>(memchr(end, sort_key_separator, size_t(end_of_line - end)));
            end = hit ? hit : end_of_line;
        } else
            end = skip_fields(line, end_of_line, key->end_field);
        if (flags & sort_trailing_blanks)
            while (end > start && is_sort_blank(static_cast<unsigned char>(end[-1])))
                end--;
    }
    *span_start = start;
    *span_end = std::max(start, end);
}

// The key's text with the dictionary, fold and printable flags applied, into out; its length.
size_t sort_key_filtered(uint32_t flags, const char *start, const char *end, char *out)
{
    char *o = out;
    for (const char *p = start; p < end; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if ((flags & sort_dictionary) && !is_sort_blank(c) && !isalnum(c))
            continue;
        if ((flags & sort_printable) && (c < 32 || c > 126))
            continue;
        if ((flags & sort_fold) && c >= 'a' && c <= 'z')
            c = static_cast<unsigned char>(c - 'a' + 'A');
        *o++ = char(c);
    }
    *o = '\0';
    return size_t(o - out);
}

// Texts without a number first, then NaN, then the values (the infinities included).
int general_rank(const char *text, double *value)
{
    // strtod leaves end at text when it converts nothing, which is what tells "abc" (rank 0) from
    // a real "0" (rank 2).
    char *end;
    *value = strtod(text, &end);
    if (end == text)
        return 0;
    if (std::isnan(*value))
        return 1;
    return 2;
}

// Months give 0 to 11, so the -1 for other text sorts ahead of January.
int month_of(const char *text)
{
    struct tm tm = {};
    if (!strptime(text, "%b", &tm))
        return -1;
    return tm.tm_mon;
}

// A key of one line, extracted once: its text, and its number or rank where the type needs one.
struct key_value {
    const char *text;  // NUL-free; in the line, or in the arena when flags filter it
    size_t length;
    double number;
    int rank;          // -g: 0 no number, 1 NaN, 2 a value; -M: the month or -1
};

size_t sort_key_count;
std::vector<key_value> key_values;  // sort_key_count per line, by the line's index

// A key's own letters replace the global ones and are not merged with them: with -r -k1n, the key
// is numeric but not reversed.
uint32_t key_flags(const sort_key *key)
{
    return key->flags ? key->flags : sort_global_flags;
}

// Fills row index of key_values, which must already have its full size. The arena pointer is
// passed by reference so that successive calls pack their filtered texts one after another.
void extract_keys(const char *line, size_t index, char *&arena)
{
    const char *end_of_line = line + strlen(line);
    key_value *v = &key_values[index * sort_key_count];
    for (const sort_key *key = sort_keys; key; key = key->next, v++) {
        uint32_t flags = key_flags(key);
        const char *start, *end;
        // A key that covers the whole line and changes no text needs no field scan.
        if (key->start_field == 1 && !key->start_char && !key->end_field && !key->end_char &&
            !(flags & sort_text_flags))
            start = line, end = end_of_line;
        else
            sort_key_span(key, flags, line, end_of_line, &start, &end);
        if (flags & (sort_dictionary | sort_fold | sort_printable)) {
            v->length = sort_key_filtered(flags, start, end, arena);
            v->text = arena;
            arena += v->length + 1;
        } else {
            v->text = start;
            v->length = size_t(end - start);
        }
        // The low three bits are the n, g and M types. A plain text key is compared by its bytes
        // and needs no conversion.
        if (!(flags & 7))
            continue;
        // The conversions read up to a NUL: the line's own bytes are ours to mark for a moment.
        char *stop = const_cast<char *>(v->text + v->length);
        // The byte after the key may be a separator or the start of the next field. It has to be
        // put back before another key of this line is extracted, or before the line is compared or
        // printed.
        char saved = *stop;
        *stop = '\0';
        // atof gives 0 for text without a number, so such keys sort level with zero. Two types at
        // once, such as n with g, match no branch here and end in the fatal error of
        // compare_values when a comparison reaches them.
        if ((flags & 7) == sort_numeric)
            v->number = atof(v->text);
        else if ((flags & 7) == sort_general)
            v->rank = general_rank(v->text, &v->number);
        else if ((flags & 7) == sort_month)
            v->rank = month_of(v->text);
        *stop = saved;
    }
}

int compare_values(const key_value &a, const key_value &b, uint32_t flags)
{
    switch (flags & 7) {
    case 0: {
        int r = memcmp(a.text, b.text, std::min(a.length, b.length));
        // When one key is the beginning of the other, the shorter sorts first.
        return r ? r : (a.length > b.length) - (a.length < b.length);
    }
    case sort_numeric:
        return (a.number > b.number) - (a.number < b.number);
    case sort_general:
        // Equal ranks below 2 return 0 here: two NaNs must count as equal, because comparing their
        // values could not order them.
        if (a.rank != b.rank || a.rank < 2)
            return a.rank - b.rank;
        return (a.number > b.number) - (a.number < b.number);
    case sort_month:
        return (a.rank > b.rank) - (a.rank < b.rank);
    default:
        fatal_error("unknown sort type");
    }
}

// Both records must hold their key_values row in prefix, as index_of sets it. Keys are tried until
// one differs; if none does and the stable flag is off, the whole lines decide.
int compare_lines(const sort_line &a, const sort_line &b)
{
    const key_value *x = &key_values[a.prefix * sort_key_count], *y = &key_values[b.prefix * sort_key_count];
    int result = 0;
    uint32_t flags = sort_global_flags;
    for (sort_key *key = sort_keys; key && !result; key = key->next, x++, y++) {
        flags = key_flags(key);
        result = compare_values(*x, *y, flags);
    }
    if (!result && !(sort_global_flags & sort_stable))
        result = strcmp(a.text, b.text);
    // flags is left from the last key compared, so a deciding key uses its own r, and the
    // whole-line fallback follows the r of the last key.
    return flags & sort_reverse ? -result : result;
}

// "ab" gives 0x6162000000000000, so comparing two results as integers orders the texts by their
// first eight bytes. The low byte is nonzero exactly when the text has at least eight bytes, and
// the comparators rely on this before they read at offset 8.
uint64_t text_prefix(const char *text)
{
    uint64_t v = 0;
    int i = 0;
    for (; i < 8 && text[i]; i++)
        v = v << 8 | static_cast<unsigned char>(text[i]);
    // An empty text would otherwise need a shift by 64 bits, which is undefined.
    if (i == 0)
        return 0;
    return i == 8 ? v : v << (8 * (8 - i));
}

// Advances p to the first character after the digits. A leading 0 is refused, which keeps 0 free
// to mean not given in sort_key.
int sort_parse_number(const char *&p)
{
    if (*p < '1' || *p > '9')
        fatal_error("bad field specification");
    uint32_t n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + uint32_t(*p++ - '0');
        if (n > INT_MAX)
            fatal_error("bad field specification");
    }
    return int(n);
}

// "2.3b,4n" gives start field 2, character 3 with leading blanks skipped, and end field 4 with
// numeric order. Without a comma the loop stops after the first part and the end fields stay 0.
sort_key *sort_parse_key(const char *text)
{
    static const char letters[] = "ngMbrdfi";
    static const char option_letters[] = "ngMucszbrdfimSTokt";
    sort_key *key = static_cast<sort_key *>(zalloc_or_die(sizeof(sort_key)));
    const char *p = text;
    for (int part = 0; part < 2; part++) {
        uint32_t field = uint32_t(sort_parse_number(p)), character = 0;
        if (*p == '.') {
            p++;
            character = uint32_t(sort_parse_number(p));
        }
        if (part == 0) {
            key->start_field = field;
            key->start_char = character;
        } else {
            key->end_field = field;
            key->end_char = character;
        }
        for (; *p && *p != ','; p++) {
            const char *letter = strchr(letters, *p);
            if (!letter) {
                // Letters that sort knows as options but a key can't carry, such as u or c, get a
                // different message from unknown characters.
                if (strchr(option_letters, *p))
                    fatal_error("unknown sort type");
                fatal_error("unknown key option");
            }
            // Only b depends on the side of the comma it stands on; the other letters apply to the
            // whole key from either side. The position in the string is the bit number: r is at
            // index 8 and sets 0x100, so the string must stay in step with the flag enum.
            if (*p == 'b' && part == 1)
                key->flags |= sort_trailing_blanks;
            else
                key->flags |= 1u << (strchr("ngMucszbrdfi", *p) - "ngMucszbrdfi");
        }
        if (!*p)
            break;
        if (part == 1)
            fatal_error("unknown key option");
        p++;
    }
    return key;
}

} // namespace

int applet_sort(int, char **argv)
{
    // Failures get a status apart from 1, which -c returns for input that is out of order.
    failure_exit_code = 2;
    char *size_text, *temp_text, *output = nullptr, *separator = nullptr;
    // Static: the lines point into these buffers until the process ends.
    static list_node *key_texts, *buffers;
    option_rules = "o--o:t--t:k::";
    // The order of the letters fixes the bits of the result, n being 0x1 and t 0x20000. Inserting
    // a letter in the middle would shift the values of the flag enum.
    uint32_t flags = parse_options(argv, "ngMucszbrdfimS:T:o:k:t:", &size_text, &temp_text, &output,
                                   &key_texts, &separator);
    // A global -b works on both ends of a key, whereas a b inside a key applies to its own side.
    if (flags & sort_leading_blanks)
        flags |= sort_trailing_blanks;
    if (separator) {
        if (!separator[0] || separator[1])
            fatal_error("bad -t parameter");
        sort_key_separator = separator[0];
    }
    // Appending at the tail keeps the first entry of key_texts as the primary key.
    sort_key **tail = &sort_keys;
    for (list_node *n = key_texts; n; n = n->next) {
        *tail = sort_parse_key(static_cast<const char *>(n->data));
        tail = &(*tail)->next;
    }
    // Without -k there is still one key, starting at field 1 with no end and no flags: the whole
    // line under the global flags. Later code can therefore count on a first key.
    if (!sort_keys)
        sort_keys = static_cast<sort_key *>(zalloc_or_die(sizeof(sort_key))), sort_keys->start_field = 1;
    sort_global_flags = flags & ~sort_unique;

    // All input is in memory, and every read error fatal, before the output is opened.
    char delimiter = flags & sort_zero ? '\0' : '\n';
    std::vector<sort_line> lines;
    argv += optind;
    argv = operands_or_stdin(argv);
    for (; *argv; argv++) {
        FILE *stream = open_input_stream_or_die(*argv);
        size_t size = SIZE_MAX - 1;  // no silent cut: a file too big for memory ends in "out of memory"
        char *data = read_fd_alloc(fileno(stream), &size);
        if (!data)
            fatal_errno_for(*argv);
        list_push_front(&buffers, data);
        if (stream != stdin)
            fclose(stream);
        char *p = data, *end = data + size;
        // A delimiter at the very end adds no empty record: "a\nb\n" and "a\nb" both give two.
        while (p < end) {
            char *hit = static_cast<char *>(memchr(p, delimiter, size_t(end - p)));
            // For a last record without delimiter, stop is data + size, so the NUL lands one byte
            // past the data and the buffer must have room for it.
            char *stop = hit ? hit : end;
            *stop = '\0';
            lines.push_back({0, p, size_t(stop - p), 0, nullptr, 0, 0});
            p = stop + 1;
        }
    }

    sort_key *only = sort_keys;
    // Plain means one key that is the whole line, untyped and unfiltered. Reversal is still
    // allowed, as it only turns the result around.
    bool plain = !only->next && only->start_field == 1 && !only->start_char && !only->end_field &&
                 !only->end_char && !((only->flags ? only->flags : flags) & (sort_text_flags | 7));
    uint32_t plain_flags = only->flags ? only->flags : flags;
    // A check goes through compare_lines, which reads key_values, so keys are needed there even
    // for the plain order.
    if (!plain || (flags & sort_check)) {
        // Every line's keys once, so that a comparison only compares.
        size_t filtered = 0, bytes = 0;
        sort_key_count = 0;
        for (const sort_key *key = sort_keys; key; key = key->next, sort_key_count++)
            filtered += (key_flags(key) & (sort_dictionary | sort_fold | sort_printable)) != 0;
        for (const sort_line &l : lines)
            bytes += l.length + 1;
        // A filtered key is never longer than its line, so lines "ab" and "c" with one filtered
        // key need at most 3 + 2 bytes. The full size is set up front because key_values points
        // into the arena, and growing it later would leave those pointers dangling.
        static std::vector<char> arena;
        arena.resize(filtered * bytes);
        char *next = arena.data();
        key_values.resize(lines.size() * sort_key_count);
        for (size_t i = 0; i < lines.size(); i++)
            extract_keys(lines[i].text, i, next);
    }
    // The first key's form in the line itself, so that most comparisons stay in one record.
    uint32_t first_kind = key_flags(sort_keys) & 7;
    bool first_reverse = key_flags(sort_keys) & sort_reverse;
    // Must run before the sort, while a record's position still equals the row that extract_keys
    // filled for it.
    auto index_of = [first_kind](std::vector<sort_line> &all) {
        for (size_t i = 0; i < all.size(); i++) {
            const key_value &v = key_values[i * sort_key_count];
            all[i].prefix = i;
            all[i].key = v.text;
            all[i].key_length = v.length;
            all[i].whole = text_prefix(all[i].text);
            if (first_kind == sort_numeric) {
                memcpy(&all[i].first, &v.number, sizeof v.number);
            } else {
                uint64_t bytes = 0;
                // The key is a span that may end in mid-line, so its length and not a NUL decides
                // where the zero padding starts.
                for (size_t k = 0; k < 8; k++)
                    bytes = bytes << 8 | (k < v.length ? static_cast<unsigned char>(v.text[k]) : 0);
                all[i].first = bytes;
            }
        }
    };
    if (flags & sort_check) {
        index_of(lines);
        for (size_t i = 1; i < lines.size(); i++) {
            int r = compare_lines(lines[i - 1], lines[i]);
            // With -u two equal neighbours also count as a failure, since the output of sort -u
            // would hold one of them.
            if (r > 0 || (r == 0 && (flags & sort_unique))) {
                fprintf(stderr, "Check line %u\n", unsigned(i));
                return 1;
            }
        }
        return 0;
    }
    if (plain) {
        // strcmp order through a prefix cache: equal prefixes fall back to strcmp, and a
        // prefix ends with zero bytes where the text ends, so the order is strcmp's.
        for (sort_line &l : lines)
            l.prefix = text_prefix(l.text);
        bool reverse = plain_flags & sort_reverse;
        auto less = [reverse](const sort_line &a, const sort_line &b) {
            int r;
            if (a.prefix != b.prefix)
                r = a.prefix < b.prefix ? -1 : 1;
            else if (a.prefix & 0xff)  // eight bytes before any NUL in both
                r = strcmp(a.text + 8, b.text + 8);
            else
                r = 0;
            return reverse ? r > 0 : r < 0;
        };
        // Lines that compare equal here have the same text up to their first NUL, so the choice of
        // algorithm can matter only for bytes after one.
        if (flags & (sort_stable | sort_unique))
            std::stable_sort(lines.begin(), lines.end(), less);
        else
            std::sort(lines.begin(), lines.end(), less);
    } else {
        index_of(lines);
        // Key texts hold no NUL: differing zero-padded prefixes order them as the whole texts.
        // With one key, lines whose keys are equal go on to the last resort here too.
        bool single = !sort_keys->next, last_resort = !(sort_global_flags & sort_stable);
        // Has to give the same order as compare_lines, which the duplicate pass uses afterwards:
        // equal keys must end up side by side.
        auto less = [first_kind, first_reverse, single, last_resort](const sort_line &a, const sort_line &b) {
            int r = 0;
            bool whole_key = true;
            if (first_kind == 0) {
                r = (a.first > b.first) - (a.first < b.first);
                size_t shorter = std::min(a.key_length, b.key_length);
                // If the first eight bytes match and the shorter key has fewer than eight, the
                // keys are identical, since a longer one would show a nonzero byte where the other
                // is padded. Only longer keys need their remainder compared.
                if (!r && shorter >= 8) {
                    r = memcmp(a.key + 8, b.key + 8, shorter - 8);
                    r = r ? r : (a.key_length > b.key_length) - (a.key_length < b.key_length);
                }
            } else if (first_kind == sort_numeric) {
                double x, y;
                memcpy(&x, &a.first, sizeof x);
                memcpy(&y, &b.first, sizeof y);
                r = (x > y) - (x < y);
            } else {
                whole_key = false;
            }
            if (r)
                return first_reverse ? r > 0 : r < 0;
            // The cached form settles nothing for -g and -M, and with several keys a tie on the
            // first leaves the others to try. compare_lines starts over and applies each key's
            // reversal itself.
            if (!whole_key || !single)
                return compare_lines(a, b) < 0;
            if (last_resort) {
                if (a.whole != b.whole)
                    r = a.whole < b.whole ? -1 : 1;
                else if (a.whole & 0xff)  // eight bytes before any NUL in both
                    r = strcmp(a.text + 8, b.text + 8);
            }
            return first_reverse ? r > 0 : r < 0;
        };
        if (flags & sort_stable)
            std::stable_sort(lines.begin(), lines.end(), less);
        else
            std::sort(lines.begin(), lines.end(), less);
    }
    if (flags & sort_unique) {
        // Turns off the whole-line fallback in compare_lines, so that lines with equal keys count
        // as duplicates even if their texts differ.
        sort_global_flags |= sort_stable;
        size_t kept = 0;
        for (size_t i = 0; i < lines.size(); i++) {
            // Compacts in place: kept never passes i, so no record is overwritten before it has
            // been looked at. For a, a, b, kept goes 1, 1, 2.
            const sort_line &last = lines[kept ? kept - 1 : 0];
            if (!kept || (plain ? strcmp(last.text, lines[i].text) : compare_lines(last, lines[i])) != 0)
                lines[kept++] = lines[i];
        }
        lines.resize(kept);
    }
    if (flags & sort_output) {
        // Truncating this late lets -o name one of the input files, whose contents are already in
        // memory.
        int fd = open3_or_die(output, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // Anything still buffered belongs to the old descriptor 1 and must leave before it is
        // replaced.
        fflush(stdout);
        move_descriptor(fd, 1);
    }
    static char out_buffer[256 * 1024];
    // The buffer is static because stdio goes on using it until the final flush at exit.
    setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    for (const sort_line &l : lines) {
        // Writes by length, so a NUL inside a line is output although comparisons stop at it.
        fwrite_unlocked(l.text, 1, l.length, stdout);
        putchar_unlocked(delimiter);
    }
    exit_after_stdout_flush(0);
}

namespace {

// uniq's comparison key: skip fields (blanks, then non-blanks), then characters.
const char *uniq_key(const char *line, size_t len, int fields, int chars)
{
    const char *end = line + len;
    const char *p = line;
    while (fields-- > 0) {
        while (p < end && (*p == ' ' || *p == '\t'))
            p++;
        while (p < end && *p != ' ' && *p != '\t')
            p++;
    }
    while (chars-- > 0 && p < end)
        p++;
    return p;
}

void uniq_print(const std::string &line, uint64_t count, unsigned flags)
{
    // The values follow the order of c, d and u in the option string. With -d and -u together
    // nothing is printed, as one drops the repeated groups and the other the single ones.
    enum { with_count = 1, repeated_only = 2, unique_only = 4 };
    if ((flags & unique_only) && count > 1)
        return;
    if ((flags & repeated_only) && count == 1)
        return;
    if (flags & with_count)
        printf("%7lu ", static_cast<unsigned long>(count));
    fwrite_unlocked(line.data(), 1, line.size(), stdout);
    putchar_unlocked('\n');
}

} // namespace

int applet_uniq(int, char **argv)
{
    int skip_fields = 0, skip_chars = 0, compare_width = INT_MAX;
    option_rules = "f+:s+:w+";
    unsigned flags = parse_options(argv, "cduf:s:w:", &skip_fields, &skip_chars, &compare_width);
    argv += optind;
    const char *input_name = standard_input_name;
    if (argv[0] && argv[1] && argv[2])
        show_applet_usage_and_exit();
    if (argv[0] && strcmp(argv[0], "-") != 0) {
        input_name = argv[0];
        // The file takes over descriptor 0, so the reader and the same-file test below need no
        // separate case for standard input.
        move_descriptor(open_or_die(argv[0], O_RDONLY), 0);
    }
    if (argv[0] && argv[1] && strcmp(argv[1], "-") != 0) {
        // Truncating the output would destroy the input when both are one file.
        struct stat in_st, out_st;
        if (fstat(0, &in_st) == 0 && stat(argv[1], &out_st) == 0 && in_st.st_dev == out_st.st_dev &&
            in_st.st_ino == out_st.st_ino)
            fatal_error("'%s' and '%s' are the same file", input_name, argv[1]);
        move_descriptor(open3_or_die(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0666), 1);
    }
    static char out_buffer[128 * 1024];
    setvbuf(stdout, out_buffer, isatty(1) ? _IOLBF : _IOFBF, sizeof out_buffer);
    block_line_reader reader;
    line_reader_init(&reader, 0);
    std::string group;
    // An offset stays valid when group is assigned a new line, which may move its storage.
    size_t group_key = 0;  // offset of the key within group
    uint64_t count = 0;
    size_t len;
    size_t width = size_t(compare_width);
    while (char *line = line_reader_next(&reader, &len, '\n', nullptr)) {
        const char *key = uniq_key(line, len, skip_fields, skip_chars);
        // A count of 0 means no group exists yet. A matching line only raises the count, so the
        // group prints the text of its first line. The comparison ends at the key's NUL or after
        // width bytes, whichever comes first.
        if (count && strncmp(group.c_str() + group_key, key, width) == 0) {
            count++;
            continue;
        }
        if (count)
            uniq_print(group, count, flags);
        group.assign(line, len);
        group_key = size_t(key - line);
        count = 1;
    }
    // The last group has no following line to trigger its output.
    if (count)
        uniq_print(group, count, flags);
    // The reader returns null both at the end and on an error, and this tells them apart. The
    // saved error is put back because the printing in between may have changed errno.
    if (reader.read_errno) {
        errno = reader.read_errno;
        fatal_errno_for(input_name);
    }
    exit_after_stdout_flush(0);
}

int applet_comm(int, char **argv)
{
    option_rules = "=2";
    unsigned suppress = parse_options(argv, "123");
    argv += optind;
    block_line_reader readers[2];
    for (int i = 0; i < 2; i++)
        line_reader_init(&readers[i], fileno(open_input_stream_or_die(argv[i])));
    // Each line is copied out: both readers may refill their buffers meanwhile.
    std::string lines[2];
    bool have[2];
    // Loads the next line of file i into lines[i]; have[i] turns false at its end, and a read
    // error is fatal.
    auto next = [&](int i) {
        size_t len;
        char *line = line_reader_next(&readers[i], &len, '\n', nullptr);
        have[i] = line != nullptr;
        if (line)
            lines[i].assign(line, len);
        else if (readers[i].read_errno) {
            errno = readers[i].read_errno;
            fatal_errno_for(argv[i]);
        }
    };
    // One tab is written for each shown column to the left. Lines common to both files get two
    // tabs normally, one with -1 and none with -12.
    auto print = [&](int column, const std::string &line) {
        if (suppress & (1u << column))
            return;
        for (int c = 0; c < column; c++)
            if (!(suppress & (1u << c)))
                putchar_unlocked('\t');
        fwrite_unlocked(line.data(), 1, line.size(), stdout);
        putchar_unlocked('\n');
    };
    next(0);
    next(1);
    // A merge that works only if both files are in strcmp order, because the smaller line is taken
    // to be absent from the other file. Duplicates pair off one by one: a, a against a gives one
    // common line and one for the first file.
    while (have[0] && have[1]) {
        int r = strcmp(lines[0].c_str(), lines[1].c_str());
        if (r < 0) {
            print(0, lines[0]);
            next(0);
        } else if (r > 0) {
            print(1, lines[1]);
            next(1);
        } else {
            print(2, lines[1]);
            next(0);
            next(1);
        }
    }
    // At most one file still has lines here, and they belong to that file alone.
    for (int i = 0; i < 2; i++)
        while (have[i]) {
            print(i, lines[i]);
            next(i);
        }
    exit_after_stdout_flush(0);
}

int applet_tac(int, char **argv)
{
    parse_options(argv, "");
    argv += optind;
    argv = operands_or_stdin(argv);
    int status = 0;
    // Each file is read whole; all are read before anything is written.
    list_node *files = nullptr, **files_tail = nullptr;
    for (; *argv; argv++) {
        int fd = open_input_fd(*argv);
        if (fd < 0) {
            // A file that can't be opened or read sets the exit status, and the remaining ones are
            // still processed.
            status = 1;
            continue;
        }
        size_t size = SIZE_MAX - 1;  // no silent cut: a file too big for memory ends in "out of memory"
        char *data = read_fd_alloc(fd, &size);
        if (!data) {
            report_errno_for(*argv);
            status = 1;
        } else {
            std::string *text = new std::string(data, size);
            free(data);
            list_append_tail(&files, &files_tail, text);
        }
        if (fd > 0)
            close(fd);
    }
    std::string out;
    // Files keep their order on the command line; the records are reversed within each one.
    for (list_node *n = files; n; n = n->next) {
        const std::string &text = *static_cast<std::string *>(n->data);
        size_t end = text.size();
        while (end > 0) {
            // The record ending at end starts after the newline before its last byte.
            size_t start = end - 1;
            // Starting at end - 1 steps over the record's own newline. "a\nb\nc" is cut into "c",
            // "b\n" and "a\n", so a last line without newline runs into the one written after it.
            while (start > 0 && text[start - 1] != '\n')
                start--;
            out.append(text, start, end - start);
            end = start;
            // Writing in pieces of about 64 KB keeps the output from being held in memory a second
            // time; the remainder goes out after the loop.
            if (out.size() >= 65536) {
                write_all_or_die(1, out.data(), out.size());
                out.clear();
            }
        }
    }
    write_all_or_die(1, out.data(), out.size());
    list_free_all(files, [](void *p) { delete static_cast<std::string *>(p); });
    return status;
}
