// The key reader: escape sequences of cursor and function keys, cursor-position reports,
// and a lone ESC told apart from the start of a sequence by a 50 ms wait.
#include "support/keys.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

struct key_sequence {
    char bytes[6];  // after ESC
    int8_t code;
};

// Searched in this order.
const key_sequence key_sequence_table[] = {
    {"OA", key_up},      {"OB", key_down},    {"OC", key_right},   {"OD", key_left},
    {"OH", key_home},    {"OF", key_end},     {"[A", key_up},      {"[3~", key_delete},
    {"[B", key_down},    {"[C", key_right},   {"[D", key_left},    {"[H", key_home},
    {"[F", key_end},     {"[1~", key_home},   {"[2~", key_insert}, {"[4~", key_end},
    {"[5~", key_page_up}, {"[6~", key_page_down}, {"[7~", key_home}, {"[8~", key_end},
    {"[1;5C", key_ctrl_right}, {"[1;5D", key_ctrl_left}, {"[1;3C", key_alt_right},
    {"[1;3D", key_alt_left},
};

constexpr int follow_up_ms = 50;

enum fetch_result { fetched, nothing_came, failed };

// One more byte after ESC, if it comes within the follow-up wait.
fetch_result fetch_follow_up(int fd, unsigned char *buf)
{
    if (buf[0] >= key_buffer_size - 1)
        return nothing_came;
    struct pollfd pfd = {fd, POLLIN, 0};
    int r;
    do
        r = poll(&pfd, 1, follow_up_ms);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return failed;
    if (r == 0)
        return nothing_came;
    unsigned char byte;
    ssize_t n;
    do
        n = read(fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno == EAGAIN ? nothing_came : failed;
    if (n == 0)
        return nothing_came;  // end of input: the next call reports it
    buf[1 + buf[0]++] = byte;
    return fetched;
}

// How far the pending bytes form a cursor report ESC [ row ; col R: 1 complete (position
// stored), 0 a possible start, -1 not a report.
int cursor_report_state(const unsigned char *buf, unsigned *row, unsigned *col)
{
    int count = buf[0];
    const unsigned char *p = buf + 1;
    if (count < 2)
        return 0;
    if (p[1] != '[')
        return -1;
    unsigned value[2] = {0, 0};
    int field = 0, digits = 0;
    for (int i = 2; i < count; i++) {
        unsigned char c = p[i];
        if (c >= '0' && c <= '9') {
            // A number too large reads on to its end, so that the whole report goes.
            if (value[field] <= 0x7fff)
                value[field] = value[field] * 10 + (c - '0');
            digits++;
        } else if (c == ';' && field == 0 && digits) {
            field = 1;
            digits = 0;
        } else if (c == 'R' && field == 1 && digits) {
            if (!value[0] || !value[1] || value[0] > 0x7fff || value[1] > 0x7fff ||
                i != count - 1)
                return -1;
            *row = value[0];
            *col = value[1];
            return 1;
        } else {
            return -1;
        }
    }
    return 0;
}

void drop_pending(unsigned char *buf, int n)
{
    buf[0] -= n;
    memmove(buf + 1, buf + 1 + n, buf[0]);
}

}  // namespace

int64_t read_key_code(int fd, char *key_buffer, int timeout)
{
    unsigned char *buf = reinterpret_cast<unsigned char *>(key_buffer);
    for (;;) {
        if (buf[0] == 0) {
            if (timeout >= -1) {
                struct pollfd pfd = {fd, POLLIN, 0};
                int r = poll(&pfd, 1, timeout);
                if (r < 0)
                    return -1;  // errno EINTR tells the caller a signal came
                if (r == 0) {
                    errno = EAGAIN;
                    return -1;
                }
            }
            unsigned char byte;
            ssize_t n;
            do
                n = read(fd, &byte, 1);
            while (n < 0 && errno == EINTR);
            if (n <= 0) {
                if (n == 0)
                    errno = 0;
                return -1;
            }
            buf[1] = byte;
            buf[0] = 1;
        }
        unsigned char first = buf[1];
        if (first != 27) {
            drop_pending(buf, 1);
            return first;
        }
        fetch_result got = fetched;
        for (const key_sequence &entry : key_sequence_table) {
            int length = static_cast<int>(strlen(entry.bytes));
            int j = 0;
            for (; j < length; j++) {
                if (buf[0] <= 1 + j) {
                    got = fetch_follow_up(fd, buf);
                    if (got != fetched)
                        break;
                }
                if (buf[2 + j] != static_cast<unsigned char>(entry.bytes[j]))
                    break;
            }
            if (got != fetched)
                break;
            if (j == length) {
                drop_pending(buf, 1 + length);
                return entry.code;
            }
        }
        // No entry: perhaps a cursor report; stop reading as soon as it cannot be one, so
        // that keys typed right after an unknown sequence or an Alt-letter are not eaten.
        unsigned row = 0, col = 0;
        int state = -1;
        while (got == fetched) {
            state = cursor_report_state(buf, &row, &col);
            if (state != 0)
                break;
            got = fetch_follow_up(fd, buf);
        }
        if (got == failed)
            return -1;
        if (state == 1) {
            buf[0] = 0;
            uint64_t high = 0x80000000u | row << 16 | col;
            return static_cast<int64_t>(high << 32 | 0xffffff00u);
        }
        if (buf[0] <= 2) {
            // A lone ESC, or ESC and one key: ESC now, the key next time.
            drop_pending(buf, 1);
            return 27;
        }
        buf[0] = 0;
    }
}

int terminal_keys_mode(int fd, struct termios *saved, tcflag_t local_off, tcflag_t input_off,
                       tcflag_t output_off)
{
    if (tcgetattr(fd, saved))
        return -1;
    struct termios keys = *saved;
    keys.c_lflag &= ~local_off;
    // ^S, ^Q and a bare carriage return reach the program as keys
    keys.c_iflag &= ~(IXON | ICRNL | input_off);
    keys.c_oflag &= ~output_off;
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &keys);
}

void terminal_restore(int fd, const struct termios *saved)
{
    tcsetattr(fd, TCSANOW, saved);
}
