// Readers of kernel state shared by several applets.
#include "support/sysinfo.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/wrappers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/kd.h>
#include <linux/loop.h>
#include <linux/rtc.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

// The process scanner.

ssize_t read_small_file(const char *path, char *buffer)
{
    // One byte is kept back for the terminator, so at most 1023 bytes of the file are returned.
    ssize_t n = read_file_into(path, buffer, small_file_size - 1);
    // The buffer ends in a NUL on every path: after the last byte read, or at the start when the
    // file is empty or the read fails. Callers may treat it as a string before looking at the
    // count.
    buffer[n > 0 ? n : 0] = '\0';
    return n;
}

// Wipes the record from vsz to its end, so no number of the previous process survives into the
// next. The directory handle, the shifts and the argv and exe pointers lie before vsz and must
// stay there: clearing them would lose the scan position and leak the strings.
static void clear_per_process_fields(proc_scan_record *sp)
{
    memset(&sp->vsz, 0, sizeof(*sp) - offsetof(proc_scan_record, vsz));
}

// Fills the stat group from one line of text. rss_shift must already be set, as proc_scan_next
// does when it creates the record, because the resident size is scaled with it. On false the
// record may be partly filled: comm is written before the later checks.
bool proc_scan_parse_stat(proc_scan_record *sp, const char *buf)
{
    // The command name may itself hold blanks and parentheses, so it runs from the first "(" to
    // the last ")". For "7 (a) b) S 1" the name is "a) b".
    const char *open = strchr(buf, '(');
    const char *close = strrchr(buf, ')');
    if (!open || !close || close < open)
        return false;
    size_t len = size_t(close - open - 1);
    if (len > sizeof(sp->comm) - 1)
        len = sizeof(sp->comm) - 1;
    memcpy(sp->comm, open + 1, len);
    sp->comm[len] = '\0';
    // Once this blank is known to be there, close + 2 is at worst the terminating NUL, so the scan
    // below stays inside the string.
    if (close[1] != ' ')
        return false;
    char state;
    int tty_nr;
    long long nice;
    unsigned long long utime, stime, start, vsize, rss;
    // The starred conversions skip fields and do not count, which leaves eleven stored values.
    // Text cut off before the resident size gives fewer and is refused.
    int n = sscanf(close + 2,
                   "%c %u %u %u %d %*s %*s %*s %*s %*s %*s %llu %llu %*s %*s %*s %lld %*s %*s "
                   "%llu %llu %llu ",
                   &state, &sp->ppid, &sp->pgid, &sp->sid, &tty_nr, &utime, &stime, &nice, &start,
                   &vsize, &rss);
    if (n <= 10)
        return false;
    sp->utime = utime;
    sp->stime = stime;
    sp->start_time = start;
    // The kernel reports the virtual size in bytes and the resident size in pages. With 4096-byte
    // pages rss_shift is 2, so 300 pages become 1200 KiB.
    sp->vsz = vsize >> 10;
    sp->rss = rss << sp->rss_shift;
    // The terminal number is packed: the minor's low 8 bits at the bottom, then 12 bits of major,
    // then the rest of the minor. 34819 is 0x8803, which gives major 136 and minor 3.
    sp->tty_major = (tty_nr >> 8) & 0xfff;
    sp->tty_minor = ((tty_nr >> 12) & 0xfff00) | (tty_nr & 0xff);
    sp->state[0] = state;
    // The state is a fixed three-column text. A live process with under 1024 bytes of address
    // space gets "W" in the second column, and niceness picks "<" or "N" for the third: a sleeping
    // process with nice 5 reads "S N".
    sp->state[1] = vsize < 1024 && state != 'Z' ? 'W' : ' ';
    sp->state[2] = nice < 0 ? '<' : nice > 0 ? 'N' : ' ';
    sp->state[3] = '\0';
    return true;
}

// False when the process is gone or its file is not what the kernel writes.
static bool scan_stat_file(proc_scan_record *sp, const char *dir)
{
    // The 12 spare bytes leave room for the digits of a process id, here and in the other /proc
    // paths built by the scanner.
    char path[sizeof("/proc//stat") + 12];
    char buf[small_file_size];
    snprintf(path, sizeof(path), "%s/stat", dir);
    return read_small_file(path, buf) >= 0 && proc_scan_parse_stat(sp, buf);
}

// Replaces argv with this process's arguments. It stays null when the command line is empty, as
// for a kernel thread, or cannot be read, so users must test it.
static void scan_cmdline(proc_scan_record *sp, const char *dir, bool all)
{
    // The strings outlive clear_per_process_fields, so the previous process's copy is released
    // here.
    free(sp->argv);
    sp->argv = nullptr;
    sp->argv_length = 0;
    char path[sizeof("/proc//cmdline") + 12];
    char buf[small_file_size];
    snprintf(path, sizeof(path), "%s/cmdline", dir);
    ssize_t n = read_small_file(path, buf);
    if (n <= 0)
        return;
    // The copy ends at the first NUL, which leaves just the first argument. argv_length stays 0 in
    // this mode, and second_argument_is then finds nothing.
    if (!all) {
        sp->argv = strdup_or_die(buf);
        return;
    }
    // The extra byte takes along the NUL that read_small_file put after the data, so the last
    // argument is terminated even when the text was cut. The length is at most 1023 and fits the
    // 16-bit field.
    sp->argv = static_cast<char *>(malloc_or_die(size_t(n) + 1));
    memcpy(sp->argv, buf, size_t(n) + 1);
    sp->argv_length = uint16_t(n);
}

// Yields one process per call and reuses a single record, so its values and strings hold only
// until the next call. A caller that stops before the null return must call proc_scan_free itself.
// Processes that vanish between the directory read and a needed stat are passed over.
proc_scan_record *proc_scan_next(proc_scan_record *sp, uint32_t flags)
{
    if (!sp) {
        sp = static_cast<proc_scan_record *>(zalloc_or_die(sizeof(*sp)));
        sp->dir = opendir_or_die("/proc");
        unsigned shift = 0;
        // Counts the halvings of the page size down to 1: 4096 gives a page_shift of 12, and 10
        // less turns pages into KiB.
        for (long page = sysconf(_SC_PAGESIZE); page > 1; page >>= 1)
            shift++;
        sp->page_shift = uint8_t(shift);
        sp->rss_shift = uint8_t(shift - 10);
    }
    for (;;) {
        struct dirent *entry = readdir(sp->dir);
        if (!entry) {
            // The record is gone after this, so the caller must not free it again. Passing the
            // returned null back in would start a new scan.
            proc_scan_free(sp);
            return nullptr;
        }
        char *end;
        unsigned long pid = strict_strtoul(entry->d_name, &end, 10);
        // Only names made wholly of digits are processes. The first character is tested apart
        // because strtoul-style parsing may also take a sign or leading blanks.
        if (errno || *end || entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        clear_per_process_fields(sp);
        sp->pid = uint32_t(pid);
        // scan_pid is the lowest bit, so a value below 2 asks for nothing beyond the number and no
        // file under the process's directory is opened.
        if (flags < 2)
            return sp;
        char dir[sizeof("/proc/") + 12];
        snprintf(dir, sizeof(dir), "/proc/%lu", pid);
        if (flags & scan_uidgid) {
            struct stat st;
            if (stat(dir, &st))
                continue;
            sp->uid = st.st_uid;
            sp->gid = st.st_gid;
        }
        if ((flags & scan_stat_group) && !scan_stat_file(sp, dir))
            continue;
        if (flags & scan_exe) {
            char path[sizeof("/proc//exe") + 12];
            snprintf(path, sizeof(path), "%s/exe", dir);
            free(sp->exe);
            // exe may be null afterwards, since the link cannot be read for every process. The
            // process is still returned.
            sp->exe = readlink_alloc(path);
        }
        if (flags & (scan_argv0 | scan_argvn))
            scan_cmdline(sp, dir, flags & scan_argvn);
        return sp;
    }
}

// Accepts null. Also releases the strings of the last process seen, which the record owns.
void proc_scan_free(proc_scan_record *sp)
{
    if (!sp)
        return;
    closedir(sp->dir);
    free(sp->argv);
    free(sp->exe);
    free(sp);
}

// Writes a one-line display form of the command line, cut to size - 1 characters. It becomes
// "[comm]" when there are no arguments, and gets "{comm} " in front when the program name does not
// begin with comm. size must be at least 1.
void read_process_cmdline(char *buffer, size_t size, unsigned pid, const char *comm)
{
    char path[sizeof("/proc//cmdline") + 12];
    snprintf(path, sizeof(path), "/proc/%u/cmdline", pid);
    ssize_t n = read_file_into(path, buffer, size - 1);
    if (n <= 0) {
        snprintf(buffer, size, "[%s]", comm);
        return;
    }
    // A narrow buffer may end inside the first argument: its last component is then read whole.
    char whole[4097];
    const char *whole_first = nullptr;
    // A full buffer without any NUL means that the first argument may continue past it. Comparing
    // the cut text would take a middle directory for the program name, so the file is read again
    // into a larger buffer.
    if (size_t(n) == size - 1 && !memchr(buffer, '\0', size_t(n))) {
        ssize_t m = read_file_into(path, whole, sizeof(whole) - 1);
        if (m > 0) {
            whole[m] = '\0';
            whole_first = whole;
        }
    }
    // Trailing NULs are dropped first, as they would otherwise turn into blanks at the end of the
    // line.
    while (n > 0 && buffer[n - 1] == '\0')
        n--;
    buffer[n] = '\0';
    // The first argument ends at its NUL, before the NULs become blanks.
    const char *first = path_basename(whole_first ? whole_first : buffer);
    // A login shell is started with a dash before its name: "-bash" has to match the comm "bash".
    if (*first == '-')
        first++;
    // Only comm's own length is compared, because the kernel cuts comm to 15 characters while the
    // argument carries the full name.
    bool unchanged = strncmp(first, comm, strlen(comm)) == 0;
    // Argument separators, newlines and other control characters become blanks, so the result
    // stays on one line.
    for (ssize_t i = 0; i < n; i++)
        if (static_cast<unsigned char>(buffer[i]) < 0x20)
            buffer[i] = ' ';
    if (unchanged)
        return;
    // Two braces and a blank join a comm of up to 15 characters; the array size of comm already
    // counts the NUL.
    char prefix[sizeof(proc_scan_record::comm) + 3];
    size_t plen = size_t(snprintf(prefix, sizeof(prefix), "{%s} ", comm));
    if (plen >= size) {
        snprintf(buffer, size, "%s", prefix);
        return;
    }
    // The arguments give way to the prefix. With size 16 and comm "sh" the prefix takes 5
    // characters, leaving at most 10 for the arguments and one for the NUL.
    size_t keep = size_t(n);
    if (plen + keep > size - 1)
        keep = size - 1 - plen;
    // Source and target overlap, hence memmove, and the shift must come before the prefix is
    // written over the start.
    memmove(buffer + plen, buffer, keep);
    memcpy(buffer, prefix, plen);
    buffer[plen + keep] = '\0';
}

// Recognises a script run by an interpreter: for "sh", "/opt/job" the name "job" matches. It needs
// a record scanned with scan_argvn, since argv_length shows whether a second argument exists.
static bool second_argument_is(const proc_scan_record *sp, const char *name)
{
    if (!sp->argv)
        return false;
    size_t first = strlen(sp->argv);
    if (first + 1 >= sp->argv_length)
        return false;
    return strcmp(path_basename(sp->argv + first + 1), name) == 0;
}

// A process matches by comm, by the last component of its first argument, or by that of its
// executable. The caller frees the array, which is never null: with no match it holds just the
// final 0.
pid_t *pids_matching_name(const char *name)
{
    pid_t *pids = nullptr;
    size_t count = 0;
    constexpr uint32_t flags = scan_pid | scan_comm | scan_argvn | scan_exe;
    proc_scan_record *sp = nullptr;
    while ((sp = proc_scan_next(sp, flags))) {
        bool match = false;
        // comm holds at most 15 characters. A shorter comm that agrees here equals the name in
        // full; one of exactly 15 may be cut, so it needs support from the second argument or from
        // the tests below.
        if (strncmp(sp->comm, name, 15) == 0)
            match = strlen(sp->comm) < 15 || second_argument_is(sp, name);
        if (!match && sp->argv)
            match = strcmp(path_basename(sp->argv), name) == 0;
        if (!match && sp->exe)
            match = strcmp(path_basename(sp->exe), name) == 0;
        if (match) {
            pids = static_cast<pid_t *>(grow_array(pids, array_shape(sizeof(pid_t), 4), count));
            pids[count++] = pid_t(sp->pid);
        }
    }
    // This call makes room for the terminator, and allocates the array in the first place when
    // nothing matched.
    pids = static_cast<pid_t *>(grow_array(pids, array_shape(sizeof(pid_t), 4), count));
    pids[count] = 0;
    return pids;
}

// Swaps the ends inward without touching the final 0. The middle entry of an odd count stays where
// it is.
void reverse_pid_list(pid_t *pids)
{
    size_t n = 0;
    while (pids[n])
        n++;
    for (size_t i = 0; i < n / 2; i++) {
        pid_t t = pids[i];
        pids[i] = pids[n - 1 - i];
        pids[n - 1 - i] = t;
    }
}

// Mounts and block devices.

// The device a path names: its own number for a block device node, else its filesystem's.
static bool device_of_path(const char *path, dev_t *dev, bool *is_block)
{
    // stat follows symbolic links, so a link to a device node counts as the device itself.
    struct stat st;
    if (stat(path, &st))
        return false;
    *is_block = S_ISBLK(st.st_mode);
    *dev = *is_block ? st.st_rdev : st.st_dev;
    return true;
}

// Returns the first matching line of the mount table, or null. The entry lives in getmntent's
// static storage: it stays readable after endmntent, but the next getmntent call overwrites it.
struct mntent *find_mount_entry(const char *path, bool match_by_device)
{
    dev_t dev;
    bool is_block;
    if (!device_of_path(path, &dev, &is_block))
        return nullptr;
    FILE *table = setmntent("/proc/mounts", "r");
    if (!table)
        return nullptr;
    struct mntent *entry;
    while ((entry = getmntent(table))) {
        // The initial root filesystem can share "/" with the real root mounted over it, and would
        // otherwise be found first.
        if (strcmp(entry->mnt_fsname, "rootfs") == 0)
            continue;
        if (strcmp(entry->mnt_dir, path) == 0 || strcmp(entry->mnt_fsname, path) == 0)
            break;
        // Names did not match, so numbers decide: the entry's source is the wanted device, or its
        // mount point lies on the wanted filesystem. A plain path gets this test only when the
        // caller asks for it.
        if (is_block || match_by_device) {
            struct stat st;
            if (stat(entry->mnt_fsname, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev)
                break;
            if (stat(entry->mnt_dir, &st) == 0 && st.st_dev == dev)
                break;
        }
    }
    endmntent(table);
    return entry;
}

// A leading "no" negates the whole list and not just its first item: "noext4,vfat" refuses ext4
// and vfat and accepts xfs. A null list accepts every type.
bool fstype_in_list(const struct mntent *entry, const char *list)
{
    if (!list)
        return true;
    bool invert = strncmp(list, "no", 2) == 0;
    if (invert)
        list += 2;
    size_t len = strlen(entry->mnt_type);
    for (const char *item = list; item;) {
        const char *comma = strchr(item, ',');
        size_t item_len = comma ? size_t(comma - item) : strlen(item);
        // Lengths are compared too, so that "ext" in the list does not accept "ext4".
        if (item_len == len && strncmp(item, entry->mnt_type, len) == 0)
            return !invert;
        item = comma ? comma + 1 : nullptr;
    }
    return invert;
}

// Packs the numbers in the C library's 64-bit dev_t layout: minor bits 0-7, major bits 8-19, then
// the higher minor and major bits. Major 8 and minor 1 give 0x801; major 259 and minor 300 give
// 0x11032c.
uint64_t make_device_number(unsigned major, unsigned minor)
{
    // Widened before shifting, because the upper bits of major would be lost in 32 bits.
    uint64_t ma = major, mi = minor;
    return (mi & 0xff) | (ma & 0xfff) << 8 | (mi & ~UINT64_C(0xff)) << 12 |
           (ma & ~UINT64_C(0xfff)) << 32;
}

// Searches depth first, with one 256-byte path buffer shared by all levels. len is the length of
// the directory's path in it, and each level cuts the path back to len before trying its next
// entry. The caller frees the result.
static char *search_block_device(char *path, size_t len, dev_t dev)
{
    DIR *dir = opendir(path);
    if (!dir)
        return nullptr;
    char *found = nullptr;
    struct dirent *entry;
    while (!found && (entry = readdir(dir))) {
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || name[1] == '.'))
            continue;
        size_t nlen = strlen(name);
        // Entries whose full path would not fit the shared buffer are skipped.
        if (len + 1 + nlen >= 255)
            continue;
        path[len] = '/';
        memcpy(path + len + 1, name, nlen + 1);
        struct stat st;
        // lstat keeps symbolic links out: the answer is a real node, and a link to a directory
        // cannot lead the recursion in circles.
        if (lstat(path, &st) == 0) {
            if (S_ISBLK(st.st_mode) && st.st_rdev == dev)
                found = strdup_or_die(path);
            else if (S_ISDIR(st.st_mode))
                found = search_block_device(path, len + 1 + nlen, dev);
        }
        path[len] = '\0';
    }
    closedir(dir);
    return found;
}

char *block_device_for_path(const char *path)
{
    dev_t dev;
    bool is_block;
    if (!device_of_path(path, &dev, &is_block))
        return nullptr;
    // 4 is the length of "/dev". The buffer must be writable and have the size that the search
    // assumes.
    char buf[256] = "/dev";
    return search_block_device(buf, 4, dev);
}

// Loop devices.

char *loop_device_info(const char *device)
{
    int fd = open(device, O_RDONLY);
    if (fd < 0)
        return nullptr;
    struct loop_info64 info;
    char *text = nullptr;
    // The call fails on a device with nothing bound, and the result is then null, as for a device
    // that cannot be opened. Otherwise the caller frees a text of the form "offset file".
    if (ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
        info.lo_file_name[LO_NAME_SIZE - 1] = 0;
        text = asprintf_or_die("%llu %s", static_cast<unsigned long long>(info.lo_offset),
                               reinterpret_cast<char *>(info.lo_file_name));
    }
    close(fd);
    return text;
}

// Returns 0 when detached, 1 when the device cannot be opened and -1 when the kernel refuses.
int loop_device_detach(const char *device)
{
    int fd = open(device, O_RDONLY);
    if (fd < 0)
        return 1;
    int r = ioctl(fd, LOOP_CLR_FD, 0);
    close(fd);
    return r;
}

enum loop_try { loop_attached, loop_bound_now, loop_next, loop_stop };

// One candidate device: steps 3 to 5 of the search. loop_stop and loop_next leave the reason
// in errno.
static loop_try try_loop_device(const char *name, bool generated, int file_fd, const char *file,
                                uint64_t offset, bool *read_only)
{
    struct stat st;
    if (stat(name, &st)) {
        // Only a generated name may have its node created. For a name given by the caller, a
        // missing node is an error.
        if (!generated || errno != ENOENT)
            return loop_stop;
        // The minor number is read back from the name, so "/dev/loop12" becomes major 7, minor 12.
        unsigned number = unsigned(strtoul(name + strlen("/dev/loop"), nullptr, 10));
        if (mknod(name, S_IFBLK | 0644, makedev(7, number)))
            return loop_stop;
    } else if (!S_ISBLK(st.st_mode)) {
        errno = ENOTBLK;
        return loop_stop;
    }
    int fd = open(name, *read_only ? O_RDONLY : O_RDWR);
    // The switch to read-only is written back to the caller, so it also holds for the devices
    // tried after this one.
    if (fd < 0 && errno == EROFS && !*read_only) {
        *read_only = true;
        fd = open(name, O_RDONLY);
    }
    if (fd < 0)
        return loop_next;
    loop_try result = loop_next;
    struct loop_info64 info;
    if (ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
        // Bound already: ours only when it is this very file at this offset; names can
        // be cut, relative or another path to the same file.
        struct stat file_st;
        if (fstat(file_fd, &file_st) == 0 && info.lo_device == file_st.st_dev &&
            info.lo_inode == file_st.st_ino && info.lo_offset == offset) {
            // An existing binding may be read-only although this call opened the device for
            // writing.
            if (info.lo_flags & LO_FLAGS_READ_ONLY)
                *read_only = true;
            result = loop_attached;
        } else {
            errno = EBUSY;
        }
    } else if (errno == ENXIO) {
        memset(&info, 0, sizeof(info));
        strncpy(reinterpret_cast<char *>(info.lo_file_name), file, LO_NAME_SIZE - 1);
        info.lo_offset = offset;
        if (ioctl(fd, LOOP_SET_FD, file_fd) == 0) {
            if (ioctl(fd, LOOP_SET_STATUS64, &info) == 0) {
                result = loop_bound_now;
            } else {
                // A device bound without its offset would show the wrong data, so the binding is
                // undone, and the first error is kept for the caller.
                int saved = errno;
                ioctl(fd, LOOP_CLR_FD, 0);
                errno = saved;
            }
        }
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return result;
}

// With *device null, tries /dev/loop0 upwards and stores the name found, which the caller then
// frees. With a name given, only that device is tried.
int loop_device_attach(char **device, const char *file, uint64_t offset, bool read_only, bool *bound_now)
{
    if (bound_now)
        *bound_now = false;
    int file_fd = open(file, read_only ? O_RDONLY : O_RDWR);
    // Any failure to open for writing is retried read-only; the result 1 tells the caller that
    // this happened.
    if (file_fd < 0 && !read_only) {
        read_only = true;
        file_fd = open(file, O_RDONLY);
    }
    if (file_fd < 0)
        return -errno;
    int result = -ENXIO;  // every generated name tried
    char name[sizeof("/dev/loop") + 12];
    // Linux minor numbers have 20 bits, so 1048575 is the last one possible.
    for (unsigned i = 0; i <= 1048575; i++) {
        bool generated = !*device;
        if (generated)
            snprintf(name, sizeof(name), "/dev/loop%u", i);
        loop_try t = try_loop_device(generated ? name : *device, generated, file_fd, file, offset,
                                     &read_only);
        if (t == loop_attached || t == loop_bound_now) {
            if (generated)
                *device = strdup_or_die(name);
            if (bound_now)
                *bound_now = t == loop_bound_now;
            result = read_only ? 1 : 0;
            break;
        }
        if (t == loop_stop || !generated) {
            // The fallback to EIO keeps a failure from returning 0, which would mean bound
            // read-write.
            result = -(errno ? errno : EIO);
            break;
        }
    }
    // The kernel holds its own reference to a bound file, so the descriptor is no longer needed.
    close(file_fd);
    return result;
}

// The console.

static bool answers_as_console(int fd)
{
    char type;
    return ioctl(fd, KDGKBTYPE, &type) == 0;
}

// After each device name one inherited descriptor is tried as well: 2, then 1, then 0. The result
// may therefore be a standard stream, which matters to a caller that wants to close it.
int open_console_or_die()
{
    static const char *const names[] = {"/dev/tty", "/dev/tty0", "/dev/console"};
    for (int i = 0; i < 3; i++) {
        int fd = open(names[i], O_RDWR);
        // Without permission for both directions, one direction is enough for console requests.
        if (fd < 0 && errno == EACCES) {
            fd = open(names[i], O_RDONLY);
            if (fd < 0)
                fd = open(names[i], O_WRONLY);
        }
        if (fd >= 0) {
            if (answers_as_console(fd))
                return fd;
            close(fd);
        }
        if (answers_as_console(2 - i))
            return 2 - i;
    }
    fatal_error("can't open console");
}

// The first request only starts the switch; the second blocks until the console is in front.
// Drawing or reading before that could reach the old one.
void activate_console_or_die(int fd, int vt)
{
    ioctl_or_die(fd, VT_ACTIVATE, reinterpret_cast<void *>(intptr_t(vt)), "VT_ACTIVATE");
    ioctl_or_die(fd, VT_WAITACTIVE, reinterpret_cast<void *>(intptr_t(vt)), "VT_WAITACTIVE");
}

bool is_cpu_line(const char *line)
{
    return strncmp(line, "cpu", 3) == 0;
}

// Returns the highest CPU number plus one, so cpu0 and cpu2 alone give 3 and numbers can index an
// array of that size. Returns 0 when /proc/stat cannot be opened.
unsigned count_cpus()
{
    FILE *stat = fopen("/proc/stat", "r");
    if (!stat)
        return 0;
    unsigned count = 0;
    char line[256];
    while (fgets(line, sizeof(line), stat) && is_cpu_line(line)) {
        // The summary line "cpu " has no number and is not a CPU.
        if (line[3] < '0' || line[3] > '9')
            continue;
        unsigned n = unsigned(strtoul(line + 3, nullptr, 10));
        if (n + 1 > count)
            count = n + 1;
    }
    fclose(stat);
    return count;
}

// Takes the size from count_text in units, or else from the end of the file or device. On return
// the descriptor stands at offset 0.
uint64_t volume_size_bytes(int fd, const char *count_text, unsigned unit, bool extend)
{
    uint64_t size;
    if (count_text) {
        constexpr uint64_t max = (UINT64_C(1) << 63) - 1;
        uint64_t count = parse_uint64_dec_range(count_text, 0, max);
        // Keeps the product below 2^63, so it neither wraps nor turns negative as an off_t.
        if (count >= max / unit)
            fatal_error("image size is too big");
        size = count * unit;
        // Only grow: a larger file keeps its last byte.
        struct stat st;
        // Writing one NUL at the last byte stretches the file: 100 units of 1024 put it at offset
        // 102399. The seek has to come first, since the write goes to the current position.
        if (extend && size && lseek(fd, off_t(size - 1), SEEK_SET) >= 0 && fstat(fd, &st) == 0 &&
            uint64_t(st.st_size) < size)
            write_all_or_die(fd, "", 1);
    } else {
        size = uint64_t(lseek_or_die(fd, 0, SEEK_END));
    }
    lseek_or_die(fd, 0, SEEK_SET);
    if (size < 16384)
        fatal_error("image is too small");
    return size;
}

// The real-time clock.

bool rtc_adjtime_says_utc()
{
    FILE *f = fopen("/var/lib/hwclock/adjtime", "r");
    if (!f)
        return false;
    bool utc = false;
    char line[128];
    while (!utc && fgets(line, sizeof(line), f))
        utc = strncmp(line, "UTC", 3) == 0;
    fclose(f);
    return utc;
}

// On return *name is the path opened. When chosen here it points to a string literal and must not
// be freed.
int rtc_open(const char **name, int flags)
{
    if (*name)
        return open_or_die(*name, flags);
    static const char *const names[] = {"/dev/rtc", "/dev/rtc0"};
    for (const char *n : names) {
        int fd = open(n, flags);
        if (fd >= 0) {
            *name = n;
            return fd;
        }
    }
    *name = "/dev/misc/rtc";
    return open_or_die(*name, flags);
}

// The kernel fills a struct rtc_time, whose nine int fields match the start of struct tm; the
// memset covers what lies behind them. The -1 lets mktime work out daylight saving time.
void rtc_read_time(struct tm *tm, int fd)
{
    memset(tm, 0, sizeof(*tm));
    ioctl_or_die(fd, RTC_RD_TIME, tm, "RTC_RD_TIME");
    tm->tm_isdst = -1;
}

// mktime knows only the local zone, so for a UTC clock TZ is switched for the length of the call.
// TZ belongs to the whole process: no other thread may use local time meanwhile.
time_t rtc_time_to_epoch(struct tm *tm, bool utc)
{
    if (!utc)
        return mktime(tm);
    const char *old = getenv("TZ");
    // The text is copied because setenv may invalidate what getenv returned.
    char *saved = old ? strdup_or_die(old) : nullptr;
    setenv("TZ", "UTC0", 1);
    tzset();
    time_t t = mktime(tm);
    if (saved) {
        setenv("TZ", saved, 1);
        free(saved);
    } else {
        // A variable that was not set must be removed again, as an empty TZ is not the same as
        // none.
        unsetenv("TZ");
    }
    tzset();
    return t;
}

// The result is on the heap in each case, so the caller can free it without asking whether the
// name was known.
char *hostname_dup()
{
    struct utsname u;
    if (uname(&u) || !u.nodename[0])
        return strdup_or_die("?");
    return strdup_or_die(u.nodename);
}
