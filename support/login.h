// Password prompts and the other pieces the login tools share.
#pragma once

// One line from fd with echo off, in a static buffer that the next call overwrites; NULL
// when the read fails or is interrupted (SIGINT, or the time-out when timeout_s is not 0),
// and NULL with errno E2BIG (reported) for a line over 4096 characters, never a cut one.
// A stop (Ctrl-Z) at the prompt gives the terminal back its modes until it continues.
char *read_password_with_timeout(int fd, unsigned timeout_s, const char *prompt);
char *read_password(const char *prompt);

struct passwd;

// The environment names a set-user-id or set-group-id program must not trust.
extern const char *const unsafe_env_names[];

// Sleeps until the wall clock has moved on by at least seconds.
void sleep_at_least(unsigned seconds);
// Overwrites a typed text with NUL bytes (it stays allocated).
void wipe_string(char *text);
// Asks for pw's password (pw NULL: asks and never matches); 1 when it matches. An empty
// stored hash matches at once without asking.
int prompt_and_verify_password(const struct passwd *pw);
// 0 when the new password is acceptable; else prints "Bad password: REASON" and gives 1.
int password_is_weak(const char *old_password, const char *new_password, const struct passwd *pw);
// The issue file with its escapes expanded, on stdout; nothing when it is missing.
void print_issue_file(const char *path, const char *tty_name);
void show_login_prompt();
// When the real and effective user or group ids differ: removes the unsafe names, sets a
// fixed PATH and gives 1. Else 0.
int drop_unsafe_env();
// Groups, gid, then uid of pw; fatal on failure.
void switch_to_user(const struct passwd *pw);
enum : unsigned {
    login_env_change = 1,  // set USER, LOGNAME, HOME, SHELL
    login_env_clear = 2,   // start from an empty environment (TERM kept)
    login_env_tmp = 4,     // a home that cannot be entered falls back to /tmp, not /
};
void prepare_login_environment(const char *shell, unsigned flags, const struct passwd *pw);
