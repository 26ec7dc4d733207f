// sed: the stream editor.
// Fatal errors leave through exit or, in the fuzz target, a long jump: no frame here owns
// anything with a destructor; whatever the script holds hangs off sed_state and is freed there.
#include "text/sed.h"
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/options.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// How a line ended, so that output can end it the same way: with a newline, with a NUL byte, or
// with nothing because its file stopped there. end_of_input is what read_line returns when there
// is no further line at all.
enum line_end : uint8_t { end_newline, end_nul, end_missing, end_of_input };

// A growable byte buffer. Once text_reserve has run, cap is greater than len, which leaves room
// for a NUL after the text. A zeroed sed_text, with data null, is a valid empty one.
struct sed_text {
    char *data;
    size_t len;
    size_t cap;
};

// A compiled pattern plus what find_required_literal learned from its source. The command slot
// that points to it owns it.
struct sed_regex {
    regex_t compiled;
    char *source;
    // Every match contains this text (a cheap test before regexec); nullptr when unknown.
    char *literal;
    size_t literal_len;
    // The pattern is the literal and nothing else: its occurrences are the matches.
    bool exact;
    // Set once regcomp has succeeded. A pattern that fails to compile is already attached to its
    // command, and free_regex must not pass it to regfree.
    bool ready;
};

// An output file. Commands naming the same file share one of these through open_w_file, so their
// lines land in the order written and the file is opened once.
struct sed_output {
    sed_output *next;
    char *name;
    FILE *stream;
    // The last line written had no end of its own: the next write first adds a newline.
    bool owes_newline;
};

// One piece of a replacement: literal bytes, or a sub-match (group >= 0).
struct sed_piece {
    int group;
    // Start of the literal bytes within the command's literals array; 0 and without meaning for a
    // group.
    size_t offset;
    size_t len;
};

// Bits of sed_command::flags. The compiler sets negated, print and two_addresses; in_range and
// target_known are set while the script runs.
enum : uint8_t {
    flag_negated = 1,
    flag_in_range = 2,
    flag_print = 4,
    flag_two_addresses = 8,
    flag_target_known = 16,
};

// Two line addresses that are not numbers: `$`, and a start that is used up or can't be reached.
// Parsed numbers are zero or more, so they can't collide with these.
constexpr int64_t line_last = -1;
constexpr int64_t line_used = -2;

// One command, in a flat list in script order. Blocks are not nested here: `{` and `}` are
// commands of the same list, and block_end pairs them at run time.
struct sed_command {
    sed_command *next;
    sed_regex *first_regex;
    sed_regex *last_regex;
    sed_regex *sub_regex;
    // 0 stands for no line address. selects overwrites a number with line_used once it has
    // matched.
    int64_t first_line;
    // The address as compiled, from which restore_addresses undoes what selects did to first_line.
    int64_t first_line_copy;
    int64_t last_line;
    sed_output *output;
    // Its meaning depends on the letter: the pattern of s, the left string of y, the text of a, i
    // and c, the file name of r and w, or a label.
    char *text;
    size_t text_len;
    char *literals;
    sed_piece *pieces;
    size_t piece_count;
    unsigned char *map;
    // Filled on first use by block_end or branch_target. nullptr is a real answer (the end of the
    // script), so flag_target_known tells whether it has been looked up.
    sed_command *target;
    // 0 replaces every match of the line, any other value just the match with that number.
    uint32_t which_match;
    uint8_t flags;
    char letter;
};

// A queued a or r text; r texts are owned.
struct sed_append {
    const char *text;
    size_t len;
    // An r text is freed after printing. An a text belongs to its command, which may queue it
    // again on later lines, so it must stay.
    bool owned;
};

// The inputs of one group, read as a single stream. The bytes of buf from pos up to len have been
// read but not yet handed out as lines.
struct sed_reader {
    char **names;
    int count;
    int index;
    FILE *stream;
    const char *name;
    char *buf;
    size_t pos;
    size_t len;
};

// How a run of the script ended. process_input prints the pattern space for cycle_end and
// cycle_quit unless -n is set, skips that for cycle_delete, and runs the script again without
// reading a line for cycle_restart.
enum cycle_result : uint8_t { cycle_end, cycle_delete, cycle_restart, cycle_quit };

struct sed_state {
    sed_output out;
    char *temp_name;
    sed_text hold;
    sed_text pattern;
    // The line after the current one. Reading one line early is what lets is_last_line answer `$`
    // before the current line is processed.
    sed_text ahead;
    sed_text subst;
    line_end pattern_end;
    line_end ahead_end;
    sed_reader input;
    regmatch_t matches[10];
    sed_command *head;
    sed_command *tail;
    // A command whose last line ended in an odd number of backslashes, waiting for its next line.
    // pending, compiling and piece are kept here, not in locals, so that sed_release_script can
    // free them after a fatal error.
    char *pending;
    char *compiling;
    char *piece;
    // Borrowed from a command, so sed_release_script clears it along with the commands.
    sed_regex *last_used;
    int quiet;
    int regex_flags;
    list_node *append_queue;
    list_node **append_tail;  // a loop of the script may queue many texts in one cycle
    sed_output *w_files;
    FILE *(*open_write)(const char *name);
    int64_t line_number;
    int open_blocks;
    // True once an s has replaced something on the current line; t clears it when it jumps,
    // process_input when it takes a new line.
    bool replaced;
    bool quit;
    bool open_failed;
};
static_assert(sizeof(sed_state) <= sizeof(shared_work_area));

// The state is laid over a shared buffer, so sed_begin_script has to clear it before anything else
// here is used.
sed_state &st = *reinterpret_cast<sed_state *>(shared_work_area);

// An empty pattern: the last regular expression used at run time.
sed_regex reuse_last_regex;

const char command_letters[] = "saicrw:btTydDgGhHlnNpPqx={}";
const char command_separators[] = "; \n\r\t\v";

// ---- texts ----

void text_reserve(sed_text *t, size_t need)
{
    // need doesn't count the terminator, so need == cap is already too small. With cap 64, a need
    // of 64 grows the buffer to 160, and a need of 500 goes past that step and gets 501.
    if (need < t->cap)
        return;
    size_t next = t->cap + t->cap / 2 + 64;
    if (next <= need)
        next = need + 1;
    t->data = static_cast<char *>(realloc_or_die(t->data, next));
    t->cap = next;
}

// s must not point into t's own buffer, since growing may move it. s may be null when n is 0, as
// with a hold space nothing was stored in; the terminator is still written, so data is non-null
// afterwards.
void text_append(sed_text *t, const char *s, size_t n)
{
    text_reserve(t, t->len + n);
    if (n)
        memcpy(t->data + t->len, s, n);
    t->len += n;
    t->data[t->len] = '\0';
}

void text_set(sed_text *t, const char *s, size_t n)
{
    t->len = 0;
    text_append(t, s, n);
}

void text_swap(sed_text *a, sed_text *b)
{
    // Swaps the buffers by pointer, without copying the text. Pointers taken from either data
    // field before the call now belong to the other text.
    sed_text keep = *a;
    *a = *b;
    *b = keep;
}

// ---- output ----

[[noreturn]] void write_error()
{
    // Sets the exit status for the fatal error that follows.
    failure_exit_code = 4;
    fatal_error_with_errno("write error");
}

// Writes a line with the given end. A missing end is remembered and made up for only if something
// follows: `p` on an input of a single `a` without newline prints `a`, then a newline and `a`, and
// the output ends without a newline like the input.
void output_line(sed_output *o, const char *text, size_t len, line_end kind)
{
    FILE *f = o->stream;
    if (o->owes_newline)
        putc_unlocked('\n', f);
    if (len)
        fwrite_unlocked(text, 1, len, f);
    o->owes_newline = kind == end_missing;
    if (kind == end_newline)
        putc_unlocked('\n', f);
    else if (kind == end_nul)
        putc_unlocked('\0', f);
    // The error flag of a stream stays set, so one test after the writes covers them all.
    if (ferror_unlocked(f))
        write_error();
}

void output_pattern(sed_output *o)
{
    output_line(o, st.pattern.data, st.pattern.len, st.pattern_end);
}

// Prints what a and r queued, in that order of queueing, and empties the queue. It runs at the end
// of a cycle and before n or N takes a line, so the texts come out ahead of anything printed for
// the next one.
void flush_append_queue()
{
    // The list is about to be emptied, and the remembered tail must not outlive its nodes.
    st.append_tail = nullptr;
    while (st.append_queue) {
        sed_append *a = static_cast<sed_append *>(list_pop_front(&st.append_queue));
        output_line(&st.out, a->text, a->len, end_newline);
        if (a->owned)
            free(const_cast<char *>(a->text));
        free(a);
    }
}

void queue_append(const char *text, size_t len, bool owned)
{
    sed_append *a = static_cast<sed_append *>(malloc_or_die(sizeof *a));
    *a = {text, len, owned};
    list_append_tail(&st.append_queue, &st.append_tail, a);
}

// Flushes and closes; false when data was lost on the way.
bool close_output(FILE *f)
{
    // Buffered data may first fail to be written at this flush, so success can't be reported
    // earlier. errno is saved because fclose may replace the value that explains the failure.
    bool failed = fflush(f) != 0 || ferror(f);
    int saved = errno;
    // The stream is closed whether or not the flush failed. EBADF from closing stdout is not
    // counted as lost data, because the flush before it succeeded.
    if (fclose(f) && !failed && (f != stdout || errno != EBADF))
        failed = true;
    else
        errno = saved;
    return !failed;
}

// Returns the entry for a name, opening the file on first request. The entry is linked in before
// the open, so if that ends in a fatal error sed_release_script still finds it, with a null
// stream.
sed_output *open_w_file(const char *name)
{
    for (sed_output *o = st.w_files; o; o = o->next)
        if (strcmp(o->name, name) == 0)
            return o;
    sed_output *o = static_cast<sed_output *>(zalloc_or_die(sizeof *o));
    o->name = strdup_or_die(name);
    o->next = st.w_files;
    st.w_files = o;
    o->stream = st.open_write(name);
    return o;
}

// ---- regular expressions ----

bool is_literal_escape(char c)
{
    // Escapes that stand for the character itself (the others are operators or classes).
    return c && strchr(".[]*^$\\/-,;:#!\"%@=~&", c);
}

// Finds the longest run of characters that every match must contain. Conservative: any
// construct not understood ends the run, and alternation outside groups gives up.
void find_required_literal(sed_regex *rx, const char *p, bool extended, bool icase)
{
    // The literal is compared byte for byte, which would miss matches that differ in case.
    if (icase)
        return;
    // run collects the current stretch of certain characters and best keeps the longest one seen.
    // Neither can outgrow the pattern, so n + 1 bytes are enough.
    size_t n = strlen(p);
    char *run = static_cast<char *>(malloc_or_die(n + 1));
    size_t run_len = 0, best_len = 0;
    char *best = static_cast<char *>(malloc_or_die(n + 1));
    bool exact = true;
    int depth = 0;
    auto end_run = [&]() {
        if (run_len > best_len) {
            memcpy(best, run, run_len);
            best_len = run_len;
        }
        run_len = 0;
    };
    // Ends the run at a construct that isn't a plain character. The pattern is then more than its
    // literal, so exact is lost for good.
    auto broken = [&]() {
        exact = false;
        end_run();
    };
    // A quantifier makes the atom before it optional.
    auto quantifier = [&]() {
        // Only the last character is dropped: in `abc*d` the c may be absent, so the runs are `ab`
        // and `d`, and `ab` is kept.
        if (run_len)
            run_len--;
        broken();
    };
    size_t i = 0;
    while (i < n) {
        char c = p[i];
        if (c == '\\') {
            char d = p[i + 1];
            i += d ? 2 : 1;
            // In a basic expression the operators are the escaped forms `\(`, `\)`, `\|`, `\{`,
            // `\+` and `\?`. In an extended one the same escapes fall through to the last two
            // branches.
            if (!extended && d == '(') {
                depth++;
                broken();
            } else if (!extended && d == ')') {
                depth--;
                broken();
            } else if (!extended && d == '|') {
                // With alternation at the top level neither side is required, so no literal can be
                // given. Inside a group it needs no such step, as nothing in a group is collected.
                if (depth <= 0)
                    goto give_up;
                broken();
            } else if (!extended && (d == '{' || d == '+' || d == '?')) {
                quantifier();
                // Passes over the numbers of the interval so that they aren't taken for required
                // text. The closing `\}` is left for the next round, where it simply ends the run
                // again.
                if (d == '{')
                    while (i < n && !(p[i] == '\\' && p[i + 1] == '}'))
                        i++;
            } else if (is_literal_escape(d) && depth == 0) {
                run[run_len++] = d;
            } else {
                broken();
            }
            continue;
        }
        i++;
        if (c == '[') {
            broken();
            size_t j = i;
            // A `]` that comes first, or right after `^`, is a member of the set and doesn't close
            // it.
            if (j < n && p[j] == '^')
                j++;
            if (j < n && p[j] == ']')
                j++;
            while (j < n && p[j] != ']') {
                // `[:alpha:]` and its relatives hold a `]` of their own, so they are passed over
                // whole; otherwise `[[:alpha:]]` would seem to end one character early.
                if (p[j] == '[' && j + 1 < n && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
                    char close = p[j + 1];
                    j += 2;
                    while (j + 1 < n && !(p[j] == close && p[j + 1] == ']'))
                        j++;
                    j += 2;
                    continue;
                }
                j++;
            }
            i = j + 1;
            continue;
        }
        if (c == '*' || (extended && (c == '+' || c == '?' || c == '{'))) {
            quantifier();
            if (c == '{')
                while (i < n && p[i - 1] != '}')
                    i++;
            continue;
        }
        if (extended && c == '(') {
            depth++;
            broken();
            continue;
        }
        if (extended && c == ')') {
            depth--;
            broken();
            continue;
        }
        if (extended && c == '|') {
            if (depth <= 0)
                goto give_up;
            broken();
            continue;
        }
        // Characters inside a group are left out because the group may be optional, or have
        // alternatives.
        if (c == '.' || c == '^' || c == '$' || depth > 0) {
            broken();
            continue;
        }
        run[run_len++] = c;
    }
    // A quantifier may follow the last character of the run: it was handled when seen.
    end_run();
    if (best_len) {
        rx->literal = static_cast<char *>(realloc_or_die(best, best_len + 1));
        rx->literal[best_len] = '\0';
        rx->literal_len = best_len;
        // Comparing with n also excludes patterns with escapes: `a\.b` yields the literal `a.b`, 3
        // characters out of 4, and is still matched by regexec.
        rx->exact = exact && best_len == n;
        // The buffer now belongs to rx; clearing best keeps the free below from releasing it.
        best = nullptr;
    }
give_up:
    free(run);
    free(best);
}

// Takes ownership of source. The new object is stored in *slot before regcomp runs, since a bad
// pattern is a fatal error and the object must be reachable from its command by then.
sed_regex *compile_regex(sed_regex **slot, char *source, int flags)
{
    sed_regex *rx = static_cast<sed_regex *>(zalloc_or_die(sizeof *rx));
    rx->source = source;
    *slot = rx;
    regcomp_or_die(&rx->compiled, source, flags);
    rx->ready = true;
    find_required_literal(rx, source, flags & REG_EXTENDED, flags & REG_ICASE);
    // With literal newlines, REG_NEWLINE changes nothing for a plain string either.
    return rx;
}

// reuse_last_regex is a static marker shared by commands with an empty pattern, so it must not be
// freed.
void free_regex(sed_regex *rx)
{
    if (!rx || rx == &reuse_last_regex)
        return;
    if (rx->ready)
        regfree(&rx->compiled);
    free(rx->source);
    free(rx->literal);
    free(rx);
}

// An empty pattern is resolved here and not while compiling, because the last expression used
// depends on the path taken through the script.
sed_regex *regex_in_use(sed_regex *rx)
{
    if (rx == &reuse_last_regex) {
        if (!st.last_used)
            fatal_error("no previous regexp");
        return st.last_used;
    }
    return rx;
}

// Searches text[start, len) (the context before start still counts for anchors).
bool regex_search(sed_regex *rx, const char *text, size_t len, size_t start, regmatch_t *m, size_t nmatch)
{
    // Match offsets are regoff_t: past its range they would wrap and corrupt the text.
    if (len > size_t(std::numeric_limits<regoff_t>::max()))
        fatal_error("line too long");
    // No literal from start onwards means no match, so regexec is skipped. When the pattern is
    // exact the position found is the whole answer, and just m[0] is filled in.
    if (rx->literal) {
        const char *hit = static_cast<const char *>(memmem(text + start, len - start, rx->literal, rx->literal_len));
        if (!hit)
            return false;
        if (rx->exact) {
            m[0].rm_so = regoff_t(hit - text);
            m[0].rm_eo = regoff_t(hit - text + rx->literal_len);
            return true;
        }
    }
    // REG_STARTEND takes the range to search from m[0], so m needs at least one element even when
    // nmatch is 0. The offsets returned count from text and not from start, which substitute
    // relies on.
    m[0].rm_so = regoff_t(start);
    m[0].rm_eo = regoff_t(len);
    return regexec(&rx->compiled, text, nmatch, m, REG_STARTEND) == 0;
}

bool pattern_matches(sed_regex *rx)
{
    rx = regex_in_use(rx);
    // Recorded whether or not the pattern matches: a failed address still becomes the expression
    // an empty pattern refers to.
    st.last_used = rx;
    return regex_search(rx, st.pattern.data, st.pattern.len, 0, st.matches, 0);
}

// ---- the compiler ----

// Blanks of a script: a newline is not one, it ends a command.
const char *skip_space_tab(const char *p)
{
    return p + strspn(p, " \t");
}

[[noreturn]] void unmatched(char delimiter)
{
    fatal_error("unmatched '%c'", delimiter);
}

// Index of the next unescaped delimiter; in a regular expression a bracket expression
// hides it.
size_t find_delimiter(const char *s, char delimiter, bool regex)
{
    for (size_t i = 0; s[i]; i++) {
        // A backslash hides the character after it, so `\/` doesn't end a piece. A lone backslash
        // at the end of the script leaves the piece unclosed.
        if (s[i] == '\\') {
            if (!s[i + 1])
                break;
            i++;
            continue;
        }
        if (s[i] == delimiter)
            return i;
        // In `s/[/]/x/` the slash between the brackets belongs to the pattern. The search goes on
        // after the closing bracket.
        if (regex && s[i] == '[') {
            size_t j = i + 1;
            if (s[j] == '^')
                j++;
            if (s[j] == ']')
                j++;
            while (s[j] && s[j] != ']')
                j++;
            if (!s[j])
                break;
            i = j;
        }
    }
    unmatched(delimiter);
}

// \n, \t and \r become their characters; with drop_escaped_delimiter a backslash before
// the delimiter goes. Other pairs, a doubled backslash too, stay as they are.
char *convert_escapes(const char *s, size_t n, char delimiter, bool drop_escaped_delimiter)
{
    // Each pair turns into one or two characters, so the result fits in n + 1 bytes.
    char *out = static_cast<char *>(malloc_or_die(n + 1));
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] != '\\' || i + 1 == n) {
            out[o++] = s[i];
            continue;
        }
        char c = s[++i];
        // Tested before the letters, so that with n as the delimiter `\n` means the letter n.
        if (drop_escaped_delimiter && c == delimiter)
            out[o++] = c;
        else if (c == 'n')
            out[o++] = '\n';
        else if (c == 't')
            out[o++] = '\t';
        else if (c == 'r')
            out[o++] = '\r';
        else {
            // Keeping the pair whole matters for a doubled backslash: in `\\n` the first two
            // characters are copied together and the n after them stays a plain n.
            out[o++] = '\\';
            out[o++] = c;
        }
    }
    out[o] = '\0';
    return out;
}

// A delimited piece at *p (just after a delimiter); *p moves past the closing one.
char *delimited_piece(const char **p, char delimiter, bool regex, bool drop_escaped_delimiter)
{
    size_t end = find_delimiter(*p, delimiter, regex);
    char *piece = convert_escapes(*p, end, delimiter, drop_escaped_delimiter);
    *p += end + 1;
    return piece;
}

// Appends a zeroed command to the list before it is parsed, so whatever the parser attaches to it
// can be freed after an error.
sed_command *new_command()
{
    sed_command *c = static_cast<sed_command *>(zalloc_or_die(sizeof *c));
    if (st.tail)
        st.tail->next = c;
    else
        st.head = c;
    st.tail = c;
    return c;
}

const char *parse_number(const char *p, int64_t *value)
{
    int64_t v = 0;
    // Stops at INT64_MAX instead of overflowing. Further digits leave it there, as that value is
    // above the limit tested.
    for (; *p >= '0' && *p <= '9'; p++)
        v = v > (INT64_MAX - 9) / 10 ? INT64_MAX : v * 10 + (*p - '0');
    *value = v;
    return p;
}

// nullptr when there is no address at p.
const char *parse_address(const char *p, int64_t *line, sed_regex **regex)
{
    if (*p >= '0' && *p <= '9')
        return parse_number(p, line);
    if (*p == '$') {
        *line = line_last;
        return p + 1;
    }
    if (*p != '/' && *p != '\\')
        return nullptr;
    char delimiter = '/';
    // Passes over the opening slash or, for the form `\cREGEXc`, the backslash; the next character
    // is then the delimiter.
    if (*p++ == '\\') {
        delimiter = *p++;
        if (!delimiter || delimiter == '\n' || delimiter == '\\')
            unmatched('\\');
    }
    char *source = delimited_piece(&p, delimiter, true, true);
    if (!*source) {
        // An empty pattern compiles nothing, so the string is freed here instead of being handed
        // to compile_regex.
        free(source);
        *regex = &reuse_last_regex;
    } else {
        compile_regex(regex, source, st.regex_flags);
    }
    return p;
}

// A file name runs to the end of the line, or to a newline inside a continued command.
char *parse_filename(const char **p)
{
    const char *s = skip_space_tab(*p);
    size_t n = strcspn(s, "\n");
    if (!n)
        fatal_error("empty filename");
    *p = s + n;
    return strndup_or_die(s, n);
}

void compile_replacement(sed_command *c, const char *r)
{
    size_t n = strlen(r);
    // A literal byte or a group uses up at least one character of the replacement, so n + 1
    // entries are enough for both arrays.
    c->literals = static_cast<char *>(malloc_or_die(n + 1));
    c->pieces = static_cast<sed_piece *>(malloc_or_die((n + 1) * sizeof(sed_piece)));
    size_t used = 0;
    sed_piece *last = nullptr;
    for (size_t i = 0; i < n; i++) {
        int group = -1;
        char ch = r[i];
        // `a&b\1` gives four pieces: literal `a`, group 0, literal `b`, group 1, with `ab` in
        // literals. `\&` and other escaped non-digits become the bare character.
        if (ch == '&') {
            group = 0;
        } else if (ch == '\\' && i + 1 < n) {
            ch = r[++i];
            if (ch >= '0' && ch <= '9')
                group = ch - '0';
        }
        if (group >= 0) {
            c->pieces[c->piece_count++] = {group, 0, 0};
            // Ends the literal piece, so that the next plain character opens a new one after the
            // group.
            last = nullptr;
            continue;
        }
        if (!last) {
            last = &c->pieces[c->piece_count++];
            *last = {-1, used, 0};
        }
        c->literals[used++] = ch;
        last->len++;
    }
}

const char *parse_substitution(sed_command *c, const char *p)
{
    char delimiter = *p;
    if (!delimiter || delimiter == '\n' || delimiter == '\\')
        fatal_error("bad format in substitution expression");
    p++;
    // Owned by the command at once, so that a fatal error below frees them too.
    c->text = delimited_piece(&p, delimiter, true, true);
    // Here an escaped delimiter keeps its backslash, which compile_replacement removes. With `&`
    // as the delimiter, `\&` therefore still means a literal ampersand and not the whole match.
    char *replacement = delimited_piece(&p, delimiter, false, false);
    compile_replacement(c, replacement);
    free(replacement);
    bool anchored = c->text[0] == '^';
    bool icase = false;
    c->which_match = 1;
    for (;;) {
        char ch = *p;
        // The character that ends the flags is left in place for compile_line, which has to see
        // the brace in `{s/a/b/}` as a command.
        if (!ch || ch == ';' || ch == '}' || ch == '\n')
            break;
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\v') {
            p++;
        } else if (ch >= '0' && ch <= '9') {
            int64_t n;
            p = parse_number(p, &n);
            // Refused because which_match uses 0 for g.
            if (n == 0)
                fatal_error("bad option in substitution expression");
            // Limited to the width of the field: 5000000000 becomes 4294967295, where a plain
            // conversion would wrap to 705032704.
            if (!anchored)
                c->which_match = n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
        } else if (ch == 'g') {
            if (!anchored)
                c->which_match = 0;
            p++;
        } else if (ch == 'I') {
            icase = true;
            p++;
        } else if (ch == 'p') {
            c->flags |= flag_print;
            p++;
        } else if (ch == 'w') {
            p++;
            char *name = parse_filename(&p);
            // The name is freed right away because the entry keeps its own copy. The name runs to
            // the end of the line, so no flags can follow w.
            c->output = open_w_file(name);
            free(name);
            break;
        } else if (ch == '#') {
            p += strcspn(p, "\n");
            break;
        } else {
            fatal_error("bad option in substitution expression");
        }
    }
    if (c->text[0]) {
        char *source = strdup_or_die(c->text);
        compile_regex(&c->sub_regex, source, st.regex_flags | (icase ? REG_ICASE : 0));
    } else {
        c->sub_regex = &reuse_last_regex;
    }
    return p;
}

const char *parse_transliteration(sed_command *c, const char *p)
{
    char delimiter = *p;
    if (!delimiter || delimiter == '\n' || delimiter == '\\')
        fatal_error("bad format in substitution expression");
    p++;
    c->text = delimited_piece(&p, delimiter, false, true);
    char *to = delimited_piece(&p, delimiter, false, true);
    c->map = static_cast<unsigned char *>(malloc_or_die(256));
    // Starts with every byte mapped to itself, so bytes not named by the command pass unchanged.
    for (int i = 0; i < 256; i++)
        c->map[i] = static_cast<unsigned char>(i);
    for (size_t i = 0; c->text[i] && to[i]; i++)
        c->map[static_cast<unsigned char>(c->text[i])] = static_cast<unsigned char>(to[i]);
    free(to);
    return p;
}

// a, i and c: one backslash or newline is passed over; every backslash of the text goes.
const char *parse_text(sed_command *c, const char *p)
{
    p = skip_space_tab(p);
    if (*p == '\\' || *p == '\n')
        p++;
    size_t n = strlen(p);
    c->text = static_cast<char *>(malloc_or_die(n + 1));
    size_t o = 0;
    // Takes everything up to the end of the string, semicolons and newlines included, so no
    // command can follow on the same line.
    for (; *p; p++) {
        if (*p == '\\') {
            if (!*++p)
                break;
        }
        c->text[o++] = *p;
    }
    c->text[o] = '\0';
    c->text_len = o;
    return p;
}

// Compiles one complete command line, which may contain newlines from continued lines. Each parser
// returns the place where it stopped, and the loop goes on from there.
void compile_line(const char *p)
{
    for (;;) {
        p += strspn(p, command_separators);
        if (!*p)
            return;
        if (*p == '#') {
            if (p[1] == 'n')
                st.quiet++;
            p += strcspn(p, "\n\r");
            continue;
        }
        sed_command *c = new_command();
        const char *after = parse_address(p, &c->first_line, &c->first_regex);
        if (after) {
            p = after;
            if (*p == ',') {
                p = skip_space_tab(p + 1);
                after = parse_address(p, &c->last_line, &c->last_regex);
                if (!after)
                    fatal_error("no address after comma");
                p = after;
                c->flags |= flag_two_addresses;
            }
            // Line 0: alone every line, as the start of a range none.
            if (c->first_line == 0 && !c->first_regex && (c->flags & flag_two_addresses))
                c->first_line = line_used;
        }
        c->first_line_copy = c->first_line;
        p = skip_space_tab(p);
        if (*p == '!') {
            c->flags |= flag_negated;
            p = skip_space_tab(p + 1);
        }
        // This test also guards the strchr below, which would find the terminating NUL of
        // command_letters.
        if (!*p || *p == '\n')
            fatal_error("missing command");
        char letter = *p++;
        if (!strchr(command_letters, letter))
            fatal_error("unsupported command %c", letter);
        c->letter = letter;
        // Counted here so that a bad script stops before any input is read.
        if (letter == '{')
            st.open_blocks++;
        else if (letter == '}' && st.open_blocks-- == 0)
            fatal_error("unexpected }");
        bool two = c->flags & flag_two_addresses;
        switch (letter) {
        case 's':
            p = parse_substitution(c, p);
            break;
        case 'y':
            p = parse_transliteration(c, p);
            break;
        case 'a':
        case 'i':
            if (two)
                fatal_error("only a beginning address can be specified for edit commands");
            p = parse_text(c, p);
            break;
        case 'c':
            p = parse_text(c, p);
            break;
        case 'r':
        case 'w': {
            if (two)
                fatal_error("command only uses one address");
            c->text = parse_filename(&p);
            if (letter == 'w')
                c->output = open_w_file(c->text);
            break;
        }
        case ':':
        case 'b':
        case 't':
        case 'T': {
            p = skip_space_tab(p);
            // A label ends at a separator, blank or semicolon. A closing brace is not one of them,
            // so in `b end}` it becomes part of the label.
            size_t n = strcspn(p, command_separators);
            c->text = strndup_or_die(p, n);
            p += n;
            break;
        }
        default:
            break;
        }
    }
}

// ---- input ----

bool open_next_input(sed_reader *r)
{
    // A file that can't be opened is reported and passed over; open_failed makes the final exit
    // status 1 while the other inputs are still processed.
    while (r->index < r->count) {
        const char *name = r->names[r->index++];
        if (is_standard_input_name(name)) {
            r->stream = stdin;
            r->name = "stdin";
            return true;
        }
        r->stream = fopen_or_report(name, "r");
        if (r->stream) {
            r->name = name;
            return true;
        }
        st.open_failed = true;
    }
    return false;
}

void close_input(sed_reader *r)
{
    // stdin is left open, as it belongs to the process and not to this reader.
    if (r->stream && r->stream != stdin)
        fclose(r->stream);
    r->stream = nullptr;
}

// One line up to a newline or a NUL byte, or to the end of its file.
line_end read_line(sed_text *t)
{
    sed_reader *r = &st.input;
    t->len = 0;
    text_reserve(t, 0);
    t->data[0] = '\0';
    for (;;) {
        // The buffer is used up: open the next input if none is open, then refill. Text collected
        // so far stays in t, so a line may be longer than the buffer.
        if (r->pos == r->len) {
            if (!r->stream && !open_next_input(r))
                return t->len ? end_missing : end_of_input;
            // Reads from the descriptor, past the buffer of the stream; the stream serves for
            // opening and closing. The size must agree with the allocation in applet_sed.
            ssize_t n = read_eintr(fileno(r->stream), r->buf, 65536);
            if (n < 0) {
                failure_exit_code = 4;
                fatal_error_with_errno("read error on %s", r->name);
            }
            r->pos = 0;
            r->len = size_t(n);
            if (n == 0) {
                close_input(r);
                // A last line without newline in one file still ends where that file ends.
                if (t->len)
                    return end_missing;
                continue;
            }
        }
        const char *start = r->buf + r->pos;
        size_t avail = r->len - r->pos;
        const char *nl = static_cast<const char *>(memchr(start, '\n', avail));
        size_t span = nl ? size_t(nl - start) : avail;
        // The search for a NUL stops at the newline, so whichever comes first ends the line: `ab`,
        // NUL, `cd`, newline gives `ab` with end_nul and then `cd` with end_newline.
        const char *nul = static_cast<const char *>(memchr(start, '\0', span));
        const char *stop = nul ? nul : nl;
        if (stop) {
            text_append(t, start, size_t(stop - start));
            r->pos += size_t(stop - start) + 1;
            return *stop ? end_newline : end_nul;
        }
        text_append(t, start, avail);
        r->pos = r->len;
    }
}

// Reads the next look-ahead line; the line just taken, when it lacked its newline, gets one
// if more input follows it.
void read_ahead_line()
{
    st.ahead_end = read_line(&st.ahead);
    if (st.pattern_end == end_missing && st.ahead_end != end_of_input)
        st.pattern_end = end_newline;
    // Counts the line that just became current, not the one read ahead. process_input reads its
    // first line without this function, so the first take_ahead_line makes the number 1.
    st.line_number++;
}

// Callers first make sure that a line is waiting, otherwise end_of_input would become the end of
// the pattern space. The old pattern buffer is reused for the next look-ahead.
void take_ahead_line()
{
    text_swap(&st.pattern, &st.ahead);
    st.pattern_end = st.ahead_end;
    read_ahead_line();
}

bool is_last_line()
{
    return st.ahead_end == end_of_input;
}

// ---- the runner ----

sed_command *block_end(sed_command *c)
{
    // The answer is kept, because a block that isn't selected is jumped over again on later lines.
    if (c->flags & flag_target_known)
        return c->target;
    int depth = 0;
    for (sed_command *d = c->next; d; d = d->next) {
        // Inner blocks raise the depth, and the brace met at depth 0 is the partner. In `{ { } }`
        // the first closing brace takes the depth from 1 to 0 and the second one is returned.
        if (d->letter == '{')
            depth++;
        else if (d->letter == '}' && depth-- == 0) {
            c->target = d;
            c->flags |= flag_target_known;
            return d;
        }
    }
    fatal_error("unterminated {");
}

// The command after the label, or nullptr for the end of the script.
sed_command *branch_target(sed_command *c)
{
    if (c->flags & flag_target_known)
        return c->target;
    // Without a label target stays null from allocation, which means the end of the script. If a
    // label occurs twice, the first one is taken.
    if (c->text[0]) {
        sed_command *d = st.head;
        while (d && !(d->letter == ':' && strcmp(d->text, c->text) == 0))
            d = d->next;
        if (!d)
            fatal_error("can't find label for jump to '%s'", c->text);
        c->target = d->next;
    }
    c->flags |= flag_target_known;
    return c->target;
}

bool selects(sed_command *c)
{
    bool selected;
    if (c->flags & flag_in_range) {
        selected = true;
        bool goes_on;
        if (c->last_regex)
            goes_on = !pattern_matches(c->last_regex);
        else if (c->last_line == line_last)
            goes_on = !is_last_line();
        else
            goes_on = c->last_line > st.line_number;
        if (!goes_on)
            c->flags &= ~flag_in_range;
    } else {
        bool two = c->flags & flag_two_addresses;
        if (c->first_regex)
            selected = pattern_matches(c->first_regex);
        else if (c->first_line == line_last)
            selected = is_last_line();
        else if (c->first_line == line_used)
            selected = false;
        else if (c->first_line > 0)
            selected = two ? st.line_number >= c->first_line : st.line_number == c->first_line;
        else
            selected = true;
        // Without this a numbered start, which is compared with >=, would open the range again on
        // every line after its end.
        if (selected && c->first_line > 0)
            c->first_line = line_used;
        if (selected && two) {
            bool goes_on;
            if (c->last_regex)
                goes_on = true;
            else if (c->last_line == line_last)
                goes_on = !is_last_line();
            else
                goes_on = c->last_line > st.line_number;
            if (goes_on)
                c->flags |= flag_in_range;
        }
    }
    // Negation is applied last, so that the range moves on in the same way with and without `!`.
    return selected != bool(c->flags & flag_negated);
}

void append_replacement(sed_command *c, const char *text, size_t nmatch)
{
    for (size_t i = 0; i < c->piece_count; i++) {
        const sed_piece &piece = c->pieces[i];
        if (piece.group < 0) {
            // A group the pattern doesn't have, or one that took no part in the match (rm_so is
            // -1), adds nothing to the result.
            text_append(&st.subst, c->literals + piece.offset, piece.len);
        } else if (size_t(piece.group) < nmatch && st.matches[piece.group].rm_so >= 0) {
            const regmatch_t &m = st.matches[piece.group];
            text_append(&st.subst, text + m.rm_so, size_t(m.rm_eo - m.rm_so));
        }
    }
}

// After an empty match one character is copied before the next search; an empty match
// right where the previous match ended is neither replaced nor counted.
bool substitute(sed_command *c)
{
    // Builds the new line in st.subst while the pattern space stays untouched, as the matches are
    // offsets into it; the two are swapped at the end. copied marks how far the old text has been
    // carried over. If nothing was replaced, the pattern space is left as it was.
    sed_regex *rx = regex_in_use(c->sub_regex);
    st.last_used = rx;
    const char *text = st.pattern.data;
    size_t len = st.pattern.len;
    size_t nmatch = rx->exact ? 1 : rx->compiled.re_nsub + 1;
    // st.matches has ten entries, for the whole match and groups 1 to 9.
    if (nmatch > 10)
        nmatch = 10;
    size_t pos = 0, copied = 0;
    uint32_t count = 0;
    size_t previous_end = SIZE_MAX;
    bool replaced = false;
    st.subst.len = 0;
    while (pos <= len && regex_search(rx, text, len, pos, st.matches, nmatch)) {
        size_t so = size_t(st.matches[0].rm_so), eo = size_t(st.matches[0].rm_eo);
        if (so == eo && so == previous_end) {
            if (so >= len)
                break;
            pos = so + 1;
            continue;
        }
        count++;
        if (c->which_match == 0 || c->which_match == count) {
            text_append(&st.subst, text + copied, so - copied);
            append_replacement(c, text, nmatch);
            copied = eo;
            replaced = true;
            if (c->which_match)
                break;
        }
        previous_end = eo;
        if (so == eo) {
            if (so >= len)
                break;
            pos = so + 1;
        } else {
            pos = eo;
        }
    }
    if (!replaced)
        return false;
    text_append(&st.subst, text + copied, len - copied);
    text_swap(&st.pattern, &st.subst);
    return true;
}

void queue_file(const char *name)
{
    size_t len = default_read_limit;
    char *content = read_file_alloc(name, &len);
    if (!content)
        return;
    // An empty file queues nothing; otherwise a blank line would be printed for it.
    if (!len) {
        free(content);
        return;
    }
    // flush_append_queue adds a newline after the text, so the file's own last one is dropped.
    if (content[len - 1] == '\n')
        len--;
    queue_append(content, len, true);
}

cycle_result run_script()
{
    sed_command *c = st.head;
    while (c) {
        if (!selects(c)) {
            // Continues after the matching brace, so the commands inside an unselected block are
            // not even tested and their ranges don't move.
            c = c->letter == '{' ? block_end(c)->next : c->next;
            continue;
        }
        sed_command *next = c->next;
        switch (c->letter) {
        case '=': {
            char buf[24];
            int n = snprintf(buf, sizeof buf, "%" PRId64, st.line_number);
            output_line(&st.out, buf, size_t(n), st.pattern_end);
            break;
        }
        case 'a':
            queue_append(c->text, c->text_len, false);
            break;
        case 'i':
            output_line(&st.out, c->text, c->text_len, end_newline);
            break;
        case 'c':
            if (!(c->flags & flag_in_range))
                output_line(&st.out, c->text, c->text_len, end_newline);
            return cycle_delete;
        case 'b':
            next = branch_target(c);
            break;
        case 't':
            if (st.replaced) {
                st.replaced = false;
                next = branch_target(c);
            }
            break;
        case 'T':
            if (!st.replaced)
                next = branch_target(c);
            break;
        case 'd':
            return cycle_delete;
        case 'D': {
            const char *nl = static_cast<const char *>(memchr(st.pattern.data, '\n', st.pattern.len));
            if (!nl)
                return cycle_delete;
            size_t cut = size_t(nl - st.pattern.data) + 1;
            // The extra byte moves the terminator along with the text.
            memmove(st.pattern.data, st.pattern.data + cut, st.pattern.len - cut + 1);
            st.pattern.len -= cut;
            return cycle_restart;
        }
        case 'g':
            text_set(&st.pattern, st.hold.data, st.hold.len);
            break;
        case 'G':
            text_append(&st.pattern, "\n", 1);
            text_append(&st.pattern, st.hold.data, st.hold.len);
            st.pattern_end = end_newline;
            break;
        case 'h':
            text_set(&st.hold, st.pattern.data, st.pattern.len);
            break;
        case 'H':
            text_append(&st.hold, "\n", 1);
            text_append(&st.hold, st.pattern.data, st.pattern.len);
            break;
        case 'x':
            text_swap(&st.pattern, &st.hold);
            // A hold space never written to has no buffer, so one is made before its terminator is
            // stored. The rest of the runner counts on pattern.data being non-null.
            text_reserve(&st.pattern, 0);
            st.pattern.data[st.pattern.len] = '\0';
            st.pattern_end = end_newline;
            break;
        case 'n':
            // Quits instead of deleting, so process_input still prints the last line unless -n is
            // set.
            if (is_last_line())
                return cycle_quit;
            if (!st.quiet)
                output_pattern(&st.out);
            flush_append_queue();
            take_ahead_line();
            break;
        case 'N':
            if (is_last_line())
                return cycle_quit;
            flush_append_queue();
            // Joins the look-ahead line to the pattern space and takes over its line end. The end
            // must be set before read_ahead_line, which turns a missing newline into a real one
            // when more input follows.
            text_append(&st.pattern, "\n", 1);
            text_append(&st.pattern, st.ahead.data, st.ahead.len);
            st.pattern_end = st.ahead_end;
            read_ahead_line();
            break;
        case 'p':
            output_pattern(&st.out);
            break;
        case 'P': {
            const char *nl = static_cast<const char *>(memchr(st.pattern.data, '\n', st.pattern.len));
            output_line(&st.out, st.pattern.data, nl ? size_t(nl - st.pattern.data) : st.pattern.len, end_newline);
            break;
        }
        case 'q':
            return cycle_quit;
        case 'r':
            queue_file(c->text);
            break;
        case 'w':
            output_pattern(c->output);
            break;
        case 's':
            if (substitute(c)) {
                if (c->flags & flag_print)
                    output_pattern(&st.out);
                st.replaced = true;
                if (c->output)
                    output_pattern(c->output);
            }
            break;
        case 'y':
            for (size_t i = 0; i < st.pattern.len; i++)
                st.pattern.data[i] = char(c->map[static_cast<unsigned char>(st.pattern.data[i])]);
            break;
        default:  // : } l
            break;
        }
        c = next;
    }
    return cycle_end;
}

// One group of inputs: one stream with running line numbers.
void process_input(char **names, int count, FILE *opened, const char *opened_name)
{
    sed_reader *r = &st.input;
    r->names = names;
    r->count = count;
    r->index = 0;
    r->stream = opened;
    r->name = opened_name;
    r->pos = r->len = 0;
    st.line_number = 0;
    st.ahead_end = read_line(&st.ahead);
    while (!st.quit && st.ahead_end != end_of_input) {
        take_ahead_line();
        st.replaced = false;
        cycle_result result;
        while ((result = run_script()) == cycle_restart) {
        }
        if (result != cycle_delete && !st.quiet)
            output_pattern(&st.out);
        flush_append_queue();
        // Set after the final print and the flush, so q still lets the queued texts out.
        if (result == cycle_quit)
            st.quit = true;
    }
    close_input(r);
}

// Runs at exit, so a fatal error in the middle of an edit doesn't leave the temporary copy behind.
void remove_temp_file()
{
    if (st.temp_name) {
        unlink(st.temp_name);
        st.temp_name = nullptr;
    }
}

// Line numbers begin again with each file edited in place, so used-up starts and open ranges of
// the file before must not carry over.
void restore_addresses()
{
    for (sed_command *c = st.head; c; c = c->next) {
        c->first_line = c->first_line_copy;
        c->flags &= ~flag_in_range;
    }
}

// The edited copy is made beside FILE through its descriptor and renamed over the name:
// a symbolic link there is replaced, never written through.
void edit_in_place(char *name)
{
    FILE *in = fopen_or_report(name, "r");
    if (!in) {
        st.open_failed = true;
        return;
    }
    struct stat info;
    fstat_or_die(fileno(in), &info, name);
    char *temp = asprintf_or_die("%sXXXXXX", name);
    int fd = mkstemp_or_die(temp);
    st.temp_name = temp;
    // The owner is set before the mode, because changing the owner can clear the set-user-ID and
    // set-group-ID bits.
    if (fchown(fd, info.st_uid, info.st_gid)) {
        // Not the owner's to give: the copy stays ours, the mode below still applies.
    }
    if (fchmod(fd, info.st_mode & 07777))
        fatal_error_with_errno("can't set the mode of '%s'", temp);
    st.out.stream = fdopen_write_or_die(fd);
    st.out.owes_newline = false;
    restore_addresses();
    // No names are passed: the open stream is the only input, and process_input closes it.
    process_input(nullptr, 0, in, name);
    // The close must succeed before the rename, or an incomplete copy would replace the file.
    if (!close_output(st.out.stream))
        write_error();
    st.out.stream = stdout;
    rename_or_die(temp, name);
    // After the rename the temporary name no longer exists, so the exit handler must not unlink
    // it.
    st.temp_name = nullptr;
    free(temp);
}

FILE *open_w_file_truncating(const char *name)
{
    return open_stream_write_or_die(name);
}

// Script pieces in command-line order: -e and -f each collect a list, their words lie in argv.
int argv_position(char **argv, const char *word)
{
    for (int i = 0; argv[i]; i++)
        if (word >= argv[i] && word <= argv[i] + strlen(argv[i]))
            return i;
    return 0;
}

void add_script_file(const char *name)
{
    FILE *f = open_stream_read_or_die(name);
    while (char *line = read_line_alloc_chomp(f)) {
        st.piece = line;
        sed_add_command(line);
        st.piece = nullptr;
        free(line);
    }
    fclose(f);
}

}  // namespace

void sed_begin_script(bool extended, FILE *(*open_write)(const char *name))
{
    // Clears pointers without freeing them, so an earlier script has to be released first. The
    // calls go in this order: begin, add text or commands, finish, and release at the end.
    memset(&st, 0, sizeof st);
    st.regex_flags = extended ? REG_EXTENDED : 0;
    st.open_write = open_write;
    st.out.stream = stdout;
}

// Takes one line of script and compiles it unless it is to be continued. The line is copied, so
// the caller keeps its own.
void sed_add_command(const char *line)
{
    char *text;
    if (st.pending) {
        text = asprintf_or_die("%s\n%s", st.pending, line);
        free(st.pending);
        st.pending = nullptr;
    } else {
        text = strdup_or_die(line);
    }
    size_t n = strlen(text), backslashes = 0;
    // An odd count means the last backslash escapes the line end. With an even count they escape
    // one another and the command is complete.
    while (backslashes < n && text[n - 1 - backslashes] == '\\')
        backslashes++;
    if (backslashes & 1) {
        text[n - 1] = '\0';
        st.pending = text;
        return;
    }
    st.compiling = text;
    compile_line(text);
    st.compiling = nullptr;
    free(text);
}

// Splits a script text into lines for sed_add_command. An escaped newline doesn't split: it
// replaces its backslash, so the command is passed on in one piece with the newline inside.
void sed_add_script_text(const char *text)
{
    size_t n = strlen(text);
    char *line = static_cast<char *>(malloc_or_die(n + 1));
    st.piece = line;
    size_t o = 0, backslashes = 0;
    // The loop includes the terminating NUL, which hands over the last line even without a
    // newline.
    for (size_t i = 0; i <= n; i++) {
        char ch = text[i];
        if (ch == '\n' && (backslashes & 1)) {
            line[o - 1] = '\n';
            backslashes = 0;
            continue;
        }
        if (ch == '\n' || ch == '\0') {
            line[o] = '\0';
            sed_add_command(line);
            o = 0;
            backslashes = 0;
            continue;
        }
        backslashes = ch == '\\' ? backslashes + 1 : 0;
        line[o++] = ch;
    }
    st.piece = nullptr;
    free(line);
}

void sed_finish_script()
{
    // An empty line completes a command still waiting for its continuation, so a script ending in
    // `a\` is compiled too.
    sed_add_command("");
    if (st.open_blocks)
        fatal_error("unterminated {");
}

// Frees the commands and closes the w files. It also copes with a script abandoned halfway, since
// commands are zeroed when made and free accepts null. Jump targets and c->output are borrowed, so
// they aren't freed through the command.
void sed_release_script()
{
    for (sed_command *c = st.head, *next; c; c = next) {
        next = c->next;
        free_regex(c->first_regex);
        free_regex(c->last_regex);
        free_regex(c->sub_regex);
        free(c->text);
        free(c->literals);
        free(c->pieces);
        free(c->map);
        free(c);
    }
    st.head = st.tail = nullptr;
    for (sed_output *o = st.w_files, *next; o; o = next) {
        next = o->next;
        // Null when the file couldn't be opened, or when applet_sed has already closed it.
        if (o->stream)
            fclose(o->stream);
        free(o->name);
        free(o);
    }
    st.w_files = nullptr;
    free(st.pending);
    free(st.compiling);
    free(st.piece);
    st.pending = st.compiling = st.piece = nullptr;
    st.last_used = nullptr;
}

int applet_sed(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        puts("This is not GNU sed version 4.0");
        return 0;
    }
    sed_begin_script(false, open_w_file_truncating);
    static bool cleanup_registered;
    // The static flag keeps the handler from being registered twice if the applet runs more than
    // once in a process.
    if (!cleanup_registered) {
        atexit(remove_temp_file);
        cleanup_registered = true;
    }
    list_node *scripts = nullptr, *script_files = nullptr;
    option_rules = "e::f::nn";
    uint32_t flags = parse_options(argv, "irne:f:", &scripts, &script_files, &st.quiet);
    bool in_place = flags & 1;
    // Must come before any script text is added, because patterns are compiled as the commands are
    // parsed.
    if (flags & 2)
        st.regex_flags = REG_EXTENDED;
    char **operands = argv + optind;
    // Without -e or -f, the first operand is the script and the files begin after it.
    if (!scripts && !script_files) {
        if (!*operands)
            show_applet_usage_and_exit();
        sed_add_script_text(*operands++);
    }
    while (scripts || script_files) {
        // Takes whichever comes first on the command line. The order of the tests matters: neither
        // list's data is read unless both lists have an entry left.
        bool take_file = !scripts || (script_files && argv_position(argv, static_cast<char *>(script_files->data)) <
                                                          argv_position(argv, static_cast<char *>(scripts->data)));
        if (take_file)
            add_script_file(static_cast<char *>(list_pop_front(&script_files)));
        else
            sed_add_script_text(static_cast<char *>(list_pop_front(&scripts)));
    }
    sed_finish_script();

    st.input.buf = static_cast<char *>(malloc_or_die(65536));
    if (in_place) {
        if (!*operands)
            fatal_error("%s requires an argument", "-i");
        for (; *operands && !st.quit; operands++)
            edit_in_place(*operands);
    } else {
        static char stdin_name[] = "-";
        static char *only_stdin[] = {stdin_name, nullptr};
        if (!*operands)
            operands = only_stdin;
        // Each "-" closes a group; line numbers start again after it.
        while (*operands && !st.quit) {
            int n = 0;
            // With operands `a - b` the groups are `a -` and `b`. A group holds at least one name,
            // so the loop moves forward.
            while (operands[n] && !is_standard_input_name(operands[n]))
                n++;
            if (operands[n])
                n++;
            process_input(operands, n, nullptr, nullptr);
            operands += n;
        }
    }
    bool ok = true;
    for (sed_output *o = st.w_files; o; o = o->next) {
        // Closes the remaining files even after one has failed. The stream is cleared so that
        // sed_release_script doesn't close it again.
        ok &= close_output(o->stream);
        o->stream = nullptr;
    }
    if (!close_output(stdout) || !ok)
        write_error();
    return st.open_failed ? 1 : 0;
}
