// dd, head, tail, tee and split: byte-stream copiers.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/process.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// The index of the argument that holds p (an option's text points into argv).
int argument_index(char **argv, const char *p)
{
    // The terminating zero counts as inside its string, so an empty text at the end of an argument
    // is found too. head and tail compare two of these indexes to learn which of -n and -c was
    // given last.
    for (int i = 0; argv[i]; i++)
        if (p >= argv[i] && p <= argv[i] + strlen(argv[i]))
            return i;
    return -1;
}

void write_stdout_or_die(const void *buf, size_t n)
{
    if (write_all(1, buf, n) != ssize_t(n))
        fatal_error_with_errno("write error");
}

// dd.
struct dd_counters {
    uint64_t out_full, out_partial, in_full, in_partial, bytes, start_usec;
};

// A signal handler takes no pointer of its own, so the counters sit in the global
// shared_work_area, where dd_report finds them. applet_dd must therefore keep its data in other
// buffers.
dd_counters *dd_stats()
{
    return reinterpret_cast<dd_counters *>(shared_work_area);
}

// Formatting for the report, safe in a signal handler: no stdio, no allocation, no
// static buffers.
struct report_text {
    char text[512];
    size_t used;
};

void report_put(report_text *r, const char *s)
{
    while (*s && r->used < sizeof r->text)
        r->text[r->used++] = *s++;
}

// Digits come out last first and are then copied in reverse. min_digits adds leading zeros: 42
// with 6 gives 000042. 24 places hold the 20 digits of the largest 64-bit value.
void report_number(report_text *r, uint64_t v, int min_digits = 1)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v || n < min_digits);
    while (n && r->used < sizeof r->text)
        r->text[r->used++] = digits[--n];
}

// The same text as human_readable_size(value, 1, 0).
void report_human(report_text *r, uint64_t value)
{
    static const char units[] = "KMGTPEZY";
    int unit = -1;
    unsigned fraction = 0;
    // fraction keeps the rounded tenths of the last division alone. 1536 leaves 512, and (5120 +
    // 512) / 1024 = 5, printed as 1.5K. Six divisions bring the largest 64-bit value below 1024,
    // so unit stays inside units.
    while (value > 1023) {
        fraction = unsigned(((value % 1024) * 10 + 512) / 1024);
        value /= 1024;
        unit++;
    }
    // Tenths can round up to 10: 2047 leaves 1023, which gives (10230 + 512) / 1024 = 10, so it
    // prints as 2.0K.
    if (fraction == 10) {
        value++;
        fraction = 0;
    }
    report_number(r, value);
    if (unit >= 0) {
        char tail[4] = {'.', char('0' + fraction), units[unit], 0};
        report_put(r, tail);
    }
}

// Runs both from the SIGUSR1 handler, in the middle of a copy, and at the end of applet_dd. It
// only reads the counters, so a report does not disturb the copy.
void dd_report()
{
    const dd_counters *c = dd_stats();
    report_text r;
    r.used = 0;
    report_number(&r, c->in_full);
    report_put(&r, "+");
    report_number(&r, c->in_partial);
    report_put(&r, " records in\n");
    report_number(&r, c->out_full);
    report_put(&r, "+");
    report_number(&r, c->out_partial);
    report_put(&r, " records out\n");
    report_number(&r, c->bytes);
    report_put(&r, " bytes (");
    report_human(&r, c->bytes);
    report_put(&r, "B) copied, ");
    uint64_t elapsed = clock_usec() - c->start_usec;
    report_number(&r, elapsed / 1000000);
    report_put(&r, ".");
    report_number(&r, elapsed % 1000000, 6);
    report_put(&r, " seconds, ");
    // A run too short to measure counts as one microsecond, so that the rate does not divide by
    // zero.
    double seconds = elapsed ? double(elapsed) / 1e6 : 1e-6;
    report_human(&r, uint64_t(double(c->bytes) / seconds));
    report_put(&r, "B/s\n");
    // The handler may interrupt code that is about to look at errno, so write must not leave its
    // own value there.
    int saved = errno;
    ssize_t ignored = write(2, r.text, r.used);
    (void)ignored;
    errno = saved;
}

void dd_report_signal(int)
{
    dd_report();
}

const suffix_multiplier dd_suffixes[] = {
    {"c", 1}, {"w", 2}, {"b", 512}, {"kD", 1000}, {"k", 1024}, {"K", 1024},
    {"MD", 1000000}, {"M", 1048576}, {"GD", 1000000000}, {"G", 1073741824}, {"", 0},
};

} // namespace

int applet_dd(int, char **argv)
{
    // The first four values must be 1, 2, 4 and 8 in the order of the word list for conv=, since
    // the parser sets 1u << i from the word's index there.
    enum { conv_notrunc = 1, conv_sync = 2, conv_noerror = 4, conv_fsync = 8, two_buffers = 0x10, count_given = 0x20 };
    uint32_t ibs = 512, obs = 512;
    uint64_t count = 0, seek = 0, skip = 0;
    const char *input = nullptr, *output = nullptr;
    unsigned flags = 0;
    argv++;
    if (*argv && strcmp(*argv, "--") == 0)
        argv++;
    for (; *argv; argv++) {
        char *eq = strchr(*argv, '=');
        if (!eq)
            show_applet_usage_and_exit();
        std::string key(*argv, eq);
        const char *value = eq + 1;
        // The case numbers are positions in this list. Arguments apply from left to right, so
        // "bs=4k obs=1M" reads 4096 bytes and writes 1048576 at a time.
        switch (index_in_string_list("bs\0count\0seek\0skip\0if\0of\0ibs\0obs\0conv\0", key.c_str())) {
        case 0:
            ibs = obs = parse_uint_dec_range_suffix(value, 1, 2147483647, dd_suffixes);
            break;
        case 1:
            count = parse_uint64_dec_suffix(value, dd_suffixes);
            flags |= count_given;
            break;
        case 2:
            seek = parse_uint64_dec_suffix(value, dd_suffixes);
            break;
        case 3:
            skip = parse_uint64_dec_suffix(value, dd_suffixes);
            break;
        case 4:
            input = value;
            break;
        case 5:
            output = value;
            break;
        case 6:
            ibs = parse_uint_dec_range_suffix(value, 1, 2147483647, dd_suffixes);
            break;
        case 7:
            obs = parse_uint_dec_range_suffix(value, 1, 2147483647, dd_suffixes);
            break;
        case 8: {
            std::string words(value);
            for (char *w = strtok(words.data(), ","); w; w = strtok(nullptr, ",")) {
                int i = index_in_string_list("notrunc\0sync\0noerror\0fsync\0", w);
                if (i < 0)
                    fatal_error("invalid argument '%s' to '%s'", w, "conv");
                flags |= 1u << i;
            }
            break;
        }
        default:
            show_applet_usage_and_exit();
        }
    }
    // With equal sizes each input block is written as it came, even when short; with different
    // sizes the output is first gathered into blocks of obs.
    if (ibs != obs)
        flags |= two_buffers;
    char *in_buffer = static_cast<char *>(malloc_or_die(ibs));
    char *out_buffer = flags & two_buffers ? static_cast<char *>(malloc_or_die(obs)) : nullptr;
    size_t out_used = 0;
    dd_counters *stats = dd_stats();
    memset(stats, 0, sizeof *stats);
    signal_restarting(SIGUSR1, dd_report_signal);
    stats->start_usec = clock_usec();

    const char *input_name = "standard input", *output_name = "standard output";
    if (input) {
        move_descriptor(open_or_die(input, O_RDONLY), 0);
        input_name = input;
    }
    if (output) {
        int oflags = O_WRONLY | O_CREAT;
        // With seek= the part of the file before the offset must survive, so the file is not
        // emptied on opening but cut at seek * obs afterwards. Devices and pipes cannot be cut, so
        // that failure matters only for regular files and directories.
        if (!seek && !(flags & conv_notrunc))
            oflags |= O_TRUNC;
        move_descriptor(open3_or_die(output, oflags, 0666), 1);
        output_name = output;
        if (seek && !(flags & conv_notrunc) && ftruncate(1, off_t(seek * obs))) {
            struct stat st;
            if (fstat(1, &st) || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
                fatal_errno_for(output_name);
        }
    }
    // An input that cannot seek, such as a pipe, is skipped by reading. One read counts as one
    // block even when it is short.
    if (skip && lseek(0, off_t(skip * ibs), SEEK_CUR) < 0) {
        for (uint64_t i = 0; i < skip; i++) {
            ssize_t r = read_eintr(0, in_buffer, ibs);
            if (r < 0)
                fatal_errno_for(input_name);
            if (r == 0)
                break;
        }
    }
    if (seek && lseek(1, off_t(seek * obs), SEEK_CUR) < 0)
        fatal_errno_for(output_name);

    int status = 0;
    // Writes one piece; false after a reported failure.
    auto put = [&](const char *data, size_t n) {
        ssize_t w = write_all(1, data, n);
        if (w > 0)
            stats->bytes += uint64_t(w);
        if (w != ssize_t(n)) {
            report_error_with_errno("writing '%s'", output_name);
            status = 1;
            return false;
        }
        if (n == obs)
            stats->out_full++;
        else if (n)
            stats->out_partial++;
        if ((flags & conv_fsync) && fsync(1))
            fatal_errno_for(output_name);
        return true;
    };
    for (;;) {
        // The limit counts reads, short ones included, not bytes. count_given tells count=0, which
        // copies nothing, from no count at all.
        if ((flags & count_given) && stats->in_full + stats->in_partial == count)
            break;
        ssize_t r = read_eintr(0, in_buffer, ibs);
        if (r == 0)
            break;
        if (r < 0) {
            if (!(flags & conv_noerror))
                fatal_errno_for(input_name);
            // The failed block is stepped over and treated as an empty read; lseek_or_die ends the
            // run when the input cannot seek. With conv=sync it becomes a block of zeros, which
            // keeps later data at its offset; otherwise nothing is written for it.
            report_errno_for(input_name);
            lseek_or_die(0, ibs, SEEK_CUR);
            r = 0;
        }
        size_t n = size_t(r);
        if (n == ibs) {
            stats->in_full++;
        } else {
            stats->in_partial++;
            if (flags & conv_sync) {
                memset(in_buffer + n, 0, ibs - n);
                n = ibs;
            }
        }
        if (!out_buffer) {
            if (n && !put(in_buffer, n))
                break;
            continue;
        }
        bool ok = true;
        // Moves input into the output buffer and writes it each time it is full. With ibs=512 and
        // obs=2048 four full reads make one write; with ibs=2048 and obs=512 one read makes four.
        for (size_t used = 0; used < n && ok;) {
            size_t take = std::min(n - used, size_t(obs) - out_used);
            memcpy(out_buffer + out_used, in_buffer + used, take);
            out_used += take;
            used += take;
            if (out_used == obs) {
                ok = put(out_buffer, obs);
                out_used = 0;
            }
        }
        if (!ok)
            break;
    }
    // The rest that never filled a whole block goes out last, as a partial record, but not after a
    // write has failed.
    if (out_used && !status)
        put(out_buffer, out_used);
    if (close(0) && errno != EBADF)
        fatal_errno_for(input_name);
    // Some file systems report a lost write only at close, so the result is checked before the
    // final report.
    if (close(1))
        fatal_errno_for(output_name);
    dd_report();
    free(in_buffer);
    free(out_buffer);
    return status;
}

namespace {

// Drops argv[1] from the vector.
void remove_first_argument(char **argv)
{
    for (char **p = argv + 1; *p; p++)
        p[0] = p[1];
}

} // namespace

int applet_head(int, char **argv)
{
    const char *count_text = "10", *lines_text = nullptr, *bytes_text = nullptr;
    if (argv[1] && argv[1][0] == '-' && argv[1][1] >= '0' && argv[1][1] <= '9') {
        count_text = argv[1] + 1;
        remove_first_argument(argv);
    }
    unsigned flags = parse_options(argv, "n:c:qv", &lines_text, &bytes_text);
    bool bytes = false;
    if (lines_text || bytes_text) {
        // The later of -n and -c wins: in "-n 5 -c 3" the text 3 lies in a later argument, so
        // three bytes are printed.
        bytes = bytes_text && (!lines_text || argument_index(argv, bytes_text) > argument_index(argv, lines_text));
        count_text = bytes ? bytes_text : lines_text;
    }
    uint64_t count = parse_uint64_dec_suffix(count_text, bkm_suffixes);
    argv += optind;
    int operands = 0;
    while (argv[operands])
        operands++;
    bool headers = (flags & 8) || (operands > 1 && !(flags & 4));
    argv = operands_or_stdin(argv);
    int status = 0;
    static char buf[64 * 1024];
    const char *header_format = "==> %s <==\n";
    for (; *argv; argv++) {
        FILE *stream = open_input_stream(*argv);
        if (!stream) {
            status = 1;
            continue;
        }
        if (headers) {
            printf(header_format, stream == stdin ? standard_input_name : *argv);
            header_format = "\n==> %s <==\n";
        }
        // Reads go straight to the descriptor, past the stream's buffer, so that the file position
        // is exact when lseek gives bytes back.
        int fd = fileno(stream);
        uint64_t left = count;
        while (left) {
            // In byte mode no more than needed is asked for, so nothing is taken from a pipe
            // beyond the count. In line mode the end is known only after reading.
            size_t want = sizeof buf;
            if (bytes && left < want)
                want = size_t(left);
            ssize_t r = read_eintr(fd, buf, want);
            if (r < 0) {
                report_errno_for(*argv);
                status = 1;
                break;
            }
            if (r == 0)
                break;
            size_t take = size_t(r);
            if (bytes) {
                left -= take;
            } else {
                // Each newline uses up one line. With count 2 and the block "a\nb\nc\n", take
                // becomes 4 and lseek moves back by 2.
                for (const char *p = buf; (p = static_cast<const char *>(memchr(p, '\n', size_t(buf + r - p))));) {
                    p++;
                    if (!--left) {
                        take = size_t(p - buf);
                        break;
                    }
                }
            }
            fwrite_unlocked(buf, 1, take, stdout);
            // What was read past the end goes back to a seekable input for the next reader.
            if (take < size_t(r))
                lseek(fd, off_t(take) - off_t(r), SEEK_CUR);
        }
        if (stream != stdin)
            fclose(stream);
        fflush(stdout);
        stdout_error_fatal();
    }
    exit_after_stdout_flush(status);
}

namespace {

struct tail_file {
    // -1 marks a file that is not open, kept in the list with -F so that the follow loop can wait
    // for it.
    int fd;
    const char *name;
};

// Where the last count lines of the first size bytes of fd start; -1 after a read error.
off_t tail_lines_start(int fd, off_t size, uint64_t count)
{
    // Reads blocks backwards from size and counts newlines from the end; pread leaves the
    // descriptor's position alone. count must not be zero, as found would never equal it and the
    // result would be the whole file; applet_tail handles zero itself.
    static char buf[64 * 1024];
    off_t pos = size;
    uint64_t found = 0;
    while (pos > 0) {
        size_t chunk = size_t(std::min<off_t>(pos, off_t(sizeof buf)));
        pos -= off_t(chunk);
        size_t got = 0;
        while (got < chunk) {
            ssize_t r = pread(fd, buf + got, chunk - got, pos + off_t(got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return -1;
            got += size_t(r);
        }
        for (size_t i = chunk; i > 0;) {
            const char *hit = static_cast<const char *>(memrchr(buf, '\n', i));
            if (!hit)
                break;
            i = size_t(hit - buf);
            off_t at = pos + off_t(i);
            if (at == size - 1)
                continue;  // the newline ending the last line
            // For "a\nb\nc\n" and count 2, the newline at 5 is passed over, those at 3 and 1 are
            // counted, and the result is 2, where "b" starts.
            if (++found == count)
                return at + 1;
        }
    }
    return 0;
}

// The start of the last count lines (or bytes) of text.
size_t tail_start_in(const std::string &text, uint64_t count, bool bytes)
{
    if (bytes)
        return count >= text.size() ? 0 : text.size() - size_t(count);
    uint64_t found = 0;
    for (size_t i = text.size(); i > 0;) {
        const void *hit = memrchr(text.data(), '\n', i);
        if (!hit)
            break;
        i = size_t(static_cast<const char *>(hit) - text.data());
        if (i == text.size() - 1)
            continue;
        if (++found == count)
            return i + 1;
    }
    return 0;
}

// Rewinds a descriptor left beyond the end of a truncated file.
void tail_rewind_if_truncated(int fd)
{
    struct stat st;
    // lseek gives -1 on a pipe, so only seekable inputs go further. Without the rewind, reads
    // beyond the new end would return 0 until the file grew past the old position.
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pos > st.st_size)
        lseek(fd, 0, SEEK_SET);
}

// Reads fd to its end, writing what the count asks for; false after a read error.
bool tail_stream(tail_file *f, uint64_t count, bool bytes, bool from_start)
{
    static char buf[64 * 1024];
    std::deque<std::string> kept;
    uint64_t kept_units = 0;  // newlines or bytes in kept
    // Counts from the start begin at one: +3 leaves out two lines or bytes, and +0 means the same
    // as +1.
    uint64_t skip = count ? count - 1 : 0;
    for (;;) {
        tail_rewind_if_truncated(f->fd);
        ssize_t r = read_eintr(f->fd, buf, sizeof buf);
        if (r < 0) {
            report_errno_for(f->name);
            return false;
        }
        if (r == 0)
            break;
        if (from_start) {
            size_t at = 0;
            if (bytes) {
                size_t n = size_t(std::min<uint64_t>(skip, uint64_t(r)));
                skip -= n;
                at = n;
            } else {
                // Each newline found ends one skipped line. skip lasts from block to block, so a
                // block without a newline is dropped whole and the search goes on in the next.
                while (skip && at < size_t(r)) {
                    const void *hit = memchr(buf + at, '\n', size_t(r) - at);
                    if (!hit) {
                        at = size_t(r);
                        break;
                    }
                    at = size_t(static_cast<const char *>(hit) - buf) + 1;
                    skip--;
                }
            }
            write_stdout_or_die(buf + at, size_t(r) - at);
            continue;
        }
        if (!count)
            continue;
        kept.emplace_back(buf, size_t(r));
        auto units = [bytes](const std::string &s) {
            return bytes ? uint64_t(s.size()) : uint64_t(std::count(s.begin(), s.end(), '\n'));
        };
        kept_units += units(kept.back());
        // Whole blocks at the front go once the rest holds enough on its own.
        while (kept.size() > 1 && kept_units - units(kept.front()) >= count + (bytes ? 0 : 1)) {
            // Lines need count + 1 newlines in the remaining blocks, because the newline that ends
            // the text starts no further line: for the last 10 lines, 11. The units are subtracted
            // while the front block still exists.
            kept_units -= units(kept.front());
            kept.pop_front();
        }
    }
    if (!from_start && count) {
        std::string text;
        for (const std::string &s : kept)
            text += s;
        size_t start = tail_start_in(text, count, bytes);
        write_stdout_or_die(text.data() + start, text.size() - start);
    }
    return true;
}

// Shared by the first pass and the follow loop, so that only the very first header lacks the blank
// line. dprintf writes directly to the descriptor, like the data, which keeps the order.
const char *tail_header_format = "==> %s <==\n";

void tail_header(const char *name)
{
    if (dprintf(1, tail_header_format, name) < 0)
        fatal_errno_only();
    tail_header_format = "\n==> %s <==\n";
}

} // namespace

int applet_tail(int, char **argv)
{
    enum { follow = 1, bytes_option = 2, lines_option = 4, quiet = 8, sleep_option = 0x10, verbose = 0x20, by_name = 0x40 };
    const char *count_text = "10", *bytes_text = nullptr, *lines_text = nullptr;
    int interval = 1;
    if (argv[1] && (argv[1][0] == '-' || argv[1][0] == '+') && argv[1][1] >= '0' && argv[1][1] <= '9') {
        count_text = argv[1];
        remove_first_argument(argv);
    }
    option_rules = "s+:Ff";
    unsigned flags = parse_options(argv, "fc:n:qs:vF", &bytes_text, &lines_text, &interval);
    bool bytes = false;
    if (lines_text || bytes_text) {
        bytes = bytes_text && (!lines_text || argument_index(argv, bytes_text) > argument_index(argv, lines_text));
        count_text = bytes ? bytes_text : lines_text;
    }
    bool from_start = false;
    if (*count_text == '-') {
        count_text++;
    } else if (*count_text == '+') {
        count_text++;
        from_start = true;
    }
    uint64_t count = parse_uint64_dec_suffix(count_text, bkm_suffixes);
    argv += optind;
    std::vector<tail_file> files;
    if (!*argv) {
        struct stat st;
        if (fstat(0, &st) == 0 && S_ISFIFO(st.st_mode))
            flags &= ~unsigned(follow);
        files.push_back({0, standard_input_name});
    }
    int status = 0;
    for (; *argv; argv++) {
        int fd = open_input_fd(*argv);
        if (fd < 0) {
            status = 1;
            if (!(flags & by_name))
                continue;
        }
        files.push_back({fd, *argv});
    }
    if (files.empty())
        fatal_error("no files");
    bool headers = (flags & verbose) || (files.size() > 1 && !(flags & quiet));
    for (tail_file &f : files) {
        if (f.fd < 0)
            continue;
        if (headers)
            tail_header(f.name);
        // -1 sends the file to tail_stream: either the count runs from the start or the input
        // cannot seek. Files with a size are handled from the end instead, which avoids reading a
        // long file whole.
        off_t size = from_start ? -1 : lseek(f.fd, 0, SEEK_END);
        if (size > 0) {
            off_t start;
            if (bytes)
                start = uint64_t(size) > count ? size - off_t(count) : 0;
            else if (!count)
                start = size;
            else
                start = tail_lines_start(f.fd, size, count);
            if (start < 0) {
                report_errno_for(f.name);
                status = 1;
                continue;
            }
            lseek(f.fd, start, SEEK_SET);
            // Copies just up to the size seen above; bytes appended since then stay for the follow
            // loop, which reads on from this position.
            if (size > start && copy_fd_size(f.fd, 1, size - start) < 0)
                fatal_exit();
            continue;
        }
        // Some files, such as many under /proc, report size 0 and still have content, so they are
        // read as a stream.
        if (size == 0)
            lseek(f.fd, 0, SEEK_SET);
        if (!tail_stream(&f, count, bytes, from_start))
            status = 1;
    }
    if (!(flags & follow))
        return status;
    static char buf[4096];
    for (;;) {
        sleep(unsigned(interval));
        for (tail_file &f : files) {
            if (flags & by_name) {
                struct stat by_path, by_fd;
                // Device and inode tell whether the name still leads to the open file. If not, the
                // name is opened anew and read from its start. A message appears only on a change,
                // so a name that stays missing is not reported every round.
                bool same = f.fd >= 0 && stat(f.name, &by_path) == 0 && fstat(f.fd, &by_fd) == 0 &&
                            by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
                if (!same) {
                    bool had = f.fd >= 0;
                    if (had)
                        close(f.fd);
                    f.fd = open(f.name, O_RDONLY);
                    if (f.fd >= 0)
                        report_error("%s has %s; following end of new file", f.name, had ? "been replaced" : "appeared");
                    else if (had)
                        report_error_with_errno("%s has become inaccessible", f.name);
                }
            }
            if (f.fd < 0)
                continue;
            bool delivered = false;
            for (;;) {
                tail_rewind_if_truncated(f.fd);
                ssize_t r = read_eintr(f.fd, buf, sizeof buf);
                if (r < 0)
                    report_errno_for(f.name);
                if (r <= 0)
                    break;
                if (headers && !delivered)
                    tail_header(f.name);
                delivered = true;
                write_stdout_or_die(buf, size_t(r));
            }
        }
    }
}

int applet_tee(int, char **argv)
{
    unsigned flags = parse_options(argv, "ia");
    if (flags & 1)
        signal(SIGINT, SIG_IGN);
    // With SIGPIPE ignored, a reader that goes away causes a failed write on that output, and the
    // others still get the data.
    signal(SIGPIPE, SIG_IGN);
    struct tee_output {
        FILE *stream;
        const char *name;
        int error;
    };
    std::vector<tee_output> outputs = {{stdout, "standard output", 0}};
    int status = 0;
    for (argv += optind; *argv; argv++) {
        if (strcmp(*argv, "-") == 0) {
            outputs.push_back({stdout, "standard output", 0});
            continue;
        }
        FILE *f = fopen_or_report(*argv, flags & 2 ? "a" : "w");
        if (!f) {
            status = 1;
            continue;
        }
        outputs.push_back({f, *argv, 0});
    }
    for (tee_output &o : outputs)
        setvbuf(o.stream, nullptr, _IONBF, 0);
    // One block per read, one write of it per output: pipe writes stay whole.
    for (;;) {
        ssize_t r = read_eintr(0, shared_work_area, sizeof shared_work_area);
        if (r < 0) {
            report_errno_for(standard_input_name);
            status = 1;
            break;
        }
        if (r == 0)
            break;
        for (tee_output &o : outputs)
            if (fwrite(shared_work_area, 1, size_t(r), o.stream) != size_t(r) && !o.error)
                o.error = errno ? errno : EIO;
    }
    for (tee_output &o : outputs) {
        // Each "-" adds another entry for stdout. An error there is reported through the first
        // entry alone.
        if (o.error && !(o.stream == stdout && &o != &outputs[0])) {
            errno = o.error;
            report_errno_for(o.name);
            status = 1;
        }
        if (o.stream != stdout && fclose(o.stream) && !o.error) {
            report_errno_for(o.name);
            status = 1;
        }
    }
    // An error on stdout has been reported above, so its flag is cleared before the final flush
    // looks at the stream.
    clearerr(stdout);
    exit_after_stdout_flush(status);
}

int applet_split(int, char **argv)
{
    enum { by_lines = 1, by_bytes = 2 };
    const char *count_text = nullptr;
    int suffix_length = 2;
    option_rules = "?2:a+";
    unsigned flags = parse_options(argv, "l:b:a:", &count_text, &count_text, &suffix_length);
    static const suffix_multiplier split_suffixes[] = {
        {"b", 512}, {"k", 1024}, {"m", 1048576}, {"g", 1073741824}, {"", 0}};
    uint64_t count = 1000;
    // Size suffixes apply to -b only, and -b wins over -l. count_text is null only when the
    // default of 1000 stands, so the message below never gets a null.
    if (flags & by_bytes)
        count = parse_uint64_dec_suffix(count_text, split_suffixes);
    else if (flags & by_lines)
        count = parse_uint64_dec_range(count_text, 0, INT64_MAX);
    // A piece of nothing would never end: refused before any piece is made.
    if (!count)
        fatal_error("invalid number '%s'", count_text);
    argv += optind;
    const char *input_name = standard_input_name;
    if (argv[0]) {
        input_name = argv[0];
        int fd = open_input_fd_or_die(argv[0]);
        if (fd != 0)
            move_descriptor(fd, 0);
    }
    std::string name = argv[0] && argv[1] ? argv[1] : "x";
    size_t prefix_length = name.size();
    if (prefix_length + size_t(suffix_length) > 255)
        fatal_error("suffix too long");
    // From here on name holds the name of the next piece: "xaa" with the defaults.
    name.append(size_t(suffix_length), 'a');
    bool exhausted = false;
    uint64_t remaining = 0;
    bool opened = false;
    for (;;) {
        ssize_t r = read_eintr(0, shared_work_area, 4096);
        if (r < 0)
            fatal_errno_for(input_name);
        if (r == 0)
            break;
        for (size_t at = 0; at < size_t(r);) {
            // A piece is opened only when there is data for it, so empty input makes no file and
            // input ending exactly at a limit leaves no empty one behind.
            if (!opened || !remaining) {
                if (exhausted)
                    fatal_error("suffixes exhausted");
                move_descriptor(open3_or_die(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), 1);
                opened = true;
                remaining = count;
                // Counts up like an odometer with the digits a to z: xaz becomes xba. After xzz
                // all letters wrap and exhausted is set, which is an error only if more data needs
                // a piece; two letters give 676 pieces.
                size_t i = name.size();
                for (;;) {
                    if (i == prefix_length) {
                        exhausted = true;
                        break;
                    }
                    if (name[--i] != 'z') {
                        name[i]++;
                        break;
                    }
                    name[i] = 'a';
                }
            }
            size_t n;
            if (flags & by_bytes) {
                n = size_t(std::min<uint64_t>(remaining, uint64_t(r) - at));
                remaining -= n;
            } else {
                // A line longer than the block is written in parts: without a newline remaining
                // stays the same, and the next read goes on in the same piece.
                const void *hit = memchr(shared_work_area + at, '\n', size_t(r) - at);
                if (hit) {
                    n = size_t(static_cast<const char *>(hit) - (shared_work_area + at)) + 1;
                    remaining--;
                } else {
                    n = size_t(r) - at;
                }
            }
            write_all_or_die(1, shared_work_area + at, n);
            at += n;
        }
    }
    // With nothing opened, descriptor 1 is still the standard output the process started with and
    // is left alone.
    if (opened && close(1))
        fatal_errno_for(name.c_str());
    return 0;
}
