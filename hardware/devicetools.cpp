// Device tools: devmem, eject, fbsplash, makedevs, microcom, mt, readahead, setserial and watchdog.
#include "framework/applet.h"
#include "support/accounts.h"
#include "support/cfgfile.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/process.h"
#include "support/strings.h"
#include "support/wrappers.h"
#include "hardware/fbsplash.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fb.h>
#include <linux/serial.h>
#include <linux/watchdog.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mtio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Bits follow the order of the option letters each applet hands to parse_options, here and in the
// enums below: for "cs:d:i:f:" c is 0x1, s 0x2 and f 0x10. Adding a letter in the middle shifts
// the ones after it.
enum : uint32_t { eject_close = 0x1, eject_toggle = 0x2 };
enum : uint32_t { micro_no_escape = 0x1, micro_speed = 0x2, micro_delay = 0x4, micro_timeout = 0x8 };
enum : uint32_t { wd_foreground = 0x1, wd_period = 0x2, wd_timeout = 0x4 };
enum : uint32_t {
    splash_hide_cursor = 0x1,
    splash_picture = 0x2,
    splash_device = 0x4,
    splash_config = 0x8,
    splash_fifo = 0x10,
};
enum : uint32_t {
    serial_brief = 0x1,
    serial_as_arguments = 0x2,
    serial_all = 0x4,
    serial_verbose = 0x8,
    serial_zero = 0x10,
    serial_get = 0x20,
};

// ---- fbsplash ----

uint32_t pack_pixel(unsigned bytes_per_pixel, unsigned r, unsigned g, unsigned b)
{
    // The channels must be 0 to 255, as larger ones could spill into their neighbours. Red 255,
    // green 128, blue 64 gives 0xf1 in one byte (3, 3 and 2 bits) and 0xfc08 in two (5, 6 and 5).
    switch (bytes_per_pixel) {
    case 1: return (r & 0xe0) | ((g >> 3) & 0x1c) | (b >> 6);
    case 2: return ((r & 0xf8) << 8) | ((g & 0xfc) << 3) | (b >> 3);
    default: return r << 16 | g << 8 | b;
    }
}

// Does no clipping: fill_rect and fbsplash_draw_ppm keep x and y within the screen before they
// call it, and a point outside would land elsewhere in the mapping or past it.
void store_pixel(const fbsplash_screen *screen, unsigned x, unsigned y, uint32_t pixel)
{
    uint8_t *p = screen->origin + size_t(y) * screen->line_length + size_t(x) * screen->bytes_per_pixel;
    switch (screen->bytes_per_pixel) {
    case 1: *p = uint8_t(pixel); break;
    case 2: { uint16_t v = uint16_t(pixel); memcpy(p, &v, 2); break; }
    case 3: p[0] = uint8_t(pixel); p[1] = uint8_t(pixel >> 8); p[2] = uint8_t(pixel >> 16); break;
    default: memcpy(p, &pixel, 4); break;
    }
}

// Both corners inclusive; whatever lies off the screen is left out.
void fill_rect(const fbsplash_screen *screen, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t pixel)
{
    // The corners are 64-bit and signed, so a rectangle that starts left of the screen or ends far
    // beyond it is cut down here. One wholly outside leaves x0 above x1 or y0 above y1, and the
    // loops do nothing.
    x0 = std::max<int64_t>(x0, 0);
    y0 = std::max<int64_t>(y0, 0);
    x1 = std::min<int64_t>(x1, int64_t(screen->width) - 1);
    y1 = std::min<int64_t>(y1, int64_t(screen->height) - 1);
    for (int64_t y = y0; y <= y1; y++)
        for (int64_t x = x0; x <= x1; x++)
            store_pixel(screen, unsigned(x), unsigned(y), pixel);
}

// Allocated zeroed, so without a config file the bar has width 0 and fbsplash_draw_bar draws none.
struct splash_state {
    int32_t bar[4];  // left, top, width, height
    int32_t rgb[3];
    fbsplash_screen screen;
};

// Loads colours that match the one-byte packing of pack_pixel: the index holds 3 bits of red, 3 of
// green and 2 of blue. The factors stretch them to 16 bits: 7 * 37449 >> 2 and 3 * 21845 both give
// 65535.
void fbsplash_set_palette(int fd)
{
    uint16_t red[256], green[256], blue[256];
    for (unsigned i = 0; i < 256; i++) {
        red[i] = uint16_t((i >> 5) * 37449 >> 2);
        green[i] = uint16_t(((i >> 2) & 7) * 37449 >> 2);
        blue[i] = uint16_t((i & 3) * 21845);
    }
    struct fb_cmap cmap{};
    cmap.start = 0;
    cmap.len = 256;
    cmap.red = red;
    cmap.green = green;
    cmap.blue = blue;
    ioctl_or_die(fd, FBIOPUTCMAP, &cmap, "FBIOPUTCMAP");
}

void fbsplash_read_config(splash_state *st, const char *path)
{
    static const char *const keys[] = {"BAR_WIDTH", "BAR_HEIGHT", "BAR_LEFT", "BAR_TOP", "BAR_R", "BAR_G", "BAR_B"};
    // Runs parallel to keys, whose order differs from that of bar: BAR_WIDTH goes to bar[2]. A key
    // given twice keeps its last value.
    int32_t *slots[] = {&st->bar[2], &st->bar[3], &st->bar[0], &st->bar[1], &st->rgb[0], &st->rgb[1], &st->rgb[2]};
    cfgfile_state *lines = cfgfile_open_with(path, open_input_stream_or_die);
    char *tokens[2];
    while (cfgfile_next_line(lines, tokens, cfg_normal | cfg_tokens(2, 2) | cfg_die_on_short, "#=")) {
        int32_t value = parse_nonneg_int(tokens[1]);
        size_t i = 0;
        while (i < 7 && strcmp(tokens[0], keys[i]) != 0)
            i++;
        if (i == 7)
            fatal_error("syntax error: %s", tokens[0]);
        *slots[i] = value;
    }
    cfgfile_close(lines);
}

// ---- setserial ----

struct serial_keyword {
    const char *name;
    uint8_t kind;
    int value;
};
// The order counts: serial_set takes the kinds from kw_port to kw_closing_wait as those with an
// argument, so a new kind has to go on the right side of these two.
enum : uint8_t { kw_speed, kw_flag, kw_port, kw_irq, kw_divisor, kw_uart, kw_baud_base, kw_close_delay,
                 kw_closing_wait, kw_autoconfig };
// Covers the bits used by the speed keywords. They form one field, not separate flags: spd_cust,
// 0x30, is spd_hi and spd_vhi together, so speeds are compared and replaced as a whole.
constexpr int speed_mask = 0x1030;

const serial_keyword serial_keywords[] = {
    {"spd_normal", kw_speed, 0}, {"spd_hi", kw_speed, 0x10}, {"spd_vhi", kw_speed, 0x20},
    {"spd_shi", kw_speed, 0x1000}, {"spd_warp", kw_speed, 0x1010}, {"spd_cust", kw_speed, 0x30},
    {"sak", kw_flag, 0x4}, {"fourport", kw_flag, 0x2}, {"hup_notify", kw_flag, 0x1},
    {"skip_test", kw_flag, 0x40}, {"auto_irq", kw_flag, 0x80}, {"split_termios", kw_flag, 0x8},
    {"session_lockout", kw_flag, 0x100}, {"pgrp_lockout", kw_flag, 0x200}, {"callout_nohup", kw_flag, 0x400},
    {"low_latency", kw_flag, 0x2000},
    {"port", kw_port, 0}, {"irq", kw_irq, 0}, {"divisor", kw_divisor, 0}, {"uart", kw_uart, 0},
    {"baund_base", kw_baud_base, 0}, {"close_delay", kw_close_delay, 0}, {"closing_wait", kw_closing_wait, 0},
    {"autoconfig", kw_autoconfig, 0},
    // What -G prints, so that its output can be fed back.
    {"baud_base", kw_baud_base, 0},
};

// Indexed by the type number the kernel reports, so entries can't be moved: 4 is 16550A.
const char *const uart_names[] = {
    "unknown", "8250", "16450", "16550", "16550A", "Cirrus", "16650", "16650V2", "16750", "16950",
    "16954", "16654", "16850", "RSA", "NS16550A", "XSCALE", "RM9000", "OCTEON", "AR7", "U6_16550A",
};

const char *uart_name(int type)
{
    return type >= 0 && size_t(type) < sizeof(uart_names) / sizeof(uart_names[0]) ? uart_names[type] : "undefined";
}

// Base 0 accepts 0x3f8 as well as 1016, and takes a leading 0 as octal. Failure shows in errno
// alone.
int serial_number(const char *text)
{
    char *end;
    int32_t v = strict_strtol(text, &end, 0);
    if (errno)
        fatal_error("invalid number '%s'", text);
    return v;
}

// False when the device could not be shown (a quiet brief-mode open failure is no error).
bool serial_show(const char *device, uint32_t opts)
{
    bool brief = opts & serial_brief, as_arguments = opts & serial_as_arguments, all = opts & serial_all;
    int fd = open_device_retry(device, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        if (brief)
            return true;
        report_error_with_errno("%s", device);
        return false;
    }
    struct serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) < 0) {
        report_error_with_errno("can't get serial info");
        close(fd);
        return false;
    }
    close(fd);
    const char *uart = uart_name(ss.type);
    // The output is built in parts: a head that depends on the mode, then intro before the first
    // flag and closing after the last. With no flag to show, intro and closing are both left out,
    // so brief mode prints no empty brackets.
    const char *intro, *closing = "";
    if (brief) {
        // Type 0 is unknown, a port with no UART found; brief mode passes over it and still counts
        // it as success.
        if (ss.type == 0)
            return true;
        printf("%s at 0x%.4x (irq = %d) is a %s", device, ss.port, ss.irq, uart);
        intro = " (";
        closing = ")";
    } else if (as_arguments) {
        printf("%s uart %s port 0x%.4x irq %d baud_base %d", device, uart, ss.port, ss.irq, ss.baud_base);
        intro = " ";
    } else if (all) {
        printf("%s, Line %d, UART: %s, Port: 0x%.4x, IRQ: %d\n", device, ss.line, uart, ss.port, ss.irq);
        printf("\tBaud_base: %d, close_delay: %u, divisor: %d\n", ss.baud_base, ss.close_delay, ss.custom_divisor);
        if (ss.closing_wait == 0)
            printf("\tclosing_wait: infinite\n");
        else if (ss.closing_wait == 65535)
            printf("\tclosing_wait: none\n");
        else
            printf("\tclosing_wait: %u\n", ss.closing_wait);
        intro = "\tFlags: ";
        closing = "\n";
    } else {
        printf("%s, UART: %s, Port: 0x%.4x, IRQ: %d", device, uart, ss.port, ss.irq);
        intro = ", Flags: ";
    }
    bool wide = as_arguments || all;
    bool printed = false;
    auto name = [&](const char *n) {
        fputs(printed ? " " : intro, stdout);
        fputs(n, stdout);
        printed = true;
    };
    int speed = ss.flags & speed_mask;
    for (const serial_keyword &k : serial_keywords)
        if (k.kind == kw_speed && k.value == speed && (speed != 0 || wide))
            name(k.name);
    for (const serial_keyword &k : serial_keywords) {
        if (k.kind != kw_flag || !(ss.flags & k.value))
            continue;
        bool wide_only = k.value == 0x40 || k.value == 0x80 || k.value == 0x8 || k.value == 0x100 ||
                         k.value == 0x200 || k.value == 0x400;
        if (!wide_only || wide)
            name(k.name);
    }
    if (printed)
        fputs(closing, stdout);
    putchar('\n');
    return true;
}

// Reads the port's settings, applies the words in order and writes the whole struct back, so what
// no word names stays as it was. A bad word ends the program before the final write; an autoconfig
// earlier on the line has by then taken effect.
void serial_set(char **args, uint32_t opts)
{
    const char *device = args[0];
    int fd = open_device_retry(device, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        report_error_with_errno("%s", device);
        exit(201);
    }
    struct serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) < 0)
        fatal_error_with_errno("can't get serial info");
    // Done before the words, so that flags named on the command line survive -z.
    if (opts & serial_zero)
        ss.flags = 0;
    for (char **a = args + 1; *a; a++) {
        const char *word = *a;
        // "^low_latency" clears the flag. Kinds other than flags have no opposite, and are refused
        // below.
        bool invert = *word == '^';
        if (invert)
            word++;
        const serial_keyword *k = nullptr;
        for (const serial_keyword &c : serial_keywords)
            if (strcasecmp(c.name, word) == 0) {
                k = &c;
                break;
            }
        if (!k)
            fatal_error("invalid flag: %s", word);
        if (invert && k->kind != kw_flag)
            fatal_error("can't invert %s", word);
        bool takes_argument = k->kind >= kw_port && k->kind <= kw_closing_wait;
        const char *arg = nullptr;
        if (takes_argument) {
            arg = a[1];
            if (!arg)
                fatal_error("%s requires an argument", word);
            a++;
        }
        switch (k->kind) {
        // Flags 0x2010 with spd_vhi become 0x2020: the old speed goes, low_latency stays.
        case kw_speed: ss.flags = (ss.flags & ~speed_mask) | k->value; break;
        case kw_flag:
            if (invert)
                ss.flags &= ~k->value;
            else
                ss.flags |= k->value;
            break;
        case kw_port: ss.port = unsigned(serial_number(arg)); break;
        case kw_irq: ss.irq = serial_number(arg); break;
        case kw_divisor: ss.custom_divisor = serial_number(arg); break;
        case kw_baud_base: ss.baud_base = serial_number(arg); break;
        case kw_close_delay: ss.close_delay = (unsigned short)serial_number(arg); break;
        case kw_uart: {
            int type = -1;
            for (size_t i = 0; i < sizeof(uart_names) / sizeof(uart_names[0]); i++)
                if (strcasecmp(uart_names[i], arg) == 0)
                    type = int(i);
            if (type < 0)
                fatal_error("illegal UART type: %s", arg);
            ss.type = type;
            break;
        }
        case kw_closing_wait:
            if (strcasecmp(arg, "none") == 0)
                ss.closing_wait = 65535;
            else if (strcasecmp(arg, "infinite") == 0)
                ss.closing_wait = 0;
            else
                ss.closing_wait = (unsigned short)serial_number(arg);
            break;
        case kw_autoconfig:
            // The driver probes with the settings it holds, so those gathered so far are written
            // first. What it found is then read back; otherwise the final write would put the old
            // values over it.
            if (ioctl(fd, TIOCSSERIAL, &ss) < 0)
                fatal_error_with_errno("can't set serial info");
            if (ioctl(fd, TIOCSERCONFIG) < 0)
                fatal_error_with_errno("can't autoconfigure port");
            if (ioctl(fd, TIOCGSERIAL, &ss) < 0)
                fatal_error_with_errno("can't get serial info");
            break;
        }
    }
    if (ioctl(fd, TIOCSSERIAL, &ss) < 0)
        fatal_error_with_errno("can't set serial info");
    close(fd);
}

struct mt_operation {
    const char *name;
    short code;
};

// Matched by exact name, first row first. Two names may share a code, as offline and rewoffline
// do.
const mt_operation mt_operations[] = {
    {"bsf", MTBSF}, {"bsfm", MTBSFM}, {"bsr", MTBSR}, {"bss", MTBSS}, {"datacompression", MTCOMPRESSION},
    {"eom", MTEOM}, {"erase", MTERASE}, {"fsf", MTFSF}, {"fsfm", MTFSFM}, {"fsr", MTFSR}, {"fss", MTFSS},
    {"load", MTLOAD}, {"lock", MTLOCK}, {"mkpart", MTMKPART}, {"nop", MTNOP}, {"offline", MTOFFL},
    {"rewoffline", MTOFFL}, {"ras1", MTRAS1}, {"ras2", MTRAS2}, {"ras3", MTRAS3}, {"reset", MTRESET},
    {"retension", MTRETEN}, {"rewind", MTREW}, {"seek", MTSEEK}, {"setblk", MTSETBLK},
    {"setdensity", MTSETDENSITY}, {"drvbuffer", MTSETDRVBUFFER}, {"setpart", MTSETPART}, {"tell", MTTELL},
    {"wset", MTWSM}, {"unload", MTUNLOAD}, {"unlock", MTUNLOCK}, {"eof", MTWEOF}, {"weof", MTWEOF},
};

// Device registers are read in one access of the given width, even at an odd address (x86
// allows it; the type says so, so the compiler keeps the single access).
typedef uint16_t __attribute__((aligned(1))) unaligned_u16;
typedef uint32_t __attribute__((aligned(1))) unaligned_u32;

// Global for the signal handler. While it is -1 the handler's write fails and the process just
// exits.
int watchdog_fd = -1;

void watchdog_shutdown(int)
{
    // The magic close: the driver then stops the timer instead of rebooting.
    static const char magic = 'V';
    if (write(watchdog_fd, &magic, 1) < 0) {
    }
    close(watchdog_fd);
    // _exit, since exit is not allowed in a signal handler.
    _exit(0);
}

uint32_t parse_milliseconds(const char *text)
{
    // A plain number is in seconds, so 5 gives 5000 and 500ms gives 500. The row with factor 0
    // ends the table.
    static const suffix_multiplier ms_suffixes[] = {{"ms", 1}, {"", 1000}, {"", 0}};
    return parse_uint_dec_suffix(text, ms_suffixes);
}

} // namespace

// Parses the header as growing text, then copies the pixels row by row to the top left corner,
// leaving out what does not fit the screen. The stream must be exactly at the first pixel byte
// when the header ends, which reading by lines ensures as long as a newline follows the last
// number.
void fbsplash_draw_ppm(const fbsplash_screen *screen, FILE *in, const char *name)
{
    char *text = shared_work_area;
    size_t used = 0;
    unsigned width = 0, height = 0, max_value = 0;
    for (;;) {
        if (used >= sizeof(shared_work_area) - 1 || !fgets(text + used, int(sizeof(shared_work_area) - used), in))
            fatal_error("bad PPM file '%s'", name);
        // A header of P6, 640 480 and 255 on three lines is complete after the third, when sscanf
        // finds three numbers. A maximum above 255 would mean two-byte samples; such a file is
        // read on until the area is full or the input ends, and is then refused.
        text[used + strcspn(text + used, "#")] = 0;
        used += strlen(text + used);
        if (sscanf(text, "P6 %u %u %u", &width, &height, &max_value) == 3 && max_value <= 255)
            break;
    }
    // Larger sizes could not be drawn anyway, and width * 3 must not wrap.
    if (width > 65535 || height > 65535)
        fatal_error("bad PPM file '%s'", name);
    // Rows below the screen are not read. Columns to the right are, because the next row begins
    // after them in the file.
    unsigned rows = std::min(height, screen->height), columns = std::min(width, screen->width);
    uint8_t chunk[3 * 256];
    for (unsigned y = 0; y < rows; y++) {
        for (unsigned x = 0; x < width;) {
            unsigned n = std::min(width - x, 256u);
            if (fread(chunk, 3, n, in) != n)
                fatal_error("bad PPM file '%s'", name);
            for (unsigned i = 0; i < n && x + i < columns; i++) {
                const uint8_t *c = chunk + 3 * i;
                store_pixel(screen, x + i, y, pack_pixel(screen->bytes_per_pixel, c[0], c[1], c[2]));
            }
            x += n;
        }
    }
}

// Draws the frame in half the given colour, then a grey part from the left edge up to percent and
// the plain colour in the rest. The callers pass 0 to 100. A bar of 3 by 3 is the smallest with an
// inside; below that just the frame appears.
void fbsplash_draw_bar(const fbsplash_screen *screen, const int32_t geometry[4], const int32_t rgb[3],
                       unsigned percent)
{
    int64_t left = geometry[0], top = geometry[1], width = geometry[2], height = geometry[3];
    if (width == 0 || height == 0)
        return;
    unsigned bpp = screen->bytes_per_pixel;
    // The configured values may exceed 255; the mask keeps them within the range pack_pixel needs.
    auto channel = [](int32_t v) { return unsigned(v) & 0xff; };
    uint32_t frame = pack_pixel(bpp, channel(rgb[0] / 2), channel(rgb[1] / 2), channel(rgb[2] / 2));
    fill_rect(screen, left, top, left + width - 1, top, frame);
    fill_rect(screen, left, top + height - 1, left + width - 1, top + height - 1, frame);
    fill_rect(screen, left, top, left, top + height - 1, frame);
    fill_rect(screen, left + width - 1, top, left + width - 1, top + height - 1, frame);
    // Corners are inclusive, hence 3 and not 2: a bar of width 100 at 0 has its frame in columns 0
    // and 99, and its inside runs from 1 to 1 + 97 = 98.
    int64_t x0 = left + 1, y0 = top + 1, w = width - 3, h = height - 3;
    if (w < 0 || h < 0)
        return;
    uint32_t colour = pack_pixel(bpp, channel(rgb[0]), channel(rgb[1]), channel(rgb[2]));
    int64_t pos = x0;
    if (percent > 0) {
        // With x0 = 1 and w = 97, 50 percent gives 1 + 48 = 49 and 100 percent gives 98, the last
        // inner column.
        pos = x0 + w * int64_t(percent) / 100;
        // A single inner row makes h 0; there h - k is 0 as well, so the grey is 100.
        int64_t divisor = h ? h : 1;
        // Only the rows on the screen: a bar of two billion rows must not take minutes.
        int64_t first = std::max<int64_t>(0, -y0), last = std::min<int64_t>(h, int64_t(screen->height) - 1 - y0);
        for (int64_t k = first; k <= last; k++) {
            // With h above 0 this shades from 200 in the top row to 100 in the bottom one.
            unsigned grey = unsigned(100 + (h - k) * 100 / divisor);
            fill_rect(screen, x0, y0 + k, pos, y0 + k, pack_pixel(bpp, grey, grey, grey));
        }
    }
    fill_rect(screen, pos, y0, x0 + w, y0 + h, colour);
}

int applet_fbsplash(int, char **argv)
{
    splash_state *st = static_cast<splash_state *>(zalloc_or_die(sizeof(splash_state)));
    applet_state_ptr = st;
    const char *picture = nullptr, *device = "/dev/fb0", *config = nullptr, *fifo = nullptr;
    uint32_t opts = parse_options(argv, "cs:d:i:f:", &picture, &device, &config, &fifo);
    if (opts & splash_config)
        fbsplash_read_config(st, config);
    if (!picture)
        show_applet_usage_and_exit();
    int fd = open_or_die(device, O_RDWR);
    struct fb_var_screeninfo var{};
    struct fb_fix_screeninfo fix{};
    ioctl_or_die(fd, FBIOGET_VSCREENINFO, &var, "FBIOGET_VSCREENINFO");
    ioctl_or_die(fd, FBIOGET_FSCREENINFO, &fix, "FBIOGET_FSCREENINFO");
    unsigned bits = var.bits_per_pixel;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
        fatal_error("unsupported %u bpp", bits);
    // One-byte pixels are palette indexes, so the colours must be loaded to fit pack_pixel.
    if (bits == 8)
        fbsplash_set_palette(fd);
    fbsplash_screen &screen = st->screen;
    screen.bytes_per_pixel = (bits + 7) / 8;
    screen.line_length = fix.line_length;
    // The visible screen starts yoffset rows down: the mapping must reach its last row.
    size_t map_size = size_t(fix.line_length) * (size_t(var.yoffset) + var.yres);
    void *map = mmap(nullptr, map_size, PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        fatal_error_with_errno("mmap");
    close(fd);
    size_t x_bytes = size_t(var.xoffset) * screen.bytes_per_pixel;
    // Pixels that remain on a line after xoffset. The width is held to this, so a row can't run on
    // into the next line or past the end of the mapping.
    size_t fit = x_bytes < fix.line_length ? (fix.line_length - x_bytes) / screen.bytes_per_pixel : 0;
    screen.origin = static_cast<uint8_t *>(map) + x_bytes + size_t(var.yoffset) * fix.line_length;
    screen.width = unsigned(std::min<size_t>(var.xres, fit));
    screen.height = var.yres;
    // Hidden only in fifo mode, because the end of the command loop is where the cursor is shown
    // again.
    if ((opts & splash_fifo) && (opts & splash_hide_cursor))
        write_all(1, "\033[?25l", 6);
    FILE *in = open_input_stream(picture);
    if (!in)
        fatal_exit();
    fbsplash_draw_ppm(&screen, in, picture);
    close_stream_unless_stdin(in);
    if (opts & splash_fifo) {
        FILE *commands = open_input_stream_or_die(fifo);
        // A writer of our own: the reader sees no end of file when the feeding scripts close.
        if (commands != stdin)
            open_or_die(fifo, O_WRONLY);
        fbsplash_draw_bar(&screen, st->bar, st->rgb, 0);
        while (char *line = read_line_alloc_chomp(commands)) {
            // A line that starts with exit ends the loop, one that starts with a digit moves the
            // bar, and others are ignored. Numbers above 100 are dropped, not capped.
            bool stop = strncmp(line, "exit", 4) == 0;
            if (!stop && isdigit(uint8_t(line[0]))) {
                // strtoul, not atoi: a huge number must not wrap into a small or negative one.
                errno = 0;
                unsigned long percent = strtoul(line, nullptr, 10);
                if (errno == 0 && percent <= 100)
                    fbsplash_draw_bar(&screen, st->bar, st->rgb, unsigned(percent));
            }
            free(line);
            if (stop)
                break;
        }
        if (opts & splash_hide_cursor)
            write_all(1, "\033[?25h", 6);
    }
    return 0;
}

int applet_setserial(int, char **argv)
{
    option_rules = "-1:b-aG:G-ab:a-bG";
    uint32_t opts = parse_options(argv, "bGavzg");
    char **args = argv + optind;
    // A device with no words after it is shown, as with -g.
    if (!args[1])
        opts |= serial_get;
    if (!(opts & serial_get)) {
        serial_set(args, opts);
        if (!(opts & serial_verbose))
            return 0;
        // After setting with -v the device alone is shown; cutting the list here keeps the words
        // from being taken for devices.
        args[1] = nullptr;
    }
    int status = 0;
    for (; *args; args++)
        if (!serial_show(*args, opts))
            status = 1;
    exit_after_stdout_flush(status);
}

int applet_devmem(int, char **argv)
{
    if (!argv[1])
        show_applet_usage_and_exit();
    // Cleared here and tested once further down, so one check covers the address and the value.
    errno = 0;
    uint64_t address = strict_strtoull(argv[1], nullptr, 0);
    unsigned width = 32;
    bool writing = false;
    uint64_t value = 0;
    if (argv[2] && !errno) {
        const char *w = argv[2];
        if (isdigit(uint8_t(w[0])) || w[1]) {
            width = parse_uint_dec(w);
        } else {
            const char *found = strchr("bhwl", tolower(uint8_t(w[0])));
            static const unsigned widths[] = {8, 16, 32, 32};
            width = found ? widths[found - "bhwl"] : 0;
        }
        if (argv[3]) {
            writing = true;
            value = strict_strtoull(argv[3], nullptr, 0);
        }
    }
    if (errno)
        show_applet_usage_and_exit();
    if (width != 8 && width != 16 && width != 32 && width != 64)
        fatal_error("bad width");
    // O_SYNC asks for an uncached mapping, so that accesses reach the device itself.
    int fd = open_or_die("/dev/mem", (writing ? O_RDWR : O_RDONLY) | O_SYNC);
    uint64_t page = uint64_t(getpagesize());
    // mmap takes whole pages. With 4096-byte pages, address 0x1ffe gives base 0x1000 and offset
    // 0xffe; four bytes from there end at 0x1002, past the page, so two are mapped.
    uint64_t base = address & ~(page - 1), offset = address - base;
    // A word that crosses the page's end needs the next page too.
    size_t length = size_t(offset + width / 8 > page ? 2 * page : page);
    void *map = mmap(nullptr, length, writing ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, off_t(base));
    if (map == MAP_FAILED)
        fatal_error_with_errno("mmap");
    volatile unsigned char *p = static_cast<unsigned char *>(map) + offset;
    if (writing) {
        switch (width) {
        case 8: *p = uint8_t(value); break;
        case 16: *reinterpret_cast<volatile unaligned_u16 *>(p) = uint16_t(value); break;
        case 32: *reinterpret_cast<volatile unaligned_u32 *>(p) = uint32_t(value); break;
        case 64:
            // Two 32-bit writes, low half first, so the device sees them one after the other and
            // not as a single 64-bit access.
            reinterpret_cast<volatile unaligned_u32 *>(p)[0] = uint32_t(value);
            reinterpret_cast<volatile unaligned_u32 *>(p)[1] = uint32_t(value >> 32);
            break;
        }
    } else {
        uint64_t read_value = 0;
        switch (width) {
        case 8: read_value = *p; break;
        case 16: read_value = *reinterpret_cast<volatile unaligned_u16 *>(p); break;
        case 32: read_value = *reinterpret_cast<volatile unaligned_u32 *>(p); break;
        case 64:
            read_value = reinterpret_cast<volatile unaligned_u32 *>(p)[0] |
                         uint64_t(reinterpret_cast<volatile unaligned_u32 *>(p)[1]) << 32;
            break;
        }
        // Four bits a digit: a 16-bit value of 255 prints as 0x00FF.
        printf("0x%0*llX\n", int(width / 4), static_cast<unsigned long long>(read_value));
    }
    if (munmap(map, length) < 0)
        fatal_error_with_errno("munmap");
    close(fd);
    return 0;
}

int applet_eject(int, char **argv)
{
    option_rules = "?1:t--T:T--t";
    uint32_t opts = parse_options(argv, "tT");
    const char *device = argv[optind] ? argv[optind] : "/dev/cdrom";
    // O_NONBLOCK lets the drive be opened with no disc in it or with the tray out.
    int fd = open_or_die(device, O_RDONLY | O_NONBLOCK);
    move_descriptor(fd, 3);
    unsigned long request = CDROMEJECT;
    // -T asks the drive first: an open tray is closed, and in other states the request stays
    // CDROMEJECT.
    if ((opts & eject_close) || ((opts & eject_toggle) && ioctl(3, CDROM_DRIVE_STATUS, CDSL_CURRENT) == CDS_TRAY_OPEN))
        request = CDROMCLOSETRAY;
    ioctl_or_die_fmt(3, request, nullptr, "%s", device);
    return 0;
}

// makedevs works below its root one component at a time through directory descriptors and
// never follows a symbolic link, so neither ".." nor a link inside the tree reaches a file
// outside it.
namespace {

// Breaks a path into names and refuses it at the first "..". "/dev//./tty" gives dev and tty; "/"
// gives ".", the root itself. parts is cleared first, since makedevs reuses one vector for its
// lines.
bool split_below_root(const char *path, std::vector<std::string> &parts)
{
    parts.clear();
    for (const char *p = path; *p;) {
        size_t len = strcspn(p, "/");
        std::string part(p, len);
        if (part == "..")
            return false;
        if (len && part != ".")
            parts.push_back(part);
        p += len + strspn(p + len, "/");
    }
    if (parts.empty())
        parts.push_back(".");
    return true;
}

// The directory holding the last part, or -1 with errno; missing directories are made when asked.
int open_parent_below_root(int root_fd, const std::vector<std::string> &parts, bool make)
{
    // A copy of the descriptor, because the loop closes the directory it leaves and root_fd must
    // stay open for later table lines.
    int dir = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); i++) {
        const char *name = parts[i].c_str();
        int next = -1;
        // An existing directory is as good as a new one. O_NOFOLLOW with O_DIRECTORY makes the
        // open fail on a symbolic link or a plain file of that name.
        if (!make || mkdirat(dir, name, 0777) == 0 || errno == EEXIST)
            next = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int saved = errno;
        close(dir);
        errno = saved;
        dir = next;
    }
    return dir;
}

}  // namespace

// Works through the table line by line; a malformed line or a failed file operation is reported
// and sets the exit status, while the next lines are still tried. A line such as "/dev/tty c 666
// root tty 4 0 0 1 8" makes tty0 to tty7 with major 4 and minors 0 to 7.
int applet_makedevs(int, char **argv)
{
    const char *table = "-";
    option_rules = "=1";
    parse_options(argv, "d:", &table);
    const char *root = argv[optind];
    chdir_or_die(root);
    int root_fd = open_or_die(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // With the mask cleared, modes given to mkdirat and mknodat take effect as written.
    umask(0);
    printf("rootdir=%s\ntable=", root);
    printf("'%s'\n", strcmp(table, "-") == 0 ? "<stdin>" : table);
    fflush(stdout);
    cfgfile_state *lines = cfgfile_open_with(table, open_input_stream_or_die);
    int status = 0;
    char *token;
    std::vector<std::string> parts;
    while (cfgfile_next_line(lines, &token, cfg_normal | cfg_tokens(1, 1), "# \t")) {
        int line_number = int(lines->line_number);
        char name[41], user[41] = "", group[41] = "", type = 0;
        // What a short line leaves out keeps these values; name and type are the two fields it
        // can't do without.
        unsigned mode = 0755, major = 0, minor = 0, start = 0, increment = 0, count = 0;
        int fields = sscanf(token, "%40s %c %o %40s %40s %u %u %u %u %u", name, &type, &mode, user, group, &major,
                            &minor, &start, &increment, &count);
        // A name, user or group cut to 40 bytes would be another one: such a line is refused.
        bool cut = false;
        const char *word = token;
        for (int i = 0; i < 5 && *word; i++) {
            word += strspn(word, " \t");
            size_t len = strcspn(word, " \t");
            cut = cut || ((i == 0 || i >= 3) && len > 40);
            word += len;
        }
        if (fields < 2 || cut || major > 255 || minor > 255 || start > 255 || increment > 255 || count > 255 ||
            !split_below_root(name, parts)) {
            report_error("invalid line %d: '%s'", line_number, terminal_safe_copy(token));
            status = 1;
            continue;
        }
        uid_t uid = *user ? number_or_lookup(user, user_to_uid_or_die) : getuid();
        gid_t gid = *group ? number_or_lookup(group, group_to_gid_or_die) : getgid();
        const char *path = name[0] == '/' ? name + 1 : name;
        int dir = open_parent_below_root(root_fd, parts, type == 'd');
        // Points into parts, so it holds until the next line's split.
        const char *last = parts.back().c_str();
        // Changes go through a descriptor of the object itself, never through a link.
        auto own = [&](const char *entry, const char *shown, mode_t kind) {
            int fd = openat(dir, entry, O_PATH | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            // The type is checked on the opened object: a link or something else put at that name
            // is not touched.
            if (fd < 0 || fstat(fd, &st) < 0 || (st.st_mode & S_IFMT) != kind) {
                if (kind == S_IFREG)
                    report_error("line %d: regular file '%s' does not exist", line_number, shown);
                else
                    report_error_with_errno("line %d: can't chown %s", line_number, shown);
                status = 1;
            } else if (fchownat(fd, "", uid, gid, AT_EMPTY_PATH) < 0) {
                report_error_with_errno("line %d: can't chown %s", line_number, shown);
                status = 1;
            } else {
                // An O_PATH descriptor can't be given to fchmod, hence the way through /proc. The
                // mode comes after the owner, as a change of owner can clear the set-id bits.
                char proc_path[40];
                snprintf(proc_path, sizeof(proc_path), "/proc/self/fd/%d", fd);
                // Without /proc the name is taken again: it was no link a moment ago.
                if (chmod(proc_path, mode & 07777) < 0 && (errno != ENOENT || fchmodat(dir, entry, mode & 07777, 0) < 0)) {
                    report_error_with_errno("line %d: can't chmod %s", line_number, shown);
                    status = 1;
                }
            }
            if (fd >= 0)
                close(fd);
        };
        if (dir < 0) {
            if (type == 'f')
                report_error("line %d: regular file '%s' does not exist", line_number, path);
            else
                report_error_with_errno("line %d: can't reach %s", line_number, path);
            status = 1;
        } else if (type == 'd') {
            struct stat st;
            // A directory that is already there is kept, and own then gives it the line's owner
            // and mode. The test does not follow links, so a link to a directory counts as a
            // failure.
            if (mkdirat(dir, last, mode & 07777) < 0 &&
                !(errno == EEXIST && fstatat(dir, last, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))) {
                report_error_with_errno("can't %s directory '%s'", "create", path);
                status = 1;
            } else {
                own(last, path, S_IFDIR);
            }
        } else if (type == 'f') {
            own(last, path, S_IFREG);
        } else if (type == 'p' || type == 'c' || type == 'b') {
            mode_t kind = type == 'p' ? S_IFIFO : type == 'c' ? S_IFCHR : S_IFBLK;
            // A count of 0 or 1 makes one node under the plain name; from 2 on, numbers are
            // appended.
            unsigned nodes = count < 2 ? 1 : count;
            for (unsigned i = start; i < start + nodes; i++) {
                std::string node = last, shown = path;
                if (count >= 2) {
                    node += std::to_string(i);
                    shown += std::to_string(i);
                }
                // With start 2, count 3, minor 10 and increment 2, the nodes 2, 3 and 4 get minors
                // 10, 12 and 14. A fifo has no use for the number.
                dev_t dev = makedev(major, minor + (i - start) * increment);
                if (mknodat(dir, node.c_str(), kind | (mode & 07777), dev) < 0) {
                    report_error_with_errno("line %d: can't create node %s", line_number, shown.c_str());
                    status = 1;
                } else {
                    own(node.c_str(), shown.c_str(), kind);
                }
            }
        } else {
            report_error("line %d: unsupported file type %c", line_number, type);
            status = 1;
        }
        if (dir >= 0)
            close(dir);
    }
    cfgfile_close(lines);
    close(root_fd);
    return status;
}

int applet_microcom(int, char **argv)
{
    int speed = 9600, delay = 0, timeout = -1;
    option_rules = "=1:s+:d+:t+";
    uint32_t opts = parse_options(argv, "Xs:d:t:", &speed, &delay, &timeout);
    // -1 makes poll wait without limit.
    if (!(opts & micro_timeout))
        timeout = -1;
    const char *device = argv[optind];
    // Before the lock shows: a signal from then on ends the session, which removes the lock.
    last_signal = 0;
    for (int sig : {SIGHUP, SIGINT, SIGPIPE, SIGTERM})
        signal_non_restarting(sig, remember_signal);
    std::string lock = std::string("/var/lock/LCK..") + path_last_component(device);
    // O_EXCL makes the file a claim: one that exists stands for another session, and this one
    // stops.
    int lock_fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0644);
    if (lock_fd < 0) {
        if (errno == EEXIST)
            fatal_error_with_errno("can't create '%s'", lock.c_str());
        lock.clear();  // no lock directory: go on without one
    } else {
        dprintf(lock_fd, "%4d\n", int(getpid()));
        close(lock_fd);
    }
    int status = 1;
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        report_error_with_errno("can't open '%s'", device);
    } else {
        // Non-blocking mode was for the open, which could otherwise wait for a carrier; the loop's
        // writes and reads want blocking.
        clear_fd_nonblocking(fd);
        struct termios device_saved, stdin_saved, raw;
        bool stdin_terminal = isatty(0);
        tcgetattr(fd, &device_saved);
        raw = device_saved;
        cfmakeraw(&raw);
        int code = baud_rate_to_code(unsigned(speed));
        if (code >= 0) {
            cfsetispeed(&raw, speed_t(code));
            cfsetospeed(&raw, speed_t(code));
        }
        // From here failures clear ready and do not exit, so that the settings are restored and
        // the lock removed at the end.
        bool ready = true;
        if (tcsetattr(fd, TCSAFLUSH, &raw) < 0) {
            report_error_with_errno("can't tcsetattr for %s", device);
            ready = false;
        }
        if (ready && stdin_terminal) {
            tcgetattr(0, &stdin_saved);
            raw = stdin_saved;
            cfmakeraw(&raw);
            if (tcsetattr(0, TCSAFLUSH, &raw) < 0) {
                report_error_with_errno("can't tcsetattr for %s", "stdin");
                ready = false;
            }
        }
        if (ready) {
            status = 0;
            // The device comes first, so that dropping watched to 1 at the end of standard input
            // leaves it watched by itself.
            struct pollfd fds[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
            nfds_t watched = 2;
            while (!last_signal) {
                // Ends on a timeout, with status 0, and on a signal, which interrupts the wait. -t
                // thus limits the silence, not the session.
                int n = poll(fds, watched, timeout);
                if (n <= 0)
                    break;
                if (watched == 2 && fds[1].revents) {
                    // One byte at a time, so that the two escapes are seen and -d can pause after
                    // each byte sent: Ctrl-X leaves and Ctrl-@ sends a break.
                    char c;
                    if (read(0, &c, 1) <= 0) {
                        watched = 1;
                    } else if (!(opts & micro_no_escape) && c == 0x18) {
                        break;
                    } else if (!(opts & micro_no_escape) && c == 0) {
                        tcsendbreak(fd, 0);
                    } else {
                        write_all(fd, &c, 1);
                        if (delay)
                            usleep(useconds_t(delay) * 1000);
                    }
                }
                if (fds[0].revents) {
                    ssize_t got = read(fd, shared_work_area, 4097);
                    if (got <= 0) {
                        status = 1;
                        break;
                    }
                    write_all(1, shared_work_area, size_t(got));
                }
            }
            // A session ended by SIGTERM exits with 15.
            if (last_signal)
                status = last_signal;
        }
        tcsetattr(fd, TCSAFLUSH, &device_saved);
        if (ready && stdin_terminal)
            tcsetattr(0, TCSAFLUSH, &stdin_saved);
        close(fd);
    }
    if (!lock.empty())
        unlink(lock.c_str());
    return status;
}

int applet_mt(int, char **argv)
{
    const char *device = "/dev/tape";
    char **arg = argv + 1;
    if (!*arg)
        show_applet_usage_and_exit();
    if (strcmp(*arg, "-f") == 0) {
        if (!arg[1] || !arg[2])
            show_applet_usage_and_exit();
        device = arg[1];
        arg += 2;
    }
    const mt_operation *op = nullptr;
    for (const mt_operation &row : mt_operations)
        if (strcmp(row.name, *arg) == 0) {
            op = &row;
            break;
        }
    if (!op)
        fatal_error("unrecognized opcode %s", *arg);
    int count = arg[1] ? parse_nonneg_int(arg[1]) : 1;
    bool writes = op->code == MTWEOF || op->code == MTERASE || op->code == MTSETDRVBUFFER || op->code == MTWSM;
    int fd = open_or_die(device, writes ? O_WRONLY : O_RDONLY);
    // tell asks with its own ioctl, as MTIOCTOP returns no position.
    if (op->code == MTTELL) {
        struct mtpos position;
        ioctl_or_die_fmt(fd, MTIOCPOS, &position, "%s", device);
        printf("At block %d\n", int(position.mt_blkno));
    } else {
        struct mtop request{op->code, count};
        ioctl_or_die_fmt(fd, MTIOCTOP, &request, "%s", device);
    }
    return 0;
}

int applet_readahead(int, char **argv)
{
    if (!argv[1])
        show_applet_usage_and_exit();
    int status = 0;
    for (char **file = argv + 1; *file; file++) {
        int fd = open_or_report(*file, O_RDONLY);
        if (fd < 0) {
            status = 1;
            continue;
        }
        off_t size = lseek_or_die(fd, 0, SEEK_END);
        lseek(fd, 0, SEEK_SET);
        if (readahead(fd, 0, size_t(size)) < 0) {
            report_errno_for(*file);
            status = 1;
        }
        close(fd);
    }
    return status;
}

// Keeps the hardware timer from running out by writing to the device at intervals, until a signal
// runs watchdog_shutdown.
int applet_watchdog(int, char **argv)
{
    const char *period_text = nullptr, *timeout_text = nullptr;
    option_rules = "=1";
    uint32_t opts = parse_options(argv, "Ft:T:", &period_text, &timeout_text);
    if (!(opts & wd_foreground))
        become_daemon(daemon_chdir_root);
    uint32_t timeout_ms = opts & wd_timeout ? parse_milliseconds(timeout_text) : 60000;
    // Worked out after the timeout, because it defaults to half of it: 60000 gives 30000, which
    // leaves room for a late write.
    uint32_t period_ms = opts & wd_period ? parse_milliseconds(period_text) : timeout_ms / 2;
    sigaction_for_mask(0x700f44e, watchdog_shutdown);
    int fd = open_or_die(argv[optind], O_WRONLY);
    move_descriptor(fd, 3);
    watchdog_fd = 3;
    int enable = WDIOS_ENABLECARD;
    ioctl_or_report(3, WDIOC_SETOPTIONS, &enable, "WDIOC_SETOPTIONS");
    // The driver counts whole seconds: a part of one still asks for one.
    int seconds = int((timeout_ms + 999) / 1000);
    // 1500 ms has become 2 seconds by now, and a timeout of 0 is raised to 1.
    if (seconds < 1)
        seconds = 1;
    ioctl_or_report(3, WDIOC_SETTIMEOUT, &seconds, "WDIOC_SETTIMEOUT");
    for (;;) {
        // A byte other than V, so that a plain write does not arm the magic close.
        static const char keep_alive = 0;
        if (write(3, &keep_alive, 1) < 0) {
        }
        usleep(useconds_t(period_ms) * 1000);
    }
}
