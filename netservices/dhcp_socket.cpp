// The DHCP client's side of the system: listening sockets, interface facts, the signal pipe,
// the ARP probe, the event script and going to the background.
#include "netservices/dhcp.h"

#include "support/diagnostics.h"
#include "support/netaddr.h"
#include "support/numbers.h"
#include "support/process.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

// Gives a DHCP client its contact with the system. One descriptor, dhcp_listen_fd, is either a UDP
// socket on the client port or a filtered packet socket on the interface, and dhcp_set_listen_mode
// swaps them. Signals become bytes in a pipe, so that one select can wait for them and the socket
// together; signal_pipe_setup has to run before that. The ARP probe asks the link whether an
// address is in use, and the event script gets its facts through environment variables.
int dhcp_listen_fd = -1;
uint8_t dhcp_listen_mode;
const char *dhcp_interface = "eth0";
int dhcp_ifindex;
uint8_t dhcp_client_mac[6];
const char *dhcp_script = "/usr/share/vexnac/default.script";
const char *dhcp_pidfile;

namespace {

int signal_pipe[2] = {-1, -1};

// UDP to port 68, and never a fragment: offsets into the IP datagram.
sock_filter dhcp_bpf_filter[] = {
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 6),
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 4, 0),
    BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
    BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 68, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
    BPF_STMT(BPF_RET | BPF_K, 0),
};

void signal_pipe_handler(int sig)
{
    // The handler can interrupt code between a failed call and its look at errno, and write may
    // change it, so the old value is put back.
    int saved = errno;
    uint8_t byte = static_cast<uint8_t>(sig);
    if (write(signal_pipe[1], &byte, 1) != 1)
        report_error_with_errno("can't send signal");
    errno = saved;
}

}  // namespace

int dhcp_udp_listen_socket(unsigned port, const char *interface)
{
    int fd = socket_or_die(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    set_reuseaddr(fd);
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) < 0)
        fatal_error_with_errno("SO_BROADCAST");
    if (bind_to_interface(fd, interface))
        fatal_exit();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    bind_or_die(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    return fd;
}

// Made without a protocol and bound with one: a socket that already receives would be taken off
// the receive path first, which waits for a grace period of the kernel (milliseconds each).
int dhcp_raw_listen_socket(int ifindex)
{
    int fd = socket_or_die(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sock_fprog program = {sizeof(dhcp_bpf_filter) / sizeof(dhcp_bpf_filter[0]), dhcp_bpf_filter};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) < 0)
        report_error_with_errno("SO_ATTACH_FILTER");
    // Tells whether the UDP checksum of a datagram is still to be filled in by the sender's kernel.
    int one = 1;
    if (setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof(one)) < 0)
        report_error_with_errno("PACKET_AUXDATA");
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = ifindex;
    bind_or_die(fd, reinterpret_cast<sockaddr *>(&link), sizeof(link));
    return fd;
}

// Mode 1 opens the UDP socket, mode 2 the packet socket; another value leaves no listener and
// dhcp_listen_fd at -1. A call with the current mode closes and reopens it.
void dhcp_set_listen_mode(uint8_t mode)
{
    if (dhcp_listen_fd >= 0)
        close(dhcp_listen_fd);
    dhcp_listen_fd = -1;
    dhcp_listen_mode = mode;
    if (mode == 1)
        dhcp_listen_fd = dhcp_udp_listen_socket(68, dhcp_interface);
    else if (mode == 2)
        dhcp_listen_fd = dhcp_raw_listen_socket(dhcp_ifindex);
}

int read_interface_info(const char *name, int *ifindex, uint8_t *mac)
{
    int fd = socket_or_die(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    ifreq req{};
    copy_interface_name(req.ifr_name, name);
    int rc = -1;
    // The index is copied out before the second ioctl because ifr_ifindex and ifr_hwaddr share a
    // union; ifr_name lies outside it and survives.
    if (ioctl_or_report(fd, SIOCGIFINDEX, &req, "SIOCGIFINDEX") == 0) {
        *ifindex = req.ifr_ifindex;
        if (ioctl_or_report(fd, SIOCGIFHWADDR, &req, "SIOCGIFHWADDR") == 0) {
            memcpy(mac, req.ifr_hwaddr.sa_data, 6);
            rc = 0;
        }
    }
    close(fd);
    return rc;
}

void signal_pipe_setup()
{
    pipe_or_die(signal_pipe);
    set_fd_cloexec(signal_pipe[0]);
    set_fd_cloexec(signal_pipe[1]);
    // A full pipe makes the handler's write fail at once instead of blocking the process inside a
    // signal handler. The read end stays blocking.
    fcntl(signal_pipe[1], F_SETFL, fcntl(signal_pipe[1], F_GETFL) | O_NONBLOCK);
    signal(SIGUSR1, signal_pipe_handler);
    signal(SIGUSR2, signal_pipe_handler);
    signal(SIGTERM, signal_pipe_handler);
}

// Returns the highest descriptor in the set; select wants that plus one. A negative fd means no
// listener, and then the pipe is watched alone.
int signal_pipe_fdset(fd_set *set, int fd)
{
    FD_ZERO(set);
    FD_SET(signal_pipe[0], set);
    if (fd < 0)
        return signal_pipe[0];
    set_fd_cloexec(fd);
    FD_SET(fd, set);
    return fd > signal_pipe[0] ? fd : signal_pipe[0];
}

// Call after select has filled the set: 0 means no signal, -1 a failed read, otherwise the signal
// number. One byte is taken per call, so a second pending signal keeps the pipe readable for the
// next round.
int signal_pipe_read(fd_set *set)
{
    if (!FD_ISSET(signal_pipe[0], set))
        return 0;
    uint8_t byte;
    if (read(signal_pipe[0], &byte, 1) != 1)
        return -1;
    return byte;
}

// Broadcasts one ARP request for test and listens for about two seconds. 0 means another station
// answered for the address, 1 that no such answer was seen, also when the probe could not be sent,
// and -1 that there was no socket.
int arp_probe_address(uint32_t test, const uint8_t *safe_mac, uint32_t source, const uint8_t *source_mac,
                      int ifindex)
{
    // Bound to the interface index: a name of any length works, and nothing else is heard.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        report_error_with_errno("can't create raw socket");
        return -1;
    }
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) < 0) {
        report_error_with_errno("can't enable bcast on raw socket");
        close(fd);
        return 1;
    }
    // 60 bytes is the shortest Ethernet frame without its checksum: 14 of header, 28 of ARP and
    // zero padding. The target hardware address at arp + 18 stays zero, as it is what the request
    // asks for.
    uint8_t frame[60] = {};
    memset(frame, 0xff, 6);
    memcpy(frame + 6, source_mac, 6);
    frame[12] = 0x08;
    frame[13] = 0x06;
    uint8_t *arp = frame + 14;
    arp[1] = 1;       // Ethernet
    arp[2] = 0x08;    // IPv4
    arp[4] = 6;
    arp[5] = 4;
    arp[7] = 1;       // request
    memcpy(arp + 8, source_mac, 6);
    memcpy(arp + 14, &source, 4);
    memcpy(arp + 24, &test, 4);
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_ARP);
    link.sll_ifindex = ifindex;
    link.sll_halen = 6;
    memset(link.sll_addr, 0xff, 6);
    int result = 1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&link), sizeof(link)) == 0 &&
        sendto(fd, frame, sizeof(frame), 0, reinterpret_cast<sockaddr *>(&link), sizeof(link)) ==
            static_cast<ssize_t>(sizeof(frame))) {
        long left = 2000;
        while (left > 0) {
            uint64_t start = clock_msec();
            pollfd p = {fd, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left));
            if (r <= 0)
                break;
            uint8_t in[60];
            ssize_t n = recv(fd, in, sizeof(in), 0);
            if (n < 0)
                break;
            const uint8_t *a = in + 14;
            // 42 bytes are the header and the ARP part, so shorter frames are not parsed. It has
            // to be a reply (operation 2) whose sender address is the probed one.
            if (n >= 42 && a[6] == 0 && a[7] == 2 && memcmp(a + 14, &test, 4) == 0) {
                // An answer from safe_mac is no conflict; the wait goes on.
                if (!safe_mac || memcmp(a + 8, safe_mac, 6) != 0) {
                    result = 0;
                    break;
                }
            }
            // The extra millisecond makes the loop end even when frames arrive faster than the
            // clock ticks: a frame after 300 ms leaves 2000 - 301 = 1699.
            left -= static_cast<long>(clock_msec() - start) + 1;
        }
    }
    close(fd);
    return result;
}

void dhcp_run_script(const dhcp_message *m, const char *argument)
{
    std::vector<std::string> env;
    env.push_back(std::string("interface=") + dhcp_interface);
    if (m) {
        std::vector<std::string> more = dhcp_message_environment(m);
        env.insert(env.end(), more.begin(), more.end());
    }
    std::vector<std::string> names;
    for (const std::string &e : env) {
        size_t eq = e.find('=');
        names.push_back(e.substr(0, eq));
        // Set in this process so that the script inherits it: "interface=eth0" becomes the name
        // interface and the value eth0. The names are kept to remove them after the run, or one
        // event's values would show up in the next.
        setenv(names.back().c_str(), e.c_str() + eq + 1, 1);
    }
    char *argv[] = {const_cast<char *>(dhcp_script), const_cast<char *>(argument), nullptr};
    run_and_wait(argv);
    for (const std::string &name : names)
        unsetenv(name.c_str());
}

void dhcp_go_background()
{
    become_daemon(0);
    log_targets &= static_cast<uint8_t>(~log_to_stderr);
    pidfile_write(dhcp_pidfile);
}
