// Account tools: addgroup, and deluser/delgroup (one entry function).
// Every change goes through the account-file rewriter, under the applet's own name.
#include "framework/applet.h"
#include "support/accounts.h"
#include "support/diagnostics.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/process.h"
#include "support/strings.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

const char account_lock_file[] = "/etc/.pwd.lock";

void require_effective_root()
{
    if (geteuid() != 0)
        fatal_error("permission denied (are you root?)");
}

// A name that other tools split on, or take for an option, would corrupt the files.
void check_account_name(const char *name)
{
    bool bad = !*name || *name == '-';
    for (const char *p = name; *p && !bad; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        bad = c == ':' || c == ',' || c == '/' || c == ' ' || c < 32 || c == 127;
    }
    if (bad)
        fatal_error("invalid name '%s'", printable_copy(nullptr, name));
}

void ignore_signal(int) {}

// The lock the distribution's tools take too; held from the checks to the last rewrite
// (the process's exit releases it), so that concurrent runs never pick one id twice.
void lock_account_database()
{
    int fd = open(account_lock_file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        fatal_error_with_errno("can't lock '%s'", account_lock_file);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    signal_non_restarting(SIGALRM, ignore_signal);
    unblock_signal(SIGALRM);  // an inherited mask must not make the wait endless
    alarm(15);
    int r = fcntl(fd, F_SETLKW, &lock);
    alarm(0);
    signal(SIGALRM, SIG_DFL);
    if (r)
        fatal_error("can't lock '%s'", account_lock_file);
}

// addgroup USER GROUP: the existing user joins the existing group.
int add_user_to_group(const char *user, const char *group)
{
    if (!passwd_by_name(user))
        fatal_error("unknown user %s", user);
    struct group *gr = group_by_name_or_die(group);
    for (char **m = gr->gr_mem; *m; m++)
        if (!strcmp(*m, user))
            return 0;
    if (update_account_members(group_file, group, user) < 0)
        return 1;
    update_account_members(gshadow_file, group, user);
    return 0;
}

} // namespace

int applet_addgroup(int, char **argv)
{
    require_effective_root();
    int gid_option = 0;
    option_rules = "-1:?2:g+";
    uint32_t opts = parse_options(argv, "g:S", &gid_option);
    argv += optind;
    for (char **name = argv; *name; name++)
        check_account_name(*name);
    lock_account_database();
    if (argv[1])
        return add_user_to_group(argv[0], argv[1]);

    const char *name = argv[0];
    if (group_by_name(name))
        fatal_error("%s '%s' in use", "group", name);
    bool given = opts & 1;
    bool system = opts & 2;
    uint32_t gid = given ? uint32_t(gid_option) : system ? 100 : 1000;
    uint32_t last = system ? 999 : 64999;
    while (group_by_gid(gid)) {
        if (given)
            fatal_error("%s '%s' in use", "gid", unsigned_text(gid));
        if (gid >= last)
            fatal_error("no %cids left", 'g');
        gid++;
    }
    char text[32];
    snprintf(text, sizeof text, "x:%u:", unsigned(gid));
    if (update_account_file(group_file, name, text) < 0)
        return 1;
    update_account_file(gshadow_file, name, "!::");
    return 0;
}

int applet_deluser(int, char **argv)
{
    require_effective_root();
    const char *name = single_operand(argv);
    check_account_name(name);
    lock_account_database();
    if (current_applet[3] == 'u') {
        passwd_by_name_or_die(name);
        if (update_account_file(passwd_file, name, nullptr) < 0 ||
            update_account_file(shadow_file, name, nullptr) < 0)
            return 1;
        // A later account of this name must not inherit the groups.
        if (update_account_members(group_file, nullptr, name) < 0 ||
            update_account_members(gshadow_file, nullptr, name) < 0)
            return 1;
        if (!group_by_name(name))
            return 0;
    }
    gid_t gid = group_by_name_or_die(name)->gr_gid;
    struct passwd pw, *found;
    while (passwd_next(&pw, shared_work_area, sizeof shared_work_area, &found) == 0)
        if (pw.pw_gid == gid)
            fatal_error("'%s' still has '%s' as their primary group!", pw.pw_name, name);
    if (update_account_file(group_file, name, nullptr) < 0 ||
        update_account_file(gshadow_file, name, nullptr) < 0)
        return 1;
    return 0;
}
