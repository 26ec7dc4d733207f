/*
 * Reads and rewrites the colon-separated account files under /etc without going through libc's own
 * lookups. Reads run through find_entry, which pairs a line parser with a match function: the _r
 * functions put strings in the caller's buffer, while the plain lookups share one static record
 * per kind that the next lookup overwrites. Writes run through rewrite_account_file, which filters
 * the old file line by line into a "+" copy and renames it into place, or holds it back until
 * account_changes_commit while a batch is open. lock_account_database should come before a
 * rewrite, because create_new_copy treats leftovers differently once the lock is held.
 */
#include "support/accounts.h"
#include "support/running.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/numbers.h"
#include "support/process.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <unordered_map>

const char passwd_file[] = "/etc/passwd";
const char group_file[] = "/etc/group";
const char shadow_file[] = "/etc/shadow";
const char gshadow_file[] = "/etc/gshadow";

// ---- line parsers ----

// The text up to the next ':', terminated there; NULL when no ':' follows.
static char *next_field(char **cursor)
{
    char *start = *cursor;
    char *colon = strchr(start, ':');
    // The cursor moves only on success, so after a failure it still points at the start of the
    // unterminated field.
    if (!colon)
        return nullptr;
    *colon = '\0';
    *cursor = colon + 1;
    return start;
}

// A decimal id that must be followed by ':'.
static bool next_id_field(char **cursor, uint32_t *id)
{
    char *p = *cursor;
    // strtoull would skip blanks and accept a sign, turning "-1" into a huge value, so the first
    // character has to be a digit. This also refuses an empty field.
    if (*p < '0' || *p > '9')
        return false;
    errno = 0;
    char *end;
    unsigned long long value = strtoull(p, &end, 10);
    // 4294967295 still passes and 4294967296 does not. "100x:" fails because the number has to
    // stop exactly at the colon.
    if (errno || value > UINT32_MAX || *end != ':')
        return false;
    *id = static_cast<uint32_t>(value);
    *cursor = end + 1;
    return true;
}

// Cuts the line in place: the record's strings point into buffer, so they live as long as it does
// and change when it is reused. A false return may leave the record partly filled.
bool passwd_line_parser(void *record, char *buffer, size_t, size_t)
{
    auto *pw = static_cast<struct passwd *>(record);
    char *cursor = buffer;
    if (!(pw->pw_name = next_field(&cursor)) || !(pw->pw_passwd = next_field(&cursor)))
        return false;
    uint32_t uid, gid;
    if (!next_id_field(&cursor, &uid) || !next_id_field(&cursor, &gid))
        return false;
    pw->pw_uid = uid;
    pw->pw_gid = gid;
    if (!(pw->pw_gecos = next_field(&cursor)) || !(pw->pw_dir = next_field(&cursor)))
        return false;
    // The shell is whatever remains after the sixth colon. It may be empty, and it needs no
    // terminating colon.
    pw->pw_shell = cursor;
    return true;
}

// Needs more than the line itself: line_len tells where the free space after the text begins and
// size where it ends, because gr_mem has to live in the same buffer as the strings it points to.
bool group_line_parser(void *record, char *buffer, size_t line_len, size_t size)
{
    auto *gr = static_cast<struct group *>(record);
    char *cursor = buffer;
    uint32_t gid;
    if (!(gr->gr_name = next_field(&cursor)) || !(gr->gr_passwd = next_field(&cursor)) ||
        !next_id_field(&cursor, &gid))
        return false;
    gr->gr_gid = gid;
    size_t members = 0;
    // One more member than there are commas, so "root,bob" counts 2. An empty field has to be told
    // apart first, or it would count as one member.
    if (*cursor) {
        members = 1;
        for (const char *p = cursor; *p; p++)
            members += *p == ',';
    }
    // The member array goes after the line, aligned for pointers.
    uintptr_t start = reinterpret_cast<uintptr_t>(buffer + line_len + 1);
    // Rounds up to the next pointer boundary. With 8-byte pointers, a buffer at 0x1000 and a
    // 20-byte line, the first free byte is 0x1015 and the array starts at 0x1018.
    start = (start + alignof(char *) - 1) & ~uintptr_t(alignof(char *) - 1);
    uintptr_t end = reinterpret_cast<uintptr_t>(buffer + size);
    // The extra slot is for the closing NULL. start > end is tested first because the unsigned
    // subtraction would otherwise wrap to a huge amount of room.
    if (start > end || (end - start) / sizeof(char *) < members + 1)
        return false;
    char **list = reinterpret_cast<char **>(start);
    for (size_t i = 0; i < members; i++) {
        char *comma = strchr(cursor, ',');
        if (comma)
            *comma = '\0';
        // An empty member or one with leading white space makes the whole line unreadable, so
        // "a,,b" and "a," are both refused.
        if (!*cursor || isspace(static_cast<unsigned char>(*cursor)))
            return false;
        list[i] = cursor;
        if (!comma)
            break;
        cursor = comma + 1;
    }
    list[members] = nullptr;
    gr->gr_mem = list;
    return true;
}

// Parses the two strings and then seven numbers, where an empty number becomes -1.
// "bob:x:19000:0:99999:7:::" gives 19000, 0, 99999 and 7, then -1 for sp_inact, sp_expire and
// sp_flag.
bool shadow_line_parser(void *record, char *buffer, size_t, size_t)
{
    auto *sp = static_cast<struct spwd *>(record);
    char *cursor = buffer;
    if (!(sp->sp_namp = next_field(&cursor)) || !(sp->sp_pwdp = next_field(&cursor)))
        return false;
    int32_t *numbers[] = {&sp->sp_lstchg, &sp->sp_min,    &sp->sp_max, &sp->sp_warn,
                          &sp->sp_inact,  &sp->sp_expire, &sp->sp_flag};
    for (unsigned i = 0; i < 7; i++) {
        // The first six numbers have to end at a colon and the seventh at the end of the line, so
        // both missing and surplus fields are refused.
        char end_wanted = i == 6 ? '\0' : ':';
        if (*cursor == end_wanted) {
            *numbers[i] = -1;
        } else {
            // Shuts out the blanks and the plus sign that strtoll would accept; a minus sign stays
            // allowed.
            if (!(*cursor >= '0' && *cursor <= '9') && *cursor != '-')
                return false;
            errno = 0;
            char *end;
            long long value = strtoll(cursor, &end, 10);
            if (errno || value < INT32_MIN || value > INT32_MAX || *end != end_wanted)
                return false;
            *numbers[i] = static_cast<int32_t>(value);
            cursor = end;
        }
        // Steps over the colon. After the seventh number the cursor is on the terminating NUL and
        // has to stay there.
        if (*cursor)
            cursor++;
    }
    return true;
}

// ---- readers ----

static bool ignored_line(const char *line)
{
    // Blank lines, comments and lines that begin with white space are passed over before parsing,
    // for lookups by name and by id alike.
    unsigned char c = static_cast<unsigned char>(line[0]);
    return !c || c == '#' || c == ' ' || (c >= '\t' && c <= '\r');
}

// The name field is the text before the first ':': a line not starting with "name:" cannot
// match, and is not worth parsing.
static bool may_name(const char *line, const char *name)
{
    if (!name)
        return true;
    size_t n = strlen(name);
    // line[n] is read only after the first n bytes matched, so it can't lie beyond the line's NUL.
    // The colon test keeps "bob" from matching "bobby:".
    return !strncmp(line, name, n) && line[n] == ':';
}

// Reads into a buffer of fixed size. Returns 0 with the record filled, ENOENT at the end of the
// file, or ERANGE for a buffer below account_buffer_min or a read error. Lines the parser refuses
// are skipped and don't end the scan.
static int next_entry_named(account_line_parser parser, void *record, char *buffer, size_t size,
                            FILE *stream, const char *name)
{
    if (size < account_buffer_min) {
        errno = ERANGE;
        return ERANGE;
    }
    for (;;) {
        if (!fgets(buffer, static_cast<int>(size < INT32_MAX ? size : INT32_MAX), stream)) {
            if (ferror(stream)) {
                errno = ERANGE;
                return ERANGE;
            }
            return ENOENT;
        }
        size_t len = strlen(buffer);
        if (len == size - 1 && buffer[len - 1] != '\n') {
            // A full buffer: the line fits when it ends right here.
            int ch = getc(stream);
            // With size 1024, a line of 1023 bytes fills the buffer and still fits if a newline or
            // the end of the file comes next; getc has then consumed that newline. Otherwise the
            // rest of the line is drained, so that its tail isn't read as an entry of its own.
            if (ch != EOF && ch != '\n') {
                do
                    ch = getc(stream);
                while (ch != EOF && ch != '\n');
                continue;
            }
        }
        if (len && buffer[len - 1] == '\n')
            buffer[--len] = '\0';
        // The name test has to come before the parser, which overwrites the colons that the test
        // looks for.
        if (!ignored_line(buffer) && may_name(buffer, name) && parser(record, buffer, len, size))
            return 0;
    }
}

int account_file_next_entry(account_line_parser parser, void *record, char *buffer, size_t size,
                            FILE *stream)
{
    return next_entry_named(parser, record, buffer, size, stream, nullptr);
}

// Lines of any length: the buffer grows to hold the line and a member array for it.
static int next_entry_any_length(account_line_parser parser, void *record, char **buffer,
                                 size_t *size, FILE *stream, const char *name)
{
    // The buffer may start as NULL with size 0, as getline allows. It belongs to the caller, who
    // passes it in again for the next line and frees it when done with it.
    for (;;) {
        ssize_t n = getline(buffer, size, stream);
        if (n < 0)
            return ferror(stream) ? ERANGE : ENOENT;
        size_t len = static_cast<size_t>(n);
        if (len && (*buffer)[len - 1] == '\n')
            (*buffer)[--len] = '\0';
        if (ignored_line(*buffer) || !may_name(*buffer, name))
            continue;
        size_t commas = 0;
        for (size_t i = 0; i < len; i++)
            commas += (*buffer)[i] == ',';
        // Room for the text and its NUL, the alignment slack, and one pointer per possible member
        // plus the NULL. 20 bytes with one comma need 20 + 1 + 8 + 3 * 8 = 53 with 8-byte
        // pointers. So group_line_parser can't refuse a line here for lack of space, and a refusal
        // means bad content.
        size_t need = len + 1 + alignof(char *) + (commas + 2) * sizeof(char *);
        if (need < account_buffer_min)
            need = account_buffer_min;
        if (*size < need) {
            *buffer = static_cast<char *>(realloc_or_die(*buffer, need));
            *size = need;
        }
        if (parser(record, *buffer, len, *size))
            return 0;
    }
}

using entry_match = bool (*)(const void *record, const void *key);

// The match functions take an untyped key: a C string for the three name tests, a pointer to
// uint32_t for the two id tests. Passing the wrong kind compiles without a warning.
static bool passwd_name_is(const void *record, const void *key)
{
    return !strcmp(static_cast<const struct passwd *>(record)->pw_name, static_cast<const char *>(key));
}

static bool passwd_uid_is(const void *record, const void *key)
{
    return static_cast<const struct passwd *>(record)->pw_uid == *static_cast<const uint32_t *>(key);
}

static bool group_name_is(const void *record, const void *key)
{
    return !strcmp(static_cast<const struct group *>(record)->gr_name, static_cast<const char *>(key));
}

static bool group_gid_is(const void *record, const void *key)
{
    return static_cast<const struct group *>(record)->gr_gid == *static_cast<const uint32_t *>(key);
}

static bool shadow_name_is(const void *record, const void *key)
{
    return !strcmp(static_cast<const struct spwd *>(record)->sp_namp, static_cast<const char *>(key));
}

constexpr size_t lookup_buffer_size = 1 << 16;

// Scans path from the top for the first entry that matches key: 0 (found or not) or an
// errno value. With any_length the buffer grows; otherwise long lines are skipped.
static int find_entry(const char *path, account_line_parser parser, entry_match match,
                      const void *key, void *record, char **buffer, size_t *size, bool any_length,
                      void **result)
{
    // The key may be used as text only when the match function compares names. A new name matcher
    // left out of this list would still find its entries, but each candidate line would be parsed
    // first.
    bool by_name = match == passwd_name_is || match == group_name_is || match == shadow_name_is;
    const char *name = by_name ? static_cast<const char *>(key) : nullptr;
    *result = nullptr;
    // With any_length the size may still be 0, since next_entry_any_length allocates, so the
    // minimum applies to fixed buffers alone.
    if (!any_length && *size < account_buffer_min) {
        errno = ERANGE;
        return ERANGE;
    }
    FILE *stream = fopen(path, "re");
    if (!stream)
        return errno;
    // One read for the usual file instead of one per 4 KiB; kept for the next lookup.
    static char *stream_buffer;
    if (!stream_buffer)
        stream_buffer = static_cast<char *>(malloc_or_die(lookup_buffer_size));
    // Has to come before the first read of the stream. Since one static buffer serves every
    // lookup, two scans must not overlap; the fclose below ends its use before the function
    // returns.
    setvbuf(stream, stream_buffer, _IOFBF, lookup_buffer_size);
    int r;
    for (;;) {
        r = any_length ? next_entry_any_length(parser, record, buffer, size, stream, name)
                       : next_entry_named(parser, record, *buffer, *size, stream, name);
        if (r)
            break;
        if (match(record, key)) {
            *result = record;
            break;
        }
    }
    fclose(stream);
    // ENOENT from the readers means the end of the file, which is a plain "not found": 0 with
    // *result NULL. A file that doesn't exist has already returned its errno at the fopen above.
    return r == ENOENT ? 0 : r;
}

template <typename R>
static int find_entry_r(const char *path, account_line_parser parser, entry_match match,
                        const void *key, R *record, char *buffer, size_t size, R **result)
{
    // find_entry writes through a void **, so the result goes through a real void * before it gets
    // the record's type.
    void *found;
    int r = find_entry(path, parser, match, key, record, &buffer, &size, false, &found);
    *result = static_cast<R *>(found);
    return r;
}

// Returns 0 whether or not the name exists, so the caller has to look at *result. The strings of
// the record point into the caller's buffer. The other _r lookups follow the same contract.
int passwd_by_name_r(const char *name, struct passwd *record, char *buffer, size_t size,
                     struct passwd **result)
{
    return find_entry_r(passwd_file, passwd_line_parser, passwd_name_is, name, record, buffer, size,
                        result);
}

int passwd_by_uid_r(uid_t uid, struct passwd *record, char *buffer, size_t size,
                    struct passwd **result)
{
    // passwd_uid_is reads a uint32_t through the key pointer, so the id is copied into a variable
    // of exactly that type.
    uint32_t key = uid;
    return find_entry_r(passwd_file, passwd_line_parser, passwd_uid_is, &key, record, buffer, size,
                        result);
}

int group_by_name_r(const char *name, struct group *record, char *buffer, size_t size,
                    struct group **result)
{
    return find_entry_r(group_file, group_line_parser, group_name_is, name, record, buffer, size,
                        result);
}

int group_by_gid_r(gid_t gid, struct group *record, char *buffer, size_t size,
                   struct group **result)
{
    uint32_t key = gid;
    return find_entry_r(group_file, group_line_parser, group_gid_is, &key, record, buffer, size,
                        result);
}

int shadow_by_name_r(const char *name, struct spwd *record, char *buffer, size_t size,
                     struct spwd **result)
{
    return find_entry_r(shadow_file, shadow_line_parser, shadow_name_is, name, record, buffer, size,
                        result);
}

int passwd_next(struct passwd *record, char *buffer, size_t size, struct passwd **result)
{
    // The stream stays open between calls and is not rewound, so successive calls walk the file
    // from top to bottom and then give ENOENT with *result NULL.
    static FILE *stream;
    *result = nullptr;
    if (!stream && !(stream = fopen(passwd_file, "re")))
        return errno;
    int r = account_file_next_entry(passwd_line_parser, record, buffer, size, stream);
    if (!r)
        *result = record;
    return r;
}

// ---- non-reentrant lookups ----

struct account_static_buffers {
    // One record and one growing buffer per kind. A user lookup replaces the previous user result
    // but leaves the group result alone, and the other way round.
    struct passwd pw;
    char *pw_buffer;
    size_t pw_size;
    struct group gr;
    char *gr_buffer;
    size_t gr_size;
};
// Allocated on first use and zeroed, which gives next_entry_any_length the NULL buffers and zero
// sizes it can start from.
static account_static_buffers *statics;

static account_static_buffers *static_buffers()
{
    if (!statics)
        statics = static_cast<account_static_buffers *>(zalloc_or_die(sizeof(*statics)));
    return statics;
}

// Drops the error code: NULL stands for an absent user as well as for a file that couldn't be
// read. The result holds until the next user lookup, whose getline reuses or moves the buffer.
// find_group works the same way for groups.
static struct passwd *find_passwd(entry_match match, const void *key)
{
    account_static_buffers *s = static_buffers();
    void *found;
    find_entry(passwd_file, passwd_line_parser, match, key, &s->pw, &s->pw_buffer, &s->pw_size, true,
               &found);
    return static_cast<struct passwd *>(found);
}

static struct group *find_group(entry_match match, const void *key)
{
    account_static_buffers *s = static_buffers();
    void *found;
    find_entry(group_file, group_line_parser, match, key, &s->gr, &s->gr_buffer, &s->gr_size, true,
               &found);
    return static_cast<struct group *>(found);
}

struct passwd *passwd_by_name(const char *name)
{
    return find_passwd(passwd_name_is, name);
}

struct passwd *passwd_by_uid(uid_t uid)
{
    uint32_t key = uid;
    return find_passwd(passwd_uid_is, &key);
}

struct group *group_by_name(const char *name)
{
    return find_group(group_name_is, name);
}

struct group *group_by_gid(gid_t gid)
{
    uint32_t key = gid;
    return find_group(group_gid_is, &key);
}

// Ends the program through fatal_error when there is no such user, so callers can use the result
// without a NULL check. The other _or_die lookups rely on the same behaviour.
struct passwd *passwd_by_name_or_die(const char *name)
{
    struct passwd *pw = passwd_by_name(name);
    if (!pw)
        fatal_error("unknown user %s", name);
    return pw;
}

struct group *group_by_name_or_die(const char *name)
{
    struct group *gr = group_by_name(name);
    if (!gr)
        fatal_error("unknown group %s", name);
    return gr;
}

struct passwd *passwd_by_uid_or_die(uid_t uid)
{
    struct passwd *pw = passwd_by_uid(uid);
    if (!pw)
        fatal_error("unknown uid %u", unsigned(uid));
    return pw;
}

const char *uid_to_name_or_die(uid_t uid)
{
    return passwd_by_uid_or_die(uid)->pw_name;
}

uint32_t user_to_uid_or_die(const char *name)
{
    return passwd_by_name_or_die(name)->pw_uid;
}

uint32_t group_to_gid_or_die(const char *name)
{
    return group_by_name_or_die(name)->gr_gid;
}

// The name lies in the static user record, so a caller that needs it beyond the next user lookup
// has to copy it.
const char *uid_to_name(uid_t uid)
{
    struct passwd *pw = passwd_by_uid(uid);
    return pw ? pw->pw_name : nullptr;
}

const char *gid_to_name(gid_t gid)
{
    struct group *gr = group_by_gid(gid);
    return gr ? gr->gr_name : nullptr;
}

const char *uid_name_or_number(uid_t uid)
{
    const char *name = uid_to_name(uid);
    return name ? name : unsigned_text(uid);
}

const char *gid_name_or_number(gid_t gid)
{
    const char *name = gid_to_name(gid);
    return name ? name : unsigned_text(gid);
}

// Numbers win over names: "1000" is taken as an id even if an account has that name. The lookup
// runs only when strict_strtoul leaves errno set.
uint32_t number_or_lookup(const char *text, uint32_t (*lookup)(const char *))
{
    uint32_t value = strict_strtoul(text, nullptr, 10);
    if (!errno)
        return value;
    return lookup(text);
}

// ---- id-to-name caches ----

struct id_name_entry {
    // The text is stored inside the entry and bounded by the size of the field, terminator
    // included, so the cache holds no pointers into the static account records.
    uint32_t id;
    char name[28];
};

struct id_name_cache {
    id_name_entry *entries;
    size_t count;
};
static id_name_cache user_names, group_names;

// A linear search, then one lookup per new id. An id without an account is stored with its number
// as text, so the account file isn't scanned again for it. The returned pointer leads into the
// entries array, which a later miss may move.
static const char *cached_name(id_name_cache *cache, uint32_t id, const char *(*lookup)(uint32_t))
{
    for (size_t i = 0; i < cache->count; i++)
        if (cache->entries[i].id == id)
            return cache->entries[i].name;
    cache->entries = static_cast<id_name_entry *>(
        grow_array(cache->entries, array_shape(sizeof(id_name_entry), 2), cache->count));
    id_name_entry *entry = &cache->entries[cache->count++];
    entry->id = id;
    const char *name = lookup(id);
    // The copy is needed because the looked-up name belongs to the static record, which the next
    // lookup overwrites.
    strlcpy_bounded(entry->name, name ? name : unsigned_text(id), sizeof entry->name);
    return entry->name;
}

const char *cached_user_name(uid_t uid)
{
    return cached_name(&user_names, uid, uid_to_name);
}

const char *cached_group_name(gid_t gid)
{
    return cached_name(&group_names, gid, gid_to_name);
}

// Pointers handed out by the cached lookups are dead after this. The reset to NULL and 0 lets the
// caches fill again from nothing.
void id_name_caches_clear()
{
    free(user_names.entries);
    free(group_names.entries);
    user_names = {};
    group_names = {};
}

// ---- group lists ----

gid_t *groups_of_user(int *count, const char *user, gid_t gid)
{
    // Builds a list that the caller frees, with gid first and then the groups that name the user
    // as a member. For bob with gid 100, listed in groups 10 and 100, it is {100, 10}. If the
    // group file can't be opened the list holds gid alone.
    gid_t *list = static_cast<gid_t *>(malloc_or_die(sizeof(gid_t)));
    int n = 0;
    list[n++] = gid;
    FILE *stream = fopen(group_file, "re");
    if (stream) {
        struct group gr;
        char *buffer = nullptr;
        size_t size = 0;
        while (!next_entry_any_length(group_line_parser, &gr, &buffer, &size, stream, nullptr)) {
            // The given gid is already in the list, so its own group entry must not add it a
            // second time.
            if (gr.gr_gid == gid)
                continue;
            for (char **m = gr.gr_mem; *m; m++) {
                if (!strcmp(*m, user)) {
                    list = static_cast<gid_t *>(realloc_or_die(list, (n + 1) * sizeof(gid_t)));
                    list[n++] = gr.gr_gid;
                    // One match is enough; a user named twice in the same group would otherwise
                    // add the gid twice.
                    break;
                }
            }
        }
        free(buffer);
        fclose(stream);
    }
    *count = n;
    return list;
}

// Returns the number of groups, or -1 when the array is too small, and stores the needed count
// either way. With *count 2 and five groups it returns -1, sets *count to 5 and leaves the array
// untouched, so the caller can retry with more room.
int group_list_of_user(const char *user, gid_t gid, gid_t *groups, int *count)
{
    int n;
    gid_t *list = groups_of_user(&n, user, gid);
    int result = -1;
    if (*count >= n) {
        memcpy(groups, list, n * sizeof(gid_t));
        result = n;
    }
    *count = n;
    free(list);
    return result;
}

int init_groups(const char *user, gid_t gid)
{
    int n;
    gid_t *list = groups_of_user(&n, user, gid);
    int r = setgroups(n, list);
    // free may disturb errno, and the caller needs the value that setgroups left.
    int saved = errno;
    free(list);
    errno = saved;
    return r;
}

// ---- owner texts ----

static bool is_decimal(const char *text)
{
    strict_strtoul(text, nullptr, 10);
    return !errno;
}

// Fills ids from "user" or "user:group" and returns 1, or 0 when a part is unknown. On failure ids
// may already hold the user's values, so they mean nothing then. Without a group part, ids[1] is
// the user's login group.
int parse_user_group_spec(uint32_t ids[2], const char *text, bool numeric)
{
    char *user = strdup_or_die(text);
    char *group = strchr(user, ':');
    if (group)
        *group++ = '\0';
    int ok = 1;
    if (numeric && is_decimal(user)) {
        ids[0] = strict_strtoul(user, nullptr, 10);
        struct passwd *pw = passwd_by_uid(ids[0]);
        // A numeric id needs no account: "1234" without a passwd entry gives 1234 for both the
        // user and the group.
        ids[1] = pw ? pw->pw_gid : ids[0];
    } else if (struct passwd *pw = passwd_by_name(user)) {
        ids[0] = pw->pw_uid;
        ids[1] = pw->pw_gid;
    } else {
        ok = 0;
    }
    // An explicit group replaces the login group stored above. It is looked up only once the user
    // part is known to be good.
    if (ok && group) {
        if (numeric && is_decimal(group)) {
            ids[1] = strict_strtoul(group, nullptr, 10);
        } else if (struct group *gr = group_by_name(group)) {
            ids[1] = gr->gr_gid;
        } else {
            ok = 0;
        }
    }
    free(user);
    return ok;
}

void parse_user_group_spec_or_die(uint32_t ids[2], const char *text)
{
    if (!parse_user_group_spec(ids, text, true))
        fatal_error("unknown user/group %s", text);
}

// Sets just the ids that the text names: "bob" sets ids[0], ":wheel" sets ids[1], "bob:wheel" sets
// both. The caller has to preset both, because an unnamed one keeps its old value. An unknown name
// ends the program.
void parse_owner_spec(uint32_t ids[2], const char *text)
{
    char *copy = strdup_or_die(text);
    // The old "user.group" form, unless a ':' says where the group starts.
    char *colon = strchr(copy, ':');
    if (!colon && (colon = strchr(copy, '.')))
        *colon = ':';
    if (!colon) {
        ids[0] = number_or_lookup(copy, user_to_uid_or_die);
    } else if (colon == copy) {
        ids[1] = number_or_lookup(copy + 1, group_to_gid_or_die);
    } else {
        // "bob:" asks for bob's login group. Cutting the colon makes parse_user_group_spec see no
        // group part, where it would otherwise look up a group with an empty name.
        if (!colon[1])
            *colon = '\0';
        parse_user_group_spec_or_die(ids, copy);
    }
    free(copy);
}

// Takes SHELL first, then the shell of the real uid's account, then /bin/sh, and an empty value
// counts as missing. The result may point into the environment or the static user record, so it
// isn't the caller's to free.
const char *get_user_shell()
{
    const char *shell = getenv("SHELL");
    if (shell && *shell)
        return shell;
    struct passwd *pw = passwd_by_uid(getuid());
    if (pw && *pw->pw_shell)
        return pw->pw_shell;
    return "/bin/sh";
}

// ---- the lock ----

const char account_lock_file[] = "/etc/.pwd.lock";

// Tells create_new_copy that an existing "+" file can't belong to a live writer that respects the
// lock. It is set when the lock is taken and not cleared afterwards.
static bool account_lock_held;

// The handler does nothing but has to exist: a caught signal interrupts the waiting fcntl, while
// an ignored one would let it wait on.
static void ignore_signal(int) {}

static int set_lock(int fd, int command)
{
    // The zeroed start and length cover the whole file however long it is, and
    // open-file-description locks require l_pid to be 0.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, command, &lock);
}

// An open-file-description lock: it conflicts with the distribution's record locks, and a
// child given the descriptor shares it (adduser's addgroup runs under adduser's lock).
int lock_account_database()
{
    struct stat lock_st, st;
    if (stat(account_lock_file, &lock_st) == 0) {
        // Looks for a descriptor inherited from a parent that holds the lock. Asking again through
        // the same open file description succeeds at once, while a separate description fails as
        // long as another one holds the lock. Opening the file anew here would make a child wait
        // for its own parent.
        for (int fd = 3; fd < 256; fd++) {
            if (fstat(fd, &st) == 0 && st.st_dev == lock_st.st_dev && st.st_ino == lock_st.st_ino &&
                set_lock(fd, F_OFD_SETLK) == 0) {
                // From here on the descriptor closes on exec, so programs started later don't
                // carry the lock along.
                fcntl(fd, F_SETFD, FD_CLOEXEC);
                account_lock_held = true;
                return fd;
            }
        }
    }
    int fd = open(account_lock_file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        fatal_error_with_errno("can't lock '%s'", account_lock_file);
    signal_non_restarting(SIGALRM, ignore_signal);
    unblock_signal(SIGALRM);  // an inherited mask must not make the wait endless
    // After 15 seconds SIGALRM makes the blocked fcntl fail with EINTR, r becomes nonzero and the
    // program ends below. The handler has to be in place before the alarm is set, or the signal's
    // default action would kill the process without a message.
    alarm(15);
    int r = set_lock(fd, F_OFD_SETLKW);
    alarm(0);
    signal(SIGALRM, SIG_DFL);
    if (r)
        fatal_error("can't lock '%s'", account_lock_file);
    account_lock_held = true;
    return fd;
}

// ---- the rewriter ----

static bool valid_key_name(const char *name)
{
    // The name becomes the first field of a line, so a colon would shift the fields and a newline
    // would start another entry. Other control characters are refused too, while bytes from 128 up
    // pass. Commas pass as well, so update_account_members tests for them itself.
    if (!name || !*name)
        return false;
    for (const char *p = name; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == ':' || c < 32 || c == 127)
            return false;
    }
    return true;
}

// Remembers the first failure of the copy; the later writes are skipped.
static void put_bytes(FILE *out, const char *data, size_t len, int *error)
{
    // Callers can issue a row of writes without checking each one and look at *error once at the
    // end.
    if (*error || !len)
        return;
    if (fwrite(data, 1, len, out) != len)
        *error = errno ? errno : EIO;
}

static void put_text(FILE *out, const char *text, int *error)
{
    put_bytes(out, text, strlen(text), error);
}

// The new copy exists only while we own it: O_EXCL serialises the rewriters. Under the lock
// no other writer exists, so a regular file there is what a killed run left: it goes.
static int create_new_copy(const char *path)
{
    bool removed = false;
    for (int attempt = 1;; attempt++) {
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        struct stat st;
        // A leftover copy is removed at most once, and only under the lock. A file that is there
        // again afterwards belongs to something else, so the next round gives up with EEXIST.
        if (account_lock_held && !removed && lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
            removed = true;
            if (unlink(path) == 0 || errno == ENOENT)
                continue;
            errno = EEXIST;
        }
        // Without the lock, another rewriter may be at work, so the open is tried 30 times with
        // 0.1 seconds between tries, about 2.9 seconds in all. With the lock, waiting would gain
        // nothing.
        if (account_lock_held || attempt == 30) {
            errno = EEXIST;
            return -1;
        }
        usleep(100000);
    }
}

static void lock_stream(FILE *stream, short type, const char *path)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    // F_SETLK doesn't wait: if another process holds a record lock, the rewrite goes on after a
    // warning. A failed unlock is passed over in silence.
    if (fcntl(fileno(stream), F_SETLK, &lock) && type != F_UNLCK)
        report_error_with_errno("warning: can't lock '%s'", path);
}

// What one kind of rewrite does: edit_line writes the line's replacement (line has no '\n')
// and returns 1 when it changed it; finish may add lines at the end.
struct line_rewrite {
    // The return values are summed by rewrite_lines into the count of changes, which finish can
    // read and raise. Writes go through *error, so a callback needs no failure path of its own.
    int (*edit_line)(const line_rewrite *rw, char *line, size_t len, FILE *out, int *error);
    void (*finish)(const line_rewrite *rw, int *changed, FILE *out, int *error);
    const char *name;
    const char *text;    // the new text, or the member to add or remove
    bool shadow;
    char action;         // of update_account_entry
    const void *changes; // of update_account_passwords
};

// The line names the entry key: "key:" at its start.
static bool line_has_key(const char *line, size_t len, const char *key)
{
    // len > n guarantees that line[n] is inside the line before it is read.
    size_t n = strlen(key);
    return len > n && !memcmp(line, key, n) && line[n] == ':';
}

// Lines come from rewrite_lines, which leaves the '\n' (or the terminating NUL of a last
// line without one) in place after them: most lines go out in one write.
static void copy_line(const char *line, size_t len, FILE *out, int *error)
{
    // getline leaves a NUL after its data, so line[len] can be read even when the last line has no
    // newline. Such a line gets one here, so that an entry added by finish starts on a line of its
    // own.
    if (line[len] == '\n') {
        put_bytes(out, line, len + 1, error);
        return;
    }
    put_bytes(out, line, len, error);
    put_text(out, "\n", error);
}

// Copies in to out through the rewrite; lines changed or added.
static int rewrite_lines(const line_rewrite *rw, FILE *in, FILE *out, int *read_error,
                         int *write_error)
{
    // A write error doesn't stop the loop, since put_bytes skips the remaining writes. Both errors
    // are returned separately, and the caller throws the copy away if either is set.
    int changed = 0;
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    while ((n = getline(&line, &capacity, in)) >= 0) {
        size_t len = static_cast<size_t>(n);
        if (len && line[len - 1] == '\n')
            len--;
        changed += rw->edit_line(rw, line, len, out, write_error);
    }
    if (ferror(in))
        *read_error = errno ? errno : EIO;
    free(line);
    if (rw->finish)
        rw->finish(rw, &changed, out, write_error);
    return changed;
}

constexpr size_t stream_buffer_size = 1 << 16;

// Copies prepared by a batch, put in place together by account_changes_commit.
struct pending_copy {
    // Both paths are heap strings that the array owns until account_changes_discard frees them.
    // real is the path after symlinks, which is also the key that pending_for compares.
    char *real;
    char *copy;
};
static pending_copy *pending;
static size_t pending_count;
static bool batching;

static pending_copy *pending_for(const char *real)
{
    for (size_t i = 0; i < pending_count; i++)
        if (!strcmp(pending[i].real, real))
            return &pending[i];
    return nullptr;
}

static int rewrite_account_file(const char *file, const line_rewrite *rw)
{
    // The rename has to replace the real file. Done on a symlink's own name, it would put a
    // regular file in place of the link.
    char *real = follow_symlinks_alloc(file);
    if (!real) {
        report_error_with_errno("can't open '%s'", file);
        return -1;
    }
    // A file the batch changed already is changed further in its new copy.
    pending_copy *earlier = batching ? pending_for(real) : nullptr;
    struct stat st;
    // A system without shadow files is normal: a missing one counts as no changes, not as an
    // error.
    if (!earlier && rw->shadow && stat(real, &st) && errno == ENOENT) {
        free(real);
        return 0;
    }
    const char *source = earlier ? earlier->copy : real;
    // The first rewrite of /etc/passwd writes /etc/passwd+. A second one in the same batch reads
    // that file and writes /etc/passwd++, which then replaces /etc/passwd+. The backup name comes
    // from the real path in both cases.
    char *copy = asprintf_or_die("%s+", earlier ? earlier->copy : real);
    char *backup = asprintf_or_die("%s-", real);
    int result = -1;
    FILE *in = nullptr;
    int fd = create_new_copy(copy);
    if (fd < 0) {
        report_error_with_errno("can't create '%s'", copy);
    } else if (!(in = fopen(source, "r+e"))) {
        // Opened only now: a rewriter that waited must read what its predecessor renamed in.
        int err = errno;
        unlink(copy);
        close(fd);
        errno = err;
        if (rw->shadow && err == ENOENT)
            result = 0;
        else
            report_error_with_errno("can't open '%s'", real);
    } else {
        if (!fstat(fileno(in), &st)) {
            if (fchmod(fd, st.st_mode & 0777) || fchown(fd, st.st_uid, st.st_gid)) {
                // Ownership we cannot give keeps the copy private (0600, ours).
            }
        }
        // The backup is a hard link to the old file. The rename below swaps the name only, so the
        // link keeps the old content without a copy. Later rewrites of a batch skip this, since
        // their source is the pending copy.
        if (!earlier && ((unlink(backup) && errno != ENOENT) || link(real, backup)))
            report_error_with_errno("warning: can't create backup copy '%s'", backup);
        lock_stream(in, F_WRLCK, real);
        FILE *out = fdopen(fd, "w");
        if (!out)
            fatal_error("out of memory");
        // Whole files pass through here, often many times a run: fewer, larger transfers,
        // and buffers kept from one rewrite to the next.
        static char *stream_buffers;
        if (!stream_buffers)
            stream_buffers = static_cast<char *>(malloc_or_die(2 * stream_buffer_size));
        // Both halves of the static buffer stay in use until in and out are closed, so one rewrite
        // must not start inside another.
        setvbuf(in, stream_buffers, _IOFBF, stream_buffer_size);
        setvbuf(out, stream_buffers + stream_buffer_size, _IOFBF, stream_buffer_size);
        int read_error = 0, write_error = 0;
        int changed = rewrite_lines(rw, in, out, &read_error, &write_error);
        lock_stream(in, F_UNLCK, real);
        // Cleared so that an fclose that fails without setting errno is reported as EIO and not as
        // some earlier, unrelated error.
        errno = 0;
        int err = read_error ? read_error : write_error;
        if (!err && fflush(out))
            err = errno;
        // The data has to reach the disk before the rename; otherwise a crash could leave the real
        // name on an empty or partial file.
        if (!err && fsync(fileno(out)))
            err = errno;
        if (fclose(out) && !err)
            err = errno ? errno : EIO;
        // The pending entry stays as it is: its copy path now names the newer content.
        if (!err && earlier && rename(copy, earlier->copy))
            err = errno;
        if (!err && !earlier) {
            if (batching) {
                pending = static_cast<pending_copy *>(
                    realloc_or_die(pending, (pending_count + 1) * sizeof *pending));
                pending[pending_count++] = {real, copy};
                // The pending array owns both strings now, so the frees at the end have to see
                // NULL.
                real = copy = nullptr;
            } else if (rename(copy, real)) {
                err = errno;
            }
        }
        if (err) {
            errno = err;
            report_errno_only();
            // copy still holds its path here, since it is handed to the pending array only when
            // there was no error. The real file keeps its old content.
            unlink(copy);
        } else {
            result = changed;
        }
        fclose(in);
    }
    free(copy);
    free(backup);
    free(real);
    return result;
}

void account_changes_begin()
{
    // Throws away what an unfinished batch left, so that its copies can't be committed along with
    // the new ones.
    account_changes_discard();
    batching = true;
}

void account_changes_discard()
{
    // Also ends a committed batch. Copies that were renamed no longer exist under their old names,
    // so unlink removes just those that weren't put in place. The array itself is kept, and the
    // next batch's realloc reuses it.
    for (size_t i = 0; i < pending_count; i++) {
        unlink(pending[i].copy);
        free(pending[i].copy);
        free(pending[i].real);
    }
    pending_count = 0;
    batching = false;
}

int account_changes_commit()
{
    int result = 0;
    for (size_t i = 0; i < pending_count; i++) {
        // Files go in one by one in the order they were first changed. After a failure the
        // remaining ones are skipped and dropped, but those already renamed stay, so the commit
        // isn't atomic across files.
        if (!result && rename(pending[i].copy, pending[i].real)) {
            report_error_with_errno("can't update '%s'", pending[i].real);
            result = -1;
        }
    }
    account_changes_discard();
    return result;
}

// The line of key with text as its password field (and in shadow files the day of the change).
static void put_new_password_field(bool shadow, char *line, size_t len, size_t key_len,
                                   const char *text, FILE *out, int *error)
{
    // key_len includes the colon after the name, so old is the start of the password field and
    // rest the colon that ends it, or NULL if the line stops there.
    char *end = line + len;
    char *old = line + key_len;
    char *rest = static_cast<char *>(memchr(old, ':', end - old));
    put_bytes(out, line, key_len, error);
    put_text(out, text, error);
    if (shadow && rest) {
        char days[16];
        *unsigned_to_buf(static_cast<uint32_t>(time(nullptr) / 86400), days, sizeof days) = '\0';
        // Finds the colon after the old day so that the day is replaced and the rest kept:
        // "bob:x:19000:0:99999:7:::" becomes "bob:", the new text, ":", today's day number and
        // ":0:99999:7:::". If the line ends at the day, fourth is NULL and nothing follows.
        char *fourth = static_cast<char *>(memchr(rest + 1, ':', end - rest - 1));
        put_text(out, ":", error);
        put_text(out, days, error);
        rest = fourth;
    }
    if (rest)
        put_bytes(out, rest, end - rest, error);
    put_text(out, "\n", error);
}

// 'c'/'p': a new password field; else dropped.
static int edit_entry_line(const line_rewrite *rw, char *line, size_t len, FILE *out, int *error)
{
    if (!line_has_key(line, len, rw->name)) {
        copy_line(line, len, out, error);
        return 0;
    }
    // The line is left out and not counted. For action 'a' this matters: append_entry adds its
    // line only while the count is 0, so adding a name that exists replaces the old entry with a
    // new one at the end.
    if (rw->action != 'c' && rw->action != 'p')
        return 0;
    put_new_password_field(rw->shadow, line, len, strlen(rw->name) + 1, rw->text, out, error);
    return 1;
}

static void append_entry(const line_rewrite *rw, int *changed, FILE *out, int *error)
{
    if (*changed || rw->action != 'a')
        return;
    put_text(out, rw->name, error);
    put_text(out, ":", error);
    put_text(out, rw->text, error);
    put_text(out, "\n", error);
    *changed = 1;
}

int update_account_file(const char *file, const char *name, const char *new_text)
{
    // The action comes from the first letter of current_applet, so a caller under another name has
    // to use update_account_entry and state it.
    return update_account_entry(file, name, new_text, current_applet[0]);
}

int update_account_entry(const char *file, const char *name, const char *new_text, char action)
{
    if (!new_text)
        new_text = "";
    // A newline in the text would split the entry in two, the second half being an entry of its
    // own. The check runs before any file is opened.
    if (!valid_key_name(name) || strchr(new_text, '\n')) {
        errno = EINVAL;
        report_error_with_errno("can't update '%s'", file);
        return -1;
    }
    line_rewrite rw = {edit_entry_line, append_entry, name, new_text, strstr(file, "shadow") != nullptr,
                       action, nullptr};
    return rewrite_account_file(file, &rw);
}

// The entries of one many-password rewrite, by name; found is set for each one met.
struct password_changes {
    // The keys are views into the caller's names and the values index fields and found, so all
    // three arrays have to stay in place until the rewrite returns.
    std::unordered_map<std::string_view, size_t> index;
    const char *const *fields;
    bool *found;
};

static int edit_password_line(const line_rewrite *rw, char *line, size_t len, FILE *out, int *error)
{
    auto *changes = static_cast<const password_changes *>(rw->changes);
    const char *colon = static_cast<const char *>(memchr(line, ':', len));
    // One hash lookup per line, so a single pass over the file serves any number of names. A line
    // without a colon has no name and is copied as it is.
    auto it = colon ? changes->index.find(std::string_view(line, colon - line)) : changes->index.end();
    if (it == changes->index.end()) {
        copy_line(line, len, out, error);
        return 0;
    }
    changes->found[it->second] = true;
    put_new_password_field(rw->shadow, line, len, colon - line + 1, changes->fields[it->second],
                           out, error);
    return 1;
}

int update_account_passwords(const char *file, const char *const *names,
                             const char *const *fields, size_t count, bool *found)
{
    // Replaces many password fields in one rewrite and returns the number of lines changed, or -1.
    // Names that the file lacks keep found false and nothing is added for them. If a name is given
    // twice, found is set for the last one alone.
    password_changes changes = {{}, fields, found};
    changes.index.reserve(count);
    for (size_t i = 0; i < count; i++) {
        if (!valid_key_name(names[i]) || strchr(fields[i], '\n')) {
            errno = EINVAL;
            report_error_with_errno("can't update '%s'", file);
            return -1;
        }
        changes.index[names[i]] = i;  // the last one of a name wins
        found[i] = false;
    }
    line_rewrite rw = {edit_password_line, nullptr, nullptr, nullptr,
                       strstr(file, "shadow") != nullptr, 'c', &changes};
    return rewrite_account_file(file, &rw);
}

// Returns the number, from 1, of the first line that starts with one of the names but that the
// parser refuses. 0 means that there is none or that the file can't be opened. The file is only
// read.
unsigned unreadable_entry_line_of(const char *file, const char *const *names, size_t count,
                                  account_line_parser parser, size_t *which)
{
    FILE *stream = fopen(file, "re");
    if (!stream)
        return 0;
    std::unordered_map<std::string_view, size_t> index;
    index.reserve(count);
    for (size_t i = count; i-- > 0;)
        index[names[i]] = i;  // the first one of a name is reported
    char *line = nullptr, *work = nullptr;
    size_t capacity = 0, work_size = 0;
    unsigned number = 0, found = 0;
    ssize_t n;
    while (!found && (n = getline(&line, &capacity, stream)) >= 0) {
        number++;
        size_t len = static_cast<size_t>(n);
        if (len && line[len - 1] == '\n')
            line[--len] = '\0';
        const char *colon = static_cast<const char *>(memchr(line, ':', len));
        if (ignored_line(line) || !colon)
            continue;
        auto it = index.find(std::string_view(line, colon - line));
        if (it == index.end())
            continue;
        // A line of len bytes has at most len + 1 members, so with the closing NULL len + 2
        // pointers are enough. The parser then can't fail for lack of room, and a refusal is down
        // to the content.
        size_t need = len + 1 + alignof(char *) + (len + 2) * sizeof(char *);
        if (work_size < need)
            work = static_cast<char *>(realloc_or_die(work, work_size = need));
        memcpy(work, line, len + 1);
        // The parser fills whichever record type belongs to it; the result is thrown away, since
        // only success or failure counts here.
        union {
            struct passwd pw;
            struct group gr;
            struct spwd sp;
        } record;
        if (!parser(&record, work, len, work_size)) {
            found = number;
            if (which)
                *which = it->second;
        }
    }
    free(line);
    free(work);
    fclose(stream);
    return found;
}

unsigned unreadable_entry_line(const char *file, const char *name, account_line_parser parser)
{
    return unreadable_entry_line_of(file, &name, 1, parser, nullptr);
}

void refuse_unreadable_entry(const char *file, const char *name, account_line_parser parser)
{
    // Lookups skip a line they can't parse, so its entry looks absent, while the rewriters match
    // the raw text and would still replace or drop it. Checking first stops the program before
    // that happens.
    if (unsigned line = unreadable_entry_line(file, name, parser))
        fatal_error("%s: line %u: can't read the entry of '%s', nothing changed", file, line, name);
}

// Where the n-th ':'-separated field (from 0) of a line starts, or NULL.
static char *field_start(char *line, char *end, int n)
{
    // Skips n colons: field 3 of "wheel:x:10:root,bob" starts at "root". For an empty last field
    // the result equals end, which is a valid empty range and not a failure.
    for (; n > 0; n--) {
        char *colon = static_cast<char *>(memchr(line, ':', end - line));
        if (!colon)
            return nullptr;
        line = colon + 1;
    }
    return line;
}

// Writes the comma list [from, to) without member; true when member was in it.
static bool put_list_without(const char *from, const char *to, const char *member, FILE *out,
                             int *error)
{
    size_t member_len = strlen(member);
    bool found = false, first = true;
    while (from < to) {
        const char *comma = static_cast<const char *>(memchr(from, ',', to - from));
        const char *item_end = comma ? comma : to;
        // Whole items are compared, length first, so removing "bob" leaves "bobby" alone.
        if (size_t(item_end - from) == member_len && !memcmp(from, member, member_len)) {
            found = true;
        } else {
            // The comma goes in front of each kept item but the first, so "a,b,c" without a gives
            // "b,c" and without c gives "a,b", with no stray comma at either end.
            if (!first)
                put_text(out, ",", error);
            put_bytes(out, from, item_end - from, error);
            first = false;
        }
        from = comma ? comma + 1 : to;
    }
    return found;
}

static bool list_has(const char *from, const char *to, const char *member)
{
    size_t member_len = strlen(member);
    while (from < to) {
        const char *comma = static_cast<const char *>(memchr(from, ',', to - from));
        const char *item_end = comma ? comma : to;
        if (size_t(item_end - from) == member_len && !memcmp(from, member, member_len))
            return true;
        from = comma ? comma + 1 : to;
    }
    return false;
}

// The member list is the fourth field of group and gshadow lines; gshadow's third field
// lists the group's administrators.
static int edit_member_line(const line_rewrite *rw, char *line, size_t len, FILE *out, int *error)
{
    char *end = line + len;
    char *members = field_start(line, end, 3);
    // With a group name the member is added to that group; without one the member is removed from
    // whichever groups list it. A line with too few fields, or one that already is as wanted, is
    // copied and not counted.
    if (rw->name) {
        if (!members || !line_has_key(line, len, rw->name) || list_has(members, end, rw->text)) {
            copy_line(line, len, out, error);
            return 0;
        }
        put_bytes(out, line, len, error);
        // The comma is needed only after an existing member: "wheel:x:10:" becomes
        // "wheel:x:10:bob" and "wheel:x:10:root" becomes "wheel:x:10:root,bob".
        put_text(out, members < end ? "," : "", error);
        put_text(out, rw->text, error);
        put_text(out, "\n", error);
        return 1;
    }
    char *admins = rw->shadow ? field_start(line, end, 2) : nullptr;
    // members - 1 is the colon before the member list, so it ends the administrators' field. A
    // user listed only as administrator also makes the line change.
    if (!members || !(list_has(members, end, rw->text) ||
                      (admins && list_has(admins, members - 1, rw->text)))) {
        copy_line(line, len, out, error);
        return 0;
    }
    // Copies the line up to the first list that may change, colon included. For gshadow both lists
    // are then rebuilt with the colon between them put back.
    char *head_end = admins ? admins : members;
    put_bytes(out, line, head_end - line, error);
    if (admins) {
        put_list_without(admins, members - 1, rw->text, out, error);
        put_text(out, ":", error);
    }
    put_list_without(members, end, rw->text, out, error);
    put_text(out, "\n", error);
    return 1;
}

int update_account_members(const char *file, const char *group, const char *member)
{
    // A NULL group is allowed and means removal everywhere, but the member has to be valid in both
    // modes. A comma in it would read back as two members.
    if ((group && !valid_key_name(group)) || !valid_key_name(member) || strchr(member, ',')) {
        errno = EINVAL;
        report_error_with_errno("can't update '%s'", file);
        return -1;
    }
    line_rewrite rw = {edit_member_line, nullptr, group, member, strstr(file, "shadow") != nullptr, 0,
                       nullptr};
    return rewrite_account_file(file, &rw);
}
