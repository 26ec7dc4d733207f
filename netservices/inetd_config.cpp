// inetd's configuration lines: [HOST:]SERVICE SOCKTYPE PROTOCOL WAIT USER[.GROUP] SERVER [ARG...]
#include "netservices/inetd.h"

#include "support/diagnostics.h"
#include "support/numbers.h"

#include <netinet/in.h>
#include <sys/un.h>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Turns one configuration line, already split into fields, into service records. Small word
// parsers decode the socket type, protocol and wait fields, and inetd_parse_line checks how they
// combine before it allocates anything. The comma-separated hosts before the service name then
// give one record each, alike except for the host. Records leave here with fd -1 and address_len
// 0, so nothing has been resolved or opened yet. What carries over from line to line is
// default_host, which the caller owns and which serves lines without a host prefix.
struct socket_type_name {
    const char *name;
    uint8_t type;
};
const socket_type_name socket_types[] = {
    {"stream", SOCK_STREAM}, {"dgram", SOCK_DGRAM}, {"rdm", SOCK_RDM}, {"seqpacket", SOCK_SEQPACKET},
    {"raw", SOCK_RAW},
};

// Returns false so that a check can report and give up in a single return statement.
bool parse_error(unsigned line)
{
    report_error("parse error on line %u, line is ignored", line);
    return false;
}

// An unknown word does not reject the line by itself: the record carries 255. With an internal
// server, the later wait check refuses it.
uint8_t socket_type_of(const char *word)
{
    for (const socket_type_name &t : socket_types)
        if (strcmp(word, t.name) == 0)
            return t.type;
    return 255;
}

// "tcp", "udp", with '6' for IPv6, or "unix".
bool protocol_of(const char *word, uint8_t *family, uint8_t *ip_protocol)
{
    // The zero protocol lets a Unix-domain service pass the later TCP/UDP check with either socket
    // type.
    if (strcmp(word, "unix") == 0) {
        *family = AF_UNIX;
        *ip_protocol = 0;
        return true;
    }
    if (strncmp(word, "tcp", 3) == 0)
        *ip_protocol = IPPROTO_TCP;
    else if (strncmp(word, "udp", 3) == 0)
        *ip_protocol = IPPROTO_UDP;
    else
        return false;
    // The three-letter prefix has matched, so word[3] exists: "tcp6" leaves "6", while "tcp46" is
    // refused.
    if (!word[3])
        *family = AF_INET;
    else if (strcmp(word + 3, "6") == 0)
        *family = AF_INET6;
    else
        return false;
    return true;
}

// "wait" or "nowait", then ".N" starts per 60 s.
bool wait_of(const char *word, int default_rate, int *wait, int *rate)
{
    // "nowait.40" loses "no", then "wait", and the rest ".40" gives wait 0 and rate 40.
    bool nowait = strncmp(word, "no", 2) == 0;
    if (nowait)
        word += 2;
    if (strncmp(word, "wait", 4) != 0)
        return false;
    word += 4;
    *wait = nowait ? 0 : 1;
    *rate = default_rate;
    if (!*word)
        return true;
    // A digit must follow the dot directly, so a sign, a blank or nothing at all is refused before
    // the conversion.
    if (*word != '.' || !(word[1] >= '0' && word[1] <= '9'))
        return false;
    uint32_t value = strict_strtoul(word + 1, nullptr, 10);
    // The rate is stored as an int, so 2147483648 is refused although it fits in 32 bits.
    if (errno || value > INT_MAX)
        return false;
    *rate = static_cast<int>(value);
    return true;
}

}  // namespace

// The caller should pass out empty, since an empty host in the list deletes everything in it.
bool inetd_parse_line(char **fields, int count, unsigned line, std::string &default_host, int default_rate,
                      std::vector<inetd_service *> &out)
{
    size_t first_len = strlen(fields[0]);
    if (count == 1 && first_len > 1 && fields[0][first_len - 1] == ':') {
        default_host.assign(fields[0], first_len - 1);
        return false;
    }
    if (count < 6)
        return parse_error(line);

    // Splitting at the last colon leaves the others to the host: "::1:telnet" is host "::1",
    // service "telnet".
    const char *colon = strrchr(fields[0], ':');
    std::string hosts = colon ? std::string(fields[0], static_cast<size_t>(colon - fields[0])) : default_host;
    const char *service = colon ? colon + 1 : fields[0];
    if (!*service || hosts.empty())
        return parse_error(line);

    uint8_t socket_type = socket_type_of(fields[1]);
    if (strncmp(fields[2], "rpc/", 4) == 0) {
        report_error("no support for rpc services");
        return false;
    }
    uint8_t family, ip_protocol;
    if (!protocol_of(fields[2], &family, &ip_protocol))
        return parse_error(line);
    if ((socket_type == SOCK_STREAM && ip_protocol == IPPROTO_UDP) ||
        (socket_type == SOCK_DGRAM && ip_protocol == IPPROTO_TCP))
        return parse_error(line);
    if (family == AF_UNIX && strlen(service) >= sizeof(sockaddr_un::sun_path))
        return parse_error(line);

    int wait, rate;
    if (!wait_of(fields[3], default_rate, &wait, &rate))
        return parse_error(line);

    const char *user = fields[4];
    // Either separator works: "nobody.nogroup" gives a length of 6 and group "nogroup", while
    // "nobody." is refused.
    size_t user_len = strcspn(user, ".:");
    if (user_len == 0 || (user[user_len] && !user[user_len + 1]))
        return parse_error(line);
    const char *group = user[user_len] ? user + user_len + 1 : "";

    const char *server = fields[5];
    const inetd_builtin *builtin = nullptr;
    if (strcmp(server, "internal") == 0) {
        builtin = strlen(service) <= 7 ? inetd_find_builtin(service) : nullptr;
        if (!builtin) {
            report_error("unknown internal service %s", service);
            return false;
        }
        // Stream built-ins serve each connection; datagram ones answer on the service socket.
        if (socket_type == SOCK_STREAM ? wait != 0 : (socket_type != SOCK_DGRAM || wait == 0))
            return parse_error(line);
    }
    // The last field takes the rest of the line: a blank in it means more than 20 arguments.
    if (count == static_cast<int>(inetd_max_fields) && strpbrk(fields[count - 1], " \t"))
        return parse_error(line);

    // In "a," the second pass starts at the end of the string, where substr yields an empty host,
    // so a trailing comma fails like a doubled one.
    size_t start = 0;
    for (;;) {
        size_t comma = hosts.find(',', start);
        std::string host = hosts.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (host.empty()) {
            // A line counts as a whole: records made for its earlier hosts go too.
            for (inetd_service *s : out)
                delete s;
            out.clear();
            return parse_error(line);
        }
        // The braces zero the counters, flags and address_len; fd needs its own value because 0 is
        // a valid descriptor.
        inetd_service *s = new inetd_service{};
        s->fd = -1;
        s->host = host;
        s->service = service;
        s->protocol = fields[2];
        s->wait = wait;
        s->socket_type = socket_type;
        s->family = family;
        s->ip_protocol = ip_protocol;
        s->rate = rate;
        s->user.assign(user, user_len);
        s->group = group;
        s->builtin = builtin;
        s->server = server;
        if (count > 6)
            s->arguments.assign(fields + 6, fields + count);
        else
            s->arguments.emplace_back(server);
        out.push_back(s);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}
