/*
 * Turns a password and a setting into the text that crypt stores. password_hash reads the
 * setting's prefix and goes to MD5-crypt, SHA-crypt or, without a known prefix, DES crypt; each
 * makes a raw digest and writes it six bits at a time through crypt_char. The result repeats the
 * salt it used, so passing a stored hash as the setting gives the same text for the same key. DES
 * keeps its tables between calls until des_tables_release. make_salt_for produces fresh settings
 * from random bytes.
 */
#include "support/crypt.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/digest.h"
#include "support/io.h"
#include "support/numbers.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Only the low six bits count, so callers can pass a shifted value without masking it.
char crypt_char(unsigned value)
{
    static const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    return alphabet[value & 63];
}

// The inverse of crypt_char: '.' is 0, 'A' is 12, 'a' is 38. A character outside the alphabet
// counts as 0.
unsigned crypt_char_value(char ch)
{
    if (ch >= 'a' && ch <= 'z')
        return unsigned(ch - 'a' + 38);
    if (ch >= 'A' && ch <= 'Z')
        return unsigned(ch - 'A' + 12);
    if (ch >= '.' && ch <= '9')
        return unsigned(ch - '.');
    return 0;
}

// Lowest six bits first: value 1 in 4 characters is "/...". Returns the place after the last
// character and writes no terminator.
char *crypt_chars_of(char *buffer, uint32_t value, int count)
{
    for (; count > 0; count--, value >>= 6)
        *buffer++ = crypt_char(value);
    return buffer;
}

// Highest six bits first, the reverse of crypt_chars_of: value 1 is ".../".
char *crypt_4chars(char *buffer, uint32_t value)
{
    for (int shift = 18; shift >= 0; shift -= 6)
        *buffer++ = crypt_char(value >> shift);
    return buffer;
}

// ---- MD5-crypt ----

void md5_crypt(char out[md5_crypt_size], const char *key, const char *setting)
{
    static const char magic[] = "$1$";
    // setting must begin with a three-character prefix. The salt ends at 8 characters, a '$' or
    // the end, so a complete hash works as a setting.
    const char *salt = setting + 3;
    size_t salt_length = 0;
    while (salt_length < 8 && salt[salt_length] && salt[salt_length] != '$')
        salt_length++;
    size_t key_length = strlen(key);

    digest64_context ctx;
    uint8_t alt[16];
    md5_init(&ctx);
    digest64_update(&ctx, key, key_length);
    digest64_update(&ctx, salt, salt_length);
    digest64_update(&ctx, key, key_length);
    md5_final(&ctx, alt);

    md5_init(&ctx);
    digest64_update(&ctx, key, key_length);
    digest64_update(&ctx, magic, 3);
    digest64_update(&ctx, salt, salt_length);
    // As many digest bytes as the key is long, repeating the digest: a 20-byte key takes 16 and
    // then 4.
    for (size_t left = key_length; left; left -= left > 16 ? 16 : left)
        digest64_update(&ctx, alt, left > 16 ? 16 : left);
    // One byte goes in for each binary digit of the key length, lowest first; a length of 5 (101)
    // gives three.
    for (size_t bits = key_length; bits; bits >>= 1)
        digest64_update(&ctx, bits & 1 ? "" : key, 1);
    md5_final(&ctx, alt);

    // Each round hashes at most key, salt, key and the digest: built in one buffer, hashed in one call.
    uint8_t small[256];
    // With an 8-character salt, keys up to 116 bytes fit the stack buffer (2 * 116 + 8 + 16 =
    // 256); longer ones are put on the heap.
    size_t most = 2 * key_length + salt_length + 16;
    uint8_t *text = most <= sizeof small ? small : static_cast<uint8_t *>(malloc_or_die(most));
    // A round takes in the digest of the one before, so the order is fixed. Round 0 hashes digest,
    // key; round 1 hashes key, salt, key, digest.
    for (int i = 0; i < 1000; i++) {
        uint8_t *t = text;
        auto put = [&t](const void *data, size_t len) {
            memcpy(t, data, len);
            t += len;
        };
        if (i & 1)
            put(key, key_length);
        else
            put(alt, 16);
        if (i % 3)
            put(salt, salt_length);
        if (i % 7)
            put(key, key_length);
        if (i & 1)
            put(alt, 16);
        else
            put(key, key_length);
        // alt can be overwritten here because text holds its own copy of the previous digest.
        md5_digest(text, size_t(t - text), alt);
    }
    if (text != small)
        free(text);

    char *p = out;
    memcpy(p, magic, 3);
    p += 3;
    memcpy(p, salt, salt_length);
    p += salt_length;
    *p++ = '$';
    // Five triples give 20 characters and the byte left over, 11, gives two more. With prefix,
    // salt and '$' that is at most 34 and the terminator.
    static const uint8_t order[5][3] = {{0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5}};
    for (auto &o : order)
        p = crypt_chars_of(p, uint32_t(alt[o[0]]) << 16 | uint32_t(alt[o[1]]) << 8 | alt[o[2]], 4);
    p = crypt_chars_of(p, alt[11], 2);
    *p = '\0';
}

// ---- SHA-crypt ----

void parse_sha_crypt_setting(const char *setting, sha_crypt_setting *out)
{
    // The setting needs its three-character prefix; the character between the two '$' is the
    // variant.
    out->variant = setting[1];
    out->rounds_given = false;
    out->rounds = 5000;
    const char *p = setting + 3;
    // A leading digit is required: strtoul would also take blanks and signs.
    if (strncmp(p, "rounds=", 7) == 0 && p[7] >= '0' && p[7] <= '9') {
        char *end;
        uint32_t value = strict_strtoul(p + 7, &end, 10);
        // Without a '$' right after the number, the text "rounds=..." is itself read as the salt.
        if (*end == '$') {
            out->rounds_given = true;
            // Out-of-range counts are moved to the nearest limit, so "rounds=10$" runs 1000
            // rounds, and sha_crypt writes the adjusted number.
            out->rounds = value < 1000 ? 1000 : value >= 1000000000 ? 999999999 : value;
            p = end + 1;
        }
    }
    // Points into setting, which must outlive out; the length is needed because no terminator
    // follows the salt.
    out->salt = p;
    size_t n = 0;
    while (n < 16 && p[n] && p[n] != '$')
        n++;
    out->salt_length = n;
}

namespace {

// Gives sha_crypt_digest the same interface for both digests. size is also the length at which
// repeated blocks wrap.
struct sha256_hasher {
    static constexpr size_t size = 32;
    digest64_context ctx;
    void init() { sha256_init(&ctx); }
    void update(const void *data, size_t len) { digest64_update(&ctx, data, len); }
    void final(uint8_t *out) { sha1_sha256_final(&ctx, out); }
};

struct sha512_hasher {
    static constexpr size_t size = 64;
    sha512_context ctx;
    void init() { sha512_init(&ctx); }
    void update(const void *data, size_t len) { sha512_update(&ctx, data, len); }
    void final(uint8_t *out) { sha512_final(&ctx, out); }
};

// Feeds len bytes of the block repeated (the scheme's P and S sequences).
template <class H>
void update_repeated(H &h, const uint8_t *block, size_t len)
{
    // The last piece is 1 to size bytes long: 40 bytes of a 32-byte block go in as 32 and 8.
    for (; len > H::size; len -= H::size)
        h.update(block, H::size);
    h.update(block, len);
}

// alt must have room for H::size bytes. It holds each intermediate digest in turn and the final
// one on return.
template <class H>
void sha_crypt_digest(const char *key, const sha_crypt_setting &s, uint8_t *alt)
{
    size_t key_length = strlen(key);
    H h;
    h.init();
    h.update(key, key_length);
    h.update(s.salt, s.salt_length);
    h.update(key, key_length);
    h.final(alt);

    h.init();
    h.update(key, key_length);
    h.update(s.salt, s.salt_length);
    update_repeated(h, alt, key_length);
    // Binary digits of the key length, lowest first: a length of 5 (101) adds digest, key, digest.
    for (size_t bits = key_length; bits; bits >>= 1) {
        if (bits & 1)
            h.update(alt, H::size);
        else
            h.update(key, key_length);
    }
    h.final(alt);

    uint8_t p_bytes[H::size], s_bytes[H::size];
    h.init();
    // The key is hashed once per byte of its length, so this step grows with the square of the
    // length.
    for (size_t i = 0; i < key_length; i++)
        h.update(key, key_length);
    h.final(p_bytes);
    h.init();
    // Between 16 and 271 copies of the salt, depending on the digest so far; alt[0] has to be read
    // before the rounds overwrite it.
    for (unsigned i = 0; i < 16u + alt[0]; i++)
        h.update(s.salt, s.salt_length);
    h.final(s_bytes);

    // Odd rounds begin with the key sequence and end with the previous digest, even ones the other
    // way round. The salt is left out of rounds divisible by 3 and the middle key sequence out of
    // those divisible by 7.
    for (uint32_t r = 0; r < s.rounds; r++) {
        h.init();
        if (r & 1)
            update_repeated(h, p_bytes, key_length);
        else
            h.update(alt, H::size);
        if (r % 3)
            update_repeated(h, s_bytes, s.salt_length);
        if (r % 7)
            update_repeated(h, p_bytes, key_length);
        if (r & 1)
            h.update(alt, H::size);
        else
            update_repeated(h, p_bytes, key_length);
        h.final(alt);
    }
}

// Byte triples of the final digest in the scheme's order, each as 4 characters.
const uint8_t sha256_order[10][3] = {{0, 10, 20},  {21, 1, 11},  {12, 22, 2}, {3, 13, 23}, {24, 4, 14},
                                     {15, 25, 5},  {6, 16, 26},  {27, 7, 17}, {18, 28, 8}, {9, 19, 29}};
// The triples cover bytes 0 to 62; byte 63 is written alone, so the text has 21 * 4 + 2 = 86
// characters.
const uint8_t sha512_order[21][3] = {{0, 21, 42},  {22, 43, 1},  {44, 2, 23},  {3, 24, 45},  {25, 46, 4},
                                     {47, 5, 26},  {6, 27, 48},  {28, 49, 7},  {50, 8, 29},  {9, 30, 51},
                                     {31, 52, 10}, {53, 11, 32}, {12, 33, 54}, {34, 55, 13}, {56, 14, 35},
                                     {15, 36, 57}, {37, 58, 16}, {59, 17, 38}, {18, 39, 60}, {40, 61, 19},
                                     {62, 20, 41}};

}  // namespace

char *sha_crypt(const char *key, const char *setting)
{
    sha_crypt_setting s;
    parse_sha_crypt_setting(setting, &s);
    // Large enough for either digest; SHA-256 fills only the first 32 bytes.
    uint8_t alt[64];
    if (s.variant == '6')
        sha_crypt_digest<sha512_hasher>(key, s, alt);
    else
        sha_crypt_digest<sha256_hasher>(key, s, alt);

    // "$6$" "rounds=999999999$" salt "$" and 86 characters at the most.
    char result[3 + 17 + 16 + 1 + 86 + 1];
    char *p = result;
    *p++ = '$';
    *p++ = s.variant == '6' ? '6' : '5';
    *p++ = '$';
    // Written only when the setting gave a count, so a hash made with the default 5000 rounds does
    // not name it.
    if (s.rounds_given) {
        memcpy(p, "rounds=", 7);
        p = unsigned_to_buf(s.rounds, p + 7, 11);
        *p++ = '$';
    }
    memcpy(p, s.salt, s.salt_length);
    p += s.salt_length;
    *p++ = '$';
    auto triple = [&](const uint8_t *o) { return uint32_t(alt[o[0]]) << 16 | uint32_t(alt[o[1]]) << 8 | alt[o[2]]; };
    if (s.variant == '6') {
        for (auto &o : sha512_order)
            p = crypt_chars_of(p, triple(o), 4);
        p = crypt_chars_of(p, alt[63], 2);
    } else {
        for (auto &o : sha256_order)
            p = crypt_chars_of(p, triple(o), 4);
        // Sixteen bits need three characters, which makes 43 with the ten triples.
        p = crypt_chars_of(p, uint32_t(alt[31]) << 8 | alt[30], 3);
    }
    *p = '\0';
    // The copy is the caller's to free.
    return strdup_or_die(result);
}

// ---- DES crypt ----

namespace {

// In the permutation tables below, an entry names the source bit of one output bit, counted from 1
// at the most significant end as bit_of does.
const uint8_t des_ip[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                            62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                            57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                            61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// Widens 32 bits to 48: neighbouring groups of six share their edge bits.
const uint8_t des_e[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                           12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                           22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const uint8_t des_p[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                           2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// No multiple of 8 appears, so the lowest bit of each key byte has no effect.
const uint8_t des_pc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                             35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                             46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const uint8_t des_pc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                             26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                             51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, a full turn of each key half.
const uint8_t des_shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const uint8_t des_sbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3, 4,  9,  7, 2,  13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6, 9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3, 4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2, 12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1, 7,  10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9, 14, 11, 2,  12, 4,  7,
     13, 1,  5,  0, 15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8, 12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2, 7, 12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0, 4, 10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

inline uint64_t bit_of(uint64_t value, unsigned width, unsigned position)  // position 1 = most significant
{
    return value >> (width - position) & 1;
}

}  // namespace

// S-boxes merged with the P permutation: what each 6-bit input gives after both.
struct des_tables {
    uint32_t sp[8][64];
    uint8_t fp[64];
};

namespace {
// Shared by callers and set without a lock, so first use and release must not run at the same time
// in two threads.
des_tables *des_cache;
}

// Built on the first call and kept. The cache owns the tables, so callers do not free the pointer.
des_tables *des_tables_get()
{
    if (des_cache)
        return des_cache;
    des_tables *t = static_cast<des_tables *>(malloc_or_die(sizeof(des_tables)));
    for (int b = 0; b < 8; b++)
        for (unsigned x = 0; x < 64; x++) {
            // The outer two bits choose the row and the middle four the column: 100101 is row 3,
            // column 2.
            unsigned row = (x >> 4 & 2) | (x & 1), column = x >> 1 & 15;
            uint32_t s = uint32_t(des_sbox[b][row * 16 + column]) << (28 - 4 * b);
            uint32_t permuted = 0;
            for (int i = 0; i < 32; i++)
                permuted = permuted << 1 | uint32_t(bit_of(s, 32, des_p[i]));
            t->sp[b][x] = permuted;
        }
    // Inverts the initial permutation: its first output comes from bit 58, so output 58 here comes
    // from bit 1.
    for (int i = 0; i < 64; i++)
        t->fp[des_ip[i] - 1] = uint8_t(i + 1);
    des_cache = t;
    return t;
}

// Pointers from des_tables_get are dead after this; clearing the cache makes the next call build
// the tables again.
void des_tables_release()
{
    free(des_cache);
    des_cache = nullptr;
}

void des_crypt(des_tables *t, char out[des_crypt_size], const char *key, const char *setting)
{
    // One setting character stands for itself twice; none for "..".
    char salt_chars[2];
    salt_chars[0] = setting[0] ? setting[0] : '.';
    salt_chars[1] = setting[0] ? (setting[1] ? setting[1] : setting[0]) : '.';
    // Twelve bits, the first character in the low six.
    uint32_t salt = crypt_char_value(salt_chars[0]) | crypt_char_value(salt_chars[1]) << 6;
    // Salt bit j swaps expansion outputs j and j + 24; in each 24-bit half output j is bit 23 - j.
    uint32_t swap_mask = 0;
    for (int j = 0; j < 12; j++)
        if (salt >> j & 1)
            swap_mask |= 1u << (23 - j);

    uint64_t key_bits = 0;
    for (int i = 0; i < 8; i++) {
        // The pointer stays on the terminator, so short keys are filled with zeros; bytes after
        // the eighth are ignored.
        uint8_t c = *key ? uint8_t(*key++) : 0;
        // The shift puts seven key bits above the unused lowest one and drops the top bit: 0x41
        // becomes 0x82.
        key_bits = key_bits << 8 | uint8_t(c << 1);
    }
    uint32_t c_half = 0, d_half = 0;
    for (int i = 0; i < 28; i++) {
        c_half = c_half << 1 | uint32_t(bit_of(key_bits, 64, des_pc1[i]));
        d_half = d_half << 1 | uint32_t(bit_of(key_bits, 64, des_pc1[i + 28]));
    }
    uint8_t subkeys[16][8];
    for (int r = 0; r < 16; r++) {
        for (int s = 0; s < des_shifts[r]; s++) {
            // A rotation within 28 bits; the mask removes the bit that moved out at the top.
            c_half = (c_half << 1 | c_half >> 27) & 0x0fffffff;
            d_half = (d_half << 1 | d_half >> 27) & 0x0fffffff;
        }
        uint64_t cd = uint64_t(c_half) << 28 | d_half;
        for (int b = 0; b < 8; b++) {
            uint8_t v = 0;
            // Six subkey bits per S-box are kept in a byte of their own, ready to be combined with
            // that box's input.
            for (int k = 0; k < 6; k++)
                v = uint8_t(v << 1 | bit_of(cd, 56, des_pc2[6 * b + k]));
            subkeys[r][b] = v;
        }
    }

    // 25 encryptions of a zero block; between them the final and initial permutations cancel.
    uint32_t left = 0, right = 0;
    for (int iteration = 0; iteration < 25; iteration++) {
        for (int r = 0; r < 16; r++) {
            uint32_t hi = 0, lo = 0;
            for (int k = 0; k < 24; k++) {
                hi = hi << 1 | uint32_t(bit_of(right, 32, des_e[k]));
                lo = lo << 1 | uint32_t(bit_of(right, 32, des_e[k + 24]));
            }
            // Marks the salted places where the halves differ; flipping those bits in both halves
            // exchanges them.
            uint32_t swapped = (hi ^ lo) & swap_mask;
            hi ^= swapped;
            lo ^= swapped;
            uint64_t e = uint64_t(hi) << 24 | lo;
            uint32_t f = 0;
            // Box 0 takes the top six bits. The table entries already include the P permutation
            // and occupy separate bits, so OR joins them.
            for (int b = 0; b < 8; b++)
                f |= t->sp[b][(e >> (42 - 6 * b) & 63) ^ subkeys[r][b]];
            uint32_t next = left ^ f;
            left = right;
            right = next;
        }
        // Undoes the exchange of the sixteenth round. The halves are then in the order the next
        // encryption starts from and the final permutation expects.
        uint32_t tmp = left;
        left = right;
        right = tmp;
    }
    uint64_t block = uint64_t(left) << 32 | right;
    uint64_t result = 0;
    for (int i = 0; i < 64; i++)
        result = result << 1 | bit_of(block, 64, t->fp[i]);

    // The salt as used is written, so a setting of "a" comes out as "aa" and hashes alike when
    // given back.
    out[0] = salt_chars[0];
    out[1] = salt_chars[1];
    for (int i = 0; i < 11; i++) {
        // Six bits at a time from the top; the last character has two zero bits below.
        int shift = 58 - 6 * i;
        uint32_t v = shift >= 0 ? uint32_t(result >> shift) & 63 : uint32_t(result << -shift) & 63;
        out[2 + i] = crypt_char(v);
    }
    out[13] = '\0';
}

// The result is allocated and the caller's to free. cleanup drops the DES tables whichever scheme
// ran.
char *password_hash(const char *key, const char *setting, bool cleanup)
{
    char *result;
    // The tests go left to right and stop at a terminator, so a setting of one or two characters
    // is not read past its end.
    if (setting[0] == '$' && setting[1] && setting[2] == '$' &&
        (setting[1] == '1' || setting[1] == '5' || setting[1] == '6')) {
        if (setting[1] == '1') {
            result = static_cast<char *>(malloc_or_die(md5_crypt_size));
            md5_crypt(result, key, setting);
        } else {
            result = sha_crypt(key, setting);
        }
    } else {
        result = static_cast<char *>(malloc_or_die(des_crypt_size));
        des_crypt(des_tables_get(), result, key, setting);
    }
    if (cleanup)
        des_tables_release();
    return result;
}

// The first letter decides: 'd' gives a bare DES salt, 's' gives "$6$" for exactly "sha512" and
// otherwise "$5$", and the rest "$1$". buffer receives the whole setting, at most 3 + 16 + 1
// bytes, while the return value points past the prefix.
char *make_salt_for(char *buffer, const char *algorithm)
{
    int pairs;
    char *salt = buffer;
    if (algorithm[0] == 'd') {
        pairs = 1;
    } else {
        const char *prefix = algorithm[0] == 's' ? (strcmp(algorithm, "sha512") == 0 ? "$6$" : "$5$") : "$1$";
        memcpy(buffer, prefix, 3);
        salt = buffer + 3;
        pairs = algorithm[0] == 's' ? 8 : 4;
    }
    random_salt_chars(salt, pairs);
    return salt;
}

// Writes 2 * pairs characters and a terminator, so buffer needs one byte more than the salt.
void random_salt_chars(char *buffer, int pairs)
{
    size_t n = size_t(2 * pairs);
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(buffer + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            // The device fills the buffer from its start, replacing what getrandom had delivered,
            // so the loop can end here.
            if (read_file_into("/dev/urandom", buffer, n) != ssize_t(n))
                fatal_error_with_errno("can't read %s", "/dev/urandom");
            break;
        }
        got += size_t(r);
    }
    // 256 is a multiple of 64, so reducing a random byte to six bits favours no character.
    for (size_t i = 0; i < n; i++)
        buffer[i] = crypt_char(static_cast<uint8_t>(buffer[i]));
    buffer[n] = '\0';
}
