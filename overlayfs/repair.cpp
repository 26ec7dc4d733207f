// Repair at mount of what a daemon killed between two steps of a change left
// on the source, and the journal of the changes that need one.
#include "vantreel.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

static const char journal_prefix[] = ".vtrxn.j";

static bool source_has(const std::string& path, struct stat* st = nullptr)
{
    struct stat tmp;
    return fstatat(source_root_fd, source_relative_path(path.c_str()), st ? st : &tmp, AT_SYMLINK_NOFOLLOW) == 0;
}

static bool rename_in_source(const std::string& from, const std::string& to)
{
    return renameat(source_root_fd, source_relative_path(from.c_str()), source_root_fd,
                    source_relative_path(to.c_str())) == 0;
}

static void remove_from_source(const std::string& path, int flags = 0)
{
    unlinkat(source_root_fd, source_relative_path(path.c_str()), flags);
}

static void repaired(const char* what, const std::string& path)
{
    fprintf(stderr, "vantreel: repair: %s %s\n", what, path.c_str());
}

// A journal names a change and its paths (objects old and new, their records,
// the link node whose name the change replaces), NUL-separated; written whole
// under a temporary name first, so a journal that exists is complete.
int journal_begin(char kind, const char* const paths[journal_paths], char* journal_path)
{
    journal_path[0] = 0;
    std::string text(1, kind);
    text.push_back(0);
    for (int i = 0; i < journal_paths; i++) {
        text += paths[i];
        text.push_back(0);
    }
    char temp[64];
    snprintf(temp, sizeof temp, ".vtrxn.t%ld", static_cast<long>(gettid()));
    int fd = open_internal_file(temp, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0)
        return fd == -EMEDIUMTYPE ? -EIO : fd;
    int err = 0;
    ssize_t w = write(fd, text.data(), text.size());
    if (w < 0)
        err = -errno;
    else if (static_cast<size_t>(w) != text.size())
        err = -EIO;
    if (close(fd) < 0 && !err)
        err = -errno;
    snprintf(journal_path, RECORD_BUF, "%s%ld", journal_prefix, static_cast<long>(gettid()));
    if (!err && renameat(source_root_fd, temp, source_root_fd, journal_path) < 0)
        err = -errno;
    if (err) {
        unlinkat(source_root_fd, temp, 0);
        journal_path[0] = 0;
    }
    return err;
}

void journal_end(const char* journal_path)
{
    if (journal_path[0])
        unlinkat(source_root_fd, journal_path, 0);
}

// A journal's path, made safe to act on: the directory that holds its last
// component, reached below the root one real directory at a time (never
// through a symbolic link), and that component. Whoever wrote the journal,
// nothing it names lies outside the source.
namespace {
struct journal_entry {
    int dir = -1;
    std::string leaf;
    ~journal_entry()
    {
        if (dir >= 0 && dir != source_root_fd)
            close(dir);
    }
};
}  // namespace

static bool reach_journal_entry(const std::string& path, journal_entry& e)
{
    if (!source_path_is_sound(path.c_str()))
        return false;
    size_t from = 1;
    e.dir = source_root_fd;
    for (;;) {
        size_t slash = path.find('/', from);
        if (slash == std::string::npos) {
            e.leaf = path.substr(from);
            return true;
        }
        std::string part = path.substr(from, slash - from);
        int next = openat(e.dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (e.dir != source_root_fd)
            close(e.dir);
        e.dir = next;
        if (next < 0)
            return false;
        from = slash + 1;
    }
}

static bool entry_exists(const journal_entry& e, struct stat* st = nullptr)
{
    struct stat tmp;
    return fstatat(e.dir, e.leaf.c_str(), st ? st : &tmp, AT_SYMLINK_NOFOLLOW) == 0;
}

// The record a journal names for an object is the one that object has: any
// other path is no record of this change.
static bool is_record_of(const std::string& record, const std::string& object)
{
    if (record.empty())
        return true;
    char name[RECORD_BUF];
    for (bool is_dir : {false, true})
        if (record_file_name_of(name, object.c_str(), is_dir) == 0 && record == name)
            return true;
    return false;
}

static void journal_busted(const char* name)
{
    fprintf(stderr, "HCB /%s got busted\n", name);
}

// Completes the change a journal names, from what the source shows of it.
// A link node whose name the change replaced is noted in released.
static void replay_journal(const char* name, std::vector<std::string>& released)
{
    int fd = open_internal_file(name, O_RDONLY);
    if (fd < 0) {
        if (fd == -EMEDIUMTYPE) {
            journal_busted(name);
            unlinkat(source_root_fd, name, 0);
        }
        return;
    }
    char buf[5 * RECORD_BUF];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    std::vector<std::string> f;
    for (ssize_t i = 0, from = 0; n > 0 && i < n; i++) {
        if (buf[i] == 0) {
            f.emplace_back(buf + from, static_cast<size_t>(i - from));
            from = i + 1;
        }
    }
    journal_entry old_obj, new_obj, old_rec, new_rec;
    bool sound = f.size() == 1 + journal_paths && f[0].size() == 1 && reach_journal_entry(f[1], old_obj) &&
                 reach_journal_entry(f[2], new_obj) && is_record_of(f[3], f[1]) && is_record_of(f[4], f[2]) &&
                 (f[3].empty() || reach_journal_entry(f[3], old_rec)) &&
                 (f[4].empty() || reach_journal_entry(f[4], new_rec)) &&
                 (f[5].empty() || is_link_node_data_path(f[5].c_str()));
    if (!sound) {
        journal_busted(name);
    } else {
        bool moved = !entry_exists(old_obj);
        if (moved && !f[5].empty())
            released.push_back(f[5]);
        switch (f[0][0]) {
        case JOURNAL_RECORD_MOVES:
            if (moved && old_rec.dir >= 0 && new_rec.dir >= 0 && entry_exists(old_rec) &&
                renameat(old_rec.dir, old_rec.leaf.c_str(), new_rec.dir, new_rec.leaf.c_str()) == 0)
                repaired("record moved after its object to", f[4]);
            break;
        case JOURNAL_RECORD_DROPS:
            if (moved && new_rec.dir >= 0 && entry_exists(new_rec) &&
                unlinkat(new_rec.dir, new_rec.leaf.c_str(), 0) == 0)
                repaired("record of a replaced name dropped:", f[4]);
            break;
        case JOURNAL_DIR_REPLACES: {
            struct stat st;
            // The target's record stepped out (or is gone), so an empty target
            // is replaced: the rename is completed; a full one would have
            // failed it, and the sweep puts its record back.
            if (!moved && entry_exists(new_obj, &st) && S_ISDIR(st.st_mode) &&
                unlinkat(new_obj.dir, new_obj.leaf.c_str(), AT_REMOVEDIR) == 0 &&
                renameat(old_obj.dir, old_obj.leaf.c_str(), new_obj.dir, new_obj.leaf.c_str()) == 0) {
                moved = true;
                repaired("directory rename completed:", f[2]);
            }
            // Done, the stepped-out record of the replaced target goes.
            char beside[RECORD_BUF];
            journal_entry out;
            if (moved && record_file_name_of(beside, f[2].c_str(), false) == 0 && reach_journal_entry(beside, out)) {
                hcb_record r;
                if (record_read_file(beside, &r) == 0 && S_ISDIR(r.mode) &&
                    unlinkat(out.dir, out.leaf.c_str(), 0) == 0)
                    repaired("record of a replaced directory dropped:", beside);
            }
            break;
        }
        default:
            break;
        }
    }
    unlinkat(source_root_fd, name, 0);
}

namespace {
struct sweep_state {
    std::map<std::string, unsigned> names_of_node;  // node data path -> names found
    std::vector<std::string> node_files;            // ".vtrxd.N" and ".vtrxn.N" at the root
    bool node_being_made;                           // a node record at the root lacks its data
};
}  // namespace

static bool digits_only(const char* p)
{
    if (!*p)
        return false;
    for (; *p; p++)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

static std::string join(const std::string& dir, const std::string& name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// One record beside objects in dir: kept, completed or dropped.
static void sweep_record(const std::string& dir, const std::string& name, sweep_state& s)
{
    std::string record_path = join(dir, name);
    std::string object = join(dir, name.substr(7));
    struct stat st;
    bool has_object = source_has(object, &st);
    // A redirect's name is an empty placeholder, or holds the data of a node
    // being made: the record of any other file with data is in its place.
    if (has_object && S_ISREG(st.st_mode) && st.st_size > 0 && !s.node_being_made)
        return;
    hcb_record r;
    if (record_read_file(record_path.c_str(), &r) != 0)
        return;  // a damaged one was dropped by the reader
    if (r.mode != REDIRECT_MODE) {
        // A directory's record lives inside it. One of a directory's type
        // beside it stepped out for an rmdir or rename that did not happen:
        // it goes back in, unless the directory has one of its own.
        std::string inside = join(object, ".vtrxl.");
        if (has_object && S_ISDIR(st.st_mode) && S_ISDIR(r.mode) && !source_has(inside) &&
            rename_in_source(record_path, inside)) {
            repaired("directory record put back into", object);
            return;
        }
        // Any other one beside a directory is an old one.
        if (!has_object || S_ISDIR(st.st_mode)) {
            remove_from_source(record_path);
            repaired("record without its object dropped:", record_path);
        }
        return;
    }
    std::string node = r.target;
    std::string node_record = "/.vtrxn." + node.substr(8);
    if (!source_has(node)) {
        if (has_object && S_ISREG(st.st_mode) && source_has(node_record) && s.names_of_node[node] == 0 &&
            rename_in_source(object, node)) {
            // A link node being made: the data had not yet moved on.
            if (create_placeholder(object.c_str()) == 0) {
                s.names_of_node[node]++;
                repaired("link node completed for", object);
                return;
            }
            rename_in_source(node, object);
        }
        remove_from_source(record_path);
        repaired("redirect without its node dropped:", record_path);
        return;
    }
    if (!has_object) {
        if (create_placeholder(object.c_str()) != 0)
            return;
        repaired("name given back to its link node:", object);
    }
    s.names_of_node[node]++;
}

// The repair's own listing is no read a user made: where the source moves the
// directory's access time all the same (O_NOATIME refused, or a FUSE source,
// whose attributes the kernel may show from its cache), the time is put back.
static DIR* open_dir_keeping_atime(const std::string& dir, struct timespec times[2])
{
    const char* rel = source_relative_path(dir.c_str());
    DIR* d = open_source_dir(rel, O_NOATIME);
    if (!d && errno == EPERM)
        d = open_source_dir(rel, 0);
    struct stat st;
    times[0].tv_nsec = UTIME_OMIT;
    if (d && fstat(dirfd(d), &st) == 0) {
        times[0] = st.st_atim;
        times[1] = st.st_mtim;  // both: some sources drop a change of one alone
    }
    return d;
}

static void close_dir_keeping_atime(DIR* d, const struct timespec times[2])
{
    struct stat st;
    if (times[0].tv_nsec != UTIME_OMIT &&
        (!source_times_exact || (fstat(dirfd(d), &st) == 0 && (st.st_atim.tv_sec != times[0].tv_sec ||
                                                               st.st_atim.tv_nsec != times[0].tv_nsec))))
        futimens(dirfd(d), times);
    closedir(d);
}

static void sweep_dir(const std::string& dir, sweep_state& s, int depth)
{
    struct timespec times[2];
    DIR* d = open_dir_keeping_atime(dir, times);
    if (!d)
        return;
    std::vector<std::string> records, subdirs, drop;
    bool root = dir == "/";
    while (struct dirent* de = readdir(d)) {
        const char* n = de->d_name;
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0)
            continue;
        if (is_record_temp_name(n) || (root && strncmp(n, ".vtrxd.probe.", 13) == 0)) {
            drop.emplace_back(n);
        } else if (strncmp(n, ".vtrxl.", 7) == 0) {
            if (n[7])
                records.emplace_back(n);
        } else if (root && (strncmp(n, ".vtrxd.", 7) == 0 || strncmp(n, ".vtrxn.", 7) == 0) &&
                   digits_only(n + 7)) {
            s.node_files.emplace_back(n);
        } else if (!name_is_reserved(n) && (de->d_type == DT_DIR || de->d_type == DT_UNKNOWN)) {
            subdirs.emplace_back(n);
        }
    }
    close_dir_keeping_atime(d, times);
    for (const std::string& n : drop)
        remove_from_source(join(dir, n));
    for (const std::string& n : records)
        sweep_record(dir, n, s);
    if (depth > 4096)
        return;
    for (const std::string& n : subdirs) {
        struct stat st;
        std::string sub = join(dir, n);
        if (source_has(sub, &st) && S_ISDIR(st.st_mode))
            sweep_dir(sub, s, depth + 1);
    }
}

// Node data that no name reaches: kept under a name of its own rather than lost.
static void give_stranded_node_a_name(const std::string& node, const std::string& node_record)
{
    std::string dir = "/lost+found";
    struct stat st;
    if (!source_has(dir, &st)) {
        mkdirat(source_root_fd, source_relative_path(dir.c_str()), 0700);
        if (!source_has(dir, &st))
            return;
    }
    if (!S_ISDIR(st.st_mode))
        return;
    std::string name = join(dir, "node." + node.substr(8));
    if (source_has(name) || !rename_in_source(node, name))
        return;
    hcb_record r;
    if (record_read_file(node_record.c_str(), &r) == 0) {
        r.nlink = 1;
        record_file_name_of(r.path, name.c_str(), false);
        struct stat data;
        if (source_has(name, &data) && !record_fields_are_defaults(&r, &data))
            record_store_over(&r);
        remove_from_source(node_record);
    }
    repaired("link node without names kept as", name);
}

// released: nodes whose last name a rename may have replaced; without names
// they are freed.
static void settle_link_nodes(sweep_state& s, const std::vector<std::string>& released)
{
    std::map<std::string, bool> seen;
    for (const std::string& f : s.node_files)
        seen["/.vtrxd." + f.substr(7)] = true;
    for (const auto& entry : seen) {
        const std::string& node = entry.first;
        std::string node_record = "/.vtrxn." + node.substr(8);
        struct stat data;
        if (!source_has(node, &data)) {
            if (source_has(node_record)) {
                remove_from_source(node_record);
                repaired("link node record without data dropped:", node_record);
            }
            continue;
        }
        unsigned names = s.names_of_node[node];
        if (names == 0) {
            bool freed = false;
            for (const std::string& r : released)
                freed |= r == node;
            if (freed) {
                remove_from_source(node);
                remove_from_source(node_record);
                repaired("link node freed with its last name:", node);
            } else {
                give_stranded_node_a_name(node, node_record);
            }
            continue;
        }
        hcb_record r;
        int err = record_read_file(node_record.c_str(), &r);
        if (err == 0 && r.nlink == names)
            continue;
        if (err == NO_RECORD) {
            // Lost with its record: the defaults of its data, and the names counted.
            r.mode = source_keeps_mode ? data.st_mode : (data.st_mode & S_IFMT) | 0644;
            r.uid = data.st_uid;
            r.gid = data.st_gid;
            r.rdev = 0;
            r.target[0] = 0;
        } else if (err) {
            continue;
        }
        r.nlink = names;
        snprintf(r.path, RECORD_BUF, "%s", node_record.c_str());
        if (record_store_over(&r) == 0)
            repaired("link count set to the names found:", node_record);
    }
}

// Every mount: a daemon killed at any step, this one or one before it, leaves
// nothing that the view shows wrong or that keeps a directory from going.
void repair_source()
{
    struct timespec times[2];
    DIR* d = open_dir_keeping_atime("/", times);
    if (!d)
        return;
    std::vector<std::string> journals, node_records;
    while (struct dirent* de = readdir(d)) {
        if (strncmp(de->d_name, journal_prefix, sizeof journal_prefix - 1) == 0)
            journals.emplace_back(de->d_name);
        else if (strncmp(de->d_name, ".vtrxn.", 7) == 0 && digits_only(de->d_name + 7))
            node_records.emplace_back(de->d_name + 7);
    }
    close_dir_keeping_atime(d, times);
    // Journals first: the sweep would take a record that waits to follow its
    // object for one without.
    std::vector<std::string> released;
    for (const std::string& j : journals)
        replay_journal(j.c_str(), released);
    sweep_state s;
    s.node_being_made = false;
    for (const std::string& n : node_records)
        s.node_being_made |= !source_has("/.vtrxd." + n);
    sweep_dir("/", s, 0);
    settle_link_nodes(s, released);
}

#ifdef VANTREEL_CRASH_POINTS
static const char* crash_step;
static long crash_after = 1;

void crash_points_arm()
{
    static std::string step;
    const char* wanted = getenv("VANTREEL_CRASH_AT");
    if (!wanted || !*wanted)
        return;
    step = wanted;
    size_t colon = step.rfind(':');
    if (colon != std::string::npos) {
        crash_after = strtol(step.c_str() + colon + 1, nullptr, 10);
        step.resize(colon);
    }
    crash_step = step.c_str();
}

void crash_point(const char* step)
{
    static std::atomic<long> passed{0};
    if (crash_step && strcmp(step, crash_step) == 0 && ++passed >= crash_after) {
        fprintf(stderr, "vantreel: killed after step %s\n", step);
        kill(getpid(), SIGKILL);
    }
}
#endif
