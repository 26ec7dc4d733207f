// Starting and waiting for programs, PATH search, daemons, pid files, signals, terminal speeds.
#pragma once
#include <sys/types.h>
#include <csignal>
#include <cstdint>
#include <termios.h>

// Processes.
pid_t spawn_process(char **argv);
int run_and_wait(char **argv);
pid_t waitpid_eintr(pid_t pid, int *status, int options);
pid_t reap_any_child(int *status);
int wait_for_pid_exitcode(pid_t pid);
[[noreturn]] void exec_or_die(char **argv);
// args: extra arguments, NULL-terminated (args itself may be NULL).
[[noreturn]] void exec_shell(const char *shell, bool login, const char *command, char **args);
bool is_executable_file(const char *path);
// *cursor walks a writable ':'-separated list, which is cut in place.
char *find_in_path_next(const char *name, char **cursor);

enum : unsigned {
  daemon_chdir_root = 0x1,
  daemon_devnull_stdio = 0x2,
  daemon_close_extra_fds = 0x4,
  daemon_only_sanitize = 0x8,
  daemon_double_fork = 0x10,
};
void become_daemon(unsigned flags);
void ensure_std_fds();

extern bool pidfile_written;
void pidfile_write(const char *path);

// Signals.
extern volatile uint8_t last_signal;
void remember_signal(int sig);
int set_signal_action(int sig, const struct sigaction *action);
int mask_all_signals(int how);
void signal_for_mask(uint32_t mask, void (*handler)(int));
void sigaction_for_mask(uint32_t mask, void (*handler)(int));
int unblock_signal(int sig);
[[noreturn]] void kill_self_with_signal(int sig);
int signal_restarting(int sig, void (*handler)(int));
int signal_non_restarting(int sig, void (*handler)(int));
int signal_number_of(const char *text);
// For paced senders: SIGALRM and SIGINT only set these flags and stay blocked; the mask returned
// lets them through, for the loop's ppoll, so a count or a line is never cut by a handler.
extern volatile sig_atomic_t alarm_seen, interrupt_seen;
sigset_t record_alarm_and_interrupt();
// ppoll and pselect return with ready descriptors without delivering a pending signal, and put
// the blocking mask back: a loop that waits with waiting calls this on every round, so that its
// handlers run however busy the descriptors are.
void deliver_pending_signals(const sigset_t *waiting);
const char *signal_name_of(int sig);
void list_signal_names();

// Terminal.
int apply_stdin_termios(const struct termios *settings);
unsigned baud_code_to_rate(unsigned code);
int baud_rate_to_code(unsigned rate);
