// mdev: device nodes under /dev from /sys, for one hotplug event (its environment) or for
// every device (-s), by the rules of /etc/mdev.conf.
#include "framework/applet.h"
#include "support/accounts.h"
#include "support/cfgfile.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/process.h"
#include "support/sysinfo.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Each device becomes a sysfs path handed to mdev_make_device, which reads its numbers and walks
// the rules in file order until one applies that does not ask for matching to go on.
// next_mdev_rule parses the file lazily into one working rule; with -s it also keeps copies in a
// vector, so later devices replay the rules already read and then read on. When the lines run out,
// a default rule is handed out. The static mdev object carries the rules, the open file and the
// current subsystem between the functions. Node names are relative, so applet_mdev changes to /dev
// first.
struct mdev_rule {
    bool keep_matching;
    bool regex_compiled;
    bool regex_has_slash;
    mode_t mode;
    int major, minor_low, minor_high;
    uid_t uid;
    gid_t gid;
    char *env_name;
    char *node_operation;  // '>', '=' or '!' first
    char *command;         // '@', '$' or '*' first
    regex_t regex;
};

// config_name stays set until the first rule is wanted, config is non-null while lines may remain,
// and config_done tells that the default rule has been handed out.
static struct {
    unsigned root_major, root_minor;
    bool scan_mode;
    char *subsystem;
    const char *config_name;
    cfgfile_state *config;
    bool config_done;
    mdev_rule **rules;
    unsigned rule_count;
    mdev_rule rule;
} mdev;

// The result doubles as the default rule: no numbers, variable or regex to test, owner and group
// 0, mode 0660. major has to be -1, since rule_applies takes 0 and up as a number to compare.
static void reset_mdev_rule(mdev_rule *rule)
{
    memset(rule, 0, sizeof(*rule));
    rule->mode = 0660;
    rule->major = -1;
}

// Ends in the reset state, so freeing the same rule twice does no harm and the next line can be
// parsed straight into it.
static void free_mdev_rule(mdev_rule *rule)
{
    free(rule->env_name);
    free(rule->node_operation);
    free(rule->command);
    if (rule->regex_compiled)
        regfree(&rule->regex);
    reset_mdev_rule(rule);
}

// A slash in the pattern text decides later whether it is held against the bare device name or the
// path with its subsystem.
static void compile_rule_regex(mdev_rule *rule, const char *text)
{
    regcomp_or_die(&rule->regex, text, REG_EXTENDED);
    rule->regex_compiled = true;
    rule->regex_has_slash = strchr(text, '/') != nullptr;
}

// Fills the working rule from one line's fields; false (reported) for a bad line.
static bool parse_mdev_line(mdev_rule *rule, char **fields, unsigned line)
{
    char *match = fields[0];
    // The '-' may stand before any of the three match forms, so it is taken off first.
    if (*match == '-') {
        rule->keep_matching = true;
        match++;
    }
    if (*match == '@') {
        int major = -1, low = -1, high = -1;
        int n = sscanf(match, "@%d,%d-%d", &major, &low, &high);
        // "@8,0-15" gives n = 3 and minors 0 to 15; "@8,0" gives n = 2, and the single minor
        // serves as both ends of the range.
        if (n < 2 || major < 0) {
            report_error("bad @maj,min on line %d", int(line));
            return false;
        }
        rule->major = major;
        rule->minor_low = low;
        rule->minor_high = n == 3 ? high : low;
    } else if (*match == '$') {
        char *eq = strchr(match, '=');
        if (!eq) {
            report_error("bad $envvar=regex on line %d", int(line));
            return false;
        }
        // For "$SUBSYSTEM=block" the name is the 9 characters between '$' and '='. With nothing
        // after the '=', no regex is compiled and it is enough that the variable is set.
        rule->env_name = strndup_or_die(match + 1, size_t(eq - match - 1));
        if (eq[1])
            compile_rule_regex(rule, eq + 1);
    } else {
        compile_rule_regex(rule, match);
    }
    uint32_t ids[2];
    if (!parse_user_group_spec(ids, fields[1], true)) {
        report_error("unknown user/group '%s' on line %d", fields[1], int(line));
        return false;
    }
    rule->uid = ids[0];
    rule->gid = ids[1];
    mode_t mode = 0660;
    // A mode that does not parse leaves the rule at 0660 instead of rejecting the line.
    if (parse_mode_spec(fields[2], &mode))
        rule->mode = mode;
    char *rest = fields[3];
    // strchr also finds the terminator, so an empty rest enters here too; it leaves as an empty
    // operation, which apply_mdev_rule treats like none.
    if (rest && strchr(">=!", *rest)) {
        // The operation ends at the first blank and the remainder is the command: ">disk/ @run"
        // splits into ">disk/" and "@run".
        size_t n = strcspn(rest, " \t");
        rule->node_operation = strndup_or_die(rest, n);
        rest += n;
        rest += strspn(rest, " \t");
        if (!*rest)
            rest = nullptr;
    }
    if (rest) {
        // The explicit test for an empty text is needed because strchr would find the terminator
        // in the set.
        if (!strchr("$@*", *rest) || !*rest) {
            report_error("bad line %u", line);
            return false;
        }
        rule->command = strdup_or_die(rest);
    }
    return true;
}

static FILE *open_rules_quietly(const char *path)
{
    return fopen(path, "r");
}

// The next rule of the file, or the default rule once the file (or its absence) is done.
// The returned rule is the working one; in -s mode its copy joins the vector.
static mdev_rule *next_mdev_rule()
{
    mdev_rule *rule = &mdev.rule;
    if (mdev.scan_mode)
        reset_mdev_rule(rule);  // the vector's copy owns the texts
    else
        free_mdev_rule(rule);
    if (mdev.config_name) {
        // Opened when the first rule is wanted; clearing the name makes this happen once per run.
        mdev.config = cfgfile_open_with(mdev.config_name, open_rules_quietly);
        mdev.config_name = nullptr;
    }
    while (mdev.config) {
        char *fields[4];
        int n = cfgfile_next_line(mdev.config, fields, cfg_collapse | cfg_trim | cfg_greedy | cfg_tokens(4, 3), "# \t");
        if (n == 0) {
            cfgfile_close(mdev.config);
            mdev.config = nullptr;
            break;
        }
        if (parse_mdev_line(rule, fields, mdev.config->line_number))
            goto found;
        // A rejected line may already have left texts or a regex in the working rule, and they
        // must not leak into the next line's rule.
        free_mdev_rule(rule);
    }
    mdev.config_done = true;
found:
    if (mdev.scan_mode) {
        mdev.rules = static_cast<mdev_rule **>(grow_array(mdev.rules, array_shape(sizeof(mdev_rule *), 4), mdev.rule_count));
        // The vector holds pointers to separate copies, so a rule's address stays valid when the
        // array grows.
        auto *copy = static_cast<mdev_rule *>(malloc_or_die(sizeof(mdev_rule)));
        *copy = *rule;
        mdev.rules[mdev.rule_count++] = copy;
        return copy;
    }
    return rule;
}

// Without the length check a pattern "sda" would also accept "sda1": the match ends at 3 while the
// subject has 4 characters.
static bool whole_match(const regex_t *regex, const char *subject)
{
    regmatch_t m;
    return regexec(regex, subject, 1, &m, 0) == 0 && m.rm_so == 0 && size_t(m.rm_eo) == strlen(subject);
}

// Exactly one kind of test decides: numbers first, then the variable, then the name. On removal
// the numbers are -1, so a rule with numbers does not apply then.
static bool rule_applies(const mdev_rule *rule, int major, int minor, const char *name, const char *relative)
{
    if (rule->major >= 0)
        return major == rule->major && minor >= rule->minor_low && minor <= rule->minor_high;
    if (rule->env_name) {
        const char *value = getenv(rule->env_name);
        return value && (!rule->regex_compiled || whole_match(&rule->regex, value));
    }
    // For /sys/class/input/mice a pattern with a slash sees "input/mice", one without sees "mice".
    if (rule->regex_compiled)
        return whole_match(&rule->regex, rule->regex_has_slash ? relative : name);
    return true;
}

// lstat does not follow links, so a symbolic link to a device does not count; chmod and chown
// would otherwise reach through it to the target.
static bool is_device_node(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
}

static void run_rule_command(const char *command, const char *node)
{
    setenv("MDEV", node, 1);
    setenv("SUBSYSTEM", mdev.subsystem ? mdev.subsystem : "", 1);
    // system gives -1 when no child could be made; the exit status of the command itself is not
    // looked at.
    if (system(command) == -1)
        report_error_with_errno("can't run '%s'", command);
    unsetenv("MDEV");
    unsetenv("SUBSYSTEM");
}

// On adding, the node is made before the command runs; on removal the command runs first, so it
// can still find the node. With '!' no node is made or deleted, but the command still runs.
static void apply_mdev_rule(const mdev_rule *rule, bool remove, int major, int minor, mode_t type, const char *name)
{
    char op = rule->node_operation ? rule->node_operation[0] : '\0';
    char *node = nullptr;
    if (op == '=' || op == '>') {
        const char *alias = rule->node_operation + 1;
        // The directories of the alias are made first, since mknod makes none.
        if (const char *slash = strrchr(alias, '/')) {
            char *dir = strndup_or_die(alias, size_t(slash - alias));
            if (*dir)
                mkdir_with_parents(dir, 0755, mkdir_parents);
            free(dir);
        }
        size_t n = strlen(alias);
        // An alias ending in '/' is a directory for the device's own name: ">disk/" with sda gives
        // "disk/sda". Otherwise the alias is the full node name.
        node = n && alias[n - 1] == '/' ? asprintf_or_die("%s%s", alias, name) : strdup_or_die(alias);
    } else {
        node = strdup_or_die(name);
    }
    char cmd = rule->command ? rule->command[0] : '\0';
    // '@' runs on adding only, '$' on removal only, '*' on both.
    bool run_command = cmd && !(cmd == '$' && !remove) && !(cmd == '@' && remove);
    if (!remove && major >= 0 && op != '!') {
        dev_t number = dev_t(make_device_number(unsigned(major), unsigned(minor)));
        // An existing node is accepted, and the mode and owner below are then applied to it as
        // well.
        if (mknod(node, rule->mode | type, number) != 0 && errno != EEXIST)
            report_error_with_errno("can't create '%s'", node);
        if (unsigned(major) == mdev.root_major && unsigned(minor) == mdev.root_minor && mdev.scan_mode)
            symlink(node, "root");
        // Only a device node takes the rule's mode and owner: a link or file of that name
        // stays as it is.
        if (is_device_node(node)) {
            chmod(node, rule->mode);
            if (chown(node, rule->uid, rule->gid) != 0) {
                // ignored, as a failed link is
            }
        }
        // '>' also leaves a link under the original name, while '=' makes just the renamed node.
        // Removal deletes that link too.
        if (op == '>')
            symlink(node, name);
    }
    if (run_command)
        run_rule_command(rule->command + 1, node);
    if (remove && op != '!') {
        if (op == '>')
            unlink(name);
        unlink(node);
    }
    free(node);
}

// The path must lie in a buffer with at least 5 spare bytes, because "/dev" and its terminator are
// appended in place for the read and cut off again.
static void mdev_make_device(char *path, bool remove)
{
    int major = -1, minor = -1;
    if (!remove) {
        size_t n = strlen(path);
        strcpy(path + n, "/dev");
        char text[65];
        ssize_t got = read_file_into(path, text, 64);
        path[n] = '\0';
        unsigned ma, mi;
        if (got > 0) {
            text[got] = '\0';
            // The file reads like "8:1". Numbers above 0x7FFFFFFF would turn negative as int, so
            // they count as absent; major then stays -1 and no node is made, though a rule's
            // command may still run.
            if (sscanf(text, "%u:%u", &ma, &mi) == 2 && ma <= 0x7FFFFFFF && mi <= 0x7FFFFFFF) {
                major = int(ma);
                minor = int(mi);
            }
        }
    }
    const char *name = path_last_component(path);
    mode_t type = (strstr(path, "/block/") || (mdev.subsystem && strncmp(mdev.subsystem, "block", 5) == 0))
                      ? S_IFBLK : S_IFCHR;
    // The subject for patterns with a slash: "/sys/block/sda" gives "block/sda",
    // "/sys/class/input/mice" gives "input/mice", and other paths get the subsystem put before the
    // name.
    char *relative;
    if (strncmp(path, "/sys/block/", 11) == 0)
        relative = strdup_or_die(path + 5);
    else if (strncmp(path, "/sys/class/", 11) == 0)
        relative = strdup_or_die(path + 11);
    else
        relative = join_path(mdev.subsystem ? mdev.subsystem : "", name);
    for (unsigned index = 0;;) {
        mdev_rule *rule;
        if (mdev.scan_mode && index < mdev.rule_count)
            rule = mdev.rules[index++];
        else if (mdev.scan_mode && mdev.config_done)
            break;  // the vector ends with the default rule, which always applies
        else {
            rule = next_mdev_rule();
            // Moves past the copy just added, so this device does not meet the same rule again
            // from the vector.
            index = mdev.rule_count;
        }
        // Taken before the rule is applied: true when the rule in hand is the default one. For a
        // single event that ends the loop, as there is no vector to run out.
        bool last = mdev.config_done && !mdev.config;
        if (rule_applies(rule, major, minor, name, relative)) {
            apply_mdev_rule(rule, remove, major, minor, type, name);
            if (!rule->keep_matching)
                break;
        }
        if (last && !mdev.scan_mode)
            break;
    }
    free(relative);
}

// The directory at depth 1 names the subsystem, so "/sys/class/net" sets "net" for the devices
// visited below it.
static int mdev_dir_callback(const char *path, struct stat *, void *, int depth)
{
    if (depth == 1) {
        free(mdev.subsystem);
        mdev.subsystem = strdup_or_die(path_last_component(path));
    }
    return depth > 2 ? 2 : 1;
}

static int mdev_file_callback(const char *path, struct stat *, void *data, int)
{
    size_t n = strlen(path);
    // Only files called "dev" matter. The length limit keeps the path within the scratch buffer,
    // with room for mdev_make_device to put the suffix back.
    if (n < 4 || strcmp(path + n - 4, "/dev") != 0 || n - 4 > 4095)
        return 0;
    char *buffer = static_cast<char *>(data);
    memcpy(buffer, path, n - 4);
    buffer[n - 4] = '\0';
    mdev_make_device(buffer, false);
    return 1;
}

int applet_mdev(int, char **argv)
{
    char *scratch = static_cast<char *>(malloc_or_die(4176));
    mdev.config_name = "/etc/mdev.conf";
    reset_mdev_rule(&mdev.rule);
    ensure_std_fds();
    // With a cleared umask, the modes from the rules reach mknod and mkdir unreduced.
    umask(0);
    chdir_or_die("/dev");
    if (argv[1] && strcmp(argv[1], "-s") == 0) {
        mdev.scan_mode = true;
        struct stat st;
        if (stat("/", &st) != 0)
            fatal_errno_for("/");
        // The device that holds "/" is remembered so that its node also gets a link called "root".
        mdev.root_major = major(st.st_dev);
        mdev.root_minor = minor(st.st_dev);
        // Where /sys/class/block exists, the walk of /sys/class already meets the block devices.
        if (access("/sys/class/block", F_OK) != 0)
            walk_tree("/sys/block", walk_recurse | walk_follow | walk_quiet, mdev_file_callback, mdev_dir_callback,
                      scratch, 0);
        // Quiet as well: every device's "subsystem" link leads back to an ancestor.
        walk_tree("/sys/class", walk_recurse | walk_follow | walk_quiet, mdev_file_callback, mdev_dir_callback,
                  scratch, 0);
        free(scratch);
        return 0;
    }
    const char *action = getenv("ACTION"), *devpath = getenv("DEVPATH");
    const char *subsystem = getenv("SUBSYSTEM");
    if (!action || !devpath)
        show_applet_usage_and_exit();
    if (subsystem)
        mdev.subsystem = strdup_or_die(subsystem);
    const char *seqnum = getenv("SEQNUM");
    bool sequenced = seqnum != nullptr;
    if (sequenced) {
        // Events are put in order through /dev/mdev.seq: wait until it holds this event's number,
        // for at most 62 × 32 ms, about 2 seconds, then go on regardless. Without the file there
        // is no waiting and nothing is written at the end.
        for (int tries = 0; tries < 62; tries++) {
            char seen[14];
            ssize_t got = read_file_into("mdev.seq", seen, 13);
            if (got < 0) {
                sequenced = false;
                break;
            }
            seen[got] = '\0';
            // A file starting with a newline lets the event through at once.
            if (seen[0] == '\n' || strcmp(seen, seqnum) == 0)
                break;
            usleep(32000);
        }
    }
    bool remove = strcmp(action, "remove") == 0, add = strcmp(action, "add") == 0;
    // A path longer than the scratch buffer holds is no device of this system.
    if ((remove || add) && strlen(devpath) <= 4096) {
        snprintf(scratch, 4176, "/sys%s", devpath);
        if (add || !getenv("FIRMWARE"))
            mdev_make_device(scratch, remove);
    }
    if (sequenced) {
        // Event 41 writes 42, which is the text the process waiting with SEQNUM 42 compares
        // against. It has to come after the device work, or the next event could overtake this
        // one.
        uint32_t next = parse_uint_base_range(seqnum, 10, 0, UINT32_MAX) + 1;
        // Truncated: the number written may be shorter than what the file held.
        int fd = open_or_die("mdev.seq", O_WRONLY | O_TRUNC);
        write_all_or_die(fd, unsigned_text(next), strlen(unsigned_text(next)));
        close(fd);
    }
    free(scratch);
    return 0;
}
