/*
 * Checks the address helpers: text to socket address and back, name and port lookups, connecting,
 * binding, raw sockets and the packet information that carries a datagram's local address. All
 * tests but the last run their body through in_private_net, in a child that sees just a loopback
 * device and the few names in hosts_file, so the expected results do not depend on the machine.
 * Where a helper is expected to end the process, it is called in a second child, whose status and
 * error text are compared. Address records and strings from the helpers are heap memory and are
 * freed after use.
 */
#include "capture.h"
#include "child.h"
#include "framework/applet.h"
#include "support/netaddr.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

constexpr int no_namespace = 77;

// Replaces the file's content; an error or a short write ends the process with the skip status.
// Call it only once /etc has been covered in in_private_net, as before that it would write to the
// machine's own files.
void put_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()))
        _exit(no_namespace);
    close(fd);
}

const char hosts_file[] = "127.0.0.1 localhost\n"
                          "::1 localhost6\n"
                          "10.9.8.7 gadget\n"
                          "10.0.0.0 tennet\n"
                          "10.20.30.40 v4only\n"
                          "fd00::5 sixhost\n";

void set_lo_up()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr {};
    strcpy(ifr.ifr_name, "lo");
    if (ioctl(fd, SIOCGIFFLAGS, &ifr))
        _exit(no_namespace);
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &ifr))
        _exit(no_namespace);
    close(fd);
}

// Runs body in a child with a network namespace of its own (lo up) and a private /etc holding
// only hosts, services and nsswitch.conf: no DNS, none of the machine's files or devices.
void in_private_net(const std::function<void()> &body)
{
    outcome o = run_in_child([&] {
        current_applet = "netaddr";
        // The order matters: after unshare the mounts are made private, since a shared mount would
        // pass the tmpfs on to the machine. Only then may the tmpfs cover /etc and the files be
        // written.
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755"))
            _exit(no_namespace);
        put_file("/etc/hosts", hosts_file);
        put_file("/etc/services", "ssh 22/tcp\nkvtest 4242/tcp\nkvudp 4343/udp\n");
        put_file("/etc/nsswitch.conf", "hosts: files\nservices: files\n");
        set_lo_up();
        body();
    });
    // Any failed setup step ends here as a skip, not only missing rights, because they all exit
    // with the same status.
    if (o.status == no_namespace)
        GTEST_SKIP() << "network and mount namespaces need root";
    EXPECT_EQ(o.status, 0) << o.err;
}

// r must not be null. The text is freed here; the record stays with the caller.
std::string numeric(const sockaddr_record *r)
{
    char *text = sockaddr_to_numeric(&r->u.sa);
    std::string s = text ? text : "<null>";
    free(text);
    return s;
}

// A row has either expected or message, the other being nullptr, and the test picks its checks by
// expected. default_port matters only when the text names no port.
struct parse_case {
    const char *text;
    int default_port;
    sa_family_t family;
    int flags;
    const char *expected;  // numeric form, or nullptr for a refusal
    const char *message;   // what a refusal reports
};

// An unbracketed ::1 is taken as an address as a whole, so a port after an IPv6 address needs
// brackets. A port given as 0 is kept and not replaced by the default 7. Ports must be numbers:
// ssh is refused although the services file has it. gadget is in the hosts file, but
// sockaddr_numeric rules out the lookup.
const parse_case parse_cases[] = {
    {"127.0.0.1:80", 7, AF_UNSPEC, 0, "127.0.0.1:80", nullptr},
    {"10.1.2.3", 7, AF_UNSPEC, 0, "10.1.2.3:7", nullptr},
    {"[::1]:8080", 7, AF_UNSPEC, 0, "[::1]:8080", nullptr},
    {"[fd00::5]", 9, AF_UNSPEC, 0, "[fd00::5]:9", nullptr},
    {"::1", 7, AF_UNSPEC, 0, "[::1]:7", nullptr},
    {"gadget:25", 7, AF_UNSPEC, 0, "10.9.8.7:25", nullptr},
    {"sixhost", 1, AF_UNSPEC, 0, "[fd00::5]:1", nullptr},
    {"sixhost", 1, AF_INET6, 0, "[fd00::5]:1", nullptr},
    {"10.1.2.3:0", 7, AF_INET, 0, "10.1.2.3:0", nullptr},
    {"[::1", 7, AF_UNSPEC, 0, nullptr, "netaddr: bad address '[::1'\n"},
    {"[::1]x", 7, AF_UNSPEC, 0, nullptr, "netaddr: bad address '[::1]x'\n"},
    {"gadget:99999", 7, AF_UNSPEC, 0, nullptr, "netaddr: bad port spec 'gadget:99999'\n"},
    {":99999", 7, AF_UNSPEC, 0, nullptr, "netaddr: bad port spec ':99999'\n"},
    {"127.0.0.1:ssh", 7, AF_UNSPEC, 0, nullptr, "netaddr: bad port spec '127.0.0.1:ssh'\n"},
    {"[::1]:", 7, AF_UNSPEC, 0, nullptr, "netaddr: bad port spec '[::1]:'\n"},
    {"::1", 7, AF_INET, 0, nullptr, "netaddr: bad address '::1'\n"},
    {"10.1.2.3", 7, AF_INET6, 0, nullptr, "netaddr: bad address '10.1.2.3'\n"},
    {"nosuchhost", 7, AF_UNSPEC, 0, nullptr, "netaddr: bad address 'nosuchhost'\n"},
    {"gadget", 7, AF_UNSPEC, sockaddr_numeric, nullptr, "netaddr: bad address 'gadget'\n"},
    {"10.1.2.3:5", 7, AF_UNSPEC, sockaddr_numeric, "10.1.2.3:5", nullptr},
};

}  // namespace

TEST(Netaddr, TextToSockaddrTable)
{
    in_private_net([] {
        for (const parse_case &c : parse_cases) {
            fd_capture err(2);
            sockaddr_record *r = text_to_sockaddr(c.text, c.default_port, c.family, c.flags);
            std::string said = err.finish();
            if (c.expected) {
                ASSERT_NE(r, nullptr) << c.text << ": " << said;
                EXPECT_EQ(numeric(r), c.expected) << c.text;
                EXPECT_EQ(r->len, r->u.sa.sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
                EXPECT_EQ(said, "") << c.text;
            } else {
                // numeric(r) runs only when the check fails, which means that r is not null.
                EXPECT_EQ(r, nullptr) << c.text << " gave " << numeric(r);
                EXPECT_EQ(said, c.message) << c.text;
            }
            free(r);
        }
    });
}

TEST(Netaddr, OrDieFormsEndTheApplet)
{
    in_private_net([] {
        outcome o = run_in_child([] { numeric_text_to_sockaddr_or_die("gadget", 1); });
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "netaddr: bad address 'gadget'\n");
        o = run_in_child([] { text_to_sockaddr_family_or_die("v4only", 1, AF_INET6); });
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "netaddr: bad address 'v4only'\n");
        sockaddr_record *r = text_to_sockaddr_any_or_die("v4only:3", 1);
        EXPECT_EQ(numeric(r), "10.20.30.40:3");
        free(r);
    });
}

TEST(Netaddr, PortLookupReadsServices)
{
    in_private_net([] {
        // EDOM is a marker: the lookups below must leave errno alone, whether they find the port
        // or fall back to the default.
        errno = EDOM;
        EXPECT_EQ(port_lookup("ssh", "tcp", 0), 22u);
        EXPECT_EQ(errno, EDOM);
        EXPECT_EQ(port_lookup("kvtest", "tcp", 0), 4242u);
        // The entry is for tcp only, so udp gets the default. So do a name that is not listed,
        // 65536, which is past the port range, and a null name. A number such as 80 needs no
        // entry.
        EXPECT_EQ(port_lookup("kvtest", "udp", 5), 5u);
        EXPECT_EQ(port_lookup("kvudp", "udp", 5), 4343u);
        EXPECT_EQ(port_lookup("nosuch", "tcp", 7), 7u);
        EXPECT_EQ(port_lookup("80", "tcp", 7), 80u);
        EXPECT_EQ(port_lookup("65536", "tcp", 7), 7u);
        EXPECT_EQ(port_lookup(nullptr, "tcp", 9), 9u);
        EXPECT_EQ(errno, EDOM);
    });
}

TEST(Netaddr, SockaddrToTextForms)
{
    in_private_net([] {
        sockaddr_record *v6 = text_to_sockaddr_any("[fd00::5]:8080", 0);
        sockaddr_record *v4 = text_to_sockaddr_any("10.9.8.7:25", 0);
        sockaddr_record *unknown = text_to_sockaddr_any("10.1.1.1:25", 0);
        ASSERT_TRUE(v6 && v4 && unknown);
        // These functions share one signature and return a string to free, or null. With no name
        // for an address, sockaddr_to_host falls back to digits while sockaddr_to_host_only gives
        // null. Without a port an IPv6 address loses its brackets.
        struct form {
            char *(*fn)(const struct sockaddr *);
            const sockaddr_record *r;
            const char *expected;
        } forms[] = {
            {sockaddr_to_numeric, v6, "[fd00::5]:8080"},
            {sockaddr_to_numeric, v4, "10.9.8.7:25"},
            {sockaddr_to_numeric_noport, v6, "fd00::5"},
            {sockaddr_to_numeric_noport, v4, "10.9.8.7"},
            {sockaddr_to_host, v4, "gadget"},
            {sockaddr_to_host, v6, "sixhost"},
            {sockaddr_to_host, unknown, "10.1.1.1"},
            {sockaddr_to_host_only, v4, "gadget"},
            {sockaddr_to_host_only, unknown, nullptr},
        };
        for (const form &f : forms) {
            char *text = f.fn(&f.r->u.sa);
            if (f.expected)
                EXPECT_STREQ(text, f.expected);
            else
                EXPECT_EQ(text, nullptr) << text;
            free(text);
        }
        char *named = sockaddr_to_text(&v4->u.sa, 0);
        EXPECT_STREQ(named, "gadget:25");
        free(named);
        free(v6);
        free(v4);
        free(unknown);
    });
}

static std::string v4_name(const char *dotted, int flags, const char *mask)
{
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &sin.sin_addr);
    struct in_addr m;
    inet_pton(AF_INET, mask, &m);
    char *name = ipv4_address_to_name(&sin, flags, m.s_addr);
    std::string s = name ? name : "<null>";
    free(name);
    return s;
}

TEST(Netaddr, Ipv4AddressToName)
{
    in_private_net([] {
        EXPECT_EQ(v4_name("0.0.0.0", addr_name_default, "0.0.0.0"), "default");
        EXPECT_EQ(v4_name("0.0.0.0", 0, "0.0.0.0"), "*");
        EXPECT_EQ(v4_name("0.0.0.0", 1, "0.0.0.0"), "0.0.0.0");
        EXPECT_EQ(v4_name("10.9.8.7", 1, "255.0.0.0"), "10.9.8.7");
        // A network is never looked up, though the hosts file names it.
        EXPECT_EQ(v4_name("10.0.0.0", 0, "255.0.0.0"), "10.0.0.0");
        EXPECT_EQ(v4_name("10.0.0.0", addr_name_host, "255.0.0.0"), "tennet");
        EXPECT_EQ(v4_name("10.9.8.7", 0, "255.0.0.0"), "gadget");
        EXPECT_EQ(v4_name("10.1.1.1", 0, "255.0.0.0"), "10.1.1.1");
        // Answers are cached for the process: a changed hosts file is not read again for them.
        put_file("/etc/hosts", "10.9.8.7 renamed\n10.9.8.6 sibling\n");
        EXPECT_EQ(v4_name("10.9.8.7", 0, "255.0.0.0"), "gadget");
        EXPECT_EQ(v4_name("10.9.8.6", 0, "255.0.0.0"), "sibling");
        struct sockaddr_in6 six {};
        six.sin6_family = AF_INET6;
        errno = 0;
        EXPECT_EQ(ipv4_address_to_name(reinterpret_cast<sockaddr_in *>(&six), 0, 0), nullptr);
        EXPECT_EQ(errno, EAFNOSUPPORT);
    });
}

TEST(Netaddr, Ipv6AddressToName)
{
    in_private_net([] {
        struct sockaddr_in6 six {};
        six.sin6_family = AF_INET6;
        char *name = ipv6_address_to_name(&six, addr_name_default);
        EXPECT_STREQ(name, "default");
        free(name);
        name = ipv6_address_to_name(&six, 0);
        EXPECT_STREQ(name, "*");
        free(name);
        inet_pton(AF_INET6, "fd00::5", &six.sin6_addr);
        name = ipv6_address_to_name(&six, 1);
        EXPECT_STREQ(name, "fd00::5");
        free(name);
        name = ipv6_address_to_name(&six, 0);
        EXPECT_STREQ(name, "sixhost");
        free(name);
        struct sockaddr_in four {};
        four.sin_family = AF_INET;
        errno = 0;
        // four is smaller than a sockaddr_in6, so the family has to be checked before any field
        // past its end is read.
        EXPECT_EQ(ipv6_address_to_name(reinterpret_cast<sockaddr_in6 *>(&four), 1), nullptr);
        EXPECT_EQ(errno, EAFNOSUPPORT);
    });
}

// Lets the kernel choose a port, as the zeroed address means any address and port 0. The socket
// never listens and is closed again, so a later connect to that port is refused. In the private
// network no other program can take it meanwhile.
static int unused_tcp_port(int family)
{
    int fd = socket(family, SOCK_STREAM, 0);
    struct sockaddr_storage ss {};
    ss.ss_family = static_cast<sa_family_t>(family);
    bind(fd, reinterpret_cast<sockaddr *>(&ss), family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    sockaddr_record *r = socket_local_address(fd);
    int port = ntohs(family == AF_INET ? r->u.sin.sin_port : r->u.sin6.sin6_port);
    free(r);
    close(fd);
    return port;
}

TEST(Netaddr, ConnectMessagesAndSuccess)
{
    in_private_net([] {
        int port = unused_tcp_port(AF_INET);
        std::string target = "127.0.0.1:" + std::to_string(port);
        outcome o = run_in_child([&] { connect_tcp_or_die(target.c_str(), 1); });
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "netaddr: can't connect to remote host (127.0.0.1): Connection refused\n");
        port = unused_tcp_port(AF_INET6);
        target = "[::1]:" + std::to_string(port);
        o = run_in_child([&] { connect_tcp_or_die(target.c_str(), 1); });
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "netaddr: can't connect to remote host: Connection refused\n");

        int listener = socket(AF_INET6, SOCK_STREAM, 0);
        struct sockaddr_in6 any {};
        any.sin6_family = AF_INET6;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&any), sizeof(any)), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        sockaddr_record *local = socket_local_address(listener);
        ASSERT_NE(local, nullptr);
        EXPECT_EQ(local->len, sizeof(sockaddr_in6));
        int lport = ntohs(local->u.sin6.sin6_port);
        free(local);
        sockaddr_record *to = text_to_sockaddr_any(("localhost6:" + std::to_string(lport)).c_str(), 0);
        ASSERT_NE(to, nullptr);
        // No accept is needed: the kernel completes the handshake for a listening socket by
        // itself, so this connect can return in the same process.
        int fd = connect_address_or_die(to);
        sockaddr_record *peer = socket_address_alloc(fd, getpeername);
        EXPECT_EQ(numeric(peer), "[::1]:" + std::to_string(lport));
        free(peer);
        free(to);
        close(fd);
        close(listener);
    });
}

TEST(Netaddr, BindToInterfaceRefusesLongNames)
{
    in_private_net([] {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_EQ(bind_to_interface(fd, "lo"), 0);
        // Give lo a name of 15 characters: the 16-character name must not reach it.
        int ctl = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq ifr {};
        strcpy(ifr.ifr_name, "lo");
        ioctl(ctl, SIOCGIFFLAGS, &ifr);
        ifr.ifr_flags &= ~IFF_UP;
        ASSERT_EQ(ioctl(ctl, SIOCSIFFLAGS, &ifr), 0);
        // ifr_newname shares its storage with ifr_flags, so it is filled in only after the flags
        // call. lo was taken down first because a device that is up may refuse a new name. The 15
        // letters and the NUL fill the 16 bytes of the field exactly.
        strcpy(ifr.ifr_newname, "abcdefghijklmno");
        ASSERT_EQ(ioctl(ctl, SIOCSIFNAME, &ifr), 0) << strerror(errno);
        EXPECT_EQ(bind_to_interface(fd, "abcdefghijklmno"), 0);
        fd_capture err(2);
        errno = 0;
        int rc = bind_to_interface(fd, "abcdefghijklmnop");
        // errno is saved at once, since finish and the checks may change it.
        int saved = errno;
        EXPECT_EQ(err.finish(), "netaddr: can't bind to interface abcdefghijklmnop: No such device\n");
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(saved, ENODEV);
        close(ctl);
        close(fd);
    });
}

TEST(Netaddr, IcmpRawSocket)
{
    in_private_net([] {
        outcome o = run_in_child([] {
            // The group goes first, because after setuid the process may no longer change it.
            // Status 3 keeps a failed drop apart from the status 1 expected of the helper.
            if (setgid(65534) || setuid(65534))
                _exit(3);
            icmp_raw_socket();
        });
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "netaddr: permission denied (are you root?)\n");
        o = run_in_child([] {
            if (setgid(65534) || setuid(65534))
                _exit(3);
            icmp6_raw_socket();
        });
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "netaddr: permission denied (are you root?)\n");
        int fd = icmp_raw_socket();
        EXPECT_GE(fd, 0);
        close(fd);
        fd = icmp6_raw_socket();
        EXPECT_GE(fd, 0);
        close(fd);
    });
}

namespace {

// A v6 address on lo beside ::1 (no duplicate detection on a loopback device).
void add_lo_v6(const char *text)
{
    // This is the layout the kernel reads for SIOCSIFADDR on an IPv6 socket, so the order and
    // types of the fields must stay. The socket below must be AF_INET6 for the same reason: an
    // IPv4 one would take a struct ifreq.
    struct in6_ifreq_compat {
        struct in6_addr addr;
        uint32_t prefixlen;
        int ifindex;
    } req {};
    inet_pton(AF_INET6, text, &req.addr);
    req.prefixlen = 128;
    req.ifindex = static_cast<int>(if_nametoindex("lo"));
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_EQ(ioctl(fd, SIOCSIFADDR, &req), 0) << strerror(errno);
    close(fd);
    // The address is tentative until the kernel's detection work has run, even on lo.
    struct sockaddr_in6 probe {};
    probe.sin6_family = AF_INET6;
    probe.sin6_addr = req.addr;
    // A bind fails while the address is tentative, so it serves as the probe. After 500 waits of
    // 10 ms, about 5 seconds, the loop gives up; the ASSERT then leaves only this function, not
    // the test that called it.
    for (int tries = 0;; tries++) {
        fd = socket(AF_INET6, SOCK_DGRAM, 0);
        int rc = bind(fd, reinterpret_cast<sockaddr *>(&probe), sizeof(probe));
        close(fd);
        if (rc == 0)
            break;
        ASSERT_LT(tries, 500) << text << " never became usable: " << strerror(errno);
        usleep(10000);
    }
}

// Takes numeric addresses only; other text ends the process. The record is copied into zeroed
// storage by its own length and freed, so the caller gets a plain value.
sockaddr_storage address_of(const char *text, int port)
{
    sockaddr_storage ss {};
    sockaddr_record *r = numeric_text_to_sockaddr_or_die(text, port);
    memcpy(&ss, &r->u, r->len);
    free(r);
    return ss;
}

std::string host_of(const sockaddr_storage &ss)
{
    char *text = sockaddr_to_numeric_noport(reinterpret_cast<const sockaddr *>(&ss));
    std::string s = text ? text : "<none>";
    free(text);
    return s;
}

struct pktinfo_case {
    int family;
    const char *to;
    const char *from;
};

}  // namespace

TEST(Netaddr, PacketInfoRoundTrips)
{
    in_private_net([] {
        add_lo_v6("fd00::2");
        const pktinfo_case cases[] = {
            {AF_INET, "127.0.0.1", "127.0.0.2"},
            {AF_INET, "127.0.0.3", "127.0.0.4"},
            {AF_INET6, "::1", "fd00::2"},
            {AF_INET6, "fd00::2", "::1"},
        };
        for (const pktinfo_case &c : cases) {
            int rx = socket(c.family, SOCK_DGRAM, 0);
            int tx = socket(c.family, SOCK_DGRAM, 0);
            sockaddr_storage any {};
            any.ss_family = static_cast<sa_family_t>(c.family);
            socklen_t len = c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            // With rx bound to the wildcard address, its own name does not tell which address a
            // datagram was sent to; that has to come from the packet information, which is asked
            // for before the datagram is sent.
            ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&any), len), 0);
            socket_want_packet_info(rx);
            sockaddr_record *bound = socket_local_address(rx);
            int port = ntohs(c.family == AF_INET ? bound->u.sin.sin_port : bound->u.sin6.sin6_port);
            free(bound);
            sockaddr_storage to = address_of(c.to, port);
            sockaddr_storage from = address_of(c.from, 0);
            ASSERT_EQ(send_with_source(tx, "ping", 4, 0, reinterpret_cast<sockaddr *>(&to),
                                       reinterpret_cast<sockaddr *>(&from), len),
                      4)
                << c.to << " from " << c.from << ": " << strerror(errno);
            char buf[16];
            sockaddr_storage seen_from {}, seen_to {};
            // If the datagram is lost, SIGALRM ends the child instead of letting it wait forever.
            // A process has one such alarm, so the later call replaces this one with 30 seconds.
            alarm(10);
            ssize_t n = receive_with_destination(rx, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&seen_from),
                                                 reinterpret_cast<sockaddr *>(&seen_to), sizeof(seen_from));
            alarm(30);
            EXPECT_EQ(n, 4);
            EXPECT_EQ(std::string(buf, 4), "ping");
            EXPECT_EQ(seen_to.ss_family, c.family) << c.to;
            EXPECT_EQ(host_of(seen_to), c.to);
            EXPECT_EQ(host_of(seen_from), c.from);
            close(rx);
            close(tx);
        }
    });
}

TEST(Netaddr, SendWithoutSourceOrMixedFamilies)
{
    in_private_net([] {
        int rx = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in any {};
        any.sin_family = AF_INET;
        ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&any), sizeof(any)), 0);
        sockaddr_record *bound = socket_local_address(rx);
        int port = ntohs(bound->u.sin.sin_port);
        free(bound);
        int tx = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_storage to = address_of("127.0.0.1", port);
        sockaddr_storage six = address_of("::1", 0);
        EXPECT_EQ(send_with_source(tx, "a", 1, 0, reinterpret_cast<sockaddr *>(&to), nullptr, sizeof(sockaddr_in)), 1);
        // An IPv6 source cannot serve an IPv4 destination. The datagram is sent all the same, and
        // the loop below sees it come from 127.0.0.1.
        EXPECT_EQ(send_with_source(tx, "b", 1, 0, reinterpret_cast<sockaddr *>(&to),
                                   reinterpret_cast<sockaddr *>(&six), sizeof(sockaddr_in)),
                  1);
        // Without packet information asked for, the destination stays as the caller left it.
        char buf[4];
        for (char expected : {'a', 'b'}) {
            sockaddr_storage from {}, dest {};
            alarm(10);
            EXPECT_EQ(receive_with_destination(rx, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from),
                                               reinterpret_cast<sockaddr *>(&dest), sizeof(from)),
                      1);
            alarm(30);
            EXPECT_EQ(buf[0], expected);
            EXPECT_EQ(dest.ss_family, AF_UNSPEC);
            EXPECT_EQ(host_of(from), "127.0.0.1");
        }
        close(rx);
        close(tx);
    });
}

TEST(Netaddr, ResolveNames)
{
    in_private_net([] {
        struct sockaddr_in sin;
        EXPECT_EQ(resolve_ipv4_name("default", &sin), 1);
        EXPECT_EQ(sin.sin_addr.s_addr, 0u);
        EXPECT_EQ(resolve_ipv4_name("10.1.2.3", &sin), 0);
        EXPECT_EQ(sin.sin_addr.s_addr, inet_addr("10.1.2.3"));
        EXPECT_EQ(resolve_ipv4_name("gadget", &sin), 0);
        EXPECT_EQ(sin.sin_addr.s_addr, inet_addr("10.9.8.7"));
        EXPECT_EQ(sin.sin_family, AF_INET);
        EXPECT_EQ(resolve_ipv4_name("nosuchhost", &sin), -1);
        struct sockaddr_in6 six;
        EXPECT_EQ(resolve_ipv6_name("sixhost", &six), 0);
        EXPECT_EQ(six.sin6_family, AF_INET6);
        fd_capture err(2);
        EXPECT_EQ(resolve_ipv6_name("nosuchhost", &six), -1);
        EXPECT_EQ(err.finish(), "netaddr: getaddrinfo: nosuchhost: " + std::to_string(EAI_NONAME) + "\n");
        struct hostent *h = gethostbyname_or_die("gadget");
        EXPECT_STREQ(h->h_name, "gadget");
        outcome o = run_in_child([] { gethostbyname_or_die("nosuchhost"); });
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err.rfind("netaddr: nosuchhost: ", 0), 0u) << o.err;
    });
}

TEST(DatagramSender, NoAnswerToPortZeroOrServicesThatAnswerEverything)
{
    // Port 0 cannot be replied to. A service that answers whatever it gets would answer a reply
    // too, and two such ends could go on forever, so its port is refused. 9 and 53 show that low
    // ports as such are not the reason.
    struct {
        int family;
        unsigned port;
        bool answerable;
    } cases[] = {
        {AF_INET, 0, false},     {AF_INET, 7, false},     {AF_INET, 13, false},  {AF_INET, 19, false},
        {AF_INET, 37, false},    {AF_INET6, 19, false},   {AF_INET, 9, true},    {AF_INET, 53, true},
        {AF_INET, 40000, true},  {AF_INET6, 40000, true},
    };
    for (auto &c : cases) {
        sockaddr_storage a {};
        a.ss_family = static_cast<sa_family_t>(c.family);
        sockaddr_set_port(reinterpret_cast<struct sockaddr *>(&a), c.port);
        EXPECT_EQ(sockaddr_port(reinterpret_cast<struct sockaddr *>(&a)), static_cast<int>(c.port));
        EXPECT_EQ(datagram_sender_answerable(reinterpret_cast<struct sockaddr *>(&a)), c.answerable)
            << c.family << " " << c.port;
    }
    sockaddr_storage local {};
    // A family without ports reads as -1, which is not port 0, and may be answered.
    local.ss_family = AF_UNIX;
    EXPECT_EQ(sockaddr_port(reinterpret_cast<struct sockaddr *>(&local)), -1);
    EXPECT_TRUE(datagram_sender_answerable(reinterpret_cast<struct sockaddr *>(&local)));
}
