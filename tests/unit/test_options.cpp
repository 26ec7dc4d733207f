/*
 * Runs tables of argument lists through the option parser and compares the returned bit mask, the
 * operands left over and the values stored for options. A row becomes a writable argument vector;
 * its rules and long names go into global variables, which the parser reads and sets back to null
 * within one call. The operand check depends on optind, so it has to come before another parse.
 * Rows that must fail run twice: in the test process with '!' before the option string, where the
 * call returns -1, and in a child without it, where usage is shown and the process exits.
 */
#include "support/options.h"
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/strings.h"

#include <gtest/gtest.h>
#include <getopt.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

// A fresh, writable argv per call; frees what the parser put into it.
struct fresh_argv {
    // Owns the text that argv points into, so it must not grow or be reassigned once the
    // constructor has taken the pointers.
    std::vector<std::string> storage;
    std::vector<char *> argv;
    // The pointers as first handed out. The destructor compares addresses and not positions,
    // because the parser may reorder argv.
    std::set<char *> originals;

    // The program name goes in before any pointer is taken: inserting at the front moves the
    // strings, and a short string keeps its characters inside the object, so earlier pointers
    // would dangle.
    explicit fresh_argv(const std::vector<std::string> &args) : storage(args)
    {
        storage.insert(storage.begin(), "true");
        for (auto &s : storage) {
            argv.push_back(s.data());
            originals.insert(s.data());
        }
        // The closing null that argument vectors end with; argc() subtracts one to leave it out.
        argv.push_back(nullptr);
    }
    ~fresh_argv()
    {
        // A pointer that was not there at the start is a heap string the parser put in, such as
        // "-xv" in place of "xv", and is freed here. The others belong to storage.
        for (char *p : argv)
            if (p && !originals.count(p))
                free(p);
    }
    char **get() { return argv.data(); }
    int argc() const { return static_cast<int>(argv.size()) - 1; }
    // Shows the words from optind to the end, each in brackets so that an empty word stays visible
    // as "[]". For foo -a bar -b the parser moves the operands behind the options and leaves
    // optind at 3, which gives "[foo][bar]".
    std::string operands() const
    {
        std::string out;
        for (int i = optind; i < argc(); i++)
            out += "[" + std::string(argv[i]) + "]";
        return out;
    }
};

// Up to four destinations; each case says what kind each one is.
struct destination_slot {
    // The starting values double as the expected result for an option that was not given: "(null)"
    // for text, "0" for a number and "" for a list.
    char *text = nullptr;
    int number = 0;
    list_node *list = nullptr;
};

// The address loses its type here, so the kind letter has to agree with what the option string and
// the rules make the parser store. A letter other than t, n or l gives null.
void *slot_pointer(destination_slot &slot, char kind)
{
    switch (kind) {
    case 't': return &slot.text;
    case 'n': return &slot.number;
    case 'l': return &slot.list;
    }
    return nullptr;
}

// Turns a slot into text so that one string comparison serves all kinds. A list prints in link
// order with commas, as in "x,y,z", which makes the order of the items part of the check.
std::string render_slot(const destination_slot &slot, char kind)
{
    switch (kind) {
    case 't': return slot.text ? slot.text : "(null)";
    case 'n': return std::to_string(slot.number);
    case 'l': {
        std::string out;
        for (list_node *n = slot.list; n; n = n->next)
            out += (out.empty() ? "" : ",") + std::string(static_cast<char *>(n->data));
        return out;
    }
    }
    return "";
}

struct option_call {
    const char *option_string;
    // Groups are separated by colons and null means no rules. In "-1:?2" the first group asks for
    // at least one operand and the second allows at most two.
    const char *rules;
    // Each entry is a name, a NUL, a byte for the argument (0 none, 1 required, 2 optional) and a
    // byte for the value. A value that is an option letter makes the name an alias of that letter.
    // Other values take the next free bits: after "ab:" color gets 0x4 and verbose 0x8, so both
    // together with -b give 0xe.
    const char *long_list;
    std::vector<std::string> args;
    // The order is that of the options with an argument, long-only ones after the letters,
    // followed by the counters in rule order. With "e:f:n" and "e::f::nn" the slots are the list
    // of e, the list of f and the counter of n, hence "lln".
    const char *kinds;  // one letter per destination: t text, n number/counter, l list
};

// Sets both globals right before the call, even when they are null, so nothing from an earlier row
// can leak into this one. The caller's slots receive the values and must outlive the checks.
uint32_t run_call(const option_call &c, fresh_argv &av, destination_slot (&slots)[4])
{
    const char *k = c.kinds;
    size_t nk = strlen(k);
    option_rules = c.rules;
    long_options_list = c.long_list;
    // Destinations beyond the length of kinds are passed as null. For "lln" the call gets the list
    // of slot 0, the list of slot 1, the number of slot 2 and a null.
    return parse_options(av.get(), c.option_string,
                         nk > 0 ? slot_pointer(slots[0], k[0]) : nullptr,
                         nk > 1 ? slot_pointer(slots[1], k[1]) : nullptr,
                         nk > 2 ? slot_pointer(slots[2], k[2]) : nullptr,
                         nk > 3 ? slot_pointer(slots[3], k[3]) : nullptr);
}

// Runs over all four slots whatever their kinds; a slot that was not used as a list still holds
// the null it began with.
void free_lists(destination_slot (&slots)[4])
{
    for (auto &s : slots)
        list_free_all(s.list, nullptr);
}

struct good_case {
    const char *title;
    option_call call;
    // Letters take bits from the lowest up in the order of the option string, and colons do not
    // count. In "ab:c" a is 0x1, b is 0x2 and c is 0x4, so -ca gives 0x5.
    uint32_t result;
    std::string operands;
    // Only as many slots as there are entries here are compared, and each entry uses the kind
    // letter at the same index, so this must not be longer than kinds.
    std::vector<std::string> destinations;
};

// The small letters fill bits 0 to 25 and A to F bits 26 to 31, which is why -F together with -a
// yields 0x80000001.
const char thirty_two[] = "abcdefghijklmnopqrstuvwxyzABCDEFG";  // 33 letters: G gets no bit

// Several rows come in pairs that differ only in order. With "a-b", -b -a leaves 0x1 because a
// clears the b already set, while -a -b leaves 0x3. With "bc:ab", -a brings in b and c for 0x7,
// but "ab:bc" gives 0x3, since the mask of b had not yet gained c when it was copied. In the last
// row -v sets 0x200, S clears it again and q adds 0x100, leaving 0x102.
const good_case good_cases[] = {
    {"argument and operand", {"ab:c", nullptr, nullptr, {"-a", "-b", "X", "foo"}, "t"}, 0x3, "[foo]", {"X"}},
    {"attached argument", {"ab:c", nullptr, nullptr, {"-bX"}, "t"}, 0x2, "", {"X"}},
    {"combined letters", {"ab:c", nullptr, nullptr, {"-ca"}, "t"}, 0x5, "", {"(null)"}},
    {"combined with argument", {"ab:c", nullptr, nullptr, {"-abY", "z"}, "t"}, 0x3, "[z]", {"Y"}},
    {"last argument wins", {"b:", nullptr, nullptr, {"-b1", "-b", "2"}, "t"}, 0x1, "", {"2"}},
    {"operands permuted to the end", {"ab", nullptr, nullptr, {"foo", "-a", "bar", "-b"}, ""}, 0x3, "[foo][bar]", {}},
    {"double dash ends options", {"ab", nullptr, nullptr, {"-a", "--", "-b"}, ""}, 0x1, "[-b]", {}},
    {"lone dash is an operand", {"a", nullptr, nullptr, {"-", "-a"}, ""}, 0x1, "[-]", {}},
    {"plus stops at first operand", {"+ab", nullptr, nullptr, {"-a", "foo", "-b"}, ""}, 0x1, "[foo][-b]", {}},
    {"bang does not change success", {"!ab", nullptr, nullptr, {"-b"}, ""}, 0x2, "", {}},
    {"bang then plus", {"!+ab", nullptr, nullptr, {"-b", "x", "-a"}, ""}, 0x2, "[x][-a]", {}},
    {"optional argument attached", {"o::a", nullptr, nullptr, {"-ofoo", "-a"}, "t"}, 0x3, "", {"foo"}},
    {"optional argument not taken from next word", {"o::a", nullptr, nullptr, {"-o", "foo"}, "t"}, 0x1, "[foo]", {"(null)"}},
    {"at most one operand", {"a", "?1", nullptr, {"x"}, ""}, 0x0, "[x]", {}},
    {"at least one operand", {"a", "-1", nullptr, {"x", "y"}, ""}, 0x0, "[x][y]", {}},
    {"one or two operands", {"a", "-1:?2", nullptr, {"x", "y"}, ""}, 0x0, "[x][y]", {}},
    {"exactly two operands", {"a", "=2", nullptr, {"x", "-a", "y"}, ""}, 0x1, "[x][y]", {}},
    {"question mark alone", {"a", "?a--a", nullptr, {"-a"}, ""}, 0x1, "", {}},
    {"first argument as options", {"xvf:", "--", nullptr, {"xvf", "file"}, "t"}, 0x7, "", {"file"}},
    {"first argument already dashed", {"xvf:", "--", nullptr, {"-xvf", "file"}, "t"}, 0x7, "", {"file"}},
    {"empty first argument left alone", {"xvf:", "--", nullptr, {"", "-v"}, "t"}, 0x2, "[]", {"(null)"}},
    {"only the first argument dashed", {"xvf:", "--", nullptr, {"v", "x"}, "t"}, 0x2, "[x]", {"(null)"}},
    {"every argument dashed", {"ab", "-", nullptr, {"a", "b", ""}, ""}, 0x3, "[]", {}},
    {"dash group followed by another", {"ab", "-a-b", nullptr, {"b", "a"}, ""}, 0x1, "", {}},
    {"mutual exclusion, one given twice", {"ab", "a--b:b--a", nullptr, {"-a", "-a"}, ""}, 0x1, "", {}},
    {"given once with x--x", {"x", "x--x", nullptr, {"-x"}, ""}, 0x1, "", {}},
    {"switch-off acts on result so far: b then a", {"ab", "a-b", nullptr, {"-b", "-a"}, ""}, 0x1, "", {}},
    {"switch-off acts on result so far: a then b", {"ab", "a-b", nullptr, {"-a", "-b"}, ""}, 0x3, "", {}},
    {"switch-on implies", {"abc", "ab", nullptr, {"-a"}, ""}, 0x3, "", {}},
    {"implied mask copied when read", {"abc", "bc:ab", nullptr, {"-a"}, ""}, 0x7, "", {}},
    {"implied mask copied when read, other order", {"abc", "ab:bc", nullptr, {"-a"}, ""}, 0x3, "", {}},
    {"on and off toggles: a alone", {"ab", "ab-b", nullptr, {"-a"}, ""}, 0x3, "", {}},
    {"on and off toggles: b then a", {"ab", "ab-b", nullptr, {"-b", "-a"}, ""}, 0x1, "", {}},
    {"third dash back to switch-off", {"abc", "a--b-c", nullptr, {"-c", "-a"}, ""}, 0x1, "", {}},
    {"unknown rule letters ignored", {"ab", "aZb", nullptr, {"-a"}, ""}, 0x3, "", {}},
    {"requires satisfied", {"abc", "a?bc", nullptr, {"-a", "-c"}, ""}, 0x5, "", {}},
    {"requires not checked when absent", {"abc", "a?bc", nullptr, {"-b"}, ""}, 0x2, "", {}},
    {"required group one given", {"abc", "a:b", nullptr, {"-b"}, ""}, 0x2, "", {}},
    {"counter", {"vq", "vv", nullptr, {"-vvv", "-q"}, "n"}, 0x3, "", {"3"}},
    {"counters in rule order", {"tvx", "--:tt:vv", nullptr, {"-vtv", "x"}, "nn"}, 0x3, "[x]", {"1", "2"}},
    {"counter rest of group is masks", {"vq", "vvq", nullptr, {"-v"}, "n"}, 0x3, "", {"1"}},
    {"counter after argument destinations", {"e:f:n", "e::f::nn", nullptr, {"-e", "1", "-nfz", "-e2"}, "lln"},
     0x7, "", {"1,2", "z", "1"}},
    {"list in order", {"o:", "o::", nullptr, {"-o", "x", "-oy", "-o", "z"}, "l"}, 0x1, "", {"x,y,z"}},
    {"list group followed without colon", {"o:", "?2o::", nullptr, {"-o", "x", "p", "-o", "y", "q"}, "l"},
     0x1, "[p][q]", {"x,y"}},
    {"number", {"n:", "n+", nullptr, {"-n", "12"}, "n"}, 0x1, "", {"12"}},
    {"number largest", {"n:", "n+", nullptr, {"-n2147483647"}, "n"}, 0x1, "", {"2147483647"}},
    {"number absent leaves destination", {"n:a", "n+", nullptr, {"-a"}, "n"}, 0x2, "", {"0"}},
    {"preset bit without the option", {"xq", "x-", nullptr, {}, ""}, 0x1, "", {}},
    {"preset bit with another option", {"xq", "x-", nullptr, {"-q"}, ""}, 0x3, "", {}},
    {"preset then next group", {"xq", "x-:q--q", nullptr, {"-q"}, ""}, 0x3, "", {}},
    {"long alias of a letter", {"ab:", nullptr, "all\0\0a", {"--all"}, "t"}, 0x1, "", {"(null)"}},
    {"long alias shares destination", {"ab:", nullptr, "all\0\0a" "bee\0\1b", {"--bee=X"}, "t"}, 0x2, "", {"X"}},
    {"long alias argument as next word", {"ab:", nullptr, "bee\0\1b", {"--bee", "Y", "z"}, "t"}, 0x2, "[z]", {"Y"}},
    {"long name abbreviated", {"ab:", nullptr, "all\0\0a" "bee\0\1b", {"--al"}, "t"}, 0x1, "", {"(null)"}},
    {"long-only options take the next bits", {"ab:", nullptr, "color\0\2\xff" "verbose\0\0\xfe",
                                              {"--verbose", "--color=red", "-bX"}, "tt"},
     0xe, "", {"X", "red"}},
    {"long-only optional argument absent", {"a", nullptr, "color\0\2\xff", {"--color", "x"}, "t"}, 0x2, "[x]",
     {"(null)"}},
    {"long-only option in rules", {"a", "\xff--a", "color\0\0\xff", {"--color"}, ""}, 0x2, "", {}},
    {"long-only counter", {"a", "\xfe\xfe", "more\0\0\xfe", {"--more", "--more"}, "n"}, 0x2, "", {"2"}},
    {"long option double dash end", {"a", nullptr, "all\0\0a", {"--", "--all"}, ""}, 0x0, "[--all]", {}},
    {"thirty-second letter takes the top bit", {thirty_two, nullptr, nullptr, {"-F", "-a"}, ""}, 0x80000001u, "",
     {}},
    {"example: at most one, exclusions", {"ugGrn", "?1:u--g:g--u:G--u:u--G:g--G:G--g:r?ugG:n?ugG", nullptr,
                                          {"-un", "root"}, ""},
     0x11, "[root]", {}},
    {"example: preset and requires", {"KSmpxunaqv", "K:S:K--S:S--K:m?p:K?xpun:S?xaq-v", nullptr, {"-vSq"}, ""},
     0x102, "", {}},
};

// The parser talks to its callers through globals, so each test starts with both one-call inputs
// at null and gets the applet name put back afterwards.
class OptionParser : public ::testing::Test {
protected:
    const char *saved_applet = nullptr;
    void SetUp() override
    {
        saved_applet = current_applet;
        // Usage text names the current applet, and the death tests look for "Usage: true".
        current_applet = "true";
        option_rules = nullptr;
        long_options_list = nullptr;
    }
    void TearDown() override { current_applet = saved_applet; }
};

TEST_F(OptionParser, RuleLanguageTable)
{
    for (const good_case &g : good_cases) {
        SCOPED_TRACE(g.title);
        fresh_argv av(g.call.args);
        destination_slot slots[4];
        // A pattern no row expects, so a match afterwards proves that the parser stored its
        // result, even when that result is 0.
        option_flags = 0xdeadbeef;
        uint32_t result = run_call(g.call, av, slots);
        EXPECT_EQ(result, g.result);
        EXPECT_EQ(option_flags, g.result);
        EXPECT_EQ(av.operands(), g.operands);
        // Reads the slots while av is still alive, because stored text may point into its words.
        for (size_t i = 0; i < g.destinations.size(); i++)
            EXPECT_EQ(render_slot(slots[i], g.call.kinds[i]), g.destinations[i]) << "destination " << i;
        // Both inputs have to be null after every call, or the rules of one applet would apply to
        // the next parse.
        EXPECT_EQ(option_rules, nullptr);
        EXPECT_EQ(long_options_list, nullptr);
        free_lists(slots);
    }
}

// With the "--" rule the parser puts a dash before the first word. The original pointer is kept so
// that the test can tell a replaced argv entry from a string changed in place.
TEST_F(OptionParser, FirstArgumentDashingMakesNewString)
{
    fresh_argv av({"xv", "f"});
    char *before = av.get()[1];
    option_rules = "--";
    EXPECT_EQ(parse_options(av.get(), "xv"), 0x3u);
    EXPECT_NE(av.get()[1], before);
    EXPECT_STREQ(before, "xv");  // the caller's string is not modified
    EXPECT_STREQ(av.get()[1], "-xv");
}

TEST_F(OptionParser, RepeatedCallsStartAfresh)
{
    // The first call stops inside a cluster of letters; the second must not resume there.
    opterr = 0;
    fresh_argv first({"-ab", "x"});
    // Letter b is unknown here, and under '!' the call returns -1, which as an unsigned mask has
    // all bits set.
    EXPECT_EQ(parse_options(first.get(), "!a"), static_cast<uint32_t>(-1));
    opterr = 1;
    fresh_argv second({"-b", "y"});
    EXPECT_EQ(parse_options(second.get(), "ab"), 0x2u);
    EXPECT_EQ(second.operands(), "[y]");
    fresh_argv third({"-a"});
    EXPECT_EQ(parse_options(third.get(), "ab"), 0x1u);
    // Counted from the program name at index 0, so 2 is the position just after "-a" and shows
    // that scanning began again at the first word.
    EXPECT_EQ(optind, 2);
}

TEST_F(OptionParser, RulesAndLongListApplyToOneCallOnly)
{
    fresh_argv first({"x", "y"});
    option_rules = "?1";
    long_options_list = "all\0\0a";
    // Two operands break the "?1" rule, so the two null checks that follow cover the failure path;
    // the good table covers success.
    EXPECT_EQ(parse_options(first.get(), "!a"), static_cast<uint32_t>(-1));
    EXPECT_EQ(option_rules, nullptr);
    EXPECT_EQ(long_options_list, nullptr);
    // Without the rule two operands are fine, and --all is no longer known.
    fresh_argv second({"x", "y"});
    EXPECT_EQ(parse_options(second.get(), "!a"), 0u);
    // Silences getopt's own message about the unknown option. It is global, so it is set back to 1
    // before the test ends.
    opterr = 0;
    fresh_argv third({"--all"});
    EXPECT_EQ(parse_options(third.get(), "!a"), static_cast<uint32_t>(-1));
    opterr = 1;
}

// Every option error: -1 under '!' with option_flags untouched, else usage and status 1.
struct bad_case {
    const char *title;
    option_call call;  // option string without the '!'
    // Empty where the scanner accepts the words and the refusal comes later, from a rule, an
    // operand count or a letter that has no bit.
    const char *complaint;  // what the scanner prints before the usage, or ""
};

// Some failures show only after the whole scan. With "a?b:c-b", -b -a -c satisfies a at first, but
// c then clears b and the final mask fails. With "+a" and "?1", scanning stops at x, so -a counts
// as a second operand.
const bad_case bad_cases[] = {
    {"unknown option", {"ab:", nullptr, nullptr, {"-z"}, "t"}, "invalid option -- 'z'"},
    {"missing argument", {"ab:", nullptr, nullptr, {"-a", "-b"}, "t"}, "requires an argument -- 'b'"},
    {"unknown long option", {"a", nullptr, "all\0\0a", {"--nope"}, ""}, "unrecognized option '--nope'"},
    {"long option missing argument", {"a", nullptr, "color\0\1\xff", {"--color"}, "t"}, "requires an argument"},
    {"argument to a long option without one", {"a", nullptr, "all\0\0a", {"--all=1"}, ""}, "doesn't allow an argument"},
    {"letter beyond thirty-two", {thirty_two, nullptr, nullptr, {"-G"}, ""}, ""},
    {"exclusive pair", {"ab", "a--b:b--a", nullptr, {"-a", "-b"}, ""}, ""},
    {"exclusive pair other order", {"ab", "a--b:b--a", nullptr, {"-b", "-a"}, ""}, ""},
    {"exclusive through implied bit", {"abc", "ac:b--c", nullptr, {"-a", "-b"}, ""}, ""},
    {"given twice with x--x", {"x", "x--x", nullptr, {"-x", "-x"}, ""}, ""},
    {"given twice in a cluster", {"x", "x--x", nullptr, {"-xx"}, ""}, ""},
    {"preset option given", {"xq", "x-", nullptr, {"-x"}, ""}, ""},
    {"requires not met", {"abc", "a?bc", nullptr, {"-a"}, ""}, ""},
    {"requires cleared later", {"abc", "a?b:c-b", nullptr, {"-b", "-a", "-c"}, ""}, ""},
    {"required group empty", {"abc", "a:b", nullptr, {"-c"}, ""}, ""},
    {"too many operands", {"a", "?1", nullptr, {"x", "y"}, ""}, ""},
    {"no operands allowed", {"a", "?0", nullptr, {"-a", "x"}, ""}, ""},
    {"too few operands", {"a", "-1", nullptr, {"-a"}, ""}, ""},
    {"exactly two, one given", {"a", "=2", nullptr, {"x"}, ""}, ""},
    {"exactly two, three given", {"a", "=2", nullptr, {"x", "y", "z"}, ""}, ""},
    {"plus leaves options as operands", {"+a", "?1", nullptr, {"x", "-a"}, ""}, ""},
};

TEST_F(OptionParser, ErrorsReturnMinusOneUnderBang)
{
    opterr = 0;  // the complaints are checked by the death test below
    for (const bad_case &b : bad_cases) {
        SCOPED_TRACE(b.title);
        option_call call = b.call;
        // The slot in the copied call only borrows this text, so the string has to live until
        // run_call has returned.
        std::string with_bang = std::string("!") + call.option_string;
        call.option_string = with_bang.c_str();
        fresh_argv av(call.args);
        destination_slot slots[4];
        // Must still be there after the failure: a refused command line leaves the previous flags
        // alone.
        option_flags = 0x5a5a5a5a;
        EXPECT_EQ(run_call(call, av, slots), static_cast<uint32_t>(-1));
        EXPECT_EQ(option_flags, 0x5a5a5a5au);
        EXPECT_EQ(option_rules, nullptr);
        EXPECT_EQ(long_options_list, nullptr);
        free_lists(slots);
    }
    opterr = 1;
}

TEST_F(OptionParser, ErrorsShowUsageAndExit)
{
    // In this style the child starts the test program anew and runs only this test up to the
    // statement, instead of going on from a fork of the current state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bad_case &b : bad_cases) {
        SCOPED_TRACE(b.title);
        // The ".*" spans whatever is printed between the complaint and the usage; with an empty
        // complaint only the usage has to appear.
        std::string pattern = std::string(b.complaint) + ".*Usage: true";
        // If the parser returned, the child would leave with 99, which cannot be mistaken for the
        // expected status 1.
        EXPECT_EXIT(
            {
                fresh_argv av(b.call.args);
                destination_slot slots[4];
                run_call(b.call, av, slots);
                _exit(99);  // not reached when the usage is shown
            },
            ::testing::ExitedWithCode(1), pattern);
    }
}

TEST_F(OptionParser, ErrorExitUsesFailureExitCode)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code is changed inside the child, so the value in the test process stays as it was.
    EXPECT_EXIT(
        {
            failure_exit_code = 2;
            fresh_argv av({"-z"});
            parse_options(av.get(), "a");
            _exit(99);
        },
        ::testing::ExitedWithCode(2), "Usage: true");
}

// A bad value for a "+" option ends the process although '!' is given. Malformed text and a number
// out of range have different messages; 2147483648 is one above the largest accepted value. The
// "-1" row also shows that the word after -n is taken as its argument despite the dash.
TEST_F(OptionParser, BadNumberIsFatalEvenUnderBang)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *text;
        const char *pattern;
    } cases[] = {
        {"-1", "invalid number '-1'"},
        {"1k", "invalid number '1k'"},
        {"", "invalid number ''"},
        {"2147483648", "number 2147483648 is not in 0..2147483647 range"},
    };
    for (const auto &c : cases) {
        const char *text = c.text;
        SCOPED_TRACE(text);
        std::string pattern = c.pattern;
        EXPECT_EXIT(
            {
                fresh_argv av({"-n", text});
                int n = 0;
                option_rules = "n+";
                parse_options(av.get(), "!n:", &n);
                _exit(99);
            },
            ::testing::ExitedWithCode(1), pattern);
    }
}

// Inside a group a stray letter is ignored, as the "aZb" row shows. In these rules z stands where
// a group begins, in "?1z" right after the operand count, and that is fatal even with '!'.
TEST_F(OptionParser, RuleLetterThatIsNoOptionIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char *rules : {"z", "a--b:z--a", "?1z"}) {
        SCOPED_TRACE(rules);
        EXPECT_EXIT(
            {
                fresh_argv av({});
                option_rules = rules;
                parse_options(av.get(), "!ab");
                _exit(99);
            },
            ::testing::ExitedWithCode(1), "NO OPT z!");
    }
}

struct single_operand_case {
    std::vector<std::string> args;
    const char *expected;  // nullptr: usage
};

// Only one leading "--" is dropped, so "-- --" yields "--", and "-x" comes back as an operand
// because no options are parsed here. Zero words or more than one lead to the usage.
TEST_F(OptionParser, SingleOperand)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const single_operand_case cases[] = {
        {{"x"}, "x"},
        {{"--", "x"}, "x"},
        {{"--", "--"}, "--"},
        {{"-x"}, "-x"},
        {{}, nullptr},
        {{"--"}, nullptr},
        {{"a", "b"}, nullptr},
        {{"--", "a", "b"}, nullptr},
    };
    for (const single_operand_case &c : cases) {
        fresh_argv av(c.args);
        SCOPED_TRACE(av.argc());
        if (c.expected) {
            EXPECT_STREQ(single_operand(av.get()), c.expected);
        } else {
            EXPECT_EXIT(
                {
                    single_operand(av.get());
                    _exit(99);
                },
                ::testing::ExitedWithCode(1), "Usage: true");
        }
    }
}

}  // namespace

// Builds 400000 words, two for each repeat, and checks both the number and the order of the list
// items.
TEST_F(OptionParser, ManyRepeatsOfAListOption)
{
    // As many as a command line holds; each one appended in one step, in order.
    constexpr int repeats = 200000;
    std::vector<std::string> args;
    for (int i = 0; i < repeats; i++) {
        args.push_back("-o");
        args.push_back(std::to_string(i));
    }
    fresh_argv av(args);
    option_rules = "o::";
    list_node *list = nullptr;
    parse_options(av.get(), "o:", &list);
    int count = 0;
    bool in_order = true;
    // The running count is also the text expected in the item. Failures are gathered in one flag,
    // so a wrong order gives one message and not up to 200000.
    for (list_node *n = list; n; n = n->next, count++)
        in_order = in_order && std::to_string(count) == static_cast<char *>(n->data);
    EXPECT_EQ(count, repeats);
    EXPECT_TRUE(in_order);
    list_free_all(list, nullptr);
}
