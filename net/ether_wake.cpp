// ether-wake: a Wake-on-LAN magic frame through a packet socket.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/netaddr.h"
#include "support/options.h"
#include "support/wrappers.h"

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ether.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// The bits follow the order of the letters in "bi:p:", so the two must change together.
enum : uint32_t {
    opt_broadcast = 0x1,
    opt_interface = 0x2,
    opt_password = 0x4,
};

// 6 bytes of destination, 6 of source, 2 of type, 6 of 0xff and 16 copies of the 6-byte target
// make 116. A password follows after that.
constexpr size_t magic_frame_len = 116;
constexpr uint16_t ethertype_wake = 0x0842;

// 4 to 6 password bytes from "a:b:c:d[:e[:f]]" (hex) or "a.b.c.d"; 0 when neither reads.
size_t parse_password(const char *text, unsigned char *out)
{
    unsigned fields[6];
    int n = sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x", &fields[0], &fields[1], &fields[2], &fields[3], &fields[4],
                   &fields[5]);
    if (n <= 3)
        n = sscanf(text, "%u.%u.%u.%u", &fields[0], &fields[1], &fields[2], &fields[3]);
    if (n <= 3) {
        report_error("can't read Wake-On-LAN pass");
        return 0;
    }
    for (int i = 0; i < n; i++)
        out[i] = static_cast<unsigned char>(fields[i]);
    return static_cast<size_t>(n);
}

}  // namespace

int applet_ether_wake(int, char **argv)
{
    const char *iface = "eth0", *password = nullptr;
    option_rules = "=1";
    uint32_t options = parse_options(argv, "bi:p:", &iface, &password);
    unsigned char pass[6];
    // An unreadable password gives length 0: the error is reported and the frame still goes out
    // without one.
    size_t pass_len = options & opt_password ? parse_password(password, pass) : 0;

    int fd = socket_or_die(AF_PACKET, SOCK_RAW, 0);
    struct ether_addr target;
    // The operand is tried as a hardware address first and then as a host name; ether_hostton
    // returns nonzero when it finds none.
    if (!ether_aton_r(argv[optind], &target) && ether_hostton(argv[optind], &target))
        show_applet_usage_and_exit();

    unsigned char frame[magic_frame_len + sizeof(pass)];
    struct ifreq ifr {};
    if (strlen(iface) >= IFNAMSIZ) {
        // The errno is set by hand so that a name too long for ifr_name is reported as a missing
        // device.
        errno = ENODEV;
        fatal_error_with_errno("SIOCGIFHWADDR on %s failed", iface);
    }
    strcpy(ifr.ifr_name, iface);
    ioctl_or_die_fmt(fd, SIOCGIFHWADDR, &ifr, "SIOCGIFHWADDR on %s failed", iface);
    if (options & opt_broadcast)
        memset(frame, 0xff, ETH_ALEN);
    else
        memcpy(frame, &target, ETH_ALEN);
    // The source address must be copied out before SIOCGIFINDEX below, which overwrites the same
    // union in ifr.
    memcpy(frame + ETH_ALEN, ifr.ifr_hwaddr.sa_data, ETH_ALEN);
    frame[12] = ethertype_wake >> 8;
    frame[13] = ethertype_wake & 0xff;
    memset(frame + 14, 0xff, 6);
    // The copies hold the target itself even when the frame is sent to the broadcast address, as
    // this is how the sleeping card knows the frame is meant for it.
    for (int i = 0; i < 16; i++)
        memcpy(frame + 20 + i * ETH_ALEN, &target, ETH_ALEN);
    memcpy(frame + magic_frame_len, pass, pass_len);

    if ((options & opt_broadcast) && set_broadcast(fd))
        report_error_with_errno("SO_BROADCAST");
    ioctl_or_die(fd, SIOCGIFINDEX, &ifr, "SIOCGIFINDEX");
    struct sockaddr_ll link {};
    link.sll_family = AF_PACKET;
    link.sll_ifindex = ifr.ifr_ifindex;
    link.sll_halen = ETH_ALEN;
    // The link address repeats the frame's first six bytes, so it follows the broadcast choice
    // made above.
    memcpy(link.sll_addr, frame, ETH_ALEN);
    sendto_or_die(fd, frame, magic_frame_len + pass_len, reinterpret_cast<struct sockaddr *>(&link), sizeof(link));
    close(fd);
    return 0;
}
