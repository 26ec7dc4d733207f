// fbset's mode database reader, on its own so that it can be fuzzed without a framebuffer.
#pragma once
#include "support/cfgfile.h"

#include <linux/fb.h>

// The name stands in text enclosed in double quotes, or as a word of its own.
bool fbset_mode_names(const char *text, const char *name);
// Reads the first mode of that name into var; false when there is none or it has no endmode.
bool fbset_read_mode(cfgfile_state *db, const char *name, fb_var_screeninfo *var);
