// vconfig: the kernel's 802.1Q VLAN requests (add, remove, priority maps, name type, flags).
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/numbers.h"
#include "support/wrappers.h"

#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <sys/socket.h>
#include <strings.h>
#include <cstring>
#include <unistd.h>

namespace {

// Serves both tables; the name types leave argc at 0, as it is checked only for commands.
struct vconfig_word {
    const char *name;
    int code;
    int argc;  // counting the program name
};

const vconfig_word vconfig_commands[] = {
    {"add", ADD_VLAN_CMD, 4},
    {"rem", DEL_VLAN_CMD, 3},
    {"set_ingress_map", SET_VLAN_INGRESS_PRIORITY_CMD, 5},
    {"set_egress_map", SET_VLAN_EGRESS_PRIORITY_CMD, 5},
    {"set_name_type", SET_VLAN_NAME_TYPE_CMD, 3},
    {"set_flag", SET_VLAN_FLAG_CMD, 5},
};

// The codes are the kernel's own name type values, so they must not be renumbered.
const vconfig_word vconfig_name_types[] = {
    {"VLAN_PLUS_VID", 0, 0},
    {"DEV_PLUS_VID", 1, 0},
    {"VLAN_PLUS_VID_NO_PAD", 2, 0},
    {"DEV_PLUS_VID_NO_PAD", 3, 0},
};

// Words compare without case; an unknown one shows the usage.
template <size_t n> const vconfig_word &vconfig_lookup(const vconfig_word (&table)[n], const char *word)
{
    for (const vconfig_word &entry : table)
        if (strcasecmp(entry.name, word) == 0)
            return entry;
    show_applet_usage_and_exit();
}

}  // namespace

int applet_vconfig(int argc, char **argv)
{
    if (argc < 2)
        show_applet_usage_and_exit();
    const vconfig_word &command = vconfig_lookup(vconfig_commands, argv[1]);
    // The exact count guarantees that every argv element read below exists: "add" needs 4, which
    // are the program, the command, the device and the id.
    if (argc != command.argc)
        show_applet_usage_and_exit();
    // The kernel's own record: its union is 24 bytes wide, so the QoS sits where it looks.
    struct vlan_ioctl_args request;
    memset(&request, 0, sizeof(request));
    request.cmd = command.code;
    // This command names no device, so argv[2] is the type word here and device1 stays empty.
    if (command.code == SET_VLAN_NAME_TYPE_CMD) {
        request.u.name_type = static_cast<unsigned>(vconfig_lookup(vconfig_name_types, argv[2]).code);
    } else {
        // Copies at most 16 bytes into a zeroed 24-byte field, so the name stays terminated.
        // Removal needs nothing more and has no case below.
        memcpy(request.device1, argv[2], strnlen(argv[2], 16));
        switch (command.code) {
        case ADD_VLAN_CMD:
            // A VLAN id has 12 bits, hence 4095.
            request.u.VID = static_cast<int>(parse_uint_dec_range(argv[3], 0, 4095));
            break;
        case SET_VLAN_INGRESS_PRIORITY_CMD:
        case SET_VLAN_EGRESS_PRIORITY_CMD:
            request.u.skb_priority = parse_uint_dec(argv[3]);
            // The 802.1Q priority has three bits, hence 0 to 7.
            request.vlan_qos = static_cast<short>(parse_uint_dec_range(argv[4], 0, 7));
            break;
        case SET_VLAN_FLAG_CMD:
            // The flag goes in the union, and the value to give it travels in vlan_qos.
            request.u.flag = parse_uint_dec_range(argv[3], 0, 1);
            request.vlan_qos = static_cast<short>(parse_uint_dec_range(argv[4], 0, 7));
            break;
        }
    }
    // Any socket will do, as it only carries the ioctl.
    int fd = socket_or_die(AF_INET, SOCK_STREAM, 0);
    ioctl_or_die_fmt(fd, SIOCSIFVLAN, &request, "ioctl error for %s", argv[1]);
    close(fd);
    return 0;
}
