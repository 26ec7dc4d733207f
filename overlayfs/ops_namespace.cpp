// Namespace workers: create, mkdir, symlink, mknod, unlink, rmdir, rename.
#include "vantreel.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

// The owner a new object gets: the caller, with the parent's group where the
// parent directory (as the view shows it) is set-group-ID, else the caller's
// group; a new directory there is set-group-ID too.
struct new_owner {
    uid_t uid;
    gid_t gid;
    bool inherit_sgid;
};

static new_owner owner_for_new(const char* path)
{
    struct fuse_context* ctx = fuse_get_context();
    new_owner o = {ctx->uid, ctx->gid, false};
    char parent[RECORD_BUF];
    snprintf(parent, sizeof parent, "%s", path);
    char* slash = strrchr(parent, '/');
    if (!slash)
        return o;
    slash[slash == parent ? 1 : 0] = 0;
    struct stat st;
    if (getattr_lower(parent, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISGID)) {
        o.gid = st.st_gid;
        o.inherit_sgid = true;
    }
    return o;
}

// Whether a new object needs a record. Owner and mode are first set on the
// source (owner first: a change of owner clears the set-id bits), and a record
// is needed for what the source did not keep.
// fd: the object's open descriptor, or -1.
static int examine_new(const char* rel, int fd, struct stat* st)
{
    return fd >= 0 ? fstat(fd, st) : fstatat(source_root_fd, rel, st, AT_SYMLINK_NOFOLLOW);
}

static bool new_object_needs_record(const char* path, mode_t mode, bool mode_native, const new_owner& o,
                                    int fd = -1)
{
    const char* rel = source_relative_path(path);
    struct stat st;
    if (examine_new(rel, fd, &st) < 0)
        return true;
    bool owner_ok = st.st_uid == o.uid && st.st_gid == o.gid;
    if (owner_ok && mode_native)
        return false;
    // A source that keeps no modes may still show one (exfat-fuse shows what
    // a mkdir asked for), but the view shows only a record's.
    if (opt_force_records || (!mode_native && !source_keeps_mode))
        return true;
    if (!owner_ok)
        fchownat(source_root_fd, rel, o.uid, o.gid, AT_SYMLINK_NOFOLLOW);
    if (!mode_native)
        chmod_nofollow(rel, mode & 07777);
    if (examine_new(rel, fd, &st) < 0)
        return true;
    return st.st_uid != o.uid || st.st_gid != o.gid || (!mode_native && (st.st_mode & 07777) != (mode & 07777));
}

// The record of a new object (an object about to be emulated has none yet).
static int store_new_record(const char* path, mode_t mode, const new_owner& o, dev_t rdev,
                            const char* target, char* record_path)
{
    hcb_record r;
    int err = record_init_from_lower(path, &r, false);
    if (err)
        return err;
    r.mode = mode;
    if (!r.nlink)
        r.nlink = 1;
    r.uid = o.uid;
    r.gid = o.gid;
    r.rdev = rdev;
    snprintf(r.target, RECORD_BUF, "%s", target);
    if (record_path)
        snprintf(record_path, RECORD_BUF, "%s", r.path);
    return record_store(&r);
}

// The record of a file about to be made at a name just seen free: it is no
// directory, and whatever record the name still has is stale and is replaced
// (on a FUSE source every lookup of a name that is not there is a round trip).
static int store_record_of_absent(const char* path, mode_t mode, const new_owner& o)
{
    hcb_record r;
    memset(&r, 0, sizeof r);
    r.fd = -1;
    int err = record_file_name_of(r.path, path, false);
    if (err)
        return err;
    r.mode = mode;
    r.nlink = 1;
    r.uid = o.uid;
    r.gid = o.gid;
    return record_store_over(&r);
}

// libfuse asks for a new file's attributes on the thread that made it, within
// the same request: what create has just written answers that without a read
// of the record back. Until the reply, no other request of this mount can
// reach the new name (the kernel holds its directory).
namespace {
struct made_file {
    bool set;
    bool has_record;
    uint64_t fh;
    uint32_t mode;
    uid_t uid;
    gid_t gid;
    std::string path;
};
thread_local made_file last_made;
}  // namespace

static void note_made_file(const char* path, const struct fuse_file_info* fi, bool has_record, mode_t mode,
                           const new_owner& o)
{
    last_made.set = true;
    last_made.has_record = has_record;
    last_made.fh = fi->fh;
    last_made.mode = mode;
    last_made.uid = o.uid;
    last_made.gid = o.gid;
    last_made.path = path;
}

int fgetattr_lower(const char* path, struct stat* out, struct fuse_file_info* fi)
{
    bool fresh = last_made.set && last_made.fh == fi->fh && last_made.path == path;
    last_made.set = false;
    if (!fresh)
        return getattr_lower(path, out);
    return record_attributes_of_new_file(path, last_made.has_record, last_made.mode, last_made.uid,
                                         last_made.gid, out);
}

int create_lower(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    last_made.set = false;
    if (path_is_reserved(path))
        return -EPERM;
    const char* rel = source_relative_path(path);
    // Only the mode that an object without a record shows needs no record.
    bool mode_native = (mode & 07777) == 0644;
    new_owner o = {0, 0, false};
    // A mode the source cannot keep needs a record for certain: written before
    // the file, a daemon killed between leaves a record without its object
    // (dropped at mount), never a file showing the wrong mode.
    bool record_first = false;
    struct stat st;
    if (!mode_native && !source_keeps_mode && fstatat(source_root_fd, rel, &st, AT_SYMLINK_NOFOLLOW) < 0 &&
        errno == ENOENT) {
        o = owner_for_new(path);
        int err = store_record_of_absent(path, mode, o);
        if (err)
            return err;
        record_first = true;
        crash_point("create.record");
    }
    int fd = openat(source_root_fd, rel, fi->flags | O_EXCL, mode);
    bool made = fd >= 0;
    if (fd < 0 && errno == EEXIST && !(fi->flags & O_EXCL)) {
        // There after all: opened as it is, never replaced or removed.
        fd = openat(source_root_fd, rel, fi->flags & ~O_CREAT);
    }
    if (!made && record_first)
        record_remove_beside(path);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(static_cast<int64_t>(fd));
    if (!made)
        return 0;
    if (record_first) {
        note_made_file(path, fi, true, mode, o);
        return 0;
    }
    record_remove_beside(path);
    o = owner_for_new(path);
    if (!new_object_needs_record(path, mode, mode_native, o, fd)) {
        note_made_file(path, fi, false, mode, o);
        return 0;
    }
    int err = store_new_record(path, mode, o, 0, "", nullptr);
    if (err) {
        // Without its record the file would show the wrong owner and mode.
        close(fd);
        unlinkat(source_root_fd, rel, 0);
        return err;
    }
    note_made_file(path, fi, true, mode, o);
    return 0;
}

int mkdir_lower(const char* path, mode_t mode)
{
    if (path_is_reserved(path))
        return -EPERM;
    const char* rel = source_relative_path(path);
    record_remove_stale(path);
    if (mkdirat(source_root_fd, rel, mode) < 0)
        return -errno;
    new_owner o = owner_for_new(path);
    if (o.inherit_sgid)
        mode |= S_ISGID;
    bool mode_native = (mode & 07777) == 0755;
    if (!new_object_needs_record(path, mode, mode_native, o))
        return 0;
    int err = store_new_record(path, mode | S_IFDIR, o, 0, "", nullptr);
    if (err) {
        unlinkat(source_root_fd, rel, AT_REMOVEDIR);
        return err;
    }
    return 0;
}

// An emulated object: its record first, then the empty placeholder.
static int emulate_object(const char* path, mode_t mode, dev_t rdev, const char* target)
{
    char record[RECORD_BUF];
    int err = store_new_record(path, mode, owner_for_new(path), rdev, target, record);
    if (err)
        return err;
    // Killed here, the record has no object yet and is dropped at mount.
    crash_point("emulate.record");
    int fd = openat(source_root_fd, source_relative_path(path), O_WRONLY | O_CREAT | O_EXCL, 0);
    if (fd < 0) {
        err = -errno;
        record_delete_file(record);
        return err;
    }
    close(fd);
    return 0;
}

// A symbolic link or node made by the source itself belongs to the caller too:
// on the source where it keeps owners, else in a record.
static int settle_native_object(const char* path, mode_t mode, dev_t rdev, const char* target)
{
    new_owner o = owner_for_new(path);
    if (!new_object_needs_record(path, mode, true, o))
        return 0;
    return store_new_record(path, mode, o, rdev, target, nullptr);
}

int symlink_lower(const char* target, const char* path)
{
    if (path_is_reserved(path))
        return -EPERM;
    record_remove_stale(path);
    if (!opt_force_records) {
        if (symlinkat(target, source_root_fd, source_relative_path(path)) == 0)
            return settle_native_object(path, S_IFLNK | 0777, 0, target);
        if (!source_refuses_kind(errno))
            return -errno;
    }
    return emulate_object(path, S_IFLNK | 0777, 0, target);
}

// On a source that keeps no modes the node needs a record whatever the source
// makes: it is written first, so that what a FUSE source leaves of a failed
// mknod (a plain empty file, with EIO) is at once the emulated object's
// placeholder, and a daemon killed before the node leaves a record without
// object (dropped at mount).
static int mknod_record_first(const char* path, mode_t mode, dev_t rdev)
{
    const char* rel = source_relative_path(path);
    struct stat st;
    if (fstatat(source_root_fd, rel, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return -EEXIST;  // never a record, even for a moment, for an object not made here
    char record[RECORD_BUF];
    int err = store_new_record(path, mode, owner_for_new(path), rdev, "", record);
    if (err)
        return err;
    crash_point("emulate.record");
    int res = mknodat(source_root_fd, rel, mode, rdev) == 0 ? 0 : -errno;
    bool there = fstatat(source_root_fd, rel, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (res == 0 && there && (st.st_mode & S_IFMT) == (mode & S_IFMT))
        return 0;
    if ((res == 0 || res == -EIO) && there && S_ISREG(st.st_mode) && st.st_size == 0)
        return 0;
    if (!there && (res == -EIO || source_refuses_kind(-res))) {
        int fd = openat(source_root_fd, rel, O_WRONLY | O_CREAT | O_EXCL, 0);
        if (fd >= 0) {
            close(fd);
            return 0;
        }
        res = -errno;
    }
    record_delete_file(record);
    return res ? res : -EIO;
}

int mknod_lower(const char* path, mode_t mode, dev_t rdev)
{
    if (path_is_reserved(path))
        return -EPERM;
    record_remove_stale(path);
    if (!opt_force_records && !source_keeps_mode)
        return mknod_record_first(path, mode, rdev);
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
                return res ? res : settle_native_object(path, mode, rdev, "");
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
    // Killed here, a redirect's name is given back at mount; a plain record
    // without its object is dropped.
    crash_point("unlink.name");
    if (err == 0 && r.mode == REDIRECT_MODE) {
        // The node gives up the name before the redirect goes: killed between,
        // the redirect gives the name back (the node still there) or is
        // dropped (the node freed with its last name), and never leaves
        // node data that no name reaches.
        link_node_release_locked(r.target);
        crash_point("unlink.released");
    }
    if (err == 0)
        record_delete_file(r.path);
    pthread_mutex_unlock(&rename_mutex);
    return 0;
}

// What a killed daemon can leave in a directory that looks empty (a new
// record copy never renamed, the record of an object that is gone) would keep
// rmdir from removing it. Only when no name is left: else the rmdir fails anyway.
static bool remove_leftovers(const char* path)
{
    DIR* dir = open_source_dir(source_relative_path(path), 0);
    if (!dir)
        return false;
    std::vector<std::string> records, temps;
    bool names = false;
    while (struct dirent* de = readdir(dir)) {
        const char* n = de->d_name;
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0)
            continue;
        if (is_record_temp_name(n))
            temps.emplace_back(n);
        else if (strncmp(n, ".vtrxl.", 7) == 0)
            records.emplace_back(n);
        else
            names = true;
    }
    closedir(dir);
    if (names)
        return false;
    std::string base = strcmp(path, "/") == 0 ? "" : path;
    bool removed = false;
    for (const std::string& t : temps)
        removed |= unlinkat(source_root_fd, source_relative_path((base + "/" + t).c_str()), 0) == 0;
    for (const std::string& rec : records) {
        std::string record_path = base + "/" + rec;
        hcb_record r;
        bool redirect = record_read_file(record_path.c_str(), &r) == 0 && r.mode == REDIRECT_MODE;
        if (record_delete_file(record_path.c_str()) == 0) {
            removed = true;
            if (redirect)
                link_node_release(r.target);
        }
    }
    return removed;
}

// A directory's record lives inside it and keeps it from being empty: for an
// rmdir or a rename over it, the record steps out beside it (where a record of
// a directory's type names no other object) and goes only once the directory
// has. Killed between, the repair at mount puts it back into a directory that
// is still there. Answers the name beside, or "" where it was not moved.
static bool record_step_out(const char* path, const hcb_record* r, char* beside)
{
    beside[0] = 0;
    if (strcmp(path, "/") == 0 || record_file_name_of(beside, path, false) != 0 || !record_name_fits(beside) ||
        renameat(source_root_fd, source_relative_path(r->path), source_root_fd, source_relative_path(beside)) < 0) {
        beside[0] = 0;
        return false;
    }
    return true;
}

static void record_step_back(hcb_record* r, const char* beside)
{
    if (renameat(source_root_fd, source_relative_path(beside), source_root_fd, source_relative_path(r->path)) < 0) {
        r->fd = -1;
        record_store(r);
    }
}

int rmdir_lower(const char* path)
{
    if (path_is_reserved(path))
        return -ENOENT;
    hcb_record r;
    int err = record_load(path, &r);
    char beside[RECORD_BUF] = "";
    if (err == 0 && !record_step_out(path, &r, beside)) {
        int del = record_delete_file(r.path);
        if (del)
            return del;
    }
    crash_point("rmdir.record");
    int res = unlinkat(source_root_fd, source_relative_path(path), AT_REMOVEDIR) < 0 ? -errno : 0;
    if (res == -ENOTEMPTY && remove_leftovers(path))
        res = unlinkat(source_root_fd, source_relative_path(path), AT_REMOVEDIR) < 0 ? -errno : 0;
    if (res) {
        // The directory stays, so its record comes back.
        if (err == 0) {
            if (beside[0]) {
                record_step_back(&r, beside);
            } else {
                r.fd = -1;
                record_store(&r);
            }
        }
        return res;
    }
    crash_point("rmdir.dir");
    if (beside[0])
        unlinkat(source_root_fd, source_relative_path(beside), 0);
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
    const char* old_rel = source_relative_path(old_path);
    const char* new_rel = source_relative_path(new_path);
    record_remove_stale(new_path);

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
        char journal[RECORD_BUF] = "";
        char beside[RECORD_BUF] = "";
        if (drop_new) {
            // The record keeps the target from being empty: it steps out, and
            // a repair at mount completes the rename or puts it back.
            const char* paths[journal_paths] = {old_path, new_path, "", rn.path, ""};
            journal_begin(JOURNAL_DIR_REPLACES, paths, journal);
            if (!record_step_out(new_path, &rn, beside))
                record_delete_file(rn.path);
            crash_point("rename.target-record");
        }
        int res = renameat(source_root_fd, old_rel, source_root_fd, new_rel) < 0 ? -errno : 0;
        if (res && drop_new) {
            if (beside[0]) {
                record_step_back(&rn, beside);
            } else {
                rn.fd = -1;
                record_store(&rn);
            }
        } else if (beside[0]) {
            crash_point("rename.dir");
            unlinkat(source_root_fd, source_relative_path(beside), 0);
        }
        journal_end(journal);
        pthread_mutex_unlock(&rename_mutex);
        return res;
    }

    if (err == NO_RECORD) {
        if (!new_has_record)
            return renameat(source_root_fd, old_rel, source_root_fd, new_rel) < 0 ? -errno : 0;
        pthread_mutex_lock(&rename_mutex);
        // Killed between the two steps, the object would take on the record
        // of the name it replaced: the journal lets the repair drop it.
        char journal[RECORD_BUF];
        const char* paths[journal_paths] = {old_path, new_path, "", rn.path, new_is_redirect ? rn.target : ""};
        err = journal_begin(JOURNAL_RECORD_DROPS, paths, journal);
        if (err) {
            pthread_mutex_unlock(&rename_mutex);
            return err;
        }
        if (renameat(source_root_fd, old_rel, source_root_fd, new_rel) < 0) {
            int res = -errno;
            journal_end(journal);
            pthread_mutex_unlock(&rename_mutex);
            return res;
        }
        crash_point("rename.object");
        record_delete_file(rn.path);
        // Before the journal goes: killed between, the repair frees a node
        // whose last name this was.
        if (new_is_redirect)
            link_node_release_locked(rn.target);
        journal_end(journal);
        pthread_mutex_unlock(&rename_mutex);
        return 0;
    }

    // Checked before the target is touched: a record that cannot follow the
    // object would leave it renamed over its target, the target's data gone.
    char new_record[RECORD_BUF];
    err = record_file_name(new_record, new_path);
    if (err)
        return err;
    if (!record_name_fits(new_record))
        return -ENAMETOOLONG;
    pthread_mutex_lock(&rename_mutex);
    // Killed between the object and its record, the journal lets the repair
    // move the record after the object.
    char journal[RECORD_BUF];
    const char* paths[journal_paths] = {old_path, new_path, ro.path, new_record, new_is_redirect ? rn.target : ""};
    err = journal_begin(JOURNAL_RECORD_MOVES, paths, journal);
    if (err) {
        pthread_mutex_unlock(&rename_mutex);
        return err;
    }
    crash_point("rename.journal");
    if (renameat(source_root_fd, old_rel, source_root_fd, new_rel) < 0) {
        int res = -errno;
        journal_end(journal);
        pthread_mutex_unlock(&rename_mutex);
        return res;
    }
    crash_point("rename.object");
    if (renameat(source_root_fd, source_relative_path(ro.path), source_root_fd,
                 source_relative_path(new_record)) == 0) {
        crash_point("rename.record");
        if (new_is_redirect)
            link_node_release_locked(rn.target);
        journal_end(journal);
        pthread_mutex_unlock(&rename_mutex);
        return 0;
    }
    int res = -errno;
    if (renameat(source_root_fd, new_rel, source_root_fd, old_rel) < 0) {
        record_delete_file(ro.path);
        fprintf(stderr, "HCB %s got busted\n", ro.path);
    }
    journal_end(journal);
    pthread_mutex_unlock(&rename_mutex);
    return res;
}
