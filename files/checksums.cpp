// md5sum, sha1sum, sha256sum, sha512sum, cksum and sum: checksums of files, read in large
// blocks into one buffer so that memory stays constant whatever the file's size.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/digest.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t checksum_block_size = 32 * 1024;

// One buffer, made on first use and kept for the life of the process. Files are read one after
// another, so hash_file and applet_cksum can share it; a second read started inside consume would
// overwrite the block.
char *checksum_buffer()
{
    static char *buffer;
    if (!buffer)
        buffer = static_cast<char *>(malloc_or_die(checksum_block_size));
    return buffer;
}

// Feeds every block of fd to consume. A read error is reported with the name and gives false.
template <class F>
bool read_blocks(int fd, const char *name, char *buf, size_t size, F consume)
{
    // Only a hint to read ahead. On a pipe it fails, and that does not matter.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
        ssize_t r = read_eintr(fd, buf, size);
        if (r < 0) {
            report_errno_for(name);
            return false;
        }
        if (r == 0)
            return true;
        // Blocks may be shorter than size, so consume must accept any split of the data.
        consume(reinterpret_cast<const uint8_t *>(buf), size_t(r));
    }
}

// Standard input may be named again, or hold the check list whose files are being hashed, so
// descriptor 0 stays open.
void close_unless_stdin(int fd)
{
    if (fd != 0)
        close(fd);
}

// The digest applets tell their algorithm by the fourth letter of their name.
struct digest_of_file {
    char kind;  // 's' MD5, '1' SHA-1, '2' SHA-256, '5' SHA-512
    size_t length;
};

// The lowercase hexadecimal digest of a file into hex, or false (reported) when it cannot be read.
bool hash_file(const digest_of_file *d, const char *name, char *hex)
{
    int fd = open_input_fd(name);
    if (fd < 0)
        return false;
    uint8_t out[64];
    bool ok;
    char *buf = checksum_buffer();
    if (d->kind == '5') {
        sha512_context ctx;
        sha512_init(&ctx);
        ok = read_blocks(fd, name, buf, checksum_block_size,
                         [&](const uint8_t *p, size_t n) { sha512_update(&ctx, p, n); });
        sha512_final(&ctx, out);
    } else {
        // MD5, SHA-1 and SHA-256 all work on 64-byte blocks and share one context and update
        // routine; just the setup and the final step differ.
        digest64_context ctx;
        if (d->kind == 's')
            md5_init(&ctx);
        else if (d->kind == '1')
            sha1_init(&ctx);
        else
            sha256_init(&ctx);
        ok = read_blocks(fd, name, buf, checksum_block_size,
                         [&](const uint8_t *p, size_t n) { digest64_update(&ctx, p, n); });
        if (d->kind == 's')
            md5_final(&ctx, out);
        else
            sha1_sha256_final(&ctx, out);
    }
    close_unless_stdin(fd);
    // After a read error the digest covers only part of the file, so hex is left unwritten and
    // callers may use it only on true. bytes_to_hex gives the end of the digits, where the
    // terminator goes: SHA-512 needs 2 * 64 + 1 = 129 bytes.
    if (ok)
        *bytes_to_hex(hex, out, d->length) = '\0';
    return ok;
}

enum : uint32_t { sum_status_only = 0x1, sum_check = 0x2, sum_warn = 0x4 };

// One check list; returns whether every line matched.
bool check_list(const digest_of_file *d, const char *list_name, uint32_t flags)
{
    FILE *list = open_input_stream_or_die(list_name);
    unsigned lines = 0, mismatches = 0;
    char *line;
    while ((line = read_line_alloc_chomp(list))) {
        lines++;
        char *expected, *name;
        // A malformed line counts as a mismatch and makes the list fail; -w decides only whether
        // it gets a message of its own.
        if (!split_checksum_line(line, &expected, &name)) {
            mismatches++;
            if (flags & sum_warn)
                report_error("invalid format");
            free(line);
            continue;
        }
        char hex[129];
        // hex is compared only after hash_file has filled it, so a file that cannot be read counts
        // as FAILED.
        bool good = hash_file(d, name, hex) && strcmp(hex, expected) == 0;
        if (!good)
            mismatches++;
        if (!(flags & sum_status_only))
            printf("%s: %s\n", name, good ? "OK" : "FAILED");
        free(line);
    }
    close_stream_unless_stdin(list);
    if (mismatches && !(flags & sum_status_only))
        report_error("WARNING: %u of %u computed checksums did NOT match", mismatches, lines);
    return mismatches == 0;
}

}  // namespace

int applet_md5sum(int, char **argv)
{
    digest_of_file d;
    d.kind = current_applet[3];
    switch (d.kind) {
    case 's': d.length = 16; break;
    case '1': d.length = 20; break;
    case '2': d.length = 32; break;
    case '5': d.length = 64; break;
    default: fatal_exit();
    }
    uint32_t flags = parse_options(argv, "scwbt");
    if (!(flags & sum_check)) {
        if (flags & sum_status_only)
            fatal_error("-%c is meaningful only with -c", 's');
        if (flags & sum_warn)
            fatal_error("-%c is meaningful only with -c", 'w');
    }
    int status = 0;
    for (char **arg = operands_or_stdin(argv + optind); *arg; arg++) {
        if (flags & sum_check) {
            if (!check_list(&d, *arg, flags))
                status = 1;
            continue;
        }
        char hex[129];
        if (hash_file(&d, *arg, hex))
            printf("%s  %s\n", hex, *arg);
        else
            status = 1;
    }
    exit_after_stdout_flush(status);
}

int applet_cksum(int, char **argv)
{
    parse_options(argv, "");
    uint32_t table[256];
    crc32_table_build(table, true);
    char **operands = argv + optind;
    int status = 0;
    // Without operands standard input is read and no name printed.
    const char *const no_operand[] = {nullptr};
    const char *const *names = *operands ? const_cast<const char *const *>(operands) : no_operand;
    // With no operand, names points at the lone null and the body runs once. After a failure,
    // continue jumps to the condition, which moves on to the next name; testing *names first keeps
    // it from stepping past that null.
    do {
        const char *name = *names;
        int fd = open_input_fd(name ? name : "-");
        if (fd < 0) {
            status = 1;
            continue;
        }
        uint32_t crc = 0;
        uint64_t length = 0;
        bool ok = read_blocks(fd, name ? name : standard_input_name, checksum_buffer(), checksum_block_size,
                              [&](const uint8_t *p, size_t n) {
                                  crc = crc32_update_msb_bulk(crc, p, n);
                                  length += n;
                              });
        close_unless_stdin(fd);
        if (!ok) {
            status = 1;
            continue;
        }
        // The length follows the data into the checksum, lowest byte first and without leading
        // zero bytes: 300 is 0x12c, so 0x2c and then 0x01 are added. An empty file adds none, and
        // its crc of 0 prints as ~0, 4294967295.
        for (uint64_t left = length; left; left >>= 8) {
            uint8_t byte = uint8_t(left);
            crc = crc32_update_msb(crc, &byte, 1, table);
        }
        if (name)
            printf("%u %lli %s\n", ~crc, static_cast<long long>(length), name);
        else
            printf("%u %lli\n", ~crc, static_cast<long long>(length));
    } while (*names && *++names);
    exit_after_stdout_flush(status);
}

int applet_sum(int, char **argv)
{
    enum : uint32_t { sum_sysv = 0x1, sum_bsd = 0x2 };
    uint32_t flags = parse_options(argv, "sr");
    bool sysv = (flags & sum_sysv) && !(flags & sum_bsd);
    char **operands = argv + optind;
    bool several = operands[0] && operands[1];
    int status = 0;
    for (char **arg = operands_or_stdin(operands); *arg; arg++) {
        int fd = open_input_fd(*arg);
        if (fd < 0) {
            status = 1;
            continue;
        }
        uint32_t bsd = 0, total = 0;
        uint64_t bytes = 0;
        bool ok = read_blocks(fd, *arg, shared_work_area, 4096, [&](const uint8_t *p, size_t n) {
            bytes += n;
            for (size_t i = 0; i < n; i++) {
                // Rotates the 16-bit sum right by one, then adds the byte: a sum of 1 becomes
                // 0x8000, and byte 2 makes it 0x8002. The mask drops the carry, so the next
                // rotation starts within 16 bits.
                bsd = ((bsd >> 1) | (bsd & 1) << 15) + p[i];
                bsd &= 0xffff;
                total += p[i];
            }
        });
        // close is tried even after a read error, but its failure is reported only when this file
        // has had no message yet.
        if (fd != 0 && close(fd) != 0 && ok) {
            report_errno_for(*arg);
            ok = false;
        }
        if (!ok) {
            status = 1;
            continue;
        }
        // Sizes round up to blocks of 512 bytes here and of 1024 below: 1025 bytes count as 3 or
        // as 2.
        if (sysv) {
            // The upper half is added to the lower twice, since the first sum can carry: 0x1ffff
            // gives 0x10000, which then gives 1.
            uint32_t folded = (total & 0xffff) + (total >> 16);
            folded = (folded & 0xffff) + (folded >> 16);
            printf("%d %llu %s\n", int(folded), static_cast<unsigned long long>((bytes + 511) / 512), *arg);
        } else {
            printf("%05d %5llu %s\n", int(bsd), static_cast<unsigned long long>((bytes + 1023) / 1024),
                   several ? *arg : "");
        }
    }
    exit_after_stdout_flush(status);
}
