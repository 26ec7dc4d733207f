// cat's copier, shared with the pagers when their output is not a terminal.
#pragma once

// names: NULL-terminated; an empty list stands for "-". Writes descriptor 1 directly,
// so callers flush their own standard output first. Returns 1 when any name failed.
int cat_files_to_stdout(char **names);
