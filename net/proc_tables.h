// Readers of the /proc/net tables that netstat and route show. A bound-over /proc may hold
// anything: every field stays within its buffer and a malformed row is refused, never guessed.
#pragma once
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdio>

// One row of tcp, tcp6, udp, udp6, raw or raw6.
struct proc_inet_row {
    struct sockaddr_storage local, remote;
    unsigned local_port, remote_port, state;
    long send_queue, receive_queue;
    bool remote_any;
};
bool proc_scan_inet_row(const char *line, proc_inet_row *out);

// One row of unix; path points into the line, at what follows the inode (up to its end).
struct proc_unix_row {
    unsigned long refcnt, protocol, flags, inode;
    unsigned type, state;
    const char *path;
};
bool proc_scan_unix_row(const char *line, proc_unix_row *out);

// The readers of the routing tables: 1 a row, 0 the end of the table, -1 a malformed row.
struct proc_route4_row {
    char iface[64];
    unsigned long dst, gw, mask;
    unsigned flags;
    int refcnt, use, metric, mss, window, irtt;
};
int proc_read_route4_row(FILE *f, proc_route4_row *out);

struct proc_route6_row {
    char dst[INET6_ADDRSTRLEN], hop[INET6_ADDRSTRLEN];
    unsigned prefix, metric, refcnt, use, flags;
    char iface[IFNAMSIZ];
};
int proc_read_route6_row(FILE *f, proc_route6_row *out);
