// nslookup: resolve a name or address through the system resolver, optionally at a given server.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/netaddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <resolv.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Resolves a name or address with getaddrinfo and prints each address, with its reverse name where
// one exists. print_host runs twice, first for the server in use and then for the operand, and
// only the second result becomes the exit status. A server given by the user has to be put into
// _res after res_init, which fills that structure, and before the first lookup, which reads it.
// The stream hint keeps an address from being listed once per socket type.
int print_host(const char *text, const char *label)
{
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *result;
    if (getaddrinfo(text, nullptr, &hints, &result) != 0) {
        report_error("can't resolve '%s'", text);
        return 1;
    }
    printf("%-10s %s\n", label, text);
    unsigned n = 0;
    for (struct addrinfo *a = result; a; a = a->ai_next) {
        char numeric[INET6_ADDRSTRLEN + 16];
        char name[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, numeric, sizeof(numeric), nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        // NI_NAMEREQD makes a missing name an error instead of the numeric text again; the line
        // then ends without a name.
        bool named = getnameinfo(a->ai_addr, a->ai_addrlen, name, sizeof(name), nullptr, 0, NI_NAMEREQD) == 0;
        printf("Address %u: %s%c", ++n, numeric, named ? ' ' : '\n');
        if (named)
            puts(name);
    }
    freeaddrinfo(result);
    return 0;
}

// An IPv4 address is copied into _res and its record freed, but an IPv6 one is kept by pointer, so
// that record must stay allocated while lookups run.
void set_server(const char *text)
{
    sockaddr_record *server = text_to_sockaddr_any_or_die(text, 53);
    if (server->u.sa.sa_family == AF_INET) {
        _res.nscount = 1;
        _res.nsaddr_list[0] = server->u.sin;
        // applet_nslookup looks at this slot first, so a leftover IPv6 entry would hide the IPv4
        // server.
        _res._u._ext.nsaddrs[0] = nullptr;
        free(server);
        return;
    }
    // glibc reads an IPv6 server from the extension slot of the first server, counted once, with
    // the IPv4 slot marked unused; setting only the IPv6 count is ignored.
    _res.nscount = 1;
    _res.nsaddr_list[0].sin_family = 0;
    _res._u._ext.nsaddrs[0] = &server->u.sin6;
}

}  // namespace

int applet_nslookup(int, char **argv)
{
    char **operands = argv + 1;
    if (operands[0] && strcmp(operands[0], "--") == 0)
        operands++;
    if (!operands[0] || operands[0][0] == '-' || (operands[1] && operands[2]))
        show_applet_usage_and_exit();
    res_init();
    if (operands[1])
        set_server(operands[1]);
    const struct sockaddr *first = _res._u._ext.nsaddrs[0]
                                       ? reinterpret_cast<const struct sockaddr *>(_res._u._ext.nsaddrs[0])
                                       : reinterpret_cast<const struct sockaddr *>(&_res.nsaddr_list[0]);
    char *server = sockaddr_to_numeric_noport(first);
    print_host(server, "Server:");
    free(server);
    putchar('\n');
    return print_host(operands[0], "Name:");
}
