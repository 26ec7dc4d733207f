// Socket addresses from and to text, port lookup, checked connects, raw ICMP sockets and
// UDP datagrams with an explicit source and destination.
#pragma once
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstddef>
#include <cstdint>

// One malloc'd block, freed with free(); len tells how much of u the system filled.
struct sockaddr_record {
    socklen_t len;
    union {
        struct sockaddr sa;
        struct sockaddr_in sin;
        struct sockaddr_in6 sin6;
    } u;
};

enum : int {
    sockaddr_die = 2,      // errors end the applet
    sockaddr_numeric = 4,  // no name service: numeric addresses only
};

sockaddr_record *text_to_sockaddr(const char *text, int default_port, sa_family_t family, int flags);
sockaddr_record *text_to_sockaddr_family(const char *text, int port, sa_family_t family);
sockaddr_record *text_to_sockaddr_family_or_die(const char *text, int port, sa_family_t family);
sockaddr_record *text_to_sockaddr_any(const char *text, int port);
sockaddr_record *text_to_sockaddr_any_or_die(const char *text, int port);
sockaddr_record *numeric_text_to_sockaddr_or_die(const char *text, int port);

// Host order; a NULL name or an unknown service gives default_port. errno is kept.
unsigned port_lookup(const char *name, const char *protocol, unsigned default_port);
void sockaddr_set_port(struct sockaddr *address, unsigned port);
// The port of an IPv4 or IPv6 address; -1 for other families.
int sockaddr_port(const struct sockaddr *address);
// False for a datagram's sender that a server must not answer: port 0 (forged), or the port of a
// service that answers every datagram (echo, daytime, chargen, time), where an answer could start
// the two talking to each other for ever.
bool datagram_sender_answerable(const struct sockaddr *from);
struct hostent *gethostbyname_or_die(const char *name);
// 1 for "default", 0 when resolved, -1 when not found.
int resolve_ipv4_name(const char *text, struct sockaddr_in *out);
int resolve_ipv6_name(const char *text, struct sockaddr_in6 *out);

// Results are malloc'd; flags are getnameinfo's, NI_NUMERICSERV meaning "host only".
char *sockaddr_to_text(const struct sockaddr *address, int flags);
char *sockaddr_to_host(const struct sockaddr *address);
char *sockaddr_to_host_only(const struct sockaddr *address);
char *sockaddr_to_numeric(const struct sockaddr *address);
char *sockaddr_to_numeric_noport(const struct sockaddr *address);

// Flags of the route and netstat name helpers.
enum : int {
    addr_name_numeric_mask = 0x0fff,
    addr_name_host = 0x4000,     // always a host, whatever the netmask says
    addr_name_default = 0x8000,  // 0.0.0.0 is "default", not "*"
};
char *ipv4_address_to_name(const struct sockaddr_in *address, int flags, uint32_t netmask);
char *ipv6_address_to_name(const struct sockaddr_in6 *address, int flags);

sockaddr_record *socket_address_alloc(int fd, int (*getter)(int, struct sockaddr *, socklen_t *));
sockaddr_record *socket_local_address(int fd);
void connect_or_die(int fd, const struct sockaddr *address, socklen_t len);
int connect_tcp_or_die(const char *text, int default_port);
int connect_address_or_die(const sockaddr_record *record);
// The same, giving up with ETIMEDOUT after that many seconds (0 or less: the kernel's own limit).
int connect_address_within_or_die(const sockaddr_record *record, int seconds);
void set_reuseaddr(int fd);
// 0, or -1 with errno.
int set_broadcast(int fd);
// A name that does not fit an interface name is refused (ENODEV), never cut.
int bind_to_interface(int fd, const char *name);
int icmp_raw_socket();
int icmp6_raw_socket();

void socket_want_packet_info(int fd);
ssize_t send_with_source(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to,
                         const struct sockaddr *from, socklen_t tolen);
// to is filled only when the kernel told the destination (control data not cut short).
ssize_t receive_with_destination(int fd, void *buf, size_t len, int flags, struct sockaddr *from,
                                 struct sockaddr *to, socklen_t fromlen);
