// fakevfat: a FUSE filesystem over a backing directory that answers like the
// kernel's vfat driver, so the overlay daemon can be tested against a source
// that cannot hold owners, modes, links, symbolic links, device nodes or
// extended attributes, and whose names may not contain \ : * ? " < > |.
//
// Usage: fakevfat BACKING_DIR MOUNTPOINT [fuse options]
// Own mount options (as vfat's): uid=N, gid=N, umask=OOO, fmask=OOO,
// dmask=OOO, quiet; for tests of a caller's atomicity also write_delay_ms=N,
// chmod_delay_ms=N and create_delay_ms=N, which hold every write, chmod or
// create back for N ms (none holds a directory lock, so others can work on
// the tree meanwhile), and open_delay_ms=N, which holds an open of an existing
// file back once the file is open, so its name can go before the caller has it.
//
// Choices, taken from what vfat does:
// - Every object shows the mount's uid/gid (default: the mounting user) and
//   mode 0777 & ~dmask for directories, 0666 & ~fmask for files (defaults
//   0755 and 0644). Files always have link count 1.
// - chmod/chown to what is already shown succeed; any real change answers
//   EPERM, or succeeds without effect with "quiet". Either way a probe that
//   changes a mode or owner and looks again finds nothing kept.
// - link, symlink and mknod of anything but a regular file answer EPERM;
//   readlink answers EINVAL; all xattr calls answer EOPNOTSUPP.
// - A new name (create, mknod, mkdir, rename target) containing a forbidden
//   character answers EINVAL; looking such a name up answers ENOENT.
// Not imitated: case-insensitive names, stripping of trailing dots and
// blanks, the 2-second time granularity and the read-only attribute.
#include <fuse.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

struct fakevfat_options {
    unsigned uid;
    unsigned gid;
    unsigned umask_bits;
    unsigned fmask;
    unsigned dmask;
    int have_fmask;
    int have_dmask;
    int quiet;
    unsigned write_delay_ms;
    unsigned chmod_delay_ms;
    unsigned create_delay_ms;
    unsigned open_delay_ms;
};

fakevfat_options opts;
int backing_fd = -1;
mode_t file_perms = 0644;
mode_t dir_perms = 0755;

const char forbidden_chars[] = "\\:*?\"<>|";

const char *rel(const char *path)
{
    return path[1] ? path + 1 : ".";
}

bool has_forbidden(const char *begin, const char *end)
{
    for (const char *p = begin; p < end; p++)
        if (std::strchr(forbidden_chars, *p))
            return true;
    return false;
}

bool last_name_forbidden(const char *path)
{
    const char *name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    return has_forbidden(name, name + std::strlen(name));
}

// No such name can exist on vfat, so lookups of it find nothing.
bool any_name_forbidden(const char *path)
{
    return has_forbidden(path, path + std::strlen(path));
}

void present(struct stat *st)
{
    if (S_ISDIR(st->st_mode)) {
        st->st_mode = S_IFDIR | dir_perms;
    } else {
        st->st_mode = (st->st_mode & S_IFMT) | file_perms;
        st->st_nlink = 1;
    }
    st->st_uid = opts.uid;
    st->st_gid = opts.gid;
    st->st_rdev = 0;
}

int stat_path(const char *path, struct stat *st)
{
    if (any_name_forbidden(path))
        return -ENOENT;
    if (fstatat(backing_fd, rel(path), st, AT_SYMLINK_NOFOLLOW) < 0)
        return -errno;
    present(st);
    return 0;
}

int fv_getattr(const char *path, struct stat *st)
{
    return stat_path(path, st);
}

int fv_fgetattr(const char *, struct stat *st, struct fuse_file_info *fi)
{
    if (fstat(static_cast<int>(fi->fh), st) < 0)
        return -errno;
    present(st);
    return 0;
}

int fv_access(const char *path, int)
{
    struct stat st;
    return stat_path(path, &st);
}

int fv_readlink(const char *path, char *, size_t)
{
    struct stat st;
    int r = stat_path(path, &st);
    return r < 0 ? r : -EINVAL;
}

int fv_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info *)
{
    if (any_name_forbidden(path))
        return -ENOENT;
    int fd = openat(backing_fd, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        int e = errno;
        close(fd);
        return -e;
    }
    errno = 0;
    while (struct dirent *de = readdir(dir)) {
        struct stat st = {};
        st.st_ino = de->d_ino;
        st.st_mode = de->d_type == DT_DIR ? S_IFDIR : S_IFREG;
        if (filler(buf, de->d_name, &st, 0))
            break;
        errno = 0;
    }
    int e = errno;
    closedir(dir);
    return -e;
}

int fv_mknod(const char *path, mode_t mode, dev_t)
{
    if (!S_ISREG(mode))
        return -EPERM;
    if (last_name_forbidden(path))
        return -EINVAL;
    int fd = openat(backing_fd, rel(path), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    close(fd);
    return 0;
}

int fv_mkdir(const char *path, mode_t)
{
    if (last_name_forbidden(path))
        return -EINVAL;
    return mkdirat(backing_fd, rel(path), 0755) < 0 ? -errno : 0;
}

int fv_unlink(const char *path)
{
    if (any_name_forbidden(path))
        return -ENOENT;
    return unlinkat(backing_fd, rel(path), 0) < 0 ? -errno : 0;
}

int fv_rmdir(const char *path)
{
    if (any_name_forbidden(path))
        return -ENOENT;
    return unlinkat(backing_fd, rel(path), AT_REMOVEDIR) < 0 ? -errno : 0;
}

int fv_symlink(const char *, const char *)
{
    return -EPERM;
}

int fv_link(const char *, const char *)
{
    return -EPERM;
}

int fv_rename(const char *from, const char *to)
{
    if (any_name_forbidden(from))
        return -ENOENT;
    if (last_name_forbidden(to))
        return -EINVAL;
    return renameat(backing_fd, rel(from), backing_fd, rel(to)) < 0 ? -errno : 0;
}

int fv_chmod(const char *path, mode_t mode)
{
    if (opts.chmod_delay_ms)
        usleep(opts.chmod_delay_ms * 1000);
    struct stat st;
    int r = stat_path(path, &st);
    if (r < 0)
        return r;
    if ((mode & 07777) == (st.st_mode & 07777) || opts.quiet)
        return 0;
    return -EPERM;
}

int fv_chown(const char *path, uid_t uid, gid_t gid)
{
    struct stat st;
    int r = stat_path(path, &st);
    if (r < 0)
        return r;
    bool change = (uid != static_cast<uid_t>(-1) && uid != opts.uid) ||
                  (gid != static_cast<gid_t>(-1) && gid != opts.gid);
    return change && !opts.quiet ? -EPERM : 0;
}

int fv_truncate(const char *path, off_t size)
{
    if (any_name_forbidden(path))
        return -ENOENT;
    int fd = openat(backing_fd, rel(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    int r = ftruncate(fd, size) < 0 ? -errno : 0;
    close(fd);
    return r;
}

int fv_ftruncate(const char *, off_t size, struct fuse_file_info *fi)
{
    return ftruncate(static_cast<int>(fi->fh), size) < 0 ? -errno : 0;
}

int fv_utimens(const char *path, const struct timespec ts[2])
{
    if (any_name_forbidden(path))
        return -ENOENT;
    return utimensat(backing_fd, rel(path), ts, AT_SYMLINK_NOFOLLOW) < 0 ? -errno : 0;
}

int fv_open(const char *path, struct fuse_file_info *fi)
{
    if (any_name_forbidden(path))
        return -ENOENT;
    int fd = openat(backing_fd, rel(path), (fi->flags & ~O_CREAT) | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    if (opts.open_delay_ms)
        usleep(opts.open_delay_ms * 1000);
    return 0;
}

int fv_create(const char *path, mode_t, struct fuse_file_info *fi)
{
    if (last_name_forbidden(path))
        return -EINVAL;
    if (opts.create_delay_ms)
        usleep(opts.create_delay_ms * 1000);
    int fd = openat(backing_fd, rel(path), fi->flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int fv_read(const char *, char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
    ssize_t n = pread(static_cast<int>(fi->fh), buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
}

int fv_write(const char *, const char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
    if (opts.write_delay_ms)
        usleep(opts.write_delay_ms * 1000);
    ssize_t n = pwrite(static_cast<int>(fi->fh), buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
}

int fv_release(const char *, struct fuse_file_info *fi)
{
    close(static_cast<int>(fi->fh));
    return 0;
}

int fv_fsync(const char *, int datasync, struct fuse_file_info *fi)
{
    int fd = static_cast<int>(fi->fh);
    return (datasync ? fdatasync(fd) : fsync(fd)) < 0 ? -errno : 0;
}

int fv_statfs(const char *, struct statvfs *sv)
{
    if (fstatvfs(backing_fd, sv) < 0)
        return -errno;
    sv->f_namemax = 255;
    return 0;
}

int fv_setxattr(const char *, const char *, const char *, size_t, int)
{
    return -EOPNOTSUPP;
}

int fv_getxattr(const char *, const char *, char *, size_t)
{
    return -EOPNOTSUPP;
}

int fv_listxattr(const char *, char *, size_t)
{
    return -EOPNOTSUPP;
}

int fv_removexattr(const char *, const char *)
{
    return -EOPNOTSUPP;
}

const struct fuse_opt option_table[] = {
    {"uid=%u", offsetof(fakevfat_options, uid), 0},
    {"gid=%u", offsetof(fakevfat_options, gid), 0},
    {"umask=%o", offsetof(fakevfat_options, umask_bits), 0},
    {"fmask=%o", offsetof(fakevfat_options, fmask), 0},
    {"fmask=", offsetof(fakevfat_options, have_fmask), 1},
    {"dmask=%o", offsetof(fakevfat_options, dmask), 0},
    {"dmask=", offsetof(fakevfat_options, have_dmask), 1},
    {"quiet", offsetof(fakevfat_options, quiet), 1},
    {"write_delay_ms=%u", offsetof(fakevfat_options, write_delay_ms), 0},
    {"chmod_delay_ms=%u", offsetof(fakevfat_options, chmod_delay_ms), 0},
    {"create_delay_ms=%u", offsetof(fakevfat_options, create_delay_ms), 0},
    {"open_delay_ms=%u", offsetof(fakevfat_options, open_delay_ms), 0},
    FUSE_OPT_END,
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: fakevfat BACKING_DIR MOUNTPOINT [fuse options]\n");
        return 2;
    }
    backing_fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing_fd < 0) {
        std::fprintf(stderr, "fakevfat: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }

    // Drop the backing directory from the arguments; libfuse sees the rest.
    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, argv[0]);
    for (int i = 2; i < argc; i++)
        fuse_opt_add_arg(&args, argv[i]);

    opts.uid = getuid();
    opts.gid = getgid();
    mode_t um = umask(022);
    umask(um);
    opts.umask_bits = um;
    if (fuse_opt_parse(&args, &opts, option_table, nullptr) < 0)
        return 2;
    unsigned fmask = opts.have_fmask ? opts.fmask : opts.umask_bits;
    unsigned dmask = opts.have_dmask ? opts.dmask : opts.umask_bits;
    file_perms = 0666 & ~fmask;
    dir_perms = 0777 & ~dmask;

    // Like the kernel driver: the backing inode numbers, permission checks
    // against the shown modes, and every user may enter a root's mount.
    // big_writes only so that the tests' data moves in more than 4 KiB; hard_remove because a kernel
    // filesystem leaves no .fuse_hidden files behind when an open file is unlinked.
    std::string mount_opts =
        "-ouse_ino,default_permissions,big_writes,hard_remove,fsname=fakevfat,subtype=fakevfat";
    if (geteuid() == 0)
        mount_opts += ",allow_other";
    fuse_opt_add_arg(&args, mount_opts.c_str());

    struct fuse_operations ops = {};
    ops.getattr = fv_getattr;
    ops.fgetattr = fv_fgetattr;
    ops.access = fv_access;
    ops.readlink = fv_readlink;
    ops.readdir = fv_readdir;
    ops.mknod = fv_mknod;
    ops.mkdir = fv_mkdir;
    ops.unlink = fv_unlink;
    ops.rmdir = fv_rmdir;
    ops.symlink = fv_symlink;
    ops.link = fv_link;
    ops.rename = fv_rename;
    ops.chmod = fv_chmod;
    ops.chown = fv_chown;
    ops.truncate = fv_truncate;
    ops.ftruncate = fv_ftruncate;
    ops.utimens = fv_utimens;
    ops.open = fv_open;
    ops.create = fv_create;
    ops.read = fv_read;
    ops.write = fv_write;
    ops.release = fv_release;
    ops.fsync = fv_fsync;
    ops.statfs = fv_statfs;
    ops.setxattr = fv_setxattr;
    ops.getxattr = fv_getxattr;
    ops.listxattr = fv_listxattr;
    ops.removexattr = fv_removexattr;

    int r = fuse_main(args.argc, args.argv, &ops, nullptr);
    fuse_opt_free_args(&args);
    return r;
}
