// The .Z decoder (LZW codes as the classic compress writes them).
#include "archive/codec.h"
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/wrappers.h"

#include <cstdlib>
#include <cstring>

namespace {

// Expands LZW codes of growing width into bytes. Each pass of the main loop refills the input if
// it runs low, widens the code if the table has outgrown it, takes one code, unwinds its string
// backwards onto a stack and copies that to the output. It then adds a table entry made of the
// previous string and the new string's first byte, so oldcode and finchar must carry over from one
// code to the next.
constexpr unsigned lzw_in_size = 2048;
constexpr unsigned lzw_out_size = 4096;

// One block, reachable through applet_state_ptr so that a fatal jump does not lose it.
struct lzw_buffers {
    // A refill keeps at most 63 unread bytes and adds up to 2048, so the sum fits.
    uint8_t input[lzw_in_size + 64];
    uint8_t output[lzw_out_size];
    uint8_t suffix[131072];  // the upper half is the stack a code's string is built on
    uint16_t prefix[65536];
};

}  // namespace

int64_t decode_lzw_z_stream(codec_aux *aux, int src, int dst)
{
    if (check_stream_magic(aux, src, 0x9d1f) < 0)
        return -1;
    lzw_buffers *b = static_cast<lzw_buffers *>(zalloc_or_die(sizeof(lzw_buffers)));
    applet_state_ptr = b;
    int64_t result = -1;
    // Declared ahead of the first goto, because C++ forbids jumping past an initialised
    // declaration into its scope.
    uint8_t flags;
    uint8_t *const stack_end = b->suffix + sizeof b->suffix;
    uint8_t *const stack_base = b->suffix + 65536;
    unsigned insize = 0, outpos = 0, posbits = 0;
    bool at_end = false;
    unsigned maxbits, n_bits = 9, codes_in_width = 0;
    unsigned maxcode = 511, maxmaxcode, free_ent;
    int oldcode = -1;
    unsigned finchar = 0;
    bool block_mode;
    if (read_all(src, &flags, 1) != 1) {
        report_error("short read");
        goto done;
    }
    maxbits = flags & 0x1f;
    if (maxbits > 16) {
        report_error("compressed with %d bits, can only handle 16 bits", int(maxbits));
        goto done;
    }
    block_mode = flags & 0x80;
    maxmaxcode = 1u << maxbits;
    free_ent = block_mode ? 257 : 256;
    for (unsigned i = 0; i < 256; i++)
        b->suffix[i] = uint8_t(i);
    result = 0;
    for (;;) {
        if (!at_end && insize - (posbits >> 3) <= 63) {
            unsigned o = posbits >> 3;
            memmove(b->input, b->input + o, insize - o);
            insize -= o;
            posbits &= 7;
            ssize_t n = read_all(src, b->input + insize, lzw_in_size);
            if (n < 0)
                fatal_error("read error");
            if (n < ssize_t(lzw_in_size))
                at_end = true;
            insize += unsigned(n);
            memset(b->input + insize, 0, sizeof b->input - insize);
        }
        if (free_ent > maxcode) {
            // The writer pads the rest of the group of eight codes of the old width.
            posbits += (8 - codes_in_width % 8) % 8 * n_bits;
            codes_in_width = 0;
            n_bits++;
            // At the widest size the limit becomes maxmaxcode, which free_ent cannot exceed, so
            // the width stops growing.
            maxcode = n_bits == maxbits ? maxmaxcode : (1u << n_bits) - 1;
            continue;
        }
        // Skipping a group's padding can move posbits past the end of the input; the signed
        // arithmetic makes that a negative remainder, which ends the loop.
        if (int64_t(insize) * 8 - posbits < int64_t(n_bits))
            break;
        const uint8_t *p = b->input + (posbits >> 3);
        uint32_t window = p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
        unsigned code = (window >> (posbits & 7)) & ((1u << n_bits) - 1);
        posbits += n_bits;
        codes_in_width++;
        if (oldcode == -1) {
            if (code >= 256)
                fatal_error("corrupted data");
            oldcode = int(code);
            finchar = code;
            b->output[outpos++] = uint8_t(code);
            continue;
        }
        if (code == 256 && block_mode) {
            memset(b->prefix, 0, 256 * sizeof b->prefix[0]);
            // The clear code itself is counted: after 13 codes of 9 bits, three more, or 27 bits,
            // are skipped.
            posbits += (8 - codes_in_width % 8) % 8 * n_bits;
            codes_in_width = 0;
            n_bits = 9;
            maxcode = 511;
            // Starts at 256, not 257, because oldcode stays set: the next code adds an entry at
            // 256, which cannot be looked up in block mode, and real entries follow from 257.
            free_ent = 256;
            continue;
        }
        unsigned incode = code;
        uint8_t *sp = stack_end;
        if (code > free_ent) {
            report_error("corrupted data");
            result = -1;
            break;
        }
        // The code about to be defined stands for the previous string plus its own first byte. In
        // block mode, 97 followed by 257 yields two more bytes of 97.
        if (code == free_ent) {
            *--sp = uint8_t(finchar);
            code = unsigned(oldcode);
        }
        while (code >= 256) {
            if (sp == stack_base)
                fatal_error("corrupted data");
            *--sp = b->suffix[code];
            code = b->prefix[code];
        }
        finchar = b->suffix[code];
        *--sp = uint8_t(finchar);
        while (sp < stack_end) {
            unsigned chunk = unsigned(stack_end - sp);
            if (chunk > lzw_out_size - outpos)
                chunk = lzw_out_size - outpos;
            memcpy(b->output + outpos, sp, chunk);
            sp += chunk;
            outpos += chunk;
            // Flushing here keeps outpos below 2048 between chunks, so there is room for the next
            // one.
            if (outpos >= 2048) {
                write_all_or_die(dst, b->output, outpos);
                result += outpos;
                outpos = 0;
            }
        }
        if (free_ent < maxmaxcode) {
            b->prefix[free_ent] = uint16_t(oldcode);
            b->suffix[free_ent] = uint8_t(finchar);
            free_ent++;
        }
        oldcode = int(incode);
    }
    // After corrupted data the bytes still pending are dropped, though earlier blocks have already
    // been written.
    if (result >= 0 && outpos) {
        write_all_or_die(dst, b->output, outpos);
        result += outpos;
    }
done:
    // Cleared before the free so that the pointer does not outlive the block.
    applet_state_ptr = nullptr;
    free(b);
    return result;
}
