// fdisk -l over hostile tables: the input's first byte picks the sector size, the display
// units and the image size; then records (kind, sector as 16 bits, bytes) are laid over a
// sparse memfd: kind 0 a table (64 entry bytes and the signature at 446), kind 1-4 128 raw
// bytes at a quarter of the sector (GPT headers and entries). The image is listed like a disk.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "disks/fdisk_table.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The disk's descriptor is 3: keep it from landing on one of libFuzzer's.
    if (fcntl(fdisk_disk_fd, F_GETFD) < 0) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd >= 0 && fd != fdisk_disk_fd) {
            dup2(fd, fdisk_disk_fd);
            close(fd);
        }
    }
    if (!freopen("/dev/null", "w", stdout))
        abort();
    log_targets = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t flags = data[0];
    uint32_t sector_size = (flags & 1) ? 4096 : 512;
    static const uint64_t sizes[] = {0, 300, 1 << 20, 64 << 20, (1ull << 32) * 512 + 4096,
                                     3ull << 40, 33 << 20, 2 << 20};
    uint64_t image_size = sizes[(flags >> 2) & 7];
    int fd = memfd_create("disk", 0);
    if (fd < 0)
        return 0;
    if (ftruncate(fd, static_cast<off_t>(image_size))) {
        close(fd);
        return 0;
    }
    size_t at = 1;
    while (at + 3 <= size) {
        uint8_t kind = data[at] % 5;
        uint64_t sector = data[at + 1] | data[at + 2] << 8;
        at += 3;
        size_t n = kind ? 128 : 66;
        if (n > size - at)
            n = size - at;
        uint64_t offset = sector * sector_size + (kind ? (kind - 1) * (sector_size / 4) : 446);
        if (offset + n <= image_size)
            pwrite(fd, data + at, n, static_cast<off_t>(offset));
        at += n;
    }
    char name[32];
    snprintf(name, sizeof(name), "/proc/self/fd/%d", fd);
    static fdisk_state state;
    applet_state_ptr = &state;
    fdisk_state_defaults(state);
    if (flags & 1) {
        state.sector_size = 4096;
        state.sector_size_given = 1;
    }
    state.display_cylinders = !(flags & 2);
    state.listing_mode = state.no_warnings = 1;
    list_one_disk(name, true);
    close(fd);
    return 0;
}
