// The LZMA "alone" decoder: a 13-byte header, then one range-coded LZMA stream.
#include "archive/codec.h"
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/options.h"

#include <unistd.h>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t lzma_dictionary_cap = 64u << 20;
constexpr unsigned lzma_in_size = 65536;

struct length_probs {
    uint16_t choice, choice2;
    uint16_t low[16][8], mid[16][8], high[256];
};

// One allocation: this record, the literal probabilities and the window behind them, so
// that a fatal exit leaves only applet_state_ptr to free.
struct lzma_decoder {
    int fd;
    unsigned in_pos, in_end;
    uint32_t range, code;
    uint8_t input[lzma_in_size];
    uint16_t is_match[12][16], is_rep[12], is_rep_g0[12], is_rep_g1[12], is_rep_g2[12], is_rep0_long[12][16];
    uint16_t pos_slot[4][64], spec_pos[115], align[16];
    length_probs len, rep_len;
    uint16_t *literal;
    uint8_t *window;
};

inline uint8_t next_input(lzma_decoder *d)
{
    if (d->in_pos == d->in_end) {
        ssize_t n = read_eintr(d->fd, d->input, lzma_in_size);
        if (n <= 0)
            fatal_error("unexpected EOF");
        d->in_pos = 0;
        d->in_end = unsigned(n);
    }
    return d->input[d->in_pos++];
}

inline void normalize(lzma_decoder *d)
{
    if (d->range < 1u << 24) {
        d->range <<= 8;
        d->code = d->code << 8 | next_input(d);
    }
}

inline unsigned bit(lzma_decoder *d, uint16_t *p)
{
    normalize(d);
    uint32_t bound = (d->range >> 11) * *p;
    if (d->code < bound) {
        d->range = bound;
        *p = uint16_t(*p + ((2048 - *p) >> 5));
        return 0;
    }
    d->range -= bound;
    d->code -= bound;
    *p = uint16_t(*p - (*p >> 5));
    return 1;
}

unsigned bit_tree(lzma_decoder *d, uint16_t *probs, unsigned bits)
{
    unsigned m = 1;
    for (unsigned i = 0; i < bits; i++)
        m = m << 1 | bit(d, &probs[m]);
    return m - (1u << bits);
}

unsigned reverse_tree(lzma_decoder *d, uint16_t *probs, unsigned bits)
{
    unsigned m = 1, symbol = 0;
    for (unsigned i = 0; i < bits; i++) {
        unsigned b = bit(d, &probs[m]);
        m = m << 1 | b;
        symbol |= b << i;
    }
    return symbol;
}

unsigned decode_length(lzma_decoder *d, length_probs *l, unsigned pos_state)
{
    if (!bit(d, &l->choice))
        return bit_tree(d, l->low[pos_state], 3);
    if (!bit(d, &l->choice2))
        return 8 + bit_tree(d, l->mid[pos_state], 3);
    return 16 + bit_tree(d, l->high, 8);
}

void set_probs(uint16_t *p, size_t count)
{
    for (size_t i = 0; i < count; i++)
        p[i] = 1024;
}

}  // namespace

int64_t decode_lzma_stream(codec_aux *, int src, int dst)
{
    uint8_t header[13];
    if (read_all(src, header, 13) != 13 || header[0] > 224) {
        report_error("bad lzma header");
        return -1;
    }
    unsigned lc = header[0] % 9, lp = header[0] / 9 % 5, pb = header[0] / 45;
    uint32_t dictionary = header[1] | header[2] << 8 | header[3] << 16 | uint32_t(header[4]) << 24;
    uint64_t size = 0;
    for (int i = 0; i < 8; i++)
        size |= uint64_t(header[5 + i]) << 8 * i;
    bool known = size >> 32 == 0;
    uint64_t window_size = dictionary ? dictionary : 1;
    if (known && size < window_size)
        window_size = size ? size : 1;
    if (window_size > lzma_dictionary_cap) {
        report_error("dictionary too large");
        return -1;
    }
    size_t literal_count = size_t(0x300) << (lc + lp);
    size_t bytes = sizeof(lzma_decoder) + literal_count * sizeof(uint16_t) + size_t(window_size);
    lzma_decoder *d = static_cast<lzma_decoder *>(malloc_or_die(bytes));
    applet_state_ptr = d;
    memset(d, 0, sizeof *d);
    d->literal = reinterpret_cast<uint16_t *>(d + 1);
    d->window = reinterpret_cast<uint8_t *>(d->literal + literal_count);
    d->fd = src;
    set_probs(&d->is_match[0][0], (reinterpret_cast<uint16_t *>(&d->rep_len + 1) - &d->is_match[0][0]));
    set_probs(d->literal, literal_count);
    d->range = 0xffffffff;
    for (int i = 0; i < 5; i++)
        d->code = d->code << 8 | next_input(d);

    const uint32_t ws = uint32_t(window_size);
    uint32_t pos = 0, rep0 = 0, rep1 = 0, rep2 = 0, rep3 = 0;
    unsigned state = 0;
    uint64_t total = 0;
    int64_t written = 0;
    bool failed = false;
    auto flush = [&]() {
        if (pos && write_all(dst, d->window, pos) != ssize_t(pos)) {
            report_error("short write");
            return false;
        }
        written += pos;
        return true;
    };
    auto put = [&](uint8_t b) {
        d->window[pos++] = b;
        total++;
        if (pos == ws) {
            if (!flush())
                return false;
            pos = 0;
        }
        return true;
    };
    while (!failed && (!known || total < size)) {
        unsigned pos_state = unsigned(total) & ((1u << pb) - 1);
        if (!bit(d, &d->is_match[state][pos_state])) {
            uint8_t prev = total ? d->window[pos ? pos - 1 : ws - 1] : 0;
            uint16_t *probs =
                d->literal + 0x300 * (((unsigned(total) & ((1u << lp) - 1)) << lc) + (prev >> (8 - lc)));
            unsigned symbol = 1;
            if (state >= 7) {
                unsigned match_byte = d->window[pos > rep0 ? pos - rep0 - 1 : pos + ws - rep0 - 1];
                while (symbol < 0x100) {
                    unsigned match_bit = match_byte >> 7 & 1;
                    match_byte <<= 1;
                    unsigned b = bit(d, &probs[0x100 + (match_bit << 8) + symbol]);
                    symbol = symbol << 1 | b;
                    if (b != match_bit)
                        break;
                }
            }
            while (symbol < 0x100)
                symbol = symbol << 1 | bit(d, &probs[symbol]);
            failed = !put(uint8_t(symbol));
            state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
            continue;
        }
        unsigned len;
        if (bit(d, &d->is_rep[state])) {
            if (!total) {
                report_error("corrupted data");
                failed = true;
                break;
            }
            if (!bit(d, &d->is_rep_g0[state])) {
                if (!bit(d, &d->is_rep0_long[state][pos_state])) {
                    state = state < 7 ? 9 : 11;
                    failed = !put(d->window[pos > rep0 ? pos - rep0 - 1 : pos + ws - rep0 - 1]);
                    continue;
                }
            } else {
                uint32_t dist;
                if (!bit(d, &d->is_rep_g1[state])) {
                    dist = rep1;
                } else {
                    if (!bit(d, &d->is_rep_g2[state])) {
                        dist = rep2;
                    } else {
                        dist = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = dist;
            }
            len = decode_length(d, &d->rep_len, pos_state);
            state = state < 7 ? 8 : 11;
        } else {
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            len = decode_length(d, &d->len, pos_state);
            state = state < 7 ? 7 : 10;
            unsigned slot = bit_tree(d, d->pos_slot[len < 4 ? len : 3], 6);
            if (slot < 4) {
                rep0 = slot;
            } else {
                unsigned direct = (slot >> 1) - 1;
                rep0 = (2 | (slot & 1)) << direct;
                if (slot < 14) {
                    rep0 += reverse_tree(d, d->spec_pos + rep0 - slot, direct);
                } else {
                    for (unsigned i = 0; i < direct - 4; i++) {
                        normalize(d);
                        d->range >>= 1;
                        uint32_t b = d->code >= d->range;
                        if (b)
                            d->code -= d->range;
                        rep0 += b << (direct - 1 - i);
                    }
                    rep0 += reverse_tree(d, d->align, 4);
                    if (rep0 == 0xffffffff)
                        break;  // end marker
                }
            }
        }
        // Never copy window bytes that were not written in this stream.
        if (rep0 >= total || rep0 >= ws) {
            report_error("corrupted data");
            failed = true;
            break;
        }
        for (len += 2; len && (!known || total < size); len--) {
            if (!put(d->window[pos > rep0 ? pos - rep0 - 1 : pos + ws - rep0 - 1])) {
                failed = true;
                break;
            }
        }
    }
    if (!failed && !flush())
        failed = true;
    applet_state_ptr = nullptr;
    free(d);
    return failed ? -1 : written;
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
    if (current_applet[2] == 'c')
        option_flags |= codec_opt_stdout;
    if (current_applet[2] == 'm' && !(option_flags & (codec_opt_decompress | codec_opt_test)))
        show_applet_usage_and_exit();
    return run_codec_on_files(argv + optind, unlzma_codec, strip_suffix_name, "lzma");
}
