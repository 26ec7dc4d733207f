// ar: list, print, extract, and add or replace members of Unix ar archives.
// The reader leaves by a long jump in the fuzz target: its frames own no destructors.
#include "archive/ar.h"
#include "archive/archive.h"
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Reads an ar archive member by member and writes new ones, with the archive handle's callbacks
// deciding what happens to a member. ar_process_archive checks the magic, then calls
// ar_read_member_header, which decodes a header, asks the filter, runs the header and data actions
// and moves to the next member. The applet picks those callbacks from its options; replacing
// reuses the reader with callbacks that copy surviving members into a temporary archive. Two
// running counts must stay exact: offset, which the reader seeks to, and ar_out_offset, whose
// parity decides the padding.
static uint64_t ar_field(const char *field, unsigned width, int base)
{
    char text[17];
    memcpy(text, field, width);
    text[width] = '\0';
    char *blank = strchr(text, ' ');
    if (blank)
        *blank = '\0';
    // Rejects an all-blank field, and a sign that a strtoull-style parser would accept.
    if (text[0] < '0' || text[0] > '9')
        fatal_error("invalid ar header");
    uint64_t v = strict_strtoull(text, nullptr, base);
    if (errno)
        fatal_error("invalid ar header");
    return v;
}

// Returns 0 after one member and 1 at the end. handle->offset is the position of the next unread
// archive byte: with a 5-byte first member it goes from 7 to 8 after the newline, 68 after the
// header and 73 after the data, where the next call finds the padding.
int ar_read_member_header(archive_handle *handle)
{
    archive_member_header *m = handle->member;
    for (;;) {
        char h[60];
        size_t r = archive_read(handle, h, 60);
        if (r > 0 && h[0] == '\n') {
            // The padding of an odd member, or the magic's newline.
            memmove(h, h + 1, r - 1);
            handle->offset++;
            r--;
            if (r == 59) {
                r += archive_read(handle, h + 59, 1);
            }
        }
        if (r == 0)
            return 1;
        if (r != 60)
            fatal_error("short read");
        handle->offset += 60;
        if (h[58] != '`' || h[59] != '\n')
            fatal_error("invalid ar header");
        uint64_t size = ar_field(h + 48, 10, 10);
        struct stat st;
        // On a regular file a size that runs past the end is refused before the member is handled.
        // The sum cannot wrap, as ten decimal digits stay far below 2^64.
        if (fstat(handle->src_fd, &st) == 0 && S_ISREG(st.st_mode) && handle->offset + size > uint64_t(st.st_size))
            fatal_error("short read");
        if (h[0] == '/') {
            if (h[1] != ' ')
                fatal_error("long filenames not supported");
            // The symbol table.
            archive_skip(handle, size);
            handle->offset += size;
            continue;
        }
        // Members are plain files whatever type bits the header claims.
        m->mode = S_IFREG | (uint32_t(ar_field(h + 40, 8, 8)) & 07777);
        m->mtime = uint32_t(ar_field(h + 16, 12, 10));
        m->uid = uint32_t(ar_field(h + 28, 6, 10));
        m->gid = uint32_t(ar_field(h + 34, 6, 10));
        m->size = size;
        m->link_target = nullptr;
        m->device = 0;
        size_t len = 0;
        // Ends the name at a blank or a slash, so "a.o/" and "a.o " both give "a.o". A 16-byte
        // name has no end mark.
        while (len < 16 && h[len] != ' ' && h[len] != '/')
            len++;
        m->name = strndup_or_die(h, len);
        if (!m->name[0] || handle->filter(handle)) {
            archive_skip_data(handle);
        } else {
            handle->action_header(m);
            handle->action_data(handle);
        }
        free(m->name);
        m->name = nullptr;
        handle->offset += size;
        // The data action may have read as much as it liked.
        if (lseek(handle->src_fd, off_t(handle->offset), SEEK_SET) < 0) {
            // On a pipe the read-ahead must be kept, and the reader relies on the actions having
            // consumed exactly size bytes.
            if (errno != ESPIPE)
                fatal_error_with_errno("seek failure");
        } else {
            archive_discard_read_ahead(handle);
        }
        return 0;
    }
}

void ar_process_archive(archive_handle *handle)
{
    char magic[7];
    size_t r = archive_read(handle, magic, 7);
    if (r != 7 || memcmp(magic, "!<arch>", 7) != 0)
        fatal_error("invalid ar magic");
    // Seven of the magic's eight bytes are read; ar_read_member_header drops the newline like
    // padding.
    handle->offset = 7;
    while (ar_read_member_header(handle) == 0) {
    }
}

void ar_write_member_header(archive_handle *handle, const char *name, uint32_t mtime, uint32_t uid, uint32_t gid,
                            uint32_t mode, uint64_t size)
{
    int fd = handle->ar_out_fd;
    // Headers start at even offsets: 8 bytes of magic, 60 of header and 5 of data make 73, so a
    // newline brings it to 74.
    if (handle->ar_out_offset & 1) {
        write_all_or_die(fd, "\n", 1);
        handle->ar_out_offset++;
    }
    if (size >= 4294967295u)
        fatal_error("'%s' is bigger than ar can handle", name);
    char h[61];
    // The columns 16, 12, 6, 6, 8, 10 and two end marks make 60 bytes. A wider value would shift
    // those after it, so ids above 99999 become 0 and the mode is cut to seven octal digits.
    snprintf(h, sizeof h, "%-16.16s%-12lu%-6u%-6u%-8o%-10llu`\n", name, static_cast<unsigned long>(mtime),
             uid > 99999 ? 0 : uid, gid > 99999 ? 0 : gid, mode & 07777777, static_cast<unsigned long long>(size));
    write_all_or_die(fd, h, 60);
    handle->ar_out_offset += 60;
}

namespace {

void ar_list_verbose(archive_member_header *m)
{
    time_t t = m->mtime;
    const char *date = ctime(&t);
    printf("%s %u/%u%7llu %.12s %.4s %s\n", mode_to_string(m->mode) + 1, m->uid, m->gid,
           static_cast<unsigned long long>(m->size), date + 4, date + 20, terminal_safe_for(m->name, stdout));
}

// The data action of a replacement. Adding the size to ar_out_offset keeps the parity right for
// the next header.
void ar_copy_member(archive_handle *handle)
{
    archive_member_header *m = handle->member;
    ar_write_member_header(handle, m->name, m->mtime, m->uid, m->gid, m->mode, m->size);
    archive_copy_exact(handle, handle->ar_out_fd, m->size, false);
    handle->ar_out_offset += m->size;
}

// The name a file gets in the archive: its last component, at most 15 characters.
const char *stored_name(const char *path, char buf[16])
{
    snprintf(buf, 16, "%.15s", path_last_component(path));
    return buf;
}

char **replace_operands;

// Returns 1, meaning skip, for a member that an operand will replace. Operands are compared in
// stored form, so "lib/averyveryverylong.o" is looked up as "averyveryverylo".
uint8_t ar_keep_unreplaced(archive_handle *handle)
{
    char buf[16];
    for (char **p = replace_operands; *p; p++)
        if (fnmatch(stored_name(*p, buf), handle->member->name, 0) == 0)
            return 1;
    return 0;
}

char *temporary_archive;

void remove_temporary_archive()
{
    if (temporary_archive)
        unlink(temporary_archive);
    free(temporary_archive);
    temporary_archive = nullptr;
}

// The new archive goes to a temporary file beside the old one and replaces it by a rename,
// so a failure at any point leaves the old archive whole.
int ar_replace(archive_handle *handle, const char *archive, char **operands)
{
    struct stat old_st;
    int old_fd = open(archive, O_RDONLY | O_CLOEXEC);
    // The umask can be read only by setting it, so it is put back at once. Neither call can fail,
    // so errno from the open still stands at the ENOENT test.
    mode_t mask = umask(0);
    umask(mask);
    mode_t mode = 0666 & ~mask;
    if (old_fd >= 0) {
        fstat_or_die(old_fd, &old_st, archive);
        mode = old_st.st_mode & 07777;
    } else if (errno != ENOENT) {
        fatal_error_with_errno("can't open '%s'", archive);
    }
    temporary_archive = asprintf_or_die("%s.XXXXXX", archive);
    handle->ar_out_fd = mkstemp_or_die(temporary_archive);
    // Set once the file exists, so a failed mkstemp removes nothing.
    fatal_cleanup_hook = remove_temporary_archive;
    if (fchmod(handle->ar_out_fd, mode) != 0)
        fatal_error_with_errno("can't change mode of '%s'", temporary_archive);
    write_all_or_die(handle->ar_out_fd, "!<arch>\n", 8);
    handle->ar_out_offset = 8;
    // An empty archive is treated like a missing one, since it would fail the magic check.
    if (old_fd >= 0 && old_st.st_size > 0) {
        handle->src_fd = old_fd;
        replace_operands = operands;
        handle->filter = ar_keep_unreplaced;
        handle->action_header = archive_ignore_header;
        handle->action_data = ar_copy_member;
        ar_process_archive(handle);
    }
    for (char **p = operands; *p; p++) {
        struct stat st;
        if (stat(*p, &st) != 0)
            fatal_error_with_errno("can't stat '%s'", *p);
        int fd = open_or_die(*p, O_RDONLY);
        char buf[16], name[17];
        snprintf(name, sizeof name, "%s/", stored_name(*p, buf));
        ar_write_member_header(handle, name, uint32_t(st.st_mtime), st.st_uid, st.st_gid, st.st_mode,
                               uint64_t(st.st_size));
        copy_fd_exact_or_die(fd, handle->ar_out_fd, st.st_size);
        handle->ar_out_offset += uint64_t(st.st_size);
        close(fd);
    }
    // Closed before the rename, so a write error reported late still leaves the old archive in
    // place.
    if (close(handle->ar_out_fd) != 0)
        fatal_error_with_errno("write error");
    rename_or_die(temporary_archive, archive);
    free(temporary_archive);
    temporary_archive = nullptr;
    fatal_cleanup_hook = nullptr;
    if (old_fd >= 0)
        close(old_fd);
    return 0;
}

// Bits follow the order of the letters given to parse_options: v is 0x1, o 0x2, c 0x4, p 0x8 and
// so on.
enum : uint32_t {
    ar_opt_verbose = 0x1,
    ar_opt_keep_time = 0x2,
    ar_opt_print = 0x8,
    ar_opt_list = 0x10,
    ar_opt_extract = 0x20,
    ar_opt_replace = 0x40,
};

}  // namespace

int applet_ar(int, char **argv)
{
    archive_handle *handle = archive_handle_new();
    option_rules = "--:-1:p:t:x:r";
    uint32_t opts = parse_options(argv, "vocptxr");
    uint32_t actions = opts & (ar_opt_print | ar_opt_list | ar_opt_extract | ar_opt_replace);
    // Non-zero when more than one action is set: p with t gives 0x18 & 0x17 = 0x10. One action or
    // none gives 0.
    if (actions & (actions - 1))
        show_applet_usage_and_exit();
    if (opts & ar_opt_list)
        handle->action_header = archive_list_name;
    if (opts & ar_opt_verbose)
        handle->action_header = ar_list_verbose;
    if (opts & ar_opt_print)
        handle->action_data = archive_extract_to_stdout;
    if (opts & ar_opt_extract)
        handle->action_data = archive_extract_to_fs;
    if (opts & ar_opt_keep_time)
        handle->flags |= AF_SET_MTIME;
    const char *archive = argv[optind];
    char **names = argv + optind + 1;
    // Branches off before the open below, because the archive to replace into need not exist yet.
    if (opts & ar_opt_replace)
        return ar_replace(handle, archive, names);
    handle->src_fd = open_or_die(archive, O_RDONLY);
    list_node **accept_tail = nullptr;
    for (char **p = names; *p; p++)
        list_append_tail(&handle->accept, &accept_tail, *p);
    // Without names the default filter stays, since archive_accept_listed skips everything on an
    // empty list.
    if (handle->accept)
        handle->filter = archive_accept_listed;
    ar_process_archive(handle);
    archive_extract_finish(handle);
    return handle->exit_status;
}
