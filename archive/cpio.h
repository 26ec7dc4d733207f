// The cpio reader and newc writer, shared with the fuzz target.
#pragma once
#include "archive/archive.h"

// One member, or the end (1) after the data-less hard links have been made.
int cpio_read_member_header(archive_handle *handle);
// Names from standard input, the archive to standard output.
int cpio_write_newc_archive(bool nul_terminated, bool follow);
