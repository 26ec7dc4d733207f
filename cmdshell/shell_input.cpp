// Where the parser's characters come from, the growable word buffer, freeing parse trees and the
// redirection table.
#include "cmdshell/shell.h"
#include "support/core.h"
#include "support/lineedit.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

// Feeds the parser characters from a string, a script stream or a terminal, and holds what is
// built from them. A source carries a take and a peek function chosen by its init function: take
// consumes a character, peek leaves it in place. Unread characters wait behind `pending`, which
// the string functions walk straight through and the stream functions refill from stdio or the
// line editor. Words collect in a buffer that stays null-terminated after each addition, and pipe
// lists are freed recursively through their commands' groups. In the redirection table, an entry's
// first member equals its position.
const shell_redirect_mode shell_redirect_modes[5] = {
    {0, "<", O_RDONLY, 0},
    {1, ">", O_WRONLY | O_CREAT | O_TRUNC, 1},
    {2, ">>", O_WRONLY | O_CREAT | O_APPEND, 1},
    {3, "<>", O_RDWR | O_CREAT, 0},
    {4, "<<", 0, 0},
};

// ---------------------------------------------------------------------------------------------
// String sources

static int string_take(shell_input_source *source)
{
    // The cast keeps bytes from 0x80 up positive; a plain signed char 0xFF would come out as -1
    // and pass for the end of input.
    unsigned char c = static_cast<unsigned char>(*source->pending);
    if (!c) {
        source->last_char = -1;
        return -1;
    }
    source->pending++;
    source->last_char = c;
    return c;
}

// The end of the text peeks as 0 here, while string_take reports it as -1.
static int string_peek(shell_input_source *source)
{
    return static_cast<unsigned char>(*source->pending);
}

// The text is borrowed, not copied, so it must outlive the source. The const_cast only fits the
// member's type: the string functions move the pointer and write nothing through it.
void shell_string_source_init(shell_input_source *source, const char *text)
{
    memset(source, 0, sizeof *source);
    source->pending = const_cast<char *>(text);
    source->last_char = 0;
    source->take = string_take;
    source->peek = string_peek;
}

// Stored text: 0x04 0x01 stands for the input byte 0x03, 0x04 0x02 for 0x04.
static int stored_decode(const char *p, int *width)
{
    unsigned char c = static_cast<unsigned char>(p[0]);
    *width = 1;
    if (c == static_cast<unsigned char>(shell_stored_escape)) {
        // Reading p[1] stays inside the string, because p[0] is not the terminator. An escape byte
        // followed by anything else stands for itself, with width 1.
        if (p[1] == shell_stored_ctl) {
            *width = 2;
            return 0x03;
        }
        if (p[1] == shell_stored_esc) {
            *width = 2;
            return 0x04;
        }
    }
    return c;
}

static int stored_take(shell_input_source *source)
{
    // The end has to be tested before decoding: the terminator would decode as a character of
    // width 1 and move `pending` past the end of the text.
    if (!*source->pending) {
        source->last_char = -1;
        return -1;
    }
    int width;
    int c = stored_decode(source->pending, &width);
    source->pending += width;
    source->last_char = c;
    return c;
}

static int stored_peek(shell_input_source *source)
{
    int width;
    return stored_decode(source->pending, &width);
}

void shell_stored_string_source_init(shell_input_source *source, const char *text)
{
    shell_string_source_init(source, text);
    source->take = stored_take;
    source->peek = stored_peek;
}

// ---------------------------------------------------------------------------------------------
// Stream sources. A peeked character waits in peek_buffer, reached through `pending`.

static bool interactive_stream(shell_input_source *source)
{
    shell_globals *g = shell_state();
    // Another stream run by an interactive shell, such as a script file, is therefore read through
    // stdio and not the line editor.
    return g && g->interactive_fd && source->stream == stdin;
}

// Null bytes in the input are dropped, since `pending` and peek_buffer treat 0 as the end of what
// is waiting.
static int stream_read_char(shell_input_source *source)
{
    int c;
    do
        c = getc_unlocked(source->stream);
    while (c == 0);
    if (c == EOF) {
        // A read broken off by a signal is not the end of the script. The stream's error flag is
        // sticky, so it is cleared before trying again.
        if (ferror(source->stream) && errno == EINTR) {
            clearerr(source->stream);
            return stream_read_char(source);
        }
        source->end_of_input = 1;
        return -1;
    }
    return c;
}

static bool terminal_hung_up(int fd)
{
    struct termios settings;
    return tcgetattr(fd, &settings) < 0 && errno == EIO;
}

// A terminal's lines come through the line editor, with PS1 or PS2 as the prompt.
static bool interactive_fill(shell_input_source *source)
{
    shell_globals *g = shell_state();
    if (!g->edit_options)
        g->edit_options = line_state_new(edit_keep_history | edit_tab_completion);
    for (;;) {
        const char *prompt = source->prompt_level ? g->ps2 : g->ps1;
        int length = read_line_interactive(static_cast<edit_options *>(g->edit_options),
                                           prompt ? prompt : "", g->input_buffer,
                                           sizeof g->input_buffer, -1);
        // The terminal hung up (a read error, or a terminal that no longer answers): the
        // kernel's SIGHUP may come only after that end of input, or never (not our controlling
        // terminal), and the jobs must hear of it all the same.
        if (length < 0 && (errno == EIO || terminal_hung_up(g->interactive_fd)))
            raise(SIGHUP);
        // Has to run before the test below: an untrapped SIGINT sets g->interrupted in there.
        shell_run_pending_traps();
        // Ctrl-C (0) or SIGINT abandons the line; an empty result is read again.
        if (length == 0 || g->interrupted) {
            g->interrupted = 0;
            continue;
        }
        if (length < 0) {
            source->end_of_input = 1;
            source->pending = nullptr;
            return false;
        }
        if (!g->input_buffer[0])
            continue;
        source->pending = g->input_buffer;
        // Lines read after this one are prompted for with PS2, for as long as prompt_level stays
        // set.
        source->prompt_level = 1;
        return true;
    }
}

// Waiting text goes out before end_of_input is looked at, because both can hold at once: a script
// ending in a lone backslash leaves that backslash in peek_buffer with the end already seen. Once
// the text is used up `pending` becomes null, so the next call fetches more.
static int stream_take(shell_input_source *source)
{
    int c;
    if (source->pending && *source->pending) {
        c = static_cast<unsigned char>(*source->pending++);
        if (!*source->pending)
            source->pending = nullptr;
    } else if (source->end_of_input) {
        c = -1;
    } else if (interactive_stream(source)) {
        c = interactive_fill(source) ? static_cast<unsigned char>(*source->pending++) : -1;
        if (c >= 0 && !*source->pending)
            source->pending = nullptr;
    } else {
        c = stream_read_char(source);
    }
    source->last_char = c;
    return c;
}

static int stream_peek(shell_input_source *source)
{
    if (source->pending && *source->pending)
        return static_cast<unsigned char>(*source->pending);
    if (source->end_of_input)
        return -1;
    if (interactive_stream(source))
        return interactive_fill(source) ? static_cast<unsigned char>(*source->pending) : -1;
    int c = stream_read_char(source);
    if (c < 0)
        return -1;
    source->peek_buffer[0] = static_cast<char>(c);
    source->peek_buffer[1] = 0;
    source->pending = source->peek_buffer;
    return c;
}

// Drops backslash-newline pairs at the read position, several in a row if need be, without
// consuming what follows. With a script stream holding backslash, newline, x, both first
// characters are read and dropped, then x is read and parked in peek_buffer for the next take or
// peek.
void shell_source_skip_continuations(shell_input_source *source)
{
    for (;;) {
        char *p = source->pending;
        if (p && p[0] == '\\' && p[1] == '\n') {
            source->pending = p + 2;
            if (source->stream && !*source->pending)
                source->pending = nullptr;
            continue;
        }
        // Only a script stream needs reading ahead here; a terminal's line holds its newline.
        if (!source->stream || interactive_stream(source) || source->end_of_input)
            return;
        // Something other than a lone backslash is waiting, so no continuation can start here. A
        // lone backslash may be a peeked one whose successor has not been read yet.
        if (p && *p && !(p[0] == '\\' && !p[1]))
            return;
        int c = p && *p ? '\\' : stream_read_char(source);
        if (c != '\\') {
            if (c >= 0) {
                source->peek_buffer[0] = static_cast<char>(c);
                source->peek_buffer[1] = 0;
                source->pending = source->peek_buffer;
            }
            return;
        }
        int next = stream_read_char(source);
        if (next == '\n') {
            source->pending = nullptr;
            continue;
        }
        source->peek_buffer[0] = '\\';
        // Both characters were read from the stream, so both must wait. At the end of input the
        // second becomes the terminator and the backslash stands alone.
        source->peek_buffer[1] = static_cast<char>(next < 0 ? 0 : next);
        source->peek_buffer[2] = 0;
        source->pending = source->peek_buffer;
        return;
    }
}

void shell_stream_source_init(shell_input_source *source, FILE *stream)
{
    memset(source, 0, sizeof *source);
    source->stream = stream;
    source->take = stream_take;
    source->peek = stream_peek;
}

// ---------------------------------------------------------------------------------------------
// Word buffers

void shell_word_init(shell_word_buffer *word)
{
    memset(word, 0, sizeof *word);
    word->data = static_cast<char *>(malloc_or_die(1));
    word->data[0] = 0;
}

// Makes room for that many more characters; capacity leaves out the terminator, hence the extra
// byte allocated. The step is twice the room but at least 128: an empty word asked for 1 gets
// capacity 128 in 129 bytes, one asked for 100 gets 200.
void shell_word_grow(shell_word_buffer *word, int room)
{
    if (word->length + room <= word->capacity)
        return;
    int step = 2 * room;
    if (step < 128)
        step = 128;
    word->capacity += step;
    word->data = static_cast<char *>(realloc_or_die(word->data, word->capacity + 1));
}

void shell_word_add(shell_word_buffer *word, int ch)
{
    if (word->length + 1 > word->capacity)
        shell_word_grow(word, 1);
    word->data[word->length++] = static_cast<char>(ch);
    word->data[word->length] = 0;
}

static bool glob_char(int ch)
{
    return ch == '*' || ch == '?' || ch == '[' || ch == '\\' || ch == '{' || ch == '}';
}

// Escapes pattern characters only if the word carries shell_expand_escape_glob: a quoted * is then
// stored as \* and otherwise as a plain *. shell_word_add_escaped does so whatever the flags.
void shell_word_add_quoted(shell_word_buffer *word, int ch)
{
    if ((word->flags & shell_expand_escape_glob) && glob_char(ch))
        shell_word_add(word, '\\');
    shell_word_add(word, ch);
}

void shell_word_add_escaped(shell_word_buffer *word, int ch)
{
    if (glob_char(ch))
        shell_word_add(word, '\\');
    shell_word_add(word, ch);
}

void shell_word_add_string(shell_word_buffer *word, const char *text)
{
    int n = static_cast<int>(strlen(text));
    shell_word_grow(word, n);
    // Copies the terminator too, which keeps the text terminated even when n is 0.
    memcpy(word->data + word->length, text, n + 1);
    word->length += n;
}

// Keeps the allocation, the capacity and the flags, so the buffer can be filled again under the
// same expansion rules.
void shell_word_reset(shell_word_buffer *word)
{
    word->length = 0;
    word->data[0] = 0;
    word->quoted = 0;
}

void shell_word_release(shell_word_buffer *word)
{
    free(word->data);
    word->data = nullptr;
    word->length = word->capacity = 0;
}

// ---------------------------------------------------------------------------------------------
// Freeing parse trees

static void free_command(shell_command *cmd)
{
    if (cmd->argv) {
        for (char **w = cmd->argv; *w; w++)
            free(*w);
        free(cmd->argv);
    }
    for (shell_redirect *r = cmd->redirects; r;) {
        shell_redirect *next = r->next;
        free(r->name);
        free(r);
        r = next;
    }
    // The command's storage goes away with its pipe, so a function still pointing back at it must
    // forget it.
    if (cmd->defined_function && cmd->defined_function->defining_command == cmd)
        cmd->defined_function->defining_command = nullptr;
    // A body moved into a function is no longer ours; one given back is again.
    shell_free_pipe_list(cmd->group);
}

// Accepts null and SHELL_PARSE_ERROR, so a parser result can be handed over unchecked. Groups are
// freed through free_command, which calls back here.
void shell_free_pipe_list(shell_pipe *list)
{
    while (list && list != SHELL_PARSE_ERROR) {
        shell_pipe *next = list->next;
        for (int i = 0; i < list->command_count; i++)
            free_command(&list->commands[i]);
        free(list->commands);
        free(list->job_text);
        free(list);
        list = next;
    }
}
