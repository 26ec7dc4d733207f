// Account tools: addgroup, adduser, chpasswd, deluser/delgroup (one entry function), passwd.
// Every change goes through the account-file rewriter, under the applet's own name.
#include "framework/applet.h"
#include "support/accounts.h"
#include "support/core.h"
#include "support/crypt.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "support/io.h"
#include "support/login.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/process.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

int applet_chown(int, char **);

namespace {

void require_effective_root()
{
    if (geteuid() != 0)
        fatal_error("permission denied (are you root?)");
}

// A name that other tools split on, or take for an option or a path, would corrupt the files
// or hand a directory away ("/home/.." is "/").
void check_account_name(const char *name)
{
    bool bad = !*name || *name == '-' || !strcmp(name, ".") || !strcmp(name, "..") ||
               strlen(name) > 32;
    for (const char *p = name; *p && !bad; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        bad = c == ':' || c == ',' || c == '/' || c == ' ' || c < 32 || c == 127;
    }
    if (bad)
        fatal_error("invalid name '%s'", printable_copy(nullptr, name));
}

// Texts that end up as fields of a line: a ':' or a control character would split or
// add fields.
void check_field_text(const char *text)
{
    for (const char *p = text; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == ':' || c < 32 || c == 127)
            fatal_error("invalid character in '%s'", printable_copy(nullptr, text));
    }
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
    int lock = lock_account_database();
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
    // The secret file's line first: a run killed between the two leaves only a line that
    // names no group, never a group that lacks one.
    if (update_account_file(gshadow_file, name, "!::") < 0)
        return 1;
    if (update_account_file(group_file, name, text) < 0) {
        update_account_entry(gshadow_file, name, nullptr, 'd');
        return 1;
    }
    close(lock);
    return 0;
}

namespace {

// The home directory of a new account: made and filled from /etc/skel, or an existing
// directory given to the user. Anything else found there is left alone.
void make_home(const char *home, uid_t uid, gid_t gid)
{
    if (mkdir(home, 0755) == 0) {
        log_targets = 0;  // a missing skeleton is no error
        copy_path("/etc/skel", home, copy_recurse);
        log_targets = log_to_stderr;
        char ids[32];
        snprintf(ids, sizeof ids, "%u:%u", unsigned(uid), unsigned(gid));
        char *args[] = {const_cast<char *>("chown"), const_cast<char *>("-R"), ids,
                        const_cast<char *>(home), nullptr};
        applet_chown(4, args);
    } else if (errno != EEXIST) {
        report_errno_for(home);
        return;
    }
    // chown and chmod follow links: a link planted there must not hand its target over.
    struct stat st;
    if (lstat(home, &st) == 0 && !S_ISDIR(st.st_mode)) {
        report_error("'%s' is not a directory, left alone", home);
        return;
    }
    if (chown(home, uid, gid) || chmod(home, 02755))
        report_errno_for(home);
}

// Runs addgroup FIRST SECOND THIRD with our lock handed down; false (reported) when it fails.
bool run_addgroup(int lock, const char *user, const char *first, const char *second,
                  const char *third)
{
    const char *args[] = {"addgroup", first, second, third, nullptr};
    fcntl(lock, F_SETFD, 0);
    int status = run_and_wait(const_cast<char **>(args));
    fcntl(lock, F_SETFD, FD_CLOEXEC);
    if (status == 0)
        return true;
    report_error("addgroup failed, user '%s' not added", user);
    return false;
}

} // namespace

int applet_adduser(int, char **argv)
{
    enum : uint32_t {
        opt_home = 1, opt_gecos = 2, opt_shell = 4, opt_group = 8, opt_no_password = 0x10,
        opt_system = 0x20, opt_no_home = 0x40, opt_uid = 0x80,
    };
    require_effective_root();
    const char *home = nullptr, *gecos = "Linux User,,,", *shell = nullptr, *group = nullptr;
    int uid_option = 0;
    option_rules = "=1:SD:u+";
    uint32_t opts = parse_options(argv, "h:g:s:G:DSHu:", &home, &gecos, &shell, &group, &uid_option);
    const char *user = argv[optind];
    check_account_name(user);
    if (opts & opt_system) {
        if (!group)
            group = "nogroup";
        if (!shell)
            shell = "/bin/false";
    }
    char *shell_copy = nullptr;
    if (!shell)
        shell = shell_copy = strdup_or_die(get_user_shell());  // the next lookup would overwrite it
    char *default_home = nullptr;
    if (!home)
        home = default_home = asprintf_or_die("/home/%s", user);
    check_field_text(gecos);
    check_field_text(home);
    check_field_text(shell);
    if (group)
        check_account_name(group);

    int lock = lock_account_database();
    bool gid_known = group != nullptr;
    uint32_t gid = gid_known ? group_to_gid_or_die(group) : 0;
    if (passwd_by_name(user))
        fatal_error("%s '%s' in use", "user", user);
    bool given = opts & opt_uid;
    bool system = opts & opt_system;
    uint32_t uid = given ? uint32_t(uid_option) : system ? 100 : 1000;
    uint32_t last = system ? 999 : 64999;
    // Without a group the new one takes the uid's number, so that number must be free too.
    while (passwd_by_uid(uid) || (!gid_known && group_by_gid(uid))) {
        if (given)
            fatal_error("%s '%s' in use", "uid", unsigned_text(uid));
        if (uid >= last)
            fatal_error("no %cids left", 'u');
        uid++;
    }
    if (!gid_known) {
        gid = uid;
        if (group_by_name(user))
            fatal_error("%s '%s' in use", "group", user);
    }
    // The order keeps what a killed run leaves harmless: the group before the shadow line,
    // the shadow line before the passwd line that makes the account live. addgroup shares
    // our lock, so no other run takes the ids meanwhile.
    char gid_text[16];
    snprintf(gid_text, sizeof gid_text, "%u", unsigned(gid));
    if (!gid_known && !run_addgroup(lock, user, "-g", gid_text, user))
        return 1;
    char *text = asprintf_or_die("!:%u:0:99999:7:::", unsigned(time(nullptr) / 86400));
    bool shadow_written = update_account_file(shadow_file, user, text) >= 0;
    free(text);
    text = asprintf_or_die("x:%u:%u:%s:%s:%s", unsigned(uid), unsigned(gid), gecos, home, shell);
    bool passwd_written = shadow_written && update_account_file(passwd_file, user, text) >= 0;
    free(text);
    if (!passwd_written || (gid_known && !run_addgroup(lock, user, "--", user, group))) {
        // Undone in the reverse order: the account stops being live first.
        if (passwd_written)
            update_account_entry(passwd_file, user, nullptr, 'd');
        if (shadow_written)
            update_account_entry(shadow_file, user, nullptr, 'd');
        if (!gid_known) {
            update_account_entry(group_file, user, nullptr, 'd');
            update_account_entry(gshadow_file, user, nullptr, 'd');
        }
        return 1;
    }
    close(lock);  // passwd takes it itself

    umask(0);
    if (!(opts & opt_no_home))
        make_home(home, uid, gid);
    free(default_home);
    free(shell_copy);
    if (opts & opt_no_password)
        return 0;
    execlp("passwd", "passwd", "--", user, static_cast<char *>(nullptr));
    fatal_error("can't execute passwd, you must set password manually");
}

int applet_deluser(int, char **argv)
{
    require_effective_root();
    const char *name = single_operand(argv);
    check_account_name(name);
    lock_account_database();  // held to the exit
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

int applet_chpasswd(int, char **argv)
{
    enum : uint32_t { opt_encrypted = 1, opt_md5 = 2 };
    if (getuid() != 0)
        fatal_error("permission denied (are you root?)");
    option_rules = "m--e:e--m";
    long_options_list = "encrypted\0\0e"
                        "md5\0\0m";
    uint32_t opts = parse_options(argv, "em");
    char *line;
    while ((line = read_line_alloc_chomp(stdin)) != nullptr) {
        int lock = lock_account_database();  // not while waiting for the next line
        char *password = strchr(line, ':');
        if (!password)
            fatal_error("missing new password");
        *password++ = '\0';
        // Already "x" in /etc/passwd (the usual case): its rewrite would change nothing.
        bool passwd_says_x = !strcmp(passwd_by_name_or_die(line)->pw_passwd, "x");
        char *field;
        if (opts & opt_encrypted) {
            check_field_text(password);
            field = password;
        } else {
            // DES counts only 8 characters: SHA-512 by default, as the distribution's login.defs says.
            char salt[salt_buffer_size];
            make_salt_for(salt, opts & opt_md5 ? "md5" : "sha512");
            field = password_hash(password, salt, false);
            wipe_string(password);
        }
        int r = update_account_file(shadow_file, line, field);
        if (r > 0 && !passwd_says_x)
            r = update_account_file(passwd_file, line, "x");
        else if (r == 0)
            r = update_account_file(passwd_file, line, field);
        log_targets = log_to_stderr | log_to_syslog;
        if (r < 0)
            fatal_error("an error occurred updating password for %s", line);
        if (r > 0)
            info_message("Password for '%s' changed", line);
        log_targets = log_to_stderr;
        if (field != password) {
            wipe_string(field);
            free(field);
        }
        close(lock);
        free(line);
    }
    return 0;
}

namespace {

// A copy of what the reader typed, or NULL when nothing came.
char *read_password_copy(const char *prompt)
{
    char *typed = read_password(prompt);
    if (!typed)
        return nullptr;
    char *copy = strdup_or_die(typed);
    wipe_string(typed);
    return copy;
}

void wipe_and_free(char *text)
{
    wipe_string(text);
    free(text);
}

// The dialogue of a change; the new field, or NULL when the change fails.
char *ask_new_password(const char *user, const char *field, const struct passwd *pw,
                       const char *algorithm, bool by_root)
{
    printf("Changing password for %s\n", user);
    char *old_password = nullptr, *new_password = nullptr, *again = nullptr, *result = nullptr;
    if (!by_root && *field) {
        old_password = read_password_copy("Old password: ");
        if (!old_password)
            goto done;
        char *hash = password_hash(old_password, field, true);
        bool right = strcmp(hash, field) == 0;
        free(hash);
        if (!right) {
            syslog(LOG_WARNING, "incorrect password for %s", user);
            sleep_at_least(3);
            puts("Incorrect password");
            goto done;
        }
    }
    new_password = read_password_copy("New password: ");
    if (!new_password)
        goto done;
    if (password_is_weak(old_password ? old_password : "", new_password, pw) && !by_root)
        goto done;
    again = read_password_copy("Retype password: ");
    if (!again)
        goto done;
    if (strcmp(new_password, again)) {
        puts("Passwords don't match");
        goto done;
    }
    {
        char salt[salt_buffer_size];
        make_salt_for(salt, algorithm);
        result = password_hash(new_password, salt, true);
    }
done:
    wipe_and_free(old_password);
    wipe_and_free(new_password);
    wipe_and_free(again);
    return result;
}

} // namespace

int applet_passwd(int, char **argv)
{
    enum : uint32_t { opt_algorithm = 1, opt_lock = 2, opt_unlock = 4, opt_delete = 8 };
    log_targets = log_to_stderr | log_to_syslog;
    openlog(current_applet, 0, LOG_AUTH);
    const char *algorithm = "sha512";  // DES counts only 8 characters
    uint32_t opts = parse_options(argv, "a:lud", &algorithm);
    argv += optind;
    uid_t caller = getuid();
    bool by_root = caller == 0;
    if ((opts & (opt_lock | opt_unlock | opt_delete)) && (!by_root || !argv[0]))
        show_applet_usage_and_exit();
    char *myname = strdup_or_die(uid_to_name_or_die(caller));
    const char *user = argv[0] ? argv[0] : myname;
    struct passwd *pw = passwd_by_name_or_die(user);
    if (!by_root && pw->pw_uid != caller)
        fatal_error("%s can't change password for %s", myname, user);

    static char shadow_buffer[4096];
    struct spwd sp, *found = nullptr;
    const char *field = pw->pw_passwd;
    int r = shadow_by_name_r(user, &sp, shadow_buffer, sizeof shadow_buffer, &found);
    if (found && !strcmp(found->sp_namp, user)) {
        field = found->sp_pwdp;
    } else if (r && r != ENOENT) {
        errno = r;
        report_error_with_errno("no record of %s in %s, using %s", user, shadow_file, passwd_file);
    }
    bool locked = field[0] == '!';

    char *new_field;
    if (opts & opt_lock) {
        if (locked)
            fatal_error("password for %s is already %slocked", user, "");
        new_field = asprintf_or_die("!%s", field);
    } else if (opts & opt_unlock) {
        if (!locked)
            fatal_error("password for %s is already %slocked", user, "un");
        // A lone "!" (an account made without a password) would become a password-less one.
        if (!field[1])
            fatal_error("unlocking the password of %s would leave it empty", user);
        new_field = strdup_or_die(field + 1);
    } else if (opts & opt_delete) {
        new_field = strdup_or_die("");
    } else {
        if (!by_root && locked)
            fatal_error("can't change locked password for %s", user);
        new_field = ask_new_password(user, field, pw, algorithm, by_root);
        if (!new_field) {
            log_targets = log_to_stderr;
            fatal_error("password for %s is unchanged", user);
        }
    }

    struct rlimit limit = {15360000, 15360000};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    umask(077);
    setuid_or_die(0);
    lock_account_database();
    r = update_account_file(shadow_file, user, new_field);
    if (r < 0)
        fatal_error("can't update password file %s", shadow_file);
    if (update_account_file(passwd_file, user, r > 0 ? "x" : new_field) < 0)
        fatal_error("can't update password file %s", passwd_file);
    info_message("Password for %s changed by %s", user, myname);
    free(new_field);
    free(myname);
    return 0;
}
