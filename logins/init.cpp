// init and linuxrc run as process 1: console, environment, the action table, respawns,
// reloads and the shutdown. halt, poweroff and reboot ask process 1 (or linuxrc) to end
// the system, or with -f do it themselves.
//
// Signals: SIGHUP and SIGINT are only recorded. The SIGUSR1, SIGUSR2, SIGTERM, SIGQUIT and
// SIGTSTP handlers do their whole work themselves (fork, log, utmp), so the main flow keeps
// those five blocked and lets them in only while it sleeps or waits; a handler then never
// interrupts the main flow inside malloc, syslog, stdio or the utmp code.
#include "framework/applet.h"
#include "support/cfgfile.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/loginrec.h"
#include "support/options.h"
#include "support/process.h"
#include "support/strings.h"
#include "support/sysinfo.h"
#include "support/wrappers.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

namespace {

enum : uint8_t {
    action_sysinit = 0x01,
    action_wait = 0x02,
    action_once = 0x04,
    action_respawn = 0x08,
    action_askfirst = 0x10,
    action_ctrlaltdel = 0x20,
    action_shutdown = 0x40,
    action_restart = 0x80,
    // Started and waited for until they are gone.
    actions_waited = action_sysinit | action_wait | action_ctrlaltdel | action_shutdown,
    actions_run_once = actions_waited | action_once,
    actions_kept_alive = action_respawn | action_askfirst,
};

// Indexed by bit number.
const char action_keywords[] = "sysinit\0wait\0once\0respawn\0askfirst\0ctrlaltdel\0shutdown\0restart\0";

struct init_action {
    init_action *next;
    pid_t pid;
    uint8_t action;
    char terminal[32];
    char command[256];
};

init_action *action_list;
sigset_t work_signals;

enum : unsigned { to_syslog = 1, to_console = 2, to_both = 3 };

void hold_work_signals()
{
    sigprocmask(SIG_BLOCK, &work_signals, nullptr);
}

void release_work_signals()
{
    sigprocmask(SIG_UNBLOCK, &work_signals, nullptr);
}

void init_message(unsigned targets, const char *format, ...) __attribute__((format(printf, 2, 3)));
void init_message(unsigned targets, const char *format, ...)
{
    // '\r', at most 125 characters of text, '\n', NUL.
    char buf[128];
    buf[0] = '\r';
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf + 1, 126, format, ap);
    va_end(ap);
    // names from inittab or the kernel's command line never drive the console
    size_t len = 1 + terminal_mask_in_place(buf + 1, strlen(buf + 1));
    buf[len] = '\0';
    if (targets & to_syslog) {
        openlog(current_applet, 0, LOG_DAEMON);
        syslog(LOG_INFO, "%s", buf + 1);
        closelog();
    }
    if (targets & to_console) {
        buf[len] = '\n';
        write_all(2, buf, len + 1);
    }
}

void init_console_termios()
{
    struct termios t;
    memset(&t, 0, sizeof(t));
    tcgetattr(0, &t);
    t.c_cc[VINTR] = 3;
    t.c_cc[VQUIT] = 0x1c;
    t.c_cc[VERASE] = 0x7f;
    t.c_cc[VKILL] = 0x15;
    t.c_cc[VEOF] = 4;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    t.c_cc[VSUSP] = 0x1a;
    t.c_line = 0;
    t.c_cflag &= CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS;
    t.c_cflag |= CREAD | HUPCL | CLOCAL;
    t.c_iflag = ICRNL | IXON | IXOFF;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    apply_stdin_termios(&t);
}

template <size_t N> void copy_cut(char (&field)[N], const char *text)
{
    strncpy(field, text, N - 1);
    field[N - 1] = '\0';
}

void add_init_action(uint8_t action, const char *command, const char *terminal)
{
    init_action probe;
    copy_cut(probe.command, command);
    copy_cut(probe.terminal, terminal);
    init_action **link = &action_list;
    init_action *entry = nullptr;
    while (*link) {
        init_action *a = *link;
        if (!entry && strcmp(a->command, probe.command) == 0 &&
            strcmp(a->terminal, probe.terminal) == 0) {
            entry = a;
            *link = a->next;
            continue;
        }
        link = &a->next;
    }
    if (!entry)
        entry = static_cast<init_action *>(zalloc_or_die(sizeof(init_action)));
    entry->next = nullptr;
    entry->action = action;
    memcpy(entry->command, probe.command, sizeof(entry->command));
    memcpy(entry->terminal, probe.terminal, sizeof(entry->terminal));
    *link = entry;
}

void add_builtin_table()
{
    add_init_action(action_ctrlaltdel, "reboot", "");
    add_init_action(action_shutdown, "umount -a -r", "");
    add_init_action(action_shutdown, "swapoff -a", "");
    add_init_action(action_restart, "init", "");
    add_init_action(action_askfirst, "-/bin/sh", "");
    add_init_action(action_askfirst, "-/bin/sh", "/dev/tty2");
    add_init_action(action_askfirst, "-/bin/sh", "/dev/tty3");
    add_init_action(action_askfirst, "-/bin/sh", "/dev/tty4");
    add_init_action(action_sysinit, "/etc/init.d/rcS", "");
}

// The id names a terminal below /dev; anything that would step out of it is no terminal.
bool is_terminal_id(const char *id)
{
    return !strchr(id, '/') && strcmp(id, ".") != 0 && strcmp(id, "..") != 0;
}

void parse_inittab()
{
    cfgfile_state *table = cfgfile_open_with("/etc/inittab", open_stream_read);
    if (!table) {
        add_builtin_table();
        return;
    }
    char *tokens[4];
    // No comment character for the tokenizer: a '#' starts a comment only at the start of a
    // line, so "rm -rf /d/keep#old" stays one command instead of becoming "rm -rf /d/keep".
    while (int count = cfgfile_next_line(table, tokens, cfg_tokens(4, 0) | cfg_greedy, "\0:")) {
        if (tokens[0][0] == '#')
            continue;
        char *last = tokens[count - 1];
        size_t last_len = strlen(last);
        if (last_len && last[last_len - 1] == '\r')
            last[last_len - 1] = '\0';
        if (count == 1 && !tokens[0][0] && !table->nul_in_line)
            continue;  // a blank line of a file with CRLF line ends
        int keyword = tokens[2] ? index_in_string_list(action_keywords, tokens[2]) : -1;
        const char *id = skip_dev_prefix(tokens[0]);
        char terminal[sizeof(init_action::terminal)] = "";
        int terminal_len = id[0] ? snprintf(terminal, sizeof(terminal), "/dev/%s", id) : 0;
        // A command or terminal cut to fit, or cut at a NUL byte, would be another one: such
        // a line runs nothing.
        if (table->nul_in_line || !tokens[3] || keyword < 0 || !tokens[3][0] ||
            strlen(tokens[3]) >= sizeof(init_action::command) || size_t(terminal_len) >= sizeof(terminal) ||
            !is_terminal_id(id)) {
            init_message(to_both, "Bad inittab entry at line %d", int(table->line_number));
            continue;
        }
        add_init_action(uint8_t(1u << keyword), tokens[3], terminal);
    }
    cfgfile_close(table);
}

void reset_init_signals()
{
    constexpr uint32_t mask = 1u << SIGHUP | 1u << SIGINT | 1u << SIGQUIT | 1u << SIGUSR1 |
                              1u << SIGUSR2 | 1u << SIGTERM | 1u << SIGSTOP | 1u << SIGTSTP;
    signal_for_mask(mask, SIG_DFL);
    mask_all_signals(SIG_UNBLOCK);
}

// In a child: descriptors 0 to 2 on the terminal (empty: init's console).
bool open_action_terminal(const char *terminal)
{
    if (terminal[0]) {
        close(0);
        int fd = open_device_retry(terminal, O_RDWR);
        if (fd != 0) {
            int err = fd < 0 ? errno : EBUSY;
            if (fd > 0)
                close(fd);
            init_message(to_both, "can't open %s: %s", terminal, strerror(err));
            return false;
        }
        dup2(0, 1);
        dup2(0, 2);
    }
    init_console_termios();
    return true;
}

// Returns only on failure, after logging. Works on the stack alone: it runs in a vfork child.
void exec_action_command(const char *command)
{
    bool dash = command[0] == '-';
    const char *rest = command + dash;
    constexpr size_t max_words = 128;  // including the terminating null
    char *argv[max_words];
    char shell_text[sizeof(init_action::command) + 6];
    char words[sizeof(init_action::command)];
    const char *program;
    if (strpbrk(rest, "~`!$^&*()=|\\{}[];\"'<>?")) {
        snprintf(shell_text, sizeof(shell_text), "exec %s", rest);
        argv[0] = const_cast<char *>(dash ? "-/bin/sh" : "/bin/sh");
        argv[1] = const_cast<char *>("-c");
        argv[2] = shell_text;
        argv[3] = nullptr;
        program = "/bin/sh";
    } else {
        snprintf(words, sizeof(words), "%s", command);
        char *cursor = words;
        size_t n = 0;
        bool too_many = false;
        char *word;
        while ((word = strsep(&cursor, " \t"))) {
            if (!*word)
                continue;
            if (n == max_words - 1) {
                too_many = true;
                break;
            }
            argv[n++] = word;
        }
        argv[n] = nullptr;
        program = n ? argv[0] + (argv[0][0] == '-') : "";
        if (too_many) {
            init_message(to_both, "can't run '%s': %s", program, strerror(E2BIG));
            return;
        }
    }
    if (dash)
        ioctl(0, TIOCSCTTY, 0);
    execvp(program, argv);
    init_message(to_both, "can't run '%s': %s", program, strerror(errno));
}

pid_t run_action(init_action *entry)
{
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    // askfirst children wait for a key: a vfork parent would wait with them.
    pid_t pid = entry->action & action_askfirst ? fork() : vfork();
    if (pid == 0) {
        reset_init_signals();
        setsid();
        if (!open_action_terminal(entry->terminal))
            _exit(1);
        if (entry->action & action_askfirst) {
            static const char prompt[] = "\nPlease press Enter to activate this console. ";
            write_all(1, prompt, sizeof(prompt) - 1);
            char ch;
            while (read(0, &ch, 1) == 1 && ch != '\n') {
            }
        }
        init_message(to_syslog, "starting pid %d, tty '%s': '%s'", int(getpid()), entry->terminal,
                     entry->command);
        exec_action_command(entry->command);
        _exit(255);
    }
    if (pid < 0)
        init_message(to_both, "can't fork");
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return pid > 0 ? pid : 0;
}

init_action *mark_action_exited(pid_t pid)
{
    if (pid <= 0)
        return nullptr;
    login_record_update(pid, DEAD_PROCESS, nullptr, nullptr, nullptr);
    for (init_action *a = action_list; a; a = a->next) {
        if (a->pid == pid) {
            a->pid = 0;
            return a;
        }
    }
    return nullptr;
}

void run_actions(unsigned mask)
{
    for (init_action *a = action_list; a; a = a->next) {
        if (!(a->action & mask))
            continue;
        if (a->action & actions_run_once) {
            pid_t pid = run_action(a);
            if (!(a->action & actions_waited) || pid <= 0)
                continue;
            while (kill(pid, 0) == 0) {
                release_work_signals();
                pid_t done = wait(nullptr);
                int err = errno;
                hold_work_signals();
                if (done > 0)
                    mark_action_exited(done);
                else if (err == ECHILD)
                    break;
            }
        } else if ((a->action & actions_kept_alive) && a->pid == 0) {
            a->pid = run_action(a);
        }
    }
}

void reload_inittab()
{
    init_message(to_syslog, "reloading /etc/inittab");
    for (init_action *a = action_list; a; a = a->next)
        a->action = 0;
    parse_inittab();
    for (init_action *a = action_list; a; a = a->next)
        if (a->action == 0 && a->pid > 0)
            kill(a->pid, SIGTERM);
    // Sysinit actions go too: they never run again.
    for (init_action **link = &action_list; *link;) {
        init_action *a = *link;
        if (a->action == 0 || a->action == action_sysinit) {
            *link = a->next;
            free(a);
        } else {
            link = &a->next;
        }
    }
}

bool handle_delayed_signals()
{
    bool any = false;
    while (last_signal) {
        int sig = last_signal;
        last_signal = 0;
        any = true;
        if (sig == SIGHUP)
            reload_inittab();
        else if (sig == SIGINT)
            run_actions(action_ctrlaltdel);
    }
    return any;
}

[[noreturn]] void reboot_from_child(unsigned code)
{
    sleep(1);
    // Process 1 must never exit: a child makes the call while it sleeps.
    if (vfork() == 0) {
        reboot(int(code));
        _exit(0);
    }
    for (;;)
        sleep(1);
}

void shutdown_processes()
{
    run_actions(action_shutdown);
    init_message(to_both, "The system is going down NOW!");
    kill(-1, SIGTERM);
    init_message(to_both, "Sent SIG%s to all processes", "TERM");
    sync();
    sleep(1);
    kill(-1, SIGKILL);
    init_message(to_console, "Sent SIG%s to all processes", "KILL");
    sync();
}

void halt_reboot_handler(int sig)
{
    reset_init_signals();
    shutdown_processes();
    const char *what = "halt";
    unsigned code = RB_HALT_SYSTEM;
    if (sig == SIGTERM) {
        what = "reboot";
        code = RB_AUTOBOOT;
    } else if (sig == SIGUSR2) {
        what = "poweroff";
        code = RB_POWER_OFF;
    }
    init_message(to_console, "Requesting system %s", what);
    reboot_from_child(code);
}

void restart_init(int)
{
    init_action *a = action_list;
    while (a && !(a->action & action_restart))
        a = a->next;
    if (!a)
        return;
    reset_init_signals();
    shutdown_processes();
    reboot(RB_ENABLE_CAD);
    if (open_action_terminal(a->terminal))
        exec_action_command(a->command);
    reboot_from_child(RB_HALT_SYSTEM);
}

void stop_until_continue(int)
{
    int saved_errno = errno;
    uint8_t saved_signal = last_signal;
    signal(SIGCONT, remember_signal);
    // Held back until now: a SIGCONT that came before the handler was set would have been
    // dropped as ignored, and init would stay stopped.
    unblock_signal(SIGCONT);
    while (last_signal != SIGCONT) {
        mark_action_exited(reap_any_child(nullptr));
        sleep(1);
    }
    signal(SIGCONT, SIG_DFL);
    errno = saved_errno;
    last_signal = saved_signal;
}

void install_init_signals()
{
    sigemptyset(&work_signals);
    for (int sig : {SIGUSR1, SIGUSR2, SIGTERM, SIGQUIT, SIGTSTP})
        sigaddset(&work_signals, sig);
    hold_work_signals();
    // Pending, not dropped, while no handler waits for it; a later stop signal discards it.
    sigset_t cont;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    sigprocmask(SIG_BLOCK, &cont, nullptr);
    signal_restarting(SIGUSR1, halt_reboot_handler);
    signal_restarting(SIGUSR2, halt_reboot_handler);
    signal_restarting(SIGTERM, halt_reboot_handler);
    signal_restarting(SIGQUIT, restart_init);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = stop_until_continue;
    sigfillset(&sa.sa_mask);
    sigdelset(&sa.sa_mask, SIGCONT);
    sigaction(SIGTSTP, &sa, nullptr);
    sigaction(SIGSTOP, &sa, nullptr);
    sigaction_for_mask(1u << SIGINT | 1u << SIGHUP, remember_signal);
}

void open_init_console()
{
    const char *console = getenv("CONSOLE");
    if (!console)
        console = getenv("console");
    if (!console) {
        ensure_std_fds();
        return;
    }
    int fd = open(console, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return;
    // Non-blocking only for the open: programs must inherit a blocking terminal.
    clear_fd_nonblocking(fd);
    for (int std = 0; std <= 2; std++)
        dup2(fd, std);
    if (fd > 2)
        close(fd);
}

void choose_term()
{
    int vt;
    const char *term = getenv("TERM");
    if (ioctl(0, VT_OPENQRY, &vt) != 0) {
        if (!term || strcmp(term, "linux") == 0)
            putenv(const_cast<char *>("TERM=vt102"));
    } else if (!term) {
        putenv(const_cast<char *>("TERM=linux"));
    }
}

void force_swap_on_low_memory()
{
    struct sysinfo info;
    if (sysinfo(&info) != 0)
        return;
    uint64_t total = uint64_t(info.totalram) * (info.mem_unit ? info.mem_unit : 1);
    if (total > 0xFFFFF)
        return;
    init_message(to_console, "Low memory, forcing swapon");
    add_init_action(action_sysinit, "mount -t proc proc /proc", "");
    add_init_action(action_sysinit, "swapon -a", "");
    run_actions(action_sysinit);
}

}  // namespace

int applet_init(int, char **argv)
{
    if (argv[1] && strcmp(argv[1], "-q") == 0)
        return kill(1, SIGHUP) == 0 ? 0 : 255;
    if (getpid() != 1 && current_applet[0] != 'l')
        fatal_error("must be run as PID 1");
    reboot(RB_DISABLE_CAD);
    exit_delay = 2592000;

    open_init_console();
    choose_term();
    init_console_termios();
    chdir_or_die("/");
    setsid();
    putenv(const_cast<char *>("HOME=/"));
    putenv(const_cast<char *>("PATH=/sbin:/usr/sbin:/bin:/usr/bin"));
    putenv(const_cast<char *>("SHELL=/bin/sh"));
    putenv(const_cast<char *>("USER=root"));
    if (argv[1])
        setenv_or_die("RUNLEVEL", argv[1]);

    // Before the first message: a signal that comes once init shows life is held, not lost.
    install_init_signals();
    force_swap_on_low_memory();
    if (argv[1] && (strcmp(argv[1], "single") == 0 || strcmp(argv[1], "-s") == 0 ||
                    strcmp(argv[1], "1") == 0))
        add_init_action(action_respawn, "-/bin/sh", "");
    else
        parse_inittab();

    // Listings show "init" whatever we were started as.
    strncpy(argv[0], "init", strlen(argv[0]));
    for (char **arg = argv + 1; *arg; arg++)
        memset(*arg, 0, strlen(*arg));

    run_actions(action_sysinit);
    handle_delayed_signals();
    run_actions(action_wait);
    handle_delayed_signals();
    run_actions(action_once);

    for (;;) {
        bool pending = handle_delayed_signals();
        run_actions(actions_kept_alive);
        pending |= handle_delayed_signals();
        release_work_signals();
        sleep(1);
        hold_work_signals();
        pending |= handle_delayed_signals();
        int options = pending ? WNOHANG : 0;
        for (;;) {
            // A signal recorded since the last look must not wait for a child's end.
            if (last_signal)
                options = WNOHANG;
            release_work_signals();
            pid_t pid = waitpid(-1, nullptr, options);
            hold_work_signals();
            if (pid <= 0)
                break;
            init_action *a = mark_action_exited(pid);
            if (a)
                init_message(to_syslog, "process '%s' (pid %d) exited. Scheduling for restart.",
                             a->command, int(pid));
            options = WNOHANG;
        }
    }
}

namespace {

void write_shutdown_wtmp()
{
    struct utmp ut;
    memset(&ut, 0, sizeof(ut));
    ut.ut_type = RUN_LVL;
    copy_cut(ut.ut_line, "~~");
    strncpy(ut.ut_id, "~~", sizeof(ut.ut_id));
    copy_cut(ut.ut_user, "shutdown");
    struct utsname u;
    if (uname(&u) == 0)
        copy_cut(ut.ut_host, u.release);
    ut.ut_tv.tv_sec = static_cast<int32_t>(time(nullptr));
    updwtmp(wtmp_path, &ut);
}

// /proc may not be mounted yet in a small initramfs: then nobody is linuxrc.
pid_t find_linuxrc()
{
    DIR *proc = opendir("/proc");
    if (!proc)
        return 0;
    closedir(proc);
    pid_t *pids = pids_matching_name("linuxrc");
    pid_t first = pids[0];
    free(pids);
    return first;
}

}  // namespace

int applet_halt(int, char **argv)
{
    static const int signals[] = {SIGUSR1, SIGUSR2, SIGTERM};
    static const unsigned codes[] = {RB_HALT_SYSTEM, RB_POWER_OFF, RB_AUTOBOOT};
    static const char letters[] = "hpr";
    const char *which = strchr(letters, current_applet[0]);
    int index = which ? int(which - letters) : 0;
    int delay = 0;
    option_rules = "d+";
    uint32_t opts = parse_options(argv, "d:nfwi", &delay);
    enum : uint32_t { opt_delay = 1, opt_no_sync = 2, opt_force = 4, opt_record_only = 8 };
    if (delay > 0)
        sleep(unsigned(delay));
    write_shutdown_wtmp();
    if (opts & opt_record_only)
        return 0;
    if (!(opts & opt_no_sync))
        sync();
    int rc;
    if (opts & opt_force) {
        rc = reboot(int(codes[index]));
    } else {
        pid_t linuxrc = find_linuxrc();
        rc = -1;
        if (linuxrc > 0)
            rc = kill(linuxrc, signals[index]);
        if (rc)
            rc = kill(1, signals[index]);
    }
    if (rc)
        fatal_errno_only();
    return 0;
}
