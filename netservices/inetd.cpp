// inetd: listens for the configured services and starts a server, or answers itself, for each
// connection or datagram.
#include "netservices/inetd.h"

#include "framework/applet.h"
#include "support/accounts.h"
#include "support/cfgfile.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/login.h"
#include "support/netaddr.h"
#include "support/options.h"
#include "support/process.h"
#include "support/wrappers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Turns a configuration file into a chain of services with one socket each, and waits on those
// sockets with pselect. A ready service is either answered within inetd or handed to a forked
// child, which runs a built-in handler or takes on the configured user and executes a server. The
// chain, the watched set and the limits live in G, which the start-up code must allocate before
// anything else here runs. Signal handlers only set flags. The main loop acts on them between
// waits, reaping children, retrying sockets that failed to open or rereading the configuration.
struct inetd_builtin {
    // Room for seven letters and the terminator, which "discard", "chargen" and "daytime" use in
    // full.
    char name[8];
    bool fork;  // for a stream: a child per connection
    void (*stream)(int fd);
    void (*dgram)(int fd);
};

namespace {

// Each bit follows its letter's place in the option string "R:feq:", so the two must change
// together.
enum : uint32_t { opt_rate = 0x1, opt_foreground = 0x2, opt_stderr = 0x4, opt_backlog = 0x8 };
constexpr size_t scratch_size = 3769;
constexpr size_t dgram_echo_size = 12288;
constexpr uint32_t seconds_1900_to_1970 = 2208988800u;

struct inetd_globals {
    inetd_service *chain;
    fd_set watched;
    int max_fd;  // -1: recompute
    rlim_t file_limit;
    // The limit before any raise, which run_server gives back to the servers.
    struct rlimit start_limit;
    int backlog;
    int default_rate;
    const char *config_path;
    uid_t real_uid;
    bool retry_pending;
    struct sigaction start_sigpipe;
    sigset_t start_mask;  // as inetd was started
    sigset_t wait_mask;   // the same with inetd's own signals let through
    unsigned chargen_position;
    // Shared input buffer of the built-ins, also used to throw datagrams away. Nothing in it may
    // be expected to survive the next call.
    char scratch[scratch_size];
};
inetd_globals *G;

// Handlers only mark; the main loop does the work while these signals are blocked.
volatile sig_atomic_t pending_hup, pending_chld, pending_alrm, pending_exit;

void mark_signal(int sig)
{
    if (sig == SIGHUP)
        pending_hup = 1;
    else if (sig == SIGCHLD)
        pending_chld = 1;
    else if (sig == SIGALRM)
        pending_alrm = 1;
    else
        pending_exit = 1;
}

// Drives the blocking, the wait mask, the installing of handlers and the reset in children. A
// signal added here also needs its own branch in mark_signal, or it will count as a request to
// exit.
const int handled_signals[] = {SIGHUP, SIGCHLD, SIGALRM, SIGTERM, SIGINT};

// The rate check measures elapsed time with this, so setting the system clock neither shortens nor
// stretches a period.
long monotonic_seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// ---- built-in services ----

void echo_stream(int fd)
{
    // Ends at end of input, on a read error or when a write falls short, since the rest of the
    // echo could then no longer match the input.
    for (;;) {
        ssize_t n = read_eintr(fd, G->scratch, scratch_size);
        if (n <= 0 || write_all(fd, G->scratch, static_cast<size_t>(n)) != n)
            return;
    }
}

void discard_stream(int fd)
{
    while (read_eintr(fd, G->scratch, scratch_size) > 0) {
    }
}

// 72 characters of the printable ring from the current position, then CR LF.
void chargen_line(char *line)
{
    // The ring is the 95 characters from space to tilde. From position 94 the line starts with a
    // tilde, (94 + 1) % 95 gives a space next, and the following line starts at position 0. A
    // forked child advances only its own copy of the position, while datagram replies advance the
    // one in inetd.
    unsigned at = G->chargen_position;
    for (unsigned i = 0; i < 72; i++)
        line[i] = static_cast<char>(' ' + (at + i) % 95);
    line[72] = '\r';
    line[73] = '\n';
    G->chargen_position = (at + 1) % 95;
}

void chargen_stream(int fd)
{
    char line[74];
    do
        chargen_line(line);
    while (write_all(fd, line, sizeof(line)) == static_cast<ssize_t>(sizeof(line)));
}

void time_bytes(uint8_t out[4])
{
    // Seconds since 1900 in network byte order, kept to 32 bits by unsigned wraparound. At the
    // Unix epoch the sum is 2208988800, sent as the bytes 83 AA 7E 80.
    uint32_t value = htonl(static_cast<uint32_t>(time(nullptr)) + seconds_1900_to_1970);
    memcpy(out, &value, 4);
}

size_t daytime_text(char *out, size_t size)
{
    time_t now = time(nullptr);
    char text[32];
    ctime_r(&now, text);
    // ctime_r ends its text with a newline. Taking 24 characters cuts that off, and CR LF makes
    // the result 26 bytes, which fits the buffers of both callers.
    return static_cast<size_t>(snprintf(out, size, "%.24s\r\n", text));
}

void time_stream(int fd)
{
    uint8_t out[4];
    time_bytes(out);
    write_all(fd, out, 4);
}

void daytime_stream(int fd)
{
    char text[40];
    write_all(fd, text, daytime_text(text, sizeof(text)));
}

// One pending datagram into buf; its length and the sender, or -1 when there is none.
ssize_t take_datagram(int fd, void *buf, size_t size, sockaddr_storage *from, socklen_t *from_len)
{
    *from_len = sizeof(*from);
    // MSG_DONTWAIT matters because this runs in the main process: if select reported input that
    // has since gone, a blocking read would stall every service. An empty datagram returns 0, so
    // callers must test for a negative value and not for zero.
    return recvfrom(fd, buf, size, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(from), from_len);
}

// Besides the senders no server answers, none on a port of a datagram service of ours: a
// forged sender there would have two of them answer each other.
bool answerable(const sockaddr_storage *to)
{
    const auto *address = reinterpret_cast<const struct sockaddr *>(to);
    if (!datagram_sender_answerable(address))
        return false;
    int port = sockaddr_port(address);
    if (port < 0)
        return true;  // a Unix-domain sender
    // Only the port is compared, so a sender at any address is refused if its port matches one of
    // the built-in datagram services. Services run by external programs are not considered.
    for (const inetd_service *s = G->chain; s; s = s->next)
        if (s->builtin && s->socket_type == SOCK_DGRAM &&
            sockaddr_port(reinterpret_cast<const struct sockaddr *>(&s->address)) == port)
            return false;
    return true;
}

void answer(int fd, const void *buf, size_t len, const sockaddr_storage *to, socklen_t to_len)
{
    if (!answerable(to))
        return;
    // If the reply cannot be queued at once it is dropped, so that a full send buffer does not
    // hold up the main loop.
    sendto(fd, buf, len, MSG_DONTWAIT, reinterpret_cast<const struct sockaddr *>(to), to_len);
}

void echo_dgram(int fd)
{
    // Static to keep 12 KB off the stack. Sharing it is possible because datagram built-ins run
    // one at a time in the main process. A longer datagram is echoed only up to this size.
    static char buf[dgram_echo_size];
    sockaddr_storage from;
    socklen_t from_len;
    ssize_t n = take_datagram(fd, buf, sizeof(buf), &from, &from_len);
    if (n >= 0)
        answer(fd, buf, static_cast<size_t>(n), &from, from_len);
}

void discard_dgram(int fd)
{
    sockaddr_storage from;
    socklen_t from_len;
    // The read itself is the service: it removes the datagram, which would otherwise keep the
    // socket ready.
    take_datagram(fd, G->scratch, scratch_size, &from, &from_len);
}

// Takes one datagram and answers its sender with what make writes (at most 80 bytes).
void reply_datagram(int fd, size_t (*make)(char *out))
{
    sockaddr_storage from;
    socklen_t from_len;
    // The request's content plays no part in the reply. It has to be read all the same, to learn
    // the sender and to clear the socket's readiness.
    if (take_datagram(fd, G->scratch, scratch_size, &from, &from_len) < 0)
        return;
    char out[80];
    answer(fd, out, make(out), &from, from_len);
}

size_t chargen_reply(char *out)
{
    chargen_line(out);
    return 74;
}

size_t time_reply(char *out)
{
    time_bytes(reinterpret_cast<uint8_t *>(out));
    return 4;
}

size_t daytime_reply(char *out)
{
    return daytime_text(out, 80);
}

void chargen_dgram(int fd)
{
    reply_datagram(fd, chargen_reply);
}

void time_dgram(int fd)
{
    reply_datagram(fd, time_reply);
}

void daytime_dgram(int fd)
{
    reply_datagram(fd, daytime_reply);
}

// The forking entries run for as long as the client keeps the connection, which would block the
// main loop. The time and daytime handlers write a few bytes and return, so they run in place.
const inetd_builtin builtins[] = {
    {"echo", true, echo_stream, echo_dgram},
    {"discard", true, discard_stream, discard_dgram},
    {"chargen", true, chargen_stream, chargen_dgram},
    {"time", false, time_stream, time_dgram},
    {"daytime", false, daytime_stream, daytime_dgram},
};

// ---- descriptors and sockets ----

void extend_file_limit()
{
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft limit in steps: from 64 with a hard limit of 4096 it becomes 96 and then
    // 128. The cap of 1024 applies last, and a result no higher than the current limit is reported
    // instead of being set.
    rlim_t soft = limit.rlim_cur + 32;
    if (limit.rlim_max < soft)
        soft = limit.rlim_max;
    soft += 32;
    if (soft > 1024)
        soft = 1024;
    if (soft <= G->file_limit) {
        report_error("can't extend file limit, max = %d", static_cast<int>(soft));
        return;
    }
    limit.rlim_cur = soft;
    if (setrlimit(RLIMIT_NOFILE, &limit) < 0) {
        report_error_with_errno("setrlimit");
        return;
    }
    G->file_limit = soft;
}

void watch_fd(int fd)
{
    if (fd < 0)
        return;
    FD_SET(fd, &G->watched);
    // With max_fd at -1 nothing is compared here, because the pending recomputation will find this
    // descriptor and check the limit itself. Otherwise the limit is raised while eight descriptors
    // are still spare: with a limit of 64, descriptor 57 triggers it.
    if (G->max_fd >= 0 && fd > G->max_fd) {
        G->max_fd = fd;
        if (static_cast<rlim_t>(fd) > G->file_limit - 8)
            extend_file_limit();
    }
}

void unwatch_fd(int fd)
{
    if (fd < 0)
        return;
    FD_CLR(fd, &G->watched);
    // The removed descriptor may have been the highest, so the maximum is worked out again before
    // the next wait.
    G->max_fd = -1;
}

void arm_retry()
{
    // A second call to alarm would restart the countdown. With failures at 0 and 50 seconds the
    // flag keeps the retry at 60 and not 110, and that one retry covers both.
    if (!G->retry_pending) {
        G->retry_pending = true;
        alarm(60);
    }
}

const struct sockaddr *address_of(const inetd_service *s)
{
    return reinterpret_cast<const struct sockaddr *>(&s->address);
}

// On success the socket goes into s->fd. On each failure it is closed, s->fd stays as it was and a
// retry is armed, so callers need not check a result. The caller must have filled in the address
// and closed any earlier socket.
void open_service_socket(inetd_service *s)
{
    int fd = socket(s->family, s->socket_type, 0);
    if (fd < 0) {
        report_error_with_errno("socket");
        arm_retry();
        return;
    }
    if (fd >= FD_SETSIZE) {
        // select cannot watch it.
        report_error("%s/%s: too many open sockets", s->service.c_str(), s->protocol.c_str());
        close(fd);
        arm_retry();
        return;
    }
    set_fd_cloexec(fd);
    set_reuseaddr(fd);
    // A socket file left at this path would make bind fail with "address in use".
    if (s->family == AF_UNIX)
        unlink(s->service.c_str());
    // tcp6 and tcp on one port, as in the usual configuration, need separate sockets.
    int on = 1;
    if (s->family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    if (bind(fd, address_of(s), s->address_len) < 0) {
        report_error_with_errno("%s/%s: bind", s->service.c_str(), s->protocol.c_str());
        close(fd);
        arm_retry();
        return;
    }
    if (s->socket_type == SOCK_STREAM && listen(fd, G->backlog) < 0) {
        report_error_with_errno("%s/%s: listen", s->service.c_str(), s->protocol.c_str());
        close(fd);
        arm_retry();
        return;
    }
    s->fd = fd;
    // While a server holds this service its socket stays unwatched, even when it has just been
    // reopened. reap_children starts the watching once that server ends.
    if (s->wait <= 1 && !s->busy_pid)
        watch_fd(fd);
}

void close_service_socket(inetd_service *s)
{
    if (s->fd < 0)
        return;
    // Must come before the close: a closed descriptor left in the watched set would make pselect
    // fail.
    unwatch_fd(s->fd);
    close(s->fd);
    s->fd = -1;
}

// The address a service binds, into s->address; 0 when its service or host is unknown.
socklen_t resolve_address(const inetd_service *s, sockaddr_storage *out)
{
    // merge_service compares addresses byte by byte, so unused fields and padding must be zero for
    // equal addresses to match.
    memset(out, 0, sizeof(*out));
    const char *service = s->service.c_str();
    const char *protocol = s->protocol.c_str();
    if (s->family == AF_UNIX) {
        auto *un = reinterpret_cast<struct sockaddr_un *>(out);
        un->sun_family = AF_UNIX;
        strcpy(un->sun_path, service);
        // The length counts the path's terminator. With sun_path at offset 2, as on Linux, the
        // path "/run/x" gives 2 + 6 + 1 = 9.
        return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + s->service.size() + 1);
    }
    // Service lookup gets the bare protocol, so "tcp6" is looked up as "tcp". The 65536 passed
    // along lies just beyond the valid ports, and a result in that range is treated as an unknown
    // service.
    char proto3[4] = {protocol[0], protocol[1], protocol[2], 0};
    unsigned port = port_lookup(service, proto3, 65536);
    if (port > 65535) {
        report_error("%s/%s: unknown service", service, protocol);
        return 0;
    }
    if (s->host == "*") {
        if (s->family == AF_INET) {
            auto *in = reinterpret_cast<struct sockaddr_in *>(out);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_ANY);
            in->sin_port = htons(static_cast<uint16_t>(port));
            return sizeof(*in);
        }
        auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(out);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        return sizeof(*in6);
    }
    uint8_t saved = log_targets;
    log_targets = 0;  // one message, ours
    sockaddr_record *r = text_to_sockaddr_family(s->host.c_str(), static_cast<int>(port), s->family);
    log_targets = saved;
    if (!r) {
        report_error("%s/%s: unknown host '%s'", service, protocol, s->host.c_str());
        return 0;
    }
    socklen_t len = r->len;
    memcpy(out, &r->u, len);
    free(r);
    return len;
}

// ---- configuration ----

inetd_service *find_service(const inetd_service *r)
{
    // Host, service and protocol together identify a service. A line that changes only the user,
    // the server or its arguments therefore updates the existing entry.
    for (inetd_service *s = G->chain; s; s = s->next)
        if (s->host == r->host && s->service == r->service && s->protocol == r->protocol)
            return s;
    return nullptr;
}

// Takes ownership of r, which is either linked into the chain or copied from and deleted, so the
// caller must not use it afterwards.
void merge_service(inetd_service *r)
{
    inetd_service *s = find_service(r);
    if (s) {
        // In s->wait, 0 means servers run side by side, 1 means one at a time with none running,
        // and a larger value is the pid of the running one. Switching to 0 forgets that pid, so
        // the socket must be watched here, as reaping the old server will no longer match it.
        if (r->wait == 0) {
            if (s->wait > 1 && !s->busy_pid)
                watch_fd(s->fd);
            s->wait = 0;
        } else if (s->wait == 0) {
            s->wait = 1;
        }  // a running wait server keeps its pid until it is reaped
        s->rate = r->rate;
        s->user = r->user;
        s->group = r->group;
        s->server = r->server;
        s->arguments = r->arguments;
        delete r;
    } else {
        s = r;
        s->next = G->chain;
        G->chain = s;
    }
    s->present = true;

    sockaddr_storage address;
    socklen_t len = resolve_address(s, &address);
    // An unchanged address keeps its open socket, so clients already queued on it are not lost by
    // a reread.
    if (len && len == s->address_len && memcmp(&address, &s->address, len) == 0) {
        if (s->fd < 0)
            open_service_socket(s);
        return;
    }
    close_service_socket(s);
    // An unknown service or host leaves a length of 0. The entry stays in the chain without a
    // socket, and retry_services passes over it until a later reread resolves the address.
    s->address = address;
    s->address_len = len;
    if (len)
        open_service_socket(s);
}

// The caller must already have taken s out of the chain. A server still running for it is left
// alone and is later reaped without matching an entry.
void remove_service(inetd_service *s)
{
    close_service_socket(s);
    if (s->family == AF_UNIX && s->address_len)
        unlink(s->service.c_str());
    delete s;
}

void reread_config()
{
    std::string default_host = "*";
    cfgfile_state *file = cfgfile_open(G->config_path);
    // If the file cannot be opened, the present services carry on unchanged.
    if (!file)
        return;
    // Mark and sweep: entries are marked absent, each configured line marks its own present again,
    // and what is still absent at the end is removed. If two lines name the same service, the
    // later one's settings win.
    for (inetd_service *s = G->chain; s; s = s->next)
        s->present = false;
    char *fields[inetd_max_fields];
    std::vector<inetd_service *> fresh;
    int count;
    while ((count = cfgfile_next_line(file, fields, cfg_normal | cfg_tokens(inetd_max_fields, 1), "# \t")) > 0) {
        fresh.clear();
        inetd_parse_line(fields, count, file->line_number, default_host, G->default_rate, fresh);
        for (inetd_service *r : fresh)
            merge_service(r);
    }
    cfgfile_close(file);
    // link points at the pointer that leads to the current entry, so the first entry is removed in
    // the same way as any other.
    for (inetd_service **link = &G->chain; *link;) {
        inetd_service *s = *link;
        if (s->present) {
            link = &s->next;
            continue;
        }
        *link = s->next;
        remove_service(s);
    }
}

void retry_services()
{
    // Cleared before the loop, so that a service failing again can arm the next alarm.
    G->retry_pending = false;
    for (inetd_service *s = G->chain; s; s = s->next)
        if (s->fd < 0 && s->address_len)
            open_service_socket(s);
}

void reap_children()
{
    int status;
    pid_t pid;
    // Several children ending close together may raise only one SIGCHLD, so this collects until
    // none is left. Children that match no entry, such as those serving accepted connections, are
    // simply reaped.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (inetd_service *s = G->chain; s; s = s->next) {
            if (s->busy_pid == pid) {
                s->busy_pid = 0;
                watch_fd(s->fd);
                break;
            }
            if (s->wait != pid)
                continue;
            if (WIFEXITED(status) && WEXITSTATUS(status))
                report_error("%s: exit status %u", s->server.c_str(), static_cast<unsigned>(WEXITSTATUS(status)));
            else if (WIFSIGNALED(status))
                report_error("%s: exit signal %u", s->server.c_str(), static_cast<unsigned>(WTERMSIG(status)));
            s->wait = 1;
            watch_fd(s->fd);
            break;
        }
    }
}

[[noreturn]] void clean_exit()
{
    for (inetd_service *s = G->chain; s; s = s->next) {
        if (s->fd < 0)
            continue;
        if (s->family == AF_UNIX)
            unlink(s->service.c_str());
        close(s->fd);
    }
    exit(0);
}

// ---- starting servers ----

// Signals as the program that started inetd had them.
void restore_child_signals()
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Handlers go back to the default before the mask is opened. In the other order, a signal that
    // arrived meanwhile would only set a flag that nobody in the child reads. SIGPIPE needs its
    // own restore because an ignored signal stays ignored across exec.
    for (int sig : handled_signals)
        sigaction(sig, &dfl, nullptr);
    sigaction(SIGPIPE, &G->start_sigpipe, nullptr);
    sigprocmask(SIG_SETMASK, &G->start_mask, nullptr);
}

// The child's failure exit also ends every fatal error of the helpers it calls.
int child_socket = -1;
// Kept outside run_server because the failure hook takes no arguments.
bool child_drops_datagram;
int child_stderr = -1;

[[noreturn]] void child_failure_exit()
{
    // Else the datagram stays pending and the service would fire again at once.
    if (child_drops_datagram)
        recv(child_socket, G->scratch, scratch_size, MSG_DONTWAIT);
    // _exit leaves out the exit handlers and buffered output inherited from inetd.
    _exit(1);
}

// A child must not hold the other services' sockets: they would stay bound after inetd ends.
void close_service_sockets(int keep, int lowest)
{
    for (inetd_service *o = G->chain; o; o = o->next)
        if (o->fd >= lowest && o->fd != keep)
            close(o->fd);
}

[[noreturn]] void run_server(inetd_service *s, int conn, int new_dgram)
{
    // The failure hook reads these values, so they are set before the first helper that could
    // fail.
    child_socket = conn;
    child_drops_datagram = s->socket_type != SOCK_STREAM;
    exit_delay = 0;
    fatal_cleanup_hook = child_failure_exit;
    setsid();

    if (new_dgram >= 0) {
        // The child keeps the old socket, where the datagram still waits. Peeking learns the
        // sender without consuming the datagram, and connecting lets the server reply with plain
        // writes to descriptor 1.
        close(new_dgram);
        sockaddr_storage from;
        socklen_t from_len = sizeof(from);
        if (recvfrom(conn, nullptr, 0, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&from),
                     &from_len) < 0 ||
            connect(conn, reinterpret_cast<struct sockaddr *>(&from), from_len) < 0) {
            report_error_with_errno("%s/%s: connect", s->service.c_str(), s->protocol.c_str());
            child_failure_exit();
        }
    }

    struct passwd *pw = passwd_by_name(s->user.c_str());
    if (!pw) {
        report_error("%s: no such %s", s->user.c_str(), "user");
        child_failure_exit();
    }
    gid_t gid = pw->pw_gid;
    if (!s->group.empty()) {
        struct group *gr = group_by_name(s->group.c_str());
        if (!gr) {
            report_error("%s: no such %s", s->group.c_str(), "group");
            child_failure_exit();
        }
        gid = gr->gr_gid;
    }
    if (G->real_uid != 0) {
        // It can change no ids: it serves only as itself.
        if (pw->pw_uid != getuid() || (!s->group.empty() && gid != getgid())) {
            report_error("non-root must run services as himself");
            child_failure_exit();
        }
    } else if (pw->pw_uid != 0) {
        // Puts the configured group, if there is one, in place of the account's own before the
        // record goes to the helper.
        pw->pw_gid = gid;
        switch_to_user(pw);
    } else if (!s->group.empty()) {
        setgid_or_die(gid);
        // A root service with a configured group also has its supplementary groups cut down to
        // that one.
        if (setgroups(1, &gid) < 0) {
            report_error_with_errno("can't set groups");
            child_failure_exit();
        }
    }
    if (G->file_limit != G->start_limit.rlim_cur && setrlimit(RLIMIT_NOFILE, &G->start_limit) < 0)
        report_error_with_errno("setrlimit");

    // Our diagnostics keep going where inetd's went, not to the client.
    child_stderr = fcntl(2, F_DUPFD_CLOEXEC, 3);
    dup2(conn, 0);
    dup2(0, 1);
    if (s->wait == 0)
        dup2(0, 2);
    // Descriptors below 3 are spared, since by now they carry the client or the diagnostics
    // whatever they were before.
    close_service_sockets(-1, 3);
    if (conn > 2)
        close(conn);
    child_socket = 0;
    restore_child_signals();

    size_t n = s->arguments.size();
    char **argv = static_cast<char **>(malloc_or_die((n + 1) * sizeof(char *)));
    // The strings still belong to the service entry. execvp does not modify them, which is why the
    // cast is acceptable.
    for (size_t i = 0; i < n; i++)
        argv[i] = const_cast<char *>(s->arguments[i].c_str());
    argv[n] = nullptr;
    execvp(s->server.c_str(), argv);
    // Restoring stderr may overwrite errno, which the message needs.
    int err = errno;
    if (child_stderr >= 0)
        dup2(child_stderr, 2);
    errno = err;
    report_error_with_errno("can't execute '%s'", s->server.c_str());
    child_failure_exit();
}

// True when the service may start one more server now.
bool within_rate(inetd_service *s)
{
    if (s->rate == 0)
        return true;
    long now = monotonic_seconds();
    if (++s->start_count == 1)
        s->period_start = now;
    // With a rate of 3, the first two starts pass and a third 10 seconds into the period is
    // refused: the socket is closed and the retry alarm reopens it. If the third comes after 61
    // seconds it passes, and the next start opens a new period.
    if (s->start_count >= s->rate) {
        if (now - s->period_start > 60) {
            s->start_count = 0;
            return true;
        }
        report_error("%s/%s: too many connections, pausing", s->service.c_str(), s->protocol.c_str());
        close_service_socket(s);
        s->start_count = 0;
        arm_retry();
        return false;
    }
    return true;
}

// Runs in the main process. conn is the accepted connection, or the service socket itself when the
// server is to work on that directly, and the comparisons with s->fd below tell the two apart.
void serve(inetd_service *s)
{
    int conn = s->fd;
    int new_dgram = -1;
    if (s->wait == 0) {
        if (s->socket_type == SOCK_STREAM) {
            conn = accept4(s->fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) {
                if (errno != EINTR)
                    report_error_with_errno("accept (for %s)", s->service.c_str());
                return;
            }
        } else if (s->socket_type == SOCK_DGRAM && s->family != AF_UNIX) {
            // A fresh socket keeps the service while the child talks to this sender.
            new_dgram = socket(s->family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (new_dgram >= 0) {
                set_reuseaddr(new_dgram);
                int on = 1;
                if (s->family == AF_INET6)
                    setsockopt(new_dgram, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
            }
            if (new_dgram < 0 || bind(new_dgram, address_of(s), s->address_len) < 0) {
                if (new_dgram >= 0)
                    close(new_dgram);
                // The datagram is thrown away, because leaving it would make the socket ready
                // again immediately and repeat the failure in a tight loop.
                recv(s->fd, G->scratch, scratch_size, MSG_DONTWAIT);
                return;
            }
        }
    }
    // Datagram built-ins never fork: each call takes at most one datagram and does not wait.
    bool forks = !s->builtin || (s->socket_type == SOCK_STREAM && s->builtin->fork);
    if (!forks) {
        if (s->socket_type == SOCK_STREAM) {
            s->builtin->stream(conn);
            close(conn);
        } else {
            s->builtin->dgram(s->fd);
        }
        return;
    }
    if (!within_rate(s)) {
        if (conn != s->fd && conn >= 0 && s->socket_type == SOCK_STREAM)
            close(conn);
        if (new_dgram >= 0)
            close(new_dgram);
        return;
    }
    pid_t pid = fork();
    if (pid < 0) {
        report_error_with_errno("fork");
        // The input is still pending, so without the pause a lasting shortage of processes would
        // keep the loop spinning.
        sleep(1);
        if (conn != s->fd)
            close(conn);
        if (new_dgram >= 0)
            close(new_dgram);
        return;
    }
    if (pid == 0) {
        if (!s->builtin)
            run_server(s, conn, new_dgram);
        // conn is excepted because it can be the service socket itself.
        close_service_sockets(conn, 0);
        log_targets = 0;
        restore_child_signals();
        s->builtin->stream(conn);
        _exit(1);
    }
    // A pid is always above 1 here, so storing it in the same field cannot be confused with the
    // settings 0 and 1.
    if (s->wait) {
        s->wait = pid;
        unwatch_fd(s->fd);
    } else if (conn == s->fd) {
        // The server got the service socket itself (a Unix-domain datagram, say): watching it
        // before the server has read would start one server after another for the same input.
        s->busy_pid = pid;
        unwatch_fd(s->fd);
    }
    if (new_dgram >= 0) {
        // Puts the new socket under the old number, so s->fd stays valid while the child keeps the
        // old socket. dup2 clears the close-on-exec flag, hence the next line.
        dup2(new_dgram, s->fd);
        set_fd_cloexec(s->fd);
        close(new_dgram);
    }
    if (conn != s->fd)
        close(conn);
}

void recompute_max_fd()
{
    G->max_fd = 0;
    for (int fd = FD_SETSIZE - 1; fd > 0; fd--)
        if (FD_ISSET(fd, &G->watched)) {
            G->max_fd = fd;
            break;
        }
    // watch_fd skips its limit check while the maximum is unknown, so it is made up for here.
    if (static_cast<rlim_t>(G->max_fd) > G->file_limit - 8)
        extend_file_limit();
}

[[noreturn]] void main_loop()
{
    for (;;) {
        deliver_pending_signals(&G->wait_mask);
        // Exit comes first, as the other work would be wasted. Rereading happens only here,
        // between waits, so entries are not deleted while the loop below walks the chain.
        if (pending_exit)
            clean_exit();
        if (pending_chld) {
            pending_chld = 0;
            reap_children();
        }
        if (pending_alrm) {
            pending_alrm = 0;
            retry_services();
        }
        if (pending_hup) {
            pending_hup = 0;
            reread_config();
        }
        if (G->max_fd < 0)
            recompute_max_fd();
        // pselect overwrites the set it is given, so it gets a copy.
        fd_set ready = G->watched;
        // The wait mask is in force only during this call. A signal arriving after the flags were
        // tested stays blocked until then and ends the wait with EINTR, so it is not missed.
        int n = pselect(G->max_fd + 1, &ready, nullptr, nullptr, nullptr, &G->wait_mask);
        if (n < 0) {
            if (errno != EINTR) {
                report_error_with_errno("select");
                sleep(1);
            }
            continue;
        }
        for (inetd_service *s = G->chain; s && n > 0; s = s->next) {
            // serve can close a service's socket when its rate is exceeded, leaving -1, which must
            // not reach FD_ISSET.
            if (s->fd < 0 || !FD_ISSET(s->fd, &ready))
                continue;
            n--;
            serve(s);
        }
    }
}

}  // namespace

// The match is exact and case-sensitive. The result points into a static table, so it stays valid
// and must not be freed; an unknown name gives null.
const inetd_builtin *inetd_find_builtin(const char *name)
{
    for (const inetd_builtin &b : builtins)
        if (strcmp(b.name, name) == 0)
            return &b;
    return nullptr;
}

int applet_inetd(int, char **argv)
{
    G = static_cast<inetd_globals *>(zalloc_or_die(sizeof(inetd_globals)));
    applet_state_ptr = G;
    G->file_limit = 64;
    G->backlog = 128;
    G->max_fd = 0;
    G->real_uid = getuid();
    option_rules = "R+:q+";
    uint32_t flags = parse_options(argv, "R:feq:", &G->default_rate, &G->backlog);
    argv += optind;
    G->config_path = argv[0];
    if (!G->config_path) {
        if (G->real_uid != 0)
            fatal_error("non-root must specify config file");
        G->config_path = "/etc/inetd.conf";
    }
    if (flags & opt_foreground)
        ensure_std_fds();
    else
        become_daemon(0);
    if (!(flags & opt_stderr)) {
        // Opened after going into the background, so that the process id in the log is the
        // daemon's own.
        openlog(current_applet, LOG_PID | LOG_NDELAY, LOG_DAEMON);
        log_targets = log_to_syslog;
    }
    if (G->real_uid == 0) {
        gid_t gid = getgid();
        // Root drops the supplementary groups of whoever started it, so that servers do not
        // inherit them.
        setgroups(1, &gid);
    }
    getrlimit(RLIMIT_NOFILE, &G->start_limit);
    // An unlimited start value is replaced by 64, a finite number for the headroom checks to work
    // with.
    G->file_limit = G->start_limit.rlim_cur == RLIM_INFINITY ? 64 : G->start_limit.rlim_cur;

    sigset_t block;
    sigemptyset(&block);
    for (int sig : handled_signals)
        sigaddset(&block, sig);
    // Blocked before the handlers go in and before the first configuration read, so flags are set
    // only at the points where the main loop lets signals through.
    sigprocmask(SIG_BLOCK, &block, &G->start_mask);
    G->wait_mask = G->start_mask;
    // Removing these from the mask lets inetd receive them even if its starter had them blocked.
    for (int sig : handled_signals)
        sigdelset(&G->wait_mask, sig);
    struct sigaction action {};
    action.sa_handler = mark_signal;
    action.sa_mask = block;
    for (int sig : handled_signals)
        sigaction(sig, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // The time and daytime built-ins write to clients from the main process, where a closed
    // connection would otherwise kill inetd. The earlier setting is kept for the children.
    sigaction(SIGPIPE, &ignore, &G->start_sigpipe);

    reread_config();
    main_loop();
}
