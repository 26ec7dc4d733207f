// kill, killall and killall5: send a signal to processes named by pid, by name, or to all.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/numbers.h"
#include "support/process.h"
#include "support/sysinfo.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A count of 256 must not read as success.
int capped_status(unsigned failures)
{
    return failures > 255 ? 255 : int(failures);
}

int list_signals(char **operands)
{
    if (!*operands) {
        list_signal_names();
        return 0;
    }
    for (; *operands; operands++) {
        const char *text = *operands;
        // A leading digit means number to name. The mask 0x7f lets an exit status stand for its
        // signal: 137 is 128 + 9, and 137 & 0x7f is 9. Text that sets errno in the parse falls
        // through to the name lookup below.
        if (*text >= '0' && *text <= '9') {
            unsigned n = strict_strtoul(text, nullptr, 10);
            if (!errno) {
                printf("%s\n", signal_name_of(int(n & 0x7f)));
                continue;
            }
        }
        int sig = signal_number_of(text);
        if (sig < 0) {
            report_error("unknown signal '%s'", text);
            return 1;
        }
        printf("%d\n", sig);
    }
    return 0;
}

// The omit list: every argument "-oPID" or "-o" "PID"; false after a reported error.
bool parse_omit_list(char **args, std::vector<pid_t> *omit)
{
    for (; *args; args++) {
        const char *text = *args;
        if (strncmp(text, "-o", 2) != 0) {
            report_error("bad option '%s'", text);
            return false;
        }
        text += 2;
        if (!*text) {
            if (!args[1]) {
                report_error("bad option '%s'", *args);
                return false;
            }
            // Moves past the PID as well, so the loop does not take it for an option.
            text = *++args;
        }
        int32_t pid = strict_strtol(text, nullptr, 10);
        if (errno) {
            report_error("invalid number '%s'", text);
            return false;
        }
        omit->push_back(pid);
    }
    return true;
}

int killall5(int sig, char **args)
{
    std::vector<pid_t> omit;
    // Nothing is stopped before every argument is known to be good.
    if (!parse_omit_list(args, &omit))
        return 1;
    // Stopping the processes keeps them from forking during the walk; on Linux, kill with -1
    // spares init and the caller. A sig of SIGSTOP or SIGCONT is not wrapped like this, as the
    // final SIGCONT would undo the stop.
    bool pause_all = sig != SIGSTOP && sig != SIGCONT;
    if (pause_all)
        kill(-1, SIGSTOP);
    pid_t self = getpid();
    pid_t session = getsid(0);
    proc_scan_record *sp = nullptr;
    while ((sp = proc_scan_next(sp, scan_pid | scan_sid))) {
        pid_t pid = pid_t(sp->pid);
        // Sparing the caller's session keeps the shell or script that ran the command alive. Pids
        // in omit miss sig as well, but the stop and continue sent to -1 still reach them.
        if (pid_t(sp->sid) == session || pid == self || pid == 1)
            continue;
        bool skip = false;
        for (pid_t o : omit)
            skip |= o == pid;
        if (!skip)
            kill(pid, sig);
    }
    if (pause_all)
        kill(-1, SIGCONT);
    return 0;
}

unsigned killall(int sig, char **names, bool quiet)
{
    unsigned failures = 0;
    pid_t self = getpid();
    for (; *names; names++) {
        pid_t *pids = pids_matching_name(*names);
        // The list ends in a 0 pid, so a 0 in front means no match. That counts as a failure even
        // when quiet, which hides just the message.
        if (!*pids) {
            failures++;
            if (!quiet)
                report_error("%s: no process killed", *names);
        }
        for (pid_t *p = pids; *p; p++) {
            if (*p == self)
                continue;
            if (kill(*p, sig) != 0) {
                failures++;
                if (!quiet)
                    report_error_with_errno("can't kill pid %d", int(*p));
            }
        }
        free(pids);
    }
    return failures;
}

// One argument may hold several pids split by blanks. For "12 34" the first parse stops at the
// blank with EINVAL and yields 12, text moves on to "34", and the second parse ends at the
// terminator. A bad number drops the rest of its argument, but later arguments are still handled.
unsigned kill_pids(int sig, char **args)
{
    unsigned failures = 0;
    for (; *args; args++) {
        const char *text = *args;
        while (*text) {
            char *end;
            int32_t pid = strict_strtol(text, &end, 10);
            // A blank after the number is the separator; anything else makes it bad.
            if (errno && !(errno == EINVAL && *end == ' ' && end != text)) {
                report_error("invalid number '%s'", text);
                failures++;
                break;
            }
            if (kill(pid, sig) != 0) {
                failures++;
                report_error_with_errno("can't kill pid %d", int(pid));
            }
            text = *end == ' ' ? end + 1 : end;
        }
    }
    return failures;
}

}  // namespace

int applet_kill(int, char **argv)
{
    size_t n = strlen(current_applet);
    // The third letter from the end tells the names apart: 'i' in kill, 'a' in killall, 'l' in
    // killall5.
    char which = n >= 3 ? current_applet[n - 3] : 'i';
    bool is_killall = which == 'a', is_killall5 = which == 'l';
    bool quiet = false;
    int sig = SIGTERM;
    char **args = argv + 1;

    if (*args && (*args)[0] == '-') {
        if (strcmp(*args, "-l") == 0)
            return list_signals(args + 1);
        if (is_killall && strcmp(*args, "-q") == 0) {
            quiet = true;
            if (!*++args)
                show_applet_usage_and_exit();
        }
        // For killall5, -o is left in place for parse_omit_list. Otherwise the text after the dash
        // is the signal, as in -9 or -KILL, or the next word after -s.
        if (*args && (*args)[0] == '-' && !(is_killall5 && strncmp(*args, "-o", 2) == 0)) {
            const char *name = *args + 1;
            if (strcmp(*args, "-s") == 0 && args[1])
                name = *++args;
            sig = signal_number_of(name);
            if (sig < 0) {
                report_error("bad signal name '%s'", name);
                return 1;
            }
            args++;
        }
    }

    // killall5 needs no operands, so it must branch off before the check for them.
    if (is_killall5)
        return killall5(sig, args);
    if (!*args) {
        report_error("you need to specify whom to kill");
        return 1;
    }
    return capped_status(is_killall ? killall(sig, args, quiet) : kill_pids(sig, args));
}
