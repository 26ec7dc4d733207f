// The block line reader over arbitrary file data: the records and their delimiters give the
// input back byte for byte.
#include "support/linebuf.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!size)
        return 0;
    int delimiter = data[0] & 1 ? '\n' : '\0';
    int fd = memfd_create("lines", 0);
    if (fd < 0)
        return 0;
    if (size > 1 && write(fd, data + 1, size - 1) != ssize_t(size - 1))
        abort();
    lseek(fd, 0, SEEK_SET);
    block_line_reader reader;
    line_reader_init(&reader, fd);
    std::string back;
    size_t len;
    bool ended = false;
    while (char *line = line_reader_next(&reader, &len, delimiter, &ended)) {
        back.append(line, len);
        if (ended)
            back += char(delimiter);
    }
    if (reader.read_errno || back != std::string(reinterpret_cast<const char *>(data + 1), size - 1))
        abort();
    line_reader_free(&reader);
    close(fd);
    return 0;
}
