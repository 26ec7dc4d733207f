/*
 * Checks the login helpers: password strength, the issue banner, the session environment and the
 * password prompt. Work that changes host names, ids, environment variables or standard input goes
 * through run_in_child, so the changes end with the child, and the parent then looks at the
 * returned status and often the error text. What a helper prints on descriptor 1 is collected by
 * an fd_capture opened before the call and read with finish(). Cases that depend on the host name
 * use with_host_names, which skips where the names cannot be set.
 */
#include "capture.h"
#include "child.h"
#include "framework/applet.h"
#include "support/crypt.h"
#include "support/diagnostics.h"
#include "support/login.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

constexpr int no_namespace = 77;

// body runs in a child with its own host and domain names.
void with_host_names(const char *host, const char *domain, const std::function<void()> &body)
{
    outcome o = run_in_child([&] {
        // unshare has to come first: it gives the child names of its own, and without it the next
        // two calls would rename the whole machine. The || chain keeps that order.
        if (unshare(CLONE_NEWUTS) || sethostname(host, strlen(host)) ||
            setdomainname(domain, strlen(domain)))
            _exit(no_namespace);
        body();
    });
    // A skip raised in the child would be lost with it, so the child exits with 77 and the skip is
    // made here. GTEST_SKIP returns from this helper only, so callers keep their checks inside
    // body.
    if (o.status == no_namespace)
        GTEST_SKIP() << "a UTS namespace needs root";
    EXPECT_EQ(o.status, 0) << o.err;
}

// The record borrows its strings: the casts only satisfy the char * fields, so the arguments must
// outlive the result and must not be written through it. The group id equals the user id.
struct passwd make_account(const char *name, const char *gecos, const char *hash = "x",
                           uid_t uid = 1000, const char *dir = "/nonexistent")
{
    struct passwd pw = {};
    pw.pw_name = const_cast<char *>(name);
    pw.pw_passwd = const_cast<char *>(hash);
    pw.pw_uid = uid;
    pw.pw_gid = uid;
    pw.pw_gecos = const_cast<char *>(gecos);
    pw.pw_dir = const_cast<char *>(dir);
    pw.pw_shell = const_cast<char *>("/bin/sh");
    return pw;
}

} // namespace

TEST(Login, PasswordStrength)
{
    with_host_names("kvbuildhost", "example", [] {
        struct passwd pw = make_account("bobby", "Robert Tables,,,");
        // A null verdict means the password is accepted. aXaYaZa1 has one letter in 4 of its 8
        // places, qwertzui has 8 characters but a single class, and 9tsohdliubvkQ holds the host
        // name set above, backwards.
        struct {
            const char *old_password, *password, *verdict;
        } cases[] = {
            {"", "abc", "too short"},
            {"", nullptr, "too short"},
            {"", "Xy1bobbyZ", "similar to username"},
            {"", "Q7ybbobz", "similar to username"},  // "bobby" written backwards
            {"", "zROBERT TABLES,,,9", "similar to gecos"},
            {"", "9tsohdliubvkQ", "similar to hostname"},
            {"", "aXaYaZa1", "too many similar characters"},
            {"", "qwertzui", "too weak"},
            {"", "Qw3rtz9u", nullptr},
            {"", "Qw3rtzu", "too weak"},            // three classes need 8
            {"", "Q.w3rtz", nullptr},               // four classes: 6 is enough
            {"Qw3rtz9u1", "Qw3rtz9u", "similar to old password"},
            {"Zzz8Yyy", "Qw3rtz9u", nullptr},
        };
        for (auto &c : cases) {
            fd_capture out(1);
            int r = password_is_weak(c.old_password, c.password, &pw);
            std::string text = out.finish();
            if (c.verdict) {
                EXPECT_EQ(r, 1) << (c.password ? c.password : "(null)");
                EXPECT_EQ(text, std::string("Bad password: ") + c.verdict + "\n")
                    << (c.password ? c.password : "(null)");
            } else {
                EXPECT_EQ(r, 0) << c.password << ": " << text;
                EXPECT_EQ(text, "");
            }
        }
    });
}

TEST(Login, IssueFileEscapes)
{
    with_host_names("issuehost", "issuedomain", [] {
        char path[] = "/tmp/kv-issue-XXXXXX";
        int fd = mkstemp(path);
        const char text[] = "\\n \\l\nx%h %D %q\\%\\";
        ASSERT_EQ(write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
        close(fd);
        fd_capture out(1);
        print_issue_file(path, "ttyS7");
        std::string got = out.finish();
        EXPECT_EQ(got, "\r\nissuehost ttyS7\n\rxissuehost issuedomain q%");

        // The date and time come out in their fixed forms, the release as uname gives it.
        fd = open(path, O_WRONLY | O_TRUNC);
        const char clock[] = "%t|\\d|\\r|\\s";
        ASSERT_EQ(write(fd, clock, sizeof clock - 1), ssize_t(sizeof clock - 1));
        close(fd);
        fd_capture out2(1);
        print_issue_file(path, "x");
        got = out2.finish();
        struct utsname u;
        uname(&u);
        time_t now = time(nullptr);
        char day[64];
        strftime(day, sizeof day, "%A, %d %B %Y", localtime(&now));
        // Guards the indexing below. After \r\n comes HH:MM:SS, so the colons sit at 2 + 2 = 4 and
        // 2 + 5 = 7, and the first | at 2 + 8 = 10, where the substring begins.
        ASSERT_GT(got.size(), 11u) << got;
        EXPECT_EQ(got[4], ':');
        EXPECT_EQ(got[7], ':');
        EXPECT_EQ(got.substr(10), std::string("|") + day + "|" + u.release + "|" + u.sysname);
        unlink(path);

        fd_capture out3(1);
        print_issue_file("/nonexistent/issue", "x");
        EXPECT_EQ(out3.finish(), "\r\n");

        fd_capture out4(1);
        show_login_prompt();
        EXPECT_EQ(out4.finish(), "issuehost login: ");
    });
}

TEST(Login, UnsafeEnvironmentIsDroppedUnderSetUidAndSetGid)
{
    struct {
        const char *name;
        uid_t ruid, euid;
        gid_t rgid, egid;
        int acted;
    } cases[] = {
        {"same ids", 0, 0, 0, 0, 0},
        {"set-user-id", 65534, 0, 0, 0, 1},
        {"set-group-id", 0, 0, 65534, 0, 1},
    };
    if (geteuid() != 0)
        GTEST_SKIP() << "changing ids needs root";
    for (auto &c : cases) {
        outcome o = run_in_child([&] {
            for (const char *const *n = unsafe_env_names; *n; n++)
                setenv(*n, "bad", 1);
            setenv("PATH", "/evil", 1);
            setenv("TERM", "vt100", 1);
            // Group ids go first: a row with an effective user other than 0 would lose the right
            // to change them after setresuid.
            ASSERT_EQ(setresgid(c.rgid, c.egid, c.egid), 0);
            ASSERT_EQ(setresuid(c.ruid, c.euid, c.euid), 0);
            EXPECT_EQ(drop_unsafe_env(), c.acted) << c.name;
            int left = 0;
            for (const char *const *n = unsafe_env_names; *n; n++)
                left += getenv(*n) != nullptr;
            // 13 is the number of names in unsafe_env_names, so a name added there needs this
            // count raised. PATH is not removed but replaced with a fixed value.
            EXPECT_EQ(left, c.acted ? 0 : 13) << c.name;
            EXPECT_STREQ(getenv("PATH"), c.acted ? "/sbin:/usr/sbin:/bin:/usr/bin" : "/evil");
            EXPECT_STREQ(getenv("TERM"), "vt100");
        });
        EXPECT_EQ(o.status, 0) << c.name << o.err;
    }
}

TEST(Login, LoginEnvironmentFlags)
{
    char tmpl[] = "/tmp/kv-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string home = tmpl;
    // Each row gives the state expected after the call. Clearing keeps TERM, drops OTHER and sets
    // USER for root too, which a change alone does not. Even with no flags the process moves to
    // the home directory. If that cannot be entered, HOME may still name it, but the process goes
    // to / or, with login_env_tmp, to /tmp.
    struct {
        const char *name;
        unsigned flags;
        uid_t uid;
        const char *dir;
        const char *user, *home, *shell, *path, *term, *other, *cwd, *err;
    } cases[] = {
        {"no change", 0, 1000, tmpl, "caller", "/caller", "/bin/caller", "/caller/bin", "xterm",
         "kept", tmpl, ""},
        {"change, user", login_env_change, 1000, tmpl, "kvuser", tmpl, "/bin/ksh", "/caller/bin",
         "xterm", "kept", tmpl, ""},
        {"change, root", login_env_change, 0, tmpl, "caller", tmpl, "/bin/ksh", "/caller/bin",
         "xterm", "kept", tmpl, ""},
        {"clear, user", login_env_change | login_env_clear, 1000, tmpl, "kvuser", tmpl, "/bin/ksh",
         "/bin:/usr/bin", "xterm", nullptr, tmpl, ""},
        {"clear, root", login_env_clear, 0, tmpl, "kvuser", tmpl, "/bin/ksh",
         "/sbin:/usr/sbin:/bin:/usr/bin", "xterm", nullptr, tmpl, ""},
        {"no home", login_env_change, 1000, "/nonexistent/home", "kvuser", "/nonexistent/home",
         "/bin/ksh", "/caller/bin", "xterm", "kept", "/",
         "korvane: can't chdir to home directory '/nonexistent/home'\n"},
        {"no home, /tmp", login_env_change | login_env_tmp, 1000, "/nonexistent/home", "kvuser",
         "/nonexistent/home", "/bin/ksh", "/caller/bin", "xterm", "kept", "/tmp",
         "korvane: can't chdir to home directory '/nonexistent/home'\n"},
    };
    for (auto &c : cases) {
        outcome o = run_in_child([&] {
            current_applet = "korvane";
            log_targets = log_to_stderr;
            clearenv();
            setenv("USER", "caller", 1);
            setenv("HOME", "/caller", 1);
            setenv("SHELL", "/bin/caller", 1);
            setenv("PATH", "/caller/bin", 1);
            setenv("TERM", "xterm", 1);
            setenv("OTHER", "kept", 1);
            // No row expects /usr, so the getcwd check proves that the call moved the process.
            chdir("/usr");
            struct passwd pw = make_account("kvuser", "", "x", c.uid, c.dir);
            prepare_login_environment("/bin/ksh", c.flags, &pw);
            auto same = [&](const char *var, const char *want) {
                const char *got = getenv(var);
                if (!want)
                    EXPECT_EQ(got, nullptr) << c.name << " " << var;
                else
                    EXPECT_STREQ(got, want) << c.name << " " << var;
            };
            same("USER", c.user);
            // LOGNAME is compared only where the call is expected to set it: when clearing, or
            // when changing to a user other than root.
            if (c.flags & login_env_clear || (c.flags & login_env_change && c.uid))
                same("LOGNAME", c.user);
            same("HOME", c.home);
            same("SHELL", c.shell);
            same("PATH", c.path);
            same("TERM", c.term);
            same("OTHER", c.other);
            char cwd[4096];
            EXPECT_STREQ(getcwd(cwd, sizeof cwd), c.cwd) << c.name;
        });
        EXPECT_EQ(o.status, 0) << c.name;
        EXPECT_EQ(o.err, c.err) << c.name;
    }
    // An empty shell is /bin/sh.
    outcome o = run_in_child([&] {
        struct passwd pw = make_account("kvuser", "", "x", 1000, tmpl);
        prepare_login_environment("", login_env_change, &pw);
        EXPECT_STREQ(getenv("SHELL"), "/bin/sh");
    });
    EXPECT_EQ(o.status, 0) << o.err;
    rmdir(tmpl);
}

TEST(Login, PromptAndVerifyPassword)
{
    char *md5 = password_hash("s3cret", "$1$abcdefgh", true);
    std::string hash = md5;
    free(md5);
    // A null stored stands for an unknown user, who gets the same prompt and refusal as a wrong
    // password, so the dialogue does not tell which names exist. The newline after the prompt
    // appears even when the input ends at once.
    struct {
        const char *name;
        const char *stored;  // nullptr: no account at all
        const char *typed;
        int result;
        const char *prompt;
    } cases[] = {
        {"right", hash.c_str(), "s3cret\n", 1, "Password: \n"},
        {"wrong", hash.c_str(), "s3cre\n", 0, "Password: \n"},
        {"no input", hash.c_str(), "", 0, "Password: \n"},
        {"empty hash asks nothing", "", "", 1, ""},
        {"no account is still asked", nullptr, "aa\n", 0, "Password: \n"},
        {"locked", "!", "\n", 0, "Password: \n"},
    };
    for (auto &c : cases) {
        outcome o = run_in_child([&] {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            ASSERT_EQ(write(fds[1], c.typed, strlen(c.typed)), ssize_t(strlen(c.typed)));
            // Closing the write end gives the reader end of file after the typed text; left open,
            // the row without input would wait forever. The short text fits in the pipe until it
            // is read.
            close(fds[1]);
            dup2(fds[0], 0);
            struct passwd pw = make_account("kvnosuchuser", "", c.stored ? c.stored : "");
            fd_capture out(1);
            EXPECT_EQ(prompt_and_verify_password(c.stored ? &pw : nullptr), c.result) << c.name;
            EXPECT_EQ(out.finish(), c.prompt) << c.name;
        });
        EXPECT_EQ(o.status, 0) << c.name << o.err;
    }
}

TEST(Login, SleepAtLeast)
{
    time_t start = time(nullptr);
    sleep_at_least(1);
    EXPECT_GE(time(nullptr) - start, 1);
    wipe_string(nullptr);
    char text[] = "secret";
    wipe_string(text);
    // The 7 bytes are six letters and the terminator; the literal's six zeros and its own NUL
    // match them.
    EXPECT_EQ(memcmp(text, "\0\0\0\0\0\0", 7), 0);
}
