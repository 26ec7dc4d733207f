// awk's evaluator and start-up: statements, expressions, function calls, getline, output
// streams, the record loop and exit. Fatal errors here end the process.
#include "text/awk.h"

#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/options.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

// Beyond what scripts need; the stack check stops deep expressions inside calls first.
constexpr int max_call_depth = 12000;

// flow_normal has to be zero, because callers test "if (int f = pending_flow())" and treat a
// nonzero value as a reason to stop.
enum flow : uint8_t { flow_normal, flow_break, flow_continue, flow_next, flow_nextfile, flow_return };

// Skips the release call for plain numbers, which hold neither a buffer nor an array. Operand
// temporaries must start zeroed for this test to be valid.
inline void temp_release(awk_value *v)
{
    if (v->buf || (v->flags & awk_f_array))
        awk_value_release(v);
}

// Makes sure a value that an operand evaluation may change stays valid: a copy in temp.
inline awk_value *stabilize(awk_value *v, awk_value *temp, const awk_node *next)
{
    // A value already in temp belongs to the caller and cannot be changed by the next operand. A
    // pointer into a variable can be, so it is copied unless the next operand is marked pure. The
    // copy ends up in temp, which the caller already releases.
    if (v != temp && next && !next->pure) {
        awk_value_copy(temp, v);
        return temp;
    }
    return v;
}

// Follows ptr while the alias flag is set and returns the value at the end, so that a parameter
// handed down through several calls still leads to the original variable.
awk_value *resolve_alias(awk_value *v)
{
    while (v->flags & awk_f_alias)
        v = static_cast<awk_value *>(v->ptr);
    return v;
}

// For a parameter the frame slot is returned as it stands, alias flag included. Other node kinds
// are a fatal error at n.
awk_value *array_value_of(awk_node *n)
{
    if (n->kind == ak_var || n->kind == ak_var_nf)
        return n->value;
    if (n->kind == ak_param)
        return &awk_g->frame[n->index];
    awk_error_at(n, "Not an array");
}

// Finds an array element and creates it if absent, so even reading a[k] adds the key. The returned
// pointer refers to the value inside the table, not to a copy.
awk_value *element(awk_node *n)
{
    awk_value key = {};
    awk_value *k = awk_evaluate(n->b, &key);
    const char *text = awk_value_string(k);
    // Read after awk_value_string so that the length belongs to the text just returned.
    size_t len = k->len;
    awk_value *array = n->kind == ak_elem ? n->value : &awk_g->frame[n->index];
    awk_hash_item *item = awk_hash_find_or_insert(awk_value_as_array(array), text, len);
    // The key may own the buffer that text points to, so it is released only once the lookup is
    // done.
    temp_release(&key);
    return &item->value;
}

// Adds one in place. Resetting the flags to the surviving ones plus set and number drops whatever
// described the old contents.
inline void bump(awk_value *v)
{
    v->number = awk_value_number(v) + 1;
    v->flags = (v->flags & awk_f_surviving) | awk_f_set | awk_f_number;
}

// Returns a value below, equal to or above zero. Two numeric operands compare as numbers;
// otherwise both are turned into text, so 10 sorts after 9 as numbers but before it as text.
int compare_values(awk_value *l, awk_value *r)
{
    if (awk_is_numeric(l) && awk_is_numeric(r)) {
        double d = l->number - r->number;
        // Also reached for two infinities of the same sign, whose difference is NaN: neither is
        // less, so they compare equal. A real NaN operand gives 0 in the same way.
        if (d != d)  // NaN operands: order as the C library's comparisons do
            return l->number < r->number ? -1 : l->number > r->number ? 1 : 0;
        return d < 0 ? -1 : d > 0 ? 1 : 0;
    }
    const char *a = awk_value_string(l), *b = awk_value_string(r);
    return awk_g->ignore_case ? strcasecmp(a, b) : strcmp(a, b);
}

// Shared by binary operators and compound assignments. The node supplies the operator and the
// place for the error message.
double arithmetic(awk_node *n, double l, double r)
{
    switch (n->op) {
    case '+': return l + r;
    case '-': return l - r;
    case '*': return l * r;
    case '/':
        if (r == 0)
            awk_error_at(n, "Division by zero");
        return l / r;
    case '%':
        if (r == 0)
            awk_error_at(n, "Division by zero");
        // Truncation makes the sign follow the left operand: for -7 % 3, trunc(-2.33) is -2, and
        // -7 + 6 gives -1.
        return l - std::trunc(l / r) * r;
    default:
        awk_error_at(n, "Math support is not compiled in");
    }
}

// Declared early because evaluation and execution recurse into each other: an expression can call
// a function, whose body is run by execute.
awk_value *call_function(awk_node *n, awk_value *result);
int execute(awk_node *s);

// Used by the record loop and by plain getline, so both advance NR and FNR together. Getline from
// a file or command leaves these counters alone.
void read_main_record_counts()
{
    bump(awk_g->v_nr);
    bump(awk_g->v_fnr);
}

// Stores the getline status in result: 1 for a record, 0 at the end of input, and a negative value
// on failure. An open failure is reported this way instead of ending the program.
awk_value *getline_node(awk_node *n, awk_value *result)
{
    awk_state *g = awk_g;
    double status;
    if (n->op == awk_getline_plain) {
        if (!g->main_input)
            awk_advance_input_file();
        // Stays -1 if there is still no main input after the attempt to advance. Otherwise the
        // loop below sets the status.
        status = -1;
        if (!g->main_input) {
            awk_set_errno(errno ? errno : ENOENT);
        } else {
            // An exhausted file is not the end of input: the loop moves on to the next file and
            // tries again, and gives 0 only when no file is left. A read error stops it at once.
            for (;;) {
                awk_value *target = n->a ? awk_lvalue(n->a) : g->v_record;
                int r = awk_read_record(g->main_input, target);
                if (r > 0) {
                    read_main_record_counts();
                    status = 1;
                    break;
                }
                if (r < 0 || !awk_advance_input_file()) {
                    status = r;
                    break;
                }
            }
        }
    } else {
        awk_value name_temp = {};
        awk_value *name = awk_evaluate(n->b, &name_temp);
        const char *text = awk_value_string(name);
        // The stream is kept under its name, so a later getline with the same text goes on reading
        // where this one stopped instead of reopening the file or rerunning the command.
        awk_hash_item *item = awk_hash_find_or_insert(g->streams, text, name->len);
        if (!item->stream) {
            FILE *f;
            if (n->op == awk_getline_command) {
                // Output printed so far must go out before the command starts, or the command's
                // own output could appear ahead of it.
                awk_flush_all();
                f = popen(text, "r");
            } else {
                f = fopen(text, "r");
            }
            if (!f) {
                // Saved before the cleanup below, which could change errno. The entry just
                // inserted has no stream, so it is removed and a later getline tries to open the
                // name afresh.
                awk_set_errno(errno);
                awk_hash_remove(g->streams, text, name->len);
                temp_release(&name_temp);
                awk_value_set_number(result, -1);
                return result;
            }
            item->stream = static_cast<awk_stream *>(zalloc_or_die(sizeof(awk_stream)));
            item->stream->file = f;
            item->stream->fd = fileno(f);
            item->stream->pipe = n->op == awk_getline_command;
        }
        // text may point into this temporary, so it is kept until the open and any removal of the
        // entry are finished.
        temp_release(&name_temp);
        awk_stream *s = item->stream;
        awk_value *target = n->a ? awk_lvalue(n->a) : g->v_record;
        status = awk_read_record(s, target);
    }
    awk_value_set_number(result, status);
    return result;
}

// The length test matters because an empty awk_buffer can still have a null data pointer.
void write_text(FILE *out, const char *text, size_t len)
{
    if (len)
        fwrite(text, 1, len, out);
}

// Returns the stream for a print or printf, opening it on first use. An open failure is fatal
// here, unlike in getline.
FILE *output_stream(awk_node *n)
{
    if (n->op == awk_out_none)
        return stdout;
    awk_value name_temp = {};
    awk_value *name = awk_evaluate(n->b, &name_temp);
    const char *text = awk_value_string(name);
    awk_hash_item *item = awk_hash_find_or_insert(awk_g->streams, text, name->len);
    // An entry can exist with its file already closed. It is then reopened, and its awk_stream is
    // reused instead of being allocated again.
    if (!item->stream || !item->stream->file) {
        FILE *f;
        if (n->op == awk_out_pipe) {
            awk_flush_all();
            f = popen(text, "w");
            if (!f)
                fatal_errno_for("popen");
        } else {
            // The truncating "w" mode applies only when the name is opened. Later prints find the
            // open stream in the table and continue after the earlier output.
            f = fopen_or_die(text, n->op == awk_out_append ? "a" : "w");
        }
        if (!item->stream)
            item->stream = static_cast<awk_stream *>(zalloc_or_die(sizeof(awk_stream)));
        item->stream->file = f;
        item->stream->fd = fileno(f);
        item->stream->pipe = n->op == awk_out_pipe;
    }
    temp_release(&name_temp);
    return item->stream->file;
}

// Builds the whole line, separators included, before touching the destination. If an argument
// calls a function that prints, that output comes out first instead of landing in the middle of
// this line.
void print_statement(awk_node *n)
{
    awk_state *g = awk_g;
    awk_buffer line = {};
    // With no arguments the statement prints $0.
    if (!n->a) {
        const char *t = awk_value_string(g->v_record);
        awk_buffer_append(&line, t, g->v_record->len);
    } else {
        int index = 0;
        for (awk_node *arg = n->a; arg; arg = arg->next, index++) {
            if (index) {
                const char *ofs = awk_value_string(g->v_ofs);
                awk_buffer_append(&line, ofs, g->v_ofs->len);
            }
            awk_value temp = {};
            awk_value *v = awk_evaluate(arg, &temp);
            // Numbers go through OFMT here instead of the usual conversion to text.
            if (v->flags & awk_f_number) {
                awk_number_to_text(&line, awk_value_string(g->v_ofmt), v->number, true);
            } else {
                const char *t = awk_value_string(v);
                awk_buffer_append(&line, t, v->len);
            }
            temp_release(&temp);
        }
    }
    const char *ors = awk_value_string(g->v_ors);
    awk_buffer_append(&line, ors, g->v_ors->len);
    FILE *out = output_stream(n);
    write_text(out, line.data, line.len);
    // Flushed after each statement, so files, pipes and the terminal see the output at once. The
    // error check below covers standard output.
    fflush(out);
    free(line.data);
    if (out == stdout)
        stdout_error_fatal();
}

// Follows the same order as print: format first, then evaluate and open the destination. No record
// separator is added.
void printf_statement(awk_node *n)
{
    awk_buffer text = {};
    awk_format(n->a, &text);
    FILE *out = output_stream(n);
    write_text(out, text.data, text.len);
    fflush(out);
    free(text.data);
    if (out == stdout)
        stdout_error_fatal();
}

// Each key of the array, in bucket order and newest first within a bucket.
struct key_list {
    // Copies owned by the list and released by free_keys; lengths runs parallel to this array.
    char **keys;
    size_t *lengths;
    size_t count;
};

// Copies the keys so that a for-in body may add or delete elements without disturbing the walk. A
// key added during the loop is not visited, and one deleted before its turn still is.
key_list snapshot_keys(awk_hash_table *t)
{
    key_list list = {};
    // The extra slot keeps the requested size above zero for an empty array.
    list.keys = static_cast<char **>(malloc_or_die((t->count + 1) * sizeof(char *)));
    list.lengths = static_cast<size_t *>(malloc_or_die((t->count + 1) * sizeof(size_t)));
    for (unsigned b = 0; b < t->buckets; b++)
        for (awk_hash_item *item = t->bucket[b]; item; item = item->next) {
            list.keys[list.count] = strndup_or_die(item->name, item->name_len);
            list.lengths[list.count++] = item->name_len;
        }
    return list;
}

void free_keys(key_list *list)
{
    for (size_t i = 0; i < list->count; i++)
        free(list->keys[i]);
    free(list->keys);
    free(list->lengths);
}

// Takes the truth value before releasing the temporary, since the evaluated value may live in it.
inline bool condition(awk_node *n)
{
    awk_value temp = {};
    bool truth = awk_value_true(awk_evaluate(n, &temp));
    temp_release(&temp);
    return truth;
}

// Reports a next or nextfile that was run inside a function. An expression can only return a
// value, so call_function leaves this mark and the statement that made the call turns it back into
// a flow.
inline int pending_flow()
{
    awk_state *g = awk_g;
    if (!g->pending_next)
        return flow_normal;
    return g->next_file ? flow_nextfile : flow_next;
}

// Returns 1 if the loop must stop. A break leaves result at normal, so execution resumes after the
// loop, while next, nextfile and return are stored there for the loop to pass outward. Continue
// counts as a normal end of the body.
int run_loop_body(awk_node *body, int *result)
{
    int f = body ? execute(body) : pending_flow();
    if (f == flow_break)
        return 1;
    if (f == flow_next || f == flow_nextfile || f == flow_return) {
        *result = f;
        return 1;
    }
    return 0;
}

// Runs a list of sibling statements and returns the first flow that is not normal, so break, next
// or return climbs through nested blocks until a loop, call_function or run_rules handles it.
int execute(awk_node *s)
{
    awk_state *g = awk_g;
    for (; s; s = s->next) {
        awk_check_stack("Recursion too deep");
        // Updated per statement so that error messages name the right place.
        g->line = s->line;
        switch (s->kind) {
        case ak_s_block: {
            int f = execute(s->a);
            if (f != flow_normal)
                return f;
            break;
        }
        case ak_s_expr: {
            awk_value temp = {};
            awk_evaluate(s->a, &temp);
            temp_release(&temp);
            break;
        }
        case ak_s_print:
            print_statement(s);
            break;
        case ak_s_printf:
            printf_statement(s);
            break;
        case ak_s_if: {
            bool truth = condition(s->a);
            // The condition may have called a function that ran next; neither branch may run then.
            if (int f = pending_flow())
                return f;
            awk_node *branch = truth ? s->b : s->c;
            if (branch) {
                int f = execute(branch);
                if (f != flow_normal)
                    return f;
            }
            break;
        }
        case ak_s_while:
        case ak_s_do: {
            int result = flow_normal;
            // A do loop differs only in skipping the test before its first round.
            bool first = s->kind == ak_s_do;
            for (;;) {
                if (!first && !condition(s->a))
                    break;
                first = false;
                if (int f = pending_flow())
                    return f;
                if (run_loop_body(s->b, &result))
                    break;
            }
            if (result != flow_normal)
                return result;
            // Needed when the condition itself ended the loop. In while (f()), if f runs next and
            // returns no value, the condition is false and the loop breaks with a normal result;
            // only this check passes the next on.
            if (int f = pending_flow())
                return f;
            break;
        }
        case ak_s_for: {
            int result = flow_normal;
            if (s->a) {
                awk_value temp = {};
                awk_evaluate(s->a, &temp);
                temp_release(&temp);
            }
            for (;;) {
                // The null test is needed because a missing condition means an endless loop,
                // whereas evaluating a null node yields a cleared value.
                if (s->b && !condition(s->b))
                    break;
                if (int f = pending_flow())
                    return f;
                if (run_loop_body(s->d, &result))
                    break;
                // Reached after continue as well, so the step expression still runs before the
                // next test.
                if (s->c) {
                    awk_value temp = {};
                    awk_evaluate(s->c, &temp);
                    temp_release(&temp);
                }
            }
            if (result != flow_normal)
                return result;
            if (int f = pending_flow())
                return f;
            break;
        }
        case ak_s_forin: {
            awk_value *array = array_value_of(s->b);
            key_list keys = snapshot_keys(awk_value_as_array(array));
            int result = flow_normal;
            for (size_t i = 0; i < keys.count; i++) {
                // Looked up again for each key, because the body may have changed what the loop
                // target refers to.
                awk_value *var = awk_lvalue(s->a);
                awk_value_set_text(var, keys.keys[i], keys.lengths[i]);
                if (run_loop_body(s->c, &result))
                    break;
            }
            // The flow is carried in result instead of being returned from inside the loop, so the
            // keys are freed on break, next and return too.
            free_keys(&keys);
            if (result != flow_normal)
                return result;
            break;
        }
        case ak_s_break:
            return flow_break;
        case ak_s_continue:
            return flow_continue;
        case ak_s_next:
            return flow_next;
        case ak_s_nextfile:
            return flow_nextfile;
        // Has no break because awk_exit runs the END rules and ends the process.
        case ak_s_exit: {
            int status = 0;
            if (s->a) {
                awk_value temp = {};
                status = static_cast<int>(awk_to_int64(awk_value_number(awk_evaluate(s->a, &temp))));
                temp_release(&temp);
            }
            awk_exit(status);
        }
        case ak_s_return: {
            awk_value temp = {};
            awk_value *v = s->a ? awk_evaluate(s->a, &temp) : &temp;
            // The value may be a local in the current frame, so it is copied to the caller's
            // result before call_function frees that frame. A bare return copies an empty value.
            if (g->return_target)
                awk_value_copy(g->return_target, v);
            temp_release(&temp);
            return flow_return;
        }
        case ak_s_delete: {
            awk_value *array = array_value_of(s->a);
            awk_value key = {};
            awk_value *k = awk_evaluate(s->b, &key);
            const char *text = awk_value_string(k);
            awk_hash_remove(awk_value_as_array(array), text, k->len);
            temp_release(&key);
            break;
        }
        case ak_s_delete_all:
            awk_hash_clear(awk_value_as_array(array_value_of(s->a)));
            break;
        default:
            awk_error_at(s, "Possible syntax error");
        }
        // Catches a next run by a function called from the statement above: in "x = f(); print",
        // the print must not run.
        if (int f = pending_flow())
            return f;
    }
    return flow_normal;
}

// Builds a frame from the arguments, runs the body and leaves the return value in result.
// Arguments are evaluated while the caller's frame is still installed, so parameters named in them
// mean the caller's.
awk_value *call_function(awk_node *n, awk_value *result)
{
    awk_state *g = awk_g;
    awk_function *f = n->function;
    if (!f->defined)
        awk_error_at(n, "Call to undefined function");
    if (++g->call_depth > max_call_depth)
        awk_error_at(n, "Recursion too deep");
    int count = f->param_count;
    // Zeroed, so parameters without an argument start unset, which is how awk scripts get local
    // variables. The extra slot avoids a zero-sized request.
    auto *frame = static_cast<awk_value *>(zalloc_or_die((count + 1) * sizeof(awk_value)));
    int i = 0;
    for (awk_node *arg = n->a; arg && i < count; arg = arg->next, i++) {
        awk_value *slot = &frame[i];
        awk_value *target = nullptr;
        if (arg->kind == ak_var || arg->kind == ak_var_nf)
            target = arg->value;
        else if (arg->kind == ak_param)
            target = &g->frame[arg->index];
        // A bare variable can be meant as a scalar or an array, and an unset one does not show
        // which. The slot therefore gets both: a copy of the scalar, so assignments stay local,
        // and an alias through which array use reaches the caller's variable.
        if (target) {
            awk_value *final = resolve_alias(target);
            if (!(final->flags & awk_f_array))
                awk_value_copy(slot, target);
            // The special flag is dropped so that assigning to a parameter that received a
            // variable like FS does not trigger that variable's side effects.
            slot->flags = (slot->flags & ~awk_f_special) | awk_f_alias;
            slot->ptr = final;
            // the caller's scalar text was copied; the alias only serves array use
            if (final->flags & awk_f_array)
                slot->flags |= awk_f_set;
        } else {
            awk_value temp = {};
            awk_value *v = awk_evaluate(arg, &temp);
            awk_value_copy(slot, v);
            slot->flags &= ~awk_f_special;
            temp_release(&temp);
        }
    }
    awk_value *saved_frame = g->frame;
    awk_value *saved_target = g->return_target;
    const char *saved_source = g->source;
    // Installed only now, after the last argument has been evaluated against the old frame.
    g->frame = frame;
    g->return_target = result;
    // A function that ends without return yields an unset value, not whatever result held before.
    awk_value_clear(result);
    result->flags &= ~awk_f_set;
    int flow = execute(f->body);
    // The callers up to the enclosing statement are expressions and cannot pass a flow, so it is
    // recorded in the state for pending_flow to find.
    if (flow == flow_next || flow == flow_nextfile) {
        g->pending_next = true;
        g->next_file = flow == flow_nextfile;
    }
    g->frame = saved_frame;
    g->return_target = saved_target;
    g->source = saved_source;
    // Aliased slots lose the array flag first, so that releasing them does not take the caller's
    // table with them. Arrays created in a plain local slot are released here.
    for (int k = 0; k < count; k++) {
        if (frame[k].flags & awk_f_alias)
            frame[k].flags &= ~awk_f_array;
        awk_value_release(&frame[k]);
    }
    free(frame);
    g->call_depth--;
    return result;
}

}  // namespace

// Returns the storage an assignment should write to, creating an array element if needed. Nodes
// that cannot be assigned to are a fatal error.
awk_value *awk_lvalue(awk_node *n)
{
    switch (n->kind) {
    case ak_var:
        return n->value;
    case ak_var_nf:
        // Fields are split lazily, so NF has no valid value for the current record until this has
        // run.
        if (!awk_g->record_split)
            awk_split_record();
        return n->value;
    case ak_param:
        return &awk_g->frame[n->index];
    case ak_elem:
    case ak_param_elem:
        return element(n);
    case ak_field: {
        awk_value temp = {};
        int64_t k = awk_to_int64(awk_value_number(awk_evaluate(n->a, &temp)));
        temp_release(&temp);
        // The index expression may have called a function, whose statements moved the current
        // line.
        awk_g->line = n->line;
        return awk_field_for_write(k);
    }
    case ak_group:
        // A parenthesised single expression can still be a target, as in (x)++. A list of several
        // cannot and falls through to the error.
        if (!n->a->next)
            return awk_lvalue(n->a);
        [[fallthrough]];
    default:
        awk_error_at(n, "Possible syntax error");
    }
}

// Returns either result or a pointer to existing storage such as a variable, field or element.
// Callers must use the returned pointer and not assume result was filled; they also remain
// responsible for releasing result.
awk_value *awk_evaluate(awk_node *n, awk_value *result)
{
    awk_state *g = awk_g;
    if (!n) {
        awk_value_clear(result);
        return result;
    }
    // Leaves are answered first: they do not recurse, so they need neither the stack check nor
    // temporaries.
    switch (n->kind) {
    case ak_const:
    case ak_var:
        return n->value;
    case ak_var_nf:
        if (!g->record_split)
            awk_split_record();
        return n->value;
    case ak_param:
        return &g->frame[n->index];
    default:
        break;
    }
    awk_check_stack("Recursion too deep");
    if (n->kind == ak_builtin)  // needs none of the temporaries below
        return awk_builtin(n, result);
    awk_value t1 = {}, t2 = {};
    awk_value *out = result;
    switch (n->kind) {
    case ak_elem:
    case ak_param_elem:
        return element(n);
    case ak_field: {
        int64_t k = awk_to_int64(awk_value_number(awk_evaluate(n->a, &t1)));
        temp_release(&t1);
        g->line = n->line;
        return awk_field_for_read(k);
    }
    // A regex standing alone is matched against $0 and yields 1 or 0.
    case ak_regex: {
        const char *text = awk_value_string(g->v_record);
        awk_value_set_number(result, awk_regex_search(n->regex, text, g->v_record->len, nullptr, 0, 0));
        return result;
    }
    case ak_group:
        if (n->a->next)
            awk_error_at(n, "Possible syntax error");
        return awk_evaluate(n->a, result);
    case ak_assign: {
        awk_value *v = awk_evaluate(n->b, &t1);
        // Preparing a field for writing may change the storage of $0 or other fields that v points
        // to, as in $3 = $1. In these cases the value is first copied to a temporary.
        if (v != &t1 && (n->a->kind == ak_field || n->b->kind == ak_field || v == g->v_record)) {
            awk_value_copy(&t1, v);
            v = &t1;
        }
        out = awk_lvalue(n->a);
        awk_value_copy(out, v);
        break;
    }
    // The right side is evaluated before the target is read. With x = 1, x += x++ takes 1 from the
    // right, finds x already 2, and stores 3.
    case ak_compound: {
        double r = awk_value_number(awk_evaluate(n->b, &t1));
        out = awk_lvalue(n->a);
        double l = awk_value_number(out);
        awk_value_set_number(out, arithmetic(n, l, r));
        break;
    }
    case ak_cond:
        out = awk_evaluate(condition(n->a) ? n->b : n->c, result);
        break;
    case ak_and:
        awk_value_set_number(result, condition(n->a) && condition(n->b));
        break;
    case ak_or:
        awk_value_set_number(result, condition(n->a) || condition(n->b));
        break;
    case ak_not:
        awk_value_set_number(result, !condition(n->a));
        break;
    case ak_neg:
        awk_value_set_number(result, -awk_value_number(awk_evaluate(n->a, &t1)));
        break;
    case ak_plus:
        awk_value_set_number(result, awk_value_number(awk_evaluate(n->a, &t1)));
        break;
    // The result is a separate number, not the variable. With x = 5, x++ stores 6 and yields 5,
    // while ++x yields 6.
    case ak_preinc:
    case ak_predec:
    case ak_postinc:
    case ak_postdec: {
        awk_value *v = awk_lvalue(n->a);
        double m = awk_value_number(v);
        double next = n->kind == ak_preinc || n->kind == ak_postinc ? m + 1 : m - 1;
        awk_value_set_number(v, next);
        awk_value_set_number(result, n->kind == ak_preinc || n->kind == ak_predec ? next : m);
        break;
    }
    // The left side is reduced to a double before the right side runs, so it needs no stabilizing.
    case ak_arith: {
        double l = awk_value_number(awk_evaluate(n->a, &t1));
        double r = awk_value_number(awk_evaluate(n->b, &t2));
        awk_value_set_number(result, arithmetic(n, l, r));
        break;
    }
    case ak_compare: {
        // With x = 1, x == x++ must compare 1 with 1. Without the copy, the left pointer would
        // show 2 by the time of the comparison.
        awk_value *l = stabilize(awk_evaluate(n->a, &t1), &t1, n->b);
        awk_value *r = awk_evaluate(n->b, &t2);
        int c = compare_values(l, r);
        bool truth;
        switch (n->op) {
        case awk_cmp_le: truth = c <= 0; break;
        case awk_cmp_gt: truth = c > 0; break;
        case awk_cmp_lt: truth = c < 0; break;
        case awk_cmp_ge: truth = c >= 0; break;
        case awk_cmp_ne: truth = c != 0; break;
        default: truth = c == 0; break;
        }
        awk_value_set_number(result, truth);
        break;
    }
    case ak_match: {
        awk_value *l = stabilize(awk_evaluate(n->a, &t1), &t1, n->b);
        awk_regex scratch;
        bool is_scratch = false;
        awk_regex *re = awk_as_regex(n->b, &scratch, &is_scratch);
        const char *text = awk_value_string(l);
        bool hit = awk_regex_search(re, text, l->len, nullptr, 0, 0);
        // For the negated operator the comparison inverts the hit.
        awk_value_set_number(result, hit == (n->op == '~'));
        break;
    }
    case ak_concat:
    case ak_subsep: {
        awk_value *l = stabilize(awk_evaluate(n->a, &t1), &t1, n->b);
        awk_value *r = awk_evaluate(n->b, &t2);
        const char *lt = awk_value_string(l), *rt = awk_value_string(r);
        size_t ll = l->len, rl = r->len;
        const char *sep = "";
        size_t sl = 0;
        if (n->kind == ak_subsep) {
            sep = awk_value_string(g->v_subsep);
            sl = g->v_subsep->len;
        }
        // Takes over the buffer result already owns to save an allocation. The fields are cleared
        // while b holds it, so that it has one owner at a time, and it is handed back after the
        // copy.
        awk_buffer b = {result->buf, 0, result->cap};
        result->buf = nullptr;
        result->cap = 0;
        awk_buffer_reserve(&b, ll + sl + rl);
        memcpy(b.data, lt, ll);
        memcpy(b.data + ll, sep, sl);
        memcpy(b.data + ll + sl, rt, rl);
        b.len = ll + sl + rl;
        b.data[b.len] = 0;
        result->flags = (result->flags & awk_f_surviving) | awk_f_set;
        result->buf = b.data;
        result->cap = b.cap;
        result->text = b.len ? b.data : nullptr;
        result->len = b.len;
        // The text was written into result directly, so a special variable's change hook has to be
        // called by hand.
        if (result->flags & awk_f_special)
            awk_special_variable_changed(result);
        break;
    }
    // Looks the key up without inserting it, so testing membership does not create the element as
    // a[k] would.
    case ak_in: {
        awk_value *k = awk_evaluate(n->a, &t1);
        const char *text = awk_value_string(k);
        awk_hash_table *table = awk_value_as_array(array_value_of(n->b));
        awk_value_set_number(result, awk_hash_lookup(table, text, k->len) != nullptr);
        break;
    }
    case ak_call:
        out = call_function(n, result);
        break;
    case ak_getline:
        out = getline_node(n, result);
        break;
    case ak_sprintf: {
        awk_buffer b = {};
        awk_format(n->a, &b);
        awk_value_set_text(result, b.data, b.len);
        free(b.data);
        break;
    }
    default:
        awk_error_at(n, "Possible syntax error");
    }
    // By now out must not point into t1 or t2, as both are released here.
    temp_release(&t1);
    temp_release(&t2);
    return out;
}

void awk_flush_all()
{
    fflush(nullptr);
}

namespace {

// Runs the rules in order for one record, or once for BEGIN and END. Next skips the remaining
// rules; the return value is true only for nextfile, which tells the record loop to leave the
// current file.
bool run_rules(awk_rule *rules)
{
    awk_state *g = awk_g;
    for (awk_rule *r = rules; r; r = r->next) {
        bool run = true;
        if (r->pattern_end) {
            // An active range skips the start test. The end is tested on the same record that
            // starts the range, and run stays true when it matches: NR==2,NR==4 covers records 2,
            // 3 and 4, and a record matching both patterns is a range of one.
            if (r->active || condition(r->pattern)) {
                r->active = true;
                if (condition(r->pattern_end))
                    r->active = false;
            } else {
                run = false;
            }
        } else if (r->pattern) {
            run = condition(r->pattern);
        }
        // The pattern itself may have called a function that ran next, in which case the action
        // must not run.
        int f = pending_flow();
        if (run && !f) {
            if (r->action) {
                // an action is a block: its statements run without the extra level
                awk_node *body = r->action;
                if (body->kind == ak_s_block && !body->next)
                    body = body->a;
                f = execute(body);
            } else {
                // A rule without an action prints the record. The node has no arguments, so
                // print_statement takes $0, and its zero op must mean awk_out_none for the text to
                // reach standard output.
                awk_node print = {};
                print.kind = ak_s_print;
                print_statement(&print);
            }
        }
        if (f == flow_next || f == flow_nextfile) {
            // Cleared here so that the request does not carry over to the next record.
            g->pending_next = false;
            if (f == flow_nextfile)
                g->next_file = true;
            return f == flow_nextfile;
        }
    }
    return false;
}

// pclose waits for each command, so the commands at the far end finish before awk itself exits.
// Clearing the file pointer prevents a second close.
void close_pipes()
{
    awk_hash_table *t = awk_g->streams;
    for (unsigned b = 0; b < t->buckets; b++)
        for (awk_hash_item *item = t->bucket[b]; item; item = item->next)
            if (item->stream && item->stream->pipe && item->stream->file) {
                pclose(item->stream->file);
                item->stream->file = nullptr;
            }
}

struct start_arguments {
    int argc;
    char **argv;
    // Bytes of stack that awk_main runs on; the recursion limit is derived from it.
    size_t stack_size;
};

[[noreturn]] void awk_main(start_arguments *start)
{
    char **argv = start->argv;
    // Its address marks where the stack use of the evaluator begins.
    char stack_here;
    awk_state_init(environ);
    awk_state *g = awk_g;
    // room left for the C library, the sanitizers and one last step of any recursion
    g->stack_base = &stack_here;
    // With the 1 GB thread stack this leaves a limit of 1020 MB. A stack of 8 MB or less is halved
    // instead, so 8 MB gives 4 MB.
    g->stack_limit = start->stack_size > (size_t(8) << 20) ? start->stack_size - (size_t(4) << 20)
                                                           : start->stack_size / 2;
#if defined(__SANITIZE_ADDRESS__)
    // the sanitizer's exit path refuses to clean more than 64 MB of stack
    if (g->stack_limit > (size_t(56) << 20))
        g->stack_limit = size_t(56) << 20;
#endif
    char *separator = nullptr;
    list_node *assignments = nullptr, *files = nullptr;
    const char *ignored = nullptr;
    option_rules = "v::f::";
    uint32_t opts = parse_options(argv, "F:v:f:W:", &separator, &assignments, &files, &ignored);
    // The option bits follow the order of the option string: F is bit 1 and W is bit 8.
    if (opts & 1) {
        awk_buffer b = {};
        awk_decode_escapes(separator, &b);
        awk_value_set_text(g->v_fs, b.data, b.len);
        free(b.data);
    }
    // Applied after -F and before BEGIN runs, so -v FS=... overrides -F and BEGIN already sees the
    // values.
    for (list_node *a = assignments; a; a = a->next)
        if (!awk_assign_operand(static_cast<char *>(a->data)))
            show_applet_usage_and_exit();
    char **operands = argv + optind;
    if (files) {
        // All files are read first: a function one file calls may be defined in another.
        size_t count = 0;
        for (list_node *f = files; f; f = f->next)
            count++;
        auto *texts = static_cast<awk_buffer *>(malloc_or_die(count * sizeof(awk_buffer)));
        size_t i = 0;
        for (list_node *f = files; f; f = f->next) {
            const char *name = static_cast<char *>(f->data);
            FILE *in = open_input_stream_or_die(name);
            awk_buffer text = {};
            awk_buffer_reserve(&text, 4096);
            awk_buffer_putc(&text, 0);  // one spare byte before the text
            char block[4094];
            size_t n;
            while ((n = fread(block, 1, sizeof(block), in)) > 0)
                awk_buffer_append(&text, block, n);
            if (ferror(in))
                fatal_errno_for(name);
            close_stream_unless_stdin(in);
            awk_declare_functions(text.data + 1);
            texts[i++] = text;
        }
        i = 0;
        // Second pass, run once the functions of each file have been declared. Each text is freed
        // right after parsing, so the program tree must not keep pointers into it.
        for (list_node *f = files; f; f = f->next, i++) {
            awk_parse_program(static_cast<char *>(f->data), texts[i].data + 1);
            free(texts[i].data);
        }
        free(texts);
    } else {
        if (!*operands)
            show_applet_usage_and_exit();
        awk_parse_program("cmd. line", *operands++);
    }
    if (opts & 8)
        report_error("warning: option -W is ignored");
    // Fills ARGV before BEGIN runs, so that BEGIN can read or edit it. With two operands the keys
    // are 0, 1 and 2, and ARGC is 3.
    int count = 0;
    awk_hash_table *args = awk_value_as_array(g->v_argv);
    awk_value *zero = &awk_hash_find_or_insert(args, "0", 1)->value;
    awk_set_special_text(zero, "awk");
    for (char **op = operands; *op; op++) {
        count++;
        char key[24];
        int len = snprintf(key, sizeof(key), "%d", count);
        awk_value *v = &awk_hash_find_or_insert(args, key, len)->value;
        awk_value_set_input_text(v, *op, strlen(*op));
    }
    awk_value_set_number(g->v_argc, count + 1);
    run_rules(g->begin_rules);
    g->pending_next = false;
    // A program with only BEGIN rules must not open or wait for input.
    if (!g->main_rules && !g->end_rules)
        awk_exit(0);
    // A getline in BEGIN may already have opened the input. Advancing again would skip the rest of
    // that file.
    if (!g->main_input)
        awk_advance_input_file();
    while (g->main_input) {
        g->next_file = false;
        for (;;) {
            // Tested for each record, because a getline inside an action can run past the last
            // file and leave no main input.
            if (!g->main_input)
                break;
            int r = awk_read_record(g->main_input, g->v_record);
            if (r == 0)
                break;
            if (r < 0)
                awk_syntax_error(strerror(errno));
            read_main_record_counts();
            // nextfile ends the inner loop just as end of file does, and the advance below opens
            // the next file.
            if (run_rules(g->main_rules))
                break;
        }
        if (!g->main_input)
            break;
        awk_advance_input_file();
    }
    awk_exit(0);
}

// Thread entry point. It returns no value because awk_main ends the process itself.
void *awk_thread(void *arg)
{
    cached_errno_location = &errno;  // the diagnostics read this thread's errno
    awk_main(static_cast<start_arguments *>(arg));
}

}  // namespace

void awk_exit(int status)
{
    awk_state *g = awk_g;
    // An exit inside an END rule comes back here. The flag makes that second call skip the END
    // rules and finish, instead of starting them again.
    if (!g->exiting) {
        g->exiting = true;
        g->pending_next = false;
        run_rules(g->end_rules);
    }
    fflush(nullptr);
    close_pipes();
    exit(status);
}

// The evaluator recurses with the program: it runs on a stack of its own, large enough for
// every depth that the counters allow.
int applet_awk(int argc, char **argv)
{
    static start_arguments arguments;
    // 1 GB on 64-bit systems and 256 MB on 32-bit ones.
    size_t stack_size = sizeof(void *) == 8 ? size_t(1) << 30 : size_t(256) << 20;
    arguments = {argc, argv, stack_size};
    pthread_attr_t attr;
    pthread_t thread;
    // If any of these steps fails, control drops to the code below and awk runs on the current
    // stack.
    if (pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, stack_size) == 0 &&
        pthread_create(&thread, &attr, awk_thread, &arguments) == 0) {
        pthread_join(thread, nullptr);
        return failure_exit_code;
    }
    struct rlimit limit;
    // Uses the soft stack limit, or 8 MB if it is unlimited or cannot be read, so that the
    // recursion check still has a finite bound.
    arguments.stack_size = getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                               ? limit.rlim_cur : size_t(8) << 20;
    awk_main(&arguments);
}
