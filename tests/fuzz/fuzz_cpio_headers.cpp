// The cpio reader: newc and crc headers, names, link targets and the deferred hard links.
#include "archive/cpio.h"
#include "archive_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    run_archive_harness(data, size, cpio_read_member_header);
    return 0;
}
