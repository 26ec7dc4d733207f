// The line editor. The frames of a call own nothing with a destructor: a fatal error inside
// it may long-jump out (the shell), and line_edit_abandon then puts the terminal back.
#include "support/lineedit.h"

#include "support/accounts.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/keys.h"
#include "support/numbers.h"
#include "support/strings.h"
#include "support/sysinfo.h"
#include "support/wrappers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The state of one read_line_interactive call. line is the caller's buffer and is not freed here,
// while prompt, user, home and matches are heap memory that free_state releases. cursor and length
// are offsets into line; cursor_column and cursor_row are screen positions.
struct edit_state {
    edit_options *options;
    int width;
    struct sigaction previous_winch;
    int cursor_column;
    int cursor_row;
    int prompt_width;
    int cursor;
    int length;
    int size;
    char *line;
    char *prompt;
    int line_number;
    char *user;
    char *home;
    char **matches;
    int match_count;
    char key_buffer[key_buffer_size];
    int timeout;
    bool last_key_was_tab;
    struct termios saved_terminal;
};

// Set from the switch to raw mode until just before the terminal is put back. It lets the exit
// hook and line_edit_abandon find the running edit, and a nested call is refused while it is set.
edit_state *current_edit;
// The handler only sets this flag; next_key does the redraw, because stdio must not be used inside
// a signal handler.
volatile sig_atomic_t window_changed;
// Lines accepted in this process: the prompt's \! shows the number of the line being typed.
int accepted_lines = 1;

// Completion writes a backslash before each of these, and completion_word takes it off again when
// the word is completed further.
constexpr const char quotable_characters[] = " `\"#$%^&*()=+{}[]:;'|\\<>";
constexpr int search_text_max = 127;

// A growing string of the editor's own.
struct text_builder {
    char *text;
    int length;
    int capacity;
};

// Keeps a NUL behind the text after each addition. Growth asks for twice the need: 5 bytes added
// to an empty builder allocate (0 + 5 + 1) * 2 = 12.
void text_add(text_builder *b, const char *s, int n)
{
    if (b->length + n + 1 > b->capacity) {
        b->capacity = (b->length + n + 1) * 2;
        b->text = static_cast<char *>(realloc_or_die(b->text, b->capacity));
    }
    memcpy(b->text + b->length, s, n);
    b->length += n;
    b->text[b->length] = 0;
}

void text_add_char(text_builder *b, char c)
{
    text_add(b, &c, 1);
}

void text_add_string(text_builder *b, const char *s)
{
    text_add(b, s, static_cast<int>(strlen(s)));
}

// A builder that received nothing still has a null pointer, so an empty string is allocated: the
// caller can free the result either way.
char *text_finish(text_builder *b)
{
    if (!b->text)
        return strdup_or_die("");
    return b->text;
}

void on_window_change(int)
{
    window_changed = 1;
}

// Screen output. The cursor's column and row are kept relative to the prompt's first row.

void put_char(edit_state *st, char c)
{
    putchar_unlocked(c);
    // The row break is written out at the right edge, so the tracked position does not depend on
    // when the terminal itself would wrap. At width 80, a character put in column 79 leaves the
    // cursor at column 0 of the next row.
    if (++st->cursor_column >= st->width) {
        fputs("\r\n", stdout);
        st->cursor_column = 0;
        st->cursor_row++;
    }
}

void put_line_from(edit_state *st, int from)
{
    for (int i = from; i < st->length; i++)
        put_char(st, st->line[i]);
}

void bell()
{
    putchar_unlocked(7);
}

// Moves the screen cursor n cells to the left, over row borders if needed. It changes only the
// screen position; st->cursor is the caller's to set.
void move_back(edit_state *st, int n)
{
    if (n <= 0)
        return;
    if (n <= st->cursor_column) {
        if (n <= 4) {
            for (int i = 0; i < n; i++)
                putchar_unlocked('\b');
        } else {
            printf("\033[%dD", n);
        }
        st->cursor_column -= n;
        return;
    }
    // Cells are counted from the prompt's first column. At width 80, row 2, column 5 is cell 165;
    // 20 back is cell 145, which is row 1, column 65, so the cursor goes up one row and then right
    // 65.
    int target = st->cursor_row * st->width + st->cursor_column - n;
    if (target < 0)
        target = 0;
    int row = target / st->width, column = target % st->width;
    printf("\r\033[%dA", st->cursor_row - row);
    if (column)
        printf("\033[%dC", column);
    st->cursor_row = row;
    st->cursor_column = column;
}

// Derives the position from the prompt's visible width: 100 cells on an 80-column terminal end at
// row 1, column 20.
void place_after_prompt(edit_state *st)
{
    st->cursor_row = st->prompt_width / st->width;
    st->cursor_column = st->prompt_width % st->width;
}

// Prompt and line from the prompt's first row, then back to leave the cursor at new_cursor.
void redraw_at(edit_state *st, int new_cursor)
{
    // cursor_row must describe what is on the screen now, since it tells how far up the prompt
    // starts. Code that has left the old prompt behind sets it to 0 before the redraw.
    if (st->cursor_row > 0)
        printf("\033[%dA", st->cursor_row);
    putchar_unlocked('\r');
    fputs(st->prompt, stdout);
    place_after_prompt(st);
    put_line_from(st, 0);
    // Clearing after the text is written removes what is left of a longer line shown before.
    fputs("\033[J", stdout);
    move_back(st, st->length - new_cursor);
    st->cursor = new_cursor;
}

// Going forward prints the characters again, so that row breaks are counted in put_char as they
// are for typed text.
void move_to(edit_state *st, int position)
{
    if (position < st->cursor) {
        move_back(st, st->cursor - position);
    } else {
        while (st->cursor < position)
            put_char(st, st->line[st->cursor++]);
    }
    st->cursor = position;
}

// Leaves the edited text for output below it. Going to the end first keeps the later rows of a
// long line from being overwritten. When the text exactly filled its last row, put_char has
// already gone to the next one, so no newline is sent.
void new_line(edit_state *st)
{
    move_to(st, st->length);
    if (st->cursor_column != 0)
        putchar_unlocked('\n');
    st->cursor_column = 0;
    st->cursor_row = 0;
}

// Removes [from, to) and shows the rest of the line in its new place.
void delete_range(edit_state *st, int from, int to)
{
    if (from >= to)
        return;
    // This must come before the memmove, because a forward move prints characters from the line as
    // it still is. Deleting [2, 4) of "abcdef" then leaves "abef", prints "ef", clears the rest
    // and steps back 2.
    move_to(st, from);
    memmove(st->line + from, st->line + to, st->length - to);
    st->length -= to - from;
    st->line[st->length] = 0;
    put_line_from(st, from);
    fputs("\033[J", stdout);
    move_back(st, st->length - from);
}

void insert_char(edit_state *st, char c)
{
    // Two bytes stay free for the newline and the NUL added on acceptance: with size 10 the ninth
    // character is dropped.
    if (st->length >= st->size - 2)
        return;
    memmove(st->line + st->cursor + 1, st->line + st->cursor, st->length - st->cursor);
    st->line[st->cursor] = c;
    st->length++;
    st->line[st->length] = 0;
    // Prints the new character together with the shifted tail, then steps back over the tail
    // alone.
    put_line_from(st, st->cursor);
    st->cursor++;
    move_back(st, st->length - st->cursor);
}

// Replaces the line (cut so that it never exceeds size - 2) and redraws it.
void load_line(edit_state *st, const char *text, int new_cursor)
{
    // A null text, such as an unused history slot, counts as an empty line.
    int n = text ? static_cast<int>(strlen(text)) : 0;
    if (n > st->size - 2)
        n = st->size - 2;
    if (n)
        memcpy(st->line, text, n);
    st->line[n] = 0;
    st->length = n;
    // A negative position, or one past the cut text, means the end of the line.
    redraw_at(st, new_cursor < 0 || new_cursor > n ? n : new_cursor);
}

bool is_word_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_space_char(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Bytes from 127 up are neither punctuation nor space here, so the word moves treat them as part
// of a word.
bool is_punct_char(unsigned char c)
{
    return c > ' ' && c < 127 && !is_word_char(c);
}

// Skips separators first and the word after them, so it stops just behind a word: in "ls -l dir"
// it goes from 2 to 5.
int word_forward_position(const edit_state *st)
{
    int i = st->cursor;
    const unsigned char *l = reinterpret_cast<const unsigned char *>(st->line);
    while (i < st->length && (is_space_char(l[i]) || is_punct_char(l[i])))
        i++;
    while (i < st->length && !is_space_char(l[i]) && !is_punct_char(l[i]))
        i++;
    return i;
}

// The mirror of word_forward_position: it stops on the first character of a word, so at the end of
// "ls -l" it gives 4, behind the dash.
int word_back_position(const edit_state *st)
{
    int i = st->cursor;
    const unsigned char *l = reinterpret_cast<const unsigned char *>(st->line);
    while (i > 0 && (is_space_char(l[i - 1]) || is_punct_char(l[i - 1])))
        i--;
    while (i > 0 && !is_space_char(l[i - 1]) && !is_punct_char(l[i - 1]))
        i--;
    return i;
}

// Ctrl-W: whitespace first, then everything else.
int space_word_back_position(const edit_state *st)
{
    // Punctuation belongs to the word here: at the end of "ls -l" the result is 3, where
    // word_back_position gives 4.
    int i = st->cursor;
    const unsigned char *l = reinterpret_cast<const unsigned char *>(st->line);
    while (i > 0 && is_space_char(l[i - 1]))
        i--;
    while (i > 0 && !is_space_char(l[i - 1]))
        i--;
    return i;
}

// History.

bool history_on(const edit_state *st)
{
    return st->options && (st->options->flags & edit_keep_history);
}

// Steps through the history by -1 or 1. Index history_count is the slot behind the newest entry;
// it holds the line being typed, so going up and down again brings that line back.
bool history_move(edit_state *st, int step)
{
    edit_options *o = st->options;
    if (!history_on(st) || (step < 0 && o->history_index <= 0) ||
        (step > 0 && o->history_index >= o->history_count)) {
        bell();
        return false;
    }
    // The line is stored in the slot being left, so edits to an old entry are still there on
    // return. An emptied line is not stored and leaves the entry as it was.
    if (st->length) {
        free(o->history[o->history_index]);
        o->history[o->history_index] = strndup_or_die(st->line, st->length);
    }
    o->history_index += step;
    load_line(st, o->history[o->history_index], -1);
    return true;
}

// Key input with the call's time-out, which SIGWINCH and other signals do not shorten.
int64_t next_key(edit_state *st);

// Reverse incremental search; returns the key that ended it.
int64_t reverse_search(edit_state *st)
{
    edit_options *o = st->options;
    char text[search_text_max + 1];
    int text_length = 0;
    text[0] = 0;
    // The call's own prompt is set aside and the field cleared, so that the free at the top of the
    // loop releases search prompts only.
    char *call_prompt = st->prompt;
    int call_prompt_width = st->prompt_width;
    st->prompt = nullptr;
    int64_t key;
    for (;;) {
        free(st->prompt);
        st->prompt = asprintf_or_die("(reverse-i-search)'%s': ", text);
        st->prompt_width = static_cast<int>(strlen(st->prompt));
        redraw_at(st, st->cursor);
        fflush(stdout);
        key = next_key(st);
        int start;
        bool appended = false;
        int index = o ? o->history_index : 0;
        // Ctrl-R goes on to an older entry. The other keys search again from the entry now shown,
        // since it may still match the changed text.
        if (key == 18) {
            start = index - 1;
        } else if (key == 8 || key == 127) {
            if (text_length)
                text[--text_length] = 0;
            start = index;
        } else if (key >= 32 && key <= 255) {
            if (text_length < search_text_max) {
                text[text_length++] = static_cast<char>(key);
                text[text_length] = 0;
                appended = true;
            }
            start = index;
        } else {
            break;
        }
        int count = o ? o->history_count : 0;
        // Before the first hit the index can be history_count, one behind the newest entry, so the
        // start is pulled back to a real one. With no options the count is 0 and start becomes -1,
        // so the loop never touches o.
        if (start > count - 1)
            start = count - 1;
        int hit = -1;
        const char *at = nullptr;
        for (int i = start; i >= 0; i--) {
            // An empty search text matches any stored entry, so Ctrl-R without text walks back one
            // entry at a time.
            if (o->history[i] && (at = strstr(o->history[i], text))) {
                hit = i;
                break;
            }
        }
        if (hit >= 0) {
            o->history_index = hit;
            int n = static_cast<int>(strlen(o->history[hit]));
            if (n > st->size - 2)
                n = st->size - 2;
            memcpy(st->line, o->history[hit], n);
            st->line[n] = 0;
            st->length = n;
            int position = static_cast<int>(at - o->history[hit]);
            // The cursor goes to the start of the match, or to the end if the line was cut before
            // it. Only the offset changes here: the redraw at the top of the loop relies on
            // cursor_row, which still describes the screen.
            st->cursor = position > n ? n : position;
        } else {
            // A character that leads to no match is taken out again, and the line shown stays as
            // it was.
            if (appended)
                text[--text_length] = 0;
            bell();
        }
    }
    free(st->prompt);
    st->prompt = call_prompt;
    st->prompt_width = call_prompt_width;
    redraw_at(st, st->cursor);
    return key;
}

// Completion.

void free_matches(edit_state *st)
{
    for (int i = 0; i < st->match_count; i++)
        free(st->matches[i]);
    free(st->matches);
    st->matches = nullptr;
    st->match_count = 0;
}

void add_quoted(text_builder *b, const char *s, int n)
{
    for (int i = 0; i < n; i++) {
        if (s[i] && strchr(quotable_characters, s[i]))
            text_add_char(b, '\\');
        text_add_char(b, s[i]);
    }
}

// Prints the matches in columns that read downwards, then draws the prompt and line again below.
// Seven matches in 3 columns make 3 rows, and the first row shows numbers 0, 3 and 6.
void list_matches(edit_state *st)
{
    int longest = 0;
    for (int i = 0; i < st->match_count; i++) {
        int n = static_cast<int>(strlen(st->matches[i]));
        if (n > longest)
            longest = n;
    }
    int column_width = longest + 2;
    int columns = st->width / column_width;
    if (columns < 2)
        columns = 1;
    int rows = (st->match_count + columns - 1) / columns;
    // new_line moves the cursor to the end of the line, so its place is kept for the redraw.
    int saved_cursor = st->cursor;
    new_line(st);
    for (int r = 0; r < rows; r++) {
        for (int c = 0;; c++) {
            int i = c * rows + r;
            int next = i + rows;
            if (next >= st->match_count || c + 1 >= columns) {
                printf("%s\n", st->matches[i]);
                break;
            }
            printf("%s%-*s", st->matches[i],
                   column_width - static_cast<int>(strlen(st->matches[i])), "");
        }
    }
    // The list now stands between the old prompt and the cursor, so the redraw must begin on the
    // current row and not go up.
    st->cursor_row = 0;
    st->cursor_column = 0;
    redraw_at(st, saved_cursor);
}

// Completes the word before the cursor. One match replaces the word, several extend it to their
// common start, and none rings the bell.
void complete(edit_state *st)
{
    if (!st->options || !(st->options->flags & edit_tab_completion))
        return;
    // A second Tab in a row lists the matches kept from the first one without searching again.
    if (st->last_key_was_tab) {
        if (st->match_count)
            list_matches(st);
        return;
    }
    st->last_key_was_tab = true;
    free_matches(st);
    int kind, start;
    char *word = completion_word(st->line, st->cursor, &kind, &start);
    st->matches = completion_matches(word, kind, &st->match_count);
    // The matches are bare names without their directory, so the directory part is taken from the
    // typed word and put before them.
    const char *slash = strrchr(word, '/');
    int directory_length = slash ? static_cast<int>(slash - word) + 1 : 0;
    text_builder replacement = {nullptr, 0, 0};
    if (st->match_count == 0) {
        bell();
    } else if (st->match_count == 1) {
        const char *match = st->matches[0];
        int n = static_cast<int>(strlen(match));
        add_quoted(&replacement, word, directory_length);
        add_quoted(&replacement, match, n);
        // A directory match ends in a slash and gets no space, so that the next Tab can go on
        // inside it.
        if (match[n - 1] != '/')
            text_add_char(&replacement, ' ');
        // The word is complete, so another Tab starts a new search where it would otherwise list
        // this single match.
        st->last_key_was_tab = false;
    } else {
        bell();
        const char *first = st->matches[0];
        int common = static_cast<int>(strlen(first));
        // Shrinks common to the length shared by all matches: "report" and "remote" leave 2. When
        // it reaches 0 the builder stays empty and the line is not changed.
        for (int i = 1; i < st->match_count; i++) {
            int j = 0;
            while (j < common && st->matches[i][j] == first[j])
                j++;
            common = j;
        }
        if (common) {
            add_quoted(&replacement, word, directory_length);
            add_quoted(&replacement, first, common);
        }
    }
    free(word);
    if (replacement.text) {
        int tail = st->length - st->cursor;
        int new_length = start + replacement.length + tail;
        if (new_length > st->size - 2) {
            bell();
        } else {
            // The tail must move before the replacement is copied, which may be longer than the
            // word and would overwrite it.
            memmove(st->line + start + replacement.length, st->line + st->cursor, tail);
            memcpy(st->line + start, replacement.text, replacement.length);
            st->length = new_length;
            st->line[new_length] = 0;
            redraw_at(st, start + replacement.length);
        }
        free(replacement.text);
    }
}

int64_t next_key(edit_state *st)
{
    // The end of the wait is fixed once, so retries after signals do not prolong it either. A
    // negative time-out has no deadline and is handed on unchanged.
    uint64_t deadline = st->timeout >= 0 ? clock_msec() + st->timeout : 0;
    for (;;) {
        if (window_changed) {
            // The flag is cleared before the size is read, so a further change during the redraw
            // sets it again.
            window_changed = 0;
            unsigned width;
            get_terminal_size(0, &width, nullptr);
            st->width = width ? static_cast<int>(width) : 80;
            redraw_at(st, st->cursor);
        }
        fflush(stdout);
        int timeout = st->timeout;
        if (timeout >= 0) {
            uint64_t now = clock_msec();
            timeout = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        int64_t key = read_key_code(0, st->key_buffer, timeout);
        // Going round again lets a window change be drawn before the wait continues with the time
        // that is left.
        if (key == -1 && errno == EINTR)
            continue;
        return key;
    }
}

void lookup_account(edit_state *st)
{
    struct passwd *pw = passwd_by_uid(geteuid());
    st->user = strdup_or_die(pw && pw->pw_name ? pw->pw_name : "");
    st->home = strdup_or_die(pw && pw->pw_dir ? pw->pw_dir : "");
}

void show_prompt(edit_state *st, const char *prompt)
{
    st->prompt = expand_prompt(prompt ? prompt : "", st->user, st->home, accepted_lines,
                               &st->prompt_width);
    fputs(st->prompt, stdout);
    fflush(stdout);
}

void free_state(edit_state *st)
{
    free_matches(st);
    free(st->prompt);
    free(st->user);
    free(st->home);
    free(st);
}

void leave_terminal(edit_state *st)
{
    tcsetattr(0, TCSANOW, &st->saved_terminal);
    sigaction(SIGWINCH, &st->previous_winch, nullptr);
    fflush(stdout);
}

void restore_at_exit()
{
    line_edit_abandon();
}

// The plain read when there is no terminal in echo mode to edit on.
int read_line_plain(edit_state *st, const char *prompt, char *buffer, int size)
{
    show_prompt(st, prompt);
    if (!fgets(buffer, size, stdin)) {
        // With the result -1, errno 0 stands for end of input, while after a read error it keeps
        // the cause.
        if (!ferror(stdin))
            errno = 0;
        return -1;
    }
    // The newline that fgets leaves in the buffer is counted, as it is in the result of an edited
    // line.
    return static_cast<int>(strlen(buffer));
}

}  // namespace

edit_options *line_state_new(int flags)
{
    edit_options *o = static_cast<edit_options *>(zalloc_or_die(sizeof(edit_options)));
    o->flags = flags;
    o->history_limit = edit_history_max;
    return o;
}

bool edit_history_remember(edit_options *o, const char *line)
{
    if (!o || !(o->flags & edit_keep_history))
        return false;
    // history_move may have saved an unfinished line in the slot behind the newest entry, so it is
    // released first.
    free(o->history[o->history_count]);
    o->history[o->history_count] = nullptr;
    // An empty line or a repeat of the newest entry returns here, before accepted_lines rises, so
    // the prompt's number stays the same.
    if (!*line || (o->history_count && !strcmp(o->history[o->history_count - 1], line)))
        return false;
    int limit = o->history_limit > 0 && o->history_limit <= edit_history_max ? o->history_limit
                                                                             : edit_history_max;
    // At the limit the oldest entry makes room: with a limit of 3, adding d to a, b, c leaves b,
    // c, d.
    if (o->history_count >= limit) {
        free(o->history[0]);
        memmove(o->history, o->history + 1, (o->history_count - 1) * sizeof(char *));
        o->history_count--;
    }
    o->history[o->history_count++] = strdup_or_die(line);
    o->history[o->history_count] = nullptr;
    o->history_index = o->history_count;
    accepted_lines++;
    return true;
}

void line_edit_abandon()
{
    edit_state *st = current_edit;
    if (!st)
        return;
    // Cleared first, so that a second call, for example from the exit hook, finds nothing left to
    // release.
    current_edit = nullptr;
    leave_terminal(st);
    free_state(st);
}

// Restores only the terminal settings. The edit stays current, so line_edit_abandon can still
// restore the signal action and free the state later.
void line_edit_terminal_back()
{
    if (edit_state *st = current_edit)
        tcsetattr(0, TCSANOW, &st->saved_terminal);
}

// Edits one line in the caller's buffer, one key per turn of the loop. The result is the length
// with its newline ("ls" gives 3), 0 after the interrupt key, or -1 at end of input, on an error
// or after a time-out, with errno telling which.
int read_line_interactive(edit_options *options, const char *prompt, char *buffer, int size,
                          int timeout)
{
    // The newline and the NUL alone need two bytes.
    if (size < 2 || current_edit) {
        errno = EINVAL;
        return -1;
    }
    edit_state *st = static_cast<edit_state *>(zalloc_or_die(sizeof(edit_state)));
    st->width = 80;
    lookup_account(st);
    struct termios raw;
    if (tcgetattr(0, &st->saved_terminal) || !(st->saved_terminal.c_lflag & ECHO)) {
        int n = read_line_plain(st, prompt, buffer, size);
        free_state(st);
        return n;
    }
    static bool exit_hook;
    if (!exit_hook) {
        exit_hook = true;
        atexit(restore_at_exit);
    }
    st->size = size > edit_line_max ? edit_line_max : size;
    st->options = options;
    st->line = buffer;
    st->timeout = timeout;
    buffer[0] = 0;
    if (history_on(st))
        options->history_index = options->history_count;
    raw = st->saved_terminal;
    // Without ISIG the interrupt key arrives as a byte and is compared with the saved setting
    // below; without ECHO the editor draws each character itself.
    raw.c_lflag &= ~(ICANON | ECHO | ECHONL | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &raw);
    // Set before the prompt is built, because a fatal error there must already find the edit that
    // has to be undone.
    current_edit = st;
    show_prompt(st, prompt);
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = on_window_change;
    sigemptyset(&action.sa_mask);
    window_changed = 0;
    sigaction(SIGWINCH, &action, &st->previous_winch);
    unsigned width;
    get_terminal_size(0, &width, nullptr);
    st->width = width ? static_cast<int>(width) : 80;
    // The prompt was printed before the width was known, so its end position can only be worked
    // out here.
    place_after_prompt(st);

    // Taken from the saved settings, so keys the user has chosen for these functions work here as
    // well.
    const unsigned char interrupt_char = st->saved_terminal.c_cc[VINTR];
    const unsigned char eof_char = st->saved_terminal.c_cc[VEOF];
    // -2 stands for an edit still going on and is never returned.
    int result = -2;
    int64_t key = next_key(st);
    while (result == -2) {
        if (key != '\t')
            st->last_key_was_tab = false;
        if (key == -1) {
            result = -1;
            break;
        }
        // A disabled character is stored as _POSIX_VDISABLE; without that test, typing the byte of
        // the same value would count as an interrupt.
        if (key >= 0 && key == interrupt_char && interrupt_char != _POSIX_VDISABLE) {
            new_line(st);
            // A length of 0 also keeps the dropped line out of the history below.
            st->length = st->cursor = 0;
            buffer[0] = 0;
            result = 0;
            break;
        }
        if (key >= 0 && key == eof_char && eof_char != _POSIX_VDISABLE) {
            if (st->length == 0) {
                errno = 0;
                result = -1;
                break;
            }
            // With text in the line this key deletes the character under the cursor. At the end of
            // the line the range is empty and nothing happens.
            delete_range(st, st->cursor, st->cursor < st->length ? st->cursor + 1 : st->cursor);
            key = next_key(st);
            continue;
        }
        switch (key) {
        case '\n':
        case '\r':
            new_line(st);
            // The 1 counts the newline, which is added to the buffer after the loop.
            result = st->length + 1;
            break;
        case 1:
        case key_home:
            move_to(st, 0);
            break;
        case 2:
        case key_left:
            if (st->cursor > 0)
                move_to(st, st->cursor - 1);
            break;
        case 5:
        case key_end:
            move_to(st, st->length);
            break;
        case 6:
        case key_right:
            if (st->cursor < st->length)
                move_to(st, st->cursor + 1);
            break;
        case 8:
        case 127:
            if (st->cursor > 0)
                delete_range(st, st->cursor - 1, st->cursor);
            break;
        case key_delete:
            if (st->cursor < st->length)
                delete_range(st, st->cursor, st->cursor + 1);
            break;
        case '\t':
            complete(st);
            break;
        case 11:
            // The screen cursor already stands where the line now ends, so clearing from there is
            // enough.
            st->length = st->cursor;
            buffer[st->length] = 0;
            fputs("\033[J", stdout);
            break;
        case 12:
            // After the jump to the top left corner, the clearing at the end of the redraw's text
            // empties the rest of the screen.
            fputs("\033[H", stdout);
            st->cursor_row = 0;
            st->cursor_column = 0;
            redraw_at(st, st->cursor);
            break;
        case 14:
        case key_down:
            history_move(st, 1);
            break;
        case 16:
        case key_up:
            history_move(st, -1);
            break;
        case 21:
            if (st->cursor > 0) {
                int n = st->cursor;
                // Drops what stands before the cursor: "abcdef" with the cursor at 2 becomes
                // "cdef" with the cursor at 0.
                memmove(buffer, buffer + n, st->length - n);
                st->length -= n;
                buffer[st->length] = 0;
                redraw_at(st, 0);
            }
            break;
        case 23:
            delete_range(st, space_word_back_position(st), st->cursor);
            break;
        case 18:
            // The key that ended the search is handled as if typed here, so Enter accepts the line
            // found and an arrow key moves in it.
            key = reverse_search(st);
            continue;
        case key_ctrl_right:
        case key_alt_right:
            move_to(st, word_forward_position(st));
            break;
        case key_ctrl_left:
        case key_alt_left:
            move_to(st, word_back_position(st));
            break;
        case 27: {
            // Alt with a letter arrives as 27 and then the letter in a second call. A following
            // key that is not tested below is dropped.
            int64_t next = next_key(st);
            if (next == -1) {
                result = -1;
                break;
            }
            if (next == 'b')
                move_to(st, word_back_position(st));
            else if (next == 'f')
                move_to(st, word_forward_position(st));
            else if (next == 'd')
                delete_range(st, st->cursor, word_forward_position(st));
            else if (next == 8 || next == 127)
                delete_range(st, word_back_position(st), st->cursor);
            break;
        }
        default:
            if (key >= 32 && key <= 255)
                insert_char(st, static_cast<char>(key));
            break;
        }
        if (result != -2)
            break;
        key = next_key(st);
    }
    // errno carries the reason for a result of -1, and the clean-up below may change it.
    int saved_errno = errno;
    // This runs before the newline is added, so history holds the bare text. A line interrupted by
    // a time-out is remembered too.
    if (st->length)
        edit_history_remember(options, buffer);
    if (result > 0) {
        // There is room because each edit keeps length at size - 2 or less: with size 10 the
        // newline goes to index 8 at most and the NUL to 9.
        buffer[st->length] = '\n';
        buffer[st->length + 1] = 0;
    }
    current_edit = nullptr;
    leave_terminal(st);
    free_state(st);
    errno = saved_errno;
    return result;
}

// Builds the prompt as a new string that the caller frees. Each turn handles one plain character
// or one escape and adds the bytes it produced to the width, unless they are hidden.
char *expand_prompt(const char *prompt, const char *user, const char *home, int line_number,
                    int *width)
{
    text_builder b = {nullptr, 0, 0};
    int counted = 0;
    bool hidden = false;
    char *cwd = nullptr;
    const char *p = prompt;
    while (*p) {
        int before = b.length;
        bool count_it = true;
        char c = *p++;
        // A backslash at the very end has nothing to escape and is copied as it is.
        if (c != '\\' || !*p) {
            text_add_char(&b, c);
        } else {
            char e = *p++;
            switch (e) {
            case 'u':
                text_add_string(&b, user ? user : "");
                break;
            case 'h': {
                char *host = hostname_dup();
                text_add(&b, host, static_cast<int>(strcspn(host, ".")));
                free(host);
                break;
            }
            case '$':
                text_add_char(&b, geteuid() == 0 ? '#' : '$');
                break;
            case 'w':
            case 'W': {
                // The directory is looked up once, even when the prompt names it several times.
                if (!cwd) {
                    // A vanished directory shows as "(unknown)" without a diagnostic.
                    uint8_t saved_targets = log_targets;
                    log_targets = 0;
                    cwd = getcwd_alloc();
                    log_targets = saved_targets;
                    if (!cwd)
                        cwd = strdup_or_die("(unknown)");
                }
                if (e == 'w') {
                    size_t hl = home ? strlen(home) : 0;
                    // The match must end at a path border: with home "/home/a", "/home/a/src"
                    // shows as "~/src", but "/home/ab" stays whole.
                    if (hl && !strncmp(cwd, home, hl) && (cwd[hl] == 0 || cwd[hl] == '/') &&
                        strlen(cwd + hl) <= 4095) {
                        text_add_char(&b, '~');
                        text_add_string(&b, cwd + hl);
                    } else {
                        text_add_string(&b, cwd);
                    }
                } else {
                    const char *slash = strrchr(cwd, '/');
                    // A path whose only slash is the first one is kept whole, so "/" does not
                    // shrink to nothing and "/usr" keeps its slash.
                    text_add_string(&b, slash && slash != cwd ? slash + 1 : cwd);
                }
                break;
            }
            case '!': {
                char number[16];
                snprintf(number, sizeof(number), "%d", line_number);
                text_add_string(&b, number);
                break;
            }
            case 'e':
            case 'E':
                text_add_char(&b, '\033');
                break;
            case 'x':
            case 'X': {
                int value = 0;
                // Takes up to three digits while the value fits a byte: "\x41f" stops at 65,
                // because 65 * 16 + 15 is 1055, and the f is then read as plain text. No digits,
                // or a value of 0, give a question mark.
                for (int i = 0; i < 3; i++) {
                    int digit = hex_digit_value(static_cast<unsigned char>(*p));
                    if (digit < 0 || value * 16 + digit > 255)
                        break;
                    value = value * 16 + digit;
                    p++;
                }
                text_add_char(&b, value ? static_cast<char>(value) : '?');
                break;
            }
            case '[':
            case ']':
                // A bracket that does not change the state, such as a second opening one, is
                // written out as an ordinary character.
                if ((e == '[') != hidden) {
                    hidden = e == '[';
                    count_it = false;
                } else {
                    text_add_char(&b, e);
                }
                break;
            default: {
                const char *q = p - 1;
                char decoded = parse_backslash_escape(&q);
                if (q == p - 1) {
                    // Not an escape: the backslash stands for itself and the character
                    // after it is read normally.
                    text_add_char(&b, '\\');
                    p--;
                } else {
                    // A NUL would end the prompt early while its width still counted.
                    if (decoded)
                        text_add_char(&b, decoded);
                    p = q;
                }
                break;
            }
            }
        }
        // Bytes between \[ and \] are output but not counted, so "\[\e[1m\]$ " has width 2. The
        // cursor arithmetic depends on this count being the visible width.
        if (count_it && !hidden)
            counted += b.length - before;
    }
    free(cwd);
    if (width)
        *width = counted;
    return text_finish(&b);
}

namespace {

// One character of the line with its quoting taken off. The quoted flag stops later passes from
// reading it as a separator, and source lets a replacement cover the opening quote or backslash
// too.
struct quoted_char {
    unsigned char c;
    bool quoted;
    int source;  // where the character's own quoting starts in the line
};

bool unquoted_is(const quoted_char &q, char c)
{
    return !q.quoted && q.c == static_cast<unsigned char>(c);
}

}  // namespace

// Finds the word that ends at the cursor and returns it unquoted, for the caller to free. After
// the quotes are resolved, the passes narrow the text to the last command, an open backquote, the
// last bracket and at last the final word; what precedes that word decides *kind.
char *completion_word(const char *text, int length, int *kind, int *word_start)
{
    quoted_char *q = static_cast<quoted_char *>(malloc_or_die((length + 1) * sizeof(quoted_char)));
    // open_at is the offset of a quote that no character has followed yet; the next character
    // stored takes it as its source. In "cat "my" with the second quote missing, m gets source 4.
    int m = 0, quote = 0, open_at = -1;
    for (int i = 0; i < length;) {
        unsigned char c = text[i];
        // Inside single quotes a backslash is an ordinary character; elsewhere it makes the next
        // one quoted.
        if (quote != '\'' && c == '\\') {
            if (i + 1 < length) {
                q[m++] = {static_cast<unsigned char>(text[i + 1]), true, open_at >= 0 ? open_at : i};
                open_at = -1;
            } else if (open_at < 0) {
                open_at = i;  // a backslash just before the cursor starts the word
            }
            i += 2;
            continue;
        }
        if (!quote && (c == '\'' || c == '"')) {
            quote = c;
            if (open_at < 0)
                open_at = i;
            i++;
            continue;
        }
        if (quote && c == quote) {
            quote = 0;
            i++;
            continue;
        }
        q[m++] = {c, quote != 0, open_at >= 0 ? open_at : i};
        open_at = -1;
        i++;
    }
    // Command separators: everything up to the last one goes.
    int from = 0;
    for (int k = 0; k < m; k++) {
        if (unquoted_is(q[k], ';')) {
            from = k + 1;
        } else if (unquoted_is(q[k], '&')) {
            // In "2>&1" the ampersand belongs to the redirection and does not start a new command.
            if (!(k > 0 && (unquoted_is(q[k - 1], '<') || unquoted_is(q[k - 1], '>'))))
                from = k + 1;
        } else if (unquoted_is(q[k], '|')) {
            // The same holds for the bar in ">|".
            if (!(k > 0 && unquoted_is(q[k - 1], '>')))
                from = k + 1;
        }
    }
    // Backquotes: an open one starts a new command; closed ones are dropped.
    int last_open = -1, ticks = 0;
    for (int k = from; k < m; k++) {
        if (unquoted_is(q[k], '`')) {
            ticks++;
            last_open = k;
        }
    }
    // An odd count means the last backquote is still open: of "echo `ls" only "ls" remains.
    if (ticks % 2)
        from = last_open + 1;
    int n = 0;
    bool inside = false;
    for (int k = from; k < m; k++) {
        if (unquoted_is(q[k], '`')) {
            inside = !inside;
            continue;
        }
        if (!inside)
            q[n++] = q[k];
    }
    from = 0;
    for (int k = 0; k < n; k++) {
        if (unquoted_is(q[k], '(') || unquoted_is(q[k], '{'))
            from = k + 1;
    }
    // Leading spaces go, so that the first space found below marks a finished command name.
    while (from < n && unquoted_is(q[from], ' '))
        from++;
    quoted_char *r = q + from;
    n -= from;
    int first_space = -1, spaces = 0;
    bool redirect = false;
    for (int k = 0; k < n; k++) {
        if (unquoted_is(r[k], ' ')) {
            if (first_space < 0)
                first_space = k;
            spaces++;
        } else if (unquoted_is(r[k], '<') || unquoted_is(r[k], '>')) {
            redirect = true;
        }
    }
    // "ls" alone is completed as a command. "cd sr" has its only space at index 2 and looks for
    // directories; "cd a b" has two spaces and takes any file.
    if (first_space < 0 && !redirect)
        *kind = complete_command;
    else if (first_space == 2 && spaces == 1 && unquoted_is(r[0], 'c') && unquoted_is(r[1], 'd'))
        *kind = complete_directory;
    else
        *kind = complete_file;
    int word = 0;
    for (int k = 0; k < n; k++) {
        if (unquoted_is(r[k], ' ') || unquoted_is(r[k], '<') || unquoted_is(r[k], '>') ||
            unquoted_is(r[k], '|') || unquoted_is(r[k], '&'))
            word = k + 1;
    }
    char *result = static_cast<char *>(malloc_or_die(n - word + 1));
    for (int k = word; k < n; k++)
        result[k - word] = static_cast<char>(r[k].c);
    result[n - word] = 0;
    if (word < n)
        *word_start = r[word].source;
    else if (open_at >= 0)
        *word_start = open_at;  // an opened quote with nothing after it yet
    else
        *word_start = length;
    free(q);
    return result;
}

namespace {

// Adds the names in directory that begin with prefix to the growing array. A directory that cannot
// be opened adds nothing, so one bad PATH element does not stop the others.
void collect_from(const char *directory, const char *prefix, int kind, char ***matches, int *count)
{
    DIR *dir = opendir(directory);
    if (!dir)
        return;
    size_t prefix_length = strlen(prefix);
    struct dirent *entry;
    while ((entry = readdir(dir))) {
        const char *name = entry->d_name;
        if (strncmp(name, prefix, prefix_length))
            continue;
        // The two dot entries are offered only after at least one dot has been typed.
        if (!prefix_length && (!strcmp(name, ".") || !strcmp(name, "..")))
            continue;
        char *path = join_path(directory, name);
        struct stat st;
        // stat follows links, so a link to a directory counts as one and gets the slash. The lstat
        // below keeps a link whose target is gone.
        bool exists = stat(path, &st) == 0;
        bool is_directory = exists && S_ISDIR(st.st_mode);
        if (!exists)
            exists = lstat(path, &st) == 0;
        free(path);
        if (!exists || (kind == complete_directory && !is_directory))
            continue;
        *matches = static_cast<char **>(grow_array(*matches, array_shape(sizeof(char *), 4), *count));
        (*matches)[(*count)++] = is_directory ? asprintf_or_die("%s/", name) : strdup_or_die(name);
    }
    closedir(dir);
}

}  // namespace

// Returns the sorted names without repeats, or null when there are none. The caller frees each
// name and the array.
char **completion_matches(const char *word, int kind, int *count)
{
    char **matches = nullptr;
    *count = 0;
    const char *slash = strrchr(word, '/');
    if (slash) {
        // The slash stays in the directory part, so that "/et" searches "/" and not an empty path.
        char *directory = strndup_or_die(word, slash - word + 1);
        collect_from(directory, slash + 1, kind, &matches, count);
        free(directory);
    } else if (kind == complete_command) {
        const char *path = getenv("PATH");
        if (!path || !*path || !strcmp(path, ":")) {
            collect_from(".", word, kind, &matches, count);
        } else {
            char *copy = strdup_or_die(path);
            size_t total = strlen(copy);
            if (total && copy[total - 1] == ':')
                copy[total - 1] = 0;  // an empty last element is dropped
            char *element = copy;
            for (;;) {
                char *colon = strchr(element, ':');
                if (colon)
                    *colon = 0;
                // An empty element inside PATH stands for the current directory.
                collect_from(*element ? element : ".", word, kind, &matches, count);
                if (!colon)
                    break;
                element = colon + 1;
            }
            free(copy);
        }
    } else {
        collect_from(".", word, kind, &matches, count);
    }
    if (!*count) {
        free(matches);
        return nullptr;
    }
    // Sorting puts equal names side by side, so comparing with the last one kept is enough. A
    // command found in two PATH directories is listed once, which also lets it count as a single
    // match.
    sort_string_array(matches, *count);
    int kept = 1;
    for (int i = 1; i < *count; i++) {
        if (strcmp(matches[i], matches[kept - 1]))
            matches[kept++] = matches[i];
        else
            free(matches[i]);
    }
    *count = kept;
    return matches;
}
