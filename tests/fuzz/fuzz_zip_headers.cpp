// unzip's walk: local headers, the central directory, data descriptors, stored and deflated
// data with their CRCs; once listing, once extracting to /dev/null.
#include "archive/unzip.h"
#include "codec_harness.h"

#include <cstring>

static void walk(const uint8_t *data, size_t size, bool list)
{
    static int sink = open("/dev/null", O_WRONLY);
    // The listing's lines would fill the run's log.
    static bool silenced = dup2(sink, 1) == 1;
    (void)silenced;
    int fd = fuzz_input_fd(data, size);
    if (fd < 0)
        return;
    static unzip_state s;
    memset(&s, 0, sizeof s);
    s.fd = fd;
    s.out_fd = sink;
    s.list = list;
    s.to_stdout = !list;
    s.quiet = 2;
    s.handle = archive_handle_new();
    if (setjmp(fatal_jump_buffer) == 0)
        unzip_process(&s);
    free(applet_state_ptr);
    applet_state_ptr = nullptr;
    free(s.name);
    free(s.handle->member);
    free(s.handle);
    close(fd);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    walk(data, size, true);
    walk(data, size, false);
    return 0;
}
