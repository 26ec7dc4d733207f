/*
 * Reads, copies and replaces files over raw descriptors and stdio streams, with variants that
 * return an error, report it or end the process. The allocating readers return a heap buffer with
 * a NUL after the data, which the caller frees; where they take a size pointer it carries the cap
 * in and the length out. The plain copy helpers are thin layers over one loop whose signed size
 * argument selects its mode. Rewriting a file goes through a temporary: begin opens it, the caller
 * writes to its descriptor, then either finish renames it over the target or abandon deletes it.
 */
#include "support/io.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/wrappers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char standard_input_name[] = "standard input";

bool is_standard_input_name(const char *path)
{
    // The first test compares addresses, not text, so a file whose name merely reads the same is
    // still opened as a file.
    return path == standard_input_name || (path[0] == '-' && path[1] == '\0');
}

char **operands_or_stdin(char **operands)
{
    // An empty operand list becomes the single name "-", which the open_input functions map to
    // stdin. The array is static and const, so callers must neither free it nor write to it.
    static const char *const only_stdin[] = {"-", nullptr};
    return *operands ? operands : const_cast<char **>(only_stdin);
}

int putchar_stdout(int ch)
{
    return putc(ch, stdout);
}

int flush_all_streams()
{
    return fflush(nullptr);
}

ssize_t read_all_and_close(int fd, void *buf, size_t n)
{
    ssize_t r = read_all(fd, buf, n);
    // close may change errno, and the caller needs the value left by the read.
    int saved = errno;
    close(fd);
    errno = saved;
    return r;
}

ssize_t read_file_into(const char *path, void *buf, size_t n)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    return read_all_and_close(fd, buf, n);
}

// Like read, except that EAGAIN leads to a wait in poll and another try. The result of poll is
// ignored because the next read shows how things stand. With retry_eintr false, a read interrupted
// by a signal returns to the caller.
ssize_t read_waiting(int fd, void *buf, size_t n, bool retry_eintr)
{
    for (;;) {
        ssize_t r = retry_eintr ? read_eintr(fd, buf, n) : read(fd, buf, n);
        if (r >= 0 || errno != EAGAIN)
            return r;
        // Someone else made the descriptor non-blocking: wait for input instead of failing.
        struct pollfd p = {fd, POLLIN, 0};
        if (retry_eintr)
            poll_eintr(&p, 1, -1);
        else
            poll(&p, 1, -1);
    }
}

// Restarts after EINTR or ENOMEM, taking one millisecond off a positive timeout for each restart,
// not the time really spent. A timeout of 3 reaches 0 after three restarts and then no longer
// waits; 0 and negative timeouts stay as they are.
int poll_eintr(struct pollfd *fds, nfds_t n, int timeout_ms)
{
    for (;;) {
        int r = poll(fds, n, timeout_ms);
        if (r >= 0)
            return r;
        if (errno != EINTR && errno != ENOMEM) {
            int saved = errno;
            report_error_with_errno("poll");
            errno = saved;
            return r;
        }
        if (timeout_ms > 0)
            timeout_ms--;
    }
}

void read_exact_or_die(int fd, void *buf, size_t n)
{
    if (!n)
        return;
    ssize_t r = read_all(fd, buf, n);
    if (r < 0 || size_t(r) != n)
        fatal_error("short read");
}

unsigned char read_byte_or_die(int fd)
{
    unsigned char ch;
    read_exact_or_die(fd, &ch, 1);
    return ch;
}

// Size 0 copies to end of file, a positive size copies at most that many bytes, and a negative one
// copies up to its magnitude while ignoring write errors. A negative dst reads and discards. Early
// end of input is not an error here: the total comes back short and the caller has to compare it.
off_t copy_fd_data(int src, int dst, off_t size)
{
    bool ignore_write_errors = size < 0;
    // Unsigned, so that the most negative size has a magnitude too.
    uint64_t remaining = ignore_write_errors ? 0 - uint64_t(size) : uint64_t(size);
    bool to_eof = size == 0;
    off_t total = 0;
    if (src < 0)
        return -1;
    char buf[4096];
    for (;;) {
        size_t want = sizeof buf;
        // Never asks for more than is left, so bytes after the requested amount stay unread in
        // src. For 5000 bytes with full reads, the requests are 4096 and then 904.
        if (!to_eof && remaining < sizeof buf)
            want = size_t(remaining);
        ssize_t r = read_eintr(src, buf, want);
        if (r == 0)
            break;
        if (r < 0) {
            report_error_with_errno("read error");
            return -1;
        }
        if (dst >= 0) {
            ssize_t w = write_all(dst, buf, r);
            if (w != r) {
                if (!ignore_write_errors) {
                    report_error_with_errno("write error");
                    return -1;
                }
                // Writing stops for good, but reading goes on, so src still ends up past the data.
                dst = -1;
            }
        }
        total += r;
        if (!to_eof) {
            remaining -= uint64_t(r);
            if (!remaining)
                break;
        }
    }
    return total;
}

off_t copy_fd_to_eof(int src, int dst)
{
    return copy_fd_data(src, dst, 0);
}

off_t copy_fd_size(int src, int dst, off_t size)
{
    // Here 0 means nothing to copy; passed on, it would mean copy to end of file.
    if (!size)
        return 0;
    return copy_fd_data(src, dst, size);
}

void copy_fd_exact_or_die(int src, int dst, off_t size)
{
    off_t r = copy_fd_size(src, dst, size);
    if (r >= 0 && uint64_t(r) == (size < 0 ? 0 - uint64_t(size) : uint64_t(size)))
        return;
    // Totals are never negative, so -1 can only be failure, and read and write errors were
    // reported during the copy. Anything else reaching this point is input that ended early.
    if (r == -1)
        fatal_exit();
    fatal_error("short read");
}

// On entry *limit caps the bytes read, and on success it receives the length. NULL means a read
// error, with errno kept and *limit unchanged; an empty file gives an empty string.
char *read_fd_alloc(int fd, size_t *limit)
{
    size_t left = limit ? *limit : default_read_limit;
    size_t chunk = 1024;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        // Rounds up to a multiple of 1024 that is strictly larger than the file: 1000 gives 1024,
        // and 1024 gives 2048. The first read therefore comes up short at end of file, and no
        // second one is needed unless the file grew or the cap cut the chunk.
        uint64_t want = (uint64_t(st.st_size) | 0x3ff) + 1;
        chunk = want > left ? left : size_t(want);
    }
    char *buf = nullptr;
    size_t offset = 0;
    for (;;) {
        if (chunk > left)
            chunk = left;
        buf = static_cast<char *>(realloc_or_die(buf, offset + chunk + 1));
        ssize_t r = read_all(fd, buf + offset, chunk);
        if (r < 0) {
            int saved = errno;
            free(buf);
            errno = saved;
            return nullptr;
        }
        offset += r;
        if (size_t(r) < chunk)
            break;
        left -= r;
        if (!left)
            break;
        // Later chunks are about an eighth of what has been read, in 1024-byte steps: 1024 at
        // offset 1024, 9216 at offset 65536.
        chunk = ((offset / 8) | 0x3ff) + 1;
        if (chunk > 65536)
            chunk = 65536;
    }
    buf = static_cast<char *>(realloc_or_die(buf, offset + 1));
    buf[offset] = '\0';
    if (limit)
        *limit = offset;
    return buf;
}

char *read_file_alloc(const char *path, size_t *limit)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    char *buf = read_fd_alloc(fd, limit);
    int saved = errno;
    close(fd);
    errno = saved;
    return buf;
}

char *read_file_alloc_or_die(const char *path, size_t *limit)
{
    char *buf = read_file_alloc(path, limit);
    if (!buf)
        fatal_error_with_errno("can't read '%s'", path);
    return buf;
}

// Capacity for at least `need` bytes; grows geometrically so long lines stay linear.
static char *reserve(char *buf, size_t *capacity, size_t need, size_t step)
{
    if (need <= *capacity)
        return buf;
    // With a step of 128 the capacity goes 0, 128, 320, 608.
    size_t next = *capacity + *capacity / 2 + step;
    if (next < need)
        next = need;
    *capacity = next;
    return static_cast<char *>(realloc_or_die(buf, next));
}

// Consumes the newline but leaves it out of the result. An empty line gives "", while NULL means
// that end of file or an error came before the first byte; *limit is then unchanged. A line that
// reaches the cap is cut there, and its rest stays in the descriptor.
char *read_line_fd_alloc(int fd, size_t *limit)
{
    size_t max = limit ? *limit : default_read_limit;
    char *buf = nullptr;
    size_t capacity = 0, len = 0;
    for (;;) {
        buf = reserve(buf, &capacity, len + 2, 128);
        // One byte at a time: what follows the line belongs to the next reader.
        ssize_t r = read_waiting(fd, buf + len, 1, true);
        if (r <= 0) {
            // Bytes already gathered are returned as a last line, even if a read error ended it.
            if (!len) {
                int saved = errno;
                free(buf);
                errno = saved;
                return nullptr;
            }
            break;
        }
        if (buf[len] == '\n')
            break;
        if (++len >= max)
            break;
    }
    buf[len] = '\0';
    buf = static_cast<char *>(realloc_or_die(buf, len + 1));
    if (limit)
        *limit = len;
    return buf;
}

// The delimiter is kept and counted in *len. A NUL byte always ends the line, but a newline does
// so only when len is given; without it the text runs on to a NUL or end of file. Returns NULL
// when there was nothing left to read.
char *read_line_alloc_len(FILE *stream, size_t *len)
{
    char *buf = nullptr;
    size_t capacity = 0, used = 0;
    int ch;
    while ((ch = getc_unlocked(stream)) != EOF) {
        buf = reserve(buf, &capacity, used + 2, 256);
        buf[used++] = char(ch);
        if (ch == '\0' || (len && ch == '\n'))
            break;
    }
    if (len)
        *len = used;
    if (buf) {
        buf = static_cast<char *>(realloc_or_die(buf, used + 1));
        buf[used] = '\0';
    }
    return buf;
}

char *read_line_alloc(FILE *stream)
{
    size_t len;
    // The length is thrown away, but passing its address is what makes a newline end the line.
    return read_line_alloc_len(stream, &len);
}

char *read_line_alloc_chomp(FILE *stream)
{
    size_t len;
    char *line = read_line_alloc_len(stream, &len);
    // A last line without a newline, or one ended by a NUL byte, is left as it is.
    if (line && len && line[len - 1] == '\n')
        line[len - 1] = '\0';
    return line;
}

char *read_until_terminator(FILE *stream, const char *terminator, bool drop, size_t *limit)
{
    size_t term_len = strlen(terminator);
    size_t max = limit ? *limit : default_read_limit;
    char *buf = nullptr;
    size_t capacity = 0, used = 0;
    // The limit is looked at every 200 characters, where the buffer used to grow.
    size_t next_check = 0;
    int ch;
    while ((ch = getc_unlocked(stream)) != EOF) {
        buf = reserve(buf, &capacity, used + 2, 200);
        // True at 0, 200, 400 and so on, so the result can be longer than the limit: with a limit
        // of 100, reading stops after 201 bytes.
        bool at_step = used == next_check;
        if (at_step)
            next_check += 200;
        buf[used++] = char(ch);
        if (at_step && used - 1 >= max)
            break;
        // Compares the tail of the buffer after each byte, so partial and overlapping matches need
        // no extra state.
        if (used >= term_len && memcmp(buf + used - term_len, terminator, term_len) == 0) {
            if (drop)
                used -= term_len;
            break;
        }
    }
    if (!buf)
        return nullptr;
    buf = static_cast<char *>(realloc_or_die(buf, used + 1));
    buf[used] = '\0';
    if (limit)
        *limit = used;
    return buf;
}

char *read_until_string(FILE *stream, const char *terminator)
{
    size_t limit = default_read_limit;
    return read_until_terminator(stream, terminator, false, &limit);
}

FILE *fopen_or_report(const char *path, const char *mode)
{
    FILE *f = fopen(path, mode);
    if (!f) {
        int saved = errno;
        report_errno_for(path);
        errno = saved;
    }
    return f;
}

FILE *open_stream_read(const char *path)
{
    return fopen(path, "r");
}

FILE *open_stream_write(const char *path)
{
    return fopen(path, "w");
}

FILE *open_stream_read_or_die(const char *path)
{
    return fopen_or_die(path, "r");
}

FILE *open_stream_write_or_die(const char *path)
{
    return fopen_or_die(path, "w");
}

FILE *fdopen_read_or_die(int fd)
{
    FILE *f = fdopen(fd, "r");
    if (!f)
        fatal_error("out of memory");
    return f;
}

FILE *fdopen_write_or_die(int fd)
{
    FILE *f = fdopen(fd, "w");
    if (!f)
        fatal_error("out of memory");
    return f;
}

FILE *open_input_stream(const char *path)
{
    if (is_standard_input_name(path))
        return stdin;
    return fopen_or_report(path, "r");
}

FILE *open_input_stream_or_die(const char *path)
{
    FILE *f = open_input_stream(path);
    if (!f)
        fatal_exit();
    return f;
}

int open_input_fd(const char *path)
{
    if (is_standard_input_name(path))
        return 0;
    return open_or_report(path, O_RDONLY);
}

int open_input_fd_or_die(const char *path)
{
    int fd = open_input_fd(path);
    if (fd < 0)
        fatal_exit();
    return fd;
}

void write_text_to_file(const char *path, const char *text)
{
    // Neither creates nor truncates: the file must exist, and old content beyond the new text
    // would remain.
    int fd = open_or_die(path, O_WRONLY);
    write_str_or_die(fd, text);
    close(fd);
}

int close_stream_unless_stdin(FILE *stream)
{
    int failed = ferror(stream);
    // The stream's error flag outlives the errno of the failed call, so a general I/O error stands
    // in for it.
    if (failed)
        errno = EIO;
    if (stream != stdin)
        failed |= fclose(stream);
    return failed;
}

void exit_after_stdout_flush(int status)
{
    // An earlier failed write leaves only the error flag: fflush alone may then succeed.
    if (fflush(stdout) || ferror(stdout)) {
        if (!ferror(stdout) || errno == 0)
            errno = EIO;
        fatal_error_with_errno("standard output");
    }
    exit(status);
}

void copy_stream_to_stdout_and_close(FILE *stream)
{
    // The copy writes straight to descriptor 1, so buffered output has to go out first to keep its
    // place. Input is likewise taken from the descriptor, not from the stream's buffer.
    fflush(nullptr);
    if (copy_fd_to_eof(fileno(stream), 1) == -1)
        fatal_exit();
    fclose(stream);
}

// On success the caller writes to r->fd and must then call replacement_finish or
// replacement_abandon, once. On failure nothing is left to release, and errno tells why.
bool replacement_begin(replacement_file *r, const char *path)
{
    r->fd = -1;
    r->temp = nullptr;
    // Resolving links makes the later rename replace the file a link points to, not the link
    // itself. If the path can't be resolved, as for a new file, it is used as given.
    r->path = realpath(path, nullptr);
    struct stat st;
    bool exists = r->path && stat(r->path, &st) == 0;
    if (!r->path)
        r->path = strdup_or_die(path);
    const char *slash = strrchr(r->path, '/');
    // The temporary sits in the target's directory so that rename stays within one file system:
    // "/a/b" gives "/a/.b.XXXXXX", and plain "b" gives ".b.XXXXXX".
    std::string temp(r->path, slash ? static_cast<size_t>(slash + 1 - r->path) : 0);
    temp += '.';
    temp += slash ? slash + 1 : r->path;
    temp += ".XXXXXX";
    r->temp = strdup_or_die(temp.c_str());
    r->fd = mkstemp(r->temp);
    if (r->fd < 0) {
        int err = errno;
        free(r->temp);
        free(r->path);
        r->temp = r->path = nullptr;
        errno = err;
        return false;
    }
    set_fd_cloexec(r->fd);
    if (exists) {
        // The owner is set before the mode because changing the owner can clear the set-user-ID
        // and set-group-ID bits.
        if (getuid() == 0 && fchown(r->fd, st.st_uid, st.st_gid) < 0) {
            // Ours then, as a new file would be.
        }
        fchmod(r->fd, st.st_mode & 07777);
    } else {
        // The umask can only be read by setting it, so it is put back at once. mkstemp creates the
        // file for its owner alone; with a mask of 022 it becomes 0644, as an ordinary new file
        // would.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(r->fd, 0666 & ~mask);
    }
    return true;
}

static void replacement_release(replacement_file *r)
{
    free(r->temp);
    free(r->path);
    r->temp = r->path = nullptr;
    r->fd = -1;
}

// Closing first lets a late write error stop the rename. On failure the temporary is deleted, the
// target keeps its old content, and errno is preserved. Either way r is released.
bool replacement_finish(replacement_file *r)
{
    if (close(r->fd) < 0 || rename(r->temp, r->path) < 0) {
        int err = errno;
        unlink(r->temp);
        replacement_release(r);
        errno = err;
        return false;
    }
    replacement_release(r);
    return true;
}

void replacement_abandon(replacement_file *r)
{
    close(r->fd);
    // Needs r->temp, so it has to come before the release; the target itself was never touched.
    unlink(r->temp);
    replacement_release(r);
}
