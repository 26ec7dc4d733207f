// lsof: every open descriptor of every process, as pid, executable and target.
#include "framework/applet.h"
#include "support/core.h"
#include "support/strings.h"
#include "support/sysinfo.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int applet_lsof(int, char **)
{
    pid_t self = getpid();
    proc_scan_record *sp = nullptr;
    while ((sp = proc_scan_next(sp, scan_pid | scan_exe))) {
        if (pid_t(sp->pid) == self)
            continue;
        char dir_path[sizeof("/proc//fd/") + 12];
        snprintf(dir_path, sizeof(dir_path), "/proc/%u/fd/", sp->pid);
        DIR *dir = opendir(dir_path);
        if (!dir)
            continue;
        // An executable that cannot be read leaves its field empty; the descriptors still count.
        const char *exe = sp->exe ? sp->exe : "";
        while (struct dirent *entry = readdir(dir)) {
            if (entry->d_type != DT_LNK)
                continue;
            char *path = join_path(dir_path, entry->d_name);
            char *target = readlink_alloc(path);
            free(path);
            if (!target)
                continue;
            // Paths are names other users chose: they never drive the terminal.
            std::string shown_exe = terminal_safe_for(exe, stdout);
            printf("%d\t%s\t%s\n", int(sp->pid), shown_exe.c_str(), terminal_safe_for(target, stdout));
            free(target);
        }
        closedir(dir);
    }
    return 0;
}
