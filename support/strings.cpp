/*
 * Cleans up paths, edits and decodes strings, masks text for terminals, looks words up in packed
 * lists, and handles singly linked lists and byte searches. Many functions rewrite the caller's
 * buffer, relying on the result never being longer than the input. The masking functions share one
 * UTF-8 decoder, and those that return a string give back the original when nothing needs
 * changing. Otherwise they return a copy held in a ring of four, so a result lasts only until four
 * more copies have been made. List functions own their nodes but leave the data to the caller.
 */
#include "support/strings.h"
#include "support/core.h"
#include "support/diagnostics.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <string>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

// ---- paths ----

char *join_path_skip_dots(const char *dir, const char *name)
{
    // Only the exact names "." and ".." give null, which keeps a directory walk from entering
    // itself or its parent; "..." and ".x" are joined as usual.
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
        return nullptr;
    return join_path(dir, name);
}

// Cuts path itself and returns a pointer into it. The length test keeps one character, so "///"
// becomes "/" and not an empty string.
char *strip_trailing_slashes_basename(char *path)
{
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/')
        path[--len] = '\0';
    return path_last_component(path);
}

const char *last_char_pointer_if(const char *text, int ch)
{
    // An empty string has no last character; the subtraction below would point before its start.
    if (!text || !*text)
        return nullptr;
    const char *last = text + strlen(text) - 1;
    // The cast makes a byte value such as 0xff compare equal where char is signed.
    return *last == static_cast<char>(ch) ? last : nullptr;
}

char *last_char_pointer_if(char *text, int ch)
{
    return const_cast<char *>(last_char_pointer_if(static_cast<const char *>(text), ch));
}

// Works on the text alone, without looking at links, and returns the new end. In an absolute path,
// "/a/./b/../c/" becomes "/a/c". The write position never passes the read position, which is what
// allows editing in place.
char *normalize_path(char *path)
{
    const char *src = path;
    char *dst = path;
    while (*src) {
        // Dots and repeated slashes mean something only at the start of a component, that is, just
        // after a written slash.
        if (dst > path && dst[-1] == '/') {
            if (src[0] == '/') {
                src++;
                continue;
            }
            if (src[0] == '.' && (src[1] == '/' || src[1] == '\0')) {
                src++;
                continue;
            }
            if (src[0] == '.' && src[1] == '.' && (src[2] == '/' || src[2] == '\0')) {
                src += 2;
                // At the root there is nothing to remove, so "/.." stays "/". Otherwise the slash
                // and the name before it are dropped, back to the previous slash.
                if (dst - 1 > path) {
                    dst--;
                    while (dst > path && dst[-1] != '/')
                        dst--;
                }
                continue;
            }
        }
        *dst++ = *src++;
    }
    // A trailing slash goes, except when it is the whole path.
    if (dst - path > 1 && dst[-1] == '/')
        dst--;
    *dst = '\0';
    return dst;
}

// The caller frees the result. Null means the current directory could not be read, which
// getcwd_alloc has already reported.
char *absolute_normalized_path(const char *path)
{
    char *result;
    if (path[0] == '/') {
        result = strdup_or_die(path);
    } else {
        char *cwd = getcwd_alloc();
        if (!cwd)
            return nullptr;
        result = join_path(cwd, path);
        free(cwd);
    }
    normalize_path(result);
    return result;
}

// Tries 192 bytes, then 256, 320 and so on while getcwd says ERANGE. The caller frees the result,
// which is finally cut to its exact size.
char *getcwd_alloc()
{
    size_t size = 192;
    char *buf = static_cast<char *>(malloc_or_die(size));
    while (!getcwd(buf, size)) {
        if (errno != ERANGE) {
            report_error_with_errno("getcwd");
            free(buf);
            return nullptr;
        }
        size += 64;
        buf = static_cast<char *>(realloc_or_die(buf, size));
    }
    return static_cast<char *>(realloc_or_die(buf, strlen(buf) + 1));
}

const char *skip_dev_prefix(const char *name)
{
    return strncmp(name, "/dev/", 5) == 0 ? name + 5 : name;
}

char *skip_dev_prefix(char *name)
{
    return const_cast<char *>(skip_dev_prefix(static_cast<const char *>(name)));
}

// ---- strings ----

static bool is_blank_char(unsigned char c)
{
    // The range from tab to carriage return also covers newline, vertical tab and form feed. The
    // test does not depend on the locale.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

const char *skip_blanks(const char *text)
{
    // The closing NUL is not a blank, so the loop stops there by itself.
    while (is_blank_char(*text))
        text++;
    return text;
}

char *skip_blanks(char *text)
{
    return const_cast<char *>(skip_blanks(static_cast<const char *>(text)));
}

const char *skip_non_blanks(const char *text)
{
    while (*text && !is_blank_char(*text))
        text++;
    return text;
}

char *skip_non_blanks(char *text)
{
    return const_cast<char *>(skip_non_blanks(static_cast<const char *>(text)));
}

// Removes one newline at most: "a\n\n" keeps its first.
void strip_trailing_newline(char *text)
{
    size_t len = strlen(text);
    if (len && text[len - 1] == '\n')
        text[len - 1] = '\0';
}

// Changes ASCII letters only, so the bytes of UTF-8 characters stay intact.
char *lowercase_in_place(char *text)
{
    for (char *p = text; *p; p++)
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p + ('a' - 'A'));
    return text;
}

// n is the full size of dst. Longer text is cut to n - 1 bytes, shorter text is padded with NULs,
// and for n == 0 dst is not touched. Unlike strlcpy, it returns dst rather than a length.
char *strlcpy_bounded(char *dst, const char *src, size_t n)
{
    if (n == 0)
        return dst;
    strncpy(dst, src, n - 1);
    dst[n - 1] = '\0';
    return dst;
}

// dst may lie inside src, as when removing characters from the front; strcpy does not allow such
// overlap.
char *copy_string_overlap(char *dst, const char *src)
{
    memmove(dst, src, strlen(src) + 1);
    return dst;
}

// dst must have room for IFNAMSIZ bytes; strncpy fills the part after a shorter name with zeros.
void copy_interface_name(char *dst, const char *src)
{
    strncpy(dst, src, IFNAMSIZ);
}

// qsort passes pointers to the array's elements, hence the extra level. The order is by byte
// value, not by locale.
static int compare_string_pointers(const void *a, const void *b)
{
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

void sort_string_array(char **array, size_t count)
{
    qsort(array, count, sizeof(char *), compare_string_pointers);
}

int hex_digit_value(int ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// Lenient mode turns '+' into a space and leaves malformed escapes as they are: "a%20b+c%" becomes
// "a b c%". Strict mode keeps '+', returns null for a malformed escape, and returns text + 1 for
// an encoded NUL or slash. Callers must therefore compare the result with text. After a strict
// failure the buffer may be partly rewritten.
char *decode_percent_escapes(char *text, bool strict)
{
    const char *src = text;
    char *dst = text;
    while (*src) {
        char c = *src++;
        if (c == '+' && !strict) {
            c = ' ';
        } else if (c == '%') {
            int high = hex_digit_value(static_cast<unsigned char>(src[0]));
            // The second digit is read only after a valid first one, so a '%' at the very end does
            // not lead past the NUL.
            int low = high >= 0 ? hex_digit_value(static_cast<unsigned char>(src[1])) : -1;
            if (high >= 0 && low >= 0) {
                c = static_cast<char>(high * 16 + low);
                // A NUL or '/' smuggled into a name must not pass.
                if (strict && (c == '\0' || c == '/'))
                    return text + 1;
                src += 2;
            } else if (strict) {
                return nullptr;
            }
        }
        *dst++ = c;
    }
    *dst = '\0';
    return text;
}

// *cursor points just after the backslash. An unknown escape returns the backslash and leaves
// *cursor alone, so the caller then copies the next character: "\q" stays "\q".
char parse_backslash_escape(const char **cursor)
{
    const char *p = *cursor;
    int value;
    // Takes one or two hex digits: "x41" gives 4 * 16 + 1 = 65, while "x4g" gives 4 and stops at
    // the g.
    if (*p == 'x') {
        int digit = hex_digit_value(static_cast<unsigned char>(p[1]));
        if (digit < 0)
            return '\\';
        value = digit;
        p += 2;
        digit = hex_digit_value(static_cast<unsigned char>(*p));
        if (digit >= 0) {
            value = value * 16 + digit;
            p++;
        }
    } else if (*p >= '0' && *p <= '7') {
        value = 0;
        for (int i = 0; i < 3 && *p >= '0' && *p <= '7'; i++) {
            int next = value * 8 + (*p - '0');
            // A digit that would overflow a byte is left for the caller: "400" gives 32 from "40",
            // and the last 0 remains as text.
            if (next > 255)
                break;
            value = next;
            p++;
        }
    } else {
        static const char names[] = "abefnrtv\\";
        static const char codes[] = "\a\b\033\f\n\r\t\v\\";
        // strchr also finds the terminating NUL, so a backslash at the end of the text needs its
        // own test.
        const char *found = *p ? strchr(names, *p) : nullptr;
        if (!found)
            return '\\';
        value = codes[found - names];
        p++;
    }
    *cursor = p;
    return static_cast<char>(value);
}

// Returns the end of the output because a decoded NUL makes strlen useless on it. dst needs at
// most strlen(src) + 1 bytes, since no escape yields more bytes than it takes.
char *copy_with_escapes(char *dst, const char *src)
{
    while (*src) {
        if (*src == '\\') {
            src++;
            *dst++ = parse_backslash_escape(&src);
        } else {
            *dst++ = *src++;
        }
    }
    *dst = '\0';
    return dst;
}

// Bit 0x100 of ch asks for "M-" notation of high bytes: 0x1c1 prints as "M-A", while 0xc1 goes out
// raw. Control bytes print as '^' and the character 64 higher, so 1 gives "^A"; newline and tab
// are no exception.
void print_char_visible(int ch, FILE *stream)
{
    if ((ch & 0x100) && (ch & 0x80)) {
        fputs("M-", stream);
        ch &= 0x7f;
    }
    unsigned char byte = static_cast<unsigned char>(ch);
    // Byte 0x9b is the one-byte form of ESC [, which starts a terminal sequence, so it is never
    // written raw.
    if (byte == 0x9b) {
        putc('^', stream);
        putc('{', stream);
    } else if (byte < 0x20) {
        putc('^', stream);
        putc(byte + 64, stream);
    } else if (byte == 0x7f) {
        putc('^', stream);
        putc('?', stream);
    } else {
        putc(byte, stream);
    }
}

// Takes ownership of copy and frees the one stored four calls earlier. Up to four results can thus
// be used in one printf, and callers must not free them.
static char *keep_in_ring(char *copy)
{
    static char *ring[4];
    static unsigned ring_next;
    free(ring[ring_next]);
    ring[ring_next] = copy;
    ring_next = (ring_next + 1) % 4;
    return copy;
}

const char *printable_copy(printable_stats *stats, const char *text)
{
    size_t len = strlen(text);
    if (stats)
        stats->byte_count = stats->char_count = stats->display_width = len;
    size_t i = 0;
    while (i < len && static_cast<unsigned char>(text[i]) >= 32 && static_cast<unsigned char>(text[i]) <= 126)
        i++;
    if (i == len)
        return text;
    char *copy = strdup_or_die(text);
    for (; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(copy[i]);
        if (c < 32 || c > 126)
            copy[i] = '?';
    }
    return keep_in_ring(copy);
}

// Returns 0 for malformed or truncated input and leaves *code unset. ASCII gives 0 as well, so
// callers treat it separately. The bytes e2 82 ac give length 3 and code 0x20ac.
size_t utf8_sequence_length(const char *chars, size_t len, uint32_t *code)
{
    const unsigned char *text = reinterpret_cast<const unsigned char *>(chars);
    if (len == 0)
        return 0;
    unsigned char lead = text[0];
    size_t need;
    uint32_t value;
    if (lead >= 0xc2 && lead <= 0xdf) {
        need = 2;
        value = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        need = 3;
        value = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        need = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (len < need)
        return 0;
    for (size_t i = 1; i < need; i++) {
        if ((text[i] & 0xc0) != 0x80)
            return 0;
        value = value << 6 | (text[i] & 0x3f);
    }
    // Indexed by sequence length: a smaller value is an overlong form, such as e0 80 80 for 0.
    // Surrogates and values above 0x10ffff are refused too.
    static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[need] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    *code = value;
    return need;
}

// Returns 0, 1 or 2 columns: 0x0301 gives 0 and 0x4e2d gives 2. Codes in neither table count as 1,
// control characters included, so those must be handled before asking.
int terminal_char_width(uint32_t code)
{
    // Combining marks and the zero-width format characters.
    static const uint32_t zero[][2] = {
        {0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd}, {0x0610, 0x061a}, {0x064b, 0x065f},
        {0x0e31, 0x0e31}, {0x0e34, 0x0e3a}, {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff}, {0x200b, 0x200f},
        {0x2028, 0x202e}, {0x2060, 0x2064}, {0x20d0, 0x20ff}, {0xfe00, 0xfe0f}, {0xfe20, 0xfe2f},
        {0xfeff, 0xfeff}, {0xe0100, 0xe01ef}};
    // East Asian wide and full-width ranges, and the emoji blocks terminals draw in two columns.
    static const uint32_t wide[][2] = {
        {0x1100, 0x115f}, {0x231a, 0x231b}, {0x2329, 0x232a}, {0x23e9, 0x23ec}, {0x25fd, 0x25fe},
        {0x2614, 0x2615}, {0x2648, 0x2653}, {0x26a1, 0x26a1}, {0x26aa, 0x26ab}, {0x26bd, 0x26be},
        {0x26c4, 0x26c5}, {0x26ce, 0x26ce}, {0x26d4, 0x26d4}, {0x26ea, 0x26ea}, {0x26f2, 0x26f5},
        {0x26fa, 0x26fd}, {0x2705, 0x2705}, {0x270a, 0x270b}, {0x2728, 0x2728}, {0x274c, 0x274c},
        {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797}, {0x27b0, 0x27b0}, {0x27bf, 0x27bf},
        {0x2b1b, 0x2b1c}, {0x2b50, 0x2b50}, {0x2b55, 0x2b55}, {0x2e80, 0x303e}, {0x3041, 0x33ff},
        {0x3400, 0x4dbf}, {0x4e00, 0x9fff}, {0xa000, 0xa4cf}, {0xa960, 0xa97f}, {0xac00, 0xd7a3},
        {0xf900, 0xfaff}, {0xfe10, 0xfe19}, {0xfe30, 0xfe6f}, {0xff00, 0xff60}, {0xffe0, 0xffe6},
        {0x16fe0, 0x16fe4}, {0x17000, 0x18cff}, {0x1b000, 0x1b2ff}, {0x1f004, 0x1f004},
        {0x1f0cf, 0x1f0cf}, {0x1f18e, 0x1f18e}, {0x1f191, 0x1f19a}, {0x1f200, 0x1f251},
        {0x1f300, 0x1f64f}, {0x1f680, 0x1f6ff}, {0x1f7e0, 0x1f7eb}, {0x1f90c, 0x1f9ff},
        {0x1fa70, 0x1faff}, {0x20000, 0x2fffd}, {0x30000, 0x3fffd}};
    auto in = [code](const uint32_t (*table)[2], size_t n) {
        for (size_t i = 0; i < n; i++)
            if (code >= table[i][0] && code <= table[i][1])
                return true;
        return false;
    };
    if (in(zero, sizeof zero / sizeof zero[0]))
        return 0;
    return in(wide, sizeof wide / sizeof wide[0]) ? 2 : 1;
}

// Returns how many bytes the control character at text takes, or 0 if there is none. Newline, tab
// and DEL give 1, the UTF-8 pair c2 9b gives 2, and a stray byte from 0x80 to 0x9f gives 1.
size_t terminal_control_length(const char *text, size_t len)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    if (len == 0)
        return 0;
    if (p[0] < 0x20 || p[0] == 0x7f)
        return 1;
    if (p[0] < 0x80)
        return 0;
    uint32_t code;
    size_t n = utf8_sequence_length(text, len, &code);
    if (n)
        return code >= 0x80 && code <= 0x9f ? n : 0;
    return p[0] <= 0x9f ? 1 : 0;
}

// Steps over whole UTF-8 sequences so that their continuation bytes are never taken for raw C1.
static size_t next_char_length(const char *text, size_t len)
{
    uint32_t code;
    size_t n = utf8_sequence_length(text, len, &code);
    // ASCII and malformed bytes have no sequence length but must still advance by one, or the
    // callers' loops would never end.
    return n ? n : 1;
}

// Returns the new length and writes no NUL. Each control character becomes one '?', so the four
// bytes 61 c2 9b 62 shrink to "a?b".
size_t terminal_mask_in_place(char *text, size_t len)
{
    size_t out = 0;
    for (size_t i = 0; i < len;) {
        size_t control = terminal_control_length(text + i, len - i);
        if (control) {
            text[out++] = '?';
            i += control;
        } else {
            size_t n = next_char_length(text + i, len - i);
            // After a two-byte control the output lags behind the input, so source and target can
            // overlap.
            memmove(text + out, text + i, n);
            out += n;
            i += n;
        }
    }
    return out;
}

const char *terminal_safe_copy(const char *text)
{
    size_t len = strlen(text);
    size_t i = 0;
    while (i < len && !terminal_control_length(text + i, len - i))
        i += next_char_length(text + i, len - i);
    if (i == len)
        return text;
    char *shown = strdup_or_die(text);
    shown[terminal_mask_in_place(shown, len)] = '\0';
    return keep_in_ring(shown);
}

// Files and pipes get the bytes unchanged; only a terminal would act on them.
const char *terminal_safe_for(const char *text, FILE *stream)
{
    return isatty(fileno(stream)) ? terminal_safe_copy(text) : text;
}

// labels holds NUL-separated names closed by an empty one, in step with masks. Printed bits are
// removed from value, and the rest is returned: with masks 1, 2, 4 and value 13, the first and
// third names print and 8 comes back. A null separator runs the names together.
int32_t print_flag_names_sep(const int32_t *masks, const char *labels, int32_t value, const char *separator)
{
    const char *sep = "";
    for (int i = 0; *labels; i++, labels += strlen(labels) + 1) {
        if (masks[i] & value) {
            printf("%s%s", sep, labels);
            sep = separator ? separator : "";
            value &= ~masks[i];
        }
    }
    return value;
}

int32_t print_flag_names(const flag_name_table *table, int32_t value)
{
    return print_flag_names_sep(table->masks, table->labels, value, nullptr);
}

// ---- keyword lists ----

int index_in_string_list(const char *list, const char *key)
{
    // Compared in place: the lists are of short words, where a call costs more than the work.
    for (int i = 0; *list; i++) {
        const char *k = key;
        while (*list && *list == *k) {
            list++;
            k++;
        }
        // Equal here means that both words ended together. An empty key never matches, because no
        // item is empty.
        if (*list == *k)
            return i;
        // Skips the rest of the item and its NUL, leaving list at the next item or at the empty
        // one that ends it.
        while (*list++) {
        }
    }
    return -1;
}

// Accepts an unambiguous abbreviation. With the items "stat" and "st", key "st" gives 1, since an
// exact match beats the prefix found before it; two prefix matches give -1.
int index_in_string_list_prefix(const char *list, const char *key)
{
    size_t len = strlen(key);
    if (len == 0)
        return -1;
    int found = -1;
    for (int i = 0; *list; i++, list += strlen(list) + 1) {
        if (strcmp(list, key) == 0)
            return i;
        if (strncmp(list, key, len) == 0) {
            if (found >= 0)
                return -1;
            found = i;
        }
    }
    return found;
}

// An n past the last item gives an empty string, never null.
const char *string_list_item(const char *list, int n)
{
    // Stops at the list's end rather than running past it.
    while (n-- > 0 && *list)
        list += strlen(list) + 1;
    return list;
}

// ---- lists ----

list_node *list_push_front(list_node **head, void *data)
{
    list_node *node = static_cast<list_node *>(malloc_or_die(sizeof(list_node)));
    node->next = *head;
    node->data = data;
    *head = node;
    return node;
}

list_node *list_append(list_node **head, void *data)
{
    list_node *node = static_cast<list_node *>(malloc_or_die(sizeof(list_node)));
    node->next = nullptr;
    node->data = data;
    // head walks over the links themselves, so an empty list needs no special case. Each call
    // costs a walk over the whole list.
    while (*head)
        head = &(*head)->next;
    *head = node;
    return node;
}

// *tail starts as null and afterwards holds the address of the last node's link, inside that node.
// Set it back to null whenever that node is freed.
list_node *list_append_tail(list_node **head, list_node ***tail, void *data)
{
    if (!*tail)
        *tail = head;
    // Catches up once with nodes appended without the tail.
    while (**tail)
        *tail = &(**tail)->next;
    list_node *node = static_cast<list_node *>(malloc_or_die(sizeof(list_node)));
    node->next = nullptr;
    node->data = data;
    **tail = node;
    *tail = &node->next;
    return node;
}

// Frees the node and hands its data to the caller. Null can mean an empty list or a node that held
// null.
void *list_pop_front(list_node **head)
{
    list_node *node = *head;
    if (!node)
        return nullptr;
    void *data = node->data;
    *head = node->next;
    free(node);
    return data;
}

// Looks for the node before the wanted one, so head_node itself cannot be taken out. The unlinked
// node is not freed.
void list_unlink_node(list_node *head_node, list_node *node)
{
    if (!node)
        return;
    for (list_node *p = head_node; p; p = p->next) {
        if (p->next == node) {
            p->next = node->next;
            return;
        }
    }
}

// Without free_fn only the nodes go, for lists whose data is owned elsewhere.
void list_free_all(list_node *list, void (*free_fn)(void *))
{
    while (list) {
        void *data = list_pop_front(&list);
        if (free_fn)
            free_fn(data);
    }
}

list_node *list_reverse(list_node *list)
{
    list_node *reversed = nullptr;
    while (list) {
        list_node *next = list->next;
        list->next = reversed;
        reversed = list;
        list = next;
    }
    return reversed;
}

list_node *list_find_string(list_node *list, const char *key)
{
    for (; list; list = list->next)
        if (strcmp(static_cast<const char *>(list->data), key) == 0)
            return list;
    return nullptr;
}

// Returns the first match or null; an empty needle matches at text. Neither buffer needs a closing
// NUL.
const char *find_bytes(const char *text, size_t size, const char *needle, size_t needle_size)
{
    if (needle_size < 2 || needle_size > size)
        return needle_size == 1 ? static_cast<const char *>(memchr(text, needle[0], size))
                                : needle_size ? nullptr : text;
#ifdef __SSE2__
    // Counts the positions where the needle still fits. With 40 bytes and a needle of 3 that is
    // 38, so blocks at 0 and 16 are scanned and memmem searches from 32.
    const size_t starts = size - needle_size + 1;
    const __m128i first = _mm_set1_epi8(needle[0]), last = _mm_set1_epi8(needle[needle_size - 1]);
    size_t i = 0;
    for (; i + 16 <= starts; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
        // This load tests the needle's last byte for the same 16 starts. The loop bound keeps its
        // final byte within size.
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i + needle_size - 1));
        unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        // Each set bit is a start whose first and last bytes fit. Taking the lowest bit first
        // yields the earliest match, and only the middle bytes remain to be compared.
        for (; mask; mask &= mask - 1) {
            const char *at = text + i + unsigned(__builtin_ctz(mask));
            if (memcmp(at + 1, needle + 1, needle_size - 2) == 0)
                return at;
        }
    }
    const void *rest = memmem(text + i, size - i, needle, needle_size);
    return static_cast<const char *>(rest);
#else
    return static_cast<const char *>(memmem(text, size, needle, needle_size));
#endif
}
