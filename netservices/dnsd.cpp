// dnsd: a small authoritative DNS server answering A and PTR queries from a static table.
#include "netservices/dnsd.h"

#include "framework/applet.h"
#include "support/cfgfile.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/netaddr.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/process.h"
#include "support/wrappers.h"

#include <arpa/inet.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Answers DNS queries over UDP from a table read once at start. read_table turns each accepted
// line into an entry whose names are stored in wire form, length bytes before labels, so that a
// lookup is a plain comparison with the bytes of the query. The loop in applet_dnsd receives a
// datagram, answer rewrites it in place as the reply, and a length of 0 means that nothing is
// sent. Well-formed queries that cannot be answered get an error code, or silence with opt_silent.
enum : uint32_t { opt_verbose = 0x1, opt_silent = 0x2, opt_address = 0x4, opt_config = 0x8, opt_ttl = 0x10,
                  opt_port = 0x20, opt_daemon = 0x40 };
enum : unsigned { type_a = 1, type_ptr = 12 };
enum : uint16_t { flag_qr = 0x8000, opcode_mask = 0x7800, flag_aa = 0x0400, flag_rd = 0x0100 };

// A reply keeps only what identifies the question (its opcode) and what the client asked for
// (recursion desired); TC, RA, Z, AD and CD are never echoed: a truncation mark would send the
// client to TCP, which this server does not serve.
unsigned reply_head(unsigned query_head, unsigned bits)
{
    // Query head 0x0120 with flag_aa gives 0x0100 | 0x8000 | 0x0400 = 0x8500.
    return (query_head & (opcode_mask | flag_rd)) | flag_qr | bits;
}
constexpr size_t max_packet = 512;

struct dnsd_entry {
    dnsd_entry *next;
    uint8_t ip[4];
    // The longest text, four numbers of three digits, takes 29 characters and the zero, so 32
    // bytes hold it; turning dots into lengths keeps the size.
    char reversed[32];  // ".%u.%u.%u.%u.in-addr.arpa" as labels
    char name[];        // "." + name as labels
};

dnsd_entry *read_table(const char *path, bool verbose)
{
    dnsd_entry *head = nullptr;
    // Entries are appended through tail, so the list keeps the file's order and the first match in
    // the file wins.
    dnsd_entry **tail = &head;
    cfgfile_state *file = cfgfile_open(path);
    if (!file)
        return nullptr;
    char *tokens[2];
    while (cfgfile_next_line(file, tokens, cfg_normal | cfg_tokens(2, 2), "# \t")) {
        struct in_addr address;
        bool wildcard = strcmp(tokens[0], "*") == 0;
        if (!inet_aton(tokens[1], &address) || (!wildcard && !dnsd_name_ok(tokens[0]))) {
            report_error("error at line %u, skipping", file->line_number);
            continue;
        }
        if (verbose)
            report_error("name:%s, ip:%s", tokens[0], tokens[1]);
        size_t n = strlen(tokens[0]);
        // The 2 extra bytes are the leading dot and the final zero of name.
        dnsd_entry *e = static_cast<dnsd_entry *>(zalloc_or_die(sizeof(dnsd_entry) + n + 2));
        memcpy(e->ip, &address, 4);
        snprintf(e->reversed, sizeof(e->reversed), ".%u.%u.%u.%u.in-addr.arpa", e->ip[3], e->ip[2], e->ip[1],
                 e->ip[0]);
        dns_undot(e->reversed);
        e->name[0] = '.';
        memcpy(e->name + 1, tokens[0], n + 1);
        // The wildcard stays as the text ".*", which is_wildcard looks for.
        if (!wildcard)
            dns_undot(e->name);
        *tail = e;
        tail = &e->next;
    }
    cfgfile_close(file);
    return head;
}

// The whole query name, never a part of it: "10.2.0.192.evil.example" is not 192.0.2.10's.
bool same_name(const char *labels, const uint8_t *name, size_t name_len)
{
    // The stored labels hold no zero byte before the root, so strlen finds their end. Folding case
    // cannot confuse length bytes, as they are at most 63 and letters start at 65.
    return strlen(labels) + 1 == name_len && strncasecmp(labels, reinterpret_cast<const char *>(name), name_len) == 0;
}

bool is_wildcard(const dnsd_entry *e)
{
    return strcmp(e->name, ".*") == 0;
}

unsigned get16(const uint8_t *p)
{
    return (p[0] << 8) | p[1];
}

void put16(uint8_t *p, unsigned v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Builds the reply in buf (the query, max_packet + 1 bytes of room); its length, or 0 to send nothing.
size_t answer(uint8_t *buf, size_t len, const dnsd_entry *table, uint32_t ttl, uint32_t flags)
{
    bool verbose = flags & opt_verbose;
    // 12 bytes is the DNS header. A datagram above the limit arrives with a length of max_packet +
    // 1 and is dropped here.
    if (len < 12 || len > max_packet) {
        report_error("packet size %d, ignored", static_cast<int>(len));
        return 0;
    }
    if (verbose)
        report_error("got UDP packet");
    unsigned head = get16(buf + 2);
    if (get16(buf + 4) == 0) {
        report_error("packet has 0 queries, ignored");
        return 0;
    }
    // Answering a reply could set two servers answering each other without end.
    if (head & flag_qr) {
        report_error("response packet, ignored");
        return 0;
    }
    size_t name_len;
    size_t end = dnsd_question_end(buf, len, &name_len);
    if (!end) {
        report_error("malformed packet, ignored");
        return 0;
    }
    const uint8_t *name = buf + 12;
    unsigned type = get16(buf + 12 + name_len);
    unsigned klass = get16(buf + 12 + name_len + 2);
    const char *reason = nullptr;
    unsigned rcode = 0;
    const uint8_t *data = nullptr;
    size_t data_len = 0;
    if (((head >> 11) & 0xf) != 0) {
        reason = "opcode != 0";
        rcode = 4;
    } else if (klass != 1) {
        reason = "class != 1";
        rcode = 4;
    } else if (type != type_a && type != type_ptr) {
        reason = "type is !REQ_A and !REQ_PTR";
        rcode = 4;
    } else {
        for (const dnsd_entry *e = table; e; e = e->next) {
            if (type == type_a) {
                if (is_wildcard(e) || same_name(e->name, name, name_len)) {
                    data = e->ip;
                    data_len = 4;
                    break;
                }
            } else if (!is_wildcard(e)) {
                if (same_name(e->reversed, name, name_len)) {
                    data = reinterpret_cast<const uint8_t *>(e->name);
                    data_len = strlen(e->name) + 1;
                    break;
                }
            }
        }
        // The answer needs the name, 10 bytes of type, class, TTL and length, and the data. A
        // result that does not fit in 512 bytes is treated as not found.
        if (data && end + name_len + 10 + data_len > max_packet)
            data = nullptr;
        if (!data) {
            reason = "name is not found";
            rcode = 3;
        }
    }
    // The reply ends after the first question or one answer, so the counts of further questions
    // and of authority and additional records (an EDNS record, say) are reset.
    put16(buf + 4, 1);
    put16(buf + 8, 0);
    put16(buf + 10, 0);
    if (reason) {
        if (verbose)
            report_error("%s, %s", reason, flags & opt_silent ? "dropping query" : "sending error reply");
        if (flags & opt_silent)
            return 0;
        // rcode 3 (no such name) is the table's own statement and carries the authoritative bit;
        // rcode 4 (not implemented) does not.
        put16(buf + 2, reply_head(head, rcode | (rcode == 3 ? flag_aa : 0)));
        put16(buf + 6, 0);
        return end;
    }
    uint8_t *p = buf + end;
    // Name, type and class of the answer equal those of the question, so they are copied as one
    // block. For a name_len of 3, end is 19 and an A reply has 19 + 7 + 6 + 4 = 36 bytes.
    memmove(p, name, name_len + 4);
    p += name_len + 4;
    p[0] = static_cast<uint8_t>(ttl >> 24);
    p[1] = static_cast<uint8_t>(ttl >> 16);
    p[2] = static_cast<uint8_t>(ttl >> 8);
    p[3] = static_cast<uint8_t>(ttl);
    put16(p + 4, static_cast<unsigned>(data_len));
    memcpy(p + 6, data, data_len);
    p += 6 + data_len;
    put16(buf + 2, reply_head(head, flag_aa));
    put16(buf + 6, 1);
    if (verbose)
        report_error("returning positive reply");
    return static_cast<size_t>(p - buf);
}

}  // namespace

int applet_dnsd(int, char **argv)
{
    const char *address = "0.0.0.0";
    const char *config = "/etc/dnsd.conf";
    const char *ttl_text = nullptr;
    const char *port_text = nullptr;
    uint32_t flags = parse_options(argv, "vsi:c:t:p:d", &address, &config, &ttl_text, &port_text);
    uint32_t ttl = ttl_text ? parse_uint_dec_range(ttl_text, 1, 4294967295u) : 120;
    unsigned port = port_text ? parse_uint_dec_range(port_text, 1, 65535) : 53;
    // Done before the table and the socket are opened, so their errors go to syslog.
    if (flags & opt_daemon) {
        become_daemon(daemon_close_extra_fds);
        openlog(current_applet, LOG_PID, LOG_DAEMON);
        log_targets = log_to_syslog;
    }
    // A null table is an empty one: the server runs and finds no names.
    dnsd_entry *table = read_table(config, flags & opt_verbose);
    sockaddr_record *local = numeric_text_to_sockaddr_or_die(address, static_cast<int>(port));
    int fd = socket_or_die(local->u.sa.sa_family, SOCK_DGRAM, 0);
    set_reuseaddr(fd);
    bind_or_die(fd, &local->u.sa, local->len);
    socket_want_packet_info(fd);
    char *shown = sockaddr_to_numeric(&local->u.sa);
    report_error("accepting UDP packets on %s", shown);
    free(shown);

    // One byte more than a packet may have, to see the ones that are too long.
    uint8_t buf[max_packet + 1 + 300];
    for (;;) {
        sockaddr_record from, to;
        // A family of 0 after the receive means the destination is unknown; the reply then goes
        // out without a chosen source.
        memset(&to, 0, sizeof(to));
        ssize_t n = receive_with_destination(fd, buf, max_packet + 1, 0, &from.u.sa, &to.u.sa, sizeof(from.u));
        if (n < 0) {
            if (errno != EINTR)
                report_error_with_errno("recvmsg");
            continue;
        }
        if (!datagram_sender_answerable(&from.u.sa))
            continue;
        size_t reply = answer(buf, static_cast<size_t>(n), table, ttl, flags);
        // The reply leaves from the address that was asked, since resolvers drop answers from
        // another one.
        if (reply)
            send_with_source(fd, buf, reply, 0, &from.u.sa, to.u.sa.sa_family ? &to.u.sa : nullptr,
                             local->len);
    }
}
