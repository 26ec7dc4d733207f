// Expansion of encoded words into fields: one left-to-right pass that appends literal text and
// each expansion to the current field, splitting unquoted results on IFS; finished fields get
// brace and pathname expansion or backslash removal.
//
// A field list lives in one word buffer: a table of field offsets at its head (16 entries at a
// time), then the zero-terminated field texts. When the list is done the offsets become
// pointers, so the caller frees one allocation.
#include "cmdshell/shell.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/wrappers.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr char marker = 0x03;
constexpr int table_step = 16;
const char default_ifs[] = " \t\n";

// Internal mode bit beside the shell_expand_* flags: fields come out as plain text (inserted
// text is protected, every backslash is removed at the end).
constexpr int expand_plain = 0x100;

// ---------------------------------------------------------------------------------------------
// The field list

constexpr size_t first_table_bytes = table_step * sizeof(uintptr_t);

uintptr_t *field_table(shell_word_buffer *fields) { return reinterpret_cast<uintptr_t *>(fields->data); }

// Field lists can grow large (globs, braces, "$@"): ask for at least the current size so that
// the buffer grows geometrically.
void reserve(shell_word_buffer *fields, size_t n)
{
    if (fields->length + n > static_cast<size_t>(fields->capacity))
        shell_word_grow(fields, static_cast<int>(n > static_cast<size_t>(fields->length) ? n : fields->length));
}

void add_bytes(shell_word_buffer *fields, const char *text, size_t n)
{
    if (!n)
        return;
    reserve(fields, n);
    memcpy(fields->data + fields->length, text, n);
    fields->length += static_cast<int>(n);
    fields->data[fields->length] = '\0';
}

void add_byte(shell_word_buffer *fields, char ch) { add_bytes(fields, &ch, 1); }

void ensure_table(shell_word_buffer *fields, int count)
{
    if (count == 0 && static_cast<size_t>(fields->length) < first_table_bytes) {
        size_t n = first_table_bytes;
        shell_word_grow(fields, static_cast<int>(n));
        memset(fields->data, 0, n);
        fields->length = static_cast<int>(n);
        fields->data[n] = '\0';
    }
}

// The table's size: the first field's text starts right after it (entry 0 keeps that offset
// even after it was released).
size_t table_size(shell_word_buffer *fields)
{
    uintptr_t first = field_table(fields)[0];
    return first ? static_cast<size_t>(first) : first_table_bytes;
}

// Reserves the index entry of a new field at the end of the texts; returns the new count.
int begin_field(shell_word_buffer *fields, int count)
{
    size_t size = table_size(fields);
    if ((static_cast<size_t>(count) + 2) * sizeof(uintptr_t) > size) {
        size_t more = table_step * sizeof(uintptr_t);
        reserve(fields, more);
        memmove(fields->data + size + more, fields->data + size, fields->length - size + 1);
        memset(fields->data + size, 0, more);
        fields->length += static_cast<int>(more);
        uintptr_t *table = field_table(fields);
        for (int i = 0; i < count; i++)
            table[i] += more;
    }
    field_table(fields)[count] = static_cast<uintptr_t>(fields->length);
    return count + 1;
}

char *field_text(shell_word_buffer *fields, int index) { return fields->data + field_table(fields)[index]; }

// Removes backslashes in place; a backslash keeps the character after it.
void remove_backslashes(char *text)
{
    char *out = text;
    for (const char *in = text; *in; in++) {
        if (*in == '\\' && in[1])
            in++;
        *out++ = *in;
    }
    *out = '\0';
}

bool has_unescaped(const char *text, const char *set)
{
    for (const char *p = text; *p; p++) {
        if (*p == '\\') {
            if (!*++p)
                break;
        } else if (strchr(set, *p)) {
            return true;
        }
    }
    return false;
}

bool has_unescaped_brace(const char *text)
{
    for (const char *p = text; *p; p++) {
        if (*p == '\\') {
            if (!*++p)
                break;
        } else if (*p == '{') {
            return true;
        }
    }
    return false;
}

// Pathname expansion has something to do: a '*' or '?', or a '[' with a ']' after it (a lone
// '[' only matches itself, which the pattern already says).
bool has_wildcard(const char *text)
{
    bool open = false;
    for (const char *p = text; *p; p++) {
        if (*p == '\\') {
            if (!*++p)
                break;
        } else if (*p == '*' || *p == '?' || (open && *p == ']')) {
            return true;
        } else if (*p == '[') {
            open = true;
        }
    }
    return false;
}

int add_field(shell_word_buffer *fields, int count, const char *text, size_t n)
{
    count = begin_field(fields, count);
    add_bytes(fields, text, n);
    add_byte(fields, '\0');
    return count;
}

int add_plain_field(shell_word_buffer *fields, int count, const char *pattern)
{
    count = begin_field(fields, count);
    size_t start = static_cast<size_t>(fields->length);
    add_bytes(fields, pattern, strlen(pattern));
    remove_backslashes(fields->data + start);
    fields->length = static_cast<int>(start + strlen(fields->data + start));
    add_byte(fields, '\0');
    return count;
}

int pathname_step(shell_word_buffer *fields, int count, const char *pattern)
{
    if (!has_wildcard(pattern) || shell_state()->opt_noglob)
        return add_plain_field(fields, count, pattern);
    glob_t found;
    int rc = glob(pattern, 0, nullptr, &found);
    if (rc == GLOB_NOMATCH) {
        globfree(&found);
        return add_plain_field(fields, count, pattern);
    }
    if (rc == GLOB_NOSPACE)
        fatal_error("out of memory");
    if (rc != 0)
        fatal_error("glob error %d on '%s'", rc, pattern);
    for (size_t i = 0; i < found.gl_pathc; i++)
        count = add_field(fields, count, found.gl_pathv[i], strlen(found.gl_pathv[i]));
    globfree(&found);
    return count;
}

// Expands the first brace pair with two or more alternatives at or after `from`, each result
// again; a brace without its closing brace ends the scan.
int brace_step(shell_word_buffer *fields, int count, const char *word, size_t from)
{
    size_t length = strlen(word);
    for (size_t i = from; i < length; i++) {
        if (word[i] == '\\') {
            i++;
            continue;
        }
        if (word[i] != '{')
            continue;
        int depth = 0;
        size_t commas = 0, close = 0;
        bool closed = false;
        for (size_t j = i + 1; j < length; j++) {
            char c = word[j];
            if (c == '\\') {
                j++;
            } else if (c == '{') {
                depth++;
            } else if (c == '}') {
                if (depth == 0) {
                    close = j;
                    closed = true;
                    break;
                }
                depth--;
            } else if (c == ',' && depth == 0) {
                commas++;
            }
        }
        if (!closed)
            break;
        if (commas == 0) {
            i = close;
            continue;
        }
        char *piece = static_cast<char *>(malloc_or_die(length + 1));
        size_t alt = i + 1;
        depth = 0;
        for (size_t j = i + 1; j <= close; j++) {
            char c = word[j];
            bool ends = false;
            if (c == '\\' && j + 1 < close) {
                j++;
            } else if (c == '{') {
                depth++;
            } else if (c == '}') {
                ends = depth == 0;
                depth--;
            } else if (c == ',' && depth == 0) {
                ends = true;
            }
            if (!ends)
                continue;
            memcpy(piece, word, i);
            memcpy(piece + i, word + alt, j - alt);
            strcpy(piece + i + (j - alt), word + close + 1);
            count = brace_step(fields, count, piece, i);
            alt = j + 1;
        }
        free(piece);
        return count;
    }
    return pathname_step(fields, count, word);
}

// Finishes the open field (index count - 1) that starts at `start`.
int finish_field(shell_word_buffer *fields, int count, size_t start)
{
    add_byte(fields, '\0');
    char *text = fields->data + start;
    size_t length = static_cast<size_t>(fields->length) - start - 1;
    if (fields->flags & shell_expand_glob) {
        if (has_wildcard(text) || has_unescaped_brace(text)) {
            char *word = strdup_or_die(text);
            fields->length = static_cast<int>(start);
            fields->data[start] = '\0';
            count = brace_step(fields, count - 1, word, 0);
            free(word);
            return count;
        }
    } else if (!(fields->flags & expand_plain)) {
        return count;
    }
    if (!memchr(text, '\\', length))
        return count;
    remove_backslashes(text);
    fields->length = static_cast<int>(start + strlen(text) + 1);
    return count;
}

char **finish_list(shell_word_buffer *fields, int count)
{
    ensure_table(fields, count);
    uintptr_t *table = field_table(fields);
    for (int i = 0; i < count; i++)
        table[i] = reinterpret_cast<uintptr_t>(fields->data + table[i]);
    table[count] = 0;
    char **list = reinterpret_cast<char **>(fields->data);
    fields->data = nullptr;
    return list;
}

// ---------------------------------------------------------------------------------------------
// Errors

// Reported; fatal unless the shell is interactive, where the expansion goes on empty.
constexpr int expansion_nesting_limit = 100;

void expansion_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void expansion_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit_message(fmt, ap, nullptr);
    va_end(ap);
    if (!shell_state()->interactive_fd) {
        failure_exit_code = 2;   // as for a syntax error
        fatal_exit();
    }
}

const char *current_ifs()
{
    const char *ifs = shell_state()->ifs;
    return ifs ? ifs : default_ifs;
}

// ---------------------------------------------------------------------------------------------
// Expanding one word

struct word_state {
    shell_word_buffer *fields;
    int count;
    size_t start;      // where the open field's text begins
    bool quoted;       // the open field exists even when empty
    bool ended_ifs;    // the last value ended in IFS characters
};

bool field_has_text(word_state *w) { return static_cast<size_t>(w->fields->length) > w->start; }

void next_field(word_state *w)
{
    w->count = finish_field(w->fields, w->count, w->start);
    w->count = begin_field(w->fields, w->count);
    w->start = static_cast<size_t>(w->fields->length);
    w->quoted = false;
}

// Text that follows a value ending in IFS characters begins a new field.
void before_text(word_state *w)
{
    if (w->ended_ifs) {
        w->ended_ifs = false;
        if (field_has_text(w) || w->quoted)
            next_field(w);
    }
}

bool is_glob_char(char c) { return c == '*' || c == '?' || c == '[' || c == '\\' || c == '{' || c == '}'; }

// Appends inserted text (a value) to the open field, protected as the mode needs.
void add_inserted(word_state *w, const char *text, size_t n, bool quoted)
{
    shell_word_buffer *f = w->fields;
    int flags = f->flags;
    bool escape_all = (flags & expand_plain) || (quoted && (flags & shell_expand_escape_glob));
    if (!escape_all && (quoted || !(flags & shell_expand_glob))) {
        add_bytes(f, text, n);
        return;
    }
    reserve(f, 2 * n);
    char *out = f->data + f->length;
    for (size_t i = 0; i < n; i++) {
        char c = text[i];
        if (escape_all) {
            if (is_glob_char(c))
                *out++ = '\\';
        } else if (c == '{' || c == '}') {
            *out++ = '\\';
        } else if (c == '\\') {
            // The backslash stays literal and so does the character it stood before.
            *out++ = '\\';
            *out++ = '\\';
            if (i + 1 < n) {
                *out++ = '\\';
                c = text[++i];
            } else {
                continue;
            }
        }
        *out++ = c;
    }
    f->length = static_cast<int>(out - f->data);
    *out = '\0';
}

bool is_ifs_white(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Splits an unquoted value on IFS into the open field and new ones. IFS white space around at
// most one other IFS character is one separator; such a character always ends the field before
// it, even an empty one, so "a::b" with IFS=: gives an empty field between.
void add_split(word_state *w, const char *value)
{
    const char *ifs = current_ifs();
    const char *p = value;
    while (*p) {
        size_t run = strcspn(p, ifs);
        if (run) {
            before_text(w);
            add_inserted(w, p, run, false);
            p += run;
        }
        if (!*p)
            break;
        while (*p && is_ifs_white(*p) && strchr(ifs, *p))
            p++;
        if (*p && strchr(ifs, *p) && !is_ifs_white(*p)) {
            p++;
            while (*p && is_ifs_white(*p) && strchr(ifs, *p))
                p++;
            w->ended_ifs = false;
            next_field(w);
            continue;
        }
        if (*p) {
            w->ended_ifs = false;
            if (field_has_text(w) || w->quoted)
                next_field(w);
        } else {
            w->ended_ifs = true;
        }
    }
}

void add_value(word_state *w, const char *value, bool quoted)
{
    if (quoted) {
        before_text(w);
        w->quoted = true;
        if (value)
            add_inserted(w, value, strlen(value), true);
    } else if (value && *value) {
        if (w->fields->flags & shell_expand_single_word) {
            before_text(w);
            add_inserted(w, value, strlen(value), false);
        } else {
            add_split(w, value);
        }
    }
}

// Copies literal text, turning the stored escapes back into their bytes.
void add_literal(word_state *w, const char *text, size_t n)
{
    if (!n)
        return;
    before_text(w);
    shell_word_buffer *f = w->fields;
    size_t i = 0;
    while (i < n) {
        const char *esc = static_cast<const char *>(memchr(text + i, shell_stored_escape, n - i));
        size_t plain = esc ? static_cast<size_t>(esc - text) - i : n - i;
        add_bytes(f, text + i, plain);
        i += plain;
        if (i < n) {
            char code = i + 1 < n ? text[i + 1] : 0;
            add_byte(f, code == shell_stored_ctl ? 0x03 : 0x04);
            i += code ? 2 : 1;
        }
    }
}

// A stored text (raw, with the stored escapes) as a zero-terminated string of input bytes.
char *decode_stored(const char *text, size_t n)
{
    char *out = static_cast<char *>(malloc_or_die(n + 1));
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        if (text[i] == shell_stored_escape && i + 1 < n) {
            out[o++] = text[i + 1] == shell_stored_ctl ? 0x03 : 0x04;
            i++;
        } else {
            out[o++] = text[i];
        }
    }
    out[o] = '\0';
    return out;
}

// ---------------------------------------------------------------------------------------------
// Command substitution

bool is_trap_only(const char *text)
{
    while (*text == ' ' || *text == '\t' || *text == '\n')
        text++;
    if (strncmp(text, "trap", 4) != 0)
        return false;
    text += 4;
    while (*text == ' ' || *text == '\t' || *text == '\n')
        text++;
    return !*text;
}

// A substitution's result: its output with NUL bytes dropped and trailing newlines held back.
struct captured_output {
    char *text;
    size_t capacity;
    size_t length;
    size_t held_newlines;
};

void capture_init(captured_output *out)
{
    out->capacity = 256;
    out->length = 0;
    out->held_newlines = 0;
    out->text = static_cast<char *>(malloc_or_die(out->capacity));
}

void capture_add(captured_output *out, const char *bytes, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char c = bytes[i];
        if (c == '\0')
            continue;
        if (c == '\n') {
            out->held_newlines++;
            continue;
        }
        if (out->length + out->held_newlines + 2 > out->capacity) {
            while (out->length + out->held_newlines + 2 > out->capacity)
                out->capacity *= 2;
            out->text = static_cast<char *>(realloc_or_die(out->text, out->capacity));
        }
        memset(out->text + out->length, '\n', out->held_newlines);
        out->length += out->held_newlines;
        out->held_newlines = 0;
        out->text[out->length++] = c;
    }
}

char *capture_finish(captured_output *out)
{
    out->text[out->length] = '\0';
    return out->text;
}

bool is_plain_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c && strchr("_./:,+=%@-", c));
}

// The words of a body that is a lone echo or printf with literal operands (plain characters and
// single-quoted text, nothing the shell would expand, split, match or redirect), null-terminated
// in one allocation; null for any other body.
char **literal_output_command(const char *text)
{
    while (*text == ' ' || *text == '\t')
        text++;
    size_t n = strlen(text);
    while (n && (text[n - 1] == ' ' || text[n - 1] == '\t'))
        n--;
    size_t slots = 2;
    for (size_t i = 0; i < n; i++)
        slots += text[i] == ' ' || text[i] == '\t';
    char **words = static_cast<char **>(malloc_or_die(slots * sizeof(char *) + n + slots));
    char *out = reinterpret_cast<char *>(words + slots);
    int count = 0;
    size_t i = 0;
    while (i < n) {
        words[count++] = out;
        while (i < n && text[i] != ' ' && text[i] != '\t') {
            char c = text[i++];
            if (c == '\'') {
                while (i < n && text[i] != '\'')
                    *out++ = text[i++];
                if (i == n) {
                    free(words);
                    return nullptr;
                }
                i++;
            } else if (is_plain_word_char(c)) {
                *out++ = c;
            } else {
                free(words);
                return nullptr;
            }
        }
        *out++ = '\0';
        while (i < n && (text[i] == ' ' || text[i] == '\t'))
            i++;
    }
    words[count] = nullptr;
    // The command name must be the builtin itself, unquoted; printf without a format would
    // end the shell with its usage text instead of the child.
    bool is_echo = count && strcmp(words[0], "echo") == 0 && strncmp(text, "echo", 4) == 0;
    bool is_printf = count && strcmp(words[0], "printf") == 0 && strncmp(text, "printf", 6) == 0;
    if (is_printf) {
        char **format = words + 1;
        if (*format && strcmp(*format, "--") == 0)
            format++;
        is_printf = *format != nullptr;
    }
    if (!is_echo && !is_printf) {
        free(words);
        return nullptr;
    }
    return words;
}

// Runs such a body in the shell itself, descriptor 1 moved to a memory file for the call: it
// reads no input and changes nothing the shell keeps, so only the output and status tell, and
// both are what a child would give. False (nothing run) when something could make them differ.
bool run_without_child(const char *decoded, captured_output *out)
{
    shell_globals *g = shell_state();
    if (g->opt_xtrace)
        return false;
    char **words = literal_output_command(decoded);
    if (!words)
        return false;
    const shell_builtin *builtin = shell_find_function(words[0]) ? nullptr : shell_lookup_builtin(words[0]);
    // A file, unlike the child's pipe, counts against the file size limit.
    rlimit file_size;
    if (!builtin || getrlimit(RLIMIT_FSIZE, &file_size) != 0 || file_size.rlim_cur != RLIM_INFINITY) {
        free(words);
        return false;
    }
    if (__fpending(stdout))
        fflush(stdout);
    // Taken first, so that a closed 1 (or 0 or 2) is closed again afterwards whichever of them
    // the memory file lands on. The file is this process's alone: one kept from call to call
    // would be shared with every child forked since.
    int saved = fcntl(1, F_DUPFD_CLOEXEC, 10);
    int memory = memfd_create("output", MFD_CLOEXEC);
    if (memory < 0) {
        if (saved >= 0)
            close(saved);
        free(words);
        return false;
    }
    if (memory != 1)
        dup2(memory, 1);
    clearerr(stdout);
    int status = builtin->handler(words) & 0xff;
    fflush(stdout);
    clearerr(stdout);
    if (saved >= 0) {
        dup2(saved, 1);
        close(saved);
    } else if (memory != 1) {
        close(1);
    }
    free(words);
    char chunk[4096];
    for (off_t at = 0;;) {
        ssize_t got = pread(memory, chunk, sizeof chunk, at);
        if (got <= 0)
            break;
        capture_add(out, chunk, static_cast<size_t>(got));
        at += got;
        if (static_cast<size_t>(got) < sizeof chunk)   // a short read of a file is its end
            break;
    }
    close(memory);
    g->last_status = static_cast<uint8_t>(status);
    g->substitutions_run++;
    return true;
}

// Runs the stored command text in a child and returns its output without trailing newlines.
char *command_output(const char *text, size_t n)
{
    shell_globals *g = shell_state();
    char *decoded = decode_stored(text, n);
    captured_output out;
    capture_init(&out);
    if (run_without_child(decoded, &out)) {
        free(decoded);
        return capture_finish(&out);
    }
    bool trap_only = is_trap_only(decoded);
    free(decoded);
    char *command = strndup_or_die(text, n);
    int fds[2];
    pipe_or_die(fds);
    flush_all_streams();
    pid_t pid = fork_or_die();
    if (pid == 0) {
        shell_forked_child();
        shell_set_disposition(SIGTSTP, SIG_IGN);
        shell_set_disposition(SIGTTIN, SIG_IGN);
        shell_set_disposition(SIGTTOU, SIG_IGN);
        g->random_shift = 0;
        close(fds[0]);
        if (fds[1] != 1) {
            dup2_or_die(fds[1], 1);
            close(fds[1]);
        }
        g->run_nesting = 1;
        if (trap_only) {
            shell_list_traps();
            flush_all_streams();
            shell_reset_traps();
            shell_leave(0);
        }
        shell_reset_traps();
        shell_run_stored_string(command);
        flush_all_streams();
        shell_leave(g->last_status);
    }
    exit_delay = -1;
    free(command);
    close(fds[1]);
    char chunk[4096];
    for (;;) {
        ssize_t got = read_eintr(fds[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        capture_add(&out, chunk, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        g->last_status = static_cast<uint8_t>(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        g->last_status = static_cast<uint8_t>(128 + WTERMSIG(status));
    g->substitutions_run++;
    return capture_finish(&out);
}

// ---------------------------------------------------------------------------------------------
// Parameters

struct param_value {
    const char *text;   // null: unset
    char *owned;
    const char *operand;    // ${v-w}, ${v+w}: the raw operand whose word is used instead
    size_t operand_length;
    char digits[24];
};

void set_owned(param_value *v, char *text)
{
    free(v->owned);
    v->owned = text;
    v->text = text;
}

void set_number(param_value *v, long n)
{
    shell_format_long(n, v->digits);
    v->text = v->digits;
}

int parameter_count()
{
    shell_globals *g = shell_state();
    return g->param_count > 0 ? g->param_count - 1 : 0;
}

// The positional parameters joined by the first character of IFS.
char *joined_parameters()
{
    shell_globals *g = shell_state();
    const char *ifs = current_ifs();
    int n = parameter_count();
    size_t total = 1;
    for (int i = 1; i <= n; i++)
        total += strlen(g->params[i]) + 1;
    char *out = static_cast<char *>(malloc_or_die(total));
    char *p = out;
    for (int i = 1; i <= n; i++) {
        if (i > 1 && *ifs)
            *p++ = *ifs;
        size_t len = strlen(g->params[i]);
        memcpy(p, g->params[i], len);
        p += len;
    }
    *p = '\0';
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `copy`: the value is used while other expansions may set variables, so it needs its own copy.
void lookup_parameter(const char *name, size_t n, param_value *v, bool copy)
{
    shell_globals *g = shell_state();
    v->text = nullptr;
    if (n == 1) {
        switch (name[0]) {
        case '!':
            if (g->last_background_pid)
                set_number(v, g->last_background_pid);
            return;
        case '-':
            v->text = shell_option_flags(v->digits);
            return;
        case '#': set_number(v, parameter_count()); return;
        case '$': set_number(v, g->shell_pid); return;
        case '?': set_number(v, g->last_status); return;
        case '*':
        case '@':
            if (parameter_count())
                set_owned(v, joined_parameters());
            return;
        }
    }
    if (n && is_digit(name[0])) {
        long index = 0;
        for (size_t i = 0; i < n && is_digit(name[i]); i++) {
            index = index * 10 + (name[i] - '0');
            if (index > 1000000000)
                return;
        }
        if (index < g->param_count && g->params)
            v->text = g->params[index];
        return;
    }
    char small[64];
    char *key = n < sizeof small ? small : static_cast<char *>(malloc_or_die(n + 1));
    memcpy(key, name, n);
    key[n] = '\0';
    const char *value = shell_variable_value(key);
    if (key != small)
        free(key);
    if (value && copy)
        set_owned(v, strdup_or_die(value));
    else
        v->text = value;
}

char *expand_single(const char *word, int flags);

// An operand (stored raw text) encoded as a word of its own; null after a syntax error in it.
char *encode_operand(const char *text, size_t n, int mode)
{
    char *copy = strndup_or_die(text, n);
    shell_word_buffer encoded;
    shell_word_init(&encoded);
    int rc = shell_encode_operand(copy, &encoded, mode);
    free(copy);
    if (rc < 0) {
        shell_word_release(&encoded);
        if (!shell_state()->interactive_fd)
            fatal_exit();
        return nullptr;
    }
    return encoded.data;
}

// An operand as plain text (the value of ${v=w}, ${v?w} and a replacement).
char *operand_text(const char *text, size_t n, bool quoted)
{
    char *encoded = encode_operand(text, n, quoted ? shell_operand_in_dquotes : 0);
    if (!encoded)
        return strdup_or_die("");
    char *result = expand_single(encoded, expand_plain);
    free(encoded);
    return result;
}

// An operand as a pattern: quoted characters stand behind a backslash, the others match.
char *operand_pattern(const char *text, size_t n, bool quoted)
{
    char *encoded = encode_operand(text, n, shell_operand_pattern | (quoted ? shell_operand_in_dquotes : 0));
    if (!encoded)
        return strdup_or_die("");
    char *result = expand_single(encoded, shell_expand_escape_glob);
    free(encoded);
    return result;
}

// Cut points of the prefix-suffix matcher; -1 when nothing matches.
enum match_mode { shortest_prefix, longest_prefix, shortest_suffix, longest_suffix };

bool ends_with_unescaped_star(const char *pattern)
{
    size_t n = strlen(pattern);
    if (!n || pattern[n - 1] != '*')
        return false;
    size_t slashes = 0;
    while (slashes + 1 < n && pattern[n - 2 - slashes] == '\\')
        slashes++;
    return slashes % 2 == 0;
}

bool prefix_matches(char *text, size_t cut, const char *pattern)
{
    char saved = text[cut];
    text[cut] = '\0';
    bool ok = fnmatch(pattern, text, 0) == 0;
    text[cut] = saved;
    return ok;
}

// A pattern that ends (or starts) with a plain character can only match where the text has that
// character: the other cut points need no fnmatch call.
int plain_last(const char *pattern)
{
    size_t n = strlen(pattern);
    return n && !strchr("*?[]\\", pattern[n - 1]) ? static_cast<unsigned char>(pattern[n - 1]) : -1;
}

int plain_first(const char *pattern)
{
    return pattern[0] && !strchr("*?[\\", pattern[0]) ? static_cast<unsigned char>(pattern[0]) : -1;
}

long match_cut(char *text, const char *pattern, match_mode mode)
{
    long n = static_cast<long>(strlen(text));
    int last = plain_last(pattern), first = plain_first(pattern);
    auto ends_right = [&](long cut) { return last < 0 || (cut > 0 && static_cast<unsigned char>(text[cut - 1]) == last); };
    auto starts_right = [&](long at) { return first < 0 || static_cast<unsigned char>(text[at]) == first; };
    switch (mode) {
    case shortest_prefix:
        for (long i = 0; i <= n; i++)
            if (ends_right(i) && prefix_matches(text, i, pattern))
                return i;
        break;
    case longest_prefix:
        for (long i = n; i >= 0; i--) {
            if (ends_right(i) && prefix_matches(text, i, pattern))
                return i;
            if (ends_with_unescaped_star(pattern))
                break;
        }
        break;
    case shortest_suffix:
        for (long i = n; i >= 0; i--)
            if (starts_right(i) && fnmatch(pattern, text + i, 0) == 0)
                return i;
        break;
    case longest_suffix:
        for (long i = 0; i <= n; i++) {
            if (starts_right(i) && fnmatch(pattern, text + i, 0) == 0)
                return i;
            if (pattern[0] == '*')
                break;
        }
        break;
    }
    return -1;
}

// The longest prefix of text (from its start) that matches, or -1. `literal` is the pattern's
// text when it holds no wildcard (a plain comparison then says the same as fnmatch).
long longest_match_at(char *text, const char *pattern, const char *literal)
{
    if (literal) {
        size_t n = strlen(literal);
        return strncmp(text, literal, n) == 0 ? static_cast<long>(n) : -1;
    }
    return match_cut(text, pattern, longest_prefix);
}

char *replace_matches(const char *value, const char *pattern, const char *replacement, bool every)
{
    char *text = strdup_or_die(value);
    size_t length = strlen(text), repl_length = strlen(replacement);
    shell_word_buffer out;
    shell_word_init(&out);
    size_t copied = 0, pos = 0;
    bool any = false;
    char *literal = nullptr;
    if (!has_unescaped(pattern, "*?[")) {
        literal = strdup_or_die(pattern);
        remove_backslashes(literal);
    }
    while (pos < length) {
        long got = longest_match_at(text + pos, pattern, literal);
        if (got > 0) {
            any = true;
            reserve(&out, pos - copied + repl_length);
            memcpy(out.data + out.length, text + copied, pos - copied);
            out.length += static_cast<int>(pos - copied);
            memcpy(out.data + out.length, replacement, repl_length);
            out.length += static_cast<int>(repl_length);
            out.data[out.length] = '\0';
            pos += static_cast<size_t>(got);
            copied = pos;
            if (!every)
                break;
            continue;
        }
        // An empty match replaces nothing; a leading '*' that failed here fails everywhere.
        if (got < 0 && pattern[0] == '*')
            break;
        pos++;
    }
    free(literal);
    if (!any) {
        shell_word_release(&out);
        return text;
    }
    shell_word_add_string(&out, text + copied);
    free(text);
    char *result = out.data;
    out.data = nullptr;
    return result;
}

bool is_operator_char(char c) { return c && strchr("\\/%#:-=+?", c); }

// Where the name of a ${...} body ends and its operator begins.
size_t name_length(const char *body, size_t n)
{
    if (!n)
        return 0;
    if (strchr("$!?#*@-", body[0]))
        return 1;
    size_t i = 0;
    if (is_digit(body[0])) {
        while (i < n && is_digit(body[i]))
            i++;
        return i;
    }
    while (i < n && !is_operator_char(body[i]))
        i++;
    return i;
}

long parse_arith_part(const char *text, size_t n, bool *failed)
{
    char *copy = strndup_or_die(text, n);
    int bad = 0;
    long value = shell_arith_checked(copy, &bad);
    free(copy);
    if (bad)
        *failed = true;
    return value;
}

// set -u: an unset parameter expanded without a default is an error (fatal unless interactive).
void unset_parameter(const char *name, size_t n)
{
    if (!shell_state()->opt_nounset || (n == 1 && (name[0] == '@' || name[0] == '*')))
        return;
    char *text = strndup_or_die(name, n);
    expansion_error("%s: parameter not set", text);
    free(text);
}

// The value of one parameter expansion with its operator (`body` excludes the markers).
// Returns the value in v (text null for unset).
void expand_parameter(const char *body, size_t n, bool quoted, param_value *v)
{
    v->text = nullptr;
    v->owned = nullptr;
    v->operand = nullptr;
    // ${#NAME}: the length; ${##}, ${#?} and ${#-} are the lengths of $#, $? and $-.
    if (n >= 2 && body[0] == '#' && (!is_operator_char(body[1]) || (n == 2 && strchr("#?-", body[1])))) {
        lookup_parameter(body + 1, n - 1, v, false);
        if (!v->text)
            unset_parameter(body + 1, n - 1);
        long length = v->text ? static_cast<long>(strlen(v->text)) : 0;
        set_owned(v, nullptr);
        set_number(v, length);
        return;
    }
    size_t name_n = name_length(body, n);
    lookup_parameter(body, name_n, v, name_n != n);
    if (!v->text && (name_n == n || !strchr("-=+?", body[name_n + (body[name_n] == ':')])))
        unset_parameter(body, name_n);
    if (name_n == n)
        return;
    const char *op = body + name_n;
    const char *end = body + n;
    bool colon = false;
    char kind = *op++;
    if (kind == ':' && op < end && strchr("-=+?", *op)) {
        colon = true;
        kind = *op++;
    }
    const char *value = v->text;
    switch (kind) {
    case '#':
    case '%': {
        bool longest = op < end && *op == kind;
        if (longest)
            op++;
        if (!value || !*value)
            return;
        char *pattern = operand_pattern(op, static_cast<size_t>(end - op), quoted);
        char *text = strdup_or_die(value);
        match_mode mode = kind == '#' ? (longest ? longest_prefix : shortest_prefix)
                                      : (longest ? longest_suffix : shortest_suffix);
        long cut = match_cut(text, pattern, mode);
        free(pattern);
        if (cut >= 0) {
            if (kind == '#')
                memmove(text, text + cut, strlen(text + cut) + 1);
            else
                text[cut] = '\0';
        }
        set_owned(v, text);
        return;
    }
    case '/':
    case '\\': {
        const char *split = static_cast<const char *>(memchr(op, marker, static_cast<size_t>(end - op)));
        const char *pat_end = split ? split : end;
        const char *repl = split ? split + 1 : end;
        if (!value || !*value)
            return;
        size_t pat_n = static_cast<size_t>(pat_end - op);
        char *pattern = operand_pattern(op, pat_n, quoted);
        char *replacement = operand_text(repl, static_cast<size_t>(end - repl), quoted);
        char *result = replace_matches(value, pattern, replacement, kind == '\\');
        free(pattern);
        free(replacement);
        set_owned(v, result);
        return;
    }
    case ':': {
        const char *split = static_cast<const char *>(memchr(op, marker, static_cast<size_t>(end - op)));
        const char *off_end = split ? split : end;
        bool failed = false;
        long offset = parse_arith_part(op, static_cast<size_t>(off_end - op), &failed);
        long count = split ? parse_arith_part(split + 1, static_cast<size_t>(end - split - 1), &failed)
                           : 999999999;
        char *name = strndup_or_die(body, name_n);
        if (!failed && count < 0)
            expansion_error("malformed ${%s:...}", name);
        free(name);
        if (failed || count <= 0 || !value) {
            set_owned(v, nullptr);
            v->text = "";
            return;
        }
        if (offset < 0)
            offset = 0;
        long length = static_cast<long>(strlen(value));
        char *text = offset < length ? strndup_or_die(value + offset, static_cast<size_t>(
                                                          count < length - offset ? count : length - offset))
                                     : strdup_or_die("");
        set_owned(v, text);
        return;
    }
    case '-':
    case '=':
    case '+':
    case '?': {
        bool unset = !value || (colon && !*value);
        bool use = kind == '+' ? !unset : unset;
        if (!use) {
            if (kind == '+') {
                set_owned(v, nullptr);
            }
            return;
        }
        if (kind == '-' || kind == '+') {
            // The operand's word takes the expansion's place, fields and all.
            set_owned(v, nullptr);
            v->operand = op;
            v->operand_length = static_cast<size_t>(end - op);
            return;
        }
        char *operand = operand_text(op, static_cast<size_t>(end - op), quoted);
        char *name = strndup_or_die(body, name_n);
        if (kind == '=') {
            if (!shell_valid_name(name, -1)) {
                expansion_error("$%s: cannot assign in this way", name);
                free(operand);
                set_owned(v, nullptr);
                v->text = "";
            } else {
                shell_expansion_assign(name, operand);
                set_owned(v, operand);
            }
            free(name);
            return;
        }
        expansion_error("%s: %s", name, *operand ? operand : "parameter null or not set");
        free(operand);
        free(name);
        return;
    }
    }
}

// The end of the expansion that starts at `open` (the opening marker): the closing marker, or
// the end of the text when a hostile word lacks it.
const char *expansion_end(const char *body)
{
    const char *end = strchr(body, marker);
    return end ? end : body + strlen(body);
}

// The end of a parameter expansion's body; the substring and replacement forms hold one inner
// marker before the closing one.
const char *braced_end(char kind, const char *rest)
{
    const char *close = expansion_end(rest);
    const char *p = rest;
    if (kind == '#' && p < close && !is_operator_char(*p))
        return close;  // ${#NAME}
    if (is_digit(kind)) {
        while (p < close && is_digit(*p))
            p++;
    } else if (!strchr("$!?#*@-", kind)) {
        while (p < close && !is_operator_char(*p))
            p++;
    }
    bool inner = p < close
                 && ((*p == ':' && !(p + 1 < close && strchr("-=+?", p[1]))) || *p == '/' || *p == '\\');
    if (inner && *close == marker)
        return expansion_end(close + 1);
    return close;
}

// Unquoted $* and $@, and quoted "$@", in a field list.
void expand_positional(word_state *w, bool quoted)
{
    shell_globals *g = shell_state();
    int n = parameter_count();
    for (int i = 1; i <= n; i++) {
        const char *param = g->params[i];
        if (quoted) {
            before_text(w);
            w->quoted = true;
            add_inserted(w, param, strlen(param), true);
            if (i < n)
                next_field(w);
        } else {
            add_value(w, param, false);
            if (*param && i < n) {
                w->ended_ifs = false;
                if (field_has_text(w) || w->quoted)
                    next_field(w);
            }
        }
    }
}

void expand_all_parameters(word_state *w, char kind, bool quoted)
{
    bool single = w->fields->flags & shell_expand_single_word;
    int n = parameter_count();
    if ((quoted && kind == '*') || single) {
        // Joined into the current field; "$*" without parameters is still one (empty) field.
        if (n || (quoted && kind == '*')) {
            char *joined = joined_parameters();
            add_value(w, joined, quoted);
            free(joined);
        }
        return;
    }
    expand_positional(w, quoted);
}

void expand_encoded(word_state *w, const char *p);

// Returns the position after the expansion that starts at `p` (an opening marker).
const char *expand_one(word_state *w, const char *p)
{
    unsigned char raw = static_cast<unsigned char>(p[1]);
    if (raw == static_cast<unsigned char>(marker)) {
        before_text(w);
        w->quoted = true;
        return p + 2;
    }
    bool quoted = raw & 0x80;
    char kind = static_cast<char>(raw & 0x7F);
    if (!kind)
        return raw ? p + 2 : p + 1;  // damaged word: no kind
    const char *rest = p + 2;
    if (kind == '+') {
        const char *end = expansion_end(rest);
        char *text = strndup_or_die(rest, static_cast<size_t>(end - rest));
        long value = shell_arith_checked(text, nullptr);
        free(text);
        char digits[24];
        shell_format_long(value, digits);
        add_value(w, digits, quoted);
        return *end ? end + 1 : end;
    }
    if (kind == shell_operand_text_kind) {
        const char *end = expansion_end(rest);
        char *text = decode_stored(rest, static_cast<size_t>(end - rest));
        add_value(w, text, false);
        free(text);
        return *end ? end + 1 : end;
    }
    if (kind == '`') {
        const char *end = expansion_end(rest);
        char *out = command_output(rest, static_cast<size_t>(end - rest));
        add_value(w, out, quoted);
        free(out);
        return *end ? end + 1 : end;
    }
    const char *end = braced_end(kind, rest);
    // The body: the kind byte without its quote bit, then the rest.
    size_t n = static_cast<size_t>(end - rest) + 1;
    char *body = static_cast<char *>(malloc_or_die(n + 1));
    body[0] = kind;
    memcpy(body + 1, rest, n - 1);
    body[n] = '\0';
    // Each nested ${...} holds a copy of the text within it on the way down: the bound on the
    // depth bounds the memory too (the same bound as for texts expanded again).
    static int nesting;
    if (nesting == expansion_nesting_limit) {
        expansion_error("expansion nested deeper than %d", expansion_nesting_limit);
    } else if (n == 1 && (kind == '*' || kind == '@')) {
        expand_all_parameters(w, kind, quoted);
    } else {
        nesting++;
        param_value v = {};
        expand_parameter(body, n, quoted, &v);
        if (v.operand) {
            char *encoded = encode_operand(v.operand, v.operand_length, quoted ? shell_operand_in_dquotes : 0);
            if (quoted) {
                before_text(w);
                w->quoted = true;
            }
            if (encoded)
                expand_encoded(w, encoded);
            free(encoded);
        } else {
            add_value(w, v.text, quoted);
        }
        free(v.owned);
        nesting--;
    }
    free(body);
    return *end ? end + 1 : end;
}

void expand_encoded(word_state *w, const char *p)
{
    while (*p) {
        if (*p == marker) {
            p = expand_one(w, p);
            continue;
        }
        const char *next = strchr(p, marker);
        size_t n = next ? static_cast<size_t>(next - p) : strlen(p);
        add_literal(w, p, n);
        p += n;
    }
}

int expand_into(shell_word_buffer *fields, int count, const char *word)
{
    ensure_table(fields, count);
    word_state w = {};
    w.fields = fields;
    w.count = begin_field(fields, count);
    w.start = static_cast<size_t>(fields->length);
    expand_encoded(&w, word);
    if (!field_has_text(&w) && !w.quoted && !(fields->flags & shell_expand_single_word))
        return w.count - 1;  // no field: the entry is released
    return finish_field(fields, w.count, w.start);
}

// Bytes that make a word more than its own text: markers, escapes, and with globbing the
// pattern and brace characters.
struct special_bytes {
    uint8_t flags[256] = {};
    constexpr special_bytes()
    {
        const char always[] = {marker, '\\', shell_stored_escape};
        for (char c : always)
            flags[static_cast<uint8_t>(c)] = 3;
        for (const char *c = "*?[{"; *c; c++)
            flags[static_cast<uint8_t>(*c)] = 2;
    }
};
constexpr special_bytes special_byte;

// The length of a word that expands to its own text as one field, else 0 (also for "").
size_t literal_length(const char *word, int glob)
{
    uint8_t mask = glob ? 3 : 1;
    const char *p = word;
    for (; *p; p++)
        if (special_byte.flags[static_cast<uint8_t>(*p)] & mask)
            return 0;
    return static_cast<size_t>(p - word);
}

bool needs_expansion(const char *word)
{
    return !literal_length(word, 0) && *word;
}

// One word in single-word mode as an allocated string.
char *expand_single(const char *word, int flags)
{
    shell_word_buffer fields;
    shell_word_init(&fields);
    fields.flags = flags | shell_expand_single_word;
    int count = expand_into(&fields, 0, word);
    if (count != 1)
        fatal_error("BUG in varexp2");
    // The field's text moves to the buffer's start: the buffer is the result.
    char *text = field_text(&fields, 0);
    memmove(fields.data, text, strlen(text) + 1);
    char *result = fields.data;
    fields.data = nullptr;
    return result;
}

}  // namespace

void shell_expansion_assign(const char *name, const char *value)
{
    shell_set_variable(shell_assignment_text(name, value), 0, 0);
    // The executor's IFS points into the variable's text, which the assignment may have freed.
    if (strcmp(name, "IFS") == 0) {
        const char *ifs = shell_variable_value("IFS");
        shell_state()->ifs = const_cast<char *>(ifs ? ifs : default_ifs);
    }
}

int shell_expand_word(shell_word_buffer *fields, int field_index, const char *word)
{
    return expand_into(fields, field_index, word);
}

char **shell_expand_words(char **words, int flags)
{
    shell_word_buffer fields;
    shell_word_init(&fields);
    fields.flags = flags & shell_expand_glob ? flags : flags | expand_plain;
    int count = 0;
    ensure_table(&fields, 0);
    for (char **w = words; w && *w; w++) {
        size_t n = literal_length(*w, flags & shell_expand_glob);
        count = n ? add_field(&fields, count, *w, n) : expand_into(&fields, count, *w);
    }
    return finish_list(&fields, count);
}

char *shell_expand_to_string(const char *word, int remove_backslashes)
{
    if (!needs_expansion(word))
        return strdup_or_die(word);
    return expand_single(word, shell_expand_escape_glob | (remove_backslashes ? expand_plain : 0));
}

char *shell_expand_joined(char **words)
{
    if (words && words[0] && !words[1])
        return shell_expand_to_string(words[0], 1);
    shell_word_buffer out;
    shell_word_init(&out);
    for (char **w = words; w && *w; w++) {
        char *one = shell_expand_to_string(*w, 1);
        if (w != words)
            shell_word_add(&out, ' ');
        shell_word_add_string(&out, one);
        free(one);
    }
    char *result = out.data;
    out.data = nullptr;
    return result;
}

static char *expand_text_once(const char *text, int process_backslashes, int remove_backslashes);

char *shell_expand_text(const char *text, int process_backslashes, int remove_backslashes)
{
    if (!strpbrk(text, "$\\`\x04"))
        return nullptr;
    // Each nested ${...} operand comes back here, holding copies of the text within it on the
    // way down: the bound on the depth bounds the memory too.
    static int nesting;
    if (nesting == expansion_nesting_limit) {
        expansion_error("expansion nested deeper than %d", expansion_nesting_limit);
        return strdup_or_die("");
    }
    nesting++;
    char *result = expand_text_once(text, process_backslashes, remove_backslashes);
    nesting--;
    return result;
}

static char *expand_text_once(const char *text, int process_backslashes, int remove_backslashes)
{
    shell_input_source source;
    shell_stored_string_source_init(&source, text);
    shell_word_buffer encoded;
    shell_word_init(&encoded);
    // Plain text results protect the text's own backslashes from the final removal.
    encoded.flags = remove_backslashes ? shell_expand_escape_glob : 0;
    if (shell_encode_double_quoted(&source, &encoded, -1, process_backslashes) < 0) {
        shell_word_release(&encoded);
        return strdup_or_die("");
    }
    char *result = expand_single(encoded.data, remove_backslashes ? expand_plain : 0);
    shell_word_release(&encoded);
    return result;
}
