// The /proc/net tables that netstat and route read, as a bound-over file may hold anything: each
// socket row scanner on every line, both route readers on the whole text. Fields stay in their
// buffers, addresses come out valid, a row the reader takes consumes input.
#include "net/proc_tables.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Aborts whenever a parser of kernel network tables accepts a row that breaks its own rules. The
// entry point gives the whole input to check_routes as an in-memory stream, then cuts it at
// newlines and hands each piece to check_inet and check_unix. Those take C strings, so a NUL
// inside a line hides the rest of it. A rejected row is a normal outcome and ends only that check.
static void check_inet(const char *line)
{
    proc_inet_row row;
    if (!proc_scan_inet_row(line, &row))
        return;
    for (const auto *a : {&row.local, &row.remote})
        if (a->ss_family != AF_INET && a->ss_family != AF_INET6)
            abort();
    if (row.remote.ss_family == AF_INET &&
        row.remote_any != (reinterpret_cast<const sockaddr_in *>(&row.remote)->sin_addr.s_addr == 0))
        abort();
}

static void check_unix(const char *line)
{
    proc_unix_row row;
    // The path must point into the line itself; its terminating NUL is still allowed, as an empty
    // path.
    if (proc_scan_unix_row(line, &row) && (row.path < line || row.path > line + strlen(line)))
        abort();
}

static void check_routes(const std::string &text)
{
    struct in6_addr a;
    for (int table = 0; table < 2; table++) {
        FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        if (!f)
            return;
        for (int rows = 0; rows < 100000; rows++) {
            long before = ftell(f);
            int got;
            if (table == 0) {
                proc_route4_row r;
                got = proc_read_route4_row(f, &r);
                // strnlen returns the full buffer size only when no NUL was found, so equality
                // means an unterminated name.
                if (got == 1 && strnlen(r.iface, sizeof(r.iface)) == sizeof(r.iface))
                    abort();
            } else {
                proc_route6_row r;
                got = proc_read_route6_row(f, &r);
                if (got == 1 && (strnlen(r.iface, sizeof(r.iface)) == sizeof(r.iface) ||
                                 inet_pton(AF_INET6, r.dst, &a) != 1 || inet_pton(AF_INET6, r.hop, &a) != 1))
                    abort();
            }
            if (got != 1)
                break;
            if (ftell(f) <= before)
                abort();
        }
        fclose(f);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    check_routes(text);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        check_inet(line.c_str());
        check_unix(line.c_str());
        // Without a last newline, end is text.size(), so this steps past it and the loop stops.
        start = end + 1;
    }
    return 0;
}
