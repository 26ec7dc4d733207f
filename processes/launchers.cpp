// chrt, setsid and time: run a program under a scheduling policy, in a new session, or timed.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/process.h"
#include "support/wrappers.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <initializer_list>

namespace {

// ---- chrt ----

const char *policy_name(int policy)
{
    // sched_getscheduler may return the policy with SCHED_RESET_ON_FORK or'ed in, which would
    // match no case unless cleared.
    switch (policy & ~SCHED_RESET_ON_FORK) {
    case SCHED_OTHER: return "SCHED_OTHER";
    case SCHED_FIFO: return "SCHED_FIFO";
    case SCHED_RR: return "SCHED_RR";
    case SCHED_BATCH: return "SCHED_BATCH";
    case SCHED_IDLE: return "SCHED_IDLE";
#ifdef SCHED_DEADLINE
    case SCHED_DEADLINE: return "SCHED_DEADLINE";
#else
    case 6: return "SCHED_DEADLINE";
#endif
    default: return "unknown";
    }
}

// The bits follow the letters of "+mprfo" in applet_chrt, m first.
enum : uint32_t { chrt_ranges = 0x1, chrt_pid = 0x2, chrt_rr = 0x4, chrt_fifo = 0x8, chrt_other = 0x10 };

void chrt_set(pid_t pid, int policy, const char *priority_text)
{
    struct sched_param param{};
    // SCHED_OTHER may have priority 0, the others start at 1. The parse lets SCHED_OTHER go up to
    // 99, but the kernel accepts just 0 for it, so 5 fails in the next call.
    param.sched_priority = int(parse_uint_base_range(priority_text, 0, policy == SCHED_OTHER ? 0 : 1, 99));
    if (sched_setscheduler(pid, policy, &param) < 0)
        fatal_error_with_errno("can't %cet pid %d's policy", 's', int(pid));
}

void chrt_show(pid_t pid, const char *which)
{
    int policy = sched_getscheduler(pid);
    if (policy < 0)
        fatal_error_with_errno("can't %cet pid %d's policy", 'g', int(pid));
    printf("pid %d's %s scheduling policy: %s\n", int(pid), which, policy_name(policy));
    struct sched_param param;
    if (sched_getparam(pid, &param) < 0)
        fatal_error_with_errno("can't get pid %d's attributes", int(pid));
    printf("pid %d's %s scheduling priority: %d\n", int(pid), which, param.sched_priority);
}

// ---- time ----

unsigned long kib(unsigned long pages_or_units)
{
    unsigned long page = static_cast<unsigned long>(getpagesize());
    // The result is pages times page size over 1024, with the product kept within 31 bits. With
    // 4096-byte pages, 3 gives 12; 1048576 exceeds the limit, so it is divided first, giving 4096
    // * 1024 = 4194304. Dividing first drops a remainder below 1024, and the test for 0 guards the
    // division.
    if (pages_or_units && page > 2147483647ul / pages_or_units)
        return page * (pages_or_units / 1024);
    return page * pages_or_units / 1024;
}

// Cuts rather than rounds: 83456 ms prints as 1m 23.45s. From one hour on the fraction is dropped,
// so 3725000 ms prints as 1h 2m 05s.
void print_two_layouts(unsigned long ms)
{
    unsigned long seconds = ms / 1000;
    if (seconds < 3600)
        printf("%lum %lu.%02lus", seconds / 60, seconds % 60, (ms % 1000) / 10);
    else
        printf("%luh %lum %02lus", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
}

struct time_result {
    int status;
    struct rusage usage;
    uint32_t elapsed_ms;
};

void print_time_report(const char *format, char **command, const time_result &r)
{
    const struct rusage &u = r.usage;
    unsigned long user_ms = static_cast<unsigned long>(u.ru_utime.tv_sec) * 1000 + u.ru_utime.tv_usec / 1000;
    unsigned long sys_ms = static_cast<unsigned long>(u.ru_stime.tv_sec) * 1000 + u.ru_stime.tv_usec / 1000;
    // Adds the microseconds before dividing, so two parts of 600 make 1 ms here, while user_ms and
    // sys_ms each lose theirs.
    unsigned long cpu_ms = static_cast<unsigned long>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
                           static_cast<unsigned long>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
    // CPU time in hundredths of a second is the divisor for the memory averages below; 2500 ms
    // gives 250, and 7 ms gives 1 in place of 0, which would divide by zero.
    unsigned long ticks = cpu_ms / 10 ? cpu_ms / 10 : 1;
    unsigned long data = kib(static_cast<unsigned long>(u.ru_idrss)), stack = kib(static_cast<unsigned long>(u.ru_isrss)),
                  text = kib(static_cast<unsigned long>(u.ru_ixrss));
    for (const char *p = format; *p; p++) {
        if (*p != '%') {
            putchar(*p);
            continue;
        }
        // A lone % at the end stops the loop before it can step past the terminator; a letter
        // without a case below prints nothing.
        if (!*++p)
            break;
        switch (*p) {
        case 'C':
            for (char **word = command; *word; word++)
                printf(word == command ? "%s" : " %s", *word);
            break;
        case 'D': printf("%lu", (data + stack) / ticks); break;
        case 'E': print_two_layouts(r.elapsed_ms); break;
        case 'F': printf("%lu", static_cast<unsigned long>(u.ru_majflt)); break;
        case 'I': printf("%lu", static_cast<unsigned long>(u.ru_inblock)); break;
        case 'K': printf("%lu", (data + stack + text) / ticks); break;
        // The kernel gives the maximum resident set in KiB already, not in pages.
        case 'M': printf("%lu", static_cast<unsigned long>(u.ru_maxrss)); break;
        case 'O': printf("%lu", static_cast<unsigned long>(u.ru_oublock)); break;
        case 'P':
            // CPU time adds up over threads, so 1500 ms used in 1000 ms prints 150%. An elapsed
            // time of 0 ms has no ratio and prints ?%.
            if (r.elapsed_ms)
                printf("%lu%%", cpu_ms * 100 / r.elapsed_ms);
            else
                printf("?%%");
            break;
        case 'R': printf("%lu", static_cast<unsigned long>(u.ru_minflt)); break;
        case 'S': printf("%lu.%02lu", static_cast<unsigned long>(u.ru_stime.tv_sec),
                         static_cast<unsigned long>(u.ru_stime.tv_usec) / 10000); break;
        case 'T': print_two_layouts(sys_ms); break;
        case 'U': printf("%lu.%02lu", static_cast<unsigned long>(u.ru_utime.tv_sec),
                         static_cast<unsigned long>(u.ru_utime.tv_usec) / 10000); break;
        case 'W': printf("%lu", static_cast<unsigned long>(u.ru_nswap)); break;
        case 'X': printf("%lu", text / ticks); break;
        case 'Z': printf("%u", unsigned(getpagesize())); break;
        case 'c': printf("%lu", static_cast<unsigned long>(u.ru_nivcsw)); break;
        case 'e': printf("%lu.%02lu", static_cast<unsigned long>(r.elapsed_ms / 1000),
                         static_cast<unsigned long>(r.elapsed_ms % 1000 / 10)); break;
        case 'k': printf("%lu", static_cast<unsigned long>(u.ru_nsignals)); break;
        case 'p': printf("%lu", stack / ticks); break;
        case 'r': printf("%lu", static_cast<unsigned long>(u.ru_msgrcv)); break;
        case 's': printf("%lu", static_cast<unsigned long>(u.ru_msgsnd)); break;
        case 't': printf("%lu", data / ticks); break;
        case 'u': print_two_layouts(user_ms); break;
        case 'w': printf("%lu", static_cast<unsigned long>(u.ru_nvcsw)); break;
        // The exit code sits in bits 8 to 15 of the wait status; after a death by signal this
        // gives 0.
        case 'x': printf("%u", unsigned(r.status >> 8 & 0xff)); break;
        }
    }
    putchar('\n');
}

const char long_time_format[] =
    "\tCommand being timed: \"%C\"\n"
    "\tUser time (seconds): %U\n"
    "\tSystem time (seconds): %S\n"
    "\tPercent of CPU this job got: %P\n"
    "\tElapsed (wall clock) time (h:mm:ss or m:ss): %E\n"
    "\tAverage shared text size (kbytes): %X\n"
    "\tAverage unshared data size (kbytes): %D\n"
    "\tAverage stack size (kbytes): %p\n"
    "\tAverage total size (kbytes): %K\n"
    "\tMaximum resident set size (kbytes): %M\n"
    "\tAverage resident set size (kbytes): %t\n"
    "\tMajor (requiring I/O) page faults: %F\n"
    "\tMinor (reclaiming a frame) page faults: %R\n"
    "\tVoluntary context switches: %w\n"
    "\tInvoluntary context switches: %c\n"
    "\tSwaps: %W\n"
    "\tFile system inputs: %I\n"
    "\tFile system outputs: %O\n"
    "\tSocket messages sent: %s\n"
    "\tSocket messages received: %r\n"
    "\tSignals delivered: %k\n"
    "\tPage size (bytes): %Z\n"
    "\tExit status: %x";

enum : uint32_t { time_verbose = 0x1, time_portable = 0x2 };

} // namespace

int applet_chrt(int, char **argv)
{
    option_rules = "r--fo:f--ro:o--rf";
    uint32_t opts = parse_options(argv, "+mprfo");
    if (opts & chrt_ranges) {
        for (int policy : {SCHED_FIFO, SCHED_RR, SCHED_OTHER}) {
            int low = sched_get_priority_min(policy), high = sched_get_priority_max(policy);
            // These calls return -1 on failure, while 0 is a proper bound, as for SCHED_OTHER.
            if (low < 0 || high < 0)
                printf("%s not supported\n", policy_name(policy));
            else
                printf("%s min/max priority\t: %u/%u\n", policy_name(policy), unsigned(low), unsigned(high));
        }
        exit_after_stdout_flush(0);
    }
    int policy = opts & chrt_fifo ? SCHED_FIFO : opts & chrt_other ? SCHED_OTHER : SCHED_RR;
    argv += optind;
    if (!argv[0])
        show_applet_usage_and_exit();
    if (opts & chrt_pid) {
        // With -p, one operand is a pid to show; with two, the priority comes first and the pid
        // second, so "10 1234" sets pid 1234 to priority 10.
        const char *pid_text = argv[1] ? argv[1] : argv[0];
        pid_t pid = pid_t(parse_uint_dec_range(pid_text, 1, 2147483647));
        chrt_show(pid, "current");
        if (!argv[1])
            return 0;
        chrt_set(pid, policy, argv[0]);
        chrt_show(pid, "new");
        return 0;
    }
    if (!argv[1])
        show_applet_usage_and_exit();
    // A pid of 0 means this process. The policy survives exec, so it is set first and the program
    // starts under it.
    chrt_set(0, policy, argv[0]);
    exec_or_die(argv + 1);
}

int applet_setsid(int, char **argv)
{
    if (!argv[1])
        show_applet_usage_and_exit();
    if (setsid() < 0) {
        // A group leader cannot start a session: a child can.
        if (fork_or_die() != 0)
            _exit(0);
        // The child has a fresh pid that no process group uses, so this call can succeed. The
        // parent exits with 0 without waiting, so the program's own status does not reach the
        // caller.
        setsid();
    }
    exec_or_die(argv + 1);
}

int applet_time(int, char **argv)
{
    option_rules = "-1";
    uint32_t opts = parse_options(argv, "+vp");
    const char *format = opts & time_portable ? "real %e\nuser %U\nsys %S"
                         : opts & time_verbose ? long_time_format
                                               : "real\t%E\nuser\t%u\nsys\t%T";
    char **command = argv + optind;
    time_result result{};
    uint64_t start = clock_msec();
    // Empties the buffers so that pending output comes before the command's, and none of it is
    // left to mix with the report once descriptor 1 is redirected.
    fflush(nullptr);
    pid_t pid = vfork();
    if (pid < 0)
        fatal_error_with_errno("vfork");
    if (pid == 0) {
        execvp(command[0], command);
        // errno is read before the report can change it: 127 means the command was not found, 126
        // that it could not be run.
        int code = errno == ENOENT ? 127 : 126;
        report_error_with_errno("can't execute '%s'", command[0]);
        _exit(code);  // a vfork child must not run the parent's exit handlers
    }
    // Ctrl-C should end the command, not this process, which still has to report. The order
    // matters: ignored signals stay ignored across exec, but vfork holds the parent until the
    // child has exec'ed or exited, so the child keeps the old handling.
    void (*old_int)(int) = signal(SIGINT, SIG_IGN);
    void (*old_quit)(int) = signal(SIGQUIT, SIG_IGN);
    for (;;) {
        // wait3 returns whichever child ends, with its usage, so the loop goes on until the right
        // pid comes back or the wait fails for a reason other than an interruption.
        pid_t r = wait3(&result.status, 0, &result.usage);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR) {
            report_error_with_errno("wait");
            break;
        }
    }
    signal(SIGINT, old_int);
    signal(SIGQUIT, old_quit);
    result.elapsed_ms = uint32_t(clock_msec() - start);

    // From here stdout writes to what descriptor 2 refers to, so the report stays out of the
    // command's output when that is piped or saved.
    dup2_or_die(2, 1);
    if (WIFSIGNALED(result.status))
        printf("Command terminated by signal %u\n", unsigned(WTERMSIG(result.status)));
    else if (WIFEXITED(result.status) && WEXITSTATUS(result.status))
        printf("Command exited with non-zero status %u\n", unsigned(WEXITSTATUS(result.status)));
    print_time_report(format, command, result);
    fflush(stdout);
    // A command killed by a signal returns the bare signal number, 9 for SIGKILL, not 128 + 9.
    return WIFSIGNALED(result.status) ? WTERMSIG(result.status) : WEXITSTATUS(result.status);
}
