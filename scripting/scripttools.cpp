// The helpers of scripts and boot sequences: mktemp, which, pipe_progress, run-parts.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/process.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// ---- mktemp ----

// Replaces the trailing X's of path until it names nothing; false when no free name is found.
static bool fill_unused_name(char *path)
{
    // count is the length of the X run at the end: tmp.XXXXXX has length 10 and count 6, so
    // positions 4 to 9 are rewritten on each attempt.
    size_t len = strlen(path), count = 0;
    while (count < len && path[len - 1 - count] == 'X')
        count++;
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random_bytes[64];
        size_t want = count < sizeof(random_bytes) ? count : sizeof(random_bytes);
        if (want && getrandom(random_bytes, want, 0) != static_cast<ssize_t>(want))
            return false;
        // A run longer than 64 reuses the random bytes from the start. The - 1 keeps the string's
        // terminator out of the choice, leaving 62 characters.
        for (size_t i = 0; i < count; i++)
            path[len - count + i] = letters[random_bytes[i % sizeof(random_bytes)] % (sizeof(letters) - 1)];
        struct stat st;
        // lstat sees a dangling link as an existing name. Only ENOENT shows the name to be free;
        // another error, such as a directory that cannot be searched, does not.
        if (lstat(path, &st) != 0 && errno == ENOENT)
            return true;
        if (!count)
            return false;
    }
    return false;
}

// With -t, -p or no template the name goes into a directory, where -p beats TMPDIR and TMPDIR
// beats /tmp; a template on its own is used as given. -u only finds a free name, while -d and the
// default also create it. If that fails, 1 is returned and no path printed.
int applet_mktemp(int, char **argv)
{
    option_rules = "?1";
    const char *dir_option = nullptr;
    enum : uint32_t { opt_directory = 0x1, opt_in_tmpdir = 0x4, opt_dir = 0x8, opt_dry_run = 0x10 };
    uint32_t opts = parse_options(argv, "dqtp:u", &dir_option);
    const char *dir = getenv("TMPDIR");
    if (!dir || !*dir)
        dir = "/tmp";
    if (opts & opt_dir)
        dir = dir_option;
    const char *name_template = argv[optind];
    if (!name_template) {
        name_template = "tmp.XXXXXX";
        opts |= opt_in_tmpdir;
    }
    // Either way path is a writable copy, needed because the calls below write the chosen letters
    // over the X's.
    char *path = (opts & (opt_in_tmpdir | opt_dir)) ? join_path(dir, name_template) : strdup_or_die(name_template);
    if (opts & opt_dry_run) {
        if (!fill_unused_name(path))
            return 1;
    } else if (opts & opt_directory) {
        if (!mkdtemp(path))
            return 1;
    } else {
        int fd = mkstemp(path);
        if (fd < 0)
            return 1;
        close(fd);
    }
    puts(path);
    free(path);
    return flush_all_streams();
}

// ---- which ----

int applet_which(int, char **argv)
{
    option_rules = "-1";
    enum : uint32_t { opt_all = 0x1 };
    uint32_t opts = parse_options(argv, "a");
    const char *path = getenv("PATH");
    if (!path) {
        path = "/sbin:/usr/sbin:/bin:/usr/bin";
        putenv(const_cast<char *>("PATH=/sbin:/usr/sbin:/bin:/usr/bin"));
    }
    int status = 0;
    for (argv += optind; *argv; argv++) {
        bool found = false;
        if (strchr(*argv, '/')) {
            found = is_executable_file(*argv);
            if (found)
                puts(*argv);
        } else {
            // The search moves cursor along a writable list, so each name starts over with a fresh
            // copy, and list keeps the start for free.
            char *list = strdup_or_die(path);
            char *cursor = list;
            while (char *full = find_in_path_next(*argv, &cursor)) {
                puts(full);
                free(full);
                found = true;
                if (!(opts & opt_all))
                    break;
            }
            free(list);
        }
        if (!found)
            status = 1;
    }
    exit_after_stdout_flush(status);
}

// ---- pipe_progress ----

int applet_pipe_progress(int, char **)
{
    char buf[4096];
    time_t last = time(nullptr);
    for (;;) {
        ssize_t n = read_eintr(0, buf, sizeof(buf));
        if (n <= 0)
            break;
        time_t now = time(nullptr);
        // At most one dot a second, and only when data arrives, so a stalled stream shows no
        // progress. Dots go to stderr because stdout carries the data.
        if (now != last) {
            last = now;
            write_char_stderr('.');
        }
        if (write_all(1, buf, static_cast<size_t>(n)) != n)
            fatal_error_with_errno("write error");
    }
    write_char_stderr('\n');
    return 0;
}

// ---- run-parts ----

namespace {

constexpr size_t run_parts_max_args = 1019;

// Handed through walk_tree as the void pointer so that accept_part can add to it. The names are
// heap copies, freed by applet_run_parts.
struct run_parts_state {
    char **names;
    size_t count;
    const char *top;
};

// Accepts letters, digits, _ and - only: 10-net passes, while net.sh and net~ do not.
bool is_part_name(const char *name)
{
    if (!*name)
        return false;
    for (; *name; name++) {
        char c = *name;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-'))
            return false;
    }
    return true;
}

// Returns 1 whether or not the file is taken, so a skipped file does not count as a failure of the
// walk.
int accept_part(const char *path, struct stat *st, void *data, int)
{
    auto *state = static_cast<run_parts_state *>(data);
    if (!S_ISREG(st->st_mode) && !S_ISLNK(st->st_mode))
        return 1;
    // access follows links, so a link whose target is gone or not executable is dropped.
    if (!is_part_name(path_last_component(path)) || access(path, X_OK) != 0)
        return 1;
    state->names = static_cast<char **>(
        grow_array(state->names, array_shape(sizeof(char *), 4), state->count));
    state->names[state->count++] = strdup_or_die(path);
    return 1;
}

// The directory itself is entered; any directory below it is skipped.
int enter_top_only(const char *, struct stat *, void *, int depth)
{
    return depth == 1 ? 1 : 2;
}

// qsort passes pointers to the elements, which are pointers themselves, hence the double level.
// Byte order applies: 10-a comes before 9-b.
int compare_names(const void *a, const void *b)
{
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

} // namespace

int applet_run_parts(int, char **argv)
{
    option_rules = "=1:a::";
    long_options_list = "arg\0\1a"
                        "umask\0\1u"
                        "test\0\0t"
                        "reverse\0\0r";
    list_node *arg_list = nullptr;
    const char *umask_text = "22";
    enum : uint32_t { opt_reverse = 0x1, opt_test = 0x8 };
    uint32_t opts = parse_options(argv, "ra:u:t", &arg_list, &umask_text);
    // Read as octal and set before the first program starts, since children inherit it.
    umask(parse_uint_base_range(umask_text, 8, 0, 07777));

    // Slot 0 the program, then the -a arguments, then the terminating null.
    char **child = static_cast<char **>(zalloc_or_die((run_parts_max_args + 2) * sizeof(char *)));
    size_t argc = 1;
    // Slots 1 to 1019 take the values and further ones are dropped. zalloc_or_die left slot 1020
    // null, so even a full list is terminated.
    for (list_node *n = arg_list; n && argc <= run_parts_max_args; n = n->next)
        child[argc++] = static_cast<char *>(n->data);

    run_parts_state state = {nullptr, 0, argv[optind]};
    // A directory that cannot be read is reported and makes the status 1.
    int status = !walk_tree(state.top, walk_recurse | walk_follow | walk_dangling, accept_part,
              enter_top_only, &state, 1);
    // The whole list is gathered and sorted before the first program runs, so what the programs do
    // to the directory does not change it.
    if (state.count)
        qsort(state.names, state.count, sizeof(char *), compare_names);
    for (size_t i = 0; i < state.count; i++) {
        char *name = state.names[(opts & opt_reverse) ? state.count - 1 - i : i];
        if (opts & opt_test) {
            puts(name);
            continue;
        }
        child[0] = name;
        // One array serves all runs, with just slot 0 replaced. A failed program sets the status,
        // but the following ones still run.
        int result = run_and_wait(child);
        if (result < 0) {
            report_error_with_errno("can't execute '%s'", name);
            status = 1;
        } else if (result) {
            report_error("%s exited with code %d", name, result & 0xff);
            status = 1;
        }
    }
    for (size_t i = 0; i < state.count; i++)
        free(state.names[i]);
    free(state.names);
    free(child);
    list_free_all(arg_list, nullptr);
    return status | flush_all_streams();
}
