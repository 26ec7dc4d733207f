// The shell's variable store, its environment, positional parameters and function table.
#include "cmdshell/shell.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/wrappers.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Keeps shell variables as NAME=value texts in a linked list, with a hash index beside it for
// lookups, and keeps the process environment in step through putenv and unsetenv. Assignments go
// through shell_set_variable, which overwrites a variable, adds one, or parks an outer one on the
// running call's shadow list. shell_call_function ties the parts together: it swaps positional
// parameters, raises the variable level, runs the body, then drops the locals and brings the
// shadowed variables back. Prompts and IFS are cached as pointers into variable texts, so they are
// refreshed whenever such a variable changes. Function bodies pass between the parse tree, the
// function table and running calls.
extern char **environ;

static void free_text(char *text)
{
    free(text);
}

// A hook, so other code can substitute its own way of releasing a text that a variable has held.
// Texts that never became a variable's are passed to free directly.
void (*shell_free_variable_text)(char *text) = free_text;

static const char version_text[] = "QISH_VERSION=1.20.2";

static int name_length(const char *text)
{
    const char *eq = strchr(text, '=');
    return eq ? static_cast<int>(eq - text) : static_cast<int>(strlen(text));
}

// The byte at text[length] is read only after length bytes have matched, so it lies within the
// string. The test for '=' keeps PATH from matching PATHX=1.
static bool text_has_name(const char *text, const char *name, int length)
{
    // The first byte settles most misses without a call.
    return text[0] == name[0] && strncmp(text, name, length) == 0 && text[length] == '=';
}

// Names whose values the shell keeps pointers to (prompts, IFS).
static bool is_cached_name(const char *name, int length)
{
    // Any three-letter name starting with PS matches, PS4 as well as PS1; the extra match costs
    // only a refresh.
    return length == 3 && ((name[0] == 'P' && name[1] == 'S') || strncmp(name, "IFS", 3) == 0);
}

static void release_text(shell_variable *var)
{
    // Capacity 0 marks heap text owned by the variable. A positive capacity marks a string from
    // the environment block the process started with, which must not be freed.
    if (var->capacity == 0)
        shell_free_variable_text(var->text);
    var->text = nullptr;
}

static void free_variable(shell_variable *var)
{
    release_text(var);
    free(var);
}

// The caller owns the result. The two extra bytes hold '=' and the terminator: A and bc need 1 + 2
// + 2 = 5 bytes.
char *shell_assignment_text(const char *name, const char *value)
{
    size_t n = strlen(name), v = strlen(value);
    char *text = static_cast<char *>(malloc_or_die(n + v + 2));
    memcpy(text, name, n);
    text[n] = '=';
    memcpy(text + n + 1, value, v + 1);
    return text;
}

// Without printf's machinery: arithmetic and $? format numbers all the time.
char *shell_format_long(long value, char *digits)
{
    char reversed[24];
    int n = 0;
    // Negating as unsigned keeps the most negative long correct, since its magnitude does not fit
    // in a long. Digits come out lowest first, so -45 is collected as 5, 4 and then written
    // backwards after the sign. With a 64-bit long, the caller's buffer needs up to 21 bytes.
    unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    // Testing at the end of the loop makes zero produce one digit instead of an empty string.
    do {
        reversed[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    char *out = digits;
    if (value < 0)
        *out++ = '-';
    while (n)
        *out++ = reversed[--n];
    *out = '\0';
    return digits;
}

bool shell_valid_name(const char *text, int length)
{
    if (length < 0)
        length = static_cast<int>(strlen(text));
    if (length == 0)
        return false;
    for (int i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Explicit ranges keep the answer independent of the locale. A digit is accepted except in
        // first place: x2 passes, 2x does not.
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!alpha && (i == 0 || c < '0' || c > '9'))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Name index beside the list: open addressing over the names. The list stays the one order that
// "set" and the environment show; it never holds two variables of one name.

struct variable_index {
    uint32_t mask;    // slot count - 1, a power of two minus one
    // Tombstones count because they lengthen probes just as live entries do; only a rebuild gets
    // rid of them.
    uint32_t used;    // live entries and tombstones
    shell_variable **slots;
};

// Only the address matters. Its text is null, so every probe must compare against the tombstone
// before looking at a name.
static shell_variable tombstone_node;
static shell_variable *const tombstone = &tombstone_node;

// FNV-1a over the name alone, never the value, so changing a variable's value leaves its slot
// valid. The unsigned multiplication wraps by definition.
static uint32_t name_hash(const char *name, int length)
{
    uint32_t h = 2166136261u;
    for (int i = 0; i < length; i++)
        h = (h ^ static_cast<unsigned char>(name[i])) * 16777619u;
    return h;
}

static void index_place(variable_index *index, shell_variable *var)
{
    uint32_t i = name_hash(var->text, name_length(var->text)) & index->mask;
    while (index->slots[i] && index->slots[i] != tombstone)
        i = (i + 1) & index->mask;
    // A reused tombstone was already counted when its slot was first taken, so only an empty slot
    // raises the count.
    if (!index->slots[i])
        index->used++;
    index->slots[i] = var;
}

static variable_index *index_rebuild(shell_globals *g)
{
    variable_index *index = static_cast<variable_index *>(g->variable_index);
    if (!index) {
        index = static_cast<variable_index *>(zalloc_or_die(sizeof *index));
        g->variable_index = index;
    }
    uint32_t live = 0;
    for (shell_variable *var = g->variables; var; var = var->next)
        live++;
    uint32_t size = 64;
    // Leaves the table at most a quarter full: 16 variables fit in 64 slots, 17 need 68 and so get
    // 128. The size stays a power of two, which the mask depends on.
    while (size < live * 4)
        size *= 2;
    free(index->slots);
    index->slots = static_cast<shell_variable **>(zalloc_or_die(size * sizeof *index->slots));
    index->mask = size - 1;
    index->used = 0;
    for (shell_variable *var = g->variables; var; var = var->next)
        index_place(index, var);
    return index;
}

// Returns the slot, not the variable, so that index_replace can overwrite it. The probe steps over
// tombstones and ends at an empty slot, which the load limit in index_insert guarantees. A rebuild
// makes the returned address stale.
static shell_variable **index_find(variable_index *index, const char *name, int length)
{
    uint32_t i = name_hash(name, length) & index->mask;
    for (; index->slots[i]; i = (i + 1) & index->mask)
        if (index->slots[i] != tombstone && text_has_name(index->slots[i]->text, name, length))
            return &index->slots[i];
    return nullptr;
}

// Called after var was linked into the list.
static void index_insert(shell_variable *var)
{
    shell_globals *g = shell_state();
    variable_index *index = static_cast<variable_index *>(g->variable_index);
    // With no index yet there is nothing to update; the first lookup builds one from the list.
    if (!index)
        return;
    // Keeps at most three quarters of the slots used: with 64 slots the 48th entry is still placed
    // and the next forces a rebuild. The rebuild walks the list, which is why var must already be
    // linked, and it places var too.
    if ((index->used + 1) * 4 > (index->mask + 1) * 3)
        index_rebuild(g);
    else
        index_place(index, var);
}

// Called while var still holds its text; `with` takes its slot (null: the name goes).
static void index_replace(shell_variable *var, shell_variable *with)
{
    variable_index *index = static_cast<variable_index *>(shell_state()->variable_index);
    if (!index)
        return;
    shell_variable **slot = index_find(index, var->text, name_length(var->text));
    if (slot)
        *slot = with ? with : tombstone;
}

// The name need not be terminated at length, so callers can pass a whole NAME=value text.
shell_variable *shell_find_variable(const char *name, int length)
{
    shell_globals *g = shell_state();
    variable_index *index = static_cast<variable_index *>(g->variable_index);
    if (!index)
        index = index_rebuild(g);
    shell_variable **slot = index_find(index, name, length);
    return slot ? *slot : nullptr;
}

// The result points into a variable's text, a prefix assignment or a static buffer, so it is
// borrowed and lasts only until that storage changes. Prefix assignments win over stored
// variables.
const char *shell_variable_value(const char *name)
{
    shell_globals *g = shell_state();
    int length = static_cast<int>(strlen(name));
    if (g->prefix_assignments) {
        const char *found = nullptr;
        for (char **p = g->prefix_assignments; *p; p++)
            if (text_has_name(*p, name, length))
                found = *p;
        if (found)
            return found + length + 1;
    }
    if (shell_variable *var = shell_find_variable(name, length))
        return var->text + length + 1;
    // Reached only when no variable has the name, so an assignment to RANDOM or PPID hides the
    // computed value. Both share this buffer, and the next computed lookup overwrites it.
    static char computed[24];
    if (strcmp(name, "PPID") == 0) {
        snprintf(computed, sizeof computed, "%ld", static_cast<long>(g->parent_pid));
        return computed;
    }
    if (strcmp(name, "RANDOM") == 0) {
        snprintf(computed, sizeof computed, "%u", shell_random_next());
        return computed;
    }
    return nullptr;
}

void shell_refresh_prompts()
{
    shell_globals *g = shell_state();
    const char *ps1 = shell_variable_value("PS1");
    const char *ps2 = shell_variable_value("PS2");
    // These pointers are borrowed from a variable or a literal. They must not be freed or written
    // through, and they dangle once the variable's text is replaced, until this runs again.
    g->ps1 = const_cast<char *>(ps1 ? ps1 : "\\w \\$ ");
    g->ps2 = const_cast<char *>(ps2 ? ps2 : "> ");
}

static void refresh_cached_values()
{
    shell_refresh_prompts();
    const char *ifs = shell_variable_value("IFS");
    shell_state()->ifs = const_cast<char *>(ifs ? ifs : " \t\n");
}

// Stores new text in var; the environment sees the new text before the old one is freed.
static void replace_text(shell_variable *var, char *text)
{
    if (strcmp(var->text, text) == 0) {
        free(text);
        return;
    }
    size_t length = strlen(text);
    // A text from the starting environment is overwritten where it stands if the new one fits, and
    // environ sees it without putenv. HOME=/root has capacity 10, so HOME=/a goes in place while
    // HOME=/home/x, 12 bytes, moves to the heap and sets the capacity to 0 for good.
    if (var->capacity > 0 && length <= static_cast<size_t>(var->capacity)) {
        memcpy(var->text, text, length + 1);
        free(text);
        return;
    }
    char *old = var->text;
    bool from_environment = var->capacity > 0;
    var->text = text;
    var->capacity = 0;
    if (var->exported)
        putenv(var->text);
    if (!from_environment)
        shell_free_variable_text(old);
}

// Names given to "export" while unset: exported once they are set.
static char **pending_exports;
static int pending_export_count;

static bool take_pending_export(const char *name, int length)
{
    // The terminator check keeps FOO from matching a pending FOOBAR. The last entry fills the gap,
    // so order is not kept.
    for (int i = 0; i < pending_export_count; i++)
        if (strncmp(pending_exports[i], name, length) == 0 && !pending_exports[i][length]) {
            free(pending_exports[i]);
            pending_exports[i] = pending_exports[--pending_export_count];
            return true;
        }
    return false;
}

void shell_export_unset_name(const char *name)
{
    // Removing an earlier entry first keeps each name in the list once, which take_pending_export
    // relies on because it removes a single match.
    take_pending_export(name, static_cast<int>(strlen(name)));
    pending_exports = static_cast<char **>(
        realloc_or_die(pending_exports, (pending_export_count + 1) * sizeof(char *)));
    pending_exports[pending_export_count++] = strdup_or_die(name);
}

void shell_unexport_unset_name(const char *name)
{
    take_pending_export(name, static_cast<int>(strlen(name)));
}

void shell_list_pending_exports()
{
    for (int i = 0; i < pending_export_count; i++)
        printf("export %s\n", pending_exports[i]);
}

// Owns text from the moment of the call, even when it returns -1. A positive export_mode exports,
// a negative one removes the export, and zero keeps the variable's present state.
int shell_set_variable(char *text, int export_mode, int level)
{
    shell_globals *g = shell_state();
    const char *eq = strchr(text, '=');
    if (!eq) {
        free(text);
        return -1;
    }
    int length = static_cast<int>(eq - text);
    shell_variable *var = shell_find_variable(text, length);
    if (var && var->readonly) {
        report_error("%s: readonly variable", text);
        free(text);
        return -1;
    }
    if (export_mode < 0)
        unsetenv_name(text);
    // A variable at the same or a deeper level is overwritten, so a plain assignment at level 0
    // changes a local of level 1. A level 1 assignment over a level 0 variable shadows it instead,
    // but only while a call supplies a shadow list.
    bool in_place = var && (var->level >= level || !g->shadowed);
    if (in_place && export_mode < 0)
        var->exported = 0;  // before replace_text, which puts exported texts into environ
    if (in_place) {
        replace_text(var, text);
    } else if (var) {
        // A local over an outer variable: the outer one waits on the call's list.
        shell_variable *fresh = static_cast<shell_variable *>(zalloc_or_die(sizeof *fresh));
        fresh->text = text;
        fresh->level = level;
        fresh->exported = export_mode < 0 ? 0 : var->exported;
        shell_variable **link = &g->variables;
        while (*link != var)
            link = &(*link)->next;
        // The local takes the outer variable's place in the list and its index slot. The outer one
        // keeps its text, and its next pointer now links the shadow list.
        fresh->next = var->next;
        *link = fresh;
        index_replace(var, fresh);
        var->next = *g->shadowed;
        *g->shadowed = var;
        var = fresh;
        if (var->exported)
            putenv(var->text);
    } else {
        var = static_cast<shell_variable *>(zalloc_or_die(sizeof *var));
        var->text = text;
        var->level = level;
        // The pending mark is taken before export_mode is tested, so it is used up even when the
        // caller gave an explicit mode.
        if (pending_export_count && take_pending_export(text, length) && export_mode == 0)
            export_mode = 1;
        shell_variable **link = &g->variables;
        while (*link)
            link = &(*link)->next;
        *link = var;
        index_insert(var);
    }
    if (export_mode > 0)
        var->exported = 1;
    // Has to follow the text change, since the cached pointers may still refer to the text just
    // freed.
    if (is_cached_name(var->text, length))
        refresh_cached_values();
    if (export_mode < 0)
        var->exported = 0;
    else if (var->exported)
        putenv(var->text);
    return 0;
}

int shell_unset_variable(const char *name, int length)
{
    shell_globals *g = shell_state();
    shell_variable *var = shell_find_variable(name, length);
    // Comes before the test for a missing variable, because a name that was only marked for export
    // has no variable yet.
    if (pending_export_count)
        take_pending_export(name, length);
    if (!var)
        return 0;
    if (var->readonly) {
        report_error("%.*s: readonly variable", length, name);
        return 1;
    }
    shell_variable **link = &g->variables;
    while (*link != var)
        link = &(*link)->next;
    *link = var->next;
    index_replace(var, nullptr);
    unsetenv_name(var->text);
    // Worked out before the variable is freed, so name may point into the variable's own text.
    bool prompt = is_cached_name(name, length);
    free_variable(var);
    if (prompt)
        refresh_cached_values();
    return 0;
}

// Removes each variable at the given level or deeper. The index and environment are cleared while
// the text still exists, and the cached pointers are refreshed once after the loop.
void shell_drop_variables_from_level(int level)
{
    shell_globals *g = shell_state();
    bool prompt = false;
    shell_variable **link = &g->variables;
    while (shell_variable *var = *link) {
        if (var->level < level) {
            link = &var->next;
            continue;
        }
        *link = var->next;
        index_replace(var, nullptr);
        if (var->exported)
            unsetenv_name(var->text);
        prompt = prompt || is_cached_name(var->text, name_length(var->text));
        free_variable(var);
    }
    if (prompt)
        refresh_cached_values();
}

void shell_restore_shadowed(shell_variable *list)
{
    shell_globals *g = shell_state();
    bool prompt = false;
    while (shell_variable *var = list) {
        list = var->next;
        int length = name_length(var->text);
        // A global made after the local was unset must not hide the value coming back.
        if (shell_variable *stale = shell_find_variable(var->text, length)) {
            shell_variable **link = &g->variables;
            while (*link != stale)
                link = &(*link)->next;
            *link = stale->next;
            index_replace(stale, nullptr);
            if (stale->exported)
                unsetenv_name(stale->text);
            free_variable(stale);
        }
        // A returning variable goes to the head of the list, not to its former position.
        var->next = g->variables;
        g->variables = var;
        index_insert(var);
        if (var->exported)
            putenv(var->text);
        prompt = prompt || is_cached_name(var->text, length);
    }
    if (prompt)
        refresh_cached_values();
}

void shell_import_environment()
{
    shell_globals *g = shell_state();
    // An inherited value is removed first, and the shell's own readonly entry is linked before the
    // loop, so the import cannot bring in another.
    unsetenv("QISH_VERSION");
    shell_variable *version = static_cast<shell_variable *>(zalloc_or_die(sizeof *version));
    version->text = strdup_or_die(version_text);
    version->exported = 1;
    version->readonly = 1;
    shell_variable **link = &g->variables;
    while (*link)
        link = &(*link)->next;
    *link = version;
    link = &version->next;
    index_insert(version);
    for (char **env = environ; env && *env; env++) {
        // The first entry of a name is the one getenv sees; later ones stay out of the list.
        if (!strchr(*env, '=') || shell_find_variable(*env, name_length(*env)))
            continue;
        shell_variable *var = static_cast<shell_variable *>(zalloc_or_die(sizeof *var));
        var->text = *env;
        // An imported text contains at least '=', so its capacity is above zero, which is what
        // marks it as not ours to free.
        var->capacity = static_cast<int>(strlen(*env));
        var->exported = 1;
        *link = var;
        link = &var->next;
        index_insert(var);
    }
    // Waits until the loop is done, because putenv may move the array that environ points to.
    putenv(version->text);
    free(g->cwd);
    g->cwd = getcwd(nullptr, 0);
    if (!g->cwd)
        g->cwd = strdup_or_die("(unknown)");
    shell_set_variable(asprintf_or_die("PWD=%s", g->cwd), 1, 0);
    shell_refresh_prompts();
}

// Returns a heap string for the caller to free, or null. Only existence is tested, not permission
// to execute.
char *shell_find_in_path(const char *name)
{
    const char *path = shell_variable_value("PATH");
    if (!path)
        return nullptr;
    for (;;) {
        const char *end = strchr(path, ':');
        int length = end ? static_cast<int>(end - path) : static_cast<int>(strlen(path));
        // An empty component stands for the current directory: with /bin::/usr/bin the second
        // candidate is the bare name.
        char *candidate = length ? asprintf_or_die("%.*s/%s", length, path, name) : strdup_or_die(name);
        if (access(candidate, F_OK) == 0)
            return candidate;
        free(candidate);
        if (!end)
            return nullptr;
        path = end + 1;
    }
}

// ---------------------------------------------------------------------------------------------
// Positional parameters. params_owned: 0 borrowed, 1 array and strings from "set", 2 the array
// of a call (its strings borrowed).

void shell_free_positional()
{
    shell_globals *g = shell_state();
    if (g->params_owned == 1)
        for (int i = 1; i < g->param_count; i++)
            free(g->params[i]);
    if (g->params_owned)
        free(g->params);
    g->params = nullptr;
    g->param_count = 0;
    g->params_owned = 0;
}

void shell_save_positional(shell_positional_save *save, char **params)
{
    shell_globals *g = shell_state();
    save->owned = g->params_owned;
    save->count = g->param_count;
    save->argv = g->params;
    int n = 0;
    while (params && params[n])
        n++;
    // Room for the shell's own name in front and the null at the end: two parameters need four
    // slots and give a count of 3. The strings are not copied, so they must outlive the call.
    char **argv = static_cast<char **>(malloc_or_die((n + 2) * sizeof *argv));
    argv[0] = g->params && g->params[0] ? g->params[0] : const_cast<char *>("");
    for (int i = 0; i < n; i++)
        argv[i + 1] = params[i];
    argv[n + 1] = nullptr;
    g->params = argv;
    g->param_count = n + 1;
    g->params_owned = 2;
}

void shell_restore_positional(shell_positional_save *save)
{
    shell_globals *g = shell_state();
    // Frees whatever is current, which may be an array that "set" installed during the call,
    // before the saved one returns.
    shell_free_positional();
    g->params = save->argv;
    g->param_count = save->count;
    g->params_owned = save->owned;
}

// ---------------------------------------------------------------------------------------------
// Functions. A body may be replaced or unset while it runs: the running call keeps it and frees
// it when it returns.

struct call_frame {
    call_frame *outer;
    shell_pipe *body;
    shell_pipe *retired_bodies;        // chained through the lists' own next pointers
    shell_function *retired_functions;
};

// Frames live on the C stack of shell_call_function, so this may only point at calls still in
// progress.
static call_frame *innermost_call;

static void append_pipes(shell_pipe **list, shell_pipe *more)
{
    while (*list)
        list = &(*list)->next;
    *list = more;
}

// Frees a function's body (and, when node is given, its name and node) unless a call runs it.
static void retire_function(shell_pipe *body, shell_function *node)
{
    call_frame *owner = nullptr;
    for (call_frame *frame = innermost_call; frame; frame = frame->outer)
        if (body && frame->body == body)
            owner = frame;
    if (owner) {
        append_pipes(&owner->retired_bodies, body);
        if (node) {
            node->next = owner->retired_functions;
            owner->retired_functions = node;
        }
        return;
    }
    shell_free_pipe_list(body);
    if (node) {
        free(node->name);
        free(node);
    }
}

shell_function *shell_find_function(const char *name)
{
    for (shell_function *f = shell_state()->functions; f; f = f->next)
        if (f->name[0] == name[0] && strcmp(f->name, name) == 0)
            return f;
    return nullptr;
}

shell_function *shell_define_function(shell_command *cmd)
{
    shell_globals *g = shell_state();
    shell_function *f = shell_find_function(cmd->argv[0]);
    if (f) {
        shell_pipe *old = f->body;
        f->body = nullptr;
        if (f->defining_command) {
            // Its parse tree frees it, unless that tree is cmd's own and takes it at once.
            f->defining_command->group = old;
            f->defining_command->defined_function = nullptr;
        } else if (old) {
            retire_function(old, nullptr);
        }
    } else {
        f = static_cast<shell_function *>(zalloc_or_die(sizeof *f));
        f->name = strdup_or_die(cmd->argv[0]);
        shell_function **link = &g->functions;
        while (*link)
            link = &(*link)->next;
        *link = f;
    }
    // Must follow the hand-back above. When a loop runs the same definition twice, cmd->group is
    // null until the old body is returned to it, and this line then takes that body again.
    f->body = cmd->group;
    cmd->group = nullptr;
    f->defining_command = cmd;
    cmd->defined_function = f;
    return f;
}

int shell_remove_function(const char *name)
{
    shell_globals *g = shell_state();
    shell_function **link = &g->functions;
    while (*link && strcmp((*link)->name, name) != 0)
        link = &(*link)->next;
    shell_function *f = *link;
    if (!f)
        return 0;
    *link = f->next;
    // The command outlives the function here, so its pointer to the node about to go is cleared.
    if (f->defining_command)
        f->defining_command->defined_function = nullptr;
    if (f->body) {
        retire_function(f->body, f);
    } else {
        free(f->name);
        free(f);
    }
    return 0;
}

// Runaway recursion (f() { f; }, an eval or "." of itself) must end in a message, not a crash:
// each nesting checks how much of the stack limit the shell has used.
void shell_check_nesting()
{
    static uintptr_t stack_base, stack_room;
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (!stack_base) {
        struct rlimit limit;
        uintptr_t size = 8u << 20;
        if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            size = static_cast<uintptr_t>(limit.rlim_cur);
        if (size > (64u << 20))
            size = 64u << 20;
        stack_base = here;
        // Leaves 512 KB spare for a large stack, or half of a small one: an 8 MB limit allows 7.5
        // MB below the first frame measured here.
        stack_room = size > (1u << 20) ? size - (512u << 10) : size / 2;
    }
    // The stack is taken to grow downwards; the first comparison also keeps the unsigned
    // subtraction from wrapping.
    if (here < stack_base && stack_base - here > stack_room)
        fatal_error("too many nested calls");
}

int shell_call_function(shell_function *function, char **argv)
{
    shell_globals *g = shell_state();
    shell_check_nesting();
    shell_positional_save params;
    shell_save_positional(&params, argv[0] ? argv + 1 : nullptr);
    int8_t saved_return = g->return_state;
    g->return_state = -1;
    // The caller's loops are not the body's: break and continue there only report.
    int saved_loop_depth = g->loop_depth;
    g->loop_depth = 0;
    shell_variable *shadowed = nullptr;
    shell_variable **saved_shadowed = g->shadowed;
    g->shadowed = &shadowed;
    // Above every variable there is: the prefix assignments of a builtin that runs this call
    // (eval, ".") sit one above the caller's level and must outlive the call.
    int saved_level = g->function_level;
    int level = saved_level;
    for (shell_variable *var = g->variables; var; var = var->next)
        if (var->level > level)
            level = var->level;
    // With a caller at level 0 and prefix assignments at 1, the body runs at level 2, so dropping
    // from level 2 leaves those assignments alone.
    g->function_level = level + 1;
    call_frame frame = {innermost_call, function->body, nullptr, nullptr};
    innermost_call = &frame;

    shell_execute_list(function->body);
    int status = g->last_status;

    innermost_call = frame.outer;
    // Runs while function_level still holds the call's level, and before the shadowed variables
    // return, so their names are free in the list and index.
    shell_drop_variables_from_level(g->function_level);
    g->function_level = saved_level;
    g->shadowed = saved_shadowed;
    shell_restore_shadowed(shadowed);
    g->return_state = saved_return;
    g->loop_depth = saved_loop_depth;
    shell_restore_positional(&params);
    // The frame is already unlinked, so retire_function no longer finds this call as the owner and
    // can free the body.
    if (frame.retired_bodies)
        retire_function(frame.retired_bodies, nullptr);
    while (shell_function *f = frame.retired_functions) {
        frame.retired_functions = f->next;
        free(f->name);
        free(f);
    }
    return status;
}

// After a fatal error's long jump no call is running any more.
void shell_forget_calls()
{
    // The jump abandons the stack on which the frames lived, so the old pointer would dangle.
    innermost_call = nullptr;
}

// The output reads back as one shell word: it's becomes 'it'"'"'s', and an empty text becomes ''.
void shell_print_quoted(const char *text)
{
    // Inside single quotes; a run of single quotes leaves them and sits in double quotes.
    putchar('\'');
    while (*text) {
        size_t run = strcspn(text, "'");
        if (run) {
            fwrite(text, 1, run, stdout);
        } else {
            // A zero run above means text starts with a quote, so this run is at least 1 and the
            // loop always advances.
            run = strspn(text, "'");
            printf("'\"%.*s\"'", static_cast<int>(run), text);
        }
        text += run;
    }
    putchar('\'');
}
