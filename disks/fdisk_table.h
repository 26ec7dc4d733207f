// fdisk's disk side: the DOS table with its extended chain, GPT recognition, the listings,
// the checks and the write-back of changed table sectors.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>

constexpr int fdisk_max_slots = 60;
constexpr int fdisk_answer_size = 82;  // 80 characters, the newline and the terminator
constexpr int fdisk_disk_fd = 3;

enum : uint8_t { label_dos = 0, label_gpt = 5 };

struct fdisk_partition_slot {
    uint8_t *table_entry;   // 16-byte data entry in sector_buffer, or null
    uint8_t *link_entry;    // entry linking to the next EBR, or null
    uint32_t table_sector;  // 0 for the primaries, the EBR's sector for a logical one
    uint8_t *sector_buffer; // the primaries share the boot sector
    uint8_t changed;
};

struct fdisk_state {
    char *answer_cursor;
    const char *device_name;
    int partition_count;
    uint32_t units_per_sector;
    uint32_t sector_size;
    uint8_t sector_size_given;
    uint32_t sector_offset;
    uint32_t heads, sectors, cylinders;
    uint8_t label_kind;
    uint8_t display_cylinders;
    uint8_t listing_mode;
    uint8_t dos_compatible;
    uint8_t no_warnings;
    uint8_t is_block_device;
    int extended_slot;
    uint32_t user_cylinders, user_heads, user_sectors;
    uint32_t table_heads, table_sectors, kernel_heads, kernel_sectors;
    uint32_t extended_offset;
    uint32_t total_sectors;  // 512-byte units, clamped to 32 bits
    uint64_t disk_sectors;   // the device's own sectors, unclamped
    char answer_line[fdisk_answer_size];
    char partition_name[PATH_MAX + 16];  // any device path, its separator and number
    uint8_t *boot_sector;  // one whole sector
    fdisk_partition_slot slots[fdisk_max_slots];
    // GPT, kept only for the listing
    uint8_t *gpt_header;
    uint32_t gpt_entry_count, gpt_entry_size;
    uint8_t *gpt_entries;
    size_t gpt_entries_length;
};

// Thrown by fdisk_fatal in listing mode; caught where the next disk is taken.
struct fdisk_listing_abort {};

fdisk_state &fdisk();
// Zeroes the state and sets the start-up defaults.
void fdisk_state_defaults(fdisk_state &s);

// Little-endian entry fields.
uint32_t get_le32(const uint8_t *p);
uint64_t get_le64(const uint8_t *p);
void put_le32(uint8_t *p, uint32_t v);
inline uint8_t entry_type(const uint8_t *e) { return e[4]; }
inline uint32_t entry_start(const uint8_t *e) { return get_le32(e + 8); }
inline uint32_t entry_size(const uint8_t *e) { return get_le32(e + 12); }
inline bool is_extended_type(uint8_t t) { return t == 0x05 || t == 0x0f || t == 0x85; }
bool entry_cleared(const uint8_t *e);

// First absolute sector of a slot's data (64-bit: the two 32-bit parts may add past 2^32).
uint64_t slot_start(int slot);

[[noreturn]] void fdisk_fatal(const char *format);
void fdisk_close_disk();
void fdisk_release_disk();
int open_disk(int mode);
void read_partition_sector(int slot, uint32_t sector);
void update_units();
bool geometry_incomplete();
void warn_geometry();
void warn_cylinders();
void chs_from_sector(uint8_t *chs, uint64_t sector);
void set_partition(int slot, bool link, uint64_t start, uint64_t stop, uint8_t type);
void fill_partition_bounds(uint64_t *first, uint64_t *last);
int entries_out_of_order(int *previous);
const char *partition_type_name(uint8_t type);
void list_disk_geometry();
void list_partition_table();
void list_partition_types();
void list_raw_entries(bool link);
void check_partition_consistency(const uint8_t *entry, int slot);
void verify_partitions();
[[noreturn]] void write_partition_tables();
void delete_partition_slot(int slot);
void create_dos_label();
// Returns false when the disk could not be opened or its tables read.
bool list_one_disk(const char *name, bool user_given);
bool list_all_disks();
