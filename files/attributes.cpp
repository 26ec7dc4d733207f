// chmod, touch, mkfifo, mknod, readlink, realpath, fsync and sync: attributes of existing
// files, special files, and the small link and flush tools.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/sysinfo.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// ---- chmod ----

enum : uint32_t { chmod_recurse = 0x1, chmod_verbose = 0x2, chmod_changes = 0x4, chmod_force = 0x8 };

struct chmod_request {
    const char *mode_text;
    uint32_t opts;
};

[[noreturn]] void invalid_mode(const char *text)
{
    fatal_error("invalid mode '%s'", text);
}

// walk_tree calls this for what it visits. 1 means changed or deliberately passed over, 0 means
// failed, and applet_chmod turns a failed walk into exit status 1. chmod_force hides the message
// but not the failure.
int change_mode(const char *path, struct stat *st, void *data, int depth)
{
    auto *req = static_cast<chmod_request *>(data);
    // A link met below the named argument is left alone, since chmod would follow it and change a
    // target that may lie outside the tree.
    if (depth > 0 && S_ISLNK(st->st_mode))
        return 1;
    struct stat current;
    // A name given as an argument may itself be a link. chmod acts on its target, so the starting
    // mode must come from stat, which follows the link too.
    if (depth == 0) {
        if (stat(path, &current)) {
            if (!(req->opts & chmod_force))
                report_errno_for(path);
            return 0;
        }
        st = &current;
    }
    // The present mode is the starting value, so with "g-w" a file at 0664 becomes 0644 and its
    // other bits stay.
    mode_t mode = st->st_mode;
    if (!parse_mode_spec(req->mode_text, &mode))
        invalid_mode(req->mode_text);
    if (chmod(path, mode)) {
        if (!(req->opts & chmod_force))
            report_errno_for(path);
        return 0;
    }
    if ((req->opts & chmod_verbose) ||
        ((req->opts & chmod_changes) && ((mode ^ st->st_mode) & 07777)))
        printf("mode of '%s' changed to %04o (%s)\n", path, unsigned(mode & 07777),
               mode_to_string(mode) + 1);
    return 1;
}

bool is_chmod_option(const char *arg)
{
    // Only the character after the dash decides. "-rw" starts with r, which is not in the set, so
    // it is a mode; the '-' in the set covers "--" and long names.
    return arg[1] == '\0' || strchr("-Rvcf", arg[1]);
}

// ---- mkfifo and mknod ----

mode_t special_file_mode(char **argv)
{
    const char *mode_text = nullptr;
    enum : uint32_t { opt_mode = 0x1 };
    uint32_t opts = parse_options(argv, "m:", &mode_text);
    // Without -m the file is made with 0666 less the process umask. With -m the text is applied to
    // 0666, so a relative "o-w" gives 0664.
    mode_t mode = 0666;
    if (opts & opt_mode) {
        // A mistyped mode must never make a node wider than the one asked for.
        if (!parse_mode_spec(mode_text, &mode))
            invalid_mode(mode_text);
        // The kernel would take the umask bits away from the requested mode; clearing the mask
        // makes an explicit -m take effect exactly as asked.
        umask(0);
    }
    return mode;
}

} // namespace

int applet_chmod(int, char **argv)
{
    // "-w" and the like are modes, not options: hide the '-' from the option reader.
    char *mode_arg = nullptr;
    for (char **arg = argv + 1; *arg && **arg == '-'; arg++) {
        if (!is_chmod_option(*arg)) {
            // While the options are parsed, "-w" reads "aw" and passes as an operand. mode_arg
            // points at the characters themselves, so the '-' can be put back wherever the pointer
            // stands in argv by then.
            mode_arg = *arg;
            *mode_arg = 'a';
            break;
        }
    }
    option_rules = "-2";
    uint32_t opts = parse_options(argv, "Rvcf");
    if (mode_arg)
        *mode_arg = '-';
    argv += optind;
    chmod_request req = {argv[0], opts};
    // Only validity matters here: the result is thrown away, and change_mode works out the real
    // value file by file.
    mode_t probe = 0;
    // Nothing is changed when the mode is unusable, not even the first name.
    if (!parse_mode_spec(req.mode_text, &probe))
        invalid_mode(req.mode_text);
    int flags = (opts & chmod_recurse) ? walk_recurse : 0;
    if (opts & chmod_force)
        flags |= walk_quiet;
    int status = 0;
    for (char **name = argv + 1; *name; name++)
        if (!walk_tree(*name, flags, change_mode, change_mode, &req, 0))
            status = 1;
    return status;
}

int applet_touch(int, char **argv)
{
    enum : uint32_t { opt_no_create = 0x1, opt_reference = 0x2, opt_date = 0x4, opt_time = 0x8 };
    const char *reference = nullptr;
    const char *date_text = nullptr;
    long_options_list = "no-create\0\0c"
                        "reference\0\1r"
                        "date\0\1d";
    uint32_t opts = parse_options(argv, "cr:d:t:fma", &reference, &date_text, &date_text);
    argv += optind;
    struct timespec times[2];
    // While chosen stays null, utimensat sets both times to the present moment.
    struct timespec *chosen = nullptr;
    if (opts & opt_reference) {
        struct stat st;
        stat_or_die(reference, &st);
        times[0] = st.st_atim;
        times[1] = st.st_mtim;
        chosen = times;
    }
    // Runs after the reference file's times are taken, so a date given together with -r replaces
    // both of them.
    if (opts & (opt_date | opt_time)) {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        // A time given without seconds means the start of that minute.
        tm.tm_sec = 0;
        long nsec = 0;
        parse_user_date(date_text, &tm, &nsec);
        // -1 lets mktime find out whether daylight saving time applies on the parsed date, instead
        // of keeping today's answer from localtime_r.
        tm.tm_isdst = -1;
        times[0].tv_sec = mktime_or_die(date_text, &tm);
        times[0].tv_nsec = nsec;
        times[1] = times[0];
        chosen = times;
    }
    int status = 0;
    for (; *argv; argv++) {
        if (utimensat(AT_FDCWD, *argv, chosen, 0) == 0)
            continue;
        // A missing name is created, or with -c passed over without an error. A new file already
        // has the present time, so futimens is needed only for chosen times. If open fails too,
        // control falls through to the report with open's errno.
        if (errno == ENOENT) {
            if (opts & opt_no_create)
                continue;
            int fd = open(*argv, O_RDWR | O_CREAT, 0666);
            if (fd >= 0) {
                if (chosen)
                    futimens(fd, chosen);
                close_or_die(fd);
                continue;
            }
        }
        report_errno_for(*argv);
        status = 1;
    }
    return status;
}

int applet_mkfifo(int, char **argv)
{
    mode_t mode = special_file_mode(argv);
    int status = 0;
    for (argv += optind; *argv; argv++) {
        if (mkfifo(*argv, mode)) {
            report_errno_for(*argv);
            status = 1;
        }
    }
    return status;
}

int applet_mknod(int, char **argv)
{
    mode_t mode = special_file_mode(argv);
    argv += optind;
    int count = 0;
    while (argv[count])
        count++;
    if (count < 2)
        show_applet_usage_and_exit();
    dev_t device = 0;
    // Only the first letter of the type counts. A fifo takes no device numbers and the other types
    // need both, hence exactly 2 or 4 operands.
    switch (argv[1][0]) {
    case 'p':
        if (count != 2)
            show_applet_usage_and_exit();
        mode |= S_IFIFO;
        break;
    case 'b':
    case 'c':
    case 'u':
        if (count != 4)
            show_applet_usage_and_exit();
        mode |= argv[1][0] == 'b' ? S_IFBLK : S_IFCHR;
        // The limits are the largest 12-bit major and 20-bit minor numbers, the widths Linux gives
        // the two parts.
        device = dev_t(make_device_number(parse_uint_dec_range(argv[2], 0, 4095),
                                          parse_uint_dec_range(argv[3], 0, 1048575)));
        break;
    default:
        show_applet_usage_and_exit();
    }
    if (mknod(argv[0], mode, device))
        fatal_errno_for(argv[0]);
    return 0;
}

int applet_readlink(int, char **argv)
{
    enum : uint32_t { opt_canonical = 0x1, opt_no_newline = 0x2, opt_verbose = 0x4 };
    option_rules = "=1";
    uint32_t opts = parse_options(argv, "fnvsq");
    const char *name = argv[optind];
    if (!(opts & opt_verbose))
        log_targets = 0;
    char *result = (opts & opt_canonical) ? realpath_dup(name) : readlink_or_report(name);
    if (!result)
        return 1;
    printf((opts & opt_no_newline) ? "%s" : "%s\n", result);
    free(result);
    exit_after_stdout_flush(0);
}

int applet_realpath(int, char **argv)
{
    int status = 0;
    for (argv++; *argv; argv++) {
        char *path = realpath_dup(*argv);
        if (!path) {
            report_errno_for(*argv);
            status = 1;
            continue;
        }
        puts(path);
        free(path);
    }
    exit_after_stdout_flush(status);
}

int applet_fsync(int, char **argv)
{
    enum : uint32_t { opt_data_only = 0x1 };
    uint32_t opts = parse_options(argv, "d");
    int status = 0;
    for (argv += optind; *argv; argv++) {
        // This first open is silent. If it fails for a reason other than EPERM, the second one
        // repeats it with the same flags so that the error gets reported.
        int fd = open(*argv, O_RDONLY | O_NOCTTY | O_NOATIME);
        // O_NOATIME is for the owner only; anyone else flushes without it.
        if (fd < 0)
            fd = open_or_report(*argv, O_RDONLY | O_NOCTTY | (errno == EPERM ? 0 : O_NOATIME));
        if (fd < 0) {
            status = 1;
            continue;
        }
        if ((opts & opt_data_only) ? fdatasync(fd) : fsync(fd)) {
            report_errno_for(*argv);
            status = 1;
        }
        close(fd);
    }
    return status;
}

int applet_sync(int, char **argv)
{
    report_ignored_arguments(argv[1]);
    sync();
    return 0;
}
