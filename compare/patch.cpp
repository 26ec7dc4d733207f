// patch: applies a unified diff. A hunk is looked for at its stated line (moved by the offset
// the hunks before it found), then at the nearest lines outward, never before the last one;
// a file is rewritten into a temporary file beside it and replaced by rename only when all
// of its hunks applied, so a failing hunk leaves it as it was.
#include "compare/patch.h"
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "support/io.h"
#include "support/numbers.h"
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
#include <string>
#include <vector>

namespace {

// The bits follow the order of the letters in the option string that applet_patch gives to
// parse_options: R is 1, u is 2, p is 4 and so on up to E, 32. Moving a letter there means moving
// its bit here.
enum : uint32_t { opt_reverse = 1, opt_unified = 2, opt_strip = 4, opt_input = 8, opt_forward = 16, opt_remove_empty = 32 };

// In a hunk the text keeps its one-character prefix; in an input file it is the bare line. newline
// is false for a line that ends without one.
struct text_line {
    std::string text;
    bool newline;
};

struct target_file {
    bool active;        // a file is being patched
    bool skipping;      // its hunks are passed over
    // The new side is /dev/null, so the hunk must take away the whole content.
    bool end_empty;
    // The old side has no lines, so the file is expected to be missing or empty.
    bool creating;
    int dir_fd;
    std::string name;   // as the user knows it
    std::string leaf;   // last component, relative to dir_fd
    mode_t mode;
    std::vector<text_line> input;
    // Input lines before this index have been copied, replaced or dropped; it only grows while the
    // file is being patched, which keeps hunks in order.
    size_t cursor;
    long offset;        // how far the hunks so far stood from their stated lines
    std::string output;
};

struct patch_state {
    int strip;
    uint32_t opts;
    const char *file_operand;
    std::string old_name, new_name;
    // hunk_line also sets 5 when a hunk has more lines than its header counted; patch_line turns
    // that into 0 before it returns.
    int state;          // 0 header, 1 after "+++", 2 leading context, 3 rest, 4 complete
    long old_start, old_len, new_start, new_len;
    long old_left, new_left;
    int leading;
    int hunk_number;
    std::vector<text_line> hunk;       // prefixed lines, "+"/"-" already turned for -R
    std::vector<std::string> raw;      // the hunk as it stands in the patch
    target_file file;
    // Empty while there is no temporary file to remove.
    char temp_path[4096];
    int exit_value;
};

// Points at the state on the stack of the running patch_text and is put back when that returns, so
// the cleanup hook finds null when no patch is in progress.
patch_state *ps;

void remove_temp()
{
    // The path leads through /proc/self/fd and dir_fd, so that descriptor must stay open for as
    // long as temp_path is set.
    if (ps && ps->temp_path[0])
        unlink(ps->temp_path);
}

void close_target()
{
    target_file &f = ps->file;
    if (f.dir_fd >= 0 && f.dir_fd != AT_FDCWD)
        close(f.dir_fd);
    f = target_file{};
    // Zero would be a valid descriptor, and the next close_target would close standard input.
    f.dir_fd = -1;
}

// Name from a "--- " or "+++ " line: up to the first tab, backslash quoting one character.
std::string header_name(const char *line)
{
    std::string name;
    const char *p = line + 4;
    for (; *p && *p != '\t'; p++) {
        if (*p == '\\' && p[1])
            p++;
        name += *p;
    }
    if (*p == '\t') {
        // diff may mark a missing file by a time stamp at the epoch, which reads 1970 or, west of
        // Greenwich, 1969. Text with no number after the tab gives 0 and stays above suspicion
        // because of the lower bound.
        int year = atoi(p + 1);
        if (year > 1900 && year <= 1970)
            return "/dev/null";
    }
    return name;
}

// Removes the given number of leading components, a run of slashes counting as one. "a//b/c" with
// 1 gives "b/c"; with 5 there are too few components, so the last one, "c", is returned. With 0
// the name stays whole.
std::string strip_name(const std::string &name, int strip)
{
    size_t at = 0, last = 0;
    int removed = 0;
    for (size_t k = 0; k < name.size(); k++) {
        if (name[k] != '/')
            continue;
        while (k + 1 < name.size() && name[k + 1] == '/')
            k++;
        if (k + 1 < name.size())
            last = k + 1;
        if (removed < strip) {
            removed++;
            at = k + 1;
        }
    }
    if (removed < strip)
        return name.substr(last);
    return name.substr(at);
}

// An empty name, an absolute one, or one with ".." as a whole component counts as leaving:
// "a/../b" does, "a/..b" does not.
bool leaves_directory(const std::string &name)
{
    if (name.empty() || name[0] == '/')
        return true;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2)
            return true;
        start = end + 1;
    }
    return false;
}

// Opens the directories of name one by one without following links. Returns the
// descriptor of the last existing one; *missing says whether components are left.
int open_parent_nofollow(const std::string &name, std::string *leaf, bool *missing)
{
    // O_NOFOLLOW guards just the last component of a path, so each directory is opened by itself
    // relative to the one before. A ".." is not filtered here; the caller has to reject it
    // beforehand.
    int fd = open(".", O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -1;
    *missing = false;
    size_t start = 0;
    for (;;) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            break;
        std::string part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (next < 0) {
            // The descriptor is that of the deepest directory found, and leaf holds what lies
            // below the missing one, not yet a plain file name.
            if (errno == ENOENT) {
                *missing = true;
                *leaf = name.substr(start);
                return fd;
            }
            // The caller tells a link or file in the name from other failures by errno, which
            // close could overwrite.
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        close(fd);
        fd = next;
    }
    *leaf = name.substr(start);
    return fd;
}

void read_whole_file(int fd, std::vector<text_line> *lines)
{
    // read_fd_alloc takes the limit and leaves the number of bytes read in the same variable.
    size_t limit = SIZE_MAX;
    char *data = read_fd_alloc(fd, &limit);
    if (!data)
        fatal_error_with_errno("can't read '%s'", ps->file.name.c_str());
    // "a\nb" gives "a" with a newline and "b" without; "a\n" gives one line, not an empty second
    // one, and an empty file gives none.
    for (size_t at = 0; at < limit;) {
        const char *nl = static_cast<const char *>(memchr(data + at, '\n', limit - at));
        size_t end = nl ? static_cast<size_t>(nl - data) : limit;
        lines->push_back(text_line{std::string(data + at, end - at), nl != nullptr});
        at = end + 1;
    }
    free(data);
}

// Sets up the file of the first hunk; false when it is refused (its hunks are passed over).
bool open_target()
{
    // A refusal may leave dir_fd open; finish_file closes it through close_target when the next
    // header or the end of the patch comes.
    target_file &f = ps->file;
    f.dir_fd = -1;
    // "+0,0" alone is also the first line of a file deleted by a diff without context.
    bool end_empty = ps->new_name == "/dev/null";
    std::string raw = end_empty ? ps->old_name : ps->new_name;
    // "-0,0" has a start and a length that add up to 0, which marks a new file even when the old
    // name is an ordinary one.
    bool creating = !end_empty && (ps->old_name == "/dev/null" || ps->old_start + ps->old_len == 0);
    std::string name;
    // A name given by the user is taken as it stands, without stripping or the directory check;
    // those apply to names that come from the patch.
    if (ps->file_operand) {
        name = ps->file_operand;
    } else {
        if (ps->strip < 0)
            return false;
        name = strip_name(raw, ps->strip);
        if (name == "/dev/null" || leaves_directory(name)) {
            report_error("refusing to patch '%s': it lies outside this directory", name.c_str());
            return false;
        }
    }
    f.name = name;
    f.end_empty = end_empty;
    f.creating = creating;
    bool missing = false;
    if (ps->file_operand) {
        size_t slash = name.rfind('/');
        // The slash is kept so that "/x" gives the directory "/" and not an empty string.
        std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
        f.leaf = slash == std::string::npos ? name : name.substr(slash + 1);
        f.dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        if (f.dir_fd < 0) {
            if (!creating || errno != ENOENT)
                fatal_errno_for(dir.c_str());
            missing = true;
        }
    } else {
        f.dir_fd = open_parent_nofollow(name, &f.leaf, &missing);
        if (f.dir_fd < 0) {
            if (errno == ELOOP || errno == ENOTDIR) {
                report_error("refusing to patch '%s': a symbolic link or file is in its name", name.c_str());
                return false;
            }
            fatal_errno_for(name.c_str());
        }
    }
    if (missing) {
        if (!creating)
            fatal_error("can't open '%s': No such file or directory", name.c_str());
        // This is the deepest directory that existed, not the parent of the file, so it is of no
        // further use.
        if (f.dir_fd >= 0)
            close(f.dir_fd);
        std::string dir = name.substr(0, name.rfind('/'));
        if (mkdir_with_parents(dir.c_str(), -1, mkdir_parents) != 0)
            fatal_exit();
        f.dir_fd = ps->file_operand ? open(dir.c_str(), O_RDONLY | O_DIRECTORY)
                                    : open_parent_nofollow(name, &f.leaf, &missing);
        if (f.dir_fd < 0 || missing)
            fatal_errno_for(dir.c_str());
    }
    // Links are followed for the user's own operand, not for a name out of the patch.
    int follow = ps->file_operand ? 0 : O_NOFOLLOW;
    int fd = openat(f.dir_fd, f.leaf.c_str(), O_RDONLY | follow);
    if (fd < 0 && errno == ELOOP && follow) {
        report_error("refusing to patch '%s': it is a symbolic link", name.c_str());
        return false;
    }
    if (fd < 0 && !(creating && errno == ENOENT))
        fatal_errno_for(name.c_str());
    // The mask can be read only by setting it, so it is put back at once. With a mask of 022 a new
    // file gets 0644.
    mode_t mask = umask(0);
    umask(mask);
    f.mode = 0666 & ~mask;
    if (fd >= 0) {
        struct stat st;
        fstat_or_die(fd, &st, name.c_str());
        if (!S_ISREG(st.st_mode)) {
            close(fd);
            report_error("refusing to patch '%s': not a regular file", name.c_str());
            return false;
        }
        // An existing file keeps its permissions, set-id and sticky bits included, although it is
        // replaced by a new one.
        f.mode = st.st_mode & 07777;
        read_whole_file(fd, &f.input);
        close(fd);
        // "-0,0" into a file with lines: they go in at the top.
        if (creating && ps->old_name != "/dev/null" && !f.input.empty())
            f.creating = creating = false;
    }
    if (end_empty)
        printf((ps->opts & opt_remove_empty) ? "removing %s\n" : "patching file %s\n", name.c_str());
    else
        printf(creating ? "creating %s\n" : "patching file %s\n", name.c_str());
    f.active = true;
    return true;
}

bool same_line(const text_line &hunk_line, const text_line &input)
{
    // Comparing from index 1 leaves out the prefix. The newline flags must agree as well, so a
    // last line without a newline matches only a hunk line marked that way.
    return hunk_line.newline == input.newline && hunk_line.text.compare(1, std::string::npos, input.text) == 0;
}

// Where the lines of side ('-' old, '+' new) match, or -1: first at the guess, then at the
// nearest lines after and before it, never before the cursor.
long find_side(char side, bool anchored, long guess)
{
    target_file &f = ps->file;
    std::vector<const text_line *> pattern;
    for (const text_line &l : ps->hunk)
        if (l.text[0] == ' ' || l.text[0] == side)
            pattern.push_back(&l);
    size_t n = f.input.size(), m = pattern.size();
    auto matches_at = [&](size_t at) {
        for (size_t k = 0; k < m; k++)
            if (!same_line(*pattern[k], f.input[at + k]))
                return false;
        return true;
    };
    // Anchored, the side has to be the entire file. For a file to be created the old side is
    // empty, so any content already there makes the match fail.
    if (anchored)
        return f.cursor == 0 && m == n && matches_at(0) ? 0 : -1;
    // This must come before n - m is formed below, since the subtraction is unsigned.
    if (m > n)
        return -1;
    // Counts the context after the last changed line; hunk_line has counted the leading context.
    int trailing = 0;
    for (size_t k = ps->hunk.size(); k > 0 && ps->hunk[k - 1].text[0] == ' '; k--)
        trailing++;
    // Less context on one side than on the other: the hunk stands at that end of the file.
    long lo = static_cast<long>(f.cursor), hi = static_cast<long>(n - m);
    // With 3 lines before and 1 after, a 5-line side in a 10-line file is tried at index 5 alone.
    // In the opposite case index 0 alone is allowed, and the range is made empty when the cursor
    // has already moved on.
    if (trailing < ps->leading)
        lo = hi > lo ? hi : lo;
    else if (ps->leading < trailing)
        hi = lo > 0 ? -1 : 0;
    if (lo > hi)
        return -1;
    // A guess outside the range starts at its nearer end, so a wrong line number still leads to a
    // search.
    guess = guess < lo ? lo : guess > hi ? hi : guess;
    // From a guess of 4 the order is 4, 5, 3, 6, 2 and so on; the later place wins at equal
    // distance. The loop ends when both directions have left the range.
    for (long d = 0; guess + d <= hi || guess - d >= lo; d++) {
        if (guess + d <= hi && matches_at(static_cast<size_t>(guess + d)))
            return guess + d;
        if (d && guess - d >= lo && matches_at(static_cast<size_t>(guess - d)))
            return guess - d;
    }
    return -1;
}

size_t side_length(char side)
{
    size_t m = 0;
    // Context belongs to both sides, so '-' gives the lines the hunk consumes and '+' those it
    // leaves behind.
    for (const text_line &l : ps->hunk)
        m += l.text[0] == ' ' || l.text[0] == side;
    return m;
}

void copy_input_to(size_t end)
{
    target_file &f = ps->file;
    // An end at or before the cursor copies nothing, and one beyond the input stops at its last
    // line.
    for (; f.cursor < end && f.cursor < f.input.size(); f.cursor++) {
        f.output += f.input[f.cursor].text;
        if (f.input[f.cursor].newline)
            f.output += '\n';
    }
}

void fail_hunk()
{
    fprintf(stderr, "Hunk %d FAILED %ld/%ld.\n", ps->hunk_number, ps->old_start, ps->new_start);
    for (const std::string &line : ps->raw)
        fprintf(stderr, "%s\n", line.c_str());
    ps->exit_value = 1;
    // From here the later hunks of this file are passed over and finish_file writes nothing.
    ps->file.skipping = true;
}

void apply_hunk()
{
    target_file &f = ps->file;
    // Set before any return, so that the next "@@ -" line is accepted whatever becomes of this
    // hunk.
    ps->state = 1;
    // With a negative strip count and no operand no file is ever opened: every hunk is reported as
    // failed. skipping is cleared again so that the next one is reported too.
    if (!f.active && !f.skipping && ps->strip < 0 && !ps->file_operand) {
        fail_hunk();
        f.skipping = false;
    }
    if (f.skipping || !f.active)
        return;
    bool whole = f.end_empty || f.creating;
    long at;
    // Where the header says the old lines begin, moved as far as the hunks before moved.
    long stated = (ps->old_len > 0 ? ps->old_start - 1 : ps->old_start) + f.offset;
    if (side_length('-') == 0 && !whole) {
        // Nothing to match: the header's line number says where the lines go.
        at = stated < static_cast<long>(f.cursor) ? static_cast<long>(f.cursor) : stated;
        if (static_cast<size_t>(at) > f.input.size()) {
            fail_hunk();
            return;
        }
    } else {
        at = find_side('-', whole, stated);
    }
    // stated already contains the old offset, so adding the difference gives the whole distance:
    // stated at 4 and found at 7 raises the offset by 3.
    if (at >= 0)
        f.offset += at - stated;
    if (at < 0) {
        // The old lines are nowhere, so the new ones are looked for to see whether the change is
        // already in the file.
        long back = find_side('+', whole, (ps->new_len > 0 ? ps->new_start - 1 : ps->new_start) + f.offset);
        if (back >= 0 && (ps->opts & opt_forward)) {
            // Already applied: those lines stay as they are.
            copy_input_to(static_cast<size_t>(back) + side_length('+'));
            return;
        }
        if (back >= 0)
            fprintf(stderr, "Possibly reversed hunk %d at %ld\n", ps->hunk_number, back + 1);
        fail_hunk();
        return;
    }
    copy_input_to(static_cast<size_t>(at));
    // The old lines are stepped over in the input; the loop then writes the hunk's context and
    // added lines in their place.
    f.cursor += side_length('-');
    for (const text_line &l : ps->hunk) {
        if (l.text[0] == '-')
            continue;
        f.output.append(l.text, 1, std::string::npos);
        if (l.newline)
            f.output += '\n';
    }
}

void finish_file()
{
    target_file &f = ps->file;
    // A header without hunks opened no file, and a failed or refused one is skipping; in both
    // cases nothing is written.
    if (f.active && !f.skipping) {
        copy_input_to(f.input.size());
        // Without the option, or when something is left in the output, the file is rewritten like
        // any other, possibly as an empty one.
        if (f.end_empty && (ps->opts & opt_remove_empty) && f.output.empty()) {
            if (unlinkat(f.dir_fd, f.leaf.c_str(), 0) != 0)
                fatal_errno_for(f.name.c_str());
        } else {
            // mkstemp takes a path, not a directory descriptor; going through /proc/self/fd puts
            // the temporary into the very directory held by dir_fd, where the rename stays within
            // one directory.
            int n = snprintf(ps->temp_path, sizeof ps->temp_path, "/proc/self/fd/%d/%sXXXXXX", f.dir_fd,
                             f.leaf.c_str());
            if (n <= 0 || static_cast<size_t>(n) >= sizeof ps->temp_path)
                fatal_error("name too long: %s", f.name.c_str());
            int fd = mkstemp_or_die(ps->temp_path);
            write_all_or_die(fd, f.output.data(), f.output.size());
            // mkstemp creates the file with mode 0600, so the wanted mode is set before the rename
            // makes it visible under its real name.
            if (fchmod(fd, f.mode) != 0 || close(fd) != 0)
                fatal_errno_for(f.name.c_str());
            const char *temp_leaf = strrchr(ps->temp_path, '/') + 1;
            if (renameat(f.dir_fd, temp_leaf, f.dir_fd, f.leaf.c_str()) != 0)
                fatal_errno_for(f.name.c_str());
            // The temporary now has its final name, so the cleanup hook must have nothing left to
            // remove.
            ps->temp_path[0] = '\0';
        }
    }
    close_target();
    ps->hunk_number = 0;
}

// Header numbers beyond 32 bits mean nothing to a line count: they are capped.
long header_number(const char *text, char **end)
{
    // strtol stops at the largest long on overflow, so 99999999999 still ends up as 2147483647.
    // Without digits the result is 0 and *end stays at text.
    long v = strtol(text, end, 10);
    return v < 0 ? 0 : v > INT32_MAX ? INT32_MAX : v;
}

void start_hunk(const char *line)
{
    char *p;
    const char *q = line + 4;
    // A count left out means 1: "@@ -3 +4,2 @@" gives 3, 1, 4, 2.
    long v[4] = {0, 1, 0, 1};
    v[0] = header_number(q, &p);
    if (*p == ',')
        v[1] = header_number(p + 1, &p);
    // Steps over the " +" between the two ranges, unless the line ends there.
    if (p[0] && p[1])
        p += 2;
    v[2] = header_number(p, &p);
    if (*p == ',')
        v[3] = header_number(p + 1, &p);
    if (ps->opts & opt_reverse) {
        std::swap(v[0], v[2]);
        std::swap(v[1], v[3]);
    }
    ps->old_start = v[0], ps->old_len = v[1], ps->new_start = v[2], ps->new_len = v[3];
    // Completion is noticed when a line brings both counts to 0, so a hunk that starts with none
    // could not complete.
    if (ps->old_len < 1 && ps->new_len < 1)
        fatal_error("Really? %s", line);
    ps->old_left = ps->old_len, ps->new_left = ps->new_len;
    ps->leading = 0;
    ps->hunk.clear();
    ps->raw.assign(1, line);
    ps->state = 2;
    // The file is opened at its first hunk, because the choice between creating and patching needs
    // the header's numbers. Later hunks find active or skipping set and go on with the same file.
    if (!ps->file.active && !ps->file.skipping && (ps->strip >= 0 || ps->file_operand)) {
        if (!open_target())
            ps->file.skipping = true, ps->exit_value = 1;
    }
    ps->hunk_number++;
}

void hunk_line(const char *line)
{
    ps->raw.push_back(line);
    char kind = line[0];
    // The marker speaks of the line before it and counts on neither side.
    if (kind == '\\') {
        if (!ps->hunk.empty())
            ps->hunk.back().newline = false;
        return;
    }
    std::string text = line;
    // The prefix is turned here, after the raw line was stored, so a failed hunk is printed as the
    // patch has it.
    if (ps->opts & opt_reverse)
        text[0] = kind == '+' ? '-' : kind == '-' ? '+' : kind;
    kind = text[0];
    ps->hunk.push_back(text_line{text, true});
    if (kind != '+')
        ps->old_left--;
    if (kind != '-')
        ps->new_left--;
    // The first changed line sets state 3, which ends the count of leading context.
    if (kind == ' ' && ps->state == 2)
        ps->leading++;
    else
        ps->state = 3;
    // For "-1,3 +1,2" the lines " a", "-b", " c" take the old count from 3 to 0 and the new one
    // from 2 to 0, and the hunk is complete.
    if (ps->old_left == 0 && ps->new_left == 0)
        ps->state = 4;
    else if (ps->old_left < 0 || ps->new_left < 0)
        ps->state = 5;
}

void patch_line(const char *line)
{
    // A complete hunk waits for one more line, since a "\" line may still take the newline from
    // its last one. Any other line applies the hunk and is then handled in its own right.
    if (ps->state == 4) {
        if (line[0] == '\\') {
            hunk_line(line);
            return;
        }
        apply_hunk();
    }
    if (ps->state == 2 || ps->state == 3) {
        // Inside a hunk the counts decide, so a removed line that reads "--- x" is not taken for a
        // header.
        bool in_hunk = line[0] == ' ' || line[0] == '+' || line[0] == '-' || line[0] == '\\';
        if (in_hunk)
            hunk_line(line);
        if (in_hunk && ps->state != 5)
            return;
        // A line out of place, or more lines than the header counted.
        if (ps->file.active && !ps->file.skipping)
            fail_hunk();
        ps->state = 0;
        // A surplus hunk line is used up here; any other line goes on, as it may be the next
        // header.
        if (in_hunk)
            return;
    }
    bool old_header = strncmp(line, "--- ", 4) == 0;
    if (old_header || strncmp(line, "+++ ", 4) == 0) {
        finish_file();
        bool is_new = !old_header;
        if (is_new)
            ps->state = 1;
        // With an operand the names stay empty, so neither side can be /dev/null and a new file is
        // known by "-0,0" alone.
        if (!ps->file_operand) {
            // With -R the "+++ " name becomes the old one and the "--- " name the new one, in step
            // with the swapped numbers in start_hunk.
            bool to_old = is_new == bool(ps->opts & opt_reverse);
            (to_old ? ps->old_name : ps->new_name) = header_name(line);
        }
        return;
    }
    if (ps->state == 1 && strncmp(line, "@@ -", 4) == 0)
        start_hunk(line);
}

} // namespace

int patch_text(const char *text, size_t size, int strip, uint32_t opts, const char *file_operand)
{
    patch_state st{};
    st.strip = strip;
    st.opts = opts;
    st.file_operand = file_operand;
    // The first header already runs close_target, which would close descriptor 0 if this stayed
    // zero.
    st.file.dir_fd = -1;
    patch_state *saved = ps;
    ps = &st;
    std::string line;
    for (size_t at = 0; at <= size;) {
        const char *nl = static_cast<const char *>(memchr(text + at, '\n', size - at));
        size_t end = nl ? static_cast<size_t>(nl - text) : size;
        // A newline at the very end does not start another line, while a last line without one is
        // still handled.
        if (!nl && end == at)
            break;
        line.assign(text + at, end - at);
        // An empty line stands for an empty context line whose single space was lost.
        if (line.empty())
            line = " ";
        patch_line(line.c_str());
        at = end + 1;
    }
    // No further line comes to set off the waiting hunk, so it is applied here; one that was cut
    // short counts as failed.
    if (ps->state == 4)
        apply_hunk();
    else if ((ps->state == 2 || ps->state == 3) && ps->file.active && !ps->file.skipping)
        fail_hunk();
    finish_file();
    int result = st.exit_value;
    ps = saved;
    return result;
}

int applet_patch(int, char **argv)
{
    const char *strip_text = nullptr, *input_name = nullptr;
    option_rules = "?2";
    uint32_t opts = parse_options(argv, "Rup:i:NEx", &strip_text, &input_name);
    argv += optind;
    int strip = strip_text ? parse_int_dec(strip_text) : 0;
    const char *file_operand = argv[0];
    // With -i the patch comes from that file and a second operand is not looked at. argv[0] is
    // tested first because argv[1] exists only after it.
    if (!(opts & opt_input) && argv[0])
        input_name = argv[1];
    if (input_name) {
        int fd = open_input_fd_or_die(input_name);
        if (fd != 0)
            move_descriptor(fd, 0);
    }
    // Holds the limit going in and the size of the patch coming out.
    size_t limit = default_read_limit;
    char *text = read_fd_alloc(0, &limit);
    if (!text)
        fatal_error_with_errno("can't read the patch");
    // Installed before any file is touched, so that a fatal exit in the middle of a rewrite
    // removes the temporary.
    fatal_cleanup_hook = remove_temp;
    int result = patch_text(text, limit, strip, opts, file_operand);
    free(text);
    // The result is 1 when a hunk failed or a file was refused, otherwise 0.
    exit_after_stdout_flush(result);
}
