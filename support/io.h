// Descriptor copies, whole-file and line readers, and the "-" aware stream openers.
#pragma once
#include <poll.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdio>

// Applets pass this pointer for a missing file operand so messages can say "standard input".
extern const char standard_input_name[];
constexpr size_t default_read_limit = 2147479552;

bool is_standard_input_name(const char *path);
// The file operands, or "-" (standard input) when there are none.
char **operands_or_stdin(char **operands);

int putchar_stdout(int ch);
int flush_all_streams();

ssize_t read_all_and_close(int fd, void *buf, size_t n);
ssize_t read_file_into(const char *path, void *buf, size_t n);
ssize_t read_waiting(int fd, void *buf, size_t n, bool retry_eintr);
int poll_eintr(struct pollfd *fds, nfds_t n, int timeout_ms);
void read_exact_or_die(int fd, void *buf, size_t n);
unsigned char read_byte_or_die(int fd);
// size < 0: copy -size bytes and ignore write errors; size 0: to end of file.
off_t copy_fd_data(int src, int dst, off_t size);
off_t copy_fd_to_eof(int src, int dst);
off_t copy_fd_size(int src, int dst, off_t size);
void copy_fd_exact_or_die(int src, int dst, off_t size);

char *read_fd_alloc(int fd, size_t *limit);
char *read_file_alloc(const char *path, size_t *limit);
char *read_file_alloc_or_die(const char *path, size_t *limit);
char *read_line_fd_alloc(int fd, size_t *limit);
char *read_line_alloc_len(FILE *stream, size_t *len);
char *read_line_alloc(FILE *stream);
char *read_line_alloc_chomp(FILE *stream);
char *read_until_terminator(FILE *stream, const char *terminator, bool drop, size_t *limit);
char *read_until_string(FILE *stream, const char *terminator);

FILE *fopen_or_report(const char *path, const char *mode);
FILE *open_stream_read(const char *path);
FILE *open_stream_write(const char *path);
FILE *open_stream_read_or_die(const char *path);
FILE *open_stream_write_or_die(const char *path);
FILE *fdopen_read_or_die(int fd);
FILE *fdopen_write_or_die(int fd);
FILE *open_input_stream(const char *path);
FILE *open_input_stream_or_die(const char *path);
int open_input_fd(const char *path);
int open_input_fd_or_die(const char *path);
void write_text_to_file(const char *path, const char *text);

// A file written under a temporary name beside path (with path's mode when it exists) that takes
// path's place only when it is whole: a transfer that fails leaves the old file as it was.
struct replacement_file {
    int fd;
    char *temp;
    char *path;  // symbolic links resolved: the file they name is replaced
};
// False with errno when the new file cannot be made.
bool replacement_begin(replacement_file *r, const char *path);
// Closes and renames over path; false with errno (the new file is removed then).
bool replacement_finish(replacement_file *r);
// Closes and removes the new file.
void replacement_abandon(replacement_file *r);
int close_stream_unless_stdin(FILE *stream);
[[noreturn]] void exit_after_stdout_flush(int status);
void copy_stream_to_stdout_and_close(FILE *stream);
