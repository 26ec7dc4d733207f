// Hard-link emulation: link nodes at the source root, redirect records on names.
#include "vantreel.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

// Whether a name may have been moved away for a moment to make or undo a link
// node (both note it before they move anything): only then is a name found
// missing looked for again under the mutex.
static std::atomic<bool> link_nodes_in_play{false};

void note_link_nodes()
{
    link_nodes_in_play.store(true);
}

bool link_nodes_may_move()
{
    return link_nodes_in_play.load();
}

static int rename_source(const char* from, const char* to)
{
    if (renameat(source_root_fd, source_relative_path(from), source_root_fd, source_relative_path(to)) < 0)
        return -errno;
    return 0;
}

int create_placeholder(const char* path)
{
    int fd = openat(source_root_fd, source_relative_path(path), O_WRONLY | O_CREAT | O_EXCL, 0);
    if (fd < 0)
        return -errno;
    close(fd);
    return 0;
}

static int store_redirect(const char* name_path, const char* node_data, bool over)
{
    hcb_record r;
    int err = record_init_from_lower(name_path, &r, false);
    if (err)
        return err;
    r.mode = REDIRECT_MODE;
    r.nlink = 1;
    snprintf(r.target, RECORD_BUF, "%s", node_data);
    return over ? record_store_over(&r) : record_store(&r);
}

// The name's own record as it was before a failed promotion, or none.
static void restore_name_record(const char* old_path, const hcb_record* ro, bool had_record)
{
    if (had_record) {
        hcb_record back = *ro;
        back.fd = -1;
        record_store_over(&back);
    } else {
        record_remove_beside(old_path);
    }
}

// Turns old (a plain file, with or without record) into a link node plus a
// redirect name. Called with rename_mutex held. Every step leaves what a
// repair at mount completes: the node's record first (alone it is dropped),
// then the redirect in place of the name's record (with the data still at the
// name, the repair moves it on), then the data (the repair gives the name its
// placeholder back).
static int promote_to_link_node(const char* old_path, hcb_record* ro, bool had_record, char* node_data)
{
    char node_record[RECORD_BUF];
    unsigned long n = static_cast<uint32_t>(ro->st.st_ino);
    for (;;) {
        snprintf(node_data, RECORD_BUF, "/.vtrxd.%lu", n);
        snprintf(node_record, sizeof node_record, "/.vtrxn.%lu", n);
        struct stat st;
        if (fstatat(source_root_fd, source_relative_path(node_data), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            n = static_cast<unsigned long>(rand());
            continue;
        }
        if (errno != ENOENT)
            return -errno;
        break;
    }
    // A node record without its data describes nothing.
    unlinkat(source_root_fd, source_relative_path(node_record), 0);

    hcb_record rn = *ro;
    rn.fd = -1;
    if (!had_record) {
        rn.mode = ro->st.st_mode;
        rn.uid = ro->st.st_uid;
        rn.gid = ro->st.st_gid;
        rn.rdev = 0;
        rn.target[0] = 0;
    }
    rn.nlink = 1;
    snprintf(rn.path, RECORD_BUF, "%s", node_record);
    int err = record_store(&rn);
    if (err)
        return err;
    crash_point("promote.node-record");
    err = store_redirect(old_path, node_data, true);
    if (err) {
        record_delete_file(node_record);
        return err;
    }
    crash_point("promote.redirect");
    err = rename_source(old_path, node_data);
    if (!err) {
        crash_point("promote.moved");
        err = create_placeholder(old_path);
        if (err)
            rename_source(node_data, old_path);
    }
    if (err) {
        restore_name_record(old_path, ro, had_record);
        record_delete_file(node_record);
        return err;
    }
    return 0;
}

int link_emulate(const char* old_path, const char* new_path)
{
    char node_data[RECORD_BUF];
    note_link_nodes();
    pthread_mutex_lock(&rename_mutex);
    hcb_record r;
    int err = record_load(old_path, &r);
    if (err && err != NO_RECORD) {
        pthread_mutex_unlock(&rename_mutex);
        return err;
    }
    if (err == 0 && r.mode == REDIRECT_MODE) {
        snprintf(node_data, sizeof node_data, "%s", r.target);
    } else {
        if (S_ISDIR(r.st.st_mode)) {
            pthread_mutex_unlock(&rename_mutex);
            return -EPERM;
        }
        err = promote_to_link_node(old_path, &r, err == 0, node_data);
        if (!err)
            err = record_load(old_path, &r);
        if (err) {
            pthread_mutex_unlock(&rename_mutex);
            return err;
        }
    }
    // Count the new name; under the mutex so that no other thread's count
    // change is lost between the load and the store.
    err = record_load_locked(node_data, &r);
    if (err) {
        pthread_mutex_unlock(&rename_mutex);
        // Without its record the node's count is unknown: guessing it could
        // later free data that other names still share.
        return err == NO_RECORD ? -EIO : err;
    }
    if (r.mode == REDIRECT_MODE) {
        warning_at(1209);
    } else {
        if (r.nlink == 0)
            r.nlink = 1;
        // A count that wrapped to 0 would free the data with the next unlink.
        if (r.nlink == UINT32_MAX) {
            record_close_fd(&r);
            pthread_mutex_unlock(&rename_mutex);
            return -EMLINK;
        }
        r.nlink++;
    }
    err = record_store(&r);
    pthread_mutex_unlock(&rename_mutex);
    if (err)
        return err;
    // A count one too high, or a redirect without its name: the repair at
    // mount counts the names and gives this one its placeholder.
    crash_point("link.count");
    err = store_redirect(new_path, node_data, false);
    if (err) {
        link_node_release(node_data);
        return err;
    }
    crash_point("link.redirect");
    err = create_placeholder(new_path);
    if (err) {
        char new_record[RECORD_BUF];
        if (record_file_name(new_record, new_path) == 0)
            record_delete_file(new_record);
        link_node_release(node_data);
        return err;
    }
    return 0;
}

int link_lower(const char* old_path, const char* new_path)
{
    if (path_is_reserved(old_path))
        return -ENOENT;
    if (path_is_reserved(new_path))
        return -EPERM;
    record_remove_stale(new_path);
    if (!opt_force_records) {
        if (linkat(source_root_fd, source_relative_path(old_path), source_root_fd,
                   source_relative_path(new_path), 0) == 0)
            return 0;
        if (!source_refuses_kind(errno))
            return -errno;
    }
    // Emulation gives both names a record: refused before anything is moved.
    if (path_too_long_for_record(old_path) || path_too_long_for_record(new_path))
        return -ENAMETOOLONG;
    return link_emulate(old_path, new_path);
}

int link_node_release(const char* node_data_path)
{
    pthread_mutex_lock(&rename_mutex);
    int err = link_node_release_locked(node_data_path);
    pthread_mutex_unlock(&rename_mutex);
    return err;
}

int link_node_release_locked(const char* node_data_path)
{
    hcb_record r;
    int err = record_load_locked(node_data_path, &r);
    if (err)
        return err;
    if (r.mode == REDIRECT_MODE) {
        warning_at(1230);
        record_close_fd(&r);
        return 0;
    }
    if (r.nlink == 0) {
        // Counts as the last link rather than wrapping around.
        warning_at(1235);
        r.nlink = 1;
    }
    if (r.nlink == 1) {
        // Data first: a record left without it is dropped at mount, data
        // left without a record or name would be given a name again.
        record_close_fd(&r);
        record_delete_file(node_data_path);
        crash_point("release.data");
        record_delete_file(r.path);
        return 0;
    }
    r.nlink--;
    return record_store(&r);
}

static void demote_failed(const char* from, const char* to)
{
    fprintf(stderr, "%s: rename %s -> %s failed: %s\n", "hl_demote", from, to, strerror(errno));
}

// The last name of a link node becomes a plain file again. Its redirect stays
// until the node's record replaces it: killed before, the repair at mount
// finds a redirect to complete (a name to give back, or data at the name to
// move back to the node).
int hl_demote(const char* path)
{
    pthread_mutex_lock(&rename_mutex);
    hcb_record r;
    int err = record_load_locked(path, &r);
    if (err || r.mode != REDIRECT_MODE) {
        if (err == 0)
            record_close_fd(&r);
        pthread_mutex_unlock(&rename_mutex);
        return err == NO_RECORD ? 0 : err;
    }
    note_link_nodes();
    hcb_record node = r;
    r.fd = -1;  // the descriptor now belongs to the copy
    err = record_follow_link_node(&node);
    if (node.fd >= 0)
        record_close_fd(&node);
    // A node without its record may still be shared: it stays a node.
    if (err || (node.nlink != 1 && node.nlink != 0)) {
        pthread_mutex_unlock(&rename_mutex);
        return err == NO_RECORD ? 0 : err;
    }
    const char* rel = source_relative_path(path);
    if (unlinkat(source_root_fd, rel, 0) < 0) {
        err = -errno;
        pthread_mutex_unlock(&rename_mutex);
        return err;
    }
    crash_point("demote.placeholder");
    if (renameat(source_root_fd, source_relative_path(r.target), source_root_fd, rel) < 0) {
        err = -errno;
        demote_failed(r.target, path);
        create_placeholder(path);
        pthread_mutex_unlock(&rename_mutex);
        return err;
    }
    crash_point("demote.data");
    node.nlink = 1;
    struct stat data;
    bool plain = fstatat(source_root_fd, rel, &data, AT_SYMLINK_NOFOLLOW) == 0 &&
                 record_fields_are_defaults(&node, &data);
    if (plain) {
        // The node's attributes are the defaults: neither record is needed.
        record_delete_file(r.path);
        crash_point("demote.redirect");
        record_delete_file(node.path);
    } else if (renameat(source_root_fd, source_relative_path(node.path), source_root_fd,
                        source_relative_path(r.path)) < 0) {
        err = -errno;
        demote_failed(node.path, r.path);
        rename_source(path, r.target);
        create_placeholder(path);
    }
    pthread_mutex_unlock(&rename_mutex);
    return err;
}
