/*
 * Reads a configuration stream one logical line at a time and cuts it into tokens in place.
 * cfgfile_next_line gets a joined line from read_logical_line, passes over blank and comment
 * lines, then writes NULs into the buffer and hands out pointers to the pieces. The state owns the
 * stream and both buffers, which are reused from line to line, so tokens last only until the next
 * call. cfgfile_close releases everything.
 */
#include "support/cfgfile.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"

#include <cstdlib>
#include <cstring>
#include <sys/types.h>

cfgfile_state *cfgfile_open_with(const char *path, FILE *(*opener)(const char *))
{
    FILE *stream = opener(path);
    if (!stream)
        return nullptr;
    // The zeroed state matters: getline takes a null pointer with size 0 as a request to allocate,
    // and line_number starts at 0.
    auto *state = static_cast<cfgfile_state *>(zalloc_or_die(sizeof(cfgfile_state)));
    state->stream = stream;
    return state;
}

cfgfile_state *cfgfile_open(const char *path)
{
    return cfgfile_open_with(path, open_input_stream);
}

void cfgfile_close(cfgfile_state *state)
{
    if (!state)
        return;
    fclose(state->stream);
    free(state->line);
    free(state->continuation);
    free(state);
}

// Reads one logical line (backslash continuations joined) into state->line.
static bool read_logical_line(cfgfile_state *state)
{
    ssize_t n = getline(&state->line, &state->line_size, state->stream);
    if (n < 0)
        return false;
    // len is tracked apart from strlen because the line may hold NUL bytes.
    size_t len = size_t(n);
    for (;;) {
        state->line_number++;
        if (len && state->line[len - 1] == '\n')
            state->line[--len] = '\0';
        if (!len || state->line[len - 1] != '\\')
            break;
        state->line[--len] = '\0';
        ssize_t m = getline(&state->continuation, &state->continuation_size, state->stream);
        // A backslash on the last line has nothing to join; it stays removed and the line is used
        // as it is.
        if (m < 0)
            break;
        if (len + size_t(m) + 1 > state->line_size) {
            state->line_size = len + size_t(m) + 1;
            state->line = static_cast<char *>(realloc_or_die(state->line, state->line_size));
        }
        // The extra byte copies getline's terminator. The loop then strips the newline of the
        // joined part and looks for another backslash.
        memcpy(state->line + len, state->continuation, size_t(m) + 1);
        len += size_t(m);
    }
    state->nul_in_line = memchr(state->line, '\0', len) != nullptr;
    return true;
}

// strchr would find the terminator for a NUL, hence the test of ch.
static bool is_delimiter(char ch, const char *delimiters)
{
    return ch && strchr(delimiters, ch);
}

int cfgfile_next_line(cfgfile_state *state, char **tokens, unsigned flags, const char *delimiters)
{
    if (!state)
        return 0;
    unsigned max = flags & 0xff;
    unsigned min = (flags >> 8) & 0xff;
    // The first delimiter is the comment character and the rest are separators; a NUL in first
    // place turns comments off.
    char comment = delimiters[0];
    const char *separators = delimiters + 1;
    for (;;) {
        // Cleared for each line, so tokens beyond the count are null and nothing remains from a
        // line that was skipped.
        memset(tokens, 0, max * sizeof(char *));
        if (!read_logical_line(state))
            return 0;
        char *cursor = state->line;
        if (flags & cfg_trim)
            cursor += strspn(cursor, separators);
        if (!*cursor || *cursor == comment)
            continue;

        unsigned count = 0;
        while (count < max && *cursor && !(comment && *cursor == comment)) {
            tokens[count] = cursor;
            // The last allowed token takes the rest of the line up to a comment, separators
            // included. With at most 2 tokens and cfg_normal, "a b c # x" gives "a" and "b c".
            if (count + 1 == max && (flags & cfg_greedy)) {
                char *end = comment ? strchrnul(cursor, comment) : cursor + strlen(cursor);
                if (flags & cfg_trim)
                    while (end > cursor && is_delimiter(end[-1], separators))
                        end--;
                *end = '\0';
                count++;
                break;
            }
            char *end = cursor;
            while (*end && !(comment && *end == comment) && !is_delimiter(*end, separators))
                end++;
            count++;
            if (!*end) {
                cursor = end;
            } else if (*end == comment) {
                *end = '\0';
                // cursor stays on the new NUL, which ends the outer loop; after a separator it
                // moves past it instead.
                cursor = end;
            } else {
                *end = '\0';
                cursor = end + 1;
                // Without collapsing, two separators in a row yield an empty token between them.
                if (flags & cfg_collapse)
                    cursor += strspn(cursor, separators);
            }
        }
        // A short line is reported and passed over unless cfg_die_on_short is set. For a joined
        // line the number is that of its last physical line.
        if (count < min) {
            report_error("bad line %u: %d tokens found, %d needed", state->line_number, int(count),
                         int(min));
            if (flags & cfg_die_on_short)
                fatal_exit();
            continue;
        }
        return int(count);
    }
}
