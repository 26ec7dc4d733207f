// tftp's readers of server packets.
#include "netservices/tftp.h"
#include "support/diagnostics.h"
#include "support/numbers.h"

#include <strings.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

// Takes single facts out of raw server packets: one option's value, the wording of an error and a
// checked block size. Both packet readers look for a string's NUL inside the received length
// before they use it as text. The option value that is returned points into the packet and is no
// copy, so it lasts as long as that buffer.
const char *tftp_oack_option(const uint8_t *packet, size_t len, const char *name)
{
    const char *p = reinterpret_cast<const char *>(packet) + 2;
    const char *end = reinterpret_cast<const char *>(packet) + len;
    while (p < end) {
        const char *name_end = static_cast<const char *>(memchr(p, '\0', static_cast<size_t>(end - p)));
        if (!name_end)
            return nullptr;
        const char *value = name_end + 1;
        // A name whose NUL is the packet's last byte leaves value equal to end; the pair then
        // counts as cut off and the search ends with NULL.
        const char *value_end =
            value < end ? static_cast<const char *>(memchr(value, '\0', static_cast<size_t>(end - value))) : nullptr;
        if (!value_end)
            return nullptr;
        if (strcasecmp(p, name) == 0)
            return value;
        p = value_end + 1;
    }
    return nullptr;
}

void tftp_error_message(const uint8_t *packet, size_t len, char *out, size_t out_size)
{
    static const char *const texts[] = {"",
                                        "file not found",
                                        "access violation",
                                        "disk full",
                                        "bad operation",
                                        "unknown transfer id",
                                        "file already exists",
                                        "no such user",
                                        "bad option"};
    // High byte first: bytes 0 and 8 give 8, "bad option". A packet under four bytes counts as
    // code 0.
    unsigned code = len >= 4 ? (packet[2] << 8) | packet[3] : 0;
    const char *text = code < sizeof(texts) / sizeof(texts[0]) ? texts[code] : "";
    int text_len = static_cast<int>(strlen(text));
    if (len > 4) {
        const char *msg = reinterpret_cast<const char *>(packet) + 4;
        const char *nul = static_cast<const char *>(memchr(msg, '\0', len - 4));
        // A message without its NUL is shown as far as it came.
        int n = static_cast<int>(nul ? nul - msg : static_cast<long>(len - 4));
        if (n > 0) {
            text = msg;
            text_len = n;
        }
    }
    // The precision stops the read after text_len bytes, since a message cut off by the end of the
    // packet has no NUL.
    snprintf(out, out_size, "(%u) %.*s", code, text_len, text);
}

long tftp_blksize_check(const char *text, unsigned long maximum)
{
    unsigned long size = strict_strtoul(text, nullptr, 10);
    if (errno || size > maximum || size <= 23) {
        report_error("bad blocksize '%s'", text);
        return -1;
    }
    return static_cast<long>(size);
}
