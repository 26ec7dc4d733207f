// The shell's variable store, environment export, shadowing, positional parameters and the
// quoted form, called directly on a fresh shell state.
#include "capture.h"
#include "cmdshell/shell.h"
#include "framework/applet.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// These tests drive the shell's functions in-process, with no script parsed. ShellVars builds a
// zeroed shell state, publishes it through applet_state_ptr and can swap the process environment
// for a known one; its teardown drops the variables while that state still exists. ShellBuiltins
// adds an initial positional parameter, and its tests send words through run_builtin, which hands
// a builtin a writable argv and returns its status with whatever it wrote to descriptors 1 and 2.
// Expectations then compare three views of one variable: the shell's lookup, the list in the state
// and the real environ.
extern char **environ;

namespace {

// Fixture for one shell state per test. The state is global to the shell code through
// applet_state_ptr, so tests in this process must not run side by side.
class ShellVars : public ::testing::Test {
protected:
    shell_globals *g = nullptr;
    std::vector<std::string> saved_environment;
    bool environment_replaced = false;
    void SetUp() override
    {
        // calloc matters: the tests count on an empty variable list, function level 0 and options
        // switched off without setting any of them.
        g = static_cast<shell_globals *>(calloc(1, sizeof(shell_globals)));
        applet_state_ptr = g;
        current_applet = "sh";
    }
    void TearDown() override
    {
        // Dropping must come first. It walks the list held in g and takes exported names out of
        // environ, so it has to happen before the real environment is put back and before g is
        // freed.
        shell_drop_variables_from_level(0);
        if (environment_replaced)
            replace_environment(saved_environment);
        applet_state_ptr = nullptr;
        free(g->cwd);
        free(g);
    }
    // The process environment becomes exactly these writable texts until the test ends.
    void fake_environment(const std::vector<std::string> &entries)
    {
        // Only the first swap saves. A second call in the same test would otherwise store the fake
        // entries as the ones to restore. The entries are copied as strings because clearenv
        // discards the array they are read from.
        if (!environment_replaced)
            for (char **e = environ; *e; e++)
                saved_environment.push_back(*e);
        environment_replaced = true;
        replace_environment(entries);
    }
    static void replace_environment(const std::vector<std::string> &entries)
    {
        // putenv stores the pointer it is given, not a copy, so each entry needs writable storage
        // of its own. The import test relies on this when it expects a shorter value to be written
        // into the environment's text.
        clearenv();
        for (const std::string &e : entries)
            putenv(strdup(e.c_str()));  // kept for the process's life: variables point into them
    }
    // A function call's variable scope at level 1, as shell_call_function makes it.
    shell_variable *shadowed = nullptr;
    // The outer variables hidden by locals are collected in the list headed by shadowed, which the
    // shell reaches through g->shadowed. Calls do not nest here: there is one list head and the
    // level is fixed at 1.
    void enter_call()
    {
        shadowed = nullptr;
        g->shadowed = &shadowed;
        g->function_level = 1;
    }
    // The locals go first, then the state returns to level 0, and only then are the hidden
    // variables put back. Restoring before the drop would leave a local and its outer variable in
    // the list under one name.
    void leave_call()
    {
        shell_drop_variables_from_level(1);
        g->function_level = 0;
        g->shadowed = nullptr;
        shell_restore_shadowed(shadowed);
    }
    // The shell may keep the text it is given and later release it through
    // shell_free_variable_text, whose test replacement ends in free(). A string literal must
    // therefore not be passed directly.
    static char *text(const char *t) { return strdup(t); }
    // Maps a null lookup to a marker, so an unset variable can be told from one set to the empty
    // text.
    std::string value(const char *name)
    {
        const char *v = shell_variable_value(name);
        return v ? v : "<unset>";
    }
};

// Compares addresses, not contents: the question is whether environ still refers to this very
// block, and an equal text elsewhere must not count.
bool in_environment(const char *pointer)
{
    for (char **e = environ; *e; e++)
        if (*e == pointer)
            return true;
    return false;
}

std::string env_value(const char *name)
{
    const char *v = getenv(name);
    return v ? v : "<unset>";
}

TEST_F(ShellVars, SetReplaceAndUnset)
{
    EXPECT_EQ(shell_set_variable(text("A=1"), 0, 0), 0);
    EXPECT_EQ(value("A"), "1");
    EXPECT_EQ(shell_set_variable(text("A=two"), 0, 0), 0);
    EXPECT_EQ(value("A"), "two");
    // With only A set, AB must not match: the lookup compares whole names, not beginnings.
    EXPECT_EQ(value("AB"), "<unset>");
    // A text without an equals sign is refused with -1.
    EXPECT_EQ(shell_set_variable(text("noequals"), 0, 0), -1);
    EXPECT_EQ(shell_unset_variable("A", 1), 0);
    EXPECT_EQ(value("A"), "<unset>");
    EXPECT_EQ(shell_unset_variable("A", 1), 0);  // not set is no error
    // The name may be the front of a longer text.
    shell_set_variable(text("LONGNAME=x"), 0, 0);
    // The length 8 limits the name to LONGNAME, so the rest of the text is ignored. The next check
    // is the reverse case: LONG with length 4 is only the front of a stored name and must not be
    // found.
    EXPECT_NE(shell_find_variable("LONGNAME=y", 8), nullptr);
    EXPECT_EQ(shell_find_variable("LONG", 4), nullptr);
    shell_drop_variables_from_level(0);
}

TEST_F(ShellVars, ValidNames)
{
    // A length of -1 takes the name up to its terminator. An explicit length judges only that many
    // characters, so "ab=c" with 2 is valid because just "ab" is looked at.
    struct { const char *name; bool valid; } cases[] = {
        {"a", true}, {"_", true}, {"A_1", true}, {"1a", false}, {"", false}, {"a-b", false}, {"é", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(shell_valid_name(c.name, -1), c.valid) << c.name;
    EXPECT_TRUE(shell_valid_name("ab=c", 2));
}

TEST_F(ShellVars, ReadonlyReportsTheWholeText)
{
    fake_environment({"HOME=/root"});
    shell_import_environment();
    fd_capture err(2);
    // Importing is what makes QISH_VERSION readonly. Both refusals leave the value alone but
    // differ in form: setting returns -1 and reports the full assignment, while unsetting returns
    // 1 and reports the name alone.
    EXPECT_EQ(shell_set_variable(text("QISH_VERSION=x"), 0, 0), -1);
    EXPECT_EQ(shell_unset_variable("QISH_VERSION", 12), 1);
    EXPECT_EQ(err.finish(), "sh: QISH_VERSION=x: readonly variable\nsh: QISH_VERSION: readonly variable\n");
    EXPECT_EQ(value("QISH_VERSION"), "1.20.2");
    EXPECT_EQ(env_value("QISH_VERSION"), "1.20.2");
}

TEST_F(ShellVars, ImportKeepsEnvironmentTextsAndOrder)
{
    // Four entries go in and four variables come out, but not the same four: the old QISH_VERSION
    // value is replaced, NOEQUALS is skipped for lack of an equals sign, and PWD, absent here, is
    // added at the end.
    fake_environment({"QISH_VERSION=old", "HOME=/root", "NOEQUALS", "LONGVALUE=abcdef"});
    shell_import_environment();
    std::vector<std::string> names;
    for (shell_variable *v = g->variables; v; v = v->next)
        names.push_back(v->text);
    // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
    // list.
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "QISH_VERSION=1.20.2");
    EXPECT_EQ(names[1], "HOME=/root");
    EXPECT_EQ(names[2], "LONGVALUE=abcdef");
    EXPECT_EQ(names[3].substr(0, 4), "PWD=");
    EXPECT_EQ(std::string("PWD=") + g->cwd, names[3]);
    EXPECT_EQ(env_value("PWD"), g->cwd);
    // A shorter value is written over the environment text itself.
    shell_variable *lv = shell_find_variable("LONGVALUE", 9);
    // Remembering the address shows which path an assignment took. "xy" fits in the room of
    // "abcdef", so the text stays where it is; the longer value does not fit, so the address must
    // change.
    char *where = lv->text;
    shell_set_variable(text("LONGVALUE=xy"), 0, 0);
    EXPECT_EQ(lv->text, where);
    EXPECT_EQ(env_value("LONGVALUE"), "xy");
    // A longer one becomes the shell's own copy, and the environment follows.
    shell_set_variable(text("LONGVALUE=a much longer value"), 0, 0);
    EXPECT_NE(lv->text, where);
    EXPECT_EQ(lv->capacity, 0);
    EXPECT_EQ(env_value("LONGVALUE"), "a much longer value");
    // Neither PS1 nor PS2 was in the environment, so after the import both prompts hold their
    // defaults.
    EXPECT_STREQ(g->ps1, "\\w \\$ ");
    EXPECT_STREQ(g->ps2, "> ");
}

// The replaced text must be gone from environ by the time it is freed: a child started in
// between (or a signal handler reading the environment) never sees freed memory.
std::vector<std::string> free_order_faults;
// Replacement for the shell's free hook. It looks for the block in environ before releasing it,
// and the recorded fault is a copy of the text, so it can still be printed after the free.
void checking_free(char *t)
{
    if (in_environment(t))
        free_order_faults.push_back(t);
    free(t);
}

TEST_F(ShellVars, OldTextLeavesEnvironmentBeforeItIsFreed)
{
    fake_environment({});
    // The hook is a global, so the original is kept and put back before the test ends; teardown
    // and later tests then free in the normal way.
    void (*saved)(char *) = shell_free_variable_text;
    shell_free_variable_text = checking_free;
    free_order_faults.clear();
    shell_set_variable(text("EXPVAR=1"), 1, 0);
    EXPECT_EQ(env_value("EXPVAR"), "1");
    // Values run from 0 to 57 characters in steps of three, since the last round has i = 19. Most
    // assignments outgrow the text before them, which forces replacement. The export flag passed
    // is 0, so the variable must stay exported by itself.
    for (int i = 0; i < 20; i++) {
        std::string t = "EXPVAR=" + std::string(i * 3, 'v');
        shell_set_variable(text(t.c_str()), 0, 0);
    }
    EXPECT_EQ(env_value("EXPVAR"), std::string(57, 'v'));
    shell_unset_variable("EXPVAR", 6);
    EXPECT_EQ(env_value("EXPVAR"), "<unset>");
    shell_free_variable_text = saved;
    // The streamed front() is evaluated only when the expectation fails, that is when the vector
    // has an element; on success it is not called on an empty vector.
    EXPECT_TRUE(free_order_faults.empty()) << free_order_faults.front();
}

TEST_F(ShellVars, ExportModes)
{
    fake_environment({});
    // The second argument selects the export change: 1 exports, 0 leaves the flag as it is and -1
    // takes the variable out of the environment while the shell keeps its value.
    shell_set_variable(text("E=1"), 0, 0);
    EXPECT_EQ(env_value("E"), "<unset>");
    shell_set_variable(text("E=2"), 1, 0);
    EXPECT_EQ(env_value("E"), "2");
    shell_set_variable(text("E=3"), 0, 0);  // stays exported
    EXPECT_EQ(env_value("E"), "3");
    shell_set_variable(text("E=4"), -1, 0);
    EXPECT_EQ(env_value("E"), "<unset>");
    EXPECT_EQ(value("E"), "4");
    EXPECT_EQ(shell_find_variable("E", 1)->exported, 0);
    // An unchanged value must not be treated as nothing to do, because the export flag still
    // changes.
    shell_set_variable(text("E=4"), 1, 0);  // same value, exported again
    EXPECT_EQ(env_value("E"), "4");
    shell_set_variable(text("F=new"), -1, 0);
    EXPECT_EQ(env_value("F"), "<unset>");
    // Dropping the variables also removes the exported ones from environ and leaves a null list
    // head, so no entry can point at released text.
    shell_drop_variables_from_level(0);
    EXPECT_EQ(env_value("E"), "<unset>");
    EXPECT_EQ(g->variables, nullptr);
}

TEST_F(ShellVars, LocalShadowsAndComesBack)
{
    fake_environment({});
    shell_set_variable(text("X=outer"), 1, 0);
    shell_set_variable(text("Y=plain"), 0, 0);
    enter_call();
    // The third argument is the level the variable belongs to; 1 creates a local for the current
    // call. X hides an outer variable, while Z has none and so disappears entirely on return.
    shell_set_variable(text("X=inner"), 0, 1);
    shell_set_variable(text("Z=new"), 0, 1);
    EXPECT_EQ(value("X"), "inner");
    EXPECT_EQ(env_value("X"), "inner");  // the export flag carries over
    EXPECT_EQ(shell_find_variable("X", 1)->level, 1);
    shell_set_variable(text("X=inner2"), 0, 0);  // a plain assignment changes the local
    EXPECT_EQ(value("X"), "inner2");
    shell_set_variable(text("Y=changed"), 0, 0);  // no local: the global changes
    leave_call();
    EXPECT_EQ(value("X"), "outer");
    EXPECT_EQ(env_value("X"), "outer");
    EXPECT_EQ(value("Y"), "changed");
    EXPECT_EQ(value("Z"), "<unset>");
    shell_drop_variables_from_level(0);
}

TEST_F(ShellVars, UnexportedLocalLeavesTheOuterOneExported)
{
    fake_environment({});
    shell_set_variable(text("X=outer"), 1, 0);
    enter_call();
    // Taking the local out of the environment also hides the outer exported value for the length
    // of the call. The outer variable keeps its own flag, so it reappears in environ on return.
    shell_set_variable(text("X=inner"), -1, 1);
    EXPECT_EQ(env_value("X"), "<unset>");
    EXPECT_EQ(value("X"), "inner");
    leave_call();
    EXPECT_EQ(env_value("X"), "outer");
    EXPECT_EQ(shell_find_variable("X", 1)->exported, 1);
}

TEST_F(ShellVars, RestoredVariableWinsOverALaterGlobal)
{
    shell_set_variable(text("X=outer"), 0, 0);
    enter_call();
    shell_set_variable(text("X=local"), 0, 1);
    // Unsetting the local does not bring the outer X back; that one stays on the shadowed list.
    // The next assignment therefore creates a second variable at level 0, and on return the saved
    // one must replace it.
    shell_unset_variable("X", 1);
    shell_set_variable(text("X=global"), 0, 0);
    leave_call();
    EXPECT_EQ(value("X"), "outer");
    int count = 0;
    // Counts list entries rather than asking the lookup, which would return one match even if a
    // duplicate remained.
    for (shell_variable *v = g->variables; v; v = v->next)
        count += strncmp(v->text, "X=", 2) == 0;
    EXPECT_EQ(count, 1);
    shell_drop_variables_from_level(0);
}

// The name index must agree with the list through every kind of change, across its growth.
TEST_F(ShellVars, IndexAgreesWithTheListThroughChanges)
{
    std::map<std::string, std::string> model;
    // The fixed seed makes every run take the same steps, so a failure can be repeated.
    uint32_t seed = 12345;
    // A linear congruential generator that wraps at 32 bits and returns bits 16 to 30, giving 0 to
    // 32767. Its first results are 21468 and 9988, so round 0 picks v168 (21468 % 300) and
    // operation 8, an unset.
    auto next = [&seed]() { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (int round = 0; round < 4000; round++) {
        std::string name = "v" + std::to_string(next() % 300);
        int op = next() % 10;
        // Of the ten operation numbers, 0 to 5 set, 6 to 8 unset and 9 makes a call. The model
        // changes only in the first two, since a finished call must leave no trace.
        if (op < 6) {
            std::string v = std::to_string(round);
            shell_set_variable(text((name + "=" + v).c_str()), 0, 0);
            model[name] = v;
        } else if (op < 9) {
            shell_unset_variable(name.c_str(), static_cast<int>(name.size()));
            model.erase(name);
        } else {
            // a call: a few locals shadow and come back
            enter_call();
            for (int i = 0; i < 5; i++) {
                std::string local = "v" + std::to_string(next() % 300);
                shell_set_variable(text((local + "=local").c_str()), 0, 1);
                EXPECT_EQ(value(local.c_str()), "local");
            }
            leave_call();
        }
        // The full comparison costs a pass over the list and the model, so it runs every 97th
        // round. Round 3999 is not a multiple of 97 and is named so that the final state is
        // checked too.
        if (round % 97 == 0 || round == 3999) {
            size_t listed = 0;
            for (shell_variable *v = g->variables; v; v = v->next) {
                std::string t = v->text;
                std::string n = t.substr(0, t.find('='));
                // Expects the same node, not just an equal value: the lookup must lead to the
                // entry that is in the list.
                ASSERT_EQ(shell_find_variable(n.c_str(), static_cast<int>(n.size())), v) << n;
                listed++;
            }
            // Equal sizes rule out leftovers and duplicates in the list; the loop after it then
            // proves that each name in the model has the right value.
            ASSERT_EQ(listed, model.size());
            for (auto &[n, v] : model)
                ASSERT_EQ(value(n.c_str()), v) << n;
        }
    }
}

TEST_F(ShellVars, PrefixAssignmentsAndComputedNames)
{
    char a1[] = "P=first", a2[] = "P=second";
    char *prefix[] = {a1, a2, nullptr};
    shell_set_variable(text("P=var"), 0, 0);
    // Prefix assignments are searched ahead of the stored variables, and the later of two equal
    // names wins. The pointer is cleared again because the array lives on this function's stack.
    g->prefix_assignments = prefix;
    EXPECT_EQ(value("P"), "second");
    g->prefix_assignments = nullptr;
    EXPECT_EQ(value("P"), "var");
    // With no PPID variable the value is produced from g->parent_pid. An assigned one hides the
    // computed value, and unsetting it uncovers that value again.
    g->parent_pid = 4242;
    EXPECT_EQ(value("PPID"), "4242");
    shell_set_variable(text("PPID=7"), 0, 0);
    EXPECT_EQ(value("PPID"), "7");
    shell_unset_variable("PPID", 4);
    EXPECT_EQ(value("PPID"), "4242");
    shell_drop_variables_from_level(0);
}

TEST_F(ShellVars, PromptsFollowTheirVariables)
{
    // The only explicit refresh in this test. From here on each set, unset, local and return must
    // update g->ps1 and g->ps2 by itself.
    shell_refresh_prompts();
    EXPECT_STREQ(g->ps1, "\\w \\$ ");
    shell_set_variable(text("PS1=$ "), 0, 0);
    shell_set_variable(text("PS2=>> "), 0, 0);
    EXPECT_STREQ(g->ps1, "$ ");
    EXPECT_STREQ(g->ps2, ">> ");
    shell_unset_variable("PS2", 3);
    EXPECT_STREQ(g->ps2, "> ");
    enter_call();
    shell_set_variable(text("PS1=local "), 0, 1);
    EXPECT_STREQ(g->ps1, "local ");
    leave_call();
    EXPECT_STREQ(g->ps1, "$ ");
    shell_drop_variables_from_level(0);
    EXPECT_STREQ(g->ps1, "\\w \\$ ");
}

// The expander reads IFS through g->ifs: it must never point at a dropped text.
TEST_F(ShellVars, IfsPointerFollowsItsVariable)
{
    shell_set_variable(text("IFS=:"), 0, 0);
    EXPECT_STREQ(g->ifs, ":");
    enter_call();
    shell_set_variable(text("IFS=,"), 0, 1);
    EXPECT_STREQ(g->ifs, ",");
    leave_call();
    EXPECT_STREQ(g->ifs, ":");
    // With the variable gone, the pointer must fall back to the default separators: space, tab and
    // newline.
    shell_unset_variable("IFS", 3);
    EXPECT_STREQ(g->ifs, " \t\n");
    shell_set_variable(text("IFSX=1"), 0, 0);  // not IFS itself
    EXPECT_STREQ(g->ifs, " \t\n");
}

TEST_F(ShellVars, PositionalSaveAndRestore)
{
    char zero[] = "script", one[] = "1", two[] = "2";
    char *argv[] = {zero, one, two, nullptr};
    g->params = argv;
    g->param_count = 3;
    char f1[] = "a";
    char *call[] = {f1, nullptr};
    shell_positional_save outer;
    // The call's words follow the existing element 0, so "script" stays in front and the count of
    // 2 includes it.
    shell_save_positional(&outer, call);
    EXPECT_EQ(g->param_count, 2);
    EXPECT_STREQ(g->params[0], "script");
    EXPECT_STREQ(g->params[1], "a");
    EXPECT_EQ(g->params[2], nullptr);
    shell_positional_save inner;
    // A null word list leaves just element 0, giving a count of 1.
    shell_save_positional(&inner, nullptr);
    EXPECT_EQ(g->param_count, 1);
    EXPECT_STREQ(g->params[0], "script");
    // Restoring runs in reverse order of saving, since each save holds the parameters that were
    // active before it. The pointer comparison below shows that the caller's own array is back,
    // not a copy.
    shell_restore_positional(&inner);
    shell_restore_positional(&outer);
    EXPECT_EQ(g->params, argv);
    EXPECT_EQ(g->param_count, 3);
}

TEST_F(ShellVars, FindInPath)
{
    fake_environment({});
    // The lookup uses the shell's PATH variable. The empty environment and the unexported
    // assignment below show that the process's PATH plays no part.
    EXPECT_EQ(shell_find_in_path("sh"), nullptr);  // PATH unset
    shell_set_variable(text("PATH=/nonexistent::/bin"), 0, 0);
    char *found = shell_find_in_path("sh");
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, "/bin/sh");
    free(found);
    EXPECT_EQ(shell_find_in_path("no-such-command-here"), nullptr);
    shell_set_variable(text("PATH=/nonexistent:"), 0, 0);
    // The name comes back as ".", not "./.", so nothing is put in front for an empty element. The
    // result is allocated and belongs to the caller.
    found = shell_find_in_path(".");  // the empty element is the current directory
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, ".");
    free(found);
    shell_drop_variables_from_level(0);
}

TEST_F(ShellVars, QuotedForm)
{
    // Text between quotes goes in single quotes and each run of single quotes goes in double
    // quotes, so it's becomes 'it'"'"'s'. A quote at either end leaves an empty '' there. Dollar,
    // backslash and double quote need nothing more inside single quotes.
    struct { const char *in; const char *out; } cases[] = {
        {"", "''"},
        {"plain", "'plain'"},
        {"it's", "'it'\"'\"'s'"},
        {"'", "''\"'\"''"},
        {"a''b", "'a'\"''\"'b'"},
        {"'x'", "''\"'\"'x'\"'\"''"},
        {"''a", "''\"''\"'a'"},
        {"$HOME \\ \"", "'$HOME \\ \"'"},
    };
    for (auto &c : cases) {
        fd_capture out(1);
        shell_print_quoted(c.in);
        EXPECT_EQ(out.finish(), c.out) << c.in;
    }
}

// ---------------------------------------------------------------------------------------------
// Builtins called directly

struct builtin_result {
    int status;
    std::string out;
    std::string err;
};

// Runs a builtin on a writable copy of the words, capturing 1 and 2.
builtin_result run_builtin(int (*handler)(char **), std::vector<std::string> words)
{
    // The copies live only until this function returns. A builtin that keeps its words, as set
    // does, must copy them, because params() reads g->params afterwards.
    std::vector<std::vector<char>> texts;
    for (const std::string &w : words)
        texts.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
    // Pointers are collected once all texts are in place, and the null at the end marks the end of
    // the words for the handler.
    std::vector<char *> argv;
    for (auto &t : texts)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    fd_capture out(1), err(2);
    int status = handler(argv.data());
    std::string e = err.finish();
    return {status, out.finish(), e};
}

class ShellBuiltins : public ShellVars {
protected:
    char zero[8] = "sh";
    char *initial[2] = {zero, nullptr};
    void SetUp() override
    {
        ShellVars::SetUp();
        g->params = initial;
        g->param_count = 1;
    }
    // The parameters are released first because the base teardown frees the state that refers to
    // them.
    void TearDown() override
    {
        shell_free_positional();
        ShellVars::TearDown();
    }
    // Element 0 is counted but is not a parameter, so the loop starts at 1. It also checks the
    // null after the last element, which code walking the array relies on.
    std::vector<std::string> params()
    {
        std::vector<std::string> p;
        for (int i = 1; i < g->param_count; i++)
            p.push_back(g->params[i]);
        EXPECT_EQ(g->params[g->param_count], nullptr);
        return p;
    }
};

using strings = std::vector<std::string>;

TEST_F(ShellBuiltins, SetReplacesParametersAndSwitchesOptions)
{
    EXPECT_EQ(run_builtin(shell_builtin_set, {"set", "a", "b c"}).status, 0);
    EXPECT_EQ(params(), (strings{"a", "b c"}));
    EXPECT_STREQ(g->params[0], "sh");
    run_builtin(shell_builtin_set, {"set", "-x"});
    EXPECT_EQ(g->opt_xtrace, 1);
    EXPECT_EQ(params(), (strings{"a", "b c"}));  // options alone keep the parameters
    // The double dash ends the options, so the second -x becomes a parameter and does not switch
    // tracing back on.
    run_builtin(shell_builtin_set, {"set", "+x", "-n", "--", "-x"});
    EXPECT_EQ(g->opt_xtrace, 0);
    EXPECT_EQ(g->opt_noexec, 1);
    EXPECT_EQ(params(), (strings{"-x"}));
    // A double dash with nothing behind it clears the parameters, unlike options alone, which keep
    // them.
    run_builtin(shell_builtin_set, {"set", "+n", "--"});
    EXPECT_EQ(params(), strings{});
    const char *all_off = "set +o errexit\nset +o noglob\nset +o noexec\nset +o xtrace\nset +o nounset\n";
    EXPECT_EQ(run_builtin(shell_builtin_set, {"set", "-o"}).out, std::string(all_off) + "set +o pipefail\n");
    run_builtin(shell_builtin_set, {"set", "-o", "pipefail"});
    EXPECT_EQ(run_builtin(shell_builtin_set, {"set", "-o"}).out, std::string(all_off) + "set -o pipefail\n");
    run_builtin(shell_builtin_set, {"set", "+o", "pipefail"});
    EXPECT_EQ(g->opt_pipefail, 0);
    run_builtin(shell_builtin_set, {"set", "-eu", "-o", "noglob"});
    EXPECT_EQ(g->opt_errexit, 1);
    EXPECT_EQ(g->opt_nounset, 1);
    EXPECT_EQ(g->opt_noglob, 1);
    char flags[16];
    // The letters come in a fixed order of their own: options given as e, u and noglob are shown
    // as "ufe".
    EXPECT_STREQ(shell_option_flags(flags), "ufe");
    run_builtin(shell_builtin_set, {"set", "+o", "errexit", "+uf"});
    EXPECT_STREQ(shell_option_flags(flags), "");
    builtin_result r = run_builtin(shell_builtin_set, {"set", "-k"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sh: set: -k: invalid option\n");
    r = run_builtin(shell_builtin_set, {"set", "-o", "vi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sh: set: vi: invalid option\n");
}

TEST_F(ShellBuiltins, SetListsVariablesInListOrder)
{
    shell_set_variable(text("B=2"), 0, 0);
    shell_set_variable(text("A=it's"), 0, 0);
    // B comes before A because the listing follows the list and is not sorted. Values appear
    // unquoted here, unlike in the export listing.
    EXPECT_EQ(run_builtin(shell_builtin_set, {"set"}).out, "B=2\nA=it's\n");
}

TEST_F(ShellBuiltins, Shift)
{
    run_builtin(shell_builtin_set, {"set", "a", "b"});
    // Shifting by more than the two parameters fails and moves nothing, as the next check shows.
    EXPECT_EQ(run_builtin(shell_builtin_shift, {"shift", "3"}).status, 1);
    EXPECT_EQ(params(), (strings{"a", "b"}));
    EXPECT_EQ(run_builtin(shell_builtin_shift, {"shift", "-1"}).status, 1);
    EXPECT_EQ(run_builtin(shell_builtin_shift, {"shift"}).status, 0);
    EXPECT_EQ(params(), strings{"b"});
    run_builtin(shell_builtin_set, {"set", "a", "b"});
    EXPECT_EQ(run_builtin(shell_builtin_shift, {"shift", "--", "2"}).status, 0);
    EXPECT_EQ(params(), strings{});
    // A plain shift needs at least one parameter, while a shift by 0 succeeds even with none.
    EXPECT_EQ(run_builtin(shell_builtin_shift, {"shift"}).status, 1);
    EXPECT_EQ(run_builtin(shell_builtin_shift, {"shift", "0"}).status, 0);
}

TEST_F(ShellBuiltins, ExportListingAndModes)
{
    fake_environment({"Q=it's", "E=", "PLAIN=a b"});
    shell_import_environment();
    builtin_result r = run_builtin(shell_builtin_export, {"export"});
    EXPECT_NE(r.out.find("export Q='it'\"'\"'s'\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("export E=''\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("export PLAIN='a b'\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("export QISH_VERSION='1.20.2'\n"), std::string::npos) << r.out;

    run_builtin(shell_builtin_export, {"export", "-n", "PLAIN"});
    EXPECT_EQ(env_value("PLAIN"), "<unset>");
    EXPECT_EQ(value("PLAIN"), "a b");  // the shell variable stays
    shell_set_variable(text("PLAIN=changed"), 0, 0);
    EXPECT_EQ(env_value("PLAIN"), "<unset>");
    run_builtin(shell_builtin_export, {"export", "PLAIN"});
    EXPECT_EQ(env_value("PLAIN"), "changed");
    // An unset name is exported once it is set, not before.
    run_builtin(shell_builtin_export, {"export", "NEW"});
    EXPECT_EQ(env_value("NEW"), "<unset>");
    EXPECT_EQ(value("NEW"), "<unset>");
    // A name marked for export but never set is listed without an equals sign, which keeps it
    // apart from a variable exported with an empty value.
    EXPECT_NE(run_builtin(shell_builtin_export, {"export"}).out.find("export NEW\n"), std::string::npos);
    shell_set_variable(text("NEW=now"), 0, 0);
    EXPECT_EQ(env_value("NEW"), "now");
    run_builtin(shell_builtin_export, {"export", "-n", "ABSENT"});
    EXPECT_EQ(value("ABSENT"), "<unset>");
    run_builtin(shell_builtin_export, {"export", "-n", "V=1"});
    EXPECT_EQ(value("V"), "1");
    EXPECT_EQ(env_value("V"), "<unset>");
    r = run_builtin(shell_builtin_export, {"export", "QISH_VERSION=2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sh: QISH_VERSION=2: readonly variable\n");
    EXPECT_EQ(run_builtin(shell_builtin_export, {"export", "-z"}).status, 1);
}

TEST_F(ShellBuiltins, Unset)
{
    shell_set_variable(text("U=1"), 0, 0);
    shell_set_variable(strdup("QISH_VERSION=1"), 0, 0);
    // Nothing was imported in this test, so the flag is set by hand. U and NEVER raise no error;
    // the status of 1 comes from the readonly name alone.
    shell_find_variable("QISH_VERSION", 12)->readonly = 1;
    builtin_result r = run_builtin(shell_builtin_unset, {"unset", "U", "QISH_VERSION", "NEVER"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sh: QISH_VERSION: readonly variable\n");
    EXPECT_EQ(value("U"), "<unset>");
    r = run_builtin(shell_builtin_unset, {"unset", "-v", "-f", "U"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sh: unset: -v and -f are exclusive\n");
    shell_find_variable("QISH_VERSION", 12)->readonly = 0;
}

TEST_F(ShellBuiltins, LocalStartsEmptyAndNeedsAFunction)
{
    builtin_result r = run_builtin(shell_builtin_local, {"local", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sh: local: not in a function\n");
    shell_set_variable(text("x=outer"), 1, 0);
    enter_call();
    EXPECT_EQ(run_builtin(shell_builtin_local, {"local", "x", "y=2"}).status, 0);
    // A local declared without a value starts empty and does not inherit "outer". It does inherit
    // the export flag, so environ holds an empty x during the call.
    EXPECT_EQ(value("x"), "");
    EXPECT_EQ(value("y"), "2");
    EXPECT_EQ(env_value("x"), "");
    leave_call();
    EXPECT_EQ(value("x"), "outer");
    EXPECT_EQ(env_value("x"), "outer");
    EXPECT_EQ(value("y"), "<unset>");
    unsetenv("x");
}

TEST_F(ShellBuiltins, BreakContinueReturnMessages)
{
    builtin_result r = run_builtin(shell_builtin_break, {"break"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "sh: break: only meaningful in a loop\n");
    EXPECT_EQ(g->break_flag, 0);
    r = run_builtin(shell_builtin_continue, {"continue", "2"});
    EXPECT_EQ(r.err, "sh: continue: only meaningful in a loop\n");
    g->loop_depth = 3;
    // Flag 1 means break and 2 means continue. A count beyond the nesting is cut to it, so 9
    // becomes 3. Bad arguments leave all three loops with flag 1, even when the command was
    // continue.
    struct { strings argv; int flag; int depth; bool bad; } cases[] = {
        {{"break"}, 1, 1, false},
        {{"continue"}, 2, 1, false},
        {{"continue", "2"}, 2, 2, false},
        {{"break", "9"}, 1, 3, false},
        {{"break", "x"}, 1, 3, true},
        {{"continue", "0"}, 1, 3, true},
        {{"continue", "1", "2"}, 1, 3, true},
        {{"break", "-1"}, 1, 3, true},
    };
    for (auto &c : cases) {
        g->break_flag = 0;
        r = run_builtin(c.argv[0] == "break" ? shell_builtin_break : shell_builtin_continue, c.argv);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(g->break_flag, c.flag) << c.argv.back();
        EXPECT_EQ(g->break_depth, c.depth) << c.argv.back();
        EXPECT_EQ(r.err, c.bad ? "sh: " + c.argv[0] + ": bad arguments\n" : "") << c.argv.back();
    }
    g->loop_depth = 0;

    g->return_state = 0;
    r = run_builtin(shell_builtin_return, {"return"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sh: return: not in a function or sourced script\n");
    // A return_state of -1 permits a return and 1 records that one was made. Without an operand
    // the last status, 7, is used. 256 wraps to 0, and bad arguments give 255 but still return.
    struct { strings argv; int status; const char *err; } returns[] = {
        {{"return"}, 7, ""},
        {{"return", "3"}, 3, ""},
        {{"return", "256"}, 0, ""},
        {{"return", "x"}, 255, "sh: return: bad arguments\n"},
        {{"return", "1", "2"}, 255, "sh: return: bad arguments\n"},
    };
    for (auto &c : returns) {
        g->return_state = -1;
        g->last_status = 7;
        r = run_builtin(shell_builtin_return, c.argv);
        EXPECT_EQ(r.status, c.status) << c.argv.back();
        EXPECT_EQ(r.err, c.err) << c.argv.back();
        EXPECT_EQ(g->return_state, 1);
    }
}

TEST_F(ShellBuiltins, CdAndPwd)
{
    fake_environment({"HOME=/"});
    shell_import_environment();
    // cd moves the whole test process, so the starting directory is kept and restored at the end
    // for the tests that follow.
    char *start = getcwd(nullptr, 0);
    EXPECT_EQ(run_builtin(shell_builtin_cd, {"cd", "--", "/tmp"}).status, 0);
    EXPECT_STREQ(g->cwd, "/tmp");
    EXPECT_EQ(value("PWD"), "/tmp");
    EXPECT_EQ(env_value("PWD"), "/tmp");
    EXPECT_EQ(run_builtin(shell_builtin_pwd, {"pwd"}).out, "/tmp\n");
    builtin_result r = run_builtin(shell_builtin_cd, {"cd", "/nonexistent-dir"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sh: cd: /nonexistent-dir: No such file or directory\n");
    EXPECT_STREQ(g->cwd, "/tmp");
    EXPECT_EQ(run_builtin(shell_builtin_cd, {"cd"}).status, 0);  // HOME
    EXPECT_STREQ(g->cwd, "/");
    shell_unset_variable("HOME", 4);
    // Moves away from / first; otherwise the following cd could do nothing and the check would
    // still pass.
    run_builtin(shell_builtin_cd, {"cd", "/tmp"});
    EXPECT_EQ(run_builtin(shell_builtin_cd, {"cd"}).status, 0);  // no HOME: /
    EXPECT_STREQ(g->cwd, "/");
    EXPECT_EQ(chdir(start), 0);
    free(start);
}

TEST_F(ShellBuiltins, Umask)
{
    mode_t saved = umask(0);
    // An octal spec is the mask itself, while a symbolic one names the permissions to allow, whose
    // complement is the mask. For u=rwx,g=rx,o= the allowed bits are 750, so the mask is 027.
    // Rejected specs leave the mask at 0.
    struct { const char *spec; int status; mode_t mask; const char *err; } cases[] = {
        {"022", 0, 022, ""},
        {"u=rwx,g=rx,o=", 0, 027, ""},
        {"0", 0, 0, ""},
        {"go-w", 0, 022, ""},
        {"a+rwx", 0, 0, ""},
        {"o-rwx", 0, 07, ""},
        {"8", 1, 0, "sh: umask: invalid mode '8'\n"},
        {"u", 1, 0, "sh: umask: invalid mode 'u'\n"},
        {"17777", 1, 0, "sh: umask: invalid mode '17777'\n"},
    };
    for (auto &c : cases) {
        umask(0);
        builtin_result r = run_builtin(shell_builtin_umask, {"umask", c.spec});
        EXPECT_EQ(r.status, c.status) << c.spec;
        EXPECT_EQ(r.err, c.err) << c.spec;
        // umask() can only be read by setting it, so this fetches the builtin's result and clears
        // the mask in one call.
        mode_t now = umask(0);
        EXPECT_EQ(now, c.mask) << c.spec;
    }
    umask(022);
    EXPECT_EQ(run_builtin(shell_builtin_umask, {"umask"}).out, "0022\n");
    umask(saved);
}

// Runs read on the given input through -u and a pipe.
builtin_result run_read(strings argv, const std::string &input)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The whole input is written before anything reads it, so it must fit in the pipe's buffer or
    // this call would block.
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Closing the write end lets the builtin see the end of input; otherwise a case without a
    // final newline would wait forever.
    close(fds[1]);
    argv.insert(argv.begin() + 1, {"-u", std::to_string(fds[0])});
    builtin_result r = run_builtin(shell_builtin_read, argv);
    close(fds[0]);
    return r;
}

TEST_F(ShellBuiltins, ReadSplitsAsItReads)
{
    // The last name takes the rest of the line with its separators, so ":x::y" gives "", "x" and
    // ":y". With ": " as IFS, blanks around a colon join it as one separator. Input ending without
    // a newline gives status 1 but is still assigned. A zero byte is dropped.
    struct { const char *ifs; strings names; std::string input; int status; strings values; } cases[] = {
        {nullptr, {"a", "b"}, "x y z\n", 0, {"x", "y z"}},
        {nullptr, {"a", "b", "c"}, "  x  \n", 0, {"x", "", ""}},
        {nullptr, {"a"}, "  x  y  \n", 0, {"x  y"}},
        {nullptr, {"a", "b"}, "one\\ two three\n", 0, {"one two", "three"}},
        {nullptr, {"a"}, "con\\\ntinued\n", 0, {"continued"}},
        {nullptr, {"a", "b"}, "last line", 1, {"last", "line"}},
        {":", {"a", "b", "c"}, ":x::y\n", 0, {"", "x", ":y"}},
        {": ", {"a", "b", "c"}, "x : y:z\n", 0, {"x", "y", "z"}},
        {":", {"a", "b"}, "a\\:b:c\n", 0, {"a:b", "c"}},
        {nullptr, {"a"}, std::string("n\0ul\n", 5), 0, {"nul"}},
    };
    for (auto &c : cases) {
        if (c.ifs)
            shell_set_variable(strdup((std::string("IFS=") + c.ifs).c_str()), 0, 0);
        else
            shell_unset_variable("IFS", 3);
        strings argv = {"read"};
        argv.insert(argv.end(), c.names.begin(), c.names.end());
        builtin_result r = run_read(argv, c.input);
        EXPECT_EQ(r.status, c.status) << c.input;
        for (size_t i = 0; i < c.names.size(); i++)
            EXPECT_EQ(value(c.names[i].c_str()), c.values[i]) << c.input << " " << c.names[i];
    }
    shell_unset_variable("IFS", 3);
}

TEST_F(ShellBuiltins, ReadOptionsAndReply)
{
    // Without names the line goes to REPLY unsplit, with its outer blanks kept. The backslash is
    // still removed, unless -r is given, and with -r it does not join lines either.
    builtin_result r = run_read({"read"}, "  keep  blanks \\x \n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(value("REPLY"), "  keep  blanks x ");
    run_read({"read", "-r"}, "raw \\n\\\n");
    EXPECT_EQ(value("REPLY"), "raw \\n\\");
    r = run_read({"read", "-n", "3", "a"}, "abcdef\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(value("a"), "abc");
    // End of input still assigns: a held "abc" from the previous read and is now empty. The
    // time-out below differs in leaving its variable alone.
    r = run_read({"read", "a"}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(value("a"), "");
    shell_set_variable(text("t=kept"), 0, 0);
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);  // the write end stays open: nothing comes, no end of input
        r = run_builtin(shell_builtin_read, {"read", "-t", "0", "-u", std::to_string(fds[0]), "t"});
        close(fds[0]);
        close(fds[1]);
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(value("t"), "kept");  // a time-out assigns nothing
    struct { strings argv; const char *err; } errors[] = {
        {{"read", "1a"}, "sh: read: '1a': not a valid identifier\n"},
        {{"read", "-n", "x"}, "sh: invalid count\n"},
        {{"read", "-n", "-1"}, "sh: invalid count\n"},
        {{"read", "-t", "2097152"}, "sh: invalid timeout\n"},
        {{"read", "-u", "z"}, "sh: invalid file descriptor\n"},
    };
    for (auto &e : errors) {
        r = run_builtin(shell_builtin_read, e.argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, e.err);
    }
}

// ulimit changes the process: each case runs in a child.
TEST_F(ShellBuiltins, Ulimit)
{
    // Output still buffered at the fork would exist in both processes, and a flush in the child
    // could mix it into the captured text.
    fflush(nullptr);
    pid_t pid = fork();
    // A failed expectation in the child would not reach the parent's results, so each mismatch
    // adds one to a count that becomes the exit status. At most eleven can add up, which fits in a
    // status byte.
    if (pid == 0) {
        int faults = 0;
        builtin_result r = run_builtin(shell_builtin_ulimit, {"ulimit", "-n", "64"});
        struct rlimit lim;
        getrlimit(RLIMIT_NOFILE, &lim);
        // With neither -S nor -H, setting a limit changes the soft and the hard value together.
        faults += r.status != 0 || lim.rlim_cur != 64 || lim.rlim_max != 64;
        r = run_builtin(shell_builtin_ulimit, {"ulimit", "-n"});
        faults += r.out != "64\n";
        // These are bytes, while ulimit counts core size in blocks of 512: 4096 / 512 = 8 for the
        // soft limit and 8192 / 512 = 16 for the hard one.
        struct rlimit core = {4096, 8192};
        setrlimit(RLIMIT_CORE, &core);
        r = run_builtin(shell_builtin_ulimit, {"ulimit", "-S", "-c"});
        faults += r.out != "8\n";
        r = run_builtin(shell_builtin_ulimit, {"ulimit", "-H", "-c"});
        faults += r.out != "16\n";
        r = run_builtin(shell_builtin_ulimit, {"ulimit", "-S", "-c", "4"});
        getrlimit(RLIMIT_CORE, &lim);
        // Four blocks are 2048 bytes. With -S only the soft value moves, so the hard limit is
        // still 8192.
        faults += r.status != 0 || lim.rlim_cur != 2048 || lim.rlim_max != 8192;
        // The value times 512 must fit the limit type: 2^55 blocks does not (2^64 bytes).
        const rlim_t type_max = ~static_cast<rlim_t>(0);
        std::string too_big = std::to_string((static_cast<unsigned long long>(type_max) >> 9) + 1);
        r = run_builtin(shell_builtin_ulimit, {"ulimit", "-S", "-c", too_big});
        getrlimit(RLIMIT_CORE, &lim);
        faults += r.status != 1 || r.err != "sh: invalid number '" + too_big + "'\n" || lim.rlim_cur != 2048;
        r = run_builtin(shell_builtin_ulimit, {"ulimit", "-c", "12x"});
        faults += r.status != 1 || r.err != "sh: invalid number '12x'\n";
        // An unlimited soft value would exceed the hard limit of 8192, which the system refuses
        // with EINVAL. The earlier soft limit stays, so the -a listing still shows 4 blocks.
        r = run_builtin(shell_builtin_ulimit, {"ulimit", "-S", "-c", "unlimited"});
        faults += r.status != 1 || r.err != "sh: error setting limit: Invalid argument\n";
        r = run_builtin(shell_builtin_ulimit, {"ulimit", "-a"});
        faults += r.out.find("-c: core file size (blocks)        4\n") == std::string::npos;
        faults += r.out.find("-n: file descriptors               64\n") == std::string::npos;
        r = run_builtin(shell_builtin_ulimit, {"ulimit"});
        faults += r.status != 0 || !r.out.empty();
        // _exit ends the child without running the test framework's remaining work or flushing the
        // inherited buffers a second time.
        _exit(faults);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit status means something only if the child ended normally, so a child killed by a
    // signal is caught here.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "faults in the child";
}

}  // namespace
