// Device tools: devmem, eject, makedevs, microcom, mountpoint, mt, readahead and watchdog.
#include "framework/applet.h"
#include "support/accounts.h"
#include "support/cfgfile.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/process.h"
#include "support/strings.h"
#include "support/sysinfo.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/watchdog.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mtio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Each applet here is a separate command that opens a device or path named on its command line,
// checks or changes it with a few system calls, and returns its exit status. Options become bits
// in a mask, which the enums below name for the applet that tests them. Little state is shared:
// the watchdog's signal handler reaches its device through a global descriptor, and microcom's
// loop watches last_signal. Helpers whose names end in _or_die are used where nothing needs
// undoing, while microcom reports errors and carries on to its clean-up at the end.
enum : uint32_t { eject_close = 0x1, eject_toggle = 0x2 };
// Bits follow the order of the letters given to parse_options: in "qdxn", q is 0x1, d is 0x2, x is
// 0x4 and n is 0x8. Moving a letter there means moving its bit here.
enum : uint32_t { mp_quiet = 0x1, mp_fs_device = 0x2, mp_block_device = 0x4, mp_name = 0x8 };
enum : uint32_t { micro_no_escape = 0x1, micro_speed = 0x2, micro_delay = 0x4, micro_timeout = 0x8 };
enum : uint32_t { wd_foreground = 0x1, wd_period = 0x2, wd_timeout = 0x4 };

struct mt_operation {
    const char *name;
    // A short, like the operation field of struct mtop: applet_mt fills that struct with a brace
    // initialiser, which rejects a narrowing conversion from a wider variable.
    short code;
};

// Names are matched whole, so "bsf" never catches "bsfm". Two names may share one code, as offline
// and rewoffline do, or eof and weof.
const mt_operation mt_operations[] = {
    {"bsf", MTBSF}, {"bsfm", MTBSFM}, {"bsr", MTBSR}, {"bss", MTBSS}, {"datacompression", MTCOMPRESSION},
    {"eom", MTEOM}, {"erase", MTERASE}, {"fsf", MTFSF}, {"fsfm", MTFSFM}, {"fsr", MTFSR}, {"fss", MTFSS},
    {"load", MTLOAD}, {"lock", MTLOCK}, {"mkpart", MTMKPART}, {"nop", MTNOP}, {"offline", MTOFFL},
    {"rewoffline", MTOFFL}, {"ras1", MTRAS1}, {"ras2", MTRAS2}, {"ras3", MTRAS3}, {"reset", MTRESET},
    {"retension", MTRETEN}, {"rewind", MTREW}, {"seek", MTSEEK}, {"setblk", MTSETBLK},
    {"setdensity", MTSETDENSITY}, {"drvbuffer", MTSETDRVBUFFER}, {"setpart", MTSETPART}, {"tell", MTTELL},
    {"wset", MTWSM}, {"unload", MTUNLOAD}, {"unlock", MTUNLOCK}, {"eof", MTWEOF}, {"weof", MTWEOF},
};

// Device registers are read in one access of the given width, even at an odd address (x86
// allows it; the type says so, so the compiler keeps the single access).
typedef uint16_t __attribute__((aligned(1))) unaligned_u16;
typedef uint32_t __attribute__((aligned(1))) unaligned_u32;

// Stays -1 until the device is open. A signal that comes before then makes the handler's write and
// close fail, and the process still exits with 0.
int watchdog_fd = -1;

// Runs as a signal handler, so it keeps to write, close and _exit, which may be called at any
// point of the interrupted program.
void watchdog_shutdown(int)
{
    // The magic close: the driver then stops the timer instead of rebooting.
    static const char magic = 'V';
    if (write(watchdog_fd, &magic, 1) < 0) {
    }
    // The close must follow the magic byte: it is on close that the driver looks whether the byte
    // came.
    close(watchdog_fd);
    _exit(0);
}

// Gives times in the one unit that applet_watchdog calculates with. A number ending in ms is
// multiplied by 1, so 500ms gives 500.
uint32_t parse_milliseconds(const char *text)
{
    static const suffix_multiplier ms_suffixes[] = {{"ms", 1}, {"", 1000}, {"", 0}};
    return parse_uint_dec_suffix(text, ms_suffixes);
}

} // namespace

// Maps the physical page or pages around the address from /dev/mem, then does one read or write of
// the chosen width. A third argument turns the read into a write, and a write prints nothing.
int applet_devmem(int, char **argv)
{
    if (!argv[1])
        show_applet_usage_and_exit();
    // The number parsing below is judged by errno alone, so an old value must not be left in it.
    errno = 0;
    uint64_t address = strict_strtoull(argv[1], nullptr, 0);
    unsigned width = 32;
    bool writing = false;
    uint64_t value = 0;
    if (argv[2] && !errno) {
        const char *w = argv[2];
        if (isdigit(uint8_t(w[0])) || w[1]) {
            width = parse_uint_dec(w);
        } else {
            const char *found = strchr("bhwl", tolower(uint8_t(w[0])));
            static const unsigned widths[] = {8, 16, 32, 32};
            width = found ? widths[found - "bhwl"] : 0;
        }
        if (argv[3]) {
            writing = true;
            value = strict_strtoull(argv[3], nullptr, 0);
        }
    }
    if (errno)
        show_applet_usage_and_exit();
    if (width != 8 && width != 16 && width != 32 && width != 64)
        fatal_error("bad width");
    // The device is opened for writing only when a value was given, so a plain read needs no write
    // permission. O_SYNC asks for an uncached mapping.
    int fd = open_or_die("/dev/mem", (writing ? O_RDWR : O_RDONLY) | O_SYNC);
    uint64_t page = uint64_t(getpagesize());
    // mmap takes only page-aligned offsets, so the address is split. With 4096-byte pages,
    // 0x12345ffe gives base 0x12345000 and offset 0xffe; a 32-bit access there ends at 4098, past
    // 4096, and two pages are mapped.
    uint64_t base = address & ~(page - 1), offset = address - base;
    // A word that crosses the page's end needs the next page too.
    size_t length = size_t(offset + width / 8 > page ? 2 * page : page);
    void *map = mmap(nullptr, length, writing ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, off_t(base));
    if (map == MAP_FAILED)
        fatal_error_with_errno("mmap");
    volatile unsigned char *p = static_cast<unsigned char *>(map) + offset;
    if (writing) {
        switch (width) {
        case 8: *p = uint8_t(value); break;
        case 16: *reinterpret_cast<volatile unaligned_u16 *>(p) = uint16_t(value); break;
        case 32: *reinterpret_cast<volatile unaligned_u32 *>(p) = uint32_t(value); break;
        // A 64-bit value goes out as two 32-bit accesses, low half first: 0x1122334455667788
        // stores 0x55667788 at the address and 0x11223344 four bytes on. The device can see the
        // moment between them.
        case 64:
            reinterpret_cast<volatile unaligned_u32 *>(p)[0] = uint32_t(value);
            reinterpret_cast<volatile unaligned_u32 *>(p)[1] = uint32_t(value >> 32);
            break;
        }
    } else {
        uint64_t read_value = 0;
        switch (width) {
        case 8: read_value = *p; break;
        case 16: read_value = *reinterpret_cast<volatile unaligned_u16 *>(p); break;
        case 32: read_value = *reinterpret_cast<volatile unaligned_u32 *>(p); break;
        case 64:
            read_value = reinterpret_cast<volatile unaligned_u32 *>(p)[0] |
                         uint64_t(reinterpret_cast<volatile unaligned_u32 *>(p)[1]) << 32;
            break;
        }
        // Four bits make one hex digit, so width / 4 pads to the full width: a 16-bit 0xff prints
        // as 0x00FF.
        printf("0x%0*llX\n", int(width / 4), static_cast<unsigned long long>(read_value));
    }
    if (munmap(map, length) < 0)
        fatal_error_with_errno("munmap");
    close(fd);
    return 0;
}

int applet_eject(int, char **argv)
{
    option_rules = "?1:t--T:T--t";
    uint32_t opts = parse_options(argv, "tT");
    const char *device = argv[optind] ? argv[optind] : "/dev/cdrom";
    // O_NONBLOCK lets the drive be opened with no disc in it or with the tray out.
    int fd = open_or_die(device, O_RDONLY | O_NONBLOCK);
    move_descriptor(fd, 3);
    unsigned long request = CDROMEJECT;
    // -t closes without asking. -T asks for the tray's state first and closes only an open one; a
    // drive that can't tell its state fails the comparison and gets the eject request.
    if ((opts & eject_close) || ((opts & eject_toggle) && ioctl(3, CDROM_DRIVE_STATUS, CDSL_CURRENT) == CDS_TRAY_OPEN))
        request = CDROMCLOSETRAY;
    ioctl_or_die_fmt(3, request, nullptr, "%s", device);
    return 0;
}

// Builds device nodes, directories and ownership below a root directory from a table, one entry a
// line. A bad line or a failed node sets the status to 1, and the remaining lines are still
// handled.
int applet_makedevs(int, char **argv)
{
    const char *table = "-";
    option_rules = "=1";
    parse_options(argv, "d:", &table);
    const char *root = argv[optind];
    // From here on relative paths start at the root directory. That includes the table's own name,
    // which is opened later.
    chdir_or_die(root);
    // With no umask, mkdir and mknod apply the modes from the table unchanged.
    umask(0);
    printf("rootdir=%s\ntable=", root);
    printf(strcmp(table, "-") == 0 ? "<stdin>\n" : "'%s'\n", table);
    fflush(stdout);
    cfgfile_state *lines = cfgfile_open_with(table, open_input_stream_or_die);
    int status = 0;
    char *token;
    while (cfgfile_next_line(lines, &token, cfg_normal | cfg_tokens(1, 1), "# \t")) {
        int line_number = int(lines->line_number);
        // The arrays hold the 40 characters that sscanf may store plus the closing zero, so the
        // two sizes must change together.
        char name[41], user[41] = "", group[41] = "", type = 0;
        unsigned mode = 0755, major = 0, minor = 0, start = 0, increment = 0, count = 0;
        // sscanf stops at the first field that doesn't fit, and the rest keep their defaults. In
        // "/dev d 755 0 0 - - - - -" the first dash ends the scan after five fields, leaving the
        // numbers at 0.
        int fields = sscanf(token, "%40s %c %o %40s %40s %u %u %u %u %u", name, &type, &mode, user, group, &major,
                            &minor, &start, &increment, &count);
        if (fields < 2 || major > 255 || minor > 255 || start > 255 || increment > 255 || count > 255) {
            report_error("invalid line %d: '%s'", line_number, token);
            status = 1;
            continue;
        }
        // An entry without a user or group gets those of the caller.
        uid_t uid = *user ? number_or_lookup(user, user_to_uid_or_die) : getuid();
        gid_t gid = *group ? number_or_lookup(group, group_to_gid_or_die) : getgid();
        // Dropping the leading slash makes "/dev/null" relative, so it lands under the root
        // directory instead of in the running system.
        const char *path = name[0] == '/' ? name + 1 : name;
        // chown comes first because it can clear the set-user-ID and set-group-ID bits; the chmod
        // after it puts back a mode such as 4755.
        auto own = [&](const char *p) {
            if (chown(p, uid, gid) < 0) {
                report_error_with_errno("line %d: can't chown %s", line_number, p);
                status = 1;
            } else if (chmod(p, mode & 07777) < 0) {
                report_error_with_errno("line %d: can't chmod %s", line_number, p);
                status = 1;
            }
        };
        if (type == 'd') {
            if (mkdir_with_parents(path, int(mode | S_IFDIR), mkdir_parents) < 0)
                status = 1;
            else
                own(path);
        } else if (type == 'f') {
            struct stat st;
            // Type f never creates anything: the file must already be there, and only its owner
            // and mode are set.
            if (stat(path, &st) < 0 || !S_ISREG(st.st_mode)) {
                report_error("line %d: regular file '%s' does not exist", line_number, path);
                status = 1;
            } else {
                own(path);
            }
        } else if (type == 'p' || type == 'c' || type == 'b') {
            mode_t kind = type == 'p' ? S_IFIFO : type == 'c' ? S_IFCHR : S_IFBLK;
            // A count of 0 or 1 makes a single node with no number added to its name. With minor
            // 1, start 1, increment 1 and count 15, hda becomes hda1 to hda15 with minors 1 to 15.
            unsigned nodes = count < 2 ? 1 : count;
            for (unsigned i = start; i < start + nodes; i++) {
                std::string node = path;
                if (count >= 2)
                    node += std::to_string(i);
                dev_t dev = makedev(major, minor + (i - start) * increment);
                if (mknod(node.c_str(), kind | (mode & 07777), dev) < 0) {
                    report_error_with_errno("line %d: can't create node %s", line_number, node.c_str());
                    status = 1;
                } else {
                    own(node.c_str());
                }
            }
        } else {
            report_error("line %d: unsupported file type %c", line_number, type);
            status = 1;
        }
    }
    cfgfile_close(lines);
    return status;
}

// Joins the terminal to a serial device until a signal, the timeout, Ctrl-X or the end of the
// device's input. Once the lock file exists, errors are reported and not fatal, so that control
// reaches the code that restores the terminals and removes the lock.
int applet_microcom(int, char **argv)
{
    int speed = 9600, delay = 0, timeout = -1;
    option_rules = "=1:s+:d+:t+";
    uint32_t opts = parse_options(argv, "Xs:d:t:", &speed, &delay, &timeout);
    if (!(opts & micro_timeout))
        timeout = -1;
    const char *device = argv[optind];
    std::string lock = std::string("/var/lock/LCK..") + path_last_component(device);
    // O_EXCL makes the test for an existing lock and its creation one step, so two sessions can't
    // both get it. For /dev/ttyS0 the file is /var/lock/LCK..ttyS0.
    int lock_fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0644);
    if (lock_fd < 0) {
        if (errno == EEXIST)
            fatal_error_with_errno("can't create '%s'", lock.c_str());
        lock.clear();  // no lock directory: go on without one
    } else {
        dprintf(lock_fd, "%4d\n", int(getpid()));
        close(lock_fd);
    }
    last_signal = 1;
    for (int sig : {SIGHUP, SIGINT, SIGPIPE, SIGTERM})
        signal_non_restarting(sig, remember_signal);
    int status = 1;
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the line from
    // becoming the controlling terminal. Blocking mode is restored straight after, so later writes
    // wait for room.
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        report_error_with_errno("can't open '%s'", device);
    } else {
        clear_fd_nonblocking(fd);
        struct termios device_saved, stdin_saved, raw;
        bool stdin_terminal = isatty(0);
        tcgetattr(fd, &device_saved);
        raw = device_saved;
        cfmakeraw(&raw);
        int code = baud_rate_to_code(unsigned(speed));
        // A speed with no matching code leaves the line at the speed it already had.
        if (code >= 0) {
            cfsetispeed(&raw, speed_t(code));
            cfsetospeed(&raw, speed_t(code));
        }
        bool ready = true;
        if (tcsetattr(fd, TCSAFLUSH, &raw) < 0) {
            report_error_with_errno("can't tcsetattr for %s", device);
            ready = false;
        }
        if (ready && stdin_terminal) {
            tcgetattr(0, &stdin_saved);
            // In raw mode Ctrl-C no longer raises a signal here but travels to the device as a
            // byte, which is why a separate quit key is needed.
            raw = stdin_saved;
            cfmakeraw(&raw);
            if (tcsetattr(0, TCSAFLUSH, &raw) < 0) {
                report_error_with_errno("can't tcsetattr for %s", "stdin");
                ready = false;
            }
        }
        if (ready) {
            // The session runs until a signal comes: one recorded before it began does not count.
            last_signal = 0;
            status = 0;
            struct pollfd fds[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
            nfds_t watched = 2;
            while (!last_signal) {
                int n = poll(fds, watched, timeout);
                // 0 means the timeout ran out with no traffic, and a negative result covers a
                // signal during the wait. Both end the session.
                if (n <= 0)
                    break;
                if (watched == 2 && fds[1].revents) {
                    char c;
                    if (read(0, &c, 1) <= 0) {
                        // At the end of standard input only the device is polled, so its output is
                        // still copied. The test of watched above then keeps the stale
                        // fds[1].revents from being used.
                        watched = 1;
                    } else if (!(opts & micro_no_escape) && c == 0x18) {
                        // Ctrl-X ends the session, and a zero byte below sends a serial break.
                        // With -X both go to the device as plain data.
                        break;
                    } else if (!(opts & micro_no_escape) && c == 0) {
                        tcsendbreak(fd, 0);
                    } else {
                        write_all(fd, &c, 1);
                        if (delay)
                            usleep(useconds_t(delay) * 1000);
                    }
                }
                if (fds[0].revents) {
                    ssize_t got = read(fd, shared_work_area, 4097);
                    if (got <= 0) {
                        status = 1;
                        break;
                    }
                    write_all(1, shared_work_area, size_t(got));
                }
            }
            // A signal decides the exit status even if an interrupted read has already set it to
            // 1.
            if (last_signal)
                status = last_signal;
        }
        tcsetattr(fd, TCSAFLUSH, &device_saved);
        // ready is true only if stdin_saved was filled, so unset settings are never written back.
        if (ready && stdin_terminal)
            tcsetattr(0, TCSAFLUSH, &stdin_saved);
        close(fd);
    }
    if (!lock.empty())
        unlink(lock.c_str());
    return status;
}

// Compares a directory with its parent to tell whether something is mounted on it. The exit status
// gives the answer whichever of the printing options is used; -x is a separate query about a block
// device.
int applet_mountpoint(int, char **argv)
{
    option_rules = "=1";
    uint32_t opts = parse_options(argv, "qdxn");
    const char *path = argv[optind];
    struct stat st;
    if (opts & mp_block_device) {
        if (stat(path, &st) == 0 && S_ISBLK(st.st_mode)) {
            printf("%u:%u\n", major(st.st_rdev), minor(st.st_rdev));
            return 0;
        }
        if (!(opts & mp_quiet))
            report_error("%s: not a block device", path);
        return 1;
    }
    // Set beforehand because a path that exists but is no directory leaves no error code of its
    // own. A failing lstat or stat replaces it.
    errno = ENOTDIR;
    struct stat parent;
    std::string dotdot = std::string(path) + "/..";
    if (lstat(path, &st) < 0 || !S_ISDIR(st.st_mode) || stat(dotdot.c_str(), &parent) < 0) {
        if (!(opts & mp_quiet))
            report_errno_for(path);
        return 1;
    }
    // Crossing a mount changes the device number. The root directory is its own parent, so there
    // the equal inode gives it away.
    bool mounted = st.st_dev != parent.st_dev || st.st_ino == parent.st_ino;
#ifdef STATX_ATTR_MOUNT_ROOT
    // A bind mount inside one filesystem keeps the device: the kernel still knows its root.
    struct statx sx;
    if (!mounted && statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, 0, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        mounted = sx.stx_attributes & STATX_ATTR_MOUNT_ROOT;
#endif
    if (opts & mp_fs_device) {
        printf("%u:%u\n", major(st.st_dev), minor(st.st_dev));
    } else if (opts & mp_name) {
        char *device = block_device_for_path(path);
        printf("%s %s\n", device ? device : "UNKNOWN", path);
        free(device);
    } else if (!(opts & mp_quiet)) {
        printf("%s is %sa mountpoint\n", path, mounted ? "" : "not ");
    }
    return mounted ? 0 : 1;
}

int applet_mt(int, char **argv)
{
    const char *device = "/dev/tape";
    char **arg = argv + 1;
    if (!*arg)
        show_applet_usage_and_exit();
    if (strcmp(*arg, "-f") == 0) {
        if (!arg[1] || !arg[2])
            show_applet_usage_and_exit();
        device = arg[1];
        arg += 2;
    }
    const mt_operation *op = nullptr;
    for (const mt_operation &row : mt_operations)
        if (strcmp(row.name, *arg) == 0) {
            op = &row;
            break;
        }
    if (!op)
        fatal_error("unrecognized opcode %s", *arg);
    // The count is whatever the operation takes: files for fsf, a block number for seek, so "seek
    // 500" passes 500.
    int count = arg[1] ? parse_nonneg_int(arg[1]) : 1;
    bool writes = op->code == MTWEOF || op->code == MTERASE || op->code == MTSETDRVBUFFER || op->code == MTWSM;
    int fd = open_or_die(device, writes ? O_WRONLY : O_RDONLY);
    // tell has to bring back a position, which the general request can't do, so its table code
    // only selects this other call.
    if (op->code == MTTELL) {
        struct mtpos position;
        ioctl_or_die_fmt(fd, MTIOCPOS, &position, "%s", device);
        printf("At block %d\n", int(position.mt_blkno));
    } else {
        struct mtop request{op->code, count};
        ioctl_or_die_fmt(fd, MTIOCTOP, &request, "%s", device);
    }
    return 0;
}

int applet_readahead(int, char **argv)
{
    if (!argv[1])
        show_applet_usage_and_exit();
    int status = 0;
    for (char **file = argv + 1; *file; file++) {
        int fd = open_or_report(*file, O_RDONLY);
        if (fd < 0) {
            status = 1;
            continue;
        }
        off_t size = lseek_or_die(fd, 0, SEEK_END);
        lseek(fd, 0, SEEK_SET);
        // The kernel is asked to load the whole file into the page cache; no data is copied to
        // this process.
        if (readahead(fd, 0, size_t(size)) < 0)
            status = 1;
        close(fd);
    }
    return status;
}

// Sets up the timer, then feeds it forever; the way out is watchdog_shutdown. The handler is
// installed before the device is opened, so a signal can't find a running timer without it.
int applet_watchdog(int, char **argv)
{
    const char *period_text = nullptr, *timeout_text = nullptr;
    option_rules = "=1";
    uint32_t opts = parse_options(argv, "Ft:T:", &period_text, &timeout_text);
    if (!(opts & wd_foreground))
        become_daemon(daemon_chdir_root);
    uint32_t timeout_ms = opts & wd_timeout ? parse_milliseconds(timeout_text) : 60000;
    // By default the timer is fed twice per timeout: 60000 ms gives a write every 30000 ms.
    uint32_t period_ms = opts & wd_period ? parse_milliseconds(period_text) : timeout_ms / 2;
    sigaction_for_mask(0x700f44e, watchdog_shutdown);
    int fd = open_or_die(argv[optind], O_WRONLY);
    move_descriptor(fd, 3);
    watchdog_fd = 3;
    int enable = WDIOS_ENABLECARD;
    ioctl_or_report(3, WDIOC_SETOPTIONS, &enable, "WDIOC_SETOPTIONS");
    // The driver counts whole seconds: a part of one still asks for one.
    int seconds = int((timeout_ms + 999) / 1000);
    // A timeout of 0 still comes to 0 above, since (0 + 999) / 1000 is 0, while 1500 gives 2.
    if (seconds < 1)
        seconds = 1;
    ioctl_or_report(3, WDIOC_SETTIMEOUT, &seconds, "WDIOC_SETTIMEOUT");
    for (;;) {
        // Any byte feeds the timer, but it must not be the magic one, or a later close would stop
        // the timer.
        static const char keep_alive = 0;
        if (write(3, &keep_alive, 1) < 0) {
        }
        usleep(useconds_t(period_ms) * 1000);
    }
}
