// Message digests, CRC-32, the Internet checksum and the base64/uuencode codecs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

enum digest_kind : uint8_t { digest_md5, digest_sha1, digest_sha256 };

struct digest64_context;
// Runs over whole 64-byte blocks.
typedef void (*digest_block_function)(digest64_context *ctx, const uint8_t *data, size_t blocks);

// MD5, SHA-1 and SHA-256 share this context; the kind tells the finishing step the
// digest's length and byte order, the block function may be a CPU-specific one.
struct digest64_context {
    uint8_t buffer[64];
    digest_block_function block;
    uint64_t count;
    uint32_t state[8];
    digest_kind kind;
};

struct sha512_context {
    uint64_t count[2];  // bytes, low word first
    uint64_t state[8];
    uint8_t buffer[128];
};

void md5_init(digest64_context *ctx);
void sha1_init(digest64_context *ctx);
void sha256_init(digest64_context *ctx);
void digest64_update(digest64_context *ctx, const void *data, size_t len);
void md5_final(digest64_context *ctx, uint8_t out[16]);
// The MD5 of one text in a single call.
void md5_digest(const void *data, size_t len, uint8_t out[16]);
void sha1_sha256_final(digest64_context *ctx, uint8_t *out);
void sha512_init(sha512_context *ctx);
void sha512_update(sha512_context *ctx, const void *data, size_t len);
void sha512_final(sha512_context *ctx, uint8_t out[64]);

// The SHA extensions (SHA-1, SHA-256) and carry-less multiplication (CRC-32) are used
// when the CPU has them; with false only the portable code runs. Returns whether the
// accelerated code is in use afterwards.
bool digest_use_cpu_extensions(bool wanted);

uint32_t *crc32_table_build(uint32_t *table, bool msb_first);
uint32_t crc32_update_msb(uint32_t crc, const void *data, size_t len, const uint32_t *table);
uint32_t crc32_update_lsb(uint32_t crc, const void *data, size_t len, const uint32_t *table);
// Same result as crc32_update_msb with the MSB-first table, for long runs.
uint32_t crc32_update_msb_bulk(uint32_t crc, const void *data, size_t len);
// Same result as crc32_update_lsb with the reflected table, for long runs.
uint32_t crc32_update_lsb_bulk(uint32_t crc, const void *data, size_t len);

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), as ext4 checksums its metadata; the
// register is not inverted here either.
uint32_t crc32c_update(uint32_t crc, const void *data, size_t len);

// CRC-64 of ECMA-182 in reflected form; like the CRC-32 functions the register is not
// inverted here (start with ~0 and invert the result for the usual check value).
uint64_t crc64_update(uint64_t crc, const void *data, size_t len);

uint16_t internet_checksum(const void *data, size_t len);
uint64_t byteswap64(uint64_t value);

// 64 characters and the padding character.
extern const char base64_alphabet[66];
extern const char uuencode_alphabet[66];

// NUL-terminated; returns the end of the text.
char *base64_encode(char *dst, const void *src, size_t len, const char *alphabet);
// Decodes into *dst and advances it; returns the start of an incomplete last group, or
// the terminating NUL when nothing is left over.
const char *base64_decode_chunk(char **dst, const char *text);

// Low byte: a character that ends the input (base64_no_terminator: only the end of
// the input does).
enum : unsigned { base64_no_terminator = 0xff, base64_stop_at_equals_line = 0x100 };
void base64_decode_stream(FILE *in, FILE *out, unsigned flags);

// A uuencoded line without its newline: decodes its bytes into out (room for 45 bytes)
// and returns their count, or a negative uu_line_* code.
enum : int { uu_line_too_long = -1, uu_line_short = -2 };
int uudecode_line(uint8_t *out, const char *line, size_t len);

// A check-list line "DIGEST  NAME" or "DIGEST *NAME": cuts it at the separator.
// False when there is none.
bool split_checksum_line(char *line, char **digest, char **name);
