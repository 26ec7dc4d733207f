// mountpoint: whether a directory is a mount point, and the device numbers of it or of a block device.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/options.h"
#include "support/sysinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The bits follow the order of the letters in the "qdxn" string given to parse_options: q is 0x1,
// d is 0x2, x is 0x4 and n is 0x8. Change the string and these values together.
enum : uint32_t { mp_quiet = 0x1, mp_fs_device = 0x2, mp_block_device = 0x4, mp_name = 0x8 };

} // namespace

int applet_mountpoint(int, char **argv)
{
    option_rules = "=1";
    uint32_t opts = parse_options(argv, "qdxn");
    const char *path = argv[optind];
    struct stat st;
    if (opts & mp_block_device) {
        if (stat(path, &st) == 0 && S_ISBLK(st.st_mode)) {
            printf("%u:%u\n", major(st.st_rdev), minor(st.st_rdev));
            return 0;
        }
        if (!(opts & mp_quiet))
            report_error("%s: not a block device", path);
        return 1;
    }
    // Preset for the case where lstat succeeds on something that is not a directory: no call has
    // failed then, so report_errno_for would otherwise print a stale error.
    errno = ENOTDIR;
    struct stat parent;
    std::string dotdot = std::string(path) + "/..";
    if (lstat(path, &st) < 0 || !S_ISDIR(st.st_mode) || stat(dotdot.c_str(), &parent) < 0) {
        if (!(opts & mp_quiet))
            report_errno_for(path);
        return 1;
    }
    // A mount shows as a device change between the directory and its "..". The root directory is
    // its own parent, so there the equal inode numbers decide.
    bool mounted = st.st_dev != parent.st_dev || st.st_ino == parent.st_ino;
#ifdef STATX_ATTR_MOUNT_ROOT
    // A bind mount inside one filesystem keeps the device: the kernel still knows its root.
    struct statx sx;
    // The mask tells whether the attribute is supported at all; without it the answer from the
    // inode comparison stands.
    if (!mounted && statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, 0, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        mounted = sx.stx_attributes & STATX_ATTR_MOUNT_ROOT;
#endif
    if (opts & mp_fs_device) {
        printf("%u:%u\n", major(st.st_dev), minor(st.st_dev));
    } else if (opts & mp_name) {
        char *device = block_device_for_path(path);
        printf("%s %s\n", device ? device : "UNKNOWN", path);
        free(device);
    } else if (!(opts & mp_quiet)) {
        printf("%s is %sa mountpoint\n", path, mounted ? "" : "not ");
    }
    // The exit status gives the answer for -d and -n too, which print the same whether or not the
    // path is mounted.
    return mounted ? 0 : 1;
}
