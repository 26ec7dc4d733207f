// Attribute, data, listing and extended-attribute workers; capability probes.
#include "vantreel.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

static int stat_lower(const char* path, struct stat* st)
{
    if (fstatat(source_root_fd, source_relative_path(path), st, AT_SYMLINK_NOFOLLOW) < 0) {
        perror("fstatat");
        return -1;
    }
    return 0;
}

bool probe_lower_keeps_mode(const char* path)
{
    struct stat st;
    if (stat_lower(path, &st) < 0)
        return false;
    mode_t wanted = (st.st_mode ^ 0410) & ~static_cast<mode_t>(0004);
    if (chmod_nofollow(source_relative_path(path), wanted & 07777) < 0)
        return false;
    if (stat_lower(path, &st) < 0)
        return false;
    return st.st_mode == wanted;
}

bool lower_owned_by_uid(const char* path, uid_t uid)
{
    struct stat st;
    if (fstatat(source_root_fd, source_relative_path(path), &st, AT_SYMLINK_NOFOLLOW) < 0) {
        warning_at(926);
        return false;
    }
    return st.st_uid == uid;
}

// A name whose redirect names node data that is gone: the name is there (its
// path was examined) but nothing can be shown for it.
static bool node_data_missing(const hcb_record* r, int err)
{
    return err == -ENOENT && r->path[0] != 0;
}

static int getattr_once(const char* path, struct stat* out, bool* lost)
{
    hcb_record r;
    int err = record_load_resolved(path, &r);
    if (r.fd >= 0)
        record_close_fd(&r);
    *lost = node_data_missing(&r, err);
    if (err == 0 || err == NO_RECORD || err == -EACCES) {
        *out = r.st;
        return 0;
    }
    return err;
}

int getattr_lower(const char* path, struct stat* out)
{
    if (path_is_reserved(path))
        return -ENOENT;
    bool lost;
    int err = getattr_once(path, out, &lost);
    if (err != -ENOENT || !link_nodes_may_move())
        return lost ? -EIO : err;
    // Making or undoing a link node moves the file away from its name for a
    // moment, under the mutex. A lookup that answered "gone" then would make
    // the kernel send a rename of a name onto itself, on which libfuse waits
    // for its own path lock for ever: so a miss is only final under the mutex.
    pthread_mutex_lock(&rename_mutex);
    err = getattr_once(path, out, &lost);
    pthread_mutex_unlock(&rename_mutex);
    // Not "no such name": that would let a create replace the name.
    return lost ? -EIO : err;
}

int readlink_lower(const char* path, char* buf, size_t size)
{
    if (path_is_reserved(path))
        return -ENOENT;
    if (size == 0)
        return -EINVAL;
    ssize_t n = readlinkat(source_root_fd, source_relative_path(path), buf, size - 1);
    if (n >= 0) {
        buf[n] = 0;
        return 0;
    }
    if (errno != EINVAL)
        return -errno;
    hcb_record r;
    int err = record_load_resolved(path, &r);
    if (r.fd >= 0)
        record_close_fd(&r);
    if (err == NO_RECORD)
        return -EINVAL;
    if (err)
        return err;
    if (!S_ISLNK(r.mode))
        return -EINVAL;
    size_t len = strlen(r.target_in_text);
    if (len > size - 1)
        len = size - 1;
    memcpy(buf, r.target_in_text, len);
    buf[len] = 0;
    return 0;
}

// The view path of "." and ".." for a listing of dir.
static void dot_entry_path(char* out, const char* dir, bool dotdot)
{
    snprintf(out, RECORD_BUF, "%s", dir);
    if (!dotdot)
        return;
    char* slash = strrchr(out, '/');
    if (slash == out)
        out[1] = 0;
    else if (slash)
        *slash = 0;
}

static int load_entry(const char* full, hcb_record* r)
{
    int err = record_load_resolved(full, r);
    if (r->fd >= 0)
        record_close_fd(r);
    return err;
}

int readdir_lower(const char* path, void* buf, fuse_fill_dir_t filler)
{
    if (path_is_reserved(path))
        return -ENOENT;
    // Making or undoing a link node moves a name away for a moment, under the
    // mutex: so the names are read, and a miss is confirmed, under it too.
    std::vector<std::string> names;
    int result = 0;
    pthread_mutex_lock(&rename_mutex);
    DIR* dir = opendir(source_relative_path(path));
    if (!dir) {
        result = -errno;
        pthread_mutex_unlock(&rename_mutex);
        return result;
    }
    for (;;) {
        errno = 0;
        struct dirent* de = readdir(dir);
        if (!de) {
            if (errno)
                result = -errno;
            break;
        }
        // A raw twin of an escaped name (a:b beside a%(3A)b) is not listed:
        // one view name, one object.
        if (!name_is_reserved(de->d_name) && !name_has_raw_escaped_char(de->d_name))
            names.emplace_back(de->d_name);
    }
    closedir(dir);
    pthread_mutex_unlock(&rename_mutex);
    if (result)
        return result;

    static thread_local char full[RECORD_BUF];
    static thread_local char decoded[RECORD_BUF];
    hcb_record r;
    bool at_root = strcmp(path, "/") == 0;
    for (const std::string& entry : names) {
        const char* name = entry.c_str();
        bool dot = strcmp(name, ".") == 0, dotdot = strcmp(name, "..") == 0;
        // "." and ".." describe the view, never the directory above the source.
        if (dot || dotdot) {
            dot_entry_path(full, path, dotdot);
        } else {
            int n = at_root ? snprintf(full, sizeof full, "/%s", name)
                            : snprintf(full, sizeof full, "%s/%s", path, name);
            if (n < 0 || n >= static_cast<int>(sizeof full))
                return -ENAMETOOLONG;
        }
        int err = load_entry(full, &r);
        if (err == -ENOENT && link_nodes_may_move()) {
            pthread_mutex_lock(&rename_mutex);
            err = load_entry(full, &r);
            pthread_mutex_unlock(&rename_mutex);
        }
        // An entry removed since the directory was read is simply gone; one
        // that cannot be described is listed all the same, as its source object.
        if (err == -ENOENT && !r.path[0])
            continue;
        bool described = err == 0 || err == NO_RECORD || err == -EACCES || r.path[0];
        decode_forbidden_chars(decoded, name);
        if (filler(buf, decoded, described ? &r.st : nullptr, 0) > 0)
            break;
    }
    return 0;
}

// Node data a redirect leads to is only ever a file of the source's own: a
// link or FIFO put in its place is neither followed nor waited on. Node data
// gone meanwhile (a concurrent demotion) is ENOENT, as the open would say.
static int node_data_check(const char* node_data)
{
    struct stat st;
    if (fstatat(source_root_fd, source_relative_path(node_data), &st, AT_SYMLINK_NOFOLLOW) < 0)
        return -errno;
    return S_ISREG(st.st_mode) ? 0 : -EIO;
}

int open_lower(const char* path, struct fuse_file_info* fi)
{
    if (path_is_reserved(path))
        return -ENOENT;
    int acc = fi->flags & O_ACCMODE;
    if (acc == O_WRONLY || acc == O_RDWR) {
        int err = hl_demote(path);
        if (err)
            return err;
    }
    hcb_record r;
    int err = record_load(path, &r);
    if (err && err != NO_RECORD)
        return err;
    const char* object = (err == 0 && r.mode == REDIRECT_MODE) ? r.target : path;
    if (object != path && (err = node_data_check(object)) != 0)
        return err;
    int fd = openat(source_root_fd, source_relative_path(object), fi->flags | O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(static_cast<int64_t>(fd));
    return 0;
}

int truncate_lower(const char* path, off_t size)
{
    if (path_is_reserved(path))
        return -ENOENT;
    int err = hl_demote(path);
    if (err)
        return err;
    hcb_record r;
    err = record_load_resolved(path, &r);
    if (r.fd >= 0)
        record_close_fd(&r);
    if (err && err != NO_RECORD)
        return err;
    if (err == 0 && !S_ISREG(r.mode) && !S_ISDIR(r.mode))
        return -EINVAL;
    err = record_load(path, &r);
    if (err && err != NO_RECORD)
        return err;
    const char* object = (err == 0 && r.mode == REDIRECT_MODE) ? r.target : path;
    if (object != path && (err = node_data_check(object)) != 0)
        return err;
    int fd = openat(source_root_fd, source_relative_path(object), O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -errno;
    int res = ftruncate(fd, size) < 0 ? -errno : 0;
    close(fd);
    return res;
}

int utimens_lower(const char* path, const struct timespec ts[2])
{
    if (path_is_reserved(path))
        return -ENOENT;
    hcb_record r;
    int err = record_load(path, &r);
    if (err && err != NO_RECORD)
        return err;
    const char* rel = source_relative_path((err == 0 && r.mode == REDIRECT_MODE) ? r.target : path);
    // Some sources (FUSE ones) drop a change of one time alone: the time to
    // keep is passed as it stands, so every source gets both.
    struct timespec both[2] = {ts[0], ts[1]};
    if (ts[0].tv_nsec == UTIME_OMIT || ts[1].tv_nsec == UTIME_OMIT) {
        struct stat st;
        if (fstatat(source_root_fd, rel, &st, AT_SYMLINK_NOFOLLOW) < 0)
            return -errno;
        if (ts[0].tv_nsec == UTIME_OMIT)
            both[0] = st.st_atim;
        if (ts[1].tv_nsec == UTIME_OMIT)
            both[1] = st.st_mtim;
    }
    if (utimensat(source_root_fd, rel, both, AT_SYMLINK_NOFOLLOW) < 0)
        return -errno;
    return 0;
}

// A chmod or chown rewrites the whole record, link count included; holding the
// mutex keeps it from undoing a concurrent link or unlink of a hard-linked file.
static int record_attr_change(const char* path, mode_t mode, uid_t uid, gid_t gid, bool is_mode)
{
    if (path_is_reserved(path))
        return -ENOENT;
    pthread_mutex_lock(&rename_mutex);
    hcb_record r;
    int err = record_load_resolved(path, &r);
    if (err == NO_RECORD && strncmp(r.path, "/.vtrxn.", 8) == 0) {
        // A node that lost its record: a new one would have to guess the count.
        pthread_mutex_unlock(&rename_mutex);
        return -EIO;
    }
    if (err == NO_RECORD) {
        const char* rel = source_relative_path(path);
        uid_t want_uid = uid == static_cast<uid_t>(-1) ? r.st.st_uid : uid;
        gid_t want_gid = gid == static_cast<gid_t>(-1) ? r.st.st_gid : gid;
        // Without a record the source's owner is the one shown: where the
        // source now holds the one wanted, nothing else is needed. The change
        // is made even when nothing changes, since it moves the change time.
        if (!is_mode && !opt_force_records) {
            fchownat(source_root_fd, rel, uid, gid, AT_SYMLINK_NOFOLLOW);
            struct stat now;
            if (fstatat(source_root_fd, rel, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_uid == want_uid &&
                now.st_gid == want_gid) {
                pthread_mutex_unlock(&rename_mutex);
                return 0;
            }
        }
        // Nothing to change: a record would only freeze the link count.
        if (!is_mode && want_uid == r.st.st_uid && want_gid == r.st.st_gid) {
            pthread_mutex_unlock(&rename_mutex);
            return 0;
        }
        // Whether the source keeps modes was decided at start-up by a probe on
        // an object of our own: a probe per object would ask it again.
        if (is_mode && !opt_force_records && source_keeps_mode) {
            int res = chmod_nofollow(rel, mode & 07777) < 0 ? -errno : 0;
            pthread_mutex_unlock(&rename_mutex);
            return res;
        }
        record_init_from_lower(path, &r, true);
    } else if (err) {
        pthread_mutex_unlock(&rename_mutex);
        return err;
    }
    bool had_record = err == 0;
    const uint32_t was_mode = r.mode, was_uid = r.uid, was_gid = r.gid;
    if (is_mode) {
        r.mode = mode;
    } else {
        if (uid != static_cast<uid_t>(-1))
            r.uid = uid;
        if (gid != static_cast<gid_t>(-1))
            r.gid = gid;
    }
    if (had_record && r.mode == was_mode && r.uid == was_uid && r.gid == was_gid) {
        // The record holds this already (a chown to the owner an unpacker
        // sets anyway): rewriting it would change nothing the view shows.
        record_close_fd(&r);
        err = 0;
    } else if (had_record ? record_repeats_defaults(path, &r) : record_fields_are_defaults(&r, &r.st)) {
        // Back to what the object shows without one (without a record, the
        // load's attributes are the source's own): the record goes.
        err = 0;
        if (had_record) {
            record_close_fd(&r);
            err = record_delete_file(r.path);
        }
    } else {
        err = record_store(&r);
    }
    pthread_mutex_unlock(&rename_mutex);
    return err;
}

int chmod_lower(const char* path, mode_t mode)
{
    return record_attr_change(path, mode, 0, 0, true);
}

int chown_lower(const char* path, uid_t uid, gid_t gid)
{
    return record_attr_change(path, 0, uid, gid, false);
}

// The source-relative object that an extended-attribute call acts on: a
// hard-linked name carries its attributes on the link node's data file.
int xattr_resolve(const char* path, char* out)
{
    if (path_is_reserved(path))
        return -ENOENT;
    hcb_record r;
    int err = record_load(path, &r);
    if (err && err != NO_RECORD && err != -EACCES)
        return err;
    const char* object = (err == 0 && r.mode == REDIRECT_MODE) ? r.target : path;
    snprintf(out, RECORD_BUF, "%s", source_relative_path(object));
    return 0;
}
