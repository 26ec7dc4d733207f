// The library under the ip applets: an rtnetlink client, the link map, the /etc/iproute2 name
// tables, link-layer and IP address parsing, and the argument errors every ip command shares.
#pragma once
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <cstddef>
#include <cstdint>

struct netlink_handle {
    int fd;
    struct sockaddr_nl local;
    struct sockaddr_nl peer;
    uint32_t seq;
    uint32_t dump_seq;
};

// Every read of a reply goes through this; tests put canned datagrams behind it.
extern ssize_t (*netlink_receive)(int fd, struct msghdr *msg, int flags);

using netlink_callback = int (*)(const struct sockaddr_nl *who, struct nlmsghdr *msg, void *arg);

void netlink_open(netlink_handle *h);
void netlink_close(netlink_handle *h);
void netlink_send(netlink_handle *h, const void *buf, size_t len);
void netlink_dump_request(netlink_handle *h, int family, int type);
// Ends the applet ("dump terminated") unless the dump ends well.
// NLMSG_OK without its mixed-sign comparison: a whole header and a length within what is left.
inline bool netlink_message_fits(const struct nlmsghdr *m, int left)
{
    return left >= int(sizeof(struct nlmsghdr)) && m->nlmsg_len >= sizeof(struct nlmsghdr) &&
           m->nlmsg_len <= unsigned(left);
}

int netlink_dump_filter(netlink_handle *h, netlink_callback callback, void *arg);
// 0, or -1 after a report; answer (8 KiB at most) receives the reply when given.
int netlink_transact(netlink_handle *h, struct nlmsghdr *request, struct nlmsghdr *answer);
int netlink_add_u32(struct nlmsghdr *msg, int maxlen, int type, uint32_t value);
int netlink_add_attr(struct nlmsghdr *msg, int maxlen, int type, const void *data, int len);
int netlink_add_nested_u32(struct rtattr *nest, int maxlen, int type, uint32_t value);
void netlink_parse_attrs(struct rtattr **table, int max, struct rtattr *first, int len);
// Large enough that a dump comes in few datagrams: the kernel sizes them by the reads it sees.
constexpr size_t netlink_buffer_size = 32768;

struct link_map_entry {
    link_map_entry *next;
    int index;
    int type;
    int alen;
    int flags;
    unsigned char addr[8];
    char name[16];
};
void link_map_load(netlink_handle *h);
// The map's remember step, for a reply of a link dump of the caller's own.
int link_map_remember(const struct sockaddr_nl *who, struct nlmsghdr *msg, void *arg);
const char *link_index_to_name(int index);  // static buffer for an unknown index
int link_index_to_flags(int index);
// Fatal "can't find device '%s'", also for a name too long to be any device's.
int link_name_to_index(const char *name);

const char *link_address_to_text(const unsigned char *bytes, int len, int type, char *buf, int size);
int link_address_from_text(unsigned char *buf, int len, const char *text);
const char *link_type_name(int type);

enum name_table_id { names_tables, names_tos, names_realms, names_scopes, names_protos };
// Set before a table's first use, for tests of other directories.
extern const char *iproute2_dir;
const char *rt_name_to_text(name_table_id table, unsigned number);
int rt_text_to_number(name_table_id table, const char *text, uint32_t *number);
const char *route_type_to_text(int type);
int route_type_from_text(const char *text, int *type);
int realms_from_text(const char *text, uint32_t *realms);

struct ip_address_value {
    uint8_t family;
    uint8_t bytelen;
    int16_t bitlen;
    uint32_t data[4];
};
int ip_address_parse(ip_address_value *value, const char *text, int family);
void ip_address_get(ip_address_value *value, const char *text, int family);
void ip_prefix_get(ip_address_value *value, const char *text, int family);
uint32_t ip_address_get_ipv4(const char *text);
int ip_prefix_match(const ip_address_value *a, const ip_address_value *b, int bits);
const char *ip_address_to_text(int family, const void *bytes, char *buf, int size);

uint32_t ip_number_arg(const char *text, const char *name);
[[noreturn]] void ip_incomplete_command();
[[noreturn]] void ip_invalid_argument(const char *arg, const char *option);
[[noreturn]] void ip_duplicate_argument(const char *key, const char *arg);
[[noreturn]] void ip_duplicate_or_garbage(const char *key, const char *arg);
