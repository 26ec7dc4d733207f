// The deflate encoder (hash chains, lazy matching, a tuning per level) and the gzip applet.
#include "archive/codec.h"
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/digest.h"
#include "support/options.h"
#include "support/wrappers.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned window_size = 32768;
constexpr unsigned window_mask = window_size - 1;
constexpr unsigned window_buffer = 2 * window_size;
constexpr unsigned hash_bits = 13;
constexpr unsigned hash_size = 1u << hash_bits;
constexpr unsigned hash_mask = hash_size - 1;
// Three shifts of 5 make 15, so under the 15-bit mask a byte has left the hash once three newer
// ones are in. The hash therefore depends on exactly the last three bytes.
constexpr unsigned hash_shift = 5;
// Chains are walked over a 15-bit hash of the same three bytes: its buckets split the 13-bit
// ones, and the 13-bit chain's link limit is kept by counting insertions per bucket.
constexpr unsigned walk_hash_size = 1u << 15;
constexpr unsigned min_match = 3;
constexpr unsigned max_match = 258;
constexpr unsigned min_lookahead = max_match + min_match + 1;
// 32768 - 262 = 32506, the longest distance searched. It fits the slide in fill_window, which
// starts at position 65274: 65274 - 32506 = 32768, the first byte of the half that is kept.
constexpr unsigned max_dist = window_size - min_lookahead;
// Per level: a match this long quarters the chain walked for the next one; a match this long
// is not bettered at the next position; this long ends a search; links walked at most.
struct deflate_tuning {
    uint16_t good_length, lazy_length, nice_length, max_chain;
};
constexpr deflate_tuning tunings[10] = {
    {32, 258, 258, 4096},  // no level given: as 9
    {4, 4, 8, 4}, {4, 5, 16, 8}, {4, 6, 32, 32}, {4, 4, 16, 16}, {8, 16, 32, 32},
    {8, 16, 128, 128}, {8, 32, 128, 256}, {32, 128, 258, 1024}, {32, 258, 258, 4096},
};
constexpr unsigned too_far = 4096;
constexpr unsigned lit_bufsize = 8192;
constexpr unsigned dist_bufsize = 8192;
constexpr unsigned out_bufsize = 8192;

constexpr unsigned literals = 256;
constexpr unsigned end_block = 256;
constexpr unsigned length_codes = 29;
constexpr unsigned l_codes = literals + 1 + length_codes;
constexpr unsigned d_codes = 30;
constexpr unsigned bl_codes = 19;
// A tree over n symbols has up to n - 1 inner nodes besides its leaves, and heap slot 0 stays
// unused because the children of k sit at 2k and 2k + 1.
constexpr unsigned heap_size = 2 * l_codes + 1;
constexpr unsigned max_bits = 15;
constexpr unsigned max_bl_bits = 7;
constexpr unsigned rep_3_6 = 16, repz_3_10 = 17, repz_11_138 = 18;

const uint8_t extra_lbits[length_codes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint8_t extra_dbits[d_codes] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const uint8_t extra_blbits[bl_codes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
const uint8_t bl_order[bl_codes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Frequency while counting, code once assigned; parent while building, length after.
struct deflate_tree {
    uint16_t freq_code;
    uint16_t dad_len;
};

// What build_tree needs to know about one tree. stat is null for the bit-length tree, which has no
// fixed counterpart; extra is indexed from symbol extra_base; max_code is a result, the highest
// symbol that got a code.
struct tree_desc {
    deflate_tree *dyn;
    const deflate_tree *stat;
    const uint8_t *extra;
    unsigned extra_base;
    unsigned elems;
    unsigned max_length;
    int max_code;
};

struct static_tables {
    // 288 entries although 286 symbols exist: the last two take part in the code assignment, and
    // without them the 9-bit fixed codes would come out different.
    deflate_tree ltree[l_codes + 2];
    deflate_tree dtree[d_codes];
    uint8_t length_code[256];
    uint8_t dist_code[512];
    uint8_t base_length[length_codes];
    uint16_t base_dist[d_codes];
};

// Everything of one run of the applet: reused for every file, never reallocated.
struct deflate_state {
    // Bit writer and output.
    uint64_t bit_buffer;
    // Below 32 between calls of send_bits, which leaves room for the next value in the 64-bit
    // buffer.
    unsigned bit_count;
    unsigned out_pos;
    // Input.
    uint64_t bytes_in;
    uint32_t crc;
    bool end_of_input;
    bool read_failed;
    // Matcher.
    unsigned strstart;
    unsigned lookahead;
    unsigned match_start;
    unsigned prev_length;
    deflate_tuning tuning;
    // Signed, because it goes negative when the window slides under a long block. flush_block
    // takes that as the sign that the raw bytes are gone.
    long block_start;
    unsigned hash;
    // Trees and block counters.
    deflate_tree dyn_ltree[heap_size];
    deflate_tree dyn_dtree[2 * d_codes + 1];
    deflate_tree bl_tree[2 * bl_codes + 1];
    tree_desc l_desc, d_desc, bl_desc;
    uint16_t bl_count[max_bits + 1];
    int heap[heap_size];
    // heap[1] to heap[heap_len] is the live heap. From heap_max to the end of the same array lie
    // the nodes already taken out, the root first.
    int heap_len, heap_max;
    uint8_t depth[heap_size];
    uint64_t opt_len, static_len;
    unsigned last_lit, last_dist, last_flags;
    uint8_t flags, flag_bit;
    uint8_t flag_buf[lit_bufsize / 8];
    static_tables st;
    // The five buffers.
    uint8_t l_buf[lit_bufsize];
    uint8_t out_buf[out_bufsize];
    uint16_t d_buf[dist_bufsize];
    // A match may be compared up to max_match bytes past the data near the end of input.
    uint8_t window[window_buffer + max_match + 8];
    // Indexed by position modulo the window; holds the next older position with the same 15-bit
    // hash. 0 ends a chain, so position 0 itself is never offered as a match.
    uint16_t prev[window_size];
    uint16_t head[hash_size];
    uint16_t walk_head[walk_hash_size];
    uint32_t bucket_count[hash_size];  // insertions into each 13-bit bucket
    uint32_t inserted_as[window_size];  // a position's bucket_count before its insertion
};

// Huffman codes go out from their top bit while send_bits packs from the low end, so codes are
// stored reversed: 110 becomes 011.
unsigned bit_reverse(unsigned code, unsigned len)
{
    unsigned r = 0;
    while (len--) {
        r = r << 1 | (code & 1);
        code >>= 1;
    }
    return r;
}

// Assigns canonical codes from the lengths alone. Symbols of lengths 1, 2 and 2 get 0, 10 and 11,
// since next_code[2] is (0 + 1) << 1 = 2. bl_count must agree with the lengths in tree, and
// bl_count[0] must be 0.
void gen_codes(deflate_tree *tree, int max_code, const uint16_t *bl_count)
{
    uint16_t next_code[max_bits + 1];
    unsigned code = 0;
    for (unsigned bits = 1; bits <= max_bits; bits++)
        next_code[bits] = uint16_t(code = (code + bl_count[bits - 1]) << 1);
    for (int n = 0; n <= max_code; n++) {
        unsigned len = tree[n].dad_len;
        if (len)
            tree[n].freq_code = uint16_t(bit_reverse(next_code[len]++, len));
    }
}

void build_static_tables(static_tables *t)
{
    unsigned length = 0;
    // Codes 0 to 27 fill the 256 slots, indexed by match length - 3. Length 11 is slot 8 and code
    // 8, sent as symbol 265 with one extra bit.
    for (unsigned code = 0; code < length_codes - 1; code++) {
        t->base_length[code] = uint8_t(length);
        for (unsigned n = 0; n < 1u << extra_lbits[code]; n++)
            t->length_code[length++] = uint8_t(code);
    }
    // Length 258 has its own code, overriding the last slot of code 27's range.
    t->length_code[length - 1] = length_codes - 1;
    t->base_length[length_codes - 1] = 255;
    unsigned dist = 0;
    for (unsigned code = 0; code < 16; code++) {
        t->base_dist[code] = uint16_t(dist);
        for (unsigned n = 0; n < 1u << extra_dbits[code]; n++)
            t->dist_code[dist++] = uint8_t(code);
    }
    // From code 16 on there are at least 7 extra bits, so one slot can stand for 128 distances.
    // dist becomes 256 >> 7 = 2 and code 16 gets base 256; a stored distance of 300 is then found
    // in slot 256 + 2.
    dist >>= 7;
    for (unsigned code = 16; code < d_codes; code++) {
        t->base_dist[code] = uint16_t(dist << 7);
        for (unsigned n = 0; n < 1u << (extra_dbits[code] - 7); n++)
            t->dist_code[256 + dist++] = uint8_t(code);
    }
    uint16_t bl_count[max_bits + 1] = {};
    unsigned n = 0;
    for (; n <= 143; n++, bl_count[8]++)
        t->ltree[n].dad_len = 8;
    for (; n <= 255; n++, bl_count[9]++)
        t->ltree[n].dad_len = 9;
    for (; n <= 279; n++, bl_count[7]++)
        t->ltree[n].dad_len = 7;
    for (; n <= 287; n++, bl_count[8]++)
        t->ltree[n].dad_len = 8;
    gen_codes(t->ltree, l_codes + 1, bl_count);
    for (n = 0; n < d_codes; n++) {
        t->dtree[n].dad_len = 5;
        t->dtree[n].freq_code = uint16_t(bit_reverse(n, 5));
    }
}

unsigned dist_code_of(const deflate_state *s, unsigned dist)
{
    return dist < 256 ? s->st.dist_code[dist] : s->st.dist_code[256 + (dist >> 7)];
}

// ---- output ----

void flush_output(deflate_state *s)
{
    write_all_or_die(1, s->out_buf, s->out_pos);
    s->out_pos = 0;
}

// Flushing as soon as the buffer is full keeps out_pos below out_bufsize between calls. The
// stored-block copy relies on this to find room and make progress.
void put_byte(deflate_state *s, uint8_t byte)
{
    s->out_buf[s->out_pos++] = byte;
    if (s->out_pos == out_bufsize)
        flush_output(s);
}

// value must have no bits above length, since nothing masks them. At most 31 bits are waiting and
// the longest code adds 15, so the 64-bit buffer cannot overflow.
void send_bits(deflate_state *s, unsigned value, unsigned length)
{
    s->bit_buffer |= uint64_t(value) << s->bit_count;
    s->bit_count += length;
    if (s->bit_count >= 32) {
        if (s->out_pos + 4 <= out_bufsize) {
            uint8_t *p = s->out_buf + s->out_pos;
            p[0] = uint8_t(s->bit_buffer);
            p[1] = uint8_t(s->bit_buffer >> 8);
            p[2] = uint8_t(s->bit_buffer >> 16);
            p[3] = uint8_t(s->bit_buffer >> 24);
            s->out_pos += 4;
            if (s->out_pos == out_bufsize)
                flush_output(s);
        } else {
            for (int i = 0; i < 4; i++)
                put_byte(s, uint8_t(s->bit_buffer >> 8 * i));
        }
        s->bit_buffer >>= 32;
        s->bit_count -= 32;
    }
}

void send_code(deflate_state *s, unsigned symbol, const deflate_tree *tree)
{
    send_bits(s, tree[symbol].freq_code, tree[symbol].dad_len);
}

// Pads to a byte boundary.
void bits_windup(deflate_state *s)
{
    // Eleven waiting bits go out as two bytes, the second filled up with zero bits.
    while (s->bit_count > 0) {
        put_byte(s, uint8_t(s->bit_buffer));
        s->bit_buffer >>= 8;
        s->bit_count = s->bit_count > 8 ? s->bit_count - 8 : 0;
    }
    s->bit_buffer = 0;
}

// ---- trees ----

void init_block(deflate_state *s)
{
    for (unsigned n = 0; n < l_codes; n++)
        s->dyn_ltree[n].freq_code = 0;
    for (unsigned n = 0; n < d_codes; n++)
        s->dyn_dtree[n].freq_code = 0;
    for (unsigned n = 0; n < bl_codes; n++)
        s->bl_tree[n].freq_code = 0;
    // The end symbol is sent once per block without passing through tally, so it is counted here.
    s->dyn_ltree[end_block].freq_code = 1;
    s->opt_len = s->static_len = 0;
    s->last_lit = s->last_dist = s->last_flags = 0;
    s->flags = 0;
    s->flag_bit = 1;
}

// Ties go to the shallower subtree, which keeps code lengths short.
bool smaller(const deflate_tree *tree, const uint8_t *depth, int n, int m)
{
    return tree[n].freq_code < tree[m].freq_code ||
           (tree[n].freq_code == tree[m].freq_code && depth[n] <= depth[m]);
}

void heap_down(deflate_state *s, const deflate_tree *tree, int k)
{
    int v = s->heap[k];
    int j = k << 1;
    while (j <= s->heap_len) {
        if (j < s->heap_len && smaller(tree, s->depth, s->heap[j + 1], s->heap[j]))
            j++;
        if (smaller(tree, s->depth, v, s->heap[j]))
            break;
        s->heap[k] = s->heap[j];
        k = j;
        j <<= 1;
    }
    s->heap[k] = v;
}

// Lengths from the tree, limited to max_length by moving leaves up from the overflow.
void gen_bitlen(deflate_state *s, tree_desc *desc)
{
    deflate_tree *tree = desc->dyn;
    int max_code = desc->max_code;
    unsigned max_length = desc->max_length;
    for (unsigned bits = 0; bits <= max_bits; bits++)
        s->bl_count[bits] = 0;
    tree[s->heap[s->heap_max]].dad_len = 0;
    int overflow = 0;
    int h;
    // Runs from the root down. A parent comes before its children, so its dad_len already holds a
    // length while the child's still names the parent. Lengths past the limit are cut to it and
    // counted as overflow.
    for (h = s->heap_max + 1; h < int(heap_size); h++) {
        int n = s->heap[h];
        unsigned bits = tree[tree[n].dad_len].dad_len + 1u;
        if (bits > max_length) {
            bits = max_length;
            overflow++;
        }
        tree[n].dad_len = uint16_t(bits);
        // Inner nodes are numbered above max_code. They need a length for the sake of their
        // children but get no code.
        if (n > max_code)
            continue;
        s->bl_count[bits]++;
        unsigned xbits = unsigned(n) >= desc->extra_base ? desc->extra[n - desc->extra_base] : 0;
        uint64_t f = tree[n].freq_code;
        s->opt_len += f * (bits + xbits);
        if (desc->stat)
            s->static_len += f * (desc->stat[n].dad_len + xbits);
    }
    if (overflow == 0)
        return;
    // Each round replaces a leaf at depth bits with two leaves one level down, one of them taken
    // from max_length. The number of leaves stays the same (-1 + 2 - 1 = 0), while the code space
    // in use shrinks until the lengths form a valid code.
    do {
        unsigned bits = max_length - 1;
        while (s->bl_count[bits] == 0)
            bits--;
        s->bl_count[bits]--;
        s->bl_count[bits + 1] += 2;
        s->bl_count[max_length]--;
        overflow -= 2;
    } while (overflow > 0);
    h = int(heap_size);
    // Lengths are dealt out again from the far end of heap, where the least frequent leaves lie,
    // longest first. opt_len is corrected by the change times the frequency; static_len does not
    // depend on these lengths.
    for (unsigned bits = max_length; bits != 0; bits--) {
        unsigned n = s->bl_count[bits];
        while (n != 0) {
            int m = s->heap[--h];
            if (m > max_code)
                continue;
            if (tree[m].dad_len != bits) {
                s->opt_len += (int64_t(bits) - tree[m].dad_len) * tree[m].freq_code;
                tree[m].dad_len = uint16_t(bits);
            }
            n--;
        }
    }
}

// Turns the frequencies of one tree into lengths and codes and adds its cost to opt_len and
// static_len. The codes overwrite the frequencies, so the tree has to be cleared by init_block and
// counted afresh before it is built again.
void build_tree(deflate_state *s, tree_desc *desc)
{
    deflate_tree *tree = desc->dyn;
    int max_code = -1;
    s->heap_len = 0;
    s->heap_max = int(heap_size);
    for (unsigned n = 0; n < desc->elems; n++) {
        if (tree[n].freq_code) {
            s->heap[++s->heap_len] = max_code = int(n);
            s->depth[n] = 0;
        } else {
            tree[n].dad_len = 0;
        }
    }
    // At least two codes, so that every used symbol has a length of one bit or more.
    while (s->heap_len < 2) {
        // A block without matches uses no distance code: max_code goes from -1 to 0 and then 1,
        // and both get frequency 1. gen_bitlen will charge for these symbols although they are not
        // sent, so their cost is taken off both totals in advance.
        int node = s->heap[++s->heap_len] = max_code < 2 ? ++max_code : 0;
        tree[node].freq_code = 1;
        s->depth[node] = 0;
        s->opt_len--;
        if (desc->stat)
            s->static_len -= desc->stat[node].dad_len;
    }
    desc->max_code = max_code;
    for (int n = s->heap_len / 2; n >= 1; n--)
        heap_down(s, tree, n);
    int node = int(desc->elems);
    // The two least frequent nodes, n and m, are stacked for gen_bitlen and joined under a new
    // node, numbered from elems up. The new node takes the root's slot and sinks to its place.
    do {
        int n = s->heap[1];
        s->heap[1] = s->heap[s->heap_len--];
        heap_down(s, tree, 1);
        int m = s->heap[1];
        s->heap[--s->heap_max] = n;
        s->heap[--s->heap_max] = m;
        tree[node].freq_code = uint16_t(tree[n].freq_code + tree[m].freq_code);
        s->depth[node] = uint8_t((s->depth[n] >= s->depth[m] ? s->depth[n] : s->depth[m]) + 1);
        tree[n].dad_len = tree[m].dad_len = uint16_t(node);
        s->heap[1] = node++;
        heap_down(s, tree, 1);
    } while (s->heap_len >= 2);
    s->heap[--s->heap_max] = s->heap[1];
    // The order matters: gen_bitlen still needs the frequencies and fills bl_count, from which
    // gen_codes then derives the codes that replace them.
    gen_bitlen(s, desc);
    gen_codes(tree, max_code, s->bl_count);
}

// Counts (scan) or sends the run-length coded code lengths of a tree.
template <bool sending>
void walk_lengths(deflate_state *s, deflate_tree *tree, int max_code)
{
    int prevlen = -1;
    unsigned nextlen = tree[0].dad_len;
    unsigned count = 0, max_count = 7, min_count = 4;
    if (nextlen == 0) {
        max_count = 138;
        min_count = 3;
    }
    // The guard ends the last run. It stays in place for the sending pass, which must split the
    // runs exactly as they were counted.
    if (!sending)
        tree[max_code + 1].dad_len = 0xffff;  // guard
    // Eight codes of length 5 before a different one: the run stops at 7 and goes out as a 5 and a
    // repeat of 6; the eighth is a run of 1, below min_count, and goes out as a plain 5. Twelve
    // zeros become one repz_11_138 with the extra value 1.
    for (int n = 0; n <= max_code; n++) {
        unsigned curlen = nextlen;
        nextlen = tree[n + 1].dad_len;
        if (++count < max_count && curlen == nextlen)
            continue;
        if (count < min_count) {
            if (sending) {
                do
                    send_code(s, curlen, s->bl_tree);
                while (--count != 0);
            } else {
                s->bl_tree[curlen].freq_code = uint16_t(s->bl_tree[curlen].freq_code + count);
            }
        } else if (curlen != 0) {
            if (int(curlen) != prevlen) {
                if (sending) {
                    send_code(s, curlen, s->bl_tree);
                    count--;
                } else {
                    s->bl_tree[curlen].freq_code++;
                }
            }
            if (sending) {
                send_code(s, rep_3_6, s->bl_tree);
                send_bits(s, count - 3, 2);
            } else {
                s->bl_tree[rep_3_6].freq_code++;
            }
        } else if (count <= 10) {
            if (sending) {
                send_code(s, repz_3_10, s->bl_tree);
                send_bits(s, count - 3, 3);
            } else {
                s->bl_tree[repz_3_10].freq_code++;
            }
        } else {
            if (sending) {
                send_code(s, repz_11_138, s->bl_tree);
                send_bits(s, count - 11, 7);
            } else {
                s->bl_tree[repz_11_138].freq_code++;
            }
        }
        count = 0;
        prevlen = int(curlen);
        // A new nonzero length is sent once before it can be repeated, hence 7 and 4. If the same
        // length goes on after a full run, that has been done, and 6 and 3 apply.
        if (nextlen == 0) {
            max_count = 138;
            min_count = 3;
        } else if (curlen == nextlen) {
            max_count = 6;
            min_count = 3;
        } else {
            max_count = 7;
            min_count = 4;
        }
    }
}

// Index into bl_order of the last bit-length code to send (at least 3).
int build_bl_tree(deflate_state *s)
{
    walk_lengths<false>(s, s->dyn_ltree, s->l_desc.max_code);
    walk_lengths<false>(s, s->dyn_dtree, s->d_desc.max_code);
    build_tree(s, &s->bl_desc);
    int max_blindex;
    for (max_blindex = bl_codes - 1; max_blindex >= 3; max_blindex--)
        if (s->bl_tree[bl_order[max_blindex]].dad_len != 0)
            break;
    return max_blindex;
}

// Replays what tally recorded. Each flag byte tells, low bit first, which of eight symbols are
// matches, and d_buf advances on matches alone. A stored distance of 300 is sent as code 16 with
// 300 - 256 = 44 in 7 extra bits.
void compress_block(deflate_state *s, const deflate_tree *ltree, const deflate_tree *dtree)
{
    unsigned dx = 0, fx = 0;
    uint8_t flag = 0;
    for (unsigned lx = 0; lx < s->last_lit; lx++) {
        if ((lx & 7) == 0)
            flag = s->flag_buf[fx++];
        unsigned lc = s->l_buf[lx];
        if ((flag & 1) == 0) {
            send_code(s, lc, ltree);
        } else {
            unsigned code = s->st.length_code[lc];
            send_code(s, code + literals + 1, ltree);
            if (unsigned extra = extra_lbits[code])
                send_bits(s, lc - s->st.base_length[code], extra);
            unsigned dist = s->d_buf[dx++];
            code = dist_code_of(s, dist);
            send_code(s, code, dtree);
            if (unsigned extra = extra_dbits[code])
                send_bits(s, dist - s->st.base_dist[code], extra);
        }
        flag >>= 1;
    }
    send_code(s, end_block, ltree);
}

// Builds the trees, picks a stored, fixed or dynamic block by size and starts the counts anew. The
// block covers the window from block_start up to strstart, so callers flush with strstart just
// past the last recorded byte and then move block_start there.
void flush_block(deflate_state *s, bool last)
{
    s->flag_buf[s->last_flags] = s->flags;
    build_tree(s, &s->l_desc);
    build_tree(s, &s->d_desc);
    int max_blindex = build_bl_tree(s);
    uint64_t dynamic_bits = s->opt_len + 3u * unsigned(max_blindex + 1) + 17;
    uint64_t opt_bytes = (dynamic_bits + 10) >> 3;
    uint64_t static_bytes = (s->static_len + 10) >> 3;
    uint64_t cheaper = static_bytes <= opt_bytes ? static_bytes : opt_bytes;
    uint64_t stored_len = uint64_t(long(s->strstart) - s->block_start);
    // A stored block copies raw bytes, so they must still be in the window, and its length field
    // has 16 bits. The 4 stands for that length and its complement.
    if (s->block_start >= 0 && stored_len <= 0xffff && stored_len + 4 <= cheaper) {
        send_bits(s, last, 3);
        bits_windup(s);
        put_byte(s, uint8_t(stored_len));
        put_byte(s, uint8_t(stored_len >> 8));
        put_byte(s, uint8_t(~stored_len));
        put_byte(s, uint8_t(~stored_len >> 8));
        const uint8_t *p = s->window + s->block_start;
        for (uint64_t left = stored_len; left > 0;) {
            unsigned room = out_bufsize - s->out_pos;
            unsigned n = left < room ? unsigned(left) : room;
            memcpy(s->out_buf + s->out_pos, p, n);
            s->out_pos += n;
            p += n;
            left -= n;
            if (s->out_pos == out_bufsize)
                flush_output(s);
        }
    } else if (static_bytes <= opt_bytes) {
        send_bits(s, 2 + last, 3);
        compress_block(s, s->st.ltree, s->st.dtree);
    } else {
        send_bits(s, 4 + last, 3);
        // The first two subtractions cannot go below zero: end_block has a code, so lcodes is at
        // least 257, and build_tree provides at least two distance codes.
        int lcodes = s->l_desc.max_code + 1, dcodes = s->d_desc.max_code + 1, blcodes = max_blindex + 1;
        send_bits(s, unsigned(lcodes - 257), 5);
        send_bits(s, unsigned(dcodes - 1), 5);
        send_bits(s, unsigned(blcodes - 4), 4);
        for (int rank = 0; rank < blcodes; rank++)
            send_bits(s, s->bl_tree[bl_order[rank]].dad_len, 3);
        walk_lengths<true>(s, s->dyn_ltree, lcodes - 1);
        walk_lengths<true>(s, s->dyn_dtree, dcodes - 1);
        compress_block(s, s->dyn_ltree, s->dyn_dtree);
    }
    init_block(s);
    if (last)
        bits_windup(s);
}

// Records a literal (dist 0) or a match (dist - 1, length - 3); true when the block should end.
bool tally(deflate_state *s, unsigned dist, unsigned lc)
{
    s->l_buf[s->last_lit++] = uint8_t(lc);
    if (dist == 0) {
        s->dyn_ltree[lc].freq_code++;
    } else {
        dist--;
        s->dyn_ltree[s->st.length_code[lc] + literals + 1].freq_code++;
        s->dyn_dtree[dist_code_of(s, dist)].freq_code++;
        s->d_buf[s->last_dist++] = uint16_t(dist);
        s->flags |= s->flag_bit;
    }
    s->flag_bit = uint8_t(s->flag_bit << 1);
    if ((s->last_lit & 7) == 0) {
        s->flag_buf[s->last_flags++] = s->flags;
        s->flags = 0;
        s->flag_bit = 1;
    }
    // Ends a block early where its statistics stopped fitting the data.
    if ((s->last_lit & 0xfff) == 0) {
        // An estimate of 8 bits per symbol plus the distance bits. 4096 symbols with 1000 matches
        // of 10 distance bits each give 42768 bits, or 5346 bytes; the block then ends if it has
        // covered 10694 bytes or more.
        uint64_t out_length = uint64_t(s->last_lit) * 8;
        uint64_t in_length = uint64_t(long(s->strstart) - s->block_start);
        for (unsigned code = 0; code < d_codes; code++)
            out_length += uint64_t(s->dyn_dtree[code].freq_code) * (5 + extra_dbits[code]);
        out_length >>= 3;
        if (s->last_dist < s->last_lit / 2 && out_length < in_length / 2)
            return true;
    }
    // One symbol short of full: with 8191 symbols, the incomplete flag group that flush_block
    // stores still lands in the last byte of flag_buf, index 1023.
    return s->last_lit == lit_bufsize - 1 || s->last_dist == dist_bufsize;
}

// ---- matcher ----

void fill_window(deflate_state *s)
{
    // Moves the upper half of the window down. Table entries that pointed into the lost half
    // become 0, meaning no link. inserted_as needs no change, because its index is taken modulo
    // the window and it holds counts, not positions.
    if (s->strstart >= window_size + max_dist) {
        memcpy(s->window, s->window + window_size, window_size);
        // This may wrap, which does no harm: match_start is used in differences from strstart, and
        // those still come out right.
        s->match_start -= window_size;
        s->strstart -= window_size;
        s->block_start -= long(window_size);
        for (unsigned n = 0; n < hash_size; n++)
            s->head[n] = uint16_t(s->head[n] >= window_size ? s->head[n] - window_size : 0);
        for (unsigned n = 0; n < walk_hash_size; n++)
            s->walk_head[n] = uint16_t(s->walk_head[n] >= window_size ? s->walk_head[n] - window_size : 0);
        for (unsigned n = 0; n < window_size; n++)
            s->prev[n] = uint16_t(s->prev[n] >= window_size ? s->prev[n] - window_size : 0);
    }
    unsigned more = window_buffer - s->lookahead - s->strstart;
    while (more > 0) {
        ssize_t n = read_eintr(0, s->window + s->strstart + s->lookahead, more);
        if (n < 0) {
            report_error_with_errno("read error");
            s->read_failed = true;
            // Set on failure too, so that the refill loops of the caller stop; it then looks at
            // read_failed.
            s->end_of_input = true;
            return;
        }
        if (n == 0) {
            s->end_of_input = true;
            return;
        }
        s->crc = crc32_update_lsb_bulk(s->crc, s->window + s->strstart + s->lookahead, size_t(n));
        s->bytes_in += uint64_t(n);
        s->lookahead += unsigned(n);
        more -= unsigned(n);
        if (s->lookahead >= min_lookahead)
            return;
    }
}

// Answers the 13-bit chain's head; prev links the 15-bit chain.
unsigned insert_string(deflate_state *s, unsigned pos)
{
    // The hash must already hold the first two bytes of the string, so positions have to be
    // inserted one after another without a gap.
    s->hash = ((s->hash << hash_shift) ^ s->window[pos + min_match - 1]) & (walk_hash_size - 1);
    unsigned bucket = s->hash & hash_mask;
    unsigned head = s->head[bucket];
    s->head[bucket] = uint16_t(pos);
    // Counts within a bucket rise by one per insertion, so the difference of two of them is the
    // number of 13-bit chain links between the positions.
    s->inserted_as[pos & window_mask] = s->bucket_count[bucket]++;
    s->prev[pos & window_mask] = s->walk_head[s->hash];
    s->walk_head[s->hash] = uint16_t(pos);
    return head;
}

// The match length is read off the lowest differing byte of two 8-byte loads.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

uint16_t load16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// Length of the common prefix of scan and match (whose first two bytes are known equal), at
// most max_match; read off the lowest differing byte of two 8-byte loads.
inline unsigned match_length_of(const uint8_t *scan, const uint8_t *q)
{
    const uint8_t *p = scan + 2, *strend = scan + max_match;
    while (p < strend) {
        uint64_t a, b;
        memcpy(&a, p, 8);
        memcpy(&b, q, 8);
        if (a != b) {
            // The lowest set bit marks the first difference: at bit 18, 18 >> 3 = 2 bytes of this
            // load agree.
            p += unsigned(__builtin_ctzll(a ^ b)) >> 3;
            break;
        }
        p += 8;
        q += 8;
    }
    return p > strend ? max_match : unsigned(p - scan);
}

// The longest match among the first links of the 13-bit chain from head; only those of them
// on the 15-bit chain can share three bytes with the current position.
unsigned longest_match(deflate_state *s, unsigned head)
{
    const deflate_tuning &t = s->tuning;
    // At level 6 the limit is 128 links, or 32 once the match held from the previous position has
    // 8 bytes or more.
    unsigned chain = s->prev_length >= t.good_length ? t.max_chain >> 2 : t.max_chain;
    const unsigned nice = t.nice_length;
    // The current position is the newest insertion, so the head is link 1.
    uint32_t newest = s->bucket_count[s->hash & hash_mask] - 1;
    const uint32_t *inserted_as = s->inserted_as;
    // insert_string has just linked the current position, so this is the newest earlier one with
    // the same 15-bit hash.
    unsigned cur_match = s->prev[s->strstart & window_mask];
    const uint8_t *const window = s->window;
    const uint16_t *const prev = s->prev;
    const uint8_t *scan = window + s->strstart;
    unsigned best_len = s->prev_length;
    unsigned limit = s->strstart > max_dist ? s->strstart - max_dist : 0;
    const uint16_t scan_start = load16(scan);
    uint16_t scan_end = load16(scan + best_len - 1);
    // The head may lie exactly at limit, as the caller has checked its distance. Returning
    // prev_length tells the caller that nothing better was found, and match_start is left alone.
    if (cur_match == 0 || (cur_match != head && cur_match <= limit))
        return best_len;
    // Insertion counts fall along the chain, so the link limit is checked only where it can
    // matter: before a candidate is taken, and every 32 links to end the walk. Candidates
    // compared past the limit in between change nothing.
    for (unsigned links = 1;; links++) {
        const uint8_t *match = window + cur_match;
        // The bytes at the current best length decide most candidates at once.
        if (load16(match + best_len - 1) == scan_end && load16(match) == scan_start) {
            unsigned len = match_length_of(scan, match + 2);
            if (len > best_len) {
                if (newest - inserted_as[cur_match & window_mask] > chain)
                    break;
                s->match_start = cur_match;
                best_len = len;
                if (len >= nice)
                    break;
                scan_end = load16(scan + best_len - 1);
            }
        }
        if ((cur_match = prev[cur_match & window_mask]) <= limit)
            break;
        if (links % 32 == 0 && newest - inserted_as[cur_match & window_mask] > chain)
            break;
    }
    return best_len;
}

// Prepares the state for the next file. bucket_count and inserted_as simply run on: differences
// along a chain are what counts, and with the heads cleared no chain leads to positions of the
// previous file.
void reset_state(deflate_state *s)
{
    s->bit_buffer = 0;
    s->bit_count = 0;
    s->out_pos = 0;
    s->bytes_in = 0;
    s->crc = 0xffffffff;
    s->end_of_input = s->read_failed = false;
    s->strstart = s->lookahead = s->match_start = 0;
    s->block_start = 0;
    s->hash = 0;
    memset(s->head, 0, sizeof s->head);
    memset(s->prev, 0, sizeof s->prev);
    memset(s->walk_head, 0, sizeof s->walk_head);
    s->l_desc = {s->dyn_ltree, s->st.ltree, extra_lbits, literals + 1, l_codes, max_bits, 0};
    s->d_desc = {s->dyn_dtree, s->st.dtree, extra_dbits, 0, d_codes, max_bits, 0};
    s->bl_desc = {s->bl_tree, nullptr, extra_blbits, 0, bl_codes, max_bl_bits, 0};
    init_block(s);
}

void put_le32(deflate_state *s, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        put_byte(s, uint8_t(v >> 8 * i));
}

// Lazy matching: a match is held until the next position has been searched, and is sent if that
// search finds nothing longer. Empty input skips the loop and still gets a final block holding
// just the end symbol. False means a read error.
bool deflate_input(deflate_state *s)
{
    do
        fill_window(s);
    while (s->lookahead < min_lookahead && !s->end_of_input);
    if (s->read_failed)
        return false;
    s->hash = ((s->window[0] << hash_shift) ^ s->window[1]) & (walk_hash_size - 1);
    unsigned match_length = min_match - 1;
    bool match_available = false;
    while (s->lookahead != 0) {
        unsigned hash_head = insert_string(s, s->strstart);
        s->prev_length = match_length;
        unsigned prev_match = s->match_start;
        match_length = min_match - 1;
        if (hash_head != 0 && s->prev_length < s->tuning.lazy_length && s->strstart - hash_head <= max_dist) {
            match_length = longest_match(s, hash_head);
            // Near the end of input the comparison can run into leftover bytes past the data.
            if (match_length > s->lookahead)
                match_length = s->lookahead;
            // More than 4096 back, a distance takes at least 11 extra bits, too many for three
            // bytes. A length of 2 counts as no match.
            if (match_length == min_match && s->strstart - s->match_start > too_far)
                match_length--;
        }
        if (s->prev_length >= min_match && match_length <= s->prev_length) {
            bool flush = tally(s, s->strstart - 1 - prev_match, s->prev_length - min_match);
            s->lookahead -= s->prev_length - 1;
            // The held match began at strstart - 1, and two of its positions are in the tables
            // already. With length 5 and strstart 101 it covers 100 to 104: lookahead drops by 4,
            // 102 to 104 are inserted, and strstart ends at 105.
            for (unsigned n = s->prev_length - 2; n != 0; n--)
                insert_string(s, ++s->strstart);
            s->strstart++;
            match_available = false;
            match_length = min_match - 1;
            if (flush) {
                flush_block(s, false);
                s->block_start = long(s->strstart);
            }
        } else if (match_available) {
            // The previous position had no match, or a shorter one than this position, so its byte
            // goes out as a literal and the current position is held in turn.
            if (tally(s, 0, s->window[s->strstart - 1])) {
                flush_block(s, false);
                s->block_start = long(s->strstart);
            }
            s->strstart++;
            s->lookahead--;
        } else {
            match_available = true;
            s->strstart++;
            s->lookahead--;
        }
        while (s->lookahead < min_lookahead && !s->end_of_input)
            fill_window(s);
        if (s->read_failed)
            return false;
    }
    // Just a literal can be left over here. A held match was clamped to the lookahead, so at least
    // two bytes followed its first one and the loop had another round to send it.
    if (match_available)
        tally(s, 0, s->window[s->strstart - 1]);
    flush_block(s, true);
    return true;
}

}  // namespace

// The caller stores the result in applet_state_ptr, where encode_gzip_stream expects it, and frees
// it. The fixed tables are built once, as reset_state does not touch them. A level above 9 falls
// back to entry 0.
void *gzip_encoder_new(unsigned level)
{
    deflate_state *s = static_cast<deflate_state *>(zalloc_or_die(sizeof(deflate_state)));
    build_static_tables(&s->st);
    s->tuning = tunings[level <= 9 ? level : 0];
    return s;
}

// Compresses descriptor 0 to descriptor 1. After a read error it returns -1 without a trailer,
// though full buffers may have been written by then.
int64_t encode_gzip_stream(codec_aux *)
{
    deflate_state *s = static_cast<deflate_state *>(applet_state_ptr);
    reset_state(s);
    struct stat st;
    uint32_t mtime = fstat(0, &st) == 0 ? uint32_t(st.st_mtime) : 0;
    // The two gzip magic bytes, method 8 for deflate, and no flags, so no file name follows the
    // header.
    const uint8_t header[4] = {0x1f, 0x8b, 8, 0};
    for (uint8_t b : header)
        put_byte(s, b);
    put_le32(s, mtime);
    put_byte(s, 2);
    put_byte(s, 3);
    if (!deflate_input(s))
        return -1;
    put_le32(s, ~s->crc);
    // The length is kept modulo 2^32: an input of 5 GiB is recorded as 1 GiB.
    put_le32(s, uint32_t(s->bytes_in));
    flush_output(s);
    return 0;
}

namespace {

int64_t gzip_codec(codec_aux *aux)
{
    return encode_gzip_stream(aux);
}

}  // namespace

int applet_gzip(int argc, char **argv)
{
    parse_options(argv, "cfvdtq123456789n");
    if (option_flags & (codec_opt_decompress | codec_opt_test))
        return applet_gunzip(argc, argv);
    // The digits are bits 0x40 (1) to 0x4000 (9); of several, the highest counts.
    unsigned level = 0;
    for (unsigned digit = 1; digit <= 9; digit++)
        if (option_flags & (0x20u << digit))
            level = digit;
    // The level has been read from the digit bits, so they are dropped before the shared file loop
    // runs.
    option_flags &= codec_opt_stdout | codec_opt_force | codec_opt_verbose;
    applet_state_ptr = gzip_encoder_new(level);
    int status = run_codec_on_files(argv + optind, gzip_codec, add_suffix_name, "gz");
    free(applet_state_ptr);
    applet_state_ptr = nullptr;
    return status;
}
