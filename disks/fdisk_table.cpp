// fdisk's disk side: open a disk, read the DOS table with its EBR chain or a GPT, list,
// check and write back the changed table sectors.
#include "disks/fdisk_table.h"

#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/digest.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/strings.h"
#include "support/wrappers.h"
#include "disks/volume.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Holds one disk's partition tables in memory as an array of slots, all reached through the shared
// state that applet_state_ptr must already point to. Slots 0 to 3 borrow the boot sector buffer,
// while slots from 4 on each own the buffer of one link in the extended chain. open_disk fills the
// slots and settles sector size and geometry, so it comes before listing, checking, editing or
// writing. Edits change the buffers and set changed flags, and write_partition_tables later writes
// just the flagged sectors and ends the program. Listing opens, prints and releases one disk at a
// time, with fdisk_fatal throwing back to list_one_disk instead of exiting.
fdisk_state &fdisk()
{
    return *static_cast<fdisk_state *>(applet_state_ptr);
}

uint32_t get_le32(const uint8_t *p)
{
    // The top byte is widened to unsigned before the shift, because a value of 0x80 or more
    // shifted by 24 would not fit a signed int.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t get_le64(const uint8_t *p)
{
    return get_le32(p) | static_cast<uint64_t>(get_le32(p + 4)) << 32;
}

void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Tests all 16 bytes, not just the type, so an entry with type 0 but leftover start or size bytes
// still counts as present and gets listed.
bool entry_cleared(const uint8_t *e)
{
    for (int i = 0; i < 16; i++)
        if (e[i])
            return false;
    return true;
}

// Entry starts are relative to the sector holding their table. Primaries have table_sector 0, so
// the start is already absolute; a logical entry with start 63 in a table at sector 5000 gives
// 5063.
uint64_t slot_start(int slot)
{
    const fdisk_partition_slot &p = fdisk().slots[slot];
    return static_cast<uint64_t>(p.table_sector) + entry_start(p.table_entry);
}

namespace {

// Lets list_one_disk tell the two reasons for a result of 1 apart: a failed read has already been
// reported and errno may be stale, while a failed open still needs its message.
bool read_failed_last;  // open_disk(1) returned 1 after a short read, not a failed open

// The whole of n bytes at offset, or false.
bool transfer_at(int fd, void *buf, size_t n, uint64_t offset, bool writing)
{
    auto *p = static_cast<uint8_t *>(buf);
    // One call may move fewer bytes than asked, so pointer, count and offset advance together
    // until nothing is left. An interrupted call is repeated with the same arguments.
    while (n) {
        ssize_t r = writing ? pwrite(fd, p, n, static_cast<off_t>(offset))
                            : pread(fd, p, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR)
            continue;
        // Zero means end of file, so a device that ends inside the requested range counts as a
        // failure. The buffer may then be partly filled.
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
        offset += static_cast<uint64_t>(r);
    }
    return true;
}

bool read_full_at(int fd, void *buf, size_t n, uint64_t offset)
{
    return transfer_at(fd, buf, n, offset, false);
}

// Byte offset of a sector, or "can't seek" when it lies past what off_t holds.
uint64_t sector_offset_bytes(uint64_t sector)
{
    fdisk_state &s = fdisk();
    // The limit is divided rather than the sector multiplied, so the test itself cannot overflow.
    // The product on the return line then fits a signed 64-bit offset.
    if (sector > static_cast<uint64_t>(INT64_MAX) / s.sector_size)
        fdisk_fatal("can't seek on %s");
    return sector * s.sector_size;
}

// Lookup takes the first matching id, and list_partition_types prints in table order down its
// columns, so new rows belong at their place in id order.
const struct {
    uint8_t id;
    const char *name;
} partition_types[] = {
    {0x00, "Empty"}, {0x01, "FAT12"}, {0x04, "FAT16 <32M"}, {0x05, "Extended"},
    {0x06, "FAT16"}, {0x07, "HPFS/NTFS"}, {0x0a, "OS/2 Boot Manager"}, {0x0b, "Win95 FAT32"},
    {0x0c, "Win95 FAT32 (LBA)"}, {0x0e, "Win95 FAT16 (LBA)"}, {0x0f, "Win95 Ext'd (LBA)"},
    {0x11, "Hidden FAT12"}, {0x12, "Compaq diagnostics"}, {0x14, "Hidden FAT16 <32M"},
    {0x16, "Hidden FAT16"}, {0x17, "Hidden HPFS/NTFS"}, {0x1b, "Hidden Win95 FAT32"},
    {0x1c, "Hidden W95 FAT32 (LBA)"}, {0x1e, "Hidden W95 FAT16 (LBA)"},
    {0x3c, "Part.Magic recovery"}, {0x41, "PPC PReP Boot"}, {0x42, "SFS"},
    {0x63, "GNU HURD or SysV"}, {0x80, "Old Minix"}, {0x81, "Minix / old Linux"},
    {0x82, "Linux swap"}, {0x83, "Linux"}, {0x84, "OS/2 hidden C: drive"},
    {0x85, "Linux extended"}, {0x86, "NTFS volume set"}, {0x87, "NTFS volume set"},
    {0x8e, "Linux LVM"}, {0x9f, "BSD/OS"}, {0xa0, "Thinkpad hibernation"}, {0xa5, "FreeBSD"},
    {0xa6, "OpenBSD"}, {0xa8, "Darwin UFS"}, {0xa9, "NetBSD"}, {0xab, "Darwin boot"},
    {0xb7, "BSDI fs"}, {0xb8, "BSDI swap"}, {0xbe, "Solaris boot"}, {0xeb, "BeOS fs"},
    {0xee, "EFI GPT"}, {0xef, "EFI (FAT-12/16/32)"}, {0xf0, "Linux/PA-RISC boot"},
    {0xf2, "DOS secondary"}, {0xfd, "Linux raid autodetect"},
};
constexpr int partition_type_count = sizeof(partition_types) / sizeof(partition_types[0]);

bool has_signature(const uint8_t *sector)
{
    return sector[510] == 0x55 && sector[511] == 0xaa;
}

// Looks for a GPT header in the second sector and, if its sizes are usable, hands the header and
// entry array to the shared state. On the early returns label_kind is untouched and the buffer is
// freed, so open_disk carries on with the DOS entries.
void read_gpt_or_dos_fallback(bool *is_gpt)
{
    fdisk_state &s = fdisk();
    *is_gpt = false;
    uint8_t *header = static_cast<uint8_t *>(zalloc_or_die(s.sector_size));
    if (!read_full_at(fdisk_disk_fd, header, s.sector_size, s.sector_size) ||
        memcmp(header, "EFI PART", 8)) {
        free(header);
        return;
    }
    uint32_t header_size = get_le32(header + 12);
    uint32_t count = get_le32(header + 80), size = get_le32(header + 84);
    uint64_t array_lba = get_le64(header + 72);
    // Widened first, because the product of two 32-bit values can need 64 bits.
    uint64_t bytes = static_cast<uint64_t>(count) * size;
    // Everything the CRCs and the listing touch must lie inside the buffers.
    if (header_size < 92 || header_size > s.sector_size || size < 128 || size > 4096 ||
        count > 256 || array_lba > (static_cast<uint64_t>(INT64_MAX) - bytes) / s.sector_size) {
        printf("\nwarning: unable to parse GPT disklabel\n");
        free(header);
        return;
    }
    // The header checksum is defined with its own field as zero, so it is computed on a copy and
    // the stored value stays intact for the comparison. A mismatch in either checksum only prints
    // a warning; the table is still used.
    uint8_t *copy = static_cast<uint8_t *>(malloc_or_die(header_size));
    memcpy(copy, header, header_size);
    put_le32(copy + 16, 0);
    if (~crc32_update_lsb_bulk(~0u, copy, header_size) != get_le32(header + 16))
        printf("\nwarning: GPT header CRC is invalid\n");
    free(copy);
    // Ownership of the header passes to the state here, before the array is read. If that read
    // fails in listing mode, fdisk_release_disk frees both buffers.
    s.gpt_header = header;
    s.gpt_entry_count = count;
    s.gpt_entry_size = size;
    s.gpt_entries_length = static_cast<size_t>(bytes);
    // A table with zero entries still gets one byte, so the pointer is a real allocation; the read
    // that follows then asks for nothing and succeeds.
    s.gpt_entries = static_cast<uint8_t *>(zalloc_or_die(bytes ? bytes : 1));
    if (!read_full_at(fdisk_disk_fd, s.gpt_entries, s.gpt_entries_length, array_lba * s.sector_size))
        fdisk_fatal("can't read from %s");
    if (~crc32_update_lsb_bulk(~0u, s.gpt_entries, s.gpt_entries_length) != get_le32(header + 88))
        printf("\nwarning: GPT array CRC is invalid\n");
    printf("Found valid GPT with protective MBR; using GPT\n");
    s.label_kind = label_gpt;
    *is_gpt = true;
}

// Derives heads and sectors from the end addresses of the used primary entries, on the assumption
// that partitions end on a cylinder boundary. An end at head 254, sector 63 gives 255 heads and 63
// sectors. Both values stay 0 when there is no signature, no used entry or any disagreement, and
// open_disk then tries the next source.
void table_geometry()
{
    fdisk_state &s = fdisk();
    s.table_heads = s.table_sectors = 0;
    if (!has_signature(s.boot_sector))
        return;
    uint32_t h = 0, sec = 0;
    for (int i = 0; i < 4; i++) {
        const uint8_t *e = s.boot_sector + 446 + 16 * i;
        if (!entry_type(e))
            continue;
        // Heads count from 0 and sectors from 1, so only the head needs the added one. The upper
        // two bits of the sector byte belong to the cylinder and are masked off.
        uint32_t eh = e[5] + 1u, es = e[6] & 0x3fu;
        if (h && (eh != h || es != sec))
            return;
        h = eh;
        sec = es;
    }
    // An end head of 255 would mean 256 heads and is rejected here, as is a sector value of 0.
    if (h >= 1 && h <= 255 && sec >= 1 && sec <= 63) {
        s.table_heads = h;
        s.table_sectors = sec;
    }
}

// Follows the links from primary slot ext and appends one slot per table sector, then drops slots
// without data. The caller must have set link_entry and checked that its start is not 0, because
// an extended_offset of 0 marks the first step.
void read_extended_chain(int ext)
{
    fdisk_state &s = fdisk();
    uint8_t *link = s.slots[ext].link_entry;
    while (is_extended_type(entry_type(link))) {
        // The slot limit also ends a chain that loops back on itself. The last kept slot has its
        // link cleared and is flagged, so a later write cuts the chain on disk at the same place.
        if (s.partition_count >= fdisk_max_slots) {
            fdisk_partition_slot &prev = s.slots[s.partition_count - 1];
            printf("Warning: deleting partitions after %u\n", s.partition_count);
            memset(prev.link_entry, 0, 16);
            prev.changed = 1;
            break;
        }
        int n = s.partition_count;
        // Links count from the start of the whole extended partition, not from the table they
        // stand in. On the first pass the offset is still 0, so the primary's absolute start is
        // used and then becomes the base. With base 1000, a next link of 4000 leads to sector
        // 5000.
        uint64_t sector = static_cast<uint64_t>(s.extended_offset) + entry_start(link);
        if (!s.extended_offset)
            s.extended_offset = entry_start(link);
        if (sector > UINT32_MAX)
            fdisk_fatal("can't read from %s");
        read_partition_sector(n, static_cast<uint32_t>(sector));
        uint8_t *buf = s.slots[n].sector_buffer;
        uint8_t *data = nullptr, *next = nullptr;
        for (int k = 0; k < 4; k++) {
            uint8_t *e = buf + 446 + 16 * k;
            if (!entry_size(e))
                continue;
            if (is_extended_type(entry_type(e))) {
                if (next)
                    printf("Warning: extra link pointer in partition table %u\n", n + 1);
                else
                    next = e;
            } else if (entry_type(e)) {
                if (data)
                    printf("Warning: ignoring extra data in partition table %u\n", n + 1);
                else
                    data = e;
            }
        }
        // Each slot needs two distinct entries to edit, even when the sector lacks one. If the
        // link sits in the first entry, the data pointer takes the second at byte 462; otherwise
        // it takes the first at 446. The link default below works the same way round.
        if (!data)
            data = next == buf + 446 ? buf + 462 : buf + 446;
        if (!next)
            next = data == buf + 446 ? buf + 462 : buf + 446;
        s.slots[n].table_entry = data;
        s.slots[n].link_entry = next;
        // The slot is counted only once its entry pointers are set, since other code follows
        // table_entry for each counted slot.
        s.partition_count++;
        link = next;
    }
    // Each deletion shifts or shortens the slots, so the search starts over from slot 4
    // afterwards. A lone slot 4 with type 0 is kept as the form of an empty extended partition;
    // deleting it merely clears its entry, so without this exception the loop would not end.
    for (;;) {
        int empty = -1;
        for (int i = 4; i < s.partition_count; i++) {
            const uint8_t *e = s.slots[i].table_entry;
            if (!entry_size(e) && !(i == 4 && s.partition_count == 5 && !entry_type(e))) {
                empty = i;
                break;
            }
        }
        if (empty < 0)
            break;
        printf("Omitting empty partition (%u)\n", empty + 1);
        delete_partition_slot(empty);
    }
}

// Runs to the end of the array rather than to partition_count, so it also catches a buffer whose
// slot was being read when an error struck. The boot sector is skipped because it belongs to the
// state.
void free_logical_buffers(int from)
{
    fdisk_state &s = fdisk();
    for (int i = from; i < fdisk_max_slots; i++) {
        if (s.slots[i].sector_buffer && s.slots[i].sector_buffer != s.boot_sector)
            free(s.slots[i].sector_buffer);
        memset(&s.slots[i], 0, sizeof(s.slots[i]));
    }
}

}  // namespace

// Does not return. The format must take one string, the device name. In listing mode the exception
// lets the remaining disks still be listed; otherwise the program exits with status 1.
void fdisk_fatal(const char *format)
{
    fdisk_state &s = fdisk();
    report_error(format, s.device_name);
    if (s.listing_mode)
        throw fdisk_listing_abort{};
    exit_after_stdout_flush(1);
}

// Puts /dev/null in the disk's place instead of just closing it, so the fixed descriptor number
// stays occupied and a later open cannot land on it. If open itself returns that number, nothing
// needs moving.
void fdisk_close_disk()
{
    int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0 && fd != fdisk_disk_fd)
        move_descriptor(fd, fdisk_disk_fd);
}

// Returns the state to what open_disk expects before another disk, also after a partly failed
// open. The logical buffers go first, because they are told apart from the boot sector by
// comparing pointers.
void fdisk_release_disk()
{
    fdisk_state &s = fdisk();
    fdisk_close_disk();
    free_logical_buffers(4);
    for (int i = 0; i < 4; i++)
        memset(&s.slots[i], 0, sizeof(s.slots[i]));
    free(s.boot_sector);
    free(s.gpt_header);
    free(s.gpt_entries);
    // The pointers must become null, since open_disk frees the old boot sector on its next call
    // and would otherwise free it twice.
    s.boot_sector = s.gpt_header = s.gpt_entries = nullptr;
    s.gpt_entry_count = s.gpt_entry_size = 0;
    s.gpt_entries_length = 0;
    s.partition_count = 4;
    s.extended_slot = -1;
    s.extended_offset = 0;
    s.label_kind = label_dos;
    // A size found on one disk must not carry over to the next, but one given by the user holds
    // for all of them.
    if (!s.sector_size_given)
        s.sector_size = 512;
}

// Must run again after heads, sectors or the display mode change. The result is at least 1, so the
// listing can divide by it even when the geometry is unknown.
void update_units()
{
    fdisk_state &s = fdisk();
    uint32_t cyl = s.heads * s.sectors;
    s.units_per_sector = s.display_cylinders ? (cyl ? cyl : 1) : 1;
}

bool geometry_incomplete()
{
    fdisk_state &s = fdisk();
    return !s.heads || !s.sectors || !s.cylinders;
}

void warn_geometry()
{
    fdisk_state &s = fdisk();
    if (!geometry_incomplete())
        return;
    printf("Unknown value(s) for:");
    if (!s.heads)
        printf(" heads");
    if (!s.sectors)
        printf(" sectors");
    if (!s.cylinders)
        printf(" cylinders");
    printf(" (settable in the extra functions menu)\n");
}

void warn_cylinders()
{
    fdisk_state &s = fdisk();
    if (s.label_kind == label_dos && s.cylinders > 1024 && !s.no_warnings)
        printf("\nThe number of cylinders for this disk is set to %u.\n"
               "There is nothing wrong with that, but this is larger than 1024,\n"
               "and could in certain setups cause problems with:\n"
               "1) software that runs at boot time (e.g., old versions of LILO)\n"
               "2) booting and partitioning software from other OSs\n"
               "   (e.g., DOS FDISK, OS/2 FDISK)\n",
               s.cylinders);
}

// Loads one table sector into a slot and leaves the entry pointers null for the caller to set. The
// old buffer pointer is overwritten without being freed, so the slot must not own one.
void read_partition_sector(int slot, uint32_t sector)
{
    fdisk_state &s = fdisk();
    fdisk_partition_slot &p = s.slots[slot];
    // The buffer is stored in the slot before the read, so that if fdisk_fatal throws,
    // fdisk_release_disk can still find and free it.
    p.sector_buffer = static_cast<uint8_t *>(zalloc_or_die(s.sector_size));
    p.table_entry = p.link_entry = nullptr;
    p.table_sector = sector;
    p.changed = 0;
    if (!read_full_at(fdisk_disk_fd, p.sector_buffer, s.sector_size, sector_offset_bytes(sector)))
        fdisk_fatal("can't read from %s");
}

// Mode 2 only rebuilds the four primary slots over the boot sector already in memory. Mode 1 is
// for listing and returns 1 if the disk cannot be opened or read and -1 if it has no DOS
// signature. In other modes those failures end the program and a missing signature leads to a new
// label. Success gives 0.
int open_disk(int mode)
{
    fdisk_state &s = fdisk();
    read_failed_last = false;
    if (mode != 2) {
        // Listing never needs write access. Otherwise a refused read-write open falls back to read
        // only, so the table can still be viewed.
        int fd = open(s.device_name, s.listing_mode ? O_RDONLY : O_RDWR);
        if (fd < 0 && !s.listing_mode) {
            fd = open(s.device_name, O_RDONLY);
            if (fd >= 0)
                printf("'%s' is opened for read only\n", s.device_name);
        }
        if (fd < 0) {
            if (mode == 1)
                return 1;
            fatal_error_with_errno("can't open '%s'", s.device_name);
        }
        if (fd != fdisk_disk_fd)
            move_descriptor(fd, fdisk_disk_fd);
        struct stat st;
        s.is_block_device = !fstat(fdisk_disk_fd, &st) && S_ISBLK(st.st_mode);
        if (!s.sector_size_given) {
            int size = 0;
            s.sector_size = 512;
            // The kernel's answer is used only if it is a power of two from 512 to 65536; anything
            // else leaves 512. The size & (size - 1) test is zero just for powers of two, as with
            // 4096 & 4095.
            if (!ioctl(fdisk_disk_fd, BLKSSZGET, &size) && size >= 512 && size <= 65536 &&
                !(size & (size - 1)))
                s.sector_size = static_cast<uint32_t>(size);
        }
        if (s.sector_size != 512)
            printf("Note: sector size is %u (not 512)\n", s.sector_size);
        free(s.boot_sector);
        s.boot_sector = static_cast<uint8_t *>(zalloc_or_die(s.sector_size));
        if (!read_full_at(fdisk_disk_fd, s.boot_sector, s.sector_size, 0)) {
            if (mode == 1) {
                report_error("can't read from %s", s.device_name);
                read_failed_last = true;
                fdisk_close_disk();
                return 1;
            }
            fdisk_fatal("can't read from %s");
        }
    }
    s.partition_count = 4;
    // The primaries share one buffer and have table sector 0, so their starts are absolute. In
    // mode 2 they begin as changed, which makes a fresh label get written even if no partition is
    // added.
    for (int i = 0; i < 4; i++)
        s.slots[i] = {s.boot_sector + 446 + 16 * i, nullptr, 0, s.boot_sector,
                      static_cast<uint8_t>(mode == 2)};
    if (mode == 2)
        return 0;

    struct hd_geometry geometry;
    s.kernel_heads = s.kernel_sectors = 0;
    if (!ioctl(fdisk_disk_fd, HDIO_GETGEO, &geometry)) {
        s.kernel_heads = geometry.heads;
        s.kernel_sectors = geometry.sectors;
    }
    table_geometry();
    // The order of trust is the user's value, the one found in the table, the kernel's and last
    // the default. Each field is chosen on its own, so a user may override only the heads.
    s.heads = s.user_heads ? s.user_heads : s.table_heads ? s.table_heads : s.kernel_heads ? s.kernel_heads : 255;
    s.sectors = s.user_sectors ? s.user_sectors : s.table_sectors ? s.table_sectors : s.kernel_sectors ? s.kernel_sectors : 63;

    uint64_t bytes = 0;
    unsigned long blocks = 0;
    if (!ioctl(fdisk_disk_fd, BLKGETSIZE64, &bytes)) {
    } else if (!ioctl(fdisk_disk_fd, BLKGETSIZE, &blocks)) {
        // BLKGETSIZE counts units of 512 bytes whatever the logical sector size is. If neither
        // ioctl works, as with a plain image file, the end offset gives the size.
        bytes = static_cast<uint64_t>(blocks) * 512;
    } else {
        off_t end = lseek(fdisk_disk_fd, 0, SEEK_END);
        bytes = end > 0 ? static_cast<uint64_t>(end) : 0;
        lseek(fdisk_disk_fd, 0, SEEK_SET);
    }
    // Two units live side by side: disk_sectors counts logical sectors, total_sectors counts
    // 512-byte ones and is capped at 32 bits. An 8 MiB disk with 4096-byte sectors has 2048 of the
    // first and 16384 of the second.
    s.disk_sectors = bytes / s.sector_size;
    if (bytes / 512 > UINT32_MAX) {
        report_error("device has more than 2^32 sectors, can't use all of them");
        s.total_sectors = UINT32_MAX;
    } else {
        s.total_sectors = static_cast<uint32_t>(bytes / 512);
    }

    s.sector_offset = s.dos_compatible ? s.sectors : 1;
    // The factor sector_size / 512 brings a cylinder into the same unit as total_sectors. With 255
    // heads, 63 sectors and 512-byte sectors it is 16065, so a 1 GiB disk of 2097152 sectors has
    // 130 whole cylinders. The user's count serves only when this gives 0.
    uint64_t per_cylinder = static_cast<uint64_t>(s.heads) * s.sectors * (s.sector_size / 512);
    s.cylinders = per_cylinder ? static_cast<uint32_t>(s.total_sectors / per_cylinder) : 0;
    if (!s.cylinders)
        s.cylinders = s.user_cylinders;
    update_units();

    // Type 0xee in the first entry marks a protective DOS table in front of a GPT. When the GPT is
    // accepted, the DOS entries and their chain are not examined further.
    if (has_signature(s.boot_sector) && entry_type(s.boot_sector + 446) == 0xee) {
        bool gpt;
        read_gpt_or_dos_fallback(&gpt);
        if (gpt)
            return 0;
    }
    if (!has_signature(s.boot_sector)) {
        if (mode == 1)
            return -1;
        printf("Device contains neither a valid DOS partition table, nor Sun, SGI, OSF or GPT disklabel\n");
        // This calls back into open_disk with mode 2, which returns early, so the nesting ends
        // there. The boot sector then carries a signature and four empty entries, and the steps
        // below run on them.
        create_dos_label();
    }
    warn_cylinders();
    warn_geometry();

    for (int i = 0; i < 4; i++) {
        uint8_t *e = s.slots[i].table_entry;
        if (!is_extended_type(entry_type(e)))
            continue;
        // A chain that was read leaves at least slot 4 behind, so a count other than 4 means an
        // extended partition is already in use. Only one chain can be held, as extended_offset and
        // extended_slot are single values.
        if (s.partition_count != 4) {
            printf("Ignoring extra extended partition %u\n", i + 1);
            continue;
        }
        s.extended_slot = i;
        s.slots[i].link_entry = e;
        // A start of 0 would lead the chain back to the boot sector and clash with 0 meaning that
        // no base is set yet.
        if (!entry_start(e)) {
            printf("Bad offset in primary extended partition\n");
            continue;
        }
        read_extended_chain(i);
    }
    // Slot 3 stands for the boot sector shared by all primaries, so each table sector is checked
    // once. Setting changed is enough, because the write puts in the signature itself.
    for (int i = 3; i < s.partition_count; i++) {
        uint8_t *b = s.slots[i].sector_buffer;
        if (!has_signature(b)) {
            printf("Warning: invalid flag 0x%02x,0x%02x of partition table %u will be corrected by w(rite)\n",
                   b[510], b[511], i + 1);
            s.slots[i].changed = 1;
        }
    }
    return 0;
}

// Packs an absolute sector into the three address bytes of an entry. With 255 heads and 63
// sectors, sector 4819500 is cylinder 300, head 0, sector 1, stored as 00 41 2c: the cylinder's
// bits 8 and 9 share the second byte with the sector. Higher cylinder bits do not fit and are
// dropped. Unknown geometry gives three zeros.
void chs_from_sector(uint8_t *chs, uint64_t sector)
{
    fdisk_state &s = fdisk();
    if (!s.sectors || !s.heads) {
        memset(chs, 0, 3);
        return;
    }
    uint64_t sec = sector % s.sectors + 1;
    uint64_t track = sector / s.sectors;
    uint64_t head = track % s.heads;
    uint64_t cyl = track / s.heads;
    chs[0] = static_cast<uint8_t>(head);
    chs[1] = static_cast<uint8_t>(sec | ((cyl >> 2) & 0xc0));
    chs[2] = static_cast<uint8_t>(cyl);
}

// Takes absolute first and last sectors, both inclusive, and stores a start relative to the right
// base. Links count from the extended partition's start, data entries from their own table sector:
// with a table at 5000, the range 5063 to 6062 is stored as start 63 and size 1000. The slot must
// already have the chosen entry pointer.
void set_partition(int slot, bool link, uint64_t start, uint64_t stop, uint8_t type)
{
    fdisk_state &s = fdisk();
    fdisk_partition_slot &p = s.slots[slot];
    uint8_t *e = link ? p.link_entry : p.table_entry;
    uint64_t base = link ? s.extended_offset : p.table_sector;
    // Rewriting an entry also clears its boot flag.
    e[0] = 0;
    e[4] = type;
    put_le32(e + 8, static_cast<uint32_t>(start - base));
    put_le32(e + 12, static_cast<uint32_t>(stop - start + 1));
    chs_from_sector(e + 1, start);
    chs_from_sector(e + 5, stop);
    p.changed = 1;
}

// Both arrays need room for partition_count values. Unused and extended slots get first above
// last, an impossible range that callers use to skip them.
void fill_partition_bounds(uint64_t *first, uint64_t *last)
{
    fdisk_state &s = fdisk();
    for (int i = 0; i < s.partition_count; i++) {
        const uint8_t *e = s.slots[i].table_entry;
        if (!e || !entry_type(e) || is_extended_type(entry_type(e))) {
            first[i] = UINT32_MAX;
            last[i] = 0;
        } else {
            first[i] = slot_start(i);
            last[i] = first[i] + entry_size(e) - 1;
            // A size of 0 would put last one below first and look like an unused slot, so it is
            // treated as a single sector.
            if (!entry_size(e))
                last[i] = first[i];
        }
    }
}

// Primaries and logicals are compared only within their own group, since logicals lie inside a
// primary's range. The result is the first slot that starts before its predecessor in the group,
// or 0 if there is none. Slot 0 has no predecessor, so 0 is unambiguous. The previous argument may
// be null and is set only when a slot is found.
int entries_out_of_order(int *previous)
{
    fdisk_state &s = fdisk();
    uint64_t last_start[2] = {0, 0};
    int last_slot[2] = {-1, -1};
    for (int i = 0; i < s.partition_count; i++) {
        const uint8_t *e = s.slots[i].table_entry;
        if (!e || !entry_type(e))
            continue;
        int g = i < 4 ? 0 : 1;
        uint64_t start = slot_start(i);
        if (last_slot[g] >= 0 && start < last_start[g]) {
            if (previous)
                *previous = last_slot[g];
            return i;
        }
        last_start[g] = start;
        last_slot[g] = i;
    }
    return 0;
}

const char *partition_type_name(uint8_t type)
{
    for (const auto &t : partition_types)
        if (t.id == type)
            return t.name;
    return "Unknown";
}

void list_disk_geometry()
{
    fdisk_state &s = fdisk();
    uint64_t bytes = s.disk_sectors * s.sector_size;
    // Megabytes are decimal. From 10000 on the size is shown in gigabytes with one truncated
    // digit: 500107 gives 500 and 5001 % 10, printed as 500.1 GB.
    unsigned long megabytes = static_cast<unsigned long>(bytes / 1000000);
    if (megabytes >= 10000)
        printf("\nDisk %s: %lu.%lu GB, %llu bytes\n", s.device_name, megabytes / 1000,
               (megabytes / 100) % 10, static_cast<unsigned long long>(bytes));
    else
        printf("\nDisk %s: %lu MB, %llu bytes\n", s.device_name, megabytes,
               static_cast<unsigned long long>(bytes));
    printf("%u heads, %u sectors/track, %u cylinders", s.heads, s.sectors, s.cylinders);
    // total_sectors counts 512-byte units, so it is divided back into logical sectors for display.
    if (!s.display_cylinders)
        printf(", total %u sectors", s.total_sectors / (s.sector_size / 512));
    printf("\nUnits = %s of %u * %u = %u bytes\n\n", s.display_cylinders ? "cylinders" : "sectors",
           s.units_per_sector, s.sector_size, s.units_per_sector * s.sector_size);
}

namespace {

// A name ending in a digit needs one more column for the "p" that partition_name inserts: /dev/sda
// gives 8, /dev/nvme0n1 gives 13. The minimum of 5 keeps short names under the heading.
int device_name_width()
{
    const char *name = fdisk().device_name;
    size_t len = strlen(name);
    int w = static_cast<int>(len) + (len && name[len - 1] >= '0' && name[len - 1] <= '9');
    return w < 5 ? 5 : w;
}

// The result lies in a buffer of the shared state and is overwritten by the next call, so use it
// at once. Number 1 on /dev/mmcblk0 becomes /dev/mmcblk0p1, and a trailing "disc" is replaced by
// "part".
const char *partition_name(unsigned number)
{
    fdisk_state &s = fdisk();
    const char *name = s.device_name;
    int len = static_cast<int>(strlen(name));
    const char *separator = "";
    if (len >= 4 && !strcmp(name + len - 4, "disc")) {
        separator = "part";
        len -= 4;
    } else if (len && name[len - 1] >= '0' && name[len - 1] <= '9') {
        separator = "p";
    }
    // The separator's length comes out of the padding, so the number starts in the same column as
    // device_name_width planned.
    int width = device_name_width() - static_cast<int>(strlen(separator));
    snprintf(s.partition_name, sizeof(s.partition_name), "%*.*s%s%-2u", width, len, name,
             separator, number);
    return s.partition_name;
}

// The first three fields of a GUID are stored little-endian, but the last eight bytes are printed
// as they lie, with a dash after the first two of them.
void print_guid(const uint8_t *g)
{
    printf("%08x-%04x-%04x-", get_le32(g), g[4] | g[5] << 8, g[6] | g[7] << 8);
    for (int i = 8; i < 16; i++)
        printf(i == 10 ? "-%02x" : "%02x", g[i]);
}

void list_gpt()
{
    fdisk_state &s = fdisk();
    const uint8_t *h = s.gpt_header;
    char size[8] = {};
    format_number_5cols(s.disk_sectors * s.sector_size, size, " KMGTPEZY");
    printf("Disk %s: %llu sectors, %s\n", s.device_name,
           static_cast<unsigned long long>(s.disk_sectors), size);
    printf("Logical sector size: %u\n", s.sector_size);
    printf("Disk identifier (GUID): ");
    print_guid(h + 56);
    printf("\nPartition table holds up to %u entries\n", s.gpt_entry_count);
    printf("First usable sector is %llu, last usable sector is %llu\n\n",
           static_cast<unsigned long long>(get_le64(h + 40)),
           static_cast<unsigned long long>(get_le64(h + 48)));
    printf("Number  Start (sector)    End (sector)  Size       Code  Name\n");
    for (uint32_t i = 0; i < s.gpt_entry_count; i++) {
        const uint8_t *e = s.gpt_entries + static_cast<size_t>(i) * s.gpt_entry_size;
        uint64_t first = get_le64(e + 32), last = get_le64(e + 40);
        // An entry whose first sector is 0 is taken as unused, since that sector holds the
        // protective table. Numbers still come from the array index, so gaps remain visible.
        if (!first)
            continue;
        format_number_5cols((last - first + 1) * s.sector_size, size, " KMGTPEZY");
        printf("%4u %15llu %15llu %11s   %04x  ", i + 1, static_cast<unsigned long long>(first),
               static_cast<unsigned long long>(last), size, 0x0700);
        // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair takes four for two
        // units, so 108 bytes and the terminator hold the longest name.
        char name[36 * 3 + 1];  // 36 UTF-16 units
        utf16_to_utf8(name, sizeof name, e + 56, false, 72);
        puts(terminal_safe_for(name, stdout));
    }
}

}  // namespace

void list_partition_table()
{
    fdisk_state &s = fdisk();
    if (s.label_kind == label_gpt) {
        list_gpt();
        return;
    }
    list_disk_geometry();
    int w = device_name_width();
    printf("%*s Boot      Start         End      Blocks  Id System\n", w + 1, "Device");
    for (int i = 0; i < s.partition_count; i++) {
        const uint8_t *e = s.slots[i].table_entry;
        if (!e || entry_cleared(e))
            continue;
        uint64_t start = slot_start(i), size = entry_size(e);
        // The end is inclusive. An entry of size 0 shows its start twice rather than an end before
        // its start.
        uint64_t end = size ? start + size - 1 : start;
        if (s.display_cylinders) {
            // Cylinders are numbered from 1 here. With 16065 sectors per cylinder, sectors 63 to
            // 16064 both map to cylinder 1, and 16065 begins cylinder 2.
            start = start / s.units_per_sector + 1;
            end = end / s.units_per_sector + 1;
        }
        uint64_t blocks = size;
        char odd = ' ';
        // Blocks are 1 KiB. With 512-byte sectors 2049 sectors make 1024 blocks and a "+" for the
        // odd half, with 4096-byte sectors the size is multiplied by 4, and with 1024 it is used
        // as is.
        if (s.sector_size < 1024) {
            uint32_t per_block = 1024 / s.sector_size;
            blocks = size / per_block;
            if (size % per_block)
                odd = '+';
        } else if (s.sector_size > 1024) {
            blocks = size * (s.sector_size / 1024);
        }
        printf("%s  %c %11llu %11llu %11llu%c %2x %s\n", partition_name(i + 1),
               e[0] == 0x80 ? '*' : e[0] ? '?' : ' ', static_cast<unsigned long long>(start),
               static_cast<unsigned long long>(end), static_cast<unsigned long long>(blocks), odd,
               entry_type(e), partition_type_name(entry_type(e)));
        check_partition_consistency(e, i);
    }
    int previous;
    if (entries_out_of_order(&previous))
        printf("\nPartition table entries are not in disk order\n");
}

void list_partition_types()
{
    // Ids run down three columns, each at most one row longer than the next. A table of 50 entries
    // would give 17 rows, with columns starting at 0, 17 and 34 and holding 17, 17 and 16 entries.
    int rows = (partition_type_count + 2) / 3;
    int second = rows, third = rows + (partition_type_count - rows + 1) / 2;
    for (int r = 0; r < rows; r++) {
        int cells[3] = {r, second + r, third + r};
        int ends[3] = {second, third, partition_type_count};
        for (int c = 0; c < 3; c++) {
            if (cells[c] >= ends[c])
                continue;
            printf("%c%2x %-22.22s", c ? ' ' : '\n', partition_types[cells[c]].id,
                   partition_types[cells[c]].name);
        }
    }
    putchar('\n');
}

namespace {

// The reverse of the packing in chs_from_sector: the sector byte's top two bits become cylinder
// bits 8 and 9, so 0x41 and 0x2c give 256 + 44 = 300.
uint32_t entry_cylinder(uint8_t sector_byte, uint8_t cylinder_byte)
{
    return cylinder_byte | (sector_byte & 0xc0u) << 2;
}

}  // namespace

// Prints the stored fields without turning starts into absolute sectors. With link set, slots that
// have no link entry, such as ordinary primaries, are skipped.
void list_raw_entries(bool link)
{
    fdisk_state &s = fdisk();
    printf("\nDisk %s: %u heads, %u sectors, %u cylinders\n\n", s.device_name, s.heads, s.sectors,
           s.cylinders);
    printf("Nr AF  Hd Sec  Cyl  Hd Sec  Cyl      Start       Size ID\n");
    for (int i = 0; i < s.partition_count; i++) {
        const uint8_t *e = link ? s.slots[i].link_entry : s.slots[i].table_entry;
        if (!e)
            continue;
        printf("%2u %02x%4u%4u%5u%4u%4u%5u%11u%11u %02x\n", i + 1, e[0], e[1], e[2] & 0x3fu,
               entry_cylinder(e[2], e[3]), e[5], e[6] & 0x3fu, entry_cylinder(e[6], e[7]),
               entry_start(e), entry_size(e), entry_type(e));
        if (entry_type(e))
            check_partition_consistency(e, i);
    }
}

// Compares the stored cylinder, head and sector values with those computed from start and size.
// Slots above 3 are left out because their starts are relative to their own table, while this code
// treats the start as absolute.
void check_partition_consistency(const uint8_t *e, int slot)
{
    fdisk_state &s = fdisk();
    if (!s.heads || !s.sectors || slot > 3)
        return;
    uint64_t per_cylinder = static_cast<uint64_t>(s.heads) * s.sectors;
    uint32_t pbc = entry_cylinder(e[2], e[3]), pbh = e[1], pbs = e[2] & 0x3fu;
    uint32_t pec = entry_cylinder(e[6], e[7]), peh = e[5], pes = e[6] & 0x3fu;
    uint64_t start = entry_start(e);
    uint64_t end = start + entry_size(e) - 1;
    uint64_t lbc = start / per_cylinder, lbh = start / s.sectors % s.heads, lbs = start % s.sectors + 1;
    uint64_t lec = end / per_cylinder, leh = end / s.sectors % s.heads, les = end % s.sectors + 1;
    // The stored cylinder has ten bits and stops at 1023, so on larger disks a difference would be
    // expected and says nothing.
    if (s.cylinders <= 1024 && (pbc != lbc || pbh != lbh || pbs != lbs)) {
        printf("Partition %u has different physical/logical beginnings (non-Linux?):\n", slot + 1);
        printf("     phys=(%u, %u, %u) ", pbc, pbh, pbs);
        printf("logical=(%llu, %llu, %llu)\n", static_cast<unsigned long long>(lbc),
               static_cast<unsigned long long>(lbh), static_cast<unsigned long long>(lbs));
    }
    if (s.cylinders <= 1024 && (pec != lec || peh != leh || pes != les)) {
        printf("Partition %u has different physical/logical endings:\n", slot + 1);
        printf("     phys=(%u, %u, %u) ", pec, peh, pes);
        printf("logical=(%llu, %llu, %llu)\n", static_cast<unsigned long long>(lec),
               static_cast<unsigned long long>(leh), static_cast<unsigned long long>(les));
    }
    if (peh != s.heads - 1 || pes != s.sectors)
        printf("Partition %u does not end on cylinder boundary\n", slot + 1);
}

// Only reports and changes nothing. It needs complete geometry, because the limits and the final
// capacity are computed from cylinders, heads and sectors.
void verify_partitions()
{
    fdisk_state &s = fdisk();
    if (geometry_incomplete())
        return;
    uint64_t first[fdisk_max_slots], last[fdisk_max_slots];
    fill_partition_bounds(first, last);
    // Starts at 1 for the boot sector, which no partition covers.
    int64_t total = 1;
    for (int i = 0; i < s.partition_count; i++) {
        const uint8_t *e = s.slots[i].table_entry;
        if (!e || !entry_type(e) || is_extended_type(entry_type(e)))
            continue;
        check_partition_consistency(e, i);
        // The table occupies table_sector itself, so data must begin after it. For primaries that
        // rules out sector 0.
        if (first[i] <= s.slots[i].table_sector)
            printf("Warning: bad start-of-data in partition %u\n", i + 1);
        uint32_t h = e[5], sec = e[6] & 0x3fu, c = entry_cylinder(e[6], e[7]);
        // The last sector number according to the stored end address. With 255 heads and 63
        // sectors, cylinder 0, head 254, sector 63 gives 254 * 63 + 62 = 16064, which must equal
        // the end derived from start and size.
        uint64_t formed = (static_cast<uint64_t>(c) * s.heads + h) * s.sectors + sec - 1;
        if (!sec)
            formed = (static_cast<uint64_t>(c) * s.heads + h) * s.sectors;
        if (!formed)
            printf("Partition %u contains sector 0\n", i + 1);
        if (h >= s.heads)
            printf("Partition %u: head %u greater than maximum %u\n", i + 1, h + 1, s.heads);
        // A stored sector of 0 wraps to the largest unsigned value here, so it is reported as
        // well.
        if (sec - 1 >= s.sectors)
            printf("Partition %u: sector %u greater than maximum %u\n", i + 1, sec, s.sectors);
        if (c >= s.cylinders)
            printf("Partition %u: cylinder %u greater than maximum %u\n", i + 1, c + 1, s.cylinders);
        if (s.cylinders <= 1024 && last[i] != formed)
            printf("Partition %u: previous sectors %llu disagrees with total %llu\n", i + 1,
                   static_cast<unsigned long long>(last[i]), static_cast<unsigned long long>(formed));
        total += static_cast<int64_t>(last[i] - first[i] + 1);
        // Looking only at earlier slots handles each pair once. Ranges with first above last
        // belong to unused or extended slots and are passed over.
        for (int j = 0; j < i; j++) {
            if (first[j] > last[j])
                continue;
            if ((first[j] <= first[i] && first[i] <= last[j]) ||
                (first[j] <= last[i] && last[i] <= last[j])) {
                printf("Warning: partition %u overlaps partition %u\n", j + 1, i + 1);
                uint64_t hi_first = first[i] > first[j] ? first[i] : first[j];
                uint64_t lo_last = last[i] < last[j] ? last[i] : last[j];
                total += static_cast<int64_t>(hi_first) - static_cast<int64_t>(lo_last);
            }
        }
    }
    if (s.extended_slot >= 0 && s.partition_count > 4) {
        const uint8_t *x = s.slots[s.extended_slot].table_entry;
        uint64_t ext_last = slot_start(s.extended_slot) + entry_size(x) - 1;
        for (int i = 4; i < s.partition_count; i++) {
            // Each logical slot also takes up one sector for its own table, even when its data
            // entry is empty.
            total++;
            const uint8_t *e = s.slots[i].table_entry;
            if (!entry_type(e)) {
                if (!(i == 4 && s.partition_count == 5))
                    printf("Warning: partition %u is empty\n", i + 1);
                continue;
            }
            if (first[i] < s.extended_offset || last[i] > ext_last)
                printf("Logical partition %u not entirely in partition %u\n", i + 1,
                       s.extended_slot + 1);
        }
    }
    // Covers whole cylinders only, so sectors after the last complete one do not count as
    // unallocated.
    int64_t maximum = static_cast<int64_t>(s.heads) * s.sectors * s.cylinders;
    if (total > maximum)
        printf("Total allocated sectors %lld greater than the maximum %lld\n",
               static_cast<long long>(total), static_cast<long long>(maximum));
    else if (total < maximum)
        printf("%lld unallocated sectors\n", static_cast<long long>(maximum - total));
}

// Does not return: it exits with 0, or with 1 if the kernel could not reread the table. A failed
// write stops at once, leaving table sectors written earlier in place.
void write_partition_tables()
{
    fdisk_state &s = fdisk();
    if (s.label_kind == label_dos) {
        // Slot 3 acts for the shared boot sector, so a change to any primary is passed on to it
        // and the sector is written once.
        for (int i = 0; i < 3; i++)
            if (s.slots[i].changed)
                s.slots[3].changed = 1;
        for (int i = 3; i < s.partition_count; i++) {
            fdisk_partition_slot &p = s.slots[i];
            if (!p.changed)
                continue;
            p.sector_buffer[510] = 0x55;
            p.sector_buffer[511] = 0xaa;
            if (!transfer_at(fdisk_disk_fd, p.sector_buffer, s.sector_size,
                             sector_offset_bytes(p.table_sector), true))
                fatal_error_with_errno("can't write to %s", s.device_name);
        }
    }
    printf("The partition table has been altered.\n");
    int status = 0;
    if (s.is_block_device) {
        printf("Calling ioctl() to re-read partition table\n");
        // The message is flushed first so that it shows before the sync and the one-second wait,
        // which come ahead of asking the kernel to reread.
        fflush(stdout);
        sync();
        sleep(1);
        if (ioctl(fdisk_disk_fd, BLKRRPART)) {
            report_error_with_errno("WARNING: rereading partition table failed, kernel still uses old table");
            status = 1;
        }
    }
    fdisk_close_disk();
    exit_after_stdout_flush(status);
}

// Removes a slot in memory and keeps the chain consistent. Slots after a removed logical one move
// down by one, so indexes held by the caller are no longer valid.
void delete_partition_slot(int i)
{
    fdisk_state &s = fdisk();
    fdisk_partition_slot &p = s.slots[i];
    p.changed = 1;
    if (i < 4) {
        // The logical partitions exist only inside the extended one, so they go with it. The
        // offset returns to 0, which a newly read chain needs to recognise its first link.
        if (i == s.extended_slot) {
            free_logical_buffers(4);
            s.partition_count = 4;
            p.link_entry = nullptr;
            s.extended_offset = 0;
            s.extended_slot = -1;
        }
        memset(p.table_entry, 0, 16);
        return;
    }
    if (i > 4) {
        fdisk_partition_slot &q = s.slots[i - 1];
        // Unlinks slot i by giving its predecessor the link to its successor. The bytes can be
        // copied unchanged, because all links share the same base.
        if (entry_type(p.link_entry)) {
            memcpy(q.link_entry, p.link_entry, 16);
            q.changed = 1;
        } else {
            // The last slot has no successor, so the predecessor becomes the end of the chain and
            // nothing needs shifting.
            s.partition_count--;
            memset(q.link_entry, 0, 16);
            q.changed = 1;
            free(p.sector_buffer);
            memset(&p, 0, sizeof(p));
            return;
        }
    } else if (s.partition_count > 5) {
        fdisk_partition_slot &n = s.slots[5];
        // The first table must sit at the start of the extended partition, so slot 5 moves there
        // and its data start is adjusted to keep the same absolute sector. With the extended start
        // at 1000, the table at 5000 and a start of 63, the new start is 4063. This must precede
        // the table_sector change, which is part of the sum.
        put_le32(n.table_entry + 8, entry_start(n.table_entry) + n.table_sector - s.extended_offset);
        n.table_sector = s.extended_offset;
        n.changed = 1;
    }
    if (s.partition_count > 5) {
        // Entry pointers lead into separately allocated buffers, so they stay valid when the slots
        // are moved. With 7 slots and i = 5, the count becomes 6, slot 6 moves to 5 and the
        // vacated slot 6 is cleared, leaving one owner per buffer.
        free(p.sector_buffer);
        s.partition_count--;
        memmove(&s.slots[i], &s.slots[i + 1], (s.partition_count - i) * sizeof(s.slots[0]));
        memset(&s.slots[s.partition_count], 0, sizeof(s.slots[0]));
    } else {
        // The only logical slot keeps its table sector with an empty data entry, the form that
        // read_extended_chain also leaves in place.
        memset(p.table_entry, 0, 16);
    }
}

// Needs a loaded boot sector. It drops logical slots and GPT data, then clears only the 64 bytes
// of the table, so boot code in the first 446 bytes survives. Nothing reaches the disk until
// write_partition_tables.
void create_dos_label()
{
    fdisk_state &s = fdisk();
    printf("Building a new %s. Changes will remain in memory only,\n"
           "until you decide to write them. After that the previous content\n"
           "won't be recoverable.\n\n",
           "DOS disklabel");
    free_logical_buffers(4);
    free(s.gpt_header);
    free(s.gpt_entries);
    s.gpt_header = s.gpt_entries = nullptr;
    s.gpt_entry_count = 0;
    s.label_kind = label_dos;
    s.partition_count = 4;
    memset(s.boot_sector + 446, 0, 64);
    s.boot_sector[510] = 0x55;
    s.boot_sector[511] = 0xaa;
    s.extended_offset = 0;
    s.extended_slot = -1;
    open_disk(2);
}

// Lists one disk and releases it on success and on a caught failure alike. The state keeps the
// name pointer without copying it, so name must outlive the call. An ordinary open or read failure
// makes the result false only for a disk the user named.
bool list_one_disk(const char *name, bool user_given)
{
    fdisk_state &s = fdisk();
    s.device_name = name;
    bool ok = true;
    try {
        bool skip = false;
        // Disks found by scanning may be CD-ROM or tape drives, which are passed over. The +5
        // strips "/dev/" to form the path. Without a media file, a node with no write permission
        // bits is skipped instead.
        if (!user_given && !strncmp(name, "/dev/hd", 7)) {
            char path[128], media[16] = {};
            snprintf(path, sizeof(path), "/proc/ide/%s/media", name + 5);
            FILE *f = fopen(path, "r");
            if (f) {
                skip = fgets(media, sizeof(media), f) &&
                       (!strncmp(media, "cdrom", 5) || !strncmp(media, "tape", 4));
                fclose(f);
            } else {
                struct stat st;
                skip = !stat(name, &st) && !(st.st_mode & 0222);
            }
        }
        if (!skip) {
            int r = open_disk(1);
            if (r < 0) {
                list_disk_geometry();
                printf("Disk %s doesn't contain a valid partition table\n", name);
            } else if (r == 0) {
                list_partition_table();
            } else if (!read_failed_last && (user_given || errno == EACCES)) {
                report_error_with_errno("can't open '%s'", name);
            }
            if (r == 1 && user_given)
                ok = false;
        }
    } catch (const fdisk_listing_abort &) {
        ok = false;
    }
    fflush(stdout);
    fdisk_release_disk();
    return ok;
}

// Goes through the kernel's list and shows those that look like whole disks. The result is true
// even if single disks fail.
bool list_all_disks()
{
    fdisk_state &s = fdisk();
    FILE *f = fopen("/proc/partitions", "r");
    if (!f)
        fatal_error_with_errno("can't open '%s'", "/proc/partitions");
    char line[100], name[100], device[112];
    unsigned major, minor, blocks;
    while (fgets(line, sizeof(line), f)) {
        // Heading and blank lines do not yield four fields and are skipped. A match guarantees at
        // least one character in name, so name[len - 1] below is valid.
        if (sscanf(line, " %u %u %u %99[^\n ]", &major, &minor, &blocks, name) != 4)
            continue;
        snprintf(device, sizeof(device), "/dev/%s", name);
        size_t len = strlen(name);
        // A trailing digit suggests a partition, as in sda1, but mmcblk0 is a whole disk. When the
        // geometry ioctl answers, its start sector decides instead, being 0 for a whole disk.
        bool whole = !(name[len - 1] >= '0' && name[len - 1] <= '9');
        int fd = open(device, O_RDONLY | O_NONBLOCK);
        if (fd >= 0) {
            struct hd_geometry g;
            if (!ioctl(fd, HDIO_GETGEO, &g))
                whole = g.start == 0;
            close(fd);
        }
        if (whole)
            list_one_disk(device, false);
    }
    fclose(f);
    // device_name still points into the local buffer, which ends with this function.
    s.device_name = nullptr;
    return true;
}
