// The LZMA decoders: the "alone" format (a 13-byte header, then one range-coded stream) and
// the XZ container with LZMA2 chunks, both on one range decoder and model.
#include "archive/codec.h"
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/digest.h"
#include "support/options.h"
#include "support/wrappers.h"

#include <unistd.h>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace {

// Both formats refuse a window above 64 MiB. The alone format applies the cap after shrinking the
// window to a known size, XZ applies it to the declared dictionary before shrinking.
constexpr uint32_t lzma_dictionary_cap = 64u << 20;
constexpr unsigned lzma_in_size = 65536;

// A length takes one of three ranges: low covers 0 to 7, mid 8 to 15 and high 16 to 271. Callers
// add 2, so matches run from 2 to 273 bytes.
struct length_probs {
    uint16_t choice, choice2;
    uint16_t low[16][8], mid[16][8], high[256];
};

// Every probability but the literal ones; all start at half of 2048.
struct lzma_model {
    // The first index is the decoder state (0 to 11), the second the position state, which stays
    // below 16 because pb is at most 4. lzma_reset_state fills this struct as one flat uint16_t
    // array, so a member of another type would be overwritten with probabilities.
    uint16_t is_match[12][16], is_rep[12], is_rep_g0[12], is_rep_g1[12], is_rep_g2[12], is_rep0_long[12][16];
    uint16_t pos_slot[4][64], spec_pos[115], align[16];
    length_probs len, rep_len;
};

struct lzma_core;
// Makes in < in_end, or leaves by the fatal path or a long jump.
typedef void (*lzma_refill_fn)(lzma_core *c);
// Takes decoded bytes; false stops decoding, the error already reported.
typedef bool (*lzma_flush_fn)(lzma_core *c, const uint8_t *data, size_t len);

// What the decoding loop keeps in registers.
struct lzma_regs {
    const uint8_t *in, *in_end;
    uint32_t range, code;
    uint32_t pos, flushed;  // window[flushed, pos) is not flushed yet
    // Unlike pos this does not wrap, so it can drive the position and literal contexts, the output
    // limit and the test that a distance reaches back no further than the data does.
    uint64_t total;         // bytes since the last dictionary reset
    uint32_t rep0, rep1, rep2, rep3;
    unsigned state;
};

// The range decoder, the model and the window. Owners put it first in their record.
struct lzma_core {
    lzma_regs r;
    lzma_refill_fn refill;
    lzma_flush_fn flush;
    unsigned lc, lp, pb;
    uint32_t pending;  // bytes of a match cut off by the output limit
    uint8_t *window;
    uint32_t ws;
    // Holds 0x300 entries for each of the 1 << (lc + lp) literal contexts. The owner provides the
    // storage, so new properties must fit what was allocated.
    uint16_t *literal;
    lzma_model m;
};

// lzma_limit means the requested total was reached, possibly with part of a match left in pending.
// The caller decides which of these outcomes is an error.
enum lzma_result { lzma_limit, lzma_end_marker, lzma_corrupt, lzma_flush_failed };

void set_probs(uint16_t *p, size_t count)
{
    for (size_t i = 0; i < count; i++)
        p[i] = 1024;
}

// Needs lc and lp set first, since they decide how many literal entries are filled. The window,
// pos and total stay as they are, so an LZMA2 state reset can keep its dictionary.
void lzma_reset_state(lzma_core *c)
{
    set_probs(&c->m.is_match[0][0], sizeof c->m / sizeof(uint16_t));
    set_probs(c->literal, size_t(0x300) << (c->lc + c->lp));
    c->r.state = 0;
    c->r.rep0 = c->r.rep1 = c->r.rep2 = c->r.rep3 = 0;
    c->pending = 0;
}

// The byte packs (pb * 5 + lp) * 9 + lc. For example 93 gives lc 3, lp 0 and pb 2. Callers reject
// values above 224, the packing of 8, 4 and 4, which keeps pb within the model's 16 position
// states.
void lzma_set_props(lzma_core *c, unsigned props)
{
    c->lc = props % 9;
    c->lp = props / 9 % 5;
    c->pb = props / 45;
}

// The window's unflushed bytes go out; false after a failed flush.
bool lzma_flush_window(lzma_core *c)
{
    // An empty range skips the callback. flushed moves on even after a failure, so the same bytes
    // are not offered twice.
    bool ok = c->r.pos == c->r.flushed || c->flush(c, c->window + c->r.flushed, c->r.pos - c->r.flushed);
    c->r.flushed = c->r.pos;
    return ok;
}

bool lzma_reset_dictionary(lzma_core *c)
{
    // The flush has to come before pos returns to 0, or decoded bytes not yet written out would be
    // lost.
    bool ok = lzma_flush_window(c);
    c->r.pos = c->r.flushed = 0;
    c->r.total = 0;
    return ok;
}

uint8_t lzma_next_input(lzma_core *c)
{
    if (c->r.in == c->r.in_end)
        c->refill(c);
    return *c->r.in++;
}

// Five bytes go into a 32-bit code, so the first is shifted out and the other four remain. The
// input pointers must already be set, or equal so that the first read refills.
void lzma_rc_init(lzma_core *c)
{
    c->r.range = 0xffffffff;
    c->r.code = 0;
    for (int i = 0; i < 5; i++)
        c->r.code = c->r.code << 8 | lzma_next_input(c);
}

void lzma_rc_normalize(lzma_core *c)
{
    // Dropping below 2^24 would leave too few bits for the 11-bit probability split, so a byte is
    // shifted into both range and code. lzma_run repeats this step on its local copies.
    if (c->r.range < 1u << 24) {
        c->r.range <<= 8;
        c->r.code = c->r.code << 8 | lzma_next_input(c);
    }
}

// Copies bytes into the window as decoded output (LZMA2's stored chunks).
bool lzma_copy_in(lzma_core *c, const uint8_t *data, size_t len)
{
    while (len) {
        // Each piece stops at the window's end. A full window is flushed and restarted at 0, so on
        // success pos is below ws, as lzma_run expects. The model and the repeat distances are not
        // touched.
        size_t n = c->ws - c->r.pos < len ? c->ws - c->r.pos : len;
        memcpy(c->window + c->r.pos, data, n);
        c->r.pos += uint32_t(n);
        c->r.total += n;
        data += n;
        len -= n;
        if (c->r.pos == c->ws) {
            if (!lzma_flush_window(c))
                return false;
            c->r.pos = c->r.flushed = 0;
        }
    }
    return true;
}

// Kept out of the decoding loop, whose registers matter more.
[[gnu::noinline]] void copy_overlapping(uint8_t *to, const uint8_t *from, uint32_t len)
{
    // A distance of one repeats a single byte, which memset can do. For larger distances the
    // forward loop reads bytes it has just written: "ab" copied at distance 2 for six bytes gives
    // "ababab", which memmove would not.
    if (to - from == 1) {
        memset(to, *from, len);
        return;
    }
    for (uint32_t i = 0; i < len; i++)
        to[i] = from[i];
}

// Decodes until total reaches limit or the end marker comes.
lzma_result lzma_run(lzma_core *c, uint64_t limit)
{
    // From here to done the copy is authoritative and c->r is stale, apart from in and in_end
    // around a refill. Refill and flush callbacks therefore must not change other fields of c->r,
    // because done overwrites them.
    lzma_regs r = c->r;
    // The range coder's state in plain locals: as members of r they were kept in memory.
    uint32_t range = r.range, code = r.code;
    const uint8_t *in = r.in, *in_end = r.in_end;
    uint8_t *const window = c->window;
    const uint32_t ws = c->ws;
    const unsigned lc = c->lc, lp_mask = (1u << c->lp) - 1, pb_mask = (1u << c->pb) - 1;
    lzma_model *const m = &c->m;
    uint16_t *const literal = c->literal;
    lzma_result result = lzma_limit;

    // Every helper is inlined: one left out of line would keep the registers in memory.
    auto next_input = [&]() __attribute__((always_inline)) -> uint8_t {
        if (in == in_end) {
            c->r.in = in;
            c->refill(c);
            in = c->r.in;
            in_end = c->r.in_end;
        }
        return *in++;
    };
    // Splits range in proportion to the probability of a 0 bit, then moves that probability 1/32
    // of the way towards the outcome. With range 0xffffffff and 1024 the bound is 0x7ffffc00, and
    // the probability becomes 1056 after a 0 or 992 after a 1. The rounding keeps it between 31
    // and 2017, so neither half becomes empty.
    auto bit = [&](uint16_t *p) __attribute__((always_inline)) -> unsigned {
        if (range < 1u << 24) {
            range <<= 8;
            code = code << 8 | next_input();
        }
        uint32_t bound = (range >> 11) * *p;
        if (code < bound) {
            range = bound;
            *p = uint16_t(*p + ((2048 - *p) >> 5));
            return 0;
        }
        range -= bound;
        code -= bound;
        *p = uint16_t(*p - (*p >> 5));
        return 1;
    };
    // s starts with a marker bit, so it names the tree node as well as the bits read so far. Node
    // 0 is unused, and subtracting 1 << bits removes the marker at the end.
    auto bit_tree = [&](uint16_t *probs, unsigned bits) __attribute__((always_inline)) {
        unsigned s = 1;
        for (unsigned i = 0; i < bits; i++)
            s = s << 1 | bit(&probs[s]);
        return s - (1u << bits);
    };
    // The tree is walked as in bit_tree, but the first bit decoded becomes the lowest bit of the
    // result.
    auto reverse_tree = [&](uint16_t *probs, unsigned bits) __attribute__((always_inline)) {
        unsigned s = 1, symbol = 0;
        for (unsigned i = 0; i < bits; i++) {
            unsigned b = bit(&probs[s]);
            s = s << 1 | b;
            symbol |= b << i;
        }
        return symbol;
    };
    auto decode_length = [&](length_probs *l, unsigned pos_state) __attribute__((always_inline)) {
        if (!bit(&l->choice))
            return bit_tree(l->low[pos_state], 3);
        if (!bit(&l->choice2))
            return 8 + bit_tree(l->mid[pos_state], 3);
        return 16 + bit_tree(l->high, 8);
    };
    // Distances are stored less one, so 0 means the byte just written. With ws 16, pos 3 and
    // distance 5 the index wraps to 13. The distance must be below ws, or the index falls outside
    // the window.
    auto back = [&](uint32_t distance) __attribute__((always_inline)) { return r.pos > distance ? r.pos - distance - 1 : r.pos + ws - distance - 1; };
    // Called when pos has reached ws. Everything from flushed to the window's end goes out, and
    // the old bytes stay in place as the dictionary for later matches.
    auto wrap = [&]() {
        bool ok = c->flush(c, window + r.flushed, ws - r.flushed);
        r.pos = r.flushed = 0;
        return ok;
    };
    // Copies a match of len bytes at r.rep0 up to the limit; the rest stays pending.
    auto copy_match = [&](uint32_t len) __attribute__((always_inline)) {
        // The caller has room for at least one byte in the main loop, and what does not fit is
        // recorded in c->pending directly, not in the local copy.
        uint64_t room = limit - r.total;
        uint32_t n = len <= room ? len : uint32_t(room);
        c->pending = len - n;
        while (n) {
            // Recomputed for each chunk because pos may have wrapped. A chunk ends where either
            // the source or the destination reaches the window's end, so one match can take
            // several rounds.
            uint32_t src = back(r.rep0);
            uint32_t chunk = n;
            if (chunk > ws - r.pos)
                chunk = ws - r.pos;
            if (chunk > ws - src)
                chunk = ws - src;
            // Short copies and overlapping ones (a distance below the length) go byte by byte.
            if (chunk < 32) {
                // Eight bytes at a time where every byte read is final: the source lies ahead of
                // the copy or at least eight bytes behind it. A source fewer than eight bytes
                // ahead overlaps the eight: memmove, which reads them all before it writes.
                uint8_t *to = window + r.pos;
                const uint8_t *from = window + src;
                uint32_t i = 0;
                if (from > to || to - from >= 8)
                    for (; i + 8 <= chunk; i += 8)
                        memmove(to + i, from + i, 8);
                for (; i < chunk; i++)
                    to[i] = from[i];
            } else if (src < r.pos && r.pos - src < chunk) {
                copy_overlapping(window + r.pos, window + src, chunk);
            } else {
                memmove(window + r.pos, window + src, chunk);
            }
            r.pos += chunk;
            r.total += chunk;
            n -= chunk;
            if (r.pos == ws && !wrap())
                return false;
        }
        return true;
    };

    if (c->pending) {
        uint32_t len = c->pending;
        if (!copy_match(len)) {
            result = lzma_flush_failed;
            goto done;
        }
    }
    while (r.total < limit) {
        // The low pb bits of the position choose the context, which lets the model learn patterns
        // aligned to 1, 2, 4, 8 or 16 bytes.
        unsigned pos_state = unsigned(r.total) & pb_mask;
        if (!bit(&m->is_match[r.state][pos_state])) {
            // After a wrap the previous byte sits at the window's end. At the very start there is
            // none and 0 stands in, so unwritten window memory is not read.
            unsigned prev = r.total ? window[r.pos ? r.pos - 1 : ws - 1] : 0;
            // The context joins the low lp bits of the position with the top lc bits of the
            // previous byte. With lc 3, lp 0 and a previous byte of 0x61 it is 3, so the table
            // starts at entry 0x900.
            uint16_t *probs = literal + 0x300 * (((unsigned(r.total) & lp_mask) << lc) + (prev >> (8 - lc)));
            unsigned symbol = 1;
            // States from 7 up mean the last step was a match, so the byte at the repeat distance
            // is a likely but probably wrong guess. Its bits select between two extra tables until
            // the first bit that differs, after which the plain table decodes the rest.
            if (r.state >= 7) {
                unsigned match_byte = window[back(r.rep0)];
                while (symbol < 0x100) {
                    unsigned match_bit = match_byte >> 7 & 1;
                    match_byte <<= 1;
                    unsigned b = bit(&probs[0x100 + (match_bit << 8) + symbol]);
                    symbol = symbol << 1 | b;
                    if (b != match_bit)
                        break;
                }
            }
            while (symbol < 0x100)
                symbol = symbol << 1 | bit(&probs[symbol]);
            window[r.pos++] = uint8_t(symbol);
            r.total++;
            // A literal steps the state back towards 0: 8 becomes 5, 11 becomes 5, and anything
            // below 4 becomes 0. Two or three literals after a match thus return to the plain
            // literal state.
            r.state = r.state < 4 ? 0 : r.state < 10 ? r.state - 3 : r.state - 6;
            if (r.pos == ws && !wrap()) {
                result = lzma_flush_failed;
                goto done;
            }
            continue;
        }
        unsigned len;
        // A repeat match reuses one of the last four distances. Otherwise a new distance follows
        // the length.
        if (bit(&m->is_rep[r.state])) {
            if (!bit(&m->is_rep_g0[r.state])) {
                if (!bit(&m->is_rep0_long[r.state][pos_state])) {
                    // A one-byte repeat bypasses the distance check further down, so it tests here
                    // that the byte exists. Right after a reset rep0 and total are both 0 and this
                    // refuses the step.
                    if (r.rep0 >= r.total) {
                        result = lzma_corrupt;
                        goto done;
                    }
                    r.state = r.state < 7 ? 9 : 11;
                    window[r.pos] = window[back(r.rep0)];
                    r.pos++;
                    r.total++;
                    if (r.pos == ws && !wrap()) {
                        result = lzma_flush_failed;
                        goto done;
                    }
                    continue;
                }
            } else {
                uint32_t dist;
                // The chosen distance moves to the front and those before it shift down one place.
                // Choosing rep2 from a, b, c, d leaves c, a, b, d.
                if (!bit(&m->is_rep_g1[r.state])) {
                    dist = r.rep1;
                } else {
                    if (!bit(&m->is_rep_g2[r.state])) {
                        dist = r.rep2;
                    } else {
                        dist = r.rep3;
                        r.rep3 = r.rep2;
                    }
                    r.rep2 = r.rep1;
                }
                r.rep1 = r.rep0;
                r.rep0 = dist;
            }
            len = decode_length(&m->rep_len, pos_state);
            r.state = r.state < 7 ? 8 : 11;
        } else {
            // The three newest distances shift down and the oldest drops out. rep0 is filled in
            // from the slot below.
            r.rep3 = r.rep2;
            r.rep2 = r.rep1;
            r.rep1 = r.rep0;
            len = decode_length(&m->len, pos_state);
            r.state = r.state < 7 ? 7 : 10;
            // Lengths of 2, 3 and 4 have their own slot tables and longer ones share the fourth.
            // len is still the value before 2 is added.
            unsigned slot = bit_tree(m->pos_slot[len < 4 ? len : 3], 6);
            if (slot < 4) {
                r.rep0 = slot;
            } else {
                // Slots from 4 up give the two leading bits of the distance and the number of bits
                // that follow. Slot 10 has four more bits and a base of 2 << 4, so it covers 32 to
                // 47.
                unsigned direct = (slot >> 1) - 1;
                r.rep0 = (2 | (slot & 1)) << direct;
                if (slot < 14) {
                    // Subtracting the slot packs the trees for slots 4 to 13 closely together.
                    // Slot 10 begins at 32 - 10 = 22 and uses entries 23 to 37, while slot 13 ends
                    // at entry 114, the last one in spec_pos.
                    r.rep0 += reverse_tree(m->spec_pos + r.rep0 - slot, direct);
                } else {
                    // The direct bits are close to random: decoded without a branch on them.
                    uint32_t bits = 0;
                    for (unsigned i = 0; i < direct - 4; i++) {
                        if (range < 1u << 24) {
                            range <<= 8;
                            code = code << 8 | next_input();
                        }
                        range >>= 1;
                        code -= range;
                        uint32_t below = 0u - (code >> 31);  // all ones when code was < range
                        code += range & below;
                        bits = (bits << 1) + (below + 1);
                    }
                    // The directly coded bits sit above the four modelled low bits. Slot 14 has a
                    // base of 128, two direct bits and four align bits, so it covers 128 to 191.
                    r.rep0 += bits << 4;
                    r.rep0 += reverse_tree(m->align, 4);
                    // The largest distance, from slot 63 with every following bit set, is reserved
                    // as the end marker. It has to be tested before the range check below, which
                    // would call it corrupt.
                    if (r.rep0 == 0xffffffff) {
                        result = lzma_end_marker;
                        goto done;
                    }
                }
            }
        }
        // Never copy window bytes that were not written since the dictionary began.
        if (r.rep0 >= r.total || r.rep0 >= ws) {
            result = lzma_corrupt;
            goto done;
        }
        if (!copy_match(len + 2)) {
            result = lzma_flush_failed;
            goto done;
        }
    }
done:
    // Reached on failures too, so the caller can go on to flush the window or inspect the input
    // position from c->r.
    r.range = range;
    r.code = code;
    r.in = in;
    r.in_end = in_end;
    c->r = r;
    return result;
}

// The "alone" format: one allocation holds this record, the literal probabilities and the
// window, so that a fatal exit leaves only applet_state_ptr to free.
struct lzma_alone {
    lzma_core core;
    int src, dst;
    uint64_t written;
    uint8_t input[lzma_in_size];
};

void alone_refill(lzma_core *c)
{
    // Valid because core is the first member, so both addresses are the same. The same holds for
    // the XZ callbacks.
    lzma_alone *a = reinterpret_cast<lzma_alone *>(c);
    ssize_t n = read_eintr(a->src, a->input, lzma_in_size);
    if (n <= 0)
        fatal_error("unexpected EOF");
    c->r.in = a->input;
    c->r.in_end = a->input + n;
}

bool alone_flush(lzma_core *c, const uint8_t *data, size_t len)
{
    lzma_alone *a = reinterpret_cast<lzma_alone *>(c);
    if (write_all(a->dst, data, len) != ssize_t(len)) {
        report_error("short write");
        return false;
    }
    a->written += len;
    return true;
}

}  // namespace

int64_t decode_lzma_stream(codec_aux *, int src, int dst)
{
    uint8_t header[13];
    if (read_all(src, header, 13) != 13 || header[0] > 224) {
        report_error("bad lzma header");
        return -1;
    }
    uint32_t dictionary = header[1] | header[2] << 8 | header[3] << 16 | uint32_t(header[4]) << 24;
    uint64_t size = 0;
    for (int i = 0; i < 8; i++)
        size |= uint64_t(header[5 + i]) << 8 * i;
    bool known = size >> 32 == 0;
    // A zero dictionary still gets one byte, because wrapping and the previous-byte lookup need a
    // window that is not empty. A known size below the dictionary shrinks the window, since no
    // match can reach back further than the output.
    uint64_t window_size = dictionary ? dictionary : 1;
    if (known && size < window_size)
        window_size = size ? size : 1;
    if (window_size > lzma_dictionary_cap) {
        report_error("dictionary too large");
        return -1;
    }
    unsigned props = header[0];
    // The literal table follows the record and the window follows the table. This order keeps the
    // uint16_t entries aligned, while the byte window can start anywhere.
    size_t literal_count = size_t(0x300) << (props % 9 + props / 9 % 5);
    size_t bytes = sizeof(lzma_alone) + literal_count * sizeof(uint16_t) + size_t(window_size);
    lzma_alone *a = static_cast<lzma_alone *>(malloc_or_die(bytes));
    applet_state_ptr = a;
    memset(a, 0, sizeof *a);
    lzma_core *c = &a->core;
    c->literal = reinterpret_cast<uint16_t *>(a + 1);
    c->window = reinterpret_cast<uint8_t *>(c->literal + literal_count);
    c->ws = uint32_t(window_size);
    c->refill = alone_refill;
    c->flush = alone_flush;
    a->src = src;
    a->dst = dst;
    lzma_set_props(c, props);
    lzma_reset_state(c);
    lzma_rc_init(c);
    // With no known size the limit is out of reach in practice, and the end marker is what
    // finishes decoding.
    lzma_result r = lzma_run(c, known ? size : UINT64_MAX);
    bool failed = r == lzma_flush_failed;
    if (r == lzma_corrupt) {
        report_error("corrupted data");
        failed = true;
    }
    // The loop writes only when the window fills, so the last part is still waiting here. After
    // corruption or a failed write it is dropped.
    if (!failed && !lzma_flush_window(c))
        failed = true;
    int64_t written = int64_t(a->written);
    applet_state_ptr = nullptr;
    free(a);
    return failed ? -1 : written;
}

namespace {

constexpr unsigned xz_in_size = 65536;
constexpr unsigned lzma2_literal_count = 0x300 << 4;  // lc + lp is at most 4

// The values start at 1 because they are passed to longjmp, and setjmp's 0 is the direct return.
enum xz_failure { xz_corrupt = 1, xz_read_error = 2 };

// What the blocks declared and what the index says, compared at the index's end.
struct xz_index_sum {
    uint64_t count, unpadded, uncompressed;
    uint32_t crc;
};

// One allocation with the window behind it (grown by realloc), behind applet_state_ptr.
struct xz_state {
    lzma_core core;
    uint16_t literal[lzma2_literal_count];
    jmp_buf *bail;
    int src, dst;
    // Unread input is input[in_pos, in_end). Bytes lent to the range decoder already count as
    // read.
    unsigned in_pos, in_end;
    uint64_t in_base;     // stream offset of input[0]
    uint64_t chunk_left;  // packed bytes of the LZMA chunk not yet given to the range decoder
    uint64_t written, block_out;
    size_t window_capacity;
    unsigned check_type;
    uint32_t crc32;
    uint64_t crc64;
    digest64_context sha256;
    uint32_t run_crc;  // over the index as it is read
    xz_index_sum blocks, index;
    uint8_t input[xz_in_size];
};

[[noreturn]] void xz_fail(xz_state *s, xz_failure why)
{
    longjmp(*s->bail, why);
}

// Call this only with the buffer used up, since it overwrites the buffer from the start. Adding
// the old in_end to in_base keeps xz_offset continuous. End of input counts as corruption here,
// because callers need at least one more byte.
void xz_fill(xz_state *s)
{
    ssize_t n = read_eintr(s->src, s->input, xz_in_size);
    if (n < 0)
        xz_fail(s, xz_read_error);
    if (n == 0)
        xz_fail(s, xz_corrupt);
    s->in_base += s->in_end;
    s->in_pos = 0;
    s->in_end = unsigned(n);
}

inline uint8_t xz_byte(xz_state *s)
{
    if (s->in_pos == s->in_end)
        xz_fill(s);
    return s->input[s->in_pos++];
}

void xz_bytes(xz_state *s, uint8_t *out, size_t n)
{
    for (size_t i = 0; i < n; i++)
        out[i] = xz_byte(s);
}

uint64_t xz_offset(const xz_state *s)
{
    return s->in_base + s->in_pos;
}

// Makes up to n bytes available without taking them; answers how many there are.
unsigned xz_peek(xz_state *s, unsigned n)
{
    if (s->in_end - s->in_pos >= n)
        return n;
    // The unread tail moves to the front to make room, and in_base grows by the bytes dropped, so
    // xz_offset gives the same answer as before. Unlike xz_fill, end of input is no failure here:
    // the count returned is just smaller than n.
    memmove(s->input, s->input + s->in_pos, s->in_end - s->in_pos);
    s->in_base += s->in_pos;
    s->in_end -= s->in_pos;
    s->in_pos = 0;
    while (s->in_end < n) {
        ssize_t got = read_eintr(s->src, s->input + s->in_end, xz_in_size - s->in_end);
        if (got < 0)
            xz_fail(s, xz_read_error);
        if (got == 0)
            break;
        s->in_end += unsigned(got);
    }
    return s->in_end < n ? s->in_end : n;
}

uint32_t load_le32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

uint32_t crc32_of(const void *data, size_t len)
{
    return ~crc32_update_lsb_bulk(0xffffffff, data, len);
}

// A variable-length integer: seven bits a byte, low first, at most nine bytes, no
// superfluous zero byte at the end.
template <class Next> uint64_t xz_varint(xz_state *s, Next next)
{
    uint64_t value = 0;
    for (unsigned i = 0; i < 9; i++) {
        uint8_t b = next();
        value |= uint64_t(b & 0x7f) << 7 * i;
        if (!(b & 0x80)) {
            if (i && !b)
                xz_fail(s, xz_corrupt);
            return value;
        }
    }
    xz_fail(s, xz_corrupt);
}

void xz_sum_add(xz_index_sum *sum, uint64_t unpadded, uint64_t uncompressed)
{
    uint8_t record[16];
    for (int i = 0; i < 8; i++) {
        record[i] = uint8_t(unpadded >> 8 * i);
        record[8 + i] = uint8_t(uncompressed >> 8 * i);
    }
    sum->count++;
    sum->unpadded += unpadded;
    sum->uncompressed += uncompressed;
    sum->crc = crc32_update_lsb_bulk(sum->crc, record, 16);
}

// Types 1 to 3 take 4 bytes, 4 to 6 take 8, and so on up to 64 for 13 to 15. The size is needed
// even for a type that is not computed here, because the bytes must be read past and counted in
// the index record.
unsigned xz_check_size(unsigned type)
{
    return type ? 4u << (type - 1) / 3 : 0;
}

void lzma2_refill(lzma_core *c)
{
    xz_state *s = reinterpret_cast<xz_state *>(c);
    // A request for input after the declared packed size is corruption. Without this limit the
    // range decoder would run on into the next chunk's control byte.
    if (!s->chunk_left)
        xz_fail(s, xz_corrupt);
    if (s->in_pos == s->in_end)
        xz_fill(s);
    unsigned n = s->in_end - s->in_pos;
    if (n > s->chunk_left)
        n = unsigned(s->chunk_left);
    c->r.in = s->input + s->in_pos;
    c->r.in_end = c->r.in + n;
    s->in_pos += n;
    s->chunk_left -= n;
}

// The window hands over bytes in output order, so the running check sees the block as it is
// written. Write errors end the program inside write_all_or_die, which is why callers here can
// ignore the result.
bool xz_flush(lzma_core *c, const uint8_t *data, size_t len)
{
    xz_state *s = reinterpret_cast<xz_state *>(c);
    switch (s->check_type) {
    case 1:
        s->crc32 = crc32_update_lsb_bulk(s->crc32, data, len);
        break;
    case 4:
        s->crc64 = crc64_update(s->crc64, data, len);
        break;
    case 10:
        digest64_update(&s->sha256, data, len);
        break;
    }
    write_all_or_die(s->dst, data, len);
    s->written += len;
    s->block_out += len;
    return true;
}

// The block's LZMA2 chunks up to the end byte.
void lzma2_decode(xz_state *s)
{
    lzma_core *c = &s->core;
    // The first chunk of a block must reset the dictionary, and the first LZMA chunk must bring
    // properties. Blocks therefore do not depend on one another.
    bool need_dictionary_reset = true, need_props = true;
    for (;;) {
        uint8_t control = xz_byte(s);
        if (!control)
            break;
        // Control 1 is a stored chunk with a dictionary reset, and 0xe0 up is an LZMA chunk with a
        // full reset. Asking for properties again after control 1 stops an LZMA chunk from reusing
        // a model that belongs to the old dictionary.
        if (control >= 0xe0 || control == 1) {
            need_props = true;
            need_dictionary_reset = false;
            lzma_reset_dictionary(c);
        } else if (need_dictionary_reset) {
            xz_fail(s, xz_corrupt);
        }
        if (control < 0x80) {
            if (control > 2)
                xz_fail(s, xz_corrupt);
            unsigned size = (xz_byte(s) << 8 | xz_byte(s)) + 1;
            while (size) {
                if (s->in_pos == s->in_end)
                    xz_fill(s);
                unsigned n = s->in_end - s->in_pos < size ? s->in_end - s->in_pos : size;
                lzma_copy_in(c, s->input + s->in_pos, n);
                s->in_pos += n;
                size -= n;
            }
            continue;
        }
        // The low five control bits are the top of a 21-bit size stored less one. Control 0x81
        // followed by two zero bytes means 65537 bytes, and the largest chunk is 2 MiB.
        uint32_t unpacked = (uint32_t(control & 0x1f) << 16) + (xz_byte(s) << 8);
        unpacked += xz_byte(s) + 1;
        uint32_t packed = xz_byte(s) << 8;
        packed += xz_byte(s) + 1u;
        if (control >= 0xc0) {
            unsigned props = xz_byte(s);
            if (props > 224)
                xz_fail(s, xz_corrupt);
            lzma_set_props(c, props);
            // The literal table in xz_state is sized for this sum, so the test has to come before
            // lzma_reset_state fills it.
            if (c->lc + c->lp > 4)
                xz_fail(s, xz_corrupt);
            need_props = false;
            lzma_reset_state(c);
        } else if (need_props) {
            // From 0xa0 the model is reset with the old properties. From 0x80 to 0x9f model, state
            // and repeat distances carry on from the chunk before.
            xz_fail(s, xz_corrupt);
        } else if (control >= 0xa0) {
            lzma_reset_state(c);
        }
        s->chunk_left = packed;
        // Equal pointers force a refill on the first read, so the range decoder sees just this
        // chunk's packed bytes.
        c->r.in = c->r.in_end = nullptr;
        lzma_rc_init(c);
        // A chunk must produce exactly its unpacked size. An end marker, or a match running past
        // the limit, is refused.
        if (lzma_run(c, c->r.total + unpacked) != lzma_limit || c->pending)
            xz_fail(s, xz_corrupt);
        // lzma_run normalizes before a bit, not after it, so one packed byte may still be due.
        // Once it is taken, a well-formed chunk has no input left and a code of 0.
        lzma_rc_normalize(c);
        if (s->chunk_left || c->r.in != c->r.in_end || c->r.code)
            xz_fail(s, xz_corrupt);
    }
    // The check value and block_out are complete only after this, and xz_block compares both next.
    lzma_flush_window(c);
}

void xz_block(xz_state *s, uint8_t size_byte)
{
    uint8_t header[1024];
    // The size byte counts units of four bytes less one, so the largest header is 1024 bytes and
    // just fills the array. The last four hold the checksum.
    unsigned header_size = (size_byte + 1u) * 4;
    header[0] = size_byte;
    xz_bytes(s, header + 1, header_size - 1);
    unsigned end = header_size - 4;
    if (crc32_of(header, end) != load_le32(header + end))
        xz_fail(s, xz_corrupt);
    uint8_t flags = header[1];
    // One filter only: BCJ and delta filters before LZMA2 are refused.
    if (flags & 0x3f)
        xz_fail(s, xz_corrupt);
    unsigned p = 2;
    auto next = [&]() -> uint8_t {
        if (p >= end)
            xz_fail(s, xz_corrupt);
        return header[p++];
    };
    uint64_t declared_packed = 0, declared_unpacked = 0;
    if (flags & 0x40 && !(declared_packed = xz_varint(s, next)))
        xz_fail(s, xz_corrupt);
    if (flags & 0x80)
        declared_unpacked = xz_varint(s, next);
    // Filter 0x21 is LZMA2, and its properties are a single byte giving the dictionary size.
    if (xz_varint(s, next) != 0x21 || xz_varint(s, next) != 1)
        xz_fail(s, xz_corrupt);
    uint8_t dict_byte = next();
    // Byte 40 would shift to 2 << 31, which is 0 in 32 bits and would pass the cap below.
    if (dict_byte > 39)
        xz_fail(s, xz_corrupt);
    // Sizes alternate between 2 and 3 times a power of two: byte 22 means 8 MiB and byte 23 means
    // 12 MiB. Byte 28 gives 64 MiB, the largest the cap accepts.
    uint32_t dictionary = (2u | (dict_byte & 1)) << (dict_byte / 2 + 11);
    if (dictionary > lzma_dictionary_cap)
        xz_fail(s, xz_corrupt);
    for (; p < end; p++)
        if (header[p])
            xz_fail(s, xz_corrupt);

    // The window need not exceed what the block says it holds.
    uint32_t window = dictionary;
    if (flags & 0x80 && declared_unpacked < window)
        window = declared_unpacked ? uint32_t(declared_unpacked) : 1;
    // realloc may move the record, so the global and the pointer into the record's own literal
    // table are renewed at once. Callers must reload s from applet_state_ptr afterwards. Capacity
    // starts at 0, so the first block takes this path.
    if (window > s->window_capacity) {
        s = static_cast<xz_state *>(realloc_or_die(s, sizeof(xz_state) + window));
        applet_state_ptr = s;
        s->window_capacity = window;
        s->core.literal = s->literal;
    }
    lzma_core *c = &s->core;
    c->window = reinterpret_cast<uint8_t *>(s + 1);
    c->ws = window;
    c->r.pos = c->r.flushed = 0;
    c->r.total = 0;
    s->block_out = 0;
    s->crc32 = 0xffffffff;
    s->crc64 = ~0ull;
    sha256_init(&s->sha256);

    uint64_t start = xz_offset(s);
    lzma2_decode(s);
    uint64_t packed = xz_offset(s) - start;
    if ((flags & 0x40 && packed != declared_packed) || (flags & 0x80 && s->block_out != declared_unpacked))
        xz_fail(s, xz_corrupt);
    // Padding brings the packed data to a multiple of four and must be zero. It is left out of
    // packed, because the index records the size without it.
    for (uint64_t n = packed; n % 4; n++)
        if (xz_byte(s))
            xz_fail(s, xz_corrupt);
    uint8_t check[64], want[32];
    unsigned check_size = xz_check_size(s->check_type);
    xz_bytes(s, check, check_size);
    switch (s->check_type) {
    case 1:
        if (load_le32(check) != ~s->crc32)
            xz_fail(s, xz_corrupt);
        break;
    case 4:
        if ((uint64_t(load_le32(check + 4)) << 32 | load_le32(check)) != ~s->crc64)
            xz_fail(s, xz_corrupt);
        break;
    case 10:
        sha1_sha256_final(&s->sha256, want);
        if (memcmp(check, want, 32) != 0)
            xz_fail(s, xz_corrupt);
        break;
    }
    xz_sum_add(&s->blocks, header_size + packed + check_size, s->block_out);
}

void xz_index(xz_state *s)
{
    // The zero byte that marks the index was already taken by xz_stream, so the start is one back
    // and that byte is fed to the checksum by hand.
    uint64_t start = xz_offset(s) - 1;
    uint8_t zero = 0;
    s->run_crc = crc32_update_lsb_bulk(0xffffffff, &zero, 1);
    auto next = [&]() -> uint8_t {
        uint8_t b = xz_byte(s);
        s->run_crc = crc32_update_lsb_bulk(s->run_crc, &b, 1);
        return b;
    };
    uint64_t count = xz_varint(s, next);
    if (count != s->blocks.count)
        xz_fail(s, xz_corrupt);
    for (uint64_t i = 0; i < count; i++) {
        uint64_t unpadded = xz_varint(s, next);
        uint64_t uncompressed = xz_varint(s, next);
        xz_sum_add(&s->index, unpadded, uncompressed);
    }
    // memcmp also compares the padding at the struct's end. This works because xz_stream clears
    // both records with memset.
    if (memcmp(&s->index, &s->blocks, sizeof s->index) != 0)
        xz_fail(s, xz_corrupt);
    while ((xz_offset(s) - start) % 4)
        if (next())
            xz_fail(s, xz_corrupt);
    uint32_t crc = ~s->run_crc;
    uint8_t stored[4];
    xz_bytes(s, stored, 4);
    if (load_le32(stored) != crc)
        xz_fail(s, xz_corrupt);
    // Includes the index's own checksum. The footer stores this size in units of four less one, so
    // an index of 8 bytes is stored as 1.
    uint64_t index_size = xz_offset(s) - start;
    uint8_t footer[12];
    xz_bytes(s, footer, 12);
    if (crc32_of(footer + 4, 6) != load_le32(footer) || (uint64_t(load_le32(footer + 4)) + 1) * 4 != index_size ||
        footer[8] != 0 || footer[9] != s->check_type || footer[10] != 'Y' || footer[11] != 'Z')
        xz_fail(s, xz_corrupt);
}

const uint8_t xz_magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0};

// One stream after its magic: header flags, blocks, index and footer.
void xz_stream(xz_state *s)
{
    uint8_t flags[6];
    xz_bytes(s, flags, 6);
    // The first flag byte and the high half of the second are reserved and must be zero, leaving a
    // check type from 0 to 15.
    if (flags[0] || flags[1] > 15 || crc32_of(flags, 2) != load_le32(flags + 2))
        xz_fail(s, xz_corrupt);
    s->check_type = flags[1];
    memset(&s->blocks, 0, sizeof s->blocks);
    memset(&s->index, 0, sizeof s->index);
    for (;;) {
        // A block header's size byte is not zero, so a zero here marks the start of the index.
        uint8_t size_byte = xz_byte(s);
        if (!size_byte)
            break;
        xz_block(s, size_byte);
        s = static_cast<xz_state *>(applet_state_ptr);  // the window may have moved the record
    }
    xz_index(s);
}

void xz_streams(xz_state *s, bool read_magic)
{
    if (read_magic) {
        uint8_t magic[6];
        xz_bytes(s, magic, 6);
        if (memcmp(magic, xz_magic, 6) != 0)
            xz_fail(s, xz_corrupt);
    }
    for (;;) {
        xz_stream(s);
        s = static_cast<xz_state *>(applet_state_ptr);
        // Zero padding in groups of four, then another stream or the end of what we read.
        for (;;) {
            // Peeking leaves unknown bytes unread. Six bytes cover the magic of another stream,
            // while four are enough to recognize padding near the end of input.
            unsigned n = xz_peek(s, 6);
            if (n >= 4 && !load_le32(s->input + s->in_pos)) {
                s->in_pos += 4;
                continue;
            }
            if (n == 6 && memcmp(s->input + s->in_pos, xz_magic, 6) == 0) {
                s->in_pos += 6;
                break;
            }
            return;
        }
    }
}

// The parser's failures jump back here; the frames between own nothing with a destructor.
int xz_run(xz_state *s, bool read_magic)
{
    jmp_buf bail;
    // The jump buffer lives in this frame, not in the record, so the pointer stays good when the
    // record is moved. It is usable only until this function returns.
    s->bail = &bail;
    int why = setjmp(bail);
    if (!why)
        xz_streams(s, read_magic);
    return why;
}

int64_t unxz_codec(codec_aux *aux)
{
    return decode_xz_stream(aux, 0, 1);
}

}  // namespace

int64_t decode_xz_stream(codec_aux *aux, int src, int dst)
{
    // No window is allocated yet, as its size is known only from a block header. The zero fill
    // also sets the input positions, offsets and window_capacity to their starting values.
    xz_state *s = static_cast<xz_state *>(zalloc_or_die(sizeof(xz_state)));
    applet_state_ptr = s;
    s->src = src;
    s->dst = dst;
    s->core.literal = s->literal;
    s->core.refill = lzma2_refill;
    s->core.flush = xz_flush;
    int why = xz_run(s, aux && aux->check_signature);
    // The window may have moved the record; the global knows where it is.
    s = static_cast<xz_state *>(applet_state_ptr);
    int64_t written = int64_t(s->written);
    applet_state_ptr = nullptr;
    free(s);
    if (why) {
        report_error(why == xz_read_error ? "read error" : "corrupted data");
        return -1;
    }
    return written;
}

namespace {

int64_t unlzma_codec(codec_aux *aux)
{
    return decode_lzma_stream(aux, 0, 1);
}

}  // namespace

int applet_unlzma(int, char **argv)
{
    parse_options(argv, "cfvdt");
    // The third letter of the name the program runs under picks the behaviour: 'c', as in lzcat,
    // writes to standard output. 'm', as in lzma, requires the decompress or test option, because
    // this applet only decodes.
    if (current_applet[2] == 'c')
        option_flags |= codec_opt_stdout;
    if (current_applet[2] == 'm' && !(option_flags & (codec_opt_decompress | codec_opt_test)))
        show_applet_usage_and_exit();
    return run_codec_on_files(argv + optind, unlzma_codec, strip_suffix_name, "lzma");
}

int applet_unxz(int, char **argv)
{
    parse_options(argv, "cfvdt");
    if (current_applet[2] == 'c')
        option_flags |= codec_opt_stdout;
    // A two-letter name such as xz has its terminating NUL here. Under that name decompressing or
    // testing must be asked for explicitly.
    if (!current_applet[2] && !(option_flags & (codec_opt_decompress | codec_opt_test)))
        show_applet_usage_and_exit();
    return run_codec_on_files(argv + optind, unxz_codec, strip_suffix_name, "xz");
}
