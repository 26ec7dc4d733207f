/*
 * Exercises the archive layer from the outside: member filters, listing output, forward seeking,
 * name stripping, tar number fields and checksum, then extraction onto a real filesystem. Most
 * tests walk a table of inputs and expected results, building handles and member headers by hand
 * instead of reading an archive. Code that is expected to exit the process runs through
 * run_in_child, and is judged by its exit status and error text. The extraction tests share
 * extract_one, which also reports what ended up at the member's path.
 */
#include "archive/archive.h"
#include "archive/tar.h"
#include "capture.h"
#include "child.h"
#include "framework/applet.h"
#include "support/diagnostics.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <functional>
#include <sys/stat.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every field but the name is zero. The name is borrowed, not copied, and the callers pass string
// literals, so code given this header must not write through it.
archive_member_header member_named(const char *name)
{
    archive_member_header m{};
    m.name = const_cast<char *>(name);
    return m;
}

TEST(ArchiveFilters, LeadingComponentsAndLists)
{
    struct filter_case {
        std::vector<const char *> accept, reject;
        const char *name;
        // The result expected from archive_accept_reject: 0 takes the member, 1 skips it. A
        // pattern covers whatever lies below it, but only at a component boundary, so "a/b" takes
        // "a/b/c" and not "a/bc". A reject match wins over an accept match, and an empty accept
        // list takes everything not rejected.
        uint8_t skipped;
    };
    const filter_case cases[] = {
        {{"a/b"}, {}, "a/b", 0},
        {{"a/b"}, {}, "a/b/c", 0},
        {{"a/b"}, {}, "a/bc", 1},
        {{"a/b"}, {}, "a", 1},
        {{"*"}, {}, "x/y/z", 0},
        {{"dir"}, {}, "dir/", 0},
        {{}, {"*.o"}, "x.o", 1},
        {{}, {"*.o"}, "x.c", 0},
        {{}, {}, "anything", 0},
        {{"a"}, {"a/tmp"}, "a/tmp/x", 1},
        {{"a"}, {"a/tmp"}, "a/tmpx", 0},
    };
    for (const auto &c : cases) {
        // Each case needs a new handle, because patterns are appended to the handle's lists and
        // would carry over into the next case.
        archive_handle *h = archive_handle_new();
        for (const char *p : c.accept)
            list_append(&h->accept, const_cast<char *>(p));
        for (const char *p : c.reject)
            list_append(&h->reject, const_cast<char *>(p));
        archive_member_header m = member_named(c.name);
        // The handle points at a local here, so it must not be used after this iteration ends.
        h->member = &m;
        EXPECT_EQ(archive_accept_reject(h), c.skipped) << c.name;
    }
}

TEST(ArchiveFilters, ListedMatchesWholeName)
{
    archive_handle *h = archive_handle_new();
    list_append(&h->accept, const_cast<char *>("*.txt"));
    // The star has to match across the slash for this name to be accepted.
    archive_member_header m = member_named("dir/a.txt");
    h->member = &m;
    EXPECT_EQ(archive_accept_listed(h), 0);
    // The handle holds a pointer to m, so changing the name here is enough to present a different
    // member.
    m.name = const_cast<char *>("a.txt.bak");
    EXPECT_EQ(archive_accept_listed(h), 1);
    m.name = nullptr;
    EXPECT_EQ(archive_accept_all(h), 1);
}

TEST(ArchiveListers, NameAndVerboseFormats)
{
    // The verbose listing prints a calendar time, so the zone is pinned to keep the expected text
    // the same on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    archive_member_header m{};
    m.name = const_cast<char *>("dir/file");
    m.mode = S_IFREG | 04755;
    m.uid = 1000;
    m.gid = 16777216;
    m.size = 12345;
    // One day plus 3661 seconds, which is 1 h 1 min 1 s, hence 1970-01-02 01:01:01 in the expected
    // output.
    m.mtime = 86400 + 3661;
    fd_capture out(1);
    archive_list_name(&m);
    archive_list_verbose(&m);
    // The header is reused as a symbolic link; owner and time stay, so only the type, mode, size
    // and the arrow with its target change.
    m.mode = S_IFLNK | 0777;
    m.size = 0;
    m.link_target = const_cast<char *>("../t");
    archive_list_verbose(&m);
    EXPECT_EQ(out.finish(), "dir/file\n"
                            "-rwsr-xr-x 1000/16777216     12345 1970-01-02 01:01:01 dir/file\n"
                            "lrwxrwxrwx 1000/16777216         0 1970-01-02 01:01:01 dir/file -> ../t\n");
}

TEST(ArchiveSeek, PipeIsReadFileIsSought)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "0123456789", 10), 10);
    close(fds[1]);
    // A pipe can't be repositioned, so the skip has to consume bytes: '0' to '3' go, and the next
    // read yields '4'.
    archive_seek(fds[0], 4);
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, '4');
    close(fds[0]);

    char path[] = "/tmp/kv-seek-XXXXXX";
    int fd = mkstemp(path);
    // The open descriptor keeps the file alive, so it vanishes on close even if an assertion ends
    // the test early.
    unlink(path);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    lseek(fd, 0, SEEK_SET);
    archive_seek(fd, 7);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7);
    // The distance is relative to the current position: zero leaves it at 7 and does not rewind.
    archive_seek(fd, 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7);
    // Past the end of a file: the data is missing.
    outcome o = run_in_child([&] { archive_seek(fd, 100); });
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("short read"), std::string::npos);
    close(fd);
}

TEST(ArchiveSeek, AlignSkipsOnlyToTheBoundary)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "0123456789", 10), 10);
    archive_handle *h = archive_handle_new();
    h->src_fd = fds[0];
    // The offset is set by hand and is independent of how much of the pipe has been read. At 4
    // nothing may be consumed; at 5 three bytes are, giving 8. Reading '3' afterwards confirms
    // both calls together.
    h->offset = 4;
    archive_align_offset(h, 4);
    EXPECT_EQ(h->offset, 4u);
    h->offset = 5;
    archive_align_offset(h, 4);
    EXPECT_EQ(h->offset, 8u);
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, '3');
    close(fds[0]);
    close(fds[1]);
}

TEST(ArchiveNames, UnsafePrefixRule)
{
    struct name_case {
        // What is kept starts after the last ".." component, or after the leading slashes if there
        // is none: "a/b/../c/../d" leaves "d". Dots inside a longer component, as in "a..b/..c",
        // don't count, and a leading "./" stays.
        const char *name, *kept;
    };
    const name_case cases[] = {
        {"/", ""},
        {"../", ""},
        {"a/../../x", "x"},
        {"..", ""},
        {"x/..", ""},
        {"./../x", "x"},
        {"/etc/passwd", "etc/passwd"},
        {"//../a/b", "a/b"},
        {"a/b", "a/b"},
        {"./a", "./a"},
        {"a..b/..c", "a..b/..c"},
        {"a/b/../c/../d", "d"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(strip_unsafe_prefix(c.name), c.kept) << c.name;
}

TEST(TarNumbers, ParseTable)
{
    struct parse_case {
        // Fields containing NUL bytes are built with an explicit length, since a plain literal
        // would be cut at the first one.
        std::string field;
        bool ok;
        uint64_t value;
    };
    const parse_case cases[] = {
        {std::string("0000644\0", 8), true, 0644},
        {"00000644", true, 0644},                           // full width, no NUL
        {std::string("    644 ", 8), true, 0644},           // blanks around
        {std::string("\0\0\0\0\0\0\0\0", 8), true, 0},     // empty field
        {std::string("\x80\0\0\0\x01\0\0\0", 8), true, 0x01000000},
        {std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8), true, ~uint64_t(0)},  // -1
        {std::string("0000x44\0", 8), false, 0},
        {std::string("12345678", 8), false, 0},             // 8 is no octal digit
    };
    for (const auto &c : cases) {
        // No case expects 12345, so a parser that reports success without storing a value is
        // caught.
        uint64_t v = 12345;
        EXPECT_EQ(tar_parse_number(c.field.data(), 8, &v), c.ok) << c.field;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.field;
        }
    }
}

TEST(TarNumbers, WidthsAtTheLimits)
{
    // The cases sit at the edges of three encodings. With width 8, seven octal digits and a NUL
    // reach 2^21 - 1, eight digits without a NUL reach 2^24 - 1, and larger values switch to
    // base-256, marked by a first byte of 0x80.
    struct format_case {
        unsigned width;
        uint64_t value;
        std::string field;
    };
    const format_case cases[] = {
        {12, 0, std::string("00000000000\0", 12)},
        {12, 8ull << 30, std::string("100000000000", 12)},          // 8 GiB: 12 digits, no NUL
        {12, (1ull << 36) - 1, std::string("777777777777", 12)},
        {12, 1ull << 36, std::string("\x80\0\0\0\0\0\0\x10\0\0\0\0", 12)},  // base-256
        {8, 1u << 21, std::string("10000000", 8)},                  // uid 2^21: full width
        {8, (1u << 21) - 1, std::string("7777777\0", 8)},
        {8, 1u << 24, std::string("\x80\0\0\0\x01\0\0\0", 8)},      // uid 2^24: base-256
    };
    for (const auto &c : cases) {
        char field[12];
        tar_format_number(field, c.width, c.value);
        // The field may have no terminator, so it is compared by width; for width 8 the last four
        // bytes of the buffer are never looked at.
        EXPECT_EQ(std::string(field, c.width), c.field) << c.value;
        uint64_t back;
        ASSERT_TRUE(tar_parse_number(field, c.width, &back));
        EXPECT_EQ(back, c.value);
    }
}

TEST(TarNumbers, TimesAsGnuTarWritesThem)
{
    // Times skip the full-width octal form: 2^33 is already base-256 here, while tar_format_number
    // writes the same value as twelve digits. Negative times are sign-extended two's complement,
    // so -1000 ends in fc 18 after leading ff bytes.
    struct time_case {
        int64_t value;
        std::string field;
    };
    const time_case cases[] = {
        {0, std::string("00000000000\0", 12)},
        {(int64_t(1) << 33) - 1, std::string("77777777777\0", 12)},
        {int64_t(1) << 33, std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12)},
        {15032385535, std::string("\x80\0\0\0\0\0\0\x03\x7f\xff\xff\xff", 12)},
        {-1, std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12)},
        {-1000, std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfc\x18", 12)},
        {INT64_MIN, std::string("\xff\xff\xff\xff\x80\0\0\0\0\0\0\0", 12)},
    };
    for (const auto &c : cases) {
        char field[12];
        tar_format_time(field, 12, c.value);
        EXPECT_EQ(std::string(field, 12), c.field) << c.value;
        uint64_t back;
        ASSERT_TRUE(tar_parse_number(field, 12, &back));
        // The parser returns unsigned bits; the cast brings back the sign, so all ones reads as
        // -1.
        EXPECT_EQ(int64_t(back), c.value);
    }
}

TEST(TarNumbers, ChecksumCountsTheFieldAsBlanks)
{
    unsigned char block[512] = {};
    // The eight checksum bytes at offset 148 count as spaces even in a zeroed block, giving 8 * 32
    // = 256. The second sum is 256 + 97 + 255 = 608.
    EXPECT_EQ(tar_header_checksum(block), 8u * ' ');
    memset(block + 148, 0xff, 8);  // ignored
    block[0] = 'a';
    block[511] = 0xff;              // taken as unsigned
    EXPECT_EQ(tar_header_checksum(block), 8u * ' ' + 'a' + 0xff);
}

}  // namespace

namespace {

// Runs archive_extract_to_fs for one member in a fresh directory (in a child, since failures
// are fatal) after prepare(); returns the outcome and what the member's path holds.
struct extract_result {
    outcome o;
    std::string content;
};

// The child enters the new directory, so relative member names land there while the parent's
// working directory stays put. The parent then reads the result by absolute path and removes the
// tree.
extract_result extract_one(uint32_t flags, archive_member_header m, const std::string &data,
                           const std::function<void()> &prepare)
{
    char dir[] = "/tmp/kv-extract-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string name = m.name;
    extract_result r;
    r.o = run_in_child([&] {
        // 99 and 98 mark a failed setup, distinct from the 0 and 1 the tests expect of extraction.
        if (chdir(dir) != 0)
            _exit(99);
        prepare();
        int fd = memfd_create("member", 0);
        if (write(fd, data.data(), data.size()) != ssize_t(data.size()))
            _exit(98);
        // Writing left the position at the end; without the rewind the extractor would find no
        // data.
        lseek(fd, 0, SEEK_SET);
        archive_handle *h = archive_handle_new();
        h->flags = flags;
        h->src_fd = fd;
        // Names from the callers can be string literals, which may be neither modified nor freed,
        // so the member gets a heap copy.
        m.name = strdup(name.c_str());
        // The size always follows the data, overriding whatever the caller's header held.
        m.size = data.size();
        *h->member = m;
        archive_extract_to_fs(h);
        archive_extract_finish(h);
        // Carries failures that did not stop the extraction back to the parent.
        _exit(h->exit_status);
    });
    r.content = read_whole_file(std::string(dir) + "/" + name);
    std::string cmd = std::string("rm -rf ") + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
    return r;
}

// The default time of 1000 is what the existing file's time is compared with in the flag cases:
// 5000 is newer, 1000 equal, 999 older.
archive_member_header regular(const char *name, uint32_t mtime = 1000)
{
    archive_member_header m{};
    m.name = const_cast<char *>(name);
    m.mode = S_IFREG | 0644;
    m.mtime = mtime;
    return m;
}

void write_file(const char *path, const char *text, time_t mtime)
{
    FILE *f = fopen(path, "w");
    fputs(text, f);
    fclose(f);
    // Set after fclose, because flushing the buffered text would update the modification time
    // again.
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path, ts, 0);
}

TEST(ExtractionCore, ExistingFilesUnderEachFlag)
{
    struct flag_case {
        uint32_t flags;
        time_t existing_mtime;
        int status;
        const char *message;
        const char *content;
    };
    const flag_case cases[] = {
        {0, 5000, 1, "can't open 'f'", "old"},                          // exclusive open
        {AF_REPLACE, 5000, 0, "", "new"},
        {AF_TRUNCATE, 5000, 0, "", "new"},
        {AF_ONLY_NEWER, 1000, 0, "f not created: newer or same age file exists", "old"},  // same age
        {AF_ONLY_NEWER, 5000, 0, "f not created", "old"},
        {AF_ONLY_NEWER | AF_QUIET, 5000, 0, "", "old"},
        {AF_ONLY_NEWER, 999, 0, "", "new"},                            // older: replaced
    };
    for (const auto &c : cases) {
        extract_result r = extract_one(c.flags, regular("f"), "new", [&] { write_file("f", "old", c.existing_mtime); });
        EXPECT_EQ(r.o.status, c.status) << c.flags << r.o.err;
        EXPECT_NE(r.o.err.find(c.message), std::string::npos) << r.o.err;
        // Searching for an empty string always succeeds, so cases without a message need this
        // separate check that nothing was printed.
        if (!*c.message) {
            EXPECT_EQ(r.o.err, "") << c.flags;
        }
        EXPECT_EQ(r.content, c.content) << c.flags;
    }
}

TEST(ExtractionCore, LinksAndDirectories)
{
    archive_member_header link = regular("l");
    // A regular-file mode combined with a link target is what makes this member a hard link.
    link.link_target = const_cast<char *>("missing");
    extract_result r = extract_one(0, link, "", [] {});
    EXPECT_EQ(r.o.status, 1);  // reported, extraction goes on, the run fails
    EXPECT_NE(r.o.err.find("can't create hardlink from l to missing"), std::string::npos) << r.o.err;

    archive_member_header dir{};
    dir.name = const_cast<char *>("d");
    dir.mode = S_IFDIR | 0555;
    r = extract_one(AF_ONLY_NEWER, dir, "", [] { mkdir("d", 0700); });
    EXPECT_EQ(r.o.status, 0);
    EXPECT_EQ(r.o.err, "");  // an existing directory is kept silently

    // A symbolic link made by the run is not followed by a later member.
    archive_member_header file = regular("s/x");
    // The link is created by archive_extract_to_fs itself, through a separate handle but in the
    // same child process, so the later member must be refused even though its own handle never saw
    // the link.
    r = extract_one(AF_MAKE_PARENTS, file, "data", [] {
        archive_member_header s{};
        s.name = strdup("s");
        s.mode = S_IFLNK | 0777;
        s.link_target = const_cast<char *>("/tmp");
        archive_handle *h = archive_handle_new();
        *h->member = s;
        archive_extract_to_fs(h);
    });
    EXPECT_EQ(r.o.status, 1);
    EXPECT_NE(r.o.err.find("s/x: symlink in path, skipped"), std::string::npos) << r.o.err;
}

}  // namespace
