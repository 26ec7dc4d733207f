// The bzip2 encoder (run-length pre-stage, block sort, move-to-front, Huffman groups) and its applet.
#include "archive/codec.h"
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/digest.h"
#include "support/options.h"

#include <algorithm>
#include <functional>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

namespace {

// Compresses a descriptor into one bzip2 stream. Input bytes pass through a run-length stage into
// the block; when it is full, its rotations are sorted, the byte before each rotation is coded by
// move-to-front and zero runs, and the symbols go out under several Huffman tables. All stages
// share one encoder struct: the sort leaves its order in ptr, the next stage reads that and fills
// mtfv and the frequencies, and the bit writer collects the output. A write failure is remembered
// in the struct and tested between input chunks, so the stages need no error returns.
constexpr unsigned chunk_size = 8192;
constexpr unsigned max_groups = 6;
constexpr unsigned max_alpha = 258;
constexpr unsigned group_size = 50;
constexpr unsigned refine_passes = 4;
constexpr unsigned max_code_len = 17;
constexpr unsigned run_a = 0, run_b = 1;
constexpr int32_t main_sort_min = 10000;
constexpr unsigned sort_stack_size = 8192;
constexpr unsigned small_sort = 20;

// The rotations in ptr[lo, hi) agree in their first depth bytes.
struct sort_range {
    uint32_t lo, hi, depth;
};

struct bz_encoder {
    int src, dst;
    uint8_t *io;  // 8192 bytes of input, then 8192 of output
    unsigned out_pos;
    uint64_t bit_buffer;
    unsigned bit_count;
    int64_t written;
    bool failed;
    uint32_t *crc_table;

    unsigned level;
    int32_t n, n_max;
    uint8_t *block;   // the block, followed by its start again for the sort's overreads
    uint32_t *ptr;    // rotations in sorted order
    uint16_t *mtfv;
    uint32_t *rank, *spare;  // the fallback sort's, made on first use
    // Start of each two-byte bucket in ptr; the extra last entry holds n, so that bucket[k + 1]
    // ends bucket k for every k.
    uint32_t bucket[65537];
    uint8_t small_done[65536];
    sort_range stack[sort_stack_size];
    // Work the main sort may still spend on this block before it gives way to the fallback.
    int64_t budget;

    unsigned run_ch, run_len;  // run_ch 256: no run
    uint32_t block_crc, combined_crc;
    bool in_use[256];
    bool header_written;

    uint8_t unseq_to_seq[256];
    uint32_t mtf_freq[max_alpha];
    uint8_t len[max_groups][max_alpha];
    uint32_t code[max_groups][max_alpha];
    uint32_t rfreq[max_groups][max_alpha];
    // 899986 block bytes give at most 899987 symbols with the end symbol, or 18000 groups of 50.
    uint8_t selector[18002];
    uint8_t selector_mtf[18002];
};

// ---- output ----

void flush_out(bz_encoder *e)
{
    // After a failure the output is thrown away but the buffer is still emptied, so put_bits can
    // go on without overrunning it.
    if (e->out_pos == 0 || e->failed) {
        e->out_pos = 0;
        return;
    }
    ssize_t w = write_all(e->dst, e->io + chunk_size, e->out_pos);
    if (w < 0) {
        report_error_with_errno("write error");
        e->failed = true;
    } else if (size_t(w) != e->out_pos) {
        report_error("short write");
        e->failed = true;
    } else {
        e->written += w;
    }
    e->out_pos = 0;
}

// Bits go out most significant first; n is at most 32.
void put_bits(bz_encoder *e, unsigned n, uint32_t value)
{
    // value must have no bits above the lowest n, since it is merged by OR. At most 7 bits wait
    // from earlier calls, so 39 are held at most.
    e->bit_buffer = e->bit_buffer << n | value;
    e->bit_count += n;
    while (e->bit_count >= 8) {
        e->bit_count -= 8;
        e->io[chunk_size + e->out_pos++] = uint8_t(e->bit_buffer >> e->bit_count);
        if (e->out_pos == chunk_size)
            flush_out(e);
    }
}

// Fills the last byte with zero bits: with 3 bits waiting, 5 are added.
void put_pad(bz_encoder *e)
{
    if (e->bit_count)
        put_bits(e, 8 - e->bit_count, 0);
}

// ---- block sort ----

uint64_t key_at(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    // Byte-swapped on a little-endian machine, so that comparing two integers orders the eight
    // bytes as a byte-by-byte comparison would.
    return __builtin_bswap64(v);
}

// Orders two rotations known equal in their first depth bytes; false when the budget ran out.
bool rotation_less(bz_encoder *e, uint32_t a, uint32_t b, uint32_t depth, bool *less)
{
    const uint8_t *block = e->block;
    // Compares eight bytes a step and can read up to 7 bytes past a full turn; the repeated start
    // of the block behind its end makes that possible without wrapping indexes.
    for (; depth < uint32_t(e->n); depth += 8) {
        uint64_t ka = key_at(block + a + depth), kb = key_at(block + b + depth);
        if (ka != kb) {
            *less = ka < kb;
            return true;
        }
        if (--e->budget < 0)
            return false;
    }
    *less = a > b;  // equal rotations of a periodic block
    return true;
}

// Sorts the rotations in ptr[lo, hi), which share their first two bytes.
bool sort_rotations(bz_encoder *e, uint32_t lo, uint32_t hi)
{
    uint32_t n = uint32_t(e->n);
    const uint8_t *block = e->block;
    uint32_t *ptr = e->ptr;
    unsigned sp = 0;
    e->stack[sp++] = {lo, hi, 2};
    while (sp > 0) {
        sort_range r = e->stack[--sp];
        uint32_t size = r.hi - r.lo;
        if (size < 2)
            continue;
        // Agreement over the whole length means equal rotations; they are put in falling order of
        // position, the same rule rotation_less uses.
        if (r.depth >= n) {
            std::sort(ptr + r.lo, ptr + r.hi, std::greater<uint32_t>());
            continue;
        }
        if (size < small_sort) {
            for (uint32_t i = r.lo + 1; i < r.hi; i++) {
                uint32_t v = ptr[i];
                uint32_t j = i;
                while (j > r.lo) {
                    bool less;
                    // Leaving here can lose v from ptr, which already has a shifted copy in its
                    // place. That does no harm because the fallback sort rebuilds ptr from the
                    // block.
                    if (!rotation_less(e, v, ptr[j - 1], r.depth, &less))
                        return false;
                    if (!less)
                        break;
                    ptr[j] = ptr[j - 1];
                    j--;
                }
                ptr[j] = v;
            }
            continue;
        }
        e->budget -= size / 8;
        // Up to three parts are pushed below, so room for three is needed beforehand.
        if (e->budget < 0 || sp + 3 > sort_stack_size)
            return false;
        uint32_t d = r.depth;
        uint64_t a = key_at(block + ptr[r.lo] + d), b = key_at(block + ptr[r.lo + size / 2] + d),
                 c = key_at(block + ptr[r.hi - 1] + d);
        // The median of the first, middle and last keys. Being a key of the range, it leaves the
        // equal part nonempty, so every split makes progress.
        uint64_t pivot = a < b ? (b < c ? b : a < c ? c : a) : (a < c ? a : b < c ? c : b);
        uint32_t lt = r.lo, i = r.lo, gt = r.hi;
        // Keeps [lo, lt) below the pivot, [lt, i) equal to it and [gt, hi) above it. An entry
        // swapped in from the top has not been looked at, so i stays put in that case.
        while (i < gt) {
            uint64_t k = key_at(block + ptr[i] + d);
            if (k < pivot) {
                std::swap(ptr[lt++], ptr[i++]);
            } else if (k > pivot) {
                std::swap(ptr[i], ptr[--gt]);
            } else {
                i++;
            }
        }
        // The smallest part goes on top, which keeps the stack shallow.
        sort_range parts[3] = {{r.lo, lt, d}, {gt, r.hi, d}, {lt, gt, d + 8}};
        std::sort(parts, parts + 3,
                  [](const sort_range &x, const sort_range &y) { return x.hi - x.lo > y.hi - y.lo; });
        for (const sort_range &p : parts)
            if (p.hi - p.lo > 1)
                e->stack[sp++] = p;
    }
    return true;
}

// Sorts the rotations by their first two bytes, then each small bucket; the buckets whose
// rotations follow an already sorted big bucket are filled in order from it instead.
bool main_sort(bz_encoder *e)
{
    uint32_t n = uint32_t(e->n);
    const uint8_t *block = e->block;
    uint32_t *ptr = e->ptr;
    uint32_t *bucket = e->bucket;
    memset(bucket, 0, sizeof e->bucket);
    for (uint32_t i = 0; i < n; i++)
        bucket[block[i] << 8 | block[i + 1]]++;
    for (unsigned k = 1; k < 65536; k++)
        bucket[k] += bucket[k - 1];
    // Filling each bucket from its end turns the running totals into bucket starts. For "aab" the
    // totals of aa, ab, ba are 1, 2, 3 and end up as 0, 1, 2.
    for (uint32_t i = n; i-- > 0;)
        ptr[--bucket[block[i] << 8 | block[i + 1]]] = i;
    bucket[65536] = n;
    // 72 units per byte of the block, used up by equal eight-byte comparisons and by partitioning.
    e->budget = int64_t(n) * 9 * 8;
    uint8_t *small_done = e->small_done;
    memset(small_done, 0, sizeof e->small_done);
    bool big_done[256] = {};
    uint16_t order[256];
    for (unsigned i = 0; i < 256; i++)
        order[i] = uint16_t(i);
    // Small first-byte buckets are sorted first, so the large ones find more of their parts
    // already filled in.
    std::stable_sort(order, order + 256, [bucket](uint16_t x, uint16_t y) {
        return bucket[(x + 1) << 8] - bucket[x << 8] < bucket[(y + 1) << 8] - bucket[y << 8];
    });
    int32_t copy_start[256], copy_end[256];
    for (unsigned o = 0; o < 256; o++) {
        unsigned ss = order[o];
        for (unsigned j = 0; j < 256; j++) {
            unsigned k = ss << 8 | j;
            // The bucket of ss followed by ss is left out; the scans below derive it from its
            // neighbours.
            if (j == ss || small_done[k])
                continue;
            if (bucket[k + 1] - bucket[k] > 1 && !sort_rotations(e, bucket[k], bucket[k + 1]))
                return false;
            small_done[k] = 1;
        }
        for (unsigned c = 0; c < 256; c++) {
            // The bounds of the bucket "c, then ss", to be filled from both ends.
            copy_start[c] = int32_t(bucket[c << 8 | ss]);
            copy_end[c] = int32_t(bucket[(c << 8 | ss) + 1]) - 1;
        }
        int32_t first = int32_t(bucket[ss << 8]), last = int32_t(bucket[(ss + 1) << 8]) - 1;
        // Walks the sorted rotations that start with ss. Stepping each back one byte gives
        // rotations "c1, ss" in sorted order, so they are appended to that bucket. When c1 is ss
        // itself, copy_start[ss] moves on and the loop also visits the entries it has just added.
        for (int32_t j = first; j < copy_start[ss]; j++) {
            uint32_t k = ptr[j] ? ptr[j] - 1 : n - 1;
            uint8_t c1 = block[k];
            if (!big_done[c1])
                ptr[copy_start[c1]++] = k;
        }
        // The same from the top down, for the rotations above the "ss, ss" bucket.
        for (int32_t j = last; j > copy_end[ss]; j--) {
            uint32_t k = ptr[j] ? ptr[j] - 1 : n - 1;
            uint8_t c1 = block[k];
            // A finished first-byte bucket is in its final order and must not be written again.
            if (!big_done[c1])
                ptr[copy_end[c1]--] = k;
        }
        if (copy_start[ss] != copy_end[ss] + 1)
            fatal_error("internal error %d", 1007);
        big_done[ss] = true;
        // Every bucket with second byte ss is now in order, so later rounds skip sorting it.
        for (unsigned c = 0; c < 256; c++)
            small_done[c << 8 | ss] = 1;
    }
    return true;
}

// Prefix doubling over the rotations: slower on ordinary data, bounded on repetitive data.
void fallback_sort(bz_encoder *e)
{
    uint32_t n = uint32_t(e->n);
    if (!e->rank) {
        e->rank = static_cast<uint32_t *>(malloc_or_die(size_t(e->n_max) * sizeof(uint32_t)));
        e->spare = static_cast<uint32_t *>(malloc_or_die(size_t(e->n_max) * sizeof(uint32_t)));
    }
    uint32_t *ptr = e->ptr, *rank = e->rank, *fill = e->spare;
    const uint8_t *block = e->block;
    // One place more than the byte values: counting at value + 1 makes the running total of a
    // value the number of smaller bytes, which is its start in ptr.
    uint32_t count[257] = {};
    for (uint32_t i = 0; i < n; i++)
        count[block[i] + 1]++;
    for (unsigned k = 1; k <= 256; k++)
        count[k] += count[k - 1];
    for (uint32_t i = 0; i < n; i++)
        ptr[count[block[i]]++] = i;
    // A rotation's rank is the first position of its group in ptr.
    uint32_t groups = 0;
    for (uint32_t j = 0; j < n; j++) {
        if (j == 0 || block[ptr[j]] != block[ptr[j - 1]]) {
            groups++;
            rank[ptr[j]] = j;
        } else {
            rank[ptr[j]] = rank[ptr[j - 1]];
        }
    }
    // Each pass's order is built in the move-to-front buffer, not needed before the sort ends.
    uint32_t *ptr2 = reinterpret_cast<uint32_t *>(e->mtfv);
    // On entry to a pass the rotations are ordered by their first h bytes, and the pass extends
    // that to 2h. It stops once every rotation has its own group or h covers the whole block.
    for (uint32_t h = 1; groups < n && h < n; h <<= 1) {
        for (uint32_t j = 0; j < n; j++)
            fill[rank[ptr[j]]] = rank[ptr[j]];
        for (uint32_t j = 0; j < n; j++) {
            // The rotation h bytes earlier has ptr[j] as its second half. Visiting second halves
            // in order drops each rotation into its group already sorted. With n = 10, h = 4 and
            // ptr[j] = 1, i is 1 + 10 - 4 = 7.
            uint32_t i = ptr[j] >= h ? ptr[j] - h : ptr[j] + n - h;
            ptr2[fill[rank[i]]++] = i;
        }
        groups = 0;
        for (uint32_t j = 0; j < n; j++) {
            uint32_t a = ptr2[j];
            uint32_t ah = a + h >= n ? a + h - n : a + h;
            if (j == 0) {
                groups++;
                // The slots are no longer needed, so fill now collects the new ranks while rank
                // still holds the old ones for comparison.
                fill[a] = 0;
                continue;
            }
            uint32_t b = ptr2[j - 1];
            uint32_t bh = b + h >= n ? b + h - n : b + h;
            // Two neighbours stay in one group if both their halves had equal ranks.
            if (rank[a] != rank[b] || rank[ah] != rank[bh]) {
                groups++;
                fill[a] = j;
            } else {
                fill[a] = fill[b];
            }
        }
        // Swaps the local pointers; the struct keeps its own two, so both arrays are still freed
        // at the end.
        std::swap(rank, fill);
        memcpy(ptr, ptr2, size_t(n) * sizeof(uint32_t));
    }
    // Equal rotations (a periodic block) in the order of their positions, as the main sort leaves them.
    for (uint32_t j = 0; j < n;) {
        uint32_t k = j + 1;
        while (k < n && rank[ptr[k]] == rank[ptr[j]])
            k++;
        if (k - j > 1)
            std::sort(ptr + j, ptr + k, std::greater<uint32_t>());
        j = k;
    }
}

void sort_block(bz_encoder *e)
{
    int32_t n = e->n;
    // The start is repeated n + 16 bytes long for the eight-byte reads. The modulo lets blocks
    // shorter than 16 bytes repeat several times; n must not be 0.
    size_t copy = size_t(n) + 16;
    for (size_t i = 0; i < copy; i++)
        e->block[size_t(n) + i] = e->block[i % size_t(n)];
    // The fallback also takes over a block that the main sort gave up, starting from the block
    // alone.
    if (n < main_sort_min || !main_sort(e))
        fallback_sort(e);
}

// ---- Huffman code lengths ----

void make_code_lengths(uint8_t *len, const uint32_t *freq, unsigned alpha_size, unsigned max_len)
{
    // Weights carry the subtree depth in their low byte, so ties prefer shallow trees.
    uint32_t heap[max_alpha + 2];
    uint32_t weight[max_alpha * 2];
    int32_t parent[max_alpha * 2];
    // An unused symbol counts as one, since every symbol of a table must be given a length of at
    // least 1.
    for (unsigned i = 0; i < alpha_size; i++)
        weight[i + 1] = (freq[i] == 0 ? 1 : freq[i]) << 8;
    for (;;) {
        unsigned nodes = alpha_size, heap_n = 0;
        // Node 0 is a sentinel of weight 0: no weight is below it, so sifting up stops at the root
        // without a bounds test.
        heap[0] = 0;
        weight[0] = 0;
        parent[0] = -2;
        auto up = [&](unsigned z) {
            uint32_t tmp = heap[z];
            while (weight[tmp] < weight[heap[z >> 1]]) {
                heap[z] = heap[z >> 1];
                z >>= 1;
            }
            heap[z] = tmp;
        };
        auto down = [&](unsigned z) {
            uint32_t tmp = heap[z];
            for (;;) {
                unsigned y = z << 1;
                if (y > heap_n)
                    break;
                if (y < heap_n && weight[heap[y + 1]] < weight[heap[y]])
                    y++;
                if (weight[tmp] < weight[heap[y]])
                    break;
                heap[z] = heap[y];
                z = y;
            }
            heap[z] = tmp;
        };
        for (unsigned i = 1; i <= alpha_size; i++) {
            parent[i] = -1;
            heap[++heap_n] = i;
            up(heap_n);
        }
        while (heap_n > 1) {
            uint32_t n1 = heap[1];
            heap[1] = heap[heap_n--];
            down(1);
            uint32_t n2 = heap[1];
            heap[1] = heap[heap_n--];
            down(1);
            nodes++;
            parent[n1] = parent[n2] = int32_t(nodes);
            uint32_t d1 = weight[n1] & 0xff, d2 = weight[n2] & 0xff;
            // The frequencies are added above the low byte, and the low byte becomes one more than
            // the deeper child's depth.
            weight[nodes] = ((weight[n1] & 0xffffff00) + (weight[n2] & 0xffffff00)) | (1 + (d1 > d2 ? d1 : d2));
            parent[nodes] = -1;
            heap[++heap_n] = nodes;
            up(heap_n);
        }
        bool too_long = false;
        for (unsigned i = 1; i <= alpha_size; i++) {
            unsigned j = 0;
            // The steps up to the root are the code length.
            for (int32_t k = int32_t(i); parent[k] >= 0; k = parent[k])
                j++;
            len[i - 1] = uint8_t(j);
            if (j > max_len)
                too_long = true;
        }
        if (!too_long)
            break;
        // Flatten the frequencies and try again.
        for (unsigned i = 1; i <= alpha_size; i++)
            weight[i] = (1 + (weight[i] >> 8) / 2) << 8;
    }
}

// ---- block coding ----

// Moves value to the front of list; answers where it was.
unsigned move_to_front(uint8_t *list, uint8_t value)
{
    // list must be a permutation of all 256 byte values, so the search finds its value.
    unsigned j = unsigned(static_cast<const uint8_t *>(memchr(list, value, 256)) - list);
    memmove(list + 1, list, j);
    list[0] = value;
    return j;
}

unsigned make_mtf_values(bz_encoder *e, unsigned in_use_count)
{
    uint8_t yy[256];
    for (unsigned i = 0; i < 256; i++)
        yy[i] = uint8_t(i);
    // Symbols 0 and 1 are the run digits and list positions 1 and up become 2 and up, so the end
    // symbol is in_use_count + 1.
    unsigned eob = in_use_count + 1;
    memset(e->mtf_freq, 0, sizeof e->mtf_freq);
    uint16_t *mtfv = e->mtfv;
    unsigned wr = 0;
    uint32_t zeros = 0;
    // Writes a run of zeros as digits of value 1 (run_a) and 2 (run_b), lowest first. For 4: 3 is
    // odd, giving run_b; (3 - 2) / 2 = 0 gives run_a; 2 x 1 + 1 x 2 = 4. A run takes no more
    // symbols than it has zeros, so mtfv needs at most n + 1 places.
    auto flush_zeros = [&]() {
        if (!zeros)
            return;
        zeros--;
        for (;;) {
            unsigned sym = zeros & 1 ? run_b : run_a;
            mtfv[wr++] = uint16_t(sym);
            e->mtf_freq[sym]++;
            if (zeros < 2)
                break;
            zeros = (zeros - 2) / 2;
        }
        zeros = 0;
    };
    int32_t n = e->n;
    for (int32_t i = 0; i < n; i++) {
        // The byte before a rotation's start is its last byte; the rotation at 0 wraps to the end
        // of the block.
        int32_t j = int32_t(e->ptr[i]) - 1;
        if (j < 0)
            j += n;
        // Works on the numbers of the used values, which keeps list positions below in_use_count.
        uint8_t ll = e->unseq_to_seq[e->block[j]];
        if (yy[0] == ll) {
            zeros++;
            continue;
        }
        flush_zeros();
        unsigned k = move_to_front(yy, ll);
        mtfv[wr++] = uint16_t(k + 1);
        e->mtf_freq[k + 1]++;
    }
    flush_zeros();
    mtfv[wr++] = uint16_t(eob);
    e->mtf_freq[eob]++;
    return wr;
}

void send_mtf_values(bz_encoder *e, unsigned n_mtf, unsigned alpha_size)
{
    // More tables pay for their own description when there are more symbols to code.
    unsigned n_groups = n_mtf < 200 ? 2 : n_mtf < 600 ? 3 : n_mtf < 1200 ? 4 : n_mtf < 2400 ? 5 : 6;
    // Initial tables: each favours a slice of the alphabet holding an even share of the symbols.
    {
        unsigned parts = n_groups, rem = n_mtf;
        int gs = 0;
        while (parts > 0) {
            unsigned target = rem / parts;
            int ge = gs - 1;
            unsigned have = 0;
            while (have < target && ge < int(alpha_size) - 1)
                have += e->mtf_freq[++ge];
            // Every second inner slice gives its last symbol back to the next one, as the loop
            // otherwise tends to overshoot the target.
            if (ge > gs && parts != n_groups && parts != 1 && (n_groups - parts) % 2 == 1)
                have -= e->mtf_freq[ge--];
            // The lengths 0 and 15 are mere costs for the first choice of tables;
            // make_code_lengths replaces them before any code is assigned.
            for (unsigned v = 0; v < alpha_size; v++)
                e->len[parts - 1][v] = int(v) >= gs && int(v) <= ge ? 0 : 15;
            parts--;
            gs = ge + 1;
            rem -= have;
        }
    }
    if ((n_mtf + group_size - 1) / group_size > sizeof e->selector)
        fatal_error("internal error %d", 3001);
    unsigned n_selectors = 0;
    // Each pass gives every group of 50 symbols its cheapest table, then refits the tables to the
    // symbols they were given. The last pass's selectors are the ones written.
    for (unsigned pass = 0; pass < refine_passes; pass++) {
        memset(e->rfreq, 0, sizeof e->rfreq);
        uint64_t packed_len[max_alpha];
        for (unsigned v = 0; v < alpha_size; v++) {
            packed_len[v] = 0;
            // Six tables take 60 bits, so one 64-bit addition per symbol sums all costs at once.
            // The highest cost, 50 x 17 = 850, stays below 1024 and cannot carry into the next
            // table's field.
            for (unsigned t = 0; t < n_groups; t++)
                packed_len[v] |= uint64_t(e->len[t][v]) << 10 * t;
        }
        n_selectors = 0;
        for (unsigned gs = 0; gs < n_mtf; gs += group_size) {
            unsigned ge = std::min(gs + group_size, n_mtf);
            // Ten bits per table hold a group's cost (at most 50 x 17).
            uint64_t packed = 0;
            for (unsigned i = gs; i < ge; i++)
                packed += packed_len[e->mtfv[i]];
            uint32_t cost[max_groups];
            for (unsigned t = 0; t < n_groups; t++)
                cost[t] = uint32_t(packed >> 10 * t) & 0x3ff;
            unsigned best = 0;
            for (unsigned t = 1; t < n_groups; t++)
                if (cost[t] < cost[best])
                    best = t;
            e->selector[n_selectors++] = uint8_t(best);
            for (unsigned i = gs; i < ge; i++)
                e->rfreq[best][e->mtfv[i]]++;
        }
        for (unsigned t = 0; t < n_groups; t++)
            make_code_lengths(e->len[t], e->rfreq[t], alpha_size, max_code_len);
    }
    {
        uint8_t pos[256];
        for (unsigned i = 0; i < 256; i++)
            pos[i] = uint8_t(i);
        // Recent tables get small positions, which take few bits in unary below.
        for (unsigned i = 0; i < n_selectors; i++)
            e->selector_mtf[i] = uint8_t(move_to_front(pos, e->selector[i]));
    }
    for (unsigned t = 0; t < n_groups; t++) {
        unsigned min_len = 32, max_len = 0;
        for (unsigned i = 0; i < alpha_size; i++) {
            min_len = std::min<unsigned>(min_len, e->len[t][i]);
            max_len = std::max<unsigned>(max_len, e->len[t][i]);
        }
        if (max_len > max_code_len || min_len < 1)
            fatal_error("internal error %d", 3002);
        // Codes follow from the lengths alone: shorter ones first, equal ones in symbol order.
        // Lengths 2, 1, 2 give 10, 0, 11. The decoder rebuilds the same numbers, so this order
        // must not change.
        uint32_t vec = 0;
        for (unsigned l = min_len; l <= max_len; l++) {
            for (unsigned i = 0; i < alpha_size; i++)
                if (e->len[t][i] == l)
                    e->code[t][i] = vec++;
            vec <<= 1;
        }
    }
    // The symbol map: which groups of 16 byte values occur, then each such group's bits.
    uint32_t groups16 = 0;
    for (unsigned i = 0; i < 16; i++)
        for (unsigned j = 0; j < 16; j++)
            if (e->in_use[i * 16 + j])
                groups16 |= 0x8000u >> i;
    put_bits(e, 16, groups16);
    for (unsigned i = 0; i < 16; i++) {
        if (!(groups16 & 0x8000u >> i))
            continue;
        uint32_t bits = 0;
        for (unsigned j = 0; j < 16; j++)
            if (e->in_use[i * 16 + j])
                bits |= 0x8000u >> j;
        put_bits(e, 16, bits);
    }
    put_bits(e, 3, n_groups);
    put_bits(e, 15, n_selectors);
    for (unsigned i = 0; i < n_selectors; i++) {
        for (unsigned j = 0; j < e->selector_mtf[i]; j++)
            put_bits(e, 1, 1);
        put_bits(e, 1, 0);
    }
    for (unsigned t = 0; t < n_groups; t++) {
        // Lengths are written as steps from the one before: bits 10 for one up, 11 for one down, 0
        // to accept. The five bits give the first symbol's length, which therefore needs no steps.
        unsigned curr = e->len[t][0];
        put_bits(e, 5, curr);
        for (unsigned i = 0; i < alpha_size; i++) {
            while (curr < e->len[t][i]) {
                put_bits(e, 2, 2);
                curr++;
            }
            while (curr > e->len[t][i]) {
                put_bits(e, 2, 3);
                curr--;
            }
            put_bits(e, 1, 0);
        }
    }
    unsigned sel = 0;
    // The groups must be cut as in the refinement passes, so that each selector meets the symbols
    // it was chosen for.
    for (unsigned gs = 0; gs < n_mtf; gs += group_size) {
        unsigned ge = std::min(gs + group_size, n_mtf);
        unsigned t = e->selector[sel++];
        for (unsigned i = gs; i < ge; i++) {
            unsigned v = e->mtfv[i];
            put_bits(e, e->len[t][v], e->code[t][v]);
        }
    }
}

void write_stream_header(bz_encoder *e)
{
    if (e->header_written)
        return;
    put_bits(e, 8, 'B');
    put_bits(e, 8, 'Z');
    put_bits(e, 8, 'h');
    put_bits(e, 8, '0' + e->level);
    e->header_written = true;
}

void add_run_to_block(bz_encoder *e)
{
    uint8_t ch = uint8_t(e->run_ch);
    // The CRC covers the input bytes, so it counts the full run and not its shortened form.
    for (unsigned i = 0; i < e->run_len; i++)
        e->block_crc = e->block_crc << 8 ^ e->crc_table[(e->block_crc >> 24) ^ ch];
    e->in_use[ch] = true;
    unsigned copies = e->run_len < 4 ? e->run_len : 4;
    for (unsigned i = 0; i < copies; i++)
        e->block[e->n++] = ch;
    if (e->run_len >= 4) {
        // The count is stored as a byte of the block, so its value must be marked as used too. A
        // run of 10 becomes four copies and the byte 6; the longest, 255, gives 251.
        e->in_use[e->run_len - 4] = true;
        e->block[e->n++] = uint8_t(e->run_len - 4);
    }
}

// A run still open when a block fills carries over, with its CRC, into the next block.
void end_block(bz_encoder *e, bool last)
{
    if (last && e->run_ch < 256) {
        add_run_to_block(e);
        e->run_ch = 256;
        e->run_len = 0;
    }
    // Comes before the test for an empty block, so empty input still gets a header.
    write_stream_header(e);
    if (e->n > 0) {
        uint32_t crc = ~e->block_crc;
        e->combined_crc = (e->combined_crc << 1 | e->combined_crc >> 31) ^ crc;
        sort_block(e);
        int32_t origin = -1;
        // The row of the rotation at position 0 is the decoder's starting point for rebuilding the
        // block.
        for (int32_t i = 0; i < e->n; i++)
            if (e->ptr[i] == 0) {
                origin = i;
                break;
            }
        if (origin < 0)
            fatal_error("internal error %d", 1003);
        put_bits(e, 24, 0x314159);
        put_bits(e, 24, 0x265359);
        put_bits(e, 32, crc);
        // The randomised flag, which the decoder here refuses when set.
        put_bits(e, 1, 0);
        put_bits(e, 24, uint32_t(origin));
        unsigned in_use_count = 0;
        for (unsigned i = 0; i < 256; i++)
            if (e->in_use[i])
                e->unseq_to_seq[i] = uint8_t(in_use_count++);
        unsigned n_mtf = make_mtf_values(e, in_use_count);
        send_mtf_values(e, n_mtf, in_use_count + 2);
    }
    e->n = 0;
    e->block_crc = 0xffffffff;
    memset(e->in_use, 0, sizeof e->in_use);
}

void add_byte(bz_encoder *e, unsigned c)
{
    // A shortcut for a single byte followed by a different one. run_len stays 1 for the new run;
    // at the start run_len is 0, so this branch is not taken with run_ch 256.
    if (c != e->run_ch && e->run_len == 1) {
        uint8_t ch = uint8_t(e->run_ch);
        e->block_crc = e->block_crc << 8 ^ e->crc_table[(e->block_crc >> 24) ^ ch];
        e->in_use[ch] = true;
        e->block[e->n++] = ch;
        e->run_ch = c;
    } else if (c != e->run_ch || e->run_len == 255) {
        if (e->run_ch < 256)
            add_run_to_block(e);
        e->run_ch = c;
        e->run_len = 1;
    } else {
        e->run_len++;
    }
}

// Passed through a variable because the codec callback has no parameter for the level.
unsigned bzip2_level = 9;

int64_t bzip2_codec(codec_aux *aux)
{
    return encode_bzip2_stream(aux);
}

}  // namespace

int64_t encode_bzip2(int src, int dst, unsigned level)
{
    bz_encoder *e = static_cast<bz_encoder *>(zalloc_or_die(sizeof(bz_encoder)));
    e->src = src;
    e->dst = dst;
    e->level = level;
    // The margin keeps blocks within what the decoder accepts: at level 9, 899981 plus five bytes
    // of a last run is still below 900000.
    e->n_max = int32_t(level) * 100000 - 19;
    // The last run of the input may add up to five bytes to a full block.
    size_t room = size_t(e->n_max) + 8;
    e->io = static_cast<uint8_t *>(zalloc_or_die(2 * chunk_size));
    e->block = static_cast<uint8_t *>(zalloc_or_die(2 * room + 16));
    e->ptr = static_cast<uint32_t *>(zalloc_or_die(room * sizeof(uint32_t)));
    // Also the fallback sort's second order array, hence 32-bit entries.
    e->mtfv = static_cast<uint16_t *>(zalloc_or_die(room * sizeof(uint32_t)));
    e->crc_table = crc32_table_build(nullptr, true);
    e->run_ch = 256;
    e->block_crc = 0xffffffff;
    int64_t result;
    for (;;) {
        ssize_t got = read_all(src, e->io, chunk_size);
        if (got < 0) {
            report_error_with_errno("read error");
            e->failed = true;
            break;
        }
        for (ssize_t i = 0; i < got; i++) {
            // Tested before a byte is added, so one call may carry n past n_max by a few bytes,
            // and the next byte ends the block.
            if (e->n >= e->n_max)
                end_block(e, false);
            add_byte(e, e->io[i]);
        }
        // A chunk shorter than asked for means the end of the input.
        if (e->failed || size_t(got) < chunk_size)
            break;
    }
    // The order is fixed: the last block, the end marker, the combined CRC, then padding and the
    // final flush. Empty input yields a header and an end marker with CRC 0.
    if (!e->failed) {
        end_block(e, true);
        put_bits(e, 24, 0x177245);
        put_bits(e, 24, 0x385090);
        put_bits(e, 32, e->combined_crc);
        put_pad(e);
        flush_out(e);
    }
    // Taken before the struct is freed. The count covers compressed bytes written, not input read.
    result = e->failed ? -1 : e->written;
    free(e->io);
    free(e->block);
    free(e->ptr);
    free(e->mtfv);
    free(e->rank);
    free(e->spare);
    free(e->crc_table);
    free(e);
    return result;
}

int64_t encode_bzip2_stream(codec_aux *)
{
    return encode_bzip2(0, 1, bzip2_level);
}

int applet_bzip2(int argc, char **argv)
{
    option_rules = "s2";
    parse_options(argv, "cfvdt123456789qzs");
    if (option_flags & (codec_opt_decompress | codec_opt_test))
        return applet_bunzip2(argc, argv);
    // Reset so that a second run in the same process does not inherit the first one's level.
    bzip2_level = 9;
    for (unsigned level = 1; level <= 8; level++)
        if (option_flags & 0x20u << (level - 1)) {
            bzip2_level = level;
            break;
        }
    // Drops the level bits and the remaining letters, so that the shared file loop sees just the
    // flags it is meant to act on.
    option_flags &= codec_opt_stdout | codec_opt_force | codec_opt_verbose;
    return run_codec_on_files(argv + optind, bzip2_codec, add_suffix_name, "bz2");
}
