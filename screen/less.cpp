// less: a pager that reads its input as the screen needs it, so a huge file opens at once
// and a pipe still being written shows what has come. Every line read is kept: texts go
// into large blocks, each display line behind a small header (source line number and
// length). Into a pipe, or on a terminal too small to page, it copies like cat.
#include "screen/less.h"
#include "text/cat.h"
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/keys.h"
#include "support/options.h"
#include "support/process.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>
#include <getopt.h>
#include <string>

namespace {

enum : uint32_t {
    opt_e_ignored = 0x1,
    opt_long_status = 0x2,
    opt_long_status_too = 0x4,
    opt_numbers = 0x8,
    opt_blank_past_end = 0x10,
    opt_ignore_case = 0x20,
};

constexpr int max_held_lines = 9999998;
constexpr int last_line_wanted = 9999999;
constexpr int number_column = 8;
constexpr size_t header_size = 6;  // uint32 source line number, uint16 text length
constexpr size_t block_size = 1 << 20;
constexpr int search_wait_ms = 3000;

struct less_state {
    int top;
    int tty_fd;
    int prompt_column;
    int column;
    int last;
    uint32_t source_lines;
    int text_rows;
    int width;
    int text_width;
    int row_bytes;   // room a display row takes: wide and combining characters hold several bytes
    int line_start;  // first display line of the source line being assembled
    bool sequence_split;  // the read buffer ends inside a character: its start waits for the rest
    bool search_backward;
    bool last_line_matched;  // the unended last line, matched once the input ended
    uint64_t bytes_read;
    int screen_rows;
    int read_state;
    int read_pos, read_len;
    char **lines;
    size_t line_capacity;
    const char *past_end_marker;
    int file_count, current_file;
    const char *file_name;
    char **files;
    int *matches;
    size_t match_capacity;
    int current_match, wanted_match, match_count;
    regex_t pattern;
    bool pattern_valid;
    bool line_complete;
    bool input_regular;
    bool follow_to_end;  // G on input still coming: keep the last screen shown
    bool read_failed;
    struct termios saved, keys;
    char key_buffer[key_buffer_size];
    uint32_t options;
    // the block being filled and every block held
    char *write_at, *block_end;
    char **blocks;
    size_t block_count, block_capacity;
    int stdin_copy;  // standard input kept for a "-" in the file list, else -1
    char *prompt_text;
    char *row_text;
    char status_clear[32];
    int status_clear_length;
};

less_state *state()
{
    return static_cast<less_state *>(applet_state_ptr);
}

struct line_view {
    const char *text;
    unsigned length;
    uint32_t number;
};

line_view line_at(int index)
{
    const char *record = state()->lines[index];
    line_view view;
    memcpy(&view.number, record, 4);
    uint16_t length;
    memcpy(&length, record + 4, 2);
    view.length = length;
    view.text = record + header_size;
    return view;
}

// The line being assembled keeps its length up to date in its header.
void store_length()
{
    less_state *s = state();
    if (s->last < 0)
        return;
    char *record = s->lines[s->last];
    uint16_t length = static_cast<uint16_t>(s->write_at - (record + header_size));
    memcpy(record + 4, &length, 2);
}

void terminal_back()
{
    less_state *s = state();
    terminal_restore(s->tty_fd, &s->saved);
}

void on_fatal_signal(int sig)
{
    less_state *s = state();
    terminal_restore(s->tty_fd, &s->saved);
    ssize_t ignored = write(1, s->status_clear, s->status_clear_length);
    (void)ignored;
    kill_self_with_signal(sig);
}

volatile sig_atomic_t continued_after_stop;

// ^Z: the terminal goes back as found while stopped, the pager's settings return with it.
void on_stop_signal(int sig)
{
    int saved_errno = errno;
    less_state *s = state();
    terminal_restore(s->tty_fd, &s->saved);
    ssize_t ignored = write(1, s->status_clear, s->status_clear_length);
    (void)ignored;
    signal(sig, SIG_DFL);
    unblock_signal(sig);
    raise(sig);
    sigaction_for_mask(1u << SIGTSTP, on_stop_signal);
    terminal_restore(s->tty_fd, &s->keys);
    continued_after_stop = 1;
    errno = saved_errno;
}

// On the fatal path the message already stands on the status row: keep it.
void on_fatal_error()
{
    terminal_back();
    write_str_stdout("\n");
}

[[noreturn]] void less_quit()
{
    less_state *s = state();
    fputs(s->status_clear, stdout);
    fflush(stdout);
    fatal_cleanup_hook = nullptr;
    terminal_back();
    exit(0);
}

// Controls (C0 but tab, DEL, C1 raw or UTF-8-encoded) show as one reverse-video character;
// a NUL read is held as '\n'. Returns the control's length at p, or 0.
size_t control_length(const char *p, size_t left)
{
    return *p == '\t' ? 0 : terminal_control_length(p, left);
}

// The bytes of the character at p that is no control: a whole UTF-8 sequence when valid.
size_t plain_length(const char *p, size_t left)
{
    uint32_t code;
    size_t n = utf8_sequence_length(p, left, &code);
    return n ? n : 1;
}

// C1 controls as the lower-case form of their C0 letter (0x9b as '{').
char control_shown_as(const char *p, size_t n)
{
    unsigned c = static_cast<unsigned char>(p[0]);
    if (n == 2)
        c = (c & 0x1f) << 6 | (static_cast<unsigned char>(p[1]) & 0x3f);
    if (c == '\n')
        return '@';
    if (c == 127 || c == 0x9f)
        return '?';
    if (c >= 0x80)
        return static_cast<char>((c - 0x80 + 64) | 0x20);
    return static_cast<char>(c + 64);
}

// Text matched and highlighted: each control as '.', NUL-terminated in row_text.
const char *match_text(int index)
{
    less_state *s = state();
    line_view line = line_at(index);
    size_t out = 0;
    for (size_t i = 0; i < line.length;) {
        size_t run = i;  // printable ASCII (and tabs) as it is, at once
        for (char c; run < line.length && (((c = line.text[run]) >= 0x20 && c < 0x7f) || c == '\t');)
            run++;
        memcpy(s->row_text + out, line.text + i, run - i);
        out += run - i;
        i = run;
        if (i == line.length)
            break;
        size_t n = control_length(line.text + i, line.length - i);
        if (n) {
            s->row_text[out++] = '.';
            i += n;
            continue;
        }
        n = plain_length(line.text + i, line.length - i);
        memcpy(s->row_text + out, line.text + i, n);
        out += n;
        i += n;
    }
    s->row_text[out] = '\0';
    return s->row_text;
}

// The match text of the source line whose first display line is first, rows joined; offsets,
// when given, gets each row's start in it.
const std::string &joined_text(int first, std::vector<size_t> *offsets)
{
    static std::string joined;  // kept between calls: its room is reused
    less_state *s = state();
    joined.clear();
    uint32_t number = line_at(first).number;
    for (int i = first; i <= s->last && line_at(i).number == number; i++) {
        if (offsets)
            offsets->push_back(joined.size());
        joined += match_text(i);
    }
    return joined;
}

// Lines are matched whole, not row by row: a match may cross a wrap and ^ is the line's start.
void match_source_line(int first)
{
    less_state *s = state();
    if (!s->pattern_valid || first < 0 || first > s->last)
        return;
    if (s->match_count && s->matches[s->match_count - 1] >= first)
        return;
    if (regexec(&s->pattern, joined_text(first, nullptr).c_str(), 0, nullptr, 0) != 0)
        return;
    if (static_cast<size_t>(s->match_count) == s->match_capacity) {
        s->match_capacity = s->match_capacity ? s->match_capacity * 2 : 64;
        s->matches = static_cast<int *>(realloc_or_die(s->matches, s->match_capacity * sizeof(int)));
    }
    s->matches[s->match_count++] = first;
}

bool wanting_match()
{
    less_state *s = state();
    return s->pattern_valid && s->wanted_match >= 0 && s->match_count <= s->wanted_match;
}

// false: stop placing bytes (the lines needed are there, or no more lines are held).
bool begin_line(bool continuation, int need)
{
    less_state *s = state();
    if (s->last + 1 >= max_held_lines) {
        s->read_state = 0;
        s->read_pos = s->read_len = 0;
        s->line_complete = true;
        return false;
    }
    if (s->last >= need && !wanting_match())
        return false;
    store_length();
    size_t room = header_size + s->row_bytes;
    if (static_cast<size_t>(s->block_end - s->write_at) < room) {
        size_t size = block_size > room ? block_size : room;
        if (s->block_count == s->block_capacity) {
            s->block_capacity = s->block_capacity ? s->block_capacity * 2 : 64;
            s->blocks = static_cast<char **>(realloc_or_die(s->blocks, s->block_capacity * sizeof(char *)));
        }
        s->write_at = static_cast<char *>(malloc_or_die(size));
        s->block_end = s->write_at + size;
        s->blocks[s->block_count++] = s->write_at;
    }
    if (static_cast<size_t>(s->last + 1) == s->line_capacity) {
        s->line_capacity = s->line_capacity ? s->line_capacity * 2 : 1024;
        s->lines = static_cast<char **>(realloc_or_die(s->lines, s->line_capacity * sizeof(char *)));
    }
    uint32_t number = continuation ? line_at(s->last).number : ++s->source_lines;
    char *record = s->write_at;
    memcpy(record, &number, 4);
    memset(record + 4, 0, 2);
    s->lines[++s->last] = record;
    if (!continuation)
        s->line_start = s->last;
    s->write_at = record + header_size;
    s->column = 0;
    s->line_complete = false;
    return true;
}

void end_source_line()
{
    store_length();
    match_source_line(state()->line_start);
}

// Bytes that leave the plain copying loop.
bool special_byte(unsigned char c)
{
    return c == '\n' || c == '\b' || c == '\t' || c == '\0' || c >= 0x80;
}

// A row's columns may each hold a four-byte character, with some room for combining marks.
int row_bytes_for(int width)
{
    int bytes = 4 * width + 16;
    return bytes < 65535 ? bytes : 65535;
}

// The byte length of the character at p and the columns it takes: a valid UTF-8 sequence
// as the terminal draws it, any other byte one column (shown as a control or a stand-in).
size_t held_char(const unsigned char *p, size_t left, int *width)
{
    uint32_t code;
    size_t n = utf8_sequence_length(reinterpret_cast<const char *>(p), left, &code);
    *width = n ? terminal_char_width(code) : 1;
    return n ? n : 1;
}

// True when the bytes at p are the start of a UTF-8 sequence that the buffer cuts short.
bool cut_sequence(const unsigned char *p, size_t left)
{
    size_t need = p[0] >= 0xc2 && p[0] <= 0xdf ? 2 : p[0] >= 0xe0 && p[0] <= 0xef ? 3
                : p[0] >= 0xf0 && p[0] <= 0xf4 ? 4 : 0;
    if (left >= need)
        return false;
    for (size_t i = 1; i < left; i++)
        if ((p[i] & 0xc0) != 0x80)
            return false;
    return true;
}

// The start of the last character of a row: the lead byte of a whole sequence ending at end.
const char *last_char_start(const char *text, const char *end)
{
    for (const char *p = end - 1; p >= text && p >= end - 4; p--) {
        uint32_t code;
        size_t n = utf8_sequence_length(p, static_cast<size_t>(end - p), &code);
        if (n == static_cast<size_t>(end - p))
            return p;
        if ((static_cast<unsigned char>(*p) & 0xc0) != 0x80)
            break;
    }
    return end - 1;
}

// Places the buffered bytes into display lines; false when it stopped before the end. A
// character cut by the end of the buffer waits for the next read while more may come.
bool place_bytes(int need)
{
    less_state *s = state();
    const unsigned char *buf = reinterpret_cast<const unsigned char *>(shared_work_area);
    while (s->read_pos < s->read_len) {
        unsigned char c = buf[s->read_pos];
        if (s->line_complete && !begin_line(false, need))
            return false;
        if (c == '\n') {
            end_source_line();
            s->line_complete = true;
            s->read_pos++;
            continue;
        }
        char *text = s->lines[s->last] + header_size;
        if (c == '\b' && s->write_at > text && s->write_at[-1] != '\t') {
            // overstrike: the next character replaces the previous one
            const char *from = last_char_start(text, s->write_at);
            int width;
            held_char(reinterpret_cast<const unsigned char *>(from), static_cast<size_t>(s->write_at - from), &width);
            s->write_at = const_cast<char *>(from);
            s->column -= width;
            s->read_pos++;
            continue;
        }
        size_t left = static_cast<size_t>(s->read_len - s->read_pos);
        if (c >= 0x80 && s->read_state > 0 && cut_sequence(buf + s->read_pos, left)) {
            s->sequence_split = true;
            return true;
        }
        int width = 1;
        size_t n = c == '\t' ? 1 : held_char(buf + s->read_pos, left, &width);
        bool full = c == '\t' ? s->column >= s->text_width : width > 0 && s->column + width > s->text_width;
        // zero-width characters stay with the character before them while the row has room
        if (full || s->write_at + n > text + s->row_bytes) {
            store_length();
            if (!begin_line(true, need))
                return false;
        }
        if (c == '\t') {
            *s->write_at++ = '\t';
            s->column = (s->column / 8 + 1) * 8;
            if (s->column > s->text_width)
                s->column = s->text_width;
            s->read_pos++;
            continue;
        }
        if (c >= 0x80) {
            memcpy(s->write_at, buf + s->read_pos, n);
            s->write_at += n;
            s->column += width;
            s->read_pos += static_cast<int>(n);
            continue;
        }
        *s->write_at++ = c ? static_cast<char>(c) : '\n';
        s->column++;
        s->read_pos++;
        // the common run of plain bytes
        int room = s->text_width - s->column;
        int end = s->read_pos + room < s->read_len ? s->read_pos + room : s->read_len;
        int from = s->read_pos;
        while (s->read_pos < end && !special_byte(buf[s->read_pos]))
            s->read_pos++;
        int run = s->read_pos - from;
        memcpy(s->write_at, buf + from, run);
        s->write_at += run;
        s->column += run;
    }
    return true;
}

int elapsed_ms(const struct timespec *since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int>((now.tv_sec - since->tv_sec) * 1000 + (now.tv_nsec - since->tv_nsec) / 1000000);
}

// Reads until line index need exists (and a wanted match is found), the input has no more
// for now, or it ends. Descriptor 0 is never made non-blocking: poll says when a read will
// not wait.
void less_read_lines(int need)
{
    less_state *s = state();
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    for (;;) {
        if (s->read_pos < s->read_len && !s->sequence_split) {
            if (!place_bytes(need))
                break;
            continue;
        }
        if (s->read_state <= 0)
            break;
        if (!s->input_regular) {
            int wait_ms = 0;
            if (wanting_match()) {
                wait_ms = search_wait_ms - elapsed_ms(&started);
                if (wait_ms < 0)
                    wait_ms = 0;
            }
            struct pollfd pfd = {0, POLLIN, 0};
            int ready = poll_eintr(&pfd, 1, wait_ms);
            if (ready == 0)
                break;
        }
        // the start of a character cut by the last read goes before the rest of it
        int kept = s->read_len - s->read_pos;
        memmove(shared_work_area, shared_work_area + s->read_pos, kept);
        s->read_pos = 0;
        s->read_len = kept;
        s->sequence_split = false;
        ssize_t n = read(0, shared_work_area + kept, sizeof(shared_work_area) - kept);
        if (n < 0) {
            s->sequence_split = kept > 0;
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                break;
            s->read_state = -1;
            s->read_failed = true;
            break;
        }
        if (n == 0) {
            s->read_state = 0;
            if (kept)
                continue;
            break;
        }
        s->read_len = kept + static_cast<int>(n);
        s->bytes_read += static_cast<uint64_t>(n);
    }
    store_length();
    // a last line without its newline stays incomplete: the log file shows it so
    if (s->read_state == 0 && s->read_pos >= s->read_len && !s->line_complete && !s->last_line_matched) {
        s->last_line_matched = true;
        match_source_line(s->line_start);
    }
}

bool input_done()
{
    less_state *s = state();
    return s->read_state <= 0 && s->read_pos >= s->read_len;
}

bool at_last_screen()
{
    less_state *s = state();
    return s->top + s->text_rows >= s->last && input_done();
}

void reverse_on()
{
    fputs("\033[7m", stdout);
}

void reverse_off()
{
    fputs("\033[0m", stdout);
}

void to_status_row()
{
    printf("\033[%d;1H\033[K", state()->screen_rows);
}

void show_message(const char *text)
{
    to_status_row();
    reverse_on();
    fputs(text, stdout);
    reverse_off();
}

// Writes text without controls, tabs as the blanks to the terminal's next stop (not past the
// last column); column counts the screen columns written.
void write_text(const char *text, size_t n, int *column)
{
    const char *run = text, *end = text + n;
    for (const char *p = text; p < end;) {
        if (*p != '\t') {
            uint32_t code;
            size_t k = utf8_sequence_length(p, static_cast<size_t>(end - p), &code);
            *column += k ? terminal_char_width(code) : 1;
            p += k ? k : 1;
            continue;
        }
        fwrite(run, 1, p - run, stdout);
        int stop = (*column / 8 + 1) * 8;
        if (stop > state()->width - 1)
            stop = state()->width - 1;
        for (; *column < stop; ++*column)
            putchar(' ');
        run = ++p;
    }
    fwrite(run, 1, end - run, stdout);
}

int text_column()
{
    return state()->options & opt_numbers ? number_column : 0;
}

void print_plain(line_view line)
{
    const char *run = line.text;
    const char *end = line.text + line.length;
    int column = text_column();
    for (const char *p = line.text; p < end;) {
        size_t n = control_length(p, static_cast<size_t>(end - p));
        if (!n) {
            p += plain_length(p, static_cast<size_t>(end - p));
            continue;
        }
        write_text(run, static_cast<size_t>(p - run), &column);
        reverse_on();
        putchar(control_shown_as(p, n));
        column++;
        reverse_off();
        p += n;
        run = p;
    }
    write_text(run, static_cast<size_t>(end - run), &column);
}

// The matches of the row's whole source line, cut to the row: a match may cross a wrap.
void print_highlighted(int index)
{
    less_state *s = state();
    int first = index;
    uint32_t number = line_at(index).number;
    while (first > 0 && line_at(first - 1).number == number)
        first--;
    std::vector<size_t> offsets;
    const std::string &all = joined_text(first, &offsets);
    size_t from = offsets[index - first];
    size_t to = index - first + 1 < static_cast<int>(offsets.size()) ? offsets[index - first + 1] : all.size();
    const char *text = all.c_str();
    int flags = 0, column = text_column();
    size_t at = from;  // written up to here
    regmatch_t m;
    for (size_t start = 0; start < to && regexec(&s->pattern, text + start, 1, &m, flags) == 0;) {
        size_t so = start + m.rm_so, eo = start + m.rm_eo;
        if (eo == so || so >= to)
            break;
        if (eo > from) {
            size_t a = so > from ? so : from, b = eo < to ? eo : to;
            write_text(text + at, a - at, &column);
            reverse_on();
            write_text(text + a, b - a, &column);
            reverse_off();
            at = b;
        }
        start = eo;
        flags = REG_NOTBOL;
    }
    write_text(text + at, to - at, &column);
}

bool has_name()
{
    return state()->file_count > 0;
}

const char *shown_name()
{
    less_state *s = state();
    return has_name() ? s->file_name : standard_input_name;
}

void print_long_status()
{
    less_state *s = state();
    reverse_on();
    fputs(terminal_safe_copy(shown_name()), stdout);
    if (s->file_count > 1)
        printf(" (file %i of %i)", s->current_file, s->file_count);
    int bottom = s->top + s->text_rows < s->last ? s->top + s->text_rows : s->last;
    printf(" lines %i-%i/%i ", s->top + 1, bottom + 1, s->last + 1);
    if (at_last_screen()) {
        fputs("(END)", stdout);
        if (s->current_file < s->file_count)
            printf(" - next: %s", terminal_safe_copy(s->files[s->current_file]));
    } else {
        int64_t lines = s->last;
        // nothing read yet from input still open: nothing to divide by
        int64_t percent = lines < 0 ? 0 : ((s->top + s->text_rows + 1) * INT64_C(100) + lines / 2) / (lines + 1);
        printf("%i%%", static_cast<int>(percent > 100 ? 100 : percent));
    }
    reverse_off();
}

void print_status()
{
    less_state *s = state();
    if (s->prompt_column >= 0)
        return;
    to_status_row();
    if (s->read_failed) {
        s->read_failed = false;
        show_message("read error");
        return;
    }
    if (s->options & (opt_long_status | opt_long_status_too)) {
        print_long_status();
        return;
    }
    bool several = s->file_count > 1;
    if (s->top == 0 && has_name()) {
        reverse_on();
        fputs(terminal_safe_copy(s->file_name), stdout);
        if (several)
            printf(" (file %i of %i)", s->current_file, s->file_count);
        reverse_off();
    } else if (at_last_screen()) {
        reverse_on();
        fputs("(END)", stdout);
        reverse_off();
    } else if (several) {
        printf("\033[7m%s (file %i of %i)\033[0m", terminal_safe_copy(s->file_name), s->current_file, s->file_count);
    } else {
        putchar(':');
    }
}

void print_number(uint32_t number)
{
    if (number > 9999999)
        printf("%07u ", static_cast<unsigned>(number % 10000000));
    else
        printf("%7u ", static_cast<unsigned>(number));
}

void less_print_screen()
{
    less_state *s = state();
    for (int row = 0; row <= s->text_rows; row++) {
        int index = s->top + row;
        printf("\033[%d;1H\033[K", row + 1);
        if (index > s->last) {
            if (s->options & opt_numbers)
                fputs("        ", stdout);
            fputs(s->past_end_marker, stdout);
            continue;
        }
        line_view line = line_at(index);
        if (s->options & opt_numbers)
            print_number(line.number);
        if (s->pattern_valid)
            print_highlighted(index);
        else
            print_plain(line);
    }
    print_status();
}

// Keys from /dev/tty; meanwhile new input is read and shown while the screen is not full.
int64_t less_get_key()
{
    less_state *s = state();
    for (;;) {
        if (continued_after_stop) {
            continued_after_stop = 0;
            less_print_screen();
        }
        if (s->prompt_column >= 0)
            printf("\033[%d;%dH", s->screen_rows, s->prompt_column + 1);
        fflush(stdout);
        if (s->key_buffer[0] == 0) {
            bool watch_input = s->read_state > 0 && (s->last < s->top + s->text_rows || s->follow_to_end);
            struct pollfd fds[2] = {{s->tty_fd, POLLIN, 0}, {0, POLLIN, 0}};
            // not restarted: a stop and continue has the screen drawn again
            if (poll(fds, watch_input ? 2 : 1, -1) < 0) {
                if (errno == EINTR || errno == ENOMEM)
                    continue;
                less_quit();
            }
            if (watch_input && fds[1].revents) {
                if (s->follow_to_end) {
                    less_read_lines(last_line_wanted);
                    int full = s->last - s->text_rows;
                    s->top = full > 0 ? full : 0;
                } else {
                    less_read_lines(s->top + s->text_rows);
                }
                less_print_screen();
                continue;
            }
            if (!fds[0].revents)
                continue;
        }
        int64_t key = read_key_code(s->tty_fd, s->key_buffer, -2);
        if (key == key_error) {
            if (errno == EAGAIN)
                continue;
            less_quit();
        }
        return key;
    }
}

// The text typed after label up to Enter, in prompt_text.
const char *less_read_prompt(const char *label)
{
    less_state *s = state();
    to_status_row();
    fputs(label, stdout);
    int start = static_cast<int>(strlen(label));
    int length = 0;
    for (;;) {
        s->prompt_column = start + length;
        int64_t key = less_get_key();
        if (key == '\r' || key == '\n')
            break;
        if (key == 127 || key == '\b') {
            if (length) {
                length--;
                fputs("\b \b", stdout);
            }
        } else if (key >= 32 && key < 256 && start + length < s->width - 1) {
            s->prompt_text[length++] = static_cast<char>(key);
            putchar(static_cast<int>(key));
        }
    }
    s->prompt_column = -1;
    s->prompt_text[length] = '\0';
    return s->prompt_text;
}

void move_down(int n)
{
    less_state *s = state();
    int old = s->top;
    int64_t top = static_cast<int64_t>(s->top) + n;
    s->top = top > last_line_wanted ? last_line_wanted : static_cast<int>(top);
    less_read_lines(s->top + s->text_rows);
    if (s->top + s->text_rows > s->last) {
        int full = s->last - s->text_rows;
        s->top = full > old ? full : old;
    }
}

void move_up(int n)
{
    less_state *s = state();
    s->top = s->top > n ? s->top - n : 0;
}

void go_to_line(int index)
{
    less_state *s = state();
    if (index > last_line_wanted)
        index = last_line_wanted;
    less_read_lines(index + s->text_rows);
    if (index + s->text_rows > s->last) {
        int full = s->last - s->text_rows;
        index = full > 0 ? full : 0;
    }
    s->top = index;
}

// The first display line of source line number (from 1), reading up to it; -1 past the end.
int first_row_of(uint32_t number)
{
    less_state *s = state();
    while (s->source_lines < number && !input_done()) {
        int had = s->last;
        less_read_lines(s->last + static_cast<int>(number - s->source_lines));
        if (s->last == had)
            break;
    }
    if (s->source_lines < number)
        return -1;
    int low = 0, high = s->last;  // numbers only grow: the first line holding number
    while (low < high) {
        int mid = low + (high - low) / 2;
        if (line_at(mid).number < number)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// Ng counts the file's lines, not the rows they wrap into.
void go_to_source_line(int number)
{
    int row = first_row_of(static_cast<uint32_t>(number));
    go_to_line(row < 0 ? last_line_wanted : row);
}

// Np: the line holding the byte that far into the whole input (read to its end) becomes the
// top line. A line's bytes are those held and its newline (an overstrike counts as one).
void go_to_share(int64_t percent)
{
    less_state *s = state();
    less_read_lines(last_line_wanted);
    uint64_t target = static_cast<uint64_t>(percent) * s->bytes_read / 100;
    uint64_t at = 0;
    int first = 0;
    for (int i = 0; i <= s->last; i++) {
        line_view line = line_at(i);
        if (i > 0 && line.number != line_at(i - 1).number) {
            at++;
            if (at > target)
                break;
            first = i;
        }
        at += line.length;
    }
    if (at <= target) {
        go_to_line(last_line_wanted);
        return;
    }
    s->top = first;
}

void drop_lines()
{
    less_state *s = state();
    for (size_t i = 0; i < s->block_count; i++)
        free(s->blocks[i]);
    s->block_count = 0;
    s->write_at = s->block_end = nullptr;
    s->last = -1;
    s->match_count = 0;
    s->current_match = -1;
    s->wanted_match = -1;
}

// The current file becomes descriptor 0; an unopenable one ends the pager.
void less_reinitialize()
{
    less_state *s = state();
    drop_lines();
    if (has_name()) {
        s->file_name = s->files[s->current_file - 1];
        to_status_row();
        fflush(stdout);
        int fd = is_standard_input_name(s->file_name) && s->stdin_copy >= 0 ? dup(s->stdin_copy)
                                                                              : open_or_die(s->file_name, O_RDONLY);
        if (fd > 0) {
            dup2(fd, 0);
            close(fd);
        }
    }
    struct stat sb;
    s->input_regular = fstat(0, &sb) == 0 && S_ISREG(sb.st_mode);
    s->source_lines = 0;
    s->top = 0;
    s->column = 0;
    s->read_state = 1;
    s->read_pos = s->read_len = 0;
    s->sequence_split = false;
    s->last_line_matched = false;
    s->bytes_read = 0;
    s->line_complete = true;
    s->follow_to_end = false;
    s->read_failed = false;
    less_read_lines(s->text_rows);
    less_print_screen();
}

void change_file(int number)
{
    less_state *s = state();
    s->current_file = number;
    less_reinitialize();
}

void drop_current_file()
{
    less_state *s = state();
    if (s->file_count < 2)
        return;
    int dropped = s->current_file;
    memmove(s->files + dropped - 1, s->files + dropped, (s->file_count - dropped) * sizeof(char *));
    s->file_count--;
    s->files[s->file_count] = nullptr;
    change_file(dropped == 1 ? 1 : dropped - 1);
}

void examine_file()
{
    less_state *s = state();
    const char *name = less_read_prompt("Examine: ");
    if (!*name) {
        print_status();
        return;
    }
    if (access(name, R_OK) != 0) {
        show_message("Cannot read this file");
        return;
    }
    char *kept = strdup_or_die(name);
    s->files = static_cast<char **>(malloc_or_die(2 * sizeof(char *)));
    s->files[0] = kept;
    s->files[1] = nullptr;
    s->file_count = 1;
    change_file(1);
}

void colon_command()
{
    less_state *s = state();
    to_status_row();
    fputs(" :", stdout);
    int64_t key = less_get_key();
    switch (key) {
    case 'd':
        drop_current_file();
        return;
    case 'e':
        examine_file();
        return;
    case 'f':
        to_status_row();
        print_long_status();
        return;
    case 'n':
        if (s->current_file < s->file_count)
            change_file(s->current_file + 1);
        else
            show_message("No next file");
        return;
    case 'p':
        if (s->current_file > 1)
            change_file(s->current_file - 1);
        else
            show_message("No previous file");
        return;
    case 'q':
        less_quit();
    case 'x':
        if (s->file_count > 0)
            change_file(1);
        else
            print_status();
        return;
    default:
        print_status();
    }
}

void drop_pattern()
{
    less_state *s = state();
    if (s->pattern_valid)
        regfree(&s->pattern);
    s->pattern_valid = false;
    s->match_count = 0;
    s->current_match = -1;
    s->wanted_match = -1;
}

void show_match(int which)
{
    less_state *s = state();
    s->current_match = which;
    // the match's line goes to the top even near the end, where rows past the end show
    int index = s->matches[which];
    less_read_lines(index + s->text_rows);
    s->top = index;
    less_print_screen();
}

// The first match at or below the display line from (reading on for one while none is
// found), or -1.
int first_match_from(int from)
{
    less_state *s = state();
    auto scan = [s, from] {
        for (int i = 0; i < s->match_count; i++)
            if (s->matches[i] >= from)
                return i;
        return -1;
    };
    int found = scan();
    if (found >= 0 || input_done())
        return found;
    s->wanted_match = s->match_count;
    less_read_lines(s->top + s->text_rows);
    s->wanted_match = -1;
    return scan();
}

// The last match at or above the display line upto, or -1.
int last_match_upto(int upto)
{
    less_state *s = state();
    int found = -1;
    for (int i = 0; i < s->match_count && s->matches[i] <= upto; i++)
        found = i;
    return found;
}

int bottom_line()
{
    less_state *s = state();
    return s->top + s->text_rows < s->last ? s->top + s->text_rows : s->last;
}

// A new search looks from the top line down, or from the bottom line up.
void less_search(int key)
{
    less_state *s = state();
    drop_pattern();
    char label[2] = {static_cast<char>(key), '\0'};
    const char *text = less_read_prompt(label);
    if (!*text) {
        less_print_screen();
        return;
    }
    int flags = s->options & opt_ignore_case ? REG_ICASE : 0;
    if (char *error = regcomp_error(&s->pattern, text, flags)) {
        show_message(error);
        free(error);
        return;
    }
    s->pattern_valid = true;
    s->search_backward = key == '?';
    for (int i = 0; i <= s->last; i++)
        if ((i == 0 || line_at(i - 1).number != line_at(i).number) &&
            (i != s->line_start || s->line_complete || s->last_line_matched))
            match_source_line(i);
    int found = s->search_backward ? last_match_upto(bottom_line()) : first_match_from(s->top);
    if (found < 0) {
        show_message("No matches found");
        return;
    }
    show_match(found);
}

// n and N go on from the screen: the count-th match past the top line in the search's
// direction (N: against it); at the last match there is nothing further and the screen stays.
void next_match(int ahead, bool reverse)
{
    less_state *s = state();
    if (!s->pattern_valid) {
        print_status();
        return;
    }
    if (s->search_backward != reverse) {
        int found = last_match_upto(s->top - 1);
        if (found < 0) {
            print_status();
            return;
        }
        found = found >= ahead - 1 ? found - (ahead - 1) : 0;
        show_match(found);
        return;
    }
    int found = first_match_from(s->top + 1);
    if (found < 0) {
        print_status();
        return;
    }
    int64_t wanted = static_cast<int64_t>(found) + ahead - 1;
    if (wanted >= s->match_count) {
        s->wanted_match = wanted > INT32_MAX ? INT32_MAX : static_cast<int>(wanted);
        less_read_lines(s->top + s->text_rows);
        s->wanted_match = -1;
    }
    if (wanted >= s->match_count)
        wanted = s->match_count - 1;
    show_match(static_cast<int>(wanted));
}

// The bracket's partner, counting nesting of that pair only.
void match_bracket(int key)
{
    less_state *s = state();
    static const char pairs[] = "(){}[]";
    int at = static_cast<int>(strchr(pairs, key) - pairs);
    char open = pairs[at & ~1], close = pairs[at | 1];
    bool forward = (at & 1) == 0;
    int line = forward ? s->top : (s->top + s->text_rows < s->last ? s->top + s->text_rows : s->last);
    const char *missing = forward ? "No bracket in top line" : "No bracket in bottom line";
    if (line < 0 || line > s->last) {
        show_message(missing);
        return;
    }
    line_view view = line_at(line);
    const char *p = static_cast<const char *>(forward ? memchr(view.text, key, view.length)
                                                      : memrchr(view.text, key, view.length));
    if (!p) {
        show_message(missing);
        return;
    }
    int depth = 1;
    int position = static_cast<int>(p - view.text);
    for (;;) {
        if (forward) {
            for (unsigned i = position + 1; i < view.length; i++) {
                depth += view.text[i] == open ? 1 : view.text[i] == close ? -1 : 0;
                if (!depth)
                    break;
            }
        } else {
            for (int i = position - 1; i >= 0; i--) {
                depth += view.text[i] == close ? 1 : view.text[i] == open ? -1 : 0;
                if (!depth)
                    break;
            }
        }
        if (!depth)
            break;
        line += forward ? 1 : -1;
        if (forward && line > s->last)
            less_read_lines(line);
        if (line < 0 || line > s->last) {
            show_message("No matching bracket found");
            return;
        }
        view = line_at(line);
        position = forward ? -1 : static_cast<int>(view.length);
    }
    go_to_line(line);
    less_print_screen();
}

// The input as read: display lines of one source line joined, NULs back as NULs.
void write_held_input(FILE *out)
{
    less_state *s = state();
    for (int i = 0; i <= s->last; i++) {
        line_view line = line_at(i);
        for (unsigned j = 0; j < line.length; j++)
            putc(line.text[j] == '\n' ? '\0' : line.text[j], out);
        bool ends = i < s->last ? line_at(i + 1).number != line.number : s->line_complete;
        if (ends)
            putc('\n', out);
    }
}

void write_log_file()
{
    const char *name = less_read_prompt("Log file: ");
    if (!*name) {
        print_status();
        return;
    }
    FILE *log = fopen(name, "w");
    if (!log) {
        show_message("Error opening log file");
        return;
    }
    write_held_input(log);
    bool failed = ferror(log) != 0;
    if (fclose(log) != 0 || failed) {
        show_message("Error writing log file");
        return;
    }
    show_message("Done");
}

void show_count_key(int key, bool first)
{
    if (first) {
        to_status_row();
        putchar(':');
    }
    putchar(key);
}

void less_key_loop()
{
    less_state *s = state();
    int page = s->text_rows + 1;
    int half = (s->text_rows + 1) / 2;
    for (;;) {
        int64_t key = less_get_key();
        s->follow_to_end = false;
        int64_t count = -1;
        if (key >= '0' && key <= '9') {
            count = key - '0';
            int digits = 1;
            show_count_key(static_cast<int>(key), true);
            for (;;) {
                key = less_get_key();
                if (key >= '0' && key <= '9') {
                    if (digits < 15) {
                        count = count * 10 + (key - '0');
                        digits++;
                        putchar(static_cast<int>(key));
                    }
                    continue;
                }
                if (key >= 0 && key < 32 && key != '\r' && key != '\n' && key != '\b')
                    continue;
                break;
            }
            if (count == 0 || count >= 10000000) {
                less_print_screen();
                continue;
            }
        }
        if (key >= 0 && key < 32 && key != '\r' && key != '\n')
            continue;
        int n = static_cast<int>(count);
        bool counted = count > 0;
        switch (key) {
        case 'j':
            move_down(counted ? n : 1);
            break;
        case 'k':
            move_up(counted ? n : 1);
            break;
        case key_down:
        case 'e':
        case '\r':
        case '\n':
            move_down(counted ? n : 1);
            break;
        case ' ':
        case 'f':
        case 'z':
        case key_page_down:
            move_down(counted ? n : page);
            break;
        case 'd':
            move_down(counted ? n : half);
            break;
        case key_up:
        case 'y':
            move_up(counted ? n : 1);
            break;
        case 'b':
        case 'w':
        case key_page_up:
            move_up(counted ? n : page);
            break;
        case 'u':
            move_up(counted ? n : half);
            break;
        case 'g':
        case '<':
            go_to_source_line(counted ? n : 1);
            break;
        case key_home:
            go_to_line(0);
            break;
        case 'G':
        case '>':
        case key_end:
            if (counted && key != key_end) {
                go_to_source_line(n);
            } else {
                go_to_line(last_line_wanted);
                s->follow_to_end = s->read_state > 0;
            }
            break;
        case 'p':
        case '%':
            if (counted)
                go_to_share(count);
            else
                go_to_line(0);
            break;
        case 'r':
        case 'R':
            break;
        case '=':
            to_status_row();
            print_long_status();
            continue;
        case '/':
        case '?':
            less_search(static_cast<int>(key));
            continue;
        case 'n':
            next_match(counted ? n : 1, false);
            continue;
        case 'N':
            next_match(counted ? n : 1, true);
            continue;
        case '(':
        case '[':
        case '{':
        case ')':
        case ']':
        case '}':
            match_bracket(static_cast<int>(key));
            continue;
        case 's':
            write_log_file();
            continue;
        case 'E':
            examine_file();
            continue;
        case ':':
            colon_command();
            continue;
        case 'q':
        case 'Q':
            less_quit();
        default:
            if (counted)
                break;
            continue;
        }
        less_print_screen();
    }
}

// A terminal this small shows no useful page: the reported size, not the defaults
// get_terminal_size puts in place of a tiny one.
bool too_small(int fd, unsigned width, unsigned rows)
{
    struct winsize ws;
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row && ws.ws_col) {
        width = ws.ws_col;
        rows = ws.ws_row;
    }
    return width < 20 || rows < 3;
}

int copy_like_cat(char **names)
{
    fflush(stdout);
    return cat_files_to_stdout(names);
}

}  // namespace

int less_assemble_lines(const unsigned char *data, size_t size, int width, size_t piece, FILE *out)
{
    void *outer = applet_state_ptr;
    less_state *s = static_cast<less_state *>(zalloc_or_die(sizeof(less_state)));
    applet_state_ptr = s;
    s->text_width = width;
    s->row_bytes = row_bytes_for(width);
    s->last = -1;
    s->line_complete = true;
    s->read_state = 1;
    s->current_match = s->wanted_match = -1;
    if (piece < 1 || piece > sizeof(shared_work_area) - 4)
        piece = sizeof(shared_work_area) - 4;
    for (size_t at = 0; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        // as the pager's reads do: a character cut by the last piece goes before this one
        int kept = s->read_len - s->read_pos;
        memmove(shared_work_area, shared_work_area + s->read_pos, kept);
        memcpy(shared_work_area + kept, data + at, n);
        s->read_pos = 0;
        s->read_len = kept + static_cast<int>(n);
        s->sequence_split = false;
        place_bytes(last_line_wanted);
        store_length();
    }
    s->read_state = 0;
    s->sequence_split = false;
    place_bytes(last_line_wanted);
    store_length();
    int lines = s->last + 1;
    for (int i = 0; i <= s->last && lines >= 0; i++) {
        line_view line = line_at(i);
        // every character held takes its columns, a tab up to the next stop within the width
        int column = 0;
        for (unsigned j = 0; j < line.length && lines >= 0;) {
            const unsigned char *at = reinterpret_cast<const unsigned char *>(line.text + j);
            int w = 1;
            size_t n = *at == '\t' ? 1 : held_char(at, line.length - j, &w);
            if (*at == '\t' ? column >= width : w > 0 && column + w > width)
                lines = -1;
            column = *at == '\t' ? (column / 8 + 1) * 8 : column + w;
            if (column > width)
                column = width;
            j += static_cast<unsigned>(n);
        }
        if (line.length > static_cast<unsigned>(s->row_bytes))
            lines = -1;
    }
    write_held_input(out);
    drop_lines();
    free(s->blocks);
    free(s->lines);
    free(s);
    applet_state_ptr = outer;
    return lines;
}

int applet_less(int, char **argv)
{
    uint32_t options = parse_options(argv, "EMmN~I");
    argv += optind;
    if (!*argv && isatty(0)) {
        report_error("missing filename");
        show_applet_usage_and_exit();
    }
    if (!isatty(1))
        return copy_like_cat(argv);
    int tty = open("/dev/tty", O_RDONLY | O_CLOEXEC);
    if (tty < 0)
        return copy_like_cat(argv);
    unsigned width = 80, rows = 24;
    get_terminal_size(tty, &width, &rows);
    if (too_small(tty, width, rows)) {
        close(tty);
        return copy_like_cat(argv);
    }
    less_state *s = static_cast<less_state *>(zalloc_or_die(sizeof(less_state)));
    applet_state_ptr = s;
    s->tty_fd = tty;
    s->options = options;
    s->screen_rows = static_cast<int>(rows);
    s->text_rows = s->screen_rows - 2;
    s->width = static_cast<int>(width);
    s->text_width = s->width - (options & opt_numbers ? number_column : 0);
    s->row_bytes = row_bytes_for(s->text_width);
    s->status_clear_length = snprintf(s->status_clear, sizeof s->status_clear, "\033[%d;1H\033[K", s->screen_rows);
    constexpr uint32_t fatal_signals = 1u << SIGHUP | 1u << SIGINT | 1u << SIGQUIT | 1u << SIGABRT |
                                       1u << SIGUSR1 | 1u << SIGUSR2 | 1u << SIGPIPE | 1u << SIGALRM |
                                       1u << SIGTERM | 1u << SIGXCPU | 1u << SIGXFSZ | 1u << SIGVTALRM;
    // The handlers that put the terminal back come before it changes, with the settings they restore.
    bool settings_known = tcgetattr(tty, &s->saved) == 0;
    if (settings_known)
        sigaction_for_mask(fatal_signals, on_fatal_signal);
    if (!settings_known || terminal_keys_mode(tty, &s->saved, ICANON | ECHO)) {
        if (settings_known)
            signal_for_mask(fatal_signals, SIG_DFL);
        close(tty);
        return copy_like_cat(argv);
    }
    tcgetattr(tty, &s->keys);
    set_fd_nonblocking(tty);
    fatal_cleanup_hook = on_fatal_error;
    sigaction_for_mask(1u << SIGTSTP, on_stop_signal);
    static char output_buffer[16384];
    setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    s->prompt_column = -1;
    s->last = -1;
    s->current_match = s->wanted_match = -1;
    s->past_end_marker = options & opt_blank_past_end ? "" : "~";
    s->prompt_text = static_cast<char *>(malloc_or_die(s->width + 1));
    s->row_text = static_cast<char *>(malloc_or_die(s->row_bytes + 1));
    s->files = argv;
    while (argv[s->file_count])
        s->file_count++;
    s->current_file = 1;
    s->stdin_copy = -1;
    for (int i = 0; i < s->file_count; i++)
        if (is_standard_input_name(argv[i]) && s->stdin_copy < 0)
            s->stdin_copy = fcntl(0, F_DUPFD_CLOEXEC, 3);
    less_reinitialize();
    less_key_loop();
    less_quit();
}
