// more: a page at a time on the terminal; into a pipe it copies like cat. The terminal's
// settings go back on every way out: q, the end, a fatal signal and the fatal error path.
#include "text/cat.h"
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/keys.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

struct more_globals {
    int tty_fd;
    struct termios saved;
};

more_globals *globals()
{
    static_assert(sizeof(more_globals) <= sizeof(shared_work_area));
    return reinterpret_cast<more_globals *>(shared_work_area);
}

void terminal_back()
{
    terminal_restore(globals()->tty_fd, &globals()->saved);
}

void on_fatal_signal(int)
{
    write_char_stderr('\n');
    terminal_back();
    _exit(1);
}

const char help_line[] = "(Enter:next line Space:next page Q:quit R:show the rest)";

enum : int { key_quit = -100 };

// The key that ends the prompt: '\n', ' ', 'r', or key_quit (q, or the terminal gone).
int ask(FILE *input, uint64_t size, char *key_buffer)
{
    int shown = printf("--More-- ");
    if (size) {
        uint64_t step = size / 100 ? size / 100 : 1;
        off_t at = ftello(input);
        shown += printf("(%u%% of %llu bytes)", static_cast<unsigned>(static_cast<uint64_t>(at < 0 ? 0 : at) / step),
                        static_cast<unsigned long long>(size));
    }
    bool helped = false;
    for (;;) {
        fflush(stdout);
        stdout_error_fatal();
        int64_t key = read_key_code(globals()->tty_fd, key_buffer, -1);
        // a hung-up or unreadable terminal ends it as q does; waiting on would spin
        if (key == key_error)
            return key_quit;
        int k = key >= 'A' && key <= 'Z' ? static_cast<int>(key) + 32 : static_cast<int>(key);
        if (k == '\r')
            k = '\n';
        if (k == '\n' || k == ' ' || k == 'r' || k == 'q') {
            printf("\r%*s\r", shown, "");
            return k == 'q' ? key_quit : k;
        }
        if (!helped) {
            shown += printf("%s", help_line);
            helped = true;
        }
    }
}

struct page_state {
    unsigned width, height;
    unsigned lines, column;
    int last_key;
    bool full;
};

void read_size(page_state *page)
{
    unsigned rows = 24, cols = 80;
    get_terminal_size(globals()->tty_fd, &cols, &rows);
    page->height = rows > 1 ? rows - 1 : 1;
    page->width = cols ? cols : 1;
}

void line_ended(page_state *page)
{
    page->lines++;
    page->column = 0;
    if (page->lines >= page->height || page->last_key == '\n')
        page->full = true;
}

// The next character of the input as the screen shows it: controls (C0 but tab and newline,
// DEL, C1 raw or UTF-8-encoded) as "^X" or "."; file bytes never drive the terminal.
struct shown_char {
    int code;  // the first byte, EOF at the end
    char text[4];
    size_t length;
    unsigned width;
};

bool next_shown(FILE *input, shown_char *ch)
{
    int c = getc(input);
    ch->code = c;
    ch->length = 1;
    ch->width = 1;
    if (c == EOF)
        return false;
    ch->text[0] = static_cast<char>(c);
    if (c == '\t' || c == '\n')
        return true;
    if (c < 32 || c == 127) {
        ch->text[0] = '^';
        ch->text[1] = c == 127 ? '?' : static_cast<char>(c + 64);
        ch->length = ch->width = 2;
        return true;
    }
    if (c < 128)
        return true;
    if (c >= 0xc2 && c <= 0xf4) {
        // a whole sequence, or else its lead byte alone (the rest is read again)
        size_t need = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4, got = 1;
        for (; got < need; got++) {
            int d = getc(input);
            if (d == EOF || (d & 0xc0) != 0x80) {
                if (d != EOF)
                    ungetc(d, input);
                break;
            }
            ch->text[got] = static_cast<char>(d);
        }
        uint32_t code;
        if (got == need && utf8_sequence_length(ch->text, need, &code) == need) {
            if (terminal_control_length(ch->text, need)) {
                ch->text[0] = '.';
                return true;
            }
            ch->length = need;
            ch->width = static_cast<unsigned>(terminal_char_width(code));
            return true;
        }
        // no character: the lead and the bytes read after it (one can be pushed back) as dots
        memset(ch->text, '.', got);
        ch->length = got;
        ch->width = static_cast<unsigned>(got);
        return true;
    }
    ch->text[0] = '.';  // a raw C1 byte, or one that is no character
    return true;
}

// false when the user quit.
bool show_file(FILE *input, page_state *page, char *key_buffer)
{
    struct stat sb;
    uint64_t size = fstat(fileno(input), &sb) == 0 && S_ISREG(sb.st_mode) ? static_cast<uint64_t>(sb.st_size) : 0;
    shown_char ch;
    while (next_shown(input, &ch)) {
        int c = ch.code;
        unsigned advance = c == '\t' ? 8 - page->column % 8 : c == '\n' ? 0 : ch.width;
        for (int pass = 0; pass < 2; pass++) {
            if (page->full && page->last_key != 'r') {
                int key = ask(input, size, key_buffer);
                if (key == key_quit)
                    return false;
                page->last_key = key;
                read_size(page);
                page->lines = 0;
            }
            page->full = false;
            if (pass || c == '\n' || page->column + advance <= page->width)
                break;
            // the character goes to a new line
            putchar('\n');
            line_ended(page);
            advance = c == '\t' ? 8 : ch.width;
        }
        if (c == '\t') {
            for (unsigned i = 0; i < advance; i++)
                putchar(' ');
        } else {
            fwrite(ch.text, 1, ch.length, stdout);
        }
        stdout_error_fatal();
        if (c == '\n')
            line_ended(page);
        else
            page->column += advance;
    }
    return true;
}

}  // namespace

int applet_more(int, char **argv)
{
    argv++;
    if (*argv && !strcmp(*argv, "--"))
        argv++;
    int tty = isatty(1) ? open("/dev/tty", O_RDONLY | O_CLOEXEC) : -1;
    if (tty < 0) {
        fflush(stdout);
        return cat_files_to_stdout(argv);
    }
    more_globals *g = globals();
    g->tty_fd = tty;
    if (terminal_keys_mode(tty, &g->saved, ICANON | ECHO)) {
        close(tty);
        fflush(stdout);
        return cat_files_to_stdout(argv);
    }
    fatal_cleanup_hook = terminal_back;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM})
        sigaction(sig, &action, nullptr);

    char key_buffer[key_buffer_size] = {};
    page_state page = {};
    read_size(&page);
    static char *standard_input[] = {nullptr};
    bool from_stdin = !*argv;
    char **names = from_stdin ? standard_input : argv;
    bool going = true;
    for (char **name = names; going && (from_stdin || *name); name++) {
        FILE *input = from_stdin ? stdin : fopen_or_report(*name, "r");
        if (!input)
            continue;
        going = show_file(input, &page, key_buffer);
        if (input != stdin)
            fclose(input);
        if (!going)
            break;
        fflush(stdout);
        stdout_error_fatal();
        if (from_stdin)
            break;
    }
    fatal_cleanup_hook = nullptr;
    terminal_back();
    return 0;
}
