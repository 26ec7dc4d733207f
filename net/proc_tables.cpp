// Readers of the /proc/net socket and route tables.
#include "net/proc_tables.h"

#include <arpa/inet.h>
#include <cstring>

// An address as /proc writes it: one host-order word for IPv4, four for IPv6.
static bool scan_address(const char *hex, unsigned port, struct sockaddr_storage *out, bool *any)
{
    // Clears the parts that aren't filled in below, such as the IPv6 scope and flow fields.
    memset(out, 0, sizeof(*out));
    if (strlen(hex) < 9) {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(out);
        sin->sin_family = AF_INET;
        // The digits are the address word as a number, so storing it in host order restores the
        // network bytes. On a little-endian machine 0100007F becomes the bytes 7F 00 00 01, the
        // loopback address.
        if (sscanf(hex, "%X", &sin->sin_addr.s_addr) != 1)
            return false;
        sin->sin_port = htons(static_cast<uint16_t>(port));
        *any = sin->sin_addr.s_addr == 0;
        return true;
    }
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(out);
    uint32_t words[4];
    // Each group of eight digits is a host-order word of its own, so the bytes are swapped within
    // a word but the words keep their order.
    if (sscanf(hex, "%08X%08X%08X%08X", &words[0], &words[1], &words[2], &words[3]) != 4)
        return false;
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, words, text, sizeof(text));
    sin6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &sin6->sin6_addr);
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    *any = IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr);
    return true;
}

// On false, out may be partly filled and must not be used.
bool proc_scan_inet_row(const char *line, proc_inet_row *out)
{
    char local[33], remote[33];
    int uid;
    long inode;
    int n = sscanf(line, "%*d: %32[0-9A-Fa-f]:%X %32[0-9A-Fa-f]:%X %X %lX:%lX %*X:%*X %*X %d %*d %ld ", local,
                   &out->local_port, remote, &out->remote_port, &out->state, &out->send_queue,
                   &out->receive_queue, &uid, &inode);
    // Skipped fields don't count, which leaves nine. The uid and inode are read only to prove that
    // the row is complete.
    if (n < 9)
        return false;
    bool local_any;
    return scan_address(local, out->local_port, &out->local, &local_any) &&
           scan_address(remote, out->remote_port, &out->remote, &out->remote_any);
}

bool proc_scan_unix_row(const char *line, proc_unix_row *out)
{
    int offset = 0;
    int n = sscanf(line, "%*p: %lX %lX %lX %X %X %lu %n", &out->refcnt, &out->protocol, &out->flags, &out->type,
                   &out->state, &out->inode, &offset);
    if (n < 6)
        return false;
    // The path points into line and lives only as long as that buffer. The format's last blank
    // also eats the newline, so a socket without a path gets an empty string.
    out->path = line + offset;
    return true;
}

// Returns 1 for a row, 0 at the end and -1 for a bad row or read error. The heading must already
// be skipped: there "De" of "Destination" would pass as hex, the next field would fail, and the
// result would be -1.
int proc_read_route4_row(FILE *f, proc_route4_row *r)
{
    int n = fscanf(f, "%63s%lx%lx%X%d%d%d%lx%d%d%d\n", r->iface, &r->dst, &r->gw, &r->flags, &r->refcnt, &r->use,
                   &r->metric, &r->mask, &r->mss, &r->window, &r->irtt);
    if (n == EOF && !ferror(f))
        return 0;
    return n == 11 ? 1 : -1;
}

// 32 hex digits into the address's text.
static bool hex_to_ipv6_text(const char *hex, char *text)
{
    if (strlen(hex) != 32)
        return false;
    // Eight groups of four digits, seven colons and the NUL make exactly 40 bytes.
    char grouped[40];
    char *p = grouped;
    for (int g = 0; g < 8; g++) {
        memcpy(p, hex + 4 * g, 4);
        p += 4;
        *p++ = g < 7 ? ':' : '\0';
    }
    struct in6_addr a;
    if (inet_pton(AF_INET6, grouped, &a) != 1)
        return false;
    inet_ntop(AF_INET6, &a, text, INET6_ADDRSTRLEN);
    return true;
}

int proc_read_route6_row(FILE *f, proc_route6_row *r)
{
    char dst_hex[33], hop_hex[33];
    unsigned src_prefix;
    // The source address is skipped and its prefix length is read but not handed on. Here the
    // digits are in network order, unlike the socket tables, so they need only colons to become an
    // address.
    int n = fscanf(f, "%32s%x%*s%x%32s%x%x%x%x%15s\n", dst_hex, &r->prefix, &src_prefix, hop_hex, &r->metric,
                   &r->refcnt, &r->use, &r->flags, r->iface);
    if (n == EOF && !ferror(f))
        return 0;
    if (n != 9 || !hex_to_ipv6_text(dst_hex, r->dst) || !hex_to_ipv6_text(hop_hex, r->hop))
        return -1;
    return 1;
}
