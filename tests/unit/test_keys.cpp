/*
 * Feeds bytes to the key reader through a pipe and compares the key codes that come out, then
 * checks on a pseudo-terminal which mode flags are cleared and given back. key_pipe holds both
 * pipe ends together with the buffer in which the reader keeps unread bytes between calls, so the
 * same buffer must go with the same descriptor. Most tests use all_keys(), which writes
 * everything, closes the writer and reads until -1; tests about waiting, signals and errno call
 * next() themselves.
 */
#include "support/keys.h"
#include "support/numbers.h"
#include "terminal_pair.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>
#include <vector>

namespace {

// The reader over a pipe: the bytes are written first; closing the write end makes the
// end of input visible after them.
struct key_pipe {
    // The write end becomes -1 once closed, which keeps the destructor from closing that number
    // again.
    int fds[2];
    // The first byte counts the pending bytes that follow it, so it has to start at zero.
    char buffer[key_buffer_size] = {};
    // A gtest ASSERT returns from its function and can't be used in a constructor, hence EXPECT.
    key_pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~key_pipe()
    {
        close(fds[0]);
        if (fds[1] >= 0)
            close(fds[1]);
    }
    // Nobody reads while this writes, so the bytes must fit in the pipe. The size is passed on,
    // which lets NUL bytes through.
    void write_bytes(const std::string &bytes)
    {
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_writer()
    {
        close(fds[1]);
        fds[1] = -1;
    }
    // The timeout is in milliseconds: -1 waits without limit, and anything below that skips the
    // poll.
    int64_t next(int timeout = 1000) { return read_key_code(fds[0], buffer, timeout); }
};

// Returns every code up to the first -1. The limit of 64 keeps a reader that never reports the end
// from hanging the test.
std::vector<int64_t> all_keys(const std::string &bytes)
{
    key_pipe p;
    p.write_bytes(bytes);
    p.close_writer();
    std::vector<int64_t> codes;
    for (int i = 0; i < 64; i++) {
        int64_t key = p.next();
        if (key == -1)
            break;
        codes.push_back(key);
    }
    return codes;
}

struct sequence_case {
    const char *bytes;
    int code;
};

// Several sequences may give one key: home and end each have four, since terminals differ in what
// they send.
const sequence_case every_sequence[] = {
    {"\033OA", key_up},         {"\033OB", key_down},        {"\033OC", key_right},
    {"\033OD", key_left},       {"\033OH", key_home},        {"\033OF", key_end},
    {"\033[A", key_up},         {"\033[3~", key_delete},     {"\033[B", key_down},
    {"\033[C", key_right},      {"\033[D", key_left},        {"\033[H", key_home},
    {"\033[F", key_end},        {"\033[1~", key_home},       {"\033[2~", key_insert},
    {"\033[4~", key_end},       {"\033[5~", key_page_up},    {"\033[6~", key_page_down},
    {"\033[7~", key_home},      {"\033[8~", key_end},        {"\033[1;5C", -68},
    {"\033[1;5D", -69},         {"\033[1;3C", -36},          {"\033[1;3D", -37},
};

// The "a" must come out before the sequence and the "z" must survive it, so a reader that takes
// too many or too few bytes is noticed.
TEST(KeyReader, EveryTableEntryWithTheKeysAroundIt)
{
    for (const sequence_case &c : every_sequence) {
        // Skips the escape byte, which would garble the trace on a terminal.
        SCOPED_TRACE(c.bytes + 1);
        std::vector<int64_t> keys = all_keys(std::string("a") + c.bytes + "z");
        EXPECT_EQ(keys, (std::vector<int64_t>{'a', c.code, 'z'}));
    }
}

// High bytes must come out as positive numbers: 0xff is 255, as -1 would look like the end of
// input.
TEST(KeyReader, OrdinaryBytesIncludingHighOnesAndNul)
{
    // The explicit length is needed because the second byte is NUL.
    std::vector<int64_t> keys = all_keys(std::string("x\0\x7f\xff\x80", 5));
    EXPECT_EQ(keys, (std::vector<int64_t>{'x', 0, 127, 255, 128}));
}

// An unknown sequence is consumed up to its last byte and gives no code at all, so the next key is
// the "q".
TEST(KeyReader, UnknownSequencesAreSwallowed)
{
    EXPECT_EQ(all_keys("\033[99~q"), (std::vector<int64_t>{'q'}));
    EXPECT_EQ(all_keys("\033[1;7Cq"), (std::vector<int64_t>{'q'}));
    EXPECT_EQ(all_keys("\033OZq"), (std::vector<int64_t>{'q'}));
}

TEST(KeyReader, CursorReportIsPacked)
{
    std::vector<int64_t> keys = all_keys("\033[12;345R");
    ASSERT_EQ(keys.size(), 1u);
    int64_t code = keys[0];
    EXPECT_EQ(static_cast<int32_t>(code & 0xffffffff), -256);
    EXPECT_TRUE(key_is_cursor_report(code));
    EXPECT_EQ(key_report_row(code), 12u);
    EXPECT_EQ(key_report_column(code), 345u);
    // For row 12 and column 345 the upper half is 0x80000000 | 0xc0000 | 0x159 = 0x800c0159. The
    // top bit makes the whole code negative, and rows up to 32767 stay clear of it.
    EXPECT_EQ(static_cast<uint64_t>(code) >> 32, 0x80000000u | 12u << 16 | 345u);
    // The largest position; zero and too large numbers are no reports.
    keys = all_keys("\033[32767;32767R");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(key_report_row(keys[0]), 32767u);
    EXPECT_EQ(key_report_column(keys[0]), 32767u);
    EXPECT_EQ(all_keys("\033[0;5Rq"), (std::vector<int64_t>{'q'}));
    EXPECT_EQ(all_keys("\033[32768;5Rq"), (std::vector<int64_t>{'q'}));
}

// The writer stays open, so only the passing of time can tell the reader that no sequence follows.
TEST(KeyReader, LoneEscapeAfterTheFollowUpWait)
{
    key_pipe p;
    p.write_bytes("\033");
    uint64_t start = clock_msec();
    EXPECT_EQ(p.next(), 27);
    uint64_t waited = clock_msec() - start;
    EXPECT_GE(waited, 45u);
    // Well under the caller's timeout of 1000, so the wait after an escape is a separate, shorter
    // one.
    EXPECT_LT(waited, 1000u);
    // Nothing else is pending: the next call times out.
    errno = 0;
    EXPECT_EQ(p.next(0), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// "b" can't continue a sequence, so the escape is returned alone and the letter waits in the
// buffer for the next call.
TEST(KeyReader, EscapeThenALetterArrivesAsTwoKeys)
{
    EXPECT_EQ(all_keys("\033b\033f"), (std::vector<int64_t>{27, 'b', 27, 'f'}));
    // ESC ESC: the second one starts a sequence of its own.
    EXPECT_EQ(all_keys("\033\033[A"), (std::vector<int64_t>{27, key_up}));
}

// Input ends in the middle of a sequence; the bracket already read must still be delivered as a
// key.
TEST(KeyReader, EscapeAndOneBracketIsEscapeThenTheBracket)
{
    EXPECT_EQ(all_keys("\033["), (std::vector<int64_t>{27, '['}));
}

TEST(KeyReader, SequenceSplitAcrossWritesWithinTheWait)
{
    key_pipe p;
    p.write_bytes("\033[");
    // The child sends the rest after 20 ms, inside the wait of at least 45 ms that the lone escape
    // test measures. It leaves by _exit so that it doesn't run the rest of the test program.
    pid_t child = fork();
    if (child == 0) {
        usleep(20000);
        if (write(p.fds[1], "1;5C", 4) != 4)
            _exit(1);
        _exit(0);
    }
    EXPECT_EQ(p.next(), -68);
    int status;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
}

TEST(KeyReader, TimeOutEndOfInputAndNoPoll)
{
    key_pipe p;
    errno = 0;
    EXPECT_EQ(p.next(30), -1);
    EXPECT_EQ(errno, EAGAIN);
    p.write_bytes("k");
    EXPECT_EQ(p.next(-2), 'k');  // below -1: read without polling
    p.close_writer();
    // A nonzero value beforehand shows that the reader itself sets errno to 0 at the end of input.
    errno = EINVAL;
    EXPECT_EQ(p.next(-1), -1);
    EXPECT_EQ(errno, 0);  // end of input, not an error
}

// Has to be a real handler: the default action of SIGALRM ends the process, and an ignored signal
// would not interrupt the wait.
void ignore_alarm(int) {}

TEST(KeyReader, SignalWhileWaitingIsEintrForTheCaller)
{
    key_pipe p;
    struct sigaction action = {}, old;
    action.sa_handler = ignore_alarm;
    sigaction(SIGALRM, &action, &old);
    // Fires once after 20000 microseconds; the zero interval means no repeat, so the old handler
    // can be put back afterwards.
    struct itimerval timer = {{0, 0}, {0, 20000}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    errno = 0;
    EXPECT_EQ(p.next(-1), -1);
    EXPECT_EQ(errno, EINTR);
    sigaction(SIGALRM, &old, nullptr);
    // The reader is usable again afterwards.
    p.write_bytes("z");
    EXPECT_EQ(p.next(), 'z');
}

TEST(KeyReader, ReadErrorIsMinusOne)
{
    char buffer[key_buffer_size] = {};
    // The -2 matters: poll ignores negative descriptors, so only a direct read reports EBADF.
    EXPECT_EQ(read_key_code(-1, buffer, -2), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(KeyReader, PendingBytesStayInTheCallersBuffer)
{
    key_pipe p;
    p.write_bytes("\033x");
    EXPECT_EQ(p.next(), 27);
    // One byte is pending and stored right after the count; the next call takes it from here and
    // brings the count back to 0.
    EXPECT_EQ(p.buffer[0], 1);
    EXPECT_EQ(p.buffer[1], 'x');
    EXPECT_EQ(p.next(0), 'x');
    EXPECT_EQ(p.buffer[0], 0);
}

}  // namespace

TEST(KeyReader, KeysModeClearsTheFlagsAskedAndRestoreGivesThemBack)
{
    int master, slave;
    ASSERT_TRUE(open_test_pty(&master, &slave));
    struct termios start, saved, now;
    ASSERT_EQ(tcgetattr(slave, &start), 0);
    // Sets every flag that is tested, whatever the terminal started with, so that a cleared flag
    // is really a change.
    start.c_iflag |= IXON | ICRNL;
    start.c_oflag |= OPOST | ONLCR;
    start.c_lflag |= ICANON | ECHO | ISIG;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &start), 0);
    // The last three arguments are the local, input and output flags to clear. ISIG and OPOST
    // aren't among them and must stay on.
    ASSERT_EQ(terminal_keys_mode(slave, &saved, ICANON | ECHO, IXON | ICRNL, ONLCR), 0);
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(now.c_lflag & ISIG, 0u);
    EXPECT_EQ(now.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(now.c_oflag & ONLCR, 0u);
    EXPECT_NE(now.c_oflag & OPOST, 0u);
    // A read returns as soon as one byte is there.
    EXPECT_EQ(now.c_cc[VMIN], 1);
    terminal_restore(slave, &saved);
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    EXPECT_EQ(now.c_iflag & (IXON | ICRNL), IXON | ICRNL);
    EXPECT_EQ(now.c_oflag & ONLCR, static_cast<tcflag_t>(ONLCR));
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    // without input and output flags: flow control and CR-to-NL go all the same, output stays
    ASSERT_EQ(terminal_keys_mode(slave, &saved, ICANON), 0);
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    EXPECT_EQ(now.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(now.c_oflag & ONLCR, static_cast<tcflag_t>(ONLCR));
    terminal_restore(slave, &saved);
    close(slave);
    close(master);
}
