// The DHCP client's message layer on byte fixtures: building, finding options in overloaded
// fields, the command-line option texts, the script's texts and the raw receiver's checks.
#include "netservices/dhcp.h"
#include "support/diagnostics.h"
#include "support/digest.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The record holds plain chars, so each is converted to uint8_t; otherwise codes and lengths above
// 127 could compare as negative numbers.
bytes record_bytes(const dhcp_option_record &r)
{
    return bytes(r.begin(), r.end());
}

// A reply message with the given bytes in the options field (END not added).
dhcp_message reply_with(const bytes &options)
{
    dhcp_message m;
    // Zero is the pad code, so any field the caller leaves alone reads as pads without an END,
    // which several cases below count on.
    memset(&m, 0, sizeof(m));
    m.op = 2;
    m.htype = 1;
    m.hlen = 6;
    const uint8_t cookie[4] = {0x63, 0x82, 0x53, 0x63};
    memcpy(m.cookie, cookie, 4);
    // Nothing checks the size here: the given bytes must fit into the options field.
    std::copy(options.begin(), options.end(), m.options);
    return m;
}

// Returns the option's data as a string, or "none". dhcp_find_option points at the first data byte
// and the length byte sits just before it, hence p[-1]; taking the length from there lets the data
// hold zero bytes.
std::string found(const dhcp_message &m, uint8_t code)
{
    const uint8_t *p = dhcp_find_option(&m, code);
    if (!p)
        return "none";
    return std::string(reinterpret_cast<const char *>(p), p[-1]);
}

}  // namespace

TEST(DhcpMessage, InitWritesHeaderCookieAndType)
{
    dhcp_message m;
    // A non-zero fill proves that dhcp_message_init clears the whole structure and not just the
    // fields it sets.
    memset(&m, 0xaa, sizeof(m));
    dhcp_message_init(&m, dhcp_discover);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&m);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 1);
    EXPECT_EQ(b[2], 6);
    // The cookie starts at byte 236 and the options at 240. Type 1 takes three bytes, so END is at
    // option index 3 and the wire length is 240 + 3 + 1 = 244.
    EXPECT_EQ(bytes(b + 236, b + 244), (bytes{0x63, 0x82, 0x53, 0x63, 53, 1, 1, 255}));
    for (size_t i = 244; i < sizeof(m); i++)
        ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(dhcp_wire_length(&m), 244u);
    // The op field follows from the message type: the types a server sends give 2, those a client
    // sends give 1.
    for (uint8_t type : {dhcp_offer, dhcp_ack, dhcp_nak}) {
        dhcp_message_init(&m, type);
        EXPECT_EQ(m.op, 2) << int(type);
    }
    dhcp_message_init(&m, dhcp_release);
    EXPECT_EQ(m.op, 1);
}

TEST(DhcpMessage, SimpleOptionsAreWrittenByteByByte)
{
    dhcp_message m;
    dhcp_message_init(&m, dhcp_request);
    dhcp_add_simple_option(&m, 57, 576);
    dhcp_add_simple_option(&m, 50, inet_addr("10.1.2.3"));
    // The width depends on the code: 57 takes two bytes, so 576 becomes 0x02 0x40, while 50 takes
    // four. inet_addr already returns network order, so the address bytes come out as written.
    // Indexes 0-2, 3-6 and 7-12 are used, which moves END to 13.
    EXPECT_EQ(bytes(m.options, m.options + 13), (bytes{53, 1, 3, 57, 2, 0x02, 0x40, 50, 4, 10, 1, 2, 3}));
    EXPECT_EQ(m.options[13], 255);
    fd_capture err(2);
    // A code that this function has no width for is reported and nothing is appended, so END stays
    // at index 13.
    dhcp_add_simple_option(&m, 99, 1);
    EXPECT_NE(err.finish().find("can't add option 0x63\n"), std::string::npos);
    EXPECT_EQ(m.options[13], 255);
}

TEST(DhcpMessage, EndMustStayBelowIndex307)
{
    dhcp_message m;
    dhcp_message_init(&m, dhcp_discover);  // END at 3
    // A record of 2 + 255 bytes puts END at 260; then 2 + 44 puts it at 306, the last allowed.
    EXPECT_TRUE(dhcp_append_option(&m, dhcp_option_from_text(200, std::string(255, 'x'), 0)));
    // The snapshot shows that a refused append changes no byte at all: from END at 260, a record
    // of 2 + 45 bytes would put END at 307, one too far.
    dhcp_message before = m;
    fd_capture err(2);
    EXPECT_FALSE(dhcp_append_option(&m, dhcp_option_from_text(201, std::string(45, 'y'), 0)));
    EXPECT_NE(err.finish().find("option 0xc9 did not fit into the packet\n"), std::string::npos);
    EXPECT_EQ(memcmp(&m, &before, sizeof(m)), 0);
    EXPECT_TRUE(dhcp_append_option(&m, dhcp_option_from_text(202, std::string(44, 'z'), 0)));
    EXPECT_EQ(dhcp_end_option_index(m.options), 306u);
    EXPECT_EQ(m.options[306], 255);
    // 240 bytes before the options, plus indexes 0 to 306, make 547.
    EXPECT_EQ(dhcp_wire_length(&m), 547u);
}

TEST(DhcpMessage, OptionFromTextIsCutToOneLengthByte)
{
    // The last argument is the number of zero bytes put between the length and the text, and they
    // count in the length: 3 + 12 = 15.
    dhcp_option_record r = dhcp_option_from_text(81, "host.example", 3);
    EXPECT_EQ(record_bytes(r), (bytes{81, 15, 0, 0, 0, 'h', 'o', 's', 't', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}));
    // 3 + 300 bytes don't fit a one-byte length, so the payload is cut to 255 and the record is 2
    // + 255 = 257 bytes long.
    r = dhcp_option_from_text(12, std::string(300, 'a'), 3);
    EXPECT_EQ(r.size(), 257u);
    EXPECT_EQ(static_cast<uint8_t>(r[1]), 255);
    // Empty text still gives a valid record made of the seven zero bytes alone.
    EXPECT_EQ(record_bytes(dhcp_option_from_text(61, "", 7)), (bytes{61, 7, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(DhcpFindOption, OverloadedFieldsAndMalformedOnes)
{
    // Option 52 tells which other fields carry options: 1 is file, 2 is sname, 3 is both. The
    // search order is options, file, sname, and the first match wins. All selected fields must
    // still be well formed: in "sname without END" the match in file is given up because of the
    // damage in sname. A 52 found inside file also counts, and one of length 0 selects nothing. In
    // "option past file" the data would start at byte 4 and need 200 bytes, but file has 128.
    struct {
        const char *what;
        bytes options, file, sname;
        uint8_t code;
        const char *expect;
        bool malformed;
    } cases[] = {
        {"plain", {1, 4, 255, 255, 255, 0, 0, 3, 1, 7, 255}, {}, {}, 3, "\x07", false},
        {"pads", {0, 0, 12, 2, 'h', 'i', 255}, {}, {}, 12, "hi", false},
        {"absent", {12, 2, 'h', 'i', 255}, {}, {}, 15, "none", false},
        {"in file with 52=3", {52, 1, 3, 255}, {15, 1, 'f', 255}, {15, 1, 's', 255}, 15, "f", false},
        {"in sname with 52=3", {52, 1, 3, 255}, {255}, {17, 1, 's', 255}, 17, "s", false},
        {"sname with 52=1", {52, 1, 1, 255}, {255}, {17, 1, 's', 255}, 17, "none", false},
        {"52 inside file", {52, 1, 1, 255}, {52, 1, 2, 255}, {17, 1, 's', 255}, 17, "s", false},
        {"main field first", {15, 1, 'm', 52, 1, 3, 255}, {15, 1, 'f', 255}, {255}, 15, "m", false},
        {"sname without END", {52, 1, 3, 255}, {15, 1, 'f', 255}, {}, 15, "none", true},
        {"52 of length 0", {52, 0, 255}, {15, 1, 'f', 255}, {}, 15, "none", false},
        {"file without END", {52, 1, 1, 255}, bytes(128, 0), {}, 15, "none", true},
        {"option past file", {52, 1, 1, 255}, {0, 0, 15, 200}, {}, 15, "none", true},
    };
    for (auto &c : cases) {
        dhcp_message m = reply_with(c.options);
        std::copy(c.file.begin(), c.file.end(), m.file);
        std::copy(c.sname.begin(), c.sname.end(), m.sname);
        fd_capture err(2);
        std::string got = found(m, c.code);
        std::string message = err.finish();
        EXPECT_EQ(got, c.expect) << c.what;
        // The comparison works both ways, so a well-formed message that triggers the complaint
        // fails as well as a malformed one that stays silent.
        EXPECT_EQ(message.find("bad packet, malformed option field") != std::string::npos, c.malformed)
            << c.what << ": " << message;
    }
}

TEST(DhcpFindOption, NoEndWithinTheBudgetIsMalformedForEverySearch)
{
    dhcp_message m = reply_with({});  // options and slack all pads: no END in 388 bytes
    for (uint8_t code : {1, 3, 53}) {
        // A new capture for each code shows that the complaint comes with every search and not
        // just with the first.
        fd_capture err(2);
        EXPECT_EQ(dhcp_find_option(&m, code), nullptr);
        EXPECT_NE(err.finish().find("bad packet, malformed option field"), std::string::npos);
    }
}

TEST(DhcpFindOption, CodeOnTheLastBudgetByteIsNotReadPastTheMessage)
{
    dhcp_message m = reply_with({});
    m.slack[79] = 3;  // the last byte of the message: its length byte would be byte 628
    fd_capture err(2);
    EXPECT_EQ(dhcp_find_option(&m, 3), nullptr);
    EXPECT_NE(err.finish().find("bad packet, malformed option field"), std::string::npos);
    // No room is left for END after an option that fills the field to its last byte.
    m.slack[76] = 3;
    // Code, length and two data bytes now occupy slack 76 to 79. The option itself fits, but the
    // walk ends without meeting END, so the match is discarded.
    m.slack[77] = 2;
    m.slack[78] = 9;
    m.slack[79] = 8;
    fd_capture err2(2);
    EXPECT_EQ(found(m, 3), "none");
    EXPECT_NE(err2.finish().find("malformed"), std::string::npos);
    // The same option one byte earlier leaves slack[79] for END, and the search succeeds.
    m.slack[75] = 3;
    m.slack[76] = 2;
    m.slack[77] = 9;
    m.slack[78] = 8;
    m.slack[79] = 255;
    EXPECT_EQ(found(m, 3), "\x09\x08");
}

TEST(DhcpFindOption, DamageAfterTheOptionSpoilsTheWholeField)
{
    for (bytes options : {bytes{53, 1, 2, 54, 4, 10, 0, 0, 1},                 // no END
                          bytes{53, 1, 2, 3, 255, 1, 2},                       // runs past the field
                          bytes{53, 1, 2, 52, 1, 1, 255}}) {                   // file without END
        dhcp_message m = reply_with(options);
        // Only the third fixture makes the search look here. Read as options, the sevens are
        // records of 2 + 7 bytes; fourteen of them end at byte 126, and the next one needs data
        // beyond the 128 bytes of file.
        memset(m.file, 7, sizeof(m.file));
        fd_capture err(2);
        EXPECT_EQ(found(m, 53), "none");
        EXPECT_NE(err.finish().find("bad packet, malformed option field"), std::string::npos);
    }
}

namespace {

// The settings are parsed in order into one list. The code selects the record to compare, and
// last_result is the return value of the last parse only.
struct setting_case {
    std::vector<const char *> settings;
    uint8_t code;
    bytes expect;  // empty: no option
    int last_result;
};

bytes settings_result(const setting_case &c, int *last)
{
    dhcp_option_list list;
    for (const char *s : c.settings)
        *last = dhcp_parse_option_text(s, &list);
    dhcp_option_record *r = dhcp_option_list_find(&list, c.code);
    // Code and length are skipped, so only the payload is compared. An absent record gives the
    // same empty result, which is how the table expresses "no option".
    return r ? bytes(r->begin() + 2, r->end()) : bytes{};
}

}  // namespace

TEST(DhcpOptionText, SettingsPerType)
{
    // 64 addresses need 256 bytes, one more than a length byte can express. The list must stop at
    // a whole address, so 63 of them, 252 bytes, are expected.
    bytes dns63;
    std::string many = "dns ";
    for (int i = 0; i < 64; i++) {
        many += "10.0.0." + std::to_string(i) + ",";
        if (i < 63)
            dns63.insert(dns63.end(), {10, 0, 0, static_cast<uint8_t>(i)});
    }
    setting_case cases[] = {
        {{"0x3d 0102"}, 61, {1, 2}, 1},
        {{"61 01:02"}, 61, {1, 2}, 1},
        {{"hostname box one"}, 12, {'b', 'o', 'x'}, 1},
        {{"hostname=first", "hostname second"}, 12, {'f', 'i', 'r', 's', 't'}, 1},
        {{"dns 10.0.0.1,10.0.0.2"}, 6, {10, 0, 0, 1, 10, 0, 0, 2}, 1},
        {{"dns 10.0.0.1,10.0.0.2", "dns 10.0.0.3"}, 6, {10, 0, 0, 1, 10, 0, 0, 2, 10, 0, 0, 3}, 1},
        {{many.c_str()}, 6, dns63, 1},
        {{"dns 10.0.0.1,nonsense..name"}, 6, {10, 0, 0, 1}, 0},
        {{"routes 10.0.0.0 10.0.0.1"}, 33, {10, 0, 0, 0, 10, 0, 0, 1}, 1},
        {{"routes 10.0.0.0 /10.0.0.1,10.2.0.0 -10.0.0.2"}, 33,
         {10, 0, 0, 0, 10, 0, 0, 1, 10, 2, 0, 0, 10, 0, 0, 2}, 1},
        {{"routes 10.0.0.0"}, 33, {}, 0},
        {{"staticroutes 10.0.0.0/8 10.1.1.1"}, 121, {8, 10, 10, 1, 1, 1}, 1},
        {{"staticroutes 0.0.0.0/0 10.1.1.1,192.168.1.0/24 10.1.1.2"}, 121,
         {0, 10, 1, 1, 1, 24, 192, 168, 1, 10, 1, 1, 2}, 1},
        {{"staticroutes 10.0.0.0/33 10.1.1.1"}, 121, {}, 0},
        {{"staticroutes 10.0.0.0 10.1.1.1"}, 121, {}, 0},
        {{"timezone -3600"}, 2, {0xff, 0xff, 0xf1, 0xf0}, 1},
        {{"lease 0x10000"}, 51, {0, 1, 0, 0}, 1},
        {{"mtu 1500"}, 26, {0x05, 0xdc}, 1},
        {{"mtu 70000"}, 26, {0x11, 0x70}, 1},
        {{"ipttl 012"}, 23, {10}, 1},
        {{"mtu 15x"}, 26, {}, 0},
        {{"domain a.example", "domain b.example"}, 15, {'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}, 1},
        {{"ip6rd 16 32 2001:db8:: 10.0.0.1"}, 212, {}, 0},
        {{"dns"}, 6, {}, 0},
        {{""}, 6, {}, 0},
    };
    for (auto &c : cases) {
        // The start value is neither 0 nor 1, so it can't pass for a result of the parser.
        int last = -1;
        EXPECT_EQ(settings_result(c, &last), c.expect) << c.settings[0];
        EXPECT_EQ(last, c.last_result) << c.settings[0];
    }
}

TEST(DhcpOptionText, StringListsJoinWithABlankUpTo254)
{
    dhcp_option_list list;
    // The row is built by hand, which joins the list flag to a string type without going through
    // the option names.
    dhcp_option_row row = {dhcp_type_host_name | DHCP_OPTION_LIST, 119};
    dhcp_option_list_add(&list, row, "a");
    dhcp_option_list_add(&list, row, "b");
    dhcp_option_list_add(&list, row, std::string(251, 'c'));  // 3 + 1 + 251 = 255: dropped
    dhcp_option_list_add(&list, row, std::string(250, 'd'));  // 254: kept
    dhcp_option_record *r = dhcp_option_list_find(&list, 119);
    ASSERT_TRUE(r);
    // The dropped string leaves no trace, not even its blank: 3 + 1 + 250 = 254.
    EXPECT_EQ(r->substr(2), "a b " + std::string(250, 'd'));
    EXPECT_EQ(static_cast<uint8_t>((*r)[1]), 254);
}

TEST(DhcpOptionText, ListIsSortedByCode)
{
    dhcp_option_list list;
    // The codes arrive as 200, 12, 64 and 12 again. The second 12 comes in by name but meets the
    // existing record and is ignored, so three records remain.
    for (const char *s : {"200 01", "12 aa", "0x40 02", "hostname x"})
        dhcp_parse_option_text(s, &list);
    std::vector<int> codes;
    for (auto &r : list)
        codes.push_back(static_cast<uint8_t>(r[0]));
    EXPECT_EQ(codes, (std::vector<int>{12, 64, 200}));
    EXPECT_EQ(list[0].substr(2), "\xaa");  // code 12 given as a number is binary, and first
}

TEST(DhcpOptionText, FatalNamesAndHex)
{
    dhcp_option_list list;
    // EXPECT_EXIT runs the call in a child process, so the exit doesn't end the test program, and
    // it matches the text against the child's stderr.
    EXPECT_EXIT(dhcp_parse_option_text("nosuch 1", &list), ::testing::ExitedWithCode(1),
                "unknown option 'nosuch', known options: subnet timezone router dns lprsrv hostname "
                "bootsize domain swapsrv rootpath ipttl mtu broadcast routes nisdomain nissrv ntpsrv wins "
                "lease serverid message tftp bootfile staticroutes vlanid vlanpriority ip6rd msstaticroutes "
                "wpad \n");
    EXPECT_EXIT(dhcp_parse_option_text("61 0g", &list), ::testing::ExitedWithCode(1), "malformed hex string '0g'");
    // 255 is the END marker and therefore can't be used as an option code.
    EXPECT_EXIT(dhcp_parse_option_text("255 01", &list), ::testing::ExitedWithCode(1), "unknown option '255'");
}

TEST(DhcpOptionRender, PerType)
{
    // Incomplete trailing items are left out: five bytes of router give one address. A name that
    // fails the check is replaced by "bad", cut to one character less than the data: four bytes
    // give "bad", two give "b", one gives nothing. The rootpath text isn't checked this way and
    // passes unchanged. Static routes stop at the first entry with a prefix above 32 or too few
    // bytes, keeping those before it: after 24, three octets and four router bytes are needed, but
    // five follow.
    struct {
        const char *name;
        bytes data;
        const char *expect;
    } cases[] = {
        {"router", {10, 0, 0, 1, 10, 0, 0, 2}, "router=10.0.0.1 10.0.0.2"},
        {"router", {10, 0, 0}, "router="},
        {"router", {10, 0, 0, 1, 9}, "router=10.0.0.1"},
        {"hostname", {'-', 'a', 'b', 'c'}, "hostname=bad"},
        {"domain", {'a', '.', '.', 'b'}, "domain=bad"},
        {"domain", {'a', '.'}, "domain=b"},
        {"domain", {'1'}, "domain="},
        {"domain", {'a', 'b', '.', 'c', '-', '_', '9'}, "domain=ab.c-_9"},
        {"hostname", {'a', ';', 'r', 'm'}, "hostname=bad"},
        {"rootpath", {'/', 'x', ' ', '$', '('}, "rootpath=/x $("},
        {"timezone", {0xff, 0xff, 0xf1, 0xf0}, "timezone=-3600"},
        {"lease", {0xff, 0xff, 0xff, 0xff}, "lease=4294967295"},
        {"mtu", {0x05, 0xdc}, "mtu=1500"},
        {"ipttl", {64, 1}, "ipttl=64 1"},
        {"routes", {10, 0, 0, 0, 10, 0, 0, 1}, "routes=10.0.0.0/10.0.0.1"},
        {"staticroutes", {0x18, 10, 0, 0, 10, 0, 0, 1}, "staticroutes=10.0.0.0/24 10.0.0.1"},
        {"staticroutes", {0, 10, 0, 0, 1, 32, 1, 2, 3, 4, 5, 6, 7, 8}, "staticroutes=0.0.0.0/0 10.0.0.1 1.2.3.4/32 5.6.7.8"},
        {"staticroutes", {8, 10, 1, 1, 1, 1, 33, 1, 2, 3, 4, 5, 6, 7, 8}, "staticroutes=10.0.0.0/8 1.1.1.1"},
        {"staticroutes", {8, 10, 1, 1, 1, 1, 24, 1, 2, 3, 4, 5}, "staticroutes=10.0.0.0/8 1.1.1.1"},
        {"ip6rd",
         {16, 32, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2},
         "ip6rd=16 32 2001:0db8:0000:0000:0000:0000:0000:0000 10.0.0.1 10.0.0.2"},
        {"ip6rd", {33, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}, "ip6rd="},
        {"ip6rd", {0, 97, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}, "ip6rd="},
        {"ip6rd", {16, 32, 0}, "ip6rd="},
    };
    for (auto &c : cases) {
        int row = dhcp_option_index_by_name(c.name);
        // The renderer gets a pointer to the data and takes the length from the byte before it, so
        // the buffer needs these two leading bytes. The code byte is a dummy, as the type comes
        // from the flags argument.
        bytes buf = {0, static_cast<uint8_t>(c.data.size())};
        buf.insert(buf.end(), c.data.begin(), c.data.end());
        EXPECT_EQ(dhcp_option_to_text(buf.data() + 2, dhcp_option_table[row].flags, c.name), c.expect) << c.expect;
    }
}

TEST(DhcpEnvironment, OrderMaskBootFileAndHexCodes)
{
    dhcp_message m = reply_with({53, 1, 5, 54, 4, 10, 0, 0, 1, 3, 4, 10, 0, 0, 1, 1, 4, 255, 255, 255, 0,
                                 200, 2, 0xab, 0xcd, 51, 4, 0, 0, 0, 120, 255});
    m.yiaddr = inet_addr("10.0.0.50");
    m.siaddr = inet_addr("10.0.0.9");
    // Eight characters are copied without a terminator; the zeros from reply_with end the text.
    memcpy(m.file, "boot.img", 8);
    memcpy(m.sname, "srv", 3);
    std::vector<std::string> expect = {"ip=10.0.0.50", "siaddr=10.0.0.9", "boot_file=boot.img", "sname=srv",
                                       "subnet=255.255.255.0", "mask=24", "router=10.0.0.1", "lease=120",
                                       "serverid=10.0.0.1", "opt53=05", "opt200=abcd"};
    EXPECT_EQ(dhcp_message_environment(&m), expect);

    // With 52 set to 1, file holds options, so boot_file disappears and domain is read from there,
    // while sname is still text. A zero siaddr is left out, but a zero yiaddr is still printed as
    // ip.
    m = reply_with({52, 1, 1, 1, 4, 0, 0, 0, 0, 255});
    // The literal is split because a, b and c are hex digits and would otherwise be taken into the
    // \x03 escape.
    memcpy(m.file, "\x0f\x03" "abc\xff", 6);
    memcpy(m.sname, "srv", 3);
    expect = {"ip=0.0.0.0", "sname=srv", "subnet=0.0.0.0", "mask=0", "domain=abc", "opt52=01"};
    EXPECT_EQ(dhcp_message_environment(&m), expect);
}

namespace {

// An IPv4/UDP datagram around a DHCP part, with correct checksums unless changed afterwards.
bytes datagram(const bytes &dhcp, unsigned dport = 68)
{
    // 28 is a 20-byte IP header plus an 8-byte UDP header. The zero fill matters: both checksum
    // fields must be zero while their sums are computed.
    bytes d(28 + dhcp.size(), 0);
    d[0] = 0x45;
    d[2] = static_cast<uint8_t>(d.size() >> 8);
    d[3] = static_cast<uint8_t>(d.size());
    d[8] = 64;
    d[9] = 17;
    const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {255, 255, 255, 255};
    memcpy(&d[12], src, 4);
    memcpy(&d[16], dst, 4);
    // The IP header must be complete by now, since the sum covers all 20 bytes. The result is
    // stored as returned, without a byte swap.
    uint16_t sum = internet_checksum(d.data(), 20);
    memcpy(&d[10], &sum, 2);
    d[21] = 67;
    d[22] = static_cast<uint8_t>(dport >> 8);
    d[23] = static_cast<uint8_t>(dport);
    size_t ulen = 8 + dhcp.size();
    d[24] = static_cast<uint8_t>(ulen >> 8);
    d[25] = static_cast<uint8_t>(ulen);
    memcpy(&d[28], dhcp.data(), dhcp.size());
    // The UDP checksum also covers a pseudo header that isn't sent: source, destination, a zero,
    // protocol 17 and the UDP length. Its addresses must match those written into the IP header
    // above.
    bytes pseudo = {10, 0, 0, 1, 255, 255, 255, 255, 0, 17, static_cast<uint8_t>(ulen >> 8), static_cast<uint8_t>(ulen)};
    pseudo.insert(pseudo.end(), d.begin() + 20, d.end());
    sum = internet_checksum(pseudo.data(), pseudo.size());
    memcpy(&d[26], &sum, 2);
    return d;
}

// Makes the IP header valid again after a case has changed it, so that the changed field and not
// the checksum causes the rejection. The old sum is cleared first because it lies within the
// summed bytes. The UDP checksum is left as it is.
void set_ip_checksum(bytes &d)
{
    d[10] = d[11] = 0;
    uint16_t sum = internet_checksum(d.data(), 20);
    memcpy(&d[10], &sum, 2);
}

}  // namespace

TEST(DhcpRawReceive, ChecksOfTheDatagram)
{
    dhcp_message reply = reply_with({53, 1, 2, 255});
    // Just the part that goes on the wire: 240 bytes up to the options plus four option bytes, 244
    // in all.
    bytes dhcp(reinterpret_cast<uint8_t *>(&reply), reinterpret_cast<uint8_t *>(&reply) + 244);
    // A result of -2 is a rejection, a positive one the DHCP length. With not_ready set a wrong
    // UDP checksum is tolerated, so the "udp length" and "total below headers" cases set it to
    // make sure the length check is what rejects them. A zero UDP checksum means that the sender
    // computed none. In byte 6, 0x20 marks more fragments and is refused, while 0x40 merely
    // forbids fragmenting. The DHCP part must reach past the cookie, so 239 bytes are one too few.
    struct {
        const char *what;
        bytes d;
        bool not_ready;
        int expect;
        bool magic_message;
    } cases[] = {
        {"good", datagram(dhcp), false, 244, false},
        {"short", bytes(27, 0x45), false, -2, false},
        {"cut short", [&] { bytes d = datagram(dhcp); d.resize(200); return d; }(), false, -2, false},
        {"not udp", [&] { bytes d = datagram(dhcp); d[9] = 6; set_ip_checksum(d); return d; }(), false, -2, false},
        {"ip options", [&] { bytes d = datagram(dhcp); d[0] = 0x46; set_ip_checksum(d); return d; }(), false, -2, false},
        {"wrong port", datagram(dhcp, 67), false, -2, false},
        {"udp length", [&] { bytes d = datagram(dhcp); d[25]--; return d; }(), true, -2, false},
        {"ip checksum", [&] { bytes d = datagram(dhcp); d[10] ^= 1; return d; }(), false, -2, false},
        {"udp checksum", [&] { bytes d = datagram(dhcp); d[26] ^= 1; return d; }(), false, -2, false},
        {"udp checksum not computed yet", [&] { bytes d = datagram(dhcp); d[26] ^= 1; return d; }(), true, 244, false},
        {"zero udp checksum", [&] { bytes d = datagram(dhcp); d[26] = d[27] = 0; return d; }(), false, 244, false},
        {"more fragments", [&] { bytes d = datagram(dhcp); d[6] = 0x20; set_ip_checksum(d); return d; }(), false, -2, false},
        {"fragment offset", [&] { bytes d = datagram(dhcp); d[7] = 1; set_ip_checksum(d); return d; }(), false, -2, false},
        {"dont fragment", [&] { bytes d = datagram(dhcp); d[6] = 0x40; set_ip_checksum(d); return d; }(), false, 244, false},
        {"total below headers", [&] { bytes d = datagram(dhcp); d[2] = 0; d[3] = 20; set_ip_checksum(d); return d; }(), true, -2, false},
        {"short dhcp part", datagram(bytes(dhcp.begin(), dhcp.begin() + 239)), false, -2, true},
        {"bad cookie", [&] { bytes x = dhcp; x[236] = 0; return datagram(x); }(), false, -2, true},
    };
    for (auto &c : cases) {
        dhcp_message out;
        // The filler shows that the output is overwritten in both outcomes.
        memset(&out, 0x55, sizeof(out));
        fd_capture out_capture(1);
        int r = dhcp_check_datagram(c.d.data(), c.d.size(), c.not_ready, &out);
        std::string message = out_capture.finish();
        EXPECT_EQ(r, c.expect) << c.what;
        EXPECT_EQ(message.find("Packet with bad magic, ignoring") != std::string::npos, c.magic_message) << c.what;
        if (r > 0) {
            EXPECT_EQ(memcmp(&out, &reply, sizeof(out)), 0) << c.what;  // copied, the rest zero
        } else {
            // A rejected datagram must leave the output all zero, so no partly copied message
            // remains, even when the cookie check fails.
            dhcp_message zero;
            memset(&zero, 0, sizeof(zero));
            EXPECT_EQ(memcmp(&out, &zero, sizeof(out)), 0) << c.what;
        }
    }
}

TEST(DhcpRequest, DefaultDiscoverByteForByte)
{
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    dhcp_request_settings s{};
    dhcp_request_defaults(&s, mac, false, "vexna 1.20.2");
    dhcp_message m;
    dhcp_request_init(&m, dhcp_discover, s, mac, 7);
    // A fixed xid, set after dhcp_request_init, makes bytes 4 to 7 comparable.
    m.xid = htonl(0x01020304);
    dhcp_add_request_options(&m, s);
    // The last argument of dhcp_request_init, 7, shows up as the 16-bit field at bytes 8 and 9.
    // The hardware address goes to byte 28, and zeros follow up to the cookie at 236.
    bytes expect = {1, 1, 6, 0, 1, 2, 3, 4, 0, 7, 0, 0};
    expect.resize(28, 0);
    expect.insert(expect.end(), mac, mac + 6);
    expect.resize(236, 0);
    // The client identifier has length 7: a type byte of 1 and the six address bytes. Option 55
    // lists seven codes in ascending order, and option 60 carries the 12 characters passed to
    // dhcp_request_defaults.
    bytes tail = {0x63, 0x82, 0x53, 0x63, 53, 1, 1, 61, 7, 1, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 57, 2, 0x02, 0x40,
                  55, 7, 1, 3, 6, 12, 15, 28, 42, 60, 12, 'v', 'e', 'x', 'n', 'a', ' ', '1', '.', '2', '0', '.', '2',
                  255};
    expect.insert(expect.end(), tail.begin(), tail.end());
    ASSERT_EQ(dhcp_wire_length(&m), expect.size());
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&m);
    EXPECT_EQ(bytes(b, b + expect.size()), expect);
    for (size_t i = expect.size(); i < sizeof(m); i++)
        ASSERT_EQ(b[i], 0) << i;
}

TEST(DhcpRequest, SettingsChangeTheRequest)
{
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    // The braces matter: extra, the flags and the requested codes are used before or without being
    // set by dhcp_request_defaults.
    dhcp_request_settings s{};
    // These are parsed before the defaults are filled in, so the given identifier 61 is already
    // there and takes the place of the one made from the hardware address.
    dhcp_parse_option_text("61 0102", &s.extra);
    dhcp_parse_option_text("hostname box", &s.extra);
    dhcp_request_defaults(&s, mac, false, "");
    s.no_default_options = true;
    // Both codes are marked, but only 51 is expected in option 55; 250 isn't sent.
    s.requested_codes[51] = s.requested_codes[250] = true;
    s.broadcast = true;
    dhcp_message m;
    dhcp_request_init(&m, dhcp_request, s, mac, 0);
    dhcp_add_request_options(&m, s);
    EXPECT_EQ(m.flags, htons(0x8000));
    bytes opts(m.options, m.options + dhcp_end_option_index(m.options) + 1);
    // The extra options follow 57 and 55 in code order, so 12 precedes 61 although it was given
    // later.
    EXPECT_EQ(opts, (bytes{53, 1, 3, 57, 2, 2, 0x40, 55, 1, 51, 12, 3, 'b', 'o', 'x', 61, 2, 1, 2, 255}));
    // With a ciaddr the client can be reached directly, so the broadcast flag must stay clear even
    // though the setting is on. The flags are reset first to show that this call doesn't set them
    // again.
    m.ciaddr = inet_addr("10.0.0.5");
    m.flags = 0;
    dhcp_add_request_options(&m, s);
    EXPECT_EQ(m.flags, 0);
}
