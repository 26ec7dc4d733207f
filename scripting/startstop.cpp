// start-stop-daemon: start a program unless it runs, or signal the running ones, found
// through /proc.
#include "framework/applet.h"
#include "support/accounts.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/login.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/process.h"
#include "support/strings.h"
#include "support/sysinfo.h"
#include "support/wrappers.h"

#include <dirent.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Each value is the bit for an option's place in the string given to parse_options: K is first and
// gets 0x1, S gets 0x2, and N, the sixteenth letter, gets 0x8000. Adding a letter in the middle of
// that string shifts the bits of those after it, so both must change together.
enum : uint32_t {
    ssd_stop = 0x1,
    ssd_start = 0x2,
    ssd_background = 0x4,
    ssd_quiet = 0x8,
    ssd_test = 0x10,
    ssd_make_pidfile = 0x20,
    ssd_startas = 0x40,
    ssd_name = 0x80,
    ssd_signal = 0x100,
    ssd_user = 0x200,
    ssd_chuid = 0x400,
    ssd_exec = 0x800,
    ssd_pidfile = 0x1000,
    ssd_oknodo = 0x2000,
    ssd_nicelevel = 0x8000,
};

// What a process must satisfy to count. A null string or a uid of -1 leaves that test out; the
// tests that are set must all hold, see check_process.
struct ssd_criteria {
    const char *name;
    const char *exec_path;
    const char *pidfile;
    long uid;  // -1: any
    bool have_exec_stat;
    struct stat exec_stat;
    // The pid sits in the data pointer itself, so there is nothing behind it to free when the list
    // goes.
    list_node *found;  // pids as uintptr_t, newest first
};

// The executable of the process is the file we look for, or was it before being replaced
// or removed. Only when the link cannot be read does its first argument count: anybody can
// set that one.
bool exec_matches(const ssd_criteria *c, unsigned pid)
{
    char path[48];
    snprintf(path, sizeof(path), "/proc/%u/exe", pid);
    char *target = readlink_alloc(path);
    if (target) {
        bool same = false;
        struct stat st;
        // stat follows the link to the running file, so comparing device and inode also recognises
        // a program that was started through a symbolic link or another hard link.
        if (c->have_exec_stat && stat(path, &st) == 0)
            same = st.st_dev == c->exec_stat.st_dev && st.st_ino == c->exec_stat.st_ino;
        if (!same) {
            // Linux adds " (deleted)" to the link text once the file is unlinked, as an upgrade
            // does. For "/bin/foo" the first 8 characters must agree and the rest be that suffix.
            // The prefix test comes first because target + n lies inside the string only when it
            // holds.
            size_t n = strlen(c->exec_path);
            same = strncmp(target, c->exec_path, n) == 0 && strcmp(target + n, " (deleted)") == 0;
        }
        free(target);
        return same;
    }
    char buf[small_file_size];
    snprintf(path, sizeof(path), "/proc/%u/cmdline", pid);
    if (read_small_file(path, buf) <= 0)
        return false;
    // The arguments in cmdline are separated by null bytes, so strcmp sees just the first one.
    return strcmp(buf, c->exec_path) == 0;
}

bool name_matches(const char *name, unsigned pid)
{
    char path[48], buf[small_file_size];
    snprintf(path, sizeof(path), "/proc/%u/stat", pid);
    if (read_small_file(path, buf) <= 0)
        return false;
    // The line starts like "1234 (bash) S 1". The name has at most 15 bytes, so even with a ten
    // digit pid its closing parenthesis falls within the first 31.
    buf[31] = '\0';
    char *open = strchr(buf, '(');
    // The last parenthesis counts, since a name may contain one itself: "12 (a)b) S" gives "a)b".
    char *close = strrchr(buf, ')');
    if (!open || !close || close < open)
        return false;
    *close = '\0';
    const char *comm = open + 1;
    // The kernel cuts names at 15 bytes, so one of that length may stand for a longer name and is
    // not accepted as a match.
    return strlen(comm) <= 14 && strcmp(comm, name) == 0;
}

void check_process(ssd_criteria *c, unsigned pid)
{
    // A stale pid file names a process that is gone.
    char path[32];
    snprintf(path, sizeof(path), "/proc/%u", pid);
    struct stat st;
    if (stat(path, &st))
        return;
    if (c->exec_path && !exec_matches(c, pid))
        return;
    if (c->name && !name_matches(c->name, pid))
        return;
    // The owner of the /proc directory stands for the user of the process, normally its effective
    // uid.
    if (c->uid >= 0 && st.st_uid != static_cast<uid_t>(c->uid))
        return;
    list_push_front(&c->found, reinterpret_cast<void *>(static_cast<uintptr_t>(pid)));
}

// Fills c->found. A pid file narrows the search to one candidate, which still has to pass the
// other tests, so a pid since reused by another program can be told apart when -x or -n is given.
void find_processes(ssd_criteria *c)
{
    if (c->pidfile) {
        FILE *f = fopen(c->pidfile, "r");
        if (!f) {
            // No pid file means nothing runs. Other failures end the applet, since taking them for
            // "not running" could start a second copy.
            if (errno == ENOENT)
                return;
            fatal_error_with_errno("open pidfile %s", c->pidfile);
        }
        unsigned pid;
        if (fscanf(f, "%u", &pid) == 1 && pid > 0)
            check_process(c, pid);
        fclose(f);
        return;
    }
    DIR *proc = opendir_or_die("/proc");
    bool any = false;
    while (struct dirent *e = readdir(proc)) {
        char *end;
        errno = 0;
        unsigned long pid = strtoul(e->d_name, &end, 10);
        // Skips entries such as "self" and "cpuinfo". The upper limit is the largest positive
        // pid_t; beyond it the cast for kill would turn negative and address a process group.
        if (*end || end == e->d_name || errno || pid == 0 || pid > 0x7fffffff)
            continue;
        any = true;
        check_process(c, static_cast<unsigned>(pid));
    }
    closedir(proc);
    // This process has an entry of its own in a mounted /proc, so finding no number at all means
    // it is not mounted.
    if (!any)
        fatal_error("nothing in /proc - not mounted?");
}

unsigned pid_of(const list_node *n)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(n->data));
}

// Returns how many processes were signalled, or -1 when none was found or a test run met a
// failure. The caller treats zero and below as failure.
int stop_processes(ssd_criteria *c, uint32_t opts, int signal_number)
{
    const char *what = c->name ? c->name : c->exec_path;
    char *made = nullptr;
    if (!what) {
        made = c->pidfile ? asprintf_or_die("process in pidfile '%s'", c->pidfile)
                          : asprintf_or_die("process(es) owned by '%s'", uid_name_or_number(c->uid));
        what = made;
    }
    if (!c->found) {
        if (!(opts & ssd_quiet))
            printf("no %s found; none killed\n", what);
        free(made);
        return -1;
    }
    int killed = 0;
    for (list_node **link = &c->found; *link;) {
        unsigned pid = pid_of(*link);
        // Signal 0 delivers nothing but still checks that the process exists and may be signalled,
        // which is what a test run wants.
        if (kill(static_cast<pid_t>(pid), (opts & ssd_test) ? 0 : signal_number) == 0) {
            killed++;
            link = &(*link)->next;
            continue;
        }
        report_error_with_errno("warning: killing process %u", pid);
        // Taking the node out puts its successor in *link, so link must not advance here. What
        // remains in the list afterwards are the pids to print as stopped.
        list_pop_front(link);
        if (opts & ssd_test) {
            killed = -1;
            break;
        }
    }
    if (!(opts & ssd_quiet) && killed > 0) {
        printf("stopped %s (pid", what);
        for (list_node *n = c->found; n; n = n->next)
            printf(" %u", pid_of(n));
        puts(")");
    }
    free(made);
    return killed;
}

// The program must be there before the caller is told that it started.
void check_program_or_die(const char *program)
{
    // Follows the rule of execvp, which searches PATH just for names without a slash.
    if (strchr(program, '/')) {
        if (is_executable_file(program))
            return;
        // A directory can pass access with X_OK, which leaves no error to report, so the one that
        // exec gives for it is set by hand.
        if (access(program, X_OK) == 0)
            errno = EACCES;
    } else {
        const char *path = getenv("PATH");
        char *list = strdup_or_die(path ? path : "/sbin:/usr/sbin:/bin:/usr/bin");
        char *cursor = list;
        char *full = find_in_path_next(program, &cursor);
        free(list);
        if (full) {
            free(full);
            return;
        }
        errno = ENOENT;
    }
    fatal_error_with_errno("can't execute '%s'", program);
}

void change_ids_or_die(const char *spec)
{
    // UINT32_MAX marks a half of the spec that was not given. A user without a group keeps the
    // group from the account.
    uint32_t ids[2] = {UINT32_MAX, UINT32_MAX};
    parse_owner_spec(ids, spec);
    if (ids[0] != UINT32_MAX) {
        struct passwd account = *passwd_by_uid_or_die(ids[0]);
        if (ids[1] != UINT32_MAX)
            account.pw_gid = ids[1];
        switch_to_user(&account);
    } else {
        gid_t gid = ids[1];
        setgid_or_die(gid);
        // Replaces the inherited supplementary groups too; otherwise the program would keep those
        // of the caller.
        if (setgroups(1, &gid))
            fatal_error_with_errno("can't set groups");
    }
}

} // namespace

int applet_start_stop_daemon(int, char **argv)
{
    option_rules = "K:S:K--S:S--K:m?p:K?xpun:S?xaq-v";
    long_options_list = "stop\0\0K"
                        "start\0\0S"
                        "background\0\0b"
                        "quiet\0\0q"
                        "test\0\0t"
                        "make-pidfile\0\0m"
                        "oknodo\0\0o"
                        "verbose\0\0v"
                        "nicelevel\0\1N"
                        "startas\0\1a"
                        "name\0\1n"
                        "signal\0\1s"
                        "user\0\1u"
                        "chuid\0\1c"
                        "exec\0\1x"
                        "pidfile\0\1p"
                        "retry\0\1R";
    const char *startas = nullptr, *signal_text = nullptr, *user_text = nullptr;
    const char *chuid = nullptr, *nice_text = nullptr, *retry = nullptr;
    ssd_criteria c = {};
    c.uid = -1;
    // The pointers are filled in the order of the letters that take an argument: a, n, s, u, c, x,
    // p, N, R.
    uint32_t opts = parse_options(argv, "KSbqtma:n:s:u:c:x:p:ovN:R:", &startas, &c.name,
                                  &signal_text, &user_text, &chuid, &c.exec_path, &c.pidfile,
                                  &nice_text, &retry);
    char **operands = argv + optind;
    int signal_number = SIGTERM;
    if (opts & ssd_signal) {
        signal_number = signal_number_of(signal_text);
        if (signal_number < 0)
            show_applet_usage_and_exit();
    }
    // Either of -a and -x stands in for the other. With both, -x is the file to look for and -a
    // the one to run.
    if (!startas)
        startas = c.exec_path;
    if (!c.exec_path)
        c.exec_path = startas;
    if (opts & ssd_user)
        c.uid = number_or_lookup(user_text, user_to_uid_or_die);
    if (c.exec_path)
        c.have_exec_stat = stat(c.exec_path, &c.exec_stat) == 0;
    int nice_adjustment = 0;
    // The limits are about half the range of int, so adding the current niceness further down
    // cannot overflow.
    if (opts & ssd_nicelevel)
        nice_adjustment = parse_int_dec_range(nice_text, -1073741824, 1073741823);

    find_processes(&c);

    if (opts & ssd_stop) {
        int killed = stop_processes(&c, opts, signal_number);
        list_free_all(c.found, nullptr);
        fflush(stdout);
        return (opts & ssd_oknodo) ? 0 : killed <= 0;
    }

    if (c.found) {
        if (!(opts & ssd_quiet))
            printf("%s is already running\n%u\n", c.exec_path, pid_of(c.found));
        list_free_all(c.found, nullptr);
        fflush(stdout);
        return !(opts & ssd_oknodo);
    }

    size_t count = 0;
    while (operands[count])
        count++;
    char **command = static_cast<char **>(malloc_or_die((count + 2) * sizeof(char *)));
    command[0] = const_cast<char *>(startas);
    // With two operands the array has four slots: the program, both operands and the null that
    // ends argv, which count + 1 copies along.
    memcpy(command + 1, operands, (count + 1) * sizeof(char *));

    if (opts & ssd_background) {
        check_program_or_die(startas);
        // Output still buffered at the fork could otherwise be written by both processes.
        fflush(nullptr);
        become_daemon(daemon_devnull_stdio | daemon_close_extra_fds | daemon_double_fork);
    }
    // Comes after the daemon has forked, because the pid changes there and then stays the same
    // through exec, and before the ids change, while the caller's rights to the directory still
    // hold.
    if (opts & ssd_make_pidfile)
        pidfile_write(c.pidfile);
    // Before the ids change: an ordinary user may not lower the niceness.
    if (opts & ssd_nicelevel) {
        int wanted = getpriority(PRIO_PROCESS, 0) + nice_adjustment;
        if (setpriority(PRIO_PROCESS, 0, wanted))
            fatal_error_with_errno("setpriority(%d)", wanted);
    }
    if (opts & ssd_chuid)
        change_ids_or_die(chuid);
    execvp(command[0], command);
    fatal_error_with_errno("can't execute '%s'", command[0]);
}
