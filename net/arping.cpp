// arping: ARP requests or replies for one IPv4 address on one interface, the answers, a summary.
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
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// The first ten values follow the order of the letters in applet_arping's option string, one bit
// per letter, so the two must change together. unicasting reuses the bit of opt_count, which is
// free because applet_arping masks the parsed options with kept_options, the low six bits.
enum : uint32_t {
    opt_dad = 0x1,
    opt_unsolicited = 0x2,
    opt_reply = 0x4,
    opt_quiet = 0x8,
    opt_first = 0x10,
    opt_broadcast = 0x20,
    opt_count = 0x40,
    opt_deadline = 0x80,
    opt_interface = 0x100,
    opt_source = 0x200,
    kept_options = 0x3f,
    unicasting = 0x40,
};

constexpr int arphrd_fddi = 774;
constexpr size_t arp_fixed = 8;

// The one instance is static and starts zeroed: start and last at 0 mean no tick and no probe sent
// yet. me is the bound local address; he is where probes go, broadcast at first and later the host
// that answered. count is the number of probes left, negative for no limit.
struct arping_state {
    int fd;
    uint32_t options;
    const char *iface;
    struct sockaddr_ll me, he;
    struct in_addr source, target;
    int count;
    uint64_t timeout_us, start, last;
    bool deadline;
    unsigned sent, broadcasts_sent, received, requests, broadcasts_received;
} ap;

// The name is an argument, never part of a format.
[[noreturn]] void interface_fatal(const char *what)
{
    fatal_error("interface %s %s", ap.iface, what);
}

// Under opt_dad an interface that cannot do ARP ends with status 0, the same as when no other host
// claims the address.
[[noreturn]] void not_arpable(const char *what)
{
    report_error("interface %s %s", ap.iface, what);
    exit(ap.options & opt_dad ? 0 : 2);
}

// The exit status depends on the mode. Under opt_dad an answer means the address is taken, so it
// gives 1 and silence gives 0; opt_unsolicited expects no answer and gives 0; otherwise 0 means at
// least one answer came.
[[noreturn]] void arping_finish()
{
    if (!(ap.options & opt_quiet)) {
        printf("Sent %u probe(s) (%u broadcast(s))\n", ap.sent, ap.broadcasts_sent);
        printf("Received %u repl%s (%u request(s), %u broadcast(s))\n", ap.received, ap.received == 1 ? "y" : "ies",
               ap.requests, ap.broadcasts_received);
    }
    flush_all_streams();
    if (ap.options & opt_dad)
        exit(ap.received ? 1 : 0);
    if (ap.options & opt_unsolicited)
        exit(0);
    exit(ap.received ? 0 : 1);
}

// One tick of the run: called once directly to start, then by the main loop after each alarm. It
// ends the run when the count or the deadline is used up, otherwise sends a probe if one is due
// and arms the next tick.
void arping_send_probe()
{
    uint64_t now = clock_usec();
    if (!ap.start)
        ap.start = now;
    // The count is tested before it is lowered, so the last probe still gets a second for its
    // answer: with a count of 3, three ticks send and the fourth finishes.
    if (ap.count == 0)
        arping_finish();
    // the deadline counts from the start: the tick that reaches it sends its probe and ends the run
    bool last_tick = ap.deadline && now - ap.start >= ap.timeout_us;
    if (ap.count > 0)
        ap.count--;
    // A tick that comes within half a second of the last sent probe sends nothing, which keeps the
    // probes apart.
    if (!ap.last || now - ap.last > 500000) {
        unsigned char packet[arp_fixed + 2 * (sizeof(ap.me.sll_addr) + 4)];
        unsigned hlen = ap.me.sll_halen;
        struct arphdr header;
        header.ar_hrd = htons(ARPHRD_ETHER);
        header.ar_pro = htons(ETH_P_IP);
        header.ar_hln = static_cast<unsigned char>(hlen);
        header.ar_pln = 4;
        header.ar_op = htons(ap.options & opt_reply ? ARPOP_REPLY : ARPOP_REQUEST);
        memcpy(packet, &header, arp_fixed);
        // After the fixed header come sender hardware, sender IP, target hardware and target IP.
        // With 6-byte Ethernet addresses they start at 8, 14, 18 and 24, and the packet is 28
        // bytes long.
        unsigned char *p = packet + arp_fixed;
        memcpy(p, ap.me.sll_addr, hlen);
        memcpy(p + hlen, &ap.source, 4);
        memcpy(p + hlen + 4, ap.options & opt_reply ? ap.me.sll_addr : ap.he.sll_addr, hlen);
        memcpy(p + 2 * hlen + 4, &ap.target, 4);
        size_t len = arp_fixed + 2 * (hlen + 4);
        ssize_t n = sendto(ap.fd, packet, len, 0, reinterpret_cast<struct sockaddr *>(&ap.he), sizeof(ap.he));
        // Only a probe sent in full counts. last is also the moment arping_receive measures the
        // reply time from.
        if (n == static_cast<ssize_t>(len)) {
            ap.last = now;
            ap.sent++;
            if (!(ap.options & unicasting))
                ap.broadcasts_sent++;
        }
        // Unsolicited announcements wait for no answer, so the run ends with the last one instead
        // of a tick later.
        if (ap.count == 0 && (ap.options & opt_unsolicited))
            arping_finish();
    }
    if (last_tick)
        arping_finish();
    // The alarm fires once, so each tick must arm the next or the probing stops.
    alarm(1);
}

// The text lives in a static buffer that the next call overwrites, so print one result before
// asking for another. Eight bytes need at most 23 characters and the NUL.
const char *hw_text(const unsigned char *addr, unsigned len)
{
    static char text[8 * 3 + 1];
    char *p = text;
    for (unsigned i = 0; i < len && i < 8; i++)
        p += sprintf(p, i ? ":%x" : "%x", addr[i]);
    *p = '\0';
    return text;
}

// Filters one packet, prints it, then updates the counters. Nothing is counted until the packet
// has proved to be well-formed ARP from the probed address and to concern this host or this check.
void arping_receive(const unsigned char *packet, size_t len, const struct sockaddr_ll *from)
{
    // The packet types above PACKET_MULTICAST include frames for other hosts and this host's own
    // outgoing ones. The length test must come before the header is copied out.
    if (from->sll_pkttype > PACKET_MULTICAST || len < arp_fixed)
        return;
    struct arphdr header;
    memcpy(&header, packet, arp_fixed);
    unsigned op = ntohs(header.ar_op), hrd = ntohs(header.ar_hrd);
    if (op != ARPOP_REQUEST && op != ARPOP_REPLY)
        return;
    if (hrd != ap.me.sll_hatype && !(ap.me.sll_hatype == arphrd_fddi && hrd == ARPHRD_ETHER))
        return;
    // Both address lengths must match the expected ones before the pointers below are worked out,
    // since the offsets depend on hlen and the packet must hold all four addresses.
    unsigned hlen = ap.me.sll_halen;
    if (ntohs(header.ar_pro) != ETH_P_IP || header.ar_pln != 4 || header.ar_hln != hlen ||
        len < arp_fixed + 2 * (hlen + 4))
        return;
    const unsigned char *sender_hw = packet + arp_fixed, *sender_ip = sender_hw + hlen,
                        *target_hw = sender_ip + 4, *target_ip = target_hw + hlen;
    struct in_addr sip, tip;
    memcpy(&sip, sender_ip, 4);
    memcpy(&tip, target_ip, 4);
    if (sip.s_addr != ap.target.s_addr)
        return;
    // A normal run takes only packets addressed to this host's IP and hardware address. Under
    // opt_dad the sender must be another machine, and the target IP matters only if a source
    // address was set.
    if (!(ap.options & opt_dad)) {
        if (tip.s_addr != ap.source.s_addr || memcmp(target_hw, ap.me.sll_addr, hlen))
            return;
    } else if (!memcmp(sender_hw, ap.me.sll_addr, hlen) ||
               (ap.source.s_addr && ap.source.s_addr != tip.s_addr)) {
        return;
    }
    if (!(ap.options & opt_quiet)) {
        printf("%scast re%s from %s", from->sll_pkttype == PACKET_HOST ? "Uni" : "Broad",
               op == ARPOP_REPLY ? "ply" : "quest", inet_ntoa(sip));
        printf(" [%s]", hw_text(sender_hw, hlen));
        bool for_printed = false;
        if (tip.s_addr != ap.source.s_addr) {
            printf("for %s ", inet_ntoa(tip));
            for_printed = true;
        }
        if (memcmp(target_hw, ap.me.sll_addr, hlen)) {
            if (!for_printed)
                printf("for ");
            printf("[%s]", hw_text(target_hw, hlen));
        }
        if (ap.last) {
            // The time is in microseconds and is split for display: 1234 prints as 1.234ms.
            unsigned usec = static_cast<unsigned>(clock_usec() - ap.last);
            printf(" %u.%03ums\n", usec / 1000, usec % 1000);
        } else {
            printf(" UNSOLICITED?\n");
        }
        flush_all_streams();
    }
    ap.received++;
    if (from->sll_pkttype != PACKET_HOST)
        ap.broadcasts_received++;
    if (op == ARPOP_REQUEST)
        ap.requests++;
    if (ap.options & opt_first)
        arping_finish();
    // After the first answer the following probes go straight to the host that sent it, unless
    // opt_broadcast keeps them on broadcast.
    if (!(ap.options & opt_broadcast)) {
        memcpy(ap.he.sll_addr, sender_hw, hlen);
        ap.options |= unicasting;
    }
}

// The address the kernel sends from on the interface, or the one given, checked to be local.
void find_source(bool have_source)
{
    int fd = socket_or_die(AF_INET, SOCK_DGRAM, 0);
    bind_to_interface(fd, ap.iface);
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    if (have_source) {
        sin.sin_addr = ap.source;
        // Binding fails unless the address belongs to this host, and that is the check of a given
        // source.
        bind_or_die(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
    } else {
        int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_DONTROUTE, &one, sizeof(one)))
            report_error_with_errno("setsockopt(SO_DONTROUTE)");
        sin.sin_port = htons(1025);
        sin.sin_addr = ap.target;
        // Connecting a datagram socket sends nothing; it makes the kernel choose a route and a
        // local address, which getsockname then reads back.
        connect_or_die(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
        socklen_t len = sizeof(sin);
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len) || sin.sin_family != AF_INET)
            fatal_error("no IP address configured");
        ap.source = sin.sin_addr;
    }
    close(fd);
}

}  // namespace

int applet_arping(int, char **argv)
{
    ap.fd = socket_or_die(AF_PACKET, SOCK_DGRAM, 0);
    // A negative count means no limit and stays so unless the option supplies a number.
    ap.count = -1;
    const char *deadline_text = nullptr, *source_text = nullptr;
    ap.iface = "eth0";
    failure_exit_code = 2;
    option_rules = "=1:Df:AU:c+";
    ap.options = parse_options(argv, "DUAqfbc:w:I:s:", &ap.count, &deadline_text, &ap.iface, &source_text);
    ap.deadline = deadline_text;
    if (deadline_text)
        ap.timeout_us = parse_uint_dec_range(deadline_text, 0, 1073) * 1000000ull;
    bool have_source = false;
    if (source_text) {
        if (!inet_aton(source_text, &ap.source))
            fatal_error("invalid source address %s", source_text);
        have_source = true;
    }
    ap.options &= kept_options;

    struct ifreq ifr {};
    if (strlen(ap.iface) >= IFNAMSIZ)
        interface_fatal("not found");
    strcpy(ifr.ifr_name, ap.iface);
    if (ioctl(ap.fd, SIOCGIFINDEX, &ifr) < 0)
        interface_fatal("not found");
    // The index is saved now because the next request reuses the same union inside ifr and
    // overwrites it.
    int index = ifr.ifr_ifindex;
    ioctl_or_die(ap.fd, SIOCGIFFLAGS, &ifr, "SIOCGIFFLAGS");
    if (!(ifr.ifr_flags & IFF_UP))
        interface_fatal("is down");
    if (ifr.ifr_flags & (IFF_LOOPBACK | IFF_NOARP))
        not_arpable("is not ARPable");

    sockaddr_record *target = text_to_sockaddr_family_or_die(argv[optind], 0, AF_INET);
    ap.target = target->u.sin.sin_addr;
    free(target);
    // An unsolicited announcement speaks for the address itself, so the source defaults to the
    // target, which find_source then requires to be local.
    if ((ap.options & opt_unsolicited) && !(ap.options & opt_dad) && !have_source) {
        ap.source = ap.target;
        have_source = true;
    }
    if (!(ap.options & opt_dad) || have_source)
        find_source(have_source);

    ap.me.sll_family = AF_PACKET;
    ap.me.sll_ifindex = index;
    ap.me.sll_protocol = htons(ETH_P_ARP);
    // The socket was opened with protocol 0 and receives nothing until this bind names ARP and the
    // interface. The getsockname below then fills in the hardware type, address and length.
    bind_or_die(ap.fd, reinterpret_cast<struct sockaddr *>(&ap.me), sizeof(ap.me));
    socklen_t me_len = sizeof(ap.me);
    if (getsockname(ap.fd, reinterpret_cast<struct sockaddr *>(&ap.me), &me_len))
        fatal_error_with_errno("getsockname");
    if (ap.me.sll_halen == 0)
        not_arpable("is not ARPable (no ll address)");
    ap.he = ap.me;
    memset(ap.he.sll_addr, 0xff, ap.he.sll_halen);
    // The handlers only record: sending, printing and the summary happen in this loop, so a
    // signal never lands in the middle of a count or a line. They come before the first line: a
    // Ctrl-C as soon as it shows must still give the summary.
    sigset_t waiting = record_alarm_and_interrupt();
    if (!(ap.options & opt_quiet)) {
        printf("ARPING to %s", inet_ntoa(ap.target));
        printf(" from %s via %s\n", inet_ntoa(ap.source), ap.iface);
        flush_all_streams();
    }

    arping_send_probe();
    unsigned char packet[4096];
    for (;;) {
        deliver_pending_signals(&waiting);
        if (interrupt_seen)
            arping_finish();
        if (alarm_seen) {
            alarm_seen = 0;
            arping_send_probe();
            continue;
        }
        struct pollfd p = {ap.fd, POLLIN, 0};
        // The mask is swapped in just for the wait, so a signal can break it. The loop then goes
        // back to the top, where the flags are looked at before any packet.
        if (ppoll(&p, 1, nullptr, &waiting) <= 0)
            continue;
        struct sockaddr_ll from;
        socklen_t from_len = sizeof(from);
        ssize_t n = recvfrom(ap.fd, packet, sizeof(packet), MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&from),
                             &from_len);
        if (n < 0) {
            // With MSG_DONTWAIT an empty queue gives EAGAIN, which is as harmless here as an
            // interrupted call; other errors are reported and the loop goes on.
            if (errno != EAGAIN && errno != EINTR)
                report_error_with_errno("recvfrom");
            continue;
        }
        arping_receive(packet, static_cast<size_t>(n), &from);
    }
}
