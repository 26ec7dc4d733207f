// ip route and ip rule.
#include "net/ip.h"

#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <linux/fib_rules.h>
#include <net/if.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Builds rtnetlink requests for routes and policy rules from command words, and prints or
// bulk-deletes what the kernel sends back. ip_do_route and ip_do_rule pick a command; the modify
// functions parse words into one route_request and send it, while listing dumps messages through
// print_route or print_rule. Route selection goes through the shared route_filter_state:
// list_or_flush_routes and get_route must reset it and fill it before print_route runs, because
// the callback reads its filters from there. Names of interfaces can be resolved only after the
// socket is open and the link map loaded.
struct route_filter {
    int table;  // 254 main, 0 every table, -1 the routing cache
    int iif, oif;
    int protocol;  // -1 any
    ip_address_value via, root_dst, match_dst, root_src, match_src;
    bool show_table_filtered;  // false for get: its answer is printed whatever the table
    flush_batch *flush;
};
static route_filter route_filter_state;

// One contiguous request: the netlink header, the fixed route header, then room for attributes.
// The add-attribute helpers are given sizeof(req) as the limit, so nothing may be placed between
// these fields.
struct route_request {
    struct nlmsghdr n;
    struct rtmsg r;
    char buf[1024];
};

// The table field in rtmsg is one byte, so a table such as 1000 fits only in the 32-bit RTA_TABLE
// attribute. That attribute therefore wins whenever it is present.
static int route_table_of(const struct rtmsg *r, struct rtattr **tb)
{
    if (tb[RTA_TABLE])
        return static_cast<int>(*static_cast<uint32_t *>(RTA_DATA(tb[RTA_TABLE])));
    return r->rtm_table;
}

// Turns a route attribute into a value the prefix tests can compare. A missing attribute gives an
// all-zero address, which together with a bit length of 0 stands for the default route. bytelen
// stays 0, since the comparisons here use only family, data and bitlen.
static void attr_address(ip_address_value *v, const struct rtattr *a, int family, int bits)
{
    memset(v, 0, sizeof(*v));
    v->family = static_cast<uint8_t>(family);
    // The copy is capped at 16 bytes, the size of data, whatever payload length the attribute
    // claims.
    if (a)
        memcpy(v->data, RTA_DATA(a), RTA_PAYLOAD(a) < 16 ? RTA_PAYLOAD(a) : 16);
    v->bitlen = static_cast<int16_t>(bits);
}

// The prefix filters: root keeps what lies inside, match what contains the address.
static bool prefix_passes(const ip_address_value &root, const ip_address_value &match, const ip_address_value &route,
                          int family)
{
    if (root.family) {
        if (root.family != family || route.bitlen < root.bitlen || ip_prefix_match(&route, &root, root.bitlen))
            return false;
    }
    if (match.family) {
        if (match.family != family || (match.bitlen >= 0 && match.bitlen < route.bitlen) ||
            ip_prefix_match(&route, &match, route.bitlen))
            return false;
    }
    return true;
}

// Decides whether print_route handles a message, using the filter left by the current command. An
// unset filter field passes everything; a set one requires the route to carry the attribute, so a
// route without it is dropped.
static bool route_passes(struct rtmsg *r, struct rtattr **tb)
{
    const route_filter &f = route_filter_state;
    bool cloned = r->rtm_flags & RTM_F_CLONED;
    if (f.show_table_filtered && f.table) {
        // Cache entries are recognised by RTM_F_CLONED and not by table number. Asking for a real
        // table therefore also has to exclude cloned entries, which may carry that same number.
        if (f.table == -1) {
            if (!cloned)
                return false;
        } else if (cloned || route_table_of(r, tb) != f.table) {
            return false;
        }
    }
    if (f.protocol >= 0 && r->rtm_protocol != f.protocol)
        return false;
    ip_address_value dst, src;
    attr_address(&dst, tb[RTA_DST], r->rtm_family, r->rtm_dst_len);
    attr_address(&src, tb[RTA_SRC], r->rtm_family, r->rtm_src_len);
    if (!prefix_passes(f.root_dst, f.match_dst, dst, r->rtm_family) ||
        !prefix_passes(f.root_src, f.match_src, src, r->rtm_family))
        return false;
    if (f.oif && (!tb[RTA_OIF] || *static_cast<int *>(RTA_DATA(tb[RTA_OIF])) != f.oif))
        return false;
    if (f.iif && (!tb[RTA_IIF] || *static_cast<int *>(RTA_DATA(tb[RTA_IIF])) != f.iif))
        return false;
    if (f.via.family) {
        ip_address_value gw;
        attr_address(&gw, tb[RTA_GATEWAY], r->rtm_family, 0);
        if (!tb[RTA_GATEWAY] || f.via.family != r->rtm_family || ip_prefix_match(&gw, &f.via, f.via.bitlen))
            return false;
    }
    return true;
}

// Gives the divisor that turns rta_expires into seconds. The value is worked out once and kept in
// the static; 0 means not yet computed.
static unsigned psched_tick_rate()
{
    static unsigned rate;
    if (rate)
        return rate;
    // The system clock tick is the fallback and stays in force if /proc/net/psched cannot be
    // opened or does not hold the expected fields.
    rate = static_cast<unsigned>(sysconf(_SC_CLK_TCK));
    FILE *fp = fopen("/proc/net/psched", "r");
    if (fp) {
        unsigned first, second;
        // The first two hexadecimal fields are skipped and not counted by fscanf, so success is 2.
        // The fourth field is used as a rate only when the third equals 1000000.
        if (fscanf(fp, "%*08x%*08x%08x%08x", &first, &second) == 2 && first == 1000000)
            rate = second;
        fclose(fp);
    }
    return rate;
}

// Handles one route message, either as a dump callback or called directly by get_route with a null
// sender. Depending on route_filter_state.flush it prints a line or queues a deletion. Skipped
// messages return 0, the same as printed ones.
static int print_route(const struct sockaddr_nl *, struct nlmsghdr *m, void *)
{
    if (m->nlmsg_type != RTM_NEWROUTE && m->nlmsg_type != RTM_DELROUTE) {
        fprintf(stderr, "Not a route: %08x %08x %08x\n", m->nlmsg_len, m->nlmsg_type, m->nlmsg_flags);
        return 0;
    }
    if (route_filter_state.flush && m->nlmsg_type != RTM_NEWROUTE)
        return 0;
    // The length must cover the route header before the header is read; it also keeps the
    // attribute length computed below from wrapping under zero.
    if (m->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg)))
        fatal_error("wrong nlmsg len %d", static_cast<int>(m->nlmsg_len));
    auto *r = static_cast<struct rtmsg *>(NLMSG_DATA(m));
    // For other families -1 can equal no prefix length, so their addresses are printed with an
    // explicit length.
    int host_len = r->rtm_family == AF_INET ? 32 : r->rtm_family == AF_INET6 ? 128 : -1;
    struct rtattr *tb[RTA_MAX + 1];
    netlink_parse_attrs(tb, RTA_MAX, RTM_RTA(r), static_cast<int>(m->nlmsg_len - NLMSG_LENGTH(sizeof(*r))));
    if (!route_passes(r, tb))
        return 0;
    // In a flush, the matching route's own message is queued as an RTM_DELROUTE. IPv6 unreachable
    // routes with metric 0xffffffff are left out of the batch.
    if (route_filter_state.flush) {
        if (r->rtm_family == AF_INET6 && r->rtm_type == RTN_UNREACHABLE && tb[RTA_PRIORITY] &&
            *static_cast<uint32_t *>(RTA_DATA(tb[RTA_PRIORITY])) == 0xffffffffu)
            return 0;
        flush_batch_queue(route_filter_state.flush, m, RTM_DELROUTE);
        return 0;
    }
    char text[64];
    if (m->nlmsg_type == RTM_DELROUTE)
        printf("Deleted ");
    if (r->rtm_type != RTN_UNICAST)
        printf("%s ", route_type_to_text(r->rtm_type));
    if (tb[RTA_DST]) {
        const char *dst = ip_address_to_text(r->rtm_family, RTA_DATA(tb[RTA_DST]), text, sizeof(text));
        if (r->rtm_dst_len == host_len)
            printf("%s ", dst);
        else
            printf("%s/%u ", dst, r->rtm_dst_len);
    } else if (r->rtm_dst_len) {
        printf("0/%d ", r->rtm_dst_len);
    } else {
        printf("default ");
    }
    if (tb[RTA_SRC]) {
        const char *src = ip_address_to_text(r->rtm_family, RTA_DATA(tb[RTA_SRC]), text, sizeof(text));
        if (r->rtm_src_len == host_len)
            printf("from %s ", src);
        else
            printf("from %s/%u ", src, r->rtm_src_len);
    } else if (r->rtm_src_len) {
        printf("from 0/%u ", r->rtm_src_len);
    }
    // When the user filtered on one complete gateway address, every printed route has that
    // gateway, so it is left out. A shorter via prefix, such as 24 bits, still prints it because
    // gateways can differ.
    if (tb[RTA_GATEWAY] && route_filter_state.via.bitlen != host_len)
        printf("via %s ", ip_address_to_text(r->rtm_family, RTA_DATA(tb[RTA_GATEWAY]), text, sizeof(text)));
    if (tb[RTA_OIF])
        printf("dev %s ", link_index_to_name(*static_cast<int *>(RTA_DATA(tb[RTA_OIF]))));
    if (tb[RTA_PREFSRC] && host_len != 0)
        printf(" src %s ", ip_address_to_text(r->rtm_family, RTA_DATA(tb[RTA_PREFSRC]), text, sizeof(text)));
    if (tb[RTA_PRIORITY])
        printf(" metric %d ", *static_cast<int *>(RTA_DATA(tb[RTA_PRIORITY])));
    if (r->rtm_family == AF_INET6) {
        if (r->rtm_flags & RTM_F_CLONED)
            printf("%c    cache ", ip_separator);
        if (tb[RTA_CACHEINFO]) {
            auto *ci = static_cast<struct rta_cacheinfo *>(RTA_DATA(tb[RTA_CACHEINFO]));
            // The expiry is in ticks: at a rate of 100, a value of 3000 prints as 30sec. Zero
            // means there is no expiry to show.
            if (ci->rta_expires)
                printf(" expires %dsec", static_cast<int>(ci->rta_expires / psched_tick_rate()));
            if (ci->rta_error)
                printf(" error %d", ci->rta_error);
        }
    }
    // Left out when the listing was filtered by incoming interface, since each line would repeat
    // the same name.
    if (tb[RTA_IIF] && !route_filter_state.iif)
        printf(" iif %s", link_index_to_name(*static_cast<int *>(RTA_DATA(tb[RTA_IIF]))));
    printf("\n");
    return 0;
}

// Words accepted before a destination as its route type. They are matched by prefix, and the full
// word from this list is what goes to route_type_from_text, so "unreach" is looked up as
// "unreachable".
static const char route_type_words[] =
    "local\0nat\0broadcast\0brd\0anycast\0multicast\0prohibit\0unreachable\0blackhole\0xresolve\0unicast\0throw\0";

// The first address with a known family fixes the request's family, and later addresses are parsed
// under it. A family already chosen, by option or by an earlier word, is kept.
static void set_family_from(struct rtmsg *r, const ip_address_value &v)
{
    if (!r->rtm_family)
        r->rtm_family = v.family;
}

// Sends one add, change or delete. Words are parsed first, with attributes appended as they come;
// the device, the metrics and the scope are settled after the loop because they depend on the link
// map or on the words as a whole.
static int modify_route(int cmd, unsigned flags, char **argv)
{
    static const char keywords[] =
        "src\0via\0mtu\0lock\0protocol\0table\0dev\0oif\0to\0metric\0priority\0preference\0";
    // These values are positions in the keyword string above, so both lists must be changed
    // together and in the same order.
    enum { kw_src, kw_via, kw_mtu, kw_lock, kw_protocol, kw_table, kw_dev, kw_oif, kw_to, kw_metric,
           kw_priority, kw_preference };
    route_request req {};
    req.n.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
    req.n.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    req.n.nlmsg_type = static_cast<uint16_t>(cmd);
    req.r.rtm_family = static_cast<unsigned char>(ip_preferred_family);
    req.r.rtm_table = RT_TABLE_MAIN;
    // For a delete, scope "nowhere" together with zero type and protocol leaves those properties
    // open, so the route can be found by destination alone. The defaults below are filled in only
    // for the other commands.
    req.r.rtm_scope = RT_SCOPE_NOWHERE;
    if (cmd != RTM_DELROUTE) {
        req.r.rtm_scope = RT_SCOPE_UNIVERSE;
        req.r.rtm_protocol = RTPROT_BOOT;
        req.r.rtm_type = RTN_UNICAST;
    }
    // The route metrics form a nested attribute, built here separately while other attributes are
    // appended to the request. It starts as a bare header with no payload, which is how the code
    // after the loop can tell that nothing was added.
    char metrics_buf[64];
    auto *metrics = reinterpret_cast<struct rtattr *>(metrics_buf);
    metrics->rta_type = RTA_METRICS;
    metrics->rta_len = RTA_LENGTH(0);
    uint32_t lock = 0;
    bool have_gateway = false, have_dst = false;
    const char *device = nullptr;
    for (; *argv; argv++) {
        int kw = index_in_string_list_prefix(keywords, *argv);
        // "to" is exempt because its branch checks for a missing value itself. A word that is no
        // keyword has index -1 and is taken as the destination, so it needs no follower.
        if (kw >= 0 && kw != kw_to && !argv[1])
            ip_incomplete_command();
        if (kw == kw_src) {
            ip_address_value v;
            ip_address_get(&v, *++argv, req.r.rtm_family);
            set_family_from(&req.r, v);
            ip_add_attr(&req.n, sizeof(req), RTA_PREFSRC, v.data, v.bytelen);
        } else if (kw == kw_via) {
            ip_address_value v;
            ip_address_get(&v, *++argv, req.r.rtm_family);
            set_family_from(&req.r, v);
            ip_add_attr(&req.n, sizeof(req), RTA_GATEWAY, v.data, v.bytelen);
            have_gateway = true;
        } else if (kw == kw_mtu) {
            argv++;
            if (!strcmp(*argv, "lock")) {
                // The lock is a bit mask indexed by metric number: RTAX_MTU is 2, so "mtu lock
                // 1400" sets the value 4. The check above the branches proved only that "lock"
                // exists, hence the second check for the number.
                lock |= 1u << RTAX_MTU;
                if (!*++argv)
                    ip_incomplete_command();
            }
            ip_add_nested_u32(metrics, sizeof(metrics_buf), RTAX_MTU, ip_number_arg(*argv, "mtu"));
        } else if (kw == kw_protocol) {
            uint32_t proto;
            if (rt_text_to_number(names_protos, *++argv, &proto))
                ip_invalid_argument(*argv, "protocol");
            req.r.rtm_protocol = static_cast<unsigned char>(proto);
        } else if (kw == kw_table) {
            uint32_t table;
            if (rt_text_to_number(names_tables, *++argv, &table))
                ip_invalid_argument(*argv, "table");
            req.r.rtm_table = static_cast<unsigned char>(table);
        } else if (kw == kw_dev || kw == kw_oif) {
            device = *++argv;
        } else if (kw == kw_metric || kw == kw_priority || kw == kw_preference) {
            uint32_t metric = ip_number_arg(*++argv, "metric");
            ip_add_u32(&req.n, sizeof(req), RTA_PRIORITY, metric);
        } else {
            if (kw == kw_to && !*++argv)
                ip_incomplete_command();
            int type;
            // An optional type word may come before the destination, with or without "to". Words
            // that begin with a digit are taken straight as addresses; a recognised type must be
            // followed by the prefix it applies to.
            if (!isdigit(static_cast<unsigned char>(**argv)) && index_in_string_list_prefix(route_type_words, *argv) >= 0 &&
                route_type_from_text(string_list_item(route_type_words, index_in_string_list_prefix(route_type_words, *argv)),
                                     &type) == 0) {
                req.r.rtm_type = static_cast<unsigned char>(type);
                if (!*++argv)
                    ip_incomplete_command();
            }
            if (have_dst)
                ip_duplicate_or_garbage("to", *argv);
            ip_address_value dst;
            ip_prefix_get(&dst, *argv, req.r.rtm_family);
            set_family_from(&req.r, dst);
            req.r.rtm_dst_len = static_cast<unsigned char>(dst.bitlen);
            // A destination without address bytes adds no RTA_DST. With a prefix length of 0 that
            // describes the default route, the same form print_route shows as "default".
            if (dst.bytelen)
                ip_add_attr(&req.n, sizeof(req), RTA_DST, dst.data, dst.bytelen);
            have_dst = true;
        }
    }
    netlink_handle h;
    netlink_open(&h);
    if (device) {
        // The map has to be loaded before the name is looked up; an unknown device ends the applet
        // here, before anything is changed.
        link_map_load(&h);
        ip_add_u32(&req.n, sizeof(req), RTA_OIF, static_cast<uint32_t>(link_name_to_index(device)));
    }
    // The lock mask is appended last, once all words have contributed to it. Then the payload
    // alone is copied, because ip_add_attr writes a new RTA_METRICS header.
    if (metrics->rta_len > RTA_LENGTH(0) || lock) {
        if (lock)
            ip_add_nested_u32(metrics, sizeof(metrics_buf), RTAX_LOCK, lock);
        ip_add_attr(&req.n, sizeof(req), RTA_METRICS, RTA_DATA(metrics), RTA_PAYLOAD(metrics));
    }
    int type = req.r.rtm_type;
    if (type == RTN_LOCAL || type == RTN_NAT)
        req.r.rtm_scope = RT_SCOPE_HOST;
    else if (type == RTN_BROADCAST || type == RTN_ANYCAST || type == RTN_MULTICAST)
        req.r.rtm_scope = RT_SCOPE_LINK;
    else if (type == RTN_UNICAST || type == RTN_UNSPEC) {
        if (cmd == RTM_DELROUTE)
            req.r.rtm_scope = RT_SCOPE_NOWHERE;
        else if (!have_gateway)
            req.r.rtm_scope = RT_SCOPE_LINK;
    }
    // Reached when no address settled the family, as with "add default dev eth0"; such a route is
    // taken as IPv4.
    if (!req.r.rtm_family)
        req.r.rtm_family = AF_INET;
    return ip_request_status(&h, &req.n);
}

// "all" as a destination means no destination filter at all.
static void prefix_filter(char *word, ip_address_value *root, ip_address_value *match, int family)
{
    if (!strcmp(word, "all")) {
        memset(root, 0, sizeof(*root));
        memset(match, 0, sizeof(*match));
        return;
    }
    ip_prefix_get(root, word, family);
    *match = *root;
}

// Parses the filter words into route_filter_state, then runs a dump with print_route as the
// callback. Listing and flushing differ only in what that callback does with a matching route, so
// both select by the same rules.
static int list_or_flush_routes(char **argv, bool flush)
{
    static const char keywords[] =
        "protocol\0dev\0oif\0iif\0via\0table\0cache\0from\0to\0all\0root\0match\0exact\0main\0";
    enum { kw_protocol, kw_dev, kw_oif, kw_iif, kw_via, kw_table, kw_cache, kw_from, kw_to, kw_all, kw_root,
           kw_match, kw_exact, kw_main };
    static const char modes[] = "root\0match\0exact\0";
    // An empty filter would select the whole main table, so a flush has to name something.
    if (flush && !*argv)
        fatal_error("%s requires an argument", "\"ip route flush\"");
    route_filter &f = route_filter_state;
    memset(&f, 0, sizeof(f));
    f.table = RT_TABLE_MAIN;
    f.protocol = -1;
    f.show_table_filtered = true;
    // -1 marks a match length as not given, which prefix_passes reads as no upper limit. The
    // family, left 0 by the memset, keeps both filters off until a word sets them.
    f.match_dst.bitlen = f.match_src.bitlen = -1;
    int family = ip_preferred_family;
    const char *odev = nullptr, *idev = nullptr;
    for (; *argv; argv++) {
        int kw = index_in_string_list_prefix(keywords, *argv);
        bool takes_value = kw == kw_protocol || kw == kw_dev || kw == kw_oif || kw == kw_iif || kw == kw_via ||
                           kw == kw_table || kw == kw_from || kw == kw_to;
        if (takes_value && !argv[1])
            ip_incomplete_command();
        if (kw == kw_protocol) {
            uint32_t proto;
            argv++;
            if (!strcmp(*argv, "all"))
                f.protocol = -1;
            else if (rt_text_to_number(names_protos, *argv, &proto))
                ip_invalid_argument(*argv, "protocol");
            else
                f.protocol = static_cast<int>(proto);
        } else if (kw == kw_dev || kw == kw_oif) {
            odev = *++argv;
        } else if (kw == kw_iif) {
            idev = *++argv;
        } else if (kw == kw_via) {
            ip_prefix_get(&f.via, *++argv, family);
            if (!family)
                family = f.via.family;
        } else if (kw == kw_table) {
            argv++;
            uint32_t table;
            if (!strcmp(*argv, "cache"))
                f.table = -1;
            else if (!strcmp(*argv, "all"))
                f.table = 0;
            else if (!strcmp(*argv, "main"))
                f.table = RT_TABLE_MAIN;
            else if (rt_text_to_number(names_tables, *argv, &table))
                ip_invalid_argument(*argv, "table");
            else
                f.table = static_cast<int>(table);
        } else if (kw == kw_cache) {
            f.table = -1;
        } else if (kw == kw_main) {
            f.table = RT_TABLE_MAIN;
        } else {
            // Everything that is not handled above selects by prefix: "from" applies to the
            // source, and "to" or a bare word to the destination. Bare "root", "match" and "exact"
            // are not skipped here, because the mode lookup below reads the same word.
            bool source = kw == kw_from;
            ip_address_value *root = source ? &f.root_src : &f.root_dst;
            ip_address_value *match = source ? &f.match_src : &f.match_dst;
            if (kw == kw_from || kw == kw_to)
                argv++;
            int mode = index_in_string_list(modes, *argv);
            if (mode >= 0 && !*++argv)
                ip_incomplete_command();
            if (mode == 0) {
                ip_prefix_get(root, *argv, family);
            } else if (mode == 1) {
                ip_prefix_get(match, *argv, family);
            } else {
                prefix_filter(*argv, root, match, family);
            }
            if (!family)
                family = root->family ? root->family : match->family;
            // "default" without a family names the IPv4 default route, not every route.
            if (strcmp(*argv, "all") && !root->family && !match->family) {
                if (!family)
                    family = AF_INET;
                (mode == 1 ? match : root)->family = static_cast<uint8_t>(family);
                if (mode < 0 || mode == 2)
                    match->family = static_cast<uint8_t>(family);
            }
        }
    }
    // Only "table all" may keep the family open and so dump routes of more than one family; every
    // other listing falls back to IPv4.
    if (!family && f.table != 0)
        family = AF_INET;
    netlink_handle h;
    netlink_open(&h);
    // Needed before the name lookups here, and also by print_route, which turns interface indexes
    // back into names.
    link_map_load(&h);
    if (odev)
        f.oif = link_name_to_index(odev);
    if (idev)
        f.iif = link_name_to_index(idev);

    if (flush) {
        // The IPv4 cache is cleared by one write to /proc instead of route by route, so for
        // AF_INET the work ends here. IPv6 goes on to the ordinary batch with the cache filter
        // still set.
        if (f.table == -1 && family != AF_INET6) {
            int fd = open_or_report("/proc/sys/net/ipv4/route/flush", O_WRONLY);
            if (fd >= 0) {
                if (write(fd, "-1", 2) != 2)
                    report_error_with_errno("can't flush routing cache");
                close(fd);
            }
            if (family == AF_INET) {
                netlink_close(&h);
                return 0;
            }
        }
        flush_batch batch;
        flush_batch_open(&batch);
        // Switches print_route from printing to queuing. The pointer refers to a local, so it is
        // valid only until this function returns; the memset at the start of each listing or get
        // clears it before the callback runs again.
        f.flush = &batch;
        int status = flush_rounds(&h, &batch, family, RTM_GETROUTE, print_route);
        netlink_close(&h);
        return status;
    }
    // A cache dump needs RTM_F_CLONED in the route header, and netlink_dump_request takes only a
    // family and a type, so the request is put together by hand.
    if (f.table == -1) {
        struct {
            struct nlmsghdr n;
            struct rtmsg r;
        } req {};
        req.n.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
        req.n.nlmsg_type = RTM_GETROUTE;
        req.n.nlmsg_flags = NLM_F_ROOT | NLM_F_REQUEST;
        // The new sequence number goes into the message and into both counters of the handle, as
        // the reader below is given only the handle to tell which dump it is reading.
        req.n.nlmsg_seq = h.dump_seq = ++h.seq;
        req.r.rtm_family = static_cast<unsigned char>(family);
        req.r.rtm_flags = RTM_F_CLONED;
        // A port number of 0, left by the zero initialisation, addresses the kernel itself.
        struct sockaddr_nl kernel {};
        kernel.nl_family = AF_NETLINK;
        if (sendto(h.fd, &req, sizeof(req), 0, reinterpret_cast<struct sockaddr *>(&kernel), sizeof(kernel)) < 0)
            fatal_error_with_errno("can't send dump request");
    } else {
        netlink_dump_request(&h, family, RTM_GETROUTE);
    }
    netlink_dump_filter(&h, print_route, nullptr);
    netlink_close(&h);
    return 0;
}

// Asks the kernel which route it would use for one destination and prints the answer. With
// "connected" and no "from", it asks a second time using the source address from the first answer.
// Returns 2 if either exchange fails.
static int get_route(char **argv)
{
    static const char keywords[] = "from\0iif\0oif\0dev\0notify\0connected\0to\0";
    enum { kw_from, kw_iif, kw_oif, kw_dev, kw_notify, kw_connected, kw_to };
    route_filter &f = route_filter_state;
    // print_route is reused for the answer, so filters must be cleared. show_table_filtered stays
    // false, which lets a cloned answer or one from any table through.
    memset(&f, 0, sizeof(f));
    f.protocol = -1;
    f.match_dst.bitlen = f.match_src.bitlen = -1;
    route_request req {};
    req.n.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
    req.n.nlmsg_flags = NLM_F_REQUEST;
    req.n.nlmsg_type = RTM_GETROUTE;
    req.r.rtm_family = static_cast<unsigned char>(ip_preferred_family);
    const char *idev = nullptr, *odev = nullptr;
    bool connected = false, have_from = false;
    for (; *argv; argv++) {
        // Keywords must be written in full here, unlike in the other route commands; any other
        // word is parsed as the destination.
        int kw = index_in_string_list(keywords, *argv);
        if ((kw == kw_from || kw == kw_iif || kw == kw_oif || kw == kw_dev || kw == kw_to) && !argv[1])
            ip_incomplete_command();
        if (kw == kw_from) {
            ip_address_value v;
            ip_prefix_get(&v, *++argv, req.r.rtm_family);
            set_family_from(&req.r, v);
            if (v.bytelen)
                ip_add_attr(&req.n, sizeof(req), RTA_SRC, v.data, v.bytelen);
            req.r.rtm_src_len = static_cast<unsigned char>(v.bitlen);
            have_from = true;
        } else if (kw == kw_iif) {
            idev = *++argv;
        } else if (kw == kw_oif || kw == kw_dev) {
            odev = *++argv;
        } else if (kw == kw_notify) {
            req.r.rtm_flags |= RTM_F_NOTIFY;
        } else if (kw == kw_connected) {
            connected = true;
        } else {
            if (kw == kw_to)
                argv++;
            ip_address_value v;
            ip_prefix_get(&v, *argv, req.r.rtm_family);
            set_family_from(&req.r, v);
            if (v.bytelen)
                ip_add_attr(&req.n, sizeof(req), RTA_DST, v.data, v.bytelen);
            req.r.rtm_dst_len = static_cast<unsigned char>(v.bitlen);
        }
    }
    // Length 0 covers both a missing destination and one like "default", neither of which names an
    // address to look up.
    if (req.r.rtm_dst_len == 0)
        fatal_error("need at least destination address");
    if (!req.r.rtm_family)
        req.r.rtm_family = AF_INET;
    netlink_handle h;
    netlink_open(&h);
    link_map_load(&h);
    if (idev)
        ip_add_u32(&req.n, sizeof(req), RTA_IIF, static_cast<uint32_t>(link_name_to_index(idev)));
    if (odev)
        ip_add_u32(&req.n, sizeof(req), RTA_OIF, static_cast<uint32_t>(link_name_to_index(odev)));
    // At least as large as the 8 KiB netlink_transact may store. The buffer is used again below as
    // both second request and second answer, and each exit frees it.
    auto *answer = static_cast<struct nlmsghdr *>(malloc_or_die(netlink_buffer_size));
    if (netlink_transact(&h, &req.n, answer) < 0) {
        netlink_close(&h);
        free(answer);
        return 2;
    }
    if (connected && !have_from) {
        auto *r = static_cast<struct rtmsg *>(NLMSG_DATA(answer));
        if (answer->nlmsg_type != RTM_NEWROUTE)
            fatal_error("not a route?");
        // Computed as signed so that a message too short for the route header gives a negative
        // number, which is caught before the attributes are parsed.
        int len = static_cast<int>(answer->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(*r)));
        if (len < 0)
            fatal_error("wrong len %d", len);
        struct rtattr *tb[RTA_MAX + 1];
        netlink_parse_attrs(tb, RTA_MAX, RTM_RTA(r), len);
        // The preferred source becomes the query's source by renaming the attribute in place. Its
        // length follows from the payload: 4 bytes give 32 bits, 16 bytes give 128.
        if (tb[RTA_PREFSRC]) {
            tb[RTA_PREFSRC]->rta_type = RTA_SRC;
            r->rtm_src_len = static_cast<unsigned char>(8 * RTA_PAYLOAD(tb[RTA_PREFSRC]));
        } else if (!tb[RTA_SRC]) {
            fatal_error("can't connect the route");
        }
        // Interfaces the user did not name, and the gateway in any case, are results of the first
        // lookup and not conditions for the second. Setting their type to 0 withdraws them without
        // moving the attributes after them.
        if (!odev && tb[RTA_OIF])
            tb[RTA_OIF]->rta_type = 0;
        if (tb[RTA_GATEWAY])
            tb[RTA_GATEWAY]->rta_type = 0;
        if (!idev && tb[RTA_IIF])
            tb[RTA_IIF]->rta_type = 0;
        // The answer is turned into a request where it lies, keeping its remaining attributes. The
        // second reply then overwrites it, so the pointers in tb are of no use after this call.
        answer->nlmsg_type = RTM_GETROUTE;
        answer->nlmsg_flags = NLM_F_REQUEST;
        if (netlink_transact(&h, answer, answer) < 0) {
            netlink_close(&h);
            free(answer);
            return 2;
        }
    }
    print_route(nullptr, answer, nullptr);
    free(answer);
    netlink_close(&h);
    return 0;
}

// Picks the route command by prefix, so "del" works for "delete". Without any word it lists the
// main table.
int ip_do_route(char **argv)
{
    static const char commands[] =
        "add\0append\0change\0chg\0delete\0get\0list\0show\0prepend\0replace\0test\0flush\0";
    enum { c_add, c_append, c_change, c_chg, c_delete, c_get, c_list, c_show, c_prepend, c_replace, c_test,
           c_flush };
    if (!*argv)
        return list_or_flush_routes(argv, false);
    int cmd = index_in_string_list_prefix(commands, *argv);
    if (cmd < 0)
        fatal_error("unknown command %s", *argv);
    argv++;
    // Indexed by position in the command list, so a new command needs an entry at the same place.
    // "add" refuses an existing route through NLM_F_EXCL, and "replace" creates or overwrites. The
    // zeros fill places for commands that the switch handles before reading the table.
    static const unsigned flags[] = {
        NLM_F_CREATE | NLM_F_EXCL, NLM_F_CREATE | NLM_F_APPEND, NLM_F_REPLACE, NLM_F_REPLACE, 0, 0, 0, 0,
        NLM_F_CREATE, NLM_F_CREATE | NLM_F_REPLACE, NLM_F_EXCL, 0,
    };
    switch (cmd) {
    case c_delete:
        return modify_route(RTM_DELROUTE, 0, argv);
    case c_get:
        return get_route(argv);
    case c_list:
    case c_show:
        return list_or_flush_routes(argv, false);
    case c_flush:
        return list_or_flush_routes(argv, true);
    default:
        return modify_route(RTM_NEWROUTE, flags[cmd], argv);
    }
}

// ---- rules ----

static int print_rule(const struct sockaddr_nl *, struct nlmsghdr *m, void *)
{
    if (m->nlmsg_type != RTM_NEWRULE)
        return 0;
    if (m->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg)))
        return -1;
    // Rule messages start with a header laid out like rtmsg, whose action byte lies where rtm_type
    // is. A plain table lookup is action 1, equal to RTN_UNICAST, which is why the end of the line
    // prints nothing for it.
    auto *r = static_cast<struct rtmsg *>(NLMSG_DATA(m));
    int host_len = r->rtm_family == AF_INET ? 32 : r->rtm_family == AF_INET6 ? 128 : -1;
    struct rtattr *tb[FRA_MAX + 1];
    netlink_parse_attrs(tb, FRA_MAX, RTM_RTA(r), static_cast<int>(m->nlmsg_len - NLMSG_LENGTH(sizeof(*r))));
    char text[64];
    printf("%u:\t", tb[FRA_PRIORITY] ? *static_cast<unsigned *>(RTA_DATA(tb[FRA_PRIORITY])) : 0);
    printf("from ");
    if (tb[FRA_SRC]) {
        const char *src = ip_address_to_text(r->rtm_family, RTA_DATA(tb[FRA_SRC]), text, sizeof(text));
        if (r->rtm_src_len == host_len)
            printf("%s", src);
        else
            printf("%s/%u", src, r->rtm_src_len);
    } else if (r->rtm_src_len) {
        printf("0/%d", r->rtm_src_len);
    } else {
        printf("all");
    }
    printf(" ");
    if (tb[FRA_DST]) {
        const char *dst = ip_address_to_text(r->rtm_family, RTA_DATA(tb[FRA_DST]), text, sizeof(text));
        if (r->rtm_dst_len == host_len)
            printf("to %s ", dst);
        else
            printf("to %s/%u ", dst, r->rtm_dst_len);
    } else if (r->rtm_dst_len) {
        printf("to 0/%d ", r->rtm_dst_len);
    }
    if (r->rtm_tos)
        printf("tos %s ", rt_name_to_text(names_tos, r->rtm_tos));
    if (tb[FRA_FWMARK])
        printf("fwmark %#x ", *static_cast<unsigned *>(RTA_DATA(tb[FRA_FWMARK])));
    if (tb[FRA_IIFNAME])
        printf("iif %s ", static_cast<const char *>(RTA_DATA(tb[FRA_IIFNAME])));
    // As with routes, the 32-bit attribute takes precedence over the one-byte field. Table 0 means
    // that none is named, so no lookup is printed.
    unsigned table = tb[FRA_TABLE] ? *static_cast<unsigned *>(RTA_DATA(tb[FRA_TABLE])) : r->rtm_table;
    if (table)
        printf("lookup %s ", rt_name_to_text(names_tables, table));
    if (tb[FRA_FLOW]) {
        // Two realms share one 32-bit value: 0x00020005 holds 2 in the upper half and 5 in the
        // lower, printed as a pair with a slash. An upper half of 0 is left out.
        uint32_t realms = *static_cast<uint32_t *>(RTA_DATA(tb[FRA_FLOW]));
        if (realms > 0xffff)
            printf("realms %s/", rt_name_to_text(names_realms, realms >> 16));
        printf("%s ", rt_name_to_text(names_realms, realms & 0xffff));
    }
    if (r->rtm_type == RTN_NAT) {
        // The gateway number is used as an index into the rule attributes because modify_rule
        // stores the translated address under that same number.
        if (tb[RTA_GATEWAY])
            printf("map-to %s ", ip_address_to_text(r->rtm_family, RTA_DATA(tb[RTA_GATEWAY]), text, sizeof(text)));
        else
            printf("masquerade");
    } else if (r->rtm_type != RTN_UNICAST) {
        printf("%s", route_type_to_text(r->rtm_type));
    }
    printf("\n");
    return 0;
}

// Builds and sends one rule change. Unlike modify_route there is no bare destination: each keyword
// except "help" takes exactly one value, and an unknown word is an error.
static int modify_rule(int cmd, char **argv)
{
    static const char keywords[] = "from\0to\0preference\0order\0priority\0tos\0fwmark\0realms\0table\0lookup\0"
                                   "dev\0iif\0nat\0map-to\0type\0help\0";
    enum { kw_from, kw_to, kw_preference, kw_order, kw_priority, kw_tos, kw_fwmark, kw_realms, kw_table,
           kw_lookup, kw_dev, kw_iif, kw_nat, kw_map_to, kw_type, kw_help };
    route_request req {};
    req.n.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
    req.n.nlmsg_type = static_cast<uint16_t>(cmd);
    req.n.nlmsg_flags = NLM_F_REQUEST | (cmd == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0);
    req.r.rtm_family = static_cast<unsigned char>(ip_preferred_family);
    req.r.rtm_protocol = RTPROT_BOOT;
    req.r.rtm_table = 0;
    // A delete leaves the type at 0, so the rule's action takes no part in the search unless
    // "type" or "nat" was given.
    if (cmd == RTM_NEWRULE)
        req.r.rtm_type = RTN_UNICAST;
    bool have_table = false;
    for (; *argv; argv++) {
        int kw = index_in_string_list_prefix(keywords, *argv);
        if (kw < 0)
            ip_invalid_argument(*argv, current_applet);
        // Tested before the check for a value, so that "help" works as the last word.
        if (kw == kw_help)
            show_applet_usage_and_exit();
        if (!argv[1])
            ip_incomplete_command();
        char *value = *++argv;
        switch (kw) {
        case kw_from:
        case kw_to: {
            ip_address_value v;
            ip_prefix_get(&v, value, req.r.rtm_family);
            set_family_from(&req.r, v);
            // A prefix without address bytes adds no attribute; the length stored below then
            // describes it alone.
            if (v.bytelen)
                ip_add_attr(&req.n, sizeof(req), kw == kw_from ? FRA_SRC : FRA_DST, v.data, v.bytelen);
            if (kw == kw_from)
                req.r.rtm_src_len = static_cast<unsigned char>(v.bitlen);
            else
                req.r.rtm_dst_len = static_cast<unsigned char>(v.bitlen);
            break;
        }
        case kw_preference:
        case kw_order:
        case kw_priority:
            ip_add_u32(&req.n, sizeof(req), FRA_PRIORITY, ip_number_arg(value, "preference"));
            break;
        case kw_tos: {
            uint32_t tos;
            if (rt_text_to_number(names_tos, value, &tos))
                ip_invalid_argument(value, "TOS");
            req.r.rtm_tos = static_cast<unsigned char>(tos);
            break;
        }
        case kw_fwmark:
            ip_add_u32(&req.n, sizeof(req), FRA_FWMARK, ip_number_arg(value, "fwmark"));
            break;
        case kw_realms: {
            uint32_t realms;
            if (realms_from_text(value, &realms))
                ip_invalid_argument(value, "realms");
            ip_add_u32(&req.n, sizeof(req), FRA_FLOW, realms);
            break;
        }
        case kw_table:
        case kw_lookup: {
            uint32_t table;
            if (rt_text_to_number(names_tables, value, &table))
                ip_invalid_argument(value, "table ID");
            req.r.rtm_table = static_cast<unsigned char>(table);
            have_table = true;
            break;
        }
        case kw_dev:
        case kw_iif:
            // The interface travels as a name with its closing NUL, which print_rule relies on
            // when it prints the attribute as a string. No index is needed, so no link map is
            // loaded for rules.
            ip_add_attr(&req.n, sizeof(req), FRA_IIFNAME, value, static_cast<int>(strlen(value) + 1));
            break;
        case kw_nat:
        case kw_map_to: {
            // Accepts IPv4 only, and the attribute is a fixed 4 bytes. It also sets the type, so
            // if "type" is given as well, the later word wins.
            uint32_t address = ip_address_get_ipv4(value);
            ip_add_attr(&req.n, sizeof(req), RTA_GATEWAY, &address, 4);
            req.r.rtm_type = RTN_NAT;
            break;
        }
        case kw_type: {
            int type;
            if (route_type_from_text(value, &type))
                ip_invalid_argument(value, "type");
            req.r.rtm_type = static_cast<unsigned char>(type);
            break;
        }
        }
    }
    if (!req.r.rtm_family)
        req.r.rtm_family = AF_INET;
    // Only a new rule gets the main table by default. In a delete, 0 stays and names no table, so
    // the rule can be found by its other properties.
    if (cmd == RTM_NEWRULE && !have_table)
        req.r.rtm_table = RT_TABLE_MAIN;
    netlink_handle h;
    netlink_open(&h);
    return ip_request_status(&h, &req.n);
}

// Anything other than add or delete ends up listing; "list" and "show" share the path below.
int ip_do_rule(char **argv)
{
    static const char commands[] = "add\0delete\0list\0show\0";
    int cmd = ip_command_index(&argv, commands, 2);
    if (cmd == 0)
        return modify_rule(RTM_NEWRULE, argv);
    if (cmd == 1)
        return modify_rule(RTM_DELRULE, argv);
    // Listing has no filters, so extra words are reported and the full list is still printed.
    if (*argv)
        report_error("ignoring all arguments");
    netlink_handle h;
    netlink_open(&h);
    // Without a preferred family only IPv4 rules are requested; IPv6 rules have to be asked for.
    netlink_dump_request(&h, ip_preferred_family ? ip_preferred_family : AF_INET, RTM_GETRULE);
    netlink_dump_filter(&h, print_rule, nullptr);
    netlink_close(&h);
    return 0;
}

// Both applet entries pass argv on whole and differ only in the handler they name, so the
// standalone commands share their parsing with the functions above.
int applet_iproute(int, char **argv)
{
    return ip_run_object(ip_do_route, argv);
}

int applet_iprule(int, char **argv)
{
    return ip_run_object(ip_do_rule, argv);
}
