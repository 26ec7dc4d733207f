/*
 * Tests the account-file code at three levels: line parsers fed from memory streams, lookups of
 * passwd, group and shadow entries, and the rewriters that replace such files. Lookups read fixed
 * paths under /etc, so those tests run in a child with a tmpfs mounted there, while most rewriter
 * tests use a temporary directory made for each test. The applet name is process-wide state that
 * selects a rewriter's action and prefixes its messages, so helpers set it before a call and put
 * it back afterwards. Fatal exits, foreign locks, size limits and competing writers need further
 * forked children, which report through their exit status.
 */
#include "capture.h"
#include "child.h"
#include "framework/applet.h"
#include "support/accounts.h"
#include "support/diagnostics.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// An existing file is truncated and refilled under the same inode, so 0644 (less the umask)
// matters only for a new one. The ASSERTs return from this helper alone: a failure marks the test
// as failed, but the caller carries on.
void put_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
}

// lstat looks at the name itself, so a dangling symbolic link counts as existing. An error of
// another kind than a missing name also reads as absent.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Days since the epoch in UTC, the unit of shadow's last-change field: 1641600000 seconds / 86400
// gives "19000".
std::string today()
{
    return std::to_string(time(nullptr) / 86400);
}

// Exit status by which the child says that the mounts could not be set up. It must differ from 0
// and from the 101 that run_in_child uses for gtest failures, or a machine without the privilege
// would look passed or failed instead of skipped.
constexpr int no_namespace = 77;

// Runs body in a child whose /etc is a fresh tmpfs holding files, in a mount namespace of
// its own: the machine's account files are never read or written.
void with_private_etc(const std::vector<std::pair<std::string, std::string>> &files,
                      const std::function<void()> &body)
{
    // The body runs in a forked copy of the process, so changes it makes to captured variables are
    // lost to the parent. What comes back is the exit status and the text on stderr; failed
    // expectations inside arrive as status 101.
    outcome o = run_in_child([&] {
        // The order matters. The child first gets its own mount table, then marks the whole tree
        // private so that later mounts do not propagate back to the parent's namespace, and only
        // then covers /etc. Each call returns nonzero on failure, so the chain stops at the first
        // one that fails.
        if (unshare(CLONE_NEWNS) || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755"))
            _exit(no_namespace);
        // Files are written in list order with truncation, so when a name occurs twice the later
        // text is the one that stays. OwnerTexts relies on this to replace entries of sample_etc.
        for (auto &f : files)
            put_file("/etc/" + f.first, f.second);
        body();
    });
    // The skip has to be issued here in the parent, since a skip recorded in the child would not
    // reach this test's result.
    if (o.status == no_namespace)
        GTEST_SKIP() << "a private mount namespace needs root";
    EXPECT_EQ(o.status, 0) << o.err;
}

// The entries double as edge cases: a comment, a passwd line starting with a blank, an empty
// shell, a name longer than the name cache keeps, and two groups sharing gid 1000. bob is also
// listed in carol's group and in staff, which the group list tests count on; changing a line here
// shifts the expected values of several tests.
const std::vector<std::pair<std::string, std::string>> sample_etc = {
    {"passwd", "root:x:0:0:root:/root:/bin/bash\n"
               "# a comment\n"
               " daemon:x:1:1::/:/bin/false\n"
               "bob:x:1000:1000:Bob,,,:/home/bob:/bin/sh\n"
               "carol:x:1001:1001::/home/carol:\n"
               "averyveryverylongusernamethatgoesonandon:x:1002:100::/:/bin/sh\n"},
    {"group", "root:x:0:\n"
              "users:x:100:bob,carol\n"
              "bob:x:1000:\n"
              "carol:x:1001:bob\n"
              "staff:x:50:carol,bob\n"
              "bobalias:x:1000:bob\n"},
    {"shadow", "root:$1$salt$hash:19000:0:99999:7:::\n"
               "bob:!:19001::::::\n"},
};

// Gives each rewriter test its own directory, so the "+" copies and "-" backups made beside a file
// cannot meet those of another test.
struct account_fixture : ::testing::Test {
    std::string dir;

    // mkdtemp writes the final name into its argument, hence the local array. dir is set only
    // after success, and gtest does not run the test body when an ASSERT fails here.
    void SetUp() override
    {
        char tmpl[] = "/tmp/kv-accounts-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        current_applet = "korvane";
        log_targets = log_to_stderr;
        exit_delay = 0;
    }
    // gtest calls this even when the body stopped at an ASSERT. The error_code overload keeps a
    // failed removal from throwing, and the applet name is reset for tests that returned before
    // restoring it themselves.
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        current_applet = "korvane";
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }

    // update_account_file under an applet name; its diagnostics are returned in *err.
    int update_as(const char *applet, const std::string &file, const char *name, const char *text,
                  std::string *err = nullptr)
    {
        // The name decides what the rewriter does with the same arguments: passwd replaces the
        // second field, deluser drops the entry, adduser appends one. It also starts the
        // diagnostics that the tests compare in full.
        current_applet = applet;
        // From here to finish() descriptor 2 is a pipe. There must be no early return in between,
        // because finish() is what puts the real stderr back.
        fd_capture capture(2);
        int r = update_account_file(file.c_str(), name, text);
        std::string e = capture.finish();
        current_applet = "korvane";
        if (err)
            *err = e;
        return r;
    }
};
using Accounts = account_fixture;

// ---- the line parsers ----

std::string show(const struct passwd &pw)
{
    // Fields are joined with '|' rather than ':' so that a separator left inside a field stands
    // out. An empty field leaves two bars together: "a::0:0:::" becomes "a||0|0|||".
    return std::string(pw.pw_name) + "|" + pw.pw_passwd + "|" + std::to_string(pw.pw_uid) + "|" +
           std::to_string(pw.pw_gid) + "|" + pw.pw_gecos + "|" + pw.pw_dir + "|" + pw.pw_shell;
}

// Walks gr_mem up to its null terminator, so the parser has to supply one even for an empty list.
// A group without members ends in a bare bar, as in "g||5|".
std::string show(const struct group &gr)
{
    std::string s = std::string(gr.gr_name) + "|" + gr.gr_passwd + "|" + std::to_string(gr.gr_gid) + "|";
    for (char **m = gr.gr_mem; *m; m++)
        s += std::string(m == gr.gr_mem ? "" : ",") + *m;
    return s;
}

// Prints the seven numeric fields in file order. A field left empty in the line is expected as -1,
// so "bob:h:::::::" shows as "bob|h" followed by seven times "|-1".
std::string show(const struct spwd &sp)
{
    std::string s = std::string(sp.sp_namp) + "|" + sp.sp_pwdp;
    for (int32_t v : {sp.sp_lstchg, sp.sp_min, sp.sp_max, sp.sp_warn, sp.sp_inact, sp.sp_expire, sp.sp_flag})
        s += "|" + std::to_string(v);
    return s;
}

// Every entry the reader returns from text, shown one a line; "ERR n" for another result.
template <typename R>
std::string read_all_entries(account_line_parser parser, const std::string &text, size_t size = 256)
{
    // The stream is opened for reading only, so the const_cast does not lead to a write into the
    // string. text must outlive the stream, which reads straight from its memory.
    FILE *stream = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    std::vector<char> buffer(size);
    R record;
    std::string out;
    int r;
    // A result of 0 means a record was filled in; lines the parser refuses are passed over inside
    // the reader and do not end the loop. The record is turned into text at once because the next
    // call reuses the same buffer.
    while ((r = account_file_next_entry(parser, &record, buffer.data(), size, stream)) == 0)
        out += show(record) + "\n";
    fclose(stream);
    // ENOENT is the normal end of input and adds nothing, so a table row that expects an empty
    // string states that each line was refused and that the end was still reached without an
    // error.
    if (r != ENOENT)
        out += "ERR " + std::to_string(r) + "\n";
    return out;
}

TEST(AccountParser, PasswdLines)
{
    // With more than 300 characters this line cannot fit the 256-byte buffer. The row using it
    // checks that the whole line is dropped, with its tail not taken for a new line, and that the
    // entry after it is still found.
    std::string long_line = "long:x:1:1:" + std::string(300, 'g') + ":/:/bin/sh\n";
    // 255 characters fill the 256-byte buffer exactly; one more does not fit.
    std::string exact = "fit:x:1:1:" + std::string(255 - 15, 'g') + ":/:/x";
    // The fixed parts are "over:x:1:1:" (11) and ":/:/x" (5), so 240 letters make 256 characters,
    // and the terminating NUL would need a 257th byte. The "fit" line has fixed parts of 10 and 5,
    // giving 255 characters plus the NUL.
    std::string over = "over:x:1:1:" + std::string(256 - 16, 'g') + ":/:/x";
    // Rows that expect no entry cover a missing field, an empty, negative or half-numeric uid, and
    // lines opening with '#', a blank, a tab or a carriage return. The id limit is that of 32
    // bits: 4294967295 is read, 4294967296 is refused rather than wrapped to 0.
    struct {
        std::string text, entries;
    } cases[] = {
        {"bob:x:1000:1000:Bob:/home/bob:/bin/sh\n", "bob|x|1000|1000|Bob|/home/bob|/bin/sh\n"},
        {"a:x:1:2:g:/h:/bin/sh -c x:y\n", "a|x|1|2|g|/h|/bin/sh -c x:y\n"},  // the shell is the rest
        {"a::0:0:::\n", "a||0|0|||\n"},
        {"no-newline:x:3:4:::/s", "no-newline|x|3|4|||/s\n"},
        {long_line + "next:x:5:5:::\n", "next|x|5|5|||\n"},
        {exact + "\n" + over + "\n" + exact, "fit|x|1|1|" + std::string(240, 'g') + "|/|/x\n" +
                                              "fit|x|1|1|" + std::string(240, 'g') + "|/|/x\n"},
        {"#c:x:1:1:::\n\n \tb:x:1:1:::\n\rc:x:1:1:::\nok:x:1:1:::\n", "ok|x|1|1|||\n"},
        {"a:x:1\nb:x:1:2\nc:x::1:::\nd:x:-1:1:::\ne:x:1x:1:::\nf:x:1:1::\n", ""},
        {"big:x:4294967295:4294967296:::\nmax:x:4294967295:0:::\n", "max|x|4294967295|0|||\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(read_all_entries<struct passwd>(passwd_line_parser, c.text), c.entries) << c.text;
}

TEST(AccountParser, GroupLines)
{
    // The names m0 to m39 with their commas take 149 characters, so the line with its NUL takes
    // 158 bytes. The 41 pointers, counting the closing null, add 164 bytes at 4 each or 328 at 8
    // each: too much for 256 bytes either way, but well inside 1024.
    std::string many;
    for (int i = 0; i < 40; i++)
        many += (i ? ",m" : "m") + std::to_string(i);
    // A bad member list refuses the whole line instead of yielding a shortened list: an empty name
    // between, before or after commas, or a blank inside the list, is enough.
    struct {
        std::string text, entries;
        size_t size;
    } cases[] = {
        {"x:y\ng::5:\n", "g||5|\n", 256},  // 'x:y' has no gid
        {"g:x:5:a,b,c\n", "g|x|5|a,b,c\n", 256},
        {"g:x:5:a,,b\ng:x:6:a, b\ng:x:7:,a\ng:x:8:a,\ng:x:9 \n", "", 256},
        {"g:x:5:one\n", "g|x|5|one\n", 256},
        // 40 member pointers do not fit after the line in 256 bytes on any build.
        {"big:x:1:" + many + "\nsmall:x:2:a\n", "small|x|2|a\n", 256},
        {"big:x:1:" + many + "\n", "big|x|1|" + many + "\n", 1024},
    };
    for (auto &c : cases)
        EXPECT_EQ(read_all_entries<struct group>(group_line_parser, c.text, c.size), c.entries) << c.text;
}

TEST(AccountParser, GroupMembersAreAlignedInsideTheBuffer)
{
    // Each longer name moves the end of the line by one byte, so the pointer array behind it needs
    // a different amount of padding.
    for (std::string name : {"g", "gg", "ggg", "gggg", "ggggg"}) {
        std::string text = name + ":x:1:a,b\n";
        FILE *stream = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        // The array is larger than the 256 bytes reported to the reader, and the checks below use
        // the reported size, so pointers placed in the extra 44 bytes would be noticed.
        char buffer[300];
        struct group gr;
        ASSERT_EQ(account_file_next_entry(group_line_parser, &gr, buffer, 256, stream), 0);
        fclose(stream);
        auto at = reinterpret_cast<uintptr_t>(gr.gr_mem);
        EXPECT_EQ(at % alignof(char *), 0u);
        // Without its newline the line has text.size() - 1 characters, so its NUL sits at exactly
        // that offset. For "g:x:1:a,b" that is offset 9, and the pointer array has to start later
        // or it would overwrite the last name.
        EXPECT_GT(at, reinterpret_cast<uintptr_t>(buffer + text.size() - 1));
        // Room for three pointers: a, b and the terminating null.
        EXPECT_LE(at + 3 * sizeof(char *), reinterpret_cast<uintptr_t>(buffer + 256));
    }
}

TEST(AccountParser, ShadowLines)
{
    // A valid line has exactly nine fields, which is eight colons. Unlike the passwd shell, the
    // last field does not take the rest of the line, so extra text or another colon refuses the
    // entry.
    struct {
        std::string text, entries;
    } cases[] = {
        {"bob:old:15000:0:99999:7:::\n", "bob|old|15000|0|99999|7|-1|-1|-1\n"},
        {"bob:h:::::::\n", "bob|h|-1|-1|-1|-1|-1|-1|-1\n"},
        {"bob:h:1:2:3:4:5:6:7\n", "bob|h|1|2|3|4|5|6|7\n"},
        {"bob:h:-1:::::: \n", ""},                   // text after the ninth field
        {"bob:h:1:2:3:4:5:6:7:8\n", ""},             // a tenth field
        {"bob:h:1:2\nbob:h\nbob:h:1x:::::\n", ""},   // too few fields, a bad number
        {"bob:h:1;2:3:4:5:6:7\n", ""},               // a separator other than ':'
        {"bob:h:99999999999:::::\n", ""},
    };
    for (auto &c : cases)
        EXPECT_EQ(read_all_entries<struct spwd>(shadow_line_parser, c.text), c.entries) << c.text;
}

TEST(AccountParser, SmallBufferAndReadErrors)
{
    std::string text = "bob:x:1:1:::\n";
    FILE *stream = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    char buffer[256];
    struct passwd pw;
    errno = 0;
    // 255 is one byte below the smallest buffer the reader accepts. It has to refuse before
    // touching the stream: the position stays 0, and the next call with 256 bytes still gets the
    // first line.
    EXPECT_EQ(account_file_next_entry(passwd_line_parser, &pw, buffer, 255, stream), ERANGE);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(ftell(stream), 0) << "nothing read";
    EXPECT_EQ(account_file_next_entry(passwd_line_parser, &pw, buffer, 256, stream), 0);
    EXPECT_EQ(account_file_next_entry(passwd_line_parser, &pw, buffer, 256, stream), ENOENT);
    fclose(stream);

    // Opening a directory for reading succeeds and the error shows up at the first read. The
    // reader answers ERANGE there, which keeps a read error distinct from the ENOENT of a normal
    // end.
    FILE *dir = fopen("/", "r");  // reading a directory fails with EISDIR
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(account_file_next_entry(passwd_line_parser, &pw, buffer, 256, dir), ERANGE);
    fclose(dir);
}

// ---- lookups, in a private /etc ----

TEST(AccountLookup, ReentrantLookups)
{
    with_private_etc(sample_etc, [] {
        struct passwd pw, *pwp;
        struct group gr, *grp;
        struct spwd sp, *spp;
        char buffer[256];
        // These lookups report in two ways. A return of 0 with a null result means the file was
        // searched and has no such entry, while a nonzero return is an error, also with a null
        // result. On success the result points at the caller's own record.
        EXPECT_EQ(passwd_by_name_r("bob", &pw, buffer, sizeof buffer, &pwp), 0);
        ASSERT_EQ(pwp, &pw);
        EXPECT_EQ(show(pw), "bob|x|1000|1000|Bob,,,|/home/bob|/bin/sh");
        EXPECT_EQ(passwd_by_uid_r(1001, &pw, buffer, sizeof buffer, &pwp), 0);
        ASSERT_NE(pwp, nullptr);
        EXPECT_STREQ(pw.pw_name, "carol");
        EXPECT_EQ(passwd_by_name_r("daemon", &pw, buffer, sizeof buffer, &pwp), 0);
        EXPECT_EQ(pwp, nullptr) << "a line beginning with a blank is no entry";
        EXPECT_EQ(passwd_by_name_r("bob", &pw, buffer, 255, &pwp), ERANGE);
        EXPECT_EQ(pwp, nullptr);

        EXPECT_EQ(group_by_name_r("staff", &gr, buffer, sizeof buffer, &grp), 0);
        ASSERT_NE(grp, nullptr);
        EXPECT_EQ(show(gr), "staff|x|50|carol,bob");
        EXPECT_EQ(group_by_gid_r(1000, &gr, buffer, sizeof buffer, &grp), 0);
        ASSERT_NE(grp, nullptr);
        EXPECT_STREQ(gr.gr_name, "bob") << "the first of two groups with one gid";
        EXPECT_EQ(group_by_gid_r(4242, &gr, buffer, sizeof buffer, &grp), 0);
        EXPECT_EQ(grp, nullptr);

        EXPECT_EQ(shadow_by_name_r("bob", &sp, buffer, sizeof buffer, &spp), 0);
        ASSERT_NE(spp, nullptr);
        EXPECT_EQ(show(sp), "bob|!|19001|-1|-1|-1|-1|-1|-1");
        // Removes the file from the child's tmpfs. A missing file gives ENOENT, unlike an entry
        // missing from a file that exists, which gives 0.
        unlink("/etc/shadow");
        EXPECT_EQ(shadow_by_name_r("bob", &sp, buffer, sizeof buffer, &spp), ENOENT);
        EXPECT_EQ(spp, nullptr);
    });
}

// Name lookups skip lines of other names unparsed: prefixes, refused lines and comments
// named like the entry must not be taken for it.
TEST(AccountLookup, NamesMatchWholeFirstFields)
{
    // Decoys come before the real entry: a longer name, a line without fields, a refused uid and a
    // comment. The search must go on after a line that has the right name but does not parse, so
    // bob resolves to uid 4 here and to gid 3 in the group file, where "bob:x:2" lacks its member
    // field.
    with_private_etc({{"passwd", "bobby:x:1:1::/:/bin/sh\n"
                                 "bob\n"
                                 "bob:x:notanumber:2::/:/bin/sh\n"
                                 "#bob:x:3:3::/:/bin/sh\n"
                                 "bob:x:4:4::/home/bob:/bin/sh\n"},
                      {"group", "bo:x:1:\nbob:x:2\nbob:x:3:carol\n"},
                      {"shadow", "bobx:a:1::::::\nbob:b:2::::::\n"}},
                     [] {
        struct passwd pw, *pwp;
        char buffer[256];
        EXPECT_EQ(passwd_by_name_r("bob", &pw, buffer, sizeof buffer, &pwp), 0);
        ASSERT_NE(pwp, nullptr);
        EXPECT_EQ(pw.pw_uid, 4u);
        EXPECT_EQ(passwd_by_name_r("bo", &pw, buffer, sizeof buffer, &pwp), 0);
        EXPECT_EQ(pwp, nullptr);
        ASSERT_NE(passwd_by_name("bob"), nullptr);
        EXPECT_STREQ(passwd_by_name("bob")->pw_dir, "/home/bob");
        EXPECT_EQ(passwd_by_name("bobb"), nullptr);
        struct group *gr = group_by_name("bob");
        ASSERT_NE(gr, nullptr);
        EXPECT_EQ(gr->gr_gid, 3u);
        ASSERT_NE(gr->gr_mem[0], nullptr);
        EXPECT_STREQ(gr->gr_mem[0], "carol");
        EXPECT_EQ(group_by_name("b"), nullptr);
        struct spwd sp, *spp;
        EXPECT_EQ(shadow_by_name_r("bob", &sp, buffer, sizeof buffer, &spp), 0);
        ASSERT_NE(spp, nullptr);
        EXPECT_STREQ(sp.sp_pwdp, "b");
    });
}

TEST(AccountLookup, StaticLookupsFindEntriesOfAnyLength)
{
    // A 5000-character gecos field and 60 members are far beyond the 256 bytes used elsewhere, so
    // these lookups cannot work from one small fixed buffer.
    std::string members, gecos(5000, 'g');
    for (int i = 0; i < 60; i++)
        members += (i ? ",member" : "member") + std::to_string(i);
    std::vector<std::pair<std::string, std::string>> files = {
        {"passwd", "root:x:0:0::/root:/bin/sh\nlong:x:7:7:" + gecos + ":/home/long:/bin/sh\n"},
        {"group", "root:x:0:\nwide:x:300:" + members + "\n"},
    };
    with_private_etc(files, [&] {
        struct group *gr = group_by_name("wide");
        ASSERT_NE(gr, nullptr);
        EXPECT_EQ(gr->gr_gid, 300u);
        EXPECT_EQ(show(*gr), "wide|x|300|" + members);
        gr = group_by_gid(300);
        ASSERT_NE(gr, nullptr);
        EXPECT_STREQ(gr->gr_mem[59], "member59");
        EXPECT_EQ(gr->gr_mem[60], nullptr);
        struct passwd *pw = passwd_by_name("long");
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(std::string(pw->pw_gecos), gecos);
        EXPECT_STREQ(pw->pw_shell, "/bin/sh");

        // The reentrant lookups keep the caller's buffer and skip what does not fit.
        struct group rec, *found;
        char small[256];
        EXPECT_EQ(group_by_name_r("wide", &rec, small, sizeof small, &found), 0);
        EXPECT_EQ(found, nullptr);
        // The line takes about 540 bytes and its 61 pointers 488 more at 8 bytes each, so 4096 is
        // ample. With 256 bytes the same entry was reported as not found, with return value 0 and
        // not ERANGE; a caller cannot tell "too long" from "absent".
        std::vector<char> big(4096);
        EXPECT_EQ(group_by_name_r("wide", &rec, big.data(), big.size(), &found), 0);
        EXPECT_NE(found, nullptr);
    });
}

TEST(AccountLookup, StaticLookupsShareTheirBuffers)
{
    with_private_etc(sample_etc, [] {
        struct passwd *a = passwd_by_name("bob");
        ASSERT_NE(a, nullptr);
        // The second lookup overwrites the record returned by the first, so a now describes root
        // and not bob. Callers have to copy what they need before looking up another user.
        struct passwd *b = passwd_by_uid(0);
        ASSERT_EQ(a, b) << "one passwd record";
        EXPECT_STREQ(a->pw_name, "root");
        EXPECT_EQ(passwd_by_name("nosuch"), nullptr);
        EXPECT_EQ(group_by_name("nosuch"), nullptr);
        EXPECT_STREQ(uid_to_name(1001), "carol");
        EXPECT_EQ(uid_to_name(4242), nullptr);
        EXPECT_STREQ(gid_to_name(50), "staff");
        EXPECT_STREQ(uid_name_or_number(1000), "bob");
        EXPECT_STREQ(uid_name_or_number(4242), "4242");
        EXPECT_STREQ(gid_name_or_number(4343), "4343");
        EXPECT_EQ(user_to_uid_or_die("carol"), 1001u);
        EXPECT_EQ(group_to_gid_or_die("users"), 100u);
        // Text made of digits is taken as the number itself, without asking whether an account has
        // it: 1234 is not in the sample files. Other text goes to the function passed in.
        EXPECT_EQ(number_or_lookup("1234", user_to_uid_or_die), 1234u);
        EXPECT_EQ(number_or_lookup("bob", user_to_uid_or_die), 1000u);
    });
}

TEST(AccountLookup, FatalLookups)
{
    // Each call is expected to end the process with status 1 after its message; one that returned
    // would leave status 0. "12x" shows that a number followed by letters is looked up as a name,
    // not cut to 12.
    struct {
        std::function<void()> call;
        const char *message;
    } cases[] = {
        {[] { passwd_by_name_or_die("nosuch"); }, "korvane: unknown user nosuch\n"},
        {[] { user_to_uid_or_die("nosuch"); }, "korvane: unknown user nosuch\n"},
        {[] { group_by_name_or_die("nogrp"); }, "korvane: unknown group nogrp\n"},
        {[] { group_to_gid_or_die("nogrp"); }, "korvane: unknown group nogrp\n"},
        {[] { passwd_by_uid_or_die(4242); }, "korvane: unknown uid 4242\n"},
        {[] { uid_to_name_or_die(4242); }, "korvane: unknown uid 4242\n"},
        {[] { number_or_lookup("12x", user_to_uid_or_die); }, "korvane: unknown user 12x\n"},
        {[] { uint32_t ids[2]; parse_user_group_spec_or_die(ids, "bob:nogrp"); },
         "korvane: unknown user/group bob:nogrp\n"},
    };
    with_private_etc(sample_etc, [&] {
        for (auto &c : cases) {
            // A second fork, inside the child that has the private /etc. It inherits that mount
            // namespace, so the lookups still see the sample files, and the loop survives each
            // exit.
            outcome o = run_in_child(c.call);
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, c.message);
        }
    });
}

TEST(AccountLookup, Enumeration)
{
    with_private_etc(sample_etc, [] {
        struct passwd pw, *found;
        char buffer[256];
        std::string names;
        // passwd_next keeps its place in the file between calls. The comment and the daemon line
        // with its leading blank are passed over, while carol with her empty shell is listed. At
        // the end the return is nonzero and found is null.
        while (passwd_next(&pw, buffer, sizeof buffer, &found) == 0) {
            ASSERT_EQ(found, &pw);
            names += std::string(pw.pw_name) + " ";
        }
        EXPECT_EQ(found, nullptr);
        EXPECT_EQ(names, "root bob carol averyveryverylongusernamethatgoesonandon ");
    });
}

TEST(AccountLookup, NameCaches)
{
    with_private_etc(sample_etc, [] {
        const char *root = cached_user_name(0);
        EXPECT_STREQ(root, "root");
        // The name in the file has 39 characters; the cache returns the first 27. An id without an
        // account is cached as its decimal text.
        EXPECT_STREQ(cached_user_name(1002), "averyveryverylongusernameth") << "cut to 27";
        EXPECT_STREQ(cached_user_name(4242), "4242");
        EXPECT_STREQ(cached_group_name(50), "staff");
        EXPECT_STREQ(cached_group_name(1000), "bob");
        for (uid_t uid = 2000; uid < 2010; uid++)  // grows past several steps
            cached_user_name(uid);
        EXPECT_STREQ(cached_user_name(1000), "bob");
        EXPECT_STREQ(cached_user_name(2009), "2009");
        // Cached names stay until the caches are cleared.
        put_file("/etc/passwd", "admin:x:0:0::/:/bin/sh\n");
        // The file already says admin for uid 0, but the cached answer wins. Code that changes the
        // account files and then shows names needs id_name_caches_clear() first.
        EXPECT_STREQ(cached_user_name(0), "root");
        id_name_caches_clear();
        EXPECT_STREQ(cached_user_name(0), "admin");
        id_name_caches_clear();
    });
}

TEST(AccountLookup, GroupsOfUser)
{
    with_private_etc(sample_etc, [] {
        int n;
        // The list starts with the primary gid given by the caller, then follows the group file.
        // Gid 1000 appears once although bobalias also lists bob under it. The caller owns the
        // list and frees it; a user in no group still gets a list holding the primary gid.
        gid_t *list = groups_of_user(&n, "bob", 1000);
        // users and carol and staff, in file order; bobalias shares the primary gid.
        EXPECT_EQ(std::vector<gid_t>(list, list + n), (std::vector<gid_t>{1000, 100, 1001, 50}));
        free(list);
        list = groups_of_user(&n, "nobody-here", 7);
        EXPECT_EQ(std::vector<gid_t>(list, list + n), std::vector<gid_t>{7});
        free(list);

        gid_t groups[8];
        // count is the capacity going in and the number of groups coming out. bob needs 4 and only
        // 2 fit, so the call returns -1 and leaves 4 in count for a retry with a larger array.
        int count = 2;
        EXPECT_EQ(group_list_of_user("bob", 1000, groups, &count), -1);
        EXPECT_EQ(count, 4) << "the count needed";
        count = 8;
        EXPECT_EQ(group_list_of_user("carol", 1001, groups, &count), 3);
        EXPECT_EQ(count, 3);
        EXPECT_EQ(std::vector<gid_t>(groups, groups + 3), (std::vector<gid_t>{1001, 100, 50}));

        // Setting supplementary groups needs root. It changes the groups of this child process and
        // not those of the test runner.
        if (getuid() == 0) {
            ASSERT_EQ(init_groups("carol", 1001), 0);
            gid_t now[8];
            int k = getgroups(8, now);
            std::vector<gid_t> got(now, now + (k > 0 ? k : 0));
            std::sort(got.begin(), got.end());  // the kernel keeps its own order
            EXPECT_EQ(got, (std::vector<gid_t>{50, 100, 1001}));
        }
    });
}

TEST(AccountLookup, OwnerTexts)
{
    std::vector<std::pair<std::string, std::string>> files = sample_etc;
    // sample_etc already has a group and a passwd entry. These later ones overwrite the files as
    // they are written in order, while shadow stays as in the sample.
    files.push_back({"group", "root:x:0:\nwheel:x:10:\nusers:x:100:\nbob:x:1000:\n"});
    files.push_back({"passwd", "root:x:0:0::/root:/bin/sh\nbob:x:1000:1000::/home/bob:/bin/sh\n"
                               "eve:x:1005:100::/:/bin/sh\nj.doe:x:1006:100::/:/bin/sh\n"});
    // The two parsers treat a lone name differently: for "eve" the owner form sets the uid and
    // leaves the gid, while the user/group form also takes her login group 100. A trailing colon,
    // as in "bob:", makes the owner form take the login group too. A '.' separates user and group
    // only where the text has no ':'.
    struct {
        const char *text;
        bool owner;          // parse_owner_spec, else parse_user_group_spec with numeric set
        int ok;
        uint32_t uid, gid;   // 7777 stands for "left alone"
    } cases[] = {
        {"root.wheel", true, 1, 0, 10},
        {":5", true, 1, 7777, 5},
        {":wheel", true, 1, 7777, 10},
        {"bob:", true, 1, 1000, 1000},
        {"eve", true, 1, 1005, 7777},
        {"4321", true, 1, 4321, 7777},
        {"1005:", true, 1, 1005, 100},   // a number's login group
        {"bob:users", true, 1, 1000, 100},
        {"j.doe:wheel", true, 1, 1006, 10},  // with a ':' a '.' belongs to the name
        {"bob:77", true, 1, 1000, 77},
        {"bob", false, 1, 1000, 1000},
        {"eve", false, 1, 1005, 100},
        {"4321", false, 1, 4321, 4321},  // no account: the same number
        {"1005", false, 1, 1005, 100},
        {"bob:wheel", false, 1, 1000, 10},
        {"nosuch", false, 0, 7777, 7777},
        {"bob:nosuch", false, 0, 1000, 1000},
    };
    with_private_etc(files, [&] {
        for (auto &c : cases) {
            // Both ids start with the marker so that an untouched one stays visible. The
            // "bob:nosuch" row shows that a failed parse may already have stored ids, 1000 and
            // 1000, so callers must check the result before using them.
            uint32_t ids[2] = {7777, 7777};
            int ok = 1;
            if (c.owner)
                parse_owner_spec(ids, c.text);
            else
                ok = parse_user_group_spec(ids, c.text, true);
            EXPECT_EQ(ok, c.ok) << c.text;
            EXPECT_EQ(ids[0], c.uid) << c.text;
            EXPECT_EQ(ids[1], c.gid) << c.text;
        }
        uint32_t ids[2];
        EXPECT_EQ(parse_user_group_spec(ids, "1005", false), 0) << "numbers are names without numeric";
    });
}

TEST(AccountLookup, UserShell)
{
    std::vector<std::pair<std::string, std::string>> files = {
        {"passwd", "root:x:0:0::/root:/bin/ash\nempty:x:" + std::to_string(getuid() + 1) + ":0::/:\n"}};
    with_private_etc(files, [] {
        // A nonempty SHELL wins, otherwise the shell of the current uid's passwd entry is used,
        // and /bin/sh if that is empty. The environment changed here belongs to the child and ends
        // with it.
        setenv("SHELL", "/bin/zsh", 1);
        EXPECT_STREQ(get_user_shell(), "/bin/zsh");
        setenv("SHELL", "", 1);
        // The file written at first has a shell only for uid 0, so this expectation holds just for
        // root. The last step writes an entry for whichever uid is running.
        if (getuid() == 0) {
            EXPECT_STREQ(get_user_shell(), "/bin/ash");
        }
        unsetenv("SHELL");
        put_file("/etc/passwd", "x:x:" + std::to_string(getuid()) + ":0::/:\n");
        EXPECT_STREQ(get_user_shell(), "/bin/sh") << "an empty login shell";
    });
}

// ---- the rewriter ----

TEST_F(Accounts, ActionsByAppletName)
{
    const std::string D = today();
    const std::string users = "alice:x:999:999::/home/alice:/bin/sh\n"
                              "bob:x:1000:1000::/home/bob:/bin/sh\n"
                              "bobby:x:1001:1001::/home/bobby:/bin/sh\n";
    // The result counts replaced or added lines; a deletion returns 0. The day goes into the third
    // field of shadow if the line has one: "bob:old:15000" gets today, "bob:old" stays at two
    // fields. In passwd that field is the uid and is left alone. Adding bob to a group file that
    // has him drops the old line and appends the new one, after supplying a missing final newline.
    struct {
        const char *applet, *file;
        std::string before;
        const char *name, *text;
        int result;
        std::string after;
    } cases[] = {
        {"passwd", "shadow", "bob:old:15000:0:99999:7:::\n", "bob", "NEW", 1, "bob:NEW:" + D + ":0:99999:7:::\n"},
        {"chpasswd", "shadow", "a:1\nbob:old:15000:0:99999:7:::\n", "bob", "NEW", 1,
         "a:1\nbob:NEW:" + D + ":0:99999:7:::\n"},
        {"passwd", "passwd", users, "bob", "NEW", 1,
         "alice:x:999:999::/home/alice:/bin/sh\nbob:NEW:1000:1000::/home/bob:/bin/sh\n"
         "bobby:x:1001:1001::/home/bobby:/bin/sh\n"},
        {"passwd", "shadow", "bob:old:15000\n", "bob", "N", 1, "bob:N:" + D + "\n"},
        {"passwd", "shadow", "bob:old\n", "bob", "N", 1, "bob:N\n"},
        {"passwd", "passwd", "bob:old\n", "bob", "N", 1, "bob:N\n"},
        {"passwd", "passwd", "bob:x:1:1:::\nbob:y:2:2:::\n", "bob", "", 2, "bob::1:1:::\nbob::2:2:::\n"},
        {"passwd", "passwd", users, "carol", "NEW", 0, users},
        {"deluser", "passwd", users + "bob:x:1:1:::\n", "bob", nullptr, 0,
         "alice:x:999:999::/home/alice:/bin/sh\nbobby:x:1001:1001::/home/bobby:/bin/sh\n"},
        {"delgroup", "group", "g:x:1:\nbob:x:2:\n", "bob", nullptr, 0, "g:x:1:\n"},
        {"adduser", "passwd", "root:x:0:0:::\n", "bob", "x:1000:1000::/home/bob:/bin/sh", 1,
         "root:x:0:0:::\nbob:x:1000:1000::/home/bob:/bin/sh\n"},
        {"addgroup", "group", "bob:x:5:\nroot:x:0:", "bob", "x:6:", 1, "root:x:0:\nbob:x:6:\n"},
        {"adduser", "passwd", "", "bob", "x", 1, "bob:x\n"},
        {"chpasswd", "shadow", "bob:o:1:0:::\ncarol:c:2", "bob", "N", 1, "bob:N:" + D + ":0:::\ncarol:c:2\n"},
        {"chpasswd", "passwd", std::string("a:\0b:\n", 6) + "bob:o\n\n", "bob", "N", 1,
         std::string("a:\0b:\n", 6) + "bob:N\n\n"},
    };
    for (auto &c : cases) {
        std::string file = path(c.file);
        put_file(file, c.before);
        std::string err;
        EXPECT_EQ(update_as(c.applet, file, c.name, c.text, &err), c.result) << c.applet << " " << c.before;
        EXPECT_EQ(read_whole_file(file), c.after) << c.applet << " " << c.before;
        EXPECT_EQ(err, "");
        // file+ is the new copy while it is being written and must be gone after a rewrite. file-
        // holds the previous contents, even when no line matched, as in the carol row where the
        // result is 0.
        EXPECT_FALSE(exists(file + "+"));
        EXPECT_EQ(read_whole_file(file + "-"), c.before) << "backup";
    }
}

TEST_F(Accounts, MemberLists)
{
    std::string wide;
    for (int i = 0; i < 50; i++)
        wide += "member" + std::to_string(i) + ",";
    // With a group name the member is added to that group's list; with a null group it is removed
    // from each list that has it. The result counts changed lines, not names: "bob,bob" emptied
    // counts once. In gshadow the removal covers the third field as well as the fourth, so
    // "a:!:bob,eve:bob" becomes "a:!:eve:".
    struct {
        const char *file;
        std::string before;
        const char *group, *member;
        int result;
        std::string after;
    } cases[] = {
        {"group", "a:x:1:\nstaff:x:50:carol\nz:x:2:\n", "staff", "bob", 1,
         "a:x:1:\nstaff:x:50:carol,bob\nz:x:2:\n"},  // in place
        {"group", "staff:x:50:\n", "staff", "bob", 1, "staff:x:50:bob\n"},
        {"group", "staff:x:50:bob,carol\n", "staff", "bob", 0, "staff:x:50:bob,carol\n"},
        {"group", "staff:x:50:bobby\n", "staff", "bob", 1, "staff:x:50:bobby,bob\n"},
        {"group", "other:x:50:\n", "staff", "bob", 0, "other:x:50:\n"},
        {"group", "wide:x:9:" + wide + "last\n", "wide", "bob", 1, "wide:x:9:" + wide + "last,bob\n"},
        {"gshadow", "staff:!::carol\n", "staff", "bob", 1, "staff:!::carol,bob\n"},
        {"group", "a:x:1:bob\nb:x:2:carol,bob,dave\nc:x:3:bobby\nd:x:4:bob,bob\n", nullptr, "bob", 3,
         "a:x:1:\nb:x:2:carol,dave\nc:x:3:bobby\nd:x:4:\n"},
        {"group", "bob:x:1000:\n", nullptr, "bob", 0, "bob:x:1000:\n"},  // a group's own name stays
        {"group", "a:x:1:" + wide + "bob\n", nullptr, "bob", 1, "a:x:1:" + wide.substr(0, wide.size() - 1) + "\n"},
        {"gshadow", "a:!:bob,eve:bob\nb:!:eve:carol\nc:!:bob:\n", nullptr, "bob", 2,
         "a:!:eve:\nb:!:eve:carol\nc:!::\n"},
        {"group", "1:x:1:\n", nullptr, "1", 0, "1:x:1:\n"},  // the gid field is no list
    };
    for (auto &c : cases) {
        std::string file = path(c.file);
        put_file(file, c.before);
        std::string err;
        current_applet = c.group ? "addgroup" : "deluser";
        fd_capture capture(2);
        int r = update_account_members(file.c_str(), c.group, c.member);
        err = capture.finish();
        current_applet = "korvane";
        EXPECT_EQ(r, c.result) << c.before;
        EXPECT_EQ(read_whole_file(file), c.after) << c.before;
        EXPECT_EQ(err, "");
        EXPECT_FALSE(exists(file + "+"));
    }
    std::string file = path("group");
    put_file(file, "staff:x:50:\n");
    // An empty name or one containing a comma, colon or newline would change the structure of the
    // line or the file, so it is refused and the file stays as it was.
    for (const char *member : {"", "a,b", "a:b", "a\nb"}) {
        fd_capture capture(2);
        EXPECT_EQ(update_account_members(file.c_str(), "staff", member), -1) << member;
        EXPECT_EQ(capture.finish(), "korvane: can't update '" + file + "': Invalid argument\n");
    }
    EXPECT_EQ(read_whole_file(file), "staff:x:50:\n");
    unlink(path("gshadow").c_str());
    EXPECT_EQ(update_account_members(path("gshadow").c_str(), "staff", "bob"), 0) << "no gshadow file";
    EXPECT_FALSE(exists(path("gshadow")));
}

TEST_F(Accounts, LongLinesAreCopiedWhole)
{
    std::string huge = "big:x:1:" + std::string(200000, 'm') + "\n";
    // The explicit length 11 keeps the NUL and the b after it; a plain C string would stop at "a".
    // The rewriter has to copy by length in the same way, or the rest of such a line would be
    // lost.
    std::string with_nul = std::string("nul:x:2:a\0b", 11) + "\n";
    std::string before = huge + with_nul + "bob:x:3:\n" + huge;
    std::string file = path("group");
    put_file(file, before);
    EXPECT_EQ(update_as("passwd", file, "bob", "!"), 1);
    EXPECT_EQ(read_whole_file(file), huge + with_nul + "bob:!:3:\n" + huge);
    // The 200000-character line occurs twice and both are changed, hence 2. The NUL line and bob's
    // earlier change have to come through this second rewrite intact.
    EXPECT_EQ(update_as("passwd", file, "big", "y"), 2);
    std::string big_after = "big:y:1:" + std::string(200000, 'm') + "\n";
    EXPECT_EQ(read_whole_file(file), big_after + with_nul + "bob:!:3:\n" + big_after);
}

TEST_F(Accounts, CopyKeepsModeAndOwnerAndFollowsLinks)
{
    mkdir(path("real").c_str(), 0755);
    std::string target = path("real/passwd");
    put_file(target, "bob:x:1:1:::\n");
    // 0640 differs from the 0644 a plain new file would commonly get, so the check below shows
    // that the mode was carried over. Ownership can be tested only as root, since others cannot
    // give files away.
    chmod(target.c_str(), 0640);
    bool root = getuid() == 0;
    if (root) {
        ASSERT_EQ(chown(target.c_str(), 1234, 5678), 0);
    }
    ASSERT_EQ(symlink("real/passwd", path("passwd").c_str()), 0);
    struct stat old_st;
    stat(target.c_str(), &old_st);

    EXPECT_EQ(update_as("passwd", path("passwd"), "bob", "N"), 1);
    struct stat st, link_st, backup_st;
    ASSERT_EQ(lstat(path("passwd").c_str(), &link_st), 0);
    EXPECT_TRUE(S_ISLNK(link_st.st_mode)) << "the link stays";
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(read_whole_file(target), "bob:N:1:1:::\n");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
    // The new contents arrive as a new file, and the inode seen before the update now carries the
    // "-" name. Backup and new copy belong beside the link's target: real/passwd- exists, while
    // passwd- next to the link does not.
    ASSERT_EQ(stat((target + "-").c_str(), &backup_st), 0);
    EXPECT_EQ(backup_st.st_ino, old_st.st_ino) << "the backup is a link to the old file";
    EXPECT_FALSE(exists(path("passwd-")));
}

TEST_F(Accounts, MissingFiles)
{
    std::string err;
    // A system without a shadow file is no error: the call returns 0, prints nothing and creates
    // nothing. A missing passwd file is one, with -1 and a message, and adduser does not create it
    // either.
    EXPECT_EQ(update_as("passwd", path("shadow"), "bob", "N", &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_FALSE(exists(path("shadow+")));
    EXPECT_FALSE(exists(path("shadow")));
    EXPECT_EQ(update_as("adduser", path("passwd"), "bob", "x", &err), -1);
    EXPECT_EQ(err, "adduser: can't open '" + path("passwd") + "': No such file or directory\n");
    EXPECT_FALSE(exists(path("passwd+")));
    EXPECT_FALSE(exists(path("passwd")));
}

TEST_F(Accounts, BadInputIsRefusedBeforeAnythingIsTouched)
{
    const std::string before = "bob:x:1:1:::\n";
    // Empty names, colons and control characters up to 0x7f are refused for additions and
    // deletions alike. A newline in the text is refused too: in the eve row it would add a second
    // line, an account named root2 with uid 0.
    struct {
        const char *applet, *name, *text;
    } cases[] = {
        {"adduser", "", "x"},
        {"adduser", "a:b", "x"},
        {"adduser", "a\nroot", "x"},
        {"adduser", "a\tb", "x"},
        {"deluser", "", nullptr},
        {"deluser", "a\x7f", nullptr},
        {"adduser", "eve", "x:0:0::/:/bin/sh\nroot2:x:0:0::/:/bin/sh"},
        {"passwd", "bob", "N\n"},
    };
    for (auto &c : cases) {
        std::string file = path("passwd");
        put_file(file, before);
        std::string err;
        EXPECT_EQ(update_as(c.applet, file, c.name, c.text, &err), -1) << c.name;
        EXPECT_EQ(err, std::string(c.applet) + ": can't update '" + file + "': Invalid argument\n");
        EXPECT_EQ(read_whole_file(file), before);
        EXPECT_FALSE(exists(file + "+"));
        EXPECT_FALSE(exists(file + "-")) << "no backup either";
    }
}

TEST_F(Accounts, StaleNewCopyFailsAfterThreeSeconds)
{
    std::string file = path("passwd");
    put_file(file, "bob:x:1:1:::\n");
    // An existing file+ means that another rewriter is at work, since the new copy serves as the
    // lock. The call retries for a while, then gives up without removing a copy it did not make.
    put_file(file + "+", "stale");
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::string err;
    EXPECT_EQ(update_as("passwd", file, "bob", "N", &err), -1);
    clock_gettime(CLOCK_MONOTONIC, &end);
    // Half a second below the nominal three allows for timing differences, and the monotonic clock
    // is not disturbed if the system time is set meanwhile.
    EXPECT_GE(end.tv_sec - start.tv_sec + (end.tv_nsec - start.tv_nsec) / 1e9, 2.5) << "it waited";
    EXPECT_EQ(err, "passwd: can't create '" + file + "+': File exists\n");
    EXPECT_EQ(read_whole_file(file), "bob:x:1:1:::\n");
    EXPECT_EQ(read_whole_file(file + "+"), "stale") << "another writer's copy is left alone";
}

// True once pid sleeps in a nanosleep call (the rewriter's wait for the new copy).
bool sleeping_in_nanosleep(pid_t pid)
{
    std::string text = read_whole_file("/proc/" + std::to_string(pid) + "/syscall");
    // The kernel's line begins with the number of the call the process is blocked in. strtol
    // returns 0 for text such as "running", and 0 is a real call number on some machines, so the
    // next check has to reject that text before nr is compared.
    long nr = strtol(text.c_str(), nullptr, 10);
    if (text == "<missing>" || text.rfind("running", 0) == 0)
        return false;
#ifdef SYS_clock_nanosleep_time64
    if (nr == SYS_clock_nanosleep_time64)
        return true;
#endif
#ifdef SYS_nanosleep
    if (nr == SYS_nanosleep)
        return true;
#endif
    // Which call a sleep ends up in depends on the architecture and the C library, so each variant
    // that the headers define is accepted.
    return nr == SYS_clock_nanosleep;
}

TEST_F(Accounts, WaitingRewriterReadsWhatTheOtherRenamedIn)
{
    std::string file = path("passwd");
    put_file(file, "alice:x:1:1:::\n");
    // We are the other rewriter: we hold the new copy.
    int held = open((file + "+").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(held, 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        current_applet = "adduser";
        _exit(update_account_file(file.c_str(), "bob", "x:2:2:::") == 1 ? 0 : 1);
    }
    // Polls for up to 2000 steps of about 1 ms, which stays below the three seconds the child is
    // willing to wait. Going on before the child sleeps would not test the waiting at all.
    for (int i = 0; i < 2000 && !sleeping_in_nanosleep(pid); i++)
        usleep(1000);
    ASSERT_TRUE(sleeping_in_nanosleep(pid)) << "the child waits for the new copy";
    const std::string ours = "alice:x:1:1:::\ncarol:x:3:3:::\n";
    // carol is added after the child started waiting. The child must therefore read the file once
    // it holds the new copy, not before the wait; otherwise its rename would put back a version
    // without carol.
    ASSERT_EQ(write(held, ours.data(), ours.size()), ssize_t(ours.size()));
    close(held);
    ASSERT_EQ(rename((file + "+").c_str(), file.c_str()), 0);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_whole_file(file), ours + "bob:x:2:2:::\n") << "our change is kept";
    EXPECT_EQ(read_whole_file(file + "-"), ours);
    EXPECT_FALSE(exists(file + "+"));
}

TEST_F(Accounts, ConcurrentRewritersLoseNothing)
{
    std::string file = path("group");
    put_file(file, "root:x:0:\n");
    const int writers = 12;
    std::vector<pid_t> pids;
    fflush(nullptr);
    for (int i = 0; i < writers; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(20);
            current_applet = "addgroup";
            std::string name = "g" + std::to_string(i), text = "x:" + std::to_string(100 + i) + ":";
            // The child reports through its exit status and uses _exit, so it neither continues
            // the test loop nor runs the parent's exit handlers. The alarm ends a child that
            // hangs, which lets waitpid return.
            _exit(update_account_file(file.c_str(), name.c_str(), text.c_str()) == 1 ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string text = read_whole_file(file);
    for (int i = 0; i < writers; i++) {
        // The leading newline ties the match to the start of a line; it exists for each added
        // entry because root's line comes first. If the line is missing, at + 1 wraps to 0 and the
        // second search simply fails again.
        std::string line = "\ng" + std::to_string(i) + ":x:" + std::to_string(100 + i) + ":\n";
        size_t at = text.find(line);
        EXPECT_NE(at, std::string::npos) << line;
        EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "once";
    }
    EXPECT_EQ(text.rfind("root:x:0:\n", 0), 0u);
    EXPECT_FALSE(exists(file + "+"));
}

TEST_F(Accounts, ForeignLockOnlyWarns)
{
    std::string file = path("passwd");
    put_file(file, "bob:x:1:1:::\n");
    int fd = open(file.c_str(), O_RDONLY);
    // These locks belong to the process and are not inherited over fork, so the child meets this
    // one as foreign. A read lock is enough to refuse a write lock, and a zero length covers the
    // whole file. fd stays open until the child is done because closing it would drop the lock.
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
    outcome o = run_in_child([&] {
        current_applet = "passwd";
        if (update_account_file(file.c_str(), "bob", "N") != 1)
            _exit(3);
    });
    close(fd);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err.rfind("passwd: warning: can't lock '" + file + "'", 0), 0u) << o.err;
    EXPECT_EQ(read_whole_file(file), "bob:N:1:1:::\n");
}

TEST_F(Accounts, WriteErrorOnTheNewCopyKeepsTheOldFile)
{
    std::string file = path("passwd");
    std::string before;
    for (int i = 0; i < 2000; i++)
        before += "user" + std::to_string(i) + ":x:" + std::to_string(i) + ":0::/:/bin/sh\n";
    put_file(file, before);
    outcome o = run_in_child([&] {
        // Writes past 16 KiB fail with EFBIG, as a short write would.
        signal(SIGXFSZ, SIG_IGN);
        // The file is about 55 KB, so its copy runs into the 16384-byte limit halfway. The signal
        // is ignored beforehand because its default action would kill the child instead of letting
        // write fail.
        struct rlimit limit = {16384, 16384};
        setrlimit(RLIMIT_FSIZE, &limit);
        current_applet = "passwd";
        _exit(update_account_file(file.c_str(), "user5", "N") == -1 ? 0 : 1);
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "passwd: File too large\n");
    EXPECT_EQ(read_whole_file(file), before);
    EXPECT_FALSE(exists(file + "+"));
}

TEST_F(Accounts, ReadOnlyAndFullEtc)
{
    const std::string before = "root:x:0:0::/root:/bin/sh\n";
    with_private_etc({{"passwd", before}}, [&] {
        ASSERT_EQ(mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        std::string err;
        EXPECT_EQ(update_as("adduser", "/etc/passwd", "bob", "x:1:1:::", &err), -1);
        EXPECT_EQ(err, "adduser: can't create '/etc/passwd+': Read-only file system\n");
        EXPECT_EQ(read_whole_file("/etc/passwd"), before);
        // A missing shadow file is noticed before a new copy is attempted, so even on a read-only
        // filesystem the result is 0 and not a creation error.
        EXPECT_EQ(update_as("passwd", "/etc/shadow", "bob", "N", &err), 0) << "no shadow file";

        // A filesystem that fills up while the copy is written.
        ASSERT_EQ(mount("tmpfs", "/etc", "tmpfs", 0, "size=64k"), 0);
        std::string big;
        // The size in the name makes each line unique and the first one user0. A little over 40000
        // bytes fits the 64 KiB filesystem once but not twice, so the copy runs out of space
        // partway.
        while (big.size() < 40000)
            big += "user" + std::to_string(big.size()) + ":x:1:1::/:/bin/sh\n";
        put_file("/etc/passwd", big);
        EXPECT_EQ(update_as("passwd", "/etc/passwd", "user0", "N", &err), -1);
        EXPECT_EQ(err, "passwd: No space left on device\n");
        EXPECT_EQ(read_whole_file("/etc/passwd"), big);
        EXPECT_FALSE(exists("/etc/passwd+"));
    });
}

} // namespace

TEST_F(Accounts, BatchPutsEveryCopyInPlaceAtCommitOnly)
{
    const std::string users = "root:x:0:0:::\nbob:x:1000:1000:::\n";
    const std::string groups = "root:x:0:\nstaff:x:50:bob,eve\nbob:x:1000:\n";
    put_file(path("passwd"), users);
    put_file(path("group"), groups);
    // From here until commit or discard, rewrites collect in the "+" copies and the real files
    // keep their contents.
    account_changes_begin();
    // The last argument names the action directly, 'd' to delete and 'a' to add, so the applet
    // name plays no part here. As elsewhere, a deletion returns 0.
    EXPECT_EQ(update_account_entry(path("passwd").c_str(), "bob", nullptr, 'd'), 0);
    EXPECT_EQ(update_account_members(path("group").c_str(), nullptr, "bob"), 1);
    // the second change of a file builds on the first
    EXPECT_EQ(update_account_entry(path("group").c_str(), "bob", nullptr, 'd'), 0);
    EXPECT_EQ(read_whole_file(path("passwd")), users) << "nothing in place before the commit";
    EXPECT_EQ(read_whole_file(path("group")), groups);
    EXPECT_TRUE(exists(path("passwd+")));
    // The second change to group must edit the pending group+ in place of starting a copy of the
    // copy, and the result has to show both: bob gone from staff and his own group gone.
    EXPECT_FALSE(exists(path("group++")));
    EXPECT_EQ(account_changes_commit(), 0);
    EXPECT_EQ(read_whole_file(path("passwd")), "root:x:0:0:::\n");
    EXPECT_EQ(read_whole_file(path("group")), "root:x:0:\nstaff:x:50:eve\n");
    EXPECT_EQ(read_whole_file(path("group-")), groups) << "the backup is the file before the batch";
    EXPECT_FALSE(exists(path("passwd+")));
    EXPECT_FALSE(exists(path("group+")));
    // after the commit, rewrites take effect at once again
    EXPECT_EQ(update_account_entry(path("passwd").c_str(), "eve", "x:5:5:::", 'a'), 1);
    EXPECT_EQ(read_whole_file(path("passwd")), "root:x:0:0:::\neve:x:5:5:::\n");
}

TEST_F(Accounts, DiscardedBatchLeavesEveryFileAsItWas)
{
    const std::string users = "root:x:0:0:::\nbob:x:1000:1000:::\n";
    put_file(path("passwd"), users);
    put_file(path("shadow"), "bob:h:1:0:::\n");
    account_changes_begin();
    EXPECT_EQ(update_account_entry(path("shadow").c_str(), "bob", nullptr, 'd'), 0);
    EXPECT_EQ(update_account_entry(path("passwd").c_str(), "bob", nullptr, 'd'), 0);
    // a later step fails: its caller throws everything away
    std::string err;
    {
        fd_capture capture(2);
        // This step fails while two copies are pending. The test expects -1 and some message, and
        // it is the discard afterwards that clears away passwd+ and shadow+.
        EXPECT_EQ(update_account_entry(path("missing").c_str(), "bob", nullptr, 'd'), -1);
        err = capture.finish();
    }
    EXPECT_NE(err, "");
    account_changes_discard();
    EXPECT_EQ(read_whole_file(path("passwd")), users);
    EXPECT_EQ(read_whole_file(path("shadow")), "bob:h:1:0:::\n");
    EXPECT_FALSE(exists(path("passwd+")));
    EXPECT_FALSE(exists(path("shadow+")));
}

TEST_F(Accounts, ManyPasswordsInOneRewrite)
{
    const std::string D = today();
    put_file(path("shadow"), "root:*:1:0:::\n#bob:c:1\nbob:old:15000:0:99999:7:::\r\n"
                             "carol:o:2:x\nbad line\nbob:second:3\n");
    // carol is given twice with different fields, and C2, the later one, ends up in the file.
    // names, fields and found are parallel arrays, so found[i] tells whether names[i] has an
    // entry.
    const char *names[] = {"bob", "carol", "ghost", "carol"};
    const char *fields[] = {"B", "C1", "G", "C2"};
    bool found[4];
    // One pass changes both bob lines and carol's. The day is stamped where a third field exists,
    // the carriage return and the odd "x" field are kept, and "#bob" is not taken for bob.
    EXPECT_EQ(update_account_passwords(path("shadow").c_str(), names, fields, 4, found), 3);
    // fields that do not parse are kept as they were; the last of a repeated name wins
    EXPECT_EQ(read_whole_file(path("shadow")), "root:*:1:0:::\n#bob:c:1\nbob:B:" + D +
                                                   ":0:99999:7:::\r\ncarol:C2:" + D +
                                                   ":x\nbad line\nbob:B:" + D + "\n");
    EXPECT_TRUE(found[0]);
    EXPECT_FALSE(found[2]);
    EXPECT_TRUE(found[3]);
    const char *bad[] = {"a:b"};
    {
        fd_capture capture(2);
        // One bad name is enough to refuse the call. finish() is called for its effect of
        // restoring stderr; the message itself is not compared.
        EXPECT_EQ(update_account_passwords(path("shadow").c_str(), bad, fields, 1, found), -1);
        capture.finish();
    }
}

TEST(AccountLookup, UnreadableEntryLines)
{
    char tmpl[] = "/tmp/kv-unreadable-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    // The expected number is the 1-based line of an entry that has the name but does not parse; 0
    // means nothing of the kind was found, including an empty file. A carriage return at the end
    // spoils a shadow line because it lands in the ninth field, but not a passwd line, where it
    // becomes part of the shell.
    struct {
        std::string text;
        account_line_parser parser;
        const char *name;
        unsigned line;
    } cases[] = {
        {"root:*:1:0:::\nbob:h:19000:0:99999:7:::\r\n", shadow_line_parser, "bob", 2},
        {"bob:h:19000:x:99999:7:::\n", shadow_line_parser, "bob", 1},
        {"bob:h:19000:0:99999:7:::\n", shadow_line_parser, "bob", 0},
        {"bobby:h:x\n#bob:h:x\nbob:h:1:0:99999:7:::\n", shadow_line_parser, "bob", 0},
        {"bob:x:1000:1000::/:/bin/sh\r\n", passwd_line_parser, "bob", 0},  // the shell keeps the \r
        {"ok:x:1:1:::\nbob:x:-1:1:::\n", passwd_line_parser, "bob", 2},
        {"bob:x:5:a,,b\n", group_line_parser, "bob", 1},
        {"bob:x:5:a,b\n", group_line_parser, "bob", 0},
        {"", group_line_parser, "bob", 0},
    };
    for (auto &c : cases) {
        put_file(tmpl, c.text);
        EXPECT_EQ(unreadable_entry_line(tmpl, c.name, c.parser), c.line) << c.text;
    }
    unlink(tmpl);
    // A file that cannot be opened also gives 0, so the result alone does not prove that an entry
    // is readable.
    EXPECT_EQ(unreadable_entry_line("/nonexistent/file", "bob", passwd_line_parser), 0u);
}

TEST(AccountLookup, UnreadableEntryOfManyNames)
{
    char tmpl[] = "/tmp/kv-unreadable-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    put_file(tmpl, "root:*:1:0:99999:7:::\n"
                   "carol:h\n"                         // 2 fields, nobody asked for it
                   "alice:h:19000:0:99999:7:::\n"
                   "bob:h:19000:0:99999\n"             // 5 fields
                   "dave:h:19000:0:99999:7:::\r\n");
    const char *names[] = {"alice", "dave", "bob", "dave"};
    // 99 is no valid index here, so the checks show that the call really stored one.
    size_t which = 99;
    EXPECT_EQ(unreadable_entry_line_of(tmpl, names, 4, shadow_line_parser, &which), 4u);
    EXPECT_EQ(which, 2u);
    EXPECT_EQ(unreadable_entry_line_of(tmpl, names + 3, 1, shadow_line_parser, &which), 5u);
    EXPECT_EQ(which, 0u);  // the index among the names given
    // The last two calls pass a null which, and the second of them an empty list of names; both
    // give 0.
    EXPECT_EQ(unreadable_entry_line_of(tmpl, names, 1, shadow_line_parser, nullptr), 0u);
    EXPECT_EQ(unreadable_entry_line_of(tmpl, names, 0, shadow_line_parser, nullptr), 0u);
    unlink(tmpl);
}
