// Test helpers: what a piece of code writes to a descriptor (through a pipe), and whole files.
#pragma once
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

struct fd_capture {
    int target;
    int saved;
    int pipe_fds[2];

    explicit fd_capture(int fd) : target(fd)
    {
        fflush(nullptr);
        if (pipe(pipe_fds) != 0)
            abort();
        fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
        fcntl(pipe_fds[0], F_SETPIPE_SZ, 1 << 20);
        saved = dup(fd);
        dup2(pipe_fds[1], fd);
        close(pipe_fds[1]);
    }
    // Restores the descriptor and returns everything written to it.
    std::string finish()
    {
        fflush(nullptr);
        dup2(saved, target);
        close(saved);
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0)
            text.append(buf, n);
        close(pipe_fds[0]);
        return text;
    }
};

// The whole file, or "<missing>" when it cannot be opened.
inline std::string read_whole_file(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<missing>";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, n);
    close(fd);
    return text;
}
