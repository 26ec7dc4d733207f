// The bzip2 stream entry, then the in-memory pull interface on the bytes after "BZ".
#include "archive/bzip2.h"
#include "codec_harness.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    codec_aux aux{};
    aux.check_signature = 1;
    run_codec_harness(data, size, decode_bzip2_stream, &aux);
    if (size < 2)
        return 0;
    static std::vector<uint8_t> out(1 << 16);
    bzip2_decoder_state *state = nullptr;
    if (bzip2_decoder_start(&state, -1, data + 2, size - 2) == 0) {
        // Bounded: a block yields at most 900k times 256 bytes.
        for (int calls = 0; calls < 4096; calls++)
            if (bzip2_decoder_read(state, out.data(), out.size()) != 0)
                break;
    }
    bzip2_decoder_finish(state);
    return 0;
}
