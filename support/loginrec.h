// utmp and wtmp records of terminals and sessions. Failures are silent: a missing or
// unwritable file leaves the records unwritten and the caller goes on.
#pragma once
#include <sys/types.h>

extern const char wtmp_path[];

void touch_utmp();
// tty, user and host may be NULL.
void login_record_write_new(pid_t pid, int type, const char *tty, const char *user, const char *host);
void login_record_update(pid_t pid, int new_type, const char *tty, const char *user, const char *host);
