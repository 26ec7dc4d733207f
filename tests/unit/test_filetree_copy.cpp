// The recursive copier, the tree walker, the seen-inode table and the mode text.
#include "capture.h"
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/filetree.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Gives each test its own directory under /tmp and known process-wide state: the umask, the applet
// name that starts messages, and the table of inodes already copied. Paths in the tests are
// relative to that directory and go through p().
struct Tree : ::testing::Test {
    std::string dir;
    mode_t saved_mask = 0;

    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/kv-filetree-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The expected modes below are worked out for this mask: 0777 becomes 0755, whatever mask
        // the test runner was started with.
        saved_mask = umask(022);
        current_applet = "cp";
        log_targets = log_to_stderr;
        // The table outlives a single copy_path call. An entry left from an earlier test could
        // turn a copy into a link to a file that is gone.
        inode_table_clear();
    }
    void TearDown() override
    {
        umask(saved_mask);
        inode_table_clear();
        // With an error_code remove_all reports failure without throwing, so the applet name is
        // still put back.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        current_applet = "korvane";
    }
    std::string p(const std::string &name) const { return dir + "/" + name; }
    void put(const std::string &name, const std::string &text, mode_t mode = 0644)
    {
        int fd = open(p(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
        // open filters the mode through the umask and ignores it for a file that already exists.
        // chmod sets the exact bits, so 0666 does not end up as 0644.
        chmod(p(name).c_str(), mode);
    }
    // copy_path's result and what it reported.
    int copy(const std::string &from, const std::string &to, int flags, std::string *err = nullptr)
    {
        // Descriptor 2 is redirected only around the call. The text replaces *err and is not
        // appended, so a test can reuse one string for many calls.
        fd_capture capture(2);
        int r = copy_path(p(from).c_str(), p(to).c_str(), flags);
        std::string e = capture.finish();
        if (err)
            *err = e;
        return r;
    }
    // Uses lstat, so a symbolic link is described itself and not its target. If the path is
    // missing the zeroed struct comes back, and its mode matches no file type.
    struct stat st(const std::string &name)
    {
        struct stat s = {};
        lstat(p(name).c_str(), &s);
        return s;
    }
};

} // namespace

// Set-id and sticky bits share the place of the execute bit: lower case when execute is set too,
// upper case when it is not. 0102644 has set-group-ID without group execute, hence "r-S"; 041776
// lacks execute for others, hence the final T. A mode with no type bits starts with a question
// mark.
TEST(ModeText, Table)
{
    struct {
        mode_t mode;
        const char *text;
    } cases[] = {
        {0104755, "-rwsr-xr-x"}, {041777, "drwxrwxrwt"}, {0102644, "-rw-r-Sr--"},
        {0120777, "lrwxrwxrwx"}, {020620, "crw--w----"}, {060660, "brw-rw----"},
        {010600, "prw-------"},  {0140755, "srwxr-xr-x"}, {041776, "drwxrwxrwT"},
        {0106640, "-rwSr-S---"}, {0, "?---------"},
    };
    for (auto &c : cases)
        EXPECT_STREQ(mode_to_string(c.mode), c.text) << std::oct << c.mode;
}

TEST_F(Tree, CopiesATreeWithItsModesLinksAndSpecialFiles)
{
    mkdir(p("src").c_str(), 0750);
    mkdir(p("src/sub").c_str(), 0700);
    put("src/a", "alpha", 0640);
    // 100000 bytes is more than 64 KiB, so a copier with a buffer of up to that size has to loop,
    // and a lost or repeated block would show.
    put("src/sub/b", std::string(100000, 'b'), 0755);
    link(p("src/a").c_str(), p("src/hard").c_str());
    symlink("a", p("src/link").c_str());
    mkfifo(p("src/fifo").c_str(), 0600);
    std::string err;
    ASSERT_EQ(copy("src", "dst", copy_recurse, &err), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_whole_file(p("dst/a")), "alpha");
    EXPECT_EQ(read_whole_file(p("dst/sub/b")), std::string(100000, 'b'));
    // None of these modes has a write bit for group or others, so umask 022 takes nothing away and
    // they come through exactly even without copy_preserve.
    EXPECT_EQ(st("dst").st_mode & 07777, 0750u);
    EXPECT_EQ(st("dst/sub").st_mode & 07777, 0700u);
    EXPECT_EQ(st("dst/a").st_mode & 07777, 0640u);
    EXPECT_EQ(st("dst/sub/b").st_mode & 07777, 0755u);
    // two links to one file stay two links to one new file
    EXPECT_EQ(st("dst/a").st_ino, st("dst/hard").st_ino);
    // Guards against the opposite error: dst/a must be a new file, not another link to the source.
    EXPECT_NE(st("dst/a").st_ino, st("src/a").st_ino);
    EXPECT_TRUE(S_ISLNK(st("dst/link").st_mode));
    // readlink adds no terminator. The zeroed array and the size of one less than the array leave
    // a NUL after the target.
    char target[16] = {};
    readlink(p("dst/link").c_str(), target, sizeof target - 1);
    EXPECT_STREQ(target, "a");
    EXPECT_TRUE(S_ISFIFO(st("dst/fifo").st_mode));
}

TEST_F(Tree, UmaskAndPreservation)
{
    mkdir(p("src").c_str(), 0777);
    // mkdir's mode went through umask 022 and gave 0755; only chmod brings the directory to 0777,
    // which the two copies below must treat differently.
    chmod(p("src").c_str(), 0777);
    put("src/f", "x", 04755);
    // The access time lies ahead, so that reading the file does not move it.
    struct timespec old_times[2] = {{4102444800, 5000}, {1000000000, 123456789}};
    // Element 0 is the access time and element 1 the modification time. This has to follow put,
    // whose write would set the modification time to now.
    utimensat(AT_FDCWD, p("src/f").c_str(), old_times, 0);
    ASSERT_EQ(copy("src", "plain", copy_recurse), 0);
    EXPECT_EQ(st("plain").st_mode & 07777, 0755u);  // the umask applies without preserve
    inode_table_clear();  // else kept/f becomes a link to plain/f
    ASSERT_EQ(copy("src", "kept", copy_recurse | copy_preserve), 0);
    EXPECT_EQ(st("kept").st_mode & 07777, 0777u);
    // Writing to a file or changing its owner can clear the set-user-ID bit, so a copier that
    // keeps 04755 has to set the mode after those steps.
    EXPECT_EQ(st("kept/f").st_mode & 07777, 04755u);
    EXPECT_EQ(st("kept/f").st_mtim.tv_sec, 1000000000);
    // Nanoseconds are compared because a copier working in microseconds would give 123456000 here
    // and still pass the check on seconds.
    EXPECT_EQ(st("kept/f").st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(st("kept/f").st_atim.tv_sec, 4102444800);
    EXPECT_EQ(st("kept/f").st_atim.tv_nsec, 5000);
}

TEST_F(Tree, RefusalsAndTheirMessages)
{
    mkdir(p("src").c_str(), 0755);
    mkdir(p("src/in").c_str(), 0755);
    put("src/f", "x");
    put("file", "y");
    std::string err;
    // Without copy_recurse a directory is an error, not an empty copy. Each refusal here returns
    // -1, and the whole message is compared, so extra output fails too.
    EXPECT_EQ(copy("src", "x", 0, &err), -1);
    EXPECT_EQ(err, "cp: omitting directory '" + p("src") + "'\n");
    EXPECT_EQ(copy("src/f", "src/f", 0, &err), -1);
    EXPECT_EQ(err, "cp: '" + p("src/f") + "' and '" + p("src/f") + "' are the same file\n");
    EXPECT_EQ(copy("src", "file", copy_recurse, &err), -1);
    EXPECT_EQ(err, "cp: target '" + p("file") + "' is not a directory\n");
    EXPECT_EQ(copy("missing", "x", 0, &err), -1);
    EXPECT_EQ(err, "cp: can't stat '" + p("missing") + "': No such file or directory\n");
    // a directory copied into itself stops at the copy
    EXPECT_EQ(copy("src", "src/in/copy", copy_recurse, &err), -1);
    EXPECT_EQ(err, "cp: recursion detected, omitting directory '" + p("src/in/copy") + "'\n");
    // The destination lies inside the source, so the copier meets its own output on reaching
    // src/in. It leaves out that directory only: f is still copied, though the call as a whole
    // returns -1.
    EXPECT_EQ(read_whole_file(p("src/in/copy/f")), "x");
}

TEST_F(Tree, ReplacementAndLinks)
{
    put("a", "new");
    put("b", "old");
    // an existing destination is replaced
    EXPECT_EQ(copy("a", "b", 0), 0);
    EXPECT_EQ(read_whole_file(p("b")), "new");
    // interactive: a "no" on stdin keeps it and returns 0
    put("b", "old");
    inode_table_clear();  // as in a new cp run: a remembered a -> b would keep b as it is
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The blanks before the n show that leading white space is skipped before the answer is
    // judged.
    ASSERT_EQ(write(fds[1], "  n\n", 4), 4);
    close(fds[1]);
    // The question is answered from standard input, so the pipe takes the place of descriptor 0
    // for one call. The write end is already closed, so a reader that wants more gets end of file
    // and does not hang.
    int saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    // The end-of-file flag belongs to the stdin stream, not to the descriptor, so dup2 does not
    // reset it. Left set by an earlier read, it could make the answer look like empty input.
    clearerr(stdin);
    std::string err;
    EXPECT_EQ(copy("a", "b", copy_interactive, &err), 0);
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
    EXPECT_EQ(err, "cp: overwrite '" + p("b") + "'? ");
    EXPECT_EQ(read_whole_file(p("b")), "old");
    EXPECT_EQ(copy("a", "hard", copy_hard_link), 0);
    EXPECT_EQ(st("hard").st_ino, st("a").st_ino);
    EXPECT_EQ(copy("a", "sym", copy_symlink), 0);
    EXPECT_TRUE(S_ISLNK(st("sym").st_mode));
    EXPECT_EQ(copy("missing", "dangling", copy_symlink), 0);  // a link to nothing may be made
    // a fifo without recursion is read from: opened for writing elsewhere first
    mkfifo(p("fifo").c_str(), 0600);
    // Opening a FIFO for reading waits until another side opens it for writing, so the writer must
    // be a second process; in a single one, either open would block for good.
    pid_t pid = fork();
    if (pid == 0) {
        int w = open(p("fifo").c_str(), O_WRONLY);
        (void)!write(w, "piped", 5);
        // _exit skips the exit handlers and stdio buffers inherited from the test program, which
        // would otherwise run or be flushed twice.
        _exit(0);
    }
    EXPECT_EQ(copy("fifo", "fromfifo", 0), 0);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(read_whole_file(p("fromfifo")), "piped");
    // Without copy_recurse the FIFO's data is copied into a regular file; the tree test above,
    // with the flag, gets a new FIFO from the same kind of source.
    EXPECT_TRUE(S_ISREG(st("fromfifo").st_mode));
}

// The first character after blanks decides, in either case: "\tyx" is a yes and "ny" a no. A
// newline ends the search, so an empty line is a no and the next line is not taken as the answer.
TEST(AskYesNo, Answers)
{
    struct {
        const char *input;
        bool yes;
    } cases[] = {{"  yes\n", true}, {"Y\n", true}, {"\tyx\n", true}, {"ny\n", false},
                 {"\n", false},     {"", false},    {" n\n", false}};
    for (auto &c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], c.input, strlen(c.input)), ssize_t(strlen(c.input)));
        // This second line shows whether too much was read. For the empty input it is itself the
        // answer, starting with r and so a no, which is why the check on what is left is skipped
        // there.
        ASSERT_EQ(write(fds[1], "rest", 4), 4);
        close(fds[1]);
        int saved = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
        clearerr(stdin);
        EXPECT_EQ(ask_yes_no(), c.yes) << c.input;
        if (*c.input) {  // the line is read to its end, no further
            char rest[8] = {};
            // stdio may already have moved "rest" from the pipe into its buffer, so the check has
            // to read through stdin; a read on descriptor 0 could find nothing.
            EXPECT_NE(fgets(rest, sizeof rest, stdin), nullptr);
            EXPECT_STREQ(rest, "rest") << c.input;
        }
        dup2(saved, 0);
        close(saved);
        clearerr(stdin);
    }
}

namespace {

// Passed through the walker's data pointer. An entry in seen is a letter for the callback, the
// depth and the path, such as "f2 /tmp/x/s/f"; skip names the directory that log_dir answers with
// 2.
struct visit_log {
    std::vector<std::string> seen;
    std::string skip;
};

// The f stands for the callback, not for a regular file: symbolic links that are not followed
// arrive here too. Returning 1 means success.
int log_file(const char *path, struct stat *, void *data, int depth)
{
    static_cast<visit_log *>(data)->seen.push_back("f" + std::to_string(depth) + " " + path);
    return 1;
}

// The directory is logged before the 2 is returned, so a skipped directory still appears in seen
// and only its contents are missing.
int log_dir(const char *path, struct stat *, void *data, int depth)
{
    auto *log = static_cast<visit_log *>(data);
    log->seen.push_back("d" + std::to_string(depth) + " " + path);
    return log->skip == path ? 2 : 1;
}

} // namespace

TEST_F(Tree, WalkOrderAndLinks)
{
    mkdir(p("t").c_str(), 0755);
    mkdir(p("t/s").c_str(), 0755);
    put("t/s/f", "");
    symlink("s", p("t/l").c_str());
    symlink("nothing", p("t/dangling").c_str());
    // Directory order is up to the file system, so the entries are sorted before comparing. That
    // loses the visiting order, which is why it is checked by a separate walk below.
    auto walk = [&](int flags, const std::string &skip = "") {
        visit_log log;
        log.skip = skip;
        fd_capture capture(2);
        int r = walk_tree(p("t").c_str(), flags, log_file, log_dir, &log, 0);
        std::string err = capture.finish();
        std::sort(log.seen.begin(), log.seen.end());
        return std::make_pair(r, log.seen);
    };
    std::string t = p("t");
    auto after = walk(walk_recurse | walk_dir_after | walk_dangling);
    EXPECT_EQ(after.first, 1);
    // Neither link is followed here, so l is a plain entry at depth 1 and s/f is reached once
    // only, through the real directory.
    EXPECT_EQ(after.second, (std::vector<std::string>{"d0 " + t, "d1 " + t + "/s", "f1 " + t + "/dangling",
                                                     "f1 " + t + "/l", "f2 " + t + "/s/f"}));
    // directories after their contents
    visit_log order;
    walk_tree(t.c_str(), walk_recurse | walk_dir_after, log_file, log_dir, &order, 0);
    auto pos = [&](const std::string &s) {
        return std::find(order.seen.begin(), order.seen.end(), s) - order.seen.begin();
    };
    EXPECT_LT(pos("f2 " + t + "/s/f"), pos("d1 " + t + "/s"));
    EXPECT_EQ(order.seen.back(), "d0 " + t);
    // following links: l is a directory now; the dangling one fails and is reported
    auto follow = walk(walk_recurse | walk_follow);
    // One failure makes the whole result 0 but does not end the walk: l/f is still visited, at
    // depth 2, as l now counts as a directory.
    EXPECT_EQ(follow.first, 0);
    EXPECT_NE(std::find(follow.second.begin(), follow.second.end(), "f2 " + t + "/l/f"),
              follow.second.end());
    // 2 from the directory callback: not descended
    auto skipped = walk(walk_recurse | walk_dangling, t + "/s");
    // A 2 from the directory callback is a choice and not a failure, so the result stays 1.
    EXPECT_EQ(skipped.first, 1);
    EXPECT_EQ(std::count(skipped.second.begin(), skipped.second.end(), "f2 " + t + "/s/f"), 0);
    // without recursion only the top
    auto top = walk(0);
    EXPECT_EQ(top.second, (std::vector<std::string>{"d0 " + t}));
}

namespace {

struct swap_request {
    std::string victim, outside;
    std::vector<std::string> seen;
};

// Swaps the victim for a link to another directory from inside its own callback. By then the
// walker has already examined it as a directory but has not yet read its contents, which is the
// moment the test needs.
int swap_on_visit(const char *path, struct stat *, void *data, int)
{
    auto *req = static_cast<swap_request *>(data);
    req->seen.push_back(path);
    if (req->victim == path) {
        std::filesystem::remove_all(path);
        symlink(req->outside.c_str(), path);
    }
    return 1;
}

// fn's result, with what it reported on stderr in *err.
template <typename fn_t> int captured(fn_t fn, std::string *err)
{
    // The redirection begins before fn runs and is finished before its result is returned, so *err
    // holds just what fn wrote.
    fd_capture capture(2);
    int r = fn();
    *err = capture.finish();
    return r;
}

// message is a printf format for the path, "" when nothing at all may be reported.
void expect_report(const std::string &err, const char *message, const std::string &path)
{
    // The message serves as a format with the path as its only argument. snprintf cuts the result
    // at 511 characters, so the temporary paths must stay short.
    char expected[512];
    snprintf(expected, sizeof expected, message, path.c_str());
    // A message needs only to occur somewhere in the output, so other reports may surround it. An
    // empty one demands complete silence.
    if (*message) {
        EXPECT_NE(err.find(expected), std::string::npos) << err;
    } else {
        EXPECT_EQ(err, "") << path;
    }
}

} // namespace

TEST_F(Tree, WalkNeverFollowsADirectorySwappedForALink)
{
    mkdir(p("o").c_str(), 0755);
    put("o/secret", "");
    mkdir(p("t").c_str(), 0755);
    mkdir(p("t/s").c_str(), 0755);
    swap_request req{p("t/s"), p("o"), {}};
    std::string err;
    int r = captured([&] { return walk_tree(p("t").c_str(), walk_recurse, swap_on_visit, swap_on_visit, &req, 0); },
                     &err);
    // t/s was a directory when examined and a link when it was to be entered. The walker must
    // notice, count it as a failure and name it on stderr, without listing anything below o.
    EXPECT_EQ(r, 0);
    for (const auto &s : req.seen)
        EXPECT_EQ(s.find("secret"), std::string::npos) << s;
    EXPECT_NE(err.find(p("t/s")), std::string::npos) << err;
}

TEST_F(Tree, RemovePathCases)
{
    current_applet = "rm";
    struct remove_case {
        const char *name;
        int flags;
        int result;
        const char *message;  // a part of stderr; "" for nothing at all
        bool gone;
    };
    // The flags change what counts as failure: a missing path is an error unless remove_force is
    // given, and a directory needs remove_recursive. dlink needs no flag though it points to a
    // directory, because the link itself is what is removed.
    const remove_case cases[] = {
        {"missing", remove_force, 0, "", true},
        {"missing", 0, -1, "rm: can't remove '%s': No such file or directory", true},
        {"d", 0, -1, "rm: %s: is a directory", false},
        {"d", remove_recursive, 0, "", true},
        {"f", 0, 0, "", true},
        {"dlink", 0, 0, "", true},
    };
    for (const auto &c : cases) {
        mkdir(p("d").c_str(), 0755);
        mkdir(p("d/e").c_str(), 0500);
        put("d/e/g", "");
        mkdir(p("o").c_str(), 0755);
        put("o/keep", "");
        symlink(p("o").c_str(), p("d/out").c_str());
        symlink(p("o").c_str(), p("dlink").c_str());
        put("f", "x", 0444);
        std::string path = p(c.name), err;
        int r = captured([&] { return remove_path(path.c_str(), c.flags); }, &err);
        EXPECT_EQ(r, c.result) << c.name;
        expect_report(err, c.message, path);
        // Only ENOENT counts as gone, so a permission error is not taken for a removal. access
        // follows links, but dlink leads to o, which exists, so a surviving dlink is noticed.
        EXPECT_EQ(access(path.c_str(), F_OK) != 0 && errno == ENOENT, c.gone) << c.name;
        // a link to an outside directory goes, never what it points to
        EXPECT_EQ(access(p("o/keep").c_str(), F_OK), 0) << c.name;
        std::error_code ec;
        for (const char *n : {"d", "o", "dlink", "f"}) {
            // Entries cannot be removed from a directory without write permission, so d/e gets it
            // back first. The next case builds the same names again and must not find leftovers.
            chmod(p("d/e").c_str(), 0755);
            std::filesystem::remove_all(p(n), ec);
        }
    }
}

TEST_F(Tree, RemovePathAsksAndAnswersFromStdin)
{
    current_applet = "rm";
    mkdir(p("d").c_str(), 0755);
    put("d/a", "");
    put("d/b", "");
    // descend: yes; d/a: yes; d/b: no; remove d: yes (fails, not empty)
    std::vector<std::string> names;
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const char answers[] = "y\ny\nn\ny\n";
    // The size leaves out the terminating NUL, so the pipe holds exactly four answers of two bytes
    // each.
    ASSERT_EQ(write(pipefd[1], answers, sizeof answers - 1), ssize_t(sizeof answers - 1));
    close(pipefd[1]);
    int saved = dup(0);
    dup2(pipefd[0], 0);
    close(pipefd[0]);
    clearerr(stdin);
    std::string err;
    int r = captured([&] { return remove_path(p("d").c_str(), remove_recursive | remove_interactive); },
                     &err);
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
    // One file was kept, so removing d itself fails although that question was answered with yes.
    // A directory is asked about twice: before its contents and again after them.
    EXPECT_EQ(r, -1);
    EXPECT_NE(err.find("rm: descend into directory '" + p("d") + "'? "), std::string::npos) << err;
    EXPECT_NE(err.find("rm: remove directory '" + p("d") + "'? "), std::string::npos) << err;
    EXPECT_NE(err.find("can't remove '" + p("d") + "': Directory not empty"), std::string::npos) << err;
    // which one of a and b was asked first depends on the directory order
    bool a_gone = access(p("d/a").c_str(), F_OK) != 0, b_gone = access(p("d/b").c_str(), F_OK) != 0;
    // The answers for the two files are one yes and one no, so exactly one file is left whichever
    // was asked about first.
    EXPECT_NE(a_gone, b_gone);
}

TEST_F(Tree, MkdirWithParents)
{
    current_applet = "mkdir";
    // A mode of -1 means none was given and the umask decides, so 0777 becomes 0755. A made_mode
    // of 0 leaves out the check of the mode.
    struct mkdir_case {
        const char *path;
        int mode;
        int flags;
        int result;
        const char *message;
        mode_t made_mode;  // of the path afterwards when result is 0
    };
    // The order matters, as directories stay from case to case: the first a/b/c creates the path,
    // the second accepts it because of mkdir_parents, and the third fails without that flag. The
    // row with repeated slashes must still find x, y and z.
    const mkdir_case cases[] = {
        {".", -1, 0, 0, "", 0},
        {"a/b/c", -1, mkdir_parents, 0, "", 0755},
        {"a/b/c", -1, mkdir_parents, 0, "", 0755},   // already there
        {"a/b/c", -1, 0, -1, "mkdir: can't create directory '%s': File exists", 0},
        {"x//y///z/", 0700, mkdir_parents, 0, "", 0700},
        {"m", 01751, 0, 0, "", 01751},
        {"file/sub", -1, mkdir_parents, -1, "mkdir: can't create directory '%s': File exists", 0},
        {"no/parent", -1, 0, -1, "mkdir: can't create directory '%s': No such file or directory", 0},
    };
    put("file", "");
    for (const auto &c : cases) {
        std::string path = c.path[0] == '.' ? c.path : p(c.path), err;
        int r = captured([&] { return mkdir_with_parents(path.c_str(), c.mode, c.flags); }, &err);
        EXPECT_EQ(r, c.result) << c.path;
        // a leading component in the way is named itself
        expect_report(err, c.message, strcmp(c.path, "file/sub") ? path : p("file"));
        if (c.result == 0 && c.made_mode) {
            EXPECT_EQ(st(c.path).st_mode & 07777, c.made_mode) << c.path;
        }
    }
    // parents are made so the user can always descend, whatever the umask
    umask(0777);
    // With everything masked, a plain mkdir would give u mode 0 and v could not be made inside it.
    // The parent gets write and search for its owner (0300) regardless, while v, the directory
    // asked for, ends with 0777 & ~0777 = 0.
    EXPECT_EQ(mkdir_with_parents(p("u/v").c_str(), -1, mkdir_parents), 0);
    umask(022);
    EXPECT_EQ(st("u").st_mode & 0300, 0300u);
    EXPECT_EQ(st("u/v").st_mode & 0777, 0u);
}

// The table is not cleared between the calls, so the second finds f remembered as already copied
// to d/f, which is also its destination. Removing d/f to link it to the remembered copy would lose
// the data; the size of 4 shows that it survived.
TEST_F(Tree, SameSourceTwiceKeepsTheCopy)
{
    put("f", "data");
    mkdir(p("d").c_str(), 0755);
    EXPECT_EQ(copy("f", "d/f", copy_preserve | copy_recurse), 0);
    EXPECT_EQ(copy("f", "d/f", copy_preserve | copy_recurse), 0);
    EXPECT_EQ(st("d/f").st_size, 4);
}

TEST_F(Tree, WalkReportsAFileSystemLoopOnlyWhileFollowingLinks)
{
    current_applet = "find";
    mkdir(p("t").c_str(), 0755);
    mkdir(p("t/a").c_str(), 0755);
    put("t/a/f", "");
    // A relative target is resolved from the directory that holds the link, so ".." in t/a leads
    // to t. Both links thus lead to a directory that the walk is still inside.
    symlink("..", p("t/a/up").c_str());   // back to t
    symlink(".", p("t/a/self").c_str());  // to a itself
    std::string t = p("t");
    auto walk = [&](int flags, std::string *err) {
        visit_log log;
        fd_capture capture(2);
        int r = walk_tree(t.c_str(), flags, log_file, log_dir, &log, 0);
        *err = capture.finish();
        std::sort(log.seen.begin(), log.seen.end());
        return std::make_pair(r, log.seen);
    };
    for (int order : {0, int(walk_dir_after)}) {
        std::string err;
        auto followed = walk(walk_recurse | walk_follow | order, &err);
        EXPECT_EQ(followed.first, 0);
        // the loop entries are neither visited nor entered; the rest is
        EXPECT_EQ(followed.second, (std::vector<std::string>{"d0 " + t, "d1 " + t + "/a", "f2 " + t + "/a/f"}));
        expect_report(err, "find: '%s': file system loop", t + "/a/up");
        expect_report(err, "find: '%s': file system loop", t + "/a/self");
        // walk_quiet silences the report only: the loop still makes the result 0.
        auto quiet = walk(walk_recurse | walk_follow | walk_quiet | order, &err);
        EXPECT_EQ(quiet.first, 0);
        EXPECT_EQ(err, "");
    }
    // links not followed: they are plain entries and nothing is a loop
    std::string err;
    auto plain = walk(walk_recurse, &err);
    EXPECT_EQ(plain.first, 1);
    // The five are t, a, f and the two links, each of which is now an ordinary entry.
    EXPECT_EQ(plain.second.size(), 5u);
    EXPECT_EQ(err, "");
    // two links to one directory that is not an ancestor are no loop
    mkdir(p("u").c_str(), 0755);
    mkdir(p("u/d").c_str(), 0755);
    put("u/d/g", "");
    symlink("d", p("u/l1").c_str());
    symlink("d", p("u/l2").c_str());
    visit_log log;
    EXPECT_EQ(walk_tree(p("u").c_str(), walk_recurse | walk_follow, log_file, log_dir, &log, 0), 1);
    // g is reached through d, l1 and l2, so three times. A check that remembered every directory
    // ever seen, and not just the current ancestors, would find it once.
    EXPECT_EQ(std::count_if(log.seen.begin(), log.seen.end(),
                            [](const std::string &s) { return s.size() > 2 && s.substr(s.size() - 2) == "/g"; }),
              3);
}

namespace {

// Returns 0 for the path in skip and 1 for others; 0 tells the walker not to enter that directory.
int refuse_named(const char *path, struct stat *, void *data, int)
{
    return static_cast<visit_log *>(data)->skip != path;
}

} // namespace

TEST_F(Tree, WalkPrunedLeavesOutContentsInEitherOrder)
{
    mkdir(p("t").c_str(), 0755);
    mkdir(p("t/s").c_str(), 0755);
    put("t/s/f", "");
    put("t/g", "");
    std::string t = p("t");
    // log_dir answers 2 for the same path, but with walk_dir_after it is called once the contents
    // are done. In that order only refuse_named can keep t/s/f out, while t/s itself is still
    // visited.
    for (int order : {0, int(walk_dir_after)}) {
        visit_log log;
        log.skip = t + "/s";
        EXPECT_EQ(walk_tree_pruned(t.c_str(), walk_recurse | order, log_file, log_dir, refuse_named, &log, 0), 1);
        std::sort(log.seen.begin(), log.seen.end());
        EXPECT_EQ(log.seen, (std::vector<std::string>{"d0 " + t, "d1 " + t + "/s", "f1 " + t + "/g"})) << order;
    }
}

namespace {

// "<type><depth> <x examined, - type only> <path>"
int note_examined(const char *path, struct stat *st, void *data, int depth)
{
    char type = S_ISDIR(st->st_mode) ? 'd' : S_ISREG(st->st_mode) ? 'f' : S_ISLNK(st->st_mode) ? 'l'
              : S_ISFIFO(st->st_mode) ? 'p' : '?';
    static_cast<std::vector<std::string> *>(data)->push_back(std::string(1, type) + std::to_string(depth) +
                                                            (st->st_nlink ? " x " : " - ") + path);
    return 1;
}

} // namespace

TEST_F(Tree, WalkTypeOnlyExaminesDirectoriesAndFollowedLinksOnly)
{
    mkdir(p("t").c_str(), 0755);
    mkdir(p("t/s").c_str(), 0755);
    put("t/s/f", "12345");
    put("top", "123");
    symlink("s", p("t/l").c_str());
    mkfifo(p("t/p").c_str(), 0644);
    std::string t = p("t");
    auto walk = [&](const std::string &top, int flags) {
        std::vector<std::string> seen;
        EXPECT_EQ(walk_tree(top.c_str(), walk_recurse | walk_type_only | flags, note_examined, note_examined, &seen, 0),
                  1);
        std::sort(seen.begin(), seen.end());
        return seen;
    };
    // Only the two directories carry an x. The file, the link and the FIFO are reported by type
    // alone, which spares a call to examine each of them.
    EXPECT_EQ(walk(t, 0), (std::vector<std::string>{"d0 x " + t, "d1 x " + t + "/s", "f2 - " + t + "/s/f",
                                                   "l1 - " + t + "/l", "p1 - " + t + "/p"}));
    // a followed link is examined, and what it leads to is a directory
    EXPECT_EQ(walk(t, walk_follow), (std::vector<std::string>{"d0 x " + t, "d1 x " + t + "/l", "d1 x " + t + "/s",
                                                             "f2 - " + t + "/l/f", "f2 - " + t + "/s/f",
                                                             "p1 - " + t + "/p"}));
    // the top is always examined
    EXPECT_EQ(walk(p("top"), 0), (std::vector<std::string>{"f0 x " + p("top")}));
}
