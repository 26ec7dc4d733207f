// Temporary weak definitions so that each unit of the shell links while the others are written.
// Each real definition overrides its entry here; this file goes away when all units exist.
#include "cmdshell/shell.h"
#include "support/diagnostics.h"

// Gives the linker a fallback for every shell function and data object listed below, so a program
// can be linked and partly run before the real code is present. Each function fallback has the
// same body: it hands its own name, taken from __func__, to fatal_error, so a call that reaches
// one ends by naming the piece it needed. The two data objects have no such alarm and simply read
// as zeros. The choice between fallback and real definition is made separately for each symbol, so
// one program can mix both. shell_vars.cpp, for example, replaces the variable,
// positional-parameter and function-table entries and still calls others that may be fallbacks.
#define SCAFFOLD __attribute__((weak))
#pragma GCC diagnostic ignored "-Wunused-parameter"
// Without extern, a const object at namespace scope would have internal linkage in C++, and a weak
// symbol must be visible to the linker. Empty braces zero all five entries, so a reader gets zeros
// and no message. The bound has to agree with any other declaration of the array.
extern const shell_redirect_mode shell_redirect_modes[5] SCAFFOLD = {};
// Static storage zeroes it without an initialiser. The linker keeps a single definition, so its
// address is the same wherever it is compared within one program.
SCAFFOLD shell_pipe shell_parse_error_marker;

SCAFFOLD void shell_string_source_init(shell_input_source *source, const char *text) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_stream_source_init(shell_input_source *source, FILE *stream) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_word_init(shell_word_buffer *word) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_word_grow(shell_word_buffer *word, int room) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_word_add(shell_word_buffer *word, int ch) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_word_add_quoted(shell_word_buffer *word, int ch) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_word_add_escaped(shell_word_buffer *word, int ch) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_word_add_string(shell_word_buffer *word, const char *text) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_word_reset(shell_word_buffer *word) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_word_release(shell_word_buffer *word) { fatal_error("%s: not built yet", __func__); }
// retire_function in shell_vars.cpp calls this for a body that no running call holds, so
// redefining or removing a shell function can end here even when the function table itself is
// real.
SCAFFOLD void shell_free_pipe_list(shell_pipe *list) { fatal_error("%s: not built yet", __func__); }
// No return statement follows, here or in the other fallbacks that have a result. This depends on
// fatal_error not coming back, because running off the end of a function with a result is
// undefined behaviour.
SCAFFOLD shell_pipe * shell_parse_input(shell_input_source *source, int end_char) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_run_input_source(shell_input_source *source, int end_char) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_run_string(const char *text) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_run_stream(FILE *stream) { fatal_error("%s: not built yet", __func__); }
// The last two parameters are both int, so swapping them in a call compiles silently; the order
// here has to follow the declaration.
SCAFFOLD int shell_encode_double_quoted(shell_input_source *source, shell_word_buffer *word, int end_char, int process_backslashes) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD char ** shell_expand_words(char **words, int flags) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD char * shell_expand_to_string(const char *word, int remove_backslashes) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD char * shell_expand_joined(char **words) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD char * shell_expand_text(const char *text, int process_backslashes, int remove_backslashes) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_expand_word(shell_word_buffer *fields, int field_index, const char *word) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD long shell_arith(shell_arith_context *context, const char *text) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD long shell_arith_checked(const char *text, int *failed) { fatal_error("%s: not built yet", __func__); }
// shell_variable_value calls this for RANDOM, but only when neither a prefix assignment nor a
// stored variable has that name. With RANDOM=5 set, the lookup returns 5 and never gets here.
SCAFFOLD unsigned shell_random_next() { fatal_error("%s: not built yet", __func__); }
SCAFFOLD const char * shell_variable_value(const char *name) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD shell_variable * shell_find_variable(const char *name, int length) { fatal_error("%s: not built yet", __func__); }
// The real function takes ownership of text on success and failure alike, so callers written while
// this fallback is in place must pass heap memory and not free it afterwards.
SCAFFOLD int shell_set_variable(char *text, int export_mode, int level) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_unset_variable(const char *name, int length) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD char * shell_find_in_path(const char *name) { fatal_error("%s: not built yet", __func__); }
// The real function accepts a negative length as a request to measure the text itself.
// shell_find_variable and shell_unset_variable have no such convention and need the true length.
SCAFFOLD bool shell_valid_name(const char *text, int length) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_import_environment() { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_refresh_prompts() { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_restore_shadowed(shell_variable *list) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_drop_variables_from_level(int level) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_save_positional(shell_positional_save *save, char **params) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_restore_positional(shell_positional_save *save) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD shell_function * shell_find_function(const char *name) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD shell_function * shell_define_function(shell_command *cmd) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_call_function(shell_function *function, char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_print_quoted(const char *text) { fatal_error("%s: not built yet", __func__); }
// shell_call_function ignores this result and reads last_status from the shell state afterwards,
// so a real definition has to leave the status there as well.
SCAFFOLD int shell_execute_list(shell_pipe *list) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_execute_pipe(shell_pipe *pipe) { fatal_error("%s: not built yet", __func__); }
// The attribute is a promise on which the compiler may drop whatever follows a call. The fallback
// keeps it only because fatal_error ends the path.
SCAFFOLD [[noreturn]] void shell_child_exec(char **words, int assignment_count, char **expanded) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD [[noreturn]] void shell_exec_or_die(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD const shell_builtin * shell_lookup_builtin(const char *name) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_run_applet_entry(char **argv, int (*entry)(int, char **)) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_trace_words(char **words) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_move_to_high_fd(int fd) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_register_stream(FILE *stream) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_unregister_stream(FILE *stream) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD [[noreturn]] void shell_leave(int status) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_run_pending_traps() { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_wait_jobs(shell_pipe *pipe) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_wait_foreground(shell_pipe *pipe) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_add_job(shell_pipe *pipe) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_reset_traps() { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_list_traps() { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_install_special_handlers() { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_forked_child() { fatal_error("%s: not built yet", __func__); }
// The entries from here to shell_builtin_exec share one signature, so one function pointer type
// can hold them all. Merely storing such an address in a table makes the linker demand the symbol,
// even if the builtin is never run.
SCAFFOLD int shell_builtin_source(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_colon(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_break(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_continue(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_return(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_cd(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_pwd(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_eval(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_export(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_local(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_unset(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_set(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_shift(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_type(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_umask(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_read(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_ulimit(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_memleak(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_bg(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_fg(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_jobs(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_wait(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_trap(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_exit(char **argv) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD int shell_builtin_exec(char **argv) { fatal_error("%s: not built yet", __func__); }
// Takes an argument count, unlike the builtins above, and so fits the entry parameter of
// shell_run_applet_entry.
SCAFFOLD int applet_sh(int argc, char **argv) { fatal_error("%s: not built yet", __func__); }
// Has the same parameter types as shell_string_source_init, so the compiler cannot catch a mix-up
// of the two; only the name in the message tells which was called.
SCAFFOLD void shell_stored_string_source_init(shell_input_source *source, const char *text) { fatal_error("%s: not built yet", __func__); }
SCAFFOLD void shell_run_stored_string(const char *text) { fatal_error("%s: not built yet", __func__); }
