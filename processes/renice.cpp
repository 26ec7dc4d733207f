// renice: change the scheduling priority of processes, process groups or users.
#include "framework/applet.h"
#include "support/accounts.h"
#include "support/diagnostics.h"
#include "support/numbers.h"

#include <pwd.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

int applet_renice(int, char **argv)
{
    char **args = argv + 1;
    if (!*args)
        show_applet_usage_and_exit();
    bool increment = false;
    const char *value_text = *args;
    if (strncmp(*args, "-n", 2) == 0) {
        increment = true;
        value_text = (*args)[2] ? *args + 2 : *++args;
        if (!value_text)
            show_applet_usage_and_exit();
    }
    int value = parse_int_dec_range(value_text, -1073741824, 1073741823);
    args++;

    int which = PRIO_PROCESS;
    int status = 0;
    for (; *args; args++) {
        const char *arg = *args;
        if (arg[0] == '-' && (arg[1] == 'p' || arg[1] == 'g' || arg[1] == 'u')) {
            which = arg[1] == 'p' ? PRIO_PROCESS : arg[1] == 'g' ? PRIO_PGRP : PRIO_USER;
            if (!arg[2])
                continue;
            arg += 2;
        }
        id_t id;
        if (which == PRIO_USER) {
            struct passwd *pw = passwd_by_name(arg);
            if (!pw) {
                report_error("unknown user %s", arg);
                status = 1;
                continue;
            }
            id = pw->pw_uid;
        } else {
            id = strict_strtoul(arg, nullptr, 10);
            if (errno) {
                report_error("invalid number '%s'", arg);
                status = 1;
                continue;
            }
        }
        int priority = value;
        if (increment) {
            errno = 0;
            int old = getpriority(which, id);
            if (errno) {
                report_error_with_errno("%cetpriority", 'g');
                status = 1;
                continue;
            }
            priority = old + value;
        }
        if (setpriority(which, id, priority) != 0) {
            report_error_with_errno("%cetpriority", 's');
            status = 1;
        }
    }
    return status;
}
