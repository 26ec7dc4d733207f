// getopt: parses a command line for a shell script and prints it back, quoted for the shell.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/options.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Ways for print_quoted to protect a word: quote_none prints it bare, the other two wrap it in
// single quotes, and quote_csh also guards what csh acts on inside them.
enum : uint8_t { quote_none, quote_sh, quote_csh };

void print_quoted(const char *text, uint8_t style)
{
    putchar(' ');
    if (style == quote_none) {
        fputs(text, stdout);
        return;
    }
    putchar('\'');
    for (const char *p = text; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
        // written and the quoting reopened: it's becomes 'it'\''s'.
        if (c == '\'') {
            fputs("'\\''", stdout);
        } else if (style == quote_csh && c == '!') {
            // csh does history expansion even between single quotes, so ! is moved outside them
            // behind a backslash.
            fputs("'\\!'", stdout);
        } else if (style == quote_csh && c == '\n') {
            fputs("\\n", stdout);
        } else if (style == quote_csh && (c == ' ' || (c >= 9 && c <= 13))) {
            fputs("'\\", stdout);
            putchar(c);
            putchar('\'');
        } else {
            putchar(c);
        }
    }
    putchar('\'');
}

// Long options return 256 plus their table index. That lies above any one-byte option letter, so
// generate_output can tell the two kinds apart by size alone.
constexpr int long_option_value = 256;

struct long_option_table {
    option *entries;
    size_t count;
};

// Cuts text up in place and appends one entry for each name. A run of separators counts as one:
// foo,bar:,,baz:: adds foo without an argument, bar with a required one and baz with an optional
// one.
void add_long_options(long_option_table *table, char *text)
{
    for (char *name = strtok(text, ", \t\n"); name; name = strtok(nullptr, ", \t\n")) {
        size_t n = strlen(name);
        int kind = 0;
        if (n >= 2 && name[n - 1] == ':' && name[n - 2] == ':') {
            kind = 2;
            n -= 2;
        } else if (n >= 1 && name[n - 1] == ':') {
            kind = 1;
            n -= 1;
        }
        if (!n)
            fatal_error("empty long option specified");
        table->entries = static_cast<option *>(grow_array(table->entries, array_shape(sizeof(option), 3), table->count));
        // values of their own: the C library calls an abbreviation ambiguous only between
        // options that differ in what they return
        int value = long_option_value + static_cast<int>(table->count);
        table->entries[table->count++] = option{strndup_or_die(name, n), kind, nullptr, value};
    }
}

// Parses args (args[0] the program name) and prints the result; 0, or 1 after a parse error.
int generate_output(int argc, char **args, const char *optstring, const option *long_options, bool alternative,
                    bool quiet, bool quiet_output, uint8_t style)
{
    static const option no_long_options[] = {{nullptr, 0, nullptr, 0}};
    if (!long_options)
        long_options = no_long_options;
    opterr = quiet ? 0 : 1;
    // Zero rather than 1 makes the GNU C library restart its scanner completely, dropping what is
    // left from parsing the tool's own options.
    optind = 0;
    int status = 0;
    int ch, index;
    while ((ch = alternative ? getopt_long_only(argc, args, optstring, long_options, &index)
                             : getopt_long(argc, args, optstring, long_options, &index)) != -1) {
        if (ch == '?' || ch == ':') {
            status = 1;
            continue;
        }
        if (quiet_output)
            continue;
        if (ch >= long_option_value) {
            index = ch - long_option_value;
            printf(" --%s", long_options[index].name);
            // An optional argument gets a word even when it is absent, so a script can shift two
            // words for such an option every time.
            if (long_options[index].has_arg)
                print_quoted(optarg ? optarg : "", style);
        } else if (ch == 1) {
            // The C library returns 1 for an operand when optstring begins with -, which keeps
            // operands in their place among the options.
            print_quoted(optarg, style);
        } else {
            printf(" -%c", ch);
            const char *at = strchr(optstring, ch);
            if (at && at[1] == ':')
                print_quoted(optarg ? optarg : "", style);
        }
    }
    if (!quiet_output) {
        fputs(" --", stdout);
        for (int i = optind; i < argc; i++)
            print_quoted(args[i], style);
        putchar('\n');
    }
    return status;
}

}  // namespace

// Two calling styles end in generate_output. The old one takes optstring as the first argument and
// prints without quotes; the other reads this tool's own options, builds the long option table and
// hands over the rest.
int applet_getopt(int argc, char **argv)
{
    bool compatible = getenv("GETOPT_COMPATIBLE") != nullptr;
    if (argc == 1) {
        if (compatible) {
            puts(" --");
            return 0;
        }
        fatal_error("missing optstring argument");
    }
    if (argv[1][0] != '-' || compatible) {
        const char *optstring = argv[1] + strspn(argv[1], "-+");
        // The program name moves into the optstring's slot, so the slice from argv + 1 is a normal
        // argument vector: getopt ab: -a -b x becomes getopt -a -b x and prints -a -b x --.
        argv[1] = argv[0];
        return generate_output(argc - 1, argv + 1, optstring, nullptr, false, false, false, quote_none);
    }
    char *optstring = nullptr;
    const char *name = argv[0];
    const char *shell = nullptr;
    list_node *long_texts = nullptr;
    option_rules = "l::";
    long_options_list =
        "options\0\1o"
        "longoptions\0\1l"
        "quiet\0\0q"
        "quiet-output\0\0Q"
        "shell\0\1s"
        "test\0\0T"
        "unquoted\0\0u"
        "alternative\0\0a"
        "name\0\1n";
    uint32_t opts = parse_options(argv, "+o:n:qQs:Tual:", &optstring, &name, &shell, &long_texts);
    enum : uint32_t {
        opt_o = 0x1, opt_n = 0x2, opt_q = 0x4, opt_Q = 0x8, opt_s = 0x10, opt_T = 0x20, opt_u = 0x40,
        opt_a = 0x80, opt_l = 0x100,
    };
    // Status 4 with no output is how a script recognises the enhanced getopt.
    if (opts & opt_T)
        return 4;
    uint8_t style = opts & opt_u ? quote_none : quote_sh;
    if (shell && (opts & opt_s)) {
        if (!strcmp(shell, "tcsh") || !strcmp(shell, "csh")) {
            if (style != quote_none)
                style = quote_csh;
        } else if (strcmp(shell, "bash") && strcmp(shell, "sh")) {
            report_error("unknown shell '%s', assuming bash", shell);
        }
    }
    long_option_table table = {};
    for (list_node *n = long_texts; n; n = n->next)
        add_long_options(&table, static_cast<char *>(n->data));
    list_free_all(long_texts, nullptr);
    if (table.count) {
        // getopt_long stops at an entry with a null name, which takes one slot more. count leaves
        // it out, so the freeing loop meets real names only.
        table.entries = static_cast<option *>(grow_array(table.entries, array_shape(sizeof(option), 3), table.count));
        table.entries[table.count] = option{nullptr, 0, nullptr, 0};
    }
    argv += optind;
    if (!optstring) {
        if (!*argv)
            fatal_error("missing optstring argument");
        optstring = *argv++;
    }
    // the parsed command line starts with the program name in front of the rest
    argv--;
    // The C library puts argv[0] before its error messages, so -n decides the name they show.
    argv[0] = const_cast<char *>(name);
    int count = 0;
    while (argv[count])
        count++;
    int status = generate_output(count, argv, optstring, table.count ? table.entries : nullptr, opts & opt_a,
                                 opts & opt_q, opts & opt_Q, style);
    for (size_t i = 0; i < table.count; i++)
        free(const_cast<char *>(table.entries[i].name));
    free(table.entries);
    return status;
}
