// The line editor: one line read from the terminal with Emacs-style editing, an in-memory
// history with recall and reverse search, Tab completion and prompt escapes. Without a
// terminal in echo mode it falls back to a plain line read.
#pragma once
#include <csignal>
#include <cstdint>

enum : int {
    edit_keep_history = 1,
    edit_tab_completion = 2,
};

constexpr int edit_history_max = 999;
constexpr int edit_line_max = 1024;

struct edit_options {
    int flags;
    int history_count;
    int history_index;
    int history_limit;
    char *history[edit_history_max + 1];  // plus a slot for the line being edited
};

// A new record (the caller owns it) with the given flags and the history limit 999.
edit_options *line_state_new(int flags);

// The length of the line in buffer, with its final newline; 0 when it was abandoned with the
// interrupt character; -1 at end of input, on a read error or a time-out (timeout is per key,
// in milliseconds, -1 without limit). options may be null: no history, no completion.
int read_line_interactive(edit_options *options, const char *prompt, char *buffer, int size,
                          int timeout);

// Puts the terminal attributes back and drops the call's state when a long jump (the
// shell's fatal path) left read_line_interactive in the middle; harmless otherwise.
void line_edit_abandon();
// Only the terminal attributes, for a handler of a fatal signal (async-signal-safe).
void line_edit_terminal_back();

// Stores a finished line as the editor does after Enter; false when it was not stored
// (no history flag, empty, or the same as the last line).
bool edit_history_remember(edit_options *options, const char *line);

// The prompt's escapes expanded (a new string); *width is the count of characters shown,
// without those between \[ and \].
char *expand_prompt(const char *prompt, const char *user, const char *home, int line_number,
                    int *width);

enum : int {
    complete_command = 0,
    complete_directory = 1,
    complete_file = 2,
};

// What Tab completes in the first length bytes of text (the text before the cursor): the
// kind, the word with its quoting removed (a new string) and where the typed word starts.
char *completion_word(const char *text, int length, int *kind, int *word_start);

// The sorted names without duplicates that complete word (directories end in '/'); a new
// array of new strings, or null when there is none.
char **completion_matches(const char *word, int kind, int *count);
