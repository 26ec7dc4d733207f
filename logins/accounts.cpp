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

#include <dirent.h>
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
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
    // A line starting with '#' is a comment to every reader: such an account could never be found.
    bool bad = !*name || *name == '-' || *name == '#' || !strcmp(name, ".") || !strcmp(name, "..") ||
               strlen(name) > 32;
    // Controls in any encoding (C1 raw or as UTF-8) and bytes that are no UTF-8 would reach
    // every terminal that lists the accounts.
    size_t len = strlen(name);
    for (size_t i = 0; i < len && !bad;) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        uint32_t code;
        size_t step = c < 0x80 ? 1 : utf8_sequence_length(name + i, len - i, &code);
        bad = !step || terminal_control_length(name + i, len - i) || c == ':' || c == ',' ||
              c == '/' || c == ' ';
        i += step;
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
    group_by_name_or_die(group);
    // Both lists are brought up to date even when /etc/group names the user already: a run
    // killed between the two renames left the user in one list only.
    account_changes_begin();
    if (update_account_members(group_file, group, user) < 0 ||
        update_account_members(gshadow_file, group, user) < 0 || account_changes_commit() < 0) {
        account_changes_discard();
        return 1;
    }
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
    refuse_unreadable_entry(group_file, name, group_line_parser);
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
    // Both copies are made before either goes in; the secret file's goes first, so a run
    // killed between the renames leaves only a line that names no group.
    account_changes_begin();
    if (update_account_file(gshadow_file, name, "!::") < 0 ||
        update_account_file(group_file, name, text) < 0 || account_changes_commit() < 0) {
        account_changes_discard();
        return 1;
    }
    close(lock);
    return 0;
}

namespace {

// An existing directory is handed over only when it holds nothing of anyone's: empty, not
// shared (sticky) and no mount point (a mount's root is the mounted filesystem's, "/" too).
const char *unsafe_home_reason(int fd, const struct stat &st)
{
    if (st.st_mode & S_ISVTX)
        return "is sticky";
    struct statx stx;
    if (statx(fd, "", AT_EMPTY_PATH, 0, &stx) == 0 && (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)) {
        if (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT)
            return "is a mount point";
    } else {
        struct stat parent;
        if (fstatat(fd, "..", &parent, 0) || parent.st_dev != st.st_dev || parent.st_ino == st.st_ino)
            return "is a mount point";
    }
    int dup_fd = dup(fd);
    DIR *dir = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
    if (!dir) {
        if (dup_fd >= 0)
            close(dup_fd);
        return "can't be read";
    }
    const char *reason = nullptr;
    while (struct dirent *entry = readdir(dir))
        if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, "..")) {
            reason = "is not empty";
            break;
        }
    closedir(dir);
    return reason;
}

// The path a home's text names, opened as itself: "/home/link/" or "/home/link/." would follow
// the link, so the "." components and the trailing slashes go.
std::string home_path_of(const char *text)
{
    std::string home = *text == '/' ? "/" : "";
    for (const char *p = text; *p;) {
        const char *end = strchrnul(p, '/');
        std::string_view part(p, end - p);
        if (!part.empty() && part != ".") {
            if (!home.empty() && home.back() != '/')
                home += '/';
            home += part;
        }
        p = *end ? end + 1 : end;
    }
    if (home.empty())
        home.push_back('.');
    return home;
}

// A new home is filled and given away under a name of its own, then renamed in whole: a run
// killed meanwhile leaves nothing at the real name. No account's home is named so (a ':'
// would split its line), and under the lock no other run builds one: a directory there is
// what a killed run left, and goes.
// 1 when the home was made, 0 when something is at its path already, -1 when it could not be
// made (reported). *filled is false when the skeleton or the owner could not be given.
int build_new_home(const std::string &path, const char *text, uid_t uid, gid_t gid, bool *filled)
{
    *filled = true;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 || errno != ENOENT)
        return 0;
    std::string work = path + ":new";
    if (lstat(work.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        remove_path(work.c_str(), remove_recursive | remove_force);
    if (mkdir(work.c_str(), 0700)) {
        report_errno_for(text);
        return -1;
    }
    struct stat skel;
    // A missing skeleton is no error; one that cannot be copied is.
    if ((lstat("/etc/skel", &skel) == 0 || errno != ENOENT) &&
        copy_path("/etc/skel", work.c_str(), copy_recurse)) {
        report_error("can't copy '/etc/skel' into '%s'", text);
        *filled = false;
    }
    char ids[32];
    snprintf(ids, sizeof ids, "%u:%u", unsigned(uid), unsigned(gid));
    char *args[] = {const_cast<char *>("chown"), const_cast<char *>("-R"), ids,
                    const_cast<char *>(work.c_str()), nullptr};
    if (applet_chown(4, args)) {
        *filled = false;  // reported
    } else if (chmod(work.c_str(), 02755)) {
        report_errno_for(text);
        *filled = false;
    }
    if (renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE)) {
        report_errno_for(text);
        remove_path(work.c_str(), remove_recursive | remove_force);
        *filled = true;
        return -1;
    }
    return 1;
}

// An existing directory at the home's path goes to the user only when it is safe to give.
// Anything else found there is left alone, reported, unless it is the user's already (the
// home a killed run made).
void hand_over_home(const std::string &path, const char *text, uid_t uid, gid_t gid)
{
    // Changed through a descriptor of the directory itself: a link planted there must not
    // hand its target over, nor a rename swap in another directory after the checks.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP)
            report_error("'%s' is not a directory, left alone", text);
        else
            report_errno_for(text);
        return;
    }
    struct stat st;
    const char *reason = fstat(fd, &st) ? "can't be read" : unsafe_home_reason(fd, st);
    bool users_already = reason && strcmp(reason, "can't be read") && st.st_uid == uid &&
                         st.st_gid == gid;
    if (reason && !users_already)
        report_error("home directory '%s' already exists and %s, not changing its owner", text,
                     reason);
    else if (!reason && (fchown(fd, uid, gid) || fchmod(fd, 02755)))
        report_errno_for(text);
    close(fd);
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

// A group named like the new user that only an earlier run killed after its addgroup can have
// left: the plain line addgroup writes, no members and nobody's primary group.
bool is_leftover_group(const char *user)
{
    struct group *gr = group_by_name(user);
    if (!gr || strcmp(gr->gr_passwd, "x") || gr->gr_mem[0])
        return false;
    gid_t gid = gr->gr_gid;
    struct passwd pw, *found;
    while (passwd_next(&pw, shared_work_area, sizeof shared_work_area, &found) == 0)
        if (pw.pw_gid == gid)
            return false;
    return true;
}

// Removes the named lines from the files together; false (reported) when it fails.
bool remove_entries(const char *name, const char *first, const char *second)
{
    account_changes_begin();
    if (update_account_entry(first, name, nullptr, 'd') < 0 ||
        update_account_entry(second, name, nullptr, 'd') < 0 || account_changes_commit() < 0) {
        account_changes_discard();
        return false;
    }
    return true;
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
    // ".." would follow the link before it: the home is opened without following any.
    for (const char *p = home; (p = strstr(p, "..")); p += 2)
        if ((p == home || p[-1] == '/') && (!p[2] || p[2] == '/'))
            fatal_error("invalid home directory '%s'", home);
    check_field_text(shell);
    if (group)
        check_account_name(group);

    int lock = lock_account_database();
    bool gid_known = group != nullptr;
    uint32_t gid = gid_known ? group_to_gid_or_die(group) : 0;
    refuse_unreadable_entry(passwd_file, user, passwd_line_parser);
    if (passwd_by_name(user))
        fatal_error("%s '%s' in use", "user", user);
    // What a run killed after its addgroup left is this run's group now.
    bool group_left = !gid_known && is_leftover_group(user);
    if (group_left) {
        gid = group_by_name(user)->gr_gid;
        gid_known = true;
    } else if (!gid_known) {
        refuse_unreadable_entry(group_file, user, group_line_parser);
    }
    bool given = opts & opt_uid;
    bool system = opts & opt_system;
    uint32_t uid = given ? uint32_t(uid_option) : system ? 100 : 1000;
    uint32_t last = system ? 999 : 64999;
    if (group_left && !given && gid >= uid && gid <= last && !passwd_by_uid(gid))
        uid = gid;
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
    // The home is made before the account goes live, so that a run killed meanwhile leaves
    // no account with a half home; a home already there is handed over afterwards.
    umask(0);
    std::string home_path = home_path_of(home);
    bool home_filled = true;
    int built = opts & opt_no_home ? 0 : build_new_home(home_path, home, uid, gid, &home_filled);
    // The lines are made before any goes in, the membership in the primary group first and
    // the passwd line, which makes the account live, last.
    char *shadow_text = asprintf_or_die("!:%u:0:99999:7:::", unsigned(time(nullptr) / 86400));
    char *text = asprintf_or_die("x:%u:%u:%s:%s:%s", unsigned(uid), unsigned(gid), gecos, home, shell);
    account_changes_begin();
    bool written = (!group || (update_account_members(group_file, group, user) >= 0 &&
                               update_account_members(gshadow_file, group, user) >= 0)) &&
                   update_account_file(shadow_file, user, shadow_text) >= 0 &&
                   update_account_file(passwd_file, user, text) >= 0 && account_changes_commit() >= 0;
    account_changes_discard();
    free(shadow_text);
    free(text);
    // addgroup finds the membership made; it still has the last word on it.
    if (!written || (group && !run_addgroup(lock, user, "--", user, group))) {
        // A group left behind by a failure here is taken over by the next run.
        if (written) {
            // The passwd line, which makes the account live, goes first.
            account_changes_begin();
            bool ok = update_account_entry(passwd_file, user, nullptr, 'd') >= 0 &&
                      update_account_entry(shadow_file, user, nullptr, 'd') >= 0;
            for (const char *file : {gshadow_file, group_file})
                ok = ok && update_account_members(file, nullptr, user) >= 0;
            if (!ok || account_changes_commit() < 0)
                account_changes_discard();
        }
        if (!gid_known)
            remove_entries(user, group_file, gshadow_file);
        if (built > 0)
            remove_path(home_path.c_str(), remove_recursive | remove_force);
        return 1;
    }
    close(lock);  // passwd takes it itself

    if (!(opts & opt_no_home) && built == 0)
        hand_over_home(home_path, home, uid, gid);
    free(default_home);
    free(shell_copy);
    if (opts & opt_no_password)
        return home_filled ? 0 : 1;
    if (!home_filled) {
        // The password is still set, but the status tells of the home.
        const char *args[] = {"passwd", "--", user, nullptr};
        run_and_wait(const_cast<char **>(args));
        return 1;
    }
    execlp("passwd", "passwd", "--", user, static_cast<char *>(nullptr));
    fatal_error("can't execute passwd, you must set password manually");
}

int applet_deluser(int, char **argv)
{
    require_effective_root();
    const char *name = single_operand(argv);
    check_account_name(name);
    lock_account_database();  // held to the exit
    bool user = current_applet[3] == 'u';
    if (user)
        passwd_by_name_or_die(name);
    struct group *gr = user ? group_by_name(name) : group_by_name_or_die(name);
    char *other = nullptr;  // an account that keeps the group as its primary one
    if (gr) {
        gid_t gid = gr->gr_gid;
        struct passwd pw, *found;
        while (!other && passwd_next(&pw, shared_work_area, sizeof shared_work_area, &found) == 0)
            if (pw.pw_gid == gid && !(user && !strcmp(pw.pw_name, name)))
                other = strdup_or_die(pw.pw_name);
        if (other && !user)
            fatal_error("'%s' still has '%s' as their primary group!", other, name);
    }
    bool group_goes = gr && !other;
    // Every new copy is made before any goes in, and the passwd line goes last: a run killed
    // between two renames leaves the account, and running it again finishes the work.
    account_changes_begin();
    bool ok = true;
    for (const char *file : {gshadow_file, group_file}) {
        // A later account of this name must not inherit the groups.
        if (user)
            ok = ok && update_account_members(file, nullptr, name) >= 0;
        if (group_goes)
            ok = ok && update_account_entry(file, name, nullptr, 'd') >= 0;
    }
    if (user)
        ok = ok && update_account_entry(shadow_file, name, nullptr, 'd') >= 0 &&
             update_account_entry(passwd_file, name, nullptr, 'd') >= 0;
    if (!ok || account_changes_commit() < 0) {
        account_changes_discard();
        return 1;
    }
    if (other)
        fatal_error("'%s' still has '%s' as their primary group!", other, name);
    return 0;
}

// Longer lines are refused before anything is hashed or locked: hashing costs grow with
// the password's length.
constexpr size_t chpasswd_line_max = 8190;

int applet_chpasswd(int, char **argv)
{
    enum : uint32_t { opt_encrypted = 1, opt_md5 = 2 };
    if (getuid() != 0)
        fatal_error("permission denied (are you root?)");
    option_rules = "m--e:e--m";
    long_options_list = "encrypted\0\0e"
                        "md5\0\0m";
    uint32_t opts = parse_options(argv, "em");
    // All the input first, hashed outside the lock; then one rewrite of each file.
    std::vector<char *> names, fields;
    char *line;
    for (unsigned number = 1;; number++) {
        // Read no further than the limit: a huge line is refused at once.
        size_t len = chpasswd_line_max + 1;
        if (!(line = read_until_terminator(stdin, "\n", true, &len)))
            break;
        if (len > chpasswd_line_max)
            fatal_error("line %u: line too long", number);
        char *password = strchr(line, ':');
        if (!password)
            fatal_error("missing new password");
        *password++ = '\0';
        char *field;
        if (opts & opt_encrypted) {
            check_field_text(password);
            field = strdup_or_die(password);
        } else {
            // DES counts only 8 characters: SHA-512 by default, as the distribution's login.defs says.
            char salt[salt_buffer_size];
            make_salt_for(salt, opts & opt_md5 ? "md5" : "sha512");
            field = password_hash(password, salt, false);
        }
        wipe_string(password);
        names.push_back(line);
        fields.push_back(field);
    }
    if (names.empty())
        return 0;
    int lock = lock_account_database();
    // A line of one of these accounts that cannot be read would be rewritten from a guess
    // (a '\r' or a missing field kept): nothing changes.
    for (const char *file : {passwd_file, shadow_file}) {
        size_t which;
        if (unsigned number = unreadable_entry_line_of(file, names.data(), names.size(),
                                                        file == passwd_file ? passwd_line_parser
                                                                            : shadow_line_parser,
                                                        &which))
            fatal_error("%s: line %u: can't read the entry of '%s', nothing changed", file, number,
                        printable_copy(nullptr, names[which]));
    }
    // One pass over /etc/passwd: which accounts exist, and whose field there is "x".
    enum : char { entry_missing, entry_x, entry_other };
    std::unordered_map<std::string_view, char> passwd_field;
    for (char *name : names)
        passwd_field.emplace(name, entry_missing);
    if (FILE *stream = fopen(passwd_file, "re")) {
        std::vector<char> buffer(1 << 16);
        struct passwd pw;
        while (account_file_next_entry(passwd_line_parser, &pw, buffer.data(), buffer.size(),
                                       stream) == 0) {
            auto it = passwd_field.find(pw.pw_name);
            if (it != passwd_field.end() && it->second == entry_missing)
                it->second = strcmp(pw.pw_passwd, "x") ? entry_other : entry_x;
        }
        fclose(stream);
    }
    for (char *name : names)
        if (passwd_field[name] == entry_missing)
            fatal_error("unknown user %s", name);
    std::unique_ptr<bool[]> in_shadow(new bool[names.size()]);
    log_targets = log_to_stderr | log_to_syslog;
    account_changes_begin();
    bool ok = update_account_passwords(shadow_file, names.data(), fields.data(), names.size(),
                                       in_shadow.get()) >= 0;
    // Accounts without a shadow line keep the hash in /etc/passwd; the others get "x" there
    // where it is not already.
    std::vector<char *> passwd_names, passwd_fields;
    std::unordered_map<std::string_view, size_t> last;
    for (size_t i = 0; i < names.size(); i++)
        last[names[i]] = i;
    for (size_t i = 0; ok && i < names.size(); i++) {
        if (last[names[i]] != i)
            continue;
        if (!in_shadow[i] || passwd_field[names[i]] != entry_x) {
            passwd_names.push_back(names[i]);
            passwd_fields.push_back(in_shadow[i] ? const_cast<char *>("x") : fields[i]);
        }
    }
    if (ok && !passwd_names.empty()) {
        std::unique_ptr<bool[]> found(new bool[passwd_names.size()]);
        ok = update_account_passwords(passwd_file, passwd_names.data(), passwd_fields.data(),
                                      passwd_names.size(), found.get()) >= 0;
    }
    if (!ok || account_changes_commit() < 0) {
        account_changes_discard();
        fatal_error("an error occurred updating password for %s", names[0]);
    }
    for (char *name : names)
        info_message("Password for '%s' changed", name);
    log_targets = log_to_stderr;
    close(lock);
    for (size_t i = 0; i < names.size(); i++) {
        wipe_string(fields[i]);
        free(fields[i]);
        free(names[i]);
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
    char *passwd_field = strdup_or_die(pw->pw_passwd);

    static char shadow_buffer[1 << 16];  // a longer line would be skipped, and its hash lost
    struct spwd sp, *found = nullptr;
    const char *field = pw->pw_passwd;
    int r = shadow_by_name_r(user, &sp, shadow_buffer, sizeof shadow_buffer, &found);
    if (found && !strcmp(found->sp_namp, user)) {
        field = found->sp_pwdp;
    } else {
        // A line there that cannot be read holds the real hash: nothing is built on a guess.
        refuse_unreadable_entry(shadow_file, user, shadow_line_parser);
        if (r && r != ENOENT) {
            errno = r;
            report_error_with_errno("no record of %s in %s, using %s", user, shadow_file,
                                    passwd_file);
        }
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
    // Both files change together or not at all; /etc/passwd only when its field changes.
    account_changes_begin();
    r = update_account_file(shadow_file, user, new_field);
    if (r < 0)
        fatal_error("can't update password file %s", shadow_file);
    const char *passwd_text = r > 0 ? "x" : new_field;
    if (strcmp(passwd_field, passwd_text) && update_account_file(passwd_file, user, passwd_text) < 0) {
        account_changes_discard();
        fatal_error("can't update password file %s", passwd_file);
    }
    if (account_changes_commit() < 0)
        fatal_error("can't update password file %s", shadow_file);
    free(passwd_field);
    info_message("Password for %s changed by %s", user, myname);
    free(new_field);
    free(myname);
    return 0;
}
