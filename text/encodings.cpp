// base64, uuencode and uudecode.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/digest.h"
#include "support/io.h"
#include "support/options.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum line_style : uint8_t {
    newline_after,           // base64: "TEXT\n"
    newline_before,          // uuencode -m: "\nTEXT"
    newline_and_count_before // uuencode: "\nCTEXT", C the count character
};

// Encodes all of fd in lines of group_bytes bytes. Whole runs of lines are read and
// written at once; only the last line of the input may be shorter.
void encode_lines(int fd, const char *alphabet, size_t group_bytes, line_style style)
{
    constexpr size_t lines_per_block = 1024;
    static uint8_t *in;
    static char *out;
    // A block is a multiple of the line length, so a full block never leaves a short line in the
    // middle of the output.
    const size_t block = group_bytes * lines_per_block;
    // Room for the longest lines (57 bytes, 76 characters and two more) and the final NUL.
    if (!in) {
        in = static_cast<uint8_t *>(malloc_or_die(57 * lines_per_block));
        out = static_cast<char *>(malloc_or_die((76 + 2) * lines_per_block + 1));
    }
    for (;;) {
        ssize_t got = read_all(fd, in, block);
        if (got < 0)
            fatal_error_with_errno("read error");
        if (got == 0)
            return;
        char *o = out;
        for (size_t at = 0; at < size_t(got); at += group_bytes) {
            // With groups of 45, 100 bytes make lines of 45, 45 and 10.
            size_t n = size_t(got) - at < group_bytes ? size_t(got) - at : group_bytes;
            if (style != newline_after)
                *o++ = '\n';
            if (style == newline_and_count_before)
                *o++ = alphabet[n];
            o = base64_encode(o, in + at, n, alphabet);
            if (style == newline_after)
                *o++ = '\n';
        }
        write_all_or_die(1, out, size_t(o - out));
        // A short block is taken as the end of input. Input that ends exactly on a block boundary
        // takes one more read, which returns 0.
        if (size_t(got) < block)
            return;
    }
}

}  // namespace

int applet_base64(int, char **argv)
{
    option_rules = "?1";
    uint32_t flags = parse_options(argv, "d");
    const char *name = argv[optind] ? argv[optind] : "-";
    if (flags & 1) {
        FILE *in = open_input_stream_or_die(name);
        base64_decode_stream(in, stdout, base64_no_terminator);
    } else {
        encode_lines(open_input_fd_or_die(name), base64_alphabet, 57, newline_after);
    }
    exit_after_stdout_flush(0);
}

int applet_uuencode(int, char **argv)
{
    option_rules = "-1:?2";
    uint32_t flags = parse_options(argv, "m");
    bool base64 = flags & 1;
    // The mask can only be read by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    char **operands = argv + optind;
    int fd = 0;
    // Used when the data comes from standard input: a mask of 022 gives 0644.
    mode_t mode = 0666 & ~mask;
    // With two operands the first is the file to read. After the step forward, operands[0] is the
    // name for the header in both cases.
    if (operands[1]) {
        fd = open_or_die(operands[0], O_RDONLY);
        struct stat st;
        fstat_or_die(fd, &st, operands[0]);
        mode = st.st_mode & 0777;
        operands++;
    }
    // No newline here: the encoded lines and the trailer each start with one, so the header is
    // ended properly even for empty input.
    printf("begin%s %o %s", base64 ? "-base64" : "", unsigned(mode), operands[0]);
    // encode_lines writes straight to descriptor 1, so the header must leave the stdio buffer
    // first or it would come out after the data.
    if (fflush(stdout))
        stdout_error_fatal();
    if (base64)
        encode_lines(fd, base64_alphabet, 45, newline_before);
    else
        encode_lines(fd, uuencode_alphabet, 45, newline_and_count_before);
    fputs(base64 ? "\n====\n" : "\n`\nend\n", stdout);
    exit_after_stdout_flush(0);
}

namespace {

// Names from a header are outside input: nothing above or outside the current directory.
bool is_unsafe_name(const char *name)
{
    if (name[0] == '/')
        return true;
    // Goes component by component, so "a/../b" is refused while "a/..b" and "..." pass.
    for (const char *p = name; *p;) {
        const char *end = strchrnul(p, '/');
        if (end - p == 2 && p[0] == '.' && p[1] == '.')
            return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

[[noreturn]] void not_regular(const char *name)
{
    fatal_error("'%s' is not a regular file", name);
}

// A header's name: never through a symbolic link, never into anything but a regular file
// (and no blocking on a FIFO); nothing is truncated before that is known.
FILE *open_header_output(const char *name, mode_t mode)
{
    int fd = open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode & 0777);
    if (fd < 0) {
        // What open reports for a symbolic link under O_NOFOLLOW, for a directory, and for a FIFO
        // without a reader under O_NONBLOCK.
        if (errno == ELOOP || errno == EISDIR || errno == ENXIO)
            not_regular(name);
        fatal_error_with_errno("can't create '%s'", name);
    }
    struct stat st;
    fstat_or_die(fd, &st, name);
    // A device, or a FIFO that has a reader, can still open. The test is on the descriptor, so the
    // name cannot be switched to another file in between.
    if (!S_ISREG(st.st_mode))
        not_regular(name);
    clear_fd_nonblocking(fd);
    // Stands in for O_TRUNC, which would have emptied the file before the checks. Without it a
    // longer old file would keep its tail.
    if (ftruncate(fd, 0))
        fatal_error_with_errno("can't create '%s'", name);
    return fdopen_write_or_die(fd);
}

void decode_uu_lines(FILE *in, FILE *out)
{
    for (;;) {
        size_t len;
        char *line = read_line_alloc_len(in, &len);
        if (!line)
            fatal_error("short file");
        if (len && line[len - 1] == '\n')
            line[--len] = '\0';
        // Tested before decoding, since "end" would otherwise be taken for a data line.
        if (strcmp(line, "end") == 0) {
            free(line);
            return;
        }
        uint8_t bytes[45];
        int n = uudecode_line(bytes, line, len);
        free(line);
        // n is a byte count only after both tests have passed.
        if (n == uu_line_too_long)
            fatal_error("line too long");
        if (n < 0)
            fatal_error("short file");
        if (fwrite(bytes, 1, size_t(n), out) != size_t(n))
            fatal_error_with_errno("write error");
    }
}

}  // namespace

int applet_uudecode(int, char **argv)
{
    char *out_name = nullptr;
    option_rules = "?1";
    parse_options(argv, "o:", &out_name);
    FILE *in = open_input_stream_or_die(argv[optind] ? argv[optind] : "-");
    char *line;
    const char *text;
    bool base64;
    // Lines ahead of the header, such as mail text, are skipped. text points into line, so the
    // matching line is freed only at the end.
    for (;;) {
        line = read_line_alloc_chomp(in);
        if (!line)
            fatal_error("no 'begin' line");
        if (strncmp(line, "begin-base64 ", 13) == 0) {
            base64 = true;
            text = line + 13;
            break;
        }
        if (strncmp(line, "begin ", 6) == 0) {
            base64 = false;
            text = line + 6;
            break;
        }
        free(line);
    }
    mode_t mode = 0;
    // Reads octal digits: "644" goes 6, 064, 0644. The mask keeps a long run of digits from
    // overflowing.
    for (; *text >= '0' && *text <= '7'; text++)
        mode = (mode << 3 | mode_t(*text - '0')) & 07777;
    // The name is everything after the first blank, so "644 my file" gives "my file". With -o the
    // header's name is neither used nor checked.
    const char *blank = strchr(text, ' ');
    const char *name = out_name;
    if (!name) {
        name = blank ? blank + 1 : "";
        if (!*name)
            fatal_error("no 'begin' line");
        if (strcmp(name, "-") != 0 && is_unsafe_name(name))
            fatal_error("unsafe file name '%s'", name);
    }

    FILE *out = stdout;
    // A name the user gave with -o is opened normally; one from the header goes through the
    // stricter open. "-" means standard output from either source.
    if (strcmp(name, "-") != 0)
        out = out_name ? open_stream_write_or_die(name) : open_header_output(name, mode);
    if (base64)
        base64_decode_stream(in, out, base64_no_terminator | base64_stop_at_equals_line);
    else
        decode_uu_lines(in, out);

    if (out != stdout) {
        // ferror also catches a write that failed earlier, while decoding.
        if (fflush(out) || ferror(out))
            fatal_error_with_errno("write error");
        struct stat st;
        // The mode is set explicitly because open leaves the mode of an existing file alone. The
        // umask still applies: 0666 under 022 becomes 0644.
        mode_t mask = umask(0);
        umask(mask);
        // Only a regular file takes the mode: "-o /dev/null" must leave the device alone.
        if (fstat(fileno(out), &st) == 0 && S_ISREG(st.st_mode) && fchmod(fileno(out), mode & 0777 & ~mask))
            fatal_error_with_errno("can't change mode of '%s'", name);
        if (fclose(out))
            fatal_error_with_errno("write error");
    }
    free(line);
    exit_after_stdout_flush(0);
}
