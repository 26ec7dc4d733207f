// less's line assembler on its own, for the fuzz target.
#pragma once
#include <cstddef>
#include <cstdio>

// data placed into display lines of width columns, handed over in pieces of at most piece
// bytes; the input as held (what the log file gets) is written to out. The number of display
// lines, or -1 when one is wider than width.
int less_assemble_lines(const unsigned char *data, size_t size, int width, size_t piece, FILE *out);
