// probe_volume reads hostile media as root. The input picks a skeleton volume (the signatures
// and fields the recognisers follow, as in the applet tests' fixtures), a device size and a
// list of overlays (offset, bytes) written over it; the image is probed from a memfd.
#include "disks/volume.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using image = std::vector<uint8_t>;

// Builds a small volume image in memory, damages it with bytes from the input and checks what the
// prober reports. The first input byte picks the builder, the second the size, and the low bit of
// the third whether probe_volume is told that size. Builders write through put and set, which drop
// a write that does not fit, so the same builder works on an image of any size. The result goes
// into a memfd, and the probe's status, string lengths and leftover pointers are checked before
// the context is freed.
void put(image &m, size_t at, const void *data, size_t n)
{
    if (at + n <= m.size())
        memcpy(m.data() + at, data, n);
}
void set(image &m, size_t at, uint8_t v)
{
    if (at < m.size())
        m[at] = v;
}
void put_le16(image &m, size_t at, uint16_t v) { uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)}; put(m, at, b, 2); }
void put_le32(image &m, size_t at, uint32_t v)
{
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    put(m, at, b, 4);
}
void put_be16(image &m, size_t at, uint16_t v) { uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)}; put(m, at, b, 2); }
void put_be32(image &m, size_t at, uint32_t v)
{
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    put(m, at, b, 4);
}

void fat(image &m, bool fat32)
{
    put(m, 0, "\xeb\x3c\x90", 3);
    put_le16(m, 11, 512);
    set(m, 13, 1);
    put_le16(m, 14, 32);
    set(m, 16, 2);
    set(m, 21, 0xF8);
    put_le16(m, 26, 2);
    put_le32(m, 32, 200000);
    if (fat32) {
        put_le32(m, 36, 100);
        put_le32(m, 44, 2);
        put(m, 82, "FAT32   ", 8);
        // The FAT starts after 32 reserved sectors. Its 4-byte entries for clusters 2 and 3 point
        // at each other, so the root directory's chain is a loop that the prober has to leave by
        // itself.
        put_le32(m, 32 * 512 + 8, 3);
        put_le32(m, 32 * 512 + 12, 2);
    } else {
        put_le16(m, 17, 512);
        put_le16(m, 22, 100);
        put(m, 54, "FAT16   ", 8);
        // The root directory follows 32 reserved sectors and two FATs of 100 sectors each, at
        // sector 232. The twelfth byte, 0x08, marks the entry as a volume label.
        put(m, (32 + 200) * 512, "LABEL      \x08", 12);
    }
}

void ntfs(image &m)
{
    put(m, 3, "NTFS    ", 8);
    put_le16(m, 11, 512);
    set(m, 13, 8);
    put_le32(m, 48, 4);
    set(m, 64, uint8_t(-10));
    // The MFT starts at cluster 4 of 8 * 512 = 4096 bytes, and a size byte of -10 means records of
    // 2^10 bytes. Record 3, which holds the volume name, is therefore at 16384 + 3072 = 19456.
    size_t record = 4 * 4096 + 3 * 1024;
    put(m, record, "FILE", 4);
    put_le16(m, record + 20, 56);
    put_le32(m, record + 56, 0x60);
    put_le32(m, record + 60, 32);
    put_le32(m, record + 72, 6);
    // The value offset counts from the attribute at record + 56, so 24 leads to the name at record
    // + 80. The length of 32 likewise puts the end marker at record + 88.
    put_le16(m, record + 76, 24);
    put(m, record + 80, "V\0o\0l\0", 6);
    put_le32(m, record + 88, 0xFFFFFFFF);
}

void hfsplus(image &m, size_t base)
{
    put(m, base + 1024, "H+", 2);
    put_be32(m, base + 1024 + 40, 4096);
    put_be32(m, base + 1024 + 288, 4);
    put_be32(m, base + 1024 + 292, 16);
    // The catalog's first extent starts at block 4 of 4096 bytes, as set above; its header node
    // names node 1 as the first leaf, one 4096-byte node further on.
    size_t header = base + 4 * 4096;
    put_be32(m, header + 20, 1);
    put_be32(m, header + 24, 1);
    put_be16(m, header + 32, 4096);
    size_t leaf = header + 4096;
    set(m, leaf + 8, 0xFF);
    put_be16(m, leaf + 10, 1);
    put_be32(m, leaf + 16, 1);
    put_be16(m, leaf + 20, 2);
    put(m, leaf + 22, "\0H\0D", 4);
}

void hfs_wrapper(image &m)
{
    put(m, 1024, "BD", 2);
    put_be32(m, 1024 + 20, 4096);
    put_be16(m, 1024 + 28, 4);
    put(m, 1024 + 124, "H+", 2);
    put_be16(m, 1024 + 126, 3);
    // The embedded volume starts after 4 sectors of 512 bytes plus 3 allocation blocks of 4096, at
    // 14336, which must match the three fields written above.
    hfsplus(m, 4 * 512 + 3 * 4096);
}

void iso(image &m)
{
    // The literal is split because C is a hex digit and would otherwise be taken into the \x01
    // escape.
    put(m, 32768, "\x01" "CD001", 6);
    put(m, 32768 + 40, "ISO", 3);
    put(m, 34816, "\x00" "CD001", 6);
    put(m, 36864, "\x02" "CD001", 6);
    put(m, 36864 + 88, "%/E", 3);
    put(m, 36864 + 40, "\0J\0o", 4);
    put(m, 38912, "\xff" "CD001", 6);
}

void udf(image &m)
{
    put(m, 32768, "\0BEA01", 6);
    put(m, 34816, "\0NSR02", 6);
    put(m, 36864, "\0TEA01", 6);
    // The anchor is in sector 256 and the volume descriptor in sector 300, so both fit only in
    // images of 1 MiB or more; in smaller ones put drops them.
    size_t anchor = 2048 * 256;
    put_le16(m, anchor, 2);
    put_le32(m, anchor + 16, 4 * 2048);
    put_le32(m, anchor + 20, 300);
    put_le16(m, 300 * 2048, 1);
    put_le32(m, 300 * 2048 + 12, 300);
    set(m, 300 * 2048 + 24, 8);
    put(m, 300 * 2048 + 25, "UDF", 3);
}

void simple(image &m, unsigned kind)
{
    switch (kind) {
    case 0: put(m, 4086, "SWAPSPACE2", 10); put(m, 1052, "sw", 2); break;
    case 1: put(m, 1024 + 56, "\x53\xEF", 2); set(m, 1024 + 96, 0x40); break;
    // The second copy lies beyond the 1 MiB buffer used for kind 14, so put drops it here and the
    // entry point writes it straight to the file.
    case 2: put(m, 65536 + 64, "_BHRfS_M", 8); put(m, (64 << 20) + 64, "_BHRfS_M", 8); break;
    case 3: put(m, 65536 + 52, "ReIsEr2Fs", 9); break;
    case 4: put(m, 32768, "JFS1", 4); break;
    case 5: put(m, 0, "-rom1fs-", 8); put(m, 16, "rom", 3); break;
    case 6: put_le32(m, 1024 + 504, 0xfd187e20); break;
    case 7: put_le32(m, 512 + 1040, 0x002b5544); break;
    case 8: put(m, 8192, "OCFSV2", 6); break;
    case 9: put(m, 0, "LUKS\xba\xbe", 6); break;
    case 10: put(m, 0, "XFSB", 4); break;
    default: put_le32(m, 0, 0x28cd3d45); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t len)
{
    if (len < 3)
        return 0;
    // 4 KiB to 2 MiB; the btrfs skeleton asks for 64 MiB and a sparse memfd.
    unsigned kind = data[0] % 20;
    size_t size = size_t(4096) << (data[1] % 10);
    if (kind == 14)
        size = (64 << 20) + 4096;
    bool tell_size = data[2] & 1;
    // Kind 14 keeps only its first 1 MiB in memory; the file is extended to the full size later.
    image m(kind == 14 ? 1 << 20 : size);
    switch (kind) {
    case 0: fat(m, false); break;
    case 1: fat(m, true); break;
    case 2: ntfs(m); break;
    case 3: hfsplus(m, 0); break;
    case 4: hfs_wrapper(m); break;
    case 5: iso(m); break;
    case 6: udf(m); break;
    case 14: simple(m, 2); break;
    // Kinds 7 to 13 map to 0 to 6 and kinds 15 to 19 to 7 to 11, closing the gap left by 14.
    default: simple(m, kind - 7 < 7 ? kind - 7 : kind - 8); break;
    }
    // Overlays: 3 bytes of offset (scaled over the image), 1 byte of length, the bytes.
    for (size_t i = 3; i + 4 <= len;) {
        // The remainder keeps the offset inside the image: 0x1005 in a 4096-byte image becomes 5.
        size_t at = (size_t(data[i]) << 16 | size_t(data[i + 1]) << 8 | data[i + 2]) % m.size();
        size_t n = data[i + 3];
        i += 4;
        n = n < len - i ? n : len - i;
        // Cut at the image's end first, because put would drop the whole overlay instead of
        // writing the part that fits. The next line still skips all n input bytes.
        put(m, at, data + i, n < m.size() - at ? n : m.size() - at);
        i += n;
    }
    int fd = memfd_create("volume", 0);
    if (fd < 0)
        abort();
    if (write(fd, m.data(), m.size()) != ssize_t(m.size()))
        abort();
    if (kind == 14) {
        // the second btrfs superblock, in a sparse file
        if (pwrite(fd, "_BHRfS_M", 8, (64 << 20) + 64) != 8 || ftruncate(fd, off_t(size)) != 0)
            abort();
    }
    volume_context *context = volume_context_new(fd);
    int status = probe_volume(context, tell_size ? size : 0);
    if (status != 0 && status != -1)
        abort();
    if (strlen(context->label) > 64 || strlen(context->uuid) > 36)
        abort();
    if (context->prefetch || context->sub)
        abort();
    volume_context_free(context);
    return 0;
}
