/*
 * Stores per-applet globals and prints usage, when a writer is installed, before exiting fatally.
 */
#include "support/running.h"
#include "support/diagnostics.h"

const char *current_applet = "korvane";
int *cached_errno_location;
void (*applet_usage_writer)();

void show_applet_usage_and_exit()
{
    if (applet_usage_writer)
        applet_usage_writer();
    fatal_exit();
}
