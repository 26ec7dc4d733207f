// The DHCP message layer: options in and out of messages, option texts of the command line and
// of the event script, and the two transports with their checks.
#include "netservices/dhcp.h"

#include "support/diagnostics.h"
#include "support/digest.h"
#include "support/netaddr.h"
#include "support/numbers.h"
#include "support/wrappers.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Builds, reads and prints DHCP messages and carries them over a packet socket or a UDP socket.
// This table drives the option code: a row's type selects how a value is parsed, encoded and
// printed, and its flags say whether it is requested by default and may hold several values. A
// request starts with dhcp_request_init, gets its addresses from the caller, then its remaining
// options, and is sent by one of the two transports. Received bytes pass the transport's checks
// before dhcp_message_environment turns them into script variables. The first dhcp_named_rows rows
// must keep the order of dhcp_option_names; code 0 ends the table.
const dhcp_option_row dhcp_option_table[] = {
    {dhcp_type_ip | DHCP_OPTION_REQUEST, 1},
    {dhcp_type_int32, 2},
    {dhcp_type_ip | DHCP_OPTION_REQUEST | DHCP_OPTION_LIST, 3},
    {dhcp_type_ip | DHCP_OPTION_REQUEST | DHCP_OPTION_LIST, 6},
    {dhcp_type_ip | DHCP_OPTION_LIST, 9},
    {dhcp_type_host_name | DHCP_OPTION_REQUEST, 12},
    {dhcp_type_uint16, 13},
    {dhcp_type_host_name | DHCP_OPTION_REQUEST, 15},
    {dhcp_type_ip, 16},
    {dhcp_type_string, 17},
    {dhcp_type_uint8, 23},
    {dhcp_type_uint16, 26},
    {dhcp_type_ip | DHCP_OPTION_REQUEST, 28},
    {dhcp_type_ip_pair | DHCP_OPTION_LIST, 33},
    {dhcp_type_host_name, 40},
    {dhcp_type_ip | DHCP_OPTION_LIST, 41},
    {dhcp_type_ip | DHCP_OPTION_REQUEST | DHCP_OPTION_LIST, 42},
    {dhcp_type_ip | DHCP_OPTION_LIST, 44},
    {dhcp_type_uint32, 51},
    {dhcp_type_ip, 54},
    {dhcp_type_string, 56},
    {dhcp_type_host_name, 66},
    {dhcp_type_string, 67},
    {dhcp_type_static_routes | DHCP_OPTION_LIST, 121},
    {dhcp_type_uint16, 132},
    {dhcp_type_uint8, 133},
    {dhcp_type_6rd, 212},
    {dhcp_type_static_routes | DHCP_OPTION_LIST, 249},
    {dhcp_type_string, 252},
    {dhcp_type_ip, 50},
    {dhcp_type_uint8, 53},
    {dhcp_type_uint16, 57},
    {0, 0},
};

// The position of a name is its row index in dhcp_option_table, so a name and its row must be
// added at the same place and dhcp_named_rows adjusted. The last explicit NUL and the literal's
// own one form the empty name that ends a search.
const char dhcp_option_names[] =
    "subnet\0timezone\0router\0dns\0lprsrv\0hostname\0bootsize\0domain\0swapsrv\0rootpath\0"
    "ipttl\0mtu\0broadcast\0routes\0nisdomain\0nissrv\0ntpsrv\0wins\0lease\0serverid\0"
    "message\0tftp\0bootfile\0staticroutes\0vlanid\0vlanpriority\0ip6rd\0msstaticroutes\0wpad\0";

// Indexed by the type in a row's low four bits. For numbers and addresses it is the size of one
// element; for the variable types it is the shortest value worth printing, such as 5 for a static
// route of width 0 with its 4-byte router.
const uint8_t dhcp_option_length_by_type[12] = {0, 4, 8, 1, 1, 1, 2, 4, 4, 0, 5, 22};

namespace {

constexpr uint8_t dhcp_cookie[4] = {0x63, 0x82, 0x53, 0x63};
constexpr uint8_t option_pad = 0, option_end = 255, option_overload = 52;

// Code 0 marks the end of the table, so looking it up gives nullptr as well.
const dhcp_option_row *row_for_code(uint8_t code)
{
    for (const dhcp_option_row *r = dhcp_option_table; r->code; r++)
        if (r->code == code)
            return r;
    return nullptr;
}

// Writes the low n bytes, highest first: 576 in two bytes becomes 2, 64. Higher bytes of value are
// dropped.
void put_be(uint8_t *out, uint32_t value, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        out[i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
}

uint32_t get_be(const uint8_t *p, unsigned n)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

}  // namespace

// Must come first when a message is built, since it clears everything, including addresses set
// earlier.
void dhcp_message_init(dhcp_message *m, uint8_t type)
{
    memset(m, 0, sizeof(*m));
    // Offers and the two kinds of answer are server replies, op 2; the other types are client
    // requests, op 1.
    m->op = (type == dhcp_offer || type == dhcp_ack || type == dhcp_nak) ? 2 : 1;
    m->htype = 1;
    m->hlen = 6;
    memcpy(m->cookie, dhcp_cookie, 4);
    // END has to stand before the first option is added, because appending looks for it to find
    // the place to write.
    m->options[0] = option_end;
    dhcp_add_simple_option(m, 53, type);
}

// Steps over whole options, so a 255 inside an option's data is not taken for END. There is no
// bound: the field must hold a proper END, as one begun by dhcp_message_init does. Received
// messages go through dhcp_find_option instead.
size_t dhcp_end_option_index(const uint8_t *options)
{
    size_t i = 0;
    while (options[i] != option_end)
        i += options[i] == option_pad ? 1 : options[i + 1] + 2u;
    return i;
}

size_t dhcp_wire_length(const dhcp_message *m)
{
    return dhcp_header_size + dhcp_end_option_index(m->options) + 1;
}

// Writes the record over the old END and puts a new END behind it. The record must really hold the
// number of data bytes its length byte states. When it does not fit, the message stays as it was.
bool dhcp_append_option(dhcp_message *m, const dhcp_option_record &record)
{
    size_t end = dhcp_end_option_index(m->options);
    size_t len = static_cast<uint8_t>(record[1]);
    // Two bytes for code and length and one for the new END: with END at 300, a 4-byte value comes
    // to exactly 307 and still fits, with the new END at 306.
    if (end + len + 2 + 1 > dhcp_options_limit) {
        report_error("option 0x%02x did not fit into the packet", static_cast<uint8_t>(record[0]));
        return false;
    }
    memcpy(m->options + end, record.data(), len + 2);
    m->options[end + len + 2] = option_end;
    return true;
}

// Suited to codes whose table row has an address or number type, because the value's size is taken
// from that row. A code without a row is reported and nothing is added.
void dhcp_add_simple_option(dhcp_message *m, uint8_t code, uint32_t value)
{
    const dhcp_option_row *row = row_for_code(code);
    if (!row) {
        report_error("can't add option 0x%02x", code);
        return;
    }
    // Addresses come in network order and keep their bytes; numbers are written big-endian.
    unsigned n = dhcp_option_length_by_type[row->flags & 0x0f];
    // For code 57 and value 576 the record becomes {57, 2, 2, 64}.
    dhcp_option_record record(2 + n, '\0');
    record[0] = static_cast<char>(code);
    record[1] = static_cast<char>(n);
    if ((row->flags & 0x0f) == dhcp_type_ip)
        memcpy(&record[2], &value, 4);
    else
        put_be(reinterpret_cast<uint8_t *>(&record[2]), value, n);
    dhcp_append_option(m, record);
}

// The whole walk is made even after a match: a field without END or with an option running past
// it is garbage, whatever stands before the damage.
const uint8_t *dhcp_find_option(const dhcp_message *m, uint8_t code)
{
    const uint8_t *base = reinterpret_cast<const uint8_t *>(m);
    const uint8_t *field = m->options;
    const uint8_t *match = nullptr;
    // Counts the bytes left in the field being walked. It starts at 308 + 80, as the options may
    // run on into slack; bytes not received are zero there and pass as padding until the budget is
    // spent.
    int budget = sizeof(m->options) + sizeof(m->slack);
    unsigned overload = 0;
    bool file_done = false, sname_done = false;
    size_t i = 0;
    for (;;) {
        uint8_t c = field[i];
        if (c == option_pad) {
            i++;
            budget--;
        } else if (c == option_end) {
            // Option 52 says that other header fields hold options too: bit 1 for file, bit 2 for
            // sname. They are walked after the main field, file first, and the done flags keep
            // each from being entered twice, even if a later field repeats option 52.
            if ((overload & 1) && !file_done) {
                file_done = true;
                field = base + offsetof(dhcp_message, file);
                budget = sizeof(m->file);
            } else if ((overload & 2) && !sname_done) {
                sname_done = true;
                field = base + offsetof(dhcp_message, sname);
                budget = sizeof(m->sname);
            } else {
                return match;
            }
            // The new field starts at its first byte with its own budget, so the check at the foot
            // of the loop is skipped.
            i = 0;
            continue;
        } else {
            // The length byte and all the data must lie inside the field walked.
            if (budget < 2)
                break;
            unsigned len = field[i + 1];
            budget -= static_cast<int>(len) + 2;
            if (budget < 0)
                break;
            // The first occurrence wins, also across fields; later ones are only stepped over.
            if (c == code && !match)
                match = field + i + 2;
            if (c == option_overload && len >= 1)
                overload |= field[i + 2];
            i += len + 2;
        }
        // An option that ends exactly at the field's edge leaves no room for END, which makes the
        // field malformed.
        if (budget <= 0)
            break;
    }
    report_error("bad packet, malformed option field");
    return nullptr;
}

// Builds {code, length, extra zero bytes, text}; the caller fills in the zero bytes. The text is
// cut so that both parts fit the one-byte length: with extra 3, a text of 300 characters keeps
// 252.
dhcp_option_record dhcp_option_from_text(uint8_t code, const std::string &text, size_t extra)
{
    size_t take = text.size();
    if (take + extra > 255)
        take = extra > 255 ? 0 : 255 - extra;
    dhcp_option_record record;
    record += static_cast<char>(code);
    record += static_cast<char>(take + extra);
    record.append(extra, '\0');
    record.append(text, 0, take);
    return record;
}

// The index returned is also the row in dhcp_option_table. An unknown name does not come back to
// the caller: it ends in fatal_error with the list of known names.
int dhcp_option_index_by_name(const char *name)
{
    const char *p = dhcp_option_names;
    for (int i = 0; *p; i++, p += strlen(p) + 1)
        if (strcmp(p, name) == 0)
            return i;
    std::string known;
    for (p = dhcp_option_names; *p; p += strlen(p) + 1) {
        known += p;
        known += ' ';
    }
    fatal_error("unknown option '%s', known options: %s", name, known.c_str());
}

// The pointer goes into the vector, so an insertion into the list may invalidate it.
dhcp_option_record *dhcp_option_list_find(dhcp_option_list *list, uint8_t code)
{
    for (auto &r : *list)
        if (static_cast<uint8_t>(r[0]) == code)
            return &r;
    return nullptr;
}

namespace {

std::string hex_option_value(const std::string &text)
{
    uint8_t bytes[255];
    // Cleared first because errno is read after the call as a second sign of failure besides a
    // null end.
    errno = 0;
    char *end = parse_hex_bytes(reinterpret_cast<char *>(bytes), text.c_str(), sizeof(bytes));
    if (!end || errno)
        fatal_error("malformed hex string '%s'", text.c_str());
    return std::string(reinterpret_cast<char *>(bytes), static_cast<size_t>(end - reinterpret_cast<char *>(bytes)));
}

}  // namespace

// Merges one value into the list. A new code is inserted in order; a second value for a known code
// is joined to the old record if the row allows lists, and otherwise dropped, so the first one
// stands. Binary values arrive as hex text and are decoded here; other types arrive as wire bytes.
void dhcp_option_list_add(dhcp_option_list *list, dhcp_option_row row, const std::string &value)
{
    unsigned type = row.flags & 0x0f;
    std::string bytes = type == dhcp_type_binary ? hex_option_value(value) : value;
    dhcp_option_record *old = dhcp_option_list_find(list, row.code);
    if (!old) {
        dhcp_option_record record;
        record += static_cast<char>(row.code);
        record += static_cast<char>(bytes.size());
        record += bytes;
        // Walks to the first larger code, which keeps the list sorted; the search above has ruled
        // out an equal one.
        auto at = list->begin();
        while (at != list->end() && static_cast<uint8_t>((*at)[0]) < row.code)
            ++at;
        list->insert(at, record);
        return;
    }
    if (!(row.flags & DHCP_OPTION_LIST))
        return;
    bool textual = type == dhcp_type_string || type == dhcp_type_host_name;
    size_t old_len = static_cast<uint8_t>((*old)[1]);
    size_t add = bytes.size() + (textual ? 1 : 0);
    // The joined value must stay within 254 bytes, or the addition is dropped whole. A list of
    // 4-byte addresses therefore stops at 63 entries, 252 bytes.
    if (old_len + add > 254)
        return;
    if (textual)
        *old += ' ';
    *old += bytes;
    (*old)[1] = static_cast<char>(old_len + add);
}

// The four bytes are in network order, ready for the wire. On failure out is not written.
bool dhcp_parse_ipv4(const char *text, uint8_t out[4])
{
    sockaddr_record *r = text_to_sockaddr_family(text, 0, AF_INET);
    if (!r)
        return false;
    // The lookup's record belongs to this function, so the address is copied out before it is
    // freed.
    memcpy(out, &r->u.sin.sin_addr, 4);
    free(r);
    return true;
}

namespace {

// The next token of text at *pos, ending at one of the stop characters; empty when none is left.
std::string next_token(const char *text, size_t *pos, const char *stops)
{
    size_t i = *pos;
    // Leading stop characters are skipped, so "a, b" and "a,,b" both give a and then b, with no
    // empty token between.
    while (text[i] && strchr(stops, text[i]))
        i++;
    size_t start = i;
    while (text[i] && !strchr(stops, text[i]))
        i++;
    *pos = text[i] ? i + 1 : i;  // the stop that ended the token is used up with it
    return std::string(text + start, i - start);
}

}  // namespace

// Reads a name or code and then its values, adding each to list as it is parsed. Returns 1 once a
// value was accepted and 0 for empty or malformed text. Values read before a malformed one are
// already in the list and stay there.
int dhcp_parse_option_text(const char *text, dhcp_option_list *list)
{
    size_t pos = 0;
    std::string name = next_token(text, &pos, " \t=");
    if (name.empty())
        return 0;
    dhcp_option_row row;
    // Cleared so that the test below reflects this conversion; an error there means the word is a
    // name, not a number.
    errno = 0;
    uint32_t code = strict_strtoul(name.c_str(), nullptr, 0);
    // A numeric code takes its value as hex whatever the table says, and without the list flag, so
    // one token is used. Code 255 is END on the wire and is not accepted as a number.
    if (errno == 0 && code <= 254)
        row = {dhcp_type_binary, static_cast<uint8_t>(code)};
    else
        row = dhcp_option_table[dhcp_option_index_by_name(name.c_str())];
    unsigned type = row.flags & 0x0f;
    int accepted = 0;
    for (;;) {
        std::string token = next_token(text, &pos, ", \t");
        if (token.empty())
            return accepted;
        std::string value;
        uint8_t a[8];
        switch (type) {
        case dhcp_type_ip:
            if (!dhcp_parse_ipv4(token.c_str(), a))
                return 0;
            value.assign(reinterpret_cast<char *>(a), 4);
            break;
        case dhcp_type_ip_pair: {
            // The second address is a token of its own, taken from the same text, so one turn of
            // the loop consumes two tokens for a pair.
            std::string second = next_token(text, &pos, ", \t/-");
            if (second.empty() || !dhcp_parse_ipv4(token.c_str(), a) || !dhcp_parse_ipv4(second.c_str(), a + 4))
                return 0;
            value.assign(reinterpret_cast<char *>(a), 8);
            break;
        }
        case dhcp_type_string:
        case dhcp_type_host_name:
            // Held to the 254 bytes that dhcp_option_list_add allows for joined values.
            value = token.substr(0, 254);
            break;
        case dhcp_type_uint8:
        case dhcp_type_uint16:
        case dhcp_type_uint32:
        case dhcp_type_int32: {
            errno = 0;
            // Signed options use the signed conversion so that a negative offset is accepted; the
            // cast keeps its bit pattern, and -1 is sent as four bytes of 255.
            uint32_t v = type == dhcp_type_int32 ? static_cast<uint32_t>(strict_strtol(token.c_str(), nullptr, 0))
                                                 : strict_strtoul(token.c_str(), nullptr, 0);
            if (errno)
                return 0;
            // The type gives the width on the wire: an mtu of 1500 becomes the two bytes 5, 220.
            unsigned n = dhcp_option_length_by_type[type];
            put_be(a, v, n);
            value.assign(reinterpret_cast<char *>(a), n);
            break;
        }
        case dhcp_type_binary:
            // Still hex text at this point; dhcp_option_list_add decodes it.
            value = token;
            break;
        case dhcp_type_static_routes: {
            size_t slash = token.find('/');
            if (slash == std::string::npos)
                return 0;
            uint8_t network[4];
            if (!dhcp_parse_ipv4(token.substr(0, slash).c_str(), network))
                return 0;
            errno = 0;
            uint32_t width = strict_strtoul(token.c_str() + slash + 1, nullptr, 10);
            // The limit also protects the copy below, since a width above 32 would ask for more
            // than the four bytes of network.
            if (errno || width > 32)
                return 0;
            std::string router_text = next_token(text, &pos, ", \t/-");
            uint8_t router[4];
            if (router_text.empty() || !dhcp_parse_ipv4(router_text.c_str(), router))
                return 0;
            value += static_cast<char>(width);
            // Only the octets the width touches are sent: none for 0, one for 8, four for 25.
            value.append(reinterpret_cast<char *>(network), (width + 7) / 8);
            value.append(reinterpret_cast<char *>(router), 4);
            break;
        }
        // Types without a text form for the command line, such as the 6rd one, are refused.
        default:
            return 0;
        }
        dhcp_option_list_add(list, row, value);
        accepted = 1;
        // Without the list flag the first value settles the option and the rest of the text is not
        // read.
        if (!(row.flags & DHCP_OPTION_LIST))
            return 1;
    }
}

// The buffer holds the longest address and its NUL in 16 bytes, which leaves 16 for the prefix;
// anything longer would be cut by snprintf.
std::string dhcp_format_ipv4(const char *prefix, const uint8_t *b)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%s%u.%u.%u.%u", prefix, b[0], b[1], b[2], b[3]);
    return buf;
}

// Prints the full form, eight groups of four digits, 39 characters, with no zeros shortened.
std::string dhcp_format_ipv6(const uint8_t *bytes)
{
    char hex[33];
    bytes_to_hex(hex, bytes, 16)[0] = '\0';
    std::string out;
    for (int g = 0; g < 8; g++) {
        if (g)
            out += ':';
        out.append(hex + 4 * g, 4);
    }
    return out;
}

namespace {

// Accepts labels joined by single dots, each starting with a letter: "a.b-1" passes, while "a..b",
// "a." and "1a" do not. This limits what a server can place in a host name variable of the event
// script.
bool valid_host_name(const uint8_t *p, size_t n)
{
    if (n == 0)
        return false;
    bool label_start = true;
    for (size_t i = 0; i < n; i++) {
        uint8_t c = p[i];
        // Setting bit 0x20 folds upper case onto lower case, so one range test covers both.
        bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
        if (label_start) {
            if (!letter)
                return false;
            label_start = false;
        } else if (c == '.') {
            label_start = true;
        } else if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '_') {
            return false;
        }
    }
    // Still waiting for a label here means that the name ended in a dot.
    return !label_start;
}

}  // namespace

// Expects data as dhcp_find_option returns it, with the length in the byte before. Builds
// "name=value"; a value that is too short or of a type not handled leaves just "name=".
std::string dhcp_option_to_text(const uint8_t *data, uint8_t row_flags, const char *name)
{
    std::string out = std::string(name) + '=';
    unsigned type = row_flags & 0x0f;
    unsigned len = data[-1];
    unsigned element = dhcp_option_length_by_type[type];
    if (len < element)
        return out;
    char buf[32];
    switch (type) {
    case dhcp_type_ip:
    case dhcp_type_ip_pair:
    case dhcp_type_uint8:
    case dhcp_type_uint16:
    case dhcp_type_uint32:
    case dhcp_type_int32:
        // Walks whole elements only, so six bytes of an address option print one address and the
        // last two bytes are ignored.
        for (unsigned i = 0; i + element <= len; i += element) {
            if (i)
                out += ' ';
            const uint8_t *p = data + i;
            if (type == dhcp_type_ip) {
                out += dhcp_format_ipv4("", p);
            } else if (type == dhcp_type_ip_pair) {
                out += dhcp_format_ipv4("", p) + dhcp_format_ipv4("/", p + 4);
            } else if (type == dhcp_type_int32) {
                // The cast to int32_t brings back the sign: the bytes ff ff f1 f0 print as -3600.
                snprintf(buf, sizeof(buf), "%ld", static_cast<long>(static_cast<int32_t>(get_be(p, 4))));
                out += buf;
            } else {
                snprintf(buf, sizeof(buf), "%lu", static_cast<unsigned long>(get_be(p, element)));
                out += buf;
            }
        }
        break;
    case dhcp_type_string:
        out.append(reinterpret_cast<const char *>(data), len);
        break;
    case dhcp_type_host_name:
        // A name that fails the check is replaced by "bad", cut to one character less than the
        // original: three bytes give "ba", one byte gives nothing. The length is at least 1 here
        // because of the minimum tested above.
        if (valid_host_name(data, len))
            out.append(reinterpret_cast<const char *>(data), len);
        else
            out.append(std::string("bad").substr(0, len - 1));
        break;
    case dhcp_type_static_routes: {
        const uint8_t *p = data;
        unsigned left = len;
        bool first = true;
        // Five bytes are the shortest route, a width of 0 and a router. Routes read before a
        // damaged one are kept in the output.
        while (left >= 5) {
            unsigned width = p[0];
            if (width > 32)
                break;
            unsigned nbytes = (width + 7) / 8;
            // The network's octets and the router must lie inside what remains after the width
            // byte, or the copy would read past the option.
            if (left - 1 < nbytes + 4)
                break;
            uint8_t network[4] = {0, 0, 0, 0};
            memcpy(network, p + 1, nbytes);
            if (!first)
                out += ' ';
            first = false;
            snprintf(buf, sizeof(buf), "/%u ", width);
            out += dhcp_format_ipv4("", network) + buf + dhcp_format_ipv4("", p + 1 + nbytes);
            p += 1 + nbytes + 4;
            left -= 1 + nbytes + 4;
        }
        break;
    }
    case dhcp_type_6rd: {
        unsigned mask_len = data[0], prefix_len = data[1];
        // The IPv4 bits left after the common mask are placed behind the IPv6 prefix, and both
        // must fit into 128 bits: mask 0 with prefix 100 needs 132 and is dropped. Testing
        // mask_len first keeps the subtraction from wrapping.
        if (mask_len > 32 || prefix_len + 32 - mask_len > 128)
            break;
        snprintf(buf, sizeof(buf), "%u %u ", mask_len, prefix_len);
        out += buf + dhcp_format_ipv6(data + 2);
        // Relay addresses start behind the two length bytes and the 16-byte prefix; the minimum of
        // 22 ensures there is one.
        for (unsigned i = 18; i + 4 <= len; i += 4)
            out += dhcp_format_ipv4(" ", data + i);
        break;
    }
    default:
        break;
    }
    return out;
}

// Emits the header fields first, then the named options in table order, then the rest as hex. With
// a malformed option field every lookup gives nullptr, so only variables from the header appear.
std::vector<std::string> dhcp_message_environment(const dhcp_message *m)
{
    std::vector<std::string> env;
    env.push_back(dhcp_format_ipv4("ip=", reinterpret_cast<const uint8_t *>(&m->yiaddr)));
    if (m->siaddr)
        env.push_back(dhcp_format_ipv4("siaddr=", reinterpret_cast<const uint8_t *>(&m->siaddr)));
    // When option 52 hands file or sname over to options, their bytes are not text and must not be
    // printed as such.
    const uint8_t *overload = dhcp_find_option(m, option_overload);
    unsigned over = overload && overload[-1] >= 1 ? overload[0] : 0;
    char buf[160];
    if (m->file[0] && !(over & 1)) {
        // The precision bounds the read, because a server may fill the field to its last byte
        // without a NUL.
        snprintf(buf, sizeof(buf), "boot_file=%.128s", reinterpret_cast<const char *>(m->file));
        env.push_back(buf);
    }
    if (m->sname[0] && !(over & 2)) {
        snprintf(buf, sizeof(buf), "sname=%.64s", reinterpret_cast<const char *>(m->sname));
        env.push_back(buf);
    }
    // Marks codes that have a name, so that the hex pass below does not look them up again. The
    // unnamed rows at the table's end, 50, 53 and 57, are not marked and do come out as hex.
    bool named[256] = {};
    const char *name = dhcp_option_names;
    for (int i = 0; i < dhcp_named_rows; i++, name += strlen(name) + 1) {
        const dhcp_option_row &row = dhcp_option_table[i];
        named[row.code] = true;
        const uint8_t *data = dhcp_find_option(m, row.code);
        if (!data)
            continue;
        env.push_back(dhcp_option_to_text(data, row.flags, name));
        if (row.code == 1) {
            uint32_t mask = data[-1] >= 4 ? get_be(data, 4) : 0;
            unsigned prefix = 32;
            while (prefix && !(mask & 1)) {
                mask >>= 1;
                prefix--;
            }
            snprintf(buf, sizeof(buf), "mask=%u", prefix);
            env.push_back(buf);
        }
    }
    for (unsigned code = 1; code <= 254; code++) {
        if (named[code])
            continue;
        const uint8_t *data = dhcp_find_option(m, static_cast<uint8_t>(code));
        if (!data)
            continue;
        // Two digits per byte and one spare character, removed afterwards; the spare also keeps
        // the string non-empty for an option of length 0. A message type of 5 comes out as
        // opt53=05.
        std::string hex(2u * data[-1] + 1, '\0');
        bytes_to_hex(&hex[0], data, data[-1]);
        hex.pop_back();
        snprintf(buf, sizeof(buf), "opt%u=", code);
        env.push_back(buf + hex);
    }
    return env;
}

// Call it once the -x options are in s->extra, since a client identifier found there suppresses
// the default one.
void dhcp_request_defaults(dhcp_request_settings *s, const uint8_t *mac, bool no_clientid, const char *vendor)
{
    if (!no_clientid && !dhcp_option_list_find(&s->extra, 61)) {
        // Seven bytes are reserved: the hardware type, set to 1, and the six bytes of the MAC.
        s->clientid = dhcp_option_from_text(61, "", 7);
        s->clientid[2] = 1;
        memcpy(&s->clientid[3], mac, 6);
        s->have_clientid = true;
    }
    if (*vendor)
        s->vendor = dhcp_option_from_text(60, vendor, 0);
}

// Clears the message first, so the transaction id and the addresses must be set after this call.
void dhcp_request_init(dhcp_message *m, uint8_t type, const dhcp_request_settings &s, const uint8_t *mac,
                       uint16_t secs)
{
    dhcp_message_init(m, type);
    m->secs = htons(secs);
    memcpy(m->chaddr, mac, 6);
    if (s.have_clientid)
        dhcp_append_option(m, s.clientid);
}

// ciaddr must be set before this call, because the broadcast flag depends on it. An option that
// does not fit is reported and left out, and the following ones are still tried.
void dhcp_add_request_options(dhcp_message *m, const dhcp_request_settings &s)
{
    dhcp_add_simple_option(m, 57, 576);
    // The length is a placeholder until the codes have been collected.
    dhcp_option_record list = {55, 0};
    // Only codes with a table row can enter the list, in table order; a requested code without a
    // row is passed over here.
    for (const dhcp_option_row *r = dhcp_option_table; r->code; r++) {
        bool by_default = (r->flags & DHCP_OPTION_REQUEST) && !s.no_default_options;
        if (by_default || s.requested_codes[r->code])
            list += static_cast<char>(r->code);
    }
    // With no code collected the option is omitted rather than sent with length 0.
    if (list.size() > 2) {
        list[1] = static_cast<char>(list.size() - 2);
        dhcp_append_option(m, list);
    }
    for (const dhcp_option_record *r : {&s.vendor, &s.hostname, &s.fqdn})
        if (!r->empty())
            dhcp_append_option(m, *r);
    // A client that already has an address can be reached by unicast and does not ask for
    // broadcast replies.
    if (s.broadcast && m->ciaddr == 0)
        m->flags = htons(0x8000);
    for (const dhcp_option_record &r : s.extra)
        dhcp_append_option(m, r);
}

// Transports.

namespace {

struct udp_ip_header {
    uint8_t ip[20];
    uint8_t udp[8];
};

// Sums the UDP part behind a 12-byte pseudo header: both addresses, a zero, the protocol and the
// UDP length. When sending, the checksum field must still be 0; over a received datagram with its
// checksum in place, an intact one gives 0.
uint16_t udp_checksum(const uint8_t *ip, const uint8_t *udp, size_t udp_len)
{
    std::vector<uint8_t> buf(12 + udp_len);
    memcpy(&buf[0], ip + 12, 8);
    buf[8] = 0;
    buf[9] = IPPROTO_UDP;
    put_be(&buf[10], static_cast<uint32_t>(udp_len), 2);
    memcpy(&buf[12], udp, udp_len);
    return internet_checksum(buf.data(), buf.size());
}

}  // namespace

int dhcp_send_raw(const dhcp_message *m, uint32_t source, unsigned source_port, uint32_t dest,
                  unsigned dest_port, const uint8_t *dest_mac, int ifindex, int fd)
{
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = ifindex;
    link.sll_halen = 6;
    memcpy(link.sll_addr, dest_mac, 6);
    // Every packet socket closed costs a grace period of the kernel: a listening one is used.
    bool own = fd < 0;
    if (own) {
        fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            report_error_with_errno("socket(%s)", "PACKET");
            return -1;
        }
        // No protocol bound: the socket only sends, and receives nothing meanwhile.
        link.sll_protocol = 0;
        if (bind(fd, reinterpret_cast<sockaddr *>(&link), sizeof(link)) < 0) {
            report_error_with_errno("bind(%s)", "PACKET");
            close(fd);
            return -1;
        }
        // bind needed protocol 0, but the same address is used again by sendto, where it must name
        // IP as the frame's type.
        link.sll_protocol = htons(ETH_P_IP);
    }
    size_t dhcp_len = dhcp_wire_length(m);
    // Zero filling matters beyond the unset fields: both checksum fields must count as 0 while
    // their sums are formed.
    std::vector<uint8_t> packet(28 + dhcp_len, 0);
    uint8_t *ip = packet.data(), *udp = ip + 20;
    memcpy(udp + 8, m, dhcp_len);
    put_be(udp, source_port, 2);
    put_be(udp + 2, dest_port, 2);
    put_be(udp + 4, static_cast<uint32_t>(8 + dhcp_len), 2);
    memcpy(ip + 12, &source, 4);
    memcpy(ip + 16, &dest, 4);
    // Needs the addresses, ports, length and payload already in place, so it comes after them.
    uint16_t sum = udp_checksum(ip, udp, 8 + dhcp_len);
    memcpy(udp + 6, &sum, 2);
    ip[0] = 0x45;
    put_be(ip + 2, static_cast<uint32_t>(packet.size()), 2);
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    // The header sum comes last, since it covers the length, the TTL and the protocol written just
    // above.
    sum = internet_checksum(ip, 20);
    memcpy(ip + 10, &sum, 2);
    // With SOCK_DGRAM the kernel builds the link header from link, so the packet starts at the IP
    // header. The count returned thus includes 28 bytes of IP and UDP headers.
    ssize_t r = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&link), sizeof(link));
    if (r < 0)
        report_error_with_errno("sendto");
    // A socket passed in stays open for its owner.
    if (own)
        close(fd);
    return r < 0 ? -1 : static_cast<int>(r);
}

// From a socket already bound to the port: the source address goes with the datagram.
static ssize_t send_from_bound(int fd, const dhcp_message *m, uint32_t source, const sockaddr_in *to)
{
    // The casts only satisfy the iovec and msghdr types; sendmsg does not write to either buffer.
    iovec io = {const_cast<dhcp_message *>(m), dhcp_wire_length(m)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in *>(to);
    msg.msg_namelen = sizeof(*to);
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    // The interface index stays 0, which leaves the choice of interface to routing; only the
    // source address is set.
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = source;
    memcpy(CMSG_DATA(c), &info, sizeof(info));
    return sendmsg(fd, &msg, 0);
}

// With a socket passed in, the message leaves from that one and source_port is not used. Otherwise
// a temporary socket is bound to the source, connected to the destination and closed again.
// Returns the DHCP bytes sent or -1.
int dhcp_send_kernel(const dhcp_message *m, uint32_t source, unsigned source_port, uint32_t dest,
                     unsigned dest_port, int fd)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = dest;
    to.sin_port = htons(static_cast<uint16_t>(dest_port));
    if (fd >= 0) {
        ssize_t r = send_from_bound(fd, m, source, &to);
        if (r < 0)
            report_error_with_errno("%s", "sendmsg");
        return static_cast<int>(r);
    }
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        report_error_with_errno("socket(%s)", "UDP");
        return -1;
    }
    // Needed before bind, as the client port may already be in use by another socket that allows
    // sharing.
    set_reuseaddr(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = source;
    a.sin_port = htons(static_cast<uint16_t>(source_port));
    // Names the step that failed, so that there is one report and one close for every outcome.
    const char *failed = nullptr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0)
        failed = "bind(UDP)";
    else if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) < 0)
        failed = "connect";
    ssize_t r = -1;
    if (!failed) {
        r = write(fd, m, dhcp_wire_length(m));
        if (r < 0)
            failed = "write";
    }
    // Reported before close, which could change errno.
    if (failed)
        report_error_with_errno("%s", failed);
    close(fd);
    return failed ? -1 : static_cast<int>(r);
}

// n may be at most 28 + sizeof(dhcp_message), as with dhcp_receive_raw's buffer, because the final
// copy into out relies on it. out is cleared first, so bytes the sender did not supply read as
// zero, and a refused datagram leaves it empty.
int dhcp_check_datagram(const uint8_t *d, size_t n, bool csum_not_ready, dhcp_message *out)
{
    memset(out, 0, sizeof(*out));
    if (n < 28)
        return -2;
    size_t total = get_be(d + 2, 2);
    // n may exceed total, since short frames are padded on the link. Requiring 0x45 excludes IP
    // options and fixes the UDP header at byte 20.
    if (total > n || total < 28 || d[9] != IPPROTO_UDP || d[0] != 0x45)
        return -2;
    // Only whole datagrams: a first fragment would hand over half a message.
    if (get_be(d + 6, 2) & 0x3fff)
        return -2;
    const uint8_t *udp = d + 20;
    // Keeps only datagrams for the client port, and the UDP length must agree with the IP length.
    if (get_be(udp + 2, 2) != 68 || get_be(udp + 4, 2) != total - 20)
        return -2;
    // A sum that includes the stored checksum comes to 0 for an undamaged header.
    if (internet_checksum(d, 20) != 0)
        return -2;
    // A checksum field of 0 means that the sender computed none, which UDP over IPv4 permits.
    if (!csum_not_ready && get_be(udp + 6, 2) != 0 && udp_checksum(d, udp, total - 20) != 0)
        return -2;
    size_t dhcp_len = total - 28;
    // The length test comes first, so the cookie at offset 236 is read only if it is there.
    if (dhcp_len < dhcp_header_size || memcmp(udp + 8 + 236, dhcp_cookie, 4) != 0) {
        info_message("Packet with bad magic, ignoring");
        return -2;
    }
    memcpy(out, udp + 8, dhcp_len);
    return static_cast<int>(dhcp_len);
}

// Returns the DHCP length, -1 if recvmsg failed, or -2 for a datagram to be ignored, so callers
// can tell a socket error from foreign traffic.
int dhcp_receive_raw(dhcp_message *m, int fd)
{
    uint8_t buf[28 + sizeof(dhcp_message)];
    // The cmsghdr member gives the byte buffer the alignment that the CMSG macros need.
    union {
        cmsghdr align;
        char space[CMSG_SPACE(sizeof(tpacket_auxdata))];
    } control;
    iovec iov = {buf, sizeof(buf)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = &control;
    msg.msg_controllen = sizeof(control);
    memset(m, 0, sizeof(*m));
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0)
        return -1;
    bool not_ready = false;
    // Looks for the kernel's packet status. If no such control message came, not_ready stays false
    // and the UDP checksum is verified.
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA &&
            c->cmsg_len >= CMSG_LEN(sizeof(tpacket_auxdata))) {
            tpacket_auxdata aux;
            memcpy(&aux, CMSG_DATA(c), sizeof(aux));
            not_ready = aux.tp_status & TP_STATUS_CSUMNOTREADY;
        }
    }
    return dhcp_check_datagram(buf, static_cast<size_t>(n), not_ready, m);
}

// The kernel has already checked and removed the IP and UDP headers, so only size and cookie are
// tested. Returns as dhcp_receive_raw does, but a message refused with -2 remains in m.
int dhcp_receive_kernel(dhcp_message *m, int fd)
{
    // Cleared so that nothing from an earlier message follows a short one; the zero bytes read as
    // padding in the option walk.
    memset(m, 0, sizeof(*m));
    ssize_t n = read(fd, m, sizeof(*m));
    if (n < 0)
        return -1;
    if (static_cast<size_t>(n) < dhcp_header_size || memcmp(m->cookie, dhcp_cookie, 4) != 0) {
        info_message("Packet with bad magic, ignoring");
        return -2;
    }
    return static_cast<int>(n);
}
