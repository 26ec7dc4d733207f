/*
 * Turns the name the program was started under into an applet and runs it. korvane_main reduces
 * argv[0] to a bare name, records the real user id and calls dispatch_or_exit, which looks the
 * name up in the generated tables, peels off leading program names and answers the program's own
 * options. start_applet then sets the current applet, applies its privilege mode and exits with
 * the applet's result. The real user id has to be recorded before the dispatch, because
 * apply_privilege_mode takes the initial zero for root.
 */
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

uid_t startup_real_uid;
alignas(16) char shared_work_area[4097];
void *applet_state_ptr;

static const char *const install_dirs[] = {"/", "/bin/", "/sbin/", "/usr/bin/", "/usr/sbin/"};

// The build time lives in its own generated unit, so that only the link sees it change.
extern const char korvane_build_time[];

static void write_banner()
{
    char line[128];
    snprintf(line, sizeof line, "Korvane v" KORVANE_VERSION " (%s) multi-call binary.\n", korvane_build_time);
    write_str_stderr(line);
}

static const char general_usage[] =
    "Copyright (C) the Korvane developers.\n"
    "Licensed under the terms of the project's licence.\n"
    "\n"
    "Usage: korvane [function] [arguments]...\n"
    "   or: korvane --list[-full]\n"
    "   or: korvane --install [-s] [DIR]\n"
    "   or: function [arguments]...\n"
    "\n"
    "\tKorvane is a multi-call binary that combines many common Unix\n"
    "\tutilities into a single executable.  Most people will create a\n"
    "\tlink to korvane for each function they wish to use and Korvane\n"
    "\twill act like whatever it was invoked as.\n"
    "\n"
    "Currently defined functions:\n";

const char *applet_name_at(int index)
{
    // The low 12 bits are the name's offset in applet_names and the top two the privilege mode: an
    // entry 0x8005 has its name at offset 5 and mode 2, privilege_require_root.
    return applet_names + (applet_info[index] & 0x0fff);
}

unsigned applet_privilege_at(int index)
{
    return applet_info[index] >> 14;
}

const char *applet_install_dir_at(int index)
{
    // One byte serves two applets, the even index in the low half: with 0x31 at byte 2, applet 4
    // goes to install_dirs[1], /bin/, and applet 5 to install_dirs[3], /usr/bin/.
    unsigned byte = applet_install_dirs[index / 2];
    return install_dirs[(index & 1 ? byte >> 4 : byte) & 0x0f];
}

const char *applet_usage_at(int index)
{
    // The usages are strings laid end to end in applet order, so finding one means stepping over
    // those before it.
    const char *p = applet_usages;
    while (index-- > 0)
        p += strlen(p) + 1;
    return p;
}

static int compare_applet(const void *key, const void *member)
{
    // bsearch passes a pointer into applet_info, so the entry's index is its distance from the
    // start. The table has to be sorted by name in strcmp order, or lookups miss applets that
    // exist.
    int index = static_cast<const uint16_t *>(member) - applet_info;
    return strcmp(static_cast<const char *>(key), applet_name_at(index));
}

int applet_index_by_name(const char *name)
{
    const void *hit = bsearch(name, applet_info, applet_count, sizeof(applet_info[0]), compare_applet);
    return hit ? static_cast<const uint16_t *>(hit) - applet_info : -1;
}

static void write_applet_usage()
{
    int index = applet_index_by_name(current_applet);
    if (index >= 0) {
        write_banner();
        const char *usage = applet_usage_at(index);
        if (usage[0] == '\b') {
            write_str_stderr("\nNo help available.\n\n");
        } else {
            write_str_stderr("\nUsage: ");
            write_str_stderr(applet_name_at(index));
            write_str_stderr(" ");
            write_str_stderr(usage);
            write_str_stderr("\n\n");
        }
    }
}

// Installed before main, so that applets run by the unit tests show their usage too.
[[maybe_unused]] static const bool usage_writer_installed = (applet_usage_writer = write_applet_usage, true);

[[noreturn]] static void show_general_help()
{
    unsigned terminal_width = 80;
    get_terminal_size(0, &terminal_width, nullptr);
    int width = static_cast<int>(terminal_width) - 1;
    // The help is written to descriptor 2; this sends it to standard output, where help that was
    // asked for belongs.
    dup2(1, 2);
    write_banner();
    write_str_stderr(general_usage);
    int column = 0;
    for (unsigned i = 0; i < applet_count; i++) {
        const char *name = applet_name_at(i);
        int n = strlen(name);
        if (column >= width - (n + 2)) {
            write_str_stderr(",\n\t");
            // The tab reaches column 8, and the first name has no ", " before it although its n +
            // 2 counts one. Starting from 6 makes column exact after the name: 11 for a
            // three-letter one.
            column = 6;
        } else if (column == 0) {
            write_str_stderr("\t");
            column = 6;
        } else {
            write_str_stderr(", ");
        }
        write_str_stderr(name);
        column += n + 2;
    }
    write_str_stderr("\n\n");
    exit(0);
}

// An existing name is left alone; it counts as installed when it already is the program itself
// (a hard link to it, or a symbolic link that leads to it).
static bool is_installed(const char *path, const struct stat *self)
{
    struct stat st;
    return self && stat(path, &st) == 0 && st.st_dev == self->st_dev && st.st_ino == self->st_ino;
}

[[noreturn]] static void install_links(char **argv)
{
    bool symbolic = argv[2] && strcmp(argv[2], "-s") == 0;
    const char *dir = symbolic ? argv[3] : argv[2];
    // join_path would turn the empty name into the root directory.
    if (dir && !dir[0])
        fatal_error("empty directory name");
    char *target = readlink_alloc("/proc/self/exe");
    if (!target) {
        if (argv[0][0] != '/')
            fatal_error("'%s' is not an absolute path", argv[0]);
        target = argv[0];
    }
    struct stat self_stat;
    const struct stat *self = stat(target, &self_stat) == 0 ? &self_stat : nullptr;
    int status = 0;
    for (unsigned i = 0; i < applet_count; i++) {
        char *path = join_path(dir ? dir : applet_install_dir_at(i), applet_name_at(i));
        if (symbolic ? symlink(target, path) : link(target, path)) {
            // Kept because the stat in is_installed can change errno before the failure is
            // reported.
            int err = errno;
            if (err != EEXIST || !is_installed(path, self)) {
                errno = err;
                report_errno_for(path);
                status = 1;
            }
        }
        free(path);
    }
    exit(status);
}

void apply_privilege_mode(unsigned mode)
{
    if (startup_real_uid == 0)
        return;
    if (mode == privilege_require_root) {
        if (geteuid() != 0)
            fatal_error("must be suid to work properly");
    } else if (mode == privilege_drop) {
        // The group goes first: once the user id is no longer root's, the process may lack the
        // right to change its group.
        setgid_or_die(getgid());
        setuid_or_die(startup_real_uid);
    }
}

void start_applet(int index, char **argv)
{
    // Counted afresh, since dispatch_or_exit may have moved argv past program names.
    int argc = 0;
    while (argv[argc])
        argc++;
    failure_exit_code = 1;
    current_applet = applet_name_at(index);
    // test is left out because "test --help" is a valid expression there, true for a non-empty
    // string.
    if (argc == 2 && strcmp(argv[1], "--help") == 0 && strcmp(current_applet, "test") != 0)
        show_applet_usage_and_exit();
    apply_privilege_mode(applet_privilege_at(index));
    exit(applet_entries[index](argc, argv));
}

[[noreturn]] static void applet_not_found()
{
    write_str_stderr(current_applet);
    write_str_stderr(": applet not found\n");
    fatal_exit();
}

// The program's own name acts with the caller's rights, whatever the file's set-id bits.
static bool is_own_command(const char *word)
{
    return !word || strncmp(word, "--list", 6) == 0 || strcmp(word, "--install") == 0 ||
           strcmp(word, "--help") == 0;
}

void dispatch_or_exit(const char *name, char **argv)
{
    // A loop, not recursion: any number of repeated program names must not exhaust the stack.
    for (bool first = true;; first = false) {
        int index = applet_index_by_name(name);
        if (index >= 0)
            start_applet(index, argv);
        // A prefix is enough, so a name such as korvane-static counts as the program too. Another
        // unknown name returns to the caller on the first round, and ends the program on a later
        // one.
        if (strncmp(name, "korvane", 7) != 0) {
            if (first)
                return;
            applet_not_found();
        }
        if (is_own_command(argv[1]))
            apply_privilege_mode(privilege_drop);
        if (!argv[1])
            show_general_help();
        if (strncmp(argv[1], "--list", 6) == 0) {
            dup2(1, 2);
            bool full = argv[1][6] != '\0';
            for (unsigned i = 0; i < applet_count; i++) {
                // The full list drops the leading slash: "/bin/" is printed as "bin/".
                if (full)
                    write_str_stderr(applet_install_dir_at(i) + 1);
                write_str_stderr(applet_name_at(i));
                write_str_stderr("\n");
            }
            exit(0);
        }
        if (strcmp(argv[1], "--install") == 0)
            install_links(argv);
        if (strcmp(argv[1], "--help") == 0) {
            if (!argv[2])
                show_general_help();
            // Runs as "APPLET --help".
            argv[0] = argv[2];
            argv[2] = nullptr;
        } else {
            // "korvane ls -l" goes round again as "ls -l".
            argv++;
        }
        current_applet = path_last_component(argv[0]);
        name = current_applet;
    }
}

int korvane_main(int, char **argv)
{
    mallopt(M_TRIM_THRESHOLD, 8192);
    mallopt(M_MMAP_THRESHOLD, 0x7f00);
    cached_errno_location = &errno;
    current_applet = "korvane";
    // An empty argument vector (execve with argv NULL) names no applet.
    const char *name = argv[0] ? argv[0] : "";
    // A login shell is started with a dash before its name: -sh is looked up as sh.
    if (name[0] == '-')
        name++;
    current_applet = path_basename(name);
    startup_real_uid = getuid();
    dispatch_or_exit(current_applet, argv);
    applet_not_found();
}
