// ip: the front end, the address and the link objects.
#include "net/ip.h"
#include "net/iptunnel.h"

#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

// Zero means no restriction. common_options sets it from the command line and ip_do_link
// overwrites it with AF_PACKET, so it has to be settled before an object's parser copies it into a
// filter or a request.
int ip_preferred_family;
bool ip_oneline;
// Printed where one record breaks across lines. With the oneline option it becomes a backslash, so
// a link or address record stays on a single output line.
char ip_separator = '\n';

// Ends the program, which is why the ip_add_ wrappers below return nothing and their callers go on
// without checking for a full message.
[[noreturn]] static void exceeded(int maxlen)
{
    fatal_error("message exceeded bound of %d", maxlen);
}

// maxlen bounds the whole message counted from its header, not the room left, so callers pass
// sizeof of the entire request struct.
void ip_add_attr(struct nlmsghdr *msg, int maxlen, int type, const void *data, int len)
{
    if (netlink_add_attr(msg, maxlen, type, data, len) < 0)
        exceeded(maxlen);
}

void ip_add_u32(struct nlmsghdr *msg, int maxlen, int type, uint32_t value)
{
    if (netlink_add_u32(msg, maxlen, type, value) < 0)
        exceeded(maxlen);
}

// Here the bound applies to the nested attribute that is being extended, not to the message around
// it.
void ip_add_nested_u32(struct rtattr *nest, int maxlen, int type, uint32_t value)
{
    if (netlink_add_nested_u32(nest, maxlen, type, value) < 0)
        exceeded(maxlen);
}

// Returns the position of the matched word in commands and steps the caller's argv past it. With
// no word left it returns none and leaves argv alone. Callers compare the result with literal
// positions, so reordering a command list means changing those numbers too.
int ip_command_index(char ***argv, const char *commands, int none)
{
    if (!**argv)
        return none;
    int cmd = index_in_string_list_prefix(commands, **argv);
    if (cmd < 0)
        ip_invalid_argument(**argv, current_applet);
    ++*argv;
    return cmd;
}

// Sends a finished request and turns the outcome into an exit status: 2 if the transaction failed,
// otherwise 0. The handle is closed either way, so the caller must not use it afterwards.
int ip_request_status(netlink_handle *h, struct nlmsghdr *request)
{
    int rc = netlink_transact(h, request, nullptr) < 0 ? 2 : 0;
    netlink_close(h);
    return rc;
}

// ---- flush batches ----

void flush_batch_open(flush_batch *b)
{
    // Clearing has to come before the open, because the handle lives inside the batch and would be
    // wiped with it.
    memset(b, 0, sizeof(*b));
    netlink_open(&b->handle);
}

// These errors mean the object to delete no longer exists. Such a refusal is counted but not
// reported, since the flush wanted the object gone anyway.
static bool already_gone(int error)
{
    return error == ENOENT || error == ESRCH || error == EADDRNOTAVAIL;
}

// The deletes go without NLM_F_ACK: the kernel answers only those it refuses, and it has
// answered them all before the send returns. Reading one acknowledgement per delete would cost
// a receive call each.
static void flush_batch_refusals(flush_batch *b, uint32_t first_seq)
{
    // a refusal is one small datagram: no buffer of a dump's size (and its mapping) per batch
    alignas(struct nlmsghdr) char buf[4096];
    // Counts the deletes the kernel turned down, whatever the reason. Compared with b->queued at
    // the end, it shows whether any delete was accepted.
    int refused = 0;
    for (;;) {
        struct sockaddr_nl from;
        struct iovec iov = {buf, sizeof(buf)};
        struct msghdr msg {};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // Success is silent here, so a blocking receive would hang once the refusals are used up.
        // EAGAIN is therefore the normal way out of this loop.
        ssize_t n = netlink_receive(b->handle.fd, &msg, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ENOBUFS) {
            // answers were lost: whether any delete was taken, the next dump tells
            b->deleted = true;
            continue;
        }
        if (n < 0 && errno == EAGAIN)
            break;
        if (n <= 0) {
            report_error_with_errno("can't receive from rtnetlink");
            b->status = 2;
            break;
        }
        int left = static_cast<int>(n);
        for (auto *m = reinterpret_cast<struct nlmsghdr *>(buf); netlink_message_fits(m, left); m = NLMSG_NEXT(m, left)) {
            // Only error messages numbered from first_seq up to the last sequence used belong to
            // this batch. Counting a leftover answer to an earlier batch would make refused too
            // high.
            if (m->nlmsg_type != NLMSG_ERROR || m->nlmsg_seq < first_seq || m->nlmsg_seq > b->handle.seq)
                continue;
            // The error payload must be complete before its code is read.
            if (m->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr)))
                continue;
            // The kernel sends the errno value negated, so -2 becomes ENOENT here. Zero would be a
            // plain acknowledgement and is not a refusal.
            int error = -static_cast<struct nlmsgerr *>(NLMSG_DATA(m))->error;
            if (!error)
                continue;
            refused++;
            // One report per batch is enough: after the first real refusal status is 2 and later
            // ones are counted without a message.
            if (!already_gone(error) && b->status != 2) {
                errno = error;
                report_error_with_errno("RTNETLINK answers");
                b->status = 2;
            }
        }
    }
    // With 5 queued and 4 refused, one delete got through and another round is worthwhile. With 5
    // of 5 refused, deleted keeps its value and flush_rounds can stop.
    if (refused < b->queued)
        b->deleted = true;
}

// Sends the queued deletes as one datagram and then collects the refusals. Status 1 means the send
// itself failed, while flush_batch_refusals sets 2 for a refused delete or a receive error.
void flush_batch_send(flush_batch *b)
{
    if (!b->used || b->status)
        return;
    // Queued messages carry consecutive sequence numbers ending at handle.seq. With seq at 105 and
    // 5 queued, the batch began at 101.
    uint32_t first_seq = b->handle.seq - b->queued + 1;
    struct sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (sendto(b->handle.fd, b->buf, b->used, 0, reinterpret_cast<struct sockaddr *>(&kernel), sizeof(kernel)) < 0) {
        report_error_with_errno("can't send flush request");
        b->status = 1;
    } else {
        flush_batch_refusals(b, first_seq);
    }
    b->used = 0;
    b->queued = 0;
}

// Turns a dumped object into its own delete request: the body is kept as the kernel sent it and
// only header fields are rewritten. The type passed in must be the delete counterpart of the
// dumped one.
void flush_batch_queue(flush_batch *b, const struct nlmsghdr *m, int type)
{
    // The next message must start on a 4-byte boundary, so a 54-byte message takes up 56 bytes of
    // the buffer.
    int len = NLMSG_ALIGN(m->nlmsg_len);
    if (b->used + len > static_cast<int>(sizeof(b->buf)))
        flush_batch_send(b);
    if (len > static_cast<int>(sizeof(b->buf)))
        return;
    auto *copy = reinterpret_cast<struct nlmsghdr *>(b->buf + b->used);
    memcpy(copy, m, m->nlmsg_len);
    copy->nlmsg_type = static_cast<uint16_t>(type);
    // Replacing the flags drops those left from the dump. Without an acknowledgement flag the
    // kernel answers just the deletes it refuses, which flush_batch_refusals relies on.
    copy->nlmsg_flags = NLM_F_REQUEST;
    // Numbers must rise by one per queued message, because flush_batch_send works out the first
    // one from the last and the count.
    copy->nlmsg_seq = ++b->handle.seq;
    copy->nlmsg_pid = 0;
    b->used += len;
    b->queued++;
    // Tells flush_rounds that this dump still found something to delete.
    b->flushed = true;
}

// Dumps, queues and deletes in rounds until a dump yields nothing to queue, a batch fails, or a
// round removes nothing. The queue callback must pass matching objects to flush_batch_queue on
// this same batch. The batch's handle is closed here, but h stays open and belongs to the caller.
int flush_rounds(netlink_handle *h, flush_batch *b, int family, int dump_type, netlink_callback queue)
{
    int status = 0;
    for (;;) {
        b->flushed = false;
        b->deleted = false;
        netlink_dump_request(h, family, dump_type);
        // A full batch is sent from inside the callback while this dump is still being read. That
        // works because deletes travel on the batch's own handle, so their answers do not mix with
        // the dump on h.
        netlink_dump_filter(h, queue, nullptr);
        if (!b->flushed)
            break;
        // Sends what remains after the dump; fuller batches may already have gone out during it.
        flush_batch_send(b);
        if (b->status) {
            status = b->status;
            break;
        }
        // Every delete answered "already gone": another round would see the same and spin.
        if (!b->deleted)
            break;
    }
    netlink_close(&b->handle);
    return status;
}

// ---- address listing ----

struct address_filter {
    // Zero accepts any family. A prefix given with "to" fills it in when the command line named no
    // family.
    int family;
    // Zero accepts any link.
    int ifindex;
    bool up;
    // A shell-style pattern for fnmatch, not a plain name. It points into argv, and null means no
    // label test.
    const char *label;
    // Takes part in the test when its own family is nonzero.
    ip_address_value prefix;
    // The mask picks the scope bits that must agree: -1 demands an exact match and 0 lets any
    // scope through.
    int scope, scope_mask;
    int flags, flags_mask;
    // Where flush_address queues its deletes. It points at a local of list_or_flush_addresses and
    // is valid only while flush_rounds runs there.
    flush_batch *flush;
};
// Shared by the link printer, the address printer and the flush callback. list_or_flush_addresses
// clears and refills it before any of them runs.
static address_filter addr_filter;

// Dump callback that keeps a private copy of the message, to be released with free_messages.
// Copies are needed because links and addresses come from two separate dumps and are joined
// afterwards. Passing the message on to link_map_remember is what makes name and index lookups
// work later.
static int store_message(const struct sockaddr_nl *who, struct nlmsghdr *m, void *arg)
{
    auto *list = static_cast<std::vector<struct nlmsghdr *> *>(arg);
    auto *copy = static_cast<struct nlmsghdr *>(malloc_or_die(m->nlmsg_len));
    memcpy(copy, m, m->nlmsg_len);
    list->push_back(copy);
    return link_map_remember(who, m, nullptr);
}

// Entry n here belongs to the n-th name in link_flag_names, so the two tables must be changed
// together.
static const int32_t link_flag_masks[] = {IFF_LOOPBACK, IFF_BROADCAST, IFF_POINTOPOINT, IFF_MULTICAST,
                                          IFF_NOARP,    IFF_UP,        0x10000};  // LOWER_UP: not in <net/if.h>
static const char link_flag_names[] = "LOOPBACK\0BROADCAST\0POINTOPOINT\0MULTICAST\0NOARP\0UP\0LOWER_UP\0";

// Writes the bracketed flag list. A link that is up but not running shows NO-CARRIER, and the
// running bit itself is not listed. Flags of up, broadcast and multicast without running give
// <NO-CARRIER,BROADCAST,MULTICAST,UP>.
static void print_link_flags(unsigned flags, bool master_down)
{
    bool any = false;
    printf("<");
    if ((flags & IFF_UP) && !(flags & IFF_RUNNING)) {
        printf("NO-CARRIER");
        any = true;
    }
    flags &= ~IFF_RUNNING;
    // The union of the known bits tells beforehand whether any name will be printed, and so
    // whether a comma must follow NO-CARRIER.
    unsigned named = 0;
    for (int32_t m : link_flag_masks)
        named |= static_cast<unsigned>(m);
    if (flags & named) {
        if (any)
            printf(",");
        // What comes back is the bits that have no name; they are printed in hex below.
        flags = static_cast<unsigned>(print_flag_names_sep(link_flag_masks, link_flag_names,
                                                           static_cast<int32_t>(flags), ","));
        any = true;
    }
    if (flags) {
        printf("%s%x", any ? "," : "", flags);
        any = true;
    }
    if (master_down)
        printf("%sM-DOWN", any ? "," : "");
    printf("> ");
}

// Returns 0 both for a printed link and for one the filter drops. It returns -1 for a malformed
// message, which the caller treats as fatal.
static int print_link(struct nlmsghdr *m)
{
    if (m->nlmsg_type != RTM_NEWLINK && m->nlmsg_type != RTM_DELLINK)
        return 0;
    if (m->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg)))
        return -1;
    auto *ifi = static_cast<struct ifinfomsg *>(NLMSG_DATA(m));
    if (addr_filter.ifindex && ifi->ifi_index != addr_filter.ifindex)
        return 0;
    if (addr_filter.up && !(ifi->ifi_flags & IFF_UP))
        return 0;
    // Attribute numbers run up to and including IFLA_MAX, hence the extra slot. A null entry means
    // the kernel did not send that attribute.
    struct rtattr *tb[IFLA_MAX + 1];
    netlink_parse_attrs(tb, IFLA_MAX, IFLA_RTA(ifi), static_cast<int>(m->nlmsg_len - NLMSG_LENGTH(sizeof(*ifi))));
    if (!tb[IFLA_IFNAME]) {
        report_error("nil ifname");
        return -1;
    }
    const char *name = static_cast<const char *>(RTA_DATA(tb[IFLA_IFNAME]));
    // For a link listing, or one without a family, the label pattern is matched against the link
    // name. For inet and inet6 it is left to address_passes, which matches address labels.
    if (addr_filter.label && (addr_filter.family == AF_PACKET || addr_filter.family == 0) &&
        fnmatch(addr_filter.label, name, 0))
        return 0;
    if (m->nlmsg_type == RTM_DELLINK)
        printf("Deleted ");
    printf("%d: %s", ifi->ifi_index, name);
    bool master_down = false;
    if (tb[IFLA_LINK]) {
        // The index of the link this one sits on, such as the parent of a VLAN. Zero is printed as
        // NONE. The parent can appear later in the dump, which is why the links are stored and
        // remembered before the first is printed.
        int lower = *static_cast<int *>(RTA_DATA(tb[IFLA_LINK]));
        if (lower == 0) {
            printf("@NONE: ");
        } else {
            printf("@%s: ", link_index_to_name(lower));
            // A parent that is not up is shown as M-DOWN in the flag list of this link.
            master_down = !(link_index_to_flags(lower) & IFF_UP);
        }
    } else {
        printf(": ");
    }
    print_link_flags(ifi->ifi_flags, master_down);
    if (tb[IFLA_MTU])
        printf("mtu %u ", *static_cast<unsigned *>(RTA_DATA(tb[IFLA_MTU])));
    if (tb[IFLA_QDISC])
        printf("qdisc %s ", static_cast<const char *>(RTA_DATA(tb[IFLA_QDISC])));
    if (tb[IFLA_MASTER])
        printf("master %s ", link_index_to_name(*static_cast<int *>(RTA_DATA(tb[IFLA_MASTER]))));
    {
        // The queue length comes from an ioctl by name rather than from the message. If the socket
        // or the ioctl fails, or the length is 0, the field is left out and the listing goes on.
        struct ifreq ifr {};
        strlcpy_bounded(ifr.ifr_name, name, sizeof(ifr.ifr_name));
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && ioctl_or_report(fd, SIOCGIFTXQLEN, &ifr, "SIOCGIFTXQLEN") == 0 && ifr.ifr_qlen)
            printf("qlen %d", ifr.ifr_qlen);
        if (fd >= 0)
            close(fd);
    }
    // Hardware details belong to a link listing or one without a family; an inet or inet6 listing
    // leaves them out.
    if (addr_filter.family == 0 || addr_filter.family == AF_PACKET) {
        printf("%c    link/%s ", ip_separator, link_type_name(ifi->ifi_type));
        char text[64];
        if (tb[IFLA_ADDRESS])
            fputs(link_address_to_text(static_cast<unsigned char *>(RTA_DATA(tb[IFLA_ADDRESS])),
                                       RTA_PAYLOAD(tb[IFLA_ADDRESS]), ifi->ifi_type, text, sizeof(text)),
                  stdout);
        if (tb[IFLA_BROADCAST]) {
            // On a point-to-point link this attribute carries the address of the other end, so it
            // is labelled as the peer.
            printf((ifi->ifi_flags & IFF_POINTOPOINT) ? " peer " : " brd ");
            fputs(link_address_to_text(static_cast<unsigned char *>(RTA_DATA(tb[IFLA_BROADCAST])),
                                       RTA_PAYLOAD(tb[IFLA_BROADCAST]), ifi->ifi_type, text, sizeof(text)),
                  stdout);
        }
    }
    printf("\n");
    return 0;
}

// Fills tb and makes the local and plain address entries stand in for each other, since a message
// may carry just one. Afterwards either both are set or both are null. The caller must have
// checked the message length and must supply IFA_MAX + 1 slots.
static void parse_address_attrs(struct nlmsghdr *m, struct rtattr **tb)
{
    auto *ifa = static_cast<struct ifaddrmsg *>(NLMSG_DATA(m));
    netlink_parse_attrs(tb, IFA_MAX, IFA_RTA(ifa), static_cast<int>(m->nlmsg_len - NLMSG_LENGTH(sizeof(*ifa))));
    if (!tb[IFA_LOCAL])
        tb[IFA_LOCAL] = tb[IFA_ADDRESS];
    if (!tb[IFA_ADDRESS])
        tb[IFA_ADDRESS] = tb[IFA_LOCAL];
}

// The address part of the filter, shared by the listing, the flush and the check for links that
// have nothing to show. The caller must have made sure that the message holds a full ifaddrmsg.
static bool address_passes(struct nlmsghdr *m)
{
    auto *ifa = static_cast<struct ifaddrmsg *>(NLMSG_DATA(m));
    const address_filter &f = addr_filter;
    if (f.family && ifa->ifa_family != f.family)
        return false;
    if (f.ifindex && static_cast<int>(ifa->ifa_index) != f.ifindex)
        return false;
    // The exclusive or leaves the bits that differ and the mask keeps those that matter. Host
    // scope 254 against a wanted 0 is rejected under mask -1 but passes under mask 0.
    if ((ifa->ifa_scope ^ f.scope) & f.scope_mask)
        return false;
    if ((ifa->ifa_flags ^ f.flags) & f.flags_mask)
        return false;
    struct rtattr *tb[IFA_MAX + 1];
    parse_address_attrs(m, tb);
    if (f.label) {
        // An address without a label of its own is matched by the name of its link.
        const char *label = tb[IFA_LABEL] ? static_cast<const char *>(RTA_DATA(tb[IFA_LABEL]))
                                          : link_index_to_name(static_cast<int>(ifa->ifa_index));
        if (fnmatch(f.label, label, 0))
            return false;
    }
    if (f.prefix.family) {
        if (!tb[IFA_LOCAL] || f.prefix.family != ifa->ifa_family)
            return false;
        ip_address_value local {};
        // Copies at most 16 bytes, the size of an IPv6 address. A 4-byte IPv4 address leaves the
        // rest of local zero from its initializer.
        memcpy(local.data, RTA_DATA(tb[IFA_LOCAL]), RTA_PAYLOAD(tb[IFA_LOCAL]) < 16 ? RTA_PAYLOAD(tb[IFA_LOCAL]) : 16);
        // A nonzero result means that the first bitlen bits differ.
        if (ip_prefix_match(&local, &f.prefix, f.prefix.bitlen))
            return false;
    }
    return true;
}

static void print_lifetime(uint32_t value, const char *name)
{
    // The all-ones value is the kernel's way of saying that a lifetime does not run out.
    if (value == 0xffffffffu)
        printf("%s forever", name);
    else
        printf("%s %usec", name, value);
}

// Prints one address if it passes the filter. The caller need not filter first, and the result is
// 0 even for skipped messages. A truncated message ends the program.
static int print_address(struct nlmsghdr *m)
{
    if (m->nlmsg_type != RTM_NEWADDR && m->nlmsg_type != RTM_DELADDR)
        return 0;
    if (m->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifaddrmsg)))
        fatal_error("wrong nlmsg len %d", static_cast<int>(m->nlmsg_len));
    if (!address_passes(m))
        return 0;
    auto *ifa = static_cast<struct ifaddrmsg *>(NLMSG_DATA(m));
    struct rtattr *tb[IFA_MAX + 1];
    parse_address_attrs(m, tb);
    char text[64];
    if (m->nlmsg_type == RTM_DELADDR)
        printf("Deleted ");
    // In oneline mode a listing for inet or inet6 prints no link line, so the address line has to
    // name its link itself.
    if (ip_oneline)
        printf("%u: %s", ifa->ifa_index, link_index_to_name(static_cast<int>(ifa->ifa_index)));
    if (ifa->ifa_family == AF_INET)
        printf("    inet ");
    else if (ifa->ifa_family == AF_INET6)
        printf("    inet6 ");
    else
        printf("    family %d ", ifa->ifa_family);
    // After parse_address_attrs a local address implies a plain one, so IFA_ADDRESS is used below
    // without a null test. The local address must be written out before the peer is converted,
    // because both use the same text buffer.
    if (tb[IFA_LOCAL]) {
        fputs(ip_address_to_text(ifa->ifa_family, RTA_DATA(tb[IFA_LOCAL]), text, sizeof(text)), stdout);
        if (memcmp(RTA_DATA(tb[IFA_ADDRESS]), RTA_DATA(tb[IFA_LOCAL]), 4))
            printf(" peer %s/%d ", ip_address_to_text(ifa->ifa_family, RTA_DATA(tb[IFA_ADDRESS]), text, sizeof(text)),
                   ifa->ifa_prefixlen);
        else
            printf("/%d ", ifa->ifa_prefixlen);
    }
    if (tb[IFA_BROADCAST])
        printf("brd %s ", ip_address_to_text(ifa->ifa_family, RTA_DATA(tb[IFA_BROADCAST]), text, sizeof(text)));
    if (tb[IFA_ANYCAST])
        printf("any %s ", ip_address_to_text(ifa->ifa_family, RTA_DATA(tb[IFA_ANYCAST]), text, sizeof(text)));
    printf("scope %s ", rt_name_to_text(names_scopes, ifa->ifa_scope));
    unsigned flags = ifa->ifa_flags;
    if (flags & IFA_F_SECONDARY)
        printf("secondary ");
    if (flags & IFA_F_TENTATIVE)
        printf("tentative ");
    if (flags & IFA_F_DEPRECATED)
        printf("deprecated ");
    if (!(flags & IFA_F_PERMANENT))
        printf("dynamic ");
    // Removes the bits already put into words, so that only flags without a name are left for the
    // hex output. A permanent address is recognised by the absence of "dynamic".
    flags &= ~(IFA_F_SECONDARY | IFA_F_TENTATIVE | IFA_F_DEPRECATED | IFA_F_PERMANENT);
    if (flags)
        printf("flags %02x ", flags);
    if (tb[IFA_LABEL])
        fputs(static_cast<const char *>(RTA_DATA(tb[IFA_LABEL])), stdout);
    if (tb[IFA_CACHEINFO]) {
        auto *ci = static_cast<struct ifa_cacheinfo *>(RTA_DATA(tb[IFA_CACHEINFO]));
        printf("%c       ", ip_separator);
        print_lifetime(ci->ifa_valid, "valid_lft");
        print_lifetime(ci->ifa_prefered, " preferred_lft");
    }
    printf("\n");
    return 0;
}

// Dump callback for flush_rounds. addr_filter.flush must point at an open batch before the dump
// starts. Addresses that fail the filter are passed over without stopping the dump.
static int flush_address(const struct sockaddr_nl *, struct nlmsghdr *m, void *)
{
    if (m->nlmsg_type != RTM_NEWADDR)
        return 0;
    if (m->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifaddrmsg)))
        fatal_error("wrong nlmsg len %d", static_cast<int>(m->nlmsg_len));
    if (address_passes(m))
        flush_batch_queue(addr_filter.flush, m, RTM_DELADDR);
    return 0;
}

// Returns zero on success, and a nonzero result means that the word is not a known scope.
static int get_scope(const char *word, uint32_t *scope)
{
    return rt_text_to_number(names_scopes, word, scope);
}

// Releases the copies made by store_message and empties the list, so no dangling pointers stay
// behind in it.
static void free_messages(std::vector<struct nlmsghdr *> &list)
{
    for (auto *m : list)
        free(m);
    list.clear();
}

// Parses the filter words, loads the links, then either flushes matching addresses or prints each
// link followed by its addresses. Listing needs two complete dumps because the kernel reports
// links and addresses separately.
static int list_or_flush_addresses(char **argv, bool flush)
{
    static const char keywords[] = "to\0scope\0up\0label\0dev\0";
    enum { kw_to, kw_scope, kw_up, kw_label, kw_dev };
    if (flush) {
        // A bare flush is refused, so removing every address takes at least one explicit argument.
        if (!*argv)
            fatal_error("%s requires an argument", "flush");
        if (ip_preferred_family == AF_PACKET)
            fatal_error("can't flush link addresses");
    }
    memset(&addr_filter, 0, sizeof(addr_filter));
    addr_filter.family = ip_preferred_family;
    const char *device = nullptr;
    for (; *argv; argv++) {
        int kw = index_in_string_list(keywords, *argv);
        if (kw == kw_to) {
            if (!*++argv)
                ip_incomplete_command();
            ip_prefix_get(&addr_filter.prefix, *argv, addr_filter.family);
            if (addr_filter.family == 0)
                addr_filter.family = addr_filter.prefix.family;
        } else if (kw == kw_scope) {
            if (!*++argv)
                ip_incomplete_command();
            uint32_t scope = 0;
            // Assumes an exact match first; the mask is relaxed below if the word turns out to be
            // "all".
            addr_filter.scope_mask = -1;
            if (get_scope(*argv, &scope)) {
                if (strcmp(*argv, "all"))
                    ip_invalid_argument(*argv, "scope");
                // With the mask at 0 this scope value has no influence on the test.
                scope = RT_SCOPE_NOWHERE;
                addr_filter.scope_mask = 0;
            }
            addr_filter.scope = static_cast<int>(scope);
        } else if (kw == kw_up) {
            addr_filter.up = true;
        } else if (kw == kw_label) {
            if (!*++argv)
                ip_incomplete_command();
            addr_filter.label = *argv;
        } else {
            // A word that is no keyword lands here too and is taken as the device, so "show eth0"
            // equals "show dev eth0".
            if (kw == kw_dev && !*++argv)
                ip_incomplete_command();
            if (device)
                ip_duplicate_or_garbage("dev", *argv);
            device = *argv;
        }
    }

    netlink_handle h;
    netlink_open(&h);
    std::vector<struct nlmsghdr *> links, addresses;
    // The links are loaded even for a flush, because storing them also fills the link map. That is
    // why the device name is turned into an index after this dump and not while parsing.
    netlink_dump_request(&h, ip_preferred_family, RTM_GETLINK);
    netlink_dump_filter(&h, store_message, &links);
    if (device)
        addr_filter.ifindex = link_name_to_index(device);

    if (flush) {
        // The batch opens a second netlink handle for the deletes, while h keeps serving the
        // dumps. flush_rounds closes the batch's handle and this function closes h.
        flush_batch batch;
        flush_batch_open(&batch);
        addr_filter.flush = &batch;
        int status = flush_rounds(&h, &batch, addr_filter.family, RTM_GETADDR, flush_address);
        netlink_close(&h);
        free_messages(links);
        return status;
    }

    if (addr_filter.family != AF_PACKET) {
        netlink_dump_request(&h, addr_filter.family, RTM_GETADDR);
        netlink_dump_filter(&h, store_message, &addresses);
    }
    // True for a listing tied to an address family such as inet or inet6, but not for a plain or
    // link listing.
    bool per_family = addr_filter.family && addr_filter.family != AF_PACKET;
    for (auto *lm : links) {
        if (lm->nlmsg_type != RTM_NEWLINK)
            continue;
        int index = static_cast<struct ifinfomsg *>(NLMSG_DATA(lm))->ifi_index;
        // Looks for one address on this link that passes the filter. The answer matters for a
        // family listing, where links without one are skipped.
        bool has_address = false;
        for (auto *am : addresses) {
            if (am->nlmsg_type == RTM_NEWADDR &&
                static_cast<int>(static_cast<struct ifaddrmsg *>(NLMSG_DATA(am))->ifa_index) == index &&
                address_passes(am)) {
                has_address = true;
                break;
            }
        }
        if (per_family && !has_address)
            continue;
        // In a oneline family listing the link line is dropped, since print_address then starts
        // its line with the link's index and name.
        if (!(per_family && ip_oneline) && print_link(lm) < 0)
            fatal_error("dump terminated");
        // A link the link filters drop shows none of its addresses either.
        if ((addr_filter.ifindex && index != addr_filter.ifindex) ||
            (addr_filter.up && !(static_cast<struct ifinfomsg *>(NLMSG_DATA(lm))->ifi_flags & IFF_UP)))
            continue;
        // The match here is by link index alone; print_address applies the remaining filter
        // itself.
        for (auto *am : addresses)
            if (static_cast<int>(static_cast<struct ifaddrmsg *>(NLMSG_DATA(am))->ifa_index) == index)
                print_address(am);
    }
    free_messages(links);
    free_messages(addresses);
    netlink_close(&h);
    return 0;
}

// ---- address add and delete ----

static int modify_address(int cmd, char **argv)
{
    // The order must follow the enum below, as the position of a word is its keyword number.
    static const char keywords[] = "peer\0remote\0broadcast\0brd\0anycast\0scope\0dev\0label\0local\0";
    enum { kw_peer, kw_remote, kw_broadcast, kw_brd, kw_anycast, kw_scope, kw_dev, kw_label, kw_local };
    // buf provides room for the attributes that follow the fixed headers, and sizeof(req) is the
    // limit passed along with them. The zero fill gives unset fields their defaults.
    struct {
        struct nlmsghdr n;
        struct ifaddrmsg ifa;
        char buf[256];
    } req {};
    req.n.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifaddrmsg));
    // Create with exclusive makes adding an address that already exists fail instead of changing
    // the existing one.
    req.n.nlmsg_flags = NLM_F_REQUEST | (cmd == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL : 0);
    req.n.nlmsg_type = static_cast<uint16_t>(cmd);
    req.ifa.ifa_family = static_cast<unsigned char>(ip_preferred_family);
    const char *device = nullptr;
    const char *label = nullptr;
    ip_address_value local {}, peer {};
    bool have_local = false, have_peer = false, have_broadcast = false, have_anycast = false, have_scope = false;
    int brd_bits = 0;  // 1 "+", -1 "-"
    for (; *argv; argv++) {
        int kw = index_in_string_list(keywords, *argv);
        // Each keyword takes a value, so this one check covers the branches below that step to the
        // next word. A bare address gives -1 and needs no value.
        if (kw >= 0 && !argv[1])
            ip_incomplete_command();
        if (kw == kw_peer || kw == kw_remote) {
            argv++;
            if (have_peer)
                ip_duplicate_argument("peer", *argv);
            ip_prefix_get(&peer, *argv, req.ifa.ifa_family);
            // The first address with a known family fixes it for the whole request, and later
            // addresses are parsed against it.
            if (!req.ifa.ifa_family)
                req.ifa.ifa_family = peer.family;
            ip_add_attr(&req.n, sizeof(req), IFA_ADDRESS, peer.data, peer.bytelen);
            req.ifa.ifa_prefixlen = static_cast<unsigned char>(peer.bitlen);
            have_peer = true;
        } else if (kw == kw_broadcast || kw == kw_brd) {
            argv++;
            if (have_broadcast)
                ip_duplicate_argument("broadcast", *argv);
            // The signs are just noted here. The address and prefix length they depend on may come
            // later on the command line.
            if (!strcmp(*argv, "+")) {
                brd_bits = 1;
            } else if (!strcmp(*argv, "-")) {
                brd_bits = -1;
            } else {
                ip_address_value brd;
                ip_address_get(&brd, *argv, req.ifa.ifa_family);
                if (!req.ifa.ifa_family)
                    req.ifa.ifa_family = brd.family;
                ip_add_attr(&req.n, sizeof(req), IFA_BROADCAST, brd.data, brd.bytelen);
            }
            have_broadcast = true;
        } else if (kw == kw_anycast) {
            argv++;
            if (have_anycast)
                ip_duplicate_argument("anycast", *argv);
            ip_address_value any;
            ip_address_get(&any, *argv, req.ifa.ifa_family);
            if (!req.ifa.ifa_family)
                req.ifa.ifa_family = any.family;
            ip_add_attr(&req.n, sizeof(req), IFA_ANYCAST, any.data, any.bytelen);
            have_anycast = true;
        } else if (kw == kw_scope) {
            argv++;
            uint32_t scope;
            if (get_scope(*argv, &scope))
                ip_invalid_argument(*argv, "scope");
            req.ifa.ifa_scope = static_cast<unsigned char>(scope);
            have_scope = true;
        } else if (kw == kw_dev) {
            device = *++argv;
        } else if (kw == kw_label) {
            label = *++argv;
            ip_add_attr(&req.n, sizeof(req), IFA_LABEL, label, static_cast<int>(strlen(label) + 1));
        } else {
            // A word without a keyword is the local address, and "local" merely introduces the
            // same thing.
            if (kw == kw_local)
                argv++;
            if (have_local)
                ip_duplicate_or_garbage("local", *argv);
            ip_prefix_get(&local, *argv, req.ifa.ifa_family);
            if (!req.ifa.ifa_family)
                req.ifa.ifa_family = local.family;
            ip_add_attr(&req.n, sizeof(req), IFA_LOCAL, local.data, local.bytelen);
            have_local = true;
        }
    }
    if (!device)
        fatal_error("need \"dev IFACE\"");
    // A label has to begin with the device name: "eth0:1" goes with eth0, while "eth1:1" is
    // refused.
    if (label && strncmp(device, label, strlen(device)))
        fatal_error("\"dev\" (%s) must match \"label\" (%s)", device, label);
    // Without a peer the plain address equals the local one. A delete leaves it out and goes by
    // what the user gave.
    if (cmd == RTM_NEWADDR && have_local && !have_peer)
        ip_add_attr(&req.n, sizeof(req), IFA_ADDRESS, local.data, local.bytelen);
    if (req.ifa.ifa_prefixlen == 0 && have_local)
        req.ifa.ifa_prefixlen = static_cast<unsigned char>(local.bitlen);
    if (brd_bits && cmd == RTM_NEWADDR) {
        if (req.ifa.ifa_family != AF_INET)
            fatal_error("broadcast can be set only for IPv4 addresses");
        // A /31 or /32 has no spare host addresses for a broadcast, so the sign is then ignored.
        if (req.ifa.ifa_prefixlen <= 30) {
            uint32_t host = htonl((1u << (32 - req.ifa.ifa_prefixlen)) - 1);
            uint32_t brd = brd_bits > 0 ? (local.data[0] | host) : (local.data[0] & ~host);
            ip_add_attr(&req.n, sizeof(req), IFA_BROADCAST, &brd, 4);
        }
    }
    // An IPv4 loopback address gets host scope unless the user chose a scope.
    if (cmd == RTM_NEWADDR && !have_scope && have_local && local.family == AF_INET &&
        reinterpret_cast<unsigned char *>(local.data)[0] == 127)
        req.ifa.ifa_scope = RT_SCOPE_HOST;
    netlink_handle h;
    netlink_open(&h);
    // Must precede the name lookup on the next line, which needs the links to be known.
    link_map_load(&h);
    req.ifa.ifa_index = static_cast<unsigned>(link_name_to_index(device));
    return ip_request_status(&h, &req.n);
}

int ip_do_address(char **argv)
{
    // Positions 2 to 4 are words for listing and 5 is flush. Without a word the result is 2, so a
    // bare command lists.
    int cmd = ip_command_index(&argv, "add\0delete\0list\0show\0lst\0flush\0", 2);
    if (cmd == 0)
        return modify_address(RTM_NEWADDR, argv);
    if (cmd == 1)
        return modify_address(RTM_DELADDR, argv);
    return list_or_flush_addresses(argv, cmd == 5);
}

// ---- links ----

static int modify_link(int cmd, char **argv)
{
    static const char keywords[] = "link\0name\0type\0dev\0";
    enum { kw_link, kw_name, kw_type, kw_dev };
    struct {
        struct nlmsghdr n;
        struct ifinfomsg i;
        char buf[1024];
    } req {};
    req.n.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
    // Exclusive creation makes adding a link whose name is taken fail rather than alter the
    // existing link.
    req.n.nlmsg_flags = NLM_F_REQUEST | (cmd == RTM_NEWLINK ? NLM_F_CREATE | NLM_F_EXCL : 0);
    req.n.nlmsg_type = static_cast<uint16_t>(cmd);
    req.i.ifi_family = static_cast<unsigned char>(ip_preferred_family);
    const char *device = nullptr, *name = nullptr, *type = nullptr, *lower = nullptr;
    for (; *argv; argv++) {
        int kw = index_in_string_list_prefix(keywords, *argv);
        if (kw >= 0 && !argv[1])
            ip_incomplete_command();
        if (kw == kw_link) {
            lower = *++argv;
        } else if (kw == kw_name) {
            name = *++argv;
        } else if (kw == kw_type) {
            type = *++argv;
        } else {
            // The device may be given with "dev" or as a bare word, but only once.
            if (kw == kw_dev) {
                argv++;
                if (device)
                    ip_duplicate_argument("dev", *argv);
            } else if (device) {
                ip_duplicate_or_garbage("dev", *argv);
            }
            device = *argv;
        }
    }
    netlink_handle h;
    netlink_open(&h);
    link_map_load(&h);
    if (type) {
        // Remembers where the next attribute will land, at the aligned end of the message. This
        // must be worked out before ip_add_attr moves that end.
        auto *info = reinterpret_cast<struct rtattr *>(reinterpret_cast<char *>(&req.n) + NLMSG_ALIGN(req.n.nlmsg_len));
        ip_add_attr(&req.n, sizeof(req), IFLA_LINKINFO, nullptr, 0);
        ip_add_attr(&req.n, sizeof(req), IFLA_INFO_KIND, type, static_cast<int>(strlen(type)));
        // The container was added empty, so its length is corrected to reach the end of the
        // message. Otherwise the kernel would see the link kind as a separate attribute and not as
        // nested content.
        info->rta_len = static_cast<unsigned short>(reinterpret_cast<char *>(&req.n) + req.n.nlmsg_len -
                                                    reinterpret_cast<char *>(info));
    }
    // A new link has no index yet, so the device word serves as its name. For a delete the device
    // must exist and is sent as an index.
    if (cmd == RTM_NEWLINK) {
        if (!name)
            name = device;
        if (lower) {
            int index = link_name_to_index(lower);
            ip_add_u32(&req.n, sizeof(req), IFLA_LINK, static_cast<uint32_t>(index));
        }
    } else {
        if (!device) {
            netlink_close(&h);
            return 1;
        }
        req.i.ifi_index = link_name_to_index(device);
    }
    if (name) {
        size_t len = strlen(name);
        // IFNAMSIZ counts the terminating zero, so names of 1 to 15 characters are accepted.
        if (len == 0 || len >= IFNAMSIZ)
            ip_invalid_argument(name, "name");
        ip_add_attr(&req.n, sizeof(req), IFLA_IFNAME, name, static_cast<int>(len + 1));
    }
    return ip_request_status(&h, &req.n);
}

static int on_off(const char *keyword, const char *value)
{
    if (!strcmp(value, "on"))
        return 1;
    if (!strcmp(value, "off"))
        return 0;
    fatal_error("argument of \"%s\" must be \"on\" or \"off\"", keyword);
}

// Interface ioctls do not depend on the socket's address family, so any of the three will do. This
// keeps links configurable on a kernel without IPv4. If none opens, the last call tries IPv4 again
// and reports the failure.
static int ioctl_socket()
{
    static const int families[] = {AF_INET, AF_PACKET, AF_INET6};
    for (int family : families) {
        int fd = socket(family, SOCK_DGRAM, 0);
        if (fd >= 0)
            return fd;
    }
    return socket_or_die(AF_INET, SOCK_DGRAM, 0);
}

// Checks the address text against the link's own hardware type and length before setting it. Both
// are learned by binding a packet socket to the link and reading the bound address back.
static void set_link_address(const char *device, const char *text)
{
    struct ifreq ifr {};
    copy_interface_name(ifr.ifr_name, device);
    int fd = ioctl_socket();
    ioctl_or_die(fd, SIOCGIFINDEX, &ifr, "SIOCGIFINDEX");
    int packet = socket_or_die(AF_PACKET, SOCK_DGRAM, 0);
    struct sockaddr_ll me {};
    me.sll_family = AF_PACKET;
    me.sll_ifindex = ifr.ifr_ifindex;
    me.sll_protocol = htons(0x0060);
    bind_or_die(packet, reinterpret_cast<struct sockaddr *>(&me), sizeof(me));
    // getsockname overwrites me with what the kernel knows, including sll_hatype and sll_halen,
    // which were still zero when binding.
    socklen_t len = sizeof(me);
    if (getsockname(packet, reinterpret_cast<struct sockaddr *>(&me), &len))
        fatal_error_with_errno("getsockname");
    close(packet);
    unsigned char bytes[19];
    int room = me.sll_hatype == 1 ? 14 : 19;
    int got = link_address_from_text(bytes, room, text);
    if (got < 0)
        exit(1);
    // The text must match the link's address length exactly: an Ethernet link expects 6 bytes, so
    // one of 5 is refused.
    if (got != me.sll_halen)
        fatal_error("wrong address (%s) length: expected %d bytes", text, me.sll_halen);
    // The hardware address shares its storage with the interface index read earlier. That is fine
    // here, as the index is already in me and the name in ifr is untouched.
    ifr.ifr_hwaddr.sa_family = me.sll_hatype;
    memcpy(ifr.ifr_hwaddr.sa_data, bytes, got < 14 ? got : 14);
    ioctl_or_die(fd, SIOCSIFHWADDR, &ifr, "SIOCSIFHWADDR");
    close(fd);
}

static int set_link(char **argv)
{
    // "up" and "down" must stay in front: they take no value, and the check in the loop asks for
    // one from kw_name onwards.
    static const char keywords[] = "up\0down\0name\0mtu\0qlen\0multicast\0arp\0address\0dev\0";
    enum { kw_up, kw_down, kw_name, kw_mtu, kw_qlen, kw_multicast, kw_arp, kw_address, kw_dev };
    const char *device = nullptr, *new_name = nullptr, *address = nullptr;
    // -1 marks a value that was not given, and is also how a repeated keyword is noticed.
    int mtu = -1, qlen = -1;
    // mask collects the bits to change and flags their new values. For "up down" the last word
    // wins, since both work on the same bit.
    unsigned mask = 0, flags = 0;
    for (; *argv; argv++) {
        int kw = index_in_string_list_prefix(keywords, *argv);
        if (kw >= kw_name && !argv[1])
            ip_incomplete_command();
        switch (kw) {
        case kw_up:
            mask |= IFF_UP;
            flags |= IFF_UP;
            break;
        case kw_down:
            mask |= IFF_UP;
            flags &= ~IFF_UP;
            break;
        case kw_name:
            new_name = *++argv;
            break;
        case kw_mtu:
            argv++;
            if (mtu != -1)
                ip_duplicate_argument("mtu", *argv);
            mtu = static_cast<int>(ip_number_arg(*argv, "mtu"));
            break;
        case kw_qlen:
            argv++;
            if (qlen != -1)
                ip_duplicate_argument("qlen", *argv);
            qlen = static_cast<int>(ip_number_arg(*argv, "qlen"));
            break;
        case kw_multicast:
        case kw_arp: {
            argv++;
            // The arp switch works on an inverted bit. "arp off" makes both comparisons below
            // false, hence equal, and sets IFF_NOARP; "arp on" clears it. For multicast, "on" sets
            // the bit and "off" clears it.
            unsigned bit = kw == kw_multicast ? IFF_MULTICAST : IFF_NOARP;
            int on = on_off(kw == kw_multicast ? "multicast" : "arp", *argv);
            mask |= bit;
            // arp on clears NOARP.
            if ((kw == kw_multicast) == (on == 1))
                flags |= bit;
            else
                flags &= ~bit;
            break;
        }
        case kw_address:
            address = *++argv;
            break;
        default:
            if (kw == kw_dev)
                argv++;
            if (device)
                ip_duplicate_or_garbage("dev", *argv);
            device = *argv;
        }
    }
    if (!device)
        fatal_error("%s requires an argument", "\"dev\"");
    if (strlen(device) >= IFNAMSIZ)
        fatal_error("can't find device '%s'", device);
    if (new_name && (!*new_name || strlen(new_name) >= IFNAMSIZ))
        ip_invalid_argument(new_name, "name");
    // The address is set first, while the link still has its old name and before the flags change.
    // "address X up" thus brings the link up with the new address.
    if (address)
        set_link_address(device, address);
    int fd = ioctl_socket();
    struct ifreq ifr {};
    copy_interface_name(ifr.ifr_name, device);
    // Renaming comes before the flag change, so "name X up" renames the link while it is still
    // down. A rename to the same name is skipped.
    if (new_name && strcmp(device, new_name)) {
        copy_interface_name(ifr.ifr_newname, new_name);
        ioctl_or_die(fd, SIOCSIFNAME, &ifr, "SIOCSIFNAME");
        // After the rename the old name no longer finds the link, so the request is rebuilt for
        // the changes that follow.
        memset(&ifr, 0, sizeof(ifr));
        copy_interface_name(ifr.ifr_name, new_name);
    }
    if (qlen != -1) {
        ifr.ifr_qlen = qlen;
        ioctl_or_die(fd, SIOCSIFTXQLEN, &ifr, "SIOCSIFTXQLEN");
    }
    if (mtu != -1) {
        ifr.ifr_mtu = mtu;
        ioctl_or_die(fd, SIOCSIFMTU, &ifr, "SIOCSIFMTU");
    }
    if (mask) {
        // The current flags are read first so that bits outside the mask survive.
        ioctl_or_die(fd, SIOCGIFFLAGS, &ifr, "SIOCGIFFLAGS");
        // ifr_flags is a signed short; the cast keeps its top bit from spreading into the upper
        // half of current.
        unsigned current = static_cast<unsigned short>(ifr.ifr_flags);
        if ((current ^ flags) & mask) {
            // From flags 0x1043, "down arp off" has mask 0x81 and flags 0x80. Clearing the masked
            // bits gives 0x1042 and adding the new ones gives 0x10c2. If nothing differs, the call
            // is skipped.
            ifr.ifr_flags = static_cast<short>((current & ~mask) | (flags & mask));
            ioctl_or_die(fd, SIOCSIFFLAGS, &ifr, "SIOCSIFFLAGS");
        }
    }
    close(fd);
    return 0;
}

int ip_do_link(char **argv)
{
    int cmd = ip_command_index(&argv, "add\0delete\0set\0show\0lst\0list\0", 3);
    if (cmd == 0)
        return modify_link(RTM_NEWLINK, argv);
    if (cmd == 1)
        return modify_link(RTM_DELLINK, argv);
    if (cmd == 2)
        return set_link(argv);
    // Forces a pure link listing, so no addresses are fetched and a family chosen by an option is
    // overridden.
    ip_preferred_family = AF_PACKET;
    return list_or_flush_addresses(argv, false);
}

// ---- the front end ----

static char **common_options(char **argv)
{
    // The digits are separate literals because "\0" directly followed by 4 or 6 would be read as
    // one octal escape. The order matters, as the last three entries index family_numbers.
    static const char options[] = "oneline\0family\0" "4\0" "6\0" "0\0";
    static const char families[] = "inet\0inet6\0link\0";
    static const int family_numbers[] = {AF_INET, AF_INET6, AF_PACKET};
    for (; *argv && argv[0][0] == '-'; argv++) {
        // One leading dash is skipped here and a second one below, so "-family" and "--family"
        // mean the same.
        const char *opt = *argv + 1;
        if (!strcmp(*argv, "--")) {
            argv++;
            break;
        }
        if (*opt == '-')
            opt++;
        int i = index_in_string_list_prefix(options, opt);
        if (i < 0)
            show_applet_usage_and_exit();
        if (i == 0) {
            ip_oneline = true;
            ip_separator = '\\';
        } else if (i == 1) {
            if (!*++argv)
                show_applet_usage_and_exit();
            int f = index_in_string_list(families, *argv);
            if (f < 0)
                ip_invalid_argument(*argv, "protocol family");
            ip_preferred_family = family_numbers[f];
        } else {
            // Option "6" is entry 3 and picks family_numbers[1], AF_INET6. Likewise "4" picks
            // AF_INET and "0" picks AF_PACKET.
            ip_preferred_family = family_numbers[i - 2];
        }
    }
    return argv;
}

// Runs one object for an applet of its own, where options directly follow the applet name and no
// object word is expected. The object's return value becomes the exit status.
int ip_run_object(int (*object)(char **), char **argv)
{
    int status = object(common_options(argv + 1));
    exit_after_stdout_flush(status);
}

int applet_ip(int, char **argv)
{
    // Parallel to the handlers table below: an alias such as "tunl" needs its own entry there, so
    // both must change together.
    static const char objects[] = "address\0route\0r\0link\0rule\0tunnel\0tunl\0";
    argv = common_options(argv + 1);
    // A missing object gives -1 just like an unknown one, and both end in the usage text.
    int i = *argv ? index_in_string_list_prefix(objects, *argv) : -1;
    if (i < 0)
        show_applet_usage_and_exit();
    static int (*const handlers[])(char **) = {ip_do_address, ip_do_route, ip_do_route, ip_do_link,
                                               ip_do_rule,    ip_do_tunnel, ip_do_tunnel};
    // The extra step skips the object word, so the handler starts at its own command.
    exit_after_stdout_flush(handlers[i](argv + 1));
}

int applet_ipaddr(int, char **argv)
{
    return ip_run_object(ip_do_address, argv);
}

int applet_iplink(int, char **argv)
{
    return ip_run_object(ip_do_link, argv);
}
