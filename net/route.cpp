// route: print the IPv4 or IPv6 routing table, add or delete one route by ioctl.
#include "net/proc_tables.h"
#include "net/route_table.h"

#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/netaddr.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/wrappers.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Flags /proc shows for IPv6 routes that <net/route.h> leaves unnamed.
constexpr unsigned rtf_default6 = 0x10000;
constexpr unsigned rtf_addrconf6 = 0x40000;
constexpr unsigned rtf_cache6 = 0x1000000;

// Writes at most six letters and the terminator, so the callers' 16 bytes are ample. The first
// letter is not a test of RTF_UP: both callers skip rows that are not up, which is what makes 'U'
// true here. Up plus RTF_GATEWAY gives "UG".
void route_flags_text(char *out, unsigned flags, bool ipv6)
{
    static const struct {
        unsigned bit;
        char letter;
        bool ipv4, ipv6;
    } letters[] = {{RTF_GATEWAY, 'G', true, true},   {RTF_HOST, 'H', true, true},
                   {RTF_REINSTATE, 'R', true, false}, {RTF_DYNAMIC, 'D', true, false},
                   {RTF_MODIFIED, 'M', true, false},  {rtf_default6, 'D', false, true},
                   {rtf_addrconf6, 'A', false, true}, {rtf_cache6, 'C', false, true}};
    *out++ = !ipv6 && (flags & RTF_REJECT) ? '!' : 'U';
    // The letters come out in table order, and an entry counts just for the families it is marked
    // for: 'D' means RTF_DYNAMIC for IPv4 but rtf_default6 for IPv6.
    for (const auto &l : letters)
        if ((ipv6 ? l.ipv6 : l.ipv4) && (flags & l.bit))
            *out++ = l.letter;
    *out = '\0';
}

[[noreturn]] void bad_table()
{
    fatal_error("fscanf");
}

// Unlike the IPv4 table, this one is read from its first line as a row, with no heading to skip.
void show_ipv6_routes()
{
    FILE *f = open_stream_read_or_die("/proc/net/ipv6_route");
    printf("Kernel IPv6 routing table\n%-44s%-40sFlags Metric Ref    Use Iface\n", "Destination", "Next Hop");
    proc_route6_row r;
    for (;;) {
        int got = proc_read_route6_row(f, &r);
        if (got == 0)
            break;
        if (got < 0)
            bad_table();
        if (!(r.flags & RTF_UP))
            continue;
        // INET6_ADDRSTRLEN already counts the terminator, so the 8 extra bytes hold the slash and
        // up to seven digits; snprintf cuts a longer prefix instead of running over.
        char dst[INET6_ADDRSTRLEN + 8], flag_text[16];
        snprintf(dst, sizeof(dst), "%s/%u", r.dst, r.prefix);
        route_flags_text(flag_text, r.flags, true);
        printf("%-43s %-39s %-5s %-6d %-2d %7d %-8s\n", dst, r.hop, flag_text, static_cast<int>(r.metric),
               static_cast<int>(r.refcnt), static_cast<int>(r.use), r.iface);
    }
    fclose(f);
}

// Keyword codes: bit 0x10 means the keyword takes an argument.
enum : int {
    // kw_add and kw_net are both 1, kw_del and kw_host both 2. They never meet, because action is
    // compared with the first of each pair and kind with the second.
    kw_add = 1, kw_del = 2, kw_net = 1, kw_host = 2,
    kw_metric = 0x10, kw_netmask = 0x11, kw_gw = 0x12, kw_mss = 0x13, kw_window = 0x14, kw_irtt = 0x15,
    kw_dev = 0x16, kw_reject = 0x20, kw_mod = 0x21, kw_dyn = 0x22, kw_reinstate = 0x23,
};

// A new keyword with an argument needs bit 0x10 for change_ipv4_route, and its own mention in the
// argument test of change_ipv6_route, which does not look at the bit.
const struct {
    const char *name;
    int code;
} route_keywords[] = {
    {"metric", kw_metric}, {"netmask", kw_netmask}, {"gw", kw_gw},       {"gateway", kw_gw},
    {"mss", kw_mss},       {"window", kw_window},   {"irtt", kw_irtt},   {"dev", kw_dev},
    {"device", kw_dev},    {"reject", kw_reject},   {"mod", kw_mod},     {"dyn", kw_dyn},
    {"reinstate", kw_reinstate},
};

int keyword_code(const char *word)
{
    for (const auto &k : route_keywords)
        if (!strcmp(k.name, word))
            return k.code;
    return -1;
}

// The keyword's argument, or the usage when it is missing.
char *keyword_argument(char **&words)
{
    // words is a reference, so stepping it here also moves the caller's loop onto the argument;
    // the loop's own increment then reaches the next keyword.
    if (!words[1])
        show_applet_usage_and_exit();
    return *++words;
}

// A positive result from resolve_ipv4_name marks a network. That is refused for a gateway, which
// must be one host, and accepted for a netmask.
void resolve_or_die(const char *text, struct sockaddr_in *out, bool gateway)
{
    int r = resolve_ipv4_name(text, out);
    if (r < 0)
        fatal_error("resolving %s", text);
    if (r > 0 && gateway)
        fatal_error("gateway %s is a NETWORK", text);
}

// words starts after the action: an optional "#net" or "#host", the target, then keywords in any
// order. The checks that combine flags, mask and device wait until all words are read. Every
// failure ends the program, so the ioctl sees only a complete request.
void change_ipv4_route(int action, char **words)
{
    struct rtentry rt {};
    int kind = 0;
    if (*words && (!strcmp(*words, "#net") || !strcmp(*words, "#host")))
        kind = !strcmp(*words++, "#net") ? kw_net : kw_host;
    char *target = *words++;
    if (!target)
        show_applet_usage_and_exit();
    uint32_t mask = 0;
    bool have_prefix = false;
    char *slash = strchr(target, '/');
    // The slash is overwritten so that target is the bare address by the time it is resolved.
    if (slash) {
        *slash = '\0';
        unsigned n = parse_uint_dec_range(slash + 1, 0, 32);
        mask = n ? htonl(~0u << (32 - n)) : 0;
        have_prefix = true;
    }
    auto *dst = reinterpret_cast<struct sockaddr_in *>(&rt.rt_dst);
    int resolved = resolve_ipv4_name(target, dst);
    if (resolved < 0)
        fatal_error("resolving %s", target);
    // An explicit "#net" or "#host" decides; otherwise the resolver's verdict does. A target it
    // takes for a host stays a host route even with a prefix such as /24, and the mask check below
    // then refuses it.
    unsigned flags = kind == kw_net ? RTF_UP : kind == kw_host ? RTF_UP | RTF_HOST
                                           : resolved > 0     ? RTF_UP
                                                              : RTF_UP | RTF_HOST;
    bool netmask_seen = false, gateway_seen = false;
    const char *device = nullptr;
    for (; *words; words++) {
        int code = keyword_code(*words);
        char *arg = nullptr;
        // The sign is tested first because -1, the code of an unknown word, has bit 0x10 set as
        // well.
        if (code >= 0 && (code & 0x10))
            arg = keyword_argument(words);
        switch (code) {
        case kw_metric:
            // The kernel expects the metric plus one, with 0 meaning that none was given. The
            // limit of 32766 keeps the sum within a short.
            rt.rt_metric = static_cast<short>(parse_uint_dec_range(arg, 0, SHRT_MAX - 1) + 1);
            break;
        case kw_netmask: {
            // The mask may come from the prefix or from one netmask word, not from both.
            if (have_prefix || netmask_seen)
                show_applet_usage_and_exit();
            netmask_seen = true;
            struct sockaddr_in m;
            resolve_or_die(arg, &m, false);
            mask = m.sin_addr.s_addr;
            break;
        }
        case kw_gw:
            if (gateway_seen)
                show_applet_usage_and_exit();
            gateway_seen = true;
            resolve_or_die(arg, reinterpret_cast<struct sockaddr_in *>(&rt.rt_gateway), true);
            flags |= RTF_GATEWAY;
            break;
        case kw_mss:
            rt.rt_mtu = parse_uint_dec_range(arg, 64, 32768);
            flags |= RTF_MSS;
            break;
        case kw_window:
            rt.rt_window = parse_uint_dec_range(arg, 128, INT_MAX);
            flags |= RTF_WINDOW;
            break;
        case kw_irtt:
            // Turns hundredths of a second into clock ticks: at 100 ticks a second the number is
            // unchanged, at 250 a value of 40 becomes 100.
            rt.rt_irtt = static_cast<unsigned short>(parse_uint_dec(arg) * sysconf(_SC_CLK_TCK) / 100);
            flags |= RTF_IRTT;
            break;
        case kw_dev:
            if (device)
                show_applet_usage_and_exit();
            device = arg;
            break;
        case kw_reject: flags |= RTF_REJECT; break;
        case kw_mod: flags |= RTF_MODIFIED; break;
        case kw_dyn: flags |= RTF_DYNAMIC; break;
        case kw_reinstate: flags |= RTF_REINSTATE; break;
        default:
            // a bare word is the device, and only as the last word
            if (words[1] || device)
                show_applet_usage_and_exit();
            device = *words;
            break;
        }
    }
    // Decided after the loop, so that a device named later than "reject" still takes precedence
    // over the loopback.
    if ((flags & RTF_REJECT) && !device)
        device = "lo";
    // A zero mask, from /0 or from no mask at all, skips these checks. They work on the inverted
    // mask in host order, where a proper mask is a run of low ones.
    if (mask) {
        uint32_t inverted = ~ntohl(mask);
        if ((flags & RTF_HOST) && inverted)
            fatal_error("netmask %.8x and host route conflict", inverted);
        if (inverted & (inverted + 1)) {
            struct in_addr m {mask};
            fatal_error("bogus netmask %s", inet_ntoa(m));
        }
        if (dst->sin_addr.s_addr & ~mask)
            fatal_error("netmask and route address conflict");
    }
    // Has to follow the checks, which look at the mask the user gave. A deletion keeps that mask,
    // or 0 when there was none.
    if (action == kw_add && (flags & RTF_HOST))
        mask = 0xffffffff;
    auto *genmask = reinterpret_cast<struct sockaddr_in *>(&rt.rt_genmask);
    genmask->sin_family = AF_INET;
    genmask->sin_addr.s_addr = mask;
    rt.rt_gateway.sa_family = AF_INET;
    rt.rt_flags = static_cast<unsigned short>(flags);
    rt.rt_dev = const_cast<char *>(device);
    // The socket is only a handle for the ioctl; nothing is sent through it.
    int fd = socket_or_die(AF_INET, SOCK_DGRAM, 0);
    if (action == kw_add)
        ioctl_or_die(fd, SIOCADDRT, &rt, "SIOCADDRT");
    else
        ioctl_or_die(fd, SIOCDELRT, &rt, "SIOCDELRT");
    close(fd);
}

// Takes fewer words than the IPv4 form: the length comes from the target's prefix alone, and
// keywords without a case here show the usage.
void change_ipv6_route(int action, char **words)
{
    struct in6_rtmsg rt {};
    char *target = *words++;
    if (!target)
        show_applet_usage_and_exit();
    unsigned prefix = 128;
    if (strcmp(target, "default")) {
        char *slash = strchr(target, '/');
        if (slash) {
            *slash = '\0';
            prefix = parse_uint_dec_range(slash + 1, 0, 128);
        }
        struct sockaddr_in6 sa;
        if (resolve_ipv6_name(target, &sa) < 0)
            fatal_error("resolving %s", target);
        rt.rtmsg_dst = sa.sin6_addr;
    } else {
        // The destination stays all zero from the initialiser, and with length 0 it matches every
        // address.
        prefix = 0;
    }
    rt.rtmsg_dst_len = static_cast<unsigned short>(prefix);
    rt.rtmsg_flags = RTF_UP | (prefix == 128 ? RTF_HOST : 0);
    rt.rtmsg_metric = 1;
    bool gateway_seen = false;
    const char *device = nullptr;
    for (; *words; words++) {
        int code = keyword_code(*words);
        char *arg = nullptr;
        if (code == kw_metric || code == kw_gw || code == kw_dev)
            arg = keyword_argument(words);
        switch (code) {
        case kw_metric:
            rt.rtmsg_metric = parse_uint_dec(arg);
            break;
        case kw_gw: {
            if (gateway_seen)
                show_applet_usage_and_exit();
            gateway_seen = true;
            struct sockaddr_in6 sa;
            if (resolve_ipv6_name(arg, &sa) < 0)
                fatal_error("resolving %s", arg);
            rt.rtmsg_gateway = sa.sin6_addr;
            rt.rtmsg_flags |= RTF_GATEWAY;
            break;
        }
        case kw_mod: rt.rtmsg_flags |= RTF_MODIFIED; break;
        case kw_dyn: rt.rtmsg_flags |= RTF_DYNAMIC; break;
        case kw_dev:
            if (device)
                show_applet_usage_and_exit();
            device = arg;
            break;
        // Only a word that is no keyword can be the device. A known keyword without a meaning for
        // IPv6 goes to the default case.
        case -1:
            if (words[1] || device)
                show_applet_usage_and_exit();
            device = *words;
            break;
        default:
            show_applet_usage_and_exit();
        }
    }
    int fd = socket_or_die(AF_INET6, SOCK_DGRAM, 0);
    // This request names the interface by index, not by name, so the socket must be open before
    // the lookup. Without a device the index stays 0.
    if (device) {
        struct ifreq req {};
        // The name and its terminator must fit in IFNAMSIZ bytes, or the strcpy below would
        // overrun ifr_name.
        if (strlen(device) >= IFNAMSIZ)
            fatal_error("interface name '%s' too long", device);
        strcpy(req.ifr_name, device);
        if (ioctl(fd, SIOCGIFINDEX, &req) < 0)
            fatal_error_with_errno("SIOGIFINDEX");
        rt.rtmsg_ifindex = req.ifr_ifindex;
    }
    if (action == kw_add)
        ioctl_or_die(fd, SIOCADDRT, &rt, "SIOCADDRT");
    else
        ioctl_or_die(fd, SIOCDELRT, &rt, "SIOCDELRT");
    close(fd);
}

}  // namespace

void show_ipv4_routes(bool numeric, bool extended)
{
    FILE *f = open_stream_read_or_die("/proc/net/route");
    printf("Kernel IP routing table\nDestination     Gateway         Genmask         Flags %s Iface\n",
           extended ? "  MSS Window  irtt" : "Metric Ref    Use");
    // Skips the heading line. End of file also gives a negative result, so ferror tells an empty
    // table, which prints just the headings, from a failed read.
    if (fscanf(f, "%*[^\n]\n") < 0 && ferror(f))
        bad_table();
    int name_flags = numeric ? addr_name_numeric_mask : 0;
    proc_route4_row r;
    for (;;) {
        int got = proc_read_route4_row(f, &r);
        if (got == 0)
            break;
        if (got < 0)
            bad_table();
        if (!(r.flags & RTF_UP))
            continue;
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = static_cast<uint32_t>(r.dst);
        // sa is reused for the gateway, so the destination has to be turned into text before the
        // address is replaced. Both strings belong to this loop and are freed for each row.
        char *dst_text = ipv4_address_to_name(&sa, name_flags | addr_name_default, static_cast<uint32_t>(r.mask));
        sa.sin_addr.s_addr = static_cast<uint32_t>(r.gw);
        char *gw_text = ipv4_address_to_name(&sa, name_flags | addr_name_host, static_cast<uint32_t>(r.mask));
        struct in_addr m {static_cast<uint32_t>(r.mask)};
        char flag_text[16];
        route_flags_text(flag_text, r.flags, false);
        // inet_ntoa returns one static buffer, so this call can use it only once.
        printf("%-15.15s %-15.15s %-16s%-6s", dst_text, gw_text, inet_ntoa(m), flag_text);
        if (extended)
            printf("%5d %-5d %6d %s\n", r.mss, r.window, r.irtt, r.iface);
        else
            printf("%-6d %-2d %7d %s\n", r.metric, r.refcnt, r.use, r.iface);
        free(dst_text);
        free(gw_text);
    }
    fclose(f);
}

int applet_route(int, char **argv)
{
    enum : uint32_t { opt_family = 0x1, opt_numeric = 0x2, opt_extended = 0x4 };
    // "-net" and "-host" are words of the route, not options
    for (char **p = argv + 1; *p; p++)
        if (!strcmp(*p, "-net") || !strcmp(*p, "-host"))
            **p = '#';
    const char *family = "inet";
    uint32_t flags = parse_options(argv, "A:ne", &family);
    bool ipv6;
    if (!strcmp(family, "inet"))
        ipv6 = false;
    else if (!strcmp(family, "inet6"))
        ipv6 = true;
    else
        show_applet_usage_and_exit();
    char **words = argv + optind;
    if (!*words) {
        if (ipv6)
            show_ipv6_routes();
        else
            show_ipv4_routes(flags & opt_numeric, flags & opt_extended);
        return flush_all_streams();
    }
    int action = !strcmp(*words, "add") ? kw_add : !strcmp(*words, "del") || !strcmp(*words, "delete") ? kw_del : 0;
    // words[1] is the target, so the functions below always get at least one word.
    if (!action || !words[1])
        show_applet_usage_and_exit();
    if (ipv6)
        change_ipv6_route(action, words + 1);
    else
        change_ipv4_route(action, words + 1);
    return 0;
}
