/*
 * Runs the dump engine on small temporary files and compares its output, character by character,
 * with the expected text. DumpTest gives each test a directory of its own, and its dump method
 * builds a state, applies the settings, adds the formats in order, runs the engine with standard
 * output captured, and frees the state. Cases that end the process or write to stderr run in a
 * child, where status and messages can be inspected. Multi-byte values are expected in
 * little-endian order, so "ab" shows as 6261.
 */
#include "capture.h"
#include "child.h"
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/dump.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Tests fill this by position, as in {12, -1}, so the order of the fields matters and those left
// out keep their defaults. A length of -1 sets no limit.
struct setup {
    uint64_t skip = 0;
    int64_t length = -1;
    uint8_t mode = dump_collapse;
};

class DumpTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in place, so this must be a writable array; afterwards it
    // holds the real path.
    char dir[32] = "/tmp/kv_dump_XXXXXX";
    void SetUp() override
    {
        // The engine's messages begin with this name, and the expected error texts depend on it.
        current_applet = "hexdump";
        ASSERT_NE(mkdtemp(dir), nullptr);
    }
    void TearDown() override
    {
        std::string cmd = std::string("rm -rf ") + dir;
        if (system(cmd.c_str()) != 0) {
            // leftovers in /tmp are harmless
        }
    }
    // Truncates an existing file, so a test can use the same name again and again. The checks are
    // EXPECT and not ASSERT because ASSERT can't be used in a function that returns a value.
    std::string make_file(const char *name, const std::string &data) const
    {
        std::string p = std::string(dir) + "/" + name;
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(fd);
        return p;
    }
    // The engine's output for formats over the named files.
    std::string dump(const std::vector<std::string> &formats, const std::vector<std::string> &files,
                     setup how, int *status = nullptr)
    {
        dump_state *st = dump_state_new();
        st->skip = how.skip;
        st->length = how.length;
        st->duplicate_mode = how.mode;
        for (const std::string &f : formats)
            dump_add_format(st, f.c_str());
        // The pointers borrow from files, which outlives the run, and a null pointer ends the list
        // as in argv.
        std::vector<char *> names;
        for (const std::string &f : files)
            names.push_back(const_cast<char *>(f.c_str()));
        names.push_back(nullptr);
        // Capturing starts right before the run and finishes before anything is compared, so
        // googletest's own messages stay out of the text.
        fd_capture out(1);
        int rc = dump_run(st, names.data());
        std::string text = out.finish();
        dump_state_free(st);
        if (status)
            *status = rc;
        return text;
    }
    // Writes the data to the file "in" anew on each call, so the result never depends on an
    // earlier dump in the same test.
    std::string dump_bytes(const std::vector<std::string> &formats, const std::string &data,
                           setup how = {})
    {
        return dump(formats, {make_file("in", data)}, how);
    }
};

// The first format prints the end address once; the second prints the address and then eight
// 2-byte values, a block of 16 bytes. The first holds a real newline and the second a backslash
// and an n, and both must come out as line ends.
const std::vector<std::string> hex_shorts = {"\"%07.7_Ax\n\"", "\"%07.7_ax \" 8/2 \"%04x \" \"\\n\""};

TEST_F(DumpTest, FormatErrorsAreFatalWithTheirMessages)
{
    struct {
        const char *format;
        const char *message;
    } cases[] = {
        {"\"%s\"", "hexdump: %s requires a precision or a byte count\n"},
        {"2/3 \"%x\"", "hexdump: bad byte count for conversion character x\n"},
        {"\"%y\"", "hexdump: bad conversion character %y\n"},
        {"\"%_ay\"", "hexdump: bad conversion character %_ay\n"},
        {"\"%_q\"", "hexdump: bad conversion character %_q\n"},
        {"1/1 \"%x %x\"", "hexdump: byte count with multiple conversion characters\n"},
        {"4x \"%x\"", "hexdump: bad format {4x \"%x\"}\n"},
        {"\"%x", "hexdump: bad format {\"%x}\n"},
        {"%x", "hexdump: bad format {%x}\n"},
        {"4/2x \"%x\"", "hexdump: bad format {4/2x \"%x\"}\n"},
    };
    for (const auto &c : cases) {
        std::string input = make_file("in", "abcd");
        // Adding the format and running the dump are both inside the child, because either step
        // may be the one that finds the error and exits. The input file is valid, so the format
        // alone can cause the failure.
        outcome o = run_in_child([&] {
            dump_state *st = dump_state_new();
            dump_add_format(st, c.format);
            char *names[] = {const_cast<char *>(input.c_str()), nullptr};
            dump_run(st, names);
        });
        EXPECT_EQ(o.status, 1) << c.format;
        EXPECT_EQ(o.err, c.message) << c.format;
    }
}

TEST_F(DumpTest, BlockSizeComesFromTheLargestFormatAndTheLastUnitRepeats)
{
    // Compiled without being run, just to read the block size. The formats need 16, 4 and 1 bytes,
    // and the largest wins.
    dump_state *st = dump_state_new();
    dump_add_format(st, "\"%07.7_ax \" 8/2 \"%04x \" \"\\n\"");
    dump_add_format(st, "\"%x\"");
    dump_add_format(st, "\"[\" \"%_p\"");
    dump_compile(st);
    EXPECT_EQ(st->block_size, 16);
    dump_state_free(st);
    // the second format's "%x" repeats to fill 16 bytes; the third's "%_p" to 16 bytes
    std::string out = dump_bytes({"\"%07.7_ax \" 8/2 \"%04x \" \"\\n\"", "\"%x \"", "\"[\" \"%_p\""},
                                 "abcdefghijklmnop", {0, -1, dump_show_all});
    // "%x " takes 4 bytes and is written four times, losing its blank on the last. It has no
    // newline, so the third format continues on the same line; its "[" is printed once while "%_p"
    // repeats 16 times.
    EXPECT_EQ(out, "0000000 6261 6463 6665 6867 6a69 6c6b 6e6d 706f\n"
                   "64636261 68676665 6c6b6a69 706f6e6d[abcdefghijklmnop");
}

TEST_F(DumpTest, TrailingBlanksAreDroppedOnTheLastRepetitionOnly)
{
    // The eighth "%04x " loses its blank, so the newline follows the last digit directly.
    std::string out = dump_bytes({"\"%07.7_ax \" 8/2 \"%04x \" \"\\n\""}, std::string(16, 'A'));
    EXPECT_EQ(out, "0000000 4141 4141 4141 4141 4141 4141 4141 4141\n");
    // a unit written once keeps its blanks
    EXPECT_EQ(dump_bytes({"1 \"%02x  \" \"|\\n\""}, "A"), "41  |\n");
}

TEST_F(DumpTest, ConversionsPastTheEndAreBlanksOfTheSameWidth)
{
    // Five bytes fill two units and half of a third, which is completed with a zero byte as 0065.
    // The 25 blanks are the one after 0065 plus five missing units of five columns, less the last
    // trailing blank.
    std::string out = dump_bytes(hex_shorts, "abcde");
    EXPECT_EQ(out, "0000000 6261 6463 0065" + std::string(25, ' ') + "\n0000005\n");
    // the unit's texts are still printed; "%_p" past the end is a blank of width 0
    EXPECT_EQ(dump_bytes({"\"%-4x|\" \"<\" 4/1 \"%_p\" \">\\n\""}, "ab"), "6261|<>\n");
    // Only the number turns to blanks: the two missing bytes still print their comma after three
    // columns.
    EXPECT_EQ(dump_bytes({"4/1 \"%3d,\" \"\\n\""}, "\x01\x02"), "  1,  2,   ,   ,\n");
}

TEST_F(DumpTest, DuplicateModes)
{
    // Two equal blocks of 16 bytes: the second turns into "*", and the end address 0x20 still
    // shows the full length.
    std::string zeros32(32, '\0');
    EXPECT_EQ(dump_bytes(hex_shorts, zeros32),
              "0000000 0000 0000 0000 0000 0000 0000 0000 0000\n*\n0000020\n");
    EXPECT_EQ(dump_bytes(hex_shorts, zeros32, {0, -1, dump_show_all}),
              "0000000 0000 0000 0000 0000 0000 0000 0000 0000\n"
              "0000010 0000 0000 0000 0000 0000 0000 0000 0000\n0000020\n");
    // mode 1: one "*" for a run, then a different block printed again
    std::string data = std::string(48, 'a') + std::string(16, 'b') + std::string(16, 'b');
    // The blocks start at 0, 16, 32, 48 and 64. Those at 16 and 32 share one "*", the one at 48
    // differs and is printed, and the one at 64 repeats it and gives a new "*".
    EXPECT_EQ(dump_bytes({"\"%_ad \" 16/1 \"%c\" \"\\n\""}, data),
              "0 aaaaaaaaaaaaaaaa\n*\n48 bbbbbbbbbbbbbbbb\n*\n");
    // a short last block is shown even where it equals the start of the one before
    EXPECT_EQ(dump_bytes(hex_shorts, std::string(24, '\0')),
              "0000000 0000 0000 0000 0000 0000 0000 0000 0000\n0000010 0000 0000 0000 0000"
              + std::string(20, ' ') + "\n0000018\n");
    // and after a run shown as "*"
    EXPECT_EQ(dump_bytes(hex_shorts, std::string(40, '\0')),
              "0000000 0000 0000 0000 0000 0000 0000 0000 0000\n*\n0000020 0000 0000 0000 0000"
              + std::string(20, ' ') + "\n0000028\n");
    // a different partial block is zero-filled and printed
    EXPECT_EQ(dump_bytes(hex_shorts, std::string(16, '\0') + "\x01"),
              "0000000 0000 0000 0000 0000 0000 0000 0000 0000\n0000010 0001" + std::string(35, ' ') + "\n"
              "0000011\n");
}

TEST_F(DumpTest, SkipAndLength)
{
    std::string first = make_file("first", "0123456789");
    std::string second = make_file("second", "abcdef");
    // Skipping counts across files: 12 bytes use up the 10 of the first file and 2 of the second.
    // Addresses count from the start of the joined input, so the dump begins at 12 and ends at 16.
    std::string out = dump({"\"%_ad \" 16/1 \"%_p\" \"\\n\"", "\"%_Ad\\n\""}, {first, second}, {12, -1});
    EXPECT_EQ(out, "12 cdef\n16\n");
    // The 8 bytes from offset 4 are the last six of the first file and "ab" of the second.
    EXPECT_EQ(dump({"\"%_ad \" 16/1 \"%_p\" \"\\n\"", "\"%_Ad\\n\""}, {first, second}, {4, 8}),
              "4 456789ab\n12\n");
    // skipping all of the input leaves only the end address
    EXPECT_EQ(dump({"\"%_ad \" 16/1 \"%_p\" \"\\n\"", "\"%_Ad\\n\""}, {first}, {100, -1}), "10\n");
    // empty input: nothing at all
    EXPECT_EQ(dump_bytes(hex_shorts, ""), "");
}

TEST_F(DumpTest, SkippedWholeFilesAreNeverRead)
{
    std::string first = make_file("first", "0123456789");
    std::string second = make_file("second", "abcdef");
    int status = -1;
    // The skip equals the size of the first file, the boundary case: nothing of it is shown, and
    // the second file starts at its first byte with address 10.
    std::string out = dump({"\"%_ad \" 16/1 \"%_p\" \"\\n\""}, {first, second}, {10, -1}, &status);
    EXPECT_EQ(out, "10 abcdef\n");
    EXPECT_EQ(status, 0);
    // a regular file whose every read fails (EIO at offset 0): skipped by its size, never read
    outcome unread = run_in_child([&] {
        int rc = -1;
        // /proc/self/mem reports size 0, so it uses up none of the skip, and both skipped bytes
        // come from the second file.
        std::string text = dump({"\"%_ad \" 16/1 \"%_p\" \"\\n\""}, {"/proc/self/mem", second}, {2, -1}, &rc);
        EXPECT_EQ(text, "2 cdef\n");
        EXPECT_EQ(rc, 0);
    });
    EXPECT_EQ(unread.status, 0);
    EXPECT_EQ(unread.err, "");
    // a directory passes fopen but fails to read: skipped whole only if regular, so it reports
    std::string sub = std::string(dir) + "/sub";
    mkdir(sub.c_str(), 0755);
    outcome o = run_in_child([&] {
        // The directory makes the final status 1, but the file after it is still dumped.
        std::string text = dump({"16/1 \"%_p\" \"\\n\""}, {sub, second}, {0, -1}, &status);
        EXPECT_EQ(text, "abcdef\n");
        EXPECT_EQ(status, 1);
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.err.find("hexdump: " + sub + ": Is a directory"), std::string::npos) << o.err;
}

TEST_F(DumpTest, MissingFilesAreReportedAndTheDumpGoesOn)
{
    std::string second = make_file("second", "ab");
    std::string missing = std::string(dir) + "/missing";
    // Runs in a child so the message on stderr can be compared; the text and the status come from
    // inside it.
    outcome o = run_in_child([&] {
        int status = 0;
        std::string text = dump({"16/1 \"%_p\" \"\\n\""}, {missing, second}, {}, &status);
        EXPECT_EQ(text, "ab\n");
        EXPECT_EQ(status, 1);
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "hexdump: " + missing + ": No such file or directory\n");
}

TEST_F(DumpTest, CharacterConversions)
{
    // Sixteen bytes, one full block for the 16/1 formats. The length 8 is given because the data
    // starts with a zero byte, which would otherwise end the string at once.
    std::string data = std::string("\x00\x07\x08\x0c\x0a\x0d\x09\x0b", 8) + "\x11\x7f\x80\xff" + " AZ~";
    EXPECT_EQ(dump_bytes({"16/1 \"%_c|\" \"\\n\""}, data),
              "\\0|\\a|\\b|\\f|\\n|\\r|\\t|\\v|021|177|200|377| |A|Z|~|\n");
    // Control characters print as names, and bytes from 0x80 up, which have none, as two
    // hexadecimal digits.
    EXPECT_EQ(dump_bytes({"16/1 \"%_u|\" \"\\n\""}, data),
              "nul|bel|bs|ff|lf|cr|ht|vt|dc1|del|80|ff| |A|Z|~|\n");
    EXPECT_EQ(dump_bytes({"16/1 \"%_p\" \"\\n\""}, data), "............ AZ~\n");
    // widths apply to names and escapes too
    EXPECT_EQ(dump_bytes({"4/1 \"%4_u\" \"\\n\""}, std::string("\x00\x41\x80\x0c", 4)), " nul   A  80  ff\n");
    // the 1-byte %d is unsigned
    EXPECT_EQ(dump_bytes({"2/1 \"%d \" \"\\n\""}, "\xff\x80"), "255 128\n");
    // 2- and 4-byte signed, floats of 4 and 8 bytes
    EXPECT_EQ(dump_bytes({"1/2 \"%d \" 1/4 \"%i \" 1/4 \"%.1f \" 1/8 \"%.2e\" \"\\n\""},
                         std::string("\xff\xff\xfe\xff\xff\xff\x00\x00\xc0\x3f", 10) +
                             std::string("\x00\x00\x00\x00\x00\x00\x00\x40", 8)),
              "-1 -2 1.5 2.00e+00\n");
}

TEST_F(DumpTest, StringsNeverReadPastTheirCount)
{
    // The file data has no terminating zero, so "%s" must stop at its byte count. With 4/1 that
    // count is one character at a time.
    EXPECT_EQ(dump_bytes({"4/1 \"%s\" \"\\n\""}, "abcd"), "abcd\n");
    // Without a byte count the precision sets it: "%.3s" takes 3 bytes, which is also the block
    // size, so six bytes make two lines.
    EXPECT_EQ(dump_bytes({"\"%.3s|\" \"\\n\""}, "abcdef"), "abc|\ndef|\n");
    EXPECT_EQ(dump_bytes({"1/4 \"%6s|\" \"\\n\""}, "ab"), "    ab|\n");
}

TEST_F(DumpTest, AddressesAndTheEndAddress)
{
    // An address conversion shows the position reached when it is printed, so " %_ad" after four
    // bytes of the first block gives 4. In the last block the two missing bytes are two blanks
    // each, and the address after them is empty, leaving five blanks with the literal one.
    EXPECT_EQ(dump_bytes({"\"%_ao %_ax \" 4/1 \"%02x\" \" %_ad\\n\"", "\"%08.8_Ax\\n\""}, "0123456789"),
              "0 0 30313233 4\n4 4 34353637 8\n10 8 3839     \n0000000a\n");
    // the end unit and what follows it in its format are never printed per block
    EXPECT_EQ(dump_bytes({"4/1 \"%c\" \"%_Ad=end\\n\" \"never\"", "\"\\n\""}, "abcdefgh"),
              "abcd\nefgh\n8=end\n");
    // The first format has no newline, so the end address follows the data directly; '#' adds the
    // 0x prefix.
    EXPECT_EQ(dump_bytes({"\"%x\"", "\"%#_Ax\\n\""}, "abcd"), "646362610x4\n");
}

TEST_F(DumpTest, AddressesPastFourGibibytes)
{
    std::string path = std::string(dir) + "/sparse";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // 5 GiB + 16 is 0x140000010, which does not fit in 32 bits. The cast comes before the shift
    // because 5 << 30 would overflow an int.
    const off_t at = (static_cast<off_t>(5) << 30) + 16;
    // Writing far past the end leaves a hole before the three bytes, so on file systems with
    // sparse files little space is used.
    ASSERT_EQ(pwrite(fd, "xyz", 3, at), 3);
    close(fd);
    // Skipping exactly to the data makes its address the first one printed, in ten digits; three
    // bytes later the end is 0x140000013.
    std::string out = dump({"\"%010_ax \" 16/1 \"%_p\" \"\\n\"", "\"%010_Ax\\n\""}, {path}, {static_cast<uint64_t>(at), -1});
    EXPECT_EQ(out, "0140000010 xyz\n0140000013\n");
}

}  // namespace
