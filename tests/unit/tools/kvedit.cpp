// Runs the line editor and the key reader on the terminal it is given, for the pty tests.
// Results go to descriptor 3 when it is open (else to standard output), one line each:
//   line mode: "<result> <line>" with the line's bytes escaped as \xHH outside 0x21..0x7e
//              (a space is \x20), then "tty echo=<0|1> icanon=<0|1>";
//   key mode:  one key code per line, then "end <errno>".
// Options: -h history, -c completion, -s SIZE, -t TIMEOUT, -n LINES (calls in a row),
// -a LINE (a history line stored first; repeatable), -H (list the history at the end),
// -k (key mode), -p PROMPT, -N (the call's number before the prompt), -j (SIGUSR1 makes a fatal error inside the call, which long-jumps
// out as in the shell: "jumped" and the terminal state follow; SIGUSR2 makes one that exits;
// SIGTERM kills the driver after its handler put the terminal back, as the shell's dying
// handler does).
#include "support/diagnostics.h"
#include "support/keys.h"
#include "support/lineedit.h"
#include "framework/applet.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <csetjmp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

FILE *results;
edit_options *options;
char *buffer;

void free_all()
{
    if (options) {
        for (char *line : options->history)
            free(line);
        free(options);
    }
    free(buffer);
}

void fatal_in_the_editor(int sig)
{
    exit_delay = sig == SIGUSR1 ? -1 : 0;
    fatal_error("fatal error while editing");
}

void print_escaped(const char *text, int n)
{
    for (int i = 0; i < n; i++) {
        unsigned char c = text[i];
        if (c > 0x20 && c < 0x7f && c != '\\')
            fputc(c, results);
        else
            fprintf(results, "\\x%02x", c);
    }
}

void print_terminal_state()
{
    struct termios t;
    if (tcgetattr(0, &t) == 0)
        fprintf(results, "tty echo=%d icanon=%d\n", (t.c_lflag & ECHO) ? 1 : 0,
                (t.c_lflag & ICANON) ? 1 : 0);
    else
        fprintf(results, "tty none\n");
    fflush(results);
}

void die_by_signal(int sig)
{
    line_edit_terminal_back();
    signal(sig, SIG_DFL);
    raise(sig);
}

int key_mode(int timeout)
{
    struct termios saved, raw;
    bool terminal = tcgetattr(0, &saved) == 0;
    if (terminal) {
        raw = saved;
        raw.c_lflag &= ~(ICANON | ECHO | ISIG);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(0, TCSANOW, &raw);
    }
    fprintf(results, "ready\n");
    fflush(results);
    char buffer[key_buffer_size] = {};
    for (;;) {
        int64_t key = read_key_code(0, buffer, timeout);
        if (key == -1) {
            fprintf(results, "end %d\n", errno);
            break;
        }
        if (key_is_cursor_report(key))
            fprintf(results, "report %u %u\n", key_report_row(key), key_report_column(key));
        else
            fprintf(results, "%lld\n", static_cast<long long>(key));
        fflush(results);
    }
    if (terminal)
        tcsetattr(0, TCSANOW, &saved);
    fflush(results);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    results = fcntl(3, F_GETFD) >= 0 ? fdopen(3, "w") : stdout;
    int flags = 0, size = edit_line_max, timeout = -1, lines = 1;
    bool keys = false, list_history = false, jump = false, numbered = false;
    const char *prompt = "> ";
    const char *preload[64];
    int preloaded = 0;
    int opt;
    while ((opt = getopt(argc, argv, "hcs:t:n:a:Hkp:jN")) != -1) {
        switch (opt) {
        case 'h': flags |= edit_keep_history; break;
        case 'c': flags |= edit_tab_completion; break;
        case 's': size = atoi(optarg); break;
        case 't': timeout = atoi(optarg); break;
        case 'n': lines = atoi(optarg); break;
        case 'a': if (preloaded < 64) preload[preloaded++] = optarg; break;
        case 'H': list_history = true; break;
        case 'k': keys = true; break;
        case 'p': prompt = optarg; break;
        case 'j': jump = true; break;
        case 'N': numbered = true; break;
        default: return 2;
        }
    }
    if (keys) {
        signal(SIGHUP, SIG_IGN);  // the terminal's hang-up is read as the end of input
        return key_mode(timeout);
    }
    options = flags ? line_state_new(flags) : nullptr;
    for (int i = 0; i < preloaded; i++)
        edit_history_remember(options, preload[i]);
    buffer = static_cast<char *>(malloc(size + 16));
    if (jump) {
        current_applet = "kvedit";
        if (setjmp(fatal_jump_buffer)) {
            line_edit_abandon();
            fprintf(results, "jumped\n");
            print_terminal_state();
            line_edit_abandon();  // a second call finds nothing to do
            free_all();
            return 0;
        }
        signal(SIGUSR1, fatal_in_the_editor);
        signal(SIGUSR2, fatal_in_the_editor);
        signal(SIGTERM, die_by_signal);
        fprintf(results, "ready\n");
        fflush(results);
    }
    for (int i = 0; i < lines; i++) {
        // A canary after the caller's buffer shows any write past its size.
        memset(buffer, 0x5a, size + 16);
        char numbered_prompt[256];
        snprintf(numbered_prompt, sizeof(numbered_prompt), "%d%s", i + 1, prompt);
        int n = read_line_interactive(options, numbered ? numbered_prompt : prompt, buffer, size,
                                      timeout);
        if (n < 0) {
            fprintf(results, "%d errno=%d\n", n, errno);
        } else {
            fprintf(results, "%d ", n);
            print_escaped(buffer, n);
            fputc('\n', results);
        }
        for (int j = size; j < size + 16; j++) {
            if (buffer[j] != 0x5a) {
                fprintf(results, "overflow\n");
                break;
            }
        }
        print_terminal_state();
        if (n < 0 && lines > 1 && errno != EAGAIN)
            break;
    }
    if (list_history && options) {
        fprintf(results, "history %d\n", options->history_count);
        for (int i = 0; i < options->history_count; i++) {
            fprintf(results, "h ");
            print_escaped(options->history[i], static_cast<int>(strlen(options->history[i])));
            fputc('\n', results);
        }
    }
    fflush(results);
    free_all();
    return 0;
}
