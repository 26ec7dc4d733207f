// Tools that run a command under changed conditions (env, nice, nohup, chroot), and the sleepers.
#include "framework/applet.h"
#include "support/accounts.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/process.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Changes something about the process and then replaces it with another command, or puts it to
// sleep. env, nice, nohup and chroot alter the environment, the niceness, the descriptors and
// hangup signal, or the root, and call exec_or_die last, since the new program inherits the
// change. Without a command, env and nice print the current state, nohup shows its usage and
// chroot starts a shell. The sleepers turn their operands into a time and wait.
extern char **environ;

int applet_env(int, char **argv)
{
    option_rules = "u::";
    long_options_list = "ignore-environment\0\0i"
                        "unset\0\1u";
    list_node *unset_names = nullptr;
    enum : uint32_t { opt_ignore_environment = 0x1 };
    uint32_t opts = parse_options(argv, "+iu:", &unset_names);
    argv += optind;
    if (*argv && strcmp(*argv, "-") == 0) {
        opts |= opt_ignore_environment;
        argv++;
    }
    // The order matters: the environment is emptied first, names are removed next and assignments
    // come last, so env -u A A=1 ends with A set.
    if (opts & opt_ignore_environment)
        clearenv();
    for (list_node *n = unset_names; n; n = n->next)
        unsetenv_name(static_cast<char *>(n->data));
    // The first word without = is the command: env A=1 cmd B=2 sets only A. putenv keeps the
    // pointer itself, which works because the argv strings last until the exec.
    for (; *argv && strchr(*argv, '='); argv++)
        if (putenv(*argv))
            fatal_error_with_errno("putenv");
    if (*argv)
        exec_or_die(argv);
    // clearenv can leave environ null, hence the first test.
    for (char **e = environ; e && *e; e++)
        puts(*e);
    exit_after_stdout_flush(0);
}

static void set_niceness_or_die(int adjustment)
{
    errno = 0;
    int current = getpriority(PRIO_PROCESS, 0);
    int wanted = current + adjustment;
    if (setpriority(PRIO_PROCESS, 0, wanted))
        fatal_error_with_errno("setpriority(%d)", wanted);
}

int applet_nice(int, char **argv)
{
    if (!argv[1]) {
        printf("%d\n", getpriority(PRIO_PROCESS, 0));
        exit_after_stdout_flush(0);
    }
    const char *text = "10";
    char **command = argv + 1;
    // The forms -n 5, -n5 and -5 all give the text 5, and --5 gives -5, which asks for a higher
    // priority.
    if (argv[1][0] == '-') {
        if (argv[1][1] == 'n') {
            if (argv[1][2]) {
                text = argv[1] + 2;
                command = argv + 2;
            } else {
                if (!argv[2])
                    show_applet_usage_and_exit();
                text = argv[2];
                command = argv + 3;
            }
        } else {
            text = argv[1] + 1;
            command = argv + 2;
        }
        if (!*command)
            show_applet_usage_and_exit();
    }
    // These bounds keep the sum with the current niceness inside an int; the kernel trims it to
    // its own range.
    int adjustment = parse_int_dec_range(text, -1073741824, 1073741823);
    set_niceness_or_die(adjustment);
    exec_or_die(command);
}

int applet_nohup(int, char **argv)
{
    failure_exit_code = 127;
    if (argv[1] && strcmp(argv[1], "--") == 0)
        argv++;
    if (!argv[1])
        show_applet_usage_and_exit();
    if (isatty(0))
        move_descriptor(open_or_die("/dev/null", O_RDONLY), 0);
    if (isatty(1)) {
        const char *name = "nohup.out";
        char *in_home = nullptr;
        int fd = open(name, O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0) {
            const char *home = getenv("HOME");
            // Without a place for the output the command would run with it all lost.
            if (!home)
                fatal_error_with_errno("can't open '%s'", name);
            in_home = join_path(home, name);
            fd = open(in_home, O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd < 0)
                fatal_error_with_errno("can't open '%s'", name);
            name = in_home;
        }
        move_descriptor(fd, 1);
        // Reported before descriptor 2 is redirected, or the notice would land in the output file
        // instead of on the terminal.
        report_error("appending output to %s", name);
    }
    if (isatty(2))
        dup2_or_die(1, 2);
    // An ignored signal stays ignored across exec, whereas a handler would be dropped.
    signal(SIGHUP, SIG_IGN);
    exec_or_die(argv + 1);
}

int applet_chroot(int, char **argv)
{
    if (!argv[1])
        show_applet_usage_and_exit();
    chroot_or_die(argv[1]);
    char **command = argv + 2;
    // With only the directory given, argv[2] is the closing null, so argv has just the three slots
    // that the shell, -i and the null need.
    if (!*command) {
        static char dash_i[] = "-i";
        command = argv;  // argv[0] and argv[1] are done with
        command[0] = const_cast<char *>(get_user_shell());
        command[1] = dash_i;
        command[2] = nullptr;
    }
    exec_or_die(command);
}

static const suffix_multiplier sleep_suffixes[] = {
    {"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}, {"", 0},
};

// All operands are added up: 1.5m 2 sleeps 92 seconds.
int applet_sleep(int, char **argv)
{
    if (argv[1] && strcmp(argv[1], "--") == 0)
        argv++;
    if (!argv[1])
        show_applet_usage_and_exit();
    double total = 0;
    for (argv++; *argv; argv++) {
        const char *text = *argv;
        if (!strchr(text, '.')) {
            total += parse_uint_dec_suffix(text, sleep_suffixes);
            continue;
        }
        // Only digits and dots reach strtod, which keeps out signs, exponents and words such as
        // inf. For 1.5m it gets 1.5 and the m is looked up in the table; 1.2.3 is refused because
        // strtod stops at the second dot.
        size_t n = strspn(text, "0123456789.");
        char number[64];
        if (n >= sizeof(number))
            show_applet_usage_and_exit();
        memcpy(number, text, n);
        number[n] = '\0';
        char *end;
        errno = 0;
        double value = strtod(number, &end);
        if (*end || errno || end == number)
            show_applet_usage_and_exit();
        unsigned factor = 1;
        if (text[n]) {
            const suffix_multiplier *s = sleep_suffixes;
            while (s->multiplier && strcmp(s->suffix, text + n) != 0)
                s++;
            if (!s->multiplier)
                show_applet_usage_and_exit();
            factor = s->multiplier;
        }
        total += value * factor;
    }
    struct timespec ts;
    if (total >= 0 && total < 2147483647.0) {
        ts.tv_sec = static_cast<time_t>(total);
        ts.tv_nsec = static_cast<long>((total - static_cast<double>(ts.tv_sec)) * 1e9);
        // nanosleep rejects a nanosecond part of a full second or more.
        if (ts.tv_nsec > 999999999)
            ts.tv_nsec = 999999999;
    } else {
        ts.tv_sec = 2147483647;
        ts.tv_nsec = 0;
    }
    // The remaining time is written back into ts, so after a signal the next round waits just for
    // the rest.
    while (nanosleep(&ts, &ts) && errno == EINTR) {
    }
    return 0;
}

int applet_usleep(int, char **argv)
{
    const char *text = single_operand(argv);
    usleep(parse_uint_dec(text));
    return 0;
}
