// fsck: runs the per-type checkers fsck.TYPE for filesystems named on the command line or listed
// in the filesystem table, in parallel where no two share a disk, and ORs their exit codes.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/process.h"
#include "support/strings.h"

#include <mntent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One line of the table, or a device from the command line that the table lacks. In check_all,
// done means nothing more is to be started for the entry: it was filtered out or its checker has
// been launched, which may still be running.
struct fsck_fs_entry {
    std::string device, mount_point, type, options;
    int pass;
    bool done;
};

// A checker that was started and not yet reaped. When has_base is false its disk is unknown, and
// device_conflicts lets nothing start beside it.
struct fsck_instance {
    pid_t pid;
    std::string program, device;
    bool has_base;
    std::string base;
};

enum type_word_kind : uint8_t { word_type, word_option_present, word_option_absent };

// Types and options share one list. An option word carries its own sign in its kind, while negated
// covers the type words as a group, which works because compile_type_filter refuses a mixture.
struct fsck_type_filter {
    std::vector<std::pair<std::string, type_word_kind>> words;
    bool has_types = false;
    bool negated = false;
};

// Static storage zeroes the plain members before argument parsing, so each switch starts off and
// max_running starts at 0, meaning no limit.
struct fsck_settings {
    bool do_all, no_execute, parallel_root, skip_root, no_title, serialise, force_all_parallel;
    int verbosity;
    long max_running;
    const char *type_text;
    fsck_type_filter filter;
    // The finished layout is program, pass-through arguments, device, null, so the device slot is
    // found at size() - 2.
    std::vector<char *> checker_args;  // slot 0 and the device slot are filled per checker
};

fsck_settings settings;
std::vector<fsck_fs_entry> table;
std::vector<fsck_instance> running;  // newest last
// Raised before the launch so that the printed line shows the new checker's own number, and
// lowered again if the launch fails.
int running_count;
volatile sig_atomic_t signal_received;
bool kill_sent;

// Names lie back to back, each closed by its own NUL, which is the form index_in_string_list
// searches.
const char never_checked[] = "ignore\0iso9660\0nfs\0proc\0sw\0swap\0tmpfs\0devpts\0";
const char dash_line[] = "----------------------------------";
constexpr int exit_exec_failed = 111;  // what spawn_process's child gives when exec fails

// Stores a flag and nothing else: walking the running vector from a handler could catch it in the
// middle of a push_back or erase.
void record_signal(int)
{
    signal_received = 1;
}

// Passes a recorded signal on as SIGTERM to the checkers running at that moment. kill_sent makes
// further calls do nothing, so a checker busy shutting down is not signalled again from here.
void kill_all_once()
{
    if (!signal_received || kill_sent)
        return;
    kill_sent = true;
    for (const fsck_instance &inst : running)
        kill(inst.pid, SIGTERM);
}

// The whole disk a device lies on, or false when it cannot be told.
bool base_device(const std::string &path, std::string *base)
{
    if (path.compare(0, 5, "/dev/") != 0)
        return false;
    const char *name = path.c_str() + 5;
    const char *p = name;
    // All md devices get one shared name, since an array can span several disks and its members
    // cannot be told from the path.
    if (strncmp(p, "md", 2) == 0) {
        *base = "/dev/md";
        return true;
    }
    // "/dev/rd/c0d1p2" gives "/dev/rd/c0d1": p passes the controller digits, the 'd' and the disk
    // digits, and the partition suffix is cut off.
    if (strncmp(p, "rd/c", 4) == 0 && isdigit(uint8_t(p[4]))) {
        p += 4;
        while (isdigit(uint8_t(*p)))
            p++;
        if (*p == 'd' && isdigit(uint8_t(p[1]))) {
            p++;
            while (isdigit(uint8_t(*p)))
                p++;
            *base = path.substr(0, 5 + (p - name));
            return true;
        }
        return false;
    }
    // "/dev/sda1" gives "/dev/sda": the base ends with the first letter after the prefix, and one
    // digit before that letter is tolerated.
    if ((strncmp(p, "hd", 2) == 0 || strncmp(p, "sd", 2) == 0)) {
        p += 2;
        if (isdigit(uint8_t(*p)))
            p++;
        if (islower(uint8_t(*p))) {
            *base = path.substr(0, 5 + (p + 1 - name));
            return true;
        }
    }
    // Any other naming scheme counts as unknown, which callers treat as a possible conflict rather
    // than as a separate disk.
    return false;
}

// Turns a wait status into a value that can be ORed into the result. An ordinary exit code passes
// through unchanged.
int checker_code(const fsck_instance &inst, int status)
{
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) != exit_exec_failed)
            return WEXITSTATUS(status);
        // Its status bits would say "reboot" and "errors left": the checker never ran.
        report_error("can't execute '%s'", inst.program.c_str());
        // 111 is binary 1101111, so passing it on would set the low four bits of the combined
        // status. 8 sets just one.
        return 8;
    }
    if (WIFSIGNALED(status)) {
        // An interrupt from the keyboard is no surprise worth a warning, but the filesystem may
        // still have errors, hence 4.
        if (WTERMSIG(status) == SIGINT)
            return 4;
        printf("Warning: %s %s terminated by signal %d\n", inst.program.c_str(), inst.device.c_str(),
               WTERMSIG(status));
        return 8;
    }
    printf("%s %s: status is %x, should never happen\n", inst.program.c_str(), inst.device.c_str(), status);
    return 8;
}

// The exit code of one finished checker, or -1 when none is running (or none finished).
int wait_one(int flags)
{
    for (;;) {
        // Tested on each round, so waitpid is not called when no checker is left to reap.
        if (running.empty())
            return -1;
        int status;
        pid_t pid = waitpid(-1, &status, flags);
        // Must come before the result is examined. The handlers do not restart system calls, so a
        // signal makes waitpid fail with EINTR; the checkers get their SIGTERM here and the loop
        // goes back to collect them.
        kill_all_once();
        // Zero comes back only with WNOHANG: checkers are running, but none has finished.
        if (pid == 0)
            return -1;
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ECHILD) {
                report_error("wait: no more children");
                return -1;
            }
            report_error_with_errno("wait");
            continue;
        }
        // A pid that matches no entry falls out of this loop, and the outer one waits again.
        for (size_t i = 0; i < running.size(); i++) {
            if (running[i].pid != pid)
                continue;
            int code = checker_code(running[i], status);
            if (settings.verbosity > 1)
                printf("Finished with %s (exit status %d)\n", running[i].device.c_str(), code);
            running.erase(running.begin() + ptrdiff_t(i));
            running_count--;
            return code;
        }
    }
}

// Blocks for one checker, then either takes those that have already finished (at_least_one) or
// waits until none is left. The -1 of wait_one is kept out of the OR, where it would set every
// bit.
int wait_many(bool at_least_one)
{
    int status = 0;
    int code = wait_one(0);
    if (code < 0)
        return 0;
    status |= code;
    while ((code = wait_one(at_least_one ? WNOHANG : 0)) >= 0)
        status |= code;
    return status;
}

// Whether the -t text can serve as the type of an "auto" entry. "ext4" can; "ext3,ext4", "noext4"
// and "opts=ro" are filters, and a missing -t gives false.
bool is_plain_type(const char *text)
{
    return text && !strchr(text, ',') && strncmp(text, "no", 2) != 0 && strncmp(text, "opts=", 5) != 0 &&
           strncmp(text, "loop", 4) != 0;
}

// Starts the checker of one entry; returns 8 when it could not be started, else 0.
int fsck_device(const fsck_fs_entry &fs)
{
    std::string type = fs.type;
    const char *origin = "from fstab";
    if (type == "auto") {
        if (is_plain_type(settings.type_text)) {
            type = settings.type_text;
            origin = "from -t";
        } else {
            origin = "(default)";
        }
    }
    if (settings.verbosity > 2)
        info_message("using filesystem type '%s' %s", type.c_str(), origin);
    running_count++;
    std::string program = "fsck." + type;
    std::vector<char *> &args = settings.checker_args;
    // These pointers borrow from program and fs.device, so they hold only for the length of this
    // call.
    args.front() = const_cast<char *>(program.c_str());
    args[args.size() - 2] = const_cast<char *>(fs.device.c_str());
    if (settings.verbosity || settings.no_execute) {
        printf("[%s (%d) -- %s]", program.c_str(), running_count,
               fs.mount_point.empty() ? fs.device.c_str() : fs.mount_point.c_str());
        for (size_t i = 0; args[i]; i++)
            printf(" %s", args[i]);
        putchar('\n');
    }
    // A dry run adds nothing to running, so later waits return at once.
    if (settings.no_execute)
        return 0;
    // Looked up first: a missing checker is reported by its name, never by exec's status.
    char *path_copy = strdup(getenv("PATH") ? getenv("PATH") : "/sbin:/bin:/usr/sbin:/usr/bin");
    // The search advances cursor, while free needs the pointer strdup returned.
    char *cursor = path_copy;
    char *full = find_in_path_next(program.c_str(), &cursor);
    free(path_copy);
    if (!full) {
        errno = ENOENT;
        report_error_with_errno("%s", program.c_str());
        running_count--;
        return 8;
    }
    args.front() = full;
    pid_t pid = spawn_process(args.data());
    // Cleared before the free so that the shared argument vector keeps no pointer to released
    // memory.
    args.front() = nullptr;
    free(full);
    if (pid < 0) {
        report_error_with_errno("%s", program.c_str());
        running_count--;
        return 8;
    }
    fsck_instance inst{pid, program, fs.device, false, ""};
    inst.has_base = base_device(fs.device, &inst.base);
    running.push_back(inst);
    return 0;
}

// Compares whole comma-separated words: in "rw,noauto" the word "auto" is not found, because
// "noauto" is compared in full.
bool has_option_word(const std::string &options, const std::string &word)
{
    size_t start = 0;
    for (;;) {
        size_t end = options.find(',', start);
        if (options.compare(start, end == std::string::npos ? std::string::npos : end - start, word) == 0)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

// Each option word must hold, whereas one matching type word is enough.
bool is_ignored(const fsck_fs_entry &fs)
{
    if (fs.pass == 0)
        return true;
    const fsck_type_filter &filter = settings.filter;
    bool listed = false;
    for (const auto &[word, kind] : filter.words) {
        if (kind == word_option_present && !has_option_word(fs.options, word))
            return true;
        if (kind == word_option_absent && has_option_word(fs.options, word))
            return true;
        if (kind == word_type && word == fs.type)
            listed = true;
    }
    // With "-t ext4" an xfs entry has listed false and negated false, so it is skipped. With "-t
    // noext4" an ext4 entry has both true and is skipped as well.
    if (filter.has_types && listed == filter.negated)
        return true;
    // Applies even when -t names one of these types.
    return index_in_string_list(never_checked, fs.type.c_str()) >= 0;
}

// Whether a running checker stands in the way of one on this device.
bool device_conflicts(const std::string &device)
{
    if (settings.force_all_parallel)
        return false;
    // A running md check may touch any disk, so nothing starts next to it, and below an md device
    // waits until all others have finished.
    for (const fsck_instance &inst : running)
        if (inst.device.compare(0, 7, "/dev/md") == 0)
            return true;
    if (device.compare(0, 7, "/dev/md") == 0 && !running.empty())
        return true;
    std::string base;
    // A device whose disk is unknown may start only when nothing else runs.
    if (!base_device(device, &base))
        return !running.empty();
    for (const fsck_instance &inst : running)
        if (!inst.has_base || inst.base == base)
            return true;
    return false;
}

bool maximum_reached()
{
    return settings.max_running > 0 && running_count >= settings.max_running;
}

// Checks the table pass by pass. Each round starts what it can, then waits: for everything if the
// pass is complete, otherwise for at least one checker, after which the table is scanned again.
int check_all()
{
    int status = 0;
    if (settings.verbosity)
        puts("Checking all filesystems");
    for (fsck_fs_entry &fs : table)
        if (is_ignored(fs))
            fs.done = true;
    if (!settings.parallel_root) {
        for (fsck_fs_entry &fs : table) {
            if (fs.mount_point != "/")
                continue;
            if (!settings.skip_root && !fs.done) {
                status |= fsck_device(fs);
                status |= wait_many(false);
                // Status 1 lets the run continue; anything higher from the root filesystem ends it
                // before the others are touched.
                if (status > 1)
                    return status;
            }
            fs.done = true;
            break;
        }
    }
    // Needed on its own because the block above is not entered when the root may be checked in
    // parallel.
    if (settings.skip_root)
        for (fsck_fs_entry &fs : table)
            if (fs.mount_point == "/")
                fs.done = true;

    int pass = 1;
    for (bool left = true; left;) {
        left = false;
        bool pass_done = true;
        int next_pass = INT_MAX;
        for (fsck_fs_entry &fs : table) {
            if (signal_received)
                break;
            if (fs.done)
                continue;
            // Entries of later passes wait. With passes 1, 7 and 9 in the table, next_pass ends up
            // as 7 after the first pass.
            if (fs.pass > pass) {
                left = true;
                next_pass = std::min(next_pass, fs.pass);
                continue;
            }
            if (device_conflicts(fs.device)) {
                pass_done = false;
                continue;
            }
            status |= fsck_device(fs);
            fs.done = true;
            // The break leaves the rest of the table unseen, so pass_done is cleared to bring the
            // loop back to the same pass.
            if (settings.serialise || maximum_reached()) {
                pass_done = false;
                break;
            }
        }
        if (signal_received)
            break;
        if (settings.verbosity > 1)
            printf("--waiting-- (pass %d)\n", pass);
        // The argument is inverted on purpose: a complete pass must drain fully before the next
        // begins.
        status |= wait_many(!pass_done);
        if (pass_done) {
            if (settings.verbosity > 1)
                puts(dash_line);
            // Pass numbers come from the table: stepping through the gaps could take hours.
            pass = next_pass;
        } else {
            left = true;
        }
    }
    // After a signal the loop may have left checkers running; after a normal end none are left,
    // and the wait adds 0.
    kill_all_once();
    return status | wait_many(true);
}

void compile_type_filter(const char *text)
{
    fsck_type_filter &filter = settings.filter;
    std::string list = text;
    size_t start = 0;
    for (;;) {
        size_t end = list.find(',', start);
        std::string word = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        bool negated = false;
        if (word.compare(0, 2, "no") == 0) {
            word.erase(0, 2);
            negated = true;
        } else if (word.compare(0, 1, "!") == 0) {
            word.erase(0, 1);
            negated = true;
        }
        // "opts=ro" is stored as "ro" that must be present, "noopts=ro" as "ro" that must be
        // absent. "loop" keeps its name and is looked up as an option too.
        if (word == "loop" || word.compare(0, 5, "opts=") == 0) {
            if (word != "loop")
                word.erase(0, 5);
            filter.words.emplace_back(word, negated ? word_option_absent : word_option_present);
        } else {
            if (filter.has_types && filter.negated != negated)
                fatal_error("either all or none of the filesystem types passed to -t must be prefixed "
                            "with 'no' or '!'");
            filter.has_types = true;
            filter.negated = negated;
            filter.words.emplace_back(word, word_type);
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

// An unreadable table is reported but not fatal, since devices named on the command line can still
// be checked as "auto".
void read_table()
{
    const char *path = getenv("FSTAB_FILE");
    if (!path)
        path = "/etc/fstab";
    FILE *f = setmntent(path, "r");
    if (!f) {
        report_error_with_errno("can't read '%s'", path);
        return;
    }
    while (struct mntent *m = getmntent(f)) {
        // A list of types becomes "auto" and a negative pass becomes 1. The strings are copied
        // because getmntent reuses its buffer.
        fsck_fs_entry fs{m->mnt_fsname, m->mnt_dir, strchr(m->mnt_type, ',') ? "auto" : m->mnt_type,
                         m->mnt_opts ? m->mnt_opts : "", m->mnt_passno < 0 ? 1 : m->mnt_passno, false};
        table.push_back(fs);
    }
    endmntent(f);
}

} // namespace

int applet_fsck(int, char **argv)
{
    signal_non_restarting(SIGINT, record_signal);
    signal_non_restarting(SIGTERM, record_signal);
    // Unbuffered, so that these messages appear in order with what the checkers write to the same
    // output.
    setvbuf(stdout, nullptr, _IONBF, 0);

    settings.force_all_parallel = getenv("FSCK_FORCE_ALL_PARALLEL") != nullptr;
    // Text that is not a number gives 0, which means no limit.
    if (const char *max = getenv("FSCK_MAX_INST"))
        settings.max_running = strtol(max, nullptr, 10);
    std::vector<const char *> devices;
    std::vector<std::string> clusters;  // letters for the checkers, one argument per cluster
    settings.checker_args.push_back(nullptr);
    bool after_dashdash = false;
    bool type_given = false;
    for (char **arg = argv + 1; *arg; arg++) {
        char *a = *arg;
        // A word with '=' in it, such as LABEL=root, is a device wherever it stands, while a path
        // counts as one only before "--".
        if ((!after_dashdash && a[0] == '/') || strchr(a, '=')) {
            devices.push_back(a);
            continue;
        }
        if (!after_dashdash && strcmp(a, "--") == 0) {
            after_dashdash = true;
            continue;
        }
        if (after_dashdash || a[0] != '-') {
            settings.checker_args.push_back(a);
            continue;
        }
        // Letters not known here are gathered for the checkers: "-Vaf" raises verbosity and passes
        // on "-af".
        std::string collected;
        bool list_taken = false;
        for (const char *p = a + 1; *p && !list_taken; p++) {
            switch (*p) {
            case 'A': settings.do_all = true; break;
            case 'N': settings.no_execute = true; break;
            case 'P': settings.parallel_root = true; break;
            case 'R': settings.skip_root = true; break;
            case 'T': settings.no_title = true; break;
            case 'V': settings.verbosity++; break;
            case 's': settings.serialise = true; break;
            case 't':
                // The list is the rest of the cluster, or the next argument.
                if (type_given || (!p[1] && !arg[1]))
                    show_applet_usage_and_exit();
                type_given = list_taken = true;
                settings.type_text = p[1] ? p + 1 : *++arg;
                break;
            case '?': show_applet_usage_and_exit();
            default: collected += *p;
            }
        }
        if (!collected.empty()) {
            clusters.push_back("-" + collected);
            // A later push_back may move the strings, and short ones are stored inside the object,
            // so a pointer taken now could go stale.
            settings.checker_args.push_back(nullptr);  // filled below, once the strings stay put
        }
    }
    // Point the cluster slots at their strings now that the vector no longer grows.
    size_t next_cluster = 0;
    // At this point a null after slot 0 can only be a cluster placeholder, so this must run before
    // the device slot and the terminator are added.
    for (size_t i = 1; i < settings.checker_args.size(); i++)
        if (!settings.checker_args[i])
            settings.checker_args[i] = const_cast<char *>(clusters[next_cluster++].c_str());
    settings.checker_args.push_back(nullptr);  // the device
    settings.checker_args.push_back(nullptr);
    if (settings.type_text)
        compile_type_filter(settings.type_text);

    if (!settings.no_title)
        puts("fsck (korvane 1.20.2, 2012-09-23 14:58:58 CDT)");
    read_table();

    if (settings.do_all)
        return check_all();
    if (devices.empty()) {
        settings.serialise = true;
        return check_all();
    }
    int status = 0;
    for (const char *device : devices) {
        if (signal_received) {
            kill_all_once();
            break;
        }
        const fsck_fs_entry *fs = nullptr;
        for (const fsck_fs_entry &entry : table)
            if (entry.device == device || entry.mount_point == device) {
                fs = &entry;
                break;
            }
        if (!fs) {
            // push_back may move the whole table, so the pointer is taken afterwards.
            table.push_back({device, "", "auto", "", 1, false});
            fs = &table.back();
        }
        status |= fsck_device(*fs);
        if (settings.serialise || maximum_reached()) {
            int code = wait_one(0);
            // -1 means nothing was running, as after a failed launch, and must not reach the
            // status.
            if (code != -1)
                status |= code;
            if (settings.verbosity > 1)
                puts(dash_line);
        }
    }
    return status | wait_many(false);
}
