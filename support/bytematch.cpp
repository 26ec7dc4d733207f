// Positions of the expression (Glushkov's construction): each position takes one set of bytes;
// first holds the positions a match can begin with, last those it can end with, follow[p] those
// that may come after p. A DFA state is the set of positions just taken.
#include "support/bytematch.h"

#include <regex.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

// A position set is one uint64_t with a bit per position, so 64 is as many as the masks can hold.
// An expression needing a 65th makes compile return NULL.
constexpr int max_positions = 64;
// At this many states step empties the cache instead of growing it. A state takes 256 entries of 4
// bytes in next, so 4096 of them hold 4 MiB there.
constexpr size_t max_states = 4096;

// What a parsed part hands to its parent: whether it can match the empty string, and which
// positions can open and close it. For "ab*", with a at 0 and b at 1, nullable is false, first is
// binary 01 and last is 11.
struct piece {
    bool nullable;
    uint64_t first, last;
};

// The byte's top two bits pick the word and its low six the bit: 'a' (97) is bit 33 of word 1. c
// must be below 256.
struct byte_set {
    uint64_t bits[4];
    void add(unsigned c) { bits[c >> 6] |= uint64_t(1) << (c & 63); }
    bool has(unsigned c) const { return bits[c >> 6] >> (c & 63) & 1; }
};

// The classes are spelled out as ASCII ranges, so the process locale has no say and bytes from 128
// up belong to none.
bool in_class(const char *name, size_t length, unsigned c)
{
    // name points into the pattern and has no terminator, so the lengths must agree before the
    // bytes are compared.
    auto is = [&](const char *want) { return strlen(want) == length && memcmp(name, want, length) == 0; };
    bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
    bool graph = c > 32 && c < 127;
    if (is("alpha"))
        return upper || lower;
    if (is("digit"))
        return digit;
    if (is("alnum"))
        return upper || lower || digit;
    if (is("upper"))
        return upper;
    if (is("lower"))
        return lower;
    if (is("space"))
        return c == ' ' || (c >= '\t' && c <= '\r');
    if (is("blank"))
        return c == ' ' || c == '\t';
    if (is("punct"))
        return graph && !upper && !lower && !digit;
    if (is("print"))
        return graph || c == ' ';
    if (is("graph"))
        return graph;
    if (is("cntrl"))
        return c < 32 || c == 127;
    if (is("xdigit"))
        return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    return false;
}

// Under case folding a range is taken only when folding cannot move its ends apart: both ends
// lower-case letters, both upper-case, or no letter within it.
bool same_case_range(unsigned char low, unsigned char high)
{
    if (low >= 'a' && high <= 'z')
        return true;
    if (low >= 'A' && high <= 'Z')
        return true;
    // "0-9" passes because it ends below 'A', while "Z-a" and "A-z" are refused.
    return high < 'A' || low > 'z' || (low > 'Z' && high < 'a');
}

// A recursive descent: alternation calls sequence, which calls repeated, which calls atom, which
// comes back to alternation for a group. follow and sets fill up as a side effect. failed is not
// reset once set, and a piece returned while it is set means nothing.
struct parser {
    const char *p, *end;
    bool extended, icase, dot_nul;
    bool failed = false;
    // Groups now open; atom limits it and so bounds the recursion.
    int depth = 0;
    int count = 0;
    uint64_t follow[max_positions] = {};
    byte_set sets[max_positions] = {};

    bool at(char c) const { return p < end && *p == c; }
    // Two bytes must be left, so a lone backslash at the end is not read past.
    bool at_escaped(char c) const { return end - p >= 2 && p[0] == '\\' && p[1] == c; }
    bool at_alternation() const { return extended ? at('|') : at_escaped('|'); }
    bool at_close() const { return extended ? at(')') : at_escaped(')'); }

    // The 0 returned on overflow is also a real position, so the caller must look at failed before
    // using it.
    int new_position()
    {
        if (count == max_positions) {
            failed = true;
            return 0;
        }
        return count++;
    }
    // Literals, "." and brackets all end here. One position both begins and ends the piece, and it
    // cannot be empty.
    piece single(const byte_set &set)
    {
        int at_index = new_position();
        if (failed)
            return {};
        sets[at_index] = set;
        uint64_t bit = uint64_t(1) << at_index;
        return {false, bit, bit};
    }
    piece literal(unsigned char c)
    {
        byte_set set = {};
        set.add(c);
        if (icase && c >= 'a' && c <= 'z')
            set.add(c - 32u);
        if (icase && c >= 'A' && c <= 'Z')
            set.add(c + 32u);
        return single(set);
    }
    // p after '['.
    piece bracket()
    {
        byte_set set = {};
        bool negated = at('^');
        if (negated)
            p++;
        // A ']' directly after "[" or "[^" is an ordinary member, so "[]a]" holds ']' and 'a'.
        for (bool first = true;; first = false) {
            if (p >= end) {
                failed = true;
                return {};
            }
            if (*p == ']' && !first) {
                p++;
                break;
            }
            if (*p == '[' && end - p >= 2 && (p[1] == '.' || p[1] == '=')) {
                failed = true;
                return {};
            }
            if (*p == '[' && end - p >= 2 && p[1] == ':') {
                const char *name = p + 2, *q = name;
                // Stops on the closing ":]" or with fewer than two bytes left, which means the
                // class was not closed.
                while (end - q >= 2 && !(q[0] == ':' && q[1] == ']'))
                    q++;
                if (end - q < 2) {
                    failed = true;
                    return {};
                }
                size_t length = size_t(q - name);
                static const char *const names[] = {"alpha", "digit", "alnum", "upper", "lower", "space",
                                                    "blank", "punct", "print", "graph", "cntrl", "xdigit"};
                bool known = false;
                for (const char *n : names)
                    known |= strlen(n) == length && memcmp(n, name, length) == 0;
                // Case folding turns these into each other: left to the C library.
                bool cased = (length == 5 && (memcmp(name, "upper", 5) == 0 || memcmp(name, "lower", 5) == 0));
                if (!known || (icase && cased)) {
                    failed = true;
                    return {};
                }
                for (unsigned c = 0; c < 256; c++)
                    if (in_class(name, length, c))
                        set.add(c);
                p = q + 2;
                // A class cannot start a range.
                if (end - p >= 2 && p[0] == '-' && p[1] != ']') {
                    failed = true;
                    return {};
                }
                continue;
            }
            unsigned char low = static_cast<unsigned char>(*p++);
            // A '-' just before the closing ']' is an ordinary byte: "[a-]" holds 'a' and '-'.
            if (end - p >= 2 && p[0] == '-' && p[1] != ']') {
                unsigned char high = static_cast<unsigned char>(p[1]);
                // A '[' as the upper end could open a collating symbol, as in "[a-[.z.]]", so it
                // is refused with the reversed ranges.
                if (high == '[' || high < low || (icase && !same_case_range(low, high))) {
                    failed = true;
                    return {};
                }
                p += 2;
                // c is wider than a byte on purpose: with high at 255 an unsigned char would wrap
                // to 0 and the loop would not end.
                for (unsigned c = low; c <= high; c++)
                    set.add(c);
                // A range cannot start another one ([a-c-e]).
                if (end - p >= 2 && p[0] == '-' && p[1] != ']') {
                    failed = true;
                    return {};
                }
            } else {
                set.add(low);
            }
        }
        // Folding has to come before the negation. For "[^a]" the set becomes a and A, then its
        // complement; the other way round, the A in the complement would bring a back in.
        if (icase)
            for (unsigned c = 'a'; c <= 'z'; c++)
                if (set.has(c) || set.has(c - 32)) {
                    set.add(c);
                    set.add(c - 32);
                }
        // The complement runs over all 256 bytes, so "[^a]" takes a newline and, whatever dot_nul
        // says, a NUL.
        if (negated)
            for (auto &word : set.bits)
                word = ~word;
        return single(set);
    }
    // One atom, or failed.
    piece atom()
    {
        if (p >= end) {
            failed = true;
            return {};
        }
        char c = *p;
        if (extended ? c == '(' : at_escaped('(')) {
            p += extended ? 1 : 2;
            // 64 nested groups pass and the 65th is refused, which keeps a long run of '(' from
            // exhausting the stack.
            if (++depth > 64) {
                failed = true;
                return {};
            }
            piece inside = alternation();
            depth--;
            // alternation also stops at the end of the pattern, so a missing close shows up here.
            if (failed || !at_close()) {
                failed = true;
                return {};
            }
            p += extended ? 1 : 2;
            return inside;
        }
        if (c == '.') {
            p++;
            byte_set set = {};
            for (unsigned b = dot_nul ? 0 : 1; b < 256; b++)
                set.add(b);
            return single(set);
        }
        if (c == '[') {
            p++;
            return bracket();
        }
        if (c == '\\') {
            if (end - p < 2) {
                failed = true;
                return {};
            }
            char next = p[1];
            // Escapes that stand for the byte itself. In basic syntax "\+", "\?", "\{" and "\|"
            // are operators, so those bytes are absent from the shorter list.
            const char *plain = extended ? ".[]\\*^$+?(){}|/" : ".[]\\*^$";
            // strchr finds the terminator too, so a NUL has to be ruled out first.
            if (next == '\0' || !strchr(plain, next)) {
                failed = true;
                return {};
            }
            p += 2;
            return literal(static_cast<unsigned char>(next));
        }
        // Anchors, intervals and operators without an operand are the C library's.
        if (c == '^' || c == '$' || c == '*' || (extended && strchr("+?{|)", c))) {
            failed = true;
            return {};
        }
        p++;
        return literal(static_cast<unsigned char>(c));
    }
    // Links the ends of a back to its beginnings. For "(ab)+", with a at 0 and b at 1, last is
    // binary 10 and first is 01, so follow[1] gains position 0.
    void repeat(piece &a)
    {
        for (int i = 0; i < max_positions; i++)
            if (a.last >> i & 1)
                follow[i] |= a.first;
    }
    piece repeated()
    {
        piece a = atom();
        if (failed)
            return a;
        bool seen = false;
        // The second pass only looks for another operator: "a*" returns there, "a**" fails.
        for (;;) {
            int kind;  // 0 '*', 1 '+', 2 '?'
            if (at('*'))
                kind = 0, p++;
            else if (extended && at('+'))
                kind = 1, p++;
            else if (extended && at('?'))
                kind = 2, p++;
            else if (!extended && at_escaped('+'))
                kind = 1, p += 2;
            else if (!extended && at_escaped('?'))
                kind = 2, p += 2;
            else if (extended ? at('{') : at_escaped('{')) {
                failed = true;
                return a;
            } else
                return a;
            if (seen) {  // stacked repetitions: left to the C library
                failed = true;
                return a;
            }
            seen = true;
            // '?' allows no second round, so it adds no links; '+' leaves nullable as the operand
            // had it.
            if (kind != 2)
                repeat(a);
            if (kind != 1)
                a.nullable = true;
        }
    }
    piece sequence()
    {
        bool any = false;
        // The empty string: nullable and without positions, so joining the first piece to it
        // yields that piece.
        piece s = {true, 0, 0};
        while (p < end && !at_alternation() && !at_close()) {
            piece b = repeated();
            if (failed)
                return s;
            // Whatever could end the sequence so far may now be followed by whatever can begin b.
            for (int i = 0; i < max_positions; i++)
                if (s.last >> i & 1)
                    follow[i] |= b.first;
            // b shows at the front only while what precedes it can be empty, and earlier ends
            // survive only when b can be empty. "a*b" gets first {a, b} and last {b}. This line
            // needs the old nullable, so it comes before that update.
            s.first = s.first | (s.nullable ? b.first : 0);
            s.last = b.last | (b.nullable ? s.last : 0);
            s.nullable = s.nullable && b.nullable;
            any = true;
        }
        if (!any)
            failed = true;  // empty branches and groups
        return s;
    }
    // Branches are merged without links between them, so a match cannot cross from one to the
    // other.
    piece alternation()
    {
        piece a = sequence();
        while (!failed && at_alternation()) {
            p += extended ? 1 : 2;
            piece b = sequence();
            a.nullable = a.nullable || b.nullable;
            a.first |= b.first;
            a.last |= b.last;
        }
        return a;
    }
};

} // namespace

// The masks are fixed by compile, while the state vectors and index are a cache that searching
// fills. A search therefore writes to the matcher, and two threads must not search with the same
// one at once.
struct byte_matcher {
    // The expression can match the empty string, so the searches answer before running a state.
    bool always;
    uint64_t first, last;
    uint64_t follow[max_positions];
    // The parser's sets turned round: for a byte, the positions that accept it.
    uint64_t on_byte[256];
    // State 0 is the empty set, where no match is under way.
    std::vector<uint64_t> states;
    std::vector<uint64_t> reach;    // per state: the positions that may be taken next
    std::vector<int32_t> next;      // 256 per state, -1 not yet known
    std::vector<uint8_t> accepting;
    std::unordered_map<uint64_t, int32_t> index;
    // The bytes that can begin a match, when there are at most three: skipped to 16 at a time.
    int start_count;
    // Only the first start_count entries count.
    unsigned char start_bytes[3];
};

namespace {

// The vectors and index grow together, so a state's number is valid in all of them; next gets a
// row of 256 unknowns.
int32_t state_of(byte_matcher *m, uint64_t set)
{
    auto found = m->index.find(set);
    if (found != m->index.end())
        return found->second;
    int32_t id = static_cast<int32_t>(m->states.size());
    // Adding first to every state lets a match begin at any byte without rescanning. For "ab" on
    // "aab", the second 'a' is taken as a new beginning and the 'b' then completes it.
    uint64_t reach = m->first;
    for (int i = 0; i < max_positions; i++)
        if (set >> i & 1)
            reach |= m->follow[i];
    m->states.push_back(set);
    m->reach.push_back(reach);
    m->accepting.push_back((set & m->last) != 0);
    m->next.resize(m->next.size() + 256, -1);
    m->index.emplace(set, id);
    return id;
}

// This removes the start state as well, so state_of(m, 0) must follow before anything else is
// added.
void clear_states(byte_matcher *m)
{
    m->states.clear();
    m->reach.clear();
    m->next.clear();
    m->accepting.clear();
    m->index.clear();
}

} // namespace

byte_matcher *byte_matcher_compile(const char *pattern, size_t length, int flags, bool dot_matches_nul)
{
    if (flags & ~(REG_EXTENDED | REG_ICASE))
        return nullptr;
    parser ps;
    ps.p = pattern;
    ps.end = pattern + length;
    ps.extended = flags & REG_EXTENDED;
    ps.icase = flags & REG_ICASE;
    ps.dot_nul = dot_matches_nul;
    piece whole = ps.alternation();
    // A close with no open group stops the parse early and leaves p short of end.
    if (ps.failed || ps.p != ps.end)
        return nullptr;
    byte_matcher *m = new byte_matcher();
    m->always = whole.nullable;
    m->first = whole.first;
    m->last = whole.last;
    memcpy(m->follow, ps.follow, sizeof m->follow);
    for (unsigned c = 0; c < 256; c++) {
        uint64_t on = 0;
        for (int i = 0; i < ps.count; i++)
            if (ps.sets[i].has(c))
                on |= uint64_t(1) << i;
        m->on_byte[c] = on;
    }
    // This must be the first state made: the searches start in number 0 and test for it.
    state_of(m, 0);
    m->start_count = 0;
    for (unsigned c = 0; c < 256; c++)
        if (m->on_byte[c] & m->first) {
            // A fourth byte turns skipping off: "[abc]x" keeps three start bytes, "[a-d]x" keeps
            // none.
            if (m->start_count == 3) {
                m->start_count = 0;
                break;
            }
            m->start_bytes[m->start_count++] = static_cast<unsigned char>(c);
        }
    return m;
}

namespace {

// The next state from state on byte c, made when not yet known.
int32_t step(byte_matcher *m, int32_t state, unsigned char c)
{
    int32_t to = m->next[size_t(state) * 256 + c];
    if (to >= 0)
        return to;
    uint64_t set = m->reach[size_t(state)] & m->on_byte[c];
    // set was worked out above because clearing wipes reach. The old state number means nothing
    // afterwards, so this transition is not recorded, and the caller goes on with the new number.
    if (m->states.size() >= max_states) {
        clear_states(m);
        state_of(m, 0);
        return state_of(m, set);
    }
    to = state_of(m, set);
    // Indexed anew, since state_of may have moved the vector's storage.
    m->next[size_t(state) * 256 + c] = to;
    return to;
}

} // namespace

namespace {

// From s, the first byte that can begin a match (or stop), in the start state.
const unsigned char *skip_to_start(const byte_matcher *m, const unsigned char *s, const unsigned char *stop)
{
#ifdef __SSE2__
    if (m->start_count) {
        __m128i a = _mm_set1_epi8(static_cast<char>(m->start_bytes[0]));
        // With fewer than three start bytes the spare registers repeat one of them, so the loop
        // can make the same three comparisons.
        __m128i b = _mm_set1_epi8(static_cast<char>(m->start_bytes[m->start_count > 1 ? 1 : 0]));
        __m128i c = _mm_set1_epi8(static_cast<char>(m->start_bytes[m->start_count - 1]));
        // A load needs 16 bytes before stop. A shorter tail is returned unexamined, which costs
        // only time: step stays in state 0 on bytes that begin nothing.
        for (; stop - s >= 16; s += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
            __m128i any = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b)), _mm_cmpeq_epi8(v, c));
            // One mask bit per byte, the lowest for the earliest, so counting trailing zeros gives
            // the offset of the first candidate.
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(any));
            if (mask)
                return s + __builtin_ctz(mask);
        }
    }
#endif
    (void)m;
    (void)stop;
    return s;
}

} // namespace

bool byte_matcher_search(byte_matcher *m, const char *text, size_t length)
{
    if (m->always)
        return true;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *stop = s + length;
    for (int32_t state = 0; s < stop; s++) {
        // In state 0 no match is half made, so passing over bytes that cannot begin one loses
        // nothing.
        if (state == 0) {
            s = skip_to_start(m, s, stop);
            if (s == stop)
                break;
        }
        state = step(m, state, *s);
        // The first accepting state settles the answer; how far the match could still extend does
        // not matter.
        if (m->accepting[size_t(state)])
            return true;
    }
    return false;
}


size_t byte_matcher_find_line(byte_matcher *m, const char *text, size_t length, bool first_line_only)
{
    if (m->always)
        return 0;
    const unsigned char *start = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *s = start, *stop = s + length;
    for (int32_t state = 0; s < stop; s++) {
        if (state == 0) {
            s = skip_to_start(m, s, stop);
            if (s == stop)
                break;
        }
        if (*s == '\n') {
            if (first_line_only)
                return size_t(s - start);
            state = 0;
            continue;
        }
        // step is not given a newline, so a match cannot span lines even where "." or a negated
        // set holds that byte.
        state = step(m, state, *s);
        // The offset is that of the match's last byte: "ab" in "x\nab" gives 3.
        if (m->accepting[size_t(state)])
            return size_t(s - start);
    }
    return length;
}

void byte_matcher_free(byte_matcher *m)
{
    delete m;
}
