// vexnac: the DHCP client. Leases, renews, rebinds and releases one IPv4 address and hands
// every change to the event script, which configures the interface.
#include "netservices/dhcp.h"

#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/process.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <arpa/inet.h>
#include <sys/select.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Runs one DHCP lease as a state machine fed by timeouts, signals and packets. The main loop waits
// for timeout minus waited seconds, then calls on_timeout, on_signal or on_message; these send
// messages, run the script, change the state and set the next wait, all through the shared client
// record. A timeout of 0 makes the loop act at once. The listen mode has to go with the state: 2,
// a packet socket, while selecting, requesting or rebinding, 1 for renewals sent to the known
// server, 0 while bound or released.
enum : uint32_t {
    opt_no_clientid = 0x1,
    opt_vendor = 0x2,
    opt_hostname = 0x4,
    opt_hostname_h = 0x8,
    opt_fqdn = 0x10,
    opt_interface = 0x20,
    opt_now = 0x40,
    opt_pidfile = 0x80,
    opt_quit = 0x100,
    opt_release = 0x200,
    opt_request = 0x400,
    opt_script = 0x800,
    opt_timeout = 0x1000,
    opt_retries = 0x2000,
    opt_syslog = 0x4000,
    opt_tryagain = 0x8000,
    opt_request_option = 0x10000,
    opt_no_default_options = 0x20000,
    opt_extra_option = 0x40000,
    opt_foreground = 0x80000,
    opt_broadcast = 0x100000,
    opt_background = 0x200000,
    opt_arping = 0x400000,
};

// RENEWING asks the server that gave the lease, REBINDING broadcasts to whichever server answers,
// and RENEW_REQUESTED is a renewal forced by SIGUSR1. RELEASED has no socket open and waits for a
// signal.
enum dhcp_client_state : uint8_t {
    INIT_SELECTING, REQUESTING, BOUND, RENEWING, REBINDING, RENEW_REQUESTED, RELEASED,
};

struct client_state {
    uint8_t state;
    // Drawn at the start of a discover round and kept for the select and the renewals; on_message
    // drops replies that carry another one.
    uint32_t xid;
    uint32_t server;
    // The address to ask for, and after an ACK the leased one; 0 for no wish. Held in network byte
    // order, like server.
    uint32_t requested;
    int timeout;
    // Seconds of timeout already used up, so an ignored packet or an interrupted select does not
    // start the wait afresh.
    int waited;
    int packets;
    // Clock value at the first message of an exchange; 0 means not taken yet, and request_init
    // then takes it.
    uint16_t first_secs;
    uint32_t flags;
    dhcp_request_settings req;
};

client_state *client;

void request_init(dhcp_message *m, uint8_t type)
{
    uint16_t now = static_cast<uint16_t>(clock_seconds());
    if (client->first_secs == 0)
        client->first_secs = now;
    // The difference is cut to 16 bits, so it survives a wrap of the clock value: first 65530 and
    // now 4 give 10 seconds.
    dhcp_request_init(m, type, client->req, dhcp_client_mac, static_cast<uint16_t>(now - client->first_secs));
    // A fresh id for messages that stand alone; discover, select and renew replace it with the id
    // of their exchange.
    m->xid = static_cast<uint32_t>(rand());
}

void add_request_options(dhcp_message *m)
{
    dhcp_add_request_options(m, client->req);
}

const uint8_t broadcast_mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

void send_broadcast(const dhcp_message *m)
{
    dhcp_send_raw(m, INADDR_ANY, 68, INADDR_BROADCAST, 67, broadcast_mac, dhcp_ifindex,
                  dhcp_listen_mode == 2 ? dhcp_listen_fd : -1);
}

std::string address_text(uint32_t address)
{
    // The address is in network order, so its bytes in memory are already the four dotted parts
    // from left to right.
    return dhcp_format_ipv4("", reinterpret_cast<const uint8_t *>(&address));
}

void send_discover(uint32_t xid, uint32_t requested)
{
    dhcp_message m;
    request_init(&m, dhcp_discover);
    m.xid = xid;
    if (requested)
        dhcp_add_simple_option(&m, 50, requested);
    add_request_options(&m);
    info_message("Sending discover...");
    send_broadcast(&m);
}

void send_select(uint32_t xid, uint32_t server, uint32_t requested)
{
    dhcp_message m;
    request_init(&m, dhcp_request);
    m.xid = xid;
    dhcp_add_simple_option(&m, 50, requested);
    // Naming the chosen server lets the others that made an offer see that theirs was not taken.
    dhcp_add_simple_option(&m, 54, server);
    add_request_options(&m);
    info_message("Sending select for %s...", address_text(requested).c_str());
    send_broadcast(&m);
}

void send_decline(uint32_t server, uint32_t requested)
{
    dhcp_message m;
    request_init(&m, dhcp_decline);
    dhcp_add_simple_option(&m, 50, requested);
    dhcp_add_simple_option(&m, 54, server);
    info_message("Sending decline...");
    send_broadcast(&m);
}

void send_renew(uint32_t xid, uint32_t server, uint32_t ciaddr)
{
    dhcp_message m;
    request_init(&m, dhcp_request);
    m.xid = xid;
    // A renewal names its address in ciaddr and carries neither option 50 nor 54, which is how a
    // server tells it from a select.
    m.ciaddr = ciaddr;
    add_request_options(&m);
    info_message("Sending renew...");
    // Server 0 stands for rebinding: the request is broadcast so that another server may extend
    // the lease.
    if (server)
        dhcp_send_kernel(&m, ciaddr, 68, server, 67, dhcp_listen_mode == 1 ? dhcp_listen_fd : -1);
    else
        send_broadcast(&m);
}

void send_release(uint32_t server, uint32_t ciaddr)
{
    dhcp_message m;
    request_init(&m, dhcp_release);
    m.ciaddr = ciaddr;
    dhcp_add_simple_option(&m, 54, server);
    info_message("Sending release...");
    dhcp_send_kernel(&m, ciaddr, 68, server, 67, -1);
}

void release_lease()
{
    uint8_t s = client->state;
    if (s == BOUND || s == RENEWING || s == REBINDING) {
        info_message("Unicasting a release of %s to %s", address_text(client->requested).c_str(),
                     address_text(client->server).c_str());
        // Goes out before the deconfig below, while the interface still has the address that the
        // packet is sent from.
        send_release(client->server, client->requested);
        dhcp_run_script(nullptr, "deconfig");
    }
    info_message("Entering released state");
    dhcp_set_listen_mode(0);
    client->state = RELEASED;
}

void remove_pidfile()
{
    // Without pidfile_written, an exit before the file was written could delete one that belongs
    // to another process. This function is also the cleanup hook for fatal errors.
    if (pidfile_written && dhcp_pidfile)
        unlink(dhcp_pidfile);
}

[[noreturn]] void client_exit(int status)
{
    // The release is tied to status 0, so a client that ends with a failure sends none.
    if (status == 0 && (client->flags & opt_release))
        release_lease();
    remove_pidfile();
    exit(status);
}

// A packet socket already listening stays: reopening it would drop a reply just queued, and
// closing one waits for the kernel.
void listen_raw()
{
    if (dhcp_listen_mode != 2 || dhcp_listen_fd < 0)
        dhcp_set_listen_mode(2);
}

// Forgets the lease and begins a new round after timeout seconds. Clearing requested keeps the
// next discover from asking again for the address that was just declined or refused.
void restart_selecting(int timeout)
{
    listen_raw();
    client->state = INIT_SELECTING;
    client->first_secs = 0;
    client->timeout = timeout;
    client->waited = 0;
    client->packets = 0;
    client->requested = 0;
}

void lease_failure(uint32_t tryagain)
{
    dhcp_run_script(nullptr, "leasefail");
    // Tested before -n: with both options given, the client goes on in the background and does not
    // exit.
    if (client->flags & opt_background) {
        info_message("No lease, forking to background");
        dhcp_go_background();
        // Swapping the two bits makes this the one fork; on_message sees opt_foreground and does
        // not fork again.
        client->flags = (client->flags & ~opt_background) | opt_foreground;
    } else if (client->flags & opt_now) {
        info_message("No lease, failing");
        remove_pidfile();
        exit(1);
    }
    // After this pause packets is 0 again, so a new round with a new set of retries begins.
    client->timeout = static_cast<int>(tryagain);
    client->waited = 0;
    client->packets = 0;
}

// Set by -T, -t and -A: seconds between two sends, sends per round, and the pause after a round
// that failed.
struct timing {
    int interval;
    int retries;
    int tryagain;
};

// Halves the time left after each request, so that the waits add up to about the lease. A lease of
// 3600 starts with a wait of 1800, then renewals go out at 1800, 900, 450, 225 and 112; at 56 the
// broadcasts begin and go on with 28, 14, 7, 3 and 1. The waits sum to 3596 seconds.
void renewing_timeout()
{
    if (client->timeout > 60) {
        send_renew(client->xid, client->server, client->requested);
        client->timeout /= 2;
        client->waited = 0;
        return;
    }
    client->state = REBINDING;
    listen_raw();
    if (client->timeout > 0) {
        send_renew(client->xid, 0, client->requested);
        client->timeout /= 2;
        client->waited = 0;
        return;
    }
    // Reached with timeout 0. The address must leave the interface before the search starts over;
    // timeout stays 0, so the discover follows at once, and it still asks for the old address.
    info_message("Lease lost, entering init state");
    dhcp_run_script(nullptr, "deconfig");
    client->state = INIT_SELECTING;
    client->first_secs = 0;
    client->waited = 0;
    client->packets = 0;
}

void on_timeout(const timing &t)
{
    // Read again at each timeout, as the index or hardware address may have changed since; replies
    // are matched against this address. An interface that can't be read ends the client.
    if (read_interface_info(dhcp_interface, &dhcp_ifindex, dhcp_client_mac) < 0)
        client_exit(0);
    // The identifier holds the hardware address from index 3 on, so it must follow a change of
    // that address; the bytes before it stay.
    if (client->req.have_clientid)
        memcpy(&client->req.clientid[3], dhcp_client_mac, 6);
    switch (client->state) {
    case INIT_SELECTING:
        if (client->packets < t.retries) {
            // A new id for each round keeps late answers to an earlier round from matching.
            if (client->packets == 0)
                client->xid = static_cast<uint32_t>(rand());
            send_discover(client->xid, client->requested);
            client->timeout = t.interval;
            client->packets++;
            client->waited = 0;
        } else {
            lease_failure(static_cast<uint32_t>(t.tryagain));
        }
        break;
    case REQUESTING:
        if (client->packets < t.retries) {
            send_select(client->xid, client->server, client->requested);
            client->timeout = t.interval;
            client->packets++;
            client->waited = 0;
        } else {
            // The server that made the offer never confirmed it, so the client goes back to
            // discovering after the usual failure steps.
            listen_raw();
            client->state = INIT_SELECTING;
            lease_failure(static_cast<uint32_t>(t.tryagain));
        }
        break;
    // Half the lease is over and timeout still holds that half. With a lease of 100 seconds it is
    // 50, so renewing_timeout skips the unicast renewal and goes straight to rebinding.
    case BOUND:
        client->state = RENEWING;
        client->first_secs = 0;
        dhcp_set_listen_mode(1);
        renewing_timeout();
        break;
    case RENEWING:
    case RENEW_REQUESTED:
        renewing_timeout();
        break;
    case REBINDING:
        listen_raw();
        renewing_timeout();
        break;
    case RELEASED:
        client->timeout = INT_MAX;
        client->waited = 0;
        break;
    }
}

void on_signal(int sig, const timing &t)
{
    if (sig == SIGUSR2) {
        release_lease();
        client->timeout = INT_MAX;
        return;
    }
    if (sig == SIGTERM) {
        info_message("Received SIGTERM");
        client_exit(0);
    }
    client->first_secs = 0;
    info_message("Performing a DHCP renew");
    switch (client->state) {
    case REQUESTING:
    case RELEASED:
        listen_raw();
        client->state = INIT_SELECTING;
        break;
    case BOUND:
        dhcp_set_listen_mode(1);
        client->state = RENEW_REQUESTED;
        break;
    case RENEWING:
    case REBINDING:
        client->state = RENEW_REQUESTED;
        break;
    // A second request while the forced renewal is still pending gives up the address and looks
    // for a new lease.
    case RENEW_REQUESTED:
        dhcp_run_script(nullptr, "deconfig");
        listen_raw();
        client->state = INIT_SELECTING;
        break;
    default:
        break;
    }
    if (client->state == RENEW_REQUESTED) {
        // Shortens a wait that may be hours long. With the default of 20 the value is not above
        // 60, so renewing_timeout turns to REBINDING and broadcasts; the unicast request needs a
        // larger -A.
        if (client->timeout > t.tryagain)
            client->timeout = t.tryagain;
        renewing_timeout();
    } else {
        // The zero timeout makes the main loop send the next discover without waiting.
        client->timeout = 0;
        client->waited = 0;
        client->packets = 0;
    }
}

uint32_t lease_seconds(const dhcp_message *m)
{
    const uint8_t *p = dhcp_find_option(m, 51);
    uint32_t lease;
    // The byte before an option's data is its length; fewer than four bytes can't hold the time.
    if (!p || p[-1] < 4) {
        report_error("no lease time with ACK, using 1 hour lease");
        lease = 3600;
    } else {
        lease = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    // The floor makes the first wait at least 8 seconds. The ceiling turns an endless lease,
    // 0xffffffff, into about eight and a half years, whose half fits the int timeout.
    if (lease < 16)
        lease = 16;
    if (lease > 0x0FFFFFFF)
        lease = 0x0FFFFFFF;
    return lease;
}

void on_message(const dhcp_message *m, const timing &t)
{
    if (m->xid != client->xid || m->hlen != 6 || memcmp(m->chaddr, dhcp_client_mac, 6) != 0)
        return;
    const uint8_t *type = dhcp_find_option(m, 53);
    if (!type) {
        report_error("no message type option, ignoring packet");
        return;
    }
    uint8_t s = client->state;
    if (s == INIT_SELECTING) {
        if (*type != dhcp_offer)
            return;
        const uint8_t *server = dhcp_find_option(m, 54);
        // The length is checked first because the memcpy below takes four bytes.
        if (!server || server[-1] < 4) {
            report_error("no server ID, ignoring packet");
            return;
        }
        memcpy(&client->server, server, 4);
        client->requested = m->yiaddr;
        client->state = REQUESTING;
        // The first usable offer wins. Zero timeout and packets make on_timeout send the select at
        // once.
        client->timeout = client->waited = client->packets = 0;
        return;
    }
    if (s == BOUND || s == RELEASED)
        return;
    if (*type == dhcp_ack) {
        uint32_t lease = lease_seconds(m);
        // A return of 0 means another host answered for the address, so it must not be configured
        // here.
        if ((client->flags & opt_arping) &&
            arp_probe_address(m->yiaddr, nullptr, INADDR_ANY, dhcp_client_mac, dhcp_ifindex) == 0) {
            info_message("Offered address is in use (got ARP reply), declining");
            send_decline(client->server, m->yiaddr);
            // Outside REQUESTING the interface already carries the address from the earlier lease
            // and has to lose it.
            if (s != REQUESTING)
                dhcp_run_script(nullptr, "deconfig");
            restart_selecting(t.tryagain);
            return;
        }
        client->timeout = static_cast<int>(lease / 2);
        info_message("Lease of %s obtained, lease time %u", address_text(m->yiaddr).c_str(), lease);
        client->requested = m->yiaddr;
        dhcp_run_script(m, s == REQUESTING ? "bound" : "renew");
        client->state = BOUND;
        dhcp_set_listen_mode(0);
        // The state is BOUND by now, so with -R client_exit finds a lease to release.
        if (client->flags & opt_quit)
            client_exit(0);
        // From the first lease on, -n no longer applies: a later failed round leads to a new try
        // and not to an exit.
        client->flags &= ~opt_now;
        // The fork comes after the script has run, so whoever started the client gets control back
        // when the address has been handed over.
        if (!(client->flags & opt_foreground)) {
            dhcp_go_background();
            client->flags = (client->flags & ~(opt_background | opt_now)) | opt_foreground;
        }
        // Seconds spent waiting for the ACK would otherwise be taken off the wait for the first
        // renewal.
        client->waited = 0;
    } else if (*type == dhcp_nak) {
        info_message("Received DHCP NAK");
        dhcp_run_script(m, "nak");
        if (s != REQUESTING)
            dhcp_run_script(nullptr, "deconfig");
        listen_raw();
        // Slows the client down when a server refuses again and again, since the restart below
        // sends with no delay.
        sleep(3);
        restart_selecting(0);
    }
}

}  // namespace

int applet_vexnac(int, char **argv)
{
    static client_state state;
    client = &state;
    const char *vendor = "vexna 1.20.2", *hostname_H = nullptr, *hostname_h = nullptr, *fqdn = nullptr;
    const char *requested_text = nullptr;
    list_node *request_list = nullptr, *extra_list = nullptr;
    timing t = {3, 3, 20};
    option_rules = "O::x::T+:t+:A+";
    long_options_list = "clientid-none\0\0C"
                        "vendorclass\0\1V"
                        "hostname\0\1H"
                        "fqdn\0\1F"
                        "interface\0\1i"
                        "now\0\0n"
                        "pidfile\0\1p"
                        "quit\0\0q"
                        "release\0\0R"
                        "request\0\1r"
                        "script\0\1s"
                        "timeout\0\1T"
                        "retries\0\1t"
                        "tryagain\0\1A"
                        "syslog\0\0S"
                        "request-option\0\1O"
                        "no-default-options\0\0o"
                        "foreground\0\0f"
                        "background\0\0b"
                        "broadcast\0\0B"
                        "arping\0\0a";
    // An option's bit is its place in this string: C is 0x1, V is 0x2, a is 0x400000. A letter put
    // in between shifts the enum values after it. The pointers follow the options that take an
    // argument, in the same order.
    client->flags = parse_options(argv, "CV:H:h:F:i:np:qRr:s:T:t:SA:O:ox:fBbav", &vendor, &hostname_H, &hostname_h,
                                  &fqdn, &dhcp_interface, &dhcp_pidfile, &requested_text, &dhcp_script, &t.interval,
                                  &t.retries, &t.tryagain, &request_list, &extra_list);
    const char *hostname = hostname_H ? hostname_H : hostname_h;
    if (hostname) {
        report_error("option -h NAME is deprecated, use -x hostname:NAME");
        client->req.hostname = dhcp_option_from_text(12, hostname, 0);
    }
    if (fqdn) {
        // Three bytes are left free before the name for the option's flags and two result codes.
        // Index 2, after code and length, is the flags byte; 1 asks the server to update the
        // address record.
        client->req.fqdn = dhcp_option_from_text(81, fqdn, 3);
        client->req.fqdn[2] = 1;
    }
    if (requested_text) {
        in_addr a;
        if (!inet_aton(requested_text, &a))
            fatal_error("bad IP address '%s'", requested_text);
        client->requested = a.s_addr;
    }
    for (list_node *n = request_list; n; n = n->next) {
        const char *text = static_cast<const char *>(n->data);
        errno = 0;
        uint32_t code = strict_strtoul(text, nullptr, 0);
        // Text that is no number, or one above 254, is looked up as an option name; 255 marks the
        // end of the options and can't be requested.
        if (errno || code > 254)
            code = dhcp_option_table[dhcp_option_index_by_name(text)].code;
        client->req.requested_codes[code] = true;
    }
    for (list_node *n = extra_list; n; n = n->next) {
        std::string text = static_cast<const char *>(n->data);
        size_t colon = text.find(':');
        // The first colon alone becomes the blank between name and value, so a value may hold
        // colons of its own.
        if (colon != std::string::npos)
            text[colon] = ' ';
        dhcp_parse_option_text(text.c_str(), &client->req.extra);
    }
    if (read_interface_info(dhcp_interface, &dhcp_ifindex, dhcp_client_mac) < 0)
        return 1;
    client->req.no_default_options = client->flags & opt_no_default_options;
    client->req.broadcast = client->flags & opt_broadcast;
    dhcp_request_defaults(&client->req, dhcp_client_mac, client->flags & opt_no_clientid, vendor);
    if (client->flags & opt_syslog) {
        openlog(current_applet, LOG_PID, LOG_DAEMON);
        log_targets |= log_to_syslog;
    }
    ensure_std_fds();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Signals are taken before the pid file and the first line show that the client runs.
    signal_pipe_setup();
    pidfile_write(dhcp_pidfile);
    fatal_cleanup_hook = remove_pidfile;
    info_message("%s (v1.20.2) started", current_applet);
    srandom(static_cast<unsigned>(clock_usec()));

    client->state = INIT_SELECTING;
    // Clears what an earlier run may have left on the interface before the first discover.
    dhcp_run_script(nullptr, "deconfig");
    dhcp_set_listen_mode(2);
    client->timeout = client->waited = client->packets = 0;
    for (;;) {
        fd_set set;
        // Filled anew on each turn because select overwrites the set.
        int top = signal_pipe_fdset(&set, dhcp_listen_fd);
        long remaining = static_cast<long>(client->timeout) - client->waited;
        uint32_t began = clock_seconds();
        int ready = 0;
        // With no time left select is skipped, and ready stays 0, which counts as a timeout.
        if (remaining > 0) {
            timeval tv = {static_cast<time_t>(remaining), 0};
            ready = select(top + 1, &set, nullptr, nullptr, &tv);
            if (ready < 0) {
                if (errno == EINTR) {
                    // Counts the time before the interruption, so repeated signals can't stretch
                    // the wait.
                    client->waited += static_cast<int>(clock_seconds() - began);
                    continue;
                }
                fatal_error_with_errno("select");
            }
        }
        if (ready == 0) {
            on_timeout(t);
            continue;
        }
        int sig = signal_pipe_read(&set);
        if (sig == SIGUSR1 || sig == SIGUSR2 || sig == SIGTERM) {
            on_signal(sig, t);
            continue;
        }
        // A timeout or signal handler may have closed the socket, and FD_ISSET must not see a
        // negative descriptor.
        if (dhcp_listen_mode == 0 || dhcp_listen_fd < 0 || !FD_ISSET(dhcp_listen_fd, &set))
            continue;
        dhcp_message m;
        int len = dhcp_listen_mode == 1 ? dhcp_receive_kernel(&m, dhcp_listen_fd) : dhcp_receive_raw(&m, dhcp_listen_fd);
        // A read error reopens the socket in the same mode after a pause, so a lasting error does
        // not spin the loop. Other negative results just drop the packet below.
        if (len == -1) {
            info_message("Read error: %s, reopening socket", strerror(errno));
            sleep(static_cast<unsigned>(t.interval));
            dhcp_set_listen_mode(dhcp_listen_mode);
        }
        client->waited += static_cast<int>(clock_seconds() - began);
        if (len < 0)
            continue;
        on_message(&m, t);
    }
}
