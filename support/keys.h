// The key reader shared by the line editor and the full-screen applets: terminal bytes in,
// key codes out (bytes, negative codes for cursor and function keys, cursor reports).
#pragma once
#include <termios.h>

#include <cstdint>

enum : int {
    key_error = -1,  // end of input, a read error or a time-out (errno EAGAIN)
    key_up = -2,
    key_down = -3,
    key_right = -4,
    key_left = -5,
    key_home = -6,
    key_end = -7,
    key_insert = -8,
    key_delete = -9,
    key_page_up = -10,
    key_page_down = -11,
    key_alt_right = key_right - 32,
    key_alt_left = key_left - 32,
    key_ctrl_right = key_right - 64,
    key_ctrl_left = key_left - 64,
};

// Byte 0 counts the bytes read ahead but not yet returned; they follow from byte 1 on.
constexpr int key_buffer_size = 16;

// A cursor-position report: the low 32 bits are -256, the high ones bit 31, the row in bits
// 16 to 30 and the column in bits 0 to 15.
constexpr bool key_is_cursor_report(int64_t code)
{
    return static_cast<int32_t>(code & 0xffffffff) == -256 && (code >> 32 & 0x80000000) != 0;
}
constexpr unsigned key_report_row(int64_t code)
{
    return static_cast<unsigned>(code >> 48 & 0x7fff);
}
constexpr unsigned key_report_column(int64_t code)
{
    return static_cast<unsigned>(code >> 32 & 0xffff);
}

// timeout: milliseconds for the first byte, -1 without limit, below -1 no poll at all.
// -1 at end of input or on a read error, with errno EAGAIN after a time-out and errno EINTR
// when a signal arrived while waiting for the first byte (the caller decides whether to
// wait again).
int64_t read_key_code(int fd, char *key_buffer, int timeout);

// Key-at-a-time input on the terminal fd: saves its settings in *saved, then turns off the
// local flags in local_off, flow control (IXON) and CR-to-NL (ICRNL), and the input and output
// flags in input_off and output_off (a full-screen program clears ONLCR too), with VMIN 1 and
// VTIME 0. -1 when fd is no terminal.
int terminal_keys_mode(int fd, struct termios *saved, tcflag_t local_off, tcflag_t input_off = 0,
                       tcflag_t output_off = 0);
// Puts saved back (async-signal-safe).
void terminal_restore(int fd, const struct termios *saved);
