/*
 * Parses host and port text into socket address records, prints addresses back as text, and opens,
 * connects and configures sockets. The parsing entry points differ in family and flags and meet in
 * text_to_sockaddr, as the printing ones meet in sockaddr_to_text; the connect helpers take the
 * resulting record and pass its len to the kernel. Functions with die in their name end the
 * program on failure. The state kept between calls is a list of IPv4 names already looked up. For
 * datagrams, socket_want_packet_info has to run before receive_with_destination can learn the
 * local address.
 */
#include "support/netaddr.h"

#include "support/core.h"
#include "support/diagnostics.h"
#include "support/numbers.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// The block is zeroed, so fields the caller does not fill (port, scope, padding) read as 0. len
// stays the true address length: an IPv4 record has len 16 although the block has room for the 28
// bytes of an IPv6 address.
static sockaddr_record *new_record(socklen_t len)
{
    // Never smaller than the union, so every view of u stays inside the block.
    size_t size = offsetof(sockaddr_record, u) + (len > sizeof(sockaddr_record::u) ? len : sizeof(sockaddr_record::u));
    auto *r = static_cast<sockaddr_record *>(zalloc_or_die(size));
    r->len = len;
    return r;
}

// fmt must hold exactly one %s, which text fills. The error is reported in both cases; the flag
// decides whether the caller gets NULL or the program ends.
static sockaddr_record *sockaddr_fail(int flags, const char *fmt, const char *text)
{
    report_error(fmt, text);
    if (flags & sockaddr_die)
        fatal_exit();
    return nullptr;
}

sockaddr_record *text_to_sockaddr(const char *text, int default_port, sa_family_t family, int flags)
{
    char *copy = strdup_or_die(text);
    char *host = copy;
    char *port_text = nullptr;
    sockaddr_record *r = nullptr;
    if (*host == '[') {
        host++;
        char *close = strchr(host, ']');
        // After the closing bracket come either the end or a colon with the port; "[::1]80" is
        // refused.
        if (!close || (close[1] && close[1] != ':')) {
            free(copy);
            return sockaddr_fail(flags, "bad address '%s'", text);
        }
        *close = '\0';
        if (close[1] == ':')
            port_text = close + 2;
    } else {
        char *colon = strchr(host, ':');
        // Exactly one colon separates a port. Two or more mean an IPv6 address without brackets,
        // which must not be cut.
        if (colon && !strchr(colon + 1, ':')) {
            *colon = '\0';
            port_text = colon + 1;
        }
    }
    unsigned port = default_port;
    if (port_text) {
        // strict_strtoul clears errno on success, so the test below needs no reset here. An empty
        // port ("host:") and trailing characters ("80x") both leave errno set and are refused.
        uint32_t value = strict_strtoul(port_text, nullptr, 10);
        if (errno || value > 0xffff) {
            free(copy);
            return sockaddr_fail(flags, "bad port spec '%s'", text);
        }
        port = value;
    }

    struct in_addr a4;
    struct in6_addr a6;
    // Literal addresses are tried first and so need no name lookup; with AF_UNSPEC, IPv4 comes
    // before IPv6. Names and scoped addresses such as fe80::1%eth0, which inet_pton does not take,
    // go on to getaddrinfo.
    if (family != AF_INET6 && inet_aton(host, &a4)) {
        r = new_record(sizeof(struct sockaddr_in));
        r->u.sin.sin_family = AF_INET;
        r->u.sin.sin_addr = a4;
    } else if (family != AF_INET && inet_pton(AF_INET6, host, &a6) == 1) {
        r = new_record(sizeof(struct sockaddr_in6));
        r->u.sin6.sin6_family = AF_INET6;
        r->u.sin6.sin6_addr = a6;
    } else {
        struct addrinfo hints {};
        hints.ai_family = family;
        // One socket type keeps getaddrinfo from listing each address once for every type.
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = (flags & sockaddr_numeric) ? AI_NUMERICHOST : 0;
        struct addrinfo *list = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &list) || !list) {
            if (list)
                freeaddrinfo(list);
            free(copy);
            return sockaddr_fail(flags, "bad address '%s'", text);
        }
        // The first IPv4 address wins over earlier IPv6 ones; when the list has none, as with an
        // AF_INET6 request, its first entry is used.
        struct addrinfo *pick = list;
        for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET) {
                pick = ai;
                break;
            }
        }
        r = new_record(pick->ai_addrlen);
        memcpy(&r->u, pick->ai_addr, pick->ai_addrlen);
        freeaddrinfo(list);
    }
    // None of the three branches sets a port, so it is stored here for all of them.
    sockaddr_set_port(&r->u.sa, port);
    free(copy);
    return r;
}

sockaddr_record *text_to_sockaddr_family(const char *text, int port, sa_family_t family)
{
    return text_to_sockaddr(text, port, family, 0);
}

sockaddr_record *text_to_sockaddr_family_or_die(const char *text, int port, sa_family_t family)
{
    return text_to_sockaddr(text, port, family, sockaddr_die);
}

sockaddr_record *text_to_sockaddr_any(const char *text, int port)
{
    return text_to_sockaddr(text, port, AF_UNSPEC, 0);
}

sockaddr_record *text_to_sockaddr_any_or_die(const char *text, int port)
{
    return text_to_sockaddr(text, port, AF_UNSPEC, sockaddr_die);
}

sockaddr_record *numeric_text_to_sockaddr_or_die(const char *text, int port)
{
    return text_to_sockaddr(text, port, AF_UNSPEC, sockaddr_die | sockaddr_numeric);
}

// A decimal number up to 65535 is taken as it is and anything else is looked up as a service name,
// so "70000" normally ends as default_port. protocol is handed to getservbyname, which limits the
// search to "tcp" or "udp" entries, for example.
unsigned port_lookup(const char *name, const char *protocol, unsigned default_port)
{
    if (!name)
        return default_port;
    // strict_strtoul overwrites errno even when it succeeds, hence the save.
    int saved = errno;
    unsigned port = default_port;
    uint32_t value = strict_strtoul(name, nullptr, 10);
    if (!errno && value <= 0xffff) {
        port = value;
    } else {
        struct servent *s = getservbyname(name, protocol);
        if (s)
            port = ntohs(static_cast<uint16_t>(s->s_port));
    }
    errno = saved;
    return port;
}

int sockaddr_port(const struct sockaddr *address)
{
    if (address->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const struct sockaddr_in *>(address)->sin_port);
    if (address->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const struct sockaddr_in6 *>(address)->sin6_port);
    return -1;
}

// Other families have port -1, which is not in the list, so their senders count as answerable.
bool datagram_sender_answerable(const struct sockaddr *from)
{
    static const int answering_ports[] = {0, 7, 13, 19, 37};
    int port = sockaddr_port(from);
    for (int p : answering_ports)
        if (port == p)
            return false;
    return true;
}

// port is in host order and is cut to 16 bits. Addresses of other families are left unchanged.
void sockaddr_set_port(struct sockaddr *address, unsigned port)
{
    if (address->sa_family == AF_INET)
        reinterpret_cast<struct sockaddr_in *>(address)->sin_port = htons(static_cast<uint16_t>(port));
    else if (address->sa_family == AF_INET6)
        reinterpret_cast<struct sockaddr_in6 *>(address)->sin6_port = htons(static_cast<uint16_t>(port));
}

// The result is the resolver's static storage: copy what is needed before the next lookup, and do
// not free it.
struct hostent *gethostbyname_or_die(const char *name)
{
    struct hostent *h = gethostbyname(name);
    if (!h)
        fatal_resolver_error("%s", name);
    return h;
}

int resolve_ipv4_name(const char *text, struct sockaddr_in *out)
{
    memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    if (!strcmp(text, "default"))
        return 1;
    if (inet_aton(text, &out->sin_addr))
        return 0;
    struct hostent *h = gethostbyname(text);
    // The copy below takes four bytes from the first address, so the entry must be IPv4 and have
    // one.
    if (!h || h->h_addrtype != AF_INET || !h->h_addr_list[0])
        return -1;
    memcpy(&out->sin_addr, h->h_addr_list[0], sizeof(out->sin_addr));
    return 0;
}

int resolve_ipv6_name(const char *text, struct sockaddr_in6 *out)
{
    struct addrinfo hints {};
    hints.ai_family = AF_INET6;
    struct addrinfo *list = nullptr;
    int rc = getaddrinfo(text, nullptr, &hints, &list);
    if (rc || !list) {
        report_error("getaddrinfo: %s: %d", text, rc);
        if (list)
            freeaddrinfo(list);
        return -1;
    }
    // The AF_INET6 hint guarantees a sockaddr_in6 behind ai_addr, so a copy of that size is right.
    // No service was asked for, so the port is 0.
    memcpy(out, list->ai_addr, sizeof(*out));
    freeaddrinfo(list);
    return 0;
}

static socklen_t address_length(const struct sockaddr *address)
{
    if (address->sa_family == AF_INET)
        return sizeof(struct sockaddr_in);
    if (address->sa_family == AF_INET6)
        return sizeof(struct sockaddr_in6);
    return sizeof(struct sockaddr_storage);
}

// NI_NUMERICSERV has two roles here. In the caller's flags it means leaving the port out, while
// getnameinfo gets it every time, so a printed port is always digits and never a service name.
// NULL means that getnameinfo failed.
char *sockaddr_to_text(const struct sockaddr *address, int flags)
{
    char host[128];
    char serv[16];
    if (getnameinfo(address, address_length(address), host, sizeof(host), serv, sizeof(serv),
                    flags | NI_NUMERICSERV))
        return nullptr;
    if (flags & NI_NUMERICSERV)
        return strdup_or_die(host);
    // Brackets go around a numeric IPv6 host, giving "[::1]:80", so its colons cannot be confused
    // with the one before the port. A resolved name has no colon and needs none.
    if (address->sa_family == AF_INET6 && strchr(host, ':'))
        return asprintf_or_die("[%s]:%s", host, serv);
    return asprintf_or_die("%s:%s", host, serv);
}

char *sockaddr_to_host(const struct sockaddr *address)
{
    return sockaddr_to_text(address, NI_NUMERICSERV);
}

// NI_NAMEREQD makes an address without a name fail, so the result is NULL instead of the numeric
// form.
char *sockaddr_to_host_only(const struct sockaddr *address)
{
    return sockaddr_to_text(address, NI_NUMERICSERV | NI_NAMEREQD);
}

char *sockaddr_to_numeric(const struct sockaddr *address)
{
    return sockaddr_to_text(address, NI_NUMERICHOST);
}

char *sockaddr_to_numeric_noport(const struct sockaddr *address)
{
    return sockaddr_to_text(address, NI_NUMERICHOST | NI_NUMERICSERV);
}

struct name_cache_entry {
    name_cache_entry *next;
    struct sockaddr_in address;
    // Part of the key: the same address can be asked for as a network (dotted text) and as a host
    // (looked-up name), and the two answers differ.
    bool host;
    char *name;
};
// Newest entry first. Entries are not removed, so a name once found stays the answer until the
// program ends.
static name_cache_entry *name_cache;

// netmask must be in network byte order like the address. The caller frees the result, which is
// separate from the cached name; NULL with EAFNOSUPPORT is given for other families.
char *ipv4_address_to_name(const struct sockaddr_in *address, int flags, uint32_t netmask)
{
    if (address->sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    uint32_t ip = address->sin_addr.s_addr;
    if (ip == INADDR_ANY && !(flags & addr_name_numeric_mask))
        return strdup_or_die((flags & addr_name_default) ? "default" : "*");
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof(dotted));
    if (flags & addr_name_numeric_mask)
        return strdup_or_die(dotted);
    bool host = (ip & ~netmask) || (flags & addr_name_host);
    for (name_cache_entry *e = name_cache; e; e = e->next) {
        if (e->address.sin_addr.s_addr == ip && e->host == host)
            return strdup_or_die(e->name);
    }
    char *name = nullptr;
    if (host) {
        struct hostent *h = gethostbyaddr(&address->sin_addr, sizeof(address->sin_addr), AF_INET);
        if (h && h->h_name)
            name = strdup_or_die(h->h_name);
    }
    // A failed lookup is cached as dotted text too, so an address without a name costs one
    // resolver wait and not one per line printed.
    if (!name)
        name = strdup_or_die(dotted);
    auto *e = static_cast<name_cache_entry *>(zalloc_or_die(sizeof(name_cache_entry)));
    e->address = *address;
    e->host = host;
    e->name = name;
    e->next = name_cache;
    name_cache = e;
    return strdup_or_die(name);
}

char *ipv6_address_to_name(const struct sockaddr_in6 *address, int flags)
{
    if (address->sin6_family != AF_INET6) {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    // The mask covers the low 15 bits, addr_name_host included, but not addr_name_default
    // (0x8000). With one of them set the text is numeric, even "::" for the unspecified address.
    if (flags & 0x7fff) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof(text));
        return strdup_or_die(text);
    }
    if (!IN6_IS_ADDR_UNSPECIFIED(&address->sin6_addr)) {
        char host[128];
        if (getnameinfo(reinterpret_cast<const struct sockaddr *>(address), sizeof(*address), host,
                        sizeof(host), nullptr, 0, 0)) {
            report_error("getnameinfo failed");
            return nullptr;
        }
        return strdup_or_die(host);
    }
    return strdup_or_die((flags & addr_name_default) ? "default" : "*");
}

// getter is getsockname, getpeername or a function like them. The first call offers room for an
// IPv6 address; the kernel reports the full length even when it had to cut, which tells whether a
// second call is needed. The caller frees the result; NULL leaves the getter's errno.
sockaddr_record *socket_address_alloc(int fd, int (*getter)(int, struct sockaddr *, socklen_t *))
{
    struct sockaddr_storage first;
    socklen_t len = sizeof(struct sockaddr_in6);
    if (getter(fd, reinterpret_cast<struct sockaddr *>(&first), &len))
        return nullptr;
    sockaddr_record *r = new_record(len);
    if (len <= sizeof(struct sockaddr_in6)) {
        memcpy(&r->u, &first, len);
        return r;
    }
    // Longer than the first buffer (a unix socket's path): fetch it whole.
    socklen_t again = len;
    if (getter(fd, &r->u.sa, &again)) {
        free(r);
        return nullptr;
    }
    // The address may differ by the second call, so len is kept within what the block can hold.
    r->len = again < len ? again : len;
    return r;
}

sockaddr_record *socket_local_address(int fd)
{
    return socket_address_alloc(fd, getsockname);
}

[[noreturn]] static void connect_failed(int fd, const struct sockaddr *address)
{
    // close may change errno, and the message must show why the connect failed.
    int saved = errno;
    close(fd);
    errno = saved;
    if (address->sa_family == AF_INET) {
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(address)->sin_addr, dotted,
                  sizeof(dotted));
        fatal_error_with_errno("%s (%s)", "can't connect to remote host", dotted);
    }
    fatal_error_with_errno("can't connect to remote host");
}

void connect_or_die(int fd, const struct sockaddr *address, socklen_t len)
{
    if (connect(fd, address, len) < 0)
        connect_failed(fd, address);
}

// The socket's family follows from whatever address the text resolved to. The record is freed here
// and the caller owns the descriptor.
int connect_tcp_or_die(const char *text, int default_port)
{
    sockaddr_record *r = text_to_sockaddr_any_or_die(text, default_port);
    int fd = socket_or_die(r->u.sa.sa_family, SOCK_STREAM, 0);
    set_reuseaddr(fd);
    connect_or_die(fd, &r->u.sa, r->len);
    free(r);
    return fd;
}

int connect_address_or_die(const sockaddr_record *record)
{
    int fd = socket_or_die(record->u.sa.sa_family, SOCK_STREAM, 0);
    connect_or_die(fd, &record->u.sa, record->len);
    return fd;
}

int connect_address_within_or_die(const sockaddr_record *record, int seconds)
{
    if (seconds <= 0)
        return connect_address_or_die(record);
    // Non-blocking, so that connect returns at once with EINPROGRESS and poll can do the waiting
    // with a limit.
    int fd = socket_or_die(record->u.sa.sa_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(fd, &record->u.sa, record->len) == 0)
        return fd;
    if (errno != EINPROGRESS)
        connect_failed(fd, &record->u.sa);
    // A fixed deadline on the monotonic clock: when a signal interrupts poll, the next round waits
    // for the remainder and not the full time again.
    uint64_t deadline = clock_msec() + static_cast<uint64_t>(seconds) * 1000;
    for (;;) {
        uint64_t now = clock_msec();
        if (now >= deadline) {
            errno = ETIMEDOUT;
            connect_failed(fd, &record->u.sa);
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int n = poll(&p, 1, static_cast<int>(deadline - now));
        if (n < 0 && errno != EINTR)
            connect_failed(fd, &record->u.sa);
        if (n > 0)
            break;
    }
    // Writable tells that the attempt has ended, not that it succeeded; SO_ERROR holds the
    // outcome.
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) {
        errno = err;
        connect_failed(fd, &record->u.sa);
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

static int set_socket_flag(int fd, int option)
{
    int one = 1;
    return setsockopt(fd, SOL_SOCKET, option, &one, sizeof(one));
}

void set_reuseaddr(int fd)
{
    set_socket_flag(fd, SO_REUSEADDR);
}

int set_broadcast(int fd)
{
    return set_socket_flag(fd, SO_BROADCAST);
}

int bind_to_interface(int fd, const char *name)
{
    int rc;
    // IFNAMSIZ counts the final NUL, so 15 characters is the longest name accepted.
    if (strlen(name) >= IFNAMSIZ) {
        errno = ENODEV;
        rc = -1;
    } else {
        char field[IFNAMSIZ] = {};
        copy_interface_name(field, name);
        rc = setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, field, sizeof(field));
    }
    if (rc)
        report_error_with_errno("can't bind to interface %s", name);
    return rc;
}

static int raw_socket_or_die(int family, int protocol)
{
    int fd = socket(family, SOCK_RAW, protocol);
    if (fd < 0) {
        if (errno == EPERM)
            fatal_error("permission denied (are you root?)");
        fatal_error_with_errno("can't create raw socket");
    }
    // Opening the raw socket is what needs the privilege, so it is given up right after, and not
    // before. The descriptor keeps working under the real user id.
    setuid_or_die(getuid());
    return fd;
}

int icmp_raw_socket()
{
    return raw_socket_or_die(AF_INET, IPPROTO_ICMP);
}

int icmp6_raw_socket()
{
    return raw_socket_or_die(AF_INET6, IPPROTO_ICMPV6);
}

void socket_want_packet_info(int fd)
{
    // Both families are asked without checking: an IPv4 socket refuses the IPv6 option, and that
    // failure does no harm.
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
    // IPV6_PKTINFO takes a whole in6_pktinfo; receipt is asked with RECVPKTINFO.
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one));
}

// Room for the larger of the two blocks, aligned as cmsghdr wants.
union control_buffer {
    char bytes[CMSG_SPACE(sizeof(struct in6_pktinfo)) > CMSG_SPACE(sizeof(struct in_pktinfo))
                   ? CMSG_SPACE(sizeof(struct in6_pktinfo))
                   : CMSG_SPACE(sizeof(struct in_pktinfo))];
    struct cmsghdr align;
};

// The one control message of msg, whose control buffer is large enough.
static void put_control_block(struct msghdr *msg, int level, int type, const void *data, size_t len)
{
    // msg_control must already be set. The length comes first because CMSG_FIRSTHDR gives NULL
    // while it is too small for a header. CMSG_SPACE counts the padding after the data, CMSG_LEN
    // does not.
    msg->msg_controllen = CMSG_SPACE(len);
    struct cmsghdr *c = CMSG_FIRSTHDR(msg);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(len);
    memcpy(CMSG_DATA(c), data, len);
}

// Only the address of from is used, not its port. to must not be NULL when from is an IPv4 or IPv6
// address, since its family is read.
ssize_t send_with_source(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to,
                         const struct sockaddr *from, socklen_t tolen)
{
    if (!from || (from->sa_family != AF_INET && from->sa_family != AF_INET6))
        return sendto(fd, buf, len, flags, to, tolen);
    struct iovec iov = {const_cast<void *>(buf), len};
    control_buffer control;
    memset(&control, 0, sizeof(control));
    struct msghdr msg {};
    msg.msg_name = const_cast<struct sockaddr *>(to);
    msg.msg_namelen = tolen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    if (to->sa_family == AF_INET && from->sa_family == AF_INET) {
        struct in_pktinfo info {};
        // ipi_spec_dst is the source address when sending. The interface index stays 0, which
        // leaves the choice of interface to routing.
        info.ipi_spec_dst = reinterpret_cast<const struct sockaddr_in *>(from)->sin_addr;
        put_control_block(&msg, IPPROTO_IP, IP_PKTINFO, &info, sizeof(info));
    } else if (to->sa_family == AF_INET6 && from->sa_family == AF_INET6) {
        struct in6_pktinfo info {};
        info.ipi6_addr = reinterpret_cast<const struct sockaddr_in6 *>(from)->sin6_addr;
        put_control_block(&msg, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof(info));
    } else {
        // With mixed families no source can be given: the control length is still 0, and the
        // kernel picks the address.
        msg.msg_control = nullptr;
    }
    return sendmsg(fd, &msg, flags);
}

// Returns recvmsg's count, with from filled by the kernel. to needs room for a sockaddr_in6 on an
// IPv6 socket; its port is not written, because packet info carries none.
ssize_t receive_with_destination(int fd, void *buf, size_t len, int flags, struct sockaddr *from,
                                 struct sockaddr *to, socklen_t fromlen)
{
    struct iovec iov = {buf, len};
    control_buffer control;
    struct msghdr msg {};
    msg.msg_name = from;
    msg.msg_namelen = fromlen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof(control.bytes);
    ssize_t n = recvmsg(fd, &msg, flags);
    if (n < 0 || (msg.msg_flags & MSG_CTRUNC))
        return n;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct in_pktinfo))) {
            struct in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            auto *sin = reinterpret_cast<struct sockaddr_in *>(to);
            sin->sin_family = AF_INET;
            // ipi_addr is the destination in the packet's header, so for a broadcast it is the
            // broadcast address and not the local one.
            sin->sin_addr = info.ipi_addr;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
                   c->cmsg_len >= CMSG_LEN(sizeof(struct in6_pktinfo))) {
            struct in6_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(to);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_addr = info.ipi6_addr;
        }
    }
    return n;
}
