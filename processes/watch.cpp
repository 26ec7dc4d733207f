// watch: run a command again and again under a title line.
#include "framework/applet.h"
#include "support/core.h"
#include "support/options.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// Joins the operands into one shell command, then loops without end: clear the screen, print the
// title, run the command to its end, sleep. The padded title is kept between rounds and rebuilt
// when the terminal width changes; the time goes into a copy.
int applet_watch(int, char **argv)
{
    enum : uint32_t { opt_differences = 0x1, opt_no_title = 0x2 };
    int interval = 2;
    option_rules = "-1:n+";
    uint32_t flags = parse_options(argv, "+dtn:", &interval);
    std::string command;
    for (char **operand = argv + optind; *operand; operand++) {
        if (!command.empty())
            command += ' ';
        command += *operand;
    }

    unsigned width = 0;
    std::string title;
    for (;;) {
        fputs("\033[H\033[J", stdout);
        if (!(flags & opt_no_title)) {
            unsigned columns;
            get_terminal_size(2, &columns, nullptr);
            if (columns != width || title.empty()) {
                width = columns;
                char *text = asprintf_or_die("Every %us: %-*s", unsigned(interval), int(width), command.c_str());
                title = text;
                free(text);
            }
            std::string line = title;
            if (width > 20) {
                time_t now = time(nullptr);
                struct tm local;
                localtime_r(&now, &local);
                char stamp[32];
                strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
                if (line.size() < width - 1)
                    line.resize(width - 1, ' ');
                // The 19-character stamp overwrites the tail, cutting a long command: at width 80
                // it fills offsets 60 to 78, and the last column stays free.
                line.replace(width - 20, std::string::npos, stamp);
                line.resize(width - 1, ' ');
            }
            printf("%s\n\n", line.c_str());
        }
        // The command writes to the terminal itself, so a title still buffered here would come out
        // after its output.
        fflush(nullptr);
        int status = system(command.c_str());
        (void)status;  // a failed run shows as its own output; the next round tries again
        // The pause starts when the command ends: a 3-second command at the default interval
        // starts every 5 seconds.
        sleep(unsigned(interval));
    }
}
