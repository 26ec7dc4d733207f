// expr: evaluate an expression given as separate words, print the result and exit.
// It always runs as a process of its own, so every error is fatal (status 2).
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/wrappers.h"

#include <regex.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Evaluates the argument words by recursive descent, computing values while it parses. Each
// precedence level reads its operands from the next tighter one, from or_level down to primary,
// which returns to or_level for a parenthesis. All levels advance one shared cursor through argv,
// so applet_expr must set up this state before the first parse. Values pass between levels as
// numbers or owned strings and are converted in place when an operator needs the other form.
struct expr_globals {
    char **cursor;
    int depth;  // primaries being evaluated inside one another
};

// Deeper nesting than any script needs, yet far from the end of the stack.
constexpr int max_depth = 1000;

// The work area is a large static array, aligned for any scalar by the ABI.
static_assert(alignof(expr_globals) <= 16 && sizeof(expr_globals) <= sizeof(shared_work_area));

// Points into shared_work_area, so nothing else may use that area during an evaluation.
expr_globals *expr_g;

// Copying this struct copies the pointer, not the text, so just one copy may be passed to
// free_value. The number means something only while is_string is false.
struct expr_value {
    bool is_string;
    int64_t number;
    char *text;  // owned when is_string
};

expr_value integer_value(int64_t n)
{
    return {false, n, nullptr};
}

expr_value string_value(const char *text)
{
    return {true, 0, strdup_or_die(text)};
}

void free_value(expr_value &v)
{
    if (v.is_string)
        free(v.text);
    v.is_string = false;
    v.text = nullptr;
}

// A whole decimal numeral; one out of the 64-bit range stays a string rather than
// silently becoming the nearest limit.
bool string_to_integer(const char *text, int64_t *out)
{
    char *end;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // reject a good number.
    errno = 0;
    long long n = strtoll(text, &end, 10);
    if (end == text || *end || errno)
        return false;
    *out = n;
    return true;
}

// On failure the value keeps its string, so the caller can still compare or free it.
bool to_integer(expr_value &v)
{
    if (!v.is_string)
        return true;
    int64_t n;
    if (!string_to_integer(v.text, &n))
        return false;
    free(v.text);
    v = integer_value(n);
    return true;
}

void to_string(expr_value &v)
{
    if (v.is_string)
        return;
    v.text = asprintf_or_die("%lld", static_cast<long long>(v.number));
    v.is_string = true;
}

// The test on strings is by spelling: "" and "0" are null, but "00" is not unless arithmetic has
// turned it into a number.
bool is_null(const expr_value &v)
{
    if (!v.is_string)
        return v.number == 0;
    return v.text[0] == '\0' || (v.text[0] == '0' && v.text[1] == '\0');
}

// Consumes the current word when it equals one of the packed words; returns its index.
int take_operator(const char *words)
{
    const char *word = *expr_g->cursor;
    if (!word)
        return -1;
    // An empty string ends the packed list, which is why the lists carry an explicit \0 before the
    // literal's own terminator. Whole words are compared, so "<" cannot match "<=".
    for (int i = 0; *words; i++, words += strlen(words) + 1) {
        if (strcmp(word, words) == 0) {
            expr_g->cursor++;
            return i;
        }
    }
    return -1;
}

[[noreturn]] void syntax_error()
{
    fatal_error("syntax error");
}

expr_value or_level();

// Consumes both operands. A pattern with a group yields the text of the first group, or "" without
// a match; one without a group yields the matched length, or 0. For abc123, [a-z]* gives 3 and
// \([a-z]*\) gives abc.
expr_value regex_match(expr_value &subject, expr_value &pattern)
{
    to_string(subject);
    to_string(pattern);
    if (pattern.text[0] == '^')
        report_error("warning: '%s': using '^' as the first character\n"
                     "of a basic regular expression is not portable; it is ignored",
                     pattern.text);
    regex_t re;
    regcomp_or_die(&re, pattern.text, 0);
    regmatch_t m[2];
    // The match has to begin at the subject's first byte, so b does not match abc. This also makes
    // rm_eo the length of the match.
    bool matched = regexec(&re, subject.text, 2, m, 0) == 0 && m[0].rm_so == 0;
    expr_value result;
    if (re.re_nsub > 0) {
        if (!matched)
            result = string_value("");
        else if (m[1].rm_so < 0)
            result = integer_value(m[0].rm_eo);
        else
            result = {true, 0, strndup_or_die(subject.text + m[1].rm_so, m[1].rm_eo - m[1].rm_so)};
    } else {
        result = integer_value(matched ? m[0].rm_eo : 0);
    }
    regfree(&re);
    // The operands are freed last because the result may be copied out of subject.text.
    free_value(subject);
    free_value(pattern);
    return result;
}

expr_value primary_inner();

expr_value primary()
{
    // Parentheses and nested keywords both recurse through here, so this one check bounds the
    // stack for either.
    if (++expr_g->depth > max_depth)
        fatal_error("expression too deeply nested");
    expr_value v = primary_inner();
    expr_g->depth--;
    return v;
}

expr_value primary_inner()
{
    // The case numbers below are positions in this list. Keywords win over plain words, so the
    // string length has to be written as quote length.
    static const char keywords[] = "quote\0length\0match\0index\0substr\0";
    switch (take_operator(keywords)) {
    case 0: {
        const char *word = *expr_g->cursor;
        if (!word)
            syntax_error();
        expr_g->cursor++;
        return string_value(word);
    }
    case 1: {
        expr_value v = primary();
        to_string(v);
        expr_value result = integer_value(strlen(v.text));
        free_value(v);
        return result;
    }
    case 2: {
        // Separate statements fix the order: the subject must be read from the cursor before the
        // pattern, and C++ does not order function arguments.
        expr_value subject = primary();
        expr_value pattern = primary();
        return regex_match(subject, pattern);
    }
    case 3: {
        expr_value text = primary();
        expr_value chars = primary();
        to_string(text);
        to_string(chars);
        // Without a hit strcspn stops at the terminator, which selects 0. For hello and lo it
        // returns 2, so the result is position 3.
        size_t pos = strcspn(text.text, chars.text);
        expr_value result = integer_value(text.text[pos] ? pos + 1 : 0);
        free_value(text);
        free_value(chars);
        return result;
    }
    case 4: {
        expr_value text = primary();
        expr_value position = primary();
        expr_value length = primary();
        to_string(text);
        int64_t size = strlen(text.text);
        expr_value result;
        if (to_integer(position) && to_integer(length) && position.number >= 1 &&
            position.number <= size && length.number >= 1) {
            // Clamping to the remaining room avoids adding position and length, which could
            // overflow. For hello, position 2 and length 10, room is 4 and the result is ello.
            int64_t room = size - position.number + 1;
            int64_t n = length.number < room ? length.number : room;
            result = {true, 0, strndup_or_die(text.text + position.number - 1, n)};
        } else {
            result = string_value("");
        }
        free_value(text);
        free_value(position);
        free_value(length);
        return result;
    }
    default:
        break;
    }
    const char *word = *expr_g->cursor;
    if (word && strcmp(word, "(") == 0) {
        expr_g->cursor++;
        expr_value v = or_level();
        if (take_operator(")\0") != 0)
            syntax_error();
        return v;
    }
    // Other operator words are accepted here as plain strings, so a lone + evaluates to itself.
    if (!word || strcmp(word, ")") == 0)
        syntax_error();
    expr_g->cursor++;
    return string_value(word);
}

expr_value match_level()
{
    expr_value left = primary();
    while (take_operator(":\0") == 0) {
        expr_value right = primary();
        left = regex_match(left, right);
    }
    return left;
}

// Once this returns, neither value owns text, so the arithmetic levels can overwrite them without
// freeing.
void need_integers(expr_value &a, expr_value &b)
{
    if (!to_integer(a) || !to_integer(b))
        fatal_error("non-numeric argument");
}

// Overflow wraps at 64 bits, done in unsigned arithmetic so that it is defined.
int64_t wrap(uint64_t n)
{
    return static_cast<int64_t>(n);
}

expr_value multiply_level()
{
    expr_value left = match_level();
    int op;
    while ((op = take_operator("*\0/\0%\0")) >= 0) {
        expr_value right = match_level();
        need_integers(left, right);
        int64_t a = left.number, b = right.number;
        if (op > 0 && b == 0)
            fatal_error("division by zero");
        // Division truncates toward zero: -7 / 2 is -3 and -7 % 2 is -1.
        int64_t r;
        if (op == 0)
            r = wrap(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
        else if (b == -1)  // INT64_MIN / -1 traps; negation wraps instead
            r = op == 1 ? wrap(0 - static_cast<uint64_t>(a)) : 0;
        else
            r = op == 1 ? a / b : a % b;
        left = integer_value(r);
    }
    return left;
}

expr_value add_level()
{
    expr_value left = multiply_level();
    int op;
    // Looping instead of recursing groups from the left: 10 - 2 - 3 is 8 - 3, which is 5.
    while ((op = take_operator("+\0-\0")) >= 0) {
        expr_value right = multiply_level();
        need_integers(left, right);
        uint64_t a = left.number, b = right.number;
        left = integer_value(wrap(op == 0 ? a + b : a - b));
    }
    return left;
}

expr_value compare_level()
{
    expr_value left = add_level();
    int op;
    while ((op = take_operator("<\0<=\0=\0==\0!=\0>=\0>\0")) >= 0) {
        expr_value right = add_level();
        int cmp;
        // Two numerals compare by value, so 10 is greater than 9; if either side is not a numeral,
        // both compare as text, where 10 sorts before 9.
        bool left_int = to_integer(left);
        bool right_int = to_integer(right);
        if (left_int && right_int) {
            cmp = left.number < right.number ? -1 : left.number > right.number;
        } else {
            to_string(left);
            to_string(right);
            cmp = strcmp(left.text, right.text);
        }
        bool r;
        switch (op) {
        case 0: r = cmp < 0; break;
        case 1: r = cmp <= 0; break;
        case 2:
        case 3: r = cmp == 0; break;
        case 4: r = cmp != 0; break;
        case 5: r = cmp >= 0; break;
        default: r = cmp > 0; break;
        }
        free_value(left);
        free_value(right);
        left = integer_value(r);
    }
    return left;
}

expr_value and_level()
{
    expr_value left = compare_level();
    while (take_operator("&\0") == 0) {
        expr_value right = compare_level();
        // The result is the left value itself when neither side is null, so 5 & 3 gives 5 and 5 &
        // 0 gives 0.
        if (is_null(left) || is_null(right)) {
            free_value(left);
            left = integer_value(0);
        }
        free_value(right);
    }
    return left;
}

expr_value or_level()
{
    expr_value left = and_level();
    while (take_operator("|\0") == 0) {
        expr_value right = and_level();
        if (is_null(left)) {
            free_value(left);
            // Ownership of any text moves from right to left here, so right must not be freed on
            // this path.
            left = right;
        } else {
            free_value(right);
        }
    }
    return left;
}

}  // namespace

int applet_expr(int, char **argv)
{
    // Set before anything can fail, since statuses 0 and 1 already report the result.
    failure_exit_code = 2;
    expr_g = new (shared_work_area) expr_globals{argv + 1, 0};
    if (!argv[1])
        fatal_error("too few arguments");
    expr_value result = or_level();
    // Parsing stops at the first word that is no operator, so 1 2 leaves the 2 unread.
    if (*expr_g->cursor)
        syntax_error();
    if (result.is_string)
        puts(result.text);
    else
        printf("%lld\n", static_cast<long long>(result.number));
    // A null result exits with 1: 3 - 3 prints 0 and still counts as false to the shell.
    exit_after_stdout_flush(is_null(result) ? 1 : 0);
}
