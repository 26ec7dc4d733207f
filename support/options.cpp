/*
 * Turns a command line into a bit mask plus typed argument values, driven by an option string, an
 * optional long option list and a small rule language. parse_options gives each option a
 * descriptor with one bit, lets the rules fill in the descriptor masks, then runs getopt_long and
 * applies those masks to each option found. The rules and long list are globals that a caller sets
 * before the call and that the call consumes. Afterwards optind marks the first operand.
 * single_operand serves programs that take one operand and no options.
 */
#include "support/options.h"
#include "support/running.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/numbers.h"
#include "support/strings.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

const char *option_rules;
const char *long_options_list;
uint32_t option_flags;

// Text is 0, so the memset in parse_options makes it the default kind.
enum : uint8_t { argument_text = 0, argument_list = 1, argument_number = 2 };
// One bit of the uint32_t result per option, so 32 is the ceiling.
constexpr int max_options = 32;

// The zero switch_on_mask ends the search, which is why the descriptor array has one slot beyond
// max_options.
static option_descriptor *find_descriptor(option_descriptor *table, unsigned char letter)
{
    for (; table->switch_on_mask; table++)
        if (static_cast<unsigned char>(table->letter) == letter)
            return table;
    return nullptr;
}

static bool ends_group(char c)
{
    return c == ':' || c == '\0';
}

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

static char *with_dash(const char *arg)
{
    size_t n = strlen(arg);
    char *s = static_cast<char *>(malloc_or_die(n + 2));
    s[0] = '-';
    memcpy(s + 1, arg, n + 1);
    return s;
}

// The scanner table only lives during one call; kept for reuse so a fatal exit
// through the long-jump path does not leak it.
static struct option *scanner_table;
static size_t scanner_capacity;

// Each list entry is a name, its NUL, a has_arg byte and a value byte, hence the step of strlen +
// 3; "all" takes 6 bytes. An empty name ends the list, and a null list gives just the terminator.
// Names point into the list, so it must outlive the scan.
static struct option *build_scanner_table(const char *list)
{
    size_t count = 0;
    for (const char *p = list; p && *p; p += strlen(p) + 3)
        count++;
    if (count + 1 > scanner_capacity) {
        scanner_capacity = count + 1;
        scanner_table = static_cast<struct option *>(
            realloc_or_die(scanner_table, scanner_capacity * sizeof(*scanner_table)));
    }
    size_t i = 0;
    for (const char *p = list; p && *p; p += strlen(p) + 3, i++) {
        const char *tail = p + strlen(p) + 1;
        scanner_table[i].name = p;
        scanner_table[i].has_arg = static_cast<unsigned char>(tail[0]);
        scanner_table[i].flag = nullptr;
        scanner_table[i].val = static_cast<unsigned char>(tail[1]);
    }
    memset(&scanner_table[i], 0, sizeof(scanner_table[i]));
    return scanner_table;
}

// Variadic pointers are read in a fixed order: destinations for option string letters that take an
// argument, then those for long options with a new value, then one int pointer per doubled letter
// in the rules. A leading '!' makes errors return all ones instead of showing usage, and
// option_flags then keeps its old value.
uint32_t parse_options(char **argv, const char *option_string, ...)
{
    int argc = 0;
    while (argv[argc])
        argc++;

    // Taken and cleared first, so that a fatal exit below leaves nothing behind.
    const char *rules = option_rules;
    const char *long_list = long_options_list;
    option_rules = nullptr;
    long_options_list = nullptr;

    option_descriptor descriptors[max_options + 1];
    memset(descriptors, 0, sizeof(descriptors));

    bool return_on_error = false;
    if (*option_string == '!') {
        return_on_error = true;
        option_string++;
    }

    va_list ap;
    va_start(ap, option_string);

    int n = 0;
    const char *s = option_string;
    if (*s == '+' || *s == '-')
        s++;
    for (; *s && n < max_options; s++) {
        option_descriptor *d = &descriptors[n];
        d->letter = *s;
        d->switch_on_mask = 1u << n;
        n++;
        if (s[1] == ':') {
            d->destination = va_arg(ap, void *);
            // An optional argument ("a::") still takes just one destination.
            while (s[1] == ':')
                s++;
        }
    }

    struct option *table = build_scanner_table(long_list);
    for (struct option *o = table; o->name; o++) {
        // A long option whose value matches a known letter shares that letter's bit and
        // destination, so it must not consume another variadic pointer.
        if (find_descriptor(descriptors, static_cast<unsigned char>(o->val)) || n >= max_options)
            continue;
        option_descriptor *d = &descriptors[n];
        d->letter = static_cast<char>(o->val);
        d->switch_on_mask = 1u << n;
        n++;
        if (o->has_arg != no_argument)
            d->destination = va_arg(ap, void *);
    }

    uint32_t result = 0;
    uint32_t required_group = 0;
    int min_operands = 0;
    int max_operands = -1;
    bool dash_first = false;
    bool dash_all = false;

    s = rules ? rules : "";
    while (*s) {
        char c = *s;
        if (c == ':') {
            s++;
            continue;
        }
        if (c == '?') {
            // Operand limits are single digits: "?2" allows at most two, "-1" needs at least one,
            // "=1" means exactly one.
            if (is_digit(s[1])) {
                max_operands = s[1] - '0';
                s += 2;
            } else {
                s++;
            }
            continue;
        }
        if (c == '-') {
            if (s[1] == '-') {
                dash_first = true;
                s += 2;
            } else if (is_digit(s[1])) {
                min_operands = s[1] - '0';
                s += 2;
            } else {
                dash_all = true;
                s++;
            }
            continue;
        }
        if (c == '=') {
            if (is_digit(s[1])) {
                min_operands = max_operands = s[1] - '0';
                s += 2;
            } else {
                s++;
            }
            continue;
        }
        option_descriptor *d = find_descriptor(descriptors, static_cast<unsigned char>(c));
        if (!d)
            fatal_error("NO OPT %c!", c);
        if (s[1] == ':' && s[2] == ':') {
            d->argument_kind = argument_list;
            s += 3;
            continue;
        }
        if (ends_group(s[1])) {
            // Letters standing alone form one shared group: "a:b" demands that at least one of the
            // two be set at the end.
            required_group |= d->switch_on_mask;
            s++;
            continue;
        }
        if (s[1] == '+' && ends_group(s[2])) {
            d->argument_kind = argument_number;
            s += 2;
            continue;
        }
        if (s[1] == '-' && ends_group(s[2])) {
            // The bit starts set and conflicts with itself, so giving this option is an error
            // unless an earlier option has cleared the bit.
            result |= d->switch_on_mask;
            d->exclusive_mask |= d->switch_on_mask;
            s += 2;
            continue;
        }
        if (s[1] == c) {
            d->counter = va_arg(ap, int *);
            s += 2;
        } else {
            s++;
        }
        // Letters after the first go into the current mask: "ab" makes -a also set b, "a-b" makes
        // it clear b, "a--b" forbids it after b, and "a?bc" requires b or c.
        uint32_t *mask = &d->switch_on_mask;
        for (; !ends_group(*s); s++) {
            if (*s == '-') {
                mask = mask == &d->switch_off_mask ? &d->exclusive_mask : &d->switch_off_mask;
            } else if (*s == '?') {
                mask = &d->requires_mask;
            } else if (option_descriptor *other = find_descriptor(descriptors, static_cast<unsigned char>(*s))) {
                *mask |= other->switch_on_mask;
            }
        }
    }
    va_end(ap);

    // Old-style bundles such as "xvf" become "-xvf" in the caller's own argv array, so getopt_long
    // sees them as options.
    if (dash_first && argv[1] && argv[1][0] && argv[1][0] != '-')
        argv[1] = with_dash(argv[1]);
    if (dash_all)
        for (int i = 1; i < argc; i++)
            if (argv[i][0] && argv[i][0] != '-')
                argv[i] = with_dash(argv[i]);

    // With glibc, 0 restarts the scanner completely, which a second call in the same process
    // needs.
    optind = 0;
    int c;
    while ((c = getopt_long(argc, argv, option_string, table, nullptr)) != -1) {
        option_descriptor *d = find_descriptor(descriptors, static_cast<unsigned char>(c));
        // An unknown option comes back as '?', which normally has no descriptor. The high-bit test
        // is needed because the lookup narrows c to one byte.
        if (!d || (c & ~0xff))
            goto error;
        // Only options seen earlier are checked, so "a--b" rejects -b -a but accepts -a -b; a
        // conflict in either order needs "b--a" too.
        if (result & d->exclusive_mask)
            goto error;
        {
            // Bits in both masks toggle, the rest are cleared or set. With on 1 and off 2, result
            // 2 becomes 1; with on 1 and off 1, a second use turns 1 back into 0.
            uint32_t both = d->switch_on_mask & d->switch_off_mask;
            result &= ~(d->switch_off_mask ^ both);
            result |= d->switch_on_mask ^ both;
            result ^= both;
        }
        if (d->counter)
            (*d->counter)++;
        if (optarg && d->destination) {
            if (d->argument_kind == argument_list)
                list_append_tail(static_cast<list_node **>(d->destination), &d->list_tail, optarg);
            else if (d->argument_kind == argument_number)
                *static_cast<int *>(d->destination) = parse_nonneg_int(optarg);
            else
                *static_cast<char **>(d->destination) = optarg;
        }
    }

    // Checked after the scan, so the required option may come before or after the one that needs
    // it.
    for (option_descriptor *d = descriptors; d->switch_on_mask; d++)
        if (d->requires_mask && (result & d->switch_on_mask) && !(result & d->requires_mask))
            goto error;
    if (required_group && !(result & required_group))
        goto error;
    {
        int operands = argc - optind;
        if (operands < min_operands || (max_operands >= 0 && operands > max_operands))
            goto error;
    }

    option_flags = result;
    return result;

error:
    if (return_on_error)
        return static_cast<uint32_t>(-1);
    show_applet_usage_and_exit();
}

// Skips one leading "--", so "-- -f" yields "-f". No operand, or more than one, ends in the usage
// text.
char *single_operand(char **argv)
{
    char **p = argv + 1;
    if (*p && strcmp(*p, "--") == 0)
        p++;
    if (!*p || p[1])
        show_applet_usage_and_exit();
    return *p;
}
