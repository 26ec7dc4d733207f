// vi: normal-mode keys, motions, operators and insert mode.
#include "screen/vi.h"

#include "support/core.h"
#include "support/strings.h"

#include <algorithm>
#include <climits>
#include <cwchar>
#include <cwctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A count repeats a text up to this size: more is taken as a slip of the keys, which must not
// run a small machine out of memory.
constexpr size_t repeat_limit = size_t(1) << 26;

// vi->count stays 0 while no count has been typed, and this turns that into 1. Commands for which
// no count means something else, such as G, %, : and ".", look at vi->count itself.
int count_or_one()
{
    return vi->count > 0 ? vi->count : 1;
}

// Bytes of UTF-8 characters count as letters, as vim takes most of them.
bool is_word_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

bool is_space(unsigned char c)
{
    // A fixed set of ASCII characters, whatever the locale. Bytes from 0x80 up are not in it, so a
    // UTF-8 sequence is not split by the word motions.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// 0 white space, 1 word, 2 other; with big, 1 for every non-blank.
int char_class(unsigned char c, bool big)
{
    if (is_space(c))
        return 0;
    // The blank test above has to come first: with big, a blank must still be class 0, or W, B and
    // E would run over the gaps between words.
    if (big)
        return 1;
    return is_word_char(c) ? 1 : 2;
}

// The final newline, since vi_normal_command keeps the text ending in one. Motions use it as the
// furthest place the cursor can go. The text must not be empty, or this points before its start.
char *last_byte()
{
    return vi->end - 1;
}

// Leaves the run of one class under p, then the white space after it. In "foo.bar" the stops are
// f, "." and b, as punctuation is a class of its own. At the last byte p comes back unchanged,
// which callers take as the sign to stop counting.
char *word_forward(char *p, bool big)
{
    char *last = last_byte();
    int c = char_class(static_cast<unsigned char>(*p), big);
    if (c)
        while (p < last && char_class(static_cast<unsigned char>(*p), big) == c)
            p++;
    while (p < last && is_space(static_cast<unsigned char>(*p))) {
        // The newline is stepped over first and the byte after it looked at, so that a w starting
        // on an empty line still moves on and two empty lines in a row are two stops.
        if (*p == '\n') {
            p++;
            if (*p == '\n')
                break;  // an empty line counts as a word
            continue;
        }
        p++;
    }
    return p;
}

// The first step is taken before anything is tested, so that a repeated e leaves the word end it
// stands on: from the b of "ab cd" it goes over the blank and on to d. Newlines are skipped like
// other blanks, so empty lines are no stops here.
char *word_end(char *p, bool big)
{
    char *last = last_byte();
    if (p < last)
        p++;
    while (p < last && is_space(static_cast<unsigned char>(*p)))
        p++;
    int c = char_class(static_cast<unsigned char>(*p), big);
    if (c)
        while (p + 1 < last && char_class(static_cast<unsigned char>(p[1]), big) == c)
            p++;
    return p;
}

// Steps back once, so that a cursor at a word's start leaves that word, then over blanks and down
// to the start of the run found. From the b of "foo bar" this gives the f. Each read of p[-1] is
// guarded by p > vi->text.
char *word_back(char *p, bool big)
{
    if (p > vi->text)
        p--;
    while (p > vi->text && is_space(static_cast<unsigned char>(*p))) {
        // Two newlines in a row mean p is on an empty line, which counts as a word here as it does
        // in word_forward.
        if (*p == '\n' && p[-1] == '\n')
            return p;
        p--;
    }
    int c = char_class(static_cast<unsigned char>(*p), big);
    if (c)
        while (p > vi->text && char_class(static_cast<unsigned char>(p[-1]), big) == c)
            p--;
    return p;
}

// The end of the run the cursor is on (cw changes a word without the blank after it).
char *run_end(char *p, bool big)
{
    int c = char_class(static_cast<unsigned char>(*p), big);
    // Unlike word_end this takes no first step. With the cursor on the a of "a bcd" it stays
    // there, so cw changes one letter; word_end would go on to the d.
    while (p + 1 < last_byte() && char_class(static_cast<unsigned char>(p[1]), big) == c)
        p++;
    return p;
}

// The character at p itself is not tested, so a repeated find moves on. All count matches must lie
// on the line: in "a.b.c" from the a, a count of 2 gives the second dot and a count of 3 gives
// nullptr. ch is compared as an unsigned byte, so it must be within 0 to 255.
char *find_char_on_line(char *p, int ch, int direction, int count)
{
    char *q = p;
    if (*p == '\n')
        return nullptr;  // an empty line holds no character to find
    while (count-- > 0) {
        for (;;) {
            q += direction;
            if (q < vi->text || q >= vi->end || *q == '\n')
                return nullptr;
            if (static_cast<unsigned char>(*q) == ch)
                break;
        }
    }
    return q;
}

// Going forward, each step stops on the empty line after a paragraph, or on the last byte; going
// backward, on the empty line before it, or at the text's start. In "a\n\nb\n" a step from the a
// lands on offset 2, and the next one on the final newline.
char *paragraph(char *p, int direction, int count)
{
    while (count-- > 0) {
        if (direction > 0) {
            char *q = p;
            while (q < last_byte() && *q == '\n')
                q++;  // from an empty line: the next paragraph's end
            for (;;) {
                char *nl = static_cast<char *>(memchr(q, '\n', static_cast<size_t>(vi->end - q)));
                if (!nl || nl + 1 >= vi->end) {
                    // The loop condition has already taken this step off count, so a count above 0
                    // means that further steps were asked for.
                    if (count > 0)
                        return nullptr;  // as vim: the end reached with a count left fails
                    p = last_byte();
                    break;
                }
                if (nl[1] == '\n') {
                    p = nl + 1;
                    break;
                }
                q = nl + 1;
            }
        } else {
            // The search goes up by line starts. An empty line at the cursor is left first,
            // together with those directly above it, or the motion would stop again on the same
            // gap.
            char *q = vi_begin_line(p);
            if (*q == '\n')
                while (q > vi->text && (q - 1 == vi->text || q[-2] == '\n'))
                    q--;  // from an empty line: over the empty lines above
            for (;;) {
                if (q <= vi->text) {
                    if (count > 0)
                        return nullptr;
                    p = vi->text;
                    break;
                }
                char *line = vi_begin_line(q - 1);
                if (*line == '\n') {
                    p = line;
                    break;
                }
                q = line;
            }
        }
    }
    return p;
}

// c is one of the characters of set (never the NUL that ends it)
bool in_set(const char *set, char c)
{
    return c && strchr(set, c);
}

// Narrower than is_space: a carriage return, vertical tab or form feed is not a blank for
// sentences.
bool is_blank_or_newline(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// A sentence begins at the text's start (blank or not, as vim has it), at an empty line after a
// line of text, at the first non-blank after empty lines, and after a ".", "!" or "?" (closing
// brackets and quotes may follow it) and white space.
bool sentence_start(char *p)
{
    if (p == vi->text)
        return true;
    // Of a run of empty lines the first is the start: the byte two back must not be a newline too.
    // The test for p - 1 == vi->text comes before it, so p[-2] is not read from before the text.
    if (*p == '\n')
        return p > vi->text && p[-1] == '\n' && (p - 1 == vi->text || p[-2] != '\n');
    if (is_blank_or_newline(*p))
        return false;
    // q moves back to just after the last non-blank before p. If it cannot move, p is in the
    // middle of a word or right behind punctuation, and no sentence begins there.
    char *q = p;
    while (q > vi->text && is_blank_or_newline(q[-1]))
        q--;
    if (q == p)
        return false;
    for (char *r = q; r < p - 1; r++)
        if (r[0] == '\n' && r[1] == '\n')
            return true;  // after empty lines
    if (q == vi->text)
        return *q == '\n';  // after an empty first line; blanks alone belong to the start's sentence
    // In "One.) Two" with p on the T, q is on the blank, e steps back over the bracket to the dot,
    // and the T is a sentence's start.
    char *e = q - 1;
    while (e > vi->text && in_set(")]\"'", *e))
        e--;
    return *e == '.' || *e == '!' || *e == '?';
}

bool at_empty_line(const char *p)
{
    return *p == '\n' && (p == vi->text || p[-1] == '\n');
}

// The next sentence's start as vim finds it: back over the blanks and closing punctuation at the
// cursor, then on to the end of a sentence (".", "!" or "?", closing brackets and quotes, then a
// blank or the line's end) or an empty line, then over the blanks. nullptr when the text ends
// first and end_fails.
char *sentence_forward(char *p, bool end_fails)
{
    char *last = last_byte();
    auto skip_blanks_at = [&](char *q) {
        while (q < last && (*q == ' ' || *q == '\t'))
            q++;
        return q;
    };
    // On an empty line there is no sentence end to look for: the next sentence is the first text
    // below, after its indent.
    if (at_empty_line(p)) {
        while (p < last && *p == '\n')
            p++;
        return skip_blanks_at(p);
    }
    // A cursor on the blanks behind a sentence has to see that sentence's end again, or the scan
    // would run on to the end of the next one. In "Hi.  Yo" from the second blank, pos goes back
    // to the i, the scan meets the dot, and the result is the Y at offset 5.
    char *pos = p;
    bool found_dot = false;
    while (is_blank_or_newline(*pos) || in_set(".!?)]\"'", *pos)) {
        // The test for the text's start comes first, as pos - 1 is read next. Once found_dot is
        // set, one end mark has been passed and the walk back stops, even inside "...".
        if (pos == vi->text || at_empty_line(pos - 1) || found_dot)
            break;
        char *before = pos - 1;
        if (*before == '\n' && before > vi->text)
            before--;  // the line before's last character
        if (in_set(".!?", *pos))
            found_dot = true;
        if (in_set(")]\"'", *pos) && !in_set(".!?)]\"'", *before))
            break;
        pos--;
    }
    for (char *q = pos;; q++) {
        if (q >= last) {
            if (end_fails)
                return nullptr;
            // No further sentence: the cursor goes to the last byte of text on the last line, or
            // onto the newline if that line is empty.
            return vi_end_line(last) > vi_begin_line(last) ? last - 1 : last;
        }
        if (q > pos && at_empty_line(q))
            return q;
        // The mark ends a sentence when a blank or a newline follows it and its closing brackets,
        // so the dot in "3.14" is passed over.
        if (*q == '.' || *q == '!' || *q == '?') {
            char *r = q + 1;
            while (r < last && in_set(")]\"'", *r))
                r++;
            if (*r == ' ' || *r == '\t' || *r == '\n') {
                if (*r == '\n' && r < last)
                    r++;
                return skip_blanks_at(r);
            }
        }
    }
}

// Moves one sentence at a time, count times. Forward, sentence_forward may settle for the text's
// end on the last step alone; on an earlier step that is a failure. Backward, each byte before the
// cursor is tried with sentence_start until one fits.
char *sentence(char *p, int direction, int count)
{
    char *last = last_byte();
    for (int i = 0; i < count; i++) {
        char *q = p;
        if (direction > 0 && p >= last) {
            if (i + 1 < count)
                return nullptr;  // at the end with a count left
            break;
        }
        if (direction > 0) {
            q = sentence_forward(p, i + 1 < count);
            if (!q)
                return nullptr;
        } else {
            for (;;) {
                // no sentence before: as vim, the motion fails, but for a lone ( at the start,
                // an empty motion (>( still shifts, c( inserts)
                if (q <= vi->text)
                    return count == 1 ? p : nullptr;
                q += direction;
                if (q < last && sentence_start(q))
                    break;
            }
        }
        if (q == p)
            break;
        p = q;
    }
    return p;
}

// Moves the top line of the screen by n lines, down for a positive n, and stops early at either
// end of the text. The cursor is then pulled into the lines shown and put on a first non-blank,
// even if it was in view already.
void scroll_lines(int64_t n)
{
    char *top = vi_begin_line(vi->screen_begin);
    int64_t lines = vi_total_lines();
    // A screenful times a large count can be far more than the text holds. The clamp bounds the
    // loop to the number of lines there are, and keeps -n below within range.
    n = std::clamp(n, -lines, lines);
    for (int64_t i = 0; i < (n < 0 ? -n : n); i++) {
        char *next = n > 0 ? vi_next_line(top) : vi_prev_line(top);
        next = vi_begin_line(next);
        if (next == top)
            break;
        top = next;
    }
    vi->screen_begin = top;
    char *bottom = top;
    // From the top line, rows - 2 steps reach the last text line: with 24 rows that is 22 steps
    // and 23 lines of text, which leaves one row over.
    for (int i = 0; i < vi->rows - 2; i++)
        bottom = vi_begin_line(vi_next_line(bottom));
    if (vi->dot < top)
        vi->dot = top;
    else if (vi->dot > vi_end_line(bottom))
        vi->dot = bottom;
    vi->dot = vi_first_nonblank(vi->dot);
}

char *screen_line(int row)
{
    char *p = vi_begin_line(vi->screen_begin);
    for (int i = 0; i < row; i++)
        p = vi_begin_line(vi_next_line(p));
    return p;
}

// Returns the start of the line n below p, or of the last line when there are fewer. Running out
// is not reported, so a caller that has to fail compares the line it gets with the one it came
// from, as j does.
char *lines_down(char *p, int n)
{
    for (int i = 0; i < n; i++) {
        char *next = vi_next_line(p);
        if (next == p)
            break;
        p = next;
    }
    return vi_begin_line(p);
}

// p goes to its line's start first, so n of 0 or less gives the start of the line itself.
char *lines_up(char *p, int n)
{
    p = vi_begin_line(p);
    for (int i = 0; i < n && p > vi->text; i++)
        p = vi_prev_line(p);
    return p;
}

// A motion's target, or nullptr when it cannot move (error indication).
char *motion_target(int key, int count, bool *line_motion, bool *inclusive)
{
    // The cursor is not moved here; the callers do that or build a range from the result.
    // line_motion says that whole lines are meant, and inclusive that the character at the target
    // belongs to the range; both matter to operator_command, while motion_command drops them. Some
    // keys read a second key, and the find and vertical ones leave state behind for later
    // commands.
    char *dot = vi->dot;
    *line_motion = false;
    *inclusive = false;
    int column = vi_display_column(dot);
    switch (key) {
    case 'h': case key_left: {
        char *b = vi_begin_line(dot);
        char *p = dot;
        for (int i = 0; i < count && p > b; i++)
            p = vi_char_start(p - 1);
        return p;
    }
    case 8: case 127: {
        // backspace and space go on over line ends, as in vim
        char *p = dot;
        for (int i = 0; i < count && p > vi->text; i++) {
            if (p > vi_begin_line(p))
                p = vi_char_start(p - 1);
            else
                p = p - 1;  // the line end before: under an operator its newline goes
        }
        return p;
    }
    // From the last character of a line the next step goes to the start of the line below, not
    // onto the newline between. On the text's last line it stops at the final newline.
    case ' ': {
        char *p = dot;
        for (int i = 0; i < count; i++) {
            char *e = vi_end_line(p);
            char *next = p + vi_char_length(p);
            if (*p != '\n' && next < e) {
                p = next;
            } else if (e >= last_byte()) {
                p = e;
                break;
            } else {
                p = e + 1;
            }
        }
        return p;
    }
    case 'l': case key_right: {
        // The target may be the newline, one past the last character: dl on the last character
        // needs that as its exclusive end. For a plain l, vi_normal_command steps back off the
        // newline afterwards.
        char *e = vi_end_line(dot);
        char *p = dot;
        for (int i = 0; i < count && p < e; i++)
            p = std::min(p + vi_char_length(p), e);
        return p;
    }
    // A 0 arrives here when no count has been started; after another digit vi_normal_command takes
    // it as part of the count.
    case '0': case key_home:
        return vi_begin_line(dot);
    case '^':
        return vi_first_nonblank(dot);
    case '$': case key_end:
        *inclusive = true;
        if (count > 1 && vi_end_line(dot) >= last_byte())
            return nullptr;  // as vim: no line below for the count
        // 3$ is the end of the line two below. The target is the newline itself, which
        // operator_command takes off the range again.
        return vi_end_line(lines_down(dot, count - 1));
    case '|':
        return vi_move_to_column(dot, count - 1);
    case 'j': case 10: case key_down: case 14: case 'k': case key_up: case 16: {
        *line_motion = true;
        // A negative wanted_column means that none is held yet. It is kept through a row of
        // vertical moves, so going from column 10 over a short line and on to a long one comes
        // back to column 10. vi_normal_command drops it after other commands.
        if (vi->wanted_column < 0)
            vi->wanted_column = column;
        bool down = key == 'j' || key == 10 || key == key_down || key == 14;
        char *line = down ? lines_down(dot, count) : lines_up(dot, count);
        // A count beyond the text goes as far as it can. The move fails when the cursor would stay
        // on its line.
        if (vi_begin_line(line) == vi_begin_line(dot))
            return nullptr;  // no line there
        return vi_move_to_column(line, vi->wanted_column);
    }
    case '+': case 13:
        *line_motion = true;
        return vi_first_nonblank(lines_down(dot, count));
    case '-':
        *line_motion = true;
        return vi_first_nonblank(lines_up(dot, count));
    case 'G':
        *line_motion = true;
        // vi->count is tested rather than count, which is 1 either way: a plain G goes to the last
        // line, 1G to the first.
        return vi_first_nonblank(vi->count ? vi_find_line(count) : vi_begin_line(last_byte()));
    case 'H':
        *line_motion = true;
        // The count is held to the rows on the screen, so 100H stops at the bottom line shown
        // instead of moving beyond it.
        return vi_first_nonblank(lines_down(screen_line(0), std::min(count - 1, vi->rows - 2)));
    case 'L': {
        *line_motion = true;
        char *bottom = screen_line(vi->rows - 2);
        return vi_first_nonblank(lines_up(bottom, std::min(count - 1, vi->rows - 2)));
    }
    case 'M': {
        // the middle of the lines shown, which on a short text are fewer than the rows
        *line_motion = true;
        long shown = std::min<long>(vi->rows - 1, vi_count_lines(vi_begin_line(vi->screen_begin), vi->end));
        // With 10 lines shown, (10 + 1) / 2 is 5, and row 4 counted from 0 is the fifth line. The
        // max keeps the row from going below 0.
        return vi_first_nonblank(screen_line(static_cast<int>(std::max(1L, (shown + 1) / 2) - 1)));
    }
    case '(': case ')':
        return sentence(dot, key == ')' ? 1 : -1, count);
    case 'w': case 'W': {
        char *p = dot;
        for (int i = 0; i < count; i++) {
            char *q = word_forward(p, key == 'W');
            if (q == p)
                break;
            p = q;
        }
        return p;
    }
    case 'b': case 'B': {
        char *p = dot;
        for (int i = 0; i < count; i++) {
            char *q = word_back(p, key == 'B');
            if (q == p)
                break;
            p = q;
        }
        return p;
    }
    case 'e': case 'E': {
        char *p = dot;
        for (int i = 0; i < count; i++) {
            char *q = word_end(p, key == 'E');
            if (q == p)
                break;
            p = q;
        }
        *inclusive = true;
        return p;
    }
    case 'f': case 't': case 'F': case 'T': case ';': case ',': {
        // The character and the key are stored before the search, so ; and , can repeat a find
        // that failed here. ESC and keys beyond one byte leave the earlier find in place.
        if (key == 'f' || key == 't' || key == 'F' || key == 'T') {
            int ch = vi_get_key();
            if (ch < 0 || ch > 255 || ch == 27)
                return nullptr;
            vi->last_find_char = ch;
            vi->last_find_key = key;
        }
        if (!vi->last_find_char)
            return nullptr;
        bool backward = vi->last_find_key == 'F' || vi->last_find_key == 'T';
        // True means leftward: a fresh F or T, a ; after one of them, or a , after f or t. For ,
        // after F both sides are true, the comparison is false and the search goes right.
        int direction = (key == ',') != backward ? -1 : 1;
        bool till = vi->last_find_key == 't' || vi->last_find_key == 'T';
        char *start = dot;
        if (till && (key == ';' || key == ',') && count == 1 && dot + direction >= vi->text &&
            dot + direction < vi->end && static_cast<unsigned char>(dot[direction]) == vi->last_find_char)
            start = dot + direction;  // ; after t goes on to the next one
        char *q = find_char_on_line(start, vi->last_find_char, direction, count);
        if (!q)
            return nullptr;
        // t and T stop one byte short of the character found, on the side the cursor came from.
        if (till)
            q -= direction;
        *inclusive = direction > 0;  // F and T leave the character under the cursor
        return q;
    }
    case '%': {
        if (vi->count) {
            // N%: the line at N percent of the text
            if (vi->count > 100)
                return nullptr;
            *line_motion = true;
            long lines = vi_total_lines();
            return vi_first_nonblank(vi_find_line((vi->count * lines + 99) / 100));
        }
        char *e = vi_end_line(dot);
        // The first bracket from the cursor to the line's end is the one matched. The extra test
        // of *p is needed because strchr also finds the NUL that ends its string.
        for (char *p = dot; p <= e; p++)
            if (strchr("()[]{}", *p) && *p) {
                *inclusive = true;
                return vi_find_bracket_pair(p, *p);
            }
        return nullptr;
    }
    case '\'': {
        int m = vi_get_key();
        *line_motion = true;
        // Marks are pointers into the text, so one that lies at or beyond the present end is
        // refused.
        if (m < 'a' || m > 'z' || !vi->marks[m - 'a'] || vi->marks[m - 'a'] >= vi->end)
            return nullptr;
        return vi_first_nonblank(vi->marks[m - 'a']);
    }
    case '{':
        *line_motion = true;
        return paragraph(dot, -1, count);
    case '}':
        *line_motion = true;
        return paragraph(dot, 1, count);
    default:
        return nullptr;
    }
}

// Decides which keys an operator accepts as its motion, and which keys run_command passes on to
// motion_target. The test for key > 0 keeps NUL from matching the end of the string. Searches are
// not in the set, so d/ and dn are errors.
bool is_motion_key(int key)
{
    return (key < 0 && key >= key_page_down) || (key > 0 && key < 128 && strchr("hl 0^$|jk+-GHLMwWbBeEftFT;,%{}'()", key)) ||
           key == 8 || key == 127 || key == 10 || key == 13 || key == 14 || key == 16;
}

// Measures the register, not the text, so it has to come after vi_yank_delete has filled it. Lines
// are counted by their newlines: part of one line reports 0 lines.
void report_range(const char *what, char letter)
{
    const vi_register &r = vi->registers[vi->register_index];
    long lines = static_cast<long>(std::count(r.data, r.data + r.length, '\n'));
    vi_status_message("%s %ld lines (%zu chars) using [%c]", what, lines, r.length, letter);
}

// Clears insert_count, so an insert is not repeated unless repeat_insert is called after this; in
// the other order the count would be lost.
void enter_insert(char *p)
{
    vi->dot = p;
    vi->mode = vi_mode_insert;
    vi->insert_count = 0;
}

// What is typed from here on is repeated at ESC, count - 1 more times.
void repeat_insert(int count, int kind)
{
    // Kept as an offset because typing may move the text to another place in memory. The kind
    // tells ESC how to add the copies: 0 one after the other, 1 each on a new line, 2 over the
    // characters that follow.
    vi->insert_start = static_cast<size_t>(vi->dot - vi->text);
    vi->insert_count = count;
    vi->insert_kind = kind;
}

// Each line is looked up anew by its number, since the insertions and deletions shift what follows
// and a kept pointer would go stale. The cursor ends on the first line's first non-blank.
void shift_lines(char *start, char *stop, bool right)
{
    long first = vi_line_number(start), n = vi_count_lines(start, stop) + 1;
    for (long i = 0; i < n; i++) {
        char *line = vi_find_line(first + i);
        if (right) {
            // An empty line gets no tab, which would only leave blanks on it.
            if (*line != '\n')
                vi_insert_bytes(line, "\t", 1);
        } else if (*line == '\t') {
            vi_delete_text_range(line, line);
        } else {
            // To the left, one leading tab goes, or up to tabstop blanks: with a tabstop of 8, a
            // line indented by 3 blanks loses those 3. The ranges include their last byte, hence k
            // - 1.
            int k = 0;
            while (k < vi->tabstop && line[k] == ' ')
                k++;
            if (k)
                vi_delete_text_range(line, line + k - 1);
        }
    }
    vi->dot = vi_first_nonblank(vi_find_line(first));
}

// Works in two halves. The first turns the keys into a range from start to stop, with stop
// included, and two flags: lines for whole lines, empty for nothing in between. The second applies
// op to that range. A key of 0 means that the motion is still to be read from the keyboard.
void operator_command(int op, int key)
{
    if (!key)
        key = vi_get_key();
    // a count between the operator and its motion multiplies the one before
    int motion_count = 0;
    // A 0 is a digit here only after another one; otherwise it is the motion to the line's start.
    // Further digits are still read once the number has eight of them, but not added, so it stays
    // within 99999999.
    while ((key >= '1' && key <= '9') || (key == '0' && motion_count > 0)) {
        if (motion_count < 10000000)
            motion_count = motion_count * 10 + (key - '0');
        key = vi_get_key();
    }
    // 2d3w becomes a count of 6. It is written back to vi->count because G and % look there, not
    // at the count passed to them.
    if (motion_count)
        vi->count = static_cast<int>(std::min(count_or_one() * static_cast<long>(motion_count), 100000000L));
    int count = count_or_one();
    if (key == 27 || key == vi_key_interrupt)
        return;
    if (key == 'g') {
        key = vi_get_key();
        if (key != 'g') {
            vi_indicate_error();
            return;
        }
        // G without a count means the last line, so a count of 1 is filled in to make dgg reach
        // the first.
        key = 'G';  // gg: to line count, or the first
        if (!vi->count)
            vi->count = 1;
    }
    char *dot = vi->dot;
    char *start, *stop;
    bool lines = false, empty = false;
    // A doubled operator takes whole lines, count of them from the cursor's down: 3dd covers this
    // line and two below.
    if (key == op || (op == 'Y' && key == 'y') || ((op == '<' || op == '>') && (key == '<' || key == '>'))) {
        if (count > 1 && vi_end_line(dot) >= last_byte()) {
            vi_indicate_error();  // as vim: a count from the last line has no line below
            return;
        }
        start = vi_begin_line(dot);
        stop = vi_end_line(lines_down(dot, count - 1));
        lines = true;
    } else if (op == 'c' && (key == 'w' || key == 'W') && !is_space(static_cast<unsigned char>(*dot))) {
        // 2cw on the f of "foo bar baz" covers "foo bar": the first word ends with its own run,
        // and each further count goes on to the next word's end.
        start = dot;
        stop = run_end(dot, key == 'W');
        for (int i = 1; i < count; i++)
            stop = word_end(stop, key == 'W');
    } else if (is_motion_key(key)) {
        bool line_motion, inclusive;
        char *target;
        if (key == 'w' || key == 'W') {
            char *p = dot;
            for (int i = 0; i < count; i++) {
                // word_forward goes on into the next line from the last word of a line. For an
                // operator, the last step is held at that line's end, so dw on the bar of "foo
                // bar\nbaz" takes "bar" and leaves the newline.
                char *q = word_forward(p, key == 'W');
                // an empty line's own newline goes, as in vim (c inserts there instead)
                if (vi_begin_line(q) != vi_begin_line(p) && (i == count - 1 || q >= last_byte()))
                    q = op != 'c' && at_empty_line(p) && p + 1 < last_byte() ? p + 1 : vi_end_line(p);
                p = q;
            }
            target = p;
            line_motion = inclusive = false;
        } else {
            target = motion_target(key, count, &line_motion, &inclusive);
        }
        if (!target) {
            // as vim: only a left or right step that cannot move still shifts the line
            bool sideways = key == 'h' || key == 'l' || key == ' ' || key == 8 || key == 127 ||
                            key == key_left || key == key_right;
            if ((op == '<' || op == '>') && sideways)
                shift_lines(dot, dot, op == '>');
            else
                vi_indicate_error();
            return;
        }
        bool shift = op == '<' || op == '>';
        bool paragraph_key = key == '{' || key == '}';
        // a line or paragraph motion that cannot move changes nothing
        bool up_down = key == key_up || key == key_down || (key > 0 && strchr("jk+-\r\n", key));
        if ((up_down && vi_begin_line(target) == vi_begin_line(dot)) || (!shift && paragraph_key && target == dot)) {
            vi_indicate_error();
            return;
        }
        // an exclusive motion ending at a later line's start leaves that line out
        bool leave_last = shift && (!line_motion || paragraph_key) && !inclusive && vi_begin_line(dot) != vi_begin_line(target) &&
                          std::max(dot, target) == vi_begin_line(std::max(dot, target));
        if (shift)
            line_motion = true;
        else if (paragraph_key)
            line_motion = inclusive = false;  // to an operator { and } move to a character
        // The cursor may be at either end of the range: for b or k the target comes first.
        start = std::min(dot, target);
        stop = std::max(dot, target);
        if (leave_last)
            stop--;
        if (line_motion) {
            start = vi_begin_line(start);
            stop = vi_end_line(stop);
            lines = true;
        } else if (!inclusive) {
            if (start == stop)
                empty = true;
            // The target of an exclusive motion is left out by stepping back once, because all
            // that follows takes stop as the range's last byte.
            stop--;
            // An end at the start of a later line stays on the line before; from the start of
            // a line the range is then whole lines.
            if (!empty && *stop == '\n' && key != 8 && key != 127) {
                // In "foo\nbar\n" a motion from the f to the b ends, after the step back, on foo's
                // newline: that is the whole line. From the first o it is not, and the newline is
                // dropped as well. Backspace and delete are left out, as they cross line ends on
                // purpose.
                if (start <= vi_first_nonblank(start)) {
                    start = vi_begin_line(start);
                    lines = true;
                } else if (--stop < start) {
                    empty = true;
                }
            }
            if (op == 'c' && (key == 'w' || key == 'W') && count == 1 && !empty)
                while (stop > start && (*stop == ' ' || *stop == '\t') && stop[-1] != '\n')
                    stop--;  // on blanks cw changes one, as vi does
        } else if ((key == '$' || key == key_end) && *stop == '\n') {
            if (stop == start)
                empty = true;  // an empty line: its newline stays
            // The target of $ is the newline; d$ and c$ must leave it, or the line below would be
            // joined on.
            stop--;
        }
    } else {
        if (op == '<' || op == '>')
            shift_lines(dot, dot, op == '>');
        else
            vi_indicate_error();
        return;
    }
    if (op == '<' || op == '>') {
        shift_lines(start, empty ? start : stop, op == '>');
        return;
    }
    if (empty) {
        // nothing to yank or delete; c still changes the empty range
        if (op == 'c')
            enter_insert(std::min(dot, start));
        return;
    }
    if (!lines && stop >= last_byte() && stop > start)
        stop--;  // the text's last newline stays
    char letter = vi_register_letter(vi->register_index);
    // A character range over a newline is kept whole, not cut at the first line's end.
    bool whole = lines || memchr(start, '\n', static_cast<size_t>(stop - start) + 1);
    // d over lines from their first non-blank to a line's end takes the lines
    if (op == 'd' && !lines && whole && start <= vi_first_nonblank(start) && stop + 1 < vi->end &&
        stop[1] == '\n') {
        start = vi_begin_line(start);
        stop++;
        lines = true;
    }
    if (op == 'y' || op == 'Y') {
        // Nothing is deleted, so the cursor goes to the range's start when that is above it. Over
        // whole lines it keeps its column, and when the range begins on the cursor's own line, as
        // for yy, it stays where it is.
        vi_yank_delete(start, stop, whole, false);
        if (start < vi->dot && !(lines && vi_begin_line(start) == vi_begin_line(vi->dot)))
            vi->dot = lines ? vi_move_to_column(start, vi_display_column(vi->dot)) : start;
        report_range("Yank", letter);
        return;
    }
    if (lines && op == 'c') {
        // This has to be known before the deletion, which changes where the text ends.
        bool at_end = stop >= last_byte();
        vi_yank_delete(start, stop, true, true);
        // The lines went with their newlines, so an empty one is put in their place to type on. If
        // they were the last ones, it is added at the end of the text, and vi->end - 1 is that new
        // newline.
        if (vi->end == vi->text || at_end) {
            vi_insert_bytes(vi->end, "\n", 1);
            enter_insert(vi->end - 1);
        } else {
            vi_insert_bytes(vi->dot, "\n", 1);
            enter_insert(vi->dot);
        }
        return;
    }
    vi_yank_delete(start, stop, whole, true);
    // The text must hold at least one line, or last_byte would point before its start. A lone
    // newline stands in for it, and empty_text marks that.
    if (vi->end == vi->text) {
        vi_insert_bytes(vi->text, "\n", 1);
        vi->dot = vi->text;
        vi->empty_text = true;
    }
    // Deleting the last lines can leave the cursor past the end; it goes to the line that is now
    // last.
    if (vi->dot >= vi->end)
        vi->dot = vi_begin_line(last_byte());
    if (op == 'c') {
        enter_insert(vi->dot);
        return;
    }
    if (lines)
        vi->dot = vi_first_nonblank(vi->dot);
    report_range("Delete", letter);
}

void put_register(bool after, int count)
{
    const vi_register &one = vi->registers[vi->register_index];
    if (!one.data) {
        vi_status_message("Nothing in register %c", vi_register_letter(vi->register_index));
        return;
    }
    std::string copies;
    // The size is tested before each copy is added, so the first one goes in whole, whatever its
    // size, and the total can pass repeat_limit by less than one copy.
    for (int i = 0; i < count && copies.size() < repeat_limit; i++)
        copies.append(one.data, one.length);
    vi_register r = {copies.data(), copies.size()};
    char *at;
    // A newline anywhere in the register makes this a put of lines: p goes below the cursor's line
    // and P above it. Otherwise the text goes after or at the cursor; on an empty line p also puts
    // it at the cursor, as one further would be the next line.
    if (memchr(r.data, '\n', r.length)) {
        at = after ? vi_end_line(vi->dot) + 1 : vi_begin_line(vi->dot);
        if (at > vi->end)
            at = vi->end;
    } else {
        at = vi->dot;
        if (after && *at != '\n')
            at++;
    }
    // The insertion may move the text, so the place is kept as an offset and the cursor worked out
    // from it again.
    size_t offset = static_cast<size_t>(at - vi->text);
    vi_insert_string(at, r.data, r.length);
    vi->dot = vi->text + offset;
    if (memchr(r.data, '\n', r.length))
        vi->dot = vi_first_nonblank(vi->dot);
    else if (r.length)
        vi->dot += r.length - 1;  // on the last character put
}

// A letter beyond ASCII in the other case, when that is as long in UTF-8.
void toggle_case(char *p)
{
    uint32_t code;
    size_t n = utf8_sequence_length(p, static_cast<size_t>(vi->end - p), &code);
    if (!n)
        return;
    // The letter is overwritten in place, so the new form must have as many bytes. A dotless i has
    // two and its capital one, so it stays as it is. wcrtomb's error value differs from n too, and
    // the same test catches it.
    wint_t c = static_cast<wint_t>(code);
    wint_t other = iswlower(c) ? towupper(c) : iswupper(c) ? towlower(c) : c;
    char bytes[MB_LEN_MAX];
    mbstate_t state = {};
    if (other == c || wcrtomb(bytes, static_cast<wchar_t>(other), &state) != n)
        return;
    memcpy(p, bytes, n);
    vi_text_changed();
}

// Swaps the line with its saved text, so a second U brings the change back. The saved text, the
// line as it is and both columns are copied out before vi_note_line_change, which frees the one
// and overwrites the other.
void undo_line()
{
    long n = vi->uline_number;
    if (!n || n > vi_total_lines()) {
        vi_indicate_error();
        return;
    }
    char *line = vi_find_line(n);
    size_t offset = static_cast<size_t>(line - vi->text);
    std::string now(line, vi_end_line(line) + 1);
    size_t column = vi->uline_column;
    // The column is renewed only if the cursor is on that line; from elsewhere the one stored
    // before is kept.
    if (vi_begin_line(vi->dot) == line)
        vi->uline_column = static_cast<size_t>(vi->dot - line);
    // the line as it is now is what the next U brings back
    std::string before(vi->uline_text, vi->uline_length);
    vi_note_line_change(n, now.data(), now.size(), vi->uline_column);
    vi_delete_text_range(line, vi_end_line(line));
    vi_insert_bytes(vi->text + offset, before.data(), before.size());
    line = vi->text + offset;
    vi->dot = std::min(line + column, vi_end_line(line));
    vi->current_line_start = vi_begin_line(vi->dot);
}

void join_lines(int count)
{
    // The count is of lines, not of joins: J, 1J and 2J all join two lines, and 3J makes two
    // joins.
    int joins = std::max(count, 2) - 1;
    if (vi_end_line(vi->dot) >= last_byte()) {
        vi_indicate_error();
        return;
    }
    char *begin = vi_begin_line(vi->dot);
    char *first_end = vi_end_line(begin);
    // the last two characters of the line joined last
    char last = first_end > begin ? first_end[-1] : 0;
    char before_last = first_end > begin + 1 ? first_end[-2] : 0;
    for (int i = 0; i < joins; i++) {
        char *nl = vi_end_line(vi->dot);
        if (nl >= last_byte())
            break;
        char *q = nl + 1;
        while (q < last_byte() && (*q == ' ' || *q == '\t'))
            q++;
        // as vim: no blank before an empty rest or ")", when all so far is empty, or after a
        // blank or a tab; two after the end of a sentence
        size_t spaces = 1;
        bool sentence_end = last == '.' || last == '!' || last == '?';
        if (*q == '\n' || *q == ')' || nl == begin || last == '\t')
            spaces = 0;
        else if (last == ' ')
            spaces = before_last == '.' || before_last == '!' || before_last == '?' ? 1 : 0;
        else if (sentence_end)
            spaces = 2;
        char *rest_end = vi_end_line(q);
        last = rest_end > q ? rest_end[-1] : 0;
        before_last = rest_end > q + 1 ? rest_end[-2] : 0;
        size_t at = static_cast<size_t>(nl - vi->text);
        // Takes out the newline and the blanks that lead the next line. With "end.\n  Next", at is
        // 4 and two blanks go in, which gives "end.  Next" with the cursor on the second one, at
        // offset 5.
        vi_delete_text_range(nl, q - 1);
        if (spaces)
            vi_insert_bytes(vi->text + at, "  ", spaces);
        vi->dot = vi->text + at + (spaces ? spaces - 1 : 0);
        begin = vi_begin_line(vi->dot);
    }
}

void open_line(bool above)
{
    char *line = vi_begin_line(vi->dot);
    // The mode is set first because vi_insert_typed_char sets the tail aside only outside command
    // mode.
    vi->mode = vi_mode_insert;
    if (!above) {
        vi->dot = vi_insert_typed_char(vi_end_line(vi->dot), '\n');
    } else if (line > vi->text) {
        // The newline goes in before the one that ends the line above, so the new line is opened
        // from that line and takes its indent with autoindent. The first line has none above it,
        // so a plain newline is put in without an indent.
        vi->dot = vi_insert_typed_char(line - 1, '\n');
    } else {
        vi_insert_bytes(line, "\n", 1);
        vi->dot = vi->text;
    }
}

void write_and_quit()
{
    if (!vi_modified()) {
        vi->editing = 0;
        return;
    }
    if (vi->readonly) {
        vi_status_message("\"%s\" File is read only", vi->current_file ? vi->current_file : "");
        return;
    }
    // Editing ends only when the write reports every byte. After a short or failed one the text
    // stays open and still counts as modified.
    long n = vi->end - vi->text;
    if (vi_write_file(vi->current_file, vi->text, vi->end - 1) == n) {
        vi->modified_count = 0;
        vi->editing = 0;
    }
}

// The characters to be replaced are counted before anything is touched, so 5rx with three
// characters left changes nothing. The new character may have several bytes, and the old ones may
// differ in length, so the range is deleted and the copies put in as one string.
void replace_char(int count)
{
    int ch = vi_get_key();
    if (ch < 0 || ch > 255 || ch == 27)
        return;
    char bytes[4];
    size_t n = vi_read_char_keys(ch, bytes);
    if (ch == '\r' || ch == '\n') {
        vi_indicate_error();
        return;
    }
    char *e = vi->dot;
    for (int i = 0; i < count; i++) {
        if (*e == '\n' || e >= last_byte()) {
            vi_indicate_error();  // fewer characters than the count: nothing changes
            return;
        }
        e += vi_char_length(e);
    }
    std::string with;
    for (int i = 0; i < count; i++)
        with.append(bytes, n);
    size_t at = static_cast<size_t>(vi->dot - vi->text);
    vi_delete_text_range(vi->dot, e - 1);
    vi_insert_bytes(vi->text + at, with.data(), with.size());
    // On the first byte of the last copy: 3rx at offset 10 ends at 10 + 3 - 1, which is 12.
    vi->dot = vi->text + at + with.size() - n;
}

void search_command(int key)
{
    char prompt[2] = {static_cast<char>(key), 0};
    if (!vi_read_input_line(prompt))
        return;
    // The line read starts with its prompt, and last_search keeps it that way: its first character
    // is the direction and the pattern begins at the second. An empty pattern takes up the last
    // one, with the direction of the key just typed.
    const char *pattern = vi->input_line + 1;
    if (*pattern) {
        free(vi->last_search);
        vi->last_search = strdup_or_die(vi->input_line);
    } else if (vi->last_search && vi->last_search[1]) {
        vi->last_search[0] = static_cast<char>(key);
    } else {
        return;
    }
    vi_search_again(1, count_or_one());
}

// Both x and X stay within the line: a count beyond it takes what is there, and with nothing on
// that side they return without an error. That lets s go on to insert on an empty line.
void delete_chars(bool before)
{
    int count = count_or_one();
    char *line = vi_begin_line(vi->dot);
    char *e = vi_end_line(vi->dot);
    if (before) {
        if (vi->dot == line)
            return;
        char *p = vi->dot;
        for (int i = 0; i < count && p > line; i++)
            p = vi_char_start(p - 1);
        vi_yank_delete(p, vi->dot - 1, false, true);
    } else {
        if (*vi->dot == '\n')
            return;
        char *q = vi->dot;
        for (int i = 0; i < count && q < e; i++)
            q = std::min(q + vi_char_length(q), e);
        vi_yank_delete(vi->dot, q - 1, false, true);
    }
}

void scroll_screen(int64_t n)
{
    scroll_lines(n);
}

}  // namespace

// Keeps one line's earlier text for U, in memory owned here. A line of 0 forgets it; the pointer
// is cleared before that return so that it does not go on naming freed memory. before must not
// point into uline_text, which is freed first.
void vi_note_line_change(long line, const char *before, size_t length, size_t column)
{
    free(vi->uline_text);
    vi->uline_text = nullptr;
    vi->uline_number = line;
    if (!line)
        return;
    vi->uline_text = static_cast<char *>(malloc_or_die(length + 1));
    memcpy(vi->uline_text, before, length);
    vi->uline_length = length;
    vi->uline_column = column;
}

void vi_search_again(int direction, int count)
{
    if (!vi->last_search || !vi->last_search[1])
        return;
    // The stored direction times the one asked for: N after ? gives -1 times -1, a search forward.
    int dir = (vi->last_search[0] == '?' ? -1 : 1) * direction;
    const char *pattern = vi->last_search + 1;
    for (int i = 0; i < count; i++) {
        char *start = dir > 0 ? vi->dot + vi_char_length(vi->dot) : vi_char_start(vi->dot - 1);
        if (dir > 0) {
            // a match at the cursor is passed over whole (up to the next line): matches never overlap
            long n = vi_regex_match_length(vi->dot, pattern);
            char *next_line = vi_end_line(vi->dot) + 1;
            // For the pattern aa at the start of "aaaa" the next search begins at offset 2, not 1.
            // The start does not go past the next line's beginning, even if the match covers
            // several lines.
            if (n > 0)
                start = std::max(start, std::min(vi->dot + n, next_line));
        }
        // The cursor rests on the last byte of a line whose end matched: that end is the cursor's.
        if (dir > 0 && *vi->dot != '\n' && start < vi->end && *start == '\n')
            start++;
        char *q = nullptr;
        // Cleared so that a status set by the search itself can be told apart from an older one.
        vi->pending_status = 0;
        if (start >= vi->text && start < vi->end)
            q = vi_regex_search(start, pattern, dir);
        if (vi->pending_status)
            return;  // the pattern did not compile
        if (!q) {
            // The second search covers the text from its far end, so the match at the cursor is
            // found again if there is no other. At the text's edge start lies outside the text and
            // the first search is not made at all.
            q = vi_regex_search(dir > 0 ? vi->text : vi->end - 1, pattern, dir);
            if (!q) {
                vi_status_message("Pattern not found");
                return;
            }
            vi_status_message(dir > 0 ? "search hit BOTTOM, continuing at TOP" : "search hit TOP, continuing at BOTTOM");
        }
        // backward, a match at a line's end puts the cursor on its last character before the
        // next count goes on from there, as in vim
        if (dir < 0 && *q == '\n' && q > vi->text && q[-1] != '\n')
            q = vi_char_start(q - 1);
        vi->dot = q;
    }
}

// Handles one byte typed in insert or replace mode and returns where the next one goes; callers
// store that in the cursor. Each change may move the text, so p is turned into an offset before it
// and worked out again after.
char *vi_insert_typed_char(char *p, int key)
{
    if (key != 27 && vi->mode != vi_mode_command) {
        size_t at = static_cast<size_t>(p - vi->text);
        vi_set_aside_tail(p);
        p = vi->text + at;
    }
    // Ctrl-V shows a ^ while it waits, and the key that follows is written over it as it is, even
    // ESC. A key that is no single byte takes the ^ away again.
    if (key == 22) {
        size_t at = static_cast<size_t>(p - vi->text);
        vi_insert_bytes(p, "^", 1);
        vi->dot = vi->text + at;
        vi_refresh_screen(false);
        int literal = vi_get_key();
        p = vi->text + at;
        if (literal < 0 || literal > 255) {
            vi_delete_text_range(p, p);
            return p;
        }
        *p = static_cast<char>(literal);
        vi_text_changed();
        return p + 1;
    }
    if (key == 27) {
        // What was typed lies between insert_start and p. For 3ix the copies are "xx", added
        // behind the x. If backspace went back beyond the start of the insert, there is nothing to
        // repeat.
        if (vi->insert_count > 1 && vi->text + vi->insert_start <= p) {
            std::string typed(vi->insert_kind == 1 ? "\n" : "");
            typed.append(vi->text + vi->insert_start, p);
            std::string copies;
            for (int i = 1; i < vi->insert_count && copies.size() < repeat_limit; i++)
                copies += typed;
            size_t at = static_cast<size_t>(p - vi->text);
            if (vi->insert_kind == 2) {
                // replace mode: the copies go over as many characters as there are
                char *e = p;
                // i goes through the copies and e through the text, a character at a time, as the
                // two may differ in bytes. The newline is not overwritten: copies longer than the
                // rest of the line extend it.
                for (size_t i = 0; i < copies.size() && *e != '\n' && e < vi->end - 1;) {
                    i += vi_char_length(copies.data() + i);
                    e += vi_char_length(e);
                }
                if (e > p)
                    vi_delete_text_range(p, e - 1);
            }
            vi_insert_bytes(vi->text + at, copies.data(), copies.size());
            p = vi->text + at + copies.size();
        }
        vi->insert_count = 0;
        vi->mode = vi_mode_command;
        vi->count = 0;
        vi_stop_recording();
        // ESC leaves the cursor on the last character typed, not behind it, but does not move it
        // up from a line's start.
        if (p > vi->text && p[-1] != '\n')
            p--;
        return p;
    }
    if (key == vi->erase_char || key == 127 || key == 8) {
        // Stops at the line's start, so lines are not joined. It may go back beyond where the
        // insert began.
        if (p > vi->text && p[-1] != '\n')
            p = vi_delete_text_range(vi_char_start(p - 1), p - 1);
        return p;
    }
    if (key == '\r')
        key = '\n';
    char ch = static_cast<char>(key);
    size_t at = static_cast<size_t>(p - vi->text);
    vi_insert_bytes(p, &ch, 1);
    p = vi->text + at + 1;
    if (key == '\n' && (vi->options & vi_opt_autoindent)) {
        // p - 1 is the newline just put in, so this is the start of the line it ends, whose
        // leading blanks are copied to the new one.
        char *prev = vi_begin_line(p - 1);
        char *q = prev;
        while (*q == ' ' || *q == '\t')
            q++;
        size_t n = static_cast<size_t>(q - prev);
        if (n) {
            std::string indent(prev, n);  // the text may move under it
            vi_insert_bytes(p, indent.data(), n);
            p = vi->text + at + 1 + n;
        }
    }
    if ((key == ')' || key == ']' || key == '}') && (vi->options & vi_opt_showmatch)) {
        char *match = vi_find_bracket_pair(p - 1, static_cast<char>(key));
        if (!match) {
            vi_indicate_error();
        } else {
            // The cursor visits the matching bracket for a moment only: the caller puts it at the
            // returned p.
            vi->dot = match;
            vi_refresh_screen(false);
            vi_pause(40);
        }
    }
    return p;
}

void vi_normal_command(int key);

namespace {

void insert_char_bytes(const char *bytes, size_t n)
{
    // A character of several bytes goes in as one piece, while vi_insert_typed_char takes one
    // byte. The tail is set aside before the offset is taken, so the offset fits the text as it is
    // then.
    vi_set_aside_tail(vi->dot);
    size_t at = static_cast<size_t>(vi->dot - vi->text);
    vi_insert_bytes(vi->dot, bytes, n);
    vi->dot = vi->text + at + n;
}

void insert_mode_key(int key)
{
    if (vi->mode == vi_mode_replace) {
        if (key == key_insert) {
            vi->mode = vi_mode_insert;
            return;
        }
        if (key == vi->erase_char || key == 127 || key == 8) {
            // Back over what was typed; deleting here would eat the text ahead as well.
            if (vi->dot > vi->text && vi->dot[-1] != '\n')
                vi->dot = vi_char_start(vi->dot - 1);
            return;
        }
        char bytes[4];
        size_t n = key > 0 && key != 27 ? vi_read_char_keys(key, bytes) : 1;
        // Takes out the character under the cursor and lets the new one be inserted in its place.
        // At a line's end nothing is taken out, so the line grows, and Enter splits it without
        // eating a character.
        if (*vi->dot != '\n' && key > 0 && key != 27 && key != '\r' && key != '\n')
            vi->dot = vi_delete_text_range(vi->dot, vi->dot + vi_char_length(vi->dot) - 1);  // no register
        if (n > 1)
            insert_char_bytes(bytes, n);
        else if (key > 0)
            vi->dot = vi_insert_typed_char(vi->dot, key);
        return;
    }
    if (key == key_insert) {
        vi->mode = vi_mode_replace;
        return;
    }
    if (key > 0 && key <= 255) {
        char bytes[4];
        // Ctrl-V and ESC are handed on at once; asking for the rest of a character makes no sense
        // for them.
        size_t n = key == 22 || key == 27 ? 1 : vi_read_char_keys(key, bytes);
        if (n > 1)
            insert_char_bytes(bytes, n);
        else
            vi->dot = vi_insert_typed_char(vi->dot, key);
    }
}

void run_command(int key);

void motion_command(int key)
{
    bool line_motion, inclusive;
    char *q = motion_target(key, count_or_one(), &line_motion, &inclusive);
    if (!q)
        vi_indicate_error();
    else
        vi->dot = q;
}

void run_command(int key)
{
    int count = count_or_one();
    switch (key) {
    case 0:
        return;
    case 2: case key_page_up:
        // A page is two rows less than the screen, 22 lines on 24 rows. The cast comes before the
        // product, which could pass the range of an int with a large count.
        scroll_screen(-static_cast<int64_t>(vi->rows - 2) * count);
        return;
    case 6: case key_page_down:
        scroll_screen(static_cast<int64_t>(vi->rows - 2) * count);
        return;
    case 4:
        scroll_screen((vi->rows - 2) / 2);
        return;
    case 21:
        scroll_screen(-(vi->rows - 2) / 2);
        return;
    case 5:
        scroll_screen(count);
        return;
    case 25:
        scroll_screen(-count);
        return;
    case 7:
        vi_file_status();
        return;
    case 12: case 18:
        vi_outs("\033[H\033[J");
        vi_pause(10);
        vi_redraw(true);
        return;
    case 27:
        vi_indicate_error();
        vi_stop_recording();
        return;
    case '"': {
        int r = vi_get_key();
        vi->register_append = r >= 'A' && r <= 'Z';
        // A capital letter names the same register as the small one, but adds to it: 32 is the
        // distance between the cases in ASCII.
        if (vi->register_append)
            r += 32;
        if (r >= 'a' && r <= 'z')
            vi->register_index = r - 'a';
        else
            vi_indicate_error();
        return;
    }
    case 'm': {
        int m = vi_get_key();
        if (m >= 'a' && m <= 'z')
            vi->marks[m - 'a'] = vi->dot;
        else
            vi_indicate_error();
        return;
    }
    case '\'': {
        int m = vi_get_key();
        if (m >= 'a' && m <= 'z' && vi->marks[m - 'a'] && vi->marks[m - 'a'] < vi->end)
            vi->dot = vi_first_nonblank(vi->marks[m - 'a']);
        else
            vi_indicate_error();
        return;
    }
    case 'g': {
        int k = vi_get_key();
        if (k == 'g') {
            vi->dot = vi_first_nonblank(vi_find_line(count));
        } else if (k != vi_key_interrupt) {
            char both[2] = {'g', static_cast<char>(k)};
            vi_not_implemented(both, 2);
        }
        return;
    }
    case '[': case ']':
        // vim's bracket commands take a second key: both are passed over
        if (int k = vi_get_key(); k != vi_key_interrupt) {
            char both[2] = {static_cast<char>(key), static_cast<char>(k)};
            vi_not_implemented(both, 2);
        }
        return;
    case 'z': {
        int k = vi_get_key();
        char *line = vi_begin_line(vi->dot);
        // The number of lines to show above the cursor's: on 24 rows 11 for "z.", which puts it in
        // the middle, 22 for "z-", which puts it at the bottom, and 0 for other keys, which puts
        // it at the top.
        int back = k == '.' ? (vi->rows - 1) / 2 : k == '-' ? vi->rows - 2 : 0;
        if (k == vi_key_interrupt)
            return;
        vi->screen_begin = lines_up(line, back);
        return;
    }
    case 'n':
        vi_search_again(1, count);
        return;
    case 'N':
        vi_search_again(-1, count);
        return;
    case '/': case '?':
        search_command(key);
        return;
    case ':': {
        // a count is a range of that many lines from the cursor's, as vim has it
        char range[32] = "";
        // 3: starts the line with ".,.+2", which is three lines with the cursor's own.
        if (vi->count == 1)
            snprintf(range, sizeof range, ".");
        else if (vi->count > 1)
            snprintf(range, sizeof range, ".,.+%d", vi->count - 1);
        if (vi_read_input_line(":", range))
            vi_ex_command(vi->input_line + 1);
        return;
    }
    case '.':
        if (vi->record_length > 0 && !vi->replay) {
            // A count typed before "." takes the place of the one recorded (after the register).
            int keep = vi->record_length >= 2 && vi->record[0] == '"' ? 2 : 0;
            int skip = keep;
            char digits[16] = "";
            if (vi->count > 0) {
                // With "a3dd recorded and 5 typed before the dot, the first two keys are kept, the
                // 3 is skipped and the 5 put in its place, which replays "a5dd. Without a new
                // count the recorded one stays.
                while (skip < vi->record_length && vi->record[skip] >= '0' && vi->record[skip] <= '9')
                    skip++;
                snprintf(digits, sizeof digits, "%d", vi->count);
            }
            int n = static_cast<int>(strlen(digits));
            int length = keep + n + vi->record_length - skip;
            vi->replay = static_cast<int *>(malloc_or_die(sizeof(int) * static_cast<size_t>(length)));
            for (int i = 0; i < keep; i++)
                vi->replay[i] = vi->record[i];
            for (int i = 0; i < n; i++)
                vi->replay[keep + i] = digits[i];
            memcpy(vi->replay + keep + n, vi->record + skip, sizeof(int) * static_cast<size_t>(vi->record_length - skip));
            vi->replay_length = length;
            vi->replay_pos = 0;
        }
        return;
    case 'i': case key_insert:
        enter_insert(vi->dot);
        repeat_insert(count, 0);
        return;
    case 'a':
        // On an empty line, one character further would be the start of the next line, so the
        // insert begins at the newline.
        enter_insert(*vi->dot == '\n' ? vi->dot : vi->dot + vi_char_length(vi->dot));
        repeat_insert(count, 0);
        return;
    case 'I':
        enter_insert(vi_first_nonblank(vi->dot));
        repeat_insert(count, 0);
        return;
    case 'A':
        enter_insert(vi_end_line(vi->dot));
        repeat_insert(count, 0);
        return;
    case 'o': case 'O':
        open_line(key == 'O');
        repeat_insert(count, 1);
        return;
    case 'R':
        vi->mode = vi_mode_replace;
        repeat_insert(count, 2);
        return;
    case 'r':
        replace_char(count);
        return;
    case 'x': case key_delete:
        delete_chars(false);
        return;
    case 'X':
        delete_chars(true);
        return;
    case 's':
        delete_chars(false);
        enter_insert(vi->dot);
        return;
    case 'J':
        join_lines(count);
        return;
    case '~':
        for (int i = 0; i < count; i++) {
            unsigned char c = static_cast<unsigned char>(*vi->dot);
            if (c == '\n')
                break;
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                *vi->dot = static_cast<char>(c ^ 32);
                vi_text_changed();
            } else if (c >= 0x80) {
                toggle_case(vi->dot);
            }
            char *next = vi->dot + vi_char_length(vi->dot);
            // The cursor stops on the line's last character, and a count left over ends there, so
            // the same letter is not turned back again.
            if (*next != '\n' && next < vi->end - 1)
                vi->dot = next;
            else
                break;
        }
        return;
    case 'D': case 'C':
        // d$ and c$: a count takes the lines below too
        if (vi->count > 1) {
            operator_command(key == 'D' ? 'd' : 'c', '$');
            return;
        } else {
            // Without a count the rest of the line goes directly. On an empty line there is
            // nothing to delete, but C still begins to insert.
            char *e = vi_end_line(vi->dot);
            if (e > vi->dot)
                vi_yank_delete(vi->dot, e - 1, false, true);
            if (key == 'C')
                enter_insert(vi->dot);
        }
        return;
    case 'd': case 'c': case 'y': case '<': case '>':
        operator_command(key, 0);
        return;
    case 'S':
        operator_command('c', 'c');
        return;
    case 'Y':
        vi->count = count;
        operator_command('Y', 'y');
        return;
    case 'p': case 'P':
        put_register(key == 'p', count);
        return;
    case 'U':
        undo_line();
        return;
    case 'Z': {
        int k = vi_get_key();
        if (k == 'Z')
            write_and_quit();
        else
            vi_indicate_error();
        return;
    }
    default:
        break;
    }
    // Keys without a case of their own come here. key_error is tested separately, so that it is
    // not taken for a motion if its code lies in their range.
    if (is_motion_key(key) && key != key_error) {
        motion_command(key);
        return;
    }
    if (key == vi_key_interrupt)
        return;
    char shown[8];
    size_t n = 0;
    if (key >= 0 && key <= 255)
        shown[n++] = static_cast<char>(key);
    else
        n = static_cast<size_t>(snprintf(shown, sizeof shown, "%d", key));
    vi_not_implemented(shown, n);
}

}  // namespace

// Takes one key, hands it to insert mode, the count or run_command, and then restores what the
// rest of the code relies on: the text has at least one line, the cursor is inside it, and a count
// does not outlive its command. The order of these last steps matters, as each one uses what those
// before it have set right.
void vi_normal_command(int key)
{
    bool digit = false;
    bool vertical = key == 'j' || key == 'k' || key == 10 || key == 14 || key == 16 || key == key_up ||
                    key == key_down;
    if (vi->mode != vi_mode_command && key != key_insert &&
        (key >= key_page_down && key <= key_up)) {
        // Cursor keys work in insert mode without leaving it. The tail has to be back before the
        // move, since the motions read the text ahead of the cursor.
        vi_restore_tail();
        vi->insert_count = 0;  // the cursor left what was typed
        vertical = key == key_up || key == key_down;
        run_command(key);
    } else if (vi->mode != vi_mode_command) {
        insert_mode_key(key);
    } else if ((key >= '1' && key <= '9') || (key == '0' && vi->count > 0)) {
        // The first digit must be 1 to 9, as a lone 0 is a motion. Once the count has eight digits
        // more are ignored, which keeps it within an int.
        if (vi->count < 10000000)
            vi->count = vi->count * 10 + (key - '0');
        digit = true;
    } else if (key == '"') {
        digit = true;  // the register is chosen for the next command: the column wanted stays
        run_command(key);
    } else {
        vi_restore_tail();
        run_command(key);
    }
    // The command may just have left insert mode, by ESC for one, and the tail must then be back
    // before the text's end is looked at below.
    if (vi->mode == vi_mode_command)
        vi_restore_tail();
    if (vi->end == vi->text) {
        vi_insert_bytes(vi->text, "\n", 1);
        vi->dot = vi->text;
        vi->empty_text = true;
    } else if (vi->end[-1] != '\n' && !vi->tail) {
        vi_insert_bytes(vi->end, "\n", 1);  // the text is whole lines
    }
    // After $ the wanted column is beyond any line, so j and k keep to the line ends. Other
    // commands drop it; vertical moves, counts and a register's choice leave it alone.
    if (!digit && !vertical)
        vi->wanted_column = vi->mode == vi_mode_command && (key == '$' || key == key_end) ? INT_MAX : -1;
    if (vi->dot < vi->text || vi->dot >= vi->end) {
        vi->dot = vi->dot < vi->text ? vi->text : vi->end - 1;
        vi_indicate_error();
    }
    if (!digit)
        vi->count = 0;
    // In command mode the cursor rests on a newline only on an empty line. This is what brings l
    // back at a line's end; it steps a single byte, which may land inside a character, so the step
    // to the character's start has to follow.
    if (vi->mode == vi_mode_command && *vi->dot == '\n' && vi->dot > vi->text && vi->dot[-1] != '\n')
        vi->dot--;
    if (vi->mode == vi_mode_command)
        vi->dot = vi_char_start(vi->dot);  // never inside a character
}
