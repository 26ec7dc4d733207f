// losetup, mkswap, swapon and swapoff, pivot_root and switch_root: block devices and the root
// filesystem.
#include "disks/volume.h"

#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/sysinfo.h"
#include "support/wrappers.h"

#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/swap.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

// losetup

enum : uint32_t { opt_detach = 0x1, opt_offset = 0x2, opt_find = 0x4, opt_read_only = 0x8 };

int applet_losetup(int, char **argv)
{
    char *offset_text = nullptr;
    option_rules = "?2:d--of:o--df:f--do";
    uint32_t opts = parse_options(argv, "do:fr", &offset_text);
    argv += optind;
    uint64_t offset = (opts & opt_offset) ? parse_uint64_dec(offset_text) : 0;
    // -r with -d or -f: neither of them counts.
    if (opts & opt_read_only)
        opts &= ~(opt_detach | opt_find);
    if (opts & opt_detach) {
        if (!argv[0] || argv[1])
            show_applet_usage_and_exit();
        if (loop_device_detach(argv[0]))
            fatal_errno_for(argv[0]);
        return 0;
    }
    if (argv[0]) {
        if (opts & opt_find)
            show_applet_usage_and_exit();
        if (argv[1]) {
            char *device = argv[0];
            int r = loop_device_attach(&device, argv[1], offset, opts & opt_read_only);
            if (r < 0) {
                errno = -r;
                fatal_errno_for(argv[0]);
            }
            return 0;
        }
        char *info = loop_device_info(argv[0]);
        if (!info)
            fatal_errno_for(argv[0]);
        printf("%s: %s\n", argv[0], info);
        free(info);
        return 0;
    }
    char name[sizeof("/dev/loop") + 12];
    for (unsigned i = 0; i <= 1048575; i++) {
        snprintf(name, sizeof(name), "/dev/loop%u", i);
        errno = 0;
        char *info = loop_device_info(name);
        if (info) {
            if (!(opts & opt_find))
                printf("%s: %s\n", name, info);
            free(info);
            continue;
        }
        if (i >= 9 && errno != 0 && errno != ENXIO)
            break;
        if (opts & opt_find) {
            puts(name);
            break;
        }
    }
    return 0;
}

// mkswap

int applet_mkswap(int, char **argv)
{
    enum : uint32_t { opt_label = 0x1 };
    const char *label = nullptr;
    option_rules = "-1";
    uint32_t opts = parse_options(argv, "L:", &label);
    argv += optind;
    int fd = open_or_die(argv[0], O_WRONLY);
    uint64_t size = volume_size_bytes(fd, argv[1], 1024, true);
    uint64_t page = uint64_t(getpagesize());
    printf("Setting up swapspace version 1, size = %llu bytes\n", static_cast<unsigned long long>(size - page));
    fflush(stdout);
    uint8_t zero[1024] = {};
    write_all_or_die(fd, zero, sizeof(zero));
    uint8_t header[516] = {};
    uint32_t version = 1, last_page = uint32_t((size - page) / page);
    memcpy(header + 0, &version, 4);
    memcpy(header + 4, &last_page, 4);
    random_uuid(header + 12);
    char hex[33];
    *bytes_to_hex(hex, header + 12, 16) = '\0';
    printf("UUID=%.8s-%.4s-%.4s-%.4s-%.12s\n", hex, hex + 8, hex + 12, hex + 16, hex + 20);
    if (opts & opt_label)
        strncpy(reinterpret_cast<char *>(header + 28), label, 15);
    write_all_or_die(fd, header, sizeof(header));
    lseek_or_die(fd, off_t(page - 10), SEEK_SET);
    write_all_or_die(fd, "SWAPSPACE2", 10);
    if (fsync(fd) != 0)
        fatal_errno_for(argv[0]);
    close(fd);
    return 0;
}

// swapon and swapoff

static int swap_one(char *spec, bool on, int flags)
{
    char *device = spec;
    resolve_volume_spec(&device);
    struct stat st;
    if (stat(device, &st) != 0)
        fatal_errno_for(device);
    if (S_ISREG(st.st_mode) && uint64_t(st.st_blocks) * 512 < uint64_t(st.st_size))
        report_error("warning: swap file has holes");
    int failed = 0;
    if ((on ? swapon(device, flags) : swapoff(device)) != 0) {
        report_errno_for(device);
        failed = 1;
    }
    if (device != spec)
        free(device);
    return failed;
}

int applet_swapon(int, char **argv)
{
    enum : uint32_t { opt_all = 0x1, opt_priority = 0x2 };
    bool on = current_applet[5] == 'n';
    int priority = 0;
    uint32_t opts;
    if (on) {
        option_rules = "p+";
        opts = parse_options(argv, "ap:", &priority);
    } else {
        opts = parse_options(argv, "a");
    }
    argv += optind;
    int flags = (opts & opt_priority) ? SWAP_FLAG_PREFER | (priority & SWAP_FLAG_PRIO_MASK) : 0;
    unsigned failed = 0;
    if (opts & opt_all) {
        FILE *table = setmntent("/etc/fstab", "r");
        if (!table)
            fatal_errno_for("/etc/fstab");
        while (struct mntent *entry = getmntent(table)) {
            if (strcmp(entry->mnt_type, "swap") != 0 || (on && hasmntopt(entry, "noauto")))
                continue;
            failed += swap_one(entry->mnt_fsname, on, flags);
        }
        endmntent(table);
    } else {
        if (!argv[0])
            show_applet_usage_and_exit();
        for (; *argv; argv++)
            failed += swap_one(*argv, on, flags);
    }
    // A count of 256 must not read as success.
    return failed > 255 ? 255 : int(failed);
}

// pivot_root and switch_root

int applet_pivot_root(int argc, char **argv)
{
    if (argc != 3)
        show_applet_usage_and_exit();
    if (syscall(SYS_pivot_root, argv[1], argv[2]) != 0)
        fatal_errno_only();
    return 0;
}

// Removes what dir holds on device dev, leaving other filesystems (the new root among them)
// alone; failures are ignored. Closes dir_fd.
static void delete_on_device(int dir_fd, dev_t dev)
{
    DIR *dir = fdopendir(dir_fd);
    if (!dir) {
        close(dir_fd);
        return;
    }
    while (struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])))
            continue;
        struct stat st;
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != dev)
            continue;
        if (S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                delete_on_device(sub, dev);
            unlinkat(dirfd(dir), name, AT_REMOVEDIR);
        } else {
            unlinkat(dirfd(dir), name, 0);
        }
    }
    closedir(dir);
}

static const char *relative_to_new_root(const char *path)
{
    while (*path == '/')
        path++;
    return *path ? path : ".";
}

int applet_switch_root(int, char **argv)
{
    enum : uint32_t { opt_console = 0x1 };
    const char *console = nullptr;
    option_rules = "-2";
    uint32_t opts = parse_options(argv, "+c:", &console);
    argv += optind;
    const char *new_root = argv[0], *new_init = argv[1];
    chdir_or_die(new_root);
    struct stat root_st, new_st;
    if (stat("/", &root_st) != 0 || stat(".", &new_st) != 0 || root_st.st_dev == new_st.st_dev || getpid() != 1)
        show_applet_usage_and_exit();
    struct stat init_st;
    if (stat("/init", &init_st) != 0 || !S_ISREG(init_st.st_mode))
        fatal_error("/init is not a regular file");
    struct statfs fs;
    if (statfs("/", &fs) != 0 || (uint32_t(fs.f_type) != 0x01021994 && uint32_t(fs.f_type) != 0x858458f6))
        fatal_error("root filesystem is not ramfs/tmpfs");
    // Nothing is deleted before all that can be checked is known to work: the new init and the
    // console are looked up inside the new root.
    struct stat new_init_st;
    const char *init_inside = relative_to_new_root(new_init);
    if (fstatat(AT_FDCWD, init_inside, &new_init_st, 0) != 0 || faccessat(AT_FDCWD, init_inside, X_OK, 0) != 0)
        fatal_error_with_errno("can't execute '%s'", new_init);
    if (!S_ISREG(new_init_st.st_mode)) {
        errno = EACCES;
        fatal_error_with_errno("can't execute '%s'", new_init);
    }
    if ((opts & opt_console) && faccessat(AT_FDCWD, relative_to_new_root(console), R_OK | W_OK, 0) != 0)
        fatal_errno_for(console);
    int old_root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (old_root >= 0)
        delete_on_device(old_root, root_st.st_dev);
    if (mount(".", "/", nullptr, MS_MOVE, nullptr) != 0)
        fatal_error_with_errno("error moving root");
    chroot_or_die(".");
    chdir_or_die("/");
    if (opts & opt_console) {
        close(0);
        if (open(console, O_RDWR) != 0)
            fatal_errno_for(console);
        dup2_or_die(0, 1);
        dup2_or_die(0, 2);
    }
    execv(new_init, argv + 1);
    fatal_error_with_errno("can't execute '%s'", new_init);
}
