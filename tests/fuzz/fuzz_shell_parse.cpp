// libFuzzer target: the shell's parser over arbitrary text, as a -c string and as a script stream.
// Every parse must end in a tree that frees cleanly or in a reported syntax error.
#include "cmdshell/shell.h"
#include "framework/applet.h"
#include "support/diagnostics.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>

static void parse_all(shell_input_source *source, int end_char)
{
    for (int i = 0; i < 10000; i++) {
        shell_pipe *list = shell_parse_input(source, end_char);
        if (list == SHELL_PARSE_ERROR || !list)
            return;
        shell_free_pipe_list(list);
        if (end_char != ';')
            return;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Only parsing: no tree is run, so nothing forks or executes.
    static shell_globals state;
    applet_state_ptr = &state;
    current_applet = "sh";
    log_targets = 0;
    exit_delay = -1;
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    // A backslash at the very end of the input is fatal: it comes back here.
    if (setjmp(fatal_jump_buffer) == 0) {
        shell_input_source source;
        shell_string_source_init(&source, text);
        parse_all(&source, 0);
    }
    if (setjmp(fatal_jump_buffer) == 0) {
        shell_input_source source;
        shell_stored_string_source_init(&source, text);
        parse_all(&source, 0);
    }
    if (setjmp(fatal_jump_buffer) == 0) {
        FILE *stream = fmemopen(text, size ? size : 1, "r");
        if (stream) {
            shell_input_source source;
            shell_stream_source_init(&source, stream);
            parse_all(&source, ';');
            fclose(stream);
        }
    }
    free(text);
    return 0;
}
