/*
 * Shows the login banner and prompts, reads a password without echo, checks it against the
 * account's stored hash, judges new passwords, and gives the process a user's identity and
 * environment. Password reads end in read_password_with_timeout, which shares one static buffer
 * and the terminal modes with its signal handler, so only one read can be in progress and its
 * result lasts until the next. prompt_and_verify_password wipes that result once it is hashed.
 */
#include "support/login.h"
#include "support/accounts.h"
#include "support/core.h"
#include "support/crypt.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/sysinfo.h"
#include "support/wrappers.h"

#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Longer answers are refused: a cut password would be another password, and hashing costs
// grow with the length.
constexpr size_t password_max = 4096;
char *password_buffer;
size_t password_buffer_size;

// Empty, but needed: a caught signal makes the blocked read fail with EINTR, where the default
// action would kill the process with echo still off.
void interrupt_read(int) {}

// The terminal of the read in progress, for a stop at the prompt.
int quiet_fd = -1;
struct termios saved_modes, quiet_modes;

// A stop must not leave the shell a terminal without echo: the modes go back, the stop happens,
// and the prompt's modes return on continuing.
void stop_read(int)
{
    int saved_errno = errno;
    tcsetattr(quiet_fd, TCSANOW, &saved_modes);
    // Raising the signal again with its default action is what really stops the process. SIGTSTP
    // is blocked while its own handler runs, so without the unblocking below it would stay
    // pending.
    signal(SIGTSTP, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);
    // Reached once the process is continued. The default action set above has to be replaced, or a
    // second stop would leave echo off.
    struct sigaction action = {};
    action.sa_handler = stop_read;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTSTP, &action, nullptr);
    tcsetattr(quiet_fd, TCSANOW, &quiet_modes);
    errno = saved_errno;
}

// Appends a byte, growing the buffer; the old one is wiped before it goes.
void password_append(size_t *n, char ch)
{
    // The spare byte keeps room for the terminator: with 128 bytes, n = 126 still fits and leaves
    // index 127 free, while n = 127 grows the buffer to 256.
    if (*n + 1 >= password_buffer_size) {
        size_t size = password_buffer_size ? 2 * password_buffer_size : 128;
        char *bigger = static_cast<char *>(malloc_or_die(size));
        if (password_buffer) {
            memcpy(bigger, password_buffer, *n);
            explicit_bzero(password_buffer, password_buffer_size);
            free(password_buffer);
        }
        password_buffer = bigger;
        password_buffer_size = size;
    }
    password_buffer[(*n)++] = ch;
}

}  // namespace

// Returns the static buffer, which the caller wipes but must not free, or null with errno set on a
// read error, signal, timeout or overlong line. End of input counts as the end of the line, so it
// can give an empty string.
char *read_password_with_timeout(int fd, unsigned timeout_s, const char *prompt)
{
    size_t n = 0;
    // Forces the buffer to exist, so that the terminator and the wipe after the loop have memory
    // to work on even if nothing is read.
    password_append(&n, '\0');
    n = 0;
    fputs(prompt, stdout);
    flush_all_streams();
    tcflush(fd, TCIFLUSH);

    // Fails when fd is no terminal, such as a pipe; the password is then read with no mode changes
    // and no stop handler.
    bool terminal = tcgetattr(fd, &saved_modes) == 0;
    struct sigaction action, saved_int, saved_alarm, saved_stop;
    memset(&action, 0, sizeof(action));
    sigemptyset(&action.sa_mask);
    if (terminal) {
        quiet_modes = saved_modes;
        // Only the echo bits go. Line editing and the interrupt and stop keys keep working as the
        // terminal had them.
        quiet_modes.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL);
        // The descriptor and both sets of modes must be in place before the handler is installed,
        // and the handler before echo goes off, since a stop can come at any moment.
        quiet_fd = fd;
        action.sa_handler = stop_read;
        action.sa_flags = SA_RESTART;
        sigaction(SIGTSTP, &action, &saved_stop);
        tcsetattr(fd, TCSANOW, &quiet_modes);
    }
    // No SA_RESTART: the signal ends the read.
    action.sa_handler = interrupt_read;
    action.sa_flags = 0;
    sigaction(SIGINT, &action, &saved_int);
    if (timeout_s) {
        sigaction(SIGALRM, &action, &saved_alarm);
        alarm(timeout_s);
    }

    bool failed = false, too_long = false;
    int read_errno = 0;
    for (;;) {
        char ch;
        ssize_t r = read(fd, &ch, 1);
        if (r < 0) {
            failed = true;
            read_errno = errno;
            break;
        }
        if (r == 0 || ch == '\r' || ch == '\n')
            break;
        // An overlong line is still read to its end, so its tail is not left as input for the next
        // reader.
        if (n < password_max)
            password_append(&n, ch);
        else
            too_long = true;
    }
    password_buffer[n] = '\0';
    char *result = failed || too_long ? nullptr : password_buffer;  // it moves as it grows
    if (!result)
        explicit_bzero(password_buffer, password_buffer_size);

    if (timeout_s) {
        // The alarm is cancelled before the old handler returns; a late SIGALRM would otherwise
        // reach that handler, whose default is to end the process.
        alarm(0);
        sigaction(SIGALRM, &saved_alarm, nullptr);
    }
    sigaction(SIGINT, &saved_int, nullptr);
    if (terminal) {
        tcsetattr(fd, TCSANOW, &saved_modes);
        sigaction(SIGTSTP, &saved_stop, nullptr);
        quiet_fd = -1;
    }
    // The user's Enter was not echoed, so the cursor is still on the prompt's line.
    putchar_stdout('\n');
    flush_all_streams();
    if (too_long) {
        report_error("password longer than %u characters", unsigned(password_max));
        // errno is set last because the restoring and output calls above may change it.
        errno = E2BIG;
    } else if (failed) {
        errno = read_errno;
    }
    return result;
}

char *read_password(const char *prompt)
{
    return read_password_with_timeout(0, 0, prompt);
}

const char *const unsafe_env_names[] = {
    "ENV", "BASH_ENV", "HOME", "IFS", "SHELL", "LD_LIBRARY_PATH", "LD_PRELOAD",
    "LD_TRACE_LOADED_OBJECTS", "LD_BIND_NOW", "LD_AOUT_LIBRARY_PATH", "LD_AOUT_PRELOAD",
    "LD_NOWARN", "LD_KEEPDIR", nullptr,
};

// A monotonic clock: time()'s whole seconds would let a wait end up to a second early.
void sleep_at_least(unsigned seconds)
{
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += seconds;
    // The deadline is absolute, so a wait cut short by a signal simply resumes: 3 seconds begun at
    // 10.4 still end at 13.4, however many signals arrive.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
    }
}

// Accepts null. The memory stays allocated, and explicit_bzero is used because the compiler may
// drop a plain memset of memory that is not read again.
void wipe_string(char *text)
{
    if (text)
        explicit_bzero(text, strlen(text));
}

// Returns 1 on a match and 0 on a mismatch or a failed read. An empty stored hash gives 1 without
// any question.
int prompt_and_verify_password(const struct passwd *pw)
{
    const char *stored = "aa";  // a hash nothing matches: the question is still asked
    struct spwd sp, *found = nullptr;
    char buffer[4096];  // a longer line is skipped: its account cannot log in
    if (pw) {
        stored = pw->pw_passwd;
        // These two values mean the hash is looked up in the shadow database; if that fails, the
        // unmatchable "aa" stays in force.
        if (!strcmp(stored, "x") || !strcmp(stored, "*")) {
            stored = "aa";
            if (shadow_by_name_r(pw->pw_name, &sp, buffer, sizeof buffer, &found) == 0 && found)
                stored = found->sp_pwdp;
        }
    }
    if (!*stored)
        return 1;
    char *typed = read_password("Password: ");
    if (!typed)
        return 0;
    char *hash = password_hash(typed, stored, true);
    wipe_string(typed);
    int ok = strcmp(hash, stored) == 0;
    free(hash);
    // Only after the comparison, since stored may point into this buffer.
    explicit_bzero(buffer, sizeof buffer);
    return ok;
}

namespace {

// Ignores case and looks both ways, so "alice99" and "Alice" are similar. An empty string is
// contained in every text, which is why weakness_of skips an empty gecos field or old password.
bool texts_similar(const char *a, const char *b)
{
    return strcasestr(a, b) || strcasestr(b, a);
}

// Whether the password, typed or reversed, and text contain one another.
bool resembles(const char *password, const char *text)
{
    if (texts_similar(password, text))
        return true;
    size_t n = strlen(password);
    char *reversed = static_cast<char *>(malloc_or_die(n + 1));
    for (size_t i = 0; i < n; i++)
        reversed[i] = password[n - 1 - i];
    reversed[n] = '\0';
    bool similar = texts_similar(reversed, text);
    explicit_bzero(reversed, n);
    free(reversed);
    return similar;
}

// Returns the first reason found, as a literal not to be freed, or null if the password passes.
// The length test comes first: it also catches a null password, which the later tests would
// dereference.
const char *weakness_of(const char *old_password, const char *password, const struct passwd *pw)
{
    size_t length = password ? strlen(password) : 0;
    if (length < 6)
        return "too short";
    if (pw && resembles(password, pw->pw_name))
        return "similar to username";
    if (pw && pw->pw_gecos && *pw->pw_gecos && resembles(password, pw->pw_gecos))
        return "similar to gecos";
    char *host = hostname_dup();
    bool host_similar = resembles(password, host);
    free(host);
    if (host_similar)
        return "similar to hostname";
    unsigned counts[256] = {};
    for (const char *p = password; *p; p++)
        counts[static_cast<unsigned char>(*p)]++;
    // Refuses a password when one byte value fills half of it or more: in 8 characters, 4 equal
    // ones fail and 3 pass.
    for (unsigned count : counts)
        if (2 * count >= length)
            return "too many similar characters";
    int lower = 0, upper = 0, digit = 0, other = 0;
    for (const char *p = password; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 'a' && c <= 'z')
            lower = 1;
        else if (c >= 'A' && c <= 'Z')
            upper = 1;
        else if (c >= '0' && c <= '9')
            digit = 1;
        else
            other = 1;
    }
    int classes = lower + upper + digit + other;
    // Each extra class of characters lowers the required length by two: 12 for one class, 10 for
    // two, 8 for three, 6 for four. "abcdef12" has two classes and 8 characters, so it is too
    // weak.
    if (length < size_t(14 - 2 * classes))
        return "too weak";
    if (old_password && *old_password && texts_similar(password, old_password))
        return "similar to old password";
    return nullptr;
}

} // namespace

int password_is_weak(const char *old_password, const char *new_password, const struct passwd *pw)
{
    const char *reason = weakness_of(old_password, new_password, pw);
    if (!reason)
        return 0;
    printf("Bad password: %s\n", reason);
    return 1;
}

// Prints the file with its escapes expanded; if it can't be opened, only the leading line break
// appears.
void print_issue_file(const char *path, const char *tty_name)
{
    fputs("\r\n", stdout);
    FILE *issue = fopen(path, "r");
    if (issue) {
        struct utsname u;
        // Zeroed fields make the system escapes print nothing if uname fails.
        if (uname(&u))
            memset(&u, 0, sizeof u);
        int ch;
        while ((ch = getc(issue)) != EOF) {
            if (ch == '\n') {
                fputs("\n\r", stdout);
                continue;
            }
            // Either character starts an escape. An unknown one prints its second character, so
            // "%%" gives a single percent sign, and a lone starter at the end of the file is
            // dropped.
            if (ch != '\\' && ch != '%') {
                putchar(ch);
                continue;
            }
            int next = getc(issue);
            if (next == EOF)
                break;
            char when[64];
            const char *text = nullptr;
            time_t now;
            switch (next) {
            case 's': text = u.sysname; break;
            case 'n':
            case 'h': text = u.nodename; break;
            case 'r': text = u.release; break;
            case 'v': text = u.version; break;
            case 'm': text = u.machine; break;
            case 'D':
            case 'o': text = u.domainname; break;
            case 'l': text = tty_name; break;
            case 'd':
            case 't':
                now = time(nullptr);
                strftime(when, sizeof when, next == 'd' ? "%A, %d %B %Y" : "%H:%M:%S",
                         localtime(&now));
                text = when;
                break;
            }
            if (text)
                fputs(text, stdout);
            else
                putchar(next);
        }
        fclose(issue);
    }
    fflush(stdout);
}

void show_login_prompt()
{
    char *host = hostname_dup();
    printf("%s login: ", host);
    free(host);
    // The prompt has no newline, so a line-buffered stdout would hold it back.
    fflush(stdout);
}

// Returns 1 if the environment was changed, 0 if real and effective ids agree and it was left
// alone.
int drop_unsafe_env()
{
    // A set-group-id run is as exposed to the caller's environment as a set-user-id one.
    if (getuid() == geteuid() && getgid() == getegid())
        return 0;
    for (const char *const *name = unsafe_env_names; *name; name++)
        unsetenv(*name);
    // putenv keeps the pointer instead of copying; a literal lives long enough for that.
    putenv(const_cast<char *>("PATH=/sbin:/usr/sbin:/bin:/usr/bin"));
    return 1;
}

// The order matters: once the user id is given up, the process may no longer have the right to
// change its groups.
void switch_to_user(const struct passwd *pw)
{
    if (init_groups(pw->pw_name, pw->pw_gid))
        fatal_error_with_errno("can't set groups");
    setgid_or_die(pw->pw_gid);
    setuid_or_die(pw->pw_uid);
}

// The directory changes whatever the flags. login_env_clear then starts from an empty environment
// and takes precedence over login_env_change, which only overwrites variables; with neither, the
// environment stays as it is.
void prepare_login_environment(const char *shell, unsigned flags, const struct passwd *pw)
{
    if (!shell || !*shell)
        shell = "/bin/sh";
    if (chdir(pw->pw_dir)) {
        chdir_or_die(flags & login_env_tmp ? "/tmp" : "/");
        report_error("can't chdir to home directory '%s'", pw->pw_dir);
    }
    if (flags & login_env_clear) {
        const char *term = getenv("TERM");
        // Copied because clearenv may invalidate the pointer that getenv returned.
        char *saved_term = term ? strdup_or_die(term) : nullptr;
        clearenv();
        if (saved_term) {
            setenv_or_die("TERM", saved_term);
            free(saved_term);
        }
        setenv_or_die("PATH", pw->pw_uid ? "/bin:/usr/bin" : "/sbin:/usr/sbin:/bin:/usr/bin");
    } else if (!(flags & login_env_change)) {
        return;
    }
    // For root without clearing, USER and LOGNAME keep the caller's values, while HOME and SHELL
    // are still replaced.
    if ((flags & login_env_clear) || pw->pw_uid != 0) {
        setenv_or_die("USER", pw->pw_name);
        setenv_or_die("LOGNAME", pw->pw_name);
    }
    setenv_or_die("HOME", pw->pw_dir);
    setenv_or_die("SHELL", shell);
}
