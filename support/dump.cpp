// The dump engine. Fatal errors long-jump out of the parser and the compiler: the frames
// they cross hold only plain pointers; everything allocated hangs on the state first.
#include "support/dump.h"

#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

// The kind settles three things for a conversion: the byte sizes it accepts, the flags it keeps
// and the way print_conversion shows it. conv_blank is not made by the compiler; print_conversion
// switches a conversion to it once the input has ended.
enum : uint8_t {
    conv_text,
    conv_char,      // %c
    conv_signed,    // %d %i
    conv_unsigned,  // %o %u %x %X
    conv_float,     // %e %E %f %g %G
    conv_string,    // %s
    conv_address,   // %_a
    conv_end_address,  // %_A
    conv_char_escape,  // %_c
    conv_printable,    // %_p
    conv_char_name,    // %_u
    conv_blank,        // past the end of the input: blanks of the same width
};

// One printing step of a unit. bytes says how far the input pointer moves after the step; it is 0
// for plain text and for addresses, which read no input. lead and text are heap strings that
// dump_state_free releases.
struct dump_conversion {
    uint8_t type;
    uint8_t letter;  // the printf conversion letter
    uint32_t bytes;
    int width;       // -1 none
    int precision;   // -1 none
    // Holds all five flags and the closing NUL, with each flag stored once.
    char flags[6];   // a subset of "#-+ 0"
    char *lead;      // literal text before the first conversion of a unit
    char *text;      // literal text after the conversion, up to the next '%'
    size_t text_length;
    size_t trailing_blanks;  // dropped from text on the last repetition
};

// One group of a format, such as 2/4 "%08x ". dump_add_format fills the counts and the text;
// compile_unit derives the rest later, and an empty conversions list marks a unit that has not
// been compiled.
struct dump_unit {
    uint32_t repetitions;
    bool repetitions_given;
    uint32_t byte_count;  // 0: none given
    uint32_t bytes;       // per repetition
    // Such a unit is left out of the block output and printed once after the last block, by
    // print_end_unit.
    bool holds_end_address;
    char *text;
    std::vector<dump_conversion> conversions;
};

dump_state *dump_state_new()
{
    // The braces zero every member first, so the pointers start null, and skip, address and
    // end_address start at 0.
    dump_state *st = new dump_state{};
    st->length = -1;
    st->duplicate_mode = dump_collapse;
    st->next_file_wanted = true;
    return st;
}

// Formats own their units, and units own the strings of their conversions. The struct's vectors
// free themselves, but the pointers in them have to be walked here.
void dump_state_free(dump_state *st)
{
    if (!st)
        return;
    for (dump_format *fs : st->formats) {
        for (dump_unit *u : fs->units) {
            for (dump_conversion &c : u->conversions) {
                free(c.lead);
                free(c.text);
            }
            free(u->text);
            delete u;
        }
        delete fs;
    }
    for (char *t : st->format_texts)
        free(t);
    // dump_run closes its input and clears the pointer before it returns, so a file is still open
    // here only when a fatal error left the run early.
    if (st->input && st->input != stdin)
        fclose(st->input);
    free(st->current_block);
    free(st->previous_block);
    delete st;
}

namespace {

// A NUL does not count as blank, so the loops that skip blanks stop at the end of the text.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

[[noreturn]] void bad_format(const char *whole)
{
    fatal_error("bad format {%s}", whole);
}

// Digits to a count; false on overflow past INT32_MAX.
bool read_count(const char **cursor, uint32_t *out)
{
    // The cursor moves only on success. With no digit at the cursor the count is 0 and the result
    // true, so callers check for a first digit themselves.
    uint64_t v = 0;
    const char *p = *cursor;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<unsigned>(*p - '0');
        // Testing after each digit keeps v at most 2147483647 before the next multiplication,
        // which 64 bits hold easily; 2147483648 is refused.
        if (v > INT32_MAX)
            return false;
        p++;
    }
    *cursor = p;
    *out = static_cast<uint32_t>(v);
    return true;
}

// The quoted text with its backslash escapes resolved.
char *unescape_text(const char *start, size_t n)
{
    // Resolving an escape turns two characters into one, so the result is at most n characters
    // long.
    char *out = static_cast<char *>(malloc_or_die(n + 1));
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        char c = start[i];
        // A backslash at the very end of the text stays as it is. Before a letter that has no
        // escape it is dropped, so \q gives q.
        if (c == '\\' && i + 1 < n) {
            c = start[++i];
            const char *found = strchr("a\ab\bf\fn\nr\rt\tv\v", c);
            if (found && c && (found - "a\ab\bf\fn\nr\rt\tv\v") % 2 == 0)
                c = found[1];
        }
        out[o++] = c;
    }
    out[o] = '\0';
    return out;
}

}  // namespace

// Splits the text into units of the form count/bytes "text", where both numbers may be left out:
// 2/4 "%08x " becomes two repetitions of a 4-byte value. Each allocation is attached to the state
// before the next check, because bad_format does not return. What stands inside the quotes is
// looked at by dump_compile.
void dump_add_format(dump_state *st, const char *text)
{
    st->format_texts.push_back(strdup_or_die(text));
    const char *whole = st->format_texts.back();
    dump_format *fs = new dump_format;
    st->formats.push_back(fs);
    // A format added after a compile makes dump_compile run again, which recomputes the block size
    // and the repetitions.
    st->compiled = false;
    const char *p = whole;
    for (;;) {
        while (is_blank(*p))
            p++;
        if (!*p)
            break;
        dump_unit *u = new dump_unit{};
        fs->units.push_back(u);
        // The default 1 and a written 1 differ through repetitions_given: dump_compile may raise
        // the default to fill the block, but leaves a written count alone.
        u->repetitions = 1;
        if (*p >= '0' && *p <= '9') {
            // The count must be followed by a blank or '/', so 4"%x" is refused while 4 "%x" and
            // 4/2 "%x" pass.
            if (!read_count(&p, &u->repetitions) || (!is_blank(*p) && *p != '/'))
                bad_format(whole);
            u->repetitions_given = true;
        }
        while (is_blank(*p))
            p++;
        if (*p == '/') {
            p++;
            while (is_blank(*p))
                p++;
            // A '/' needs a number and then a blank. Writing /0 leaves byte_count at 0, which is
            // the same as giving none.
            if (*p < '0' || *p > '9' || !read_count(&p, &u->byte_count) || !is_blank(*p))
                bad_format(whole);
            while (is_blank(*p))
                p++;
        }
        if (*p != '"')
            bad_format(whole);
        const char *start = ++p;
        // The first quote ends the text even after a backslash, since escapes are resolved only
        // once the piece has been cut out.
        while (*p && *p != '"')
            p++;
        if (!*p)
            bad_format(whole);
        u->text = unescape_text(start, static_cast<size_t>(p - start));
        p++;
    }
}

namespace {

char *copy_range(const char *start, const char *end)
{
    return strndup_or_die(start, static_cast<size_t>(end - start));
}

// Admits the sizes that print_conversion has a load for. The caller passes a count above 0 and
// does not ask about addresses, as they take no input.
bool byte_count_allowed(uint8_t type, uint32_t n)
{
    switch (type) {
    case conv_signed:
    case conv_unsigned:
        return n == 1 || n == 2 || n == 4;
    case conv_float:
        return n == 4 || n == 8;
    case conv_string:
        return n > 0;
    case conv_address:
    case conv_end_address:
        return true;
    default:
        return n == 1;
    }
}

// Which flags printf may see for each kind of value.
const char *flags_for(uint8_t type)
{
    switch (type) {
    case conv_signed:
    case conv_float:
        return "#-+ 0";
    case conv_unsigned:
    case conv_address:
    case conv_end_address:
        return "#-0";
    // Text and characters are printed by print_text and print_char, which look for '-' and no
    // other flag.
    default:
        return "-";
    }
}

// One '%' conversion at *cursor (just past the '%'); the literal text after it is added
// by the caller.
void compile_conversion(dump_unit *u, const char **cursor, dump_conversion *c)
{
    // Reads flags, width, precision and letter in that order, then settles the byte size. The
    // cursor moves past the letter only at the end; a bad letter is fatal before that.
    const char *p = *cursor;
    bool seen[256] = {};
    bool width_started = false;
    int64_t width = -1;
    while (*p && strchr("#-+ 0123456789", *p)) {
        // A digit from 1 to 9 opens the width, while a 0 seen before it is a flag. In "%-08x" the
        // '-' and the 0 are marked as flags and the 8 becomes the width; in "%10x" the 0 is part
        // of the number.
        if (*p >= '1' && *p <= '9' && !width_started) {
            width_started = true;
            width = 0;
        }
        if (width_started && *p >= '0' && *p <= '9') {
            // Once the width reaches 214748364, further digits are read but ignored. The largest
            // value that can result is 2147483639, which still fits the int it is stored in.
            if (width < INT_MAX / 10)
                width = width * 10 + (*p - '0');
        } else {
            width_started = false;
            seen[static_cast<unsigned char>(*p)] = true;
        }
        p++;
    }
    int64_t precision = -1;
    if (*p == '.') {
        p++;
        // A '.' without digits means precision 0, which is not the same as -1 for no precision.
        precision = 0;
        while (*p >= '0' && *p <= '9') {
            if (precision < INT_MAX / 10)
                precision = precision * 10 + (*p - '0');
            p++;
        }
    }
    c->width = static_cast<int>(width);
    c->precision = static_cast<int>(precision);
    const char *letter_at = p;
    char letter = *p;
    // An 'l' before an integer letter is skipped, as the size comes from the byte count and not
    // from the modifier: "%ld" reads 4 bytes just like "%d".
    if (letter == 'l' && p[1] && strchr("dioxuX", p[1]))
        letter = *++p;
    switch (letter) {
    case 'c':
        c->type = conv_char;
        c->bytes = 1;
        break;
    case 'd':
    case 'i':
        c->type = conv_signed;
        c->bytes = 4;
        break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        c->type = conv_unsigned;
        c->bytes = 4;
        break;
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
        c->type = conv_float;
        c->bytes = 8;
        break;
    case 's':
        c->type = conv_string;
        // Without a byte count the precision is the only size a string has, so "%.5s" reads 5
        // bytes. With a byte count the precision may be missing; the value stored below is then
        // replaced near the end of the function.
        if (!u->byte_count && precision <= 0)
            fatal_error("%%s requires a precision or a byte count");
        c->bytes = static_cast<uint32_t>(precision);
        break;
    case '_':
        p++;
        switch (*p) {
        case 'a':
        case 'A':
            c->type = *p == 'a' ? conv_address : conv_end_address;
            p++;
            // strchr also matches the closing NUL of its string, so an ended text has to be caught
            // first.
            if (!*p || !strchr("dox", *p))
                fatal_error("bad conversion character %%%s", letter_at);
            letter = *p;
            // An address shows the position and consumes nothing, so the next conversion starts at
            // the same byte.
            c->bytes = 0;
            break;
        case 'c':
            c->type = conv_char_escape;
            c->bytes = 1;
            break;
        case 'p':
            c->type = conv_printable;
            letter = 'c';
            c->bytes = 1;
            break;
        case 'u':
            c->type = conv_char_name;
            c->bytes = 1;
            break;
        default:
            fatal_error("bad conversion character %%%s", letter_at);
        }
        break;
    default:
        fatal_error("bad conversion character %%%s", letter_at);
    }
    c->letter = static_cast<uint8_t>(letter);
    // The byte count replaces the default size of the letter: /2 "%x" reads 2 bytes instead of 4.
    // Addresses in the same unit keep their size of 0.
    if (u->byte_count && c->type != conv_address && c->type != conv_end_address) {
        if (!byte_count_allowed(c->type, u->byte_count))
            fatal_error("bad byte count for conversion character %s", letter_at);
        c->bytes = u->byte_count;
    }
    size_t n = 0;
    // Going through the allowed list, not through the text, stores each flag once however often it
    // was written. Flags that do not suit the kind are dropped without a message.
    for (const char *f = flags_for(c->type); *f; f++)
        // '#' means nothing to a decimal unsigned
        if (seen[static_cast<unsigned char>(*f)] && !(*f == '#' && (letter == 'u' || (letter == 'd' && c->type != conv_signed))))
            c->flags[n++] = *f;
    c->flags[n] = '\0';
    *cursor = p + 1;
}

// Cuts the text at each '%'. From "a %d b %d c" the first conversion gets "a " as lead and " b "
// as text, and the second gets " c" as text. A text without '%' becomes a single conv_text, so the
// list is not empty afterwards.
void compile_unit(dump_unit *u)
{
    const char *p = u->text;
    const char *literal = p;
    int counted = 0;
    uint64_t bytes = 0;
    for (;;) {
        const char *percent = strchr(p, '%');
        const char *end = percent ? percent : p + strlen(p);
        if (u->conversions.empty()) {
            if (!percent) {
                u->conversions.push_back(dump_conversion{});
                dump_conversion &t = u->conversions.back();
                t.type = conv_text;
                t.text = copy_range(literal, end);
                t.text_length = strlen(t.text);
                break;
            }
        } else {
            dump_conversion &last = u->conversions.back();
            last.text = copy_range(p, end);
            last.text_length = strlen(last.text);
        }
        if (!percent)
            break;
        // The conversion joins the list before compile_conversion can end in a fatal error, so its
        // strings are released with the state. The reference stays valid until the next push_back,
        // which comes only in a later pass of the loop.
        u->conversions.push_back(dump_conversion{});
        dump_conversion &c = u->conversions.back();
        if (u->conversions.size() == 1)
            c.lead = copy_range(literal, percent);
        const char *q = percent + 1;
        compile_conversion(u, &q, &c);
        if (c.type == conv_end_address)
            u->holds_end_address = true;
        if (c.type != conv_address && c.type != conv_end_address)
            counted++;
        // The byte count is the size of one value, so it can serve only one conversion that reads
        // input; addresses are not counted.
        if (u->byte_count && counted > 1)
            fatal_error("byte count with multiple conversion characters");
        bytes += c.bytes;
        p = q;
    }
    u->bytes = u->byte_count ? u->byte_count : static_cast<uint32_t>(bytes > INT32_MAX ? INT32_MAX : bytes);
}

// The input bytes one pass over the format takes. Text and addresses without a byte count add
// nothing.
uint64_t format_size(const dump_format *fs)
{
    uint64_t size = 0;
    for (const dump_unit *u : fs->units)
        size += static_cast<uint64_t>(u->repetitions) * u->bytes;
    return size;
}

}  // namespace

// The block is as large as the largest format needs. The first loop has to finish before the
// second starts, since a shorter format can be stretched only when the final block size is known.
void dump_compile(dump_state *st)
{
    if (st->compiled)
        return;
    uint64_t block = 0;
    for (size_t i = 0; i < st->formats.size(); i++) {
        dump_format *fs = st->formats[i];
        for (dump_unit *u : fs->units) {
            // Units compiled by an earlier call keep their conversions and are not parsed twice.
            if (u->conversions.empty())
                compile_unit(u);
            // When several units hold %_A, the last one found is the one that gets printed.
            if (u->holds_end_address)
                st->end_unit = u;
        }
        uint64_t size = format_size(fs);
        if (size > INT32_MAX)
            bad_format(st->format_texts[i]);
        if (size > block)
            block = size;
    }
    st->block_size = static_cast<int32_t>(block);
    for (dump_format *fs : st->formats) {
        if (fs->units.empty())
            continue;
        dump_unit *last = fs->units.back();
        uint64_t size = format_size(fs);
        // Fills the block by repeating the last unit. With a block of 16 and a format of one
        // 2-byte unit, (16 - 2) / 2 adds 7 repetitions and makes 8. A unit of 0 bytes is left out,
        // as it could not fill anything and would divide by zero.
        if (!last->repetitions_given && last->bytes && size < block)
            last->repetitions += static_cast<uint32_t>((block - size) / last->bytes);
        // Runs after the stretching above, so units that got their repetitions there are trimmed
        // too. A unit 16/1 "%02x " then prints its last value without the blank after it.
        for (dump_unit *u : fs->units) {
            if (u->repetitions < 2)
                continue;
            dump_conversion &c = u->conversions.back();
            size_t n = c.text_length;
            while (n && (c.text[n - 1] == ' ' || c.text[n - 1] == '\t'))
                n--;
            c.trailing_blanks = c.text_length - n;
        }
    }
    // The extra byte keeps the request above zero when no format reads input.
    st->current_block = static_cast<unsigned char *>(realloc_or_die(st->current_block, block + 1));
    st->previous_block = static_cast<unsigned char *>(realloc_or_die(st->previous_block, block + 1));
    st->compiled = true;
}

namespace {

// "%" flags ["*"] [".*"] modifier letter: every piece has been checked.
void build_format(char *out, const dump_conversion *c, const char *modifier, char letter)
{
    // The callers' 16 bytes are enough: five flags, '*', ".*" and a letter make 11 with '%' and
    // NUL, and an address with its three possible flags and "ll" makes 11 as well.
    char *o = out;
    *o++ = '%';
    for (const char *f = c->flags; *f; f++)
        *o++ = *f;
    *o++ = '*';
    if (c->precision >= 0) {
        *o++ = '.';
        *o++ = '*';
    }
    for (const char *m = modifier; *m; m++)
        *o++ = *m;
    *o++ = letter;
    *o = '\0';
}

// build_format always writes a '*', so a missing width has to be passed as 0, which printf treats
// as no padding.
int width_of(const dump_conversion *c)
{
    return c->width < 0 ? 0 : c->width;
}

// The type of the argument must match the format: with a modifier printf takes the full 64 bits,
// without one an unsigned int. The precision is passed only when build_format wrote its ".*".
void print_int(const dump_conversion *c, const char *modifier, char letter, unsigned long long v)
{
    char fmt[16];
    build_format(fmt, c, modifier, letter);
    if (*modifier) {
        if (c->precision >= 0)
            printf(fmt, width_of(c), c->precision, v);
        else
            printf(fmt, width_of(c), v);
    } else {
        unsigned int u = static_cast<unsigned int>(v);
        if (c->precision >= 0)
            printf(fmt, width_of(c), c->precision, u);
        else
            printf(fmt, width_of(c), u);
    }
}

// An address has no sign, so 'd' is printed as 'u' and large values do not come out negative.
void print_address(const dump_conversion *c, uint64_t address)
{
    print_int(c, "ll", c->letter == 'd' ? 'u' : static_cast<char>(c->letter), address);
}

void print_signed(const dump_conversion *c, int v)
{
    char fmt[16];
    build_format(fmt, c, "", static_cast<char>(c->letter));
    if (c->precision >= 0)
        printf(fmt, width_of(c), c->precision, v);
    else
        printf(fmt, width_of(c), v);
}

void print_double(const dump_conversion *c, double v)
{
    char fmt[16];
    build_format(fmt, c, "", static_cast<char>(c->letter));
    if (c->precision >= 0)
        printf(fmt, width_of(c), c->precision, v);
    else
        printf(fmt, width_of(c), v);
}

// A string with the conversion's width (and precision when it has one and bound > 0).
void print_text(const dump_conversion *c, const char *s, int bound)
{
    // bound limits how much of s is printed, and -1 sets no limit of its own. When both limits
    // exist the smaller wins: bound 8 with precision 3 prints 3 characters.
    if (c->precision >= 0 || bound >= 0) {
        int precision = bound >= 0 ? bound : c->precision;
        if (c->precision >= 0 && c->precision < precision)
            precision = c->precision;
        printf(strchr(c->flags, '-') ? "%-*.*s" : "%*.*s", width_of(c), precision, s);
    } else {
        printf(strchr(c->flags, '-') ? "%-*s" : "%*s", width_of(c), s);
    }
}

void print_char(const dump_conversion *c, int ch)
{
    printf(strchr(c->flags, '-') ? "%-*c" : "%*c", width_of(c), ch);
}

// The names stand in the order of the codes 0 to 31, each ended by a NUL, so a code is also the
// number of names to step over.
const char control_names[] =
    "nul\0soh\0stx\0etx\0eot\0enq\0ack\0bel\0bs\0ht\0lf\0vt\0ff\0cr\0so\0si\0"
    "dle\0dc1\0dc2\0dc3\0dc4\0nak\0syn\0etb\0can\0em\0sub\0esc\0fs\0gs\0rs\0us\0";

// n must be below 32. For 9 the loop steps over nine names and stops at "ht".
const char *control_name(unsigned n)
{
    const char *p = control_names;
    while (n--)
        p += strlen(p) + 1;
    return p;
}

void print_conversion(dump_state *st, dump_conversion *c, const unsigned char *bytes, uint64_t address)
{
    // end_address stays 0 until dump_run meets a short last block. The test looks at the first
    // byte of the value: with 5 bytes left, a 4-byte value at offset 4 still prints, completed
    // with zeros, and the one at offset 8 turns blank.
    if (c->type != conv_text && c->type != conv_blank && st->end_address &&
        address >= st->end_address) {
        // past the input: blanks of the same width, for good
        c->type = conv_blank;
        c->letter = 's';
        c->flags[0] = '\0';
    }
    switch (c->type) {
    case conv_text:
        break;
    case conv_blank:
        printf("%*s", width_of(c), "");
        break;
    case conv_char: {
        // a terminal shows the file's controls, it does not obey them; a pipe gets the byte
        char byte = static_cast<char>(bytes[0]);
        bool control = terminal_control_length(&byte, 1) && isatty(1);
        print_char(c, control ? '.' : bytes[0]);
        break;
    }
    case conv_printable:
        print_char(c, bytes[0] >= 32 && bytes[0] <= 126 ? bytes[0] : '.');
        break;
    case conv_signed:
        // Copied with memcpy because a value can start at any offset in the block, aligned or not.
        // The bytes are taken in the machine's own order.
        if (c->bytes == 4) {
            int32_t v;
            memcpy(&v, bytes, 4);
            print_signed(c, v);
        } else if (c->bytes == 2) {
            int16_t v;
            memcpy(&v, bytes, 2);
            print_signed(c, v);
        } else {
            print_signed(c, bytes[0]);
        }
        break;
    case conv_unsigned: {
        uint32_t v;
        if (c->bytes == 4) {
            memcpy(&v, bytes, 4);
        } else if (c->bytes == 2) {
            uint16_t h;
            memcpy(&h, bytes, 2);
            v = h;
        } else {
            v = bytes[0];
        }
        print_int(c, "", static_cast<char>(c->letter), v);
        break;
    }
    case conv_float:
        if (c->bytes == 8) {
            double d;
            memcpy(&d, bytes, 8);
            print_double(c, d);
        } else {
            float f;
            memcpy(&f, bytes, 4);
            print_double(c, f);
        }
        break;
    case conv_string: {
        const char *chars = reinterpret_cast<const char *>(bytes);
        // The input need not contain a NUL, so the length is capped at the conversion's size, and
        // the copy adds the terminator that later calls rely on.
        std::string text(chars, strnlen(chars, c->bytes));
        const char *shown = terminal_safe_for(text.c_str(), stdout);
        // The byte size is a fair limit for the text itself, but not for a different string handed
        // back in its place.
        print_text(c, shown, shown == text.c_str() ? static_cast<int>(c->bytes) : -1);
        break;
    }
    case conv_address:
    case conv_end_address:
        print_address(c, address);
        break;
    case conv_char_escape: {
        unsigned char b = bytes[0];
        const char *escape = strchr("\a\b\f\n\r\t\v", b);
        // strchr finds the closing NUL when b is 0, so escape is not null then either, and this
        // case has to come first.
        if (b == 0) {
            print_text(c, "\\0", -1);
        } else if (escape) {
            char s[3] = {'\\', "abfnrtv"[escape - "\a\b\f\n\r\t\v"], '\0'};
            print_text(c, s, -1);
        } else if (b < 32 || b > 126) {
            // Three octal digits cover a whole byte: 128 prints as 200 and 255 as 377, which with
            // the NUL fills the four characters.
            char s[4];
            snprintf(s, sizeof s, "%03o", b);
            print_text(c, s, -1);
        } else {
            print_char(c, b);
        }
        break;
    }
    case conv_char_name: {
        unsigned char b = bytes[0];
        // The ranges are tested in order: names for 0 to 31, "del" for 127, two hex digits above
        // that, and the character itself for the rest.
        if (b < 32)
            print_text(c, control_name(b), -1);
        else if (b == 127)
            print_text(c, "del", -1);
        else if (b > 127)
            print_int(c, "", 'x', b);
        else
            print_char(c, b);
        break;
    }
    }
}

void print_literal(const char *text, size_t n)
{
    if (n)
        fwrite(text, 1, n, stdout);
}

// Every format starts again at the beginning of the same block with its own running address, so
// several formats show the same bytes in different ways.
void print_block(dump_state *st, const unsigned char *block)
{
    for (dump_format *fs : st->formats) {
        const unsigned char *at = block;
        uint64_t address = st->address;
        for (dump_unit *u : fs->units) {
            // Ends this format for the block, so units written after the one with %_A are not
            // printed either.
            if (u->holds_end_address)
                break;
            for (uint32_t rep = 0; rep < u->repetitions; rep++) {
                bool last_rep = rep + 1 == u->repetitions;
                for (size_t i = 0; i < u->conversions.size(); i++) {
                    dump_conversion *c = &u->conversions[i];
                    if (c->lead)
                        print_literal(c->lead, strlen(c->lead));
                    print_conversion(st, c, at, address);
                    // A conversion that has turned blank keeps its size, so the addresses of those
                    // after it remain right.
                    at += c->bytes;
                    address += c->bytes;
                    size_t n = c->text_length;
                    if (last_rep && i + 1 == u->conversions.size())
                        n -= c->trailing_blanks;
                    print_literal(c->text, n);
                }
            }
        }
    }
}

void print_end_unit(dump_state *st)
{
    dump_unit *u = st->end_unit;
    // After a short last block end_address holds the end. Otherwise address has already been moved
    // past the last full block: 32 bytes in blocks of 16 leave it at 32. At 0, with nothing read
    // or skipped, nothing is printed.
    uint64_t address = st->end_address ? st->end_address : st->address;
    if (!u || !address)
        return;
    for (dump_conversion &c : u->conversions) {
        if (c.lead)
            print_literal(c.lead, strlen(c.lead));
        if (c.type == conv_address || c.type == conv_end_address)
            print_address(&c, address);
        print_literal(c.text, c.text_length);
    }
}

// The next input with the skip applied to it; false when the names are used up.
bool open_next(dump_state *st)
{
    // Each pass closes the current input and tries the next one. A file that can't be opened sets
    // the exit status and the loop goes on to the name after it.
    for (;;) {
        if (st->input) {
            // Standard input stays open for the rest of the program; only its end-of-file and
            // error marks are cleared.
            if (st->input != stdin)
                fclose(st->input);
            else
                clearerr(stdin);
            st->input = nullptr;
        }
        if (!st->next_file_wanted)
            return false;
        if (st->read_stdin) {
            st->read_stdin = false;
            st->input = stdin;
            st->input_name = "stdin";
        } else if (!*st->input_cursor) {
            st->next_file_wanted = false;
            return false;
        } else {
            const char *name = *st->input_cursor++;
            st->input = fopen_or_report(name, "r");
            if (!st->input) {
                st->exit_status = 1;
                continue;
            }
            st->input_name = name;
        }
        if (st->skip) {
            struct stat sb;
            // A regular file that lies wholly inside the skip is passed over without reading. With
            // a skip of 100 and files of 60 and 80 bytes, the first leaves 40 to skip, and the
            // second is opened at offset 40 with the address at 100.
            if (fstat(fileno(st->input), &sb) == 0 && S_ISREG(sb.st_mode) &&
                static_cast<uint64_t>(sb.st_size) <= st->skip) {
                st->skip -= static_cast<uint64_t>(sb.st_size);
                st->address += static_cast<uint64_t>(sb.st_size);
                continue;
            }
            // An input that can't seek, such as a pipe, ends the run here when there is something
            // left to skip.
            if (fseeko(st->input, static_cast<off_t>(st->skip), SEEK_SET))
                fatal_error_with_errno("%s", st->input_name);
            st->address += st->skip;
            st->skip = 0;
        }
        return true;
    }
}

// Up to want bytes across the inputs; fewer only at the end of all of them.
size_t fill_block(dump_state *st, unsigned char *block, size_t want)
{
    size_t got = 0;
    while (got < want) {
        // No input is open on the first call, or after the names ran out; in the second case
        // open_next returns false again.
        if (!st->input && !open_next(st))
            break;
        size_t n = fread(block + got, 1, want - got, st->input);
        got += n;
        if (got < want) {
            // fread falls short at the end of a file and on an error alike. Both go on to the next
            // input, so one block can hold the end of one file and the start of another.
            if (ferror(st->input)) {
                report_error_with_errno("%s", st->input_name);
                st->exit_status = 1;
            }
            if (!open_next(st))
                break;
        }
    }
    return got;
}

}  // namespace

// Reads block after block until one comes back short or empty. Full blocks go through the
// duplicate check; the last, short one is printed with its missing values blank, and the end
// address follows.
int dump_run(dump_state *st, char **argv)
{
    dump_compile(st);
    // Static because input_cursor still points at it after the function has returned.
    static char *no_names[] = {nullptr};
    st->input_cursor = argv ? argv : no_names;
    st->read_stdin = !*st->input_cursor;
    st->next_file_wanted = true;
    size_t block = static_cast<size_t>(st->block_size);
    bool have_previous = false;
    for (;;) {
        size_t want = block;
        if (st->length >= 0 && static_cast<uint64_t>(st->length) < want)
            want = static_cast<size_t>(st->length);
        // Nothing is read once the length is used up or when no format takes input; n is then 0,
        // which ends the loop.
        size_t n = want ? fill_block(st, st->current_block, want) : 0;
        if (st->length >= 0)
            st->length -= static_cast<int64_t>(n);
        if (n == block && n) {
            // Of the equal blocks A A A followed by B, the first A is printed, the second gives
            // "*", the third nothing, and B is printed again. have_previous keeps the first block
            // from being compared with a buffer that has not been filled.
            if (st->duplicate_mode != dump_show_all && have_previous &&
                !memcmp(st->current_block, st->previous_block, block)) {
                if (st->duplicate_mode == dump_after_print) {
                    fputs("*\n", stdout);
                    st->duplicate_mode = dump_repeat_seen;
                }
            } else {
                print_block(st, st->current_block);
                if (st->duplicate_mode != dump_show_all)
                    st->duplicate_mode = dump_after_print;
            }
            // Dropped blocks count too, so the address on the next printed line shows how much was
            // left out.
            st->address += block;
            // Swapping the pointers makes this block the previous one without copying it; the next
            // read overwrites the older buffer.
            unsigned char *t = st->current_block;
            st->current_block = st->previous_block;
            st->previous_block = t;
            have_previous = true;
            continue;
        }
        // A short last block is never a repeat: its line shows fewer bytes.
        if (n) {
            // The buffer still holds an older block, and a value that reaches past the end of the
            // input must see zeros, not those bytes.
            memset(st->current_block + n, 0, block - n);
            // Has to be set before print_block, as print_conversion uses it to tell values from
            // blanks.
            st->end_address = st->address + n;
            print_block(st, st->current_block);
        }
        break;
    }
    print_end_unit(st);
    if (st->input && st->input != stdin)
        fclose(st->input);
    // Cleared so that dump_state_free does not close the file a second time.
    st->input = nullptr;
    return st->exit_status;
}
