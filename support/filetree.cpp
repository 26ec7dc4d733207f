/*
 * Parses and prints file modes, and copies, walks and removes file trees. A copy enters at
 * copy_path, which picks the routine for the kind of source; copy_directory calls copy_path again
 * for each entry. Copies share one table of inodes that turns repeated sources into hard links and
 * stops a directory from being copied into itself; it lasts until inode_table_clear. Walking and
 * removing both go down by directory descriptors through open_examined_dir and for_each_entry, and
 * keep the full path mainly for messages and callbacks.
 */
#include "support/filetree.h"

#include <sys/stat.h>
#include <cstring>

// umask has no way to read the mask without setting it, so it is set to 0 and put back at once.
static mode_t current_umask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Replaces the permission bits and keeps the file type bits of *mode. On a bad digit *mode is left
// untouched.
static int parse_octal_mode(const char *text, mode_t *mode)
{
    mode_t value = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '7')
            return 0;
        value = value * 8 + (*p - '0');
        // Checked after each digit, so value can't overflow on a long text; 7777 passes and 10000
        // does not.
        if (value > 07777)
            return 0;
    }
    *mode = (*mode & ~static_cast<mode_t>(07777)) | value;
    return 1;
}

// Takes an octal number or symbolic clauses separated by commas, and works on a copy so that *mode
// changes only when the whole text is valid. With u+x,go-w the mode 0666 becomes 0766 and then
// 0744. The result is 1 for a valid text and 0 otherwise.
int parse_mode_spec(const char *text, mode_t *mode)
{
    if (*text >= '0' && *text <= '7')
        return parse_octal_mode(text, mode);
    mode_t result = *mode;
    const char *p = text;
    while (*p) {
        if (*p == ',') {
            p++;
            continue;
        }
        // Each letter stands for the read, write and execute bits of its class together with the
        // special bit that belongs to it. Letters add up, and 0 means none was written, which is
        // treated differently from 'a' below.
        mode_t who = 0;
        for (;; p++) {
            if (*p == 'a')
                who |= 07777;
            else if (*p == 'u')
                who |= 04700;
            else if (*p == 'g')
                who |= 02070;
            else if (*p == 'o')
                who |= 00007;
            else
                break;
        }
        if (*p != '+' && *p != '-' && *p != '=')
            return 0;
        // Several actions can follow the same letters, as in g-w+x, and each works on the result
        // of the one before.
        while (*p == '+' || *p == '-' || *p == '=') {
            char action = *p++;
            // Copies and X look at the mode as it was before '=' cleared it.
            mode_t before = result;
            // Only permission bits are cleared, so the file type survives for the directory test
            // of X.
            if (action == '=')
                result &= ~(who ? who : 07777);
            mode_t bits = 0;
            // Multiplying by 0111 spreads the three copied bits over all classes, and the mask
            // below keeps the wanted ones. For g=u on 0750 the 7 becomes 0777, is cut to 0070, and
            // gives 0770.
            if (*p && strchr("ugo", *p)) {
                int shift = *p == 'u' ? 6 : *p == 'g' ? 3 : 0;
                bits = ((before >> shift) & 7) * 0111;
                p++;
            } else {
                for (; *p && strchr("rwxXst", *p); p++) {
                    switch (*p) {
                    case 'r': bits |= 0444; break;
                    case 'w': bits |= 0222; break;
                    case 'x': bits |= 0111; break;
                    // Adds execute only for a directory or where some class already had it, so a
                    // tree can be opened up without making plain files executable.
                    case 'X':
                        if (S_ISDIR(before) || (before & 0111))
                            bits |= 0111;
                        break;
                    case 's': bits |= 06000; break;
                    case 't': bits |= 01000; break;
                    }
                }
            }
            // Without letters the bits in the umask are left out: +w under a umask of 022 adds
            // write for the owner alone, while a+w adds it for everyone.
            bits &= who ? who : ~current_umask() & 07777;
            if (action == '-')
                result &= ~bits;
            else
                result |= bits;
        }
        // Whatever stands after the last action must be a comma or the end, so u+rz is refused.
        if (*p && *p != ',')
            return 0;
    }
    *mode = result;
    return 1;
}

// ---- the seen-inode table, copy_path, walk_tree ----

#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/strings.h"
#include "support/wrappers.h"
#include "support/running.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// An inode number is unique only within its device, so both parts are needed to identify a file.
struct inode_key {
    uint64_t ino, dev;
    bool operator==(const inode_key &o) const { return ino == o.ino && dev == o.dev; }
};
struct inode_key_hash {
    // Different keys may share a hash value; the comparison in inode_key still tells them apart.
    size_t operator()(const inode_key &k) const { return std::hash<uint64_t>()(k.ino * 31 + k.dev); }
};
// Grows with the copy: every copied file enters it.
std::unordered_map<inode_key, std::string, inode_key_hash> *inode_table;

inode_key key_of(const struct stat *st)
{
    return {uint64_t(st->st_ino), uint64_t(st->st_dev)};
}

} // namespace

// Null means not seen, and an empty string means seen without a name, as for directories the copy
// has made. The pointer belongs to the table and ends with the entry or with inode_table_clear.
const char *inode_seen_name(const struct stat *st)
{
    if (!inode_table)
        return nullptr;
    auto it = inode_table->find(key_of(st));
    return it == inode_table->end() ? nullptr : it->second.c_str();
}

// The table is made on first use. A second call for the same file replaces the name, and a null
// name is stored as an empty string.
void inode_remember(const struct stat *st, const char *name)
{
    if (!inode_table)
        inode_table = new std::unordered_map<inode_key, std::string, inode_key_hash>;
    (*inode_table)[key_of(st)] = name ? name : "";
}

// Pointers from inode_seen_name are invalid after this. The next inode_remember starts a new
// table.
void inode_table_clear()
{
    delete inode_table;
    inode_table = nullptr;
}

// The first character that is not a space or tab decides. The rest of the line is read away so
// that it does not answer the next question, and the end of the input counts as no.
bool ask_yes_no()
{
    int ch;
    do
        ch = getchar();
    while (ch == ' ' || ch == '\t');
    bool yes = ch == 'y' || ch == 'Y';
    while (ch != '\n' && ch != EOF)
        ch = getchar();
    return yes;
}

bool path_is_directory(const char *path, bool follow)
{
    struct stat st;
    return (follow ? stat(path, &st) : lstat(path, &st)) == 0 && S_ISDIR(st.st_mode);
}

// The text lives in a static buffer that the next call overwrites, so a caller that needs two
// results at once must copy the first.
const char *mode_to_string(mode_t mode)
{
    static char text[11];
    static const char types[] = "?pc?d?b?-?l?s???";
    // Positions 3 and 4 are the capitals for a special bit without execute, and two further on
    // stand the small letters for one with execute. Mode 04755 ends up as rwsr-xr-x, and 04644 as
    // rwSr--r--.
    static const char letters[] = "rwxSTst";
    text[0] = types[(mode >> 12) & 15];
    for (int who = 0; who < 3; who++) {
        unsigned bits = (mode >> (6 - 3 * who)) & 7;
        text[1 + 3 * who] = bits & 4 ? 'r' : '-';
        text[2 + 3 * who] = bits & 2 ? 'w' : '-';
        char x = bits & 1 ? 'x' : '-';
        // set-user-id, set-group-id and sticky take the x place of their class
        if (mode & (04000 >> who))
            x = letters[(who == 2 ? 4 : 3) + (bits & 1 ? 2 : 0)];
        text[3 + 3 * who] = x;
    }
    text[10] = '\0';
    return text;
}

namespace {

// The destination is in the way: 1 when it was removed and the caller may retry, 0 when
// the user declined, -1 after reporting the failure that led here (saved_errno).
int offer_replacement(const char *dest, int flags, int saved_errno)
{
    // Without copy_interactive the destination is removed with no question asked.
    if (flags & copy_interactive) {
        fprintf(stderr, "%s: overwrite '%s'? ", current_applet, dest);
        fflush(stderr);
        if (!ask_yes_no())
            return 0;
    }
    if (unlink(dest) == 0)
        return 1;
    // The question and the unlink may have changed errno, so the caller's value is put back and
    // the message names the failure that came first.
    errno = saved_errno;
    report_error_with_errno("can't create '%s'", dest);
    return -1;
}

// Through fd when one is open: no path lookups.
void preserve_attributes(const char *dest, const struct stat *st, int fd = -1)
{
    // Both times whole: a copy that looked older than its source would be made again.
    struct timespec times[2] = {st->st_atim, st->st_mtim};
    if (fd >= 0 ? futimens(fd, times) : utimensat(AT_FDCWD, dest, times, 0))
        report_error_with_errno("can't preserve %s of '%s'", "times", dest);
    mode_t mode = st->st_mode;
    // Comes before the mode is set, because a change of owner can clear the set-id bits. When the
    // owner can't be kept, those bits are dropped so that they do not act for somebody else.
    // Failures here are reported but do not change the result of the copy.
    if (fd >= 0 ? fchown(fd, st->st_uid, st->st_gid) : chown(dest, st->st_uid, st->st_gid)) {
        mode &= ~(S_ISUID | S_ISGID);
        report_error_with_errno("can't preserve %s of '%s'", "ownership", dest);
    }
    if (fd >= 0 ? fchmod(fd, mode & 07777) : chmod(dest, mode & 07777))
        report_error_with_errno("can't preserve %s of '%s'", "permissions", dest);
}

// Makes or reuses the destination directory, copies the entries through copy_path, and sets mode
// and attributes last. One failing entry makes the result -1 but does not stop the others. dest_st
// is filled in only when dest_exists.
int copy_directory(const char *source, const char *dest, const struct stat *st, bool dest_exists,
                   const struct stat *dest_st, int flags)
{
    if (!(flags & copy_recurse)) {
        report_error("omitting directory '%s'", source);
        return -1;
    }
    // Directories made by the copy are in the table. Copying a into a/b creates b, finds it again
    // while reading a, and stops there instead of nesting without end.
    if (inode_seen_name(st)) {
        report_error("recursion detected, omitting directory '%s'", source);
        return -1;
    }
    mode_t mask = current_umask();
    mode_t mode = st->st_mode & 07777;
    if (!(flags & copy_preserve))
        mode &= ~mask;
    struct stat made;
    if (dest_exists) {
        if (!S_ISDIR(dest_st->st_mode)) {
            report_error("target '%s' is not a directory", dest);
            return -1;
        }
        made = *dest_st;
    } else {
        // The owner gets full access for the time of the copy, as a source mode such as 0555 would
        // keep the entries from being created; the chmod after the loop sets the intended mode.
        if (mkdir(dest, mode | 0700)) {
            report_error_with_errno("can't create directory '%s'", dest);
            return -1;
        }
        if (lstat(dest, &made)) {
            report_error_with_errno("can't stat '%s'", dest);
            return -1;
        }
    }
    // Must happen before the source is read, or the new directory could be met as an ordinary
    // entry. Having no name, it is not taken for a file to link to.
    inode_remember(&made, nullptr);
    int result = 0;
    DIR *dir = opendir(source);
    if (!dir) {
        report_error_with_errno("can't open '%s'", source);
        result = -1;
    } else {
        struct dirent *entry;
        while ((entry = readdir(dir)) != nullptr) {
            char *from = join_path_skip_dots(source, entry->d_name);
            if (!from)
                continue;
            char *to = join_path(dest, entry->d_name);
            // copy_follow_top holds for the operand alone, so links found inside the tree are not
            // followed because of it.
            if (copy_path(from, to, flags & ~copy_follow_top) < 0)
                result = -1;
            free(from);
            free(to);
        }
        closedir(dir);
        // A directory that was there before keeps the mode it had.
        if (!dest_exists && chmod(dest, st->st_mode & 07777 & ~mask)) {
            report_error_with_errno("can't preserve %s of '%s'", "permissions", dest);
            result = -1;
        }
    }
    // Done after the entries are written, since each new entry changes the modification time of
    // the directory.
    if (flags & copy_preserve)
        preserve_attributes(dest, st);
    return result;
}

// Tries the link, removes what is in the way after the first failure, and tries once more; the
// second failure is final.
int make_link(const char *target, const char *dest, bool hard)
{
    for (int tries = 0;; tries++) {
        if ((hard ? link(target, dest) : symlink(target, dest)) == 0)
            return 0;
        if (tries)
            break;
        // The flags are passed as 0, so the old entry is removed without a question.
        int r = offer_replacement(dest, 0, errno);
        if (r <= 0)
            return r;
    }
    report_error_with_errno("can't create link '%s'", dest);
    return -1;
}

// Copies the contents into a newly created file, or links to an earlier copy when the same inode
// was copied before and links are not being followed. A declined question returns 0 like a
// finished copy.
int copy_file_data(const char *source, const char *dest, const struct stat *st, int flags)
{
    if (!(flags & (copy_follow | copy_follow_top))) {
        const char *earlier = inode_seen_name(st);
        if (earlier && *earlier) {
            // The same source given twice: its copy is already there.
            struct stat there, first;
            // When dest already is the first copy there is nothing to do. Without this test the
            // link would fail, dest would be unlinked, and the retry would have nothing left to
            // link to.
            if (strcmp(earlier, dest) == 0 ||
                (lstat(dest, &there) == 0 && lstat(earlier, &first) == 0 &&
                 there.st_ino == first.st_ino && there.st_dev == first.st_dev))
                return 0;
            for (int tries = 0;; tries++) {
                if (link(earlier, dest) == 0)
                    return 0;
                if (tries)
                    break;
                int r = offer_replacement(dest, flags, errno);
                if (r <= 0)
                    return r;
            }
            report_error_with_errno("can't create link '%s'", dest);
            return -1;
        }
        inode_remember(st, dest);
    }
    // The source is opened before the destination is touched, so an unreadable source does not
    // cost the user the old file.
    int in = open_or_report(source, O_RDONLY);
    if (in < 0)
        return -1;
    mode_t mode = S_ISREG(st->st_mode) ? st->st_mode & 07777 : 0666;
    // Without preservation the copy belongs to whoever copies: set-id bits are put back only
    // for the owner or group the source had, never handed to another (a root copy of a user's
    // set-user-id program is not set-user-id root).
    mode_t set_id = flags & copy_preserve ? 0 : mode & (S_ISUID | S_ISGID);
    mode &= ~set_id;
    // O_EXCL makes sure that a new file is created: an existing one is not overwritten in place,
    // and a link at dest is not written through. What is there has to be unlinked first, so other
    // hard links to it keep their contents.
    int out = open(dest, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (out < 0) {
        int r = offer_replacement(dest, flags, errno);
        if (r <= 0) {
            close(in);
            return r;
        }
        out = open3_or_report(dest, O_WRONLY | O_CREAT | O_EXCL, mode);
        if (out < 0) {
            close(in);
            return -1;
        }
    }
    int result = copy_fd_to_eof(in, out) < 0 ? -1 : 0;
    close(in);
    struct stat made;
    if (set_id && fstat(out, &made) == 0) {
        if (made.st_uid != st->st_uid)
            set_id &= ~S_ISUID;
        if (made.st_gid != st->st_gid)
            set_id &= ~S_ISGID;
        // Starts from the mode the file really got, so what the umask took away stays away. A
        // source of 04755 copied by its owner under umask 022 is created as 0755 and becomes 04755
        // here.
        if (set_id && fchmod(out, (made.st_mode & 07777) | set_id))
            report_error_with_errno("can't preserve %s of '%s'", "permissions", dest);
    }
    // Waits until the data is written, as writing would change the modification time again.
    if (S_ISREG(st->st_mode) && (flags & copy_preserve))
        preserve_attributes(dest, st, out);
    // Some file systems report a failed write only at close, so the copy counts as good only after
    // this.
    if (close(out)) {
        report_error_with_errno("error writing to '%s'", dest);
        result = -1;
    }
    return result;
}

// Recreates links, devices, FIFOs and sockets as such instead of reading them. An existing
// destination is removed first, because neither symlink nor mknod replaces one.
int copy_special(const char *source, const char *dest, const struct stat *st, bool dest_exists,
                 int flags)
{
    if (dest_exists) {
        int r = offer_replacement(dest, flags, EEXIST);
        if (r <= 0)
            return r;
    }
    if (S_ISLNK(st->st_mode)) {
        char *target = readlink_or_report(source);
        if (!target)
            return 0;
        int r = symlink(target, dest);
        free(target);
        if (r) {
            report_error_with_errno("can't create symlink '%s'", dest);
            return -1;
        }
        // lchown changes the link itself; chown would follow it and change the owner of the
        // target.
        if ((flags & copy_preserve) && lchown(dest, st->st_uid, st->st_gid))
            report_error_with_errno("can't preserve %s of '%s'", "ownership", dest);
        if (flags & copy_preserve) {
            struct timespec times[2] = {st->st_atim, st->st_mtim};
            utimensat(AT_FDCWD, dest, times, AT_SYMLINK_NOFOLLOW);
        }
        return 0;
    }
    if (S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode) || S_ISFIFO(st->st_mode) ||
        S_ISSOCK(st->st_mode)) {
        // st_mode carries the file type together with the permissions, so one call serves all four
        // kinds; st_rdev matters only for devices.
        if (mknod(dest, st->st_mode, st->st_rdev)) {
            report_error_with_errno("can't create '%s'", dest);
            return -1;
        }
        if (flags & copy_preserve)
            preserve_attributes(dest, st);
        return 0;
    }
    report_error("unrecognized file '%s' with mode %x", source, unsigned(st->st_mode));
    return -1;
}

} // namespace

// Examines source and destination, then hands over by kind. The result is 0 when the copy was made
// or the user declined it, and -1 after a reported failure.
int copy_path(const char *source, const char *dest, int flags)
{
    struct stat st, dest_st;
    bool follow = flags & (copy_follow | copy_follow_top);
    bool linking = flags & (copy_hard_link | copy_symlink);
    // A symbolic link may point at something that does not exist, so a failed stat does not
    // prevent linking. A hard link to a missing file fails in make_link and is reported there.
    if ((follow ? stat(source, &st) : lstat(source, &st)) != 0) {
        if (linking)
            return make_link(source, dest, flags & copy_hard_link);
        report_error_with_errno("can't stat '%s'", source);
        return -1;
    }
    // lstat makes a dangling link at dest count as existing, so that it is dealt with and not
    // written through.
    bool dest_exists = lstat(dest, &dest_st) == 0;
    if (!dest_exists && errno != ENOENT) {
        report_error_with_errno("can't stat '%s'", dest);
        return -1;
    }
    // Has to precede the steps that remove the destination, or a file copied onto itself or onto a
    // hard link of itself could be lost.
    if (dest_exists && dest_st.st_dev == st.st_dev && dest_st.st_ino == st.st_ino) {
        report_error("'%s' and '%s' are the same file", source, dest);
        return -1;
    }
    // Directories come before the linking case, so with a link flag the directory tree is made
    // anew and only the files in it become links.
    if (S_ISDIR(st.st_mode))
        return copy_directory(source, dest, &st, dest_exists, &dest_st, flags);
    if (linking)
        return make_link(source, dest, flags & copy_hard_link);
    // Without copy_recurse a device or FIFO is read like a file and its contents are copied; with
    // it the node itself is recreated. A link that is not followed goes to copy_special either
    // way.
    if (S_ISREG(st.st_mode) || (!(flags & copy_recurse) && !S_ISLNK(st.st_mode)))
        return copy_file_data(source, dest, &st, flags);
    return copy_special(source, dest, &st, dest_exists, flags);
}

namespace {

// Opens the directory name (relative to parent_fd) that was examined as *st; a directory
// swapped for a link or another directory since then is refused with ELOOP/ENOTDIR/ESTALE.
DIR *open_examined_dir(int parent_fd, const char *name, const struct stat *st, bool follow)
{
    // With O_NOFOLLOW a link at the name makes the open fail, unless the caller asked for links to
    // be followed.
    int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return nullptr;
    struct stat now;
    DIR *dir = nullptr;
    if (fstat(fd, &now) || now.st_dev != st->st_dev || now.st_ino != st->st_ino)
        errno = ESTALE;
    else
        dir = fdopendir(fd);
    if (!dir) {
        // close may change errno, and callers report the reason for the failed open from it. On
        // success the descriptor belongs to the DIR and closedir releases it.
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return dir;
}

// Calls visit(dir_fd, name, d_type) for every entry but "." and "..", with path extended by the
// name.
template <typename visit_fn> void for_each_entry(DIR *dir, std::string &path, visit_fn visit)
{
    // One string serves the whole walk. A path "a" becomes "a/b" for the visit and is cut back to
    // "a" before the next entry, while "a/" gets no second slash.
    size_t base = path.size();
    struct dirent *entry;
    while ((entry = readdir(dir)) != nullptr) {
        const char *n = entry->d_name;
        if (n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2])))
            continue;
        if (path.empty() || path.back() != '/')
            path += '/';
        path += n;
        visit(dirfd(dir), n, entry->d_type);
        path.resize(base);
    }
}

// The settings shared by all levels of one walk, passed down by reference; ancestors is the one
// member that changes on the way.
struct walk_request {
    int flags;
    walk_callback file_cb;
    walk_callback dir_cb;
    walk_callback descend_cb;
    void *data;
    // The directories being walked, outermost first: a followed link back to one of them
    // would walk forever.
    std::vector<std::pair<dev_t, ino_t>> ancestors;
};

// A linear search is enough, as the list is only as long as the walk is deep.
bool is_ancestor(const walk_request &req, const struct stat &st)
{
    for (const auto &a : req.ancestors)
        if (a.first == st.st_dev && a.second == st.st_ino)
            return true;
    return false;
}

// Visits one entry and, for a directory, its contents, giving 1 for success and 0 when something
// in it failed. System calls use name relative to parent_fd, while path serves callbacks and
// messages. A missing callback counts as success.
int walk_at(int parent_fd, const char *name, std::string &path, walk_request &req, int depth,
            unsigned char d_type)
{
    struct stat st;
    int flags = req.flags;
    bool follow = (flags & walk_follow) || ((flags & walk_follow_top) && depth == 0);
    // Saves a stat call when the entry's type is already known; the callback then gets a struct in
    // which only the file type is set. Directories, unknown types and links to be followed still
    // need the real stat.
    if ((flags & walk_type_only) && d_type != DT_UNKNOWN && d_type != DT_DIR &&
        !(follow && d_type == DT_LNK)) {
        memset(&st, 0, sizeof st);
        st.st_mode = DTTOIF(d_type);
        return req.file_cb ? req.file_cb(path.c_str(), &st, req.data, depth) : 1;
    }
    if (fstatat(parent_fd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        // A followed link whose target is missing gives ENOENT; the second call looks at the link
        // itself, and the callback gets that.
        if ((flags & walk_dangling) && errno == ENOENT &&
            fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            return req.file_cb ? req.file_cb(path.c_str(), &st, req.data, depth) : 1;
        goto failed;
    }
    if (!S_ISDIR(st.st_mode))
        return req.file_cb ? req.file_cb(path.c_str(), &st, req.data, depth) : 1;
    if (!(flags & walk_recurse))
        return req.dir_cb ? req.dir_cb(path.c_str(), &st, req.data, depth) : 1;
    // Only followed links can lead back up, so the check is tied to walk_follow. The loop is
    // reported unless the walk is quiet, and it makes the result 0.
    if ((flags & walk_follow) && is_ancestor(req, st)) {
        if (!(flags & walk_quiet))
            report_error("'%s': file system loop", path.c_str());
        return 0;
    }
    if (!(flags & walk_dir_after) && req.dir_cb) {
        int r = req.dir_cb(path.c_str(), &st, req.data, depth);
        if (r == 0)
            goto failed;
        // A 2 from dir_cb leaves out the contents of this directory without counting as a failure.
        if (r == 2)
            return 1;
    }
    // When descend_cb returns 0 the directory is not opened, but with walk_dir_after its dir_cb is
    // still called further down.
    if (!req.descend_cb || req.descend_cb(path.c_str(), &st, req.data, depth)) {
        DIR *dir = open_examined_dir(parent_fd, name, &st, follow);
        if (!dir)
            goto failed;
        // Kept apart from the return value of each visit, so a failing entry does not stop the
        // ones after it.
        int result = 1;
        // The directory is on the list only while its entries are visited. The same directory
        // reached through two links side by side is therefore walked twice and not taken for a
        // loop.
        req.ancestors.emplace_back(st.st_dev, st.st_ino);
        for_each_entry(dir, path, [&](int fd, const char *n, unsigned char type) {
            if (!walk_at(fd, n, path, req, depth + 1, type))
                result = 0;
        });
        req.ancestors.pop_back();
        closedir(dir);
        // Runs after the entries were visited and the directory was closed, so a callback that
        // removes the directory finds it finished.
        if ((flags & walk_dir_after) && req.dir_cb && !req.dir_cb(path.c_str(), &st, req.data, depth))
            goto failed;
        return result;
    }
    if ((flags & walk_dir_after) && req.dir_cb && !req.dir_cb(path.c_str(), &st, req.data, depth))
        goto failed;
    return 1;
failed:
    if (!(flags & walk_quiet))
        report_errno_for(path.c_str());
    return 0;
}

} // namespace

int walk_tree(const char *path, int flags, walk_callback file_cb, walk_callback dir_cb, void *data,
              int depth)
{
    // A null descend_cb lets the walk enter every directory it meets.
    return walk_tree_pruned(path, flags, file_cb, dir_cb, nullptr, data, depth);
}

// The start depth comes from the caller. walk_follow_top acts only at depth 0, so a start with
// another value does not follow a link given as the path.
int walk_tree_pruned(const char *path, int flags, walk_callback file_cb, walk_callback dir_cb,
                     walk_callback descend_cb, void *data, int depth)
{
    std::string text = path;
    walk_request req = {flags, file_cb, dir_cb, descend_cb, data, {}};
    return walk_at(AT_FDCWD, path, text, req, depth, DT_UNKNOWN);
}

namespace {

// fmt must take two strings, the applet name and then the path. The question goes to stderr and
// the answer is read from standard input.
bool remove_question(const char *fmt, const char *path)
{
    fprintf(stderr, fmt, current_applet, path);
    fflush(stderr);
    return ask_yes_no();
}

// Asked once and remembered, as remove_at needs the answer again for many entries.
bool stdin_is_terminal()
{
    static int answer = -1;
    if (answer < 0)
        answer = isatty(0);
    return answer;
}

// Removes name (relative to parent_fd); path is the same entry as the user knows it. d_type is
// the directory entry's type (DT_UNKNOWN for an operand).
int remove_at(int parent_fd, const char *name, std::string &path, int flags,
              unsigned char d_type = DT_UNKNOWN)
{
    struct stat st;
    bool force = flags & remove_force, interactive = flags & remove_interactive;
    // No question can come up for a non-directory: unlink at once, as the stat would only
    // tell what the entry already says. Any failure (a directory swapped in meanwhile gives
    // EISDIR) takes the long way, which reports it.
    if (d_type != DT_UNKNOWN && d_type != DT_DIR && !interactive &&
        (force || d_type == DT_LNK || !stdin_is_terminal())) {
        if (unlinkat(parent_fd, name, 0) == 0 || (force && errno == ENOENT))
            return 0;
    }
    if (fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            if (force)
                return 0;
            report_error_with_errno("can't remove '%s'", path.c_str());
        } else {
            report_error_with_errno("can't stat '%s'", path.c_str());
        }
        return -1;
    }
    // A question about write protection needs somebody to answer it, so it is raised only when
    // standard input is a terminal and remove_force is not given.
    bool protected_file = !force && stdin_is_terminal() && faccessat(parent_fd, name, W_OK, 0) != 0;
    if (!S_ISDIR(st.st_mode)) {
        // faccessat follows a link and tests its target, which says nothing about removing the
        // link, so links are left out of the protection question. Answering no counts as success.
        if ((interactive || (protected_file && !S_ISLNK(st.st_mode))) &&
            !remove_question("%s: remove '%s'? ", path.c_str()))
            return 0;
        if (unlinkat(parent_fd, name, 0)) {
            report_error_with_errno("can't remove '%s'", path.c_str());
            return -1;
        }
        return 0;
    }
    if (!(flags & remove_recursive)) {
        report_error("%s: is a directory", path.c_str());
        return -1;
    }
    if ((interactive || protected_file) &&
        !remove_question("%s: descend into directory '%s'? ", path.c_str()))
        return 0;
    // Whatever stands at the name now must be the directory examined (and asked about).
    DIR *dir = open_examined_dir(parent_fd, name, &st, false);
    if (!dir) {
        report_error_with_errno("can't open '%s'", path.c_str());
        return -1;
    }
    int result = 0;
    for_each_entry(dir, path, [&](int fd, const char *n, unsigned char type) {
        if (remove_at(fd, n, path, flags, type) < 0)
            result = -1;
    });
    if (closedir(dir)) {
        report_error_with_errno("can't close '%s'", path.c_str());
        result = -1;
    }
    // By now the contents are dealt with, so declining keeps only the directory itself.
    if (interactive && !remove_question("%s: remove directory '%s'? ", path.c_str()))
        return result;
    // An entry that was declined or could not be removed is still inside; the directory is then
    // not empty, and this call fails and is reported.
    if (unlinkat(parent_fd, name, AT_REMOVEDIR)) {
        report_error_with_errno("can't remove '%s'", path.c_str());
        return -1;
    }
    return result;
}

} // namespace

// The string is a second copy that grows and shrinks for messages during the walk, while path
// itself names the operand.
int remove_path(const char *path, int flags)
{
    std::string text = path;
    return remove_at(AT_FDCWD, path, text, flags);
}

// Creates path, and with mkdir_parents the missing directories above it. A mode of -1 leaves the
// permissions to the umask.
int mkdir_with_parents(const char *path, int mode, int flags)
{
    if (strcmp(path, ".") == 0)
        return 0;
    bool parents = flags & mkdir_parents;
    if (parents) {
        std::string part = path;
        mode_t saved = umask(0);
        // Parents get write and search permission for the owner whatever the umask says, or the
        // next level could not be created inside them. Under umask 0777 the mask becomes 0477 and
        // a parent is made with 0300. The last component is made under the saved mask.
        umask(saved & ~mode_t(0300));
        // Starts at 1 to step over a leading slash. For a//b/c/ it creates a and then a//b, passes
        // over the second slash, and stops at the last one, leaving c to the mkdir after the loop.
        for (size_t at = part.find('/', 1); at != std::string::npos; at = part.find('/', at + 1)) {
            if (part[at - 1] == '/')
                continue;
            std::string leading = part.substr(0, at);
            size_t rest = part.find_first_not_of('/', at);
            if (rest == std::string::npos)
                break;  // only trailing slashes follow: this is the last component
            // A parent that already exists is fine, also as a link to a directory; a file in its
            // place is an error.
            if (mkdir(leading.c_str(), 0777) && !((errno == EEXIST || errno == EISDIR) &&
                                                  path_is_directory(leading.c_str(), true))) {
                // The umask belongs to the whole process, so it has to be restored on this way out
                // as well.
                int saved_errno = errno;
                umask(saved);
                errno = saved_errno;
                report_error_with_errno("can't %s directory '%s'", "create", leading.c_str());
                return -1;
            }
        }
        umask(saved);
    }
    if (mkdir(path, 0777)) {
        // With mkdir_parents an existing directory is no error, and a given mode is still applied
        // to it below.
        if (!(parents && errno == EEXIST && path_is_directory(path, true))) {
            report_error_with_errno("can't %s directory '%s'", "create", path);
            return -1;
        }
    }
    // mkdir would have its mode cut by the umask, so the requested one is set exactly by a
    // separate chmod.
    if (mode != -1 && chmod(path, mode_t(mode))) {
        report_error_with_errno("can't %s directory '%s'", "set permissions of", path);
        return -1;
    }
    return 0;
}
