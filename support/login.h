// Password prompts and the other pieces the login tools share.
#pragma once

// One line from fd with echo off, at most 127 characters, in a static buffer that the
// next call overwrites; NULL when the read fails or is interrupted (SIGINT, or the
// time-out when timeout_s is not 0).
char *read_password_with_timeout(int fd, unsigned timeout_s, const char *prompt);
char *read_password(const char *prompt);
