// traceroute and traceroute6: UDP probes with rising TTL, the routers that answer, their times.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/netaddr.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/process.h"
#include "support/wrappers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Each bit follows the place of its letter in the option string of traceroute_main: 'l' is third,
// hence 0x4. Both must change together.
enum : uint32_t {
    opt_F = 0x1,
    opt_I = 0x2,
    opt_ttl_shown = 0x4,
    opt_numeric = 0x8,
    opt_dontroute = 0x10,
    opt_d = 0x20,
    opt_v = 0x40,
    opt_x = 0x80,
    opt_tos = 0x100,
    opt_interface = 0x200,
    opt_max_ttl = 0x400,
    opt_port = 0x800,
    opt_probes = 0x1000,
    opt_source = 0x2000,
    opt_wait = 0x4000,
    opt_pause = 0x8000,
    opt_first_ttl = 0x10000,
    opt_ipv4 = 0x20000,
    opt_ipv6 = 0x40000,
};

constexpr int ipv4_headers = 28;      // IP and UDP headers counted in the packet length
constexpr int ipv6_old_pktinfo = 2;   // the packet-info option before RFC 3542
constexpr size_t receive_size = 512;

// One run's state, shared by the sender and the matchers. sequence goes up before each probe is
// built, and the matchers compare against its current value, so just the latest probe can be
// answered.
struct traceroute_state {
    int recv_fd, send_fd;
    bool ipv6;
    uint32_t options;
    sockaddr_record *dest;
    unsigned char *probe;
    unsigned packet_len, payload_len;
    unsigned base_port;
    uint32_t ident, sequence;
    // Set by a matcher from a "too big" answer, then printed by annotate.
    int kept_mtu;
    // Taken from the IP header of the answer; match_ipv6 leaves it alone because its packets come
    // without one.
    int answer_ttl;
    unsigned char buf[receive_size];
};
traceroute_state tr;

// The result is not checked, so a refused option does not stop the run. Where a refusal must stop
// it, setsockopt is called directly.
void set_int_option(int fd, int level, int name, int value)
{
    setsockopt(fd, level, name, &value, sizeof(value));
}

// For IPv6 the first 8 bytes identify the probe and match_ipv6 compares them when a router quotes
// them back. IPv4 answers are recognised by port, so its two bytes take no part in matching.
void fill_probe(int ttl)
{
    memset(tr.probe, 0, tr.payload_len);
    if (tr.ipv6) {
        uint32_t words[2] = {htonl(tr.ident), htonl(tr.sequence)};
        memcpy(tr.probe, words, sizeof(words));
    } else if (tr.payload_len >= 2) {
        tr.probe[0] = static_cast<unsigned char>(tr.sequence);
        tr.probe[1] = static_cast<unsigned char>(ttl);
    }
}

// -1 for time exceeded, the unreachable code + 1, 0 when the packet is no answer to this probe.
int match_ipv4(size_t len)
{
    // Only bytes that arrived are read: both IP headers are at least 20 bytes.
    size_t header = (tr.buf[0] & 0x0f) * 4u;
    // The low four bits count 32-bit words, so 5 means 20 bytes. With that header at least 28
    // bytes must have arrived, which covers the 8-byte ICMP header.
    if (len < 20 || header < 20 || len <= header + 7)
        return 0;
    // Stored before the packet is known to match. A stray packet may change it, but a matching one
    // writes its own value before the function returns.
    tr.answer_ttl = tr.buf[8];
    const unsigned char *icmp = tr.buf + header;
    size_t icmp_len = len - header;
    unsigned type = icmp[0], code = icmp[1];
    if (!((type == 11 && code == 0) || type == 3 || type == 0))
        return 0;
    // An ICMP error quotes the packet that caused it, starting after its own 8 bytes; that quote
    // must hold at least a minimal IP header.
    if (icmp_len < 8 + 20)
        return 0;
    const unsigned char *inner = icmp + 8;
    size_t inner_header = (inner[0] & 0x0f) * 4u;
    // The 12 bytes are the ICMP header and the first four of UDP, the two ports. With a 20-byte
    // quoted header, 32 bytes are needed and the last one read is byte 31.
    if (inner_header < 20 || inner_header + 12 > icmp_len)
        return 0;
    if (inner[9] != IPPROTO_UDP)
        return 0;
    unsigned port = inner[inner_header + 2] << 8 | inner[inner_header + 3];
    // Each IPv4 probe has its own destination port: from base 33434 the first goes to 33435. A
    // late answer to an earlier probe quotes a lower port and is dropped. The mask must match the
    // one used when sending.
    if (port != ((tr.base_port + tr.sequence) & 0xffff))
        return 0;
    if (type == 3 && code == 4)
        tr.kept_mtu = icmp[6] << 8 | icmp[7];
    // The added 1 keeps code 0, network unreachable, apart from the 0 that means no match.
    return type == 11 ? -1 : static_cast<int>(code) + 1;
}

// Only bytes that arrived are read: ICMPv6 header, quoted IPv6 header, one fragment header,
// UDP header and the identifier and sequence.
int match_ipv6(size_t len)
{
    // A raw ICMPv6 socket delivers no IPv6 header, so the buffer starts at the ICMPv6 type.
    if (len < 8)
        return 0;
    unsigned type = tr.buf[0], code = tr.buf[1];
    if (!((type == 3 && code == 0) || type == 1 || type == 2))
        return 0;
    size_t at = 8;
    if (len < at + 40)
        return 0;
    unsigned next = tr.buf[at + 6];
    at += 40;
    // A probe that was split has a fragment header between IPv6 and UDP; its first byte names what
    // follows.
    if (next == IPPROTO_FRAGMENT) {
        if (len < at + 8)
            return 0;
        next = tr.buf[at];
        at += 8;
    }
    if (next != IPPROTO_UDP || len < at + 8 + 8)
        return 0;
    at += 8;
    uint32_t words[2];
    // Copied rather than read in place, since the offset need not suit the alignment of a 32-bit
    // value.
    memcpy(words, tr.buf + at, sizeof(words));
    // The destination port is the same for all IPv6 probes, so the identifier separates this run
    // from others and the sequence separates its probes.
    if (ntohl(words[0]) != tr.ident || ntohl(words[1]) != tr.sequence)
        return 0;
    if (type == 2) {
        // packet too big: shown as IPv4's fragmentation needed, with the MTU it names
        uint32_t mtu;
        memcpy(&mtu, tr.buf + 4, 4);
        tr.kept_mtu = static_cast<int>(ntohl(mtu));
        return 4 + 1;
    }
    // Multiplying by 256 keeps most IPv6 codes clear of IPv4's in annotate: port unreachable, code
    // 4, returns 1025 and is seen there as 1024. Code 0 stays 0 and shares " !N".
    return type == 3 ? -1 : static_cast<int>(code) * 256 + 1;
}

// Waits for this probe's answer: its result (0: none), with the sender in from.
int await_answer(uint64_t sent_at, int wait_ms, sockaddr_record *from, uint64_t *received_at)
{
    int remaining = wait_ms;
    for (;;) {
        struct pollfd p = {tr.recv_fd, POLLIN, 0};
        int ready = poll(&p, 1, remaining);
        if (ready <= 0)
            return 0;
        struct sockaddr_storage to;
        from->len = sizeof(from->u);
        // MSG_DONTWAIT keeps a packet that vanished after poll from blocking the loop past its
        // deadline.
        ssize_t n = receive_with_destination(tr.recv_fd, tr.buf, sizeof(tr.buf), MSG_DONTWAIT, &from->u.sa,
                                             reinterpret_cast<struct sockaddr *>(&to), from->len);
        uint64_t now = clock_usec();
        // Counted from the sending time, not from the last packet, so unrelated ICMP traffic
        // cannot stretch the wait.
        remaining = wait_ms - static_cast<int>((now - sent_at) / 1000);
        if (n == 0)
            return 0;
        if (n > 0) {
            int result = tr.ipv6 ? match_ipv6(static_cast<size_t>(n)) : match_ipv4(static_cast<size_t>(n));
            if (result) {
                *received_at = now;
                return result;
            }
        }
        // poll waits without end on a negative timeout, so the loop must stop before that. A
        // remainder of 0 still allows one last look.
        if (remaining < 0)
            return 0;
    }
}

// Ports are left out, as only the host matters when deciding whether to print the sender again.
bool same_address(const sockaddr_record *a, const sockaddr_record *b)
{
    if (a->u.sa.sa_family != b->u.sa.sa_family)
        return false;
    if (a->u.sa.sa_family == AF_INET6)
        return memcmp(&a->u.sin6.sin6_addr, &b->u.sin6.sin6_addr, sizeof(struct in6_addr)) == 0;
    return a->u.sin.sin_addr.s_addr == b->u.sin.sin_addr.s_addr;
}

// Without a name the number is printed twice, outside and inside the brackets. free accepts the
// null name.
void print_address(const sockaddr_record *from)
{
    char *numeric = sockaddr_to_numeric_noport(&from->u.sa);
    if (tr.options & opt_numeric) {
        printf("  %s", numeric);
    } else {
        bool any = !tr.ipv6 && from->u.sin.sin_addr.s_addr == INADDR_ANY;
        char *name = any ? nullptr : sockaddr_to_host(&from->u.sa);
        printf("  %s (%s)", name ? name : numeric, numeric);
        free(name);
    }
    free(numeric);
}

// The annotation of an answer; got_there and unreachable are updated.
void annotate(int result, bool *got_there, unsigned *unreachable)
{
    const char *text = nullptr;
    // Undoes the matchers' added 1. The caller handles -1 itself, so value is an IPv4 code, or an
    // IPv6 code times 256.
    int value = result - 1;
    switch (value) {
    case 0: text = " !N"; break;
    case 1: text = " !H"; break;
    // A protocol or port unreachable comes from the destination itself, so it ends the trace as an
    // arrival and is not counted as unreachable.
    case 2:
        printf(" !P");
        *got_there = true;
        return;
    case 3:
        *got_there = true;
        // The answer arrived with its own TTL used up, which " !" marks.
        if (tr.answer_ttl <= 1)
            printf(" !");
        return;
    case 4:
        printf(" !F-%d", tr.kept_mtu);
        ++*unreachable;
        return;
    case 5: text = " !S"; break;
    case 6: case 7: text = " !U"; break;
    case 8: text = " !I"; break;
    case 9: case 13: text = " !A"; break;
    case 10: case 15: text = " !C"; break;
    case 11: case 12: text = " !T"; break;
    case 14: text = " !V"; break;
    case 256: text = " !S"; break;
    case 768: text = " !H"; break;
    case 1024:
        *got_there = true;
        return;
    default:
        printf(" !<%d>", value);
        ++*unreachable;
        return;
    }
    fputs(text, stdout);
    ++*unreachable;
}

// A failure is fatal because the probe would otherwise be reported under a hop it was not sent
// for.
void set_hops(int ttl)
{
    if (tr.ipv6) {
        if (setsockopt(tr.send_fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof(ttl)))
            fatal_error_with_errno("setsockopt UNICAST_HOPS %d", ttl);
    } else if (setsockopt(tr.send_fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl))) {
        fatal_error_with_errno("setsockopt ttl %d", ttl);
    }
}

void open_receiving_socket()
{
    int fd = tr.ipv6 ? icmp6_raw_socket() : icmp_raw_socket();
    // Descriptors 3 for receiving and 4 for sending are fixed numbers that later code uses
    // directly, so they must stay as they are.
    move_descriptor(fd, 3);
    tr.recv_fd = 3;
    if (tr.ipv6) {
        set_int_option(3, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
        set_int_option(3, IPPROTO_IPV6, ipv6_old_pktinfo, 1);
    }
    if (tr.options & opt_dontroute)
        set_int_option(3, SOL_SOCKET, SO_DONTROUTE, 1);
    if (tr.ipv6) {
        // The ICMPv6 checksum lies at byte 2 of the message.
        int offset = 2;
        if (setsockopt(3, SOL_RAW, IPV6_CHECKSUM, &offset, sizeof(offset)))
            fatal_error_with_errno("setsockopt RAW_CHECKSUM");
    }
}

void open_sending_socket(int tos)
{
    move_descriptor(socket_or_die(tr.dest->u.sa.sa_family, SOCK_DGRAM, 0), 4);
    tr.send_fd = 4;
    int size = static_cast<int>(tr.packet_len);
    if (setsockopt(4, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)))
        fatal_error_with_errno("SO_SNDBUF");
    if ((tr.options & opt_tos) && setsockopt(4, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)))
        fatal_error_with_errno("setsockopt tos %d", tos);
    if (tr.options & opt_dontroute)
        set_int_option(4, SOL_SOCKET, SO_DONTROUTE, 1);
    // -F: probes are never fragmented, here or on the way; a router that must refuse says so
    if ((tr.options & opt_F) && tr.ipv6) {
        set_int_option(4, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO);
        set_int_option(4, IPPROTO_IPV6, IPV6_DONTFRAG, 1);
    } else if (tr.options & opt_F) {
        set_int_option(4, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
    }
}

// A probe the kernel refused as larger than the path's known MTU: that MTU, as a socket connected
// to the destination sees it, or 0.
int refused_probe_mtu()
{
    // The path MTU can be read only from a connected socket, and the sending socket stays
    // unconnected. Connecting a UDP socket sends nothing.
    int fd = socket(tr.dest->u.sa.sa_family, SOCK_DGRAM, 0);
    if (fd < 0)
        return 0;
    int mtu = 0;
    socklen_t len = sizeof(mtu);
    if (connect(fd, &tr.dest->u.sa, tr.dest->len) < 0 ||
        getsockopt(fd, tr.ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, tr.ipv6 ? IPV6_MTU : IP_MTU, &mtu, &len) < 0)
        mtu = 0;
    close(fd);
    return mtu;
}

// IPv6 without -s: the address the kernel would send from, for both sockets.
void bind_to_probe_address(const char *iface)
{
    int fd = socket_or_die(AF_INET6, SOCK_DGRAM, 0);
    if (iface)
        bind_to_interface(fd, iface);
    // connect only makes the kernel choose a route and with it a local address, so the port just
    // has to be valid. The real one is put back at the end.
    sockaddr_set_port(&tr.dest->u.sa, 1025);
    sockaddr_record *local = nullptr;
    if (connect(fd, &tr.dest->u.sa, tr.dest->len) == 0)
        local = socket_local_address(fd);
    if (!local)
        fatal_error("can't get probe addr");
    close(fd);
    // Port 0 lets the kernel pick a free one, instead of reusing the port of the temporary socket.
    sockaddr_set_port(&local->u.sa, 0);
    bind_or_die(4, &local->u.sa, local->len);
    bind_or_die(3, &local->u.sa, local->len);
    free(local);
    sockaddr_set_port(&tr.dest->u.sa, tr.base_port);
}

void bind_to_source(const char *text)
{
    sockaddr_record *source = text_to_sockaddr_family_or_die(text, 0, tr.dest->u.sa.sa_family);
    // Makes probes to a multicast address leave through the interface that owns the source.
    if (!tr.ipv6 &&
        setsockopt(4, IPPROTO_IP, IP_MULTICAST_IF, &source->u.sin.sin_addr, sizeof(struct in_addr)))
        fatal_error("can't set multicast source interface");
    bind_or_die(4, &source->u.sa, source->len);
    free(source);
}

int traceroute_main(char **argv, bool ipv6_default)
{
    const char *tos_text = nullptr, *iface = nullptr, *max_text = nullptr, *port_text = nullptr,
               *probes_text = nullptr, *source_text = nullptr, *wait_text = nullptr, *pause_text = nullptr,
               *first_text = nullptr;
    option_rules = "-1:x-x";
    tr.options = parse_options(argv, "FIlnrdvxt:i:m:p:q:s:w:z:f:46", &tos_text, &iface, &max_text, &port_text,
                               &probes_text, &source_text, &wait_text, &pause_text, &first_text);
    if (ipv6_default)
        tr.options |= opt_ipv6;
    argv += optind;
    int tos = tos_text ? static_cast<int>(parse_uint_dec_range(tos_text, 0, 255)) : 0;
    unsigned max_ttl = max_text ? parse_uint_dec_range(max_text, 1, 255) : 30;
    tr.base_port = port_text ? parse_port_number(port_text) : 33434;
    unsigned probes = probes_text ? parse_uint_dec_range(probes_text, 1, 2147483647) : 3;
    unsigned wait_sec = wait_text ? parse_uint_dec_range(wait_text, 1, 86400) : 5;
    unsigned pause_ms = pause_text ? parse_uint_dec_range(pause_text, 0, 3600000) : 0;
    // max_ttl must be parsed first, as it is the upper limit here.
    unsigned first_ttl = first_text ? parse_uint_dec_range(first_text, 1, max_ttl) : 1;
    // A set-user-id run keeps effective id 0: only the real id counts.
    if (source_text && getuid() != 0)
        fatal_error("you must be root");

    // -6 wins over -4; with neither, the address found for the host decides.
    sa_family_t family = tr.options & opt_ipv6 ? AF_INET6 : tr.options & opt_ipv4 ? AF_INET : AF_UNSPEC;
    tr.dest = text_to_sockaddr_family_or_die(argv[0], static_cast<int>(tr.base_port), family);
    tr.ipv6 = tr.dest->u.sa.sa_family == AF_INET6;
    // For IPv4 the length includes 28 bytes of headers, so 38 leaves a 10-byte payload. For IPv6
    // it is the payload alone, and 16 has room for the 8 identifying bytes.
    unsigned minimum = tr.ipv6 ? 16 : 38;
    tr.packet_len = argv[1] ? parse_uint_dec_range(argv[1], minimum, 32768) : minimum;
    tr.payload_len = tr.ipv6 ? tr.packet_len : tr.packet_len - ipv4_headers;
    ensure_std_fds();

    open_receiving_socket();
    open_sending_socket(tos);
    tr.probe = static_cast<unsigned char *>(zalloc_or_die(tr.payload_len));
    tr.ident = static_cast<uint32_t>(getpid());
    if (iface)
        bind_to_interface(4, iface);
    if (source_text)
        bind_to_source(source_text);
    else if (tr.ipv6)
        bind_to_probe_address(iface);
    // Privileges are dropped only once the raw socket is open and the binds are done. The group
    // goes first, because after the user id is given up it could no longer be changed.
    setgid_or_die(getgid());
    setuid_or_die(getuid());

    char *dest_text = sockaddr_to_numeric_noport(&tr.dest->u.sa);
    printf("traceroute to %s (%s)", argv[0], dest_text);
    free(dest_text);
    if (source_text)
        printf(" from %s", source_text);
    printf(", %d hops max, %d byte packets\n", static_cast<int>(max_ttl), static_cast<int>(tr.packet_len));

    sockaddr_record *last = static_cast<sockaddr_record *>(zalloc_or_die(sizeof(sockaddr_record)));
    sockaddr_record *from = static_cast<sockaddr_record *>(zalloc_or_die(sizeof(sockaddr_record)));
    for (unsigned ttl = first_ttl; ttl <= max_ttl; ttl++) {
        printf("%2d", static_cast<int>(ttl));
        bool got_there = false, printed = false;
        unsigned unreachable = 0;
        for (unsigned probe = 0; probe < probes; probe++) {
            // Shows each result at once, before the next wait of up to wait_sec seconds.
            flush_all_streams();
            if (probe && pause_ms)
                usleep(pause_ms * 1000u);
            // Raised before the payload and the port are set, so that both carry the number the
            // matchers will look for.
            tr.sequence++;
            fill_probe(static_cast<int>(ttl));
            set_hops(static_cast<int>(ttl));
            if (!tr.ipv6)
                sockaddr_set_port(&tr.dest->u.sa, (tr.base_port + tr.sequence) & 0xffff);
            uint64_t asked_at = clock_usec();
            ssize_t sent = sendto(4, tr.probe, tr.payload_len, 0, &tr.dest->u.sa, tr.dest->len);
            // With -F the kernel may refuse a probe itself. No router will answer then, so the
            // known MTU is printed and the wait is skipped; if it is unknown, the probe takes the
            // normal path.
            if (sent < 0 && errno == EMSGSIZE && (tr.options & opt_F)) {
                // the answer is the kernel's own: the MTU it already knows for this path
                int mtu = refused_probe_mtu();
                if (mtu > 0) {
                    unsigned usec = static_cast<unsigned>(clock_usec() - asked_at);
                    printf("  %u.%03u ms !F-%d", usec / 1000, usec % 1000, mtu);
                    ++unreachable;
                    continue;
                }
            }
            if (sent != static_cast<ssize_t>(tr.payload_len))
                info_message("sent %d octets, ret=%d", static_cast<int>(tr.payload_len), static_cast<int>(sent));
            uint64_t sent_at = clock_usec(), received_at = 0;
            int result = await_answer(sent_at, static_cast<int>(wait_sec * 1000), from, &received_at);
            if (!result) {
                printf("  *");
                continue;
            }
            // The address is printed once per hop, and again only when another router answers.
            if (!printed || !same_address(from, last)) {
                print_address(from);
                memcpy(last, from, sizeof(*last));
                printed = true;
            }
            unsigned usec = static_cast<unsigned>(received_at - sent_at);
            printf("  %u.%03u ms", usec / 1000, usec % 1000);
            if ((tr.options & opt_ttl_shown) && !tr.ipv6)
                printf(" (%d)", tr.answer_ttl);
            if (result != -1)
                annotate(result, &got_there, &unreachable);
        }
        putchar('\n');
        // One probe short of all being unreachable is enough: 2 of 3. The test for nonzero matters
        // with a single probe, where the limit is 0 and a silent hop would otherwise end the
        // trace.
        if (got_there || (unreachable && unreachable >= probes - 1))
            break;
    }
    free(last);
    free(from);
    free(tr.probe);
    free(tr.dest);
    flush_all_streams();
    return 0;
}

}  // namespace

int applet_traceroute(int, char **argv)
{
    return traceroute_main(argv, false);
}

// Setting the IPv6 bit after the options are parsed makes it override -4.
int applet_traceroute6(int, char **argv)
{
    return traceroute_main(argv, true);
}
