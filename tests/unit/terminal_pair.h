// A pseudo-terminal pair for tests of terminal settings.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

// Both ends, or false; neither becomes the controlling terminal.
inline bool open_test_pty(int *master, int *slave)
{
    *master = posix_openpt(O_RDWR | O_NOCTTY);
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0)
        return false;
    *slave = open(ptsname(*master), O_RDWR | O_NOCTTY);
    return *slave >= 0;
}
