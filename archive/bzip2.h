// The bzip2 decoder's pull interface (the stream entry is in codec.h).
#pragma once
#include <cstddef>

struct bzip2_decoder_state;

enum : int {
    bzip2_end = -1,
    bzip2_not_bzip2 = -2,
    bzip2_unexpected_end = -3,
    bzip2_short_write = -4,
    bzip2_corrupt = -5,
    bzip2_randomised = -7,
};

// fd -1: the input is the caller's memory at prefix, length bytes, starting at 'h' and the
// level digit. Otherwise the first length bytes come from prefix and the rest from fd.
int bzip2_decoder_start(bzip2_decoder_state **state, int fd, const void *prefix, size_t length);
// 0: all n bytes filled; m > 0: the stream ended with the last m bytes unfilled; -1 after the
// end or a block CRC mismatch; another negative code on corrupt data.
int bzip2_decoder_read(bzip2_decoder_state *state, void *buffer, size_t n);
// Whether every block's CRC and the stream CRC matched (after the end was read).
bool bzip2_decoder_crc_ok(const bzip2_decoder_state *state);
void bzip2_decoder_finish(bzip2_decoder_state *state);
