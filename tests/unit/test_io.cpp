/*
 * Runs the descriptor and stream helpers against real files, pipes, packet sockets and /dev/full,
 * and checks counts, file offsets, errno and the exact messages. The fixture gives each test a
 * directory of its own and the applet name that starts the messages. Input that arrives late or
 * has no known size comes from a forked writer behind a pipe. Calls that end the process run
 * inside EXPECT_EXIT, where a child takes the exit and its status and error text are matched. The
 * last test follows a replacement file from its start to being finished or abandoned.
 */
#include "capture.h"
#include "framework/applet.h"
#include "support/core.h"
#include "support/io.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class IoTest : public ::testing::Test {
protected:
    // mkdtemp overwrites the X's in place, so from SetUp on this holds the real directory name.
    char dir[32] = "/tmp/kv_io_XXXXXX";
    void SetUp() override
    {
        current_applet = "iotest";
        // Several tests write to a pipe that has no reader. With the signal ignored the write
        // fails with EPIPE instead of killing the test program.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_NE(mkdtemp(dir), nullptr);
    }
    void TearDown() override
    {
        std::string cmd = std::string("rm -rf ") + dir;
        if (system(cmd.c_str()) != 0) {
            // leftovers in /tmp are harmless
        }
    }
    std::string path(const char *name) const { return std::string(dir) + "/" + name; }
    std::string make_file(const char *name, const std::string &data) const
    {
        std::string p = path(name);
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
        close(fd);
        return p;
    }
};

// Makes text in which a lost, doubled or shifted block shows: each group of 26 letters starts one
// letter later than the one before, so index 0 is 'a' and index 26 is 'b'. The sequence repeats
// after 676 bytes. It holds lower-case letters only, so neither a newline nor a NUL byte ever ends
// a read early.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char('a' + (i * 7 + i / 26) % 26);
    return s;
}

// A child that writes `data` into a pipe and exits; returns the read end.
int pipe_from_child(const std::string &data, unsigned delay_ms = 0)
{
    int fds[2];
    if (pipe(fds))
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        // Parent and child each close the end they do not use. If the parent kept the write end
        // open, its reads would never see the end of the data.
        close(fds[0]);
        if (delay_ms)
            usleep(delay_ms * 1000);
        write_all(fds[1], data.data(), data.size());
        // _exit skips the exit handlers and the stream buffers inherited from the test program,
        // which would otherwise be run and written twice.
        _exit(0);
    }
    close(fds[1]);
    return fds[0];
}

void reap_children()
{
    // WNOHANG collects children that have already ended and does not wait for one still running.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace

TEST_F(IoTest, CopyToEndOfFile)
{
    std::string data = pattern(10000);
    std::string src = make_file("src", data);
    int in = open(src.c_str(), O_RDONLY);
    std::string dst = path("dst");
    int out = open(dst.c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(copy_fd_to_eof(in, out), 10000);
    // The input must be left at its end, as the count alone would not show whether more or less
    // was taken from it.
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), 10000);
    close(in);
    close(out);
    EXPECT_EQ(read_whole_file(dst), data);
}

// Each read of a packet socket takes one packet and drops what does not fit, so the
// bytes that arrive show the size of every read the copier made.
TEST_F(IoTest, CopyReadsAtMost4096AndOnlyWhatRemains)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    std::string p1(5000, 'x'), p2(5000, 'y'), p3(5000, 'z');
    ASSERT_EQ(write(sv[1], p1.data(), p1.size()), 5000);
    ASSERT_EQ(write(sv[1], p2.data(), p2.size()), 5000);
    ASSERT_EQ(write(sv[1], p3.data(), p3.size()), 5000);
    shutdown(sv[1], SHUT_WR);  // a copier that reads too much ends instead of waiting
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Nobody reads the pipe while the copier runs, so it has to hold all 5000 bytes, or the write
    // would block for good.
    fcntl(fds[1], F_SETPIPE_SZ, 65536);
    EXPECT_EQ(copy_fd_data(sv[0], fds[1], 5000), 5000);
    close(fds[1]);
    char buf[20000];
    ssize_t n = read_all(fds[0], buf, sizeof buf);
    close(fds[0]);
    ASSERT_EQ(n, 5000);
    // 4096 from the first packet, then exactly the remaining 904 from the second.
    EXPECT_EQ(std::string(buf, 4096), std::string(4096, 'x'));
    EXPECT_EQ(std::string(buf + 4096, 904), std::string(904, 'y'));
    // The third packet was not touched.
    ASSERT_EQ(read(sv[0], buf, sizeof buf), 5000);
    EXPECT_EQ(buf[0], 'z');
    close(sv[0]);
    close(sv[1]);
}

TEST_F(IoTest, CopyToEndOfFileUses4096ByteReads)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    std::string big(6000, 'b');
    ASSERT_EQ(write(sv[1], big.data(), big.size()), 6000);
    ASSERT_EQ(write(sv[1], "tail", 4), 4);
    shutdown(sv[1], SHUT_WR);
    // The 6000-byte packet is cut to the 4096 that one read asks for, and the next read gets the 4
    // bytes of "tail". Output descriptor -1 discards the data.
    EXPECT_EQ(copy_fd_to_eof(sv[0], -1), 4096 + 4);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(IoTest, IgnoringWriteErrorsIntoAClosedPipe)
{
    std::string src = make_file("src", pattern(100));
    int in = open(src.c_str(), O_RDONLY);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    fd_capture err(2);
    // A negative size asks for that many bytes with write errors ignored. The result is still the
    // positive number of bytes read, nothing is reported, and the input has moved on by 10.
    off_t got = copy_fd_data(in, fds[1], -10);
    std::string text = err.finish();
    EXPECT_EQ(got, 10);
    EXPECT_EQ(text, "");
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), 10);
    // More than one buffer: the rest is still read and counted after the write failed.
    std::string big = make_file("big", pattern(9000));
    int in2 = open(big.c_str(), O_RDONLY);
    // 9000 bytes take at least three reads of 4096, so the copier has to carry on after the first
    // failed write.
    EXPECT_EQ(copy_fd_data(in2, fds[1], -9000), 9000);
    close(in2);
    close(in);
    close(fds[1]);
}

TEST_F(IoTest, CopyErrorsAreReported)
{
    std::string src = make_file("src", pattern(100));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    int in = open(src.c_str(), O_RDONLY);
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    // A directory can be opened for reading, but read on it fails with EISDIR, which gives a read
    // error on a valid descriptor.
    int dirfd = open(dir, O_RDONLY | O_DIRECTORY);
    fd_capture err(2);
    off_t pipe_result = copy_fd_data(in, fds[1], 10);
    // The failed copy has already taken bytes from the file, so it is rewound for the next one.
    lseek(in, 0, SEEK_SET);
    off_t full_result = copy_fd_to_eof(in, full);
    off_t dir_result = copy_fd_to_eof(dirfd, 1);
    // Source -1 fails silently: four copies fail here, but the expected text has just three lines.
    off_t bad_src = copy_fd_to_eof(-1, 1);
    std::string text = err.finish();
    EXPECT_EQ(pipe_result, -1);
    EXPECT_EQ(full_result, -1);
    EXPECT_EQ(dir_result, -1);
    EXPECT_EQ(bad_src, -1);
    EXPECT_EQ(text, "iotest: write error: Broken pipe\n"
                    "iotest: write error: No space left on device\n"
                    "iotest: read error: Is a directory\n");
    close(in);
    close(full);
    close(dirfd);
    close(fds[1]);
}

TEST_F(IoTest, CopyToNegativeDescriptorDiscards)
{
    std::string src = make_file("src", pattern(5000));
    int in = open(src.c_str(), O_RDONLY);
    EXPECT_EQ(copy_fd_size(in, -1, 0), 0);
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), 0);  // size 0 reads nothing
    EXPECT_EQ(copy_fd_size(in, -1, 4500), 4500);
    // Continues at offset 4500, where the copy before it stopped, so 500 bytes are left.
    EXPECT_EQ(copy_fd_to_eof(in, -1), 500);
    close(in);
}

// The most negative size still means "that many bytes, write errors ignored": a read never
// asks for more than the buffer holds.
TEST_F(IoTest, CopyWithTheMostNegativeSize)
{
    std::string data = pattern(5000);
    std::string src = make_file("src", data);
    int in = open(src.c_str(), O_RDONLY);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 65536);
    // INT64_MIN has no positive counterpart in 64 bits, so simply negating it would overflow. The
    // file ends after 5000 bytes, and that is the count returned.
    EXPECT_EQ(copy_fd_data(in, fds[1], INT64_MIN), 5000);
    close(fds[1]);
    char buf[8192];
    EXPECT_EQ(read_all(fds[0], buf, sizeof buf), 5000);
    EXPECT_EQ(std::string(buf, 5000), data);
    close(fds[0]);
    close(in);
    // The exact variant treats the same early end of the file as fatal.
    EXPECT_EXIT({
        int fd = open(src.c_str(), O_RDONLY);
        copy_fd_exact_or_die(fd, -1, INT64_MIN);
    }, ::testing::ExitedWithCode(1), "^iotest: short read\n$");
}

TEST_F(IoTest, CopyExactOrDie)
{
    std::string src = make_file("src", pattern(50));
    std::string out = path("out");
    int in = open(src.c_str(), O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT, 0644);
    // A positive and a negative size copy the same way here: 20 bytes and then the next 30 make up
    // the whole file of 50.
    copy_fd_exact_or_die(in, o, 20);
    copy_fd_exact_or_die(in, o, -30);
    close(o);
    close(in);
    EXPECT_EQ(read_whole_file(out), pattern(50));
    EXPECT_EXIT({
        int fd = open(src.c_str(), O_RDONLY);
        copy_fd_exact_or_die(fd, -1, 100);
    }, ::testing::ExitedWithCode(1), "^iotest: short read\n$");
    // A failed copy has reported already: no second message.
    EXPECT_EXIT({
        int fd = open(src.c_str(), O_RDONLY);
        copy_fd_exact_or_die(fd, open("/dev/full", O_WRONLY), 10);
    }, ::testing::ExitedWithCode(1), "^iotest: write error: No space left on device\n$");
}

TEST_F(IoTest, ShortReadsFromAPipe)
{
    // The writer delivers 4 bytes, then closes.
    int fd = pipe_from_child("abcd");
    char buf[8];
    // A length of 0 must take nothing from the pipe, or the next read would not start with "ab".
    read_exact_or_die(fd, buf, 0);
    read_exact_or_die(fd, buf, 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    EXPECT_EQ(read_byte_or_die(fd), 'c');
    // After "ab" and 'c' one byte is left, so a request for 8 gets 1 and then the end of the data.
    EXPECT_EXIT(read_exact_or_die(fd, buf, 8), ::testing::ExitedWithCode(1),
                "^iotest: short read\n$");
    close(fd);
    reap_children();
    EXPECT_EXIT({
        int p = pipe_from_child("");
        read_byte_or_die(p);
    }, ::testing::ExitedWithCode(1), "^iotest: short read\n$");
}

TEST_F(IoTest, ReadAllAndCloseAndReadFileInto)
{
    std::string src = make_file("src", "0123456789");
    char buf[32];
    int fd = open(src.c_str(), O_RDONLY);
    EXPECT_EQ(read_all_and_close(fd, buf, 4), 4);
    // Asking for the flags of a closed descriptor fails, which proves that the helper closed it.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(read_file_into(src.c_str(), buf, sizeof buf), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    // Cleared first, so that the value checked below must come from this call and not from an
    // earlier failure.
    errno = 0;
    EXPECT_LT(read_file_into(path("missing").c_str(), buf, sizeof buf), 0);
    EXPECT_EQ(errno, ENOENT);
    // Opening the directory succeeds and just the read fails, so EISDIR has to survive the closing
    // of the descriptor.
    EXPECT_LT(read_file_into(dir, buf, sizeof buf), 0);
    EXPECT_EQ(errno, EISDIR);
}

TEST_F(IoTest, ReadWaitingOnANonBlockingPipe)
{
    int fd = pipe_from_child("late", 100);
    // The writer stays silent for 100 ms, so a plain read on the non-blocking pipe would most
    // likely fail with EAGAIN. The helper has to wait for data instead.
    ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
    char buf[8];
    ASSERT_EQ(read_waiting(fd, buf, sizeof buf, true), 4);
    EXPECT_EQ(std::string(buf, 4), "late");
    close(fd);
    fd = pipe_from_child("again", 100);
    ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(read_waiting(fd, buf, sizeof buf, false), 5);
    // Once the writer has gone, the end of the data must come back as 0 rather than start another
    // wait.
    EXPECT_EQ(read_waiting(fd, buf, sizeof buf, false), 0);
    close(fd);
    reap_children();
}

TEST_F(IoTest, PollEintr)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct pollfd p = {fds[0], POLLIN, 0};
    // A timeout of 0 on an empty pipe returns at once with nothing ready.
    EXPECT_EQ(poll_eintr(&p, 1, 0), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(poll_eintr(&p, 1, 1000), 1);
    EXPECT_TRUE(p.revents & POLLIN);
    // More entries than the descriptor limit: poll fails with EINVAL.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    // Lowers just the soft limit, so that the old value can be put back afterwards. The 100
    // entries below then exceed the 64 allowed.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<struct pollfd> many(100, p);
    fd_capture err(2);
    int r = poll_eintr(many.data(), many.size(), 0);
    std::string text = err.finish();
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(text, "iotest: poll: Invalid argument\n");
    close(fds[0]);
    close(fds[1]);
}

TEST_F(IoTest, ReadFdAllocWithLimits)
{
    std::string data = pattern(300000);
    std::string src = make_file("src", data);
    // The limit is the most bytes to read on entry and the number actually read on return. The
    // values cover zero, the neighbours 1024 and 1025, and one byte below, at and far above the
    // file's 300000 bytes.
    struct { size_t limit; size_t want; } cases[] = {
        {10, 10}, {0, 0}, {1024, 1024}, {1025, 1025}, {299999, 299999},
        {300000, 300000}, {500000, 300000},
    };
    for (auto &c : cases) {
        int fd = open(src.c_str(), O_RDONLY);
        size_t limit = c.limit;
        char *buf = read_fd_alloc(fd, &limit);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(limit, c.want) << c.limit;
        EXPECT_EQ(std::string(buf, limit), data.substr(0, c.want));
        // The buffer has room for one byte more than the data, which holds a terminating NUL that
        // the returned size does not count.
        EXPECT_EQ(buf[limit], '\0');
        // Nothing is read past the limit.
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), off_t(c.want));
        free(buf);
        close(fd);
    }
    // No limit given: the whole descriptor, also from a pipe whose size fstat does not know.
    int fd = pipe_from_child(data);
    char *buf = read_fd_alloc(fd, nullptr);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(strlen(buf), data.size());
    EXPECT_EQ(buf, data);
    free(buf);
    close(fd);
    reap_children();
    // A read error frees the buffer and keeps errno.
    fd = open(dir, O_RDONLY | O_DIRECTORY);
    errno = 0;
    EXPECT_EQ(read_fd_alloc(fd, nullptr), nullptr);
    EXPECT_EQ(errno, EISDIR);
    close(fd);
}

TEST_F(IoTest, ReadFileAlloc)
{
    std::string src = make_file("src", "line one\nline two\n");
    // Serves as the limit first and comes back as the length, two lines of 9 bytes each.
    size_t size = 100;
    char *buf = read_file_alloc(src.c_str(), &size);
    ASSERT_NE(buf, nullptr);
    EXPECT_STREQ(buf, "line one\nline two\n");
    EXPECT_EQ(size, 18u);
    free(buf);
    // Files that report size 0 are read in full.
    buf = read_file_alloc("/proc/self/status", nullptr);
    ASSERT_NE(buf, nullptr);
    EXPECT_NE(strstr(buf, "\nPid:"), nullptr);
    free(buf);
    errno = 0;
    EXPECT_EQ(read_file_alloc(path("missing").c_str(), nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    std::string missing = path("missing");
    EXPECT_EXIT(read_file_alloc_or_die(missing.c_str(), nullptr), ::testing::ExitedWithCode(1),
                "^iotest: can't read '" + missing + "': No such file or directory\n$");
    EXPECT_EXIT(read_file_alloc_or_die(dir, nullptr), ::testing::ExitedWithCode(1),
                "^iotest: can't read '.*': Is a directory\n$");
}

TEST_F(IoTest, ReadLineFdAlloc)
{
    int fd = pipe_from_child("one\n\ntwo and more\nlast");
    // An empty line is an empty string, not null; null is kept for the end of the data. The last
    // line counts although no newline follows it.
    struct { const char *want; size_t len; } lines[] = {
        {"one", 3}, {"", 0}, {"two and more", 12}, {"last", 4},
    };
    for (auto &l : lines) {
        // Set again for each line, because the call replaces the limit with the length of the line
        // it found.
        size_t len = 1000;
        char *got = read_line_fd_alloc(fd, &len);
        ASSERT_NE(got, nullptr) << l.want;
        EXPECT_STREQ(got, l.want);
        EXPECT_EQ(len, l.len);
        free(got);
    }
    EXPECT_EQ(read_line_fd_alloc(fd, nullptr), nullptr);
    close(fd);
    reap_children();
}

TEST_F(IoTest, ReadLineFdAllocLeavesTheRestUnread)
{
    std::string longline = pattern(1000);
    int fd = pipe_from_child("abcdefgh\n" + longline + "\nrest\n");
    // With a limit of 4 the call stops in the middle of the line and consumes nothing beyond it,
    // so the next call returns "efgh" and swallows the newline.
    size_t len = 4;
    char *got = read_line_fd_alloc(fd, &len);
    EXPECT_STREQ(got, "abcd");
    EXPECT_EQ(len, 4u);
    free(got);
    got = read_line_fd_alloc(fd, nullptr);
    EXPECT_STREQ(got, "efgh");
    free(got);
    got = read_line_fd_alloc(fd, nullptr);
    EXPECT_EQ(got, longline);
    free(got);
    char buf[16];
    // The last line must still be in the pipe: the reader may not fetch anything past the newline
    // it stops at, since a pipe offers no way to put bytes back.
    EXPECT_EQ(read_all(fd, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "rest\n");
    close(fd);
    reap_children();
}

TEST_F(IoTest, ReadLineFdAllocWaitsOnNonBlockingDescriptor)
{
    int fd = pipe_from_child("slow line\n", 100);
    ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
    char *got = read_line_fd_alloc(fd, nullptr);
    EXPECT_STREQ(got, "slow line");
    free(got);
    close(fd);
    reap_children();
}

static FILE *text_stream(const std::string &data)
{
    // A real file: NUL bytes and end of file behave as in the applets.
    FILE *f = tmpfile();
    fwrite(data.data(), 1, data.size(), f);
    // Going back to the start also allows the stream to switch from writing to reading. The caller
    // closes it, which deletes the file too.
    rewind(f);
    return f;
}

TEST_F(IoTest, ReadLineAllocLen)
{
    // The length is passed because the text contains a NUL byte: 3 + 3 + 3 + 1 + 4 = 14, with the
    // NUL counted in the second group.
    FILE *f = text_stream(std::string("ab\ncd\0ef\n\nlast", 14));
    // With a length pointer both newline and NUL end a chunk. The newline stays in the result and
    // is counted; the NUL is dropped, so "cd" has length 3 - 1 = 2 in the data but the row states
    // what is compared.
    struct { const char *want; size_t len; } chunks[] = {
        {"ab\n", 3}, {"cd", 3}, {"ef\n", 3}, {"\n", 1}, {"last", 4},
    };
    for (auto &c : chunks) {
        size_t len = 99;
        char *got = read_line_alloc_len(f, &len);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(len, c.len);
        EXPECT_EQ(std::string(got, len), std::string(c.want, c.len)) << c.want;
        EXPECT_EQ(got[len], '\0');
        free(got);
    }
    size_t len = 99;
    EXPECT_EQ(read_line_alloc_len(f, &len), nullptr);
    // At the end of the data the length is set to 0 and does not keep its old value.
    EXPECT_EQ(len, 0u);
    fclose(f);
    // Without a length: up to a NUL byte or the end, newlines included.
    f = text_stream(std::string("x\ny\n\0z\nw", 8));
    char *got = read_line_alloc_len(f, nullptr);
    EXPECT_STREQ(got, "x\ny\n");
    free(got);
    got = read_line_alloc_len(f, nullptr);
    EXPECT_STREQ(got, "z\nw");
    free(got);
    EXPECT_EQ(read_line_alloc_len(f, nullptr), nullptr);
    fclose(f);
}

TEST_F(IoTest, ReadLineAllocAndChomp)
{
    // Long enough that the line buffer has to grow, and the order of the calls matters: each takes
    // the next line of the same stream.
    std::string longline = pattern(100000);
    FILE *f = text_stream("first\n" + longline + "\nno newline");
    char *a = read_line_alloc(f);
    char *b = read_line_alloc_chomp(f);
    char *c = read_line_alloc_chomp(f);
    char *d = read_line_alloc_chomp(f);
    EXPECT_STREQ(a, "first\n");
    EXPECT_EQ(b, longline);
    EXPECT_STREQ(c, "no newline");
    EXPECT_EQ(d, nullptr);
    free(a);
    free(b);
    free(c);
    fclose(f);
    f = text_stream("");
    EXPECT_EQ(read_line_alloc_chomp(f), nullptr);
    EXPECT_EQ(read_line_alloc(f), nullptr);
    fclose(f);
}

TEST_F(IoTest, ReadUntilTerminator)
{
    FILE *f = text_stream("para one\nstill one\n\npara two\n\n\ntrailing");
    size_t limit = default_read_limit;
    // With true the terminator is removed and the limit comes back as the length without it: 8 + 1
    // + 9 = 18.
    char *a = read_until_terminator(f, "\n\n", true, &limit);
    EXPECT_STREQ(a, "para one\nstill one");
    EXPECT_EQ(limit, 18u);
    limit = default_read_limit;
    char *b = read_until_terminator(f, "\n\n", false, &limit);
    EXPECT_STREQ(b, "para two\n\n");
    // Three newlines follow "para two". The call before took two of them, so this text begins with
    // the third.
    char *c = read_until_string(f, "\n\n");
    EXPECT_STREQ(c, "\ntrailing");  // end of file without the terminator
    limit = 5;
    EXPECT_EQ(read_until_terminator(f, "\n\n", true, &limit), nullptr);
    free(a);
    free(b);
    free(c);
    fclose(f);
}

TEST_F(IoTest, ReadUntilTerminatorLimitIsCheckedEvery200)
{
    std::string data = pattern(2000);
    // The pattern has no newline, so just the limit or the end stops the read. A read stops at the
    // first count 200 * k + 1 for which 200 * k has reached the limit: 10 gives 201, 201 gives 401
    // and 450 gives 601, while 5000 is never reached and all 2000 bytes come back.
    struct { size_t limit; size_t want; } cases[] = {
        {0, 1}, {10, 201}, {200, 201}, {201, 401}, {450, 601}, {5000, 2000},
    };
    for (auto &c : cases) {
        FILE *f = text_stream(data);
        size_t limit = c.limit;
        char *got = read_until_terminator(f, "\n", false, &limit);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(limit, c.want) << c.limit;
        EXPECT_EQ(std::string(got), data.substr(0, c.want));
        free(got);
        fclose(f);
    }
}

TEST_F(IoTest, InputStreamsAndStandardInputNames)
{
    EXPECT_EQ(open_input_stream("-"), stdin);
    // The name is recognised by its address, not its text. Further down the same words in another
    // string have to open a file.
    EXPECT_EQ(open_input_stream(standard_input_name), stdin);
    EXPECT_STREQ(standard_input_name, "standard input");
    EXPECT_EQ(open_input_stream_or_die("-"), stdin);
    EXPECT_EQ(open_input_fd("-"), 0);
    EXPECT_EQ(open_input_fd_or_die(standard_input_name), 0);
    // A file literally called "standard input" is an ordinary file.
    std::string odd = make_file("standard input", "odd");
    // The name has to be passed without a directory in front, so the test moves into its own
    // directory for a moment. getcwd allocates the buffer here, which is why it is freed.
    char *cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir), 0);
    int fd = open_input_fd("standard input");
    EXPECT_GT(fd, 0);
    close(fd);
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
    EXPECT_EQ(close_stream_unless_stdin(stdin), 0);
    // Closing is skipped for standard input, so its descriptor must still be valid.
    EXPECT_NE(fcntl(fileno(stdin), F_GETFD), -1);

    std::string src = make_file("src", "data");
    FILE *f = open_input_stream(src.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fgetc(f), 'd');
    EXPECT_EQ(close_stream_unless_stdin(f), 0);

    std::string missing = path("missing");
    fd_capture err(2);
    FILE *m = open_input_stream(missing.c_str());
    int mfd = open_input_fd(missing.c_str());
    FILE *r = fopen_or_report(missing.c_str(), "r");
    std::string text = err.finish();
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(mfd, -1);
    EXPECT_EQ(r, nullptr);
    // The stream openers put the bare name before the reason, while the descriptor opener says
    // "can't open" and quotes it.
    EXPECT_EQ(text, "iotest: " + missing + ": No such file or directory\n"
                    "iotest: can't open '" + missing + "': No such file or directory\n"
                    "iotest: " + missing + ": No such file or directory\n");
    EXPECT_EXIT(open_input_stream_or_die(missing.c_str()), ::testing::ExitedWithCode(1),
                "^iotest: " + missing + ": No such file or directory\n$");
    EXPECT_EXIT(open_input_fd_or_die(missing.c_str()), ::testing::ExitedWithCode(1),
                "^iotest: can't open '" + missing + "': No such file or directory\n$");
    EXPECT_EQ(open_stream_read(missing.c_str()), nullptr);
    EXPECT_EXIT(open_stream_read_or_die(missing.c_str()), ::testing::ExitedWithCode(1),
                "^iotest: can't open '" + missing + "': No such file or directory\n$");
}

TEST_F(IoTest, CloseStreamUnlessStdinReportsErrors)
{
    FILE *f = fopen("/dev/null", "r");
    fputc('x', f);  // sets the error flag
    // The failed fputc sets errno itself. After clearing it, EIO can come from the closing helper
    // alone.
    errno = 0;
    EXPECT_NE(close_stream_unless_stdin(f), 0);
    EXPECT_EQ(errno, EIO);
    // A write that only fails on the final flush.
    FILE *full = fopen("/dev/full", "w");
    // The text fits into the stream's buffer, so no write has been tried yet and the error first
    // appears on closing.
    fputs("pending", full);
    EXPECT_NE(close_stream_unless_stdin(full), 0);
}

TEST_F(IoTest, StreamOpenersForWriting)
{
    std::string out = path("out");
    FILE *f = open_stream_write_or_die(out.c_str());
    fputs("written", f);
    fclose(f);
    EXPECT_EQ(read_whole_file(out), "written");
    f = open_stream_read(out.c_str());
    ASSERT_NE(f, nullptr);
    fclose(f);
    int fd = open(out.c_str(), O_RDONLY);
    // The stream takes over the descriptor, so fclose closes both and no separate close follows.
    f = fdopen_read_or_die(fd);
    EXPECT_EQ(fgetc(f), 'w');
    fclose(f);
    fd = open(out.c_str(), O_WRONLY | O_APPEND);
    f = fdopen_write_or_die(fd);
    fputs("+", f);
    fclose(f);
    EXPECT_EQ(read_whole_file(out), "written+");
    EXPECT_EQ(open_stream_write(path("no/such/dir").c_str()), nullptr);
}

TEST_F(IoTest, WriteTextToFile)
{
    std::string target = make_file("knob", "0000000000");
    // Just the first two of the ten bytes are overwritten, which leaves eight zeros behind.
    write_text_to_file(target.c_str(), "1\n");
    EXPECT_EQ(read_whole_file(target), std::string("1\n") + "00000000");  // no truncation, like sysfs
    std::string missing = path("missing");
    EXPECT_EXIT(write_text_to_file(missing.c_str(), "x"), ::testing::ExitedWithCode(1),
                "^iotest: can't open '" + missing + "': No such file or directory\n$");
    EXPECT_EXIT(write_text_to_file("/dev/full", "x"), ::testing::ExitedWithCode(1),
                "^iotest: short write\n$");
}

TEST_F(IoTest, ExitAfterStdoutFlush)
{
    std::string out = path("stdout");
    // The child puts a file on descriptor 1 and leaves two characters in the buffer. Status 3
    // shows that the requested code is passed on after a good flush, and the parent then finds
    // both characters in the file.
    EXPECT_EXIT({
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        putchar_stdout('o');
        putchar_stdout('k');
        exit_after_stdout_flush(3);
    }, ::testing::ExitedWithCode(3), "^$");
    EXPECT_EQ(read_whole_file(out), "ok");
    // Here the flush fails, so the requested status 0 must turn into 1 with a message.
    EXPECT_EXIT({
        int fd = open("/dev/full", O_WRONLY);
        dup2(fd, 1);
        fputs("text that cannot be written", stdout);
        exit_after_stdout_flush(0);
    }, ::testing::ExitedWithCode(1), "^iotest: standard output: No space left on device\n$");
}

TEST_F(IoTest, CopyStreamToStdoutAndClose)
{
    std::string data = pattern(20000);
    std::string src = make_file("src", data);
    fd_capture out(1);
    printf("before:");  // flushed ahead of the copied data
    FILE *f = fopen(src.c_str(), "r");
    // The helper closes the stream itself, so there is no fclose afterwards.
    copy_stream_to_stdout_and_close(f);
    std::string text = out.finish();
    EXPECT_EQ(text, "before:" + data);
    EXPECT_EXIT({
        int fd = open("/dev/full", O_WRONLY);
        dup2(fd, 1);
        copy_stream_to_stdout_and_close(fopen(src.c_str(), "r"));
    }, ::testing::ExitedWithCode(1), "^iotest: write error: No space left on device\n$");
}

TEST_F(IoTest, FlushAllStreams)
{
    std::string out = path("buffered");
    FILE *f = fopen(out.c_str(), "w");
    fputs("pending", f);
    // A short text to a regular file stays in the stream's buffer, so the file is still empty
    // until the flush.
    EXPECT_EQ(read_whole_file(out), "");
    EXPECT_EQ(flush_all_streams(), 0);
    EXPECT_EQ(read_whole_file(out), "pending");
    fclose(f);
}

namespace {

std::string file_text(const std::string &p)
{
    size_t limit = 1 << 20;
    char *text = read_file_alloc(p.c_str(), &limit);
    // The marker keeps a file that cannot be read apart from one that is empty.
    std::string out = text ? std::string(text, limit) : std::string("<none>");
    free(text);
    return out;
}

size_t entries(const char *dir)
{
    // The -A option counts hidden names as well but leaves out "." and "..", so a new copy with a
    // leading dot would not be missed.
    std::string cmd = std::string("ls -A ") + dir + " | wc -l";
    FILE *p = popen(cmd.c_str(), "r");
    unsigned n = 0;
    if (p) {
        if (fscanf(p, "%u", &n) != 1)
            n = 0;
        pclose(p);
    }
    return n;
}

}  // namespace

TEST_F(IoTest, ReplacementTakesThePlaceOnlyWhenFinished)
{
    std::string old = make_file("notes", "old text");
    // An unusual mode, so that a copy created with default permissions is noticed after the
    // exchange.
    chmod(old.c_str(), 0640);
    // Abandoning comes first because it leaves the old text in place, which the second pass
    // expects to find again.
    for (bool finish : {false, true}) {
        replacement_file r;
        ASSERT_TRUE(replacement_begin(&r, old.c_str()));
        ASSERT_EQ(write(r.fd, "new", 3), 3);
        EXPECT_EQ(file_text(old), "old text");
        // Until the outcome is decided the new copy exists as a second entry in the same
        // directory, and the old name still shows the old text.
        EXPECT_EQ(entries(dir), 2u);
        if (finish) {
            EXPECT_TRUE(replacement_finish(&r));
        } else {
            replacement_abandon(&r);
        }
        EXPECT_EQ(file_text(old), finish ? "new" : "old text");
        EXPECT_EQ(entries(dir), 1u) << "the new copy stays behind";
        struct stat st;
        ASSERT_EQ(stat(old.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    replacement_file r;
    errno = 0;
    // The directory is missing, so the start itself must fail and leave the reason in errno;
    // neither finish nor abandon follows.
    EXPECT_FALSE(replacement_begin(&r, path("missing/notes").c_str()));
    EXPECT_EQ(errno, ENOENT);
}
