// netstat: TCP, UDP, raw and Unix-domain sockets from /proc/net, or the IPv4 routing table.
#include "framework/applet.h"
#include "net/proc_tables.h"
#include "net/route_table.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/netaddr.h"
#include "support/options.h"
#include "support/strings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Prints socket tables by running each /proc/net file through a printer for its protocol. The
// options are first folded into netstat_mode, which the printers and the address formatter then
// read, so it must be final before the first table is opened. netstat_read_proc feeds lines to a
// printer, which parses a row, asks shown() whether it is wanted and prints it. The routing table
// takes a separate path that returns before any socket table is read.
enum : unsigned {
    mode_connected = 0x1,
    mode_listening = 0x2,
    mode_numeric = 0x4,
    mode_tcp = 0x10,
    mode_udp = 0x20,
    mode_raw = 0x40,
    mode_unix = 0x80,
    mode_protocols = 0xf0,
};

// The default is all four protocols (0xf0) plus connected sockets (0x1), with names looked up.
unsigned netstat_mode = 0xf1;

// Each printer decides for itself what counts as listening and passes the answer in; this only
// tests the matching mode bit.
bool shown(bool listening)
{
    return netstat_mode & (listening ? mode_listening : mode_connected);
}

const char *mode_text()
{
    unsigned both = mode_connected | mode_listening;
    if ((netstat_mode & both) == both)
        return "(servers and established)";
    return netstat_mode & mode_listening ? "(only servers)" : "(w/o servers)";
}

// A resolved host has at most 127 bytes (the name helper's buffer), a port name 32.
constexpr size_t endpoint_size = 128 + 1 + 32;

// Into out: "host:port".
void format_endpoint(char *out, const struct sockaddr_storage *address, unsigned port, const char *protocol)
{
    const auto *sa = reinterpret_cast<const struct sockaddr *>(address);
    // The lookup may give null, which leads to the same numeric text as -n. A non-null result
    // belongs to this function and is freed at the end.
    char *host = netstat_mode & mode_numeric ? nullptr : sockaddr_to_host(sa);
    char numeric[INET6_ADDRSTRLEN];
    if (!host) {
        // the numeric text straight from the address: tens of thousands of rows go through here
        const void *bytes = address->ss_family == AF_INET6
                                ? static_cast<const void *>(&reinterpret_cast<const struct sockaddr_in6 *>(address)->sin6_addr)
                                : static_cast<const void *>(&reinterpret_cast<const struct sockaddr_in *>(address)->sin_addr);
        inet_ntop(address->ss_family, bytes, numeric, sizeof(numeric));
    }
    char port_text[16];
    const char *port_shown = port_text;
    // Port 0 stands for no particular port, as on the remote side of a listening socket.
    if (!port) {
        port_shown = "*";
    } else {
        snprintf(port_text, sizeof(port_text), "%u", port);
        if (!(netstat_mode & mode_numeric)) {
            // getservbyport wants the port in network order. Its result lies in static storage
            // that the next lookup may overwrite, so the name is copied into out before this
            // function returns.
            struct servent *s = getservbyport(htons(static_cast<uint16_t>(port)), protocol);
            if (s)
                port_shown = s->s_name;
        }
    }
    snprintf(out, endpoint_size, "%s:%s", host ? host : numeric, port_shown);
    free(host);
}

void print_inet(const proc_inet_row *l, const char *protocol, const char *state)
{
    char local[endpoint_size], remote[endpoint_size];
    format_endpoint(local, &l->local, l->local_port, protocol);
    format_endpoint(remote, &l->remote, l->remote_port, protocol);
    printf("%s   %6ld %6ld %-23s %-23s %-12s\n", protocol, l->receive_queue, l->send_queue, local, remote, state);
}

bool tcp_printer(const char *line)
{
    // Indexed by the kernel's state number, which the row gives in hex: 0A is 10, "LISTEN".
    // Numbers from 12 up would run past the table, so the caller of this array tests the range
    // first.
    static const char *const states[] = {"",          "ESTABLISHED", "SYN_SENT",   "SYN_RECV",
                                         "FIN_WAIT1", "FIN_WAIT2",   "TIME_WAIT",  "CLOSE",
                                         "CLOSE_WAIT", "LAST_ACK",   "LISTEN",     "CLOSING"};
    proc_inet_row l;
    if (!proc_scan_inet_row(line, &l))
        return false;
    // A TCP socket without a remote port is taken as listening; the state number plays no part in
    // the choice.
    if (shown(l.remote_port == 0))
        print_inet(&l, "tcp", l.state < 12 ? states[l.state] : "UNKNOWN");
    return true;
}

bool udp_printer(const char *line)
{
    proc_inet_row l;
    if (!proc_scan_inet_row(line, &l))
        return false;
    // UDP has no listening state, so a socket without a remote address counts as a server. One
    // that was connected has state 1, and the usual unconnected state 7 is shown as blank.
    if (shown(l.remote_any))
        print_inet(&l, "udp", l.state == 1 ? "ESTABLISHED" : l.state == 7 ? "" : "UNKNOWN");
    return true;
}

bool raw_printer(const char *line)
{
    proc_inet_row l;
    if (!proc_scan_inet_row(line, &l))
        return false;
    if (shown(l.remote_any)) {
        char state[16];
        // Raw sockets get their state as a plain decimal number instead of a name.
        snprintf(state, sizeof(state), "%u", l.state);
        print_inet(&l, "raw", state);
    }
    return true;
}

bool unix_printer(const char *line)
{
    proc_unix_row row;
    if (!proc_scan_unix_row(line, &row))
        return false;
    unsigned long refcnt = row.refcnt, protocol = row.protocol, flags = row.flags, inode = row.inode;
    unsigned type = row.type, state = row.state;
    constexpr unsigned long accepting = 0x10000, wait_data = 0x20000, no_space = 0x40000;
    // A row that is filtered out still returns true, because false makes the reader report bogus
    // data.
    if (!shown(state == 1 && (flags & accepting)))
        return true;
    // With all three flags the text is "[ ACC W N ]", 11 characters and the NUL, which fits both
    // the 16 bytes here and the 11-character column below.
    char flag_text[16] = "[ ";
    if (flags & accepting)
        strcat(flag_text, "ACC ");
    if (flags & wait_data)
        strcat(flag_text, "W ");
    if (flags & no_space)
        strcat(flag_text, "N ");
    strcat(flag_text, "]");
    static const char *const types[] = {"STREAM", "DGRAM", "RAW", "RDM", "SEQPACKET"};
    static const char *const states[] = {"FREE", "", "CONNECTING", "CONNECTED", "DISCONNECTING"};
    // State 1 is unconnected and has a blank name; the accepting flag then turns it into
    // LISTENING. Socket types start at 1, hence the type - 1 in the printf below.
    const char *state_text = state < 5 ? states[state] : "UNKNOWN";
    if (state == 1 && (flags & accepting))
        state_text = "LISTENING";
    printf("%-5s %-6ld %-11s %-10s %-13s %6lu ", protocol ? "??" : "unix", static_cast<long>(refcnt), flag_text,
           type >= 1 && type <= 5 ? types[type - 1] : "UNKNOWN", state_text, inode);
    // getline keeps the newline, so the path ends there or at the NUL. The path points into the
    // caller's line and must be printed before the next read.
    for (const char *p = row.path; *p && *p != '\n'; p++)
        print_char_visible(static_cast<unsigned char>(*p), stdout);
    putchar('\n');
    return true;
}

// The printer returns false only for a row it can't parse. Such a row is reported and the loop
// goes on with the next one.
void netstat_read_proc(const char *path, bool (*printer)(const char *))
{
    FILE *f = open_input_stream(path);
    if (!f)
        return;
    char *line = nullptr;
    size_t size = 0;
    int number = 0;
    while (getline(&line, &size, f) >= 0) {
        if (++number == 1)
            continue;
        if (!printer(line))
            report_error("%s: bogus data on line %d", path, number);
    }
    free(line);
    fclose(f);
}

}  // namespace

int applet_netstat(int, char **argv)
{
    enum : uint32_t {
        opt_listening = 0x1,
        opt_all = 0x2,
        opt_short_routes = 0x4,
        opt_numeric = 0x8,
        opt_tcp = 0x10,
        opt_udp = 0x20,
        opt_raw = 0x40,
        opt_unix = 0x80,
        opt_routes = 0x100,
    };
    uint32_t opts = parse_options(argv, "laentuwxr");
    if (opts & opt_listening)
        netstat_mode = (netstat_mode & ~mode_connected) | mode_listening;
    // Comes after -l on purpose: -l clears the connected bit, and -a sets it again, so -la shows
    // both kinds.
    if (opts & opt_all)
        netstat_mode |= mode_connected | mode_listening;
    if (opts & opt_numeric)
        netstat_mode |= mode_numeric;
    if (opts & opt_routes) {
        show_ipv4_routes(opts & opt_numeric, !(opts & opt_short_routes));
        return flush_all_streams();
    }
    // the protocol options replace the whole set; their bits sit where the mode keeps them
    if (opts & (opt_tcp | opt_udp | opt_raw | opt_unix))
        netstat_mode = (netstat_mode & ~mode_protocols) | (opts & (opt_tcp | opt_udp | opt_raw | opt_unix));

    // With -lt the mode has gone from 0xf1 to 0xf2 and then to 0x12, which is listening TCP
    // sockets only.
    if (netstat_mode & (mode_tcp | mode_udp | mode_raw)) {
        printf("Active Internet connections %s\nProto Recv-Q Send-Q %-23s %-23s State       %s\n", mode_text(),
               "Local Address", "Foreign Address", "");
        if (netstat_mode & mode_tcp) {
            // One printer serves both files, since the row parser tells IPv4 from IPv6 by the
            // number of hex digits.
            netstat_read_proc("/proc/net/tcp", tcp_printer);
            netstat_read_proc("/proc/net/tcp6", tcp_printer);
        }
        if (netstat_mode & mode_udp) {
            netstat_read_proc("/proc/net/udp", udp_printer);
            netstat_read_proc("/proc/net/udp6", udp_printer);
        }
        if (netstat_mode & mode_raw) {
            netstat_read_proc("/proc/net/raw", raw_printer);
            netstat_read_proc("/proc/net/raw6", raw_printer);
        }
    }
    if (netstat_mode & mode_unix) {
        printf("Active UNIX domain sockets %s\nProto RefCnt Flags       Type       State         I-Node %sPath\n",
               mode_text(), "");
        netstat_read_proc("/proc/net/unix", unix_printer);
    }
    return flush_all_streams();
}
