/*
 * Runs the pull-style bzip2 decoder on one small compressed fixture held in memory. The tests drop
 * the leading "BZ", start a decoder on what follows, read into a local buffer and finish the
 * state. A read answers how many bytes of the buffer stayed unfilled, or a negative code. Corrupt
 * streams are made by cutting the fixture short or overwriting chosen bits, so those offsets rely
 * on the layout of its first block.
 */
#include "archive/bzip2.h"
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/io.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string read_data(const char *name)
{
    std::string path = std::string(KORVANE_TEST_DATA) + "/bzip2/" + name;
    // Goes in as a cap of 1048576 bytes and is used afterwards as the length of what was read.
    size_t limit = 1 << 20;
    char *text = read_file_alloc(path.c_str(), &limit);
    EXPECT_NE(text, nullptr);
    std::string data(text, limit);
    free(text);
    return data;
}

TEST(Bzip2Pull, MemoryInputWithALargerBuffer)
{
    std::string stream = read_data("hello.bz2");
    const std::string expected = "hello, hello, hello bzip2\n";
    bzip2_decoder_state *s;
    ASSERT_EQ(bzip2_decoder_start(&s, -1, stream.data() + 2, stream.size() - 2), 0);
    char out[100];
    // The text has 26 bytes, so 100 - 26 = 74 bytes of the buffer are left over.
    EXPECT_EQ(bzip2_decoder_read(s, out, sizeof out), int(sizeof out - expected.size()));
    EXPECT_EQ(std::string(out, expected.size()), expected);
    EXPECT_EQ(bzip2_decoder_read(s, out, sizeof out), -1);
    EXPECT_EQ(bzip2_decoder_read(s, out, sizeof out), -1);
    EXPECT_TRUE(bzip2_decoder_crc_ok(s));
    bzip2_decoder_finish(s);
}

TEST(Bzip2Pull, SmallReadsFillExactly)
{
    std::string stream = read_data("hello.bz2");
    bzip2_decoder_state *s;
    ASSERT_EQ(bzip2_decoder_start(&s, -1, stream.data() + 2, stream.size() - 2), 0);
    std::string got;
    char out[5];
    int r;
    // Five reads fill the buffer with 25 of the 26 bytes and answer 0. The sixth stores one byte
    // and answers 4, which ends the loop, and 5 - 4 gives the length of the tail.
    while ((r = bzip2_decoder_read(s, out, sizeof out)) == 0)
        got.append(out, sizeof out);
    ASSERT_GT(r, 0);
    got.append(out, sizeof out - size_t(r));
    EXPECT_EQ(got, "hello, hello, hello bzip2\n");
    bzip2_decoder_finish(s);
}

struct start_case {
    std::string input;
    int code;
};

TEST(Bzip2Pull, HeaderAndTruncation)
{
    std::string stream = read_data("hello.bz2");
    const start_case cases[] = {{"h0", -2}, {"x9", -2}, {"h", -3}, {"", -3}};
    for (const auto &c : cases) {
        // The state is finished even when the start fails, so a failing start must still leave in
        // s something that finish accepts.
        bzip2_decoder_state *s;
        EXPECT_EQ(bzip2_decoder_start(&s, -1, c.input.data(), c.input.size()), c.code) << c.input;
        bzip2_decoder_finish(s);
    }
    // Cut anywhere after the header: the input ends inside the stream.
    for (size_t cut = 4; cut < stream.size() - 2; cut += 3) {
        bzip2_decoder_state *s;
        ASSERT_EQ(bzip2_decoder_start(&s, -1, stream.data() + 2, cut), 0);
        char out[100];
        EXPECT_EQ(bzip2_decoder_read(s, out, sizeof out), -3) << cut;
        bzip2_decoder_finish(s);
    }
}

// Bits count from the top bit of byte 0, and value is written highest bit first. Bit 97 is byte 12
// with mask 0x40. The range must lie inside data.
void set_bits(std::string &data, size_t bit, unsigned n, uint32_t value)
{
    for (unsigned i = 0; i < n; i++, bit++) {
        uint8_t mask = uint8_t(0x80 >> bit % 8);
        uint8_t &byte = reinterpret_cast<uint8_t &>(data[bit / 8]);
        byte = value >> (n - 1 - i) & 1 ? byte | mask : byte & ~mask;
    }
}

TEST(Bzip2Pull, OriginMustBeBelowTheDecodedSymbols)
{
    std::string stream = read_data("hello.bz2");
    // After "h9": block magic (48 bits), block CRC (32), randomised bit, then the 24-bit origin.
    for (uint32_t origin : {26u, 100u, 899999u, 2000000u}) {
        // Valid origins for the 26 decoded symbols are 0 to 25, so 26 is the first bad one. 899999
        // would still fit a full level 9 block and is caught only by comparing with the real
        // count.
        std::string bad = stream.substr(2);
        set_bits(bad, 16 + 48 + 32 + 1, 24, origin);
        bzip2_decoder_state *s;
        ASSERT_EQ(bzip2_decoder_start(&s, -1, bad.data(), bad.size()), 0);
        char out[100];
        EXPECT_EQ(bzip2_decoder_read(s, out, sizeof out), -5) << origin;
        bzip2_decoder_finish(s);
    }
    std::string randomised = stream.substr(2);
    set_bits(randomised, 16 + 48 + 32, 1, 1);
    bzip2_decoder_state *s;
    ASSERT_EQ(bzip2_decoder_start(&s, -1, randomised.data(), randomised.size()), 0);
    char out[100];
    EXPECT_EQ(bzip2_decoder_read(s, out, sizeof out), -7);
    bzip2_decoder_finish(s);
}

TEST(Bzip2Pull, ZeroSelectorsAreCorrupt)
{
    std::string stream = read_data("hello.bz2").substr(2);
    // After the origin: the 16-bit map of used groups, 16 bits per used group, 3 bits of
    // group count, then the 15-bit selector count.
    size_t bit = 16 + 48 + 32 + 1 + 24;
    unsigned map = 0;
    for (unsigned i = 0; i < 16; i++)
        map = map << 1 | (uint8_t(stream[(bit + i) / 8]) >> (7 - (bit + i) % 8) & 1);
    // Each set bit of the map adds one 16-bit group map. This text uses groups 0, 2, 3, 6 and 7,
    // so the selector count starts at 121 + 16 + 80 + 3 = 220.
    bit += 16 + 16 * unsigned(__builtin_popcount(map)) + 3;
    set_bits(stream, bit, 15, 0);
    bzip2_decoder_state *s;
    ASSERT_EQ(bzip2_decoder_start(&s, -1, stream.data(), stream.size()), 0);
    char out[100];
    EXPECT_EQ(bzip2_decoder_read(s, out, sizeof out), -5);
    bzip2_decoder_finish(s);
}

}  // namespace
