// One uuencoded line: never more than 45 bytes out, never a byte read past the line.
#include "support/digest.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the line's size, so that ASan sees any read past it.
    std::vector<char> line(data, data + size);
    uint8_t out[45];
    int n = uudecode_line(out, line.data(), line.size());
    if (n > 45 || (n < 0 && n != uu_line_too_long && n != uu_line_short))
        abort();
    return 0;
}
