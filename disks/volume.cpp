// Volume identification: the read context the recognisers share, the probe driver, the cache
// of labelled devices under /dev, and the applets blkid and findfs.
#include "disks/volume.h"

#include "framework/applet.h"
#include "support/core.h"
#include "support/filetree.h"
#include "support/strings.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

// Identifies a device by wrapping its descriptor in a context, running recognisers until one
// matches, and keeping labelled or UUID-bearing devices in a linked cache that blkid prints and
// the lookups search. Recognisers share two buffers: prefetch holds the head of the device, sub
// one range elsewhere. The context owns these buffers and the descriptor given here, which
// volume_context_free closes. The cache belongs to the process and only grows; /dev is scanned at
// most once, and only if the cache is empty when a scan is asked for.
volume_context *volume_context_new(int fd)
{
    auto *context = static_cast<volume_context *>(zalloc_or_die(sizeof(volume_context)));
    context->fd = fd;
    return context;
}

// Resets the bookkeeping with the pointers, so the context stays usable and the next read starts
// afresh. Label, uuid and type are kept.
void volume_release_buffers(volume_context *context)
{
    free(context->prefetch);
    free(context->sub);
    context->prefetch = context->sub = nullptr;
    context->prefetch_length = context->sub_length = 0;
    context->sub_offset = 0;
    context->prefetch_at_end = false;
}

void volume_context_free(volume_context *context)
{
    if (!context)
        return;
    if (context->fd >= 0)
        close(context->fd);
    volume_release_buffers(context);
    free(context);
}

// Reads length bytes at offset into buffer: the count read (short only at the device's end),
// or -1 on a failed seek or read.
static ssize_t read_range(int fd, uint64_t offset, uint8_t *buffer, uint32_t length)
{
    if (lseek(fd, off_t(offset), SEEK_SET) != off_t(offset))
        return -1;
    ssize_t got = read_all(fd, buffer, length);
    if (got < 0 || uint32_t(got) == length)
        return got;
    // read_all hands back a partial count for a failure after some bytes as well: one more
    // read tells the device's end (0) from an error.
    uint8_t probe;
    return read_eintr(fd, &probe, 1) == 0 ? got : -1;
}

static const uint8_t *read_failed(volume_context *context, uint64_t offset)
{
    // Only a failure near the start marks the device as bad and stops probe_volume. A failure
    // further out may just come from a bogus offset on the disk.
    if (offset < volume_sub_max)
        context->io_error = 1;
    // Pointers returned by earlier reads die here as well.
    volume_release_buffers(context);
    return nullptr;
}

// Returns a pointer into the context, or null if the whole range is not available. A pointer into
// prefetch lasts until the buffers are released, because that buffer never moves; one into sub
// lasts only until the next read that refills it.
const uint8_t *volume_read_bytes(volume_context *context, uint64_t offset, uint32_t length)
{
    // The length is compared first so that the subtraction cannot wrap.
    if (length <= volume_prefetch_size && offset <= volume_prefetch_size - length) {
        uint32_t end = uint32_t(offset) + length;
        if (!context->prefetch)
            context->prefetch = static_cast<uint8_t *>(malloc_or_die(volume_prefetch_size));
        if (context->prefetch_length >= end)
            return context->prefetch + offset;
        // A device shorter than the range: the bytes are not there, which is no I/O error.
        if (context->prefetch_at_end)
            return nullptr;
        // Rereads from offset 0, so the buffer is always an unbroken prefix of the device and one
        // length describes it.
        ssize_t got = read_range(context->fd, 0, context->prefetch, end);
        if (got < 0)
            return read_failed(context, 0);
        context->prefetch_length = uint32_t(got);
        if (uint32_t(got) < end) {
            // Remembered so that later requests past the end fail without touching the device
            // again; ranges inside the prefix are still served.
            context->prefetch_at_end = true;
            return nullptr;
        }
        return context->prefetch + offset;
    }
    if (length > volume_sub_max)
        return nullptr;
    // Compared without a sum: an offset near 2^64 read from the medium must not wrap into range.
    if (context->sub && context->sub_offset <= offset && offset - context->sub_offset <= context->sub_length &&
        length <= context->sub_length - (offset - context->sub_offset))
        return context->sub + (offset - context->sub_offset);
    context->sub = static_cast<uint8_t *>(realloc_or_die(context->sub, length ? length : 1));
    context->sub_offset = offset;
    // Zero until the read succeeds in full, so a failed or short read leaves no stale range that a
    // later call could take for cached data.
    context->sub_length = 0;
    ssize_t got = read_range(context->fd, offset, context->sub, length);
    if (got < 0)
        return read_failed(context, offset);
    if (uint32_t(got) < length)
        return nullptr;
    context->sub_length = length;
    return context->sub;
}

static void trim_trailing_space(char *text)
{
    size_t n = strlen(text);
    while (n && (text[n - 1] == ' ' || (text[n - 1] >= '\t' && text[n - 1] <= '\r')))
        text[--n] = '\0';
}

void volume_set_label(volume_context *context, const void *bytes, size_t length)
{
    // The label buffer must hold 64 bytes and the terminator. A zero byte inside the input ends
    // the label early, and one made only of spaces becomes empty.
    if (length > 64)
        length = 64;
    memcpy(context->label, bytes, length);
    context->label[length] = '\0';
    trim_trailing_space(context->label);
}

void utf16_to_utf8(char *out, size_t out_size, const void *in, bool big_endian, size_t in_bytes)
{
    if (!out_size)
        return;
    const auto *p = static_cast<const uint8_t *>(in);
    size_t used = 0;
    // Takes whole two-byte units, so an odd last byte is ignored; a zero unit ends the text.
    for (size_t i = 0; i + 2 <= in_bytes; i += 2) {
        unsigned u = big_endian ? (p[i] << 8 | p[i + 1]) : (p[i + 1] << 8 | p[i]);
        if (u == 0)
            break;
        uint8_t encoded[3];
        size_t n;
        if (u < 0x80) {
            encoded[0] = uint8_t(u);
            n = 1;
        } else if (u < 0x800) {
            // U+00E9 becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
            encoded[0] = uint8_t(0xC0 | u >> 6);
            encoded[1] = uint8_t(0x80 | (u & 0x3F));
            n = 2;
        } else {
            encoded[0] = uint8_t(0xE0 | u >> 12);
            encoded[1] = uint8_t(0x80 | ((u >> 6) & 0x3F));
            encoded[2] = uint8_t(0x80 | (u & 0x3F));
            n = 3;
        }
        // Leaves room for the terminator and drops a character that does not fit whole, so the
        // output never ends in a partial sequence.
        if (used + n + 1 > out_size)
            break;
        memcpy(out + used, encoded, n);
        used += n;
    }
    out[used] = '\0';
}

void volume_set_label_utf16(volume_context *context, const void *bytes, size_t byte_length, bool big_endian)
{
    utf16_to_utf8(context->label, sizeof(context->label), bytes, big_endian, byte_length);
}

void format_volume_uuid(volume_context *context, const void *bytes, int kind)
{
    // Indexed by kind: these lengths must stay in the order of the uuid_ constants.
    static const uint8_t raw_lengths[] = {36, 16, 4, 8, 8};
    const auto *b = static_cast<const uint8_t *>(bytes);
    size_t n = raw_lengths[kind];
    bool zero = true;
    for (size_t i = 0; i < n; i++)
        zero = zero && !b[i];
    char *out = context->uuid;
    out[0] = '\0';
    // An identifier of zeros counts as not set and leaves the uuid empty, which callers read as
    // absent.
    if (zero)
        return;
    switch (kind) {
    case uuid_text:
        memcpy(out, b, 36);
        out[36] = '\0';
        break;
    case uuid_dce:
        snprintf(out, sizeof(context->uuid),
                 "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                 b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
        break;
    case uuid_dos_serial:
        // The serial is little-endian: bytes 78 56 34 12 print as 1234-5678.
        snprintf(out, sizeof(context->uuid), "%02X%02X-%02X%02X", b[3], b[2], b[1], b[0]);
        break;
    default:
        // NTFS serials are printed from the last byte to the first, HFS ones as stored. Each step
        // writes two digits and a terminator that the next step overwrites.
        for (size_t i = 0; i < 8; i++)
            snprintf(out + 2 * i, 3, "%02X", b[kind == uuid_ntfs_serial ? 7 - i : i]);
        break;
    }
}

// Returns 0 even if nothing was recognised, so callers have to look at label and uuid; -1 means
// only an I/O error.
int probe_volume(volume_context *context, uint64_t size)
{
    // The RAID superblock is located from the device's end, so an unknown size of 0 skips it. It
    // goes first because a mirror member can also show a valid filesystem at its start.
    bool found = size && probe_linux_raid(context, size) == 0;
    if (!found && !context->io_error)
        found = probe_luks(context) == 0;
    if (!found && !context->io_error)
        found = probe_vfat(context) == 0;
    if (!found && !context->io_error)
        found = probe_xfs(context) == 0;
    if (!found && !context->io_error) {
        // Loads the whole head at once; otherwise each probe that reaches further would reread it
        // from offset 0. The result can be ignored, as the probes check their own reads.
        volume_read_bytes(context, 0, volume_prefetch_size);
        for (unsigned i = 0; i < volume_probe_count && !context->io_error; i++)
            if (volume_probe_table[i](context) == 0)
                break;
    }
    volume_release_buffers(context);
    return context->io_error ? -1 : 0;
}

// The cache.

static volume_cache_entry *cache_head;
// Points at the next field of the last entry, or at cache_head while the list is empty, so
// appending needs no special case and keeps discovery order.
static volume_cache_entry **cache_tail = &cache_head;

int probe_and_cache_device(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    volume_context *context = volume_context_new(fd);
    uint64_t size = 0;
    // Fails for anything but a block device, such as an image file, which is then probed with an
    // unknown size.
    if (ioctl(fd, BLKGETSIZE64, &size) != 0)
        size = 0;
    int added = 0;
    // A type alone is not enough to enter the cache.
    if (probe_volume(context, size) == 0 && (context->label[0] || context->uuid[0])) {
        auto *entry = static_cast<volume_cache_entry *>(zalloc_or_die(sizeof(volume_cache_entry)));
        entry->device = strdup_or_die(path);
        entry->label = strndup_or_die(context->label, 64);
        entry->uuid = strndup_or_die(context->uuid, 36);
        // Shared rather than duplicated: the probes assign string literals, which outlive the
        // context.
        entry->type = context->type;
        *cache_tail = entry;
        cache_tail = &entry->next;
        added = 1;
    }
    volume_context_free(context);
    return added;
}

static int volume_cache_dev_callback(const char *path, struct stat *st, void *, int)
{
    // Major 2 is the floppy driver on Linux; those drives are left out of the scan.
    if (S_ISBLK(st->st_mode) && major(st->st_rdev) != 2)
        probe_and_cache_device(path);
    return 1;
}

volume_cache_entry *volume_cache(bool build)
{
    static bool built;
    // The flag prevents a second walk when the first found nothing. Devices cached earlier by name
    // also suppress the walk, so lookups then see only those.
    if (!cache_head && build && !built) {
        built = true;
        walk_tree("/dev", walk_recurse | walk_quiet, volume_cache_dev_callback, nullptr, nullptr, 0);
    }
    return cache_head;
}

// A '"' or '\\' inside a value gets a backslash, so a label cannot end its field and forge another.
static void print_blkid_field(const char *name, const char *value)
{
    std::string escaped;
    for (const char *p = value; *p; p++) {
        if (*p == '"' || *p == '\\')
            escaped += '\\';
        escaped += *p;
    }
    printf(" %s=\"%s\"", name, terminal_safe_for(escaped.c_str(), stdout));
}

void print_blkid_entries(bool build)
{
    for (volume_cache_entry *e = volume_cache(build); e; e = e->next) {
        // Labels and UUIDs are bytes of the volume: they never drive the terminal.
        printf("%s:", terminal_safe_for(e->device, stdout));
        if (e->label[0])
            print_blkid_field("LABEL", e->label);
        if (e->uuid[0])
            print_blkid_field("UUID", e->uuid);
        if (e->type)
            printf(" TYPE=\"%s\"", e->type);
        putchar('\n');
    }
}

// The first match in cache order wins, and the caller must free the returned copy.
char *volume_device_by_label(const char *label)
{
    for (volume_cache_entry *e = volume_cache(true); e; e = e->next)
        if (e->label[0] && strcmp(e->label, label) == 0)
            return strdup_or_die(e->device);
    return nullptr;
}

char *volume_device_by_uuid(const char *uuid)
{
    // Hex digits may be typed in either case, so UUIDs are compared without regard to it, unlike
    // labels.
    for (volume_cache_entry *e = volume_cache(true); e; e = e->next)
        if (e->uuid[0] && strcasecmp(e->uuid, uuid) == 0)
            return strdup_or_die(e->device);
    return nullptr;
}

// Returns 1 for a UUID= or LABEL= spec even when no device matches, and 0 for anything else. *spec
// changes only on a match, and then points to an allocated string that the caller owns.
int resolve_volume_spec(char **spec)
{
    char *found;
    if (strncmp(*spec, "UUID=", 5) == 0)
        found = volume_device_by_uuid(*spec + 5);
    else if (strncmp(*spec, "LABEL=", 6) == 0)
        found = volume_device_by_label(*spec + 6);
    else
        return 0;
    if (found)
        *spec = found;
    return 1;
}

int applet_blkid(int, char **argv)
{
    for (char **arg = argv + 1; *arg; arg++)
        probe_and_cache_device(*arg);
    // With devices named on the command line only those are printed; without any, the scan of /dev
    // is allowed.
    print_blkid_entries(!argv[1]);
    return 0;
}

int applet_findfs(int, char **argv)
{
    char *spec = argv[1];
    if (!spec)
        show_applet_usage_and_exit();
    if (strncmp(spec, "/dev/", 5) == 0) {
        puts(spec);
        return 0;
    }
    char *original = spec;
    if (!resolve_volume_spec(&spec))
        show_applet_usage_and_exit();
    // An unchanged pointer means the spec was well formed but no device matched.
    if (spec == original)
        return 1;
    puts(spec);
    // Reached only after a match, so this is the allocated name and not the argv string.
    free(spec);
    return 0;
}
