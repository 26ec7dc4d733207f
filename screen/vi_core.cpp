// vi: the text buffer, registers, terminal, screen image and key input.
#include "screen/vi.h"

#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/process.h"
#include "support/strings.h"

#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Keeps the edited text in one growable buffer, draws it through an image of the terminal's cells,
// and turns terminal input into keys while acting on signals. Edits go through vi_open_text_hole
// and vi_delete_text_range, which shift the marks and raise change_serial; the cached line totals
// and cursor line are trusted only while their own serials match it. A refresh formats lines into
// cells, compares them with the image and queues just the differences, which vi_flush writes
// before a key is waited for. Signal handlers set flags and write to a pipe, and vi_check_signals
// does the real work from the key loop. vi_alloc_output, vi_measure_screen and vi_new_screen have
// to run before anything is drawn.
vi_state *vi;
volatile sig_atomic_t vi_got_interrupt, vi_got_winch, vi_got_cont;

namespace {

// Read end, then write end, of the pipe that wakes the poll in vi_read_key_raw. Both stay -1 when
// no pipe could be made, and the users of it test for that.
int signal_pipe[2] = {-1, -1};
// The bottom line's position, ready for the SIGTSTP handler (no formatting there).
char bottom_sequence[32];
// Bytes of bottom_sequence to write; vi_new_screen sets both together, so they go stale if rows
// changes without a new screen.
size_t bottom_length;

// Size of the vi->out buffer. Longer pieces bypass the buffer in vi_out.
constexpr size_t out_capacity = 8192;

}  // namespace

// ---- Text ----

void vi_text_changed()
{
    // The two counters part ways on purpose: modified_count tells whether the text is unsaved,
    // while change_serial only grows, so a cache tagged with it can't mistake a later text for the
    // one it counted.
    vi->modified_count++;
    vi->change_serial++;
}

long vi_total_lines()
{
    // A negative last_counted forces a fresh count whatever the serials say.
    if (vi->last_counted < 0 || vi->counted_serial != vi->change_serial) {
        vi->total_lines = vi_count_lines(vi->text, vi->end);
        // The tail set aside is still part of the text, so its newlines count although it lies
        // past end.
        if (vi->tail)
            vi->total_lines += vi_count_lines(vi->tail, vi->tail_end);
        vi->counted_serial = vi->change_serial;
        vi->last_counted = vi->modified_count;
    }
    return vi->total_lines;
}

// The cursor's line, counted from where it was last time when the text is unchanged.
long vi_cursor_line()
{
    if (!vi->line_dot || vi->line_serial != vi->change_serial) {
        vi->line_of_dot = vi_line_number(vi->dot);
    } else if (vi->dot >= vi->line_dot) {
        vi->line_of_dot += vi_count_lines(vi->line_dot, vi->dot);
    } else {
        vi->line_of_dot -= vi_count_lines(vi->dot, vi->line_dot);
    }
    vi->line_dot = vi->dot;
    vi->line_serial = vi->change_serial;
    return vi->line_of_dot;
}

// A change whose newlines are known keeps the line total: typing in a large text never
// counts it all again.
static void lines_changed(long delta)
{
    // Valid only when exactly one change separates the cached total from the text. With
    // counted_serial 7 and change_serial 8 the delta is added; with change_serial 9 an uncounted
    // change lies between, so the total is left stale and vi_total_lines counts again.
    if (vi->last_counted >= 0 && vi->counted_serial + 1 == vi->change_serial) {
        vi->total_lines += delta;
        vi->counted_serial = vi->change_serial;
    }
}

// A change at or after the place whose line is known keeps that line's number: typing in
// the middle of a large text never counts from the top again.
static bool cursor_line_kept(const char *p)
{
    // Has to be asked before vi_text_changed, since that raises change_serial and would make the
    // answer false every time. An edit before line_dot may add or remove newlines above it, hence
    // the last test.
    return vi->line_dot && vi->line_serial == vi->change_serial && vi->line_dot <= p;
}

bool vi_modified()
{
    return vi->modified_count != 0;
}

// The text in a buffer of the capacity; every pointer into it follows. Returns how far it moved.
static long resize_text(size_t capacity)
{
    // A new pointer into the text must be added here, or it dangles once realloc moves the buffer.
    // The marks and line_dot are handled separately below.
    char **pointers[] = {&vi->end, &vi->dot, &vi->screen_begin, &vi->current_line_start,
                         &vi->context_marks[0], &vi->context_marks[1], &vi->context_start,
                         &vi->context_end, &vi->tail, &vi->tail_end};
    constexpr size_t fixed = sizeof pointers / sizeof pointers[0];
    // Offsets are taken before the realloc because the old pointers can't be used after it; -1
    // stands for a null pointer and brings it back as null.
    ptrdiff_t offsets[fixed + 26];
    for (size_t i = 0; i < fixed; i++)
        offsets[i] = *pointers[i] ? *pointers[i] - vi->text : -1;
    for (size_t i = 0; i < 26; i++)
        offsets[fixed + i] = vi->marks[i] ? vi->marks[i] - vi->text : -1;
    ptrdiff_t line_dot = vi->line_dot ? vi->line_dot - vi->text : -1;
    uintptr_t old_address = reinterpret_cast<uintptr_t>(vi->text);
    vi->text = static_cast<char *>(realloc_or_die(vi->text, capacity));
    // Worked out on integers, as the old block may be gone by now. Callers add this shift to the
    // pointers they hold themselves.
    long shift = static_cast<long>(reinterpret_cast<uintptr_t>(vi->text) - old_address);
    for (size_t i = 0; i < fixed; i++)
        *pointers[i] = offsets[i] < 0 ? nullptr : vi->text + offsets[i];
    for (size_t i = 0; i < 26; i++)
        vi->marks[i] = offsets[fixed + i] < 0 ? nullptr : vi->text + offsets[fixed + i];
    vi->line_dot = line_dot < 0 ? nullptr : vi->text + line_dot;
    vi->capacity = capacity;
    return shift;
}

// The pointers at or past from follow the text there, moved by delta.
static void move_pointers(char *from, ptrdiff_t delta)
{
    auto move = [&](char *&m) {
        if (m && m >= from)
            m += delta;
    };
    for (char *&m : vi->marks)
        move(m);
    for (char *&m : vi->context_marks)
        move(m);
    move(vi->context_start);
    move(vi->context_end);
    move(vi->screen_begin);
    move(vi->current_line_start);
    move(vi->dot);
    // line_dot is dropped, not moved: vi_cursor_line counts only up to end, and the remembered
    // place may now be in the tail. The next call counts from the top.
    if (vi->line_dot && vi->line_dot >= from)
        vi->line_dot = nullptr;
}

static bool in_tail(const char *m)
{
    // Pointers in the tail don't move when the text before end grows or shrinks, so the edit
    // functions leave them alone.
    return vi->tail && m >= vi->tail;
}

// The free room kept between the end and the tail set aside, at least.
constexpr size_t tail_room = 65536;

// Sets aside what lies past the lines a refresh may read: the screen's rows after the cursor,
// the screen's top or the place typed at.
static long set_aside_tail(size_t room, char *at)
{
    // Does nothing when a tail is already set aside or when the cursor or the place typed at is
    // outside the text. The return value 0 therefore means either no move of the buffer or nothing
    // done.
    if (vi->tail || !vi->dot || vi->dot < vi->text || vi->dot >= vi->end || at < vi->text || at >= vi->end)
        return 0;
    char *from = std::max(vi->dot, at);
    if (vi->screen_begin && vi->screen_begin > from && vi->screen_begin < vi->end)
        from = vi->screen_begin;
    char *b = from;
    // Walks rows + 8 lines on, 32 on a screen of 24 rows, so that a refresh finds its lines before
    // end. With fewer lines left the split isn't worth making and the text stays whole.
    for (int i = 0; i < vi->rows + 8; i++) {
        char *nl = static_cast<char *>(memchr(b, '\n', static_cast<size_t>(vi->end - b)));
        if (!nl || nl + 1 >= vi->end)
            return 0;
        b = nl + 1;
    }
    size_t rest = static_cast<size_t>(vi->end - b);
    size_t gap = std::max(tail_room, room);
    size_t used = static_cast<size_t>(vi->end - vi->text);
    long shift = 0;
    // The gap is placed inside the same allocation, so the buffer must hold text and gap together.
    // b is kept as an offset across the resize because it isn't among the pointers resize_text
    // fixes.
    if (used + gap + 1 >= vi->capacity) {
        size_t offset = static_cast<size_t>(b - vi->text);
        shift = resize_text(used + gap + 10240);
        b = vi->text + offset;
    }
    // The order matters: the bytes move first, then the pointers at or after b, and only then does
    // end come back to b. Text, gap and tail now follow each other in one buffer.
    memmove(b + gap, b, rest);
    move_pointers(b, static_cast<ptrdiff_t>(gap));
    vi->end = b;
    vi->tail = b + gap;
    vi->tail_end = vi->tail + rest;
    return shift;
}

// Callers that hold pointers into the text must take them again afterwards, because the buffer may
// move and the shift isn't passed on here.
void vi_set_aside_tail(char *at)
{
    set_aside_tail(tail_room, at);
}

// Closes the gap so that end is again the end of the whole text. Needed before any work that must
// see lines beyond the screen, such as a search or a jump to a line. The buffer isn't reallocated,
// so pointers before end stay good.
void vi_restore_tail()
{
    if (!vi->tail)
        return;
    char *from = vi->tail;
    size_t rest = static_cast<size_t>(vi->tail_end - vi->tail);
    // Negative: the distance the tail travels back. It is taken before end and tail change, and
    // end grows only after the move.
    ptrdiff_t delta = vi->end - vi->tail;
    memmove(vi->end, vi->tail, rest);
    vi->tail = vi->tail_end = nullptr;
    move_pointers(from, delta);
    vi->end += rest;
}

// Makes n bytes of room at p, filled with spaces, and returns how far the buffer itself moved. A
// caller must add that to its own pointers, p included. The cursor, screen_begin and
// current_line_start are not shifted by n; only marks after p are, so a mark exactly at p stays at
// the start of the new bytes.
long vi_open_text_hole(char *p, size_t n)
{
    size_t at = static_cast<size_t>(p - vi->text);
    long shift = 0;
    // The hole is taken out of the gap, so the gap must stay larger than n or the text would run
    // into the tail. Usually a typed key needs only this one test and a short memmove.
    if (vi->tail && static_cast<size_t>(vi->tail - vi->end) <= n) {
        // the room is used up: the tail is set aside again with room afresh
        vi_restore_tail();
        shift = set_aside_tail(n + tail_room, p);
        p = vi->text + at;
    }
    size_t used = static_cast<size_t>((vi->tail ? vi->tail_end : vi->end) - vi->text);
    // With a tail in place the gap already has room for n. Otherwise the buffer grows by n plus
    // 10240 bytes, so that a run of small inserts doesn't reallocate each time.
    if (!vi->tail && used + n + 1 >= vi->capacity) {
        shift += resize_text(used + n + 10240);
        p = vi->text + at;
    }
    bool kept = cursor_line_kept(p);
    vi->empty_text = false;
    memmove(p + n, p, static_cast<size_t>(vi->end - p));
    memset(p, ' ', n);
    vi->end += n;
    for (char *&m : vi->marks)
        if (m && m > p && !in_tail(m))
            m += n;
    for (char *&m : vi->context_marks)
        if (m && m > p && !in_tail(m))
            m += n;
    vi_text_changed();
    // The line number of line_dot is still right, as the edit began at or after it; marking it
    // current spares the count from the top.
    if (kept)
        vi->line_serial = vi->change_serial;
    return shift;
}

// Deletes p through q, both included, in either order, and returns the place where the text closed
// up. A q at or past end changes nothing, so bytes in the gap or tail can't be removed. The cursor
// isn't adjusted; the caller sets it, as vi_yank_delete does with the result.
char *vi_delete_text_range(char *p, char *q)
{
    if (p > q)
        std::swap(p, q);
    if (p < vi->text || q >= vi->end)
        return p;
    // Both ends are included, so p equal to q deletes one byte.
    size_t n = static_cast<size_t>(q - p) + 1;
    long newlines = vi_count_lines(p, q + 1);
    if (newlines)
        vi->current_line_start = nullptr;  // lines moved: the line under the cursor is new
    bool kept = cursor_line_kept(p);
    memmove(p, q + 1, static_cast<size_t>(vi->end - q - 1));
    vi->end -= n;
    auto fix = [&](char *&m) {
        if (!m || in_tail(m))
            return;
        // A pointer after the range moves back by n, and one inside it falls to p. With p at
        // offset 10 and q at 14, a mark at 20 goes to 15 and one at 12 goes to 10.
        if (m > q)
            m -= n;
        else if (m >= p)
            m = p;
        // Deleting the last bytes can leave a pointer at end, where there is no character to stand
        // on; it steps back to the last byte, or to the start when the text is now empty.
        if (m >= vi->end)
            m = vi->end > vi->text ? vi->end - 1 : vi->text;
    };
    for (char *&m : vi->marks)
        fix(m);
    for (char *&m : vi->context_marks)
        fix(m);
    fix(vi->screen_begin);
    fix(vi->current_line_start);
    vi_text_changed();
    if (kept)
        vi->line_serial = vi->change_serial;
    lines_changed(-newlines);
    return p;
}

// The data must not lie in the text buffer itself: opening the hole moves or reallocates it before
// the copy. Returns the buffer's shift as vi_open_text_hole does.
long vi_insert_bytes(char *p, const char *data, size_t n)
{
    size_t at = static_cast<size_t>(p - vi->text);
    long shift = vi_open_text_hole(p, n);
    // Uses the offset, not p, because the hole may have moved the buffer.
    memcpy(vi->text + at, data, n);
    long newlines = vi_count_lines(data, data + n);
    if (newlines)
        vi->current_line_start = nullptr;
    // Comes after the hole has raised change_serial once, which is the single step lines_changed
    // expects.
    lines_changed(newlines);
    return shift;
}

// The letter shown in messages: register 0 gives 'a', 25 gives 'z', and the two special registers
// get capitals so they can't be taken for named ones.
char vi_register_letter(int reg)
{
    if (reg == vi_reg_unnamed)
        return 'D';
    if (reg == vi_reg_undo)
        return 'U';
    return static_cast<char>('a' + reg);
}

long vi_insert_string(char *p, const char *data, size_t n)
{
    long lines = static_cast<long>(std::count(data, data + n, '\n'));
    long shift = vi_insert_bytes(p, data, n);
    vi_status_message("Put %ld lines (%zu chars) from [%c]", lines, n, vi_register_letter(vi->register_index));
    return shift;
}

// The register owns its copy. The new copy is made before the old data is freed, so data may point
// into the same register. No terminator is stored; length alone bounds the bytes, and the extra
// byte keeps the allocation from being of size zero.
void vi_set_register(int reg, const char *data, size_t n)
{
    vi_register &r = vi->registers[reg];
    char *copy = static_cast<char *>(malloc_or_die(n + 1));
    memcpy(copy, data, n);
    free(r.data);
    r.data = copy;
    r.length = n;
}

// Copies p through q, both included, in either order. Only the 26 named registers append or pass
// their text on to the unnamed one.
void vi_save_to_register(char *p, char *q, int reg)
{
    if (p > q)
        std::swap(p, q);
    size_t n = static_cast<size_t>(q - p) + 1;
    vi_register &r = vi->registers[reg];
    // The joined text is built aside, since vi_set_register replaces the register's data. A first
    // append to an empty register is a plain store.
    if (reg < 26 && vi->register_append && r.data) {
        std::string joined(r.data, r.length);
        joined.append(p, n);
        vi_set_register(reg, joined.data(), joined.size());
    } else {
        vi_set_register(reg, p, n);
    }
    if (reg < 26)  // a named register's text is also the next put's
        vi_set_register(vi_reg_unnamed, r.data, r.length);
}

void vi_yank_delete(char *p, char *q, bool whole_lines, bool del)
{
    if (p > q)
        std::swap(p, q);
    // Without whole_lines the range stays on one line: it is cut just before the first newline,
    // and a range starting on a newline yanks and deletes nothing. For "ab\ncd" taken from a to d,
    // only "ab" is used.
    if (!whole_lines) {
        if (*p == '\n')
            return;
        char *nl = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(q - p) + 1));
        if (nl)
            q = nl - 1;
    }
    vi_save_to_register(p, q, vi->register_index);
    if (del)
        vi->dot = vi_delete_text_range(p, q);
}

// A p just after a newline is already a line's start. Otherwise the backward search excludes p
// itself, so a newline under p belongs to the line it ends.
char *vi_begin_line(char *p)
{
    while (p > vi->text && p[-1] != '\n') {
        char *nl = static_cast<char *>(memrchr(vi->text, '\n', static_cast<size_t>(p - vi->text)));
        return nl ? nl + 1 : vi->text;
    }
    return p;
}

// The line's newline, or the last byte of the text when none follows. A p at or past end is
// accepted and gives the last byte too.
char *vi_end_line(char *p)
{
    if (p >= vi->end)
        return vi->end - 1;
    char *nl = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(vi->end - p)));
    return nl ? nl : vi->end - 1;
}

// On the last line this returns that line's end and not a line start, so a caller stepping through
// lines must notice the end or take vi_begin_line of the result, as keep_cursor_visible does.
char *vi_next_line(char *p)
{
    char *e = vi_end_line(p);
    return e < vi->end - 1 ? e + 1 : e;
}

// On the first line this gives the start of the text, so repeated calls stop there.
char *vi_prev_line(char *p)
{
    char *b = vi_begin_line(p);
    if (b > vi->text)
        b = vi_begin_line(b - 1);
    return b;
}

// Counts newlines from the lower pointer up to but not including the higher one, in either order.
// For "a\nb\n", from a to b gives 1.
long vi_count_lines(const char *p, const char *q)
{
    if (p > q)
        std::swap(p, q);
    long n = 0;
    while (const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(q - p)))) {
        n++;
        p = nl + 1;
    }
    return n;
}

long vi_line_number(const char *p)
{
    return vi_count_lines(vi->text, p) + 1;
}

// Lines count from 1. Anything below that gives the first line, and a number past the end gives
// the last line before end, so a tail set aside isn't reached.
char *vi_find_line(long n)
{
    char *p = vi->text;
    while (--n > 0) {
        char *nl = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(vi->end - p)));
        if (!nl || nl + 1 >= vi->end)
            break;
        p = nl + 1;
    }
    return p;
}

char *vi_first_nonblank(char *p)
{
    p = vi_begin_line(p);
    while (p < vi->end - 1 && (*p == ' ' || *p == '\t'))
        p++;
    return p;
}

// p must be on the bracket itself: level starts at 1 for it and the scan begins one step beyond.
// In "(a(b))" from offset 0 the level goes to 2 at offset 2, 1 at 4 and 0 at 5, which is returned.
// Null when the text ends first.
char *vi_find_bracket_pair(char *p, char bracket)
{
    static const char pairs[] = "()[]{}";
    const char *at = strchr(pairs, bracket);
    // strchr also finds the terminator of pairs, so a zero byte has to be refused separately.
    if (!at || !bracket)
        return nullptr;
    int index = static_cast<int>(at - pairs);
    // Opening brackets have even indexes and closing ones odd, so clearing or setting the low bit
    // gives both halves of the pair and the bit itself gives the direction.
    char open = pairs[index & ~1], close = pairs[index | 1];
    int direction = index & 1 ? -1 : 1;
    int level = 1;
    for (char *q = p + direction; q >= vi->text && q < vi->end; q += direction) {
        if (*q == bracket)
            level++;
        else if (*q == (direction > 0 ? close : open))
            level--;
        if (level == 0)
            return q;
    }
    return nullptr;
}

const char *vi_regex_compile(re_pattern_buffer *re, const char *pattern, size_t n)
{
    // Neither a dot nor a negated list matches a newline, so a pattern like "a.*" or "[^x]*" stays
    // on its line.
    reg_syntax_t syntax = (RE_SYNTAX_POSIX_EXTENDED & ~RE_DOT_NEWLINE) | RE_HAT_LISTS_NOT_NEWLINE;
    if (vi->options & vi_opt_ignorecase)
        syntax |= RE_ICASE;
    // The library takes the syntax from this global, so it is set before each compile and follows
    // the current ignorecase option.
    re_syntax_options = syntax;
    const char *err = re_compile_pattern(pattern, n, re);
    // The buffer holds many lines; this lets ^ and $ match at each newline inside it.
    if (!err)
        re->newline_anchor = 1;
    return err;
}

// Direction is 1 or -1, as it is also the step to the next try. Returns the match, null when there
// is none, or start itself after a bad pattern, with the message already set. Only the text before
// end is searched, and the search doesn't wrap.
char *vi_regex_search(char *start, const char *pattern, int direction)
{
    struct re_pattern_buffer re;
    memset(&re, 0, sizeof re);
    char fastmap[256];
    re.fastmap = fastmap;
    const char *err = vi_regex_compile(&re, pattern, strlen(pattern));
    if (err) {
        vi_status_message("bad search pattern: \"%s\": %s", pattern, err);
        return start;
    }
    regoff_t size = static_cast<regoff_t>(vi->end - vi->text);
    regoff_t from = static_cast<regoff_t>(start - vi->text);
    regoff_t at;
    for (;;) {
        // A negative range makes re_search go backwards, from the start position down to offset 0.
        regoff_t range = direction > 0 ? size - from : -from;
        at = re_search(&re, vi->text, size, from, range, nullptr);
        // a match starts at a character, never inside one
        if (at < 0 || vi_char_start(vi->text + at) == vi->text + at)
            break;
        // The match began on a continuation byte, so the search goes on from the next byte in its
        // direction, and ends as not found when that leaves the text.
        from = at + direction;
        if (from < 0 || from >= size) {
            at = -1;
            break;
        }
    }
    // regfree would free the fastmap, and this one is on the stack.
    re.fastmap = nullptr;
    regfree(&re);
    return at >= 0 ? vi->text + at : nullptr;
}

// Zero is a real result: "x*" at "abc" matches the empty string. Callers must test for a negative
// value, not for zero.
long vi_regex_match_length(char *p, const char *pattern)
{
    struct re_pattern_buffer re;
    memset(&re, 0, sizeof re);
    if (vi_regex_compile(&re, pattern, strlen(pattern)))
        return -1;
    regoff_t size = static_cast<regoff_t>(vi->end - vi->text);
    regoff_t n = re_match(&re, vi->text, size, static_cast<regoff_t>(p - vi->text), nullptr);
    regfree(&re);
    return n;
}

// One character of the text as the screen shows it: the bytes it takes, its columns, and what
// is written for it. Bytes of the file never reach the terminal as controls.
struct glyph {
    // Bytes of the text to step over; at least 1, so loops that add it always advance.
    size_t length;
    // Zero for a combining mark and 2 for a wide character or a control shown as ^X.
    int width;
    // Room for the longest UTF-8 sequence, with no terminator; shown_length is the limit.
    char shown[4];
    size_t shown_length;
};

// The column is where the character starts in its line, counted from 0 without the horizontal
// offset; tabs need it. A newline isn't treated specially, so callers stop before it.
static glyph glyph_at(const char *p, int column)
{
    glyph g = {1, 1, {static_cast<char>(*p)}, 1};
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\t') {
        // The tab reaches to the next multiple of tabstop: with 8, a tab at column 10 is 6 wide
        // and ends at 16.
        g.width = vi->tabstop - column % vi->tabstop;
        g.shown[0] = ' ';
        return g;
    }
    if (c < 32 || c == 127) {
        g.width = 2;
        g.shown[0] = '^';
        g.shown[1] = c == 127 ? '?' : static_cast<char>(c + 64);
        g.shown_length = 2;
        return g;
    }
    if (c < 128)
        return g;
    size_t left = static_cast<size_t>(vi->end - p);
    uint32_t code;
    size_t n = utf8_sequence_length(p, left, &code);
    if (!n || terminal_control_length(p, left)) {
        // C1 controls, raw or encoded, and bytes that are no character
        g.length = n ? n : 1;
        g.shown[0] = '.';
        return g;
    }
    g.length = n;
    g.width = terminal_char_width(code);
    memcpy(g.shown, p, n);
    g.shown_length = n;
    return g;
}

// Bytes that form no valid sequence, or one cut off by end, count as one character each, so the
// text can hold any bytes and still be walked.
size_t vi_char_length(const char *p)
{
    uint32_t code;
    size_t n = utf8_sequence_length(p, static_cast<size_t>(vi->end - p), &code);
    return n ? n : 1;
}

// Steps back over continuation bytes until a character is found that reaches past p. With the
// bytes e2 82 ac and p on ac, 82 alone is too short, and e2 with length 3 covers p. If none does,
// p is a character of its own.
char *vi_char_start(char *p)
{
    for (char *q = p; q > vi->text && q > p - 4 && (static_cast<unsigned char>(*q) & 0xc0) == 0x80;) {
        q--;
        if (q + vi_char_length(q) > p)
            return q;
    }
    return p;
}

// Tabs and wide characters make this differ from the byte distance: with a tabstop of 8, the b in
// "a\tb" is at byte 2 and column 8.
int vi_display_column(const char *p)
{
    int column = 0;
    for (const char *q = vi_begin_line(const_cast<char *>(p)); q < p && *q != '\n';) {
        glyph g = glyph_at(q, column);
        if (q + g.length > p)
            break;  // inside a character: its column
        column += g.width;
        q += g.length;
    }
    return column;
}

// The character covering the column, or the line's last when the line is shorter. With a tabstop
// of 8, column 5 in "ab\tc" gives the tab, which spans 2 to 7.
char *vi_move_to_column(char *line, int column)
{
    char *p = vi_begin_line(line);
    int c = 0;
    bool past_last = vi->mode != vi_mode_command;  // typing goes on after the last character
    while (p < vi->end - 1 && *p != '\n') {
        glyph g = glyph_at(p, c);
        c += g.width;
        // In command mode the cursor rests on a character, so the walk stops at the last one;
        // while typing it may go on to the newline.
        if (c > column || (!past_last && (p + g.length >= vi->end - 1 || p[g.length] == '\n')))
            break;
        p += g.length;
    }
    return p;
}

// ---- Terminal ----

void vi_flush()
{
    if (vi->out_length)
        write_all(1, vi->out, vi->out_length);
    vi->out_length = 0;
}

// Queues output and forgets where the cursor is, because the bytes may be anything. Code that
// knows better calls cursor_now_at after the output, not before.
void vi_out(const char *s, size_t n)
{
    vi->cursor_known = false;
    if (vi->out_length + n > out_capacity)
        vi_flush();
    // The queue was flushed just above, so writing directly keeps the bytes in order.
    if (n > out_capacity) {
        write_all(1, s, n);
        return;
    }
    memcpy(vi->out + vi->out_length, s, n);
    vi->out_length += n;
}

void vi_outs(const char *s)
{
    vi_out(s, strlen(s));
}

// The settings found first are the ones every way out puts back, even when the editor is
// continued on a terminal still in its own mode.
void vi_raw_mode()
{
    if (vi->raw)
        return;
    if (vi->have_termios) {
        // Settings are already known, as after a stop and continue: only the raw ones are applied
        // again, and saved_termios is left as first found.
        if (tcsetattr(0, TCSANOW, &vi->raw_termios) == 0)
            vi->raw = true;
        return;
    }
    if (terminal_keys_mode(0, &vi->saved_termios, ICANON | ECHO, IXON | ICRNL, ONLCR) == 0 &&
        tcgetattr(0, &vi->raw_termios) == 0) {
        vi->raw = vi->have_termios = true;
        vi->erase_char = vi->saved_termios.c_cc[VERASE];
    }
}

// The queued output goes out first, while the terminal is still in the mode it was meant for.
// Calling it twice is harmless, as raw guards the restore.
void vi_cooked_mode()
{
    vi_flush();
    if (vi->raw)
        terminal_restore(0, &vi->saved_termios);
    vi->raw = false;
}

void vi_clear_to_eol()
{
    vi_outs("\033[K");
}

// Only for positions the terminal surely agrees on; a wrong one makes vi_place_cursor skip a
// needed move.
static void cursor_now_at(int row, int column)
{
    vi->last_row = row;
    vi->cursor_known = true;
    vi->known_row = row;
    vi->known_column = column;
}

// Rows and columns count from 0 here and from 1 in the terminal's sequence. With optimise, a
// relative move is tried and used only if shorter; it relies on last_row being the terminal's row
// and on the image matching the screen.
void vi_place_cursor(int row, int column, bool optimise)
{
    row = std::clamp(row, 0, vi->rows - 1);
    column = std::clamp(column, 0, vi->columns - 1);
    if (vi->cursor_known && vi->known_row == row && vi->known_column == column) {
        vi->last_row = row;
        return;  // already there
    }
    char absolute[32];
    int n = snprintf(absolute, sizeof absolute, "\033[%u;%uH", row + 1, column + 1);
    // The limits keep relative within its 64 bytes: at most 5 moves up of 3 bytes, one return and
    // 15 cells make 31. The bottom row is left out, where a newline could scroll.
    if (optimise && column <= 15 && row < vi->rows - 1 && abs(row - vi->last_row) <= 5) {
        char relative[64];
        size_t m = 0;
        for (int r = vi->last_row; r > row; r--) {
            memcpy(relative + m, "\033[A", 3);
            m += 3;
        }
        for (int r = vi->last_row; r < row; r++)
            relative[m++] = '\n';
        // Goes to column 0, and the loop below moves right by writing again the cells already
        // there. From row 3 to row 4, column 0, this is 2 bytes against 6 for the absolute
        // sequence.
        relative[m++] = '\r';
        const vi_cell *cells = vi->screen + static_cast<size_t>(row) * vi->columns;
        bool plain = true;  // only one-byte cells can be written again to move right
        for (int i = 0; i < column && plain; i++) {
            plain = cells[i].length == 1 && static_cast<unsigned char>(cells[i].bytes[0]) < 128;
            relative[m + static_cast<size_t>(i)] = cells[i].bytes[0];
        }
        m += static_cast<size_t>(column);
        if (plain && m < static_cast<size_t>(n)) {
            vi_out(relative, m);
            cursor_now_at(row, column);
            return;
        }
    }
    vi_out(absolute, static_cast<size_t>(n));
    cursor_now_at(row, column);
}

static void blank_cells(vi_cell *cells, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        cells[i].length = 1;
        cells[i].bytes[0] = ' ';
    }
}

// Must follow each change of rows or columns, since the image is indexed by them. The image starts
// blank, so the caller clears the terminal too, as vi_redraw does.
void vi_new_screen()
{
    free(vi->screen);
    vi->screen_size = static_cast<size_t>(vi->rows) * vi->columns + 8;
    vi->screen = static_cast<vi_cell *>(malloc_or_die(vi->screen_size * sizeof(vi_cell)));
    blank_cells(vi->screen, vi->screen_size);
    // Prepared here because snprintf isn't fit for a signal handler.
    bottom_length = static_cast<size_t>(snprintf(bottom_sequence, sizeof bottom_sequence, "\033[%d;1H\033[K", vi->rows));
}

// Formats the line at p into columns cells after the horizontal offset; returns the next line.
static char *format_line(char *p, vi_cell *cells)
{
    blank_cells(cells, static_cast<size_t>(vi->columns));
    if (p >= vi->end) {
        // Rows after the text's end show a tilde, and p stays at end so the following rows do the
        // same.
        cells[0].bytes[0] = '~';
        return p;
    }
    int column = 0, left = vi->offset, right = vi->offset + vi->columns;
    while (p < vi->end && *p != '\n') {
        glyph g = glyph_at(p, column);
        p += g.length;
        if (g.width == 0) {
            // a combining mark joins the character before it, when that is shown and has room
            vi_cell *before = column > left && column <= right ? &cells[column - left - 1] : nullptr;
            // Passes over the empty right half of a wide character to the cell that holds its
            // bytes.
            while (before && before > cells && before->length == 0)
                before--;
            // A cell holds 7 bytes: a 3-byte character takes two 2-byte marks and a third one is
            // dropped.
            if (before && before->length && before->length + g.shown_length <= sizeof before->bytes) {
                memcpy(before->bytes + before->length, g.shown, g.shown_length);
                before->length = static_cast<uint8_t>(before->length + g.shown_length);
            }
            continue;
        }
        // False when an edge cuts the character. With 80 columns and no offset, a wide character
        // at column 79 would need column 80, so a blank is shown instead.
        bool whole = column >= left && column + g.width <= right;
        for (int i = 0; i < g.width; i++, column++) {
            if (column < left || column >= right)
                continue;
            vi_cell &cell = cells[column - left];
            if (g.shown[0] == ' ' || !whole) {
                cell.bytes[0] = ' ';  // tabs, and a wide character cut by the screen's edge
            } else if (g.shown_length == 2 && g.shown[0] == '^') {
                cell.bytes[0] = g.shown[i];
            } else if (i == 0) {
                memcpy(cell.bytes, g.shown, g.shown_length);
                cell.length = static_cast<uint8_t>(g.shown_length);
            } else {
                cell.length = 0;  // the right half of a wide character
            }
        }
        // Nothing further on this line can be seen, so the rest is skipped with one memchr instead
        // of being decoded.
        if (column >= right) {
            char *nl = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(vi->end - p)));
            p = nl ? nl : vi->end;
            break;
        }
    }
    return p < vi->end ? p + 1 : p;
}

void vi_measure_screen(bool at_start)
{
    unsigned width = 80, height = 24;
    if (get_terminal_size(0, &width, &height) && at_start) {
        // When the size can't be had from the system, the cursor is sent far to the lower right
        // and the terminal asked where it stopped; that position is the size.
        vi_outs("\033[999;999H\033[6n");
        vi_flush();
        // At most 100 ms in all, since a terminal may never answer. The time left is worked out
        // afresh each round, so other keys can't extend it.
        uint64_t until = clock_msec() + 100;
        for (;;) {
            int64_t left = static_cast<int64_t>(until - clock_msec());
            if (left <= 0)
                break;
            int64_t code = read_key_code(0, vi->key_buffer, static_cast<int>(left));
            if (code == key_error && errno != EINTR)
                break;
            if (key_is_cursor_report(code)) {
                height = key_report_row(code);
                width = key_report_column(code);
                break;
            }
        }
        if (height == 24 && width == 80)
            vi->size_query_failed = true;
    }
    // Two rows leave one for text and one for the status line. The upper bound on columns matches
    // the 4096 cells of the row buffer in vi_refresh_screen.
    vi->rows = static_cast<int>(std::clamp(height, 2u, 4096u));
    vi->columns = static_cast<int>(std::clamp(width, 2u, 4096u));
}

// Moves screen_begin, at a line's start, so that the cursor's line is among the rows - 1 text
// rows. Short moves scroll by just enough lines; longer ones put the cursor's line about half a
// screen down.
static void keep_cursor_visible()
{
    char *line = vi_begin_line(vi->dot);
    int h = (vi->rows - 1) / 2;
    vi->screen_begin = vi_begin_line(std::clamp(vi->screen_begin, vi->text, vi->end - 1));
    if (line < vi->screen_begin) {
        long d = vi_count_lines(line, vi->screen_begin);
        vi->screen_begin = line;
        // On 24 rows h is 11: a cursor up to 11 lines above the top becomes the top line, and one
        // farther above gets up to 11 lines shown before it.
        if (d > h)
            for (int i = 0; i < h; i++)
                vi->screen_begin = vi_prev_line(vi->screen_begin);
        return;
    }
    char *last = vi->screen_begin;
    for (int i = 0; i < vi->rows - 2; i++) {
        char *next = vi_next_line(last);
        if (next == last || next >= vi->end)
            break;
        last = vi_begin_line(next);
    }
    if (line <= last)
        return;
    long d = vi_count_lines(last, line);
    // Each line the cursor is below the last shown one moves the top down by one line.
    if (d <= h) {
        for (long i = 0; i < d; i++)
            vi->screen_begin = vi_begin_line(vi_next_line(vi->screen_begin));
    } else {
        vi->screen_begin = line;
        for (int i = 0; i < h; i++)
            vi->screen_begin = vi_prev_line(vi->screen_begin);
    }
}

void vi_refresh_screen(bool full)
{
    unsigned width = 0, height = 0;
    if (!get_terminal_size(0, &width, &height) &&
        (static_cast<int>(height) != vi->rows || static_cast<int>(width) != vi->columns)) {
        // A taller screen may need lines that were set aside, so they come back before anything is
        // formatted.
        vi_restore_tail();
        vi_measure_screen(false);
        vi_new_screen();
        vi_outs("\033[H\033[J");
        vi->shown_status[0] = 0;
        full = true;
    }
    keep_cursor_visible();
    char *line = vi_begin_line(vi->dot);
    vi->cursor_row = static_cast<int>(vi_count_lines(vi->screen_begin, line));
    int column = vi_display_column(vi->dot);
    // In command mode the cursor sits on a tab's last column: a tab at column 2 with a tabstop of
    // 8 is 6 wide, so the cursor goes to column 7.
    if (*vi->dot == '\t' && vi->mode == vi_mode_command)
        column += glyph_at(vi->dot, column).width - 1;
    // Off either edge the cursor comes back to the middle: the whole screen is rewritten once
    // per half a screen's width, not at every key typed on a long line.
    if (column < vi->offset || column >= vi->offset + vi->columns)
        vi->offset = column < vi->columns ? 0 : column - vi->columns / 2;
    if (*vi->dot == '\t' && vi->dot == line && column < vi->columns)
        vi->offset = 0;
    vi->cursor_column = column - vi->offset;
    // the screen image holds what the terminal shows: a new offset rewrites only what differs
    vi->old_offset = vi->offset;
    char *p = vi->screen_begin;
    static vi_cell cells[4096];
    auto same = [](const vi_cell &a, const vi_cell &b) {
        return a.length == b.length && memcmp(a.bytes, b.bytes, a.length) == 0;
    };
    for (int row = 0; row < vi->rows - 1; row++) {
        p = format_line(p, cells);
        vi_cell *image = vi->screen + static_cast<size_t>(row) * vi->columns;
        int first = 0, last = vi->columns - 1;
        if (!full) {
            // Finds the first and last cell that differ, so a typed character usually rewrites
            // only the line from that place on.
            while (first < vi->columns && same(cells[first], image[first]))
                first++;
            if (first == vi->columns)
                continue;
            while (last > first && same(cells[last], image[last]))
                last--;
        }
        // a wide character is written whole
        while (first > 0 && (cells[first].length == 0 || image[first].length == 0))
            first--;
        // The image is consulted as well as the new cells, since overwriting half of an old wide
        // character would disturb its other half.
        while (last + 1 < vi->columns && (cells[last + 1].length == 0 || image[last + 1].length == 0))
            last++;
        vi_place_cursor(row, first, true);
        bool plain = true;  // ASCII only: the terminal surely agrees where its cursor went
        for (int i = first; i <= last; i++) {
            vi_out(cells[i].bytes, cells[i].length);
            plain = plain && cells[i].length == 1 && static_cast<unsigned char>(cells[i].bytes[0]) < 128;
        }
        if (plain && last + 1 < vi->columns)  // at the last column the cursor waits to wrap
            cursor_now_at(row, last + 1);
        // The image is updated only with what was just queued, which keeps it equal to the screen
        // for the next comparison.
        memcpy(image + first, cells + first, static_cast<size_t>(last - first + 1) * sizeof(vi_cell));
    }
    vi_place_cursor(vi->cursor_row, vi->cursor_column, true);
}

void vi_redraw(bool full)
{
    vi_outs("\033[H\033[J");
    blank_cells(vi->screen, vi->screen_size);
    vi->shown_status[0] = 0;
    vi->last_row = 0;
    vi_refresh_screen(full);
    vi_show_status_line();
}

static void format_status(char *buf)
{
    long lines = vi_total_lines();
    long current = vi_cursor_line();
    if (current > lines)
        current = lines;
    int percent = lines ? static_cast<int>(current * 100 / lines) : 100;
    static const char mode_letters[] = "-IR";
    const char *name = vi->current_file ? terminal_safe_copy(vi->current_file) : "No file";
    snprintf(buf, vi_status_max, "%c %s%s%s %ld/%ld %d%%", mode_letters[vi->mode], name,
             vi->readonly ? " [Readonly]" : "", vi_modified() ? " [Modified]" : "", current, lines, percent);
    size_t cut = static_cast<size_t>(vi->columns - 1);
    if (strlen(buf) > cut)
        buf[cut] = 0;
}

// Reads raw keys, so the answer is neither recorded nor taken from a replay. An interrupt also
// ends the wait.
void vi_hit_return()
{
    vi_outs("\033[7m[Hit return to continue]\033[0m");
    for (;;) {
        int key = vi_read_key_raw(-1);
        if (key == '\n' || key == '\r' || key == vi_key_interrupt)
            break;
    }
    vi_redraw(true);
}

void vi_show_status_line()
{
    char line[vi_status_max + 8];
    if (vi->pending_status) {
        int invisible = vi->pending_status - 1;
        // Cleared before anything is shown, because vi_hit_return redraws and comes back here; it
        // must then find the ordinary status line to draw.
        vi->pending_status = 0;
        int visible = static_cast<int>(strlen(vi->status_buffer)) - invisible;
        vi_place_cursor(vi->rows - 1, 0, false);
        vi_outs(vi->status_buffer);
        vi_clear_to_eol();
        vi->shown_status[0] = 1;  // never equal to a status text: the next one is written
        vi->shown_status[1] = 0;
        // A message that fills the row may have wrapped and disturbed the screen, so the user
        // confirms it and everything is redrawn. On 80 columns that starts at 79 visible bytes.
        if (visible >= vi->columns - 1) {
            vi_outs("\r\n");
            vi_hit_return();
            return;
        }
    } else {
        format_status(line);
        if (strcmp(line, vi->shown_status) != 0) {
            vi_place_cursor(vi->rows - 1, 0, false);
            vi_outs(line);
            vi_clear_to_eol();
            memcpy(vi->shown_status, line, strlen(line) + 1);
        }
    }
    vi_place_cursor(vi->cursor_row, vi->cursor_column, false);
}

static void set_message(int invisible, const char *prefix, const char *suffix, const char *fmt, va_list args)
{
    // Cut so that the end of standout always fits.
    char body[vi_status_max];
    // Leaves space for both sequences: in bold 200 - 4 - 4 gives 192, so 191 bytes of text, 8 of
    // standout and the terminator just fill status_buffer.
    size_t room = vi_status_max - strlen(prefix) - strlen(suffix);
    vsnprintf(body, room, fmt, args);
    // file names and patterns are outside text: shown, never obeyed by the terminal
    const char *safe = terminal_safe_copy(body);
    if (safe != body)
        snprintf(body, room, "%s", safe);
    size_t a = strlen(prefix), b = strlen(body);
    memcpy(vi->status_buffer, prefix, a);
    memcpy(vi->status_buffer + a, body, b);
    memcpy(vi->status_buffer + a + b, suffix, strlen(suffix) + 1);
    // The added 1 tells a message without invisible bytes from no message at all.
    vi->pending_status = 1 + invisible;
}

void vi_status_message(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    set_message(0, "", "", fmt, args);
    va_end(args);
}

void vi_status_message_bold(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // The 8 is the length of the two 4-byte standout sequences, which take no columns.
    set_message(8, "\033[7m", "\033[0m", fmt, args);
    va_end(args);
}

void vi_file_status()
{
    char line[vi_status_max + 8];
    format_status(line);
    // Skips the mode letter and the space after it.
    vi_status_message("%s", line + 2);
}

void vi_indicate_error()
{
    // Counted even when nothing is visible, as others compare this serial to learn whether a
    // command failed.
    vi->error_serial++;
    if (vi->options & vi_opt_flash) {
        vi_outs("\033[7m");
        vi_redraw(true);
        vi_pause(10);
        vi_outs("\033[0m");
        vi_redraw(true);
    } else {
        vi_outs("\007");
    }
}

void vi_not_implemented(const char *key, size_t n)
{
    char shown[64];
    size_t m = 0;
    // Stops 16 bytes short of the buffer's end; one key adds at most 2 bytes, so the terminator
    // always fits.
    for (size_t i = 0; i < n && m < sizeof shown - 16; i++) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (c == '\n') {
            shown[m++] = '$';
        } else if (c < 32 || c == 127) {
            shown[m++] = '^';
            shown[m++] = c == 127 ? '?' : static_cast<char>(c + 64);
        } else if (c >= 128 && c < 160) {
            shown[m++] = '.';
        } else {
            shown[m++] = static_cast<char>(c);
        }
    }
    shown[m] = 0;
    vi_status_message_bold("'%s' is not implemented", shown);
}

// A key ends the pause early, and one already read or pushed back skips it. The flush comes first
// so that what was drawn can be seen meanwhile.
void vi_pause(int hundredths)
{
    vi_flush();
    if (vi->key_pushed_back || vi->key_buffer[0])
        return;
    struct pollfd pfd = {0, POLLIN, 0};
    poll_eintr(&pfd, 1, hundredths * 10);
}

bool vi_keys_waiting()
{
    // Keys already taken from the terminal are invisible to poll, so the pushed-back key, the key
    // buffer and the replay are checked first.
    if (vi->key_pushed_back || vi->key_buffer[0] || (vi->replay && vi->replay_pos < vi->replay_length))
        return true;
    struct pollfd pfd = {0, POLLIN, 0};
    return poll_eintr(&pfd, 1, 0) > 0;
}

// ---- Signals ----

namespace {

void wake_key_loop()
{
    // The byte stays in the pipe until drained, so a signal arriving between the flag check and
    // the poll still wakes the poll. The handlers save errno because this write may change it.
    if (signal_pipe[1] >= 0) {
        ssize_t ignored = write(signal_pipe[1], "", 1);
        (void)ignored;
    }
}

void on_interrupt(int)
{
    int saved = errno;
    vi_got_interrupt = 1;
    wake_key_loop();
    errno = saved;
}

void on_winch(int)
{
    int saved = errno;
    vi_got_winch = 1;
    wake_key_loop();
    errno = saved;
}

void on_cont(int)
{
    int saved = errno;
    vi_got_cont = 1;
    wake_key_loop();
    errno = saved;
}

void install(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    set_signal_action(sig, &sa);
}

void on_stop(int)
{
    int saved = errno;
    if (vi->raw) {
        // Written straight to the terminal: the handler may have interrupted vi_out, so the output
        // queue can't be touched here.
        ssize_t ignored = write(1, bottom_sequence, bottom_length);
        (void)ignored;
        terminal_restore(0, &vi->saved_termios);
    }
    // SIGTSTP is blocked while its handler runs, so the kill only leaves it pending. Unblocking
    // delivers it with the default action, and the process stops there until continued.
    install(SIGTSTP, SIG_DFL);
    kill(vi->pid, SIGTSTP);
    unblock_signal(SIGTSTP);
    // continued here
    install(SIGTSTP, on_stop);
    vi_got_cont = 1;
    wake_key_loop();
    errno = saved;
}

void on_fatal(int sig)
{
    if (vi->raw) {
        ssize_t ignored = write(1, bottom_sequence, bottom_length);
        (void)ignored;
        terminal_restore(0, &vi->saved_termios);
    }
    // With the default action back, the signal ends the process and the parent sees the true
    // cause. The exit below covers a signal that didn't end it.
    install(sig, SIG_DFL);
    unblock_signal(sig);
    kill(vi->pid, sig);
    _exit(128 + sig);
}

void restore_on_fatal_path()
{
    if (vi->raw) {
        vi_place_cursor(vi->rows - 1, 0, false);
        vi_clear_to_eol();
        vi_cooked_mode();
    }
}

}  // namespace

void vi_install_signals()
{
    // Non-blocking on both ends: a handler never hangs on a full pipe, and the drain in
    // vi_check_signals ends when the pipe is empty. Made before the handlers are installed, as
    // they write to it.
    if (signal_pipe[0] < 0 && pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        signal_pipe[0] = signal_pipe[1] = -1;
    install(SIGINT, on_interrupt);
    install(SIGWINCH, on_winch);
    install(SIGCONT, on_cont);
    install(SIGTSTP, on_stop);
    // A hang-up ends as the end of keyboard input does: the next read fails.
    install(SIGHUP, on_winch);
    for (int sig : {SIGTERM, SIGQUIT})
        install(sig, on_fatal);
    fatal_cleanup_hook = restore_on_fatal_path;
}

// Also sends the next yank or delete back to the unnamed register, without appending.
void vi_stop_recording()
{
    vi->recording = false;
    vi->register_index = vi_reg_unnamed;
    vi->register_append = false;
}

// Acts on the signals that came while the text was being worked on.
void vi_check_signals()
{
    if (signal_pipe[0] >= 0) {
        char drain[64];
        while (read(signal_pipe[0], drain, sizeof drain) > 0) {
        }
    }
    if (vi_got_cont || vi_got_winch)
        vi_restore_tail();  // a taller screen may show what was set aside
    if (vi_got_cont) {
        vi_got_cont = 0;
        // The terminal may have been changed while stopped, so raw is cleared to make vi_raw_mode
        // apply the settings again.
        vi->raw = false;
        vi_raw_mode();
        vi_measure_screen(false);
        vi_new_screen();
        vi_redraw(true);
    }
    if (vi_got_winch) {
        vi_got_winch = 0;
        vi_measure_screen(false);
        vi_new_screen();
        vi_redraw(true);
    }
    // The flag stays set here, so that vi_read_key_raw and vi_get_key still report the interrupt
    // to their callers.
    if (vi_got_interrupt) {
        free(vi->replay);
        vi->replay = nullptr;
        vi->recording = false;
    }
}

// ---- Input ----

int vi_read_key_raw(int timeout)
{
    for (;;) {
        vi_check_signals();
        // The only flush on the usual path: all drawing done for the last key is written before
        // waiting for the next.
        vi_flush();
        if (vi_got_interrupt)
            return vi_key_interrupt;
        if (!vi->key_buffer[0]) {
            struct pollfd pfd[2] = {{0, POLLIN, 0}, {signal_pipe[0], POLLIN, 0}};
            int r = poll(pfd, signal_pipe[0] >= 0 ? 2 : 1, timeout);
            if (r < 0 && errno == EINTR)
                continue;
            if (r == 0)
                return key_error;
            // Only the pipe woke the poll; going round lets vi_check_signals drain it and act.
            if (r > 0 && !(pfd[0].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
        }
        int64_t code = read_key_code(0, vi->key_buffer, -2);
        if (code == key_error) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (vi->raw) {
                vi_place_cursor(vi->rows - 1, 0, false);
                vi_clear_to_eol();
            }
            vi_cooked_mode();
            // The terminal is already restored, so the hook is removed to keep the fatal path from
            // doing it again.
            fatal_cleanup_hook = nullptr;
            fatal_error("can't read user input");
        }
        // A late answer to the size query in vi_measure_screen is no key.
        if (key_is_cursor_report(code))
            continue;
        return static_cast<int>(code);
    }
}

// Takes the pushed-back key first, then the replay, then the terminal. Only terminal keys are
// recorded, so replaying a command doesn't record it again.
int vi_get_key()
{
    int key;
    if (vi->key_pushed_back) {
        vi->key_pushed_back = false;
        key = vi->pushed_key;
    } else if (vi->replay) {
        key = vi->replay[vi->replay_pos++];
        // The replay is freed with its last key, so a null replay means that keys come from the
        // terminal again.
        if (vi->replay_pos >= vi->replay_length) {
            free(vi->replay);
            vi->replay = nullptr;
        }
        if (vi_got_interrupt)
            key = vi_key_interrupt;
    } else {
        key = vi_read_key_raw(-1);
        if (vi->recording && key != vi_key_interrupt) {
            if (vi->record_length >= vi_record_max - 1) {
                vi_status_message("last_modifying_cmd overrun");
                vi->recording = false;
            } else {
                vi->record[vi->record_length++] = key;
            }
        }
    }
    vi->last_key = key;
    return key;
}

size_t vi_read_char_keys(int key, char *bytes)
{
    bytes[0] = static_cast<char>(key);
    unsigned char c = static_cast<unsigned char>(key);
    size_t want = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 1;
    if (key < 0 || key > 255)
        want = 1;
    size_t n = 1;
    while (n < want) {
        int k = vi_get_key();
        if (k < 0x80 || k > 0xbf) {
            // not a character: what came is taken as it is, and the key after it stays a key
            vi->pushed_key = k;
            vi->key_pushed_back = true;
            break;
        }
        bytes[n++] = static_cast<char>(k);
    }
    return n;
}

// typed: text the line starts with, erasable as if typed
bool vi_read_input_line(const char *prompt, const char *typed)
{
    size_t n = strlen(prompt);
    memcpy(vi->input_line, prompt, n + 1);
    vi_place_cursor(vi->rows - 1, 0, false);
    vi_outs(prompt);
    // The prompt counts towards the line: with a prompt of 1 byte, at most 126 bytes of typed text
    // fit.
    size_t typed_length = std::min(strlen(typed), static_cast<size_t>(vi_line_max - 1) - n);
    memcpy(vi->input_line + n, typed, typed_length);
    vi_out(typed, typed_length);
    vi->input_line[n += typed_length] = 0;
    vi_clear_to_eol();
    vi->shown_status[0] = 0;
    // Returns true with the prompt still at the front of input_line, so callers skip it or use it
    // to tell the kind of line. Escape ends the line as Enter does.
    for (;;) {
        int key = vi_get_key();
        if (key == vi_key_interrupt)
            return false;
        if (key == '\n' || key == '\r' || key == 27)
            break;
        if (key == vi->erase_char || key == 127 || key == 8) {
            // Erasing at the prompt cancels the line, leaving it empty.
            if (n <= strlen(prompt)) {
                vi->input_line[0] = 0;
                return false;
            }
            vi->input_line[--n] = 0;
            vi_outs("\b \b");
            continue;
        }
        if (key <= 0 || key > 255)
            continue;
        if (n >= vi_line_max - 1) {
            vi_outs("\007");
            continue;
        }
        vi->input_line[n++] = static_cast<char>(key);
        vi->input_line[n] = 0;
        char ch = static_cast<char>(key);
        vi_out(&ch, 1);
    }
    return true;
}

// Called once, before any output: vi_out and the status line use these buffers without testing
// them.
void vi_alloc_output()
{
    vi->out = static_cast<char *>(malloc_or_die(out_capacity));
    vi->shown_status = static_cast<char *>(malloc_or_die(vi_status_max));
    vi->shown_status[0] = 0;
}
