// cpio: newc and crc archives read, newc written, and the pass-through copy of a tree.
// The reader leaves by a long jump in the fuzz target: its frames own no destructors.
#include "archive/archive.h"
#include "archive/codec.h"
#include "archive/cpio.h"
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/options.h"
#include "support/process.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Bound on the lengths of names and link targets read from an archive. It is checked before either
// length sizes an allocation, and it keeps namesize + 1 from wrapping to zero.
constexpr uint32_t cpio_name_limit = 8191;

// One hard-linked name, remembered while the archive is read. The name lies behind the struct in
// the same allocation, so one free releases both.
struct cpio_link_node {
    cpio_link_node *next;
    uint32_t inode, mode, mtime, uid, gid;
    char name[];
};

cpio_link_node *new_link_node(const archive_member_header *m, uint32_t inode)
{
    size_t len = strlen(m->name);
    auto *node = static_cast<cpio_link_node *>(malloc_or_die(sizeof(cpio_link_node) + len + 1));
    node->next = nullptr;
    node->inode = inode;
    node->mode = m->mode;
    node->mtime = m->mtime;
    node->uid = m->uid;
    node->gid = m->gid;
    memcpy(node->name, m->name, len + 1);
    return node;
}

cpio_link_node *find_inode(list_node *list, uint32_t inode)
{
    for (; list; list = list->next) {
        auto *node = static_cast<cpio_link_node *>(list->data);
        if (node->inode == inode)
            return node;
    }
    return nullptr;
}

// Keeps handle->offset in step with the stream. Alignment and the block count are computed from
// that offset, so a read that goes round this helper must add its own bytes.
void read_counted(archive_handle *handle, void *buf, size_t n)
{
    archive_read_exact(handle, buf, n);
    handle->offset += n;
}

// The data-less names of hard-linked files: links to the name that had the data, or empty
// files when none had.
void create_pending_links(archive_handle *handle)
{
    archive_member_header *m = handle->member;
    while (handle->cpio_links_pending) {
        auto *node = static_cast<cpio_link_node *>(list_pop_front(&handle->cpio_links_pending));
        m->name = node->name;
        m->mode = node->mode;
        m->mtime = node->mtime;
        m->uid = node->uid;
        m->gid = node->gid;
        m->size = 0;
        // Of three data-less names of one inode, the first finds nothing, goes out as an empty
        // file and joins the done list; the other two find it there and become links to it.
        cpio_link_node *done = find_inode(handle->cpio_links_done, node->inode);
        m->link_target = done ? done->name : nullptr;
        if (!handle->filter(handle))
            handle->action_data(handle);
        // The member merely borrows these two pointers from link nodes, so they are cleared before
        // a node is freed.
        m->name = nullptr;
        m->link_target = nullptr;
        if (done)
            free(node);
        else
            list_push_front(&handle->cpio_links_done, node);
    }
    list_free_all(handle->cpio_links_done, free);
    handle->cpio_links_done = nullptr;
}

}  // namespace

// Takes one member from header to data: the fixed 110-byte header, the name, the link bookkeeping,
// then the skip or the actions. A hard-linked name without data is set aside, still answers 0, and
// is created once the trailer or the end of input is reached. Damaged input does not return but
// leaves through fatal_error.
int cpio_read_member_header(archive_handle *handle)
{
    archive_member_header *m = handle->member;
    archive_align_offset(handle, 4);
    char header[111];
    size_t r = archive_read(handle, header, 110);
    // No bytes at all is an accepted end even without a trailer; a partial header of, say, 60
    // bytes is an error.
    if (r == 0) {
        create_pending_links(handle);
        return 1;
    }
    if (r != 110)
        fatal_error("short read");
    handle->offset += 110;
    header[110] = '\0';
    if (strncmp(header, "07070", 5) != 0 || (header[5] != '1' && header[5] != '2'))
        fatal_error("unsupported cpio format, use newc or crc");
    unsigned inode, mode, uid, gid, nlink, mtime, size, rmajor, rminor, namesize;
    // The fields after the six-byte magic are eight hex digits each. %*16c passes over the major
    // and minor number of the file system without being counted, which leaves ten conversions:
    // seven up to the size, then rmajor, rminor and namesize.
    if (sscanf(header + 6, "%8x%8x%8x%8x%8x%8x%8x%*16c%8x%8x%8x", &inode, &mode, &uid, &gid, &nlink, &mtime, &size,
               &rmajor, &rminor, &namesize) != 10 ||
        namesize > cpio_name_limit)
        fatal_error("damaged cpio file");
    // Kept in the member at once, so that a short archive leaves nothing unowned.
    m->name = static_cast<char *>(malloc_or_die(namesize + 1));
    m->name[namesize] = '\0';
    read_counted(handle, m->name, namesize);
    archive_align_offset(handle, 4);
    if (strcmp(m->name, "TRAILER!!!") == 0) {
        free(m->name);
        m->name = nullptr;
        handle->cpio_blocks = (handle->offset + 511) / 512;
        create_pending_links(handle);
        return 1;
    }
    const char *safe = strip_unsafe_prefix(m->name);
    // The kept part is moved to the front instead of being pointed at, so that m->name remains the
    // address to free. memmove allows the two ranges to overlap.
    memmove(m->name, safe, strlen(safe) + 1);
    m->mode = mode;
    m->uid = uid;
    m->gid = gid;
    m->mtime = mtime;
    m->size = size;
    m->link_target = nullptr;
    if (S_ISLNK(mode)) {
        if (size > cpio_name_limit)
            fatal_error("damaged cpio file");
        m->link_target = static_cast<char *>(malloc_or_die(size + 1));
        m->link_target[size] = '\0';
        read_counted(handle, m->link_target, size);
        // The target has already been read and counted, so the member is left with no data to skip
        // or to add to the offset below.
        m->size = 0;
    }
    bool finished = false;
    // Several names of one inode may come with the data attached to just one of them. Names of
    // size 0 wait on the pending list; a name with data goes to the done list, where the waiting
    // ones find it as their link target.
    if (S_ISREG(mode) && nlink > 1 && m->name[0]) {
        cpio_link_node *node = new_link_node(m, inode);
        if (size == 0) {
            list_push_front(&handle->cpio_links_pending, node);
            finished = true;
        } else {
            list_push_front(&handle->cpio_links_done, node);
        }
    }
    m->device = makedev(rmajor, rminor);
    if (!finished) {
        if (m->name[0] == '\0' || handle->filter(handle)) {
            archive_skip_data(handle);
        } else {
            handle->action_data(handle);
            handle->action_header(m);
        }
    }
    handle->offset += m->size;
    free(m->name);
    m->name = nullptr;
    free(m->link_target);
    m->link_target = nullptr;
    return 0;
}

// ---- writing ----

namespace {

struct cpio_group {
    struct stat st;
    list_node *names;  // in input order
};

struct cpio_writer {
    uint64_t offset;
};

// Zero bytes up to the next multiple of 4: offset 113 needs 3, offset 112 none. The outer % 4
// turns the 4 of the aligned case into 0.
void put_padding(cpio_writer *w)
{
    static const char zeros[4] = {};
    unsigned pad = unsigned((4 - w->offset % 4) % 4);
    if (pad && fwrite(zeros, 1, pad, stdout) != pad)
        stdout_error_fatal();
    w->offset += pad;
}

// Writes header and name, padding, data, padding, with w->offset counting along because the
// padding depends on it. size is passed apart from st, since a hard-linked name may have to
// announce 0 while st still holds the real size.
void write_entry(cpio_writer *w, const char *name, const struct stat *st, uint64_t size)
{
    if (size >= (uint64_t(1) << 32))
        fatal_error("'%s' is bigger than cpio can handle", terminal_safe_copy(name));
    int n = printf("070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X00000000%s%c", unsigned(st->st_ino),
                   unsigned(st->st_mode), unsigned(st->st_uid), unsigned(st->st_gid), unsigned(st->st_nlink),
                   unsigned(st->st_mtime), unsigned(size), major(st->st_dev), minor(st->st_dev),
                   major(st->st_rdev), minor(st->st_rdev), unsigned(strlen(name) + 1), name, '\0');
    if (n < 0)
        stdout_error_fatal();
    w->offset += unsigned(n);
    put_padding(w);
    if (!size)
        return;
    if (S_ISLNK(st->st_mode)) {
        char *target = readlink_alloc(name);
        if (!target)
            fatal_error_with_errno("%s", terminal_safe_copy(name));
        fputs(target, stdout);
        free(target);
    } else {
        int fd = open_or_die(name, O_RDONLY);
        // The data goes straight to descriptor 1, past the stdio buffer. Without this flush a
        // file's bytes could come out ahead of their own header.
        if (fflush(stdout) != 0)
            stdout_error_fatal();
        copy_fd_exact_or_die(fd, 1, off_t(size));
        close(fd);
    }
    w->offset += size;
    put_padding(w);
}

uint64_t data_size(const struct stat *st)
{
    return S_ISREG(st->st_mode) || S_ISLNK(st->st_mode) ? uint64_t(st->st_size) : 0;
}

}  // namespace

// Directories and files with a single link are written as their names arrive. Other names are
// gathered by device and inode and written after the input ends, followed by the trailer.
int cpio_write_newc_archive(bool nul_terminated, bool follow)
{
    cpio_writer w{};
    list_node *groups = nullptr;
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t got;
    while ((got = getdelim(&line, &capacity, nul_terminated ? '\0' : '\n', stdin)) > 0) {
        if (line[got - 1] == (nul_terminated ? '\0' : '\n'))
            line[got - 1] = '\0';
        char *name = line;
        // "./a", ".//a" and "././a" become "a", while "." stays as it is. "./" alone becomes empty
        // and is skipped below.
        while (name[0] == '.' && name[1] == '/') {
            name += 2;
            while (*name == '/')
                name++;
        }
        if (!*name)
            continue;
        struct stat st;
        if ((follow ? stat(name, &st) : lstat(name, &st)) != 0)
            fatal_error_with_errno("%s", terminal_safe_copy(name));
        if (S_ISDIR(st.st_mode) || st.st_nlink < 2) {
            write_entry(&w, name, &st, data_size(&st));
            continue;
        }
        cpio_group *group = nullptr;
        for (list_node *n = groups; n; n = n->next) {
            auto *g = static_cast<cpio_group *>(n->data);
            if (g->st.st_dev == st.st_dev && g->st.st_ino == st.st_ino)
                group = g;
        }
        if (!group) {
            group = static_cast<cpio_group *>(zalloc_or_die(sizeof(cpio_group)));
            group->st = st;
            list_append(&groups, group);
        }
        // A copy is needed because getdelim reuses the line buffer for the next name.
        list_append(&group->names, strdup_or_die(name));
    }
    free(line);
    for (list_node *n = groups; n; n = n->next) {
        auto *g = static_cast<cpio_group *>(n->data);
        // The data goes with the last name: three names of a 10-byte file get the sizes 0, 0 and
        // 10. Just that last entry opens the file.
        for (list_node *p = g->names; p; p = p->next)
            write_entry(&w, static_cast<char *>(p->data), &g->st, p->next ? 0 : data_size(&g->st));
        list_free_all(g->names, free);
    }
    list_free_all(groups, free);
    struct stat zero {};
    write_entry(&w, "TRAILER!!!", &zero, 0);
    if (fflush(stdout) != 0)
        stdout_error_fatal();
    return 0;
}

// The values follow the order of the letters in the option string below, then the long-only
// options. 0x400 belongs to H and has no constant, because the format pointer shows whether it was
// given.
enum : uint32_t {
    cpio_opt_extract = 0x1,
    cpio_opt_list = 0x2,
    cpio_opt_nul = 0x4,
    cpio_opt_replace = 0x8,
    cpio_opt_verbose = 0x10,
    cpio_opt_parents = 0x20,
    cpio_opt_mtime = 0x40,
    cpio_opt_follow = 0x80,
    cpio_opt_file = 0x100,
    cpio_opt_create = 0x200,
    cpio_opt_pass = 0x800,
    cpio_opt_quiet = 0x1000,
    cpio_opt_stdout = 0x2000,
};

int applet_cpio(int, char **argv)
{
    archive_handle *handle = archive_handle_new();
    handle->flags = AF_ONLY_NEWER;
    const char *file = nullptr;
    const char *format = nullptr;
    long_options_list = "extract\0\0i"
                        "list\0\0t"
                        "create\0\0o"
                        "format\0\1H"
                        "pass-through\0\0p"
                        "verbose\0\0v"
                        "quiet\0\0\xf0"
                        "to-stdout\0\0\xf1";
    uint32_t opts = parse_options(argv, "it0uvdmLF:oH:p", &file, &format);
    char **operands = argv + optind;
    if ((opts & cpio_opt_file) && !(opts & cpio_opt_create))
        if (open_onto_fd(0, file, O_RDONLY, 0))
            fatal_exit();
    pid_t writer = -1;
    if (opts & cpio_opt_pass) {
        if (!operands[0])
            show_applet_usage_and_exit();
        const char *dir = *operands++;
        if (opts & cpio_opt_parents)
            mkdir(dir, 0777);
        int fds[2];
        pipe_or_die(fds);
        fflush(nullptr);
        writer = fork_or_die();
        // The child writes the archive into the pipe from the starting directory. The parent
        // changes directory after the fork, so relative names from standard input still resolve
        // where the user meant them.
        if (writer == 0) {
            close(fds[0]);
            move_descriptor(fds[1], 1);
            exit_after_stdout_flush(cpio_write_newc_archive(opts & cpio_opt_nul, opts & cpio_opt_follow));
        }
        // As long as the parent held the write end as well, its own reads from the pipe would not
        // see the end of input.
        close(fds[1]);
        chdir_or_die(dir);
        move_descriptor(fds[0], 0);
        opts |= cpio_opt_extract;
    } else if (opts & cpio_opt_create) {
        if (!format || format[0] != 'n')
            show_applet_usage_and_exit();
        if (opts & cpio_opt_file)
            if (open_onto_fd(1, file, O_WRONLY | O_CREAT | O_TRUNC, 0666))
                fatal_exit();
        return cpio_write_newc_archive(opts & cpio_opt_nul, opts & cpio_opt_follow);
    }
    if (!(opts & (cpio_opt_extract | cpio_opt_list)))
        show_applet_usage_and_exit();
    if (opts & cpio_opt_list) {
        handle->action_header = archive_list_name;
        opts &= ~cpio_opt_extract;
    }
    if (opts & cpio_opt_extract)
        handle->action_data = (opts & cpio_opt_stdout) ? archive_extract_to_stdout : archive_extract_to_fs;
    if (opts & cpio_opt_replace)
        handle->flags = (handle->flags & ~AF_ONLY_NEWER) | AF_REPLACE;
    if (opts & cpio_opt_verbose) {
        if (opts & cpio_opt_list)
            handle->action_header = archive_list_verbose;
        else
            handle->action_header = archive_list_name;
    }
    if (opts & cpio_opt_parents)
        handle->flags |= AF_MAKE_PARENTS;
    if (opts & cpio_opt_mtime)
        handle->flags |= AF_SET_MTIME;
    list_node **accept_tail = nullptr;
    for (; *operands; operands++)
        list_append_tail(&handle->accept, &accept_tail, *operands);
    if (handle->accept)
        handle->filter = archive_accept_listed;
    handle->src_fd = 0;
    handle->seek = archive_seek;
    while (cpio_read_member_header(handle) == 0) {
    }
    archive_extract_finish(handle);
    if (!(opts & cpio_opt_quiet) && handle->cpio_blocks)
        fprintf(stderr, "%llu blocks\n", static_cast<unsigned long long>(handle->cpio_blocks));
    int status = handle->exit_status;
    // With pass-through, a writer that failed or was killed turns the status into 1 even if the
    // extraction itself went well.
    if (writer > 0) {
        int ws;
        if (waitpid_eintr(writer, &ws, 0) < 0 || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0)
            status = 1;
    }
    return status;
}
