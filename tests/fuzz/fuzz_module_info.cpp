// libFuzzer target: a module file's tags as modinfo finds them, in every mask, and module names
// from paths.
#include "support/diagnostics.h"
#include "hardware/modules.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    log_targets = 0;
    int fd = memfd_create("module", 0);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    // The first byte picks the field tag's length, so that short and empty ones come up too.
    std::string field(reinterpret_cast<const char *>(data), size ? std::min<size_t>(data[0] % 8, size) : 0);
    field.erase(std::find(field.begin(), field.end(), '\0'), field.end());
    for (uint32_t tags : {0xffu, 0x20u, 0x100u, 0x1feu})
        if (!show_module_info(path.c_str(), "none", tags, field.c_str(), '\n'))
            abort();
    close(fd);
    std::string text(reinterpret_cast<const char *>(data), size);
    char name[256];
    module_name_from_path(text.c_str(), name);
    if (strlen(name) > 255 || strchr(name, '-') || strchr(name, '.'))
        abort();
    return 0;
}
