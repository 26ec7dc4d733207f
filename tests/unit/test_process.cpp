/*
 * Tests the process, descriptor, pid file, signal and terminal helpers against the real kernel,
 * using forked children, pipes, links, FIFOs and a pseudo-terminal. Work that would replace,
 * detach or end the test process is done in a child, whose result comes back as a wait status, as
 * output kept in files, or as a report file when the child has become a daemon. The wait helper is
 * therefore both tested and used as a tool by the other tests. Tests that change global state,
 * such as handlers, the signal mask or descriptor 0, put it back for those that follow.
 */
#include "capture.h"
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/process.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <pty.h>
#include <string>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// Returns void because the ASSERT macros leave the function with a plain return; a failure here
// ends the helper and not the calling test.
void write_file(const std::string &path, const std::string &text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    // The mode given to open is reduced by the umask and ignored when the file exists, so it is
    // set again to get the exact bits the tests depend on.
    chmod(path.c_str(), mode);
}

struct child_result {
    int status;      // as wait_for_pid_exitcode gives it
    std::string out;
    std::string err;
};

// Gives each test its own directory and known values for the globals that the tested functions
// read or set. Tests that run a child need the directory for its output.
struct proc_fixture : ::testing::Test {
    std::string dir;

    void SetUp() override
    {
        // Has to be a writable array, since mkdtemp replaces the six X characters in place.
        char tmpl[] = "/tmp/kv-process-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Error messages begin with this name, and the tests compare them in full.
        current_applet = "korvane";
        log_targets = log_to_stderr;
        exit_delay = 0;
        failure_exit_code = 1;
        pidfile_written = false;
    }
    void TearDown() override
    {
        // With an error code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        failure_exit_code = 1;
        pidfile_written = false;
    }
    std::string path(const char *name) const { return dir + "/" + name; }

    // Runs body in a child whose stdout and stderr go to files; the child exits 0 when body returns.
    template <class F> child_result run_in_child(F body)
    {
        std::string out = path(".out"), err = path(".err");
        // Text still in a stdio buffer would be copied by fork and printed a second time by the
        // child.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            close(o);
            close(e);
            // If the body hangs, SIGALRM ends the child after 20 seconds and the parent's wait
            // returns. The alarm stays in force across exec but is not passed on to processes the
            // child forks.
            alarm(20);
            body();
            // _exit does not flush stdio, so output still buffered by the body has to be written
            // here. Leaving through _exit keeps the child from running the exit handlers of the
            // test program.
            fflush(nullptr);
            _exit(0);
        }
        child_result r;
        // The child has to be finished before its files are read, otherwise the output could be
        // cut short.
        r.status = wait_for_pid_exitcode(pid);
        r.out = read_whole_file(out);
        r.err = read_whole_file(err);
        unlink(out.c_str());
        unlink(err.c_str());
        return r;
    }
};

// Only the pointers are stored, so the words must outlive the result. The cast is there because
// the exec family takes non-const pointers; the closing null marks the end.
std::vector<char *> argv_of(std::initializer_list<const char *> words)
{
    std::vector<char *> v;
    for (const char *w : words)
        v.push_back(const_cast<char *>(w));
    v.push_back(nullptr);
    return v;
}

using Proc = proc_fixture;
} // namespace

// ---- waiting ----

TEST_F(Proc, WaitExitCodes)
{
    // A normal exit gives its code, 0 to 255. Death by signal gives 0x180 plus the signal number,
    // so SIGTERM, 15, becomes 399 and cannot be confused with an exit code.
    struct {
        const char *what;
        int signal; // 0: exit with code
        int code;
        int expect;
    } cases[] = {
        {"exit 3", 0, 3, 3},
        {"exit 0", 0, 0, 0},
        {"exit 255", 0, 255, 255},
        {"SIGKILL", SIGKILL, 0, 0x180 + SIGKILL},
        {"SIGTERM", SIGTERM, 0, 0x180 + SIGTERM},
    };
    for (auto &c : cases) {
        pid_t pid = fork();
        if (pid == 0) {
            // With the default action the child dies inside raise; the _exit below is for the rows
            // without a signal.
            if (c.signal)
                raise(c.signal);
            _exit(c.code);
        }
        EXPECT_EQ(wait_for_pid_exitcode(pid), c.expect) << c.what;
    }
    EXPECT_EQ(wait_for_pid_exitcode(getppid()), -1) << "pid that is not our child";
    // To waitpid, 0 and -1 stand for whole sets of children. This helper waits for one process,
    // and both values give -1.
    EXPECT_EQ(wait_for_pid_exitcode(0), -1);
    EXPECT_EQ(wait_for_pid_exitcode(-1), -1);
}

// The result is written as a plain number to pin the encoding itself: 0x180 is 384, and SIGKILL
// adds 9.
TEST_F(Proc, WaitKilledChildIs393)
{
    pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    kill(pid, SIGKILL);
    EXPECT_EQ(wait_for_pid_exitcode(pid), 393);
}

TEST_F(Proc, WaitRetriesAfterInterruption)
{
    struct sigaction old;
    sigaction(SIGALRM, nullptr, &old);
    last_signal = 0;
    // Without SA_RESTART the wait is really interrupted. With it the kernel would resume the call
    // and a retry in the helper would go untested.
    ASSERT_EQ(signal_non_restarting(SIGALRM, remember_signal), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The child sleeps 300 ms and the parent's timer fires after 50 ms, so the signal arrives
        // while the parent is still waiting.
        struct timespec ts = {0, 300 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        _exit(7);
    }
    struct itimerval it = {{0, 0}, {0, 50 * 1000}};
    setitimer(ITIMER_REAL, &it, nullptr);
    // An exit code of 7 shows that the wait was taken up again; last_signal shows that there was
    // an interruption at all.
    EXPECT_EQ(wait_for_pid_exitcode(pid), 7);
    EXPECT_EQ(last_signal, SIGALRM);
    sigaction(SIGALRM, &old, nullptr);
}

TEST_F(Proc, ReapAnyChildDoesNotBlock)
{
    // Children that earlier tests in this process left as zombies would be reaped first.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // The pipe holds the child in read until the parent closes the write end, so the "still
    // running" check does not depend on timing.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        char ch;
        // The child's own copy of the write end must go, or read would never see end of file and
        // the child would not exit.
        close(fds[1]);
        (void)!read(fds[0], &ch, 1);
        _exit(4);
    }
    close(fds[0]);
    int status = -1;
    EXPECT_EQ(reap_any_child(&status), 0) << "child still running";
    close(fds[1]);
    pid_t got = 0;
    // Polls for up to 5 seconds, 500 times 10 ms, since the child needs a moment to exit after the
    // pipe closes.
    for (int i = 0; i < 500 && got == 0; i++) {
        got = reap_any_child(&status);
        if (got == 0)
            usleep(10000);
    }
    EXPECT_EQ(got, pid);
    // This is the raw status from the kernel, to be taken apart with the wait macros, and not the
    // encoded value that wait_for_pid_exitcode returns.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4);
    // Holds only if the process has no other child left, which the loop at the start made sure of.
    EXPECT_EQ(reap_any_child(&status), -1);
    EXPECT_EQ(errno, ECHILD);
}

// ---- spawning and exec ----

TEST_F(Proc, SpawnRunAndWait)
{
    auto exit5 = argv_of({"sh", "-c", "exit 5"});
    EXPECT_EQ(run_and_wait(exit5.data()), 5);
    auto missing = argv_of({"kv-no-such-program-here"});
    // A program that cannot be found shows up as 111 here, while exec_or_die ends its process with
    // 127 for the same name.
    EXPECT_EQ(run_and_wait(missing.data()), 111);
    auto killed = argv_of({"sh", "-c", "kill -9 $$"});
    EXPECT_EQ(run_and_wait(killed.data()), 0x180 + SIGKILL);
}

// Standard output is a file in the child, so "before " stays in the stdio buffer. Without a flush
// ahead of the spawn, the text of the inner shell would reach the file first.
TEST_F(Proc, SpawnFlushesBufferedOutput)
{
    auto r = run_in_child([] {
        printf("before ");
        auto cmd = argv_of({"sh", "-c", "printf child"});
        if (run_and_wait(cmd.data()) != 0)
            _exit(9);
        printf(" after");
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "before child after");
}

// Status 127 means that the program was not found and 126 that it exists but cannot be executed.
// The message is compared whole, so nothing else may be printed to stderr.
TEST_F(Proc, ExecOrDieFailures)
{
    std::string plain = path("plain");
    // The script itself is valid, so the absent execute bit is the only reason for EACCES.
    write_file(plain, "#!/bin/sh\necho ran\n", 0644);
    struct {
        std::string program;
        int expect;
        int err;
    } cases[] = {
        {"kv-no-such-program-here", 127, ENOENT},
        {dir + "/missing/prog", 127, ENOENT},
        {plain, 126, EACCES},
        {dir, 126, EACCES},
    };
    for (auto &c : cases) {
        auto r = run_in_child([&] {
            auto argv = argv_of({c.program.c_str()});
            exec_or_die(argv.data());
        });
        EXPECT_EQ(r.status, c.expect) << c.program;
        EXPECT_EQ(r.err, "korvane: can't execute '" + c.program + "': " + strerror(c.err) + "\n");
    }
}

TEST_F(Proc, ExecOrDieRunsProgram)
{
    auto r = run_in_child([] {
        auto argv = argv_of({"sh", "-c", "echo hello; exit 4"});
        exec_or_die(argv.data());
    });
    // Comes from the shell that took the place of the child; had exec_or_die returned,
    // run_in_child would have reported 0.
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "hello\n");
}

TEST_F(Proc, ExecShellArgv)
{
    std::string ash = path("ash");
    // The link gives dash another name. The shell's argv[0] must come from the last part of the
    // path, so "ash" is expected, or "-ash" for a login shell.
    ASSERT_EQ(symlink("/bin/dash", ash.c_str()), 0);
    std::string home = path("home");
    mkdir(home.c_str(), 0700);
    static char *extra[] = {const_cast<char *>("one"), const_cast<char *>("two"), nullptr};
    struct {
        const char *shell;
        bool login;
        const char *command;
        char **args;
        const char *marker;
    } cases[] = {
        {ash.c_str(), true, "echo ARGV0=$0", nullptr, "ARGV0=-ash\n"},
        {ash.c_str(), false, "echo ARGV0=$0", nullptr, "ARGV0=ash\n"},
        {nullptr, false, "echo ARGV0=$0", nullptr, "ARGV0=sh\n"},
        {"", true, "echo ARGV0=$0", nullptr, "ARGV0=-sh\n"},
        {ash.c_str(), false, "echo ARGV0=$0 ARGS=$*", extra, "ARGV0=one ARGS=two\n"},
    };
    for (auto &c : cases) {
        auto r = run_in_child([&] {
            // A login shell reads its profile files; keep the user's out of it.
            setenv("HOME", home.c_str(), 1);
            exec_shell(c.shell, c.login, c.command, c.args);
        });
        EXPECT_EQ(r.status, 0) << c.marker;
        // The profile of a login shell may print something too: look for our line.
        EXPECT_NE(("\n" + r.out).find(std::string("\n") + c.marker), std::string::npos)
            << "got: " << r.out;
    }
}

// With neither a command nor arguments the shell takes its script from descriptor 0, which the
// child points at a file beforehand.
TEST_F(Proc, ExecShellWithoutCommandReadsStdin)
{
    std::string ash = path("ash");
    ASSERT_EQ(symlink("/bin/dash", ash.c_str()), 0);
    std::string script = path("script");
    write_file(script, "echo from-stdin $0\n", 0600);
    auto r = run_in_child([&] {
        int fd = open(script.c_str(), O_RDONLY);
        dup2(fd, 0);
        exec_shell(ash.c_str(), false, nullptr, nullptr);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "from-stdin ash\n");
}

TEST_F(Proc, ExecShellFailure)
{
    std::string shell = dir + "/nowhere/ash";
    auto r = run_in_child([&] { exec_shell(shell.c_str(), true, "true", nullptr); });
    // This is failure_exit_code, which the fixture sets to 1, and not the 127 used by exec_or_die.
    // The message shows the full path and not the login name "-ash".
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvane: can't execute '" + shell + "': " + strerror(ENOENT) + "\n");
}

// ---- PATH search ----

TEST_F(Proc, IsExecutableFile)
{
    write_file(path("exec"), "#!/bin/sh\n", 0755);
    write_file(path("plain"), "data", 0644);
    mkdir(path("subdir").c_str(), 0755);
    // The target is relative and is resolved from the directory of the link, not from the working
    // directory.
    symlink("exec", path("link-to-exec").c_str());
    EXPECT_TRUE(is_executable_file(path("exec").c_str()));
    EXPECT_TRUE(is_executable_file(path("link-to-exec").c_str()));
    EXPECT_FALSE(is_executable_file(path("plain").c_str()));
    // A directory with mode 0755 has execute bits too, so the bits alone do not decide the answer.
    EXPECT_FALSE(is_executable_file(path("subdir").c_str()));
    EXPECT_FALSE(is_executable_file(path("missing").c_str()));
}

TEST_F(Proc, FindInPathNext)
{
    for (const char *d : {"a", "b", "c", "d"})
        mkdir(path(d).c_str(), 0755);
    write_file(path("a/prog"), "#!/bin/sh\n", 0755);
    write_file(path("b/prog"), "not executable", 0644);
    mkdir(path("c/prog").c_str(), 0755); // a directory does not count
    write_file(path("d/prog"), "#!/bin/sh\n", 0755);

    std::string a = path("a"), b = path("b"), c = path("c"), d = path("d");
    // Mixes empty entries at the start, middle and end with a directory that ends in a slash, so
    // that one list covers the skipping and joining rules.
    std::string list = "::" + a + "::" + b + ":" + c + ":" + d + "/:";
    // The cursor leads to non-const characters, so the search gets a writable copy with its own
    // terminator. The buffer has to stay alive as long as the cursor is used.
    std::vector<char> buf(list.begin(), list.end());
    buf.push_back('\0');
    char *cursor = buf.data();

    char *hit = find_in_path_next("prog", &cursor);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(std::string(hit), a + "/prog");
    free(hit);
    ASSERT_NE(cursor, nullptr);
    // The search stops just after the colon that ended a, so the next entry is the empty one
    // before b.
    EXPECT_EQ(std::string(cursor), ":" + b + ":" + c + ":" + d + "/:");

    // This call passes over the empty entry, b with its plain file and c with its directory, and
    // finds d. The slash already present in "d/" is not doubled.
    hit = find_in_path_next("prog", &cursor);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(std::string(hit), d + "/prog");
    free(hit);
    ASSERT_NE(cursor, nullptr);
    // The last colon is followed by an empty entry, so the cursor is an empty string and not yet
    // null; one more call is needed to use it up.
    EXPECT_EQ(std::string(cursor), "");

    EXPECT_EQ(find_in_path_next("prog", &cursor), nullptr);
    EXPECT_EQ(cursor, nullptr);
    // A null cursor means that the list is finished, and calling again simply gives null.
    EXPECT_EQ(find_in_path_next("prog", &cursor), nullptr);
}

// When the last entry has been looked at, the cursor becomes null whether or not there was a hit,
// so a caller's loop ends without an extra pass.
TEST_F(Proc, FindInPathNextLastEntry)
{
    mkdir(path("a").c_str(), 0755);
    write_file(path("a/prog"), "#!/bin/sh\n", 0755);
    struct {
        std::string list;
        const char *name;
        bool found;
    } cases[] = {
        {path("a"), "prog", true},
        {"/nonexistent-dir:" + path("a"), "prog", true},
        {"", "prog", false},
        {":::", "prog", false},
        {"/nonexistent-dir", "prog", false},
        // An empty entry is skipped, not taken as the root: "/bin/sh" must not be found.
        {"::", "bin/sh", false},
    };
    for (auto &c : cases) {
        std::vector<char> buf(c.list.begin(), c.list.end());
        buf.push_back('\0');
        char *cursor = buf.data();
        char *hit = find_in_path_next(c.name, &cursor);
        EXPECT_EQ(hit != nullptr, c.found) << c.list;
        if (hit) {
            EXPECT_EQ(std::string(hit), path("a/prog"));
        }
        EXPECT_EQ(cursor, nullptr) << c.list;
        // The result is heap memory owned by the caller; for the rows without a hit this is
        // free(nullptr), which does nothing.
        free(hit);
    }
}

// ---- daemons ----

namespace {
// What the daemon sees of itself, one line each.
std::string describe_self()
{
    std::string text;
    // A process leads its session when the session id equals its own pid. After a second fork this
    // no longer holds.
    text += getsid(0) == getpid() ? "leader\n" : "not-leader\n";
    for (int fd = 0; fd < 3; fd++) {
        char link[64], target[256];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink adds no terminator, so one byte is held back for it. On failure the text
        // becomes empty.
        ssize_t n = readlink(link, target, sizeof target - 1);
        target[n < 0 ? 0 : n] = '\0';
        text += std::to_string(fd) + "=" + target + "\n";
    }
    char cwd[4096];
    text += std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    // These two numbers are opened by the test before it becomes a daemon; F_GETFD fails on a
    // closed descriptor.
    for (int fd : {10, 40})
        text += std::to_string(fd) + (fcntl(fd, F_GETFD) < 0 ? " closed\n" : " open\n");
    return text;
}
} // namespace

TEST_F(Proc, BecomeDaemon)
{
    char start[4096];
    ASSERT_NE(getcwd(start, sizeof start), nullptr);
    // The row with flags 0 still expects a new session and /dev/null on all three standard
    // descriptors. What varies with the flags in this table is the directory, the closing of other
    // descriptors and session leadership.
    struct {
        unsigned flags;
        std::string expect;
    } cases[] = {
        {daemon_chdir_root | daemon_devnull_stdio,
         "leader\n0=/dev/null\n1=/dev/null\n2=/dev/null\ncwd=/\n10 open\n40 open\n"},
        {daemon_chdir_root | daemon_devnull_stdio | daemon_close_extra_fds,
         "leader\n0=/dev/null\n1=/dev/null\n2=/dev/null\ncwd=/\n10 closed\n40 closed\n"},
        {0, "leader\n0=/dev/null\n1=/dev/null\n2=/dev/null\ncwd=" + dir + "\n10 open\n40 open\n"},
        {daemon_double_fork | daemon_close_extra_fds,
         "not-leader\n0=/dev/null\n1=/dev/null\n2=/dev/null\ncwd=" + dir +
             "\n10 closed\n40 closed\n"},
    };
    for (auto &c : cases) {
        std::string report = path("report");
        // A report left by the previous row would otherwise be read at once in place of the new
        // one.
        unlink(report.c_str());
        // Rows without the change to the root directory expect the daemon to stay here.
        ASSERT_EQ(chdir(dir.c_str()), 0);
        pid_t starter_session = getsid(0);
        auto r = run_in_child([&] {
            int fd = open("/dev/null", O_RDONLY);
            dup2(fd, 10);
            dup2(fd, 40);
            close(fd);
            // The process that run_in_child waits for exits in this call, and the code below runs
            // in a detached one. The daemon is no child of the test, so it answers through a file.
            become_daemon(c.flags);
            std::string text = describe_self();
            text += getsid(0) != starter_session ? "" : "same session\n";
            // The report is written under another name and then renamed, so the polling loop sees
            // either no report or a complete one.
            std::string tmp = report + ".tmp";
            int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            (void)!write(out, text.data(), text.size());
            close(out);
            rename(tmp.c_str(), report.c_str());
            _exit(0);
        });
        ASSERT_EQ(chdir(start), 0);
        EXPECT_EQ(r.status, 0) << "starting process exits with 0";
        // The loop takes this text as the answer for a file that does not exist yet and tries for
        // about 5 seconds.
        std::string got = "<missing>";
        for (int i = 0; i < 500 && got == "<missing>"; i++) {
            got = read_whole_file(report);
            if (got == "<missing>")
                usleep(10000);
        }
        EXPECT_EQ(got, c.expect) << "flags " << c.flags;
    }
}

namespace {
// dup returns the lowest free number, and closing it frees that number again. Descriptor 0 has to
// be open for this to work.
int lowest_free_fd()
{
    int fd = dup(0);
    close(fd);
    return fd;
}
} // namespace

TEST_F(Proc, EnsureStdFds)
{
    // Only 1 missing: /dev/null lands on 1 and nothing else is left open.
    auto r = run_in_child([] {
        pid_t before = getpid();
        // Taken while all three standard descriptors are open, so it is the number a leaked
        // descriptor would get. After close(1) the answer would be 1.
        int spare = lowest_free_fd();
        close(1);
        ensure_std_fds();
        char target[256];
        ssize_t n = readlink("/proc/self/fd/1", target, sizeof target - 1);
        target[n < 0 ? 0 : n] = '\0';
        // The unchanged pid shows that no fork took place, and the closed spare shows that no
        // additional descriptor was left behind.
        bool ok = getpid() == before && strcmp(target, "/dev/null") == 0 &&
                  fcntl(2, F_GETFD) >= 0 && fcntl(0, F_GETFD) >= 0 && fcntl(spare, F_GETFD) < 0;
        _exit(ok ? 0 : 5);
    });
    EXPECT_EQ(r.status, 0);
    // All three missing: all three become /dev/null, in the same process.
    r = run_in_child([] {
        pid_t before = getpid();
        // Has to come before the closes, because the helper duplicates descriptor 0.
        int spare = lowest_free_fd();
        close(0);
        close(1);
        close(2);
        ensure_std_fds();
        bool ok = getpid() == before && fcntl(spare, F_GETFD) < 0;
        for (int fd = 0; fd < 3; fd++) {
            char link[64], target[256];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            ssize_t n = readlink(link, target, sizeof target - 1);
            target[n < 0 ? 0 : n] = '\0';
            ok = ok && strcmp(target, "/dev/null") == 0;
        }
        _exit(ok ? 0 : 5);
    });
    EXPECT_EQ(r.status, 0);
}

// ---- pid files ----

TEST_F(Proc, PidfileWriteRegular)
{
    std::string expect = std::to_string(getpid()) + "\n";
    std::string fresh = path("fresh.pid");
    pidfile_write(fresh.c_str());
    EXPECT_TRUE(pidfile_written);
    EXPECT_EQ(read_whole_file(fresh), expect);

    // Cleared before each attempt, because a flag left set by an earlier success would hide a
    // failure.
    pidfile_written = false;
    std::string old = path("old.pid");
    // Longer than the text of a pid, so leftover digits would show if the file were only
    // overwritten from the start.
    write_file(old, "1234567890123\n", 0644);
    pidfile_write(old.c_str());
    EXPECT_TRUE(pidfile_written);
    EXPECT_EQ(read_whole_file(old), expect) << "old contents are truncated";

    pidfile_written = false;
    // A null path, a path in a directory that does not exist and a path that is a directory all
    // leave the flag false, and the process carries on.
    pidfile_write(nullptr);
    EXPECT_FALSE(pidfile_written);
    pidfile_write(path("nodir/x.pid").c_str());
    EXPECT_FALSE(pidfile_written);
    pidfile_write(dir.c_str());
    EXPECT_FALSE(pidfile_written);
}

// Following a link would let the pid replace the contents of some other file. The second half uses
// a link to nothing, where following it would create the target.
TEST_F(Proc, PidfileWriteRefusesSymlink)
{
    std::string target = path("victim");
    write_file(target, "precious\n", 0644);
    std::string link = path("link.pid");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    pidfile_write(link.c_str());
    EXPECT_FALSE(pidfile_written);
    EXPECT_EQ(read_whole_file(target), "precious\n");

    std::string dangling = path("dangling.pid");
    ASSERT_EQ(symlink(path("created-through-link").c_str(), dangling.c_str()), 0);
    pidfile_write(dangling.c_str());
    EXPECT_FALSE(pidfile_written);
    EXPECT_EQ(access(path("created-through-link").c_str(), F_OK), -1);
}

TEST_F(Proc, PidfileWriteRefusesFifo)
{
    std::string fifo = path("fifo.pid");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // No reader: must not block. Run it in a child with a deadline.
    auto r = run_in_child([&] {
        // Replaces the 20 second limit from run_in_child. If opening the FIFO blocked, the status
        // would show death by SIGALRM and not 0.
        alarm(5);
        pidfile_write(fifo.c_str());
        _exit(pidfile_written ? 3 : 0);
    });
    EXPECT_EQ(r.status, 0);
    // With a reader: opens, but nothing is written into a FIFO.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    pidfile_write(fifo.c_str());
    EXPECT_FALSE(pidfile_written);
    char buf[32];
    // Reading 0 bytes means that there is no data and no writer left. Had the function kept its
    // descriptor open, this read would fail instead.
    EXPECT_EQ(read(reader, buf, sizeof buf), 0);
    close(reader);
}

// ---- signals ----

namespace {
// Saves the actions of the watched signals and the mask, and restores them after each test. A test
// that changes the action of another signal in this process needs that signal added to the list.
struct signal_fixture : ::testing::Test {
    static constexpr int watched[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM};
    struct sigaction saved[std::size(watched)];
    sigset_t saved_mask;
    void SetUp() override
    {
        for (size_t i = 0; i < std::size(watched); i++)
            sigaction(watched[i], nullptr, &saved[i]);
        // With a null new set the call only reads the mask, whatever the first argument is.
        sigprocmask(SIG_SETMASK, nullptr, &saved_mask);
        last_signal = 0;
    }
    void TearDown() override
    {
        for (size_t i = 0; i < std::size(watched); i++)
            sigaction(watched[i], &saved[i], nullptr);
        sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    }
    static struct sigaction current(int sig)
    {
        struct sigaction sa;
        sigaction(sig, nullptr, &sa);
        return sa;
    }
};
// Needed only for its address, which differs from remember_signal and so shows which handler is
// installed.
void other_handler(int) {}
using Sig = signal_fixture;
}

TEST_F(Sig, NumberOf)
{
    // Case does not matter and one SIG prefix is allowed, so "SIGSIGTERM" fails. Real-time names
    // count from 32 to 64 with offsets that must stay inside: RTMIN+32 is 64 and RTMIN+33 is -1. A
    // plain number such as 99 is returned even though no name belongs to it.
    struct {
        const char *text;
        int expect;
    } cases[] = {
        {"TERM", SIGTERM},
        {"sigterm", SIGTERM},
        {"SIGTERM", SIGTERM},
        {"Term", SIGTERM},
        {"15", 15},
        {"0", 0},
        {"99", 99},
        {"KILL", SIGKILL},
        {"hup", SIGHUP},
        {"CHLD", SIGCHLD},
        {"VTALRM", SIGVTALRM},
        {"EXIT", 0},
        {"sigexit", 0},
        {"IO", SIGIO},
        {"io", SIGIO},
        {"IOT", SIGIOT},
        {"SIGIOT", SIGABRT},
        {"POLL", SIGPOLL},
        {"RTMIN", 32},
        {"RTMIN+0", 32},
        {"RTMIN+2", 34},
        {"rtmin+32", 64},
        {"RTMIN+33", -1},
        {"RTMAX", 64},
        {"sigrtmax", 64},
        {"RTMAX-0", 64},
        {"RTMAX-2", 62},
        {"RTMAX-32", 32},
        {"RTMAX-33", -1},
        {"RTMIN+", -1},
        {"RTMIN-2", -1},
        {"RTMAX+2", -1},
        {"RTMIN+2x", -1},
        {"RTMIN++2", -1},
        {"RTMIN+-2", -1},
        {"15x", -1},
        {"-15", -1},
        {"", -1},
        {"SIG", -1},
        {"NOPE", -1},
        {"TERMX", -1},
        {"SIGSIGTERM", -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(signal_number_of(c.text), c.expect) << '"' << c.text << '"';
}

TEST_F(Sig, NameOf)
{
    // Number to name is not a full inverse of the lookup above: SIGIO comes back as POLL, and 64
    // as digits although "RTMAX" is accepted as input.
    struct {
        int sig;
        const char *expect;
    } cases[] = {
        {0, "EXIT"}, {SIGHUP, "HUP"}, {SIGTERM, "TERM"}, {SIGKILL, "KILL"},
        {SIGSYS, "SYS"}, {SIGIO, "POLL"}, {32, "RTMIN"}, {33, "33"},
        {40, "40"}, {64, "64"}, {-1, "-1"}, {1000, "1000"},
    };
    for (auto &c : cases)
        EXPECT_STREQ(signal_name_of(c.sig), c.expect) << c.sig;
}

TEST_F(Sig, NamesAgreeWithCLibrary)
{
    for (int sig = 1; sig < 32; sig++) {
        const char *ours = signal_name_of(sig);
        ASSERT_NE(ours[0], '\0');
        const char *libc = sigabbrev_np(sig);
        // The C library returns null for a number it has no abbreviation for; then only the round
        // trip is checked.
        if (libc) {
            EXPECT_STREQ(ours, libc) << sig;
        }
        EXPECT_EQ(signal_number_of(ours), sig) << ours;
        std::string with_prefix = std::string("sig") + ours;
        EXPECT_EQ(signal_number_of(with_prefix.c_str()), sig) << with_prefix;
    }
}

TEST_F(Sig, ListNames)
{
    fd_capture out(1);
    list_signal_names();
    std::string got = out.finish();
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_EQ(got, " 1) HUP\n 2) INT\n 3) QUIT\n 4) ILL\n 5) TRAP\n 6) ABRT\n 7) BUS\n"
                   " 8) FPE\n 9) KILL\n10) USR1\n11) SEGV\n12) USR2\n13) PIPE\n14) ALRM\n"
                   "15) TERM\n16) STKFLT\n17) CHLD\n18) CONT\n19) STOP\n20) TSTP\n21) TTIN\n"
                   "22) TTOU\n23) URG\n24) XCPU\n25) XFSZ\n26) VTALRM\n27) PROF\n28) WINCH\n"
                   "29) POLL\n30) PWR\n31) SYS\n32) RTMIN\n64) RTMAX\n");
#else
    std::string expect;
    char line[32];
    for (int sig = 1; sig <= 32; sig++) {
        const char *name = signal_name_of(sig);
        // A result that starts with a digit means that the signal has no name, and the list leaves
        // it out.
        if (name[0] >= '0' && name[0] <= '9')
            continue;
        snprintf(line, sizeof line, "%2d) %s\n", sig, name);
        expect += line;
    }
    // Added by hand, since signal_name_of gives "64" for this number while the list shows RTMAX.
    expect += "64) RTMAX\n";
    EXPECT_EQ(got, expect);
#endif
}

TEST_F(Sig, HandlersForMask)
{
    // Bit n stands for signal n, so a 32-bit mask reaches signals 1 to 31 and no real-time ones.
    uint32_t mask = (1u << SIGUSR1) | (1u << SIGUSR2);
    // Gives SIGHUP a known action, so that the check below can show that a signal outside the mask
    // is not touched.
    signal(SIGHUP, SIG_DFL);
    signal_for_mask(mask, other_handler);
    EXPECT_EQ(current(SIGUSR1).sa_handler, other_handler);
    EXPECT_EQ(current(SIGUSR2).sa_handler, other_handler);
    EXPECT_EQ(current(SIGHUP).sa_handler, SIG_DFL);

    sigaction_for_mask(mask | (1u << SIGHUP), remember_signal);
    for (int sig : {SIGUSR1, SIGUSR2, SIGHUP}) {
        struct sigaction sa = current(sig);
        EXPECT_EQ(sa.sa_handler, remember_signal) << sig;
        EXPECT_EQ(sa.sa_flags & (SA_RESTART | SA_SIGINFO | SA_RESETHAND), 0) << sig;
    }
    EXPECT_EQ(current(SIGTERM).sa_handler, SIG_DFL);
    raise(SIGUSR2);
    EXPECT_EQ(last_signal, SIGUSR2);
    raise(SIGHUP);
    EXPECT_EQ(last_signal, SIGHUP);

    sigaction_for_mask(mask, SIG_IGN);
    // With the default action this would end the test program, so coming back is itself part of
    // the check.
    raise(SIGUSR1);
    EXPECT_EQ(current(SIGUSR1).sa_handler, SIG_IGN);
}

TEST_F(Sig, RestartingFlags)
{
    ASSERT_EQ(signal_restarting(SIGUSR1, other_handler), 0);
    struct sigaction sa = current(SIGUSR1);
    EXPECT_EQ(sa.sa_handler, other_handler);
    EXPECT_NE(sa.sa_flags & SA_RESTART, 0);
    EXPECT_FALSE(sigismember(&sa.sa_mask, SIGUSR2));

    ASSERT_EQ(signal_non_restarting(SIGUSR1, remember_signal), 0);
    sa = current(SIGUSR1);
    EXPECT_EQ(sa.sa_handler, remember_signal);
    EXPECT_EQ(sa.sa_flags & SA_RESTART, 0);

    struct sigaction want;
    // Clears the flags and the signal set as well, which would otherwise hold random stack
    // contents.
    memset(&want, 0, sizeof want);
    want.sa_handler = SIG_IGN;
    ASSERT_EQ(set_signal_action(SIGUSR1, &want), 0);
    EXPECT_EQ(current(SIGUSR1).sa_handler, SIG_IGN);
}

TEST_F(Sig, MaskAndUnblock)
{
    ASSERT_EQ(mask_all_signals(SIG_BLOCK), 0);
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    for (int sig : {SIGHUP, SIGUSR1, SIGTERM, SIGCHLD})
        EXPECT_TRUE(sigismember(&now, sig)) << sig;

    ASSERT_EQ(unblock_signal(SIGUSR1), 0);
    sigprocmask(SIG_SETMASK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGUSR1));
    EXPECT_TRUE(sigismember(&now, SIGUSR2));

    // The handler must be in place before the signal is raised, or its delivery after unblocking
    // would end the process.
    signal_non_restarting(SIGUSR2, remember_signal);
    raise(SIGUSR2);
    EXPECT_EQ(last_signal, 0) << "still blocked";
    // A pending signal is delivered before the unblocking call returns, so last_signal can be
    // checked on the next line.
    mask_all_signals(SIG_UNBLOCK);
    EXPECT_EQ(last_signal, SIGUSR2) << "delivered once unblocked";
}

TEST_F(Sig, KillSelf)
{
    struct {
        int sig;
        int expect;
    } cases[] = {
        {SIGTERM, 0x180 + SIGTERM},
        {SIGUSR1, 0x180 + SIGUSR1},
        {SIGWINCH, 1}, // ignored by default: still alive, so _exit(1)
    };
    for (auto &c : cases) {
        pid_t pid = fork();
        if (pid == 0) {
            // A handler and a blocked mask must not save it.
            signal(c.sig, remember_signal);
            mask_all_signals(SIG_BLOCK);
            // To die from the signal the process has to get the default action back and unblock
            // it. SIGWINCH does nothing by default, so the function goes on and exits with 1.
            kill_self_with_signal(c.sig);
        }
        EXPECT_EQ(wait_for_pid_exitcode(pid), c.expect) << c.sig;
    }
}

// ---- terminal ----

TEST(SigTerminal, BaudTables)
{
    struct {
        unsigned code;
        unsigned rate;
    } cases[] = {
        {B0, 0},         {B50, 50},         {B75, 75},         {B110, 110},
        {B134, 134},     {B150, 150},       {B200, 200},       {B300, 300},
        {B600, 600},     {B1200, 1200},     {B1800, 1800},     {B2400, 2400},
        {B4800, 4800},   {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
        {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
        {B921600, 921600},
    };
    for (auto &c : cases) {
        // Each pair is checked in both directions. An unknown rate gives -1, but an unknown code
        // gives 0, which is also the proper rate for B0, so a caller cannot tell those two apart.
        EXPECT_EQ(baud_code_to_rate(c.code), c.rate) << c.code;
        EXPECT_EQ(baud_rate_to_code(c.rate), int(c.code)) << c.rate;
    }
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_EQ(baud_code_to_rate(0x1002), 115200u);
    EXPECT_EQ(baud_rate_to_code(115200), 0x1002);
#endif
    EXPECT_EQ(baud_rate_to_code(1000), -1);
    EXPECT_EQ(baud_rate_to_code(38401), -1);
    EXPECT_EQ(baud_rate_to_code(57344), -1) << "a near miss of the scaled encoding";
    EXPECT_EQ(baud_code_to_rate(B500000), 0u);
    EXPECT_EQ(baud_code_to_rate(0xffff), 0u);
}

TEST(SigTerminal, ApplyStdinTermios)
{
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        GTEST_SKIP() << "no pseudo-terminal available";
    int saved = dup(0);
    // The function under test works on descriptor 0, so the terminal side of the pair takes its
    // place for a short time.
    dup2(slave, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    cfsetispeed(&t, B57600);
    cfsetospeed(&t, B57600);
    t.c_lflag &= ~ECHO;
    int rc = apply_stdin_termios(&t);
    struct termios got;
    // Read back through the slave descriptor, to see what the terminal really holds and not what
    // was passed in.
    tcgetattr(slave, &got);
    // Standard input goes back before the checks, so that a failing one cannot leave the
    // pseudo-terminal in its place.
    dup2(saved, 0);
    close(saved);
    close(slave);
    close(master);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(baud_code_to_rate(cfgetospeed(&got)), 57600u);
    EXPECT_EQ(got.c_lflag & ECHO, 0u);
}

namespace {
// The type that the language lets a signal handler write; volatile makes the test read it again
// after each call.
volatile sig_atomic_t usr1_seen;
void note_usr1(int)
{
    usr1_seen = 1;
}
}  // namespace

TEST(DeliverPendingSignals, RunsTheHandlerOfASignalPselectLeftPending)
{
    struct sigaction sa {}, old {};
    sa.sa_handler = note_usr1;
    sigaction(SIGUSR1, &sa, &old);
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, &saved);
    // The mask for the wait is the old one without SIGUSR1, so the signal is let through only
    // during the call that uses it.
    sigset_t waiting = saved;
    sigdelset(&waiting, SIGUSR1);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // One byte in the pipe makes the read end ready before pselect is called.
    ASSERT_EQ(write(p[1], "x", 1), 1);
    usr1_seen = 0;
    // The signal is blocked at this point, so it becomes pending and the handler does not run yet.
    raise(SIGUSR1);
    // A ready descriptor: pselect returns at once and the signal stays pending.
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(p[0], &ready);
    ASSERT_EQ(pselect(p[0] + 1, &ready, nullptr, nullptr, nullptr, &waiting), 1);
    EXPECT_EQ(usr1_seen, 0);
    deliver_pending_signals(&waiting);
    EXPECT_EQ(usr1_seen, 1);
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    EXPECT_TRUE(sigismember(&now, SIGUSR1)) << "the blocking mask was not put back";
    // The mask goes back first and the old handler second; the signal was already delivered above,
    // so none is left pending for the old action.
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    sigaction(SIGUSR1, &old, nullptr);
    close(p[0]);
    close(p[1]);
}
