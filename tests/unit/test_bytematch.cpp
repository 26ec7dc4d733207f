// The byte matcher against regexec: every expression it takes must decide each text as the
// C library does.
#include "support/bytematch.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <random>
#include <string>
#include <vector>

namespace {

// regexec's answer, or -1 when regcomp refuses the pattern.
int libc_answer(const std::string &pattern, const std::string &text, int flags)
{
    regex_t re;
    if (regcomp(&re, pattern.c_str(), flags | REG_NOSUB) != 0)
        return -1;
    // REG_STARTEND takes the bounds of the text from m[0], so bytes after an embedded NUL are
    // searched too. The pattern itself still ends at its first NUL.
    regmatch_t m[1];
    m[0].rm_so = 0;
    m[0].rm_eo = static_cast<regoff_t>(text.size());
    int r = regexec(&re, text.c_str(), 1, m, REG_STARTEND);
    regfree(&re);
    return r == 0;
}

// Compares the matcher with regexec twice: on each text alone, then on the texts joined into
// lines. A refused pattern passes quietly unless must_take is set. A failed ASSERT leaves only
// this helper, so callers that need to stop must check for failure themselves.
void expect_agreement(const std::string &pattern, const std::vector<std::string> &texts, int flags,
                      bool must_take)
{
    byte_matcher *m = byte_matcher_compile(pattern.data(), pattern.size(), flags, false);
    if (must_take) {
        ASSERT_NE(m, nullptr) << pattern;
    }
    if (!m)
        return;
    for (const std::string &text : texts) {
        int expected = libc_answer(pattern, text, flags);
        ASSERT_NE(expected, -1) << "regcomp refused " << pattern << " that the matcher took";
        EXPECT_EQ(byte_matcher_search(m, text.data(), text.size()), expected == 1)
            << "pattern '" << pattern << "' flags " << flags << " text '" << text << "'";
    }
    // The same texts as lines of one long text, searched at once: the first matching line is found.
    std::string joined;
    size_t first_line = std::string::npos;
    for (int copy = 0; copy < 3; copy++)
        for (const std::string &text : texts) {
            // A text with a newline would become several lines, and the answer for the whole text
            // would not hold for any one of them.
            if (text.find('\n') != std::string::npos)
                continue;
            // The size before appending is the offset at which this line starts. Only the first
            // match is kept, so the later copies lengthen the buffer without changing the expected
            // offset.
            if (first_line == std::string::npos && libc_answer(pattern, text, flags) == 1)
                first_line = joined.size();
            joined += text + "\n";
        }
    // The answer is an offset inside the matching line, not its start, and the full length means
    // that no line matched.
    size_t at = byte_matcher_find_line(m, joined.data(), joined.size());
    if (first_line == std::string::npos) {
        EXPECT_EQ(at, joined.size()) << pattern;
    } else {
        // Steps back to the start of the line holding the offset. The search begins at at - 1 so
        // that an offset resting on the newline that ends a line still belongs to that line. With
        // offset 11 in "xa\nb\nzzz\nqacq\n" the newline found is at 8 and the line starts at 9.
        size_t line_start = at == 0 ? 0 : joined.rfind('\n', at - 1);
        line_start = at == 0 || line_start == std::string::npos ? 0 : line_start + 1;
        EXPECT_EQ(line_start, first_line) << pattern << " at " << at;
    }
    byte_matcher_free(m);
}

// Shared by the fixed and the random tests. The text with a NUL needs the explicit length 3, since
// a plain literal would stop after "a".
const std::vector<std::string> texts = {
    "", "a", "b", "ab", "abab", "chair", "char", "cheer", "chr", "lima7", "limd7", "xlimb7y", "Chair",
    "CHAIR", "a.b", "a+b", "a*b", "a\\b", "[x]", "a]b", "a-b", "tab\there", "9 lives", "_x_", "\x80\xff",
    "a\nb", "a|b", "(a)", "a?", "{1}", "eb ba", "ABC abc", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz",
    std::string("a\0b", 3), "^$", "x^y$z", "1234567890", "!@#%&", "aaaaaaaaaaaaaaaaaaaab",
};

} // namespace

TEST(byte_matcher, takes_and_decides_common_expressions)
{
    const char *extended[] = {
        "ch[aeiou]+r|lim[a-c]7", "a", "ab", "a|b", "(ab)+", "a.b", "a\\.b", "a\\+b", "[]a]", "[^]a]", "[a-]",
        "[+--]", "[[:alpha:]]+[[:digit:]]", "[[:space:]]", "[[:punct:]]x?", "[^[:alnum:]]", "x*", "(a|b)*c",
        "((a)|b)?c+", "a(b|c|)?d", ".", "..", "a.*b", "[\\]", "\\|", "\\(a\\)", "\\{", "[[:upper:][:lower:]]",
        "[[:xdigit:]]+", "[[:cntrl:]]", "[[:print:]]", "[[:graph:]]", "[[:blank:]]", "(x|y|z)(a|b)+", "z{0}z",
    };
    for (const char *p : extended) {
        // These two patterns may be taken or refused. If they are taken, their answers must still
        // agree with regexec.
        bool must = std::string(p) != "a(b|c|)?d" && std::string(p) != "z{0}z";
        expect_agreement(p, texts, REG_EXTENDED, must);
    }
    // In basic syntax the bare +, ?, |, ( and { are ordinary characters, and the GNU forms with a
    // backslash are the operators. "a+b" therefore matches the text "a+b" and not "ab".
    const char *basic[] = {"a*", "a\\+b", "a\\?b", "\\(ab\\)*c", "a\\|b", "a+b", "a?b", "(a)", "a|b", "{1}",
                           "a.c", "[abc]x", "ch[aeiou]\\+r\\|lim[a-c]7"};
    for (const char *p : basic)
        expect_agreement(p, texts, 0, true);
    const char *icase[] = {"chair", "a.B", "(AB)+", "x|Y", "ch[AEIOU]+r", "[^a]", "[^A-C]b", "[[:alpha:]]+7",
                           "[a-c]", "[X-Z]", "[0-9A]", "[^[:punct:]]", "[]A]", "[^]b]"};
    for (const char *p : icase)
        expect_agreement(p, texts, REG_EXTENDED | REG_ICASE, true);
}

TEST(byte_matcher, leaves_what_it_does_not_model_to_the_c_library)
{
    // Both malformed expressions and valid ones such as anchors, counts, back-references and word
    // boundaries must give null. A matcher returned for one of these would claim to decide
    // something it does not model.
    const char *refused[] = {"^a", "a$", "a{2}", "(a)\\1", "\\<a", "a\\>", "\\ba", "\\w", "[[=a=]]", "[[.a.]]",
                             "a**", "()", "a|", "|a", "(a", "a)", "*a", "[a", "[[:nope:]]", "[z-a]", "+a", "[a-c-e]"};
    for (const char *p : refused)
        EXPECT_EQ(byte_matcher_compile(p, strlen(p), REG_EXTENDED, false), nullptr) << p;
    // Under case folding: the classes that fold into each other, ranges whose ends fold apart.
    for (const char *p : {"[[:upper:]]", "[[:lower:]x]", "[A-z]", "[Z-a]", "[0-z]"})
        EXPECT_EQ(byte_matcher_compile(p, strlen(p), REG_EXTENDED | REG_ICASE, false), nullptr) << p;
    // The flag alone is enough for a refusal, even though the pattern is a single letter.
    EXPECT_EQ(byte_matcher_compile("a", 1, REG_EXTENDED | REG_NEWLINE, false), nullptr);
    EXPECT_EQ(byte_matcher_compile("a\\{2\\}", 6, 0, false), nullptr);
    // A leading star is an ordinary character in basic syntax, yet the matcher declines it there
    // as well.
    EXPECT_EQ(byte_matcher_compile("*a", 2, 0, false), nullptr);
}

TEST(byte_matcher, lines_searched_at_once)
{
    byte_matcher *m = byte_matcher_compile("a.b|c", 5, REG_EXTENDED, false);
    ASSERT_NE(m, nullptr);
    // "a\nb" spans two lines: no match there; the first match ends at the "c".
    std::string text = "xa\nb\nzzz\nqacq\naxb\n";
    // The offset is that of the byte completing the match: 11 for the "c", not 9 where its line
    // starts.
    EXPECT_EQ(byte_matcher_find_line(m, text.data(), text.size()), text.find('c'));
    // The first 11 bytes stop just before the "c", so nothing matches and the answer is the length
    // passed in.
    EXPECT_EQ(byte_matcher_find_line(m, text.data(), 11), size_t(11));
    std::string rest = text.substr(text.find('c') + 1);
    EXPECT_EQ(byte_matcher_find_line(m, rest.data(), rest.size()), rest.find("axb") + 2);
    byte_matcher_free(m);
    // The empty match succeeds before any byte is consumed, so the answer is offset 0 although the
    // text has no "x".
    byte_matcher *all = byte_matcher_compile("x*", 2, REG_EXTENDED, false);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(byte_matcher_find_line(all, "abc", 3), size_t(0));
    byte_matcher_free(all);
}

TEST(byte_matcher, dot_and_nul)
{
    byte_matcher *with = byte_matcher_compile("a.b", 3, REG_EXTENDED, true);
    byte_matcher *without = byte_matcher_compile("a.b", 3, REG_EXTENDED, false);
    ASSERT_TRUE(with && without);
    EXPECT_TRUE(byte_matcher_search(with, "a\0b", 3));
    EXPECT_FALSE(byte_matcher_search(without, "a\0b", 3));
    // Here the whole buffer is one text and the dot takes the newline. The line search above does
    // not let the same kind of pattern cross one.
    EXPECT_TRUE(byte_matcher_search(without, "a\nb", 3));
    byte_matcher_free(with);
    byte_matcher_free(without);
}

TEST(byte_matcher, many_states_still_decide)
{
    // (a|b)*a(a|b)^k needs 2^k states: the cache is cleared and rebuilt on the way.
    std::string pattern = "(a|b)*a";
    for (int i = 0; i < 14; i++)
        pattern += "(a|b)";
    byte_matcher *m = byte_matcher_compile(pattern.data(), pattern.size(), REG_EXTENDED, false);
    ASSERT_NE(m, nullptr);
    // The fixed seed and the plain remainder give the same texts on every run, so a failure can be
    // repeated.
    std::mt19937 rng(3);
    for (int round = 0; round < 40; round++) {
        std::string text;
        for (int i = 0; i < 3000; i++)
            text += "ab"[rng() % 2];
        text += rng() % 2 ? "a" : "b";
        for (int i = 0; i < 14; i++)
            text += 'b';
        EXPECT_EQ(byte_matcher_search(m, text.data(), text.size()), libc_answer(pattern, text, REG_EXTENDED) == 1);
    }
    byte_matcher_free(m);
}

TEST(byte_matcher, random_expressions_agree_with_regexec)
{
    std::mt19937 rng(11);
    const char *tokens[] = {"a", "b", "c", ".", "[ab]", "[^a]", "[a-c]", "[[:digit:]]", "7", "(", ")", "|", "*",
                            "+", "?", "\\.", "A", "[]]", "-", " ", "\\*", "x", "[^[:space:]]"};
    const char *basic_tokens[] = {"a", "b", ".", "[ab]", "\\(", "\\)", "\\|", "*", "\\+", "\\?", "+", "?", "|",
                                  "(", ")", "c", "[^b]"};
    // A copy, so that the shared list stays as it is for the other tests. The 60 additions have 0
    // to 11 bytes, and some hold newlines and so take no part in the joined search.
    std::vector<std::string> random_texts = texts;
    for (int i = 0; i < 60; i++) {
        std::string t;
        int n = int(rng() % 12);
        for (int k = 0; k < n; k++)
            t += "abcAB7x .-]*\n"[rng() % 13];
        random_texts.push_back(t);
    }
    int taken = 0;
    for (int round = 0; round < 3000; round++) {
        // Every third round uses basic syntax and every fifth folds case, so rounds divisible by
        // 15 do both.
        bool extended = round % 3 != 0;
        std::string pattern;
        int n = 1 + int(rng() % 8);
        for (int k = 0; k < n; k++)
            pattern += extended ? tokens[rng() % (sizeof tokens / sizeof *tokens)]
                                : basic_tokens[rng() % (sizeof basic_tokens / sizeof *basic_tokens)];
        int flags = (extended ? REG_EXTENDED : 0) | (round % 5 == 0 ? REG_ICASE : 0);
        // This trial compile only sorts out refused patterns, many of them malformed by chance.
        // The helper compiles the pattern again and must then get a matcher.
        byte_matcher *m = byte_matcher_compile(pattern.data(), pattern.size(), flags, false);
        if (!m)
            continue;
        taken++;
        byte_matcher_free(m);
        expect_agreement(pattern, random_texts, flags, true);
        // Stops at the first pattern that disagrees instead of repeating the failure over the
        // remaining rounds.
        if (HasFailure())
            return;
    }
    // Without this floor a matcher that refused every pattern would pass the test.
    EXPECT_GT(taken, 500);
}
