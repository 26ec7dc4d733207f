// File tree helpers shared by the file tools.
#pragma once
#include <sys/types.h>

// chmod-style mode text, octal or symbolic ("u+x,g-w", "a=rX", "o=u"), applied to *mode.
// Returns 1 with *mode updated, 0 on a syntax error (*mode unchanged).
int parse_mode_spec(const char *text, mode_t *mode);

struct stat;

enum : int {
    copy_preserve = 0x1,      // times, owner and group, mode
    copy_follow = 0x2,        // stat instead of lstat everywhere
    copy_recurse = 0x4,       // into directories; special files recreated, not read
    copy_interactive = 0x10,  // ask before replacing a destination
    copy_hard_link = 0x20,
    copy_symlink = 0x40,
    copy_follow_top = 0x100,  // follow a link given as the top-level source only
};
// 0 done (or the user declined to overwrite), -1 failed; every failure is reported.
int copy_path(const char *source, const char *dest, int flags);

enum : int {
    walk_recurse = 0x1,
    walk_follow = 0x2,
    walk_follow_top = 0x4,
    walk_dir_after = 0x8,   // directory callback after the contents
    walk_quiet = 0x20,
    walk_dangling = 0x40,   // a dangling link goes to the file callback
    // Below the top, an entry that the directory listing names as anything but a directory
    // (or a link to follow) is not examined: its callback sees only st_mode's type bits.
    walk_type_only = 0x80,
};
// Callbacks return 0 failure, 1 success, or (a directory callback before the contents) 2:
// do not descend. 1 when everything succeeded.
using walk_callback = int (*)(const char *path, struct stat *st, void *data, int depth);
int walk_tree(const char *path, int flags, walk_callback file_cb, walk_callback dir_cb, void *data,
              int depth);
// The same, asking descend_cb (when not NULL) before a directory's contents are read: false
// leaves them out, also when the directory callback comes after them. While links are
// followed, both forms report a directory that is one of its own ancestors as a file system
// loop and neither visit nor enter it (the walk fails).
int walk_tree_pruned(const char *path, int flags, walk_callback file_cb, walk_callback dir_cb,
                     walk_callback descend_cb, void *data, int depth);

enum : int {
    remove_recursive = 0x4,
    remove_force = 0x8,
    remove_interactive = 0x10,
};
// 0 or -1; descends through directory descriptors and never leaves the tree it was given.
int remove_path(const char *path, int flags);

enum : int { mkdir_parents = 0x4 };
// mode -1 leaves the mode to mkdir and the umask. 0 or -1, reported.
int mkdir_with_parents(const char *path, int mode, int flags);

// An answer line on stdin whose first non-blank character is 'y' or 'Y'.
bool ask_yes_no();
bool path_is_directory(const char *path, bool follow);

// The seen-inode table: hard links, and a directory copied into itself.
const char *inode_seen_name(const struct stat *st);
void inode_remember(const struct stat *st, const char *name);
void inode_table_clear();

// "-rwsr-xr-x" and the like, in a static buffer.
const char *mode_to_string(mode_t mode);
