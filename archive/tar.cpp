// tar: ustar with the GNU long-name records and base-256 numbers; pax headers with the
// records GNU tar and pax write for a member.
// The reader leaves by a long jump in the fuzz target: its frames own no destructors.
#include "archive/archive.h"
#include "archive/tar.h"
#include "framework/applet.h"
#include "support/accounts.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "support/io.h"
#include "support/options.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The fields are plain char arrays, so the struct has no gaps and a 512-byte block is read
// straight into it or written straight from it. A text or number that fills its field has no
// ending NUL, so code that reads a field has to bound itself by the field's width.
struct tar_header {
    char name[100];
    char mode[8];
    char uid[8];
    char gid[8];
    char size[12];
    char mtime[12];
    char chksum[8];
    char typeflag;
    char linkname[100];
    char magic[8];
    char uname[32];
    char gname[32];
    char devmajor[8];
    char devminor[8];
    char prefix[155];
    char padding[12];
};
static_assert(sizeof(tar_header) == 512);

// 1,048,575 bytes. A long-name or pax record above this is skipped with a warning instead of being
// held in memory, which also keeps the size-plus-one allocation in the reader from wrapping.
constexpr uint64_t extended_header_limit = 0xFFFFF;

}  // namespace

// Bytes 148 to 155 are the checksum field itself and count as eight blanks, so the result is the
// same before and after that field is filled in. The sum starts at 8 * 32 = 256, which is also
// what an all-zero block gives. Bytes are added unsigned, so a name with bytes above 0x7f sums the
// same on every platform.
unsigned tar_header_checksum(const void *block)
{
    const auto *b = static_cast<const unsigned char *>(block);
    unsigned sum = 8 * ' ';
    for (unsigned i = 0; i < 512; i++)
        if (i < 148 || i >= 156)
            sum += b[i];
    return sum;
}

// Octal is tried first. A base-256 field starts with a byte of 0x80 or more, which is no octal
// digit, so strtoull stops there at once and the binary branch takes over. An empty field parses
// as 0. The local copy limits width to 12 and gives an ending NUL to fields that are filled to the
// last byte.
bool tar_parse_number(const char *field, unsigned width, uint64_t *value)
{
    char text[13];
    memcpy(text, field, width);
    text[width] = '\0';
    char *end;
    errno = 0;
    uint64_t v = strtoull(text, &end, 8);
    if (*end == '\0' || *end == ' ') {
        *value = v;
        return true;
    }
    auto first = static_cast<unsigned char>(field[0]);
    if (!(first & 0x80))
        return false;
    // Base-256: the remaining 7 bits of the first byte are two's complement.
    v = (first & 0x40) ? (~uint64_t(0) << 6) | (first & 0x3f) : (first & 0x3f);
    // The bytes follow in big-endian order. With a first byte of 0x80 v starts at 0; with 0xff it
    // starts as all ones and stays so over further 0xff bytes, which gives -1 once the caller
    // casts to a signed type.
    for (unsigned i = 1; i < width; i++)
        v = v << 8 | static_cast<unsigned char>(field[i]);
    *value = v;
    return true;
}

// Zero-padded octal of the full width comes first, and its leading zero is dropped to leave room
// for a NUL: 0644 in 8 bytes prints as "00000644" and is stored as "0000644". A value that needs
// all the digits is stored without a NUL, such as 8 GiB in a 12-byte size field.
void tar_format_number(char *field, unsigned width, uint64_t value)
{
    char text[32];
    snprintf(text, sizeof text, "%0*llo", int(width), static_cast<unsigned long long>(value));
    size_t len = strlen(text);
    if (len > width) {
        // Does not fit the digits: big-endian binary with the top bit of the first byte set.
        memset(field, 0, width);
        // Byte 0 is left out of the loop because it holds only the marker. An id of 16777216 needs
        // nine octal digits, so in 8 bytes it becomes 0x80, three zero bytes, 0x01 and three zero
        // bytes.
        for (unsigned i = width; i-- > 1 && value; value >>= 8)
            field[i] = char(value & 0xff);
        field[0] = char(0x80);
        return;
    }
    const char *digits = text[0] == '0' ? text + 1 : text;
    memset(field, 0, width);
    memcpy(field, digits, strlen(digits));
}

void tar_format_time(char *field, unsigned width, int64_t value)
{
    // Octal while width-1 digits hold it; else base-256 in two's complement, as GNU tar writes.
    if (value >= 0 && uint64_t(value) < uint64_t(1) << (3 * (width - 1))) {
        tar_format_number(field, width, uint64_t(value));
        return;
    }
    // The fill is the sign extension for the bytes in front of the low eight, so width must be at
    // least 8. In a 12-byte field -1 becomes twelve 0xff bytes, which tar_parse_number turns back
    // into -1.
    memset(field, value < 0 ? 0xff : 0, width);
    uint64_t v = uint64_t(value);
    for (unsigned i = width; i-- > width - 8;) {
        field[i] = char(v & 0xff);
        v >>= 8;
    }
    field[0] = char(field[0] | 0x80);
}

// For fields the reader can't do without: a bad number ends the program, so callers need no error
// path.
static uint64_t header_number(const char *field, unsigned width)
{
    uint64_t v;
    if (!tar_parse_number(field, width, &v))
        fatal_error("corrupted octal value in tar header");
    return v;
}

// Copies a field that may lack its NUL. The caller owns the result.
static char *field_string(const char *field, size_t width)
{
    return strndup_or_die(field, strnlen(field, width));
}

// Bits of tar_pax_values::set. They tell a record that was given from one that was absent, since 0
// is a valid id, size or time.
enum : uint32_t {
    tar_pax_size = 0x1,
    tar_pax_uid = 0x2,
    tar_pax_gid = 0x4,
    tar_pax_mtime = 0x8,
    tar_pax_atime = 0x10,
    tar_pax_uname = 0x20,
    tar_pax_gname = 0x40,
};

// The first character must be a digit because strtoull would also take leading blanks and a sign,
// and would wrap "-1" round to a huge number. An empty value, trailing text and overflow fail as
// well, and *value is then left untouched.
static bool pax_decimal(const char *text, uint64_t *value)
{
    if (*text < '0' || *text > '9')
        return false;
    char *stop;
    errno = 0;
    unsigned long long n = strtoull(text, &stop, 10);
    if (errno || *stop)
        return false;
    *value = n;
    return true;
}

// "[-]seconds[.fraction]": the fraction is kept to the nanosecond, a negative time counts down.
static bool pax_time(const char *text, int64_t *sec, uint32_t *nsec)
{
    bool negative = *text == '-';
    const char *p = text + negative;
    uint64_t whole = 0;
    if (*p < '0' || *p > '9')
        return false;
    for (; *p >= '0' && *p <= '9'; p++) {
        // The bound leaves room for one more digit, so whole stays within INT64_MAX and can be
        // negated below without overflow.
        if (whole > (uint64_t(INT64_MAX) - 9) / 10)
            return false;
        whole = whole * 10 + uint64_t(*p - '0');
    }
    uint32_t frac = 0;
    if (*p == '.') {
        p++;
        // The first digit is worth 100,000,000 ns. After nine digits scale has become 0, so
        // further digits are accepted but add nothing.
        uint32_t scale = 100000000;
        for (; *p >= '0' && *p <= '9'; p++, scale /= 10)
            frac += uint32_t(*p - '0') * scale;
    }
    if (*p)
        return false;
    // The nanoseconds must count forward from sec, so a negative fraction borrows a second:
    // "-1.25" gives sec -2 and nsec 750000000.
    if (negative && frac) {
        *sec = -int64_t(whole) - 1;
        *nsec = 1000000000 - frac;
    } else {
        *sec = negative ? -int64_t(whole) : int64_t(whole);
        *nsec = frac;
    }
    return true;
}

// into must hold 33 bytes: up to 32 characters and the NUL.
static void pax_name(char *into, const char *value)
{
    size_t n = strlen(value);
    // A name longer than any account name can match none: the ids decide.
    if (n >= 33)
        n = 0;
    memcpy(into, value, n);
    into[n] = '\0';
}

// The map is a flat array of pairs, offset at 2 * i and length at 2 * i + 1. An offset opens a new
// piece with length 0, and a length then fills in the latest piece, so the order of the calls
// decides which piece a length belongs to.
static void sparse_piece(archive_handle *h, uint64_t value, bool offset)
{
    if (offset) {
        h->tar_sparse_map = static_cast<uint64_t *>(
            grow_array(h->tar_sparse_map, array_shape(2 * sizeof(uint64_t), 16), h->tar_sparse_count));
        h->tar_sparse_map[2 * h->tar_sparse_count] = value;
        h->tar_sparse_map[2 * h->tar_sparse_count + 1] = 0;
        h->tar_sparse_count++;
    } else if (h->tar_sparse_count) {
        h->tar_sparse_map[2 * h->tar_sparse_count - 1] = value;
    } else {
        h->tar_sparse_bad = 1;  // a length before any offset
    }
}

// GNU's sparse records: 0.0 pairs of offset= and numbytes=, 0.1 a map= list, 1.0 the map in
// the data; size= (0.x) or realsize= (1.0) the file's size, name= its real name.
static void sparse_record(archive_handle *h, const char *key, size_t key_len, const char *value)
{
    auto key_is = [&](const char *k) { return strlen(k) == key_len && memcmp(key, k, key_len) == 0; };
    uint64_t n = 0;
    // Any GNU.sparse record marks the member as sparse, even one whose key is not handled below.
    // Errors are only noted in tar_sparse_bad, because the member they belong to is not known
    // until its own header is read.
    h->tar_sparse = 1;
    if (key_is("name")) {
        free(h->tar_sparse_name);
        h->tar_sparse_name = strdup_or_die(value);
    } else if (key_is("size") || key_is("realsize")) {
        if (!pax_decimal(value, &h->tar_sparse_size))
            h->tar_sparse_bad = 1;
    } else if (key_is("major")) {
        if (!pax_decimal(value, &n) || n > 1)
            h->tar_sparse_bad = 1;
        h->tar_sparse_major = uint8_t(n);
    } else if (key_is("offset") || key_is("numbytes")) {
        if (!pax_decimal(value, &n))
            h->tar_sparse_bad = 1;
        sparse_piece(h, n, key[0] == 'o');
    } else if (key_is("map")) {
        // A list replaces the pieces gathered so far, and its numbers alternate between offset and
        // length: "0,512,4096,512" gives two pieces of 512 bytes, at 0 and at 4096.
        h->tar_sparse_count = 0;
        bool offset = true;
        for (const char *p = value; *p;) {
            char *stop;
            errno = 0;
            if (*p < '0' || *p > '9' || (n = strtoull(p, &stop, 10), errno) || (*stop && *stop != ',')) {
                h->tar_sparse_bad = 1;
                break;
            }
            sparse_piece(h, n, offset);
            offset = !offset;
            p = *stop ? stop + 1 : stop;
        }
    }
}

// Extended header records "LEN key=value\n". A 'g' header sets values for every later member,
// except the names and the size, which belong to one member.
static void parse_pax_records(archive_handle *handle, char *data, size_t size, char type)
{
    // Values from a 'g' header stay in the handle for the rest of the archive. The others are kept
    // for the next real member, and tar_read_member_header clears them once they are applied.
    tar_pax_values *v = type == 'g' ? &handle->tar_pax_global : &handle->tar_pax_next;
    size_t pos = 0;
    while (pos < size) {
        char *end;
        errno = 0;
        unsigned long len = strtoul(data + pos, &end, 10);
        // LEN counts the whole record, with its own digits, the blank and the newline: "11
        // size=10\n" is 11 bytes. Testing it against size - pos avoids an overflow in pos + len,
        // and the blank has to lie inside the record. After a bad length the start of the next
        // record is unknown, so the rest of the header is dropped.
        if (errno || len < 1 || len > size - pos || *end != ' ' || end >= data + pos + len) {
            report_error("malformed extended header, skipped");
            handle->exit_status = 1;
            return;
        }
        char *record = end + 1;
        char *record_end = data + pos + len - 1;  // the newline
        pos += len;
        if (record > record_end)
            continue;  // "LEN " with nothing after the blank
        char *equals = static_cast<char *>(memchr(record, '=', size_t(record_end - record)));
        if (!equals)
            continue;
        size_t key_len = size_t(equals - record);
        const char *value = equals + 1;
        auto key_is = [&](const char *key) { return strlen(key) == key_len && memcmp(record, key, key_len) == 0; };
        if (key_is("path") || key_is("linkpath")) {
            if (type == 'g')
                continue;
            char **slot = record[0] == 'p' ? &handle->tar_long_name : &handle->tar_long_link;
            free(*slot);
            *slot = strndup_or_die(value, size_t(record_end - value));
            continue;
        }
        // The byte at the end is set to NUL for a while so that the value can be parsed as a C
        // string inside the buffer, and is put back afterwards.
        char saved = *record_end;
        *record_end = '\0';
        bool good = true;
        if (key_len > 11 && memcmp(record, "GNU.sparse.", 11) == 0) {
            if (type != 'g')
                sparse_record(handle, record + 11, key_len - 11, value);
        } else if (key_is("size")) {
            if (type != 'g' && (good = pax_decimal(value, &v->size)))
                v->set |= tar_pax_size;
        } else if (key_is("uid") || key_is("gid")) {
            bool uid = record[0] == 'u';
            if ((good = pax_decimal(value, uid ? &v->uid : &v->gid)))
                v->set |= uid ? tar_pax_uid : tar_pax_gid;
        } else if (key_is("mtime")) {
            if ((good = pax_time(value, &v->mtime, &v->mtime_nsec)))
                v->set |= tar_pax_mtime;
        } else if (key_is("atime")) {
            if ((good = pax_time(value, &v->atime, &v->atime_nsec)))
                v->set |= tar_pax_atime;
        } else if (key_is("uname") || key_is("gname")) {
            bool user = record[0] == 'u';
            pax_name(user ? v->uname : v->gname, value);
            v->set |= user ? tar_pax_uname : tar_pax_gname;
        }
        // A bad value costs only its own record: the set bits stay as they were, the loop goes on,
        // and the error shows in the exit status.
        if (!good) {
            report_error("invalid %.*s in extended header: %s", int(key_len), record, value);
            handle->exit_status = 1;
        }
        *record_end = saved;
    }
}

// The member's values from the global records, then from its own.
static void apply_pax_values(archive_member_header *m, const tar_pax_values *v, uint64_t *uid, uint64_t *gid)
{
    // Only values whose bit is set replace what the member already has. The caller applies the
    // global set first and the member's own set second, so the member's own wins.
    if (v->set & tar_pax_uid)
        *uid = v->uid;
    if (v->set & tar_pax_gid)
        *gid = v->gid;
    if (v->set & tar_pax_mtime) {
        m->mtime = v->mtime;
        m->mtime_nsec = v->mtime_nsec;
    }
    if (v->set & tar_pax_atime) {
        m->atime = v->atime;
        m->atime_nsec = v->atime_nsec;
        m->atime_set = 1;
    }
    if (v->set & tar_pax_uname)
        memcpy(m->uname, v->uname, sizeof m->uname);
    if (v->set & tar_pax_gname)
        memcpy(m->gname, v->gname, sizeof m->gname);
}

// into must hold 33 bytes, as the 32-byte field may be full and have no NUL.
static void header_name(char *into, const char *field)
{
    size_t n = strnlen(field, 32);
    memcpy(into, field, n);
    into[n] = '\0';
}

// handle->offset has to follow what is taken from the input, because the header loop aligns to the
// next 512-byte block by it.
static void read_exact_counted(archive_handle *handle, void *buf, size_t n)
{
    archive_read_exact(handle, buf, n);
    handle->offset += n;
}

// The map of format 1.0 at the front of the data: the count of pieces, then each offset and
// length, all decimal lines, padded to a block.
static bool read_sparse_map_1(archive_handle *h, uint64_t size)
{
    char block[512];
    size_t pos = sizeof block;
    // total starts at 1 for the count line alone and grows once that line is read. For
    // "2\n0\n512\n4096\n512\n" it becomes 5: the count, then two pairs.
    uint64_t used = 0, numbers = 0, total = 1, value = 0;
    bool digits = false;
    h->tar_sparse_count = 0;
    while (numbers < total) {
        if (pos == sizeof block) {
            // The map is part of the member's stored data, so it may not run past size into the
            // next header.
            if (size - used < sizeof block)
                return false;
            read_exact_counted(h, block, sizeof block);
            used += sizeof block;
            pos = 0;
        }
        char c = block[pos++];
        if (c >= '0' && c <= '9') {
            if (value > (UINT64_MAX - 9) / 10)
                return false;
            value = value * 10 + uint64_t(c - '0');
            digits = true;
            continue;
        }
        if (c != '\n' || !digits)
            return false;
        // The bound also keeps 1 + 2 * value from overflowing and limits how far the map can grow.
        if (numbers == 0) {
            // Every piece takes at least four bytes of the map.
            if (value > size / 4)
                return false;
            total = 1 + 2 * value;
        } else {
            // The count was number 0, so odd numbers are offsets and even ones lengths.
            sparse_piece(h, value, numbers % 2 == 1);
        }
        numbers++;
        value = 0;
        digits = false;
    }
    // Blocks are taken whole, so the padding behind the last line is already consumed and the
    // input stands at the first data byte. A count of 0 also ends here, with an empty map.
    return true;
}

// Pieces in order, inside the file, holding exactly the stored bytes.
static bool sparse_map_fits(const archive_handle *h, uint64_t real_size, uint64_t stored)
{
    if (real_size > uint64_t(INT64_MAX))
        return false;
    uint64_t pos = 0, sum = 0;
    for (size_t i = 0; i < h->tar_sparse_count; i++) {
        uint64_t off = h->tar_sparse_map[2 * i], len = h->tar_sparse_map[2 * i + 1];
        // Comparing len with real_size - off avoids an overflow in off + len. Pieces may touch but
        // not overlap, and a piece of length 0 at the very end of the file is allowed. Pieces (0,
        // 512) and (4096, 512) fit a file of 8192 bytes with 1024 stored.
        if (off < pos || off > real_size || len > real_size - off)
            return false;
        pos = off + len;
        sum += len;
    }
    return sum == stored;
}

// As read_exact_counted, for bytes that are dropped. Callers set the member's size to 0 or go on
// to the next header afterwards, so the same bytes aren't counted twice.
static void skip_counted(archive_handle *handle, uint64_t n)
{
    archive_skip(handle, n);
    handle->offset += n;
}

// Set when the archive ended without its end blocks.
bool tar_archive_was_short;

// Handles one member and returns 0, or returns 1 at the end of the archive; the caller loops until
// then. Long-name and pax records are stored in the handle and the loop goes on to the next
// header, so one call may read several headers. A lone zero block also returns 0 without a member.
int tar_read_member_header(archive_handle *handle)
{
    archive_member_header *m = handle->member;
    for (;;) {
        archive_align_offset(handle, 512);
        tar_header h;
        size_t r = archive_read(handle, &h, 512);
        // An input that ends exactly between blocks is reported and treated as the end. A partial
        // block is fatal below.
        if (r == 0) {
            report_error("short read");
            tar_archive_was_short = true;
            return 1;
        }
        if (r != 512)
            fatal_error("short read");
        handle->offset += 512;

        if (h.name[0] == '\0' && h.prefix[0] == '\0') {
            if (!handle->tar_zero_block_seen) {
                handle->tar_zero_block_seen = 1;
                return 0;
            }
            // The second zero block in a row is the end mark. The rest of the input is still read,
            // so that a program writing the archive into a pipe can finish.
            char drain[512];
            while (archive_read(handle, drain, 512) == 512) {
            }
            return 1;
        }
        handle->tar_zero_block_seen = 0;

        // Five characters are compared because the bytes after them differ: POSIX ustar has a NUL
        // and "00" there, GNU tar two blanks and a NUL.
        if (strncmp(h.magic, "ustar", 5) != 0)
            fatal_error("invalid tar magic");
        {
            char text[9];
            memcpy(text, h.chksum, 8);
            text[8] = '\0';
            char *end;
            unsigned long sum = strtoul(text, &end, 8);
            if (sum != tar_header_checksum(&h) || end == text || (*end != '\0' && *end != ' '))
                fatal_error("invalid tar header checksum");
        }
        // Old archives mark a regular file with a NUL typeflag.
        char type = h.typeflag ? h.typeflag : '0';
        m->device = 0;
        if (h.devmajor[0])
            m->device = makedev(unsigned(header_number(h.devmajor, 8)), unsigned(header_number(h.devminor, 8)));
        bool plain = type >= '0' && type <= '7';
        m->link_target = nullptr;
        if (handle->tar_long_link) {
            m->link_target = handle->tar_long_link;
            handle->tar_long_link = nullptr;
        } else if (plain && h.linkname[0]) {
            m->link_target = field_string(h.linkname, 100);
        }
        m->mtime = int64_t(header_number(h.mtime, 12));
        m->mtime_nsec = 0;
        m->atime_set = 0;
        m->size = header_number(h.size, 12);
        uint64_t gid = header_number(h.gid, 8);
        uint64_t uid = header_number(h.uid, 8);
        m->mode = uint32_t(header_number(h.mode, 8)) & 07777;
        header_name(m->uname, h.uname);
        header_name(m->gname, h.gname);

        // Typeflags '0' to '7' and 'S': the file type; only regular files carry data.
        static const uint32_t plain_types[8] = {S_IFREG, S_IFREG, S_IFLNK, S_IFCHR, S_IFBLK, S_IFDIR, S_IFIFO, S_IFREG};
        if (plain || type == 'S') {
            // A hard link ('1') gets the type of a regular file too. With its size set to 0 below,
            // a link target is what sets it apart.
            m->mode |= type == 'S' ? S_IFREG : plain_types[type - '0'];
            if (type != '0' && type != '7' && type != 'S')
                m->size = 0;
        }
        if (!plain && type != 'S') {
            bool long_record = type == 'L' || type == 'K';
            if (!long_record && !strchr("xgDMNV", type))
                fatal_error("unknown typeflag: 0x%x", unsigned(static_cast<unsigned char>(type)));
            free(m->link_target);
            m->link_target = nullptr;
            if (m->size > extended_header_limit) {
                report_error("warning: skipping header '%c'", type);
                skip_counted(handle, m->size);
                continue;
            }
            // In its slot before the read, so that a short archive leaves nothing unowned.
            static char *extended;
            // The slot for pax records is static, so its buffer is kept and resized from one
            // header to the next. The extra byte holds a NUL, which ends the long name and also
            // stops the number parsing in parse_pax_records at the end of the data.
            char **slot = type == 'L' ? &handle->tar_long_name : type == 'K' ? &handle->tar_long_link : &extended;
            if (long_record) {
                free(*slot);
                *slot = nullptr;
            }
            *slot = static_cast<char *>(realloc_or_die(*slot, size_t(m->size) + 1));
            (*slot)[m->size] = '\0';
            read_exact_counted(handle, *slot, size_t(m->size));
            if (!long_record)
                parse_pax_records(handle, extended, size_t(m->size), type);
            continue;
        }
        apply_pax_values(m, &handle->tar_pax_global, &uid, &gid);
        apply_pax_values(m, &handle->tar_pax_next, &uid, &gid);
        // Copied before the records are cleared, because the choice between ids and names further
        // down still needs it.
        uint32_t pax_set = handle->tar_pax_next.set;
        if ((handle->tar_pax_next.set & tar_pax_size) && (type == '0' || type == '7'))
            m->size = handle->tar_pax_next.size;
        memset(&handle->tar_pax_next, 0, sizeof handle->tar_pax_next);
        bool sparse = handle->tar_sparse && (type == '0' || type == '7');
        bool sparse_bad = handle->tar_sparse_bad;
        uint8_t sparse_major = handle->tar_sparse_major;
        uint64_t sparse_size = handle->tar_sparse_size;
        // The sparse state moves into locals and is cleared at once, so a later member can't
        // inherit it, whichever branch this one takes. The pieces stay in the handle until the end
        // of the call.
        handle->tar_sparse = handle->tar_sparse_bad = handle->tar_sparse_major = 0;
        handle->tar_sparse_size = 0;
        m->sparse_map = nullptr;
        m->sparse_count = 0;
        m->sparse_size = 0;
        // The name from a sparse record takes the place of one from a path or long-name record.
        if (sparse && handle->tar_sparse_name) {
            free(handle->tar_long_name);
            handle->tar_long_name = handle->tar_sparse_name;
            handle->tar_sparse_name = nullptr;
        }
        free(handle->tar_sparse_name);
        handle->tar_sparse_name = nullptr;
        // A pax id wins over the names, as with GNU tar. uid_t(-1) would leave the owner as it is.
        uint32_t pax_ids = handle->tar_pax_global.set | pax_set;
        if (pax_ids & tar_pax_uid)
            m->uname[0] = '\0';
        if (pax_ids & tar_pax_gid)
            m->gname[0] = '\0';
        // Bit 1 stands for the user and bit 2 for the group. Tested on the 64-bit values, since
        // the casts below would cut a larger id down to an ordinary one: 4294967296 would become
        // 0.
        m->owner_unknown = (uid >= UINT32_MAX ? 1 : 0) | (gid >= UINT32_MAX ? 2 : 0);
        m->uid = uint32_t(uid);
        m->gid = uint32_t(gid);

        if (handle->tar_long_name) {
            m->name = handle->tar_long_name;
            handle->tar_long_name = nullptr;
        } else if (h.prefix[0]) {
            m->name = asprintf_or_die("%.*s/%.*s", int(strnlen(h.prefix, 155)), h.prefix,
                                      int(strnlen(h.name, 100)), h.name);
        } else {
            m->name = field_string(h.name, 100);
        }
        // The remaining text is moved to the front, not pointed into, so that m->name is still the
        // start of the allocation and can be freed.
        const char *safe = strip_unsafe_prefix(m->name);
        if (safe != m->name)
            memmove(m->name, safe, strlen(safe) + 1);
        // This is the hard-link case. Its target names another member, so it gets the same prefix
        // treatment as member names; a symbolic link's target is kept as stored.
        if (m->link_target && S_ISREG(m->mode) && m->size == 0) {
            const char *t = strip_unsafe_prefix(m->link_target);
            memmove(m->link_target, t, strlen(t) + 1);
        }

        if (sparse) {
            // In format 1.0 the map is read from the member's data, so what it took is subtracted
            // to leave the size of the stored pieces. In the 0.x formats nothing is read here and
            // the size stays.
            uint64_t start = handle->offset;
            bool good = !sparse_bad && (sparse_major == 0 || read_sparse_map_1(handle, m->size));
            m->size -= handle->offset - start;
            if (good && sparse_map_fits(handle, sparse_size, m->size)) {
                m->sparse_map = handle->tar_sparse_map;
                m->sparse_count = handle->tar_sparse_count;
                m->sparse_size = sparse_size;
            } else {
                report_error("%s: invalid sparse map", terminal_safe_copy(m->name));
                handle->exit_status = 1;
                // The data is passed over and counted here, so size becomes 0 to keep the sum at
                // the end of the loop right. The empty name sends the member to the skipping
                // branch below.
                skip_counted(handle, m->size);
                m->size = 0;
                sparse = false;
                m->name[0] = '\0';  // nothing is made of it
            }
        }
        if (type == 'S') {
            // The sparse map may go on in extension blocks before the data.
            bool extended = (reinterpret_cast<unsigned char *>(&h))[482] != 0;
            // Byte 482 of the header tells whether an extension block follows, and byte 504 of
            // each such block tells the same of the next. These blocks are not part of m->size, so
            // they are read before the data is skipped.
            while (extended) {
                unsigned char block[512];
                read_exact_counted(handle, block, 512);
                extended = block[504] != 0;
            }
            report_error("%s: sparse member not supported", terminal_safe_copy(m->name));
            handle->exit_status = 1;
            skip_counted(handle, m->size);
            m->size = 0;
        } else if (m->name[0] == '\0' || handle->filter(handle)) {
            archive_skip_data(handle);
        } else {
            // Runs before the trailing slash is cut, so a listing still shows directories with it.
            // A name of "/" alone is kept whole.
            handle->action_header(m);
            size_t len = strlen(m->name);
            if (len > 1 && m->name[len - 1] == '/')
                m->name[len - 1] = '\0';
            handle->action_data(handle);
            // The list takes over the name, and the null pointer keeps the free below from
            // releasing it. applet_tar later looks here to see which of the names asked for were
            // found.
            if (handle->accept || handle->reject) {
                list_push_front(&handle->passed, m->name);
                m->name = nullptr;
            }
        }
        free(m->name);
        m->name = nullptr;
        // Counts the data that archive_skip_data or action_data went through. The branches that
        // count for themselves have set size to 0.
        handle->offset += m->size;
        free(m->link_target);
        m->link_target = nullptr;
        // The map belongs to the handle, which keeps the array for the next sparse member; the
        // member only borrowed it.
        m->sparse_map = nullptr;
        m->sparse_count = 0;
        handle->tar_sparse_count = 0;
        return 0;
    }
}

// ---- writing ----

namespace {

// Output gathers in buf and goes out when it is full or at the end. failed collects errors that
// cost single members, so that the walk can go on and the exit status still shows them. The
// exclude list is borrowed.
struct tar_writer {
    int fd;
    bool verbose;
    bool to_stdout;
    list_node *excludes;
    dev_t archive_dev;
    ino_t archive_ino;
    bool archive_is_file;
    bool failed;
    size_t used;
    char buf[65536];
};

void writer_flush(tar_writer *w)
{
    write_all_or_die(w->fd, w->buf, w->used);
    w->used = 0;
}

// The buffer is flushed as soon as it fills, so there is free room whenever a writer function
// starts. writer_file_data relies on this: with no room it would ask for 0 bytes and take the
// answer for the end of the file.
void writer_put(tar_writer *w, const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    while (n) {
        size_t room = sizeof w->buf - w->used;
        size_t take = n < room ? n : room;
        memcpy(w->buf + w->used, p, take);
        w->used += take;
        p += take;
        n -= take;
        if (w->used == sizeof w->buf)
            writer_flush(w);
    }
}

// Data of 513 bytes gets 511 zeros; a multiple of 512 gets none.
void writer_pad(tar_writer *w, uint64_t size)
{
    static const char zeros[512] = {};
    unsigned pad = unsigned((512 - size % 512) % 512);
    writer_put(w, zeros, pad);
}

// Exactly size bytes of the file, read straight into the output buffer.
void writer_file_data(tar_writer *w, int fd, uint64_t size)
{
    while (size) {
        size_t room = sizeof w->buf - w->used;
        size_t want = size < room ? size_t(size) : room;
        ssize_t r = read_eintr(fd, w->buf + w->used, want);
        if (r < 0)
            fatal_error_with_errno("read error");
        // The header with its size is already out, so a file that has shrunk since can't be stored
        // properly and the run ends. Bytes added to a file since then are left out.
        if (r == 0)
            fatal_error("short read");
        w->used += size_t(r);
        size -= uint64_t(r);
        if (w->used == sizeof w->buf)
            writer_flush(w);
    }
}

// Must come last, when the other fields are filled, since the sum covers them and the magic. The
// largest possible sum, 504 * 255 + 256 = 128776, is 373410 in octal, so six digits are enough; a
// NUL and a blank follow them.
void finish_header(tar_header *h)
{
    memcpy(h->magic, "ustar  ", 8);
    snprintf(h->chksum, 8, "%06o", tar_header_checksum(h));
    h->chksum[7] = ' ';
}

// Writes a pseudo member whose data is the long text: 'L' for a name, 'K' for a link target. It
// has to go out before the header of the member it belongs to.
void write_long_record(tar_writer *w, char type, const char *text, bool dir)
{
    tar_header h{};
    strcpy(h.name, "././@LongLink");
    strcpy(h.mode, "0000000");
    strcpy(h.uid, "0000000");
    strcpy(h.gid, "0000000");
    strcpy(h.mtime, "00000000000");
    size_t len = strlen(text);
    // Counts the ending NUL and the slash added for a directory. A directory name of 120
    // characters gives 122 bytes of data and 390 of padding.
    uint64_t size = len + 1 + (dir ? 1 : 0);
    tar_format_number(h.size, 12, size);
    h.typeflag = type;
    memset(h.chksum, ' ', 8);
    finish_header(&h);
    writer_put(w, &h, 512);
    writer_put(w, text, len);
    if (dir)
        writer_put(w, "/", 1);
    writer_put(w, "", 1);
    writer_pad(w, size);
}

bool exclude_matches(list_node *excludes, const char *name)
{
    for (; excludes; excludes = excludes->next) {
        const char *pattern = static_cast<const char *>(excludes->data);
        if (pattern[0] == '/') {
            if (fnmatch(pattern, name, FNM_PATHNAME | FNM_LEADING_DIR) == 0)
                return true;
            continue;
        }
        // A pattern without a leading slash is tried from the start of each path component: "*.o"
        // fails on "src/x.o" but matches at "x.o". FNM_LEADING_DIR makes a pattern that matches a
        // directory also match what lies below it, and FNM_PATHNAME keeps * from crossing a slash.
        for (const char *p = name; p; p = strchr(p, '/')) {
            if (*p == '/')
                p++;
            if (fnmatch(pattern, p, FNM_PATHNAME | FNM_LEADING_DIR) == 0)
                return true;
        }
    }
    return false;
}

// Returns false after a failure that is reported and counted.
bool write_member(tar_writer *w, const char *path, const char *name, const struct stat *st, const char *hard_target,
                  int data_fd)
{
    // The header starts zeroed, so unused fields and the ends of short texts are NUL. The failure
    // returns below come before the first write, so a failed member leaves nothing half written in
    // the archive.
    tar_header h{};
    char type;
    char *symlink_target = nullptr;
    const char *link = hard_target;
    uint64_t size = 0;
    bool dir = false;
    if (hard_target) {
        type = '1';
    } else if (S_ISREG(st->st_mode)) {
        type = '0';
        size = uint64_t(st->st_size);
    } else if (S_ISLNK(st->st_mode)) {
        type = '2';
        symlink_target = readlink_alloc(path);
        if (!symlink_target) {
            report_error_with_errno("can't read link '%s'", terminal_safe_copy(path));
            return false;
        }
        link = symlink_target;
    } else if (S_ISCHR(st->st_mode)) {
        type = '3';
    } else if (S_ISBLK(st->st_mode)) {
        type = '4';
    } else if (S_ISDIR(st->st_mode)) {
        type = '5';
        dir = true;
    } else if (S_ISFIFO(st->st_mode)) {
        type = '6';
    } else {
        report_error("%s: unknown file type", terminal_safe_copy(path));
        return false;
    }
    size_t name_len = strlen(name);
    if (link && strlen(link) >= 100)
        write_long_record(w, 'K', link, false);
    if (name_len >= 100)
        write_long_record(w, 'L', name, dir);
    memcpy(h.name, name, name_len < 100 ? name_len : 100);
    // At 98 characters the slash takes the last byte before the NUL.
    if (dir && name_len < 99 && (name_len == 0 || name[name_len - 1] != '/'))
        h.name[name_len] = '/';
    if (link)
        memcpy(h.linkname, link, strnlen(link, 100));
    tar_format_number(h.mode, 8, st->st_mode & 07777);
    tar_format_number(h.uid, 8, st->st_uid);
    tar_format_number(h.gid, 8, st->st_gid);
    tar_format_number(h.size, 12, size);
    tar_format_time(h.mtime, 12, int64_t(st->st_mtime));
    h.typeflag = type;
    // At most 31 characters are copied into the zeroed field, so a NUL remains.
    strncpy(h.uname, cached_user_name(st->st_uid), 31);
    strncpy(h.gname, cached_group_name(st->st_gid), 31);
    if (type == '3' || type == '4') {
        tar_format_number(h.devmajor, 8, major(st->st_rdev));
        tar_format_number(h.devminor, 8, minor(st->st_rdev));
    }
    memset(h.chksum, ' ', 8);
    finish_header(&h);
    writer_put(w, &h, 512);
    free(symlink_target);
    if (w->verbose) {
        // With the archive on standard output the names must go to standard error, or they would
        // end up inside it.
        FILE *out = w->to_stdout ? stderr : stdout;
        fprintf(out, "%s%s\n", name, dir && (name_len == 0 || name[name_len - 1] != '/') ? "/" : "");
    }
    // size is set only for a regular file that is not stored as a hard link, the same case in
    // which write_callback has opened data_fd.
    if (size) {
        writer_file_data(w, data_fd, size);
        writer_pad(w, size);
    }
    return true;
}

int write_callback(const char *path, struct stat *st, void *data, int)
{
    auto *w = static_cast<tar_writer *>(data);
    const char *name = strip_unsafe_prefix(path);
    if (!*name)
        return 1;
    if (S_ISSOCK(st->st_mode)) {
        report_error("%s: socket ignored", terminal_safe_copy(path));
        return 1;
    }
    const char *hard_target = nullptr;
    // The first name of a file with several links carries the data, and later names are stored as
    // hard links to it. Directories are left out because their link count is above 1 for other
    // reasons.
    if (!S_ISDIR(st->st_mode) && st->st_nlink > 1) {
        hard_target = inode_seen_name(st);
        if (!hard_target)
            inode_remember(st, name);
    }
    // Without this test an archive created inside the tree being stored would take in its own
    // output.
    if (w->archive_is_file && st->st_dev == w->archive_dev && st->st_ino == w->archive_ino) {
        report_error("%s: file is the archive; skipping", terminal_safe_copy(path));
        return 1;
    }
    if (exclude_matches(w->excludes, name))
        return S_ISDIR(st->st_mode) ? 2 : 1;
    int fd = -1;
    // Opened before the header is written, so a file that can't be opened is left out whole and
    // the walk goes on. Empty files and hard links have no data to read, so they need no
    // descriptor.
    if (!hard_target && S_ISREG(st->st_mode) && st->st_size > 0) {
        fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            report_error_with_errno("can't open '%s'", terminal_safe_copy(path));
            w->failed = true;
            return 1;
        }
    }
    if (!write_member(w, path, name, st, hard_target, fd))
        w->failed = true;
    if (fd >= 0)
        close(fd);
    return 1;
}

}  // namespace

// Takes over fd and closes it; the name lists stay with the caller. A member that fails does not
// stop the run: the archive is still finished with its end blocks, and the return value is then 1.
int tar_write_archive(int fd, bool verbose, bool dereference, list_node *names, list_node *excludes)
{
    auto *w = static_cast<tar_writer *>(zalloc_or_die(sizeof(tar_writer)));
    w->fd = fd;
    w->verbose = verbose;
    w->to_stdout = fd == 1;
    w->excludes = excludes;
    struct stat st;
    fstat_or_die(fd, &st, "can't stat tar file");
    w->archive_is_file = S_ISREG(st.st_mode);
    w->archive_dev = st.st_dev;
    w->archive_ino = st.st_ino;
    for (; names; names = names->next) {
        const char *path = static_cast<const char *>(names->data);
        int flags = walk_recurse | (dereference ? walk_follow : 0);
        if (!walk_tree(path, flags, write_callback, write_callback, w, 0))
            w->failed = true;
    }
    // Two zero blocks, the end mark that tar_read_member_header looks for. They go through the
    // buffer as well, so the flush has to follow them.
    static const char end_blocks[1024] = {};
    writer_put(w, end_blocks, sizeof end_blocks);
    writer_flush(w);
    close(fd);
    inode_table_clear();
    bool failed = w->failed;
    free(w);
    if (failed) {
        report_error("error exit delayed from previous errors");
        return 1;
    }
    return 0;
}

// ---- the applet ----

static void tar_read_name_files(list_node *files, list_node **into)
{
    list_node **tail = nullptr;
    for (; files; files = files->next) {
        FILE *in = open_input_stream_or_die(static_cast<const char *>(files->data));
        char *line;
        while ((line = read_line_alloc_chomp(in)) != nullptr) {
            // "dir/" becomes "dir", the form in which the reader records the members it has
            // passed. A lone "/" is kept.
            size_t len = strlen(line);
            if (len > 1 && line[len - 1] == '/')
                line[len - 1] = '\0';
            list_append_tail(into, &tail, line);
        }
        close_stream_unless_stdin(in);
    }
}

// Each bit is the option's place in the short option string, and the long-only options continue
// the count in list order: x is second and gives 0x2, c is tenth and gives 0x200, and to-command
// is the first after the string and gives 0x2000. An option added in the middle shifts the bits
// behind it.
enum : uint32_t {
    tar_opt_extract = 0x2,
    tar_opt_stdout = 0x10,
    tar_opt_no_owner = 0x20,
    tar_opt_keep = 0x100,
    tar_opt_create = 0x200,
    tar_opt_deref = 0x400,
    tar_opt_command = 0x2000,
    tar_opt_numeric = 0x4000,
    tar_opt_no_perms = 0x8000,
    tar_opt_overwrite = 0x10000,
};

int applet_tar(int, char **argv)
{
    archive_handle *handle = archive_handle_new();
    handle->flags = AF_SET_MTIME | AF_MAKE_PARENTS | AF_REPLACE;
    if (getuid() != 0)
        handle->flags |= AF_NO_MODE;

    // "tar fcv a.tar dir" reads as "tar cvf a.tar dir".
    if (argv[1] && argv[1][0] != '-' && strchr(argv[1], 'f')) {
        static char *first;
        first = strdup_or_die(argv[1]);
        char *f = strchr(first, 'f');
        // Moves the rest of the text over the 'f', with its NUL, and the 'f' is then put at the
        // end: "fcv" becomes "cvf". The length doesn't change, so the copy has room. As f takes an
        // argument, it would otherwise take "cv" as the file name.
        memmove(f, f + 1, strlen(f));
        strcat(first, "f");
        argv[1] = first;
    }
    const char *dir = nullptr;
    const char *file = "-";
    list_node *files_from = nullptr;
    list_node *exclude_from = nullptr;
    list_node *excludes = nullptr;
    char *command = nullptr;
    int verbose = 0;
    option_rules = "--:tt:vv:X::T::\xff::c:t:x:c--tx:t--cx:x--ct";
    long_options_list = "list\0\0t"
                        "extract\0\0x"
                        "directory\0\1C"
                        "file\0\1f"
                        "to-stdout\0\0O"
                        "no-same-owner\0\0o"
                        "same-permissions\0\0p"
                        "verbose\0\0v"
                        "keep-old\0\0k"
                        "create\0\0c"
                        "dereference\0\0h"
                        "files-from\0\1T"
                        "exclude-from\0\1X"
                        "to-command\0\1\xf0"
                        "numeric-owner\0\0\xf1"
                        "no-same-permissions\0\0\xf2"
                        "overwrite\0\0\xf3"
                        "exclude\0\1\xff";
    uint32_t opts = parse_options(argv, "txC:f:OopvkchT:X:", &dir, &file, &files_from, &exclude_from, &command,
                                  &excludes, &verbose, &verbose);
    // Both -t and -v count into verbose, so "t" alone lists names and "tv" gives the long listing,
    // while "xv" prints names as it extracts.
    if (verbose == 1)
        handle->action_header = archive_list_name;
    else if (verbose >= 2)
        handle->action_header = archive_list_verbose;
    if (opts & tar_opt_extract)
        handle->action_data = archive_extract_to_fs;
    if (opts & tar_opt_stdout)
        handle->action_data = archive_extract_to_stdout;
    // Comes after the tests for -x and -O, so the command wins over both as the place the data
    // goes. SIGPIPE is ignored because a command may exit without reading its input, and that must
    // not kill tar.
    if (opts & tar_opt_command) {
        putenv(const_cast<char *>("TAR_FILETYPE=f"));
        signal(SIGPIPE, SIG_IGN);
        handle->to_command = command;
        handle->to_command_shell = strdup_or_die(get_user_shell());
        handle->action_data = archive_extract_to_command;
    }
    if (opts & tar_opt_keep)
        handle->flags &= ~AF_REPLACE;
    if (opts & tar_opt_numeric)
        handle->flags |= AF_NUMERIC_OWNER;
    if (opts & tar_opt_no_owner)
        handle->flags |= AF_NO_OWNER;
    if (opts & tar_opt_no_perms)
        handle->flags |= AF_NO_MODE;
    // Existing files are truncated and written in place, so the default of replacing them is taken
    // back.
    if (opts & tar_opt_overwrite) {
        handle->flags |= AF_TRUNCATE;
        handle->flags &= ~AF_REPLACE;
    }
    tar_read_name_files(exclude_from, &handle->reject);
    tar_read_name_files(files_from, &handle->accept);
    list_free_all(exclude_from, nullptr);
    list_free_all(files_from, nullptr);
    // Patterns given on the command line are put in front of those read from files, making one
    // list.
    if (excludes) {
        list_node *tail = excludes;
        while (tail->next)
            tail = tail->next;
        tail->next = handle->reject;
        handle->reject = excludes;
    }
    list_node **accept_tail = nullptr;
    for (char **p = argv + optind; *p; p++) {
        size_t len = strlen(*p);
        if (len > 1 && (*p)[len - 1] == '/')
            (*p)[len - 1] = '\0';
        list_append_tail(&handle->accept, &accept_tail, *p);
    }
    if (handle->accept || handle->reject)
        handle->filter = archive_accept_reject;

    bool use_stdio = strcmp(file, "-") == 0;
    // When creating, the accept list holds the paths to store and the reject list the exclude
    // patterns.
    if (opts & tar_opt_create) {
        if (!handle->accept)
            fatal_error("empty archive");
        // The archive is opened before the change of directory, so a relative file name counts
        // from where tar was started. Reading an archive keeps the same order below.
        int fd = use_stdio ? 1 : open3_or_die(file, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (dir)
            chdir_or_die(dir);
        return tar_write_archive(fd, verbose > 0, opts & tar_opt_deref, handle->accept, handle->reject);
    }
    // Standard input may be a pipe, which can't seek, so data is skipped by reading it.
    if (use_stdio) {
        handle->src_fd = 0;
        handle->seek = archive_seek_by_read;
    } else {
        handle->src_fd = open_or_die(file, O_RDONLY);
    }
    if (dir)
        chdir_or_die(dir);
    while (tar_read_member_header(handle) == 0) {
    }
    archive_extract_finish(handle);
    // Each name asked for must have turned up in the archive, unless the reject list covers it.
    // The passed list was filled by tar_read_member_header, so this check has to wait until the
    // whole archive is read.
    for (list_node *n = handle->accept; n; n = n->next) {
        const char *want = static_cast<const char *>(n->data);
        if (!name_list_find_match(handle->reject, want) && !name_list_find_match(handle->passed, want))
            fatal_error("%s: not found in archive", want);
    }
    close(handle->src_fd);
    return handle->exit_status;
}
