// vantreel: a FUSE overlay that adds POSIX semantics to a VFAT-like source tree.
// Start-up, options, the operation entries and the operations table.
#include "vantreel.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

int opt_single_thread;
int opt_force_records;
bool source_keeps_mode;
bool source_times_exact;
size_t source_name_max = 255;
const char* source_dir;
int source_root_fd = -1;
pthread_mutex_t rename_mutex = PTHREAD_MUTEX_INITIALIZER;

static const char unit_name[] = "vantreel";

void critical_at(unsigned line)
{
    fprintf(stderr, "CRITICAL: Should NEVER happen! %s:%u\n", unit_name, line);
    abort();
}

void warning_at(unsigned line)
{
    fprintf(stderr, "WARNING: Should not happen! %s:%u\n", unit_name, line);
}

// Entry helpers: the workers only ever see the escaped form of a path, and
// never one that holds an escape text of its own. maker: the path is the name
// that the operation makes.
template <typename F>
static int with_escaped(const char* path, F worker, bool maker = false)
{
    if (int refused = escape_text_refusal(path, maker))
        return refused;
    char* escaped = encode_forbidden_chars(path);
    if (!escaped)
        return -ENOMEM;
    int res = worker(escaped);
    free(escaped);
    return res;
}

// An existing object a and the name b that the operation makes for it.
template <typename F>
static int with_escaped2(const char* a, const char* b, F worker)
{
    if (int refused = escape_text_refusal(a, false))
        return refused;
    if (int refused = escape_text_refusal(b, true))
        return refused;
    char* ea = encode_forbidden_chars(a);
    char* eb = encode_forbidden_chars(b);
    int res = (ea && eb) ? worker(ea, eb) : -ENOMEM;
    free(ea);
    free(eb);
    return res;
}

static int op_getattr(const char* path, struct stat* st)
{
    return with_escaped(path, [&](const char* p) { return getattr_lower(p, st); });
}

static int op_fgetattr(const char* path, struct stat* st, struct fuse_file_info* fi)
{
    return with_escaped(path, [&](const char* p) { return fgetattr_lower(p, st, fi); });
}

static int op_readlink(const char* path, char* buf, size_t size)
{
    return with_escaped(path, [&](const char* p) { return readlink_lower(p, buf, size); });
}

static int op_mknod(const char* path, mode_t mode, dev_t rdev)
{
    return with_escaped(path, [&](const char* p) { return mknod_lower(p, mode, rdev); }, true);
}

static int op_mkdir(const char* path, mode_t mode)
{
    return with_escaped(path, [&](const char* p) { return mkdir_lower(p, mode); }, true);
}

static int op_unlink(const char* path)
{
    return with_escaped(path, [&](const char* p) { return unlink_lower(p); });
}

static int op_rmdir(const char* path)
{
    return with_escaped(path, [&](const char* p) { return rmdir_lower(p); });
}

// The target is kept as given: the kernel resolves it in the view, where an
// escaped copy would name nothing.
static int op_symlink(const char* target, const char* path)
{
    return with_escaped(path, [&](const char* p) { return symlink_lower(target, p); }, true);
}

static int op_rename(const char* old_path, const char* new_path)
{
    return with_escaped2(old_path, new_path, [&](const char* o, const char* n) { return rename_lower(o, n); });
}

static int op_link(const char* old_path, const char* new_path)
{
    return with_escaped2(old_path, new_path, [&](const char* o, const char* n) { return link_lower(o, n); });
}

static int op_chmod(const char* path, mode_t mode)
{
    return with_escaped(path, [&](const char* p) { return chmod_lower(p, mode); });
}

static int op_chown(const char* path, uid_t uid, gid_t gid)
{
    return with_escaped(path, [&](const char* p) { return chown_lower(p, uid, gid); });
}

static int op_truncate(const char* path, off_t size)
{
    return with_escaped(path, [&](const char* p) { return truncate_lower(p, size); });
}

static int op_open(const char* path, struct fuse_file_info* fi)
{
    return with_escaped(path, [&](const char* p) { return open_lower(p, fi); });
}

static int file_fd(struct fuse_file_info* fi)
{
    return static_cast<int>(static_cast<int64_t>(fi->fh));
}

static int op_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    ssize_t n = pread(file_fd(fi), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

static int op_write(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    ssize_t n = pwrite(file_fd(fi), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

static int op_statfs(const char*, struct statvfs* out)
{
    if (fstatvfs(source_root_fd, out) < 0)
        return -errno;
    out->f_fsid = 0;
    return 0;
}

static int op_release(const char*, struct fuse_file_info* fi)
{
    return close(file_fd(fi)) < 0 ? -errno : 0;
}

static int op_ftruncate(const char*, off_t size, struct fuse_file_info* fi)
{
    return ftruncate(file_fd(fi), size) < 0 ? -errno : 0;
}

static int op_utimens(const char* path, const struct timespec ts[2])
{
    return with_escaped(path, [&](const char* p) { return utimens_lower(p, ts); });
}

static int op_create(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    return with_escaped(path, [&](const char* p) { return create_lower(p, mode, fi); }, true);
}

static int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*)
{
    return with_escaped(path, [&](const char* p) { return readdir_lower(p, buf, filler); });
}

// The extended-attribute calls map, check and resolve their path like every
// other call; the l* calls resolve relative paths inside the source (init).
template <typename F>
static int with_xattr_object(const char* path, F call)
{
    return with_escaped(path, [&](const char* p) {
        char object[RECORD_BUF];
        int err = xattr_resolve(p, object);
        if (err)
            return err;
        ssize_t res = call(object);
        return res < 0 ? -errno : static_cast<int>(res);
    });
}

static int op_setxattr(const char* path, const char* name, const char* value, size_t size, int flags)
{
    return with_xattr_object(path, [&](const char* o) { return lsetxattr(o, name, value, size, flags); });
}

static int op_getxattr(const char* path, const char* name, char* value, size_t size)
{
    return with_xattr_object(path, [&](const char* o) { return lgetxattr(o, name, value, size); });
}

static int op_listxattr(const char* path, char* list, size_t size)
{
    return with_xattr_object(path, [&](const char* o) { return llistxattr(o, list, size); });
}

static int op_removexattr(const char* path, const char* name)
{
    return with_xattr_object(path, [&](const char* o) { return lremovexattr(o, name); });
}

static void* op_init_enter_source(struct fuse_conn_info*)
{
    if (fchdir(source_root_fd) < 0)
        abort();
    return nullptr;
}

static struct fuse_operations make_overlay_operations()
{
    struct fuse_operations ops = {};  // every other slot empty
    ops.getattr = op_getattr;
    ops.readlink = op_readlink;
    ops.mknod = op_mknod;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.symlink = op_symlink;
    ops.rename = op_rename;
    ops.link = op_link;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.truncate = op_truncate;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.statfs = op_statfs;
    ops.release = op_release;
    ops.setxattr = op_setxattr;
    ops.getxattr = op_getxattr;
    ops.listxattr = op_listxattr;
    ops.removexattr = op_removexattr;
    ops.readdir = op_readdir;
    ops.init = op_init_enter_source;
    ops.create = op_create;
    ops.ftruncate = op_ftruncate;
    ops.fgetattr = op_fgetattr;
    ops.utimens = op_utimens;
    // Else libfuse drops a change of one time alone (touch -a, touch -m).
    ops.flag_utime_omit_ok = 1;
    return ops;
}

static const struct fuse_operations overlay_operations = make_overlay_operations();

// Decided once per mount on an object of our own (a reserved name, so never
// shown); a source we cannot write to answers no.
static bool probe_source_keeps_mode()
{
    if (opt_force_records)
        return false;
    char path[64];
    for (int attempt = 0; attempt < 16; attempt++) {
        snprintf(path, sizeof path, "/.vtrxd.probe.%ld.%d", static_cast<long>(getpid()), attempt);
        // O_EXCL: never probe, or later remove, a file that is not ours.
        int fd = openat(source_root_fd, source_relative_path(path), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        close(fd);
        bool keeps = probe_lower_keeps_mode(path);
        unlinkat(source_root_fd, source_relative_path(path), 0);
        return keeps;
    }
    return false;
}

// Local filesystems that stamp every change of a directory with the time in
// nanoseconds (a FUSE or FAT source may keep coarse, cached or no times).
static bool source_keeps_exact_times()
{
    struct statfs sf;
    if (fstatfs(source_root_fd, &sf) < 0)
        return false;
    switch (static_cast<unsigned long>(sf.f_type)) {
    case TMPFS_MAGIC:
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

[[noreturn]] static void print_usage_and_exit(const char* program)
{
    fprintf(stderr, "Usage: %s [-F] [-1] [-S source] mountpoint [-- fuseoptions]\n", program);
    exit(1);
}

// libfuse splits -o text at ',' and unescapes '\': escape both in the source
// path so that it cannot add mount options. Escapes are never cut in half.
static std::string mount_option_text(const char* source)
{
    const size_t limit = 255;
    std::string text = "-oattr_timeout=0,default_permissions,use_ino,nonempty,dev,fsname=vantreel-fs(";
    bool full = false;
    auto add = [&](const char* piece, size_t len) {
        if (full || text.size() + len > limit) {
            full = true;
            return;
        }
        text.append(piece, len);
    };
    for (const char* p = source; *p; p++) {
        char esc[2] = {'\\', *p};
        if (*p == ',' || *p == '\\')
            add(esc, 2);
        else
            add(p, 1);
    }
    for (const char* p = "),subtype=vantreel"; *p; p++)
        add(p, 1);
    return text;
}

static bool fuse_conf_allows_other()
{
    FILE* f = fopen("/etc/fuse.conf", "r");
    if (!f)
        return false;
    char line[64];
    bool yes = false;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "user_allow_other", 16) == 0) {
            yes = true;
            break;
        }
    }
    fclose(f);
    return yes;
}

int main(int argc, char** argv)
{
    int c;
    while ((c = getopt(argc, argv, "1FS:")) != -1) {
        switch (c) {
        case '1':
            opt_single_thread = 1;
            break;
        case 'F':
            opt_force_records = 1;
            break;
        case 'S':
            source_dir = optarg;
            break;
        default:
            print_usage_and_exit(argv[0]);
        }
    }
    if (optind >= argc)
        print_usage_and_exit(argv[0]);
    if (!source_dir)
        source_dir = argv[optind];
    umask(0);
    source_root_fd = open(source_dir, O_RDONLY | O_DIRECTORY);
    if (source_root_fd < 0) {
        fprintf(stderr, "Could not open(\"%s\"): %s\n", source_dir, strerror(errno));
        return 1;
    }
    int start_fd = open(".", O_RDONLY | O_DIRECTORY);
    if (start_fd < 0) {
        fprintf(stderr, "Could not open(\"%s\"): %s\n", ".", strerror(errno));
        return 1;
    }

    // Before libfuse starts its threads: read-only from then on.
    source_keeps_mode = probe_source_keeps_mode();
    struct statvfs sv;
    if (fstatvfs(source_root_fd, &sv) == 0 && sv.f_namemax > 0)
        source_name_max = sv.f_namemax;
    source_times_exact = source_keeps_exact_times();
    crash_points_arm();
    repair_source();

    std::string mount_opts = mount_option_text(source_dir);
    char** args = static_cast<char**>(calloc(argc - optind + 5, sizeof(char*)));
    if (!args) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    int n = 0;
    args[n++] = argv[0];
    args[n++] = mount_opts.data();
    static char allow_other[] = "-oallow_other";
    static char single_thread[] = "-s";
    if (fuse_conf_allows_other())
        args[n++] = allow_other;
    if (opt_single_thread)
        args[n++] = single_thread;
    for (int i = optind; i < argc; i++)
        args[n++] = argv[i];
    args[n] = nullptr;

    // The table's real size: libfuse ignores every slot beyond the size given.
    int res = fuse_main_real(n, args, &overlay_operations, sizeof(struct fuse_operations), nullptr);
    if (fchdir(start_fd) < 0) {
        // Nothing left to do in the start directory; the status stays libfuse's.
    }
    free(args);
    return res;
}
