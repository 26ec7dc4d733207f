// Starting and waiting for programs, PATH search, daemons, pid files, signals, terminal speeds.
#include "support/process.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/numbers.h"
#include "support/wrappers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Turns true once pidfile_write has opened and emptied a regular file; no function here sets it
// back.
bool pidfile_written;
volatile uint8_t last_signal;

// Returns the child's pid, or -1 when vfork fails. The parent stays suspended until the child
// execs or exits.
pid_t spawn_process(char **argv)
{
    // The child shares our buffers until it execs: nothing may be left half-written.
    fflush(nullptr);
    pid_t pid = vfork();
    if (pid == 0) {
        execvp(argv[0], argv);
        // The child still runs in the parent's memory, so exit() would run the parent's exit
        // handlers and flush its streams. A failed exec reaches the waiter as exit code 111.
        _exit(111);
    }
    return pid;
}

// A failed vfork needs no test here: its -1 passes into wait_for_pid_exitcode, which answers -1.
int run_and_wait(char **argv)
{
    return wait_for_pid_exitcode(spawn_process(argv));
}

pid_t waitpid_eintr(pid_t pid, int *status, int options)
{
    pid_t r;
    do
        r = waitpid(pid, status, options);
    while (r < 0 && errno == EINTR);
    return r;
}

// WNOHANG makes this return 0 at once while children exist but none has ended, and -1 when there
// are none.
pid_t reap_any_child(int *status)
{
    return waitpid_eintr(-1, status, WNOHANG);
}

// The result keeps the cases apart: 0 to 255 for a normal exit, 0x180 plus the signal for a killed
// child (SIGKILL, 9, gives 0x189), -1 when there was nothing to wait for.
int wait_for_pid_exitcode(pid_t pid)
{
    // waitpid takes 0 and negative values as "any child" or a process group, so a failed spawn
    // would otherwise reap an unrelated child.
    if (pid < 1)
        return -1;
    int status;
    if (waitpid_eintr(pid, &status, 0) < 0)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 0x180 + WTERMSIG(status);
    return 0;
}

void exec_or_die(char **argv)
{
    execvp(argv[0], argv);
    // Shells use the same codes: 127 for a command that was not found, 126 for one that could not
    // be run.
    failure_exit_code = errno == ENOENT ? 127 : 126;
    fatal_error_with_errno("can't execute '%s'", argv[0]);
}

// A null or empty shell means /bin/sh. A leading '-' in argv[0] is how a shell learns that it is a
// login shell, so /bin/sh becomes "-sh".
void exec_shell(const char *shell, bool login, const char *command, char **args)
{
    if (!shell || !*shell)
        shell = "/bin/sh";
    size_t extra = 0;
    while (args && args[extra])
        extra++;
    // The four extra slots hold the name, "-c", the command and the closing null pointer.
    char **argv = static_cast<char **>(malloc_or_die((extra + 4) * sizeof(char *)));
    const char *name = path_last_component(shell);
    size_t n = 0;
    argv[n++] = login ? asprintf_or_die("-%s", name) : const_cast<char *>(name);
    if (command) {
        argv[n++] = const_cast<char *>("-c");
        argv[n++] = const_cast<char *>(command);
    }
    for (size_t i = 0; i < extra; i++)
        argv[n++] = args[i];
    argv[n] = nullptr;
    execv(shell, argv);
    fatal_error_with_errno("can't execute '%s'", shell);
}

// Directories also pass access() with X_OK, hence the regular-file test. stat follows links, so a
// link to a program counts.
bool is_executable_file(const char *path)
{
    struct stat st;
    return access(path, X_OK) == 0 && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Returns an allocated path that the caller frees, and leaves *cursor after the matching entry so
// that the next call finds later matches. With "/bin::/usr/bin" it tries /bin, skips the empty
// entry, then tries /usr/bin. At the end *cursor is null, and a further call returns null at once.
char *find_in_path_next(const char *name, char **cursor)
{
    char *entry = *cursor;
    while (entry) {
        char *next = strchr(entry, ':');
        if (next)
            *next++ = '\0';
        if (*entry) {
            char *full = join_path(entry, name);
            if (is_executable_file(full)) {
                *cursor = next;
                return full;
            }
            free(full);
        }
        entry = next;
    }
    *cursor = nullptr;
    return nullptr;
}

static void close_from_3()
{
#ifdef CLOSE_RANGE_CLOEXEC
    if (close_range(3, ~0U, 0) == 0)
        return;
#endif
    struct rlimit lim;
    // This bound stays when the limit is unreadable or infinite, so that the loop below ends in
    // reasonable time.
    long top = 1024;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        top = static_cast<long>(lim.rlim_cur);
    for (long fd = 3; fd < top; fd++)
        close(static_cast<int>(fd));
}

void become_daemon(unsigned flags)
{
    if (flags & daemon_chdir_root)
        chdir_or_die("/");
    if (flags & daemon_devnull_stdio) {
        // With the three lowest numbers free, the open below gets 0 and the dup loop takes 1 and
        // 2.
        close(0);
        close(1);
        close(2);
    }
    int fd = open("/dev/null", O_RDWR);
    // Without /dev/null, the root directory opened read-only still occupies the descriptors.
    if (fd < 0)
        fd = open_or_die("/", O_RDONLY);
    // Fill the holes at 0 and 1; 2 is then the last one taken.
    while (fd == 0 || fd == 1)
        fd = dup(fd);
    if (!(flags & daemon_only_sanitize)) {
        // The parent leaves and the child goes on. setsid fails for a process group leader, which
        // a freshly forked child is not.
        if (fork_or_die())
            exit(0);
        setsid();
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        // The second child is no session leader, so opening a terminal later cannot make it the
        // controlling one.
        if (flags & daemon_double_fork) {
            if (fork_or_die())
                exit(0);
        }
    }
    // If 0 to 2 were already open, the descriptor landed at 3 or above and is spare. At 2 it is
    // standard error itself and must stay.
    if (fd > 2)
        close(fd);
    if (flags & daemon_close_extra_fds)
        close_from_3();
}

// Run this before opening files: otherwise a file could get number 1 or 2 and receive the
// program's output.
void ensure_std_fds()
{
    become_daemon(daemon_only_sanitize);
}

// A null path means no pid file is wanted. Failures are not reported; pidfile_written stays as it
// was.
void pidfile_write(const char *path)
{
    if (!path)
        return;
    // No O_TRUNC and no following links: a planted link or device must not be clobbered,
    // and a FIFO must not block us.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    struct stat st;
    // The file is emptied only after fstat has shown it to be a regular one.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) == 0) {
        pidfile_written = true;
        // Three digits per byte are ample: an 8-byte long gives 26 bytes, while the longest text
        // needs 20 characters, a newline and a NUL.
        char buf[sizeof(long) * 3 + 2];
        int len = snprintf(buf, sizeof(buf), "%ld\n", static_cast<long>(getpid()));
        write_all(fd, buf, static_cast<size_t>(len));
    }
    close(fd);
}

// Signals.

void remember_signal(int sig)
{
    last_signal = static_cast<uint8_t>(sig);
}

volatile sig_atomic_t alarm_seen, interrupt_seen;

static void record_alarm_or_interrupt(int sig)
{
    if (sig == SIGALRM)
        alarm_seen = 1;
    else
        interrupt_seen = 1;
}

sigset_t record_alarm_and_interrupt()
{
    sigset_t block, waiting;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    sigaddset(&block, SIGINT);
    // Blocking comes before the handlers are installed, so neither can run until the caller waits
    // with the returned mask. That mask is the former one with both signals taken out, even if
    // they were blocked before.
    sigprocmask(SIG_BLOCK, &block, &waiting);
    sigdelset(&waiting, SIGALRM);
    sigdelset(&waiting, SIGINT);
    struct sigaction sa {};
    sa.sa_handler = record_alarm_or_interrupt;
    sigaction(SIGALRM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    return waiting;
}

void deliver_pending_signals(const sigset_t *waiting)
{
    sigset_t blocked;
    // A pending signal is delivered before the unblocking call returns; the second call then
    // restores the blocking mask.
    sigprocmask(SIG_SETMASK, waiting, &blocked);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
}

int set_signal_action(int sig, const struct sigaction *action)
{
    return sigaction(sig, action, nullptr);
}

// how is SIG_BLOCK, SIG_UNBLOCK or SIG_SETMASK. The kernel silently leaves SIGKILL and SIGSTOP
// out.
int mask_all_signals(int how)
{
    sigset_t set;
    sigfillset(&set);
    return sigprocmask(how, &set, nullptr);
}

// Bit n stands for signal n, so SIGTERM (15) is 0x8000. Bit 0 is ignored, and signals from 32 up
// cannot be expressed.
void signal_for_mask(uint32_t mask, void (*handler)(int))
{
    for (int sig = 1; sig < 32; sig++)
        if (mask & (UINT32_C(1) << sig))
            signal(sig, handler);
}

// Takes the same mask as signal_for_mask, but with no SA_RESTART a blocking call that is
// interrupted fails with EINTR.
void sigaction_for_mask(uint32_t mask, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig < 32; sig++)
        if (mask & (UINT32_C(1) << sig))
            sigaction(sig, &sa, nullptr);
}

int unblock_signal(int sig)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    return sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Lets the parent see a death by signal instead of an exit code. The default action and the
// unblocking must both precede raise, or the signal would be caught or stay pending.
void kill_self_with_signal(int sig)
{
    signal(sig, SIG_DFL);
    unblock_signal(sig);
    raise(sig);
    // Reached when the signal's default action does not end the process, as with SIGCHLD.
    _exit(1);
}

static int install_handler(int sig, void (*handler)(int), int flags)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr);
}

int signal_restarting(int sig, void (*handler)(int))
{
    return install_handler(sig, handler, SA_RESTART);
}

int signal_non_restarting(int sig, void (*handler)(int))
{
    return install_handler(sig, handler, 0);
}

// The kernel's real-time range, not the C library's (which reserves a few for itself).
constexpr int kernel_rtmin = __SIGRTMIN;
constexpr int kernel_rtmax = _NSIG - 1;

// Slots run from 0 to kernel_rtmin. Higher real-time signals have no slot and are computed from
// their offset.
constexpr int signal_slot_count = kernel_rtmin + 1;

// Six letters and a NUL: VTALRM fills a slot completely.
struct signal_names {
    char name[signal_slot_count][7];
};

// Indexed by signal number, built from the headers so every architecture gets its own order.
static constexpr signal_names signal_name_table = [] {
    struct pair {
        int sig;
        const char *name;
    };
    constexpr pair pairs[] = {
        {0, "EXIT"},
        {SIGHUP, "HUP"},
        {SIGINT, "INT"},
        {SIGQUIT, "QUIT"},
        {SIGILL, "ILL"},
        {SIGTRAP, "TRAP"},
        {SIGABRT, "ABRT"},
        {SIGBUS, "BUS"},
        {SIGFPE, "FPE"},
        {SIGKILL, "KILL"},
        {SIGUSR1, "USR1"},
        {SIGSEGV, "SEGV"},
        {SIGUSR2, "USR2"},
        {SIGPIPE, "PIPE"},
        {SIGALRM, "ALRM"},
        {SIGTERM, "TERM"},
#ifdef SIGSTKFLT
        {SIGSTKFLT, "STKFLT"},
#endif
        {SIGCHLD, "CHLD"},
        {SIGCONT, "CONT"},
        {SIGSTOP, "STOP"},
        {SIGTSTP, "TSTP"},
        {SIGTTIN, "TTIN"},
        {SIGTTOU, "TTOU"},
        {SIGURG, "URG"},
        {SIGXCPU, "XCPU"},
        {SIGXFSZ, "XFSZ"},
        {SIGVTALRM, "VTALRM"},
        {SIGPROF, "PROF"},
        {SIGWINCH, "WINCH"},
#ifdef SIGPOLL
        {SIGPOLL, "POLL"},
#endif
#ifdef SIGPWR
        {SIGPWR, "PWR"},
#endif
        {SIGSYS, "SYS"},
        {kernel_rtmin, "RTMIN"},
    };
    signal_names table{};
    for (const pair &p : pairs) {
        // The first name listed for a number wins, and numbers beyond the table are dropped.
        if (p.sig < 0 || p.sig >= signal_slot_count || table.name[p.sig][0])
            continue;
        for (int i = 0; p.name[i] && i < 6; i++)
            table.name[p.sig][i] = p.name[i];
    }
    return table;
}();

// Reads a decimal n at text with 0 <= n <= the real-time range; -1 otherwise.
static int rt_offset(const char *text)
{
    // Demanding a digit first rejects an empty offset and a sign, as in "RTMIN+" or "RTMIN+-1".
    if (*text < '0' || *text > '9')
        return -1;
    unsigned long n = strict_strtoul(text, nullptr, 10);
    if (errno || n > static_cast<unsigned long>(kernel_rtmax - kernel_rtmin))
        return -1;
    return static_cast<int>(n);
}

// Accepts a number, or a name in any case with or without SIG: "15", "term" and "SIGTERM" all give
// 15. Returns -1 for unknown text.
int signal_number_of(const char *text)
{
    if (*text >= '0' && *text <= '9') {
        unsigned long n = strict_strtoul(text, nullptr, 10);
        if (!errno)
            return static_cast<int>(n);
    }
    if (strncasecmp(text, "SIG", 3) == 0)
        text += 3;
    // The test for an empty slot matters for a bare "SIG", whose remaining text is empty and would
    // match an unused number.
    for (int sig = 0; sig < signal_slot_count; sig++)
        if (signal_name_table.name[sig][0] && strcasecmp(text, signal_name_table.name[sig]) == 0)
            return sig;
    if (strcasecmp(text, "IO") == 0)
        return SIGIO;
    if (strcasecmp(text, "IOT") == 0)
        return SIGIOT;
    // Plain RTMIN was already found in the table. Where kernel_rtmin is 32, "RTMIN+3" gives 35.
    if (strncasecmp(text, "RTMIN", 5) == 0 && text[5] == '+') {
        int n = rt_offset(text + 6);
        return n < 0 ? -1 : kernel_rtmin + n;
    }
    if (strncasecmp(text, "RTMAX", 5) == 0) {
        if (!text[5])
            return kernel_rtmax;
        if (text[5] == '-') {
            int n = rt_offset(text + 6);
            return n < 0 ? -1 : kernel_rtmax - n;
        }
    }
    return -1;
}

// Out of line: g++ 12 misreads the constant slots as unterminated when printf sees them.
[[gnu::noinline]] static const char *name_slot(int sig)
{
    return signal_name_table.name[sig];
}

// Falls back to the number as text, so the result is printable for signals without a slot too.
const char *signal_name_of(int sig)
{
    if (sig >= 0 && sig < signal_slot_count && signal_name_table.name[sig][0])
        return signal_name_table.name[sig];
    return signed_text(sig);
}

// Starts at 1 because slot 0 is the pseudo-signal EXIT; RTMAX lies past the table and is added by
// hand.
void list_signal_names()
{
    for (int sig = 1; sig < signal_slot_count; sig++)
        if (signal_name_table.name[sig][0])
            printf("%2u) %s\n", static_cast<unsigned>(sig), name_slot(sig));
    printf("%2u) %s\n", static_cast<unsigned>(kernel_rtmax), "RTMAX");
}

// Terminal.

int apply_stdin_termios(const struct termios *settings)
{
    return tcsetattr(0, TCSANOW, settings);
}

struct baud_pair {
    uint16_t code;
    uint16_t rate; // bit 15: (rate & 0x7fff) * 256
};

// Packs a rate into 16 bits: 115200 / 256 is 450, stored as 0x81c2, and baud_rate_value turns it
// back into 115200. Rates above 0x7fff must be multiples of 256 to survive this.
constexpr uint16_t baud_rate_field(unsigned rate)
{
    return rate > 0x7fff ? static_cast<uint16_t>(0x8000 | rate / 256) : static_cast<uint16_t>(rate);
}

static constexpr baud_pair baud_table[] = {
    {B0, 0},
    {B50, 50},
    {B75, 75},
    {B110, 110},
    {B134, 134},
    {B150, 150},
    {B200, 200},
    {B300, 300},
    {B600, 600},
    {B1200, 1200},
    {B1800, 1800},
    {B2400, 2400},
    {B4800, 4800},
    {B9600, 9600},
    {B19200, 19200},
    {B38400, baud_rate_field(38400)},
    {B57600, baud_rate_field(57600)},
    {B115200, baud_rate_field(115200)},
    {B230400, baud_rate_field(230400)},
    {B460800, baud_rate_field(460800)},
    {B921600, baud_rate_field(921600)},
};

static unsigned baud_rate_value(uint16_t field)
{
    return field & 0x8000 ? (field & 0x7fffu) * 256 : field;
}

// 0 is the answer both for B0 and for a code not in the table.
unsigned baud_code_to_rate(unsigned code)
{
    for (const baud_pair &p : baud_table)
        if (p.code == code)
            return baud_rate_value(p.rate);
    return 0;
}

// Only exact rates match. Rate 0 gives B0, so callers must test for -1 to detect failure.
int baud_rate_to_code(unsigned rate)
{
    for (const baud_pair &p : baud_table)
        if (baud_rate_value(p.rate) == rate)
            return p.code;
    return -1;
}
