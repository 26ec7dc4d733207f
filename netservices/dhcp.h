// The DHCP client's message layer, transports and operating-system side.
#pragma once
#include <sys/select.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct dhcp_message {
    uint8_t op;
    uint8_t htype;
    uint8_t hlen;
    uint8_t hops;
    uint32_t xid;
    uint16_t secs;
    uint16_t flags;
    uint32_t ciaddr;
    uint32_t yiaddr;
    uint32_t siaddr;
    uint32_t giaddr;
    uint8_t chaddr[16];
    uint8_t sname[64];
    uint8_t file[128];
    uint8_t cookie[4];
    uint8_t options[308];
    uint8_t slack[80];  // never sent; the option scan may run into it
};
static_assert(sizeof(dhcp_message) == 628, "dhcp_message layout");

constexpr size_t dhcp_header_size = 240;
constexpr size_t dhcp_options_limit = 307;  // END must stand below this index

enum : uint8_t {  // dhcp_option_type: the low four bits of a row's flags
    dhcp_type_ip = 1,
    dhcp_type_ip_pair,
    dhcp_type_string,
    dhcp_type_host_name,
    dhcp_type_uint8,
    dhcp_type_uint16,
    dhcp_type_uint32,
    dhcp_type_int32,
    dhcp_type_binary,
    dhcp_type_static_routes,
    dhcp_type_6rd,
    DHCP_OPTION_REQUEST = 0x10,
    DHCP_OPTION_LIST = 0x20,
};
enum : uint8_t {
    dhcp_discover = 1, dhcp_offer, dhcp_request, dhcp_decline, dhcp_ack, dhcp_nak, dhcp_release,
};

struct dhcp_option_row {
    uint8_t flags;
    uint8_t code;
};
extern const dhcp_option_row dhcp_option_table[];
extern const char dhcp_option_names[];
constexpr int dhcp_named_rows = 29;
extern const uint8_t dhcp_option_length_by_type[12];

// An option record is its wire bytes {code, length, data}; a value text is one too.
using dhcp_option_record = std::string;
// Sorted by code, at most one record per code.
using dhcp_option_list = std::vector<dhcp_option_record>;

void dhcp_message_init(dhcp_message *m, uint8_t type);
size_t dhcp_end_option_index(const uint8_t *options);
bool dhcp_append_option(dhcp_message *m, const dhcp_option_record &record);
void dhcp_add_simple_option(dhcp_message *m, uint8_t code, uint32_t value);
// Data of the first option with that code (its length is the byte before), or NULL.
const uint8_t *dhcp_find_option(const dhcp_message *m, uint8_t code);
dhcp_option_record dhcp_option_from_text(uint8_t code, const std::string &text, size_t extra);
int dhcp_option_index_by_name(const char *name);
int dhcp_parse_option_text(const char *text, dhcp_option_list *list);
dhcp_option_record *dhcp_option_list_find(dhcp_option_list *list, uint8_t code);
void dhcp_option_list_add(dhcp_option_list *list, dhcp_option_row row, const std::string &value);
bool dhcp_parse_ipv4(const char *text, uint8_t out[4]);
std::string dhcp_option_to_text(const uint8_t *data, uint8_t row_flags, const char *name);
std::string dhcp_format_ipv4(const char *prefix, const uint8_t *bytes);
std::string dhcp_format_ipv6(const uint8_t *bytes);
// What the client puts into every request besides the message's own options.
struct dhcp_request_settings {
    bool no_default_options;
    bool broadcast;
    bool have_clientid;
    dhcp_option_record clientid, vendor, hostname, fqdn;
    dhcp_option_list extra;
    bool requested_codes[256];
};
// The client identifier {61, 7, 1, MAC} unless refused or given by -x, and the vendor class.
void dhcp_request_defaults(dhcp_request_settings *s, const uint8_t *mac, bool no_clientid, const char *vendor);
// A new request: xid 0 (the caller's), secs, chaddr and the client identifier.
void dhcp_request_init(dhcp_message *m, uint8_t type, const dhcp_request_settings &s, const uint8_t *mac,
                       uint16_t secs);
// 57, the parameter request list, vendor, host name, FQDN, broadcast flag, then the -x options.
void dhcp_add_request_options(dhcp_message *m, const dhcp_request_settings &s);
// Bytes of the message that go on the wire: the header and the options through END.
size_t dhcp_wire_length(const dhcp_message *m);

// fd: a bound packet socket to send on, or -1 for one of its own.
int dhcp_send_raw(const dhcp_message *m, uint32_t source, unsigned source_port, uint32_t dest,
                  unsigned dest_port, const uint8_t *dest_mac, int ifindex, int fd);
// fd: the UDP socket that awaits the reply, or -1 for one of its own. A reply must reach the
// socket that reads it: the kernel gives it to a connected socket of the same port first.
int dhcp_send_kernel(const dhcp_message *m, uint32_t source, unsigned source_port, uint32_t dest,
                     unsigned dest_port, int fd);
// The checks of a datagram from the packet socket (IP header first); the DHCP length or -2.
// csum_not_ready: the kernel has not computed the UDP checksum yet, so it cannot be checked.
int dhcp_check_datagram(const uint8_t *datagram, size_t len, bool csum_not_ready, dhcp_message *out);
int dhcp_receive_raw(dhcp_message *m, int fd);
int dhcp_receive_kernel(dhcp_message *m, int fd);
// The event script's environment for a message, without "interface".
std::vector<std::string> dhcp_message_environment(const dhcp_message *m);

// Operating-system side.
extern int dhcp_listen_fd;
extern uint8_t dhcp_listen_mode;
extern const char *dhcp_interface;
extern int dhcp_ifindex;
extern uint8_t dhcp_client_mac[6];
extern const char *dhcp_script;
extern const char *dhcp_pidfile;

void dhcp_set_listen_mode(uint8_t mode);
int dhcp_udp_listen_socket(unsigned port, const char *interface);
int dhcp_raw_listen_socket(int ifindex);
int read_interface_info(const char *name, int *ifindex, uint8_t *mac);
void signal_pipe_setup();
int signal_pipe_fdset(fd_set *set, int fd);
int signal_pipe_read(fd_set *set);
int arp_probe_address(uint32_t test, const uint8_t *safe_mac, uint32_t source, const uint8_t *source_mac,
                      int ifindex);
void dhcp_run_script(const dhcp_message *m, const char *argument);
void dhcp_go_background();
