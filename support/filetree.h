// File tree helpers shared by the file tools.
#pragma once
#include <sys/types.h>

// chmod-style mode text, octal or symbolic ("u+x,g-w", "a=rX", "o=u"), applied to *mode.
// Returns 1 with *mode updated, 0 on a syntax error (*mode unchanged).
int parse_mode_spec(const char *text, mode_t *mode);
