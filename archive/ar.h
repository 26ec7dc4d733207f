// The ar reader and header writer, shared with the fuzz target.
#pragma once
#include "archive/archive.h"

#include <cstdint>

// One member, or the end (1); symbol tables are skipped.
int ar_read_member_header(archive_handle *handle);
// The magic, then every member.
void ar_process_archive(archive_handle *handle);
void ar_write_member_header(archive_handle *handle, const char *name, uint32_t mtime, uint32_t uid, uint32_t gid,
                            uint32_t mode, uint64_t size);
