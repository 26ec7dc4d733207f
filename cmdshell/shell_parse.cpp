// The shell's lexer and parser, here-document bodies, the double-quote and dollar encodings and
// the loop that alternates parsing and running.
#include "cmdshell/shell.h"
#include "support/core.h"
#include "support/diagnostics.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// Turns shell source text into lists of pipes and runs them one after another.
// shell_run_input_source calls shell_parse_input, which sets up a parser and enters parse_level;
// that function reads characters, gathers them into a word, and lets complete_word and close_pipe
// move finished words and commands into the tree. Groups and substitutions recurse into
// parse_level, while constructs such as if or case push a parse_context within the same level.
// Expansions are not evaluated here but stored inside words between 0x03 bytes, with a kind byte
// first. The parser's failed flag is shared by these steps: the first error sets it, and the
// levels then free their trees and return.
shell_pipe shell_parse_error_marker;

// Declared ahead of the namespace because is_wrapper compares a source's take function with it,
// while its definition follows the parser.
static int job_recording_take(shell_input_source *source);

namespace {

// Both flags share one mask with the bits made by bit(), so a word id used in an allowed mask must
// be neither 0 nor 17. handle_reserved would otherwise take an allowed follower for the start or
// the end of a construct.
constexpr uint32_t rw_end = 1u << 0;
constexpr uint32_t rw_start = 1u << 17;
constexpr uint32_t bit(int id) { return 1u << id; }

// One row of the grammar of compound commands. handle_reserved follows these rows alone: it checks
// a word against the mask of the word before it, then installs the row's own mask for what may
// come next.
struct reserved_word {
    const char *word;
    // Becomes the context's state, and close_pipe copies that into each pipe as the tag of the
    // section it belongs to.
    uint8_t id;
    // The word's assign_state once this reserved word is taken: 0 lets the next word be an
    // assignment, as in "if A=1 cmd", and 2 rules that out, as after "for" or "fi".
    uint8_t next_assign;
    // The words that may follow within the same construct. After "then" these are "elif", "else"
    // and "fi", so a "done" there is a syntax error.
    uint32_t allowed;
};

const reserved_word shell_reserved_words[] = {
    {"!", shell_rw_none, 0, 0},
    {"if", shell_rw_if, 0, rw_start | bit(shell_rw_then)},
    {"then", shell_rw_then, 0, bit(shell_rw_elif) | bit(shell_rw_else) | bit(shell_rw_fi)},
    {"elif", shell_rw_elif, 0, bit(shell_rw_then)},
    {"else", shell_rw_else, 0, bit(shell_rw_fi)},
    {"fi", shell_rw_fi, 2, rw_end},
    {"for", shell_rw_for, 2, rw_start | bit(shell_rw_do) | bit(shell_rw_in)},
    {"while", shell_rw_while, 0, rw_start | bit(shell_rw_do)},
    {"until", shell_rw_until, 0, rw_start | bit(shell_rw_do)},
    {"in", shell_rw_in, 2, bit(shell_rw_do)},
    {"do", shell_rw_do, 0, bit(shell_rw_done)},
    {"done", shell_rw_done, 2, rw_end},
    {"case", shell_rw_case, 2, rw_start | bit(shell_rw_pattern)},
    {"esac", shell_rw_esac, 2, rw_end},
};
// Replaces the ordinary "in" row when the context waits for the "in" of a case. Its id opens the
// pattern section, and its mask lets "esac" come at once, so a case without branches parses.
const reserved_word pattern_row = {"in", shell_rw_pattern, 2, bit(shell_rw_pattern) | bit(shell_rw_esac)};

// The list being built for one construct, or for the level itself. Opening a construct moves the
// present values to a heap copy and starts afresh in place, so pointers to the level's context
// stay good while its contents change.
struct parse_context {
    // The first pipe of the list, owned by the context until finish_list hands it over or
    // abandon_level frees it.
    shell_pipe *head;
    // The last pipe of the list, still being filled. Its commands array holds one zeroed entry
    // beyond command_count, which is the command under construction.
    shell_pipe *pipe;
    shell_pipe *previous;              // the pipe before `pipe`, or null
    shell_redirect *pending_redirect;  // its name or delimiter is the next word
    // The reserved word whose section is being read, or 0. It decides whether the next word can be
    // reserved, and whether ')' and '|' belong to a case pattern.
    uint8_t state;
    // A '!' has been read for the pipe in progress. close_pipe moves it into the pipe and clears
    // it here.
    uint8_t inverted;
    uint8_t double_semicolon;
    // Mask of the reserved words that may come next. It is 0 outside any construct, which is why a
    // stray "then" or "fi" is refused.
    uint32_t allowed;
    // Heap copy of the enclosing context, copied back and freed when the construct's end word
    // arrives. Non-null means a construct is still open.
    parse_context *outer;
};

// One per shell_parse_input call: the here-documents whose bodies follow the next newline.
struct parser {
    shell_input_source *source;
    // Set by the first error. Functions that return nothing report failure through this flag
    // alone, so callers test it after complete_word and the like before they go on.
    bool failed;
    // Pointers to redirections that the commands own. They must leave this array before their tree
    // is freed, which is why abandon_level cuts the count back.
    shell_redirect **heredocs;
    int heredoc_count;
    int heredoc_capacity;
    bool substitution;   // parsing the text of $(...) only to find where it ends
    // At a terminal: every character read, so that a top-level pipe keeps its text as
    // written for the job lines; job_mark is where the next pipe's text starts.
    shell_word_buffer *job_record;
    shell_input_source *terminal;   // the source under the job recording, which shows prompts
    int job_mark;
    // How many groups and substitutions enclose the text being read. It bounds the recursion,
    // keeps inner pipes from claiming job text, and lets a closing group leave its here-document
    // bodies for later.
    int group_depth;
    bool fatal;   // the error ends the shell (a backslash at the end of the input)
    bool literal_dollar;   // lexing a here-document delimiter, which is taken as written
};

// The state of one parse_level call. The word is shared by the contexts opened in this level, so
// only one word is in progress at a time.
struct level {
    parser *p;
    parse_context ctx;
    shell_word_buffer word;
    int end_char;
    int heredoc_base;   // pending here-documents of enclosing levels
};

// Nothing is open: the next line read at a terminal shows PS1.
void fresh_prompt(parser *p)
{
    // While recording for job lines p->source is only the wrapper, so the terminal's own source
    // needs the reset as well.
    p->source->prompt_level = 0;
    if (p->terminal)
        p->terminal->prompt_level = 0;
}

void syntax_error(parser *p, const char *fmt, const char *arg)
{
    // Only the first error is reported. Later ones come from unwinding a half-built tree, such as
    // the close_command calls in abandon_level.
    if (p->failed)
        return;
    char *text = asprintf_or_die(fmt, arg);
    report_error("syntax error%s", text);
    free(text);
    p->failed = true;
}

// The caller's buffer needs two bytes and must outlive the returned pointer, which points into it
// for an ordinary character.
const char *char_name(int c, char *buf)
{
    if (c <= 0)
        return "EOF";
    if (c == '\n')
        return "newline";
    buf[0] = static_cast<char>(c);
    buf[1] = 0;
    return buf;
}

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n'; }

// The characters that end or change a word; the braces are special only at a command's start.
struct special_table {
    // Indexed by an input byte from 0 to 255. The end of input is negative, so parse_level deals
    // with it before it looks here.
    bool flags[256] = {};
    constexpr special_table()
    {
        for (const char *t = "<>;&|()#'\\$\"` \t\n"; *t; t++)
            flags[static_cast<unsigned char>(*t)] = true;
    }
    bool operator[](int c) const { return flags[c]; }
};
constexpr special_table special_chars;

// Most first words are no reserved word: a cheap test before the table.
bool may_be_reserved(const shell_word_buffer *w)
{
    // The longest reserved words, "while" and "until", have five letters, and the string holds the
    // first letters of the table's words. A new reserved word has to fit both tests or it is never
    // looked up.
    return w->length <= 5 && strchr("!ifwudcet", w->data[0]);
}
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(int c) { return is_alpha(c) || is_digit(c) || c == '_'; }

bool all_digits(const char *text)
{
    // Empty text is not a number, so it is refused before the loop, which would accept it.
    if (!*text)
        return false;
    for (; *text; text++)
        if (!is_digit(*text))
            return false;
    return true;
}

// Descriptor numbers saturate: a huge one is simply a descriptor that cannot be used.
int add_digit(int value, int digit)
{
    // Checked before multiplying so that the signed value cannot overflow. Once INT_MAX is
    // returned it exceeds the limit too, so further digits leave it there.
    if (value > (INT_MAX - 9) / 10)
        return INT_MAX;
    return value * 10 + (digit - '0');
}

// Input bytes 0x03 and 0x04 never stand in stored text as themselves.
void store_char(shell_word_buffer *word, int c)
{
    // 0x03 frames expansions in stored words, so a raw one from the input would look like the
    // start of an expansion. Each of the two bytes becomes a pair led by shell_stored_escape,
    // which delimiter_text shows how to turn back.
    if (c == 0x03 || c == 0x04) {
        shell_word_add(word, shell_stored_escape);
        shell_word_add(word, c == 0x03 ? shell_stored_ctl : shell_stored_esc);
    } else {
        shell_word_add(word, c);
    }
}

void store_quoted(shell_word_buffer *word, int c)
{
    // The two control bytes go through store_char instead of the quoting call, so that their
    // escape pair stays in one piece.
    if (c == 0x03 || c == 0x04)
        store_char(word, c);
    else
        shell_word_add_quoted(word, c);
}

void store_escaped(shell_word_buffer *word, int c)
{
    if (c == 0x03 || c == 0x04)
        store_char(word, c);
    else
        shell_word_add_escaped(word, c);
}

// ---------------------------------------------------------------------------------------------
// Raw texts: command substitutions, arithmetic, ${...} operands and backquotes

int unterminated(parser *p, const char *what)
{
    // Returns -1 so that a caller can report and fail in one statement. The message is dropped if
    // an error was already reported.
    syntax_error(p, ": unterminated %s", what);
    return -1;
}

// Copies backquoted text whole, the opening backquote already taken and stored.
int copy_backquote_whole(parser *p, shell_word_buffer *word)
{
    shell_input_source *s = p->source;
    for (;;) {
        int c = s->take(s);
        if (c < 0)
            return unterminated(p, "`");
        store_char(word, c);
        if (c == '`')
            return 0;
        // A backslash and the character behind it are copied as a pair, so that an escaped
        // backquote does not end the text.
        if (c == '\\') {
            c = s->take(s);
            if (c < 0)
                return unterminated(p, "`");
            store_char(word, c);
        }
    }
}

// Copies a quoted string whole, the opening quote already taken and stored.
int copy_substitution(parser *p, shell_word_buffer *word);
int copy_raw(parser *p, shell_word_buffer *word, const char *stops, const char *closer, bool arith,
             bool in_dquotes = false);

// After a stored '$' that a '(' follows: the whole $(...) or $((...)).
int copy_dollar_paren(parser *p, shell_word_buffer *word)
{
    shell_input_source *s = p->source;
    // The '(' is taken and stored first. For "$((1+2))" the second '(' is then visible to peek,
    // copy_raw stores "1+2" and swallows the "))", and the caller's text gets "))" back by hand.
    store_char(word, s->take(s));
    if (s->peek(s) == '(') {
        store_char(word, s->take(s));
        if (copy_raw(p, word, "", ")", true) < 0)
            return -1;
        shell_word_add_string(word, "))");
        return 0;
    }
    if (copy_substitution(p, word) < 0)
        return -1;
    shell_word_add(word, ')');
    return 0;
}

// Inside double quotes the substitutions nest whole, with their own quotes.
int copy_quoted_whole(parser *p, shell_word_buffer *word, int quote)
{
    shell_input_source *s = p->source;
    for (;;) {
        int c = s->take(s);
        if (c < 0)
            return unterminated(p, quote == '"' ? "\"" : "'");
        store_char(word, c);
        if (c == quote)
            return 0;
        // Within single quotes only the closing quote has a meaning, so a backslash or a '$' there
        // is just text.
        if (quote != '"')
            continue;
        if (c == '\\') {
            c = s->take(s);
            if (c < 0)
                return unterminated(p, "\"");
            store_char(word, c);
        } else if (c == '`') {
            if (copy_backquote_whole(p, word) < 0)
                return -1;
        } else if (c == '$' && s->peek(s) == '(') {
            if (copy_dollar_paren(p, word) < 0)
                return -1;
        } else if (c == '$' && s->peek(s) == '{') {
            // copy_raw takes the closing brace without storing it, so it is added again
            // afterwards: this text is a verbatim copy to be read again later.
            store_char(word, s->take(s));
            if (copy_raw(p, word, "}", "}", false, true) < 0)
                return -1;
            store_char(word, '}');
        }
    }
}

// Copies raw text up to an unnested character of `stops` (taken, not stored) and returns it.
// arith: the text of $((...)), which ends at "))" and where a single ')' is ordinary.
// Elsewhere (${...} operands) only braces, quotes and whole substitutions nest; in_dquotes: the
// operand stands inside double quotes, where a single quote is an ordinary character.
int copy_raw(parser *p, shell_word_buffer *word, const char *stops, const char *closer, bool arith,
             bool in_dquotes)
{
    shell_input_source *s = p->source;
    int parens = 0, braces = 0;
    for (;;) {
        int c = s->take(s);
        if (c < 0)
            return unterminated(p, closer);
        // An end character counts only when no brace or arithmetic parenthesis is open. In
        // "$((a*(b+c)))" the '(' raises parens to 1, the first ')' lowers it to 0, and only then
        // do the last two match as "))".
        if (parens == 0 && braces == 0) {
            if (arith) {
                if (c == ')' && s->peek(s) == ')') {
                    s->take(s);
                    return ')';
                }
            } else if (strchr(stops, c)) {
                return c;
            }
        }
        store_char(word, c);
        switch (c) {
        case '\'':
            // Inside double quotes an apostrophe, as in "${v:-don't}", must not start a quoted
            // string, or the copy would run past the closing brace looking for its partner.
            if (in_dquotes)
                break;
            [[fallthrough]];
        case '"':
            if (copy_quoted_whole(p, word, c) < 0)
                return -1;
            break;
        case '\\':
            c = s->take(s);
            if (c < 0)
                return unterminated(p, closer);
            // The backslash was already stored above the switch, so joining the lines means
            // removing it again and dropping the newline.
            if (c == '\n')
                word->data[--word->length] = 0;   // a joined line
            else
                store_char(word, c);
            break;
        case '`':
            if (copy_backquote_whole(p, word) < 0)
                return -1;
            break;
        case '$':
            // The substitution is copied whole, so a brace, colon or slash inside it is not taken
            // for the operand's end. In arithmetic the '(' is left to the parens count instead.
            if (!arith && s->peek(s) == '(' && copy_dollar_paren(p, word) < 0)
                return -1;
            break;
        case '(':
            if (arith)
                parens++;
            break;
        case ')':
            if (parens > 0)
                parens--;
            break;
        case '{':
            braces++;
            break;
        case '}':
            if (braces > 0)
                braces--;
            break;
        }
    }
}

// Backquote text up to the closing backquote (taken, not stored).
int copy_backquote_text(parser *p, shell_word_buffer *word, bool in_quotes)
{
    shell_input_source *s = p->source;
    for (;;) {
        int c = s->take(s);
        if (c < 0)
            return unterminated(p, "`");
        if (c == '`')
            return 0;
        if (c == '\\') {
            int n = s->take(s);
            if (n < 0)
                return unterminated(p, "`");
            // Before these characters the backslash belongs to the backquote syntax and is
            // removed, so an escaped backquote reaches the inner command as a plain one. Before
            // other characters it is kept for the inner parse. An escaped double quote loses it
            // only when the backquotes stand inside double quotes.
            if (n == '$' || n == '`' || n == '\\' || (n == '"' && in_quotes)) {
                store_char(word, n);
            } else {
                store_char(word, '\\');
                store_char(word, n);
            }
            continue;
        }
        store_char(word, c);
    }
}

shell_pipe *parse_level(parser *p, int end_char, int *nothing);

// A source that stores every character it hands out.
struct recording_source {
    // Must stay the first member: the callbacks receive a pointer to base and cast it back to the
    // whole structure. Both kinds of recorder use this layout, and peek_joined relies on that to
    // reach inner.
    shell_input_source base;
    shell_input_source *inner;
    shell_word_buffer *text;
};

int recording_take(shell_input_source *source)
{
    recording_source *r = reinterpret_cast<recording_source *>(source);
    int c = r->inner->take(r->inner);
    if (c >= 0)
        store_char(r->text, c);
    // Error messages name the last character through the parser's own source, so the wrapper has
    // to keep last_char up to date itself.
    source->last_char = c;
    return c;
}

int recording_peek(shell_input_source *source)
{
    recording_source *r = reinterpret_cast<recording_source *>(source);
    // Peeking stores nothing. The character is recorded once, when it is taken.
    return r->inner->peek(r->inner);
}

// A source that hands out another's characters: the recording ones.
bool is_wrapper(shell_input_source *source)
{
    return source->take == recording_take || source->take == job_recording_take;
}

// Between the characters of an operator: joined lines are dropped at the source under any
// recording (what they would record is removed anyway).
int peek_joined(parser *p)
{
    shell_input_source *s = p->source;
    // Recorders can be stacked, as for a substitution read at a terminal, so this goes down to the
    // source that reads the input itself.
    while (is_wrapper(s))
        s = reinterpret_cast<recording_source *>(s)->inner;
    shell_source_skip_continuations(s);
    return p->source->peek(p->source);
}

// The text of $(...): parsed (and thrown away) to find its closing parenthesis, so that case
// patterns, here-documents and quotes inside it cannot end it early; the text is what was read.
int copy_substitution(parser *p, shell_word_buffer *word)
{
    // Inside a substitution being measured, the outer recording already stores every character:
    // a nested one is only parsed (its words are thrown away with the tree anyway).
    bool nested = p->substitution;
    recording_source rec;
    memset(&rec, 0, sizeof rec);
    rec.base.take = recording_take;
    rec.base.peek = recording_peek;
    rec.inner = p->source;
    rec.text = word;
    // A separate parser keeps the substitution's pending here-documents and its error state apart.
    // Only failure is passed back to the outer parser.
    parser sub = {};
    sub.source = nested ? p->source : &rec.base;
    sub.substitution = true;
    sub.group_depth = p->group_depth + 1;  // counts towards the nesting bound
    int nothing = 0;
    shell_pipe *list = parse_level(&sub, ')', &nothing);
    shell_free_pipe_list(list);
    free(sub.heredocs);
    if (sub.failed) {
        p->failed = true;
        return -1;
    }
    // The recorder stored the closing ')' when parse_level took it, so it is cut off again. In the
    // nested case nothing was recorded into this word, so there is nothing to cut.
    if (!nested)
        word->data[--word->length] = 0;   // the closing ')'
    return 0;
}

// Encodes what follows a '$' already taken. The form is 0x03, a kind byte combined with quote_bit,
// the rest, 0x03. So $x1 becomes 03 'x' '1' 03, and inside double quotes, where quote_bit is 0x80,
// the 'x' (0x78) is stored as 0xF8. A '$' that starts nothing becomes a quoted literal. Returns 0,
// or -1 after an error.
int encode_dollar(parser *p, shell_word_buffer *word, int quote_bit)
{
    shell_input_source *s = p->source;
    if (p->literal_dollar) {
        shell_word_add_quoted(word, '$');
        return 0;
    }
    int n = s->peek(s);
    // The test for n > 0 is needed because strchr also finds the string's terminating zero, so a
    // null byte would pass as a special parameter.
    if (is_digit(n) || (n > 0 && strchr("!#$*?@-", n))) {
        s->take(s);
        shell_word_add(word, 0x03);
        shell_word_add(word, n | quote_bit);
        shell_word_add(word, 0x03);
        return 0;
    }
    if (n == '(') {
        s->take(s);
        shell_word_add(word, 0x03);
        if (s->peek(s) == '(') {
            s->take(s);
            // Arithmetic has the kind '+': $((1+2)) becomes 03 '+' "1+2" 03, with neither pair of
            // parentheses kept.
            shell_word_add(word, '+' | quote_bit);
            if (copy_raw(p, word, "", ")", true) < 0)
                return -1;
        } else {
            // $(ls) is stored with the kind of a backquote, so both spellings of a substitution
            // look the same from here on.
            shell_word_add(word, '`' | quote_bit);
            if (copy_substitution(p, word) < 0)
                return -1;
        }
        shell_word_add(word, 0x03);
        return 0;
    }
    if (n == '{') {
        s->take(s);
        int c = s->take(s);
        if (!(is_alpha(c) || is_digit(c) || (c > 0 && strchr("_*@$!?#-", c))))
            return unterminated(p, "${name}");
        // The first character of the name doubles as the kind byte and carries the quote bit.
        // ${#x} therefore has the kind '#' followed by "x", while a plain ${#} ends at once and
        // looks like $#.
        shell_word_add(word, 0x03);
        shell_word_add(word, c | quote_bit);
        // ${#@} and ${#*}: the length of the joined parameters.
        if (c == '#' && (s->peek(s) == '@' || s->peek(s) == '*'))
            shell_word_add(word, s->take(s));
        // Collects the rest of the name. The character that ends the loop has been taken too: it
        // is either the closing brace or the operator that the branches below examine.
        for (;;) {
            c = s->take(s);
            if (!is_name_char(c))
                break;
            shell_word_add(word, c);
        }
        if (c == '}') {
            shell_word_add(word, 0x03);
            return 0;
        }
        if (c < 0 || !strchr("/%#:-=+?", c))
            return unterminated(p, "${name}");
        // A ':' before one of "-=+?" belongs to that operator and is handled by the last branch:
        // ${v:-a} becomes 03 "v:-a" 03. Any other ':' starts a substring. The value 1 stands in
        // for a null byte or the end of input, since strchr would match a zero.
        if (c == ':' && !strchr("-=+?", s->peek(s) > 0 ? s->peek(s) : 1)) {
            shell_word_add(word, ':');
            // The substring form has two fields, each closed by 0x03. ${v:1:2} becomes 03 "v:1" 03
            // "2" 03.
            int stop = copy_raw(p, word, ":}", "}", false, quote_bit);
            if (stop < 0)
                return -1;
            shell_word_add(word, 0x03);
            if (stop == '}') {
                // Without a length, a very large number fills the second field, so the stored form
                // has both fields either way.
                shell_word_add_string(word, "999999999");
            } else if (copy_raw(p, word, "}", "}", false, quote_bit) < 0) {
                return -1;
            }
        } else if (c == '/') {
            if (s->peek(s) == '/') {
                s->take(s);
                // A backslash as operator marks the doubled slash: ${v//a/b} becomes 03 "v\a" 03
                // "b" 03, while ${v/a/b} keeps a '/' in that place.
                shell_word_add(word, '\\');
            } else {
                shell_word_add(word, '/');
            }
            int stop = copy_raw(p, word, "/}", "}", false);
            if (stop < 0)
                return -1;
            shell_word_add(word, 0x03);
            // ${v/a} stops at the brace, so the replacement field stays empty but is still closed
            // by the 0x03 below.
            if (stop == '/' && copy_raw(p, word, "}", "}", false, quote_bit) < 0)
                return -1;
        } else {
            // Only the first operator character is handled here. A second one, as in ${v%%.c}, is
            // copied as the start of the operand and gives 03 "v%%.c" 03.
            shell_word_add(word, c);
            // A pattern's single quotes quote even inside double quotes (so does the / one's).
            bool pattern = c == '#' || c == '%';
            if (copy_raw(p, word, "}", "}", false, quote_bit && !pattern) < 0)
                return -1;
        }
        shell_word_add(word, 0x03);
        return 0;
    }
    if (is_alpha(n) || n == '_') {
        s->take(s);
        int after = s->peek(s);
        // A lone $_ is no parameter here: both characters are stored as quoted literal text. With
        // a name character behind the underscore, as in $_x, it is an ordinary name.
        if (n == '_' && !is_name_char(after)) {
            shell_word_add_quoted(word, '$');
            store_quoted(word, n);
            return 0;
        }
        shell_word_add(word, 0x03);
        shell_word_add(word, n | quote_bit);
        while (is_name_char(s->peek(s)))
            shell_word_add(word, s->take(s));
        shell_word_add(word, 0x03);
        return 0;
    }
    shell_word_add_quoted(word, '$');
    return 0;
}

// Encodes text up to end_char, which is taken but not stored. Quotes in the input are not kept;
// ordinary characters go through store_quoted, and expansions carry the 0x80 bit. Returns 0 at the
// end character and -1 after an error.
int encode_double_quoted(parser *p, shell_word_buffer *word, int end_char, int process_backslashes)
{
    shell_input_source *s = p->source;
    for (;;) {
        int c = s->take(s);
        // Compared before the test for the end of input, so a caller whose end_char is the
        // source's end-of-input value gets success there instead of an unterminated quote.
        if (c == end_char)
            return 0;
        if (c < 0)
            return unterminated(p, "\"");
        if (c == '\\' && process_backslashes) {
            int n = s->peek(s);
            // A backslash acts only before these characters and disappears together with a
            // newline. Before anything else it is text itself: in "\n" the backslash is stored,
            // and the 'n' arrives as an ordinary character on the next turn. The test for n >= 0
            // keeps the end of input from matching an equal end_char.
            if (n >= 0 && (n == end_char || n == '$' || n == '`' || n == '\\' || n == '\n')) {
                s->take(s);
                if (n != '\n')
                    store_escaped(word, n);
            } else {
                store_escaped(word, '\\');
            }
        } else if (c == '$') {
            if (encode_dollar(p, word, 0x80) < 0)
                return -1;
        } else if (c == '`') {
            shell_word_add(word, 0x03);
            shell_word_add(word, '`' | 0x80);
            if (copy_backquote_text(p, word, true) < 0)
                return -1;
            shell_word_add(word, 0x03);
        } else {
            store_quoted(word, c);
        }
    }
}

// A ${...} operand as a word of its own: its quotes quote (a quoted glob character comes out
// behind a backslash, so that a pattern takes it literally) and are removed. Inside a
// double-quoted expansion a single quote is ordinary and, unless the operand is a pattern, all
// of the operand's text is quoted.
int encode_operand(parser *p, shell_word_buffer *word, int mode)
{
    shell_input_source *s = p->source;
    bool in_dquotes = mode & shell_operand_in_dquotes;
    // Set when all of the operand's own text counts as quoted. Patterns are excepted, because
    // their glob characters must keep their meaning inside double quotes too.
    bool bare_quoted = in_dquotes && !(mode & shell_operand_pattern);
    for (;;) {
        int c = s->take(s);
        if (c < 0)
            return 0;
        if (c == '\'' && (!in_dquotes || (mode & shell_operand_pattern))) {
            // The empty pair leaves a trace of the quotes even when nothing stands between them,
            // so that '' differs from no text at all.
            shell_word_add(word, 0x03);
            shell_word_add(word, 0x03);
            for (;;) {
                int q = s->take(s);
                if (q < 0)
                    return unterminated(p, "'");
                if (q == '\'')
                    break;
                store_escaped(word, q);
            }
        } else if (c == '"') {
            shell_word_add(word, 0x03);
            shell_word_add(word, 0x03);
            // The glob-escaping flag applies to this quoted part only. The old flags are restored
            // before the result is checked, so a failure does not leave the caller's word changed.
            int saved = word->flags;
            word->flags |= shell_expand_escape_glob;
            int rc = encode_double_quoted(p, word, '"', 1);
            word->flags = saved;
            if (rc < 0)
                return -1;
        } else if (c == '\\') {
            int n = s->take(s);
            if (n == '\n')
                continue;
            // Inside double quotes a backslash stays in the text unless it stands before one of
            // the listed characters: "${v:-a\b}" keeps it and "${v:-a\}b}" does not. A backslash
            // at the very end is kept as text in each mode.
            if (n < 0 || (bare_quoted && !strchr("$`\"\\}", n)))
                store_escaped(word, '\\');
            if (n >= 0)
                store_escaped(word, n);
        } else if (c == '$') {
            if (encode_dollar(p, word, bare_quoted ? 0x80 : 0) < 0)
                return -1;
        } else if (c == '`') {
            shell_word_add(word, 0x03);
            shell_word_add(word, '`' | (bare_quoted ? 0x80 : 0));
            if (copy_backquote_text(p, word, bare_quoted) < 0)
                return -1;
            shell_word_add(word, 0x03);
        } else if (bare_quoted) {
            store_escaped(word, c);
        } else if (mode & shell_operand_pattern) {
            store_char(word, c);
        } else {
            // Unquoted text is split like an expansion's result: it goes behind a mark of its own.
            shell_word_add(word, 0x03);
            shell_word_add(word, shell_operand_text_kind);
            // Takes a whole run of plain characters into one mark and stops before a quote, a
            // backslash or an expansion, which the outer loop encodes. For a b"c" the run is "a
            // b", and the quoted c follows outside the mark.
            for (;;) {
                store_char(word, c);
                c = s->peek(s);
                if (c < 0 || strchr("'\"\\$`", c))
                    break;
                s->take(s);
            }
            shell_word_add(word, 0x03);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Building the tree

shell_pipe *new_pipe()
{
    // Every pipe starts with one zeroed command although command_count is 0. current_command
    // depends on that spare entry, so code that changes the array must keep it.
    shell_pipe *pipe = static_cast<shell_pipe *>(zalloc_or_die(sizeof(shell_pipe)));
    pipe->commands = static_cast<shell_command *>(zalloc_or_die(sizeof(shell_command)));
    return pipe;
}

void start_context(parse_context *ctx)
{
    memset(ctx, 0, sizeof *ctx);
    ctx->head = ctx->pipe = new_pipe();
}

// The pointer is good until close_command grows the array or the context is replaced, so it has to
// be fetched again after either.
shell_command *current_command(parse_context *ctx)
{
    return &ctx->pipe->commands[ctx->pipe->command_count];
}

int word_count(shell_command *cmd)
{
    int n = 0;
    if (cmd->argv)
        while (cmd->argv[n])
            n++;
    return n;
}

// Looks at words, body and redirections only. A kind or a count left in the entry does not make it
// a command.
bool command_empty(shell_command *cmd)
{
    return !cmd->argv && !cmd->group && !cmd->redirects;
}

// A pipe of one command whose body is `body` (with its spare zeroed entry).
shell_pipe *group_pipe(shell_pipe *body, uint8_t kind, uint8_t follow_up)
{
    // The wrapper takes over body, so the caller must store the wrapper wherever body was linked.
    shell_pipe *wrapper = new_pipe();
    wrapper->command_count = 1;
    wrapper->follow_up = follow_up;
    wrapper->commands = static_cast<shell_command *>(
        realloc_or_die(wrapper->commands, 2 * sizeof(shell_command)));
    memset(wrapper->commands, 0, 2 * sizeof(shell_command));
    wrapper->commands[0].group = body;
    wrapper->commands[0].kind = kind;
    return wrapper;
}

// Moves the command under construction into the counted part of the pipe and adds a new spare
// entry. An empty one is only cleared, so closing twice, as a '|' followed by a pipe's end may do,
// adds no command.
void close_command(level *lv)
{
    parse_context *ctx = &lv->ctx;
    shell_command *cmd = current_command(ctx);
    // The redirection still waits for its name, as in "cat > ;". last_char is the operator that
    // cut it off, so the message can name it.
    if (ctx->pending_redirect && !ctx->pending_redirect->name) {
        char buf[2];
        syntax_error(lv->p, ": unexpected %s", char_name(lv->p->source->last_char, buf));
    }
    ctx->pending_redirect = nullptr;
    lv->word.assign_state = 0;
    if (command_empty(cmd)) {
        memset(cmd, 0, sizeof *cmd);
        return;
    }
    if (cmd->kind == shell_cmd_function && cmd->redirects && cmd->group) {
        // Redirections written after a function's body apply to each call: they move onto
        // a group around the body.
        shell_pipe *wrapper = group_pipe(cmd->group, shell_cmd_plain, shell_follow_list);
        wrapper->commands[0].redirects = cmd->redirects;
        cmd->group = wrapper;
        cmd->redirects = nullptr;
    }
    shell_pipe *pipe = ctx->pipe;
    // Count first, then grow: with the count now 1 the array needs 2 entries, and the new last one
    // is zeroed because realloc leaves it undefined.
    pipe->command_count++;
    pipe->commands = static_cast<shell_command *>(
        realloc_or_die(pipe->commands, (pipe->command_count + 1) * sizeof(shell_command)));
    memset(&pipe->commands[pipe->command_count], 0, sizeof(shell_command));
}

// The pipe's line as typed: the last line of what was read since the previous pipe, without
// the operator that ended it and the blanks around.
char *written_text(const char *text, int length)
{
    const char *end = text + length;
    // Blanks and operators go first, so that the search for the last line starts from real text. A
    // read text of "ls -l &" and a newline gives "ls -l", and text with nothing else in it gives
    // null.
    while (end > text && (is_blank(end[-1]) || end[-1] == ';' || end[-1] == '&' || end[-1] == '|'))
        end--;
    const char *start = end;
    while (start > text && start[-1] != '\n')
        start--;
    while (start < end && is_blank(*start))
        start++;
    return start < end ? strndup_or_die(start, end - start) : nullptr;
}

// "a && b &" runs the whole and-or list in one child: its pipes move into a subshell that
// takes the list's place. Returns the pipe that now ends the context.
shell_pipe *background_whole_list(parse_context *ctx)
{
    shell_pipe *last = ctx->pipe;
    uint8_t rw = last->reserved_word;
    shell_pipe *start = ctx->head, *before = nullptr;
    // Finds where the and-or list ending at last begins. For "a; b && c &" the pipe of a ends with
    // a plain follow-up, so start moves to b; b joins with "&&" and changes nothing. A pipe from
    // another section, such as the condition before a "then", also cuts the list.
    for (shell_pipe *q = ctx->head; q != last; q = q->next)
        if (q->reserved_word != rw || (q->follow_up != shell_follow_and && q->follow_up != shell_follow_or)) {
            start = q->next;
            before = q;
        }
    // A single pipe needs no subshell around it. It already carries the background follow-up that
    // close_pipe gave it.
    if (start == last)
        return last;
    shell_pipe *wrapper = group_pipe(start, shell_cmd_subshell, shell_follow_background);
    wrapper->reserved_word = rw;
    shell_word_buffer text;
    shell_word_init(&text);
    for (shell_pipe *q = start; q; q = q->next) {
        // Inside the subshell these pipes form a plain list, so their section tags are cleared.
        // The wrapper carries the tag to keep its place in the enclosing construct.
        q->reserved_word = shell_rw_none;
        if (q->job_text) {
            shell_word_add_string(&text, q->job_text);
            if (q != last)
                shell_word_add_string(&text, q->follow_up == shell_follow_and ? " && " : " || ");
        }
    }
    if (text.length)
        wrapper->job_text = text.data;
    else
        shell_word_release(&text);
    // The background mark now sits on the wrapper. If it stayed on the last pipe too, that pipe
    // would be a background job within the subshell.
    last->follow_up = shell_follow_list;
    if (before)
        before->next = wrapper;
    else
        ctx->head = wrapper;
    ctx->previous = before;
    ctx->pipe = wrapper;
    return wrapper;
}

// Ends the pipe in progress, tags it with its section and how the next one follows, and opens a
// fresh pipe behind it. An empty pipe is reused, so repeated separators leave no empty pipes in
// the list.
void close_pipe(level *lv, int follow_up)
{
    parse_context *ctx = &lv->ctx;
    parser *p = lv->p;
    // Only pipes at the very top have job text. Those inside a construct or group leave job_mark
    // alone, so their text goes to the pipe that encloses them.
    if (p->job_record && !p->group_depth && !ctx->outer) {
        free(ctx->pipe->job_text);
        ctx->pipe->job_text =
            written_text(p->job_record->data + p->job_mark, p->job_record->length - p->job_mark);
        p->job_mark = p->job_record->length;
    }
    close_command(lv);
    shell_pipe *pipe = ctx->pipe;
    pipe->follow_up = static_cast<uint8_t>(follow_up);
    pipe->inverted = ctx->inverted;
    ctx->inverted = 0;
    // Later steps tell sections apart by this tag: the pipes of "if a; then b; fi" are tagged if,
    // then and fi.
    pipe->reserved_word = ctx->state;
    uint8_t st = ctx->state;
    if (follow_up == shell_follow_background && pipe->command_count)
        pipe = background_whole_list(ctx);
    // These states keep their pipe even without commands, because it marks a place in the
    // construct: "fi" is an empty pipe with that tag, and "for i in ;" has an empty word list.
    if (pipe->command_count || st == shell_rw_fi || st == shell_rw_done || st == shell_rw_for ||
        st == shell_rw_in || st == shell_rw_esac) {
        pipe->next = new_pipe();
        ctx->previous = pipe;
        ctx->pipe = pipe->next;
        // The state moves on by itself where no reserved word does it. After a for name or list it
        // is 0, so "in" or "do" can be recognised; after the word of a case only "in" may come;
        // after a pattern the branch's commands begin.
        if (st == shell_rw_for || st == shell_rw_in)
            ctx->state = 0;
        else if (st == shell_rw_pattern)
            ctx->state = shell_rw_case_body;
        else if (st == shell_rw_case)
            ctx->state = shell_rw_case_word;
    }
}

// The list of a finished context without its unused last pipe; null when nothing is in it.
shell_pipe *finish_list(parse_context *ctx)
{
    shell_pipe *last = ctx->pipe;
    // close_pipe leaves a fresh pipe at the end, which is removed here. A pipe with a section tag
    // or a '!' says something even without commands, so it stays.
    if (last->command_count == 0 && command_empty(current_command(ctx)) && last->reserved_word == 0 &&
        !last->inverted) {
        if (ctx->previous) {
            ctx->previous->next = nullptr;
            shell_free_pipe_list(last);
        } else {
            shell_free_pipe_list(last);
            ctx->head = nullptr;
        }
    }
    shell_pipe *head = ctx->head;
    // The caller owns the list now. Clearing the pointers keeps a later step from freeing or
    // extending it through this context.
    ctx->head = ctx->pipe = ctx->previous = nullptr;
    return head;
}

// Frees everything a level holds after a syntax error.
void abandon_level(level *lv)
{
    parse_context *ctx = &lv->ctx;
    for (;;) {
        // Counts the half-built command into its pipe before the list is freed, so that its words
        // and redirections are part of what is freed. Errors raised here stay silent because the
        // parser has already failed.
        close_command(lv);
        shell_free_pipe_list(ctx->head);
        parse_context *outer = ctx->outer;
        if (!outer)
            break;
        *ctx = *outer;
        free(outer);
    }
    shell_word_release(&lv->word);
    // The entries added by this level point into the trees just freed, so they are dropped. Those
    // of enclosing levels stay.
    lv->p->heredoc_count = lv->heredoc_base;
}

// Takes over text. argv stays null-terminated after each word, which word_count depends on.
void append_word(shell_command *cmd, char *text)
{
    int n = word_count(cmd);
    cmd->argv = static_cast<char **>(realloc_or_die(cmd->argv, (n + 2) * sizeof(char *)));
    cmd->argv[n] = text;
    cmd->argv[n + 1] = nullptr;
}

// A here-document delimiter is compared with raw input lines: backslashes removed, stored
// escapes decoded, and a $NAME written in it taken back to its text.
char *delimiter_text(const char *text)
{
    char *out = static_cast<char *>(malloc_or_die(strlen(text) + 1));
    char *o = out;
    bool in_expansion = false;
    for (const char *t = text; *t; t++) {
        // A pair of 0x03 outside an expansion is the trace of empty quotes and yields nothing. A
        // single one opens an expansion whose kind byte loses its quote bit, so 03 F8 03 becomes
        // "$x".
        if (*t == 0x03) {
            if (!in_expansion && t[1] == 0x03) {
                t++;
            } else if (!in_expansion) {
                if (!t[1])
                    break;
                in_expansion = true;
                *o++ = '$';
                *o++ = static_cast<char>(*++t & 0x7f);
            } else {
                in_expansion = false;
            }
            continue;
        }
        if (*t == shell_stored_escape && (t[1] == shell_stored_ctl || t[1] == shell_stored_esc)) {
            *o++ = t[1] == shell_stored_ctl ? 0x03 : 0x04;
            t++;
            continue;
        }
        // The backslash is dropped and the character behind it is copied by the next statement.
        // This makes \EOF the delimiter EOF, while the quoted flag set in complete_word remembers
        // that it was escaped.
        if (*t == '\\' && t[1] && !in_expansion)
            t++;
        *o++ = *t;
    }
    *o = 0;
    return out;
}

// Opens, continues or closes a construct. For "if a; then b; fi" the "if" pushes a context, "then"
// only changes the section, and "fi" adds its marker pipe, takes the finished list and hangs it on
// the outer command as its group. text serves the error messages only.
void handle_reserved(level *lv, const reserved_word *row, const char *text)
{
    parse_context *ctx = &lv->ctx;
    parser *p = lv->p;
    if (row->id == shell_rw_in && ctx->state == shell_rw_case_word)
        row = &pattern_row;
    if (row->word[0] == '!') {
        if (ctx->inverted) {
            syntax_error(p, ": %s", "! ! command");
            return;
        }
        // A '!' changes no section. It is kept on the context until close_pipe, and the next word
        // may be an assignment again.
        ctx->inverted = 1;
        lv->word.assign_state = row->next_assign;
        return;
    }
    shell_command *cmd = current_command(ctx);
    if (row->allowed & rw_start) {
        // A construct must be the whole command. The exception is a function waiting for its body,
        // whose name already stands in argv.
        if (cmd->group || cmd->redirects || (cmd->argv && cmd->kind != shell_cmd_function)) {
            syntax_error(p, " at '%s'", text);
            return;
        }
        // The outer state goes to the heap and the same context object starts afresh, so nesting
        // constructs costs no C recursion.
        parse_context *outer = static_cast<parse_context *>(malloc_or_die(sizeof(parse_context)));
        *outer = *ctx;
        start_context(ctx);
        ctx->outer = outer;
    } else {
        if (!(ctx->allowed & bit(row->id))) {
            syntax_error(p, " at '%s'", text);
            return;
        }
        // Lets a group be followed directly by the next word, as in "if (a) then", by ending the
        // condition's pipe here.
        if (cmd->group)
            close_pipe(lv, shell_follow_list);
    }
    ctx->state = row->id;
    ctx->allowed = row->allowed;
    lv->word.assign_state = row->next_assign;
    if (row->allowed & rw_end) {
        // The state is already the end word, so this adds the marker pipe with its tag. It has to
        // happen before finish_list, which then drops the unused pipe behind the marker.
        close_pipe(lv, shell_follow_list);
        shell_pipe *body = finish_list(ctx);
        parse_context *outer = ctx->outer;
        *ctx = *outer;
        free(outer);
        // Looked up only now, because the context has just become the outer one again.
        shell_command *owner = current_command(ctx);
        owner->group = body;
        // A construct used as a function's body leaves the kind alone, so that "f() if ...; fi"
        // remains a definition.
        if (owner->kind != shell_cmd_function)
            owner->kind = shell_cmd_plain;
        lv->word.assign_state = row->next_assign;
    }
}

void add_heredoc(parser *p, shell_redirect *r)
{
    if (p->heredoc_count == p->heredoc_capacity) {
        p->heredoc_capacity = p->heredoc_capacity ? 2 * p->heredoc_capacity : 4;
        p->heredocs = static_cast<shell_redirect **>(
            realloc_or_die(p->heredocs, p->heredoc_capacity * sizeof(shell_redirect *)));
    }
    p->heredocs[p->heredoc_count++] = r;
}

// Called at every word boundary.
void complete_word(level *lv)
{
    parse_context *ctx = &lv->ctx;
    shell_word_buffer *w = &lv->word;
    parser *p = lv->p;
    // Nothing was gathered, so a run of blanks is harmless. An empty quoted word has the quoted
    // flag set and goes on as a real argument.
    if (!w->length && !w->quoted)
        return;
    shell_command *cmd = current_command(ctx);
    if (ctx->pending_redirect) {
        shell_redirect *r = ctx->pending_redirect;
        ctx->pending_redirect = nullptr;
        if (r->kind == 4) {
            // The delimiter is decoded because it is compared with raw input. The redirection then
            // waits in the parser's queue until a newline brings the bodies, in the order the
            // delimiters were written.
            r->name = delimiter_text(w->data);
            if (w->quoted)
                r->dup |= shell_heredoc_quoted;
            add_heredoc(p, r);
        } else if (r->dup == shell_dup_word && !w->quoted && !strchr(w->data, 0x03) &&
                   (strcmp(w->data, "-") == 0 || all_digits(w->data))) {
            if (w->data[0] == '-') {
                r->dup = shell_dup_close;
            } else {
                r->dup = 0;
                for (const char *d = w->data; *d; d++)
                    r->dup = add_digit(r->dup, *d);
            }
        } else {
            r->name = strdup_or_die(w->data);
        }
        shell_word_reset(w);
        // While there are only assignments so far, the word after the redirection may be another
        // one, as in "A=1 >f B=2 cmd".
        w->assign_state = word_count(cmd) == cmd->assignment_count ? 0 : 2;
        return;
    }
    int argc = word_count(cmd);
    if (ctx->double_semicolon && strcmp(w->data, "esac") != 0)
        ctx->double_semicolon = 0;
    // A function whose body is still to come takes only a construct.
    bool body_next = cmd->kind == shell_cmd_function && !cmd->group;
    if (body_next) {
        for (const reserved_word &row : shell_reserved_words)
            if ((row.allowed & rw_start) && !w->quoted && strcmp(row.word, w->data) == 0) {
                // Copied because resetting the word discards the text that handle_reserved still
                // needs for its messages. The reset comes first, since handle_reserved sets the
                // assign_state for the next word.
                char *text = strdup_or_die(w->data);
                shell_word_reset(w);
                handle_reserved(lv, &row, text);
                free(text);
                return;
            }
        syntax_error(p, " at '%s'", w->data);
        return;
    }
    // A reserved word counts only unquoted and as a command's first word, so "echo if" is plain.
    // The name and list of a for and the word of a case are taken as they are. After a case's word
    // the table is always searched, since anything but "in" must be refused.
    if (argc == 0 && !w->quoted && ctx->state != shell_rw_for && ctx->state != shell_rw_in &&
        ctx->state != shell_rw_case && (may_be_reserved(w) || ctx->state == shell_rw_case_word)) {
        // A case pattern may be any word but "esac".
        bool pattern = ctx->state == shell_rw_pattern;
        for (const reserved_word &row : shell_reserved_words) {
            if (strcmp(row.word, w->data) == 0 && (!pattern || row.id == shell_rw_esac)) {
                char *text = strdup_or_die(w->data);
                shell_word_reset(w);
                handle_reserved(lv, &row, text);
                free(text);
                return;
            }
        }
        if (ctx->state == shell_rw_case_word) {
            syntax_error(p, " at '%s'", w->data);
            return;
        }
    }
    // A finished group or construct takes redirections but no words, so "{ a; } b" is an error.
    if (cmd->group) {
        syntax_error(p, " at '%s'", w->data);
        return;
    }
    if (argc == 0 && strcmp(w->data, "[[") == 0 && !w->quoted)
        cmd->kind = shell_cmd_test;
    // Counts only leading assignments. In "A=1 B=2 cmd x=3" the first two raise the count to 2,
    // cmd turns the state to 2, and in that state the '=' of x=3 is not looked at.
    if (w->assign_state == 1 && argc == cmd->assignment_count) {
        cmd->assignment_count++;
        w->assign_state = 0;
    } else if (w->assign_state == 3) {
        w->assign_state = 0;
    } else {
        w->assign_state = 2;
    }
    // Checked before the word is reset below, which would clear both its text and the quoted flag.
    bool valid_name = !w->quoted && w->length && !is_digit(w->data[0]);
    for (int i = 0; valid_name && i < w->length; i++)
        valid_name = is_name_char(static_cast<unsigned char>(w->data[i]));
    bool quoted = w->quoted;
    append_word(cmd, strdup_or_die(w->data));
    shell_word_reset(w);
    if (ctx->state == shell_rw_for) {
        if (!valid_name || quoted) {
            syntax_error(p, ": %s", "not a valid identifier in for");
            return;
        }
        // The name ends its pipe without a separator. That moves the state on, so the next word
        // can be recognised as "in" or "do".
        close_pipe(lv, shell_follow_list);
    } else if (ctx->state == shell_rw_case) {
        close_pipe(lv, shell_follow_list);
    }
}

// Reads the bodies of the pending here-documents after a newline.
bool read_heredoc_bodies(level *lv)
{
    parser *p = lv->p;
    shell_input_source *s = p->source;
    for (int i = 0; i < p->heredoc_count; i++) {
        shell_redirect *r = p->heredocs[i];
        bool strip = r->dup & shell_heredoc_strip_tabs;
        bool quoted = r->dup & shell_heredoc_quoted;
        r->kind = shell_redir_heredoc_read;
        // Two versions of each line are kept: line is the text to store, with its joined lines
        // still in it, and logical is the raw joined line for the comparison. A delimiter EOF
        // split by a backslash and a newline matches through logical.
        shell_word_buffer body, line, logical;
        shell_word_init(&body);
        shell_word_init(&line);
        shell_word_init(&logical);
        bool found = false;
        for (;;) {
            shell_word_reset(&line);
            shell_word_reset(&logical);
            // Leading tabs are removed before the comparison, so the delimiter line may be
            // indented too. Spaces are left in place.
            if (strip)
                while (s->peek(s) == '\t')
                    s->take(s);
            int c;
            for (;;) {
                c = s->take(s);
                if (c < 0 || c == '\n')
                    break;
                // With a quoted delimiter a backslash is ordinary text. Otherwise it is taken
                // together with a following backslash or newline, so that the second of two
                // backslashes cannot join lines.
                if (c == '\\' && !quoted) {
                    int n = s->peek(s);
                    if (n == '\n' || n == '\\') {
                        s->take(s);
                        store_char(&line, c);
                        store_char(&line, n);
                        if (n == '\\') {
                            shell_word_add(&logical, '\\');
                            shell_word_add(&logical, '\\');
                        }
                        continue;
                    }
                }
                store_char(&line, c);
                shell_word_add(&logical, c);
            }
            // The last line may lack its newline and still be the delimiter. With an empty
            // delimiter, the mere end of the input is not taken for an empty line.
            if (strcmp(logical.data, r->name) == 0 && (c == '\n' || logical.length || line.length)) {
                found = true;
                break;
            }
            if (c < 0) {
                if (!line.length)
                    break;
            }
            if (body.length + line.length + 1 > body.capacity)
                shell_word_grow(&body, body.capacity > line.length + 1 ? body.capacity : line.length + 1);
            shell_word_add_string(&body, line.data);
            shell_word_add(&body, '\n');
            if (c < 0)
                break;
        }
        shell_word_release(&line);
        shell_word_release(&logical);
        if (!found) {
            shell_word_release(&body);
            syntax_error(p, ": %s", "unexpected EOF in here document");
            p->heredoc_count = lv->heredoc_base;
            return false;
        }
        // name changes its meaning here: the delimiter is freed and the body's buffer takes its
        // place, owned by the redirection.
        free(r->name);
        r->name = body.data;
    }
    // Every pending body is read, also those of enclosing levels.
    p->heredoc_count = 0;
    lv->heredoc_base = 0;
    return true;
}


// '(' and '{': subshells, groups and function definitions. Returns false after an error.
bool parse_group(level *lv, int kind)
{
    parser *p = lv->p;
    shell_input_source *s = p->source;
    char buf[2];
    // A '{' is a word of its own and needs a blank behind it. A '(' does not.
    if (kind != shell_cmd_subshell) {
        int n = s->peek(s);
        if (n != ' ' && n != '\t' && n != '\n') {
            syntax_error(p, ": unexpected %s", char_name(n, buf));
            return false;
        }
    }
    int nothing = 0;
    // Raised only around the nested call, so that the pipes in the body do not claim job text and
    // a here-document may have its body after the closing line.
    p->group_depth++;
    shell_pipe *body = parse_level(p, kind == shell_cmd_subshell ? ')' : '}', &nothing);
    p->group_depth--;
    if (p->failed) {
        shell_free_pipe_list(body);
        return false;
    }
    // No list and no error means an empty body, as in "( )", which is refused.
    if (!body) {
        syntax_error(p, ": unexpected %s", kind == shell_cmd_subshell ? ")" : "}");
        return false;
    }
    shell_command *cmd = current_command(&lv->ctx);
    cmd->group = body;
    cmd->kind = static_cast<uint8_t>(kind);
    return true;
}

// Called after "name (", with the name already the command's only word. It either parses a braced
// or parenthesised body at once, or marks the command as a function and leaves the following
// construct to complete_word.
bool parse_function(level *lv)
{
    parser *p = lv->p;
    shell_input_source *s = p->source;
    char buf[2];
    int c;
    do
        c = s->take(s);
    while (c == ' ' || c == '\t');
    if (c != ')') {
        syntax_error(p, ": unexpected %s", char_name(c, buf));
        return false;
    }
    // What separates any two tokens may stand before the body: blanks, newlines, joined lines
    // (automake's Makefiles write `name () \` and then `{`) and comments.
    for (;;) {
        // Joined lines are skipped before each look, so a backslash and a newline may stand
        // between the parentheses and the body.
        c = peek_joined(p);
        if (is_blank(c)) {
            s->take(s);
            continue;
        }
        if (c != '#')
            break;
        while (c >= 0 && c != '\n')
            c = s->take(s);
    }
    if (c == '{') {
        s->take(s);
        return parse_group(lv, shell_cmd_function);
    }
    shell_command *cmd = current_command(&lv->ctx);
    if (c == '(') {
        // A subshell body: each call runs it in a child.
        s->take(s);
        if (!parse_group(lv, shell_cmd_subshell))
            return false;
        // parse_group stored the body directly. It is wrapped in a subshell pipe, so the command's
        // own kind is free to say function. cmd is still good, because the nested level works on a
        // context of its own.
        cmd->group = group_pipe(cmd->group, shell_cmd_subshell, shell_follow_list);
        cmd->kind = shell_cmd_function;
        return true;
    }
    if (is_alpha(c)) {
        // if, while, until, for or case: the construct that follows becomes the body.
        cmd->kind = shell_cmd_function;
        return true;
    }
    s->take(s);
    syntax_error(p, ": unexpected %s", char_name(c, buf));
    return false;
}

void parse_redirection(level *lv, int c)
{
    parser *p = lv->p;
    shell_input_source *s = p->source;
    parse_context *ctx = &lv->ctx;
    shell_word_buffer *w = &lv->word;
    int fd = -1;
    // In "2>f" the digits touch the operator and give the descriptor. In "a2>f" they are part of a
    // word, and in "echo 2 >f" the blank has already completed the word. Quoted digits, or a word
    // that names an earlier redirection, do not count either.
    bool digits = w->length > 0 && !w->quoted && !ctx->pending_redirect;
    for (int i = 0; digits && i < w->length; i++)
        digits = is_digit(w->data[i]);
    if (digits) {
        fd = 0;
        for (int i = 0; i < w->length; i++)
            fd = add_digit(fd, w->data[i]);
        shell_word_reset(w);
    } else {
        complete_word(lv);
        if (p->failed)
            return;
    }
    // The word before this operator did not supply the earlier redirection's name, as in "> > f".
    if (ctx->pending_redirect) {
        char buf[2];
        syntax_error(p, ": unexpected %s", char_name(c, buf));
        return;
    }
    int kind;
    if (c == '<') {
        int n = peek_joined(p);
        // The kinds are 0 for "<", 1 for ">", 2 for ">>", 3 for "<>" and 4 for "<<". They also
        // index shell_redirect_modes for the default descriptor, so "2>>log" has kind 2 and
        // descriptor 2.
        kind = n == '<' ? 4 : n == '>' ? 3 : 0;
        if (kind)
            s->take(s);
    } else {
        kind = peek_joined(p) == '>' ? 2 : 1;
        if (kind == 2)
            s->take(s);
    }
    shell_redirect *r = static_cast<shell_redirect *>(zalloc_or_die(sizeof(shell_redirect)));
    r->kind = static_cast<uint8_t>(kind);
    r->fd = fd >= 0 ? fd : shell_redirect_modes[kind].default_fd;
    r->dup = shell_dup_file;
    if (kind == 4) {
        // For a here-document dup holds flag bits instead of a descriptor, so it starts from 0.
        r->dup = 0;
        if (peek_joined(p) == '-') {
            s->take(s);
            r->dup = shell_heredoc_strip_tabs;
        }
    } else if (peek_joined(p) == '&') {
        // The word after ">&" is read like a file name; complete_word settles plain ones.
        s->take(s);
        r->dup = shell_dup_word;
    } else if (kind == 1 && peek_joined(p) == '|') {
        // ">|" is read and then treated as a plain ">".
        s->take(s);
    }
    shell_command *cmd = current_command(ctx);
    // Appended at the tail to keep the order written, which matters for ">f 2>&1".
    shell_redirect **tail = &cmd->redirects;
    while (*tail)
        tail = &(*tail)->next;
    *tail = r;
    if (r->dup == shell_dup_file || r->dup == shell_dup_word || kind == 4)
        ctx->pending_redirect = r;
}

// A '|', '&&', '||' or '!' with no command after it yet.
bool list_dangles(level *lv)
{
    parse_context *ctx = &lv->ctx;
    shell_command *cmd = current_command(ctx);
    if (lv->word.length || lv->word.quoted || !command_empty(cmd))
        return false;
    // Commands counted while the current one is empty mean the last thing read was a '|'. After
    // "&&" or "||" the fresh pipe is empty, so the previous pipe's follow-up has to be asked, and
    // only if it belongs to the same section.
    if (ctx->pipe->command_count || ctx->inverted)
        return true;
    return ctx->previous && ctx->previous->reserved_word == ctx->state &&
           (ctx->previous->follow_up == shell_follow_and || ctx->previous->follow_up == shell_follow_or);
}

// The end of a ')' or '}' body, or of the whole input: nothing may be left open.
bool level_may_end(level *lv, int c)
{
    parse_context *ctx = &lv->ctx;
    parser *p = lv->p;
    char buf[2];
    // A group's here-documents may have their bodies after the line that closes it.
    if (p->heredoc_count > lv->heredoc_base && (c < 0 || !p->group_depth)) {
        syntax_error(p, ": unterminated %s", "here document");
        return false;
    }
    if (ctx->pending_redirect && !lv->word.length && !lv->word.quoted) {
        syntax_error(p, ": unexpected %s", char_name(c, buf));
        return false;
    }
    // An open context means a construct without its end word, such as an "if" with no "fi" before
    // the ')'.
    if (ctx->outer || list_dangles(lv)) {
        syntax_error(p, ": unexpected %s", char_name(c, buf));
        return false;
    }
    return true;
}

// The newline after "a |", "a &&" or "a ||" continues the command list.
bool newline_continues(level *lv)
{
    parse_context *ctx = &lv->ctx;
    if (lv->word.length || lv->word.quoted || !command_empty(current_command(ctx)))
        return false;
    // After "a |" the pipe is still open, since a '|' closes only the command. After "a &&" the
    // pipe was closed, so the test below looks at the previous one.
    if (ctx->pipe->command_count)
        return true;
    return ctx->previous && ctx->pipe->reserved_word == 0 && ctx->previous->command_count &&
           (ctx->previous->follow_up == shell_follow_and || ctx->previous->follow_up == shell_follow_or) &&
           ctx->previous->reserved_word == ctx->state;
}

// One nesting level: the whole input (end ';' or 0) or a ')' or '}' body.
// Returns the list, or null with *nothing set when it held no command, or null after an error.
shell_pipe *parse_level(parser *p, int end_char, int *nothing)
{
    // Each nested body is one C frame: a runaway nesting ends in a message, not a crash; and
    // a fixed bound, whatever the stack holds, keeps its run from forking thousands deep.
    shell_check_nesting();
    if (p->group_depth > 1000)
        fatal_error("too many nested calls");
    shell_input_source *s = p->source;
    level lv;
    lv.p = p;
    lv.end_char = end_char;
    // Entries below this index belong to enclosing levels, so this level tests only whether the
    // count has risen above it.
    lv.heredoc_base = p->heredoc_count;
    start_context(&lv.ctx);
    shell_word_init(&lv.word);
    parse_context *ctx = &lv.ctx;
    shell_word_buffer *w = &lv.word;

    for (;;) {
        if (p->failed)
            break;
        int c = s->take(s);
        // One character of lookahead. After a newline it is 0 without peeking, so the next line is
        // not touched before this one is handled.
        int n = (c == '\n' || c < 0) ? 0 : s->peek(s);
        if (c < 0) {
            // End of input.
            if (p->heredoc_count > lv.heredoc_base) {
                syntax_error(p, ": unterminated %s", "here document");
                break;
            }
            // A ')' level cannot end with the input. The other levels complete their last word
            // first, since a final line may have no newline.
            if (end_char == ')') {
                syntax_error(p, ": unterminated %s", p->substitution ? ")" : "(");
                break;
            }
            complete_word(&lv);
            if (p->failed || !level_may_end(&lv, -1))
                break;
            if (end_char == '}') {
                syntax_error(p, ": unexpected %s", "EOF");
                break;
            }
            close_pipe(&lv, shell_follow_list);
            shell_word_release(w);
            shell_pipe *list = finish_list(ctx);
            *nothing = !list;
            return list;
        }
        // The end of a stream counts as a blank too, so that a script may end in "}".
        // The word after "case" and the patterns are words whatever they hold.
        bool brace = (c == '{' || c == '}') && !current_command(ctx)->argv && !w->length && !w->quoted &&
                     ctx->state != shell_rw_case && ctx->state != shell_rw_pattern &&
                     (n <= 0 || is_blank(n) || strchr(");|&", n));
        bool special = brace || special_chars[c];
        if (!special) {
            store_quoted(w, c);
            // In state 0 or 3 the '=' turns the word into an assignment if the characters before
            // it form a name. "A1=x" qualifies, while "=x" and "1a=x" do not.
            if ((w->assign_state == 0 || w->assign_state == 3) && c == '=') {
                bool name = w->length > 1 && !is_digit(w->data[0]);
                for (int i = 0; name && i < w->length - 1; i++)
                    name = is_name_char(static_cast<unsigned char>(w->data[i]));
                if (name)
                    w->assign_state = 1;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            complete_word(&lv);
            if (p->failed)
                break;
            continue;
        }
        if (c == '\n') {
            complete_word(&lv);
            if (p->failed)
                break;
            // Inside an unfinished "a |" or "a &&" the newline is no more than a blank, so neither
            // the pipe nor the list is closed.
            if (newline_continues(&lv)) {
                // The list goes on after the bodies of the line's here-documents.
                if (p->heredoc_count > lv.heredoc_base && !read_heredoc_bodies(&lv))
                    break;
                continue;
            }
            if (ctx->pending_redirect) {
                syntax_error(p, ": unexpected %s", "newline");
                break;
            }
            // The pipe is closed before the bodies are read. The redirections keep their addresses
            // then, as the queue points to them and not to the command array that close_command
            // may move.
            close_pipe(&lv, shell_follow_list);
            if (p->heredoc_count > lv.heredoc_base && !read_heredoc_bodies(&lv))
                break;
            w->assign_state = 0;
            // With end character ';' a complete line is returned at once, so it runs before the
            // next one is read. Other levels read on to their own end.
            if (end_char == ';' && !ctx->outer) {
                shell_pipe *list = finish_list(ctx);
                if (!list) {
                    // An empty line: go on with a fresh prompt.
                    start_context(ctx);
                    fresh_prompt(p);
                    continue;
                }
                shell_word_release(w);
                *nothing = 0;
                return list;
            }
            continue;
        }
        // After a redirection the command has already begun, so a '}' here is its first word and
        // not the end of the group.
        if (brace && c == '}' && current_command(ctx)->redirects && !current_command(ctx)->group) {
            store_quoted(w, c);
            continue;
        }
        if (c == ';') {
            // The delimiter before a ';' is pending from here on.
            complete_word(&lv);
            if (p->failed)
                break;
            if (list_dangles(&lv)) {
                syntax_error(p, ": unexpected %s", ";");
                break;
            }
        }
        // An end character does not end the level in three cases. A ';' waits while here-document
        // bodies are due, since they follow the newline. A ')' after a case pattern closes the
        // pattern, except after an unquoted "esac". A '}' must have passed the brace test.
        if (c == end_char && !(c == ';' && p->heredoc_count > lv.heredoc_base) &&
            !(c == ')' && ctx->state == shell_rw_pattern && (w->quoted || strcmp(w->data, "esac") != 0)) &&
            (c != '}' || brace)) {
            // A ';' inside an open construct only separates its commands, so it goes on to the
            // switch.
            if (c != ';' || !ctx->outer) {
                complete_word(&lv);
                if (p->failed)
                    break;
                if (c != ';' && !level_may_end(&lv, c))
                    break;
                close_pipe(&lv, shell_follow_list);
                shell_pipe *list = finish_list(ctx);
                if (!list && end_char == ';') {
                    start_context(ctx);
                    fresh_prompt(p);
                    continue;
                }
                shell_word_release(w);
                *nothing = !list;
                return list;
            }
        }
        // A line continuation keeps what the word may still become.
        if (w->assign_state == 0 && !ctx->pending_redirect && !(c == '\\' && n == '\n'))
            w->assign_state = 2;
        // Worked out again at each special character, as the pending redirection changes from word
        // to word. encode_dollar reads it.
        p->literal_dollar = ctx->pending_redirect && ctx->pending_redirect->kind == 4;
        switch (c) {
        case '"':
            w->quoted = 1;
            // Empty quotes leave a pair of 0x03 in an ordinary word. For a redirection's name or
            // delimiter they add nothing, and the quoted flag alone records them.
            if (n == '"' && !ctx->pending_redirect) {
                s->take(s);
                shell_word_add(w, 0x03);
                shell_word_add(w, 0x03);
            } else {
                int saved = w->flags;
                // Glob characters are escaped only in state 2, where the word is known not to be
                // an assignment. An assignment's quoted value is stored without that flag.
                if (w->assign_state == 2)
                    w->flags |= shell_expand_escape_glob;
                int rc = encode_double_quoted(p, w, '"', 1);
                w->flags = saved;
                if (rc < 0)
                    goto failed;
            }
            break;
        case '\'':
            w->quoted = 1;
            if (n == '\'' && !ctx->pending_redirect) {
                s->take(s);
                shell_word_add(w, 0x03);
                shell_word_add(w, 0x03);
            } else {
                for (;;) {
                    int q = s->take(s);
                    if (q < 0) {
                        unterminated(p, "'");
                        goto failed;
                    }
                    if (q == '\'')
                        break;
                    store_escaped(w, q);
                }
            }
            break;
        case '\\':
            // Both characters vanish and the word goes on, so a name may be split across two
            // lines.
            if (n == '\n') {
                s->take(s);
                break;
            }
            if (n <= 0) {
                syntax_error(p, ": %s", "\\<eof>");
                p->fatal = true;   // fatal once the levels are freed
                goto failed;
            }
            s->take(s);
            // The backslash is stored with its character, and the quoted flag keeps a word like
            // \if from being recognised as reserved.
            shell_word_add(w, '\\');
            store_char(w, n);
            w->quoted = 1;
            break;
        case '$':
            if (encode_dollar(p, w, 0) < 0)
                goto failed;
            break;
        case '`':
            shell_word_add(w, 0x03);
            shell_word_add(w, '`');
            if (copy_backquote_text(p, w, false) < 0)
                goto failed;
            shell_word_add(w, 0x03);
            break;
        case '#':
            // Within a word a '#' is ordinary, as in "a#b". Only at the start of a word does it
            // open a comment.
            if (w->length || w->quoted) {
                store_quoted(w, c);
                break;
            }
            // The newline is left in the input, because it still has to end the command.
            while (s->peek(s) > 0 && s->peek(s) != '\n')
                s->take(s);
            break;
        case ';':
            complete_word(&lv);
            if (p->failed)
                goto failed;
            // Closed before looking for a second ';', since closing a pattern's pipe can change
            // the state that the next test reads.
            close_pipe(&lv, shell_follow_list);
            // Only in a case branch does ";;" return to the pattern section. Elsewhere further
            // semicolons are skipped.
            if (ctx->state == shell_rw_case_body && peek_joined(p) == ';') {
                s->take(s);
                ctx->double_semicolon = 1;
                ctx->state = shell_rw_pattern;
            } else {
                while (s->peek(s) == ';')
                    s->take(s);
            }
            break;
        case '&':
        case '|':
            complete_word(&lv);
            if (p->failed)
                goto failed;
            // The lookahead saw the start of a possible joined line, so it is taken again behind
            // it: an "&&" may be split by a backslash and a newline.
            if (n == '\\')
                n = peek_joined(p);
            if (n == c) {
                s->take(s);
                if (command_empty(current_command(ctx)) && !ctx->pipe->command_count) {
                    syntax_error(p, ": unexpected %s", c == '&' ? "&&" : "||");
                    goto failed;
                }
                close_pipe(&lv, c == '&' ? shell_follow_and : shell_follow_or);
            } else if (c == '&') {
                if (list_dangles(&lv)) {
                    syntax_error(p, ": unexpected %s", "&");
                    goto failed;
                }
                // close_pipe moves the whole and-or list before the '&' into one background child
                // if it has more than one pipe.
                close_pipe(&lv, shell_follow_background);
            } else if (ctx->state != shell_rw_pattern) {
                if (command_empty(current_command(ctx))) {
                    syntax_error(p, ": unexpected %s", "|");
                    goto failed;
                }
                close_command(&lv);
            }
            break;
        case ')':
            if (ctx->state != shell_rw_pattern) {
                syntax_error(p, ": unexpected %s", ")");
                goto failed;
            }
            complete_word(&lv);
            if (p->failed)
                goto failed;
            // Ends the patterns: close_pipe sees the pattern state and turns to the branch's
            // commands.
            close_pipe(&lv, shell_follow_list);
            break;
        case '(':
            // The optional '(' before a case pattern means nothing and is dropped.
            if (ctx->state == shell_rw_pattern && !current_command(ctx)->argv && !w->length && !w->quoted)
                break;
            {
                // Saved because complete_word resets the flag, and a quoted word is not accepted
                // as a function name.
                bool quoted_name = w->quoted;
                complete_word(&lv);
                if (p->failed)
                    goto failed;
                shell_command *cmd = current_command(ctx);
                int argc = word_count(cmd);
                // With no word before it the '(' opens a subshell. After exactly one unquoted word
                // and no assignment it starts a function definition, and anywhere else it is an
                // error.
                if (argc == 0 && !cmd->group) {
                    if (!parse_group(&lv, shell_cmd_subshell))
                        goto failed;
                } else if (argc == 1 && !cmd->group && !quoted_name && !cmd->assignment_count) {
                    if (!shell_valid_name(cmd->argv[0], -1)) {
                        syntax_error(p, " at '%s'", cmd->argv[0]);
                        goto failed;
                    }
                    if (!parse_function(&lv))
                        goto failed;
                } else {
                    syntax_error(p, ": unexpected %s", "(");
                    goto failed;
                }
            }
            break;
        case '{':
            if (!brace) {
                store_quoted(w, c);
                break;
            }
            if (current_command(ctx)->group) {
                syntax_error(p, ": unexpected %s", "{");
                goto failed;
            }
            if (!parse_group(&lv, shell_cmd_plain))
                goto failed;
            break;
        case '}':
            if (!brace) {
                store_quoted(w, c);
                break;
            }
            // A '}' that closes this level was handled before the switch, so one that arrives here
            // has no open '{' in this level.
            syntax_error(p, ": unexpected %s", "}");
            goto failed;
        case '<':
        case '>':
            parse_redirection(&lv, c);
            if (p->failed)
                goto failed;
            break;
        default:
            fatal_error("BUG: unexpected %c\n", c);
        }
    }
failed:
    // The single exit for errors: whatever the level and its open contexts built is freed, and
    // callers learn of the failure from p->failed, not from the null list.
    abandon_level(&lv);
    *nothing = 0;
    return nullptr;
}

}  // namespace

static bool interactive_source(shell_input_source *source);

// Hands out the inner source's characters and keeps a copy of each.
static int job_recording_take(shell_input_source *source)
{
    recording_source *r = reinterpret_cast<recording_source *>(source);
    int c = r->inner->take(r->inner);
    if (c >= 0)
        shell_word_add(r->text, static_cast<char>(c));
    source->last_char = c;
    return c;
}

// Parses one list and gives it to the caller, who must free it. Null means the input ended without
// a command, while SHELL_PARSE_ERROR marks a failure and must be neither run nor freed.
shell_pipe *shell_parse_input(shell_input_source *source, int end_char)
{
    parser p = {};
    p.source = source;
    recording_source rec;
    shell_word_buffer record;
    // Job text is needed only for commands typed at a terminal, so other input is read without the
    // recorder.
    if (end_char == ';' && interactive_source(source)) {
        memset(&rec, 0, sizeof rec);
        rec.base.take = job_recording_take;
        rec.base.peek = recording_peek;
        rec.base.last_char = source->last_char;
        rec.inner = source;
        shell_word_init(&record);
        rec.text = &record;
        p.source = &rec.base;
        p.job_record = &record;
        p.terminal = source;
    }
    int nothing = 0;
    shell_pipe *list = parse_level(&p, end_char, &nothing);
    // The pipes hold their own copies of their text, so the record can go before the list is used.
    if (p.job_record)
        shell_word_release(&record);
    free(p.heredocs);
    if (p.failed) {
        shell_free_pipe_list(list);
        // Left until the levels, the record and the here-document queue have been released.
        if (p.fatal)
            fatal_exit();
        if (shell_state())
            shell_state()->last_status = 2;
        return SHELL_PARSE_ERROR;
    }
    return list;
}

int shell_encode_double_quoted(shell_input_source *source, shell_word_buffer *word, int end_char,
                               int process_backslashes)
{
    // A fresh parser is enough here: there is no tree, and copy_substitution frees the queue of
    // each parser it makes.
    parser p = {};
    p.source = source;
    return encode_double_quoted(&p, word, end_char, process_backslashes);
}

int shell_encode_operand(const char *text, shell_word_buffer *word, int mode)
{
    shell_input_source source;
    // The operand was written into a word with store_char, so it is read back through the source
    // for stored text.
    shell_stored_string_source_init(&source, text);
    parser p = {};
    p.source = &source;
    return encode_operand(&p, word, mode);
}

static bool interactive_source(shell_input_source *source)
{
    shell_globals *g = shell_state();
    // Both conditions are needed: a script read from a file is not interactive even while the
    // shell itself has a terminal.
    return source->stream == stdin && g->interactive_fd;
}

// Parses and runs list after list until the input ends, an error stops it, or a command sets
// return_state. Each list is run before the next is parsed, so a command can affect how the
// following text is read.
void shell_run_input_source(shell_input_source *source, int end_char)
{
    shell_globals *g = shell_state();
    bool first = true;
    for (;;) {
        // A new list begins with PS1, unless it starts in the rest of a line already read.
        if (end_char == ';' && !(source->pending && *source->pending))
            source->prompt_level = 0;
        shell_pipe *list = shell_parse_input(source, end_char);
        if (list == SHELL_PARSE_ERROR) {
            // Only a terminal user gets to go on; any other input ends at its first error.
            if (end_char != ';' || !interactive_source(source))
                break;
            // Drops what is left of the faulty line, so that its tail is not run as a new command.
            // If the error came at the newline itself, the next line must not be eaten, hence the
            // test.
            if (source->last_char != '\n' && source->last_char >= 0) {
                int c;
                do
                    c = source->take(source);
                while (c >= 0 && c != '\n');
            }
            source->pending = nullptr;
            first = false;
            continue;
        }
        // Null means the end of the input, since blank lines are skipped inside parse_level. Input
        // that held no command at all sets the status to 0; otherwise the last command's status
        // stays.
        if (!list) {
            if (first)
                g->last_status = 0;
            break;
        }
        first = false;
        // With opt_noexec set the input is still parsed to its end, so syntax errors are reported
        // while nothing runs.
        if (!g->opt_noexec)
            shell_execute_list(list);
        shell_free_pipe_list(list);
        if (g->interrupted && interactive_source(source)) {
            // Ctrl-C ends the rest of the line it interrupted, and only that.
            source->pending = nullptr;
            g->interrupted = 0;
        }
        if (g->return_state == 1)
            break;
    }
}

void shell_run_string(const char *text)
{
    shell_input_source source;
    shell_string_source_init(&source, text);
    // End character 0 parses the whole text as one list before anything runs, so a syntax error in
    // its last line keeps the first line from running too.
    shell_run_input_source(&source, 0);
}

void shell_run_stored_string(const char *text)
{
    shell_input_source source;
    shell_stored_string_source_init(&source, text);
    shell_run_input_source(&source, 0);
}

void shell_run_stream(FILE *stream)
{
    shell_input_source source;
    shell_stream_source_init(&source, stream);
    // With ';' as end character the stream runs list by list, so the commands before a syntax
    // error have already been carried out.
    shell_run_input_source(&source, ';');
}
