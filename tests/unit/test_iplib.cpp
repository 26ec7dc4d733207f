/*
 * Checks the address, prefix, link-address, name-table, route-type and netlink helpers by their
 * return values and the exact text they write to stderr. Calls that may end the process, or that
 * change global state such as the table directory, run through run_in_child, and the test then
 * compares the exit status and stderr it hands back. The netlink reader tests build datagrams in
 * memory, queue them in canned and point netlink_receive at canned_receive, so replies arrive in a
 * fixed order. Message sequence numbers and ports must agree with those set in the handle, because
 * the readers skip messages that do not match.
 */
#include "capture.h"
#include "child.h"
#include "framework/applet.h"
#include "net/iplib.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The address is printed with the family the parser stored, so a wrong family shows up as wrong
// text. 64 bytes hold the longest IPv6 text.
std::string text_of(const ip_address_value &v)
{
    char buf[64];
    return std::string(ip_address_to_text(v.family, v.data, buf, sizeof(buf))) + "/" + std::to_string(v.bitlen);
}

// One parser input with its family constraint; family 0 lets the text decide between IPv4 and
// IPv6.
struct prefix_case {
    const char *text;
    int family;
    const char *expected;  // "address/bits", or the fatal message
};

const prefix_case prefix_cases[] = {
    {"10.1/16", 0, "10.1.0.0/16"},
    {"10.0.0.1", 0, "10.0.0.1/32"},
    {"192.168.1.0/255.255.255.0", 0, "192.168.1.0/24"},
    {"10.0.0.0/255.0.0.0", AF_INET, "10.0.0.0/8"},
    {"10.0.0.0/0.0.0.0", 0, "10.0.0.0/0"},
    {"fd00::1/64", 0, "fd00::1/64"},
    {"::", AF_INET6, "::/128"},
    {"10.0.0.0/255.0.255.0", 0, "ip: an inet prefix is expected rather than \"10.0.0.0/255.0.255.0\"\n"},
    {"10.0.0.300/24", 0, "ip: an inet prefix is expected rather than \"10.0.0.300/24\"\n"},
    {"10.0.0.1/33", 0, "ip: an inet prefix is expected rather than \"10.0.0.1/33\"\n"},
    {"fd00::1/129", 0, "ip: an inet prefix is expected rather than \"fd00::1/129\"\n"},
    {"1.2.3.4.5", 0, "ip: an inet prefix is expected rather than \"1.2.3.4.5\"\n"},
    {"10.x", 0, "ip: an inet prefix is expected rather than \"10.x\"\n"},
    {"fd00::1", AF_INET, "ip: an inet prefix is expected rather than \"fd00::1\"\n"},
    {"10.0.0.1", AF_INET6, "ip: an inet prefix is expected rather than \"10.0.0.1\"\n"},
    {"10.0.0.1", AF_PACKET, "ip: \"10.0.0.1\" may be inet prefix, but it is not allowed in this context\n"},
};

}  // namespace

TEST(Iplib, PrefixParserTable)
{
    for (const prefix_case &c : prefix_cases) {
        // A refused prefix ends the child inside ip_prefix_get with status 1, so the fprintf is
        // not reached and stderr holds just the message. An accepted one leaves just the formatted
        // prefix there.
        outcome o = run_in_child([&] {
            current_applet = "ip";
            ip_address_value v;
            ip_prefix_get(&v, c.text, c.family);
            fprintf(stderr, "%s", text_of(v).c_str());
        });
        // The expected text itself selects the branch. No formatted address can begin with "ip:",
        // since neither letter is a hexadecimal digit.
        if (c.expected[0] == 'i' && c.expected[1] == 'p' && c.expected[2] == ':') {
            EXPECT_EQ(o.status, 1) << c.text;
            EXPECT_EQ(o.err, c.expected) << c.text;
        } else {
            EXPECT_EQ(o.status, 0) << c.text;
            EXPECT_EQ(o.err, c.expected) << c.text;
        }
    }
}

TEST(Iplib, DefaultAllAnyAndAddresses)
{
    // The same words give different lengths in the two parsers: as a prefix they have zero bytes
    // and zero bits, as an address they are a full-width zero. With family 0 the address parser
    // settles on IPv4, hence 4 bytes rather than 16.
    for (const char *word : {"default", "all", "any"}) {
        ip_address_value v;
        ip_prefix_get(&v, word, AF_INET6);
        EXPECT_EQ(v.family, AF_INET6);
        EXPECT_EQ(v.bytelen, 0);
        EXPECT_EQ(v.bitlen, 0);
        ASSERT_EQ(ip_address_parse(&v, word, AF_INET6), 0);
        EXPECT_EQ(v.bytelen, 16);
        ASSERT_EQ(ip_address_parse(&v, word, 0), 0);
        EXPECT_EQ(v.bytelen, 4);
        EXPECT_EQ(v.data[0], 0u);
    }
    ip_address_value v;
    EXPECT_EQ(ip_address_parse(&v, "10.2", 0), 0);
    EXPECT_EQ(v.data[0], inet_addr("10.2.0.0"));
    // A bare address carries no prefix length, which is marked by -1 because 0 is a valid length.
    EXPECT_EQ(v.bitlen, -1);
    // An empty octet, a trailing dot and an empty string are reported through the return value;
    // the ip_address_get variants below print a message instead.
    EXPECT_EQ(ip_address_parse(&v, "10..2", 0), -1);
    EXPECT_EQ(ip_address_parse(&v, "10.2.", 0), -1);
    EXPECT_EQ(ip_address_parse(&v, "", 0), -1);
    EXPECT_EQ(ip_address_get_ipv4("1.2.3.4"), inet_addr("1.2.3.4"));
    outcome o = run_in_child([] {
        current_applet = "ip";
        ip_address_get_ipv4("1.2.3.256");
    });
    EXPECT_EQ(o.err, "ip: an IP address is expected rather than \"1.2.3.256\"\n");
    o = run_in_child([] {
        current_applet = "ip";
        ip_address_value a;
        ip_address_get(&a, "10.0.0.1/24", 0);
    });
    EXPECT_EQ(o.err, "ip: an inet address is expected rather than \"10.0.0.1/24\"\n");
}

TEST(Iplib, PrefixMatch)
{
    ip_address_value a, b;
    ip_address_parse(&a, "10.1.2.3", 0);
    ip_address_parse(&b, "10.1.255.0", 0);
    EXPECT_EQ(ip_prefix_match(&a, &b, 16), 0);
    EXPECT_NE(ip_prefix_match(&a, &b, 17), 0);
    EXPECT_EQ(ip_prefix_match(&a, &b, 0), 0);
    ip_address_parse(&a, "fd00:1:2:3::1", 0);
    // The fifth group is 0x00ff, so byte 8 is still zero as in the other address and byte 9 is
    // 0xff. That is why 72 bits match and 80 do not.
    ip_address_parse(&b, "fd00:1:2:3:ff::", 0);
    EXPECT_EQ(ip_prefix_match(&a, &b, 64), 0);
    EXPECT_EQ(ip_prefix_match(&a, &b, 72), 0);
    EXPECT_NE(ip_prefix_match(&a, &b, 80), 0);
}

TEST(Iplib, LinkAddresses)
{
    unsigned char bytes[20];
    // The second argument is the room in bytes and the result is the number of bytes stored. A
    // group may have a single digit, so "a:b" gives 0x0a and 0x0b.
    EXPECT_EQ(link_address_from_text(bytes, 14, "00:11:22:33:44:55"), 6);
    EXPECT_EQ(memcmp(bytes, "\x00\x11\x22\x33\x44\x55", 6), 0);
    EXPECT_EQ(link_address_from_text(bytes, 14, "a:b"), 2);
    EXPECT_EQ(bytes[0], 0x0a);
    EXPECT_EQ(link_address_from_text(bytes, 4, "1.2.3.4"), 4);
    EXPECT_EQ(memcmp(bytes, "\x01\x02\x03\x04", 4), 0);
    EXPECT_EQ(link_address_from_text(bytes, 2, "1:2:3"), 3);  // more than fit: length + 1
    struct refusal {
        const char *text;
        // The refusals in turn: 100 is read as hexadecimal 0x100 and exceeds a byte, an empty
        // group, no hexadecimal digits, a dotted address needing 4 bytes with room for 3, and a
        // dotted address with an octet missing. Unlike the prefix parser, this one does not fill
        // in missing octets.
        int room;
    } refused[] = {{"00:11:22:33:44:100", 14}, {"00::11", 14}, {"zz", 14}, {"1.2.3.4", 3}, {"1.2.3", 14}};
    for (const refusal &r : refused) {
        // A refusal returns -1 after printing, so no child is needed. The capture lives for one
        // pass of the loop, which keeps the messages of different inputs apart.
        fd_capture err(2);
        current_applet = "ip";
        EXPECT_EQ(link_address_from_text(bytes, r.room, r.text), -1) << r.text;
        EXPECT_EQ(err.finish(), std::string("ip: \"") + r.text + "\" is invalid lladdr\n");
    }
    char text[64];
    const unsigned char mac[] = {0x02, 0x0a, 0xff, 0, 1, 0x10};
    EXPECT_STREQ(link_address_to_text(mac, 6, 1, text, sizeof(text)), "02:0a:ff:00:01:10");
    const unsigned char v4[] = {10, 0, 0, 1};
    // The link type picks the notation: the same four bytes print as a dotted address for type 778
    // and as hexadecimal pairs for type 1.
    EXPECT_STREQ(link_address_to_text(v4, 4, 778, text, sizeof(text)), "10.0.0.1");
    EXPECT_STREQ(link_address_to_text(v4, 4, 1, text, sizeof(text)), "0a:00:00:01");
    EXPECT_STREQ(link_type_name(772), "loopback");
    EXPECT_STREQ(link_type_name(65535), "void");
    EXPECT_STREQ(link_type_name(4242), "[4242]");
    EXPECT_STREQ(link_index_to_name(0), "*");
    // An index with no interface behind it gets a made-up name and zero flags. This relies on the
    // host having no interface numbered 31337.
    EXPECT_STREQ(link_index_to_name(31337), "if31337");
    EXPECT_EQ(link_index_to_flags(31337), 0);
}

namespace {

// Returns void because the ASSERT macros leave through a bare return. A failed assertion therefore
// ends this helper but not the test that called it.
void put_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
}

// A scratch directory that lives as long as the object; the destructor removes it together with
// the files put into it.
struct table_dir {
    std::string path;
    table_dir()
    {
        // mkdtemp writes the chosen name over the X characters, so the template must be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/kv_iproute2_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~table_dir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {
            // a leftover directory in /tmp is harmless
        }
    }
};

}  // namespace

TEST(Iplib, NameTables)
{
    table_dir dir;
    // The samples mix tabs and spaces, decimal and hexadecimal, and a comment after an entry. 0x65
    // is 101, and 254 takes the number of the built-in "main".
    put_file(dir.path + "/rt_tables", "# tables\n100\tkvtab\n0x65 hextab  # trailing\n254 mymain\n");
    put_file(dir.path + "/rt_dsfield", "0x10 lowdelay\n");
    put_file(dir.path + "/rt_scopes", "7 seven\n300 toolarge\n8 eight\n");
    // A leading zero means octal, so 012 is stored as 10.
    put_file(dir.path + "/rt_protos", "012 octal\n");
    outcome o = run_in_child([&] {
        current_applet = "ip";
        // iproute2_dir points into the string owned by dir, which outlives the child. It has to be
        // set before the first lookup, because a table file is read when its table is first used.
        iproute2_dir = dir.path.c_str();
        uint32_t n = 0;
        EXPECT_EQ(rt_text_to_number(names_tables, "kvtab", &n), 0);
        EXPECT_EQ(n, 100u);
        EXPECT_EQ(rt_text_to_number(names_tables, "kvtab", &n), 0);  // the remembered name
        EXPECT_EQ(n, 100u);
        EXPECT_EQ(rt_text_to_number(names_tables, "hextab", &n), 0);
        EXPECT_EQ(n, 101u);
        EXPECT_EQ(rt_text_to_number(names_tables, "main", &n), -1);  // overridden
        EXPECT_EQ(rt_text_to_number(names_tables, "mymain", &n), 0);
        EXPECT_EQ(n, 254u);
        // The file adds to the built-in names: entries it does not mention, such as 255, keep
        // theirs.
        EXPECT_EQ(rt_text_to_number(names_tables, "local", &n), 0);
        EXPECT_EQ(n, 255u);
        // A plain number is accepted where a name is expected, but only within the table's range,
        // so 200 passes and 256 does not. Printing has no such limit and shows 1000 as it is.
        EXPECT_EQ(rt_text_to_number(names_tables, "200", &n), 0);
        EXPECT_EQ(n, 200u);
        EXPECT_EQ(rt_text_to_number(names_tables, "256", &n), -1);
        EXPECT_EQ(rt_text_to_number(names_tables, "nosuch", &n), -1);
        EXPECT_STREQ(rt_name_to_text(names_tables, 100), "kvtab");
        EXPECT_STREQ(rt_name_to_text(names_tables, 77), "77");
        EXPECT_STREQ(rt_name_to_text(names_tables, 1000), "1000");
        EXPECT_EQ(rt_text_to_number(names_tos, "lowdelay", &n), 0);
        EXPECT_EQ(n, 0x10u);
        // This table reads bare digits as hexadecimal, and it prints nonzero numbers without a
        // name with a 0x prefix, so the output can be read back.
        EXPECT_EQ(rt_text_to_number(names_tos, "1c", &n), 0);  // hexadecimal numbers
        EXPECT_EQ(n, 0x1cu);
        EXPECT_STREQ(rt_name_to_text(names_tos, 0x1c), "0x1c");
        EXPECT_STREQ(rt_name_to_text(names_tos, 0), "0");
        EXPECT_EQ(rt_text_to_number(names_protos, "octal", &n), 0);
        EXPECT_EQ(n, 10u);
        EXPECT_STREQ(rt_name_to_text(names_protos, 4), "static");
        EXPECT_STREQ(rt_name_to_text(names_realms, 0), "unknown");
        // The part before the slash goes into the upper 16 bits and the part after it into the
        // lower: 3/4 is 3 * 65536 + 4 = 196612. A single realm fills just the lower half.
        EXPECT_EQ(realms_from_text("3/4", &n), 0);
        EXPECT_EQ(n, 3u << 16 | 4u);
        EXPECT_EQ(realms_from_text("5", &n), 0);
        EXPECT_EQ(n, 5u);
        EXPECT_EQ(realms_from_text("x/4", &n), -1);
        // The corrupted line stops the file: what came before stays, what follows is never read.
        fd_capture err(2);
        EXPECT_EQ(rt_text_to_number(names_scopes, "seven", &n), 0);
        EXPECT_EQ(err.finish(), "ip: database " + dir.path + "/rt_scopes is corrupted at line 2\n");
        EXPECT_EQ(rt_text_to_number(names_scopes, "eight", &n), -1);
        EXPECT_EQ(rt_text_to_number(names_scopes, "link", &n), 0);
        EXPECT_EQ(n, 253u);
    });
    EXPECT_EQ(o.status, 0) << o.err;
}

TEST(Iplib, MissingTablesKeepTheBuiltIns)
{
    outcome o = run_in_child([] {
        current_applet = "ip";
        // A directory that does not exist is no error: the built-in names are used and nothing is
        // printed, which the empty stderr check below confirms.
        iproute2_dir = "/nonexistent-kv-dir";
        uint32_t n;
        EXPECT_EQ(rt_text_to_number(names_tables, "main", &n), 0);
        EXPECT_EQ(n, 254u);
        EXPECT_STREQ(rt_name_to_text(names_scopes, 200), "site");
        EXPECT_STREQ(rt_name_to_text(names_protos, 12), "bird");
    });
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
}

TEST(Iplib, RouteTypesAndNumbers)
{
    int type;
    EXPECT_EQ(route_type_from_text("brd", &type), 0);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(route_type_from_text("blackhole", &type), 0);
    EXPECT_EQ(type, 6);
    EXPECT_EQ(route_type_from_text("none", &type), -1);  // printed only
    EXPECT_EQ(route_type_from_text("bogus", &type), -1);
    EXPECT_STREQ(route_type_to_text(0), "none");
    EXPECT_STREQ(route_type_to_text(11), "xresolve");
    // A type without a name is printed as its number.
    EXPECT_STREQ(route_type_to_text(40), "40");
    // The prefix selects the base, as in C: 0x10 is 16 and 010 is 8.
    EXPECT_EQ(ip_number_arg("0x10", "mtu"), 16u);
    EXPECT_EQ(ip_number_arg("010", "mtu"), 8u);
    EXPECT_EQ(ip_number_arg("4294967295", "mtu"), 4294967295u);
    // No digits, a sign, trailing characters, and 2^32, which is one more than 32 bits hold. "-1"
    // needs its own check in the parser, since strtoul alone would accept it and wrap it around.
    for (const char *bad : {"", "-1", "12x", "4294967296"}) {
        outcome o = run_in_child([&] {
            current_applet = "ip";
            ip_number_arg(bad, "mtu");
        });
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, std::string("ip: invalid argument '") + bad + "' to 'mtu'\n");
    }
}

TEST(Iplib, AttributesFitOrAreRefused)
{
    // The 16-byte header and 24 bytes of buffer make 40 in all. The first attribute takes 4 + 4
    // bytes and brings the length from 16 to 24, the padded second one brings it to 36, and a
    // third would need 44. The refusal must leave the length unchanged, or later readers would
    // walk past the attributes.
    struct {
        struct nlmsghdr n;
        char buf[24];
    } req {};
    req.n.nlmsg_len = NLMSG_LENGTH(0);
    EXPECT_EQ(netlink_add_u32(&req.n, sizeof(req), 7, 42), 0);
    EXPECT_EQ(req.n.nlmsg_len, 24u);
    EXPECT_EQ(netlink_add_attr(&req.n, sizeof(req), 8, "abcde", 5), 0);  // 9 bytes padded to 12
    EXPECT_EQ(req.n.nlmsg_len, 36u);
    EXPECT_EQ(netlink_add_u32(&req.n, sizeof(req), 9, 1), -1);
    EXPECT_EQ(req.n.nlmsg_len, 36u);
    struct rtattr *tb[10];
    // 20 is the attribute space in use, 36 less the header. The maximum of 8 is itself a valid
    // index, so the array needs at least 9 entries; absent types come back as null although tb
    // starts uninitialised.
    netlink_parse_attrs(tb, 8, reinterpret_cast<struct rtattr *>(req.buf), 20);
    ASSERT_NE(tb[7], nullptr);
    EXPECT_EQ(*static_cast<uint32_t *>(RTA_DATA(tb[7])), 42u);
    ASSERT_NE(tb[8], nullptr);
    EXPECT_EQ(RTA_PAYLOAD(tb[8]), 5);
    EXPECT_EQ(tb[1], nullptr);
    // The buffer is larger than the limit of 24 passed in, so it is the limit that refuses. The
    // length starts at 4 and grows by 8 to 12 and 20; a third value would make it 28.
    char nest_buf[32] = {};
    auto *nest = reinterpret_cast<struct rtattr *>(nest_buf);
    nest->rta_len = RTA_LENGTH(0);
    EXPECT_EQ(netlink_add_nested_u32(nest, 24, 2, 1300), 0);
    EXPECT_EQ(netlink_add_nested_u32(nest, 24, 1, 4), 0);
    EXPECT_EQ(netlink_add_nested_u32(nest, 24, 3, 5), -1);
    EXPECT_EQ(nest->rta_len, 20);
}

// ---- readers on canned datagrams ----

namespace {

// One scripted result of a receive call. An error takes precedence over eof, and both over the
// bytes.
struct datagram {
    std::string bytes;
    int flags = 0;
    uint32_t sender = 0;
    socklen_t name_len = sizeof(struct sockaddr_nl);
    int error = 0;  // the receive fails with this
    bool eof = false;
};
std::deque<datagram> canned;
// Never reset here: the expected counts hold because each child starts from the parent's zero.
int receives;

// Stands in for the real receive and ignores the descriptor. The caller must supply a msg_name
// with room for a sockaddr_nl and at least one iovec.
ssize_t canned_receive(int, struct msghdr *msg, int)
{
    receives++;
    // An exhausted script fails with EIO instead of blocking, so a reader that asks once too often
    // ends with a visible error.
    if (canned.empty()) {
        errno = EIO;
        return -1;
    }
    datagram d = canned.front();
    canned.pop_front();
    if (d.error) {
        errno = d.error;
        return -1;
    }
    if (d.eof)
        return 0;
    auto *from = static_cast<struct sockaddr_nl *>(msg->msg_name);
    memset(from, 0, sizeof(*from));
    from->nl_family = AF_NETLINK;
    from->nl_pid = d.sender;
    // The reported length is independent of the full address written above, which lets a case
    // pretend the sender address is short.
    msg->msg_namelen = d.name_len;
    // The copy is cut to the reader's buffer, but MSG_TRUNC is not derived from that; a case that
    // wants the flag sets it itself.
    size_t n = d.bytes.size() < msg->msg_iov[0].iov_len ? d.bytes.size() : msg->msg_iov[0].iov_len;
    memcpy(msg->msg_iov[0].iov_base, d.bytes.data(), n);
    msg->msg_flags = d.flags;
    return static_cast<ssize_t>(n);
}

constexpr uint32_t my_port = 4711;

// Builds one message ready to be joined to others. A nonnegative declared length goes into the
// header without changing the real bytes, so message(16, 7, "", my_port, 100) claims 100 bytes and
// has 16.
std::string message(uint16_t type, uint32_t seq, const std::string &payload = "", uint32_t port = my_port,
                    int declared = -1)
{
    struct nlmsghdr h {};
    h.nlmsg_len = declared >= 0 ? static_cast<uint32_t>(declared) : NLMSG_LENGTH(payload.size());
    h.nlmsg_type = type;
    h.nlmsg_seq = seq;
    h.nlmsg_pid = port;
    std::string s(reinterpret_cast<char *>(&h), sizeof(h));
    s += payload;
    // Padding to the netlink alignment puts the next joined message where a reader looks for it;
    // nlmsg_len still counts the unpadded size.
    s.resize(NLMSG_ALIGN(s.size()), '\0');
    return s;
}

// Errors are passed as negative errno values and 0 is an acknowledgement. A size below the full
// structure cuts the payload to produce a truncated error.
std::string error_payload(int error, size_t size = sizeof(struct nlmsgerr))
{
    struct nlmsgerr e {};
    e.error = error;
    return std::string(reinterpret_cast<char *>(&e), sizeof(e)).substr(0, size);
}

std::vector<uint32_t> seen_seqs;

// Records the sequence number before deciding, and returns -1 for type 99 so that a case can make
// the callback itself stop the dump.
int remember_seq(const struct sockaddr_nl *, struct nlmsghdr *m, void *)
{
    seen_seqs.push_back(m->nlmsg_seq);
    return m->nlmsg_type == 99 ? -1 : 0;
}

netlink_handle canned_handle()
{
    netlink_handle h {};
    // No socket is needed, since canned_receive does not look at the descriptor. The port and
    // dump_seq are what a message must carry to be accepted.
    h.fd = -1;
    h.local.nl_pid = my_port;
    h.dump_seq = 7;
    return h;
}

// Runs a dump over the script and prints what the callback saw. The "seen" line appears only if
// netlink_dump_filter returns, so its absence from an expected text means the dump ended the
// child.
outcome dump(std::deque<datagram> datagrams)
{
    return run_in_child([&] {
        current_applet = "ip";
        canned = std::move(datagrams);
        netlink_receive = canned_receive;
        seen_seqs.clear();
        netlink_handle h = canned_handle();
        netlink_dump_filter(&h, remember_seq, nullptr);
        fprintf(stderr, "seen");
        for (uint32_t s : seen_seqs)
            fprintf(stderr, " %u", s);
        fprintf(stderr, " receives %d\n", receives);
    });
}

datagram dg(const std::string &bytes, int flags = 0)
{
    datagram d;
    d.bytes = bytes;
    d.flags = flags;
    return d;
}

datagram failing(int error)
{
    datagram d;
    d.error = error;
    return d;
}

}  // namespace

TEST(Iplib, DumpSkipsForeignMessages)
{
    datagram foreign_sender = dg(message(16, 7));
    foreign_sender.sender = 99;
    // In the first datagram one message matches, one has sequence 6 and one has port 12. The
    // second datagram matches inside but comes from sender 99, so it is dropped. The third adds
    // one more match and the end marker: two sevens from three receives.
    outcome o = dump({dg(message(16, 7) + message(16, 6) + message(16, 7, "", 12)), foreign_sender,
                      dg(message(16, 7, "xxxx") + message(NLMSG_DONE, 7))});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "seen 7 7 receives 3\n");
}

TEST(Iplib, DumpErrors)
{
    struct dump_case {
        std::deque<datagram> datagrams;
        const char *err;
    };
    datagram bad_name = dg(message(NLMSG_DONE, 7));
    bad_name.name_len = 4;
    datagram eof;
    eof.eof = true;
    // Each of these ends the child with status 1. In the third case the good message is consumed
    // first; the next header claims 100 bytes with 16 left, and those 16 are the reported remnant.
    std::vector<dump_case> cases = {
        {{dg(message(NLMSG_ERROR, 7, error_payload(-EPERM)))},
         "ip: RTNETLINK answers: Operation not permitted\nip: dump terminated\n"},
        {{dg(message(NLMSG_ERROR, 7, error_payload(-EPERM, 8)))}, "ip: ERROR truncated\nip: dump terminated\n"},
        {{dg(message(16, 7) + message(16, 7, "", my_port, 100))}, "ip: remnant of size 16!\n"},
        {{dg(message(99, 7))}, "ip: dump terminated\n"},
        {{eof}, "ip: EOF on netlink\nip: dump terminated\n"},
        {{bad_name}, "ip: sender address length == 4\n"},
        // Anything but EINTR and ENOBUFS ends the dump: it never spins.
        {{failing(EBADF), dg(message(NLMSG_DONE, 7))},
         "ip: can't receive from rtnetlink: Bad file descriptor\nip: dump terminated\n"},
    };
    for (dump_case &c : cases) {
        outcome o = dump(c.datagrams);
        EXPECT_EQ(o.status, 1) << c.err;
        EXPECT_EQ(o.err, c.err);
    }
}

TEST(Iplib, DumpRepeatsOnlyOnInterruptAndOverrun)
{
    // The interrupt is retried silently and the overrun is reported before the retry, so the data
    // arrives on the third receive.
    outcome o = dump({failing(EINTR), failing(ENOBUFS), dg(message(16, 7) + message(NLMSG_DONE, 7))});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "ip: OVERRUN: No buffer space available\nseen 7 receives 3\n");
    // A truncated datagram is reported and the reading goes on.
    o = dump({dg(message(16, 7) + message(16, 7, "", my_port, 400), MSG_TRUNC), dg(message(NLMSG_DONE, 7))});
    // With MSG_TRUNC set, a header claiming more than is left counts as a cut datagram rather than
    // a fatal remnant, and the second receive finds the end marker.
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "ip: message truncated\nseen 7 receives 2\n");
}

namespace {

outcome transact(std::deque<datagram> datagrams, bool with_answer)
{
    return run_in_child([&] {
        current_applet = "ip";
        netlink_handle h;
        // A real socket is opened because the request is really sent; just the receiving side is
        // replaced.
        netlink_open(&h);
        // Overrides the port of the opened socket so that replies built with the default port
        // match. The sequence number is raised before use, so replies must carry 42.
        h.local.nl_pid = my_port;
        h.seq = 41;
        canned = std::move(datagrams);
        netlink_receive = canned_receive;
        // A no-op for the kernel: the replies come from the canned datagrams.
        struct nlmsghdr request {};
        request.nlmsg_len = NLMSG_LENGTH(0);
        request.nlmsg_type = NLMSG_NOOP;
        request.nlmsg_flags = NLM_F_REQUEST;
        char answer[netlink_buffer_size];
        int rc = netlink_transact(&h, &request, with_answer ? reinterpret_cast<struct nlmsghdr *>(answer) : nullptr);
        EXPECT_EQ(request.nlmsg_seq, 42u);
        // An acknowledgement is requested exactly when the caller passes no answer buffer, since
        // otherwise the answer itself ends the exchange.
        EXPECT_EQ(!!(request.nlmsg_flags & NLM_F_ACK), !with_answer);
        fprintf(stderr, "rc %d", rc);
        // The answer buffer is uninitialised unless the exchange succeeded, so it is read only
        // then.
        if (with_answer && rc == 0)
            fprintf(stderr, " type %u", reinterpret_cast<struct nlmsghdr *>(answer)->nlmsg_type);
        fprintf(stderr, "\n");
    });
}

}  // namespace

TEST(Iplib, TransactOutcomes)
{
    struct transact_case {
        std::deque<datagram> datagrams;
        bool with_answer;
        int status;
        const char *err;
    };
    // In the third case an error with the old sequence 41 and a message for port 9 are passed over
    // before the acknowledgement. A reply nobody asked for is reported and the wait continues. A
    // declared length of 8 is less than the 16-byte header and is the one case that ends the
    // process.
    std::vector<transact_case> cases = {
        {{dg(message(NLMSG_ERROR, 42, error_payload(0)))}, false, 0, "rc 0\n"},
        {{dg(message(NLMSG_ERROR, 42, error_payload(-EEXIST)))}, false, 0, "ip: RTNETLINK answers: File exists\nrc -1\n"},
        {{dg(message(NLMSG_ERROR, 41, error_payload(-EEXIST)) + message(24, 42, "", 9) +
             message(NLMSG_ERROR, 42, error_payload(0)))},
         false, 0, "rc 0\n"},
        {{dg(message(24, 42, "abcd"))}, true, 0, "rc 0 type 24\n"},
        {{dg(message(24, 42)), dg(message(NLMSG_ERROR, 42, error_payload(0)))}, false, 0,
         "ip: unexpected reply!\nrc 0\n"},
        {{dg(message(NLMSG_ERROR, 42, error_payload(0, 4)))}, false, 0, "ip: ERROR truncated\nrc -1\n"},
        {{dg(message(24, 42, "", my_port, 8))}, false, 1, "ip: malformed message: len=8!\n"},
        {{dg(message(24, 42, "", my_port, 500), MSG_TRUNC)}, false, 0, "ip: truncated message\nrc -1\n"},
        {{failing(EINTR), failing(ENOBUFS), dg(message(NLMSG_ERROR, 42, error_payload(0)))}, false, 0,
         "ip: OVERRUN: No buffer space available\nrc 0\n"},
        {{failing(EIO)}, false, 0, "ip: can't receive from rtnetlink: Input/output error\nrc -1\n"},
    };
    for (transact_case &c : cases) {
        outcome o = transact(c.datagrams, c.with_answer);
        // This is the child's exit status, not the result of the exchange: most failures show as
        // "rc -1" with status 0.
        EXPECT_EQ(o.status, c.status) << c.err;
        EXPECT_EQ(o.err, c.err);
    }
}
