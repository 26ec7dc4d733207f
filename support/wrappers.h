// Checked system calls: the "or_die" family exits with a fixed message, the "or_report"
// family reports the same message and hands the failure back.
#pragma once
#include <dirent.h>
#include <regex.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// shape = element size << 8 | shift: the array grows by 2^shift elements at a time.
constexpr unsigned array_shape(size_t element_size, unsigned shift)
{
    return static_cast<unsigned>(element_size << 8 | shift);
}
void *grow_array(void *array, unsigned shape, size_t count);

FILE *fopen_or_die(const char *path, const char *mode);
int open3_or_die(const char *path, int flags, mode_t mode);
int open_or_die(const char *path, int flags);
int open_rdonly_nonblock_or_die(const char *path);
int open3_or_report(const char *path, int flags, mode_t mode);
int open_or_report(const char *path, int flags);
void unlink_or_die(const char *path);
void rename_or_die(const char *old_path, const char *new_path);
void pipe_or_die(int fds[2]);
void dup2_or_die(int from, int to);
void move_descriptor(int from, int to);
void write_all_or_die(int fd, const void *buf, size_t n);
void write_str_or_die(int fd, const char *s);
void close_or_die(int fd);
off_t lseek_or_die(int fd, off_t offset, int whence);
int mkstemp_or_die(char *path_template);
void stream_error_fatal(FILE *stream, const char *name);
void stdout_error_fatal();
void stat_or_die(const char *path, struct stat *st);
void fstat_or_die(int fd, struct stat *st, const char *text);
DIR *opendir_or_report(const char *path);
DIR *opendir_or_die(const char *path);
int open_device_retry(const char *path, int flags);

void chdir_or_die(const char *path);
void chroot_or_die(const char *path);
void setenv_or_die(const char *name, const char *value);
void unsetenv_name(const char *text);
void unsetenv_free(char *text);
pid_t fork_or_die();
int socket_or_die(int domain, int type, int protocol);
void bind_or_die(int fd, const struct sockaddr *addr, socklen_t len);
ssize_t sendto_or_die(int fd, const void *buf, size_t len, const struct sockaddr *addr,
                      socklen_t addrlen);
int ioctl_or_die_fmt(int fd, unsigned long request, void *arg, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int ioctl_or_report_fmt(int fd, unsigned long request, void *arg, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int ioctl_or_die(int fd, unsigned long request, void *arg, const char *name);
int ioctl_or_report(int fd, unsigned long request, void *arg, const char *name);

int set_fd_nonblocking(int fd);
int clear_fd_nonblocking(int fd);
int set_fd_cloexec(int fd);
char *ttyname_dup(int fd);
char *readlink_or_report(const char *path);
char *follow_symlinks_alloc(const char *path);
char *realpath_dup(const char *path);
void random_uuid(uint8_t out[16]);
// Both refuse a pattern that regex_too_complex finds too deep or too large, with the text
// "regular expression too complex".
char *regcomp_error(regex_t *regex, const char *pattern, int flags);
void regcomp_or_die(regex_t *regex, const char *pattern, int flags);
// True when the C library's compiler would exhaust the stack or the memory on the pattern
// (length bytes; REG_EXTENDED or basic syntax): groups or stacked repetitions nested deeper
// than regex_depth_limit, or too many nodes or empty-matching branches after the copies that
// counted repetitions make. Must be asked before every compilation of outside text.
constexpr int regex_depth_limit = 256;
bool regex_too_complex(const char *pattern, size_t length, int flags);
extern const char regex_too_complex_text[];  // "regular expression too complex"
