// Test helper: a body run in a forked child, for code that exits, changes ids or namespaces.
#pragma once
#include "capture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

struct outcome {
    int status;  // exit status, or 128 + signal
    std::string err;
};

// Runs body in a child with stderr in a file; the child's own gtest failures make status 101.
inline outcome run_in_child(const std::function<void()> &body)
{
    char err_path[] = "/tmp/kv-child-err-XXXXXX";
    int err_fd = mkstemp(err_path);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err_fd, 2);
        alarm(30);
        body();
        fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 101 : 0);
    }
    close(err_fd);
    int status;
    waitpid(pid, &status, 0);
    outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_whole_file(err_path)};
    unlink(err_path);
    return o;
}
