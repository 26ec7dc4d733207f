/*
 * Checks where diagnostics go and how their lines are put together: prefix, message, errno text
 * and line end. The reporting functions are steered by global variables, so the fixture resets
 * these around each test, and the tests change them in between and capture the output descriptors.
 * Functions that end the process run in child processes or return through a jump buffer. The
 * system-log test forks a child with its own /dev/log and gets the logged line back through a
 * pipe.
 */
#include "capture.h"
#include "framework/applet.h"
#include "support/diagnostics.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>

namespace {
struct diag_fixture : ::testing::Test {
    void SetUp() override
    {
        current_applet = "ls";
        log_targets = log_to_stderr;
        message_end = "\n";
        exit_delay = 0;
        failure_exit_code = 1;
    }
    // Resetting afterwards too keeps changed globals from reaching tests that don't use this
    // fixture.
    void TearDown() override { SetUp(); }
};
}

TEST_F(diag_fixture, LineFormats)
{
    const std::string enoent = strerror(ENOENT);
    fd_capture err(2);
    errno = ENOENT;
    report_error_with_errno("can't open '%s'", "x");
    // With errno at 0 the error text and its colon are dropped, while report_errno_only still
    // prints the bare prefix.
    errno = 0;
    report_error_with_errno("can't open '%s'", "x");
    errno = ENOENT;
    report_errno_only();
    errno = 0;
    report_errno_only();
    errno = ENOENT;
    report_error("plain %d", 7);
    report_errno_for("path");
    // The two calls together produce a single line.
    report_ignored_arguments(nullptr);
    report_ignored_arguments("operand");
    message_end = "\r\n";
    report_error("getty style");
    EXPECT_EQ(err.finish(), "ls: can't open 'x': " + enoent + "\n"
                            "ls: can't open 'x'\n"
                            "ls: " + enoent + "\n"
                            "ls: \n"
                            "ls: plain 7\n"
                            "ls: path: " + enoent + "\n"
                            "ls: ignoring all arguments\n"
                            "ls: getty style\r\n");
}

TEST_F(diag_fixture, NothingWhenLogTargetsIsZero)
{
    fd_capture err(2);
    fd_capture out(1);
    log_targets = 0;
    report_error("hidden");
    info_message("hidden too");
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(err.finish(), "");
}

TEST_F(diag_fixture, BufferedOutputGoesFirst)
{
    fd_capture err(2);
    // stdout and stderr into the same pipe: the buffered text must precede the diagnostic.
    int saved_out = dup(1);
    // Descriptor 2 is already captured, so this sends stdout to the same place. Without a flush
    // inside report_error, the buffered text would only appear at the fflush below, after the
    // diagnostic.
    dup2(2, 1);
    printf("buffered ");
    report_error("then the message");
    fflush(stdout);
    dup2(saved_out, 1);
    close(saved_out);
    EXPECT_EQ(err.finish(), "buffered ls: then the message\n");
}

TEST_F(diag_fixture, InfoMessageGoesToStdoutWithoutPrefix)
{
    fd_capture out(1);
    info_message("lease of %s obtained", "10.0.0.2");
    EXPECT_EQ(out.finish(), "lease of 10.0.0.2 obtained\n");
}

TEST_F(diag_fixture, FatalExitStatus)
{
    EXPECT_EXIT(fatal_error("bad %s", "thing"), ::testing::ExitedWithCode(1), "^ls: bad thing\n$");
    // The comma expression is evaluated in the child, so the parent's failure_exit_code stays
    // unchanged.
    EXPECT_EXIT((failure_exit_code = 3, fatal_error_with_errno("x")), ::testing::ExitedWithCode(3), "ls: x");
    EXPECT_EXIT((errno = EACCES, fatal_errno_for("file")), ::testing::ExitedWithCode(1),
                std::string("ls: file: ") + strerror(EACCES));
}

static int jump_result(uint8_t code)
{
    failure_exit_code = code;
    // A negative delay makes fatal_error jump to fatal_jump_buffer instead of exiting, so the
    // buffer must be filled first and this frame must still be active. setjmp returns 0 on the
    // direct pass and the exit code after the jump. As a jump can't deliver 0, that code arrives
    // as fatal_jump_zero_status.
    exit_delay = -1;
    int r = setjmp(fatal_jump_buffer);
    if (r == 0) {
        log_targets = 0;
        fatal_error("never printed");
    }
    exit_delay = 0;
    log_targets = log_to_stderr;
    return r;
}

TEST_F(diag_fixture, FatalLongJumpsWhenDelayIsNegative)
{
    EXPECT_EQ(jump_result(0), fatal_jump_zero_status);
    EXPECT_EQ(jump_result(1), 1);
    EXPECT_EQ(jump_result(42), 42);
}

// The system-log line goes to a /dev/log socket that the test owns, in a mount namespace of its own.
TEST_F(diag_fixture, SystemLogLineWithoutApplet)
{
    int result_pipe[2];
    ASSERT_EQ(pipe(result_pipe), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(result_pipe[0]);
        // _exit keeps the child from running the parent's exit handlers or flushing its copied
        // buffers. Status 77 means that the environment doesn't allow the test.
        auto reply = [&](const std::string &s, int code) {
            ssize_t r = write(result_pipe[1], s.data(), s.size());
            (void)r;
            _exit(code);
        };
        if (unshare(CLONE_NEWNS) != 0)
            reply(std::string("unshare: ") + strerror(errno), 77);
        // Mounts are made private first; otherwise the tmpfs over /dev could spread to the parent
        // namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0)
            reply(std::string("mount: ") + strerror(errno), 77);
        int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        // The socket must exist before the first log call, which connects to it.
        if (bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            reply(std::string("bind: ") + strerror(errno), 1);
        openlog("logident", 0, LOG_DAEMON);
        log_targets = log_to_syslog;
        errno = ENOENT;
        report_error_with_errno("can't open '%s'", "x");
        char buf[512];
        // The log call has already queued its datagram, so not waiting is enough, and a missing
        // line can't hang the child.
        ssize_t n = recv(sock, buf, sizeof buf - 1, MSG_DONTWAIT);
        if (n <= 0)
            reply("nothing logged", 1);
        reply(std::string(buf, n), 0);
    }
    // The parent must close its write end, or the read loop would never see the end of the data.
    close(result_pipe[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(result_pipe[0], buf, sizeof buf)) > 0)
        got.append(buf, n);
    close(result_pipe[0]);
    int status;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace here: " << got;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
    // <27> is LOG_DAEMON|LOG_ERR; the line has no "ls: " prefix but keeps message_end.
    EXPECT_EQ(got.rfind("<27>", 0), 0u) << got;
    // The log's own tag comes from openlog; the applet name is not repeated after it.
    std::string tail = std::string(" logident: can't open 'x': ") + strerror(ENOENT) + "\n";
    // A timestamp lies between the priority and the tag, so only the end of the line is compared.
    // The size check keeps the subtraction below from wrapping around.
    ASSERT_GE(got.size(), tail.size());
    EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << got;
}
