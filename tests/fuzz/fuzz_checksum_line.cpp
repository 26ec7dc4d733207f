// A line of a check list (md5sum -c): the two parts stay inside the line.
#include "support/digest.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line(reinterpret_cast<const char *>(data), size);
    char *begin = line.data();
    char *end = begin + strlen(begin);
    char *digest, *name;
    if (split_checksum_line(begin, &digest, &name)) {
        if (digest != begin || name < begin || name > end || strlen(digest) + 2 + strlen(name) != size_t(end - begin))
            abort();
    }
    return 0;
}
