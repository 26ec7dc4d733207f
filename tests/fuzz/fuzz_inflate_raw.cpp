// Raw inflate with a packed size taken from the first two bytes of the input.
#include "codec_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    codec_aux aux{};
    aux.bytes_in = data[0] | data[1] << 8;
    run_codec_harness(data + 2, size - 2, inflate_raw_stream, &aux);
    return 0;
}
