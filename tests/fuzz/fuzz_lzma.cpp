// The LZMA "alone" decoder on any input (it has no magic to check).
#include "codec_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    run_codec_harness(data, size, decode_lzma_stream, nullptr);
    return 0;
}
