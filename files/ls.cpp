// ls: one record per listed name, sorted and shown per directory, in columns or long form.
#include "support/accounts.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <string>
#include <vector>

namespace {

// Lists files and directories: options are folded into one word of flags, operands become entries,
// and groups of entries are sorted and printed. applet_ls resets the shared state, then shows the
// non-directory operands through show_group and hands each directory to list_directory, unless
// directories are to be shown as plain entries. list_directory collects a directory's entries with
// build_entry, passes them to show_group and, when recursing, calls itself on the subdirectories.
// Comparing and printing read state.flags and state.opts directly, so both must be final before
// the first group is shown.
enum : uint32_t {
    show_inode = 0x1,
    show_blocks = 0x2,
    show_mode = 0x4,
    show_links = 0x8,
    show_names = 0x10,
    show_ids = 0x20,
    show_size = 0x80,
    show_date = 0x100,
    show_full_date = 0x200,
    show_link_target = 0x400,
    show_dir_slash = 0x800,
    show_all_classes = 0x1000,
    show_headers = 0x2000,
    list_dot_names = 0x4000,
    list_dot_dirs = 0x8000,
    dirs_as_files = 0x10000,
    recurse = 0x20000,
    fill_across = 0x40000,
    style_mask = 0x180000,
    style_columns = 0x80000,
    style_long = 0x100000,
    style_single = 0x180000,
    time_change = 0x200000,
    time_access = 0x400000,
    time_mask = 0x600000,
    sort_reverse = 0x800000,
    sort_mask = 0x7000000,
};

// These values are what sort_mask holds once shifted right by 24. sort_name is 0, so flags without
// a sort choice order by name.
enum : unsigned { sort_name, sort_size, sort_atime, sort_ctime, sort_mtime, sort_version, sort_ext, sort_dirs };

// Option bits of the letters read directly.
enum : uint32_t {
    // Each bit is the position of its letter in the option string given to parse_options: g is the
    // seventh letter, hence 1 << 6. Moving a letter there means changing these and letter_flags
    // too.
    opt_g = 1u << 6,
    opt_Q = 1u << 10,
    opt_L = 1u << 24,
    opt_H = 1u << 25,
    opt_h = 1u << 26,
    opt_F = 1u << 21,
    opt_w = 1u << 28,
    opt_color = 1u << 29,
};

// Indexed by option bit, so entry 9 belongs to x: 0xc0000 is style_columns with fill_across. A
// zero entry adds no flags; Q, for example, is tested through its opt_ bit instead.
const uint32_t letter_flags[24] = {
    0x80000,   0xc000,    0x10000,   0x1,       0x10059c,  0x180000,  0x10059c,  0x1005bc,
    0x2,       0xc0000,   0,         0x4000,    0,         0x3200000, 0x200,     0x4000000,
    0x2400000, 0x1000000, 0x6000000, 0x800000,  0x5000000, 0x1800,    0x800,     0x20000,
};

// The three tables share the index from colour_index. A zero in type_class means that no character
// follows the name.
const uint8_t type_colour[16] = {31, 35, 35, 37, 34, 37, 35, 35, 0, 37, 36, 37, 35, 37, 37, 32};
const uint8_t type_attribute[16] = {1, 0, 1, 7, 1, 7, 1, 7, 0, 7, 1, 7, 1, 7, 7, 1};
const char type_class[16] = {0, '|', 0, 0, '/', 0, 0, 0, 0, 0, '@', 0, '=', 0, 0, 0};

// Only one of lstat_mode and stat_mode is filled, depending on which call made the entry; zero in
// the other means not looked up yet. mode is always the result of the call that was made.
struct ls_entry {
    std::string name;
    std::string path;
    mode_t lstat_mode;
    mode_t stat_mode;
    mode_t mode;
    uint64_t size;
    time_t atime, mtime, ctime;
    uint64_t inode;
    dev_t device;
    uint64_t blocks;
    nlink_t links;
    uid_t uid;
    gid_t gid;
    unsigned major_number, minor_number;
};

// One instance serves the whole run. status only ever goes from 0 to 1, so an early failure
// survives later successes.
struct ls_state {
    bool colour;
    uint8_t status;
    uint32_t flags;
    unsigned width;
    time_t now;
    uint32_t opts;
    bool first_header;
};

ls_state state;

// The file type sits in the top four bits of a 16-bit mode: a directory, 0040000, gives 4. A mode
// of 0 gives index 0, which print_entry relies on for link targets that cannot be reached.
unsigned colour_index(mode_t mode) { return (mode >> 12) & 15; }

bool regular_executable(mode_t mode) { return S_ISREG(mode) && (mode & 0111); }

unsigned colour_of(mode_t mode)
{
    return regular_executable(mode) ? 32 : type_colour[colour_index(mode)];
}

unsigned attribute_of(mode_t mode)
{
    return regular_executable(mode) ? 1 : type_attribute[colour_index(mode)];
}

char class_char(mode_t mode)
{
    // show_dir_slash is the gate for every class character; show_all_classes alone prints nothing.
    // That is why the F entry of letter_flags sets both bits (0x1800) and the p entry only the
    // first.
    if (!(state.flags & show_dir_slash))
        return 0;
    if (S_ISDIR(mode))
        return '/';
    if (!(state.flags & show_all_classes))
        return 0;
    if (regular_executable(mode))
        return '*';
    return type_class[colour_index(mode)];
}

bool build_entry(std::vector<ls_entry> &list, const char *name, std::string path, bool follow)
{
    struct stat st;
    // On failure the list stays as it was and the run goes on, with the error kept in
    // state.status. The path is moved into the entry only after its last use here.
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
        report_errno_for(path.c_str());
        state.status = 1;
        return false;
    }
    ls_entry e;
    e.name = name;
    e.path = std::move(path);
    e.lstat_mode = follow ? 0 : st.st_mode;
    e.stat_mode = follow ? st.st_mode : 0;
    e.mode = st.st_mode;
    e.size = uint64_t(st.st_size);
    e.atime = st.st_atime;
    e.mtime = st.st_mtime;
    e.ctime = st.st_ctime;
    e.inode = uint64_t(st.st_ino);
    e.device = st.st_dev;
    e.blocks = uint64_t(st.st_blocks);
    e.links = st.st_nlink;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    e.major_number = major(st.st_rdev);
    e.minor_number = minor(st.st_rdev);
    list.push_back(std::move(e));
    return true;
}

time_t shown_time(const ls_entry &e)
{
    if (state.flags & time_change)
        return e.ctime;
    if (state.flags & time_access)
        return e.atime;
    return e.mtime;
}

const char *extension_of(const std::string &name)
{
    // The extension starts at the first dot, so a.tar.gz sorts under .tar.gz and a name with a
    // leading dot is all extension. Names without a dot yield an empty string and come first.
    const char *dot = strchr(name.c_str(), '.');
    return dot ? dot : "";
}

time_t sort_time(const ls_entry &e)
{
    switch ((state.flags & sort_mask) >> 24) {
    case sort_atime:
        return e.atime;
    case sort_ctime:
        return e.ctime;
    default:
        return e.mtime;
    }
}

// Compares rather than subtracts, because a difference of 64-bit sizes or times could wrap or be
// cut when narrowed to int.
template <typename T> int larger_first(T a, T b) { return a > b ? -1 : a < b; }

int compare_entries(const ls_entry &a, const ls_entry &b)
{
    int r = 0;
    switch ((state.flags & sort_mask) >> 24) {
    case sort_size:
        r = larger_first(a.size, b.size);
        break;
    case sort_atime:
    case sort_ctime:
    case sort_mtime:
        r = larger_first(sort_time(a), sort_time(b));
        break;
    case sort_version:
        r = strverscmp(a.name.c_str(), b.name.c_str());
        break;
    case sort_ext:
        r = strcmp(extension_of(a.name), extension_of(b.name));
        break;
    case sort_dirs:
        // A directory counts 0 and anything else 1, so a directory against a file gives -1 and
        // goes first.
        r = int(!S_ISDIR(a.mode)) - int(!S_ISDIR(b.mode));
        break;
    }
    // Ties fall back to the name, which is also the whole comparison for sort_name. The result is
    // then reduced to -1, 0 or 1 so that negating it cannot overflow; reversing therefore turns
    // the tie order round as well.
    if (r == 0)
        r = strcmp(a.name.c_str(), b.name.c_str());
    r = r < 0 ? -1 : r > 0;
    return (state.flags & sort_reverse) ? -r : r;
}

void sort_entries(std::vector<ls_entry> &list)
{
    std::sort(list.begin(), list.end(),
              [](const ls_entry &a, const ls_entry &b) { return compare_entries(a, b) < 0; });
}

// Width of a name as printed: '?' for non-printable bytes, quotes and escapes with -Q.
unsigned name_width(const char *name)
{
    printable_stats stats;
    const char *shown = printable_copy(&stats, name);
    unsigned w = unsigned(stats.display_width);
    // Two columns for the enclosing quotes and one for each backslash that print_name puts before
    // a quote or backslash. The two functions must agree, or columns drift.
    if (state.opts & opt_Q) {
        w += 2;
        for (const char *p = shown; *p; p++)
            w += *p == '"' || *p == '\\';
    }
    return w;
}

unsigned print_name(const char *name)
{
    const char *shown = printable_copy(nullptr, name);
    if (!(state.opts & opt_Q)) {
        fputs(shown, stdout);
        return name_width(name);
    }
    putchar('"');
    for (const char *p = shown; *p; p++) {
        if (*p == '"' || *p == '\\')
            putchar('\\');
        putchar(*p);
    }
    putchar('"');
    return name_width(name);
}

// Returns the screen columns used, which show_group needs for padding. Colour sequences take no
// columns, so their printf results are left out of the sum.
unsigned print_entry(const ls_entry &e)
{
    uint32_t f = state.flags;
    unsigned printed = 0;
    if (f & show_inode)
        printed += unsigned(printf("%7llu ", (unsigned long long)e.inode));
    if (f & show_blocks)
        printed += unsigned(printf("%6llu ", (unsigned long long)(e.blocks / 2)));
    if (f & show_mode)
        printed += unsigned(printf("%-10s ", mode_to_string(e.mode)));
    if (f & show_links)
        printed += unsigned(printf("%4lu ", (unsigned long)e.links));
    // Numeric ids win over names when both flags are set, as they are for option n. With g the
    // owner is dropped in either form.
    if (f & show_ids) {
        if (state.opts & opt_g)
            printed += unsigned(printf("%-8u ", unsigned(e.gid)));
        else
            printed += unsigned(printf("%-8u %-8u ", unsigned(e.uid), unsigned(e.gid)));
    } else if (f & show_names) {
        if (state.opts & opt_g)
            printed += unsigned(printf("%-8.8s ", cached_group_name(e.gid)));
        else
            printed += unsigned(printf("%-8.8s %-8.8s ", cached_user_name(e.uid), cached_group_name(e.gid)));
    }
    if (f & show_size) {
        if (S_ISCHR(e.mode) || S_ISBLK(e.mode))
            printed += unsigned(printf("%4u, %3u ", e.major_number, e.minor_number));
        else if (state.opts & opt_h)
            printed += unsigned(printf("%7s ", human_readable_size(e.size, 1, 0)));
        else
            printed += unsigned(printf("%9llu ", (unsigned long long)e.size));
    }
    if (f & show_date) {
        time_t t = shown_time(e);
        char text[32];
        // ctime_r gives fixed positions, as in "Wed Jun 30 21:49:08 1993": month and day at 4, the
        // clock at 11, the year at 20. The full form stops at 24 characters to leave out the
        // newline.
        ctime_r(&t, text);
        if (f & show_full_date) {
            printed += unsigned(printf("%.24s ", text));
        } else {
            printf("%.6s ", text + 4);
            // The clock is shown for times less than 182.5 days old and less than 15 minutes
            // ahead, otherwise the year. Both forms take 7 + 6 = 13 columns.
            if (t <= state.now + 899 && t >= state.now - 15767999)
                printf("%.5s ", text + 11);
            else
                printf(" %.4s ", text + 20);
            printed += 13;
        }
    }
    mode_t own = e.lstat_mode;
    if (state.colour) {
        // An entry made with stat describes the link's target, so the name itself is looked up
        // again to be coloured as a link. The extra call is made only when colour is on.
        if (!own) {
            struct stat st;
            own = lstat(e.path.c_str(), &st) == 0 ? st.st_mode : e.mode;
        }
        printf("\033[%u;%um", attribute_of(own), colour_of(own));
    }
    printed += print_name(e.name.c_str());
    if (state.colour)
        fputs("\033[0m", stdout);
    mode_t classified = e.mode;
    if (S_ISLNK(e.mode) && (f & show_link_target)) {
        fputs(" -> ", stdout);
        printed += 4;
        // The arrow's right side is coloured and classified by what the link reaches. If stat
        // fails the mode becomes 0, which picks colour entry 0 and no class character.
        if ((f & show_dir_slash) || state.colour) {
            classified = e.stat_mode;
            if (!classified) {
                struct stat st;
                classified = stat(e.path.c_str(), &st) == 0 ? st.st_mode : 0;
            }
            if (state.colour)
                printf("\033[%u;%um", attribute_of(classified), colour_of(classified));
        }
        // The returned string is owned here and must be freed. When the link cannot be read, the
        // colour is still reset below.
        if (char *target = readlink_or_report(e.path.c_str())) {
            printed += print_name(target);
            free(target);
        }
        if (state.colour)
            fputs("\033[0m", stdout);
    }
    if (char c = class_char(classified)) {
        putchar(c);
        printed++;
    }
    return printed;
}

void show_group(std::vector<ls_entry> &list)
{
    if (list.empty())
        return;
    sort_entries(list);
    size_t n = list.size();
    size_t columns = 1, rows = n;
    unsigned column_width = 0;
    if ((state.flags & style_mask) == style_columns) {
        for (const ls_entry &e : list) {
            unsigned w = name_width(e.name.c_str());
            if (w > column_width)
                column_width = w;
        }
        // One column is kept for the class character. The 8 and 7 below match the widths of "%7llu
        // " and "%6llu " in print_entry.
        column_width += 1;
        if (state.flags & show_inode)
            column_width += 8;
        if (state.flags & show_blocks)
            column_width += 7;
        // Each padding adds one blank after the tab, so a column takes one more than its width.
        columns = (state.width + 2) / (column_width + 1);
        // Rows are rounded up: 10 entries in 4 columns need (10 + 3) / 4 = 3 rows. If fewer than
        // two columns fit, there is one entry per row.
        if (columns >= 2)
            rows = (n + columns - 1) / columns;
        else
            columns = 1;
    }
    for (size_t r = 0; r < rows; r++) {
        unsigned position = 0, next_tab = 0;
        bool first = true;
        for (size_t c = 0; c < columns; c++) {
            // Filling downwards, 10 entries in 3 rows put 0, 3, 6 and 9 on the first line. The
            // last places of the grid may have no entry, hence the range check.
            size_t i = (state.flags & fill_across) ? r * columns + c : c * rows + r;
            if (i >= n)
                continue;
            if (first) {
                next_tab = column_width;
                first = false;
            } else {
                // A negative width would pad on the other side: never pad backwards.
                int pad = std::max(int(next_tab) - int(position), 0);
                printf("%*s ", pad, "");
                position += unsigned(pad) + 1;
                next_tab = position + column_width;
            }
            position += print_entry(list[i]);
        }
        putchar('\n');
    }
}

// Directories being listed, outermost first: -RL through a link to an ancestor would never end.
std::vector<std::pair<dev_t, uint64_t>> listing_path;

void list_directory(const std::string &path, dev_t device, uint64_t inode)
{
    // Only ancestors of the current directory are in listing_path, so a directory named twice as
    // an operand is still listed twice. This return comes before the push and needs no pop.
    for (const auto &[d, i] : listing_path) {
        if (d == device && i == inode) {
            report_error("%s: not listing already-listed directory", path.c_str());
            state.status = 1;
            return;
        }
    }
    listing_path.emplace_back(device, inode);
    uint32_t f = state.flags;
    if (f & (show_headers | recurse)) {
        if (!state.first_header)
            putchar('\n');
        state.first_header = false;
        printf("%s:\n", path.c_str());
    }
    std::vector<ls_entry> list;
    DIR *dir = opendir_or_report(path.c_str());
    // An unreadable directory does not return early: it goes on with an empty list, so the pop at
    // the end still matches the push.
    if (!dir) {
        state.status = 1;
    } else {
        while (struct dirent *d = readdir(dir)) {
            const char *name = d->d_name;
            if (name[0] == '.') {
                // True for "." and ".." only; these need list_dot_dirs on top of list_dot_names,
                // which alone admits other hidden names.
                bool dot_dir = !name[1] || (name[1] == '.' && !name[2]);
                if (!(f & list_dot_names) || (dot_dir && !(f & list_dot_dirs)))
                    continue;
            }
            char *full = join_path(path.c_str(), name);
            build_entry(list, name, full, state.opts & opt_L);
            free(full);
        }
        closedir(dir);
    }
    if ((f & style_mask) == style_long) {
        unsigned long long blocks = 0;
        for (const ls_entry &e : list)
            blocks += e.blocks;
        // st_blocks counts 512-byte units on Linux; the sum is halved and rounded up, so 9 units
        // show as 5.
        printf("total %llu\n", (blocks + 1) / 2);
    }
    show_group(list);
    if (f & recurse) {
        // The list has been shown, so it can be cut down to the subdirectories, still in sorted
        // order. Leaving "." in would make the directory descend into itself and be reported as
        // already listed.
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [](const ls_entry &e) {
                                      return !S_ISDIR(e.mode) || e.name == "." || e.name == "..";
                                  }),
                   list.end());
        for (const ls_entry &sub : list)
            list_directory(sub.path, sub.device, sub.inode);
    }
    listing_path.pop_back();
}

bool colour_word(const char *word, bool current)
{
    // A missing word means colour on, and an unrecognised one keeps the current setting. The first
    // three words of the list force colour; the other three depend on standard output being a
    // terminal.
    if (!word)
        return true;
    if (word[0] == 'n')
        return false;
    int i = index_in_string_list_prefix("always\0yes\0force\0auto\0tty\0if-tty\0", word);
    if (i < 0)
        return current;
    return i < 3 ? true : isatty(1);
}

} // namespace

int applet_ls(int, char **argv)
{
    // State left from an earlier call in the same process must not leak into this run.
    state = ls_state{};
    listing_path.clear();
    state.width = 80;
    state.now = time(nullptr);
    state.first_header = true;
    unsigned rows;
    get_terminal_size(0, &state.width, &rows);
    // Leaves the last terminal column free, without letting a width of 0 wrap round.
    state.width = state.width ? state.width - 1 : 0;
    const char *ignored_tabs = nullptr;
    int width_option = 0;
    const char *colour_text = nullptr;
    option_rules = "el:t-S:S-t:H-L:L-H:C-xl:x-Cl:l-xC:C-1:1-C:x-1:1-x:c-u:u-c:w+";
    long_options_list = "color\0\2\xfe";
    uint32_t opts = parse_options(argv, "Cadil1gnsxQAkcetuSXrvFpRLHhT:w:", &ignored_tabs, &width_option,
                                  &colour_text);
    argv += optind;
    state.opts = opts;
    if (opts & opt_w)
        state.width = unsigned(width_option);

    uint32_t f = 0;
    // Letters are applied in bit order, not command-line order. A field of several bits is cleared
    // before a new value goes in: t and S merged would give 0x5000000, the version sort.
    for (unsigned bit = 0; bit < 24; bit++) {
        if (!(opts & (1u << bit)))
            continue;
        uint32_t v = letter_flags[bit];
        if (v & style_mask)
            f &= ~style_mask;
        if (v & sort_mask)
            f &= ~sort_mask;
        if (v & time_mask)
            f &= ~time_mask;
        f |= v;
    }

    const char *ls_colors = getenv("LS_COLORS");
    // LS_COLORS only switches colour off here, by being empty or "none"; its other contents are
    // not used. An explicit colour option overrides this default.
    state.colour = isatty(1) && (!ls_colors || (ls_colors[0] && strcmp(ls_colors, "none") != 0));
    if (opts & opt_color)
        state.colour = colour_word(colour_text, state.colour);

    if (f & dirs_as_files)
        f &= ~recurse;
    // Choosing the change or access time also sorts by it, replacing any other sort. The loop
    // above leaves at most one of the two time flags set.
    if (f & time_change)
        f = (f & ~sort_mask) | (uint32_t(sort_ctime) << 24);
    if (f & time_access)
        f = (f & ~sort_mask) | (uint32_t(sort_atime) << 24);
    if ((f & style_mask) != style_long)
        f &= ~(show_names | show_ids | show_full_date);
    // With no style chosen, a terminal gets columns and a pipe or file gets one name per line.
    if (!(f & style_mask))
        f |= isatty(1) ? style_columns : style_single;
    static const char *dot_operand[] = {".", nullptr};
    if (!argv[0])
        argv = const_cast<char **>(dot_operand);
    else if (argv[1])
        f |= show_headers;
    state.flags = f;

    // By default a link operand is followed, so naming a link to a directory lists that directory.
    // Long form, block counts and F show the link itself unless L or H asks otherwise.
    bool follow_operands = (opts & (opt_L | opt_H)) ||
                           !((f & style_mask) == style_long || (f & show_blocks) || (opts & opt_F));
    std::vector<ls_entry> operands;
    for (; *argv; argv++)
        build_entry(operands, *argv, *argv, follow_operands);

    if (f & dirs_as_files) {
        show_group(operands);
        return state.status;
    }
    std::vector<ls_entry> files, dirs;
    for (ls_entry &e : operands)
        (S_ISDIR(e.mode) ? dirs : files).push_back(std::move(e));
    operands.clear();
    // Clearing first_header puts a blank line between these files and the first directory heading.
    if (!files.empty()) {
        show_group(files);
        state.first_header = false;
    }
    sort_entries(dirs);
    for (const ls_entry &d : dirs)
        list_directory(d.path, d.device, d.inode);
    return state.status;
}
