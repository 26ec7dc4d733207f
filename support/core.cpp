/*
 * Wraps the C library and system calls that callers would otherwise have to check or repeat. The
 * allocation helpers hand failure to the diagnostics functions, and zalloc_or_die and join_path
 * build on them. read_all and write_all loop over the variants that retry on EINTR, and the string
 * writers use write_all. The privilege helpers read back what they set, and the rest takes paths
 * apart and finds the terminal size.
 */
#include "support/core.h"
#include "support/diagnostics.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

void *malloc_or_report(size_t size)
{
    void *p = malloc(size);
    // malloc may return null for size 0, which is not a failure.
    if (!p && size)
        report_error("out of memory");
    return p;
}

void *malloc_or_die(size_t size)
{
    void *p = malloc(size);
    if (!p && size)
        fatal_error("out of memory");
    return p;
}

void *realloc_or_die(void *ptr, size_t size)
{
    void *p = realloc(ptr, size);
    // A null result for size 0 is let through, since realloc may then have freed ptr.
    if (!p && size)
        fatal_error("out of memory");
    return p;
}

void *zalloc_or_die(size_t size)
{
    void *p = malloc_or_die(size);
    if (p)
        memset(p, 0, size);
    return p;
}

char *strdup_or_die(const char *s)
{
    if (!s)
        return nullptr;
    char *p = strdup(s);
    if (!p)
        fatal_error("out of memory");
    return p;
}

char *strndup_or_die(const char *s, size_t n)
{
    char *p = strndup(s, n);
    if (!p)
        fatal_error("out of memory");
    return p;
}

char *asprintf_or_die(const char *fmt, ...)
{
    char *p;
    va_list ap;
    // vasprintf allocates the string, so the caller frees it; on failure p is not defined, hence
    // the test of r.
    va_start(ap, fmt);
    int r = vasprintf(&p, fmt, ap);
    va_end(ap);
    if (r < 0)
        fatal_error("out of memory");
    return p;
}

// All three ids: an unprivileged setgid or setuid leaves the saved id, and with it the way
// back to the privilege. The result is read back, since a dropped privilege must not be assumed.
void setgid_or_die(gid_t gid)
{
    gid_t real, effective, saved;
    if (setresgid(gid, gid, gid))
        fatal_error_with_errno("setgid");
    if (getresgid(&real, &effective, &saved) || real != gid || effective != gid || saved != gid) {
        // The calls may have succeeded with the wrong ids in place, leaving errno without a
        // meaning for the message.
        errno = EPERM;
        fatal_error_with_errno("setgid");
    }
}

void setuid_or_die(uid_t uid)
{
    uid_t real, effective, saved;
    if (setresuid(uid, uid, uid))
        fatal_error_with_errno("setuid");
    if (getresuid(&real, &effective, &saved) || real != uid || effective != uid || saved != uid) {
        errno = EPERM;
        fatal_error_with_errno("setuid");
    }
}

// readlink neither terminates the text nor reports its full length, so a result that fills the
// buffer is taken as cut off. An 80-byte target fills the first buffer and is read again with 160.
char *readlink_alloc(const char *path)
{
    size_t size = 0;
    char *buf = nullptr;
    ssize_t n;
    do {
        size += 80;
        buf = static_cast<char *>(realloc_or_die(buf, size));
        n = readlink(path, buf, size);
        if (n < 0) {
            // free may change errno, which the caller needs to learn why readlink failed.
            int saved = errno;
            free(buf);
            errno = saved;
            return nullptr;
        }
    } while (static_cast<size_t>(n) >= size);
    // There is room, as the loop ends only with n below size.
    buf[n] = '\0';
    return buf;
}

ssize_t read_eintr(int fd, void *buf, size_t n)
{
    ssize_t r;
    do
        r = read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

ssize_t write_eintr(int fd, const void *buf, size_t n)
{
    ssize_t r;
    do
        r = write(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

ssize_t read_all(int fd, void *buf, size_t n)
{
    size_t total = 0;
    while (total < n) {
        ssize_t r = read_eintr(fd, static_cast<char *>(buf) + total, n - total);
        // Bytes already read are reported in preference to the error, so a caller must compare the
        // count with n. The error itself comes back only when nothing was read.
        if (r < 0)
            return total ? static_cast<ssize_t>(total) : r;
        if (r == 0)
            break;
        total += r;
    }
    return total;
}

ssize_t write_all(int fd, const void *buf, size_t n)
{
    size_t total = 0;
    while (total < n) {
        ssize_t r = write_eintr(fd, static_cast<const char *>(buf) + total, n - total);
        if (r < 0)
            return total ? static_cast<ssize_t>(total) : r;
        if (r == 0)
            break;
        total += r;
    }
    return total;
}

void write_char_stderr(char ch)
{
    if (write(2, &ch, 1) < 0) {
        // nothing to do: this is the last resort of reporting
    }
}

void write_str_stdout(const char *s)
{
    write_all(1, s, strlen(s));
}

void write_str_stderr(const char *s)
{
    write_all(2, s, strlen(s));
}

// One slash ends up between the parts: "a/" and "/b" give "a/b". A null or empty dir gives a path
// from the root, "/b".
char *join_path(const char *dir, const char *name)
{
    if (!dir)
        dir = "";
    while (*name == '/')
        name++;
    size_t dl = strlen(dir);
    bool has_slash = dl && dir[dl - 1] == '/';
    return asprintf_or_die("%s%s%s", dir, has_slash ? "" : "/", name);
}

// A trailing slash leaves an empty name: "a/" gives "".
const char *path_basename(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

char *path_basename(char *path)
{
    return const_cast<char *>(path_basename(static_cast<const char *>(path)));
}

const char *path_last_component(const char *path)
{
    const char *slash = strrchr(path, '/');
    // Only the path "/" is returned whole; "/usr/" still gives an empty string.
    if (!slash || (slash == path && !slash[1]))
        return path;
    return slash + 1;
}

char *path_last_component(char *path)
{
    return const_cast<char *>(path_last_component(static_cast<const char *>(path)));
}

// The reported size, else the environment variable (which also clears the failure flag), kept
// within 2..29999.
static int size_or_environment(int reported, const char *name, int fallback, int *failed)
{
    int value = reported;
    if (!value) {
        const char *text = getenv(name);
        if (text) {
            value = atoi(text);
            *failed = 0;
        }
    }
    return value < 2 || value > 29999 ? fallback : value;
}

int get_terminal_size(int fd, unsigned *width, unsigned *height)
{
    struct winsize ws;
    memset(&ws, 0, sizeof(ws));
    // A zero row count is treated as a failure, since a terminal may answer without knowing its
    // size.
    int failed = ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0;
    // Both sizes are worked out even when the caller wants one: either variable clears the flag.
    int rows = size_or_environment(ws.ws_row, "LINES", 24, &failed);
    int cols = size_or_environment(ws.ws_col, "COLUMNS", 80, &failed);
    if (height)
        *height = rows;
    if (width)
        *width = cols;
    return failed;
}
