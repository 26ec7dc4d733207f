/*
 * Wraps system and library calls so that callers need not test each result. One family ends in a
 * fatal error; the other prints a message, restores errno and returns the failure. Most wrappers
 * are independent, and the fatal ones often build on one another, as open_or_die does on
 * open3_or_die. Further down are helpers that return heap memory to the caller, a random
 * identifier generator, and a cost estimate that must approve a regular expression before regcomp
 * sees it. That estimate keeps its state in a static object, so two threads must not run it at
 * once.
 */
#include "support/wrappers.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/numbers.h"
#include "support/strings.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

// Call it before storing element number count. The shape packs the element size above a low byte
// that holds the step as a power of two. With a shift of 4, memory is reallocated at counts 0, 16,
// 32 and so on; other counts return the array as it is. The caller must use the returned pointer,
// since the block may move.
void *grow_array(void *array, unsigned shape, size_t count)
{
    unsigned shift = shape & 0xff;
    size_t element = shape >> 8;
    size_t step = size_t(1) << shift;
    if (count & (step - 1))
        return array;
    // Room for the next step plus one zeroed element past the last stored one.
    size_t fresh = step + 1;
    // Refuses counts whose byte size would wrap; the division also guards against an element size
    // of 0.
    if (count > (SIZE_MAX / (element ? element : 1)) - fresh)
        fatal_error("out of memory");
    char *p = static_cast<char *>(realloc_or_die(array, (count + fresh) * element));
    // Only the new part is zeroed. Its spare element lets a list end in a zero entry without a
    // further call.
    memset(p + count * element, 0, fresh * element);
    return p;
}

FILE *fopen_or_die(const char *path, const char *mode)
{
    FILE *f = fopen(path, mode);
    if (!f)
        fatal_error_with_errno("can't open '%s'", path);
    return f;
}

// mode matters only when flags create the file, and the process's umask is then applied to it.
int open3_or_die(const char *path, int flags, mode_t mode)
{
    int fd = open(path, flags, mode);
    if (fd < 0)
        fatal_error_with_errno("can't open '%s'", path);
    return fd;
}

int open_or_die(const char *path, int flags)
{
    return open3_or_die(path, flags, 0666);
}

// Non-blocking, so that opening a FIFO without a writer returns at once. The flag stays on the
// descriptor for later reads.
int open_rdonly_nonblock_or_die(const char *path)
{
    return open_or_die(path, O_RDONLY | O_NONBLOCK);
}

int open3_or_report(const char *path, int flags, mode_t mode)
{
    int fd = open(path, flags, mode);
    if (fd < 0) {
        // Printing the message may change errno, and the caller may still want the reason.
        int saved = errno;
        report_error_with_errno("can't open '%s'", path);
        errno = saved;
    }
    return fd;
}

int open_or_report(const char *path, int flags)
{
    return open3_or_report(path, flags, 0666);
}

void unlink_or_die(const char *path)
{
    if (unlink(path))
        fatal_error_with_errno("can't remove file '%s'", path);
}

void rename_or_die(const char *old_path, const char *new_path)
{
    if (rename(old_path, new_path))
        fatal_error_with_errno("can't move '%s' to '%s'", old_path, new_path);
}

void pipe_or_die(int fds[2])
{
    if (pipe(fds))
        fatal_error_with_errno("can't create pipe");
}

void dup2_or_die(int from, int to)
{
    if (dup2(from, to) != to)
        fatal_error_with_errno("can't duplicate file descriptor");
}

// Afterwards only the target number is open. Equal numbers must return early, because the close
// would otherwise shut the very descriptor wanted.
void move_descriptor(int from, int to)
{
    if (from == to)
        return;
    dup2_or_die(from, to);
    close(from);
}

void write_all_or_die(int fd, const void *buf, size_t n)
{
    if (!n)
        return;
    ssize_t w = write_all(fd, buf, n);
    // A partial write counts as a failure too, for example when the disk fills up midway.
    if (w < 0 || size_t(w) != n)
        fatal_error("short write");
}

void write_str_or_die(int fd, const char *s)
{
    write_all_or_die(fd, s, strlen(s));
}

void close_or_die(int fd)
{
    if (close(fd))
        fatal_error_with_errno("close failed");
}

off_t lseek_or_die(int fd, off_t offset, int whence)
{
    off_t r = lseek(fd, offset, whence);
    if (r == off_t(-1)) {
        // The offset is printed only for SEEK_SET, where it is an absolute position; relative
        // offsets can be negative and would look odd as unsigned numbers.
        if (whence == SEEK_SET)
            fatal_error_with_errno("lseek(%llu)", static_cast<unsigned long long>(offset));
        fatal_error_with_errno("lseek");
    }
    return r;
}

// The template must be writable and end in XXXXXX: mkstemp puts the name it chose in place there.
int mkstemp_or_die(char *path_template)
{
    int fd = mkstemp(path_template);
    if (fd < 0)
        fatal_error_with_errno("can't create temp file '%s'", path_template);
    return fd;
}

// The stream's error flag stays set once raised, so one call after a loop covers the operations
// done in it.
void stream_error_fatal(FILE *stream, const char *name)
{
    if (ferror(stream))
        fatal_error("%s: I/O error", name);
}

void stdout_error_fatal()
{
    stream_error_fatal(stdout, "standard output");
}

void stat_or_die(const char *path, struct stat *st)
{
    if (stat(path, st))
        fatal_error_with_errno("can't stat '%s'", path);
}

void fstat_or_die(int fd, struct stat *st, const char *text)
{
    if (fstat(fd, st))
        fatal_error_with_errno("%s", text);
}

DIR *opendir_or_report(const char *path)
{
    DIR *d = opendir(path);
    if (!d) {
        int saved = errno;
        report_error_with_errno("can't open '%s'", path);
        errno = saved;
    }
    return d;
}

DIR *opendir_or_die(const char *path)
{
    DIR *d = opendir(path);
    if (!d)
        fatal_error_with_errno("can't open '%s'", path);
    return d;
}

int open_device_retry(const char *path, int flags)
{
    // Non-blocking so that a serial line without carrier cannot hang us in open().
    int fd = -1;
    // A failed open is tried up to five times without a pause. After the last failure the result
    // is -1, with errno from that attempt.
    for (int tries = 0; tries < 5; tries++) {
        fd = open(path, flags | O_NONBLOCK, 0600);
        if (fd >= 0)
            break;
    }
    // Non-blocking mode was only for the open, so it is taken off unless the caller asked for it.
    // F_SETFL ignores the access mode and creation bits in flags.
    if (fd >= 0 && !(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags);
    return fd;
}

void chdir_or_die(const char *path)
{
    if (chdir(path))
        fatal_error_with_errno("chdir(%s)", path);
}

void chroot_or_die(const char *path)
{
    if (chroot(path))
        fatal_error_with_errno("can't change root directory to %s", path);
    // chroot leaves the working directory alone; without this step relative paths would still
    // start outside the new root.
    chdir_or_die("/");
}

void setenv_or_die(const char *name, const char *value)
{
    if (setenv(name, value, 1))
        fatal_error("out of memory");
}

// Takes "NAME" or "NAME=value". For "PATH=/bin" a copy of the first four characters is made, so
// the caller's text is left unchanged.
void unsetenv_name(const char *text)
{
    const char *eq = strchr(text, '=');
    if (!eq) {
        unsetenv(text);
        return;
    }
    char *name = strndup_or_die(text, eq - text);
    unsetenv(name);
    free(name);
}

// Takes ownership of text. It must not be a string that still sits in the environment through
// putenv.
void unsetenv_free(char *text)
{
    unsetenv_name(text);
    free(text);
}

// Returns 0 in the child and the child's id in the parent.
pid_t fork_or_die()
{
    pid_t pid = fork();
    if (pid < 0)
        fatal_error_with_errno("fork");
    return pid;
}

int socket_or_die(int domain, int type, int protocol)
{
    int fd = socket(domain, type, protocol);
    if (fd < 0)
        fatal_error_with_errno("socket");
    return fd;
}

void bind_or_die(int fd, const struct sockaddr *addr, socklen_t len)
{
    if (bind(fd, addr, len))
        fatal_error_with_errno("bind");
}

ssize_t sendto_or_die(int fd, const void *buf, size_t len, const struct sockaddr *addr,
                      socklen_t addrlen)
{
    ssize_t r = sendto(fd, buf, len, 0, addr, addrlen);
    if (r < 0) {
        // The socket is closed before the fatal error, which may return to a caller's jump point.
        // close can change errno, so the reason is put back for the message.
        int saved = errno;
        close(fd);
        errno = saved;
        fatal_error_with_errno("sendto");
    }
    return r;
}

// Shared end of the two formatting ioctl wrappers. The message is built only after a failure, and
// errno is saved first because vasprintf may change it. If no memory is left, the plain word
// "ioctl" stands in for the text.
static void report_ioctl_failure(bool fatal, const char *fmt, va_list ap)
{
    int saved = errno;
    char *msg;
    if (vasprintf(&msg, fmt, ap) < 0)
        msg = nullptr;
    errno = saved;
    if (fatal)
        fatal_error_with_errno("%s", msg ? msg : "ioctl");
    report_error_with_errno("%s", msg ? msg : "ioctl");
    free(msg);
    errno = saved;
}

int ioctl_or_die_fmt(int fd, unsigned long request, void *arg, const char *fmt, ...)
{
    int r = ioctl(fd, request, arg);
    if (r < 0) {
        va_list ap;
        va_start(ap, fmt);
        report_ioctl_failure(true, fmt, ap);
        va_end(ap);
    }
    return r;
}

int ioctl_or_report_fmt(int fd, unsigned long request, void *arg, const char *fmt, ...)
{
    int r = ioctl(fd, request, arg);
    if (r < 0) {
        va_list ap;
        va_start(ap, fmt);
        report_ioctl_failure(false, fmt, ap);
        va_end(ap);
    }
    return r;
}

int ioctl_or_die(int fd, unsigned long request, void *arg, const char *name)
{
    int r = ioctl(fd, request, arg);
    if (r < 0)
        fatal_error_with_errno("%s", name);
    return r;
}

int ioctl_or_report(int fd, unsigned long request, void *arg, const char *name)
{
    int r = ioctl(fd, request, arg);
    if (r < 0) {
        int saved = errno;
        report_error_with_errno("%s", name);
        errno = saved;
    }
    return r;
}

// Returns a negative value on failure. Otherwise the result is 0 after a change or the current
// flags when none was needed, so callers should test only the sign. The other status flags are
// kept.
int set_fd_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return flags;
}

int clear_fd_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return flags;
}

// F_SETFD replaces the descriptor flags as a whole, which are separate from the status flags
// handled above.
int set_fd_cloexec(int fd)
{
    return fcntl(fd, F_SETFD, FD_CLOEXEC);
}

char *ttyname_dup(int fd)
{
    char *buf = static_cast<char *>(zalloc_or_die(128));
    // ttyname_r returns its error instead of setting errno, so it is copied there, after free so
    // that nothing overwrites it. The caller frees a successful result.
    int err = ttyname_r(fd, buf, 127);
    if (err) {
        free(buf);
        errno = err;
        return nullptr;
    }
    return buf;
}

char *readlink_or_report(const char *path)
{
    char *target = readlink_alloc(path);
    if (!target) {
        int saved = errno;
        // EINVAL is what readlink gives for a path that exists but is no link; its standard text
        // would mislead the user.
        report_error("%s: cannot read link: %s", path,
                     saved == EINVAL ? "not a symlink" : strerror(saved));
        errno = saved;
    }
    return target;
}

// Follows the last component until it is no longer a link, and returns that path on the heap. A
// missing target is accepted, so a dangling link gives the path it points to. Links in parent
// directories are left as written.
char *follow_symlinks_alloc(const char *path)
{
    char *current = strdup_or_die(path);
    int links_left = 20;
    for (;;) {
        char *target = readlink_alloc(current);
        if (!target) {
            if (errno == ENOENT || errno == EINVAL)
                return current;
            free(current);
            return nullptr;
        }
        // Twenty links are followed; meeting a twenty-first is taken for a loop.
        if (--links_left < 0) {
            free(target);
            free(current);
            errno = ELOOP;
            return nullptr;
        }
        if (target[0] == '/') {
            free(current);
            current = target;
            continue;
        }
        // A relative target counts from the link's own directory. base points into current, so
        // cutting there keeps the directory: "/a/b" pointing to "c" gives "/a/" and then "/a/c".
        char *base = strip_trailing_slashes_basename(current);
        *base = '\0';
        char *joined = asprintf_or_die("%s%s", current, target);
        free(current);
        free(target);
        current = joined;
    }
}

char *realpath_dup(const char *path)
{
    char buf[4096];
    if (!realpath(path, buf))
        return nullptr;
    return strdup_or_die(buf);
}

// True when all 16 bytes came from the kernel's generator.
static bool kernel_random_bytes(uint8_t *out, size_t n)
{
    // Interrupted and partial reads continue where they stopped. If the generator cannot deliver,
    // /dev/urandom fills the buffer again from its start.
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, GRND_NONBLOCK);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;  // ENOSYS, or EAGAIN before the pool is ready: /dev/urandom never blocks
        }
        got += r;
    }
    if (got == n)
        return true;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t r = read_all(fd, out, n);
    close(fd);
    return r == ssize_t(n);
}

void random_uuid(uint8_t out[16])
{
    if (!kernel_random_bytes(out, 16)) {
        // Fallback without a kernel source: partial bytes are cleared, then two rand() sequences,
        // seeded from the clock and from the process id, are combined. This also reseeds rand()
        // for the rest of the program.
        for (unsigned i = 0; i < 16; i++)
            out[i] = 0;
        srand(static_cast<unsigned>(clock_usec()));
        for (unsigned i = 0; i < 16; i++)
            out[i] ^= rand() >> 5;
        srand(getpid());
        for (unsigned i = 0; i < 16; i++)
            out[i] ^= rand() >> 5;
    }
    // Marks the bytes as a version 4 UUID of the standard variant: 0xab in byte 6 becomes 0x4b,
    // and 0xff in byte 8 becomes 0xbf.
    out[6] = (out[6] & 0x0f) | 0x40;
    out[8] = (out[8] & 0x3f) | 0x80;
}

const char regex_too_complex_text[] = "regular expression too complex";

namespace {

// The C library's regcomp recurses once per group and per stacked repetition, copies an atom
// once per count of a counted repetition, and spends memory quadratic in the empty-matching
// paths (alternatives, optional parts) that meet. The bounds lie far above written patterns.
constexpr uint64_t regex_node_limit = 1 << 20;
// The limit itself still passes: 4096 atoms each followed by "?" are accepted, one more is not.
constexpr uint64_t regex_empty_path_limit = 4096;

// One frame per open group. Closing a group folds its frame into a single atom of the frame
// outside, so a repetition after ")" multiplies the whole group.
struct regex_frame {
    uint64_t nodes, empty_paths;            // of the group so far
    uint64_t last_nodes, last_empty_paths;  // of the last atom, which a repetition copies
    int stacked;                            // repetitions applied to that atom
    bool has_last;
};

struct regex_cost {
    // Frame 0 is the pattern outside all groups, hence one more than the depth limit.
    regex_frame frames[regex_depth_limit + 1];
    int depth;
    uint64_t nodes, empty_paths;  // of the whole pattern
};

// Adds to the current group and to the whole pattern alike. Returns true once a total passes its
// limit, and the caller must then stop.
bool add_cost(regex_cost &c, uint64_t nodes, uint64_t empty_paths)
{
    regex_frame &f = c.frames[c.depth];
    f.nodes += nodes;
    f.empty_paths += empty_paths;
    c.nodes += nodes;
    c.empty_paths += empty_paths;
    return c.nodes > regex_node_limit || c.empty_paths > regex_empty_path_limit;
}

bool add_atom(regex_cost &c, uint64_t nodes, uint64_t empty_paths)
{
    regex_frame &f = c.frames[c.depth];
    f.last_nodes = nodes;
    f.last_empty_paths = empty_paths;
    f.stacked = 0;
    f.has_last = true;
    return add_cost(c, nodes, empty_paths);
}

// min and max (max < 0: unbounded) copies of the last atom. False for nothing to repeat.
bool repeat_last(regex_cost &c, long min, long max, bool *too_complex)
{
    regex_frame &f = c.frames[c.depth];
    if (!f.has_last)
        return false;
    // Nesting and stacked repetitions share one bound, since both deepen the recursion.
    if (c.depth + ++f.stacked > regex_depth_limit) {
        *too_complex = true;
        return true;
    }
    // An open-ended repetition counts its minimum plus one: "{3,}" makes 4 copies with 1 optional
    // part, "{2,5}" makes 5 copies with 3. A count of zero still costs the atom once.
    uint64_t copies = max < 0 ? uint64_t(min) + 1 : uint64_t(max);
    if (copies == 0)
        copies = 1;
    uint64_t optional = max < 0 ? 1 : uint64_t(max - min);
    // Tested by division before multiplying, so the product cannot wrap. After "a{1000}{1000}" the
    // atom stands at 1000000 nodes, and a further "{2}" is refused here.
    if (f.last_nodes > regex_node_limit / copies) {
        *too_complex = true;
        return true;
    }
    uint64_t nodes = f.last_nodes * copies;
    uint64_t empty_paths = f.last_empty_paths * copies + optional;
    *too_complex = add_cost(c, nodes - f.last_nodes, empty_paths - f.last_empty_paths);
    // The first copy was already counted, so only the difference was added. The repeated atom now
    // becomes the last atom, which makes stacked repetitions multiply.
    f.last_nodes = nodes;
    f.last_empty_paths = empty_paths;
    return true;
}

// At "{" (after it): "m}", "m,}" or "m,n}", the closing brace after a backslash in basic
// syntax. Returns the text after it, or NULL when no interval is written there.
const char *parse_interval(const char *p, const char *end, bool extended, long *min, long *max)
{
    auto number = [&](long *out) {
        if (p == end || *p < '0' || *p > '9')
            return false;
        *out = 0;
        // From 100000 on, further digits are swallowed and the value is set to 100000, so a long
        // row of digits cannot overflow.
        while (p < end && *p >= '0' && *p <= '9')
            *out = *out < 100000 ? *out * 10 + (*p++ - '0') : (p++, 100000);
        return true;
    };
    if (!number(min))
        return nullptr;
    *max = *min;
    if (p < end && *p == ',') {
        p++;
        if (!number(max))
            *max = -1;
    }
    if (!extended) {
        if (p == end || *p != '\\')
            return nullptr;
        p++;
    }
    if (p == end || *p != '}')
        return nullptr;
    return p + 1;
}

// After "[": the text after the closing "]", or NULL when there is none.
const char *skip_bracket(const char *p, const char *end)
{
    // A "]" directly after "[" or "[^" is an ordinary member and does not close the set, as in
    // "[]a]".
    if (p < end && *p == '^')
        p++;
    if (p < end && *p == ']')
        p++;
    while (p < end && *p != ']') {
        // Inside a class such as "[:alpha:]" the "]" belongs to the class, so the scan jumps past
        // its own closing pair.
        if (*p == '[' && p + 1 < end && (p[1] == ':' || p[1] == '=' || p[1] == '.')) {
            char kind = p[1];
            p += 2;
            while (p + 1 < end && !(p[0] == kind && p[1] == ']'))
                p++;
            if (p + 1 >= end)
                return nullptr;
            p += 2;
        } else {
            p++;
        }
    }
    return p < end ? p + 1 : nullptr;
}

} // namespace

// Walks the pattern once and estimates what compiling would cost, without judging whether it is
// valid. In "(a|b)*" the group holds 3 nodes and 1 empty path, becomes an atom of 5 and 1, and the
// star raises the empty paths to 2.
bool regex_too_complex(const char *pattern, size_t length, int flags)
{
    bool extended = flags & REG_EXTENDED;
    static regex_cost c;  // a few kilobytes: not on the caller's stack
    memset(&c, 0, sizeof c);
    const char *p = pattern, *end = pattern + length;
    bool too_complex = false;
    while (p < end && !too_complex) {
        char ch = *p++;
        bool escaped = ch == '\\' && p < end;
        if (escaped)
            ch = *p++;
        bool open = extended ? ch == '(' && !escaped : ch == '(' && escaped;
        bool close = extended ? ch == ')' && !escaped : ch == ')' && escaped;
        // An operator is written bare in extended syntax and after a backslash in basic syntax, so
        // it is one exactly when the two flags differ. The star is bare in both.
        bool bar = ch == '|' && escaped != extended;
        bool star = ch == '*' && !escaped;
        bool plus_or_question = (ch == '+' || ch == '?') && escaped != extended;
        bool brace = ch == '{' && escaped != extended;
        long min, max;
        if (open) {
            if (c.depth == regex_depth_limit)
                return true;
            c.frames[++c.depth] = regex_frame{};
        } else if (close && c.depth > 0) {
            regex_frame group = c.frames[c.depth--];
            // the group's own nodes: its start and end
            c.nodes -= group.nodes;
            c.empty_paths -= group.empty_paths;
            too_complex = add_atom(c, group.nodes + 2, group.empty_paths);
        } else if (bar) {
            // A new alternative has nothing to repeat yet, so a star right after the bar is
            // counted as an ordinary character.
            c.frames[c.depth].has_last = false;
            too_complex = add_cost(c, 1, 1);
        } else if (star && repeat_last(c, 0, -1, &too_complex)) {
        } else if (plus_or_question && repeat_last(c, ch == '+' ? 1 : 0, ch == '+' ? -1 : 1, &too_complex)) {
        } else if (const char *after = brace ? parse_interval(p, end, extended, &min, &max) : nullptr;
                   after && repeat_last(c, min, max, &too_complex)) {
            p = after;
        } else if (ch == '[' && !escaped) {
            const char *after = skip_bracket(p, end);
            if (!after)
                return false;  // the compiler reports it
            p = after;
            too_complex = add_atom(c, 1, 0);
        } else {
            too_complex = add_atom(c, 1, 0);
        }
    }
    return too_complex;
}

// Returns null on success, and only then does regex hold something to pass to regfree. Otherwise
// the caller frees the returned message.
char *regcomp_error(regex_t *regex, const char *pattern, int flags)
{
    if (regex_too_complex(pattern, strlen(pattern), flags))
        return strdup_or_die(regex_too_complex_text);
    int err = regcomp(regex, pattern, flags);
    if (!err)
        return nullptr;
    // Called with no buffer, regerror returns the size needed, including the NUL.
    size_t n = regerror(err, regex, nullptr, 0);
    char *text = static_cast<char *>(malloc_or_die(n));
    regerror(err, regex, text, n);
    return text;
}

void regcomp_or_die(regex_t *regex, const char *pattern, int flags)
{
    char *text = regcomp_error(regex, pattern, flags);
    if (text) {
        // freed first: a fatal error may return to a caller's jump point
        char reason[128];
        snprintf(reason, sizeof reason, "%s", text);
        free(text);
        fatal_error("bad regex '%s': %s", pattern, reason);
    }
}
