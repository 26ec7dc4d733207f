// Runs one decoder over the input through a memory file, output to /dev/null; a fatal error
// returns here and frees what the decoder left behind applet_state_ptr.
#pragma once
#include "archive/codec.h"
#include "framework/applet.h"
#include "support/diagnostics.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <csetjmp>
#include <cstdlib>

inline void run_codec_harness(const uint8_t *data, size_t size, codec_fn decode, codec_aux *aux)
{
    static int sink = open("/dev/null", O_WRONLY);
    current_applet = "fuzz";
    log_targets = 0;
    exit_delay = -1;
    int fd = memfd_create("fuzz", 0);
    if (fd < 0)
        return;
    if (size && write(fd, data, size) != ssize_t(size))
        abort();
    lseek(fd, 0, SEEK_SET);
    if (setjmp(fatal_jump_buffer) == 0)
        decode(aux, fd, sink);
    free(applet_state_ptr);
    applet_state_ptr = nullptr;
    close(fd);
}
