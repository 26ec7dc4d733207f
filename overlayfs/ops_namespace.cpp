// Namespace workers: create, mkdir, symlink, mknod, unlink, rmdir, rename.
#include "vantreel.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// Decides whether a new object needs a record. Where a probe showed that the
// source keeps the attribute, the requested value is set on the source itself.
static bool new_object_needs_record(const char* path, mode_t mode, bool mode_native, uid_t uid, gid_t gid)
{
    const char* rel = source_relative_path(path);
    bool mode_probed = false;
    if (!mode_native) {
        if (opt_force_records || !probe_lower_keeps_mode(path))
            return true;
        mode_probed = true;
    }
    bool need = false;
    bool owner_probed = false;
    if (!lower_owned_by_uid(path, uid)) {
        if (opt_force_records || !probe_lower_keeps_owner(path, uid, gid, true))
            need = true;
        else
            owner_probed = true;
    }
    // Owner first: a change of owner clears the set-id bits.
    if (owner_probed)
        fchownat(source_root_fd, rel, uid, gid, AT_SYMLINK_NOFOLLOW);
    if (mode_probed)
        fchmodat(source_root_fd, rel, mode & 07777, AT_SYMLINK_NOFOLLOW);
    return need;
}

static int store_new_record(const char* path, mode_t mode, uid_t uid, gid_t gid)
{
    hcb_record r;
    int err = record_init_from_lower(path, &r, false);
    if (err)
        return err;
    r.mode = mode;
    r.uid = uid;
    r.gid = gid;
    return record_store(&r);
}

int create_lower(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    if (path_is_reserved(path))
        return -EPERM;
    if (path_too_long_for_record(path))
        return -ENAMETOOLONG;
    const char* rel = source_relative_path(path);
    int fd = openat(source_root_fd, rel, fi->flags, mode);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(static_cast<int64_t>(fd));
    struct fuse_context* ctx = fuse_get_context();
    bool mode_native = (mode & ~static_cast<mode_t>(0200)) == 0100444;
    if (!new_object_needs_record(path, mode, mode_native, ctx->uid, ctx->gid))
        return 0;
    int err = store_new_record(path, mode, ctx->uid, ctx->gid);
    if (err) {
        // Without its record the file would show the wrong owner and mode.
        close(fd);
        unlinkat(source_root_fd, rel, 0);
        return err;
    }
    return 0;
}

int mkdir_lower(const char* path, mode_t mode)
{
    if (path_is_reserved(path))
        return -EPERM;
    if (path_too_long_for_record(path))
        return -ENAMETOOLONG;
    const char* rel = source_relative_path(path);
    if (mkdirat(source_root_fd, rel, mode) < 0)
        return -errno;
    struct fuse_context* ctx = fuse_get_context();
    bool mode_native = (mode & 07777 & ~static_cast<mode_t>(0200)) == 0555;
    if (!new_object_needs_record(path, mode, mode_native, ctx->uid, ctx->gid))
        return 0;
    int err = store_new_record(path, mode | S_IFDIR, ctx->uid, ctx->gid);
    if (err) {
        unlinkat(source_root_fd, rel, AT_REMOVEDIR);
        return err;
    }
    return 0;
}

// An emulated object: its record first, then the empty placeholder.
static int emulate_object(const char* path, mode_t mode, dev_t rdev, const char* target)
{
    hcb_record r;
    int err = record_init_from_lower(path, &r, false);
    if (err)
        return err;
    struct fuse_context* ctx = fuse_get_context();
    r.mode = mode;
    r.nlink = 1;
    r.uid = ctx->uid;
    r.gid = ctx->gid;
    r.rdev = rdev;
    snprintf(r.target, RECORD_BUF, "%s", target);
    err = record_store(&r);
    if (err)
        return err;
    int fd = openat(source_root_fd, source_relative_path(path), O_WRONLY | O_CREAT | O_EXCL, 0);
    if (fd < 0) {
        err = -errno;
        record_delete_file(r.path);
        return err;
    }
    close(fd);
    return 0;
}

int symlink_lower(const char* target, const char* path)
{
    if (path_is_reserved(path))
        return -EPERM;
    if (!opt_force_records) {
        if (symlinkat(target, source_root_fd, source_relative_path(path)) == 0)
            return 0;
        if (!source_refuses_kind(errno))
            return -errno;
    }
    return emulate_object(path, S_IFLNK | 0777, 0, target);
}

int mknod_lower(const char* path, mode_t mode, dev_t rdev)
{
    if (path_is_reserved(path))
        return -EPERM;
    if (!opt_force_records) {
        const char* rel = source_relative_path(path);
        int res = mknodat(source_root_fd, rel, mode, rdev) == 0 ? 0 : -errno;
        if (res && !source_refuses_kind(-res) && res != -EIO)
            return res;
        if (res == 0 || res == -EIO) {
            // A FUSE source may make a plain file instead (the kernel then
            // answers EIO): such an object is taken back and emulated.
            struct stat st;
            if (fstatat(source_root_fd, rel, &st, AT_SYMLINK_NOFOLLOW) < 0)
                return res;
            if ((st.st_mode & S_IFMT) == (mode & S_IFMT))
                return res;
            if (!S_ISREG(st.st_mode) || st.st_size != 0 || unlinkat(source_root_fd, rel, 0) < 0)
                return res ? res : -EIO;
        }
    }
    return emulate_object(path, mode, rdev, "");
}

int unlink_lower(const char* path)
{
    if (path_is_reserved(path))
        return -ENOENT;
    // libfuse removes a hidden file at release holding no lock that keeps a
    // chmod of the same node out, so name and record go together under the
    // mutex: else the chmod can write a record for a name already gone.
    pthread_mutex_lock(&rename_mutex);
    hcb_record r;
    int err = record_load(path, &r);
    if (err && err != NO_RECORD) {
        pthread_mutex_unlock(&rename_mutex);
        return err;
    }
    if (unlinkat(source_root_fd, source_relative_path(path), 0) < 0) {
        int res = -errno;
        pthread_mutex_unlock(&rename_mutex);
        return res;
    }
    if (err == 0)
        record_delete_file(r.path);
    pthread_mutex_unlock(&rename_mutex);
    if (err == NO_RECORD)
        return 0;
    if (r.mode == REDIRECT_MODE)
        link_node_release(r.target);
    return 0;
}

int rmdir_lower(const char* path)
{
    if (path_is_reserved(path))
        return -ENOENT;
    hcb_record r;
    int err = record_load(path, &r);
    if (err == 0) {
        int del = record_delete_file(r.path);
        if (del)
            return del;
    }
    if (unlinkat(source_root_fd, source_relative_path(path), AT_REMOVEDIR) < 0) {
        int res = -errno;
        // The directory stays, so its record comes back.
        if (err == 0) {
            r.fd = -1;
            record_store(&r);
        }
        return res;
    }
    return 0;
}

static bool same_source_object(const struct stat* a, const struct stat* b)
{
    return a->st_ino != 0 && a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

int rename_lower(const char* old_path, const char* new_path)
{
    if (path_is_reserved(old_path))
        return -ENOENT;
    if (path_is_reserved(new_path))
        return -EPERM;
    if (path_too_long_for_record(new_path))
        return -ENAMETOOLONG;
    const char* old_rel = source_relative_path(old_path);
    const char* new_rel = source_relative_path(new_path);

    hcb_record ro;
    int err = record_load(old_path, &ro);
    bool old_is_dir = S_ISDIR(ro.st.st_mode);
    if (err && err != NO_RECORD && !old_is_dir)
        return err;

    // The record a replaced name leaves behind must not describe the object
    // that takes its place, and a replaced hard-link name gives up its link.
    hcb_record rn;
    int nerr = record_load(new_path, &rn);
    bool new_has_record = nerr == 0 && !same_source_object(&ro.st, &rn.st);
    bool new_is_redirect = new_has_record && rn.mode == REDIRECT_MODE;
    if (new_is_redirect && err == 0 && ro.mode == REDIRECT_MODE && strcmp(ro.target, rn.target) == 0)
        return 0;  // two names of one file: nothing to do

    if (old_is_dir) {
        bool drop_new = new_has_record && S_ISDIR(rn.st.st_mode);
        pthread_mutex_lock(&rename_mutex);
        if (drop_new)
            record_delete_file(rn.path);
        int res = renameat(source_root_fd, old_rel, source_root_fd, new_rel) < 0 ? -errno : 0;
        if (res && drop_new) {
            rn.fd = -1;
            record_store(&rn);
        }
        pthread_mutex_unlock(&rename_mutex);
        return res;
    }

    if (err == NO_RECORD) {
        if (!new_has_record)
            return renameat(source_root_fd, old_rel, source_root_fd, new_rel) < 0 ? -errno : 0;
        pthread_mutex_lock(&rename_mutex);
        if (renameat(source_root_fd, old_rel, source_root_fd, new_rel) < 0) {
            int res = -errno;
            pthread_mutex_unlock(&rename_mutex);
            return res;
        }
        record_delete_file(rn.path);
        pthread_mutex_unlock(&rename_mutex);
        if (new_is_redirect)
            link_node_release(rn.target);
        return 0;
    }

    char new_record[RECORD_BUF];
    err = record_file_name(new_record, new_path);
    if (err)
        return err;
    pthread_mutex_lock(&rename_mutex);
    if (renameat(source_root_fd, old_rel, source_root_fd, new_rel) < 0) {
        int res = -errno;
        pthread_mutex_unlock(&rename_mutex);
        return res;
    }
    if (renameat(source_root_fd, source_relative_path(ro.path), source_root_fd,
                 source_relative_path(new_record)) == 0) {
        pthread_mutex_unlock(&rename_mutex);
        if (new_is_redirect)
            link_node_release(rn.target);
        return 0;
    }
    int res = -errno;
    if (renameat(source_root_fd, new_rel, source_root_fd, old_rel) < 0) {
        record_delete_file(ro.path);
        fprintf(stderr, "HCB %s got busted\n", ro.path);
    }
    pthread_mutex_unlock(&rename_mutex);
    return res;
}
