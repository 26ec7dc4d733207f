// The shell's shared records: input sources, word buffers, the parse tree, variables, functions,
// the process-wide state and the entry points each unit offers the others.
//
// A fatal error anywhere in the shell's process may long-jump to fatal_jump_buffer (exit_delay < 0).
// Rule for every file of cmdshell/: no frame owns anything with a destructor (no std::string,
// std::vector or other RAII locals); memory is malloc'ed and freed by hand, so a jump leaks at
// worst and never skips a destructor.
#pragma once
#include <sys/types.h>
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "framework/applet.h"

struct shell_pipe;
struct shell_command;
struct shell_function;

// ---------------------------------------------------------------------------------------------
// Input sources and word buffers (shell_input.cpp)

struct shell_input_source {
    char *pending;            // unread rest of the buffered text (the string itself for string sources)
    uint8_t end_of_input;     // pending text ends in the end-of-input mark
    char peek_buffer[3];      // up to two characters read ahead
    uint8_t prompt_level;     // 0: next terminal read shows PS1, 1: PS2
    int last_char;            // most recently taken character, -1 for end of input
    FILE *stream;
    int (*take)(shell_input_source *);
    int (*peek)(shell_input_source *);
};

// Stored texts (encoded words, raw texts inside markers, here-document bodies) never hold the
// input bytes 0x03 and 0x04 themselves: the parser stores 0x03 as 0x04 0x01 and 0x04 as 0x04 0x02.
// The expander turns them back into the input bytes when it copies literal text into a result.
enum : char { shell_stored_escape = 0x04, shell_stored_ctl = 0x01, shell_stored_esc = 0x02 };

// A raw string source takes the bytes as they are (-c text, eval, trap actions); a stored one
// decodes the two escapes above first (command substitution text, operands re-read by the expander).
void shell_string_source_init(shell_input_source *source, const char *text);
void shell_stored_string_source_init(shell_input_source *source, const char *text);
void shell_stream_source_init(shell_input_source *source, FILE *stream);
// Drops backslash-newline pairs that come next (the parser calls it between the characters of
// an operator, so that a joined line may split one).
void shell_source_skip_continuations(shell_input_source *source);

enum : int {
    shell_expand_escape_glob = 0x01,  // escape glob characters of inserted text
    shell_expand_glob = 0x02,         // brace and pathname expansion of finished fields
    shell_expand_single_word = 0x80,  // no field splitting; "$@" behaves like "$*"
};

struct shell_word_buffer {
    char *data;
    int length;
    int capacity;
    int flags;              // shell_expand_* bits
    uint8_t quoted;         // some part was quoted, possibly empty
    uint8_t empty_slot;     // expander's word lists: a reserved index entry may be reused
    uint8_t assign_state;   // 0 may become an assignment, 1 is one, 2 is not, 3 after a reserved word
};

void shell_word_init(shell_word_buffer *word);                 // empty, zero-terminated, data never null
void shell_word_grow(shell_word_buffer *word, int room);       // make room for `room` more bytes
void shell_word_add(shell_word_buffer *word, int ch);          // plain adding
void shell_word_add_quoted(shell_word_buffer *word, int ch);   // backslash before glob chars while flag 0x01
void shell_word_add_escaped(shell_word_buffer *word, int ch);  // backslash before glob chars always
void shell_word_add_string(shell_word_buffer *word, const char *text);
void shell_word_reset(shell_word_buffer *word);                // empty again, storage kept
void shell_word_release(shell_word_buffer *word);

// ---------------------------------------------------------------------------------------------
// The parse tree

enum : uint8_t {
    shell_follow_list = 1,        // ";" or newline
    shell_follow_and = 2,         // "&&"
    shell_follow_or = 3,          // "||"
    shell_follow_background = 4,  // "&"
};

// Reserved-word ids, also the parser's states.
enum : uint8_t {
    shell_rw_none = 0, shell_rw_if = 1, shell_rw_then = 2, shell_rw_elif = 3, shell_rw_else = 4,
    shell_rw_fi = 5, shell_rw_for = 6, shell_rw_while = 7, shell_rw_until = 8, shell_rw_do = 9,
    shell_rw_done = 10, shell_rw_in = 11, shell_rw_case = 12, shell_rw_case_word = 13,
    shell_rw_pattern = 14, shell_rw_case_body = 15, shell_rw_esac = 16, shell_rw_invalid = 17,
    shell_rw_syntax_error = 18,
};

enum : uint8_t {
    shell_cmd_plain = 0, shell_cmd_subshell = 1, shell_cmd_test = 2, shell_cmd_function = 3,
};

struct shell_redirect {
    shell_redirect *next;
    char *name;      // file name (encoded word) or here-document text
    int fd;          // the descriptor redirected
    int dup;         // shell_dup_*, n >= 0 duplicate n; here-documents: flag set below
    uint8_t kind;    // row of shell_redirect_modes; 5 = here-document whose body has been read
};

enum : int { shell_heredoc_strip_tabs = 1, shell_heredoc_quoted = 2 };
// shell_dup_word: the descriptor is the expanded name ("-" closes).
enum : int { shell_dup_file = -1, shell_dup_close = -3, shell_dup_word = -4 };
enum : uint8_t { shell_redir_heredoc_read = 5 };

struct shell_redirect_mode {
    uint8_t kind;
    char op[3];
    int open_flags;
    int default_fd;
};
extern const shell_redirect_mode shell_redirect_modes[5];

struct shell_command {
    int pid;
    int assignment_count;        // leading assignment words
    uint8_t kind;                // shell_cmd_*
    uint8_t exit_code;
    shell_pipe *group;           // brace group, subshell, function body, reserved-word construct
    shell_function *defined_function;
    char **argv;                 // null-terminated encoded words
    shell_redirect *redirects;   // in source order
};

struct shell_pipe {
    shell_pipe *next;
    int command_count;
    int running;
    int stopped;
    int job_id;
    int process_group;
    char *job_text;
    shell_command *commands;     // command_count entries (the parser may keep one spare zeroed entry)
    uint8_t follow_up;           // shell_follow_*
    uint8_t inverted;            // "!"
    uint8_t reserved_word;       // shell_rw_*
};

void shell_free_pipe_list(shell_pipe *list);

// ---------------------------------------------------------------------------------------------
// Lexer, parser and the parse-and-run loop (shell_parse.cpp)

// Returned by shell_parse_input after a syntax error (already reported, last status 1).
extern shell_pipe shell_parse_error_marker;
#define SHELL_PARSE_ERROR (&shell_parse_error_marker)

// end_char: ';' stream sources (one top-level list at a time), 0 string sources, ')' and '}' bodies.
shell_pipe *shell_parse_input(shell_input_source *source, int end_char);
void shell_run_input_source(shell_input_source *source, int end_char);
void shell_run_string(const char *text);
void shell_run_stored_string(const char *text);   // command substitution text
void shell_run_stream(FILE *stream);
// The double-quote encoding over raw text, for the expander (here-document bodies, ${} operands,
// arithmetic): runs until end_char (-1: end of input); returns 0, or -1 after reporting a syntax error.
int shell_encode_double_quoted(shell_input_source *source, shell_word_buffer *word, int end_char,
                               int process_backslashes);

// A ${...} operand (stored raw text) encoded as a word of its own; returns 0, or -1 after
// reporting a syntax error.
// Unquoted text of a value operand is encoded as an expansion of this kind, split as results are.
enum : int { shell_operand_in_dquotes = 1, shell_operand_pattern = 2 };
enum : char { shell_operand_text_kind = '\'' };
int shell_encode_operand(const char *text, shell_word_buffer *word, int mode);

// ---------------------------------------------------------------------------------------------
// Expansion and arithmetic (shell_expand.cpp, shell_arith.cpp)

char **shell_expand_words(char **words, int flags);   // one allocation: null-terminated array + texts
char *shell_expand_to_string(const char *word, int remove_backslashes);
char *shell_expand_joined(char **words);
char *shell_expand_text(const char *text, int process_backslashes, int remove_backslashes);
int shell_expand_word(shell_word_buffer *fields, int field_index, const char *word);

struct shell_arith_context {
    const char *error;                          // null when none
    struct shell_arith_name *evaluating;        // names being evaluated, for loop detection
    const char *(*lookup)(const char *name);    // shell_variable_value
    void (*assign)(const char *name, const char *value);
};
long shell_arith(shell_arith_context *context, const char *text);
// Evaluates for the shell: reports an error (fatal when not interactive) and returns the value.
long shell_arith_checked(const char *text, int *failed);
// The next $RANDOM value, seeding on first use.
unsigned shell_random_next();
// Sets a shell variable from an expansion (${v=w}, $((v=n))); keeps shell_globals.ifs valid.
void shell_expansion_assign(const char *name, const char *value);

// ---------------------------------------------------------------------------------------------
// Variables, positional parameters and functions (shell_vars.cpp)

struct shell_variable {
    shell_variable *next;
    char *text;        // NAME=value
    int level;         // function nesting level; 0 for globals
    int capacity;      // 0: the shell's own heap copy; else length of an environment text
    uint8_t exported;
    uint8_t readonly;
};

struct shell_function {
    shell_function *next;
    char *name;
    shell_command *defining_command;
    shell_pipe *body;
};

const char *shell_variable_value(const char *name);
char *shell_assignment_text(const char *name, const char *value);   // "NAME=value", allocated
// A number in decimal into `digits` (room for 24 bytes); returns digits.
char *shell_format_long(long value, char *digits);
shell_variable *shell_find_variable(const char *name, int length);
int shell_set_variable(char *text, int export_mode, int level);  // export: 1 export, 0 keep, -1 unexport
int shell_unset_variable(const char *name, int length);
char *shell_find_in_path(const char *name);
bool shell_valid_name(const char *text, int length);
void shell_import_environment();       // start-up: QISH_VERSION, then environ, then PWD
void shell_refresh_prompts();
// "export NAME" of an unset name: it is exported when it is set (and forgotten by unset).
void shell_export_unset_name(const char *name);
void shell_unexport_unset_name(const char *name);
void shell_list_pending_exports();   // "export NAME" lines
// Prefix assignments of a builtin or function call are set by the executor, exported, at level
// function_level + 1 with `shadowed` pointing at the executor's own list; afterwards it unsets each
// and calls shell_restore_shadowed. shell_call_function keeps its own shadowed list for "local".
// Puts variables shadowed during a call or a command's prefix assignments back at the head of
// the variable list (re-exported when they were exported).
void shell_restore_shadowed(shell_variable *list);
// Removes every variable of nesting level >= level (unexported first when exported).
void shell_drop_variables_from_level(int level);

struct shell_positional_save {
    uint8_t owned;
    int count;
    char **argv;
};
// Replaces $1... by `params` (null-terminated, not copied; may be null), keeping $0.
void shell_save_positional(shell_positional_save *save, char **params);
void shell_restore_positional(shell_positional_save *save);

shell_function *shell_find_function(const char *name);
// Creates or replaces the function named by cmd->argv[0] with cmd's group body (which cmd gives up).
shell_function *shell_define_function(shell_command *cmd);
// Runs a function with argv (argv[0] the function's name) as its words; returns the status.
int shell_call_function(shell_function *function, char **argv);
// Prints text in the shell's single-quoted form (export and trap listings).
void shell_print_quoted(const char *text);
// Removes a function (unset -f); a running body is freed when its call returns. Returns 0.
int shell_remove_function(const char *name);
// Frees the positional parameters that "set" or a call allocated; none are left.
void shell_free_positional();
// After a fatal error's long jump back to the top: no function call is running any more.
void shell_forget_calls();
// Fatal "too many nested calls" when calls, eval or "." have used up the stack's limit.
void shell_check_nesting();
// Frees replaced and unset variable texts (a test watches it: the text is out of environ by then).
extern void (*shell_free_variable_text)(char *text);

// ---------------------------------------------------------------------------------------------
// Executor, redirections and builtin lookup (shell_exec.cpp)

typedef int (*shell_builtin_handler)(char **argv);
struct shell_builtin {
    const char *name;
    shell_builtin_handler handler;
};

int shell_execute_list(shell_pipe *list);
int shell_execute_pipe(shell_pipe *pipe);
[[noreturn]] void shell_child_exec(char **words, int assignment_count, char **expanded);
[[noreturn]] void shell_exec_or_die(char **argv);
const shell_builtin *shell_lookup_builtin(const char *name);
int shell_run_applet_entry(char **argv, int (*entry)(int, char **));
void shell_trace_words(char **words);  // xtrace: "+" then " %s" each, newline; nothing for none
// The shell's own streams (scripts, sourced files): their descriptors live at 10 or above,
// close-on-exec, and redirections move them out of the way.
int shell_move_to_high_fd(int fd);     // returns the new descriptor (old one closed), -1 on failure
void shell_register_stream(FILE *stream);
void shell_unregister_stream(FILE *stream);
// Children forked for pipelines and not reaped yet: no reaping pass runs while it is 0.
extern int shell_children_unreaped;

// ---------------------------------------------------------------------------------------------
// Jobs, signals, traps, start-up and leaving (shell_jobs.cpp)

[[noreturn]] void shell_leave(int status);
int shell_run_pending_traps();
int shell_wait_jobs(shell_pipe *pipe);
int shell_wait_foreground(shell_pipe *pipe);
void shell_add_job(shell_pipe *pipe);
void shell_reset_traps();
void shell_list_traps();
void shell_install_special_handlers();
// Child side of every fork that runs shell code: fatal errors leave through _exit, $RANDOM state cleared.
void shell_forked_child();
// A signal the programs the shell starts keep ignored: ignored when the shell started (job
// control signals of a job-control shell aside) or trapped with an empty action.
bool shell_signal_stays_ignored(int sig);
// The child of a background list without job control: SIGINT and SIGQUIT ignored for good.
void shell_ignore_for_background();
// Sets a disposition of the shell's own (a handler, SIG_IGN or SIG_DFL) and keeps the record
// of what a started program must get back.
void shell_set_disposition(int sig, void (*handler)(int));
// The signals (bit sig - 1) a program started without a fork must have at SIG_DFL: those with
// one of the shell's handlers, and those the shell ignores for itself only.
uint64_t shell_signals_to_default();

// ---------------------------------------------------------------------------------------------
// Builtins (shell_builtins.cpp: 2.104 ones; shell_jobs.cpp: jobs, traps, exit; shell_exec.cpp: exec)

int shell_builtin_source(char **argv);
int shell_builtin_colon(char **argv);   // also "true"
int shell_builtin_false(char **argv);
int shell_builtin_break(char **argv);
int shell_builtin_continue(char **argv);
int shell_builtin_return(char **argv);
int shell_builtin_cd(char **argv);
int shell_builtin_pwd(char **argv);
int shell_builtin_eval(char **argv);
int shell_builtin_export(char **argv);
int shell_builtin_local(char **argv);
int shell_builtin_unset(char **argv);
int shell_builtin_set(char **argv);
// The options of set and of the shell's command line, by letter or -o name; false for none.
bool shell_set_option_letter(int letter, bool on);
bool shell_set_option_name(const char *name, bool on);
// $-: the letters of the options that are on (room for 16 bytes); returns out.
char *shell_option_flags(char *out);
int shell_builtin_shift(char **argv);
int shell_builtin_type(char **argv);
int shell_builtin_umask(char **argv);
int shell_builtin_read(char **argv);
int shell_builtin_ulimit(char **argv);
int shell_builtin_memleak(char **argv);
int shell_builtin_bg(char **argv);
int shell_builtin_fg(char **argv);
int shell_builtin_jobs(char **argv);
int shell_builtin_wait(char **argv);
int shell_builtin_trap(char **argv);
int shell_builtin_exit(char **argv);
int shell_builtin_exec(char **argv);

// ---------------------------------------------------------------------------------------------
// The process-wide state, behind applet_state_ptr

constexpr int shell_trap_count = 65;   // 0 = EXIT, then signals 1 to 64

struct shell_globals {
    int interactive_fd;             // 0 = not interactive, else a duplicate of 0 at 255 or above
    char *ps1;
    char *ps2;
    void *edit_options;             // line editor (not yet)
    pid_t shell_pid;                // $$
    pid_t parent_pid;               // PPID
    pid_t last_background_pid;      // $!, 0 = none
    uint32_t random_shift;          // $RANDOM shift register, 0 = not seeded
    uint32_t random_lcg;
    int run_nesting;                // run-list nesting level
    int last_job_id;
    pid_t saved_terminal_group;     // 0 = no job control
    shell_pipe *jobs;
    uint8_t opt_pipefail;
    uint8_t opt_noexec;
    uint8_t opt_xtrace;
    uint8_t opt_errexit;            // -e
    uint8_t opt_nounset;            // -u
    uint8_t opt_noglob;             // -f
    uint8_t opt_stdin;              // commands come from standard input ($- shows s)
    int errexit_ignored;            // > 0: running a condition, an and-or list's left side or a ! pipe
    uint8_t in_trap;                // a trap action runs: "exit" alone leaves with trap_status
    uint8_t trap_status;            // $? when that action began
    uint8_t interrupted;            // SIGINT without a trap
    uint8_t break_flag;             // 1 break, 2 continue
    int8_t return_state;            // -1 allowed, 1 requested, else none possible
    int8_t exiting;
    uint8_t last_status;
    uint8_t params_owned;
    int param_count;                // including $0
    char **params;                  // params[0] is $0; null-terminated
    int break_depth;
    int loop_depth;
    char *ifs;
    char *cwd;                      // "(unknown)" when getcwd fails
    shell_variable *variables;
    char **prefix_assignments;      // NAME=value texts expanded so far for the running command, or null
    unsigned substitutions_run;     // counts command substitutions (a command's status depends on it)
    shell_function *functions;
    shell_variable **shadowed;      // where set_variable pushes shadowed variables, or null
    int function_level;
    uint32_t special_signals;
    uint32_t fatal_signals;
    uint32_t ignored_at_start;      // job control signals that came ignored
    char **traps;                   // shell_trap_count entries, allocated on first use
    sigset_t pending_signals;
    void *memleak_base;
    struct sigaction signal_template;
    uint64_t caught_signals;        // bit sig - 1: one of the shell's handlers is installed
    uint64_t ignored_by_shell;      // bit sig - 1: the shell set SIG_IGN
    uint64_t ignored_for_good;      // bit sig - 1: ignored on entry (or in a background list):
                                    // a non-interactive shell neither traps nor resets it
    uint64_t entry_known;           // bit sig - 1: ignored_for_good holds the entry state (taken
                                    // when the shell first changes the signal, or first asks)
    char input_buffer[1024];
    void *variable_index;           // name lookup table beside the variable list (shell_vars.cpp)
};

inline shell_globals *shell_state() { return static_cast<shell_globals *>(applet_state_ptr); }

int applet_sh(int argc, char **argv);
