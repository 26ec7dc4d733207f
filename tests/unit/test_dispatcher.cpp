#include "framework/applet.h"
#include "support/diagnostics.h"

#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

TEST(DispatcherTable, SortedAndFound)
{
    ASSERT_GT(applet_count, 0u);
    for (unsigned i = 0; i < applet_count; i++) {
        const char *name = applet_name_at(i);
        if (i > 0) {
            EXPECT_LT(strcmp(applet_name_at(i - 1), name), 0) << name;
        }
        EXPECT_EQ(applet_index_by_name(name), static_cast<int>(i)) << name;
        EXPECT_LT(applet_privilege_at(i), 3u);
        EXPECT_EQ(applet_install_dir_at(i)[0], '/');
    }
    EXPECT_EQ(applet_index_by_name("korvane"), -1);
    EXPECT_EQ(applet_index_by_name(""), -1);
    EXPECT_EQ(applet_index_by_name("zzzz"), -1);
    // The packed name list ends with an empty string after the last name.
    const char *last = applet_name_at(applet_count - 1);
    EXPECT_EQ(last[strlen(last) + 1], '\0');
}

TEST(DispatcherTable, UsageTexts)
{
    int t = applet_index_by_name("true");
    ASSERT_GE(t, 0);
    EXPECT_STREQ(applet_usage_at(t), "");
    EXPECT_STREQ(applet_install_dir_at(t), "/bin/");
}

// Runs apply_privilege_mode in a child whose real uid is an ordinary user and whose effective uid is
// root, as in a set-user-id run; returns "ruid euid rgid egid" or the exit status of a fatal stop.
static std::string privilege_outcome(unsigned mode, bool effective_root)
{
    int fds[2];
    if (pipe(fds))
        return "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        if (setresgid(65534, 0, 0) || setresuid(65534, effective_root ? 0 : 65534, 0))
            _exit(77);
        startup_real_uid = getuid();
        current_applet = "passwd";
        apply_privilege_mode(mode);
        char buf[64];
        int n = snprintf(buf, sizeof buf, "%d %d %d %d", (int)getuid(), (int)geteuid(), (int)getgid(),
                         (int)getegid());
        ssize_t r = write(fds[1], buf, n);
        (void)r;
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, n);
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return "skip";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "exit " + std::to_string(WEXITSTATUS(status)) + ": " + out;
    return out;
}

TEST(DispatcherPrivilege, ModesOfASetUserIdRun)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to fake a set-user-id run";
    EXPECT_EQ(privilege_outcome(privilege_drop, true), "65534 65534 65534 65534");
    EXPECT_EQ(privilege_outcome(privilege_keep, true), "65534 0 65534 0");
    EXPECT_EQ(privilege_outcome(privilege_require_root, true), "65534 0 65534 0");
    EXPECT_EQ(privilege_outcome(privilege_require_root, false),
              "exit 1: passwd: must be suid to work properly\n");
}

TEST(DispatcherMain, NamesThatAreNoApplet)
{
    // argv[0] absent (an empty vector from execve), empty, or a name that is not in the table.
    struct { const char *argv0, *message; } cases[] = {
        {nullptr, "^: applet not found\n$"},
        {"", "^: applet not found\n$"},
        {"/usr/bin/nosuchapplet", "^nosuchapplet: applet not found\n$"},
        {"-nosuch", "^nosuch: applet not found\n$"},
    };
    for (auto &c : cases) {
        char *argv[] = {const_cast<char *>(c.argv0), nullptr};
        EXPECT_EXIT(korvane_main(c.argv0 ? 1 : 0, argv), ::testing::ExitedWithCode(1), c.message)
            << (c.argv0 ? c.argv0 : "(null)");
    }
}

TEST(DispatcherMain, RepeatedProgramNamesNeedNoStack)
{
    // Far more repeats than the kernel lets a command line carry, so only an iterative dispatch passes.
    std::vector<char *> argv(1000000, const_cast<char *>("korvane"));
    argv.push_back(const_cast<char *>("true"));
    argv.push_back(nullptr);
    EXPECT_EXIT(korvane_main(argv.size() - 1, argv.data()), ::testing::ExitedWithCode(0), "^$");
}
