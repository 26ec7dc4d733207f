// ipcrm: remove System V IPC objects by id or by key.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/numbers.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Removes System V shared memory segments, message queues and semaphore arrays, and accepts two
// command lines. The old one, the word shm, msg or sem followed by ids, goes to old_form; the
// other is a run of getopt options, lower case for ids and upper case for keys. Both reduce the
// kind to the letter m, q or s, which remove_object and id_of_key test, with s as the fallback. An
// item that cannot be removed is reported and the rest are still tried.
int remove_object(char kind, int id)
{
    if (kind == 'm')
        return shmctl(id, IPC_RMID, nullptr);
    if (kind == 'q')
        return msgctl(id, IPC_RMID, nullptr);
    return semctl(id, 0, IPC_RMID, 0);
}

// Flags of 0 leave out IPC_CREAT, so these calls find an existing object and fail with ENOENT
// otherwise; a size or count of 0 matches an object of whatever size.
int id_of_key(char kind, key_t key)
{
    if (kind == 'm')
        return shmget(key, 0, 0);
    if (kind == 'q')
        return msgget(key, 0);
    return semget(key, 0, 0);
}

int old_form(char **args)
{
    // The second letter tells the words apart: shm gives m, msg gives q, and sem falls through to
    // s.
    char kind = args[0][1] == 'h' ? 'm' : args[0][1] == 's' ? 'q' : 's';
    if (!args[1])
        show_applet_usage_and_exit();
    bool failed = false;
    for (char **arg = args + 1; *arg; arg++) {
        char *end;
        errno = 0;
        long id = strict_strtol(*arg, &end, 10);
        if (errno || id < 0) {
            report_error("invalid id: %s", *arg);
            failed = true;
            continue;
        }
        if (remove_object(kind, int(id)) < 0) {
            report_error_with_errno("can't remove id %s", *arg);
            failed = true;
        }
    }
    if (failed)
        return 1;
    puts("resource(s) deleted");
    return 0;
}

const char *lookup_reason(int error)
{
    switch (error) {
    case EACCES:
        return "permission denied for";
    case EIDRM:
        return "already removed";
    case ENOENT:
        return "invalid";
    default:
        return "unknown error in";
    }
}

const char *removal_reason(int error)
{
    switch (error) {
    case EPERM:
    case EACCES:
        return "permission denied for";
    case EINVAL:
        return "invalid";
    case EIDRM:
        return "already removed";
    default:
        return "unknown error in";
    }
}

}  // namespace

int applet_ipcrm(int argc, char **argv)
{
    if (!argv[1])
        return 0;
    if (strcmp(argv[1], "shm") == 0 || strcmp(argv[1], "msg") == 0 || strcmp(argv[1], "sem") == 0)
        return old_form(argv + 1);
    unsigned failures = 0;
    optind = 0;
    for (int c; (c = getopt(argc, argv, "q:m:s:Q:M:S:h?")) != -1;) {
        if (!strchr("qmsQMS", c))
            show_applet_usage_and_exit();
        // In ASCII capitals sort below 'a', so -Q (81) is a key, and adding 32 gives 113, the q
        // that the kind tests expect.
        bool by_key = c < 'a';
        char kind = char(by_key ? c + ('a' - 'A') : c);
        int id;
        if (by_key) {
            key_t key = key_t(parse_uint_base(optarg, 0));
            // IPC_PRIVATE asks the get calls for a new object, so msgget would create a queue here
            // just to have it removed.
            if (key == IPC_PRIVATE) {
                report_error("illegal key (%s)", optarg);
                failures++;
                continue;
            }
            id = id_of_key(kind, key);
            if (id < 0) {
                report_error("%s %s (%s)", lookup_reason(errno), "key", optarg);
                failures++;
                continue;
            }
        } else {
            id = int(parse_uint_dec(optarg));
        }
        if (remove_object(kind, id) < 0) {
            report_error("%s %s (%s)", removal_reason(errno), by_key ? "key" : "id", optarg);
            failures++;
        }
    }
    if (optind < argc)
        show_applet_usage_and_exit();
    // 256 failures must not read as success.
    return failures > 255 ? 255 : int(failures);
}
