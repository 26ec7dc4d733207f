/*
 * Computes MD5, SHA-1, SHA-256, SHA-512, CRCs and the Internet checksum, and converts base64 and
 * uuencoded text. The digests with 64-byte blocks share one context: an init function stores the
 * block function and starting state, digest64_update buffers partial blocks and compresses whole
 * ones, and a final function pads and writes the result, so the order is init, updates, one final.
 * File-wide pointers and a flag, set by select_paths, choose between portable code and x86
 * instructions. The CRC functions take and return the raw register; any preset or final complement
 * is the caller's part.
 */
#include "support/digest.h"
#include "support/core.h"
#include "support/diagnostics.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define KORVANE_CPU_EXTENSIONS 1
#endif

namespace {

// n must lie in 1..31, because 0 would shift right by 32, which is undefined for a 32-bit value.
// For example, rotl32(0x80000001, 1) is 3.
inline uint32_t rotl32(uint32_t x, unsigned n)
{
    return x << n | x >> (32 - n);
}

// Put together byte by byte, so p needs no alignment and the host's byte order does not matter: 78
// 56 34 12 gives 0x12345678.
inline uint32_t load_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint32_t load_be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline uint64_t load_be64(const uint8_t *p)
{
    return uint64_t(load_be32(p)) << 32 | load_be32(p + 4);
}

inline void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline void store_be64(uint8_t *p, uint64_t v)
{
    store_be32(p, uint32_t(v >> 32));
    store_be32(p + 4, uint32_t(v));
}

// ---- MD5 ----

const uint32_t md5_sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// The terms that do not wait for b are added first, off the chain from one step to the next.
#define MD5_STEP(f, a, b, c, d, x, s, t) \
    a += (x) + (t);                      \
    a += f(b, c, d);                     \
    a = rotl32(a, s) + b;
// A bitwise choice: where x has a 1 the result takes y's bit, elsewhere z's.
#define MD5_F(x, y, z) (z ^ (x & (y ^ z)))
// The two halves never have a set bit in common, so the addition carries nothing and equals an OR.
#define MD5_G(x, y, z) ((~z & y) + (z & x))
#define MD5_H(x, y, z) (x ^ y ^ z)
#define MD5_I(x, y, z) (y ^ (x | ~z))

// Runs whole 64-byte blocks only; padding is left to digest64_pad or md5_digest. Each step names
// the four variables in rotated order instead of moving their values, so after four steps the
// names are back in place and the loop can advance by 4.
inline void md5_compress(uint32_t *st, const uint8_t *data, size_t blocks)
{
    for (; blocks; blocks--, data += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; i++)
            x[i] = load_le32(data + 4 * i);
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
        const uint32_t *t = md5_sines;
#pragma GCC unroll 4
        for (int i = 0; i < 16; i += 4) {
            MD5_STEP(MD5_F, a, b, c, d, x[i], 7, t[i]);
            MD5_STEP(MD5_F, d, a, b, c, x[i + 1], 12, t[i + 1]);
            MD5_STEP(MD5_F, c, d, a, b, x[i + 2], 17, t[i + 2]);
            MD5_STEP(MD5_F, b, c, d, a, x[i + 3], 22, t[i + 3]);
        }
#pragma GCC unroll 4
        for (int i = 0; i < 16; i += 4) {
            // The second pass reads message words in steps of 5 modulo 16, starting at 1: 1, 6,
            // 11, 0, then 5 when i is 4. The third pass uses steps of 3 from 5 and the fourth
            // steps of 7 from 0.
            MD5_STEP(MD5_G, a, b, c, d, x[(5 * i + 1) & 15], 5, t[16 + i]);
            MD5_STEP(MD5_G, d, a, b, c, x[(5 * i + 6) & 15], 9, t[17 + i]);
            MD5_STEP(MD5_G, c, d, a, b, x[(5 * i + 11) & 15], 14, t[18 + i]);
            MD5_STEP(MD5_G, b, c, d, a, x[(5 * i + 16) & 15], 20, t[19 + i]);
        }
#pragma GCC unroll 4
        for (int i = 0; i < 16; i += 4) {
            MD5_STEP(MD5_H, a, b, c, d, x[(3 * i + 5) & 15], 4, t[32 + i]);
            MD5_STEP(MD5_H, d, a, b, c, x[(3 * i + 8) & 15], 11, t[33 + i]);
            MD5_STEP(MD5_H, c, d, a, b, x[(3 * i + 11) & 15], 16, t[34 + i]);
            MD5_STEP(MD5_H, b, c, d, a, x[(3 * i + 14) & 15], 23, t[35 + i]);
        }
#pragma GCC unroll 4
        for (int i = 0; i < 16; i += 4) {
            MD5_STEP(MD5_I, a, b, c, d, x[(7 * i) & 15], 6, t[48 + i]);
            MD5_STEP(MD5_I, d, a, b, c, x[(7 * i + 7) & 15], 10, t[49 + i]);
            MD5_STEP(MD5_I, c, d, a, b, x[(7 * i + 14) & 15], 15, t[50 + i]);
            MD5_STEP(MD5_I, b, c, d, a, x[(7 * i + 21) & 15], 21, t[51 + i]);
        }
        // Adding the working values to the old state, rather than replacing it, chains each block
        // to the ones before it.
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
    }
}

void md5_blocks(digest64_context *ctx, const uint8_t *data, size_t blocks)
{
    md5_compress(ctx->state, data, blocks);
}

// ---- SHA-1 ----

void sha1_blocks_portable(digest64_context *ctx, const uint8_t *data, size_t blocks)
{
    uint32_t *st = ctx->state;
    for (; blocks; blocks--, data += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; i++)
            w[i] = load_be32(data + 4 * i);
        for (int i = 16; i < 80; i++)
            w[i] = rotl32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
        // The caller's f is computed from b, c and d before the body runs, so it sees the values
        // of the previous round. Inside, the order matters: each variable is copied onward before
        // it is overwritten.
        auto round = [&](uint32_t f, uint32_t k, uint32_t wi) {
            uint32_t t = rotl32(a, 5) + f + e + k + wi;
            e = d;
            d = c;
            c = rotl32(b, 30);
            b = a;
            a = t;
        };
        for (int i = 0; i < 20; i++)
            round(d ^ (b & (c ^ d)), 0x5a827999, w[i]);
        for (int i = 20; i < 40; i++)
            round(b ^ c ^ d, 0x6ed9eba1, w[i]);
        // The majority function: a result bit is 1 when at least two of b, c and d have it set.
        for (int i = 40; i < 60; i++)
            round((b & c) | (d & (b | c)), 0x8f1bbcdc, w[i]);
        for (int i = 60; i < 80; i++)
            round(b ^ c ^ d, 0xca62c1d6, w[i]);
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
    }
}

// ---- SHA-256 ----

alignas(16) const uint32_t sha256_rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The SHA-2 compression of one block: 32-bit words for SHA-256, 64-bit ones for SHA-512.
struct sha2_rotations {
    unsigned big0[3], big1[3], small0[3], small1[3];  // the small sigmas' last value is a shift
};
constexpr sha2_rotations sha256_rotations = {{2, 13, 22}, {6, 11, 25}, {7, 18, 3}, {17, 19, 10}};
constexpr sha2_rotations sha512_rotations = {{28, 34, 39}, {14, 18, 41}, {1, 8, 7}, {19, 61, 6}};

// As with rotl32, n must be between 1 and the word width less 1; the rotation tables above stay
// within that.
template <class W>
inline W rotr(W x, unsigned n)
{
    return x >> n | x << (8 * sizeof(W) - n);
}

template <class W, int rounds, const sha2_rotations &r>
void sha2_compress(W *st, W *w, const W *k)
{
    // w must have room for all the rounds, with the first 16 words loaded by the caller. The rest
    // is filled in place, each word from those 16, 15, 7 and 2 positions back, so the first
    // computed word, w[16], uses w[0], w[1], w[9] and w[14].
    for (int i = 16; i < rounds; i++) {
        W s0 = rotr(w[i - 15], r.small0[0]) ^ rotr(w[i - 15], r.small0[1]) ^ (w[i - 15] >> r.small0[2]);
        W s1 = rotr(w[i - 2], r.small1[0]) ^ rotr(w[i - 2], r.small1[1]) ^ (w[i - 2] >> r.small1[2]);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    W a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (int i = 0; i < rounds; i++) {
        // The term g ^ (e & (f ^ g)) picks f's bit where e is 1 and g's where it is 0. The last
        // term of t2 is the majority of a, b and c.
        W t1 = h + (rotr(e, r.big1[0]) ^ rotr(e, r.big1[1]) ^ rotr(e, r.big1[2])) + (g ^ (e & (f ^ g))) + k[i] + w[i];
        W t2 = (rotr(a, r.big0[0]) ^ rotr(a, r.big0[1]) ^ rotr(a, r.big0[2])) + ((a & b) | (c & (a | b)));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    const W sums[8] = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; i++)
        st[i] += sums[i];
}

void sha256_blocks_portable(digest64_context *ctx, const uint8_t *data, size_t blocks)
{
    for (; blocks; blocks--, data += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; i++)
            w[i] = load_be32(data + 4 * i);
        sha2_compress<uint32_t, 64, sha256_rotations>(ctx->state, w, sha256_rounds);
    }
}

#ifdef KORVANE_CPU_EXTENSIONS

__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_shani(digest64_context *ctx, const uint8_t *data,
                                                                   size_t blocks)
{
    // Reverses the bytes within each 32-bit word and keeps the words in order, since the message
    // is big-endian and the registers are little-endian.
    const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ctx->state));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ctx->state + 4));
    // The round instruction wants the state split as ABEF and CDGH, while the context stores ABCD
    // and EFGH. These four steps regroup it once before the loop, and the mirrored steps after the
    // loop restore the stored order, so the context looks the same as after the portable function.
    tmp = _mm_shuffle_epi32(tmp, 0xb1);                     // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1b);               // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);       // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xf0);            // CDGH
    for (; blocks; blocks--, data += 64) {
        __m128i abef = state0, cdgh = state1;
        __m128i msg[4];
#pragma GCC unroll 16
        // Each pass handles four rounds, 16 passes for 64 rounds. msg is a ring of the last four
        // word groups: index g & 3 is the oldest and is replaced, while (g + 3) & 3 is the newest.
        for (int g = 0; g < 16; g++) {
            __m128i m;
            if (g < 4) {
                m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * g)), byte_order);
            } else {
                m = _mm_sha256msg1_epu32(msg[g & 3], msg[(g + 1) & 3]);
                // Supplies the words 7 positions back, which straddle two groups: for g = 4 the
                // words 9 to 12, three from the group 8..11 and one from 12..15.
                m = _mm_add_epi32(m, _mm_alignr_epi8(msg[(g + 3) & 3], msg[(g + 2) & 3], 4));
                m = _mm_sha256msg2_epu32(m, msg[(g + 3) & 3]);
            }
            msg[g & 3] = m;
            // The aligned load relies on the alignas(16) of sha256_rounds.
            __m128i k = _mm_add_epi32(m, _mm_load_si128(reinterpret_cast<const __m128i *>(sha256_rounds + 4 * g)));
            // Each instruction does two rounds and returns the new ABEF, while the old ABEF serves
            // as the new CDGH. The two variables swap roles, and the second call, fed the upper
            // two words of k, swaps them back.
            state1 = _mm_sha256rnds2_epu32(state1, state0, k);
            state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(k, 0x0e));
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    tmp = _mm_shuffle_epi32(state0, 0x1b);                  // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xb1);               // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xf0);            // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);               // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i *>(ctx->state), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(ctx->state + 4), state1);
}

// The round function number must be a compile-time constant for the instruction, so it is a
// template argument.
template <int F>
__attribute__((target("sha,sse4.1,ssse3"))) inline __m128i sha1_four_rounds(__m128i abcd, __m128i e)
{
    return _mm_sha1rnds4_epu32(abcd, e, F);
}

__attribute__((target("sha,sse4.1,ssse3"))) void sha1_blocks_shani(digest64_context *ctx, const uint8_t *data,
                                                                 size_t blocks)
{
    // Reverses all 16 bytes, which puts the first message word in the top lane, where the SHA-1
    // instructions expect it. The state is reversed by words to match.
    const __m128i byte_order = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(ctx->state)), 0x1b);
    // E sits alone in the top lane, the place where sha1nexte leaves it.
    __m128i e0 = _mm_set_epi32(int(ctx->state[4]), 0, 0, 0);
    for (; blocks; blocks--, data += 64) {
        __m128i abcd_saved = abcd, e_saved = e0;
        __m128i msg[4];
        __m128i previous = abcd;
#pragma GCC unroll 20
        for (int g = 0; g < 20; g++) {
            __m128i m;
            if (g < 4) {
                m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * g)), byte_order);
            } else {
                m = _mm_sha1msg1_epu32(msg[g & 3], msg[(g + 1) & 3]);
                m = _mm_xor_si128(m, msg[(g + 2) & 3]);
                m = _mm_sha1msg2_epu32(m, msg[(g + 3) & 3]);
            }
            msg[g & 3] = m;
            // After four rounds, E is the A from before them rotated left by 30, so sha1nexte
            // derives it from previous and adds the message words. The first group has no earlier
            // A and adds the stored E directly.
            __m128i e = g == 0 ? _mm_add_epi32(e0, m) : _mm_sha1nexte_epu32(previous, m);
            previous = abcd;
            // Five groups of four rounds make the 20 rounds that share a function and constant, so
            // g / 5 runs from 0 to 3.
            switch (g / 5) {
            case 0: abcd = sha1_four_rounds<0>(abcd, e); break;
            case 1: abcd = sha1_four_rounds<1>(abcd, e); break;
            case 2: abcd = sha1_four_rounds<2>(abcd, e); break;
            default: abcd = sha1_four_rounds<3>(abcd, e); break;
            }
        }
        // The block's last E comes from the state before the final four rounds, and the same
        // instruction adds the E saved at the block's start. previous must therefore still hold
        // the state from before group 19.
        e0 = _mm_sha1nexte_epu32(previous, e_saved);
        abcd = _mm_add_epi32(abcd, abcd_saved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(ctx->state), _mm_shuffle_epi32(abcd, 0x1b));
    ctx->state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

struct cpu_extensions {
    bool sha;
    bool clmul;
};

// A feature counts only if SSSE3 and SSE4.1 are present too, because the accelerated functions are
// compiled to use them. If the processor does not offer a CPUID leaf, the matching flags stay
// false.
cpu_extensions detect_cpu_extensions()
{
    cpu_extensions found = {false, false};
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return found;
    bool ssse3 = c & bit_SSSE3, sse41 = c & bit_SSE4_1;
    found.clmul = ssse3 && sse41 && (c & bit_PCLMUL);
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d))
        found.sha = ssse3 && sse41 && (b & bit_SHA);
    return found;
}

const cpu_extensions cpu_has = detect_cpu_extensions();
#endif

// Chosen once at start-up, changed only by digest_use_cpu_extensions.
digest_block_function sha1_blocks = sha1_blocks_portable;
digest_block_function sha256_blocks = sha256_blocks_portable;
bool crc_clmul = false;

// Resets everything to the portable versions first, so passing false switches acceleration off.
// The result is true if at least one accelerated path was chosen. A digest context already started
// keeps the block function it was given.
bool select_paths(bool wanted)
{
    bool accelerated = false;
    sha1_blocks = sha1_blocks_portable;
    sha256_blocks = sha256_blocks_portable;
    crc_clmul = false;
#ifdef KORVANE_CPU_EXTENSIONS
    if (wanted && cpu_has.sha) {
        sha1_blocks = sha1_blocks_shani;
        sha256_blocks = sha256_blocks_shani;
        accelerated = true;
    }
    if (wanted && cpu_has.clmul)
        crc_clmul = accelerated = true;
#else
    (void)wanted;
#endif
    return accelerated;
}

// Runs during static initialization and must stay below cpu_has, as objects in one source file are
// initialized in order of definition. Until then the pointers hold their constant initial values,
// the portable functions.
const bool initial_selection = select_paths(true);

// words is the number of state words copied from init: 4 for MD5, 5 for SHA-1 and 8 for SHA-256.
// The buffer needs no clearing, because only its first count & 63 bytes are ever taken as data.
void digest64_start(digest64_context *ctx, digest_kind kind, digest_block_function block, const uint32_t *init,
                    int words)
{
    (void)initial_selection;
    ctx->kind = kind;
    ctx->block = block;
    ctx->count = 0;
    memcpy(ctx->state, init, words * sizeof(uint32_t));
}

// Pads the last block: 0x80, zeros, then the bit count in eight bytes, little- or big-endian.
void digest64_pad(digest64_context *ctx, bool big_endian)
{
    // Must be read before padding; the count is in bytes and the padding itself is not counted.
    uint64_t bits = ctx->count * 8;
    size_t used = ctx->count & 63;
    ctx->buffer[used++] = 0x80;
    // The last 8 bytes are reserved for the length. With 55 pending bytes the 0x80 makes 56 and
    // one block is enough; with 56 it makes 57, so this block is filled with zeros and compressed,
    // and the length goes into another.
    if (used > 56) {
        memset(ctx->buffer + used, 0, 64 - used);
        ctx->block(ctx, ctx->buffer, 1);
        used = 0;
    }
    memset(ctx->buffer + used, 0, 56 - used);
    for (int i = 0; i < 8; i++)
        ctx->buffer[56 + i] = uint8_t(big_endian ? bits >> (56 - 8 * i) : bits >> (8 * i));
    ctx->block(ctx, ctx->buffer, 1);
}

// ---- SHA-512 ----

const uint64_t sha512_rounds[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

void sha512_block(sha512_context *ctx, const uint8_t *data)
{
    uint64_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = load_be64(data + 8 * i);
    // The shared SHA-2 routine works here with 64-bit words, 80 rounds and the SHA-512 rotation
    // amounts.
    sha2_compress<uint64_t, 80, sha512_rotations>(ctx->state, w, sha512_rounds);
}

}  // namespace

// Meant for switching between runs of work: digests pick up the choice at their init call, while
// the CRC functions look at the flag on each call.
bool digest_use_cpu_extensions(bool wanted)
{
    return select_paths(wanted);
}

void md5_init(digest64_context *ctx)
{
    static const uint32_t init[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    digest64_start(ctx, digest_md5, md5_blocks, init, 4);
}

// No context, no indirect call: MD5-crypt hashes a thousand short texts in a row.
void md5_digest(const void *data, size_t len, uint8_t out[16])
{
    // The same starting values as md5_init, held locally. The whole blocks are hashed straight
    // from the caller's data, and only the tail is copied.
    uint32_t st[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const uint8_t *p = static_cast<const uint8_t *>(data);
    md5_compress(st, p, len / 64);
    size_t rest = len & 63;
    uint8_t last[128];
    memcpy(last, p + (len & ~size_t(63)), rest);
    last[rest] = 0x80;
    // The tail, the 0x80 and the 8 length bytes fit one block up to a tail of 55 bytes; from 56 on
    // they need two.
    size_t total = rest < 56 ? 64 : 128;
    // Clears the gap between the 0x80 and the length: for a 3-byte text that is 64 - 8 - 3 - 1 =
    // 52 bytes.
    memset(last + rest + 1, 0, total - 8 - rest - 1);
    uint64_t bits = uint64_t(len) * 8;
    for (int i = 0; i < 8; i++)
        last[total - 8 + i] = uint8_t(bits >> (8 * i));
    md5_compress(st, last, total / 64);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            out[4 * i + j] = uint8_t(st[i] >> (8 * j));
}

void sha1_init(digest64_context *ctx)
{
    static const uint32_t init[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    digest64_start(ctx, digest_sha1, sha1_blocks, init, 5);
}

void sha256_init(digest64_context *ctx)
{
    static const uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    digest64_start(ctx, digest_sha256, sha256_blocks, init, 8);
}

// Input may come in pieces of any size, because the low 6 bits of count tell how much of the
// buffer is filled. With 60 bytes pending and 100 new ones, 4 complete the buffered block, one
// block of 64 is compressed in place and 32 are kept.
void digest64_update(digest64_context *ctx, const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t used = ctx->count & 63;
    ctx->count += len;
    if (used) {
        size_t take = 64 - used;
        // Too little to complete a block: the bytes are only stored. When the buffer fills exactly
        // it is compressed at once, so fewer than 64 bytes are ever pending and digest64_pad has
        // room for its 0x80.
        if (take > len) {
            memcpy(ctx->buffer + used, p, len);
            return;
        }
        memcpy(ctx->buffer + used, p, take);
        ctx->block(ctx, ctx->buffer, 1);
        p += take;
        len -= take;
    }
    if (len >= 64) {
        ctx->block(ctx, p, len / 64);
        p += len & ~size_t(63);
        len &= 63;
    }
    memcpy(ctx->buffer, p, len);
}

// Padding changes the state and the buffer, so the context needs a new init before it can serve
// another message. MD5 writes both its length and its words least significant byte first.
void md5_final(digest64_context *ctx, uint8_t out[16])
{
    digest64_pad(ctx, false);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            out[4 * i + j] = uint8_t(ctx->state[i] >> (8 * j));
}

// The kind stored at init decides the length: 5 words, or 20 bytes, for SHA-1, and otherwise 8
// words, or 32 bytes. out must have that much room.
void sha1_sha256_final(digest64_context *ctx, uint8_t *out)
{
    digest64_pad(ctx, true);
    int words = ctx->kind == digest_sha1 ? 5 : 8;
    for (int i = 0; i < words; i++)
        store_be32(out + 4 * i, ctx->state[i]);
}

void sha512_init(sha512_context *ctx)
{
    static const uint64_t init[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                     0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                     0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    // The byte count has two words, count[0] being the low one; the buffer position comes from its
    // low 7 bits.
    ctx->count[0] = ctx->count[1] = 0;
    memcpy(ctx->state, init, sizeof(init));
}

void sha512_update(sha512_context *ctx, const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t used = ctx->count[0] & 127;
    uint64_t before = ctx->count[0];
    ctx->count[0] += len;
    // An unsigned sum smaller than before means the low word wrapped, so one is carried into the
    // high word.
    if (ctx->count[0] < before)
        ctx->count[1]++;
    if (used) {
        size_t take = 128 - used;
        if (take > len) {
            memcpy(ctx->buffer + used, p, len);
            return;
        }
        memcpy(ctx->buffer + used, p, take);
        sha512_block(ctx, ctx->buffer);
        p += take;
        len -= take;
    }
    for (; len >= 128; p += 128, len -= 128)
        sha512_block(ctx, p);
    memcpy(ctx->buffer, p, len);
}

void sha512_final(sha512_context *ctx, uint8_t out[64])
{
    size_t used = ctx->count[0] & 127;
    ctx->buffer[used++] = 0x80;
    // The length field takes 16 bytes here, so the limit is 112: up to 111 pending bytes finish in
    // one block, and 112 to 127 need two.
    if (used > 112) {
        memset(ctx->buffer + used, 0, 128 - used);
        sha512_block(ctx, ctx->buffer);
        used = 0;
    }
    memset(ctx->buffer + used, 0, 112 - used);
    // The bit count: the byte count times 8 across both words.
    store_be64(ctx->buffer + 112, ctx->count[1] << 3 | ctx->count[0] >> 61);
    // The low word loses its top three bits in this shift; they are the ones the line above moved
    // into the high word with >> 61.
    store_be64(ctx->buffer + 120, ctx->count[0] << 3);
    sha512_block(ctx, ctx->buffer);
    for (int i = 0; i < 8; i++)
        store_be64(out + 8 * i, ctx->state[i]);
}

// ---- CRC-32 ----

uint32_t *crc32_table_build(uint32_t *table, bool msb_first)
{
    // A null table asks for a new one of 256 entries, which then belongs to the caller. Otherwise
    // the caller's table is filled and returned.
    if (!table)
        table = static_cast<uint32_t *>(malloc_or_die(256 * sizeof(uint32_t)));
    // Entry i is the register after byte i passes through eight single-bit steps from zero. In the
    // msb-first table entry 1 is 0x04c11db7, since its bit reaches the top on the last step; in
    // the other table entry 128 is 0xedb88320 for the mirrored reason.
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c;
        if (msb_first) {
            c = i << 24;
            for (int k = 0; k < 8; k++)
                c = c & 0x80000000u ? c << 1 ^ 0x04c11db7u : c << 1;
        } else {
            c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? c >> 1 ^ 0xedb88320u : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

// The table must have been built with msb_first set. The result can be passed back in as crc to
// continue with the next piece of data.
uint32_t crc32_update_msb(uint32_t crc, const void *data, size_t len, const uint32_t *table)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; i++)
        crc = crc << 8 ^ table[(crc >> 24) ^ p[i]];
    return crc;
}

// The reflected counterpart, for a table built with msb_first false: the register shifts right and
// the low byte selects the entry.
uint32_t crc32_update_lsb(uint32_t crc, const void *data, size_t len, const uint32_t *table)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; i++)
        crc = crc >> 8 ^ table[(crc & 0xff) ^ p[i]];
    return crc;
}

namespace {

// slice[k][b]: the CRC of byte b followed by k zero bytes.
uint32_t crc_slices[8][256];
bool crc_slices_built;

void build_crc_slices()
{
    crc32_table_build(crc_slices[0], true);
    for (int k = 1; k < 8; k++)
        for (int b = 0; b < 256; b++) {
            uint32_t prev = crc_slices[k - 1][b];
            // Passing one more zero byte through the register turns the entry for k - 1 following
            // zeros into the one for k, so the first table must be complete before this loop.
            crc_slices[k][b] = prev << 8 ^ crc_slices[0][prev >> 24];
        }
    crc_slices_built = true;
}

uint32_t crc32_msb_sliced(uint32_t crc, const uint8_t *p, size_t len)
{
    const uint32_t(*t)[256] = crc_slices;
    for (; len >= 8; p += 8, len -= 8) {
        // The register is merged into the first four bytes. By linearity, the CRC of 8 bytes is
        // the XOR of each byte's own CRC with zeros after it: the first byte has seven bytes
        // following and uses t[7], the last uses t[0]. Up to 7 remaining bytes go through the
        // one-byte loop.
        uint32_t c = crc ^ load_be32(p);
        crc = t[7][c >> 24] ^ t[6][(c >> 16) & 0xff] ^ t[5][(c >> 8) & 0xff] ^ t[4][c & 0xff] ^ t[3][p[4]] ^
              t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    return crc32_update_msb(crc, p, len, t[0]);
}

#ifdef KORVANE_CPU_EXTENSIONS
// x^n modulo the CRC polynomial.
uint64_t crc_power_mod(unsigned n)
{
    // Starts from x^0 and multiplies by x n times, subtracting the 33-bit polynomial whenever bit
    // 32 appears. For n = 32 the result is 0x04c11db7.
    uint64_t r = 1;
    while (n--) {
        r <<= 1;
        if (r & 0x100000000ull)
            r ^= 0x104c11db7ull;
    }
    return r;
}

#define KV_CLMUL_TARGET __attribute__((target("pclmul,sse4.1,ssse3")))

KV_CLMUL_TARGET inline __m128i crc_lane(const uint8_t *q)
{
    // Reverses the 16 bytes, so the first byte of the message lands at the high-degree end of the
    // register.
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)), reverse);
}

// Multiplies the high half of x by the high half of k and the low half by the low half, then adds
// the products. Each k must therefore pair its constants with the halves in the lane order in use.
KV_CLMUL_TARGET inline __m128i crc_fold(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

// Folds a message of at least 64 bytes, the register already in the first lane's place
// (start), into one lane; p and len are left at the last 0 to 15 bytes.
template <__m128i (*lane)(const uint8_t *)>
KV_CLMUL_TARGET __m128i crc_fold_lanes(__m128i start, const uint8_t *&p, size_t &len, __m128i k512, __m128i k128)
{
    // Reads 64 bytes without checking, hence the minimum length. The four lanes advance
    // independently, each moving 512 bits per pass. With 200 bytes, 136 remain here, two passes
    // leave 72 and then 8, and those 8 are returned to the caller.
    __m128i x0 = _mm_xor_si128(lane(p), start);
    __m128i x1 = lane(p + 16), x2 = lane(p + 32), x3 = lane(p + 48);
    p += 64;
    len -= 64;
    for (; len >= 64; p += 64, len -= 64) {
        x0 = _mm_xor_si128(crc_fold(x0, k512), lane(p));
        x1 = _mm_xor_si128(crc_fold(x1, k512), lane(p + 16));
        x2 = _mm_xor_si128(crc_fold(x2, k512), lane(p + 32));
        x3 = _mm_xor_si128(crc_fold(x3, k512), lane(p + 48));
    }
    // Joins the lanes from first to last: each fold moves the sum 128 bits forward onto its
    // neighbour, which is why the constant changes from k512 to k128.
    __m128i x = _mm_xor_si128(crc_fold(x0, k128), x1);
    x = _mm_xor_si128(crc_fold(x, k128), x2);
    x = _mm_xor_si128(crc_fold(x, k128), x3);
    for (; len >= 16; p += 16, len -= 16)
        x = _mm_xor_si128(crc_fold(x, k128), lane(p));
    return x;
}

// Lanes in memory order, for the reflected CRCs.
KV_CLMUL_TARGET inline __m128i crc64_lane(const uint8_t *q)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
}

// The message as one polynomial, most significant bit first: every 16-byte lane is
// multiplied forward (hi·x^(d+64) + lo·x^d, reduced) onto the lane d bits later. The last
// lane is then an equivalent 16-byte message whose CRC the table finishes.
KV_CLMUL_TARGET uint32_t crc32_msb_clmul(uint32_t crc, const uint8_t *p, size_t len)
{
    // Computed on the first call and kept. The high half of a lane lies 64 bits further from the
    // end, so its power is 64 larger.
    static const uint64_t k512_hi = crc_power_mod(512 + 64), k512_lo = crc_power_mod(512);
    static const uint64_t k128_hi = crc_power_mod(128 + 64), k128_lo = crc_power_mod(128);
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i k512 = _mm_set_epi64x(int64_t(k512_hi), int64_t(k512_lo));
    const __m128i k128 = _mm_set_epi64x(int64_t(k128_hi), int64_t(k128_lo));
    // XORing the register into the first 32 message bits has the same effect as starting the CRC
    // from it. It is then part of the folded lane, so the table step below starts from 0.
    __m128i x = crc_fold_lanes<crc_lane>(_mm_set_epi32(int(crc), 0, 0, 0), p, len, k512, k128);
    alignas(16) uint8_t lane[16];
    // Undoes the reversal made by crc_lane, because the table loop reads bytes in message order.
    _mm_store_si128(reinterpret_cast<__m128i *>(lane), _mm_shuffle_epi8(x, reverse));
    crc = crc32_update_msb(0, lane, 16, crc_slices[0]);
    return crc32_update_msb(crc, p, len, crc_slices[0]);
}
#endif

}  // namespace

uint32_t crc32_update_msb_bulk(uint32_t crc, const void *data, size_t len)
{
    // The tables are needed on both paths: the carry-less multiply version finishes its last lane
    // and tail with crc_slices[0].
    if (!crc_slices_built)
        build_crc_slices();
    const uint8_t *p = static_cast<const uint8_t *>(data);
#ifdef KORVANE_CPU_EXTENSIONS
    // Folding needs four full lanes to begin with, so shorter input goes to the sliced tables.
    if (crc_clmul && len >= 64)
        return crc32_msb_clmul(crc, p, len);
#endif
    return crc32_msb_sliced(crc, p, len);
}

namespace {

// slice[k][b]: the reflected CRC of byte b followed by k zero bytes.
uint32_t crc_lsb_slices[8][256];
bool crc_lsb_slices_built;

}  // namespace

uint32_t crc32_update_lsb_bulk(uint32_t crc, const void *data, size_t len)
{
    const uint32_t(*t)[256] = crc_lsb_slices;
    if (!crc_lsb_slices_built) {
        crc32_table_build(crc_lsb_slices[0], false);
        for (int k = 1; k < 8; k++)
            for (int b = 0; b < 256; b++) {
                uint32_t prev = crc_lsb_slices[k - 1][b];
                // The reflected form of adding one zero byte: the low byte leaves the register and
                // selects the entry.
                crc_lsb_slices[k][b] = prev >> 8 ^ crc_lsb_slices[0][prev & 0xff];
            }
        crc_lsb_slices_built = true;
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (; len >= 8; p += 8, len -= 8) {
        // A little-endian load puts the first byte in the low bits, where the reflected register
        // meets it. That is why t[7] is indexed by c & 0xff here, while the msb version uses c >>
        // 24.
        uint32_t c = crc ^ load_le32(p);
        crc = t[7][c & 0xff] ^ t[6][(c >> 8) & 0xff] ^ t[5][(c >> 16) & 0xff] ^ t[4][c >> 24] ^ t[3][p[4]] ^
              t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    return crc32_update_lsb(crc, p, len, t[0]);
}

// ---- CRC-32C (Castagnoli, reflected) ----

uint32_t crc32c_update(uint32_t crc, const void *data, size_t len)
{
    static uint32_t table[256];
    // Entry 1 doubles as the mark that the table is built. Entry 0 could not, since it is 0 in a
    // finished table as well.
    if (!table[1]) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? c >> 1 ^ 0x82F63B78u : c >> 1;
            table[i] = c;
        }
    }
    return crc32_update_lsb(crc, data, len, table);
}

// ---- CRC-64 (ECMA-182, reflected) ----

namespace {

uint64_t crc64_slices[8][256];
bool crc64_slices_built;


}  // namespace

// Declared ahead because crc64_clmul finishes with this function, which in turn calls crc64_clmul
// for long input.
uint64_t crc64_update(uint64_t crc, const void *data, size_t len);

namespace {

#ifdef KORVANE_CPU_EXTENSIONS
// x^(n-1) modulo the polynomial, reflected: with it a carry-less product of a reflected
// operand comes out as the operand times x^n, already in lane order.
uint64_t crc64_fold_constant(unsigned n)
{
    // In reflected order the top bit stands for x^0 and a right shift multiplies by x. The
    // pre-decrement makes the loop run n - 1 times, so n must be at least 1.
    uint64_t r = 1ull << 63;
    while (--n)
        r = r & 1 ? r >> 1 ^ 0xc96c5795d7870f42ull : r >> 1;
    return r;
}

// As crc32_msb_clmul, with lanes in memory order: the low half is the higher-degree one.
KV_CLMUL_TARGET uint64_t crc64_clmul(uint64_t crc, const uint8_t *p, size_t len)
{
    // The low half holds the earlier message bytes in this lane order, so it gets the larger
    // power; the arguments are in the opposite order to those in crc32_msb_clmul.
    static const __m128i k512 = _mm_set_epi64x(int64_t(crc64_fold_constant(512)),
                                               int64_t(crc64_fold_constant(512 + 64)));
    static const __m128i k128 = _mm_set_epi64x(int64_t(crc64_fold_constant(128)),
                                               int64_t(crc64_fold_constant(128 + 64)));
    __m128i x = crc_fold_lanes<crc64_lane>(_mm_set_epi64x(0, int64_t(crc)), p, len, k512, k128);
    alignas(16) uint8_t lane[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(lane), x);
    // At 16 bytes this stays below the 64-byte threshold, so the call runs the table loops and
    // does not return here; the tail of at most 15 bytes does the same.
    crc = crc64_update(0, lane, 16);
    return crc64_update(crc, p, len);
}
#endif

}  // namespace

uint64_t crc64_update(uint64_t crc, const void *data, size_t len)
{
    const uint64_t(*t)[256] = crc64_slices;
    if (!crc64_slices_built) {
        for (uint64_t i = 0; i < 256; i++) {
            uint64_t c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? c >> 1 ^ 0xc96c5795d7870f42ull : c >> 1;
            crc64_slices[0][i] = c;
        }
        for (int k = 1; k < 8; k++)
            for (int b = 0; b < 256; b++) {
                uint64_t prev = crc64_slices[k - 1][b];
                crc64_slices[k][b] = prev >> 8 ^ crc64_slices[0][prev & 0xff];
            }
        crc64_slices_built = true;
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
#ifdef KORVANE_CPU_EXTENSIONS
    // Must come after the tables are built, since the folding path relies on them for its last
    // step.
    if (crc_clmul && len >= 64)
        return crc64_clmul(crc, p, len);
#endif
    for (; len >= 8; p += 8, len -= 8) {
        // The 64-bit register covers all 8 bytes of the group, so every index comes from c; in the
        // 32-bit versions the last four come straight from the data.
        uint64_t c = crc ^ (uint64_t(load_le32(p + 4)) << 32 | load_le32(p));
        crc = t[7][c & 0xff] ^ t[6][(c >> 8) & 0xff] ^ t[5][(c >> 16) & 0xff] ^ t[4][(c >> 24) & 0xff] ^
              t[3][(c >> 32) & 0xff] ^ t[2][(c >> 40) & 0xff] ^ t[1][(c >> 48) & 0xff] ^ t[0][c >> 56];
    }
    // Handles the last 0 to 7 bytes, and any crc with len 0 comes back unchanged.
    for (; len; p++, len--)
        crc = crc >> 8 ^ t[0][(crc ^ *p) & 0xff];
    return crc;
}

uint16_t internet_checksum(const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t sum = 0;
    for (; len > 1; p += 2, len -= 2) {
        uint16_t word;
        memcpy(&word, p, 2);
        sum += word;
        // Folding the carry back in keeps the sum within 16 bits: 0xffff + 0xffff = 0x1fffe
        // becomes 0xfffe + 1 = 0xffff. The sum therefore cannot overflow, however long the data
        // is.
        sum = (sum & 0xffff) + (sum >> 16);
    }
    if (len)
        sum += *p;
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// Moves bytes from the low end of value to the low end of r, pushing earlier ones up:
// 0x0102030405060708 becomes 0x0807060504030201.
uint64_t byteswap64(uint64_t value)
{
    uint64_t r = 0;
    for (int i = 0; i < 8; i++, value >>= 8)
        r = r << 8 | (value & 0xff);
    return r;
}

// ---- base64 and uuencode ----

const char base64_alphabet[66] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
// Entry 64 is the padding character, as in the base64 table; here it is the same backquote that
// stands for zero.
const char uuencode_alphabet[66] = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`";

// The alphabet needs 65 entries, the last for padding. dst needs 4 characters for every 3 bytes
// begun, plus the NUL; the returned pointer is at that NUL, so output can be appended.
char *base64_encode(char *dst, const void *src, size_t len, const char *alphabet)
{
    const uint8_t *p = static_cast<const uint8_t *>(src);
    for (; len >= 3; p += 3, len -= 3) {
        uint32_t v = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        dst[0] = alphabet[v >> 18];
        dst[1] = alphabet[(v >> 12) & 63];
        dst[2] = alphabet[(v >> 6) & 63];
        dst[3] = alphabet[v & 63];
        dst += 4;
    }
    if (len) {
        // Absent bytes count as zero. The single byte 0x4d gives the values 19 and 16 and then two
        // padding characters, "TQ==" in base64.
        uint32_t v = uint32_t(p[0]) << 16 | (len > 1 ? uint32_t(p[1]) << 8 : 0);
        dst[0] = alphabet[v >> 18];
        dst[1] = alphabet[(v >> 12) & 63];
        dst[2] = len > 1 ? alphabet[(v >> 6) & 63] : alphabet[64];
        dst[3] = alphabet[64];
        dst += 4;
    }
    *dst = '\0';
    return dst;
}

namespace {

// These continue the values 0 to 63, and the order matters: a test below 64 finds alphabet
// characters, and one above b64_pad finds what base64_decode_chunk skips. All three have bit 6
// set.
enum : uint8_t { b64_pad = 64, b64_blank = 65, b64_other = 66 };

struct base64_classes {
    uint8_t of[256];
    constexpr base64_classes() : of()
    {
        // Control characters, NUL among them, count as blank together with the space. The letters
        // and '=' are entered afterwards and overwrite b64_other.
        for (int c = 0; c < 256; c++)
            of[c] = c <= ' ' ? b64_blank : b64_other;
        const char *letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int v = 0; v < 64; v++)
            of[static_cast<uint8_t>(letters[v])] = uint8_t(v);
        of[static_cast<uint8_t>('=')] = b64_pad;
    }
};
constexpr base64_classes base64_class;

// The decoder's state between characters: the values of an incomplete group.
struct base64_group {
    uint32_t bits;
    int count;
};

// One character of the alphabet or '='; returns the end of the output.
inline char *base64_take(base64_group *g, uint8_t cls, char *out)
{
    if (cls < 64) {
        // bits is not cleared between groups. Older values move above bit 23, and the casts to
        // char below drop them.
        g->bits = g->bits << 6 | cls;
        if (++g->count == 4) {
            out[0] = char(g->bits >> 16);
            out[1] = char(g->bits >> 8);
            out[2] = char(g->bits);
            out += 3;
            g->count = 0;
        }
    } else if (cls == b64_pad) {
        // "xx=" and "xxx=" end their group with 1 or 2 bytes; fewer characters are dropped.
        if (g->count >= 2) {
            // Moves the values to where they would stand in a full group. "TQ=" holds 19 and 16,
            // 1232 in all; shifted by 12 this is 0x4d0000, and the top byte 0x4d is written. A
            // second '=' then finds count 0 and writes nothing.
            uint32_t v = g->bits << (6 * (4 - g->count));
            *out++ = char(v >> 16);
            if (g->count == 3)
                *out++ = char(v >> 8);
        }
        g->count = 0;
    }
    return out;
}

}  // namespace

// Decodes up to the NUL, skipping characters outside the alphabet, and advances *dst past the
// output, which gets no terminator. The result points at the first character of an unfinished
// group, or at the NUL if there is none, so a caller with more text can resume from there.
const char *base64_decode_chunk(char **dst, const char *text)
{
    base64_group g = {0, 0};
    const char *group_start = nullptr;
    char *out = *dst;
    const char *p = text;
    for (; *p; p++) {
        uint8_t cls = base64_class.of[static_cast<uint8_t>(*p)];
        if (cls > b64_pad)
            continue;
        if (g.count == 0)
            group_start = p;
        out = base64_take(&g, cls, out);
    }
    *dst = out;
    // The values of the unfinished group are discarded with g, so the caller has to present its
    // characters again.
    return g.count ? group_start : p;
}

void base64_decode_stream(FILE *in, FILE *out, unsigned flags)
{
    const bool stop_at_equals_line = flags & base64_stop_at_equals_line;
    // The low byte of flags is the terminating character unless it equals base64_no_terminator; -1
    // cannot match an input byte.
    const int terminator = (flags & 0xff) == base64_no_terminator ? -1 : int(flags & 0xff);
    uint8_t input[65536];
    // Four characters give at most three bytes. A read of 65536 can be joined by 3 values and 4
    // held '=' from the previous one, still under 49158 bytes, which the extra 8 cover.
    char output[65536 / 4 * 3 + 8];
    base64_group g = {0, 0};
    size_t chunk_length = 0;   // characters since the last blank
    int held_equals = 0;       // '=' at the start of a chunk, held back while it may be "===="
    bool done = false;
    while (!done) {
        size_t n = fread(input, 1, sizeof(input), in);
        char *o = output;
        size_t i = 0;
        if (n == 0) {
            if (ferror(in))
                fatal_error_with_errno("read error");
            done = true;
        }
        while (i < n) {
            // The fast path takes four characters at once, but only between groups and with no '='
            // held back, so that output order is kept.
            if (g.count == 0 && held_equals == 0 && i + 4 <= n) {
                uint8_t a = base64_class.of[input[i]], b = base64_class.of[input[i + 1]];
                uint8_t c = base64_class.of[input[i + 2]], d = base64_class.of[input[i + 3]];
                // The OR stays below 64 only if all four are alphabet characters, as the other
                // classes have bit 6 set. The terminator may itself be a letter, so it is checked
                // separately.
                if ((a | b | c | d) < 64 && (terminator < 0 || (input[i] != terminator && input[i + 1] != terminator &&
                                                                 input[i + 2] != terminator &&
                                                                 input[i + 3] != terminator))) {
                    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | d;
                    o[0] = char(v >> 16);
                    o[1] = char(v >> 8);
                    o[2] = char(v);
                    o += 3;
                    i += 4;
                    chunk_length += 4;
                    continue;
                }
            }
            uint8_t ch = input[i++];
            if (int(ch) == terminator) {
                done = true;
                break;
            }
            uint8_t cls = base64_class.of[ch];
            if (cls == b64_blank) {
                // A blank shows that the chunk was exactly "====", the end line, so the four are
                // dropped instead of being decoded. Fewer held '=' were ordinary padding and are
                // applied before the new chunk begins.
                if (stop_at_equals_line && held_equals == 4 && chunk_length == 4) {
                    held_equals = 0;
                    done = true;
                    break;
                }
                for (; held_equals; held_equals--)
                    o = base64_take(&g, b64_pad, o);
                chunk_length = 0;
                continue;
            }
            // chunk_length equals held_equals only while the chunk consists of nothing but '='.
            // Padding after other characters, as in "TQ==", therefore goes straight to
            // base64_take, and so does a fifth '='.
            if (stop_at_equals_line && cls == b64_pad && chunk_length == size_t(held_equals) && held_equals < 4) {
                held_equals++;
                chunk_length++;
                continue;
            }
            for (; held_equals; held_equals--)
                o = base64_take(&g, b64_pad, o);
            chunk_length++;
            o = base64_take(&g, cls, o);
        }
        // A final "====" may lack a line break, so the end of input or the terminator is treated
        // like a blank. Other held '=' are applied as padding, which can still complete the last
        // group.
        if (done && stop_at_equals_line && held_equals == 4 && chunk_length == 4)
            held_equals = 0;
        for (; held_equals && done; held_equals--)
            o = base64_take(&g, b64_pad, o);
        if (o != output && fwrite(output, 1, o - output, out) != size_t(o - output))
            fatal_error_with_errno("write error");
    }
    // Values are left over when the input stops inside a group without '='. Whatever was decoded
    // before has already been written.
    if (g.count)
        fatal_error("truncated base64 input");
}

// Returns the number of bytes stored, or one of the uu_line_ codes. The first character gives the
// byte count: "#0V%T" says 3 and decodes the values 16, 54, 5, 52 to "Cat". out must have room for
// 45 bytes.
int uudecode_line(uint8_t *out, const char *line, size_t len)
{
    if (len == 0)
        return uu_line_short;
    // Reads past the end as zero. The mask makes the space and the backquote both 0, as 96 - 32 =
    // 64 leaves nothing in the low 6 bits.
    auto value = [&](size_t i) { return i < len ? (static_cast<uint8_t>(line[i]) - 32) & 63 : 0; };
    int n = value(0);
    // A count of 45 needs 60 characters and is the longest accepted; 46 gives 61 and is refused.
    // len must exceed this number because it includes the count character.
    int needed = n * 4 / 3;
    if (needed > 60)
        return uu_line_too_long;
    if (len <= size_t(needed))
        return uu_line_short;
    // A group that the line ends inside is completed with zero values.
    for (int i = 0, at = 1; i < n; i += 3, at += 4) {
        uint32_t v = uint32_t(value(at)) << 18 | uint32_t(value(at + 1)) << 12 | uint32_t(value(at + 2)) << 6 |
                     uint32_t(value(at + 3));
        out[i] = uint8_t(v >> 16);
        // The count need not be a multiple of 3, so the last group writes only the bytes that
        // belong to it.
        if (i + 1 < n)
            out[i + 1] = uint8_t(v >> 8);
        if (i + 2 < n)
            out[i + 2] = uint8_t(v);
    }
    return n;
}

// Cuts the line in place by writing a NUL over the separator. On success both results point into
// line and last only as long as it does; without a separator the line and both pointers are left
// untouched.
bool split_checksum_line(char *line, char **digest, char **name)
{
    char *sep = strstr(line, "  ");
    if (!sep)
        sep = strstr(line, " *");
    if (!sep)
        return false;
    *sep = '\0';
    *digest = line;
    *name = sep + 2;
    return true;
}
