/*
 * Checks the digest, checksum and text-encoding helpers in three ways: against published values,
 * against a slower reference, and against themselves with the input cut differently. The digest
 * tests go through digest_hex, which turns any of the four algorithms into hexadecimal text, and
 * pattern_bytes supplies repeatable input. digest_use_cpu_extensions is a switch for the whole
 * process, so each test that changes it turns the extensions back on before it ends. The stream
 * decoder ends the process on bad input, so it runs in a forked child whose output and exit status
 * come back through pipes.
 */
#include "framework/applet.h"
#include "support/digest.h"
#include "support/numbers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Failure messages print these as plain numbers, so 0 is MD5 and 3 is SHA-512.
enum algorithm { alg_md5, alg_sha1, alg_sha256, alg_sha512 };

// The digest of data fed in the given pieces, as hexadecimal text.
std::string digest_hex(algorithm alg, const std::vector<std::string> &pieces)
{
    // Sized for SHA-512, the longest of the four; the others fill just the front, and len says how
    // much counts.
    uint8_t out[64];
    size_t len;
    if (alg == alg_sha512) {
        // SHA-512 has a context type of its own. The other three share digest64_context and its
        // update function, and differ in how they start and finish.
        sha512_context ctx;
        sha512_init(&ctx);
        for (auto &p : pieces)
            sha512_update(&ctx, p.data(), p.size());
        sha512_final(&ctx, out);
        len = 64;
    } else {
        digest64_context ctx;
        if (alg == alg_md5)
            md5_init(&ctx);
        else if (alg == alg_sha1)
            sha1_init(&ctx);
        else
            sha256_init(&ctx);
        for (auto &p : pieces)
            digest64_update(&ctx, p.data(), p.size());
        // SHA-1 and SHA-256 finish through the same call, which gets no algorithm argument, so the
        // context set up by their init has to carry the difference.
        if (alg == alg_md5)
            md5_final(&ctx, out);
        else
            sha1_sha256_final(&ctx, out);
        len = alg == alg_md5 ? 16 : alg == alg_sha1 ? 20 : 32;
    }
    // Two digits for each of 64 bytes plus the terminator make 129. bytes_to_hex returns the
    // position after its last digit, and the terminator goes there: MD5's 16 bytes end at hex[32].
    char hex[129];
    *bytes_to_hex(hex, out, len) = '\0';
    return hex;
}

std::string digest_hex(algorithm alg, const std::string &data)
{
    // The vector type is spelled out to reach the overload above; a bare {data} also matches a
    // string parameter and could select this function again without end.
    return digest_hex(alg, std::vector<std::string>{data});
}

// 56 bytes, the shortest length whose padding spills over in a 64-byte block: 56 + 1 marker byte +
// 8 length bytes = 65. SHA-512 still fits it in one 128-byte block.
const std::string fips_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// Exactly 15625 blocks of 64 bytes, so the padding forms a block of its own; with SHA-512's
// 128-byte blocks half a block is left over.
const std::string million_a(1000000, 'a');

// The input is held by pointer, so the cases that use the million-byte string share one copy. text
// is merely the label shown when a case fails.
struct vector_case {
    algorithm alg;
    const std::string *input;
    const char *text;
    const char *expected;
};

// The table below stores the addresses of these strings, so they need static lifetime. s_digits is
// 80 characters long, one 64-byte block and 16 bytes more.
const std::string s_empty, s_a = "a", s_abc = "abc", s_md = "message digest",
                          s_alpha = "abcdefghijklmnopqrstuvwxyz",
                          s_alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                          s_digits = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

// Expected values are compared as text, so they must be in lower case like the output of
// bytes_to_hex, and as long as the digest: 32 digits for MD5, 40 for SHA-1, 64 for SHA-256, 128
// for SHA-512.
const vector_case vectors[] = {
    // RFC 1321's suite
    {alg_md5, &s_empty, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {alg_md5, &s_a, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {alg_md5, &s_abc, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {alg_md5, &s_md, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {alg_md5, &s_alpha, "a-z", "c3fcd3d76192e4007dfb496cca67e13b"},
    {alg_md5, &s_alnum, "A-Za-z0-9", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {alg_md5, &s_digits, "8 x 1234567890", "57edf4a22be3c955ac49da2e2107b67a"},
    {alg_md5, &fips_448, "448 bits", "8215ef0796a20bcaaae116d3876c664a"},
    {alg_md5, &million_a, "million a", "7707d6ae4e027c70eea2a935c2296f21"},
    // FIPS 180
    {alg_sha1, &s_empty, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {alg_sha1, &s_abc, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {alg_sha1, &fips_448, "448 bits", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {alg_sha1, &million_a, "million a", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {alg_sha256, &s_abc, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {alg_sha256, &fips_448, "448 bits", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {alg_sha256, &million_a, "million a", "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {alg_sha512, &s_abc, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {alg_sha512, &fips_448, "448 bits",
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
    {alg_sha512, &million_a, "million a",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

// Every test runs on the portable code and, where the CPU has them, on its extensions.
class DigestPaths : public ::testing::TestWithParam<bool> {
protected:
    // The switch returns the setting now in effect. Asking for the extensions and getting false
    // back means they can't be used, and the test is skipped instead of running the portable code
    // a second time under the wrong name.
    void SetUp() override
    {
        if (digest_use_cpu_extensions(GetParam()) != GetParam())
            GTEST_SKIP() << "this CPU (or build) has no SHA or carry-less multiply extensions";
    }
    // Runs after a skipped test too, so the portable setting does not leak into tests that never
    // touch the switch.
    void TearDown() override { digest_use_cpu_extensions(true); }
};

TEST_P(DigestPaths, PublishedVectors)
{
    for (const auto &v : vectors)
        EXPECT_EQ(digest_hex(v.alg, *v.input), v.expected) << v.text << " (algorithm " << v.alg << ")";
}

// A linear congruential generator: the same n and seed give the same bytes on each run, so a
// failure can be repeated. x must stay an unsigned 32-bit value, because the sequence relies on
// wrapping modulo 2^32.
std::string pattern_bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed;
    for (auto &c : s) {
        x = x * 1103515245 + 12345;
        // The low bits of such a generator repeat after short periods, so the byte is taken from
        // bits 23 to 30. With seed 7, x becomes 3429651764, the shift gives 408, and the cast
        // keeps 152 (0x98).
        c = char(x >> 23);
    }
    return s;
}

TEST_P(DigestPaths, PiecesSplitAtEveryOffset)
{
    // 300 bytes are more than two blocks even for SHA-512, so the cuts fall at each position
    // inside a block, on block boundaries and in the final partial block.
    std::string data = pattern_bytes(300, 7);
    for (algorithm alg : {alg_md5, alg_sha1, alg_sha256, alg_sha512}) {
        std::string whole = digest_hex(alg, data);
        // The bound is inclusive: cuts at 0 and 300 make one piece empty, which must leave the
        // digest unchanged. ASSERT stops at the first bad cut instead of reporting up to 301 of
        // them.
        for (size_t cut = 0; cut <= data.size(); cut++)
            ASSERT_EQ(digest_hex(alg, {data.substr(0, cut), data.substr(cut)}), whole)
                << "algorithm " << alg << " cut at " << cut;
        // One byte at a time, too.
        std::vector<std::string> bytes;
        // The arguments are a count and a character, which build a string of one byte; zero bytes
        // are kept as well.
        for (char c : data)
            bytes.emplace_back(1, c);
        EXPECT_EQ(digest_hex(alg, bytes), whole);
    }
}

// Lengths around the block and padding boundaries give the same digests on both paths.
TEST(DigestPathsAgree, SameInputsSameDigests)
{
    // Without the extensions both sides of the comparison would run the same code and prove
    // nothing, hence the skip.
    bool accelerated = digest_use_cpu_extensions(true);
    if (!accelerated)
        GTEST_SKIP() << "only the portable code is built or usable here";
    // 55 bytes are the most that fit in one 64-byte block with their padding (55 + 1 + 8 = 64),
    // and 56 need a second. 119 and 120 are the same pair one block later, and 65537 is one byte
    // past 64 KiB.
    for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 65537}) {
        std::string data = pattern_bytes(n, unsigned(n));
        for (algorithm alg : {alg_sha1, alg_sha256}) {
            // Has to be set again for each algorithm, since the previous round ended on the
            // portable code.
            digest_use_cpu_extensions(true);
            std::string fast = digest_hex(alg, data);
            digest_use_cpu_extensions(false);
            EXPECT_EQ(digest_hex(alg, data), fast) << "algorithm " << alg << " length " << n;
        }
        // This is a plain TEST with no TearDown to restore the switch.
        digest_use_cpu_extensions(true);
    }
}

// Compares the single-call MD5 with the init, update and final sequence for each length from 0 to
// 200, which takes in the padding boundaries at 55/56, 119/120 and 183/184.
TEST(Md5Digest, OneCallEqualsStreaming)
{
    for (size_t n = 0; n <= 200; n++) {
        // The seed varies with the length, so a shorter input is not simply the beginning of a
        // longer one.
        std::string data = pattern_bytes(n, unsigned(n) * 3 + 1);
        uint8_t out[16];
        md5_digest(data.data(), n, out);
        char hex[33];
        *bytes_to_hex(hex, out, 16) = '\0';
        EXPECT_EQ(hex, digest_hex(alg_md5, data)) << "length " << n;
    }
    uint8_t out[16];
    // The loop would miss an error that both forms share, so one result is also checked against a
    // published value.
    md5_digest(fips_448.data(), fips_448.size(), out);
    char hex[33];
    *bytes_to_hex(hex, out, 16) = '\0';
    EXPECT_STREQ(hex, "8215ef0796a20bcaaae116d3876c664a");
}

// The parameter is the value passed to digest_use_cpu_extensions. Both instantiations also take in
// the DigestPaths test defined further down, because googletest expands parameterised tests when
// the program starts.
INSTANTIATE_TEST_SUITE_P(Portable, DigestPaths, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(CpuExtensions, DigestPaths, ::testing::Values(true));

TEST(Crc32, TableEntries)
{
    // The tables differ in bit order. Most significant bit first, entry 1 is the polynomial
    // 0x04c11db7 itself, as its one bit leaves the register on the eighth shift. In the other
    // order entry 128 plays that part and holds the reflected polynomial 0xedb88320.
    uint32_t msb[256], lsb[256];
    crc32_table_build(msb, true);
    crc32_table_build(lsb, false);
    EXPECT_EQ(msb[0], 0u);
    EXPECT_EQ(msb[1], 0x04c11db7u);
    EXPECT_EQ(msb[128], 0x690ce0eeu);
    EXPECT_EQ(msb[255], 0xb1f740b4u);
    EXPECT_EQ(lsb[1], 0x77073096u);
    EXPECT_EQ(lsb[128], 0xedb88320u);
    EXPECT_EQ(lsb[255], 0x2d02ef8du);
    // A null table makes the function allocate one, which the caller then owns and releases with
    // free.
    uint32_t *allocated = crc32_table_build(nullptr, false);
    EXPECT_EQ(memcmp(allocated, lsb, sizeof(lsb)), 0);
    free(allocated);
}

TEST(Crc32, UpdatesInBothBitOrders)
{
    uint32_t msb[256], lsb[256];
    crc32_table_build(msb, true);
    crc32_table_build(lsb, false);
    const char check[] = "123456789";
    // The usual check values: CRC-32 (zlib), CRC-32/BZIP2, CRC-32/MPEG-2.
    EXPECT_EQ(~crc32_update_lsb(0xffffffff, check, 9, lsb), 0xcbf43926u);
    // The update functions neither preset nor invert the register, so the caller does both.
    // CRC-32/BZIP2 and CRC-32/MPEG-2 are the same run with and without the final inversion:
    // 0xfc891918 is ~0x0376e6e7.
    EXPECT_EQ(~crc32_update_msb(0xffffffff, check, 9, msb), 0xfc891918u);
    EXPECT_EQ(crc32_update_msb(0xffffffff, check, 9, msb), 0x0376e6e7u);
    // No initial value of its own: continuing equals one run.
    uint32_t part = crc32_update_msb(0, check, 4, msb);
    EXPECT_EQ(crc32_update_msb(part, check + 4, 5, msb), crc32_update_msb(0, check, 9, msb));
}

TEST_P(DigestPaths, BulkCrcEqualsBytewise)
{
    // The bulk function takes no table argument; this one feeds the bytewise function that serves
    // as the reference.
    uint32_t msb[256];
    crc32_table_build(msb, true);
    std::string data = pattern_bytes(5000, 3);
    for (size_t n : {0, 1, 7, 8, 15, 16, 63, 64, 65, 127, 128, 129, 200, 1000, 4097, 5000})
        for (uint32_t start : {0u, 0xffffffffu, 0x12345678u})
            EXPECT_EQ(crc32_update_msb_bulk(start, data.data(), n), crc32_update_msb(start, data.data(), n, msb))
                << "length " << n << " start " << start;
    // Unaligned starts.
    for (size_t off = 1; off < 16; off++)
        EXPECT_EQ(crc32_update_msb_bulk(7, data.data() + off, 1000), crc32_update_msb(7, data.data() + off, 1000, msb));
}

TEST(Crc32Lsb, BulkEqualsBytewise)
{
    // Same scheme for the other bit order. The offset loop uses 999 bytes, 124 groups of eight and
    // 7 left over, so odd starts are combined with an uneven tail.
    uint32_t lsb[256];
    crc32_table_build(lsb, false);
    std::string data = pattern_bytes(5000, 5);
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 63, 64, 65, 1000, 4097, 5000})
        for (uint32_t start : {0u, 0xffffffffu, 0x12345678u})
            EXPECT_EQ(crc32_update_lsb_bulk(start, data.data(), n), crc32_update_lsb(start, data.data(), n, lsb))
                << "length " << n << " start " << start;
    for (size_t off = 1; off < 8; off++)
        EXPECT_EQ(crc32_update_lsb_bulk(7, data.data() + off, 999), crc32_update_lsb(7, data.data() + off, 999, lsb));
    // The gzip CRC of "123456789".
    EXPECT_EQ(~crc32_update_lsb_bulk(0xffffffff, "123456789", 9), 0xcbf43926u);
}

TEST(Crc32c, CheckValueAndSplits)
{
    // The Castagnoli check value of "123456789" (iSCSI, ext4's metadata checksums).
    EXPECT_EQ(~crc32c_update(~0u, "123456789", 9), 0xe3069283u);
    // No input must hand the register back untouched, here still all ones.
    EXPECT_EQ(crc32c_update(~0u, "", 0), ~0u);
    std::string data = pattern_bytes(1024, 3);
    // The first part is 100 bytes, not a multiple of 8, so the second call starts in the middle of
    // an eight-byte group.
    uint32_t part = crc32c_update(~0u, data.data(), 100);
    EXPECT_EQ(crc32c_update(part, data.data() + 100, 924), crc32c_update(~0u, data.data(), 1024));
}

// The reference for crc64_update: one bit at a time, least significant first, with no table. Like
// the function under test it takes and returns the raw register, and the inversions are left to
// the caller.
uint64_t crc64_bitwise(uint64_t crc, const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; i++) {
        // The byte enters at the low end because bits leave there. From a zero register, byte 0x80
        // takes seven plain shifts to become 1, and the eighth step yields the polynomial itself.
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = crc & 1 ? crc >> 1 ^ 0xc96c5795d7870f42ull : crc >> 1;
    }
    return crc;
}

TEST(Crc64, CheckValueSlicesAndSplits)
{
    // The XZ check value of "123456789", and of nothing.
    EXPECT_EQ(~crc64_update(~0ull, "123456789", 9), 0x995dc9bbdf1939faull);
    // With no bytes the preset and the final inversion cancel out, which gives zero.
    EXPECT_EQ(~crc64_update(~0ull, "", 0), 0ull);
    std::string data = pattern_bytes(5000, 9);
    // Carry-less multiplication where the CPU has it, then the tables alone.
    for (bool accelerated : {true, false}) {
        // The result is ignored on purpose: where the extensions can't be used, the first pass
        // just repeats the portable one, and nothing is skipped.
        digest_use_cpu_extensions(accelerated);
        for (size_t n : {0, 1, 7, 8, 9, 15, 16, 63, 64, 65, 79, 80, 127, 128, 129, 1000, 4097, 5000})
            for (uint64_t start : {0ull, ~0ull, 0x0123456789abcdefull})
                EXPECT_EQ(crc64_update(start, data.data(), n), crc64_bitwise(start, data.data(), n))
                    << "length " << n << " start " << start << " accelerated " << accelerated;
        for (size_t off = 1; off < 8; off++)
            EXPECT_EQ(crc64_update(~0ull, data.data() + off, 999), crc64_bitwise(~0ull, data.data() + off, 999));
        // Splits after 13 bytes, inside an eight-byte group, and continues for 4000 more, so 4013
        // of the 5000 bytes are used.
        uint64_t part = crc64_update(~0ull, data.data(), 13);
        EXPECT_EQ(crc64_update(part, data.data() + 13, 4000), crc64_update(~0ull, data.data(), 4013));
    }
    // The last pass left the extensions off.
    digest_use_cpu_extensions(true);
}

TEST(InternetChecksum, HeaderBytesAndOddLengths)
{
    const uint8_t header[4] = {0x45, 0x00, 0x00, 0x1c};
    // The expected sum is built from words in the host's own byte order, as memory holds them;
    // memcpy reads them without needing aligned data.
    uint16_t word0, word1;
    memcpy(&word0, header, 2);
    memcpy(&word1, header + 2, 2);
    EXPECT_EQ(internet_checksum(header, 4), uint16_t(~(word0 + word1)));
    if (word0 == 0x0045) {  // little-endian host
        // Bytes 45 00 00 1c read as 0x0045 and 0x1c00 here, and their sum is 0x1c45.
        EXPECT_EQ(internet_checksum(header, 4), uint16_t(~0x1c45));
    }
    // On a little-endian host the unpaired last byte counts as the word 0x0003, so the sum is
    // 0x0201 + 3 = 0x0204 and the result 0xfdfb.
    const uint8_t odd[3] = {0x01, 0x02, 0x03};
    uint16_t w;
    memcpy(&w, odd, 2);
    EXPECT_EQ(internet_checksum(odd, 3), uint16_t(~(w + 3)));
    // Carries fold back in.
    const uint8_t ones[4] = {0xff, 0xff, 0x01, 0x00};
    // On a little-endian host 0xffff + 0x0001 = 0x10000; adding the carry back in leaves 0x0001,
    // the second word alone, and the result is 0xfffe.
    memcpy(&w, ones + 2, 2);
    EXPECT_EQ(internet_checksum(ones, 4), uint16_t(~uint16_t(w)));
    // Nothing sums to zero, whose complement is 0xffff. A null pointer has to be accepted with
    // length 0.
    EXPECT_EQ(internet_checksum(nullptr, 0), 0xffff);
}

TEST(Byteswap64, ReversesBytes)
{
    EXPECT_EQ(byteswap64(0x0102030405060708ull), 0x0807060504030201ull);
    // The argument widens to 64 bits first, so its single set byte travels from the lowest place
    // to the highest.
    EXPECT_EQ(byteswap64(0xff), 0xff00000000000000ull);
}

std::string encode(const std::string &in, const char *alphabet)
{
    // Room for the whole groups, one partial group of four and the terminator: 4 bytes give 4 / 3
    // * 4 + 5 = 9, which is 8 characters and the zero. The 'X' fill means a zero found at end was
    // written by the encoder.
    std::vector<char> out(in.size() / 3 * 4 + 5, 'X');
    char *end = base64_encode(out.data(), in.data(), in.size(), alphabet);
    EXPECT_EQ(*end, '\0');
    return std::string(out.data(), end);
}

// "\xff\xfe\xfd" splits into the values 63, 63, 59 and 61, which reach the end of the base64
// alphabet. The uuencode alphabet writes zero as a backquote and pads with it too, so "80``" alone
// does not tell how many bytes it carries.
TEST(Base64Encode, GroupsAndPadding)
{
    EXPECT_EQ(encode("", base64_alphabet), "");
    EXPECT_EQ(encode("a", base64_alphabet), "YQ==");
    EXPECT_EQ(encode("ab", base64_alphabet), "YWI=");
    EXPECT_EQ(encode("abc", base64_alphabet), "YWJj");
    EXPECT_EQ(encode("\xff\xfe\xfd", base64_alphabet), "//79");
    EXPECT_EQ(encode("a", uuencode_alphabet), "80``");
    EXPECT_EQ(encode("ab", uuencode_alphabet), "86(`");
    EXPECT_EQ(encode(std::string(3, '\0'), uuencode_alphabet), "````");
    EXPECT_EQ(encode("Cat", uuencode_alphabet), "0V%T");
}

std::string decode_chunk(const std::string &text, std::string *tail)
{
    char out[256];
    char *dst = out;
    // The decoder moves dst past the bytes it wrote and returns the first character it did not
    // use. No length is passed, so the text must end with a zero, and the cases must decode to no
    // more than 256 bytes.
    const char *rest = base64_decode_chunk(&dst, text.c_str());
    *tail = rest;
    return std::string(out, dst);
}

TEST(Base64DecodeChunk, EdgeCases)
{
    // In "Y=WJjZA==" the first '=' discards 'Y', WJjZ decodes to 58 98 d9, and the next '='
    // discards the 'A', so no tail remains. An unfinished group is handed back from its first
    // character, as "ZA" is after "YWJj".
    struct {
        const char *text;
        const char *bytes;
        const char *tail;
    } cases[] = {
        {"YWJj", "abc", ""},
        {"YQ==", "a", ""},
        {"YWI=", "ab", ""},
        {"YW", "", "YW"},             // incomplete: not consumed
        {"YWJjZA", "abc", "ZA"},
        {"Y W\nJ\tj", "abc", ""},      // blanks are skipped
        {"Y!W*J@j", "abc", ""},       // so is everything outside the alphabet
        {"=YWJj", "abc", ""},         // '=' with nothing collected
        {"Y=WJjZA==", "\x58\x98\xd9", ""},  // '=' after one character drops it
        {"YQ==YWI=", "aab", ""},
        {"YWJj!!", "abc", ""},        // garbage after a whole group leaves no tail
        {"", "", ""},
    };
    for (auto &c : cases) {
        std::string tail;
        EXPECT_EQ(decode_chunk(c.text, &tail), c.bytes) << c.text;
        EXPECT_EQ(tail, c.tail) << c.text;
    }
}

// Runs the stream decoder in a child (its error is fatal); returns status, output, stderr.
struct stream_result {
    // The child's exit status, or 128 plus the signal number if a signal ended it.
    int status;
    std::string out;
    std::string err;
};

stream_result decode_stream(const std::string &input, unsigned flags)
{
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) || pipe(err_pipe))
        abort();
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        dup2(err_pipe[1], 2);
        // Fatal messages start with this name, and the expected stderr text relies on it.
        current_applet = "base64";
        FILE *in = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
        // fmemopen may refuse a size of zero, so an empty input is read from /dev/null instead.
        if (input.empty())
            in = fopen("/dev/null", "r");
        FILE *out = fdopen(out_pipe[1], "w");
        base64_decode_stream(in, out, flags);
        fclose(out);
        // _exit keeps the child from running the test program's exit handlers. It flushes no stdio
        // buffers, so out must be closed first.
        _exit(0);
    }
    // The parent must drop its copies of the write ends, or the reads below would never see the
    // end of the data.
    close(out_pipe[1]);
    close(err_pipe[1]);
    stream_result r;
    char buf[4096];
    ssize_t n;
    // Output is drained before stderr, which relies on the error text being short enough to wait
    // in its pipe.
    while ((n = read(out_pipe[0], buf, sizeof buf)) > 0)
        r.out.append(buf, n);
    while ((n = read(err_pipe[0], buf, sizeof buf)) > 0)
        r.err.append(buf, n);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status;
    // Waits after reading; the other way round, a child with more output than the pipe holds would
    // block and never exit.
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// n must not be negative, since the loop stops only when it counts down to zero.
std::string repeated(const std::string &s, int n)
{
    std::string r;
    while (n--)
        r += s;
    return r;
}

TEST(Base64DecodeStream, EdgeCases)
{
    // The flags argument holds either base64_no_terminator, to read to the end of the input, or a
    // character such as '!' that ends the data. In the long run case each "QQQQ" decodes to 41 04
    // 10, so 200 characters give 50 copies, and the "==" after them adds nothing.
    const unsigned eof = base64_no_terminator, lines = base64_no_terminator | base64_stop_at_equals_line;
    struct {
        const char *name;
        std::string input;
        unsigned flags;
        std::string out;
        int status;
    } cases[] = {
        {"one group", "YWJj\n", eof, "abc", 0},
        {"padding", "YQ==", eof, "a", 0},
        {"blanks between characters", "Y W\nJ\r\nj\t", eof, "abc", 0},
        {"group split over lines", "YW\nJj\n", eof, "abc", 0},
        {"garbage skipped", "Y*W!J\xffj", eof, "abc", 0},
        {"0xff is not the end", "YW\xffJj", eof, "abc", 0},
        {"truncated", "YW", eof, "", 1},
        {"truncated after output", "YWJjYQ", eof, "abc", 1},
        {"empty", "", eof, "", 0},
        {"long run without blanks", std::string(200, 'Q') + "==", eof, repeated("\x41\x04\x10", 50), 0},
        {"equals line stops", "YWJj\n====\nYWJj\n", lines, "abc", 0},
        {"equals line at the end", "YWJj\n====", lines, "abc", 0},
        {"equals line ignored without the flag", "YWJj\n====\nYQ==\n", eof, "abca", 0},
        {"five equals are no end line", "YWJj\n=====\nYQ==\n", lines, "abca", 0},
        {"equals line after a partial group", "YW\n====\n", lines, "", 1},
        {"equals inside a line", "YQ====\nYQ==", lines, "aa", 0},
        {"terminator", "YWJj!YQ==", '!', "abc", 0},
        {"terminator first", "!YWJj", '!', "", 0},
    };
    for (auto &c : cases) {
        stream_result r = decode_stream(c.input, c.flags);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        const char *err = c.status ? "base64: truncated base64 input\n" : "";
        EXPECT_EQ(r.err, err) << c.name;
    }
}

TEST(Base64DecodeStream, LargeInputAcrossReadBlocks)
{
    std::string data = pattern_bytes(200000, 11);
    std::string text;
    // 57 bytes encode to 76 characters without padding, as 57 is a multiple of 3. The last piece
    // has 44 bytes and ends in one '='. Lines of 77 characters with the newline shift the groups
    // against any block size that is a power of two.
    for (size_t i = 0; i < data.size(); i += 57) {
        std::string piece = data.substr(i, 57);
        text += encode(piece, base64_alphabet) + "\n";
    }
    stream_result r = decode_stream(text, base64_no_terminator);
    EXPECT_EQ(r.status, 0);
    // EXPECT_TRUE keeps a mismatch from printing both 200000-byte strings.
    EXPECT_TRUE(r.out == data);
}

// The first character gives the byte count as its code minus 32, modulo 64: '#' is 3, the
// backquote 0, 'M' 45 and 'N' 46. 45 is the largest count accepted, which is what sizes out.
TEST(UudecodeLine, CountsAndShortLines)
{
    uint8_t out[45];
    EXPECT_EQ(uudecode_line(out, "#86)C", 5), 3);  // "abc"
    EXPECT_EQ(memcmp(out, "abc", 3), 0);
    EXPECT_EQ(uudecode_line(out, "`", 1), 0);
    EXPECT_EQ(uudecode_line(out, "", 0), uu_line_short);
    EXPECT_EQ(uudecode_line(out, "#86", 3), uu_line_short);  // 3 bytes need more than 4 characters
    // A group that the line ends inside is completed with zeros ("#86)" for "ab\0"... kept to the count).
    EXPECT_EQ(uudecode_line(out, "\"86(", 4), 2);
    EXPECT_EQ(memcmp(out, "ab", 2), 0);
    EXPECT_EQ(uudecode_line(out, "N", 1), uu_line_too_long);  // 46 bytes
    // 45 bytes take 60 characters after the count, 61 in all; passing a length of 60 leaves the
    // line one character short.
    std::string full = "M" + std::string(60, '!');
    EXPECT_EQ(uudecode_line(out, full.c_str(), full.size()), 45);
    EXPECT_EQ(uudecode_line(out, full.c_str(), 60), uu_line_short);
}

TEST(ChecksumLine, Separators)
{
    // The lines are writable arrays because the digest comes back as a string of its own, cut off
    // at the separator. The separator is two characters, a blank and then a blank or '*', so a
    // single blank is refused, while blanks inside the name are kept.
    char a[] = "abc  name with  blanks";
    char *d, *n;
    ASSERT_TRUE(split_checksum_line(a, &d, &n));
    EXPECT_STREQ(d, "abc");
    EXPECT_STREQ(n, "name with  blanks");
    char b[] = "abc *bin";
    ASSERT_TRUE(split_checksum_line(b, &d, &n));
    EXPECT_STREQ(n, "bin");
    char c[] = "abc name";
    EXPECT_FALSE(split_checksum_line(c, &d, &n));
    char e[] = "";
    EXPECT_FALSE(split_checksum_line(e, &d, &n));
}

}  // namespace
