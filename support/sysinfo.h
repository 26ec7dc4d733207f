// Readers of kernel state shared by several applets: the /proc process scanner, process
// lookup by name, mounts, block and loop devices, the console, CPUs, the clock, the host name.
#pragma once
#include <dirent.h>
#include <mntent.h>
#include <sys/types.h>
#include <cstdint>
#include <ctime>

struct proc_scan_record {
    DIR *dir;
    uint8_t page_shift;
    uint8_t rss_shift;
    uint16_t argv_length;
    char *argv;  // scan_argv0: the first argument; scan_argvn: every byte, NULs between
    char *exe;
    // From here to comm: cleared for each process. Sizes in KiB, times in clock ticks;
    // 64 bits because 32-bit ticks wrap after about 497 days at 100 Hz.
    uint64_t vsz;
    uint64_t rss;
    uint64_t stime;
    uint64_t utime;
    uint64_t start_time;
    uint32_t pid;
    uint32_t ppid;
    uint32_t pgid;
    uint32_t sid;
    uint32_t uid;
    uint32_t gid;
    int32_t tty_major;
    int32_t tty_minor;
    char state[4];
    char comm[16];
};

enum : uint32_t {
    scan_pid = 0x1,
    scan_ppid = 0x2,
    scan_pgid = 0x4,
    scan_sid = 0x8,
    scan_uidgid = 0x10,
    scan_comm = 0x20,
    scan_argv0 = 0x80,
    scan_exe = 0x100,
    scan_state = 0x200,
    scan_vsz = 0x400,
    scan_rss = 0x800,
    scan_stime = 0x1000,
    scan_utime = 0x2000,
    scan_tty = 0x4000,
    scan_argvn = 0x10000,
    scan_start_time = 0x40000,
    // Any of these reads /proc/<pid>/stat, which fills all of them.
    scan_stat_group = scan_ppid | scan_pgid | scan_sid | scan_comm | scan_state | scan_vsz |
                      scan_rss | scan_stime | scan_utime | scan_tty | scan_start_time,
};

constexpr size_t small_file_size = 1024;

// Pass NULL first; returns NULL (and frees the state) after the last process.
proc_scan_record *proc_scan_next(proc_scan_record *state, uint32_t flags);
void proc_scan_free(proc_scan_record *state);
// The stat group from the text of /proc/<pid>/stat (cut at the buffer's end); false when the
// text is not what the kernel writes.
bool proc_scan_parse_stat(proc_scan_record *state, const char *text);
// buffer holds small_file_size bytes; returns the count read (at most 1023) or -1.
ssize_t read_small_file(const char *path, char *buffer);
void read_process_cmdline(char *buffer, size_t size, unsigned pid, const char *comm);
pid_t *pids_matching_name(const char *name);  // new array, ends with 0
void reverse_pid_list(pid_t *pids);

struct mntent *find_mount_entry(const char *path, bool match_by_device);
bool fstype_in_list(const struct mntent *entry, const char *list);
uint64_t make_device_number(unsigned major, unsigned minor);
char *block_device_for_path(const char *path);

char *loop_device_info(const char *device);
int loop_device_detach(const char *device);
// 0 bound read-write, 1 read-only, or -errno (EBUSY: the named device holds another file).
// *bound_now (when given) tells whether this call bound it, rather than finding it bound to
// the file already.
int loop_device_attach(char **device, const char *file, uint64_t offset, bool read_only,
                       bool *bound_now = nullptr);

int open_console_or_die();
void activate_console_or_die(int fd, int vt);
unsigned count_cpus();
bool is_cpu_line(const char *line);
uint64_t volume_size_bytes(int fd, const char *count_text, unsigned unit, bool extend);

bool rtc_adjtime_says_utc();
int rtc_open(const char **name, int flags);
void rtc_read_time(struct tm *tm, int fd);
time_t rtc_time_to_epoch(struct tm *tm, bool utc);
char *hostname_dup();
