// awk's lexer and parser: program text into rules, statement trees and expression trees.
// Every error is fatal; parse-time memory lives in one arena released as a whole.
#include "text/awk.h"

#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <cctype>
#include <initializer_list>
#include <cstdlib>
#include <cstring>

namespace {

// Three steps per parenthesis: 1000 levels parse; far from the end of the stack.
constexpr int max_parse_depth = 3100;

// Token kinds. t_eof has to stay first: lex clears a token to zero, and a word that matched no
// keyword is recognised by its type still being t_eof.
enum token_type : uint8_t {
    t_eof, t_newline, t_lbrace, t_rbrace, t_lparen, t_rparen, t_lbracket, t_rbracket, t_semicolon,
    t_comma, t_number, t_string, t_ere, t_name, t_funcname, t_arrayname, t_builtin, t_getline,
    t_begin, t_end, t_function, t_if, t_else, t_while, t_for, t_do, t_break, t_continue, t_next,
    t_nextfile, t_exit, t_return, t_delete, t_print, t_printf, t_in, t_sprintf,
    t_assign, t_question, t_colon, t_or, t_and, t_match, t_nomatch, t_eq, t_ne, t_lt, t_le, t_gt,
    t_ge, t_append, t_pipe, t_plus, t_minus, t_mul, t_div, t_mod, t_pow, t_not, t_incr, t_decr,
    t_dollar,
};

// One lexed token. op holds the operator character of a compound assignment or the ab_ code of a
// builtin. text and len are filled for strings, regular expressions and names, number for numeric
// literals. start points at the token's first character, which lets the parser go back and read a
// "/" again as a regular expression.
struct token {
    token_type type;
    uint8_t op;
    int line;
    const char *start;
    char *text;
    size_t len;
    double number;
};

// An entry of both tables below; op is copied into the token, so it carries whatever the parser
// needs beyond the type.
struct keyword {
    const char *word;
    token_type type;
    uint8_t op;
};

const keyword keywords[] = {
    {"BEGIN", t_begin, 0}, {"END", t_end, 0}, {"func", t_function, 0}, {"function", t_function, 0},
    {"if", t_if, 0}, {"else", t_else, 0}, {"while", t_while, 0}, {"for", t_for, 0}, {"do", t_do, 0},
    {"break", t_break, 0}, {"continue", t_continue, 0}, {"next", t_next, 0},
    {"nextfile", t_nextfile, 0}, {"exit", t_exit, 0}, {"return", t_return, 0},
    {"delete", t_delete, 0}, {"print", t_print, 0}, {"printf", t_printf, 0}, {"in", t_in, 0},
    {"getline", t_getline, 0}, {"sprintf", t_sprintf, 0},
    {"atan2", t_builtin, ab_atan2}, {"index", t_builtin, ab_index}, {"match", t_builtin, ab_match},
    {"split", t_builtin, ab_split}, {"substr", t_builtin, ab_substr},
    {"strftime", t_builtin, ab_strftime}, {"mktime", t_builtin, ab_mktime},
    {"tolower", t_builtin, ab_tolower}, {"toupper", t_builtin, ab_toupper},
    {"gensub", t_builtin, ab_gensub}, {"gsub", t_builtin, ab_gsub}, {"sub", t_builtin, ab_sub},
    {"and", t_builtin, ab_and}, {"compl", t_builtin, ab_compl}, {"lshift", t_builtin, ab_lshift},
    {"or", t_builtin, ab_or}, {"rshift", t_builtin, ab_rshift}, {"xor", t_builtin, ab_xor},
    {"int", t_builtin, ab_int}, {"rand", t_builtin, ab_rand}, {"srand", t_builtin, ab_srand},
    {"systime", t_builtin, ab_systime}, {"length", t_builtin, ab_length},
    {"system", t_builtin, ab_system}, {"fflush", t_builtin, ab_fflush},
    {"close", t_builtin, ab_close}, {"cos", t_builtin, ab_cos}, {"exp", t_builtin, ab_exp},
    {"log", t_builtin, ab_log}, {"sin", t_builtin, ab_sin}, {"sqrt", t_builtin, ab_sqrt},
};

// Longest operators first.
const keyword operators[] = {
    {"**=", t_assign, '^'}, {"&&", t_and, 0}, {"||", t_or, 0}, {"==", t_eq, 0}, {"!=", t_ne, 0},
    {"<=", t_le, 0}, {">=", t_ge, 0}, {"!~", t_nomatch, 0}, {"+=", t_assign, '+'},
    {"-=", t_assign, '-'}, {"*=", t_assign, '*'}, {"/=", t_assign, '/'}, {"%=", t_assign, '%'},
    {"^=", t_assign, '^'}, {"++", t_incr, 0}, {"--", t_decr, 0}, {">>", t_append, 0},
    {"**", t_pow, 0}, {"{", t_lbrace, 0}, {"}", t_rbrace, 0}, {"(", t_lparen, 0},
    {")", t_rparen, 0}, {"[", t_lbracket, 0}, {"]", t_rbracket, 0}, {";", t_semicolon, 0},
    {",", t_comma, 0}, {"=", t_assign, 0}, {"?", t_question, 0}, {":", t_colon, 0},
    {"~", t_match, 0}, {"<", t_lt, 0}, {">", t_gt, 0}, {"|", t_pipe, 0}, {"+", t_plus, 0},
    {"-", t_minus, 0}, {"*", t_mul, 0}, {"/", t_div, 0}, {"%", t_mod, 0}, {"^", t_pow, 0},
    {"!", t_not, 0}, {"$", t_dollar, 0},
};

// Header of one arena block. The usable bytes begin at data and run past the declared single
// element, because arena_alloc asks malloc for the header plus size bytes.
struct arena_chunk {
    arena_chunk *next;
    size_t used, size;
    alignas(16) char data[1];
};

// A literal's value, held outside the arena. Dropping an arena chunk would not run
// awk_value_release, so each value sits in this list until awk_release_program walks it.
struct constant_link {
    awk_value value;
    constant_link *next;
};

// Lexer position plus one token of lookahead. While have_tok is set, cursor already stands behind
// tok. Code that moves the cursor back must therefore put line, skip_newlines and have_tok in step
// with it, as parse_pipe_level and the "for" case do.
struct parser {
    token tok;           // current token
    bool have_tok;
    bool skip_newlines;  // after an operator, "{", ";", ...
    token_type previous;
    const char *cursor;
    int line;
    bool no_in;          // parsing the start of a for (...) header
    constant_link *constants;
};

// Static storage starts out zeroed, so the constants list is empty before the first parse. The
// object outlives awk_g, which is why awk_release_program has to reset that list by hand.
parser p_;
parser *const P = &p_;

// Hands out zeroed memory from the newest chunk. The parser relies on the zeros: child pointers,
// next links, counts and flags that nobody sets must read as null or 0. Single blocks can't be
// given back.
void *arena_alloc(size_t n)
{
    // Rounds up to a multiple of 16, so that used stays a multiple of 16 and the next block is as
    // well aligned as data itself. A request for 20 bytes becomes (20 + 15) & ~15 = 32.
    n = (n + 15) & ~size_t(15);
    auto *chunk = static_cast<arena_chunk *>(awk_g->arena);
    if (!chunk || chunk->size - chunk->used < n) {
        // A request above 65536 bytes gets a chunk of exactly its own size. The new chunk becomes
        // the head of the list, and space left in the previous one is not used again.
        size_t size = n > 65536 ? n : 65536;
        auto *fresh = static_cast<arena_chunk *>(malloc_or_die(sizeof(arena_chunk) + size));
        fresh->next = chunk;
        fresh->used = 0;
        fresh->size = size;
        awk_g->arena = chunk = fresh;
    }
    void *at = chunk->data + chunk->used;
    chunk->used += n;
    memset(at, 0, n);
    return at;
}

// Copies len bytes and adds a terminator, so the text need not be terminated and may be empty. The
// copy lives as long as the arena.
char *arena_text(const char *text, size_t len)
{
    char *copy = static_cast<char *>(arena_alloc(len + 1));
    memcpy(copy, text, len);
    copy[len] = 0;
    return copy;
}

// A newline is reported like the end of the text, since both mean that a construct stopped too
// early.
[[noreturn]] void unexpected(const token &t)
{
    awk_syntax_error(t.type == t_eof || t.type == t_newline ? "Unexpected end of string"
                                                            : "Unexpected token");
}

bool is_word_char(char c)
{
    // The cast matters for bytes above 127: where char is signed they would reach isalnum as
    // negative values, which is undefined.
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Returns the one record for a function name, creating it on first sight. Calls parsed before the
// definition hold the same pointer that parse_function later fills in, and until then defined
// stays false.
awk_function *function_record(const char *name, size_t len)
{
    awk_hash_item *item = awk_hash_find_or_insert(awk_g->functions, name, len);
    if (!item->function) {
        item->function = static_cast<awk_function *>(arena_alloc(sizeof(awk_function)));
        item->function->name = arena_text(name, len);
    }
    return item->function;
}

// A string literal, decoded; the cursor is after the opening quote.
void lex_string(token *t)
{
    awk_buffer b = {};
    awk_buffer_reserve(&b, 16);
    const char *c = P->cursor;
    for (;;) {
        // A bare newline ends the text of a string just as the terminator does; to go on over a
        // line end the newline needs a backslash before it.
        if (!*c || *c == '\n') {
            free(b.data);
            awk_syntax_error("Unexpected end of string");
        }
        if (*c == '"')
            break;
        if (*c == '\\') {
            c++;
            if (!*c) {
                free(b.data);
                awk_syntax_error("Unexpected end of string");
            }
            // Neither the backslash nor the newline enters the string, but the line still counts,
            // or later errors would name too low a line.
            if (*c == '\n') {  // continuation inside a string
                c++;
                P->line++;
                continue;
            }
            const char *q = c;
            char ch = parse_backslash_escape(&q);
            // The escape parser did not advance, so it doesn't know this escape. The character
            // after the backslash then stands for itself, and q is moved on by hand to keep the
            // loop going.
            if (q == c) {
                ch = *c;
                q = c + 1;
            }
            awk_buffer_putc(&b, ch);
            c = q;
            continue;
        }
        awk_buffer_putc(&b, *c++);
    }
    P->cursor = c + 1;
    t->type = t_string;
    t->text = arena_text(b.data, b.len);
    // The length is carried beside the text, so a zero byte produced by an escape doesn't cut the
    // string short when string_node stores it.
    t->len = b.len;
    free(b.data);
}

// A regular-expression literal starting at the "/" under the cursor.
void lex_regex(token *t)
{
    awk_buffer b = {};
    awk_buffer_reserve(&b, 16);
    // Starts one past the cursor, because the caller has set the cursor back onto the opening
    // slash.
    const char *c = P->cursor + 1;
    for (;;) {
        if (!*c || *c == '\n') {
            free(b.data);
            awk_syntax_error("Unexpected end of string");
        }
        if (*c == '/')
            break;
        // A backslash as the very last character of the text fails this test and is stored as it
        // is; the next round then meets the terminator and reports the error.
        if (*c == '\\' && c[1]) {
            // An escaped backslash keeps both characters, since the regex compiler needs to see
            // the pair to match one literal backslash. A backslash before a newline joins the
            // lines and leaves no trace in the pattern.
            if (c[1] == '\\' || c[1] == '\n') {
                if (c[1] == '\\')
                    awk_buffer_append(&b, c, 2);
                else
                    P->line++;
                c += 2;
                continue;
            }
            const char *q = c + 1;
            char ch = parse_backslash_escape(&q);
            // An escape the helper doesn't know is passed on with its backslash, so that its regex
            // meaning survives. lex_string does the opposite and drops the backslash.
            if (q == c + 1) {
                awk_buffer_append(&b, c, 2);
                c += 2;
            } else {
                awk_buffer_putc(&b, ch);
                c = q;
            }
            continue;
        }
        awk_buffer_putc(&b, *c++);
    }
    P->cursor = c + 1;
    t->type = t_ere;
    t->text = arena_text(b.data, b.len);
    t->len = b.len;
    free(b.data);
}

// Reads one token at the cursor and decides whether newlines before the next one count. A "/" is
// returned as division here, because only the parser knows whether an operand is due;
// parse_primary_inner then reads it again through lex_regex.
void lex(token *t)
{
    const char *c = P->cursor;
    for (;;) {
        // A backslash at the end of a line, with or without a carriage return, counts as a blank.
        // The line number has to follow, as no newline token will be produced for it.
        while (*c == ' ' || *c == '\t' || *c == '\r' || (c[0] == '\\' && c[1] == '\n') ||
               (c[0] == '\\' && c[1] == '\r' && c[2] == '\n')) {
            if (*c == '\\') {
                c += c[1] == '\r' ? 3 : 2;
                P->line++;
            } else {
                c++;
            }
        }
        if (*c == '#')
            while (*c && *c != '\n')
                c++;
        // Reached after blanks and a comment have been passed, so a comment line following an
        // operator disappears together with its newline. Without skip_newlines the newline is left
        // to become a token.
        if (*c == '\n' && P->skip_newlines) {
            c++;
            P->line++;
            continue;
        }
        break;
    }
    P->cursor = c;
    *t = token{};
    t->start = c;
    t->line = P->line;
    // Error messages take their line from awk_g, so a syntax error names the line of the token
    // lexed last, which may be the lookahead.
    awk_g->line = P->line;
    if (!*c) {
        t->type = t_eof;
    } else if (*c == '\n') {
        t->type = t_newline;
        P->cursor = c + 1;
        P->line++;
    } else if (*c == '"') {
        P->cursor = c + 1;
        lex_string(t);
    } else if (isdigit(static_cast<unsigned char>(*c)) || (*c == '.' && isdigit(static_cast<unsigned char>(c[1])))) {
        const char *end;
        t->type = t_number;
        t->number = awk_text_to_number(c, &end);
        if (end == c)
            awk_syntax_error("Unexpected token");
        // A number running into another dot, as in 1.2.3, is refused. Otherwise .3 would be lexed
        // as a second number and silently concatenated to 1.2.
        if (*end == '.')
            awk_syntax_error("Unexpected token");
        P->cursor = end;
    } else if (isalpha(static_cast<unsigned char>(*c)) || *c == '_') {
        const char *e = c;
        while (is_word_char(*e))
            e++;
        size_t len = static_cast<size_t>(e - c);
        P->cursor = e;
        for (const keyword &k : keywords) {
            // The length is compared first, so "in" can't match the beginning of "index", and
            // "index2" stays an ordinary name.
            if (strlen(k.word) == len && memcmp(k.word, c, len) == 0) {
                t->type = k.type;
                t->op = k.op;
                break;
            }
        }
        // The cleared token still has type t_eof, so no keyword matched and the word is a name.
        // What follows it decides between a call, an array element and a plain variable.
        if (t->type == t_eof) {
            t->text = arena_text(c, len);
            t->len = len;
            const char *after = e;
            while (*after == ' ' || *after == '\t')
                after++;
            // A user function's call needs "(" right after its name; blanks between a name and
            // "(" make a concatenation, unless the program defines a function of that name.
            if (*e == '(' || (*after == '(' && awk_hash_lookup(awk_g->functions, c, len))) {
                t->type = t_funcname;
                P->cursor = after;
            } else if (*after == '[') {
                t->type = t_arrayname;
                // The "[" is consumed as part of the token, which is why parse_subscript begins
                // directly with an expression.
                P->cursor = after + 1;
            } else {
                t->type = t_name;
            }
        }
    } else {
        bool found = false;
        for (const keyword &k : operators) {
            size_t len = strlen(k.word);
            // The first entry that is a prefix of the text wins, so the order of the table
            // decides. For "**=" the three-character entry must be met before "**", and "**"
            // before "*". strncmp stops at the terminator, so the end of the text is not overrun.
            if (strncmp(k.word, c, len) == 0) {
                t->type = k.type;
                t->op = k.op;
                P->cursor = c + len;
                found = true;
                break;
            }
        }
        if (!found)
            awk_syntax_error("Unexpected token");
    }
    // After these tokens a statement can't end, or it has just ended, so following newlines carry
    // no meaning. Since t_newline is one of them, a run of blank lines gives a single token. ")"
    // is left out on purpose: in "x = (y)" the newline after it ends the statement.
    switch (t->type) {
    case t_lbrace: case t_rbrace: case t_semicolon: case t_newline: case t_comma: case t_and:
    case t_or: case t_else: case t_do: case t_assign: case t_question: case t_colon:
    case t_match: case t_nomatch: case t_eq: case t_ne: case t_lt: case t_le: case t_gt: case t_ge:
    case t_plus: case t_minus: case t_mul: case t_div: case t_mod: case t_pow: case t_in:
    case t_pipe: case t_append: case t_not:
        P->skip_newlines = true;
        break;
    default:
        P->skip_newlines = false;
    }
}

// Returns a reference to the one lookahead slot. The next lex overwrites it, so code that needs
// the token after taking it must work on a copy, as take provides.
token &peek()
{
    if (!P->have_tok) {
        lex(&P->tok);
        P->have_tok = true;
    }
    return P->tok;
}

// Consumes the lookahead. The next token is not read yet, which leaves the cursor directly behind
// the one returned; the regex and "for" cases depend on that.
token take()
{
    peek();
    P->have_tok = false;
    P->previous = P->tok.type;
    return P->tok;
}

bool accept(token_type type)
{
    if (peek().type != type)
        return false;
    take();
    return true;
}

// Consumes the token even when it is the wrong one; that does no harm, as unexpected doesn't
// return.
token expect(token_type type)
{
    token t = take();
    if (t.type != type)
        unexpected(t);
    return t;
}

// Every recursive step of the parser passes here; leave_nesting undoes it.
void enter_nesting()
{
    if (++awk_g->parse_depth > max_parse_depth)
        awk_syntax_error("Nesting too deep");
    awk_check_stack("Nesting too deep");
}

// Passes its argument through so that a caller can write it around a recursive call. The argument
// is evaluated before the decrement, so the depth stays raised while the inner parse runs.
inline awk_node *leave_nesting(awk_node *n)
{
    --awk_g->parse_depth;
    return n;
}

// Without a line argument the node gets the lexer's current line. That may be one too far once a
// newline has been peeked at, so callers that have kept their first token pass its line instead.
awk_node *new_node(uint8_t kind, int line = -1)
{
    auto *n = static_cast<awk_node *>(arena_alloc(sizeof(awk_node)));
    n->kind = kind;
    n->line = line < 0 ? P->line : line;
    n->source = awk_g->source;
    return n;
}

// Builds a node of up to two children and works out its pure flag. The line comes from the left
// operand, because the lexer may already have moved on to a later one.
awk_node *node2(uint8_t kind, awk_node *a, awk_node *b, uint8_t op = 0)
{
    awk_node *n = new_node(kind, a ? a->line : -1);
    n->a = a;
    n->b = b;
    n->op = op;
    switch (kind) {
    case ak_field: case ak_elem: case ak_param_elem: case ak_arith: case ak_concat: case ak_compare:
    case ak_match: case ak_not: case ak_neg: case ak_plus: case ak_and: case ak_or: case ak_in:
    case ak_subsep:
        // For these kinds the result is pure when both operands are, except for "^". Kinds not
        // handled here, such as assignments, increments and ak_cond, keep the 0 from the zeroed
        // arena, so a new kind counts as not pure until it is added.
        n->pure = (!a || a->pure) && (!b || b->pure) && !(kind == ak_arith && op == '^');
        break;
    case ak_group:
        // A group of several expressions is not pure, whatever its parts are. a can't be null,
        // because "()" is refused before a group is built.
        n->pure = a->pure && !a->next;
        break;
    default:
        break;
    }
    return n;
}

// Pushes a zeroed value onto the list of constants. The links are allocated one by one, so the
// returned address holds until awk_release_program frees it.
awk_value *new_constant()
{
    auto *link = static_cast<constant_link *>(zalloc_or_die(sizeof(constant_link)));
    link->next = P->constants;
    P->constants = link;
    return &link->value;
}

awk_node *number_node(double number)
{
    awk_node *n = new_node(ak_const);
    n->pure = 1;
    n->value = new_constant();
    awk_value_set_number(n->value, number);
    return n;
}

awk_node *string_node(const char *text, size_t len)
{
    awk_node *n = new_node(ak_const);
    n->pure = 1;
    n->value = new_constant();
    awk_value_set_text(n->value, text, len);
    return n;
}

// Compiles a pattern twice, with and without regard to case. The array holds pointers, so it can
// move when it grows while nodes keep valid addresses of the regexes themselves.
awk_regex *compile_literal(const char *text)
{
    auto *r = static_cast<awk_regex *>(zalloc_or_die(sizeof(awk_regex)));
    awk_g->regexes = static_cast<awk_regex **>(
        grow_array(awk_g->regexes, array_shape(sizeof(awk_regex *), 4), awk_g->regex_count));
    awk_g->regexes[awk_g->regex_count++] = r;
    regcomp_or_die(&r->exact, text, REG_EXTENDED);
    regcomp_or_die(&r->icase, text, REG_EXTENDED | REG_ICASE);
    awk_regex_note_literal(r, text, strlen(text));
    return r;
}

// A parenthesised name is an ak_group and so fails this test: "(x) = 1" is not taken as an
// assignment.
bool is_lvalue(const awk_node *n)
{
    return n && (n->kind == ak_var || n->kind == ak_var_nf || n->kind == ak_param || n->kind == ak_elem ||
                 n->kind == ak_param_elem || n->kind == ak_field);
}

// no_gt is set while print arguments are parsed, where ">" starts a redirection instead of a
// comparison. Parentheses, subscripts and argument lists call parse_expr without it, so "print (a
// > b)" still compares.
awk_node *parse_expr(bool no_gt = false);
awk_node *parse_unary(bool no_gt);
awk_node *parse_concat_level(bool no_gt);
awk_node *parse_primary(bool no_gt, bool postfix = true);

// Names: a parameter of the function being parsed, else a global variable.
awk_node *name_node(const token &t, bool subscripted)
{
    awk_node *n = new_node(ak_var, t.line);
    n->pure = 1;
    // Parameters are looked up first, so inside a function body they hide global variables of the
    // same name.
    awk_hash_item *param = awk_g->in_function ? awk_hash_lookup(awk_g->params, t.text, t.len) : nullptr;
    if (param) {
        n->kind = subscripted ? ak_param_elem : ak_param;
        n->pure = !subscripted;
        // The position of the parameter, which parse_function stored as the value of its hash
        // item: 0 for the first one.
        n->index = static_cast<int>(param->value.number);
    } else {
        // The node keeps the address of the value inside the hash item, so items must not move
        // when the table grows. A name seen for the first time is created here.
        n->value = &awk_hash_find_or_insert(awk_g->variables, t.text, t.len)->value;
        if (subscripted)
            n->kind = ak_elem, n->pure = 0;
        else if (n->value == awk_g->v_nf)
            n->kind = ak_var_nf;
    }
    return n;
}

// The subscript list after "name[", joined with SUBSEP when it has several parts.
awk_node *parse_subscript()
{
    awk_node *first = parse_expr();
    awk_node *joined = first;
    while (accept(t_comma))
        joined = node2(ak_subsep, joined, parse_expr());
    expect(t_rbracket);
    return joined;
}

// An argument list after the "(" of a call; returns the first argument and its count.
awk_node *parse_arguments(uint16_t *count)
{
    expect(t_lparen);
    *count = 0;
    if (accept(t_rparen))
        return nullptr;
    awk_node *first = nullptr, **tail = &first;
    for (;;) {
        // "(" doesn't make the lexer drop newlines, so one that follows it arrives here as a
        // token. After a comma lex has already passed over them.
        while (peek().type == t_newline)
            take();
        awk_node *arg = parse_expr();
        *tail = arg;
        tail = &arg->next;
        (*count)++;
        if (accept(t_rparen))
            break;
        expect(t_comma);
    }
    return first;
}

// The optional variable of getline: a name, element, or field.
awk_node *parse_getline_target()
{
    token_type type = peek().type;
    if (type == t_name || type == t_arrayname || type == t_dollar)
        return parse_primary(true);
    return nullptr;
}

// Parses one operand, its prefix forms included. postfix tells whether a following "++" or "--"
// may be attached here or must be left to the caller.
awk_node *parse_primary_inner(bool no_gt, bool postfix)
{
    token t = take();
    awk_node *n;
    switch (t.type) {
    case t_number:
        n = number_node(t.number);
        break;
    case t_string:
        n = string_node(t.text, t.len);
        break;
    // An operand is due here, so this slash opens a regular expression. "/=" is accepted too,
    // since a pattern such as /=/ is first lexed as the compound assignment.
    case t_div:
    case t_assign:
        if (t.type == t_assign && t.op != '/')
            unexpected(t);
        // Going back to the slash works because take left no lookahead behind. A peek before this
        // point would leave a stale token in the slot.
        P->cursor = t.start;
        lex_regex(&t);
        // Lexing the "/" as an operator had turned newline skipping on. After a finished pattern a
        // newline has to count again, or a rule made of a lone /x/ would run on into the next
        // line.
        P->skip_newlines = false;
        n = new_node(ak_regex, t.line);
        n->pure = 1;
        n->regex = compile_literal(t.text);
        break;
    case t_lparen: {
        if (peek().type == t_rparen)
            awk_syntax_error("Empty sequence");
        awk_node *inner = parse_expr();
        if (peek().type == t_comma) {
            // (a, b) in array, or a grouped print list
            awk_node *list = inner, **tail = &inner->next;
            while (accept(t_comma)) {
                awk_node *more = parse_expr();
                *tail = more;
                tail = &more->next;
            }
            expect(t_rparen);
            n = node2(ak_group, list, nullptr);
            break;
        }
        expect(t_rparen);
        n = node2(ak_group, inner, nullptr);
        break;
    }
    // Without postfix, "$i++" reads as ($i)++: the operand is just i, and the "++" is attached to
    // the field at the end of this call. A sign, "!" or a prefix increment goes through
    // parse_unary, so "$++i" increments i first.
    case t_dollar: {
        token_type next = peek().type;
        awk_node *operand;
        if (next == t_incr || next == t_decr || next == t_minus || next == t_plus || next == t_not)
            operand = parse_unary(no_gt);
        else
            operand = parse_primary(no_gt, false);
        n = node2(ak_field, operand, nullptr);
        n->line = t.line;
        break;
    }
    case t_incr:
    case t_decr: {
        awk_node *target = parse_primary(no_gt);
        if (!is_lvalue(target))
            awk_syntax_error("Unexpected token");
        n = node2(t.type == t_incr ? ak_preinc : ak_predec, target, nullptr);
        break;
    }
    case t_name:
        n = name_node(t, false);
        break;
    case t_arrayname:
        n = name_node(t, true);
        n->b = parse_subscript();
        // name_node left the flag at 0 for an element; now that the subscript is known, the
        // element is as pure as its subscript.
        n->pure = n->b->pure;
        break;
    case t_funcname: {
        n = new_node(ak_call, t.line);
        n->function = function_record(t.text, t.len);
        n->a = parse_arguments(&n->count);
        break;
    }
    // The parenthesis after a builtin may be set off by blanks. Unlike a user function's name, a
    // builtin's name can't be a variable, so there is no concatenation to confuse it with.
    case t_builtin:
        if (peek().type != t_lparen)
            unexpected(peek());
        n = new_node(ak_builtin, t.line);
        n->op = t.op;
        n->a = parse_arguments(&n->count);
        break;
    case t_sprintf:
        n = new_node(ak_sprintf, t.line);
        if (peek().type == t_lparen)
            n->a = parse_arguments(&n->count);
        break;
    case t_getline:
        n = new_node(ak_getline, t.line);
        n->op = awk_getline_plain;
        n->a = parse_getline_target();
        if (peek().type == t_lt) {
            take();
            n->op = awk_getline_file;
            // Takes the file name at the level of concatenation, so 'getline < "a" "b"' reads from
            // "ab". A comparison is left outside: 'getline < "f" > 0' compares the result of the
            // getline with 0.
            n->b = parse_concat_level(true);
        }
        break;
    default:
        unexpected(t);
    }
    // Requires an lvalue, so "1 ++x" leaves the "++" alone, and parse_concat_level joins 1 with
    // the incremented x.
    if (postfix && (peek().type == t_incr || peek().type == t_decr) && is_lvalue(n)) {
        token op = take();
        n = node2(op.type == t_incr ? ak_postinc : ak_postdec, n, nullptr);
    }
    return n;
}

awk_node *parse_primary(bool no_gt, bool postfix)
{
    enter_nesting();
    return leave_nesting(parse_primary_inner(no_gt, postfix));
}

// The exponent goes through parse_unary, which allows 2^-1 and comes back here for a further "^".
// So "2^3^2" groups to the right: 2^(3^2) = 512.
awk_node *parse_power(bool no_gt)
{
    awk_node *base = parse_primary(no_gt);
    if (peek().type == t_pow) {
        take();
        base = node2(ak_arith, base, parse_unary(no_gt), '^');
    }
    return base;
}

// The operand of a sign includes any power, so "-2^2" is -(2^2) = -4. Comparison and matching sit
// further out: "!x ~ y" negates x and then matches.
awk_node *parse_unary(bool no_gt)
{
    enter_nesting();
    token_type type = peek().type;
    if (type == t_not || type == t_minus || type == t_plus) {
        take();
        awk_node *operand = parse_unary(no_gt);
        return leave_nesting(node2(type == t_not ? ak_not : type == t_minus ? ak_neg : ak_plus, operand, nullptr));
    }
    return leave_nesting(parse_power(no_gt));
}

// Looping instead of recursing groups to the left: 12 / 3 * 2 is (12 / 3) * 2 = 8.
awk_node *parse_multiplicative(bool no_gt)
{
    awk_node *left = parse_unary(no_gt);
    for (;;) {
        token_type type = peek().type;
        if (type != t_mul && type != t_div && type != t_mod)
            return left;
        take();
        left = node2(ak_arith, left, parse_unary(no_gt), type == t_mul ? '*' : type == t_div ? '/' : '%');
    }
}

awk_node *parse_additive(bool no_gt)
{
    awk_node *left = parse_multiplicative(no_gt);
    for (;;) {
        token_type type = peek().type;
        if (type != t_plus && type != t_minus)
            return left;
        take();
        left = node2(ak_arith, left, parse_multiplicative(no_gt), type == t_plus ? '+' : '-');
    }
}

// Tokens that can begin the right-hand side of a concatenation. "+" and "-" are missing because
// parse_additive has already taken them as binary operators, and "/" because after an operand it
// means division.
bool starts_concatenation(token_type type)
{
    switch (type) {
    case t_name: case t_arrayname: case t_funcname: case t_builtin: case t_sprintf: case t_number:
    case t_string: case t_lparen: case t_dollar: case t_not: case t_incr: case t_decr:
        return true;
    default:
        return false;
    }
}

// Concatenation has no operator; it happens when another operand follows. Its parts are whole
// sums: "1 + 2 3" joins 3 and 3 into "33", while "a b -1" joins a with (b - 1).
awk_node *parse_concat_level(bool no_gt)
{
    awk_node *left = parse_additive(no_gt);
    while (starts_concatenation(peek().type) && !(P->no_in && peek().type == t_in))
        left = node2(ak_concat, left, parse_additive(no_gt));
    return left;
}

// COMMAND | getline [VAR]: the pipe binds looser than concatenation, tighter than comparison.
awk_node *parse_pipe_level(bool no_gt)
{
    awk_node *left = parse_concat_level(no_gt);
    while (peek().type == t_pipe) {
        // Saved while the "|" is the lookahead, so the cursor already stands behind it. Restoring
        // these values makes the "|" current again, to be found by parse_print.
        const char *save_cursor = P->cursor;
        int save_line = P->line;
        token save = P->tok;
        take();
        if (peek().type != t_getline) {
            // an output pipe of print: hand the "|" back
            P->cursor = save_cursor;
            P->line = save_line;
            P->tok = save;
            P->have_tok = true;
            // Peeking past the pipe changed the flag; true is what lex sets after a "|", so a
            // newline following it is still skipped.
            P->skip_newlines = true;
            return left;
        }
        take();
        awk_node *n = new_node(ak_getline, left->line);
        n->op = awk_getline_command;
        n->b = left;
        n->a = parse_getline_target();
        left = n;
    }
    return left;
}

awk_node *parse_comparison(bool no_gt)
{
    awk_node *left = parse_pipe_level(no_gt);
    for (;;) {
        uint8_t op;
        switch (peek().type) {
        case t_le: op = awk_cmp_le; break;
        case t_lt: op = awk_cmp_lt; break;
        case t_ge: op = awk_cmp_ge; break;
        case t_ne: op = awk_cmp_ne; break;
        case t_eq: op = awk_cmp_eq; break;
        // In a print argument the ">" stays unread, and parse_print takes it as the redirection.
        case t_gt:
            if (no_gt)
                return left;
            op = awk_cmp_gt;
            break;
        default:
            return left;
        }
        take();
        left = node2(ak_compare, left, parse_pipe_level(no_gt), op);
    }
}

awk_node *parse_match_level(bool no_gt)
{
    awk_node *left = parse_comparison(no_gt);
    while (peek().type == t_match || peek().type == t_nomatch) {
        bool negate = take().type == t_nomatch;
        left = node2(ak_match, left, parse_comparison(no_gt), negate ? '!' : '~');
    }
    return left;
}

awk_node *parse_in_level(bool no_gt)
{
    awk_node *left = parse_match_level(no_gt);
    while (!P->no_in && peek().type == t_in) {
        take();
        token t = take();
        if (t.type != t_name)
            unexpected(t);
        awk_node *array = name_node(t, false);
        // A group with more than one member, as in "(i, j) in a", is folded into one subscript in
        // the same way as parse_subscript does it.
        if (left->kind == ak_group && left->a->next) {
            awk_node *joined = left->a;
            // Folding wraps the parts in new nodes and leaves their next links as they are, so the
            // walk can go on from part to part.
            for (awk_node *part = joined->next; part; part = part->next)
                joined = node2(ak_subsep, joined, part);
            left = joined;
        }
        left = node2(ak_in, left, array);
    }
    return left;
}

awk_node *parse_and_level(bool no_gt)
{
    awk_node *left = parse_in_level(no_gt);
    while (accept(t_and))
        left = node2(ak_and, left, parse_in_level(no_gt));
    return left;
}

awk_node *parse_or_level(bool no_gt)
{
    awk_node *left = parse_and_level(no_gt);
    while (accept(t_or))
        left = node2(ak_or, left, parse_and_level(no_gt));
    return left;
}

// Both branches are full expressions, so "a ? b : c ? d : e" groups to the right and a branch may
// contain an assignment.
awk_node *parse_ternary(bool no_gt)
{
    awk_node *cond = parse_or_level(no_gt);
    if (!accept(t_question))
        return cond;
    awk_node *yes = parse_expr(no_gt);
    expect(t_colon);
    awk_node *no = parse_expr(no_gt);
    awk_node *n = node2(ak_cond, cond, yes);
    n->c = no;
    return n;
}

awk_node *parse_expr(bool no_gt)
{
    enter_nesting();
    awk_node *left = parse_ternary(no_gt);
    // When the left side can't be assigned to, the "=" is left in place and the caller rejects it
    // as an unexpected token.
    if (peek().type == t_assign && is_lvalue(left)) {
        token t = take();
        // Recursing for the right side makes "a = b = 3" assign b first, then a.
        awk_node *right = parse_expr(no_gt);
        left = node2(t.op ? ak_compound : ak_assign, left, right, t.op);
    }
    --awk_g->parse_depth;
    return left;
}

// ---- statements

awk_node *parse_statement();

bool at_simple_end()
{
    token_type type = peek().type;
    return type == t_semicolon || type == t_newline || type == t_rbrace || type == t_eof;
}

// Consumes a semicolon or newline but leaves "}" and the end of the text, which belong to the
// enclosing block or to the rule loop.
void end_simple_statement()
{
    token_type type = peek().type;
    if (type == t_semicolon || type == t_newline)
        take();
    else if (type != t_rbrace && type != t_eof)
        unexpected(peek());
}

awk_node *parse_condition()
{
    expect(t_lparen);
    awk_node *cond = parse_expr();
    expect(t_rparen);
    return cond;
}

// Parses up to the closing brace; the opening one has been taken by the caller. If the text ends
// early, parse_statement meets t_eof and reports it. An empty block is a node whose a is null, not
// a null pointer.
awk_node *parse_block_body()
{
    awk_node *first = nullptr, **tail = &first;
    for (;;) {
        while (peek().type == t_newline || peek().type == t_semicolon)
            take();
        if (accept(t_rbrace))
            break;
        awk_node *s = parse_statement();
        if (s) {
            *tail = s;
            tail = &s->next;
        }
    }
    awk_node *block = new_node(ak_s_block);
    block->a = first;
    return block;
}

// Handles print and printf: arguments, then an optional redirection. With no arguments a stays
// null. A parenthesised list such as "print (a, b)" is unwrapped into plain arguments, whereas
// "print (a)(b)" is a concatenation and is left as it is.
awk_node *parse_print(uint8_t kind)
{
    awk_node *n = new_node(kind);
    awk_node *first = nullptr, **tail = &first;
    if (!at_simple_end() && peek().type != t_gt && peek().type != t_append && peek().type != t_pipe) {
        for (;;) {
            awk_node *arg = parse_expr(true);
            *tail = arg;
            tail = &arg->next;
            if (!accept(t_comma))
                break;
        }
    }
    // print (a, b): the group is the argument list
    if (first && !first->next && first->kind == ak_group && first->a->next)
        first = first->a;
    n->a = first;
    token_type type = peek().type;
    if (type == t_gt || type == t_append || type == t_pipe) {
        take();
        n->op = type == t_gt ? awk_out_write : type == t_append ? awk_out_append : awk_out_pipe;
        // The target is read up to concatenation level, so 'print > "out" ".txt"' writes to one
        // file named by both parts.
        n->b = parse_concat_level(true);
    }
    end_simple_statement();
    return n;
}

awk_node *parse_simple_statement()
{
    awk_node *n = new_node(ak_s_expr);
    n->a = parse_expr();
    end_simple_statement();
    return n;
}

// Parses one statement, including its terminator where it needs one. The result is null for a lone
// semicolon, so bodies stored in if and loop nodes may be null.
awk_node *parse_statement()
{
    enter_nesting();
    while (peek().type == t_newline)
        take();
    token t = peek();
    awk_node *n;
    switch (t.type) {
    case t_lbrace:
        take();
        n = parse_block_body();
        break;
    case t_semicolon:
        take();
        n = nullptr;
        break;
    case t_if: {
        take();
        n = new_node(ak_s_if, t.line);
        n->a = parse_condition();
        n->b = parse_statement();
        // The "else" may come after newlines or a semicolon, so these have to be passed before
        // looking for it. If there is none, nothing is lost, as they would only have separated
        // statements. An "else" goes to the nearest "if", because the innermost call sees it
        // first.
        while (peek().type == t_newline || peek().type == t_semicolon)
            take();
        if (accept(t_else))
            n->c = parse_statement();
        break;
    }
    case t_while:
        take();
        n = new_node(ak_s_while, t.line);
        n->a = parse_condition();
        if (peek().type == t_semicolon) {
            take();
            n->b = nullptr;
        } else {
            // "break" and "continue" are refused while loop_depth is 0, so the body has to be
            // parsed with the count raised.
            awk_g->loop_depth++;
            n->b = parse_statement();
            awk_g->loop_depth--;
        }
        break;
    case t_do:
        take();
        n = new_node(ak_s_do, t.line);
        awk_g->loop_depth++;
        n->b = parse_statement();
        awk_g->loop_depth--;
        while (peek().type == t_newline || peek().type == t_semicolon)
            take();
        expect(t_while);
        n->a = parse_condition();
        end_simple_statement();
        break;
    case t_for: {
        take();
        expect(t_lparen);
        // for (name in array)
        const char *save_cursor = P->cursor;
        // Recognising "for (name in array)" takes several tokens, more than the single lookahead.
        // The state behind the "(" is kept, the tokens are tried, and everything is rewound if the
        // pattern doesn't fit.
        int save_line = P->line;
        bool save_skip = P->skip_newlines;
        token first = take();
        if (first.type == t_name && peek().type == t_in) {
            take();
            token array = take();
            if (array.type == t_name && peek().type == t_rparen) {
                take();
                n = new_node(ak_s_forin, t.line);
                n->a = name_node(first, false);
                n->b = name_node(array, false);
                awk_g->loop_depth++;
                n->c = parse_statement();
                awk_g->loop_depth--;
                break;
            }
        }
        P->cursor = save_cursor;
        P->line = save_line;
        P->skip_newlines = save_skip;
        // Drops the token read during the attempt, so that lexing starts again right behind the
        // "(". Text copied for the abandoned tokens stays in the arena until it is released.
        P->have_tok = false;
        n = new_node(ak_s_for, t.line);
        if (peek().type != t_semicolon)
            n->a = parse_expr();
        expect(t_semicolon);
        while (peek().type == t_newline)
            take();
        if (peek().type != t_semicolon)
            n->b = parse_expr();
        expect(t_semicolon);
        while (peek().type == t_newline)
            take();
        if (peek().type != t_rparen)
            n->c = parse_expr();
        expect(t_rparen);
        if (peek().type == t_semicolon) {
            take();
        } else {
            awk_g->loop_depth++;
            n->d = parse_statement();
            awk_g->loop_depth--;
        }
        break;
    }
    case t_print:
    case t_printf:
        take();
        n = parse_print(t.type == t_print ? ak_s_print : ak_s_printf);
        // parse_print makes its node after the keyword has been taken; the keyword's own line is
        // set here.
        n->line = t.line;
        break;
    case t_break:
    case t_continue:
        take();
        if (!awk_g->loop_depth)
            unexpected(t);
        n = new_node(t.type == t_break ? ak_s_break : ak_s_continue, t.line);
        end_simple_statement();
        break;
    case t_next:
    case t_nextfile:
        take();
        n = new_node(t.type == t_next ? ak_s_next : ak_s_nextfile, t.line);
        end_simple_statement();
        break;
    case t_exit:
    case t_return:
        take();
        if (t.type == t_return && !awk_g->in_function)
            unexpected(t);
        n = new_node(t.type == t_exit ? ak_s_exit : ak_s_return, t.line);
        if (!at_simple_end())
            n->a = parse_expr();
        end_simple_statement();
        break;
    case t_delete: {
        take();
        token name = take();
        if (name.type == t_arrayname) {
            n = new_node(ak_s_delete, t.line);
            // Names the array itself, not an element, and keeps the subscript apart in b.
            n->a = name_node(name, false);
            n->b = parse_subscript();
        } else if (name.type == t_name) {
            n = new_node(ak_s_delete_all, t.line);
            n->a = name_node(name, false);
        } else {
            awk_syntax_error("Not an array");
        }
        end_simple_statement();
        break;
    }
    case t_rbrace:
    case t_eof:
        unexpected(t);
    default:
        n = parse_simple_statement();
    }
    --awk_g->parse_depth;
    return n;
}

// Appends a rule to one of the three lists. tail points at the list's end pointer, which in turn
// points at the null link to fill; moving it on keeps the rules in source order, also across
// several program texts.
void add_rule(awk_rule ***tail, awk_node *pattern, awk_node *pattern_end, awk_node *action)
{
    auto *rule = static_cast<awk_rule *>(arena_alloc(sizeof(awk_rule)));
    rule->pattern = pattern;
    rule->pattern_end = pattern_end;
    rule->action = action;
    **tail = rule;
    *tail = &rule->next;
}

// Parses a definition from the name on. The record may already exist from awk_declare_functions or
// from an earlier call, and it is filled in place so that those calls see the body.
void parse_function()
{
    token name = take();
    if (name.type != t_funcname && name.type != t_name)
        unexpected(name);
    awk_function *f = function_record(name.text, name.len);
    expect(t_lparen);
    awk_hash_clear(awk_g->params);
    int count = 0;
    if (!accept(t_rparen)) {
        for (;;) {
            while (peek().type == t_newline)
                take();
            token param = take();
            if (param.type != t_name)
                unexpected(param);
            awk_hash_item *p = awk_hash_find_or_insert(awk_g->params, param.text, param.len);
            // Stores the parameter's position for name_node: in f(a, b), a gets 0 and b gets 1,
            // and param_count becomes 2.
            p->value.number = count++;
            if (accept(t_rparen))
                break;
            expect(t_comma);
        }
    }
    while (peek().type == t_newline)
        take();
    if (peek().type != t_lbrace)
        unexpected(peek());
    // Set only around the body: it makes name_node consult the parameters and lets "return"
    // through.
    awk_g->in_function = true;
    f->param_count = count;
    f->defined = true;
    f->body = parse_statement();
    awk_g->in_function = false;
    awk_hash_clear(awk_g->params);
}

}  // namespace

void awk_stack_exhausted(const char *message)
{
    awk_syntax_error(message);
}

void awk_syntax_error(const char *message)
{
    fatal_error("%s:%i: %s", awk_g->source, awk_g->line, message);
}

// Reports an error at a node's place in the program. The node's line and source replace the
// lexer's, which have long moved on or belong to another program text. Without a node the last
// known position is used.
void awk_error_at(const awk_node *node, const char *message)
{
    if (node) {
        awk_g->line = node->line;
        awk_g->source = node->source;
    }
    awk_syntax_error(message);
}

// Finds the names the program text defines as functions before it is parsed, so that a call
// written before its definition is known. Strings and comments are passed over; a hit inside a
// regular expression only keeps that name a call.
void awk_declare_functions(const char *text)
{
    for (const char *c = text; *c;) {
        if (*c == '#') {
            c += strcspn(c, "\n");
        } else if (*c == '"') {
            // A backslash takes the next character with it, so an escaped quote doesn't end the
            // string.
            for (c++; *c && *c != '"' && *c != '\n'; c++)
                if (*c == '\\' && c[1])
                    c++;
            if (*c == '"')
                c++;
        } else if (is_word_char(*c)) {
            // Takes the whole word before comparing, so "myfunc" or "func2" isn't mistaken for the
            // keyword.
            const char *word = c;
            while (is_word_char(*c))
                c++;
            size_t len = static_cast<size_t>(c - word);
            if ((len == 4 && memcmp(word, "func", 4) == 0) || (len == 8 && memcmp(word, "function", 8) == 0)) {
                const char *name = c + strspn(c, " \t");
                const char *end = name;
                while (is_word_char(*end))
                    end++;
                // The scan doesn't jump over the name; the next round passes it as an ordinary
                // word.
                if (end > name && !isdigit(static_cast<unsigned char>(*name)))
                    function_record(name, static_cast<size_t>(end - name));
            }
        } else {
            c++;
        }
    }
}

// Parses one program text and adds its rules to the three lists. Position and nesting state start
// afresh, but constants, regexes, variables, functions and the arena are kept, so several texts
// can build up one program.
void awk_parse_program(const char *source_name, const char *text)
{
    // Has to come before the first token is read: lex consults the function table to tell "f (x)"
    // as a call from a concatenation.
    awk_declare_functions(text);
    awk_state *g = awk_g;
    g->source = arena_text(source_name, strlen(source_name));
    g->parse_depth = 0;
    g->in_function = false;
    g->loop_depth = 0;
    P->cursor = text;
    P->line = 1;
    P->have_tok = false;
    P->skip_newlines = false;
    P->no_in = false;
    for (;;) {
        token t = peek();
        switch (t.type) {
        case t_eof:
            return;
        case t_newline:
        case t_semicolon:
            take();
            break;
        case t_begin:
        case t_end: {
            take();
            while (peek().type == t_newline)
                take();
            if (peek().type != t_lbrace)
                unexpected(peek());
            awk_node *action = parse_statement();
            add_rule(t.type == t_begin ? &g->begin_tail : &g->end_tail, nullptr, nullptr, action);
            break;
        }
        case t_function:
            take();
            parse_function();
            break;
        // A rule without a pattern; the brace stays in place because parse_statement expects to
        // take it itself.
        case t_lbrace:
            add_rule(&g->main_tail, nullptr, nullptr, parse_statement());
            break;
        default: {
            awk_node *pattern = parse_expr();
            awk_node *pattern_end = nullptr;
            if (accept(t_comma)) {
                while (peek().type == t_newline)
                    take();
                pattern_end = parse_expr();
            }
            // A pattern standing alone leaves the action null, which keeps it apart from "{}",
            // whose action is an empty block. The "{" must be on the pattern's line, since a
            // newline ends the rule.
            awk_node *action = nullptr;
            if (peek().type == t_lbrace)
                action = parse_statement();
            else
                end_simple_statement();
            add_rule(&g->main_tail, pattern, pattern_end, action);
        }
        }
    }
}

// Frees the program and the run-time state together. A second call does nothing, because awk_g is
// null by then.
void awk_release_program()
{
    awk_state *g = awk_g;
    if (!g)
        return;
    for (size_t i = 0; i < g->regex_count; i++) {
        // This releases what the regex holds; the struct itself came from zalloc_or_die and needs
        // its own free.
        awk_regex_free(g->regexes[i]);
        free(g->regexes[i]);
    }
    free(g->regexes);
    for (constant_link *c = P->constants, *next; c; c = next) {
        next = c->next;
        awk_value_release(&c->value);
        free(c);
    }
    // The parser object is static and survives, so a stale head here would be walked again by the
    // next release.
    P->constants = nullptr;
    // From here on the syntax tree, the rules and the function records are gone, so the code below
    // must not follow item->function.
    for (auto *chunk = static_cast<arena_chunk *>(g->arena), *next = chunk; chunk; chunk = next) {
        next = chunk->next;
        free(chunk);
    }
    awk_hash_item *item;
    // The streams and their buffers are separate allocations, and they have to go while the table
    // can still lead to them.
    for (unsigned i = 0; i < g->streams->buckets; i++)
        for (item = g->streams->bucket[i]; item; item = item->next) {
            if (item->stream)
                free(item->stream->buf);
            free(item->stream);
        }
    awk_hash_free(g->streams);
    awk_hash_free(g->functions);
    awk_hash_free(g->params);
    awk_hash_free(g->variables);
    free(g->scratch_splitter.source);
    free(g->split_text.data);
    for (awk_splitter *s : {&g->fs_splitter, &g->rs_splitter, &g->scratch_splitter})
        if (s->regex) {
            awk_regex_free(s->regex);
            free(s->regex);
        }
    // Runs to the capacity and not to the current number of fields, since slots used by an
    // earlier, longer record may still own a buffer.
    for (size_t i = 0; i < g->field_capacity; i++)
        free(g->fields[i].buf);
    free(g->fields);
    free(g->field_text.data);
    free(g->field_ends);
    free(g);
    // Both pointers are cleared so that nothing can reach the freed state through them.
    applet_state_ptr = nullptr;
    awk_g = nullptr;
}
