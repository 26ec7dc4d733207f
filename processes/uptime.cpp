// uptime: the time of day, the time since boot and the load averages.
#include "framework/applet.h"

#include <sys/sysinfo.h>

#include <cstdio>
#include <ctime>

// Prints one line from two readings, the local clock and a single sysinfo call, whose seconds
// since boot and fixed-point loads are split with integer arithmetic alone.
int applet_uptime(int, char **)
{
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    struct sysinfo info;
    sysinfo(&info);
    printf(" %02u:%02u:%02u up ", unsigned(local.tm_hour), unsigned(local.tm_min), unsigned(local.tm_sec));
    unsigned long up = info.uptime;
    unsigned days = unsigned(up / 86400);
    if (days)
        printf("%u day%s, ", days, days == 1 ? "" : "s");
    // Each modulo drops what the larger unit already shows: 90061 seconds print as 1 day, then
    // 1:01.
    unsigned hours = unsigned(up / 3600 % 24), minutes = unsigned(up / 60 % 60);
    if (hours)
        printf("%2u:%02u", hours, minutes);
    else
        printf("%u min", minutes);
    auto whole = [](unsigned long load) { return unsigned(load >> SI_LOAD_SHIFT); };
    // Cuts instead of rounding: a load of 98304 leaves 32768 below the point, and 32768 * 100 >>
    // 16 is 50, shown as 1.50.
    auto hundredths = [](unsigned long load) {
        return unsigned(((load & ((1ul << SI_LOAD_SHIFT) - 1)) * 100) >> SI_LOAD_SHIFT);
    };
    printf(",  load average: %u.%02u, %u.%02u, %u.%02u\n", whole(info.loads[0]), hundredths(info.loads[0]),
           whole(info.loads[1]), hundredths(info.loads[1]), whole(info.loads[2]), hundredths(info.loads[2]));
    return 0;
}
