// xargs: builds command lines from the words of standard input and runs them.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/process.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum : uint32_t {
    opt_trace = 0x1,
    opt_no_empty = 0x2,
    opt_words = 0x4,
    opt_size = 0x8,
    opt_eof = 0x10,
    opt_eof_big = 0x20,
    opt_prompt = 0x40,
    opt_exit = 0x80,
    opt_nul = 0x100,
};

struct xargs_input {
    std::string data;   // bytes read and not yet taken as words
    size_t pos = 0;
    bool at_eof = false;
    bool nul = false;
    const char *eof_word = nullptr;
};

// More input after what is buffered; false at the end.
bool fill(xargs_input *in)
{
    if (in->at_eof)
        return false;
    if (in->pos > 0) {
        in->data.erase(0, in->pos);
        in->pos = 0;
    }
    char buf[65536];
    ssize_t n = read_waiting(0, buf, sizeof buf, true);
    if (n <= 0) {
        in->at_eof = true;
        return false;
    }
    in->data.append(buf, size_t(n));
    return true;
}

bool is_blank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next word into *word, starting at in->pos, which it does not move: the caller takes the
// word (in->pos = *next) only when it fits. false when the input holds no more words.
bool next_word(xargs_input *in, std::string *word, size_t *next)
{
    word->clear();
    size_t i = in->pos;
    auto byte_at = [&](size_t k, unsigned char *c) {
        // fill() moves the buffered bytes to the front: keep indexes relative to pos
        while (k >= in->data.size()) {
            size_t base = in->pos;
            if (!fill(in))
                return false;
            k -= base;
            i -= base;
        }
        *c = static_cast<unsigned char>(in->data[k]);
        return true;
    };
    unsigned char c;
    if (in->nul) {
        bool any = false;
        while (byte_at(i, &c)) {
            any = true;
            i++;
            if (c == '\0')
                break;
            *word += char(c);
        }
        *next = i;
        return any;
    }
    bool started = false;
    char quote = 0;
    while (byte_at(i, &c)) {
        i++;
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                *word += char(c);
            continue;
        }
        if (is_blank(c)) {
            if (!word->empty())
                break;
            continue;
        }
        started = true;
        if (c == '\'' || c == '"') {
            quote = char(c);
        } else if (c == '\\') {
            if (!byte_at(i, &c))
                break;
            i++;
            *word += char(c);
        } else {
            *word += char(c);
        }
    }
    if (quote)
        fatal_error("unmatched %s quote", quote == '\'' ? "single" : "double");
    *next = i;
    return started && !word->empty();
}

void discard_rest(xargs_input *in)
{
    in->data.clear();
    in->pos = 0;
    while (fill(in)) {
        in->data.clear();
        in->pos = 0;
    }
}

struct xargs_state {
    std::vector<std::string> words;  // the words of this pass
    bool leftover_too_long = false;
};

// Reads words while they fit into room bytes and max_words words.
void read_words(xargs_input *in, xargs_state *xs, long room, long max_words)
{
    std::string word;
    size_t next;
    xs->words.clear();
    xs->leftover_too_long = false;
    while (long(xs->words.size()) < max_words && next_word(in, &word, &next)) {
        if (in->eof_word && word == in->eof_word) {
            discard_rest(in);
            return;
        }
        long cost = long(word.size()) + 1;
        if (cost > room) {
            xs->leftover_too_long = xs->words.empty();
            return;
        }
        room -= cost;
        in->pos = next;
        xs->words.push_back(word);
    }
}

FILE *tty_stream;

bool confirmed()
{
    fputs(" ?...", stderr);
    fflush(stderr);
    if (!tty_stream)
        tty_stream = open_stream_read_or_die("/dev/tty");
    int c = getc(tty_stream);
    bool yes = c == 'y' || c == 'Y';
    while (c != EOF && c != '\n')
        c = getc(tty_stream);
    return yes;
}

// The status of one command line: 0, 123, 124, 125, 126 or 127.
int run_command(char **argv)
{
    // The vfork child shares errno: a failed exec leaves its reason here.
    errno = 0;
    int status = run_and_wait(argv);
    if (status == 111 && errno != 0) {
        int reason = errno;
        report_errno_for(argv[0]);
        return reason == ENOENT ? 127 : 126;
    }
    if (status == 255) {
        report_error("%s: exited with status 255; aborting", argv[0]);
        return 124;
    }
    if (status >= 0x180) {
        report_error("%s: terminated by signal %d", argv[0], status - 0x180);
        return 125;
    }
    return status == 0 ? 0 : 123;
}

} // namespace

int applet_xargs(int, char **argv)
{
    const char *words_text = nullptr, *size_text = nullptr, *eof_small = nullptr, *eof_big = nullptr;
    long_options_list = "no-run-if-empty\0\0r";
    uint32_t opts = parse_options(argv, "+trn:s:e::E:px0", &words_text, &size_text, &eof_small, &eof_big);
    argv += optind;
    xargs_input in;
    in.nul = opts & opt_nul;
    // -E over -e; an empty text turns the end word off.
    if (opts & (opt_eof | opt_eof_big))
        in.eof_word = (opts & opt_eof_big) ? eof_big : eof_small;
    if (in.eof_word && !*in.eof_word)
        in.eof_word = nullptr;
    static const char *echo_command[] = {"echo", nullptr};
    char **command = *argv ? argv : const_cast<char **>(echo_command);
    long limit;
    if (opts & opt_size) {
        limit = parse_int_dec_range(size_text, 1, INT_MAX);
    } else {
        long arg_max = sysconf(_SC_ARG_MAX);
        limit = (arg_max >= 2049 && arg_max <= 34815) ? arg_max - 2048 : 32768;
    }
    int command_count = 0;
    for (char **w = command; *w; w++, command_count++)
        limit -= long(strlen(*w)) + 1;
    if (limit <= 0)
        fatal_error("can't fit single argument within argument list size limit");
    long max_words = (opts & opt_words) ? parse_int_dec_range(words_text, 1, INT_MAX) : limit;

    xargs_state xs;
    int result = 0;
    for (bool first = true;; first = false) {
        read_words(&in, &xs, limit, max_words);
        if (xs.words.empty()) {
            if (xs.leftover_too_long)
                fatal_error("argument line too long");
            if ((opts & opt_no_empty) || !first)
                break;
        }
        std::vector<char *> line(command, command + command_count);
        for (auto &w : xs.words)
            line.push_back(w.data());
        line.push_back(nullptr);
        if (opts & (opt_trace | opt_prompt)) {
            fputs(line[0], stderr);
            for (size_t i = 1; line[i]; i++)
                fprintf(stderr, " %s", line[i]);
            if (!(opts & opt_prompt))
                fputc('\n', stderr);
            fflush(stderr);
        }
        if ((opts & opt_prompt) && !confirmed())
            continue;
        int status = run_command(line.data());
        // A failed run is remembered: a later good one does not hide it.
        if (status != 0)
            result = status;
        if (status != 0 && status != 123)
            break;
        if (xs.words.empty())
            break;
    }
    return result;
}
