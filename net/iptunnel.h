// ip tunnel's record and the seam its ioctls pass through.
#pragma once
#include <netinet/ip.h>
#include <cstdint>

// The kernel's ip_tunnel_parm: flags, keys and the header template in network order.
struct tunnel_parameters {
    char name[16];
    int link;
    uint16_t i_flags;
    uint16_t o_flags;
    uint32_t i_key;
    uint32_t o_key;
    struct iphdr iph;
};

enum : unsigned long {
    tunnel_get_request = 0x89F0,  // SIOCGETTUNNEL
    tunnel_add_request = 0x89F1,
    tunnel_delete_request = 0x89F2,
    tunnel_change_request = 0x89F3,
};
enum : uint16_t { tunnel_csum = 0x8000, tunnel_key = 0x2000, tunnel_seq = 0x1000, tunnel_df = 0x4000 };

// Each tunnel ioctl, on the interface named; tests put a recorder here.
extern int (*tunnel_ioctl)(unsigned long request, const char *name, tunnel_parameters *p);
void print_tunnel(const tunnel_parameters *p);
int ip_do_tunnel(char **argv);
