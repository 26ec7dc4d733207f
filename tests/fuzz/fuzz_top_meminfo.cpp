// /proc/meminfo as a bound-over file may hold anything: the key parser must stay inside the text
// and the memory scale must never divide by zero.
#include "processes/top.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t len)
{
    std::string text(reinterpret_cast<const char *>(data), len);
    top_memory mem = top_parse_meminfo(text.c_str());
    top_scale s = top_memory_scale(mem.total);
    if (mem.total && top_scaled(mem.total, s) > 100)
        abort();
    return 0;
}
