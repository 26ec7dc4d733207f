/*
 * Builds console fonts byte by byte in memory and checks what read_console_font makes of them:
 * glyph counts and sizes, the padded glyph slots and the unicode pairs. The loader answers nullptr
 * on success and a message on failure, so the tests look at that answer before they read the
 * loaded_font. psf2_header lays down a header through put32, a test appends glyph rows and perhaps
 * a table, and pairs_of brings the resulting pairs into a form that compares with ==.
 */
#include "hardware/consoletools.h"

#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

void put32(bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

bytes psf2_header(uint32_t count, uint32_t width, uint32_t height, bool table)
{
    bytes b;
    // Eight little-endian fields. The sixth is the size of one glyph, with each row rounded up to
    // whole bytes: 12 columns and 3 rows give 3 * ((12 + 7) / 8) = 6.
    for (uint32_t v : {0x864ab572u, 0u, 32u, table ? 1u : 0u, count, height * ((width + 7) / 8), height, width})
        put32(b, v);
    return b;
}

// Glyph g, byte i: never 0, so that the padding stands out.
uint8_t glyph_byte(size_t g, size_t i)
{
    return uint8_t(g * 5 + i + 1) | 0x80;
}

std::vector<std::pair<unsigned, unsigned>> pairs_of(const loaded_font &font)
{
    std::vector<std::pair<unsigned, unsigned>> out;
    for (const unipair &p : font.pairs)
        out.emplace_back(p.unicode, p.fontpos);
    return out;
}

TEST(console_font, glyphs_go_into_zeroed_slots_of_32_rows)
{
    // 8 glyphs of 12 columns and 3 rows: two bytes a row, at least 128 slots of 64 bytes.
    bytes font = psf2_header(8, 12, 3, false);
    for (size_t g = 0; g < 8; g++)
        for (size_t i = 0; i < 6; i++)
            font.push_back(glyph_byte(g, i));
    loaded_font loaded{};
    ASSERT_EQ(read_console_font(font.data(), font.size(), &loaded), nullptr);
    EXPECT_EQ(loaded.count, 8u);
    EXPECT_EQ(loaded.width, 12u);
    EXPECT_EQ(loaded.height, 3u);
    ASSERT_EQ(loaded.glyphs.size(), 128u * 64);
    // Slot g starts at g * 64 although a glyph has 6 bytes of its own. Bytes 6 to 63 of the first
    // 8 slots and the whole of slots 8 to 127 have to be zero.
    for (size_t g = 0; g < 128; g++)
        for (size_t i = 0; i < 64; i++)
            ASSERT_EQ(loaded.glyphs[g * 64 + i], g < 8 && i < 6 ? glyph_byte(g, i) : 0) << g << " " << i;
    EXPECT_FALSE(loaded.has_table);
}

TEST(console_font, the_9780_byte_file_loads_its_first_font_from_offset_40)
{
    // The filler 0x11 has its top bit clear and glyph_byte sets it, so reading from a wrong offset
    // shows.
    bytes font(9780, 0x11);
    for (size_t g = 0; g < 256; g++)
        for (size_t i = 0; i < 16; i++)
            font[40 + g * 16 + i] = glyph_byte(g, i);
    loaded_font loaded{};
    ASSERT_EQ(read_console_font(font.data(), font.size(), &loaded), nullptr);
    EXPECT_EQ(loaded.height, 16u);
    EXPECT_EQ(loaded.count, 256u);
    EXPECT_EQ(loaded.glyphs[0], glyph_byte(0, 0));
    // Slots are 32 bytes here, so glyph 255 starts at 8160: byte 15 is its last row, byte 16 the
    // first of the padding.
    EXPECT_EQ(loaded.glyphs[255 * 32 + 15], glyph_byte(255, 15));
    EXPECT_EQ(loaded.glyphs[255 * 32 + 16], 0);
}

TEST(console_font, psf1_table_pairs_every_value_with_its_glyph)
{
    bytes font = {0x36, 0x04, 0x02, 1};
    font.resize(4 + 256, 0x42);
    auto value = [&](unsigned v) { font.push_back(uint8_t(v)); font.push_back(uint8_t(v >> 8)); };
    value(0x41), value(0x263a), value(0xffff);  // glyph 0: two values
    value(0xffff);                              // glyph 1: none
    for (unsigned g = 2; g < 256; g++)
        value(0x100 + g), value(0xffff);
    loaded_font loaded{};
    ASSERT_EQ(read_console_font(font.data(), font.size(), &loaded), nullptr);
    ASSERT_TRUE(loaded.has_table);
    auto pairs = pairs_of(loaded);
    // Two pairs from glyph 0, none from glyph 1 and one from each of glyphs 2 to 255: 2 + 254 =
    // 256.
    ASSERT_EQ(pairs.size(), 256u);
    EXPECT_EQ(pairs[0], std::make_pair(0x41u, 0u));
    EXPECT_EQ(pairs[1], std::make_pair(0x263au, 0u));
    EXPECT_EQ(pairs[2], std::make_pair(0x102u, 2u));
    EXPECT_EQ(pairs.back(), std::make_pair(0x1ffu, 255u));
}

struct utf8_case {
    std::string list;  // glyph 0's list, before its 0xFF
    std::vector<std::pair<unsigned, unsigned>> pairs;
    const char *error;
};

TEST(console_font, psf2_table_reads_utf8)
{
    // A literal is split where a hex digit follows an escape; unsplit, the B after \x9e would
    // become part of the escape. 0xffff is an ordinary value here, since a single 0xFF byte ends a
    // list.
    const utf8_case cases[] = {
        {"A\xc3\xa9\xe2\x82\xac", {{0x41, 0}, {0xe9, 0}, {0x20ac, 0}}, nullptr},
        // beyond the kernel's 16 bits: left out rather than cut to another character
        {"\xf0\x9d\x84\x9e" "B", {{0x42, 0}}, nullptr},
        {"\xfd\xbf\xbf\xbf\xbf\xbf" "C", {{0x43, 0}}, nullptr},
        {"\xef\xbf\xbf", {{0xffff, 0}}, nullptr},
        {"\xfe", {}, "unicode sequences not implemented"},
        {"\xbf", {}, "illegal UTF-8 character"},
        {"\xe2\x82" "A", {}, "illegal UTF-8 character"},
    };
    for (const utf8_case &c : cases) {
        bytes font = psf2_header(1, 8, 1, true);
        font.push_back(0x18);
        font.insert(font.end(), c.list.begin(), c.list.end());
        font.push_back(0xff);
        loaded_font loaded{};
        const char *error = read_console_font(font.data(), font.size(), &loaded);
        if (c.error) {
            EXPECT_STREQ(error, c.error) << c.list;
            continue;
        }
        ASSERT_EQ(error, nullptr) << c.list;
        EXPECT_EQ(pairs_of(loaded), c.pairs) << c.list;
    }
}

TEST(console_font, a_table_without_its_last_end_is_short)
{
    bytes font = psf2_header(2, 8, 1, true);
    font.push_back(1), font.push_back(2);
    // Glyph 0's list is closed by 0xFF, glyph 1's runs into the end of the data after 'B'.
    font.push_back('A'), font.push_back(0xff), font.push_back('B');
    loaded_font loaded{};
    EXPECT_STREQ(read_console_font(font.data(), font.size(), &loaded), "input file: bad length");
}

} // namespace
