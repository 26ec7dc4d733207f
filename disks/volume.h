// What a block device holds: type, label and UUID read from its on-disk structures, and the
// cache of labelled devices under /dev that answers LABEL= and UUID=.
#pragma once
#include <cstddef>
#include <cstdint>

struct volume_context {
    int fd;
    int io_error;  // a read below 64 KiB failed: the device is not probed further
    uint32_t prefetch_length;
    uint32_t sub_length;
    uint8_t *prefetch;
    uint8_t *sub;
    uint64_t sub_offset;
    // The prefetch met the device's end: it holds all there is below prefetch_length.
    bool prefetch_at_end;
    char label[65];
    char uuid[37];
    const char *type;
};

struct volume_cache_entry {
    volume_cache_entry *next;
    char *device;
    char *label;
    char *uuid;
    const char *type;
};

enum volume_uuid_kind : int {
    uuid_text = 0,
    uuid_dce = 1,
    uuid_dos_serial = 2,
    uuid_ntfs_serial = 3,
    uuid_hfs_id = 4,
};

constexpr uint32_t volume_prefetch_size = 0x11000;
constexpr uint32_t volume_sub_max = 0x10000;

volume_context *volume_context_new(int fd);
void volume_context_free(volume_context *context);
// 0, or -1 when a read below 64 KiB failed.
int probe_volume(volume_context *context, uint64_t size);
// length bytes at offset, or NULL when they are not there; valid until a read refills the
// same buffer.
const uint8_t *volume_read_bytes(volume_context *context, uint64_t offset, uint32_t length);
void volume_release_buffers(volume_context *context);
void volume_set_label(volume_context *context, const void *bytes, size_t length);
void volume_set_label_utf16(volume_context *context, const void *bytes, size_t byte_length, bool big_endian);
void utf16_to_utf8(char *out, size_t out_size, const void *in, bool big_endian, size_t in_bytes);
void format_volume_uuid(volume_context *context, const void *bytes, int kind);

volume_cache_entry *volume_cache(bool build);
int probe_and_cache_device(const char *path);
void print_blkid_entries(bool build);
char *volume_device_by_label(const char *label);
char *volume_device_by_uuid(const char *uuid);
// 1 for a "UUID=" or "LABEL=" text (replaced by the device when found), 0 for any other.
int resolve_volume_spec(char **spec);

// The recognisers, in the order the driver tries them after the three that come first.
using volume_probe = int (*)(volume_context *);
int probe_linux_raid(volume_context *context, uint64_t size);
int probe_luks(volume_context *context);
int probe_vfat(volume_context *context);
int probe_xfs(volume_context *context);
extern const volume_probe volume_probe_table[];
extern const unsigned volume_probe_count;
