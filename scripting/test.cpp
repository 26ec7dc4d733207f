// test, [ and [[: evaluate a condition given as separate words; the answer is the status.
//
// The shell runs applet_test inside its own process, so it returns instead of exiting,
// keeps everything in one record that is freed on every path, and restores the record
// pointer it found.
//
// Errors long-jump to the record's return point. Rule for this file: no frame between
// the setjmp in applet_test and a longjmp owns anything with a destructor (no
// std::string, std::vector or similar) - every helper here is plain C.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/strings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace {

enum operator_class : uint8_t {
    class_unary,
    class_binary,
    class_negation,
    class_and_or,
    class_paren,
    class_none = 0xff,  // operands and the end token match no class
};

// The packed list and the table below are in the same order: the index is the token.
constexpr char test_operator_words[] =
    "-r\0-w\0-x\0-e\0-f\0-d\0-c\0-b\0-p\0-u\0-g\0-k\0-s\0-t\0-z\0-n\0-h\0-O\0-G\0-L\0-S\0"
    "=\0==\0!=\0<\0>\0-eq\0-ne\0-ge\0-gt\0-le\0-lt\0-nt\0-ot\0-ef\0"
    "!\0-a\0-o\0(\0)\0";

enum test_token : uint8_t {
    tok_r, tok_w, tok_x, tok_e, tok_f, tok_d, tok_c, tok_b, tok_p, tok_u, tok_g, tok_k,
    tok_s, tok_t, tok_z, tok_n, tok_h, tok_O, tok_G, tok_L, tok_S,
    tok_str_eq, tok_str_eq2, tok_str_ne, tok_str_lt, tok_str_gt,
    tok_eq, tok_ne, tok_ge, tok_gt, tok_le, tok_lt, tok_nt, tok_ot, tok_ef,
    tok_not, tok_and, tok_or, tok_lparen, tok_rparen,
    tok_operand, tok_end,
};

struct test_operator {
    uint8_t token;
    uint8_t op_class;
};

constexpr test_operator make_op(test_token token)
{
    uint8_t c = token <= tok_S ? class_unary
              : token <= tok_ef ? class_binary
              : token == tok_not ? class_negation
              : token <= tok_or ? class_and_or
                                : class_paren;
    return {token, c};
}

constexpr test_operator test_operator_table[] = {
    make_op(tok_r), make_op(tok_w), make_op(tok_x), make_op(tok_e), make_op(tok_f),
    make_op(tok_d), make_op(tok_c), make_op(tok_b), make_op(tok_p), make_op(tok_u),
    make_op(tok_g), make_op(tok_k), make_op(tok_s), make_op(tok_t), make_op(tok_z),
    make_op(tok_n), make_op(tok_h), make_op(tok_O), make_op(tok_G), make_op(tok_L),
    make_op(tok_S), make_op(tok_str_eq), make_op(tok_str_eq2), make_op(tok_str_ne),
    make_op(tok_str_lt), make_op(tok_str_gt), make_op(tok_eq), make_op(tok_ne),
    make_op(tok_ge), make_op(tok_gt), make_op(tok_le), make_op(tok_lt), make_op(tok_nt),
    make_op(tok_ot), make_op(tok_ef), make_op(tok_not), make_op(tok_and), make_op(tok_or),
    make_op(tok_lparen), make_op(tok_rparen),
};
static_assert(sizeof(test_operator_table) / sizeof(test_operator_table[0]) == 40);

constexpr test_operator operand_placeholder = {tok_operand, class_none};

}  // namespace

struct test_state {
    char **cursor;
    const test_operator *current;
    gid_t *groups;       // supplementary groups, fetched on first need
    int group_count;
    jmp_buf error_return;
    char **end;          // the expression ends here (before a closing bracket)
    int depth;           // open parentheses being evaluated
};

test_state *test_state_ptr;

namespace {

[[noreturn]] void test_error(const char *word, const char *message)
{
    if (word && *word)
        report_error("%s: %s", word, message);
    else
        report_error("%s", message);
    longjmp(test_state_ptr->error_return, 2);
}

// Every operator is one to three bytes: packed into a number, the list is a table of numbers.
constexpr uint32_t pack_word(const char *word)
{
    uint32_t packed = 0;
    for (int i = 0; i < 4 && word[i]; i++)
        packed |= static_cast<uint32_t>(static_cast<unsigned char>(word[i])) << (8 * i);
    return packed;
}

struct packed_operators {
    uint32_t words[40] = {};
    constexpr packed_operators()
    {
        const char *p = test_operator_words;
        for (uint32_t &w : words) {
            w = pack_word(p);
            while (*p)
                p++;
            p++;
        }
    }
};
constexpr packed_operators operator_numbers;

int operator_index(const char *word)
{
    if (!word[0] || (word[1] && word[2] && word[3]))
        return -1;
    uint32_t packed = pack_word(word);
    for (int i = 0; i < 40; i++)
        if (operator_numbers.words[i] == packed)
            return i;
    return -1;
}

int look_up_word()
{
    test_state *st = test_state_ptr;
    if (st->cursor >= st->end) {
        st->current = &operand_placeholder;
        return tok_end;
    }
    int index = operator_index(*st->cursor);
    if (index < 0) {
        st->current = &operand_placeholder;
        return tok_operand;
    }
    st->current = &test_operator_table[index];
    return st->current->token;
}

int next_word()
{
    test_state_ptr->cursor++;
    return look_up_word();
}

void step_back()
{
    test_state_ptr->cursor--;
    look_up_word();
}

// The class of the word n places after the cursor, class_none when absent or an operand.
int class_ahead(int n)
{
    test_state *st = test_state_ptr;
    if (st->end - st->cursor <= n)
        return class_none;
    int index = operator_index(st->cursor[n]);
    return index < 0 ? int(class_none) : test_operator_table[index].op_class;
}

bool word_ahead(int n)
{
    return test_state_ptr->end - test_state_ptr->cursor > n;
}

int64_t test_number(const char *text)
{
    char *end;
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (errno)
        test_error(text, "out of range");
    if (end == text)
        test_error(text, "bad number");
    while (*end == ' ' || (*end >= '\t' && *end <= '\r'))
        end++;
    if (*end)
        test_error(text, "bad number");
    return value;
}

bool in_supplementary_groups(gid_t gid)
{
    test_state *st = test_state_ptr;
    if (!st->groups) {
        int room = 32;
        st->groups = static_cast<gid_t *>(malloc_or_die(room * sizeof(gid_t)));
        int n;
        while ((n = getgroups(room, st->groups)) < 0 && errno == EINVAL) {
            room = getgroups(0, nullptr);
            if (room <= 0)
                break;
            st->groups = static_cast<gid_t *>(realloc_or_die(st->groups, room * sizeof(gid_t)));
        }
        st->group_count = n > 0 ? n : 0;
    }
    for (int i = 0; i < st->group_count; i++)
        if (st->groups[i] == gid)
            return true;
    return false;
}

// Answers for the effective ids, which access(2) does not.
bool test_access(const struct stat &st, unsigned wanted)
{
    uid_t euid = geteuid();
    if (euid == 0) {
        if (wanted != 1)
            return true;
        return (st.st_mode & 0111) != 0;
    }
    if (st.st_uid == euid)
        wanted <<= 6;
    else if (st.st_gid == getegid() || st.st_gid == getgid() || in_supplementary_groups(st.st_gid))
        wanted <<= 3;
    return (st.st_mode & wanted) != 0;
}

bool unary_test(int token, const char *operand)
{
    switch (token) {
    case tok_z:
        return operand[0] == '\0';
    case tok_n:
        return operand[0] != '\0';
    case tok_t:
        return isatty(static_cast<int>(test_number(operand)));
    default:
        break;
    }
    struct stat st;
    if (token == tok_h || token == tok_L)
        return lstat(operand, &st) == 0 && S_ISLNK(st.st_mode);
    if (stat(operand, &st) != 0)
        return false;
    switch (token) {
    case tok_r: return test_access(st, 4);
    case tok_w: return test_access(st, 2);
    case tok_x: return test_access(st, 1);
    case tok_e: return true;
    case tok_f: return S_ISREG(st.st_mode);
    case tok_d: return S_ISDIR(st.st_mode);
    case tok_c: return S_ISCHR(st.st_mode);
    case tok_b: return S_ISBLK(st.st_mode);
    case tok_p: return S_ISFIFO(st.st_mode);
    case tok_u: return (st.st_mode & 04000) != 0;
    case tok_g: return (st.st_mode & 02000) != 0;
    case tok_k: return (st.st_mode & 01000) != 0;
    case tok_s: return st.st_size > 0;
    case tok_O: return st.st_uid == geteuid();
    case tok_G: return st.st_gid == getegid();
    case tok_S: return S_ISSOCK(st.st_mode);
    default: return false;
    }
}

// Cursor on the left operand; leaves it on the right one.
bool binary_test()
{
    test_state *st = test_state_ptr;
    const char *left = *st->cursor;
    next_word();
    int op = st->current->token;
    const char *op_word = *st->cursor;
    if (next_word() == tok_end)
        test_error(op_word, "argument expected");
    const char *right = *st->cursor;
    switch (op) {
    case tok_str_eq:
    case tok_str_eq2: return strcmp(left, right) == 0;
    case tok_str_ne: return strcmp(left, right) != 0;
    case tok_str_lt: return strcmp(left, right) < 0;
    case tok_str_gt: return strcmp(left, right) > 0;
    default: break;
    }
    if (op >= tok_eq && op <= tok_lt) {
        int64_t a = test_number(left);
        int64_t b = test_number(right);
        switch (op) {
        case tok_eq: return a == b;
        case tok_ne: return a != b;
        case tok_ge: return a >= b;
        case tok_gt: return a > b;
        case tok_le: return a <= b;
        default: return a < b;
        }
    }
    struct stat sa, sb;
    if (stat(left, &sa) != 0 || stat(right, &sb) != 0)
        return false;
    if (op == tok_nt)
        return sa.st_mtime > sb.st_mtime;
    if (op == tok_ot)
        return sa.st_mtime < sb.st_mtime;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool or_expression(int token);

// The shell's stack is at stake: a long argument list must not overflow it.
constexpr int max_paren_depth = 1000;

bool primary_after_negations(int token);

bool primary(int token)
{
    // A run of "!" is counted rather than recursed into.
    bool negate = false;
    while (token == tok_not) {
        int next = next_word();
        if (next == tok_end) {
            step_back();
            return !negate;  // a lone "!" is a non-empty string
        }
        negate = !negate;
        token = next;
    }
    return primary_after_negations(token) != negate;
}

bool primary_after_negations(int token)
{
    test_state *st = test_state_ptr;
    if (token == tok_end)
        test_error(nullptr, "argument expected");
    if (token == tok_lparen) {
        if (++st->depth > max_paren_depth)
            test_error(nullptr, "expression too deeply nested");
        bool result = or_expression(next_word());
        if (next_word() != tok_rparen)
            test_error(nullptr, "closing paren expected");
        st->depth--;
        return result;
    }
    // Three words with a binary operator in the middle compare, whatever the first is.
    if (word_ahead(2) && class_ahead(1) == class_binary)
        return binary_test();
    if (st->current->op_class == class_unary) {
        if (!word_ahead(1))
            return true;  // the operator alone is a non-empty string
        next_word();
        return unary_test(token, *st->cursor);
    }
    if (class_ahead(1) == class_binary)
        return binary_test();  // fails: the operator has no right operand
    return (*st->cursor)[0] != '\0';
}

// -a and -o group to the right, but every operand is evaluated in order either way, so a
// loop gives the same answers and errors without a stack frame per operand.
bool and_expression(int token)
{
    bool result = primary(token);
    while (next_word() == tok_and) {
        bool right = primary(next_word());
        result = result && right;
    }
    step_back();
    return result;
}

// The right side is always evaluated, so its errors show even when the left side decides.
bool or_expression(int token)
{
    bool result = and_expression(token);
    while (next_word() == tok_or) {
        bool right = and_expression(next_word());
        result = result || right;
    }
    step_back();
    return result;
}

int evaluate(char **first)
{
    test_state *st = test_state_ptr;
    if (first >= st->end)
        return 1;
    st->cursor = first;
    int status = or_expression(look_up_word()) ? 0 : 1;
    if (st->cursor + 1 < st->end) {
        report_error("%s: unknown operand", st->cursor[1]);
        status = 2;
    }
    return status;
}

// The expression ends at `end` rather than at a NULL put into argv, so that the shell's
// vector stays as it was.
int run_test(char **first, char **end)
{
    test_state *outer = test_state_ptr;
    test_state *st = static_cast<test_state *>(zalloc_or_die(sizeof(test_state)));
    st->end = end;
    test_state_ptr = st;
    int status;
    if (setjmp(st->error_return) == 0)
        status = evaluate(first);
    else
        status = 2;
    free(st->groups);
    free(st);
    test_state_ptr = outer;
    return status;
}

}  // namespace

int applet_test(int argc, char **argv)
{
    if (argc < 1)
        return 1;
    char **end = argv + argc;
    const char *name = path_last_component(argv[0]);
    if (name[0] == '[') {
        const char *closing = strcmp(name, "[") == 0 ? "]" : "]]";
        if (strcmp(end[-1], closing) != 0) {
            report_error("missing %s", closing);
            return 2;
        }
        end--;
    }
    return run_test(argv + 1, end);
}
