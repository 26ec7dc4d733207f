// The shell's input sources, word buffer and parser, checked on parse trees written out as text.
#include "capture.h"
#include "cmdshell/shell.h"
#include "framework/applet.h"
#include "support/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Indexed by shell_pipe::reserved_word, so the order has to follow the parser's numbering. Entry 0
// stands for a pipeline without a keyword and gets no prefix. "pattern" and "body" label parts of
// a case command, not words the script must contain.
const char *const rw_names[] = {"", "if", "then", "elif", "else", "fi", "for", "while", "until", "do",
                                "done", "in", "case", "caseword", "pattern", "body", "esac"};

// Makes a stored word printable so that a mismatch can be read. The marker byte 0x03 becomes ^,
// the escape byte 0x04 becomes ~, newline stays, and other control bytes and those from 0x7f up
// become \xNN. The mapping is not reversible, since a literal ^ in the input prints the same as a
// marker.
std::string show_text(const char *text)
{
    std::string out;
    // Reading through unsigned char keeps 0xFF at 255. As a signed char it would be -1 and print
    // as FFFFFFFF instead of FF.
    for (const unsigned char *t = reinterpret_cast<const unsigned char *>(text); *t; t++) {
        if (*t == 0x03) {
            out += '^';
        } else if (*t == 0x04) {
            out += '~';
        } else if ((*t < 0x20 && *t != '\n') || *t >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02X", *t);
            out += buf;
        } else {
            out += static_cast<char>(*t);
        }
    }
    return out;
}

// Declared ahead because commands and lists nest: a group inside a command is itself a list.
std::string dump_list(const shell_pipe *list);

// Prints in a fixed order: assignment count, test flag, words, group, redirections. That is why
// ">f a=1 cmd" gives "A1:a=1 cmd 1>f", with the redirection moved to the end. The count tells real
// assignments from look-alikes, as "cmd a=1" has no A prefix.
std::string dump_command(const shell_command *cmd)
{
    std::string out;
    if (cmd->assignment_count)
        out += "A" + std::to_string(cmd->assignment_count) + ":";
    if (cmd->kind == shell_cmd_test)
        out += "T:";
    bool first = true;
    // argv may be null, as it can be for a command that consists of a group alone.
    for (char **w = cmd->argv; w && *w; w++) {
        if (!first)
            out += ' ';
        first = false;
        out += show_text(*w);
    }
    if (cmd->group) {
        // Round brackets are kept for subshells. Functions and compound commands such as if or
        // while share the braces, so an if prints as "{[if:a];[then:b];[fi:];}".
        const char *open = cmd->kind == shell_cmd_subshell ? "(" : "{";
        const char *close = cmd->kind == shell_cmd_subshell ? ")" : "}";
        if (cmd->kind == shell_cmd_function)
            out += "()";
        out += std::string(first ? "" : " ") + open + dump_list(cmd->group) + close;
    }
    for (const shell_redirect *r = cmd->redirects; r; r = r->next) {
        // kind selects the operator text. Kinds 4 and 5 are both here-documents and share entry 4,
        // so 5 must be mapped to 4 before indexing.
        out += " " + std::to_string(r->fd) + shell_redirect_modes[r->kind == 5 ? 4 : r->kind].op;
        // For here-documents dup holds flag bits, not a descriptor, so this branch has to come
        // before the tests on dup below. Kind 4 prints its name in <> and kind 5 in []. The
        // expected trees all use [], so a here-document left in kind 4 would show up as a
        // mismatch.
        if (r->kind >= 4) {
            out += (r->dup & shell_heredoc_strip_tabs) ? "-" : "";
            out += (r->dup & shell_heredoc_quoted) ? "q" : "";
            out += r->kind == 5 ? "[" : "<";
            out += r->name ? show_text(r->name) : "?";
            // The close value is tested before the sign of dup, so it cannot be mistaken for a
            // descriptor or a file name. A dup of 0 or more is a descriptor, as in "2>&1"; what
            // remains is a redirection to the file in name.
            out += r->kind == 5 ? "]" : ">";
        } else if (r->dup == shell_dup_close) {
            out += "&-";
        } else if (r->dup >= 0) {
            out += "&" + std::to_string(r->dup);
        } else {
            out += r->name ? show_text(r->name) : "?";
        }
    }
    return out;
}

// Writes each pipeline in brackets followed by its own separator, so "a && b" becomes "[a]&&[b];".
// The final ";" is there even when the input has none.
std::string dump_list(const shell_pipe *list)
{
    // Indexed by follow_up, so the order has to match the parser's values.
    static const char *const follow[] = {"", ";", "&&", "||", "&"};
    std::string out;
    for (const shell_pipe *p = list; p; p = p->next) {
        out += "[";
        if (p->reserved_word)
            out += std::string(rw_names[p->reserved_word]) + ":";
        if (p->inverted)
            out += "!";
        for (int i = 0; i < p->command_count; i++) {
            if (i)
                out += " | ";
            out += dump_command(&p->commands[i]);
        }
        out += "]";
        out += follow[p->follow_up];
    }
    return out;
}

// Gives each test its own zeroed shell state, reached by the parser through applet_state_ptr, so
// no status or setting carries over between tests.
class ShellParse : public ::testing::Test {
protected:
    // Owned by the fixture from SetUp to TearDown. Tests also use it to set and read last_status.
    shell_globals *state = nullptr;
    void SetUp() override
    {
        // The expected error messages begin with this name, as in "sh: syntax error".
        current_applet = "sh";
        state = static_cast<shell_globals *>(calloc(1, sizeof(shell_globals)));
        applet_state_ptr = state;
    }
    void TearDown() override
    {
        // Cleared before the free so that the global does not point at released memory between
        // tests.
        applet_state_ptr = nullptr;
        free(state);
    }
    // The tree of a whole string, or "ERROR" after a syntax error; stderr goes to *err.
    std::string parse(const char *text, std::string *err = nullptr)
    {
        shell_input_source source;
        shell_string_source_init(&source, text);
        fd_capture capture(2);
        // With 0 as second argument the whole string comes back as one list; parse_stream passes
        // ';' to get one list per call.
        shell_pipe *list = shell_parse_input(&source, 0);
        std::string messages = capture.finish();
        if (err)
            *err = messages;
        // The error value is a marker and not a list, so it must be caught before dump_list or
        // shell_free_pipe_list could touch it.
        if (list == SHELL_PARSE_ERROR)
            return "ERROR";
        // A null list is a valid result: the input held no command, for instance just a comment or
        // nothing at all.
        if (!list)
            return "NULL";
        std::string out = dump_list(list);
        // The caller owns the list. It can go now because dump_list has copied the text into out.
        shell_free_pipe_list(list);
        return out;
    }
};

// Shared by two tables: in Trees the second field is the dumped tree, in SyntaxErrors it is the
// exact stderr text.
struct tree_case {
    const char *text;
    const char *tree;
};

// An expansion is stored between two 0x03 markers, printed as ^. Inside double quotes the first
// byte after the opening marker has its top bit set: $v gives ^v^, while "$v" gives ^\xF6^,
// because 'v' is 0x76 and 0x76 + 0x80 = 0xF6. In the same way a quoted command substitution starts
// with \xE0, which is '`' (0x60) plus 0x80.
TEST_F(ShellParse, Trees)
{
    // Some rows pin limits and defaults. A descriptor too large for an int becomes 2147483647, and
    // ${v:3} without a length is stored with 999999999. Digits name a descriptor when they form a
    // whole unquoted word, so "1x>f" and "\"2\">f" keep them as arguments and redirect descriptor
    // 1.
    static const tree_case cases[] = {
        // Simple commands, lists and pipelines.
        {"echo a b", "[echo a b];"},
        {"a; b", "[a];[b];"},
        // "&" takes the whole and-or list into one subshell.
        {"a && b || c & d", "[([a]&&[b]||[c];)]&[d];"},
        {"a; ! b && c &", "[a];[([!b]&&[c];)]&"},
        {"if a; then b || c & fi", "[{[if:a];[then:([b]||[c];)]&[fi:];}];"},
        {"a | b | c", "[a | b | c];"},
        {"a |\n b &&\n\n c", "[a | b]&&[c];"},
        {"\n\n# only a comment\n", "NULL"},
        {"", "NULL"},
        {"echo a#b #c\necho d", "[echo a#b];[echo d];"},
        // Assignment words.
        {"a=1 b=2 cmd", "[A2:a=1 b=2 cmd];"},
        {"cmd a=1", "[cmd a=1];"},
        {"\"a\"=1 cmd", "[a=1 cmd];"},
        {"a=\"x y\" cmd", "[A1:a=x y cmd];"},
        {"x=1; y=2", "[A1:x=1];[A1:y=2];"},
        {">f a=1 cmd", "[A1:a=1 cmd 1>f];"},
        {"1a=2", "[1a=2];"},
        // Quoting: single quotes escape glob characters, double quotes only outside assignments.
        {"echo '*' \"*\" a=\"*\" \\*", "[echo \\* \\* a=\\* \\*];"},
        {"v=\"*\"", "[A1:v=*];"},
        {"echo '' \"\" a''b", "[echo ^^ ^^ a^^b];"},
        {"echo \"a\\\"b\\$c\\x\"", "[echo a\"b$c\\\\x];"},
        {"echo 'a\\b'", "[echo a\\\\b];"},
        {"echo a\\\nb", "[echo ab];"},
        // $-encodings.
        {"echo $1 $10 $# $@ $? $$ $!", "[echo ^1^ ^1^0 ^#^ ^@^ ^?^ ^$^ ^!^];"},
        {"echo $abc_1x. \"$v\"", "[echo ^abc_1x^. ^\\xF6^];"},
        {"echo $((1+(2))) $(echo a; (b)) `b`", "[echo ^+1+(2)^ ^`echo a; (b)^ ^`b^];"},
        // The text of $(...) is parsed to find its end: case patterns and here-documents inside.
        {"echo $(case x in x) echo y;; esac) z", "[echo ^`case x in x) echo y;; esac^ z];"},
        {"echo $(cat <<E\n)\nE\n) z", "[echo ^`cat <<E\n)\nE\n^ z];"},
        {"echo \"$(echo \")\" # )\n)\"", "[echo ^\\xE0echo \")\" # )\n^];"},
        {"echo \"$(x)\" \"`y`\"", "[echo ^\\xE0x^ ^\\xE0y^];"},
        {"echo ${v} ${v:-a b} ${#v} ${10}", "[echo ^v^ ^v:-a b^ ^#v^ ^10^];"},
        {"echo ${#@} ${#*} ${#} ${##}", "[echo ^#@^ ^#*^ ^#^ ^##^];"},
        {"echo ${v:1:2} ${v:3} ${v/a/b} ${v//a} ${v%\"}\"}", "[echo ^v:1^2^ ^v:3^999999999^ ^v/a^b^ ^v\\a^^ ^v%\"}\"^];"},
        {"echo $ a$ $_ $_x", "[echo $ a$ $_ ^_x^];"},
        {"echo `a \\$b \\\\ \\c`", "[echo ^`a $b \\ \\c^];"},
        {"echo $(a `b \\$c` 'd)' \")\")", "[echo ^`a `b \\$c` 'd)' \")\"^];"},
        // Redirections.
        {"a >f 2>>g <h 3<>i", "[a 1>f 2>>g 0<h 3<>i];"},
        {"a <>f", "[a 0<>f];"},
        {"a 2>&1 >&- 2>&-", "[a 2>&1 1>&- 2>&-];"},
        {"a >|f 12>x", "[a 1>f 12>x];"},
        {"a 1x>f", "[a 1x 1>f];"},
        {"a \"2\">f", "[a 2 1>f];"},
        {"a 99999999999>f >&77777777777", "[a 2147483647>f 1>&2147483647];"},
        // Here-documents.
        {"cat <<E\nx $y\nE\necho", "[cat 0<<[x $y\n]];[echo];"},
        {"cat <<-E\n\tx\n\t y\n\t\tE\n", "[cat 0<<-[x\n y\n]];"},
        {"cat <<'E' <<\\F\na\nE\nb\nF", "[cat 0<<q[a\n] 0<<q[b\n]];"},
        {"cat <<E\na\\\nE\nE\n", "[cat 0<<[a\\\nE\n]];"},
        {"cat <<E\nlast\nE", "[cat 0<<[last\n]];"},
        {"cat <<$x <<\"a\\\\b\"\n1\n$x\n2\na\\b\n", "[cat 0<<[1\n] 0<<q[2\n]];"},
        {"cat <<\x03\x04\nz\n\x03\x04\n", "[cat 0<<[z\n]];"},
        {"cat <<E; echo x\nbody\nE\n", "[cat 0<<[body\n]];[echo x];"},
        // Groups, subshells and functions.
        {"{ a; b; }", "[{[a];[b];}];"},
        {"{ { a; } }", "[{[{[a];}];}];"},
        {"(a; b) >f", "[([a];[b];) 1>f];"},
        {"echo }", "[echo }];"},
        {"echo {a,b} {x", "[echo {a,b} {x];"},
        {"f() { a; }", "[f() {[a];}];"},
        {"f ( )\n\n{ a; } >g", "[f() {[{[a];} 1>g];}];"},
        {"f() ( x )", "[f() {[([x];)];}];"},
        // Reserved words and compound commands.
        {"if a; then b; fi", "[{[if:a];[then:b];[fi:];}];"},
        {"if a\nthen b\nelif c; then d; else e; fi", "[{[if:a];[then:b];[elif:c];[then:d];[else:e];[fi:];}];"},
        {"! a | b", "[!a | b];"},
        {"while a; do b; done", "[{[while:a];[do:b];[done:];}];"},
        {"until a; do b; done >f", "[{[until:a];[do:b];[done:];} 1>f];"},
        {"for i in 1 2; do echo $i; done", "[{[for:i];[in:1 2];[do:echo ^i^];[done:];}];"},
        {"for i do b; done", "[{[for:i];[do:b];[done:];}];"},
        {"for i in; do b; done", "[{[for:i];[in:];[do:b];[done:];}];"},
        {"case $x in a|b) c;; (*) d; e;; esac", "[{[case:^x^];[pattern:a b];[body:c];[pattern:*];[body:d];[body:e];[esac:];}];"},
        {"case x in\nif) a;;\nesac", "[{[case:x];[pattern:if];[body:a];[esac:];}];"},
        {"(case x in a) b;; esac)", "[([{[case:x];[pattern:a];[body:b];[esac:];}];)];"},
        {"case x in esac", "[{[case:x];[esac:];}];"},
        {"(case x in \"esac\") a;; esac)", "[([{[case:x];[pattern:esac];[body:a];[esac:];}];)];"},
        {"if a; then if b; then c; fi; fi", "[{[if:a];[then:{[if:b];[then:c];[fi:];}];[fi:];}];"},
        {"if { a; } then b; fi", "[{[if:{[a];}];[then:b];[fi:];}];"},
        {"[[ a = b ]]", "[T:[[ a = b ]]];"},
        {"echo if then", "[echo if then];"},
        {"\"if\" a", "[if a];"},
    };
    // EXPECT lets the loop go on after a mismatch, and the input is added to the message because
    // the rows share one source line.
    for (const tree_case &c : cases)
        EXPECT_EQ(parse(c.text), c.tree) << "input: " << c.text;
}

// A syntax error must do three things: return the error value, write exactly one expected message,
// and set last_status to 2.
TEST_F(ShellParse, SyntaxErrors)
{
    static const tree_case cases[] = {
        {"echo 'a", "sh: syntax error: unterminated '\n"},
        {"echo \"a", "sh: syntax error: unterminated \"\n"},
        {"echo `a", "sh: syntax error: unterminated `\n"},
        {"echo $(a", "sh: syntax error: unterminated )\n"},
        {"echo $(if)", "sh: syntax error: unexpected )\n"},
        {"echo $((a)", "sh: syntax error: unterminated )\n"},
        {"echo ${a", "sh: syntax error: unterminated ${name}\n"},
        {"echo ${a:-b", "sh: syntax error: unterminated }\n"},
        {"echo ${&}", "sh: syntax error: unterminated ${name}\n"},
        {"echo ${a&}", "sh: syntax error: unterminated ${name}\n"},
        {"(a", "sh: syntax error: unterminated (\n"},
        {"a)", "sh: syntax error: unexpected )\n"},
        {"}", "sh: syntax error: unexpected }\n"},
        {"fi", "sh: syntax error at 'fi'\n"},
        {"if a; do b; done", "sh: syntax error at 'do'\n"},
        {"! ! a", "sh: syntax error: ! ! command\n"},
        {"for 1x in a; do b; done", "sh: syntax error: not a valid identifier in for\n"},
        {"for \"i\" in a; do b; done", "sh: syntax error: not a valid identifier in for\n"},
        {"cat <<E\nbody", "sh: syntax error: unexpected EOF in here document\n"},
        {"cat <<E", "sh: syntax error: unterminated here document\n"},
        {"cat <<${v:1:2}\nx\n", "sh: syntax error: unexpected EOF in here document\n"},
        {"{ cat <<E; }", "sh: syntax error: unterminated here document\n"},
        {"a b() { c; }", "sh: syntax error: unexpected (\n"},
        {"f() x", "sh: syntax error at 'x'\n"},   // a body is a compound command
        {"f() ;", "sh: syntax error: unexpected ;\n"},
        {"f( x", "sh: syntax error: unexpected x\n"},
        {"{;}", "sh: syntax error: unexpected ;\n"},
        {"{a; }", "sh: syntax error: unexpected }\n"},
        {"a >&", "sh: syntax error: unexpected EOF\n"},
        {"a > ;", "sh: syntax error: unexpected ;\n"},
        {"a <\n", "sh: syntax error: unexpected newline\n"},
        {"{ a; } b", "sh: syntax error at 'b'\n"},
        {"case x y in esac", "sh: syntax error at 'y'\n"},
        // Input that ends inside an open construct is an error, not a partial list.
        {"echo a; if true; then echo b", "sh: syntax error: unexpected EOF\n"},
        {"while a; do b", "sh: syntax error: unexpected EOF\n"},
        {"case x in a) b;;", "sh: syntax error: unexpected EOF\n"},
        {"{ a; b", "sh: syntax error: unexpected EOF\n"},
        {"a &&", "sh: syntax error: unexpected EOF\n"},
        {"a |", "sh: syntax error: unexpected EOF\n"},
        {"( if a; then b; )", "sh: syntax error: unexpected )\n"},
        {"()", "sh: syntax error: unexpected )\n"},
        {"{ }", "sh: syntax error: unexpected }\n"},
        {"&& a", "sh: syntax error: unexpected &&\n"},
        {"| a", "sh: syntax error: unexpected |\n"},
        {"echo b && ; echo c", "sh: syntax error: unexpected ;\n"},
        {"! true ||\n ; echo x", "sh: syntax error: unexpected ;\n"},
        {">f | ; false", "sh: syntax error: unexpected ;\n"},
        {"a | & b", "sh: syntax error: unexpected &\n"},
        {"! ; a", "sh: syntax error: unexpected ;\n"},
    };
    for (const tree_case &c : cases) {
        std::string err;
        // Reset for each row, or the 2 left by the previous error would satisfy the check below.
        state->last_status = 0;
        EXPECT_EQ(parse(c.text, &err), "ERROR") << "input: " << c.text;
        EXPECT_EQ(err, c.tree) << "input: " << c.text;
        EXPECT_EQ(state->last_status, 2) << "input: " << c.text;
    }
}

// Stored escapes: an input 0x03 or 0x04 is ordinary text, never an expansion marker; 0xFF is a byte.
TEST_F(ShellParse, ControlBytesAreOrdinary)
{
    // On input 0x03 is stored as 0x04 0x01 and 0x04 as 0x04 0x02, printed ~\x01 and ~\x02, so a
    // bare 0x03 in a word is a marker. The literal is split before "b" because C would otherwise
    // read \x03b as one hex escape.
    EXPECT_EQ(parse("echo a\x03" "b '\x04' \"\x03$v\" \xff"), "[echo a~\\x01b ~\\x02 ~\\x01^\\xF6^ \\xFF];");
    EXPECT_EQ(parse("echo $(a\x03)"), "[echo ^`a~\\x01^];");
    EXPECT_EQ(parse("cat <<E\n\x03\xff\nE\n"), "[cat 0<<[~\\x01\\xFF\n]];");
    // A stored source turns the escapes back into the bytes, which the parser stores again.
    shell_input_source source;
    // Each pair counts as one character: 0x04 0x01 reads as 0x03 and 0x04 0x02 as 0x04.
    shell_stored_string_source_init(&source, "a\x04\x01" "b\x04\x02");
    EXPECT_EQ(source.take(&source), 'a');
    // Peeking must decode the pair without consuming it, so the take that follows returns the same
    // byte.
    EXPECT_EQ(source.peek(&source), 0x03);
    EXPECT_EQ(source.take(&source), 0x03);
    EXPECT_EQ(source.take(&source), 'b');
    EXPECT_EQ(source.take(&source), 0x04);
    EXPECT_EQ(source.take(&source), -1);
    shell_stored_string_source_init(&source, "echo x\x04\x01y");
    shell_pipe *list = shell_parse_input(&source, 0);
    // ASSERT rather than EXPECT, since dump_list would go on to dereference the error value.
    ASSERT_NE(list, SHELL_PARSE_ERROR);
    EXPECT_EQ(dump_list(list), "[echo x~\\x01y];");
    shell_free_pipe_list(list);
}

// Parses a stream one top-level list at a time, as scripts are read.
std::string parse_stream(const char *bytes, size_t n)
{
    // The length is passed because the scripts contain NUL bytes. The cast drops const for
    // fmemopen's signature; mode "r" means the buffer is not written.
    FILE *f = fmemopen(const_cast<char *>(bytes), n, "r");
    shell_input_source source;
    shell_stream_source_init(&source, f);
    std::string out;
    for (;;) {
        // The same source is used for each call, so parsing resumes where the last list ended.
        // Null ends the loop, which means blank lines between commands must be skipped and not
        // reported as an empty list.
        shell_pipe *list = shell_parse_input(&source, ';');
        if (list == SHELL_PARSE_ERROR) {
            out += "ERROR";
            break;
        }
        if (!list)
            break;
        // The newline marks where one call ended and the next began, so the expected text also
        // checks how the script was divided.
        out += dump_list(list) + "\n";
        shell_free_pipe_list(list);
    }
    fclose(f);
    return out;
}

TEST_F(ShellParse, StreamSkipsNulAndReturnsEachList)
{
    // NULs are dropped even inside a word, so "ec\0ho" is echo. The last byte, 0xFF, must stay
    // part of the word and not be taken for end of input. The callers pass sizeof minus 1 to leave
    // out the literal's own terminator.
    static const char script[] = "ec\0ho a; echo b\n\n\nif a\nthen\0 b; fi\ncat <<E\n\0x\nE\necho\xff";
    EXPECT_EQ(parse_stream(script, sizeof script - 1),
              "[echo a];\n[echo b];\n[{[if:a];[then:b];[fi:];}];\n[cat 0<<[x\n]];\n[echo\\xFF];\n");
    // A list normally ends at ";", but here the here-document body is still to come on the next
    // line, so both commands return together. "a &&" likewise carries on over the newline.
    static const char pending[] = "cat <<E; echo x\nbody\nE\na &&\nb";
    EXPECT_EQ(parse_stream(pending, sizeof pending - 1), "[cat 0<<[body\n]];[echo x];\n[a]&&[b];\n");
    // A script may end in a closing brace without its newline.
    static const char brace[] = "f() {\n echo a\n}";
    EXPECT_EQ(parse_stream(brace, sizeof brace - 1), "[f() {[echo a];}];\n");
    // A syntax error after a complete list leaves that list returned first.
    static const char broken[] = "echo a\nfi\necho b\n";
    fd_capture capture(2);
    EXPECT_EQ(parse_stream(broken, sizeof broken - 1), "[echo a];\nERROR");
    EXPECT_EQ(capture.finish(), "sh: syntax error at 'fi'\n");
}

// This error ends the process instead of returning the error value, so it is run in a child.
TEST_F(ShellParse, BackslashAtEndOfInputIsFatal)
{
    // Flushes stdio before the fork, or output still buffered could be written by both processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Set after the fork, so the parent's copies of these globals are untouched.
        exit_delay = 0;
        failure_exit_code = 1;
        shell_input_source source;
        shell_string_source_init(&source, "echo a\\");
        shell_parse_input(&source, 0);
        // Reached if the parser returns after all. 99 differs from the expected 1, and _exit keeps
        // the child from running the rest of the test program.
        _exit(99);
    }
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

// A body of at least 70000 bytes makes the word buffer grow many times, and comparing the full
// text shows that nothing is lost or repeated on the way.
TEST_F(ShellParse, LongHereDocument)
{
    std::string text = "cat <<E\n";
    std::string body;
    // The size is checked before a line is added, so the body ends on a complete line.
    for (int i = 0; body.size() < 70000; i++)
        body += "line " + std::to_string(i) + "\n";
    text += body + "E\n";
    EXPECT_EQ(parse(text.c_str()), "[cat 0<<[" + body + "]];");
}

// Fixes the growth steps by setting the fields by hand. With 95 of 100 used, a request for 10 does
// not fit and gives 100 + 128 = 228. A request for 100 gives 100 + 2 * 100 = 300.
TEST(ShellWordBuffer, GrowthFigures)
{
    shell_word_buffer word;
    shell_word_init(&word);
    // A new buffer is already an empty string, so data can be read before anything is added.
    EXPECT_NE(word.data, nullptr);
    EXPECT_EQ(word.data[0], 0);
    word.capacity = 100;
    // One byte more than capacity, which leaves room for the terminator. Using realloc here relies
    // on data coming from the malloc family.
    word.data = static_cast<char *>(realloc(word.data, 101));
    word.length = 95;
    shell_word_grow(&word, 10);
    EXPECT_EQ(word.capacity, 228);
    word.capacity = 100;
    shell_word_grow(&word, 100);
    EXPECT_EQ(word.capacity, 300);
    // 95 + 10 = 105 is within 300.
    shell_word_grow(&word, 10);   // fits: unchanged
    EXPECT_EQ(word.capacity, 300);
    shell_word_release(&word);
}

TEST(ShellWordBuffer, AddingModes)
{
    shell_word_buffer word;
    shell_word_init(&word);
    for (const char *t = "a*?[\\{}"; *t; t++)
        shell_word_add_quoted(&word, *t);
    EXPECT_STREQ(word.data, "a*?[\\{}");
    shell_word_reset(&word);
    // With this flag a backslash goes before each of the six special characters, and the plain 'a'
    // is left alone. Without it, above, the same input is stored unchanged.
    word.flags = shell_expand_escape_glob;
    for (const char *t = "a*?[\\{}"; *t; t++)
        shell_word_add_quoted(&word, *t);
    EXPECT_STREQ(word.data, "a\\*\\?\\[\\\\\\{\\}");
    shell_word_reset(&word);
    word.flags = 0;
    // This call escapes '*' even with flags at 0, while 'x' needs no backslash.
    shell_word_add_escaped(&word, '*');
    shell_word_add_escaped(&word, 'x');
    shell_word_add_string(&word, "yz");
    EXPECT_STREQ(word.data, "\\*xyz");
    EXPECT_EQ(word.length, 5);
    shell_word_release(&word);
}

TEST_F(ShellParse, EncodeDoubleQuotedForTheExpander)
{
    struct {
        const char *text;
        // With 1, backslashes work as in double quotes: \$x becomes a plain $x, backslash-newline
        // disappears, and \q keeps its backslash, stored doubled. With 0 a backslash is ordinary
        // text, so the $x after it is still expanded.
        int backslashes;
        const char *encoded;
    } cases[] = {
        {"a $v \\$x \\q ${w:-x} `c` \"q\"", 1, "a ^\\xF6^ $x \\\\q ^\\xF7:-x^ ^\\xE0c^ \"q\""},
        {"a \\$x *", 0, "a \\^\\xF8^ *"},
        {"line\\\nnext", 1, "linenext"},
    };
    for (auto &c : cases) {
        shell_input_source source;
        shell_stored_string_source_init(&source, c.text);
        shell_word_buffer word;
        shell_word_init(&word);
        // An end character of -1 reads to the end of input, so the quotes around q are plain text.
        // The result is 0 on success and -1 after a syntax error.
        EXPECT_EQ(shell_encode_double_quoted(&source, &word, -1, c.backslashes), 0);
        EXPECT_EQ(show_text(word.data), c.encoded) << c.text;
        shell_word_release(&word);
    }
    shell_input_source source;
    shell_string_source_init(&source, "a $(b");
    shell_word_buffer word;
    shell_word_init(&word);
    fd_capture capture(2);
    EXPECT_EQ(shell_encode_double_quoted(&source, &word, -1, 1), -1);
    EXPECT_EQ(capture.finish(), "sh: syntax error: unterminated )\n");
    // The caller still owns the word after a failure and has to release it.
    shell_word_release(&word);
}

}  // namespace
