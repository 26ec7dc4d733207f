// chattr, lsattr and tune2fs: the ext2-family inode flags and version of files, and four fields
// of an ext2/ext4 superblock edited in place.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/digest.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/wrappers.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct attribute_row {
    char letter;
    uint32_t bit;
    const char *long_name;
};

const attribute_row attribute_table[] = {
    {'I', 0x1000, "Indexed_directory"},
    {'s', 0x1, "Secure_Deletion"},
    {'u', 0x2, "Undelete"},
    {'S', 0x8, "Synchronous_Updates"},
    {'D', 0x10000, "Synchronous_Directory_Updates"},
    {'i', 0x10, "Immutable"},
    {'a', 0x20, "Append_Only"},
    {'d', 0x40, "No_Dump"},
    {'A', 0x80, "No_Atime"},
    {'c', 0x4, "Compression_Requested"},
    {'j', 0x4000, "Journaled_Data"},
    {'t', 0x8000, "No_Tailmerging"},
    {'T', 0x20000, "Top_of_Directory_Hierarchies"},
};

constexpr uint32_t dirsync_flag = 0x10000;

// The kernel reads and writes an int through these, whatever width the request's encoding
// names (on 64-bit builds that is long's, and the 32-bit encodings are refused).
int flags_ioctl(const char *path, unsigned long request, int *value, bool check_type)
{
    if (check_type) {
        struct stat st;
        if (stat(path, &st) < 0)
            return -1;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            errno = EOPNOTSUPP;
            return -1;
        }
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    int r = ioctl(fd, request, value);
    int saved = errno;
    close(fd);
    errno = saved;
    return r < 0 ? -1 : 0;
}

int get_file_flags(const char *path, uint32_t *flags)
{
    int value = 0;
    int r = flags_ioctl(path, FS_IOC_GETFLAGS, &value, true);
    *flags = uint32_t(value);
    return r;
}

int set_file_flags(const char *path, uint32_t flags)
{
    int value = int(flags);
    return flags_ioctl(path, FS_IOC_SETFLAGS, &value, true);
}

int get_file_version(const char *path, uint32_t *version)
{
    int value = 0;
    int r = flags_ioctl(path, FS_IOC_GETVERSION, &value, false);
    *version = uint32_t(value);
    return r;
}

int set_file_version(const char *path, uint32_t version)
{
    int value = int(version);
    return flags_ioctl(path, FS_IOC_SETVERSION, &value, false);
}

// callback(directory, entry name, data) for every entry, "." and ".." included.
int iterate_directory(const char *path, void (*callback)(const char *, const char *, void *), void *data)
{
    DIR *dir = opendir(path);
    if (!dir)
        return -1;
    while (struct dirent *entry = readdir(dir))
        callback(path, entry->d_name, data);
    closedir(dir);
    return 0;
}

void print_file_flags(FILE *stream, uint32_t flags, bool long_form)
{
    if (!long_form) {
        for (const attribute_row &row : attribute_table)
            fputc(flags & row.bit ? row.letter : '-', stream);
        return;
    }
    bool any = false;
    for (const attribute_row &row : attribute_table) {
        if (flags & row.bit) {
            fprintf(stream, "%s%s", any ? ", " : "", row.long_name);
            any = true;
        }
    }
    if (!any)
        fputs("---", stream);
}

std::string child_path(const char *dir, const char *name)
{
    std::string path = dir;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + name;
}

bool is_dot_or_dotdot(const char *name)
{
    return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]));
}

// ---- chattr ----

enum : uint8_t { mode_add = 0x1, mode_remove = 0x2, mode_set = 0x4, opt_version = 0x8 };

struct chattr_request {
    uint32_t version;
    uint32_t add_mask;
    uint32_t remove_mask;
    uint8_t options;
    bool recursive;
    int status;
};

void change_attributes(const char *path, chattr_request *request);

void change_entry(const char *dir, const char *name, void *data)
{
    if (!is_dot_or_dotdot(name))
        change_attributes(child_path(dir, name).c_str(), static_cast<chattr_request *>(data));
}

void change_attributes(const char *path, chattr_request *request)
{
    struct stat st;
    if (lstat(path, &st) < 0) {
        report_error_with_errno("stat %s", path);
        request->status = 1;
        return;
    }
    if (S_ISLNK(st.st_mode) ? request->recursive : !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return;
    if ((request->options & opt_version) && set_file_version(path, request->version) < 0) {
        report_error_with_errno("setting version on %s", path);
        request->status = 1;
    }
    if (request->options & (mode_add | mode_remove | mode_set)) {
        uint32_t flags = request->add_mask;
        bool readable = true;
        if (!(request->options & mode_set)) {
            if (get_file_flags(path, &flags) < 0) {
                report_error_with_errno("reading flags on %s", path);
                request->status = 1;
                readable = false;
            } else {
                flags = (flags & ~request->remove_mask) | request->add_mask;
                if (!S_ISDIR(st.st_mode))
                    flags &= ~dirsync_flag;
            }
        }
        if (readable && set_file_flags(path, flags) < 0) {
            report_error_with_errno("setting flags on %s", path);
            request->status = 1;
        }
    }
    if (request->recursive && S_ISDIR(st.st_mode))
        iterate_directory(path, change_entry, request);
}

uint32_t attribute_bit(char letter)
{
    if (letter != 'I')
        for (const attribute_row &row : attribute_table)
            if (row.letter == letter)
                return row.bit;
    show_applet_usage_and_exit();
}

// ---- lsattr ----

enum : uint32_t { ls_recursive = 0x1, ls_all = 0x2, ls_directory = 0x4, ls_long = 0x8, ls_version = 0x10 };

struct lsattr_state {
    uint32_t options;
    int status;
};

void list_one(const char *path, lsattr_state *state)
{
    uint32_t flags, version = 0;
    if (get_file_flags(path, &flags) < 0 ||
        ((state->options & ls_version) && get_file_version(path, &version) < 0)) {
        report_error_with_errno("reading %s", path);
        state->status = 1;
        return;
    }
    if (state->options & ls_version)
        printf("%5lu ", static_cast<unsigned long>(version));
    if (state->options & ls_long) {
        printf("%-28s ", path);
        print_file_flags(stdout, flags, true);
        putchar('\n');
    } else {
        print_file_flags(stdout, flags, false);
        printf(" %s\n", path);
    }
}

void list_directory(const char *path, lsattr_state *state);

void list_entry(const char *dir, const char *name, void *data)
{
    lsattr_state *state = static_cast<lsattr_state *>(data);
    if (name[0] == '.' && !(state->options & ls_all))
        return;
    std::string path = child_path(dir, name);
    struct stat st;
    if (lstat(path.c_str(), &st) < 0) {
        report_error_with_errno("stat %s", path.c_str());
        state->status = 1;
        return;
    }
    list_one(path.c_str(), state);
    if ((state->options & ls_recursive) && S_ISDIR(st.st_mode) && !is_dot_or_dotdot(name)) {
        printf("\n%s:\n", path.c_str());
        list_directory(path.c_str(), state);
        putchar('\n');
    }
}

void list_directory(const char *path, lsattr_state *state)
{
    if (iterate_directory(path, list_entry, state) < 0) {
        // Nothing listed is a failure, not an empty directory.
        report_error_with_errno("reading %s", path);
        state->status = 1;
    }
}

// ---- tune2fs ----

enum : uint32_t { tune_label = 0x1, tune_max_count = 0x2, tune_interval = 0x4, tune_count = 0x8 };

constexpr off_t superblock_offset = 1024;
constexpr size_t superblock_size = 1024;
constexpr uint16_t ext2_magic = 0xEF53;
constexpr uint32_t ro_compat_metadata_csum = 0x400;

void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

uint32_t get_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

int applet_chattr(int, char **argv)
{
    chattr_request request{};
    char **arg = argv + 1;
    for (; *arg && strchr("-+=", (*arg)[0]); arg++) {
        if (strcmp(*arg, "--") == 0) {
            arg++;
            break;
        }
        if (strcmp(*arg, "-R") == 0) {
            request.recursive = true;
            continue;
        }
        if (strcmp(*arg, "-v") == 0) {
            if (!*++arg)
                show_applet_usage_and_exit();
            char *end;
            errno = 0;
            request.version = strict_strtoul(*arg, &end, 10);
            if (errno || *end)
                show_applet_usage_and_exit();
            request.options |= opt_version;
            continue;
        }
        char mode = (*arg)[0];
        request.options |= mode == '-' ? mode_remove : mode == '+' ? mode_add : mode_set;
        for (const char *letter = *arg + 1; *letter; letter++)
            (mode == '-' ? request.remove_mask : request.add_mask) |= attribute_bit(*letter);
    }
    if (!*arg)
        show_applet_usage_and_exit();
    if ((request.options & mode_set) && (request.options & (mode_add | mode_remove)))
        fatal_error("= is incompatible with - and +");
    if (request.add_mask & request.remove_mask)
        fatal_error("can't set and unset a flag");
    if (!request.options)
        fatal_error("must use '-v', =, - or +");
    for (; *arg; arg++)
        change_attributes(*arg, &request);
    return request.status;
}

int applet_lsattr(int, char **argv)
{
    lsattr_state state{parse_options(argv, "Radlv"), 0};
    argv += optind;
    static char dot[] = ".";
    static char *dot_only[] = {dot, nullptr};
    if (!*argv)
        argv = dot_only;
    for (; *argv; argv++) {
        struct stat st;
        if (lstat(*argv, &st) < 0) {
            report_error_with_errno("stat %s", *argv);
            state.status = 1;
        } else if (!S_ISDIR(st.st_mode) || (state.options & ls_directory)) {
            list_one(*argv, &state);
        } else {
            list_directory(*argv, &state);
        }
    }
    return state.status;
}

int applet_tune2fs(int, char **argv)
{
    const char *label = nullptr, *max_count_text = nullptr, *interval_text = nullptr,
               *count_text = nullptr;
    option_rules = "=1";
    uint32_t opts = parse_options(argv, "L:c:i:C:", &label, &max_count_text, &interval_text, &count_text);
    if (!opts)
        show_applet_usage_and_exit();
    // Every value is checked before the device is touched.
    uint16_t count = 0, max_count = 0;
    uint32_t interval = 0;
    if (opts & tune_count)
        count = uint16_t(parse_uint_dec_range(count_text, 1, 65534));
    if (opts & tune_max_count) {
        int value = parse_int_dec_range(max_count_text, -1, 65534);
        max_count = value <= 0 ? 65535 : uint16_t(value);
    }
    if (opts & tune_interval)
        interval = parse_uint_dec_range(interval_text, 0, 49710) * 86400u;

    const char *device = argv[optind];
    int fd = open_or_die(device, O_RDWR);
    uint8_t sb[superblock_size];
    if (pread(fd, sb, sizeof sb, superblock_offset) != ssize_t(sizeof sb))
        fatal_error("short read");
    // Only an ext2-family superblock is edited: anything else would be corrupted in place.
    if ((sb[56] | sb[57] << 8) != ext2_magic)
        fatal_error("bad magic number");
    if (opts & tune_count)
        put_le16(sb + 52, count);
    if (opts & tune_max_count)
        put_le16(sb + 54, max_count);
    if (opts & tune_interval)
        put_le32(sb + 68, interval);
    if (opts & tune_label) {
        memset(sb + 120, 0, 16);
        memcpy(sb + 120, label, strnlen(label, 15));
    }
    // With metadata checksums the kernel and e2fsck refuse a superblock whose sum is stale.
    if (get_le32(sb + 100) & ro_compat_metadata_csum)
        put_le32(sb + 1020, crc32c_update(~0u, sb, 1020));
    if (pwrite(fd, sb, sizeof sb, superblock_offset) != ssize_t(sizeof sb))
        fatal_error("short write");
    if (close(fd) < 0)
        fatal_error("close failed");
    return 0;
}
