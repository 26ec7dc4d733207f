// The running applet's identity, which every message and usage text names.
#pragma once

// Its name, for messages; the dispatcher sets it before the applet starts.
extern const char *current_applet;
// Where the diagnostics read errno, when a thread other than the main one reports.
extern int *cached_errno_location;
// Writes the running applet's usage text; the dispatcher installs it, since the text is in its table.
extern void (*applet_usage_writer)();

[[noreturn]] void show_applet_usage_and_exit();
