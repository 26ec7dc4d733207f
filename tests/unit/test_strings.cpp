/*
 * Checks path, text, escape, display, keyword, linked-list and byte-search helpers, largely by
 * running tables of inputs through one function and comparing exact results. Helpers that edit in
 * place get a fresh writable copy of the input, and many checks compare returned pointers as well
 * as text, because the address itself carries meaning: unchanged input, end of output or an error.
 * Tests that change the working directory share a fixture that records the old state and puts it
 * back. Output written to a descriptor is collected through fd_capture and compared as a string.
 * The list tests share static char arrays as node data, so those must not be passed to free.
 */
#include "capture.h"
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/strings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- paths ----

TEST(StrPath, NormalizePath)
{
    // A ".." removes the component before it and is dropped at the root: "/a/b/../../../c" loses
    // b, then a, then has nothing left to remove, and ends as "/c". Names that merely contain
    // dots, such as "..b" or "...", are ordinary components.
    struct {
        const char *in, *out;
    } cases[] = {
        {"/a//b/./c/../d/", "/a/b/d"},
        {"/..", "/"},
        {"/a/..b", "/a/..b"},
        {"/a/.b/c.", "/a/.b/c."},
        {"/", "/"},
        {"//", "/"},
        {"/./", "/"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a"},
        {"/a/./", "/a"},
        {"/../a", "/a"},
        {"/a/b/../../..", "/"},
        {"/a/b/../../../c", "/c"},
        {"/a/.../b", "/a/.../b"},
        {"///usr//lib///", "/usr/lib"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // The function writes into its argument, so the literal is copied with its terminator. The
        // buffer has no spare room, which means the result may not outgrow the input.
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        char *end = normalize_path(buf.data());
        EXPECT_STREQ(buf.data(), c.out);
        // The return value is the address of the new terminator. For "/a//b/./c/../d/" the result
        // "/a/b/d" has six characters, so end is buf + 6.
        EXPECT_EQ(end, buf.data() + strlen(c.out));
    }
}

TEST(StrPath, StripTrailingSlashesBasename)
{
    // One slash survives when the path has nothing else, and it then serves as the base name too:
    // "///" becomes "/" with base "/".
    struct {
        const char *in, *stripped, *base;
    } cases[] = {
        {"/usr/lib//", "/usr/lib", "lib"},
        {"/", "/", "/"},
        {"///", "/", "/"},
        {"abc/", "abc", "abc"},
        {"a/b", "a/b", "b"},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        // This call both strips the buffer and returns the base name, so the check of the stripped
        // text has to come after it.
        EXPECT_STREQ(strip_trailing_slashes_basename(buf.data()), c.base);
        EXPECT_STREQ(buf.data(), c.stripped);
    }
}

TEST(StrPath, SmallHelpers)
{
    // Just the exact names "." and ".." are refused with null. The loop below shows that longer
    // names starting with dots are still joined.
    EXPECT_EQ(join_path_skip_dots("/d", "."), nullptr);
    EXPECT_EQ(join_path_skip_dots("/d", ".."), nullptr);
    for (const char *name : {"...", "..x", ".x", "x"}) {
        // The joined path is a heap string owned by the caller. The ASSERT comes first because
        // building a std::string from null is undefined.
        char *joined = join_path_skip_dots("/d", name);
        ASSERT_NE(joined, nullptr);
        EXPECT_EQ(std::string(joined), std::string("/d/") + name);
        free(joined);
    }

    const char *text = "abc/";
    EXPECT_EQ(last_char_pointer_if(text, '/'), text + 3);
    EXPECT_EQ(last_char_pointer_if("abc", '/'), nullptr);
    // An empty string has no last character, so even a search for '\0' must not match the
    // terminator.
    EXPECT_EQ(last_char_pointer_if("", '\0'), nullptr);
    EXPECT_EQ(last_char_pointer_if(static_cast<const char *>(nullptr), '/'), nullptr);

    EXPECT_STREQ(skip_dev_prefix("/dev/sda1"), "sda1");
    // The prefix includes its closing slash: "/devices/x" shares "/dev" but not "/dev/", and comes
    // back whole.
    EXPECT_STREQ(skip_dev_prefix("/devices/x"), "/devices/x");
    EXPECT_STREQ(skip_dev_prefix("sda1"), "sda1");
}

// Runs in a directory of its own and restores the working directory.
class StrCwd : public ::testing::Test {
protected:
    // Working directory before the test, kept as an absolute path so that TearDown can return even
    // from a directory that no longer exists.
    std::string saved;
    std::string scratch;
    const char *saved_applet = nullptr;
    void SetUp() override
    {
        char *cwd = getcwd(nullptr, 0);
        saved = cwd;
        free(cwd);
        // mkdtemp replaces the X characters in place, so this must be a writable array, and
        // scratch is copied from it after the call.
        char templ[] = "/tmp/strnum-cwd-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        scratch = templ;
        saved_applet = current_applet;
        // Fixes the prefix of logged messages, which GetcwdReportsFailure compares word for word.
        current_applet = "test-applet";
        log_targets = log_to_stderr;
    }
    void TearDown() override
    {
        // Leaving scratch comes before deleting it, so the process does not stay in a removed
        // directory when the next test starts.
        EXPECT_EQ(chdir(saved.c_str()), 0);
        std::string cmd = "rm -rf '" + scratch + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        current_applet = saved_applet;
    }
};

TEST_F(StrCwd, GetcwdGrowsPastFirstBuffer)
{
    // Every level adds 61 bytes, a slash and 60 letters. Eight levels add 488 to the 22 of
    // scratch, 510 in total, so the buffer has to grow repeatedly while the path still fits the
    // system's limit for mkdir and chdir.
    std::string deep = scratch;
    // Well beyond the 192-byte first guess and several 64-byte steps.
    for (int i = 0; i < 8; i++) {
        deep += "/" + std::string(60, static_cast<char>('a' + i));
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    ASSERT_EQ(chdir(deep.c_str()), 0);
    char *cwd = getcwd_alloc();
    ASSERT_NE(cwd, nullptr);
    EXPECT_EQ(std::string(cwd), deep);
    free(cwd);
}

TEST_F(StrCwd, GetcwdReportsFailure)
{
    std::string gone = scratch + "/gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    // Linux lets a process remove its own empty working directory. From then on getcwd fails with
    // ENOENT, which gives a repeatable error without special privileges.
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    fd_capture capture(2);
    char *cwd = getcwd_alloc();
    // A relative input needs the working directory, so it fails for the same reason as the call
    // before. An absolute input would not reach this error.
    char *absolute = absolute_normalized_path("x");
    std::string err = capture.finish();
    EXPECT_EQ(cwd, nullptr);
    EXPECT_EQ(absolute, nullptr);
    std::string line = std::string("test-applet: getcwd: ") + strerror(ENOENT) + "\n";
    // Both calls must report the error once, hence the same line twice and nothing else.
    EXPECT_EQ(err, line + line);
}

TEST_F(StrCwd, AbsoluteNormalizedPath)
{
    ASSERT_EQ(mkdir((scratch + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(chdir((scratch + "/sub").c_str()), 0);
    // Absolute input ignores the working directory, and relative input is joined to it before
    // normalizing. The last case has more ".." parts than the three levels of scratch/sub and
    // therefore stops at "/".
    struct {
        const char *in;
        std::string out;
    } cases[] = {
        {"/a/./b//", "/a/b"},
        {"x/../y", scratch + "/sub/y"},
        {"..", scratch},
        {".", scratch + "/sub"},
        {"../../../../../../../../..", "/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char *p = absolute_normalized_path(c.in);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p), c.out);
        free(p);
    }
}

// ---- strings ----

TEST(StrText, Blanks)
{
    // Six blanks of different kinds come first, so the word starts at offset 6 and its four
    // letters end at offset 10.
    const char *text = " \t\n\v\f\rword rest";
    EXPECT_EQ(skip_blanks(text), text + 6);
    EXPECT_EQ(skip_non_blanks(text + 6), text + 10);
    EXPECT_EQ(*skip_blanks(""), '\0');
    const char *word = "word";
    // Without a following blank the scan stops at the terminator, here offset 4.
    EXPECT_EQ(skip_non_blanks(word), word + 4);
    EXPECT_EQ(skip_blanks(word), word);
}

TEST(StrText, InPlaceEdits)
{
    struct {
        const char *in, *out;
    } newline_cases[] = {{"a\n", "a"}, {"a\n\n", "a\n"}, {"a", "a"}, {"", ""}, {"\n", ""}};
    // At most one newline goes: "a\n\n" keeps its first. Empty input must not lead to a look at
    // the byte before the buffer.
    for (const auto &c : newline_cases) {
        SCOPED_TRACE(c.in);
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        strip_trailing_newline(buf.data());
        EXPECT_STREQ(buf.data(), c.out);
    }
    // '@', '[' and '`' sit next to the letter ranges in ASCII and show that the bounds are exact.
    // The byte 0xc4 must stay as it is, so just A to Z are changed.
    char mixed[] = "AbZ@[`az\xc4";
    EXPECT_STREQ(lowercase_in_place(mixed), "abz@[`az\xc4");

    char buf[] = "0123456789";
    // Source and destination share memory: seven bytes, "456789" and its terminator, move down by
    // four. The copy has to run so that no source byte is overwritten before it is read.
    EXPECT_STREQ(copy_string_overlap(buf, buf + 4), "456789");
    // The old tail "789" and the final terminator remain after the new terminator, 11 bytes in
    // all. The literal is split because "\07" would be read as one octal escape.
    EXPECT_EQ(memcmp(buf, "456789\0" "789", 11), 0);
}

TEST(StrText, BoundedCopies)
{
    char buf[8];
    // The X filling makes every byte the copy did not write visible.
    memset(buf, 'X', sizeof buf);
    strlcpy_bounded(buf, "ab", 5);
    EXPECT_EQ(memcmp(buf, "ab\0\0\0XXX", 8), 0); // padded like strncpy, no further
    memset(buf, 'X', sizeof buf);
    // A size of 4 leaves room for three characters and the terminator, so "abcdef" is cut to
    // "abc".
    strlcpy_bounded(buf, "abcdef", 4);
    EXPECT_EQ(memcmp(buf, "abc\0XXXX", 8), 0);
    memset(buf, 'X', sizeof buf);
    // With size zero not even a terminator may be written.
    strlcpy_bounded(buf, "abc", 0);
    EXPECT_EQ(memcmp(buf, "XXXXXXXX", 8), 0);

    char ifname[20];
    memset(ifname, 'X', sizeof ifname);
    copy_interface_name(ifname, "a-very-long-interface-name");
    // A long name fills the 16 bytes with no terminator, so the field is compared with memcmp and
    // must not be treated as a C string.
    EXPECT_EQ(memcmp(ifname, "a-very-long-inte", 16), 0);
    EXPECT_EQ(ifname[16], 'X');
    // The short name is padded with zeros up to 16 bytes, which also clears what the longer name
    // left behind.
    copy_interface_name(ifname, "eth0");
    EXPECT_EQ(memcmp(ifname, "eth0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
}

TEST(StrText, SortAndHex)
{
    char a[] = "pear", b[] = "apple", c[] = "Zebra", d[] = "apples";
    char *array[] = {a, b, c, d};
    // The order is by byte value: 'Z' (0x5a) comes before 'a' (0x61), and "apple" before "apples"
    // because it is a prefix. The pointers move, the strings stay where they are.
    sort_string_array(array, 4);
    EXPECT_STREQ(array[0], "Zebra");
    EXPECT_STREQ(array[1], "apple");
    EXPECT_STREQ(array[2], "apples");
    EXPECT_STREQ(array[3], "pear");

    // The rejected characters include the direct neighbours of the digit and letter ranges, such
    // as '/' before '0' and ':' after '9', to catch a bound that is off by one.
    struct {
        int ch, value;
    } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                 {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {0, -1}, {0xe0, -1}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.ch);
        EXPECT_EQ(hex_digit_value(k.ch), k.value);
    }
}

// ---- escapes ----

TEST(StrEscape, PercentEscapes)
{
    // The three ways the decoder answers: the buffer itself on success, the buffer plus one when
    // strict mode decodes a '/' or a NUL, and null when strict mode meets a malformed escape.
    // Without strict, malformed escapes stay as text and '+' becomes a space.
    enum outcome { same, plus_one, null };
    struct {
        const char *in;
        bool strict;
        outcome result;
        const char *out; // for "same"
    } cases[] = {
        {"a%2fb", false, same, "a/b"},
        {"a%2fb", true, plus_one, nullptr},
        {"a%2Fb", true, plus_one, nullptr},
        {"a%00b", true, plus_one, nullptr},
        {"100%", false, same, "100%"},
        {"100%", true, null, nullptr},
        {"%4", false, same, "%4"},
        {"%4", true, null, nullptr},
        {"%zz", false, same, "%zz"},
        {"a+b", false, same, "a b"},
        {"a+b", true, same, "a+b"},
        {"%41%4a%4B", true, same, "AJK"},
        {"%25%32", false, same, "%2"}, // decoded bytes are not decoded again
        {"", true, same, ""},
    };
    for (const auto &c : cases) {
        // The same input appears in both modes with different results, so the trace has to name
        // the mode.
        SCOPED_TRACE(std::string(c.in) + (c.strict ? " strict" : ""));
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        char *r = decode_percent_escapes(buf.data(), c.strict);
        switch (c.result) {
        case same:
            EXPECT_EQ(r, buf.data());
            EXPECT_STREQ(buf.data(), c.out);
            break;
        case plus_one:
            EXPECT_EQ(r, buf.data() + 1);
            break;
        case null:
            EXPECT_EQ(r, nullptr);
            break;
        }
    }
}

TEST(StrEscape, BackslashEscape)
{
    // The input starts after the backslash. Octal takes up to three digits while the value fits a
    // byte: "400" would be 256, so two digits are used, giving 040 or 0x20. Hex takes at most two
    // digits. An unknown escape yields the backslash itself and consumes nothing, so the caller
    // copies the next character normally.
    struct {
        const char *in;
        int value;
        int consumed;
    } cases[] = {
        {"101", 'A', 3}, {"400", 0x20, 2}, {"q", '\\', 0}, {"", '\\', 0},
        {"x41", 'A', 3}, {"x4g", 4, 2}, {"xg", '\\', 0}, {"x", '\\', 0}, {"xff", 0xff, 3},
        {"x123", 0x12, 3}, {"0", 0, 1}, {"08", 0, 1}, {"777", 077, 2}, {"377", 0377, 3},
        {"1234", 0123, 3}, {"a", 7, 1}, {"b", 8, 1}, {"e", 27, 1}, {"f", 12, 1}, {"n", 10, 1},
        {"r", 13, 1}, {"t", 9, 1}, {"v", 11, 1}, {"\\", '\\', 1}, {"c", '\\', 0}, {"E", '\\', 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const char *cursor = c.in;
        char v = parse_backslash_escape(&cursor);
        // Both sides are cast because plain char may be signed, and 0xff would then compare as -1.
        EXPECT_EQ(static_cast<unsigned char>(v), static_cast<unsigned char>(c.value));
        EXPECT_EQ(cursor - c.in, c.consumed);
    }
    // The non-const overload moves the same cursor.
    char text[] = "t!";
    // C++ does not convert char ** to const char **, so a cursor into writable text needs its own
    // overload.
    char *cursor = text;
    EXPECT_EQ(parse_backslash_escape(&cursor), '\t');
    EXPECT_EQ(cursor, text + 1);
}

TEST(StrEscape, CopyWithEscapes)
{
    // In "\\101\\x42\\q" the first two escapes give 'A' and 'B'. The unknown one keeps its
    // backslash, and q follows as plain text. A backslash at the very end is kept as well.
    struct {
        const char *in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"a\\tb", "a\tb"},
        {"\\101\\x42\\q", "AB\\q"},
        {"end\\", "end\\"},
        {"\\\\n", "\\n"},
        {"\\0x", std::string("\0x", 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char buf[32];
        char *end = copy_with_escapes(buf, c.in);
        // The length is taken from the returned end, because "\\0x" puts a NUL inside the output
        // and strlen would stop there.
        EXPECT_EQ(std::string(buf, end), c.out);
        EXPECT_EQ(*end, '\0');
    }
}

// ---- visible and printable forms ----

TEST(StrVisible, PrintCharVisible)
{
    // Bit 0x100 asks for the "M-" notation. For 0x100 | 0x81 the high bit turns into "M-" and the
    // remaining 0x01 prints as "^A". With 0x41 the byte has no high bit, so the flag changes
    // nothing.
    struct {
        int ch;
        const char *out;
    } cases[] = {
        {'a', "a"}, {0x01, "^A"}, {0x00, "^@"}, {0x1b, "^["}, {0x1f, "^_"}, {0x7f, "^?"},
        {0x9b, "^{"}, {0xe1, "\xe1"}, {0x100 | 0x81, "M-^A"}, {0x100 | 0xe1, "M-a"},
        {0x100 | 0x9b, "M-^["}, {0x100 | 0xff, "M-^?"}, {0x100 | 0x41, "A"}, {' ', " "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ch);
        char *data = nullptr;
        size_t size = 0;
        FILE *stream = open_memstream(&data, &size);
        ASSERT_NE(stream, nullptr);
        print_char_visible(c.ch, stream);
        // Closing the stream brings data and size up to date, so they are read after this. The
        // buffer then belongs to the caller and is freed below.
        fclose(stream);
        EXPECT_EQ(std::string(data, size), c.out);
        free(data);
    }
}

TEST(StrVisible, PrintableCopy)
{
    const char *plain = "plain text~";
    // The odd starting values prove that the call sets the three counters rather than adding to
    // them.
    printable_stats stats{99, 99, 99};
    // Text that needs no masking is returned as the same pointer, so the result may live no longer
    // than the input.
    EXPECT_EQ(printable_copy(&stats, plain), plain);
    EXPECT_EQ(stats.byte_count, 11u);
    EXPECT_EQ(stats.char_count, 11u);
    EXPECT_EQ(stats.display_width, 11u);

    const char *masked = printable_copy(nullptr, "a\tb\x80\x7f c");
    EXPECT_STREQ(masked, "a?b?? c");

    // The four latest copies stay intact while older ones are recycled.
    std::vector<const char *> copies;
    std::vector<std::string> expected;
    for (int i = 0; i < 6; i++) {
        // The newline forces a masked copy. Without it the function would return the pointer into
        // this string, which dies at the end of the pass.
        std::string in = "x" + std::to_string(i) + "\n";
        copies.push_back(printable_copy(nullptr, in.c_str()));
        expected.push_back("x" + std::to_string(i) + "?");
    }
    // Six calls share four kept copies, so results 0 and 1 may already be overwritten and the
    // check starts at 2.
    for (int i = 2; i < 6; i++)
        EXPECT_STREQ(copies[i], expected[i].c_str());
}

TEST(StrVisible, TerminalSafeCopy)
{
    const char *plain = "caf\xc3\xa9 \xc3\x80 ok";  // é and À: À's second byte is 0x80
    EXPECT_EQ(terminal_safe_copy(plain), plain);
    // A control becomes one '?' whether it takes one byte or two, so "\xc2\x9d" shrinks to a
    // single character.
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"a\033]2;PWNED\007b", "a?]2;PWNED?b"},
        {"x\xc2\x9d" "2;t\xc2\x9c", "x?2;t?"},     // UTF-8 OSC and ST
        {"\x9b" "31m", "?31m"},                    // raw CSI
        {"\xc2\xa0\xc2\x9f\x7f", "\xc2\xa0??"}, // no-break space kept, U+009F and DEL shown
        {"\xc3(", "\xc3("},                        // broken UTF-8 that is no control stays
        {"tail\xc2", "tail\xc2"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(terminal_safe_copy(c.in), c.out) << c.in;
        char buf[64];
        snprintf(buf, sizeof buf, "%s", c.in);
        // Masking can shorten the text, and the new length is the return value: the UTF-8 OSC case
        // goes from 8 bytes to 6.
        size_t n = terminal_mask_in_place(buf, strlen(buf));
        EXPECT_EQ(std::string(buf, n), c.out) << c.in;
    }
    EXPECT_EQ(terminal_control_length("\xc2\x9b", 2), 2u);
    EXPECT_EQ(terminal_control_length("\xc2\x9b", 1), 0u);  // a lone 0xc2 is no control
    EXPECT_EQ(terminal_control_length("\x85", 1), 1u);
    // In the euro sign the second byte, 0x82, would be a control by itself, but here it belongs to
    // a printable character.
    EXPECT_EQ(terminal_control_length("\xe2\x82\xac", 3), 0u);
}

TEST(StrVisible, Utf8SequenceAndWidth)
{
    struct {
        const char *in;
        size_t length;
        uint32_t code;
        int width;
    } cases[] = {
        {"\xc3\xa9x", 2, 0xe9, 1},          // é
        {"\xe6\x97\xa5", 3, 0x65e5, 2},      // a CJK ideograph takes two columns
        {"\xcc\x81", 2, 0x301, 0},          // a combining acute accent takes none
        {"\xf0\x9f\x98\x80", 4, 0x1f600, 2},  // an emoji
        {"\xef\xbc\xa1", 3, 0xff21, 2},      // full-width A
    };
    for (const auto &c : cases) {
        uint32_t code = 0;
        // The code is put together from the payload bits: 0xc3 0xa9 gives 0x03 shifted left by six
        // plus 0x29, which is 0xe9. The x after it is not counted.
        EXPECT_EQ(utf8_sequence_length(c.in, strlen(c.in), &code), c.length) << c.in;
        EXPECT_EQ(code, c.code) << c.in;
        EXPECT_EQ(terminal_char_width(code), c.width) << c.in;
    }
    // In order: an overlong NUL, another overlong form, a surrogate, a code above U+10FFFF, a
    // continuation byte with no lead, and a sequence cut short.
    const char *invalid[] = {"\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "\xe6\x97"};
    for (const char *text : invalid) {
        uint32_t code;
        EXPECT_EQ(utf8_sequence_length(text, strlen(text), &code), 0u) << text;
    }
    uint32_t code;
    EXPECT_EQ(utf8_sequence_length("\xc3\xa9", 1, &code), 0u);  // cut by the length given
    EXPECT_EQ(utf8_sequence_length("", 0, &code), 0u);
}

TEST(StrVisible, FlagNames)
{
    // Masks and labels pair up by position. A mask may hold several bits, and one of them is
    // enough: 0x10 alone selects "both" for 0x30.
    const int32_t masks[] = {1, 2, 4, 0x30};
    const char labels[] = "r\0w\0x\0both\0";
    fd_capture capture(1);
    // The return value holds the bits that no mask covers, here 0x40.
    int32_t left = print_flag_names_sep(masks, labels, 1 | 4 | 0x10 | 0x40, ",");
    printf("|");
    flag_name_table table = {labels, masks};
    int32_t left2 = print_flag_names(&table, 2 | 4 | 0x20);
    std::string out = capture.finish();
    EXPECT_EQ(out, "r,x,both|wxboth");
    EXPECT_EQ(left, 0x40);
    EXPECT_EQ(left2, 0);
}

// ---- keyword lists ----

const char commands[] = "add\0del\0delete\0show\0";

TEST(StrKeyword, ExactIndex)
{
    // The list ends with an empty string, which is a marker and not an entry, so an empty key
    // finds nothing.
    struct {
        const char *key;
        int index;
    } cases[] = {{"add", 0}, {"del", 1}, {"delete", 2}, {"show", 3}, {"de", -1}, {"", -1}, {"shows", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(index_in_string_list(commands, c.key), c.index);
    }
}

TEST(StrKeyword, PrefixIndex)
{
    // An exact match beats a longer entry, so "del" gives 1 although "delete" begins with it too.
    // "de" fits both and is refused, while "dele" fits just one.
    struct {
        const char *key;
        int index;
    } cases[] = {{"de", -1}, {"del", 1}, {"dele", 2}, {"a", 0}, {"s", 3}, {"", -1},
                 {"z", -1},  {"deletex", -1}, {"show", 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(index_in_string_list_prefix(commands, c.key), c.index);
    }
    // A second prefix match gives up before a later exact entry.
    EXPECT_EQ(index_in_string_list_prefix("dela\0delb\0del\0", "del"), -1);
    EXPECT_EQ(index_in_string_list_prefix("delete\0del\0", "del"), 1);
}

TEST(StrKeyword, Item)
{
    EXPECT_STREQ(string_list_item(commands, 0), "add");
    EXPECT_STREQ(string_list_item(commands, 2), "delete");
    EXPECT_STREQ(string_list_item(commands, 3), "show");
    EXPECT_STREQ(string_list_item(commands, 4), "");
    EXPECT_STREQ(string_list_item(commands, 9), ""); // stays at the end of the list
}

// ---- lists ----

std::vector<std::string> list_contents(list_node *list)
{
    // Data is read as C strings, so this suits string lists only. The parameter is a copy of the
    // head, and walking it leaves the caller's list alone.
    std::vector<std::string> out;
    for (; list; list = list->next)
        out.push_back(static_cast<const char *>(list->data));
    return out;
}

// Writable arrays, because node data is a non-const pointer. Their storage is static, so lists of
// them are freed without a data callback.
char s_one[] = "one", s_two[] = "two", s_three[] = "three", s_zero[] = "zero";

TEST(StrList, BuildAndPop)
{
    list_node *head = nullptr;
    EXPECT_EQ(list_pop_front(&head), nullptr);
    list_node *first = list_append(&head, s_one);
    EXPECT_EQ(head, first);
    list_append(&head, s_two);
    list_node *third = list_append(&head, s_three);
    EXPECT_EQ(third->next, nullptr);
    list_node *front = list_push_front(&head, s_zero);
    EXPECT_EQ(head, front);
    EXPECT_EQ(list_contents(head), (std::vector<std::string>{"zero", "one", "two", "three"}));
    // The comparison is by address: the list hands back the very pointer it was given.
    EXPECT_EQ(list_pop_front(&head), s_zero);
    EXPECT_EQ(list_pop_front(&head), s_one);
    EXPECT_EQ(list_pop_front(&head), s_two);
    EXPECT_EQ(list_pop_front(&head), s_three);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(list_pop_front(&head), nullptr);
}

TEST(StrList, AppendWithTail)
{
    // The tail starts empty, catches up with a list built before, and with a plain append after.
    list_node *head = nullptr, **tail = nullptr;
    list_append_tail(&head, &tail, s_one);
    // The tail is the address of the last node's next field, so appending can write there without
    // walking the list.
    EXPECT_EQ(tail, &head->next);
    list_node *two = list_append_tail(&head, &tail, s_two);
    EXPECT_EQ(tail, &two->next);
    list_append(&head, s_three);
    // The plain append above did not update tail, so it still points into the second node. This
    // call has to step over "three" before adding, or that node would be lost.
    list_append_tail(&head, &tail, s_zero);
    EXPECT_EQ(list_contents(head), (std::vector<std::string>{"one", "two", "three", "zero"}));
    list_free_all(head, nullptr);

    head = nullptr;
    list_append(&head, s_one);
    // A null tail with a filled list means the end is not known yet and has to be found from the
    // head.
    tail = nullptr;
    list_append_tail(&head, &tail, s_two);
    EXPECT_EQ(list_contents(head), (std::vector<std::string>{"one", "two"}));
    list_free_all(head, nullptr);

    // A long list costs one step per node.
    head = nullptr;
    tail = nullptr;
    // Walking from the head for each append would take about 20 billion steps here, so lost use of
    // the tail shows up as a very slow test.
    for (int i = 0; i < 200000; i++)
        list_append_tail(&head, &tail, s_one);
    size_t count = 0;
    for (list_node *n = head; n; n = n->next)
        count++;
    EXPECT_EQ(count, 200000u);
    list_free_all(head, nullptr);
}

TEST(StrList, UnlinkReverseFind)
{
    list_node *head = nullptr;
    list_append(&head, s_one);
    list_node *two = list_append(&head, s_two);
    list_node *three = list_append(&head, s_three);

    EXPECT_EQ(list_find_string(head, "two"), two);
    EXPECT_EQ(list_find_string(head, "four"), nullptr);
    EXPECT_EQ(list_find_string(nullptr, "one"), nullptr);

    list_unlink_node(head, nullptr);
    list_unlink_node(head, two);
    EXPECT_EQ(list_contents(head), (std::vector<std::string>{"one", "three"}));
    // Unlinking detaches the node but does not free it, so that is left to the caller.
    free(two);
    list_node stray{nullptr, s_zero};
    list_unlink_node(head, &stray); // not in the list: nothing changes
    EXPECT_EQ(list_contents(head), (std::vector<std::string>{"one", "three"}));

    // The old head is the last node after reversing, so the returned head must replace it.
    head = list_reverse(head);
    EXPECT_EQ(head, three);
    EXPECT_EQ(list_contents(head), (std::vector<std::string>{"three", "one"}));
    EXPECT_EQ(list_reverse(nullptr), nullptr);
    list_free_all(head, nullptr);
}

int freed_count;
// The callback owns the data it receives and frees it, so it suits heap data such as the strdup
// copies below. The counter is global because the callback takes no other argument.
void count_free(void *data)
{
    freed_count++;
    free(data);
}

TEST(StrList, FreeAll)
{
    list_node *head = nullptr;
    for (int i = 0; i < 5; i++)
        list_push_front(&head, strdup("x"));
    freed_count = 0;
    list_free_all(head, count_free);
    EXPECT_EQ(freed_count, 5);
    // An empty list must not run the callback, so the count stays at 5.
    list_free_all(nullptr, count_free);
    EXPECT_EQ(freed_count, 5);
}

// ---- find_bytes ----

// memmem's answer for every placement of the needle around the sixteen-byte steps, with decoys
// that share only the first and last bytes, at the very end and past it.
TEST(StrFind, AgreesWithMemmem)
{
    // Lengths run from 0 to 19, past one sixteen-byte step, and one needle holds a NUL to show
    // that lengths decide and not terminators. None contains the filler 'x'.
    const std::vector<std::string> needles = {"", "q", "ch", "lim", "abcabd", std::string("a\0b", 3),
                                              "0123456789abcdefXYZ"};
    for (const std::string &needle : needles) {
        for (size_t size = 0; size < 70; size++) {
            // Positions where the needle no longer fits are included on purpose: it is then left
            // out, and the not-found answer is tested.
            for (size_t at = 0; at <= size + 1; at += 1) {
                std::string text(size, 'x');
                // decoys: first and last byte right, a middle byte wrong
                for (size_t d = 0; needle.size() > 2 && d + needle.size() <= size; d += 5) {
                    text.replace(d, needle.size(), needle);
                    // Flipping the lowest bit of the second byte spoils the match: "lim" becomes
                    // "lhm". Needles of one or two bytes have no middle byte and get no decoys.
                    text[d + 1] = char(text[d + 1] ^ 1);
                }
                if (at + needle.size() <= size)
                    text.replace(at, needle.size(), needle);
                // bytes past size are never read as text
                std::vector<char> exact(text.begin(), text.end());
                // data() of an empty vector may be null, so a literal supplies a valid pointer for
                // size zero.
                const char *base = size ? exact.data() : "";
                const char *want = static_cast<const char *>(memmem(base, size, needle.data(), needle.size()));
                const char *got = find_bytes(base, size, needle.data(), needle.size());
                // The ASSERT ends the test at the first difference, since going on could print
                // thousands of failures.
                ASSERT_EQ(got, want) << "needle " << needle.size() << " bytes, text " << size << ", at " << at;
            }
        }
    }
}

} // namespace
