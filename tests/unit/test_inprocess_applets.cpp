// The entry points that the shell runs inside its own process: called many times in one
// process, they must give the same answers every time and leave no state behind.
#include "capture.h"
#include "framework/applet.h"
#include "support/diagnostics.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

int applet_test(int, char **);
int applet_echo(int, char **);
int applet_printf(int, char **);
int applet_expr(int, char **);
int applet_chown(int, char **);
int applet_stty(int, char **);
struct test_state;
// Just the pointer is compared with null, so the incomplete type is enough.
extern test_state *test_state_ptr;

namespace {

struct call_result {
    int status;
    std::string out;
    std::string err;
};

// Runs entry(argc, argv) with a fresh, writable copy of the words, capturing 1 and 2, and
// checks that the applet left the words themselves alone.
call_result call(int (*entry)(int, char **), const char *name, std::vector<std::string> words)
{
    // Two sets of strings are kept: copy is lent to the applet, while words stays out of its reach
    // for the comparison afterwards. The entry has to return; one that exits would end the whole
    // test program, which is why expr gets a forked child below.
    words.insert(words.begin(), name);
    std::vector<std::string> copy = words;
    std::vector<char *> argv;
    for (auto &w : copy)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // A second copy of the pointers shows whether the applet reordered or replaced entries of
    // argv, which comparing the strings alone would miss.
    std::vector<char *> pointers = argv;
    current_applet = name;
    fd_capture out(1), err(2);
    int status = entry(static_cast<int>(words.size()), argv.data());
    call_result r{status, out.finish(), err.finish()};
    EXPECT_EQ(argv, pointers) << name << ": the argument vector was changed";
    for (size_t i = 0; i < words.size(); i++)
        EXPECT_EQ(copy[i], words[i]) << name << ": an argument was changed";
    return r;
}

// The values of the shared globals as SetUp left them. TearDown compares the live ones with these.
struct shared_snapshot {
    std::vector<char> work_area;
    void *state_ptr;
    jmp_buf jump;
    uint8_t exit_code;
    int delay;
};

// Wraps each test in a check of the globals that applets share. SetUp fills them with known values
// and records them, the test makes as many calls as it likes, and TearDown demands that nothing
// has changed. One stray write in any of the calls therefore fails the test, although it does not
// tell which call did it.
struct inprocess : ::testing::Test {
    shared_snapshot before;

    void SetUp() override
    {
        // Mark the shared state so that any write to it shows.
        memset(shared_work_area, 0x5a, sizeof shared_work_area);
        // The pattern is no usable jump target, so an applet called here has to report its errors
        // through the return value.
        memset(&fatal_jump_buffer, 0xa5, sizeof fatal_jump_buffer);
        // Any known address other than null will do: an applet that sets the pointer, or clears it
        // on the way out, is then noticed.
        applet_state_ptr = &before;
        failure_exit_code = 1;
        exit_delay = 0;
        // The snapshot has to follow the marking above, or TearDown would compare with the
        // contents from before it.
        before.work_area.assign(shared_work_area, shared_work_area + sizeof shared_work_area);
        before.state_ptr = applet_state_ptr;
        memcpy(before.jump, fatal_jump_buffer, sizeof(jmp_buf));
        before.exit_code = failure_exit_code;
        before.delay = exit_delay;
    }

    void TearDown() override
    {
        EXPECT_TRUE(std::equal(before.work_area.begin(), before.work_area.end(), shared_work_area))
            << "shared_work_area was written";
        EXPECT_EQ(applet_state_ptr, before.state_ptr);
        EXPECT_EQ(memcmp(before.jump, fatal_jump_buffer, sizeof(jmp_buf)), 0)
            << "fatal_jump_buffer was touched";
        EXPECT_EQ(failure_exit_code, before.exit_code);
        EXPECT_EQ(exit_delay, before.delay);
        EXPECT_EQ(test_state_ptr, nullptr);
        // The pointer refers to a member of this fixture, which is about to be destroyed, so it
        // must not stay behind for the next test.
        applet_state_ptr = nullptr;
        current_applet = "korvane";
    }
};

// One call of applet_test with its exact status and error text. The name matters too: it becomes
// argv[0], starts the messages, and for "[" and "[[" asks for a closing bracket.
struct test_case {
    const char *name;
    std::vector<std::string> words;
    int status;
    const char *err;
};

// Failing and succeeding expressions are mixed, so that state left by an error would meet a good
// call soon after. The last row fails as well, which puts an error right before the first row of
// the next round. Status 1 is a false expression, 2 an error; /etc/passwd gives 1 even for root,
// who also needs some execute bit to be set.
const test_case test_cases[] = {
    {"test", {"a", "b"}, 2, "test: b: unknown operand\n"},
    {"test", {"a", "=", "a"}, 0, ""},
    {"test", {"(", "a"}, 2, "test: closing paren expected\n"},
    {"test", {"1", "-eq", "1x"}, 2, "test: 1x: bad number\n"},
    {"test", {"1", "-lt", "2"}, 0, ""},
    {"[", {"a"}, 2, "[: missing ]\n"},
    {"[", {"a", "]"}, 0, ""},
    {"[[", {"", "]]"}, 1, ""},
    {"test", {"-r", "/"}, 0, ""},          // fetches the group list for ordinary users
    {"test", {"-x", "/etc/passwd"}, 1, ""},
    {"test", {"a", "-o", "("}, 2, "test: argument expected\n"},
    {"test", {}, 1, ""},
    {"test", {"!", "-n", ""}, 0, ""},
    {"test", {"x", "-eq"}, 2, "test: -eq: argument expected\n"},
};

TEST_F(inprocess, TestGivesTheSameAnswersEveryTime)
{
    for (int round = 0; round < 50; round++) {
        for (const auto &c : test_cases) {
            // The checks below are ASSERTs, so the first wrong answer stops the test instead of
            // being repeated for up to 50 rounds. The published pointer is looked at after each
            // call, since TearDown would see just the final value.
            call_result r = call(applet_test, c.name, c.words);
            ASSERT_EQ(r.status, c.status) << c.name << " round " << round;
            ASSERT_EQ(r.err, c.err);
            ASSERT_EQ(r.out, "");
            ASSERT_EQ(test_state_ptr, nullptr) << "test left its state published";
        }
    }
}

// The shell passes argument lists of any length; none of them may exhaust its stack.
TEST_F(inprocess, TestLongExpressionsKeepTheStack)
{
    // The count is even, so 300000 negations cancel out and "x" stays true, status 0. The
    // and-chain has 150000 true operands before a final empty one and gives 1; the or-chain has as
    // many empty ones before a final "x" and gives 0.
    const size_t n = 300000;
    std::vector<std::string> negations(n, "!");
    negations.push_back("x");
    std::vector<std::string> ands, ors;
    for (size_t i = 0; i < n / 2; i++) {
        ands.insert(ands.end(), {"x", "-a"});
        ors.insert(ors.end(), {"", "-o"});
    }
    ands.push_back("");
    ors.push_back("x");
    // These parentheses are never closed, yet the expected message is about the nesting: the depth
    // limit has to strike before the parser reaches the end of the words.
    std::vector<std::string> parens(n, "(");
    parens.push_back("x");
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(call(applet_test, "test", negations).status, 0);
        EXPECT_EQ(call(applet_test, "test", ands).status, 1);
        EXPECT_EQ(call(applet_test, "test", ors).status, 0);
        call_result r = call(applet_test, "test", parens);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "test: expression too deeply nested\n");
        // The depth of a failed run does not carry over into the next one.
        std::vector<std::string> fits(1000, "(");
        // A balanced expression 1000 levels deep has to be accepted, so the limit lies somewhere
        // between 1000 and 300000.
        fits.push_back("x");
        fits.insert(fits.end(), 1000, ")");
        EXPECT_EQ(call(applet_test, "test", fits).status, 0);
    }
}

// Switches the effective user id for a while, so that test's access check has to fetch
// the supplementary groups.
struct effective_uid_guard {
    // Member initializers run before the constructor body, so this holds the id from before the
    // switch.
    uid_t saved = geteuid();
    bool switched = false;
    // If seteuid fails, switched stays false and the destructor leaves the id alone.
    explicit effective_uid_guard(uid_t uid) { switched = seteuid(uid) == 0; }
    ~effective_uid_guard()
    {
        // Going on under the wrong user would distort the tests that follow, so a failed switch
        // back ends the program.
        if (switched && seteuid(saved) != 0)
            abort();
    }
};

TEST_F(inprocess, TestErrorsDoNotLeakMemory)
{
    char path[] = "/tmp/inprocess-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // mkstemp creates the file with mode 0600. With 0644 others may read but not write, which the
    // two access checks at the end depend on.
    chmod(path, 0644);
    bool as_root = geteuid() == 0;
    if (as_root) {
        // As root the file goes to a group that the switched user is not expected to be in, so
        // neither ownership nor the primary group settles the access check.
        ASSERT_EQ(chown(path, 0, 12345), 0);
    }
    // Both expressions do a file check first and fail afterwards, one on the bad number "x", the
    // other on the missing operand after "(". Whatever the file check allocated is thus still held
    // when the error occurs.
    std::vector<std::string> with_groups = {"-r", path, "-a", "1", "-eq", "x"};
    std::vector<std::string> paren = {"-w", path, "-o", "("};
    {
        // As root the group list is only needed for an ordinary effective user.
        effective_uid_guard guard(as_root ? 65534 : geteuid());
        // Some calls before the measurement let one-time allocations settle, so that they are not
        // counted as a leak.
        for (int i = 0; i < 20; i++)
            call(applet_test, "test", with_groups);
        size_t before_bytes = mallinfo2().uordblks;
        for (int i = 0; i < 2000; i++) {
            ASSERT_EQ(call(applet_test, "test", with_groups).status, 2);
            ASSERT_EQ(call(applet_test, "test", paren).status, 2);
        }
        size_t after_bytes = mallinfo2().uordblks;
        // A leak of the record or the group list would grow this by at least 2000 * 100 bytes.
        EXPECT_LT(after_bytes, before_bytes + 16384);
        call_result r = call(applet_test, "test", {"-r", path});
        EXPECT_EQ(r.status, 0);
        // The switched user falls under "others", who have no write bit. An ordinary user running
        // the test owns the file and may write to it.
        EXPECT_EQ(call(applet_test, "test", {"-w", path}).status, as_root ? 1 : 0);
    }
    unlink(path);
}

TEST_F(inprocess, EchoKeepsNoOptionsBetweenCalls)
{
    for (int round = 0; round < 50; round++) {
        // Calls with an option alternate with calls without, so a remembered -n would swallow the
        // newline of "b", and a remembered -e would cut "x\\cy" short.
        EXPECT_EQ(call(applet_echo, "echo", {"-n", "a"}).out, "a");
        EXPECT_EQ(call(applet_echo, "echo", {"b"}).out, "b\n");
        EXPECT_EQ(call(applet_echo, "echo", {"-e", "x\\cy"}).out, "x");
        EXPECT_EQ(call(applet_echo, "echo", {"x\\cy"}).out, "x\\cy\n");
        // The octal escape 0101 is 65, the letter A. Words are joined by a space after expansion,
        // hence the space before the tab.
        EXPECT_EQ(call(applet_echo, "echo", {"-e", "\\0101", "\\t"}).out, "A \t\n");
        EXPECT_EQ(call(applet_echo, "echo", {}).out, "\n");
    }
}

// reset runs stty "sane" in its own process: every call starts afresh.
TEST_F(inprocess, SttyKeepsNothingBetweenCalls)
{
    // A pseudo-terminal gives stty a real terminal to change. O_NOCTTY keeps it from becoming the
    // controlling terminal of the test program.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    int saved = dup(0);
    // stty works on descriptor 0, so the slave side takes its place until the end of the test.
    dup2(slave, 0);
    std::string sane_form;
    for (int round = 0; round < 20; round++) {
        // All of these settings are ones that "sane" has to undo: the interrupt character, for
        // example, goes to ^x here and must be back at 3, which is ^c, further down.
        EXPECT_EQ(call(applet_stty, "stty", {"raw", "-echo", "intr", "^x"}).status, 0);
        call_result raw = call(applet_stty, "stty", {"-g"});
        EXPECT_EQ(call(applet_stty, "stty", {"sane"}).status, 0);
        call_result sane = call(applet_stty, "stty", {"-g"});
        EXPECT_NE(raw.out, sane.out);
        // The first round supplies the reference; the other 19 must arrive at exactly the same
        // saved form.
        if (round == 0)
            sane_form = sane.out;
        EXPECT_EQ(sane.out, sane_form);
        struct termios t;
        ASSERT_EQ(tcgetattr(0, &t), 0);
        EXPECT_TRUE(t.c_lflag & ICANON);
        EXPECT_TRUE(t.c_lflag & ECHO);
        EXPECT_EQ(t.c_cc[VINTR], 3);
        call_result shown = call(applet_stty, "stty", {});
        // A switched-off setting is shown with a leading dash, so after "sane" the plain listing
        // may not contain one.
        EXPECT_EQ(shown.out.find("-"), std::string::npos) << shown.out;
    }
    dup2(saved, 0);
    close(saved);
    close(slave);
    close(master);
}

TEST_F(inprocess, EchoAfterAWriteError)
{
    // call() would put its own capture on descriptor 1, so this test prepares the output by hand
    // and runs the entry directly. Writes to /dev/full fail with ENOSPC.
    int saved = dup(1);
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    dup2(full, 1);
    close(full);
    // argv needs writable characters, which string literals are not.
    char a0[] = "echo", a1[] = "x";
    char *argv[] = {a0, a1, nullptr};
    current_applet = "echo";
    fd_capture err(2);
    int status = applet_echo(2, argv);
    std::string message = err.finish();
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(message, std::string("echo: write error: ") + strerror(ENOSPC) + "\n");
    call_result r = call(applet_echo, "echo", {"fine"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "fine\n");
}

TEST_F(inprocess, PrintfRecoversFromEveryKindOfError)
{
    for (int round = 0; round < 50; round++) {
        call_result r = call(applet_printf, "printf", {"%y"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "printf: %y: invalid format\n");
        r = call(applet_printf, "printf", {"%s|", "a"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "a|");
        EXPECT_EQ(r.err, "");
        // A bad number still prints as 0; just the status tells of the error. The next call, with
        // a good number, must return to status 0.
        r = call(applet_printf, "printf", {"%d\n", "x"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "0\n");
        r = call(applet_printf, "printf", {"%d\n", "5"});
        EXPECT_EQ(r.status, 0) << "the invalid number of the last call stuck";
        EXPECT_EQ(r.out, "5\n");
        // The \\c escape ends all output at once, so the "b" and the argument are dropped.
        r = call(applet_printf, "printf", {"a\\cb%s", "x"});
        EXPECT_EQ(r.out, "a");
        // The format is used again until the arguments run out, here three times.
        r = call(applet_printf, "printf", {"%s-", "1", "2", "3"});
        EXPECT_EQ(r.out, "1-2-3-");
        // The star takes its width from the first argument: 7 in a field of 3 gives two spaces and
        // the digit. %b expands the escape in its argument to "A".
        r = call(applet_printf, "printf", {"%*d|%b", "3", "7", "\\0101"});
        EXPECT_EQ(r.out, "  7|A");
    }
}

TEST_F(inprocess, PrintfAfterAFullAndAClosedOutput)
{
    int saved = dup(1);
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    // Text still waiting in the stream would otherwise be written to /dev/full and lost, and its
    // failure would be blamed on the applet.
    fflush(stdout);
    dup2(full, 1);
    close(full);
    char a0[] = "printf", a1[] = "%s\n", a2[] = "lost";
    char *argv[] = {a0, a1, a2, nullptr};
    current_applet = "printf";
    fd_capture err(2);
    int full_status = applet_printf(3, argv);
    // The second run has no descriptor 1 at all. It has to return 1 as well, but without a
    // message: the text compared below holds a single line, the one from the full device.
    close(1);
    int closed_status = applet_printf(3, argv);
    std::string message = err.finish();
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(full_status, 1);
    EXPECT_EQ(closed_status, 1);
    EXPECT_EQ(message, std::string("printf: standard output: ") + strerror(ENOSPC) + "\n");
    // The flag belongs to the stream and would outlast the call, so a later printf that checks it
    // would report a failure that was not its own.
    EXPECT_FALSE(ferror(stdout)) << "the stream's error flag was left set";
    call_result r = call(applet_printf, "printf", {"%s\n", "kept"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kept\n");
}

TEST_F(inprocess, AppletsInterleaved)
{
    // Each applet runs right after a different one, and the round begins with a failure, so state
    // that leaks from one applet into another shows as a wrong result.
    for (int round = 0; round < 100; round++) {
        EXPECT_EQ(call(applet_test, "[", {"a"}).status, 2);
        EXPECT_EQ(call(applet_printf, "printf", {"%s", "p"}).out, "p");
        EXPECT_EQ(call(applet_echo, "echo", {"-n", "e"}).out, "e");
        EXPECT_EQ(call(applet_test, "test", {"x", "=", "x"}).status, 0);
        EXPECT_EQ(call(applet_echo, "echo", {"e"}).out, "e\n");
    }
}

}  // namespace

// expr exits, so each run gets a child of its own; the parent checks what it printed.
TEST(inprocess_expr, RunsInAChild)
{
    // Just status and standard output are compared. A zero position for substr yields the empty
    // string, which prints as a bare newline and counts as a false result, status 1; the division
    // by zero is an error, status 2.
    struct expr_case {
        std::vector<std::string> words;
        int status;
        const char *out;
    } cases[] = {
        {{"1", "+", "2"}, 0, "3\n"},
        {{"abc", ":", "a\\(.\\)"}, 0, "b\n"},
        {{"5", "/", "0"}, 2, ""},
        {{"substr", "hello", "0", "1"}, 1, "\n"},
    };
    for (const auto &c : cases) {
        // The capture has to be in place before the fork, so that the child inherits it as
        // descriptor 1.
        fd_capture out(1);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<std::string> words = c.words;
            words.insert(words.begin(), "expr");
            std::vector<char *> argv;
            for (auto &w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            current_applet = "expr";
            log_targets = 0;
            applet_expr(static_cast<int>(words.size()), argv.data());
            // Reached just if the entry returns. No case expects 99, so that would fail the status
            // check, and the child never runs on into the rest of the tests.
            _exit(99);
        }
        int wstatus;
        // Waiting first guarantees that everything the child printed is there when the capture is
        // read.
        waitpid(pid, &wstatus, 0);
        EXPECT_EQ(out.finish(), c.out);
        ASSERT_TRUE(WIFEXITED(wstatus));
        EXPECT_EQ(WEXITSTATUS(wstatus), c.status);
    }
}

// adduser calls chown in its own process: options, owners and the walk must not carry over.
TEST_F(inprocess, ChownKeepsNothingBetweenCalls)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving files away needs root";
    char top[] = "/tmp/inprocess-chown-XXXXXX";
    ASSERT_NE(mkdtemp(top), nullptr);
    // A directory with a file, a subdirectory holding another file, and a link. The link's text
    // "f" is resolved from the link's own directory, so it leads to the first file.
    std::string d = top, f = d + "/f", sub = d + "/sub", g = d + "/sub/g", link = d + "/link";
    close(open(f.c_str(), O_WRONLY | O_CREAT, 0644));
    mkdir(sub.c_str(), 0755);
    close(open(g.c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_EQ(symlink("f", link.c_str()), 0);
    auto owner = [](const std::string &path) {
        struct stat st;
        // lstat looks at the link itself, so the owner of a link and that of its target can be
        // told apart.
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return std::pair<unsigned, unsigned>(st.st_uid, st.st_gid);
    };
    using ids = std::pair<unsigned, unsigned>;
    for (int round = 0; round < 3; round++) {
        call_result r = call(applet_chown, "chown", {"-R", "1234:5678", d});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(owner(g), ids(1234, 5678));
        EXPECT_EQ(owner(link), ids(1234, 5678));   // -R changes links themselves
        EXPECT_EQ(owner(d), ids(1234, 5678));
        // no -R now: only the name given; a user alone keeps the group
        r = call(applet_chown, "chown", {"4321", sub});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(owner(sub), ids(4321, 5678));
        EXPECT_EQ(owner(g), ids(1234, 5678));
        // without -h a link operand changes its target
        r = call(applet_chown, "chown", {"-v", "0:0", link});
        EXPECT_EQ(r.out, "changed ownership of '" + link + "' to 0:0\n");
        EXPECT_EQ(owner(f), ids(0, 0));
        EXPECT_EQ(owner(link), ids(1234, 5678));
        // -c after -v: nothing changed, nothing printed
        r = call(applet_chown, "chown", {"-c", "0:0", f});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        // The missing operand sets the status to 1 but does not stop the run: the file named after
        // it still gets group 99, while its user stays 0.
        r = call(applet_chown, "chown", {":99", d + "/missing", f});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "chown: " + d + "/missing: No such file or directory\n");
        EXPECT_EQ(owner(f), ids(0, 99));
        // Puts all owners back to root, so that each round starts from the same state. The link
        // takes a separate lchown, since the applet without -h would change its target.
        r = call(applet_chown, "chown", {"0:0", d, sub, g, f});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(lchown(link.c_str(), 0, 0), 0);
    }
    // The directories go last, because rmdir removes empty ones only.
    for (const std::string &path : {link, g, f})
        unlink(path.c_str());
    rmdir(sub.c_str());
    rmdir(top);
}
