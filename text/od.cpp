// od: its own type-string engine, blocks of items per line in every type given.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Numbering starts at 1 so that 0 stays free to end the by_number lists. The values index
// class_bytes, so a new class needs its size inserted at the same position there.
enum : uint8_t {
    class_char = 1,
    class_short,
    class_int,
    class_long,
    class_long_long,
    class_float,
    class_double,
    class_long_double,
};

// Indexed by size class. long has its own entry beside long long because its size depends on the
// platform and because printf needs a different length modifier for it even where both are 8
// bytes.
const unsigned class_bytes[] = {0, 1, 2, 4, sizeof(long), 8, 4, 8, sizeof(long double)};

// One output type, built by add_format and read by print_items and print_block. item_format is
// heap memory released in free_state, and it stays null for kinds a and c, whose text print_items
// produces directly.
struct od_format {
    uint8_t size_class;
    char kind;  // d o u x f a c
    char *item_format;
    bool show_printable;
    // Characters per item without the leading space, so an item takes width + 1 columns on the
    // line.
    unsigned width;
};

// Everything the reading and printing helpers share during one run. It owns the formats array,
// while names points into the argument vector or a static list and is never freed.
struct od_state {
    od_format *formats;
    unsigned format_count;
    // The next operand to open; open_next moves it forward until it reaches the null entry.
    char **names;
    FILE *input;
    const char *input_name;
    // The exit status. A file that fails to open or read sets it to 1 and the dump goes on with
    // the next one.
    int status;
    bool unbuffered;
    // Once true it stays true, which tells "no operand could be opened" apart from "the input has
    // ended".
    bool any_opened;
    uint64_t end_offset;  // UINT64_MAX: none
    // An absolute offset that starts at the skip count rather than at 0, because end_offset is
    // absolute as well.
    uint64_t consumed;
    // The printf format for one address; an empty string means addresses are not shown.
    char address_format[16];
    unsigned address_width;
    bool has_label;
    // Label minus offset in unsigned arithmetic. With offset 16 and label 0 it wraps to 2^64 - 16,
    // and adding it to address 16 wraps back to 0.
    uint64_t label_delta;
};

unsigned integral_width(char kind, unsigned bytes)
{
    // Each entry is the longest text a value of that size can need: the 16-bit decimal -32768
    // takes 6 characters, and the octal byte 377 takes 3.
    static const unsigned widths[4][4] = {{4, 6, 11, 20}, {3, 6, 11, 22}, {3, 5, 10, 20}, {2, 4, 8, 16}};
    unsigned row = static_cast<unsigned>(strchr("doux", kind) - "doux");
    unsigned column = bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : 3;
    return widths[row][column];
}

// Appends a format and settles its printf string once, so that print_items needs no width or
// modifier logic for each item.
void add_format(od_state *st, uint8_t size_class, char kind)
{
    // Growing may move the array, so pointers to earlier entries must not be kept across a call.
    st->formats = static_cast<od_format *>(grow_array(st->formats, array_shape(sizeof(od_format), 3), st->format_count));
    od_format *f = &st->formats[st->format_count++];
    *f = od_format{};
    f->size_class = size_class;
    f->kind = kind;
    unsigned bytes = class_bytes[size_class];
    if (kind == 'a' || kind == 'c') {
        f->width = 3;
    } else if (kind == 'f') {
        if (size_class == class_float) {
            f->width = 15;
            f->item_format = asprintf_or_die(" %%%d.%de", 15, 7);
        } else {
            f->width = 23;
            f->item_format = asprintf_or_die(size_class == class_double ? " %%%d.%de" : " %%%d.%dLe", 23, 15);
        }
    } else {
        f->width = integral_width(kind, bytes);
        // The modifier has to match the argument type print_items passes: unsigned long for
        // class_long, unsigned long long for the other 8-byte class, and plain int for the rest.
        const char *modifier = size_class == class_long ? "l" : bytes == 8 ? "ll" : "";
        char conversion[4];
        snprintf(conversion, sizeof conversion, "%s%c", modifier, kind);
        // Octal and hexadecimal are padded with zeros and decimal with spaces. A two-byte x item
        // gets " %04x", and a two-byte u item gets " %5u".
        f->item_format = asprintf_or_die(kind == 'o' || kind == 'x' ? " %%0%u%s" : " %%%u%s", f->width, conversion);
    }
}

[[noreturn]] void unsupported_size(const char *text, unsigned long n, const char *what)
{
    fatal_error("invalid type string '%s'; %lu-byte %s type is not supported", text, n, what);
}

// What parse_size needs to know about one family of types, so that integers and floating point can
// share a single parser.
struct size_choice {
    const char *letters;      // size letters, each standing for the class at the same index
    const uint8_t *classes;
    uint8_t default_class;
    const uint8_t *by_number;  // the classes a byte count may name, ended by 0
    const char *what;
};

const uint8_t integral_letter_classes[] = {class_char, class_short, class_int, class_long};
// A count of 8 selects class_long_long; class_long can be reached only through the letter L.
const uint8_t integral_numbers[] = {class_char, class_short, class_int, class_long_long, 0};
const uint8_t float_letter_classes[] = {class_float, class_double, class_long_double};
const uint8_t float_numbers[] = {class_float, class_double, class_long_double, 0};
const size_choice integral_sizes = {"CSIL", integral_letter_classes, class_int, integral_numbers, "integral"};
const size_choice float_sizes = {"FDL", float_letter_classes, class_double, float_numbers, "floating point"};

// Reads the optional size after a type letter and moves the cursor past it. With neither a letter
// nor a digit there, the cursor stays put and the default class applies.
uint8_t parse_size(const char **cursor, const char *text, const size_choice *choice)
{
    const char *p = *cursor;
    uint8_t size_class = choice->default_class;
    // The test for the end of the string must come first, since strchr also finds the terminating
    // null and would take it for a size letter.
    if (*p && strchr(choice->letters, *p)) {
        size_class = choice->classes[strchr(choice->letters, *p) - choice->letters];
        p++;
    } else if (*p >= '0' && *p <= '9') {
        char *end;
        errno = 0;
        unsigned long n = strtoul(p, &end, 10);
        p = end;
        const uint8_t *c = choice->by_number;
        // An overflow reported in errno matches no class, so the loop runs to the closing 0 and
        // ends in the error below, as does an unlisted count such as 3.
        while (*c && (errno || class_bytes[*c] != n))
            c++;
        if (!*c)
            unsupported_size(text, errno ? ULONG_MAX : n, choice->what);
        size_class = *c;
    }
    *cursor = p;
    return size_class;
}

// Splits a string such as "x2zc" into formats, here a two-byte hexadecimal one with the printable
// column and then a character one. A bad letter or size ends the program.
void parse_type_string(od_state *st, const char *text)
{
    const char *p = text;
    while (*p) {
        char kind = *p++;
        uint8_t size_class;
        if (strchr("doux", kind))
            size_class = parse_size(&p, text, &integral_sizes);
        else if (kind == 'f')
            size_class = parse_size(&p, text, &float_sizes);
        else if (kind == 'a' || kind == 'c')
            size_class = class_char;
        else
            fatal_error("invalid character '%c' in type string '%s'", kind, text);
        add_format(st, size_class, kind);
        // The z suffix belongs to the format just added, so this has to follow add_format.
        if (*p == 'z') {
            st->formats[st->format_count - 1].show_printable = true;
            p++;
        }
    }
}

// [+]DIGITS[.][b|B]: decimal with '.', hexadecimal after 0x, else octal.
bool parse_traditional_offset(const char *text, uint64_t *out)
{
    const char *p = text;
    if (*p == '+')
        p++;
    if (*p < '0' || *p > '9')
        return false;
    // Since a dot anywhere selects decimal, "10" is 8 while "10." is 10. In hexadecimal a trailing
    // b is read as a digit, so "0x1b" is 27 and not 1 times 512.
    int base = 8;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        base = 16;
    else if (strchr(p, '.'))
        base = 10;
    char *end;
    errno = 0;
    uint64_t v = strtoull(p, &end, base);
    // Rejects text without a usable digit, such as "9" in octal, where strtoull stops at the very
    // first character.
    if (errno || end == p + (base == 16 ? 2 : 0))
        return false;
    if (base == 10 && *end == '.')
        end++;
    uint64_t factor = 1;
    if (*end == 'b') {
        factor = 512;
        end++;
    } else if (*end == 'B') {
        factor = 1024;
        end++;
    }
    // Leftover characters or a product beyond 64 bits make the text no offset. *out is written
    // only on success, so callers can try one operand after another without losing an earlier
    // value.
    if (*end || (v && factor > UINT64_MAX / v))
        return false;
    *out = v * factor;
    return true;
}

// Runs at each file change and once at the end, so that a failed write stops the program instead
// of letting it read on.
void check_output(od_state *)
{
    if (fflush(stdout) || ferror(stdout))
        fatal_error("write error");
}

void close_input(od_state *st)
{
    if (!st->input)
        return;
    // stdin stays open because the operand list may name it again; applet_od closes it at the very
    // end.
    if (st->input != stdin)
        fclose(st->input);
    st->input = nullptr;
    check_output(st);
}

// Moves on to the next operand that opens, passing over failures after recording them in status.
// False means the list is exhausted.
bool open_next(od_state *st)
{
    close_input(st);
    while (*st->names) {
        const char *name = *st->names++;
        FILE *f = open_input_stream(name);
        if (!f) {
            st->status = 1;
            continue;
        }
        st->input = f;
        st->input_name = f == stdin ? "standard input" : name;
        st->any_opened = true;
        // setvbuf must come before the first read from the stream. Without a buffer, stdio does
        // not read ahead past the byte limit.
        if (st->unbuffered)
            setvbuf(f, nullptr, _IONBF, 0);
        return true;
    }
    return false;
}

// Treats the operands as one long stream. To skip 150 bytes over regular files of 100 and 80, the
// first is dropped whole, leaving 50, and the second is positioned at 50.
void skip_input(od_state *st, uint64_t skip)
{
    while (skip) {
        if (!st->input && !open_next(st))
            break;
        struct stat sb;
        if (fstat(fileno(st->input), &sb) == 0 && S_ISREG(sb.st_mode)) {
            uint64_t size = static_cast<uint64_t>(sb.st_size);
            // A file exactly as long as the remaining skip is dropped too. The skip then reaches 0
            // with no input open, and applet_od opens the next operand.
            if (size > skip) {
                if (fseeko(st->input, static_cast<off_t>(skip), SEEK_SET)) {
                    report_error_with_errno("%s", st->input_name);
                    st->status = 1;
                }
                return;
            }
            skip -= size;
            close_input(st);
            continue;
        }
        // Pipes and devices have no usable size, so their bytes are read and thrown away, never
        // more than the remaining skip.
        char buf[1024];
        size_t n = fread(buf, 1, skip < sizeof buf ? static_cast<size_t>(skip) : sizeof buf, st->input);
        skip -= n;
        if (!n) {
            if (ferror(st->input)) {
                report_error("%s: read error", st->input_name);
                st->status = 1;
            }
            close_input(st);
        }
    }
    if (skip) {
        // When nothing could be opened, the caller returns status 1 itself, so the message about
        // the combined input would be misleading.
        if (!st->any_opened)
            return;
        fatal_error("can't skip past end of combined input");
    }
}

// Fills buf across file boundaries, so a block may hold the end of one file and the start of the
// next. Fewer bytes than wanted therefore means that the input or the byte limit is used up.
size_t read_block(od_state *st, unsigned char *buf, size_t want)
{
    // Cuts the request to what the limit leaves. At the limit want becomes 0, and the caller sees
    // that as the end of input.
    if (st->end_offset != UINT64_MAX && st->end_offset - st->consumed < want)
        want = static_cast<size_t>(st->end_offset - st->consumed);
    size_t got = 0;
    while (got < want) {
        if (!st->input && !open_next(st))
            break;
        size_t n = fread(buf + got, 1, want - got, st->input);
        got += n;
        // A short fread means end of file or an error. Either way the file is closed, and the loop
        // goes on with the next operand.
        if (got < want) {
            if (ferror(st->input)) {
                report_error("%s: read error", st->input_name);
                st->status = 1;
            }
            close_input(st);
        }
    }
    st->consumed += got;
    return got;
}

// Prints the address, then the label in parentheses if there is one. An end of '\0' prints nothing
// more, which lets print_block put the items on the same line.
void print_address(od_state *st, uint64_t address, char end)
{
    if (st->address_format[0])
        printf(st->address_format, static_cast<unsigned long long>(address));
    if (st->has_label) {
        if (st->address_format[0]) {
            fputs(" (", stdout);
            printf(st->address_format, static_cast<unsigned long long>(address + st->label_delta));
        } else {
            // With addresses switched off there is no format to reuse, so the label falls back to
            // octal.
            printf("(%07llo", static_cast<unsigned long long>(address + st->label_delta));
        }
        putchar(')');
    }
    if (end)
        putchar(end);
}

// Names for codes 0 to 32, each filled to three characters so that the columns line up. A name is
// found by stepping over the ones before it: code 10 passes ten strings and lands on " nl".
const char ascii_names[] =
    "nul\0soh\0stx\0etx\0eot\0enq\0ack\0bel\0 bs\0 ht\0 nl\0 vt\0 ff\0 cr\0 so\0 si\0"
    "dle\0dc1\0dc2\0dc3\0dc4\0nak\0syn\0etb\0can\0 em\0sub\0esc\0 fs\0 gs\0 rs\0 us\0 sp";

// Prints count items from p, reading count times the class size in bytes. After a short final
// block the caller must have zeroed the bytes that complete the last item.
void print_items(const od_format *f, const unsigned char *p, size_t count)
{
    unsigned bytes = class_bytes[f->size_class];
    for (size_t i = 0; i < count; i++, p += bytes) {
        switch (f->kind) {
        case 'c': {
            unsigned char b = *p;
            // strchr would match a zero byte with the end of its string, so zero is kept out of
            // the search and gets its own branch.
            const char *escape = b ? strchr("\a\b\t\n\v\f\r", b) : nullptr;
            if (b >= 32 && b <= 126)
                printf("   %c", b);
            else if (b == 0)
                fputs("  \\0", stdout);
            else if (escape)
                printf("  \\%c", "abtnvfr"[escape - "\a\b\t\n\v\f\r"]);
            else
                printf(" %03o", b);
            break;
        }
        case 'a': {
            // The named form ignores the top bit, so byte 0xc1 prints as A, just like 0x41.
            unsigned b = *p & 0x7f;
            if (b == 127) {
                fputs(" del", stdout);
            } else if (b > 32) {
                printf("   %c", b);
            } else {
                const char *name = ascii_names;
                for (unsigned n = b; n; n--)
                    name += strlen(name) + 1;
                printf(" %s", name);
            }
            break;
        }
        case 'f':
            if (f->size_class == class_float) {
                float v;
                // Copying instead of casting the pointer avoids misaligned access, as the items
                // lie in a plain byte buffer.
                memcpy(&v, p, sizeof v);
                printf(f->item_format, static_cast<double>(v));
            } else if (f->size_class == class_double) {
                double v;
                memcpy(&v, p, sizeof v);
                printf(f->item_format, v);
            } else {
                long double v = 0;  // padding bytes stay zero
                memcpy(&v, p, sizeof v);
                printf(f->item_format, v);
            }
            break;
        default: {
            bool is_signed = f->kind == 'd';
            switch (f->size_class) {
            case class_char:
                // Going through signed char extends the sign, so byte 0xff prints as -1 and not
                // 255.
                if (is_signed)
                    printf(f->item_format, static_cast<int>(static_cast<signed char>(*p)));
                else
                    printf(f->item_format, static_cast<unsigned>(*p));
                break;
            case class_short: {
                uint16_t v;
                memcpy(&v, p, 2);
                if (is_signed)
                    printf(f->item_format, static_cast<int>(static_cast<int16_t>(v)));
                else
                    printf(f->item_format, static_cast<unsigned>(v));
                break;
            }
            case class_int: {
                uint32_t v;
                memcpy(&v, p, 4);
                if (is_signed)
                    printf(f->item_format, static_cast<int>(v));
                else
                    printf(f->item_format, static_cast<unsigned>(v));
                break;
            }
            case class_long: {
                unsigned long v;
                memcpy(&v, p, sizeof v);
                if (is_signed)
                    printf(f->item_format, static_cast<long>(v));
                else
                    printf(f->item_format, v);
                break;
            }
            default: {
                unsigned long long v;
                memcpy(&v, p, 8);
                if (is_signed)
                    printf(f->item_format, static_cast<long long>(v));
                else
                    printf(f->item_format, v);
                break;
            }
            }
        }
        }
    }
}

// Prints one line per format for the same bytes. real counts the input bytes in the block, and
// per_block is the full line size, which is needed to align the printable column.
void print_block(od_state *st, uint64_t address, const unsigned char *block, size_t real,
                 size_t per_block)
{
    for (unsigned i = 0; i < st->format_count; i++) {
        const od_format *f = &st->formats[i];
        if (i == 0)
            print_address(st, address, '\0');
        else
            printf("%*s", static_cast<int>(st->address_width), "");
        unsigned bytes = class_bytes[f->size_class];
        // Each type shows the items the real bytes begin; the padding is no data of its own.
        size_t items = (real + bytes - 1) / bytes;
        print_items(f, block, items);
        if (f->show_printable) {
            // Fills the place of the missing items. With 16-byte blocks and x2, a line of 3 items
            // gets (8 - 3) * 5 = 25 spaces; a full line gets none.
            printf("%*s", static_cast<int>((per_block / bytes - items) * (f->width + 1)), "");
            fputs("  >", stdout);
            for (size_t j = 0; j < real; j++)
                putchar(block[j] >= 32 && block[j] <= 126 ? block[j] : '.');
            putchar('<');
        }
        putchar('\n');
    }
}

// Prints runs of printable bytes that are at least min_length long and end in a zero byte. Another
// unprintable byte discards the run, and so does the end of the input.
void dump_strings(od_state *st, uint64_t skip, unsigned min_length)
{
    size_t room = 100;
    char *run = static_cast<char *>(malloc_or_die(room));
    size_t used = 0;
    uint64_t address = skip;
    uint64_t start = address;
    unsigned char byte;
    // Reading through read_block keeps the byte limit in force and lets a run continue from one
    // file into the next.
    while (read_block(st, &byte, 1) == 1) {
        if (byte >= 32 && byte <= 126) {
            if (!used)
                start = address;
            // Grows by an eighth, from 100 to 112 the first time, before the store below could
            // pass the end.
            if (used + 1 >= room) {
                room += room / 8;
                run = static_cast<char *>(realloc_or_die(run, room));
            }
            run[used++] = static_cast<char>(byte);
        } else {
            if (byte == 0 && used >= min_length) {
                print_address(st, start, ' ');
                // The run has no terminating null, so its length has to be given.
                fwrite(run, 1, used, stdout);
                putchar('\n');
            }
            used = 0;
        }
        address++;
    }
    free(run);
}

void free_state(od_state *st)
{
    for (unsigned i = 0; i < st->format_count; i++)
        free(st->formats[i].item_format);
    free(st->formats);
    delete st;
}

// Euclid's algorithm: for 8 and 12 the pair goes to (12, 8), (8, 4) and (4, 0), giving 4.
// applet_od uses it to find a block size that fits all the formats.
uint64_t gcd(uint64_t a, uint64_t b)
{
    while (b) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

}  // namespace

int applet_od(int, char **argv)
{
    od_state *st = new od_state{};
    st->end_offset = UINT64_MAX;
    const char *radix_text = "o";
    const char *read_text = nullptr;
    const char *skip_text = nullptr;
    const char *strings_text = "3";
    list_node *types = nullptr;
    int width = 32;
    option_rules = "w+:t::";
    long_options_list =
        "skip-bytes\0\1j"
        "address-radix\0\1A"
        "read-bytes\0\1N"
        "format\0\1t"
        "output-duplicates\0\0v"
        "strings\0\2S"
        "width\0\2w"
        "traditional\0\0\xff";
    uint32_t opts = parse_options(argv, "A:N:abcdfhij:lot:vxsS:w::", &radix_text, &read_text, &skip_text, &types,
                                  &strings_text, &width);
    argv += optind;
    // The bits follow the order of the letters in the option string, with the long-only
    // traditional after them. Adding or moving a letter there means renumbering here.
    enum : uint32_t {
        opt_A = 0x1, opt_N = 0x2, opt_a = 0x4, opt_b = 0x8, opt_c = 0x10, opt_d = 0x20, opt_f = 0x40,
        opt_h = 0x80, opt_i = 0x100, opt_j = 0x200, opt_l = 0x400, opt_o = 0x800, opt_t = 0x1000,
        opt_v = 0x2000, opt_x = 0x4000, opt_s = 0x8000, opt_S = 0x10000, opt_w = 0x20000,
        opt_traditional = 0x40000,
    };
    const char *radix = radix_text;
    // The length test also rejects an empty string, whose terminating null strchr would accept as
    // found.
    if (strlen(radix) != 1 || !strchr("doxn", *radix))
        fatal_error("bad output address radix '%c' (must be [doxn])", *radix);
    switch (*radix) {
    case 'o':
        strcpy(st->address_format, "%07llo");
        st->address_width = 7;
        break;
    case 'd':
        strcpy(st->address_format, "%07llu");
        st->address_width = 7;
        break;
    case 'x':
        strcpy(st->address_format, "%06llx");
        st->address_width = 6;
        break;
    // Radix n leaves address_format empty and address_width 0, as od_state was zeroed on creation.
    default:
        break;
    }
    uint64_t skip = 0;
    if (opts & opt_j)
        skip = parse_uint64_suffix_base(skip_text, 0, bkm_suffixes);
    // Formats are added in the order of this table, not that of the command line: with -x and -c
    // together, the c line comes first. The null entry marks where the -t strings go in.
    static const struct {
        uint32_t bit;
        const char *type;
    } letter_types[] = {{opt_a, "a"}, {opt_b, "oC"}, {opt_c, "c"}, {opt_d, "u2"}, {opt_f, "fF"}, {opt_h, "x2"},
                        {opt_i, "d2"}, {opt_l, "dL"}, {opt_o, "o2"}, {opt_t, nullptr}, {opt_x, "x2"},
                        {opt_s, "d2"}};
    for (const auto &lt : letter_types) {
        if (!(opts & lt.bit))
            continue;
        if (lt.type) {
            parse_type_string(st, lt.type);
            continue;
        }
        for (list_node *n = types; n; n = n->next)
            parse_type_string(st, static_cast<const char *>(n->data));
    }
    // The list can go now, since the formats keep no pointer into the type strings.
    list_free_all(types, nullptr);
    if (!st->format_count)
        parse_type_string(st, "o2");

    static char standard_input_operand[] = "-";
    static char *no_operands[] = {standard_input_operand, nullptr};
    char **names = *argv ? argv : no_operands;
    if (opts & opt_traditional) {
        int count = 0;
        while (argv[count])
            count++;
        uint64_t offset = 0, label = 0;
        bool labelled = false;
        if (count >= 4)
            fatal_error("too many arguments");
        if (count == 3) {
            if (!parse_traditional_offset(argv[1], &offset) || !parse_traditional_offset(argv[2], &label))
                fatal_error("the last two arguments must be offsets");
            labelled = true;
            // Ends the operand list after the file name, so the offset and label are not opened as
            // files.
            argv[1] = nullptr;
        } else if (count == 2) {
            uint64_t first;
            // Two offsets mean standard input. "10 20" gives offset 8 and label 16, so each label
            // is 8 above its address. If the first operand is no offset, it is taken as a file
            // name below.
            if (parse_traditional_offset(argv[0], &first) && parse_traditional_offset(argv[1], &label)) {
                offset = first;
                labelled = true;
                names = no_operands;
            } else if (parse_traditional_offset(argv[1], &offset)) {
                argv[1] = nullptr;
            } else {
                fatal_error("invalid second argument '%s'", argv[1]);
            }
        } else if (count == 1 && parse_traditional_offset(argv[0], &offset)) {
            names = no_operands;
        }
        if (count)
            skip = offset;
        if (labelled) {
            st->has_label = true;
            st->label_delta = label - offset;
        }
    }
    if (opts & opt_N) {
        uint64_t size = parse_uint64_suffix_base(read_text, 0, bkm_suffixes);
        // Checked before the addition, which would otherwise wrap and put the end before the
        // start.
        if (size > UINT64_MAX - skip)
            fatal_error("SKIP + SIZE is too large");
        st->end_offset = skip + size;
        // dump_strings asks for one byte at a time, which without a buffer would cost a system
        // call per byte, so -S keeps buffering.
        st->unbuffered = !(opts & opt_S);
    }
    st->names = names;
    st->consumed = skip;

    skip_input(st, skip);
    // Input is still closed here when there was nothing to skip or the skip ended exactly at the
    // end of a file.
    if (!st->input)
        open_next(st);
    if (!st->any_opened) {
        free_state(st);
        return 1;
    }
    if (opts & opt_S) {
        dump_strings(st, skip, parse_uint_base_suffix(strings_text, 0, bkm_suffixes));
    } else {
        // The block must hold a whole number of items of every format, hence the least common
        // multiple of their sizes. Sizes 4 and 8 give 8; 8 and 12 give 24.
        uint64_t lcm = 1;
        for (unsigned i = 0; i < st->format_count; i++) {
            uint64_t b = class_bytes[st->formats[i].size_class];
            lcm = lcm / gcd(lcm, b) * b;
        }
        uint64_t per_block = lcm;
        if (opts & opt_w) {
            // A width that would split an item is replaced by the bare multiple: 10 with four-byte
            // items becomes 4, not 16.
            if (width <= 0 || static_cast<uint64_t>(width) % lcm) {
                report_error("warning: invalid width %u; using %d instead", static_cast<unsigned>(width),
                             static_cast<int>(lcm));
            } else {
                per_block = static_cast<uint64_t>(width);
            }
        } else if (lcm < 16) {
            // The largest multiple that fits in 16 bytes: 16 for a multiple of 2, but 12 for 12. A
            // multiple of 16 or more is used as it is.
            per_block = 16 / lcm * lcm;
        }
        size_t block = static_cast<size_t>(per_block);
        // Two buffers take turns, so the previous block is still there to compare with the current
        // one.
        unsigned char *buffers[2] = {static_cast<unsigned char *>(malloc_or_die(block)),
                                     static_cast<unsigned char *>(malloc_or_die(block))};
        int which = 0;
        bool first = true, starred = false;
        uint64_t address = skip;
        for (;;) {
            unsigned char *cur = buffers[which];
            size_t n = read_block(st, cur, block);
            if (!n)
                break;
            if (n == block) {
                // On the first pass the other buffer has never been filled, so first must be
                // tested before memcmp.
                if (!(opts & opt_v) && !first && !memcmp(cur, buffers[which ^ 1], block)) {
                    // A run of repeated blocks gets a single star, and the next differing block
                    // resets the flag.
                    if (!starred)
                        fputs("*\n", stdout);
                    starred = true;
                } else {
                    print_block(st, address, cur, block, block);
                    starred = false;
                }
            } else {
                // Rounds up to whole items: with n = 5 and a multiple of 4, bytes 5 to 7 are
                // cleared. The result never exceeds block, which is itself a multiple of lcm.
                size_t padded = (n + lcm - 1) / lcm * lcm;
                memset(cur + n, 0, padded - n);
                print_block(st, address, cur, n, block);
            }
            address += n;
            first = false;
            which ^= 1;
            if (n < block)
                break;
        }
        // The closing address is the offset just past the last byte, which shows where the data
        // ends even when the last blocks were folded into a star.
        if (st->address_format[0] || st->has_label)
            print_address(st, address, '\n');
        free(buffers[0]);
        free(buffers[1]);
    }
    // With a byte limit the last file may still be open here.
    close_input(st);
    // close_input returns early when no file is open, so text printed after the last close is
    // flushed and checked here.
    check_output(st);
    // Copied out first, because free_state deletes the structure.
    int status = st->status;
    free_state(st);
    // EBADF is accepted because the program may have been started with standard input already
    // closed.
    if (fclose(stdin) && errno != EBADF)
        fatal_error_with_errno("standard input");
    return status;
}
