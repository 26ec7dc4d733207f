// telnet: a terminal on a TCP connection, answering the server's option negotiation.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/netaddr.h"
#include "support/options.h"
#include "support/process.h"
#include "support/wrappers.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Relays bytes between the terminal and one TCP connection, taking telnet commands out of the
// incoming stream and answering them. The loop in applet_telnet hands keyboard input to
// send_keyboard and network input to receive, whose state lives in T, so a command split over two
// reads is still understood. Replies gather in T->reply and go out before the text of the same
// read is printed. The echo option picks the console mode: with remote echo the terminal is raw,
// otherwise it has its saved settings. Leaving the loop goes through finish, which puts the
// terminal back.
enum : uint32_t { opt_auto_user = 0x1, opt_user = 0x2 };
// States of receive. In st_kept nothing has been removed from the current read, so its bytes stay
// where they are; the others mean that kept bytes are being moved down. st_kept must stay 0, the
// value the zeroed globals start with.
enum : uint8_t { st_kept, st_copy, st_iac, st_option, st_sub, st_sub_iac, st_cr };
enum : uint8_t { cmd_se = 240, cmd_sb = 250, cmd_will = 251, cmd_wont = 252, cmd_do = 253, cmd_dont = 254,
                 cmd_iac = 255 };
enum : uint8_t { o_echo = 1, o_sga = 3, o_ttype = 24, o_naws = 31, o_environ = 39 };
enum : uint8_t { bit_echo = 0x1, bit_sga = 0x2 };
// mode_unset makes the next set_console_mode act whatever the terminal was doing before, which the
// menu relies on.
enum : uint8_t { mode_unset, mode_char, mode_line };
constexpr int net_fd = 3;
constexpr size_t buffer_size = 128;

// Allocated zeroed, which is itself the starting state: st_kept, no mode chosen, no options on and
// no replies waiting.
struct telnet_globals {
    uint8_t state;
    uint8_t verb;
    uint8_t console_mode;
    // bit_echo and bit_sga as they stand with the server; a change here is what triggers a reply.
    uint8_t options;
    // True until the option byte that opens a subnegotiation has been read.
    bool sub_first;
    bool have_tty;
    unsigned reply_len;
    unsigned width, height;
    const char *term;
    const char *user;
    struct termios saved, raw;
    uint8_t reply[buffer_size];
    uint8_t buf[buffer_size];
};

telnet_globals *T;

// Carries on after short writes and interrupts. On another error the rest is dropped without
// telling the caller; a dead connection shows up at the next read in the main loop.
void write_fully(int fd, const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void say(const char *text)
{
    write_fully(1, text, strlen(text));
}

[[noreturn]] void finish(int status)
{
    if (T->have_tty)
        tcsetattr(0, TCSADRAIN, &T->saved);
    exit(status);
}

void flush_replies()
{
    if (T->reply_len)
        write_fully(net_fd, T->reply, T->reply_len);
    T->reply_len = 0;
}

void put_command(uint8_t verb, uint8_t option)
{
    // A command takes 3 bytes, so with 125 waiting it still fits exactly, and with 126 the buffer
    // is sent first.
    if (T->reply_len > buffer_size - 3)
        flush_replies();
    T->reply[T->reply_len++] = cmd_iac;
    T->reply[T->reply_len++] = verb;
    T->reply[T->reply_len++] = option;
}

// IAC SB head payload IAC SE; 255 in the payload is doubled, and a reply that cannot fit the
// buffer goes out whole by itself.
void put_subnegotiation(const uint8_t *head, size_t head_len, const uint8_t *payload, size_t n)
{
    // Worst case: four framing bytes, the head, and each payload byte doubled. A window size needs
    // at most 4 + 1 + 8 = 13.
    size_t room = 4 + head_len + 2 * n;
    uint8_t *s = static_cast<uint8_t *>(malloc_or_die(room));
    size_t len = 0;
    s[len++] = cmd_iac;
    s[len++] = cmd_sb;
    // The head is copied without doubling, so it must not contain 255.
    memcpy(s + len, head, head_len);
    len += head_len;
    for (size_t i = 0; i < n; i++) {
        s[len++] = payload[i];
        if (payload[i] == cmd_iac)
            s[len++] = cmd_iac;
    }
    s[len++] = cmd_iac;
    s[len++] = cmd_se;
    // Earlier replies leave first, so the server sees the answers in order even when this one
    // bypasses the buffer.
    if (T->reply_len + len > buffer_size)
        flush_replies();
    if (len > buffer_size) {
        write_fully(net_fd, s, len);
    } else {
        memcpy(T->reply + T->reply_len, s, len);
        T->reply_len += static_cast<unsigned>(len);
    }
    free(s);
}

// Acts only on a change. Line mode is not left merely because the echo bit is set: console_mode
// has to be reset to mode_unset first, as the menu's 'c' does.
void set_console_mode()
{
    if ((T->options & bit_echo) && T->console_mode == mode_unset) {
        T->console_mode = mode_char;
        say("\r\nEntering character mode\r\nEscape character is '^]'.\r\n");
        if (T->have_tty)
            tcsetattr(0, TCSADRAIN, &T->raw);
    } else if (!(T->options & bit_echo) && T->console_mode != mode_line) {
        T->console_mode = mode_line;
        say("\r\nEntering line mode\r\nEscape character is '^C'.\r\n");
        if (T->have_tty)
            tcsetattr(0, TCSADRAIN, &T->saved);
    }
}

// from_signal means ^C opened the menu in line mode, so the terminal goes raw to read one key
// without Enter. Opened by ^], it is raw already. Each way in offers only the switch to the other
// mode; the remaining keys just continue.
void console_escape(bool from_signal)
{
    if (from_signal && T->have_tty)
        tcsetattr(0, TCSADRAIN, &T->raw);
    say("\r\nConsole escape. Commands are:\r\n\n l\tgo to line mode\r\n c\tgo to character mode\r\n"
        " z\tsuspend telnet\r\n e\texit telnet\r\n");
    uint8_t c;
    if (read(0, &c, 1) != 1)
        finish(1);
    if (c == 'l' && !from_signal) {
        T->console_mode = mode_unset;
        T->options = 0;
        set_console_mode();
        put_command(cmd_dont, o_echo);
        put_command(cmd_dont, o_sga);
        flush_replies();
    } else if (c == 'c' && from_signal) {
        T->console_mode = mode_unset;
        T->options = bit_echo | bit_sga;
        set_console_mode();
        put_command(cmd_do, o_echo);
        put_command(cmd_do, o_sga);
        flush_replies();
    } else if (c == 'e') {
        finish(0);
    } else {
        if (c == 'z') {
            if (T->have_tty)
                tcsetattr(0, TCSADRAIN, &T->saved);
            // Process group 0 stops the whole job, so the shell takes over the terminal; that is
            // why the saved settings go back before and raw ones return on resuming.
            kill(0, SIGTSTP);
            if (T->have_tty)
                tcsetattr(0, TCSADRAIN, &T->raw);
        }
        say("continuing...\r\n");
        if (from_signal && T->have_tty)
            tcsetattr(0, TCSADRAIN, &T->saved);
    }
    // Without this the main loop would see the same ^C again and reopen the menu.
    last_signal = 0;
}

void send_keyboard(const uint8_t *in, size_t n)
{
    // Each input byte can become two, so n must not exceed buffer_size.
    uint8_t out[2 * buffer_size];
    size_t len = 0;
    for (size_t i = 0; i < n; i++) {
        // 29 is ^], the escape character announced on entering character mode.
        if (in[i] == 29) {
            console_escape(false);
            return;
        }
        // Two bytes need company on the wire: 255 goes out as 255 255, since alone it starts a
        // command, and a carriage return as 13 0.
        out[len++] = in[i];
        if (in[i] == cmd_iac)
            out[len++] = cmd_iac;
        else if (in[i] == 13)
            out[len++] = 0;
    }
    write_fully(net_fd, out, len);
}

void handle_option(uint8_t option)
{
    uint8_t verb = T->verb;
    switch (option) {
    case o_echo:
        // The server may not ask this side to echo. An offer or refusal of its own echo is
        // answered only if it differs from the current bit, which keeps both ends from answering
        // each other endlessly.
        if (verb == cmd_do) {
            put_command(cmd_wont, o_echo);
        } else if (verb != cmd_dont && (verb == cmd_will) != bool(T->options & bit_echo)) {
            // In line mode the bit stays off, so a WILL is answered with DONT and the user's
            // choice from the menu holds.
            if (T->console_mode != mode_line)
                T->options ^= bit_echo;
            put_command(T->options & bit_echo ? cmd_do : cmd_dont, o_echo);
            set_console_mode();
            say("\r\n");
        }
        break;
    case o_sga:
        // A WILL while the bit is on, or a WONT while it is off, brings no news and gets no reply.
        if (!((verb == cmd_will && (T->options & bit_sga)) || (verb == cmd_wont && !(T->options & bit_sga)))) {
            T->options ^= bit_sga;
            put_command(T->options & bit_sga ? cmd_do : cmd_dont, o_sga);
        }
        break;
    case o_ttype:
        // Agrees only if there is a value to give; the value itself follows when the server opens
        // a subnegotiation.
        put_command(T->term ? cmd_will : cmd_wont, o_ttype);
        break;
    case o_environ:
        put_command(T->user ? cmd_will : cmd_wont, o_environ);
        break;
    case o_naws: {
        put_command(cmd_will, o_naws);
        const uint8_t head[] = {o_naws};
        // Sixteen bits each, high byte first: a width of 300 goes out as 1, 44.
        const uint8_t sizes[] = {static_cast<uint8_t>(T->width >> 8), static_cast<uint8_t>(T->width),
                                 static_cast<uint8_t>(T->height >> 8), static_cast<uint8_t>(T->height)};
        put_subnegotiation(head, 1, sizes, 4);
        break;
    }
    default:
        // Options not known here are turned down. WONT and DONT need no answer, because the option
        // is off anyway.
        if (verb == cmd_will)
            put_command(cmd_dont, option);
        else if (verb == cmd_do)
            put_command(cmd_wont, option);
    }
}

// Called on the option byte alone; receive skips whatever else the request holds.
void answer_subnegotiation(uint8_t option)
{
    if (option == o_ttype && T->term) {
        const uint8_t head[] = {o_ttype, 0};
        put_subnegotiation(head, 2, reinterpret_cast<const uint8_t *>(T->term), strlen(T->term));
    } else if (option == o_environ && T->user) {
        const uint8_t head[] = {o_environ, 0, 0, 'U', 'S', 'E', 'R', 1};
        // The head contains zero bytes, so its length must come from sizeof, not strlen.
        put_subnegotiation(head, sizeof(head), reinterpret_cast<const uint8_t *>(T->user), strlen(T->user));
    }
}

// Removes commands in place. Kept bytes move down to b[out], and out does not pass i, so unread
// input is not overwritten. For "ab", 255 251 1, "cd", out becomes 2 at the 255, then 'c' and 'd'
// land in b[2] and b[3], and "abcd" is printed.
void receive(size_t n)
{
    uint8_t *b = T->buf;
    size_t out = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t c = b[i];
        switch (T->state) {
        case st_kept:
            if (c == cmd_iac) {
                T->state = st_iac;
                // Copying starts at the 255 itself, which drops it; after a carriage return it
                // starts one further on, which keeps it.
                out = i;
            } else if (c == 13) {
                T->state = st_cr;
                out = i + 1;
            }
            break;
        // A zero after a carriage return is padding and is dropped; another byte, such as a line
        // feed, is treated as ordinary input.
        case st_cr:
            T->state = st_copy;
            if (c == 0)
                break;
            [[fallthrough]];
        case st_copy:
            if (c == cmd_iac) {
                T->state = st_iac;
                break;
            }
            b[out++] = c;
            if (c == 13)
                T->state = st_cr;
            break;
        case st_iac:
            // A doubled 255 is one data byte; commands without an option byte are dropped.
            if (c == cmd_iac) {
                b[out++] = c;
                T->state = st_copy;
            } else if (c == cmd_sb) {
                T->state = st_sub;
                T->sub_first = true;
            } else if (c >= cmd_will && c <= cmd_dont) {
                T->verb = c;
                T->state = st_option;
            } else {
                T->state = st_copy;
            }
            break;
        case st_option:
            handle_option(c);
            T->state = st_copy;
            break;
        case st_sub:
            if (c == cmd_iac) {
                T->state = st_sub_iac;
            } else if (T->sub_first) {
                T->sub_first = false;
                answer_subnegotiation(c);
            }
            break;
        case st_sub_iac:
            // Only 255 followed by SE ends the block; a doubled 255 inside it is skipped.
            T->state = c == cmd_se ? st_copy : st_sub;
            break;
        }
    }
    // Only st_copy goes back to st_kept. Any other state means a command or carriage return is
    // still open, and the next read must resume there.
    if (T->state != st_kept) {
        flush_replies();
        if (T->state == st_copy)
            T->state = st_kept;
        if (out)
            write_fully(1, b, out);
    } else {
        write_fully(1, b, n);
    }
}

}  // namespace

int applet_telnet(int, char **argv)
{
    T = static_cast<telnet_globals *>(zalloc_or_die(sizeof(telnet_globals)));
    applet_state_ptr = T;
    const char *user = nullptr;
    option_rules = "-1:?2";
    uint32_t flags = parse_options(argv, "al:", &user);
    argv += optind;
    if (flags & opt_user)
        T->user = user;
    // With both flags given, USER replaces the -l name; if it is unset, the environment option is
    // refused.
    if (flags & opt_auto_user)
        T->user = getenv("USER");
    T->term = getenv("TERM");
    get_terminal_size(0, &T->width, &T->height);
    // Fails when input is not a terminal; have_tty then stays false and the mode switches leave
    // the settings alone.
    if (tcgetattr(0, &T->saved) == 0) {
        T->raw = T->saved;
        cfmakeraw(&T->raw);
        T->have_tty = true;
    }
    unsigned port = port_lookup(argv[1] ? argv[1] : "telnet", "tcp", 23);
    int fd = connect_tcp_or_die(argv[0], static_cast<int>(port));
    move_descriptor(fd, net_fd);
    int one = 1;
    setsockopt(net_fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    // ^C stays blocked outside the wait, so that one pressed while output is written still
    // opens the menu instead of waiting for the next.
    signal(SIGINT, remember_signal);
    sigset_t interrupt, waiting;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, &waiting);
    sigdelset(&waiting, SIGINT);

    for (;;) {
        deliver_pending_signals(&waiting);
        if (last_signal == SIGINT) {
            console_escape(true);
            continue;
        }
        struct pollfd p[2] = {{0, POLLIN, 0}, {net_fd, POLLIN, 0}};
        // ppoll unblocks ^C only for the wait itself, so one that arrives after the check above
        // stays pending and ends the wait with EINTR instead of being missed.
        if (ppoll(p, 2, nullptr, &waiting) < 0) {
            if (errno != EINTR)
                sleep(1);
            continue;
        }
        // Any event leads to a read, so a hangup is noticed as end of input, too.
        if (p[0].revents) {
            uint8_t in[buffer_size];
            ssize_t n = read(0, in, sizeof(in));
            if (n <= 0)
                finish(0);
            send_keyboard(in, static_cast<size_t>(n));
        }
        if (p[1].revents) {
            ssize_t n = read(net_fd, T->buf, sizeof(T->buf));
            if (n <= 0) {
                say("Connection closed by foreign host\r\n");
                finish(1);
            }
            receive(static_cast<size_t>(n));
        }
    }
}
