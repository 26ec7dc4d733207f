// The patch applier, callable without the command line (the fuzz target uses it).
#pragma once
#include <cstddef>
#include <cstdint>

// Applies the patch text in the current directory; the option bits are patch's own
// (R u p i N E). Returns the exit value: 1 when a hunk or file failed.
int patch_text(const char *text, size_t size, int strip, uint32_t opts, const char *file_operand);
