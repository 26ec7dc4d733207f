// stty: show and change terminal settings. reset runs it in its own process, so it returns
// and keeps nothing between calls.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/numbers.h"
#include "support/process.h"
#include "support/wrappers.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The first four kinds select a word of termios in mode_word. A combination has no word and goes
// through apply_combination instead.
enum : uint8_t { kind_control, kind_input, kind_output, kind_local, kind_combination };
// The two sane flags serve twice: they tell "sane" what to do with a mode, and they tell the short
// display which state is ordinary and can be left out. negatable allows a leading minus; hidden
// keeps aliases and combinations out of the display.
enum : uint8_t { sane_set = 1, sane_clear = 2, negatable = 4, hidden = 8 };

// A mask of 0 means a plain on or off bit. Otherwise the mode is one value of a field several bits
// wide, as cs7 is the value CS7 within CSIZE. Names hold at most 8 characters.
struct stty_mode {
    char name[9];
    uint8_t kind;
    uint8_t flags;
    uint16_t mask;
    tcflag_t bits;
};

// Row order matters. The combinations come first, in the order of the enum below, because
// apply_mode turns the row number into the case. The others are grouped by kind, because display
// starts a new line whenever the kind changes.
const stty_mode stty_mode_table[] = {
    {"evenp", kind_combination, negatable | hidden, 0, 0},
    {"parity", kind_combination, negatable | hidden, 0, 0},
    {"oddp", kind_combination, negatable | hidden, 0, 0},
    {"nl", kind_combination, negatable | hidden, 0, 0},
    {"ek", kind_combination, hidden, 0, 0},
    {"sane", kind_combination, hidden, 0, 0},
    {"cooked", kind_combination, negatable | hidden, 0, 0},
    {"raw", kind_combination, negatable | hidden, 0, 0},
    {"pass8", kind_combination, negatable | hidden, 0, 0},
    {"litout", kind_combination, negatable | hidden, 0, 0},
    {"cbreak", kind_combination, negatable | hidden, 0, 0},
    {"crt", kind_combination, hidden, 0, 0},
    {"dec", kind_combination, hidden, 0, 0},
    {"decctlq", kind_combination, negatable | hidden, 0, 0},
    {"tabs", kind_combination, negatable | hidden, 0, 0},
    {"lcase", kind_combination, negatable | hidden, 0, 0},
    {"LCASE", kind_combination, negatable | hidden, 0, 0},
    {"parenb", kind_control, negatable, 0, PARENB},
    {"parodd", kind_control, negatable, 0, PARODD},
    {"cs5", kind_control, 0, CSIZE, CS5},
    {"cs6", kind_control, 0, CSIZE, CS6},
    {"cs7", kind_control, 0, CSIZE, CS7},
    {"cs8", kind_control, 0, CSIZE, CS8},
    {"hupcl", kind_control, negatable, 0, HUPCL},
    {"hup", kind_control, negatable | hidden, 0, HUPCL},
    {"cstopb", kind_control, negatable, 0, CSTOPB},
    {"cread", kind_control, sane_set | negatable, 0, CREAD},
    {"clocal", kind_control, negatable, 0, CLOCAL},
    {"crtscts", kind_control, negatable, 0, CRTSCTS},
    {"ignbrk", kind_input, sane_clear | negatable, 0, IGNBRK},
    {"brkint", kind_input, sane_set | negatable, 0, BRKINT},
    {"ignpar", kind_input, negatable, 0, IGNPAR},
    {"parmrk", kind_input, negatable, 0, PARMRK},
    {"inpck", kind_input, negatable, 0, INPCK},
    {"istrip", kind_input, negatable, 0, ISTRIP},
    {"inlcr", kind_input, sane_clear | negatable, 0, INLCR},
    {"igncr", kind_input, sane_clear | negatable, 0, IGNCR},
    {"icrnl", kind_input, sane_set | negatable, 0, ICRNL},
    {"ixon", kind_input, negatable, 0, IXON},
    {"ixoff", kind_input, sane_clear | negatable, 0, IXOFF},
    {"tandem", kind_input, negatable | hidden, 0, IXOFF},
    {"iuclc", kind_input, sane_clear | negatable, 0, IUCLC},
    {"ixany", kind_input, sane_clear | negatable, 0, IXANY},
    {"imaxbel", kind_input, sane_set | negatable, 0, IMAXBEL},
    {"iutf8", kind_input, sane_clear | negatable, 0, IUTF8},
    {"opost", kind_output, sane_set | negatable, 0, OPOST},
    {"olcuc", kind_output, sane_clear | negatable, 0, OLCUC},
    {"ocrnl", kind_output, sane_clear | negatable, 0, OCRNL},
    {"onlcr", kind_output, sane_set | negatable, 0, ONLCR},
    {"onocr", kind_output, sane_clear | negatable, 0, ONOCR},
    {"onlret", kind_output, sane_clear | negatable, 0, ONLRET},
    {"ofill", kind_output, sane_clear | negatable, 0, OFILL},
    {"ofdel", kind_output, sane_clear | negatable, 0, OFDEL},
    {"nl1", kind_output, sane_clear, NLDLY, NL1},
    {"nl0", kind_output, sane_set, NLDLY, NL0},
    {"cr3", kind_output, sane_clear, CRDLY, CR3},
    {"cr2", kind_output, sane_clear, CRDLY, CR2},
    {"cr1", kind_output, sane_clear, CRDLY, CR1},
    {"cr0", kind_output, sane_set, CRDLY, CR0},
    {"tab3", kind_output, sane_clear, TABDLY, TAB3},
    {"tab2", kind_output, sane_clear, TABDLY, TAB2},
    {"tab1", kind_output, sane_clear, TABDLY, TAB1},
    {"tab0", kind_output, sane_set, TABDLY, TAB0},
    {"bs1", kind_output, sane_clear, BSDLY, BS1},
    {"bs0", kind_output, sane_set, BSDLY, BS0},
    {"vt1", kind_output, sane_clear, VTDLY, VT1},
    {"vt0", kind_output, sane_set, VTDLY, VT0},
    {"ff1", kind_output, sane_clear, FFDLY, FF1},
    {"ff0", kind_output, sane_set, FFDLY, FF0},
    {"isig", kind_local, sane_set | negatable, 0, ISIG},
    {"icanon", kind_local, sane_set | negatable, 0, ICANON},
    {"iexten", kind_local, sane_set | negatable, 0, IEXTEN},
    {"echo", kind_local, sane_set | negatable, 0, ECHO},
    {"echoe", kind_local, sane_set | negatable, 0, ECHOE},
    {"crterase", kind_local, negatable | hidden, 0, ECHOE},
    {"echok", kind_local, sane_set | negatable, 0, ECHOK},
    {"echonl", kind_local, sane_clear | negatable, 0, ECHONL},
    {"noflsh", kind_local, sane_clear | negatable, 0, NOFLSH},
    {"xcase", kind_local, sane_clear | negatable, 0, XCASE},
    {"tostop", kind_local, sane_clear | negatable, 0, TOSTOP},
    {"echoprt", kind_local, sane_clear | negatable, 0, ECHOPRT},
    {"prterase", kind_local, negatable | hidden, 0, ECHOPRT},
    {"echoctl", kind_local, sane_set | negatable, 0, ECHOCTL},
    {"ctlecho", kind_local, negatable | hidden, 0, ECHOCTL},
    {"echoke", kind_local, sane_set | negatable, 0, ECHOKE},
    {"crtkill", kind_local, negatable | hidden, 0, ECHOKE},
};
constexpr int mode_count = sizeof(stty_mode_table) / sizeof(stty_mode_table[0]);
// Catches a row added or lost by accident, but not rows that changed places.
static_assert(mode_count == 86);

// Each value is the row number of the same name in stty_mode_table.
enum combination : int {
    combo_evenp, combo_parity, combo_oddp, combo_nl, combo_ek, combo_sane, combo_cooked, combo_raw,
    combo_pass8, combo_litout, combo_cbreak, combo_crt, combo_dec, combo_decctlq, combo_tabs,
    combo_lcase, combo_LCASE,
};

// sane_value is what "sane" stores for the character, and index is its place in c_cc.
struct stty_control_char {
    char name[7];
    uint8_t sane_value;
    uint8_t index;
};

// The first 15 entries are real characters, and min and time must stay behind them. A new
// character goes before min, with control_min raised to match.
const stty_control_char stty_control_chars[] = {
    {"intr", 3, VINTR},    {"quit", 28, VQUIT},    {"erase", 127, VERASE}, {"kill", 21, VKILL},
    {"eof", 4, VEOF},      {"eol", 0, VEOL},       {"eol2", 0, VEOL2},     {"swtch", 0, VSWTC},
    {"start", 17, VSTART}, {"stop", 19, VSTOP},    {"susp", 26, VSUSP},    {"rprnt", 18, VREPRINT},
    {"werase", 23, VWERASE}, {"lnext", 22, VLNEXT}, {"flush", 15, VDISCARD}, {"min", 1, VMIN},
    {"time", 0, VTIME},
};
constexpr int control_char_count = sizeof(stty_control_chars) / sizeof(stty_control_chars[0]);
constexpr int control_min = 15;  // min and time: numbers only, shown apart

// In the order of special_words, whose position find_special_word returns.
enum special_word : int { word_line, word_rows, word_cols, word_columns, word_size, word_speed,
                          word_ispeed, word_ospeed };
// The written null after "ospeed" and the one the compiler adds make an empty string, which ends
// the search loop.
const char special_words[] = "line\0rows\0cols\0columns\0size\0speed\0ispeed\0ospeed\0";

// Multipliers for numeric arguments: "2k" is 2048 and "1b" is 512. The entry with the empty name
// ends the table.
const suffix_multiplier stty_suffixes[] = {{"b", 512}, {"k", 1024}, {"B", 1024}, {"", 0}};

// State of one listing. column counts the characters on the current line, and 0 means that the
// next item starts a line and needs no blank before it. device serves the error messages.
struct stty_display {
    const char *device;
    unsigned width;
    unsigned column;
};

// The result points into the table itself, which apply_mode needs to work out the row number. Null
// means an unknown name.
const stty_mode *find_mode(const char *name)
{
    for (const stty_mode &m : stty_mode_table)
        if (strcmp(m.name, name) == 0)
            return &m;
    return nullptr;
}

int find_control_char(const char *name)
{
    for (int i = 0; i < control_char_count; i++)
        if (strcmp(stty_control_chars[i].name, name) == 0)
            return i;
    return -1;
}

int find_special_word(const char *name)
{
    int i = 0;
    for (const char *p = special_words; *p; p += strlen(p) + 1, i++)
        if (strcmp(p, name) == 0)
            return i;
    return -1;
}

// The default covers the local flags. A combination must be sorted out before, or its change would
// land in c_lflag.
tcflag_t *mode_word(struct termios *t, uint8_t kind)
{
    switch (kind) {
    case kind_control:
        return &t->c_cflag;
    case kind_input:
        return &t->c_iflag;
    case kind_output:
        return &t->c_oflag;
    default:
        return &t->c_lflag;
    }
}

bool mode_is_on(const stty_mode *m, struct termios *t)
{
    // A field is compared under its whole mask. On Linux CS7 is 0x20 and CS8 0x30, so testing just
    // the bits of CS7 would report cs7 as on while cs8 is set, and CS5, being 0, would match
    // everything.
    tcflag_t mask = m->mask ? m->mask : m->bits;
    return (*mode_word(t, m->kind) & mask) == m->bits;
}

// Empties the field before setting the new value. Going from cs8 to cs7, 0x30 is cleared and 0x20
// set; without the clearing the OR would leave 0x30. For a single bit the mask is 0 and this step
// does nothing.
void set_plain_mode(struct termios *t, const stty_mode *m, bool negate)
{
    tcflag_t *word = mode_word(t, m->kind);
    *word &= ~static_cast<tcflag_t>(m->mask);
    if (negate)
        *word &= ~m->bits;
    else
        *word |= m->bits;
}

// The name must be that of a plain mode in the table, since the lookup result is used unchecked.
void set_named(struct termios *t, const char *name, bool negate = false)
{
    set_plain_mode(t, find_mode(name), negate);
}

void set_named_list(struct termios *t, const char *const *names, bool negate)
{
    for (; *names; names++)
        set_named(t, *names, negate);
}

void parity_off_8_bits(struct termios *t)
{
    set_named(t, "parenb", true);
    set_named(t, "cs8");
}

// The last argument of set_named means "turn off", hence the inversion: pass8 switches istrip off
// so that the eighth bit survives, and -pass8 switches it on.
void apply_pass8(struct termios *t, bool negate)
{
    if (negate) {
        set_named(t, "parenb");
        set_named(t, "cs7");
    } else {
        parity_off_8_bits(t);
    }
    set_named(t, "istrip", !negate);
}

void apply_combination(struct termios *t, int which, bool negate)
{
    static const char *const cooked_input[] = {"brkint", "ignpar", "istrip", "icrnl", "ixon", nullptr};
    static const char *const crt_modes[] = {"echoe", "echoctl", "echoke", nullptr};
    static const char *const lcase_modes[] = {"xcase", "iuclc", "olcuc", nullptr};
    switch (which) {
    case combo_evenp:
    case combo_parity:
    case combo_oddp:
        if (negate) {
            parity_off_8_bits(t);
        } else {
            set_named(t, "parenb");
            // evenp and parity clear parodd, which gives even parity; oddp sets it.
            set_named(t, "parodd", which != combo_oddp);
            set_named(t, "cs7");
        }
        break;
    case combo_nl:
        // Undoing nl does more than reverse it: besides setting icrnl and onlcr again, it clears
        // the other newline translations that could interfere.
        if (negate) {
            set_named(t, "inlcr", true);
            set_named(t, "igncr", true);
            set_named(t, "icrnl");
            set_named(t, "ocrnl", true);
            set_named(t, "onlret", true);
            set_named(t, "onlcr");
        } else {
            set_named(t, "icrnl", true);
            set_named(t, "onlcr", true);
        }
        break;
    case combo_ek:
        // The same values as erase and kill have in stty_control_chars, and again under dec; keep
        // them in step.
        t->c_cc[VERASE] = 127;
        t->c_cc[VKILL] = 21;
        break;
    case combo_sane:
        for (const stty_control_char &c : stty_control_chars)
            t->c_cc[c.index] = c.sane_value;
        // Modes with neither sane flag, such as parenb, cs8, clocal and ixon, keep their present
        // state.
        for (const stty_mode &m : stty_mode_table) {
            if (m.kind == kind_combination)
                continue;
            if (m.flags & sane_set)
                set_plain_mode(t, &m, false);
            else if (m.flags & sane_clear)
                set_plain_mode(t, &m, true);
        }
        break;
    case combo_cooked:
    case combo_raw:
        // "raw" and "-cooked" both take the first branch, "cooked" and "-raw" the second. For
        // "-cooked" the test reads false != true, which is true.
        if ((which == combo_raw) != negate) {
            // Drops all the input flags at once, flow control and newline translation included.
            t->c_iflag = 0;
            set_named(t, "opost", true);
            set_named(t, "isig", true);
            set_named(t, "icanon", true);
            set_named(t, "xcase", true);
            // With these two a read returns as soon as one byte is there, without a timer. The
            // cooked branch leaves both as they are.
            t->c_cc[VMIN] = 1;
            t->c_cc[VTIME] = 0;
        } else {
            set_named_list(t, cooked_input, false);
            set_named(t, "opost");
            set_named(t, "isig");
            set_named(t, "icanon");
        }
        break;
    case combo_pass8:
        apply_pass8(t, negate);
        break;
    case combo_litout:
        apply_pass8(t, negate);
        set_named(t, "opost", !negate);
        break;
    case combo_cbreak:
        set_named(t, "icanon", !negate);
        break;
    case combo_dec:
        t->c_cc[VINTR] = 3;
        t->c_cc[VERASE] = 127;
        t->c_cc[VKILL] = 21;
        // Without ixany just the start character resumes stopped output. The echo modes are then
        // shared with crt.
        set_named(t, "ixany", true);
        [[fallthrough]];
    case combo_crt:
        set_named_list(t, crt_modes, false);
        break;
    case combo_decctlq:
        set_named(t, "ixany", !negate);
        break;
    case combo_tabs:
        // tab3 expands tabs to blanks on output, tab0 sends them as they are.
        set_named(t, negate ? "tab3" : "tab0");
        break;
    // Serves lcase and LCASE. A combination added without a case of its own would end up here as
    // well.
    default:
        set_named_list(t, lcase_modes, negate);
        break;
    }
}

// The pointer difference is the row number and so the enum combination value. It holds while m
// points into stty_mode_table and the combinations are its first rows.
void apply_mode(struct termios *t, const stty_mode *m, bool negate)
{
    if (m->kind == kind_combination)
        apply_combination(t, static_cast<int>(m - stty_mode_table), negate);
    else
        set_plain_mode(t, m, negate);
}

// For a real character a single character stands for itself, so "5" is the digit with code 53,
// while for min and time it is the number 5. Longer text that is no special form is read as a
// number: "21" is code 21. Empty text disables the character.
unsigned control_char_value(int which, const char *text)
{
    if (which < control_min) {
        if (!text[0])
            return 0;
        if (!text[1])
            return static_cast<unsigned char>(text[0]);
        // Must come before the general caret form, which would turn "^-" into 0x2d & 0x1f, a
        // carriage return.
        if (strcmp(text, "^-") == 0 || strcmp(text, "undef") == 0)
            return 0;
        // "^C" gives 0x43 & 0x1f, which is 3. The question mark is the exception and stands for
        // 127.
        if (text[0] == '^' && !text[2])
            return text[1] == '?' ? 127 : (static_cast<unsigned char>(text[1]) & 0x1f);
    }
    return parse_uint_dec_range_suffix(text, 0, 255, stty_suffixes);
}

// Returns the termios code for a rate, not the rate itself, ready for cfsetispeed and cfsetospeed.
unsigned speed_code_or_die(const char *text)
{
    int code = baud_rate_to_code(parse_uint_dec(text));
    if (code < 0)
        fatal_error("invalid argument '%s'", text);
    return static_cast<unsigned>(code);
}

// The saved form: four flag words and every control character, in hex.
bool read_saved_form(const char *text, struct termios *t)
{
    unsigned long flags[4];
    int used = 0;
    // %n stores how much was read and is not counted in the result, so 4 means that all four words
    // were found. A bare speed such as "9600" fails here for want of a colon, and the callers then
    // try it as a speed.
    if (sscanf(text, "%lx:%lx:%lx:%lx%n", &flags[0], &flags[1], &flags[2], &flags[3], &used) != 4)
        return false;
    // Collected apart so that t stays untouched unless the whole text is valid.
    cc_t cc[NCCS];
    text += used;
    for (int i = 0; i < NCCS; i++) {
        unsigned value;
        used = 0;
        if (sscanf(text, ":%x%n", &value, &used) != 1)
            return false;
        cc[i] = static_cast<cc_t>(value);
        text += used;
    }
    // Anything left over, such as more characters than NCCS, rejects the text.
    if (*text)
        return false;
    t->c_iflag = static_cast<tcflag_t>(flags[0]);
    t->c_oflag = static_cast<tcflag_t>(flags[1]);
    t->c_cflag = static_cast<tcflag_t>(flags[2]);
    t->c_lflag = static_cast<tcflag_t>(flags[3]);
    memcpy(t->c_cc, cc, sizeof(cc));
    return true;
}

// Order and count must match read_saved_form: input, output, control, local, then NCCS characters.
// The line discipline is not part of the form.
void print_saved_form(const struct termios *t)
{
    printf("%lx:%lx:%lx:%lx", static_cast<unsigned long>(t->c_iflag), static_cast<unsigned long>(t->c_oflag),
           static_cast<unsigned long>(t->c_cflag), static_cast<unsigned long>(t->c_lflag));
    for (int i = 0; i < NCCS; i++)
        printf(":%x", t->c_cc[i]);
    putchar('\n');
}

// Declared separately because GCC does not take the attribute in this place on a definition. It
// lets the compiler check the arguments against the format.
void wrapped(stty_display *d, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Items go on one line, a blank apart, while they fit in the width.
void wrapped(stty_display *d, const char *fmt, ...)
{
    char item[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(item, sizeof(item), fmt, ap);
    va_end(ap);
    size_t len = strlen(item);
    if (d->column) {
        // The 1 is the blank between items. At column 75 of 80, an item of 4 just fills the line,
        // while one of 5 moves to the next. An item wider than the line is printed whole.
        if (d->column + 1 + len > d->width) {
            putchar('\n');
            d->column = 0;
        } else {
            putchar(' ');
            d->column++;
        }
    }
    fputs(item, stdout);
    d->column += static_cast<unsigned>(len);
    // An item that ends its own line, as the "line =" one does, leaves no blank before the next.
    if (len && item[len - 1] == '\n')
        d->column = 0;
}

void line_break(stty_display *d)
{
    if (d->column) {
        putchar('\n');
        d->column = 0;
    }
}

void print_speed(stty_display *d, const struct termios *t, bool alone)
{
    unsigned long in = baud_code_to_rate(cfgetispeed(t));
    unsigned long out = baud_code_to_rate(cfgetospeed(t));
    if (alone) {
        // An input rate of 0 means in termios that input follows the output speed, so one number
        // is enough.
        if (in != out && in)
            printf("%lu %lu\n", in, out);
        else
            printf("%lu\n", out);
    } else if (in != out && in) {
        wrapped(d, "ispeed %lu baud; ospeed %lu baud;", in, out);
    } else {
        wrapped(d, "speed %lu baud;", out);
    }
}

// The window size; false (nothing shown) when the device has none.
bool read_window_size(const stty_display *d, struct winsize *ws, bool device_in_message)
{
    memset(ws, 0, sizeof(*ws));
    if (ioctl(0, TIOCGWINSZ, ws) == 0)
        return true;
    // EINVAL is how a device says that it has no window size. The full listing goes on without it,
    // but the word "size" has nothing else to show and fails.
    if (errno == EINVAL) {
        if (device_in_message)
            return false;
        fatal_errno_only();
    }
    fatal_error_with_errno("%s", d->device);
}

// out needs 8 bytes, for "<undef>" and its null. 3 becomes "^C"; 255 becomes "M-" and then, with
// 127 left, "^?", giving "M-^?".
void control_char_text(char *out, unsigned value)
{
    if (!value) {
        strcpy(out, "<undef>");
        return;
    }
    if (value >= 128) {
        *out++ = 'M';
        *out++ = '-';
        value -= 128;
    }
    if (value < 32) {
        *out++ = '^';
        *out++ = static_cast<char>(value + 64);
    } else if (value == 127) {
        *out++ = '^';
        *out++ = '?';
    } else {
        *out++ = static_cast<char>(value);
    }
    *out = '\0';
}

void display(stty_display *d, struct termios *t, bool all)
{
    print_speed(d, t, false);
    if (all) {
        struct winsize ws;
        if (read_window_size(d, &ws, true))
            wrapped(d, "rows %u; columns %u;", ws.ws_row, ws.ws_col);
    }
    wrapped(d, "line = %u;\n", t->c_line);
    for (int i = 0; i < control_min; i++) {
        char text[8];
        control_char_text(text, t->c_cc[stty_control_chars[i].index]);
        wrapped(d, "%s = %s;", stty_control_chars[i].name, text);
    }
    wrapped(d, "min = %u; time = %u;", t->c_cc[VMIN], t->c_cc[VTIME]);
    line_break(d);
    // The combinations are hidden, so the first row shown is a control mode and causes no line
    // break.
    uint8_t kind = kind_control;
    for (const stty_mode &m : stty_mode_table) {
        if (m.flags & hidden)
            continue;
        if (m.kind != kind) {
            line_break(d);
            kind = m.kind;
        }
        if (mode_is_on(&m, t)) {
            // The short listing shows what differs from "sane": echo while on prints nothing, echo
            // while off prints "-echo". Modes without a sane flag, such as cs8, appear under -a
            // alone.
            if (all || (m.flags & sane_clear))
                wrapped(d, "%s", m.name);
        } else if ((m.flags & negatable) && (all || (m.flags & sane_set))) {
            wrapped(d, "-%s", m.name);
        }
    }
    line_break(d);
}

void get_settings_or_die(const stty_display *d, struct termios *t)
{
    // The whole structure is compared with memcmp later, so bytes that tcgetattr leaves alone,
    // padding included, must be equal in both copies.
    memset(t, 0, sizeof(*t));
    if (tcgetattr(0, t))
        fatal_error_with_errno("%s", d->device);
}

// rows and cols: the other half of the size stays.
void set_window_field(const stty_display *d, int which, unsigned value)
{
    struct winsize ws;
    memset(&ws, 0, sizeof(ws));
    // A device without a size is accepted here: the other half then stays at 0.
    if (ioctl(0, TIOCGWINSZ, &ws) && errno != EINVAL)
        fatal_error_with_errno("%s", d->device);
    if (which == word_rows)
        ws.ws_row = static_cast<unsigned short>(value);
    else
        ws.ws_col = static_cast<unsigned short>(value);
    if (ioctl(0, TIOCSWINSZ, &ws))
        fatal_error_with_errno("%s", d->device);
}

// Called in both passes, first to check the text and then for its value. For the speeds that value
// is a termios code.
unsigned special_value(int which, const char *text)
{
    if (which == word_ispeed || which == word_ospeed)
        return speed_code_or_die(text);
    // The line discipline is a byte, the window size fields 16 bits wide.
    if (which == word_line)
        return parse_uint_dec_range_suffix(text, 0, 255, stty_suffixes);
    return parse_uint_dec_range_suffix(text, 1, 65535, stty_suffixes);
}

} // namespace

int applet_stty(int argc, char **argv)
{
    // The width of 80 is the starting value for the listing until get_terminal_size is asked.
    stty_display d = {"standard input", 80, 0};
    const char *device = nullptr;
    bool show_all = false, show_saved = false, settings = false;
    struct termios scratch;
    memset(&scratch, 0, sizeof(scratch));
    // Words the first pass has taken as the device name are skipped by the second.
    char **words = static_cast<char **>(zalloc_or_die((argc + 1) * sizeof(char *)));
    int count = 0;
    // The first pass checks all the words before the device is opened or a setting is touched, so
    // a mistake in the last word does not leave the terminal half changed. It stores each word,
    // followed by its argument if it takes one.
    for (int i = 1; i < argc; i++) {
        char *arg = argv[i];
        if (arg[0] == '-' && arg[1]) {
            // Mode names are tried before option letters; otherwise "-echo" would be taken for a
            // group of options.
            if (const stty_mode *m = find_mode(arg + 1)) {
                if (!(m->flags & negatable))
                    fatal_error("invalid argument '%s'", arg);
                settings = true;
                words[count++] = arg;
                continue;
            }
            for (const char *p = arg + 1; *p; p++) {
                if (*p == 'a') {
                    show_all = true;
                } else if (*p == 'g') {
                    show_saved = true;
                } else if (*p == 'F') {
                    if (device)
                        fatal_error("only one device may be specified");
                    // -F takes the rest of its word or else the next one, so "-aF" followed by a
                    // name works as well.
                    if (p[1]) {
                        device = p + 1;
                    } else if (i + 1 < argc) {
                        device = argv[++i];
                    } else {
                        fatal_error("%s requires an argument", "-F");
                    }
                    break;
                } else {
                    fatal_error("invalid argument '%s'", arg);
                }
            }
            continue;
        }
        settings = true;
        words[count++] = arg;
        if (find_mode(arg))
            continue;
        int cc = find_control_char(arg);
        int special = cc < 0 ? find_special_word(arg) : -1;
        // size and speed print something and so take no argument.
        bool takes_argument = cc >= 0 || (special >= 0 && special != word_size && special != word_speed);
        if (takes_argument) {
            if (i + 1 >= argc)
                fatal_error("%s requires an argument", arg);
            char *value = argv[++i];
            words[count++] = value;
            // The value is dropped; the call is made because it ends the applet on bad text.
            if (cc >= 0)
                control_char_value(cc, value);
            else
                special_value(special, value);
        } else if (special < 0 && !read_saved_form(arg, &scratch)) {
            // What is neither a known word nor a saved form has to be a speed.
            speed_code_or_die(arg);
        }
    }
    if (show_all && show_saved)
        fatal_error("-a and -g are mutually exclusive");
    if ((show_all || show_saved) && settings)
        fatal_error("modes may not be set when -a or -g is used");

    if (device) {
        // The device takes the place of standard input, so all later calls can work on descriptor
        // 0. It is opened without blocking because a serial line may otherwise wait for a carrier.
        move_descriptor(open_rdonly_nonblock_or_die(device), 0);
        clear_fd_nonblocking(0);
        d.device = device;
    }
    struct termios mode;
    get_settings_or_die(&d, &mode);

    if (show_all || show_saved || !settings) {
        free(words);
        // The listing goes to standard output, so the width is taken from there.
        get_terminal_size(1, &d.width, nullptr);
        if (show_saved)
            print_saved_form(&mode);
        else
            display(&d, &mode, show_all);
        fflush(stdout);
        return 0;
    }

    bool changed = false, speed_changed = false;
    // The second pass applies the words from left to right to one copy of the settings. Arguments
    // are fetched without a bounds check because the first pass stored each behind its word.
    for (int i = 0; i < count; i++) {
        char *arg = words[i];
        bool negate = arg[0] == '-';
        // negate is 1 for a leading minus and so skips it.
        if (const stty_mode *m = find_mode(arg + negate)) {
            apply_mode(&mode, m, negate);
            changed = true;
            continue;
        }
        int cc = find_control_char(arg);
        if (cc >= 0) {
            mode.c_cc[stty_control_chars[cc].index] = static_cast<cc_t>(control_char_value(cc, words[++i]));
            changed = true;
            continue;
        }
        int special = find_special_word(arg);
        switch (special) {
        case word_line:
            mode.c_line = static_cast<cc_t>(special_value(special, words[++i]));
            changed = true;
            break;
        case word_rows:
        case word_cols:
        case word_columns:
            // Takes effect at once through its own ioctl, so changed stays as it is: "rows 40"
            // alone does not reach tcsetattr.
            set_window_field(&d, special, special_value(special, words[++i]));
            break;
        case word_size: {
            struct winsize ws;
            read_window_size(&d, &ws, false);
            printf("%u %u\n", ws.ws_row, ws.ws_col);
            break;
        }
        case word_speed:
            // Prints from the working copy, so a speed given earlier on the same command line
            // already shows.
            print_speed(&d, &mode, true);
            break;
        case word_ispeed:
        case word_ospeed: {
            unsigned code = special_value(special, words[++i]);
            if (special == word_ispeed)
                cfsetispeed(&mode, code);
            else
                cfsetospeed(&mode, code);
            changed = speed_changed = true;
            break;
        }
        default:
            // A saved form replaces the flags and characters in the working copy, and words after
            // it can still adjust them.
            if (!read_saved_form(arg, &mode)) {
                unsigned code = speed_code_or_die(arg);
                cfsetispeed(&mode, code);
                cfsetospeed(&mode, code);
                speed_changed = true;
            }
            changed = true;
            break;
        }
    }
    free(words);
    fflush(stdout);
    if (!changed)
        return 0;
    // Waits until pending output has been sent, so that it still goes out under the old settings.
    if (tcsetattr(0, TCSADRAIN, &mode))
        fatal_error_with_errno("%s", d.device);
    struct termios now;
    // tcsetattr reports success even if just some of the changes were made, so the settings are
    // read back and compared.
    get_settings_or_die(&d, &now);
    if (memcmp(&mode, &now, sizeof(mode)) == 0)
        return 0;
    // The input speed bits may read back differently although nobody asked for a change. They are
    // ignored in a second comparison, but not when a speed was set.
    now.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
    if (!speed_changed && memcmp(&mode, &now, sizeof(mode)) == 0)
        return 0;
    fatal_error("%s: cannot perform all requested operations", d.device);
}
