// vi: the state shared by the three units (buffer and screen, normal mode, ex commands).
#pragma once
#include "support/keys.h"

#include <sys/types.h>
#include <termios.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

enum : uint8_t { vi_opt_autoindent = 1, vi_opt_showmatch = 2, vi_opt_ignorecase = 4, vi_opt_flash = 8 };
enum : uint8_t { vi_readonly_file = 1, vi_readonly_mode = 2 };
enum : uint8_t { vi_mode_command = 0, vi_mode_insert = 1, vi_mode_replace = 2 };
enum : int { vi_reg_unnamed = 26, vi_reg_undo = 27, vi_register_count = 28 };
// Returned by vi_get_key while a ^C waits for the key loop: every reader gives up on it.
constexpr int vi_key_interrupt = -300;
constexpr int vi_record_max = 128;
constexpr int vi_line_max = 128;
constexpr int vi_status_max = 200;

// A screen cell: the bytes written for it; the right half of a wide character holds none.
struct vi_cell {
    uint8_t length;
    char bytes[7];
};

struct vi_register {
    char *data;
    size_t length;
};

struct vi_state {
    char *text, *end, *dot;  // the text runs from text to end (end is past the last newline)
    // While keys are typed, the text a few screens past the cursor waits at tail..tail_end, so
    // that a key moves only what lies between; every reader stops at end, before it.
    char *tail, *tail_end;
    size_t capacity;
    uint8_t options, readonly, editing, mode;
    long modified_count, last_counted;
    int file_count, file_index;
    char **files;
    int count;
    int rows, columns;
    bool size_query_failed;
    int cursor_row, cursor_column, offset;
    int pending_status;  // 0 none, else 1 plus the invisible bytes of the message
    char *shown_status;  // the status line last written (vi_status_max bytes)
    char *current_file;
    char *screen_begin;
    vi_cell *screen;  // rows * columns cells, and the standout attribute is never kept there
    size_t screen_size;
    int tabstop;
    int last_find_char, last_find_key;
    int erase_char;
    int last_key;
    bool recording;
    int record_length;
    int *replay;
    int replay_length, replay_pos;
    int last_row;
    // Where the terminal's cursor is, while only positioning and screen cells were written since.
    bool cursor_known;
    int known_row, known_column;
    pid_t pid;
    char *last_search;  // direction byte, then the pattern
    char *current_line_start;
    int old_offset;
    long total_lines;
    unsigned long change_serial;  // every change, never reset (the caches below follow it)
    unsigned long counted_serial;
    unsigned long line_serial;
    const char *line_dot;
    long line_of_dot;
    int register_index;
    bool register_append;  // "A to "Z: the text goes after the register's own
    bool empty_text;       // the one newline held stands for a text of no lines (written as 0 bytes)
    int wanted_column;     // the column j and k keep to (-1 none yet, INT_MAX the line's end)
    // An insert typed with a count is repeated at its end: where it began and how many times.
    size_t insert_start;
    int insert_count;
    int insert_kind;  // 0 text, 1 a line opened (the copies are lines of their own)
    unsigned long error_serial;  // every error shown (a change that failed is not repeated)
    char *alternate_file;
    // U's line, as vim keeps it: the line of the latest change, as it was before its first change
    // there, and the column U puts the cursor at
    long uline_number;  // 0 none
    char *uline_text;
    size_t uline_length, uline_column;
    bool uline_broken;  // a line break typed in this insert: U has no line until the next command
    vi_register registers[vi_register_count];
    char *marks[26];
    char *context_marks[2];
    char *context_start, *context_end;
    struct termios saved_termios, raw_termios;
    bool raw, have_termios;
    char *init_commands[2];
    char key_buffer[key_buffer_size];
    int pushed_key;  // read ahead and not taken: the next key (already recorded)
    bool key_pushed_back;
    char status_buffer[vi_status_max];
    int record[vi_record_max];
    char input_line[vi_line_max + 1];
    char *out;  // output waiting to be written
    size_t out_length;
};

extern vi_state *vi;
extern volatile sig_atomic_t vi_got_interrupt, vi_got_winch, vi_got_cont;

// Text.
long vi_open_text_hole(char *p, size_t n);
void vi_set_aside_tail(char *at);
void vi_restore_tail();
char *vi_delete_text_range(char *p, char *q);
long vi_insert_bytes(char *p, const char *data, size_t n);
long vi_insert_string(char *p, const char *data, size_t n);
void vi_yank_delete(char *p, char *q, bool whole_lines, bool del);
void vi_save_to_register(char *p, char *q, int reg);
void vi_set_register(int reg, const char *data, size_t n);
char vi_register_letter(int reg);
void vi_text_changed();
char *vi_begin_line(char *p);
char *vi_end_line(char *p);
char *vi_next_line(char *p);
char *vi_prev_line(char *p);
char *vi_find_line(long n);
long vi_count_lines(const char *p, const char *q);
long vi_line_number(const char *p);
long vi_total_lines();
long vi_cursor_line();
char *vi_first_nonblank(char *p);
char *vi_find_bracket_pair(char *p, char bracket);
char *vi_regex_search(char *start, const char *pattern, int direction);
struct re_pattern_buffer;
// Compiles in the editor's syntax (fastmap is the caller's); the error text, or nullptr.
const char *vi_regex_compile(re_pattern_buffer *re, const char *pattern, size_t n);
// The length of the pattern's match at p, or -1.
long vi_regex_match_length(char *p, const char *pattern);
// The bytes of the UTF-8 character whose first byte is the key, read as keys; returns their number.
size_t vi_read_char_keys(int key, char *bytes);
char *vi_move_to_column(char *line, int column);
int vi_display_column(const char *p);
// A character is a valid UTF-8 sequence or else one byte.
size_t vi_char_length(const char *p);
char *vi_char_start(char *p);
bool vi_modified();

// Terminal and screen.
void vi_out(const char *s, size_t n);
void vi_outs(const char *s);
void vi_flush();
void vi_raw_mode();
void vi_cooked_mode();
void vi_place_cursor(int row, int column, bool optimise);
void vi_clear_to_eol();
void vi_new_screen();
void vi_refresh_screen(bool full);
void vi_redraw(bool full);
void vi_show_status_line();
void vi_status_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void vi_status_message_bold(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void vi_file_status();
void vi_indicate_error();
void vi_not_implemented(const char *key, size_t n);
void vi_hit_return();
void vi_measure_screen(bool at_start);
void vi_install_signals();
void vi_alloc_output();
void vi_pause(int hundredths);
bool vi_keys_waiting();

// Input.
int vi_get_key();
int vi_read_key_raw(int timeout);
bool vi_read_input_line(const char *prompt, const char *typed = "");
void vi_stop_recording();
void vi_check_signals();

// Normal mode, ex commands.
void vi_normal_command(int key);
char *vi_insert_typed_char(char *p, int key);
void vi_ex_command(const char *line);
int vi_write_file(const char *name, char *first, char *last);
void vi_search_again(int direction, int count);
void vi_note_line_change(long line, const char *before, size_t length, size_t column);
