// unzip: lists and extracts stored and deflated members, walking the local headers and
// pairing each with its central-directory entry. Files and directories are made through the
// archive library's extraction core. Fatal errors leave by a long jump in the fuzz target:
// no frame here owns anything with a destructor.
#include "archive/unzip.h"
#include "archive/archive.h"
#include "archive/codec.h"
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/digest.h"
#include "support/io.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Walks a zip archive from its first local header to its central directory and lists, writes out
// or extracts the members asked for. applet_unzip turns the command line into an unzip_state, puts
// the archive on descriptor 3 and calls unzip_process, which loops over the records. The archive's
// file position is shared by all steps: every branch has to leave it just past the member's data,
// because the next four bytes are read as a signature. read_central_entry borrows that position
// and restores it, keeping its own cursor in cd_offset, so it must run exactly once per local
// header.
constexpr uint32_t sig_local = 0x04034b50;
constexpr uint32_t sig_central = 0x02014b50;
constexpr uint32_t sig_descriptor = 0x08074b50;

uint16_t le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t *p)
{
    // Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 would
    // not fit in an int. Bytes 50 4b 03 04 give 0x04034b50.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Filled from the local header first; read_central_entry and then read_zip64_sizes may replace the
// sizes, so csize and usize are final only after both have run.
struct zip_member {
    uint16_t flags, method, time, date;
    uint32_t crc, csize, usize;
    uint16_t name_len, extra_len;
    uint32_t file_mode, dir_mode;
};

off_t seek_or_die(int fd, off_t offset, int whence)
{
    // lseek fails on a pipe, so an archive given on standard input has to be a seekable file.
    off_t r = lseek(fd, offset, whence);
    if (r < 0)
        fatal_error_with_errno("seek failure");
    return r;
}

// The n-th central entry for the n-th local header: CRC, sizes and modes.
void read_central_entry(unzip_state *s, zip_member *m)
{
    off_t here = seek_or_die(s->fd, 0, SEEK_CUR);
    if (!s->cd_found) {
        off_t end = seek_or_die(s->fd, 0, SEEK_END);
        // Only the last 16 KiB are searched for the end record, and the first match in them is
        // taken.
        size_t len = end < 16384 ? size_t(end) : 16384;
        uint8_t tail[16384];
        seek_or_die(s->fd, end - off_t(len), SEEK_SET);
        read_exact_or_die(s->fd, tail, len);
        size_t i = 0;
        while (i + 4 <= len && memcmp(tail + i, "PK\5\6", 4) != 0)
            i++;
        // A search without a match stops at len - 3 (or at 0 for a tail under 4 bytes), so this
        // one test covers both a missing record and one cut off before its offset field, which
        // ends 20 bytes in.
        if (i + 20 > len)
            fatal_error("can't find file table");
        s->cd_offset = le32(tail + i + 16);
        s->cd_found = true;
    }
    // Reading starts after the 4-byte signature, so an index into c is the record's offset less 4:
    // the CRC at offset 16 is at c + 12.
    uint8_t c[42];
    seek_or_die(s->fd, off_t(s->cd_offset) + 4, SEEK_SET);
    read_exact_or_die(s->fd, c, 42);
    // Steps to the next entry: 46 fixed bytes, then name, extra field and comment. An 8-byte name
    // with neither of the others advances the cursor by 54.
    s->cd_offset += 46 + uint32_t(le16(c + 24)) + le16(c + 26) + le16(c + 28);
    seek_or_die(s->fd, here, SEEK_SET);
    // Flag 8 means that CRC and sizes follow the data in a descriptor. They are needed before the
    // data is read or skipped, so the central entry supplies them.
    if (m->flags & 8) {
        m->crc = le32(c + 12);
        m->csize = le32(c + 16);
        m->usize = le32(c + 20);
    }
    m->file_mode = 0666;
    m->dir_mode = 0777;
    // Host number 3 is Unix, whose entries keep the st_mode value in the upper half of the
    // external attributes; entries from other hosts keep the defaults above.
    if (c[1] == 3) {
        m->file_mode = le32(c + 34) >> 16;
        m->dir_mode = m->file_mode;
    }
}

uint64_t le64(const uint8_t *p)
{
    return le32(p) | uint64_t(le32(p + 4)) << 32;
}

// The zip64 record (tag 1) of a local header's extra field gives the sizes that the header
// marks 0xFFFFFFFF, in the order uncompressed, compressed; after a data descriptor they come
// from the central entry. True when the member has the record.
bool read_zip64_sizes(zip_member *m, const uint8_t *extra)
{
    for (size_t at = 0; at + 4 <= m->extra_len;) {
        size_t len = le16(extra + at + 2);
        // A record claiming more bytes than the field has left ends the walk, and the member then
        // counts as having no zip64 record.
        if (at + 4 + len > m->extra_len)
            break;
        if (le16(extra + at) == 1) {
            const uint8_t *v = extra + at + 4, *end = v + len;
            uint32_t *sizes[2] = {&m->usize, &m->csize};
            for (uint32_t *size : sizes) {
                // v advances only past a size that is taken: if only csize carries the marker, its
                // value is the first 8 bytes. With flag 8 neither is taken, yet the result is
                // still true, because it also decides the descriptor's length.
                if (*size != 0xFFFFFFFF || (m->flags & 8))
                    continue;
                if (end - v < 8 || le64(v) >= 0xFFFFFFFF)
                    fatal_error("zip64 member larger than 4 GiB is not supported");
                *size = uint32_t(le64(v));
                v += 8;
            }
            return true;
        }
        at += 4 + len;
    }
    return false;
}

void skip_bytes(int fd, uint64_t n)
{
    archive_seek(fd, n);
}

// Stored data is copied with its CRC checked, like deflated data. False when the length was wrong.
bool extract_data(unzip_state *s, const zip_member *m, int out)
{
    if (m->method == 0) {
        uint32_t crc = ~0u;
        uint64_t left = m->usize;
        uint8_t buf[16384];
        // Exactly usize bytes are copied, so this branch cannot end with a wrong length; its
        // failures are all fatal.
        while (left) {
            size_t want = left < sizeof buf ? size_t(left) : sizeof buf;
            read_exact_or_die(s->fd, buf, want);
            crc = crc32_update_lsb_bulk(crc, buf, want);
            write_all_or_die(out, buf, want);
            left -= want;
        }
        if (~crc != m->crc)
            fatal_error("crc error");
        return true;
    }
    off_t start = seek_or_die(s->fd, 0, SEEK_CUR);
    codec_aux aux{};
    aux.bytes_in = m->csize;
    if (inflate_raw_stream(&aux, s->fd, out) < 0)
        fatal_error("inflate error");
    if (~aux.crc32 != m->crc)
        fatal_error("crc error");
    // Unlike a bad CRC, a wrong length lets the walk go on: it sets the exit status to 1, and the
    // false result makes extract_file drop the file.
    bool whole = aux.bytes_out == m->usize;
    if (!whole) {
        report_error("bad length");
        s->status = 1;
    }
    // The next record is found from csize, not from where the inflater stopped reading, which may
    // be elsewhere.
    seek_or_die(s->fd, start + off_t(m->csize), SEEK_SET);
    return whole;
}

void print_member_line(unzip_state *s, const zip_member *m, const char *name)
{
    // DOS date and time are packed bit fields with years counted from 1980. Date 0x5A21 gives day
    // 1, month 1 and 45 + 80 = 125, printed as 25; time 0x6C40 gives 13:34.
    unsigned month = (m->date >> 5) & 15, day = m->date & 31, year = ((m->date >> 9) + 80) % 100;
    unsigned hour = m->time >> 11, minute = (m->time >> 5) & 63;
    name = terminal_safe_for(name, stdout);
    if (s->verbose) {
        // The product is taken in 64 bits because a saving above about 42 MB times 100 overflows
        // 32. Sizes 1000 and 250 give 75; an empty member gives 0 instead of dividing by zero.
        unsigned ratio = m->usize ? unsigned((uint64_t(m->usize) - m->csize) * 100 / m->usize) : 0;
        printf("%8u  Defl:N%9u%4u%%  %02u-%02u-%02u %02u:%02u  %08x  %s\n", m->usize, m->csize, ratio, month, day,
               year, hour, minute, m->crc, name);
    } else {
        printf("%9u  %02u-%02u-%02u %02u:%02u   %s\n", m->usize, month, day, year, hour, minute, name);
    }
}

// 1 replace, 0 skip; *name may be changed by the rename answer (then asked about again).
int ask_about_existing(unzip_state *s, char **name)
{
    for (;;) {
        printf("replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: ", terminal_safe_for(*name, stdout));
        fflush(stdout);
        char answer[80];
        if (!fgets(answer, sizeof answer, stdin))
            fatal_error("can't read input");
        // Only the first character counts. A blank line starts with the newline, matches no case
        // and is asked again.
        switch (answer[0]) {
        case 'y':
            return 1;
        case 'n':
            return 0;
        case 'A':
            s->overwrite_all = true;
            return 1;
        case 'N':
            s->overwrite_none = true;
            return 0;
        case 'r': {
            printf("new name: ");
            fflush(stdout);
            char line[80];
            if (!fgets(line, sizeof line, stdin))
                fatal_error("can't read input");
            strip_trailing_newline(line);
            // *name is the state's own string, so the old text is freed here and the new one
            // belongs to the state. The result 2 sends extract_file round its loop, which checks
            // the new name for an existing file as well.
            free(*name);
            *name = strdup_or_die(line);
            return 2;
        }
        default:
            printf("error: invalid response [%c]\n", answer[0]);
        }
    }
}

void extract_directory(unzip_state *s, archive_handle *handle, const zip_member *m, const char *name)
{
    struct stat st;
    // A directory already there keeps its mode; only the member's data, if it has some, is passed
    // over.
    if (archive_lstat(name, &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            fatal_error("'%s' exists but is not directory", terminal_safe_copy(name));
        skip_bytes(s->fd, m->csize);
        return;
    }
    if (s->quiet == 0)
        printf("   creating: %s\n", terminal_safe_for(name, stdout));
    archive_member_header *hm = handle->member;
    hm->name = strdup_or_die(name);
    // The mask drops the file type bits of a Unix mode, so the entry is made as a directory
    // whatever type the archive recorded.
    hm->mode = S_IFDIR | (m->dir_mode & 07777);
    hm->size = m->csize;
    hm->link_target = nullptr;
    handle->src_fd = s->fd;
    archive_extract_to_fs(handle);
    free(hm->name);
    hm->name = nullptr;
}

// A member's file until it is whole; the fatal path removes it.
archive_new_file member_in_progress = {-1, nullptr, {}};

// The hook takes no arguments, which is why the unfinished file is kept at namespace scope.
void drop_member_in_progress()
{
    archive_drop_file(&member_in_progress);
}

// Returns false when the member's data was skipped.
bool extract_file(unzip_state *s, archive_handle *handle, const zip_member *m, char **name)
{
    for (;;) {
        struct stat st;
        if (archive_lstat(*name, &st) != 0)
            break;
        // Tested before the file type, so -n skips whatever is in the way, while without it
        // anything but a regular file is fatal.
        if (s->never_overwrite || s->overwrite_none)
            return false;
        if (!S_ISREG(st.st_mode))
            fatal_error("'%s' exists but is not regular file", terminal_safe_copy(*name));
        if (s->always_overwrite || s->overwrite_all)
            break;
        int answer = ask_about_existing(s, name);
        if (answer == 0)
            return false;
        if (answer == 1)
            break;
    }
    int out = archive_create_file(handle, *name, m->file_mode, &member_in_progress);
    if (out < 0)
        return false;
    fatal_cleanup_hook = drop_member_in_progress;
    if (s->quiet == 0)
        printf("  inflating: %s\n", terminal_safe_for(*name, stdout));
    fflush(stdout);
    bool whole = extract_data(s, m, out);
    if (close(out) != 0)
        fatal_error_with_errno("write error");
    // Disarmed before the commit or drop, so that a later fatal error does not act on a file
    // already dealt with.
    fatal_cleanup_hook = nullptr;
    if (whole)
        archive_commit_file(&member_in_progress, *name);
    else
        archive_drop_file(&member_in_progress);
    // True even for a dropped file: extract_data has already moved past the data, and a second
    // skip by the caller would overshoot.
    return true;
}

}  // namespace

void unzip_process(unzip_state *s)
{
    archive_handle *handle = s->handle;
    // As large as a 16-bit extra_len can get, so the read below needs no bounds check.
    uint8_t extra[65535];
    bool zip64 = false;  // of the last member: its data descriptor holds 64-bit sizes
    for (;;) {
        uint8_t sig[4];
        read_exact_or_die(s->fd, sig, 4);
        uint32_t magic = le32(sig);
        if (magic == sig_central)
            break;
        if (magic == sig_descriptor) {
            // With the signature already read, a CRC and two sizes remain: 4 + 2 * 4 = 12 bytes,
            // or 4 + 2 * 8 = 20 for zip64.
            skip_bytes(s->fd, zip64 ? 20 : 12);
            continue;
        }
        if (magic != sig_local)
            fatal_error("invalid zip magic %08X", magic);
        uint8_t h[26];
        read_exact_or_die(s->fd, h, 26);
        zip_member m{};
        m.flags = le16(h + 2);
        m.method = le16(h + 4);
        m.time = le16(h + 6);
        m.date = le16(h + 8);
        m.crc = le32(h + 10);
        m.csize = le32(h + 14);
        m.usize = le32(h + 18);
        m.name_len = le16(h + 22);
        m.extra_len = le16(h + 24);
        if (m.method != 0 && m.method != 8)
            fatal_error("unsupported method %d", m.method);
        if (m.flags & 1)
            fatal_error("zip flag 1 (encryption) is not supported");
        // Leaves the position at the name. Name and extra field must then both be read, in that
        // order, to bring it to the data.
        read_central_entry(s, &m);
        // Kept in the state at once, so that a short archive leaves nothing unowned.
        free(s->name);
        s->name = static_cast<char *>(malloc_or_die(size_t(m.name_len) + 1));
        s->name[m.name_len] = '\0';
        read_exact_or_die(s->fd, s->name, m.name_len);
        read_exact_or_die(s->fd, extra, m.extra_len);
        zip64 = read_zip64_sizes(&m, extra);
        const char *safe = strip_unsafe_prefix(s->name);
        // Shifting the text within the buffer keeps s->name the pointer that malloc returned,
        // which free needs; memmove allows the overlap.
        memmove(s->name, safe, strlen(safe) + 1);

        // An empty name is never wanted, which also keeps the last-character test below in bounds.
        // An exclude match beats an include match, and without an include list every other name is
        // taken.
        bool wanted = s->name[0] && !name_list_find_match(s->exclude, s->name) &&
                      (!s->include || name_list_find_match(s->include, s->name));
        if (!wanted) {
            skip_bytes(s->fd, m.csize);
        } else if (s->list) {
            print_member_line(s, &m, s->name);
            s->total_usize += m.usize;
            s->total_csize += m.csize;
            skip_bytes(s->fd, m.csize);
        } else if (s->to_stdout) {
            extract_data(s, &m, s->out_fd);
        } else if (s->name[strlen(s->name) - 1] == '/') {
            extract_directory(s, handle, &m, s->name);
        } else if (!extract_file(s, handle, &m, &s->name)) {
            skip_bytes(s->fd, m.csize);
        }
        s->count++;
    }
    archive_extract_finish(handle);
    // Same condition as the heading in applet_unzip, so the two appear together or not at all.
    if (s->quiet < 2 && s->list) {
        if (s->verbose)
            printf("--------          -------  ---                            -------\n%8lu%17lu%4u%%                            %u files\n",
                   static_cast<unsigned long>(s->total_usize), static_cast<unsigned long>(s->total_csize),
                   s->total_usize ? unsigned((s->total_usize - s->total_csize) * 100 / s->total_usize) : 0u, s->count);
        else
            printf(" --------                   -------\n%9lu                   %u files\n",
                   static_cast<unsigned long>(s->total_usize), s->count);
    }
}

int applet_unzip(int argc, char **argv)
{
    static unzip_state *s;  // reachable to the end
    s = static_cast<unzip_state *>(zalloc_or_die(sizeof(unzip_state)));
    s->out_fd = 1;
    s->handle = archive_handle_new();
    // Directories only; made writable while filled, their modes under the umask.
    s->handle->flags = AF_MAKE_PARENTS | AF_NO_OWNER | AF_NO_MODE;
    const char *archive = nullptr;
    const char *dir = nullptr;
    bool excluding = false;
    int c;
    // Zero makes glibc's getopt start afresh. The leading "-" in the option string returns plain
    // words in their place as option 1.
    optind = 0;
    while ((c = getopt(argc, argv, "-d:lnopqxv")) != -1) {
        // Meaning depends on position. In "-q a.zip b -x c -d out", -q is taken before the
        // archive, b is included, c is excluded and out is the target, since -d must come last.
        if (!archive) {
            switch (c) {
            case 'l':
                s->list = true;
                break;
            case 'v':
                s->list = s->verbose = true;
                break;
            case 'n':
                s->never_overwrite = true;
                break;
            case 'o':
                s->always_overwrite = true;
                break;
            case 'p':
                s->to_stdout = true;
                // Raising quiet keeps the "Archive:" line out of the data on standard output.
                s->quiet++;
                break;
            case 'q':
                s->quiet++;
                break;
            case 1:
                archive = optarg;
                break;
            default:
                show_applet_usage_and_exit();
            }
            continue;
        }
        if (c == 1)
            list_append(excluding ? &s->exclude : &s->include, optarg);
        else if (c == 'x')
            excluding = true;
        else if (c == 'd' && optind == argc)
            dir = optarg;
        else
            show_applet_usage_and_exit();
    }
    if (!archive)
        show_applet_usage_and_exit();

    int fd;
    static const char *opened;
    opened = archive;
    if (strcmp(archive, "-") == 0) {
        fd = 0;
        // Standard input is the archive here, so no question could be answered from it; existing
        // files are skipped unless -o was given.
        if (!s->always_overwrite)
            s->never_overwrite = true;
    } else {
        fd = open(archive, O_RDONLY);
        if (fd < 0) {
            opened = asprintf_or_die("%s.zip", archive);
            fd = open(opened, O_RDONLY);
        }
        if (fd < 0) {
            // By now opened is the allocated ".zip" text, not the command-line argument, so it can
            // be freed.
            free(const_cast<char *>(opened));
            opened = asprintf_or_die("%s.ZIP", archive);
            fd = open(opened, O_RDONLY);
        }
        if (fd < 0) {
            free(const_cast<char *>(opened));
            fatal_error("can't open %s, %s.zip, %s.ZIP", archive, archive, archive);
        }
    }
    if (fd != 3) {
        dup2_or_die(fd, 3);
        if (fd != 0)
            close(fd);
    }
    s->fd = 3;
    // Done after the open, so the archive's path is relative to the starting directory and the
    // members' names to the target.
    if (dir)
        chdir_or_die(dir);
    if (s->quiet == 0)
        printf("Archive:  %s\n", opened);
    if (s->list && s->quiet < 2)
        puts(s->verbose ? " Length   Method    Size  Ratio   Date   Time   CRC-32    Name\n"
                          "--------  ------  ------- -----   ----   ----   ------    ----"
                        : "  Length     Date   Time    Name\n --------    ----   ----    ----");
    unzip_process(s);
    // Non-zero if either a member had a wrong length or the extraction core recorded a failure.
    return s->status | s->handle->exit_status;
}
