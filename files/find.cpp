// find: walks trees and evaluates an expression of primaries for every entry.
//
// The expression is a chain of groups (alternatives joined by -o), each a chain of actions
// that must all hold. Every node lives in the pools of find_state, so the parser's frames own
// nothing that a fatal error's jump would have to release.
#include "files/find.h"

#include "framework/applet.h"
#include "support/accounts.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "support/numbers.h"
#include "support/process.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <fnmatch.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

// Turns the command line into a linked expression once, then runs it against the entries that a
// tree walk reports. The entry point splits the words into paths and expression, lets the parser
// build the nodes and set walk options as a side effect, and only then starts the walk, whose
// callbacks evaluate the expression and decide about descending. Tests get no state argument, so
// parser, tests and callbacks share one file-level pointer, which must be set before they run. A
// failed deletion does not end the walk; it is remembered in the state and changes the exit status
// at the end.
struct find_action;
using find_test = int (*)(find_action *action, const char *path, struct stat *st);

// Bits that a test can combine: -prune returns both, 3. find_true has to stay 1, because tests
// such as test_name return the 0 or 1 of a comparison directly.
enum : int { find_true = 1, find_no_descend = 2 };

// One alternative. A group whose first is null holds for every entry, since no action in it can
// fail.
struct find_group {
    find_action *first;
    find_group *next;
};

struct find_action {
    find_test test;
    find_action *next;
    // Set by "!" or "-not"; the evaluator applies it, so the tests themselves know nothing of
    // negation.
    bool invert;
    char sign;             // '+', '-' or 0
    const char *text;      // pattern, or the -exec words
    int flags;             // fnmatch flags; for -exec the number of words
    // The meaning depends on the test: permission bits, an S_IF* type, an id, an inode, a link
    // count, a size in bytes, or a count of days or minutes.
    uint64_t number;
    struct timespec time;
    regex_t *regex;
    find_group *nested;
    char **words;
    bool plus;             // -exec ... +
};

struct find_state {
    int min_depth = 0;
    int max_depth = INT_MAX;
    // Cleared by the parser as soon as -print, -print0, -delete or -exec appears anywhere, even
    // inside parentheses. While it is set, find_visit prints each entry for which the whole
    // expression holds.
    bool need_print = true;
    bool xdev = false;
    bool needs_stat = false;   // some primary looks past the file type
    int walk_flags = walk_recurse;
    time_t now = 0;
    bool failed = false;   // a -delete or an -exec ... + that went wrong
    // The devices of the starting paths, filled only for -xdev.
    std::vector<dev_t> devices;
    find_group *expression = nullptr;
    // Nodes point at each other and at regexes, so these pools are deques: push_back leaves the
    // addresses of existing elements valid, where a growing vector would move them.
    std::deque<find_action> actions;
    std::deque<find_group> groups;
    std::deque<regex_t> regexes;
    size_t compiled = 0;   // regexes that regcomp filled (a failed one is not freed)
};

namespace {

find_state *state;

// ---- tests ----

int test_true(find_action *, const char *, struct stat *)
{
    return find_true;
}

// Returns at the first group that holds; later alternatives are not run, nor are the actions after
// one that fails, which matters for actions with effects such as -delete. The no-descend bit is
// kept from every action that ran, even in a group that failed: in "-prune -name x -o -print" an
// entry not named x is printed and still not descended into. No expression at all counts as true.
int find_evaluate(find_group *group, const char *path, struct stat *st)
{
    int result = 0;
    if (!group)
        return find_true;
    for (; group; group = group->next) {
        result &= ~find_true;
        bool all = true;
        for (find_action *a = group->first; a; a = a->next) {
            int r = a->test(a, path, st);
            result |= r & find_no_descend;
            // The left side is 1 when the test failed. It differs from invert exactly when the
            // action does not hold: a failed plain test, or a successful negated one.
            if (!(r & find_true) != a->invert) {
                all = false;
                break;
            }
        }
        if (all)
            return result | find_true;
    }
    return result;
}

int test_nested(find_action *a, const char *path, struct stat *st)
{
    return find_evaluate(a->nested, path, st);
}

// Names on a terminal never drive it (controls show as '?'); a pipe gets the exact bytes.
void print_found(const char *path)
{
    // The answer of isatty is kept, so the system is asked once and not for each name.
    static int terminal = -1;
    if (terminal < 0)
        terminal = isatty(1);
    puts(terminal ? terminal_safe_copy(path) : path);
}

int test_print(find_action *, const char *path, struct stat *)
{
    print_found(path);
    return find_true;
}

int test_print0(find_action *, const char *path, struct stat *)
{
    // %c with 0 writes the terminating NUL byte, which a "%s" format can't carry. The name goes
    // out unchanged, on a terminal too.
    printf("%s%c", path, 0);
    return find_true;
}

int test_prune(find_action *, const char *, struct stat *)
{
    return find_true | find_no_descend;
}

// Holds even when the removal fails, so the actions after it still run; the failure survives only
// in state->failed. Only the file type is read from st, which is why the table does not ask for a
// full stat.
int test_delete(find_action *, const char *path, struct stat *st)
{
    if ((S_ISDIR(st->st_mode) ? rmdir(path) : unlink(path)) != 0) {
        report_errno_for(path);
        state->failed = true;
    }
    return find_true;
}

// The last component, with the trailing slash of a path that has one.
const char *last_component(const char *path)
{
    size_t len = strlen(path);
    size_t end = len;
    while (end > 0 && path[end - 1] == '/')
        end--;
    // The search stops before the trailing slashes: "/a/b/" gives "b/". For "/" there is nothing
    // left to search, so the whole path is returned.
    const char *slash = static_cast<const char *>(memrchr(path, '/', end));
    return slash && slash[1] ? slash + 1 : path;
}

int test_name(find_action *a, const char *path, struct stat *)
{
    return fnmatch(a->text, last_component(path), a->flags) == 0;
}

int test_path(find_action *a, const char *path, struct stat *)
{
    return fnmatch(a->text, path, a->flags) == 0;
}

// The pattern has to cover the whole path, not just a part: the match must begin at 0 and end at
// the terminator. For "./ab" the pattern "ab" fails and ".*ab" holds.
int test_regex(find_action *a, const char *path, struct stat *)
{
    regmatch_t m;
    return regexec(a->regex, path, 1, &m, 0) == 0 && m.rm_so == 0 && path[m.rm_eo] == '\0';
}

int test_type(find_action *a, const char *, struct stat *st)
{
    return (st->st_mode & S_IFMT) == a->number;
}

// With '+' one common bit is enough, with '-' all wanted bits must be set, and without a sign the
// bits must be equal. For mode 0644, "-600" holds, while "+111" and "600" do not.
int test_perm(find_action *a, const char *, struct stat *st)
{
    mode_t bits = st->st_mode & 07777, want = static_cast<mode_t>(a->number);
    if (a->sign == '+')
        return (bits & want) != 0;
    if (a->sign == '-')
        return (bits & want) == want;
    return bits == want;
}

bool compare_signed(char sign, uint64_t value, uint64_t wanted)
{
    return sign == '+' ? value > wanted : sign == '-' ? value < wanted : value == wanted;
}

int test_age(find_action *a, const char *, struct stat *st)
{
    // number is the count N, flags the unit in seconds (86400 or 60)
    int64_t age = int64_t(state->now) - int64_t(st->st_mtime);
    // N covers one whole unit: "-mtime 1" gives low 86400 and high 172799, so "+1" needs an age of
    // at least 172800 seconds and "-1" one below 86400. A file dated in the future has a negative
    // age, which "-1" accepts too. The cast comes first so that the product is computed in 64
    // bits.
    int64_t low = int64_t(a->number) * a->flags, high = low + a->flags - 1;
    if (a->sign == '+')
        return age > high;
    if (a->sign == '-')
        return age < low;
    return low <= age && age <= high;
}

// Strictly newer: equal seconds are decided by the nanoseconds, and an identical time does not
// hold.
int test_newer(find_action *a, const char *, struct stat *st)
{
    return a->time.tv_sec < st->st_mtim.tv_sec ||
           (a->time.tv_sec == st->st_mtim.tv_sec && a->time.tv_nsec < st->st_mtim.tv_nsec);
}

int test_inum(find_action *a, const char *, struct stat *st)
{
    return uint64_t(st->st_ino) == a->number;
}

int test_user(find_action *a, const char *, struct stat *st)
{
    return uint64_t(st->st_uid) == a->number;
}

int test_group(find_action *a, const char *, struct stat *st)
{
    return uint64_t(st->st_gid) == a->number;
}

// Compares exact bytes without rounding to the unit, so "-size 1k" holds only for a size of 1024.
int test_size(find_action *a, const char *, struct stat *st)
{
    return compare_signed(a->sign, uint64_t(st->st_size), a->number);
}

int test_links(find_action *a, const char *, struct stat *st)
{
    return compare_signed(a->sign, uint64_t(st->st_nlink), a->number);
}

// Every "{}" inside a word becomes the path.
std::string substitute_braces(const char *word, const char *path)
{
    std::string out;
    for (const char *p = word; *p; p++) {
        if (p[0] == '{' && p[1] == '}') {
            // The inserted path is not scanned again, so braces in a file name stay as they are.
            out += path;
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

// Runs the command once for each path, in the '+' form as well; there a nonzero status also sets
// state->failed. The action holds only when the status is 0.
int test_exec(find_action *a, const char *path, struct stat *)
{
    std::vector<std::string> texts;
    texts.reserve(a->flags);
    for (int i = 0; i < a->flags; i++)
        texts.push_back(substitute_braces(a->words[i], path));
    std::vector<char *> argv;
    // argv points into the strings, so texts must be complete before this loop and has to live
    // until the command has ended. A string added later could move the others.
    for (auto &t : texts)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    // The vfork child shares errno: a failed exec leaves its reason here.
    errno = 0;
    int status = run_and_wait(argv.data());
    // A command may itself exit with 111; only together with a nonzero errno does it mean that the
    // exec failed. That case is reported and turned into -1.
    if (status == 111 && errno != 0) {
        report_errno_for(argv[0]);
        status = -1;
    }
    if (status != 0 && a->plus)
        state->failed = true;
    return status == 0;
}

// ---- parsing ----

[[noreturn]] void requires_argument(const char *primary)
{
    fatal_error("%s requires an argument", primary);
}

// A number with an optional leading + or -.
const char *take_sign(const char *text, char *sign)
{
    *sign = (*text == '+' || *text == '-') ? *text : 0;
    return *sign ? text + 1 : text;
}

// A bare number counts blocks of 512 bytes, recognized by its last character being a digit: "3"
// gives 1536, while "3k" has already been scaled to 3072 by the suffix table.
uint64_t parse_size(const char *text)
{
    static const suffix_multiplier units[] = {{"c", 1}, {"w", 2}, {"b", 512}, {"k", 1024}, {"", 0}};
    uint64_t n = parse_uint64_dec_suffix(text, units);
    size_t len = strlen(text);
    if (len && text[len - 1] >= '0' && text[len - 1] <= '9') {
        uint64_t bytes;
        // No file is that large; the comparison stays right.
        return __builtin_mul_overflow(n, uint64_t(512), &bytes) ? UINT64_MAX : bytes;
    }
    return n;
}

struct primary_info {
    const char *name;
    find_test test;
    bool argument;
    bool needs_stat;   // more than the file type
};

// Primaries with test_true do their work during parsing and then simply hold for each entry. The
// last column must be true for a test that reads more of the stat than the type bits, or
// applet_find may ask the walk for types only.
const primary_info primaries[] = {
    {"-follow", test_true, false, false},   {"-xdev", test_true, false, false},
    {"-depth", test_true, false, false},    {"-print", test_print, false, false},
    {"-print0", test_print0, false, false}, {"-prune", test_prune, false, false},
    {"-delete", test_delete, false, false}, {"-exec", test_exec, false, false},
    {"-name", test_name, true, false},      {"-iname", test_name, true, false},
    {"-path", test_path, true, false},      {"-wholename", test_path, true, false},
    {"-ipath", test_path, true, false},     {"-regex", test_regex, true, false},
    {"-type", test_type, true, false},      {"-perm", test_perm, true, true},
    {"-mtime", test_age, true, true},       {"-mmin", test_age, true, true},
    {"-newer", test_newer, true, true},     {"-inum", test_inum, true, true},
    {"-user", test_user, true, true},       {"-group", test_group, true, true},
    {"-size", test_size, true, true},       {"-links", test_links, true, true},
    {"-mindepth", test_true, true, false},  {"-maxdepth", test_true, true, false},
};

// Fills the primary's data from its argument.
void parse_argument(find_action *a, const char *name, const char *arg)
{
    if (!strcmp(name, "-iname") || !strcmp(name, "-ipath")) {
        a->text = arg;
        a->flags = FNM_CASEFOLD;
    } else if (!strcmp(name, "-name") || !strcmp(name, "-path") || !strcmp(name, "-wholename")) {
        a->text = arg;
    } else if (!strcmp(name, "-regex")) {
        // The slot is added before compiling, but counted only after regcomp_or_die returns. If
        // compiling ends in a fatal error, the count still covers just the filled slots, which are
        // the ones regfree may touch.
        state->regexes.emplace_back();
        a->regex = &state->regexes.back();
        regcomp_or_die(a->regex, arg, 0);
        state->compiled++;
    } else if (!strcmp(name, "-type")) {
        static const char letters[] = "bcdflps";
        static const mode_t types[] = {S_IFBLK, S_IFCHR, S_IFDIR, S_IFREG, S_IFLNK, S_IFIFO, S_IFSOCK};
        // The argument must be exactly one letter. The check of arg[0] matters because strchr
        // would find the terminator for an empty argument and give an index past types. Both
        // arrays must keep the same order.
        const char *hit = arg[0] && !arg[1] ? strchr(letters, arg[0]) : nullptr;
        if (!hit)
            fatal_error("invalid argument '%s' to '%s'", arg, name);
        a->number = types[hit - letters];
    } else if (!strcmp(name, "-perm")) {
        mode_t mode = 0;
        const char *text = take_sign(arg, &a->sign);
        if (!parse_mode_spec(text, &mode))
            fatal_error("invalid mode '%s'", arg);
        a->number = mode;
    } else if (!strcmp(name, "-mtime") || !strcmp(name, "-mmin")) {
        a->number = parse_uint_dec(take_sign(arg, &a->sign));
        // The third character tells the two names apart: 't' in "-mtime", 'm' in "-mmin".
        a->flags = name[2] == 't' ? 86400 : 60;
    } else if (!strcmp(name, "-newer")) {
        // The reference time is read once here, so changes to that file during the walk have no
        // effect. stat follows a symbolic link to its target.
        struct stat st;
        if (stat(arg, &st) != 0)
            fatal_error_with_errno("can't stat '%s'", arg);
        a->time = st.st_mtim;
    } else if (!strcmp(name, "-inum")) {
        a->number = parse_uint64_dec(arg);
    } else if (!strcmp(name, "-user")) {
        a->number = number_or_lookup(arg, user_to_uid_or_die);
    } else if (!strcmp(name, "-group")) {
        a->number = number_or_lookup(arg, group_to_gid_or_die);
    } else if (!strcmp(name, "-size")) {
        a->number = parse_size(take_sign(arg, &a->sign));
    } else if (!strcmp(name, "-links")) {
        a->number = parse_uint_dec(take_sign(arg, &a->sign));
    } else if (!strcmp(name, "-mindepth")) {
        state->min_depth = parse_int_dec_range(arg, 0, INT_MAX);
    } else if (!strcmp(name, "-maxdepth")) {
        state->max_depth = parse_int_dec_range(arg, 0, INT_MAX);
    }
}

// The ")" that closes the "(" at words[0], or nullptr.
char **matching_paren(char **words, char **end)
{
    int nesting = 0;
    for (char **w = words; w < end; w++) {
        if (!strcmp(*w, "("))
            nesting++;
        else if (!strcmp(*w, ")") && --nesting == 0)
            return w;
    }
    return nullptr;
}

// Each "(" is a frame of the parser and of the evaluation.
constexpr int find_nesting_limit = 256;

// Parses words up to end; the result is the first group.
find_group *parse_expression(char **words, char **end, int nesting)
{
    // There is always at least one group, so an empty range such as "( )" yields a group that
    // holds. The nodes keep pointers into the argument words, which must outlive the expression.
    state->groups.push_back({nullptr, nullptr});
    find_group *first = &state->groups.back(), *group = first;
    find_action **tail = &group->first;
    bool invert = false;
    while (words < end) {
        const char *word = *words++;
        if (!strcmp(word, "-a") || !strcmp(word, "-and"))
            continue;
        // Toggles, so "! !" cancels out. The flag is consumed by the next action, which can be a
        // whole parenthesis.
        if (!strcmp(word, "!") || !strcmp(word, "-not")) {
            invert = !invert;
            continue;
        }
        if (!strcmp(word, "-o") || !strcmp(word, "-or")) {
            state->groups.push_back({nullptr, nullptr});
            group->next = &state->groups.back();
            group = group->next;
            tail = &group->first;
            continue;
        }
        state->actions.push_back({});
        find_action *a = &state->actions.back();
        a->invert = invert;
        invert = false;
        *tail = a;
        tail = &a->next;
        if (!strcmp(word, "(")) {
            // words has already moved past the "(", hence the -1. The recursive call gets only the
            // words before the matching ")", so it never sees that one; a ")" without a partner
            // ends up as an unrecognized word.
            char **close = matching_paren(words - 1, end);
            if (!close)
                fatal_error("unpaired '('");
            if (nesting == find_nesting_limit)
                fatal_error("'(' nested deeper than %d", find_nesting_limit);
            a->test = test_nested;
            a->nested = parse_expression(words, close, nesting + 1);
            words = close + 1;
            continue;
        }
        const primary_info *p = nullptr;
        for (const auto &info : primaries)
            if (!strcmp(word, info.name))
                p = &info;
        if (!p) {
            report_error("unrecognized: %s", word);
            show_applet_usage_and_exit();
        }
        a->test = p->test;
        state->needs_stat |= p->needs_stat;
        if (p->test == test_print || p->test == test_print0 || p->test == test_delete ||
            p->test == test_exec)
            state->need_print = false;
        // rmdir removes only empty directories, so -delete asks for the same order as -depth, with
        // a directory handled after its contents.
        if (p->test == test_delete || !strcmp(word, "-depth"))
            state->walk_flags |= walk_dir_after;
        if (!strcmp(word, "-follow"))
            state->walk_flags |= walk_follow | walk_dangling;
        if (!strcmp(word, "-xdev"))
            state->xdev = true;
        if (p->test == test_exec) {
            char **w = words;
            while (w < end && strcmp(*w, ";") && strcmp(*w, "+"))
                w++;
            // Either no terminator was found or no command stands before it. Past this check w
            // points at ";" or "+", so reading **w is valid and at least one word exists for
            // argv[0].
            if (w == end || w == words)
                requires_argument(word);
            a->words = words;
            a->flags = int(w - words);
            a->plus = **w == '+';
            words = w + 1;
            continue;
        }
        if (p->argument) {
            if (words == end)
                requires_argument(word);
            parse_argument(a, word, *words++);
        }
    }
    return first;
}

// ---- the walk ----

bool may_descend(struct stat *st, int depth)
{
    // Entries inside would have depth + 1, beyond the limit. With "-maxdepth 1" the starting
    // directory at depth 0 is opened, but a directory at depth 1 is only visited.
    if (depth >= state->max_depth)
        return false;
    if (state->xdev) {
        // The device of any starting path is accepted, not just that of the path being walked.
        for (dev_t d : state->devices)
            if (d == st->st_dev)
                return true;
        return false;
    }
    return true;
}

int find_visit(const char *path, struct stat *st, void *, int depth)
{
    // Entries above the minimum are not evaluated at all, so no -prune, -delete or -exec acts on
    // them, but the walk continues below them.
    if (depth < state->min_depth)
        return 1;
    if (depth > state->max_depth)
        return 2;
    int r = find_evaluate(state->expression, path, st);
    if ((r & find_true) && state->need_print)
        print_found(path);
    // Passes the no-descend bit to the walker as 2. The result is never 0: an expression that does
    // not hold is no error, and a failed action is reported through state->failed.
    return (r & find_no_descend) ? 2 : 1;
}

int find_descend(const char *, struct stat *st, void *, int depth)
{
    return may_descend(st, depth);
}

// The first such word ends the list of paths, so a path beginning with '-' has to be written like
// "./-x".
bool is_expression_start(const char *word)
{
    return word[0] == '-' || !strcmp(word, "!") || !strcmp(word, "(");
}

} // namespace

// Also makes st the current state, so it has to run before the walk, and st must live until the
// walk is over. With no words the expression stays null, which holds for every entry.
void find_parse_expression(find_state *st, char **words, char **end)
{
    state = st;
    st->expression = words == end ? nullptr : parse_expression(words, end, 0);
}

find_state *find_state_new()
{
    return new find_state;
}

void find_state_free(find_state *st)
{
    // Compiled patterns fill the pool from the front, so the first compiled slots are the ones to
    // release. The file-level pointer is not reset: no test may run after this until another state
    // is parsed.
    for (size_t i = 0; i < st->compiled; i++)
        regfree(&st->regexes[i]);
    delete st;
}

int applet_find(int, char **argv)
{
    find_state *st = find_state_new();
    // Taken once, so all ages are measured against the same moment however long the walk lasts.
    st->now = time(nullptr);
    char **paths = argv + 1;
    char **first_word = paths;
    while (*first_word && !is_expression_start(*first_word))
        first_word++;
    char **end = first_word;
    while (*end)
        end++;
    find_parse_expression(st, first_word, end);
    // Most searches look at names and types only: the directory listing gives those.
    if (!st->needs_stat)
        st->walk_flags |= walk_type_only;
    static const char *dot[] = {".", nullptr};
    char **list = first_word == paths ? const_cast<char **>(dot) : paths;
    char **list_end = first_word == paths ? list + 1 : first_word;
    if (st->xdev) {
        // All devices are collected before the first walk, since may_descend checks against the
        // full list. A path that stat can't read adds no device here.
        for (char **p = list; p < list_end; p++) {
            struct stat s;
            if (stat(*p, &s) == 0)
                st->devices.push_back(s.st_dev);
        }
    }
    int status = 0;
    // A path whose walk fails sets the status, and the remaining paths are still walked.
    for (char **p = list; p < list_end; p++)
        if (!walk_tree_pruned(*p, st->walk_flags, find_visit, find_visit, find_descend, nullptr, 0))
            status = 1;
    if (st->failed)
        status = 1;
    find_state_free(st);
    return status;
}
