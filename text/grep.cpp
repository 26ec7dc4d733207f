// grep, egrep and fgrep.
//
// Files are read in large blocks and searched block-wise: each pattern's prefilter (the fixed
// string, or strings one of which every match of the regular expression contains, or else a
// small set of bytes it needs) is looked for in the whole block, and the regular expression
// runs only on the lines that hold such a hit.
#include "text/grep.h"
#include "framework/applet.h"
#include "support/bytematch.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "support/io.h"
#include "support/options.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

unsigned char fold_ascii(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

bool is_word_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Reads a regular expression for a set of strings of which every match holds at least one.
struct literal_parser {
    struct result {
        bool known = false;
        std::vector<std::string> items;
    };
    const char *p = nullptr;
    bool extended = false;
    bool failed = false;
    int depth = 0;
    bool top_alternation = false;
    // The smallest bracket expression every match needs at the top level, when no string is known.
    std::bitset<256> bytes;
    size_t byte_count = 257;

    static size_t shortest(const result &r)
    {
        size_t n = SIZE_MAX;
        for (const std::string &item : r.items)
            n = std::min(n, item.size());
        return r.known ? n : 0;
    }
    // Longer strings find fewer candidate lines; fewer strings mean fewer searches.
    static void keep_better(result &best, result &candidate)
    {
        if (!candidate.known || candidate.items.size() > 8)
            return;
        size_t a = shortest(candidate), b = shortest(best);
        if (a > b || (a == b && a > 0 && candidate.items.size() < best.items.size()))
            best = std::move(candidate);
    }
    bool at_alternation() const
    {
        return extended ? *p == '|' : p[0] == '\\' && p[1] == '|';
    }
    bool at_group_open() const
    {
        return extended ? *p == '(' : p[0] == '\\' && p[1] == '(';
    }
    bool at_group_close() const
    {
        return extended ? *p == ')' : p[0] == '\\' && p[1] == ')';
    }
    static bool in_class(const std::string &name, int c)
    {
        static const char names[] = "alpha\0digit\0alnum\0upper\0lower\0space\0blank\0punct\0print\0graph\0cntrl\0xdigit\0";
        static int (*const tests[])(int) = {isalpha, isdigit, isalnum, isupper, islower, isspace,
                                            isblank, ispunct, isprint, isgraph, iscntrl, isxdigit};
        int i = index_in_string_list(names, name.c_str());
        return i >= 0 && tests[i](c);
    }
    // p at '['; the bytes it matches go to set, exact false when they are not known.
    bool parse_bracket(std::bitset<256> &set, bool &exact)
    {
        p++;
        bool negated = *p == '^';
        if (negated)
            p++;
        exact = true;
        for (bool first = true; first || *p != ']'; first = false) {
            if (!*p)
                return false;
            if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
                char kind = p[1];
                const char *name = p + 2;
                p += 2;
                while (*p && !(p[0] == kind && p[1] == ']'))
                    p++;
                if (!*p)
                    return false;
                if (kind == ':') {
                    std::string n(name, static_cast<size_t>(p - name));
                    for (int c = 0; c < 256; c++)
                        if (in_class(n, c))
                            set.set(static_cast<size_t>(c));
                } else {
                    exact = false;
                }
                p += 2;
                continue;
            }
            unsigned char low = static_cast<unsigned char>(*p++);
            if (p[0] == '-' && p[1] && p[1] != ']') {
                if (p[1] == '[') {
                    exact = false;
                    p++;
                    continue;
                }
                unsigned char high = static_cast<unsigned char>(p[1]);
                p += 2;
                if (low > high)
                    exact = false;
                for (unsigned c = low; c <= high; c++)
                    set.set(c);
            } else {
                set.set(low);
            }
        }
        p++;
        if (negated)
            set.flip();
        return true;
    }
    // p after the opening brace: 1 when the count is at least one, else 0.
    int interval()
    {
        int low = 0;
        bool digits = false;
        for (; *p >= '0' && *p <= '9'; p++) {
            digits = true;
            low = std::min(low * 10 + (*p - '0'), 1000);
        }
        if (*p == ',')
            for (p++; *p >= '0' && *p <= '9'; p++) {
            }
        if (extended ? *p != '}' : !(p[0] == '\\' && p[1] == '}')) {
            failed = true;
            return 0;
        }
        p += extended ? 1 : 2;
        return digits && low >= 1 ? 1 : 0;
    }
    // The repetition after an atom, consumed: -1 none, 0 it may be absent, 1 at least once.
    int quantifier()
    {
        int result = -1;
        for (;;) {
            int q;
            if (*p == '*') {
                p++;
                q = 0;
            } else if (extended && (*p == '+' || *p == '?')) {
                q = *p++ == '+';
            } else if (!extended && p[0] == '\\' && (p[1] == '+' || p[1] == '?')) {
                q = p[1] == '+';
                p += 2;
            } else if (extended ? *p == '{' : p[0] == '\\' && p[1] == '{') {
                p += extended ? 1 : 2;
                q = interval();
                if (failed)
                    return 0;
            } else {
                return result;
            }
            result = result < 0 ? q : std::min(result, q);
        }
    }
    result sequence()
    {
        result best;
        std::string run;
        auto finish = [&]() {
            if (!run.empty()) {
                result r{true, {run}};
                keep_better(best, r);
                run.clear();
            }
        };
        auto ordinary = [&](char c) {
            int q = quantifier();
            if (q != 0)
                run += c;
            if (q != -1)
                finish();
        };
        while (*p && !failed && !at_alternation() && !at_group_close()) {
            char c = *p;
            if (at_group_open()) {
                finish();
                p += extended ? 1 : 2;
                depth++;
                result inner = alternation();
                depth--;
                if (failed || !at_group_close()) {
                    failed = true;
                    break;
                }
                p += extended ? 1 : 2;
                if (quantifier() != 0)
                    keep_better(best, inner);
            } else if (c == '[') {
                finish();
                std::bitset<256> set;
                bool exact;
                if (!parse_bracket(set, exact)) {
                    failed = true;
                } else if (quantifier() != 0 && exact && depth == 0 && set.count() < byte_count) {
                    bytes = set;
                    byte_count = set.count();
                }
            } else if (c == '\\') {
                char n = p[1];
                if (!n || (!extended && strchr("{}+?", n))) {
                    failed = true;
                    break;
                }
                p += 2;
                if ((n >= '0' && n <= '9') || (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') ||
                    strchr("<>`'", n)) {
                    finish();
                    quantifier();
                } else {
                    ordinary(n);
                }
            } else if (c == '.' || c == '^' || c == '$' || (!extended && c == '*') || (extended && c == '}')) {
                p++;
                finish();
                quantifier();
            } else if (extended && strchr("*+?{", c)) {
                failed = true;
            } else {
                p++;
                ordinary(c);
            }
        }
        finish();
        return best;
    }
    result alternation()
    {
        result all = sequence();
        bool known = all.known;
        while (!failed && at_alternation()) {
            if (depth == 0)
                top_alternation = true;
            p += extended ? 1 : 2;
            result next = sequence();
            known = known && next.known;
            all.items.insert(all.items.end(), next.items.begin(), next.items.end());
        }
        if (!known)
            return result();
        return all;
    }
};

} // namespace

grep_required grep_required_text(const char *pattern, bool extended)
{
    literal_parser parser;
    parser.p = pattern;
    parser.extended = extended;
    literal_parser::result r = parser.alternation();
    grep_required out;
    if (parser.failed || *parser.p)
        return out;
    if (r.known && r.items.size() <= 8)
        out.literals = r.items;
    if (!parser.top_alternation && parser.byte_count <= 256) {
        out.has_bytes = true;
        out.bytes = parser.bytes;
    }
    return out;
}

const char *grep_search_folded(const char *begin, const char *end, const std::string &needle)
{
    size_t m = needle.size();
    if (m == 0)
        return begin;
    if (static_cast<size_t>(end - begin) < m)
        return nullptr;
    const char *last = end - m;  // last possible start
    auto verify = [&needle, m](const char *at) {
        size_t i = 1;
        while (i < m && fold_ascii(static_cast<unsigned char>(at[i])) == static_cast<unsigned char>(needle[i]))
            i++;
        return i == m;
    };
#ifdef __SSE2__
    if (m >= 2) {
        // The first two bytes compared 16 starts at a time; a letter's case bit is masked off.
        auto case_bit = [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? 0x20 : 0); };
        const __m128i want0 = _mm_set1_epi8(needle[0]), want1 = _mm_set1_epi8(needle[1]);
        const __m128i bit0 = _mm_set1_epi8(case_bit(static_cast<unsigned char>(needle[0])));
        const __m128i bit1 = _mm_set1_epi8(case_bit(static_cast<unsigned char>(needle[1])));
        const char *p = begin;
        for (; p + 16 <= last + 1 && p + 17 <= end; p += 16) {
            __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), bit0);
            __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1)), bit1);
            unsigned mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, want0), _mm_cmpeq_epi8(b, want1))));
            while (mask) {
                const char *at = p + __builtin_ctz(mask);
                if (verify(at))
                    return at;
                mask &= mask - 1;
            }
        }
        begin = p;
        if (begin > last)
            return nullptr;
    }
#endif
    auto find = [last](unsigned char c, const char *from) -> const char * {
        return from <= last ? static_cast<const char *>(memchr(from, c, static_cast<size_t>(last - from) + 1))
                            : nullptr;
    };
    unsigned char lower = static_cast<unsigned char>(needle[0]);
    unsigned char upper = lower >= 'a' && lower <= 'z' ? lower - 32 : lower;
    // Each case of the first byte keeps its own next position.
    const char *next_lower = find(lower, begin);
    const char *next_upper = lower == upper ? nullptr : find(upper, begin);
    for (;;) {
        const char *hit = next_lower;
        if (!hit || (next_upper && next_upper < hit))
            hit = next_upper;
        if (!hit)
            return nullptr;
        if (verify(hit))
            return hit;
        if (next_lower == hit)
            next_lower = find(lower, hit + 1);
        if (next_upper == hit)
            next_upper = find(upper, hit + 1);
    }
}

namespace {

enum grep_flag : uint32_t {
    opt_l = 1u << 0, opt_n = 1u << 1, opt_q = 1u << 2, opt_v = 1u << 3, opt_s = 1u << 4,
    opt_c = 1u << 5, opt_F = 1u << 6, opt_i = 1u << 7, opt_H = 1u << 8, opt_h = 1u << 9,
    opt_e = 1u << 10, opt_f = 1u << 11, opt_L = 1u << 12, opt_o = 1u << 13, opt_r = 1u << 14,
    opt_m = 1u << 15, opt_w = 1u << 16, opt_x = 1u << 17, opt_A = 1u << 18, opt_B = 1u << 19,
    opt_C = 1u << 20, opt_E = 1u << 21,
};

struct grep_pattern {
    std::string text;
    regex_t regex;
    byte_matcher *matcher = nullptr;  // decides a line without regexec, when the expression allows
    bool is_regex;
    bool match_all;      // the empty pattern without -w/-x: every line
    std::string literal;   // the fixed string, lower-case under -i
    bool literal_exact;    // a hit of the fixed string inside a line is a match
    // Strings of which every match holds one, searched in the block, with their next hits.
    std::vector<std::string> prefilter;
    std::vector<const char *> hits;
    // Else a set of bytes of which every match holds one.
    bool byte_filter = false;
    bool byte_table[256] = {};
    std::string few_bytes;  // the set when it has one member
    const char *next_hit;  // the first of hits; NULL: not searched in this block
};

struct before_line {
    long long number;
    std::string text;
};

struct grep_state {
    uint32_t flags;
    bool invert, print_names, error, printed_any, ignore_case, context;
    bool fixed;
    int after, before, max_count;
    std::vector<grep_pattern> patterns;
    // The -B ring: grows as lines arrive, up to `before` entries.
    std::vector<before_line> ring;
    size_t ring_start;
    long long last_printed;
    const char *file_name;
    // Per file.
    long long line_number, count;
    int after_left;
    bool selected, stop;
    bool count_lines;  // line numbers are needed while skipping
    bool any_selected;
};

// Never destroyed: the compiled expressions stay reachable up to the exit.
grep_state &g = *new grep_state();

const char *block_end;  // end of the block being searched

const char *search_literal(const std::string &needle, const char *from)
{
    const char *hit;
    if (g.ignore_case)
        hit = grep_search_folded(from, block_end, needle);
    else
        hit = find_bytes(from, static_cast<size_t>(block_end - from), needle.data(), needle.size());
    return hit ? hit : block_end;
}

const char *search_bytes(const grep_pattern &pat, const char *from)
{
    if (pat.few_bytes.size() == 1) {
        const void *hit = memchr(from, pat.few_bytes[0], static_cast<size_t>(block_end - from));
        return hit ? static_cast<const char *>(hit) : block_end;
    }
    for (const char *q = from; q < block_end; q++)
        if (pat.byte_table[static_cast<unsigned char>(*q)])
            return q;
    return block_end;
}

bool has_prefilter(const grep_pattern &pat)
{
    return !pat.match_all && (!pat.prefilter.empty() || pat.byte_filter);
}

// The pattern's next prefilter hit at or after from.
const char *next_hit_from(grep_pattern &pat, const char *from)
{
    if (pat.next_hit && pat.next_hit >= from)
        return pat.next_hit;
    if (pat.prefilter.empty()) {
        pat.next_hit = search_bytes(pat, from);
        return pat.next_hit;
    }
    const char *first = block_end;
    for (size_t i = 0; i < pat.prefilter.size(); i++) {
        if (!pat.next_hit || pat.hits[i] < from)
            pat.hits[i] = search_literal(pat.prefilter[i], from);
        first = std::min(first, pat.hits[i]);
    }
    pat.next_hit = first;
    return first;
}

bool whole_word_at(const char *line, size_t length, size_t start, size_t end)
{
    return (start == 0 || !is_word_byte(static_cast<unsigned char>(line[start - 1]))) &&
           (end == length || !is_word_byte(static_cast<unsigned char>(line[end])));
}

bool acceptable(const char *line, size_t length, size_t start, size_t end)
{
    if ((g.flags & opt_x) && (start != 0 || end != length))
        return false;
    if ((g.flags & opt_w) && !whole_word_at(line, length, start, end))
        return false;
    return true;
}

// Under -w a match that is no whole word may hold a shorter one from the same start that is:
// the longest match within [s, *e - 1], tried down to the empty one.
bool shorter_word_match(grep_pattern &pat, const char *line, size_t length, size_t s, size_t *e)
{
    size_t end = *e;
    while (end > s) {
        regmatch_t m[1];
        m[0].rm_so = static_cast<regoff_t>(s);
        m[0].rm_eo = static_cast<regoff_t>(end - 1);
        if (regexec(&pat.regex, line, 1, m, REG_STARTEND | REG_NOTEOL) != 0 ||
            static_cast<size_t>(m[0].rm_so) != s || static_cast<size_t>(m[0].rm_eo) == s)
            return false;
        end = static_cast<size_t>(m[0].rm_eo);
        if (whole_word_at(line, length, s, end)) {
            *e = end;
            return true;
        }
    }
    return false;
}

// The first acceptable match of pat in line at or after offset: false when none.
bool find_match(grep_pattern &pat, const char *line, size_t length, size_t offset, size_t *start,
                size_t *end)
{
    while (offset <= length) {
        size_t s, e;
        if (pat.is_regex) {
            regmatch_t m[1];
            m[0].rm_so = static_cast<regoff_t>(offset);
            m[0].rm_eo = static_cast<regoff_t>(length);
            if (regexec(&pat.regex, line, 1, m, REG_STARTEND) != 0)
                return false;
            s = static_cast<size_t>(m[0].rm_so);
            e = static_cast<size_t>(m[0].rm_eo);
        } else if ((g.flags & opt_x) && offset == 0) {
            // The whole line or nothing: compare once instead of searching.
            if (length != pat.text.size())
                return false;
            s = 0;
            e = length;
            if (g.ignore_case ? grep_search_folded(line, line + length, pat.literal) != line
                              : memcmp(line, pat.text.data(), length) != 0)
                return false;
        } else {
            const char *from = line + offset;
            const char *hit;
            if (g.ignore_case) {
                hit = grep_search_folded(from, line + length, pat.literal);
            } else {
                hit = find_bytes(from, length - offset, pat.text.data(), pat.text.size());
            }
            if (!hit)
                return false;
            s = static_cast<size_t>(hit - line);
            e = s + pat.text.size();
        }
        if (acceptable(line, length, s, e)) {
            *start = s;
            *end = e;
            return true;
        }
        // -x needs the match at 0, so a later start cannot help.
        if (g.flags & opt_x)
            return false;
        if (pat.is_regex && shorter_word_match(pat, line, length, s, &e)) {
            *start = s;
            *end = e;
            return true;
        }
        offset = s + 1;
    }
    return false;
}

bool pattern_matches(grep_pattern &pat, const char *line, size_t length)
{
    if (pat.match_all)
        return true;
    if (has_prefilter(pat)) {
        const char *hit = next_hit_from(pat, line);
        if (hit >= line + length)
            return false;
        if (pat.literal_exact)
            return hit + pat.prefilter[0].size() <= line + length;
    }
    if (pat.is_regex && !(g.flags & (opt_w | opt_x | opt_o))) {
        if (pat.matcher)
            return byte_matcher_search(pat.matcher, line, length);
        regmatch_t m[1];
        m[0].rm_so = 0;
        m[0].rm_eo = static_cast<regoff_t>(length);
        return regexec(&pat.regex, line, 1, m, REG_STARTEND) == 0;
    }
    size_t s, e;
    return find_match(pat, line, length, 0, &s, &e);
}

// Index of the first pattern that matches, or -1.
int matching_pattern(const char *line, size_t length)
{
    for (size_t i = 0; i < g.patterns.size(); i++)
        if (pattern_matches(g.patterns[i], line, length))
            return static_cast<int>(i);
    return -1;
}

void put_bytes(const char *text, size_t length)
{
    fwrite_unlocked(text, 1, length, stdout);
}

void print_prefixes(long long number, char separator)
{
    if (g.print_names) {
        fputs_unlocked(g.file_name, stdout);
        putc_unlocked(separator, stdout);
    }
    if (g.flags & opt_n)
        printf("%lld%c", number, separator);
}

void print_line(const char *text, size_t length, long long number, char separator)
{
    if (g.context && g.printed_any && number != g.last_printed && number != g.last_printed + 1)
        fputs_unlocked("--\n", stdout);
    print_prefixes(number, separator);
    put_bytes(text, length);
    putc_unlocked('\n', stdout);
    g.printed_any = true;
    g.last_printed = number;
}

void flush_ring()
{
    size_t n = g.ring.size();
    for (size_t i = 0; i < n; i++) {
        before_line &b = g.ring[(g.ring_start + i) % n];
        print_line(b.text.data(), b.text.size(), b.number, '-');
    }
    g.ring.clear();
    g.ring_start = 0;
}

void remember_before(const char *text, size_t length, long long number)
{
    if (g.ring.size() < static_cast<size_t>(g.before)) {
        g.ring.push_back({number, std::string(text, length)});
        return;
    }
    before_line &b = g.ring[g.ring_start];
    b.number = number;
    b.text.assign(text, length);
    g.ring_start = (g.ring_start + 1) % g.ring.size();
}

// Every pattern's matches, from the left: the earliest start wins, the longest among equal starts.
void print_matches(size_t first, const char *line, size_t length)
{
    size_t offset = 0;
    while (offset <= length) {
        size_t best_start = SIZE_MAX, best_end = 0, s, e;
        for (size_t i = first; i < g.patterns.size(); i++) {
            grep_pattern &pat = g.patterns[i];
            if (!pat.match_all && find_match(pat, line, length, offset, &s, &e) &&
                (s < best_start || (s == best_start && e > best_end))) {
                best_start = s;
                best_end = e;
            }
        }
        if (best_start == SIZE_MAX)
            return;
        if (best_end == best_start) {
            offset = best_start + 1;
            continue;
        }
        print_line(line + best_start, best_end - best_start, g.line_number, ':');
        offset = best_end;
    }
}

void print_name_line()
{
    fputs_unlocked(g.file_name, stdout);
    putc_unlocked('\n', stdout);
}

void select_line(const char *line, size_t length, int which)
{
    if (g.flags & (opt_l | opt_L | opt_q)) {
        g.selected = true;
        g.any_selected = true;
        if (g.flags & opt_q)
            exit(0);
        if (g.flags & opt_l)
            print_name_line();
        g.stop = true;
        return;
    }
    g.count++;
    if ((g.flags & opt_m) && g.count > g.max_count) {
        g.count--;
        g.stop = true;
        return;
    }
    g.selected = true;
    g.any_selected = true;
    if (g.flags & opt_c)
        return;
    flush_ring();
    if (g.flags & opt_o) {
        if (!g.invert)
            print_matches(static_cast<size_t>(which), line, length);
    } else {
        print_line(line, length, g.line_number, ':');
    }
    g.after_left = g.after;
}

void other_line(const char *line, size_t length)
{
    if (g.after_left > 0) {
        print_line(line, length, g.line_number, '-');
        g.after_left--;
    } else if (g.before > 0) {
        remember_before(line, length, g.line_number);
    }
}

bool max_reached()
{
    return (g.flags & opt_m) && g.count >= g.max_count && g.after_left == 0;
}

// Lines in [p, end) that hold no literal hit are passed over at once where nothing needs them.
const char *skip_unmatched(const char *p, const char *end)
{
    const char *first = end;
    for (grep_pattern &pat : g.patterns) {
        if (!has_prefilter(pat))
            return p;
        const char *hit = next_hit_from(pat, p);
        if (hit < first)
            first = hit;
    }
    if (first == p)
        return p;
    const char *line_start = first;
    if (first < end) {
        const char *nl = static_cast<const char *>(memrchr(p, '\n', static_cast<size_t>(first - p)));
        line_start = nl ? nl + 1 : p;
    }
    if (line_start == p)
        return p;
    if (g.count_lines) {
        for (const char *q = p; (q = static_cast<const char *>(memchr(q, '\n', static_cast<size_t>(line_start - q))));
             q++)
            g.line_number++;
    }
    if (g.before > 0) {
        // Only the last lines of the stretch can become before-context.
        const char *start = line_start;
        int lines = 0;
        while (lines < g.before && start > p) {
            const char *nl = static_cast<const char *>(memrchr(p, '\n', static_cast<size_t>(start - 1 - p)));
            start = nl ? nl + 1 : p;
            lines++;
        }
        long long number = g.line_number - lines;
        for (const char *r = start; r < line_start;) {
            const char *nl = static_cast<const char *>(memchr(r, '\n', static_cast<size_t>(line_start - r)));
            remember_before(r, static_cast<size_t>(nl - r), ++number);
            r = nl + 1;
        }
    }
    return line_start;
}

// One expression that the byte matcher decides, and nothing that needs the lines it passes
// over (context, line numbers, -v): the block is searched at once, line by line only at a match.
bool block_at_once()
{
    return g.patterns.size() == 1 && g.patterns[0].matcher && !g.invert && !g.context && !g.count_lines;
}

// Without a prefilter the matcher runs through the block from match to match; with one, it
// decides line after line while they match, and after a line without a match the prefilter
// finds the next candidate.
void search_block_at_once(const char *begin, const char *end)
{
    grep_pattern &pat = g.patterns[0];
    byte_matcher *m = pat.matcher;
    block_end = end;
    pat.next_hit = nullptr;
    bool filtered = has_prefilter(pat), after_miss = true;
    const char *p = begin;
    while (p < end && !g.stop) {
        if (max_reached()) {
            g.stop = true;
            break;
        }
        if (filtered && after_miss) {
            const char *candidate = next_hit_from(pat, p);
            if (candidate >= end)
                break;
            const char *nl = static_cast<const char *>(memrchr(p, '\n', static_cast<size_t>(candidate - p)));
            p = nl ? nl + 1 : p;
        }
        const char *hit = p + byte_matcher_find_line(m, p, static_cast<size_t>(end - p), filtered);
        if (hit >= end)
            break;
        // Only a line search stops at a newline: a match never ends on one.
        if (filtered && *hit == '\n') {
            after_miss = true;
            p = hit + 1;
            continue;
        }
        after_miss = false;
        const char *line = static_cast<const char *>(memrchr(p, '\n', static_cast<size_t>(hit - p)));
        line = line ? line + 1 : p;
        const char *nl = static_cast<const char *>(memchr(hit, '\n', static_cast<size_t>(end - hit)));
        select_line(line, static_cast<size_t>(nl - line), 0);
        p = nl + 1;
    }
}


// Every line in [begin, end) ends with a newline.
void search_block(const char *begin, const char *end)
{
    if (block_at_once()) {
        search_block_at_once(begin, end);
        return;
    }
    block_end = end;
    for (grep_pattern &pat : g.patterns)
        pat.next_hit = nullptr;
    const char *p = begin;
    while (p < end && !g.stop) {
        if (max_reached()) {
            g.stop = true;
            break;
        }
        if (!g.invert && g.after_left == 0) {
            p = skip_unmatched(p, end);
            if (p >= end)
                break;
        }
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        size_t length = static_cast<size_t>(nl - p);
        g.line_number++;
        int which = matching_pattern(p, length);
        if ((which >= 0) != g.invert)
            select_line(p, length, which);
        else
            other_line(p, length);
        p = nl + 1;
    }
}

std::vector<char> &read_buffer = *new std::vector<char>();

// false after a read error (reported unless -s).
bool search_fd(int fd)
{
    g.line_number = 0;
    g.count = 0;
    g.after_left = 0;
    g.selected = false;
    g.stop = false;
    g.ring.clear();
    g.ring_start = 0;
    // The first line printed from a new file starts a new group.
    g.last_printed = -1;
    // Two bytes stay free after the data: a newline for a last line without one, and a NUL
    // that ends the block for readers that look for one.
    if (read_buffer.empty())
        read_buffer.resize(256 * 1024 + 2);
    size_t have = 0;
    bool ok = true;
    if (max_reached())
        g.stop = true;
    while (!g.stop) {
        if (have == read_buffer.size() - 2)
            read_buffer.resize((read_buffer.size() - 2) * 2 + 2);
        ssize_t n = read(fd, read_buffer.data() + have, read_buffer.size() - 2 - have);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (!(g.flags & opt_s))
                report_errno_for(g.file_name);
            ok = false;
            break;
        }
        if (n == 0) {
            if (have > 0) {
                read_buffer[have++] = '\n';
                read_buffer[have] = '\0';
                search_block(read_buffer.data(), read_buffer.data() + have);
            }
            break;
        }
        char *data = read_buffer.data();
        const char *last_nl = static_cast<const char *>(memrchr(data + have, '\n', static_cast<size_t>(n)));
        have += static_cast<size_t>(n);
        data[have] = '\0';
        if (!last_nl)
            continue;
        size_t done = static_cast<size_t>(last_nl + 1 - data);
        search_block(data, data + done);
        memmove(data, data + done, have - done);
        have -= done;
    }
    if (g.flags & opt_c && !(g.flags & (opt_l | opt_L))) {
        if (g.print_names) {
            fputs_unlocked(g.file_name, stdout);
            putc_unlocked(':', stdout);
        }
        printf("%lld\n", g.count);
    }
    if ((g.flags & opt_L) && !g.selected && ok)
        print_name_line();
    return ok;
}

void open_failed(const char *name)
{
    if (!(g.flags & opt_s))
        report_errno_for(name);
    g.error = true;
}

void search_named(const char *name, const char *shown)
{
    int fd = open(name, O_RDONLY);
    if (fd < 0) {
        open_failed(shown);
        return;
    }
    g.file_name = shown;
    if (!search_fd(fd))
        g.error = true;
    close(fd);
}

int walk_file(const char *path, struct stat *st, void *, int)
{
    // Links, FIFOs, sockets and devices met in the walk are not searched.
    if (!S_ISREG(st->st_mode))
        return 1;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        open_failed(path);
        return 1;
    }
    struct stat now;
    if (fstat(fd, &now) == 0 && S_ISREG(now.st_mode)) {
        g.file_name = path;
        if (!search_fd(fd))
            g.error = true;
    }
    close(fd);
    return 1;
}

void add_pattern_lines(std::vector<std::string> &out, const char *text, size_t length)
{
    const char *p = text, *end = text + length;
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *stop = nl ? nl : end;
        out.emplace_back(p, static_cast<size_t>(stop - p));
        p = stop + 1;
    }
}

} // namespace

// An -e text or the operand holds one pattern per line, as an -f file does; unlike a file's
// last line, a final newline starts one more (empty) pattern.
void grep_split_pattern_text(std::vector<std::string> &out, const char *text)
{
    for (;;) {
        const char *nl = strchr(text, '\n');
        if (!nl) {
            out.emplace_back(text);
            return;
        }
        out.emplace_back(text, static_cast<size_t>(nl - text));
        text = nl + 1;
    }
}

namespace {

void prepare_pattern(grep_pattern &pat, bool extended)
{
    bool positions = g.flags & (opt_o | opt_w | opt_x);
    pat.next_hit = nullptr;
    pat.match_all = pat.text.empty() && !(g.flags & (opt_w | opt_x));
    // A regular expression without special characters is searched as the string it is.
    const char *specials = extended ? ".[]\\*^$+?(){}|" : ".[]\\*^$";
    if (g.fixed || pat.text.find_first_of(specials) == std::string::npos) {
        pat.is_regex = false;
        pat.literal = pat.text;
        pat.literal_exact = !(g.flags & (opt_w | opt_x));
        if (!pat.literal.empty())
            pat.prefilter.push_back(pat.literal);
    } else {
        pat.is_regex = true;
        int cflags = (extended ? REG_EXTENDED : 0) | (g.ignore_case ? REG_ICASE : 0) | (positions ? 0 : REG_NOSUB);
        regcomp_or_die(&pat.regex, pat.text.c_str(), cflags);
        regfree(&pat.regex);
        // Compiled again with regcomp's syntax but with "." matching a NUL byte too, and the
        // whole text (a line of an -f file may hold NUL bytes).
        memset(&pat.regex, 0, sizeof(pat.regex));
        pat.regex.fastmap = static_cast<char *>(malloc_or_die(256));
        if (regex_too_complex(pat.text.data(), pat.text.size(), cflags))  // past a NUL byte too
            fatal_error("bad regex '%s': %s", pat.text.c_str(), regex_too_complex_text);
        re_syntax_options = ((extended ? RE_SYNTAX_POSIX_EXTENDED : RE_SYNTAX_POSIX_BASIC) & ~RE_DOT_NOT_NULL) |
                            (g.ignore_case ? RE_ICASE : 0) | (positions ? 0 : RE_NO_SUB);
        if (const char *error = re_compile_pattern(pat.text.data(), pat.text.size(), &pat.regex))
            fatal_error("bad regex '%s': %s", pat.text.c_str(), error);
        pat.regex.newline_anchor = 0;
        re_compile_fastmap(&pat.regex);
        pat.matcher = positions ? nullptr
                                : byte_matcher_compile(pat.text.data(), pat.text.size(), cflags & ~REG_NOSUB, true);
        grep_required required = grep_required_text(pat.text.c_str(), extended);
        pat.prefilter = std::move(required.literals);
        pat.literal_exact = false;
        // Under -i the C library folds the ends of a range, which the set does not follow.
        if (pat.prefilter.empty() && required.has_bytes && !g.ignore_case) {
            const std::bitset<256> &set = required.bytes;
            // A set that most bytes pass costs more to look for than it saves.
            if (set.count() <= 32) {
                pat.byte_filter = true;
                for (size_t c = 0; c < 256; c++) {
                    pat.byte_table[c] = set[c];
                    if (set[c])
                        pat.few_bytes += static_cast<char>(c);
                }
                if (pat.few_bytes.size() > 1)
                    pat.few_bytes.clear();
            }
        }
    }
    if (g.ignore_case) {
        for (char &c : pat.literal)
            c = static_cast<char>(fold_ascii(static_cast<unsigned char>(c)));
        for (std::string &item : pat.prefilter)
            for (char &c : item)
                c = static_cast<char>(fold_ascii(static_cast<unsigned char>(c)));
    }
    pat.hits.resize(pat.prefilter.size());
}

} // namespace

int applet_grep(int, char **argv)
{
    failure_exit_code = 2;
    list_node *e_list = nullptr, *f_list = nullptr;
    int max_count = 0, after = -1, before = -1, both = 0;
    option_rules = "H-h:C-AB:e::f::m+:A+:B+:C+";
    uint32_t flags = parse_options(argv, "lnqvscFiHhe:f:Lorm:wxA:B:C:EaI", &e_list, &f_list, &max_count, &after,
                                   &before, &both);
    char **operands = argv + optind;
    g.flags = flags;
    const char *name = path_basename(current_applet);
    g.fixed = (flags & opt_F) || name[0] == 'f';
    bool extended = (flags & opt_E) || name[0] == 'e';
    g.ignore_case = flags & opt_i;
    g.invert = flags & opt_v;
    g.max_count = max_count;
    if (flags & opt_C) {
        if (after < 0)
            after = both;
        if (before < 0)
            before = both;
    }
    g.after = after < 0 ? 0 : after;
    g.before = before < 0 ? 0 : before;
    if (g.before > 268435455)
        g.before = 268435455;
    if (flags & (opt_l | opt_L | opt_q | opt_c)) {
        g.flags &= ~opt_n;
        g.after = g.before = 0;
    }
    g.context = g.after > 0 || g.before > 0;

    std::vector<std::string> texts;
    for (list_node *n = f_list; n; n = n->next) {
        const char *file = static_cast<const char *>(n->data);
        size_t limit = default_read_limit;
        char *data;
        if (is_standard_input_name(file)) {
            data = read_fd_alloc(0, &limit);
            if (!data)
                fatal_errno_for("(standard input)");
        } else {
            data = read_file_alloc_or_die(file, &limit);
        }
        add_pattern_lines(texts, data, limit);
        free(data);
    }
    for (list_node *n = e_list; n; n = n->next)
        grep_split_pattern_text(texts, static_cast<const char *>(n->data));
    if (!(flags & (opt_e | opt_f))) {
        if (!*operands)
            show_applet_usage_and_exit();
        grep_split_pattern_text(texts, *operands++);
    }
    if (texts.empty()) {
        // Only empty -f files: the empty pattern, inverted, selects nothing.
        texts.emplace_back();
        g.invert = !g.invert;
    }
    g.patterns.resize(texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        g.patterns[i].text = std::move(texts[i]);
        prepare_pattern(g.patterns[i], extended);
    }
    g.count_lines = (g.flags & opt_n) || g.context;

    static char out_buffer[64 * 1024];
    setvbuf(stdout, out_buffer, _IOFBF, sizeof(out_buffer));

    bool recursive = flags & opt_r;
    g.print_names = ((operands[0] && operands[1]) || (flags & opt_H)) && !(flags & opt_h);
    if (!*operands) {
        g.file_name = "(standard input)";
        if (!search_fd(0))
            g.error = true;
    }
    for (; *operands; operands++) {
        const char *op = *operands;
        if (is_standard_input_name(op)) {
            g.file_name = "(standard input)";
            if (!search_fd(0))
                g.error = true;
            continue;
        }
        struct stat st;
        if (recursive && stat(op, &st) == 0 && S_ISDIR(st.st_mode)) {
            bool saved = g.print_names;
            g.print_names = !(flags & opt_h);
            int walk_flags = walk_recurse | walk_follow_top | ((flags & opt_s) ? walk_quiet : 0);
            if (!walk_tree(op, walk_flags, walk_file, nullptr, nullptr, 0))
                g.error = true;
            g.print_names = saved;
            continue;
        }
        search_named(op, op);
    }
    int status = g.error ? 2 : g.any_selected ? 0 : 1;
    exit_after_stdout_flush(status);
}
