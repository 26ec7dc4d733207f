/*
 * Checks the support routines on real descriptors, links and environment variables: path joining
 * and splitting, whole-buffer reads and writes, symlink targets, terminal size and the allocators
 * that exit on failure. Most tests walk a table of cases; the others set up a pipe, a temporary
 * directory or a captured stderr. SIGPIPE handling, COLUMNS, LINES and current_applet are shared
 * by the whole process, so a test that depends on one sets it first.
 */
#include "capture.h"
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"

#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

TEST(CoreJoinPath, Table)
{
    // A null and an empty directory both count as the root, and slashes at the joint collapse to
    // one. An empty name still gets the slash: "dir" and "" give "dir/".
    struct { const char *dir, *name, *want; } cases[] = {
        {"/bin/", "ls", "/bin/ls"}, {"/bin", "/ls", "/bin/ls"}, {nullptr, "x", "/x"},
        {"", "x", "/x"}, {"a", "b", "a/b"}, {"/", "//etc", "/etc"}, {"dir", "", "dir/"},
    };
    for (auto &c : cases) {
        char *got = join_path(c.dir, c.name);
        EXPECT_STREQ(got, c.want) << (c.dir ? c.dir : "(null)") << " + " << c.name;
        free(got);
    }
}

TEST(CorePathComponents, Table)
{
    // The two functions part ways only at "/": the base is empty there, the last component is the
    // slash itself.
    struct { const char *path, *base, *last; } cases[] = {
        {"/", "", "/"}, {"/usr/", "", ""}, {"/usr/bin/ls", "ls", "ls"},
        {"ls", "ls", "ls"}, {"", "", ""}, {"a/b", "b", "b"}, {"//", "", ""},
    };
    for (auto &c : cases) {
        EXPECT_STREQ(path_basename(c.path), c.base) << c.path;
        EXPECT_STREQ(path_last_component(c.path), c.last) << c.path;
    }
}

TEST(CoreTransfers, ReadAllStopsAtEndOfFile)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abcd", 4), 4);
    // With the write end open, read_all would wait for more after the four bytes instead of seeing
    // the end of the file.
    close(fds[1]);
    char buf[10];
    EXPECT_EQ(read_all(fds[0], buf, sizeof buf), 4);
    EXPECT_EQ(read_all(fds[0], buf, sizeof buf), 0);
    close(fds[0]);
    EXPECT_LT(read_all(-1, buf, sizeof buf), 0);
}

TEST(CoreTransfers, WriteAllToAGoneReader)
{
    // With the default action the signal would kill the test process before write_all could see
    // EPIPE.
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    // The kernel may round the requested size, so the expected count comes from the size it
    // reports.
    int size = fcntl(fds[1], F_GETPIPE_SZ);
    // A reader that takes nothing and leaves once the pipe is full: the first write
    // lands in the pipe buffer, the rest fails with EPIPE.
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[1]);
        usleep(200000);
        _exit(0);
    }
    // The child must hold the last read end. If the parent kept its own, the write would block
    // forever once the pipe is full.
    close(fds[0]);
    std::string big(size * 4, 'x');
    ssize_t n = write_all(fds[1], big.data(), big.size());
    EXPECT_EQ(n, size) << "the count written before the error";
    EXPECT_LT(write_all(fds[1], "y", 1), 0) << "nothing written: the error result";
    close(fds[1]);
    waitpid(pid, nullptr, 0);
    signal(SIGPIPE, SIG_DFL);
}

TEST(CoreReadlink, TargetsAroundTheBufferSize)
{
    char dir[] = "/tmp/kvcoreXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    // Lengths just below, at and above 80 and its multiple 160 show a target cut short or missing
    // its end when the buffer is exactly full.
    for (size_t len : {1u, 79u, 80u, 81u, 160u, 300u}) {
        std::string target(len, 't');
        std::string link = std::string(dir) + "/l";
        unlink(link.c_str());
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        char *got = readlink_alloc(link.c_str());
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(got), target);
        free(got);
        unlink(link.c_str());
    }
    errno = 0;
    // readlink on a directory fails with EINVAL, and that errno has to survive whatever cleanup
    // follows.
    EXPECT_EQ(readlink_alloc(dir), nullptr);
    EXPECT_EQ(errno, EINVAL);
    rmdir(dir);
}

TEST(CoreTerminalSize, EnvironmentFallback)
{
    // /dev/null is no terminal, so the size cannot come from the descriptor and the variables
    // decide.
    int fd = open("/dev/null", O_RDONLY);
    unsigned w = 0, h = 0;
    setenv("COLUMNS", "100", 1);
    unsetenv("LINES");
    EXPECT_EQ(get_terminal_size(fd, &w, &h), 0);
    EXPECT_EQ(w, 100u);
    EXPECT_EQ(h, 24u);
    // Both values are out of the accepted range, 1 being too small and 30000 too large, so the
    // defaults 80 and 24 come back.
    setenv("COLUMNS", "1", 1);
    setenv("LINES", "30000", 1);
    get_terminal_size(fd, &w, &h);
    EXPECT_EQ(w, 80u);
    EXPECT_EQ(h, 24u);
    unsetenv("COLUMNS");
    unsetenv("LINES");
    EXPECT_NE(get_terminal_size(fd, &w, nullptr), 0);
    close(fd);
}

// Either variable clears the flag, whichever of the two sizes the caller asks for.
TEST(CoreTerminalSize, FlagDoesNotDependOnWhichSizeIsAsked)
{
    int fd = open("/dev/null", O_RDONLY);
    // The first row sets LINES but asks for the width: the flag is 0 although the width is the
    // default 80. Only the rows with neither variable expect the flag.
    struct { const char *lines, *columns; bool want_width, want_height; int flag; unsigned value; } cases[] = {
        {"30", nullptr, true, false, 0, 80},
        {nullptr, "100", false, true, 0, 24},
        {"30", nullptr, false, true, 0, 30},
        {nullptr, "100", true, false, 0, 100},
        {nullptr, nullptr, true, false, 1, 80},
        {nullptr, nullptr, false, true, 1, 24},
    };
    for (auto &c : cases) {
        if (c.lines) setenv("LINES", c.lines, 1); else unsetenv("LINES");
        if (c.columns) setenv("COLUMNS", c.columns, 1); else unsetenv("COLUMNS");
        unsigned value = 0;
        int flag = get_terminal_size(fd, c.want_width ? &value : nullptr, c.want_height ? &value : nullptr);
        EXPECT_EQ(flag != 0, c.flag != 0) << (c.lines ? "LINES " : "") << (c.columns ? "COLUMNS " : "")
                                          << (c.want_width ? "width" : "height");
        EXPECT_EQ(value, c.value);
    }
    unsetenv("COLUMNS");
    unsetenv("LINES");
    close(fd);
}

TEST(CoreAllocation, OutOfMemoryIsFatal)
{
    current_applet = "ls";
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run.
    EXPECT_EXIT(malloc_or_die(SIZE_MAX - 4096), ::testing::ExitedWithCode(1), "(^|\n)ls: out of memory\n$");
    EXPECT_EXIT(realloc_or_die(nullptr, SIZE_MAX - 4096), ::testing::ExitedWithCode(1), "out of memory");
    fd_capture err(2);
    EXPECT_EQ(malloc_or_report(SIZE_MAX - 4096), nullptr);
    // A sanitizer runtime may warn before the line; the line itself stands alone at the end.
    std::string text = err.finish();
    EXPECT_TRUE(text == "ls: out of memory\n" || text.ends_with("\nls: out of memory\n")) << text;
    char *s = strndup_or_die("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    free(s);
    EXPECT_EQ(strdup_or_die(nullptr), nullptr);
    char *z = static_cast<char *>(zalloc_or_die(64));
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(z[i], 0);
    free(z);
}
