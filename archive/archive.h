// The archive library of tar, cpio, ar and unzip: the handle, the member header, the
// exchangeable filters and actions, and the one extraction core.
#pragma once
#include "support/strings.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>

struct archive_member_header {
    char *name;
    char *link_target;  // symbolic and hard links, else NULL
    uint64_t size;
    uint32_t uid;
    uint32_t gid;
    uint32_t mode;
    int64_t mtime;
    uint32_t mtime_nsec;
    uint8_t atime_set;  // else the access time is the modification time
    uint32_t atime_nsec;
    int64_t atime;
    uint64_t device;
    // A sparse file: (offset, length) pairs of the data pieces, in order; the rest are holes up
    // to sparse_size. size stays the bytes stored in the archive.
    const uint64_t *sparse_map;
    size_t sparse_count;
    uint64_t sparse_size;
    uint8_t owner_unknown;  // 1 uid, 2 gid: the archive's id does not fit this system's
    char uname[33];         // owner names from the archive, "" when none; a known name wins over the ids
    char gname[33];
};

// Values of pax records for the next member ('x') or every later one ('g').
struct tar_pax_values {
    uint32_t set;  // tar_pax_* bits
    uint64_t size, uid, gid;
    int64_t mtime, atime;
    uint32_t mtime_nsec, atime_nsec;
    char uname[33], gname[33];
};

struct archive_handle;
using archive_filter_fn = uint8_t (*)(archive_handle *);
using archive_header_fn = void (*)(archive_member_header *);
using archive_data_fn = void (*)(archive_handle *);
using archive_seek_fn = void (*)(int fd, uint64_t count);

struct archive_handle {
    uint32_t flags;
    int src_fd;
    archive_filter_fn filter;  // 0: process the member
    list_node *accept;
    list_node *reject;
    list_node *passed;
    archive_member_header *member;
    archive_header_fn action_header;
    archive_data_fn action_data;
    archive_seek_fn seek;
    uint64_t offset;
    uint8_t tar_zero_block_seen;
    uint8_t exit_status;  // 1 after a member was refused or could not be handled
    char *tar_long_name;
    char *tar_long_link;
    tar_pax_values tar_pax_next;
    tar_pax_values tar_pax_global;
    // GNU's pax sparse records of the next member
    char *tar_sparse_name;
    uint64_t *tar_sparse_map;  // pairs
    size_t tar_sparse_count;
    uint64_t tar_sparse_size;
    uint8_t tar_sparse_major;  // 0 for the formats 0.0 and 0.1
    uint8_t tar_sparse;        // records seen
    uint8_t tar_sparse_bad;
    char *to_command;
    char *to_command_shell;
    uint64_t cpio_blocks;
    list_node *cpio_links_pending;
    list_node *cpio_links_done;
    char *ar_out_name;
    int ar_out_fd;
    uint64_t ar_out_offset;
    // Read-ahead of src_fd: every reader and data action goes through it.
    uint8_t *in_buf;
    size_t in_pos, in_len;
};

enum : uint32_t {
    AF_SET_MTIME = 0x001,
    AF_MAKE_PARENTS = 0x002,
    AF_REPLACE = 0x004,
    AF_QUIET = 0x008,
    AF_ONLY_NEWER = 0x010,
    AF_NO_OWNER = 0x020,
    AF_NO_MODE = 0x040,
    AF_NUMERIC_OWNER = 0x080,
    AF_TRUNCATE = 0x100,
};

archive_handle *archive_handle_new();
// The last handle made: it stays reachable to the end, with all it holds.
extern archive_handle *archive_current_handle;

uint8_t archive_accept_all(archive_handle *handle);
uint8_t archive_accept_listed(archive_handle *handle);
uint8_t archive_accept_reject(archive_handle *handle);

void archive_ignore_header(archive_member_header *member);
void archive_list_name(archive_member_header *member);
void archive_list_verbose(archive_member_header *member);

void archive_skip_data(archive_handle *handle);
void archive_extract_to_stdout(archive_handle *handle);
void archive_extract_to_fs(archive_handle *handle);
void archive_extract_to_command(archive_handle *handle);
// Applies the modes and times of the directories made by archive_extract_to_fs, deepest
// first; every applet that extracts calls it once after the last member.
void archive_extract_finish(archive_handle *handle);

// Reads through the handle's read-ahead: up to n bytes (fewer only at the end), exactly n
// (else fatal "short read"), skipping, and copying exactly n bytes to dst (-1: nowhere).
size_t archive_read(archive_handle *handle, void *buf, size_t n);
void archive_read_exact(archive_handle *handle, void *buf, size_t n);
void archive_skip(archive_handle *handle, uint64_t n);
void archive_copy_exact(archive_handle *handle, int dst, uint64_t n, bool ignore_write_errors);
// Forgets the read-ahead, after the descriptor was positioned by hand.
void archive_discard_read_ahead(archive_handle *handle);

void archive_seek(int fd, uint64_t count);
void archive_seek_by_read(int fd, uint64_t count);
void archive_align_offset(archive_handle *handle, unsigned boundary);
list_node *name_list_find_match(list_node *list, const char *name);
char *read_whole_file_or_warn(const char *path, size_t *size);

// Drops leading '/', "../" and everything up to a "/../" (also a bare or trailing "..");
// the first strip of the run is reported once. Points into name.
const char *strip_unsafe_prefix(const char *name);
// The extraction core's own steps, shared with unzip. The directory descriptor of name's
// parent, resolved from the current directory without passing a symbolic link this run
// made; *last is the last component. -1 with errno (ELOOP for such a link) otherwise.
int archive_open_parent(const char *name, const char **last, bool make_parents);
// unzip's way in: lstat of a member's path, and its file written as a new copy beside it
// (never through a symbolic link, parents made, mode & 0777) that archive_commit_file renames
// over the path once the whole member arrived, and archive_drop_file removes otherwise. -1 when
// the path passes a symbolic link this run made (reported); other failures are fatal "can't open".
struct archive_new_file {
    int dirfd;         // -1 when no copy is open
    const char *last;  // points into the member's name
    char temp[40];
};
int archive_lstat(const char *name, struct stat *st);
int archive_create_file(archive_handle *handle, const char *name, uint32_t mode, archive_new_file *file);
void archive_commit_file(archive_new_file *file, const char *name);
void archive_drop_file(archive_new_file *file);
// Run state of the extraction core (links made, directories waiting), for the tests.
void archive_extract_reset();
