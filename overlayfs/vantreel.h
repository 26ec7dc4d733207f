// Internal interfaces of the vantreel daemon: shared settings, the metadata
// record store, the operation workers and hard-link emulation.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fuse.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

// Loaders answer this when the object exists but carries no record.
constexpr int NO_RECORD = -4096;
// The parser found the record damaged and deleted it (the loaders answer NO_RECORD).
constexpr int RECORD_BUSTED = -4097;
// Mode of a record that redirects one name of a hard-linked file to its node.
constexpr uint32_t REDIRECT_MODE = 0121000;
constexpr size_t RECORD_BUF = 4096;

struct hcb_record {
    char path[RECORD_BUF];
    char text[RECORD_BUF];
    char target[RECORD_BUF];
    char* target_in_text;
    uint32_t mode;
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint64_t rdev;
    int text_len;
    struct stat st;
    int fd;
};

// Process-wide settings: written by main before libfuse starts, read-only after.
extern int opt_single_thread;
extern int opt_force_records;
extern bool source_keeps_mode;
extern bool source_times_exact;
extern size_t source_name_max;
extern const char* source_dir;
extern int source_root_fd;
extern pthread_mutex_t rename_mutex;

// The source cannot hold this kind of object: EPERM from a kernel filesystem,
// ENOSYS from a FUSE one that lacks the operation.
inline bool source_refuses_kind(int err)
{
    return err == EPERM || err == ENOSYS;
}

// Diagnostics with fixed case numbers.
[[noreturn]] void critical_at(unsigned line);
void warning_at(unsigned line);

// Path mapping and the record store.
bool path_too_long_for_record(const char* path);
char* encode_forbidden_chars(const char* path);
bool name_has_raw_escaped_char(const char* name);
int escape_text_refusal(const char* path, bool maker);
bool name_is_reserved(const char* name);
bool path_is_reserved(const char* path);
const char* source_relative_path(const char* path);
bool source_path_is_sound(const char* path);
int open_internal_file(const char* rel, int flags);
int chmod_nofollow(const char* rel, mode_t mode);
DIR* open_source_dir(const char* rel, int flags);
int record_file_name(char* out, const char* path);
int record_parse_text(hcb_record* record);
int record_file_name_of(char* out, const char* path, bool is_dir);
int record_store(hcb_record* record);
int record_store_over(hcb_record* record);
int record_read_file(const char* record_path, hcb_record* record);
bool is_link_node_record_path(const char* record_path);
bool record_fields_are_defaults(const hcb_record* record, const struct stat* source);
bool record_repeats_defaults(const char* path, const hcb_record* record);
bool is_record_temp_name(const char* name);
void record_close_fd(hcb_record* record);
int record_load_locked(const char* path, hcb_record* record);
int record_attributes_of_new_file(const char* path, bool has_record, uint32_t mode, uid_t uid, gid_t gid,
                                  struct stat* out);
int record_load(const char* path, hcb_record* record);
int record_follow_link_node(hcb_record* record);
int record_load_resolved(const char* path, hcb_record* record);
int record_init_from_lower(const char* path, hcb_record* record, bool keep);
int record_delete_file(const char* record_path);
void record_remove_stale(const char* path);
void record_remove_beside(const char* path);
bool record_name_fits(const char* record_path);
bool is_link_node_data_path(const char* path);
size_t decode_forbidden_chars(char* out, const char* name);

// Attribute and data operations.
bool probe_lower_keeps_mode(const char* path);
bool lower_owned_by_uid(const char* path, uid_t uid);
int getattr_lower(const char* path, struct stat* out);
int readlink_lower(const char* path, char* buf, size_t size);
int readdir_lower(const char* path, void* buf, fuse_fill_dir_t filler);
int open_lower(const char* path, struct fuse_file_info* fi);
int truncate_lower(const char* path, off_t size);
int utimens_lower(const char* path, const struct timespec ts[2]);
int chmod_lower(const char* path, mode_t mode);
int chown_lower(const char* path, uid_t uid, gid_t gid);
int xattr_resolve(const char* path, char* out);

// Namespace operations.
int create_lower(const char* path, mode_t mode, struct fuse_file_info* fi);
int fgetattr_lower(const char* path, struct stat* out, struct fuse_file_info* fi);
int mkdir_lower(const char* path, mode_t mode);
int symlink_lower(const char* target, const char* path);
int mknod_lower(const char* path, mode_t mode, dev_t rdev);
int unlink_lower(const char* path);
int rmdir_lower(const char* path);
int rename_lower(const char* old_path, const char* new_path);

// Hard-link emulation.
int link_lower(const char* old_path, const char* new_path);
int link_emulate(const char* old_path, const char* new_path);
int link_node_release(const char* node_data_path);
int link_node_release_locked(const char* node_data_path);
void note_link_nodes();
bool link_nodes_may_move();
int hl_demote(const char* path);
int create_placeholder(const char* path);

// Repair at mount of what a killed daemon left, and the journal of a change
// whose steps the repair cannot tell apart by what it finds.
void repair_source();
constexpr int journal_paths = 5;
int journal_begin(char kind, const char* const paths[journal_paths], char* journal_path);
void journal_end(const char* journal_path);
constexpr char JOURNAL_RECORD_MOVES = 'm';   // the object's record follows it
constexpr char JOURNAL_RECORD_DROPS = 'd';   // the replaced name's record goes
constexpr char JOURNAL_DIR_REPLACES = 'D';   // a directory over an empty one

// Test builds stop the daemon dead after a named step (VANTREEL_CRASH_AT=step
// or step:N for the Nth time); release builds leave the calls out.
#ifdef VANTREEL_CRASH_POINTS
void crash_point(const char* step);
void crash_points_arm();
#else
inline void crash_point(const char*) {}
inline void crash_points_arm() {}
#endif
