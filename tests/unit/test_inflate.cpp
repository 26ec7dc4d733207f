/*
 * Checks the Huffman table builder against short lists of code lengths, and the raw inflate
 * routine against streams packed right here. raw_deflate turns a string into one fixed-code block
 * through bit_writer, and memory_fd puts the packed bytes behind a descriptor. The tests then
 * compare the unpacked data, the counters in codec_aux, the CRC and how far the input descriptor
 * has moved.
 */
#include "archive/codec.h"
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/digest.h"
#include <fcntl.h>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct table_case {
    std::vector<uint8_t> lengths;
    int answer;
};

TEST(HuffmanTable, ThreeAnswers)
{
    // The share of the code space decides the answer: {1, 2, 3, 3} fills 1/2 + 1/4 + 1/8 + 1/8 =
    // 1, {2, 2, 2} fills just 3/4, and {1, 1, 1} would need 3/2.
    const table_case cases[] = {
        {{1, 1}, 0},                 // complete
        {{2, 2, 2, 2}, 0},
        {{1, 2, 3, 3}, 0},
        {{1}, 1},                    // one code of one bit: incomplete
        {{2, 2, 2}, 1},
        {{1, 1, 1}, 2},              // over-subscribed
        {{0, 0, 0}, 2},              // empty
        {{}, 2},
    };
    for (const auto &c : cases) {
        huffman_entry *table = nullptr;
        unsigned bits = 9;
        int r = build_huffman_decode_table(c.lengths.data(), unsigned(c.lengths.size()), 300, nullptr, nullptr,
                                           &table, &bits);
        EXPECT_EQ(r, c.answer) << c.lengths.size();
        // Complete and incomplete sets both hand out a table to free; with answer 2 the pointer
        // must still be null.
        EXPECT_EQ(table != nullptr, r != 2);
        free(table);
    }
}

TEST(HuffmanTable, LongCodesGoThroughSubtables)
{
    // Lengths 1..15 plus a second 15: a complete set deeper than the first-level lookup.
    std::vector<uint8_t> lengths;
    for (uint8_t l = 1; l <= 15; l++)
        lengths.push_back(l);
    lengths.push_back(15);
    huffman_entry *table;
    unsigned bits = 4;
    ASSERT_EQ(build_huffman_decode_table(lengths.data(), 16, 16, nullptr, nullptr, &table, &bits), 0);
    EXPECT_EQ(bits, 4u);
    // The all-ones code of 15 bits (bit-reversed it is still all ones) is the last symbol.
    unsigned code = 0x7fff;
    // The low 4 bits pick the first-level entry. Its value is the offset of a subtable and its
    // bits the width of the next index, so the final entry accounts for the remaining 15 - 4 = 11
    // bits.
    const huffman_entry *e = &table[code & 15];
    ASSERT_EQ(e->op, huffman_op_link);
    e = &table[e->value + ((code >> 4) & ((1u << e->bits) - 1))];
    EXPECT_EQ(e->op, huffman_op_simple);
    EXPECT_EQ(e->value, 15);
    EXPECT_EQ(e->bits, 11);
    free(table);
}

int memory_fd(const std::string &data)
{
    int fd = memfd_create("inflate", 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    // Without the rewind the reader would start at the end of the data. The caller closes the
    // descriptor.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// A small deflate writer: fixed codes, literals and matches of 258 at distance 1 for runs.
struct bit_writer {
    std::string out;
    uint32_t buffer = 0;
    unsigned count = 0;
    void put(uint32_t value, unsigned n)
    {
        // Bits fill each byte from the low end: put(1, 1) followed by put(1, 2) leaves 3 in the
        // buffer.
        for (unsigned i = 0; i < n; i++) {
            buffer |= (value >> i & 1) << count;
            if (++count == 8) {
                out += char(buffer);
                buffer = count = 0;
            }
        }
    }
    void put_code(uint32_t code, unsigned n)  // Huffman codes go top bit first
    {
        for (unsigned i = n; i-- > 0;)
            put(code >> i & 1, 1);
    }
    void literal(uint8_t c)
    {
        if (c < 144)
            put_code(0x30 + c, 8);
        else
            put_code(0x190 + c - 144, 9);
    }
    std::string finish()
    {
        if (count)
            out += char(buffer);
        return out;
    }
};

std::string raw_deflate(const std::string &data)
{
    bit_writer w;
    w.put(1, 1);
    w.put(1, 2);
    size_t i = 0;
    while (i < data.size()) {
        w.literal(uint8_t(data[i]));
        size_t run = 0;
        // The run counts repeats after the literal just written; shorter runs stay literals. For
        // 600 equal bytes this gives literal and match twice, covering 518, then 82 literals.
        while (i + 1 + run < data.size() && data[i + 1 + run] == data[i] && run < 258)
            run++;
        if (run == 258) {
            w.put_code(0xc5, 8);  // symbol 285: length 258
            w.put_code(0, 5);     // distance 1
            i += run;
        }
        i++;
    }
    w.put_code(0, 7);
    return w.finish();
}

TEST(InflateRaw, PackedSizeBoundsTheInputAndCrcStaysUninverted)
{
    current_applet = "unit";
    log_targets = 0;
    std::string data;
    // Every third record adds 600 equal bytes whose value changes with i, so matches and both
    // literal code lengths occur.
    for (int i = 0; i < 5000; i++)
        data += "record " + std::to_string(i * 7) + "\n" + std::string(i % 3 ? 0 : 600, char(i));
    std::string packed = raw_deflate(data);
    // Bytes after the packed size belong to the caller and must stay unread.
    int src = memory_fd(packed + "TRAILER");
    int dst = memfd_create("out", 0);
    codec_aux aux{};
    aux.bytes_in = packed.size();
    EXPECT_EQ(inflate_raw_stream(&aux, src, dst), int64_t(data.size()));
    EXPECT_EQ(aux.bytes_out, data.size());
    uint32_t *table = crc32_table_build(nullptr, false);
    EXPECT_EQ(aux.crc32, crc32_update_lsb(0xffffffff, data.data(), data.size(), table));
    EXPECT_NE(aux.crc32, 0xffffffffu);
    free(table);
    char rest[16] = {};
    EXPECT_EQ(read(src, rest, sizeof rest), 7);
    EXPECT_STREQ(rest, "TRAILER");
    std::string out(data.size(), '\0');
    EXPECT_EQ(pread(dst, out.data(), out.size(), 0), ssize_t(data.size()));
    EXPECT_EQ(out, data);
    close(src);
    close(dst);
}

TEST(InflateRaw, ShortPackedSizeIsUnexpectedEnd)
{
    current_applet = "unit";
    log_targets = 0;
    std::string packed = raw_deflate(std::string(100000, 'x') + "tail");
    int src = memory_fd(packed);
    int dst = open("/dev/null", O_WRONLY);
    codec_aux aux{};
    // Two bytes less hides the end-of-block code and part of the last literal. They are still
    // readable in the descriptor, so the failure must come from the limit.
    aux.bytes_in = packed.size() - 2;
    EXPECT_EQ(inflate_raw_stream(&aux, src, dst), -1);
    close(src);
    close(dst);
}

}  // namespace
