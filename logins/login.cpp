// The terminal login chain: getty, login, su, sulogin and vlock.
#include "framework/applet.h"
#include "support/accounts.h"
#include "support/cfgfile.h"
#include "support/core.h"
#include "support/crypt.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/login.h"
#include "support/loginrec.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/process.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- getty ----

namespace {

constexpr int max_speeds = 10;

// One zeroed instance lives behind applet_state_ptr, so the SIGALRM handler can reach the line
// settings without an argument.
struct getty_state {
    unsigned timeout;
    const char *login_program;
    const char *host;
    const char *tty;
    char *init_string;
    const char *issue_file;
    int speed_count;
    speed_t speeds[max_speeds];
    char eol;
    struct termios tio;
    char name[128];
};

getty_state *getty()
{
    return static_cast<getty_state *>(applet_state_ptr);
}

// One speed; strict: the whole text must be a known rate.
speed_t parse_speed(const char *text, bool strict)
{
    // With strict false, errno is ignored and only the rate lookup decides; a rate without a code
    // is fatal in both modes.
    unsigned long rate = strict_strtoul(text, nullptr, 10);
    int code = (strict && errno) ? -1 : baud_rate_to_code(unsigned(rate));
    if (code < 0)
        fatal_error("bad speed: %s", text);
    return speed_t(code);
}

// strtok cuts the list in place and skips empty entries, so "9600,,1200" yields two speeds. The
// order matters: the first is used at start, the others are reached in turn by breaks.
void parse_speed_list(getty_state *g, char *list)
{
    for (char *text = strtok(list, ","); text; text = strtok(nullptr, ",")) {
        // The test comes before the store, so ten speeds fit and an eleventh ends the program
        // instead of writing past the array.
        if (g->speed_count == max_speeds)
            fatal_error("too many alternate speeds");
        g->speeds[g->speed_count++] = parse_speed(text, true);
    }
}

void apply_line_settings(getty_state *g)
{
    if (tcsetattr(0, TCSANOW, &g->tio))
        fatal_error_with_errno("tcsetattr");
}

// Turns the raw line back into an ordinary one with echo, line editing and signal keys. It runs
// before the login program starts and on the ways out of the name prompt, including the timeout
// handler.
void finalize_getty_attrs()
{
    getty_state *g = getty();
    g->tio.c_iflag |= IXON | IXOFF;
    // Carriage return is mapped to newline only if that is how the name ended; eol starts as '\r',
    // so leaving before a name is typed maps it too.
    if (g->eol == '\r')
        g->tio.c_iflag |= ICRNL;
    g->tio.c_lflag |= ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOKE;
    g->tio.c_cc[VINTR] = 3;
    g->tio.c_cc[VQUIT] = 0x1c;
    g->tio.c_cc[VEOF] = 4;
    g->tio.c_cc[VKILL] = 0x15;
    g->tio.c_cc[VEOL] = '\n';
    g->tio.c_cc[VSWTC] = 0;
    apply_line_settings(g);
    write_all(1, "\n", 1);
}

// Runs as a signal handler, so it leaves through _exit, which skips exit handlers and stdio
// flushing.
void finalize_getty_and_exit(int)
{
    finalize_getty_attrs();
    _exit(0);
}

[[noreturn]] void getty_line_closed()
{
    // Restoring the line may change errno, so the cause of the failed read is kept first. EINTR,
    // which the caller also presets for end of input, and EIO from a hangup count as a normal end.
    int saved = errno;
    finalize_getty_attrs();
    if (saved == EINTR || saved == EIO)
        exit(0);
    errno = saved;
    fatal_error_with_errno("read error");
}

// Each erased character takes three bytes: step back, overwrite with a space, step back again.
void erase_chars(size_t count)
{
    while (count--)
        write_all(1, "\b \b", 3);
}

// The login name typed at the prompt, in g->name; a break (NUL) changes the speed.
void read_login_name(getty_state *g, bool show_issue)
{
    int speed_index = 0;
    bool pause = true;
    for (;;) {
        // On entry and after a speed change, a tenth of a second passes and pending input is
        // dropped, so noise received at the wrong speed is not taken for a name. An empty name
        // skips this and keeps typed-ahead input.
        if (pause) {
            usleep(100000);
            tcflush(0, TCIFLUSH);
        }
        pause = false;
        if (show_issue)
            print_issue_file(g->issue_file, g->tty);
        show_login_prompt();
        size_t length = 0;
        for (;;) {
            unsigned char ch;
            // read leaves errno alone when it returns 0, so presetting EINTR makes end of input
            // look like a quiet hangup to getty_line_closed.
            errno = EINTR;
            if (read(0, &ch, 1) <= 0)
                getty_line_closed();
            if (ch == 0) {
                // With a single speed a NUL byte is ignored. With three, the index goes 0, 1, 2,
                // 0; the break leaves the inner loop, so the partial name is dropped and the
                // prompt returns at the new speed.
                if (g->speed_count > 1) {
                    speed_index = (speed_index + 1) % g->speed_count;
                    cfsetspeed(&g->tio, g->speeds[speed_index]);
                    apply_line_settings(g);
                    pause = true;
                    break;
                }
            } else if (ch == 3 || ch == 4) {
                finalize_getty_attrs();
                exit(0);
            } else if (ch == 8 || ch == 0x7f) {
                // Whichever key was used to erase, backspace or DEL, becomes the line's erase
                // character; it takes effect with the next tcsetattr, so the login program
                // inherits it.
                g->tio.c_cc[VERASE] = ch;
                if (length) {
                    erase_chars(1);
                    length--;
                }
            } else if (ch == 0x15) {
                erase_chars(length);
                length = 0;
            } else if (ch == '\r' || ch == '\n') {
                // Remembered because finalize_getty_attrs decides on ICRNL from it.
                g->eol = char(ch);
                g->name[length] = '\0';
                if (length)
                    return;
                break;  // an empty name: issue and prompt again
            } else if (ch >= 0x20 && length < sizeof g->name - 1) {
                // The line does not echo at this point, so accepted characters are echoed by hand.
                // Past 127 characters they are dropped without echo, which leaves room for the
                // terminator.
                write_all(1, &ch, 1);
                g->name[length++] = char(ch);
            }
        }
    }
}

} // namespace

int applet_getty(int, char **argv)
{
    enum : uint32_t {
        opt_init = 1, opt_local = 2, opt_host = 4, opt_issue = 8, opt_flow = 0x10,
        opt_no_issue = 0x20, opt_login = 0x40, opt_modem = 0x80, opt_timeout = 0x100,
        opt_wait = 0x200, opt_no_name = 0x400,
    };
    // Zeroed memory matters: the speed count starts at 0 and the host stays null unless an option
    // sets it.
    auto *g = static_cast<getty_state *>(zalloc_or_die(sizeof(getty_state)));
    applet_state_ptr = g;
    g->login_program = "/bin/login";
    g->issue_file = "/etc/issue";
    g->eol = '\r';
    int timeout = 0;
    option_rules = "-2:t+";
    uint32_t opts = parse_options(argv, "I:LH:f:hil:mt:wn", &g->init_string, &g->host,
                                  &g->issue_file, &g->login_program, &timeout);
    g->timeout = unsigned(timeout);
    size_t init_length = 0;
    // The escapes are decoded over the original text, and the length comes from the returned end
    // pointer, so the later write does not depend on a terminator.
    if (opts & opt_init)
        init_length = size_t(copy_with_escapes(g->init_string, g->init_string) - g->init_string);
    argv += optind;
    char *speeds = argv[0], *tty = argv[1];
    // Both operand orders work: a first operand starting with a digit is the speed list, as in
    // "9600 tty1", otherwise it is the terminal, as in "tty1 9600".
    if (!(*argv[0] >= '0' && *argv[0] <= '9')) {
        tty = argv[0];
        speeds = argv[1];
    }
    parse_speed_list(g, speeds);
    // Set in the environment, so the login program inherits it through exec.
    if (argv[2])
        setenv_or_die("TERM", argv[2]);

    if (setsid() < 0) {
        // setsid fails for a process group leader. That is tolerable only if this process already
        // leads its own session.
        if (getsid(0) != getpid())
            fatal_error_with_errno("setsid");
        // We lead our process group already: let go of the old controlling terminal.
        int fd = open("/dev/tty", O_RDWR | O_NONBLOCK);
        if (fd >= 0) {
            // When a session leader gives up its terminal the kernel sends SIGHUP to the
            // foreground group, which may include this process, so the signal is ignored for that
            // moment.
            void (*old)(int) = signal(SIGHUP, SIG_IGN);
            ioctl(fd, TIOCNOTTY);
            close(fd);
            signal(SIGHUP, old);
        }
    }
    // Output goes to /dev/null until the line is open, and descriptors from null_fd down to 3 are
    // closed: 7 would close 7, 6, 5, 4 and 3. Descriptor 0 is spared because the terminal operand
    // "-" uses it.
    int null_fd = open_or_die("/dev/null", O_RDWR);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    for (int fd = null_fd; fd > 2; fd--)
        close(fd);

    exit_delay = 10;
    message_end = "\r\n";
    openlog(current_applet, LOG_PID, LOG_AUTH);
    // Until the line is duplicated onto descriptor 2, stderr is /dev/null, so an early failure
    // shows up only in syslog.
    log_targets = log_to_stderr | log_to_syslog;

    // "-" takes the terminal already open on standard input. It must be open for both directions,
    // since it is duplicated onto 1 and 2 below.
    if (!strcmp(tty, "-")) {
        int mode = fcntl(0, F_GETFL);
        if (mode < 0 || (mode & O_ACCMODE) != O_RDWR)
            fatal_error("stdin is not open for read/write");
        char *name = ttyname_dup(0);
        if (name)
            tty = name;
    } else {
        if (tty[0] != '/')
            tty = asprintf_or_die("/dev/%s", tty);
        // open returns the lowest free descriptor, so closing 0 first makes the line standard
        // input. O_NONBLOCK keeps the open from waiting for a carrier and is cleared again further
        // down.
        close(0);
        open_or_die(tty, O_RDWR | O_NONBLOCK);
        if (fchown(0, 0, 0) || fchmod(0, 0620)) {
            // a line that cannot be given to root still works
        }
    }
    g->tty = tty;
    current_applet = asprintf_or_die("getty: %s", skip_dev_prefix(tty));
    clear_fd_nonblocking(0);
    dup2_or_die(0, 1);
    dup2_or_die(0, 2);

    // The line must be this session's controlling terminal before tcsetpgrp can work. The argument
    // 1 takes it over even from another session, which needs privilege.
    if (tcgetsid(0) != getpid() && ioctl(0, TIOCSCTTY, 1) < 0)
        fatal_error_with_errno("TIOCSCTTY");
    if (tcsetpgrp(0, getpid()) < 0)
        fatal_error_with_errno("tcsetpgrp");
    if (tcgetattr(0, &g->tio) < 0)
        fatal_error_with_errno("tcgetattr");

    // The login program is started by exec and keeps this process ID, so its own record update is
    // made under the same ID.
    login_record_update(getpid(), LOGIN_PROCESS, tty, "LOGIN", g->host);

    // Pending output gets at most 5 seconds.
    signal_non_restarting(SIGALRM, remember_signal);
    // The handler is installed without restarting system calls, so the alarm breaks off a tcdrain
    // stuck on a stopped line.
    alarm(5);
    tcdrain(0);
    alarm(0);
    tcflush(0, TCIOFLUSH);
    // A speed code of zero keeps the speed the line already had.
    if (g->speeds[0])
        cfsetspeed(&g->tio, g->speeds[0]);

    // Only speed, stop bit and parity settings survive from the old control flags; eight data
    // bits, the receiver and hangup on close are then forced on.
    g->tio.c_cflag &= CBAUD | CIBAUD | CBAUDEX | CSTOPB | PARENB | PARODD | CMSPAR;
    g->tio.c_cflag |= CS8 | CREAD | HUPCL;
    if (opts & opt_local)
        g->tio.c_cflag |= CLOCAL;
    if (opts & opt_flow)
        g->tio.c_cflag |= CRTSCTS;
    // Raw input: no echo, no line editing, no signal keys. VMIN 1 with VTIME 0 makes read wait for
    // at least one byte.
    g->tio.c_iflag = 0;
    g->tio.c_lflag = 0;
    g->tio.c_oflag = OPOST | ONLCR;
    g->tio.c_cc[VMIN] = 1;
    g->tio.c_cc[VTIME] = 0;
    g->tio.c_line = 0;
    apply_line_settings(g);

    if (opts & opt_init)
        write_all(1, g->init_string, init_length);

    if (opts & opt_modem) {
        // With VMIN 0 read returns at once, so after one second it picks up whatever the modem has
        // sent, or nothing.
        g->tio.c_cc[VMIN] = 0;
        apply_line_settings(g);
        sleep(1);
        char status[128];
        ssize_t n = read(0, status, sizeof status - 1);
        if (n > 0) {
            status[n] = '\0';
            char *digit = status;
            // The first run of digits is taken as the speed: "CONNECT 2400" is parsed from the
            // '2'. A zero code leaves the speed unchanged.
            while (*digit && !(*digit >= '0' && *digit <= '9'))
                digit++;
            if (*digit) {
                speed_t code = parse_speed(digit, false);
                if (code > 0)
                    cfsetspeed(&g->tio, code);
            }
        }
        // Blocking reads must come back, or the name prompt would take an idle line for a closed
        // one.
        g->tio.c_cc[VMIN] = 1;
        apply_line_settings(g);
    }

    // Replaces the handler used while draining output. A timeout of 0 makes alarm(0), which means
    // no limit.
    signal(SIGALRM, finalize_getty_and_exit);
    alarm(g->timeout);

    if (opts & opt_wait) {
        char ch;
        while (read(0, &ch, 1) == 1 && ch != '\r' && ch != '\n') {
        }
    }
    if (!(opts & opt_no_name))
        read_login_name(g, !(opts & opt_no_issue));

    // A pending alarm survives exec and would strike the login program, so it is cancelled first.
    alarm(0);
    finalize_getty_attrs();
    // "--" ends option parsing, so a typed name starting with '-' cannot act as an option of the
    // login program.
    if (opts & opt_no_name)
        execlp(g->login_program, g->login_program, "--", static_cast<char *>(nullptr));
    else
        execlp(g->login_program, g->login_program, "--", g->name, static_cast<char *>(nullptr));
    fatal_error_with_errno("can't execute '%s'", g->login_program);
}

// ---- login ----

namespace {

constexpr unsigned login_timeout_s = 60;

// The terminal settings from before any password prompt live in the shared work area, where the
// timeout handler can find them. Nothing else may write there while the login alarm is pending.
struct termios *saved_login_tio()
{
    static_assert(sizeof(struct termios) <= sizeof shared_work_area);
    return reinterpret_cast<struct termios *>(shared_work_area);
}

// Restores the terminal, since the alarm may strike while echo is off for a password. Output is
// made non-blocking first, so a stopped terminal cannot hold up the message.
void login_timeout_handler(int)
{
    set_fd_nonblocking(1);
    tcsetattr(0, TCSANOW, saved_login_tio());
    static const char text[] = "\r\nLogin timed out after 60 seconds\r\n";
    // Breaks the build if the limit changes without the message text.
    static_assert(login_timeout_s == 60);
    write_all(1, text, sizeof text - 1);
    clear_fd_nonblocking(1);
    _exit(0);
}

// The login name from standard input, in name (32 bytes); exits 1 at the end of input.
void read_user_name(char *name)
{
    for (int prompts = 0;;) {
        show_login_prompt();
        int ch;
        // Leading blanks are skipped, but a newline ends the loop because it marks an empty
        // answer; the tenth empty answer exits.
        do {
            ch = getchar();
            if (ch == EOF)
                exit(1);
        } while (ch != '\n' && (ch == ' ' || (ch >= '\t' && ch <= '\r')));
        if (ch == '\n') {
            if (++prompts == 10)
                exit(1);
            continue;
        }
        name[0] = char(ch);
        // fgets stores at most 29 characters and a terminator after the first one, 31 bytes in
        // all. A line whose newline did not fit exits rather than being cut short.
        if (!fgets(name + 1, 30, stdin) || !strchr(name + 1, '\n'))
            exit(1);
        // The name ends at the first space, control character or DEL, so "bob smith" becomes
        // "bob". The unsigned cast keeps bytes above 0x7f in the name.
        char *end = name;
        while (static_cast<unsigned char>(*end) > ' ' && *end != 0x7f)
            end++;
        *end = '\0';
        return;
    }
}

// Passed to cfgfile_open_with as the opener, so a failed open yields just a null pointer.
FILE *open_silently(const char *path)
{
    return fopen(path, "r");
}

// Root may log in only on the lines /etc/securetty names (every line when it is missing).
bool root_allowed_on(const char *short_tty)
{
    cfgfile_state *file = cfgfile_open_with("/etc/securetty", open_silently);
    if (!file)
        return true;
    bool allowed = false;
    char *token;
    // Reading stops at the first match. A file that opens but lacks the line, even an empty one,
    // refuses root.
    while (!allowed && cfgfile_next_line(file, &token, cfg_normal | cfg_tokens(1, 1), "# \t"))
        allowed = !strcmp(token, short_tty);
    cfgfile_close(file);
    return allowed;
}

// /etc/nologin turns away everyone but root.
void refuse_if_nologin()
{
    FILE *f = fopen("/etc/nologin", "r");
    if (!f)
        return;
    // The count tells an empty file from one with text; the empty one gets a standard message.
    // Returns to the caller only if the file cannot be opened.
    int ch, count = 0;
    while ((ch = getc(f)) != EOF) {
        if (ch == '\n')
            putchar('\r');
        putchar(ch);
        count++;
    }
    if (!count)
        puts("\r\nSystem closed for routine maintenance\r");
    fclose(f);
    // Stdio is flushed before the terminal is drained, so the text has left before the process
    // exits.
    fflush(stdout);
    tcdrain(1);
    exit(1);
}

} // namespace

// Authenticates within one time limit, then does the work that needs root, gives up its privileges
// and finally becomes the user's shell.
int applet_login(int, char **argv)
{
    enum : uint32_t { opt_force = 1, opt_host = 2, opt_keep_env = 4 };
    bool run_by_root = !drop_unsafe_env();
    become_daemon(daemon_close_extra_fds | daemon_only_sanitize);
    char *forced = nullptr, *host = nullptr;
    uint32_t opts = parse_options(argv, "f:h:p", &forced, &host);
    char username[32] = "";
    if (opts & opt_force)
        strlcpy_bounded(username, forced, sizeof username);
    // A name operand replaces the one given with -f.
    if (argv[optind])
        strlcpy_bounded(username, argv[optind], sizeof username);
    if ((opts & opt_force) && !run_by_root)
        fatal_error("-f is for root only");

    // The settings must be saved before the alarm is armed, because the handler restores them.
    // Without a terminal on 0 and 1 the program ends with status 1 and no message.
    if (tcgetattr(0, saved_login_tio()) < 0 || !isatty(1))
        return 1;
    signal(SIGALRM, login_timeout_handler);
    // The limit covers all attempts together, not each one.
    alarm(login_timeout_s);

    char *tty = ttyname_dup(0);
    if (!tty)
        tty = const_cast<char *>("UNKNOWN");
    const char *short_tty = skip_dev_prefix(tty);
    char *fromhost = (opts & opt_host) ? asprintf_or_die(" on '%s' from '%s'", short_tty, host)
                                       : asprintf_or_die(" on '%s'", short_tty);
    openlog(current_applet, LOG_PID | LOG_CONS, LOG_AUTH);

    struct passwd *pw = nullptr;
    for (int attempt = 1;; attempt++) {
        // Input typed ahead of the prompt is discarded on each attempt.
        tcflush(0, TCIFLUSH);
        if (!username[0])
            read_user_name(username);
        pw = passwd_by_name(username);
        bool ok = false;
        if (!pw) {
            // The log line after the third failure then shows "UNKNOWN" instead of the typed text,
            // which may be a password entered at the wrong prompt.
            strcpy(username, "UNKNOWN");
            prompt_and_verify_password(nullptr);  // asked all the same
        } else if (pw->pw_passwd[0] == '*' || pw->pw_passwd[0] == '!') {
        } else if (opts & opt_force) {
            // The test for a locked password, starting with '*' or '!', comes first, so -f does
            // not open such an account. The securetty test comes later and does not apply to -f.
            ok = true;
        } else if (pw->pw_uid == 0 && !root_allowed_on(short_tty)) {
        } else {
            // An empty password field logs in without a prompt.
            ok = !pw->pw_passwd[0] || prompt_and_verify_password(pw);
        }
        if (ok)
            break;
        // -f counts for the first attempt only; after a failure the next name must authenticate.
        opts &= ~opt_force;
        sleep_at_least(3);
        puts("Login incorrect");
        if (attempt == 3) {
            syslog(LOG_WARNING, "invalid password for '%s'%s", username, fromhost);
            return 1;
        }
        username[0] = '\0';
    }
    alarm(0);

    // Checked after authentication, when it is known whether the user is root.
    if (pw->pw_uid != 0)
        refuse_if_nologin();
    // Changing the terminal's owner and writing the login record need root, so both come before
    // switch_to_user.
    if (fchown(0, pw->pw_uid, pw->pw_gid) || fchmod(0, 0600)) {
        // the session goes on on a line that could not be given to the user
    }
    // The host from -h enters the record only when root started the program; otherwise any caller
    // could put a false origin there.
    login_record_update(getpid(), USER_PROCESS, short_tty, username, run_by_root ? host : nullptr);
    switch_to_user(pw);
    const char *shell = pw->pw_shell;
    prepare_login_environment(shell, (opts & opt_keep_env) ? login_env_change
                                                           : login_env_change | login_env_clear, pw);
    int motd = open("/etc/motd", O_RDONLY);
    if (motd >= 0) {
        // The file is copied straight to descriptor 1, so buffered output must go first to keep
        // its place.
        flush_all_streams();
        copy_fd_to_eof(motd, 1);
        close(motd);
    }
    if (pw->pw_uid == 0)
        syslog(LOG_INFO, "root login%s", fromhost);
    signal(SIGINT, SIG_DFL);
    exec_shell(shell, true, nullptr, nullptr);
}

// ---- su ----

namespace {

bool listed_in_etc_shells(const char *shell)
{
    bool listed = false;
    // Starts the list from its beginning; getusershell then walks it and endusershell releases it.
    setusershell();
    for (char *s; !listed && (s = getusershell()) != nullptr;)
        listed = !strcmp(s, shell);
    endusershell();
    return listed;
}

} // namespace

int applet_su(int, char **argv)
{
    enum : uint32_t { opt_m = 1, opt_p = 2, opt_login = 4, opt_command = 8, opt_shell = 0x10 };
    uid_t caller = getuid();
    char *command = nullptr;
    const char *shell = nullptr;
    uint32_t opts = parse_options(argv, "mplc:s:", &command, &shell);
    argv += optind;
    // A lone "-" means the same as -l. The next operand is the user, and what remains goes to the
    // shell.
    if (argv[0] && !strcmp(argv[0], "-")) {
        opts |= opt_login;
        argv++;
    }
    const char *user = "root";
    if (argv[0])
        user = *argv++;

    char old_user[64];
    // getlogin_r fails without a login on the terminal; the name of the caller's user ID then
    // stands in. It is used only for the log.
    if (getlogin_r(old_user, sizeof old_user)) {
        struct passwd *me = passwd_by_uid(caller);
        strlcpy_bounded(old_user, me ? me->pw_name : "", sizeof old_user);
    }
    char *tty = ttyname_dup(2);
    if (!tty)
        tty = const_cast<char *>("none");
    openlog(current_applet, 0, LOG_AUTH);

    struct passwd *pw = passwd_by_name_or_die(user);
    // Root is not asked for a password. Other callers give the target account's password, not
    // their own.
    if (caller != 0 && !prompt_and_verify_password(pw)) {
        // '-' marks a refusal and '+' a success, as in "- /dev/tty1 bob:root".
        syslog(LOG_NOTICE, "%c %s %s:%s", '-', tty, old_user, user);
        sleep_at_least(3);  // as login and passwd: guesses must not come cheap
        fatal_error("incorrect password");
    }
    syslog(LOG_NOTICE, "%c %s %s:%s", '+', tty, old_user, user);
    closelog();

    // -m and -p keep the caller's $SHELL, but a shell named with -s wins.
    if (!(opts & opt_shell) && (opts & (opt_m | opt_p)))
        shell = getenv("SHELL");
    // A caller must not escape an account's restricted shell by naming another.
    if (shell && caller != 0 && pw->pw_shell[0] && !listed_in_etc_shells(pw->pw_shell)) {
        report_error("using restricted shell");
        shell = nullptr;
    }
    if (!shell)
        shell = pw->pw_shell;
    switch_to_user(pw);
    unsigned flags = 0;
    // The flags are independent: -m or -p stops the environment change, while -l still asks for
    // clearing.
    if (!(opts & (opt_m | opt_p)))
        flags |= login_env_change;
    if (opts & opt_login)
        flags |= login_env_clear;
    prepare_login_environment(shell, flags, pw);
    exec_shell(shell, opts & opt_login, command, argv);
}

// ---- sulogin ----

int applet_sulogin(int, char **argv)
{
    log_targets = log_to_stderr | log_to_syslog;
    openlog(current_applet, 0, LOG_AUTH);
    int timeout = 0;
    option_rules = "t+";
    parse_options(argv, "t:", &timeout);
    argv += optind;
    // Closing 0 before the open makes the named terminal standard input, since the lowest free
    // number is used; it is then copied to 1 and 2.
    if (argv[0]) {
        close(0);
        close(1);
        open_or_die(argv[0], O_RDWR);
        dup2(0, 1);
        close(2);
        dup2(0, 2);
    }
    if (!isatty(0) || !isatty(1) || !isatty(2)) {
        // Stderr may not lead to anyone here, so the message goes to syslog alone.
        log_targets = log_to_syslog;
        fatal_error("not a tty");
    }
    drop_unsafe_env();

    struct passwd *pw = passwd_by_uid(0);
    static char buffer[4096];
    // A lookup can succeed without an entry, which leaves found null, so both results are tested.
    // The entry's strings live in the static buffer, which must stay untouched while the stored
    // hash is in use.
    struct spwd sp, *found = nullptr;
    if (!pw || shadow_by_name_r(pw->pw_name, &sp, buffer, sizeof buffer, &found) || !found)
        fatal_error("no password entry for root");
    const char *stored = found->sp_pwdp;
    for (;;) {
        // No answer or an empty one means normal startup, even when root's hash is empty. There is
        // no limit on wrong answers.
        char *answer = read_password_with_timeout(0, unsigned(timeout),
            "Give root password for system maintenance\n(or type Control-D for normal startup):");
        if (!answer || !*answer) {
            info_message("Normal startup");
            return 0;
        }
        // password_hash gives no empty text: an empty hash takes any answer.
        bool right = !*stored;
        if (!right) {
            // The stored hash also supplies the salt and method, so the right password reproduces
            // exactly the same text.
            char *hash = password_hash(answer, stored, true);
            right = !strcmp(hash, stored);
            free(hash);
        }
        // Wiped before the result is acted on, so right and wrong answers are both cleared from
        // memory.
        wipe_string(answer);
        if (right)
            break;
        sleep_at_least(3);
        puts("Login incorrect");
    }
    info_message("System Maintenance Mode");
    // SUSHELL comes first, then its lowercase form, then root's shell from the password entry.
    const char *shell = getenv("SUSHELL");
    if (!shell)
        shell = getenv("sushell");
    if (!shell)
        shell = pw->pw_shell;
    exec_shell(shell, true, nullptr, nullptr);
}

// ---- vlock ----

namespace {

// Global because the signal handlers receive only the signal number.
bool lock_all_consoles;

// The kernel asks through this signal before leaving the console: 0 refuses the switch, 1 allows
// it. Without -a only this console is locked and switching away stays possible.
void vt_release_handler(int)
{
    ioctl(0, VT_RELDISP, lock_all_consoles ? 0 : 1);
}

// In process mode the kernel expects this acknowledgement when the console becomes active again.
void vt_acquire_handler(int)
{
    ioctl(0, VT_RELDISP, VT_ACKACQ);
}

} // namespace

int applet_vlock(int, char **argv)
{
    // The real user ID selects the account, so the password of whoever ran the program unlocks the
    // console.
    struct passwd *pw = passwd_by_uid_or_die(getuid());
    option_rules = "=0";
    lock_all_consoles = parse_options(argv, "a") & 1;

    // SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU
    signal_for_mask(0x72000e, SIG_IGN);
    // Both handlers must be in place before VT_SETMODE, as an uncaught SIGUSR1 or SIGUSR2 would
    // end the process and the lock. They restart system calls, so a console switch does not break
    // off the password read.
    signal_restarting(SIGUSR1, vt_release_handler);
    signal_restarting(SIGUSR2, vt_acquire_handler);
    // A signal mask is inherited through exec, so the two signals might otherwise arrive blocked
    // and switch requests go unanswered.
    unblock_signal(SIGUSR1);
    unblock_signal(SIGUSR2);

    // The handlers and the mode calls all act on descriptor 0, so it must be the controlling
    // terminal whatever was redirected there.
    move_descriptor(open_or_die("/dev/tty", O_RDWR), 0);
    dup2(0, 1);

    struct vt_mode old_mode, mode;
    // Fails on anything but a virtual console, which ends the program before it claims to lock.
    ioctl_or_die(0, VT_GETMODE, &old_mode, "VT_GETMODE");
    mode = old_mode;
    mode.mode = VT_PROCESS;
    mode.relsig = SIGUSR1;
    mode.acqsig = SIGUSR2;
    // Nothing may say "locked" unless the kernel really asks us before switching.
    ioctl_or_die(0, VT_SETMODE, &mode, "VT_SETMODE");

    struct termios old_tio, tio;
    tcgetattr(0, &old_tio);
    tio = old_tio;
    tio.c_iflag &= ~BRKINT;
    tio.c_iflag |= IGNBRK;
    tio.c_lflag &= ~(ISIG | ECHO | ECHOCTL);
    tcsetattr(0, TCSANOW, &tio);

    for (;;) {
        printf("Virtual console%s locked by %s.\n", lock_all_consoles ? "s" : "", pw->pw_name);
        if (prompt_and_verify_password(pw))
            break;
        sleep_at_least(3);
        puts("Incorrect password");
    }
    // Only the right password gets here. Both saved modes are put back, so the kernel stops asking
    // a process that is about to exit.
    ioctl(0, VT_SETMODE, &old_mode);
    tcsetattr(0, TCSANOW, &old_tio);
    fflush(stdout);
    return 0;
}
