// The module tools' pieces that read outside input, for the fuzz target.
#pragma once
#include <cstdint>

// Prints the tags of the mask (bit 0 filename ... bit 7 depends, bit 8 field) found in the file;
// false when it could not be read.
bool show_module_info(const char *path, const char *release, uint32_t tags, const char *field, char end);
// Last component, '-' as '_', cut at the first '.', at most 255 bytes.
void module_name_from_path(const char *path, char out[256]);
