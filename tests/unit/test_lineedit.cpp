/*
 * Exercises the parts of line editing that need no terminal: the history list, prompt expansion,
 * finding the word to complete and listing its matches. The kind that completion_word() reports is
 * the same value that completion_matches() takes, so the two tables of expectations describe one
 * path through the code. Prompt and completion results depend on the working directory and on
 * PATH, which belong to the whole process; the two fixtures therefore build their own tree under
 * /tmp and put the old values back afterwards. Strings the tested functions return are freed by
 * the caller.
 */
#include "support/lineedit.h"
#include "support/sysinfo.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Frees the options and their history at the end of a test, also when an ASSERT leaves it early.
struct options_owner {
    edit_options *o;
    explicit options_owner(int flags) : o(line_state_new(flags)) {}
    ~options_owner()
    {
        // Goes over all slots and not just the stored lines, so a half typed line in the spare
        // slot is freed too. Empty slots are null, which free accepts.
        for (char *line : o->history)
            free(line);
        free(o);
    }
};

TEST(EditHistory, NewOptionsHaveTheLimitAndNoLines)
{
    options_owner h(edit_keep_history | edit_tab_completion);
    EXPECT_EQ(h.o->flags, edit_keep_history | edit_tab_completion);
    EXPECT_EQ(h.o->history_limit, 999);
    EXPECT_EQ(h.o->history_count, 0);
    EXPECT_EQ(h.o->history_index, 0);
}

// A new line is compared only with the newest one, so "ls" is stored again once "pwd" lies
// between. The result tells whether the line was stored.
TEST(EditHistory, SameLineTwiceStoredOnceEmptyNever)
{
    options_owner h(edit_keep_history);
    EXPECT_TRUE(edit_history_remember(h.o, "ls"));
    EXPECT_FALSE(edit_history_remember(h.o, "ls"));
    EXPECT_FALSE(edit_history_remember(h.o, ""));
    EXPECT_TRUE(edit_history_remember(h.o, "pwd"));
    EXPECT_TRUE(edit_history_remember(h.o, "ls"));  // not the last line: stored again
    ASSERT_EQ(h.o->history_count, 3);
    EXPECT_STREQ(h.o->history[0], "ls");
    EXPECT_STREQ(h.o->history[1], "pwd");
    EXPECT_STREQ(h.o->history[2], "ls");
    // After storing, the index stands one past the newest line, at the spare slot, which is null.
    EXPECT_EQ(h.o->history_index, 3);
    EXPECT_EQ(h.o->history[3], nullptr);
}

TEST(EditHistory, FullHistoryDropsTheOldest)
{
    options_owner h(edit_keep_history);
    char line[16];
    for (int i = 1; i <= 999; i++) {
        snprintf(line, sizeof(line), "line %d", i);
        ASSERT_TRUE(edit_history_remember(h.o, line));
    }
    EXPECT_EQ(h.o->history_count, 999);
    EXPECT_STREQ(h.o->history[0], "line 1");
    ASSERT_TRUE(edit_history_remember(h.o, "line 1000"));
    EXPECT_EQ(h.o->history_count, 999);
    EXPECT_STREQ(h.o->history[0], "line 2");
    EXPECT_STREQ(h.o->history[998], "line 1000");
    EXPECT_EQ(h.o->history[999], nullptr);
    EXPECT_EQ(h.o->history_index, 999);
}

TEST(EditHistory, SpareSlotClearedWhenALineIsStored)
{
    options_owner h(edit_keep_history);
    edit_history_remember(h.o, "one");
    // Allocated with strdup because the history frees what it finds in this slot.
    h.o->history[1] = strdup("half typed");  // what recalling leaves in the spare slot
    edit_history_remember(h.o, "two");
    EXPECT_STREQ(h.o->history[1], "two");
    EXPECT_EQ(h.o->history[2], nullptr);
}

TEST(EditHistory, SpareSlotClearedAlsoWhenTheLineIsTheLastOne)
{
    options_owner h(edit_keep_history);
    edit_history_remember(h.o, "one");
    h.o->history[1] = strdup("half typed");
    // The line is refused as a repeat, yet the spare slot must be emptied all the same.
    EXPECT_FALSE(edit_history_remember(h.o, "one"));
    EXPECT_EQ(h.o->history[1], nullptr);
    EXPECT_EQ(h.o->history_count, 1);
}

TEST(EditHistory, WithoutTheFlagOrOptionsNothingIsKept)
{
    options_owner h(edit_tab_completion);
    EXPECT_FALSE(edit_history_remember(h.o, "ls"));
    EXPECT_EQ(h.o->history_count, 0);
    // Null options are allowed and simply mean that nothing is kept.
    EXPECT_FALSE(edit_history_remember(nullptr, "ls"));
}

// The width counts only the characters that take part in cursor positions: whatever stands between
// \[ and \] is in shown but not in width.
struct prompt_case {
    const char *prompt;
    const char *shown;
    int width;
};

// Each test gets a fresh directory with a "work" directory inside, and may change into either.
class PromptTest : public ::testing::Test {
protected:
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char dir[32] = "/tmp/kv_prompt_XXXXXX";
    std::string saved_cwd;
    void SetUp() override
    {
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
        saved_cwd = here;
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_EQ(mkdir((std::string(dir) + "/work").c_str(), 0755), 0);
    }
    void TearDown() override
    {
        // Leaves the temporary directory before it is removed. The rmdir results aren't checked
        // because one test has already removed "work" itself.
        EXPECT_EQ(chdir(saved_cwd.c_str()), 0);
        rmdir((std::string(dir) + "/work").c_str());
        rmdir(dir);
    }
    // Expands with a fixed user name and, unless told otherwise, history number 7; the returned
    // text is copied and freed.
    std::string expand(const char *prompt, const char *home, int *width, int number = 7)
    {
        char *text = expand_prompt(prompt, "alice", home, number, width);
        std::string result = text;
        free(text);
        return result;
    }
};

TEST_F(PromptTest, EscapesAndTheirWidths)
{
    ASSERT_EQ(chdir(dir), 0);
    // The prompt sign depends on who runs the tests, so it is worked out here and not written into
    // the table.
    std::string dollar = geteuid() == 0 ? "#" : "$";
    char *host = hostname_dup();
    // Only the part of the host name before the first dot is expected.
    std::string short_host(host, strcspn(host, "."));
    free(host);
    // The compiler takes off one level of backslashes, so "\\x41" reaches the code as the four
    // characters \x41. Escape sequences outside a hidden part count in full: \e[1m\E is five
    // characters wide.
    const prompt_case cases[] = {
        {"plain> ", "plain> ", 7},
        {"\\u", "alice", 5},
        {"\\! ", "7 ", 2},
        {"\\e[1m\\E", "\033[1m\033", 5},
        {"\\[\\e[1m\\]x\\[\\e[0m\\]", "\033[1mx\033[0m", 1},
        {"a\\]b", "a]b", 3},                        // \] outside a hidden part is shown
        {"\\[a\\[b\\]c", "a[bc", 1},                // \[ inside one is shown, not counted
        {"\\x41\\X4a\\x7e", "AJ~", 3},
        {"\\x414", "A4", 2},                        // three digits only while the value fits
        {"\\x0fa", "\372", 1},                      // 0x0fa is 250: three digits
        {"\\x0q", "?q", 2},                         // zero shows '?'
        {"\\n\\t\\\\\\101\\a", "\n\t\\A\a", 5},
        {"\\q\\", "\\q\\", 3},                      // not an escape: the backslash stays
        {"a\\0b\\000c", "abc", 3},                   // an escaped NUL is dropped
    };
    for (const prompt_case &c : cases) {
        SCOPED_TRACE(c.prompt);
        // Starts at a value no prompt can have, so a width that was never stored is noticed.
        int width = -1;
        EXPECT_EQ(expand(c.prompt, "", &width), c.shown);
        EXPECT_EQ(width, c.width);
    }
    int width;
    EXPECT_EQ(expand("\\h", "", &width), short_host);
    EXPECT_EQ(width, static_cast<int>(short_host.size()));
    EXPECT_EQ(expand("\\$", "", &width), dollar);
}

TEST_F(PromptTest, WorkingDirectoryWithTheHomeAsTilde)
{
    std::string work = std::string(dir) + "/work";
    ASSERT_EQ(chdir(work.c_str()), 0);
    int width;
    // The home directory is replaced by one character and the rest is kept, so the width is that
    // of "~/work", 6, and not that of the real path.
    EXPECT_EQ(expand("\\w", dir, &width), "~/work");
    EXPECT_EQ(width, 6);
    EXPECT_EQ(expand("\\w", work.c_str(), &width), "~");
    EXPECT_EQ(expand("\\w", "", &width), work);  // no home: the whole path
    // A home that is only a prefix of a name is not a home.
    std::string partial = work.substr(0, work.size() - 1);
    EXPECT_EQ(expand("\\w", partial.c_str(), &width), work);
    EXPECT_EQ(expand("\\W", dir, &width), "work");
    std::string dollar = geteuid() == 0 ? "#" : "$";
    EXPECT_EQ(expand("\\w \\$ ", work.c_str(), &width), "~ " + dollar + " ");
    EXPECT_EQ(width, 4);
}

// A directory directly below the root keeps its slash, so /usr is shown whole where a deeper path
// shows only its last name.
TEST_F(PromptTest, LastComponentOfShortPaths)
{
    int width;
    ASSERT_EQ(chdir("/usr"), 0);
    EXPECT_EQ(expand("\\W", "", &width), "/usr");
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(expand("\\W", "", &width), "/");
    EXPECT_EQ(expand("\\w", "/", &width), "~");
}

TEST_F(PromptTest, VanishedDirectoryIsUnknown)
{
    std::string work = std::string(dir) + "/work";
    ASSERT_EQ(chdir(work.c_str()), 0);
    // The process is still inside the directory it removes, after which its path can't be found
    // any more.
    ASSERT_EQ(rmdir(work.c_str()), 0);
    int width;
    EXPECT_EQ(expand("[\\w]", "", &width), "[(unknown)]");
    EXPECT_EQ(expand("\\W", "", &width), "(unknown)");
}

struct word_case {
    const char *text;
    int kind;
    const char *word;
    int start;
};

// The first word after the start or a separator is a command, the first argument of cd a
// directory, and other words are files. A separator begins a new command only when it isn't
// quoted, escaped or part of a redirection.
TEST(CompletionWord, KindWordAndWhereItStarts)
{
    const word_case cases[] = {
        {"", complete_command, "", 0},
        {"ec", complete_command, "ec", 0},
        {"  ec", complete_command, "ec", 2},
        {"ls ", complete_file, "", 3},
        {"ls -l fo", complete_file, "fo", 6},
        {"cd ", complete_directory, "", 3},
        {"cd sr", complete_directory, "sr", 3},
        {"cd a b", complete_file, "b", 5},         // a second space: files
        {"cdx a", complete_file, "a", 4},
        {"echo a; ls", complete_command, "ls", 8},
        {"a && b", complete_command, "b", 5},
        {"a || cd x", complete_directory, "x", 8},
        {"cat x | gr", complete_command, "gr", 8},
        {"(ec", complete_command, "ec", 1},
        {"{ ec", complete_command, "ec", 2},
        {"echo `ca", complete_command, "ca", 6},
        {"echo `date` fi", complete_file, "fi", 12},
        {"x >fi", complete_file, "fi", 3},
        {"x 2>&fi", complete_file, "fi", 5},        // '&' after '>' is no separator
        {"x >|fi", complete_file, "fi", 4},         // nor '|' after '>'
        {"<in ca", complete_file, "ca", 4},
        {"ls a\\ b", complete_file, "a b", 3},
        {"ls 'a b", complete_file, "a b", 3},       // the word starts at the quote
        {"ls \"a b\"c", complete_file, "a bc", 3},
        {"ls 'a;b", complete_file, "a;b", 3},       // quoted separators are text
        {"echo \"it's", complete_file, "it's", 5},
        {"ls '", complete_file, "", 3},
        {"ls \\", complete_file, "", 3},
        {"'ec", complete_command, "ec", 0},
    };
    for (const word_case &c : cases) {
        SCOPED_TRACE(c.text);
        // Neither value is a valid answer, so an output that wasn't written shows up.
        int kind = -1, start = -1;
        char *word = completion_word(c.text, static_cast<int>(strlen(c.text)), &kind, &start);
        EXPECT_EQ(kind, c.kind);
        EXPECT_STREQ(word, c.word);
        EXPECT_EQ(start, c.start);
        free(word);
    }
}

TEST(CompletionWord, OnlyTheTextBeforeTheCursorCounts)
{
    int kind, start;
    // The cursor is at 5, right after "cd sr". With the whole text the answer would be the command
    // "ls".
    char *word = completion_word("cd sr; ls", 5, &kind, &start);
    EXPECT_EQ(kind, complete_directory);
    EXPECT_STREQ(word, "sr");
    free(word);
}

// Builds a small tree with two command directories, names that share a prefix, a hidden file and a
// link whose target doesn't exist.
class CompletionTree : public ::testing::Test {
protected:
    char dir[32] = "/tmp/kv_complete_XXXXXX";
    std::string saved_cwd;
    std::string saved_path;
    // Tells an unset PATH from an empty one, since the tests try both and each must be restored as
    // it was.
    bool had_path = false;
    void SetUp() override
    {
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
        saved_cwd = here;
        if (const char *p = getenv("PATH")) {
            had_path = true;
            saved_path = p;
        }
        ASSERT_NE(mkdtemp(dir), nullptr);
        // The parent "sub" has to come before "sub/deep".
        for (const char *d : {"bin1", "bin2", "src", "srv", "sub", "sub/deep"})
            ASSERT_EQ(mkdir(path(d).c_str(), 0755), 0);
        for (const char *f : {"bin1/tool", "bin1/toolbox", "bin2/tool", "bin2/tar", "src.txt",
                              "a file", "sub/one", "sub/two", ".hidden", "bin1/subdir-like"})
            touch(f);
        ASSERT_EQ(symlink("missing", path("dangling").c_str()), 0);
        ASSERT_EQ(chdir(dir), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(chdir(saved_cwd.c_str()), 0);
        // PATH must be back before the rm below, because the shell that system() starts looks the
        // command up through it.
        if (had_path)
            setenv("PATH", saved_path.c_str(), 1);
        else
            unsetenv("PATH");
        std::string cmd = std::string("rm -rf ") + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char *name) const { return std::string(dir) + "/" + name; }
    void touch(const char *name) const
    {
        // Created without execute permission, and still expected among the command matches.
        int fd = open(path(name).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // Copies the matches in the order they were returned and frees both the strings and the array.
    std::vector<std::string> matches(const char *word, int kind) const
    {
        int count = -1;
        char **m = completion_matches(word, kind, &count);
        std::vector<std::string> result;
        for (int i = 0; i < count; i++) {
            result.push_back(m[i]);
            free(m[i]);
        }
        free(m);
        return result;
    }
};

TEST_F(CompletionTree, CommandsFromEveryPathDirectorySortedOnce)
{
    // "tool" exists in both directories and must be listed once.
    setenv("PATH", (path("bin1") + ":" + path("bin2")).c_str(), 1);
    EXPECT_EQ(matches("t", complete_command),
              (std::vector<std::string>{"tar", "tool", "toolbox"}));
    EXPECT_EQ(matches("x", complete_command), std::vector<std::string>{});
}

TEST_F(CompletionTree, EmptyPathMeansTheCurrentDirectory)
{
    // The element type is spelled out because a list mixing string literals and nullptr has no
    // common type to deduce.
    for (const char *value : std::vector<const char *>{"", ":", nullptr}) {
        SCOPED_TRACE(value ? value : "(unset)");
        if (value)
            setenv("PATH", value, 1);
        else
            unsetenv("PATH");
        // "src.txt" comes before "src/" because the slash is part of the sorted text and "." sorts
        // just before "/".
        EXPECT_EQ(matches("sr", complete_command),
                  (std::vector<std::string>{"src.txt", "src/", "srv/"}));
    }
    // An empty element elsewhere is ".", an empty last one is dropped.
    setenv("PATH", (":" + path("bin2")).c_str(), 1);
    // The leading empty element adds the current directory to the search and bin2 is still
    // searched, so both lookups succeed.
    EXPECT_EQ(matches("ta", complete_command), std::vector<std::string>{"tar"});
    EXPECT_EQ(matches("src.", complete_command), std::vector<std::string>{"src.txt"});
    setenv("PATH", (path("bin2") + ":").c_str(), 1);
    // Here the empty element is the last one, so the src.txt in the current directory isn't found.
    EXPECT_EQ(matches("src.", complete_command), std::vector<std::string>{});
}

TEST_F(CompletionTree, DirectoriesOnlyForCd)
{
    EXPECT_EQ(matches("s", complete_directory),
              (std::vector<std::string>{"src/", "srv/", "sub/"}));
    // File completion offers directories too, so the user can go on into them.
    EXPECT_EQ(matches("s", complete_file),
              (std::vector<std::string>{"src.txt", "src/", "srv/", "sub/"}));
}

TEST_F(CompletionTree, DotEntriesOnlyWithAPrefixAndDanglingLinksCount)
{
    // An empty prefix lists .hidden but leaves out "." and "..", which appear only once a dot has
    // been typed. The dangling link is listed like a file, without a slash.
    std::vector<std::string> all = matches("", complete_file);
    EXPECT_EQ(all, (std::vector<std::string>{".hidden", "a file", "bin1/", "bin2/", "dangling",
                                             "src.txt", "src/", "srv/", "sub/"}));
    EXPECT_EQ(matches(".", complete_file),
              (std::vector<std::string>{"../", "./", ".hidden"}));
}

TEST_F(CompletionTree, ASlashSearchesOnlyThatDirectory)
{
    // Matches are names within the directory, without the "sub/" that was typed.
    EXPECT_EQ(matches("sub/", complete_file),
              (std::vector<std::string>{"deep/", "one", "two"}));
    // A slash in a command word turns off the PATH search; only the named directory is read.
    EXPECT_EQ(matches("sub/t", complete_command), std::vector<std::string>{"two"});
    EXPECT_EQ(matches((path("sub") + "/d").c_str(), complete_directory),
              std::vector<std::string>{"deep/"});
    // A directory that can't be read gives an empty list and not an error.
    EXPECT_EQ(matches("nowhere/x", complete_file), std::vector<std::string>{});
}

}  // namespace
