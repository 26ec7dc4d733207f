/*
 * Runs the gzip encoder inside the test process and takes its output apart with a small inflater
 * of its own. encode() puts the input in a memory file, run_encoder() swaps descriptors 0 and 1
 * and the applet state around the call, and trace_gzip() returns the decoded data along with the
 * block types and tokens. The tests compare the data with the input, the trailer with the expected
 * CRC and size, and the tokens with rules on match length and distance. The last one sets the
 * tokens beside those of a plain matcher written here.
 */
#include "archive/codec.h"
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// An independent reader of the encoder's output that also records what it was made of.
struct deflate_trace {
    std::vector<int> block_types;
    struct token {
        unsigned length;  // 0: a literal
        unsigned distance;
    };
    // Stored blocks add to data but leave no tokens, so the list describes coded blocks only.
    std::vector<token> tokens;
    std::string data;
    // Stays false on each early return of trace_gzip, and the other fields then hold what was read
    // up to there.
    bool ok = false;
};

struct bit_reader {
    // A reference, so the string must outlive the reader.
    const std::string &in;
    size_t pos = 0;
    uint32_t buffer = 0;
    unsigned count = 0;
    bool overrun = false;
    unsigned bits(unsigned n)
    {
        // Bytes are loaded only as needed, so fewer than 8 bits remain after a call. With requests
        // of at most 13 bits the 32-bit buffer cannot overflow.
        while (count < n) {
            if (pos >= in.size()) {
                // The flag is never cleared, so a caller may test it later than the read that ran
                // out.
                overrun = true;
                return 0;
            }
            buffer |= uint32_t(uint8_t(in[pos++])) << count;
            count += 8;
        }
        unsigned v = buffer & ((1u << n) - 1);
        buffer >>= n;
        count -= n;
        return v;
    }
};

// A Huffman code given by its code lengths alone. Lengths {2, 1, 0, 2} list the symbols by length
// and then by value as 1, 0, 3, with the codes 0, 10 and 11; length 0 means the symbol is unused.
struct canonical_code {
    uint16_t count[16] = {};
    uint16_t symbol[320] = {};
    void build(const uint8_t *lengths, unsigned n)
    {
        for (unsigned i = 0; i < n; i++)
            count[lengths[i]]++;
        count[0] = 0;
        uint16_t offs[16] = {};
        // offs[len] becomes the index of the first symbol with that length, the sum of the counts
        // of the shorter ones.
        for (unsigned len = 1; len < 15; len++)
            offs[len + 1] = uint16_t(offs[len] + count[len]);
        for (unsigned i = 0; i < n; i++)
            if (lengths[i])
                symbol[offs[lengths[i]]++] = uint16_t(i);
    }
    int decode(bit_reader &br) const
    {
        int code = 0, first = 0, index = 0;
        for (unsigned len = 1; len <= 15; len++) {
            // Code bits arrive from the most significant one down, unlike the other fields, so
            // they are fetched one at a time.
            code |= int(br.bits(1));
            int c = count[len];
            // first is the lowest code of this length and index its place in symbol. In the
            // example above, bits 1, 0: at length 1, code 1 is not below 0 + 1; at length 2, code
            // 2 minus first 2 gives symbol[1], which is 0.
            if (code - c < first)
                return symbol[index + (code - first)];
            index += c;
            first = (first + c) << 1;
            code <<= 1;
        }
        // Fifteen bits matched no code, which happens with an incomplete or empty set of lengths.
        return -1;
    }
};

// Indexed by the symbol minus 257. Symbol 266 is index 9: base 13 and one extra bit, so length 13
// or 14.
const uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Distance symbol 4 has base 5 and one extra bit, so 5 or 6. The last one reaches 24577 + 8191 =
// 32768.
const uint16_t dist_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

bool trace_codes(bit_reader &br, const canonical_code &lit, const canonical_code &dist, deflate_trace &t)
{
    for (;;) {
        int sym = lit.decode(br);
        // The overrun test also catches extra bits that ran out in the token before, as the loop
        // always comes back here after one.
        if (sym < 0 || br.overrun)
            return false;
        if (sym < 256) {
            t.data += char(sym);
            t.tokens.push_back({0, 0});
        } else if (sym == 256) {
            return true;
        } else {
            sym -= 257;
            if (sym >= 29)
                return false;
            // The stream order is length symbol, its extra bits, distance symbol, its extra bits,
            // so these reads cannot be rearranged.
            unsigned len = length_base[sym] + br.bits(length_extra[sym]);
            int d = dist.decode(br);
            if (d < 0 || d >= 30)
                return false;
            unsigned distance = dist_base[d] + br.bits(dist_extra[d]);
            if (distance > t.data.size())
                return false;
            // Copied byte by byte because source and target may overlap. At distance 1 and length
            // 258 each step rereads the byte just added, which repeats it 258 times.
            for (unsigned i = 0; i < len; i++)
                t.data += t.data[t.data.size() - distance];
            t.tokens.push_back({len, distance});
        }
    }
}

deflate_trace trace_gzip(const std::string &gz)
{
    deflate_trace t;
    // Ten bytes of header and eight of trailer are the least there can be. The length 4 is passed
    // because the literal contains a NUL. The fourth byte, the flags, must be 0, so no optional
    // fields follow and the blocks start at offset 10.
    if (gz.size() < 18 || gz.compare(0, 4, "\x1f\x8b\x08\x00", 4) != 0)
        return t;
    bit_reader br{gz};
    br.pos = 10;
    bool last = false;
    while (!last) {
        last = br.bits(1);
        int type = int(br.bits(2));
        t.block_types.push_back(type);
        if (type == 0) {
            // A stored block goes on at the next byte boundary. The buffer holds fewer than 8
            // bits, all from the last byte loaded, so dropping them leaves pos at the length
            // field.
            br.buffer = br.count = 0;
            if (br.pos + 4 > gz.size())
                return t;
            unsigned len = uint8_t(gz[br.pos]) | uint8_t(gz[br.pos + 1]) << 8;
            unsigned nlen = uint8_t(gz[br.pos + 2]) | uint8_t(gz[br.pos + 3]) << 8;
            // The second length is the complement of the first: 5 goes with 0xfffa.
            if ((len ^ 0xffff) != nlen || br.pos + 4 + len > gz.size())
                return t;
            t.data.append(gz, br.pos + 4, len);
            br.pos += 4 + len;
        } else if (type == 1) {
            // The fixed code has no lengths in the stream. They are set here by symbol range, and
            // each distance symbol takes 5 bits.
            uint8_t l[288], d[30];
            for (unsigned i = 0; i < 288; i++)
                l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
            for (auto &x : d)
                x = 5;
            canonical_code lit, dist;
            lit.build(l, 288);
            dist.build(d, 30);
            if (!trace_codes(br, lit, dist, t))
                return t;
        } else if (type == 2) {
            unsigned hlit = br.bits(5) + 257, hdist = br.bits(5) + 1, hclen = br.bits(4) + 4;
            // Lengths of the code-length code come in this order, and those past hclen stay 0.
            static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
            uint8_t cl[19] = {};
            for (unsigned i = 0; i < hclen; i++)
                cl[order[i]] = uint8_t(br.bits(3));
            canonical_code clc;
            clc.build(cl, 19);
            uint8_t lengths[320] = {};
            // Literal and distance lengths form one sequence, so a repeat may run from the first
            // set into the second. At most 288 + 32 = 320 entries are needed.
            for (unsigned i = 0; i < hlit + hdist;) {
                int sym = clc.decode(br);
                if (sym < 0 || br.overrun)
                    return t;
                unsigned rep = 1, value = unsigned(sym);
                // 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18
                // writes 11 to 138. A 16 at the start has nothing to repeat.
                if (sym == 16) {
                    if (i == 0)
                        return t;
                    value = lengths[i - 1];
                    rep = 3 + br.bits(2);
                } else if (sym == 17) {
                    value = 0;
                    rep = 3 + br.bits(3);
                } else if (sym == 18) {
                    value = 0;
                    rep = 11 + br.bits(7);
                }
                // Keeps a repeat from writing past the announced number of lengths.
                if (i + rep > hlit + hdist)
                    return t;
                while (rep--)
                    lengths[i++] = uint8_t(value);
            }
            canonical_code lit, dist;
            lit.build(lengths, hlit);
            dist.build(lengths + hlit, hdist);
            if (!trace_codes(br, lit, dist, t))
                return t;
        } else {
            return t;
        }
    }
    br.buffer = br.count = 0;
    // After the last block exactly the 8 trailer bytes must remain. Their contents are left to the
    // tests, which read them with le32.
    if (br.pos + 8 != gz.size())
        return t;
    t.ok = true;
    return t;
}

uint32_t le32(const std::string &s, size_t at)
{
    // The casts through uint8_t keep a byte of 0x80 or more from being sign-extended into the
    // higher bytes.
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

// Runs the encoder in this process with descriptors 0 and 1 pointing at memory files.
struct encoder_run {
    int64_t answer;
    std::string out;
};

encoder_run run_encoder(int src)
{
    current_applet = "unit";
    log_targets = 0;
    // The old descriptors are kept as duplicates, because dup2 closes what 0 and 1 referred to.
    int saved_in = dup(0), saved_out = dup(1);
    int dst = memfd_create("gz", 0);
    dup2(src, 0);
    dup2(dst, 1);
    // The encoder's state hangs on this global, so the previous pointer is put aside and restored
    // after the new state is freed.
    void *saved_state = applet_state_ptr;
    applet_state_ptr = gzip_encoder_new(0);
    codec_aux aux{};
    encoder_run r;
    r.answer = encode_gzip_stream(&aux);
    free(applet_state_ptr);
    applet_state_ptr = saved_state;
    // Restored before the first EXPECT below, as a failure message goes to standard output.
    dup2(saved_in, 0);
    dup2(saved_out, 1);
    close(saved_in);
    close(saved_out);
    off_t size = lseek(dst, 0, SEEK_END);
    r.out.resize(size_t(size));
    // pread with offset 0, since the file position is at the end after the seek.
    EXPECT_EQ(pread(dst, r.out.data(), r.out.size(), 0), ssize_t(size));
    close(dst);
    return r;
}

encoder_run encode(const std::string &data)
{
    int src = memfd_create("in", 0);
    EXPECT_EQ(write(src, data.data(), data.size()), ssize_t(data.size()));
    // The write left the position at the end, and descriptor 0 will share it after dup2; without
    // the seek the encoder would read nothing.
    lseek(src, 0, SEEK_SET);
    encoder_run r = run_encoder(src);
    close(src);
    return r;
}

uint32_t crc_of(const std::string &data)
{
    // The update function works on the raw register, so the all-ones start and the final inversion
    // that gzip's CRC-32 needs are done here.
    return ~crc32_update_lsb_bulk(0xffffffff, data.data(), data.size());
}

std::string random_bytes(size_t n, unsigned seed)
{
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = char(rng());
    return s;
}

TEST(Deflate, EmptyInputIsTwentyBytes)
{
    encoder_run r = encode("");
    ASSERT_EQ(r.answer, 0);
    // Ten bytes of header, two for the block and eight of trailer. The block is 3 header bits and
    // the 7-bit end symbol of the fixed code, 10 bits padded to 16.
    ASSERT_EQ(r.out.size(), 20u);
    EXPECT_EQ(r.out.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
    EXPECT_EQ(r.out.substr(8, 2), std::string("\x02\x03", 2));
    EXPECT_EQ(le32(r.out, 12), 0u);  // CRC of nothing
    EXPECT_EQ(le32(r.out, 16), 0u);
    deflate_trace t = trace_gzip(r.out);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.block_types, std::vector<int>{1});
    EXPECT_TRUE(t.tokens.empty());
}

TEST(Deflate, RandomInputGoesIntoStoredBlocks)
{
    // Random bytes do not shrink under coding, so storing them is the cheaper choice for each
    // block.
    std::string data = random_bytes(300000, 7);
    encoder_run r = encode(data);
    ASSERT_EQ(r.answer, 0);
    deflate_trace t = trace_gzip(r.out);
    ASSERT_TRUE(t.ok);
    EXPECT_GT(t.block_types.size(), 30u);
    for (int type : t.block_types)
        EXPECT_EQ(type, 0);
    EXPECT_EQ(t.data, data);
    EXPECT_EQ(le32(r.out, r.out.size() - 8), crc_of(data));
    EXPECT_EQ(le32(r.out, r.out.size() - 4), data.size());
}

TEST(Deflate, ZerosBecomeLongestMatchesAtDistanceOne)
{
    std::string data(1 << 20, '\0');
    encoder_run r = encode(data);
    ASSERT_EQ(r.answer, 0);
    deflate_trace t = trace_gzip(r.out);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.data, data);
    ASSERT_GT(t.tokens.size(), 2u);
    // Position 0 doubles as the empty chain, so the second byte is a literal too.
    EXPECT_EQ(t.tokens[0].length, 0u);
    EXPECT_EQ(t.tokens[1].length, 0u);
    // All but the one covering the tail are 258 bytes back by one.
    for (size_t i = 2; i + 1 < t.tokens.size(); i++) {
        EXPECT_EQ(t.tokens[i].length, 258u) << i;
        EXPECT_EQ(t.tokens[i].distance, 1u) << i;
    }
    // Two literals leave 1048574 bytes: 4064 full matches and a tail of 62. The formula agrees: 3
    // + 1048573 / 258 = 4067.
    EXPECT_EQ(t.tokens.size(), 3 + (data.size() - 2 - 1) / 258);
}

TEST(Deflate, MixedInputUsesEveryBlockKindAndRoundTrips)
{
    // Text for dynamic codes, a short sparse stretch, random bytes for stored blocks,
    // and runs that stretch matches across the window slide.
    std::string data;
    for (int i = 0; i < 30000; i++)
        data += "entry " + std::to_string(i * 7919 % 10007) + (i % 5 ? " alpha\n" : " beta gamma\n");
    data += random_bytes(40000, 3);
    data += std::string(70000, 'q') + "x" + std::string(300, 'q');
    for (int i = 0; i < 2000; i++)
        data += char('a' + i % 3);
    encoder_run r = encode(data);
    ASSERT_EQ(r.answer, 0);
    deflate_trace t = trace_gzip(r.out);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.data, data);
    bool seen[3] = {};
    for (int type : t.block_types)
        seen[type] = true;
    EXPECT_TRUE(seen[0]);
    EXPECT_TRUE(seen[2]);
    for (const auto &tok : t.tokens) {
        if (tok.length) {
            EXPECT_LE(tok.distance, 32506u);
        }
    }
    EXPECT_EQ(le32(r.out, r.out.size() - 8), crc_of(data));
    EXPECT_EQ(le32(r.out, r.out.size() - 4), data.size());
}

TEST(Deflate, ShortMatchesFarBackAreLiterals)
{
    // "xyz" recurs 5000 bytes later with nothing longer around it.
    std::string filler = random_bytes(5000, 11);
    // Maps the filler to 'A' through 'T', so x, y and z occur only at the two ends.
    for (auto &c : filler)
        c = char('A' + uint8_t(c) % 20);
    // The second "xyz" is 5003 bytes after the first, beyond the 4096 allowed for a match of
    // three.
    std::string data = "xyz" + filler + "xyz";
    deflate_trace t = trace_gzip(encode(data).out);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.data, data);
    for (const auto &tok : t.tokens) {
        if (tok.length == 3) {
            EXPECT_LE(tok.distance, 4096u);
        }
    }
}

TEST(Deflate, ReadErrorAnswersMinusOne)
{
    // A directory opens for reading, but read() on it fails, which gives the encoder an error on
    // its first input.
    int dir = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(run_encoder(dir).answer, -1);
    close(dir);
}

// The matcher written the slow and plain way: one 13-bit hash chain walked link by link, every
// candidate compared byte by byte, lazy evaluation as the encoder's. Positions are absolute, so
// the data must not end inside a match (the encoder compares past the end and then clips).
std::vector<deflate_trace::token> plain_matcher_tokens(const std::string &d)
{
    const size_t n = d.size();
    // Hashing reads two bytes past pos, so near the end of the data the missing ones count as 0.
    auto byte_at = [&](size_t i) -> unsigned { return i < n ? uint8_t(d[i]) : 0; };
    std::vector<size_t> head(8192, 0), prev(n + 1, 0);  // position 0 doubles as the end
    // Primed with two bytes; each insert shifts in the third. Shifts of 5 in 13 bits push a byte
    // out after three steps, so the hash depends on the last three bytes alone.
    unsigned h = ((byte_at(0) << 5) ^ byte_at(1)) & 8191;
    auto insert = [&](size_t pos) {
        h = ((h << 5) ^ byte_at(pos + 2)) & 8191;
        size_t old = head[h];
        prev[pos] = old;
        head[h] = pos;
        return old;
    };
    size_t match_start = 0;
    // Walks the chain from cur and answers the longest length found, or best unchanged if nothing
    // beats it; match_start moves only with a longer match.
    auto longest = [&](size_t pos, size_t cur, unsigned best) {
        // Once the previous match has 32 bytes or more, a quarter of the usual links must do.
        unsigned chain = best >= 32 ? 1024 : 4096;
        size_t limit = pos > 32506 ? pos - 32506 : 0;
        size_t room = n - pos < 258 ? n - pos : 258;
        for (unsigned link = 1;; link++) {
            unsigned len = 0;
            while (len < room && d[cur + len] == d[pos + len])
                len++;
            // Strictly longer, so among equal lengths the nearest candidate wins.
            if (len > best) {
                match_start = cur;
                best = len;
                if (len >= 258)
                    break;
            }
            cur = prev[cur];
            // At or below limit a candidate is too far back. While limit is 0 this also ends the
            // walk at position 0, the end of the chain.
            if (cur <= limit || link == chain)
                break;
        }
        return best;
    };
    std::vector<deflate_trace::token> tokens;
    size_t pos = 0, lookahead = n;
    // 2 stands for no match, since 3 is the shortest that is coded.
    unsigned match_length = 2;
    bool pending = false;
    while (lookahead != 0) {
        size_t hash_head = insert(pos);
        unsigned prev_length = match_length;
        size_t prev_match = match_start;
        match_length = 2;
        // Nothing can beat a previous match of 258, so the search is skipped then, and also for an
        // empty chain or a head that is too far back.
        if (hash_head != 0 && prev_length < 258 && pos - hash_head <= 32506) {
            match_length = longest(pos, hash_head, prev_length);
            if (match_length > lookahead)
                match_length = unsigned(lookahead);
            // Three bytes from more than 4096 back are dropped to 2, which the test below treats
            // as no match.
            if (match_length == 3 && pos - match_start > 4096)
                match_length--;
        }
        // The match found one position earlier is not beaten, so it is emitted. It began at pos -
        // 1, hence the distance.
        if (prev_length >= 3 && match_length <= prev_length) {
            tokens.push_back({prev_length, unsigned(pos - 1 - prev_match)});
            lookahead -= prev_length - 1;
            // Positions inside the match are still hashed for later searches. With length 5 at pos
            // - 1, pos itself is already in, three more follow, and the next search starts at pos
            // + 4.
            for (unsigned k = prev_length - 2; k != 0; k--)
                insert(++pos);
            pos++;
            pending = false;
            match_length = 2;
        } else {
            // The byte before pos was held back in case a match began there. The match at pos is
            // longer, or neither exists, so that byte becomes a literal.
            if (pending)
                tokens.push_back({0, 0});
            pending = true;
            pos++;
            lookahead--;
        }
    }
    // The last byte may still be held back when the input ends.
    if (pending)
        tokens.push_back({0, 0});
    return tokens;
}

TEST(Deflate, MatchesEqualThoseOfThePlainChainWalk)
{
    // Inputs whose chains run into the link limit (small alphabets, runs, periodic data), far
    // matches across window slides, and random stretches; each ends in bytes seen nowhere before.
    std::mt19937 rng(5);
    auto words = [&](size_t n, const char *alphabet, unsigned letters) {
        std::string s;
        while (s.size() < n) {
            unsigned len = 1 + rng() % 7;
            for (unsigned i = 0; i < len; i++)
                s += alphabet[rng() % letters];
            s += ' ';
        }
        return s;
    };
    std::string periodic;
    for (int i = 0; i < 20000; i++)
        periodic += "abcabcabd"[i % 9] + std::string(i % 97 == 0 ? "x" : "");
    // Random stretches short enough to stay inside coded blocks (stored ones carry no tokens).
    std::string mixed = words(100000, "etaoinshrdlu", 12);
    // The seeds repeat every third round, so the same 2000 random bytes return about 15000 bytes
    // later, within reach of a far match.
    for (unsigned i = 0; i < 12; i++)
        mixed += random_bytes(2000, 9 + i % 3) + words(3000, "etaoinshrdlu", 12);
    // The zeros are longer than the reach of 32506, so the words after them cannot match those
    // before.
    mixed += std::string(40000, '\0') + words(100000, "etaoinshrdlu", 12);
    std::string text;
    for (int i = 0; i < 20000; i++)
        text += std::to_string(i) + ": the quick brown fox " + std::to_string(i * 7919 % 1000) + "\n";
    // 'a', 'i', 'q' and 'y' agree in the low three bits: their trigrams share 13-bit buckets,
    // so the link limit cuts walks that are still finding longer matches.
    auto letters = [&](size_t n, const char *alphabet, unsigned count) {
        std::string s(n, ' ');
        for (auto &c : s)
            c = alphabet[rng() % count];
        return s;
    };
    // Copies of one stretch with a byte changed each: matches of 32 and more (the shorter walk)
    // with longer ones further back.
    std::string copies, stretch = letters(3000, "ai", 2);
    while (copies.size() < 200000) {
        std::string copy = stretch;
        copy[rng() % copy.size()] = 'q';
        copies += letters(2500, "ai", 2) + copy;
    }
    // The entries draw from the one generator in list order, so inserting or resizing an input
    // changes those after it.
    const std::string inputs[] = {letters(150000, "ai", 2), letters(150000, "aiqy", 4), copies, words(400000, "ab", 2), words(400000, "abcd", 4), periodic, mixed, text,
                                  std::string(100000, 'z') + "y" + std::string(1000, 'z')};
    // Gives the encoder 128 different bytes at the end, so that the data does not stop inside a
    // match.
    std::string tail;
    for (int c = 0x80; c <= 0xff; c++)
        tail += char(c);
    for (const std::string &body : inputs) {
        std::string data = body + tail;
        encoder_run r = encode(data);
        ASSERT_EQ(r.answer, 0);
        deflate_trace t = trace_gzip(r.out);
        ASSERT_TRUE(t.ok);
        ASSERT_EQ(t.data, data);
        // A stored block would leave a gap in the tokens and shift the whole comparison.
        ASSERT_EQ(std::count(t.block_types.begin(), t.block_types.end(), 0), 0);
        std::vector<deflate_trace::token> want = plain_matcher_tokens(data);
        // Counts the common start of both lists, so a failure names the first differing token
        // instead of printing thousands.
        size_t same = 0;
        while (same < want.size() && same < t.tokens.size() && want[same].length == t.tokens[same].length &&
               want[same].distance == t.tokens[same].distance)
            same++;
        EXPECT_EQ(same, want.size()) << "input of " << data.size() << " bytes, first difference at token " << same;
        // The check above also passes when the encoder adds tokens after the expected ones; the
        // sizes rule that out.
        EXPECT_EQ(t.tokens.size(), want.size());
    }
}

}  // namespace
