// The key-at-a-time terminal mode of the pagers and editors, on a real pseudo-terminal.
#include "support/keys.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// Owns both ends of a pseudo-terminal. slave stays -1 when a step of the setup fails, so a test
// needs to check only that field, and the destructor closes whichever ends were opened.
struct pty_pair {
    int master = -1, slave = -1;
    pty_pair()
    {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // process.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) || unlockpt(master))
            return;
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    }
    ~pty_pair()
    {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
    }
};

bool same_settings(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && !memcmp(a.c_cc, b.c_cc, sizeof a.c_cc);
}

}  // namespace

TEST(TerminalKeysMode, ClearsTheLocalFlagsFlowControlAndCrToNlThenRestores)
{
    pty_pair pty;
    if (pty.slave < 0)
        GTEST_SKIP() << "no pseudo-terminal available";
    termios found;
    ASSERT_EQ(tcgetattr(pty.slave, &found), 0);
    // The flags to be cleared must be on first, or the later checks would pass without any work
    // done. IXOFF and ISIG are set as the ones that must survive.
    found.c_iflag |= IXON | ICRNL | IXOFF;
    found.c_lflag |= ICANON | ECHO | ISIG;
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &found), 0);
    // Read back, because tcsetattr reports success even when only some of the settings were taken.
    ASSERT_EQ(tcgetattr(pty.slave, &found), 0);

    termios saved, now;
    ASSERT_EQ(terminal_keys_mode(pty.slave, &saved, ICANON | ECHO), 0);
    EXPECT_TRUE(same_settings(saved, found));
    ASSERT_EQ(tcgetattr(pty.slave, &now), 0);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(now.c_iflag & (IXON | ICRNL), 0u);
    // what was not asked for stays
    EXPECT_NE(now.c_lflag & ISIG, 0u);
    EXPECT_NE(now.c_iflag & IXOFF, 0u);
    // One byte is enough to end a read, and no timer runs.
    EXPECT_EQ(now.c_cc[VMIN], 1);
    EXPECT_EQ(now.c_cc[VTIME], 0);

    terminal_restore(pty.slave, &saved);
    ASSERT_EQ(tcgetattr(pty.slave, &now), 0);
    EXPECT_TRUE(same_settings(now, found));
}

TEST(TerminalKeysMode, NoTerminalIsMinusOne)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    termios saved;
    EXPECT_EQ(terminal_keys_mode(fds[0], &saved, ICANON | ECHO), -1);
    close(fds[0]);
    close(fds[1]);
}
