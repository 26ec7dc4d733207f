// vexnac's reader of network input on any datagram: the raw receiver's checks (first byte picks
// whether the UDP checksum counts as computed), then every option lookup and the event script's
// environment texts of what passed, without running a script.
#include "netservices/dhcp.h"
#include "support/diagnostics.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    log_targets = 0;
    if (size < 1)
        return 0;
    bool not_ready = data[0] & 1;
    std::vector<uint8_t> datagram(data + 1, data + size);
    dhcp_message m;
    int len = dhcp_check_datagram(datagram.data(), datagram.size(), not_ready, &m);
    if (len == -2) {
        // A message that did not pass is still searched, as the kernel socket's reader would.
        if (datagram.size() < sizeof(m))
            return 0;
        memcpy(&m, datagram.data(), sizeof(m));
    } else if (len < 240 || len > static_cast<int>(sizeof(m))) {
        abort();
    }
    for (unsigned code = 0; code < 256; code++) {
        const uint8_t *p = dhcp_find_option(&m, static_cast<uint8_t>(code));
        if (!p)
            continue;
        const uint8_t *base = reinterpret_cast<const uint8_t *>(&m);
        if (p < base + 1 || p + p[-1] > base + sizeof(m))
            abort();
    }
    for (const std::string &e : dhcp_message_environment(&m))
        if (e.find('=') == std::string::npos)
            abort();
    return 0;
}
