// wget's readers of server text on any line: status lines, header lines, chunk sizes, lengths and
// PASV replies. Each result is checked against what the reader promises.
#include "netservices/wget.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line(reinterpret_cast<const char *>(data), size);
    line = line.c_str();  // the readers see one NUL-terminated line
    wget_status_code(line.c_str());

    std::string header = line;
    char *value = nullptr;
    char *name = wget_split_header(header.data(), &value);
    if (name) {
        for (char *p = name; *p; p++)
            if ((*p >= 'A' && *p <= 'Z') || !wget_token_char(*p))
                abort();
        size_t n = strlen(value);
        if (n && (value[0] == ' ' || value[n - 1] == ' ' || value[n - 1] == '\t'))
            abort();
    }

    int64_t length = -1;
    if (wget_chunk_size(line.c_str(), &length) && length < 0)
        abort();
    if (wget_length_value(line.c_str(), &length) && length < 0)
        abort();
    if (wget_content_range_start(line.c_str(), &length) && length < 0)
        abort();
    int port = wget_pasv_port(line.c_str());
    if (port < -1 || port > 65535)
        abort();
    return 0;
}
