// The one driver of the stream (de)compressors, the output-name rules and the decompressor applets.
#include "archive/codec.h"
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/options.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

namespace {

// The output file being written, removed when the process dies on a fatal path.
const char *output_in_progress;

// Installed as fatal_cleanup_hook for the length of a driver run; clearing the pointer makes a
// second call do nothing.
void remove_output_in_progress()
{
    if (output_in_progress)
        unlink(output_in_progress);
    output_in_progress = nullptr;
}

}  // namespace

// Cuts name in place at its last dot, so "a.tar.bz2" with "bz2" becomes "a.tar". The result is
// name itself, which is how the driver knows there is a dot to put back and nothing to free.
char *strip_suffix_name(char *name, const char *suffix)
{
    char *dot = strrchr(name, '.');
    if (!dot || strcmp(dot + 1, suffix) != 0)
        return nullptr;
    *dot = '\0';
    return name;
}

// Ignores the suffix argument and knows two endings. "a.gz" is cut in place to "a", while "a.tgz"
// leaves name untouched and yields a new string, "a.tar", that the caller must free.
char *gunzip_output_name(char *name, const char *)
{
    char *dot = strrchr(name, '.');
    if (!dot)
        return nullptr;
    if (strcmp(dot + 1, "gz") == 0) {
        *dot = '\0';
        return name;
    }
    if (strcmp(dot + 1, "tgz") == 0)
        return asprintf_or_die("%.*s.tar", int(dot - name), name);
    return nullptr;
}

char *add_suffix_name(char *name, const char *suffix)
{
    return asprintf_or_die("%s.%s", name, suffix);
}

// Returns 0 once target refers to the opened file, or 1 after the failure has been reported.
int open_onto_fd(int target, const char *path, int flags, mode_t mode)
{
    int fd = open3_or_report(path, flags, mode);
    if (fd < 0)
        return 1;
    move_descriptor(fd, target);
    return 0;
}

int check_stream_magic(codec_aux *aux, int fd, uint16_t expected)
{
    if (!aux || !aux->check_signature)
        return 0;
    uint8_t magic[2];
    // The first byte is the low half: 0x1f then 0x8b compares as 0x8b1f. A short read counts as a
    // mismatch, and the two bytes are consumed, so the decoder carries on after them.
    if (read_all(fd, magic, 2) != 2 || uint16_t(magic[0] | magic[1] << 8) != expected) {
        report_error("invalid magic");
        return -1;
    }
    return 0;
}

void codec_aux_reset(codec_aux *aux)
{
    memset(aux, 0, sizeof *aux);
}

int run_codec_on_files(char **operands, codec_callback codec, output_name_fn name_rule, const char *suffix)
{
    // With no operands the loop runs once on this null entry, leaving descriptors 0 and 1 as they
    // were inherited.
    static char *const standard_input_only[] = {nullptr};
    uint32_t opts = option_flags;
    int failed = 0;
    char *const *list = *operands ? operands : standard_input_only;
    fatal_cleanup_hook = remove_output_in_progress;
    do {
        char *source = *list;
        if (source && strcmp(source, "-") == 0)
            source = nullptr;
        char *output = nullptr;
        char *cut_dot = nullptr;  // where the rule cut the source name in place
        struct stat st;
        if (source) {
            if (stat(source, &st) != 0) {
                report_errno_for(source);
                failed = 1;
                continue;
            }
            if (open_onto_fd(0, source, O_RDONLY, 0)) {
                failed = 1;
                continue;
            }
        }
        // Testing takes precedence over -c. Clearing source here, as -c does below, means no
        // output is named and the operand is never deleted.
        if (opts & codec_opt_test) {
            if (open_onto_fd(1, "/dev/null", O_WRONLY, 0)) {
                failed = 1;
                continue;
            }
            source = nullptr;
        } else if (opts & codec_opt_stdout) {
            source = nullptr;
        } else if (source) {
            output = name_rule(source, suffix);
            if (!output) {
                report_error("%s: unknown suffix - ignored", source);
                failed = 1;
                continue;
            }
            // After an in-place cut, the terminator sits where the dot was, so strlen finds the
            // spot to restore.
            if (output == source)
                cut_dot = source + strlen(source);
            if (opts & codec_opt_force)
                unlink(output);
            // O_EXCL refuses an existing file, which is why -f unlinks it first. Failure must go
            // through next, since continue would skip restoring or freeing the name.
            if (open_onto_fd(1, output, O_WRONLY | O_CREAT | O_EXCL, st.st_mode)) {
                failed = 1;
                goto next;
            }
            output_in_progress = output;
        }
        {
            if (isatty(0) && !(opts & codec_opt_force))
                fatal_error("compressed data not read from terminal, use -f to force it");
            codec_aux aux;
            codec_aux_reset(&aux);
            aux.check_signature = 1;
            bool ok = codec(&aux) >= 0;
            if (!ok)
                failed = 1;
            // Closing before the source is removed lets a late write error end the run while the
            // hook can still delete the output. With -c the descriptor stays open for the next
            // operand.
            if (!(opts & codec_opt_stdout))
                close_or_die(1);
            if (output) {
                // From here the hook must not touch the output: if removing the source fails
                // fatally, the finished file has to survive.
                output_in_progress = nullptr;
                if (!ok) {
                    unlink_or_die(output);
                } else {
                    if (aux.mtime) {
                        struct timeval times[2] = {{time_t(aux.mtime), 0}, {time_t(aux.mtime), 0}};
                        utimes(output, times);
                    }
                    // The source and output share one buffer after a cut, so the dot must return
                    // before source names the compressed file again.
                    if (cut_dot) {
                        *cut_dot = '.';
                        cut_dot = nullptr;
                    }
                    unlink_or_die(source);
                }
            }
        }
    next:
        // After a success cut_dot is already null, and the comparison with *list keeps an operand
        // string from being passed to free.
        if (cut_dot)
            *cut_dot = '.';
        else if (output && output != *list)
            free(output);
    } while (*list && *++list);
    if (opts & codec_opt_stdout)
        close_or_die(1);
    fatal_cleanup_hook = nullptr;
    return failed;
}

namespace {

int64_t gunzip_codec(codec_aux *aux)
{
    return decode_gzip_stream(aux, 0, 1);
}

int64_t bunzip2_codec(codec_aux *aux)
{
    return decode_bzip2_stream(aux, 0, 1);
}

int64_t uncompress_codec(codec_aux *aux)
{
    return decode_lzw_z_stream(aux, 0, 1);
}

}  // namespace

int applet_gunzip(int, char **argv)
{
    parse_options(argv, "cfvdtn");
    // A name such as zcat, with 'c' as its second letter, implies -c. The flag must be set before
    // the driver copies option_flags.
    if (current_applet[1] == 'c')
        option_flags |= codec_opt_stdout;
    return run_codec_on_files(argv + optind, gunzip_codec, gunzip_output_name, nullptr);
}

int applet_uncompress(int, char **argv)
{
    parse_options(argv, "cf");
    return run_codec_on_files(argv + optind, uncompress_codec, strip_suffix_name, "Z");
}

int applet_bunzip2(int, char **argv)
{
    // The letters follow the order of the codec_opt_* bits, from c at 0x01 to t at 0x10.
    parse_options(argv, "cfvdt");
    if (current_applet[2] == 'c')
        option_flags |= codec_opt_stdout;
    return run_codec_on_files(argv + optind, bunzip2_codec, strip_suffix_name, "bz2");
}
