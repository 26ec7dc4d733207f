// hostname and dnsdomainname: show or set the host name.
#include "framework/applet.h"
#include "support/cfgfile.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/netaddr.h"
#include "support/options.h"
#include "support/sysinfo.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// The length is passed without the terminating NUL, since sethostname takes a counted name.
static void set_host_name(const char *name)
{
    if (sethostname(name, strlen(name)))
        fatal_error_with_errno("sethostname");
}

// A display flag wins over a file, a file over an operand, and with none of them the current name
// is printed as it stands. The display flags go through the resolver, so what they show can differ
// from the plain name.
int applet_hostname(int, char **argv)
{
    enum : uint32_t {
        opt_domain = 0x1,
        opt_fqdn = 0x2,
        opt_addresses = 0x4,
        opt_short = 0x8,
        opt_file = 0x10,
        opt_verbose = 0x20,
    };
    const char *file = nullptr;
    // An entry is the long name, a NUL, a byte that is 1 when the option takes a value, and the
    // matching short letter. Starting a new literal for each entry keeps the letter of one apart
    // from the name of the next.
    long_options_list = "domain\0\0d"
                        "fqdn\0\0f"
                        "file\0\1F";
    uint32_t flags = parse_options(argv, "dfisF:v", &file);
    // dnsdomainname takes no options of its own: it is hostname -d.
    if (current_applet[0] == 'd')
        flags = opt_domain;
    char **operands = argv + optind;
    char *name = hostname_dup();

    if (flags & (opt_domain | opt_fqdn | opt_addresses | opt_short)) {
        struct hostent *h = gethostbyname_or_die(name);
        if (flags & opt_fqdn) {
            puts(h->h_name);
        } else if (flags & opt_short) {
            // For "box.example.org" the short form prints "box" and the domain form "example.org".
            // Without a dot the short form prints the whole name and the domain form prints
            // nothing.
            const char *dot = strchr(h->h_name, '.');
            printf("%.*s\n", dot ? static_cast<int>(dot - h->h_name) : static_cast<int>(strlen(h->h_name)),
                   h->h_name);
        } else if (flags & opt_domain) {
            const char *dot = strchr(h->h_name, '.');
            if (dot)
                puts(dot + 1);
        } else if (h->h_addrtype == AF_INET) {
            for (char **a = h->h_addr_list; *a; ++a) {
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, *a, text, sizeof(text));
                printf(a == h->h_addr_list ? "%s" : " %s", text);
            }
            putchar('\n');
        }
    } else if (flags & opt_file) {
        cfgfile_state *cfg = cfgfile_open_with(file, open_stream_read_or_die);
        char *tokens[1];
        // Each line that yields a word sets the name, so with several such lines the last one
        // stays.
        while (cfgfile_next_line(cfg, tokens, cfg_collapse | cfg_trim | cfg_eol_comments | cfg_tokens(1, 1), "# \t"))
            set_host_name(tokens[0]);
        cfgfile_close(cfg);
    } else if (operands[0]) {
        set_host_name(operands[0]);
    } else {
        puts(name);
    }
    free(name);
    return flush_all_streams();
}
