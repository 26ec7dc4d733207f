// The XZ decoder on any input, magic check included.
#include "codec_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    codec_aux aux{};
    aux.check_signature = 1;
    run_codec_harness(data, size, decode_xz_stream, &aux);
    return 0;
}
