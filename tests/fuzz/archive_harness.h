// Runs one archive reader over the input through a memory file, listing nothing and skipping
// data; a fatal error returns here and the handle's leftovers are freed.
#pragma once
#include "archive/archive.h"
#include "codec_harness.h"
#include "framework/applet.h"
#include "support/diagnostics.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <csetjmp>
#include <cstdlib>

inline void free_handle(archive_handle *h)
{
    free(h->member->name);
    free(h->member->link_target);
    free(h->member);
    free(h->tar_long_name);
    free(h->tar_long_link);
    free(h->tar_sparse_name);
    free(h->tar_sparse_map);
    free(h->in_buf);
    list_free_all(h->passed, free);
    list_free_all(h->cpio_links_pending, free);
    list_free_all(h->cpio_links_done, free);
    list_free_all(h->accept, nullptr);
    list_free_all(h->reject, nullptr);
    free(h);
}

inline void run_archive_harness(const uint8_t *data, size_t size, int (*reader)(archive_handle *),
                                void (*prepare)(archive_handle *) = nullptr)
{
    int fd = fuzz_input_fd(data, size);
    if (fd < 0)
        return;
    archive_handle *h = archive_handle_new();
    h->src_fd = fd;
    if (prepare)
        prepare(h);
    if (setjmp(fatal_jump_buffer) == 0)
        while (reader(h) == 0) {
        }
    free_handle(h);
    close(fd);
}
