// The dispatcher's globals and entry points.
#pragma once
#include <sys/types.h>
#include <cstdint>
#include "support/running.h"

extern uid_t startup_real_uid;

// State an applet lays over the work area, or allocates and reaches through the pointer.
alignas(16) extern char shared_work_area[4097];
extern void *applet_state_ptr;

enum privilege_mode : uint8_t { privilege_drop = 0, privilege_keep = 1, privilege_require_root = 2 };

// Generated table (framework/applets.tab).
extern const char applet_names[];
extern const uint16_t applet_info[];
extern const uint8_t applet_install_dirs[];
extern int (*const applet_entries[])(int, char **);
extern const char applet_usages[];
extern const unsigned applet_count;

int applet_index_by_name(const char *name);
const char *applet_name_at(int index);
unsigned applet_privilege_at(int index);
const char *applet_install_dir_at(int index);
const char *applet_usage_at(int index);

[[noreturn]] void start_applet(int index, char **argv);
void dispatch_or_exit(const char *name, char **argv);
// Step 4 of running an applet, on its own so that it can be tested in a child process.
void apply_privilege_mode(unsigned mode);
int korvane_main(int argc, char **argv);
