// ip tunnel: IPv4 tunnels (ipip, gre, sit) through the kernel's tunnel ioctls.
#include "net/ip.h"
#include "net/iptunnel.h"

#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// The record goes to the kernel as raw bytes, so its layout has to match exactly: 16 for the name,
// 4 for link, 2 + 2 for the flags, 4 + 4 for the keys and 20 for the IPv4 header make 52.
static_assert(sizeof(tunnel_parameters) == 52, "the kernel's tunnel record");

// Sends one request through a throwaway datagram socket, which serves only as a handle for the
// ioctl. The name picks the device that is asked and may differ from p->name, as when an add goes
// to a base device. Returns -1 with errno set on failure.
static int real_tunnel_ioctl(unsigned long request, const char *name, tunnel_parameters *p)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    struct ifreq ifr {};
    strlcpy_bounded(ifr.ifr_name, name, sizeof(ifr.ifr_name));
    ifr.ifr_ifru.ifru_data = reinterpret_cast<char *>(p);
    int rc = ioctl(fd, request, &ifr);
    // close() may overwrite errno, and tunnel_ioctl_or_report prints it after this returns, so the
    // ioctl's value is kept across the close.
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

int (*tunnel_ioctl)(unsigned long request, const char *name, tunnel_parameters *p) = real_tunnel_ioctl;

static const char *request_name(unsigned long request)
{
    switch (request) {
    case tunnel_get_request:
        return "SIOCGETTUNNEL";
    case tunnel_add_request:
        return "SIOCADDTUNNEL";
    case tunnel_delete_request:
        return "SIOCDELTUNNEL";
    default:
        return "SIOCCHGTUNNEL";
    }
}

// Calls through the replaceable pointer and hands the failure back, leaving the caller to choose
// between exiting and returning an error.
static int tunnel_ioctl_or_report(unsigned long request, const char *name, tunnel_parameters *p)
{
    int rc = tunnel_ioctl(request, name, p);
    if (rc < 0)
        report_error_with_errno("%s", request_name(request));
    return rc;
}

// For requests with no way to go on after a failure; ip_do_tunnel returns 0 straight after it
// without testing a result.
static void tunnel_ioctl_or_die(unsigned long request, const char *name, tunnel_parameters *p)
{
    if (tunnel_ioctl_or_report(request, name, p) < 0)
        fatal_exit();
}

// Gives the device that takes requests when no tunnel name applies. An undetermined protocol (0)
// yields an empty name, so add and change reject that case before they get here.
static const char *base_device(int protocol)
{
    switch (protocol) {
    case IPPROTO_IPIP:
        return "tunl0";
    case IPPROTO_GRE:
        return "gre0";
    case IPPROTO_IPV6:
        return "sit0";
    default:
        return "";
    }
}

static bool is_multicast(uint32_t address)
{
    return (ntohl(address) & 0xf0000000u) == 0xe0000000u;
}

static uint32_t parse_key(const char *text, const char *name)
{
    if (strchr(text, '.'))
        return ip_address_get_ipv4(text);
    return htonl(ip_number_arg(text, name));
}

enum tunnel_command { tunnel_add, tunnel_change, tunnel_delete, tunnel_show };

// Builds the record from the arguments in one pass, then fills in what depends on several of them:
// the protocol guessed from the name, the lower device's index and the keys of a multicast tunnel.
// Bad input ends in an error exit or an error helper.
static void parse_tunnel_args(char **argv, int cmd, tunnel_parameters *p)
{
    static const char keywords[] = "mode\0ipip\0ip/ip\0gre\0gre/ip\0sit\0ipv6/ip\0key\0ikey\0okey\0seq\0iseq\0oseq\0"
                                   "csum\0icsum\0ocsum\0nopmtudisc\0pmtudisc\0remote\0any\0local\0dev\0ttl\0inherit\0"
                                   "tos\0dsfield\0name\0";
    // The values are positions in the keyword string above, so both must change together. The seq
    // and csum cases also compare by this order.
    enum { kw_mode, kw_ipip, kw_ip_ip, kw_gre, kw_gre_ip, kw_sit, kw_ipv6_ip, kw_key, kw_ikey, kw_okey, kw_seq,
           kw_iseq, kw_oseq, kw_csum, kw_icsum, kw_ocsum, kw_nopmtudisc, kw_pmtudisc, kw_remote, kw_any, kw_local,
           kw_dev, kw_ttl, kw_inherit, kw_tos, kw_dsfield, kw_name };
    memset(p, 0, sizeof(*p));
    p->iph.version = 4;
    p->iph.ihl = 5;
    // Path MTU discovery is on by default; nopmtudisc clears the bit.
    p->iph.frag_off = htons(tunnel_df);
    // Resolved to an index only after the loop, since fetching the current record for a change
    // overwrites the whole of *p, link included.
    const char *lower = nullptr;
    bool first = true;
    for (; *argv; argv++, first = false) {
        int kw = index_in_string_list(keywords, *argv);
        // These cases step argv forward without looking, so the check for a following word has to
        // come first; otherwise they would read the null that ends the list.
        bool takes_value = kw == kw_mode || kw == kw_key || kw == kw_ikey || kw == kw_okey || kw == kw_remote ||
                           kw == kw_local || kw == kw_dev || kw == kw_ttl || kw == kw_tos || kw == kw_dsfield ||
                           kw == kw_name;
        if (takes_value && !argv[1])
            ip_incomplete_command();
        switch (kw) {
        case kw_mode: {
            int m = index_in_string_list(keywords, *++argv);
            // A word that is no keyword, or a keyword that is no mode, falls through to 0 and is
            // refused.
            int protocol = m == kw_ipip || m == kw_ip_ip     ? IPPROTO_IPIP
                           : m == kw_gre || m == kw_gre_ip   ? IPPROTO_GRE
                           : m == kw_sit || m == kw_ipv6_ip ? IPPROTO_IPV6
                                                             : 0;
            if (!protocol)
                fatal_error("%s tunnel mode", "can't guess");
            // Repeating the same mode is accepted. For a change, the protocol fetched from the
            // existing tunnel counts too, so a different mode is refused there.
            if (p->iph.protocol && p->iph.protocol != protocol)
                fatal_error("%s tunnel mode", "you managed to ask for more than one");
            p->iph.protocol = static_cast<uint8_t>(protocol);
            break;
        }
        case kw_key:
        case kw_ikey:
        case kw_okey: {
            uint32_t key = parse_key(*++argv, string_list_item(keywords, kw));
            // Plain "key" passes both tests and sets both directions; "ikey" sets only the input
            // side and "okey" only the output side.
            if (kw != kw_okey) {
                p->i_key = key;
                p->i_flags |= htons(tunnel_key);
            }
            if (kw != kw_ikey) {
                p->o_key = key;
                p->o_flags |= htons(tunnel_key);
            }
            break;
        }
        case kw_seq:
        case kw_iseq:
        case kw_oseq:
        case kw_csum:
        case kw_icsum:
        case kw_ocsum: {
            // Relies on the three seq keywords standing before the three csum ones in the enum.
            uint16_t bit = htons(kw <= kw_oseq ? tunnel_seq : tunnel_csum);
            if (kw != kw_oseq && kw != kw_ocsum)
                p->i_flags |= bit;
            if (kw != kw_iseq && kw != kw_icsum)
                p->o_flags |= bit;
            break;
        }
        case kw_nopmtudisc:
            p->iph.frag_off = 0;
            break;
        case kw_pmtudisc:
            p->iph.frag_off = htons(tunnel_df);
            break;
        case kw_remote:
        case kw_local: {
            argv++;
            // Zero stands for "any", both in the record and when list_tunnels uses it as a filter.
            uint32_t address = strcmp(*argv, "any") ? ip_address_get_ipv4(*argv) : 0;
            (kw == kw_remote ? p->iph.daddr : p->iph.saddr) = address;
            break;
        }
        case kw_dev:
            lower = *++argv;
            break;
        case kw_ttl:
            argv++;
            // A ttl of 0 means inherit, so "ttl 0" and "ttl inherit" store the same thing.
            if (strcmp(*argv, "inherit")) {
                uint32_t ttl = ip_number_arg(*argv, "TTL");
                if (ttl > 255)
                    ip_invalid_argument(*argv, "TTL must be <=255");
                p->iph.ttl = static_cast<uint8_t>(ttl);
            } else {
                p->iph.ttl = 0;
            }
            break;
        case kw_tos:
        case kw_dsfield: {
            argv++;
            uint32_t tos;
            // The lowest bit marks an inherited tos, and print_tunnel reads it back that way.
            if (!strcmp(*argv, "inherit"))
                tos = 1;
            else if (rt_text_to_number(names_tos, *argv, &tos))
                ip_invalid_argument(*argv, "TOS");
            p->iph.tos = static_cast<uint8_t>(tos);
            break;
        }
        // Anything not handled above is taken as the tunnel's name, with or without the word
        // "name" before it. That includes a bare mode word: "gre" without "mode" names a device.
        default: {
            if (kw == kw_name)
                argv++;
            if (p->name[0])
                ip_duplicate_or_garbage("name", *argv);
            // Leaves room for the terminator: with IFNAMSIZ at 16, the longest accepted name has
            // 15 characters.
            if (strlen(*argv) >= IFNAMSIZ)
                ip_invalid_argument(*argv, "name");
            copy_interface_name(p->name, *argv);
            // A change starts from the tunnel's present settings, so options left out keep their
            // values. The fetch replaces all of *p, hence only when the name is the first
            // argument; later it would discard options already parsed.
            if (cmd == tunnel_change && first) {
                tunnel_parameters current {};
                if (tunnel_ioctl_or_report(tunnel_get_request, p->name, &current) < 0)
                    exit(1);
                *p = current;
            }
        }
        }
    }
    // With no mode given or fetched, the name's prefix decides: "gre1" becomes GRE and "sit2" IPv6
    // in IPv4. Other names leave 0, which ip_do_tunnel treats according to the command.
    if (!p->iph.protocol) {
        if (!strncmp(p->name, "gre", 3))
            p->iph.protocol = IPPROTO_GRE;
        else if (!strncmp(p->name, "ipip", 4))
            p->iph.protocol = IPPROTO_IPIP;
        else if (!strncmp(p->name, "sit", 3))
            p->iph.protocol = IPPROTO_IPV6;
    }
    // Either direction's key is enough to refuse. This runs before the multicast step, which sets
    // key flags of its own.
    if ((p->iph.protocol == IPPROTO_IPIP || p->iph.protocol == IPPROTO_IPV6) &&
        ((p->i_flags | p->o_flags) & htons(tunnel_key)))
        fatal_error("keys are not allowed with ipip and sit");
    if (lower)
        p->link = link_name_to_index(lower);
    if (is_multicast(p->iph.daddr)) {
        if (!(p->i_flags & htons(tunnel_key))) {
            p->i_flags |= htons(tunnel_key);
            p->i_key = p->iph.daddr;
        }
        if (!(p->o_flags & htons(tunnel_key))) {
            p->o_flags |= htons(tunnel_key);
            p->o_key = p->iph.daddr;
        }
        if (!p->iph.saddr)
            fatal_error("broadcast tunnel requires a source address");
    }
}

// The result is either a constant string or buf itself, so buf must outlive its use.
static const char *dotted_or_any(uint32_t address, char *buf)
{
    if (!address)
        return "any";
    return inet_ntop(AF_INET, &address, buf, INET_ADDRSTRLEN);
}

void print_tunnel(const tunnel_parameters *p)
{
    // Two buffers, because the remote and local texts are both needed in the same printf call.
    char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
    const char *proto = p->iph.protocol == IPPROTO_IPIP  ? "ip"
                        : p->iph.protocol == IPPROTO_GRE ? "gre"
                        : p->iph.protocol == IPPROTO_IPV6 ? "ipv6"
                                                           : "unknown";
    // The record's name field need not hold a terminator.
    printf("%.*s: %s/ip  remote %s  local %s ", static_cast<int>(sizeof(p->name)), p->name, proto, dotted_or_any(p->iph.daddr, a),
           dotted_or_any(p->iph.saddr, b));
    // The record holds only the lower device's index, so its name is looked up here. If that
    // fails, the dev part is left out and printing goes on.
    if (p->link) {
        struct ifreq ifr {};
        ifr.ifr_ifindex = p->link;
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd >= 0 && ioctl_or_report(fd, SIOCGIFNAME, &ifr, "SIOCGIFNAME") == 0)
            printf(" dev %s ", ifr.ifr_name);
        if (fd >= 0)
            close(fd);
    }
    if (p->iph.ttl)
        printf(" ttl %d ", p->iph.ttl);
    else
        printf(" ttl inherit ");
    // Bit 0 is the inherit mark and the rest is the value: 1 prints "inherit" alone, while 0x11
    // prints "inherit/" followed by the name for 0x10.
    if (p->iph.tos) {
        printf(" tos");
        if (p->iph.tos & 1)
            printf(" inherit");
        if (p->iph.tos > 1)
            printf("%c%s ", (p->iph.tos & 1) ? '/' : ' ', rt_name_to_text(names_tos, p->iph.tos & ~1u));
    }
    if (!(p->iph.frag_off & htons(tunnel_df)))
        printf(" nopmtudisc");
    uint16_t key = htons(tunnel_key);
    // One "key" is printed only if both directions have the same key; otherwise each one set is
    // shown by itself.
    if ((p->i_flags & key) && (p->o_flags & key) && p->i_key == p->o_key) {
        printf(" key %s", inet_ntop(AF_INET, &p->i_key, a, sizeof(a)));
    } else {
        if (p->i_flags & key)
            printf(" ikey %s ", inet_ntop(AF_INET, &p->i_key, a, sizeof(a)));
        if (p->o_flags & key)
            printf(" okey %s ", inet_ntop(AF_INET, &p->o_key, a, sizeof(a)));
    }
    if (p->i_flags & htons(tunnel_seq))
        printf("%c  Drop packets out of sequence.\n", ip_separator);
    if (p->i_flags & htons(tunnel_csum))
        printf("%c  Checksum in received packet is required.", ip_separator);
    if (p->o_flags & htons(tunnel_seq))
        printf("%c  Sequence packets on output.", ip_separator);
    if (p->o_flags & htons(tunnel_csum))
        printf("%c  Checksum output packets.", ip_separator);
}

// Walks the interfaces in /proc/net/dev, asks the kernel for each candidate's tunnel record and
// prints those that fit. Zero or empty fields in want match anything. Returns 0 even if the file
// can't be opened.
static int list_tunnels(const tunnel_parameters *want)
{
    FILE *fp = fopen_or_report("/proc/net/dev", "r");
    if (!fp)
        return 0;
    char line[512];
    // The first two lines are column headings.
    for (int skip = 0; skip < 2 && fgets(line, sizeof(line), fp); skip++) {
    }
    while (fgets(line, sizeof(line), fp)) {
        char *colon = strchr(line, ':');
        // Names are padded on the left; a line with no colon, or nothing before it, ends the walk.
        char *name = skip_blanks(line);
        if (!colon || name == colon) {
            report_error("wrong format of /proc/net/dev");
            break;
        }
        *colon = '\0';
        // Counters are 64-bit on every build.
        unsigned long long c[14];
        // Seven receive counters, one column stepped over by %*d, which sscanf doesn't count, then
        // seven transmit counters make 14. A shorter row is skipped.
        if (sscanf(colon + 1,
                   "%llu%llu%llu%llu%llu%llu%llu%*d%llu%llu%llu%llu%llu%llu%llu",
                   &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7], &c[8], &c[9], &c[10], &c[11], &c[12],
                   &c[13]) != 14)
            continue;
        // Tested early to spare the ioctls for devices that weren't asked for.
        if (want->name[0] && strcmp(want->name, name))
            continue;
        if (strlen(name) >= IFNAMSIZ)
            continue;
        struct ifreq ifr {};
        copy_interface_name(ifr.ifr_name, name);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int rc = fd < 0 ? -1 : ioctl(fd, SIOCGIFHWADDR, &ifr);
        if (fd >= 0)
            close(fd);
        if (rc < 0) {
            report_error("can't get type of [%s]", name);
            continue;
        }
        // SIOCGIFHWADDR returns the device's hardware type in sa_family; devices of other types
        // are passed over before any tunnel request is sent.
        int type = ifr.ifr_hwaddr.sa_family;
        if (type != 768 && type != 776 && type != 778)
            continue;
        tunnel_parameters p {};
        // Called without the reporting wrapper, so a device that refuses the request is skipped
        // quietly and the listing continues.
        if (tunnel_ioctl(tunnel_get_request, name, &p) < 0)
            continue;
        // The name comparison is bounded by the field's size because the record's name may lack a
        // terminator.
        if ((want->link && p.link != want->link) || (want->name[0] && strncmp(p.name, want->name, sizeof(p.name))) ||
            (want->iph.daddr && p.iph.daddr != want->iph.daddr) ||
            (want->iph.saddr && p.iph.saddr != want->iph.saddr) || (want->i_key && p.i_key != want->i_key))
            continue;
        print_tunnel(&p);
        printf("\n");
    }
    fclose(fp);
    return 0;
}

// Parses the command and its arguments, then sends a single request or lists tunnels. Show returns
// -1 if its one query fails; failed add, change and delete requests exit instead.
int ip_do_tunnel(char **argv)
{
    static const char commands[] = "add\0change\0delete\0show\0list\0lst\0";
    int cmd = ip_command_index(&argv, commands, tunnel_show);
    // "list" and "lst" sit at 4 and 5, past tunnel_show at 3, and are folded into it.
    if (cmd > tunnel_show)
        cmd = tunnel_show;
    tunnel_parameters p;
    parse_tunnel_args(argv, cmd, &p);
    // Delete and show go to the named tunnel, or to the mode's base device when no name was given.
    const char *on = p.name[0] ? p.name : base_device(p.iph.protocol);
    switch (cmd) {
    case tunnel_add:
    case tunnel_change:
        // A fixed ttl needs path MTU discovery, so "ttl 64 nopmtudisc" is refused. For a change
        // this also covers values carried over from the existing tunnel.
        if (p.iph.ttl && !(p.iph.frag_off & htons(tunnel_df)))
            fatal_error("ttl != 0 and noptmudisc are incompatible");
        if (!p.iph.protocol)
            fatal_error("can't determine tunnel mode (ipip, gre or sit)");
        // An add goes to the base device, since the new tunnel doesn't exist yet and its name
        // travels inside the record. A change goes to the tunnel itself if it is named.
        tunnel_ioctl_or_die(cmd == tunnel_add ? tunnel_add_request : tunnel_change_request,
                            cmd == tunnel_change && p.name[0] ? p.name : base_device(p.iph.protocol), &p);
        return 0;
    case tunnel_delete:
        tunnel_ioctl_or_die(tunnel_delete_request, on, &p);
        return 0;
    default:
        // Without a protocol the arguments act as filters over all tunnels. With one, a single
        // device is queried: "show gre1" asks gre1, and "show mode sit" asks sit0.
        if (!p.iph.protocol)
            return list_tunnels(&p);
        if (tunnel_ioctl_or_report(tunnel_get_request, on, &p) < 0)
            return -1;
        print_tunnel(&p);
        printf("\n");
        return 0;
    }
}

int applet_iptunnel(int, char **argv)
{
    return ip_run_object(ip_do_tunnel, argv);
}
