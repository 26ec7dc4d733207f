// The archive handle, its filters, listers and data actions, and the extraction core that
// every archiver writes through. Fatal errors leave by a long jump in the tests and fuzz
// targets: no frame here owns anything with a destructor.
#include "archive/archive.h"
#include "support/accounts.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "support/io.h"
#include "support/strings.h"
#include "support/process.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Carries member data from an archive descriptor to its destination and builds files, links and
// directories from it. Archivers fill a handle with callbacks: a filter that returns non-zero to
// skip, a header action that lists, and a data action that consumes the member's bytes. Input goes
// through one read-ahead buffer, so the descriptor may stand beyond the next byte to be used, and
// skipping must account for that. Extraction resolves a member's parent directory component by
// component, creates the entry there and leaves directory attributes to archive_extract_finish,
// which must run last and frees the shared state.
archive_handle *archive_current_handle;

// The handle starts zeroed, so flags, name lists and read-ahead are empty. The defaults take each
// named member, list nothing and skip the data; ar_out_fd is -1 because 0 is a valid descriptor.
archive_handle *archive_handle_new()
{
    auto *handle = static_cast<archive_handle *>(zalloc_or_die(sizeof(archive_handle)));
    handle->member = static_cast<archive_member_header *>(zalloc_or_die(sizeof(archive_member_header)));
    handle->action_header = archive_ignore_header;
    handle->action_data = archive_skip_data;
    handle->filter = archive_accept_all;
    handle->seek = archive_seek;
    handle->ar_out_fd = -1;
    archive_current_handle = handle;
    return handle;
}

// ---- filters ----

uint8_t archive_accept_all(archive_handle *handle)
{
    return handle->member->name ? 0 : 1;
}

list_node *name_list_find_match(list_node *list, const char *name)
{
    // fnmatch runs without FNM_PATHNAME, so "*" also matches slashes: "*.c" finds "src/a.c".
    for (; list; list = list->next)
        if (fnmatch(static_cast<const char *>(list->data), name, 0) == 0)
            return list;
    return nullptr;
}

// An empty list matches nothing, so this filter then skips all members; set it only when names
// were given.
uint8_t archive_accept_listed(archive_handle *handle)
{
    return name_list_find_match(handle->accept, handle->member->name) ? 0 : 1;
}

// A pattern with n slashes is matched against the name cut before its (n+1)-th slash, so
// "dir" takes everything under dir/.
static bool leading_components_match(list_node *list, const char *name)
{
    char prefix[4096];
    for (; list; list = list->next) {
        const char *pattern = static_cast<const char *>(list->data);
        unsigned slashes = 0;
        for (const char *p = pattern; *p; p++)
            slashes += *p == '/';
        size_t len = 0;
        unsigned seen = 0;
        while (name[len] && len < sizeof prefix - 1) {
            // For pattern "a/b" (one slash) and name "a/b/c/d" the first slash is passed, the
            // second stops the scan, and "a/b" is compared.
            if (name[len] == '/' && seen++ == slashes)
                break;
            len++;
        }
        memcpy(prefix, name, len);
        prefix[len] = '\0';
        if (fnmatch(pattern, prefix, 0) == 0)
            return true;
    }
    return false;
}

// The reject list wins over the accept list. A name on neither is taken only when there is no
// accept list.
uint8_t archive_accept_reject(archive_handle *handle)
{
    const char *name = handle->member->name;
    if (leading_components_match(handle->reject, name))
        return 1;
    if (leading_components_match(handle->accept, name))
        return 0;
    return handle->accept ? 1 : 0;
}

// ---- listers ----

void archive_ignore_header(archive_member_header *) {}

// Names from the archive never drive the terminal; a pipe gets them exactly.
void archive_list_name(archive_member_header *member)
{
    puts(terminal_safe_for(member->name, stdout));
}

void archive_list_verbose(archive_member_header *member)
{
    time_t t = member->mtime;
    struct tm tm {};
    localtime_r(&t, &tm);
    // For a sparse member the size shown is that of the expanded file; size counts the bytes
    // stored in the archive.
    printf("%s %u/%u %9llu %4u-%02u-%02u %02u:%02u:%02u %s", mode_to_string(member->mode), member->uid,
           member->gid, static_cast<unsigned long long>(member->sparse_map ? member->sparse_size : member->size),
           unsigned(tm.tm_year + 1900),
           unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday), unsigned(tm.tm_hour), unsigned(tm.tm_min),
           unsigned(tm.tm_sec), terminal_safe_for(member->name, stdout));
    if (member->link_target)
        printf(" -> %s", terminal_safe_for(member->link_target, stdout));
    putchar('\n');
}

// ---- skipping ----

void archive_seek_by_read(int fd, uint64_t count)
{
    if (count)
        copy_fd_exact_or_die(fd, -1, off_t(count));
}

void archive_seek(int fd, uint64_t count)
{
    if (!count)
        return;
    // A count above INT64_MAX would turn negative and move backwards, so it goes to the failure
    // branch instead of lseek.
    off_t now = count > uint64_t(INT64_MAX) ? off_t(-1) : lseek(fd, off_t(count), SEEK_CUR);
    if (now < 0) {
        if (errno == ESPIPE) {
            archive_seek_by_read(fd, count);
            return;
        }
        fatal_error_with_errno("seek failure");
    }
    // A seek lands anywhere; data that would end past the end of a file is missing. The size
    // is looked at again only when the position passes the one last seen (files only grow).
    static int known_fd = -1;
    static off_t known_size;
    if (fd != known_fd || now > known_size) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return;
        known_fd = fd;
        known_size = st.st_size;
        if (now > st.st_size)
            fatal_error("short read");
    }
}

// ---- reading through the read-ahead ----

static constexpr size_t read_ahead_size = 65536;

// Overwrites the buffer, so call it when in_pos has reached in_len. Returns false at the end of
// input; a read error is fatal.
static bool refill(archive_handle *h)
{
    if (!h->in_buf)
        h->in_buf = static_cast<uint8_t *>(malloc_or_die(read_ahead_size));
    ssize_t r = read_eintr(h->src_fd, h->in_buf, read_ahead_size);
    if (r < 0)
        fatal_error_with_errno("read error");
    h->in_pos = 0;
    h->in_len = size_t(r);
    return r > 0;
}

// Returns fewer than n bytes only at the end of input, as a short read from a pipe just leads to
// another refill. The descriptor may stand up to 64 KiB past the last byte handed out.
size_t archive_read(archive_handle *h, void *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        if (h->in_pos == h->in_len && !refill(h))
            break;
        size_t take = n - got < h->in_len - h->in_pos ? n - got : h->in_len - h->in_pos;
        memcpy(static_cast<uint8_t *>(buf) + got, h->in_buf + h->in_pos, take);
        h->in_pos += take;
        got += take;
    }
    return got;
}

void archive_read_exact(archive_handle *h, void *buf, size_t n)
{
    if (archive_read(h, buf, n) != n)
        fatal_error("short read");
}

// Takes exactly n bytes out of the archive; a negative dst discards them. After an ignored write
// error dst becomes -1 and reading goes on, so the next header is still found where it should be.
void archive_copy_exact(archive_handle *h, int dst, uint64_t n, bool ignore_write_errors)
{
    while (n) {
        if (h->in_pos == h->in_len && !refill(h))
            fatal_error("short read");
        size_t avail = h->in_len - h->in_pos;
        size_t take = n < avail ? size_t(n) : avail;
        if (dst >= 0 && write_all(dst, h->in_buf + h->in_pos, take) != ssize_t(take)) {
            if (!ignore_write_errors)
                fatal_error_with_errno("write error");
            dst = -1;
        }
        h->in_pos += take;
        n -= take;
    }
}

// Buffered bytes go first and the rest is skipped on the descriptor, which stands right behind
// them. With 1000 bytes buffered, a skip of 5000 empties the buffer and seeks 4000 forward.
void archive_skip(archive_handle *h, uint64_t n)
{
    size_t avail = h->in_len - h->in_pos;
    size_t take = n < avail ? size_t(n) : avail;
    h->in_pos += take;
    n -= take;
    if (!n)
        return;
    if (h->seek == archive_seek_by_read)
        archive_copy_exact(h, -1, n, false);
    else
        h->seek(h->src_fd, n);
}

// For use after the descriptor was moved to an absolute position: the dropped bytes were already
// read, so a relative seek from here would miss them.
void archive_discard_read_ahead(archive_handle *h)
{
    h->in_pos = h->in_len = 0;
}

static void write_zeros(int fd, uint64_t n, bool ignore_write_errors)
{
    static const char zeros[4096] = {};
    while (n) {
        size_t take = n < sizeof zeros ? size_t(n) : sizeof zeros;
        if (write_all(fd, zeros, take) != ssize_t(take)) {
            if (!ignore_write_errors)
                fatal_error_with_errno("write error");
            return;
        }
        n -= take;
    }
}

// A member's data to fd: a sparse one piece by piece, its holes left as holes in a file
// (seekable) or written as zeros to a stream.
static void copy_member_data(archive_handle *handle, int fd, bool seekable, bool ignore_write_errors)
{
    archive_member_header *m = handle->member;
    if (!m->sparse_map) {
        archive_copy_exact(handle, fd, m->size, ignore_write_errors);
        return;
    }
    uint64_t pos = 0;
    // The map holds offset and length pairs, which must ascend. With {4096, 100}, {8192, 50} and a
    // sparse_size of 10000, a stream gets 4096 zeros, 100 bytes, 3996 zeros, 50 bytes and 1758
    // zeros; a file gets two seeks and is set to 10000.
    for (size_t i = 0; i < m->sparse_count; i++) {
        uint64_t off = m->sparse_map[2 * i], len = m->sparse_map[2 * i + 1];
        if (off > pos) {
            if (!seekable)
                write_zeros(fd, off - pos, ignore_write_errors);
            else if (lseek(fd, off_t(off), SEEK_SET) < 0)
                fatal_error_with_errno("seek failure");
        }
        archive_copy_exact(handle, fd, len, ignore_write_errors);
        pos = off + len;
    }
    // A seek past the end makes no file longer: the size is set.
    if (seekable) {
        if (ftruncate(fd, off_t(m->sparse_size)) != 0)
            fatal_error_with_errno("write error");
    } else if (pos < m->sparse_size) {
        write_zeros(fd, m->sparse_size - pos, ignore_write_errors);
    }
}

void archive_skip_data(archive_handle *handle)
{
    archive_skip(handle, handle->member->size);
}

// At offset 1000 with boundary 512 the remainder is 488, so 24 bytes are skipped; the outer modulo
// turns a full 512 into 0 when the offset is already aligned. Unlike archive_skip_data this also
// advances handle->offset.
void archive_align_offset(archive_handle *handle, unsigned boundary)
{
    unsigned skip = unsigned((boundary - handle->offset % boundary) % boundary);
    if (skip) {
        archive_skip(handle, skip);
        handle->offset += skip;
    }
}

char *read_whole_file_or_warn(const char *path, size_t *size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    char *buf = read_fd_alloc(fd, size);
    if (!buf)
        report_error_with_errno("read error from '%s'", path);
    close(fd);
    return buf;
}

// ---- names ----

const char *strip_unsafe_prefix(const char *name)
{
    static bool reported;
    const char *p = name;
    // The rules repeat until none fits, so nothing up to the last ".." component survives:
    // "/../a/../b" becomes "../a/../b", "a/../b" and then "b". The result points into name and may
    // be empty, as for "a/..".
    for (;;) {
        if (*p == '/') {
            p++;
            continue;
        }
        if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0')) {
            p += p[2] ? 3 : 2;
            continue;
        }
        const char *inner = strstr(p, "/../");
        if (inner) {
            p = inner + 4;
            continue;
        }
        size_t len = strlen(p);
        if (len >= 3 && strcmp(p + len - 3, "/..") == 0) {
            p += len;
            continue;
        }
        break;
    }
    if (p != name && !reported) {
        reported = true;
        report_error("removing leading '%.*s' from member names", int(p - name), name);
    }
    return p;
}

// ---- the extraction core ----

namespace {

// Identifies a symbolic link by device and inode, so it is recognised whatever path leads to it.
struct made_link {
    dev_t dev;
    ino_t ino;
};

// A directory's attributes, kept until the end: writing members into it would change its times,
// and a read-only mode could block them. created tells a directory made by this run from one found
// there; seq orders repeated entries.
struct pending_dir {
    char *name;
    uint32_t mode;
    struct timespec times[2];
    uid_t uid;
    gid_t gid;
    bool owner_known;
    size_t seq;
    bool created;
};

made_link *made_links;
size_t made_link_count;
pending_dir *pending_dirs;
size_t pending_dir_count;
bool walk_refused;  // the last failed walk met a symbolic link this run made
mode_t saved_umask;
bool umask_known;

bool made_by_this_run(const struct stat *st)
{
    for (size_t i = 0; i < made_link_count; i++)
        if (made_links[i].dev == st->st_dev && made_links[i].ino == st->st_ino)
            return true;
    return false;
}

// Looks at the link itself, not at its target. The list feeds made_by_this_run, by which
// walk_components refuses to pass through such links.
void remember_made_link(int dirfd, const char *name)
{
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    made_links = static_cast<made_link *>(grow_array(made_links, array_shape(sizeof(made_link), 4), made_link_count));
    made_links[made_link_count++] = {st.st_dev, st.st_ino};
}

mode_t current_umask()
{
    if (!umask_known) {
        saved_umask = umask(0);
        umask(saved_umask);
        umask_known = true;
    }
    return saved_umask;
}

// Walks len bytes of path from dirfd (which it takes over), one component at a time and
// never through a symbolic link this run made; links that were there before are resolved
// the same way, from their own directory. Returns the directory reached, or -1.
int walk_components(int dirfd, const char *path, size_t len, bool make, int *budget)
{
    char comp[NAME_MAX + 1];
    size_t i = 0;
    while (i < len) {
        // Slashes are skipped wherever they stand, so a leading one does not lead to the root: the
        // member name "/etc/x" lands in etc under the current directory.
        while (i < len && path[i] == '/')
            i++;
        size_t start = i;
        while (i < len && path[i] != '/')
            i++;
        size_t n = i - start;
        if (n == 0 || (n == 1 && path[start] == '.'))
            continue;
        if (n > NAME_MAX) {
            close(dirfd);
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(comp, path + start, n);
        comp[n] = '\0';
        // With O_NOFOLLOW a symbolic link fails here with ELOOP or ENOTDIR and is handled below; a
        // real directory opens at once.
        int next = openat(dirfd, comp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && make) {
            if (mkdirat(dirfd, comp, 0777) == 0 || errno == EEXIST)
                next = openat(dirfd, comp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            int saved = errno;
            struct stat st;
            // ENOTDIR also comes from a plain file, which is a real failure; errno is restored
            // since fstatat and close may change it.
            if (fstatat(dirfd, comp, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
                close(dirfd);
                errno = saved;
                return -1;
            }
            // budget is shared with the recursion, so 40 links in one walk are followed and the
            // next is refused; links that point at each other end here.
            if (made_by_this_run(&st) || --*budget < 0) {
                walk_refused = true;
                close(dirfd);
                errno = ELOOP;
                return -1;
            }
            char target[PATH_MAX];
            ssize_t tl = readlinkat(dirfd, comp, target, sizeof target);
            // readlinkat does not terminate the text and cuts it silently, so a full buffer may
            // hold a cut target and is refused.
            if (tl <= 0 || size_t(tl) >= sizeof target) {
                close(dirfd);
                errno = ELOOP;
                return -1;
            }
            // A relative target starts from the directory holding the link. The descriptor is
            // duplicated because the recursive call takes over its copy while this level still
            // closes dirfd.
            int base = target[0] == '/' ? open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                        : fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
            if (base < 0) {
                close(dirfd);
                return -1;
            }
            // make is false, so directories missing behind an existing link are not created.
            next = walk_components(base, target, size_t(tl), false, budget);
        }
        close(dirfd);
        if (next < 0)
            return -1;
        dirfd = next;
    }
    return dirfd;
}

}  // namespace

static void drop_cached_parent();

// Drops the state of one extraction run. Links made earlier are no longer recognised afterwards,
// so this belongs after the last member.
void archive_extract_reset()
{
    drop_cached_parent();
    free(made_links);
    made_links = nullptr;
    made_link_count = 0;
    for (size_t i = 0; i < pending_dir_count; i++)
        free(pending_dirs[i].name);
    free(pending_dirs);
    pending_dirs = nullptr;
    pending_dir_count = 0;
}

// Returns a descriptor the caller closes, and points last into name. A name without a slash has
// the current directory as its parent.
int archive_open_parent(const char *name, const char **last, bool make_parents)
{
    walk_refused = false;
    const char *slash = strrchr(name, '/');
    *last = slash ? slash + 1 : name;
    int dirfd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0 || !slash)
        return dirfd;
    int budget = 40;
    int fd = walk_components(dirfd, name, size_t(slash - name), make_parents, &budget);
    // Outer levels close descriptors after the inner one set errno, so it is set again.
    if (fd < 0 && walk_refused)
        errno = ELOOP;
    return fd;
}

// The parent directory of the last member, kept open: members come in runs from one
// directory, and a directory reached once stays the same (the core never removes one).
static char *cached_parent;
// Length of the directory part. A non-null cached_parent with length 0 stands for the current
// directory.
static size_t cached_parent_len;
static int cached_parent_fd = -1;

static void drop_cached_parent()
{
    if (cached_parent_fd >= 0)
        close(cached_parent_fd);
    cached_parent_fd = -1;
    free(cached_parent);
    cached_parent = nullptr;
}

// Like archive_open_parent, but the descriptor belongs to the cache: never closed by the caller.
static int open_parent_cached(const char *name, const char **last, bool make_parents)
{
    const char *slash = strrchr(name, '/');
    size_t len = slash ? size_t(slash - name) : 0;
    if (cached_parent && len == cached_parent_len && memcmp(cached_parent, name, len) == 0) {
        walk_refused = false;
        *last = slash ? slash + 1 : name;
        return cached_parent_fd;
    }
    int fd = archive_open_parent(name, last, make_parents);
    // A failed walk leaves the old entry in place.
    if (fd >= 0) {
        drop_cached_parent();
        cached_parent = strndup_or_die(name, len);
        cached_parent_len = len;
        cached_parent_fd = fd;
    }
    return fd;
}

static void refuse_symlink_path(archive_handle *handle, const char *name)
{
    report_error("%s: symlink in path, skipped", terminal_safe_copy(name));
    handle->exit_status = 1;
}

// A regular member that has a link target and also data of its own is written as a file instead.
static bool is_hard_link(const archive_member_header *m)
{
    return S_ISREG(m->mode) && m->link_target && m->size == 0;
}

static void report_creation_failure(archive_handle *handle, const char *name, int err)
{
    archive_member_header *m = handle->member;
    errno = err;
    // A regular file that cannot be created ends the run; for other types the loss is recorded and
    // extraction goes on. Past this test S_ISREG means a hard link.
    if (S_ISREG(m->mode) && !is_hard_link(m))
        fatal_error_with_errno("can't open '%s'", terminal_safe_copy(name));
    handle->exit_status = 1;  // the rest is still extracted, but scripts must see the loss
    if (handle->flags & AF_QUIET)
        return;
    if (S_ISDIR(m->mode))
        report_error_with_errno("can't make dir %s", terminal_safe_copy(name));
    else if (S_ISLNK(m->mode) || S_ISREG(m->mode))
        report_error_with_errno("can't create %slink from %s to %s", S_ISLNK(m->mode) ? "sym" : "hard",
                                terminal_safe_copy(name), terminal_safe_copy(m->link_target));
    else
        report_error_with_errno("can't create node %s", terminal_safe_copy(name));
}

// The owner the member names: a name known here wins over the ids (unless --numeric-owner);
// an id that cannot be set is -1, which chown leaves alone. False unless both can be set.
static bool member_owner(archive_handle *handle, const archive_member_header *m, uid_t *uid, gid_t *gid)
{
    *uid = m->uid;
    *gid = m->gid;
    // The bit of value 1 marks the uid as unusable, that of value 2 the gid; a name found on this
    // system makes up for either.
    bool uid_ok = !(m->owner_unknown & 1), gid_ok = !(m->owner_unknown & 2);
    if (!(handle->flags & AF_NUMERIC_OWNER)) {
        // Members come in runs of one owner: the last lookups are kept.
        static char last_user[33], last_group[33];
        static uid_t last_uid;
        static gid_t last_gid;
        static bool user_found, group_found;
        if (m->uname[0]) {
            // last_user starts empty and is compared with non-empty names, so the first one is
            // looked up. A failed lookup is remembered too, in user_found.
            if (strcmp(m->uname, last_user) != 0) {
                struct passwd *pw = passwd_by_name(m->uname);
                user_found = pw != nullptr;
                if (pw)
                    last_uid = pw->pw_uid;
                memcpy(last_user, m->uname, sizeof last_user);
            }
            if (user_found)
                *uid = last_uid, uid_ok = true;
        }
        if (m->gname[0]) {
            if (strcmp(m->gname, last_group) != 0) {
                struct group *gr = group_by_name(m->gname);
                group_found = gr != nullptr;
                if (gr)
                    last_gid = gr->gr_gid;
                memcpy(last_group, m->gname, sizeof last_group);
            }
            if (group_found)
                *gid = last_gid, gid_ok = true;
        }
    }
    if (!uid_ok)
        *uid = uid_t(-1);
    if (!gid_ok)
        *gid = gid_t(-1);
    return *uid != uid_t(-1) && *gid != gid_t(-1);
}

// Sets what it can of the owner; true when all of it is as the archive says.
static bool set_owner(archive_handle *handle, int dirfd, const char *last, int fd)
{
    uid_t uid;
    gid_t gid;
    bool whole = member_owner(handle, handle->member, &uid, &gid);
    if (uid == uid_t(-1) && gid == gid_t(-1))
        return false;
    int r = fd >= 0 ? fchown(fd, uid, gid) : fchownat(dirfd, last, uid, gid, AT_SYMLINK_NOFOLLOW);
    // A chown that left one id alone can succeed, but whole is then false and mode_for_owner still
    // drops the set-id bits.
    return r == 0 && whole;
}

// Set-id bits stay only on a file that got the owner the archive gave it.
static uint32_t mode_for_owner(uint32_t mode, bool owner_set)
{
    // Without the owner 06755 becomes 0755; the sticky bit is kept.
    return owner_set ? mode & 07777 : mode & 07777 & ~uint32_t(S_ISUID | S_ISGID);
}

static void member_times(const archive_member_header *m, struct timespec ts[2])
{
    // In utimensat's order ts[0] is access and ts[1] modification. Without a stored access time
    // the modification time serves for both.
    ts[1].tv_sec = time_t(m->mtime);
    ts[1].tv_nsec = long(m->mtime_nsec);
    if (m->atime_set) {
        ts[0].tv_sec = time_t(m->atime);
        ts[0].tv_nsec = long(m->atime_nsec);
    } else {
        ts[0] = ts[1];
    }
}

static void set_attributes_at(archive_handle *handle, int dirfd, const char *last)
{
    archive_member_header *m = handle->member;
    bool owner_set = !(handle->flags & AF_NO_OWNER) && set_owner(handle, dirfd, last, -1);
    if (!(handle->flags & AF_NO_MODE))
        (void)!fchmodat(dirfd, last, mode_for_owner(m->mode, owner_set), AT_SYMLINK_NOFOLLOW);
    if (handle->flags & AF_SET_MTIME) {
        struct timespec ts[2];
        member_times(m, ts);
        utimensat(dirfd, last, ts, AT_SYMLINK_NOFOLLOW);
    }
}

static void remember_directory(archive_handle *handle, archive_member_header *m, const char *name, bool created)
{
    pending_dirs = static_cast<pending_dir *>(
        grow_array(pending_dirs, array_shape(sizeof(pending_dir), 4), pending_dir_count));
    // The name is copied and the owner resolved now, because the member's fields change with the
    // next header.
    pending_dir *d = &pending_dirs[pending_dir_count];
    *d = {strdup_or_die(name), m->mode, {}, 0, 0, false, pending_dir_count, created};
    member_times(m, d->times);
    d->owner_known = member_owner(handle, m, &d->uid, &d->gid);
    pending_dir_count++;
}

// A creation that failed with EEXIST under AF_REPLACE: the old file is removed, try again.
static bool replaced_after_exist(archive_handle *handle, int dirfd, const char *last, const char *name)
{
    // Reads errno, so it must directly follow the failed call. For a directory member it declines,
    // and the caller reports the failure.
    if (errno != EEXIST || !(handle->flags & AF_REPLACE) || S_ISDIR(handle->member->mode))
        return false;
    // ENOENT means the file vanished meanwhile, which also clears the way. Flags of 0 do not
    // remove directories, so a directory in the way is fatal.
    if (unlinkat(dirfd, last, 0) != 0 && errno != ENOENT)
        fatal_error_with_errno("can't remove old file %s", terminal_safe_copy(name));
    return true;
}

// Returns false when the member is finished (kept, or nothing to do).
static bool clear_the_way(archive_handle *handle, int dirfd, const char *last, const char *name)
{
    archive_member_header *m = handle->member;
    uint32_t flags = handle->flags;
    // The result is false for a hard link to its own name: creating it would remove the file and
    // leave nothing to link to.
    if ((flags & AF_REPLACE) && !S_ISDIR(m->mode)) {
        // The old file goes when the creation meets it (replaced_after_exist).
        return !(is_hard_link(m) && strcmp(m->link_target, name) == 0);
    }
    if (flags & AF_ONLY_NEWER) {
        struct stat st;
        if (fstatat(dirfd, last, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // An old file of equal age is kept, not replaced.
            if (st.st_mtime >= time_t(m->mtime)) {
                if (!(flags & AF_QUIET) && !S_ISDIR(m->mode))
                    report_error("%s not created: newer or same age file exists", terminal_safe_copy(name));
                return false;
            }
            if (unlinkat(dirfd, last, 0) != 0 && errno != EISDIR)
                fatal_error_with_errno("can't remove old file %s", terminal_safe_copy(name));
        } else if (errno != ENOENT) {
            fatal_error_with_errno("can't stat old file");
        }
    }
    if (flags & AF_TRUNCATE) {
        // Truncating through a symbolic link would write wherever it points.
        struct stat st;
        if (fstatat(dirfd, last, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
            unlinkat(dirfd, last, 0) != 0)
            fatal_error_with_errno("can't remove old file %s", terminal_safe_copy(name));
    }
    return true;
}

static void write_regular_file(archive_handle *handle, int dirfd, const char *last, const char *name)
{
    archive_member_header *m = handle->member;
    // Without AF_TRUNCATE an existing file is an error, which AF_REPLACE turns into a removal and
    // another try. O_NOFOLLOW keeps a link in the last component from being written through.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | ((handle->flags & AF_TRUNCATE) ? O_TRUNC : O_EXCL);
    int fd;
    while ((fd = openat(dirfd, last, flags, m->mode & 0777)) < 0 && replaced_after_exist(handle, dirfd, last, name)) {
    }
    if (fd < 0)
        fatal_error_with_errno("can't open '%s'", terminal_safe_copy(name));
    copy_member_data(handle, fd, true, false);
    // The order matters: data first, as writing changes the modification time; then the owner, as
    // chown may clear set-id bits; then mode and times.
    bool owner_set = !(handle->flags & AF_NO_OWNER) && set_owner(handle, dirfd, last, fd);
    if (!(handle->flags & AF_NO_MODE))
        (void)!fchmod(fd, mode_for_owner(m->mode, owner_set));
    if (handle->flags & AF_SET_MTIME) {
        struct timespec ts[2];
        member_times(m, ts);
        futimens(fd, ts);
    }
    if (close(fd) != 0)
        fatal_error_with_errno("write error");
}

static void make_hard_link(archive_handle *handle, int dirfd, const char *last, const char *name)
{
    archive_member_header *m = handle->member;
    const char *tlast;
    // Most links point into the directory just written to: its descriptor is at hand.
    const char *slash = strrchr(m->link_target, '/');
    size_t tlen = slash ? size_t(slash - m->link_target) : 0;
    bool cached = cached_parent && tlen == cached_parent_len && memcmp(cached_parent, m->link_target, tlen) == 0;
    // The cached descriptor is duplicated so that tdir is owned here in both cases and the close
    // at the end is right.
    int tdir = cached ? fcntl(cached_parent_fd, F_DUPFD_CLOEXEC, 0) : archive_open_parent(m->link_target, &tlast, false);
    if (cached)
        tlast = slash ? slash + 1 : m->link_target;
    if (tdir < 0 && walk_refused) {
        refuse_symlink_path(handle, m->link_target);
        return;
    }
    int r = -1;
    // linkat with flags 0 links a symbolic link itself, not what it points to. r stays -1 when the
    // target's directory could not be opened, so that case is reported below.
    while (tdir >= 0 && (r = linkat(tdir, tlast, dirfd, last, 0)) != 0 && replaced_after_exist(handle, dirfd, last, name)) {
    }
    if (r != 0)
        report_creation_failure(handle, name, errno);
    if (tdir >= 0)
        close(tdir);
}

// Each way through that returns must take exactly the member's data from the archive, or on a
// stream the next header is misread; hence the skip calls on failures and for types that write no
// data. A regular file reads its data while writing; a hard link has none.
void archive_extract_to_fs(archive_handle *handle)
{
    archive_member_header *m = handle->member;
    char *name = m->name;
    size_t len = strlen(name);
    // Without this "dir/" would give an empty last component. The name is shortened in place.
    while (len > 1 && name[len - 1] == '/')
        name[--len] = '\0';
    const char *last;
    // The cache owns dirfd, so no path below closes it.
    int dirfd = open_parent_cached(name, &last, handle->flags & AF_MAKE_PARENTS);
    if (dirfd < 0) {
        if (walk_refused)
            refuse_symlink_path(handle, name);
        else
            report_creation_failure(handle, name, errno);
        archive_skip_data(handle);
        return;
    }
    if (!clear_the_way(handle, dirfd, last, name)) {
        archive_skip_data(handle);
        return;
    }
    uint32_t type = m->mode & S_IFMT;
    switch (type) {
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
    {
        int r;
        // Set-id bits are left out here and come with set_attributes_at, once the owner is
        // settled.
        while ((r = mknodat(dirfd, last, type | (m->mode & 0777), dev_t(m->device))) != 0 &&
               replaced_after_exist(handle, dirfd, last, name)) {
        }
        if (r != 0)
            report_creation_failure(handle, name, errno);
        else
            set_attributes_at(handle, dirfd, last);
    }
        archive_skip_data(handle);
        break;
    case S_IFDIR: {
        // Made writable for the members that go in; the real mode comes at the end.
        bool created = mkdirat(dirfd, last, (m->mode & 0777) | 0700) == 0;
        struct stat st;
        // A directory already there is remembered for its attributes; a symbolic link to a
        // directory is not, because the check does not follow links.
        if (!created && errno != EEXIST && errno != EISDIR)
            report_creation_failure(handle, name, errno);
        else if (created || (fstatat(dirfd, last, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)))
            remember_directory(handle, m, name, created);
        archive_skip_data(handle);
        break;
    }
    case S_IFREG:
        if (is_hard_link(m))
            make_hard_link(handle, dirfd, last, name);
        else
            write_regular_file(handle, dirfd, last, name);
        break;
    case S_IFLNK:
    {
        if (!m->link_target) {
            report_error("%s: symlink without a target, skipped", terminal_safe_copy(name));
            handle->exit_status = 1;
            archive_skip_data(handle);
            break;
        }
        int r;
        while ((r = symlinkat(m->link_target, dirfd, last)) != 0 && replaced_after_exist(handle, dirfd, last, name)) {
        }
        // A created link is recorded so that later members are not placed through it.
        if (r != 0)
            report_creation_failure(handle, name, errno);
        else
            remember_made_link(dirfd, last);
    }
        archive_skip_data(handle);
        break;
    default:
        fatal_error("unrecognized file type");
    }
}

// Like lstat, but walking the path as extraction does. last points into the copy, so path is freed
// after the call, and errno is carried past close and free.
int archive_lstat(const char *name, struct stat *st)
{
    char *path = strdup_or_die(name);
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/')
        path[--len] = '\0';
    const char *last;
    int dirfd = archive_open_parent(path, &last, false);
    int r = dirfd < 0 ? -1 : fstatat(dirfd, last, st, AT_SYMLINK_NOFOLLOW);
    int saved = errno;
    if (dirfd >= 0)
        close(dirfd);
    free(path);
    errno = saved;
    return r;
}

// Creates a temporary file beside the final name and returns its descriptor, or -1 for a refused
// path. file borrows the cached directory descriptor and points into name, so commit or drop it
// before another member changes the cache and while name lives.
int archive_create_file(archive_handle *handle, const char *name, uint32_t mode, archive_new_file *file)
{
    static unsigned serial;
    const char *last;
    int dirfd = open_parent_cached(name, &last, true);
    if (dirfd < 0 && walk_refused) {
        refuse_symlink_path(handle, name);
        return -1;
    }
    int fd = -1;
    while (dirfd >= 0) {
        // The serial rises with each try, so a name already taken leads to the next one.
        snprintf(file->temp, sizeof file->temp, ".unzip.%u.%u", unsigned(getpid()), serial++);
        fd = openat(dirfd, file->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    if (fd < 0)
        fatal_error_with_errno("can't open '%s'", terminal_safe_copy(name));
    file->dirfd = dirfd;
    file->last = last;
    return fd;
}

// Replaces an existing file in one step, because both names are in the same directory. dirfd is
// set to -1 first, so a later archive_drop_file does nothing.
void archive_commit_file(archive_new_file *file, const char *name)
{
    int dirfd = file->dirfd;
    file->dirfd = -1;
    if (renameat(dirfd, file->temp, dirfd, file->last) != 0) {
        int saved = errno;
        unlinkat(dirfd, file->temp, 0);
        errno = saved;
        fatal_error_with_errno("can't open '%s'", name);
    }
}

void archive_drop_file(archive_new_file *file)
{
    if (file->dirfd >= 0)
        unlinkat(file->dirfd, file->temp, 0);
    file->dirfd = -1;
}

static unsigned slash_count(const char *s)
{
    unsigned n = 0;
    for (; *s; s++)
        n += *s == '/';
    return n;
}

// Sorts by number of slashes, descending: "a/b/c", "a/b", "a". Closing off a parent first could
// make its children unreachable.
static int deeper_first(const void *a, const void *b)
{
    auto *x = static_cast<const pending_dir *>(a);
    auto *y = static_cast<const pending_dir *>(b);
    unsigned da = slash_count(x->name), db = slash_count(y->name);
    if (da != db)
        return da < db ? 1 : -1;
    // A directory listed twice ends with its later entry.
    return x->seq < y->seq ? -1 : x->seq > y->seq ? 1 : 0;
}

void archive_extract_finish(archive_handle *handle)
{
    if (pending_dir_count)
        qsort(pending_dirs, pending_dir_count, sizeof(pending_dir), deeper_first);
    mode_t mask = current_umask();
    for (size_t i = 0; i < pending_dir_count; i++) {
        pending_dir *d = &pending_dirs[i];
        const char *last;
        // Walked again from the current directory, refusing this run's links as during extraction;
        // an entry that cannot be reached is passed over.
        int dirfd = archive_open_parent(d->name, &last, false);
        if (dirfd < 0)
            continue;
        struct stat st;
        if (fstatat(dirfd, last, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            bool owner_set = false;
            if (!(handle->flags & AF_NO_OWNER) && (d->uid != uid_t(-1) || d->gid != gid_t(-1)))
                owner_set = fchownat(dirfd, last, d->uid, d->gid, AT_SYMLINK_NOFOLLOW) == 0 && d->owner_known;
            // Extraction added 0700 to the mode, so even with AF_NO_MODE a created directory is
            // set to its listed mode less the umask: 0575 with umask 022 was made as 0755 and ends
            // as 0555. One that was there before keeps its mode.
            if (!(handle->flags & AF_NO_MODE))
                (void)!fchmodat(dirfd, last, mode_for_owner(d->mode, owner_set), AT_SYMLINK_NOFOLLOW);
            else if (d->created)
                (void)!fchmodat(dirfd, last, d->mode & 0777 & ~mask, AT_SYMLINK_NOFOLLOW);
            if (handle->flags & AF_SET_MTIME)
                utimensat(dirfd, last, d->times, AT_SYMLINK_NOFOLLOW);
        }
        close(dirfd);
    }
    archive_extract_reset();
}

// ---- other data actions ----

void archive_extract_to_stdout(archive_handle *handle)
{
    copy_member_data(handle, 1, false, false);
}

// putenv keeps the pointer itself, so the text must not be freed; the child goes on to exec.
static void put_env_or_die(char *text)
{
    if (putenv(text) != 0)
        fatal_error("out of memory");
}

void archive_extract_to_command(archive_handle *handle)
{
    archive_member_header *m = handle->member;
    if (!S_ISREG(m->mode))
        return;
    int fds[2];
    pipe_or_die(fds);
    // Flushed before the fork, or output still buffered could be written by both processes.
    fflush(nullptr);
    pid_t pid = fork_or_die();
    if (pid == 0) {
        put_env_or_die(asprintf_or_die("TAR_%s=%lo", "MODE", static_cast<unsigned long>(m->mode)));
        put_env_or_die(asprintf_or_die("TAR_%s=%s", "FILENAME", m->name));
        put_env_or_die(asprintf_or_die("TAR_%s=%s", "REALNAME", m->name));
        put_env_or_die(asprintf_or_die("TAR_%s=%llu", "SIZE",
                                       static_cast<unsigned long long>(m->sparse_map ? m->sparse_size : m->size)));
        put_env_or_die(asprintf_or_die("TAR_%s=%llu", "UID", static_cast<unsigned long long>(m->uid)));
        put_env_or_die(asprintf_or_die("TAR_%s=%llu", "GID", static_cast<unsigned long long>(m->gid)));
        // The child's copy of the write end must go, or the command would never see the end of its
        // input.
        close(fds[1]);
        dup2_or_die(fds[0], 0);
        if (fds[0] != 0)
            close(fds[0]);
        // An ignored signal stays ignored across exec, so the command gets the default back.
        signal(SIGPIPE, SIG_DFL);
        execl(handle->to_command_shell, handle->to_command_shell, "-c", handle->to_command, static_cast<char *>(nullptr));
        fatal_error_with_errno("can't execute '%s'", handle->to_command_shell);
    }
    close(fds[0]);
    // The command need not read its input: write errors are ignored, the archive read in full.
    copy_member_data(handle, fds[1], false, true);
    // Closing gives the command its end of input; waiting first could block for ever.
    close(fds[1]);
    int status;
    if (waitpid_eintr(pid, &status, 0) < 0)
        fatal_error_with_errno("waitpid");
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        fatal_error("'%s' returned status %d", handle->to_command, WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        fatal_error("'%s' terminated on signal %d", handle->to_command, WTERMSIG(status));
}
