// The deflate decoder and its two entries: gzip members for the driver, raw streams for unzip.
// Corrupt input leaves by a long jump to inflate_stream; the frames it crosses own nothing.
#include "archive/codec.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/digest.h"

#include <unistd.h>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace {

// Decodes deflate data through a 32768-byte window that is both the history for back-references
// and the output buffer. Each entry makes a state with new_state and hands it to inflate_stream,
// which picks a routine per block; flush_window writes the window out whenever it fills and at the
// end, updating checksum and byte count. The state outlives inflate_stream: decode_gzip_stream
// checks the trailer against its crc and out_count, and inflate_raw_stream hands them back.
// Headers and trailers are read straight from the input buffer, so the bit buffer must be empty
// between streams.
constexpr unsigned window_size = 32768;
constexpr unsigned input_size = 16384;
// The bit buffer holds at most four bytes, so whatever inflate_stream puts back fits even just
// after a refill.
constexpr unsigned input_reserve = 4;  // room to push bytes back in front of the read position

// The tables are kept here rather than in locals so that they can still be freed after the long
// jump.
struct inflate_state {
    int src;
    int64_t packed_left;  // -1: unknown
    uint8_t *input;
    unsigned in_pos, in_end;
    uint8_t *window;
    unsigned out_pos;
    uint32_t bit_buffer;
    unsigned bit_count;
    unsigned pad_bits;  // zero bits put in past the end of the input, only for lookahead
    huffman_entry *lit_table, *dist_table;
    unsigned lit_bits, dist_bits;
    uint64_t out_count;  // this stream's output, flushed
    uint32_t crc;
    uint32_t *crc_table;
    int dst;
    bool read_failed;
    const char *message;
    jmp_buf error_exit;
};

// Indexed by symbol minus 257: symbol 266 has base 13 and one extra bit, so it covers lengths 13
// and 14.
const uint16_t length_bases[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0, 0};
// The 99s belong to symbols 286 and 287, which take part in the fixed code but have no length;
// decode_codes rejects them because 99 exceeds 13.
const uint8_t length_extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
// The farthest reach, 24577 plus 13 extra bits (8191), is 32768, exactly the window size.
const uint16_t dist_bases[] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                               193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t dist_extra[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const uint8_t code_length_order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Works only while inflate_stream is active, since its setjmp is the landing point; the header
// readers run outside it and return failure instead. A null message means the error has already
// been reported.
[[noreturn]] void fail(inflate_state *s, const char *message)
{
    s->message = message;
    longjmp(s->error_exit, 1);
}

// False at the end of the input (or of the packed size), or on a read error.
bool refill(inflate_state *s)
{
    if (s->packed_left == 0)
        return false;
    size_t want = input_size - input_reserve;
    // The cap leaves what follows the packed data unread in src, and keeps packed_left from
    // falling below zero, where it would mean unknown.
    if (s->packed_left > 0 && uint64_t(s->packed_left) < want)
        want = size_t(s->packed_left);
    ssize_t n = read_eintr(s->src, s->input + input_reserve, want);
    if (n <= 0) {
        if (n < 0)
            s->read_failed = true;
        return false;
    }
    if (s->packed_left > 0)
        s->packed_left -= n;
    s->in_pos = input_reserve;
    s->in_end = input_reserve + unsigned(n);
    return true;
}

int next_byte(inflate_state *s)
{
    if (s->in_pos == s->in_end && !refill(s))
        return -1;
    return s->input[s->in_pos++];
}

// Lookahead past the end reads zero bits; consuming them is the early end of the input.
inline void need_bits(inflate_state *s, unsigned n)
{
    while (s->bit_count < n) {
        int c = next_byte(s);
        if (c < 0) {
            c = 0;
            s->pad_bits += 8;
            if (s->pad_bits > 32)
                fail(s, "unexpected end of file");
        }
        s->bit_buffer |= uint32_t(c) << s->bit_count;
        s->bit_count += 8;
    }
}

inline void drop_bits(inflate_state *s, unsigned n)
{
    s->bit_buffer = n < 32 ? s->bit_buffer >> n : 0;
    s->bit_count -= n;
    // Padding sits above the real bits, so fewer bits than padding means some padding was
    // consumed. With 9 bits held, 8 of them padding, dropping 1 passes and dropping 2 fails.
    if (s->bit_count < s->pad_bits)
        fail(s, "unexpected end of file");
}

inline unsigned take_bits(inflate_state *s, unsigned n)
{
    if (n == 0)
        return 0;
    need_bits(s, n);
    unsigned v = s->bit_buffer & ((1u << n) - 1);
    drop_bits(s, n);
    return v;
}

// Only the write position returns to zero; the bytes stay in the window, where later
// back-references can still copy them.
void flush_window(inflate_state *s)
{
    if (!s->out_pos)
        return;
    s->crc = crc32_update_lsb_bulk(s->crc, s->window, s->out_pos);
    s->out_count += s->out_pos;
    if (write_all(s->dst, s->window, s->out_pos) != ssize_t(s->out_pos)) {
        report_error_with_errno("write");
        fail(s, nullptr);
    }
    s->out_pos = 0;
}

inline void put_byte(inflate_state *s, uint8_t byte)
{
    s->window[s->out_pos++] = byte;
    if (s->out_pos == window_size)
        flush_window(s);
}

// Peeks at a full index width but drops just the length of the code found, leaving the rest for
// the next read. A code longer than the index meets a link entry: its first bits are dropped and
// e->bits more select a slot in a second table.
const huffman_entry &decode_symbol(inflate_state *s, const huffman_entry *table, unsigned bits)
{
    need_bits(s, bits);
    const huffman_entry *e = &table[s->bit_buffer & ((1u << bits) - 1)];
    if (e->op == huffman_op_link) {
        need_bits(s, bits + e->bits);
        drop_bits(s, bits);
        e = &table[e->value + (s->bit_buffer & ((1u << e->bits) - 1))];
    }
    if (e->op == huffman_op_invalid)
        fail(s, "corrupted data");
    drop_bits(s, e->bits);
    return *e;
}

// Nulling the pointers lets the error path of inflate_stream call this at whatever stage a block
// had reached, without a double free.
void free_tables(inflate_state *s)
{
    free(s->lit_table);
    free(s->dist_table);
    s->lit_table = s->dist_table = nullptr;
}

void copy_stored(inflate_state *s)
{
    // Stored lengths start on a byte boundary: with 13 bits held, 5 are dropped.
    drop_bits(s, s->bit_count % 8);
    unsigned len = take_bits(s, 16);
    unsigned nlen = take_bits(s, 16);
    // The second word is the complement of the first: length 5 comes with 0xfffa.
    if ((len ^ 0xffff) != nlen)
        fail(s, "corrupted data");
    // Whole bytes still in the bit buffer come first.
    while (len && s->bit_count >= 8) {
        put_byte(s, uint8_t(take_bits(s, 8)));
        len--;
    }
    while (len) {
        if (s->in_pos == s->in_end && !refill(s))
            fail(s, "unexpected end of file");
        unsigned chunk = s->in_end - s->in_pos;
        if (chunk > len)
            chunk = len;
        if (chunk > window_size - s->out_pos)
            chunk = window_size - s->out_pos;
        memcpy(s->window + s->out_pos, s->input + s->in_pos, chunk);
        s->in_pos += chunk;
        s->out_pos += chunk;
        len -= chunk;
        if (s->out_pos == window_size)
            flush_window(s);
    }
}

void decode_codes(inflate_state *s)
{
    for (;;) {
        huffman_entry e = decode_symbol(s, s->lit_table, s->lit_bits);
        // Values 0 to 255 are literals and 256 ends the block; length symbols carry their count of
        // extra bits in op.
        if (e.op == huffman_op_simple) {
            if (e.value < 256) {
                put_byte(s, uint8_t(e.value));
                continue;
            }
            return;  // end of block
        }
        if (e.op > 13)
            fail(s, "corrupted data");
        unsigned length = e.value + take_bits(s, e.op);
        huffman_entry d = decode_symbol(s, s->dist_table, s->dist_bits);
        if (d.op > 13)
            fail(s, "corrupted data");
        unsigned distance = d.value + take_bits(s, d.op);
        // Never reach before this stream's first byte.
        if (distance > s->out_count + s->out_pos)
            fail(s, "corrupted data");
        // The unsigned subtraction wraps and the mask brings it back, which needs a power-of-two
        // window: out_pos 10 and distance 100 give 32678, near the end of the previous lap.
        unsigned from = (s->out_pos - distance) & (window_size - 1);
        // A match can cross the window's end on the reading or the writing side, so it is cut into
        // chunks that cross neither.
        while (length) {
            unsigned chunk = length;
            if (chunk > window_size - from)
                chunk = window_size - from;
            if (chunk > window_size - s->out_pos)
                chunk = window_size - s->out_pos;
            uint8_t *to = s->window + s->out_pos;
            const uint8_t *fr = s->window + from;
            // memcpy needs separate ranges. When the distance is shorter than the length, the
            // forward loop must read bytes it has just written: distance 1 and length 5 repeat the
            // last byte five times.
            if (fr + chunk <= to || to + chunk <= fr) {
                memcpy(to, fr, chunk);
            } else {
                for (unsigned i = 0; i < chunk; i++)
                    to[i] = fr[i];
            }
            s->out_pos += chunk;
            from = (from + chunk) & (window_size - 1);
            length -= chunk;
            if (s->out_pos == window_size)
                flush_window(s);
        }
    }
}

// The table pointer lives in the state, so a table that was built but is refused as incomplete is
// still freed by the error path of inflate_stream.
void build_or_fail(inflate_state *s, const uint8_t *lengths, unsigned count, unsigned simple,
                   const uint16_t *bases, const uint8_t *extra, huffman_entry **table, unsigned *bits,
                   bool allow_incomplete)
{
    int r = build_huffman_decode_table(lengths, count, simple, bases, extra, table, bits);
    if (r == 2 || (r == 1 && !allow_incomplete))
        fail(s, "corrupted data");
}

void fixed_tables(inflate_state *s)
{
    uint8_t lengths[288];
    memset(lengths, 8, 144);
    memset(lengths + 144, 9, 112);
    memset(lengths + 256, 7, 24);
    memset(lengths + 280, 8, 8);
    s->lit_bits = 7;
    build_or_fail(s, lengths, 288, 257, length_bases, length_extra, &s->lit_table, &s->lit_bits, false);
    // Thirty 5-bit codes fill 30 of 32 slots, so this set has to be allowed as incomplete;
    // decode_symbol rejects the two unused codes.
    memset(lengths, 5, 30);
    s->dist_bits = 5;
    build_or_fail(s, lengths, 30, 0, dist_bases, dist_extra, &s->dist_table, &s->dist_bits, true);
}

// An incomplete set is accepted only when its one code is a single bit long.
bool only_one_bit_codes(const uint8_t *lengths, unsigned count)
{
    for (unsigned i = 0; i < count; i++)
        if (lengths[i] > 1)
            return false;
    return true;
}

// First reads a small code for the lengths themselves, then the run-length coded lengths of the
// literal and distance codes. The small code borrows lit_table, so a failure midway still frees
// it, but it must be freed before the real table replaces it.
void dynamic_tables(inflate_state *s)
{
    unsigned nlit = take_bits(s, 5) + 257;
    unsigned ndist = take_bits(s, 5) + 1;
    unsigned ncode = take_bits(s, 4) + 4;
    // The fields can ask for up to 288 and 32 symbols; this limit also keeps writes inside
    // lengths.
    if (nlit > 286 || ndist > 30)
        fail(s, "corrupted data");
    uint8_t lengths[286 + 30];
    // Only ncode of the 19 lengths are sent; the others must be zero, meaning unused.
    memset(lengths, 0, 19);
    for (unsigned i = 0; i < ncode; i++)
        lengths[code_length_order[i]] = uint8_t(take_bits(s, 3));
    s->lit_bits = 7;
    build_or_fail(s, lengths, 19, 19, nullptr, nullptr, &s->lit_table, &s->lit_bits,
                  only_one_bit_codes(lengths, 19));
    unsigned total = nlit + ndist;
    unsigned i = 0, previous = 0;
    // Both sets of lengths form one sequence, so a repeat may run across the boundary at nlit. The
    // small table is already built, so overwriting lengths does not disturb it.
    while (i < total) {
        huffman_entry e = decode_symbol(s, s->lit_table, s->lit_bits);
        unsigned sym = e.value, repeat, value;
        if (sym < 16) {
            lengths[i++] = uint8_t(previous = sym);
            continue;
        }
        // Symbol 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros, and 18
        // writes 11 to 138.
        if (sym == 16) {
            if (i == 0)
                fail(s, "corrupted data");
            repeat = 3 + take_bits(s, 2);
            value = previous;
        } else if (sym == 17) {
            repeat = 3 + take_bits(s, 3);
            value = 0;
        } else {
            repeat = 11 + take_bits(s, 7);
            value = 0;
        }
        if (i + repeat > total)
            fail(s, "corrupted data");
        memset(lengths + i, int(value), repeat);
        i += repeat;
        previous = value;
    }
    free_tables(s);
    // The builder lowers this width to the longest code when that is shorter, so it must be set
    // again before each build.
    s->lit_bits = 9;
    build_or_fail(s, lengths, nlit, 257, length_bases, length_extra, &s->lit_table, &s->lit_bits,
                  only_one_bit_codes(lengths, nlit));
    s->dist_bits = 6;
    build_or_fail(s, lengths + nlit, ndist, 0, dist_bases, dist_extra, &s->dist_table, &s->dist_bits,
                  only_one_bit_codes(lengths + nlit, ndist));
}

int64_t inflate_stream(inflate_state *s, int src, int dst)
{
    s->src = src;
    s->dst = dst;
    s->window = static_cast<uint8_t *>(malloc_or_die(window_size));
    s->crc_table = crc32_table_build(nullptr, false);
    s->crc = 0xffffffff;
    s->out_count = 0;
    s->out_pos = 0;
    s->message = "corrupted data";
    // Not changed between setjmp and a jump back, so its value is well defined afterwards; a
    // non-volatile local altered in between would not be.
    int64_t result = -1;
    if (setjmp(s->error_exit) == 0) {
        bool last;
        do {
            last = take_bits(s, 1);
            unsigned type = take_bits(s, 2);
            if (type == 0) {
                copy_stored(s);
                // In a do-while loop, continue goes to the condition, so a stored block marked
                // last still ends the loop.
                continue;
            }
            if (type == 1)
                fixed_tables(s);
            else if (type == 2)
                dynamic_tables(s);
            else
                fail(s, "corrupted data");
            decode_codes(s);
            free_tables(s);
        } while (!last);
        flush_window(s);
        // Whole bytes read ahead belong to what follows the stream.
        while (s->bit_count - s->pad_bits >= 8) {
            s->bit_count -= 8;
            s->input[--s->in_pos] = uint8_t(s->bit_buffer >> s->bit_count);
        }
        s->bit_buffer = 0;
        s->bit_count = s->pad_bits = 0;
        result = int64_t(s->out_count);
    } else {
        if (s->message)
            report_error("%s", s->message);
        free_tables(s);
    }
    free(s->window);
    free(s->crc_table);
    s->window = nullptr;
    s->crc_table = nullptr;
    return result;
}

// Equal positions make the first next_byte call refill; the zeroed memory gives the null tables
// and empty bit buffer that inflate_stream relies on.
inflate_state *new_state(int src, int64_t packed)
{
    inflate_state *s = static_cast<inflate_state *>(zalloc_or_die(sizeof(inflate_state)));
    s->src = src;
    s->packed_left = packed;
    s->input = static_cast<uint8_t *>(malloc_or_die(input_size));
    s->in_pos = s->in_end = input_reserve;
    return s;
}

void free_state(inflate_state *s)
{
    free(s->input);
    free(s);
}

// A header byte; -1 at the end, after reporting a read error.
int header_byte(inflate_state *s)
{
    int c = next_byte(s);
    if (c < 0 && s->read_failed) {
        report_error("read error");
        s->read_failed = false;
    }
    return c;
}

bool skip_header_bytes(inflate_state *s, unsigned n)
{
    while (n--)
        if (header_byte(s) < 0)
            return false;
    return true;
}

// Stops just past the terminating zero; running out of input first is a failure.
bool skip_string(inflate_state *s)
{
    int c;
    while ((c = header_byte(s)) > 0) {
    }
    return c == 0;
}

bool read_le32(inflate_state *s, uint32_t *out)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        int c = header_byte(s);
        if (c < 0)
            return false;
        v |= uint32_t(c) << 8 * i;
    }
    *out = v;
    return true;
}

// Starts after the two magic bytes. The optional fields must be skipped in this order: extra
// field, name, comment, then the header checksum, which is not verified.
bool read_member_header(inflate_state *s, codec_aux *aux)
{
    int method = header_byte(s);
    int flags = header_byte(s);
    uint32_t mtime;
    if (method != 8 || flags < 0 || !read_le32(s, &mtime) || !skip_header_bytes(s, 2))
        return false;
    if (flags & 0x04) {
        // The length is little-endian: bytes 0x10 and 0x01 skip 272 bytes.
        int lo = header_byte(s), hi = header_byte(s);
        if (lo < 0 || hi < 0 || !skip_header_bytes(s, unsigned(lo | hi << 8)))
            return false;
    }
    if ((flags & 0x08) && !skip_string(s))
        return false;
    if ((flags & 0x10) && !skip_string(s))
        return false;
    if ((flags & 0x02) && !skip_header_bytes(s, 2))
        return false;
    if (aux)
        aux->mtime = mtime;
    return true;
}

}  // namespace

// Returns 0 for a complete code, 1 for an incomplete one, and 2 with a null table when the lengths
// are all zero or cannot form a code. After 0 or 1 the caller owns the table.
int build_huffman_decode_table(const uint8_t *lengths, unsigned count, unsigned simple,
                               const uint16_t *bases, const uint8_t *extra, huffman_entry **table,
                               unsigned *lookup_bits)
{
    *table = nullptr;
    unsigned histogram[16] = {};
    for (unsigned i = 0; i < count; i++) {
        if (lengths[i] > 15)
            return 2;
        histogram[lengths[i]]++;
    }
    histogram[0] = 0;
    unsigned max_len = 15;
    while (max_len && !histogram[max_len])
        max_len--;
    if (!max_len)
        return 2;
    // Tracks how many codes of the current length remain free. Lengths 1, 2, 2 leave 1, then 0,
    // which is complete; 1, 1, 1 give -1, more codes than exist.
    int left = 1;
    for (unsigned len = 1; len <= 15; len++) {
        left = left * 2 - int(histogram[len]);
        if (left < 0)
            return 2;
    }
    unsigned first = *lookup_bits;
    if (first > max_len)
        first = max_len;
    if (first == 0)
        first = 1;
    *lookup_bits = first;
    // Second tables share one size, set by the longest code: 9 bits with a 7-bit index gives four
    // slots each.
    unsigned sub_bits = max_len - first;
    unsigned next_code[16];
    unsigned code = 0;
    // Canonical numbering: lengths 1, 2, 2 get the codes 0, 10 and 11. It relies on histogram[0]
    // having been cleared, or unused symbols would shift the codes.
    for (unsigned len = 1; len <= 15; len++) {
        code = (code + histogram[len - 1]) << 1;
        next_code[len] = code;
    }
    // Codes are sent from their top bit down but read from the bottom of the bit buffer.
    auto reversed = [](unsigned v, unsigned n) {
        unsigned r = 0;
        while (n--) {
            r = r << 1 | (v & 1);
            v >>= 1;
        }
        return r;
    };
    unsigned first_size = 1u << first;
    unsigned *codes = static_cast<unsigned *>(malloc_or_die(count * sizeof(unsigned) + 1));
    uint16_t *links = static_cast<uint16_t *>(zalloc_or_die(first_size * sizeof(uint16_t)));
    unsigned link_count = 0;
    for (unsigned i = 0; i < count; i++) {
        if (!lengths[i])
            continue;
        codes[i] = reversed(next_code[lengths[i]]++, lengths[i]);
        // Long codes with the same first bits share a second table; numbering from 1 leaves 0 to
        // mean none.
        if (lengths[i] > first && !links[codes[i] & (first_size - 1)])
            links[codes[i] & (first_size - 1)] = uint16_t(++link_count);
    }
    size_t total = first_size + size_t(link_count << sub_bits);
    huffman_entry *t = static_cast<huffman_entry *>(malloc_or_die(total * sizeof(huffman_entry)));
    // Slots that no code claims stay invalid, which is how decode_symbol catches gaps in an
    // incomplete code.
    for (size_t i = 0; i < total; i++)
        t[i] = {0, 0, huffman_op_invalid};
    for (unsigned p = 0; p < first_size; p++)
        if (links[p])
            t[p] = {uint16_t(first_size + ((links[p] - 1u) << sub_bits)), uint8_t(sub_bits), huffman_op_link};
    for (unsigned i = 0; i < count; i++) {
        unsigned len = lengths[i];
        if (!len)
            continue;
        huffman_entry e;
        if (i < simple)
            e = {uint16_t(i), 0, huffman_op_simple};
        else
            e = {bases[i - simple], 0, extra[i - simple]};
        if (len <= first) {
            e.bits = uint8_t(len);
            // A short code fills each slot whose low bits match it: with a 3-bit index, the
            // reversed code 01 takes slots 1 and 5.
            for (unsigned k = codes[i]; k < first_size; k += 1u << len)
                t[k] = e;
        } else {
            // Only the remaining length is stored, because decode_symbol has already dropped the
            // first bits.
            e.bits = uint8_t(len - first);
            huffman_entry *sub = t + t[codes[i] & (first_size - 1)].value;
            for (unsigned k = codes[i] >> first; k < 1u << sub_bits; k += 1u << (len - first))
                sub[k] = e;
        }
    }
    free(codes);
    free(links);
    *table = t;
    return left > 0 ? 1 : 0;
}

// Decodes concatenated members and returns their total size. Output is written while decoding, so
// a checksum or length error comes after that member's data has gone out.
int64_t decode_gzip_stream(codec_aux *aux, int src, int dst)
{
    if (check_stream_magic(aux, src, 0x8b1f) < 0)
        return -1;
    inflate_state *s = new_state(src, -1);
    int64_t total = 0;
    for (;;) {
        if (!read_member_header(s, aux)) {
            report_error("corrupted data");
            total = -1;
            break;
        }
        int64_t n = inflate_stream(s, src, dst);
        if (n < 0) {
            total = -1;
            break;
        }
        total += n;
        uint32_t crc, length;
        if (!read_le32(s, &crc) || !read_le32(s, &length)) {
            report_error("corrupted data");
            total = -1;
            break;
        }
        if (crc != ~s->crc) {
            report_error("crc error");
            total = -1;
            break;
        }
        // The trailer holds the size modulo 2^32, hence the cast.
        if (length != uint32_t(s->out_count)) {
            report_error("incorrect length");
            total = -1;
            break;
        }
        // Anything but another magic number after a member ends the work without an error.
        if (next_byte(s) != 0x1f || next_byte(s) != 0x8b)
            break;
    }
    free_state(s);
    return total;
}

int64_t inflate_raw_stream(codec_aux *aux, int src, int dst)
{
    inflate_state *s = new_state(src, int64_t(aux->bytes_in));
    int64_t n = inflate_stream(s, src, dst);
    aux->bytes_out = s->out_count;
    // This is the running register, without the final inversion that decode_gzip_stream applies
    // before comparing.
    aux->crc32 = s->crc;
    free_state(s);
    return n;
}
