// mount and umount. mount keeps its privileges when set-user-id: what a caller that is not
// root may do is decided here, from fstab entries marked "user" or "users" only.
#include "disks/volume.h"

#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/login.h"
#include "support/netaddr.h"
#include "support/options.h"
#include "support/process.h"
#include "support/strings.h"
#include "support/sysinfo.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <mntent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <strings.h>

// Turns command-line words and table entries into mount(2) and umount(2) calls. For mount, option
// words are gathered into one comma list, parse_mount_options folds a list into kernel flags plus
// leftover data, and mount_one_entry picks the way to mount: a command, a CIFS share, an NFS
// export, a loop device, a bind, or one type after another. These ways, except the command, end in
// mount_filesystem. The static mount_state holds the caller's standing, the options and the cached
// type list, so applet_mount must set it before any entry is handled. umount works from a list
// built out of /proc/mounts, newest mount first.
struct mount_option {
    const char *word;
    int32_t value;  // >= 0 ORed in, < 0 ANDed in
};

// Markers of the tool itself, never kernel flags.
constexpr uint32_t mount_user_marker = 0x10000000, mount_noauto_marker = 0x20000000,
                   mount_swap_marker = 0x40000000;
// Masked out before each mount(2) call, since these bits mean something only to this code.
constexpr uint32_t mount_markers = mount_user_marker | mount_noauto_marker | mount_swap_marker;
// A command line with one of these flags and a single operand changes an existing mount point and
// consults no table.
constexpr uint32_t mount_propagation = MS_SHARED | MS_SLAVE | MS_PRIVATE | MS_UNBINDABLE;

// Clearing words are stored as the complement of their flag, which is negative as int32_t: "rw" is
// ~1, so the AND drops just the read-only bit. Words with value 0, such as "loop" and "defaults",
// change no flag but are recognised, which keeps them out of the data text.
static const mount_option mount_option_table[] = {
    {"loop", 0},
    {"defaults", 0},
    {"noauto", int32_t(mount_noauto_marker)},
    {"sw", int32_t(mount_swap_marker)},
    {"swap", int32_t(mount_swap_marker)},
    {"user", int32_t(mount_user_marker)},
    {"users", int32_t(mount_user_marker)},
    {"_netdev", 0},
    {"nosuid", MS_NOSUID},
    {"suid", ~MS_NOSUID},
    {"dev", ~MS_NODEV},
    {"nodev", MS_NODEV},
    {"exec", ~MS_NOEXEC},
    {"noexec", MS_NOEXEC},
    {"sync", MS_SYNCHRONOUS},
    {"dirsync", MS_DIRSYNC},
    {"async", ~MS_SYNCHRONOUS},
    {"atime", ~MS_NOATIME},
    {"noatime", MS_NOATIME},
    {"diratime", ~MS_NODIRATIME},
    {"nodiratime", MS_NODIRATIME},
    {"mand", MS_MANDLOCK},
    {"nomand", ~MS_MANDLOCK},
    {"relatime", MS_RELATIME},
    {"norelatime", ~MS_RELATIME},
    {"loud", ~MS_SILENT},
    {"rbind", MS_BIND | MS_REC},
    {"union", 0x100},
    {"bind", MS_BIND},
    {"move", MS_MOVE},
    {"make-shared", MS_SHARED},
    {"make-slave", MS_SLAVE},
    {"make-private", MS_PRIVATE},
    {"make-unbindable", MS_UNBINDABLE},
    {"make-rshared", MS_SHARED | MS_REC},
    {"make-rslave", MS_SLAVE | MS_REC},
    {"make-rprivate", MS_PRIVATE | MS_REC},
    {"make-runbindable", MS_UNBINDABLE | MS_REC},
    {"ro", MS_RDONLY},
    {"rw", ~MS_RDONLY},
    {"remount", MS_REMOUNT},
};

// The bits follow the order of the letters in the parse_options string: 'o' is the first, 'i' the
// tenth (0x200), 'O' the eleventh (0x400). A letter put in the middle shifts the values after it.
enum : uint32_t {
    opt_options = 0x1,
    opt_type = 0x2,
    opt_read_only = 0x4,
    opt_read_write = 0x8,
    opt_all = 0x10,
    opt_no_helpers = 0x200,
    opt_filter = 0x400,
};

static struct {
    char *command_options;  // the command line's option list, for the whole run
    bool caller_not_root;
    uint32_t opts;
    list_node *known_fs_types;
    bool known_fs_types_read;
} mount_state;

// Folds a comma list into flags, starting from MS_SILENT; words not in the table go to
// *data_out (when given). For a caller that is not root, "user" and "users" bring nosuid and
// nodev where they stand, so only a later word of the same entry can clear them.
uint32_t parse_mount_options(char *text, char **data_out)
{
    // The silent flag is on from the start and "loud" clears it, which also turns on the
    // write-protected message in mount_filesystem.
    uint32_t flags = MS_SILENT;
    if (!text)
        return flags;
    // The text must be writable: each comma becomes a terminator for the comparison and is put
    // back afterwards, so the caller gets its list back unchanged.
    for (char *word = text;;) {
        char *comma = strchr(word, ',');
        if (comma)
            *comma = '\0';
        const mount_option *found = nullptr;
        for (const mount_option &o : mount_option_table)
            if (strcasecmp(o.word, word) == 0) {
                found = &o;
                break;
            }
        if (found) {
            // Words act from left to right, so the later of two opposites wins: "ro,rw" ends
            // writable.
            if (found->value >= 0)
                flags |= uint32_t(found->value);
            else
                flags &= uint32_t(found->value);
            if (uint32_t(found->value) == mount_user_marker && mount_state.caller_not_root)
                flags |= MS_NOSUID | MS_NODEV;
        } else if (*word && data_out) {
            char *old = *data_out;
            *data_out = old ? asprintf_or_die("%s,%s", old, word) : strdup_or_die(word);
            free(old);
        }
        if (!comma)
            break;
        *comma = ',';
        word = comma + 1;
    }
    return flags;
}

// Compares whole words, so "exec" is not found in "noexec". An empty list holds no words.
static bool has_word(const char *list, const char *word, size_t length)
{
    for (const char *p = list; *p;) {
        const char *end = strchrnul(p, ',');
        if (size_t(end - p) == length && strncmp(p, word, length) == 0)
            return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

// An empty or null list takes the words as they are; otherwise only words not yet present are
// added, at the end. *list must be null or heap text, since it is freed whenever it is replaced.
void append_mount_option(char **list, const char *words)
{
    if (!words)
        return;
    if (!*list || !**list) {
        free(*list);
        *list = strdup_or_die(words);
        return;
    }
    for (const char *p = words; *p;) {
        const char *end = strchrnul(p, ',');
        size_t length = size_t(end - p);
        if (length && !has_word(*list, p, length)) {
            char *old = *list;
            *list = asprintf_or_die("%s,%.*s", old, int(length), p);
            free(old);
        }
        p = *end ? end + 1 : end;
    }
}

// Types to try when none is given, in file order with /etc/filesystems first. They are read once
// and kept, because "mount -a" may need them for several entries.
static list_node *known_fs_types()
{
    if (mount_state.known_fs_types_read)
        return mount_state.known_fs_types;
    mount_state.known_fs_types_read = true;
    static const char *const files[] = {"/etc/filesystems", "/proc/filesystems"};
    list_node **tail = nullptr;
    for (const char *name : files) {
        FILE *f = fopen(name, "r");
        // Either file may be missing; the other still counts.
        if (!f)
            continue;
        char line[256];
        while (fgets(line, sizeof(line), f)) {
            line[strcspn(line, "\n")] = '\0';
            char *p = line;
            while (*p == ' ' || *p == '\t')
                p++;
            // "nodev" marks types that need no block device, such as proc, so probing a device
            // with them is pointless.
            if (strncmp(p, "nodev", 5) == 0 && (p[5] == ' ' || p[5] == '\t'))
                continue;
            if (!*p || *p == '#' || *p == '*')
                continue;
            list_append_tail(&mount_state.known_fs_types, &tail, strdup_or_die(p));
        }
        fclose(f);
    }
    return mount_state.known_fs_types;
}

// The mount(2) call, the "mount.TYPE" helper, and the read-only retry. 0 or the failure value.
static int mount_filesystem(const struct mntent *entry, const char *type, uint32_t flags, const char *data)
{
    // At most two rounds: the second is made read-only, and only after the first failed with EROFS
    // or EACCES.
    for (int attempt = 0;; attempt++) {
        errno = 0;
        int result = mount(entry->mnt_fsname, entry->mnt_dir, type, flags & ~mount_markers, data);
        if (result == 0)
            return 0;
        // The helper is tried after the system call has failed, and only for a named type. It gets
        // source, mount point and, when there is leftover data, "-o" with that data.
        if (type && !(mount_state.opts & opt_no_helpers)) {
            int saved = errno;
            char *helper = asprintf_or_die("mount.%s", type);
            char *argv[] = {helper, entry->mnt_fsname, entry->mnt_dir, const_cast<char *>("-o"),
                            const_cast<char *>(data), nullptr};
            if (!data)
                argv[3] = nullptr;
            // Only a helper that exists is run: a missing one is no failure of its own.
            char *path_copy = strdup_or_die(getenv("PATH") ? getenv("PATH") : "");
            char *cursor = path_copy;
            char *found = find_in_path_next(helper, &cursor);
            free(path_copy);
            if (found) {
                free(found);
                result = run_and_wait(argv);
            }
            free(helper);
            if (found && result == 0)
                return 0;
            // The retry decision and the caller's message go by the error of mount(2), not by
            // whatever the helper search left in errno.
            errno = saved;
        }
        // The result can be -1 from the system call or a helper's failure value; entry_status
        // later folds both into an exit status. EPERM does not return but ends the applet.
        if (attempt || (flags & MS_RDONLY) || (errno != EROFS && errno != EACCES)) {
            if (errno == EPERM)
                fatal_error("permission denied (are you root?)");
            return result;
        }
        if (!(flags & MS_SILENT))
            report_error("%s is write-protected, mounting read-only", entry->mnt_fsname);
        flags |= MS_RDONLY;
    }
}

// Runs a '#' source: words split at each '#' not followed by another (a##b gives a# and b),
// at most 33, then the mount point.
static int run_command_source(const char *source, const char *mount_point)
{
    char *text = strdup_or_die(source);
    // Room for 33 words, the mount point and the closing null. The words point into the copied
    // text, so it is freed only after the command has ended.
    char *argv[35];
    int n = 0;
    argv[n++] = text;
    // "prog#arg" on /mnt runs prog with the arguments "arg" and "/mnt".
    for (char *p = text; *p && n < 33; p++) {
        if (*p == '#' && p[1] != '#') {
            *p = '\0';
            argv[n++] = p + 1;
        }
    }
    argv[n++] = const_cast<char *>(mount_point);
    argv[n] = nullptr;
    int status = run_and_wait(argv);
    free(text);
    return status;
}

// A share named //host/share (or with backslashes): the kernel wants the host's address as "ip=".
static bool is_cifs_source(const char *source)
{
    return (source[0] == '/' || source[0] == '\\') && source[1] == source[0];
}

// The host lies between the two leading slashes and the next one: "//host/share" gives a length of
// 4. A source with no host, or with nothing to end it, fails with EINVAL.
static int mount_cifs_share(const struct mntent *entry, uint32_t flags, char **data)
{
    const char *host = entry->mnt_fsname + 2;
    size_t length = strcspn(host, "/\\");
    if (!length || !host[length]) {
        errno = EINVAL;
        return -1;
    }
    char *name = strndup_or_die(host, length);
    sockaddr_record *address = text_to_sockaddr_any(name, 0);
    free(name);
    char *numeric = address ? sockaddr_to_numeric_noport(&address->u.sa) : nullptr;
    free(address);
    if (!numeric) {
        errno = EINVAL;
        return -1;
    }
    char *word = asprintf_or_die("ip=%s", numeric);
    free(numeric);
    // "ip=" is not in the option table, so the parser appends it to the data with a comma when
    // needed; the returned flags are of no use here.
    parse_mount_options(word, data);
    free(word);
    return mount_filesystem(entry, "cifs", flags | MS_MANDLOCK, *data);
}

// host:path, or [address]:path; an unknown host ends the applet. The kernel's NFS client
// takes the server as a numeric "addr=" word.
static int mount_nfs_export(const struct mntent *entry, const char *type, uint32_t flags, char **data)
{
    const char *source = entry->mnt_fsname;
    // An address in brackets contains colons itself, so the separator is looked for after the
    // closing bracket. The caller has checked that the source holds a colon, which the length
    // below relies on.
    const char *close = source[0] == '[' ? strchr(source, ']') : nullptr;
    const char *colon = close ? strchr(close, ':') : nullptr;
    if (!colon)
        colon = strchr(source, ':');
    char *host = strndup_or_die(source, size_t(colon - source));
    sockaddr_record *address = text_to_sockaddr_any_or_die(host, 0);
    free(host);
    char *numeric = sockaddr_to_numeric_noport(&address->u.sa);
    free(address);
    if (!numeric)
        fatal_error("bad address '%s'", source);
    char *old = *data;
    *data = asprintf_or_die("%s%saddr=%s", old ? old : "", old ? "," : "", numeric);
    free(old);
    free(numeric);
    // A type such as "nfs4" is passed on as given; "nfs" stands in when there was none.
    return mount_filesystem(entry, type ? type : "nfs", flags, *data);
}

// Mounts one entry and returns 0 or a failure value. mnt_fsname may point to a loop device
// meanwhile but is put back before the end, because the caller owns and frees the original text.
// With ignore_busy, EBUSY counts as success, which suits "mount -a".
static int mount_one_entry(struct mntent *entry, bool ignore_busy)
{
    char *data = nullptr;
    uint32_t flags = parse_mount_options(entry->mnt_opts, &data);
    const char *type = entry->mnt_type;
    // An empty type and "auto" both mean unknown, so the kind of source or the list of known types
    // decides.
    if (type && (!*type || strcmp(type, "auto") == 0))
        type = nullptr;
    // A '#' source is a command line and goes no further: its status is returned with no mount(2)
    // call made here.
    if (strchr(entry->mnt_fsname, '#')) {
        int status = run_command_source(entry->mnt_fsname, entry->mnt_dir);
        free(data);
        return status;
    }
    char *loop = nullptr;
    bool loop_bound = false;
    char *original_source = entry->mnt_fsname;
    struct stat st;
    // A path that exists (a /dev/disk/by-path name, an image file with ':') is never an export.
    bool source_exists = stat(entry->mnt_fsname, &st) == 0;
    int result = -1;
    // Network sources are tested first, as neither needs a loop device. The NFS test accepts any
    // type starting with "nfs", and a path that exists falls through to the local case.
    if ((!type || strcmp(type, "cifs") == 0) && is_cifs_source(entry->mnt_fsname)) {
        result = mount_cifs_share(entry, flags, &data);
    } else if ((!type || strncmp(type, "nfs", 3) == 0) && strchr(entry->mnt_fsname, ':') && !source_exists) {
        result = mount_nfs_export(entry, type, flags, &data);
    } else {
        // For bind, move and remount the source is taken as it stands; an image file must not be
        // put on a loop device then.
        if (!(flags & (MS_BIND | MS_MOVE | MS_REMOUNT)) && source_exists) {
            if (S_ISREG(st.st_mode)) {
                char *file = absolute_normalized_path(entry->mnt_fsname);
                int r = loop_device_attach(&loop, file, 0, false, &loop_bound);
                free(file);
                if (r < 0) {
                    errno = -r;
                    if (errno == EACCES || errno == EPERM)
                        report_error("permission denied (are you root?)");
                    else
                        report_error_with_errno("can't setup loop device");
                    free(data);
                    return errno;
                }
                entry->mnt_fsname = loop;
            } else if (S_ISDIR(st.st_mode) && !type) {
                flags |= MS_BIND;
            }
        }
        // Bind, move and remount work on a tree that is already mounted, so the kernel needs no
        // type for them and the list of known types is not probed.
        if (type || (flags & (MS_BIND | MS_MOVE | MS_REMOUNT))) {
            if (!type) {
                result = mount_filesystem(entry, nullptr, flags, data);
            } else {
                // A type may be a list: "ext4,ext3" is tried from left to right and stops at the
                // first success. strtok_r cuts up its input, hence the copy.
                char *types = strdup_or_die(type);
                for (char *save = nullptr, *t = strtok_r(types, ",", &save); t; t = strtok_r(nullptr, ",", &save))
                    if ((result = mount_filesystem(entry, t, flags, data)) == 0)
                        break;
                free(types);
            }
        } else {
            for (list_node *n = known_fs_types(); n; n = n->next)
                if ((result = mount_filesystem(entry, static_cast<char *>(n->data), flags, data)) == 0)
                    break;
        }
    }
    // Detaching the loop device may change errno, which the EBUSY test and the message still need.
    int saved = errno;
    // Only a device this call bound is let go; one found bound to the file stays.
    if (result && loop && loop_bound)
        loop_device_detach(loop);
    errno = saved;
    if (result && !(ignore_busy && errno == EBUSY))
        report_error_with_errno("mounting %s on %s failed", original_source, entry->mnt_dir);
    else
        result = 0;
    entry->mnt_fsname = original_source;
    free(loop);
    free(data);
    return result;
}

// The exit status for one entry's failure value: its low 8 bits, never 0 for a failure.
static int entry_status(int result)
{
    if (!result)
        return 0;
    return (result & 0xFF) ? (result & 0xFF) : 1;
}

// A whole word of the options text, or with "no" in front a word that must be absent.
static bool passes_option_filter(const char *options, const char *filter)
{
    if (!filter)
        return true;
    // Every word of the filter must pass. "no_netdev" rejects an entry that has "_netdev", while
    // plain "_netdev" rejects one that lacks it.
    for (const char *p = filter; *p;) {
        const char *end = strchrnul(p, ',');
        size_t length = size_t(end - p);
        bool negate = length >= 2 && strncmp(p, "no", 2) == 0;
        const char *word = negate ? p + 2 : p;
        size_t word_length = negate ? length - 2 : length;
        if (length && has_word(options ? options : "", word, word_length) == negate)
            return false;
        p = *end ? end + 1 : end;
    }
    return true;
}

static void copy_entry_free(struct mntent *entry);

// Frees what the target held, so it must be zeroed or hold an earlier copy. That lets the table
// search in applet_mount overwrite its choice with each later match. The four source texts must
// not be null.
static void copy_entry(struct mntent *to, const struct mntent *from)
{
    copy_entry_free(to);
    to->mnt_fsname = strdup_or_die(from->mnt_fsname);
    to->mnt_dir = strdup_or_die(from->mnt_dir);
    to->mnt_type = strdup_or_die(from->mnt_type);
    to->mnt_opts = strdup_or_die(from->mnt_opts);
}

// The pointers are left as they were: the entry has to be filled again or dropped afterwards.
static void copy_entry_free(struct mntent *entry)
{
    free(entry->mnt_fsname);
    free(entry->mnt_dir);
    free(entry->mnt_type);
    free(entry->mnt_opts);
}

// resolve_volume_spec on a heap text that the entry owns.
static void resolve_spec_owned(char **spec)
{
    char *old = *spec;
    resolve_volume_spec(spec);
    // The old text is freed only when it was replaced; an unchanged pointer still belongs to the
    // entry.
    if (*spec != old)
        free(old);
}

[[noreturn]] static void must_be_root() { fatal_error("you must be root"); }

// Options are gathered first, then the operands choose the work: none lists the mounts, two mount
// directly, one looks up a table entry, and -a goes through the table. For a caller that is not
// root, the checks come before the mount calls they guard.
int applet_mount(int, char **argv)
{
    mount_state.caller_not_root = drop_unsafe_env();
    char *command_options = nullptr;
    // "--bind" and friends are option words.
    int kept = 1;
    // Takes the long words out of argv and closes the gaps, so parse_options sees only short
    // options and operands: "--bind" becomes the option word "bind". A bare "--" is dropped.
    for (int i = 1; argv[i]; i++) {
        if (strncmp(argv[i], "--", 2) == 0) {
            if (argv[i][2])
                append_mount_option(&command_options, argv[i] + 2);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argv[kept] = nullptr;
    list_node *option_items = nullptr;
    char *type = nullptr, *filter = nullptr;
    option_rules = "?2o::";
    uint32_t opts = parse_options(argv, "o:t:rwanfvsiO:", &option_items, &type, &filter);
    mount_state.opts = opts;
    argv += optind;
    for (list_node *n = option_items; n; n = n->next)
        append_mount_option(&command_options, static_cast<char *>(n->data));
    list_free_all(option_items, nullptr);
    // "ro" and "rw" are added after the -o words, and as later words win, -w prevails when both -r
    // and -w are given.
    if (opts & opt_read_only)
        append_mount_option(&command_options, "ro");
    if (opts & opt_read_write)
        append_mount_option(&command_options, "rw");
    mount_state.command_options = command_options;

    // This fold serves to choose the path through the function; the flags for an entry are worked
    // out again from its own full option text.
    uint32_t folded = parse_mount_options(command_options, nullptr);
    if (!argv[0] && (folded & mount_propagation))
        show_applet_usage_and_exit();
    if (!argv[0] && !(opts & opt_all)) {
        FILE *table = setmntent("/proc/mounts", "r");
        if (!table)
            fatal_error("no %s", "/proc/mounts");
        // Plain "mount" shows what is mounted, limited to one type when -t is given.
        while (struct mntent *e = getmntent(table))
            if (!type || strcmp(e->mnt_type, type) == 0)
                printf("%s on %s type %s (%s)\n", e->mnt_fsname, e->mnt_dir, e->mnt_type, e->mnt_opts);
        endmntent(table);
        return 0;
    }
    if (argv[0] && argv[1]) {
        // With two operands no table entry has allowed the mount, so only root may go on.
        if (mount_state.caller_not_root)
            must_be_root();
        struct mntent entry = {argv[0], argv[1], type, command_options, 0, 0};
        resolve_volume_spec(&entry.mnt_fsname);
        int result = mount_one_entry(&entry, false);
        // The operand itself belongs to argv; only a text that replaced it is freed.
        if (entry.mnt_fsname != argv[0])
            free(entry.mnt_fsname);
        return entry_status(result);
    }
    // Such a caller may add nothing but "loud". This also refuses -r and -w, which are words in
    // the list by now, and it must stay ahead of the propagation call and the choice of table
    // below.
    if (mount_state.caller_not_root && command_options) {
        for (const char *p = command_options; *p;) {
            const char *end = strchrnul(p, ',');
            if (end != p && !(size_t(end - p) == 4 && strncasecmp(p, "loud", 4) == 0))
                must_be_root();
            p = *end ? end + 1 : end;
        }
    }
    if (folded & mount_propagation) {
        if (opts & opt_all)
            show_applet_usage_and_exit();
        // A propagation change needs only the mount point and flags; source, type and data are
        // empty.
        if (mount("", argv[0], "", folded & ~mount_markers, "") != 0)
            fatal_errno_for(argv[0]);
        return 0;
    }
    // A remount concerns what is mounted now, which fstab may not list. A caller that is not root
    // cannot get here with "remount", so its entry comes from /etc/fstab.
    const char *table_name = (folded & MS_REMOUNT) ? "/proc/mounts" : "/etc/fstab";
    FILE *table = setmntent(table_name, "r");
    if (!table)
        fatal_error_with_errno("can't read '%s'", table_name);

    if (argv[0]) {
        // The operand is compared as typed, which suits a source that is no path, and as an
        // absolute path, so a relative directory name is found too.
        char *storage_path = absolute_normalized_path(argv[0]);
        struct mntent chosen = {};
        bool found = false;
        while (struct mntent *e = getmntent(table)) {
            if (strcmp(e->mnt_fsname, argv[0]) && strcmp(e->mnt_dir, argv[0]) &&
                strcmp(e->mnt_fsname, storage_path) && strcmp(e->mnt_dir, storage_path))
                continue;
            // The search does not stop at a match: the last one wins, which in /proc/mounts is the
            // most recent mount.
            copy_entry(&chosen, e);
            found = true;
        }
        endmntent(table);
        free(storage_path);
        if (!found)
            fatal_error("can't find %s in %s", argv[0], table_name);
        // Judged on the table's own words, before the command line's are added.
        if (mount_state.caller_not_root && !hasmntopt(&chosen, "user") && !hasmntopt(&chosen, "users"))
            must_be_root();
        // Command-line words go behind those of the table, so "ro" in fstab with -w becomes
        // "ro,rw" and mounts writable.
        append_mount_option(&chosen.mnt_opts, command_options);
        resolve_spec_owned(&chosen.mnt_fsname);
        int result = mount_one_entry(&chosen, false);
        copy_entry_free(&chosen);
        return entry_status(result);
    }

    unsigned failures = 0;
    while (struct mntent *e = getmntent(table)) {
        if (mount_state.caller_not_root)
            must_be_root();
        if (!fstype_in_list(e, type))
            continue;
        // The parser writes into its text, so it works on a copy rather than on the C library's
        // buffer.
        char *options = strdup_or_die(e->mnt_opts);
        uint32_t own = parse_mount_options(options, nullptr);
        free(options);
        if ((own & (mount_noauto_marker | mount_swap_marker)) || strcasecmp(e->mnt_type, "swap") == 0 ||
            !passes_option_filter(e->mnt_opts, filter))
            continue;
        // A copy first: the /proc/mounts reader below shares the C library's entry buffer.
        struct mntent entry = {};
        copy_entry(&entry, e);
        // What is mounted already is skipped, so "mount -a" can be repeated.
        if (!find_mount_entry(entry.mnt_dir, false)) {
            resolve_spec_owned(&entry.mnt_fsname);
            if (mount_one_entry(&entry, true))
                failures++;
        }
        copy_entry_free(&entry);
    }
    endmntent(table);
    // An exit status has 8 bits; without the cap, 256 failures would look like success.
    return failures > 255 ? 255 : int(failures);
}

// umount

struct mounted_list_node {
    char *mount_point;
    char *device;
    mounted_list_node *next;
};

// As for mount, the values follow the letter order of the option string: 'f' is 0x1, 'r' the sixth
// letter (0x20), 't' the ninth (0x100).
enum : uint32_t {
    umount_force = 0x1,
    umount_lazy = 0x2,
    umount_keep_loop = 0x8,
    umount_remount_ro = 0x20,
    umount_all = 0x40,
    umount_types = 0x100,
};

static bool is_loop_block_device(const char *path)
{
    struct stat st;
    // st_rdev is the device the node stands for; block major 7 is the loop driver on Linux.
    return stat(path, &st) == 0 && S_ISBLK(st.st_mode) && major(st.st_rdev) == 7;
}

int applet_umount(int, char **argv)
{
    char *types = nullptr;
    uint32_t opts = parse_options(argv, "fldDnravt:i", &types);
    argv += optind;
    // -f alone compares 1 > 0 and gives MNT_FORCE; -l alone compares 0 > 2 and gives MNT_DETACH.
    // With both, 1 > 2 is false, so lazy wins.
    int retry_flag = int(opts & umount_force) > int(opts & umount_lazy) ? MNT_FORCE : int(opts & umount_lazy) ? MNT_DETACH : 0;
    mounted_list_node *list = nullptr;
    FILE *table = setmntent("/proc/mounts", "r");
    // Only -a depends on the table. Without it the operands are still tried, just as they were
    // typed.
    if (!table && (opts & umount_all))
        fatal_error_with_errno("can't open '%s'", "/proc/mounts");
    if (table) {
        struct mntent entry;
        char *line = static_cast<char *>(malloc_or_die(4096));
        while (getmntent_r(table, &entry, line, 4096)) {
            if (!fstype_in_list(&entry, types))
                continue;
            auto *node = static_cast<mounted_list_node *>(malloc_or_die(sizeof(mounted_list_node)));
            // The entry's texts lie in the line buffer, which the next read overwrites, so they
            // are copied.
            node->mount_point = strdup_or_die(entry.mnt_dir);
            node->device = strdup_or_die(entry.mnt_fsname);
            // Adding at the front reverses the table: later mounts come first, so with -a a mount
            // inside another goes before its parent, and an operand finds the topmost mount on its
            // directory.
            node->next = list;
            list = node;
        }
        free(line);
        endmntent(table);
    }
    mounted_list_node *current = nullptr;
    if (opts & umount_all)
        current = list;
    else if (!argv[0])
        show_applet_usage_and_exit();
    int status = 0;
    for (;;) {
        char *path;
        if (current) {
            path = strdup_or_die(current->mount_point);
        } else {
            // Operands are not read when -a is given; the end of the list ends the loop.
            if ((opts & umount_all) || !*argv)
                break;
            char *operand = *argv++;
            // The table holds resolved paths, so the operand is resolved before it is compared
            // with mount points and devices.
            path = realpath_dup(operand);
            if (path) {
                for (mounted_list_node *n = list; n && !current; n = n->next)
                    if (strcmp(n->mount_point, path) == 0 || strcmp(n->device, path) == 0)
                        current = n;
            }
            if (!current) {
                free(path);
                // If nothing matched or the path could not be resolved, the kernel gets the
                // operand as typed.
                path = strdup_or_die(operand);
            }
        }
        const char *target = current ? current->mount_point : path;
        int r = umount(target);
        // Force or lazy is a second step, taken only after a plain umount has failed.
        if (r != 0 && retry_flag)
            r = umount2(target, retry_flag);
        if (r == 0) {
            // The loop device is released after its mount is gone, unless -D was given. This needs
            // the table entry, as that is where the device name comes from.
            if (current && !(opts & umount_keep_loop) && is_loop_block_device(current->device))
                loop_device_detach(current->device);
        } else if ((opts & umount_remount_ro) && errno == EBUSY && current) {
            if (mount(current->device, target, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
                report_error("%s busy - remounted read-only", current->device);
            } else {
                report_error("can't remount %s read-only", current->device);
                status = 1;
            }
        } else {
            report_error_with_errno("can't %sumount %s", retry_flag ? "forcibly " : "", target);
            // One failure does not stop the rest; it only makes the final status 1.
            status = 1;
        }
        if (current) {
            if (opts & umount_all) {
                current = current->next;
            } else {
                mounted_list_node *n = current->next;
                while (n && strcmp(n->device, path) != 0)
                    n = n->next;
                current = n;
            }
        }
        free(path);
    }
    while (list) {
        mounted_list_node *next = list->next;
        free(list->mount_point);
        free(list->device);
        free(list);
        list = next;
    }
    return status;
}
