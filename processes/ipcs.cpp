// ipcs: the System V shared-memory segments, semaphore arrays and message queues.
#include "framework/applet.h"
#include "support/accounts.h"
#include "support/diagnostics.h"
#include "support/numbers.h"
#include "support/options.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstdio>
#include <ctime>

namespace {

// Lists System V shared memory, semaphore arrays and message queues, or prints one object in
// detail when -i gives an id. applet_ipcs turns the options into a set of kinds and one view, then
// runs a report for each chosen kind. A report asks the kernel for its highest table index, prints
// the heading for the view, and walks the indexes up to that one, skipping slots that cannot be
// read; the limits and usage views return before the walk. Times pass through one static buffer in
// time_text, so a printf call can take just one of them.
enum : uint32_t {
    // The bits follow the order of the letters in the option string "i:aqsmtcplu": i is bit 0, a
    // is bit 1, up to u at bit 9. A letter moved there needs its bit moved here.
    opt_id = 0x1,
    opt_all = 0x2,
    opt_queues = 0x4,
    opt_semaphores = 0x8,
    opt_shared = 0x10,
    opt_times = 0x20,
    opt_creators = 0x40,
    opt_pids = 0x80,
    opt_limits = 0x100,
    opt_usage = 0x200,
};

// The five views after view_default stand in the order of view_bits in applet_ipcs, which picks
// one by adding an index to view_times.
enum ipc_view { view_default, view_times, view_creators, view_pids, view_limits, view_usage };

// The C library leaves this union to the caller.
union semun_arg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
    // For IPC_INFO and SEM_INFO; it shares storage with buf, so setting one loses the other.
    struct seminfo *info;
};

// ctime's text without its newline, or "Not set" for a time of 0.
const char *time_text(time_t when)
{
    // Each call that formats a date overwrites this buffer, so a result must be printed before the
    // next call. ctime_r writes 24 characters and a newline; the newline stays in, and the callers
    // drop it with a precision of 24 or less.
    static char text[32];
    if (!when)
        return "Not set";
    if (!ctime_r(&when, text))
        return "?";
    return text;
}

// The same from its fifth character, without the weekday.
const char *short_time_text(time_t when)
{
    const char *text = time_text(when);
    return when ? text + 4 : text;
}

void print_short_times(time_t first, time_t second, time_t third)
{
    // A date such as "Wed Jun 30 21:49:08 1993" arrives as "Jun 30 21:49:08 1993", and the
    // precision of 16 cuts it after the seconds and a space, so the year is dropped. Three calls
    // are needed because the three texts share one buffer.
    printf(" %-20.16s", short_time_text(first));
    printf(" %-20.16s", short_time_text(second));
    printf(" %-20.16s\n", short_time_text(third));
}

// The caller's format sets the width of the id column and must take exactly one int. No newline is
// written, since the caller goes on with the same row.
void print_id_and_owner(const char *id_format, int id, uid_t uid)
{
    printf(id_format, id);
    const char *name = uid_to_name(uid);
    if (name)
        printf(" %-10.10s", name);
    else
        printf(" %-10d", int(uid));
}

void print_name_or_number(const char *name, unsigned number, bool last)
{
    if (name)
        printf(" %-10s", name);
    else
        printf(" %-10d", int(number));
    if (last)
        putchar('\n');
}

// Writes a whole row under print_creator_header, so the columns must keep that order: the
// creator's uid and gid, then the owner's. The mask 0777 strips the flag bits that the kernel
// keeps above the permissions.
void print_ipc_perm_owner(int id, const struct ipc_perm *perm)
{
    printf("%-10d %-10o", id, unsigned(perm->mode & 0777));
    print_name_or_number(uid_to_name(perm->cuid), perm->cuid, false);
    print_name_or_number(gid_to_name(perm->cgid), perm->cgid, false);
    print_name_or_number(uid_to_name(perm->uid), perm->uid, false);
    print_name_or_number(gid_to_name(perm->gid), perm->gid, true);
}

void print_creator_header(const char *id_name)
{
    printf("%-10s %-10s %-10s %-10s %-10s %-10s\n", id_name, "perms", "cuid", "cgid", "uid", "gid");
}

void shared_memory_report(ipc_view view)
{
    struct shm_info info;
    // SHM_INFO is a Linux command that fills a struct shm_info, hence the cast, and returns the
    // highest index in use in the kernel's table. That index bounds the loop below; it is not a
    // count of segments.
    int highest = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds *>(&info));
    if (highest < 0) {
        printf("kernel not configured for %s\n", "shared memory");
        return;
    }
    const char *title = "------ Shared Memory %s --------\n";
    switch (view) {
    case view_limits: {
        struct shminfo limits;
        if (shmctl(0, IPC_INFO, reinterpret_cast<struct shmid_ds *>(&limits)) < 0)
            return;
        printf(title, "Limits");
        printf("max number of segments = %lu\nmax seg size (kbytes) = %lu\n"
               "max total shared memory (pages) = %lu\nmin seg size (bytes) = %lu\n",
               (unsigned long)limits.shmmni, (unsigned long)(limits.shmmax / 1024),
               (unsigned long)limits.shmall, (unsigned long)limits.shmmin);
        return;
    }
    case view_usage:
        printf(title, "Status");
        printf("segments allocated %d\npages allocated %ld\npages resident  %ld\npages swapped   %ld\n"
               "Swap performance: %ld attempts\t%ld successes\n",
               info.used_ids, long(info.shm_tot), long(info.shm_rss), long(info.shm_swp),
               long(info.swap_attempts), long(info.swap_successes));
        return;
    case view_creators:
        printf(title, "Segment Creators/Owners");
        print_creator_header("shmid");
        break;
    case view_times:
        printf(title, "Attach/Detach/Change Times");
        printf("%-10s %-10s %-20s %-20s %-20s\n", "shmid", "owner", "attached", "detached", "changed");
        break;
    case view_pids:
        printf(title, "Creator/Last-op");
        printf("%-10s %-10s %-10s %-10s\n", "shmid", "owner", "cpid", "lpid");
        break;
    case view_default:
        printf(title, "Segments");
        printf("%-10s %-10s %-10s %-10s %-10s %-10s %-12s\n", "key", "shmid", "owner", "perms", "bytes",
               "nattch", "status");
        break;
    }
    for (int index = 0; index <= highest; index++) {
        struct shmid_ds segment;
        // SHM_STAT takes a table index, not an id, and returns the id of the segment found there.
        // Free slots and segments the caller may not read give a negative result, so both are left
        // out of the list without a message.
        int id = shmctl(index, SHM_STAT, &segment);
        if (id < 0)
            continue;
        const struct ipc_perm &perm = segment.shm_perm;
        switch (view) {
        case view_creators:
            print_ipc_perm_owner(id, &perm);
            break;
        case view_times:
            print_id_and_owner("%-10d", id, perm.uid);
            print_short_times(segment.shm_atime, segment.shm_dtime, segment.shm_ctime);
            break;
        case view_pids:
            print_id_and_owner("%-10d", id, perm.uid);
            printf(" %-10d %-10d\n", int(segment.shm_cpid), int(segment.shm_lpid));
            break;
        default:
            printf("0x%08x ", unsigned(perm.__key));
            print_id_and_owner("%-10d", id, perm.uid);
            // SHM_DEST marks a segment that goes away at its last detach and SHM_LOCKED one held
            // in memory; both sit in mode above the 0777 bits, so they are tested on the unmasked
            // value.
            printf(" %-10o %-10lu %-10ld %-6s %-6s\n", unsigned(perm.mode & 0777),
                   (unsigned long)segment.shm_segsz, long(segment.shm_nattch),
                   perm.mode & SHM_DEST ? "dest" : "", perm.mode & SHM_LOCKED ? "locked" : "");
            break;
        }
    }
}

void semaphore_report(ipc_view view)
{
    struct seminfo info;
    semun_arg arg;
    arg.info = &info;
    int highest = semctl(0, 0, SEM_INFO, arg);
    if (highest < 0) {
        printf("kernel not configured for %s\n", "semaphores");
        return;
    }
    const char *title = "------ Semaphore %s --------\n";
    switch (view) {
    case view_limits:
        // arg.info still points at info, so this overwrites the usage figures from SEM_INFO with
        // the limits.
        if (semctl(0, 0, IPC_INFO, arg) < 0)
            return;
        printf(title, "Limits");
        printf("max number of arrays = %d\nmax semaphores per array = %d\nmax semaphores system wide = %d\n"
               "max ops per semop call = %d\nsemaphore max value = %d\n",
               info.semmni, info.semmsl, info.semmns, info.semopm, info.semvmx);
        return;
    case view_usage:
        printf(title, "Status");
        // After SEM_INFO these two fields hold the number of arrays and the total of semaphores.
        // IPC_INFO gives them other meanings, so this view must not make that call first.
        printf("used arrays = %d\nallocated semaphores = %d\n", info.semusz, info.semaem);
        return;
    // The kernel keeps a last pid for each semaphore, not for the array, so there is no row to
    // print; print_array shows those pids.
    case view_pids:
        return;
    case view_creators:
        printf(title, "Arrays Creators/Owners");
        print_creator_header("semid");
        break;
    case view_times:
        printf(title, "Operation/Change Times");
        printf("%-8s %-10s %-26.24s %-26.24s\n", "semid", "owner", "last-op", "last-changed");
        break;
    case view_default:
        printf(title, "Arrays");
        printf("%-10s %-10s %-10s %-10s %-10s\n", "key", "semid", "owner", "perms", "nsems");
        break;
    }
    for (int index = 0; index <= highest; index++) {
        struct semid_ds array;
        arg.buf = &array;
        int id = semctl(index, 0, SEM_STAT, arg);
        if (id < 0)
            continue;
        const struct ipc_perm &perm = array.sem_perm;
        const char *name = uid_to_name(perm.uid);
        switch (view) {
        case view_creators:
            print_ipc_perm_owner(id, &perm);
            break;
        case view_times:
            if (name)
                printf("%-8d %-10.10s", id, name);
            else
                printf("%-8d %-10d", id, int(perm.uid));
            printf("  %-26.24s", time_text(array.sem_otime));
            printf(" %-26.24s\n", time_text(array.sem_ctime));
            break;
        default:
            printf("0x%08x ", unsigned(perm.__key));
            if (name)
                printf("%-10d %-10.9s", id, name);
            else
                printf("%-10d %-9d", id, int(perm.uid));
            printf(" %-10o %-10ld\n", unsigned(perm.mode & 0777), long(array.sem_nsems));
            break;
        }
    }
}

void message_report(ipc_view view)
{
    struct msginfo info;
    int highest = msgctl(0, MSG_INFO, reinterpret_cast<struct msqid_ds *>(&info));
    if (highest < 0) {
        printf("kernel not configured for %s\n", "message queues");
        return;
    }
    // The text after "Message" comes from the argument: "s: Limits" gives "Messages: Limits" and "
    // Queues" gives "Message Queues".
    const char *title = "------ Message%s --------\n";
    switch (view) {
    case view_limits:
        if (msgctl(0, IPC_INFO, reinterpret_cast<struct msqid_ds *>(&info)) < 0)
            return;
        printf(title, "s: Limits");
        printf("max queues system wide = %d\nmax size of message (bytes) = %d\n"
               "default max size of queue (bytes) = %d\n",
               info.msgmni, info.msgmax, info.msgmnb);
        return;
    case view_usage:
        printf(title, "s: Status");
        // MSG_INFO borrows fields whose names say something else: msgpool is the number of queues,
        // msgmap the number of messages and msgtql their total bytes.
        printf("allocated queues = %d\nused headers = %d\nused space = %d bytes\n", info.msgpool,
               info.msgmap, info.msgtql);
        return;
    case view_creators:
        printf(title, " Queues: Creators/Owners");
        print_creator_header("msqid");
        break;
    case view_times:
        printf(title, " Queues Send/Recv/Change Times");
        printf("%-8s %-10s %-20s %-20s %-20s\n", "msqid", "owner", "send", "recv", "change");
        break;
    case view_pids:
        printf(title, " Queues PIDs");
        printf("%-10s %-10s %-10s %-10s\n", "msqid", "owner", "lspid", "lrpid");
        break;
    case view_default:
        printf(title, " Queues");
        printf("%-10s %-10s %-10s %-10s %-12s %-12s\n", "key", "msqid", "owner", "perms", "used-bytes",
               "messages");
        break;
    }
    for (int index = 0; index <= highest; index++) {
        struct msqid_ds queue;
        int id = msgctl(index, MSG_STAT, &queue);
        if (id < 0)
            continue;
        const struct ipc_perm &perm = queue.msg_perm;
        switch (view) {
        case view_creators:
            print_ipc_perm_owner(id, &perm);
            break;
        case view_times:
            print_id_and_owner("%-8d", id, perm.uid);
            print_short_times(queue.msg_stime, queue.msg_rtime, queue.msg_ctime);
            break;
        case view_pids:
            print_id_and_owner("%-8d", id, perm.uid);
            printf("  %5d     %5d\n", int(queue.msg_lspid), int(queue.msg_lrpid));
            break;
        default:
            printf("0x%08x ", unsigned(perm.__key));
            print_id_and_owner("%-10d", id, perm.uid);
            printf(" %-10o %-12ld %-12ld\n", unsigned(perm.mode & 0777), long(queue.__msg_cbytes),
                   long(queue.msg_qnum));
            break;
        }
    }
}

void print_segment(int id)
{
    struct shmid_ds segment;
    // IPC_STAT takes the id itself, unlike the table index that SHM_STAT takes in the report. A
    // failure is printed here and not passed back, so the caller cannot tell.
    if (shmctl(id, IPC_STAT, &segment) < 0) {
        report_error_with_errno("shmctl");
        return;
    }
    const struct ipc_perm &perm = segment.shm_perm;
    // mode is printed whole, with flags such as SHM_DEST, and access_perms is its low nine bits.
    // With %#o, 0644 keeps its leading zero.
    printf("\nShared memory Segment shmid=%d\nuid=%d\tgid=%d\tcuid=%d\tcgid=%d\nmode=%#o\taccess_perms=%#o\n"
           "bytes=%ld\tlpid=%d\tcpid=%d\tnattch=%ld\n",
           id, int(perm.uid), int(perm.gid), int(perm.cuid), int(perm.cgid), unsigned(perm.mode),
           unsigned(perm.mode & 0777), long(segment.shm_segsz), int(segment.shm_lpid), int(segment.shm_cpid),
           long(segment.shm_nattch));
    printf("att_time=%-26.24s\n", time_text(segment.shm_atime));
    printf("det_time=%-26.24s\n", time_text(segment.shm_dtime));
    printf("change_time=%-26.24s\n\n", time_text(segment.shm_ctime));
}

void print_array(int id)
{
    struct semid_ds array;
    semun_arg arg;
    arg.buf = &array;
    if (semctl(id, 0, IPC_STAT, arg) < 0) {
        report_error_with_errno("semctl");
        return;
    }
    const struct ipc_perm &perm = array.sem_perm;
    printf("\nSemaphore Array semid=%d\nuid=%d\t gid=%d\t cuid=%d\t cgid=%d\nmode=%#o, access_perms=%#o\n"
           "nsems = %ld\notime = %-26.24s\n",
           id, int(perm.uid), int(perm.gid), int(perm.cuid), int(perm.cgid), unsigned(perm.mode),
           unsigned(perm.mode & 0777), long(array.sem_nsems), time_text(array.sem_otime));
    // This is a new printf because time_text could overwrite the otime text if both were arguments
    // of one call.
    printf("ctime = %-26.24s\n%-10s %-10s %-10s %-10s %-10s\n", time_text(array.sem_ctime), "semnum", "value",
           "ncount", "zcount", "pid");
    for (unsigned long number = 0; number < array.sem_nsems; number++) {
        int values[4];
        // The order matches the value, ncount, zcount and pid columns of the heading.
        static const int commands[4] = {GETVAL, GETNCNT, GETZCNT, GETPID};
        for (int i = 0; i < 4; i++) {
            // Each figure is a separate call, so a row is not one snapshot, and the array can
            // vanish between calls; a negative result is fatal here, where a failed IPC_STAT above
            // just returns.
            values[i] = semctl(id, int(number), commands[i], arg);
            if (values[i] < 0)
                fatal_error_with_errno("semctl");
        }
        printf("%-10d %-10d %-10d %-10d %-10d\n", int(number), values[0], values[1], values[2], values[3]);
    }
    putchar('\n');
}

void print_queue(int id)
{
    struct msqid_ds queue;
    if (msgctl(id, IPC_STAT, &queue) < 0) {
        report_error_with_errno("msgctl");
        return;
    }
    const struct ipc_perm &perm = queue.msg_perm;
    printf("\nMessage Queue msqid=%d\nuid=%d\tgid=%d\tcuid=%d\tcgid=%d\tmode=%#o\n"
           "cbytes=%ld\tqbytes=%ld\tqnum=%ld\tlspid=%d\tlrpid=%d\n",
           id, int(perm.uid), int(perm.gid), int(perm.cuid), int(perm.cgid), unsigned(perm.mode),
           long(queue.__msg_cbytes), long(queue.msg_qbytes), long(queue.msg_qnum), int(queue.msg_lspid),
           int(queue.msg_lrpid));
    printf("send_time=%-26.24s\n", time_text(queue.msg_stime));
    printf("rcv_time=%-26.24s\n", time_text(queue.msg_rtime));
    printf("change_time=%-26.24s\n\n", time_text(queue.msg_ctime));
}

}  // namespace

int applet_ipcs(int, char **argv)
{
    char *id_text = nullptr;
    uint32_t flags = parse_options(argv, "i:aqsmtcplu", &id_text);
    if (flags & opt_all)
        flags |= opt_queues | opt_semaphores | opt_shared;
    // An id is looked up for one kind only, tried in the order -m, -s, -q; since -a sets all
    // three, -a with -i means shared memory. With no kind the id is ambiguous, as each kind
    // numbers its own objects, and the usage text is shown.
    if (flags & opt_id) {
        int id = parse_int_dec(id_text);
        // Exit status 0 even when the object cannot be read, as util-linux does.
        if (flags & opt_shared)
            print_segment(id);
        else if (flags & opt_semaphores)
            print_array(id);
        else if (flags & opt_queues)
            print_queue(id);
        else
            show_applet_usage_and_exit();
        fflush(stdout);
        return 0;
    }
    // The last of -t, -c, -p, -l, -u in this order wins.
    ipc_view view = view_default;
    static const uint32_t view_bits[] = {opt_times, opt_creators, opt_pids, opt_limits, opt_usage};
    // Later matches overwrite earlier ones. For -t -l, index 0 gives view_times (1) and index 3
    // gives 1 + 3 = 4, view_limits, whatever their order on the command line.
    for (int i = 0; i < 5; i++)
        if (flags & view_bits[i])
            view = ipc_view(view_times + i);
    if (!(flags & (opt_queues | opt_semaphores | opt_shared)))
        flags |= opt_queues | opt_semaphores | opt_shared;
    putchar('\n');
    if (flags & opt_shared) {
        shared_memory_report(view);
        putchar('\n');
    }
    if (flags & opt_semaphores) {
        semaphore_report(view);
        putchar('\n');
    }
    if (flags & opt_queues) {
        message_report(view);
        putchar('\n');
    }
    fflush(stdout);
    return 0;
}
