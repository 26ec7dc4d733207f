// pidof: the pids of running programs, by name.
#include "framework/applet.h"
#include "support/core.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/strings.h"
#include "support/sysinfo.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int applet_pidof(int, char **argv)
{
    enum : uint32_t { opt_single = 0x1, opt_omit = 0x2 };
    list_node *omit = nullptr;
    option_rules = "o::";
    uint32_t flags = parse_options(argv, "so:", &omit);
    char **names = argv + optind;

    char parent[sizeof("4294967295")];
    snprintf(parent, sizeof(parent), "%u", unsigned(getppid()));
    for (list_node *n = omit; n; n = n->next)
        if (strcmp(static_cast<char *>(n->data), "%PPID") == 0)
            n->data = parent;

    bool printed = false;
    for (; *names; names++) {
        pid_t *pids = pids_matching_name(*names);
        reverse_pid_list(pids);
        for (pid_t *p = pids; *p; p++) {
            bool omitted = false;
            for (list_node *n = omit; n; n = n->next)
                if (uint32_t(*p) == parse_uint_dec(static_cast<char *>(n->data)))
                    omitted = true;
            if (omitted)
                continue;
            printf(printed ? " %u" : "%u", unsigned(*p));
            printed = true;
            if (flags & opt_single)
                break;
        }
        free(pids);
    }
    list_free_all(omit, nullptr);
    if (printed)
        putchar('\n');
    return printed ? 0 : 1;
}
