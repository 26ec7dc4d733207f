// diff: line differences of two files or trees, in unified form.
// Lines are hashed, matched by the Hunt-McIlroy candidate search, verified by re-reading
// and printed by seeking back to their offsets, so no line text is kept in memory.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "support/io.h"
#include "support/options.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Compares two files or two directory trees and prints the differences as unified hunks. Each pair
// goes through compare_and_report to diff_files, which compares raw blocks first and only on a
// difference builds a table of line offsets and hashes per file, matches the tables and prints the
// hunks. For trees, both sides are walked into sorted lists of relative names, which are merged to
// find the pairs. Options, labels and the exit status live in one global state. Passes over a
// file's lines share one input, so each sets the position before it reads.
enum : uint32_t {
    opt_text = 1u << 0,
    opt_space_change = 1u << 1,
    opt_minimal = 1u << 2,
    opt_case = 1u << 3,
    opt_label = 1u << 4,
    opt_new_file = 1u << 5,
    opt_brief = 1u << 6,
    opt_recursive = 1u << 7,
    opt_identical = 1u << 8,
    opt_start = 1u << 9,
    opt_expand_tabs = 1u << 10,
    opt_initial_tab = 1u << 11,
    opt_unified = 1u << 12,
    opt_all_space = 1u << 13,
    opt_blank_lines = 1u << 16,
};

// The low nine bits carry a byte, or 0x100 at the end of the input, which therefore never equals a
// byte. The flags sit above them and can be masked off when two tokens are compared.
enum : int {
    tok_char = 0x1ff,
    tok_done = 1 << 9,
    tok_eof = 1 << 10,
    tok_eol = 1 << 11,
    tok_space = 1 << 12,
};

struct diff_state {
    uint32_t opts;
    int status;         // bit 0: differences; 2: trouble
    int context;
    // With -S, tree entries that sort before this name are dropped; null keeps them all.
    const char *start_name;
    const char *labels[2];
};

diff_state state;

// A seekable input read through its own buffer; offsets are relative to where it started.
struct diff_input {
    int fd;
    off_t base;
    uint64_t pos;
    uint64_t buf_off;
    size_t buf_len;
    // The error of a failed read, or 0. To the line readers a failed read looks like the end of
    // the input, so diff_files must look here before it trusts a table or a hunk.
    int read_errno;
    char buf[65536];
};

// Loads the block that starts at pos. pread leaves the descriptor's own offset alone, so base and
// pos alone decide what is read. Returns 0 both at the end and on an error; only read_errno tells
// them apart.
int input_refill(diff_input *f)
{
    for (;;) {
        ssize_t n = pread(f->fd, f->buf, sizeof f->buf, f->base + static_cast<off_t>(f->pos));
        if (n < 0 && errno == EINTR)
            continue;
        f->buf_off = f->pos;
        f->buf_len = n > 0 ? static_cast<size_t>(n) : 0;
        if (n < 0 && !f->read_errno)
            f->read_errno = errno;
        return n > 0;
    }
}

inline int input_byte(diff_input *f)
{
    // The subtraction is unsigned, so a position before the buffer wraps to a huge value and fails
    // the same test as one past its end. One comparison thus covers seeks both ways, and an empty
    // buffer as well.
    uint64_t at = f->pos - f->buf_off;
    if (at >= f->buf_len) {
        if (!input_refill(f))
            return -1;
        at = 0;
    }
    f->pos++;
    return static_cast<unsigned char>(f->buf[at]);
}

// The buffered bytes at the current position, or NULL at the end of the input.
const char *input_window(diff_input *f, size_t *avail)
{
    uint64_t at = f->pos - f->buf_off;
    if (at >= f->buf_len) {
        if (!input_refill(f))
            return nullptr;
        at = 0;
    }
    *avail = f->buf_len - at;
    // The position is not moved: the caller adds what it used. A window can end in the middle of a
    // line, so callers loop until they have the whole line.
    return f->buf + at;
}

// True when no option changes how bytes compare; lines can then be scanned with memchr and memcmp
// in blocks instead of token by token.
bool plain_lines()
{
    return !(state.opts & (opt_space_change | opt_all_space | opt_case));
}

// The next token of the current line, given the previous one (0 at the line's start).
int diff_read_token(diff_input *f, int previous)
{
    // Only the blank flag passes from token to token, so that a run of blanks is recognised across
    // calls. After the token that ended the line, the next call yields tok_done and keeps the end
    // flags, from which read_lines learns that the input ended too.
    int tok = previous & tok_space;
    if (previous & tok_eol)
        return tok_done | (previous & (tok_eof | tok_eol));
    uint32_t opts = state.opts;
    for (;;) {
        int c = input_byte(f);
        bool space;
        // The end of the input acts as a blank that also ends the line. With -w it is dropped and
        // with -b it folds into a blank, just like a newline; otherwise it comes out as 0x100, so
        // a last line without a newline differs from the same text with one.
        if (c < 0) {
            c = 0x100;
            tok |= tok_eof | tok_eol;
            space = true;
        } else {
            if (c == '\n')
                tok |= tok_eol;
            space = c == ' ' || (c >= '\t' && c <= '\r');
            if ((opts & opt_case) && c >= 'A' && c <= 'Z')
                c += 'a' - 'A';
        }
        if (space && (opts & opt_all_space)) {
            if (tok & tok_eol)
                return tok | tok_done;
            continue;
        }
        // A run of blanks becomes one space, and the newline counts as part of the run. With -b
        // both "a" and "a" followed by two spaces give 'a', one space, then tok_done, so trailing
        // blanks do not matter.
        if (opts & opt_space_change) {
            if (!space) {
                tok &= ~tok_space;
            } else if (tok & tok_space) {
                if (tok & tok_eol)
                    return tok | tok_done;
                continue;
            } else {
                tok |= tok_space;
                c = ' ';
            }
        }
        return tok | c;
    }
}

struct line_entry {
    uint64_t offset;
    uint32_t hash;
};

struct diff_file {
    const char *name;
    const char *label;
    diff_input *in;
    std::vector<line_entry> lines;   // 1-based; [0] unused, [count + 1] holds the end offset
    int count;
    bool missing_newline;
};

// hash = byte + 127 * hash for each byte, several bytes per step to shorten the dependency chain
// (the same value: the arithmetic is modulo 2^32 either way).
constexpr uint32_t power_127(int e)
{
    uint32_t r = 1;
    while (e-- > 0)
        r *= 127;
    return r;
}

#ifdef __SSE2__
// 8 bytes at once: sum of byte * 127^(7 - t) modulo 2^32, each weight split into signed 16-bit
// halves so pmaddwd can take it (the high half only matters modulo 2^16).
struct hash_weights {
    int16_t low[8], high[8];
};

constexpr hash_weights make_hash_weights()
{
    hash_weights w{};
    for (int t = 0; t < 8; t++) {
        uint32_t c = power_127(7 - t);
        uint16_t lo = static_cast<uint16_t>(c);
        // A low half of 0x8000 or more is read as negative, so the high half comes out one larger
        // to make up for it. At t = 2 the weight 127^5 is 2973598335 modulo 2^32: the low half
        // 33407 is stored as -32129, the high half is 45374, and 45374 * 65536 - 32129 gives the
        // weight back.
        uint32_t hi = (c - static_cast<uint32_t>(static_cast<int16_t>(lo))) >> 16;
        w.low[t] = static_cast<int16_t>(lo);
        w.high[t] = static_cast<int16_t>(static_cast<uint16_t>(hi));
    }
    return w;
}

constexpr hash_weights weights8 = make_hash_weights();

inline uint32_t weighted_sum8(const unsigned char *p)
{
    __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    // Widening with zeros keeps each byte in 0..255, where a signed 16-bit multiply reads it
    // correctly.
    __m128i words = _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
    __m128i lo = _mm_madd_epi16(words, _mm_loadu_si128(reinterpret_cast<const __m128i *>(weights8.low)));
    __m128i hi = _mm_madd_epi16(words, _mm_loadu_si128(reinterpret_cast<const __m128i *>(weights8.high)));
    __m128i sum = _mm_add_epi32(lo, _mm_slli_epi32(hi, 16));
    // Folds the four partial sums into the lowest lane: the first shuffle swaps the 64-bit halves,
    // the second swaps neighbours within each half.
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4e));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xb1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
}
#endif

// Carries on from the hash passed in, so a line cut by the end of a buffer can be hashed in pieces
// with the same result. From 0, the bytes "ab" give 97 * 127 + 98 = 12417, whichever loop handles
// them.
uint32_t hash_bytes(uint32_t hash, const unsigned char *p, size_t n)
{
    constexpr uint32_t k1 = 127, k2 = k1 * k1, k3 = k2 * k1, k4 = k3 * k1;
    size_t k = 0;
#ifdef __SSE2__
    for (; k + 8 <= n; k += 8)
        hash = hash * power_127(8) + weighted_sum8(p + k);
#endif
    for (; k + 4 <= n; k += 4)
        hash = hash * k4 + (p[k] * k3 + p[k + 1] * k2 + p[k + 2] * k1 + p[k + 3]);
    for (; k < n; k++)
        hash = p[k] + k1 * hash;
    return hash;
}

// Without -b, -w or -i every byte is its own token: the same hash, computed a block at a time.
void read_plain_lines(diff_file *df)
{
    diff_input *f = df->in;
    size_t avail;
    // The outer test only peeks. At the end of the input no line is opened, so an empty file has
    // no lines and a final newline does not start another one.
    while (input_window(f, &avail)) {
        uint64_t start = f->pos;
        uint32_t hash = 0;
        bool newline = false;
        while (const char *p = input_window(f, &avail)) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', avail));
            size_t n = nl ? static_cast<size_t>(nl - p) + 1 : avail;
            hash = hash_bytes(hash, reinterpret_cast<const unsigned char *>(p), n);
            f->pos += n;
            if (nl) {
                newline = true;
                break;
            }
        }
        // Adds the same 0x100 that diff_read_token gives at the end of the input. A final "a"
        // hashes to 127 * 97 + 256 = 12575, while "a" with its newline hashes to 12329, so the two
        // are not paired.
        if (!newline)
            hash = 0x100 + 127 * hash;
        df->lines.push_back(line_entry{start, hash & 0x7fffffff});
        if (!newline) {
            df->missing_newline = true;
            break;
        }
    }
}

void read_lines(diff_file *df)
{
    diff_input *f = df->in;
    f->pos = 0;
    df->lines.assign(1, line_entry{0, 0});
    // Guessed from the size so the table is seldom copied; pages never written cost nothing.
    struct stat st;
    uint64_t guess = fstat(f->fd, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) / 24 : 0;
    df->lines.reserve(static_cast<size_t>(std::min<uint64_t>(guess, 1u << 20)) + 100);
    df->missing_newline = false;
    if (plain_lines()) {
        read_plain_lines(df);
        // Counted before the end entry goes in, and less one for the unused entry 0. The end entry
        // lets the last line's length be found like that of the others, as the gap to the next
        // offset.
        df->count = static_cast<int>(df->lines.size()) - 1;
        df->lines.push_back(line_entry{f->pos, 0});
        return;
    }
    for (;;) {
        uint64_t start = f->pos;
        // Looks for the end before a line is opened; diff_read_token would otherwise turn the end
        // of the input into one more, empty line.
        if (f->pos - f->buf_off >= f->buf_len && !input_refill(f))
            break;
        uint32_t hash = 0;
        int tok = 0;
        for (;;) {
            int t = diff_read_token(f, tok);
            if (t & tok_done) {
                tok = t;
                break;
            }
            hash = static_cast<uint32_t>(t & tok_char) + 127 * hash;
            tok = t;
        }
        df->lines.push_back(line_entry{start, hash & 0x7fffffff});
        if (tok & tok_eof) {
            df->missing_newline = true;
            break;
        }
    }
    df->count = static_cast<int>(df->lines.size()) - 1;
    df->lines.push_back(line_entry{f->pos, 0});
}

bool raw_lines_equal(diff_file *x, int i, diff_file *y, int j)
{
    // Lengths include the newline and cost no reading, so most unequal pairs of colliding hashes
    // can be refused here.
    uint64_t length = x->lines[i + 1].offset - x->lines[i].offset;
    if (length != y->lines[j + 1].offset - y->lines[j].offset)
        return false;
    x->in->pos = x->lines[i].offset;
    y->in->pos = y->lines[j].offset;
    while (length) {
        size_t ax, ay;
        const char *px = input_window(x->in, &ax);
        const char *py = input_window(y->in, &ay);
        if (!px || !py)
            return false;
        // The two buffers start at different file offsets and run out at different points, so each
        // step takes only what both windows hold.
        size_t n = std::min<uint64_t>(length, std::min(ax, ay));
        if (memcmp(px, py, n) != 0)
            return false;
        x->in->pos += n, y->in->pos += n, length -= n;
    }
    return true;
}

bool lines_equal(diff_file *x, int i, diff_file *y, int j)
{
    if (plain_lines())
        return raw_lines_equal(x, i, y, j);
    x->in->pos = x->lines[i].offset;
    y->in->pos = y->lines[j].offset;
    int tx = 0, ty = 0;
    for (;;) {
        tx = diff_read_token(x->in, tx);
        ty = diff_read_token(y->in, ty);
        // The blank and end flags are left out because they can differ on equal lines. With -b the
        // space after 'a' carries tok_eol if it came from the newline, but not if it came from a
        // real blank before it.
        if ((tx & (tok_char | tok_done)) != (ty & (tok_char | tok_done)))
            return false;
        if (tx & tok_done)
            return true;
    }
}

// A pair of lines with equal hashes, a in the first file and b in the second, both counted from 1
// after the common prefix. prev is the index of the pair before it in the chain, so chains share
// their beginnings.
struct candidate {
    int a, b, prev;
};

int integer_sqrt(int n)
{
    int r = 0;
    // Gives the root rounded down, 3 for 10. The product is taken in 64 bits so that it cannot
    // overflow for a large n.
    while (static_cast<int64_t>(r + 1) * (r + 1) <= n)
        r++;
    return r;
}

// J[i]: the line of the second file matched with line i of the first, or 0.
std::vector<int> diff_compute_matches(diff_file *f1, diff_file *f2)
{
    int n1 = f1->count, n2 = f2->count;
    std::vector<int> J(n1 + 2, 0);
    int prefix = 0;
    // Equal lines at both ends are matched straight away, by hash alone, which leaves only the
    // middle for the search. The check at the end of the function covers these matches too.
    while (prefix < n1 && prefix < n2 && f1->lines[prefix + 1].hash == f2->lines[prefix + 1].hash)
        prefix++;
    int suffix = 0;
    // Stops short of the prefix so that no line is matched twice. For two equal lines against
    // three, the prefix takes two, the suffix none, and the third line is left as an addition.
    while (suffix < n1 - prefix && suffix < n2 - prefix &&
           f1->lines[n1 - suffix].hash == f2->lines[n2 - suffix].hash)
        suffix++;
    for (int i = 1; i <= prefix; i++)
        J[i] = i;
    for (int t = 0; t < suffix; t++)
        J[n1 - t] = n2 - t;
    int m1 = n1 - prefix - suffix, m2 = n2 - prefix - suffix;
    if (m1 > 0 && m2 > 0) {
        // The classes of equal hashes in the second file, each in line order: grouped through an
        // open-addressing table (the same order a sort by hash and line number gives within a class).
        size_t slots = 16;
        // A power of two lets a mask replace the division, and with at least twice as many slots
        // as lines there is always a free one to end a probe. Ten lines get 32 slots.
        while (slots < 2 * static_cast<size_t>(m2))
            slots *= 2;
        std::vector<uint32_t> slot_hash(slots);
        std::vector<int> slot_class(slots, -1);
        // Finds the slot that holds this hash, or the free one where it would go. It inserts
        // nothing, so it can also look up lines of the first file, whose absent hashes show as
        // class -1.
        auto find_slot = [&](uint32_t hash) {
            size_t at = (hash * 2654435761u) & (slots - 1);
            while (slot_class[at] >= 0 && slot_hash[at] != hash)
                at = (at + 1) & (slots - 1);
            return at;
        };
        std::vector<int> class_of(m2), class_start;
        for (int j = 0; j < m2; j++) {
            uint32_t hash = f2->lines[prefix + 1 + j].hash;
            size_t at = find_slot(hash);
            if (slot_class[at] < 0) {
                slot_hash[at] = hash;
                slot_class[at] = static_cast<int>(class_start.size());
                class_start.push_back(0);
            }
            class_of[j] = slot_class[at];
            class_start[slot_class[at]]++;
        }
        int total = 0;
        // Turns class sizes into starting positions: sizes 2, 1, 3 become 0, 2, 3, and the total 6
        // is added after them. Class c then runs from class_start[c] to class_start[c + 1] - 1.
        for (int &c : class_start) {
            int n = c;
            c = total;
            total += n;
        }
        class_start.push_back(total);
        std::vector<int> lines2(m2), fill(class_start.begin(), class_start.end() - 1);
        std::vector<int> &position_of = class_of;   // reused: line j - 1 -> its index in lines2
        for (int j = 0; j < m2; j++) {
            // The class must be read before the shared slot is overwritten with the position. For
            // second-file lines x y x, lines2 becomes 1, 3, 2 and the positions are 0, 2, 1.
            int at = fill[class_of[j]]++;
            lines2[at] = j + 1;
            position_of[j] = at;
        }
        // Per middle line of the first file: the first and last member of its class, or -1.
        std::vector<int> class_first(m1 + 1, -1), class_last(m1 + 1, -1);
        for (int i = 1; i <= m1; i++) {
            size_t at = find_slot(f1->lines[prefix + i].hash);
            if (int c = slot_class[at]; c >= 0) {
                class_first[i] = class_start[c];
                class_last[i] = class_start[c + 1] - 1;
            }
        }
        int root = integer_sqrt(m1 + m2);
        // Caps the class members tried per line of the first file, so that a line repeated many
        // times cannot make the search quadratic. The cap is at least 256, and 316 for 100000
        // middle lines; -d lifts it, trading time for a smaller diff.
        int bound = (state.opts & opt_minimal) ? INT32_MAX : std::max(256, root);
        std::vector<candidate> cands;
        cands.reserve(100);
        cands.push_back(candidate{0, 0, -1});
        std::vector<int> chain_ends(1, 0);   // chain_ends[s]: candidate ending the best chain of length s
        std::vector<int> chain_b(1, 0);      // its line in the second file
        // A line that already ends a chain cannot end a shorter one: skipped without a search.
        // Kept by class position, so a run of such members is passed over by one memrchr.
        std::vector<char> ends_chain(m2, 0);
        char *ends = ends_chain.data();
        auto set_ends = [&](int j, char v) { ends[position_of[j - 1]] = v; };
        for (int i = 1; i <= m1; i++) {
            int low = class_first[i];
            if (low < 0)
                continue;
            int made = 0;
            const int *members = lines2.data();
            // Members are taken from the highest line down. A pair just made for line i then ends
            // above every member still to come, so no chain can use line i twice.
            for (int at = class_last[i]; at >= low && made < bound;) {
                if (ends[at]) {
                    // Passed-over members count against the cap, so the look back goes no further
                    // than what is left of it. With at = 9, low = 0 and 4 tries left, positions 6
                    // to 9 are searched; if 7 is the last free one, made grows by 2 and at becomes
                    // 7.
                    int floor = static_cast<int>(std::max<int64_t>(low, static_cast<int64_t>(at) - (bound - made) + 1));
                    const void *open = memrchr(ends + floor, 0, static_cast<size_t>(at - floor + 1));
                    if (!open)
                        break;
                    int to = static_cast<int>(static_cast<const char *>(open) - ends);
                    made += at - to;
                    at = to;
                }
                int j = members[at];
                // The longest chain whose last line is below j (most often the longest of all).
                int s = static_cast<int>(chain_b.size()) - 1;
                if (chain_b[s] >= j) {
                    int lo = 0, hi = s;
                    while (lo < hi) {
                        // chain_b rises strictly, which is what allows the binary search. Rounding
                        // up makes lo = mid move forward even when only two values remain. With
                        // ends 0, 3, 7, 9 and j = 8, the result is length 2, which ends at 7.
                        int mid = (lo + hi + 1) / 2;
                        if (chain_b[mid] < j)
                            lo = mid;
                        else
                            hi = mid - 1;
                    }
                    s = lo;
                }
                made++;
                // Every member above the chain end extends the same chain: only the lowest counts.
                int below = chain_b[s];
                // Finds the lowest member above the chain's end, then goes on below it. With ends
                // 0, 3, 20 and members 2, 5, 8, 12, starting at 12 picks 5 and leaves 2 as the
                // next to try; 8 is never tried.
                int l = low, h = at;
                while (l < h) {
                    int mid = (l + h) / 2;
                    if (lines2[mid] > below)
                        h = mid;
                    else
                        l = mid + 1;
                }
                j = lines2[l];
                at = l - 1;
                bool extends = s + 1 == static_cast<int>(chain_ends.size());
                // Of the chains of one length only the one that ends lowest is kept, since it
                // leaves the most room for later lines.
                if (!extends && chain_b[s + 1] <= j)
                    continue;
                // Replaced pairs stay in the list, because longer chains may still reach them
                // through prev.
                cands.push_back(candidate{i, j, chain_ends[s]});
                set_ends(j, 1);
                int made_index = static_cast<int>(cands.size()) - 1;
                if (extends) {
                    chain_ends.push_back(made_index);
                    chain_b.push_back(j);
                } else {
                    // The line pushed out no longer ends a chain, so it must become available to
                    // the search again.
                    set_ends(chain_b[s + 1], 0);
                    chain_ends[s + 1] = made_index;
                    chain_b[s + 1] = j;
                }
            }
        }
        // Follows the longest chain back from its last pair; adding the prefix turns middle line
        // numbers into those of the whole file.
        for (int c = chain_ends.back(); c > 0; c = cands[c].prev)
            J[prefix + cands[c].a] = prefix + cands[c].b;
    }
    // Equal hashes are not equal lines: every match is read again.
    for (int i = 1; i <= n1; i++)
        if (J[i] && !lines_equal(f1, i, f2, J[i]))
            J[i] = 0;
    // The nonzero entries rise with i, since prefix, chain and suffix all do and clearing an entry
    // does not disturb that. print_hunks depends on it to walk both files in a single pass.
    return J;
}

struct change {
    int a, b, c, d;   // old lines a..b became new lines c..d
};

void put_line(diff_file *df, int i, char prefix)
{
    FILE *out = stdout;
    putc_unlocked(prefix, out);
    if (state.opts & opt_initial_tab)
        putc_unlocked('\t', out);
    diff_input *f = df->in;
    f->pos = df->lines[i].offset;
    uint64_t end = df->lines[i + 1].offset;
    // Counts from the start of the text, leaving out the prefix and the initial tab, so expanded
    // tabs stop where they would in the file itself.
    unsigned column = 0;
    bool expand = state.opts & opt_expand_tabs;
    while (f->pos < end) {
        int c = input_byte(f);
        if (c < 0)
            break;
        if (expand && c == '\t') {
            // Writes at least one space, then stops at the next multiple of 8: a tab at column 3
            // gives five spaces.
            do
                putc_unlocked(' ', out);
            while (++column % 8);
            continue;
        }
        putc_unlocked(c, out);
        column++;
    }
    // The marker begins with a newline because the line itself had none to end it.
    if (i == df->count && df->missing_newline)
        fputs("\n\\ No newline at end of file\n", out);
}

// An empty range passes, so a pure insertion or deletion is judged by its other side alone.
bool only_blank_lines(diff_file *df, int from, int to)
{
    for (int i = from; i <= to; i++)
        if (df->lines[i + 1].offset - df->lines[i].offset != 1)
            return false;
    return true;
}

void print_range(char sign, int start, int end)
{
    printf(" %c%d", sign, std::min(start, end));
    if (start != end)
        printf(",%d", end >= start ? end - start + 1 : 0);
}

// Prints the hunks (unless -q); false when every difference was ignored.
bool print_hunks(diff_file *f1, diff_file *f2, const std::vector<int> &J)
{
    std::vector<change> changes;
    int n1 = f1->count, n2 = f2->count;
    // Steps over matched pairs, then gathers the unmatched old lines and the new lines up to the
    // next match or the end. With three lines on each side and matches 1, 0, 3, the single change
    // is old 2..2, new 2..2.
    for (int i = 1, j = 1; i <= n1 || j <= n2;) {
        if (i <= n1 && J[i] == j) {
            i++, j++;
            continue;
        }
        change ch;
        ch.a = i;
        while (i <= n1 && J[i] == 0)
            i++;
        ch.b = i - 1;
        ch.c = j;
        ch.d = (i <= n1 ? J[i] : n2 + 1) - 1;
        j = ch.d + 1;
        changes.push_back(ch);
    }
    int context = state.context;
    bool printed = false;
    bool headers_done = false;
    for (size_t first = 0; first < changes.size();) {
        size_t last = first;
        // Changes share a hunk when their context would touch or overlap. With a context of 3, six
        // unchanged lines between them join the two and seven keep them apart. The 64-bit sums
        // allow for a very large -U.
        while (last + 1 < changes.size() &&
               static_cast<int64_t>(changes[last + 1].a) - changes[last].b - 1 < 2 * static_cast<int64_t>(context) + 1)
            last++;
        size_t next = last + 1;
        if (state.opts & opt_blank_lines) {
            bool blank = true;
            // With -B a hunk is dropped only if all its changes pass; one other change keeps the
            // whole hunk, blank changes included.
            for (size_t k = first; k <= last && blank; k++)
                blank = only_blank_lines(f1, changes[k].a, changes[k].b) &&
                        only_blank_lines(f2, changes[k].c, changes[k].d);
            if (blank) {
                first = next;
                continue;
            }
        }
        printed = true;
        // One hunk that counts is enough for -q, as report_pair prints the message.
        if (state.opts & opt_brief)
            break;
        // Held back until a hunk is really printed, so a pair whose differences are all ignored
        // prints no header.
        if (!headers_done) {
            printf("--- %s\n+++ %s\n", f1->label, f2->label);
            headers_done = true;
        }
        int old_start = std::max<int64_t>(1, static_cast<int64_t>(changes[first].a) - context);
        int old_end = std::min<int64_t>(n1, static_cast<int64_t>(changes[last].b) + context);
        int new_start = std::max<int64_t>(1, static_cast<int64_t>(changes[first].c) - context);
        int new_end = std::min<int64_t>(n2, static_cast<int64_t>(changes[last].d) + context);
        fputs("@@", stdout);
        print_range('-', old_start, old_end);
        print_range('+', new_start, new_end);
        fputs(" @@\n", stdout);
        int at = old_start;
        for (size_t k = first; k <= last; k++) {
            const change &ch = changes[k];
            // Context comes from the first file, so where -b, -w or -i let differing lines match,
            // the old spelling is shown.
            for (; at < ch.a; at++)
                put_line(f1, at, ' ');
            for (int i = ch.a; i <= ch.b; i++)
                put_line(f1, i, '-');
            for (int j = ch.c; j <= ch.d; j++)
                put_line(f2, j, '+');
            at = ch.b + 1;
        }
        for (; at <= old_end; at++)
            put_line(f1, at, ' ');
        first = next;
    }
    return printed;
}

enum : int { pair_same, pair_different, pair_binary, pair_trouble };

// A seekable descriptor for path, or -1 (reported). Pipes are copied to an unlinked file.
int open_seekable(const char *path, off_t *base)
{
    int fd = open_input_fd(path);
    if (fd < 0)
        return -1;
    *base = lseek(fd, 0, SEEK_CUR);
    // A seekable input keeps its current offset as the base, so redirected standard input is
    // compared from where it stands. Only ESPIPE leads on to the copy below; other errors are
    // reported.
    if (*base >= 0 || errno != ESPIPE)
        return *base >= 0 ? fd : (report_errno_for(path), close(fd), -1);
    char name[] = "/tmp/difXXXXXX";
    int tmp = mkstemp_or_die(name);
    // The file stays usable through the descriptor and vanishes when that is closed, whatever way
    // the program ends.
    unlink(name);
    if (copy_fd_to_eof(fd, tmp) < 0)
        fatal_error("can't copy '%s'", path);
    if (fd != 0)
        close(fd);
    *base = 0;
    return tmp;
}

// Byte comparison in blocks: same, different, or binary (a NUL byte seen).
int precompare(diff_input *x, diff_input *y)
{
    char a[2048], b[2048];
    off_t at = 0;
    for (;;) {
        ssize_t na = pread(x->fd, a, sizeof a, x->base + at);
        ssize_t nb = pread(y->fd, b, sizeof b, y->base + at);
        if (na < 0 || nb < 0) {
            x->read_errno = na < 0 ? errno : 0;
            y->read_errno = nb < 0 ? errno : 0;
            return pair_trouble;
        }
        // Only the block being compared decides this, so a NUL in an earlier, equal block does not
        // make the pair binary, nor does one after the first difference.
        bool binary = memchr(a, 0, static_cast<size_t>(na)) || memchr(b, 0, static_cast<size_t>(nb));
        if (na != nb || memcmp(a, b, static_cast<size_t>(na)) != 0)
            return binary ? pair_binary : pair_different;
        if (na == 0)
            return pair_same;
        at += na;
    }
}

void note_trouble(diff_file *df)
{
    if (df->in->read_errno) {
        errno = df->in->read_errno;
        report_errno_for(df->name);
    }
}

int diff_files(const char *name1, const char *name2, const char *label1, const char *label2)
{
    if (is_standard_input_name(name1) && is_standard_input_name(name2))
        return pair_same;
    diff_input *inputs[2] = {nullptr, nullptr};
    diff_file files[2];
    const char *names[2] = {name1, name2};
    const char *labels[2] = {label1, label2};
    // Stays in force when an open fails. The jump to done then also skips note_trouble, which
    // needs both inputs set; open_seekable has already reported the failure.
    int result = pair_trouble;
    for (int k = 0; k < 2; k++) {
        off_t base = 0;
        int fd = open_seekable(names[k], &base);
        if (fd < 0)
            goto done;
        // Zeroed memory gives position 0 and an empty buffer, so the first read refills.
        inputs[k] = static_cast<diff_input *>(zalloc_or_die(sizeof(diff_input)));
        inputs[k]->fd = fd;
        inputs[k]->base = base;
        files[k].name = names[k];
        files[k].label = labels[k];
        files[k].in = inputs[k];
    }
    result = precompare(inputs[0], inputs[1]);
    if (result == pair_different || (result == pair_binary && (state.opts & opt_text))) {
        read_lines(&files[0]);
        read_lines(&files[1]);
        // A read error has cut a table short, and hunks made from it would show lines as missing
        // that are there.
        if (!inputs[0]->read_errno && !inputs[1]->read_errno) {
            std::vector<int> J;
            try {
                J = diff_compute_matches(&files[0], &files[1]);
            } catch (...) {
                // Only allocations throw: the candidate list of a huge -d search.
                fatal_error("out of memory");
            }
            // When -b, -w, -i or -B leaves nothing to show, the pair counts as the same, for the
            // exit status and for -s alike.
            result = print_hunks(&files[0], &files[1], J) ? pair_different : pair_same;
        }
        // Checked again because matching and printing read the files once more and can fail too.
        if (inputs[0]->read_errno || inputs[1]->read_errno)
            result = pair_trouble;
    }
    if (result == pair_trouble) {
        note_trouble(&files[0]);
        note_trouble(&files[1]);
    }
done:
    for (diff_input *in : inputs) {
        if (in) {
            // Standard input is left open, as it was not opened here.
            if (in->fd != 0)
                close(in->fd);
            free(in);
        }
    }
    return result;
}

void report_pair(int result, const char *name1, const char *name2)
{
    if (result == pair_trouble) {
        state.status |= 2;
        return;
    }
    if (result != pair_same)
        state.status |= 1;
    // Binary pairs get this line in any mode, since they have no hunks; text pairs only with -q,
    // as otherwise the hunks have been printed.
    if (result == pair_binary || (result == pair_different && (state.opts & opt_brief)))
        printf("Files %s and %s differ\n", name1, name2);
    else if (result == pair_same && (state.opts & opt_identical))
        printf("Files %s and %s are identical\n", name1, name2);
}

void compare_and_report(const char *name1, const char *name2)
{
    const char *label1 = state.labels[0] ? state.labels[0] : name1;
    const char *label2 = state.labels[1] ? state.labels[1] : name2;
    report_pair(diff_files(name1, name2, label1, label2), name1, name2);
}

// Directory walks.

std::string joined_path(const char *dir, const std::string &name)
{
    char *path = join_path(dir, name.c_str());
    std::string result = path;
    free(path);
    return result;
}

struct tree_entry {
    std::string name;   // relative to the root
    mode_t mode;
};

struct tree_walk {
    size_t root_length;
    const char *other_root;
    std::vector<tree_entry> *entries;
};

const char *relative_part(const char *path, size_t root_length)
{
    // Skipping the slashes makes names from both trees comparable whether or not a root was given
    // with a trailing slash: "old/x" gives "x" for both "old" and "old/".
    const char *rel = path + root_length;
    while (*rel == '/')
        rel++;
    return rel;
}

int collect_file(const char *path, struct stat *st, void *data, int)
{
    tree_walk *w = static_cast<tree_walk *>(data);
    w->entries->push_back(tree_entry{relative_part(path, w->root_length), st->st_mode});
    return 1;
}

int collect_dir(const char *path, struct stat *st, void *data, int depth)
{
    // The root itself is entered but not listed, since it has no relative name to pair up.
    if (depth == 0)
        return 1;
    tree_walk *w = static_cast<tree_walk *>(data);
    const char *rel = relative_part(path, w->root_length);
    if (!(state.opts & opt_recursive)) {
        w->entries->push_back(tree_entry{rel, st->st_mode});
        return 2;
    }
    std::string other = joined_path(w->other_root, rel);
    struct stat ost;
    int r = stat(other.c_str(), &ost);
    // A directory on both sides is entered without an entry of its own; the files inside are
    // listed and pair up in the merge.
    if (r == 0 && S_ISDIR(ost.st_mode))
        return 1;
    if (r != 0 && errno != ENOENT) {
        report_errno_for(other.c_str());
        state.status |= 2;
        return 2;
    }
    // A directory against a file is reported in the merge; one missing is entered only under -N.
    if (r == 0) {
        w->entries->push_back(tree_entry{rel, st->st_mode});
        return 2;
    }
    if (state.opts & opt_new_file)
        return 1;
    state.status |= 1;
    return 2;
}

bool walk_one(const char *root, const char *other_root, std::vector<tree_entry> *entries)
{
    tree_walk w = {strlen(root), other_root, entries};
    bool ok = walk_tree(root, walk_recurse | walk_follow, collect_file, collect_dir, &w, 0);
    // diff_directories merges the two lists with this same strcmp order, and the cut for -S below
    // needs it as well.
    std::sort(entries->begin(), entries->end(),
              [](const tree_entry &x, const tree_entry &y) { return strcmp(x.name.c_str(), y.name.c_str()) < 0; });
    if (state.start_name)
        entries->erase(entries->begin(),
                       std::find_if(entries->begin(), entries->end(), [](const tree_entry &e) {
                           return strcmp(e.name.c_str(), state.start_name) >= 0;
                       }));
    return ok;
}

const char *kind_name(mode_t mode)
{
    return S_ISDIR(mode) ? "directory" : "regular file";
}

void only_in(const char *root, const std::string &name)
{
    size_t slash = name.rfind('/');
    // The directory part moves to the left of the colon: "sub/x" under "old" prints "Only in
    // old/sub: x".
    std::string dir = slash == std::string::npos ? root : joined_path(root, name.substr(0, slash));
    printf("Only in %s: %s\n", dir.c_str(), name.c_str() + (slash == std::string::npos ? 0 : slash + 1));
    state.status |= 1;
}

void compare_one_sided(const std::string &path, mode_t mode, bool first_side)
{
    if (!S_ISREG(mode)) {
        printf("File %s is not a regular file or directory and was skipped\n", path.c_str());
        return;
    }
    // /dev/null reads as an empty file, so the lines of a text file come out as all removed or all
    // added.
    if (first_side)
        compare_and_report(path.c_str(), "/dev/null");
    else
        compare_and_report("/dev/null", path.c_str());
}

void diff_directories(const char *root1, const char *root2)
{
    std::vector<tree_entry> list1, list2;
    // A failed walk marks trouble, but whatever was collected is still compared.
    if (!walk_one(root1, root2, &list1))
        state.status |= 2;
    if (!walk_one(root2, root1, &list2))
        state.status |= 2;
    bool new_file = state.opts & opt_new_file;
    size_t i = 0, j = 0;
    while (i < list1.size() || j < list2.size()) {
        // Once one list runs out, the order is fixed so that the rest comes from the other. A
        // negative order means that the name exists only in the first tree, a positive one only in
        // the second.
        int order = i == list1.size() ? 1 : j == list2.size() ? -1 : strcmp(list1[i].name.c_str(), list2[j].name.c_str());
        if (order != 0) {
            bool first_side = order < 0;
            const tree_entry &e = first_side ? list1[i++] : list2[j++];
            const char *root = first_side ? root1 : root2;
            if (new_file)
                compare_one_sided(joined_path(root, e.name), e.mode, first_side);
            else
                only_in(root, e.name);
            continue;
        }
        std::string p1 = joined_path(root1, list1[i].name);
        std::string p2 = joined_path(root2, list2[j].name);
        mode_t m1 = list1[i].mode, m2 = list2[j].mode;
        i++, j++;
        if (S_ISDIR(m1) && S_ISDIR(m2)) {
            printf("Common subdirectories: %s and %s\n", p1.c_str(), p2.c_str());
        } else if (S_ISREG(m1) && S_ISREG(m2)) {
            compare_and_report(p1.c_str(), p2.c_str());
        } else if ((S_ISREG(m1) || S_ISDIR(m1)) && (S_ISREG(m2) || S_ISDIR(m2))) {
            printf("File %s is a %s while file %s is a %s\n", p1.c_str(), kind_name(m1), p2.c_str(), kind_name(m2));
            state.status |= 1;
        } else {
            // Names the entry that is neither a file nor a directory, or the first one if both are
            // such.
            printf("File %s is not a regular file or directory and was skipped\n",
                   (S_ISREG(m1) || S_ISDIR(m1) ? p2 : p1).c_str());
        }
    }
}

void stat_operand(const char *name, struct stat *st)
{
    int r = is_standard_input_name(name) ? fstat(0, st) : stat(name, st);
    if (r != 0)
        fatal_error_with_errno("can't stat '%s'", name);
}

// Every field must agree. A false result costs no more than reading the contents, so the test can
// be strict.
bool same_file(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_size == b->st_size &&
           a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec &&
           a->st_ctim.tv_sec == b->st_ctim.tv_sec && a->st_ctim.tv_nsec == b->st_ctim.tv_nsec &&
           a->st_mode == b->st_mode && a->st_nlink == b->st_nlink && a->st_uid == b->st_uid &&
           a->st_gid == b->st_gid;
}

} // namespace

int applet_diff(int, char **argv)
{
    failure_exit_code = 2;
    state = diff_state{};
    state.context = 3;
    list_node *labels = nullptr;
    option_rules = "=2:L::U+";
    long_options_list = "text\0\0a"
                        "ignore-space-change\0\0b"
                        "minimal\0\0d"
                        "ignore-case\0\0i"
                        "label\0\1L"
                        "new-file\0\0N"
                        "brief\0\0q"
                        "recursive\0\0r"
                        "report-identical-files\0\0s"
                        "starting-file\0\1S"
                        "expand-tabs\0\0t"
                        "initial-tab\0\0T"
                        "unified\0\1U"
                        "ignore-all-space\0\0w"
                        "ignore-blank-lines\0\0B"
                        "show-c-function\0\0p"
                        "ignore-tab-expansion\0\0E";
    // The place of each letter in the string sets its bit, so the order must match the opt_
    // values: a is bit 0, w is bit 13, B is bit 16. The bits of u, p and E are not consulted, and
    // the pointers follow the order of L, S and U.
    state.opts = parse_options(argv, "abdiL:NqrsS:tTU:wupBE", &labels, &state.start_name, &state.context);
    // The first label goes to the first file and the second to the second; with only one, the
    // second file keeps its name.
    for (int k = 0; k < 2 && labels; k++)
        state.labels[k] = static_cast<const char *>(list_pop_front(&labels));
    list_free_all(labels, nullptr);
    argv += optind;
    const char *name1 = argv[0], *name2 = argv[1];
    struct stat st1, st2;
    stat_operand(name1, &st1);
    stat_operand(name2, &st2);
    if (same_file(&st1, &st2))
        return 0;
    bool dir1 = S_ISDIR(st1.st_mode), dir2 = S_ISDIR(st2.st_mode);
    if ((dir1 || dir2) && (is_standard_input_name(name1) || is_standard_input_name(name2)))
        fatal_error("can't compare stdin to a directory");
    if (dir1 && dir2) {
        diff_directories(name1, name2);
    } else {
        // Declared out here because name1 or name2 may point into it until the comparison is done.
        std::string joined;
        if (dir1 || dir2) {
            // A file against a directory is compared with the entry of the same name inside it:
            // "dir" and "a/f" become "dir/f" and "a/f".
            joined = joined_path(dir1 ? name1 : name2, path_last_component(dir1 ? name2 : name1));
            struct stat st;
            stat_operand(joined.c_str(), &st);
            (dir1 ? name1 : name2) = joined.c_str();
        }
        compare_and_report(name1, name2);
    }
    // Trouble outranks differences: a status with both bits set, 3, exits with 2.
    exit_after_stdout_flush(state.status & 2 ? 2 : state.status & 1);
}
