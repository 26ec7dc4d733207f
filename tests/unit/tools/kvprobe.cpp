// Runs the support library's system-information and login-record routines from the command
// line, so that the applet tests can compare them with the distribution's tools inside the
// namespaces they make. Also the benchmark's stand-in for ps until ps exists.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/loginrec.h"
#include "support/sysinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Lets a command line pass a null pointer, written as "-".
const char *arg_or_null(const char *text)
{
    return strcmp(text, "-") == 0 ? nullptr : text;
}

// One line per process: pid ppid pgid sid state vsz rss tty-major tty-minor comm, then the
// listing's command line; fields separated by tabs.
int probe_ps()
{
    char line[1024];
    proc_scan_record *sp = nullptr;
    constexpr uint32_t flags = scan_pid | scan_stat_group;
    // Starts from null and hands each record back to get the next; null ends the scan.
    while ((sp = proc_scan_next(sp, flags))) {
        read_process_cmdline(line, sizeof(line), sp->pid, sp->comm);
        printf("%u\t%u\t%u\t%u\t%s\t%llu\t%llu\t%d\t%d\t%s\t%s\n", sp->pid, sp->ppid, sp->pgid,
               sp->sid, sp->state, static_cast<unsigned long long>(sp->vsz),
               static_cast<unsigned long long>(sp->rss), sp->tty_major, sp->tty_minor, sp->comm,
               line);
    }
    return 0;
}

// The columns of "ps -e -o pid,ppid,stat,comm,args", for the benchmark.
int probe_ps_columns()
{
    char line[1024];
    proc_scan_record *sp = nullptr;
    // The widths match those of the rows below, so the headings stand over their columns.
    printf("%5s %5s %-4s %-15s %s\n", "PID", "PPID", "STAT", "COMMAND", "COMMAND");
    while ((sp = proc_scan_next(sp, scan_pid | scan_ppid | scan_state | scan_comm))) {
        read_process_cmdline(line, sizeof(line), sp->pid, sp->comm);
        printf("%5u %5u %-4s %-15s %s\n", sp->pid, sp->ppid, sp->state, sp->comm, line);
    }
    return 0;
}

int probe_pidof(const char *name)
{
    pid_t *pids = pids_matching_name(name);
    // A zero entry ends the list, so no match prints nothing and still exits with 0.
    for (pid_t *p = pids; *p; p++)
        printf("%d\n", int(*p));
    free(pids);
    return 0;
}

int probe_mount(const char *path, bool by_device)
{
    // A path without an entry prints "none" and is not a failure: the exit status is nonzero only
    // if the output fails.
    struct mntent *m = find_mount_entry(path, by_device);
    if (!m)
        return puts("none") < 0;
    printf("%s %s %s\n", m->mnt_fsname, m->mnt_dir, m->mnt_type);
    return 0;
}

int probe_loop_attach(const char *file, const char *offset, const char *mode, const char *device)
{
    // The attach call gets the address of dev and may change it, so a given name is copied to the
    // heap first and the final free works for either pointer.
    char *dev = device ? strdup(device) : nullptr;
    // Only the word "ro" asks for read-only. The result is printed rather than returned, so a
    // failed attach also exits with 0.
    int r = loop_device_attach(&dev, file, strtoull(offset, nullptr, 10), strcmp(mode, "ro") == 0);
    printf("%d %s\n", r, dev ? dev : "-");
    free(dev);
    return 0;
}

}  // namespace

// Picks a routine by the first argument. Most commands also test their argument count in the same
// condition, so a wrong count falls through to "bad command" and status 2, as an unknown name
// does.
int main(int argc, char **argv)
{
    current_applet = "kvprobe";
    if (argc < 2)
        return 2;
    const char *cmd = argv[1];
    char **a = argv + 2;
    int n = argc - 2;
    if (!strcmp(cmd, "ps"))
        return probe_ps();
    if (!strcmp(cmd, "ps-columns"))
        return probe_ps_columns();
    if (!strcmp(cmd, "pidof") && n == 1)
        return probe_pidof(a[0]);
    if (!strcmp(cmd, "cmdline") && n == 2) {
        char buf[256];
        read_process_cmdline(buf, sizeof(buf), unsigned(atoi(a[0])), a[1]);
        puts(buf);
        return 0;
    }
    // Any second argument, whatever its text, turns on the lookup by device.
    if (!strcmp(cmd, "mount") && n >= 1)
        return probe_mount(a[0], n > 1);
    if (!strcmp(cmd, "blockdev") && n == 1) {
        char *dev = block_device_for_path(a[0]);
        puts(dev ? dev : "none");
        free(dev);
        return 0;
    }
    if (!strcmp(cmd, "loop-attach") && n >= 3)
        return probe_loop_attach(a[0], a[1], a[2], n > 3 ? a[3] : nullptr);
    if (!strcmp(cmd, "loop-info") && n == 1) {
        char *info = loop_device_info(a[0]);
        puts(info ? info : "none");
        free(info);
        return 0;
    }
    // Prints the detach result; the exit status reflects only whether printing worked.
    if (!strcmp(cmd, "loop-detach") && n == 1)
        return printf("%d\n", loop_device_detach(a[0])) < 0;
    if (!strcmp(cmd, "console")) {
        int fd = open_console_or_die();
        char path[64];
        // The link under /proc/self/fd names what the descriptor is open on, so the output shows
        // which console was chosen.
        snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
        char target[256] = "";
        ssize_t len = readlink(path, target, sizeof(target) - 1);
        // readlink adds no terminator, hence the byte kept free above; a failure (-1) gives an
        // empty name.
        target[len > 0 ? len : 0] = '\0';
        printf("%d %s\n", fd, target);
        return 0;
    }
    if (!strcmp(cmd, "cpus"))
        return printf("%u\n", count_cpus()) < 0;
    if (!strcmp(cmd, "hostname")) {
        char *name = hostname_dup();
        puts(name);
        free(name);
        return 0;
    }
    if (!strcmp(cmd, "volume-size") && n == 4) {
        int fd = open(a[0], O_RDWR);
        if (fd < 0)
            return 2;
        uint64_t size = volume_size_bytes(fd, arg_or_null(a[1]), unsigned(atoi(a[2])), atoi(a[3]));
        printf("%llu\n", static_cast<unsigned long long>(size));
        return 0;
    }
    if (!strcmp(cmd, "rtc-open")) {
        const char *name = n ? a[0] : nullptr;
        // The name goes in by address and is printed afterwards, so with no argument the output is
        // the name the call stored there.
        rtc_open(&name, O_RDONLY);
        puts(name);
        return 0;
    }
    if (!strcmp(cmd, "touch-utmp")) {
        touch_utmp();
        return 0;
    }
    if ((!strcmp(cmd, "utmp-new") || !strcmp(cmd, "utmp-update")) && n == 5) {
        // cmd[5] is the first letter after "utmp-": 'n' for new, 'u' for update. Both routines
        // take the same five arguments.
        auto fn = cmd[5] == 'n' ? login_record_write_new : login_record_update;
        fn(atoi(a[0]), atoi(a[1]), arg_or_null(a[2]), arg_or_null(a[3]), arg_or_null(a[4]));
        return 0;
    }
    fprintf(stderr, "kvprobe: bad command\n");
    return 2;
}
