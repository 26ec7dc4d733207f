// ping and ping6: ICMP echo requests once a second, replies with their round-trip times, a summary.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/digest.h"
#include "support/io.h"
#include "support/netaddr.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/process.h"
#include "support/wrappers.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Sends echo requests to one host, matches the replies by identifier and keeps statistics in the
// single global ping. ping_main fills that state, opens a raw socket for the address family and
// then loops over signals and incoming packets. The alarm drives the sending: each one either
// sends the next request and sets the following alarm, or ends the run. Both receive functions
// pass replies to ping_reply, which updates the counters that ping_finish prints before it exits.
// The options, identifier and data length must be set before a socket is opened, because the
// filter and buffer size depend on them.
enum : uint32_t {
    opt_quiet = 0x1,
    opt_verbose = 0x2,
    opt_count = 0x4,
    opt_size = 0x8,
    opt_ttl = 0x10,
    opt_deadline = 0x20,
    opt_timeout = 0x40,
    opt_interface = 0x80,
    opt_ipv4 = 0x100,
    opt_ipv6 = 0x200,
};

constexpr int icmp_header_len = 8;
// Marks that no reply has been timed yet. Any real round trip replaces it, and ping_finish leaves
// out the timing line while it stands.
constexpr unsigned no_minimum = 0xFFFFFFFF;
// Enables the hop-limit control message of RFC 2292 (its type is the option number).
constexpr int ipv6_2292_hoplimit = 8;

// Being global, it starts as zeros, so the counters and the duplicate table need no setup.
// Round-trip times are in microseconds. ident is kept in the byte order in which it goes into the
// packet, so it can be copied and compared as raw bytes.
struct ping_state {
    int fd;
    bool ipv6;
    uint32_t options;
    unsigned data_len;
    int count, deadline, timeout, ttl;
    uint16_t ident;
    unsigned char *send_buf, *recv_buf;
    size_t recv_size;
    sockaddr_record *dest;
    const char *host;
    unsigned long ntransmitted, nreceived, nrepeats;
    unsigned rtt_min, rtt_max;
    uint64_t rtt_sum;
    int alarms;
    bool next_alarm_finishes;
    // One bit for each of 1024 sequence slots, set when a reply arrives and cleared when the slot
    // is used for a new request.
    unsigned char dup_table[1024 / 8];
} ping;

[[noreturn]] void ping_finish()
{
    // A second Ctrl-C must not cut the summary short.
    signal(SIGINT, SIG_IGN);
    printf("\n--- %s ping statistics ---\n", ping.host);
    printf("%lu packets transmitted, ", ping.ntransmitted);
    printf("%lu packets received, ", ping.nreceived);
    if (ping.nrepeats)
        printf("%lu duplicates, ", ping.nrepeats);
    // Integer division drops the fraction: 2 replies to 3 requests give 1 * 100 / 3, shown as 33%.
    // Nothing sent is shown as 0% and avoids a division by zero.
    printf("%lu%% packet loss\n",
           ping.ntransmitted ? (ping.ntransmitted - ping.nreceived) * 100 / ping.ntransmitted : 0);
    if (ping.rtt_min != no_minimum) {
        // Duplicates were added to rtt_sum too, so they belong in the divisor. At least one reply
        // was timed if this line is reached, so the divisor isn't zero.
        unsigned avg = static_cast<unsigned>(ping.rtt_sum / (ping.nreceived + ping.nrepeats));
        printf("round-trip min/avg/max = %u.%03u/%u.%03u/%u.%03u ms\n", ping.rtt_min / 1000, ping.rtt_min % 1000,
               avg / 1000, avg % 1000, ping.rtt_max / 1000, ping.rtt_max % 1000);
    }
    flush_all_streams();
    // With a deadline, too few replies also count as failure: -c 5 -w 3 with three replies exits
    // with 1. Without a deadline a single reply is enough for 0.
    bool failed = ping.nreceived == 0 ||
                  (ping.deadline && ping.nreceived < static_cast<unsigned long>(ping.count));
    exit(failed ? 1 : 0);
}

void ping_send()
{
    unsigned char *p = ping.send_buf;
    size_t len = ping.data_len + icmp_header_len;
    // Clears type, code and checksum. The checksum field must be zero while the sum is taken, and
    // the buffer still holds the last request's sum.
    memset(p, 0, 4);
    p[0] = ping.ipv6 ? ICMP6_ECHO_REQUEST : 8;
    memcpy(p + 4, &ping.ident, 2);
    // Sequence numbers start at 0 and wrap after 65535, since the field has 16 bits.
    uint16_t seq = htons(static_cast<uint16_t>(ping.ntransmitted));
    memcpy(p + 6, &seq, 2);
    // Only the low 32 bits of the clock are sent, in host order, because no one but this program
    // reads them back. With fewer than 4 data bytes there is no room, and replies are shown
    // without a time.
    if (ping.data_len >= 4) {
        uint32_t stamp = static_cast<uint32_t>(clock_usec());
        memcpy(p + 8, &stamp, 4);
    }
    // ICMPv6 sums also cover addresses from the IPv6 header, so the kernel fills that field in.
    if (!ping.ipv6) {
        uint16_t sum = internet_checksum(p, len);
        memcpy(p + 2, &sum, 2);
    }
    // Without clearing the bit, request 1024 would find slot 0 still marked by request 0 and its
    // reply would be called a duplicate. The slot agrees with the one ping_reply takes from the
    // 16-bit number because 65536 is a multiple of 1024: request 70000 travels as 4464, and both
    // give slot 368.
    unsigned slot = ping.ntransmitted % 1024;
    ping.dup_table[slot / 8] &= static_cast<unsigned char>(~(1u << (slot % 8)));
    ping.ntransmitted++;
    ssize_t sent = sendto(ping.fd, p, len, 0, &ping.dest->u.sa, ping.dest->len);
    // Also catches -1, so a failed send ends the program just as a short one does.
    if (sent != static_cast<ssize_t>(len))
        fatal_error("write error");
}

void ping_send_and_rearm()
{
    ping_send();
    // With a deadline, requests go on past the count, until enough replies have come or the time
    // is up.
    if (!ping.count || ping.deadline || ping.ntransmitted < static_cast<unsigned long>(ping.count)) {
        ping.next_alarm_finishes = false;
        // For -w 3 requests go out at 0, 1 and 2 seconds. The third call sets the flag, and the
        // alarm at 3 seconds ends the run without sending.
        if (ping.deadline && ++ping.alarms >= ping.deadline)
            ping.next_alarm_finishes = true;
        alarm(1);
        return;
    }
    // the count is reached: wait for late replies
    unsigned wait = static_cast<unsigned>(ping.timeout);
    // Once something has answered, the wait is about twice the longest round trip. Shifting by 19
    // divides by 524288 microseconds, roughly half a second: 3000000 gives 5 seconds. Below that
    // the shift would give 0, and alarm(0) sets no alarm, so 1 is used.
    if (ping.nreceived)
        wait = ping.rtt_max > 0x7FFFF ? ping.rtt_max >> 19 : 1;
    ping.next_alarm_finishes = true;
    alarm(wait);
}

// stamp is null when the packet is too short to carry the send time; the reply is then counted but
// not timed.
void ping_reply(unsigned size, const unsigned char *stamp, const char *from, uint16_t seq, int ttl)
{
    ping.nreceived++;
    unsigned rtt = 0;
    if (stamp) {
        uint32_t sent;
        memcpy(&sent, stamp, 4);
        // Unsigned 32-bit subtraction gives the right difference even if the clock's low half
        // wrapped between sending and receiving.
        rtt = static_cast<uint32_t>(clock_usec()) - sent;
        ping.rtt_sum += rtt;
        if (rtt < ping.rtt_min)
            ping.rtt_min = rtt;
        if (rtt > ping.rtt_max)
            ping.rtt_max = rtt;
    }
    unsigned slot = seq % 1024;
    unsigned char bit = static_cast<unsigned char>(1u << (slot % 8));
    const char *suffix = "";
    // A duplicate takes back the count added at the top, so nreceived covers distinct replies only
    // and -c isn't satisfied by repeats. Its round trip stays in the minimum, maximum and sum.
    if (ping.dup_table[slot / 8] & bit) {
        ping.nrepeats++;
        ping.nreceived--;
        suffix = " (DUP!)";
    } else {
        ping.dup_table[slot / 8] |= bit;
    }
    if (ping.options & opt_quiet)
        return;
    printf("%d bytes from %s: seq=%u ttl=%d", size, from, seq, ttl);
    if (stamp)
        printf(" time=%u.%03u ms", rtt / 1000, rtt % 1000);
    puts(suffix);
    // Flushed per reply so that each line shows at once even when the output is a pipe.
    flush_all_streams();
}

const char *icmp_type_name(unsigned type)
{
    static const char *const names[] = {
        "Echo Reply",        "unknown ICMP type", "unknown ICMP type",   "Destination Unreachable",
        "Source Quench",     "Redirect (change route)", "unknown ICMP type", "unknown ICMP type",
        "Echo Request",      "unknown ICMP type", "unknown ICMP type",   "Time Exceeded",
        "Parameter Problem", "Timestamp Request", "Timestamp Reply",     "Information Request",
        "Information Reply", "Address Mask Request", "Address Mask Reply"};
    // The table has entries for types 0 to 18; higher numbers must not index it.
    return type < 19 ? names[type] : "unknown ICMP type";
}

const char *icmp6_type_name(unsigned type)
{
    switch (type) {
    case 1: return "Destination Unreachable";
    case 2: return "Packet too big";
    case 3: return "Time Exceeded";
    case 4: return "Parameter Problem";
    case 130: return "Listener Query";
    case 131: return "Listener Report";
    case 132: return "Listener Reduction";
    default: return "unknown ICMP type";
    }
}

// Other pings' replies must never crowd this instance's out of its queue: the kernel passes only
// echo replies carrying our identifier and errors quoting one of our requests.
void attach_reply_filter()
{
    // the identifier is stored in host order; the filter loads it as the wire shows it
    uint32_t id = ntohs(ping.ident);
    // As a filter's return value this is the number of bytes to keep, so the largest value keeps
    // the whole packet and 0 drops it.
    constexpr uint32_t accept = 0xffffffff;
    // Jump offsets count from the next instruction: the test at index 4 goes 15 ahead to accept at
    // index 20, or 16 ahead to the drop at 21. Adding or removing an instruction means recounting
    // the offsets that cross it and the indexes patched below. A load beyond the end of the packet
    // drops it.
    static sock_filter ipv4[] = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0 /* id */, 15, 16),
        // the error types that quote the offending datagram
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 3, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 4, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 5, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 11, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 12, 0, 11),
        // X = start of the quoted ICMP header: our header, 8 bytes, the quoted IP header
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0f),
        BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2),
        BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
        BPF_STMT(BPF_ALU | BPF_ADD | BPF_K, 8),
        BPF_STMT(BPF_MISC | BPF_TAX, 0),
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 8, 0, 3),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0 /* id */, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, accept),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    // an ICMPv6 socket sees the message without the IPv6 header
    static sock_filter ipv6[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP6_ECHO_REPLY, 0, 2),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0 /* id */, 7, 8),
        // types 1..4 are errors; they quote the IPv6 header (40 bytes) and our request
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 4, 4, 0),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 48),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP6_ECHO_REQUEST, 0, 5),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 52),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0 /* id */, 2, 3),
        // -v shows any other message that carries our identifier
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0 /* id */, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, accept),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog program;
    if (ping.ipv6) {
        // These three tests compare the identifier of a reply, of a quoted request and of other
        // messages. They sit at fixed indexes and hold 0 until patched here.
        ipv6[3].k = ipv6[8].k = ipv6[10].k = id;
        if (!(ping.options & opt_verbose))
            ipv6[9] = BPF_STMT(BPF_RET | BPF_K, 0);
        program = {static_cast<unsigned short>(sizeof(ipv6) / sizeof(ipv6[0])), ipv6};
    } else {
        // Index 4 tests a reply's own identifier, index 19 the one in a quoted request.
        ipv4[4].k = ipv4[19].k = id;
        program = {static_cast<unsigned short>(sizeof(ipv4) / sizeof(ipv4[0])), ipv4};
    }
    // A failure is only reported, since both receive functions check the identifier again. That
    // check also covers packets queued before the filter was attached.
    if (setsockopt(ping.fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)))
        report_error_with_errno("SO_ATTACH_FILTER");
}

// Room for a burst of replies (duplicates from a broadcast, a stalled process), each counted with
// the kernel's per-packet overhead.
void size_receive_buffer()
{
    unsigned long packets = 64;
    // A small count needs less room, but at least 16 packets are allowed for. With 56 data bytes
    // each packet is reckoned at 2172 bytes, so -c 3 asks for 34752 and an unlimited run for
    // 139008.
    if (ping.count && static_cast<unsigned long>(ping.count) < packets)
        packets = ping.count < 16 ? 16 : static_cast<unsigned long>(ping.count);
    unsigned long size = (ping.data_len + icmp_header_len + 60 + 2048) * packets;
    unsigned long least = ping.data_len * 2ul + 7168;
    int value = static_cast<int>(size < least ? least : size > (1ul << 24) ? 1ul << 24 : size);
    setsockopt(ping.fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value));
}

// A packet is looked at only as far as it arrived: the whole IP header and 8 ICMP bytes.
void receive_ipv4()
{
    struct sockaddr_in from;
    socklen_t from_len = sizeof(from);
    // Doesn't block even if the packet announced by ppoll is gone, because the main loop must get
    // back to its signals. EAGAIN and EINTR are therefore no errors.
    ssize_t n = recvfrom(ping.fd, ping.recv_buf, ping.recv_size, MSG_DONTWAIT,
                         reinterpret_cast<struct sockaddr *>(&from), &from_len);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN)
            report_error_with_errno("recvfrom");
        return;
    }
    size_t len = static_cast<size_t>(n);
    if (len < ping.data_len + icmp_header_len || len < 1)
        return;
    // The low four bits of the first byte give the IP header length in 32-bit words: 0x45 means 5
    // * 4 = 20 bytes.
    size_t header = (ping.recv_buf[0] & 0x0f) * 4u;
    if (len < header + icmp_header_len)
        return;
    const unsigned char *icmp = ping.recv_buf + header;
    // an error carries the identifier in the request it quotes
    size_t id_at = header + 4;
    // The extra byte is the first of the quoted IP header, which holds that header's length and
    // must have arrived before it is read. With two 20-byte headers the quoted request starts at
    // 20 + 8 + 20 = 48 and its identifier at 52. If the quote is too short, the offset of the
    // outer message stays in use.
    if (icmp[0] != 0 && icmp[0] != 8 && len >= header + icmp_header_len + 1) {
        size_t quoted = header + icmp_header_len + (ping.recv_buf[header + icmp_header_len] & 0x0f) * 4u;
        if (len >= quoted + icmp_header_len)
            id_at = quoted + 4;
    }
    uint16_t id;
    memcpy(&id, ping.recv_buf + id_at, 2);
    if (id != ping.ident)
        return;
    if (icmp[0] == 0) {
        uint16_t seq;
        memcpy(&seq, icmp + 6, 2);
        unsigned size = static_cast<unsigned>(len - header);
        // The send time needs 8 header bytes and 4 data bytes, hence 12. Byte 8 of the IP header
        // is the TTL with which the reply arrived.
        ping_reply(size, size >= 12 ? icmp + 8 : nullptr, inet_ntoa(from.sin_addr), ntohs(seq),
                   ping.recv_buf[8]);
    } else if (icmp[0] != 8) {
        // Echo requests don't get here: a host pinging itself sees its own requests as well, and
        // they deserve no warning.
        report_error("warning: got ICMP %d (%s)", icmp[0], icmp_type_name(icmp[0]));
    }
}

void receive_ipv6()
{
    struct sockaddr_in6 from;
    // The union gives the byte array the alignment that the CMSG macros need.
    union {
        struct cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(int)) * 4];
    } control;
    struct iovec iov = {ping.recv_buf, ping.recv_size};
    struct msghdr msg {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof(control.bytes);
    ssize_t n = recvmsg(ping.fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN)
            report_error_with_errno("recvfrom");
        return;
    }
    // Stays -1, and is printed so, if the kernel attached no hop limit. IPv6 raw sockets don't
    // deliver the IP header, so it can't be read from the packet as in IPv4.
    int hops = -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == ipv6_2292_hoplimit &&
            c->cmsg_len >= CMSG_LEN(sizeof(int)))
            memcpy(&hops, CMSG_DATA(c), sizeof(int));
    size_t len = static_cast<size_t>(n);
    if (len < ping.data_len + icmp_header_len)
        return;
    const unsigned char *icmp = ping.recv_buf;
    uint16_t id;
    memcpy(&id, icmp + 4, 2);
    if (id != ping.ident)
        return;
    if (icmp[0] == ICMP6_ECHO_REPLY) {
        uint16_t seq;
        memcpy(&seq, icmp + 6, 2);
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof(text));
        ping_reply(static_cast<unsigned>(len), len >= 12 ? icmp + 8 : nullptr, text, ntohs(seq), hops);
    } else if (icmp[0] != ICMP6_ECHO_REQUEST) {
        report_error("warning: got ICMP %d (%s)", icmp[0], icmp6_type_name(icmp[0]));
    }
}

void open_ipv4_socket(const sockaddr_record *source, const char *iface)
{
    ping.fd = icmp_raw_socket();
    if (source) {
        // The bind below sets the source address; this makes multicast requests leave through the
        // interface that has that address.
        if (setsockopt(ping.fd, IPPROTO_IP, IP_MULTICAST_IF, &source->u.sin.sin_addr, sizeof(struct in_addr)))
            fatal_error("can't set multicast source interface");
        bind_or_die(ping.fd, &source->u.sa, source->len);
    }
    if (iface)
        bind_to_interface(ping.fd, iface);
    set_broadcast(ping.fd);
    size_receive_buffer();
    attach_reply_filter();
    if (ping.options & opt_ttl) {
        // Unicast and multicast have separate TTL settings, and the destination may be either.
        setsockopt(ping.fd, IPPROTO_IP, IP_TTL, &ping.ttl, sizeof(ping.ttl));
        setsockopt(ping.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ping.ttl, sizeof(ping.ttl));
    }
}

void open_ipv6_socket(const sockaddr_record *source, const char *iface, unsigned index)
{
    ping.fd = icmp6_raw_socket();
    if (source)
        bind_or_die(ping.fd, &source->u.sa, source->len);
    if (iface)
        bind_to_interface(ping.fd, iface);
    // This filter chooses by message type only; the one attached further down also looks at the
    // identifier. With -v every type passes here, so that the second filter decides.
    struct icmp6_filter filter;
    if (ping.options & opt_verbose) {
        ICMP6_FILTER_SETPASSALL(&filter);
    } else {
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    }
    if (setsockopt(ping.fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof(filter)))
        fatal_error_with_errno("setsockopt(ICMP6_FILTER)");
    set_broadcast(ping.fd);
    size_receive_buffer();
    attach_reply_filter();
    // the kernel always sums ICMPv6 itself and may refuse this: harmless
    int offset = 2;
    setsockopt(ping.fd, SOL_RAW, IPV6_CHECKSUM, &offset, sizeof(offset));
    int one = 1;
    // Asks for the hop limit with each packet; receive_ipv6 finds it among the control messages.
    setsockopt(ping.fd, IPPROTO_IPV6, ipv6_2292_hoplimit, &one, sizeof(one));
    if (ping.options & opt_ttl)
        setsockopt(ping.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ping.ttl, sizeof(ping.ttl));
    // A link-local destination is ambiguous without its interface. The index is nonzero only when
    // -I named one.
    if (index)
        ping.dest->u.sin6.sin6_scope_id = index;
}

int ping_main(char **argv, bool ipv6_default)
{
    const char *size_text = nullptr, *iface_text = nullptr;
    ping.timeout = 10;
    option_rules = "=1:q--v:v--q:c+:t+:w+:W+";
    ping.options = parse_options(argv, "qvc:s:t:w:W:I:46", &ping.count, &size_text, &ping.ttl, &ping.deadline,
                                 &ping.timeout, &iface_text);
    if (ipv6_default)
        ping.options |= opt_ipv6;
    ping.data_len = size_text ? parse_port_number(size_text) : 56;
    if ((ping.options & opt_ttl) && (ping.ttl < 1 || ping.ttl > 255))
        fatal_error("number %d is not in 1..255 range", ping.ttl);
    ping.ident = static_cast<uint16_t>(getpid());
    ping.rtt_min = no_minimum;
    ping.host = argv[optind];

    const char *iface = nullptr;
    unsigned index = 0;
    sockaddr_record *source = nullptr;
    if (iface_text) {
        // -I takes an interface name or a source address. Index 0 means no interface has that
        // name, so the text is then parsed as an address.
        index = if_nametoindex(iface_text);
        if (index)
            iface = iface_text;
        else
            source = numeric_text_to_sockaddr_or_die(iface_text, 0);
    }
    // IPv6 is tested first, so ping6 with -4 still uses IPv6. Without either option the resolved
    // address decides which socket is opened.
    sa_family_t family = ping.options & opt_ipv6 ? AF_INET6 : ping.options & opt_ipv4 ? AF_INET : AF_UNSPEC;
    ping.dest = text_to_sockaddr_family_or_die(ping.host, 0, family);
    ping.ipv6 = ping.dest->u.sa.sa_family == AF_INET6;
    // A source of the other family can't be bound to this socket, so it is dropped. Setting it to
    // null keeps the freed record from being used below.
    if (source && source->u.sa.sa_family != ping.dest->u.sa.sa_family) {
        free(source);
        source = nullptr;
    }
    // Zeroed so that the data after the time stamp goes out as zeros and not as leftover heap
    // contents.
    ping.send_buf = static_cast<unsigned char *>(zalloc_or_die(ping.data_len + 12));
    ping.recv_size = ping.data_len + 136;
    ping.recv_buf = static_cast<unsigned char *>(malloc_or_die(ping.recv_size));

    if (ping.ipv6)
        open_ipv6_socket(source, iface, index);
    else
        open_ipv4_socket(source, iface);

    // Before the first line: a Ctrl-C as soon as it shows must still give the summary.
    sigset_t waiting = record_alarm_and_interrupt();
    char *dest_text = sockaddr_to_numeric_noport(&ping.dest->u.sa);
    printf("PING %s (%s)", ping.host, dest_text);
    free(dest_text);
    if (source) {
        char *text = sockaddr_to_numeric_noport(&source->u.sa);
        printf(" from %s", text);
        free(text);
    }
    printf(": %d data bytes\n", ping.data_len);
    flush_all_streams();
    free(source);

    // The first request goes out at once; it also sets the alarm without which the loop would
    // never send again.
    ping_send_and_rearm();
    for (;;) {
        // Signals are looked at before every wait, so a steady stream of replies can't hold up the
        // next request or the summary.
        deliver_pending_signals(&waiting);
        if (interrupt_seen)
            ping_finish();
        if (alarm_seen) {
            alarm_seen = 0;
            if (ping.next_alarm_finishes)
                ping_finish();
            ping_send_and_rearm();
            continue;
        }
        struct pollfd p = {ping.fd, POLLIN, 0};
        // the signals get through only while waiting here
        if (ppoll(&p, 1, nullptr, &waiting) <= 0)
            continue;
        if (ping.ipv6)
            receive_ipv6();
        else
            receive_ipv4();
        if (ping.count && ping.nreceived >= static_cast<unsigned long>(ping.count))
            ping_finish();
    }
}

}  // namespace

int applet_ping(int, char **argv)
{
    return ping_main(argv, false);
}

int applet_ping6(int, char **argv)
{
    return ping_main(argv, true);
}
