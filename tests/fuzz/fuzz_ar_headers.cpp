// The ar reader: the magic, member headers, padding and symbol tables.
#include "archive/ar.h"
#include "archive_harness.h"

static int whole_archive(archive_handle *h)
{
    ar_process_archive(h);
    return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    run_archive_harness(data, size, whole_archive);
    return 0;
}
