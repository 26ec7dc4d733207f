/*
 * Exercises the system call and library wrappers against real files, pipes, sockets and terminals.
 * The fatal wrappers run from a table, each in a child process whose exit code and error text are
 * compared, while the reporting ones are called directly with standard error captured. The other
 * tests check results, ownership of returned strings, descriptor flags, symlink resolution and the
 * limits on regular expressions. They share the applet name set by the fixture, which begins the
 * expected messages, and a temporary directory that is removed when it goes out of scope.
 */
#include "capture.h"
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/wrappers.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <string>
#include <vector>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A fresh directory for one test, deleted with its contents by the destructor. Tests that change
// the working directory must leave it before this object goes away.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        // mkdtemp writes the chosen name over the X characters, so the template must be a writable
        // array.
        char tmpl[] = "/tmp/kv_wrap_XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        path = tmpl;
    }
    ~temp_dir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {
            // leftovers in /tmp are harmless
        }
    }
    std::string file(const char *name) const { return path + "/" + name; }
};

// Returns void because the ASSERT macros need it. A failed assertion leaves only this function;
// the calling test carries on.
void write_file(const std::string &path, const std::string &data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    close(fd);
}

class WrapTest : public ::testing::Test {
protected:
    void SetUp() override { current_applet = "wraptest"; }
};

}  // namespace

// Big elements, so that the allocation size tells how many slots there are.
struct wide_element {
    // With the padding an element takes 256 bytes, far more than the few spare bytes malloc adds
    // to a request, so the usable size reveals the slot count.
    int value;
    char pad[252];
};

// Looks at each byte, so stale data in the padding is noticed as well as a nonzero value.
static bool all_zero(const wide_element &e)
{
    const char *p = reinterpret_cast<const char *>(&e);
    for (size_t i = 0; i < sizeof e; i++)
        if (p[i])
            return false;
    return true;
}

TEST_F(WrapTest, GrowArrayReallocatesOnlyAtStepBoundaries)
{
    // The 3 is a shift: the array grows in steps of 2^3 = 8 elements.
    const unsigned shape = array_shape(sizeof(wide_element), 3);
    const size_t w = sizeof(wide_element);
    // Growing starts from a null pointer, so the first call allocates.
    wide_element *a = nullptr;
    size_t usable = 0;
    for (int count = 0; count <= 8; count++) {
        wide_element *before = a;
        a = static_cast<wide_element *>(grow_array(a, shape, count));
        ASSERT_NE(a, nullptr);
        size_t now = malloc_usable_size(a);
        if (count == 0 || count == 8) {
            // count + 2^3 + 1 slots.
            size_t slots = count + 9;
            // At count 0 there are 9 slots, so the usable size must be at least 2304 and below
            // 2560 bytes. At count 8 there are 17 slots.
            EXPECT_GE(now, slots * w) << count;
            EXPECT_LT(now, (slots + 1) * w) << count;
            for (size_t i = count; i < slots; i++)
                EXPECT_TRUE(all_zero(a[i])) << "slot " << i << " at count " << count;
        } else {
            // For counts 1 to 7 the block must stay as it is. At 7 the zeroed slot is number 8,
            // the last of the first block.
            EXPECT_EQ(a, before) << count;
            EXPECT_EQ(now, usable) << "reallocated at count " << count;
        }
        usable = now;
        // The slot after the one being stored is always zeroed.
        EXPECT_TRUE(all_zero(a[count + 1])) << count;
        // Stored only after the checks, and never 0, so a lost element cannot be mistaken for a
        // zeroed slot. The loop below confirms that the values survived the reallocation at 8.
        a[count].value = count + 100;
    }
    for (int i = 0; i <= 8; i++)
        EXPECT_EQ(a[i].value, i + 100);
    free(a);
}

// With shift 0 the step is a single element, so each call must supply a zeroed slot at count and
// another behind it while keeping the pairs stored before.
TEST_F(WrapTest, GrowArrayShiftZeroGrowsEveryTime)
{
    struct pair { long a, b; };
    pair *p = nullptr;
    for (int count = 0; count < 50; count++) {
        p = static_cast<pair *>(grow_array(p, array_shape(sizeof(pair), 0), count));
        EXPECT_EQ(p[count].a, 0);
        EXPECT_EQ(p[count + 1].b, 0);
        p[count] = {count, -count};
    }
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(p[i].b, -i);
    free(p);
}

// Each fatal wrapper, made to fail for real, prints its fixed message and exits with 1.
using death_fn = void (*)();
// One wrapper with arguments that make it fail. The message is a regular expression, not plain
// text.
struct death_case {
    const char *name;
    // Lambdas without captures convert to a plain function pointer, so the rows can be written
    // inline.
    death_fn run;
    const char *message;
};

// The patterns are anchored at both ends, so additional output on standard error fails the row.
// Parentheses and brackets of the message are escaped for the regular expression.
static const death_case death_cases[] = {
    {"open_or_die", [] { open_or_die("/nonexistent/dir/file", O_RDONLY); },
     "^wraptest: can't open '/nonexistent/dir/file': No such file or directory\n$"},
    {"open_rdonly_nonblock_or_die", [] { open_rdonly_nonblock_or_die("/nonexistent"); },
     "^wraptest: can't open '/nonexistent': No such file or directory\n$"},
    {"fopen_or_die", [] { fopen_or_die("/nonexistent/f", "r"); },
     "^wraptest: can't open '/nonexistent/f': No such file or directory\n$"},
    {"unlink_or_die", [] { unlink_or_die("/nonexistent/f"); },
     "^wraptest: can't remove file '/nonexistent/f': No such file or directory\n$"},
    {"rename_or_die", [] { rename_or_die("/nonexistent/a", "/tmp/b"); },
     "^wraptest: can't move '/nonexistent/a' to '/tmp/b': No such file or directory\n$"},
    {"dup2_or_die", [] { dup2_or_die(987, 5); },
     "^wraptest: can't duplicate file descriptor: Bad file descriptor\n$"},
    {"move_descriptor", [] { move_descriptor(987, 5); },
     "^wraptest: can't duplicate file descriptor: Bad file descriptor\n$"},
    {"close_or_die", [] { close_or_die(987); }, "^wraptest: close failed: Bad file descriptor\n$"},
    {"lseek_set", [] {
         int fds[2];
         pipe_or_die(fds);
         // A pipe has no position. With SEEK_SET the message names the offset; the SEEK_CUR row
         // below expects it without.
         lseek_or_die(fds[0], 5000, SEEK_SET);
     }, "^wraptest: lseek\\(5000\\): Illegal seek\n$"},
    {"lseek_cur", [] {
         int fds[2];
         pipe_or_die(fds);
         lseek_or_die(fds[0], 5000, SEEK_CUR);
     }, "^wraptest: lseek: Illegal seek\n$"},
    {"mkstemp_or_die", [] {
         // Writable, because mkstemp replaces the X characters in place. The pattern accepts any
         // six characters there, whatever the failed call left behind.
         char tmpl[] = "/nonexistent/tXXXXXX";
         mkstemp_or_die(tmpl);
     }, "^wraptest: can't create temp file '/nonexistent/t.{6}': No such file or directory\n$"},
    {"stat_or_die", [] {
         struct stat st;
         stat_or_die("/nonexistent", &st);
     }, "^wraptest: can't stat '/nonexistent': No such file or directory\n$"},
    {"fstat_or_die", [] {
         struct stat st;
         fstat_or_die(987, &st, "can't stat input");
     }, "^wraptest: can't stat input: Bad file descriptor\n$"},
    {"opendir_or_die", [] { opendir_or_die("/nonexistent"); },
     "^wraptest: can't open '/nonexistent': No such file or directory\n$"},
    {"chdir_or_die", [] { chdir_or_die("/nonexistent"); },
     "^wraptest: chdir\\(/nonexistent\\): No such file or directory\n$"},
    {"chroot_or_die", [] { chroot_or_die("/nonexistent"); },
     "^wraptest: can't change root directory to /nonexistent: No such file or directory\n$"},
    {"write_all_or_die", [] {
         // Otherwise the write to a pipe without a reader would kill the child with a signal, and
         // neither the message nor exit code 1 would appear.
         signal(SIGPIPE, SIG_IGN);
         int fds[2];
         pipe_or_die(fds);
         close(fds[0]);
         write_all_or_die(fds[1], "data", 4);
     }, "^wraptest: short write\n$"},
    {"write_str_or_die", [] { write_str_or_die(987, "x"); }, "^wraptest: short write\n$"},
    {"stream_error_fatal", [] {
         FILE *f = fopen("/dev/null", "r");
         fputc('x', f);  // writing a read-only stream sets its error flag
         stream_error_fatal(f, "the input");
     }, "^wraptest: the input: I/O error\n$"},
    {"stdout_error_fatal", [] {
         // Empties the buffer first, so that only the text printed below is lost.
         fflush(stdout);
         int saved = dup(1);
         close(1);
         printf("lost");
         // The buffered text now goes to a closed descriptor, which sets the error flag of the
         // stream. Reopening descriptor 1 does not clear that flag, so the check still finds it.
         fflush(stdout);
         dup2(saved, 1);
         stdout_error_fatal();
     }, "^wraptest: standard output: I/O error\n$"},
    {"setenv_or_die", [] { setenv_or_die("A=B", "x"); }, "^wraptest: out of memory\n$"},
    {"socket_or_die", [] { socket_or_die(12345, SOCK_STREAM, 0); },
     "^wraptest: socket: Address family not supported by protocol\n$"},
    {"bind_or_die", [] {
         int fd = socket_or_die(AF_INET, SOCK_DGRAM, 0);
         struct sockaddr_in sa = {};
         sa.sin_family = AF_INET;
         // A length of 2 covers just the family field, too short for an IPv4 address, so the
         // kernel refuses it with EINVAL. The sendto row uses the same trick.
         bind_or_die(fd, reinterpret_cast<sockaddr *>(&sa), 2);
     }, "^wraptest: bind: Invalid argument\n$"},
    {"sendto_or_die", [] {
         int fd = socket_or_die(AF_INET, SOCK_DGRAM, 0);
         struct sockaddr_in sa = {};
         sa.sin_family = AF_INET;
         sendto_or_die(fd, "x", 1, reinterpret_cast<sockaddr *>(&sa), 2);
     }, "^wraptest: sendto: Invalid argument\n$"},
    {"ioctl_or_die", [] {
         int fds[2];
         pipe_or_die(fds);
         struct winsize ws;
         // A pipe is no terminal, so asking for its window size fails with ENOTTY.
         ioctl_or_die(fds[0], TIOCGWINSZ, &ws, "TIOCGWINSZ");
     }, "^wraptest: TIOCGWINSZ: Inappropriate ioctl for device\n$"},
    {"ioctl_or_die_fmt", [] {
         int fds[2];
         pipe_or_die(fds);
         struct winsize ws;
         // This variant formats its message from the arguments before the error text is appended.
         ioctl_or_die_fmt(fds[0], TIOCGWINSZ, &ws, "can't get size of %s %d", "pipe", 7);
     }, "^wraptest: can't get size of pipe 7: Inappropriate ioctl for device\n$"},
    {"regcomp_or_die", [] {
         regex_t re;
         // The bracket is never closed. The pattern leaves the rest of the wording to the C
         // library.
         regcomp_or_die(&re, "a[b", REG_EXTENDED);
     }, "^wraptest: bad regex 'a\\[b': Unmatched .+\n$"},
};

TEST_F(WrapTest, FatalWrappersPrintTheirFixedMessages)
{
    for (const auto &c : death_cases) {
        SCOPED_TRACE(c.name);
        // The statement runs in a child process, so its exit, closed descriptors and signal
        // settings do not reach the test itself.
        EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(WrapTest, FatalExitUsesFailureExitCode)
{
    // The assignment happens in the child as well; the exit code of the other tests stays as it
    // was.
    EXPECT_EXIT({
        failure_exit_code = 2;
        close_or_die(987);
    }, ::testing::ExitedWithCode(2), "close failed");
}

TEST_F(WrapTest, ReportingWrappersReturnTheFailure)
{
    // Takes over standard error until finish() returns what was written. The fixed texts can then
    // be compared as one string, in the order of the calls.
    fd_capture err(2);
    errno = 0;
    int fd = open_or_report("/nonexistent/x", O_RDONLY);
    // Saved at once, since later calls may change errno.
    int open_errno = errno;
    // O_CREAT creates the file but not its missing directory, so this fails with ENOENT too.
    int fd3 = open3_or_report("/nonexistent/y", O_WRONLY | O_CREAT, 0600);
    DIR *d = opendir_or_report("/nonexistent/z");
    int dir_errno = errno;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct winsize ws;
    int r1 = ioctl_or_report(fds[0], TIOCGWINSZ, &ws, "TIOCGWINSZ");
    int ioctl_errno = errno;
    int r2 = ioctl_or_report_fmt(fds[0], TIOCGWINSZ, &ws, "size of %s", "pipe");
    close(fds[0]);
    close(fds[1]);
    std::string text = err.finish();
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(open_errno, ENOENT);
    EXPECT_EQ(fd3, -1);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(dir_errno, ENOENT);
    EXPECT_EQ(r1, -1);
    EXPECT_EQ(r2, -1);
    EXPECT_EQ(ioctl_errno, ENOTTY);
    EXPECT_EQ(text,
              "wraptest: can't open '/nonexistent/x': No such file or directory\n"
              "wraptest: can't open '/nonexistent/y': No such file or directory\n"
              "wraptest: can't open '/nonexistent/z': No such file or directory\n"
              "wraptest: TIOCGWINSZ: Inappropriate ioctl for device\n"
              "wraptest: size of pipe: Inappropriate ioctl for device\n");
}

TEST_F(WrapTest, SuccessfulWrappersReturnResults)
{
    temp_dir dir;
    std::string path = dir.file("f");
    int fd = open3_or_die(path.c_str(), O_RDWR | O_CREAT, 0640);
    struct stat st;
    fstat_or_die(fd, &st, "fstat");
    // The mask can be read only by setting a new one, so it is set to 0 and put straight back.
    mode_t mask = umask(0);
    umask(mask);
    // With a mask of 022 the file keeps 0640; with 077 it would be 0600.
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
    write_all_or_die(fd, "hello world", 11);
    write_all_or_die(-1, "ignored", 0);  // nothing to write, nothing checked
    write_str_or_die(fd, "!");
    EXPECT_EQ(lseek_or_die(fd, 6, SEEK_SET), 6);
    // SEEK_END ignores the position 6 set before: 11 bytes plus the one from write_str_or_die make
    // 12.
    EXPECT_EQ(lseek_or_die(fd, 0, SEEK_END), 12);
    close_or_die(fd);
    stat_or_die(path.c_str(), &st);
    EXPECT_EQ(st.st_size, 12);

    std::string tmpl = dir.file("tmpXXXXXX");
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // The vector copies the characters of the string without its terminator, which mkstemp needs.
    buf.push_back('\0');
    int tfd = mkstemp_or_die(buf.data());
    ASSERT_GE(tfd, 0);
    EXPECT_STRNE(buf.data(), tmpl.c_str());
    fstat_or_die(tfd, &st, "fstat");
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(tfd);

    std::string moved = dir.file("g");
    rename_or_die(path.c_str(), moved.c_str());
    EXPECT_NE(access(moved.c_str(), F_OK), -1);
    unlink_or_die(moved.c_str());
    EXPECT_EQ(access(moved.c_str(), F_OK), -1);
    DIR *d = opendir_or_die(dir.path.c_str());
    closedir(d);
}

TEST_F(WrapTest, MoveDescriptorClosesTheSource)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Moves the write end to a fixed number, which has to be different from both pipe ends for the
    // checks below.
    move_descriptor(fds[1], 60);
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    // The bytes arrive at the read end, so descriptor 60 really refers to the same pipe.
    ASSERT_EQ(write(60, "ok", 2), 2);
    char buf[2];
    ASSERT_EQ(read(fds[0], buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "ok");
    // Closing the source without comparing the two numbers would close the only copy here.
    move_descriptor(60, 60);  // same descriptor: left open
    EXPECT_NE(fcntl(60, F_GETFD), -1);
    close(60);
    close(fds[0]);
}

TEST_F(WrapTest, DescriptorFlags)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // 0 is the result when the flag had to be set; the call below finds it set already.
    EXPECT_EQ(set_fd_nonblocking(fds[0]), 0);
    EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    // Already non-blocking: the flags come back unchanged.
    EXPECT_EQ(set_fd_nonblocking(fds[0]), fcntl(fds[0], F_GETFL));
    char ch;
    // The write end is still open, so an empty pipe gives EAGAIN. With it closed, read would
    // return 0 for the end of file.
    EXPECT_EQ(read(fds[0], &ch, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    clear_fd_nonblocking(fds[0]);
    EXPECT_FALSE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    set_fd_cloexec(fds[0]);
    EXPECT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(set_fd_nonblocking(987), -1);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(WrapTest, OpenDeviceRetryRestoresBlockingMode)
{
    temp_dir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO without writer would block a plain open for reading.
    int fd = open_device_retry(fifo.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Non-blocking mode served only to get past the open; a caller who did not ask for it receives
    // a blocking descriptor.
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    close(fd);
    fd = open_device_retry(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // Here the caller asked for the flag, so it must not be cleared.
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    close(fd);
    errno = 0;
    EXPECT_EQ(open_device_retry(dir.file("missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(WrapTest, ChrootLeavesWorkingDirectoryAtNewRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "chroot needs root";
    temp_dir dir;
    write_file(dir.file("marker"), "m");
    // A changed root cannot simply be undone, so only a child process enters it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        chroot_or_die(dir.path.c_str());
        char cwd[64];
        // The relative name reaches the marker only if the working directory moved along with the
        // root.
        bool ok = getcwd(cwd, sizeof cwd) && strcmp(cwd, "/") == 0 && access("marker", F_OK) == 0;
        // _exit skips the destructors and exit handlers inherited from the parent. Code 3 tells a
        // failed check from the 1 of a fatal wrapper.
        _exit(ok ? 0 : 3);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(WrapTest, EnvironmentHelpers)
{
    setenv_or_die("KV_WRAP_VAR", "one");
    EXPECT_STREQ(getenv("KV_WRAP_VAR"), "one");
    setenv_or_die("KV_WRAP_VAR", "two");
    EXPECT_STREQ(getenv("KV_WRAP_VAR"), "two");
    // Only the part before '=' counts: the variable goes although its value is "two". The C
    // library's unsetenv rejects a name that contains '='.
    unsetenv_name("KV_WRAP_VAR=ignored");
    EXPECT_EQ(getenv("KV_WRAP_VAR"), nullptr);
    setenv_or_die("KV_WRAP_VAR", "three");
    unsetenv_name("KV_WRAP_VAR");
    EXPECT_EQ(getenv("KV_WRAP_VAR"), nullptr);
    setenv_or_die("KV_WRAP_VAR", "four");
    // The heap copy is handed over, and the test keeps no pointer to it.
    unsetenv_free(strdup_or_die("KV_WRAP_VAR=x"));
    EXPECT_EQ(getenv("KV_WRAP_VAR"), nullptr);
}

TEST_F(WrapTest, ForkOrDieRunsTheChild)
{
    pid_t pid = fork_or_die();
    // Leaves at once, so the child does not go on to run the remaining tests.
    if (pid == 0)
        _exit(42);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST_F(WrapTest, TtynameDup)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(ttyname_dup(fds[0]), nullptr);
    close(fds[0]);
    close(fds[1]);
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) || unlockpt(master))
        GTEST_SKIP() << "no pseudo-terminals here";
    // Copied, because ptsname returns a static buffer that a later call may overwrite.
    std::string name = ptsname(master);
    int slave = open(name.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    char *got = ttyname_dup(slave);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(name, got);
    // The name is the caller's to free.
    free(got);
    close(slave);
    close(master);
}

TEST_F(WrapTest, ReadlinkOrReportMessages)
{
    temp_dir dir;
    std::string file = dir.file("file"), link = dir.file("link");
    write_file(file, "x");
    // The target does not exist, which does not matter: the link is read, not followed.
    ASSERT_EQ(symlink("some/where", link.c_str()), 0);
    char *target = readlink_or_report(link.c_str());
    ASSERT_NE(target, nullptr);
    EXPECT_STREQ(target, "some/where");
    free(target);

    fd_capture err(2);
    // A regular file gives EINVAL, reported as "not a symlink" instead of the system's text for
    // that error. The missing file below keeps the system's text.
    char *a = readlink_or_report(file.c_str());
    int a_errno = errno;
    char *b = readlink_or_report(dir.file("missing").c_str());
    std::string text = err.finish();
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(a_errno, EINVAL);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(text, "wraptest: " + file + ": cannot read link: not a symlink\n" +
                    "wraptest: " + dir.file("missing") +
                    ": cannot read link: No such file or directory\n");
}

// A chain dir/l1 -> l2 -> ... -> lN -> file, relative links except one absolute in the middle.
static void make_chain(const temp_dir &dir, int links)
{
    for (int i = 1; i <= links; i++) {
        std::string from = dir.file(("l" + std::to_string(i)).c_str());
        std::string to = i == links ? "file" : "l" + std::to_string(i + 1);
        // For 20 links l10 points to the full path of l11, so both ways of continuing occur in one
        // chain.
        if (i == links / 2)
            to = dir.file(to.c_str());
        ASSERT_EQ(symlink(to.c_str(), from.c_str()), 0);
    }
}

TEST_F(WrapTest, FollowSymlinksChainOfTwentyResolves)
{
    temp_dir dir;
    write_file(dir.file("file"), "x");
    // Twenty links are the most that are followed. The next test adds one, and the result is a
    // null pointer, not the path reached so far.
    make_chain(dir, 20);
    char *got = follow_symlinks_alloc(dir.file("l1").c_str());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), dir.file("file"));
    free(got);
}

TEST_F(WrapTest, FollowSymlinksChainOfTwentyOneFails)
{
    temp_dir dir;
    write_file(dir.file("file"), "x");
    make_chain(dir, 21);
    EXPECT_EQ(follow_symlinks_alloc(dir.file("l1").c_str()), nullptr);
    // One step in, twenty remain: resolves again.
    char *got = follow_symlinks_alloc(dir.file("l2").c_str());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), dir.file("file"));
    free(got);
}

TEST_F(WrapTest, FollowSymlinksTable)
{
    temp_dir dir;
    write_file(dir.file("file"), "x");
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../file", dir.file("sub/up").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    ASSERT_EQ(symlink("/etc/../etc", dir.file("abs").c_str()), 0);
    // want is appended to the directory path; a null pointer means that the input comes back
    // unchanged.
    struct { std::string path; const char *want; } cases[] = {
        {dir.file("file"), nullptr},                       // not a link: unchanged
        {dir.file("missing"), nullptr},                    // no such file: unchanged
        {dir.file("sub/up"), "/sub/../file"},              // relative: replaces the last part
        {dir.file("dangling"), "/nowhere"},                // the missing target is the answer
    };
    for (auto &c : cases) {
        char *got = follow_symlinks_alloc(c.path.c_str());
        ASSERT_NE(got, nullptr) << c.path;
        // For sub/up the target "../file" takes the place of "up", giving dir/sub/../file. The
        // ".." stays, as nothing is normalised.
        EXPECT_EQ(std::string(got), c.want ? dir.path + c.want : c.path);
        free(got);
    }
    char *abs = follow_symlinks_alloc(dir.file("abs").c_str());
    ASSERT_NE(abs, nullptr);
    // An absolute target replaces the whole path, again with its ".." kept.
    EXPECT_STREQ(abs, "/etc/../etc");
    free(abs);
    // A bare relative name without a directory part.
    char *cwd = getcwd(nullptr, 0);
    // The working directory belongs to the whole process, so it has to be restored below, before
    // the temporary directory is removed and other tests run.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    char *bare = follow_symlinks_alloc("dangling");
    // Without a slash there is no directory part to keep, so the bare target is the result.
    EXPECT_STREQ(bare, "nowhere");
    free(bare);
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
    // Any other error (a file used as a directory): NULL.
    errno = 0;
    EXPECT_EQ(follow_symlinks_alloc(dir.file("file/x").c_str()), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(WrapTest, RealpathDup)
{
    temp_dir dir;
    write_file(dir.file("file"), "x");
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../file", dir.file("sub/up").c_str()), 0);
    // The directory itself may be reached through a symlink, so the expected path is built from
    // its resolved name.
    char *real_dir = realpath(dir.path.c_str(), nullptr);
    // Resolves "." and "..", then the link sub/up to "../file", which ends at the file in the top
    // directory.
    char *got = realpath_dup((dir.path + "/./sub/../sub/up").c_str());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), std::string(real_dir) + "/file");
    free(got);
    free(real_dir);
    EXPECT_EQ(realpath_dup(dir.file("missing").c_str()), nullptr);
}

TEST_F(WrapTest, RandomUuidVersionAndVariant)
{
    uint8_t first[16], u[16];
    random_uuid(first);
    int differing = 0;
    for (int i = 0; i < 500; i++) {
        random_uuid(u);
        // The upper half of byte 6 holds version 4. The upper half of byte 8 must lie between 8
        // and b, which means its top two bits are 10.
        EXPECT_EQ(u[6] >> 4, 4);
        EXPECT_GE(u[8] >> 4, 8);
        EXPECT_LE(u[8] >> 4, 0xb);
        // Adds one for each UUID that differs from the first, so a single repeat of it leaves the
        // sum below 500.
        differing += memcmp(u, first, 16) != 0;
    }
    EXPECT_EQ(differing, 500);
}

TEST_F(WrapTest, RegcompError)
{
    regex_t re;
    EXPECT_EQ(regcomp_error(&re, "^a+b$", REG_EXTENDED | REG_NOSUB), nullptr);
    EXPECT_EQ(regexec(&re, "aaab", 0, nullptr, 0), 0);
    EXPECT_NE(regexec(&re, "ab c", 0, nullptr, 0), 0);
    regfree(&re);
    // In basic syntax "\{" opens a repetition count, which is never closed here. On failure the
    // text is allocated and re holds nothing to free.
    char *text = regcomp_error(&re, "x\\{2", 0);
    ASSERT_NE(text, nullptr);
    regex_t other;
    int code = regcomp(&other, "x\\{2", 0);
    char want[256];
    // The expected text comes from the C library itself, so the test does not depend on its
    // wording.
    regerror(code, &other, want, sizeof want);
    EXPECT_STREQ(text, want);
    free(text);
    regcomp_or_die(&re, "[[:digit:]]+", REG_EXTENDED);
    EXPECT_EQ(regexec(&re, "x42", 0, nullptr, 0), 0);
    regfree(&re);
}

static std::string repeated(const std::string &piece, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += piece;
    return out;
}

TEST_F(WrapTest, RegexTooComplex)
{
    // flags selects the syntax: REG_EXTENDED, or 0 for basic. too_complex is the expected verdict,
    // which says nothing about whether the pattern is valid.
    struct regex_case {
        std::string pattern;
        int flags;
        bool too_complex;
    };
    const int limit = regex_depth_limit;
    // Depth and size are separate bounds. Two nested counts of 1000 make a million copies and
    // pass, but a further {2} doubles that and is refused. Fifty thousand times "{1}" still means
    // one copy, yet is refused for its depth.
    const regex_case cases[] = {
        // nesting: at the bound, one past it, far past it; both syntaxes
        {repeated("(", limit) + "a" + repeated(")", limit), REG_EXTENDED, false},
        {repeated("(", limit + 1) + "a" + repeated(")", limit + 1), REG_EXTENDED, true},
        {repeated("(", 100000), REG_EXTENDED, true},
        {repeated("\\(", limit) + "a" + repeated("\\)", limit), 0, false},
        {repeated("\\(", limit + 1) + "a" + repeated("\\)", limit + 1), 0, true},
        // in basic syntax "(" is a plain character, in extended "\(" is
        {repeated("(", 100000), 0, false},
        {repeated("\\(", 100000), REG_EXTENDED, false},
        // brackets hold no groups
        {"[" + repeated("(", 1000) + "]", REG_EXTENDED, false},
        {"[]" + repeated("(", 1000) + "]", REG_EXTENDED, false},
        {"[[:alpha:]" + repeated("(", 1000) + "]", REG_EXTENDED, false},
        // stacked repetitions nest too; repeated atoms in a row do not
        {"a" + repeated("*", 100000), REG_EXTENDED, true},
        {"a" + repeated("*", 100), REG_EXTENDED, false},
        {"a" + repeated("{1}", 50000), REG_EXTENDED, true},
        {repeated("a", 200000), REG_EXTENDED, false},
        {repeated("(a)", 50000), REG_EXTENDED, false},
        // copies of counted repetitions multiply
        {"a{32767}", REG_EXTENDED, false},
        {"(a{1000}){1000}", REG_EXTENDED, false},
        {"((a{1000}){1000}){2}", REG_EXTENDED, true},
        {"\\(a\\{1000\\}\\)\\{1000\\}\\{2\\}", 0, true},
        {"a{1000}{1000}{1000}", REG_EXTENDED, true},
        // optional parts and alternatives meet in quadratic memory
        {"a{1,32767}", REG_EXTENDED, true},
        {".{0,1000}", REG_EXTENDED, false},
        {repeated("a|", 100000) + "b", REG_EXTENDED, true},
        {repeated("a\\|", 100000) + "b", 0, true},
        {repeated("a|", 1000) + "b", REG_EXTENDED, false},
        {repeated("a*", 20000), REG_EXTENDED, true},
        // written patterns
        {"^[A-Za-z_][A-Za-z0-9_]*=(\"[^\"]*\"|'[^']*'|[^ ]*)$", REG_EXTENDED, false},
        {"\\([0-9]\\{1,3\\}\\.\\)\\{3\\}[0-9]\\{1,3\\}", 0, false},
        {"a{", REG_EXTENDED, false},
        {"[a", REG_EXTENDED, false},
    };
    for (const regex_case &c : cases) {
        // Some patterns run to hundreds of thousands of characters, so a failure shows only the
        // first 60.
        SCOPED_TRACE(c.pattern.substr(0, 60));
        EXPECT_EQ(regex_too_complex(c.pattern.data(), c.pattern.size(), c.flags), c.too_complex);
    }
    // the compilers see it as a bad pattern
    std::string deep = repeated("(", 300) + "a" + repeated(")", 300);
    regex_t re;
    // 300 levels lie beyond the limit, so the caller gets this fixed text, allocated and freed
    // like the messages of the C library.
    char *text = regcomp_error(&re, deep.c_str(), REG_EXTENDED);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "regular expression too complex");
    free(text);
    // what passes compiles
    std::string edge = repeated("(", limit) + "a" + repeated(")", limit);
    // Exactly at the limit the library must still compile and match the pattern, which ties the
    // bound to what regcomp can really handle.
    EXPECT_EQ(regcomp_error(&re, edge.c_str(), REG_EXTENDED | REG_NOSUB), nullptr);
    EXPECT_EQ(regexec(&re, "xa", 0, nullptr, 0), 0);
    regfree(&re);
}
