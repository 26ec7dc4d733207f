// ifconfig: show interfaces in the classic layout, or set one interface's addresses and flags.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/netaddr.h"
#include "support/numbers.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <arpa/inet.h>
#include <linux/ipv6.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

// Interface flags the headers name only for the kernel.
constexpr short iff_dynamic = static_cast<short>(0x8000);
constexpr unsigned iff_portsel = 0x2000;
constexpr unsigned iff_automedia = 0x4000;
// These requests lie in the range kept for device-private ioctls, so what they do is up to the
// driver. set_number recognises them by value, because their number travels in a different field
// of the request.
constexpr unsigned long siocskeepalive = SIOCDEVPRIVATE;
constexpr unsigned long siocsoutfill = SIOCDEVPRIVATE + 2;

// One interface as shown in a listing. The counters from rx_packets to the end are cleared as one
// block by read_interfaces_proc, so they must stay last and has_stats must stay before them. The
// addresses are plain sockaddr copies, valid only when has_ip is set.
struct interface_record {
    char name[IFNAMSIZ];
    int type;
    unsigned short flags;
    int metric;
    int mtu;
    int txqueuelen;
    struct ifmap map;
    bool has_ip;
    struct sockaddr addr, dstaddr, broadaddr, netmask;
    unsigned char hwaddr[16];
    bool has_stats;
    unsigned long long rx_packets, tx_packets, rx_bytes, tx_bytes;
    unsigned long rx_errors, rx_dropped, rx_fifo, rx_frame, rx_compressed, rx_multicast;
    unsigned long tx_errors, tx_dropped, tx_fifo, tx_carrier, tx_compressed, collisions;
};

// Kept sorted by name without duplicates; find_or_add is the one place that inserts. The vector
// owns the records, and display_interfaces frees them.
std::vector<interface_record *> interfaces;
bool proc_read_done;

// Looks for the name and remembers where it would belong: the scan stops at the first greater name
// and a new record goes in there. The order is that of strcmp, so "eth10" comes before "eth2".
// Records are allocated separately, so a pointer returned earlier stays valid when the vector
// grows.
interface_record *find_or_add(const char *name)
{
    size_t i = 0;
    for (; i < interfaces.size(); i++) {
        int c = strcmp(interfaces[i]->name, name);
        if (c == 0)
            return interfaces[i];
        if (c > 0)
            break;
    }
    // Zeroed memory matters: a record that comes only from SIOCGIFCONF has has_stats false and
    // prints no counters.
    auto *r = static_cast<interface_record *>(zalloc_or_die(sizeof(interface_record)));
    snprintf(r->name, sizeof(r->name), "%s", name);
    interfaces.insert(interfaces.begin() + static_cast<long>(i), r);
    return r;
}

// Adds the interfaces the kernel lists through SIOCGIFCONF, names only; the details come later
// from fetch_interface_info. Returns -1 after reporting an error.
int read_interfaces_ifconf()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        report_error_with_errno("error: no inet socket available");
        return -1;
    }
    struct ifconf ifc {};
    int count = 30;
    char *buffer = nullptr;
    // A completely filled buffer may mean the list was cut short, so it grows by ten entries and
    // the request is repeated until some room is left over: 30 entries, then 40, then 50. ifc_len
    // must be set again each time because the kernel overwrites it with the length used.
    for (;;) {
        ifc.ifc_len = static_cast<int>(sizeof(struct ifreq)) * count;
        buffer = static_cast<char *>(realloc_or_die(buffer, static_cast<size_t>(ifc.ifc_len)));
        ifc.ifc_buf = buffer;
        if (ioctl_or_report(fd, SIOCGIFCONF, &ifc, "SIOCGIFCONF") < 0) {
            free(buffer);
            close(fd);
            return -1;
        }
        if (ifc.ifc_len < static_cast<int>(sizeof(struct ifreq)) * count)
            break;
        count += 10;
    }
    auto *req = reinterpret_cast<struct ifreq *>(buffer);
    for (int n = 0; n < ifc.ifc_len / static_cast<int>(sizeof(struct ifreq)); n++)
        find_or_add(req[n].ifr_name);
    free(buffer);
    close(fd);
    return 0;
}

enum stats_layout { layout_oldest, layout_bytes, layout_compressed };

// Reads one line of counters in the column order of the given layout. Columns that run out leave
// the remaining fields as they were, which is zero because the caller has cleared them.
void parse_stats(interface_record *r, const char *text, stats_layout layout)
{
    // The older layouts have no columns for these, so they are set to zero instead of being read.
    r->rx_multicast = r->rx_compressed = r->tx_compressed = 0;
    r->rx_bytes = r->tx_bytes = 0;
    switch (layout) {
    case layout_compressed:
        sscanf(text, "%llu %llu %lu %lu %lu %lu %lu %lu %llu %llu %lu %lu %lu %lu %lu %lu", &r->rx_bytes,
               &r->rx_packets, &r->rx_errors, &r->rx_dropped, &r->rx_fifo, &r->rx_frame, &r->rx_compressed,
               &r->rx_multicast, &r->tx_bytes, &r->tx_packets, &r->tx_errors, &r->tx_dropped, &r->tx_fifo,
               &r->collisions, &r->tx_carrier, &r->tx_compressed);
        break;
    // This layout has the byte counts but neither the compressed nor the multicast columns, 13
    // numbers against 16 in the fullest one.
    case layout_bytes:
        sscanf(text, "%llu %llu %lu %lu %lu %lu %llu %llu %lu %lu %lu %lu %lu", &r->rx_bytes, &r->rx_packets,
               &r->rx_errors, &r->rx_dropped, &r->rx_fifo, &r->rx_frame, &r->tx_bytes, &r->tx_packets,
               &r->tx_errors, &r->tx_dropped, &r->tx_fifo, &r->collisions, &r->tx_carrier);
        break;
    case layout_oldest:
        sscanf(text, "%llu %lu %lu %lu %lu %llu %lu %lu %lu %lu %lu", &r->rx_packets, &r->rx_errors,
               &r->rx_dropped, &r->rx_fifo, &r->rx_frame, &r->tx_packets, &r->tx_errors, &r->tx_dropped,
               &r->tx_fifo, &r->collisions, &r->tx_carrier);
        break;
    }
}

// The name before ':' after leading blanks; empty when it does not fit or a blank comes first.
const char *split_name(char *line, char *name)
{
    while (*line == ' ' || *line == '\t')
        line++;
    char *colon = strchr(line, ':');
    name[0] = '\0';
    // Without a colon the result points at the end of the line, so parse_stats finds no numbers
    // and the counters stay zero.
    if (!colon)
        return line + strlen(line);
    size_t len = static_cast<size_t>(colon - line);
    if (len < IFNAMSIZ && !memchr(line, ' ', len)) {
        memcpy(name, line, len);
        name[len] = '\0';
    }
    return colon + 1;
}

// Fills the records with names and counters from /proc/net/dev. With a target it stops after that
// interface's line, leaving the later ones out. If the file cannot be opened, the names come from
// SIOCGIFCONF and there are no counters.
int read_interfaces_proc(const char *target)
{
    if (proc_read_done)
        return 0;
    // Set before the file is opened, so even a failed attempt is not repeated.
    proc_read_done = true;
    FILE *f = fopen_or_report("/proc/net/dev", "r");
    if (!f)
        return read_interfaces_ifconf();
    char line[512];
    stats_layout layout = layout_oldest;
    // Two heading lines come first, and the second names the columns. "compressed" is tested
    // before "bytes" because the fullest layout contains both words.
    if (fgets(line, sizeof(line), f) && fgets(line, sizeof(line), f)) {
        if (strstr(line, "compressed"))
            layout = layout_compressed;
        else if (strstr(line, "bytes"))
            layout = layout_bytes;
    }
    while (fgets(line, sizeof(line), f)) {
        char name[IFNAMSIZ];
        const char *rest = split_name(line, name);
        // A name that split_name rejects arrives here empty and makes a record with an empty name,
        // which list_interfaces passes over.
        interface_record *r = find_or_add(name);
        memset(&r->rx_packets, 0, sizeof(*r) - offsetof(interface_record, rx_packets));
        parse_stats(r, rest, layout);
        r->has_stats = true;
        if (target && !strcmp(target, name))
            break;
    }
    int status = 0;
    // fgets returns null both at the end of the file and on an error, and ferror tells them apart.
    if (ferror(f)) {
        report_error_with_errno("/proc/net/dev");
        status = -1;
    }
    fclose(f);
    return status;
}

int info_fd = -1;  // one socket serves every record of a listing

// Fills a record by asking the kernel one property at a time. Only failing to get the flags is an
// error, which normally means there is no such interface; anything else that cannot be read gets a
// fallback value.
int fetch_interface_info(interface_record *r)
{
    if (info_fd < 0)
        info_fd = socket_or_die(AF_INET, SOCK_DGRAM, 0);
    int fd = info_fd;
    struct ifreq req {};
    // The requests below share this one ifreq: they overwrite its union but leave the name, so it
    // is set once.
    memcpy(req.ifr_name, r->name, IFNAMSIZ);
    if (ioctl(fd, SIOCGIFFLAGS, &req) < 0) {
        report_error("%s: error fetching interface information: %s", r->name,
                     errno == ENODEV ? "Device not found" : strerror(errno));
        return -1;
    }
    r->flags = static_cast<unsigned short>(req.ifr_flags);
    memset(r->hwaddr, 0, sizeof(r->hwaddr));
    if (ioctl(fd, SIOCGIFHWADDR, &req) >= 0) {
        r->type = req.ifr_hwaddr.sa_family;
        // sa_data holds 14 bytes and hwaddr 16, so the last two stay zero from the memset.
        memcpy(r->hwaddr, req.ifr_hwaddr.sa_data, sizeof(req.ifr_hwaddr.sa_data));
    }
    r->metric = ioctl(fd, SIOCGIFMETRIC, &req) < 0 ? 0 : req.ifr_metric;
    r->mtu = ioctl(fd, SIOCGIFMTU, &req) < 0 ? 0 : req.ifr_mtu;
    memset(&r->map, 0, sizeof(r->map));
    if (ioctl(fd, SIOCGIFMAP, &req) >= 0)
        r->map = req.ifr_map;
    // -1 marks an unknown queue length, since 0 is a real one; print_interface leaves the field
    // out for -1.
    r->txqueuelen = ioctl(fd, SIOCGIFTXQLEN, &req) < 0 ? -1 : req.ifr_qlen;
    req.ifr_addr.sa_family = AF_INET;
    r->has_ip = ioctl(fd, SIOCGIFADDR, &req) >= 0;
    if (r->has_ip) {
        r->addr = req.ifr_addr;
        struct {
            unsigned long request;
            struct sockaddr *out;
        } const extra[] = {{SIOCGIFDSTADDR, &r->dstaddr}, {SIOCGIFBRDADDR, &r->broadaddr},
                           {SIOCGIFNETMASK, &r->netmask}};
        // The three addresses are asked for only when the interface has an IPv4 address. One that
        // cannot be read stays zeroed, and inet_text shows its family 0 as "[NONE SET]".
        for (const auto &e : extra) {
            memset(e.out, 0, sizeof(*e.out));
            if (ioctl(fd, e.request, &req) >= 0)
                *e.out = req.ifr_addr;
        }
    }
    return 0;
}

// inet_ntoa returns a static buffer that the next call overwrites, so print_interface gives each
// address a printf of its own.
const char *inet_text(const struct sockaddr *sa)
{
    if (sa->sa_family == 0 || sa->sa_family == 0xffff)
        return "[NONE SET]";
    // the record keeps addresses at 2-byte alignment
    struct sockaddr_in sin;
    memcpy(&sin, sa, sizeof(sin));
    return inet_ntoa(sin.sin_addr);
}

// Prints the exact count and a scaled one. The text starts at "X bytes" because the caller has
// already printed the R, and the suffix of the first call supplies the T for the second.
void print_byte_count(unsigned long long count, const char *suffix)
{
    static const char units[][3] = {"", "Ki", "Mi", "Gi", "Ti"};
    unsigned long long scaled = count;
    unsigned tenth = 0;
    int unit = 0;
    while (scaled >= 1024 && unit < 4) {
        // The tenth comes from the remainder before the division drops it, and is cut off, not
        // rounded: 1536 leaves 512, 512 * 10 / 1024 is 5, so it prints 1.5 KiB. Counts below 1024
        // keep a tenth of 0 and no prefix.
        tenth = static_cast<unsigned>(scaled % 1024 * 10 / 1024);
        scaled /= 1024;
        unit++;
    }
    printf("X bytes:%llu (%llu.%u %sB)%s", count, scaled, tenth, units[unit], suffix);
}

// The IPv6 addresses come from a proc file that lists every interface, so it is read through and
// filtered by name. If it cannot be opened, the interface is printed without them.
void print_inet6_addresses(const char *name)
{
    FILE *f = fopen("/proc/net/if_inet6", "r");
    if (!f)
        return;
    char g[8][5], device[21];
    unsigned index, prefix, scope, flags;
    // The address stands there as 32 hex digits without separators, so it is read in eight groups
    // of four. Fewer than 13 fields ends the loop, at the end of the file or on a line of another
    // form.
    while (fscanf(f, "%4s%4s%4s%4s%4s%4s%4s%4s %08x %02x %02x %02x %20s\n", g[0], g[1], g[2], g[3], g[4], g[5],
                  g[6], g[7], &index, &prefix, &scope, &flags, device) == 13) {
        if (strcmp(device, name))
            continue;
        char text[48];
        // The groups are joined with colons and passed through inet_pton and inet_ntop to get the
        // short form: fe80:0000:0000:0000:0000:0000:0000:0001 becomes fe80::1.
        snprintf(text, sizeof(text), "%s:%s:%s:%s:%s:%s:%s:%s", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
        struct in6_addr a;
        char shown[INET6_ADDRSTRLEN];
        if (inet_pton(AF_INET6, text, &a) != 1)
            continue;
        inet_ntop(AF_INET6, &a, shown, sizeof(shown));
        printf("          inet6 addr: %s/%d Scope:", shown, prefix);
        switch (scope & 0xf0) {
        case 0x00: puts("Global"); break;
        case 0x10: puts("Host"); break;
        case 0x20: puts("Link"); break;
        case 0x40: puts("Site"); break;
        case 0x80: puts("Compat"); break;
        default: puts("Unknown"); break;
        }
    }
    fclose(f);
}

// The link type decides the title and how the hardware address is shown. Loopback and
// point-to-point links show none, a tunnel of type ARPHRD_SIT shows one only if it is not all
// zero, and unlisted types print as UNSPEC with the raw bytes.
void print_hardware_line(const interface_record *r)
{
    const char *title = "UNSPEC";
    bool has_printer = true, show_zero = true, ether = false;
    switch (r->type) {
    case ARPHRD_LOOPBACK: title = "Local Loopback"; has_printer = false; break;
    case ARPHRD_ETHER: title = "Ethernet"; ether = true; break;
    case ARPHRD_PPP: title = "Point-to-Point Protocol"; has_printer = false; break;
    case ARPHRD_SIT: title = "IPv6-in-IPv4"; show_zero = false; break;
    case ARPHRD_INFINIBAND: title = "InfiniBand"; break;
    }
    printf("%-9s Link encap:%s  ", r->name, title);
    bool all_zero = true;
    for (unsigned char b : r->hwaddr)
        all_zero = all_zero && !b;
    if (has_printer && (!all_zero || show_zero)) {
        const unsigned char *h = r->hwaddr;
        if (ether) {
            printf("HWaddr %02X:%02X:%02X:%02X:%02X:%02X  ", h[0], h[1], h[2], h[3], h[4], h[5]);
        } else {
            char text[49];
            // Each byte is written as two digits and a dash, with the NUL overwritten by the next
            // byte. Sixteen bytes fill indexes 0 to 47, so ending the text at 47 removes the last
            // dash.
            for (int i = 0; i < 16; i++)
                snprintf(text + 3 * i, 4, "%02X-", h[i]);
            text[47] = '\0';
            printf("HWaddr %s  ", text);
        }
    }
    if (r->flags & iff_portsel) {
        static const char *const media[] = {"unknown", "10base2", "10baseT", "AUI", "100baseT", "100baseTX",
                                            "100baseFX"};
        // The port number comes from the driver, so it is checked against the seven names before
        // it is used as an index.
        printf("Media:%s", r->map.port < 7 ? media[r->map.port] : "unknown");
        if (r->flags & iff_automedia)
            fputs("(auto)", stdout);
    }
    putchar('\n');
}

// Prints one block, ended by an empty line. The record must have been through fetch_interface_info
// first, and sections without data are left out.
void print_interface(const interface_record *r)
{
    print_hardware_line(r);
    if (r->has_ip) {
        printf("          %s addr:%s ", "inet", inet_text(&r->addr));
        if (r->flags & IFF_POINTOPOINT)
            printf(" P-t-P:%s ", inet_text(&r->dstaddr));
        if (r->flags & IFF_BROADCAST)
            printf(" Bcast:%s ", inet_text(&r->broadaddr));
        printf(" Mask:%s\n", inet_text(&r->netmask));
    }
    print_inet6_addresses(r->name);

    static const struct {
        unsigned bit;
        const char *name;
    } flag_names[] = {{IFF_UP, "UP"},           {IFF_BROADCAST, "BROADCAST"}, {IFF_DEBUG, "DEBUG"},
                      {IFF_LOOPBACK, "LOOPBACK"}, {IFF_POINTOPOINT, "POINTOPOINT"}, {IFF_NOTRAILERS, "NOTRAILERS"},
                      {IFF_RUNNING, "RUNNING"},   {IFF_NOARP, "NOARP"},         {IFF_PROMISC, "PROMISC"},
                      {IFF_ALLMULTI, "ALLMULTI"}, {IFF_SLAVE, "SLAVE"},         {IFF_MASTER, "MASTER"},
                      {IFF_MULTICAST, "MULTICAST"}};
    fputs("          ", stdout);
    if (!r->flags)
        fputs("[NO FLAGS] ", stdout);
    for (const auto &f : flag_names)
        if (r->flags & f.bit)
            printf("%s ", f.name);
    // A metric of 0 means none was set and is shown as 1.
    printf(" MTU:%d  Metric:%d\n", r->mtu, r->metric ? r->metric : 1);

    if (r->has_stats) {
        // The compressed counters are printed only for the two compressed serial line types.
        bool cslip = r->type == ARPHRD_CSLIP || r->type == ARPHRD_CSLIP6;
        printf("          RX packets:%llu errors:%lu dropped:%lu overruns:%lu frame:%lu\n", r->rx_packets,
               r->rx_errors, r->rx_dropped, r->rx_fifo, r->rx_frame);
        if (cslip)
            printf("             compressed:%lu\n", r->rx_compressed);
        printf("          TX packets:%llu errors:%lu dropped:%lu overruns:%lu carrier:%lu\n", r->tx_packets,
               r->tx_errors, r->tx_dropped, r->tx_fifo, r->tx_carrier);
        printf("          collisions:%lu ", r->collisions);
        if (cslip)
            printf("compressed:%lu ", r->tx_compressed);
        if (r->txqueuelen != -1)
            printf("txqueuelen:%d ", r->txqueuelen);
        fputs("\n          R", stdout);
        print_byte_count(r->rx_bytes, "  T");
        print_byte_count(r->tx_bytes, "\n");
    }
    // The line appears only if the hardware map has something to show, as it is all zero when the
    // driver gives none or the request failed.
    if (r->map.irq || r->map.mem_start || r->map.base_addr || r->map.dma) {
        fputs("          ", stdout);
        if (r->map.irq)
            printf("Interrupt:%d ", r->map.irq);
        if (r->map.base_addr >= 0x100)
            printf("Base address:0x%lx ", static_cast<unsigned long>(r->map.base_addr));
        if (r->map.mem_start)
            printf("Memory:%lx-%lx ", r->map.mem_start, r->map.mem_end);
        if (r->map.dma)
            printf("DMA chan:%x ", r->map.dma);
        putchar('\n');
    }
    putchar('\n');
}

// With a name, that interface is shown whether it is up or not. Without one, every interface that
// is up is shown, or all of them if all is set. Returns 1 at the first interface whose details
// cannot be read, after those before it have been printed.
int list_interfaces(const char *name, bool all)
{
    if (name) {
        if (read_interfaces_proc(name) < 0)
            return 1;
        // The name may be missing from /proc/net/dev, as an alias such as eth0:1 is. A record is
        // made for it anyway, and the kernel decides in the next call whether it exists.
        interface_record *r = find_or_add(name);
        if (fetch_interface_info(r) < 0)
            return 1;
        print_interface(r);
        return 0;
    }
    if (interfaces.empty()) {
        // Both sources are needed: the proc file has the counters, and SIOCGIFCONF adds alias
        // names that the file does not list. find_or_add merges a name found in both.
        if (read_interfaces_proc(nullptr) < 0 || read_interfaces_ifconf() < 0)
            return 1;
    }
    for (interface_record *r : interfaces) {
        if (!r->name[0])
            continue;
        if (fetch_interface_info(r) < 0)
            return 1;
        if ((r->flags & IFF_UP) || all)
            print_interface(r);
    }
    return 0;
}

int display_interfaces(const char *name, bool all)
{
    // The status is kept until the records are freed, so the cleanup also runs after a failed
    // listing.
    int status = list_interfaces(name, all);
    if (info_fd >= 0)
        close(info_fd);
    for (interface_record *r : interfaces)
        free(r);
    interfaces.clear();
    return status;
}

// Configuring.

enum value_kind : uint8_t { value_none, value_number, value_ipv4, value_address, value_hw, value_map };
// Rules for a row of the keywords table, combined as a bit mask and checked by configure_interface
// while it walks the words.
enum keyword_bits : uint8_t {
    kw_negatable = 0x1,  // a '-' form exists
    kw_optional = 0x2,   // the value may be missing
    kw_once = 0x4,       // may appear only once
    kw_default = 0x8,    // the row of words that are no keyword
};

// What one keyword does: up to one ioctl with its value, then up to one change of the interface
// flags. A row without a value kind has no request and works through its flags alone.
struct ifconfig_keyword {
    const char *name;
    value_kind kind;
    uint8_t bits;
    unsigned long request;
    const char *ioctl_name;  // completes "SIOC"
    short set_flags;         // the plain form sets these (the '-' form clears them)
    short clear_flags;       // the plain form clears these (the '-' form sets them)
    // number rows: the largest value and where it goes
    unsigned long long max;
    int map_field;
};

enum { map_none, map_mem_start, map_io_addr, map_irq };

// configure_interface takes the first row whose name matches and relies on the last one, with a
// null name, to stop the search; it must stay last. It treats an unknown word as an address to
// set, which also brings the interface up.
constexpr ifconfig_keyword keywords[] = {
    {"metric", value_number, 0, SIOCSIFMETRIC, "SIFMETRIC", 0, 0, INT_MAX, map_none},
    {"mtu", value_number, 0, SIOCSIFMTU, "SIFMTU", 0, 0, INT_MAX, map_none},
    {"txqueuelen", value_number, 0, SIOCSIFTXQLEN, "SIFTXQLEN", 0, 0, INT_MAX, map_none},
    {"dstaddr", value_ipv4, 0, SIOCSIFDSTADDR, "SIFDSTADDR", 0, 0, 0, map_none},
    {"netmask", value_ipv4, kw_once, SIOCSIFNETMASK, "SIFNETMASK", 0, 0, 0, map_none},
    {"broadcast", value_ipv4, kw_negatable, SIOCSIFBRDADDR, "SIFBRDADDR", IFF_BROADCAST, 0, 0, map_none},
    {"hw", value_hw, 0, SIOCSIFHWADDR, "SIFHWADDR", 0, 0, 0, map_none},
    {"pointopoint", value_ipv4, kw_negatable, SIOCSIFDSTADDR, "SIFDSTADDR", IFF_POINTOPOINT, 0, 0, map_none},
    {"keepalive", value_number, 0, siocskeepalive, "SKEEPALIVE", 0, 0, INT_MAX, map_none},
    {"outfill", value_number, 0, siocsoutfill, "SOUTFILL", 0, 0, INT_MAX, map_none},
    {"mem_start", value_map, 0, SIOCSIFMAP, "SIFMAP", 0, 0, ULONG_MAX, map_mem_start},
    {"io_addr", value_map, 0, SIOCSIFMAP, "SIFMAP", 0, 0, USHRT_MAX, map_io_addr},
    {"irq", value_map, 0, SIOCSIFMAP, "SIFMAP", 0, 0, UCHAR_MAX, map_irq},
    {"add", value_address, kw_optional, SIOCSIFADDR, "SIFADDR", 0, 0, 0, map_none},
    {"del", value_address, kw_optional, SIOCDIFADDR, "DIFADDR", 0, 0, 0, map_none},
    {"arp", value_none, kw_negatable, 0, nullptr, 0, IFF_NOARP, 0, map_none},
    {"trailers", value_none, kw_negatable, 0, nullptr, 0, IFF_NOTRAILERS, 0, map_none},
    {"promisc", value_none, kw_negatable, 0, nullptr, IFF_PROMISC, 0, 0, map_none},
    {"multicast", value_none, kw_negatable, 0, nullptr, IFF_MULTICAST, 0, 0, map_none},
    {"allmulti", value_none, kw_negatable, 0, nullptr, IFF_ALLMULTI, 0, 0, map_none},
    {"dynamic", value_none, kw_negatable, 0, nullptr, iff_dynamic, 0, 0, map_none},
    {"up", value_none, 0, 0, nullptr, IFF_UP | IFF_RUNNING, 0, 0, map_none},
    {"down", value_none, 0, 0, nullptr, 0, IFF_UP, 0, map_none},
    {nullptr, value_address, kw_default, SIOCSIFADDR, "SIFADDR", IFF_UP | IFF_RUNNING, 0, 0, map_none},
};

[[noreturn]] void ioctl_fatal(const char *name)
{
    fatal_error_with_errno("SIOC%s", name);
}

// Wholly a number (base 0) that fits its field, else fatal before anything is set.
unsigned long long parse_field_number(const char *text, unsigned long long max)
{
    // strtoull reports overflow only through errno, so an old value must be cleared first.
    errno = 0;
    char *end;
    // Requiring a leading digit shuts out the blanks and signs that strtoull would accept; "-1"
    // would otherwise wrap to a huge value. Base 0 makes "0x1f" 31 and "010" 8.
    unsigned long long v = text[0] >= '0' && text[0] <= '9' ? strtoull(text, &end, 0) : 0;
    if (text[0] < '0' || text[0] > '9' || *end || errno || v > max)
        fatal_error("invalid number '%s'", text);
    return v;
}

// Six bytes of one or two hex digits, ':' between them optional, nothing after.
bool parse_ether(const char *text, unsigned char *out)
{
    for (int i = 0; i < 6; i++) {
        int hi = hex_digit_value(*text);
        if (hi < 0)
            return false;
        text++;
        // A second digit is optional, so "0:1a:2:3:4:5" gives 00 1a 02 03 04 05, and
        // "001a02030405" gives the same bytes. Without colons both digits are needed, or the next
        // byte's digit would be taken.
        int lo = hex_digit_value(*text);
        if (lo >= 0) {
            hi = hi * 16 + lo;
            text++;
        }
        out[i] = static_cast<unsigned char>(hi);
        if (i < 5 && *text == ':')
            text++;
    }
    return *text == '\0';
}

// Takes two words, the class and the address. argv comes in by reference on the "hw" word itself
// and is left on the address, so the caller's loop goes on with the word after it.
void set_hardware_address(int fd, struct ifreq *req, char **&argv)
{
    const char *cls = *++argv;
    if (!cls)
        show_applet_usage_and_exit();
    size_t n = strlen(cls);
    // The class may be shortened, so "eth" works for "ether". The test of n keeps out an empty
    // word, since strncmp over zero characters matches everything.
    bool ether = n && !strncmp(cls, "ether", n);
    bool infiniband = n && !strncmp(cls, "infiniband", n);
    const char *text = *++argv;
    if (!(ether || infiniband) || !text)
        show_applet_usage_and_exit();
    memset(&req->ifr_hwaddr, 0, sizeof(req->ifr_hwaddr));
    if (ether) {
        unsigned char bytes[6];
        if (!parse_ether(text, bytes))
            fatal_error("invalid hw-addr %s", text);
        req->ifr_hwaddr.sa_family = ARPHRD_ETHER;
        memcpy(req->ifr_hwaddr.sa_data, bytes, 6);
    } else {
        char bytes[20] = {};
        char *end = parse_hex_bytes(bytes, text, sizeof(bytes));
        if (!end || errno)
            fatal_error("invalid hw-addr %s", text);
        req->ifr_hwaddr.sa_family = ARPHRD_INFINIBAND;
        // the request holds only the first bytes of a long address
        memcpy(req->ifr_hwaddr.sa_data, bytes, sizeof(req->ifr_hwaddr.sa_data));
    }
    if (ioctl(fd, SIOCSIFHWADDR, req) < 0)
        ioctl_fatal("SIFHWADDR");
}

// Sets the address that the row's request stands for: the interface's own, its peer, its mask or
// its broadcast address. The kernel takes IPv4 and IPv6 through different structures and sockets,
// hence the two branches.
void set_address(int fd, struct ifreq *req, const ifconfig_keyword *row, char *text)
{
    // 128 bits stand for a single IPv6 address and apply when no prefix is given. The slash is
    // overwritten in the argument itself, so the address text ends there.
    unsigned prefix = 128;
    char *slash = strchr(text, '/');
    if (slash) {
        *slash = '\0';
        prefix = parse_uint_dec_range(slash + 1, 0, 128);
    }
    sockaddr_record *sa;
    if (!strcmp(text, "default")) {
        sa = static_cast<sockaddr_record *>(zalloc_or_die(sizeof(sockaddr_record)));
        sa->len = sizeof(struct sockaddr_in);
        sa->u.sin.sin_family = AF_INET;
    } else {
        sa = text_to_sockaddr_any_or_die(text, 0);
    }
    if (sa->u.sa.sa_family == AF_INET6) {
        // Rows such as netmask and broadcast exist only for IPv4, so an IPv6 address is refused
        // there.
        if (row->kind == value_ipv4)
            fatal_error("invalid address '%s'", text);
        int fd6 = socket_or_die(AF_INET6, SOCK_DGRAM, 0);
        // The IPv6 request names the interface by index, not by name, so the index is looked up
        // first.
        if (ioctl(fd6, SIOCGIFINDEX, req) < 0)
            fatal_error_with_errno("SIOGIFINDEX");
        struct in6_ifreq r6 {};
        r6.ifr6_addr = sa->u.sin6.sin6_addr;
        r6.ifr6_prefixlen = prefix;
        r6.ifr6_ifindex = req->ifr_ifindex;
        if (ioctl(fd6, row->request, &r6) < 0)
            ioctl_fatal(row->ioctl_name);
        close(fd6);
    } else {
        memset(&req->ifr_addr, 0, sizeof(req->ifr_addr));
        memcpy(&req->ifr_addr, &sa->u.sin, sizeof(struct sockaddr_in));
        if (ioctl(fd, row->request, req) < 0)
            ioctl_fatal(row->ioctl_name);
    }
    free(sa);
}

// Checks the number against the row's limit, puts it into the field its request reads, and sends
// the request. Nothing is sent if the number is refused.
void set_number(int fd, struct ifreq *req, const ifconfig_keyword *row, const char *text)
{
    unsigned long long v = parse_field_number(text, row->max);
    if (row->kind == value_map) {
        // SIOCSIFMAP writes the whole map, so the present one is read first and a single field
        // changed; otherwise setting irq would wipe the memory and port addresses.
        if (ioctl(fd, SIOCGIFMAP, req) < 0)
            fatal_error_with_errno("SIOCGIFMAP");
        if (row->map_field == map_mem_start)
            req->ifr_map.mem_start = static_cast<unsigned long>(v);
        else if (row->map_field == map_io_addr)
            req->ifr_map.base_addr = static_cast<unsigned short>(v);
        else
            req->ifr_map.irq = static_cast<unsigned char>(v);
    } else if (row->request == siocskeepalive || row->request == siocsoutfill) {
        // The number itself travels in the pointer field; it is not the address of anything.
        req->ifr_data = reinterpret_cast<char *>(static_cast<uintptr_t>(v));
    } else {
        // Metric, MTU and queue length are the same integer in the request's union, so one
        // assignment serves all three.
        req->ifr_ifru.ifru_ivalue = static_cast<int>(v);
    }
    if (ioctl(fd, row->request, req) < 0)
        ioctl_fatal(row->ioctl_name);
}

// Works through the words from left to right and applies each at once, so if a later word fails
// the earlier changes stay in force. One word may do two things: send an address or number, then
// change the interface flags.
int configure_interface(char **argv)
{
    const char *name = *argv++;
    if (strlen(name) >= IFNAMSIZ)
        fatal_error("interface name '%s' too long", name);
    int fd = socket_or_die(AF_INET, SOCK_DGRAM, 0);
    struct ifreq req {};
    strcpy(req.ifr_name, name);
    bool netmask_seen = false;
    for (; *argv; argv++) {
        char *word = *argv;
        bool negated = word[0] == '-';
        // Adding the bool skips the dash: "-arp" is looked up as "arp", and a word without one is
        // used whole.
        const char *key = word + negated;
        const ifconfig_keyword *row = keywords;
        while (row->name && strcmp(row->name, key))
            row++;
        // The default row is not negatable, so an unknown word that starts with a dash is refused
        // here instead of being tried as an address.
        if (negated && !(row->bits & kw_negatable))
            fatal_error("bad: '%s'", word);
        bool apply_flags = true;
        // A negated IPv4 keyword takes no value: "-broadcast" only clears the flag, and the next
        // word is read as a keyword of its own.
        if (row->kind != value_none && !(negated && row->kind == value_ipv4)) {
            char *value = word;
            // In the default row the word is itself the value. Otherwise the value is the next
            // word, and argv moves onto it so that the loop does not read it again as a keyword.
            if (!(row->bits & kw_default)) {
                value = argv[1];
                if (!value && !(row->bits & kw_optional))
                    show_applet_usage_and_exit();
                if (value)
                    argv++;
            }
            if (row->bits & kw_once) {
                if (netmask_seen)
                    show_applet_usage_and_exit();
                netmask_seen = true;
            }
            if (value && (row->kind == value_address || row->kind == value_ipv4) && !strcmp(value, "inet")) {
                // "inet ADDRESS": the family word goes, the address is the next word
                if (!argv[1])
                    show_applet_usage_and_exit();
                value = *++argv;
            }
            // Only rows marked kw_optional get here without a value, and then the word does
            // nothing.
            if (!value)
                continue;
            switch (row->kind) {
            case value_hw:
                // argv already stands on the class word, so it goes back one step because
                // set_hardware_address advances before it reads.
                set_hardware_address(fd, &req, --argv);
                break;
            case value_number:
            case value_map:
                set_number(fd, &req, row, value);
                break;
            default:
                set_address(fd, &req, row, value);
                break;
            }
            // For an alias name that ends in a dash, such as "eth0:1-", setting the address leaves
            // the flags alone, so the interface is not brought up by it.
            if ((row->bits & kw_default) && strchr(name, ':') && name[strlen(name) - 1] == '-')
                apply_flags = false;
        }
        // Negation swaps the two masks: "arp" clears IFF_NOARP and "-arp" sets it, while "promisc"
        // sets its flag and "-promisc" clears it.
        short on = negated ? row->clear_flags : row->set_flags;
        short off = negated ? row->set_flags : row->clear_flags;
        if (apply_flags && (on || off)) {
            // The flags are read, changed and written back so that the others are kept. A request
            // of its own leaves req as the address or number step left it.
            struct ifreq flags_req {};
            strcpy(flags_req.ifr_name, name);
            if (ioctl(fd, SIOCGIFFLAGS, &flags_req) < 0)
                ioctl_fatal("GIFFLAGS");
            flags_req.ifr_flags = static_cast<short>((flags_req.ifr_flags | on) & ~off);
            if (ioctl(fd, SIOCSIFFLAGS, &flags_req) < 0)
                ioctl_fatal("SIFFLAGS");
        }
    }
    close(fd);
    return 0;
}

}  // namespace

// The number of words decides: none lists the interfaces, one shows that interface, and more
// change it. "-a" counts only as the first word and makes the full listing include interfaces that
// are down.
int applet_ifconfig(int, char **argv)
{
    argv++;
    bool all = false;
    if (argv[0] && !strcmp(argv[0], "-a")) {
        all = true;
        argv++;
    }
    if (!argv[0])
        return display_interfaces(nullptr, all);
    if (!argv[1])
        return display_interfaces(argv[0], all);
    return configure_interface(argv);
}
