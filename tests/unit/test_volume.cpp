// The volume read context and the shared label and UUID formatting.
#include "disks/volume.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

int image_fd(const std::vector<uint8_t> &bytes)
{
    int fd = memfd_create("volume", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    return fd;
}

// Copies n bytes to the offset, first growing the image with zeros if they end past it. An image
// that is long enough keeps its size, which matters where a test depends on the device's length.
void put(std::vector<uint8_t> &image, size_t offset, const void *data, size_t n)
{
    if (image.size() < offset + n)
        image.resize(offset + n);
    memcpy(image.data() + offset, data, n);
}

// The results as copies, because the context that held the strings is freed before probe returns.
struct probed {
    int status;
    std::string type, label, uuid;
    int io_error;
};

// Runs the whole recogniser chain over an in-memory device. A size of 0 leaves the device size
// unknown, which rules out formats that are located from the end.
probed probe(const std::vector<uint8_t> &image, uint64_t size = 0)
{
    volume_context *c = volume_context_new(image_fd(image));
    int status = probe_volume(c, size);
    // type is null when nothing matched, and a std::string must not be built from a null pointer.
    probed p{status, c->type ? c->type : "", c->label, c->uuid, c->io_error};
    // Both buffers have to be gone when probing ends, before the context itself is freed.
    EXPECT_EQ(c->prefetch, nullptr);
    EXPECT_EQ(c->sub, nullptr);
    volume_context_free(c);
    return p;
}

}  // namespace

TEST(VolumeRead, PastTheEndIsNotAnError)
{
    std::vector<uint8_t> image(5000, 0xAB);
    volume_context *c = volume_context_new(image_fd(image));
    // 4990 + 10 is exactly the 5000 bytes there are; the read at 4995 below would need five more.
    const uint8_t *p = volume_read_bytes(c, 4990, 10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[9], 0xAB);
    EXPECT_EQ(volume_read_bytes(c, 4995, 10), nullptr);
    EXPECT_EQ(c->io_error, 0);
    // what exists stays readable after a miss
    ASSERT_NE(volume_read_bytes(c, 0, 5000), nullptr);
    EXPECT_EQ(volume_read_bytes(c, 1 << 20, 512), nullptr);
    // The end of this range wraps around: 2^64 - 5 + 512 is 507, which would pass a plain
    // comparison with the image size.
    EXPECT_EQ(volume_read_bytes(c, UINT64_MAX - 4, 512), nullptr);
    EXPECT_EQ(volume_read_bytes(c, 0, 0x10001 + 0x11000), nullptr);
    EXPECT_EQ(c->io_error, 0);
    volume_context_free(c);
}

TEST(VolumeRead, SubBufferServesRangesInsideIt)
{
    std::vector<uint8_t> image(0x30000);
    // 7 is odd, so the byte values repeat only after 256 positions and data taken from a slightly
    // wrong offset differs.
    for (size_t i = 0; i < image.size(); i++)
        image[i] = uint8_t(i * 7);
    volume_context *c = volume_context_new(image_fd(image));
    const uint8_t *p = volume_read_bytes(c, 0x20000, 4096);
    ASSERT_NE(p, nullptr);
    const uint8_t *q = volume_read_bytes(c, 0x20100, 16);
    // The same address plus 0x100 shows that the second range came out of the buffer already
    // filled, and that the buffer did not move.
    EXPECT_EQ(q, p + 0x100);
    EXPECT_EQ(q[0], uint8_t(0x20100 * 7));
    EXPECT_EQ(volume_read_bytes(c, 0x2F000, 0x2000), nullptr);  // runs past the end
    EXPECT_EQ(c->io_error, 0);
    // An offset whose distance from the buffered range wraps around 2^64 with the length.
    ASSERT_NE(volume_read_bytes(c, 0x8000, 0x10000), nullptr);
    // The offset is 2^64 - 0x100. Its distance from 0x8000 is 2^64 - 0x8100, and adding the length
    // wraps to 0x7F00, which looks as if it lay within the 0x10000 bytes just read.
    EXPECT_EQ(volume_read_bytes(c, UINT64_MAX - 0xFF, 0x10000), nullptr);
    volume_context_free(c);
}

TEST(VolumeRead, FailedReadBelow64KiBStopsProbing)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    volume_context *c = volume_context_new(fds[0]);  // a pipe cannot seek
    EXPECT_EQ(volume_read_bytes(c, 0, 512), nullptr);
    EXPECT_EQ(c->io_error, 1);
    // The recorded error alone makes the probe give up with -1, unlike a read past the end, which
    // leaves io_error at 0.
    EXPECT_EQ(probe_volume(c, 0), -1);
    volume_context_free(c);
}

TEST(VolumeLabel, CutAtNulTrailingBlanksAndSixtyFourBytes)
{
    volume_context c{};
    volume_set_label(&c, "NAME \t\r\n", 8);
    EXPECT_STREQ(c.label, "NAME");
    // The length of 5 covers the bytes behind the NUL, so the cut comes from the NUL and not from
    // the count.
    volume_set_label(&c, "AB\0CD", 5);
    EXPECT_STREQ(c.label, "AB");
    std::string longer(80, 'x');
    volume_set_label(&c, longer.data(), longer.size());
    EXPECT_EQ(std::string(c.label), std::string(64, 'x'));
}

TEST(VolumeLabel, Utf16)
{
    // out_size includes the terminating NUL. With 4 bytes, "A" leaves two before the NUL, too few
    // for the three-byte euro sign, so output ends there.
    struct {
        std::vector<uint8_t> in;
        bool big;
        size_t out_size;
        std::string out;
    } cases[] = {
        {{0, 'A', 0, 'b'}, true, 65, "Ab"},
        {{'A', 0, 'b', 0}, false, 65, "Ab"},
        {{0x00, 0xE9, 0x20, 0xAC}, true, 65, "\xC3\xA9\xE2\x82\xAC"},
        {{0, 'A', 0, 0, 0, 'B'}, true, 65, "A"},
        {{0, 'A', 0}, true, 65, "A"},                 // an odd last byte is no unit
        {{0x20, 0xAC, 0, 'A'}, true, 3, ""},          // no room for three bytes and the NUL
        {{0, 'A', 0x20, 0xAC}, true, 4, "A"},
        {{0xD8, 0x3D, 0xDE, 0x00}, true, 65, "\xED\xA0\xBD\xED\xB8\x80"},  // halves stay apart
    };
    for (auto &t : cases) {
        char out[65];
        // Filled with a visible character, so that output without its own NUL does not compare
        // equal by luck.
        memset(out, 'z', sizeof(out));
        utf16_to_utf8(out, t.out_size, t.in.data(), t.big, t.in.size());
        EXPECT_EQ(std::string(out), t.out);
    }
}

TEST(VolumeUuid, Kinds)
{
    // The text kind reads 36 characters, hence the array size; the binary kinds use fewer bytes.
    // The DOS serial takes the first four as a little-endian number, 0x67452301, the NTFS one
    // reverses eight, and the HFS one prints eight in order.
    const uint8_t raw[36] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x10, 0x32, 0x54, 0x76,
                             0x98, 0xba, 0xdc, 0xfe};
    const uint8_t zero[36] = {};
    struct {
        const uint8_t *bytes;
        int kind;
        const char *text;
    } cases[] = {
        {raw, uuid_dce, "01234567-89ab-cdef-1032-547698badcfe"},
        {raw, uuid_dos_serial, "6745-2301"},
        {raw, uuid_ntfs_serial, "EFCDAB8967452301"},
        {raw, uuid_hfs_id, "0123456789ABCDEF"},
        {zero, uuid_dce, ""},
        {zero, uuid_dos_serial, ""},
        {zero, uuid_text, ""},
        {reinterpret_cast<const uint8_t *>("0123456789abcdef0123456789abcdef0123"), uuid_text,
         "0123456789abcdef0123456789abcdef0123"},
    };
    for (auto &t : cases) {
        volume_context c{};
        // Stale text shows whether each case really replaces the field.
        strcpy(c.uuid, "old");
        format_volume_uuid(&c, t.bytes, t.kind);
        EXPECT_STREQ(c.uuid, t.text) << t.kind;
    }
}

TEST(VolumeProbe, SmallDevicesAreIdentified)
{
    // A 48 KiB swap area, shorter than the prefetch.
    std::vector<uint8_t> swap(48 << 10);
    // The signature fills the last ten bytes of the first 4 KiB page. The 16 id bytes at 1036 end
    // at 1052, just where the label starts.
    put(swap, 4096 - 10, "SWAPSPACE2", 10);
    put(swap, 1052, "small", 5);
    uint8_t id[16] = {1, 2, 3};
    put(swap, 1036, id, 16);
    probed p = probe(swap);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.type, "swap");
    EXPECT_EQ(p.label, "small");
    EXPECT_EQ(p.uuid, "01020300-0000-0000-0000-000000000000");

    std::vector<uint8_t> romfs(1024);
    put(romfs, 0, "-rom1fs-", 8);
    put(romfs, 16, "tiny", 5);
    p = probe(romfs);
    EXPECT_EQ(p.type, "romfs");
    EXPECT_EQ(p.label, "tiny");

    std::vector<uint8_t> old(4096);
    put(old, 4086, "SWAP-SPACE", 10);
    p = probe(old);
    EXPECT_EQ(p.type, "swap");
    EXPECT_EQ(p.uuid, "");
    EXPECT_EQ(p.io_error, 0);
}

TEST(VolumeProbe, RaidOnlyWithAKnownSize)
{
    std::vector<uint8_t> image(1 << 20);
    const uint8_t magic[4] = {0xfc, 0x4e, 0x2b, 0xa9};
    // The superblock sits 64 KiB before the end of the 1 MiB image, so it can be found only from a
    // known size.
    put(image, (1 << 20) - 0x10000, magic, 4);
    // Byte 20 of the superblock is the first byte of the UUID, hence the leading 42 expected
    // below.
    image[(1 << 20) - 0x10000 + 20] = 0x42;
    EXPECT_EQ(probe(image, 1 << 20).type, "linux_raid_member");
    EXPECT_EQ(probe(image, 1 << 20).uuid, "42000000-0000-0000-0000-000000000000");
    EXPECT_EQ(probe(image, 0).type, "");
    // A size the device does not have: the superblock read fails, later recognisers run.
    put(image, 1024 + 56, "\x53\xEF", 2);
    // The shift is done in 64 bits, since 1 << 40 does not fit an int. The RAID lookup then lands
    // far past the 1 MiB image.
    EXPECT_EQ(probe(image, uint64_t(1) << 40).type, "ext2");
}

TEST(VolumeSpec, PrefixesAndMisses)
{
    char text[] = "LABEL=kv-surely-not-here", plain[] = "/dev/sda1", lower[] = "label=x";
    char *spec = text;
    // 1 means a known prefix without a matching volume, 0 that the text is no such specification.
    // The prefix is case-sensitive, and after a miss spec still points to the original text.
    EXPECT_EQ(resolve_volume_spec(&spec), 1);
    EXPECT_EQ(spec, text);
    spec = plain;
    EXPECT_EQ(resolve_volume_spec(&spec), 0);
    spec = lower;
    EXPECT_EQ(resolve_volume_spec(&spec), 0);
}
