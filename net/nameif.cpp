// nameif: renames network interfaces by their hardware address, from operands or a table.
#include "framework/applet.h"
#include "support/cfgfile.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/options.h"
#include "support/wrappers.h"

#include <net/if.h>
#include <netinet/ether.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Gives interfaces new names by matching the hardware address the kernel reports for each. Pairs
// of name and address come from the operands or, when there are none, from the table file, and are
// all parsed into a vector before the first rename. Then the interfaces in /proc/net/dev are
// walked in order, and a pair is erased once it has matched, so the walk stops early when the
// vector runs empty.
enum : uint32_t {
    opt_syslog = 0x1,
    opt_config = 0x2,
};

struct nameif_entry {
    std::string name;
    struct ether_addr address;
};

// The table is searched from its end: the later line for one address wins.
void nameif_add_entry(std::vector<nameif_entry> &entries, const char *name, const char *address)
{
    // IFNAMSIZ counts the closing NUL, so 15 characters pass and 16 fail. The later strcpy into
    // ifr_newname relies on this limit.
    if (strlen(name) >= IFNAMSIZ)
        fatal_error("interface name '%s' too long", name);
    address += strspn(address, " \t");
    if (strncmp(address, "mac=", 4) == 0)
        address += 4;
    nameif_entry entry;
    if (!ether_aton_r(address, &entry.address))
        fatal_error("can't parse %s", address);
    entry.name = name;
    entries.push_back(entry);
}

}  // namespace

int applet_nameif(int, char **argv)
{
    const char *table = "/etc/mactab";
    uint32_t options = parse_options(argv, "sc:", &table);
    if (options & opt_syslog) {
        openlog(current_applet, 0, LOG_LOCAL0);
        log_targets |= log_to_syslog;
    }
    argv += optind;
    std::vector<nameif_entry> entries;
    if (*argv) {
        for (; argv[0]; argv += 2) {
            // Tested before the loop steps by two, which would otherwise jump past the null that
            // ends argv.
            if (!argv[1])
                show_applet_usage_and_exit();
            nameif_add_entry(entries, argv[0], argv[1]);
        }
    } else {
        cfgfile_state *config = cfgfile_open(table);
        char *words[2];
        while (config && cfgfile_next_line(config, words, cfg_normal | cfg_tokens(2, 2), "# \t"))
            nameif_add_entry(entries, words[0], words[1]);
        cfgfile_close(config);
    }

    int fd = socket_or_die(AF_INET, SOCK_DGRAM, 0);
    cfgfile_state *devices = cfgfile_open_with("/proc/net/dev", open_stream_read_or_die);
    char *tokens[2];
    int line = 0;
    // No comment character: the leading NUL.
    while (!entries.empty() && cfgfile_next_line(devices, tokens, cfg_normal | cfg_tokens(2, 2), "\0: \t")) {
        if (++line <= 2 || strlen(tokens[0]) >= IFNAMSIZ)
            continue;
        struct ifreq ifr {};
        strcpy(ifr.ifr_name, tokens[0]);
        // an interface whose address cannot be read matches no entry
        if (ioctl(fd, SIOCGIFHWADDR, &ifr) < 0)
            continue;
        for (size_t i = entries.size(); i-- > 0;) {
            if (memcmp(&entries[i].address, ifr.ifr_hwaddr.sa_data, ETH_ALEN))
                continue;
            if (entries[i].name != tokens[0]) {
                // ifr_newname shares a union with ifr_hwaddr, so this overwrites the address just
                // compared. The search must therefore end with this entry.
                strcpy(ifr.ifr_newname, entries[i].name.c_str());
                ioctl_or_die_fmt(fd, SIOCSIFNAME, &ifr, "can't change ifname %s to %s", tokens[0],
                                 entries[i].name.c_str());
            }
            // An older pair for the same address stays in the vector, and a second interface with
            // that address would take it.
            entries.erase(entries.begin() + static_cast<long>(i));
            break;
        }
    }
    cfgfile_close(devices);
    close(fd);
    return 0;
}
