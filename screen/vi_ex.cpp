// vi: start-up, files, the key loop and the colon commands.
#include "screen/vi.h"

#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/strings.h"

#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Runs the editor from option parsing to exit, one file after another. applet_vi builds the shared
// vi state and calls edit_file per file, which loads the text, runs the start-up commands once and
// then feeds keys to vi_normal_command until vi->editing drops to 0. vi_ex_command parses a colon
// line into addresses, a word and an argument, then dispatches it. Commands leave a file by
// clearing vi->editing, and choose the next one by setting vi->file_index one lower than wanted.
// The text is one movable buffer of whole lines, so offsets, not pointers, survive an insertion.
extern const char korvane_build_time[];

namespace {

const char feature_list[] =
    "These features are available:\n\tPattern searches with / and ?\n\tLast command repeat with '.'\n\t"
    "Line marking with 'x\n\tNamed buffers with \"x\n\tSome colon mode commands with ':'\n\t"
    "Settable options with \":set\"\n\tSignal catching- ^C\n\tJob suspend and resume with ^Z\n\t"
    "Adapt to window re-sizes\n";

// Command-mode keys that start a recording for "." in edit_file. strchr also finds the terminating
// zero, so the key must be tested as above 0 first.
const char record_keys[] = "cCdDJoOpPrRxX<>~iaIAsS";

long total_lines()
{
    return vi_total_lines();
}

// Bytes inserted, or -1 with the reason shown.
long insert_file(const char *name, char *at, bool set_readonly)
{
    struct stat st;
    if (stat(name, &st) != 0) {
        vi_status_message("\"%s\" %s", name, strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        vi_status_message("\"%s\" Not a regular file", name);
        return -1;
    }
    // at == vi->end is allowed: that is an insertion after the last line.
    if (at < vi->text || at > vi->end) {
        vi_status_message("Trying to insert file outside of memory");
        return -1;
    }
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        vi_status_message("\"%s\" %s", name, strerror(errno));
        return -1;
    }
    size_t size = static_cast<size_t>(st.st_size);
    // Opening the hole may move the text, so the place is kept as an offset and at is worked out
    // again afterwards.
    size_t offset = static_cast<size_t>(at - vi->text);
    // One byte more than the file, for the newline that a last line may lack.
    vi_open_text_hole(at, size + 1);
    at = vi->text + offset;
    ssize_t got = read_all(fd, at, size);
    // close may change errno, so the reason for a failed read is saved first.
    int saved = errno;
    close(fd);
    if (got < 0) {
        // Ranges include their last byte: at to at + size is the whole hole of size + 1 bytes.
        vi_delete_text_range(at, at + size);
        vi_status_message("\"%s\" %s", name, strerror(saved));
        return -1;
    }
    size_t n = static_cast<size_t>(got);
    if (n < size)
        vi_status_message("can't read all of file \"%s\"", name);
    // A last line without its newline gets one: the text is made of whole lines.
    size_t keep = n + (n > 0 && at[n - 1] != '\n' ? 1 : 0);
    // With "abc" (size 3) the hole is 4 bytes, keep is 4 and the fourth becomes the newline. With
    // "ab\n" keep is 3, the newline is rewritten as itself and the spare byte is deleted below. An
    // empty file has keep 0 and its one spare byte goes.
    if (keep > 0)
        at[keep - 1] = '\n';
    vi->change_serial++;
    if (keep < size + 1)
        vi_delete_text_range(at + keep, at + size);
    if (set_readonly) {
        // Both tests are needed: root may pass access for a file whose mode has no write bit at
        // all, and a file with write bits may still not be writable for this user.
        if (access(name, W_OK) != 0 || !(st.st_mode & 0222))
            vi->readonly |= vi_readonly_file;
        else
            vi->readonly &= static_cast<uint8_t>(~vi_readonly_file);
    }
    // The count is of bytes read, so an added newline is not in it. A caller that needs the growth
    // of the text has to compare vi->end before and after, as :read does.
    return static_cast<long>(n);
}

// Bytes loaded, or -1 (missing, or shown as a message).
long load_file(const char *name)
{
    struct stat st;
    bool exists = name && stat(name, &st) == 0;
    // Only a regular file gives a size to allocate for; for anything else insert_file shows the
    // reason and the text ends up empty.
    size_t size = exists && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
    free(vi->text);
    // Everything that points into the old text is cleared here and below: tail, cursor, screen
    // start, marks and context. One left behind would point into freed memory.
    vi->tail = vi->tail_end = nullptr;
    // The spare 10240 bytes leave room for edits before the buffer has to grow.
    vi->capacity = size + 10240;
    vi->text = static_cast<char *>(malloc_or_die(vi->capacity));
    vi->end = vi->dot = vi->screen_begin = vi->text;
    vi->current_line_start = nullptr;
    std::fill(std::begin(vi->marks), std::end(vi->marks), nullptr);
    vi->context_marks[0] = vi->context_marks[1] = vi->context_start = vi->context_end = nullptr;
    // The pointers are compared, not the names: when name is vi->current_file itself, freeing it
    // would destroy the name being copied.
    if (name && name != vi->current_file) {
        free(vi->current_file);
        vi->current_file = strdup_or_die(name);
    }
    vi->readonly &= static_cast<uint8_t>(~vi_readonly_file);
    long n = -1;
    // A name that does not exist is a new file: no message, and -1 returned. Other stat failures
    // go to insert_file, which shows them.
    if (name && (exists || errno != ENOENT))
        n = insert_file(name, vi->text, true);
    // The text is never left without a line. One newline stands in, and empty_text records that it
    // is not content, so that writing gives a file of 0 bytes rather than 1.
    if (vi->end == vi->text) {
        vi_insert_bytes(vi->text, "\n", 1);
        vi->empty_text = true;
    }
    vi->dot = vi_first_nonblank(vi->text);
    // Reset after the text is in place, so that whatever the insertion counted does not make a
    // freshly loaded file look modified.
    vi->modified_count = 0;
    vi->last_counted = -1;
    vi->line_dot = nullptr;
    vi->change_serial++;
    return n;
}

// The modified check of :q, :e, :n and :rew.
bool refuse_unsaved(const char *word, bool force)
{
    // True means the caller has to stop: the message is already shown.
    if (force || !vi_modified())
        return false;
    vi_status_message("No write since last change (:%s! overrides)", word);
    return true;
}

// Reads the digits at s and moves s past them. Once n reaches 100000000 further digits are
// consumed but ignored, so the result is at most 999999999 and fits even a 32-bit long.
long parse_number(const char *&s)
{
    long n = 0;
    while (*s >= '0' && *s <= '9') {
        if (n < 100000000)
            n = n * 10 + (*s - '0');
        s++;
    }
    return n;
}

// Address of one line: its number (0 allowed), or -1 when there is none. Offsets (+N -N, a bare
// + or -, a number after the address) follow; alone they count from the cursor's line.
bool parse_address(const char *&s, long *line)
{
    // The sign is not consumed here: the loop below reads it as an offset from the cursor's line.
    if (*s == '+' || *s == '-') {
        *line = vi_line_number(vi->dot);
    } else if (*s == '.') {
        s++;
        *line = vi_line_number(vi->dot);
    } else if (*s == '$') {
        s++;
        *line = total_lines();
    } else if (*s == '\'') {
        s++;
        // A quote at the end of the string gives 0, which fails the letter test, and s stays on
        // the terminator.
        int m = *s ? *s++ : 0;
        if (m >= 'A' && m <= 'Z')
            m += 32;
        // An unset mark gives -1 but still returns true: an address was written, it just has no
        // line.
        if (m < 'a' || m > 'z' || !vi->marks[m - 'a'])
            *line = -1;
        else
            *line = vi_line_number(vi->marks[m - 'a']);
    } else if (*s == '/') {
        s++;
        const char *close = strchr(s, '/');
        std::string pattern = close ? std::string(s, close) : std::string(s);
        s = close ? close + 1 : s + strlen(s);
        // The search starts on the line after the cursor's and, finding nothing, starts again at
        // the top of the text. A pending status stops both that second try and the message below,
        // so a message left by the search is not overwritten.
        char *from = vi_next_line(vi->dot);
        char *q = vi_regex_search(from, pattern.c_str(), 1);
        if (!q && vi->pending_status == 0)
            q = vi_regex_search(vi->text, pattern.c_str(), 1);
        *line = q ? vi_line_number(q) : -1;
        if (!q && vi->pending_status == 0)
            vi_status_message("Pattern not found");
    } else if (*s >= '0' && *s <= '9') {
        *line = parse_number(s);
    } else {
        // s and *line are unchanged, so the caller can go on to parse the same characters as a
        // command word.
        return false;
    }
    // Offsets add up from left to right: "5+2-1" gives 7, then 6; "$-" is the line before the
    // last, and ".3" is three lines below the cursor.
    for (;;) {
        long n;
        if (*s == '+' || *s == '-') {
            long sign = *s++ == '-' ? -1 : 1;
            n = *s >= '0' && *s <= '9' ? sign * parse_number(s) : sign;
        } else if (*s >= '0' && *s <= '9') {
            n = parse_number(s);
        } else {
            break;
        }
        if (*line >= 0)
            *line = std::clamp(*line + n, -1L, 200000000L);  // before the first line: no address
    }
    return true;
}

// True when word is a non-empty beginning of name, so "d" and "del" both mean delete. Where
// several names share a beginning, the order of tests in vi_ex_command decides: "r" is read, not
// rewind, and "f" is file, not features.
bool word_is(const std::string &word, const char *name)
{
    return !word.empty() && strncmp(name, word.c_str(), word.size()) == 0 && word.size() <= strlen(name);
}

// Each option is shown by its name, with "no" in front when its bit is clear.
void show_set_line()
{
    const char *no = "no";
    vi_status_message("%sautoindent %sflash %signorecase %sshowmatch tabstop=%u",
                      vi->options & vi_opt_autoindent ? "" : no, vi->options & vi_opt_flash ? "" : no,
                      vi->options & vi_opt_ignorecase ? "" : no, vi->options & vi_opt_showmatch ? "" : no,
                      static_cast<unsigned>(vi->tabstop));
}

// Takes several settings in one call, separated by blanks, and applies them from left to right. A
// word that matches nothing is passed over without a message.
void set_command(const char *arg)
{
    if (!*arg || strncmp(arg, "all", 3) == 0) {
        show_set_line();
        return;
    }
    static const struct {
        const char *name, *abbreviation;
        uint8_t bit;
    } option_table[] = {{"autoindent", "ai", vi_opt_autoindent},
                        {"flash", "fl", vi_opt_flash},
                        {"ignorecase", "ic", vi_opt_ignorecase},
                        {"showmatch", "sm", vi_opt_showmatch}};
    const char *s = arg;
    while (*s) {
        s = skip_blanks(s);
        const char *e = s;
        while (*e && *e != ' ' && *e != '\t')
            e++;
        std::string word(s, e);
        s = e;
        if (word.empty())
            break;
        if (strncasecmp(word.c_str(), "tabstop=", 8) == 0 || strncasecmp(word.c_str(), "ts=", 3) == 0) {
            // atol gives 0 for text that is no number, which the range check rejects, so a bad
            // value leaves the old tab stop in place.
            long n = atol(word.c_str() + word.find('=') + 1);
            if (n >= 1 && n <= 32)
                vi->tabstop = static_cast<int>(n);
            continue;
        }
        // "noic" is cut to "ic" and clears the bit. A bare "no" is too short to count as a prefix
        // and is looked up as a name.
        bool off = word.size() > 2 && strncasecmp(word.c_str(), "no", 2) == 0;
        std::string name = off ? word.substr(2) : word;
        for (const auto &option : option_table) {
            // Either the abbreviation in full, or a beginning of the long name of at least two
            // letters: "ig" and "ic" both reach ignorecase, "i" does not. Case is ignored.
            bool hit = strcasecmp(name.c_str(), option.abbreviation) == 0 ||
                       (name.size() >= 2 && strncasecmp(option.name, name.c_str(), name.size()) == 0 &&
                        name.size() <= strlen(option.name));
            if (hit) {
                if (off)
                    vi->options &= static_cast<uint8_t>(~option.bit);
                else
                    vi->options |= option.bit;
            }
        }
    }
}

// Pattern buffer and fastmap in one allocation, with one fastmap entry per byte value. regfree
// would free the fastmap as a block of its own, so substitute sets that pointer to null before
// calling it.
struct re_holder {
    struct re_pattern_buffer re;
    char fastmap[256];
};

// The replacement with & (or \0) as the match and \1 to \9 as its groups; \& and \\ are
// themselves, \r a line break.
void append_replacement(std::string &out, const std::string &replacement, const char *line,
                        const struct re_registers &regs)
{
    // A group that took no part in the match has start -1 and adds nothing, and so does a number
    // beyond the pattern's groups.
    auto group = [&](unsigned i) {
        if (i < regs.num_regs && regs.start[i] >= 0)
            out.append(line + regs.start[i], line + regs.end[i]);
    };
    for (size_t i = 0; i < replacement.size(); i++) {
        char c = replacement[i];
        if (c == '&') {
            // With the match "ab", the replacement "<&>" adds "<ab>".
            group(0);
        } else if (c == '\\' && i + 1 < replacement.size()) {
            // A backslash that is the last character has nothing to escape and is copied as itself
            // by the final branch.
            char d = replacement[++i];
            if (d >= '0' && d <= '9')
                group(static_cast<unsigned>(d - '0'));
            else if (d == 'r')
                out.push_back('\n');
            else if (d == 't')
                out.push_back('\t');
            else
                out.push_back(d);
        } else {
            out.push_back(c);
        }
    }
}

// :s over lines first to last (1-based), built as a new text in one pass.
void substitute(const char *args, long first, long last)
{
    // Whatever character comes first is the delimiter. For "/a/b/g" from starts at "a", mid is the
    // second slash, to starts at "b" and tail is the third slash, so tail[1] is the 'g' that asks
    // for every match on a line.
    char delimiter = *args;
    if (!delimiter) {
        vi_status_message(":s expression missing delimiters");
        return;
    }
    // as vim: a missing last delimiter ends the replacement at the line's end, and with no
    // replacement at all the match is deleted
    const char *from = args + 1;
    const char *mid = strchr(from, delimiter);
    const char *to = mid ? mid + 1 : from + strlen(from);
    const char *tail = mid ? strchr(to, delimiter) : nullptr;
    if (!tail)
        tail = to + strlen(to);
    std::string pattern(from, mid ? mid : to), replacement(to, tail);
    bool global = *tail && tail[1] == 'g';
    if (pattern.empty()) {
        // last_search holds the direction character first and the pattern from index 1, so a
        // string of one character means that there was no search yet.
        if (!vi->last_search || !vi->last_search[1]) {
            vi_status_message("No previous regular expression");
            return;
        }
        pattern = vi->last_search + 1;
    }
    re_holder *h = static_cast<re_holder *>(zalloc_or_die(sizeof(re_holder)));
    h->re.fastmap = h->fastmap;
    const char *err = vi_regex_compile(&h->re, pattern.c_str(), pattern.size());
    if (err) {
        vi_status_message("bad search pattern: \"%s\": %s", pattern.c_str(), err);
        free(h);
        return;
    }
    h->re.not_bol = 0;
    char *range_start = vi_find_line(first);
    // range_end is one past a newline, so the range is made of whole lines and the memchr below
    // finds a newline for each.
    char *range_end = vi_end_line(vi_find_line(last)) + 1;  // past the last line's newline
    std::string out;
    // out grows by the text from copied up to a match, then the replacement. Lines without a match
    // need no handling of their own: they are copied together with the next match, or by the last
    // append.
    char *copied = range_start;  // text before this is in out
    char *last_changed_line = nullptr;
    long changes = 0;
    struct re_registers regs;
    // A zero num_regs marks the arrays as not allocated, which the cleanup tests. REGS_UNALLOCATED
    // lets re_search allocate them at the first match and reuse them after that.
    memset(&regs, 0, sizeof regs);
    h->re.regs_allocated = REGS_UNALLOCATED;
    // Each line is matched alone, so a pattern ends at the line's end and never reaches over it.
    // A search of the whole rest first skips the lines without a match: none of them can hold
    // a match that starts before the first one found there.
    // A pattern that can match at an empty line's end, or a newline, may match where that search
    // finds nothing of its own: then every line is tried.
    regoff_t size = static_cast<regoff_t>(range_end - vi->text);
    // Tries the pattern on a lone newline, from both its positions. Any match there means that it
    // can match an empty string or a newline, so skipping ahead would be wrong.
    bool skip = re_search(&h->re, "\n", 1, 0, 1, nullptr) < 0;
    // An interrupt ends the loop early; the changes made so far are still applied, and the rest of
    // the range is copied as it was.
    for (char *line = range_start; line < range_end && !vi_got_interrupt;) {
        regoff_t from_at = static_cast<regoff_t>(line - vi->text);
        if (skip) {
            // The string begins at the start of the text rather than at the line, so the matcher
            // sees the newline before a line when it tests for a line start.
            regoff_t next = re_search(&h->re, vi->text, size, from_at, size - from_at, nullptr);
            if (next < 0 || next >= size)
                break;
            line = vi_begin_line(vi->text + next);
        }
        char *newline = static_cast<char *>(memchr(line, '\n', static_cast<size_t>(range_end - line)));
        // The length leaves the newline out, which is what keeps a match within its line.
        regoff_t length = static_cast<regoff_t>(newline - line);
        regoff_t pos = 0;
        // pos may equal length, so that "$" or an empty pattern can match at the end of the line,
        // and an empty line can match at all.
        while (pos <= length) {
            regoff_t at = re_search(&h->re, line, length, pos, length - pos, &regs);
            if (at < 0)
                break;
            regoff_t match_end = regs.end[0];
            if (at == length && match_end == at && last_changed_line == line)
                break;  // nothing at the end of a line that was already changed
            out.append(copied, line + at);
            append_replacement(out, replacement, line, regs);
            copied = line + match_end;
            changes++;
            last_changed_line = line;
            if (!global)
                break;
            if (match_end == at) {
                // an empty match: the next search starts one character on, that character kept
                if (at >= length)
                    break;
                // A step is a whole character, not a byte, so a multibyte character is never split
                // by a replacement; min keeps the step within the line.
                size_t n = std::min(vi_char_length(line + at), static_cast<size_t>(length - at));
                out.append(line + at, n);
                copied = line + at + n;
                pos = at + static_cast<regoff_t>(n);
                continue;
            }
            pos = match_end;
            // An empty match where this one ended is skipped.
            if (re_match(&h->re, line, length, pos, &regs) == 0) {
                if (pos >= length)
                    break;
                size_t n = std::min(vi_char_length(line + pos), static_cast<size_t>(length - pos));
                out.append(line + pos, n);
                copied = line + pos + n;
                pos += static_cast<regoff_t>(n);
            }
        }
        line = newline + 1;
    }
    // re_search allocated these two arrays itself, and regfree does not release them.
    if (regs.num_regs) {
        free(regs.start);
        free(regs.end);
    }
    h->re.fastmap = nullptr;
    regfree(&h->re);
    free(h);
    if (!changes) {
        vi_status_message("Pattern not found");
        return;
    }
    out.append(copied, range_end);
    size_t start_offset = static_cast<size_t>(range_start - vi->text);
    // The number has to be taken now: last_changed_line points into the old text, which may move
    // or change below.
    long last_line_no = vi_line_number(last_changed_line);
    long old_length = range_end - range_start;
    // The range is resized first and then overwritten. From 10 bytes to 13, a hole of 3 is opened
    // after the old range; from 10 to 7, bytes 7 to 9 are deleted. Either way the memcpy covers
    // exactly the new length and the text after it is already in place.
    long delta = static_cast<long>(out.size()) - old_length;
    if (delta > 0)
        vi_open_text_hole(vi->text + start_offset + old_length, static_cast<size_t>(delta));
    else if (delta < 0)
        vi_delete_text_range(vi->text + start_offset + out.size(), vi->text + start_offset + old_length - 1);
    memcpy(vi->text + start_offset, out.data(), out.size());
    vi_text_changed();
    // Found again by number, as every pointer from before the change is stale.
    vi->dot = vi_first_nonblank(vi_find_line(last_line_no));
}

// The file a name stands for: "#" is the alternate file.
const char *file_name_of(const char *arg)
{
    if (arg[0] == '#' && !arg[1]) {
        if (!vi->alternate_file)
            vi_status_message("No alternate file name");
        return vi->alternate_file;
    }
    return arg;
}

// The file a command's argument names, or the current one; nullptr with the reason shown.
const char *target_name(const char *arg)
{
    // The result may be vi->current_file or vi->alternate_file itself, so a caller that replaces
    // either name has to copy it first.
    const char *name = *arg ? file_name_of(arg) : vi->current_file;
    // With an argument, file_name_of has already shown why there is no name.
    if (!name && !*arg)
        vi_status_message("No current filename");
    return name;
}

void set_alternate(const char *name)
{
    // The current file is never made its own alternate.
    if (vi->current_file && name && strcmp(name, vi->current_file) == 0)
        return;
    // Copied before the old name is freed, since name may be that very string.
    char *copy = name ? strdup_or_die(name) : nullptr;
    free(vi->alternate_file);
    vi->alternate_file = copy;
}

// Appends the lines to a file that exists (:w >> FILE).
void append_command(const char *arg, char *first, char *last)
{
    const char *name = target_name(arg);
    if (!name)
        return;
    size_t length = vi->empty_text ? 0 : static_cast<size_t>(last - first + 1);
    // No O_CREAT: appending to a file that does not exist is an error, unlike a plain write.
    int fd = open(name, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        vi_status_message("\"%s\" %s", name, strerror(errno));
        return;
    }
    ssize_t n = write_all(fd, first, length);
    // A short write that set no errno is reported as a full disk. An error from close counts only
    // when the write itself went well, so the first failure is the one shown.
    int failure = n < 0 || static_cast<size_t>(n) != length ? (errno ? errno : ENOSPC) : 0;
    if (close(fd) != 0 && !failure)
        failure = errno;
    if (failure) {
        vi_status_message("\"%s\" %s", name, strerror(failure));
        return;
    }
    vi_status_message("\"%s\" %ldL, %zuC appended", name, vi_count_lines(first, first + length), length);
}

void write_command(const std::string &word, const char *arg, bool force, bool have_range, char *first, char *last)
{
    // Without a range the whole text is written; last points at the final newline, not past it.
    if (!have_range) {
        first = vi->text;
        last = vi->end - 1;
    }
    if (arg[0] == '>' && arg[1] == '>') {
        append_command(skip_blanks(arg + 2), first, last);
        return;
    }
    const char *name = target_name(arg);
    if (!name)
        return;
    // A copy, because the name may belong to the state, which set_alternate changes below.
    std::string keep(name);
    name = keep.c_str();
    // only the buffer's own file, written whole, is no longer modified
    bool own = !vi->current_file || strcmp(name, vi->current_file) == 0;
    // Either read-only bit refuses, the file's or that of -R; "!" overrides both.
    if (vi->readonly && !force) {
        vi_status_message("\"%s\" File is read only", name);
        return;
    }
    bool whole = first == vi->text && last == vi->end - 1;
    // The same length that vi_write_file works out for itself, so the results can be compared.
    long length = whole && vi->empty_text ? 0 : last - first + 1;
    long lines = vi_count_lines(first, first + length);
    long n = vi_write_file(name, first, last);
    // vi_write_file has shown the reason. The text stays modified and the editor stays open, even
    // for "wq".
    if (n != length)
        return;
    vi_status_message("\"%s\" %ldL, %ldC", name, lines, n);
    if (!own && !vi->alternate_file)
        set_alternate(name);
    if (whole && own)
        vi->modified_count = 0;
    // Setting bit 32 makes the second letter lower case, so "wQ" and "wN" act as "wq" and "wn". In
    // "write" it is 'r', which ends nothing.
    char c0 = word[0], c1 = word.size() > 1 ? static_cast<char>(word[1] | 32) : 0;
    if (c0 == 'x' || (c0 == 'w' && (c1 == 'q' || c1 == 'n')))
        vi->editing = 0;
}

// Shows the lines with their hidden characters made visible: "$" marks the end of a line, and a
// control character is a caret and the character 64 above it, so a tab (9) appears as "^I" and 127
// as "^?".
void list_lines(char *first, char *last)
{
    vi_place_cursor(vi->rows - 1, 0, false);
    vi_outs("\r\n");
    for (char *p = first; p <= last; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        char two[2] = {'^', 0};
        size_t n = vi_char_length(p);
        if (c == '\n') {
            vi_outs("$\r\n");
        } else if (c < 32 || c == 127) {
            two[1] = c == 127 ? '?' : static_cast<char>(c + 64);
            vi_out(two, 2);
        } else if (c >= 128 && (n == 1 || terminal_control_length(p, static_cast<size_t>(last + 1 - p)))) {
            // C1 controls, raw or encoded, and bytes that are no character
            vi_outs("\033[7m.\033[0m");
            // The loop adds one more, so the step is the whole character.
            p += n - 1;
        } else {
            vi_out(p, n);
            p += n - 1;
        }
    }
    vi_hit_return();
}

void shell_command(const char *cmd)
{
    vi_place_cursor(vi->rows - 1, 0, false);
    vi_clear_to_eol();
    vi_outs("\r\n");
    // The command gets the terminal in its normal mode; raw mode comes back only after the result
    // has been printed.
    vi_cooked_mode();
    int status = system(cmd);
    if (status != 0) {
        char line[64];
        // An exit status is shown as it is and a death by signal as 128 plus the signal, so 130
        // for SIGINT. -1 means that system could not run the command at all.
        snprintf(line, sizeof line, "\nshell returned %i\n\n",
                 WIFEXITED(status) ? WEXITSTATUS(status) : status == -1 ? -1 : 128 + WTERMSIG(status));
        write_str_stdout(line);
    }
    vi_raw_mode();
    vi_hit_return();
}

}  // namespace

// Makes every block the new text needs exist before the old text is touched; 0 or an errno.
static int reserve_room(int fd, const struct stat &st, const char *text, size_t length)
{
    // KEEP_SIZE allocates blocks up to length without changing the size, so a failure later on
    // does not leave the file longer.
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0)
        return 0;
    // Any other failure, a full disk above all, is the answer and goes to the caller.
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return errno;
    // No reservation here (ext2, vfat, many FUSE mounts): the new tail is appended first, and cut
    // off again when it does not fit; then rewriting the old part needs no new blocks.
    size_t old_size = static_cast<size_t>(st.st_size);
    size_t kept = std::min(old_size, length);
    // st_blocks counts units of 512 bytes. A sparse file of 1048576 bytes with 8 blocks has only
    // 4096 allocated, so rewriting all of it needs up to 1044480 more.
    if (static_cast<unsigned long long>(st.st_blocks) * 512 < kept) {
        // holes in the part to be rewritten need blocks too
        struct statvfs vfs;
        unsigned long long needed = kept - static_cast<unsigned long long>(st.st_blocks) * 512;
        if (fstatvfs(fd, &vfs) == 0 && static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize < needed)
            return ENOSPC;
    }
    if (length <= old_size)
        return 0;
    size_t done = old_size;
    while (done < length) {
        // pwrite leaves the file offset at 0, where write_all in vi_write_file starts afterwards.
        // The bytes go to their final place, so they are simply written again there.
        ssize_t n = pwrite(fd, text + done, length - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved before ftruncate, which may set errno itself. If the cut fails too, its error
            // is the one returned.
            int failure = n < 0 ? errno : ENOSPC;
            if (ftruncate(fd, static_cast<off_t>(old_size)) != 0)
                return errno;
            return failure;
        }
        done += static_cast<size_t>(n);
    }
    // Without a reservation the file system may put off allocating blocks; syncing brings out a
    // lack of space now, while the old part is still intact. EINVAL and ENOSYS only say that
    // syncing is not supported here.
    return fdatasync(fd) != 0 && errno != EINVAL && errno != ENOSYS ? errno : 0;
}

// Writes first to last, both included, and returns the number of bytes, -1 after a failure or -2
// without a name; in both failing cases the message is shown.
int vi_write_file(const char *name, char *first, char *last)
{
    if (!name) {
        vi_status_message("No current filename");
        return -2;
    }
    size_t length = static_cast<size_t>(last - first + 1);
    if (vi->empty_text && first == vi->text && last == vi->end - 1)
        length = 0;  // a text of no lines is an empty file
    // No O_TRUNC: the old contents have to survive until reserve_room has found space for the new
    // ones.
    int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        vi_status_message("\"%s\" %s", name, strerror(errno));
        return -1;
    }
    struct stat st;
    // Devices and pipes have no blocks to reserve and no length to cut, so only regular files take
    // those two steps.
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Room first, before the first byte is overwritten: a full disk leaves the file as it was.
    int reserve_failure = regular && length > 0 ? reserve_room(fd, st, first, length) : 0;
    if (reserve_failure) {
        vi_status_message("\"%s\" %s", name, strerror(reserve_failure));
        close(fd);
        return -1;
    }
    ssize_t n = write_all(fd, first, length);
    int failure = 0;
    if (n < 0 || static_cast<size_t>(n) != length)
        failure = n < 0 || errno ? errno : ENOSPC;
    // Cuts off what is left of a longer old file: 60 bytes written over 100 leave 40 to remove.
    // For an empty text this is what empties the file.
    if (!failure && regular && ftruncate(fd, static_cast<off_t>(length)) != 0)
        failure = errno;
    // Some file systems report a failed write only at close.
    if (close(fd) != 0 && !failure)
        failure = errno;
    if (failure) {
        vi_status_message("\"%s\" %s", name, strerror(failure));
        return -1;
    }
    // The length is capped to what an int can hold.
    return static_cast<int>(std::min<size_t>(length, 0x7fffffff));
}

void vi_ex_command(const char *input)
{
    std::string copy(input);
    const char *s = copy.c_str();
    while (*s == ':')
        s++;
    s = skip_blanks(s);
    long a1 = -1, a2 = -1;
    int addresses = 0;
    // "%" stands for "1,$".
    if (*s == '%') {
        s++;
        a1 = 1;
        a2 = total_lines();
        addresses = 2;
    } else if (parse_address(s, &a1)) {
        addresses = 1;
        s = skip_blanks(s);
        // of more than two addresses the last two count, as in vim
        while (*s == ',') {
            // "1,2,3" starts with a1 = 1, then a2 = 2; at the second comma a1 becomes 2 and a2
            // becomes 3. In "5," nothing follows the comma, so 5 stays the only address.
            s = skip_blanks(s + 1);
            if (addresses == 2)
                a1 = a2;
            if (!parse_address(s, &a2))
                break;
            addresses = 2;
            s = skip_blanks(s);
        }
    }
    // The beep is only for an address that failed silently, such as an unset mark; a failed search
    // has its own message.
    if (addresses && (a1 < 0 || (addresses == 2 && a2 < 0))) {
        if (!vi->pending_status)
            vi_indicate_error();
        return;
    }
    s = skip_blanks(s);
    long lines = total_lines();
    // a line past the end is an error for a command; alone it goes to the last line
    if (*s && *s != '"' && (a1 > lines || a2 > lines)) {
        vi_status_message("Invalid range");
        return;
    }
    if (a1 > lines)
        a1 = lines;
    if (a2 > lines)
        a2 = lines;
    // the word: substitution and ! take the rest of the line as they are
    std::string word;
    const char *arg;
    bool substitution = false;
    // These two need no blank after them: ":!ls" and ":=" are complete.
    if (*s == '!' || *s == '=') {
        word.assign(s, 1);
        arg = s + 1;
    } else if (*s == 's' && s[1] && !((s[1] >= 'a' && s[1] <= 'z') || (s[1] >= 'A' && s[1] <= 'Z')) &&
               s[1] != ' ' && s[1] != '!') {
        word = "s";
        // The delimiter stays the first character of the argument, as substitute expects. A letter
        // after the "s" means a word such as "set" instead.
        arg = s + 1;
        substitution = true;
    } else {
        const char *e = s;
        while (*e && *e != ' ' && *e != '\t' && *e != '>')  // :w>>FILE
            e++;
        word.assign(s, e);
        arg = skip_blanks(e);
    }
    bool force = false;
    if (word != "!" && !substitution) {
        // "q!" becomes the word "q" with force set, so the tests below see only the plain name.
        size_t bang = word.find('!');
        if (bang != std::string::npos) {
            force = true;
            word.erase(bang);
        }
    }
    // Trailing blanks are dropped from file names and settings, but kept for a substitution, where
    // they may belong to the replacement, and for a shell command.
    std::string argument(arg);
    if (!substitution && word != "!")
        while (!argument.empty() && (argument.back() == ' ' || argument.back() == '\t'))
            argument.pop_back();
    const char *argp = argument.c_str();
    char *first = addresses ? vi_find_line(std::max(a1, 1L)) : vi_begin_line(vi->dot);
    char *last = addresses == 2 ? vi_end_line(vi_find_line(std::max(a2, 1L))) : vi_end_line(first);
    if (addresses == 2 && first > last) {
        char *t = vi_begin_line(last);
        last = vi_end_line(first);
        first = t;
    }
    if (word.empty()) {
        if (addresses)
            vi->dot = vi_first_nonblank(vi_find_line(std::max(addresses == 2 ? a2 : a1, 1L)));
        return;
    }
    if (substitution) {
        long l1 = addresses ? std::max(a1, 1L) : vi_line_number(vi->dot);
        long l2 = addresses == 2 ? std::max(a2, 1L) : l1;
        substitute(argp, std::min(l1, l2), std::max(l1, l2));
    } else if (word == "!") {
        shell_command(argp);
    } else if (word == "=") {
        vi_status_message("%ld", addresses ? a1 : vi_line_number(vi->dot));
    } else if (word_is(word, "delete")) {
        vi_yank_delete(first, last, true, true);
        if (vi->end == vi->text) {
            vi_insert_bytes(vi->text, "\n", 1);
            vi->empty_text = true;
        }
        if (vi->dot >= vi->end)
            vi->dot = vi_begin_line(vi->end - 1);
        vi->dot = vi_first_nonblank(vi->dot);
    } else if (word_is(word, "edit")) {
        if (refuse_unsaved(word.c_str(), force))
            return;
        const char *name = target_name(argp);
        if (!name)
            return;
        // The name may be the current or the alternate file's own string, and both can be freed
        // below, so ":e #" needs this copy.
        std::string keep(name);
        if (vi->current_file && strcmp(vi->current_file, keep.c_str()) != 0) {
            free(vi->alternate_file);
            vi->alternate_file = strdup_or_die(vi->current_file);
        }
        struct stat st;
        bool exists = stat(keep.c_str(), &st) == 0;
        long n = load_file(keep.c_str());
        // Both held pieces of the text that has just been replaced.
        for (int r : {vi_reg_unnamed, vi_reg_undo}) {
            free(vi->registers[r].data);
            vi->registers[r].data = nullptr;
            vi->registers[r].length = 0;
        }
        // After a failed load of an existing file the message already shown stays. An absent file
        // is reported as new, with 0 lines and 0 bytes.
        if (n >= 0 || !exists)
            vi_status_message("\"%s\"%s%s %ldL, %ldC", keep.c_str(), exists ? "" : " [New file]",
                              vi->readonly ? " [Readonly]" : "", exists ? total_lines() : 0L, n < 0 ? 0L : n);
    } else if (word_is(word, "file")) {
        if (addresses) {
            vi_status_message("No address allowed on this command");
            return;
        }
        if (*argp) {
            free(vi->current_file);
            vi->current_file = strdup_or_die(argp);
        }
        vi_file_status();
    } else if (word_is(word, "features")) {
        vi_place_cursor(vi->rows - 1, 0, false);
        vi_outs("\r\n");
        vi_cooked_mode();
        write_str_stdout(feature_list);
        vi_raw_mode();
        vi_hit_return();
    } else if (word_is(word, "list")) {
        list_lines(first, last);
    } else if (word_is(word, "quit") || word_is(word, "next") || word_is(word, "prev")) {
        if (word[0] == 'q' && force) {
            // applet_vi adds one after this and its loop ends, so ":q!" skips the files that are
            // left.
            vi->file_index = vi->file_count;
            vi->editing = 0;
            return;
        }
        if (refuse_unsaved(word.c_str(), force))
            return;
        // With three files and index 0 this is 2: ":q" is refused and ":n" allowed. At index 2 it
        // is 0 and the two change places.
        int remaining = vi->file_count - vi->file_index - 1;
        if (word[0] == 'q' && remaining > 0) {
            vi_status_message("%d more file(s) to edit", remaining);
            return;
        }
        if (word[0] == 'n' && remaining <= 0) {
            vi_status_message("No more files to edit");
            return;
        }
        if (word[0] == 'p') {
            if (vi->file_index <= 0) {
                vi_status_message("No previous files to edit");
                return;
            }
            // applet_vi adds one when edit_file returns: from index 2 this gives 0, then 1, the
            // file before.
            vi->file_index -= 2;
        }
        vi->editing = 0;
    } else if (word_is(word, "read")) {
        if (!*argp) {
            vi_status_message("No filename given");
            return;
        }
        // The file goes in after the last address given, or after the cursor's line; ":0r" puts it
        // before the first line.
        long after = addresses == 2 ? a2 : addresses ? a1 : vi_line_number(vi->dot);
        char *at = after <= 0 ? vi->text : vi_end_line(vi_find_line(after)) + 1;
        size_t dot_offset = static_cast<size_t>(vi->dot - vi->text);
        size_t at_offset = static_cast<size_t>(at - vi->text);
        size_t before = static_cast<size_t>(vi->end - vi->text);
        uint8_t readonly = vi->readonly;
        long n = insert_file(argp, at, false);
        vi->readonly = readonly;
        if (n < 0)
            return;
        // Measured from the text rather than taken from n, as a newline may have been added to the
        // file's last line.
        size_t added = static_cast<size_t>(vi->end - vi->text) - before;
        // The cursor stays on its character: it moves along when the insertion is at or before it.
        vi->dot = vi->text + dot_offset + (dot_offset >= at_offset ? added : 0);
        char *inserted = vi->text + at_offset;
        vi_status_message("\"%s\"%s %ldL, %ldC", argp, vi->readonly ? " [Readonly]" : "",
                          vi_count_lines(inserted, inserted + added), n);
    } else if (word_is(word, "rewind")) {
        if (refuse_unsaved(word.c_str(), force))
            return;
        // applet_vi adds one, which makes it the first file again.
        vi->file_index = -1;
        vi->editing = 0;
    } else if (word_is(word, "set")) {
        set_command(argp);
    } else if (word_is(word, "version")) {
        vi_status_message("Korvane vi (%s)", korvane_build_time);
    } else if (word_is(word, "write") || word == "wq" || word == "wQ" || word == "wn" || word == "wN" ||
               word == "x" || word == "X") {
        // The forms with a second command letter are compared whole, as they are not beginnings of
        // "write". "X" is passed on as "x", the only form write_command tests for.
        write_command(word == "X" ? "x" : word, argp, force, addresses > 0, first, last);
    } else if (word_is(word, "yank")) {
        vi_yank_delete(first, last, true, false);
        const vi_register &r = vi->registers[vi->register_index];
        vi_status_message("Yank %ld lines (%zu chars) into [%c]",
                          static_cast<long>(std::count(r.data, r.data + r.length, '\n')), r.length,
                          vi_register_letter(vi->register_index));
    } else {
        vi_status_message("'%s' is not implemented", word.c_str());
    }
    // Whatever the command did, the cursor ends up on a character of the text.
    if (vi->dot >= vi->end)
        vi->dot = vi->end - 1;
    if (vi->dot < vi->text)
        vi->dot = vi->text;
}

namespace {

// Runs the commands of EXINIT, then those of -c, line by line. Each text is freed and cleared
// afterwards, so they run for the first file only. A line that ends editing stops the rest.
void run_initial_commands()
{
    for (char *&text : vi->init_commands) {
        if (!text)
            continue;
        char *s = text;
        while (*s && vi->editing) {
            char *nl = strchr(s, '\n');
            std::string line = nl ? std::string(s, nl) : std::string(s);
            if (!line.empty())
                vi_ex_command(line.c_str());
            if (!nl)
                break;
            s = nl + 1;
        }
        free(text);
        text = nullptr;
    }
}

// Drops whatever was under way, replay, recording, count and register, and starts again in command
// mode at the top of the text. The flag is cleared here, or the key loop would come straight back.
void after_interrupt()
{
    vi_restore_tail();
    vi_got_interrupt = 0;
    free(vi->replay);
    vi->replay = nullptr;
    vi->recording = false;
    vi->dot = vi->screen_begin = vi->text;
    vi->mode = vi_mode_command;
    vi->count = 0;
    vi->register_index = vi_reg_unnamed;
    vi_redraw(true);
}

void edit_file(const char *name)
{
    vi->editing = 1;
    vi_raw_mode();
    // Defaults in case the terminal's size cannot be measured.
    vi->rows = 24;
    vi->columns = 80;
    vi_measure_screen(true);
    vi_new_screen();
    long loaded = load_file(name);
    (void)loaded;
    vi->register_index = vi_reg_unnamed;
    vi->last_find_char = 0;
    vi->cursor_row = vi->cursor_column = 0;
    vi_install_signals();
    vi->mode = vi_mode_command;
    vi->count = 0;
    // The first file finds 8 from applet_vi; later files keep what ":set tabstop" made of it.
    vi->tabstop = vi->tabstop ? vi->tabstop : 8;
    vi->offset = vi->old_offset = 0;
    free(vi->replay);
    vi->replay = nullptr;
    vi->recording = false;
    vi->record_length = 0;
    run_initial_commands();
    // A start-up command such as "x" may already have ended the session, and then nothing is
    // drawn.
    if (vi->editing)
        vi_redraw(true);
    int kept_record[vi_record_max];
    int kept_length = 0;
    unsigned long errors_before = 0, changes_before = 0;
    while (vi->editing) {
        // Asked before the key is fetched, since taking the last replayed key may end the replay.
        bool replayed = vi->replay != nullptr;
        int key = vi_get_key();
        if (key == vi_key_interrupt || vi_got_interrupt) {
            after_interrupt();
            continue;
        }
        char *line = vi_begin_line(vi->dot);
        if (line != vi->current_line_start) {
            // Saves the line whenever the cursor has come to another one, before the key can
            // change it.
            vi_save_to_register(line, vi_end_line(line), vi_reg_undo);
            vi->current_line_start = line;
        }
        if (vi->mode == vi_mode_command && !vi->recording && !replayed && key > 0 && key < 128 &&
            strchr(record_keys, key)) {
            // The previous recording is set aside together with both serials, so that a command
            // that fails without changing anything can be undone as the one "." repeats.
            memcpy(kept_record, vi->record, sizeof kept_record);
            kept_length = vi->record_length;
            errors_before = vi->error_serial;
            changes_before = vi->change_serial;
            vi->record_length = 0;
            // For "a3dd the record starts with the quote, 'a', '3' and 'd'. These prefixes were
            // typed before recording began, so they are put in by hand; a capital letter stands
            // for appending to the register.
            if (vi->register_index != vi_reg_unnamed && vi->register_index < 26) {
                // "x goes with the change: . puts or deletes with the same register
                vi->record[vi->record_length++] = '"';
                vi->record[vi->record_length++] = (vi->register_append ? 'A' : 'a') + vi->register_index;
            }
            if (vi->count > 0) {
                char digits[16];
                int n = snprintf(digits, sizeof digits, "%d", vi->count);
                for (int i = 0; i < n; i++)
                    vi->record[vi->record_length++] = digits[i];
            }
            vi->record[vi->record_length++] = key;
            vi->recording = true;
        }
        // 0 is a digit only once a count has begun; otherwise it is a command of its own.
        bool digit = (key >= '1' && key <= '9') || (key == '0' && vi->count > 0);
        // U's line: the cursor's line before a change that keeps the number of lines
        long line_before = vi_cursor_line();
        long lines_before = vi_total_lines();
        unsigned long serial_before = vi->change_serial;
        char *start = vi_begin_line(vi->dot);
        // The line is copied with its newline before the key acts, as the change may move or
        // overwrite the text.
        std::string content(start, vi_end_line(start) + 1);
        size_t column = static_cast<size_t>(vi->dot - start);
        bool typed_in_insert = vi->mode != vi_mode_command;
        // A key in command mode starts a new change, so the mark set by a line break typed in an
        // insert no longer applies.
        if (!typed_in_insert)
            vi->uline_broken = false;
        vi_normal_command(key);
        // as in vim, U is not for what ex commands change, nor for what an insert changes after a
        // line break typed in it
        if (vi->change_serial != serial_before && key != 'U' && !(key == ':' && vi->mode == vi_mode_command) &&
            !vi->uline_broken) {
            if (vi_total_lines() != lines_before && typed_in_insert) {
                vi->uline_broken = true;
                // Empty arguments forget the saved line: after lines have been split or joined its
                // number would name another one.
                vi_note_line_change(0, nullptr, 0, 0);
            } else if (vi_total_lines() != lines_before) {
                // Here a saved line that belongs to the cursor's present line is kept.
                if (vi->uline_number != vi_cursor_line())
                    vi_note_line_change(0, nullptr, 0, 0);
            } else if (vi->uline_number != line_before) {
                // Reached only when no line is saved for this number, so several changes to one
                // line keep its state from before the first. Starting from the cursor avoids a
                // walk through the text when it has not left the line.
                char *now = vi_cursor_line() == line_before ? vi_begin_line(vi->dot) : vi_find_line(line_before);
                char *now_end = vi_end_line(now);
                if (static_cast<size_t>(now_end + 1 - now) != content.size() || memcmp(now, content.data(), content.size()) != 0)
                    vi_note_line_change(line_before, content.data(), content.size(), column);
            }
        }
        if (vi_got_interrupt) {
            after_interrupt();
            continue;
        }
        // The command is over once command mode is back. Digits and the quote only lead in to
        // another key, so register and recording have to outlive them.
        if (vi->mode == vi_mode_command && !digit && key != '"') {
            // An error without any change: the serials tell this apart from a command that changed
            // something and then complained.
            if (vi->recording && vi->error_serial != errors_before && vi->change_serial == changes_before) {
                // a change that failed is not the one "." repeats
                memcpy(vi->record, kept_record, sizeof kept_record);
                vi->record_length = kept_length;
            }
            if (vi->recording)
                vi->recording = false;
            vi->register_index = vi_reg_unnamed;
            vi->register_append = false;
        }
        if (!vi->editing)
            break;
        // With more keys waiting, as after a paste, the drawing is put off until the last of them.
        if (!vi_keys_waiting()) {
            vi_refresh_screen(false);
            vi_show_status_line();
        }
    }
    // Clears the status line, so that what follows the editor starts on an empty row.
    if (vi->raw) {
        vi_place_cursor(vi->rows - 1, 0, false);
        vi_clear_to_eol();
    }
    vi_cooked_mode();
}

}  // namespace

int applet_vi(int argc, char **argv)
{
    vi = static_cast<vi_state *>(zalloc_or_die(sizeof(vi_state)));
    // patterns match characters: the text is taken as UTF-8 whatever the locale
    if (!setlocale(LC_CTYPE, "") || MB_CUR_MAX == 1)
        setlocale(LC_CTYPE, "C.UTF-8");
    // Zero would be a valid column, so the zeroed state needs -1 here.
    vi->wanted_column = -1;
    applet_state_ptr = vi;
    vi_alloc_output();
    vi->last_counted = -1;
    // A direction without a pattern: substitute reads this as no previous search.
    vi->last_search = strdup_or_die("/");
    vi->pid = getpid();
    vi->options = vi_opt_autoindent | vi_opt_showmatch | vi_opt_ignorecase;
    vi->tabstop = 8;
    const char *exinit = getenv("EXINIT");
    if (exinit && *exinit)
        vi->init_commands[0] = strndup_or_die(exinit, vi_line_max);
    int opt;
    while ((opt = getopt(argc, argv, "hCRHc:")) != -1) {
        switch (opt) {
        case 'R':
            vi->readonly |= vi_readonly_mode;
            break;
        case 'c': {
            // each -c runs in turn
            std::string all = vi->init_commands[1] ? std::string(vi->init_commands[1]) + "\n" : std::string();
            // Joined with newlines, so "-c a -c b" gives "a\nb", which run_initial_commands splits
            // again.
            all.append(optarg, strnlen(optarg, vi_line_max));
            free(vi->init_commands[1]);
            vi->init_commands[1] = strdup_or_die(all.c_str());
            break;
        }
        case 'H':
            write_str_stdout(feature_list);
            show_applet_usage_and_exit();
        default:
            show_applet_usage_and_exit();
        }
    }
    vi->files = argv + optind;
    vi->file_count = argc - optind;
    vi->file_index = 0;
    // The body runs at least once, so without file names an unnamed empty text is edited. The
    // index may have been moved by :prev, :rewind or :q! before it is raised here.
    do {
        edit_file(vi->file_count ? vi->files[vi->file_index] : nullptr);
        vi->file_index++;
    } while (vi->file_index < vi->file_count);
    fatal_cleanup_hook = nullptr;
    return 0;
}
