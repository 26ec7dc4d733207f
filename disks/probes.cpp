// The recognisers of filesystem and container formats. They read hostile media as root: every
// offset is checked against what was read, every divisor and shift against its range, and
// on-disk products are computed in 64 bits.
#include "disks/volume.h"

#include <cstring>

// Recognises on-disk formats by reading ranges through volume_read_bytes, comparing magic bytes at
// fixed offsets and copying what the superblock offers into the context's label, uuid and type. A
// probe returns 0 for a match and -1 to let the caller try the next one. The pointers it gets lie
// in buffers of the context that a later read may replace, so bytes needed afterwards are copied
// first. RAID, LUKS, XFS and vfat have external probes; the others are reached through
// volume_probe_table. The integer helpers assemble values byte by byte, so host byte order and
// alignment do not matter.
static uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
static uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
static uint64_t le64(const uint8_t *p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }
static uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
static uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]); }

// Compares without the terminating zero, so the caller must have read at least strlen(text) bytes
// at p.
static bool has(const uint8_t *p, const char *text) { return memcmp(p, text, strlen(text)) == 0; }

static int recognised(volume_context *context, const char *type)
{
    context->type = type;
    return 0;
}

int probe_linux_raid(volume_context *context, uint64_t size)
{
    // Below 64 KiB the subtraction in the next read would wrap.
    if (size < 0x10000)
        return -1;
    // The superblock starts 64 KiB before the end of the size rounded down to 64 KiB. For a size
    // of 1000000 that is 983040 - 65536 = 917504.
    const uint8_t *sb = volume_read_bytes(context, (size & ~uint64_t(0xFFFF)) - 0x10000, 2048);
    if (!sb || le32(sb) != 0xa92b4efc)
        return -1;
    uint8_t uuid[16];
    // The UUID is stored in two pieces, its first four bytes apart from the other twelve, and has
    // to be joined before formatting.
    memcpy(uuid, sb + 20, 4);
    memcpy(uuid + 4, sb + 52, 12);
    format_volume_uuid(context, uuid, uuid_dce);
    return recognised(context, "linux_raid_member");
}

int probe_luks(volume_context *context)
{
    const uint8_t *h = volume_read_bytes(context, 0, 592);
    if (!h || memcmp(h, "LUKS\xba\xbe", 6) != 0)
        return -1;
    // LUKS keeps its UUID as printable text, hence uuid_text rather than the binary form used for
    // the filesystems.
    format_volume_uuid(context, h + 168, uuid_text);
    return recognised(context, "crypto_LUKS");
}

int probe_xfs(volume_context *context)
{
    const uint8_t *sb = volume_read_bytes(context, 0, 512);
    if (!sb || !has(sb, "XFSB"))
        return -1;
    volume_set_label(context, sb + 108, 12);
    format_volume_uuid(context, sb + 32, uuid_dce);
    return recognised(context, "xfs");
}

// vfat

static const uint8_t *find_label_entry(const uint8_t *entries, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *e = entries + 32 * size_t(i);
        // A zero first byte marks the end of the directory: entries after it were never used and
        // may hold anything.
        if (e[0] == 0)
            break;
        // Skips deleted entries (0xE5) and long-name pieces (attribute 0x0F, which includes the
        // label bit), then keeps only entries with the label bit 0x08 set and the directory bit
        // 0x10 clear.
        if (e[0] == 0xE5 || (e[11] & 0x3F) == 0x0F || (e[11] & 0x18) != 0x08)
            continue;
        // A volume label owns no data, so both halves of its start cluster must be zero.
        if (le16(e + 20) == 0 && le16(e + 26) == 0)
            return e;
    }
    return nullptr;
}

// The root directory entry takes precedence over the copy in the boot sector. The placeholder name
// counts as no label in either place, and if nothing better is found the context's label stays as
// it was.
static void set_fat_label(volume_context *context, const uint8_t *entry, const uint8_t *boot_label)
{
    static const char no_name[] = "NO NAME    ";
    if (entry && memcmp(entry, no_name, 11) != 0)
        volume_set_label(context, entry, 11);
    else if (memcmp(boot_label, no_name, 11) != 0)
        volume_set_label(context, boot_label, 11);
}

// Clearing the lowest set bit leaves zero for a power of two: 8 & 7 is 0, while 6 & 5 is 4. Zero
// is refused explicitly, as it would pass that test.
static bool is_power_of_two(unsigned n) { return n && !(n & (n - 1)); }

int probe_vfat(volume_context *context)
{
    const uint8_t *b = volume_read_bytes(context, 0, 512);
    // An NTFS boot sector has a similar layout and could pass the looser checks below. Refusing it
    // here leaves it to probe_ntfs, which runs later.
    if (!b || has(b + 3, "NTFS"))
        return -1;
    bool signed_fat = has(b + 82, "MSWIN") || has(b + 82, "FAT32   ") || has(b + 54, "FAT16   ") ||
                      has(b + 54, "MSDOS") || has(b + 54, "FAT12   ");
    uint8_t per_cluster = b[13], fats = b[16];
    // Without a type string, the sector must look like a FAT boot sector in each of these
    // respects: a jump instruction, a nonzero head count, a valid media byte and two FAT copies.
    if (!signed_fat && !((b[0] == 0xE9 || (b[0] == 0xEB && b[2] == 0x90)) && le16(b + 26) != 0 &&
                         (b[21] == 0xF0 || b[21] >= 0xF8) && fats == 2))
        return -1;
    // Checked with a signature too: the cluster count divides by it and a volume without a
    // FAT has no root directory to find.
    if (!is_power_of_two(per_cluster) || fats == 0)
        return -1;
    uint32_t sector = le16(b + 11);
    if (sector != 512 && sector != 1024 && sector != 2048 && sector != 4096)
        return -1;
    uint32_t reserved = le16(b + 14);
    // The 16-bit field is zero when the count does not fit it, and the 32-bit field then holds the
    // value. The FAT length works the same way.
    uint32_t total = le16(b + 19) ? le16(b + 19) : le32(b + 32);
    uint32_t fat_length = le16(b + 22) ? le16(b + 22) : le32(b + 36);
    uint32_t root_entries = le16(b + 17);
    uint32_t root_start = reserved + fats * fat_length;
    // Rounds up to whole sectors: 17 entries of 32 bytes take 544 bytes, and (544 + 511) / 512
    // gives 2.
    uint32_t root_sectors = (root_entries * 32 + sector - 1) / sector;
    uint32_t clusters = (total - root_sectors - root_start) / per_cluster;
    // Copies before the reads below may replace the buffer that holds the boot sector.
    uint8_t boot[512];
    memcpy(boot, b, sizeof(boot));
    context->type = "vfat";
    // The cluster count decides the layout, not the type string. Small volumes have a fixed root
    // directory right after the FATs; larger ones keep it in a cluster chain, with the serial and
    // label further on in the boot sector.
    if (clusters <= 0xFFF3) {
        const uint8_t *dir = volume_read_bytes(context, uint64_t(root_start) * sector, root_entries * 32);
        // The type is already set, so an unreadable root directory still counts as a match, only
        // without label and serial.
        if (!dir)
            return 0;
        set_fat_label(context, find_label_entry(dir, root_entries), boot + 43);
        format_volume_uuid(context, boot + 39, uuid_dos_serial);
        return 0;
    }
    uint32_t cluster_bytes = per_cluster * sector;
    uint32_t cluster = le32(boot + 44);
    const uint8_t *entry = nullptr;
    // The chain comes from the disk and may loop, so at most 99 clusters are followed. Numbers
    // below 2 name no data cluster, and those above 0x0FFFFFF6 mark a bad cluster or the end of
    // the chain.
    for (int n = 0; n < 99 && cluster >= 2 && cluster <= 0x0FFFFFF6; n++) {
        // Data clusters are numbered from 2. With 8 sectors of 512 bytes per cluster and
        // root_start 2048, cluster 5 begins at (3 * 8 + 2048) * 512 = 1060864.
        uint64_t at = (uint64_t(cluster - 2) * per_cluster + root_start) * sector;
        const uint8_t *dir = volume_read_bytes(context, at, cluster_bytes);
        if (!dir)
            return 0;
        entry = find_label_entry(dir, cluster_bytes / 32);
        if (entry)
            break;
        // This read may replace the buffer behind dir, which is harmless because it is reached
        // only when no label entry was found there.
        const uint8_t *next = volume_read_bytes(context, uint64_t(reserved) * sector + uint64_t(cluster) * 4, 4);
        if (!next)
            return 0;
        // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
        cluster = le32(next) & 0x0FFFFFFF;
    }
    uint8_t label[11];
    if (entry)
        memcpy(label, entry, 11);
    set_fat_label(context, entry ? label : nullptr, boot + 71);
    format_volume_uuid(context, boot + 67, uuid_dos_serial);
    return 0;
}

// The recognisers that run on the prefetched head.

static int probe_swap(volume_context *context)
{
    // The signature fills the last 10 bytes of the first page, and the page size of the machine
    // that made the swap area is unknown, so 4096, 8192 and 16384 are tried.
    for (uint32_t page = 4096; page <= 16384; page *= 2) {
        const uint8_t *sig = volume_read_bytes(context, page - 10, 10);
        if (!sig)
            return -1;
        // The old swap format has no label or UUID to read.
        if (has(sig, "SWAP-SPACE"))
            return recognised(context, "swap");
        // A swap area holding a suspended system has its signature replaced by one of the suspend
        // strings, yet it is still swap with the same header.
        if (has(sig, "SWAPSPACE2") || has(sig, "S1SUSPEND") || has(sig, "S2SUSPEND") || has(sig, "ULSUSPEND")) {
            // The UUID lies at 1036 and the label at 1052, so 1052 + 16 = 1068 bytes cover both.
            const uint8_t *h = volume_read_bytes(context, 0, 1068);
            if (!h)
                return -1;
            volume_set_label(context, h + 1052, 16);
            format_volume_uuid(context, h + 1036, uuid_dce);
            return recognised(context, "swap");
        }
    }
    return -1;
}

static int probe_ext(volume_context *context)
{
    const uint8_t *sb = volume_read_bytes(context, 1024, 512);
    if (!sb || sb[56] != 0x53 || sb[57] != 0xEF)
        return -1;
    volume_set_label(context, sb + 120, 16);
    format_volume_uuid(context, sb + 104, uuid_dce);
    // These bits stand for features that ext3 lacks, such as extents (0x40 in byte 96). They are
    // tested first because an ext4 volume commonly has a journal too and would otherwise be called
    // ext3.
    if ((sb[100] & 0x28) || (sb[96] & 0xC0))
        return recognised(context, "ext4");
    // The journal flag is what separates ext3 from ext2.
    return recognised(context, sb[92] & 0x04 ? "ext3" : "ext2");
}

static int probe_btrfs(volume_context *context)
{
    const uint8_t *first = volume_read_bytes(context, 65536, 555);
    if (!first || !has(first + 64, "_BHRfS_M"))
        return -1;
    // Both superblock copies must carry the magic, so a device that ends before 64 MiB + 555 bytes
    // is not matched. Label and UUID come from this second copy.
    const uint8_t *second = volume_read_bytes(context, 64 << 20, 555);
    if (!second || !has(second + 64, "_BHRfS_M"))
        return -1;
    volume_set_label(context, second + 299, 64);
    format_volume_uuid(context, second + 32, uuid_dce);
    return 0;
}

static int probe_reiserfs(volume_context *context)
{
    const uint8_t *sb = volume_read_bytes(context, 65536, 512);
    if (!sb)
        return -1;
    // The first version of the format is recognised by magic alone; label and UUID are taken only
    // from the later versions below.
    if (has(sb + 52, "ReIsErFs"))
        return recognised(context, "reiserfs");
    if (has(sb + 52, "ReIsEr2Fs") || has(sb + 52, "ReIsEr3Fs")) {
        volume_set_label(context, sb + 100, 16);
        format_volume_uuid(context, sb + 84, uuid_dce);
        return recognised(context, "reiserfs");
    }
    // Reiser4 has its magic at the start of the block rather than at 52, and is reported under the
    // same type name.
    if (has(sb, "ReIsEr4")) {
        volume_set_label(context, sb + 36, 16);
        format_volume_uuid(context, sb + 20, uuid_dce);
        return recognised(context, "reiserfs");
    }
    // Older volumes keep the superblock at 8 KiB. It is tried last, once the 64 KiB location has
    // shown none of the magics.
    const uint8_t *old = volume_read_bytes(context, 8192, 512);
    if (old && has(old + 52, "ReIsErFs"))
        return recognised(context, "reiserfs");
    return -1;
}

static int probe_jfs(volume_context *context)
{
    const uint8_t *sb = volume_read_bytes(context, 32768, 512);
    if (!sb || !has(sb, "JFS1"))
        return -1;
    volume_set_label(context, sb + 152, 16);
    format_volume_uuid(context, sb + 136, uuid_dce);
    return recognised(context, "jfs");
}

static int probe_udf(volume_context *context)
{
    static const char *const starts[] = {"NSR02", "NSR03", "BEA01", "BOOT2", "CD001", "CDW02", "TEA03"};
    const uint8_t *vsd = volume_read_bytes(context, 32768, 512);
    if (!vsd)
        return -1;
    bool start = false;
    // The identifier follows a one-byte structure type, hence vsd + 1. Passing this only shows a
    // volume recognition sequence, which ISO 9660 discs have as well.
    for (const char *s : starts)
        start = start || has(vsd + 1, s);
    if (!start)
        return -1;
    uint32_t block = 0;
    // The second descriptor follows one block after the first, so the smallest step that finds a
    // nonzero identifier byte gives the block size. The steps are 2048, 4096, 8192 and 16384.
    for (uint32_t b = 2048; b < 32768 && !block; b *= 2) {
        const uint8_t *d = volume_read_bytes(context, 32768 + b, 2048);
        if (d && d[1])
            block = b;
    }
    if (!block)
        return -1;
    bool nsr = false;
    // Only an NSR descriptor proves UDF. A plain ISO 9660 disc runs into an empty descriptor and
    // returns -1, which leaves it to probe_iso9660. The bound of 64 ends the search on a sequence
    // without a terminator.
    for (uint32_t i = 0; i < 64 && !nsr; i++) {
        const uint8_t *d = volume_read_bytes(context, 32768 + uint64_t(i) * block, 512);
        if (!d || !d[1])
            return -1;
        nsr = has(d + 1, "NSR02") || has(d + 1, "NSR03");
    }
    if (!nsr)
        return -1;
    context->type = "udf";
    // The anchor at block 256 points to the descriptors that hold the label. Without a valid one
    // (tag 2) the volume is still UDF, but unlabelled.
    const uint8_t *anchor = volume_read_bytes(context, uint64_t(block) * 256, 512);
    if (!anchor || le16(anchor) != 2)
        return 0;
    // The extent length is in bytes: 32768 with a block of 2048 gives 16 descriptors to look at.
    uint32_t first = le32(anchor + 20), count = le32(anchor + 16) / block;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t number = uint64_t(first) + i;
        const uint8_t *d = volume_read_bytes(context, number * block, 512);
        if (!d) {
            // The type was set before this loop and must be withdrawn, since -1 lets later probes
            // run on the same context.
            context->type = nullptr;
            return -1;
        }
        uint16_t tag = le16(d);
        // A descriptor records its own block number, so a mismatch means stale or foreign data and
        // ends the search.
        if (tag == 0 || le32(d + 12) != number)
            break;
        if (tag == 1) {
            // The first byte of the name tells its encoding: 8 for one byte per character, 16 for
            // big-endian two-byte units. In the latter case the odd 31st byte is ignored by the
            // converter.
            if (d[24] == 8)
                volume_set_label(context, d + 25, 31);
            else if (d[24] == 16)
                volume_set_label_utf16(context, d + 25, 31, true);
            break;
        }
    }
    return 0;
}

static int probe_iso9660(volume_context *context)
{
    const uint8_t *pvd = volume_read_bytes(context, 32768, 512);
    if (!pvd)
        return -1;
    if (has(pvd + 1, "CD001")) {
        volume_set_label(context, pvd + 40, 32);
        // Looks for a Joliet descriptor after the primary one. Type 255 ends the set, and the
        // bound of 16 covers a missing terminator.
        for (uint32_t i = 0; i < 16; i++) {
            const uint8_t *d = volume_read_bytes(context, 34816 + uint64_t(i) * 2048, 512);
            if (!d || d[0] == 255)
                break;
            // These escape sequences distinguish Joliet from other supplementary descriptors,
            // whose names are not UTF-16.
            if (d[0] == 2 && (has(d + 88, "%/@") || has(d + 88, "%/C") || has(d + 88, "%/E"))) {
                char joliet[65];
                utf16_to_utf8(joliet, sizeof(joliet), d + 40, true, 32);
                // A Joliet name has at most 16 units while the primary one has 32 bytes. When the
                // first 16 bytes agree, the primary label is kept because it may be longer.
                if (strncmp(joliet, context->label, 16) != 0)
                    volume_set_label(context, joliet, strlen(joliet));
                break;
            }
        }
        return recognised(context, "iso9660");
    }
    if (has(pvd + 9, "CDROM"))
        return recognised(context, "iso9660");
    return -1;
}

// The label of an HFS+ volume is the name of the root folder's thread record in the first
// leaf node of the catalog B-tree.
static void hfsplus_label(volume_context *context, uint64_t embedded, uint32_t block_size, const uint8_t *extents)
{
    // Eight extents of 8 bytes, each a start block and a block count. They are copied because the
    // reads below may replace the buffers of the context.
    uint8_t ext[64];
    memcpy(ext, extents, sizeof(ext));
    // Also keeps zero from reaching the division by block_size.
    if (block_size < 512)
        return;
    const uint8_t *header = volume_read_bytes(context, embedded + uint64_t(be32(ext)) * block_size, 8192);
    // A tree without leaf records has no root folder name to find.
    if (!header || be32(header + 20) == 0)
        return;
    uint32_t leaf = be32(header + 24);
    uint32_t node_size = be16(header + 32);
    if (node_size < 512)
        return;
    // The position of the first leaf, counted in allocation blocks from the start of the catalog:
    // leaf 3 with nodes of 8192 and blocks of 4096 gives 6.
    uint64_t index = uint64_t(leaf) * node_size / block_size;
    for (int i = 0; i < 8; i++) {
        uint32_t start = be32(ext + 8 * i), count = be32(ext + 8 * i + 4);
        if (count == 0)
            return;
        // Maps that position to the disk by walking the extents. With counts 4 and 10, index 6
        // passes the first extent and becomes block 2 of the second.
        if (index < count) {
            const uint8_t *node = volume_read_bytes(context, embedded + (start + index) * block_size, node_size);
            // The node must be a leaf (kind 0xFF) with at least one record, whose key has parent
            // 1, the parent of the root folder. Otherwise the name in it belongs to something
            // else.
            if (!node || be16(node + 10) == 0 || node[8] != 0xFF || be32(node + 16) != 1)
                return;
            // The length counts UTF-16 units and comes from the disk, so it is cut to what the
            // node holds after the 22 bytes before the name.
            uint32_t bytes = uint32_t(be16(node + 20)) * 2;
            if (bytes > node_size - 22)
                bytes = node_size - 22;
            volume_set_label_utf16(context, node + 22, bytes, true);
            return;
        }
        index -= count;
    }
}

static int probe_hfs(volume_context *context)
{
    const uint8_t *mdb = volume_read_bytes(context, 1024, 512);
    if (!mdb)
        return -1;
    uint64_t embedded = 0;
    if (has(mdb, "BD")) {
        // An HFS volume may be only a wrapper around an embedded HFS+ volume, which "H+" here
        // announces. Without it, this is plain HFS.
        if (!has(mdb + 124, "H+")) {
            // The name is a length byte followed by at most 27 characters; other lengths leave the
            // label unset.
            if (mdb[36] >= 1 && mdb[36] <= 27)
                volume_set_label(context, mdb + 37, mdb[36]);
            format_volume_uuid(context, mdb + 116, uuid_hfs_id);
            return recognised(context, "hfs");
        }
        // The allocation area starts at a 512-byte sector number, and the embedded volume at a
        // block within it. Sector 16, blocks of 4096 and start block 2 give 8192 + 8192 = 16384.
        embedded = uint64_t(be16(mdb + 28)) * 512 + uint64_t(be32(mdb + 20)) * be16(mdb + 126);
        mdb = volume_read_bytes(context, embedded + 1024, 512);
        if (!mdb)
            return -1;
    }
    if (mdb[0] != 'H' || (mdb[1] != '+' && mdb[1] != 'X'))
        return -1;
    format_volume_uuid(context, mdb + 104, uuid_hfs_id);
    uint8_t header[512];
    memcpy(header, mdb, sizeof(header));
    hfsplus_label(context, embedded, be32(header + 40), header + 288);
    return 0;
}

static int probe_ntfs(volume_context *context)
{
    const uint8_t *b = volume_read_bytes(context, 0, 512);
    if (!b || !has(b + 3, "NTFS"))
        return -1;
    format_volume_uuid(context, b + 72, uuid_ntfs_serial);
    context->type = "ntfs";
    uint64_t cluster = uint64_t(b[13]) * le16(b + 11);
    uint64_t mft = le64(b + 48) * cluster;
    // A negative code is a power of two: -10 means 1 << 10 = 1024 bytes. Otherwise it counts
    // clusters. Shifts outside 8 to 16 become 0, which the range check below rejects.
    int8_t size_code = int8_t(b[64]);
    uint64_t record;
    if (size_code < 0)
        record = -size_code >= 8 && -size_code <= 16 ? uint64_t(1) << -size_code : 0;
    else
        record = uint64_t(size_code) * cluster;
    if (record < 256 || record > 65536)
        return 0;
    // Record 3 of the master file table describes the volume itself and holds its name.
    const uint8_t *r = volume_read_bytes(context, mft + 3 * record, uint32_t(record));
    if (!r || !has(r, "FILE"))
        return 0;
    // The condition keeps the 24-byte attribute header inside the record before it is read. Each
    // step adds a nonzero length in 64 bits, so the walk moves forward and ends.
    for (uint64_t at = le16(r + 20); at + 24 <= record;) {
        const uint8_t *a = r + at;
        uint32_t type = le32(a), length = le32(a + 4);
        if (type == 0xFFFFFFFF || length == 0)
            break;
        if (type == 0x60) {
            uint64_t value_at = at + le16(a + 20), value_length = le32(a + 16);
            // Both offset and length come from the disk: the value must lie inside the record that
            // was read and inside its own attribute.
            if (value_at + value_length <= record && value_at + value_length <= at + length) {
                volume_set_label_utf16(context, r + value_at, value_length > 64 ? 64 : size_t(value_length), false);
            }
        }
        at += length;
    }
    return 0;
}

static int probe_cramfs(volume_context *context)
{
    const uint8_t *sb = volume_read_bytes(context, 0, 512);
    if (!sb || le32(sb) != 0x28cd3d45)
        return -1;
    volume_set_label(context, sb + 48, 16);
    return recognised(context, "cramfs");
}

static int probe_romfs(volume_context *context)
{
    const uint8_t *sb = volume_read_bytes(context, 0, 512);
    if (!sb || !has(sb, "-rom"))
        return -1;
    // The name is zero-terminated text of open length, so the search stops at the end of the 512
    // bytes read; volume_set_label cuts it further. An empty name leaves the label untouched.
    if (sb[16])
        volume_set_label(context, sb + 16, strnlen(reinterpret_cast<const char *>(sb + 16), 512 - 16));
    return recognised(context, "romfs");
}

static int probe_sysv(volume_context *context)
{
    for (uint32_t b = 512; b <= 2048; b *= 2) {
        const uint8_t *sb = volume_read_bytes(context, b, 512);
        if (!sb)
            return -1;
        uint32_t magic = le32(sb + 504);
        // The second constant is the first with its bytes swapped, so volumes of either byte order
        // match.
        if (magic == 0xfd187e20 || magic == 0x207e18fd) {
            volume_set_label(context, sb + 440, 6);
            return recognised(context, "sysv");
        }
    }
    // Runs only after the first magic was found at none of the three positions; again both byte
    // orders are accepted.
    for (uint32_t b = 512; b <= 2048; b *= 2) {
        const uint8_t *magic = volume_read_bytes(context, b + 1040, 4);
        if (!magic)
            return -1;
        if (le32(magic) == 0x002b5544 || le32(magic) == 0x44552b00) {
            const uint8_t *name = volume_read_bytes(context, b + 656, 6);
            if (!name)
                return -1;
            volume_set_label(context, name, 6);
            return recognised(context, "xenix");
        }
    }
    return -1;
}

static int probe_ocfs2(volume_context *context)
{
    const uint8_t *sb = volume_read_bytes(context, 8192, 512);
    if (!sb || !has(sb, "OCFSV2"))
        return -1;
    volume_set_label(context, sb + 272, 64);
    format_volume_uuid(context, sb + 336, uuid_dce);
    return recognised(context, "ocfs2");
}

// The order matters because probe_volume stops at the first match. UDF precedes ISO 9660 since a
// disc may carry both structures and should then be reported as UDF.
const volume_probe volume_probe_table[] = {
    probe_swap, probe_ext,  probe_btrfs,  probe_reiserfs, probe_jfs,  probe_udf,   probe_iso9660,
    probe_hfs,  probe_ntfs, probe_cramfs, probe_romfs,    probe_sysv, probe_ocfs2,
};
const unsigned volume_probe_count = sizeof(volume_probe_table) / sizeof(volume_probe_table[0]);
