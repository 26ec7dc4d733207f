// unzip's walk over an archive, shared with the fuzz target.
#pragma once
#include "archive/archive.h"

#include <cstdint>

struct unzip_state {
    int fd;      // the archive, seekable
    int out_fd;  // for to_stdout
    bool list, verbose, never_overwrite, always_overwrite, to_stdout;
    bool overwrite_all, overwrite_none;  // the A and N answers
    int quiet;
    list_node *include, *exclude;
    archive_handle *handle;  // the extraction core's state
    char *name;              // the current member's
    bool cd_found;
    uint32_t cd_offset;
    uint64_t total_usize, total_csize;
    unsigned count;
    uint8_t status;
};

// From the archive's start to its central directory.
void unzip_process(unzip_state *s);
