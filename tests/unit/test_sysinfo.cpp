/*
 * Checks helpers that read system state: mount type filters, device numbers, clock conversion,
 * small files, and process data from /proc. Pure functions are run against tables with fixed
 * answers, while command line and scanner tests use the running test process as their sample and
 * therefore depend on its program name. Time zone tests change the environment of the whole
 * process, so a guard object restores TZ when they end. The stat parser is tested apart from the
 * scanner with handwritten lines, which reach states and sizes that a live process rarely shows.
 */
#include "capture.h"
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/sysinfo.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

namespace {

struct fstype_case {
    const char *type;
    // Null means that no filter was given and matches everything, whereas an empty string is a
    // list that does not match "proc".
    const char *list;
    bool expected;
};

TEST(sysinfo, fstype_in_list_table)
{
    const fstype_case cases[] = {
        {"nfs4", "nonfs,tmpfs", true},  // "no" inverts the whole list
        {"nfs", "nonfs,tmpfs", false},
        {"tmpfs", "nonfs,tmpfs", false},
        {"ext", "ext2,ext3", false},    // an item matches only as a whole
        {"ext3", "ext2,ext3", true},
        {"ext2", "ext2,ext3", true},
        {"ext2", "ext2", true},
        {"ext", "ext2", false},
        {"ext23", "ext2,ext3", false},
        {"proc", nullptr, true},         // no list: every type
        {"proc", "", false},
        {"", "ext2,,ext3", true},        // an empty item names the empty type
        {"vfat", "no", true},
    };
    for (const fstype_case &c : cases) {
        struct mntent entry = {};
        // mnt_type is a plain char pointer, so the const has to be cast away. The literal must
        // still not be written to.
        entry.mnt_type = const_cast<char *>(c.type);
        EXPECT_EQ(fstype_in_list(&entry, c.list), c.expected) << c.type << " in " << (c.list ? c.list : "NULL");
    }
}

// Comparing with makedev shows agreement, and the fixed values pin the layout. For major 0x1234
// and minor 0x567, 0x67 stays at the bottom, 0x234 moves to bit 8, 0x5 to bit 20 and 0x1 to bit
// 44, giving 0x100000523467.
TEST(sysinfo, make_device_number_matches_the_c_library)
{
    // The pairs lie on both sides of the splits: minor 255 and 256, major 4095 and 4096.
    const unsigned pairs[][2] = {{0, 0}, {7, 3}, {8, 255}, {8, 256}, {259, 1048575},
                                 {4095, 0xfff00}, {4096, 1}, {0xfffff, 0xfffff}, {136, 5}};
    for (auto &p : pairs)
        EXPECT_EQ(make_device_number(p[0], p[1]), uint64_t(makedev(p[0], p[1]))) << p[0] << ":" << p[1];
    // The layout itself: minor 0-7, major 0-11 at 8, minor 8+ at 20, major 12+ at 44.
    EXPECT_EQ(make_device_number(0x1234, 0x567), UINT64_C(0x100000523467));
    EXPECT_EQ(make_device_number(0, 0x100), UINT64_C(0x100000));
    EXPECT_EQ(make_device_number(0x1000, 0), UINT64_C(1) << 44);
}

TEST(sysinfo, cpu_lines)
{
    EXPECT_TRUE(is_cpu_line("cpu  1 2 3"));
    EXPECT_TRUE(is_cpu_line("cpu0 1 2 3"));
    EXPECT_FALSE(is_cpu_line("intr 5"));
    EXPECT_FALSE(is_cpu_line("cp"));
}

TEST(sysinfo, reverse_pid_list)
{
    // The list ends at a zero, which must stay last. With an odd count the middle entry keeps its
    // place.
    pid_t odd[] = {1, 2, 3, 0};
    reverse_pid_list(odd);
    EXPECT_EQ(std::vector<pid_t>(odd, odd + 4), (std::vector<pid_t>{3, 2, 1, 0}));
    pid_t even[] = {4, 5, 0};
    reverse_pid_list(even);
    EXPECT_EQ(std::vector<pid_t>(even, even + 3), (std::vector<pid_t>{5, 4, 0}));
    pid_t empty[] = {0};
    reverse_pid_list(empty);
    EXPECT_EQ(empty[0], 0);
}

struct tz_guard {
    std::string saved;
    // Tells an unset TZ from an empty one, which the saved string alone cannot do.
    bool had;
    tz_guard() : had(getenv("TZ"))
    {
        if (had)
            saved = getenv("TZ");
    }
    ~tz_guard()
    {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library caches the zone, so it has to read the restored variable again.
        tzset();
    }
};

// Takes calendar numbers as written and converts them to the offsets struct tm uses: years from
// 1900, months from 0.
struct tm broken_down(int year, int mon, int day, int hour, int min, int sec)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // A negative value leaves it to the C library to decide whether daylight saving applies.
    tm.tm_isdst = -1;
    return tm;
}

TEST(sysinfo, rtc_time_in_utc_puts_tz_back)
{
    tz_guard guard;
    // EST5 is five hours behind UTC with no daylight saving, so the local and UTC results differ
    // by exactly 18000 seconds.
    setenv("TZ", "EST5", 1);
    tzset();
    struct tm tm = broken_down(2024, 2, 29, 12, 0, 0);
    EXPECT_EQ(rtc_time_to_epoch(&tm, true), 1709208000);
    ASSERT_NE(getenv("TZ"), nullptr);
    EXPECT_STREQ(getenv("TZ"), "EST5");
    // The structure is filled again because a conversion may have normalized its fields.
    tm = broken_down(2024, 2, 29, 12, 0, 0);
    EXPECT_EQ(rtc_time_to_epoch(&tm, false), 1709208000 + 5 * 3600);  // local time: EST5 again
}

TEST(sysinfo, rtc_time_in_utc_removes_a_tz_it_set)
{
    tz_guard guard;
    unsetenv("TZ");
    tzset();
    struct tm tm = broken_down(1970, 1, 2, 0, 0, 0);
    EXPECT_EQ(rtc_time_to_epoch(&tm, true), 86400);
    // TZ must be gone again, not merely empty, since it was unset before the call.
    EXPECT_EQ(getenv("TZ"), nullptr);
}

TEST(sysinfo, read_small_file)
{
    char buf[small_file_size];
    EXPECT_EQ(read_small_file("/nonexistent/file", buf), -1);
    // A failed read still leaves a valid empty string in the buffer.
    EXPECT_STREQ(buf, "");
    char tmpl[] = "/tmp/kv-small-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    std::string big(3000, 'x');
    ASSERT_EQ(write(fd, big.data(), big.size()), ssize_t(big.size()));
    close(fd);
    // The 3000 bytes are cut to 1023, which leaves one byte for the terminator.
    EXPECT_EQ(read_small_file(tmpl, buf), 1023);
    EXPECT_EQ(strlen(buf), 1023u);
    unlink(tmpl);
}

TEST(sysinfo, cmdline_of_this_process)
{
    char buf[4096];
    read_process_cmdline(buf, sizeof(buf), unsigned(getpid()), "korvane_unit");
    std::string own = buf;
    EXPECT_NE(own.find("korvane_unit"), std::string::npos) << own;
    std::string raw = read_whole_file("/proc/self/cmdline");
    // Arguments in /proc end with NUL. Dropping the trailing ones and turning the inner ones into
    // spaces builds the expected text independently.
    while (!raw.empty() && raw.back() == '\0')
        raw.pop_back();
    for (char &ch : raw)
        if (ch == '\0')
            ch = ' ';
    EXPECT_EQ(own, raw);  // unchanged: no braces in front
    // A name that the first argument does not begin with: the comm goes in front in braces.
    read_process_cmdline(buf, sizeof(buf), unsigned(getpid()), "other");
    EXPECT_EQ(std::string(buf).rfind("{other} ", 0), 0u) << buf;
    // Cut at the buffer's end, always terminated.
    char small[12];
    read_process_cmdline(small, sizeof(small), unsigned(getpid()), "other");
    // Twelve bytes hold 11 characters: "{other} " takes 8, which leaves 3 of the command line.
    EXPECT_EQ(std::string(small), "{other} " + own.substr(0, 3));
    // Cut inside the first argument: still judged by the whole argument's last component.
    ASSERT_GT(own.find(' '), sizeof(small)) << own;
    read_process_cmdline(small, sizeof(small), unsigned(getpid()), "korvane_unit");
    EXPECT_EQ(std::string(small), own.substr(0, 11));
}

TEST(sysinfo, scanner_finds_this_process)
{
    proc_scan_record *sp = nullptr;
    bool seen = false;
    // Null starts the scan, and handing the record back fetches the next until null ends it.
    while ((sp = proc_scan_next(sp, scan_pid | scan_stat_group | scan_argvn | scan_exe | scan_uidgid))) {
        if (sp->pid != unsigned(getpid()))
            continue;
        seen = true;
        EXPECT_EQ(sp->ppid, unsigned(getppid()));
        EXPECT_EQ(sp->pgid, unsigned(getpgrp()));
        EXPECT_EQ(sp->uid, getuid());
        // A process that reads its own entry is running at that moment, hence 'R'.
        EXPECT_EQ(sp->state[0], 'R');
        EXPECT_GT(sp->vsz, 0u);
        EXPECT_GT(sp->rss, 0u);
        ASSERT_NE(sp->exe, nullptr);
        EXPECT_STREQ(std::filesystem::path(sp->exe).filename().c_str(), "korvane_unit");
        ASSERT_NE(sp->argv, nullptr);
        EXPECT_GT(sp->argv_length, strlen(sp->argv));
    }
    // The checks above sit inside the loop, so without this a scan that missed the process would
    // pass.
    EXPECT_TRUE(seen);
}

struct stat_case {
    const char *text;
    bool ok;
    const char *comm;
    const char *state;
};

TEST(sysinfo, stat_text_table)
{
    // The state has three places: the letter, 'W' in rows with no resident pages and under 1 KiB
    // of virtual size unless the letter is Z, then 'N' for positive or '<' for negative nice.
    const stat_case cases[] = {
        // The last ')' ends the name; a name over 15 characters is cut.
        {"42 (a) b) S 1 2 3 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 9 4096 1 0", true, "a) b", "S  "},
        {"42 (a-rather-long-name) R 1 2 3 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 9 4096 1 0", true,
         "a-rather-long-n", "R  "},
        {"2 (kthreadd) S 0 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 17 0 0 0", true, "kthreadd", "SW "},
        {"9 (z) Z 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 17 0 0 0", true, "z", "Z  "},
        {"9 (n) S 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 25 5 1 0 17 8192 3 0", true, "n", "S N"},
        {"9 (h) S 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 15 -5 1 0 17 512 0 0", true, "h", "SW<"},
        {"9 (short) S 1 9 9 0 -1 0 0 0 0 0", false, "short", ""},  // 5 fields converted
        {"9 (noclose S 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 17 0 0 0", false, "", ""},
        {"9 (glued)S 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 17 0 0 0", false, "glued", ""},
    };
    for (const stat_case &c : cases) {
        proc_scan_record rec = {};
        EXPECT_EQ(proc_scan_parse_stat(&rec, c.text), c.ok) << c.text;
        // Name and state are compared just for accepted lines. A rejected line may have filled
        // part of the record.
        if (!c.ok)
            continue;
        EXPECT_STREQ(rec.comm, c.comm) << c.text;
        EXPECT_STREQ(rec.state, c.state) << c.text;
    }
}

TEST(sysinfo, stat_sizes_and_times_are_64_bit)
{
    // Ticks past 2^32 (about 497 days at 100 Hz) and a vsize past 4 TiB must not wrap.
    proc_scan_record rec = {};
    // A shift of 2 turns pages of 4 KiB into KiB, so 3000000000 pages are expected as four times
    // that number.
    rec.rss_shift = 2;
    ASSERT_TRUE(proc_scan_parse_stat(&rec, "7 (big) S 1 2 3 18875444 -1 0 0 0 0 0 5000000000 "
                                           "6000000000 0 0 20 0 1 0 7000000000 5000000000000 "
                                           "3000000000 0"));
    EXPECT_EQ(rec.utime, UINT64_C(5000000000));
    EXPECT_EQ(rec.stime, UINT64_C(6000000000));
    EXPECT_EQ(rec.start_time, UINT64_C(7000000000));
    EXPECT_EQ(rec.vsz, UINT64_C(5000000000000) / 1024);
    EXPECT_EQ(rec.rss, UINT64_C(3000000000) * 4);
    EXPECT_EQ(rec.ppid, 1u);
    EXPECT_EQ(rec.pgid, 2u);
    EXPECT_EQ(rec.sid, 3u);
    // tty_nr 0x1200434: major 4, minor 0x1234 (the minor's high bits sit above the major).
    EXPECT_EQ(rec.tty_major, 4);
    // The low byte gives 0x34 and the bits from 20 upwards give 0x12, together 0x1234.
    EXPECT_EQ(rec.tty_minor, 0x1234);
}

}  // namespace
