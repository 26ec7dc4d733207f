// Path mapping onto the source tree and the metadata-record store.
#include "vantreel.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <strings.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // one number on every architecture
#endif

static const char forbidden_chars[] = "\\:*?\"<>|";

static bool is_forbidden(unsigned char c)
{
    return c != 0 && strchr(forbidden_chars, c) != nullptr;
}

bool path_too_long_for_record(const char* path)
{
    return strlen(path) + 8 > 4095;
}

char* encode_forbidden_chars(const char* path)
{
    size_t len = 1;
    for (const char* p = path; *p; p++)
        len += is_forbidden(*p) ? 5 : 1;
    char* out = static_cast<char*>(malloc(len));
    if (!out)
        return nullptr;
    char* d = out;
    for (const char* p = path; *p; p++) {
        if (is_forbidden(*p)) {
            snprintf(d, 6, "%%(%02X)", static_cast<unsigned char>(*p));
            d += 5;
        } else {
            *d++ = *p;
        }
    }
    *d = 0;
    return out;
}

// A source name holding one of the escaped characters as it stands: the view
// name it would show is the one its escaped spelling answers to, so it has none.
bool name_has_raw_escaped_char(const char* name)
{
    for (const char* p = name; *p; p++)
        if (is_forbidden(static_cast<unsigned char>(*p)))
            return true;
    return false;
}

static int hex_digit_upper(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Only the groups that encode_forbidden_chars writes are decoded, so a listed
// name can never gain a '/' or a NUL. Returns the decoded length.
size_t decode_forbidden_chars(char* out, const char* name)
{
    char* d = out;
    const char* p = name;
    while (*p) {
        if (p[0] == '%' && p[1] == '(') {
            int hi = hex_digit_upper(p[2]);
            int lo = hi >= 0 ? hex_digit_upper(p[3]) : -1;
            if (lo >= 0 && p[4] == ')' && is_forbidden(static_cast<unsigned char>(hi * 16 + lo))) {
                *d++ = static_cast<char>(hi * 16 + lo);
                p += 5;
                continue;
            }
        }
        *d++ = *p++;
    }
    *d = 0;
    return d - out;
}

// Where the first of our own escape texts begins in text, or NULL.
static const char* find_escape_text(const char* text)
{
    for (const char* p = text; (p = strstr(p, "%(")) != nullptr; p++) {
        int hi = hex_digit_upper(p[2]);
        int lo = hi >= 0 ? hex_digit_upper(p[3]) : -1;
        if (lo >= 0 && p[4] == ')' && is_forbidden(static_cast<unsigned char>(hi * 16 + lo)))
            return p;
    }
    return nullptr;
}

// A name holding one of our own escape texts would list as another name
// (a%(3A)b as a:b) and be reached by it, so one object would answer to two
// names and a program that checks the one and acts on the other be fooled:
// such a name names nothing (ENOENT) and is not made (EINVAL, for the name
// to be made; a directory on the way is still one that does not exist).
int escape_text_refusal(const char* path, bool maker)
{
    const char* p = find_escape_text(path);
    if (!p)
        return 0;
    return maker && !strchr(p, '/') ? -EINVAL : -ENOENT;
}

// The sources this daemon serves compare names without case.
bool name_is_reserved(const char* name)
{
    return strncasecmp(name, ".vtrxl.", 7) == 0 || strncasecmp(name, ".vtrxd.", 7) == 0 ||
           strncasecmp(name, ".vtrxn.", 7) == 0 || strcasecmp(name, ".vtrxl") == 0;
}

bool path_is_reserved(const char* path)
{
    const char* slash = strrchr(path, '/');
    if (!slash)
        critical_at(638);
    return name_is_reserved(slash + 1);
}

const char* source_relative_path(const char* path)
{
    if (path[0] != '/')
        critical_at(160);
    return path[1] ? path + 1 : ".";
}

// A path read from the source (a journal entry) may only name something
// below the root: absolute, no empty, "." or ".." component.
bool source_path_is_sound(const char* path)
{
    if (path[0] != '/' || strnlen(path, RECORD_BUF) >= RECORD_BUF)
        return false;
    for (const char* p = path + 1;;) {
        const char* end = strchrnul(p, '/');
        size_t len = static_cast<size_t>(end - p);
        if (len == 0 || (len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        if (!*end)
            return true;
        p = end + 1;
    }
}

// An internal file (record, journal) as the daemon opens it: never through a
// symbolic link, never waiting on a FIFO, and only a regular file; anything
// else answers -EMEDIUMTYPE, for the caller to report as damaged.
int open_internal_file(const char* rel, int flags)
{
    int fd = openat(source_root_fd, rel, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == ELOOP || errno == EISDIR || errno == ENXIO ? -EMEDIUMTYPE : -errno;
    struct stat st;
    // A FUSE source answers for a name gone since the open with ENOENT.
    int err = fstat(fd, &st) < 0 ? -errno : S_ISREG(st.st_mode) ? 0 : -EMEDIUMTYPE;
    if (err) {
        close(fd);
        return err;
    }
    return fd;
}

// The C library changes a mode without following a symbolic link in four
// calls (open, examine, change through /proc, close); the kernel's own call
// (Linux 6.6) does it in one. Where it is missing or filtered, the four.
int chmod_nofollow(const char* rel, mode_t mode)
{
    static std::atomic<bool> kernel_lacks_it{false};
    if (!kernel_lacks_it.load(std::memory_order_relaxed)) {
        if (syscall(SYS_fchmodat2, source_root_fd, rel, mode, AT_SYMLINK_NOFOLLOW) == 0)
            return 0;
        if (errno != ENOSYS && errno != EPERM)
            return -1;
        if (errno == ENOSYS)
            kernel_lacks_it.store(true, std::memory_order_relaxed);
    }
    return fchmodat(source_root_fd, rel, mode, AT_SYMLINK_NOFOLLOW);
}

// A redirect may only name one of our own node data files: "/.vtrxd." and digits.
bool is_link_node_data_path(const char* path)
{
    if (strncmp(path, "/.vtrxd.", 8) != 0 || !path[8])
        return false;
    for (const char* p = path + 8; *p; p++)
        if (*p < '0' || *p > '9')
            return false;
    return strlen(path) < 64;
}

// The record file of path, a directory or not (as the caller has examined it).
int record_file_name_of(char* out, const char* path, bool is_dir)
{
    // Pieces copied by hand: formatting them is a visible part of each request.
    size_t len = strlen(path);
    const char* prefix;
    size_t head, tail_from;
    if (is_dir) {
        head = strcmp(path, "/") == 0 ? 0 : len;
        prefix = "/.vtrxl.";
        tail_from = len;
    } else {
        const char* slash = strrchr(path, '/');
        if (!slash)
            critical_at(220);
        head = static_cast<size_t>(slash - path);
        bool node = strncmp(slash + 1, ".vtrxd.", 7) == 0;
        prefix = node ? "/.vtrxn." : "/.vtrxl.";
        tail_from = head + 1 + (node ? 7 : 0);
    }
    size_t tail = len - tail_from;
    if (head + 8 + tail >= RECORD_BUF)
        return -ENAMETOOLONG;
    memcpy(out, path, head);
    memcpy(out + head, prefix, 8);
    memcpy(out + head + 8, path + tail_from, tail);
    out[head + 8 + tail] = 0;
    return 0;
}

int record_file_name(char* out, const char* path)
{
    struct stat st;
    bool is_dir = fstatat(source_root_fd, source_relative_path(path), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(st.st_mode);
    return record_file_name_of(out, path, is_dir);
}

// A record whose object is gone describes nothing: a new object of that name
// must neither inherit it nor fail on it. Only for a name that is free.
void record_remove_stale(const char* path)
{
    struct stat st;
    if (fstatat(source_root_fd, source_relative_path(path), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return;
    record_remove_beside(path);
}

// For a non-directory known to be new: whatever record its name has is stale.
void record_remove_beside(const char* path)
{
    char record[RECORD_BUF];
    if (record_file_name_of(record, path, false) == 0)
        unlinkat(source_root_fd, source_relative_path(record), 0);
}

// Whether the source can hold a record file of this name at all.
bool record_name_fits(const char* record_path)
{
    const char* slash = strrchr(record_path, '/');
    return strlen(slash ? slash + 1 : record_path) <= source_name_max;
}

int record_delete_file(const char* record_path)
{
    if (unlinkat(source_root_fd, source_relative_path(record_path), 0) < 0)
        return -errno;
    return 0;
}

// A damaged record is reported and deleted; the object then shows its
// default attributes, its data untouched.
static int record_busted(hcb_record* r)
{
    fprintf(stderr, "HCB %s got busted\n", r->path);
    record_delete_file(r->path);
    return RECORD_BUSTED;
}

// One number field of a record: digits only (no sign, no blank, not empty),
// ending exactly at stop, and no larger than max. Else the record is damaged.
static bool parse_record_number(char** p, char stop, int base, unsigned long max, unsigned long* out)
{
    if (**p < '0' || **p > '9')
        return false;
    errno = 0;
    char* end;
    unsigned long v = strtoul(*p, &end, base);
    if (errno == ERANGE || *end != stop || v > max)
        return false;
    *out = v;
    *p = end + 1;
    return true;
}

int record_parse_text(hcb_record* r)
{
    ssize_t n = read(r->fd, r->text, RECORD_BUF - 1);
    if (n < 0)
        return -errno;
    r->text[n] = 0;
    // Whole records are written at once: an empty one was cut off (or made by
    // hand) and describes nothing.
    if (n == 0)
        return record_busted(r);
    r->text_len = static_cast<int>(n);

    char* p = r->text;
    unsigned long mode, nlink, uid, gid, major, minor;
    const unsigned long u32 = 0xffffffffUL;
    if (!parse_record_number(&p, ' ', 8, S_IFMT | 07777, &mode) ||
        !parse_record_number(&p, ' ', 0, u32, &nlink) || !parse_record_number(&p, ' ', 0, u32, &uid) ||
        !parse_record_number(&p, ' ', 0, u32, &gid) || !parse_record_number(&p, ':', 0, 0xfff, &major) ||
        !parse_record_number(&p, ' ', 0, 0xfffff, &minor))
        return record_busted(r);
    r->target_in_text = p;
    r->mode = static_cast<uint32_t>(mode);
    r->nlink = static_cast<uint32_t>(nlink);
    r->uid = static_cast<uint32_t>(uid);
    r->gid = static_cast<uint32_t>(gid);
    r->rdev = (minor & 0xff) | ((static_cast<uint64_t>(major) & 0xfff) << 8) |
              ((static_cast<uint64_t>(minor) & 0xfff00) << 12);
    size_t len = strnlen(r->target_in_text, RECORD_BUF - 1);
    memcpy(r->target, r->target_in_text, len);
    r->target[len] = 0;
    // A redirect naming anything but our own node file would reach outside the source.
    if (r->mode == REDIRECT_MODE && !is_link_node_data_path(r->target))
        return record_busted(r);
    return 0;
}

// A record is written whole into a new file beside it, which then takes its
// name: readers, and a daemon killed at any moment, see the old record or the
// new one, never a part. The file's name ends in the writing thread's id.
static int record_temp_name(char* out, const char* record_path)
{
    const char* slash = strrchr(record_path, '/');
    int n = snprintf(out, RECORD_BUF, "%.*s.vtrxn.t%ld", static_cast<int>(slash - record_path + 1),
                     record_path, static_cast<long>(gettid()));
    return n < 0 || n >= static_cast<int>(RECORD_BUF) ? -ENAMETOOLONG : 0;
}

bool is_record_temp_name(const char* name)
{
    return strncmp(name, ".vtrxn.t", 8) == 0;
}

// Renames a new record file into place; an existing record is not replaced.
static int rename_noreplace(const char* from, const char* to)
{
    if (renameat2(source_root_fd, from, source_root_fd, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -errno;
    // The source cannot rename without replacing (libfuse 2.9 sources): the
    // daemon's own threads never make the same record at once.
    struct stat st;
    if (fstatat(source_root_fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return -EEXIST;
    if (errno != ENOENT)
        return -errno;
    return renameat(source_root_fd, from, source_root_fd, to) < 0 ? -errno : 0;
}

// over: the record replaces whatever record file the name has, loaded or not.
static int record_write(hcb_record* r, bool over)
{
    if (!r->path[0])
        return -ENAMETOOLONG;  // loaded for a path too long to have a record
    int err = 0;
    bool replace = r->fd >= 0;
    char temp[RECORD_BUF];
    do {
        // The write lock (converting a held read lock) keeps the order with
        // other processes that read or write this record.
        if (replace && !opt_single_thread) {
            struct flock lk = {};
            lk.l_type = F_WRLCK;
            lk.l_whence = SEEK_SET;
            if (fcntl(r->fd, F_SETLK, &lk) < 0) {
                err = -errno;
                break;
            }
        }
        unsigned long major = (r->rdev >> 8) & 0xfff;
        unsigned long minor = (r->rdev & 0xff) | ((r->rdev >> 12) & 0xfff00);
        int n = snprintf(r->text, RECORD_BUF, "%o %u %lu %lu %lu:%lu %s", r->mode, r->nlink,
                         static_cast<unsigned long>(r->uid), static_cast<unsigned long>(r->gid), major,
                         minor, r->target);
        if (n < 0 || n >= static_cast<int>(RECORD_BUF)) {
            err = -EIO;
            break;
        }
        err = record_temp_name(temp, r->path);
        if (err)
            break;
        const char* temp_rel = source_relative_path(temp);
        int fd = open_internal_file(temp_rel, O_WRONLY | O_CREAT | O_TRUNC);
        if (fd < 0) {
            err = fd == -EMEDIUMTYPE ? -EIO : fd;
            break;
        }
        ssize_t w = write(fd, r->text, n);
        if (w < 0)
            err = -errno;
        else if (w != n)
            err = -EIO;
        if (close(fd) < 0 && !err)
            err = -errno;
        const char* rel = source_relative_path(r->path);
        if (!err)
            err = replace || over ? (renameat(source_root_fd, temp_rel, source_root_fd, rel) < 0 ? -errno : 0)
                                  : rename_noreplace(temp_rel, rel);
        if (err)
            unlinkat(source_root_fd, temp_rel, 0);
    } while (false);
    // A full source has no room for the new copy but still for the record it
    // replaces: rewritten where it stands, a count stays right until a remount.
    if ((err == -ENOSPC || err == -EDQUOT) && replace && r->text[0]) {
        size_t n = strlen(r->text);
        ssize_t w = pwrite(r->fd, r->text, n, 0);
        int rewritten = w < 0 ? -errno : static_cast<size_t>(w) != n ? -EIO : ftruncate(r->fd, n) < 0 ? -errno : 0;
        if (rewritten != -EBADF)  // a record opened read-only: the full source is the answer
            err = rewritten;
    }
    if (replace) {
        close(r->fd);
        r->fd = -1;
    }
    return err;
}

int record_store(hcb_record* r)
{
    return record_write(r, false);
}

int record_store_over(hcb_record* r)
{
    return record_write(r, true);
}

void record_close_fd(hcb_record* r)
{
    if (r->fd < 0) {
        warning_at(442);
        return;
    }
    close(r->fd);
    // Reset so that no later close can hit a descriptor reused by another thread.
    r->fd = -1;
}

// The type the view shows: the object's own. Only an empty regular file (the
// placeholder of an emulated object) takes a special file's type from its record.
static uint32_t shown_type(const struct stat* object, uint32_t record_mode)
{
    uint32_t type = record_mode & S_IFMT;
    bool special = type == S_IFLNK || type == S_IFCHR || type == S_IFBLK || type == S_IFIFO || type == S_IFSOCK;
    if (S_ISREG(object->st_mode) && object->st_size == 0 && special)
        return type;
    return object->st_mode & S_IFMT;
}

static void record_overlay(hcb_record* r)
{
    // A redirect is followed, not shown: the name's object stays as examined.
    if (r->mode == REDIRECT_MODE)
        return;
    // A record read without its object (st still clear) keeps its type as written.
    if (r->st.st_mode != 0)
        r->mode = shown_type(&r->st, r->mode) | (r->mode & 07777);
    r->st.st_mode = r->mode;
    r->st.st_nlink = r->nlink ? r->nlink : 1;
    r->st.st_uid = r->uid;
    r->st.st_gid = r->gid;
    r->st.st_rdev = r->rdev;
    uint32_t type = r->mode & S_IFMT;
    // POSIX sizes: a symbolic link's is its target's length, FIFOs, sockets
    // and devices have none.
    if (type == S_IFLNK)
        r->st.st_size = static_cast<off_t>(strlen(r->target));
    else if (type != S_IFREG && type != S_IFDIR)
        r->st.st_size = 0;
}

// missing: the object has no (longer a) record, for no file or a damaged one.
static int record_open_and_parse(hcb_record* r, bool readonly_retry, bool* missing)
{
    const char* rel = source_relative_path(r->path);
    int fd = open_internal_file(rel, O_RDWR);
    if (fd == -EACCES && readonly_retry)
        fd = open_internal_file(rel, O_RDONLY);
    if (fd == -EMEDIUMTYPE) {
        // A link, FIFO, device or directory in a record's place is no record.
        record_busted(r);
        *missing = true;
        return NO_RECORD;
    }
    if (fd < 0) {
        // A record whose name the source cannot hold cannot exist either.
        if (missing && (fd == -ENOENT || fd == -ENAMETOOLONG)) {
            *missing = true;
            return NO_RECORD;
        }
        return fd;
    }
    r->fd = fd;
    if (!opt_single_thread) {
        struct flock lk = {};
        lk.l_type = F_RDLCK;
        lk.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLKW, &lk) < 0) {
            int err = -errno;
            record_close_fd(r);
            return err;
        }
    }
    int err = record_parse_text(r);
    if (err) {
        record_close_fd(r);
        if (err == RECORD_BUSTED) {
            *missing = true;
            return NO_RECORD;
        }
        return err;
    }
    record_overlay(r);
    return 0;
}

// Clears a record for a load: the fields and the start of each buffer (a
// whole clear of its 12 KiB is a measurable part of every getattr).
static void record_clear(hcb_record* r)
{
    r->path[0] = r->text[0] = r->target[0] = 0;
    r->target_in_text = r->text;
    r->mode = r->nlink = r->uid = r->gid = 0;
    r->rdev = 0;
    r->text_len = 0;
    memset(&r->st, 0, sizeof r->st);
    r->fd = -1;
}

// A directory whose listing showed no record file answers "no record" for
// itself and its entries while its change times stay those of the listing, so
// that a request needs no lookup of a record name that is not there. Only on
// sources that keep exact times (decided at start-up): a record made after the
// listing, by anyone, then shows in them. Per thread, so without a lock.
namespace {
struct bare_dir {
    char rel[256];
    dev_t dev;
    ino_t ino;
    struct timespec mtime, ctime;
    bool listed;
    bool bare;
    int64_t next_look_ns;  // not examined again before this
};
constexpr int bare_dir_slots = 8;
// Changes are stamped with a clock that may lag the one read here by a few
// ticks: a directory changed more recently than this is not yet listed.
constexpr int64_t settle_ns = 20'000'000;
constexpr int64_t relook_ns = 1'000'000'000;
thread_local bare_dir bare_dirs[bare_dir_slots];
thread_local int bare_dir_victim;
}  // namespace

static int64_t ns_of(const struct timespec& t)
{
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

static bool same_dir_state(const bare_dir* e, const struct stat* st)
{
    return e->dev == st->st_dev && e->ino == st->st_ino && ns_of(e->mtime) == ns_of(st->st_mtim) &&
           ns_of(e->ctime) == ns_of(st->st_ctim);
}

DIR* open_source_dir(const char* rel, int flags)
{
    int fd = openat(source_root_fd, rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | flags);
    if (fd < 0)
        return nullptr;
    DIR* dir = fdopendir(fd);
    if (!dir)
        close(fd);
    return dir;
}

static bool listing_shows_no_record(const char* rel)
{
    // Not a read the user made: it must not move the directory's access time
    // (where it cannot be kept, the directory is simply not listed).
    DIR* dir = open_source_dir(rel, O_NOATIME);
    if (!dir)
        return false;
    bool bare = true;
    errno = 0;
    while (struct dirent* de = readdir(dir)) {
        if (name_is_reserved(de->d_name)) {
            bare = false;
            break;
        }
    }
    if (errno)
        bare = false;
    closedir(dir);
    return bare;
}

// Whether the directory rel (len bytes) holds no record file. known: its
// attributes when the caller has just examined it, else NULL.
static bool dir_holds_no_record(const char* rel, size_t len, const struct stat* known)
{
    if (!source_times_exact || len >= sizeof bare_dirs[0].rel)
        return false;
    bare_dir* e = nullptr;
    for (bare_dir& d : bare_dirs)
        if (d.rel[0] && strncmp(d.rel, rel, len) == 0 && d.rel[len] == 0)
            e = &d;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t now = ns_of(ts);
    // Still changing, or known to hold records: not examined on every request.
    if (!known && e && !e->bare && now < e->next_look_ns)
        return false;
    struct stat st;
    if (!known) {
        char dir[sizeof bare_dirs[0].rel];
        memcpy(dir, rel, len);
        dir[len] = 0;
        if (fstatat(source_root_fd, dir, &st, AT_SYMLINK_NOFOLLOW) < 0 || !S_ISDIR(st.st_mode))
            return false;
        known = &st;
    }
    if (e && same_dir_state(e, known)) {
        if (e->listed) {
            if (!e->bare)
                e->next_look_ns = now + relook_ns;
            return e->bare;
        }
        if (now < e->next_look_ns)
            return false;
    }
    if (!e) {
        e = &bare_dirs[bare_dir_victim];
        bare_dir_victim = (bare_dir_victim + 1) % bare_dir_slots;
        memcpy(e->rel, rel, len);
        e->rel[len] = 0;
    }
    e->dev = known->st_dev;
    e->ino = known->st_ino;
    e->mtime = known->st_mtim;
    e->ctime = known->st_ctim;
    e->listed = e->bare = false;
    int64_t changed = ns_of(known->st_mtim) > ns_of(known->st_ctim) ? ns_of(known->st_mtim) : ns_of(known->st_ctim);
    if (changed > now - settle_ns) {
        e->next_look_ns = changed + settle_ns;
        return false;
    }
    e->listed = true;
    e->bare = listing_shows_no_record(e->rel);
    e->next_look_ns = now + relook_ns;
    return e->bare;
}

// Whether the object at path (examined into st) surely has no record file.
static bool surely_no_record(const char* path, const struct stat* st)
{
    const char* rel = source_relative_path(path);
    if (S_ISDIR(st->st_mode))
        return dir_holds_no_record(rel, strlen(rel), st);
    const char* slash = strrchr(path, '/');
    if (slash == path)
        return dir_holds_no_record(".", 1, nullptr);
    return dir_holds_no_record(rel, static_cast<size_t>(slash - rel), nullptr);
}

// A new regular file's attributes from the record fields its maker has just
// written (has_record), or from the source alone, without reading them back.
int record_attributes_of_new_file(const char* path, bool has_record, uint32_t mode, uid_t uid, gid_t gid,
                                  struct stat* out)
{
    hcb_record r;
    record_clear(&r);
    if (fstatat(source_root_fd, source_relative_path(path), &r.st, AT_SYMLINK_NOFOLLOW) < 0)
        return -errno;
    if (has_record) {
        r.mode = mode;
        r.nlink = 1;
        r.uid = uid;
        r.gid = gid;
        record_overlay(&r);
    } else if (!source_keeps_mode) {
        r.st.st_mode = (r.st.st_mode & S_IFMT) | 0644;
    }
    *out = r.st;
    return 0;
}

static int record_load_once(const char* path, hcb_record* r)
{
    record_clear(r);
    if (fstatat(source_root_fd, source_relative_path(path), &r->st, AT_SYMLINK_NOFOLLOW) < 0)
        return -errno;
    bool none = surely_no_record(path, &r->st);
    // Where the source keeps modes, chmod and create set them there without a
    // record: its own bits are the object's, and the kernel checks against them.
    if (!source_keeps_mode) {
        if (S_ISDIR(r->st.st_mode))
            r->st.st_mode = S_IFDIR | 0755;
        else
            r->st.st_mode = (r->st.st_mode & S_IFMT) | 0644;
    }
    bool is_dir = S_ISDIR(r->st.st_mode);
    // A record whose name the source's paths cannot hold does not exist: the
    // object (which needed none) shows its defaults; path stays empty.
    if (record_file_name_of(r->path, path, is_dir) < 0) {
        r->path[0] = 0;
        return NO_RECORD;
    }
    if (none)
        return NO_RECORD;
    bool missing = false;
    int err = record_open_and_parse(r, true, &missing);
    return missing ? NO_RECORD : err;
}

// A FUSE source that lost the record's name between our open and the read
// answers the read with ENOENT: the record was replaced or removed meanwhile,
// so the object and its record are looked at again as they are now.
int record_load_locked(const char* path, hcb_record* r)
{
    int err = record_load_once(path, r);
    for (int again = 0; err == -ENOENT && r->path[0] && again < 3; again++)
        err = record_load_once(path, r);
    return err;
}

int record_load(const char* path, hcb_record* r)
{
    int err = record_load_locked(path, r);
    if (err == 0)
        record_close_fd(r);
    return err;
}

// A record file read as it stands, its object not examined (repair, and
// leftovers whose object is gone). The descriptor is closed again.
int record_read_file(const char* record_path, hcb_record* r)
{
    record_clear(r);
    snprintf(r->path, RECORD_BUF, "%s", record_path);
    bool missing = false;
    int err = record_open_and_parse(r, true, &missing);
    if (r->fd >= 0)
        record_close_fd(r);
    return missing ? NO_RECORD : err;
}

bool is_link_node_record_path(const char* record_path)
{
    return strncmp(record_path, "/.vtrxn.", 8) == 0;
}

// Whether the attributes r holds are those the object (examined into source)
// shows without any record: such a record only doubles the objects on the source.
bool record_fields_are_defaults(const hcb_record* r, const struct stat* source)
{
    if (r->mode == REDIRECT_MODE)
        return false;
    mode_t shown = source->st_mode;
    if (!source_keeps_mode)
        shown = (source->st_mode & S_IFMT) | (S_ISDIR(source->st_mode) ? 0755 : 0644);
    if (r->mode != shown || r->uid != source->st_uid || r->gid != source->st_gid)
        return false;
    return !(S_ISCHR(shown) || S_ISBLK(shown)) || r->rdev == source->st_rdev;
}

// The same for the record of the object at path; a link node's record holds
// its count and is never one of these.
bool record_repeats_defaults(const char* path, const hcb_record* r)
{
    if (is_link_node_record_path(r->path))
        return false;
    struct stat st;
    if (fstatat(source_root_fd, source_relative_path(path), &st, AT_SYMLINK_NOFOLLOW) < 0)
        return false;
    return record_fields_are_defaults(r, &st);
}

int record_follow_link_node(hcb_record* r)
{
    if (r->fd < 0)
        critical_at(459);
    if (r->mode != REDIRECT_MODE)
        return 0;
    record_close_fd(r);
    struct stat data;
    bool is_file = S_ISREG(r->st.st_mode);
    if (is_file && fstatat(source_root_fd, source_relative_path(r->target), &data, AT_SYMLINK_NOFOLLOW) < 0)
        return -errno;
    // Only a file's name redirects, and only to node data that is a file: a
    // link there would lead out of the source. The name shows as it stands.
    if (!is_file || !S_ISREG(data.st_mode)) {
        record_busted(r);
        r->mode = r->st.st_mode;
        return NO_RECORD;
    }
    r->st.st_ino = data.st_ino;
    r->st.st_size = data.st_size;
    // Whole times: a name must show the times that utimens set on the data.
    r->st.st_atim = data.st_atim;
    r->st.st_mtim = data.st_mtim;
    r->st.st_ctim = data.st_ctim;
    size_t len = strnlen(r->target, RECORD_BUF - 1);
    memcpy(r->path, r->target, len);
    r->path[len] = 0;
    char* node = nullptr;
    for (char* p = strstr(r->path, "/.vtrxd."); p; p = strstr(p + 1, "/.vtrxd."))
        node = p;
    if (!node)
        return -EINVAL;
    memcpy(node + 1, ".vtrxn.", 7);
    bool missing = false;
    int err = record_open_and_parse(r, false, &missing);
    if (!missing)
        return err;
    // A node whose record is gone (deleted as damaged) shows the defaults of
    // its data file, like any object without a record, not a vanished name.
    r->st.st_mode = source_keeps_mode ? data.st_mode : (data.st_mode & S_IFMT) | 0644;
    r->st.st_nlink = 1;
    r->st.st_uid = data.st_uid;
    r->st.st_gid = data.st_gid;
    r->st.st_rdev = 0;
    return NO_RECORD;
}

int record_load_resolved(const char* path, hcb_record* r)
{
    int err = record_load_locked(path, r);
    if (err)
        return err;
    return record_follow_link_node(r);
}

static void record_fields_from_stat(hcb_record* r)
{
    r->mode = r->st.st_mode;
    r->nlink = static_cast<uint32_t>(r->st.st_nlink);
    r->uid = r->st.st_uid;
    r->gid = r->st.st_gid;
    r->rdev = r->st.st_rdev;
}

int record_init_from_lower(const char* path, hcb_record* r, bool keep)
{
    if (keep) {
        if (r->fd >= 0)
            warning_at(349);
        record_fields_from_stat(r);
        return 0;
    }
    memset(r, 0, sizeof *r);
    r->fd = -1;
    int err = record_file_name(r->path, path);
    if (err)
        return err;
    if (fstatat(source_root_fd, source_relative_path(path), &r->st, AT_SYMLINK_NOFOLLOW) < 0) {
        if (errno != ENOENT)
            return -errno;
        memset(&r->st, 0, sizeof r->st);
    }
    if (!S_ISDIR(r->st.st_mode))
        r->st.st_mode &= ~0111;
    record_fields_from_stat(r);
    return 0;
}
