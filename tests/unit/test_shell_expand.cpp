// The shell's expander and arithmetic, called directly on hand-encoded words and a fresh state.
#include "capture.h"
#include "cmdshell/shell.h"
#include "framework/applet.h"
#include "support/diagnostics.h"

#include <gtest/gtest.h>

#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Word encoding helpers: an expansion is 0x03, the kind (bit 0x80 inside double quotes), the
// rest of its text, 0x03.

std::string ex(const std::string &body, bool quoted = false)
{
    std::string s = "\x03";
    s += quoted ? static_cast<char>(body[0] | 0x80) : body[0];
    s += body.substr(1);
    s += "\x03";
    return s;
}
std::string q(const std::string &body) { return ex(body, true); }
const std::string empty_quoted = "\x03\x03";

class ShellExpand : public ::testing::Test {
protected:
    shell_globals *g = nullptr;
    std::vector<char *> params;
    void SetUp() override
    {
        g = static_cast<shell_globals *>(calloc(1, sizeof(shell_globals)));
        applet_state_ptr = g;
        current_applet = "sh";
        g->interactive_fd = 1;  // errors report and go on; the fatal tests switch it off
        g->shell_pid = 4242;
    }
    void TearDown() override
    {
        shell_drop_variables_from_level(0);
        for (char *p : params)
            free(p);
        free(g->params);
        applet_state_ptr = nullptr;
        free(g);
    }
    void set(const char *name, const char *value)
    {
        shell_set_variable(strdup((std::string(name) + "=" + value).c_str()), 0, 0);
    }
    std::string value(const char *name)
    {
        const char *v = shell_variable_value(name);
        return v ? v : "<unset>";
    }
    void positional(const std::vector<std::string> &values)
    {
        for (char *p : params)
            free(p);
        params.clear();
        params.push_back(strdup("sh"));
        for (const std::string &v : values)
            params.push_back(strdup(v.c_str()));
        free(g->params);
        g->params = static_cast<char **>(calloc(params.size() + 1, sizeof(char *)));
        for (size_t i = 0; i < params.size(); i++)
            g->params[i] = params[i];
        g->param_count = static_cast<int>(params.size());
    }
    std::vector<std::string> fields(const std::vector<std::string> &words, int flags = 0x03)
    {
        std::vector<char *> argv;
        for (const std::string &w : words)
            argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        char **out = shell_expand_words(argv.data(), flags);
        std::vector<std::string> result;
        for (char **p = out; *p; p++)
            result.push_back(*p);
        free(out);
        return result;
    }
    std::string one(const std::string &word, int remove = 1)
    {
        char *s = shell_expand_to_string(word.c_str(), remove);
        std::string r = s;
        free(s);
        return r;
    }
    // Runs the expansion as a script would: the error is fatal and lands at the jump buffer.
    template <typename F>
    bool fatal_in_script(F body)
    {
        g->interactive_fd = 0;
        exit_delay = -1;
        bool jumped = setjmp(fatal_jump_buffer) != 0;
        if (!jumped)
            body();
        exit_delay = 0;
        g->interactive_fd = 1;
        return jumped;
    }
};

using strings = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Fields, quoting and splitting

TEST_F(ShellExpand, WordsAndQuoting)
{
    set("e", "");
    set("v", "a b");
    set("star", "*");
    struct {
        std::vector<std::string> words;
        strings expect;
    } cases[] = {
        {{"plain"}, {"plain"}},
        {{ex("unset")}, {}},
        {{q("unset")}, {""}},
        {{empty_quoted}, {""}},
        {{"x" + empty_quoted}, {"x"}},
        {{ex("e"), ex("e")}, {}},
        {{q("e")}, {""}},
        {{ex("v")}, {"a", "b"}},
        {{q("v")}, {"a b"}},
        {{"<" + ex("v") + ">"}, {"<a", "b>"}},
        {{"a\\ b"}, {"a b"}},            // an escaped blank outside quotes
        {{"\\*"}, {"*"}},                // a quoted glob character stays literal
        {{q("star")}, {"*"}},
        {{"\\\\"}, {"\\"}},
    };
    for (auto &c : cases)
        EXPECT_EQ(fields(c.words), c.expect) << c.words[0];
}

TEST_F(ShellExpand, IfsSplittingKeepsFieldsOfOtherSeparators)
{
    struct {
        const char *ifs;
        const char *value;
        strings expect;
    } cases[] = {
        {nullptr, "  a  b  ", {"a", "b"}},
        {nullptr, "a\tb\nc", {"a", "b", "c"}},
        {":", "a::b", {"a", "", "b"}},   // a separator other than white space ends a field
        {":", ":a:", {"", "a"}},
        {":", ":", {""}},
        {": ", "a : b", {"a", "b"}},     // white space around it belongs to it
        {": ", " :: a ", {"", "", "a"}},
        {"", "a b", {"a b"}},
        {"x", "axbxxc", {"a", "b", "", "c"}},
    };
    for (auto &c : cases) {
        g->ifs = const_cast<char *>(c.ifs);
        set("v", c.value);
        EXPECT_EQ(fields({ex("v")}), c.expect) << c.value;
    }
    g->ifs = nullptr;
}

TEST_F(ShellExpand, TextAfterTrailingSeparatorStartsAField)
{
    set("a", "x ");
    set("b", " y");
    set("sp", " ");
    set("e", "");
    EXPECT_EQ(fields({ex("a") + "z"}), (strings{"x", "z"}));
    EXPECT_EQ(fields({"z" + ex("b")}), (strings{"z", "y"}));
    EXPECT_EQ(fields({ex("a") + ex("b")}), (strings{"x", "y"}));
    EXPECT_EQ(fields({"p" + ex("sp") + "q"}), (strings{"p", "q"}));
    EXPECT_EQ(fields({ex("a") + q("e")}), (strings{"x", ""}));
    EXPECT_EQ(fields({ex("sp") + q("e")}), (strings{""}));
}

TEST_F(ShellExpand, PositionalParameters)
{
    struct {
        strings params;
        std::string word;
        strings expect;
    } cases[] = {
        {{}, q("@"), {}},                      // "$@" without parameters: none
        {{}, q("*"), {""}},                    // "$*" without parameters: one empty field
        {{}, ex("@"), {}},
        {{}, "x" + q("@") + "y", {"xy"}},
        {{"a b", "", "c"}, q("@"), {"a b", "", "c"}},
        {{"a b", "", "c"}, "<" + q("@") + ">", {"<a b", "", "c>"}},
        {{"a b", "", "c"}, q("*"), {"a b  c"}},
        {{"a b", "", "c"}, ex("@"), {"a", "b", "c"}},
        {{"a b", "", "c"}, ex("*"), {"a", "b", "c"}},
        {{"a", "b"}, "x" + ex("@") + "y", {"xa", "by"}},
        {{"1", "2"}, q("#"), {"2"}},
    };
    for (auto &c : cases) {
        positional(c.params);
        EXPECT_EQ(fields({c.word}), c.expect) << c.word;
    }
    positional({"a", "b"});
    g->ifs = const_cast<char *>(":");
    EXPECT_EQ(fields({q("*")}), (strings{"a:b"}));
    g->ifs = const_cast<char *>("");
    EXPECT_EQ(fields({q("*")}), (strings{"ab"}));
    EXPECT_EQ(fields({ex("*")}), (strings{"a", "b"}));
    g->ifs = nullptr;
    // Single-word mode joins "$@" like "$*".
    EXPECT_EQ(one(q("@")), "a b");
    EXPECT_EQ(one(ex("@")), "a b");
}

TEST_F(ShellExpand, ManyFieldsGrowTheTable)
{
    strings many;
    for (int i = 0; i < 70; i++)
        many.push_back("p" + std::to_string(i));
    positional(many);
    EXPECT_EQ(fields({q("@"), "end"}), [&] { strings s = many; s.push_back("end"); return s; }());
    std::vector<std::string> words;
    for (int i = 0; i < 40; i++)
        words.push_back("w" + std::to_string(i));
    EXPECT_EQ(fields(words), words);
}

TEST_F(ShellExpand, SpecialParameters)
{
    g->last_status = 3;
    positional({"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven"});
    EXPECT_EQ(fields({ex("?")}), (strings{"3"}));
    EXPECT_EQ(fields({ex("$")}), (strings{"4242"}));
    EXPECT_EQ(fields({q("!")}), (strings{""}));
    g->last_background_pid = 77;
    EXPECT_EQ(fields({ex("!")}), (strings{"77"}));
    EXPECT_EQ(fields({ex("1") + "0"}), (strings{"one0"}));  // $10 is $1 then 0
    EXPECT_EQ(fields({ex("11")}), (strings{"eleven"}));      // ${11}
    EXPECT_EQ(fields({q("12")}), (strings{""}));
    EXPECT_EQ(fields({ex("0")}), (strings{"sh"}));
}

TEST_F(ShellExpand, StoredEscapesBecomeTheInputBytes)
{
    set("v", "\x03z");
    EXPECT_EQ(one("a\x04\x01" "b\x04\x02" "c"), "a\x03" "b\x04" "c");
    EXPECT_EQ(fields({"a\x04\x01" + q("v")}), (strings{"a\x03\x03z"}));
}

// A word without its closing marker ends at its terminating zero, never past it.
TEST_F(ShellExpand, DamagedWordsEndAtTheirEnd)
{
    set("v", "abc");
    struct {
        const char *word;
        const char *expect;
    } cases[] = {
        {"\x03", ""}, {"\x03v", "abc"}, {"x\x03\x80", "x"}, {"a\x03#", "a0"}, {"\x03v:1", "bc"},
        {"\x03v/a", "bc"}, {"\x03v\\b", "ac"}, {"\x03+1+", "-1"}, {"\x04", "\x04"}, {"\x03{", ""},
        {"\x03\xff\x03z", "z"},
    };
    fd_capture err(2);
    for (auto &c : cases) {
        EXPECT_EQ(one(c.word), c.expect) << c.word;
        // As fields: at most one, and the same text.
        strings f = fields({c.word}, 0x80);
        EXPECT_EQ(f, strings{c.expect}) << c.word;
    }
    EXPECT_EQ(err.finish(), "sh: arithmetic syntax error\nsh: arithmetic syntax error\n");
}

// ---------------------------------------------------------------------------------------------
// ${...} operators

TEST_F(ShellExpand, DefaultAssignAlternative)
{
    set("e", "");
    set("v", "val");
    struct {
        std::string body;
        std::string expect;
    } cases[] = {
        {"u-def", "def"}, {"e-def", ""}, {"v-def", "val"},
        {"u:-def", "def"}, {"e:-def", "def"}, {"v:-def", "val"},
        {"u+alt", ""}, {"e+alt", "alt"}, {"v+alt", "alt"},
        {"u:+alt", ""}, {"e:+alt", ""}, {"v:+alt", "alt"},
        {"u-\"a b\"", "a b"},      // an operand's quotes quote and are removed
        {"u-\"$v\"x", "valx"},
        {"u-'x'", "'x'"},
        {"u-a\\$b", "a$b"},
        {"u-" + std::string("$v"), "val"},
        {"#v", "3"}, {"#u", "0"}, {"#e", "0"},
    };
    for (auto &c : cases)
        EXPECT_EQ(one(q(c.body)), c.expect) << c.body;
    // Unquoted, the operand's unquoted part splits and its quoted part does not.
    EXPECT_EQ(fields({ex("u-\"a b\"")}), (strings{"a b"}));
    EXPECT_EQ(fields({ex("u-a  \"b  c\"")}), (strings{"a", "b  c"}));
    EXPECT_EQ(one(q("n1=set")), "set");
    EXPECT_EQ(value("n1"), "set");
    EXPECT_EQ(one(q("e:=full")), "full");
    EXPECT_EQ(value("e"), "full");
    EXPECT_EQ(one(q("v=other")), "val");
    EXPECT_EQ(value("v"), "val");
}

TEST_F(ShellExpand, ParameterErrors)
{
    fd_capture err(2);
    EXPECT_EQ(one(q("u?")), "");
    EXPECT_EQ(one(q("u:?custom text")), "");
    EXPECT_EQ(one(q("1=x")), "");
    EXPECT_EQ(one(q("v:1\x03-1")), "");
    EXPECT_EQ(err.finish(), "sh: u: parameter null or not set\n"
                            "sh: u: custom text\n"
                            "sh: $1: cannot assign in this way\n"
                            "sh: malformed ${v:...}\n");
    // In a script each of them ends the shell.
    fd_capture quiet(2);
    EXPECT_TRUE(fatal_in_script([&] { one(q("u?")); }));
    EXPECT_TRUE(fatal_in_script([&] { one(q("1=x")); }));
    EXPECT_TRUE(fatal_in_script([&] { one(q("v:0\x03-2")); }));
    EXPECT_TRUE(fatal_in_script([&] { one(ex("+1/0")); }));
    EXPECT_FALSE(fatal_in_script([&] { one(q("u-fine")); }));
    quiet.finish();
}

TEST_F(ShellExpand, PrefixAndSuffixRemoval)
{
    set("p", "a/b/c");
    set("star", "x*y");
    set("pat", "*/");
    set("bs", "\\abc");
    struct {
        std::string body;
        std::string expect;
    } cases[] = {
        {"p#*/", "b/c"}, {"p##*/", "c"}, {"p%/*", "a/b"}, {"p%%/*", "a"},
        {"p#x", "a/b/c"}, {"p%x", "a/b/c"}, {"p#", "a/b/c"}, {"p##*", ""}, {"p%%*", ""},
        {"p#a", "/b/c"}, {"p%c", "a/b/"}, {"p#?", "/b/c"}, {"p#[ab]/", "b/c"},
        {"p#$pat", "b/c"}, {"p##$pat", "c"},
        {"u#a", ""},
        // A backslash or quotes make a wildcard literal.
        {"star#x\\*", "y"},
        {"star%\\*y", "x"},
        {"star#\"x*\"", "y"},
        // Elsewhere a backslash stands for itself.
        {"bs#\\\\", "abc"}, {"bs#\\\\a", "bc"}, {"bs#?a", "bc"},
        // Quotes are removed from the pattern.
        {"star#\"x\"", "*y"},
    };
    for (auto &c : cases)
        EXPECT_EQ(one(q(c.body)), c.expect) << c.body;
}

TEST_F(ShellExpand, Replacement)
{
    set("v", "abcabc");
    set("s", "abc");
    set("r", "R");
    struct {
        std::string body;
        std::string expect;
    } cases[] = {
        {"v/b\x03X\x03", "aXcabc"},
        {"v\\b\x03X\x03", "aXcaXc"},
        {"v/b\x03\x03", "acabc"},
        {"v\\bc\x03\x03", "aa"},
        {"v/x\x03X\x03", "abcabc"},
        {"v\\?\x03.\x03", "......"},
        {"v\\a*\x03X\x03", "X"},
        {"v/c*a\x03-\x03", "ab-bc"},
        {"s\\*\x03x\x03", "x"},         // never repeats at one place
        {"s\\\x03x\x03", "abc"},        // an empty pattern replaces nothing
        {"s/[ac]\x03$r\x03", "Rbc"},
        {"s\\[ac]\x03$r\x03", "RbR"},
        {"u\\a\x03x\x03", ""},
        {"s/\\b\x03" "B\x03", "aBc"},       // backslashes reach the matcher
    };
    for (auto &c : cases)
        EXPECT_EQ(one(q(c.body)), c.expect) << c.body;
}

TEST_F(ShellExpand, Substring)
{
    set("v", "abcdef");
    set("two", "2");
    struct {
        std::string body;
        std::string expect;
    } cases[] = {
        {"v:1\x03" "2", "bc"}, {"v:4\x03" "999999999", "ef"}, {"v:9\x03" "999999999", ""},
        {"v:0\x03" "0", ""}, {"v: -3\x03" "2", "ab"}, {"v:two\x03two", "cd"},
        {"v:1+1\x03" "1*3", "cde"}, {"u:0\x03" "3", ""}, {"v:5\x03" "9", "f"},
    };
    for (auto &c : cases)
        EXPECT_EQ(one(q(c.body)), c.expect) << c.body;
    EXPECT_EQ(fields({q("u:0\x03" "1")}), (strings{""}));
}

// ---------------------------------------------------------------------------------------------
// Brace and pathname expansion

class ShellGlob : public ShellExpand {
protected:
    char dir[64] = "/tmp/kv_expand_XXXXXX";
    int saved_cwd = -1;
    void SetUp() override
    {
        ShellExpand::SetUp();
        ASSERT_TRUE(mkdtemp(dir));
        saved_cwd = open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(chdir(dir), 0);
        for (const char *name : {"a.c", "b.c", "c.h", ".hidden.c", "x*y", "{a,b}"})
            close(open(name, O_CREAT | O_WRONLY, 0644));
        mkdir("sub", 0755);
        close(open("sub/z.c", O_CREAT | O_WRONLY, 0644));
    }
    void TearDown() override
    {
        for (const char *name : {"a.c", "b.c", "c.h", ".hidden.c", "x*y", "{a,b}", "sub/z.c"})
            unlink(name);
        rmdir("sub");
        EXPECT_EQ(fchdir(saved_cwd), 0);
        close(saved_cwd);
        rmdir(dir);
        ShellExpand::TearDown();
    }
};

TEST_F(ShellGlob, BracesAndPathnames)
{
    set("pat", "*.c");
    set("br", "{a,b}");
    struct {
        std::string word;
        strings expect;
    } cases[] = {
        {"x{a,b}y", {"xay", "xby"}},
        {"{a}", {"{a}"}},
        {"{}", {"{}"}},
        {"{a,b", {"{a,b"}},
        {"{a,b{c,d}}e", {"ae", "bce", "bde"}},
        {"{a,}x", {"ax", "x"}},
        {"{x}{1,2}", {"{x}1", "{x}2"}},
        {"*.c", {"a.c", "b.c"}},
        {"*.[ch]", {"a.c", "b.c", "c.h"}},
        {"{*.c,*.h}", {"a.c", "b.c", "c.h"}},
        {"sub/*", {"sub/z.c"}},
        {"*.none", {"*.none"}},
        {"\\*.c", {"*.c"}},
        {"x\\*y", {"x*y"}},
        {ex("pat"), {"a.c", "b.c"}},
        {q("pat"), {"*.c"}},
        {ex("br"), {"{a,b}"}},   // a brace pattern inside a value is not expanded
        {"?.c", {"a.c", "b.c"}},
        {"[!a].c", {"b.c"}},
    };
    for (auto &c : cases)
        EXPECT_EQ(fields({c.word}), c.expect) << c.word;
    // "[[" words: one field each, no pathname expansion, backslashes removed.
    EXPECT_EQ(fields({"*.c", "\\*", ex("pat")}, 0x80), (strings{"*.c", "*", "*.c"}));
}

// ---------------------------------------------------------------------------------------------
// Single-string forms: assignments, case patterns and words, raw texts

TEST_F(ShellExpand, CasePatternsKeepUnquotedPatternCharacters)
{
    set("p", "a*");
    set("b", "x\\y");
    // Quoted text and quoted expansions are literal; an unquoted expansion stays a pattern.
    EXPECT_EQ(one(ex("p"), 0), "a*");
    EXPECT_EQ(one(q("p"), 0), "a\\*");
    EXPECT_EQ(one("\\*" + ex("p"), 0), "\\*a*");
    EXPECT_EQ(one(q("b"), 0), "x\\\\y");
    // As assignments and case words they are plain text.
    EXPECT_EQ(one(ex("p")), "a*");
    EXPECT_EQ(one(ex("b")), "x\\y");
    EXPECT_EQ(one(q("b")), "x\\y");
    EXPECT_EQ(one("a\\*b"), "a*b");
    EXPECT_EQ(one("plain"), "plain");
    positional({"x y", "z"});
    std::string w1 = "c" + ex("p");
    std::string w2 = q("@");
    char *words[] = {w1.data(), w2.data(), nullptr};
    char *joined = shell_expand_joined(words);
    EXPECT_STREQ(joined, "ca* x y z");
    free(joined);
}

TEST_F(ShellExpand, RawText)
{
    set("v", "val");
    EXPECT_EQ(shell_expand_text("no expansion here", 1, 1), nullptr);
    struct {
        const char *text;
        int process;
        const char *expect;
    } cases[] = {
        {"a $v b", 1, "a val b"},
        {"\\$v", 1, "$v"},
        {"\\$v", 0, "\\val"},
        {"a\\b", 1, "a\\b"},
        {"\"$v\"", 1, "\"val\""},
        {"$((1+2))", 1, "3"},
        {"x\x04\x01y", 1, "x\x03y"},
    };
    for (auto &c : cases) {
        char *s = shell_expand_text(c.text, c.process, 1);
        ASSERT_NE(s, nullptr) << c.text;
        EXPECT_STREQ(s, c.expect) << c.text;
        free(s);
    }
}

// ---------------------------------------------------------------------------------------------
// Arithmetic

std::map<std::string, std::string> arith_vars;
const char *arith_lookup(const char *name)
{
    auto it = arith_vars.find(name);
    return it == arith_vars.end() ? nullptr : it->second.c_str();
}
void arith_assign(const char *name, const char *value) { arith_vars[name] = value; }

struct arith_result {
    long value;
    std::string error;
};
arith_result arith(const char *text)
{
    shell_arith_context c = {};
    c.lookup = arith_lookup;
    c.assign = arith_assign;
    long v = shell_arith(&c, text);
    return {v, c.error ? c.error : ""};
}

constexpr bool wide = sizeof(long) == 8;

// Operators are tried column by column of their table: "||" before "|", "<=" before "<".
TEST(ShellArith, Values)
{
    arith_vars = {{"x", "0"}, {"five", "5"}, {"expr", "2+3"}, {"empty", ""}};
    struct {
        const char *text;
        long expect;
    } cases[] = {
        {"", 0}, {"   ", 0}, {"1+2*3", 7}, {"(1+2)*3", 9}, {"7/2", 3}, {"-7/2", -3}, {"-7%3", -1},
        {"0x10 + 010", 24}, {"0X1f", 31}, {"2**10", 1024}, {"0**0", 1}, {"2**3**2", 512},
        {"-2**2", 4}, {"!0", 1}, {"!5", 0}, {"~0", -1}, {"1<2", 1}, {"2<=1", 0}, {"3>=3", 1},
        {"1==1", 1}, {"1!=1", 0}, {"6&3", 2}, {"6|3", 7}, {"6^3", 5}, {"1<<4", 16}, {"-16>>2", -4},
        {"5 > 3 && 2", 1}, {"0 || 0", 0}, {"1,2,3", 3}, {"five*2", 10}, {"expr*2", 10},
        {"unset_name+1", 1}, {"empty+1", 1}, {"+5", 5}, {"- -5", 5}, {"1 ? 2 : 3", 2},
        {"0 ? 2 : 3", 3}, {"1?0?4:5:6", 5}, {"0?1:0?2:3", 3}, {"1?2:0?3:4", 2},
        {"x ? 10/x : 0", 0}, {"x && 1/x", 0}, {"!x || 1/x", 1}, {"1 - 1 - 1", -1},
        {"2*3+4*5", 26}, {"10-2-3", 5}, {"100/10/2", 5}, {" ( 4 ) ", 4},
        {"1 <= 2 == 1", 1}, {"1 | 2 ^ 3 & 4", 3},
    };
    for (auto &c : cases) {
        arith_result r = arith(c.text);
        EXPECT_EQ(r.error, "") << c.text;
        EXPECT_EQ(r.value, c.expect) << c.text;
    }
}

TEST(ShellArith, PlatformWidthAndWrapping)
{
    arith_vars.clear();
    EXPECT_EQ(arith("4294967295").value, wide ? 4294967295L : -1L);
    EXPECT_EQ(arith("18446744073709551616").value, 0);  // beyond unsigned long: 0
    EXPECT_EQ(arith(wide ? "99999999999999999999" : "4294967296").value, 0);
    std::string max = std::to_string(LONG_MAX);
    std::string min = "(-" + max + "-1)";
    EXPECT_EQ(arith((max + "+1").c_str()).value, LONG_MIN);
    EXPECT_EQ(arith((min + "-1").c_str()).value, LONG_MAX);
    EXPECT_EQ(arith((max + "*2").c_str()).value, -2);
    EXPECT_EQ(arith((min + "/-1").c_str()).value, LONG_MIN);
    EXPECT_EQ(arith((min + "%-1").c_str()).value, 0);
    EXPECT_EQ(arith(("-" + min).c_str()).value, LONG_MIN);
    EXPECT_EQ(arith("1<<(8*8)").value, wide ? 1 : 1);  // shift counts modulo the width
    EXPECT_EQ(arith(wide ? "1<<65" : "1<<33").value, 2);
    EXPECT_EQ(arith(wide ? "1<<63" : "1<<31").value, LONG_MIN);
    EXPECT_EQ(arith(wide ? "-1>>64" : "-1>>32").value, -1);
    EXPECT_EQ(arith("3**40").value, static_cast<long>(12157665459056928801ULL));
    EXPECT_EQ(arith("2**100").value, 0);
    EXPECT_EQ(arith("(-1)**999999999999").value, wide ? -1 : 1);
    arith_vars["m"] = max;
    EXPECT_EQ(arith("m++").value, LONG_MAX);
    EXPECT_EQ(arith_vars["m"], std::to_string(LONG_MIN));
    EXPECT_EQ(arith("m--").value, LONG_MIN);
    EXPECT_EQ(arith_vars["m"], max);
}

TEST(ShellArith, Assignments)
{
    arith_vars = {{"a", "1"}};
    struct {
        const char *text;
        long expect;
        const char *var;
        const char *after;
    } cases[] = {
        {"a=5, a+1", 6, "a", "5"}, {"a+=2", 7, "a", "7"}, {"a-=10", -3, "a", "-3"},
        {"a*=-2", 6, "a", "6"}, {"a/=4", 1, "a", "1"}, {"a%=1", 0, "a", "0"}, {"a|=12", 12, "a", "12"},
        {"a&=4", 4, "a", "4"}, {"a^=5", 1, "a", "1"}, {"a<<=3", 8, "a", "8"}, {"a>>=2", 2, "a", "2"},
        {"a++", 2, "a", "3"}, {"a--", 3, "a", "2"}, {"++a", 3, "a", "3"}, {"--a", 2, "a", "2"},
        {"b=c=4", 4, "c", "4"}, {"b", 4, "b", "4"}, {"a++ + 1", 3, "a", "3"}, {"a+++a", 7, "a", "4"},
        {"0 && (a=9)", 0, "a", "4"}, {"1 || (a=9)", 1, "a", "4"}, {"1 ? 5 : (a=9)", 5, "a", "4"},
        {"0 ? (a=9) : 6", 6, "a", "4"}, {"0 && a++", 0, "a", "4"}, {"1 && (a=9)", 1, "a", "9"},
    };
    for (auto &c : cases) {
        arith_result r = arith(c.text);
        EXPECT_EQ(r.error, "") << c.text;
        EXPECT_EQ(r.value, c.expect) << c.text;
        EXPECT_EQ(arith_vars[c.var], c.after) << c.text;
    }
}

TEST(ShellArith, Errors)
{
    arith_vars = {{"x", "x"}, {"y", "z+1"}, {"z", "y"}, {"zero", "0"}, {"bad", "1+"}};
    struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"7/0", "divide by zero"}, {"7%0", "divide by zero"}, {"zero/=0", "divide by zero"},
        {"zero%=0", "divide by zero"}, {"2**-1", "exponent less than 0"},
        {"x", "expression recursion loop detected"}, {"y+1", "expression recursion loop detected"},
        {"1 ? 2", "malformed ?: operator"}, {"1 : 2", "malformed ?: operator"},
        {"1 +", "arithmetic syntax error"}, {"(1", "arithmetic syntax error"}, {"1)", "arithmetic syntax error"},
        {"1 2", "arithmetic syntax error"}, {"5=3", "arithmetic syntax error"}, {"5++", "arithmetic syntax error"},
        {"++5", "arithmetic syntax error"}, {"$", "arithmetic syntax error"}, {"a b", "arithmetic syntax error"},
        {"bad", "arithmetic syntax error"}, {"0 && (1 +)", "arithmetic syntax error"},
        {"09", "arithmetic syntax error"},
    };
    for (auto &c : cases) {
        arith_result r = arith(c.text);
        EXPECT_EQ(r.error, c.error) << c.text;
        EXPECT_EQ(r.value, -1) << c.text;
    }
    // The side not taken is parsed but neither assigns nor fails.
    EXPECT_EQ(arith("zero && 1/0").error, "");
    EXPECT_EQ(arith("1 || 2**-1").error, "");
    EXPECT_EQ(arith("0 ? x : 1").error, "");
}

TEST(ShellArith, DeepNestingIsAnErrorNotACrash)
{
    arith_vars.clear();
    std::string deep(200000, '(');
    deep += "1";
    deep += std::string(200000, ')');
    EXPECT_EQ(arith(deep.c_str()).error, "arithmetic syntax error");
    std::string minus;
    for (int i = 0; i < 100000; i++)
        minus += "- ";
    minus += "1";
    EXPECT_EQ(arith(minus.c_str()).error, "arithmetic syntax error");
    std::string nested(50, '(');
    nested += "2";
    nested += std::string(50, ')');
    EXPECT_EQ(arith(nested.c_str()).value, 2);
    // A long chain of variables is cut off too.
    for (int i = 0; i < 5000; i++)
        arith_vars["v" + std::to_string(i)] = "v" + std::to_string(i + 1);
    EXPECT_EQ(arith("v0").error, "expression recursion loop detected");
}

TEST_F(ShellExpand, ArithmeticThroughTheShell)
{
    // A variable whose text assigns the variable itself, then reads on.
    set("self", "(self=5)+n");
    set("n", "1");
    EXPECT_EQ(one(ex("+self")), "6");
    EXPECT_EQ(value("self"), "5");
    set("n", "6");
    EXPECT_EQ(one(ex("+n*7")), "42");
    EXPECT_EQ(one(ex("+$n+1")), "7");
    EXPECT_EQ(one(ex("+k=3")), "3");
    EXPECT_EQ(value("k"), "3");
    EXPECT_EQ(fields({ex("+1-2") + "x"}), (strings{"-1x"}));
    fd_capture err(2);
    EXPECT_EQ(one(ex("+1/0")), "-1");  // reported; the value is still appended
    EXPECT_EQ(err.finish(), "sh: divide by zero\n");
}

// ---------------------------------------------------------------------------------------------
// $RANDOM

TEST_F(ShellExpand, RandomFollowsItsGenerators)
{
    g->random_shift = 0x80000001u;
    g->random_lcg = 7;
    uint32_t shift = 0x80000001u, lcg = 7;
    for (int i = 0; i < 100; i++) {
        lcg = lcg * 1664525u + 1013904223u;
        bool top = shift & 0x80000000u;
        shift <<= 1;
        if (top)
            shift ^= 0x8000000Bu;
        EXPECT_EQ(shell_random_next(), (shift - lcg) & 0x7FFFu);
    }
    // A cleared state reseeds: values stay in range and the register is set again.
    g->random_shift = 0;
    for (int i = 0; i < 1000; i++)
        EXPECT_LE(shell_random_next(), 32767u);
    EXPECT_NE(g->random_shift, 0u);
    unsigned a = static_cast<unsigned>(atoi(one(ex("RANDOM")).c_str()));
    EXPECT_LE(a, 32767u);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Words as the parser encodes them

class ShellExpandParsed : public ShellExpand {
protected:
    // The fields of the first command of a parsed line.
    std::vector<std::string> line(const char *text, int flags = 0x03)
    {
        shell_input_source source;
        shell_string_source_init(&source, text);
        shell_pipe *list = shell_parse_input(&source, 0);
        std::vector<std::string> result;
        if (!list || list == SHELL_PARSE_ERROR)
            return {"<parse error>"};
        char **out = shell_expand_words(list->commands[0].argv, flags);
        for (char **p = out; *p; p++)
            result.push_back(*p);
        free(out);
        shell_free_pipe_list(list);
        return result;
    }
};

TEST_F(ShellExpandParsed, ParsedWordsExpand)
{
    set("v", "a b");
    set("s", "x*y");
    set("e", "");
    positional({"1 2", "3"});
    struct {
        const char *text;
        strings expect;
    } cases[] = {
        {"echo \"$v\" $v '$v' \\$v", {"echo", "a b", "a", "b", "$v", "$v"}},
        {"echo \"\" '' x\"\" $e \"$e\"", {"echo", "", "", "x", ""}},
        {"echo \"$@\" $# \"$*\"", {"echo", "1 2", "3", "2", "1 2 3"}},
        {"echo ${u:-\"a b\"} \"${u:-\"a b\"}\"", {"echo", "a b", "a b"}},
        {"echo ${s/\\*/-} \"${s//[xy]/.}\" \"${s:1:1}\" \"${s:1}\"", {"echo", "x-y", ".*.", "*", "*y"}},
        {"echo \"${s#x\\*}\" ${#s} \"${s%%\\**}\" ${s%%\\**}", {"echo", "y", "3", "x", "x"}},
        {"echo $((1+2)) \"$((3*4))\" $((v=7)) $v", {"echo", "3", "12", "7", "7"}},
        {"echo a{b,c}d '{x,y}' \"{p,q}\" \\{m,n}", {"echo", "abd", "acd", "{x,y}", "{p,q}", "{m,n}"}},
        {"echo \"a\\\"b\" 'c\\d' e\\\\f", {"echo", "a\"b", "c\\d", "e\\f"}},
        {"[[ \"$s\" = x* ]]", {"[[", "x*y", "=", "x*", "]]"}},
    };
    for (auto &c : cases)
        EXPECT_EQ(line(c.text, strncmp(c.text, "[[", 2) ? 0x03 : 0x80), c.expect) << c.text;
}

TEST_F(ShellExpandParsed, StoredInputBytesComeBack)
{
    set("v", "z");
    EXPECT_EQ(line("echo a\x03" "b \"c\x03$v\" 'd\x04'"), (strings{"echo", "a\x03" "b", "c\x03z", "d\x04"}));
    EXPECT_EQ(line("echo ${u:-\x03}"), (strings{"echo", "\x03"}));
}

}  // namespace
