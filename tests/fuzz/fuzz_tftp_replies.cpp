// tftp's readers of server packets on any datagram: OACK options and ERROR messages, which must
// stay within the received length (the input is copied to a buffer of exactly that size).
#include "netservices/tftp.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    std::vector<uint8_t> packet(data, data + size);
    const char *value = tftp_oack_option(packet.data(), size, "blksize");
    if (value) {
        const uint8_t *v = reinterpret_cast<const uint8_t *>(value);
        if (v < packet.data() + 2 || v >= packet.data() + size || !memchr(v, 0, packet.data() + size - v))
            abort();
    }
    tftp_oack_option(packet.data(), size, "tsize");
    char message[600];
    tftp_error_message(packet.data(), size, message, sizeof(message));
    if (message[0] != '(')
        abort();
    return 0;
}
