// awk's private interface: values, tables, records and fields, the parsed program, and the
// entry points that the lexer/parser, the evaluator and the builtins share.
//
// Fatal errors: in the applet they exit the process; the fuzz targets return through
// fatal_jump_buffer. Everything that a jump may cross is plain C data (no destructors);
// what it leaves allocated is released by awk_release_program / process exit.
#pragma once
#include <regex.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

enum : uint32_t {
    awk_f_number = 0x0001,
    awk_f_array = 0x0002,
    awk_f_cached = 0x0100,
    awk_f_input = 0x0200,
    awk_f_special = 0x0400,
    awk_f_walking = 0x0800,
    awk_f_field_text = 0x1000,
    awk_f_alias = 0x2000,
    awk_f_set = 0x4000,
    awk_f_surviving = 0x6C02,
};

struct awk_hash_table;

struct awk_value {
    uint32_t flags;
    uint32_t convfmt_generation;  // of the cached text of a number
    double number;
    char *text;                   // nullptr reads as ""; points into buf or the field buffer
    size_t len;
    char *buf;                    // owned storage, kept for reuse
    size_t cap;
    void *ptr;                    // array table or aliased value
};

struct awk_function;
struct awk_stream;

struct awk_hash_item {
    awk_hash_item *next;
    uint32_t hash;
    union {
        awk_value value;
        awk_function *function;
        awk_stream *stream;
    };
    size_t name_len;
    char name[1];
};

struct awk_hash_table {
    unsigned count;
    unsigned buckets;
    unsigned growth_steps;
    size_t name_total;
    bool holds_other;  // payload is a function or stream pointer, not a value
    awk_hash_item **bucket;
    // Lookups go through an open-addressed index; the buckets keep the iteration order.
    struct slot {
        uint32_t hash;
        awk_hash_item *item;
    } *index;
    unsigned index_shift;   // 32 - log2(index size)
    unsigned index_used;
    unsigned split_count;   // == count while the keys are exactly "1".."count" from split()
    awk_hash_item **split_items;  // then the items of keys 1..split_count, in order
    size_t split_items_cap;
};

uint32_t awk_name_hash(const char *name, size_t len);
awk_hash_table *awk_hash_create();
awk_hash_item *awk_hash_lookup(awk_hash_table *table, const char *name, size_t len);
awk_hash_item *awk_hash_find_or_insert(awk_hash_table *table, const char *name, size_t len);
void awk_hash_remove(awk_hash_table *table, const char *name, size_t len);
void awk_hash_clear(awk_hash_table *table);
void awk_hash_free(awk_hash_table *table);

// A growable byte buffer; text stays NUL-terminated.
struct awk_buffer {
    char *data;
    size_t len;
    size_t cap;
};
void awk_buffer_reserve(awk_buffer *b, size_t extra);
inline void awk_buffer_append(awk_buffer *b, const char *text, size_t n)
{
    if (b->len + n + 1 >= b->cap)
        awk_buffer_reserve(b, n);
    memcpy(b->data + b->len, text, n);
    b->len += n;
    b->data[b->len] = 0;
}
inline void awk_buffer_putc(awk_buffer *b, char c)
{
    if (b->len + 2 > b->cap)
        awk_buffer_reserve(b, 1);
    b->data[b->len++] = c;
    b->data[b->len] = 0;
}

// One ERE compiled both ways; an ERE of plain ASCII characters is also kept as the string it
// matches, found without the C library's matcher while case counts.
struct byte_matcher;
struct awk_regex {
    regex_t exact;
    regex_t icase;
    byte_matcher *decide[2];  // exact, icase: whether a text matches, without regexec (or NULL)
    uint8_t literal_len;  // 0: not such a string
    char literal[31];
};
// After regcomp with REG_EXTENDED (extended false: as a basic pattern, which gets no matcher).
void awk_regex_note_literal(awk_regex *regex, const char *text, size_t len, bool extended = true);
void awk_regex_free(awk_regex *regex);

struct awk_splitter {
    int kind;            // 0 none, 1 one character, 2 every character, 3 blanks, 4 pattern
    unsigned char ch;
    awk_regex *regex;
    char *source;        // split's separator text it was made from (owned), or nullptr
    size_t source_len;
};

struct awk_stream {
    FILE *file;
    int fd;
    bool pipe;
    bool eof;
    bool read_error;
    char *buf;
    size_t start;        // offset of the unread data
    size_t len;          // length of the unread data
    size_t cap;
    size_t scanned;      // unread bytes already searched for the end of the record
    size_t nul_at;       // offset in buf of the next NUL (or the end of the data when it was
                         // searched); stale once below start
};

enum awk_node_kind : uint8_t {
    // expressions
    ak_const, ak_var, ak_var_nf, ak_param, ak_elem, ak_param_elem, ak_field, ak_regex,
    ak_assign, ak_compound, ak_cond, ak_and, ak_or, ak_not, ak_neg, ak_plus,
    ak_preinc, ak_predec, ak_postinc, ak_postdec, ak_arith, ak_compare, ak_match, ak_concat,
    ak_in, ak_subsep, ak_call, ak_builtin, ak_getline, ak_sprintf, ak_group,
    // statements
    ak_s_expr, ak_s_print, ak_s_printf, ak_s_if, ak_s_while, ak_s_do, ak_s_for, ak_s_forin,
    ak_s_block, ak_s_break, ak_s_continue, ak_s_next, ak_s_nextfile, ak_s_exit, ak_s_return,
    ak_s_delete, ak_s_delete_all,
};

enum : uint8_t { awk_getline_plain, awk_getline_file, awk_getline_command };
enum : uint8_t { awk_out_none, awk_out_write, awk_out_append, awk_out_pipe };
enum : uint8_t { awk_cmp_le, awk_cmp_gt, awk_cmp_lt, awk_cmp_ge, awk_cmp_ne, awk_cmp_eq };

struct awk_node {
    uint8_t kind;
    uint8_t op;          // operator character, comparison, builtin number, redirection
    uint8_t pure;        // evaluating it changes nothing that an operand may point into
    uint16_t count;      // number of arguments of a call or builtin
    int line;
    const char *source;
    awk_node *a, *b, *c, *d;
    awk_node *next;      // next argument or statement
    union {
        awk_value *value;
        int index;
        awk_function *function;
        awk_regex *regex;
    };
};

struct awk_function {
    awk_node *body;      // a block statement
    int param_count;
    bool defined;
    const char *name;
};

struct awk_rule {
    awk_node *pattern;
    awk_node *pattern_end;   // range end, or nullptr
    awk_node *action;        // nullptr: print $0
    bool active;
    awk_rule *next;
};

enum awk_builtin_id : uint8_t {
    ab_atan2, ab_index, ab_match, ab_split, ab_substr, ab_strftime, ab_mktime, ab_tolower,
    ab_toupper, ab_gensub, ab_gsub, ab_sub, ab_and, ab_compl, ab_lshift, ab_or, ab_rshift, ab_xor,
    // simple builtins
    ab_int, ab_rand, ab_srand, ab_systime, ab_length, ab_system, ab_fflush, ab_close,
    ab_cos, ab_exp, ab_log, ab_sin, ab_sqrt,
};

struct awk_state {
    awk_rule *begin_rules, *main_rules, *end_rules;
    awk_rule **begin_tail, **main_tail, **end_tail;
    awk_hash_table *variables;
    awk_hash_table *functions;
    awk_hash_table *streams;
    awk_hash_table *params;      // of the function being parsed
    awk_stream *main_input;
    bool main_input_started;
    const char *source;          // program source name for diagnostics
    int line;
    // fields
    awk_value *fields;           // field 1 first
    size_t field_count;
    size_t field_capacity;
    awk_buffer field_text;
    size_t *field_ends;          // offsets of the terminators that the last split wrote
    size_t field_ends_cap;
    bool record_split;
    // special variables
    awk_value *v_convfmt, *v_ofmt, *v_fs, *v_ofs, *v_ors, *v_rs, *v_rt, *v_filename, *v_subsep,
        *v_record, *v_argind, *v_argc, *v_argv, *v_errno, *v_fnr, *v_nr, *v_nf, *v_ignorecase,
        *v_environ;
    uint32_t convfmt_generation;
    awk_splitter fs_splitter, rs_splitter, scratch_splitter;
    awk_buffer split_text;       // the fields of split(), one after another
    bool ignore_case;
    bool paragraph_mode;
    bool exiting;
    uint32_t seed;
    // function calls
    awk_value *frame;            // parameters of the running call
    int call_depth;
    char *stack_base;
    size_t stack_limit;
    awk_value *return_target;
    bool pending_next;           // next or nextfile ran inside a function call
    bool next_file;
    // parser
    const char *text;            // program text and cursor
    const char *cursor;
    int parse_depth;
    bool in_function;
    int loop_depth;
    char conversion[241];
    void *arena;                 // parse-time allocations
    awk_regex **regexes;         // compiled literals, for release
    size_t regex_count;
};

extern awk_state *awk_g;

// values (awk_data.cpp)
void awk_value_clear(awk_value *v);
void awk_value_release(awk_value *v);
void awk_value_set_text(awk_value *v, const char *text, size_t len);
// awk_value_set_text of the buffer's text without a copy: the value takes the buffer's storage
// and leaves the buffer its own old storage, empty.
void awk_value_take_buffer(awk_value *v, awk_buffer *b);
void awk_value_set_input_text(awk_value *v, const char *text, size_t len);
void awk_special_variable_changed(awk_value *v);
inline void awk_value_set_number(awk_value *v, double number)
{
    v->flags = (v->flags & awk_f_surviving) | awk_f_set | awk_f_number;
    v->text = nullptr;
    v->len = 0;
    v->number = number;
    if (v->flags & awk_f_special)
        awk_special_variable_changed(v);
}
void awk_value_copy(awk_value *target, const awk_value *source);
double awk_value_convert_number(awk_value *v);
const char *awk_value_convert_string(awk_value *v);
// Called on every operand: the common case, a value already in the form asked for, inline.
inline double awk_value_number(awk_value *v)
{
    return (v->flags & (awk_f_number | awk_f_cached)) ? v->number : awk_value_convert_number(v);
}
inline const char *awk_value_string(awk_value *v)
{
    if (v->flags & awk_f_number)
        return awk_value_convert_string(v);
    return v->text ? v->text : "";
}
inline size_t awk_value_length(awk_value *v)
{
    awk_value_string(v);
    return v->len;
}
bool awk_is_numeric(awk_value *v);
bool awk_value_true(awk_value *v);
uint32_t awk_value_uint(awk_value *v);
int64_t awk_to_int64(double number);
size_t awk_int_to_text(char *buf, int64_t value);  // buf of 24 bytes, terminated
double awk_text_to_number(const char *text, const char **end);
size_t awk_number_to_text(awk_buffer *out, const char *format, double number, bool integer_rule);
awk_hash_table *awk_value_as_array(awk_value *v);
awk_value *awk_global(const char *name);
void awk_set_special_text(awk_value *v, const char *text);
void awk_set_errno(int error);

// records and fields
void awk_make_splitter(const char *text, size_t len, awk_splitter *splitter);
// Fields go to out one after another, each NUL-terminated; awk_g->field_ends holds where each ends.
size_t awk_split_text(const char *text, size_t len, awk_splitter *splitter, awk_buffer *out);
void awk_split_record();
void awk_resize_fields(size_t n);
awk_value *awk_field_for_read(int64_t n);
awk_value *awk_field_for_write(int64_t n);
int awk_read_record(awk_stream *stream, awk_value *target);
awk_stream *awk_advance_input_file();
bool awk_assign_operand(const char *text);
void awk_decode_escapes(const char *text, awk_buffer *out);
void awk_state_init(char **envp);
bool awk_regex_search(awk_regex *regex, const char *text, size_t len, regmatch_t *match, int nmatch, int flags);

// lexer and parser (awk_parse.cpp)
[[noreturn]] void awk_syntax_error(const char *message);
[[noreturn]] void awk_error_at(const awk_node *node, const char *message);
void awk_declare_functions(const char *text);
void awk_parse_program(const char *source_name, const char *text);
void awk_release_program();
[[noreturn]] void awk_stack_exhausted(const char *message);
// Called on every step of the parser and the evaluator: a compare against the stack budget.
inline void awk_check_stack(const char *message)
{
    char here;
    uintptr_t base = reinterpret_cast<uintptr_t>(awk_g->stack_base);
    if (base && base - reinterpret_cast<uintptr_t>(&here) > awk_g->stack_limit)
        awk_stack_exhausted(message);
}

// evaluator (awk_eval.cpp)
awk_value *awk_evaluate(awk_node *node, awk_value *result);
awk_value *awk_lvalue(awk_node *node);
[[noreturn]] void awk_exit(int status);
void awk_flush_all();

// builtins (awk_builtins.cpp)
awk_value *awk_builtin(awk_node *node, awk_value *result);
awk_regex *awk_as_regex(awk_node *node, awk_regex *scratch, bool *is_scratch);
void awk_format(awk_node *args, awk_buffer *out);
int64_t awk_mktime(const char *text);
