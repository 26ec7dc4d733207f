/*
 * Builds each error line from current_applet, a message and optional error text, and sends it to
 * descriptor 2, the system log or both, as log_targets says. The report and fatal functions hand
 * their printf arguments to emit_message, mostly through emit_with, which reads errno before any
 * formatting can change it. The fatal ones then go to fatal_exit, which runs the cleanup hook and
 * either jumps or exits. With exit_delay below zero, fatal_jump_buffer must already have been
 * filled by setjmp.
 */
#include "support/diagnostics.h"
#include "support/core.h"
#include "support/running.h"
#include "support/strings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <syslog.h>
#include <unistd.h>

uint8_t log_targets = log_to_stderr;
const char *message_end = "\n";
int exit_delay;
jmp_buf fatal_jump_buffer;
uint8_t failure_exit_code = 1;

static int current_errno()
{
    return cached_errno_location ? *cached_errno_location : errno;
}

// Messages quote operands and names read from files and peers: on a terminal each control
// shows as '?' (the message's own line breaks stay); a pipe or file keeps the bytes.
static size_t mask_for_terminal(char *text, size_t len)
{
    size_t out = 0;
    for (size_t start = 0; start <= len;) {
        const char *nl = static_cast<const char *>(memchr(text + start, '\n', len - start));
        size_t end = nl ? size_t(nl - text) : len;
        size_t kept = terminal_mask_in_place(text + start, end - start);
        // Lines that shrank leave gaps, so each later line moves down to close them. As long as
        // masking never lengthens a line, out stays at or below start and no unread text is
        // overwritten.
        memmove(text + out, text + start, kept);
        out += kept;
        if (!nl)
            break;
        text[out++] = '\n';
        start = end + 1;
    }
    text[out] = '\0';
    return out;
}

void emit_message(const char *fmt, va_list args, const char *extra)
{
    if (!log_targets)
        return;
    char *msg;
    if (vasprintf(&msg, fmt ? fmt : "", args) < 0)
        return;
    size_t applet_len = strlen(current_applet);
    size_t msg_len = strlen(msg);
    int saved_errno = errno;  // callers report errno after the message too
    // The mask works on the shared buffer, so when both targets are set the system log receives
    // the masked text too.
    if ((log_targets & log_to_stderr) && isatty(2))
        msg_len = mask_for_terminal(msg, msg_len);
    errno = saved_errno;
    // An empty message gets no second ": ", so an errno-only report reads "name: No such file or
    // directory".
    bool separator = extra && msg_len;
    size_t extra_len = extra ? strlen(extra) : 0;
    size_t end_len = strlen(message_end);
    size_t total = applet_len + 2 + msg_len + (separator ? 2 : 0) + extra_len + end_len;
    char *line = static_cast<char *>(realloc(msg, total + 1));
    size_t used;
    size_t prefix = applet_len + 2;
    if (!line) {
        // Keep what we have: the bare message and a newline.
        used = msg_len;
        prefix = 0;
        line = static_cast<char *>(realloc(msg, msg_len + 2));
        if (!line) {
            free(msg);
            return;
        }
        line[used++] = '\n';
        line[used] = '\0';
    } else {
        // The message slides right inside its own allocation to make room for the name and ": ".
        // The ranges can overlap, hence memmove, and it must happen before the name is copied in.
        memmove(line + prefix, line, msg_len);
        memcpy(line, current_applet, applet_len);
        memcpy(line + applet_len, ": ", 2);
        used = prefix + msg_len;
        if (separator) {
            memcpy(line + used, ": ", 2);
            used += 2;
        }
        if (extra) {
            memcpy(line + used, extra, extra_len);
            used += extra_len;
        }
        memcpy(line + used, message_end, end_len);
        used += end_len;
        line[used] = '\0';
    }
    if (log_targets & log_to_stderr) {
        fflush(nullptr);
        write_all(2, line, used);
    }
    // Starting at prefix leaves the name out of the logged text; in the low-memory branch prefix
    // is 0 because no name was added.
    if (log_targets & log_to_syslog)
        syslog(LOG_ERR, "%s", line + prefix);
    free(line);
}

void (*fatal_cleanup_hook)();

void fatal_exit()
{
    if (void (*hook)() = fatal_cleanup_hook) {
        // Cleared before the call, so a fatal error raised inside the hook does not run it again.
        fatal_cleanup_hook = nullptr;
        hook();
    }
    // setjmp would return 1 if given 0, so a zero exit code travels as fatal_jump_zero_status.
    if (exit_delay < 0)
        longjmp(fatal_jump_buffer, failure_exit_code ? failure_exit_code : fatal_jump_zero_status);
    if (exit_delay > 0)
        sleep(exit_delay);
    exit(failure_exit_code);
}

static void emit_with(const char *fmt, va_list ap, bool with_errno)
{
    int err = current_errno();
    // An errno of 0 adds no text, so "Success" is not appended to a message.
    emit_message(fmt, ap, with_errno && err ? strerror(err) : nullptr);
}

void report_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit_with(fmt, ap, false);
    va_end(ap);
}

void fatal_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit_with(fmt, ap, false);
    va_end(ap);
    fatal_exit();
}

void report_error_with_errno(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit_with(fmt, ap, true);
    va_end(ap);
}

void fatal_error_with_errno(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit_with(fmt, ap, true);
    va_end(ap);
    fatal_exit();
}

void report_errno_for(const char *text)
{
    report_error_with_errno("%s", text);
}

void fatal_errno_for(const char *text)
{
    fatal_error_with_errno("%s", text);
}

void report_errno_only()
{
    report_error_with_errno(nullptr);
}

void fatal_errno_only()
{
    fatal_error_with_errno(nullptr);
}

void fatal_resolver_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit_message(fmt, ap, hstrerror(h_errno));
    va_end(ap);
    fatal_exit();
}

void info_message(const char *fmt, ...)
{
    if (!log_targets)
        return;
    char *msg;
    va_list ap;
    va_start(ap, fmt);
    int n = vasprintf(&msg, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (log_targets & log_to_syslog)
        syslog(LOG_INFO, "%s", msg);
    if (log_targets & log_to_stderr) {
        fflush(nullptr);
        // The newline replaces the NUL, since the write goes by length. If realloc fails, msg is
        // still the old block and is freed below without being written.
        char *line = static_cast<char *>(realloc(msg, n + 2));
        if (line) {
            msg = line;
            msg[n] = '\n';
            write_all(1, msg, n + 1);
        }
    }
    free(msg);
}

void report_ignored_arguments(const char *first_operand)
{
    if (first_operand)
        report_error("ignoring all arguments");
}
