// fuser: the processes that use files, file systems or local ports.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/options.h"
#include "support/process.h"
#include "support/sysinfo.h"
#include "support/wrappers.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <climits>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Turns the operands into device and inode pairs, then walks /proc and prints or signals each
// process found to hold a matching object. A port becomes the inodes of its sockets, so sockets
// and files go through the same comparison. Signal options have to be taken out before the other
// options are parsed, and both come before the operands, because the port scan reads the
// address-family flags. The exit status is 1 when nothing matched or a signal could not be sent.
enum : uint32_t { opt_mount = 0x1, opt_kill = 0x2, opt_silent = 0x4, opt_ipv6 = 0x8, opt_ipv4 = 0x10 };

// Both numbers are needed, because an inode number is unique only within its device.
struct file_id {
    dev_t dev;
    ino_t ino;
};

struct fuser_state {
    std::vector<file_id> wanted;
    uint32_t flags;
    int sig = SIGKILL;
    bool kill_failed = false;
};

void add_wanted(fuser_state *st, dev_t dev, ino_t ino)
{
    for (const file_id &f : st->wanted)
        if (f.dev == dev && f.ino == ino)
            return;
    st->wanted.push_back({dev, ino});
}

// With opt_mount the device alone decides, so one file operand stands for everything on its file
// system.
bool is_wanted(const fuser_state *st, dev_t dev, ino_t ino)
{
    for (const file_id &f : st->wanted)
        if (f.dev == dev && (f.ino == ino || (st->flags & opt_mount)))
            return true;
    return false;
}

// PORT/PROTO names a socket only when PROTO is letters and digits and the kernel has its table.
bool scan_port_operand(fuser_state *st, const char *operand)
{
    unsigned port;
    char proto[5];
    int used = 0;
    // %n is not counted in the result, so 2 means port and protocol were both read. The check of
    // operand[used] rejects leftovers: in "80/tcp6x" the protocol stops after four characters and
    // the x remains.
    if (sscanf(operand, "%u/%4[A-Za-z0-9]%n", &port, proto, &used) != 2 || operand[used])
        return false;
    char path[sizeof("/proc/net/") + sizeof(proto)];
    snprintf(path, sizeof(path), "/proc/net/%s", proto);
    FILE *table = fopen(path, "r");
    if (!table)
        return false;
    dev_t socket_dev = 0;
    // This socket is opened only to learn the device number that sockets carry in stat; the tables
    // under /proc/net list inodes without it.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd >= 0) {
        struct stat sb;
        if (fstat(fd, &sb) == 0)
            socket_dev = sb.st_dev;
        close(fd);
    }
    char line[512];
    while (fgets(line, sizeof(line), table)) {
        char address[65];
        unsigned local_port;
        unsigned long long inode;
        // The port is the hexadecimal number after the local address, so 0050 is port 80. The
        // heading line has no leading number and fails the match.
        if (sscanf(line, "%*d: %64[0-9A-Fa-f]:%x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*d %*d %llu",
                   address, &local_port, &inode) != 3)
            continue;
        // An IPv4 address is printed as 8 hexadecimal digits and an IPv6 one as 32, so the length
        // tells the family.
        bool v4 = strlen(address) == 8;
        if ((v4 && (st->flags & opt_ipv6)) || (!v4 && (st->flags & opt_ipv4)))
            continue;
        if (local_port == port)
            add_wanted(st, socket_dev, ino_t(inode));
    }
    fclose(table);
    return true;
}

bool path_matches(const fuser_state *st, const char *path)
{
    // stat follows the links under /proc, so the numbers compared are those of the open file or
    // socket, not of the link.
    struct stat sb;
    return stat(path, &sb) == 0 && is_wanted(st, sb.st_dev, sb.st_ino);
}

// A directory that cannot be opened, for instance because the process has ended, counts as no
// match.
bool directory_matches(const fuser_state *st, const char *dir_path)
{
    DIR *dir = opendir(dir_path);
    if (!dir)
        return false;
    bool found = false;
    while (!found) {
        struct dirent *entry = readdir(dir);
        if (!entry)
            break;
        if (entry->d_name[0] == '.')
            continue;
        char *path = join_path(dir_path, entry->d_name);
        found = path_matches(st, path);
        free(path);
    }
    closedir(dir);
    return found;
}

bool maps_match(const fuser_state *st, const char *path)
{
    FILE *maps = fopen(path, "r");
    if (!maps)
        return false;
    bool found = false;
    char line[4096 + 128];
    while (!found && fgets(line, sizeof(line), maps)) {
        unsigned major, minor;
        unsigned long long inode;
        // The three skipped fields are the address range, permissions and offset; device and inode
        // follow. Anonymous mappings show device 0:0 and inode 0 and are passed over below.
        if (sscanf(line, "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) != 3)
            continue;
        if (!major && !minor)
            continue;
        if (!inode)
            continue;
        found = is_wanted(st, dev_t(make_device_number(major, minor)), ino_t(inode));
    }
    fclose(maps);
    return found;
}

// Goes from single links to directories of links and reads the memory map last, returning at the
// first hit so that a process is reported once.
bool process_matches(const fuser_state *st, const char *pid)
{
    static const char *const followed[] = {"cwd", "exe", "root"};
    static const char *const listed[] = {"fd", "lib", "mmap"};
    char path[sizeof("/proc//maps") + NAME_MAX];
    for (const char *name : followed) {
        snprintf(path, sizeof(path), "/proc/%s/%s", pid, name);
        if (path_matches(st, path))
            return true;
    }
    for (const char *name : listed) {
        snprintf(path, sizeof(path), "/proc/%s/%s", pid, name);
        if (directory_matches(st, path))
            return true;
    }
    snprintf(path, sizeof(path), "/proc/%s/maps", pid);
    return maps_match(st, path);
}

// Signal options are taken out before the option parser sees them.
void take_signal_options(fuser_state *st, char **argv)
{
    // The array is compacted in place: out never gets ahead of in, so no argument is overwritten
    // before it is read.
    char **out = argv + 1;
    char **in = argv + 1;
    for (; *in && strcmp(*in, "--") != 0; in++) {
        const char *arg = *in;
        // -4 and -6 would also read as signal numbers, but they stay behind as address-family
        // options. If several signals are given, the last one wins.
        if (arg[0] == '-' && arg[1] && strcmp(arg, "-4") != 0 && strcmp(arg, "-6") != 0) {
            int sig = signal_number_of(arg + 1);
            if (sig > 0) {
                st->sig = sig;
                continue;
            }
        }
        *out++ = *in;
    }
    while (*in)
        *out++ = *in++;
    *out = nullptr;
}

}  // namespace

int applet_fuser(int, char **argv)
{
    fuser_state st;
    take_signal_options(&st, argv);
    option_rules = "-1";
    st.flags = parse_options(argv, "mks64");
    for (char **operand = argv + optind; *operand; operand++) {
        // The port form is tried first, so a file whose path looks like 80/tcp needs another
        // spelling, such as ./80/tcp.
        if (scan_port_operand(&st, *operand))
            continue;
        struct stat sb;
        stat_or_die(*operand, &sb);
        add_wanted(&st, sb.st_dev, sb.st_ino);
    }

    bool matched = false;
    DIR *proc = opendir("/proc");
    if (!proc)
        fatal_errno_for("/proc");
    char self[16];
    snprintf(self, sizeof(self), "%d", int(getpid()));
    while (struct dirent *entry = readdir(proc)) {
        const char *name = entry->d_name;
        // Process directories are the entries that begin with a digit. Skipping its own number
        // keeps the program from listing or killing itself.
        if (!(*name >= '0' && *name <= '9') || strcmp(name, self) == 0)
            continue;
        if (!process_matches(&st, name))
            continue;
        matched = true;
        if (st.flags & opt_kill) {
            // A failed signal is reported and remembered, and the walk goes on to the remaining
            // processes.
            if (kill(pid_t(atoi(name)), st.sig) != 0) {
                report_error_with_errno("kill pid %s", name);
                st.kill_failed = true;
            }
        }
        if (!(st.flags & opt_silent))
            printf("%s ", name);
    }
    closedir(proc);
    if (!matched)
        return 1;
    if (!(st.flags & opt_silent))
        putchar('\n');
    return st.kill_failed ? 1 : 0;
}
