// wget: fetch files over HTTP and passive FTP.
#include "netservices/wget.h"

#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/digest.h"
#include "support/netaddr.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Fetches the given URLs one after another. parse_url splits a URL and resolve finds the server;
// then ftp_fetch holds the FTP dialogue, or the loop in applet_wget sends HTTP requests, reads
// headers and follows redirects, and retrieve_data copies the body to the output. All of them
// share G, whose single line buffer is overwritten by the next line read, so text taken from it
// must be used or copied before that. Sockets are non-blocking and read through conn_read, which
// is where the idle limit applies. Errors end the program through fatal_error.
enum : uint32_t {
    opt_continue = 0x1,
    opt_spider = 0x2,
    opt_quiet = 0x4,
    opt_output = 0x8,
    opt_prefix = 0x10,
    opt_proxy = 0x20,
    opt_agent = 0x40,
    opt_timeout = 0x80,
    opt_tries = 0x100,
    opt_passive = 0x200,
    opt_header = 0x400,
    opt_post = 0x800,
    opt_no_check = 0x1000,
};

// Size of the socket buffer and of the line buffer, so it also limits how much of a line is kept.
constexpr size_t io_size = 4096;

// One connection: the socket and what was read from it but not yet used.
struct wget_conn {
    int fd;
    // The unused bytes are buf[pos] up to buf[len]; equal values mean that the buffer is empty.
    size_t pos, len;
    char buf[io_size];
};

struct wget_url {
    char *host;  // with ":port" when the URL has one
    char *path;  // without its leading '/'
    char *user;  // decoded, or NULL
    int port;
    bool ftp;
};

struct wget_state {
    // Bytes the server announced for this transfer, without the part already on disk; it counts
    // only when length_known is set.
    int64_t content_length;
    // Size of the partial file that -c continues; 0 when the transfer starts at the beginning.
    int64_t resume_offset;
    int64_t transferred;
    const char *meter_name;
    meter_state meter;
    uint32_t flags;
    int timeout;
    // -1 while no output is open. With -O it stays open from one URL to the next.
    int output_fd;
    int open_flags;
    bool chunked;
    bool length_known;
    // Tells wait_readable that a meter is on the screen, to be moved while idle and ended before
    // an error message.
    bool in_body;
    wget_url target;
    wget_url proxy;
    char line[io_size];
};

wget_state *G;

bool has_control(const char *text)
{
    size_t len = strlen(text);
    // Asks at each offset with the remaining length, as a control may take more than one byte.
    for (size_t i = 0; i < len; i++)
        if (terminal_control_length(text + i, len - i))
            return true;
    return false;
}

// A host or path with a blank or a control would end up on the terminal and in the next request.
bool unfit_for_url(const char *text)
{
    return strchr(text, ' ') || has_control(text);
}

// Phase -1 starts the meter, 1 moves it, and 0 draws it a last time and ends its line.
void show_progress(int phase)
{
    if (G->flags & opt_quiet)
        return;
    // The whole file's size: the meter counts the bytes received up to it.
    uint64_t total = G->length_known && !G->chunked ? G->content_length + G->resume_offset : 0;
    if (phase < 0) {
        meter_start(&G->meter, G->meter_name);
        return;
    }
    // A total of 0 stands for an unknown size. For a 1000-byte file resumed at 400, the announced
    // 600 plus 400 give 1000.
    meter_update(&G->meter, G->resume_offset, G->transferred, total);
    if (phase == 0)
        fputc('\n', stderr);
}

// Waits until the socket has something to read; every idle second counts against -T.
void wait_readable(int fd)
{
    // Starts from zero in each call, so the limit is on silence and not on the whole download.
    int idle = 0;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        // Waking once a second keeps the meter alive and makes idle a count of seconds.
        int n = poll(&p, 1, 1000);
        if (n > 0)
            return;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fatal_error_with_errno("poll");
        }
        if (G->in_body)
            show_progress(1);
        // A timeout of 0 switches the limit off.
        if (G->timeout && ++idle >= G->timeout) {
            if (G->in_body)
                show_progress(0);
            fatal_error("download timed out");
        }
    }
}

// A read of at most max bytes; 0 at end of file.
ssize_t conn_read(wget_conn *c, char *dst, size_t max)
{
    for (;;) {
        ssize_t n = read(c->fd, dst, max);
        if (n >= 0)
            return n;
        // An empty non-blocking socket reports EAGAIN; waiting here is what puts a read under the
        // idle limit.
        if (errno == EAGAIN)
            wait_readable(c->fd);
        else if (errno != EINTR)
            return -1;
    }
}

void conn_write(wget_conn *c, const char *data, size_t n)
{
    while (n) {
        ssize_t w = write(c->fd, data, n);
        if (w < 0) {
            if (errno == EAGAIN) {
                // The send buffer is full. The result of the poll is not needed, because the next
                // write shows whether there is room.
                struct pollfd p = {c->fd, POLLOUT, 0};
                poll(&p, 1, 1000);
                continue;
            }
            if (errno == EINTR)
                continue;
            fatal_error_with_errno("write error");
        }
        // A socket may take part of the data, so the loop goes on with the rest.
        data += w;
        n -= static_cast<size_t>(w);
    }
}

wget_conn *conn_open(const sockaddr_record *address)
{
    wget_conn *c = static_cast<wget_conn *>(malloc_or_die(sizeof(wget_conn)));
    // Connecting has its own limit from -T, and the socket becomes non-blocking after it. The
    // caller owns the result and gives it to conn_close.
    c->fd = connect_address_within_or_die(address, G->timeout);
    c->pos = c->len = 0;
    set_fd_nonblocking(c->fd);
    return c;
}

void conn_close(wget_conn *c)
{
    if (c) {
        close(c->fd);
        free(c);
    }
}

// For protocol lines, where the server still owes data: an end of stream here is an error, unlike
// in retrieve_data.
char next_byte(wget_conn *c)
{
    if (c->pos == c->len) {
        ssize_t r = conn_read(c, c->buf, sizeof(c->buf));
        if (r <= 0) {
            if (r == 0)
                fatal_error("error getting response");
            fatal_error_with_errno("error getting response");
        }
        c->pos = 0;
        c->len = static_cast<size_t>(r);
    }
    return c->buf[c->pos++];
}

// One line into G->line, cut at its '\n' and then at its '\r'; true when the '\n' was seen.
bool read_line(wget_conn *c)
{
    size_t n = 0;
    for (;;) {
        char ch = next_byte(c);
        if (ch == '\n')
            break;
        G->line[n++] = ch;
        // Stops with room for the NUL and leaves the rest of the line unread; false tells
        // read_line_cut to drop it.
        if (n == io_size - 2) {
            G->line[n] = '\0';
            return false;
        }
    }
    G->line[n] = '\0';
    char *cr = strchr(G->line, '\r');
    if (cr)
        *cr = '\0';
    return true;
}

// A line as read_line reads it; the rest of one too long for the buffer is dropped, never
// taken for the next line or for body bytes.
void read_line_cut(wget_conn *c)
{
    if (read_line(c))
        return;
    while (next_byte(c) != '\n') {
    }
}

// The next header as name and value; NULL at the empty line that ends them. Obsolete folded
// lines that continue it are joined to it with one blank, as far as the line buffer holds.
char *read_header(wget_conn *c, char **value)
{
    read_line_cut(c);
    if (!G->line[0])
        return nullptr;
    std::string joined;
    for (;;) {
        char next = next_byte(c);
        // next_byte has just moved pos forward, even after a refill, so stepping back is within
        // the buffer.
        c->pos--;  // only looked at
        if (next != ' ' && next != '\t')
            break;
        // The first line is copied before the next read overwrites it. "X: a" followed by "  b"
        // becomes "X: a b".
        if (joined.empty())
            joined = G->line;
        read_line_cut(c);
        const char *rest = G->line + strspn(G->line, " \t");
        if (*rest) {
            joined += ' ';
            joined += rest;
        }
    }
    if (!joined.empty())
        snprintf(G->line, sizeof(G->line) - 1, "%s", joined.c_str());
    // Name and value point into G->line, so they hold until the next line is read.
    char *name = wget_split_header(G->line, value);
    if (!name)
        fatal_error("bad header line: %s", terminal_safe_copy(G->line));
    return name;
}

void free_url(wget_url *u)
{
    free(u->host);
    free(u->path);
    free(u->user);
    // Zeroed so that the struct can be filled or freed again; the first call finds NULL pointers,
    // as the state starts out zeroed.
    memset(u, 0, sizeof(*u));
}

void parse_url(const char *whole, wget_url *u)
{
    free_url(u);
    // the fragment is the client's own: it names a place in the document, never sent
    std::string kept(whole, strcspn(whole, "#"));
    const char *text = kept.c_str();
    const char *rest;
    if (strncasecmp(text, "http://", 7) == 0) {
        rest = text + 7;
        u->port = static_cast<int>(port_lookup("http", "tcp", 80));
    } else if (strncasecmp(text, "ftp://", 6) == 0) {
        rest = text + 6;
        u->port = static_cast<int>(port_lookup("ftp", "tcp", 21));
        u->ftp = true;
    } else {
        fatal_error("not an http or ftp url: %s", terminal_safe_copy(whole));
    }
    size_t host_len = strcspn(rest, "/?");
    u->host = strndup_or_die(rest, host_len);
    const char *path = rest + host_len;
    if (*path == '/')
        path++;
    u->path = strdup_or_die(path);
    // The last '@' divides, so a password may contain one. Decoding comes after the split, so
    // "%40" in the user part is no divider.
    char *at = strrchr(u->host, '@');
    if (at) {
        *at = '\0';
        u->user = decode_percent_escapes(strdup_or_die(u->host), false);
        // Copied before the old host is freed, because at points into it.
        char *host = strdup_or_die(at + 1);
        free(u->host);
        u->host = host;
    }
    // Judged before the FTP path is decoded: a bare blank is refused, while "%20" may stand for
    // one in a file name. Controls are looked for again after decoding.
    bool unfit = unfit_for_url(u->host) || unfit_for_url(u->path);
    // A user, password or FTP path with CR or LF would smuggle commands into the dialogue.
    if (u->ftp)
        decode_percent_escapes(u->path, false);
    if (unfit || (u->user && has_control(u->user)) || (u->ftp && has_control(u->path)))
        fatal_error("bad URL: %s", terminal_safe_copy(whole));
}

// "[addr%zone]" or "[addr%zone]:port" loses its zone: it means nothing to the server.
void drop_zone(char *host)
{
    if (host[0] != '[')
        return;
    char *close = strchr(host, ']');
    // Behind the bracket there may be a port or nothing; other text is left as it is.
    if (!close || (close[1] && close[1] != ':'))
        return;
    char *zone = strchr(host, '%');
    // The move takes the NUL along and may overlap: "[fe80::1%eth0]:80" becomes "[fe80::1]:80".
    if (zone && zone < close)
        memmove(zone, close, strlen(close) + 1);
}

char *base64_auth(const char *text)
{
    size_t n = strlen(text);
    if (n > 3062)
        n = 3062;
    // Four characters for every three bytes begun, and the NUL: 5 bytes need 2 * 4 + 1 = 9. The
    // caller frees the result.
    char *out = static_cast<char *>(malloc_or_die((n + 2) / 3 * 4 + 1));
    base64_encode(out, text, n, base64_alphabet);
    return out;
}

// The caller frees the record. The notice is printed here, ahead of the connection that conn_open
// makes.
sockaddr_record *resolve(const char *host, int port)
{
    sockaddr_record *r = text_to_sockaddr_any_or_die(host, port);
    if (!(G->flags & opt_quiet)) {
        char *numeric = sockaddr_to_numeric(&r->u.sa);
        fprintf(stderr, "Connecting to %s (%s)\n", host, numeric);
        free(numeric);
    }
    return r;
}

void open_output(const char *name)
{
    // Called once the server has agreed to send, so a refused request leaves no empty file.
    // Standard output, a resumed file or one opened for an earlier URL is kept.
    if (G->output_fd < 0)
        G->output_fd = open_or_die(name, G->open_flags);
}

// A server that ignored the resume point sends the whole file: it replaces the old bytes.
void restart_output()
{
    if (!G->resume_offset)
        return;
    // Both calls are needed: after truncating alone, the next write would land at the old offset
    // and leave a gap of zeros before it.
    if (ftruncate(G->output_fd, 0) < 0 || lseek(G->output_fd, 0, SEEK_SET) < 0)
        fatal_error_with_errno("can't truncate");
    // From here on the meter counts from the beginning.
    G->resume_offset = 0;
}

int64_t read_chunk_size(wget_conn *c)
{
    read_line_cut(c);
    int64_t size;
    if (!wget_chunk_size(G->line, &size))
        fatal_error("chunk length %s is garbage", terminal_safe_copy(G->line));
    return size;
}

void retrieve_data(wget_conn *c)
{
    G->transferred = 0;
    show_progress(-1);
    // Bytes still to come in the body or the chunk; the total stays for the meter.
    int64_t left = G->content_length;
    // Without a length the body ends when the server closes the connection; with one, or with
    // chunks, an early close is an error.
    bool bounded = G->length_known;
    if (G->chunked) {
        left = read_chunk_size(c);
        bounded = true;
    }
    G->in_body = true;
    for (;;) {
        // A chunk of size 0 ends the body. Trailer lines after it stay unread, as the connection
        // is closed next.
        if (G->chunked && left == 0)
            break;
        for (;;) {
            if (bounded && left <= 0)
                break;
            size_t want = io_size;
            // Never asks for more than the body or chunk still holds, so the lines between chunks
            // are not written to the file.
            if (bounded && left < static_cast<int64_t>(want))
                want = static_cast<size_t>(left);
            ssize_t n;
            // Body bytes that arrived together with the headers are used before the socket is read
            // again.
            if (c->pos < c->len) {
                n = static_cast<ssize_t>(c->len - c->pos < want ? c->len - c->pos : want);
                write_all_or_die(G->output_fd, c->buf + c->pos, static_cast<size_t>(n));
                c->pos += static_cast<size_t>(n);
            } else {
                // Uses buf as plain storage: pos and len stay equal, so the buffer still counts as
                // empty, and the line end after a chunk is left for read_line_cut.
                n = conn_read(c, c->buf, want);
                if (n < 0)
                    fatal_error_with_errno("read error");
                if (n == 0) {
                    if (bounded) {
                        show_progress(0);
                        fatal_error("connection closed early");
                    }
                    break;
                }
                write_all_or_die(G->output_fd, c->buf, static_cast<size_t>(n));
            }
            G->transferred += n;
            left -= n;
            show_progress(1);
        }
        if (!G->chunked)
            break;
        // The data of a chunk is followed by a line end of its own, which has to go before the
        // next size can be read.
        read_line_cut(c);
        left = read_chunk_size(c);
    }
    G->in_body = false;
    show_progress(0);
}

// Sends a command, or with NULL just waits for a reply, such as the greeting or the end of a
// transfer. Returns the code and leaves the reply's last line in G->line for reply_body.
int ftp_command(const char *command, const char *argument, wget_conn *c)
{
    if (command) {
        std::string s = command;
        if (argument)
            s += argument;
        s += "\r\n";
        conn_write(c, s.data(), s.size());
    }
    // Skips the lines of a longer reply: "230-Welcome" has a dash after its code, and "230 Done"
    // ends it.
    for (;;) {
        read_line_cut(c);
        const char *l = G->line;
        // A bare code is a whole reply too.
        if (l[0] >= '0' && l[0] <= '9' && l[1] && l[2] && (l[3] == ' ' || l[3] == '\0'))
            break;
    }
    char code[4] = {G->line[0], G->line[1], G->line[2], 0};
    return atoi(code);
}

// The reply text after its code, as it came.
const char *reply_body()
{
    // A bare "213" has no text, so the result is its empty end and not a place beyond the NUL.
    return strlen(G->line) > 4 ? G->line + 4 : G->line + strlen(G->line);
}

// The same for a message.
const char *reply_text()
{
    return terminal_safe_copy(reply_body());
}

// Follows the order FTP asks for: greeting, login, binary type, size, passive port, data
// connection, resume point, then RETR. The data connection must be open before RETR, since in
// passive mode the server waits for the client to connect.
void ftp_fetch(wget_url *target, const sockaddr_record *server, const char *out_name)
{
    wget_conn *control = conn_open(server);
    if (ftp_command(nullptr, nullptr, control) != 220)
        fatal_error("%s", reply_text());
    const char *user = "anonymous";
    const char *password = "guestme@";
    char *info = nullptr;
    if (target->user) {
        info = strdup_or_die(target->user);
        user = info;
        // The first colon divides, so a password may hold colons; a user without one gets an empty
        // password.
        char *colon = strchr(info, ':');
        password = "";
        if (colon) {
            *colon = '\0';
            password = colon + 1;
        }
    }
    int code = ftp_command("USER ", user, control);
    // 331 asks for a password; a server that needs none answers USER with 230 directly.
    if (code == 331)
        code = ftp_command("PASS ", password, control);
    if (code != 230)
        fatal_error("ftp login: %s", reply_text());
    // Not earlier, since user and password may point into this copy.
    free(info);
    // In binary mode bytes arrive unchanged, so they agree with the size and with the resume
    // offset.
    ftp_command("TYPE I", nullptr, control);
    // A bare 213 names no size, and one with more than digits a size not to be trusted: the length
    // stays unknown and the data runs to its end.
    if (ftp_command("SIZE ", target->path, control) == 213 && *reply_body()) {
        const char *size = reply_body();
        size_t digits = strspn(size, "0123456789");
        if (!digits || !size[digits]) {
            if (!wget_length_value(size, &G->content_length))
                fatal_error("SIZE value is garbage");
            G->length_known = true;
        }
    }
    if (ftp_command("PASV", nullptr, control) != 227)
        fatal_error("bad response to %s: %s", "PASV", terminal_safe_copy(G->line));
    int port = wget_pasv_port(G->line);
    if (port < 0)
        fatal_error("bad response to %s: %s", "PASV", terminal_safe_copy(G->line));
    // The data connection goes where the control connection went, whatever address PASV named.
    sockaddr_record *data_address = socket_address_alloc(control->fd, getpeername);
    sockaddr_set_port(&data_address->u.sa, static_cast<unsigned>(port));
    wget_conn *data = conn_open(data_address);
    free(data_address);
    if (G->resume_offset) {
        char rest[32];
        snprintf(rest, sizeof(rest), "%llu", static_cast<unsigned long long>(G->resume_offset));
        if (ftp_command("REST ", rest, control) == 350) {
            // SIZE gave the whole file, but after REST just the rest is sent: 1000 with an offset
            // of 400 leaves 600.
            if (G->length_known)
                G->content_length -= G->resume_offset;
        } else {
            // The server can't resume, so the transfer starts at byte 0 and the old content has to
            // go.
            restart_output();
        }
    }
    // 125 and 150 announce the data; a higher code means that none will come.
    if (ftp_command("RETR ", target->path, control) > 150)
        fatal_error("bad response to %s: %s", "RETR", terminal_safe_copy(G->line));
    if (!(G->flags & opt_spider)) {
        open_output(out_name);
        retrieve_data(data);
    }
    // Closed before the final reply is read; the 226 then confirms that the server sent the whole
    // file.
    conn_close(data);
    if (ftp_command(nullptr, nullptr, control) != 226)
        fatal_error("ftp error: %s", reply_text());
    conn_close(control);
}

void send_request(wget_conn *c, const wget_url *target, const wget_url *proxy, const char *agent,
                  const char *extra, const char *post)
{
    std::string r;
    char num[64];
    // A proxy needs the full URL to know where to go, a server just the path. The slash is added
    // because path is kept without it, so "?q=1" is sent as "/?q=1".
    if (proxy) {
        r += post ? "POST " : "GET ";
        r += target->ftp ? "ftp://" : "http://";
        r += target->host;
        r += "/";
    } else {
        r += post ? "POST /" : "GET /";
    }
    r += target->path;
    r += " HTTP/1.1\r\nHost: ";
    r += target->host;
    r += "\r\nUser-Agent: ";
    r += agent;
    // One request per connection: a body of unknown length can then end with the close.
    r += "\r\nConnection: close\r\n";
    if (target->user) {
        char *a = base64_auth(target->user);
        r += "Authorization: Basic ";
        r += a;
        r += "\r\n";
        free(a);
    }
    if (proxy && proxy->user) {
        char *a = base64_auth(proxy->user);
        r += "Proxy-Authorization: Basic ";
        r += a;
        r += "\r\n";
        free(a);
    }
    // An offset of 400 asks for "bytes=400-", everything from the 401st byte on.
    if (G->resume_offset) {
        snprintf(num, sizeof(num), "Range: bytes=%llu-\r\n", static_cast<unsigned long long>(G->resume_offset));
        r += num;
    }
    // Comes as whole lines, each with its own line end, so it must stand before the empty line
    // that closes the headers.
    r += extra;
    if (post) {
        // The second line end in this text is the empty line, so post follows at once as the body.
        snprintf(num, sizeof(num), "Content-Length: %zu\r\n\r\n", strlen(post));
        r += "Content-Type: application/x-www-form-urlencoded\r\n";
        r += num;
        r += post;
    } else {
        r += "\r\n";
    }
    conn_write(c, r.data(), r.size());
}

}  // namespace

int applet_wget(int, char **argv)
{
    // Zeroed memory matters: the first parse_url frees the pointers in target, which must be NULL.
    G = static_cast<wget_state *>(zalloc_or_die(sizeof(wget_state)));
    applet_state_ptr = G;
    const char *output = nullptr;
    const char *prefix = nullptr;
    const char *proxy_switch = "on";
    const char *agent = "Wget";
    const char *tries = nullptr;
    const char *post = nullptr;
    list_node *headers = nullptr;
    G->timeout = 900;
    option_rules = "-1:T+:\xfe::";
    long_options_list = "continue\0\0c"
                        "spider\0\0s"
                        "quiet\0\0q"
                        "output-document\0\1O"
                        "directory-prefix\0\1P"
                        "proxy\0\1Y"
                        "user-agent\0\1U"
                        "timeout\0\1T"
                        "passive-ftp\0\0\xff"
                        "header\0\1\xfe"
                        "post-data\0\1\xfd"
                        "no-check-certificate\0\0\xfc";
    // Bits go by position: c is 0x1 and t is 0x100, and the four options with just a long name
    // take 0x200 to 0x1000 in the order of the list above. Changing either order means changing
    // the enum.
    G->flags = parse_options(argv, "csqO:P:Y:U:T:t:", &output, &prefix, &proxy_switch, &agent, &G->timeout,
                             &tries, &headers, &post);
    argv += optind;
    std::string extra;
    for (list_node *h = headers; h; h = h->next) {
        extra += static_cast<const char *>(h->data);
        extra += "\r\n";
    }
    // The zeroed state would name descriptor 0, an open file to open_output.
    G->output_fd = -1;
    // O_EXCL makes the open fail when a file of that name exists; naming the file with -O lifts
    // this.
    G->open_flags = O_WRONLY | O_CREAT | O_TRUNC | O_EXCL;
    if (G->flags & opt_output) {
        G->open_flags &= ~O_EXCL;
        if (strcmp(output, "-") == 0) {
            G->output_fd = 1;
            // Standard output has no earlier part that could be continued.
            G->flags &= ~opt_continue;
        }
    }
    if (!(G->flags & opt_post))
        post = nullptr;

    wget_url &target = G->target;
    wget_url &proxy = G->proxy;
    for (; *argv; argv++) {
        parse_url(*argv, &target);
        bool use_proxy = false;
        if (strcmp(proxy_switch, "off") != 0) {
            const char *p = getenv(target.ftp ? "ftp_proxy" : "http_proxy");
            if (p && *p) {
                parse_url(p, &proxy);
                use_proxy = true;
            }
        }
        // An own copy, taken before drop_zone: connecting to a link-local address needs the zone,
        // the Host header must not have it.
        char *server_host = strdup_or_die(use_proxy ? proxy.host : target.host);
        int server_port = use_proxy ? proxy.port : target.port;
        drop_zone(target.host);

        char *out_name;
        if (G->flags & opt_output) {
            out_name = strdup_or_die(output);
        } else {
            // "a/b.txt" is saved as "b.txt" and "a/" as "index.html". The name is settled before
            // the request, so a redirect does not change it.
            const char *slash = strrchr(target.path, '/');
            const char *base = slash ? slash + 1 : target.path;
            if (!*base)
                base = "index.html";
            out_name = prefix && (G->flags & opt_prefix) ? join_path(prefix, base) : strdup_or_die(base);
        }
        const char *slash = strrchr(out_name, '/');
        G->meter_name = slash ? slash + 1 : out_name;

        G->resume_offset = 0;
        // A missing file is no error: the offset stays 0 and open_output creates it later.
        if ((G->flags & opt_continue) && G->output_fd < 0) {
            int fd = open(out_name, O_WRONLY);
            if (fd >= 0) {
                G->output_fd = fd;
                // Gives the size and also leaves the descriptor at the end, where the new bytes
                // belong.
                off_t end = lseek(fd, 0, SEEK_END);
                G->resume_offset = end > 0 ? end : 0;
            }
        }
        G->length_known = false;
        G->chunked = false;
        G->content_length = 0;

        int redirections = 5;
        std::string current_url = *argv;  // what a relative Location is resolved against
        const char *body = post;
        sockaddr_record *server = resolve(server_host, server_port);
        if (target.ftp && !use_proxy) {
            ftp_fetch(&target, server, out_name);
        } else {
            for (;;) {
                wget_conn *c = conn_open(server);
                send_request(c, &target, use_proxy ? &proxy : nullptr, agent, extra.c_str(), body);
                int status;
                char status_line[io_size];
                // Passes over interim answers with their headers until the final status line
                // comes; a status of 0 is handled in the same way.
                for (;;) {
                    read_line_cut(c);
                    status = wget_status_code(G->line);
                    // Every 1xx is informational: its headers are skipped like 100's.
                    if ((status < 100 || status > 199) && status != 0)
                        break;
                    char *v;
                    while (read_header(c, &v)) {
                    }
                }
                // Copied because the headers read below overwrite G->line, and the errors after
                // them still show the status.
                snprintf(status_line, sizeof(status_line), "%s", terminal_safe_copy(G->line));
                // A part that was not asked for would be saved as if it were the whole file.
                if (status == 206 && !G->resume_offset)
                    fatal_error("server returned error: %s", status_line);
                bool redirect = (status >= 300 && status <= 303) || status == 307 || status == 308;
                // asked for the bytes after the end of a complete file
                bool complete = status == 416 && G->resume_offset;
                if (status != 200 && status != 204 && status != 206 && !redirect && !complete)
                    fatal_error("server returned error: %s", status_line);
                // A 200 in reply to a Range request carries the file from its start.
                if (status == 200 && G->output_fd >= 0 && !(G->flags & opt_spider))
                    restart_output();
                char *value;
                char *name;
                bool redirected = false;
                while ((name = read_header(c, &value))) {
                    int which = index_in_string_list("content-length\0transfer-encoding\0location\0content-range\0",
                                                     name);
                    if (which == 0) {
                        if (!wget_length_value(value, &G->content_length))
                            fatal_error("content-length %s is garbage", terminal_safe_copy(value));
                        G->length_known = true;
                    } else if (which == 1) {
                        // Coding names are compared without case, so "Chunked" has to match.
                        for (char *p = value; *p; p++)
                            if (*p >= 'A' && *p <= 'Z')
                                *p = static_cast<char>(*p - 'A' + 'a');
                        if (strcmp(value, "chunked") != 0)
                            fatal_error("transfer encoding '%s' is not supported", terminal_safe_copy(value));
                        G->chunked = true;
                    } else if (which == 3 && status == 206) {
                        // bytes appended anywhere but at the end of the file would corrupt it
                        int64_t first;
                        if (!wget_content_range_start(value, &first) || first != G->resume_offset)
                            fatal_error("content-range %s does not start at %lld", terminal_safe_copy(value),
                                        static_cast<long long>(G->resume_offset));
                    } else if (which == 3 && complete) {
                        // "bytes */SIZE": a different size means the file is not the server's
                        const char *total = strchr(value, '/');
                        int64_t size;
                        if (total && wget_length_value(total + 1, &size) && size != G->resume_offset)
                            fatal_error("server returned error: %s", status_line);
                    } else if (which == 2 && redirect) {
                        // Tested before counting down: five redirects are followed and the sixth
                        // ends the program.
                        if (redirections-- == 0)
                            fatal_error("too many redirections");
                        conn_close(c);
                        c = nullptr;
                        // value lies in G->line and not in the closed connection, so it can still
                        // be read here.
                        current_url = wget_resolve_reference(current_url, value);
                        parse_url(current_url.c_str(), &target);
                        // Looks the server up again when host or port differ; behind a proxy the
                        // connection goes to the same place as before.
                        if (!use_proxy && (strcmp(server_host, target.host) != 0 || server_port != target.port)) {
                            free(server_host);
                            server_host = strdup_or_die(target.host);
                            server_port = target.port;
                            free(server);
                            server = resolve(server_host, server_port);
                        }
                        drop_zone(target.host);
                        // The new address is asked for with GET, without the body.
                        if (status == 303)
                            body = nullptr;
                        // These described the redirect's own body and must not limit the next
                        // answer. The resume offset stays, so the Range is asked for again.
                        G->length_known = false;
                        G->chunked = false;
                        G->content_length = 0;
                        redirected = true;
                        break;
                    }
                }
                if (redirected) {
                    // An FTP address can't be fetched in this loop; ftp_fetch takes over below,
                    // with the server resolved above.
                    if (target.ftp && !use_proxy)
                        break;
                    continue;
                }
                // Getting here with a redirect status means that no Location header came.
                if (redirect)
                    fatal_error("server returned error: %s", status_line);
                if (complete) {
                    if (!(G->flags & opt_quiet))
                        fprintf(stderr, "'%s' is already fully retrieved\n", out_name);
                } else if (!(G->flags & opt_spider)) {
                    open_output(out_name);
                    // a 204 has no body, whatever the connection does next
                    if (status != 204)
                        retrieve_data(c);
                }
                conn_close(c);
                break;
            }
            if (target.ftp && !use_proxy)
                ftp_fetch(&target, server, out_name);
        }
        free(server);
        free(server_host);
        // Without -O each URL has its own file. With it the descriptor stays open, and the next
        // URL's data follows in the same output.
        if (!(G->flags & opt_output) && G->output_fd >= 0) {
            close_or_die(G->output_fd);
            G->output_fd = -1;
        }
        free(out_name);
    }
    if (G->output_fd >= 0)
        close_or_die(G->output_fd);
    free_url(&target);
    free_url(&proxy);
    list_free_all(headers, nullptr);
    return 0;
}
