// The tar header reader: long-name records, pax records, numbers and checksums.
#include "archive/tar.h"
#include "archive_harness.h"

static void with_filter(archive_handle *h)
{
    // Exercises the passed list and the leading-component filter too.
    list_append(&h->reject, const_cast<char *>("x*"));
    h->filter = archive_accept_reject;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    run_archive_harness(data, size, tar_read_member_header, with_filter);
    return 0;
}
