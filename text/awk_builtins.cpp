// awk's builtin functions, dynamic patterns, sub/gsub/gensub and the printf formatter.
#include "text/awk.h"

#include "support/core.h"
#include "support/diagnostics.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <unistd.h>

// Carries out awk's builtin calls and formats text for printf-style directives. awk_builtin
// switches on the node's op, and its cases evaluate their own arguments and leave the answer in
// result. Evaluating one argument can run code that changes what another points into, so texts are
// either copied or, where the parser's pure flags allow, borrowed until the call is done. Patterns
// come from awk_as_regex, which hands out the literal compiled with the program or an entry of a
// small cache. For sub, gsub and gensub, substitute then builds the new text in a buffer whose
// storage passes to the destination. Lasting state sits in awk_g, the regex cache and one spare
// output buffer.
void awk_format_number_spec(awk_buffer *out, const char *spec, size_t spec_len, char letter, double number);

namespace {

// Evaluation may return a pointer to some other value and leave the temporary untouched, so the
// call to awk_value_release is skipped unless the temporary owns storage or holds an array.
inline void temp_release(awk_value *v)
{
    if (v->buf || (v->flags & awk_f_array))
        awk_value_release(v);
}

// Dynamic patterns are compiled once per distinct text; a few stay cached.
struct regex_cache_entry {
    // Owned copy of the pattern text; nullptr marks a free slot, which the lookup skips.
    char *text;
    // Part of the key, so texts that differ after an embedded NUL get separate entries although
    // regcomp reads both just up to that NUL.
    size_t len;
    awk_regex regex;
};
constexpr unsigned regex_cache_size = 16;
regex_cache_entry regex_cache[regex_cache_size];
unsigned regex_cache_next;

// Returns a pattern owned by the cache, which the caller must not free. It stays valid until a
// later miss reuses its slot, so finish with it before evaluating anything that may compile
// another pattern.
awk_regex *dynamic_regex(const char *text, size_t len)
{
    for (regex_cache_entry &e : regex_cache)
        if (e.text && e.len == len && memcmp(e.text, text, len) == 0)
            return &e.regex;
    regex_cache_entry &e = regex_cache[regex_cache_next];
    // Slots are replaced in turn, 0 to 15 and then 0 again; a hit does not protect its entry from
    // being the next to go.
    regex_cache_next = (regex_cache_next + 1) % regex_cache_size;
    if (e.text) {
        awk_regex_free(&e.regex);
        free(e.text);
        // Empties the slot before compiling. The steps below can leave through a fatal error, and
        // a slot that still had its text would then match a lookup while its regex is already
        // released. For the same reason the new text is stored after both compilations have
        // succeeded.
        e.text = nullptr;
    }
    if (regex_too_complex(text, strlen(text), REG_EXTENDED))  // not retried as a basic pattern
        fatal_error("bad regex '%s': %s", text, regex_too_complex_text);
    bool extended = true;
    if (regcomp(&e.regex.exact, text, REG_EXTENDED) == 0) {
        if (regcomp(&e.regex.icase, text, REG_EXTENDED | REG_ICASE) != 0) {
            // The exact form compiled as extended but the case-blind one did not. Falling back to
            // basic syntax here also clears extended, so that no matcher is derived for a pair
            // whose two halves follow different syntaxes.
            regcomp_or_die(&e.regex.icase, text, REG_ICASE);
            extended = false;
        }
    } else {
        extended = false;
        // what extended syntax rejects (an unbalanced "{") may still be a basic pattern
        regcomp_or_die(&e.regex.exact, text, 0);
        regcomp_or_die(&e.regex.icase, text, REG_ICASE);
    }
    e.text = strndup_or_die(text, len);
    e.len = len;
    // Measured with strlen rather than len because regcomp stopped at the first NUL too; the noted
    // literal must describe the same bytes as the compiled pattern.
    awk_regex_note_literal(&e.regex, text, strlen(text), extended);
    return &e.regex;
}

// Walks the argument list from index 0 and gives nullptr past its end, which is how the callers
// recognise an omitted optional argument.
awk_node *argument(awk_node *n, int i)
{
    awk_node *a = n->a;
    while (a && i--)
        a = a->next;
    return a;
}

// Finds the value behind an array name without evaluating the node, since evaluation would treat
// it as a scalar. A parameter lives in the running call's frame; what comes back may be an alias
// or not yet an array, so callers pass it on to awk_value_as_array.
awk_value *array_of(awk_node *n)
{
    if (n && (n->kind == ak_var || n->kind == ak_var_nf))
        return n->value;
    if (n && n->kind == ak_param)
        return &awk_g->frame[n->index];
    awk_error_at(n, "Not an array");
}

// The text of a value, copied so that later evaluations cannot change it.
char *text_copy(awk_node *n, size_t *len)
{
    awk_value temp = {};
    awk_value *v = awk_evaluate(n, &temp);
    // The conversion has to come before v->len is read: a number has no text or length until
    // awk_value_string makes them.
    const char *t = awk_value_string(v);
    *len = v->len;
    // One byte more than the length, for a terminator: the copy goes to functions that expect a C
    // string, such as sscanf, strftime and system.
    char *copy = static_cast<char *>(malloc_or_die(v->len + 1));
    memcpy(copy, t, v->len);
    copy[v->len] = 0;
    temp_release(&temp);
    return copy;
}

// The text of an argument; copied only when a later evaluation could change it.
struct text_argument {
    const char *text;
    size_t len;
    // The copy to free, or nullptr when text is borrowed from a constant, a variable or temp.
    char *owned;
    awk_value temp;
};

// Pass stable as true just when nothing evaluated before drop_text can alter the text; it may then
// point straight into a variable. A numeric constant takes the quick path under that condition
// alone, as its text is made by a conversion that depends on CONVFMT, and a later evaluation could
// assign that.
void take_text(awk_node *n, bool stable, text_argument *arg)
{
    *arg = text_argument{};
    // A string constant, the common replacement, never changes: nothing to evaluate or copy.
    if (n->kind == ak_const && (stable || !(n->value->flags & awk_f_number))) {
        arg->text = awk_value_string(n->value);
        arg->len = n->value->len;
        return;
    }
    if (!stable) {
        arg->owned = text_copy(n, &arg->len);
        arg->text = arg->owned;
        return;
    }
    // The result may be temp itself or a value living elsewhere. temp must therefore stay alive as
    // long as arg->text is in use, and drop_text releases it.
    awk_value *v = awk_evaluate(n, &arg->temp);
    arg->text = awk_value_string(v);
    arg->len = v->len;
}

void drop_text(text_argument *arg)
{
    if (arg->owned)
        free(arg->owned);
    temp_release(&arg->temp);
}

// An omitted argument counts as pure: it has nothing to evaluate and so cannot disturb a borrowed
// text.
inline bool pure(const awk_node *n)
{
    return !n || n->pure;
}

double number_of(awk_node *n)
{
    awk_value temp = {};
    // The number is taken out before the release, because the evaluated value may be temp.
    double d = awk_value_number(awk_evaluate(n, &temp));
    temp_release(&temp);
    return d;
}

// Appends the replacement for one match of sub/gsub/gensub: "&" is the match, "\&" a
// literal "&", "\\&" a backslash and the match; with groups "\N" is sub-match N.
void append_replacement(awk_buffer *out, const char *repl, const char *text, regmatch_t *m, bool groups)
{
    unsigned backslashes = 0;
    for (const char *r = repl; *r; r++) {
        char c = *r;
        if (c == '\\') {
            // Backslashes are written at once and counted. How many of them should stay is known
            // when the next character turns out to be "&", a group digit or something ordinary; in
            // the last case they all stay.
            awk_buffer_putc(out, c);
            backslashes++;
            continue;
        }
        bool amp = c == '&';
        bool digit = groups && c >= '0' && c <= '9';
        if (!amp && !digit) {
            awk_buffer_putc(out, c);
            backslashes = 0;
            continue;
        }
        // Takes back half of the backslashes just written, rounded up, and the parity then
        // decides. One before "&": drop 1, none left, odd, so a plain "&". Two: drop 1, one left,
        // even, so a backslash and the match. Three: drop 2, one left, and a plain "&".
        size_t drop = (backslashes + 1) / 2;
        out->len -= drop;
        out->data[out->len] = 0;
        // A digit works the other way round from "&": it needs an odd number of backslashes to
        // name a group. "\1" inserts group 1, while "1" stays a 1 and "\\1" gives the two
        // characters "\1".
        if ((amp && backslashes % 2 == 0) || (digit && backslashes % 2 == 1)) {
            int k = amp ? 0 : c - '0';
            // A group that took no part in the match has offset -1 and adds nothing.
            if (m[k].rm_so >= 0)
                awk_buffer_append(out, text + m[k].rm_so, m[k].rm_eo - m[k].rm_so);
        } else {
            awk_buffer_putc(out, c);
        }
        backslashes = 0;
    }
}

// which 0: every match; n: only the nth. Returns the number of matches seen.
int substitute(awk_node *pattern, const char *repl, int64_t which, const char *text, size_t len,
               awk_buffer *out, bool groups)
{
    bool is_scratch;
    // The pattern is evaluated here, after the caller has fetched the other texts. That is why the
    // caller's stability test looks at the pattern node. Nothing below evaluates awk code, so the
    // regex cannot be replaced in the cache while in use.
    awk_regex *re = awk_as_regex(pattern, nullptr, &is_scratch);
    int count = 0;
    size_t at = 0;
    int flags = 0;
    bool after_match = false;  // an empty match right after a match is no new match
    // A replacement without "&" and backslashes is copied as it stands.
    size_t repl_len = 0;
    while (repl[repl_len] && repl[repl_len] != '\\' && repl[repl_len] != '&')
        repl_len++;
    bool plain_repl = !repl[repl_len];
    if (re->literal_len && plain_repl && !awk_g->ignore_case) {
        // A string pattern never matches empty: the hits follow one another. Most patterns
        // are one character: memchr without the general search's setup.
        auto next_hit = [&](size_t from) {
            return re->literal_len == 1 ? static_cast<const char *>(memchr(text + from, re->literal[0], len - from))
                                        : find_bytes(text + from, len - from, re->literal, re->literal_len);
        };
        const char *hit = next_hit(0);
        // out is left untouched; a count of 0 tells the caller to use the original text.
        if (!hit)
            return 0;
        awk_buffer_reserve(out, len + 16);
        if (re->literal_len == 1 && repl_len == 1 && which <= 0) {
            // One byte for another: a single pass, without a search per hit.
            size_t start = static_cast<size_t>(hit - text);
            awk_buffer_append(out, text, start);
            // The loop below writes straight into the buffer without append's checks, so the room
            // for the remaining bytes and the terminator must exist beforehand.
            awk_buffer_reserve(out, len - start + 1);
            char *o = out->data + out->len;
            const char want = re->literal[0], put = repl[0];
            for (size_t i = start; i < len; i++) {
                bool same = text[i] == want;
                count += same;
                o[i - start] = same ? put : text[i];
            }
            out->len += len - start;
            out->data[out->len] = 0;
            return count;
        }
        for (;; hit = next_hit(at)) {
            if (!hit)
                break;
            size_t start = static_cast<size_t>(hit - text);
            count++;
            bool replace = which <= 0 || count >= which;
            // A hit before the wanted one is copied along with the text in front of it. With "a"
            // to "x", which 2 and "banana": the first hit copies "ba", the second copies "n" and
            // adds "x", and the tail "na" makes "banxna".
            awk_buffer_append(out, text + at, replace ? start - at : start + re->literal_len - at);
            if (replace)
                awk_buffer_append(out, repl, repl_len);
            at = start + re->literal_len;
            if (which > 0 && count == which)
                break;
        }
        if (count && at < len)
            awk_buffer_append(out, text + at, len - at);
        return count;
    }
    awk_buffer_reserve(out, len + 16);
    regmatch_t m[10];
    // at may equal len, so that a pattern able to match empty gets its turn at the end of the
    // text. Replacing x* by "-" in "abc" gives "-a-b-c-" with a count of 4.
    while (at <= len) {
        if (!awk_regex_search(re, text + at, len - at, m, 10, flags))
            break;
        // Steps over an empty match that touches the previous match. With x* to "-" in "axb", the
        // "x" is replaced, the empty match right before "b" is ignored and "b" is copied, giving
        // "-a-b-" and a count of 3.
        if (m[0].rm_eo == 0 && after_match) {
            after_match = false;
            if (at >= len)
                break;
            awk_buffer_putc(out, text[at++]);
            // From here on the search starts inside the text, so "^" must not match at its start.
            flags = REG_NOTBOL;
            continue;
        }
        awk_buffer_append(out, text + at, m[0].rm_so);
        count++;
        if ((which <= 0 || count >= which) && plain_repl) {
            awk_buffer_append(out, repl, repl_len);
        } else if (which <= 0 || count >= which) {
            // The search reported offsets from text + at, while append_replacement reads from the
            // start of text. The groups are shifted for the call and shifted back afterwards, as
            // the code below works with relative offsets again.
            for (regmatch_t &g : m)
                if (g.rm_so >= 0) {
                    g.rm_so += static_cast<regoff_t>(at);
                    g.rm_eo += static_cast<regoff_t>(at);
                }
            append_replacement(out, repl, text, m, groups);
            for (regmatch_t &g : m)
                if (g.rm_so >= 0) {
                    g.rm_so -= static_cast<regoff_t>(at);
                    g.rm_eo -= static_cast<regoff_t>(at);
                }
        } else {
            awk_buffer_append(out, text + at + m[0].rm_so, m[0].rm_eo - m[0].rm_so);
        }
        bool empty = m[0].rm_eo == m[0].rm_so;
        at += m[0].rm_eo;
        flags = REG_NOTBOL;
        if (which > 0 && count == which)
            break;
        // An empty match does not move at forward. One character is copied and passed by hand,
        // otherwise the same empty match would be found forever.
        if (empty) {
            if (at >= len) {
                at = len + 1;
                break;
            }
            awk_buffer_putc(out, text[at++]);
            after_match = false;
        } else {
            after_match = true;
        }
    }
    // Without a match the text is the answer: the caller takes it as it is.
    if (count && at < len)
        awk_buffer_append(out, text + at, len - at);
    return count;
}

// Formats one %c or %s directive through snprintf. spec is the directive from "%" up to but not
// including the letter, which is added here. text is used for %s and ch for %c; the other one is
// ignored.
void text_directive(awk_buffer *out, const char *spec, size_t spec_len, char letter, const char *text, int ch)
{
    char fmt[64];
    // Room is needed for the letter and the terminator, so a spec of at most 62 bytes is accepted.
    if (spec_len + 2 > sizeof(fmt))
        awk_syntax_error("Invalid format specifier");
    memcpy(fmt, spec, spec_len);
    fmt[spec_len] = letter;
    fmt[spec_len + 1] = 0;
    // The first try uses the room at hand. snprintf reports the full length even when it had to
    // cut, so the second try follows a reservation that is large enough.
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!out->data || out->cap - out->len < 2)
            awk_buffer_reserve(out, 64);
        size_t room = out->cap - out->len;
        int written = letter == 'c' ? snprintf(out->data + out->len, room, fmt, ch)
                                    : snprintf(out->data + out->len, room, fmt, text);
        if (written < 0)
            awk_syntax_error("Invalid format specifier");
        // Must be strictly less, because written does not count the terminator. Adding written
        // rather than a strlen also keeps a NUL byte produced by %c.
        if (static_cast<size_t>(written) < room) {
            out->len += written;
            return;
        }
        awk_buffer_reserve(out, written + 1);
    }
}

int64_t do_mktime(awk_node *n)
{
    if (!n)
        return -1;
    size_t len;
    char *text = text_copy(n, &len);
    int64_t r = awk_mktime(text);
    free(text);
    return r;
}

int64_t truncated(double d)
{
    return awk_to_int64(d);
}

}  // namespace

// The regex returned is borrowed, from the program or from the cache, and is_scratch is set to
// false, so callers have nothing to release.
awk_regex *awk_as_regex(awk_node *n, awk_regex *, bool *is_scratch)
{
    *is_scratch = false;
    if (n->kind == ak_regex)
        return n->regex;
    awk_value temp = {};
    awk_value *v = awk_evaluate(n, &temp);
    const char *text = awk_value_string(v);
    awk_regex *re = dynamic_regex(text, v->len);
    temp_release(&temp);
    return re;
}

int64_t awk_mktime(const char *text)
{
    unsigned year, month, day, hour, minute, second;
    // The seventh field is optional; -1 leaves it to mktime to work out whether daylight saving
    // time applies.
    int dst = -1;
    if (sscanf(text, "%u %u %u %u %u %u %d", &year, &month, &day, &hour, &minute, &second, &dst) < 6)
        return -1;
    // The wide limits are deliberate: mktime normalises fields beyond their usual range, so month
    // 14 of 2024 becomes February 2025. The limits keep the values within int, and they also
    // reject negative input, which %u turns into a huge unsigned number.
    if (month == 0 || year < 1900 || year > 1000000 || month > 100000 || day > 100000 ||
        hour > 100000 || minute > 10000000 || second > 100000000)
        return -1;
    struct tm tm = {};
    tm.tm_year = static_cast<int>(year) - 1900;
    tm.tm_mon = static_cast<int>(month) - 1;
    tm.tm_mday = static_cast<int>(day);
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_sec = static_cast<int>(second);
    tm.tm_isdst = dst;
    return static_cast<int64_t>(mktime(&tm));
}

// Appends to out, with the first argument as the format and the rest as its values. out has
// storage on return even if nothing was written.
void awk_format(awk_node *args, awk_buffer *out)
{
    if (!out->data)
        awk_buffer_reserve(out, 64);
    if (!args)
        return;
    size_t flen;
    // Copied because evaluating the arguments during the loop may change the variable that holds
    // the format.
    char *format = text_copy(args, &flen);
    awk_node *next = args->next;
    const char *p = format, *end = format + flen;
    while (p < end) {
        // literal text up to a directive
        while (p < end && !(p[0] == '%' && p[1] != '%')) {
            awk_buffer_putc(out, *p);
            p += p[0] == '%' ? 2 : 1;
        }
        if (p >= end)
            break;
        const char *spec = p++;
        while (p < end && strchr("-+ #0", *p))
            p++;
        while (p < end && isdigit(static_cast<unsigned char>(*p)))
            p++;
        if (p < end && *p == '.') {
            p++;
            while (p < end && isdigit(static_cast<unsigned char>(*p)))
                p++;
        }
        // Gives "*" its own message; the next test would otherwise reject it as a general format
        // error.
        for (const char *q = p; q < end && !isalpha(static_cast<unsigned char>(*q)); q++)
            if (*q == '*')
                awk_syntax_error("%*x formats are not supported");
        // Length modifiers are refused here as well: in "%ld" the "l" is not in the list.
        if (p >= end || !strchr("csdiouxXeEfgG", *p))
            awk_syntax_error("Invalid format specifier");
        char letter = *p++;
        // Leaves out the letter: "%-5.2f" has a spec_len of 5.
        size_t spec_len = static_cast<size_t>(p - 1 - spec);
        awk_value temp = {};
        // With no argument left, v stays on the zeroed temporary, so a surplus %s prints an empty
        // string.
        awk_value *v = &temp;
        if (next) {
            v = awk_evaluate(next, &temp);
            next = next->next;
        }
        if (letter == 'c') {
            // A numeric value prints as the character with that code, cut to one byte: 321 & 0xff
            // is 65, an "A". Other values print their first byte.
            if (awk_is_numeric(v)) {
                text_directive(out, spec, spec_len, 'c', nullptr,
                               static_cast<unsigned char>(truncated(v->number) & 0xff));
            } else {
                const char *t = awk_value_string(v);
                if (*t)
                    text_directive(out, spec, spec_len, 'c', nullptr, static_cast<unsigned char>(*t));
                else
                    text_directive(out, spec, spec_len, 's', "", 0);
            }
        } else if (letter == 's') {
            text_directive(out, spec, spec_len, 's', awk_value_string(v), 0);
        } else {
            awk_format_number_spec(out, spec, spec_len, letter, awk_value_number(v));
        }
        temp_release(&temp);
    }
    // Arguments the format does not use are still evaluated, for their side effects.
    for (; next; next = next->next) {
        awk_value temp = {};
        awk_evaluate(next, &temp);
        temp_release(&temp);
    }
    free(format);
}

// Arguments are evaluated inside the cases rather than up front, since some are array names,
// patterns or assignment targets. The return value is result itself.
awk_value *awk_builtin(awk_node *n, awk_value *result)
{
    // Smallest argument count per builtin, indexed by awk_builtin_id; the order must follow that
    // enum, the simple builtins starting on the second row.
    static const uint8_t minimum[] = {2, 2, 2, 2, 2, 0, 0, 1, 1, 3, 2, 2, 2, 1, 2, 2, 2, 2,
                                      0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1};
    awk_state *g = awk_g;
    uint8_t id = n->op;
    if (n->count < minimum[id])
        awk_error_at(n, "Too few arguments for builtin");
    awk_node *a1 = argument(n, 0), *a2 = argument(n, 1), *a3 = argument(n, 2);
    switch (id) {
    case ab_atan2: case ab_cos: case ab_exp: case ab_log: case ab_sin: case ab_sqrt:
        awk_error_at(n, "Math support is not compiled in");
    case ab_index: {
        size_t sl, tl;
        char *s = text_copy(a1, &sl);
        char *t = text_copy(a2, &tl);
        // Positions count from 1 in bytes, and 0 means not found: index("banana", "nan") is 3. An
        // empty search text also gives 0.
        size_t found = 0;
        if (tl && tl <= sl)
            for (size_t i = 0; i + tl <= sl; i++)
                if (g->ignore_case ? strncasecmp(s + i, t, tl) == 0 : memcmp(s + i, t, tl) == 0) {
                    found = i + 1;
                    break;
                }
        free(s);
        free(t);
        awk_value_set_number(result, static_cast<double>(found));
        break;
    }
    case ab_match: {
        size_t sl;
        char *s = text_copy(a1, &sl);
        bool scratch;
        awk_regex *re = awk_as_regex(a2, nullptr, &scratch);
        regmatch_t m[1];
        // These are the answers without a match: RSTART 0 and RLENGTH -1. For "foobar" and /o+/
        // the offsets 1 and 3 give RSTART 2 and RLENGTH 2.
        double start = 0, length = -1;
        if (awk_regex_search(re, s, sl, m, 1, 0)) {
            start = m[0].rm_so + 1;
            length = m[0].rm_eo - m[0].rm_so;
        }
        free(s);
        awk_value_set_number(awk_global("RSTART"), start);
        awk_value_set_number(awk_global("RLENGTH"), length);
        awk_value_set_number(result, start);
        break;
    }
    case ab_split: {
        text_argument arg;
        // the array's elements go before the fields are stored: an element as source is copied
        take_text(a1, pure(a3) && a1->kind != ak_elem && a1->kind != ak_param_elem, &arg);
        const char *s = arg.text;
        size_t sl = arg.len;
        awk_splitter *splitter = &g->fs_splitter;
        awk_splitter literal = {};
        if (a3 && a3->kind == ak_regex) {
            // Kind 4 with the literal's own regex. This splitter merely borrows it and lives for
            // this call, so nothing is freed.
            literal.kind = 4;
            literal.regex = a3->regex;
            splitter = &literal;
        } else if (a3) {
            text_argument sep;
            take_text(a3, true, &sep);
            // The last separator's splitter is kept: programs split with one separator over and
            // over, and a pattern would be compiled again at every call.
            awk_splitter *scratch = &g->scratch_splitter;
            if (!scratch->source || scratch->source_len != sep.len ||
                memcmp(scratch->source, sep.text, sep.len) != 0) {
                free(scratch->source);
                scratch->source = strndup_or_die(sep.text, sep.len);
                scratch->source_len = sep.len;
                awk_make_splitter(scratch->source, sep.len, scratch);
            }
            drop_text(&sep);
            splitter = scratch;
        }
        awk_hash_table *table = awk_value_as_array(array_of(a2));
        awk_buffer &fields = g->split_text;  // kept for the next split
        size_t count = awk_split_text(s, sl, splitter, &fields);
        // An array that holds exactly a previous split's keys keeps its elements (and their
        // order in the buckets, which is the order a fresh split would give them).
        size_t old = table->split_count == table->count ? table->count : 0;
        if (!old)
            awk_hash_clear(table);
        // Drops the keys beyond the new count: after a split into 5, one into 3 removes "4" and
        // "5" and overwrites the rest.
        for (size_t i = count; i < old; i++) {
            char key[24];
            awk_hash_remove(table, key, awk_int_to_text(key, static_cast<int64_t>(i + 1)));
        }
        // Grown by half more than needed, so repeated splits rarely reallocate. The pointers of
        // the kept elements survive the realloc.
        if (count > table->split_items_cap) {
            table->split_items_cap = count + count / 2 + 8;
            table->split_items = static_cast<awk_hash_item **>(
                realloc_or_die(table->split_items, table->split_items_cap * sizeof(awk_hash_item *)));
        }
        size_t start = 0;
        for (size_t i = 0; i < count; i++) {
            // The kept elements are found without making and hashing their keys.
            awk_hash_item *item = i < old ? table->split_items[i] : nullptr;
            if (!item) {
                char key[24];
                size_t kl = awk_int_to_text(key, static_cast<int64_t>(i + 1));
                item = awk_hash_find_or_insert(table, key, kl);
                table->split_items[i] = item;
            }
            // A field's end offset is also where its NUL lies, so the next field starts one
            // further. "a" and "bc" are stored with ends 1 and 4: lengths 1 - 0 and 4 - 2.
            size_t l = g->field_ends[i] - start;
            awk_value_set_input_text(&item->value, fields.data + start, l);
            start = g->field_ends[i] + 1;
        }
        // Marks the keys as exactly 1 to count, which is what the next split tests before reusing
        // the elements.
        table->split_count = table->count;
        drop_text(&arg);
        awk_value_set_number(result, static_cast<double>(count));
        break;
    }
    case ab_substr: {
        text_argument arg;
        take_text(a1, pure(a2) && pure(a3), &arg);
        const char *s = arg.text;
        size_t l = arg.len;
        // From awk's position, counted from 1, to an offset. Start and count are then limited to
        // the text: substr("hello", 4, 10) has offset 3 and its count cut to 2, giving "lo".
        int64_t i = truncated(number_of(a2) - 1);
        if (i > static_cast<int64_t>(l))
            i = static_cast<int64_t>(l);
        if (i < 0)
            i = 0;
        int64_t count = a3 ? truncated(number_of(a3)) : static_cast<int64_t>(l) - i;
        if (count < 0)
            count = 0;
        if (count > static_cast<int64_t>(l) - i)
            count = static_cast<int64_t>(l) - i;
        // result is set before drop_text, which may free the storage that s points into.
        awk_value_set_text(result, s + i, static_cast<size_t>(count));
        drop_text(&arg);
        break;
    }
    case ab_strftime: {
        size_t fl = 0;
        char *fmt = a1 ? text_copy(a1, &fl) : strdup_or_die("%a %b %d %H:%M:%S %Z %Y");
        time_t t = a2 ? static_cast<time_t>(truncated(number_of(a2))) : time(nullptr);
        struct tm tm;
        // Stays 0 when the time cannot be converted, and strftime returns 0 when the output does
        // not fit in the conversion buffer; both give an empty result.
        size_t len = 0;
        if (localtime_r(&t, &tm))
            len = strftime(g->conversion, sizeof(g->conversion), fmt, &tm);
        awk_value_set_text(result, g->conversion, len);
        free(fmt);
        break;
    }
    case ab_mktime:
        awk_value_set_number(result, static_cast<double>(do_mktime(a1)));
        break;
    case ab_tolower:
    case ab_toupper: {
        size_t l;
        char *s = text_copy(a1, &l);
        for (size_t i = 0; i < l; i++) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            // Changes ASCII letters by their fixed distance of 32 whatever the locale; other
            // bytes, including those of multibyte characters, pass unchanged.
            if (id == ab_tolower && c >= 'A' && c <= 'Z')
                s[i] = static_cast<char>(c + 32);
            else if (id == ab_toupper && c >= 'a' && c <= 'z')
                s[i] = static_cast<char>(c - 32);
        }
        awk_value_set_text(result, s, l);
        free(s);
        break;
    }
    case ab_gensub:
    case ab_gsub:
    case ab_sub: {
        size_t tl;
        int64_t which = id == ab_gsub ? 0 : 1;
        awk_node *target = id == ab_gensub ? argument(n, 3) : a3;
        // The pattern is evaluated last, inside substitute. If it may have side effects, the
        // replacement and the target text must be copies.
        bool stable_pattern = a1->kind == ak_regex || a1->pure;
        text_argument repl_arg;
        take_text(a2, stable_pattern && pure(target) && (id != ab_gensub || pure(a3)), &repl_arg);
        const char *repl = repl_arg.text;
        if (id == ab_gensub) {
            size_t hl;
            char *how = text_copy(a3, &hl);
            which = (how[0] == 'g' || how[0] == 'G') ? 0 : truncated(number_of(a3));
            free(how);
        }
        text_argument text_arg = {};
        if (target) {
            take_text(target, stable_pattern, &text_arg);
        } else {
            text_arg.text = awk_value_string(g->v_record);
            text_arg.len = g->v_record->len;
            // $0 is borrowed as it stands unless evaluating the pattern could change it.
            if (!stable_pattern) {
                text_arg.owned = strndup_or_die(text_arg.text, text_arg.len);
                text_arg.text = text_arg.owned;
            }
        }
        const char *text = text_arg.text;
        tl = text_arg.len;
        // One buffer serves call after call, unless the evaluation of the pattern or the
        // target substitutes too. It stays in its static home, so that a fatal jump loses nothing.
        static awk_buffer spare;
        static bool spare_taken;
        awk_buffer own = {};
        bool borrowed = !spare_taken;
        awk_buffer *out = borrowed ? &spare : &own;
        spare_taken = true;
        out->len = 0;
        int count = substitute(a1, repl, which, text, tl, out, id == ab_gensub);
        // gensub returns the new text and leaves its target alone; sub and gsub store it in the
        // target, or in $0 without one, and return the count.
        awk_value *dest = id == ab_gensub ? result : target ? awk_lvalue(target) : g->v_record;
        if (count)
            awk_value_take_buffer(dest, out);
        else
            awk_value_set_text(dest, text, tl);
        if (id != ab_gensub)
            awk_value_set_number(result, count);
        if (borrowed)
            spare_taken = false;
        else
            free(own.data);
        // After a match, own has received the destination's former storage in exchange, so this
        // frees that and not the text just stored.
        drop_text(&text_arg);
        drop_text(&repl_arg);
        break;
    }
    case ab_and:
    case ab_or:
    case ab_xor:
    case ab_lshift:
    case ab_rshift: {
        awk_value t1 = {}, t2 = {};
        uint32_t x = awk_value_uint(awk_evaluate(a1, &t1));
        uint32_t y = awk_value_uint(awk_evaluate(a2, &t2));
        temp_release(&t1);
        temp_release(&t2);
        // The shift distance is taken modulo 32 because C++ leaves a shift by the full width or
        // more undefined: lshift(1, 33) is 2.
        uint32_t r = id == ab_and ? x & y : id == ab_or ? x | y : id == ab_xor ? x ^ y
                   : id == ab_lshift ? x << (y % 32) : x >> (y % 32);
        awk_value_set_number(result, r);
        break;
    }
    case ab_compl: {
        awk_value t1 = {};
        uint32_t x = awk_value_uint(awk_evaluate(a1, &t1));
        temp_release(&t1);
        awk_value_set_number(result, static_cast<uint32_t>(~x));
        break;
    }
    case ab_int:
        // Cuts towards zero: int(-3.7) is -3.
        awk_value_set_number(result, a1 ? std::trunc(number_of(a1)) : 0);
        break;
    case ab_rand:
        awk_value_set_number(result, static_cast<double>(random()) / 2147483647.0);
        break;
    case ab_srand: {
        uint32_t previous = g->seed;
        // Goes through 64 bits and keeps the low 32, so a negative seed wraps: -1 becomes
        // 4294967295. The value returned is the seed that was in force before.
        g->seed = a1 ? static_cast<uint32_t>(static_cast<uint64_t>(truncated(number_of(a1))))
                     : static_cast<uint32_t>(time(nullptr));
        srandom(g->seed);
        awk_value_set_number(result, previous);
        break;
    }
    case ab_systime:
        awk_value_set_number(result, static_cast<double>(time(nullptr)));
        break;
    case ab_length: {
        if (!a1) {
            awk_value_set_number(result, static_cast<double>(awk_value_length(g->v_record)));
            break;
        }
        // An array is recognised from its name, before anything evaluates it as a scalar, and its
        // length is the number of elements.
        if (a1->kind == ak_var || a1->kind == ak_param) {
            awk_value *v = a1->kind == ak_var ? a1->value : &g->frame[a1->index];
            // An array parameter can refer to the caller's variable, which may itself be a
            // parameter referring further up, so the chain is followed to its end.
            while (v->flags & awk_f_alias)
                v = static_cast<awk_value *>(v->ptr);
            if (v->flags & awk_f_array) {
                awk_value_set_number(result, static_cast<awk_hash_table *>(v->ptr)->count);
                break;
            }
        }
        awk_value temp = {};
        size_t len = awk_value_length(awk_evaluate(a1, &temp));
        temp_release(&temp);
        awk_value_set_number(result, static_cast<double>(len));
        break;
    }
    case ab_system: {
        size_t l;
        char *cmd = a1 ? text_copy(a1, &l) : strdup_or_die("");
        // Writes out pending output first, so that it appears ahead of what the command prints.
        awk_flush_all();
        double status = 0;
        if (*cmd) {
            int s = system(cmd);
            if (s == -1)
                status = -1;
            else if (WIFSIGNALED(s))
                status = 256 + WTERMSIG(s);
            else
                status = WEXITSTATUS(s);
        }
        free(cmd);
        awk_value_set_number(result, status);
        break;
    }
    case ab_fflush: {
        int r;
        if (!a1) {
            r = fflush(stdout);
        } else {
            size_t l;
            char *name = text_copy(a1, &l);
            awk_hash_item *item = *name ? awk_hash_lookup(g->streams, name, l) : nullptr;
            if (item && item->stream && item->stream->file)
                r = fflush(item->stream->file);
            else
                r = fflush(nullptr);
            free(name);
        }
        awk_value_set_number(result, r == 0 ? 0 : -1);
        break;
    }
    case ab_close: {
        size_t l;
        char *name = text_copy(a1, &l);
        awk_hash_item *item = awk_hash_lookup(g->streams, name, l);
        int r = 0;
        if (item) {
            awk_stream *s = item->stream;
            if (s && s->file) {
                // Cleared so that ERRNO reflects this close: a command that merely exits with a
                // failure status makes r nonzero without an error of its own.
                errno = 0;
                // For a pipe r is the raw wait status, so a command that exits with 1 gives 256 on
                // Linux. A name that is not open gives 0.
                r = s->pipe ? pclose(s->file) : fclose(s->file);
                if (r)
                    awk_set_errno(errno);
            }
            if (s)
                free(s->buf);
            free(s);
            // The entry must not hold the freed stream when awk_hash_remove takes it out of the
            // table.
            item->stream = nullptr;
            awk_hash_remove(g->streams, name, l);
        }
        free(name);
        awk_value_set_number(result, r);
        break;
    }
    default:
        awk_error_at(n, "Possible syntax error");
    }
    return result;
}
