// utmp and wtmp records of terminals and sessions.
#include "support/loginrec.h"
#include "support/strings.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

static_assert(sizeof(struct utmp) == 384, "the utmp file format has 384-byte records");

const char wtmp_path[] = "/var/log/wtmp";

void touch_utmp()
{
    if (access(_PATH_UTMP, R_OK | W_OK) == 0)
        return;
    // Exclusive: an existing file keeps its mode; a new one gets 0664 whatever the umask.
    int fd = open(_PATH_UTMP, O_WRONLY | O_CREAT | O_EXCL, 0664);
    if (fd >= 0) {
        fchmod(fd, 0664);
        close(fd);
    }
}

// N comes from the array itself, so the limit cannot disagree with the field. Text longer than N -
// 1 characters is cut, and strncpy zero-fills what is left, so no tail of a longer earlier value
// survives when login_record_update reuses a record.
template <size_t N> static void copy_field(char (&field)[N], const char *text)
{
    strncpy(field, text, N - 1);
    field[N - 1] = '\0';
}

static void set_line(struct utmp *ut, const char *tty)
{
    copy_field(ut->ut_line, skip_dev_prefix(tty));
}

static void stamp_now(struct utmp *ut)
{
    ut->ut_tv.tv_sec = static_cast<int32_t>(time(nullptr));
    ut->ut_tv.tv_usec = 0;
}

void login_record_write_new(pid_t pid, int type, const char *tty, const char *user, const char *host)
{
    struct utmp ut;
    memset(&ut, 0, sizeof(ut));
    ut.ut_type = static_cast<short>(type);
    ut.ut_pid = pid;
    if (tty)
        set_line(&ut, tty);
    if (user)
        copy_field(ut.ut_user, user);
    if (host)
        copy_field(ut.ut_host, host);
    stamp_now(&ut);
    // pts/5 gives "p/5", tty1 "1", ttyS0 "S0"; a line under 4 characters is its own id.
    const char *line = ut.ut_line;
    size_t len = strnlen(line, sizeof(ut.ut_line));
    const char *from = len < 4 ? line : line + 3;
    size_t at = 0;
    if (len >= 4 && line[0] == 'p')
        ut.ut_id[at++] = 'p';
    for (; at < sizeof(ut.ut_id) && from < line + len; from++)
        ut.ut_id[at++] = *from;
    touch_utmp();
    setutent();
    pututline(&ut);
    endutent();
    updwtmp(wtmp_path, &ut);
}

void login_record_update(pid_t pid, int new_type, const char *tty, const char *user, const char *host)
{
    touch_utmp();
    setutent();
    struct utmp *found;
    while ((found = getutent())) {
        // INIT_PROCESS to DEAD_PROCESS (5 to 8) are the types a terminal or session goes through;
        // boot and run-level records are passed over even when the pid matches.
        if (found->ut_pid == pid && found->ut_id[0] && found->ut_type >= INIT_PROCESS &&
            found->ut_type <= DEAD_PROCESS)
            break;
    }
    // Without a matching entry a logout has nothing to close and writes nothing; other types get a
    // fresh record.
    if (!found) {
        endutent();
        if (new_type != DEAD_PROCESS)
            login_record_write_new(pid, new_type, tty, user, host);
        return;
    }
    // getutent returns a static buffer that later utmp calls may overwrite, so the entry is copied
    // before it is changed.
    struct utmp ut = *found;
    // Types rise during a session, so an equal or lower new type drops the old host: DEAD_PROCESS
    // (8) to LOGIN_PROCESS (6) clears it, LOGIN_PROCESS to USER_PROCESS (7) keeps it.
    if (ut.ut_type >= new_type)
        memset(ut.ut_host, 0, sizeof(ut.ut_host));
    ut.ut_type = static_cast<short>(new_type);
    if (tty)
        set_line(&ut, tty);
    if (user)
        copy_field(ut.ut_user, user);
    if (host)
        copy_field(ut.ut_host, host);
    stamp_now(&ut);
    pututline(&ut);
    endutent();
    updwtmp(wtmp_path, &ut);
}
