// The sed script compiler on its own, for tests that feed it outside text.
#pragma once
#include <cstdio>

// Starts a fresh script, with extended regular expressions when asked; w files are opened
// through open_write (the applet: truncating).
void sed_begin_script(bool extended, FILE *(*open_write)(const char *name));
// Script text as -e gives it: split into lines at newlines after an even number of backslashes.
void sed_add_script_text(const char *text);
// One script line.
void sed_add_command(const char *line);
// The empty line that completes a continued command.
void sed_finish_script();
// Frees everything the script made; safe after a fatal error left it half built.
void sed_release_script();
