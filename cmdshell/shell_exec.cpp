// The executor: control flow over parsed lists, pipelines, redirections, here-documents and the
// builtin tables, with echo, printf, test and [ running inside the shell's own process.
#include "cmdshell/shell.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sched.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

extern char **environ;

int applet_test(int argc, char **argv);
int applet_echo(int argc, char **argv);
int applet_printf(int argc, char **argv);

namespace {

// The lowest descriptor the shell keeps for itself: saved copies and its own streams.
constexpr int high_fd_base = 10;

// ---------------------------------------------------------------------------------------------
// Builtin tables

int builtin_test(char **argv) { return shell_run_applet_entry(argv, applet_test); }
int builtin_echo(char **argv) { return shell_run_applet_entry(argv, applet_echo); }
int builtin_printf(char **argv) { return shell_run_applet_entry(argv, applet_printf); }

const shell_builtin shell_builtins[] = {
    {".", shell_builtin_source},       {"source", shell_builtin_source}, {":", shell_builtin_colon},
    {"bg", shell_builtin_bg},          {"break", shell_builtin_break},   {"cd", shell_builtin_cd},
    {"continue", shell_builtin_continue}, {"eval", shell_builtin_eval},  {"exec", shell_builtin_exec},
    {"exit", shell_builtin_exit},      {"export", shell_builtin_export}, {"fg", shell_builtin_fg},
    {"jobs", shell_builtin_jobs},      {"local", shell_builtin_local},   {"memleak", shell_builtin_memleak},
    {"read", shell_builtin_read},      {"return", shell_builtin_return}, {"set", shell_builtin_set},
    {"shift", shell_builtin_shift},    {"trap", shell_builtin_trap},     {"type", shell_builtin_type},
    {"ulimit", shell_builtin_ulimit},  {"umask", shell_builtin_umask},   {"unset", shell_builtin_unset},
    {"wait", shell_builtin_wait},      {"true", shell_builtin_colon},    {"false", shell_builtin_false},
};

// "[[" runs in-process too, so that it works without a korvane link on PATH.
const shell_builtin shell_applet_builtins[] = {
    {"[", builtin_test},   {"[[", builtin_test}, {"test", builtin_test},
    {"echo", builtin_echo}, {"printf", builtin_printf}, {"pwd", shell_builtin_pwd},
};

// ---------------------------------------------------------------------------------------------
// The shell's own streams and saved descriptors

constexpr int max_streams = 64;
FILE *registered_streams[max_streams];
int registered_count;

struct fd_saved {
    int fd;
    int copy;   // -1: the descriptor was closed before, close it again
};

struct fd_save_area {
    fd_saved *items;
    int count;
    int capacity;
};

int dup_high(int fd)
{
    return fcntl(fd, F_DUPFD_CLOEXEC, high_fd_base);
}

// Moves whatever of the shell's own lives on fd (a saved copy, a script stream) out of the way.
void clear_fd_for_redirect(int fd, fd_save_area *save)
{
    if (fd < high_fd_base)
        return;
    if (save)
        for (int i = 0; i < save->count; i++)
            if (save->items[i].copy == fd) {
                int moved = dup_high(fd);
                if (moved < 0)
                    fatal_errno_for("dup");
                close(fd);
                save->items[i].copy = moved;
            }
    for (int i = 0; i < registered_count; i++)
        if (fileno(registered_streams[i]) == fd) {
            int moved = dup_high(fd);
            if (moved < 0)
                fatal_errno_for("dup");
            close(fd);
            registered_streams[i]->_fileno = moved;   // glibc keeps the descriptor here
        }
    shell_globals *g = shell_state();
    if (g->interactive_fd == fd) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 255);
        if (moved >= 0) {
            close(fd);
            g->interactive_fd = moved;
        }
    }
}

void save_fd(fd_save_area *save, int fd)
{
    if (!save)
        return;
    for (int i = 0; i < save->count; i++)
        if (save->items[i].fd == fd)
            return;
    if (save->count == save->capacity) {
        save->capacity = save->capacity ? save->capacity * 2 : 4;
        save->items = static_cast<fd_saved *>(realloc_or_die(save->items, save->capacity * sizeof *save->items));
    }
    int copy = dup_high(fd);
    if (copy < 0 && errno != EBADF)
        fatal_errno_for("dup");
    save->items[save->count].fd = fd;
    save->items[save->count].copy = copy;
    save->count++;
}

void restore_descriptors(fd_save_area *save)
{
    for (int i = save->count - 1; i >= 0; i--) {
        fd_saved *item = &save->items[i];
        if (item->copy >= 0) {
            dup2(item->copy, item->fd);
            close(item->copy);
        } else {
            close(item->fd);
        }
    }
    free(save->items);
    save->items = nullptr;
    save->count = save->capacity = 0;
}

// ---------------------------------------------------------------------------------------------
// Here-documents

// A quoted body keeps its text; only the stored escapes turn back into input bytes.
char *decode_stored_text(const char *text)
{
    size_t n = strlen(text);
    char *out = static_cast<char *>(malloc_or_die(n + 1));
    char *o = out;
    for (const char *p = text; *p; p++) {
        if (*p == shell_stored_escape && (p[1] == shell_stored_ctl || p[1] == shell_stored_esc)) {
            *o++ = p[1] == shell_stored_ctl ? 0x03 : 0x04;
            p++;
        } else {
            *o++ = *p;
        }
    }
    *o = '\0';
    return out;
}

[[noreturn]] void write_rest_and_exit(int fd, const char *body, size_t length)
{
    write_all(fd, body, length);
    _exit(0);
}

int setup_heredoc(shell_redirect *r)
{
    char *body;
    if (r->dup & shell_heredoc_quoted) {
        body = decode_stored_text(r->name ? r->name : "");
    } else {
        body = shell_expand_text(r->name ? r->name : "", 1, 1);
        if (!body)
            body = strdup_or_die(r->name ? r->name : "");
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        fatal_errno_for("pipe");
    // A closed target may come back as the write end: move that out of the way first.
    if (fds[1] == r->fd) {
        int moved = dup_high(fds[1]);
        if (moved < 0)
            fatal_errno_for("dup");
        close(fds[1]);
        fds[1] = moved;
    }
    if (fds[0] != r->fd) {
        dup2_or_die(fds[0], r->fd);
        close(fds[0]);
    } else {
        fcntl(r->fd, F_SETFD, 0);
    }
    size_t length = strlen(body), done = 0;
    set_fd_nonblocking(fds[1]);
    while (done < length) {
        ssize_t n = write(fds[1], body + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (done < length && errno == EAGAIN) {
        clear_fd_nonblocking(fds[1]);
        flush_all_streams();
        int delay = exit_delay;   // a pipeline child keeps its 0
        pid_t child = fork();
        if (child < 0)
            fatal_errno_for("fork");
        if (child == 0) {
            exit_delay = 0;
            pid_t writer = fork();
            if (writer == 0) {
                close(r->fd);
                write_rest_and_exit(fds[1], body + done, length - done);
            }
            _exit(0);
        }
        exit_delay = delay < 0 || getpid() == shell_state()->shell_pid ? -1 : delay;
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close(fds[1]);
    free(body);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Redirections

// The expanded word after ">&" or "<&": an open descriptor, -1 for "-" (close), or
// shell_dup_word after reporting a word that names no open descriptor.
int descriptor_word(const char *word)
{
    char *text = shell_expand_to_string(word, 1);
    bool digits = *text != 0;
    for (const char *d = text; *d; d++)
        digits = digits && *d >= '0' && *d <= '9';
    int fd = -1;
    if (digits) {
        fd = 0;
        for (const char *d = text; *d; d++)
            fd = fd > (INT_MAX - 9) / 10 ? INT_MAX : fd * 10 + (*d - '0');
    }
    if (strcmp(text, "-") != 0 && (!digits || fcntl(fd, F_GETFD) < 0)) {
        errno = EBADF;
        report_error_with_errno("%s", text);
        fd = shell_dup_word;
    }
    free(text);
    return fd;
}

// Returns 0, or 1 when a file cannot be opened or a duplicated descriptor is not open.
int apply_redirections(shell_redirect *list, fd_save_area *save)
{
    if (list)
        flush_all_streams();   // buffered output belongs to the descriptors as they were
    for (shell_redirect *r = list; r; r = r->next) {
        int target = r->fd;
        clear_fd_for_redirect(target, save);
        if (r->kind == shell_redir_heredoc_read) {
            save_fd(save, target);
            setup_heredoc(r);
            continue;
        }
        save_fd(save, target);
        int fd;
        if (r->dup == shell_dup_file) {
            if (!r->name) {
                report_error("bug in redirect parse");
                continue;
            }
            char *name = shell_expand_to_string(r->name, 1);
            fd = open3_or_report(name, shell_redirect_modes[r->kind].open_flags, 0666);
            free(name);
            if (fd < 0)
                return 1;
        } else if (r->dup == shell_dup_close) {
            fd = -1;
        } else if (r->dup == shell_dup_word) {
            fd = descriptor_word(r->name ? r->name : "");
            if (fd == shell_dup_word)
                return 1;
        } else {
            fd = r->dup;
            if (fcntl(fd, F_GETFD) < 0) {
                report_error_with_errno("%d", fd);
                return 1;
            }
        }
        if (fd == target)
            continue;
        if (fd < 0) {
            close(target);
            continue;
        }
        dup2_or_die(fd, target);
        if (r->dup == shell_dup_file)
            close(fd);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Running commands

}  // namespace

int shell_children_unreaped;

namespace {

int invert(shell_pipe *pipe, int status)
{
    return pipe->inverted ? status == 0 : status;
}

int count_words(char **words)
{
    int n = 0;
    while (words && words[n])
        n++;
    return n;
}

// Expands a command's leading assignments; earlier ones are visible to later ones.
char **expand_assignments(char **words, int count)
{
    shell_globals *g = shell_state();
    char **texts = static_cast<char **>(zalloc_or_die((count + 1) * sizeof(char *)));
    char **outer = g->prefix_assignments;
    g->prefix_assignments = texts;
    for (int i = 0; i < count; i++)
        texts[i] = shell_expand_to_string(words[i], 1);
    g->prefix_assignments = outer;
    return texts;
}

void free_texts(char **texts)
{
    for (char **p = texts; p && *p; p++)
        free(*p);
    free(texts);
}

// xtrace of assignments and words on one line.
void trace_command(char **assignments, char **words)
{
    int a = count_words(assignments), w = count_words(words);
    if (a + w == 0)
        return;
    char **all = static_cast<char **>(malloc_or_die((a + w + 1) * sizeof(char *)));
    if (a)
        memcpy(all, assignments, a * sizeof(char *));
    if (w)
        memcpy(all + a, words, w * sizeof(char *));
    all[a + w] = nullptr;
    shell_trace_words(all);
    free(all);
}

// IFS is looked up again only after something that may have changed it: an assignment to it, a
// builtin that sets variables, a function call (a miss walks the whole variable list).
bool ifs_stale = true;

void refresh_ifs()
{
    if (!ifs_stale)
        return;
    shell_globals *g = shell_state();
    const char *ifs = shell_variable_value("IFS");
    g->ifs = const_cast<char *>(ifs ? ifs : " \t\n");
    ifs_stale = false;
}

bool names_ifs(const char *text)
{
    return strncmp(text, "IFS=", 4) == 0;
}

// The in-process applets and ':' change no variable.
bool may_set_variables(const shell_builtin *builtin)
{
    return builtin->handler != shell_builtin_colon && builtin->handler != shell_builtin_false &&
           builtin->handler != shell_builtin_pwd &&
           builtin->handler != builtin_test && builtin->handler != builtin_echo &&
           builtin->handler != builtin_printf;
}

// A command with no command word: assignments stay as shell variables, files are created.
int run_assignments(shell_command *cmd, unsigned substitutions_before)
{
    shell_globals *g = shell_state();
    fd_save_area save = {};
    int failed = apply_redirections(cmd->redirects, &save);
    restore_descriptors(&save);
    char **texts = expand_assignments(cmd->argv, cmd->assignment_count);
    if (g->opt_xtrace)
        trace_command(texts, nullptr);
    for (int i = 0; i < cmd->assignment_count; i++) {
        if (names_ifs(texts[i]))
            ifs_stale = true;
        if (shell_set_variable(texts[i], 0, 0) < 0)
            failed = 1;
        texts[i] = nullptr;
    }
    free(texts);
    refresh_ifs();
    if (failed)
        return 1;
    return g->substitutions_run != substitutions_before ? g->last_status : 0;
}

// The shell's buffered output is stdout's alone (stderr is unbuffered, its other streams are
// scripts it reads): a builtin needs no walk over every stream before and after it.
int call_builtin(const shell_builtin *builtin, char **words)
{
    if (__fpending(stdout))
        fflush(stdout);
    clearerr(stdout);
    int status = builtin->handler(words) & 0xff;
    // Output that could not be written fails the builtin, as it fails echo and printf.
    if ((__fpending(stdout) && fflush(stdout) != 0) || ferror(stdout)) {
        report_error_with_errno("write error");
        clearerr(stdout);
        status = 1;
    }
    return status;
}

// Builtins and functions: prefix assignments are exported for the call and removed afterwards.
int run_in_process(shell_command *cmd, char **words, const shell_builtin *builtin, shell_function *function)
{
    shell_globals *g = shell_state();
    fd_save_area save = {};
    if (apply_redirections(cmd->redirects, &save)) {
        restore_descriptors(&save);
        return 1;
    }
    int count = cmd->assignment_count;
    char **texts = count ? expand_assignments(cmd->argv, count) : nullptr;
    if (g->opt_xtrace)
        trace_command(texts, words);
    shell_variable *shadow_list = nullptr;
    bool *was_set = nullptr;
    if (count) {
        was_set = static_cast<bool *>(zalloc_or_die(count * sizeof(bool)));
        shell_variable **outer = g->shadowed;
        g->shadowed = &shadow_list;
        for (int i = 0; i < count; i++) {
            char *text = strdup_or_die(texts[i]);
            if (names_ifs(text))
                ifs_stale = true;
            was_set[i] = shell_set_variable(text, 1, g->function_level + 1) == 0;
        }
        g->shadowed = outer;
        refresh_ifs();
    }
    int status = builtin ? call_builtin(builtin, words) : shell_call_function(function, words);
    if (!builtin || may_set_variables(builtin))
        ifs_stale = true;
    if (count) {
        for (int i = 0; i < count; i++)
            if (was_set[i])
                shell_unset_variable(texts[i], static_cast<int>(strchr(texts[i], '=') - texts[i]));
        shell_restore_shadowed(shadow_list);
        free(was_set);
        free_texts(texts);
        ifs_stale = true;
        refresh_ifs();
    }
    if (save.count)
        flush_all_streams();
    restore_descriptors(&save);
    return status & 0xff;
}

[[noreturn]] void child_run_command(shell_command *cmd, char **expanded)
{
    shell_globals *g = shell_state();
    if (apply_redirections(cmd->redirects, nullptr)) {
        flush_all_streams();
        _exit(1);
    }
    if (cmd->group && cmd->kind != shell_cmd_function) {
        shell_reset_traps();
        g->run_nesting = 0;
        int status = shell_execute_list(cmd->group);
        shell_leave(status);
    }
    if (cmd->kind == shell_cmd_function) {
        shell_define_function(cmd);
        _exit(0);
    }
    if (!cmd->argv || !cmd->argv[0]) {
        flush_all_streams();
        _exit(0);
    }
    shell_reset_traps();
    shell_child_exec(cmd->argv, cmd->assignment_count, expanded);
}

const int job_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// A program named by a path that exists but cannot be run gives 126; one not found 127 (a
// file found by the PATH search but not executable counts as not found).
int not_run_status(const char *name, int err)
{
    return strchr(name, '/') && err != ENOENT && err != ENOTDIR ? 126 : 127;
}

// What the child of a program start needs; it shares the shell's memory until its execve.
struct program_start {
    char **words;
    const char *search_path;   // null: words[0] names the file
    const sigset_t *mask;      // the shell's own mask, for the program
    uint64_t to_default;       // bit sig - 1
    int error;                 // set by the child when no execve succeeded
};

// Runs on a stack of its own with the shell suspended: no allocation, no stdio, nothing that
// the shell would see but `error`. The signals stay blocked until no handler of the shell's
// is left to run here. A return ends the child (clone's exit), with nothing unwound.
int start_program_child(void *arg)
{
    program_start *start = static_cast<program_start *>(arg);
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    for (uint64_t left = start->to_default; left; left &= left - 1)
        sigaction(__builtin_ctzll(left) + 1, &fallback, nullptr);
    sigprocmask(SIG_SETMASK, start->mask, nullptr);
    const char *name = start->words[0];
    if (!start->search_path) {
        execve(name, start->words, environ);
        start->error = errno;
        return 127;
    }
    // The directories in turn, as execvp takes them: a file found but not allowed is
    // remembered while a later directory may still hold a program.
    size_t name_length = strlen(name);
    char path[PATH_MAX];
    bool denied = false;
    for (const char *dir = start->search_path;;) {
        const char *end = strchrnul(dir, ':');
        size_t length = static_cast<size_t>(end - dir);
        int err = ENAMETOOLONG;
        if (length + name_length + 2 <= sizeof path) {
            memcpy(path, dir, length);
            size_t at = length;
            if (length)
                path[at++] = '/';
            memcpy(path + at, name, name_length + 1);
            execve(path, start->words, environ);
            err = errno;
        }
        if (err == EACCES)
            denied = true;
        else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
                 err != ETIMEDOUT && err != ENAMETOOLONG) {
            start->error = err;
            return 127;
        }
        if (!*end)
            break;
        dir = end + 1;
    }
    start->error = denied ? EACCES : ENOENT;
    return 127;
}

// A lone foreground program without assignments or redirections: started by a child that
// shares the shell's memory (nothing copied) and resets only what the shell changed. Returns
// the pipe's result, or -2 to take the forking path.
int spawn_program(shell_pipe *pipe, char **words)
{
    shell_globals *g = shell_state();
    if (g->opt_xtrace)
        shell_trace_words(words);
    program_start start = {};
    start.words = words;
    if (!strchr(words[0], '/')) {
        const char *path = getenv("PATH");
        start.search_path = path ? path : "/bin:/usr/bin";
    }
    start.to_default = shell_signals_to_default();
    sigset_t all, old;
    sigfillset(&all);
    start.mask = &old;
    flush_all_streams();
    // The shell is suspended while the child runs on this stack: one is enough.
    alignas(64) static char child_stack[32 * 1024];
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t pid = clone(start_program_child, child_stack + sizeof child_stack,
                      CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    int err = pid < 0 ? errno : start.error;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid > 0 && start.error) {
        int ws;
        while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
    }
    if (err == ENOEXEC || pid < 0)
        return -2;   // a file for /bin/sh (execvp in a forked child knows that case), or no clone
    exit_delay = -1;
    shell_command *cmd = &pipe->commands[0];
    if (err) {
        errno = err;
        report_error_with_errno("can't execute '%s'", words[0]);
        int code = not_run_status(words[0], err);
        free(words);
        cmd->exit_code = static_cast<uint8_t>(code);
        pipe->running = 0;
        return invert(pipe, code);
    }
    free(words);
    cmd->pid = pid;
    pipe->running = 1;
    pipe->process_group = pid;
    shell_children_unreaped++;
    return -1;
}

// Forks one child per command; returns -1 when one runs, else 1.
int run_forked(shell_pipe *pipe, char **first_words)
{
    shell_globals *g = shell_state();
    shell_command *first = &pipe->commands[0];
    if (first_words && pipe->command_count == 1 && !first->assignment_count && !first->redirects &&
        pipe->follow_up != shell_follow_background && !g->interactive_fd) {
        int result = spawn_program(pipe, first_words);
        if (result != -2)
            return result;
    }
    pipe->running = 0;
    int input = 0;
    flush_all_streams();
    // Top-level pipelines of an interactive shell get a process group of their own.
    bool own_group = g->run_nesting == 1 && g->interactive_fd;
    bool job_control = g->saved_terminal_group != 0;
    int terminal = g->interactive_fd;
    for (int i = 0; i < pipe->command_count; i++) {
        shell_command *cmd = &pipe->commands[i];
        bool last = i == pipe->command_count - 1;
        int fds[2] = {-1, -1};
        if (!last && pipe2(fds, 0) < 0) {
            report_error_with_errno("pipe");
            break;
        }
        pid_t pid = fork();
        if (pid == 0) {
            if (own_group) {
                pid_t group = pipe->process_group < 0 ? getpid() : pipe->process_group;
                if (setpgid(0, group) == 0 && job_control &&
                    pipe->follow_up != shell_follow_background)
                    tcsetpgrp(terminal, group);
            }
            shell_forked_child();
            if (pipe->follow_up == shell_follow_background && !job_control)
                shell_ignore_for_background();
            if (i == 0 && pipe->follow_up == shell_follow_background) {
                int null_fd = open("/dev/null", O_RDONLY);
                if (null_fd < 0)
                    null_fd = open("/", O_RDONLY);
                if (null_fd > 0) {
                    dup2(null_fd, 0);
                    close(null_fd);
                }
            } else if (input != 0) {
                dup2(input, 0);
                close(input);
            }
            if (!last) {
                close(fds[0]);
                if (fds[1] != 1) {
                    dup2(fds[1], 1);
                    close(fds[1]);
                }
            }
            child_run_command(cmd, i == 0 ? first_words : nullptr);
        }
        exit_delay = -1;
        if (i == 0 && first_words) {
            free(first_words);
            first_words = nullptr;
        }
        if (pid < 0) {
            report_error_with_errno("fork");
            cmd->pid = 0;
        } else {
            cmd->pid = pid;
            pipe->running++;
            shell_children_unreaped++;
            // The parent too, so that no stage runs in the shell's group and the group exists
            // before any signal goes to it; a child that already exec'd makes this fail.
            if (own_group)
                setpgid(pid, pipe->process_group < 0 ? pid : pipe->process_group);
            if (pipe->process_group < 0)
                pipe->process_group = pid;
        }
        if (input != 0)
            close(input);
        if (!last) {
            close(fds[1]);
            input = fds[0];
        }
    }
    free(first_words);
    return pipe->running ? -1 : 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry points

const shell_builtin *shell_lookup_builtin(const char *name)
{
    // Which table holds a name of each first byte (bit 1, bit 2): most commands are in neither.
    static uint8_t first_bytes[256];
    if (!first_bytes[static_cast<uint8_t>('.')]) {
        for (const shell_builtin &b : shell_builtins)
            first_bytes[static_cast<uint8_t>(b.name[0])] |= 1;
        for (const shell_builtin &b : shell_applet_builtins)
            first_bytes[static_cast<uint8_t>(b.name[0])] |= 2;
    }
    uint8_t tables = first_bytes[static_cast<uint8_t>(name[0])];
    if (tables & 1)
        for (const shell_builtin &b : shell_builtins)
            if (b.name[0] == name[0] && strcmp(b.name, name) == 0)
                return &b;
    if (tables & 2)
        for (const shell_builtin &b : shell_applet_builtins)
            if (b.name[0] == name[0] && strcmp(b.name, name) == 0)
                return &b;
    return nullptr;
}

int shell_run_applet_entry(char **argv, int (*entry)(int, char **))
{
    return entry(count_words(argv), argv);
}

void shell_trace_words(char **words)
{
    if (!words || !*words)
        return;
    // One write, so that the stages of a pipeline do not mix their lines.
    shell_word_buffer line;
    shell_word_init(&line);
    shell_word_add(&line, '+');
    for (char **w = words; *w; w++) {
        shell_word_add(&line, ' ');
        shell_word_add_string(&line, *w);
    }
    shell_word_add(&line, '\n');
    fflush(stdout);
    fflush(stderr);
    write_all(2, line.data, line.length);
    shell_word_release(&line);
}

int shell_move_to_high_fd(int fd)
{
    if (fd < 0)
        return -1;
    int high = dup_high(fd);
    if (high < 0)
        return -1;
    close(fd);
    return high;
}

void shell_register_stream(FILE *stream)
{
    if (registered_count < max_streams)
        registered_streams[registered_count++] = stream;
}

void shell_unregister_stream(FILE *stream)
{
    for (int i = registered_count - 1; i >= 0; i--)
        if (registered_streams[i] == stream) {
            memmove(registered_streams + i, registered_streams + i + 1,
                    (registered_count - i - 1) * sizeof(FILE *));
            registered_count--;
            return;
        }
}

[[noreturn]] void shell_exec_or_die(char **argv)
{
    for (int sig : job_signals)
        if (!shell_signal_stays_ignored(sig))
            signal(sig, SIG_DFL);
    flush_all_streams();
    execvp(argv[0], argv);
    int err = errno;
    report_error_with_errno("can't execute '%s'", argv[0]);
    flush_all_streams();
    _exit(not_run_status(argv[0], err));
}

[[noreturn]] void shell_child_exec(char **words, int assignment_count, char **expanded)
{
    shell_globals *g = shell_state();
    unsigned substitutions_before = g->substitutions_run;
    char **texts = assignment_count ? expand_assignments(words, assignment_count) : nullptr;
    if (!expanded && !words[assignment_count]) {
        if (g->opt_xtrace)
            trace_command(texts, nullptr);
        flush_all_streams();
        _exit(g->substitutions_run != substitutions_before ? g->last_status : 0);
    }
    for (int i = 0; i < assignment_count; i++) {
        shell_set_variable(texts[i], 1, 0);
        texts[i] = nullptr;
    }
    if (!expanded) {
        expanded = shell_expand_words(words + assignment_count, shell_expand_escape_glob | shell_expand_glob);
    }
    if (g->opt_xtrace)
        trace_command(texts, expanded);
    free(texts);
    if (!expanded[0]) {
        flush_all_streams();
        _exit(g->substitutions_run != substitutions_before ? g->last_status : 0);
    }
    if (!strchr(expanded[0], '/')) {
        if (const shell_builtin *builtin = shell_lookup_builtin(expanded[0]))
            shell_leave(call_builtin(builtin, expanded));
        if (shell_function *function = shell_find_function(expanded[0])) {
            int status = shell_call_function(function, expanded);
            flush_all_streams();
            shell_leave(status);
        }
    }
    shell_exec_or_die(expanded);
}

int shell_builtin_exec(char **argv)
{
    char **words = argv + 1;
    if (*words && strcmp(*words, "--") == 0)
        words++;
    if (!*words)
        return 0;
    shell_globals *g = shell_state();
    if (g->saved_terminal_group && getpid() == g->shell_pid)
        tcsetpgrp(g->interactive_fd, g->saved_terminal_group);
    shell_exec_or_die(words);
}

int shell_execute_pipe(shell_pipe *pipe)
{
    shell_globals *g = shell_state();
    refresh_ifs();
    pipe->process_group = -1;
    pipe->stopped = 0;
    shell_command *cmd = &pipe->commands[0];
    char **first_words = nullptr;
    if (pipe->command_count == 1 && pipe->follow_up != shell_follow_background && cmd->kind != shell_cmd_subshell) {
        pipe->running = 1;
        if (cmd->kind == shell_cmd_function) {
            shell_define_function(cmd);
            return 0;
        }
        if (cmd->group) {
            fd_save_area save = {};
            int status = apply_redirections(cmd->redirects, &save) ? 1 : shell_execute_list(cmd->group);
            if (save.count)
                flush_all_streams();
            restore_descriptors(&save);
            return invert(pipe, status);
        }
        unsigned substitutions_before = g->substitutions_run;
        int count = count_words(cmd->argv);
        if (count == cmd->assignment_count)
            return invert(pipe, run_assignments(cmd, substitutions_before));
        int flags = cmd->kind == shell_cmd_test ? shell_expand_single_word
                                               : shell_expand_escape_glob | shell_expand_glob;
        char **words = shell_expand_words(cmd->argv + cmd->assignment_count, flags);
        if (!words[0]) {
            free(words);
            return invert(pipe, run_assignments(cmd, substitutions_before));
        }
        const shell_builtin *builtin = shell_lookup_builtin(words[0]);
        shell_function *function = builtin ? nullptr : shell_find_function(words[0]);
        if (builtin && builtin->handler == shell_builtin_exec && !words[1]) {
            free(words);
            int failed = apply_redirections(cmd->redirects, nullptr);
            // Like other special builtins' assignments, these stay.
            char **texts = expand_assignments(cmd->argv, cmd->assignment_count);
            for (int i = 0; i < cmd->assignment_count; i++) {
                if (names_ifs(texts[i]))
                    ifs_stale = true;
                shell_set_variable(texts[i], 0, 0);
            }
            free(texts);
            return invert(pipe, failed);
        }
        if (builtin || function) {
            int status = run_in_process(cmd, words, builtin, function);
            free(words);
            return invert(pipe, status);
        }
        first_words = words;
    }
    return run_forked(pipe, first_words);
}

namespace {

// The last pipe of a while or until condition, and-or list and all, has decided to leave.
bool loop_condition_ends(uint8_t rw, shell_pipe *next, int status)
{
    if (!next || (next->reserved_word != shell_rw_do && next->reserved_word != shell_rw_done))
        return false;
    return (rw == shell_rw_while && status != 0) || (rw == shell_rw_until && status == 0);
}

// Pipes whose failure set -e lets pass: conditions, all of an and-or list but its last pipe,
// and "!" pipes; also every command run inside one of them.
bool errexit_exempt(shell_pipe *p)
{
    uint8_t rw = p->reserved_word;
    return p->inverted || p->follow_up == shell_follow_and || p->follow_up == shell_follow_or ||
           rw == shell_rw_if || rw == shell_rw_elif || rw == shell_rw_while || rw == shell_rw_until;
}

// A group or construct run in the shell: its commands were checked one by one, so its own
// status (say of "false && true" inside) does not count again.
bool runs_as_compound(shell_pipe *p)
{
    return p->command_count == 1 && p->commands[0].group && p->commands[0].kind == shell_cmd_plain &&
           p->follow_up != shell_follow_background;
}

void check_errexit(shell_pipe *p, int status)
{
    shell_globals *g = shell_state();
    if (status && g->opt_errexit && !g->errexit_ignored && g->return_state != 1 && !errexit_exempt(p) &&
        !runs_as_compound(p))
        shell_leave(status);
}

}  // namespace

int shell_execute_list(shell_pipe *list)
{
    shell_globals *g = shell_state();
    shell_check_nesting();
    for (shell_pipe *p = list; p; p = p->next)
        if (p->reserved_word == shell_rw_for || p->reserved_word == shell_rw_in) {
            shell_pipe *n = p->next;
            if (!n || !(n->reserved_word == shell_rw_do ||
                        (p->reserved_word == shell_rw_for && n->reserved_word == shell_rw_in))) {
                report_error("syntax error: %s", "malformed for");
                g->last_status = 1;
                return 1;
            }
        }
    g->run_nesting++;
    uint8_t last_rw = shell_rw_invalid, last_follow = shell_follow_list;
    int status = g->last_status;
    int condition = 0;
    shell_pipe *loop_top = nullptr;
    char **values = nullptr;
    int value_index = 0;
    bool loop_passed = false;
    int body_status = 0;   // a while or until loop's status: its body's last, 0 when it never ran
    char *case_word = nullptr;
    shell_pipe *p = list;
    while (p && !g->interrupted) {
        shell_pipe *next = p->next;
        uint8_t rw = p->reserved_word;
        if ((rw == shell_rw_for || rw == shell_rw_while || rw == shell_rw_until) && !loop_top) {
            loop_top = p;
            g->loop_depth++;
        }
        if (rw == last_rw && ((status == 0 && last_follow == shell_follow_or) ||
                              (status != 0 && last_follow == shell_follow_and))) {
            last_follow = p->follow_up;
            if (loop_condition_ends(rw, next, status)) {
                status = g->last_status = static_cast<uint8_t>(body_status);
                break;
            }
            p = next;
            continue;
        }
        last_follow = p->follow_up;
        // Only the first pipe of an elif's condition decides whether it is reached.
        bool continues_condition = rw == last_rw;
        last_rw = rw;
        // A branch not taken leaves 0 for the construct, but $? in an else or elif part
        // is still the condition's status.
        if (rw == shell_rw_then && condition) {
            status = 0;
            p = next;
            continue;
        }
        if ((rw == shell_rw_else || (rw == shell_rw_elif && !continues_condition)) && !condition)
            break;
        if (rw == shell_rw_for) {
            if (!values) {
                if (next && next->reserved_word == shell_rw_in) {
                    shell_command *in_cmd = next->command_count ? &next->commands[0] : nullptr;
                    if (!in_cmd || !in_cmd->argv || !in_cmd->argv[0]) {
                        status = g->last_status = 0;
                        break;
                    }
                    values = shell_expand_words(in_cmd->argv, shell_expand_escape_glob | shell_expand_glob);
                } else {
                    static char all_params[] = {0x03, static_cast<char>('@' | 0x80), 0x03, 0};
                    char *words[] = {all_params, nullptr};
                    values = shell_expand_words(words, shell_expand_escape_glob | shell_expand_glob);
                }
                value_index = 0;
            }
            if (!values[value_index]) {
                if (!loop_passed)
                    status = g->last_status = 0;
                break;
            }
            const char *name = p->command_count && p->commands[0].argv ? p->commands[0].argv[0] : "";
            if (strcmp(name, "IFS") == 0)
                ifs_stale = true;
            shell_set_variable(shell_assignment_text(name, values[value_index++]), 0, 0);
            loop_passed = true;
            p = next;
            continue;
        }
        if (rw == shell_rw_in) {
            p = next;
            continue;
        }
        if (rw == shell_rw_done) {
            p = loop_top ? loop_top : next;
            last_rw = shell_rw_invalid;
            continue;
        }
        if (rw == shell_rw_case) {
            free(case_word);
            case_word = p->command_count ? shell_expand_joined(p->commands[0].argv) : strdup_or_die("");
            status = g->last_status = 0;
            condition = 1;
            p = next;
            continue;
        }
        if (rw == shell_rw_pattern) {
            if (!case_word)
                break;
            condition = 1;
            char **patterns = p->command_count ? p->commands[0].argv : nullptr;
            for (char **w = patterns; w && *w; w++) {
                char *pattern = shell_expand_to_string(*w, 0);
                bool match = fnmatch(pattern, case_word, 0) == 0;
                free(pattern);
                if (match) {
                    free(case_word);
                    case_word = nullptr;
                    condition = 0;
                    break;
                }
            }
            p = next;
            continue;
        }
        if (rw == shell_rw_case_body && condition) {
            p = next;
            continue;
        }
        if (p->command_count == 0) {
            p = next;
            continue;
        }
        g->break_flag = 0;
        bool exempt = errexit_exempt(p);
        g->errexit_ignored += exempt;
        int result = shell_execute_pipe(p);
        g->errexit_ignored -= exempt;
        if (result != -1) {
            status = g->last_status = static_cast<uint8_t>(result);
            if (rw == shell_rw_do)
                body_status = status;
            shell_run_pending_traps();
            check_errexit(p, status);
            if (g->break_flag) {
                if (loop_top && --g->break_depth <= 0) {
                    g->break_depth = 0;
                    uint8_t request = g->break_flag;
                    g->break_flag = 0;
                    if (request == 2) {
                        p = loop_top;
                        last_rw = shell_rw_invalid;
                        continue;
                    }
                }
                shell_wait_jobs(nullptr);
                break;
            }
            if (g->return_state == 1) {
                shell_wait_jobs(nullptr);
                break;
            }
        } else if (p->follow_up == shell_follow_background) {
            shell_run_pending_traps();
            if (g->run_nesting == 1)
                shell_add_job(p);
            for (int i = p->command_count - 1; i >= 0; i--)
                if (p->commands[i].pid) {
                    g->last_background_pid = p->commands[i].pid;
                    break;
                }
            status = g->last_status = 0;
        } else {
            if (g->run_nesting == 1 && g->interactive_fd)
                status = shell_wait_foreground(p);
            else
                status = shell_wait_jobs(p);
            g->last_status = static_cast<uint8_t>(status);
            if (rw == shell_rw_do)
                body_status = status;
            shell_run_pending_traps();
            check_errexit(p, status);
        }
        if (rw == shell_rw_if || rw == shell_rw_elif)
            condition = status;
        shell_wait_jobs(nullptr);
        if (loop_condition_ends(rw, next, status)) {
            status = g->last_status = static_cast<uint8_t>(body_status);
            break;
        }
        p = next;
    }
    g->run_nesting--;
    if (loop_top)
        g->loop_depth--;
    free(values);
    free(case_word);
    return status;
}
