/*
 * Checks the reader that splits configuration files into tokens, one logical line per call. A
 * table pairs fixture files, flags and delimiters with the expected lines and the exact text on
 * standard error. Further tests cover a fatal short line, failed opens, a null state, long joined
 * lines and NUL bytes. Most of them drain the state through one helper, which records the line
 * number after each call, so a joined line carries the number of its last physical line.
 */
#include "capture.h"
#include "framework/applet.h"
#include "support/cfgfile.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string data_dir = std::string(KORVANE_TEST_DATA) + "/cfgfile/";

struct parsed_line {
    unsigned line_number;
    std::vector<std::string> tokens;
    // Lets EXPECT_EQ compare whole vectors of lines, so a wrong line number fails as surely as a
    // wrong token.
    bool operator==(const parsed_line &o) const
    {
        return line_number == o.line_number && tokens == o.tokens;
    }
};

void PrintTo(const parsed_line &l, std::ostream *os)
{
    *os << l.line_number << ":";
    for (auto &t : l.tokens)
        *os << " [" << t << "]";
}

// Reads every logical line of a state; checks that unused token slots are NULL.
std::vector<parsed_line> read_all_lines(cfgfile_state *state, unsigned flags, const char *delims)
{
    std::vector<parsed_line> lines;
    char *tokens[16];
    char junk[] = "junk";
    // The low byte of the flags is the largest number of tokens, so 0x470202 gives 2. It must not
    // exceed the 16 slots of the array.
    unsigned max = flags & 0xff;
    for (;;) {
        // Refilled before each call, so a slot that the reader fails to clear shows up as non-null
        // and not as a leftover null.
        for (auto &t : tokens)
            t = junk;
        int n = cfgfile_next_line(state, tokens, flags, delims);
        // This runs before the end test, so the final call that answers 0 must clear every slot up
        // to the maximum as well.
        for (unsigned i = n; i < max; i++)
            EXPECT_EQ(tokens[i], nullptr) << "slot " << i;
        if (!n)
            break;
        parsed_line l{state->line_number, {}};
        for (int i = 0; i < n; i++)
            l.tokens.push_back(tokens[i]);
        lines.push_back(l);
    }
    return lines;
}

// The first character of a delimiter string is the comment character and the rest separate tokens.
// The leading NUL fills that first place, leaving blank and tab as separators.
const char no_comment_blanks[] = "\0 \t";  // no comment character: '#' is ordinary

// One reading of one fixture. Lines rejected as too short are absent from want and appear in
// messages instead.
struct cfg_case {
    const char *file;
    unsigned flags;
    const char *delims;
    std::vector<parsed_line> want;
    const char *messages;
};

class CfgTest : public ::testing::Test {
protected:
    void SetUp() override { current_applet = "cfgtest"; }
};

}  // namespace

TEST_F(CfgTest, FixtureTable)
{
    const cfg_case cases[] = {
        // Greedy last token: ends before the comment, trailing blank trimmed.
        {"greedy.conf", 0x470202, "# \t",
         {{1, {"a", "b  c"}}, {4, {"key", "value with  spaces"}}},
         "cfgtest: bad line 5: 1 tokens found, 2 needed\n"},
        {"greedy.conf", 0x470102, "# \t",
         {{1, {"a", "b  c"}}, {4, {"key", "value with  spaces"}}, {5, {"solo"}}}, ""},
        // Not greedy: a token per word, the rest of the line dropped.
        {"greedy.conf", cfg_collapse | cfg_trim | cfg_tokens(2, 1), "# \t",
         {{1, {"a", "b"}}, {4, {"key", "value"}}, {5, {"solo"}}}, ""},
        // Continuations join physical lines; the counter counts each of them.
        {"continued.conf", 0x470101, "# \t",
         {{2, {"xy"}}, {3, {"plain"}}, {6, {"first   second third"}}, {7, {"last"}}}, ""},
        {"continued.conf", cfg_collapse | cfg_trim | cfg_tokens(3, 0), "# \t",
         {{2, {"xy"}}, {3, {"plain"}}, {6, {"first", "second", "third"}}, {7, {"last"}}}, ""},
        // Comment-only lines are skipped silently, short lines with a message.
        {"short.conf", 0x470303, "# \t",
         {{4, {"c", "d", "e"}}, {5, {"f", "g", "h i j"}}},
         "cfgtest: bad line 2: 2 tokens found, 3 needed\n"},
        {"short.conf", cfg_collapse | cfg_trim | cfg_tokens(3, 2), "# \t",
         {{2, {"a", "b"}}, {4, {"c", "d", "e"}}, {5, {"f", "g", "h"}}}, ""},
        {"nocomment.conf", cfg_collapse | cfg_trim | cfg_tokens(3, 1), no_comment_blanks,
         {{1, {"#a", "#b"}}, {2, {"#", "c"}}}, ""},
        {"nocomment.conf", cfg_collapse | cfg_trim | cfg_tokens(3, 1), "# \t", {}, ""},
        // Fields: empty ones are kept unless collapsed.
        {"passwd.conf", cfg_eol_comments | cfg_tokens(7, 7), "#:",
         {{1, {"root", "x", "0", "0", "", "/root", "/bin/sh"}},
          {3, {"user", "x", "1000", "1000", "User Name", "/home/u", "/bin/sh "}}},
         "cfgtest: bad line 4: 2 tokens found, 7 needed\n"},
        {"passwd.conf", cfg_collapse | cfg_tokens(7, 0), "#:",
         {{1, {"root", "x", "0", "0", "/root", "/bin/sh"}},
          {3, {"user", "x", "1000", "1000", "User Name", "/home/u", "/bin/sh "}},
          {4, {"bad"}}}, ""},
        // A comment right after a token ends the line in every mode.
        {"passwd.conf", cfg_tokens(7, 0), "#:",
         {{1, {"root", "x", "0", "0", "", "/root", "/bin/sh"}},
          {3, {"user", "x", "1000", "1000", "User Name", "/home/u", "/bin/sh "}},
          {4, {"bad", ""}}}, ""},
        // All-delimiter lines: empty after trimming, so skipped even with minimum 0.
        {"blank.conf", cfg_collapse | cfg_trim | cfg_tokens(2, 0), "# \t", {}, ""},
        // Without trimming such a line starts with an empty token.
        {"blank.conf", cfg_collapse | cfg_tokens(2, 0), "# \t", {{1, {""}}, {2, {""}}}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " flags " + std::to_string(c.flags));
        cfgfile_state *state = cfgfile_open((data_dir + c.file).c_str());
        ASSERT_NE(state, nullptr);
        // Capturing starts after the open and ends before the comparisons, so the text holds only
        // what reading the lines wrote.
        fd_capture err(2);
        auto got = read_all_lines(state, c.flags, c.delims);
        std::string text = err.finish();
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(text, c.messages);
        // End of file stays end of file.
        char *tokens[16];
        EXPECT_EQ(cfgfile_next_line(state, tokens, c.flags, c.delims), 0);
        cfgfile_close(state);
    }
}

TEST_F(CfgTest, ShortLineCanBeFatal)
{
    std::string path = data_dir + "short.conf";
    EXPECT_EXIT({
        cfgfile_state *state = cfgfile_open(path.c_str());
        char *tokens[3];
        cfgfile_next_line(state, tokens, 0x470303 | cfg_die_on_short, "# \t");
    }, ::testing::ExitedWithCode(1), "^cfgtest: bad line 2: 2 tokens found, 3 needed\n$");
}

TEST_F(CfgTest, OpenFailuresAndNullState)
{
    std::string missing = data_dir + "missing.conf";
    fd_capture err(2);
    cfgfile_state *state = cfgfile_open(missing.c_str());
    std::string text = err.finish();
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(text, "cfgtest: " + missing + ": No such file or directory\n");
    char *tokens[2] = {nullptr, nullptr};
    // A null state reads as an empty file and closing it does nothing, so a caller can loop and
    // close without checking the open.
    EXPECT_EQ(cfgfile_next_line(nullptr, tokens, 0x470202, "# \t"), 0);
    cfgfile_close(nullptr);
    // Static, so the lambda can write it without a capture and still convert to a plain function
    // pointer.
    static std::string seen;
    auto refusing = [](const char *path) -> FILE * {
        seen = path;
        return nullptr;
    };
    // A null stream from the opener must give a null state, and the opener must receive the path
    // unchanged.
    EXPECT_EQ(cfgfile_open_with("some/path", refusing), nullptr);
    EXPECT_EQ(seen, "some/path");
}

TEST_F(CfgTest, LongContinuationLinesAreJoinedWhole)
{
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
    // characters.
    char path[] = "/tmp/kv_cfg_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string a(5000, 'a'), b(7000, 'b'), c(300, 'c');
    // The three parts make one value of 5000 + 7000 + 300 = 12300 bytes. Each backslash and
    // newline must vanish without leaving a blank, and the joined line gets number 3.
    std::string text = "name " + a + "\\\n" + b + "\\\n" + c + "\nnext one\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    cfgfile_state *state = cfgfile_open(path);
    ASSERT_NE(state, nullptr);
    auto got = read_all_lines(state, 0x470202, "# \t");
    cfgfile_close(state);
    // Removed before the comparison, so a mismatch does not leave the file behind.
    unlink(path);
    std::vector<parsed_line> want = {{3, {"name", a + b + c}}, {4, {"next", "one"}}};
    EXPECT_EQ(got, want);
}

TEST_F(CfgTest, NulByteInLineIsFlagged)
{
    static const char text[] = "clean line\nhas\0nul\njoined\\\nsec\0ond\nlast\n";
    // The length drops only the final terminator and keeps the embedded NULs. The string is static
    // because the opener has no captures and fmemopen reads from this buffer for as long as the
    // stream is open.
    static std::string input(text, sizeof(text) - 1);
    auto opener = [](const char *) { return fmemopen(const_cast<char *>(input.data()), input.size(), "r"); };
    cfgfile_state *state = cfgfile_open_with("mem", opener);
    ASSERT_NE(state, nullptr);
    char *tokens[2];
    std::vector<std::pair<std::string, bool>> got;
    // The NUL in first place means no comment character. One greedy token takes the rest of the
    // line, so "clean line" stays whole despite its blank.
    while (cfgfile_next_line(state, tokens, cfg_tokens(1, 1) | cfg_greedy, "\0 "))
        got.emplace_back(tokens[0], state->nul_in_line);
    cfgfile_close(state);
    // A token ends at the NUL, so "has\0nul" gives "has". The flag covers the whole logical line,
    // even when the NUL sits in its second physical line, and is clear again for "last".
    std::vector<std::pair<std::string, bool>> want = {
        {"clean line", false}, {"has", true}, {"joinedsec", true}, {"last", false}};
    EXPECT_EQ(got, want);
}
