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

// The input as a rewound memory file, with fatal errors turned into long jumps; -1 on failure.
inline int fuzz_input_fd(const uint8_t *data, size_t size)
{
    current_applet = "fuzz";
    log_targets = 0;
    exit_delay = -1;
    int fd = memfd_create("fuzz", 0);
    if (fd < 0)
        return -1;
    if (size && write(fd, data, size) != ssize_t(size))
        abort();
    lseek(fd, 0, SEEK_SET);
    return fd;
}

inline void run_codec_harness(const uint8_t *data, size_t size, codec_fn decode, codec_aux *aux)
{
    static int sink = open("/dev/null", O_WRONLY);
    int fd = fuzz_input_fd(data, size);
    if (fd < 0)
        return;
    if (setjmp(fatal_jump_buffer) == 0)
        decode(aux, fd, sink);
    free(applet_state_ptr);
    applet_state_ptr = nullptr;
    close(fd);
}
