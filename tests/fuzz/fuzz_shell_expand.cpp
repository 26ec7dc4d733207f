// Hostile encoded words and arithmetic texts: the expander and the evaluator must never crash.
// The first byte picks the entry point; no input can start a command substitution (every
// backquote and "$(" is defused), so nothing forks.
#include "cmdshell/shell.h"
#include "framework/applet.h"
#include "support/diagnostics.h"

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

void set_up_once()
{
    static bool done;
    if (done)
        return;
    done = true;
    auto *g = static_cast<shell_globals *>(calloc(1, sizeof(shell_globals)));
    applet_state_ptr = g;
    current_applet = "sh";
    log_targets = 0;
    g->interactive_fd = 1;  // errors go on instead of leaving
    g->shell_pid = getpid();
    static char *params[] = {const_cast<char *>("sh"), const_cast<char *>("a b"), const_cast<char *>(""),
                             const_cast<char *>("*"), nullptr};
    g->params = params;
    g->param_count = 4;
    shell_set_variable(strdup("v=abc*def"), 0, 0);
    shell_set_variable(strdup("n=12"), 0, 0);
    shell_set_variable(strdup("loop=loop+1"), 0, 0);
    shell_set_variable(strdup("self=(self=n)+n"), 0, 0);
    char dir[] = "/tmp/kv_fuzz_XXXXXX";
    if (mkdtemp(dir) && chdir(dir) == 0) {
        close(creat("a.c", 0644));
        close(creat("b{1,2}", 0644));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    set_up_once();
    if (size < 1 || size > 4096)
        return 0;
    char *text = static_cast<char *>(malloc(size));
    memcpy(text, data + 1, size - 1);
    text[size - 1] = '\0';
    for (size_t i = 0; i + 1 < size; i++) {
        if (text[i] == '`' || (text[i] & 0x7F) == '`')
            text[i] = '\'';
        if (text[i] == '$' && text[i + 1] == '(')
            text[i + 1] = '[';
    }
    // Brace expansion is exponential by nature: keep the alternatives few; and globbing stays in
    // the fixture directory (no '/', so no walk through the whole file system).
    if (data[0] % 5 == 2) {
        size_t braces = 0;
        for (size_t i = 0; i + 1 < size; i++) {
            braces += text[i] == '{' || text[i] == ',';
            if (text[i] == '/')
                text[i] = '_';
        }
        if (braces > 12) {
            free(text);
            return 0;
        }
    }
    exit_delay = -1;
    if (setjmp(fatal_jump_buffer) == 0) {
        char *words[] = {text, text, nullptr};
        switch (data[0] % 5) {
        case 0: {
            int failed = 0;
            shell_arith_checked(text, &failed);
            break;
        }
        case 1:
            free(shell_expand_words(words, shell_expand_single_word));
            break;
        case 2:
            free(shell_expand_words(words, shell_expand_escape_glob | shell_expand_glob));
            break;
        case 3:
            free(shell_expand_to_string(text, data[0] & 8));
            break;
        case 4:
            free(shell_expand_text(text, data[0] & 8, data[0] & 16));
            break;
        }
    }
    exit_delay = 0;
    free(text);
    return 0;
}
