// Allocation wrappers, full-length transfers, path primitives and the terminal size.
#pragma once
#include <sys/types.h>
#include <cstddef>

// Strings and blocks returned by these calls, readlink_alloc and join_path belong to the caller,
// who releases them with free.
void *malloc_or_report(size_t size);
void *malloc_or_die(size_t size);
void *realloc_or_die(void *ptr, size_t size);
void *zalloc_or_die(size_t size);
char *strdup_or_die(const char *s);
char *strndup_or_die(const char *s, size_t n);
char *asprintf_or_die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Change the group before the user: without the user's privilege, the change of group would be
// refused.
void setgid_or_die(gid_t gid);
void setuid_or_die(uid_t uid);
char *readlink_alloc(const char *path);

ssize_t read_eintr(int fd, void *buf, size_t n);
ssize_t write_eintr(int fd, const void *buf, size_t n);
// A count below n means end of input, or an error after some bytes were transferred.
ssize_t read_all(int fd, void *buf, size_t n);
ssize_t write_all(int fd, const void *buf, size_t n);
void write_char_stderr(char ch);
void write_str_stdout(const char *s);
void write_str_stderr(const char *s);

char *join_path(const char *dir, const char *name);
const char *path_basename(const char *path);
char *path_basename(char *path);
const char *path_last_component(const char *path);
char *path_last_component(char *path);
int get_terminal_size(int fd, unsigned *width, unsigned *height);
