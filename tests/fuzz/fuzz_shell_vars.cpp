// Outside input of the variable unit: mode texts (umask, chmod), lines that "read" splits on any
// IFS, and sequences of assignments, unsets and function scopes on the variable store and its
// name index. None may crash; the index must agree with the list after every input.
#include "cmdshell/shell.h"
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/filetree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

shell_globals *set_up_once()
{
    static shell_globals *g;
    if (g)
        return g;
    g = static_cast<shell_globals *>(calloc(1, sizeof(shell_globals)));
    applet_state_ptr = g;
    current_applet = "sh";
    log_targets = 0;
    static char *params[] = {const_cast<char *>("sh"), nullptr};
    g->params = params;
    g->param_count = 1;
    freopen("/dev/null", "w", stdout);
    return g;
}

void fuzz_mode(const char *text, uint8_t start)
{
    mode_t mode = (start & 1 ? S_IFDIR : S_IFREG) | ((start * 37u) & 07777);
    mode_t before = mode;
    if (!parse_mode_spec(text, &mode) && mode != before)
        abort();  // an error must leave the mode alone
    if ((mode & S_IFMT) != (before & S_IFMT))
        abort();  // only permission bits change
}

void fuzz_read(shell_globals *g, const char *line, size_t length, uint8_t selector)
{
    static const char *const ifs_choices[] = {nullptr, ":", " :", "", "\t\n", ": \\"};
    const char *ifs = ifs_choices[selector % 6];
    if (ifs) {
        char *text = static_cast<char *>(malloc(strlen(ifs) + 5));
        sprintf(text, "IFS=%s", ifs);
        shell_set_variable(text, 0, 0);
    } else
        shell_unset_variable("IFS", 3);
    int fds[2];
    if (pipe(fds) != 0)
        return;
    // The pipe holds the whole line (the input is at most 4096 bytes).
    if (write(fds[1], line, length) < 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    close(fds[1]);
    char fd_text[16];
    snprintf(fd_text, sizeof fd_text, "%d", fds[0]);
    char read_name[] = "read", u[] = "-u", r[] = "-r", a[] = "a", b[] = "b", c[] = "c";
    char *argv[8] = {read_name, u, fd_text};
    int n = 3;
    if (selector & 0x08)
        argv[n++] = r;
    int names = (selector >> 4) % 4;
    char *name_list[] = {a, b, c};
    for (int i = 0; i < names; i++)
        argv[n++] = name_list[i];
    argv[n] = nullptr;
    shell_builtin_read(argv);
    close(fds[0]);
    (void)g;
}

// Each byte is one step on a small set of names, so the same names meet again and again.
void fuzz_store(shell_globals *g, const uint8_t *data, size_t size)
{
    shell_variable *shadowed = nullptr;
    for (size_t i = 0; i < size; i++) {
        char name[4] = {'v', static_cast<char>('a' + (data[i] & 7)), '\0', '\0'};
        int op = data[i] >> 3 & 7;
        if (op < 3) {
            char *text = static_cast<char *>(malloc(16));
            snprintf(text, 16, "%s=%u", name, static_cast<unsigned>(i));
            shell_set_variable(text, op == 2 ? 1 : 0, g->function_level);
        } else if (op < 5) {
            shell_unset_variable(name, 2);
        } else if (op == 5 && g->function_level < 3) {
            g->shadowed = &shadowed;
            g->function_level++;
        } else if (op == 6 && g->function_level > 0) {
            shell_drop_variables_from_level(g->function_level);
            g->function_level--;
            shell_variable *back = shadowed;
            shadowed = nullptr;
            shell_restore_shadowed(back);
        }
    }
    while (g->function_level > 0) {
        shell_drop_variables_from_level(g->function_level);
        g->function_level--;
    }
    shell_variable *back = shadowed;
    g->shadowed = nullptr;
    shell_restore_shadowed(back);
    for (shell_variable *var = g->variables; var; var = var->next) {
        int length = static_cast<int>(strchr(var->text, '=') - var->text);
        if (shell_find_variable(var->text, length) != var)
            abort();  // the index lost or duplicated a name
    }
    shell_drop_variables_from_level(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    shell_globals *g = set_up_once();
    if (size < 2 || size > 4096)
        return 0;
    uint8_t selector = data[0];
    const char *rest = reinterpret_cast<const char *>(data + 1);
    size_t length = size - 1;
    switch (selector % 3) {
    case 0: {
        char *text = strndup(rest, length);
        fuzz_mode(text, data[0]);
        free(text);
        break;
    }
    case 1:
        fuzz_read(g, rest, length, selector);
        break;
    default:
        fuzz_store(g, data + 1, length);
        break;
    }
    return 0;
}
