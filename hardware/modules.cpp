// insmod, rmmod, lsmod, modinfo and modprobe: loading, unloading, listing and describing kernel
// modules, with the dependency, alias and symbol indexes that depmod writes.
#include "archive/archive.h"
#include "framework/applet.h"
#include "support/cfgfile.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "support/io.h"
#include "support/options.h"
#include "support/strings.h"
#include "support/wrappers.h"
#include "hardware/modules.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <string>
#include <vector>

constexpr size_t module_file_limit = 0x7ffff000;

// "kernel/sound/snd-pcm.ko.gz" becomes "snd_pcm": cutting at the first dot drops a whole chain of
// suffixes. Configuration names and alias patterns go through the same folding, so a dot ends
// those too.
void module_name_from_path(const char *path, char out[256])
{
    const char *base = path_last_component(path);
    size_t n = 0;
    for (; base[n] && base[n] != '.' && n < 255; n++)
        out[n] = base[n] == '-' ? '_' : base[n];
    out[n] = '\0';
}

namespace {

// The sign picks the wording: 2 from init_module reads as an unknown symbol, while -2 from reading
// the file falls to the default and gives strerror(2).
const char *module_error_text(int err)
{
    switch (err) {
    case ENOEXEC: return "invalid module format";
    case ENOENT: return "unknown symbol in module, or unknown parameter";
    case ESRCH: return "module has wrong symbol version";
    case ENOSYS: return "kernel does not support requested operation";
    case -1: return "no such module";
    default: return strerror(err < 0 ? -err : err);
    }
}

// 0, the positive errno of init_module, or the negative errno of reading the file.
int insert_module_file(const char *path, const char *options)
{
    size_t size = module_file_limit;
    // Cleared so that a failed read which sets no errno becomes -ENOMEM, not a stale error or a 0
    // that would mean success.
    errno = 0;
    char *image = read_whole_file_or_warn(path, &size);
    if (!image)
        return errno ? -errno : -ENOMEM;
    int r = 0;
    if (syscall(SYS_init_module, image, size, options ? options : "") != 0)
        r = errno;
    free(image);
    return r;
}

// Its failures are told with the plain error text: the module texts describe loading
// (ENOENT here means "not loaded", not "unknown symbol").
int delete_module_checked(const char *name, unsigned flags)
{
    // A successful syscall leaves errno alone, so without this the function could return an error
    // from some earlier call.
    errno = 0;
    syscall(SYS_delete_module, name, flags);
    return errno;
}

// "name=value" words, each followed by a space; quote wraps a value holding a space.
char *join_module_options(char **words, bool quote)
{
    size_t total = 1;
    // Three extra bytes per word cover two quotes and the space, and the initial 1 covers the
    // final NUL: `a=b c` (5 bytes) becomes `a="b c" ` (8 bytes).
    for (char **w = words; *w; w++)
        total += strlen(*w) + 3;
    char *text = static_cast<char *>(malloc_or_die(total));
    char *out = text;
    *out = '\0';
    for (char **w = words; *w; w++) {
        // The split is at the first '=', so `x=a=b c` becomes `x="a=b c"`. A word without '=' is
        // copied as it is, even with a space in it.
        const char *eq = strchr(*w, '=');
        if (quote && eq && strchr(eq + 1, ' '))
            out += sprintf(out, "%.*s\"%s\" ", int(eq + 1 - *w), *w, eq + 1);
        else
            out += sprintf(out, "%s ", *w);
    }
    return text;
}

// strsep writes NULs into text, so the caller's string is used up; the list gets its own copies.
// The result is the summed length of the pieces: "ab  c" gives two pieces and 3.
size_t string_to_list(char *text, list_node **list, const char *delimiters)
{
    size_t total = 0;
    list_node **tail = nullptr;
    char *piece;
    while ((piece = strsep(&text, delimiters)) != nullptr) {
        if (!*piece)
            continue;
        list_append_tail(list, &tail, strdup_or_die(piece));
        total += strlen(piece);
    }
    return total;
}

// The path of modules.dep's next line and its module name; NULL at the end.
const char *next_dep_path(cfgfile_state *dep, char name[256])
{
    char *tokens[1];
    if (!cfgfile_next_line(dep, tokens, cfg_collapse | cfg_trim | cfg_tokens(1, 1), "\0 \t"))
        return nullptr;
    // The colon is cut in the reader's own token, which is also what the caller gets back, so
    // callers do not free the path. The cut must come before the name is taken from it.
    char *colon = strchr(tokens[0], ':');
    if (colon)
        *colon = '\0';
    module_name_from_path(tokens[0], name);
    return tokens[0];
}

// /proc/modules, pass after pass: every module without users or references goes, until a pass
// removes nothing. Names that failed once are not tried again.
int remove_unused_modules(unsigned flags)
{
    int status = 0;
    list_node *failed = nullptr;
    // A module may stay in use until one that needs it has gone, so each pass reopens the file for
    // fresh counts. If b uses a, the pass that unloads b may have to leave a for the next. The
    // loop ends because a pass must unload something to earn another.
    for (bool removed = true; removed;) {
        removed = false;
        cfgfile_state *list = cfgfile_open("/proc/modules");
        if (!list)
            return 1;
        char *tokens[4];
        while (cfgfile_next_line(list, tokens, cfg_collapse | cfg_trim | cfg_tokens(4, 4), "\0 \t")) {
            // The third field is the reference count and the fourth the list of users, which is
            // "-" when there are none.
            if (strcmp(tokens[2], "0") != 0 || strcmp(tokens[3], "-") != 0)
                continue;
            // Without this check a module that refuses to go would be tried and reported again in
            // every later pass.
            if (list_find_string(failed, tokens[0]))
                continue;
            int err = delete_module_checked(tokens[0], flags);
            if (err == 0) {
                removed = true;
                continue;
            }
            report_error("can't unload '%s': %s", terminal_safe_copy(tokens[0]), strerror(err));
            list_append(&failed, strdup_or_die(tokens[0]));
            status = 1;
        }
        cfgfile_close(list);
    }
    list_free_all(failed, free);
    return status;
}

} // namespace

int applet_insmod(int, char **argv)
{
    if (!argv[1])
        show_applet_usage_and_exit();
    // The words after the file reach the kernel without added quotes; with none, the text is
    // empty.
    char *options = join_module_options(argv + 2, false);
    int r = insert_module_file(argv[1], options);
    if (r)
        report_error("can't insert '%s': %s", argv[1], module_error_text(r));
    free(options);
    // An exit status holds one byte: -2 from an unreadable file leaves as 254, while 17 from
    // init_module stays 17.
    return r & 0xff;
}

int applet_rmmod(int, char **argv)
{
    // The bits follow the order of the letters in the "wfas" string below, so the two must change
    // together.
    enum : uint32_t { opt_wait = 0x1, opt_force = 0x2, opt_all = 0x4, opt_syslog = 0x8 };
    uint32_t opts = parse_options(argv, "wfas");
    argv += optind;
    // delete_module takes open() flag values: O_NONBLOCK makes it fail at once instead of waiting
    // for a module in use, and O_TRUNC asks for a forced unload. -w works by leaving O_NONBLOCK
    // out.
    unsigned flags = O_EXCL;
    if (!(opts & opt_wait))
        flags |= O_NONBLOCK;
    if (opts & opt_force)
        flags |= O_TRUNC;
    // This returns before the operands are looked at, so names given along with -a have no effect.
    if (opts & opt_all)
        return remove_unused_modules(flags);
    if (!*argv)
        show_applet_usage_and_exit();
    // Folding lets a file path serve as well as a name. The first failure ends the run, so the
    // names after it are not tried.
    for (; *argv; argv++) {
        char name[256];
        module_name_from_path(*argv, name);
        int err = delete_module_checked(name, flags);
        if (err)
            fatal_error("can't unload '%s': %s", name, strerror(err));
    }
    return 0;
}

int applet_lsmod(int, char **)
{
    cfgfile_state *list = cfgfile_open("/proc/modules");
    printf("%-24sSize  Used by", "Module");
    size_t size = 64;
    char *taint = read_file_alloc("/proc/sys/kernel/tainted", &size);
    // An unreadable taint file counts as 0 and prints as not tainted.
    int t = taint ? atoi(taint) : 0;
    free(taint);
    // The three low bits choose the letters: 5 prints "P S", and a value with none of them set,
    // such as 4096, prints G and two blanks.
    if (t)
        printf("    Tainted: %c%c%c\n", t & 1 ? 'P' : 'G', t & 2 ? 'F' : ' ', t & 4 ? 'S' : ' ');
    else
        printf("    Not tainted\n");
    char *tokens[4];
    while (cfgfile_next_line(list, tokens, cfg_collapse | cfg_trim | cfg_tokens(4, 4), "# \t")) {
        // The kernel ends the list of users with a comma, so the last byte is dropped: "ext4,"
        // prints as "ext4", and the "-" of a module without users prints as nothing. The length
        // test keeps an empty field from being written before its start.
        size_t n = strlen(tokens[3]);
        if (n)
            tokens[3][n - 1] = '\0';
        printf("%-19s %8s %2s %s\n", tokens[0], tokens[1], tokens[2], tokens[3]);
    }
    cfgfile_close(list);
    return 0;
}

// ---- modinfo ----

namespace {

// A tag's position here is its bit in the tag mask, from filename at bit 0 to depends at bit 7.
// Reordering the list would shift the option letters and the masks callers pass.
const char modinfo_tags[] = "filename\0description\0author\0license\0vermagic\0parm\0firmware\0depends\0";

// The letters fdalvp ask for one field each, in the order of their tags.
enum : uint32_t { info_field_letters = 0x3f, info_field = 0x40, info_nul = 0x80, info_field_tag = 0x100 };

// value points into the file image and need not be followed by a NUL, so a hit is usable only with
// its len and until the image is freed.
struct info_hit {
    unsigned bit;
    const char *value;
    size_t len;
};

// tags & (tags - 1) clears the lowest set bit: 0x100 leaves 0 and prints no label, 0x03 leaves
// 0x02 and prints one. The value is copied by length because it may run up to the last byte of the
// file.
void print_info_entry(const char *tag, const char *value, size_t len, uint32_t tags, char end)
{
    // One tag alone goes out unlabelled.
    if (tags & (tags - 1)) {
        char label[300];
        snprintf(label, sizeof label, "%s:", tag);
        printf("%-16s", terminal_safe_for(label, stdout));
    }
    // The module file's bytes never drive the terminal.
    std::string text(value, len);
    fputs(terminal_safe_for(text.c_str(), stdout), stdout);
    putchar(end);
}

} // namespace

bool show_module_info(const char *path, const char *release, uint32_t tags, const char *field,
                      char end)
{
    size_t size = module_file_limit;
    char *image = read_whole_file_or_warn(path, &size);
    // Paths from modules.dep are relative, so a failed first read is tried again below the
    // release's directory. An absolute path gets one try.
    if (!image && path[0] != '/') {
        char *below = asprintf_or_die("/lib/modules/%s/%s", release, path);
        // The first attempt may have changed size, so the limit is set anew.
        size = module_file_limit;
        image = read_whole_file_or_warn(below, &size);
        free(below);
    }
    if (!image)
        return false;
    // The file name comes from the argument, not from the image, which is why the loops below
    // start at bit 1.
    if (tags & 1)
        print_info_entry("filename", path, strlen(path), tags, end);
    // The section holding the entries is not looked up: the whole file is searched, as a
    // truncated or stripped file has no usable section table. One pass over the '=' signs
    // finds every tag; a tag's value is not searched for that tag again.
    const char *names[9] = {};
    // Indexed by tag bit; a length of 0 marks a tag that was not asked for, and the scan passes
    // over it.
    size_t lengths[9] = {};
    const char *allowed[9] = {};
    for (unsigned bit = 1; bit <= 8; bit++) {
        if (!(tags & (1u << bit)))
            continue;
        // Bit 8 stands for the caller's own field, so field must not be null when that bit is set.
        names[bit] = bit == 8 ? field : string_list_item(modinfo_tags, int(bit));
        lengths[bit] = strlen(names[bit]);
        allowed[bit] = image;
    }
    std::vector<info_hit> hits;
    const char *limit = image + size;
    // eq++ steps past the sign just handled. After a '=' in the last byte eq equals limit, and a
    // search over zero bytes ends the loop.
    for (const char *eq = image; (eq = static_cast<const char *>(memchr(eq, '=', size_t(limit - eq))));
         eq++) {
        for (unsigned bit = 1; bit <= 8; bit++) {
            size_t n = lengths[bit];
            // The name is compared backwards from the sign: with '=' at offset 40 and "author" (6
            // bytes), bytes 34 to 39 are checked. The distance test comes first, so that eq - n
            // cannot point before the image.
            if (!n || size_t(eq - image) < n || eq - n < allowed[bit] || memcmp(eq - n, names[bit], n) != 0)
                continue;
            const char *value = eq + 1;
            const char *stop = static_cast<const char *>(memchr(value, '\0', size_t(limit - value)));
            // A value with no NUL after it, as in a truncated file, runs to the end of the image.
            size_t len = stop ? size_t(stop - value) : size_t(limit - value);
            hits.push_back({bit, value, len});
            // `author=a author=b` followed by a NUL is therefore one author entry, though a
            // `license=` inside that text would still count for its own tag.
            allowed[bit] = value + len;
        }
    }
    // Entries come out grouped in tag order; the stable sort keeps several entries of one tag,
    // such as parm, in file order.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const info_hit &a, const info_hit &b) { return a.bit < b.bit; });
    for (const info_hit &hit : hits)
        print_info_entry(names[hit.bit], hit.value, hit.len, tags, end);
    // The hits point into the image, so it can go only after they are printed.
    free(image);
    return true;
}

int applet_modinfo(int, char **argv)
{
    char *field = nullptr;
    option_rules = "-1";
    uint32_t opts = parse_options(argv, "fdalvpF:0", &field);
    argv += optind;
    // The mask is needed because option bits 0x40 and 0x80 are also the tag bits of firmware and
    // depends: unmasked, -0 would ask for depends.
    uint32_t tags = opts & info_field_letters;
    // A named field replaces whatever letters were given; with neither, 0xff selects all eight
    // listed tags.
    if (opts & info_field)
        tags = info_field_tag;
    else if (!tags)
        tags = 0xff;
    char end = (opts & info_nul) ? '\0' : '\n';
    struct utsname uts;
    uname(&uts);
    int count = 0;
    while (argv[count])
        count++;
    // Marks the operands answered from the index, so that the last loop takes just the remaining
    // ones as files.
    bool *done = static_cast<bool *>(zalloc_or_die(size_t(count) + 1));
    char *dep_path = asprintf_or_die("/lib/modules/%s/modules.dep", uts.release);
    // Without the index every operand is a file.
    if (FILE *probe = fopen(dep_path, "r")) {
        fclose(probe);
        cfgfile_state *dep = cfgfile_open(dep_path);
        char name[256];
        while (const char *path = next_dep_path(dep, name)) {
            for (int i = 0; i < count; i++) {
                // The operand is a pattern for the folded name. The first matching line settles an
                // operand, and one line can settle several.
                if (done[i] || fnmatch(argv[i], name, 0) != 0)
                    continue;
                show_module_info(path, uts.release, tags, field, end);
                done[i] = true;
            }
        }
        cfgfile_close(dep);
    }
    int status = 0;
    for (int i = 0; i < count; i++) {
        if (done[i])
            continue;
        if (!show_module_info(argv[i], uts.release, tags, field, end)) {
            report_error("module '%s' not found", terminal_safe_copy(argv[i]));
            status = 1;
        }
    }
    free(dep_path);
    free(done);
    return status;
}

// ---- modprobe ----

namespace {

// loaded: present in the kernel, as far as this run knows. wanted: asked for, or the target of a
// matching alias. found: has a line in modules.dep. planned: already handled by probe_module,
// which must not load or print it twice.
enum : uint32_t { entry_loaded = 0x1, entry_wanted = 0x2, entry_found = 0x4, entry_planned = 0x8 };

// deps begins with the module's own path and continues with its dependencies; being non-empty also
// tells that its modules.dep line was taken. asked borrows the operand as typed, for messages.
// aliases holds the names to probe in place of this one.
struct module_entry {
    module_entry *hash_next;
    unsigned hash;
    uint32_t flags;
    char name[256];
    const char *asked;
    char *options;  // options_length bytes used of options_size
    size_t options_length, options_size;
    list_node *aliases;
    list_node **aliases_tail;
    list_node *deps;
};

enum : uint32_t {
    // These bits follow the order of the letters in the "vqsalrDb" string of applet_modprobe.
    probe_verbose = 0x1,
    probe_quiet = 0x2,
    probe_syslog = 0x4,
    probe_all = 0x8,
    probe_list = 0x10,
    probe_remove = 0x20,
    probe_show = 0x40,
    probe_basedir = 0x80,
};

// Far beyond any real configuration; only a loop or a generated chain gets there.
constexpr int max_include_depth = 32;

// Device and inode name a file whatever path or link led to it.
struct file_identity {
    dev_t dev;
    ino_t ino;
};

struct modprobe_state {
    list_node *probes;
    list_node **probes_tail;
    // A stack of the files open at this moment, outermost first, with reading_depth entries in
    // use.
    file_identity reading[max_include_depth];
    int reading_depth;
    std::vector<file_identity> looped;  // reported once each
    std::vector<file_identity> read;    // every file read, sorted: each is read once
    char *cmdline_options;
    // Goes up when an entry becomes wanted, and down when its modules.dep line is stored or an
    // alias takes its place. read_modules_dep stops reading once it is 0.
    int missing;
    bool symbols;
    uint32_t opts;
    struct utsname uts;
    // Grows with the entries, so lookups stay cheap for any number of modules.
    std::vector<module_entry *> buckets;
    size_t entry_count;
    char *kernel_cmdline;
    bool cmdline_read;
};

// applet_state_ptr must point at a modprobe_state by now; applet_modprobe sets it before anything
// else here runs.
modprobe_state &state()
{
    return *static_cast<modprobe_state *>(applet_state_ptr);
}

// The name must be folded already, as nothing is converted here. Without create an unknown name
// gives null; with it a zeroed entry is added. Entry pointers stay good when the table grows,
// because only the links between entries change.
module_entry *find_entry(const char *name, bool create)
{
    modprobe_state &s = state();
    unsigned h = 0;
    for (const char *p = name; *p; p++)
        h = h * 33 + static_cast<unsigned char>(*p);
    if (s.buckets.empty())
        s.buckets.assign(256, nullptr);
    // The bucket count starts at 256 and doubles, so it remains a power of two and the mask can
    // stand in for a modulo.
    for (module_entry *e = s.buckets[h & (s.buckets.size() - 1)]; e; e = e->hash_next)
        if (e->hash == h && strcmp(e->name, name) == 0)
            return e;
    if (!create)
        return nullptr;
    // Growth comes at an average of two entries per bucket: with 256 buckets, when the 513th entry
    // is added. The stored hashes spare hashing the names again.
    if (s.entry_count >= 2 * s.buckets.size()) {
        std::vector<module_entry *> grown(2 * s.buckets.size(), nullptr);
        for (module_entry *e : s.buckets) {
            while (e) {
                module_entry *next = e->hash_next;
                module_entry *&slot = grown[e->hash & (grown.size() - 1)];
                e->hash_next = slot;
                slot = e;
                e = next;
            }
        }
        s.buckets.swap(grown);
    }
    auto *e = static_cast<module_entry *>(zalloc_or_die(sizeof(module_entry)));
    snprintf(e->name, sizeof e->name, "%s", name);
    e->hash = h;
    // The slot is worked out after any growth, since a bucket chosen earlier would belong to the
    // old table.
    module_entry *&slot = s.buckets[h & (s.buckets.size() - 1)];
    e->hash_next = slot;
    slot = e;
    s.entry_count++;
    return e;
}

module_entry *entry_of_path(const char *path, bool create)
{
    char name[256];
    module_name_from_path(path, name);
    return find_entry(name, create);
}

// Removal has to work on loaded modules, and -D prints the commands even for them; a plain load
// may skip them.
bool keeps_loaded()
{
    return state().opts & (probe_remove | probe_show);
}

void add_probe(const char *name)
{
    // "snd-pcm", "snd_pcm" and "snd-pcm.ko" all lead to one entry, so a name asked for twice
    // raises missing once, though it joins the probes twice.
    module_entry *e = entry_of_path(name, true);
    if ((e->flags & entry_loaded) && !keeps_loaded())
        return;
    e->asked = name;
    if (!(e->flags & entry_wanted)) {
        e->flags |= entry_wanted;
        state().missing++;
    }
    list_append_tail(&state().probes, &state().probes_tail, e);
    // Names of this form are resolved through modules.symbols, which applet_modprobe reads only
    // when this is set.
    if (strncmp(e->name, "symbol:", 7) == 0)
        state().symbols = true;
}

// Joined with a space; the buffer doubles, so many options lines cost no more than their text.
void append_option_text(module_entry *e, const char *text, size_t len)
{
    bool joined = e->options != nullptr;
    // Old text, joining space, new text and NUL: adding "b=2" to "a=1" needs 3 + 1 + 3 + 1 = 8
    // bytes, which doubling the first allocation of 4 just provides.
    size_t need = e->options_length + joined + len + 1;
    if (need > e->options_size) {
        e->options_size = std::max(need, e->options_size * 2);
        e->options = static_cast<char *>(realloc_or_die(e->options, e->options_size));
    }
    if (joined)
        e->options[e->options_length++] = ' ';
    memcpy(e->options + e->options_length, text, len);
    e->options_length += len;
    e->options[e->options_length] = '\0';
}

// Declared ahead because an include line makes config_file call back into it.
void read_modprobe_config(const char *path);

bool same_file(const file_identity &a, const file_identity &b)
{
    return a.dev == b.dev && a.ino == b.ino;
}

// The order that the binary search in enter_config_file relies on; s.read must stay sorted by it.
bool file_before(const file_identity &a, const file_identity &b)
{
    return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
}

// False, after a message, for a file already being read or one nested too deep; false at once
// for one read before (a file included many times is read once, not once per path to it).
bool enter_config_file(const char *path)
{
    // stat follows links, so a link to a file counts as that file. After a true result the caller
    // has to lower reading_depth again when done, as config_file does.
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return false;  // gone since the walk saw it: missing configuration is no error
    modprobe_state &s = state();
    file_identity id{st.st_dev, st.st_ino};
    // This test comes before the one for files already read: a file still being read is in both
    // lists, and the other test would hide the loop without a message.
    for (int i = 0; i < s.reading_depth; i++) {
        if (!same_file(s.reading[i], id))
            continue;
        auto is_this = [&](const file_identity &l) { return same_file(l, id); };
        if (std::none_of(s.looped.begin(), s.looped.end(), is_this)) {
            s.looped.push_back(id);
            report_error("%s: included while it is being read, not read again", terminal_safe_copy(path));
        }
        return false;
    }
    // A file turned away here is not recorded as read, so a shorter chain of includes can still
    // bring it in.
    if (s.reading_depth == max_include_depth) {
        report_error("%s: includes nested more than %d deep, not read", terminal_safe_copy(path),
                     max_include_depth);
        return false;
    }
    auto at = std::lower_bound(s.read.begin(), s.read.end(), id, file_before);
    if (at != s.read.end() && same_file(*at, id))
        return false;
    s.read.insert(at, id);
    s.reading[s.reading_depth++] = id;
    return true;
}

void config_file(const char *path)
{
    if (path_last_component(path)[0] == '.')
        return;
    if (!enter_config_file(path))
        return;
    cfgfile_state *cfg = cfgfile_open(path);
    char *tokens[3];
    while (cfgfile_next_line(cfg, tokens, cfg_normal | cfg_tokens(3, 2), "# \t")) {
        if (strcmp(tokens[0], "alias") == 0 && tokens[2]) {
            char pattern[256], target[256];
            module_name_from_path(tokens[1], pattern);
            module_name_from_path(tokens[2], target);
            // Patterns are tried against the operands' entries alone, so a target that is itself
            // an alias is not followed further.
            for (list_node *n = state().probes; n; n = n->next) {
                auto *e = static_cast<module_entry *>(n->data);
                if (fnmatch(pattern, e->name, 0) != 0)
                    continue;
                list_append_tail(&e->aliases, &e->aliases_tail, strdup_or_die(target));
                // The target takes the probe's place in the count: the alias name needs no line in
                // modules.dep, but the module behind it does.
                if (e->flags & entry_wanted) {
                    e->flags &= ~entry_wanted;
                    state().missing--;
                }
                module_entry *t = find_entry(target, true);
                if (!(t->flags & entry_wanted)) {
                    t->flags |= entry_wanted;
                    state().missing++;
                }
            }
        } else if (strcmp(tokens[0], "options") == 0 && tokens[2]) {
            char name[256];
            module_name_from_path(tokens[1], name);
            // The entry is created even for a module nobody asked for, since it may turn up later
            // as a dependency and need these options.
            module_entry *e = find_entry(name, true);
            append_option_text(e, tokens[2], strlen(tokens[2]));
        } else if (strcmp(tokens[0], "include") == 0) {
            char *included = strdup_or_die(tokens[1]);
            // A relative path is taken from the release's directory under /lib/modules, which
            // applet_modprobe has made the current one.
            read_modprobe_config(included);
            free(included);
        }
    }
    cfgfile_close(cfg);
    state().reading_depth--;
}

// A file, or the regular files directly in a directory (an "include /" reads no tree).
void read_modprobe_config(const char *path)
{
    DIR *dir = opendir(path);
    if (!dir) {
        // A path that is missing or cannot be opened is passed over in silence; ENOTDIR alone
        // means there is a file to read.
        if (errno == ENOTDIR)
            config_file(path);
        return;
    }
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char *file = join_path(path, entry->d_name);
        // Calling config_file directly, not this function, is what keeps subdirectories from being
        // entered. Files come in readdir's order, which also decides the order of joined options.
        config_file(file);
        free(file);
    }
    closedir(dir);
}

void read_modules_dep()
{
    cfgfile_state *dep = cfgfile_open_with("modules.dep", open_input_stream_or_die);
    char *tokens[2];
    while (state().missing > 0 &&
           cfgfile_next_line(dep, tokens, cfg_normal | cfg_tokens(2, 1), "\0 \t")) {
        char *colon = strchr(tokens[0], ':');
        if (colon)
            *colon = '\0';
        // Looked up without creating, so the many index lines for modules that nothing mentioned
        // cost no entries.
        module_entry *e = entry_of_path(tokens[0], false);
        if (!e || ((e->flags & entry_loaded) && !keeps_loaded()))
            continue;
        e->flags |= entry_found;
        // "a.ko: b.ko c.ko" is stored as a.ko, b.ko, c.ko. The test for an empty deps keeps a
        // second reading of the index from adding the list again or lowering missing twice.
        if ((e->flags & entry_wanted) && !e->deps) {
            list_append(&e->deps, strdup_or_die(tokens[0]));
            if (tokens[1])
                string_to_list(tokens[1], &e->deps, " \t");
            state().missing--;
        }
    }
    cfgfile_close(dep);
}

// Read once: a module with many dependencies must not read it once per dependency.
const char *kernel_cmdline()
{
    modprobe_state &s = state();
    // A flag apart from the pointer, so that a failed read, which leaves null, is not repeated
    // either.
    if (!s.cmdline_read) {
        s.cmdline_read = true;
        size_t size = 65536;
        s.kernel_cmdline = read_file_alloc("/proc/cmdline", &size);
    }
    return s.kernel_cmdline;
}

// Returns 0 on success, -2 for a module without a modules.dep line, or the error of the load or
// unload. extra goes to the asked module and not to its dependencies.
int probe_module(module_entry *m, const char *extra)
{
    const char *shown = m->asked ? m->asked : m->name;
    bool remove = state().opts & probe_remove;
    // Each module is planned once however often it is asked for (repeated aliases, a module
    // depending on itself, a ring of dependencies): its dependencies come before it.
    if (!remove && (m->flags & entry_planned))
        return 0;
    if (!(m->flags & entry_found)) {
        m->flags |= entry_planned;
        if (!(state().opts & probe_quiet))
            report_error("module %s not found in modules.dep", terminal_safe_copy(shown));
        return -2;
    }
    list_node *order = nullptr, **order_tail = nullptr;
    for (list_node *n = m->deps; n; n = n->next) {
        // The module itself among its dependencies (a ring, or itself) is planned last, once.
        if (n != m->deps && entry_of_path(static_cast<const char *>(n->data), false) == m)
            continue;
        // order borrows the paths from m->deps, which is why the final free releases the nodes
        // without their data.
        list_append_tail(&order, &order_tail, n->data);
    }
    // For deps a, b, c, loading goes c, b, a, so the module comes after what it needs; removal
    // keeps a, b, c, as a dependency can go only once its user has gone.
    if (!remove)
        order = list_reverse(order);
    int result = 0;
    for (list_node *n = order; n; n = n->next) {
        const char *path = static_cast<const char *>(n->data);
        module_entry *e = entry_of_path(path, true);
        if (remove) {
            if (!(e->flags & entry_loaded))
                continue;
            int err = delete_module_checked(e->name, O_EXCL);
            if (err == 0) {
                // Clearing the flag keeps a later operand that shares this dependency from trying
                // to unload it again.
                e->flags &= ~entry_loaded;
                continue;
            }
            result = err;
            // A dependency still in use by another module is no failure worth a message.
            if (n == order) {
                report_error("can't unload module %s: %s", terminal_safe_copy(shown), strerror(err));
                break;
            }
            continue;
        }
        if (e->flags & entry_planned)
            continue;
        e->flags |= entry_planned;
        // Options are joined in a fixed order: configuration, then the kernel command line, then
        // the operands.
        std::string options = e->options ? e->options : "";
        auto add = [&options](const char *word, size_t len) {
            if (!options.empty())
                options += ' ';
            options.append(word, len);
        };
        if (const char *cmdline = kernel_cmdline()) {
            size_t name_len = strlen(e->name);
            for (const char *word = cmdline; *word;) {
                size_t len = strcspn(word, "\n\t ");
                // With the module usbcore, "usbcore.autosuspend=5" adds "autosuspend=5"; a word
                // without '=' after the dot is ignored. The length test comes first so that
                // word[name_len] lies within the word.
                if (len > name_len && strncmp(word, e->name, name_len) == 0 && word[name_len] == '.' &&
                    memchr(word + name_len + 1, '=', len - name_len - 1))
                    add(word + name_len + 1, len - name_len - 1);
                // Steps over one separator but not over the final NUL. A run of blanks gives words
                // of length 0, which the length test rejects.
                word += len + (word[len] != '\0');
            }
        }
        if (e == m && extra && *extra) {
            size_t len = strlen(extra);
            // join_module_options leaves a space after each word; the last one goes here.
            while (len && extra[len - 1] == ' ')
                len--;
            add(extra, len);
        }
        if (state().opts & probe_show) {
            const char *shown_path = terminal_safe_for(path, stdout);
            if (!options.empty())
                printf("insmod /lib/modules/%s/%s %s\n", state().uts.release, shown_path,
                       terminal_safe_for(options.c_str(), stdout));
            else
                printf("insmod /lib/modules/%s/%s\n", state().uts.release, shown_path);
        } else if (!(e->flags & entry_loaded)) {
            // The path is relative to the release's directory, the current one since
            // applet_modprobe's two chdir calls.
            int r = insert_module_file(path, options.c_str());
            // The module got into the kernel some other way meanwhile, which is as good as loading
            // it.
            if (r == EEXIST)
                r = 0;
            if (r) {
                report_error("can't load module %s (%s): %s", terminal_safe_copy(shown), terminal_safe_copy(path),
                             module_error_text(r));
                // Modules later in the order may need this one, so the rest is given up.
                result = r;
                break;
            }
            e->flags |= entry_loaded;
        }
    }
    list_free_all(order, nullptr);
    return result;
}

} // namespace

int applet_modprobe(int, char **argv)
{
    // Static, so the plain members start at zero and the entries' lists and counters need no
    // setup.
    static modprobe_state storage;
    applet_state_ptr = &storage;
    option_rules = "q-v:v-q:l--arD:r--alD:a--lr:D--rl";
    long_options_list = "show-depends\0\0D";
    state().opts = parse_options(argv, "vqsalrDb");
    uint32_t opts = state().opts;
    argv += optind;
    uname(&state().uts);
    // The index files and module paths are opened by relative name below, so both changes must
    // come first.
    chdir_or_die("/lib/modules");
    chdir_or_die(state().uts.release);

    if (opts & probe_list) {
        // Index names are folded to '_', so the patterns have to be as well.
        for (char **a = argv; *a; a++)
            for (char *p = *a; *p; p++)
                if (*p == '-')
                    *p = '_';
        cfgfile_state *dep = cfgfile_open_with("modules.dep", open_input_stream_or_die);
        char name[256];
        while (const char *path = next_dep_path(dep, name)) {
            // Without patterns each path is printed; with several, a path is printed once for each
            // pattern it matches.
            if (!*argv)
                puts(terminal_safe_for(path, stdout));
            for (char **a = argv; *a; a++)
                if (fnmatch(*a, name, 0) == 0)
                    puts(terminal_safe_for(path, stdout));
        }
        cfgfile_close(dep);
        return 0;
    }
    if (opts & probe_syslog)
        log_targets = log_to_syslog;
    if (!*argv)
        return (opts & probe_remove) ? remove_unused_modules(O_NONBLOCK | O_EXCL) : 0;

    // The loaded flags must be set before the operands are added, because add_probe drops modules
    // that are already there. Without a readable /proc/modules nothing counts as loaded.
    if (FILE *loaded = fopen("/proc/modules", "r")) {
        fclose(loaded);
        cfgfile_state *list = cfgfile_open("/proc/modules");
        char *tokens[1];
        while (cfgfile_next_line(list, tokens, cfg_collapse | cfg_trim | cfg_tokens(1, 1), "\0 \t"))
            find_entry(tokens[0], true)->flags |= entry_loaded;
        cfgfile_close(list);
    }

    // With -a or -r each operand is a module; otherwise the first is the module and the rest are
    // its options, with quotes put round values that hold spaces.
    if (opts & (probe_all | probe_remove)) {
        for (char **a = argv; *a; a++)
            add_probe(*a);
    } else {
        add_probe(argv[0]);
        state().cmdline_options = join_module_options(argv + 1, true);
    }
    // Reached when each operand was loaded already, so no configuration needs reading.
    if (!state().probes)
        return 0;
    // Configuration comes before modules.dep, so that alias targets are already wanted when the
    // index is read.
    read_modprobe_config("/etc/modprobe.conf");
    read_modprobe_config("/etc/modprobe.d");
    if (state().symbols)
        read_modprobe_config("modules.symbols");
    read_modules_dep();
    // modules.alias is read only when something is still unresolved; the second pass over
    // modules.dep then fills in the targets it added.
    if (state().missing > 0) {
        read_modprobe_config("modules.alias");
        read_modules_dep();
    }

    int status = 0;
    bool first = true;
    for (list_node *n = state().probes; n; n = n->next, first = false) {
        auto *e = static_cast<module_entry *>(n->data);
        // Options from the command line belong to the first probe. They exist only without -a and
        // -r, when there is a single one.
        const char *extra = first ? state().cmdline_options : nullptr;
        if (!e->aliases) {
            if (probe_module(e, extra))
                status = 1;
            continue;
        }
        // Each matching alias target is probed, and each gets the same extra options; one that
        // fails does not stop the others.
        for (list_node *a = e->aliases; a; a = a->next) {
            module_entry *t = find_entry(static_cast<const char *>(a->data), true);
            if ((t->flags & entry_loaded) && !keeps_loaded())
                continue;
            // Messages then show the name the user typed instead of a module name they may not
            // know.
            if (!t->asked)
                t->asked = e->asked;
            if (probe_module(t, extra))
                status = 1;
        }
    }
    return status;
}
