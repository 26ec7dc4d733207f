// stat, df and du: file and filesystem status, filesystem usage, disk usage of trees.
#include "support/accounts.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/strings.h"
#include "support/sysinfo.h"
#include "support/wrappers.h"

#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// ---- stat ----

enum : uint32_t { stat_fs = 0x1, stat_terse = 0x2, stat_follow = 0x4, stat_format = 0x8 };

struct fs_type_name {
    uint32_t magic;
    const char *name;
};

// The entry with magic 0 ends the scan and also supplies the name for unmatched values, so it must
// stay last. Some filesystems have several magics and appear more than once.
const fs_type_name fs_type_names[] = {
    {0xADFF, "affs"},        {0x1CD1, "devpts"},     {0x137D, "ext"},
    {0xEF51, "ext2"},        {0xEF53, "ext2/ext3"},  {0x3153464A, "jfs"},
    {0x58465342, "xfs"},     {0xF995E849, "hpfs"},   {0x9660, "isofs"},
    {0x4000, "isofs"},       {0x4004, "isofs"},      {0x137F, "minix"},
    {0x138F, "minix (30 char.)"}, {0x2468, "minix v2"}, {0x2478, "minix v2 (30 char.)"},
    {0x4D44, "msdos"},       {0x4006, "fat"},        {0x564C, "novell"},
    {0x6969, "nfs"},         {0x9FA0, "proc"},       {0x517B, "smb"},
    {0x12FF7B4, "xenix"},    {0x12FF7B5, "sysv4"},   {0x12FF7B6, "sysv2"},
    {0x12FF7B7, "coh"},      {0x11954, "ufs"},       {0x12FD16D, "xia"},
    {0x5346544E, "ntfs"},    {0x1021994, "tmpfs"},   {0x52654973, "reiserfs"},
    {0x28CD3D45, "cramfs"},  {0x7275, "romfs"},      {0x858458F6, "romfs"},
    {0x73717368, "squashfs"}, {0x62656572, "sysfs"}, {0, "UNKNOWN"},
};

const char *fs_type_text(unsigned long magic)
{
    const fs_type_name *entry = fs_type_names;
    // Comparing 32 bits lets a magic with the top bit set, such as 0xF995E849, match even if it
    // arrives sign-extended in a wider long.
    while (entry->magic && entry->magic != uint32_t(magic))
        entry++;
    return entry->name;
}

// The directive text so far ('%' with flags and width) gets the length letters and the
// conversion appended, then prints one value.
template <typename T>
void print_directive(std::string &directive, const char *conversion, T value)
{
    // "%-10" with "llu" becomes "%-10llu". The format is built at run time, so the compiler can't
    // check it against T: each caller must cast its value to exactly the type the conversion
    // expects. The directive is changed in place and serves for one value.
    directive += conversion;
    printf(directive.c_str(), value);
}

void print_time(std::string &directive, time_t when)
{
    char text[64];
    struct tm tm;
    // The nine zeros are literal text, since only whole seconds reach this function. A time that
    // can't be converted or formatted prints as "?".
    if (!localtime_r(&when, &tm) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S.000000000", &tm))
        strcpy(text, "?");
    print_directive(directive, "s", static_cast<const char *>(text));
}

const char *file_type_text(const struct stat *st)
{
    if (S_ISREG(st->st_mode))
        return st->st_size == 0 ? "regular empty file" : "regular file";
    if (S_ISDIR(st->st_mode))
        return "directory";
    if (S_ISBLK(st->st_mode))
        return "block special file";
    if (S_ISCHR(st->st_mode))
        return "character special file";
    if (S_ISFIFO(st->st_mode))
        return "fifo";
    if (S_ISLNK(st->st_mode))
        return "symbolic link";
    if (S_ISSOCK(st->st_mode))
        return "socket";
    return "weird file";
}

using ull = unsigned long long;
using ul = unsigned long;

void print_file_directive(std::string &d, char letter, const char *name, const struct stat *st)
{
    switch (letter) {
    case 'n':
        print_directive(d, "s", name);
        break;
    case 'N':
        // The whole text, such as 'a' -> 'b', is built as one string so that a width in the
        // directive applies to all of it. If the link can't be read, the directive prints nothing.
        if (S_ISLNK(st->st_mode)) {
            char *target = readlink_or_report(name);
            if (!target)
                break;
            std::string both = std::string("'") + name + "' -> '" + target + "'";
            free(target);
            print_directive(d, "s", both.c_str());
        } else {
            print_directive(d, "s", name);
        }
        break;
    case 'd': print_directive(d, "llu", ull(st->st_dev)); break;
    case 'D': print_directive(d, "llx", ull(st->st_dev)); break;
    case 'i': print_directive(d, "llu", ull(st->st_ino)); break;
    // The mask drops the file type bits; f prints the full mode, type included, in hex.
    case 'a': print_directive(d, "lo", ul(st->st_mode & 07777)); break;
    case 'A': print_directive(d, "s", mode_to_string(st->st_mode)); break;
    case 'f': print_directive(d, "lx", ul(st->st_mode)); break;
    case 'F': print_directive(d, "s", file_type_text(st)); break;
    case 'h': print_directive(d, "lu", ul(st->st_nlink)); break;
    case 'u': print_directive(d, "lu", ul(st->st_uid)); break;
    case 'U': {
        struct passwd *pw = passwd_by_uid(st->st_uid);
        print_directive(d, "s", pw ? static_cast<const char *>(pw->pw_name) : "UNKNOWN");
        break;
    }
    case 'g': print_directive(d, "lu", ul(st->st_gid)); break;
    case 'G': {
        struct group *gr = group_by_gid(st->st_gid);
        print_directive(d, "s", gr ? static_cast<const char *>(gr->gr_name) : "UNKNOWN");
        break;
    }
    // t and T split st_rdev, the device a special file stands for, whereas d and D print st_dev,
    // the device holding the file.
    case 't': print_directive(d, "lx", ul(major(st->st_rdev))); break;
    case 'T': print_directive(d, "lx", ul(minor(st->st_rdev))); break;
    case 's': print_directive(d, "llu", ull(st->st_size)); break;
    // This is the unit in which st_blocks, printed by b, is counted; it is unrelated to
    // st_blksize, printed by o.
    case 'B': print_directive(d, "lu", ul(512)); break;
    case 'b': print_directive(d, "llu", ull(st->st_blocks)); break;
    case 'o': print_directive(d, "lu", ul(st->st_blksize)); break;
    case 'x': print_time(d, st->st_atime); break;
    case 'y': print_time(d, st->st_mtime); break;
    case 'z': print_time(d, st->st_ctime); break;
    case 'X': print_directive(d, "lld", static_cast<long long>(st->st_atime)); break;
    case 'Y': print_directive(d, "lld", static_cast<long long>(st->st_mtime)); break;
    case 'Z': print_directive(d, "lld", static_cast<long long>(st->st_ctime)); break;
    // An unknown letter prints as itself, still honouring the width: "%5q" gives four spaces and
    // q.
    default: print_directive(d, "c", int(letter)); break;
    }
}

void print_fs_directive(std::string &d, char letter, const char *name, const struct statfs *sf)
{
    switch (letter) {
    case 'n': print_directive(d, "s", name); break;
    case 'i': {
        // f_fsid is opaque, so its bytes are copied out. Going through uint32_t stops a negative
        // low word from filling the upper half with ones: words 1 and -1 give 1ffffffff.
        int words[2];
        memcpy(words, &sf->f_fsid, sizeof words);
        ull id = (ull(uint32_t(words[0])) << 32) | uint32_t(words[1]);
        print_directive(d, "llx", id);
        break;
    }
    case 'l': print_directive(d, "lu", ul(sf->f_namelen)); break;
    case 't': print_directive(d, "lx", ul(sf->f_type)); break;
    case 'T': print_directive(d, "s", fs_type_text(ul(sf->f_type))); break;
    case 's':
    case 'S': print_directive(d, "lu", ul(sf->f_bsize)); break;
    case 'b': print_directive(d, "llu", ull(sf->f_blocks)); break;
    case 'f': print_directive(d, "llu", ull(sf->f_bfree)); break;
    case 'a': print_directive(d, "llu", ull(sf->f_bavail)); break;
    case 'c': print_directive(d, "llu", ull(sf->f_files)); break;
    case 'd': print_directive(d, "llu", ull(sf->f_ffree)); break;
    default: print_directive(d, "c", int(letter)); break;
    }
}

// Exactly one of st and sf is non-null, and that choice decides which set of letters applies; the
// same letter can mean different things in the two.
void interpret_format(const char *format, const char *name, const struct stat *st,
                      const struct statfs *sf)
{
    const char *p = format;
    for (;;) {
        const char *percent = strchr(p, '%');
        if (!percent)
            break;
        fwrite(p, 1, size_t(percent - p), stdout);
        // The accepted characters leave out '*', which would make printf fetch an argument that
        // isn't passed. For "%-10s" flags is 3, the directive becomes "%-10", the letter is s, and
        // p moves on by 5.
        size_t flags = strspn(percent + 1, "#-+.I 0123456789");
        std::string directive(percent, flags + 1);
        char letter = percent[flags + 1];
        // The format ended inside a directive. Going on would step p past the terminating null.
        if (letter == '\0') {
            putchar('%');
            return;
        }
        if (letter == '%')
            putchar('%');
        else if (st)
            print_file_directive(directive, letter, name, st);
        else
            print_fs_directive(directive, letter, name, sf);
        p = percent + flags + 2;
    }
    // puts writes the rest of the format and adds a newline, so a format without one still ends
    // its line.
    puts(p);
}

} // namespace

int applet_stat(int, char **argv)
{
    const char *format = nullptr;
    option_rules = "-1";
    uint32_t opts = parse_options(argv, "ftLc:", &format);
    argv += optind;
    int status = 0;
    for (; *argv; argv++) {
        const char *name = *argv;
        if (opts & stat_fs) {
            struct statfs sf;
            if (statfs(name, &sf) != 0) {
                report_error_with_errno("can't read file system information for '%s'", name);
                status = 1;
                continue;
            }
            const char *text = format;
            if (!text)
                text = (opts & stat_terse)
                           ? "%n %i %l %t %s %b %f %a %c %d\n"
                           : "  File: \"%n\"\n    ID: %-8i Namelen: %-7l Type: %T\n"
                             "Block size: %-10s\n"
                             "Blocks: Total: %-10b Free: %-10f Available: %a\n"
                             "Inodes: Total: %-10c Free: %d";
            interpret_format(text, name, nullptr, &sf);
        } else {
            struct stat st;
            // By default a link is described itself; with -L the file it points to is described
            // instead.
            if (((opts & stat_follow) ? stat(name, &st) : lstat(name, &st)) != 0) {
                report_error_with_errno("can't stat '%s'", name);
                status = 1;
                continue;
            }
            // A -c format wins over -t, which wins over the long layouts; device nodes get one
            // with their device type added. As an example of the directives, %04a on mode 0644
            // becomes "%04lo" and prints 0644.
            const char *text = format;
            if (!text) {
                if (opts & stat_terse)
                    text = "%n %s %b %f %u %g %D %i %h %t %T %X %Y %Z %o";
                else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
                    text = "  File: %N\n  Size: %-10s\tBlocks: %-10b IO Block: %-6o %F\n"
                           "Device: %Dh/%dd\tInode: %-10i  Links: %-5h Device type: %t,%T\n"
                           "Access: (%04a/%10.10A)  Uid: (%5u/%8U)   Gid: (%5g/%8G)\n"
                           "Access: %x\nModify: %y\nChange: %z\n";
                else
                    text = "  File: %N\n  Size: %-10s\tBlocks: %-10b IO Block: %-6o %F\n"
                           "Device: %Dh/%dd\tInode: %-10i  Links: %h\n"
                           "Access: (%04a/%10.10A)  Uid: (%5u/%8U)   Gid: (%5g/%8G)\n"
                           "Access: %x\nModify: %y\nChange: %z\n";
            }
            interpret_format(text, name, &st, nullptr);
        }
    }
    return status;
}

namespace {

// ---- df and du: the display unit ----

// 0 means human-readable.
unsigned long chosen_unit(bool human, unsigned long block_option, bool mega, bool kilo)
{
    // The order of the tests settles conflicts: human-readable, then an explicit block size, then
    // mega, then kilo. A block_option of 0 means none was given, which is what du passes.
    if (human)
        return 0;
    if (block_option)
        return block_option;
    if (mega)
        return 1048576;
    if (kilo)
        return 1024;
    // The mere presence of POSIXLY_CORRECT selects 512; its value isn't looked at.
    return getenv("POSIXLY_CORRECT") ? 512 : 1024;
}

enum : uint32_t {
    df_k = 0x1, df_posix = 0x2, df_all = 0x4, df_inodes = 0x8, df_block = 0x10, df_human = 0x20,
    df_mega = 0x40,
};

// One line of df; false when statfs failed.
bool df_show(const struct mntent *entry, uint32_t opts, unsigned long unit, bool named)
{
    struct statfs sf;
    if (statfs(entry->mnt_dir, &sf) != 0) {
        report_errno_for(entry->mnt_dir);
        return false;
    }
    // Filesystems without blocks, such as proc, are left out of the listing without counting as a
    // failure. Naming one or giving -a shows it.
    if (sf.f_blocks == 0 && !named && !(opts & df_all))
        return true;
    if (strcmp(entry->mnt_fsname, "rootfs") == 0)
        return true;
    uint64_t total = sf.f_blocks, free_count = sf.f_bfree, avail = sf.f_bavail;
    unsigned long block_size = sf.f_bsize;
    // With a block size of 1 the same arithmetic and printing below work on inode counts. There is
    // one free figure for inodes, so it serves as available too.
    if (opts & df_inodes) {
        total = sf.f_files;
        free_count = avail = sf.f_ffree;
        block_size = 1;
    }
    // The values are unsigned: a free count above the total would wrap to a huge number, so used
    // becomes 0 instead.
    uint64_t used = total >= free_count ? total - free_count : 0;
    uint64_t sum = used + avail;
    // The share is taken of used plus available, not of the total, so reserved blocks don't count.
    // Adding sum / 2 rounds to nearest: total 4, free 2, available 1 give used 2, sum 3 and (200 +
    // 1) / 3 = 67. An empty sum gives 0 and avoids the division.
    unsigned percent = sum ? unsigned((used * 100 + sum / 2) / sum) : 0;
    // Mount sources and points come from the mount table: they never drive the terminal.
    const char *source = terminal_safe_for(entry->mnt_fsname, stdout);
    std::string mount_point = terminal_safe_for(entry->mnt_dir, stdout);
    printf("%-20s", source);
    // A source longer than its column gets a line of its own, and 20 blanks on the next keep the
    // figures aligned. With -P each filesystem stays on one line.
    if (strlen(source) > 20 && !(opts & df_posix))
        printf("\n%-20s", "");
    printf(" %9s ", human_readable_size(total, block_size, unit));
    printf("%9s ", human_readable_size(used, block_size, unit));
    printf("%9s %3u%% %s\n", human_readable_size(avail, block_size, unit), percent, mount_point.c_str());
    return true;
}

} // namespace

int applet_df(int, char **argv)
{
    const char *block_text = nullptr;
    option_rules = "k-mB:m-Bk:B-km";
    uint32_t opts = parse_options(argv, "kPaiB:hm", &block_text);
    argv += optind;
    unsigned long block_option = 0;
    // The lower bound of 1 matters because a unit of 0 means human-readable further on.
    if (opts & df_block)
        block_option = ul(parse_uint64_dec_range(block_text, 1, 4294967295ULL));
    unsigned long unit = chosen_unit(opts & df_human, block_option, opts & df_mega, opts & df_k);
    std::string title;
    if (opts & df_inodes) {
        title = "   Inodes";
        // The counts themselves, scaled only by -h.
        if (unit)
            unit = 1;
    } else if (!unit) {
        title = "     Size";
    } else {
        title = (opts & df_posix) ? std::to_string(unit) : human_readable_size(unit, 0, 0);
        title += "-blocks";
    }
    // The padded title makes Used end in column 40, where df_show ends its used figure: 20 + 1 + 9
    // + 1 + 9. The blanks before Inodes and Size right-align them with the totals in column 30.
    // Widths here and there must change together.
    printf("Filesystem           %-15sUsed Available %s Mounted on\n", title.c_str(),
           (opts & df_posix) ? "Capacity" : "Use%");
    int status = 0;
    if (!*argv) {
        FILE *table = setmntent("/proc/mounts", "r");
        if (!table)
            fatal_errno_for("/proc/mounts");
        struct mntent *entry;
        // getmntent reuses its storage, so an entry must be finished with before the next one is
        // read.
        while ((entry = getmntent(table)))
            if (!df_show(entry, opts, unit, false))
                status = 1;
        endmntent(table);
        return status;
    }
    for (; *argv; argv++) {
        struct mntent *entry = find_mount_entry(*argv, true);
        if (!entry) {
            report_error("%s: can't find mount point", *argv);
            status = 1;
            continue;
        }
        if (!df_show(entry, opts, unit, true))
            status = 1;
    }
    return status;
}

namespace {

enum : uint32_t {
    du_all = 0x1, du_follow_operands = 0x2, du_k = 0x4, du_follow_all = 0x8, du_summary = 0x10,
    du_one_fs = 0x20, du_depth = 0x40, du_count_links = 0x80, du_total = 0x100, du_human = 0x200,
    du_mega = 0x400,
};

// One state is shared by the whole recursion. status stays at 1 after any failure, while
// operand_device is set again at depth 0 of each operand when -x is on.
struct du_state {
    unsigned long unit;
    int max_depth;
    int follow_depth;  // names at a depth below this are followed when they are links
    uint32_t opts;
    uint8_t status;
    dev_t operand_device;
};

// name is relative to dir_fd; path is the text shown, extended in place for the entries.
uint64_t du_measure(du_state *state, int dir_fd, const char *name, std::string &path, int depth)
{
    struct stat st;
    // The link itself is examined first, and followed only while depth is below follow_depth. With
    // -H that limit is 1: an operand at depth 0 is followed, its entries at depth 1 are not.
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        report_errno_for(path.c_str());
        state->status = 1;
        return 0;
    }
    bool followed = false;
    if (S_ISLNK(st.st_mode) && depth < state->follow_depth) {
        if (fstatat(dir_fd, name, &st, 0) != 0) {
            report_errno_for(path.c_str());
            state->status = 1;
            return 0;
        }
        followed = true;
    }
    if (state->opts & du_one_fs) {
        // The operand sets the device for its tree; anything below it on another device adds 0 and
        // prints no line.
        if (depth == 0)
            state->operand_device = st.st_dev;
        else if (st.st_dev != state->operand_device)
            return 0;
    }
    // st_blocks counts 512-byte units. The returned sums keep that unit, which is why 512 is
    // passed when they are printed.
    uint64_t size = uint64_t(st.st_blocks);
    // The first name met for an inode carries its size and later ones add 0. Directories with
    // several links are remembered too, before their entries are read, so meeting one again
    // through a followed link ends there.
    if (!(state->opts & du_count_links) && st.st_nlink > 1) {
        if (inode_seen_name(&st))
            return 0;
        inode_remember(&st, path.c_str());
    }
    if (S_ISDIR(st.st_mode)) {
        // A directory swapped for a link after the fstatat is not followed.
        int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followed ? 0 : O_NOFOLLOW));
        DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
        if (!dir) {
            report_error_with_errno("can't open '%s'", path.c_str());
            // A successful fdopendir hands fd to the stream and closedir closes it; when it fails,
            // fd still has to be closed here. The report comes first because close may change
            // errno.
            if (fd >= 0)
                close(fd);
            state->status = 1;
            return size;
        }
        // path is one buffer for the whole descent: "a" grows to "a/b" for the entry and is cut
        // back to "a" afterwards. Each level must restore its own length before returning.
        size_t length = path.size();
        struct dirent *entry;
        while ((entry = readdir(dir))) {
            const char *child = entry->d_name;
            // Descending into "." or ".." would never end. Names such as ".a" or "..b" pass this
            // test.
            if (child[0] == '.' && (!child[1] || (child[1] == '.' && !child[2])))
                continue;
            // The operand "/" already ends in a slash, so its entries read "/bin" and not "//bin".
            if (path.empty() || path.back() != '/')
                path += '/';
            path += child;
            // The child is opened relative to this directory's descriptor, so the length of the
            // full path doesn't limit the descent, but each level keeps one descriptor open.
            size += du_measure(state, dirfd(dir), child, path, depth + 1);
            path.resize(length);
        }
        closedir(dir);
    } else if (depth > 0 && !(state->opts & du_all)) {
        return size;
    }
    // The depth limit hides lines but not sizes: deeper entries are already in the sum. A
    // directory prints after its contents, and a file named as an operand prints even without -a.
    if (depth <= state->max_depth)
        printf("%s\t%s\n", human_readable_size(size, 512, state->unit), path.c_str());
    return size;
}

} // namespace

int applet_du(int, char **argv)
{
    du_state state = {};
    state.max_depth = INT_MAX;
    option_rules = "h-km:k-hm:m-hk:H-L:L-H:s-d:d-s:d+";
    state.opts = parse_options(argv, "aHkLsxd:lchm", &state.max_depth);
    argv += optind;
    state.unit = chosen_unit(state.opts & du_human, 0, state.opts & du_mega, state.opts & du_k);
    if (state.opts & du_summary)
        state.max_depth = 0;
    // -H follows the operands only; -L follows every link.
    int follow_depth = 0;
    if (state.opts & du_follow_operands)
        follow_depth = 1;
    // Tested after -H so that -L prevails if both bits are set.
    if (state.opts & du_follow_all)
        follow_depth = INT_MAX;
    static char dot[] = ".";
    static char *only_dot[] = {dot, nullptr};
    if (!*argv) {
        argv = only_dot;
        follow_depth = state.opts & du_follow_all ? INT_MAX : 0;
    }
    uint64_t total = 0;
    for (; *argv; argv++) {
        state.follow_depth = follow_depth;
        // path grows and shrinks during the walk, so it is a copy; the operand itself is what gets
        // opened, relative to the current directory.
        std::string path = *argv;
        total += du_measure(&state, AT_FDCWD, *argv, path, 0);
        // Hard links are matched within one operand only, so a file reached from two operands
        // counts in both and twice in the total.
        inode_table_clear();
    }
    if (state.opts & du_total)
        printf("%s\t%s\n", human_readable_size(total, 512, state.unit), "total");
    exit_after_stdout_flush(state.status);
}
