// The reporters of who and where: pwd, printenv, logname, whoami, hostid, tty, uname, id, who.
#include "framework/applet.h"
#include "support/accounts.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/options.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utmp.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// Prints facts about the current process, its user and terminal, the machine and the login
// sessions, taken from the C library, the environment and the login records. The applets work
// apart from one another and share no state of their own. id is built in layers: applet_id picks
// the ids, group_list gathers the groups, and print_uid and print_gid look up a name and leave the
// layout to print_one_id. who walks the login records and has idle_text work out the idle column
// for each one it shows.
extern char **environ;

// True when every component of an absolute path is a real name (no "." or "..").
static bool is_plain_absolute(const char *path)
{
    if (path[0] != '/')
        return false;
    for (const char *p = path; *p;) {
        while (*p == '/')
            p++;
        size_t n = strcspn(p, "/");
        if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        p += n;
    }
    return true;
}

int applet_pwd(int, char **argv)
{
    enum : uint32_t { opt_logical = 0x1 };
    uint32_t opts = parse_options(argv, "LP");
    const char *pwd = getenv("PWD");
    struct stat a, b;
    // PWD is inherited text and may be stale, so with -L it is printed only if it names the
    // current directory. Device and inode are compared together because an inode number is unique
    // only within its file system.
    if ((opts & opt_logical) && pwd && is_plain_absolute(pwd) && stat(pwd, &a) == 0 && stat(".", &b) == 0 &&
        a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
        puts(pwd);
    } else {
        char *cwd = getcwd_alloc();
        if (!cwd)
            return 1;
        puts(cwd);
        free(cwd);
    }
    return flush_all_streams();
}

int applet_printenv(int, char **argv)
{
    int status = 0;
    if (!argv[1]) {
        for (char **e = environ; *e; e++)
            puts(*e);
    } else {
        for (argv++; *argv; argv++) {
            // A name with = in it cannot be a variable, yet getenv("A=B") could match an entry
            // A=B=C, so such a name counts as missing.
            const char *value = strchr(*argv, '=') ? nullptr : getenv(*argv);
            if (value)
                puts(value);
            else
                status = 1;
        }
    }
    exit_after_stdout_flush(status);
}

int applet_logname(int, char **argv)
{
    if (argv[1])
        show_applet_usage_and_exit();
    char name[64];
    int err = getlogin_r(name, sizeof(name));
    if (err) {
        // getlogin_r returns its error number and need not set errno, which the reporting call
        // relies on.
        errno = err;
        fatal_error_with_errno("getlogin");
    }
    puts(name);
    return flush_all_streams();
}

int applet_whoami(int, char **argv)
{
    if (argv[1])
        show_applet_usage_and_exit();
    puts(uid_to_name_or_die(geteuid()));
    return flush_all_streams();
}

int applet_hostid(int, char **argv)
{
    if (argv[1])
        show_applet_usage_and_exit();
    // gethostid sign-extends the 32-bit id into a 64-bit long.
    printf("%08x\n", static_cast<unsigned>(gethostid()));
    return flush_all_streams();
}

int applet_tty(int, char **argv)
{
    // Set before parsing, because 1 already means that standard input is no terminal.
    failure_exit_code = 2;
    enum : uint32_t { opt_silent = 0x1 };
    uint32_t opts = parse_options(argv, "s");
    report_ignored_arguments(argv[optind]);
    char *name = ttyname_dup(0);
    if (!(opts & opt_silent))
        puts(name ? name : "not a tty");
    free(name);
    fflush(stdout);
    return name ? 0 : 1;
}

int applet_uname(int, char **argv)
{
    long_options_list = "all\0\0a"
                        "kernel-name\0\0s"
                        "nodename\0\0n"
                        "kernel-release\0\0r"
                        "release\0\0r"
                        "kernel-version\0\0v"
                        "machine\0\0m"
                        "processor\0\0p"
                        "hardware-platform\0\0i"
                        "operating-system\0\0o";
    // One bit a field, in the order of the letters; -a is all eight.
    enum : uint32_t { opt_kernel_name = 0x1, opt_all_fields = 0xff, opt_all = 0x100 };
    uint32_t opts = parse_options(argv, "snrvmpioa");
    if (argv[optind])
        show_applet_usage_and_exit();
    struct utsname u;
    uname(&u);
    if (opts & opt_all)
        opts = opt_all_fields;
    else if (!opts)
        opts = opt_kernel_name;
    // With -a folded into 0xff, opts looks the same as all eight letters given singly, so
    // option_flags is asked which it was.
    const char *unknown = (opts == opt_all_fields && (option_flags & opt_all)) ? "" : "unknown";
    // A field's index is its bit number: -m sets bit 4 and picks fields[4], the machine. The order
    // must match the letters passed to parse_options.
    const char *fields[8] = {u.sysname, u.nodename, u.release, u.version,
                             u.machine, unknown,    unknown,   "GNU/Linux"};
    bool first = true;
    for (int i = 0; i < 8; i++) {
        if (!(opts & (1u << i)) || !*fields[i])
            continue;
        printf(first ? "%s" : " %s", fields[i]);
        first = false;
    }
    putchar('\n');
    exit_after_stdout_flush(0);
}

// ---- id ----

enum : uint32_t { id_real = 0x1, id_name = 0x2, id_user = 0x4, id_group = 0x8, id_groups = 0x10 };

// opts picks the form: for id 0 named root, no bits print 0(root), id_name prints root, and other
// bits alone print 0. A missing name matters only under id_name, where the number is printed, the
// id reported and 1 returned.
static int print_one_id(const char *prefix, unsigned id, const char *name, uint32_t opts)
{
    if (prefix)
        fputs(prefix, stdout);
    if (!(opts & id_name) || !name)
        printf("%u", id);
    if (opts && (opts & id_name)) {
        if (name) {
            fputs(name, stdout);
        } else {
            report_error("unknown ID %u", id);
            return 1;
        }
    } else if (!opts && name) {
        printf("(%s)", name);
    }
    return 0;
}

static int print_uid(const char *prefix, uid_t id, uint32_t opts)
{
    return print_one_id(prefix, id, uid_to_name(id), opts);
}

static int print_gid(const char *prefix, gid_t id, uint32_t opts)
{
    return print_one_id(prefix, id, gid_to_name(id), opts);
}

// Gives the groups of a named user, or of this process when user is null, in a heap array the
// caller frees. The first try has room for 64. With 100 groups it fails, n becomes 100 and the
// second try fits; a second failure is fatal.
static gid_t *group_list(const char *user, gid_t gid, int *count)
{
    int n = 64;
    gid_t *groups = static_cast<gid_t *>(malloc_or_die(n * sizeof(gid_t)));
    for (int attempt = 0;; attempt++) {
        int got;
        if (user) {
            int want = n;
            got = group_list_of_user(user, gid, groups, &want);
            if (got < 0)
                n = want;
        } else {
            got = getgroups(n, groups);
            if (got < 0 && errno == EINVAL)
                n = getgroups(0, nullptr);
        }
        if (got >= 0) {
            *count = got;
            return groups;
        }
        if (attempt || n <= 0)
            fatal_error("can't get groups");
        groups = static_cast<gid_t *>(realloc_or_die(groups, n * sizeof(gid_t)));
    }
}

int applet_id(int, char **argv)
{
    option_rules = "?1:u--g:g--u:G--u:u--G:g--G:G--g:r?ugG:n?ugG";
    uint32_t opts = parse_options(argv, "rnugG");
    const char *user = argv[optind];
    uid_t ruid, euid;
    gid_t rgid, egid;
    if (user) {
        struct passwd *pw = passwd_by_name_or_die(user);
        // One account entry fills both the real and effective ids, so the euid and egid parts
        // below stay out.
        ruid = euid = pw->pw_uid;
        rgid = egid = pw->pw_gid;
        user = pw->pw_name;
    } else {
        ruid = getuid();
        euid = geteuid();
        rgid = getgid();
        egid = getegid();
    }
    // Collected with |= so that one id without a name does not stop the rest from being printed.
    int status = 0;
    if (opts & id_user) {
        status |= print_uid(nullptr, (opts & id_real) ? ruid : euid, opts);
    } else if (opts & id_group) {
        status |= print_gid(nullptr, (opts & id_real) ? rgid : egid, opts);
    } else {
        int count;
        gid_t *groups = group_list(user, rgid, &count);
        if (opts & id_groups) {
            // The real and effective groups come first and are skipped in the loop: gid 100 with
            // groups 100 and 27 prints 100 27.
            status |= print_gid(nullptr, rgid, opts);
            if (egid != rgid)
                status |= print_gid(" ", egid, opts);
            for (int i = 0; i < count; i++)
                if (groups[i] != rgid && groups[i] != egid)
                    status |= print_gid(" ", groups[i], opts);
        } else {
            status |= print_uid("uid=", ruid, opts);
            status |= print_gid(" gid=", rgid, opts);
            if (euid != ruid)
                status |= print_uid(" euid=", euid, opts);
            if (egid != rgid)
                status |= print_gid(" egid=", egid, opts);
            // The first entry carries the label and later ones a comma, so an empty list prints no
            // label.
            for (int i = 0; i < count; i++)
                status |= print_gid(i ? "," : " groups=", groups[i], opts);
        }
        free(groups);
    }
    putchar('\n');
    exit_after_stdout_flush(status ? 1 : 0);
}

// ---- who ----

static void idle_text(char *out, size_t size, const char *line)
{
    char path[40];
    // The /dev/ prefix, at most 32 characters and the terminator take 38 bytes, which fits path.
    snprintf(path, sizeof(path), "%s%.32s", line[0] == '/' ? "" : "/dev/", line);
    struct stat st;
    if (stat(path, &st)) {
        snprintf(out, size, "?");
        return;
    }
    // Reading from a terminal updates its device's access time, so the age of that is the time
    // since the last input: 3725 seconds print as 01:02, and a day or more as old.
    long idle = static_cast<long>(time(nullptr) - st.st_atime);
    if (idle >= 86400)
        snprintf(out, size, "old");
    else
        snprintf(out, size, "%02d:%02d", static_cast<int>(idle / 3600), static_cast<int>(idle / 60 % 60));
}

int applet_who(int, char **argv)
{
    option_rules = "=0";
    enum : uint32_t { opt_all = 0x1, opt_heading = 0x2 };
    uint32_t opts = parse_options(argv, "aH");
    if (opts & opt_heading)
        puts("USER\t\tTTY\t\tIDLE\tTIME\t\t HOST");
    setutent();
    while (struct utmp *u = getutent()) {
        if (!u->ut_user[0] || (!(opts & opt_all) && u->ut_type != USER_PROCESS))
            continue;
        // ut_line has no terminator when the name fills the field, so a copy one byte longer
        // supplies it.
        char line[sizeof(u->ut_line) + 1];
        memcpy(line, u->ut_line, sizeof(u->ut_line));
        line[sizeof(u->ut_line)] = '\0';
        char idle[16];
        idle_text(idle, sizeof(idle), line);
        time_t when = u->ut_tv.tv_sec;
        char stamp[32];
        // ctime_r gives null for a time it cannot write; the placeholder has the same layout, so
        // the cut made when printing still works.
        if (!ctime_r(&when, stamp))
            strcpy(stamp, "??? ??? ?? ??:??:?? ????\n");
        size_t user_len = strnlen(u->ut_user, sizeof(u->ut_user));
        // Records are written by other programs: their names never drive the terminal.
        std::string user = terminal_safe_for(std::string(u->ut_user, user_len > 32 ? 32 : user_len).c_str(), stdout);
        std::string shown_line = terminal_safe_for(line, stdout);
        std::string host = terminal_safe_for(std::string(u->ut_host, strnlen(u->ut_host, sizeof(u->ut_host))).c_str(),
                                             stdout);
        // stamp + 4 skips the weekday and .16 stops before the year: Thu Jan  1 00:00:00 1970
        // shows as Jan  1 00:00:00.
        printf("%-15s %-15s %-7s %-16.16s %s\n", user.c_str(), shown_line.c_str(), idle, stamp + 4, host.c_str());
    }
    endutent();
    return 0;
}
