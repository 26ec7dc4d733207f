// last, runlevel and mesg: the sessions of wtmp, the run level in utmp, and this terminal's messages.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// ---- last ----

constexpr size_t wtmp_record_size = 384;
constexpr int type_run_level = 1, type_boot = 2, type_new_time = 3, type_old_time = 4, type_user = 7,
              type_dead = 8, type_shutdown = 254;

// A field filled to its last byte has no terminating NUL, so strnlen caps the length at the
// field's size. An all-zero field gives an empty string, which applet_last tests for.
std::string fixed_text(const unsigned char *field, size_t size)
{
    return std::string(reinterpret_cast<const char *>(field), strnlen(reinterpret_cast<const char *>(field), size));
}

} // namespace

// Walks the file backwards one record at a time, so the newest entry prints first. Each record is
// read whole, classified by its line and user fields, then printed or passed over.
int applet_last(int argc, char **)
{
    if (argc > 1)
        show_applet_usage_and_exit();
    int fd = open_or_die("/var/log/wtmp", O_RDONLY);
    printf("%-10s %-14s %-18s %-12.12s %s\n", "USER", "TTY", "HOST", "LOGIN", "TIME");
    // With 1000 bytes, 1000 / 384 is 2, so reading starts at 2 * 384 - 384 = 384 and the last 232
    // bytes stay unread. A file shorter than one record gives -384, and the loop does not run.
    off_t size = lseek_or_die(fd, 0, SEEK_END);
    // A torn last record is left out: reading starts at the last whole one.
    off_t position = size / off_t(wtmp_record_size) * off_t(wtmp_record_size) - off_t(wtmp_record_size);
    lseek(fd, position, SEEK_SET);
    while (position >= 0) {
        unsigned char record[wtmp_record_size];
        ssize_t n = read_all(fd, record, sizeof record);
        if (n <= 0)
            break;
        if (size_t(n) < sizeof record)
            fatal_error("short read");
        // The numbers are put together byte by byte, low byte first, so the result does not depend
        // on the host's byte order or on its struct utmp.
        int type = int16_t(record[0] | record[1] << 8);
        std::string line = fixed_text(record + 8, 32), user = fixed_text(record + 44, 32),
                    host = fixed_text(record + 76, 256);
        int32_t when = int32_t(uint32_t(record[340]) | uint32_t(record[341]) << 8 | uint32_t(record[342]) << 16 |
                               uint32_t(record[343]) << 24);
        bool skip = false;
        if (line == "~") {
            if (user == "runlevel")
                type = type_run_level;
            else if (user == "reboot")
                type = type_boot;
            else if (user == "shutdown")
                type = type_shutdown;
        } else if (user.empty() || user == "LOGIN") {
            skip = true;
        } else {
            // A named user on a named line counts as a login whatever type was stored. A
            // dead-process record keeps its type and is still printed.
            if (type != type_dead && !line.empty())
                type = type_user;
            if (user == "date") {
                if (line == "|")
                    type = type_old_time;
                else if (line == "{")
                    type = type_new_time;
            }
        }
        if (!skip && type != type_run_level && type != type_new_time && type != type_old_time &&
            type != type_shutdown) {
            if (type == type_boot)
                line = "system boot";
            time_t t = when;
            // Records are written by other programs: their names never drive the terminal.
            std::string shown_user = terminal_safe_for(user.c_str(), stdout);
            std::string shown_line = terminal_safe_for(line.c_str(), stdout);
            // ctime gives text like "Thu Jan  1 00:00:00 1970" and a newline: + 4 drops the
            // weekday and the precision of 12 keeps "Jan  1 00:00", which also cuts off the
            // newline.
            printf("%-10s %-14s %-18s %-12.12s\n", shown_user.c_str(), shown_line.c_str(),
                   terminal_safe_for(host.c_str(), stdout), ctime(&t) + 4);
        }
        if (position == 0)
            break;
        position -= off_t(wtmp_record_size);
        // The read moved the file offset past this record, so the step back needs an absolute
        // seek.
        lseek_or_die(fd, position, SEEK_SET);
    }
    exit_after_stdout_flush(0);
}

int applet_runlevel(int, char **argv)
{
    if (argv[1])
        utmpname(argv[1]);
    setutent();
    while (struct utmp *entry = getutent()) {
        if (entry->ut_type != RUN_LVL)
            continue;
        // A run-level record packs two characters into ut_pid: 20021 is 78 * 256 + 53, so the
        // previous level is 'N' and the current one '5'. A zero previous level also prints as N.
        int previous = (entry->ut_pid / 256) & 0xff;
        printf("%c %c\n", previous ? previous : 'N', entry->ut_pid & 0xff);
        endutent();
        return 0;
    }
    puts("unknown");
    endutent();
    return 1;
}

int applet_mesg(int, char **argv)
{
    const char *answer = argv[1];
    if (answer && (argv[2] || (answer[0] != 'y' && answer[0] != 'n')))
        show_applet_usage_and_exit();
    if (!isatty(0))
        fatal_error("not a tty");
    struct stat st;
    fstat_or_die(0, &st, "stdin");
    if (!answer) {
        puts(st.st_mode & (S_IWGRP | S_IWOTH) ? "is y" : "is n");
        return 0;
    }
    // Yes grants write to the group alone, while no takes it from both group and others, matching
    // the query above, which answers "is y" if either bit is set.
    mode_t mode = answer[0] == 'y' ? st.st_mode | S_IWGRP : st.st_mode & ~(S_IWGRP | S_IWOTH);
    if (fchmod(0, mode & 07777) < 0)
        fatal_errno_only();
    return 0;
}
