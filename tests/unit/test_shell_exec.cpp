// The executor's own check of loop trees that the parser does not build ("malformed for").
#include "capture.h"
#include "cmdshell/shell.h"
#include "framework/applet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

class ShellExec : public ::testing::Test {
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
        applet_state_ptr = nullptr;
        free(g);
    }
};

// A pipe of one command with the given words (or none) and reserved-word id.
shell_pipe *make_pipe(uint8_t reserved_word, const char *word, shell_pipe *next)
{
    shell_pipe *pipe = static_cast<shell_pipe *>(calloc(1, sizeof(shell_pipe)));
    pipe->commands = static_cast<shell_command *>(calloc(2, sizeof(shell_command)));
    pipe->reserved_word = reserved_word;
    pipe->follow_up = shell_follow_list;
    pipe->next = next;
    if (word) {
        pipe->command_count = 1;
        pipe->commands[0].argv = static_cast<char **>(calloc(2, sizeof(char *)));
        pipe->commands[0].argv[0] = strdup(word);
    }
    return pipe;
}

TEST_F(ShellExec, ForWithoutDoIsMalformed)
{
    struct {
        shell_pipe *list;
    } cases[] = {
        {make_pipe(shell_rw_for, "i", make_pipe(shell_rw_done, nullptr, nullptr))},
        {make_pipe(shell_rw_for, "i", nullptr)},
        {make_pipe(shell_rw_for, "i", make_pipe(shell_rw_in, "a", make_pipe(shell_rw_done, nullptr, nullptr)))},
        {make_pipe(shell_rw_in, "a", make_pipe(shell_rw_in, "b", nullptr))},
    };
    for (auto &c : cases) {
        g->last_status = 0;
        fd_capture err(2);
        int status = shell_execute_list(c.list);
        EXPECT_EQ(err.finish(), "sh: syntax error: malformed for\n");
        EXPECT_EQ(status, 1);
        EXPECT_EQ(g->last_status, 1);
        EXPECT_EQ(g->run_nesting, 0);
        EXPECT_EQ(g->loop_depth, 0);
        shell_free_pipe_list(c.list);
    }
}

TEST_F(ShellExec, TraceWritesOneLine)
{
    char a[] = "x=1", b[] = "echo", c[] = "hi";
    char *words[] = {a, b, c, nullptr};
    fd_capture err(2);
    shell_trace_words(words);
    char *none[] = {nullptr};
    shell_trace_words(none);
    EXPECT_EQ(err.finish(), "+ x=1 echo hi\n");
}

TEST_F(ShellExec, BuiltinOrder)
{
    EXPECT_NE(shell_lookup_builtin("."), nullptr);
    EXPECT_EQ(shell_lookup_builtin(".")->handler, shell_builtin_source);
    EXPECT_EQ(shell_lookup_builtin("wait")->handler, shell_builtin_wait);
    EXPECT_EQ(shell_lookup_builtin("pwd")->handler, shell_builtin_pwd);
    EXPECT_EQ(shell_lookup_builtin("ls"), nullptr);
    EXPECT_EQ(shell_lookup_builtin("hash"), nullptr);
}

}  // namespace
