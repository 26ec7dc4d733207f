// The bzip2 decoder: a pull interface over a descriptor or memory, and the stream entry.
// Early end of input leaves by a long jump to the interface functions; the frames it crosses
// own nothing.
#include "archive/bzip2.h"
#include "archive/codec.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/digest.h"

#include <unistd.h>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace {

// Undoes the bzip2 stages one block at a time. The start call checks the level digit and sizes the
// block array; read calls then fill the caller's buffer, and when a block runs dry they compare
// its CRC and have the next one unpacked into linked 32-bit entries. The position, a pending run
// and the CRCs live in the state, so output can stop at any byte and go on in the next call. The
// stream entry repeats this over concatenated streams, handing bytes read past one stream's end to
// the next decoder.
constexpr unsigned bz_in_size = 4096;
constexpr unsigned max_selectors = 18002;  // what a 900k block needs
constexpr unsigned max_symbols = 258;

// The arrays are indexed by code length, 1 to 20, hence 21 places. Codes of one length are
// consecutive numbers: first is the lowest, limit the highest, and offset tells where that
// length's symbols begin in perm.
struct huffman_group {
    int limit[21];
    int first[21];
    int offset[21];
    uint16_t perm[max_symbols];
    int min_len, max_len;
};

}  // namespace

struct bzip2_decoder_state {
    int fd;
    const uint8_t *in;
    unsigned in_pos, in_size;
    uint32_t bit_buffer;
    unsigned bit_count;
    // -1 at the start of a block, so that no byte value can continue a run from the block before.
    int last_byte;
    unsigned run_count, copies;
    uint32_t write_pos, write_left;
    // stored_crc holds the current block's CRC until the end marker is read, and the whole
    // stream's after that.
    uint32_t block_crc, stream_crc, stored_crc;
    bool crc_mismatch, ended, block_active;
    // The low 8 bits of an entry are a byte of the block, the high 24 the index of the entry that
    // follows it in output order.
    uint32_t *block;
    uint32_t block_size;
    uint32_t crc_table[256];
    huffman_group groups[6];
    uint8_t selectors[max_selectors];
    jmp_buf error_exit;
    uint8_t buffer[];  // bz_in_size bytes when reading from a descriptor
};

namespace {

// n may be 1 to 24. At most 23 bits are waiting when another byte is shifted in, so no more than
// 31 are held and none still needed falls off the top.
uint32_t get_bits(bzip2_decoder_state *s, unsigned n)
{
    while (s->bit_count < n) {
        if (s->in_pos == s->in_size) {
            // Memory input has nothing to refill from, and a read error leaves by the same jump as
            // the end of the data.
            ssize_t r = s->fd < 0 ? 0 : read_eintr(s->fd, s->buffer, bz_in_size);
            if (r <= 0)
                longjmp(s->error_exit, bzip2_unexpected_end);
            s->in = s->buffer;
            s->in_pos = 0;
            s->in_size = unsigned(r);
        }
        s->bit_buffer = s->bit_buffer << 8 | s->in[s->in_pos++];
        s->bit_count += 8;
    }
    s->bit_count -= n;
    return (s->bit_buffer >> s->bit_count) & ((1u << n) - 1);
}

uint32_t get_32(bzip2_decoder_state *s)
{
    // Taken in halves because 32 bits plus leftovers would not fit the bit buffer, and the mask's
    // shift by 32 would be undefined.
    uint32_t high = get_bits(s, 16);
    return high << 16 | get_bits(s, 16);
}

// Starts with the shortest code length and adds a bit while the value lies above that length's
// highest code. The distance from the length's first code then picks the symbol from perm. -1
// means that no code of the table matches.
int decode_symbol(bzip2_decoder_state *s, const huffman_group *g)
{
    int len = g->min_len;
    int v = int(get_bits(s, unsigned(len)));
    while (v > g->limit[len]) {
        if (++len > g->max_len)
            return -1;
        v = v << 1 | int(get_bits(s, 1));
    }
    return g->perm[g->offset[len] + v - g->first[len]];
}

// Reads the next block into the block buffer; 0, or a result code.
int read_block(bzip2_decoder_state *s)
{
    uint32_t magic_high = get_bits(s, 24), magic_low = get_bits(s, 24);
    if (magic_high == 0x177245 && magic_low == 0x385090) {
        s->stored_crc = get_32(s);
        return bzip2_end;
    }
    if (magic_high != 0x314159 || magic_low != 0x265359)
        return bzip2_not_bzip2;
    s->stored_crc = get_32(s);
    if (get_bits(s, 1))
        return bzip2_randomised;
    uint32_t origin = get_bits(s, 24);
    // The block's real length is not known yet; origin is checked against it after the symbols are
    // decoded.
    if (origin >= s->block_size)
        return bzip2_corrupt;
    uint8_t symbol_to_byte[256] = {};
    unsigned used = 0;
    unsigned map = get_bits(s, 16);
    for (unsigned i = 0; i < 16; i++) {
        if (!(map & 0x8000u >> i))
            continue;
        unsigned bits = get_bits(s, 16);
        for (unsigned j = 0; j < 16; j++)
            if (bits & 0x8000u >> j)
                symbol_to_byte[used++] = uint8_t(i * 16 + j);
    }
    if (!used)
        return bzip2_corrupt;
    // The used byte values, less the one for list position 0, which runs replace, plus two run
    // symbols and the end symbol: used + 2.
    unsigned symbol_count = used + 2;
    unsigned group_count = get_bits(s, 3);
    if (group_count < 2 || group_count > 6)
        return bzip2_corrupt;
    unsigned selector_count = get_bits(s, 15);
    if (!selector_count)
        return bzip2_corrupt;
    uint8_t group_order[6] = {0, 1, 2, 3, 4, 5};
    for (unsigned i = 0; i < selector_count; i++) {
        // A selector is a move-to-front position in unary: j ones, then a zero.
        unsigned j = 0;
        while (get_bits(s, 1))
            if (++j >= group_count)
                return bzip2_corrupt;
        uint8_t g = group_order[j];
        memmove(group_order + 1, group_order, j);
        group_order[0] = g;
        // The 15-bit count can reach 32767. Selectors beyond the array are still read, to keep the
        // bit position right, but not stored.
        if (i < max_selectors)
            s->selectors[i] = g;
    }
    if (selector_count > max_selectors)
        selector_count = max_selectors;
    for (unsigned g = 0; g < group_count; g++) {
        uint8_t lengths[max_symbols];
        int t = int(get_bits(s, 5));
        for (unsigned i = 0; i < symbol_count; i++) {
            for (;;) {
                if (t < 1 || t > 20)
                    return bzip2_corrupt;
                if (!get_bits(s, 1))
                    break;
                // Bits 10 lengthen by one and 11 shorten by one; a single 0 accepts the length,
                // which is also the next symbol's starting point. From 5, the bits 10 10 0 give 7.
                t += get_bits(s, 1) ? -1 : 1;
            }
            lengths[i] = uint8_t(t);
        }
        huffman_group *h = &s->groups[g];
        h->min_len = 20;
        h->max_len = 1;
        for (unsigned i = 0; i < symbol_count; i++) {
            if (lengths[i] < h->min_len)
                h->min_len = lengths[i];
            if (lengths[i] > h->max_len)
                h->max_len = lengths[i];
        }
        // Lengths 1, 2, 2 for symbols 0, 1, 2 give first[1] = limit[1] = 0, then first[2] = 2,
        // limit[2] = 3 and offset[2] = 1. Bits 11 decode as 1 > 0, then 3, so perm[1 + 3 - 2] is
        // symbol 2.
        int code = 0, index = 0;
        for (int len = h->min_len; len <= h->max_len; len++) {
            h->first[len] = code;
            h->offset[len] = index;
            for (unsigned i = 0; i < symbol_count; i++)
                if (lengths[i] == len)
                    h->perm[index++] = uint16_t(i);
            code += index - h->offset[len];
            h->limit[len] = code - 1;
            code <<= 1;
        }
    }
    uint8_t mtf[256];
    for (unsigned i = 0; i < 256; i++)
        mtf[i] = uint8_t(i);
    uint32_t byte_count[256] = {};
    uint32_t count = 0, run = 0, run_weight = 0;
    unsigned selector = 0, group_left = 0;
    const huffman_group *group = nullptr;
    for (;;) {
        // A table is chosen anew for every 50 symbols, run symbols and the end symbol counted too.
        if (!group_left) {
            if (selector >= selector_count)
                return bzip2_corrupt;
            group = &s->groups[s->selectors[selector++]];
            group_left = 50;
        }
        group_left--;
        int sym = decode_symbol(s, group);
        if (sym < 0)
            return bzip2_corrupt;
        if (sym <= 1) {
            // A nonzero weight marks an open run. The reset of run matters because the loop that
            // writes a run leaves it wrapped below zero.
            if (!run_weight) {
                run_weight = 1;
                run = 0;
            }
            // Run lengths are binary with the digits 1 and 2, lowest first: symbols 1, 0 mean 2 x
            // 1 + 1 x 2 = 4. The bound below stops the sum and the weight long before they could
            // overflow.
            run += run_weight << sym;
            run_weight <<= 1;
            if (run > s->block_size)
                return bzip2_corrupt;
            continue;
        }
        if (run_weight) {
            run_weight = 0;
            if (run > s->block_size - count)
                return bzip2_corrupt;
            uint8_t b = symbol_to_byte[mtf[0]];
            byte_count[b] += run;
            while (run--)
                s->block[count++] = b;
        }
        if (unsigned(sym) == symbol_count - 1)
            break;
        if (count >= s->block_size)
            return bzip2_corrupt;
        // Symbol 2 stands for list position 1; position 0 is expressed by the run symbols.
        unsigned index = unsigned(sym) - 1;
        uint8_t u = mtf[index];
        memmove(mtf + 1, mtf, index);
        mtf[0] = u;
        uint8_t b = symbol_to_byte[u];
        byte_count[b]++;
        s->block[count++] = b;
    }
    if (origin >= count)
        return bzip2_corrupt;
    uint32_t sum = 0;
    // Turns the counts into the place where each byte value's entries begin once the block's bytes
    // are sorted.
    for (unsigned i = 0; i < 256; i++) {
        uint32_t k = sum + byte_count[i];
        byte_count[i] = sum;
        sum = k;
    }
    for (uint32_t i = 0; i < count; i++) {
        uint8_t b = uint8_t(s->block[i]);
        // Links every sorted position to the entry it came from. For "ba" with origin 0, entry 1
        // (a) gets link 0 and entry 0 (b) link 1; output starts at link 1 and reads a, then b. The
        // entries must hold bare bytes before this, since the link is merged in by OR.
        s->block[byte_count[b]++] |= i << 8;
    }
    s->write_pos = s->block[origin] >> 8;
    s->write_left = count;
    s->block_crc = 0xffffffff;
    s->run_count = 0;
    s->last_byte = -1;
    return 0;
}

}  // namespace

// The state is handed out before anything can fail, so the caller must finish it even after an
// error code. Memory input is not copied and has to outlive the decoder.
int bzip2_decoder_start(bzip2_decoder_state **out, int fd, const void *prefix, size_t length)
{
    size_t extra = fd < 0 ? 0 : bz_in_size;
    bzip2_decoder_state *s = static_cast<bzip2_decoder_state *>(zalloc_or_die(sizeof(bzip2_decoder_state) + extra));
    *out = s;
    s->fd = fd;
    if (fd < 0) {
        s->in = static_cast<const uint8_t *>(prefix);
        s->in_size = unsigned(length);
    } else {
        if (length > bz_in_size)
            length = bz_in_size;
        memcpy(s->buffer, prefix, length);
        s->in = s->buffer;
        s->in_size = unsigned(length);
    }
    crc32_table_build(s->crc_table, true);
    s->stream_crc = 0;
    int r = setjmp(s->error_exit);
    if (r)
        return r;
    uint32_t head = get_bits(s, 16);
    if ((head >> 8) != 'h' || (head & 0xff) < '1' || (head & 0xff) > '9')
        return bzip2_not_bzip2;
    // '9' gives 900000 entries, whose indexes fit the 24 link bits.
    s->block_size = ((head & 0xff) - '0') * 100000;
    s->block = static_cast<uint32_t *>(malloc(s->block_size * sizeof(uint32_t)));
    if (!s->block)
        fatal_error("out of memory");
    return 0;
}

// Expands the run-length stage while walking the links, and moves on to the next block when the
// current one is used up. After an error code the bytes already stored in buffer are not reported.
int bzip2_decoder_read(bzip2_decoder_state *s, void *buffer, size_t n)
{
    if (s->ended)
        return bzip2_end;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    size_t produced = 0;
    // Armed anew in each interface call, because the frame saved by the call before has returned.
    int r = setjmp(s->error_exit);
    if (r)
        return r;
    while (produced < n) {
        if (s->copies) {
            uint8_t b = uint8_t(s->last_byte);
            out[produced++] = b;
            s->block_crc = s->block_crc << 8 ^ s->crc_table[(s->block_crc >> 24) ^ b];
            s->copies--;
            continue;
        }
        if (!s->write_left) {
            if (s->block_active) {
                s->block_active = false;
                uint32_t crc = ~s->block_crc;
                if (crc != s->stored_crc) {
                    s->crc_mismatch = true;
                    s->ended = true;
                    return bzip2_end;
                }
                // The stream CRC is rotated left by one before a block's CRC is mixed in, so the
                // order of the blocks counts.
                s->stream_crc = (s->stream_crc << 1 | s->stream_crc >> 31) ^ crc;
            }
            int code = read_block(s);
            if (code == bzip2_end) {
                s->ended = true;
                // A count of unfilled bytes is above zero here since the loop runs while produced
                // < n; an end with nothing produced needs the negative code instead.
                return produced ? int(n - produced) : bzip2_end;
            }
            if (code)
                return code;
            s->block_active = true;
            continue;
        }
        uint32_t e = s->block[s->write_pos];
        s->write_pos = e >> 8;
        s->write_left--;
        uint8_t b = uint8_t(e);
        // After four equal bytes the next one is a repeat count, 0 to 251 from this encoder, not
        // data. Clearing run_count lets the same byte begin a new run after it.
        if (s->run_count == 4) {
            s->copies = b;
            s->run_count = 0;
            continue;
        }
        if (int(b) != s->last_byte) {
            s->last_byte = b;
            s->run_count = 1;
        } else {
            s->run_count++;
        }
        out[produced++] = b;
        s->block_crc = s->block_crc << 8 ^ s->crc_table[(s->block_crc >> 24) ^ b];
    }
    return 0;
}

// Meaningful after the end marker was read, when stored_crc holds the stream's value.
bool bzip2_decoder_crc_ok(const bzip2_decoder_state *s)
{
    return !s->crc_mismatch && s->stream_crc == s->stored_crc;
}

void bzip2_decoder_finish(bzip2_decoder_state *s)
{
    if (!s)
        return;
    free(s->block);
    free(s);
}

// Returns the bytes written over all streams, or a negative code. Input must stand just past the
// magic, since the decoder expects 'h' first.
int64_t decode_bzip2_stream(codec_aux *aux, int src, int dst)
{
    if (check_stream_magic(aux, src, 0x5a42) < 0)
        return -1;
    uint8_t *buffer = static_cast<uint8_t *>(malloc_or_die(bz_in_size + 8));
    uint8_t carry[bz_in_size + 8];
    size_t carry_len = 0;
    int64_t total = 0;
    bzip2_decoder_state *s = nullptr;
    for (;;) {
        int r = bzip2_decoder_start(&s, src, carry, carry_len);
        if (r) {
            report_error("bunzip error %d", r);
            total = r;
            break;
        }
        for (;;) {
            r = bzip2_decoder_read(s, buffer, bz_in_size);
            size_t got = r == 0 ? bz_in_size : r > 0 ? bz_in_size - size_t(r) : 0;
            if (got && write_all(dst, buffer, got) != ssize_t(got)) {
                report_error("short write");
                r = bzip2_short_write;
                break;
            }
            total += int64_t(got);
            if (r != 0)
                break;
        }
        // bzip2_end is the normal finish, or a block mismatch that the CRC test below catches.
        if (r < 0 && r != bzip2_end) {
            if (r != bzip2_short_write)
                report_error("bunzip error %d", r);
            total = r;
            break;
        }
        if (!bzip2_decoder_crc_ok(s)) {
            report_error("CRC error");
            total = -1;
            break;
        }
        // What the decoder read past its end belongs to the next stream.
        carry_len = 0;
        while (s->bit_count >= 8) {
            s->bit_count -= 8;
            carry[carry_len++] = uint8_t(s->bit_buffer >> s->bit_count);
        }
        // Must come before the decoder is finished, because in points into its own buffer.
        // Leftover bits short of a byte are padding and are dropped, as a new stream begins on a
        // byte boundary.
        memcpy(carry + carry_len, s->in + s->in_pos, s->in_size - s->in_pos);
        carry_len += s->in_size - s->in_pos;
        // The magic can straddle the end of the buffer, so the missing bytes are fetched before
        // deciding.
        if (carry_len < 2) {
            ssize_t n = read_all(src, carry + carry_len, 2 - carry_len);
            if (n > 0)
                carry_len += size_t(n);
        }
        // Anything but another magic ends the work without an error; trailing data is ignored.
        if (carry_len < 2 || carry[0] != 'B' || carry[1] != 'Z')
            break;
        memmove(carry, carry + 2, carry_len - 2);
        carry_len -= 2;
        bzip2_decoder_finish(s);
        s = nullptr;
    }
    bzip2_decoder_finish(s);
    free(buffer);
    return total;
}
