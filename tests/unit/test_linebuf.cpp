// The block line reader: records, delimiters, long records and pipes that deliver in pieces.
#include "support/linebuf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// The text comes without its delimiter; ended is false when the input stopped before one.
struct record {
    std::string text;
    bool ended;
};

// Sends the input through a pipe in writes of at most piece bytes, which must not be zero, and
// collects every record.
std::vector<record> read_all_records(const std::string &input, int delimiter, size_t piece)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // A separate thread is needed because a long input doesn't fit in the pipe, and the write
    // would block with nobody reading.
    std::thread writer([&] {
        for (size_t at = 0; at < input.size(); at += piece)
            EXPECT_GT(write(fds[1], input.data() + at, std::min(piece, input.size() - at)), 0);
        close(fds[1]);
    });
    block_line_reader reader;
    line_reader_init(&reader, fds[0]);
    std::vector<record> out;
    size_t len;
    bool ended;
    while (char *line = line_reader_next(&reader, &len, delimiter, &ended)) {
        EXPECT_EQ(line[len], '\0');
        out.push_back({std::string(line, len), ended});
    }
    // A null line means either end of input or a failure; only read_errno tells them apart.
    EXPECT_EQ(reader.read_errno, 0);
    line_reader_free(&reader);
    writer.join();
    close(fds[0]);
    return out;
}

TEST(LineReader, RecordsWithAndWithoutTheFinalDelimiter)
{
    // The pieces are "a\n\n", "bc\n", "las" and "t", so one piece holds two delimiters and the
    // last record is split over two.
    auto r = read_all_records("a\n\nbc\nlast", '\n', 3);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].text, "a");
    EXPECT_EQ(r[1].text, "");
    EXPECT_EQ(r[2].text, "bc");
    EXPECT_EQ(r[3].text, "last");
    EXPECT_TRUE(r[2].ended);
    EXPECT_FALSE(r[3].ended);
    EXPECT_TRUE(read_all_records("", '\n', 1).empty());
}

// Split at newlines, the six bytes give "x\0y" and "z\0"; split at NUL they give "x" and "y\nz".
TEST(LineReader, NulBytesStayInsideNewlineRecordsAndEndNulRecords)
{
    std::string input("x\0y\nz\0", 6);
    auto lines = read_all_records(input, '\n', 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, std::string("x\0y", 3));
    auto records = read_all_records(input, '\0', 5);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].text, "y\nz");
}

TEST(LineReader, RecordsLongerThanManyBlocks)
{
    std::string longline(1 << 20, 'q');
    // The odd piece size keeps the ends of the writes from lining up with blocks whose size is a
    // power of two.
    auto r = read_all_records("s\n" + longline + "\nt\n", '\n', 65536 + 7);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].text, longline);
    EXPECT_EQ(r[2].text, "t");
}

TEST(LineReader, ReadErrorIsReportedNotEndOfInput)
{
    block_line_reader reader;
    line_reader_init(&reader, -1);
    size_t len;
    // The pointer for ended may be null when the caller doesn't need it.
    EXPECT_EQ(line_reader_next(&reader, &len, '\n', nullptr), nullptr);
    EXPECT_EQ(reader.read_errno, EBADF);
    line_reader_free(&reader);
}

} // namespace
