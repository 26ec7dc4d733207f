// awk's data layer: values and their conversions, chained hash tables, the special variables
// and their hooks, record reading by RS and field splitting by FS.
#include "text/awk.h"

#include "framework/applet.h"
#include "support/bytematch.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <cctype>
#include <initializer_list>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

// Text moves from a stream's buffer into $0 and is split into fields only when they are first
// needed; a changed field leads back through NF to a rebuilt $0. Values convert lazily between
// text and number and remember the result. Assignments to flagged values run a hook that keeps
// splitters, fields and cached text in step. Tables hold values in separately allocated items that
// keep their address while the table grows, so pointers to them can be kept. Much of the code
// reaches its shared state through awk_g, so awk_state_init has to run first.
awk_state *awk_g;

// ---- growable buffers

void awk_buffer_reserve(awk_buffer *b, size_t extra)
{
    // Makes room for extra more bytes and a final NUL. The limit keeps need below half of
    // SIZE_MAX, so that one and a half times need cannot wrap.
    if (extra > SIZE_MAX / 2 - b->len - 160)
        fatal_error("out of memory");
    size_t need = b->len + extra + 1;
    if (need < b->cap)
        return;
    // Growing by half again keeps repeated appends cheap. An empty buffer asked for 64 bytes gets
    // 65 + 32 + 80 = 177.
    size_t cap = need + need / 2 + 80;
    b->data = static_cast<char *>(realloc_or_die(b->data, cap));
    b->cap = cap;
}


// ---- hash tables

static const unsigned bucket_sizes[] = {251, 1021, 4093, 16381, 65521};

// Multiplies by 63 and adds each byte, wrapping at 32 bits: "ab" gives 98 + 63 * 97 = 6209.
uint32_t awk_name_hash(const char *name, size_t len)
{
    uint32_t h = 0;
    for (size_t i = 0; i < len; i++)
        h = static_cast<unsigned char>(name[i]) + 63 * h;
    return h;
}

// Small items are recycled with their text buffers: split() and delete churn through them.
constexpr size_t small_name = 16;
// Beyond this many, dropped items are freed, so deleting a huge array does not hold on to all its
// memory.
constexpr unsigned free_items_max = 4096;
// One list serves all tables. That works because an item for a short name is allocated with room
// for small_name bytes, whatever its first name was.
static awk_hash_item *free_items;
static unsigned free_item_count;

// The value comes back cleared, except that a recycled item still carries a text buffer and its
// capacity. Name, length and hash are for the caller to fill in.
static awk_hash_item *new_item(size_t len)
{
    if (len <= small_name && free_items) {
        awk_hash_item *item = free_items;
        free_items = item->next;
        free_item_count--;
        item->next = nullptr;
        return item;
    }
    return static_cast<awk_hash_item *>(zalloc_or_die(sizeof(awk_hash_item) + (len <= small_name ? small_name : len)));
}

// Disposes of an item that the caller has already unlinked from its chain and from the index.
static void drop_item(awk_hash_table *t, awk_hash_item *item)
{
    // Here the value's space holds something else, such as a stream pointer, so it must not be
    // released as a value. What it points to is left alone.
    if (t->holds_other) {
        free(item);
        return;
    }
    // An item holding an array is released in full, so that its nested table is freed too.
    if (item->name_len > small_name || free_item_count >= free_items_max || (item->value.flags & awk_f_array)) {
        awk_value_release(&item->value);
        free(item);
        return;
    }
    char *buf = item->value.buf;
    size_t cap = item->value.cap;
    // Everything but the buffer is wiped, so a recycled element starts out as never set, like a
    // freshly zeroed one.
    item->value = awk_value{};
    item->value.buf = buf;
    item->value.cap = cap;
    item->next = free_items;
    free_items = item;
    free_item_count++;
}

// The multiplication spreads the hash and the top bits are kept: a shift of 26 leaves 6 bits, for
// homes 0 to 63.
static inline unsigned index_home(const awk_hash_table *t, uint32_t hash)
{
    return static_cast<unsigned>((hash * 2654435761u) >> t->index_shift);
}

// Probes onward to the first free slot. The item must not be in the index yet, as nothing is
// compared, and a free slot must exist or the loop would not end.
static void index_put(awk_hash_table *t, awk_hash_item *item)
{
    unsigned mask = (1u << (32 - t->index_shift)) - 1;
    unsigned i = index_home(t, item->hash);
    while (t->index[i].item)
        i = (i + 1) & mask;
    t->index[i] = {item->hash, item};
}

// Fills a new index of 2^(32 - shift) slots from the bucket chains, so an item has to be linked
// there to be included. index_used is left to the caller.
static void index_rebuild(awk_hash_table *t, unsigned shift)
{
    free(t->index);
    t->index_shift = shift;
    t->index = static_cast<awk_hash_table::slot *>(zalloc_or_die((size_t(1) << (32 - shift)) * sizeof(*t->index)));
    for (unsigned b = 0; b < t->buckets; b++)
        for (awk_hash_item *item = t->bucket[b]; item; item = item->next)
            index_put(t, item);
}

// Starts with 61 buckets and 64 index slots. Both refer to the same items: the index answers
// lookups, the chains are walked for rebuilding and clearing.
awk_hash_table *awk_hash_create()
{
    auto *t = static_cast<awk_hash_table *>(zalloc_or_die(sizeof(awk_hash_table)));
    t->buckets = 61;
    t->bucket = static_cast<awk_hash_item **>(zalloc_or_die(61 * sizeof(awk_hash_item *)));
    index_rebuild(t, 32 - 6);
    return t;
}

// Returns the slot holding the name, or the empty slot where it belongs. Insertion keeps the index
// at most half full, so the probe always meets an empty slot.
static inline unsigned index_find(awk_hash_table *t, const char *name, size_t len, uint32_t hash)
{
    unsigned mask = (1u << (32 - t->index_shift)) - 1;
    for (unsigned i = index_home(t, hash);; i = (i + 1) & mask) {
        awk_hash_table::slot &s = t->index[i];
        if (!s.item)
            return i;
        // The hash kept in the slot rules out most other names without touching their items.
        if (s.hash == hash && s.item->name_len == len && memcmp(s.item->name, name, len) == 0)
            return i;
    }
}

// Gives null for an absent name and never creates it.
awk_hash_item *awk_hash_lookup(awk_hash_table *table, const char *name, size_t len)
{
    return table->index[index_find(table, name, len, awk_name_hash(name, len))].item;
}

// Moves items to the new chains by relinking alone. Pointers to items stay valid, and so does the
// index, which does not depend on the bucket count.
static void hash_grow(awk_hash_table *table)
{
    unsigned size = bucket_sizes[table->growth_steps++];
    auto **fresh = static_cast<awk_hash_item **>(zalloc_or_die(size * sizeof(awk_hash_item *)));
    for (unsigned i = 0; i < table->buckets; i++) {
        for (awk_hash_item *item = table->bucket[i], *next; item; item = next) {
            next = item->next;
            unsigned at = item->hash % size;
            item->next = fresh[at];
            fresh[at] = item;
        }
    }
    free(table->bucket);
    table->bucket = fresh;
    table->buckets = size;
}

awk_hash_item *awk_hash_find_or_insert(awk_hash_table *table, const char *name, size_t len)
{
    uint32_t hash = awk_name_hash(name, len);
    // This slot is still right after hash_grow below, which changes only the chains.
    unsigned slot = index_find(table, name, len, hash);
    if (table->index[slot].item)
        return table->index[slot].item;
    if (len > SIZE_MAX / 2)
        fatal_error("out of memory");
    awk_hash_item *item = new_item(len);
    if (table->holds_other) {  // a recycled item's text buffer would be lost under the pointer
        free(item->value.buf);
        item->value = awk_value{};
    }
    memcpy(item->name, name, len);
    item->name_len = len;
    item->hash = hash;
    // A count recorded by an earlier split must not outlive a change to the set of names.
    table->split_count = UINT32_MAX;
    table->count++;
    table->name_total += len + 1;
    // With 61 buckets this first holds at 671 items, as 671 / 61 is 11. Once the five sizes are
    // used up, the chains simply grow longer.
    if (table->count / table->buckets > 10 && table->growth_steps < 5)
        hash_grow(table);
    unsigned at = hash % table->buckets;
    item->next = table->bucket[at];
    table->bucket[at] = item;
    table->index[slot] = {hash, item};
    // With 64 slots the 33rd item gives 66 > 64 and doubles the index. The item is already in its
    // chain, so the rebuild picks it up.
    if (++table->index_used * 2 > (1u << (32 - table->index_shift)))
        index_rebuild(table, table->index_shift - 1);
    return item;
}

// Closes the gap by shifting later entries back. A lookup stops at the first empty slot, so a hole
// left inside a run would hide the entries behind it.
static void index_delete(awk_hash_table *t, unsigned i)
{
    unsigned mask = (1u << (32 - t->index_shift)) - 1;
    for (unsigned j = i;;) {
        j = (j + 1) & mask;
        if (!t->index[j].item)
            break;
        unsigned k = index_home(t, t->index[j].hash);
        // The entry at j may stay if its home k lies after the hole i and no later than j,
        // counting round the end of the array. With the hole at 5 and an entry at 6 whose home is
        // 5, the test fails: the entry moves to 5 and the hole to 6.
        bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (stays)
            continue;
        t->index[i] = t->index[j];
        i = j;
    }
    t->index[i] = {0, nullptr};
    t->index_used--;
}

void awk_hash_remove(awk_hash_table *table, const char *name, size_t len)
{
    uint32_t hash = awk_name_hash(name, len);
    unsigned slot = index_find(table, name, len, hash);
    // Fetched before index_delete, which may move another entry into this slot.
    awk_hash_item *target = table->index[slot].item;
    if (!target)
        return;
    index_delete(table, slot);
    table->split_count = UINT32_MAX;
    for (awk_hash_item **link = &table->bucket[hash % table->buckets]; *link; link = &(*link)->next) {
        if (*link == target) {
            *link = target->next;
            break;
        }
    }
    table->count--;
    table->name_total -= len + 1;
    // Comes last, because the item may be freed or put up for reuse here.
    drop_item(table, target);
}

// Drops the items but keeps the buckets and index at the size they have reached, so refilling the
// table need not grow them again.
void awk_hash_clear(awk_hash_table *table)
{
    if (!table->count)
        return;
    for (unsigned i = 0; i < table->buckets; i++) {
        for (awk_hash_item *item = table->bucket[i], *next; item; item = next) {
            next = item->next;
            drop_item(table, item);
        }
        table->bucket[i] = nullptr;
    }
    table->count = 0;
    table->split_count = 0;
    table->name_total = 0;
    memset(table->index, 0, (size_t(1) << (32 - table->index_shift)) * sizeof(*table->index));
    table->index_used = 0;
}

// Accepts null. Clearing comes first because it walks the buckets that are freed next.
void awk_hash_free(awk_hash_table *table)
{
    if (!table)
        return;
    awk_hash_clear(table);
    free(table->bucket);
    free(table->index);
    free(table->split_items);
    free(table);
}

// ---- values

static void store_text(awk_value *v, const char *text, size_t len)
{
    // Empty text is held as a null pointer with length 0, so readers have to allow for null. The
    // buffer is kept for later use.
    if (len == 0) {
        v->text = nullptr;
        v->len = 0;
        return;
    }
    // Equal is already too small, since the closing NUL needs a byte. About an eighth is left
    // spare: 100 bytes get 100 + 1 + 12 + 8 = 121.
    if (len >= v->cap) {
        if (len > SIZE_MAX / 2)
            fatal_error("out of memory");
        // text may point into the old buffer (x = substr(x, 2)): copy before freeing.
        size_t cap = len + 1 + (len >> 3) + 8;
        char *fresh = static_cast<char *>(malloc_or_die(cap));
        memcpy(fresh, text, len);
        free(v->buf);
        v->buf = fresh;
        v->cap = cap;
    } else if (text != v->buf) {  // a value given its own text again (sub without a match)
        // The text may be a later part of this same buffer, so the two ranges can overlap.
        memmove(v->buf, text, len);
    }
    v->buf[len] = 0;
    v->text = v->buf;
    v->len = len;
}

// Assigns the empty text and keeps the buffer. Unlike the setters below, it runs no hook.
void awk_value_clear(awk_value *v)
{
    v->flags = (v->flags & awk_f_surviving) | awk_f_set;
    v->text = nullptr;
    v->len = 0;
}

// An alias leads to another value, so the table is freed only through the value that owns it. Only
// buf is freed as text, because text may point into the shared field buffer.
void awk_value_release(awk_value *v)
{
    if ((v->flags & (awk_f_array | awk_f_alias)) == awk_f_array && v->ptr) {
        awk_hash_free(static_cast<awk_hash_table *>(v->ptr));
        v->ptr = nullptr;
    }
    free(v->buf);
    v->buf = nullptr;
    v->cap = 0;
    v->text = nullptr;
    v->len = 0;
}

// Call this after the value is stored, as the hooks read the new value.
static inline void run_hook(awk_value *v)
{
    if (!(v->flags & awk_f_special))
        return;
    if (v == awk_g->v_record)  // once per record: not worth a call
        awk_g->record_split = false;
    else
        awk_special_variable_changed(v);
}

// Flags outside awk_f_surviving are dropped, so marks that described the old content do not carry
// over to the new text.
void awk_value_set_text(awk_value *v, const char *text, size_t len)
{
    v->flags = (v->flags & awk_f_surviving) | awk_f_set;
    store_text(v, text, len);
    run_hook(v);
}

// Swaps buffers instead of copying: v takes the bytes, and b gets v's old buffer, emptied, to fill
// again. The caller still owns what b holds afterwards.
void awk_value_take_buffer(awk_value *v, awk_buffer *b)
{
    // Empty text takes the copying path, which turns it into the null form.
    if (b->len == 0 || (v->flags & awk_f_array)) {
        awk_value_set_text(v, b->data, b->len);
        return;
    }
    v->flags = (v->flags & awk_f_surviving) | awk_f_set;
    char *old = v->buf;
    size_t old_cap = v->cap;
    v->buf = b->data;
    v->cap = b->cap;
    v->text = v->buf;
    v->len = b->len;
    b->data = old;
    b->cap = old ? old_cap : 0;
    b->len = 0;
    if (b->data)
        b->data[0] = 0;
    run_hook(v);
}

// The awk_f_input mark says the text may count as a number. awk_value_convert_number settles that
// and removes the mark when the text is not wholly numeric.
void awk_value_set_input_text(awk_value *v, const char *text, size_t len)
{
    v->flags = (v->flags & awk_f_surviving) | awk_f_set | awk_f_input;
    store_text(v, text, len);
    run_hook(v);
}

void awk_value_copy(awk_value *target, const awk_value *source)
{
    if (target != source) {
        // A never-set value stays never-set: it still compares as both "" and 0.
        uint32_t keep = target->flags & awk_f_surviving & ~awk_f_set;
        // awk_f_field_text is not passed on, since the target gets its own copy of the text and
        // does not point into the split buffer.
        uint32_t take = source->flags & ~(awk_f_surviving | awk_f_field_text);
        target->number = source->number;
        target->convfmt_generation = source->convfmt_generation;
        store_text(target, source->text, source->text ? source->len : 0);
        target->flags = keep | take | (source->flags & awk_f_set);
    }
    // Runs even when a value is assigned to itself, so x = x on a special variable still counts as
    // a change.
    run_hook(target);
}

// The text must end in NUL. *end is set just past the number, or to text itself when there is
// none, which lets a caller tell "0" from no number.
double awk_text_to_number(const char *text, const char **end)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
        p++;
    // A hex digit has to follow the x: "0x1f" gives 31, while "0xg" goes on to the decimal path
    // and gives 0 with *end at the x.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit(static_cast<unsigned char>(p[2]))) {
        char *stop;
        unsigned long long n = strtoull(p, &stop, 16);
        *end = stop;
        return static_cast<double>(n);
    }
    // Plain integers of up to 15 digits are exact in a double: no need for strtod.
    const char *q = p + (*p == '-' || *p == '+');
    if (*q >= '0' && *q <= '9') {
        uint64_t n = 0;
        const char *digits = q;
        while (*q >= '0' && *q <= '9' && q - digits < 16)
            n = n * 10 + static_cast<unsigned>(*q++ - '0');
        // "42abc" finishes here with 42 and *end at the a. A sixteenth digit, a point or an
        // exponent goes on to strtod, so "1e3" gives 1000.
        if (q - digits < 16 && *q != '.' && *q != 'e' && *q != 'E' && !(*q >= '0' && *q <= '9')) {
            *end = q;
            double d = static_cast<double>(n);
            return *p == '-' ? -d : d;
        }
    }
    char *stop;
    double d = strtod(p, &stop);
    *end = stop == p ? text : stop;
    return d;
}

// Stores the number found at the start of the text and marks it cached. Trailing junk does not
// matter for the number, only for whether input text counts as numeric.
double awk_value_convert_number(awk_value *v)
{
    v->number = 0;
    if (v->text && v->len) {
        const char *end;
        v->number = awk_text_to_number(v->text, &end);
        if (v->flags & awk_f_input) {
            bool numeric = end != v->text;
            // Trailing blanks are allowed: " 12 " stays numeric, while "12abc" keeps the number 12
            // but loses the mark and is treated as text.
            for (;;) {
                if (*end == ' ' || *end == '\t')
                    end++;
                else if (end[0] == '\\' && end[1] == '\n')
                    end += 2;
                else
                    break;
            }
            if (*end || !numeric)
                v->flags &= ~awk_f_input;
        }
    } else {
        // Empty input is not numeric, although its number is 0.
        v->flags &= ~awk_f_input;
    }
    v->flags |= awk_f_cached;
    return v->number;
}

// Cuts off the fraction and clamps to the 64-bit range; NaN becomes 0. Converting an out-of-range
// double with a plain cast would be undefined.
int64_t awk_to_int64(double number)
{
    if (number != number)
        return 0;
    // The bound is 2^63, which a double holds exactly; INT64_MAX has no exact double.
    if (number >= 9223372036854775808.0)
        return INT64_MAX;
    if (number <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(number);
}

// buf needs at least 21 bytes: a sign, 19 digits and the NUL. The returned length leaves out the
// NUL.
size_t awk_int_to_text(char *buf, int64_t value)
{
    char digits[24];
    // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude does not fit in
    // int64_t.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    size_t at = 0;
    if (value < 0)
        buf[at++] = '-';
    while (n)
        buf[at++] = digits[--n];
    buf[at] = 0;
    return at;
}

// NaN fails the first test and the infinities fail the range, so a number that passes can be cast
// to int64_t directly.
static bool integral_in_range(double number)
{
    return number == std::trunc(number) && number >= -9223372036854775808.0 &&
           number < 9223372036854775808.0;
}

// A format with exactly one conversion: flags, width and precision only between '%' and it.
// Returns the conversion letter and the span of the directive.
static char check_single_conversion(const char *format, size_t *start, size_t *end)
{
    // For "%.6g" the result is the letter g with start 0 and end 4, one past the letter.
    char letter = 0;
    for (size_t i = 0; format[i]; i++) {
        if (format[i] != '%')
            continue;
        if (format[i + 1] == '%') {
            i++;
            continue;
        }
        // Only one number is passed when formatting, so a second directive would have no argument.
        if (letter)
            awk_syntax_error("Invalid format specifier");
        size_t j = i + 1;
        // strchr also finds the closing NUL of its set, so the end of the format has to be ruled
        // out first, here and at the letter check.
        while (format[j] && strchr("-+ #0", format[j]))
            j++;
        while (isdigit(static_cast<unsigned char>(format[j])))
            j++;
        if (format[j] == '.') {
            j++;
            while (isdigit(static_cast<unsigned char>(format[j])))
                j++;
        }
        if (!format[j] || !strchr("diouxXeEfgG", format[j]))
            awk_syntax_error("Invalid format specifier");
        letter = format[j];
        *start = i;
        *end = j + 1;
        i = j;
    }
    if (!letter)
        awk_syntax_error("Invalid format specifier");
    return letter;
}

// Appends the directive [start, end) of format, applied to number, with the literal text
// around it ("%%" as "%"). Integer conversions take the 64-bit value.
static void format_number_directive(awk_buffer *out, const char *format, size_t start, size_t end,
                                    char letter, double number)
{
    // Before start a percent sign can only be the first of a "%%" pair, so its partner is skipped
    // without looking.
    for (size_t i = 0; i < start; i++) {
        awk_buffer_putc(out, format[i]);
        if (format[i] == '%')
            i++;
    }
    char spec[64];
    size_t n = end - start - 1;
    bool integer = strchr("diouxX", letter) != nullptr;
    // After the n bytes up to the letter there must be room for "ll", the letter and the NUL.
    if (n + 4 > sizeof(spec))
        awk_syntax_error("Invalid format specifier");
    memcpy(spec, format + start, n);
    size_t at = n;
    // The argument is a long long, so "%5d" has to become "%5lld".
    if (integer) {
        spec[at++] = 'l';
        spec[at++] = 'l';
    }
    spec[at++] = letter;
    spec[at] = 0;
    // The first try writes into the spare room. If the result is cut short, len has not moved, so
    // the second try overwrites it after the buffer has grown.
    for (int attempt = 0; attempt < 2; attempt++) {
        size_t room = out->cap - out->len;
        int written;
        if (!integer)
            written = snprintf(out->data + out->len, room, spec, number);
        else if (letter == 'd' || letter == 'i')
            written = snprintf(out->data + out->len, room, spec, static_cast<long long>(awk_to_int64(number)));
        else
            written = snprintf(out->data + out->len, room, spec,
                               static_cast<unsigned long long>(awk_to_int64(number)));
        if (written < 0)
            awk_syntax_error("Invalid format specifier");
        if (static_cast<size_t>(written) < room) {
            out->len += written;
            break;
        }
        awk_buffer_reserve(out, written + 1);
    }
    for (size_t i = end; format[i]; i++) {
        awk_buffer_putc(out, format[i]);
        if (format[i] == '%' && format[i + 1] == '%')
            i++;
    }
}

// Appends to out and returns the number of bytes added, not the total length.
size_t awk_number_to_text(awk_buffer *out, const char *format, double number, bool integer_rule)
{
    size_t before = out->len;
    if (!out->data)
        awk_buffer_reserve(out, 64);
    // The integer rule sets the format aside for whole numbers: 3.0 with "%.2f" gives "3", while
    // 3.5 gives "3.50".
    if (integer_rule && integral_in_range(number)) {
        char digits[24];
        awk_buffer_append(out, digits, awk_int_to_text(digits, static_cast<int64_t>(number)));
        return out->len - before;
    }
    size_t start, end;
    char letter = check_single_conversion(format, &start, &end);
    format_number_directive(out, format, start, end, letter, number);
    return out->len - before;
}

// Formats one printf directive (validated by the caller) with a number.
void awk_format_number_spec(awk_buffer *out, const char *spec, size_t spec_len, char letter, double number);
// spec is the directive up to but not including its letter. The rebuilt copy starts at 0 and ends
// at the NUL, so there is no surrounding text to add.
void awk_format_number_spec(awk_buffer *out, const char *spec, size_t spec_len, char letter, double number)
{
    char copy[64];
    if (spec_len + 2 > sizeof(copy))
        awk_syntax_error("Invalid format specifier");
    memcpy(copy, spec, spec_len);
    copy[spec_len] = letter;
    copy[spec_len + 1] = 0;
    format_number_directive(out, copy, 0, spec_len + 1, letter, number);
}

// For a number, awk_f_cached means the text is current, and convfmt_generation tells which CONVFMT
// it was made with. The result is never null: empty text comes back as "".
const char *awk_value_convert_string(awk_value *v)
{
    if ((v->flags & awk_f_number) &&
        (!(v->flags & awk_f_cached) || v->convfmt_generation != awk_g->convfmt_generation)) {
        // Whole numbers do not depend on CONVFMT, so no format has to be read and no temporary
        // buffer is needed.
        if (integral_in_range(v->number)) {
            char digits[24];
            store_text(v, digits, awk_int_to_text(digits, static_cast<int64_t>(v->number)));
            v->flags |= awk_f_cached;
            v->convfmt_generation = awk_g->convfmt_generation;
            return v->text ? v->text : "";
        }
        awk_buffer b = {};
        awk_number_to_text(&b, awk_value_string(awk_g->v_convfmt), v->number, true);
        store_text(v, b.data, b.len);
        free(b.data);
        v->flags |= awk_f_cached;
        v->convfmt_generation = awk_g->convfmt_generation;
    }
    return v->text ? v->text : "";
}

bool awk_is_numeric(awk_value *v)
{
    // The conversion has to come first, since it takes awk_f_input away from text that is not a
    // number. A value that was never set counts as numeric.
    awk_value_number(v);
    return (v->flags & (awk_f_number | awk_f_input)) || !(v->flags & awk_f_set);
}

// Input text "0" is numeric and therefore false, while "0" stored as plain text is true because it
// is not empty.
bool awk_value_true(awk_value *v)
{
    if (awk_is_numeric(v))
        return v->number != 0;
    return v->text && v->len;
}

// Keeps the low 32 bits of the clamped integer: -1 gives 4294967295 and 2^32 + 5 gives 5.
uint32_t awk_value_uint(awk_value *v)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(awk_to_int64(awk_value_number(v))));
}

// Follows aliases to the value that owns the table and creates the table there on first use, so
// that all aliases of it see the same array.
awk_hash_table *awk_value_as_array(awk_value *v)
{
    while (v->flags & awk_f_alias)
        v = static_cast<awk_value *>(v->ptr);
    if (!(v->flags & awk_f_array)) {
        v->flags |= awk_f_array;
        v->ptr = awk_hash_create();
    }
    return static_cast<awk_hash_table *>(v->ptr);
}

// Creates the variable if it is missing. The pointer survives growth of the table, but not removal
// of the variable.
awk_value *awk_global(const char *name)
{
    return &awk_hash_find_or_insert(awk_g->variables, name, strlen(name))->value;
}

void awk_set_special_text(awk_value *v, const char *text)
{
    awk_value_set_text(v, text, strlen(text));
}

void awk_set_errno(int error)
{
    awk_set_special_text(awk_g->v_errno, strerror(error));
}

// ---- special variables

void awk_special_variable_changed(awk_value *v)
{
    awk_state *g = awk_g;
    if (v == g->v_record) {  // first: it changes with every record
        g->record_split = false;
        return;
    }
    if (v == g->v_nf) {
        // Assigning NF cuts or extends the fields and joins them again with OFS: with the fields
        // a, b and c, NF = 2 makes $0 "a b".
        int64_t n = awk_to_int64(awk_value_number(v));
        if (n < 0)
            awk_syntax_error("NF set to negative value");
        awk_resize_fields(static_cast<size_t>(n));
        awk_buffer join = {};
        awk_buffer_reserve(&join, 64);
        const char *ofs = awk_value_string(g->v_ofs);
        size_t ofs_len = g->v_ofs->len;
        for (size_t i = 0; i < g->field_count; i++) {
            if (i)
                awk_buffer_append(&join, ofs, ofs_len);
            awk_value *f = &g->fields[i];
            const char *t = awk_value_string(f);
            // f->len is read after awk_value_string, which may only now have produced the text.
            awk_buffer_append(&join, t, f->len);
        }
        awk_value_set_text(g->v_record, join.data, join.len);
        free(join.data);
        // Storing $0 has just run its hook and cleared this flag. Without setting it again, the
        // joined text would be split anew and replace the fields.
        g->record_split = true;
    } else if (v == g->v_fs) {
        // the new separator applies from the next record on
        if (!g->record_split)
            awk_split_record();
        awk_make_splitter(awk_value_string(v), v->len, &g->fs_splitter);
    } else if (v == g->v_rs) {
        awk_make_splitter(awk_value_string(v), v->len, &g->rs_splitter);
        // An empty RS selects paragraph mode, in which a newline separates fields as well as FS
        // does.
        g->paragraph_mode = v->len == 0;
    } else if (v == g->v_ignorecase) {
        g->ignore_case = awk_value_true(v);
    } else if (v == g->v_convfmt) {
        // Makes the cached text of all numbers stale without visiting them, because
        // awk_value_convert_string compares generations.
        g->convfmt_generation++;
    } else if (v >= g->fields && v < g->fields + g->field_capacity) {
        // A changed field raises NF if needed: with NF 3, storing $5 makes it 5. NF is stored even
        // when it stays the same, and the NF branch is what rebuilds $0.
        size_t k = static_cast<size_t>(v - g->fields) + 1;
        double nf = awk_value_number(g->v_nf);
        awk_value_set_number(g->v_nf, nf > static_cast<double>(k) ? nf : static_cast<double>(k));
    }
}

// ---- splitting

void awk_make_splitter(const char *text, size_t len, awk_splitter *s)
{
    // The old expression goes first: awk_regex_free releases its contents, then the struct itself
    // is freed.
    if (s->regex) {
        awk_regex_free(s->regex);
        free(s->regex);
        s->regex = nullptr;
    }
    // Two or more bytes form a regular expression (4), a single space means runs of blanks (3),
    // another single byte stands for itself (1), and empty text (2) means single characters for
    // fields and paragraphs for records.
    if (len >= 2) {
        s->kind = 4;
        s->regex = static_cast<awk_regex *>(zalloc_or_die(sizeof(awk_regex)));
        // Both forms are compiled up front, so a change of IGNORECASE needs no recompiling.
        regcomp_or_die(&s->regex->exact, text, REG_EXTENDED);
        regcomp_or_die(&s->regex->icase, text, REG_EXTENDED | REG_ICASE);
        awk_regex_note_literal(s->regex, text, len);
    } else if (len == 1) {
        s->kind = text[0] == ' ' ? 3 : 1;
        s->ch = static_cast<unsigned char>(text[0]);
    } else {
        s->kind = 2;
    }
}

void awk_regex_note_literal(awk_regex *regex, const char *text, size_t len, bool extended)
{
    if (extended) {
        regex->decide[0] = byte_matcher_compile(text, len, REG_EXTENDED, false);
        regex->decide[1] = byte_matcher_compile(text, len, REG_EXTENDED | REG_ICASE, false);
    }
    // Set to 0 first, so that each early return below leaves the expression without a literal.
    regex->literal_len = 0;
    if (len == 0 || len > sizeof regex->literal)
        return;
    // Only plain ASCII text without operators can be searched as bytes: ", " qualifies, "a+" does
    // not.
    for (size_t i = 0; i < len; i++)
        if (static_cast<unsigned char>(text[i]) >= 0x80 || text[i] == 0 || strchr(".[]\\*^$+?(){}|", text[i]))
            return;
    memcpy(regex->literal, text, len);
    regex->literal_len = static_cast<uint8_t>(len);
}

// Frees what the struct holds but not the struct, which belongs to the caller.
void awk_regex_free(awk_regex *regex)
{
    regfree(&regex->exact);
    regfree(&regex->icase);
    for (byte_matcher *&m : regex->decide) {
        if (m)
            byte_matcher_free(m);
        m = nullptr;
    }
}

bool awk_regex_search(awk_regex *regex, const char *text, size_t len, regmatch_t *match, int nmatch, int flags)
{
    // Whether it matches is decided without regexec where the expression allows (it has no
    // anchors, so REG_NOTBOL and REG_NOTEOL change nothing); regexec then only finds where.
    if (!regex->literal_len)
        if (byte_matcher *m = regex->decide[awk_g->ignore_case ? 1 : 0]) {
            // A miss settles the search, and a hit is enough when the caller asks for no
            // positions.
            bool hit = byte_matcher_search(m, text, len);
            if (!hit || nmatch < 1)
                return hit;
        }
    regmatch_t whole[10];
    // regexec takes its range from match[0], so an array is needed even when the caller wants no
    // positions.
    if (nmatch < 1) {
        nmatch = 1;
        match = whole;
    }
    // The byte search is exact in case, so with IGNORECASE on the literal goes to regexec. A
    // literal has no groups, hence the -1 entries.
    if (regex->literal_len && !awk_g->ignore_case) {
        const char *hit = find_bytes(text, len, regex->literal, regex->literal_len);
        if (!hit)
            return false;
        match[0].rm_so = static_cast<regoff_t>(hit - text);
        match[0].rm_eo = match[0].rm_so + regex->literal_len;
        for (int i = 1; i < nmatch; i++)
            match[i].rm_so = match[i].rm_eo = -1;
        return true;
    }
    const regex_t *re = awk_g->ignore_case ? &regex->icase : &regex->exact;
    // Where the C library would skip to a byte that can start a match, a text without one
    // gives no match: regexec's own set-up costs more than the scan.
    size_t from = 0;
    if (re->fastmap && !re->translate && re->fastmap_accurate && !re->can_be_null && !re->fastmap[0]) {
        while (from < len && !re->fastmap[static_cast<unsigned char>(text[from])])
            from++;
        if (from == len)
            return false;
    }
    // With REG_STARTEND these two offsets bound the search, so the text may contain NUL bytes. The
    // offsets that come back still count from text.
    match[0].rm_so = static_cast<regoff_t>(from);
    match[0].rm_eo = static_cast<regoff_t>(len);
    return regexec(re, text, nmatch, match, flags | REG_STARTEND) == 0;
}

// Built at compile time. The index must be an unsigned char, or bytes above 0x7f could index below
// the array.
struct blank_table {
    bool is[256];
    constexpr blank_table() : is()
    {
        for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'})
            is[c] = true;
    }
};
static constexpr blank_table blanks;
static const bool *const blank_separator = blanks.is;

// Notes where the field ends and writes its NUL. The ends are offsets kept in one array for all
// splits, so a caller has to use them before the next split.
static inline void end_field(char *&o, const char *base, size_t count)
{
    awk_state *g = awk_g;
    if (count >= g->field_ends_cap) {
        size_t cap = g->field_ends_cap ? g->field_ends_cap * 2 : 64;
        g->field_ends = static_cast<size_t *>(realloc_or_die(g->field_ends, cap * sizeof(size_t)));
        g->field_ends_cap = cap;
    }
    g->field_ends[count] = static_cast<size_t>(o - base);
    *o++ = 0;
}

// Writes the fields into out one after another, each closed by a NUL, and returns their number.
// Their lengths come from field_ends.
size_t awk_split_text(const char *text, size_t len, awk_splitter *s, awk_buffer *out)
{
    out->len = 0;
    // In the worst case each byte is a field with its own NUL, plus one final NUL. end_field
    // relies on this room and does not grow out.
    awk_buffer_reserve(out, 2 * len + 3);
    char *o = out->data;
    const char *base = out->data;
    size_t count = 0;
    const char *p = text, *end = text + len;
    char second = awk_g->paragraph_mode ? '\n' : 0;
    switch (s->kind) {
    case 4: {
        if (!len)
            break;
        while (p < end) {
            const char *nl = second ? static_cast<const char *>(memchr(p, '\n', end - p)) : nullptr;
            size_t l = nl ? static_cast<size_t>(nl - p) : static_cast<size_t>(end - p);
            regmatch_t m[1];
            // After the first piece REG_NOTBOL keeps ^ from matching in mid-text. In paragraph
            // mode a match counts only if it starts no later than the next newline.
            if (awk_regex_search(s->regex, p, end - p, m, 1, p == text ? 0 : REG_NOTBOL) &&
                static_cast<size_t>(m[0].rm_so) <= l) {
                // An empty match at the current position would not advance, so one byte is taken
                // as the field.
                if (m[0].rm_eo == 0) {
                    *o++ = *p++;
                } else {
                    memcpy(o, p, m[0].rm_so);
                    o += m[0].rm_so;
                    p += m[0].rm_eo;
                }
                end_field(o, base, count++);
            } else {
                memcpy(o, p, l);
                o += l;
                p += l;
                if (p < end && *p == '\n' && second) {
                    p++;
                    end_field(o, base, count++);
                }
            }
        }
        // Closes the last field, which is empty when the text ends in a separator: "a::b::" split
        // by "::" gives a, b and an empty third field.
        end_field(o, base, count++);
        break;
    }
    case 2:
        for (; p < end; p++) {
            *o++ = *p;
            end_field(o, base, count++);
        }
        break;
    case 3:
        for (;;) {
            // Skipping blanks before each field means that leading and trailing ones make no empty
            // fields: "  a b " gives two.
            while (p < end && blank_separator[static_cast<unsigned char>(*p)])
                p++;
            if (p >= end)
                break;
            const char *start = p;
            while (p < end && !blank_separator[static_cast<unsigned char>(*p)])
                p++;
            memcpy(o, start, p - start);
            o += p - start;
            end_field(o, base, count++);
        }
        break;
    default: {
        if (!len)
            break;
        unsigned char c1 = s->ch, c2 = s->ch;
        // With IGNORECASE a letter separates in both cases, so "x" also splits at X.
        if (awk_g->ignore_case && isalpha(c1)) {
            c1 = static_cast<unsigned char>(toupper(c1));
            c2 = static_cast<unsigned char>(tolower(c1));
        }
        // One byte to look for allows memchr; two cases or the extra newline need the byte-by-byte
        // loop.
        if (c1 == c2 && !second) {
            for (;;) {
                const char *sep = static_cast<const char *>(memchr(p, c1, end - p));
                size_t n = sep ? static_cast<size_t>(sep - p) : static_cast<size_t>(end - p);
                memcpy(o, p, n);
                o += n;
                end_field(o, base, count++);
                if (!sep)
                    break;
                p = sep + 1;
            }
        } else {
            for (; p < end; p++) {
                unsigned char c = static_cast<unsigned char>(*p);
                if (c == c1 || c == c2 || (second && c == '\n'))
                    end_field(o, base, count++);
                else
                    *o++ = *p;
            }
            end_field(o, base, count++);
        }
        break;
    }
    }
    out->len = static_cast<size_t>(o - out->data);
    return count;
}

// Sets the number of fields but leaves NF and $0 to the caller. Growing moves the array, so
// pointers to fields taken before are no longer valid.
void awk_resize_fields(size_t n)
{
    awk_state *g = awk_g;
    if (n > g->field_capacity) {
        if (n > (SIZE_MAX / sizeof(awk_value)) - 17)
            fatal_error("out of memory");
        size_t cap = n + 16;
        awk_value *old = g->fields;
        auto *fresh = static_cast<awk_value *>(malloc_or_die(cap * sizeof(awk_value)));
        // The values are moved byte by byte together with their buffers, so the old array is freed
        // without releasing them.
        if (g->field_capacity)
            memcpy(fresh, old, g->field_capacity * sizeof(awk_value));
        for (size_t i = g->field_capacity; i < cap; i++)
            fresh[i] = awk_value{awk_f_special, 0, 0, nullptr, 0, nullptr, 0, nullptr};
        g->fields = fresh;
        g->field_capacity = cap;
        free(old);
    }
    // Fields past the new end become never set again but keep their buffers for later records.
    for (size_t i = n; i < g->field_count; i++) {
        g->fields[i].flags = awk_f_special;
        g->fields[i].text = nullptr;
        g->fields[i].len = 0;
    }
    g->field_count = n;
}

void awk_split_record()
{
    awk_state *g = awk_g;
    g->record_split = true;
    // Resets all fields of the previous record before the new ones are filled in.
    awk_resize_fields(0);
    const char *text = awk_value_string(g->v_record);
    size_t n = awk_split_text(text, g->v_record->len, &g->fs_splitter, &g->field_text);
    awk_resize_fields(n);
    size_t start = 0;
    for (size_t i = 0; i < n; i++) {
        awk_value *f = &g->fields[i];
        // Fields point into field_text without copying, so their text lasts until the next split.
        // As input text, they can count as numbers.
        f->flags = awk_f_special | awk_f_field_text | awk_f_set | awk_f_input;
        f->text = g->field_text.data + start;
        f->len = g->field_ends[i] - start;
        // Steps over the NUL: for "a b" the ends are 1 and 3, so the second field starts at 2 and
        // has length 1.
        start = g->field_ends[i] + 1;
    }
    awk_value *nf = g->v_nf;
    // NF is written directly, without its hook, which would join the fields and replace $0.
    nf->flags = (nf->flags & awk_f_surviving) | awk_f_set | awk_f_number;
    nf->number = static_cast<double>(n);
}

// Reading past NF gives an empty value and leaves NF alone. That value is shared and wiped on each
// such call, so it must not be kept across calls.
awk_value *awk_field_for_read(int64_t n)
{
    static awk_value empty;
    awk_state *g = awk_g;
    if (n == 0)
        return g->v_record;
    if (n < 0)
        awk_syntax_error("Negative field index");
    if (!g->record_split)
        awk_split_record();
    if (static_cast<uint64_t>(n) > g->field_count) {
        empty = awk_value{};
        return &empty;
    }
    return &g->fields[n - 1];
}

// Extends the fields up to n but leaves NF and $0 as they are; the hook updates them once a value
// is stored in the field.
awk_value *awk_field_for_write(int64_t n)
{
    awk_state *g = awk_g;
    if (n == 0)
        return g->v_record;
    if (n < 0)
        awk_syntax_error("Negative field index");
    if (!g->record_split)
        awk_split_record();
    if (static_cast<uint64_t>(n) > SIZE_MAX / 2)
        fatal_error("out of memory");
    if (static_cast<size_t>(n) > g->field_count)
        awk_resize_fields(static_cast<size_t>(n));
    return &g->fields[n - 1];
}

// ---- records

// Searches the unread data for the end of a record: its length and the separator's span,
// or false when more data is needed.
static bool find_record_end(awk_stream *s, size_t *rec_len, size_t *sep_len)
{
    awk_splitter *rs = &awk_g->rs_splitter;
    char *data = s->buf + s->start;
    size_t len = s->len;
    if (rs->kind == 4) {
        regmatch_t m[1];
        if (!awk_regex_search(rs->regex, data, len, m, 1, 0) || m[0].rm_eo == 0)
            return false;
        // A match that touches the end of the data might go on in the next read, so it counts only
        // at end of file.
        if (static_cast<size_t>(m[0].rm_eo) >= len && !s->eof)
            return false;
        *rec_len = m[0].rm_so;
        *sep_len = m[0].rm_eo - m[0].rm_so;
        return true;
    }
    if (rs->kind == 2) {
        size_t skip = 0;
        while (skip < len && data[skip] == '\n')
            skip++;
        // Newlines before a paragraph belong to no record. Dropping them moves start, so scanned,
        // which counts from start, begins again at 0.
        if (skip) {
            s->start += skip;
            s->len -= skip;
            data += skip;
            len -= skip;
            s->scanned = 0;
        }
        for (size_t i = s->scanned; i + 1 < len; i++) {
            if (data[i] == '\n' && data[i + 1] == '\n') {
                size_t j = i;
                while (j < len && data[j] == '\n')
                    j++;
                // The run of newlines may continue in data not read yet. For "a\nb\n\n\nc" the
                // record is 3 bytes long and the separator 3.
                if (j >= len && !s->eof) {
                    s->scanned = i;
                    return false;
                }
                *rec_len = i;
                *sep_len = j - i;
                return true;
            }
        }
        // The last byte is looked at again next time, as it may be the first newline of a pair.
        s->scanned = len ? len - 1 : 0;
        return false;
    }
    char c = rs->kind == 3 ? ' ' : static_cast<char>(rs->ch);
    size_t from = s->scanned;
    const char *hit = static_cast<const char *>(memchr(data + from, c, len - from));
    size_t limit = s->start + (hit ? static_cast<size_t>(hit - data) : len);
    // A NUL ends a record too. The data is searched for it once, not once per record: a
    // nonzero byte at nul_at is data that came after the last search.
    size_t nul = s->nul_at < s->start + from ? s->start + from : s->nul_at;
    // nul_at counts from the start of buf, unlike scanned. Whichever comes first, the separator
    // byte or a NUL, ends the record.
    if (nul < limit && s->buf[nul] != 0) {
        const char *at = static_cast<const char *>(memchr(s->buf + nul, 0, s->start + len - nul));
        nul = at ? static_cast<size_t>(at - s->buf) : s->start + len;
    }
    s->nul_at = nul;
    if (nul < limit)
        hit = s->buf + nul;
    if (!hit) {
        s->scanned = len;
        return false;
    }
    *rec_len = static_cast<size_t>(hit - data);
    *sep_len = 1;
    return true;
}

// Returns 1 for a record, 0 at the end and -1 at the end after a read error. Data already buffered
// is still handed out before the error is reported.
int awk_read_record(awk_stream *s, awk_value *target)
{
    awk_state *g = awk_g;
    if (!s->buf) {
        s->cap = 65536;
        s->buf = static_cast<char *>(malloc_or_die(s->cap));
        s->start = s->len = s->scanned = 0;
    }
    size_t rec_len = 0, sep_len = 0;
    for (;;) {
        // Tried again once eof is set, because some matches are accepted only then.
        if (s->len && find_record_end(s, &rec_len, &sep_len))
            break;
        if (s->eof) {
            if (!s->len)
                return s->read_error ? -1 : 0;
            rec_len = s->len;
            sep_len = 0;
            // The last paragraph loses its final newlines. They stay in the buffer, and the next
            // call skips them and reports the end.
            if (g->rs_splitter.kind == 2)
                while (rec_len && s->buf[s->start + rec_len - 1] == '\n')
                    rec_len--;
            break;
        }
        if (s->start) {
            memmove(s->buf, s->buf + s->start, s->len);
            // nul_at has to move with the data, while scanned already counts from start.
            s->nul_at = s->nul_at > s->start ? s->nul_at - s->start : 0;
            s->start = 0;
        }
        // Keeps at least 32768 bytes free for reading; the first growth takes 65536 to 65536 +
        // 32768 + 80 = 98384.
        if (s->cap - s->len < 32768) {
            if (s->cap > SIZE_MAX / 3)
                fatal_error("out of memory");
            size_t cap = s->cap + s->cap / 2 + 80;
            s->buf = static_cast<char *>(realloc_or_die(s->buf, cap));
            s->cap = cap;
        }
        // One byte is held back for the NUL written after the data.
        ssize_t n = read_eintr(s->fd, s->buf + s->len, s->cap - s->len - 1);
        if (n < 0) {
            awk_set_errno(errno);
            s->read_error = true;
            s->eof = true;
        } else if (n == 0) {
            s->eof = true;
        } else {
            s->len += static_cast<size_t>(n);
        }
        s->buf[s->len] = 0;
    }
    char *rec = s->buf + s->start;
    char saved = rec[rec_len];
    rec[rec_len] = 0;
    awk_value_set_input_text(target, rec, rec_len);
    // Put back before RT is compared, since this is the first byte of the separator or of the data
    // that follows.
    rec[rec_len] = saved;
    // RT is mostly the same separator record after record: set only when it changes.
    awk_value *rt = g->v_rt;
    // RT must still be plain text of the same length; a value the program stored there as a number
    // is replaced.
    bool same_rt = (rt->flags & (awk_f_number | awk_f_input | awk_f_set)) == awk_f_set && rt->len == sep_len &&
                   (sep_len == 1 ? rt->text[0] == rec[rec_len] : !sep_len || memcmp(rt->text, rec + rec_len, sep_len) == 0);
    if ((sep_len || rt->len) && !same_rt)
        awk_value_set_text(rt, rec + rec_len, sep_len);
    size_t used = rec_len + sep_len;
    if (used > s->len)
        used = s->len;
    s->start += used;
    s->len -= used;
    s->scanned = 0;
    // An empty buffer can start again at 0, which saves moving data before the next read.
    if (!s->len)
        s->start = s->nul_at = 0;
    return 1;
}

// ---- input files and operands

void awk_decode_escapes(const char *text, awk_buffer *out)
{
    // Replaces what out held. The result is never longer than the text, and a lone backslash at
    // the end is dropped.
    out->len = 0;
    awk_buffer_reserve(out, strlen(text) + 1);
    for (const char *p = text; *p;) {
        if (*p != '\\') {
            awk_buffer_putc(out, *p++);
            continue;
        }
        p++;
        if (!*p)
            break;
        const char *q = p;
        char c = parse_backslash_escape(&q);
        if (q == p) {  // not an escape it knows: the character itself
            c = *p;
            q = p + 1;
        }
        awk_buffer_putc(out, c);
        p = q;
    }
}

// Handles operands such as n=5, and returns false for one that is not an assignment so that the
// caller can open it as a file. The value is input text, so n compares as a number, and special
// variables run their hooks.
bool awk_assign_operand(const char *text)
{
    unsigned char c = static_cast<unsigned char>(*text);
    const char *eq = strchr(text, '=');
    if (!(isalnum(c) || c == '_') || !eq)
        return false;
    awk_buffer value = {};
    awk_decode_escapes(eq + 1, &value);
    awk_value *v = &awk_hash_find_or_insert(awk_g->variables, text, eq - text)->value;
    awk_value_set_input_text(v, value.data, value.len);
    free(value.data);
    return true;
}

// Does nothing without a current input. stdin is left open, but its stream struct and buffer are
// freed like any other.
static void close_main_input()
{
    awk_stream *s = awk_g->main_input;
    if (!s)
        return;
    if (s->file && s->file != stdin)
        fclose(s->file);
    free(s->buf);
    free(s);
    awk_g->main_input = nullptr;
}

// Records are read straight from fd, past stdio's own buffer; the FILE is kept for closing.
static awk_stream *new_input(FILE *f)
{
    auto *s = static_cast<awk_stream *>(zalloc_or_die(sizeof(awk_stream)));
    s->file = f;
    s->fd = fileno(f);
    return s;
}

// Closes the current input and opens the next operand, or returns null when there is none left.
// ARGIND, ARGC and ARGV are read afresh each time, so changes made by the program count.
awk_stream *awk_advance_input_file()
{
    awk_state *g = awk_g;
    close_main_input();
    for (;;) {
        double argind = awk_value_number(g->v_argind);
        if (argind + 1 >= awk_value_number(g->v_argc)) {
            // stdin is used only if no input was opened before. Assignments do not count as input,
            // so a command line with nothing but n=5 still reads stdin.
            if (g->main_input_started)
                return nullptr;
            g->main_input_started = true;
            awk_set_special_text(g->v_filename, "-");
            g->main_input = new_input(stdin);
            break;
        }
        awk_value_set_number(g->v_argind, argind + 1);
        const char *key = awk_value_string(g->v_argind);
        awk_value *arg = &awk_hash_find_or_insert(awk_value_as_array(g->v_argv), key, strlen(key))->value;
        const char *name = awk_value_string(arg);
        // Empty operands are passed over, and so are deleted ones, which the lookup above creates
        // again as empty.
        if (!*name || awk_assign_operand(name))
            continue;
        char *copy = strdup_or_die(name);
        FILE *f = open_input_stream_or_die(copy);
        g->main_input_started = true;
        g->main_input = new_input(f);
        awk_set_special_text(g->v_filename, copy);
        free(copy);
        break;
    }
    // FNR starts over with each input; NR is not touched here.
    awk_value_set_number(g->v_fnr, 0);
    return g->main_input;
}

// ---- start-up

void awk_state_init(char **envp)
{
    awk_g = static_cast<awk_state *>(zalloc_or_die(sizeof(awk_state)));
    applet_state_ptr = awk_g;
    awk_state *g = awk_g;
    g->seed = 1;
    g->variables = awk_hash_create();
    g->functions = awk_hash_create();
    g->streams = awk_hash_create();
    // The items of these two tables hold something other than values, which drop_item and
    // insertion have to know.
    g->functions->holds_other = g->streams->holds_other = true;
    g->params = awk_hash_create();
    // Each tail points at the head of its empty list, so the first rule can be added like any
    // later one.
    g->begin_tail = &g->begin_rules;
    g->main_tail = &g->main_rules;
    g->end_tail = &g->end_rules;
    g->source = "cmd. line";
    static const char names[] =
        "CONVFMT\0OFMT\0FS\0OFS\0ORS\0RS\0RT\0FILENAME\0SUBSEP\0$\0ARGIND\0ARGC\0ARGV\0ERRNO\0FNR\0NR\0"
        "NF\0IGNORECASE\0ENVIRON\0";
    static const char *const initial[] = {"%.6g", "%.6g", " ", " ", "\n", "\n", "", "", "\034", ""};
    // The order must match names, and the first ten must match initial; the remaining nine start
    // as the number 0.
    awk_value **slots[] = {&g->v_convfmt, &g->v_ofmt, &g->v_fs, &g->v_ofs, &g->v_ors, &g->v_rs,
                           &g->v_rt, &g->v_filename, &g->v_subsep, &g->v_record, &g->v_argind,
                           &g->v_argc, &g->v_argv, &g->v_errno, &g->v_fnr, &g->v_nr, &g->v_nf,
                           &g->v_ignorecase, &g->v_environ};
    const char *name = names;
    for (unsigned i = 0; i < 19; i++, name += strlen(name) + 1) {
        awk_value *v = awk_global(name);
        *slots[i] = v;
        if (i < 10)
            awk_set_special_text(v, initial[i]);
        else
            awk_value_set_number(v, 0);
    }
    // Flagged only after the initial values are stored, so no hook runs while the state is half
    // built. The splitters are therefore set by hand below.
    for (awk_value *v : {g->v_fs, g->v_rs, g->v_record, g->v_nf, g->v_ignorecase, g->v_convfmt})
        v->flags |= awk_f_special;
    awk_make_splitter(" ", 1, &g->fs_splitter);
    awk_make_splitter("\n", 1, &g->rs_splitter);
    // $0 is empty and there are no fields, so there is nothing to split yet.
    g->record_split = true;
    // The standard streams are entered under these names, so a lookup by name finds them already
    // open.
    const char *std_names[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    FILE *std_files[] = {stdin, stdout, stderr};
    for (int i = 0; i < 3; i++) {
        awk_hash_item *item = awk_hash_find_or_insert(g->streams, std_names[i], strlen(std_names[i]));
        item->stream = new_input(std_files[i]);
    }
    awk_hash_table *env = awk_value_as_array(g->v_environ);
    for (char **e = envp; e && *e; e++) {
        const char *eq = strchr(*e, '=');
        if (!eq)
            continue;
        // The name ends at the first equals sign; later ones belong to the value. Stored as input
        // text, a value such as 10 compares as a number.
        awk_value *v = &awk_hash_find_or_insert(env, *e, eq - *e)->value;
        awk_value_set_input_text(v, eq + 1, strlen(eq + 1));
    }
}
