// chown and chgrp (which forwards to chown). chown also runs inside adduser's process, so
// it keeps nothing between calls and returns its status instead of exiting.
#include "support/accounts.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "support/options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Each bit stands for the letter at the same place in "RhvcfLHP" below, so the two must change
// together.
enum : uint32_t {
    opt_recurse = 0x1,
    opt_no_dereference = 0x2,
    opt_verbose = 0x4,
    opt_changes = 0x8,
    opt_force = 0x10,
    opt_follow_all = 0x20,
    opt_follow_top = 0x40,
};

struct chown_request {
    uint32_t ids[2];  // uid, gid; all bits set for "no change"
    int (*change)(const char *, uid_t, gid_t);
    uint32_t opts;
};

constexpr uint32_t unchanged = uint32_t(-1);

// An id left unset is filled with the file's present one, so the message shows real numbers and
// opt_changes can compare both. Returns 1 on success and 0 on failure, even when opt_force hides
// the message.
int change_owner(const char *path, struct stat *st, void *data, int)
{
    auto *req = static_cast<chown_request *>(data);
    uid_t uid = req->ids[0] == unchanged ? st->st_uid : uid_t(req->ids[0]);
    gid_t gid = req->ids[1] == unchanged ? st->st_gid : gid_t(req->ids[1]);
    if (req->change(path, uid, gid)) {
        if (!(req->opts & opt_force))
            report_errno_for(path);
        return 0;
    }
    if ((req->opts & opt_verbose) ||
        ((req->opts & opt_changes) && (uid != st->st_uid || gid != st->st_gid)))
        printf("changed ownership of '%s' to %u:%u\n", path, unsigned(uid), unsigned(gid));
    return 1;
}

} // namespace

int applet_chown(int, char **argv)
{
    option_rules = "-2";
    uint32_t opts = parse_options(argv, "RhvcfLHP");
    argv += optind;
    chown_request req = {{unchanged, unchanged}, chown, opts};
    // chown follows links. During a plain recursive walk that would change targets outside the
    // tree, so the link itself is changed unless -L or -H is given; -h selects lchown in any case.
    if ((opts & opt_no_dereference) ||
        ((opts & opt_recurse) && !(opts & (opt_follow_all | opt_follow_top))))
        req.change = lchown;
    int flags = walk_dir_after;
    if (opts & opt_recurse)
        flags |= walk_recurse;
    if (opts & (opt_follow_all | opt_follow_top))
        flags |= walk_follow_top;
    if (opts & opt_follow_all)
        flags |= walk_follow;
    if (opts & opt_force)
        flags |= walk_quiet;  // a name that cannot be examined is not reported either
    parse_owner_spec(req.ids, argv[0]);
    int status = 0;
    for (char **name = argv + 1; *name; name++)
        if (!walk_tree(*name, flags, change_owner, change_owner, &req, 0))
            status = 1;
    return status;
}

int applet_chgrp(int argc, char **argv)
{
    // The first argument without a dash is the group: "staff" becomes ":staff", which names a
    // group and no owner, so ids[0] stays unchanged. Options before it are passed through as they
    // are.
    for (char **arg = argv + 1; *arg; arg++) {
        if (**arg != '-') {
            *arg = asprintf_or_die(":%s", *arg);
            break;
        }
    }
    return applet_chown(argc, argv);
}
