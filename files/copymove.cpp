// cp and mv: the command lines around copy_path.
#include "framework/applet.h"
#include "support/accounts.h"
#include "support/process.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "support/options.h"
#include "support/strings.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <unistd.h>
#include <string>

namespace {

// 0 missing, 1 not a directory, 3 a directory; -1 after the report.
int dest_kind(const char *path, int (*examine)(const char *, struct stat *))
{
    struct stat st;
    // The caller picks stat or lstat, and with it whether a link counts as what it points to.
    // Under stat a dangling link fails with ENOENT and gives 0, like a missing name.
    if (examine(path, &st) == 0)
        return S_ISDIR(st.st_mode) ? 3 : 1;
    if (errno == ENOENT)
        return 0;
    report_error_with_errno("can't stat '%s'", path);
    return -1;
}

// Each value follows the letter's place in the parse_options string: L is eighth, so 1 << 7 =
// 0x80. The long option parents has no letter there and takes the bit after the thirteenth,
// 0x2000.
enum : uint32_t {
    cp_no_deref = 0x2,
    cp_follow_all = 0x80,
    cp_parents = 0x2000,
};

} // namespace

int applet_cp(int, char **argv)
{
    option_rules = "-2:l--s:s--l:Pd:rRd:Rd:apdR";
    long_options_list = "archive\0\0a"
                        "force\0\0f"
                        "interactive\0\0i"
                        "link\0\0l"
                        "dereference\0\0L"
                        "no-dereference\0\0P"
                        "recursive\0\0R"
                        "symbolic-link\0\0s"
                        "verbose\0\0v"
                        "parents\0\0\xff";
    uint32_t opts = parse_options(argv, "pdRfilsLHarPv");
    argv += optind;
    // The option bits go to copy_path untranslated, so the order of the option letters must keep
    // matching the copy_* values.
    int flags = int(opts & (copy_preserve | copy_recurse | copy_interactive | copy_hard_link |
                            copy_symlink | copy_follow_top));
    if ((opts & cp_follow_all) || !(opts & cp_no_deref))
        flags |= copy_follow;
    int count = 0;
    while (argv[count])
        count++;
    const char *dest = argv[count - 1];
    if (count == 2) {
        // When links are not followed, a link to a directory counts as 1 here and is copied as a
        // single object. The destination is examined with stat, so a link to a directory there
        // still receives the copy inside it.
        int source = dest_kind(argv[0], (flags & copy_follow) ? stat : lstat);
        int target = source < 0 ? -1 : dest_kind(dest, stat);
        if (source < 0 || target < 0)
            return 1;
        if ((opts & cp_parents) && target != 3)
            fatal_error("with --parents, the destination must be a directory");
        // Bit 2 is set only in kind 3, a directory. A file going to a file or a missing name, or a
        // tree going to a missing name under recursion, uses dest as the exact new name; other
        // pairs fall through to the loop, which puts the copy inside dest.
        if ((!(source & 2) && !(target & 2)) || ((flags & copy_recurse) && source == 3 && target == 0))
            return copy_path(argv[0], dest, flags) < 0 ? 1 : 0;
    } else if ((opts & cp_parents) && !path_is_directory(dest, true)) {
        fatal_error("with --parents, the destination must be a directory");
    }
    int status = 0;
    for (int i = 0; i < count - 1; i++) {
        char *target;
        if (opts & cp_parents) {
            target = join_path(dest, argv[i]);
            // dirname may write into its argument, so it works on a copy and target stays whole
            // for copy_path. Source a/b/c with destination d needs d/a/b made first.
            std::string parent = target;
            // A parent that can't be made ends the whole run, while a failed copy below only sets
            // status and lets the remaining sources go on.
            if (mkdir_with_parents(dirname(parent.data()), -1, mkdir_parents) < 0) {
                free(target);
                return 1;
            }
        } else {
            std::string copy = argv[i];
            target = join_path(dest, strip_trailing_slashes_basename(copy.data()));
        }
        if (copy_path(argv[i], target, flags) < 0)
            status = 1;
        free(target);
    }
    return status;
}

namespace {

enum : uint32_t { mv_force = 0x1, mv_interactive = 0x2, mv_no_clobber = 0x4 };

// 0 moved, 1 failed (reported), 2 skipped on purpose.
int move_one(const char *source, const char *target, int kind, uint32_t opts)
{
    if (kind > 0) {
        if (opts & mv_no_clobber)
            return 2;
        // Without -f or -i the question comes only for a target that access finds unwritable, and
        // only if standard input is a terminal, so scripts don't stall. With -i it comes
        // regardless of either test.
        if (!(opts & mv_force) &&
            ((opts & mv_interactive) || (access(target, W_OK) && isatty(0)))) {
            // If the question can't be shown, the move fails here instead of taking an answer to
            // something the user never saw.
            if (fprintf(stderr, "%s: overwrite '%s'? ", current_applet, target) < 0 || fflush(stderr))
                return 1;
            if (!ask_yes_no())
                return 2;
        }
    }
    if (rename(source, target) == 0)
        return 0;
    struct stat from, to;
    // errno must be tested before lstat, which may overwrite it. Only EXDEV, a move between
    // filesystems, goes on to copying; if lstat then fails, the report carries its errno.
    if (errno != EXDEV || lstat(source, &from)) {
        report_error_with_errno("can't rename '%s'", source);
        return 1;
    }
    // lstat makes a link at the target count as a non-directory, so the link itself is unlinked
    // and what it points to stays.
    if (lstat(target, &to) == 0) {
        bool from_dir = S_ISDIR(from.st_mode), to_dir = S_ISDIR(to.st_mode);
        if (from_dir != to_dir) {
            report_error("can't overwrite %sdirectory with %sdirectory", to_dir ? "" : "non-",
                         from_dir ? "" : "non-");
            return 1;
        }
        // a directory can only be cleared out of the way by rmdir
        if ((to_dir ? rmdir(target) : unlink(target)) != 0) {
            // A directory that isn't empty ends here, with the source still untouched.
            report_error_with_errno("can't remove '%s'", target);
            return 1;
        }
    }
    // The source goes only once its copy is whole.
    if (copy_path(source, target, copy_preserve | copy_recurse) < 0)
        return 1;
    return remove_path(source, remove_recursive | remove_force) < 0 ? 1 : 0;
}

} // namespace

int applet_mv(int, char **argv)
{
    option_rules = "-2:f-in:i-fn:n-fi";
    long_options_list = "interactive\0\0i"
                        "force\0\0f"
                        "no-clobber\0\0n";
    uint32_t opts = parse_options(argv, "fin");
    argv += optind;
    int count = 0;
    while (argv[count])
        count++;
    const char *dest = argv[count - 1];
    int kind = dest_kind(dest, stat);
    if (kind < 0)
        return 1;
    // Result 2, a deliberate skip, must not become a failing exit status, hence the comparison
    // with 1 here and in the loop.
    if (count == 2 && kind != 3)
        return move_one(argv[0], dest, kind, opts) == 1;
    int status = 0;
    for (int i = 0; i < count - 1; i++) {
        std::string copy = argv[i];
        char *target = join_path(dest, strip_trailing_slashes_basename(copy.data()));
        // kind describes dest itself; whether something would be overwritten depends on the joined
        // name, so it is examined afresh for each source.
        int k = dest_kind(target, stat);
        if (k < 0 || move_one(argv[i], target, k, opts) == 1)
            status = 1;
        free(target);
    }
    return status;
}

namespace {

enum : uint32_t {
    inst_make_leading = 0x8,
    inst_directories = 0x10,
    inst_preserve = 0x20,
    inst_strip = 0x40,
    inst_group = 0x80,
    inst_mode = 0x100,
    inst_owner = 0x200,
};

// uid and gid start as the caller's own ids and so can't show whether a change was asked for;
// change_owner records that.
struct install_attrs {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool change_owner;
};

// Both changes are tried even if the first fails. The result is 0 or 1, so callers can OR it into
// their status.
int set_installed_attrs(const char *path, const install_attrs &a)
{
    int status = 0;
    // chown first: the kernel drops set-id bits on chown, so chmod must come after it
    if (a.change_owner && lchown(path, a.uid, a.gid)) {
        report_error_with_errno("can't change %s of %s", "ownership", path);
        status = 1;
    }
    if (chmod(path, a.mode)) {
        report_error_with_errno("can't change %s of %s", "permissions", path);
        status = 1;
    }
    return status;
}

} // namespace

int applet_install(int, char **argv)
{
    const char *group = nullptr, *mode_text = nullptr, *owner = nullptr;
    option_rules = "-1:s--d:d--s";
    long_options_list = "directory\0\0d"
                        "preserve-timestamps\0\0p"
                        "strip\0\0s"
                        "group\0\1g"
                        "mode\0\1m"
                        "owner\0\1o";
    uint32_t opts = parse_options(argv, "cvbDdpsg:m:o:", &group, &mode_text, &owner);
    argv += optind;
    install_attrs attrs = {0755, getuid(), getgid(), bool(opts & (inst_owner | inst_group))};
    if (opts & inst_mode) {
        mode_t m = 0755;
        // A mistyped mode must never give a wider one: nothing is made.
        if (!parse_mode_spec(mode_text, &m))
            fatal_error("invalid mode '%s'", mode_text);
        // The mask keeps the nine permission bits plus the set-id and sticky bits.
        attrs.mode = m & 07777;
    }
    if (opts & inst_owner)
        attrs.uid = number_or_lookup(owner, user_to_uid_or_die);
    if (opts & inst_group)
        attrs.gid = number_or_lookup(group, group_to_gid_or_die);
    int status = 0;
    if (opts & inst_directories) {
        for (; *argv; argv++) {
            // The requested mode and owner go to the named directory alone; parents made on the
            // way don't get them.
            if (mkdir_with_parents(*argv, 0755, mkdir_parents) < 0)
                status = 1;
            else
                status |= set_installed_attrs(*argv, attrs);
        }
        return status;
    }
    int count = 0;
    while (argv[count])
        count++;
    if (count < 2)
        show_applet_usage_and_exit();
    const char *dest = argv[count - 1];
    for (int i = 0; i < count - 1; i++) {
        if (opts & inst_make_leading) {
            std::string parent = dest;
            mkdir_with_parents(dirname(parent.data()), 0755, mkdir_parents);
        }
        bool into = path_is_directory(dest, true);
        std::string copy = argv[i];
        // Both branches give a heap string, so the same free serves either one.
        char *target = into ? join_path(dest, strip_trailing_slashes_basename(copy.data()))
                            : strdup_or_die(dest);
        if (copy_path(argv[i], target, copy_follow | ((opts & inst_preserve) ? copy_preserve : 0)) < 0) {
            status = 1;
            free(target);
            continue;
        }
        // Stripping rewrites the file, so it runs before the owner and mode are set. A failed
        // strip still lets the attributes be applied.
        if (opts & inst_strip) {
            char strip[] = "strip", keep[] = "-p";
            char *cmd[] = {strip, keep, target, nullptr};
            if (run_and_wait(cmd) != 0) {
                report_error_with_errno("strip");
                status = 1;
            }
        }
        status |= set_installed_attrs(target, attrs);
        free(target);
    }
    return status;
}
