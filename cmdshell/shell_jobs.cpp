// The shell's process-level machinery: start-up, signal dispositions and traps, background jobs
// and waiting, and the ways out of the shell including the return point of fatal errors.
#include "cmdshell/shell.h"
#include "support/lineedit.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/process.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// Runs the shell as a process, from option parsing through signals and jobs to its exit. applet_sh
// sets up the state and the return point for fatal errors, then start_shell picks a command
// string, a script or stdin, runs it and ends in shell_leave. Caught signals are merely flagged by
// recording_handler; shell_run_pending_traps later acts on them in normal context. Dispositions
// are chosen by handler_choice and set through shell_set_disposition, which keeps the masks of
// caught and ignored signals. Children reaped by the wait functions update the waited pipe, or
// else the job list and a table of statuses.
constexpr uint32_t sig_bit(int sig) { return 1u << sig; }
constexpr uint32_t interactive_signals = sig_bit(SIGHUP) | sig_bit(SIGINT) | sig_bit(SIGTERM);
constexpr uint32_t job_control_signals = sig_bit(SIGTSTP) | sig_bit(SIGTTIN) | sig_bit(SIGTTOU);

// Set by the recording handler so that the common case (nothing pending) costs one load; the
// per-signal flags let the main loop take signals without blocking them.
volatile sig_atomic_t signals_pending;
// Indexed by signal number, so entry 0 stays unused: trap 0 is the EXIT action and no signal
// raises it.
volatile sig_atomic_t signal_flags[shell_trap_count];

// Statuses of children reaped outside a foreground wait, for a later "wait PID".
struct reaped_child {
    pid_t pid;
    int code;
};
constexpr int reaped_capacity = 256;
reaped_child reaped[reaped_capacity];
int reaped_count;

// When the table is full the oldest status is dropped to make room, so a "wait PID" for it no
// longer finds it here.
void remember_reaped(pid_t pid, int code)
{
    if (shell_children_unreaped > 0)
        shell_children_unreaped--;
    if (reaped_count == reaped_capacity) {
        memmove(reaped, reaped + 1, (reaped_capacity - 1) * sizeof *reaped);
        reaped_count--;
    }
    reaped[reaped_count].pid = pid;
    reaped[reaped_count].code = code;
    reaped_count++;
}

// Hands out a status once and removes it. The search runs from the newest entry, since the kernel
// may reuse a process number and the latest child with it is the one meant.
bool take_reaped(pid_t pid, int *code)
{
    for (int i = reaped_count - 1; i >= 0; i--)
        if (reaped[i].pid == pid) {
            *code = reaped[i].code;
            memmove(reaped + i, reaped + i + 1, (reaped_count - i - 1) * sizeof *reaped);
            reaped_count--;
            return true;
        }
    return false;
}

// Runs as a signal handler, so it does no more than set flags. The signal's own flag is set before
// signals_pending, so whoever sees the summary flag also finds the signal.
void recording_handler(int sig)
{
    shell_globals *g = shell_state();
    sigaddset(&g->pending_signals, sig);
    signal_flags[sig] = 1;
    signals_pending = 1;
}

void dying_handler(int sig)
{
    shell_globals *g = shell_state();
    mask_all_signals(SIG_BLOCK);
    line_edit_terminal_back();
    // A forked child can carry the same saved group; the process number check leaves the terminal
    // to the main shell.
    if (g->saved_terminal_group && getpid() == g->shell_pid)
        tcsetpgrp(g->interactive_fd, g->saved_terminal_group);
    kill_self_with_signal(sig);
}

char **trap_table()
{
    shell_globals *g = shell_state();
    if (!g->traps)
        g->traps = static_cast<char **>(zalloc_or_die(shell_trap_count * sizeof(char *)));
    return g->traps;
}

// An empty action means "ignore", unlike a null entry, which means no trap.
bool trap_is_ignore(int sig)
{
    shell_globals *g = shell_state();
    return g->traps && g->traps[sig] && !*g->traps[sig];
}

// Tells whether a signal came ignored from the parent, or was made so for a background command,
// and must stay that way. An interactive shell has no such signals. Bit sig - 1 stands for signal
// sig, so 64 signals fit the mask.
bool ignored_for_good(int sig)
{
    shell_globals *g = shell_state();
    if (g->interactive_fd || sig <= 0 || sig >= 65)
        return false;
    uint64_t bit = uint64_t{1} << (sig - 1);
    if (!(g->entry_known & bit)) {
        // Not changed by the shell yet: what it has now is what it came with.
        struct sigaction old;
        // Marked as known even if the query fails; the answer is looked up once and then kept.
        g->entry_known |= bit;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            g->ignored_for_good |= bit;
    }
    return g->ignored_for_good & bit;
}

// The disposition a signal gets without a trap.
void (*handler_choice(int sig))(int)
{
    shell_globals *g = shell_state();
    // The order decides: inherited ignoring wins over the fatal set, and that over the special
    // set. Shifting stays below 32, so higher signals fall through to the default.
    if (ignored_for_good(sig))
        return SIG_IGN;
    if (sig < 32 && (g->fatal_signals & sig_bit(sig)))
        return dying_handler;
    if (sig < 32 && (g->special_signals & sig_bit(sig)))
        return (job_control_signals & sig_bit(sig)) ? SIG_IGN : recording_handler;
    return SIG_DFL;
}

// Installs the chosen handlers; a signal ignored at start stays ignored, with an empty trap.
void install_for_set(uint32_t mask)
{
    shell_globals *g = shell_state();
    for (int sig = 1; sig < 32; sig++) {
        if (!(mask & sig_bit(sig)))
            continue;
        struct sigaction old;
        sigaction(sig, nullptr, &old);
        // A job-control shell takes the job control signals over even when they came ignored.
        bool taken_over = g->saved_terminal_group && (job_control_signals & sig_bit(sig));
        // Dropping both marks lets handler_choice take the signal. Its entry_known bit was set in
        // applet_sh, so the ignored disposition is not noted as inherited a second time.
        if (taken_over) {
            g->ignored_at_start &= ~sig_bit(sig);
            g->ignored_for_good &= ~(uint64_t{1} << (sig - 1));
        }
        if (old.sa_handler == SIG_IGN && sig != SIGCHLD && !taken_over) {
            char **traps = trap_table();
            if (!traps[sig])
                traps[sig] = strdup_or_die("");
            continue;
        }
        // A trap with an empty action keeps the signal ignored, whatever handler would be chosen.
        if (trap_is_ignore(sig))
            continue;
        shell_set_disposition(sig, handler_choice(sig));
    }
}

// The last command decides, unless pipefail is on: then it is the rightmost failure. Exit codes 1,
// 2, 0 give 0 without pipefail and 2 with it; inversion afterwards turns that 2 into 0. A pipe
// without commands counts as 0.
int pipe_status(shell_pipe *pipe)
{
    shell_globals *g = shell_state();
    int status = pipe->command_count ? pipe->commands[pipe->command_count - 1].exit_code : 0;
    if (g->opt_pipefail) {
        status = 0;
        for (int i = pipe->command_count - 1; i >= 0; i--)
            if (pipe->commands[i].exit_code) {
                status = pipe->commands[i].exit_code;
                break;
            }
    }
    if (pipe->inverted)
        status = status == 0;
    return status;
}

// Unlinks the job without freeing it, because foreground_or_background still waits on it
// afterwards.
void remove_job(shell_pipe *job)
{
    shell_globals *g = shell_state();
    for (shell_pipe **link = &g->jobs; *link; link = &(*link)->next)
        if (*link == job) {
            *link = job->next;
            break;
        }
    g->last_job_id = g->jobs ? g->jobs->job_id : 0;
}

void free_job(shell_pipe *job)
{
    // The commands need no deeper freeing: shell_add_job fills in nothing but their process
    // numbers.
    free(job->commands);
    free(job->job_text);
    free(job);
}

// A child that is not of the pipe being waited for: a background job's, or an unknown one.
void note_other_child(pid_t pid, int code, bool stopped)
{
    shell_globals *g = shell_state();
    if (!stopped)
        remember_reaped(pid, code);
    for (shell_pipe *job = g->jobs; job; job = job->next)
        for (int i = 0; i < job->command_count; i++) {
            if (job->commands[i].pid != pid)
                continue;
            if (stopped) {
                job->stopped++;
                return;
            }
            // Cleared so that a later process with the same number is not taken for this command.
            job->commands[i].pid = 0;
            job->commands[i].exit_code = static_cast<uint8_t>(code);
            // The job's last running process has ended, so the job is announced if interactive and
            // removed. The return that follows is needed, as the loop must not step on from a
            // freed job.
            if (--job->running <= 0) {
                if (g->interactive_fd)
                    printf("[%d] %-22s %.40s\n", job->job_id, "Done", job->job_text);
                remove_job(job);
                free_job(job);
            }
            return;
        }
}

// Follows the shell's convention for deaths by signal: SIGINT, number 2, gives 130. A stopped
// child has no exit code and gives 1.
int code_of(int ws)
{
    if (WIFEXITED(ws))
        return WEXITSTATUS(ws);
    if (WIFSIGNALED(ws))
        return 128 + WTERMSIG(ws);
    return 1;
}

// Without an operand the current job is meant; otherwise the operand must be % and a number, as in
// %2. On failure it reports, sets *status and returns null; on success *status is left alone.
shell_pipe *find_job(char **argv, int *status)
{
    shell_globals *g = shell_state();
    const char *name = argv[0];
    int id = g->last_job_id;
    if (argv[1]) {
        const char *spec = argv[1];
        if (spec[0] != '%' || !spec[1]) {
            report_error("%s: bad argument '%s'", name, spec);
            *status = 1;
            return nullptr;
        }
        id = static_cast<int>(strict_strtol(spec + 1, nullptr, 10));
        if (errno) {
            report_error("%s: bad argument '%s'", name, spec);
            *status = 1;
            return nullptr;
        }
    } else if (!id) {
        report_error("%s: no current job", name);
        *status = 1;
        return nullptr;
    }
    for (shell_pipe *job = g->jobs; job; job = job->next)
        if (job->job_id == id)
            return job;
    report_error("%s: %d: no such job", name, id);
    *status = 1;
    return nullptr;
}

int foreground_or_background(char **argv, bool foreground)
{
    shell_globals *g = shell_state();
    if (!g->interactive_fd)
        return 1;
    int status = 0;
    shell_pipe *job = find_job(argv, &status);
    if (!job)
        return status;
    // The job gets the terminal before it is continued; otherwise it could read from the terminal
    // while still in the background and be stopped again at once.
    if (foreground && g->saved_terminal_group)
        tcsetpgrp(g->interactive_fd, job->process_group);
    // The whole group is about to be continued, and shell_wait_jobs compares this count with
    // running to see whether the pipe has stopped.
    job->stopped = 0;
    if (kill(-job->process_group, SIGCONT) < 0) {
        // The process group no longer exists, so there is nothing to continue and the entry is
        // simply dropped.
        if (errno == ESRCH) {
            remove_job(job);
            free_job(job);
            return 0;
        }
        report_error_with_errno("kill (SIGCONT)");
        return 1;
    }
    if (!foreground)
        return 0;
    // Off the list first, so the job is waited for as the pipe itself. If it stops again,
    // shell_wait_jobs lists a fresh copy, which is why this one can be freed afterwards.
    remove_job(job);
    int result = shell_wait_foreground(job);
    free_job(job);
    return result;
}

char **skip_double_dash(char **argv)
{
    char **words = argv + 1;
    if (*words && strcmp(*words, "--") == 0)
        words++;
    return words;
}

// A null action removes the trap and brings back the shell's own disposition, an empty one ignores
// the signal, and other text has it recorded for shell_run_pending_traps. Number 0 is the EXIT
// trap, which has no disposition.
int set_trap(int sig, const char *action)
{
    // What came ignored stays so: nohup-style protection holds against the script's traps.
    if (sig && ignored_for_good(sig))
        return 0;
    char **traps = trap_table();
    free(traps[sig]);
    traps[sig] = action ? strdup_or_die(action) : nullptr;
    if (sig == 0)
        return 0;
    if (!action)
        shell_set_disposition(sig, handler_choice(sig));
    else if (!*action)
        shell_set_disposition(sig, SIG_IGN);
    else
        shell_set_disposition(sig, recording_handler);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Signals and traps

void shell_install_special_handlers()
{
    shell_globals *g = shell_state();
    uint32_t special = sig_bit(SIGQUIT) | sig_bit(SIGCHLD);
    if (g->interactive_fd)
        special |= interactive_signals;
    if (g->saved_terminal_group)
        special |= job_control_signals;
    // Only signals not already special are installed, so a repeated call leaves earlier
    // dispositions alone. special_signals is updated before the installation because
    // handler_choice reads it.
    uint32_t fresh = special & ~g->special_signals;
    g->special_signals = special;
    install_for_set(fresh);
}

// Drops the traps that have an action and keeps the empty ones, so ignored signals stay ignored.
// The interactive, job control and fatal handlers go back to the default as well.
void shell_reset_traps()
{
    shell_globals *g = shell_state();
    uint32_t reset = (g->special_signals & (interactive_signals | job_control_signals)) | g->fatal_signals;
    // The sets shrink before handler_choice is asked below, or it would hand out the handlers
    // being removed. SIGQUIT and SIGCHLD remain special.
    g->fatal_signals = 0;
    g->special_signals &= ~(interactive_signals | job_control_signals);
    for (int sig = 1; sig < 32; sig++)
        if ((reset & sig_bit(sig)) && !trap_is_ignore(sig) && !ignored_for_good(sig))
            shell_set_disposition(sig, SIG_DFL);
    if (!g->traps)
        return;
    for (int sig = 0; sig < shell_trap_count; sig++)
        if (g->traps[sig] && *g->traps[sig]) {
            free(g->traps[sig]);
            g->traps[sig] = nullptr;
            if (sig)
                shell_set_disposition(sig, handler_choice(sig));
        }
}

void shell_list_traps()
{
    shell_globals *g = shell_state();
    if (!g->traps)
        return;
    for (int sig = 0; sig < shell_trap_count; sig++)
        if (g->traps[sig]) {
            fputs("trap -- ", stdout);
            shell_print_quoted(g->traps[sig]);
            printf(" %s\n", sig ? signal_name_of(sig) : "EXIT");
        }
}

// Acts on flagged signals, lowest number first, until none is left. Returns the last one that ran
// an action or was an untrapped SIGINT, otherwise 0. An untrapped SIGQUIT, SIGTERM or SIGCHLD that
// was recorded is just cleared.
int shell_run_pending_traps()
{
    if (!signals_pending)
        return 0;
    shell_globals *g = shell_state();
    int result = 0;
    for (;;) {
        // Cleared before the flags are scanned: a signal arriving during the scan sets it again
        // and is seen now or at the next call. Clearing it afterwards could lose that signal.
        signals_pending = 0;
        int sig = 0;
        for (int s = 1; s < shell_trap_count; s++)
            if (signal_flags[s]) {
                sig = s;
                break;
            }
        if (!sig)
            break;
        signal_flags[sig] = 0;
        // Other signals may still be flagged. With this set, a nested call made while the action
        // runs looks for them too.
        signals_pending = 1;
        sigdelset(&g->pending_signals, sig);
        if (g->traps && g->traps[sig]) {
            if (*g->traps[sig]) {
                // The action may change or remove its own trap, and set_trap frees the stored
                // text, so a copy is run.
                char *action = strdup_or_die(g->traps[sig]);
                uint8_t saved = g->last_status;
                uint8_t outer_in_trap = g->in_trap, outer_status = g->trap_status;
                g->in_trap = 1;
                g->trap_status = saved;
                shell_run_string(action);
                g->in_trap = outer_in_trap;
                g->trap_status = outer_status;
                free(action);
                // The interrupted code sees the same last status as before the trap, whatever the
                // action did.
                g->last_status = saved;
                result = sig;
            }
        } else if (sig == SIGHUP) {
            // A stopped job cannot react to SIGHUP, so SIGCONT follows it. The shell then hands
            // the terminal back and dies of the same signal, so its parent sees the real cause.
            for (shell_pipe *job = g->jobs; job; job = job->next)
                if (kill(-job->process_group, SIGHUP) == 0)
                    kill(-job->process_group, SIGCONT);
            if (g->saved_terminal_group)
                tcsetpgrp(g->interactive_fd, g->saved_terminal_group);
            kill_self_with_signal(SIGHUP);
        } else if (sig == SIGINT) {
            putchar('\n');
            g->interrupted = 1;
            result = SIGINT;
        }
    }
    return result;
}

int shell_builtin_trap(char **argv)
{
    char **words = argv + 1;
    if (!*words) {
        shell_list_traps();
        return 0;
    }
    const char *action = nullptr;
    // A leading digit means there is no action: "trap 2 15" removes both traps, while "trap 'echo
    // hi' INT" sets one.
    if (words[0][0] >= '0' && words[0][0] <= '9') {
        // Every operand names a signal whose trap goes.
    } else {
        if (!words[1]) {
            report_error("trap: invalid arguments");
            return 1;
        }
        if (strcmp(words[0], "-") == 0) {
            words++;
        } else {
            if (strcmp(words[0], "--") == 0)
                words++;
            action = *words++;
        }
    }
    int status = 0;
    for (; *words; words++) {
        int sig = signal_number_of(*words);
        // An unknown signal makes the result 1, but the remaining operands are still handled.
        if (sig < 0 || sig >= shell_trap_count) {
            report_error_with_errno("trap: %s: invalid signal specification", *words);
            status = 1;
            continue;
        }
        set_trap(sig, action);
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// Jobs and waiting

void shell_add_job(shell_pipe *pipe)
{
    shell_globals *g = shell_state();
    // The new number is one above the highest in use: with jobs 1 and 3 listed, the next is 4. The
    // same walk leaves `link` at the end of the list, where the job is attached.
    int id = 0;
    shell_pipe **link = &g->jobs;
    for (; *link; link = &(*link)->next)
        if ((*link)->job_id > id)
            id = (*link)->job_id;
    id++;
    shell_pipe *job = static_cast<shell_pipe *>(zalloc_or_die(sizeof *job));
    *job = *pipe;
    job->next = nullptr;
    job->job_id = id;
    // The copied structure still points at the caller's commands, so the job gets its own array,
    // zeroed apart from the process numbers. Commands already reaped have number 0.
    job->commands = static_cast<shell_command *>(zalloc_or_die((pipe->command_count + 1) * sizeof(shell_command)));
    for (int i = 0; i < pipe->command_count; i++)
        job->commands[i].pid = pipe->commands[i].pid;
    if (pipe->job_text) {
        job->job_text = strdup_or_die(pipe->job_text);
    } else {
        shell_word_buffer text;
        shell_word_init(&text);
        char **words = pipe->command_count ? pipe->commands[0].argv : nullptr;
        for (char **w = words; w && *w; w++) {
            if (w != words)
                shell_word_add(&text, ' ');
            shell_word_add_string(&text, *w);
        }
        // The buffer's allocation passes to the job, which is why it is not released here;
        // free_job frees it.
        job->job_text = text.data;
    }
    *link = job;
    if (g->interactive_fd)
        printf("[%d] %d %s\n", id, pipe->command_count ? pipe->commands[0].pid : 0, job->job_text);
    g->last_job_id = id;
}

// The waited pipe's last command was killed by SIGINT.
static bool foreground_interrupted;

// With a pipe, blocks until it has ended or, in an interactive shell, stopped, and returns its
// status. With null, it just collects whatever has already changed state and returns 0.
int shell_wait_jobs(shell_pipe *pipe)
{
    shell_globals *g = shell_state();
    if (pipe && pipe->running <= 0)
        return pipe_status(pipe);
    // Skips the system call when no child is outstanding.
    if (!pipe && shell_children_unreaped <= 0)
        return 0;
    for (;;) {
        int ws;
        pid_t pid = waitpid(-1, &ws, WUNTRACED | (pipe ? 0 : WNOHANG));
        if (pid == 0)
            break;
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            if (errno != ECHILD)
                report_error_with_errno("waitpid");
            break;
        }
        bool stopped = WIFSTOPPED(ws);
        int code = code_of(ws);
        int found = -1;
        if (pipe)
            for (int i = pipe->command_count - 1; i >= 0; i--)
                if (pipe->commands[i].pid == pid) {
                    found = i;
                    break;
                }
        if (found < 0) {
            note_other_child(pid, code, stopped);
            // Other children's news is stored and the wait goes on, as waitpid(-1) reports
            // whichever child comes first.
            continue;
        }
        shell_command *cmd = &pipe->commands[found];
        if (stopped) {
            pipe->stopped++;
        } else {
            if (shell_children_unreaped > 0)
                shell_children_unreaped--;
            cmd->pid = 0;
            pipe->running--;
            cmd->exit_code = static_cast<uint8_t>(code);
            if (WIFSIGNALED(ws) && found == pipe->command_count - 1) {
                int sig = WTERMSIG(ws);
                if (sig == SIGINT)
                    foreground_interrupted = true;
                flush_all_streams();
                fprintf(stderr, "%s\n", sig == SIGINT || sig == SIGPIPE ? "" : signal_name_of(sig));
                fflush(stderr);
            }
        }
        // No process of the pipe can still make progress. With three commands, one ended and two
        // stopped gives 2 and 2; when all have ended it is 0 and 0. A shell that is not
        // interactive waits on until running reaches 0.
        if (pipe->running == pipe->stopped) {
            if (g->interactive_fd) {
                if (pipe->stopped)
                    shell_add_job(pipe);
                return pipe_status(pipe);
            }
            if (pipe->running == 0)
                return pipe_status(pipe);
        }
    }
    return pipe ? pipe_status(pipe) : 0;
}

int shell_wait_foreground(shell_pipe *pipe)
{
    shell_globals *g = shell_state();
    // The flag outlives a wait, so an earlier interrupt must be cleared first.
    foreground_interrupted = false;
    int status = shell_wait_jobs(pipe);
    if (g->saved_terminal_group) {
        tcsetpgrp(g->interactive_fd, getpgrp());
        // Ctrl-C reached only the job's group: the shell takes it as its own interrupt (or
        // trap), so the rest of the list does not run.
        if (foreground_interrupted && getpid() == g->shell_pid)
            raise(SIGINT);
    }
    return status;
}

int shell_builtin_jobs(char **)
{
    shell_globals *g = shell_state();
    // A job that stopped or ended since the last wait is shown as it is now.
    shell_wait_jobs(nullptr);
    for (shell_pipe *job = g->jobs; job; job = job->next)
        printf("[%d] %-22s %.40s\n", job->job_id,
               job->running && job->stopped == job->running ? "Stopped" : "Running", job->job_text);
    return 0;
}

int shell_builtin_fg(char **argv)
{
    return foreground_or_background(argv, true);
}

int shell_builtin_bg(char **argv)
{
    return foreground_or_background(argv, false);
}

// Waits for one child; a trapped signal that comes first runs its action at once and ends the
// wait (*sig set). Returns what waitpid gave.
static pid_t wait_or_trap(pid_t pid, int *ws, int *sig)
{
    for (;;) {
        sigset_t all, old;
        sigfillset(&all);
        // Blocking signals closes the gap between testing signals_pending and going to sleep; one
        // arriving in between would otherwise go unnoticed. sigsuspend restores the old mask and
        // sleeps in a single step.
        sigprocmask(SIG_BLOCK, &all, &old);
        pid_t got = 0;
        if (!signals_pending) {
            while ((got = waitpid(pid, ws, WNOHANG)) < 0 && errno == EINTR) {
            }
            // The child is still running. Its end raises SIGCHLD, which the shell records, so the
            // sleep is broken; the trap run then clears the flag and the next round fetches the
            // status.
            if (got == 0)
                sigsuspend(&old);
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (got != 0)
            return got;
        *sig = shell_run_pending_traps();
        if (*sig)
            return 0;
    }
}

// With operands, the result is that of the last one; without, it waits until no children remain
// and returns 0. A trap that runs meanwhile ends the wait with 128 plus the signal's number.
int shell_builtin_wait(char **argv)
{
    char **words = skip_double_dash(argv);
    if (*words) {
        int status = 0;
        for (; *words; words++) {
            const char *text = *words;
            int32_t pid = strict_strtol(text, nullptr, 10);
            if (errno || pid <= 0 || text[0] < '0' || text[0] > '9') {
                report_error("wait: '%s': not a pid or valid job spec", text);
                return 1;
            }
            int code;
            // The child may have been reaped earlier during another wait, in which case waitpid
            // would no longer know it.
            if (take_reaped(pid, &code)) {
                status = code;
                continue;
            }
            int ws;
            int sig = 0;
            pid_t got = wait_or_trap(pid, &ws, &sig);
            if (sig)
                return 128 + sig;
            if (got < 0) {
                report_error_with_errno("wait %s", text);
                status = 127;
                continue;
            }
            status = WIFSIGNALED(ws) || WIFEXITED(ws) ? code_of(ws) : 1;
            // Updates the job list and the child count. That also stores the status, which is
            // taken out again because this wait has already delivered it.
            note_other_child(pid, status, false);
            take_reaped(pid, &code);
        }
        return status;
    }
    for (;;) {
        sigset_t all, old;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &old);
        if (!signals_pending) {
            bool none_left = false;
            for (;;) {
                int ws;
                pid_t pid = waitpid(-1, &ws, WNOHANG | WUNTRACED);
                if (pid > 0) {
                    note_other_child(pid, code_of(ws), WIFSTOPPED(ws));
                    continue;
                }
                if (pid < 0 && errno == EINTR)
                    continue;
                // A result of 0 means children exist but none has news, so it is worth sleeping;
                // an error here means there are none to wait for.
                none_left = pid < 0;
                break;
            }
            if (none_left) {
                sigprocmask(SIG_SETMASK, &old, nullptr);
                return 0;
            }
            sigsuspend(&old);
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        int sig = shell_run_pending_traps();
        if (sig)
            return 128 + sig;
    }
}

// ---------------------------------------------------------------------------------------------
// Leaving

[[noreturn]] void shell_leave(int status)
{
    shell_globals *g = shell_state();
    flush_all_streams();
    // The exiting flag keeps the EXIT action from starting again when it calls exit itself, which
    // leads back here. A fatal error sets the flag beforehand and so skips the action.
    if (!g->exiting && g->traps && g->traps[0] && *g->traps[0]) {
        g->exiting = 1;
        g->last_status = static_cast<uint8_t>(status);
        g->in_trap = 1;
        // A plain "exit" inside the action reads this and so leaves with the original status.
        g->trap_status = static_cast<uint8_t>(status);
        char *action = strdup_or_die(g->traps[0]);
        shell_run_string(action);
        free(action);
    }
    // _exit does not flush stdio, so the action's output has to be written out here.
    flush_all_streams();
    line_edit_abandon();  // a fatal error may have left the editor in the middle of a line
    if (g->saved_terminal_group && getpid() == g->shell_pid) {
        // The shell may be in the background by now, where tcsetpgrp raises SIGTTOU and would stop
        // it; with the signal blocked the call goes through.
        mask_all_signals(SIG_BLOCK);
        tcsetpgrp(g->interactive_fd, g->saved_terminal_group);
    }
    _exit(status & 0xff);
}

int shell_builtin_exit(char **argv)
{
    shell_globals *g = shell_state();
    char **words = skip_double_dash(argv);
    if (!*words)
        shell_leave(g->in_trap ? g->trap_status : g->last_status);
    // Set before the operand is parsed, because a fatal error there leaves through applet_sh with
    // this code. A valid number is cut to 8 bits: 300 becomes 44.
    failure_exit_code = 255;
    int32_t status = parse_int_dec(*words);
    shell_leave(status & 0xff);
}

bool shell_signal_stays_ignored(int sig)
{
    return trap_is_ignore(sig) || (sig < 32 && (shell_state()->ignored_at_start & sig_bit(sig))) ||
           ignored_for_good(sig);
}

// Marks SIGINT and SIGQUIT as ignored for good, so that set_trap later refuses to change them
// while interactive_fd is 0. Existing traps for them are removed.
void shell_ignore_for_background()
{
    shell_globals *g = shell_state();
    static const int background_ignored[] = {SIGINT, SIGQUIT};
    for (int sig : background_ignored) {
        g->ignored_for_good |= uint64_t{1} << (sig - 1);
        g->entry_known |= uint64_t{1} << (sig - 1);
        if (g->traps && g->traps[sig]) {
            free(g->traps[sig]);
            g->traps[sig] = nullptr;
        }
        shell_set_disposition(sig, SIG_IGN);
    }
}

// Keeps the bookkeeping in step with the kernel: after a successful change a signal is in
// caught_signals, in ignored_by_shell or, at the default, in neither. If sigaction refuses, the
// masks stay as they were.
void shell_set_disposition(int sig, void (*handler)(int))
{
    shell_globals *g = shell_state();
    struct sigaction action = g->signal_template;
    action.sa_handler = handler;
    // The terminal reader waits for SIGINT to interrupt its read.
    if (sig == SIGINT && handler == recording_handler)
        action.sa_flags &= ~SA_RESTART;
    struct sigaction old;
    if (sigaction(sig, &action, &old) < 0)
        return;
    uint64_t bit = uint64_t{1} << (sig - 1);
    // The first change is the last chance to learn what the signal came with, as the old
    // disposition is overwritten by this call.
    if (!(g->entry_known & bit)) {
        g->entry_known |= bit;
        if (old.sa_handler == SIG_IGN)
            g->ignored_for_good |= bit;
    }
    g->caught_signals &= ~bit;
    g->ignored_by_shell &= ~bit;
    if (handler == SIG_IGN)
        g->ignored_by_shell |= bit;
    else if (handler != SIG_DFL)
        g->caught_signals |= bit;
}

// Collects the signals whose dispositions are the shell's own doing; those that must stay ignored
// are left out.
uint64_t shell_signals_to_default()
{
    shell_globals *g = shell_state();
    uint64_t result = g->caught_signals;
    // Clears the lowest set bit each round. With SIGINT and SIGQUIT ignored the mask is binary
    // 110, so the loop yields signals 2 and 3.
    for (uint64_t left = g->ignored_by_shell; left; left &= left - 1) {
        int sig = __builtin_ctzll(left) + 1;
        if (!shell_signal_stays_ignored(sig))
            result |= uint64_t{1} << (sig - 1);
    }
    return result;
}

void shell_forked_child()
{
    shell_globals *g = shell_state();
    // A fatal error leaves through shell_leave's _exit: exit() would rewind the script stream
    // that parent and child share, and the parent would read part of the script again.
    exit_delay = -1;
    g->random_shift = 0;
    g->random_lcg = 0;
    // The jobs and reaped statuses belong to the parent's children, which this process cannot wait
    // for. The copied list is just let go.
    g->jobs = nullptr;
    g->last_job_id = 0;
    reaped_count = 0;
    shell_children_unreaped = 0;
    if (g->interactive_fd) {
        close(g->interactive_fd);
        g->interactive_fd = 0;
    }
    // Without the saved group, the child neither takes nor gives back the terminal when it waits
    // or leaves.
    g->saved_terminal_group = 0;
}

// ---------------------------------------------------------------------------------------------
// Start-up

namespace {

// $0 and the operands after it (rest is null-terminated, as argv is).
void set_parameters(shell_globals *g, const char *zero, char **rest)
{
    shell_free_positional();
    // Static because g->params is pointed at it, and a local array would be gone on return. It is
    // not heap memory, so params_owned is cleared.
    static char *zero_only[2];
    zero_only[0] = const_cast<char *>(zero);
    g->params = zero_only;
    g->param_count = 1;
    g->params_owned = 0;
    shell_positional_save unused;
    shell_save_positional(&unused, rest);
}

// Runs a file of the shell's own (a script, /etc/profile) from a descriptor at 10 or above.
void run_file(int fd, const char *name)
{
    int high = shell_move_to_high_fd(fd);
    if (high < 0)
        fatal_error_with_errno("can't open '%s'", name);
    FILE *stream = fdopen(high, "r");
    if (!stream)
        fatal_error_with_errno("can't open '%s'", name);
    shell_register_stream(stream);
    shell_run_stream(stream);
    // Unregistered before fclose, so the registration does not outlast the stream.
    shell_unregister_stream(stream);
    fclose(stream);
}

}  // namespace

namespace {
[[noreturn]] void start_shell(shell_globals *g, int argc, char **argv);
}

int applet_sh(int argc, char **argv)
{
    shell_globals *g = static_cast<shell_globals *>(zalloc_or_die(sizeof(shell_globals)));
    applet_state_ptr = g;
    g->signal_template.sa_flags = SA_RESTART;
    // While a handler runs, other signals are blocked, so recording_handler is not interrupted by
    // another one.
    sigfillset(&g->signal_template.sa_mask);
    sigemptyset(&g->pending_signals);
    // Notes which job control signals came ignored before the shell changes them. Setting
    // entry_known here is what later lets a job-control shell take them over.
    for (int sig = 1; sig < 32; sig++) {
        struct sigaction old;
        if (!(job_control_signals & sig_bit(sig)))
            continue;
        g->entry_known |= uint64_t{1} << (sig - 1);
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            g->ignored_at_start |= sig_bit(sig);
            g->ignored_for_good |= uint64_t{1} << (sig - 1);
        }
    }
    g->return_state = 0;
    shell_import_environment();
    // An inherited IFS must not steer the shell of a privileged program (system(), popen).
    shell_set_variable(strdup_or_die("IFS= \t\n"), 0, 0);

    // Fatal errors jump back here with a nonzero value. Setting exiting first makes shell_leave
    // skip the EXIT trap.
    if (setjmp(fatal_jump_buffer)) {
        g->exiting = 1;
        shell_leave(failure_exit_code);
    }
    start_shell(g, argc, argv);
}

namespace {

constexpr uint32_t fatal_signal_set = sig_bit(SIGILL) | sig_bit(SIGTRAP) | sig_bit(SIGABRT) |
                                      sig_bit(SIGBUS) | sig_bit(SIGFPE) | sig_bit(SIGSEGV) |
                                      sig_bit(SIGPIPE) | sig_bit(SIGALRM);

// A terminal on descriptors 0 and 1: the interactive descriptor and, when the terminal has a
// foreground group, job control.
void start_interactive(shell_globals *g)
{
    pid_t saved = tcgetpgrp(0);
    // A high number keeps clear of descriptors that commands use. Where the descriptor limit rules
    // out 255, the next free one from 3 up serves; if that fails too, the shell goes on without
    // being interactive.
    int fd = fcntl(0, F_DUPFD_CLOEXEC, 255);
    if (fd < 0)
        fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (fd <= 0) {
        shell_install_special_handlers();
        return;
    }
    g->interactive_fd = fd;
    if (saved > 0) {
        // Started in the background: stop until the terminal is ours.
        for (;;) {
            pid_t foreground = tcgetpgrp(fd);
            if (foreground < 0) {
                saved = 0;
                break;
            }
            if (foreground == getpgrp())
                break;
            // The stop must happen even when SIGTTIN came ignored (that disposition comes
            // back for the handlers installed next).
            struct sigaction stop = {}, old;
            stop.sa_handler = SIG_DFL;
            sigaction(SIGTTIN, &stop, &old);
            // Stops the whole process group, as the kernel does for a background read. Once
            // continued, the loop checks again whether the group now owns the terminal.
            kill(0, SIGTTIN);
            sigaction(SIGTTIN, &old, nullptr);
        }
        g->saved_terminal_group = saved;
    }
    // Runs after both members are set, since they decide whether the interactive and job control
    // signals are included.
    shell_install_special_handlers();
    if (g->saved_terminal_group) {
        // Has to precede the installation: handler_choice gives dying_handler, which hands the
        // terminal back, only to signals in this set.
        g->fatal_signals = fatal_signal_set;
        install_for_set(fatal_signal_set);
        // A session leader (a login shell) already leads its group: setpgid fails, harmlessly.
        setpgid(0, 0);
        // Having just moved to its own group, the shell counts as background until this call.
        // SIGTTOU is already ignored by the handlers installed above, so it is not stopped here.
        tcsetpgrp(fd, getpgrp());
    }
    exit_delay = -1;
}

[[noreturn]] void start_shell(shell_globals *g, int argc, char **argv)
{
    bool login = argv[0] && argv[0][0] == '-';
    const char *command = nullptr;
    bool from_stdin = false;   // -s: the operands are parameters, the commands come from stdin
    optind = 0;
    opterr = 0;   // an unknown option shows the usage only
    int c;
    // The leading + stops at the first operand, and -c ends the loop, leaving the words after it
    // as operands. In "sh -c 'echo $1' name a", name becomes $0 and a becomes $1.
    while (!command && (c = getopt(argc, argv, "+c:xinsleufo:")) != -1) {
        switch (c) {
        case 'c': command = optarg; break;
        case 'i': break;
        case 's': from_stdin = true; break;
        case 'l': login = true; break;
        case 'o':
            if (!shell_set_option_name(optarg, true))
                show_applet_usage_and_exit();
            break;
        default:
            if (!shell_set_option_letter(c, true))
                show_applet_usage_and_exit();
        }
    }
    opterr = 1;   // the builtins' own option errors are getopt's messages
    // Forked children keep this value, so comparing it with getpid() tells the main shell from its
    // children.
    g->shell_pid = getpid();
    g->parent_pid = getppid();
    if (command) {
        if (optind < argc)
            set_parameters(g, argv[optind], argv + optind + 1);
        else
            set_parameters(g, argv[0], nullptr);
        shell_install_special_handlers();
        shell_run_string(command);
        shell_leave(g->last_status);
    }
    set_parameters(g, argv[0], argv + optind);
    if (login) {
        shell_install_special_handlers();
        // A missing or unreadable profile is passed over silently, unlike a script named as an
        // operand, which must open.
        int fd = open("/etc/profile", O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            run_file(fd, "/etc/profile");
    }
    if (optind < argc && !from_stdin) {
        const char *script = argv[optind];
        set_parameters(g, script, argv + optind + 1);
        int fd = open_or_die(script, O_RDONLY | O_CLOEXEC);
        shell_install_special_handlers();
        run_file(fd, script);
        shell_leave(g->last_status);
    }
    g->opt_stdin = 1;
    // Both input and output must be terminals; with either one redirected the commands are still
    // read from stdin, but without prompts or job control.
    if (isatty(0) && isatty(1))
        start_interactive(g);
    else
        shell_install_special_handlers();
    shell_run_stream(stdin);
    shell_leave(g->last_status);
}

}  // namespace
