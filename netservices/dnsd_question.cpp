// dnsd's reader of the question of a query.
#include "netservices/dnsd.h"

#include <cstring>

// Handles DNS names in wire form and as text: the name in a query is measured, and configured
// names are checked and converted to labels.
size_t dnsd_question_end(const uint8_t *packet, size_t len, size_t *name_len)
{
    size_t off = 12;
    for (;;) {
        if (off >= len)
            return 0;
        unsigned label = packet[off];
        if (label == 0)
            break;
        if (label > 63)
            return 0;
        off += 1 + label;
    }
    *name_len = off + 1 - 12;
    off += 1 + 4;
    return off <= len ? off : 0;
}

void dns_undot(char *text)
{
    size_t count = 0;
    // Going backwards, the length of a label is known when its dot is reached: ".a.bc" becomes 1 a
    // 2 bc and the final zero.
    for (size_t i = strlen(text); i-- > 0;) {
        if (text[i] == '.') {
            text[i] = static_cast<char>(count);
            count = 0;
        } else {
            count++;
        }
    }
}

bool dnsd_name_ok(const char *name)
{
    size_t total = strlen(name);
    if (total == 0 || total > 253)
        return false;
    size_t label = 0;
    for (const char *p = name;; p++) {
        // The final zero closes the last label too, so "a..b" and a trailing dot both fail as
        // empty labels.
        if (*p == '.' || *p == '\0') {
            if (label < 1 || label > 63)
                return false;
            if (!*p)
                return true;
            label = 0;
        } else {
            label++;
        }
    }
}
