// The builtins that work on the shell's variables, functions, parameters, directory and limits.
#include "cmdshell/shell.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Runs builtin commands inside the shell process, so that they can change its own state. They take
// a null-terminated argv with the command name first and return the exit status; shared state
// lives in the structure from shell_state(). Break, continue and return do not jump: they leave a
// request there for the code running the commands. Positional parameters are one array that set
// replaces and shift closes up. The read builtin goes in stages: terminal setup, bytes gathered
// with a flag for escaped ones, terminal restored, then the line split over the names. The ulimit
// code is driven by a table of limits.
extern char **environ;

static char **skip_double_dash(char **argv)
{
    char **words = argv + 1;
    if (*words && strcmp(*words, "--") == 0)
        words++;
    return words;
}

// A whole decimal number of at least 1 (break, continue).
static bool positive_count(const char *text, int *count)
{
    // The test below relies on strict_strtol reporting bad or out-of-range text through errno. The
    // sign test is needed as well, since "+2" would otherwise pass as 2.
    int32_t n = strict_strtol(text, nullptr, 10);
    if (errno || n < 1 || text[0] == '-' || text[0] == '+')
        return false;
    *count = n;
    return true;
}

int shell_builtin_colon(char **)
{
    return 0;
}

int shell_builtin_false(char **)
{
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Sourced files and eval

int shell_builtin_source(char **argv)
{
    shell_globals *g = shell_state();
    char **words = skip_double_dash(argv);
    if (!*words)
        return 2;
    shell_check_nesting();
    const char *name = *words;
    // A name with a slash is opened as given; otherwise PATH is searched, and if that finds
    // nothing the bare name is tried in the current directory.
    char *found = strchr(name, '/') ? nullptr : shell_find_in_path(name);
    int fd = open_or_report(found ? found : name, O_RDONLY);
    free(found);
    if (fd < 0)
        return 1;
    // The script's descriptor is moved up so that it stays clear of the low numbers scripts use in
    // their own redirections.
    int high = shell_move_to_high_fd(fd);
    if (high < 0) {
        report_error_with_errno("can't open '%s'", name);
        close(fd);
        return 1;
    }
    // Keeps commands started by the script from inheriting the descriptor it is being read from.
    set_fd_cloexec(high);
    FILE *stream = fdopen(high, "r");
    if (!stream) {
        report_error_with_errno("can't open '%s'", name);
        close(high);
        return 1;
    }
    // The value -1 is what lets the return builtin work. The old value is put back afterwards, so
    // a return inside the sourced file ends only that file and not a function that sourced it.
    int8_t saved_return = g->return_state;
    g->return_state = -1;
    shell_positional_save params;
    shell_save_positional(&params, words + 1);
    shell_register_stream(stream);
    shell_run_stream(stream);
    shell_unregister_stream(stream);
    fclose(stream);
    shell_restore_positional(&params);
    g->return_state = saved_return;
    return g->last_status;
}

int shell_builtin_eval(char **argv)
{
    char **words = skip_double_dash(argv);
    if (!*words)
        return 0;
    shell_check_nesting();
    // The words are expanded already: joined as they are, their backslashes are the text's own.
    size_t length = 1;
    for (char **w = words; *w; w++)
        length += strlen(*w) + 1;
    char *text = static_cast<char *>(malloc_or_die(length));
    char *end = text;
    for (char **w = words; *w; w++) {
        if (w != words)
            *end++ = ' ';
        end = stpcpy(end, *w);
    }
    shell_run_string(text);
    free(text);
    return shell_state()->last_status;
}

// ---------------------------------------------------------------------------------------------
// Loops and functions

static int break_or_continue(char **argv, uint8_t request)
{
    // Records the request in break_flag, 1 for break and 2 for continue, with the number of loops
    // in break_depth; the loops act on it once this returns.
    shell_globals *g = shell_state();
    if (g->loop_depth <= 0) {
        report_error("%s: only meaningful in a loop", argv[0]);
        return 0;
    }
    int count = 1;
    if (argv[1] && (argv[2] || !positive_count(argv[1], &count))) {
        report_error("%s: bad arguments", argv[0]);
        // Bad arguments turn even a continue into a break out of all the loops, instead of running
        // on with a guessed count.
        request = 1;
        count = g->loop_depth;
    }
    // A count beyond the loops that exist means all of them: break 5 inside two loops acts as
    // break 2.
    if (count > g->loop_depth)
        count = g->loop_depth;
    g->break_flag = request;
    g->break_depth = count;
    return 0;
}

int shell_builtin_break(char **argv)
{
    return break_or_continue(argv, 1);
}

int shell_builtin_continue(char **argv)
{
    return break_or_continue(argv, 2);
}

int shell_builtin_return(char **argv)
{
    shell_globals *g = shell_state();
    // Only -1 means a return is allowed here; the code that enters a sourced file sets it.
    if (g->return_state != -1) {
        report_error("%s: not in a function or sourced script", argv[0]);
        return 1;
    }
    // Set before the operand is checked, so a return with a bad number still returns, with status
    // 255.
    g->return_state = 1;
    if (!argv[1])
        return g->last_status;
    int32_t status = strict_strtol(argv[1], nullptr, 10);
    if (errno || argv[2]) {
        report_error("%s: bad arguments", argv[0]);
        return 255;
    }
    // An exit status has eight bits: 256 becomes 0 and -1 becomes 255.
    return status & 0xff;
}

// A NAME or NAME=value operand of export and local; a bad name is reported.
static bool valid_name_word(const char *builtin, const char *word)
{
    // For NAME=value only the part before the first '=' is checked; a length of -1 stands for the
    // whole word.
    const char *eq = strchr(word, '=');
    if (shell_valid_name(word, eq ? static_cast<int>(eq - word) : -1))
        return true;
    report_error("%s: '%s': not a valid identifier", builtin, word);
    return false;
}

int shell_builtin_local(char **argv)
{
    shell_globals *g = shell_state();
    // Variables are tagged with the function level they belong to, so outside a function there is
    // no level to attach one to.
    if (g->function_level <= 0) {
        report_error("%s: not in a function", argv[0]);
        return 1;
    }
    int status = 0;
    for (char **word = argv + 1; *word; word++) {
        if (!valid_name_word("local", *word)) {
            status = 1;
            continue;
        }
        // A second "local NAME" keeps the local's value.
        if (!strchr(*word, '=')) {
            // A variable of the same name from an outer level does not count; it gets a new, empty
            // local in front of it.
            shell_variable *var = shell_find_variable(*word, static_cast<int>(strlen(*word)));
            if (var && var->level == g->function_level)
                continue;
        }
        // The string is handed over to shell_set_variable and not freed here.
        char *text = strchr(*word, '=') ? strdup_or_die(*word) : asprintf_or_die("%s=", *word);
        if (shell_set_variable(text, 0, g->function_level) < 0)
            status = 1;
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// Directory

int shell_builtin_cd(char **argv)
{
    shell_globals *g = shell_state();
    char **words = skip_double_dash(argv);
    const char *dir = *words;
    // "cd -": back to OLDPWD, which is then shown.
    bool back = dir && strcmp(dir, "-") == 0;
    // The directory comes from the variable's own text, so it is used before OLDPWD is replaced
    // below and not touched after that.
    if (back) {
        dir = shell_variable_value("OLDPWD");
        if (!dir) {
            report_error("cd: OLDPWD not set");
            return 1;
        }
    }
    if (!dir)
        dir = shell_variable_value("HOME");
    if (!dir)
        dir = "/";
    // Nothing is changed until chdir has succeeded, so a failed cd leaves PWD, OLDPWD and the
    // saved directory as they were.
    if (chdir(dir) != 0) {
        report_error_with_errno("cd: %s", dir);
        return 1;
    }
    // OLDPWD must be set while g->cwd still holds the directory just left.
    shell_set_variable(asprintf_or_die("OLDPWD=%s", g->cwd ? g->cwd : ""), 0, 0);
    free(g->cwd);
    // Asking the system gives the physical path, so after entering a symbolic link PWD shows the
    // link's target.
    g->cwd = getcwd(nullptr, 0);
    if (!g->cwd)
        g->cwd = strdup_or_die("(unknown)");
    shell_set_variable(asprintf_or_die("PWD=%s", g->cwd), 0, 0);
    if (back)
        printf("%s\n", g->cwd);
    return 0;
}

int shell_builtin_pwd(char **)
{
    shell_globals *g = shell_state();
    printf("%s\n", g->cwd ? g->cwd : "(unknown)");
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Variables

int shell_builtin_export(char **argv)
{
    // -p (list) is what no operand does anyway.
    uint32_t flags = parse_options(argv, "!np");
    if (flags == static_cast<uint32_t>(-1))
        return 1;
    bool unexport = flags & 1;
    char **names = argv + optind;
    if (!*names) {
        // Exported variables are listed from the process environment itself; names exported
        // without a value are not in it and are printed separately afterwards.
        for (char **env = environ; *env; env++) {
            const char *eq = strchr(*env, '=');
            if (!eq)
                continue;
            // The precision includes the '=', so only the value goes through the quoting.
            printf("export %.*s", static_cast<int>(eq - *env + 1), *env);
            shell_print_quoted(eq + 1);
            putchar('\n');
        }
        shell_list_pending_exports();
        return 0;
    }
    int status = 0;
    for (; *names; names++) {
        const char *word = *names;
        if (!valid_name_word("export", word)) {
            status = 1;
            continue;
        }
        if (strchr(word, '=')) {
            // The third state matters: 1 exports the variable, -1 takes it out of the environment,
            // and the other callers here pass 0.
            if (shell_set_variable(strdup_or_die(word), unexport ? -1 : 1, 0) < 0)
                status = 1;
            continue;
        }
        shell_variable *var = shell_find_variable(word, static_cast<int>(strlen(word)));
        if (var && unexport) {
            unsetenv(word);
            var->exported = 0;
        } else if (var) {
            var->exported = 1;
            // putenv stores the pointer and not a copy, so the variable's text has to stay
            // allocated while it is exported.
            putenv(var->text);
        } else if (!unexport) {
            // A name without a variable is only remembered, because the environment cannot hold a
            // name with no value.
            shell_export_unset_name(word);
        } else {
            shell_unexport_unset_name(word);
        }
    }
    return status;
}

int shell_builtin_unset(char **argv)
{
    uint32_t flags = parse_options(argv, "!+vf");
    if (flags == static_cast<uint32_t>(-1))
        return 1;
    // Bit 0 is -v and bit 1 is -f, in the order of the option string.
    if ((flags & 3) == 3) {
        report_error("unset: -v and -f are exclusive");
        return 1;
    }
    int status = 0;
    for (char **name = argv + optind; *name; name++) {
        if (flags & 2)
            shell_remove_function(*name);
        else if (shell_unset_variable(*name, static_cast<int>(strlen(*name))))
            status = 1;
    }
    return status;
}

static void replace_positional(char **words)
{
    // Builds the new array completely before the old one is released, since the words may come
    // from the old parameters. $0 is carried over, and param_count counts it: three words give a
    // count of 4, with a null pointer behind them.
    shell_globals *g = shell_state();
    int n = 0;
    while (words[n])
        n++;
    char **argv = static_cast<char **>(malloc_or_die((n + 2) * sizeof *argv));
    argv[0] = g->params && g->params[0] ? g->params[0] : const_cast<char *>("");
    for (int i = 0; i < n; i++)
        argv[i + 1] = strdup_or_die(words[i]);
    argv[n + 1] = nullptr;
    shell_free_positional();
    g->params = argv;
    g->param_count = n + 1;
    g->params_owned = 1;
}

namespace {

// One row ties the letter, the long name and the field together through a member pointer, so
// setting, listing and $- all work from the same table.
struct shell_option {
    char letter;   // 0: only a -o name
    const char *name;
    uint8_t shell_globals::*field;
};

// In the order $- shows them.
const shell_option shell_options[] = {
    {'e', "errexit", &shell_globals::opt_errexit}, {'f', "noglob", &shell_globals::opt_noglob},
    {'n', "noexec", &shell_globals::opt_noexec},   {'x', "xtrace", &shell_globals::opt_xtrace},
    {'u', "nounset", &shell_globals::opt_nounset}, {0, "pipefail", &shell_globals::opt_pipefail},
};

}  // namespace

bool shell_set_option_letter(int letter, bool on)
{
    for (const shell_option &o : shell_options)
        if (o.letter && o.letter == letter) {
            shell_state()->*o.field = on;
            return true;
        }
    return false;
}

bool shell_set_option_name(const char *name, bool on)
{
    for (const shell_option &o : shell_options)
        if (strcmp(o.name, name) == 0) {
            shell_state()->*o.field = on;
            return true;
        }
    return false;
}

// Writes up to seven letters and a terminator, so out needs at least 8 bytes. The flags for
// interactive and standard input are slipped in before n and x, then the whole is reversed: an
// interactive shell with e and x on collects "eix" and returns "xie".
char *shell_option_flags(char *out)
{
    shell_globals *g = shell_state();
    char *o = out;
    for (const shell_option &opt : shell_options) {
        if (opt.letter == 'n' && g->interactive_fd)
            *o++ = 'i';
        if (opt.letter == 'x' && g->opt_stdin)
            *o++ = 's';
        if (opt.letter && g->*opt.field)
            *o++ = opt.letter;
    }
    *o = '\0';
    // Last option first, as other shells show them.
    for (char *a = out, *b = o - 1; a < b; a++, b--) {
        char t = *a;
        *a = *b;
        *b = t;
    }
    return out;
}

int shell_builtin_set(char **argv)
{
    shell_globals *g = shell_state();
    if (!argv[1]) {
        for (shell_variable *var = g->variables; var; var = var->next)
            printf("%s\n", var->text);
        return 0;
    }
    char **word = argv + 1;
    bool replace = false;
    for (; *word && (**word == '-' || **word == '+'); word++) {
        if (strcmp(*word, "--") == 0) {
            word++;
            // Makes "set --" with nothing after it clear the parameters, whereas "set -e" leaves
            // them alone.
            replace = true;
            break;
        }
        // "-" alone ends the options, as "--" does.
        if (strcmp(*word, "-") == 0) {
            word++;
            // Unlike "--", a lone "-" with no words after it keeps the current parameters.
            replace = *word != nullptr;
            break;
        }
        bool on = **word == '-';
        for (const char *letter = *word + 1; *letter; letter++) {
            if (*letter == 'o' && !word[1]) {
                // Listed as commands that set them again.
                for (const shell_option &o : shell_options)
                    printf("set %co %s\n", g->*o.field ? '-' : '+', o.name);
            } else if (*letter == 'o') {
                // The option name is the next word, while the letter loop goes on in the old one:
                // in "set -eo pipefail" the e is set first, then word moves on to pipefail.
                word++;
                if (!shell_set_option_name(*word, on)) {
                    report_error("set: %s: invalid option", *word);
                    return 1;
                }
            } else if (!shell_set_option_letter(*letter, on)) {
                // Options handled before the bad one stay changed.
                report_error("set: %s: invalid option", *word);
                return 1;
            }
        }
    }
    if (*word || replace)
        replace_positional(word);
    return 0;
}

int shell_builtin_shift(char **argv)
{
    shell_globals *g = shell_state();
    char **words = skip_double_dash(argv);
    int count = *words ? atoi(*words) : 1;
    // The count includes $0, so with three parameters param_count is 4: shift 3 is allowed and
    // shift 4 fails without moving anything.
    if (count < 0 || count >= g->param_count)
        return 1;
    // The strings are freed only when the shell allocated them itself; $0 at index 0 is left
    // alone.
    if (g->params_owned == 1)
        for (int i = 1; i <= count; i++)
            free(g->params[i]);
    // The length takes in the closing null pointer. With three parameters and shift 2, two entries
    // move: $3 and the null.
    memmove(g->params + 1, g->params + 1 + count, (g->param_count - count) * sizeof *g->params);
    g->param_count -= count;
    return 0;
}

int shell_builtin_type(char **argv)
{
    int status = 0;
    for (char **name = argv + 1; *name; name++) {
        // Functions are tested before builtins and builtins before PATH.
        if (shell_find_function(*name)) {
            printf("%s is a function\n", *name);
        } else if (shell_lookup_builtin(*name)) {
            printf("%s is a shell builtin\n", *name);
        } else if (strchr(*name, '/') && access(*name, F_OK) == 0) {
            printf("%s is %s\n", *name, *name);  // a path is run as it stands, never searched
        } else if (char *path = strchr(*name, '/') ? nullptr : shell_find_in_path(*name)) {
            printf("%s is %s\n", *name, path);
            free(path);
        } else {
            report_error("type: %s: not found", *name);
            status = 1;
        }
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// umask and memleak

int shell_builtin_umask(char **argv)
{
    char **words = skip_double_dash(argv);
    bool symbolic = *words && strcmp(*words, "-S") == 0;
    if (symbolic)
        words++;
    // The mask can only be read by setting it, so it is cleared and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    if (!*words && symbolic) {
        // What the mask allows, as u=rwx,g=rx,o=rx.
        mode_t allowed = ~mask & 0777;
        for (int who = 0; who < 3; who++) {
            // Picks the user, group and other bits in turn with shifts of 6, 3 and 0. Mask 022
            // allows 0755 and prints u=rwx,g=rx,o=rx.
            int shift = 6 - 3 * who;
            printf("%s%c=%s%s%s", who ? "," : "", "ugo"[who], (allowed >> shift) & 4 ? "r" : "",
                   (allowed >> shift) & 2 ? "w" : "", (allowed >> shift) & 1 ? "x" : "");
        }
        putchar('\n');
        return 0;
    }
    if (!*words) {
        printf("%04o\n", static_cast<unsigned>(mask));
        return 0;
    }
    const char *spec = *words;
    // An octal mask is the mask itself; a symbolic one says which permissions stay allowed.
    bool octal = *spec >= '0' && *spec <= '7';
    // A symbolic spec edits the permissions allowed now, so it starts from the inverted mask and
    // is inverted back below. With mask 022, "g-r" turns 0755 into 0715, which gives mask 062.
    mode_t mode = octal ? 0 : ~mask & 0777;
    if (!parse_mode_spec(spec, &mode)) {
        report_error("%s: invalid mode '%s'", "umask", spec);
        return 1;
    }
    umask(octal ? mode & 0777 : ~mode & 0777);
    return 0;
}

int shell_builtin_memleak(char **)
{
    shell_globals *g = shell_state();
    // Free memory at the top of the heap goes back first, so that the probes below land near the
    // end of what is really in use.
    malloc_trim(0);
    void *small = malloc(240);
    void *large = malloc(3400);
    // The higher of two fresh blocks serves as a mark for how far the heap reaches.
    uintptr_t top = reinterpret_cast<uintptr_t>(small > large ? small : large);
    free(large);
    free(small);
    // The first call only records the mark and returns 0; later calls report the growth since
    // then.
    if (!g->memleak_base) {
        g->memleak_base = reinterpret_cast<void *>(top);
        return 0;
    }
    uintptr_t base = reinterpret_cast<uintptr_t>(g->memleak_base);
    if (top <= base)
        return 0;
    uintptr_t kib = (top - base) / 1024;
    // The growth in KiB is returned as the exit status, capped at 127: 5000 bytes gives 4.
    return kib > 127 ? 127 : static_cast<int>(kib);
}

// ---------------------------------------------------------------------------------------------
// read

struct read_line {
    char *text;
    uint8_t *literal;   // 1 where a backslash made the byte literal
    int length;
    int capacity;
};

static void line_add(read_line *line, char ch, uint8_t literal)
{
    // Keeps room for the new byte and the terminator, so text is a valid string after every call.
    // Starting from null pointers and capacity 0, the first call allocates 256 bytes.
    if (line->length + 1 >= line->capacity) {
        line->capacity += 256;
        line->text = static_cast<char *>(realloc_or_die(line->text, line->capacity));
        line->literal = static_cast<uint8_t *>(realloc_or_die(line->literal, line->capacity));
    }
    line->text[line->length] = ch;
    line->literal[line->length] = literal;
    line->length++;
    line->text[line->length] = '\0';
}

// A trap other than SIGINT is waiting: the read runs it and goes on.
static bool other_trap_pending()
{
    // SIGINT is left out, so an interrupted read ends instead of going on, even when SIGINT has a
    // trap.
    shell_globals *g = shell_state();
    if (!g->traps)
        return false;
    for (int sig = 1; sig < shell_trap_count && sig < NSIG; sig++)
        if (sig != SIGINT && g->traps[sig] && sigismember(&g->pending_signals, sig) == 1)
            return true;
    return false;
}

// 1 input is ready, 0 a trap ran (wait again), -1 time-out or poll failure.
static int wait_for_input(int fd, long timeout_ms, uint64_t deadline)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    int wait_ms = -1;
    if (timeout_ms >= 0) {
        // The wait is worked out afresh from the fixed deadline, so a trap that ran or bytes that
        // came in do not extend the time-out.
        uint64_t now = clock_msec();
        wait_ms = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
    // A negative wait means no time limit. An interruption without a waiting trap counts as a
    // failure and ends the read.
    int ready = poll(&pfd, 1, wait_ms);
    if (ready < 0 && errno == EINTR && other_trap_pending()) {
        shell_run_pending_traps();
        return 0;
    }
    return ready > 0 ? 1 : -1;
}

// 0 line ended, 1 end of input or error (keep what was read), -1 time-out or poll failure.
static int read_bytes(read_line *line, int fd, int count, bool raw, long timeout_ms)
{
    // Reads single bytes until a newline, the byte count, the end of input or the deadline. A
    // count of 0 returns success at once without reading.
    uint64_t deadline = timeout_ms >= 0 ? clock_msec() + timeout_ms : 0;
    // A regular file never makes a read wait: poll would only double the system calls.
    struct stat st;
    bool never_waits = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    int taken = 0;
    bool escaped = false;
    while (count < 0 || taken < count) {
        if (!never_waits) {
            int ready = wait_for_input(fd, timeout_ms, deadline);
            if (ready < 0)
                return -1;
            if (ready == 0)
                continue;
        }
        char ch;
        // One byte at a time, because anything read past the newline would be lost to the next
        // command reading the same descriptor.
        ssize_t n = read(fd, &ch, 1);
        if (n < 0 && errno == EINTR && other_trap_pending()) {
            shell_run_pending_traps();
            continue;
        }
        if (n <= 0)
            return 1;
        // Counts raw bytes from the input, so backslashes and dropped NUL bytes use up the count
        // as well.
        taken++;
        // A NUL would cut the value short, as the line is later handled as a C string.
        if (ch == '\0')
            continue;
        if (escaped) {
            escaped = false;
            // A backslash before a newline joins two lines, so both are dropped; any other byte is
            // kept and marked literal, so split_read will not split on it.
            if (ch != '\n')
                line_add(line, ch, 1);
            continue;
        }
        if (ch == '\\' && !raw) {
            escaped = true;
            continue;
        }
        if (ch == '\n')
            return 0;
        line_add(line, ch, 0);
    }
    return 0;
}

// false when the variable is read-only (reported).
static bool assign_read(const char *name, const char *value, int length)
{
    // Names come here already checked, and the new string is passed on without being freed. The
    // length is given as a precision because the value is a slice of the line.
    return shell_set_variable(asprintf_or_die("%s=%.*s", name, length, value), 0, 0) == 0;
}

// Splits the line over the names: the last one takes the rest, trailing IFS whitespace cut.
// false when an assignment failed.
static bool split_read(read_line *line, char **names)
{
    bool assigned = true;
    const char *ifs = shell_variable_value("IFS");
    if (!ifs)
        ifs = " \t\n";
    const char *text = line->text;
    int end = line->length;
    // The test of text[i] is needed because strchr also finds the terminator when asked for a zero
    // byte.
    auto is_ifs = [&](int i) { return !line->literal[i] && text[i] && strchr(ifs, text[i]); };
    auto is_space = [&](int i) { return is_ifs(i) && strchr(" \t\n", text[i]); };
    int pos = 0;
    while (pos < end && is_space(pos))
        pos++;
    for (; *names; names++) {
        // With IFS " :" and the line "a : b  c ", the names x y get "a" and "b  c": inner blanks
        // of the rest stay, the trailing one goes.
        if (!names[1]) {
            int stop = end;
            while (stop > pos && is_space(stop - 1))
                stop--;
            // The assignment stands on the left of && so that it runs even if an earlier one
            // failed.
            return assign_read(*names, text + pos, stop - pos) && assigned;
        }
        int start = pos;
        while (pos < end && !is_ifs(pos))
            pos++;
        assigned = assign_read(*names, text + start, pos - start) && assigned;
        while (pos < end && is_space(pos))
            pos++;
        // One non-blank separator, with the blanks around it, ends a field. With IFS ":" the line
        // "a::b" therefore gives three names "a", "" and "b". Names beyond the last field get
        // empty values.
        if (pos < end && is_ifs(pos)) {
            pos++;
            while (pos < end && is_space(pos))
                pos++;
        }
    }
    return assigned;
}

// A non-negative decimal number of at most max; otherwise the message is reported.
static bool read_option_number(const char *text, int32_t max, const char *message, int *value)
{
    int32_t n = strict_strtol(text, nullptr, 10);
    // The extra look at the sign turns away "-0", which the range test would let through.
    if (errno || n < 0 || n > max || text[0] == '-') {
        report_error("%s", message);
        return false;
    }
    *value = n;
    return true;
}

int shell_builtin_read(char **argv)
{
    char *count_text = nullptr, *prompt = nullptr, *timeout_text = nullptr, *fd_text = nullptr;
    uint32_t flags = parse_options(argv, "!srn:p:t:u:", &count_text, &prompt, &timeout_text, &fd_text);
    if (flags == static_cast<uint32_t>(-1))
        return 1;
    bool silent = flags & 1, raw = flags & 2;
    char **names = argv + optind;
    // All names are checked before any input is consumed or the terminal touched.
    for (char **name = names; *name; name++) {
        if (!shell_valid_name(*name, -1)) {
            report_error("read: '%s': not a valid identifier", *name);
            return 1;
        }
    }
    int count = -1, timeout = -1, fd = 0;
    if ((count_text && !read_option_number(count_text, INT32_MAX, "invalid count", &count)) ||
        (timeout_text && !read_option_number(timeout_text, 2097151, "invalid timeout", &timeout)) ||
        (fd_text && !read_option_number(fd_text, INT32_MAX, "invalid file descriptor", &fd)))
        return 1;
    // The limit of 2097151 seconds is 2097151000 milliseconds, which still fits the int that poll
    // takes.
    long timeout_ms = timeout < 0 ? -1 : timeout * 1000L;
    struct termios saved_tty;
    bool tty_changed = false;
    // Fails harmlessly when the input is not a terminal; the settings are then left alone and not
    // restored later.
    if ((count >= 0 || silent) && tcgetattr(fd, &saved_tty) == 0) {
        struct termios tty = saved_tty;
        if (count >= 0) {
            // In canonical mode the terminal hands over nothing until a newline, so a byte count
            // could not end the read by itself.
            tty.c_lflag &= ~ICANON;
            tty.c_cc[VMIN] = 1;
            tty.c_cc[VTIME] = 0;
        }
        if (silent)
            tty.c_lflag &= ~(ECHO | ECHOK | ECHONL);
        tty_changed = tcsetattr(fd, TCSANOW, &tty) == 0;
    }
    // The prompt comes once echo is off: what is typed after it never shows.
    if (prompt && isatty(fd)) {
        fputs(prompt, stdout);
        // The prompt has no newline and could otherwise sit in the buffer while the read waits.
        flush_all_streams();
    }
    read_line line = {nullptr, nullptr, 0, 0};
    // Adding a byte and taking it back allocates both arrays, so that text is a valid empty string
    // even if no input arrives.
    line_add(&line, 'x', 0);
    line.length = 0;
    line.text[0] = '\0';
    int result = read_bytes(&line, fd, count, raw, timeout_ms);
    // Restored before the assignments, so every way out of this function from here on leaves the
    // terminal as it was found.
    if (tty_changed)
        tcsetattr(fd, TCSANOW, &saved_tty);
    bool assigned = true;
    // On a time-out or poll failure the variables keep their old values. At the end of input they
    // are still assigned what was read, although the status is 1.
    if (result >= 0)
        assigned = *names ? split_read(&line, names) : assign_read("REPLY", line.text, line.length);
    free(line.text);
    free(line.literal);
    return result == 0 && assigned ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// ulimit

struct shell_ulimit_limit {
    int resource;
    // The unit shown to the user as a power of two: 9 for blocks of 512 bytes, 10 for kilobytes, 0
    // for a plain number.
    uint8_t shift;
    char letter;
    const char *name;
};

static const shell_ulimit_limit shell_ulimit_limits[13] = {
    {RLIMIT_FSIZE, 9, 'f', "file size (blocks)"},
    {RLIMIT_CPU, 0, 't', "cpu time (seconds)"},
    {RLIMIT_DATA, 10, 'd', "data seg size (kb)"},
    {RLIMIT_STACK, 10, 's', "stack size (kb)"},
    {RLIMIT_CORE, 9, 'c', "core file size (blocks)"},
    {RLIMIT_RSS, 10, 'm', "resident set size (kb)"},
    {RLIMIT_MEMLOCK, 10, 'l', "locked memory (kb)"},
    {RLIMIT_NPROC, 0, 'p', "processes"},
    {RLIMIT_NOFILE, 0, 'n', "file descriptors"},
    {RLIMIT_AS, 10, 'v', "address space (kb)"},
    {RLIMIT_LOCKS, 0, 'w', "locks"},
    {RLIMIT_NICE, 0, 'e', "scheduling priority"},
    {RLIMIT_RTPRIO, 0, 'r', "real-time priority"},
};

// Bits, so that -H and -S can be combined; 0 means neither was given and lets printing and setting
// have different defaults.
enum : int { ulimit_soft = 1, ulimit_hard = 2 };

static void print_limit(const shell_ulimit_limit *entry, int which)
{
    struct rlimit limit;
    getrlimit(entry->resource, &limit);
    // The hard limit is shown only when it alone was asked for; with both bits set the soft one is
    // printed.
    rlim_t value = which & ulimit_hard && !(which & ulimit_soft) ? limit.rlim_max : limit.rlim_cur;
    if (value == RLIM_INFINITY)
        printf("unlimited\n");
    else
        printf("%llu\n", static_cast<unsigned long long>(value >> entry->shift));
}

static int set_limit(const shell_ulimit_limit *entry, int which, const char *text)
{
    rlim_t value;
    if (strcmp(text, "unlimited") == 0) {
        value = RLIM_INFINITY;
    } else {
        uint64_t n = strict_strtoull(text, nullptr, 10);
        // The value in bytes (or units) must fit the limit type after the shift.
        const uint64_t type_max = static_cast<rlim_t>(~static_cast<rlim_t>(0));
        // Comparing with the shifted-down maximum catches overflow before the shift below can lose
        // bits. The first character must be a digit, which rules out signs and leading blanks.
        if (errno || text[0] < '0' || text[0] > '9' || n > (type_max >> entry->shift)) {
            report_error("invalid number '%s'", text);
            return 1;
        }
        // For -f, 8 blocks become 8 << 9 = 4096 bytes.
        value = static_cast<rlim_t>(n) << entry->shift;
    }
    // setrlimit writes both limits at once, so the current pair is read first and the one not
    // asked for goes back unchanged.
    struct rlimit limit;
    getrlimit(entry->resource, &limit);
    if (which & ulimit_hard)
        limit.rlim_max = value;
    if (which & ulimit_soft)
        limit.rlim_cur = value;
    if (setrlimit(entry->resource, &limit) != 0) {
        report_error_with_errno("error setting limit");
        return 1;
    }
    return 0;
}

int shell_builtin_ulimit(char **argv)
{
    int argc = 0;
    while (argv[argc])
        argc++;
    int which = 0;
    // With glibc a value of 0 restarts getopt completely, which is needed because other builtins
    // in the same process use it too.
    optind = 0;
    int c;
    // The leading '-' returns operands in place as code 1 instead of moving them to the end. As
    // options act in order, -H or -S affects only those after it.
    while ((c = getopt(argc, argv, "-HSaf::t::d::s::c::m::l::p::n::v::w::e::r::")) != -1) {
        if (c == 'H') {
            which |= ulimit_hard;
            continue;
        }
        if (c == 'S') {
            which |= ulimit_soft;
            continue;
        }
        if (c == 'a') {
            for (const shell_ulimit_limit &entry : shell_ulimit_limits) {
                printf("-%c: %-30s ", entry.letter, entry.name);
                print_limit(&entry, which ? which : ulimit_soft);
            }
            continue;
        }
        if (c == 1)
            c = 'f';  // a plain operand sets the file size
        const shell_ulimit_limit *entry = nullptr;
        for (const shell_ulimit_limit &e : shell_ulimit_limits)
            if (e.letter == c)
                entry = &e;
        if (!entry)
            return 0;
        const char *value = optarg;
        // An optional argument marked '::' is only found when attached, as in -n100. For "-n 100"
        // the next word is taken by hand, unless it starts with '-'.
        if (!value && optind < argc && argv[optind][0] != '-')
            value = argv[optind++];
        if (value) {
            // Without -H or -S a new value sets both limits, whereas printing shows the soft one.
            if (set_limit(entry, which ? which : ulimit_soft | ulimit_hard, value))
                return 1;
        } else {
            print_limit(entry, which ? which : ulimit_soft);
        }
    }
    return 0;
}
