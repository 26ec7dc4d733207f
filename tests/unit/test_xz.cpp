// The LZMA and XZ decoders on streams made here by a small range encoder: far distances,
// LZMA2 chunk rules, container checks and their exact answers.
#include "archive/codec.h"
#include "capture.h"
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/digest.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

// An LZMA range encoder: low and range describe the current interval, and finished bytes of low
// move to out. Bit 32 of low is a carry into bytes that already left it, so the newest such byte
// waits in cache, together with any run of 0xff bytes after it, until no carry can reach it.
struct range_encoder {
    std::string out;
    uint64_t low = 0;
    uint32_t range = 0xffffffff;
    uint8_t cache = 0;
    // Counts the byte in cache plus the 0xff bytes waiting behind it. It starts at 1 with a zero
    // cache, which gives the leading zero byte of an LZMA range coder stream.
    uint64_t cache_size = 1;

    void shift_low()
    {
        // A top byte below 0xff absorbs any later carry, and a set bit 32 settles the carry now.
        // Otherwise the top byte is 0xff and only the count grows. With cache 0x12, count 3 and
        // low 0x105000000, the bytes written are 0x13 0x00 0x00 and cache becomes 0x05.
        if (uint32_t(low) < 0xff000000u || low >> 32) {
            uint8_t carry = uint8_t(low >> 32);
            uint8_t temp = cache;
            do {
                out += char(uint8_t(temp + carry));
                temp = 0xff;
            } while (--cache_size);
            cache = uint8_t(low >> 24);
        }
        cache_size++;
        // Drops the carry and the top byte, both now accounted for in out, cache or the count.
        low = (low & 0x00ffffff) << 8;
    }
    void normalize()
    {
        while (range < 1u << 24) {
            range <<= 8;
            shift_low();
        }
    }
    void bit(uint16_t &p, unsigned b)
    {
        // p is the chance of a zero bit in 2048ths. The updates move it by 1/32 of the remaining
        // way, 1024 to 1056 after a zero or to 992 after a one, and the rounded shift stops it
        // before 0 or 2048, so neither part of the range is ever empty.
        uint32_t bound = (range >> 11) * p;
        if (!b) {
            range = bound;
            p = uint16_t(p + ((2048 - p) >> 5));
        } else {
            low += bound;
            range -= bound;
            p = uint16_t(p - (p >> 5));
        }
        normalize();
    }
    // Writes n bits, highest first, at even odds and without a model.
    void direct(uint32_t value, unsigned n)
    {
        for (unsigned i = n; i-- > 0;) {
            range >>= 1;
            if (value >> i & 1)
                low += range;
            normalize();
        }
    }
    // Five shifts push out cache and the four bytes of low, with nothing left pending. The coder
    // then starts afresh, as each LZMA2 chunk needs, while the probabilities live outside it and
    // survive.
    std::string finish()
    {
        for (int i = 0; i < 5; i++)
            shift_low();
        std::string bytes = out;
        *this = range_encoder();
        return bytes;
    }
};

// Probabilities for match lengths: low holds 2 to 9 and mid 10 to 17, each per position state, and
// high holds 18 to 273.
struct length_model {
    uint16_t choice = 1024, choice2 = 1024;
    uint16_t low[16][8], mid[16][8], high[256];
    length_model()
    {
        std::fill(&low[0][0], &low[0][0] + 128, 1024);
        std::fill(&mid[0][0], &mid[0][0] + 128, 1024);
        std::fill(high, high + 256, 1024);
    }
};

// Literals and plain matches only, which is all the decoder's far paths need.
struct lzma_encoder {
    range_encoder rc;
    unsigned lc = 3, lp = 0, pb = 2;
    // 0 to 11; values from 7 up mean that a match came last.
    unsigned state = 0;
    // Recent distances, stored less one. Only rep0 affects the coding here, as the source of the
    // match byte in put_literal.
    uint32_t rep0 = 0, rep1 = 0, rep2 = 0, rep3 = 0;
    std::string history;  // since the dictionary reset
    // Size of history at the start of the current chunk; take() measures the unpacked size from
    // it.
    uint64_t chunk_start = 0;
    uint16_t is_match[12][16], is_rep[12], pos_slot[4][64], spec_pos[115], align[16];
    length_model len;
    std::vector<uint16_t> literal;

    explicit lzma_encoder(unsigned props = 0x5d) { reset(props); }
    // Splits the properties byte, lc + 9 * (lp + 5 * pb): 0x5d is 93, so lc 3, lp 0, pb 2.
    // History, chunk_start and the range coder stay as they are.
    void reset(unsigned props)
    {
        lc = props % 9;
        lp = props / 9 % 5;
        pb = props / 45;
        std::fill(&is_match[0][0], &is_match[0][0] + 192, 1024);
        std::fill(is_rep, is_rep + 12, 1024);
        std::fill(&pos_slot[0][0], &pos_slot[0][0] + 256, 1024);
        std::fill(spec_pos, spec_pos + 115, 1024);
        std::fill(align, align + 16, 1024);
        len = length_model();
        // Each literal context has 0x300 entries: 0x100 for plain coding and two sets of 0x100 for
        // coding against a match byte of which the current bit is 0 or 1.
        literal.assign(size_t(0x300) << (lc + lp), 1024);
        state = rep0 = rep1 = rep2 = rep3 = 0;
    }
    unsigned pos_state() const { return unsigned(history.size()) & ((1u << pb) - 1); }
    // Codes value highest bit first. The leading 1 in m gives every prefix its own entry: 5 in
    // three bits uses probs[1], probs[3] and probs[6], and entry 0 stays unused.
    void tree(uint16_t *probs, unsigned bits, unsigned value)
    {
        unsigned m = 1;
        for (unsigned i = bits; i-- > 0;) {
            unsigned b = value >> i & 1;
            rc.bit(probs[m], b);
            m = m << 1 | b;
        }
    }
    // As tree(), but lowest bit first: 6 in three bits uses probs[1], probs[2] and probs[5].
    void reverse(uint16_t *probs, unsigned bits, unsigned value)
    {
        unsigned m = 1;
        for (unsigned i = 0; i < bits; i++) {
            unsigned b = value >> i & 1;
            rc.bit(probs[m], b);
            m = m << 1 | b;
        }
    }
    void put_literal(uint8_t byte)
    {
        rc.bit(is_match[state][pos_state()], 0);
        unsigned prev = history.empty() ? 0 : uint8_t(history.back());
        // The context joins the low lp bits of the position with the top lc bits of the previous
        // byte. With lc 3 and lp 0, a previous 'a' (0x61) selects context 3.
        uint16_t *probs =
            &literal[0x300 * (((unsigned(history.size()) & ((1u << lp) - 1)) << lc) + (prev >> (8 - lc)))];
        unsigned symbol = 1;
        int i = 7;
        // Right after a match, the byte at distance rep0 guides the coding until the first bit
        // that differs. For 'z' (0x7a) against 'a' (0x61), bits 7 to 4 use the guided sets and
        // bits 3 to 0 the plain one.
        if (state >= 7) {
            unsigned match_byte = uint8_t(history[history.size() - rep0 - 1]);
            for (; i >= 0; i--) {
                unsigned b = byte >> i & 1, match_bit = match_byte >> i & 1;
                rc.bit(probs[0x100 + (match_bit << 8) + symbol], b);
                symbol = symbol << 1 | b;
                if (b != match_bit) {
                    // The break skips the loop's own decrement, and this bit is already coded.
                    i--;
                    break;
                }
            }
        }
        for (; i >= 0; i--) {
            unsigned b = byte >> i & 1;
            rc.bit(probs[symbol], b);
            symbol = symbol << 1 | b;
        }
        history += char(byte);
        // Literals lead back to state 0 in steps: 7, 4, 1, 0 or 10, 4, 1, 0.
        state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
    }
    void literals(const std::string &s)
    {
        for (char c : s)
            put_literal(uint8_t(c));
    }
    // distance counts from 1; 0xffffffff + 1 writes the end marker.
    void put_match(uint64_t distance, unsigned length)
    {
        unsigned ps = pos_state();
        rc.bit(is_match[state][ps], 1);
        rc.bit(is_rep[state], 0);
        // Lengths are coded less two, so length must lie in 2 to 273.
        unsigned l = length - 2;
        if (l < 8) {
            rc.bit(len.choice, 0);
            tree(len.low[ps], 3, l);
        } else if (l < 16) {
            rc.bit(len.choice, 1);
            rc.bit(len.choice2, 0);
            tree(len.mid[ps], 3, l - 8);
        } else {
            rc.bit(len.choice, 1);
            rc.bit(len.choice2, 1);
            tree(len.high, 8, l - 16);
        }
        state = state < 7 ? 7 : 10;
        // The end marker's 0x100000000 less one still fits 32 bits, as 0xffffffff.
        uint32_t d = uint32_t(distance - 1);
        unsigned slot = d;
        // From 4 up, the slot holds the position of the top bit and the bit below it. Distance
        // 99000 gives d 98999, top bit 16 and next bit 1, so slot 33; its base is 98304 and the
        // rest is 695.
        if (d >= 4) {
            unsigned n = 31 - __builtin_clz(d);
            slot = n << 1 | (d >> (n - 1) & 1);
        }
        // Lengths 2, 3 and 4 have their own slot trees; longer ones share the fourth.
        tree(pos_slot[l < 4 ? l : 3], 6, slot);
        if (slot >= 4) {
            unsigned direct = (slot >> 1) - 1;
            uint32_t base = (2 | (slot & 1)) << direct, rest = d - base;
            if (slot < 14) {
                // Slots 4 to 13 share spec_pos without overlap. Slot 4 starts at offset 0 and uses
                // entry 1; slot 13 starts at 96 - 13 = 83 and reaches entry 114, the last.
                reverse(spec_pos + base - slot, direct, rest);
            } else {
                // Only the lowest four bits are modelled. For the rest of 695 above, 43 goes out
                // in 11 direct bits and 7 through align.
                rc.direct(rest >> 4, direct - 4);
                reverse(align, 4, rest & 15);
            }
        }
        rep3 = rep2;
        rep2 = rep1;
        rep1 = rep0;
        rep0 = d;
        // The marker adds no bytes to history. It leaves rep0 without a usable source, so no
        // literal may follow it.
        if (d == 0xffffffff)
            return;
        // Copying byte by byte lets a match overlap its own output: distance 1 repeats the last
        // byte length times.
        for (unsigned i = 0; i < length; i++)
            history += history[history.size() - distance];
    }
    // The range coder's bytes so far and how many bytes they decode to.
    std::string take(uint64_t *unpacked)
    {
        *unpacked = history.size() - chunk_start;
        // The next chunk counts from here. Probabilities, state and distances carry on, which is
        // what a chunk with reset 0 expects.
        chunk_start = history.size();
        return rc.finish();
    }
};

std::string be16(unsigned v)
{
    return {char(v >> 8), char(v)};
}

// An LZMA chunk: reset 0 none, 1 state, 2 state and properties, 3 also the dictionary.
std::string lzma_chunk(lzma_encoder &e, unsigned reset, int packed_delta = 0, int unpacked_delta = 0)
{
    uint64_t unpacked;
    std::string data = e.take(&unpacked);
    // The deltas falsify only the header; the data stays as coded.
    unpacked += unpacked_delta;
    // Sizes are stored less one, with bits 16 to 20 of the unpacked size in the control byte.
    // 100468 bytes without a reset give 0x81, then 0x88 0x73. Nothing splits long input, so a
    // caller must keep the packed size within 65536 bytes.
    std::string chunk(1, char(0x80 | reset << 5 | (unpacked - 1) >> 16));
    chunk += be16(unsigned(unpacked - 1)) + be16(unsigned(data.size() + packed_delta - 1));
    if (reset >= 2)
        chunk += char(e.lc + 9 * (e.lp + 5 * e.pb));
    return chunk + data;
}

// Data must be 1 to 65536 bytes long, since the size is stored less one in 16 bits.
std::string stored_chunk(const std::string &data, bool dictionary_reset)
{
    return std::string(1, char(dictionary_reset ? 1 : 2)) + be16(unsigned(data.size() - 1)) + data;
}

std::string le(uint64_t v, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += char(v >> 8 * i);
    return s;
}

// Seven bits per byte, lowest first, with the high bit set on all but the last: 300 becomes 0xac
// 0x02.
std::string varint(uint64_t v)
{
    std::string s;
    for (; v >= 0x80; v >>= 7)
        s += char(v | 0x80);
    return s + char(v);
}

uint32_t crc32_of(const std::string &s)
{
    return ~crc32_update_lsb_bulk(0xffffffff, s.data(), s.size());
}

struct xz_options {
    // The check's number in the stream flags: 0 none, 1 CRC32, 4 CRC64, 10 SHA-256; others get
    // filler bytes.
    unsigned check = 1;
    uint8_t dict_byte = 16;  // 1 MiB
    std::string filters = "";  // before LZMA2; changes the filter count
    bool sizes = false;
    // Has an effect only when sizes is set.
    int64_t declared_unpacked_delta = 0;
    bool bad_check = false;
};

// One stream with one block holding the LZMA2 data (its end byte added here).
std::string xz_stream(const std::string &lzma2, const std::string &plain, const xz_options &o = {})
{
    std::string flags = {0, char(o.check)};
    // The literal is split because "\xfd7" would read the 7 as another hex digit.
    std::string s = std::string("\xfd" "7zXZ", 5) + '\0' + flags + le(crc32_of(flags), 4);
    std::string data = lzma2 + '\0';
    unsigned filter_count = o.filters.empty() ? 1 : 2;
    // The low two bits hold the filter count less one; 0xc0 announces both the compressed and the
    // uncompressed size.
    std::string h(1, char((filter_count - 1) | (o.sizes ? 0xc0 : 0)));
    if (o.sizes)
        h += varint(data.size()) + varint(plain.size() + o.declared_unpacked_delta);
    h += o.filters + "\x21\x01" + char(o.dict_byte);
    // Counts the size byte and the CRC, rounded up to four. The default h of 4 bytes gives 12,
    // stored as 12 / 4 - 1 = 2.
    size_t header_size = (h.size() + 1 + 4 + 3) / 4 * 4;
    h = char(header_size / 4 - 1) + h;
    h.resize(header_size - 4, '\0');
    h += le(crc32_of(h), 4);
    std::string check;
    if (o.check == 1) {
        check = le(crc32_of(plain), 4);
    } else if (o.check == 4) {
        check = le(~crc64_update(~0ull, plain.data(), plain.size()), 8);
    } else if (o.check == 10) {
        digest64_context ctx;
        sha256_init(&ctx);
        digest64_update(&ctx, plain.data(), plain.size());
        uint8_t out[32];
        sha1_sha256_final(&ctx, out);
        check.assign(reinterpret_cast<char *>(out), 32);
    } else if (o.check) {
        // The size grows with each group of three numbers: 4 bytes for 2, 16 for 7, 64 for 15. The
        // content is filler, as nothing here computes these checks.
        check.assign(4u << (o.check - 1) / 3, 'c');
    }
    if (o.bad_check && !check.empty())
        check[0] ^= 1;
    std::string block = h + data;
    // Must be taken before the padding: the index records header, data and check without it.
    uint64_t unpadded = block.size() + check.size();
    block.resize((block.size() + 3) / 4 * 4, '\0');
    s += block + check;
    std::string index = std::string(1, '\0') + varint(1) + varint(unpadded) + varint(plain.size());
    index.resize((index.size() + 3) / 4 * 4, '\0');
    index += le(crc32_of(index), 4);
    s += index;
    // The footer's size field covers the whole index with its CRC, in units of four bytes less
    // one.
    std::string footer = le(index.size() / 4 - 1, 4) + flags;
    return s + le(crc32_of(footer), 4) + footer + "YZ";
}

// What a decoder returned (the output size, or -1), what it wrote, and its messages.
struct decoded {
    int64_t answer;
    std::string out, err;
};

// Runs a decoder from one memory file to another, capturing standard error only around the call.
// Pass check_signature false when the input starts after the magic.
decoded run_decoder(codec_fn decode, const std::string &input, bool check_signature = true)
{
    current_applet = "unit";
    log_targets = 1;
    int src = memfd_create("in", 0), dst = memfd_create("out", 0);
    EXPECT_EQ(write(src, input.data(), input.size()), ssize_t(input.size()));
    // The write left the offset at the end, where the decoder would find no input.
    lseek(src, 0, SEEK_SET);
    codec_aux aux{};
    aux.check_signature = check_signature;
    fd_capture err(2);
    decoded d;
    d.answer = decode(&aux, src, dst);
    d.err = err.finish();
    off_t size = lseek(dst, 0, SEEK_END);
    d.out.resize(size_t(size));
    EXPECT_EQ(pread(dst, d.out.data(), d.out.size(), 0), ssize_t(size));
    close(src);
    close(dst);
    log_targets = 0;
    return d;
}

// A fixed generator over 'a' to 'd': the same seed gives the same text, so two encoders can start
// from equal literals.
std::string letters(size_t n, unsigned seed)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245 + 12345;
        s += char('a' + (seed >> 16) % 4);
    }
    return s;
}

// 100000 literals, then matches reaching back over most of them: every distance slot kind.
void far_matches(lzma_encoder &e)
{
    e.literals(letters(100000, 1));
    // The lengths include the edges of the three length classes: 2 and 9, 10 and 17, and 273.
    const struct {
        uint64_t distance;
        unsigned length;
    } matches[] = {{99000, 273}, {70001, 100}, {65536, 2}, {3000, 17}, {5, 10}, {1, 50}, {100321, 9}};
    for (auto m : matches) {
        e.put_match(m.distance, m.length);
        // Each literal follows a match and so takes the guided path. After the distance 1 match it
        // equals its match byte, and all eight bits are guided.
        e.put_literal('z');
    }
}

TEST(Lzma2, FarDistancesAcrossChunks)
{
    lzma_encoder e;
    e.literals("start ");
    std::string lzma2 = lzma_chunk(e, 3);
    far_matches(e);
    lzma2 += lzma_chunk(e, 0);  // state goes on, new range coder
    e.put_match(e.history.size() - 2, 273);  // reaches into the first chunk's bytes
    lzma2 += lzma_chunk(e, 0);
    decoded d = run_decoder(decode_xz_stream, xz_stream(lzma2, e.history));
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(d.answer, int64_t(e.history.size()));
    // A plain bool keeps a mismatch from printing two strings of over 100000 bytes.
    EXPECT_TRUE(d.out == e.history);
}

TEST(Lzma, FarDistancesInTheAloneFormat)
{
    for (bool known : {true, false}) {
        lzma_encoder e;
        far_matches(e);
        std::string plain = e.history;
        // A size field of all ones means unknown, so the stream then needs the end marker.
        if (!known)
            e.put_match(0x100000000ull, 2);
        uint64_t unused;
        std::string stream = std::string(1, char(0x5d)) + le(1 << 20, 4) + le(known ? plain.size() : ~0ull, 8) +
                             e.take(&unused);
        decoded d = run_decoder(decode_lzma_stream, stream);
        EXPECT_EQ(d.err, "") << known;
        EXPECT_EQ(d.answer, int64_t(plain.size()));
        EXPECT_TRUE(d.out == plain);
    }
}

struct xz_case {
    const char *name;
    std::string stream;
    std::string out;  // empty with answer -1: "corrupted data"
    bool ok;
};

std::string stored_then_match()
{
    lzma_encoder e(0x5d);
    // Stands in for coding the stored bytes: the match needs them in history, and moving
    // chunk_start keeps them out of the LZMA chunk's size, 11 rather than 22.
    e.history = "hello world";
    e.chunk_start = e.history.size();
    e.put_match(11, 11);
    return stored_chunk("hello world", true) + lzma_chunk(e, 2);
}

std::vector<xz_case> lzma2_cases()
{
    std::vector<xz_case> cases;
    auto add = [&](const char *name, const std::string &stream, const std::string &out, bool ok) {
        cases.push_back({name, stream, out, ok});
    };
    {
        lzma_encoder e;
        e.literals("0123456789");
        e.put_match(11, 5);
        add("distance beyond the output", xz_stream(lzma_chunk(e, 3), e.history), "", false);
    }
    {
        lzma_encoder e;
        e.literals(letters(5000, 2));
        // One past the 4096 byte dictionary, though 5000 bytes have been written; the second
        // encoder shows that 4096 itself is accepted.
        e.put_match(4097, 5);
        xz_options o;
        o.dict_byte = 0;  // 4 KiB
        std::string plain = e.history;
        add("distance beyond the dictionary", xz_stream(lzma_chunk(e, 3), plain, o), "", false);
        lzma_encoder f;
        f.literals(letters(5000, 2));
        f.put_match(4096, 5);
        add("distance at the dictionary size", xz_stream(lzma_chunk(f, 3), f.history, o), f.history, true);
    }
    add("stored chunk, then a match into it", xz_stream(stored_then_match(), "hello worldhello world"),
        "hello worldhello world", true);
    add("first chunk without dictionary reset", xz_stream(stored_chunk("abc", false), "abc"), "", false);
    {
        lzma_encoder e;
        e.literals("abc");
        // The stored chunk reset the dictionary but carried no properties, and reset 1 brings none
        // either.
        add("lzma chunk needing properties", xz_stream(stored_chunk("x", true) + lzma_chunk(e, 1), "xabc"), "",
            false);
    }
    add("control byte 3", xz_stream(std::string("\x03\x00\x00x", 4), "x"), "", false);
    for (unsigned props : {225u, 4u + 9 * 1}) {  // above 224; lc 4 + lp 1
        // Properties 225 would mean pb 5, more position states than the tables hold, so that
        // stream is coded with 0 and only its header byte changed.
        lzma_encoder e(props == 225 ? 0 : props);
        e.literals("abc");
        std::string chunk = lzma_chunk(e, 3);
        // The properties byte follows the control byte and two 16-bit sizes.
        chunk[5] = char(props);
        add(props == 225 ? "properties 225" : "lc + lp above 4", xz_stream(chunk, "abc"), "", false);
    }
    {
        lzma_encoder e(4);  // lc 4, lp 0, pb 0: the largest allowed literal context
        e.literals(letters(3000, 3));
        e.put_match(2000, 200);
        add("lc 4", xz_stream(lzma_chunk(e, 3), e.history), e.history, true);
    }
    for (int delta : {1, -1}) {
        lzma_encoder e;
        e.literals(letters(2000, 4));
        std::string chunk = lzma_chunk(e, 3, delta);
        // The extra byte is really there, so the chunk holds more than its range coder consumes,
        // rather than being cut short.
        if (delta > 0)
            chunk += 'x';
        add(delta > 0 ? "packed size one too large" : "packed size one too small", xz_stream(chunk, e.history),
            "", false);
    }
    {
        lzma_encoder e;
        e.literals("abcdef");
        e.put_match(6, 20);
        // 26 bytes are coded and 23 declared. The plain text is cut to 23 as well, so the match
        // crossing the chunk's end is the only disagreement.
        add("match cut by the chunk's end", xz_stream(lzma_chunk(e, 3, 0, -3), e.history.substr(0, 23)), "",
            false);
    }
    {
        lzma_encoder e;
        e.literals("abc");
        e.put_match(0x100000000ull, 2);
        add("end marker", xz_stream(lzma_chunk(e, 3), "abc"), "", false);
    }
    return cases;
}

std::vector<xz_case> container_cases()
{
    std::vector<xz_case> cases;
    lzma_encoder e;
    e.literals("container payload, container payload\n");
    // The payload is 37 bytes, so the match repeats it whole.
    e.put_match(37, 37);
    std::string plain = e.history, lzma2 = lzma_chunk(e, 3);
    auto add = [&](const char *name, const xz_options &o, bool ok) {
        cases.push_back({name, xz_stream(lzma2, plain, o), ok ? plain : "", ok});
    };
    for (unsigned check : {0u, 1u, 4u, 10u, 2u, 7u, 15u}) {
        xz_options o;
        o.check = check;
        add("check type", o, true);
        // Only these checks are computed; streams with 2, 7 or 15 must decode with their filler
        // check.
        if (check == 1 || check == 4 || check == 10) {
            o.bad_check = true;
            add("wrong check", o, false);
        }
    }
    xz_options o;
    o.dict_byte = 28;  // 64 MiB
    add("dictionary 64 MiB", o, true);
    // 29 stands for 96 MiB, the next step after 64 MiB.
    for (uint8_t b : {29, 39, 40}) {
        o.dict_byte = b;
        add("dictionary over the cap", o, false);
    }
    // Clears the dictionary byte left by the loop, which would make the next case fail.
    o = {};
    o.sizes = true;
    add("declared sizes", o, true);
    o.declared_unpacked_delta = 1;
    add("declared uncompressed size wrong", o, false);
    o = {};
    o.filters = "\x04";  // x86 BCJ with no properties
    // Appended separately because a string literal would end at the zero byte.
    o.filters += '\0';
    add("two filters", o, false);
    std::string one = xz_stream(lzma2, plain);
    cases.push_back({"streams with padding", one + std::string(8, '\0') + one, plain + plain, true});
    // Stream padding comes in multiples of four; two zero bytes must still leave the decoded
    // output accepted.
    cases.push_back({"two zero bytes after the stream", one + std::string(2, '\0'), plain, true});
    // 12 bytes are the magic, the flags and their CRC, with no block or index after them.
    cases.push_back({"header only", one.substr(0, 12), "", false});
    return cases;
}

TEST(Xz, ChunkAndContainerCases)
{
    std::vector<xz_case> cases = lzma2_cases();
    for (auto &c : container_cases())
        cases.push_back(c);
    for (const auto &c : cases) {
        decoded d = run_decoder(decode_xz_stream, c.stream);
        if (c.ok) {
            EXPECT_EQ(d.err, "") << c.name;
            EXPECT_EQ(d.answer, int64_t(c.out.size())) << c.name;
            EXPECT_TRUE(d.out == c.out) << c.name;
        } else {
            EXPECT_EQ(d.err, "unit: corrupted data\n") << c.name;
            EXPECT_EQ(d.answer, -1) << c.name;
        }
    }
}

TEST(Xz, MagicAlreadyReadByTheCaller)
{
    lzma_encoder e;
    e.literals("no magic here");
    std::string stream = xz_stream(lzma_chunk(e, 3), e.history);
    decoded d = run_decoder(decode_xz_stream, stream.substr(6), false);
    EXPECT_EQ(d.answer, 13);
    EXPECT_EQ(d.out, "no magic here");
    // The same bytes must fail once the decoder looks for the magic itself.
    d = run_decoder(decode_xz_stream, stream.substr(6), true);
    EXPECT_EQ(d.answer, -1);
    EXPECT_EQ(d.err, "unit: corrupted data\n");
}

}  // namespace
