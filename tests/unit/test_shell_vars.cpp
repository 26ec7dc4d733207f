// The shell's variable store, environment export, shadowing, positional parameters and the
// quoted form, called directly on a fresh shell state.
#include "capture.h"
#include "cmdshell/shell.h"
#include "framework/applet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

// Writable NAME=value texts standing in for the process environment.
struct fake_environment {
    std::vector<std::vector<char>> texts;
    std::vector<char *> pointers;
    char **saved;
    explicit fake_environment(std::vector<std::string> entries) : saved(environ)
    {
        for (const std::string &e : entries)
            texts.emplace_back(e.c_str(), e.c_str() + e.size() + 1);
        for (auto &t : texts)
            pointers.push_back(t.data());
        pointers.push_back(nullptr);
        // putenv may reallocate the array: give glibc a copy it can own.
        environ = static_cast<char **>(malloc(pointers.size() * sizeof(char *)));
        memcpy(environ, pointers.data(), pointers.size() * sizeof(char *));
    }
    ~fake_environment() { environ = saved; }
};

class ShellVars : public ::testing::Test {
protected:
    shell_globals *g = nullptr;
    void SetUp() override
    {
        g = static_cast<shell_globals *>(calloc(1, sizeof(shell_globals)));
        applet_state_ptr = g;
        current_applet = "sh";
    }
    void TearDown() override
    {
        g->variables = nullptr;  // texts may point into a fake environment that is gone
        applet_state_ptr = nullptr;
        free(g);
    }
    static char *text(const char *t) { return strdup(t); }
    std::string value(const char *name)
    {
        const char *v = shell_variable_value(name);
        return v ? v : "<unset>";
    }
};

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
    EXPECT_EQ(value("AB"), "<unset>");
    EXPECT_EQ(shell_set_variable(text("noequals"), 0, 0), -1);
    EXPECT_EQ(shell_unset_variable("A", 1), 0);
    EXPECT_EQ(value("A"), "<unset>");
    EXPECT_EQ(shell_unset_variable("A", 1), 0);  // not set is no error
    // The name may be the front of a longer text.
    shell_set_variable(text("LONGNAME=x"), 0, 0);
    EXPECT_NE(shell_find_variable("LONGNAME=y", 8), nullptr);
    EXPECT_EQ(shell_find_variable("LONG", 4), nullptr);
    shell_drop_variables_from_level(0);
}

TEST_F(ShellVars, ValidNames)
{
    struct { const char *name; bool valid; } cases[] = {
        {"a", true}, {"_", true}, {"A_1", true}, {"1a", false}, {"", false}, {"a-b", false}, {"é", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(shell_valid_name(c.name, -1), c.valid) << c.name;
    EXPECT_TRUE(shell_valid_name("ab=c", 2));
}

TEST_F(ShellVars, ReadonlyReportsTheWholeText)
{
    fake_environment env({"HOME=/root"});
    shell_import_environment();
    fd_capture err(2);
    EXPECT_EQ(shell_set_variable(text("QISH_VERSION=x"), 0, 0), -1);
    EXPECT_EQ(shell_unset_variable("QISH_VERSION", 12), 1);
    EXPECT_EQ(err.finish(), "sh: QISH_VERSION=x: readonly variable\nsh: QISH_VERSION: readonly variable\n");
    EXPECT_EQ(value("QISH_VERSION"), "1.20.2");
    EXPECT_EQ(env_value("QISH_VERSION"), "1.20.2");
}

TEST_F(ShellVars, ImportKeepsEnvironmentTextsAndOrder)
{
    fake_environment env({"QISH_VERSION=old", "HOME=/root", "NOEQUALS", "LONGVALUE=abcdef"});
    shell_import_environment();
    std::vector<std::string> names;
    for (shell_variable *v = g->variables; v; v = v->next)
        names.push_back(v->text);
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "QISH_VERSION=1.20.2");
    EXPECT_EQ(names[1], "HOME=/root");
    EXPECT_EQ(names[2], "LONGVALUE=abcdef");
    EXPECT_EQ(names[3].substr(0, 4), "PWD=");
    EXPECT_EQ(std::string("PWD=") + g->cwd, names[3]);
    EXPECT_EQ(env_value("PWD"), g->cwd);
    // A shorter value is written over the environment text itself.
    shell_variable *lv = shell_find_variable("LONGVALUE", 9);
    char *where = lv->text;
    shell_set_variable(text("LONGVALUE=xy"), 0, 0);
    EXPECT_EQ(lv->text, where);
    EXPECT_EQ(env_value("LONGVALUE"), "xy");
    // A longer one becomes the shell's own copy, and the environment follows.
    shell_set_variable(text("LONGVALUE=a much longer value"), 0, 0);
    EXPECT_NE(lv->text, where);
    EXPECT_EQ(lv->capacity, 0);
    EXPECT_EQ(env_value("LONGVALUE"), "a much longer value");
    EXPECT_STREQ(g->ps1, "\\w \\$ ");
    EXPECT_STREQ(g->ps2, "> ");
    free(g->cwd);
}

// The replaced text must be gone from environ by the time it is freed: a child started in
// between (or a signal handler reading the environment) never sees freed memory.
std::vector<std::string> free_order_faults;
void checking_free(char *t)
{
    if (in_environment(t))
        free_order_faults.push_back(t);
    free(t);
}

TEST_F(ShellVars, OldTextLeavesEnvironmentBeforeItIsFreed)
{
    fake_environment env({});
    void (*saved)(char *) = shell_free_variable_text;
    shell_free_variable_text = checking_free;
    free_order_faults.clear();
    shell_set_variable(text("EXPVAR=1"), 1, 0);
    EXPECT_EQ(env_value("EXPVAR"), "1");
    for (int i = 0; i < 20; i++) {
        std::string t = "EXPVAR=" + std::string(i * 3, 'v');
        shell_set_variable(text(t.c_str()), 0, 0);
    }
    EXPECT_EQ(env_value("EXPVAR"), std::string(57, 'v'));
    shell_unset_variable("EXPVAR", 6);
    EXPECT_EQ(env_value("EXPVAR"), "<unset>");
    shell_free_variable_text = saved;
    EXPECT_TRUE(free_order_faults.empty()) << free_order_faults.front();
}

TEST_F(ShellVars, ExportModes)
{
    fake_environment env({});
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
    shell_set_variable(text("E=4"), 1, 0);  // same value, exported again
    EXPECT_EQ(env_value("E"), "4");
    shell_set_variable(text("F=new"), -1, 0);
    EXPECT_EQ(env_value("F"), "<unset>");
    shell_drop_variables_from_level(0);
    EXPECT_EQ(env_value("E"), "<unset>");
    EXPECT_EQ(g->variables, nullptr);
}

TEST_F(ShellVars, LocalShadowsAndComesBack)
{
    fake_environment env({});
    shell_set_variable(text("X=outer"), 1, 0);
    shell_set_variable(text("Y=plain"), 0, 0);
    shell_variable *shadowed = nullptr;
    g->shadowed = &shadowed;
    g->function_level = 1;
    shell_set_variable(text("X=inner"), 0, 1);
    shell_set_variable(text("Z=new"), 0, 1);
    EXPECT_EQ(value("X"), "inner");
    EXPECT_EQ(env_value("X"), "inner");  // the export flag carries over
    EXPECT_EQ(shell_find_variable("X", 1)->level, 1);
    shell_set_variable(text("X=inner2"), 0, 0);  // a plain assignment changes the local
    EXPECT_EQ(value("X"), "inner2");
    shell_set_variable(text("Y=changed"), 0, 0);  // no local: the global changes
    shell_drop_variables_from_level(1);
    g->function_level = 0;
    g->shadowed = nullptr;
    shell_restore_shadowed(shadowed);
    EXPECT_EQ(value("X"), "outer");
    EXPECT_EQ(env_value("X"), "outer");
    EXPECT_EQ(value("Y"), "changed");
    EXPECT_EQ(value("Z"), "<unset>");
    shell_drop_variables_from_level(0);
}

TEST_F(ShellVars, RestoredVariableWinsOverALaterGlobal)
{
    shell_set_variable(text("X=outer"), 0, 0);
    shell_variable *shadowed = nullptr;
    g->shadowed = &shadowed;
    shell_set_variable(text("X=local"), 0, 1);
    shell_unset_variable("X", 1);
    shell_set_variable(text("X=global"), 0, 0);
    shell_drop_variables_from_level(1);
    shell_restore_shadowed(shadowed);
    g->shadowed = nullptr;
    EXPECT_EQ(value("X"), "outer");
    int count = 0;
    for (shell_variable *v = g->variables; v; v = v->next)
        count += strncmp(v->text, "X=", 2) == 0;
    EXPECT_EQ(count, 1);
    shell_drop_variables_from_level(0);
}

TEST_F(ShellVars, PrefixAssignmentsAndComputedNames)
{
    char a1[] = "P=first", a2[] = "P=second";
    char *prefix[] = {a1, a2, nullptr};
    shell_set_variable(text("P=var"), 0, 0);
    g->prefix_assignments = prefix;
    EXPECT_EQ(value("P"), "second");
    g->prefix_assignments = nullptr;
    EXPECT_EQ(value("P"), "var");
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
    shell_refresh_prompts();
    EXPECT_STREQ(g->ps1, "\\w \\$ ");
    shell_set_variable(text("PS1=$ "), 0, 0);
    shell_set_variable(text("PS2=>> "), 0, 0);
    EXPECT_STREQ(g->ps1, "$ ");
    EXPECT_STREQ(g->ps2, ">> ");
    shell_unset_variable("PS2", 3);
    EXPECT_STREQ(g->ps2, "> ");
    shell_variable *shadowed = nullptr;
    g->shadowed = &shadowed;
    shell_set_variable(text("PS1=local "), 0, 1);
    EXPECT_STREQ(g->ps1, "local ");
    shell_drop_variables_from_level(1);
    shell_restore_shadowed(shadowed);
    g->shadowed = nullptr;
    EXPECT_STREQ(g->ps1, "$ ");
    shell_drop_variables_from_level(0);
    EXPECT_STREQ(g->ps1, "\\w \\$ ");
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
    shell_save_positional(&outer, call);
    EXPECT_EQ(g->param_count, 2);
    EXPECT_STREQ(g->params[0], "script");
    EXPECT_STREQ(g->params[1], "a");
    EXPECT_EQ(g->params[2], nullptr);
    shell_positional_save inner;
    shell_save_positional(&inner, nullptr);
    EXPECT_EQ(g->param_count, 1);
    EXPECT_STREQ(g->params[0], "script");
    shell_restore_positional(&inner);
    shell_restore_positional(&outer);
    EXPECT_EQ(g->params, argv);
    EXPECT_EQ(g->param_count, 3);
}

TEST_F(ShellVars, FindInPath)
{
    fake_environment env({});
    EXPECT_EQ(shell_find_in_path("sh"), nullptr);  // PATH unset
    shell_set_variable(text("PATH=/nonexistent::/bin"), 0, 0);
    char *found = shell_find_in_path("sh");
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, "/bin/sh");
    free(found);
    EXPECT_EQ(shell_find_in_path("no-such-command-here"), nullptr);
    shell_set_variable(text("PATH=/nonexistent:"), 0, 0);
    found = shell_find_in_path(".");  // the empty element is the current directory
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, ".");
    free(found);
    shell_drop_variables_from_level(0);
}

TEST_F(ShellVars, QuotedForm)
{
    struct { const char *in; const char *out; } cases[] = {
        {"", "''"},
        {"plain", "'plain'"},
        {"it's", "'it'\"'\"'s'"},
        {"'", "\"'\""},
        {"a''b", "'a'\"''\"'b'"},
        {"'x'", "\"'\"'x'\"'\""},
        {"$HOME \\ \"", "'$HOME \\ \"'"},
    };
    for (auto &c : cases) {
        fd_capture out(1);
        shell_print_quoted(c.in);
        EXPECT_EQ(out.finish(), c.out) << c.in;
    }
}

}  // namespace
