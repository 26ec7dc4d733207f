// tftp: get or put one file over TFTP in octet mode, offering blksize and tsize.
#include "netservices/tftp.h"

#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/netaddr.h"
#include "support/io.h"
#include "support/options.h"
#include "support/process.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Moves one file to or from a TFTP server in lock step: each packet is repeated until its answer
// arrives or the tries run out. applet_tftp settles the names, block size, socket and local
// descriptor, transfer runs the exchange, and the applet then sends any error packet and finishes
// the local file. The first reply from the server's host fixes the peer: its port is taken over
// and the socket is connected to it. A get into a regular or new file is written under a temporary
// name, which the signal handler removes while temp_to_remove is set.
enum : uint32_t { opt_get = 0x1, opt_put = 0x2, opt_local = 0x4, opt_remote = 0x8, opt_blksize = 0x10 };
enum : uint16_t { op_rrq = 1, op_wrq = 2, op_data = 3, op_ack = 4, op_error = 5, op_oack = 6 };
constexpr unsigned max_blksize = 65564;

// High byte first, the network's order: 512 is stored as 2, 0.
void put16(uint8_t *p, unsigned v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

unsigned get16(const uint8_t *p)
{
    return (p[0] << 8) | p[1];
}

// Ports are left out on purpose, since a TFTP server answers from a new one. Families other than
// IPv4 are compared as IPv6.
bool same_host(const struct sockaddr *a, const struct sockaddr *b)
{
    if (a->sa_family != b->sa_family)
        return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in *>(b)->sin_addr.s_addr;
    return memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                  &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, sizeof(in6_addr)) == 0;
}

// Up to n bytes, fewer only at end of file; -1 on error.
ssize_t read_block(int fd, uint8_t *buf, size_t n)
{
    // A pipe may return less than asked for. Sent as it came, such a block would look like the
    // last one to the receiver, so reading goes on until the block is full or the input ends.
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Set by transfer and acted on by applet_tftp. An empty message means there is nothing left to
// print there; send asks for an error packet to the server, with code in it.
struct tftp_failure {
    unsigned code;
    const char *message;
    bool send;
};

// The transfer itself; false after a failure, which *failure describes.
bool transfer(int sock, int local, bool get, const char *remote, long blksize, sockaddr_record *peer,
              tftp_failure *failure, bool *connected)
{
    // Four bytes for opcode and block number: a block size of 1024 makes packets of 1028.
    size_t buffer_size = static_cast<size_t>(blksize) + 4;
    // Room for 512-byte blocks too: a server may answer a smaller request with them.
    size_t room = buffer_size < 516 ? 516 : buffer_size;
    uint8_t *out = static_cast<uint8_t *>(malloc_or_die(room));
    uint8_t *in = static_cast<uint8_t *>(malloc_or_die(room));
    bool ok = false;
    *failure = {0, "", false};

    // Opcode, name and mode take remote_len + 9 bytes. The first test below keeps the unsigned
    // subtraction in the second from wrapping. With 516 bytes of room the longest name is 516 - 9
    // - 45 = 462; the options need at most 14 + 27 = 41 of those 45.
    size_t remote_len = strlen(remote);
    size_t len;
    // The request is no data block: small block sizes still leave it 512 bytes of room.
    if (remote_len + 9 >= room || room - (2 + remote_len + 1 + 6) < 45) {
        report_error("remote filename is too long");
        goto done;
    }
    put16(out, get ? op_rrq : op_wrq);
    len = 2;
    memcpy(out + len, remote, remote_len + 1);
    len += remote_len + 1;
    memcpy(out + len, "octet", 6);
    len += 6;
    {
        struct stat st;
        // For a put this is the size the server is told; 0 if the descriptor cannot be examined.
        unsigned long long tsize = fstat(local, &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
        char opts[64];
        int n = 0;
        // The %c arguments write the zero bytes that end each string, and snprintf counts them, so
        // n is the full length where strlen would stop early: a size of 1024 gives 7 + 1 + 4 + 1 =
        // 13.
        if (blksize != 512)
            n = snprintf(opts, sizeof(opts), "blksize%c%ld%c", 0, blksize, 0);
        n += snprintf(opts + n, sizeof(opts) - static_cast<size_t>(n), "tsize%c%llu%c", 0, tsize, 0);
        memcpy(out + len, opts, static_cast<size_t>(n));
        len += static_cast<size_t>(n);
    }
    {
        // For a get, the data block expected next; for a put, the one to send next, so the ACK
        // awaited is block - 1. A write request is thus answered by ACK 0.
        unsigned block = 1;
        bool finished = false;
        bool want_oack = true;
        // Each timeout adds half: 100, 150, 225 ms, up to 2000. Twelve timeouts without progress
        // end the transfer; an accepted packet resets both values.
        int wait_ms = 100;
        int tries = 12;
        for (;;) {
            // Nothing answers the last ACK of a get, so once it is sent the transfer is done.
            bool ack_of_end = finished && get16(out) == op_ack;
            ssize_t sent = *connected ? send(sock, out, len, 0) : sendto(sock, out, len, 0, &peer->u.sa, peer->len);
            if (sent < 0) {
                report_error_with_errno("sendto");
                goto done;
            }
            if (ack_of_end) {
                ok = true;
                goto done;
            }
            bool next = false;
            // Packets that do not fit are ignored and the wait starts again without sending; only
            // a timeout leaves this loop with next false, which repeats the packet.
            while (!next) {
                struct pollfd p = {sock, POLLIN, 0};
                int r = poll(&p, 1, wait_ms);
                if (r < 0) {
                    if (errno == EINTR)
                        continue;
                    report_error_with_errno("poll");
                    goto done;
                }
                if (r == 0) {
                    if (--tries == 0) {
                        report_error("timeout");
                        goto done;
                    }
                    wait_ms += wait_ms / 2;
                    if (wait_ms > 2000)
                        wait_ms = 2000;
                    break;  // the same packet again
                }
                ssize_t got;
                if (!*connected) {
                    sockaddr_record from;
                    from.len = sizeof(from.u);
                    got = recvfrom(sock, in, buffer_size, 0, &from.u.sa, &from.len);
                    if (got >= 0) {
                        // Only the server's host may pick the transfer port.
                        if (!same_host(&from.u.sa, &peer->u.sa))
                            continue;
                        // Takes over the port that answered. Once connected, the kernel drops
                        // datagrams from other addresses and ports.
                        memcpy(&peer->u, &from.u, from.len);
                        peer->len = from.len;
                        if (connect(sock, &peer->u.sa, peer->len) < 0) {
                            report_error_with_errno("connect");
                            goto done;
                        }
                        *connected = true;
                    }
                } else {
                    got = read(sock, in, buffer_size);
                }
                if (got < 0) {
                    if (errno == EINTR)
                        continue;
                    *failure = {0, "read error", true};
                    goto done;
                }
                // Too short to hold an opcode and a block number.
                if (got < 4)
                    continue;
                size_t n = static_cast<size_t>(got);
                unsigned opcode = get16(in);
                if (opcode == op_error) {
                    char message[600];
                    tftp_error_message(in, n, message, sizeof(message));
                    report_error("server error: %s", terminal_safe_copy(message));
                    goto done;
                }
                // Options can be confirmed only in the first reply. Any other opcode there means
                // that the server ignored them, so 512-byte blocks apply, and the packet is then
                // handled as usual below.
                if (want_oack) {
                    want_oack = false;
                    if (opcode == op_oack) {
                        // A server that leaves blksize out agreed to none: 512 (RFC 2347).
                        const char *value = tftp_oack_option(in, n, "blksize");
                        long size = 512;
                        // The size we asked for is passed as the limit for the server's answer.
                        if (value && (size = tftp_blksize_check(value, static_cast<unsigned long>(blksize))) < 0) {
                            *failure = {8, "", true};
                            goto done;
                        }
                        blksize = size;
                        buffer_size = static_cast<size_t>(blksize) + 4;
                        // An option reply to a read is acknowledged as block 0, after which block
                        // 1 is expected. For a write it takes the place of ACK 0, so block stays 1
                        // and the first data goes out.
                        if (get)
                            block = 0;
                        next = true;
                        continue;
                    }
                    buffer_size = 516;
                    if (blksize != 512) {
                        report_error("falling back to blocksize 512");
                        blksize = 512;
                    }
                }
                // A repeated earlier block does not match and is not acknowledged at once; if our
                // ACK was lost, the timeout sends it again.
                if (get && opcode == op_data && get16(in + 2) == block) {
                    size_t data = n - 4;
                    if (data && write(local, in + 4, data) != static_cast<ssize_t>(data)) {
                        *failure = {3, "write error", true};
                        goto done;
                    }
                    // A block that is not full is the last. A 1024-byte file at size 512 therefore
                    // ends with an empty third block.
                    if (data < static_cast<size_t>(blksize))
                        finished = true;
                    next = true;
                } else if (!get && opcode == op_ack && get16(in + 2) == ((block - 1) & 0xffff)) {
                    // The last data block has been acknowledged, so a put ends here, not right
                    // after sending.
                    if (finished) {
                        ok = true;
                        goto done;
                    }
                    next = true;
                }
            }
            if (!next)
                continue;
            wait_ms = 100;
            tries = 12;
            // For a get this is the number of the block just written, for a put that of the block
            // about to be sent.
            put16(out + 2, block);
            // After 65535 comes 0, so a long file keeps going; the ACK test above wraps the same
            // way.
            block = (block + 1) & 0xffff;
            if (get) {
                put16(out, op_ack);
                len = 4;
            } else {
                // A short or empty read makes the last block; the empty one is still sent, since
                // the server needs it to see the end.
                ssize_t r = read_block(local, out + 4, static_cast<size_t>(blksize));
                if (r < 0) {
                    *failure = {0, "read error", true};
                    goto done;
                }
                if (r < blksize)
                    finished = true;
                put16(out, op_data);
                len = 4 + static_cast<size_t>(r);
            }
        }
    }
done:
    // Each way out after the allocations comes through here, so both buffers are freed once.
    free(out);
    free(in);
    return ok;
}

// The partial file of a get ended by a signal is removed: nothing else would ever find it.
const char *volatile temp_to_remove;
constexpr uint32_t ending_signals = (1u << SIGINT) | (1u << SIGTERM) | (1u << SIGHUP);

// Runs as a signal handler, so it does little: unlink may be called from one, and the name is
// reached through a volatile pointer.
void remove_temp_and_die(int sig)
{
    if (temp_to_remove)
        unlink(temp_to_remove);
    kill_self_with_signal(sig);
}

// The name is set and cleared only while the signals wait, so the handler never sees half a step.
sigset_t block_ending_signals()
{
    // The old mask is returned for a caller that wants to restore it.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, &old);
    return old;
}

}  // namespace

int applet_tftp(int, char **argv)
{
    const char *local_name = nullptr;
    const char *remote = nullptr;
    const char *blksize_text = "512";
    option_rules = "g:p:g--p:p--g:";
    uint32_t flags = parse_options(argv, "gpl:r:b:", &local_name, &remote, &blksize_text);
    argv += optind;
    bool get = flags & opt_get;
    // With only -l, the same name is used at the server. With only -r, the local name is the part
    // after the last slash: "boot/disk.img" is stored as "disk.img".
    if (!remote)
        remote = local_name;
    if (!local_name && remote) {
        const char *slash = strrchr(remote, '/');
        local_name = slash ? slash + 1 : remote;
    }
    if (!remote || !argv[0])
        show_applet_usage_and_exit();
    long blksize = tftp_blksize_check(blksize_text, max_blksize);
    if (blksize < 0)
        return 1;
    unsigned port = port_lookup(argv[1], "udp", 69);
    sockaddr_record *peer = text_to_sockaddr_any_or_die(argv[0], static_cast<int>(port));
    int sock = socket_or_die(peer->u.sa.sa_family, SOCK_DGRAM, 0);
    set_reuseaddr(sock);
    // "-" stands for standard output on a get and standard input on a put; neither is closed at
    // the end.
    bool std_side = strcmp(local_name, "-") == 0;
    // A regular file (or none yet) is received under a new name and takes the old one's place only
    // when the transfer has ended well; a device or FIFO is written as it is.
    replacement_file fresh{-1, nullptr, nullptr};
    struct stat st;
    int local;
    if (std_side) {
        local = get ? 1 : 0;
    } else if (!get) {
        local = open_or_die(local_name, O_RDONLY);
    } else if (stat(local_name, &st) == 0 && !S_ISREG(st.st_mode)) {
        local = open_or_die(local_name, O_WRONLY | O_TRUNC);
    } else {
        // The order matters: signals are blocked, the handler installed, the file created and its
        // name recorded, and only then are signals let through. One arriving between creation and
        // recording would otherwise leave the file behind.
        sigset_t old = block_ending_signals();
        sigaction_for_mask(ending_signals, remove_temp_and_die);
        if (!replacement_begin(&fresh, local_name))
            fatal_error_with_errno("can't open '%s'", local_name);
        temp_to_remove = fresh.temp;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        local = fresh.fd;
    }

    tftp_failure failure;
    bool connected = false;
    bool ok = transfer(sock, local, get, remote, blksize, peer, &failure, &connected);
    if (!ok) {
        if (failure.message[0])
            report_error("%s", failure.message);
        if (failure.send) {
            // The messages set by transfer are short: "write error" with its zero byte makes 4 +
            // 12 = 16 bytes. A longer one must still fit in 64.
            uint8_t packet[64];
            put16(packet, op_error);
            put16(packet + 2, failure.code);
            size_t n = strlen(failure.message) + 1;
            memcpy(packet + 4, failure.message, n);
            // A failure before the first reply leaves the socket unconnected, so the address has
            // to be given.
            if (connected)
                send(sock, packet, 4 + n, 0);
            else
                sendto(sock, packet, 4 + n, 0, &peer->u.sa, peer->len);
        }
    }
    if (fresh.temp) {
        // The old mask is not restored: the ending signals stay blocked until exit, so the handler
        // cannot remove the file while it is being renamed or abandoned.
        block_ending_signals();
        temp_to_remove = nullptr;
        if (!ok)
            replacement_abandon(&fresh);
        else if (!replacement_finish(&fresh)) {
            // The data arrived but did not reach its name, so the exit status has to show failure.
            report_error_with_errno("can't rename to '%s'", local_name);
            ok = false;
        }
    } else if (!std_side) {
        close(local);
    }
    close(sock);
    free(peer);
    return ok ? 0 : 1;
}
