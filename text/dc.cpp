// dc: a reverse-Polish calculator on a stack of doubles, printing in base 2, 8, 10 or 16.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/strings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---- dc ----

constexpr int dc_stack_size = 511;

// count is the number of values held and also the index of the next free slot, so the top is
// stack[count - 1].
struct dc_state {
    double stack[dc_stack_size];
    int count;
    int base;
};

// Operators take no arguments and reach the stack through this pointer, so applet_dc must set it
// before the first token.
dc_state *dc;

void dc_push(double value)
{
    if (dc->count == dc_stack_size)
        fatal_error("stack overflow");
    dc->stack[dc->count++] = value;
}

double dc_pop()
{
    if (!dc->count)
        fatal_error("stack underflow");
    return dc->stack[--dc->count];
}

double dc_top()
{
    if (!dc->count)
        fatal_error("stack underflow");
    return dc->stack[dc->count - 1];
}

// Truncation toward zero; out of range and NaN saturate rather than being undefined.
uint64_t dc_to_u64(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 18446744073709551616.0)
        return ~0ull;
    // int64_t cannot hold 2^63 or more, so 2^63 is taken off before the cast and put back as the
    // top bit: 2^63 + 2048 becomes 2048 with bit 63 set.
    if (value >= 9223372036854775808.0)
        return uint64_t(int64_t(value - 9223372036854775808.0)) | 1ull << 63;
    if (value <= -9223372036854775808.0)
        return 1ull << 63;
    // A negative value wraps to its two's complement, so -1 gives 64 one bits.
    return uint64_t(int64_t(value));
}

void dc_print(double value)
{
    uint64_t n = dc_to_u64(value);
    switch (dc->base) {
    case 16: printf("%llx\n", static_cast<unsigned long long>(n)); break;
    case 8: printf("%llo\n", static_cast<unsigned long long>(n)); break;
    case 2: {
        char digits[65];
        // Digits are filled in from the end, lowest bit first: 5 stores 1, 0, 1 and prints "101".
        // The do loop runs once even for zero, which prints "0".
        int i = 64;
        digits[i] = '\0';
        do
            digits[--i] = char('0' + (n & 1));
        while (n >>= 1);
        puts(digits + i);
        break;
    }
    default:
        // A value that survives the round trip prints as an integer. 2.5 comes back as 2 and -1 as
        // a huge number, so both go to %g.
        if (double(n) != value)
            printf("%g\n", value);
        else
            printf("%llu\n", static_cast<unsigned long long>(n));
    }
}

// The right operand is on top and is popped first, in a statement of its own to fix the order: "7
// 2 -" gives 5.
void dc_add() { double x = dc_pop(); dc_push(dc_pop() + x); }
void dc_sub() { double x = dc_pop(); dc_push(dc_pop() - x); }
void dc_mul() { double x = dc_pop(); dc_push(dc_pop() * x); }
void dc_div() { double x = dc_pop(); dc_push(dc_pop() / x); }

void dc_mod()
{
    // Both operands are truncated before the zero test, so "7.9 2.5 %" is 7 % 2 = 1, and a divisor
    // of 0.5 counts as zero.
    uint64_t x = dc_to_u64(dc_pop());
    uint64_t y = dc_to_u64(dc_pop());
    if (!x)
        fatal_error("divide by zero");
    dc_push(double(y % x));
}

void dc_and() { uint64_t x = dc_to_u64(dc_pop()); dc_push(double(dc_to_u64(dc_pop()) & x)); }
void dc_or() { uint64_t x = dc_to_u64(dc_pop()); dc_push(double(dc_to_u64(dc_pop()) | x)); }
void dc_xor() { uint64_t x = dc_to_u64(dc_pop()); dc_push(double(dc_to_u64(dc_pop()) ^ x)); }
void dc_not() { dc_push(double(~dc_to_u64(dc_pop()))); }
void dc_print_top() { dc_print(dc_top()); }

void dc_print_all()
{
    for (int i = dc->count - 1; i >= 0; i--)
        dc_print(dc->stack[i]);
}

void dc_set_base()
{
    unsigned base = unsigned(dc_to_u64(dc_pop()));
    if (base == 2 || base == 8 || base == 10 || base == 16) {
        dc->base = int(base);
    } else {
        // The rejected base is already popped, and output falls back to 10 instead of keeping the
        // previous base.
        report_error("error, base %u is not supported", base);
        dc->base = 10;
    }
}

struct dc_operator {
    char name[4];
    void (*handler)();
};

// The entry with a null handler ends the search in dc_token.
const dc_operator dc_operators[] = {
    {"+", dc_add}, {"add", dc_add}, {"-", dc_sub}, {"sub", dc_sub}, {"*", dc_mul}, {"mul", dc_mul},
    {"/", dc_div}, {"div", dc_div}, {"%", dc_mod}, {"mod", dc_mod}, {"and", dc_and}, {"or", dc_or},
    {"not", dc_not}, {"eor", dc_xor}, {"xor", dc_xor}, {"p", dc_print_top}, {"f", dc_print_all},
    {"o", dc_set_base}, {"", nullptr},
};

void dc_token(const char *token)
{
    char *end;
    double value = strtod(token, &end);
    // A number must use up the whole token. "-5" is pushed, while "-" converts nothing and goes on
    // to the operator table.
    if (end != token && !*end) {
        dc_push(value);
        return;
    }
    for (const dc_operator *op = dc_operators; op->handler; op++) {
        if (strcmp(op->name, token) == 0) {
            op->handler();
            return;
        }
    }
    fatal_error("syntax error at '%s'", token);
}

} // namespace

int applet_dc(int argc, char **argv)
{
    static dc_state state;
    dc = &state;
    dc->count = 0;
    dc->base = 10;
    if (argc > 1) {
        for (char **arg = argv + 1; *arg; arg++)
            dc_token(*arg);
        return 0;
    }
    while (char *line = read_line_alloc_chomp(stdin)) {
        for (char *p = skip_blanks(line); *p; p = skip_blanks(p)) {
            char *end = skip_non_blanks(p);
            // The blank is put back after the call, because skip_blanks resumes at end and a NUL
            // left there would end the line after one token.
            char saved = *end;
            *end = '\0';
            dc_token(p);
            *end = saved;
            p = end;
        }
        free(line);
    }
    return 0;
}
