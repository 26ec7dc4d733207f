// Virtual consoles (switching, fonts, keymaps, message redirection) and terminal clean-up and
// size detection.
#include "hardware/consoletools.h"
#include "framework/applet.h"
#include "support/accounts.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/process.h"
#include "support/sysinfo.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

int applet_stty(int, char **);

namespace {

// Global because resize_give_up runs as a signal handler and has no other way to reach the
// settings to restore.
struct termios resize_saved;

// Serves as signal handler and as plain error exit. It uses tcsetattr and _exit, which may be
// called from a handler, and so leaves stdio unflushed.
void resize_give_up(int)
{
    tcsetattr(2, TCSANOW, &resize_saved);
    _exit(1);
}

} // namespace

int applet_clear(int, char **)
{
    static const char home_and_erase[] = "\033[H\033[J";
    return write(1, home_and_erase, 6) == 6 ? 0 : 1;
}

int applet_reset(int, char **)
{
    if (!isatty(1))
        return 0;
    fputs("\033c\033(B\033[0m\033[J\033[?25h", stdout);
    // Sent before stty changes the terminal's settings, as it could otherwise wait in the buffer
    // until exit.
    fflush(stdout);
    static char stty_name[] = "stty", sane[] = "sane";
    static char *stty_args[] = {stty_name, sane, nullptr};
    return applet_stty(2, stty_args);
}

// Talks to the terminal through descriptor 2, so that standard output carries just the shell
// assignments for the caller to evaluate. The question and answer need the terminal out of line
// mode: the reply ends in R, not in a newline.
int applet_resize(int, char **)
{
    // Saved before the handlers are installed, which would otherwise restore an all-zero struct.
    tcgetattr(2, &resize_saved);
    struct sigaction action{};
    action.sa_handler = resize_give_up;
    for (int sig : {SIGINT, SIGQUIT, SIGALRM, SIGTERM})
        sigaction(sig, &action, nullptr);
    struct termios raw = resize_saved;
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE);
    tcsetattr(2, TCSANOW, &raw);
    // Save the cursor, drop the scroll region, go as far as the terminal lets us, ask where.
    static const char ask[] = "\0337\033[r\033[999;999H\033[6n";
    write_all(2, ask, sizeof ask - 1);
    // A terminal that does not answer leaves scanf waiting; after three seconds SIGALRM runs
    // resize_give_up, which puts the settings back.
    alarm(3);
    struct winsize size{};
    // A reply ESC[24;80R gives 24 rows and 80 columns: the cursor stopped at the last cell on its
    // way to 999;999.
    if (scanf("\033[%hu;%huR", &size.ws_row, &size.ws_col) != 2)
        resize_give_up(0);
    alarm(0);
    write_all(2, "\0338", 2);
    // Kept until the end: the size is still printed when the kernel does not take it, and the exit
    // status then tells.
    int r = ioctl(2, TIOCSWINSZ, &size);
    tcsetattr(2, TCSANOW, &resize_saved);
    printf("COLUMNS=%d;LINES=%d;export COLUMNS LINES;\n", size.ws_col, size.ws_row);
    return r < 0 ? 255 : 0;
}

// ---- virtual terminals ----

namespace {

void *vt_argument(int vt)
{
    return reinterpret_cast<void *>(intptr_t(vt));
}

int active_vt(int fd)
{
    struct vt_stat state{};
    ioctl_or_die(fd, VT_GETSTATE, &state, "VT_GETSTATE");
    return state.v_active;
}

} // namespace

int applet_chvt(int, char **argv)
{
    int vt = parse_int_dec_range(single_operand(argv), 1, 63);
    activate_console_or_die(open_console_or_die(), vt);
    return 0;
}

int applet_fgconsole(int, char **)
{
    printf("%d\n", active_vt(open_console_or_die()));
    exit_after_stdout_flush(0);
}

int applet_deallocvt(int, char **argv)
{
    option_rules = "?1";
    parse_options(argv, "");
    // Zero asks the kernel to free every console that is not in use.
    int vt = argv[optind] ? parse_int_dec_range(argv[optind], 1, 63) : 0;
    ioctl_or_die(open_console_or_die(), VT_DISALLOCATE, vt_argument(vt), "VT_DISALLOCATE");
    return 0;
}

// Bits follow the order of the letters in "c:wslfv"; l, f and v are accepted and change nothing
// here.
enum : uint32_t { openvt_console = 0x1, openvt_wait = 0x2, openvt_switch = 0x4 };

namespace {

// Any descriptor on a console will do for VT_OPENQRY, so the three standard ones are tried before
// /dev/console is opened. The kernel reports -1 when no terminal is free, which the last check
// catches.
int find_free_vt()
{
    struct vt_stat state{};
    int fd = -1;
    for (int i = 0; i < 3 && fd < 0; i++)
        if (ioctl(i, VT_GETSTATE, &state) == 0)
            fd = i;
    if (fd < 0) {
        fd = open("/dev/console", O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (fd < 0 || ioctl(fd, VT_GETSTATE, &state) != 0)
            fatal_error("can't find open VT");
    }
    int vt = -1;
    if (ioctl(fd, VT_OPENQRY, &vt) != 0)
        fatal_error_with_errno("can't find open VT");
    if (vt < 1)
        fatal_error("can't find open VT");
    return vt;
}

} // namespace

int applet_openvt(int, char **argv)
{
    char *vt_text = nullptr;
    uint32_t opts = parse_options(argv, "+c:wslfv", &vt_text);
    int vt = opts & openvt_console ? parse_int_dec_range(vt_text, 1, 63) : find_free_vt();
    become_daemon(daemon_close_extra_fds | daemon_only_sanitize);
    // With 0 free, the open below normally lands there; move_descriptor covers the case where it
    // does not.
    close(0);
    char name[sizeof "/dev/tty" + 11];
    snprintf(name, sizeof name, "/dev/tty%d", vt);
    // Not our controlling terminal: the child must be able to take it.
    int fd = open_or_die(name, O_RDWR | O_NOCTTY);
    if (fd != 0)
        move_descriptor(fd, 0);
    int previous = active_vt(0);
    if (opts & openvt_switch)
        activate_console_or_die(0, vt);
    static char *shell_argv[2];
    char **command = argv + optind;
    if (!*command) {
        shell_argv[0] = const_cast<char *>(get_user_shell());
        command = shell_argv;
    }
    dup2_or_die(0, 1);
    dup2_or_die(0, 2);
    fflush(nullptr);
    pid_t pid = vfork();
    if (pid < 0)
        fatal_error_with_errno("vfork");
    if (pid == 0) {
        // setsid works because a fresh child leads no process group; as leader of a new session
        // without a terminal, it can then take descriptor 0 as its controlling one.
        setsid();
        ioctl(0, TIOCSCTTY, 0);
        execvp(command[0], command);
        // The shell's convention: 127 for a command not found, 126 for one that can't be run.
        // Worked out before the report, which may change errno.
        int code = errno == ENOENT ? 127 : 126;
        report_error_with_errno("can't execute '%s'", command[0]);
        _exit(code);  // a vfork child must not run the parent's exit handlers
    }
    if (opts & openvt_wait) {
        int status;
        while (wait(&status) < 0 && errno == EINTR) {
        }
        if (opts & openvt_switch) {
            // The session leader's exit hung our descriptors of the terminal up, and while any
            // descriptor of it is open the terminal counts as busy: go through the previous one.
            for (int i = 0; i < 3; i++)
                close(i);
            snprintf(name, sizeof name, "/dev/tty%d", previous);
            int other = open_or_die(name, O_RDWR | O_NOCTTY);
            activate_console_or_die(other, previous);
            ioctl_or_die(other, VT_DISALLOCATE, vt_argument(vt), "VT_DISALLOCATE");
        }
    }
    return 0;
}

// ---- fonts ----

namespace {

uint32_t le32(const uint8_t *p)
{
    // The bytes 72 b5 4a 86 give 0x864ab572. The top byte is made unsigned first, because shifted
    // as an int it could run into the sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// Filled by bad_size and returned by read_console_font, so a message lasts until the next bad
// size.
char font_message[64];

const char *bad_size(uint64_t height, uint64_t width)
{
    snprintf(font_message, sizeof font_message, "bad character size %llux%llu",
             static_cast<unsigned long long>(height), static_cast<unsigned long long>(width));
    return font_message;
}

constexpr char bad_length[] = "input file: bad length";
constexpr char illegal_utf8[] = "illegal UTF-8 character";

// One UTF-8 value at *at (before end); nullptr, or the diagnostic.
const char *next_utf8(const uint8_t *&at, const uint8_t *end, uint32_t *value)
{
    // Read without a check: the caller makes sure that at is before end.
    uint8_t lead = *at++;
    int more = lead < 0x80 ? 0 : lead < 0xC0 ? -1 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2
               : lead < 0xF8 ? 3 : lead < 0xFC ? 4 : 5;
    if (more < 0)
        return illegal_utf8;
    // The mask keeps the payload bits of the lead byte. For e2 82 ac more is 2 and the mask 0x0f,
    // and v goes from 2 to 0x82 to 0x20ac.
    uint32_t v = more ? lead & (0x3F >> more) : lead;
    for (int i = 0; i < more; i++) {
        if (at == end || (*at & 0xC0) != 0x80)
            return illegal_utf8;
        v = v << 6 | (*at++ & 0x3F);
    }
    *value = v;
    return nullptr;
}

// The glyph lists after the glyph data: one per glyph, each ended by its terminator.
const char *read_unicode_table(const uint8_t *at, const uint8_t *end, bool utf8, loaded_font *font)
{
    for (unsigned glyph = 0; glyph < font->count; glyph++) {
        for (;;) {
            uint32_t value;
            // The UTF-8 form ends a list with the byte 0xff, which can't begin a character; the
            // other form uses 16-bit little-endian values and ends with 0xffff.
            if (utf8) {
                if (at == end)
                    return bad_length;
                if (*at == 0xFF) {
                    at++;
                    break;
                }
                if (*at == 0xFE)
                    return "unicode sequences not implemented";
                if (const char *e = next_utf8(at, end, &value))
                    return e;
            } else {
                if (end - at < 2)
                    return bad_length;
                value = at[0] | at[1] << 8;
                at += 2;
                if (value == 0xFFFF)
                    break;
            }
            // The kernel's table holds 16-bit values only: a wider one would map another character.
            if (value <= 0xFFFF)
                font->pairs.push_back({static_cast<unsigned short>(value), static_cast<unsigned short>(glyph)});
        }
    }
    return nullptr;
}

} // namespace

// Tells four layouts apart: two with a header, one of a fixed length, and bare glyph data. The
// headers are tested first, because a file that has one may also be a multiple of 256 bytes long.
// Each branch fills in the geometry or refuses the file; the checks after them are shared and must
// pass before a glyph is copied.
const char *read_console_font(const uint8_t *data, size_t length, loaded_font *font)
{
    // 64 bits, so that count, at most 512, times a 32-bit glyph size from the header can't wrap
    // past the length check.
    uint64_t start, count, height, width, glyph_size;
    bool table = false, utf8 = false, fixed_length = false;
    if (length > 3 && data[0] == 0x36 && data[1] == 0x04) {
        if (data[2] > 5)
            return "unsupported psf file mode";
        start = 4;
        count = data[2] & 0x1 ? 512 : 256;
        glyph_size = height = data[3];
        width = 8;
        table = data[2] & 0x2;
    } else if (length >= 32 && le32(data) == 0x864ab572) {
        if (le32(data + 4) != 0)
            return "unsupported psf file version";
        start = le32(data + 8);
        count = le32(data + 16);
        glyph_size = le32(data + 20);
        height = le32(data + 24);
        width = le32(data + 28);
        table = le32(data + 12) & 0x1;
        utf8 = true;
        if (start < 32 || start > length || count < 1 || count > 512)
            return bad_length;
    } else if (length == 9780) {
        // Three fonts of one file: the 8x16 one comes first.
        start = 40;
        count = 256;
        glyph_size = height = 16;
        width = 8;
        fixed_length = true;
    } else if (length % 256 == 0) {
        start = 0;
        count = 256;
        // 256 glyphs of one byte a row: 4096 bytes make them 16 rows high. An empty file arrives
        // here too and is refused below for its height of 0.
        glyph_size = height = length / 256;
        width = 8;
    } else {
        return "input file: bad length or unsupported font type";
    }
    // Bytes may follow the glyphs only when they are a unicode table or the other fonts of the
    // fixed-length file.
    uint64_t data_end = start + count * glyph_size;
    if (data_end > length || (!table && !fixed_length && data_end != length))
        return bad_length;
    // A row is padded to whole bytes: a glyph 12 wide and 16 high takes 2 bytes a row, 32 in all.
    // The limit of 32 rows is also what lets a glyph fit its slot.
    if (height < 1 || height > 32 || width < 1 || width > 32 || glyph_size != height * ((width + 7) / 8))
        return bad_size(height, width);

    // The kernel steps through glyphs 32 rows apart whatever their height, so an 8x16 glyph fills
    // 16 bytes of its 32 and the rest stay zero.
    size_t slot = (width + 7) / 8 * 32;
    font->count = unsigned(count);
    font->width = unsigned(width);
    font->height = unsigned(height);
    font->glyphs.assign(slot * (count < 128 ? 128 : count), 0);
    for (size_t i = 0; i < count; i++)
        memcpy(&font->glyphs[i * slot], data + start + i * glyph_size, glyph_size);
    font->has_table = table;
    font->pairs.clear();
    return table ? read_unicode_table(data + data_end, data + length, utf8, font) : nullptr;
}

int applet_loadfont(int, char **argv)
{
    option_rules = "=0";
    parse_options(argv, "");
    std::vector<uint8_t> input(console_font_max_input);
    ssize_t got = read_all(0, input.data(), input.size());
    if (got < 0)
        fatal_error_with_errno("error reading input font");
    // The whole font is checked before the console is touched.
    loaded_font font{};
    if (const char *e = read_console_font(input.data(), size_t(got), &font))
        fatal_error("%s", e);
    int fd = open_console_or_die();
    struct console_font_op op{};
    op.op = KD_FONT_OP_SET;
    op.width = font.width;
    op.height = font.height;
    op.charcount = font.count;
    op.data = font.glyphs.data();
    ioctl_or_die(fd, KDFONTOP, &op, "KDFONTOP");
    if (font.has_table) {
        struct unimapinit advice{};
        // The old map goes first, or its entries would stay beside the new ones.
        ioctl_or_die(fd, PIO_UNIMAPCLR, &advice, "PIO_UNIMAPCLR");
        struct unimapdesc map{};
        // The count fits: a pair takes at least one byte of an input of at most 32768.
        map.entry_ct = static_cast<unsigned short>(font.pairs.size());
        map.entries = font.pairs.data();
        ioctl_or_die(fd, PIO_UNIMAP, &map, "PIO_UNIMAP");
    }
    return 0;
}

// ---- keymaps ----

namespace {

constexpr char keymap_magic[] = "bkeymap";
constexpr size_t keymap_tables = 256, keymap_keys = 128;

} // namespace

int applet_dumpkmap(int, char **argv)
{
    option_rules = "=0";
    parse_options(argv, "");
    int fd = open_console_or_die();
    // Seven characters, without the NUL; the 256 flags and then the key values of the flagged
    // tables follow, up to 128 for a table.
    std::vector<uint8_t> out(keymap_magic, keymap_magic + 7);
    uint8_t flags[keymap_tables] = {};
    for (int table : {0, 1, 2, 4, 5, 6, 8, 9, 10, 12})
        flags[table] = 1;
    out.insert(out.end(), flags, flags + keymap_tables);
    for (size_t table = 0; table < keymap_tables; table++) {
        if (!flags[table])
            continue;
        for (size_t key = 0; key < keymap_keys; key++) {
            struct kbentry entry{};
            entry.kb_table = static_cast<unsigned char>(table);
            entry.kb_index = static_cast<unsigned char>(key);
            if (ioctl_or_report_fmt(fd, KDGKBENT, &entry, "can't read key %zu of table %zu", key, table) < 0)
                continue;
            uint16_t value = entry.kb_value;
            const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&value);
            out.insert(out.end(), bytes, bytes + 2);
        }
    }
    write_all_or_die(1, out.data(), out.size());
    return 0;
}

int applet_loadkmap(int, char **argv)
{
    option_rules = "=0";
    parse_options(argv, "");
    // Read whole before the console is touched: a truncated file loads nothing.
    char magic[7];
    if (read_all(0, magic, 7) != 7)
        fatal_error("short read");
    if (memcmp(magic, keymap_magic, 7) != 0)
        fatal_error("not a valid binary keymap");
    uint8_t flags[keymap_tables];
    if (read_all(0, flags, sizeof flags) != ssize_t(sizeof flags))
        fatal_error("short read");
    // Holds the flagged tables back to back. The second loop repeats the same test on the flags,
    // which is what keeps next in step with them.
    std::vector<uint16_t> tables;
    for (size_t table = 0; table < keymap_tables; table++) {
        if (flags[table] != 1)
            continue;
        uint16_t keys[keymap_keys];
        if (read_all(0, keys, sizeof keys) != ssize_t(sizeof keys))
            fatal_error("short read");
        tables.insert(tables.end(), keys, keys + keymap_keys);
    }
    int fd = open_console_or_die();
    size_t next = 0;
    for (size_t table = 0; table < keymap_tables; table++) {
        if (flags[table] != 1)
            continue;
        for (size_t key = 0; key < keymap_keys; key++) {
            struct kbentry entry{};
            entry.kb_table = static_cast<unsigned char>(table);
            entry.kb_index = static_cast<unsigned char>(key);
            entry.kb_value = tables[next++];
            ioctl(fd, KDSKBENT, &entry);
        }
    }
    return 0;
}

int applet_setkeycodes(int argc, char **argv)
{
    if (argc < 3 || argc % 2 == 0)
        show_applet_usage_and_exit();
    // Every pair is checked before the first one is set.
    std::vector<struct kbkeycode> codes;
    for (int i = 1; i < argc; i += 2) {
        unsigned scancode = parse_uint_base_range(argv[i], 16, 0, 0xE07F);
        // Scancodes with the e0 prefix come after the 128 plain ones: e010 becomes 0x90 and e07f
        // becomes 0xff.
        if (scancode >= 0xE000)
            scancode = scancode - 0xE000 + 0x80;
        unsigned keycode = parse_uint_dec_range(argv[i + 1], 0, 255);
        codes.push_back({scancode, keycode});
    }
    int fd = open_console_or_die();
    for (struct kbkeycode &code : codes)
        ioctl_or_die_fmt(fd, KDSETKEYCODE, &code, "can't set SCANCODE %x to KEYCODE %d", code.scancode,
                         int(code.keycode));
    return 0;
}

// ---- console and kernel messages ----

enum : uint32_t { setconsole_reset = 0x1 };

int applet_setconsole(int, char **argv)
{
    option_rules = "?1";
    uint32_t opts = parse_options(argv, "r");
    // A named device wins over -r. TIOCCONS on /dev/console ends a redirection, which makes it the
    // reset.
    const char *device = argv[optind] ? argv[optind] : opts & setconsole_reset ? "/dev/console" : "/dev/tty";
    int fd = open_or_die(device, O_WRONLY | O_NOCTTY);
    ioctl_or_die(fd, TIOCCONS, nullptr, "TIOCCONS");
    return 0;
}

int applet_setlogcons(int, char **argv)
{
    option_rules = "?1";
    parse_options(argv, "");
    // The first byte selects the TIOCLINUX operation, the second is its argument, 0 when no
    // console is given.
    char request[2] = {11, 0};
    if (argv[optind])
        request[1] = static_cast<char>(parse_int_dec_range(argv[optind], 0, 63));
    int fd = open_or_die("/dev/tty1", O_RDONLY | O_NOCTTY);
    ioctl_or_die(fd, TIOCLINUX, request, "TIOCLINUX");
    return 0;
}
