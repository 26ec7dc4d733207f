// dnsd's question reader on any datagram (copied to a buffer of exactly its size), then the
// table's name check and label conversion on any text.
#include "netservices/dnsd.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> packet(data, data + size);
    size_t name_len = 0;
    size_t end = dnsd_question_end(packet.data(), size, &name_len);
    if (end) {
        if (end > size || end != 12 + name_len + 4 || packet[12 + name_len - 1] != 0)
            abort();
        for (size_t off = 12; packet[off]; off += 1 + packet[off])
            if (packet[off] > 63)
                abort();
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    if (dnsd_name_ok(text.c_str())) {
        std::string labels = "." + text;
        dns_undot(labels.data());
        // Each length byte must lead to the next, ending at the terminating NUL.
        size_t off = 0;
        while (off < labels.size()) {
            unsigned n = static_cast<unsigned char>(labels[off]);
            if (n < 1 || n > 63)
                abort();
            off += 1 + n;
        }
        if (off != labels.size())
            abort();
    }
    return 0;
}
