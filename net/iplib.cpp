/*
 * Talks to the kernel's routing service over netlink and converts between its numbers and the text
 * of a command line. A handle is opened first; after that a dump request is followed by
 * netlink_dump_filter, or a single request goes through netlink_transact, and both pick out their
 * replies by the handle's port id and sequence number. A link dump fills a process-wide map that
 * the index lookups read, while the name tables load themselves on first use. Parsers either
 * return -1 or end the program with a message. Some number-to-text functions return static
 * buffers, which their next call may overwrite.
 */
#include "net/iplib.h"

#include "support/cfgfile.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/numbers.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

// Replies are read through this pointer, so another function can stand in for recvmsg. It has to
// set msg_namelen and msg_flags as recvmsg does, because receive_reply checks the first and the
// reply loops test the second for MSG_TRUNC.
ssize_t (*netlink_receive)(int fd, struct msghdr *msg, int flags) = recvmsg;

// Ends the program on failure, so a caller that gets control back has a bound socket.
void netlink_open(netlink_handle *h)
{
    memset(h, 0, sizeof(*h));
    h->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (h->fd < 0)
        fatal_error_with_errno("socket");
    h->local.nl_family = AF_NETLINK;
    if (bind(h->fd, reinterpret_cast<struct sockaddr *>(&h->local), sizeof(h->local)))
        fatal_error_with_errno("bind");
    // Binding with nl_pid 0 lets the kernel choose the port id. It is read back here because the
    // reply loops compare it with nlmsg_pid to recognise their own answers.
    socklen_t len = sizeof(h->local);
    if (getsockname(h->fd, reinterpret_cast<struct sockaddr *>(&h->local), &len))
        fatal_error_with_errno("bind");
    // Starting from the clock makes it unlikely that successive runs use the same sequence
    // numbers.
    h->seq = static_cast<uint32_t>(time(nullptr));
}

// The descriptor becomes -1 afterwards, so closing the same handle twice does nothing the second
// time.
void netlink_close(netlink_handle *h)
{
    if (h->fd >= 0)
        close(h->fd);
    h->fd = -1;
}

void netlink_send(netlink_handle *h, const void *buf, size_t len)
{
    // A zero nl_pid in the destination addresses the kernel itself.
    struct sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (sendto(h->fd, buf, len, 0, reinterpret_cast<struct sockaddr *>(&kernel), sizeof(kernel)) < 0)
        fatal_error_with_errno("sendto");
}

// Remembers its sequence number in dump_seq, which netlink_dump_filter needs, so this must run
// before the filter on the same handle. A second request overwrites dump_seq, and replies to the
// first would then be skipped.
void netlink_dump_request(netlink_handle *h, int family, int type)
{
    struct {
        struct nlmsghdr header;
        struct rtgenmsg body;
        char pad[3];
    } req {};
    // The 16-byte header and 1-byte body give 17; the 3 pad bytes bring the length to 20, a
    // multiple of four and the size of the whole struct.
    req.header.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtgenmsg)) + 3;
    req.header.nlmsg_type = static_cast<uint16_t>(type);
    req.header.nlmsg_flags = NLM_F_ROOT | NLM_F_MATCH | NLM_F_REQUEST;
    req.header.nlmsg_seq = h->dump_seq = ++h->seq;
    req.body.rtgen_family = static_cast<unsigned char>(family);
    netlink_send(h, &req, sizeof(req));
}

// One datagram into buf; repeats on EINTR and ENOBUFS (a dropped dump, reported), gives up on
// anything else.
static ssize_t receive_reply(netlink_handle *h, char *buf, struct msghdr *msg, struct sockaddr_nl *from)
{
    for (;;) {
        // The vector and header are rebuilt on each pass, since a receive call changes fields such
        // as msg_namelen and msg_flags.
        struct iovec iov = {buf, netlink_buffer_size};
        memset(msg, 0, sizeof(*msg));
        msg->msg_name = from;
        msg->msg_namelen = sizeof(*from);
        msg->msg_iov = &iov;
        msg->msg_iovlen = 1;
        ssize_t n = netlink_receive(h->fd, msg, 0);
        // iov lives only inside this loop pass, so the pointer is cleared before msg goes back to
        // the caller.
        msg->msg_iov = nullptr;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOBUFS) {
                report_error_with_errno("OVERRUN");
                continue;
            }
            report_error_with_errno("can't receive from rtnetlink");
            return -1;
        }
        if (n == 0) {
            report_error("EOF on netlink");
            return -1;
        }
        if (msg->msg_namelen != sizeof(*from))
            fatal_error("sender address length == %d", static_cast<int>(msg->msg_namelen));
        return n;
    }
}

// An error message also serves as the acknowledgement: error 0 means success and returns false.
// Otherwise the field holds a negated errno value, so -17 becomes errno 17 for the report.
static bool error_message_fails(struct nlmsghdr *m)
{
    if (m->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr))) {
        report_error("ERROR truncated");
        return true;
    }
    auto *err = static_cast<struct nlmsgerr *>(NLMSG_DATA(m));
    if (err->error == 0)
        return false;
    errno = -err->error;
    report_error_with_errno("RTNETLINK answers");
    return true;
}

// Reads datagrams until NLMSG_DONE arrives, handing each message of this dump to the callback.
// Returns -1 when receiving fails, the kernel reports an error or the callback returns a negative
// value; buf must hold netlink_buffer_size bytes.
static int dump_once(netlink_handle *h, netlink_callback callback, void *arg, char *buf)
{
    for (;;) {
        struct msghdr msg;
        struct sockaddr_nl from;
        ssize_t got = receive_reply(h, buf, &msg, &from);
        if (got < 0)
            return -1;
        int left = static_cast<int>(got);
        auto *m = reinterpret_cast<struct nlmsghdr *>(buf);
        for (; netlink_message_fits(m, left); m = NLMSG_NEXT(m, left)) {
            // Messages not sent by the kernel, or meant for another port or an earlier request,
            // are passed over without ending the dump.
            if (from.nl_pid != 0 || m->nlmsg_pid != h->local.nl_pid || m->nlmsg_seq != h->dump_seq)
                continue;
            if (m->nlmsg_type == NLMSG_DONE)
                return 0;
            if (m->nlmsg_type == NLMSG_ERROR) {
                if (error_message_fails(m))
                    return -1;
                continue;
            }
            if (callback(&from, m, arg) < 0)
                return -1;
        }
        // Tested before the remnant check, so leftover bytes of a cut datagram lead to a report
        // and another read rather than a fatal error.
        if (msg.msg_flags & MSG_TRUNC) {
            report_error("message truncated");
            continue;
        }
        if (left)
            fatal_error("remnant of size %d!", left);
    }
}

// A failed dump ends the program, and so does a negative return from the callback. The result is
// therefore 0 whenever this returns, and callbacks must return 0 for messages they merely want to
// skip.
int netlink_dump_filter(netlink_handle *h, netlink_callback callback, void *arg)
{
    char *buf = static_cast<char *>(malloc_or_die(netlink_buffer_size));
    int rc = dump_once(h, callback, arg, buf);
    free(buf);
    if (rc < 0)
        fatal_error("dump terminated");
    return 0;
}

// Sends one request and waits for its reply, returning 0 or -1. Without answer, an acknowledgement
// is requested and awaited; with answer, the first matching message is copied there at its full
// nlmsg_len, so the buffer needs room for the whole message and not just a header. The request's
// sequence number is overwritten.
int netlink_transact(netlink_handle *h, struct nlmsghdr *request, struct nlmsghdr *answer)
{
    request->nlmsg_seq = ++h->seq;
    if (!answer)
        request->nlmsg_flags |= NLM_F_ACK;
    struct sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    struct iovec iov = {request, request->nlmsg_len};
    struct msghdr out {};
    out.msg_name = &kernel;
    out.msg_namelen = sizeof(kernel);
    out.msg_iov = &iov;
    out.msg_iovlen = 1;
    if (sendmsg(h->fd, &out, 0) < 0) {
        report_error_with_errno("can't talk to rtnetlink");
        return -1;
    }
    char *buf = static_cast<char *>(malloc_or_die(netlink_buffer_size));
    int rc = -1;
    for (;;) {
        struct msghdr msg;
        struct sockaddr_nl from;
        ssize_t got = receive_reply(h, buf, &msg, &from);
        if (got < 0)
            break;
        int left = static_cast<int>(got);
        auto *m = reinterpret_cast<struct nlmsghdr *>(buf);
        bool done = false;
        while (left >= static_cast<int>(sizeof(*m))) {
            int len = static_cast<int>(m->nlmsg_len);
            // The walk is done by hand so that a bad length can be told apart: in a truncated
            // datagram it ends the request with -1, in a complete one it is fatal.
            if (len < static_cast<int>(sizeof(*m)) || len > left) {
                if (msg.msg_flags & MSG_TRUNC) {
                    report_error("truncated message");
                    done = true;
                    break;
                }
                fatal_error("malformed message: len=%d!", len);
            }
            if (from.nl_pid == 0 && m->nlmsg_pid == h->local.nl_pid && m->nlmsg_seq == request->nlmsg_seq) {
                if (m->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    // A kernel refusal leaves rc at -1; error 0 counts as success, and the message
                    // is still copied when the caller asked for an answer.
                    if (!error_message_fails(m)) {
                        if (answer)
                            memcpy(answer, m, m->nlmsg_len);
                        rc = 0;
                    }
                    break;
                }
                if (answer) {
                    memcpy(answer, m, m->nlmsg_len);
                    rc = 0;
                    done = true;
                    break;
                }
                // No data was asked for, so the message is reported and the loop goes on waiting
                // for the acknowledgement.
                report_error("unexpected reply!");
            }
            // Padding may be absent after the last message, so left can drop below zero: 18 bytes
            // left and a length of 18 give 18 - 20 = -2. That is why the remnant check below tests
            // for more than zero.
            left -= NLMSG_ALIGN(len);
            m = reinterpret_cast<struct nlmsghdr *>(reinterpret_cast<char *>(m) + NLMSG_ALIGN(len));
        }
        if (done)
            break;
        if (msg.msg_flags & MSG_TRUNC) {
            report_error("message truncated");
            continue;
        }
        if (left > 0)
            fatal_error("remnant of size %d!", left);
    }
    free(buf);
    return rc;
}

// Appends an attribute at the aligned end of the message and grows nlmsg_len. maxlen is the size
// of the whole buffer counted from msg, not the room left. With nlmsg_len 28 and a 4-byte value,
// the attribute takes 4 + 4 bytes and the new length is 36. When it does not fit, -1 is returned
// and the message is unchanged.
int netlink_add_attr(struct nlmsghdr *msg, int maxlen, int type, const void *data, int len)
{
    int attr_len = RTA_LENGTH(len);
    if (static_cast<int>(NLMSG_ALIGN(msg->nlmsg_len) + RTA_ALIGN(attr_len)) > maxlen)
        return -1;
    auto *rta = reinterpret_cast<struct rtattr *>(reinterpret_cast<char *>(msg) + NLMSG_ALIGN(msg->nlmsg_len));
    rta->rta_type = static_cast<unsigned short>(type);
    rta->rta_len = static_cast<unsigned short>(attr_len);
    // An attribute may carry no payload, in which case data is not read and may be null.
    if (len)
        memcpy(RTA_DATA(rta), data, len);
    msg->nlmsg_len = NLMSG_ALIGN(msg->nlmsg_len) + RTA_ALIGN(attr_len);
    return 0;
}

int netlink_add_u32(struct nlmsghdr *msg, int maxlen, int type, uint32_t value)
{
    return netlink_add_attr(msg, maxlen, type, &value, sizeof(value));
}

// Appends to an attribute still being built: an empty nest of length 4 becomes 12. Here maxlen
// counts from nest, and no enclosing message's nlmsg_len is updated, so the caller must add the
// finished nest to a message itself.
int netlink_add_nested_u32(struct rtattr *nest, int maxlen, int type, uint32_t value)
{
    int len = RTA_LENGTH(sizeof(value));
    if (static_cast<int>(RTA_ALIGN(nest->rta_len)) + len > maxlen)
        return -1;
    auto *sub = reinterpret_cast<struct rtattr *>(reinterpret_cast<char *>(nest) + RTA_ALIGN(nest->rta_len));
    sub->rta_type = static_cast<unsigned short>(type);
    sub->rta_len = static_cast<unsigned short>(len);
    memcpy(RTA_DATA(sub), &value, sizeof(value));
    nest->rta_len = static_cast<unsigned short>(RTA_ALIGN(nest->rta_len) + len);
    return 0;
}

// The table needs max + 1 slots, and absent types stay null. Entries point into the message, so
// they are valid only while its buffer is. When a type occurs twice the last one wins, and types
// above max are ignored.
void netlink_parse_attrs(struct rtattr **table, int max, struct rtattr *first, int len)
{
    memset(table, 0, sizeof(struct rtattr *) * (max + 1));
    for (struct rtattr *rta = first; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
        if (rta->rta_type <= max)
            table[rta->rta_type] = rta;
    }
}

// ---- link map ----

static link_map_entry **link_buckets;

// The low four bits of the index choose one of 16 chains, so indexes 2 and 18 share chain 2.
// Before the first link is remembered there are no buckets, and the lookup finds nothing.
static link_map_entry *link_find(int index)
{
    if (!link_buckets)
        return nullptr;
    for (link_map_entry *e = link_buckets[index & 15]; e; e = e->next)
        if (e->index == index)
            return e;
    return nullptr;
}

// Dump callback that adds a link or refreshes the entry with the same index in place. Other
// message types and links without a name return 0 and are skipped; a message too short for its
// header returns -1, which ends the dump.
int link_map_remember(const struct sockaddr_nl *, struct nlmsghdr *m, void *)
{
    if (m->nlmsg_type != RTM_NEWLINK)
        return 0;
    if (m->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg)))
        return -1;
    auto *ifi = static_cast<struct ifinfomsg *>(NLMSG_DATA(m));
    struct rtattr *tb[IFLA_MAX + 1];
    netlink_parse_attrs(tb, IFLA_MAX, IFLA_RTA(ifi), static_cast<int>(m->nlmsg_len - NLMSG_LENGTH(sizeof(*ifi))));
    if (!tb[IFLA_IFNAME])
        return 0;
    if (!link_buckets)
        link_buckets = static_cast<link_map_entry **>(zalloc_or_die(16 * sizeof(link_map_entry *)));
    link_map_entry *e = link_find(ifi->ifi_index);
    if (!e) {
        e = static_cast<link_map_entry *>(zalloc_or_die(sizeof(link_map_entry)));
        e->index = ifi->ifi_index;
        e->next = link_buckets[ifi->ifi_index & 15];
        link_buckets[ifi->ifi_index & 15] = e;
    }
    e->type = ifi->ifi_type;
    e->flags = static_cast<int>(ifi->ifi_flags);
    // The entry may hold an earlier address, so it is cleared before a shorter or missing one is
    // stored.
    memset(e->addr, 0, sizeof(e->addr));
    e->alen = 0;
    if (tb[IFLA_ADDRESS]) {
        int alen = RTA_PAYLOAD(tb[IFLA_ADDRESS]);
        // alen keeps the length the kernel reported while at most 8 bytes are copied: a 20-byte
        // address gives alen 20 with its first 8 bytes in addr.
        e->alen = alen;
        memcpy(e->addr, RTA_DATA(tb[IFLA_ADDRESS]), alen < 8 ? alen : 8);
    }
    strlcpy_bounded(e->name, static_cast<const char *>(RTA_DATA(tb[IFLA_IFNAME])), sizeof(e->name));
    return 0;
}

// Must run before link_index_to_name and link_index_to_flags can give real answers, since they
// read the map and never ask the kernel.
void link_map_load(netlink_handle *h)
{
    netlink_dump_request(h, AF_UNSPEC, RTM_GETLINK);
    netlink_dump_filter(h, link_map_remember, nullptr);
}

// Index 0 gives "*", and an index not in the map, such as 7, gives "if7". That fallback sits in
// one static buffer, so a second unknown index overwrites the first result.
const char *link_index_to_name(int index)
{
    static char unknown[16];
    if (index == 0)
        return "*";
    link_map_entry *e = link_find(index);
    if (e)
        return e->name;
    snprintf(unknown, sizeof(unknown), "if%d", index);
    return unknown;
}

// Returns 0 for an unknown index, which looks the same as a link with no flags set.
int link_index_to_flags(int index)
{
    link_map_entry *e = index ? link_find(index) : nullptr;
    return e ? e->flags : 0;
}

// Asks the kernel directly, so it works without link_map_load. A name too long for ifr_name skips
// the socket and ends in the same fatal error as an unknown device.
int link_name_to_index(const char *name)
{
    struct ifreq ifr {};
    int fd = -1;
    if (strlen(name) < sizeof(ifr.ifr_name)) {
        copy_interface_name(ifr.ifr_name, name);
        fd = socket(AF_INET, SOCK_DGRAM, 0);
    }
    int rc = fd < 0 ? -1 : ioctl(fd, SIOCGIFINDEX, &ifr);
    if (fd >= 0)
        close(fd);
    if (rc < 0 || ifr.ifr_ifindex <= 0)
        fatal_error("can't find device '%s'", name);
    return ifr.ifr_ifindex;
}

const char *link_address_to_text(const unsigned char *bytes, int len, int type, char *buf, int size)
{
    // For the tunnel types ipip, sit and gre a 4-byte link address is an IPv4 address, so it is
    // printed dotted.
    if (len == 4 && (type == 768 || type == 776 || type == 778))
        return inet_ntop(AF_INET, bytes, buf, size);
    int used = 0;
    buf[0] = '\0';
    // snprintf returns the length it wanted to write, so used can pass size once the buffer is
    // full; the loop condition then stops before size - used turns negative.
    for (int i = 0; i < len && used < size; i++)
        used += snprintf(buf + used, size - used, i ? ":%02x" : "%02x", bytes[i]);
    return buf;
}

// Returns the number of bytes stored, or -1 after reporting bad text. Dotted text is taken as an
// IPv4 address and gives 4; hex parts give their count, so "00:1b" gives 2. Text that goes on
// after len parts gives len + 1, which lets the caller detect an address that is too long.
int link_address_from_text(unsigned char *buf, int len, const char *text)
{
    if (strchr(text, '.')) {
        struct in_addr a;
        if (len < 4 || inet_pton(AF_INET, text, &a) != 1) {
            report_error("\"%s\" is invalid lladdr", text);
            return -1;
        }
        memcpy(buf, &a, 4);
        return 4;
    }
    const char *p = text;
    int i = 0;
    for (; i < len; i++) {
        const char *colon = strchr(p, ':');
        char part[16];
        size_t plen = colon ? static_cast<size_t>(colon - p) : strlen(p);
        unsigned value;
        char extra;
        if (plen == 0 || plen >= sizeof(part)) {
            report_error("\"%s\" is invalid lladdr", text);
            return -1;
        }
        memcpy(part, p, plen);
        part[plen] = '\0';
        // The extra character catches trailing junk: "1g" converts two items instead of one and is
        // rejected.
        if (sscanf(part, "%x%c", &value, &extra) != 1 || value > 255) {
            report_error("\"%s\" is invalid lladdr", text);
            return -1;
        }
        buf[i] = static_cast<unsigned char>(value);
        if (!colon)
            return i + 1;
        p = colon + 1;
    }
    return len + 1;
}

const char *link_type_name(int type)
{
    static const struct {
        int type;
        const char *name;
    } names[] = {
        {0, "generic"}, {772, "loopback"}, {1, "ether"}, {32, "infiniband"}, {6, "ieee802"},
        {800, "tr"}, {801, "ieee802.11"}, {24, "ieee1394"}, {783, "irda"}, {256, "slip"},
        {257, "cslip"}, {258, "slip6"}, {259, "cslip6"}, {512, "ppp"}, {768, "ipip"},
        {769, "tunnel6"}, {776, "sit"}, {778, "gre"}, {65535, "void"},
    };
    static char other[16];
    for (const auto &n : names)
        if (n.type == type)
            return n.name;
    snprintf(other, sizeof(other), "[%d]", type);
    return other;
}

// ---- name tables ----

const char *iproute2_dir = "/etc/iproute2";

// Names for the numbers 0 to 255, indexed by number, with null where none is known. The strings in
// names are heap copies owned by the table, and last_name merely points at one of them. base is
// the radix for numbers given in place of a name.
struct name_table {
    const char *file;
    int base;
    const char *builtin;  // "number name" pairs, blank separated
    bool loaded;
    const char *last_name;
    int last_number;
    char *names[256];
};

// Indexed directly by name_table_id, so the order of the rows must match that enumeration.
static name_table name_tables[] = {
    {"rt_tables", 10, "0 unspec 253 default 254 main 255 local", false, nullptr, 0, {}},
    {"rt_dsfield", 16, "0 0", false, nullptr, 0, {}},
    {"rt_realms", 10, "0 unknown", false, nullptr, 0, {}},
    {"rt_scopes", 10, "0 global 200 site 253 link 254 host 255 nowhere", false, nullptr, 0, {}},
    {"rt_protos", 10, "0 none 1 redirect 2 kernel 3 boot 4 static 8 gated 9 ra 10 mrt 11 zebra 12 bird", false,
     nullptr, 0, {}},
};

// Returns null without a message when the file cannot be opened.
static FILE *open_quietly(const char *path)
{
    return fopen(path, "r");
}

// Fills the table on first use: the built-in pairs go in first, then the file under iproute2_dir,
// whose entries replace built-in ones with the same number. Changing iproute2_dir after a table
// has loaded has no effect on it.
static name_table *table_loaded(name_table_id id)
{
    name_table *t = &name_tables[id];
    if (t->loaded)
        return t;
    t->loaded = true;
    char *copy = strdup_or_die(t->builtin);
    for (char *save = nullptr, *num = strtok_r(copy, " ", &save); num; num = strtok_r(nullptr, " ", &save)) {
        char *name = strtok_r(nullptr, " ", &save);
        t->names[atoi(num)] = strdup_or_die(name);
    }
    free(copy);
    char *path = join_path(iproute2_dir, t->file);
    cfgfile_state *cfg = cfgfile_open_with(path, open_quietly);
    char *tokens[2];
    while (cfgfile_next_line(cfg, tokens, cfg_normal | cfg_tokens(2, 2), "# \t")) {
        char *end;
        unsigned long value = strtoul(tokens[0], &end, 0);
        // Numbers may be decimal, octal or 0x hex. The digit test turns away signs, which strtoul
        // would accept. A bad line ends the reading, but entries taken before it stay.
        if (*end || end == tokens[0] || !isdigit(static_cast<unsigned char>(tokens[0][0])) || value > 255) {
            report_error("database %s is corrupted at line %u", path, cfg->line_number);
            break;
        }
        free(t->names[value]);
        t->names[value] = strdup_or_die(tokens[1]);
    }
    cfgfile_close(cfg);
    free(path);
    return t;
}

// The result belongs to the table or to a static buffer, so it must not be freed. An unnamed 16
// reads "0x10" for names_tos and "16" for the other tables.
const char *rt_name_to_text(name_table_id id, unsigned number)
{
    static char buf[16];
    name_table *t = table_loaded(id);
    if (number < 256 && t->names[number])
        return t->names[number];
    snprintf(buf, sizeof(buf), id == names_tos && number < 256 ? "0x%02x" : "%u", number);
    return buf;
}

int rt_text_to_number(name_table_id id, const char *text, uint32_t *number)
{
    name_table *t = table_loaded(id);
    // Remembers the last match so that repeated lookups of one name skip the scan. The pointer
    // stays valid because names are not replaced once the table has loaded.
    if (t->last_name && !strcmp(t->last_name, text)) {
        *number = t->last_number;
        return 0;
    }
    for (int i = 0; i < 256; i++) {
        if (t->names[i] && !strcmp(t->names[i], text)) {
            t->last_name = t->names[i];
            t->last_number = i;
            *number = i;
            return 0;
        }
    }
    // Names are tried first, so text counts as a number only when no name equals it. "10" then
    // means 16 in rt_dsfield, whose base is 16, and 10 in the others.
    uint32_t value = strict_strtoul(text, nullptr, t->base);
    if (errno || value > 255)
        return -1;
    *number = value;
    return 0;
}

// Position in the list is the route type number, from 0 for none to 11 for xresolve, so the order
// must not change.
static const char route_type_names[] =
    "none\0unicast\0local\0broadcast\0anycast\0multicast\0blackhole\0unreachable\0prohibit\0throw\0nat\0xresolve\0";

const char *route_type_to_text(int type)
{
    static char buf[16];
    if (type >= 0 && type <= 11)
        return string_list_item(route_type_names, type);
    snprintf(buf, sizeof(buf), "%d", type);
    return buf;
}

int route_type_from_text(const char *text, int *type)
{
    int i = index_in_string_list(route_type_names, text);
    // Index 0 is not accepted as a match, so "none" falls through to the checks below.
    if (i > 0) {
        *type = i;
        return 0;
    }
    if (!strcmp(text, "brd")) {
        *type = RTN_BROADCAST;
        return 0;
    }
    uint32_t value = strict_strtoul(text, nullptr, 0);
    if (errno || value > 255)
        return -1;
    *type = static_cast<int>(value);
    return 0;
}

// Packs "from/to" into one word with from in the upper 16 bits: realms 3 and 5 give 0x00030005.
// Without a slash the text is the destination realm and from is 0. On failure *realms is left
// alone.
int realms_from_text(const char *text, uint32_t *realms)
{
    uint32_t from = 0, to = 0;
    const char *slash = strchr(text, '/');
    if (slash) {
        char *first = strndup_or_die(text, slash - text);
        int rc = rt_text_to_number(names_realms, first, &from);
        free(first);
        if (rc)
            return -1;
        text = slash + 1;
    }
    if (rt_text_to_number(names_realms, text, &to))
        return -1;
    *realms = from << 16 | to;
    return 0;
}

// ---- addresses ----

int ip_address_parse(ip_address_value *value, const char *text, int family)
{
    // Returns 0, or -1 for bad text or the wrong family. Clearing first gives the wildcard words
    // an all-zero address and short IPv4 forms their zero tail. A bitlen of -1 means that no
    // prefix length was given.
    memset(value, 0, sizeof(*value));
    if (!strcmp(text, "default") || !strcmp(text, "all") || !strcmp(text, "any")) {
        value->family = static_cast<uint8_t>(family);
        value->bytelen = family == AF_INET6 ? 16 : 4;
        value->bitlen = -1;
        return 0;
    }
    if (strchr(text, ':')) {
        value->family = AF_INET6;
        if (family != AF_UNSPEC && family != AF_INET6)
            return -1;
        if (inet_pton(AF_INET6, text, value->data) != 1)
            return -1;
        value->bytelen = 16;
        value->bitlen = -1;
        return 0;
    }
    if (family != AF_UNSPEC && family != AF_INET)
        return -1;
    value->family = AF_INET;
    auto *bytes = reinterpret_cast<unsigned char *>(value->data);
    const char *p = text;
    for (int i = 0; i < 4; i++) {
        if (!isdigit(static_cast<unsigned char>(*p)))
            return -1;
        unsigned part = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            part = part * 10 + (*p++ - '0');
            // Checking after each digit keeps a long run of digits from overflowing part.
            if (part > 255)
                return -1;
        }
        bytes[i] = static_cast<unsigned char>(part);
        if (!*p)
            break;
        if (*p != '.' || i == 3)
            return -1;
        p++;
    }
    value->bytelen = 4;
    value->bitlen = -1;
    return 0;
}

[[noreturn]] static void not_allowed(const char *text, const char *what)
{
    fatal_error("\"%s\" may be inet %s, but it is not allowed in this context", text, what);
}

[[noreturn]] static void expected_rather(const char *kind, const char *what, const char *text)
{
    fatal_error("an %s %s is expected rather than \"%s\"", kind, what, text);
}

void ip_address_get(ip_address_value *value, const char *text, int family)
{
    if (family == AF_PACKET)
        not_allowed(text, "address");
    if (ip_address_parse(value, text, family))
        expected_rather("inet", "address", text);
}

void ip_prefix_get(ip_address_value *value, const char *text, int family)
{
    if (family == AF_PACKET)
        not_allowed(text, "prefix");
    // Handled apart from ip_address_parse so that bitlen ends up 0, a prefix that covers
    // everything, instead of -1. bytelen is 0 here too.
    if (!strcmp(text, "default") || !strcmp(text, "all") || !strcmp(text, "any")) {
        memset(value, 0, sizeof(*value));
        value->family = static_cast<uint8_t>(family);
        return;
    }
    const char *slash = strchr(text, '/');
    char *host = slash ? strndup_or_die(text, slash - text) : strdup_or_die(text);
    int rc = ip_address_parse(value, host, family);
    free(host);
    if (rc)
        expected_rather("inet", "prefix", text);
    // Without a slash the prefix is the full address length, that is, a single host.
    value->bitlen = value->family == AF_INET6 ? 128 : 32;
    if (slash) {
        uint32_t bits = strict_strtoul(slash + 1, nullptr, 10);
        if (!errno && bits <= static_cast<uint32_t>(value->bitlen)) {
            value->bitlen = static_cast<int16_t>(bits);
        } else {
            ip_address_value mask;
            if (value->family != AF_INET || ip_address_parse(&mask, slash + 1, AF_INET))
                expected_rather("inet", "prefix", text);
            uint32_t m = ntohl(mask.data[0]);
            uint32_t host_bits = ~m;
            // Only contiguous ones from the top make a netmask.
            if (host_bits & (host_bits + 1))
                expected_rather("inet", "prefix", text);
            int ones = __builtin_popcount(m);
            value->bitlen = static_cast<int16_t>(ones);
        }
    }
}

// The result is in network byte order, ready to be put in a message.
uint32_t ip_address_get_ipv4(const char *text)
{
    ip_address_value v;
    if (ip_address_parse(&v, text, AF_INET))
        expected_rather("IP", "address", text);
    return v.data[0];
}

// Returns 0 when the first bits agree and -1 otherwise, so a match is the false value. Families
// are not compared. For 40 bits, one whole word is compared and then the top 8 bits of the next.
int ip_prefix_match(const ip_address_value *a, const ip_address_value *b, int bits)
{
    int words = bits >> 5;
    bits &= 31;
    if (words && memcmp(a->data, b->data, words * 4))
        return -1;
    // This guard also avoids a shift by 32, which is undefined, when the prefix ends on a word
    // boundary.
    if (bits) {
        uint32_t mask = htonl(0xffffffffu << (32 - bits));
        if ((a->data[words] ^ b->data[words]) & mask)
            return -1;
    }
    return 0;
}

const char *ip_address_to_text(int family, const void *bytes, char *buf, int size)
{
    if (family == AF_INET || family == AF_INET6)
        return inet_ntop(family, bytes, buf, size);
    return "???";
}

// ---- argument errors ----

uint32_t ip_number_arg(const char *text, const char *name)
{
    char *end;
    errno = 0;
    // strtoull would accept a minus sign and wrap the value, so a leading '-' is sent to the error
    // check by pointing end at the unread text. Base 0 lets "0x10" mean 16.
    unsigned long long value = *text && *text != '-' ? strtoull(text, &end, 0) : (end = const_cast<char *>(text), 0);
    if (!*text || *end || errno || value > UINT32_MAX)
        ip_invalid_argument(text, name);
    return static_cast<uint32_t>(value);
}

void ip_incomplete_command()
{
    fatal_error("command line is not complete, try option \"help\"");
}

// Does not return, and ip_number_arg depends on that, since it uses the value straight after its
// check.
void ip_invalid_argument(const char *arg, const char *option)
{
    fatal_error("invalid argument '%s' to '%s'", arg, option);
}

void ip_duplicate_argument(const char *key, const char *arg)
{
    fatal_error("duplicate \"%s\": \"%s\" is the second value", key, arg);
}

void ip_duplicate_or_garbage(const char *key, const char *arg)
{
    fatal_error("either \"%s\" is duplicate, or \"%s\" is garbage", key, arg);
}
