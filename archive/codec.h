// The stream codecs' shared calling convention and the driver that runs one over each operand.
#pragma once
#include <sys/types.h>
#include <cstdint>

struct codec_aux {
    uint8_t check_signature;  // read and check the format's two magic bytes first
    uint64_t bytes_out;
    uint64_t bytes_in;        // packed size, where the caller knows it
    uint32_t crc32;           // CRC-32 register of the output, not inverted
    uint32_t mtime;           // from a gzip member header; 0 = none
};

// decode(aux, src, dst): bytes written, or negative after the error has been reported.
typedef int64_t (*codec_fn)(codec_aux *aux, int src, int dst);
typedef int64_t (*codec_callback)(codec_aux *aux);
// (source name, suffix) -> output name, or nullptr when the name does not carry the suffix.
typedef char *(*output_name_fn)(char *name, const char *suffix);

enum : uint32_t {
    codec_opt_stdout = 0x01,
    codec_opt_force = 0x02,
    codec_opt_verbose = 0x04,
    codec_opt_decompress = 0x08,
    codec_opt_test = 0x10,
};

int run_codec_on_files(char **operands, codec_callback codec, output_name_fn name_rule, const char *suffix);
char *strip_suffix_name(char *name, const char *suffix);
char *gunzip_output_name(char *name, const char *suffix);
char *add_suffix_name(char *name, const char *suffix);
int open_onto_fd(int target, const char *path, int flags, mode_t mode);
int check_stream_magic(codec_aux *aux, int fd, uint16_t expected);
void codec_aux_reset(codec_aux *aux);

int64_t decode_lzw_z_stream(codec_aux *aux, int src, int dst);
int64_t decode_gzip_stream(codec_aux *aux, int src, int dst);
int64_t inflate_raw_stream(codec_aux *aux, int src, int dst);

// Deflate's decode tables, exposed for their tests.
struct huffman_entry {
    uint16_t value;  // symbol, base, or index of a subtable
    uint8_t bits;    // code bits this entry consumes (a link: the subtable's width)
    uint8_t op;      // huffman_op_* or the count of extra bits after the base
};
enum : uint8_t { huffman_op_simple = 0x80, huffman_op_link = 0xfe, huffman_op_invalid = 0xff };
// 0 success, 1 incomplete code set, 2 over-subscribed or empty; *table is malloc'd (free it).
int build_huffman_decode_table(const uint8_t *lengths, unsigned count, unsigned simple,
                               const uint16_t *bases, const uint8_t *extra, huffman_entry **table,
                               unsigned *lookup_bits);
int64_t decode_bzip2_stream(codec_aux *aux, int src, int dst);
int64_t decode_lzma_stream(codec_aux *aux, int src, int dst);
int64_t decode_xz_stream(codec_aux *aux, int src, int dst);

// The compressors read descriptor 0 and write descriptor 1. The gzip encoder's state is
// made once per run (gzip_encoder_new) and reached through applet_state_ptr.
void *gzip_encoder_new(unsigned level);  // 1 to 9, or 0 for the default (9)
int64_t encode_gzip_stream(codec_aux *aux);
// bzip2 at block level 1..9 (the stream entry uses the applet's level): bytes written or -1.
int64_t encode_bzip2(int src, int dst, unsigned level);
int64_t encode_bzip2_stream(codec_aux *aux);

int applet_gunzip(int argc, char **argv);
int applet_bunzip2(int argc, char **argv);
