// rm, rmdir, mkdir and ln: the applets that make and remove directory entries one by one.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "support/options.h"
#include "support/strings.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <string>

// Removes files and directories, makes directories and makes links, with one function per command.
// Each sets its option rules, parses the options and takes the operands in turn; a failed operand
// turns the exit status to 1 while later ones are still tried. For links, make_one_link does the
// work: it asks name_is_target whether the new name already is the target, and uses
// replace_with_link when force meets an existing name.
int applet_rm(int, char **argv)
{
    // Bits follow the letters of "fiRrv", so R and r are 0x4 and 0x8 and either one turns
    // recursion on.
    enum : uint32_t { opt_force = 0x1, opt_interactive = 0x2, opt_recursive = 0x4 | 0x8 };
    option_rules = "f-i:i-f";
    uint32_t opts = parse_options(argv, "fiRrv");
    argv += optind;
    int flags = 0;
    if (opts & opt_force)
        flags |= remove_force;
    if (opts & opt_interactive)
        flags |= remove_interactive;
    if (opts & opt_recursive)
        flags |= remove_recursive;
    // Having nothing to remove counts as success with f and as a usage error without it.
    if (!*argv) {
        if (opts & opt_force)
            return 0;
        show_applet_usage_and_exit();
    }
    struct stat root;
    bool have_root = lstat("/", &root) == 0;
    int status = 0;
    for (; *argv; argv++) {
        char *name = *argv;
        const char *last = strip_trailing_slashes_basename(name);
        if (strcmp(last, ".") == 0 || strcmp(last, "..") == 0) {
            report_error("can't remove '.' or '..'");
            status = 1;
            continue;
        }
        struct stat st;
        // The root is recognised by device and inode, so another spelling such as "//" is caught
        // too. lstat looks at a link itself, so a link pointing to the root can still be removed.
        if (have_root && lstat(name, &st) == 0 && st.st_dev == root.st_dev && st.st_ino == root.st_ino) {
            report_error("can't remove '%s'", name);
            status = 1;
            continue;
        }
        if (remove_path(name, flags) < 0)
            status = 1;
    }
    return status;
}

int applet_rmdir(int, char **argv)
{
    option_rules = "-1";
    long_options_list = "parents\0\0p"
                        "ignore-fail-on-non-empty\0\0\xff";
    enum : uint32_t { opt_parents = 0x1, opt_ignore_non_empty = 0x2 };
    uint32_t opts = parse_options(argv, "p");
    int status = 0;
    for (argv += optind; *argv; argv++) {
        std::string path = *argv;
        for (;;) {
            if (rmdir(path.c_str())) {
                // A directory that is not empty may be passed over silently, but the walk upwards
                // stops there in any case, since its parents cannot be empty either.
                if (!(errno == ENOTEMPTY && (opts & opt_ignore_non_empty))) {
                    report_error_with_errno("'%s'", path.c_str());
                    status = 1;
                }
                break;
            }
            if (!(opts & opt_parents))
                break;
            // dirname may write into its argument and return a pointer into it, so it works on a
            // copy. With parents, a/b/c removes a/b/c, a/b and a, then ends at ".".
            std::string parent = path;
            path = dirname(parent.data());
            if (path == ".")
                break;
            // "/" came from an absolute path: it is tried once, then the walk ends
            if (parent == "/")
                break;
        }
    }
    return status;
}

int applet_mkdir(int, char **argv)
{
    const char *mode_text = nullptr;
    option_rules = "-1";
    long_options_list = "mode\0\1m"
                        "parents\0\0p";
    enum : uint32_t { opt_mode = 0x1, opt_parents = 0x2 };
    uint32_t opts = parse_options(argv, "m:p", &mode_text);
    // -1 stands for no mode given; a parsed mode is never negative, so even mode 0 stays distinct.
    int mode = -1;
    if (opts & opt_mode) {
        mode_t m = 0777;
        // Checked before anything is made: a mistyped mode must never give another one.
        if (!parse_mode_spec(mode_text, &m))
            fatal_error("invalid mode '%s'", mode_text);
        mode = int(m);
    }
    int status = 0;
    for (argv += optind; *argv; argv++)
        if (mkdir_with_parents(*argv, mode, (opts & opt_parents) ? mkdir_parents : 0) < 0)
            status = 1;
    return status;
}

namespace {

enum : uint32_t { ln_symbolic = 0x1, ln_force = 0x2, ln_no_deref = 0x4, ln_backup = 0x8, ln_suffix = 0x10 };

// The name already is the target (for a symbolic link: the target as seen from the name's
// directory): replacing it would destroy the very file the link is to reach.
bool name_is_target(const char *target, const char *name, bool symbolic)
{
    struct stat at_name, at_target;
    if (lstat(name, &at_name))
        return false;
    // A hard link is compared without following links on either side, so two names of one inode
    // count as the same file.
    if (!symbolic)
        return lstat(target, &at_target) == 0 && at_target.st_dev == at_name.st_dev &&
               at_target.st_ino == at_name.st_ino;
    std::string seen = target;
    // A relative target is resolved from the link's own directory: name d/x with target y is
    // looked up as d/y.
    if (target[0] != '/') {
        std::string dir = name;
        seen = std::string(dirname(dir.data())) + "/" + target;
    }
    // The target is followed but the name was not, so an old symbolic link that merely points to
    // the target is not the same file and may be replaced.
    return stat(seen.c_str(), &at_target) == 0 && at_target.st_dev == at_name.st_dev &&
           at_target.st_ino == at_name.st_ino;
}

// The link is made under a spare name beside the old one and renamed over it: a link that
// is refused (a directory, another filesystem) leaves the old name as it was.
template <typename make_fn> int replace_with_link(const char *name, make_fn attempt)
{
    for (int tries = 0; tries < 100; tries++) {
        char spare[32];
        snprintf(spare, sizeof spare, ".ln%u.%d", unsigned(getpid()), tries);
        std::string temp = std::string(name) + spare;
        if (attempt(temp.c_str())) {
            // Only a taken spare name is worth another try; with pid 42, x.ln42.0 is followed by
            // x.ln42.1. Other errors return with errno as the attempt left it.
            if (errno == EEXIST)
                continue;
            return -1;
        }
        if (rename(temp.c_str(), name)) {
            // unlink may change errno, and the caller reports the reason the rename failed.
            int saved = errno;
            unlink(temp.c_str());
            errno = saved;
            return -1;
        }
        unlink(temp.c_str());  // still there when it and name were one file already
        return 0;
    }
    errno = EEXIST;
    return -1;
}

int make_one_link(const char *target, const char *name, uint32_t opts, const char *suffix)
{
    bool symbolic = opts & ln_symbolic;
    if (!symbolic) {
        struct stat st;
        // A hard link needs an existing target, though a dangling symbolic link passes because it
        // is a file itself. Symbolic links skip this check, as their target need not exist.
        if (stat(target, &st) && !(lstat(target, &st) == 0 && S_ISLNK(st.st_mode))) {
            report_errno_for(target);
            return 1;
        }
    }
    if (name_is_target(target, name, symbolic)) {
        report_error("'%s' and '%s' are the same file", target, name);
        return 1;
    }
    if (opts & ln_backup) {
        std::string backup = std::string(name) + suffix;
        // Having no old name to back up is not an error.
        if (rename(name, backup.c_str()) && errno != ENOENT) {
            report_errno_for(name);
            return 1;
        }
        // rename does nothing when the name and its backup are already links to one file, so the
        // name may still be there.
        unlink(name);
    }
    auto attempt = [&](const char *at) { return symbolic ? symlink(target, at) : link(target, at); };
    // The plain attempt comes first, so the replacement is used only when the name is taken and
    // force was given.
    int r = attempt(name);
    if (r && errno == EEXIST && (opts & ln_force))
        r = replace_with_link(name, attempt);
    if (r) {
        report_errno_for(name);
        return 1;
    }
    return 0;
}

} // namespace

int applet_ln(int, char **argv)
{
    const char *suffix = "~";
    option_rules = "-1";
    uint32_t opts = parse_options(argv, "sfnbS:", &suffix);
    // Giving a suffix asks for a backup even without b.
    if (opts & ln_suffix)
        opts |= ln_backup;
    argv += optind;
    int count = 0;
    while (argv[count])
        count++;
    // With a single operand, the link goes into the current directory under the target's last
    // component.
    if (count == 1) {
        std::string copy = argv[0];
        const char *last = strip_trailing_slashes_basename(copy.data());
        return make_one_link(argv[0], last, opts, suffix);
    }
    const char *dest = argv[count - 1];
    // With n, a symbolic link to a directory is taken as the name to make, not as a directory to
    // link into.
    bool into_dir = path_is_directory(dest, !(opts & ln_no_deref));
    int status = 0;
    for (int i = 0; i < count - 1; i++) {
        if (!into_dir) {
            status |= make_one_link(argv[i], dest, opts, suffix);
            continue;
        }
        std::string copy = argv[i];
        // For target a/b and directory d the name is d/b. The joined string is owned here and
        // freed after use.
        char *name = join_path(dest, strip_trailing_slashes_basename(copy.data()));
        status |= make_one_link(argv[i], name, opts, suffix);
        free(name);
    }
    return status;
}
