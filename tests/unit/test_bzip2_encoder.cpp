/*
 * Checks the bzip2 encoder through file descriptors, with anonymous memory files in place of real
 * ones. Input is written to one such file, encoded into a second, and for round trips decoded into
 * a third and compared with the original. Both directions must answer the number of bytes they
 * wrote. Failures are provoked by passing a directory as source or destination.
 */
#include "archive/codec.h"
#include "framework/applet.h"
#include "support/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <random>
#include <string>

namespace {

// The write leaves the offset at the end, so without the rewind the codec would read an empty
// file. The caller closes the descriptor.
int memory_file(const std::string &data)
{
    int fd = memfd_create("bz", 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string contents(int fd)
{
    // Seeking to the end gives the size, and pread then reads from offset 0 whatever the current
    // position is.
    off_t size = lseek(fd, 0, SEEK_END);
    std::string s(size_t(size), '\0');
    EXPECT_EQ(pread(fd, s.data(), s.size(), 0), ssize_t(size));
    return s;
}

std::string compress(const std::string &data, unsigned level, int64_t *answer = nullptr)
{
    current_applet = "unit";
    log_targets = 0;
    int src = memory_file(data);
    int dst = memfd_create("out", 0);
    int64_t r = encode_bzip2(src, dst, level);
    std::string out = contents(dst);
    // A failed encode would trip this check, so the error tests call the encoder directly.
    EXPECT_EQ(r, int64_t(out.size()));
    if (answer)
        *answer = r;
    close(src);
    close(dst);
    return out;
}

std::string decompress(const std::string &packed)
{
    int src = memory_file(packed);
    int dst = memfd_create("plain", 0);
    codec_aux aux{};
    aux.check_signature = 1;
    int64_t r = decode_bzip2_stream(&aux, src, dst);
    std::string out = contents(dst);
    EXPECT_EQ(r, int64_t(out.size()));
    close(src);
    close(dst);
    return out;
}

TEST(Bzip2Encoder, EmptyInputIsFourteenBytes)
{
    for (unsigned level : {1u, 9u}) {
        std::string out = compress("", level);
        // Four header bytes and ten more make fourteen. The length 10 is given because the literal
        // contains zero bytes, and only the level digit varies.
        std::string expected = std::string("BZh") + char('0' + level) + std::string("\x17\x72\x45\x38\x50\x90\0\0\0\0", 10);
        EXPECT_EQ(out, expected);
    }
}

// With 4 letters the text uses "a" to "d". With 256 the sum runs from 97 to 352 and wraps in the
// cast, so every byte value can occur.
std::string random_text(size_t n, unsigned seed, unsigned letters)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = char('a' + rng() % letters);
    return s;
}

TEST(Bzip2Encoder, RoundTripsThroughTheDecoder)
{
    struct test_case {
        const char *name;
        std::string data;
        unsigned level;
    };
    std::string runs;
    // Run n repeats the byte n modulo 256, so neighbouring runs never merge. Lengths reach 599,
    // past the 255 bytes that one bzip2 run code can cover.
    for (unsigned n = 1; n < 600; n++)
        runs += std::string(n, char(n));
    std::string lines;
    for (int i = 0; i < 20000; i++)
        lines += "row " + std::to_string(i % 977) + " of the table\n";
    // The boundary case starts its 900 "z" bytes two short of 99981, so the run continues past
    // that point. The last case has at least 5 * 20000 * 19 = 1900000 bytes, far above the 100000
    // of a level 1 block.
    const test_case cases[] = {
        {"one byte", "x", 9},
        {"runs of every length around 4 and 255", runs, 9},
        {"small block, fallback sort", random_text(5000, 1, 4), 9},
        {"text, main sort", lines, 9},
        {"binary", random_text(300000, 2, 256), 1},
        {"periodic, identical rotations", std::string(50000, 'q') + "", 9},
        {"period 2", [] {
             std::string s;
             for (int i = 0; i < 20000; i++)
                 s += "ab";
             return s;
         }(), 9},
        // Long repeats that exhaust the main sort's budget.
        {"repeated random chunk", [] {
             std::string chunk = random_text(20000, 3, 256), s;
             for (int i = 0; i < 12; i++)
                 s += chunk;
             return s;
         }(), 9},
        {"run across a block boundary", random_text(99981 - 2, 4, 256) + std::string(900, 'z') + "end", 1},
        {"several blocks", lines + lines + lines + lines + lines, 1},
    };
    for (const auto &c : cases) {
        std::string packed = compress(c.data, c.level);
        EXPECT_EQ(packed.substr(0, 4), std::string("BZh") + char('0' + c.level)) << c.name;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole binary strings.
        EXPECT_TRUE(decompress(packed) == c.data) << c.name;
    }
}

TEST(Bzip2Encoder, ReadErrorAnswersMinusOne)
{
    current_applet = "unit";
    log_targets = 0;
    // A directory opens for reading, but read on it fails, so the error arises inside the encoder.
    int dir = open("/", O_RDONLY | O_DIRECTORY);
    int dst = memfd_create("out", 0);
    EXPECT_EQ(encode_bzip2(dir, dst, 9), -1);
    close(dir);
    close(dst);
}

TEST(Bzip2Encoder, WriteErrorAnswersMinusOne)
{
    current_applet = "unit";
    log_targets = 0;
    int src = memory_file(random_text(100000, 5, 256));
    // This descriptor is not open for writing, so the encoder's output fails while its input is
    // readable.
    int dst = open("/", O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(encode_bzip2(src, dst, 9), -1);
    close(src);
    close(dst);
}

}  // namespace
