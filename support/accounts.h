// The account database: /etc/passwd, /etc/group and /etc/shadow read by our own parser,
// id and name lookups, owner texts, and the rewriter of the account files.
#pragma once
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// passwd and group are the C library's record layouts; spwd keeps 32-bit day counts on
// every build (an empty field is -1).
struct spwd {
    char *sp_namp;
    char *sp_pwdp;
    int32_t sp_lstchg;
    int32_t sp_min;
    int32_t sp_max;
    int32_t sp_warn;
    int32_t sp_inact;
    int32_t sp_expire;
    int32_t sp_flag;
};

extern const char passwd_file[];   // "/etc/passwd"
extern const char group_file[];    // "/etc/group"
extern const char shadow_file[];   // "/etc/shadow"
extern const char gshadow_file[];  // "/etc/gshadow"

// The smallest buffer the readers accept.
constexpr size_t account_buffer_min = 256;

// A line parser: splits line (NUL-terminated, at the start of buffer) in place and fills
// record; the rest of the buffer after the line may hold the group's member array.
using account_line_parser = bool (*)(void *record, char *buffer, size_t line_len, size_t size);
bool passwd_line_parser(void *record, char *buffer, size_t line_len, size_t size);
bool group_line_parser(void *record, char *buffer, size_t line_len, size_t size);
bool shadow_line_parser(void *record, char *buffer, size_t line_len, size_t size);

// 0 with the record filled; ENOENT at the end; ERANGE (errno too) for a small buffer or a
// read error. Lines longer than the buffer are skipped.
int account_file_next_entry(account_line_parser parser, void *record, char *buffer, size_t size,
                            FILE *stream);

// Reentrant lookups: 0 or an errno value; *result is the record, or NULL when not found.
int passwd_by_name_r(const char *name, struct passwd *record, char *buffer, size_t size,
                     struct passwd **result);
int passwd_by_uid_r(uid_t uid, struct passwd *record, char *buffer, size_t size,
                    struct passwd **result);
int group_by_name_r(const char *name, struct group *record, char *buffer, size_t size,
                    struct group **result);
int group_by_gid_r(gid_t gid, struct group *record, char *buffer, size_t size,
                   struct group **result);
int shadow_by_name_r(const char *name, struct spwd *record, char *buffer, size_t size,
                     struct spwd **result);
// Enumerates /etc/passwd from a stream opened on the first call.
int passwd_next(struct passwd *record, char *buffer, size_t size, struct passwd **result);

// Non-reentrant lookups: entries of any length, in buffers the next lookup of the same
// kind overwrites.
struct passwd *passwd_by_name(const char *name);
struct passwd *passwd_by_uid(uid_t uid);
struct group *group_by_name(const char *name);
struct group *group_by_gid(gid_t gid);

struct passwd *passwd_by_name_or_die(const char *name);
struct group *group_by_name_or_die(const char *name);
struct passwd *passwd_by_uid_or_die(uid_t uid);
const char *uid_to_name_or_die(uid_t uid);
uint32_t user_to_uid_or_die(const char *name);
uint32_t group_to_gid_or_die(const char *name);

const char *uid_to_name(uid_t uid);
const char *gid_to_name(gid_t gid);
// The name, or the number in unsigned_text's buffer.
const char *uid_name_or_number(uid_t uid);
const char *gid_name_or_number(gid_t gid);
uint32_t number_or_lookup(const char *text, uint32_t (*lookup)(const char *));

// Names for listings, at most 27 characters, or the number; valid until the next call.
const char *cached_user_name(uid_t uid);
const char *cached_group_name(gid_t gid);
void id_name_caches_clear();

// gid first, then the other groups listing user as a member; the caller frees it.
gid_t *groups_of_user(int *count, const char *user, gid_t gid);
int group_list_of_user(const char *user, gid_t gid, gid_t *groups, int *count);
int init_groups(const char *user, gid_t gid);

// ids[0] uid, ids[1] gid. 1, or 0 when a name is unknown.
int parse_user_group_spec(uint32_t ids[2], const char *text, bool numeric);
void parse_user_group_spec_or_die(uint32_t ids[2], const char *text);
// chown's OWNER[:GROUP] operand: only the parts the text names are stored.
void parse_owner_spec(uint32_t ids[2], const char *text);
const char *get_user_shell();

// Rewrites file through file+"+" with a backup file+"-"; the action follows current_applet's
// first letter: 'c'/'p' replace the password field, 'a' appends "name:new_text" (dropping
// any old line of that name), anything else deletes. Lines changed or added, or -1.
int update_account_file(const char *file, const char *name, const char *new_text);
// The same with the action given: 'a', 'c' or 'p' as above, 'd' deletes.
int update_account_entry(const char *file, const char *name, const char *new_text, char action);

// Password fields of many entries in one rewrite ('c' as above): names[i] gets fields[i] (the
// last of a name repeated wins) and found[i] says whether the file had it. Lines changed, or -1.
int update_account_passwords(const char *file, const char *const *names,
                             const char *const *fields, size_t count, bool *found);

// Changes of several files that take effect together: between begin and commit each rewrite
// only prepares its new copy (a file rewritten twice is changed further in that copy).
// commit puts them in place in the order they were made (0, or -1 reported); discard, or a
// failed rewrite's caller, throws them away and leaves every file as it was.
void account_changes_begin();
int account_changes_commit();
void account_changes_discard();

// A line of file keyed name that parser cannot read: the readers skip it, so a tool that acted
// on the lookup alone would take the entry for missing. Its line number, or 0.
unsigned unreadable_entry_line(const char *file, const char *name, account_line_parser parser);
// The same, fatal: "FILE: line N: can't read the entry of 'NAME', nothing changed".
void refuse_unreadable_entry(const char *file, const char *name, account_line_parser parser);
// The first such line keyed by any of names: its number and in *which the name's index, or 0.
unsigned unreadable_entry_line_of(const char *file, const char *const *names, size_t count,
                                  account_line_parser parser, size_t *which);

extern const char account_lock_file[];  // "/etc/.pwd.lock"
// Takes the lock the distribution's tools take too, waiting at most 15 s (fatal "can't lock");
// a descriptor of the lock file inherited from the caller that holds it is shared instead.
// While it is held, a leftover new copy of an account file is removed. Closing the descriptor
// (in every process that shares it) releases it.
int lock_account_database();
// Member lists of /etc/group and /etc/gshadow lines, rewritten the same way: with group,
// member is added to that group's list; without, member leaves every list (in gshadow files
// the administrators' too). Lines changed, or -1.
int update_account_members(const char *file, const char *group, const char *member);
