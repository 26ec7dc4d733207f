// $((...)) evaluation on the platform's long: literals read unsigned, + - * shifts and increments
// wrap, && || ?: evaluate only the side taken. A C-style precedence climber over the operator
// table below; a skipped side is parsed with evaluation switched off.
#include "cmdshell/shell.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/numbers.h"
#include "support/wrappers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Computes the value of an arithmetic expression in one pass over its text, building no tree. The
// current token sits in arith_parser, and the parse functions call down from the loosest operator,
// the comma, to the unary ones, handing on an eval flag. A name travels back up unread in
// arith_value until resolve fetches it, so an assignment can still see its target. A variable
// holding more than a plain number gets a nested parser on the same context, whose chain of names
// stops cycles. The first error ends the parse and is left in context->error. The random generator
// at the end is separate.
struct shell_arith_name {
    // The links live in the stack frames of read_variable, innermost first, so the chain is valid
    // only while those calls run.
    shell_arith_name *next;
    const char *name;
    int length;
};

namespace {

constexpr unsigned long_bits = sizeof(long) * CHAR_BIT;
// Deep enough for any real expression, shallow enough for the stack.
constexpr int max_nesting = 2000;

const char msg_syntax[] = "arithmetic syntax error";
const char msg_divide[] = "divide by zero";
const char msg_exponent[] = "exponent less than 0";
const char msg_loop[] = "expression recursion loop detected";
const char msg_ternary[] = "malformed ?: operator";

// Operators: text and code (precedence in the low 5 bits), tried column by column of the
// table so that every longer operator comes before its prefix.
struct arith_operator {
    char text[4];
    // The upper three bits only tell apart operators of equal precedence: + is 0x0D and - is 0x2D,
    // and both mask to level 13.
    uint8_t code;
};
const arith_operator arith_operators[] = {
    {"<<=", 0xC2}, {">>=", 0xE2}, {"<<", 0x0C}, {">>", 0x2C}, {"||", 0x05}, {"&&", 0x06},
    {"!=", 0x2A}, {"<=", 0x6B}, {">=", 0x4B}, {":", 0x24},
    {"|=", 0x42}, {"&=", 0x22}, {"*=", 0x03}, {"/=", 0x23}, {"%=", 0x43}, {"+=", 0x82},
    {"-=", 0xA2}, {"==", 0x0A}, {"~", 0x10}, {")", 0x34},
    {"--", 0x33}, {"^=", 0x62}, {"++", 0x13}, {"**", 0x2F}, {"!", 0x30}, {"<", 0x0B},
    {">", 0x2B}, {"=", 0x02}, {",", 0x01}, {"(", 0x00},
    {"|", 0x07}, {"&", 0x09}, {"*", 0x0E}, {"/", 0x2E}, {"%", 0x4E}, {"+", 0x0D},
    {"-", 0x2D}, {"^", 0x08}, {"?", 0x04},
};

// These values must stay equal to the bare codes in the table above; the lexer returns the table's
// code and the parser compares it with these.
enum : uint8_t {
    op_comma = 0x01, op_assign = 0x02, op_mul_assign = 0x03, op_question = 0x04, op_colon = 0x24,
    op_lor = 0x05, op_land = 0x06, op_bor = 0x07, op_bxor = 0x08, op_band = 0x09,
    op_eq = 0x0A, op_ne = 0x2A, op_lt = 0x0B, op_gt = 0x2B, op_le = 0x6B, op_ge = 0x4B,
    op_shl = 0x0C, op_shr = 0x2C, op_add = 0x0D, op_sub = 0x2D, op_mul = 0x0E, op_div = 0x2E,
    op_mod = 0x4E, op_pow = 0x2F, op_bnot = 0x10, op_lnot = 0x30, op_inc = 0x13, op_dec = 0x33,
    op_open = 0x00, op_close = 0x34,
    op_shl_assign = 0xC2, op_shr_assign = 0xE2, op_or_assign = 0x42, op_and_assign = 0x22,
    op_div_assign = 0x23, op_mod_assign = 0x43, op_add_assign = 0x82, op_sub_assign = 0xA2,
    op_xor_assign = 0x62,
};

inline int precedence(uint8_t code) { return code & 31; }

enum token_kind { tok_end, tok_number, tok_name, tok_op };

struct arith_parser {
    shell_arith_context *context;
    // Points just past the current token, which the fields below describe; op, number and name
    // hold good only for the matching kind.
    const char *pos;
    token_kind kind;
    uint8_t op;
    long number;
    const char *name;
    int name_length;
    // Carried into the parser of a variable's text, so recursion through variables counts against
    // the same limit as parentheses.
    int nesting;
    bool failed;
};

// An operand: a value, or a variable not yet read (name non-null).
struct arith_value {
    long value;
    const char *name;
    int name_length;
};

long evaluate_text(shell_arith_context *context, const char *text, int nesting);

// Switching the token to tok_end makes the pending loops and operator checks stop matching, so the
// callers unwind without reading more text. An error already in the context is kept, since later
// ones are mostly its consequences.
void fail(arith_parser *p, const char *message)
{
    if (!p->failed) {
        p->failed = true;
        if (!p->context->error)
            p->context->error = message;
    }
    p->kind = tok_end;
}

bool is_name_start(int ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_'; }
bool is_name_char(int ch) { return is_name_start(ch) || (ch >= '0' && ch <= '9'); }

void next_token(arith_parser *p)
{
    // Callers advance without testing for errors first; reading on here would replace the tok_end
    // that fail left.
    if (p->failed)
        return;
    while (*p->pos == ' ' || *p->pos == '\t' || *p->pos == '\n')
        p->pos++;
    const char *s = p->pos;
    if (!*s) {
        p->kind = tok_end;
        return;
    }
    if (is_name_start(*s)) {
        const char *e = s + 1;
        while (is_name_char(*e))
            e++;
        p->kind = tok_name;
        p->name = s;
        p->name_length = static_cast<int>(e - s);
        p->pos = e;
        return;
    }
    if (*s >= '0' && *s <= '9') {
        char *end;
        errno = 0;
        // Base 0 picks the base by prefix: 0x10 gives 16, 010 gives 8. In 08 the conversion stops
        // after the 0, and the 8 becomes a second number token, which ends in a syntax error.
        unsigned long n = strtoul(s, &end, 0);
        p->kind = tok_number;
        // A literal too big for unsigned long counts as 0. One that fits only unsigned wraps: with
        // a 64-bit long, 18446744073709551615 becomes -1.
        p->number = errno == ERANGE ? 0 : static_cast<long>(n);
        p->pos = end;
        return;
    }
    for (const arith_operator &op : arith_operators) {
        // Operators are one to three bytes: compared in place, longest first by the table.
        if (op.text[0] != s[0] || (op.text[1] && (op.text[1] != s[1] || (op.text[2] && op.text[2] != s[2]))))
            continue;
        p->kind = tok_op;
        p->op = op.code;
        p->pos = s + (op.text[1] ? (op.text[2] ? 3 : 2) : 1);
        return;
    }
    fail(p, msg_syntax);
}

bool at_op(arith_parser *p, uint8_t code) { return p->kind == tok_op && p->op == code; }

// Decimal digits without a leading zero (that would be octal), an optional minus before them.
bool plain_decimal(const char *text, long *value)
{
    bool negative = *text == '-';
    const char *d = text + negative;
    // Only a lone 0 is taken here. Texts such as 010, -0, " 5" or a+1 return false and go through
    // the full evaluator.
    if (*d < '1' || *d > '9') {
        if (d[0] == '0' && !d[1] && !negative) {
            *value = 0;
            return true;
        }
        return false;
    }
    long n = 0;
    for (int i = 0; *d; d++, i++) {
        // Eighteen digits fit a 64-bit long, so the loop needs no overflow test; a nineteenth
        // digit leaves the text to the evaluator.
        if (*d < '0' || *d > '9' || i >= 18)
            return false;
        n = n * 10 + (*d - '0');
    }
    *value = negative ? -n : n;
    return true;
}

// The variable's value: its text evaluated as an expression, 0 when unset.
long read_variable(arith_parser *p, const char *name, int length)
{
    shell_arith_context *c = p->context;
    // Names are slices of the expression text without a terminator, hence length and memcmp. With
    // x holding "x+1", reading x evaluates that text, meets x again here and fails instead of
    // recursing.
    for (shell_arith_name *n = c->evaluating; n; n = n->next)
        if (n->length == length && memcmp(n->name, name, length) == 0) {
            fail(p, msg_loop);
            return -1;
        }
    // The lookup needs a terminated string; names of up to 63 bytes are copied on the stack to
    // spare an allocation.
    char small[64];
    char *copy = length < static_cast<int>(sizeof small) ? small : strndup_or_die(name, length);
    if (copy == small) {
        memcpy(small, name, length);
        small[length] = '\0';
    }
    const char *text = c->lookup(copy);
    if (copy != small)
        free(copy);
    if (!text)
        return 0;
    // Most values are plain decimal numbers: no expression to evaluate.
    long plain;
    if (plain_decimal(text, &plain))
        return plain;
    // A nested text brings a parser and several frames of its own, so it may only start in the
    // lower half of the nesting range.
    if (p->nesting >= max_nesting / 2) {
        fail(p, msg_loop);
        return -1;
    }
    // A copy: the text may assign this very variable, which frees its old text.
    char *own = strdup_or_die(text);
    shell_arith_name entry = {c->evaluating, name, length};
    // The entry lives on this frame, so it has to be unlinked again before any return below.
    c->evaluating = &entry;
    // The nested parser's failed flag is gone once evaluate_text returns. Comparing the context's
    // error before and after is how a failure inside the variable's text stops this parser too.
    const char *before = c->error;
    long value = evaluate_text(c, own, p->nesting + 1);
    c->evaluating = entry.next;
    free(own);
    if (c->error && !before) {
        p->failed = true;
        p->kind = tok_end;
        return -1;
    }
    return value;
}

// Turns an operand into a plain value. With eval off the variable is not looked up and the value
// already there is returned, so a skipped side reads nothing. Clearing the name also makes the
// operand unassignable, which is why callers that store later save the name first.
long resolve(arith_parser *p, arith_value *v, bool eval)
{
    if (v->name && eval)
        v->value = read_variable(p, v->name, v->name_length);
    v->name = nullptr;
    return v->value;
}

void store_variable(arith_parser *p, const char *name, int length, long value)
{
    // Both the name copy and the digits are gone when this returns, so the assign callback must
    // copy whatever it keeps.
    char *copy = strndup_or_die(name, length);
    char digits[32];
    p->context->assign(copy, shell_format_long(value, digits));
    free(copy);
}

// Sums, products and negations go through unsigned long because signed overflow is undefined,
// while unsigned arithmetic wraps.
unsigned long as_unsigned(long v) { return static_cast<unsigned long>(v); }
long as_signed(unsigned long v) { return static_cast<long>(v); }

// Squares the base once per exponent bit and multiplies in the squares whose bit is set. For 3 **
// 5 the bits are 101, so result takes 3 and then 81, giving 243. An exponent of 0 gives 1. The
// caller must rule out negative exponents, which would turn into huge unsigned ones here.
long power(long base, long exponent)
{
    unsigned long result = 1, b = as_unsigned(base);
    unsigned long e = as_unsigned(exponent);
    while (e) {
        if (e & 1)
            result *= b;
        b *= b;
        e >>= 1;
    }
    return as_signed(result);
}

// One binary operator on two values; false with the error set when it cannot be done.
bool apply_binary(arith_parser *p, uint8_t op, long a, long b, long *out)
{
    // Shifting by the full width or more is undefined, so the count is reduced first. With 64
    // bits, 1 << 65 shifts by 1 and gives 2, and a count of -1 becomes 63.
    unsigned shift = static_cast<unsigned>(as_unsigned(b) % long_bits);
    switch (op) {
    case op_bor: *out = a | b; return true;
    case op_bxor: *out = a ^ b; return true;
    case op_band: *out = a & b; return true;
    case op_eq: *out = a == b; return true;
    case op_ne: *out = a != b; return true;
    case op_lt: *out = a < b; return true;
    case op_gt: *out = a > b; return true;
    case op_le: *out = a <= b; return true;
    case op_ge: *out = a >= b; return true;
    case op_shl: *out = as_signed(as_unsigned(a) << shift); return true;
    case op_shr: *out = a >> shift; return true;
    case op_add: *out = as_signed(as_unsigned(a) + as_unsigned(b)); return true;
    case op_sub: *out = as_signed(as_unsigned(a) - as_unsigned(b)); return true;
    case op_mul: *out = as_signed(as_unsigned(a) * as_unsigned(b)); return true;
    case op_div:
    case op_mod:
        if (b == 0) {
            fail(p, msg_divide);
            return false;
        }
        if (b == -1)  // LONG_MIN / -1 traps in hardware: the wrapped quotient and 0
            *out = op == op_div ? as_signed(0 - as_unsigned(a)) : 0;
        else
            *out = op == op_div ? a / b : a % b;
        return true;
    case op_pow:
        if (b < 0) {
            fail(p, msg_exponent);
            return false;
        }
        *out = power(a, b);
        return true;
    }
    fail(p, msg_syntax);
    return false;
}

// The plain operator of a compound assignment.
uint8_t compound_base(uint8_t op)
{
    switch (op) {
    case op_mul_assign: return op_mul;
    case op_div_assign: return op_div;
    case op_mod_assign: return op_mod;
    case op_add_assign: return op_add;
    case op_sub_assign: return op_sub;
    case op_shl_assign: return op_shl;
    case op_shr_assign: return op_shr;
    case op_and_assign: return op_band;
    case op_xor_assign: return op_bxor;
    case op_or_assign: return op_bor;
    }
    // No compound assignment maps to 0, so 0 can mean "not a compound assignment"; is_assignment
    // relies on that.
    return 0;
}

bool is_assignment(uint8_t op) { return op == op_assign || compound_base(op) != 0; }

// From "||" (5) to "**" (15); below are assignments, ',' and '?:', above the unary operators.
bool is_binary(uint8_t op)
{
    // The mask puts ')' at level 20 and ':' at level 4, both outside the range, so they end a run
    // of binary operators.
    int prec = precedence(op);
    return prec >= 5 && prec <= 15;
}

arith_value parse_comma(arith_parser *p, bool eval);
arith_value parse_assignment(arith_parser *p, bool eval);

// A pair of parentheses costs two levels, one in parse_conditional and one in parse_unary, so 999
// nested pairs around a number still pass. Whoever gets true must lower nesting again, except
// after a failure, when the count no longer matters.
bool enter(arith_parser *p)
{
    if (++p->nesting > max_nesting) {
        fail(p, msg_syntax);
        return false;
    }
    return true;
}

// Consumes one operand and leaves the token after it as the current one. A bare name is returned
// unread so that it can still become an assignment target. Prefix operators bind tighter than the
// binary ones: -2 ** 2 is (-2) ** 2, which is 4.
arith_value parse_unary(arith_parser *p, bool eval)
{
    arith_value v = {-1, nullptr, 0};
    if (p->failed || !enter(p))
        return v;
    if (p->kind == tok_number) {
        v.value = p->number;
        next_token(p);
    } else if (p->kind == tok_name) {
        v.name = p->name;
        v.name_length = p->name_length;
        v.value = 0;
        next_token(p);
        if (at_op(p, op_inc) || at_op(p, op_dec)) {
            bool inc = p->op == op_inc;
            next_token(p);
            const char *name = v.name;
            int length = v.name_length;
            long old = resolve(p, &v, eval);
            if (eval && !p->failed) {
                unsigned long n = as_unsigned(old);
                store_variable(p, name, length, as_signed(inc ? n + 1 : n - 1));
            }
            // The result is the value before the step: with x=5, x++ yields 5 and stores 6.
            v.value = old;
        }
    } else if (at_op(p, op_open)) {
        next_token(p);
        v = parse_comma(p, eval);
        if (!p->failed && !at_op(p, op_close))
            fail(p, msg_syntax);
        next_token(p);
        // Reading the value here drops the name, so (x) = 1 is a syntax error.
        resolve(p, &v, eval);
    } else if (p->kind == tok_op && (p->op == op_add || p->op == op_sub || p->op == op_lnot
                                     || p->op == op_bnot)) {
        uint8_t op = p->op;
        next_token(p);
        v = parse_unary(p, eval);
        long x = resolve(p, &v, eval);
        if (op == op_sub)
            v.value = as_signed(0 - as_unsigned(x));
        else if (op == op_lnot)
            v.value = !x;
        else if (op == op_bnot)
            v.value = ~x;
    } else if (at_op(p, op_inc) || at_op(p, op_dec)) {
        bool inc = p->op == op_inc;
        next_token(p);
        v = parse_unary(p, eval);
        // Only an operand that still has its name can be stepped: ++5 fails, and so does ++ ++x,
        // whose inner result is a plain value.
        if (!p->failed && !v.name) {
            fail(p, msg_syntax);
        } else if (!p->failed) {
            const char *name = v.name;
            int length = v.name_length;
            unsigned long n = as_unsigned(resolve(p, &v, eval));
            v.value = as_signed(inc ? n + 1 : n - 1);
            if (eval && !p->failed)
                store_variable(p, name, length, v.value);
        }
    } else {
        fail(p, msg_syntax);
    }
    p->nesting--;
    return v;
}

// Folds operators of at least min_prec into left. In 2 + 3 * 4 the loop meets + at level 13 and
// calls itself with 14; that call takes 3 * 4, and 2 + 12 is applied on return.
arith_value parse_binary(arith_parser *p, int min_prec, bool eval)
{
    arith_value left = parse_unary(p, eval);
    while (!p->failed && p->kind == tok_op && is_binary(p->op) && precedence(p->op) >= min_prec) {
        uint8_t op = p->op;
        int prec = precedence(op);
        next_token(p);
        // The left side is read before the right one is parsed: with x=1, x + ++x is 1 + 2.
        long a = resolve(p, &left, eval);
        if (op == op_land || op == op_lor) {
            // True when the right side decides the result. In 0 && y and 3 || y it is false,
            // giving 0 and 1; y is still parsed for its syntax, but reads and stores nothing.
            bool take = op == op_land ? a != 0 : a == 0;
            arith_value right = parse_binary(p, prec + 1, eval && take);
            long b = resolve(p, &right, eval && take);
            left.value = take ? b != 0 : op == op_lor;
            continue;
        }
        // ** groups to the right; the others to the left.
        arith_value right = parse_binary(p, op == op_pow ? prec : prec + 1, eval);
        long b = resolve(p, &right, eval);
        if (p->failed)
            break;
        // With evaluation off nothing is applied, so 1 || 1/0 raises no division error.
        if (eval)
            apply_binary(p, op, a, b, &left.value);
        else
            left.value = 0;
    }
    return left;
}

arith_value parse_conditional(arith_parser *p, bool eval)
{
    if (!enter(p))
        return arith_value{-1, nullptr, 0};
    arith_value cond = parse_binary(p, 5, eval);
    if (!p->failed && at_op(p, op_question)) {
        next_token(p);
        long c = resolve(p, &cond, eval);
        // Both branches are parsed whatever the condition, since the parser has to get past their
        // text; only the chosen one has eval on.
        arith_value yes = parse_comma(p, eval && c);
        long y = resolve(p, &yes, eval && c);
        if (!p->failed && !at_op(p, op_colon))
            fail(p, msg_ternary);
        next_token(p);
        // The recursion groups chains to the right: a ? b : c ? d : e reads as a ? b : (c ? d :
        // e).
        arith_value no = parse_conditional(p, eval && !c);
        long n = resolve(p, &no, eval && !c);
        cond.value = c ? y : n;
        cond.name = nullptr;
    }
    p->nesting--;
    return cond;
}

arith_value parse_assignment(arith_parser *p, bool eval)
{
    arith_value left = parse_conditional(p, eval);
    if (p->failed || p->kind != tok_op || !is_assignment(p->op))
        return left;
    uint8_t op = p->op;
    // Only an operand that still carries its name can be assigned to, so 5 = 3 and a + b = 3 stop
    // here.
    if (!left.name) {
        fail(p, msg_syntax);
        return left;
    }
    if (!enter(p))
        return left;
    next_token(p);
    // Recursing on the right side makes a = b = 3 store 3 in b first and then in a.
    arith_value right = parse_assignment(p, eval);
    long b = resolve(p, &right, eval);
    const char *name = left.name;
    int length = left.name_length;
    long value = b;
    if (op != op_assign) {
        long a = resolve(p, &left, eval);
        if (eval && !p->failed)
            apply_binary(p, compound_base(op), a, b, &value);
    }
    // An operation that failed, such as x /= 0, leaves the variable as it was.
    if (eval && !p->failed)
        store_variable(p, name, length, value);
    p->nesting--;
    return arith_value{value, nullptr, 0};
}

arith_value parse_comma(arith_parser *p, bool eval)
{
    arith_value v = parse_assignment(p, eval);
    while (!p->failed && at_op(p, op_comma)) {
        next_token(p);
        // The value is thrown away, but a variable still has to be read, because evaluating its
        // text may assign others or fail.
        resolve(p, &v, eval);
        v = parse_assignment(p, eval);
    }
    return v;
}

long evaluate_text(shell_arith_context *context, const char *text, int nesting)
{
    arith_parser p = {};
    p.context = context;
    p.pos = text;
    p.nesting = nesting;
    next_token(&p);
    if (p.kind == tok_end && !p.failed)
        return 0;  // an empty or all-blank expression
    arith_value v = parse_comma(&p, true);
    // A token left over means trailing text, as in "1 2".
    if (!p.failed && p.kind != tok_end)
        fail(&p, at_op(&p, op_colon) ? msg_ternary : msg_syntax);
    long value = resolve(&p, &v, true);
    if (p.failed || context->error)
        return -1;
    return value;
}

const char *lookup_shell_variable(const char *name) { return shell_variable_value(name); }


}  // namespace

// Clearing the error allows one context to serve several calls. The -1 returned on failure is also
// a possible result, so callers must look at context->error.
long shell_arith(shell_arith_context *context, const char *text)
{
    context->error = nullptr;
    return evaluate_text(context, text, 0);
}

long shell_arith_checked(const char *text, int *failed)
{
    char *expanded = shell_expand_text(text, 1, 1);
    shell_arith_context context = {};
    context.lookup = lookup_shell_variable;
    context.assign = shell_expansion_assign;
    long value = shell_arith(&context, expanded ? expanded : text);
    // The error messages are static strings, so context.error stays usable once the text is freed.
    free(expanded);
    if (failed)
        *failed = context.error != nullptr;
    if (context.error) {
        report_error("%s", context.error);
        if (!shell_state()->interactive_fd) {
            failure_exit_code = 2;   // as for the other expansion errors
            fatal_exit();
        }
    }
    return value;
}

// Two generators mixed: a shift register seeded with the pid and a congruential one seeded
// with the monotonic clock; children clear the state and so reseed.
unsigned shell_random_next()
{
    shell_globals *g = shell_state();
    // Zero marks an unseeded state, and a register of 0 would also stay 0 under shifting, so a
    // seed of 0 is replaced by 1.
    if (!g->random_shift) {
        g->random_shift = static_cast<uint32_t>(getpid());
        if (!g->random_shift)
            g->random_shift = 1;
        g->random_lcg = static_cast<uint32_t>(clock_usec());
    }
    g->random_lcg = g->random_lcg * 1664525u + 1013904223u;
    uint32_t top = g->random_shift & 0x80000000u;
    g->random_shift <<= 1;
    // After the shift bit 0 is clear and the constant has it set, so the result cannot become 0
    // and set off a reseed.
    if (top)
        g->random_shift ^= 0x8000000Bu;
    return (g->random_shift - g->random_lcg) & 0x7FFF;
}
