// free: memory and swap totals from sysinfo.
#include "framework/applet.h"

#include <sys/sysinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

// Takes one sysinfo snapshot, scales its figures to the unit picked by the first argument (KiB
// when there is none) and derives the used amounts as total minus free.
int applet_free(int, char **argv)
{
    unsigned shift = 10;
    if (argv[1] && argv[1][0] == '-') {
        static const char *const units[] = {"-b", "-k", "-m", "-g"};
        static const unsigned shifts[] = {0, 10, 20, 30};
        bool known = false;
        for (unsigned i = 0; i < 4; i++)
            if (strcmp(argv[1], units[i]) == 0) {
                shift = shifts[i];
                known = true;
            }
        if (!known)
            show_applet_usage_and_exit();
    }
    struct sysinfo info;
    sysinfo(&info);
    // A unit of 0 is read as one byte, since multiplying by it would turn every figure into 0.
    uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    // Widening comes before the multiplication, so a 32-bit unsigned long does not overflow:
    // 262144 units of 4096 bytes, shifted by 10, give 1048576.
    auto scaled = [&](unsigned long value) -> unsigned long long { return (uint64_t(value) * unit) >> shift; };
    unsigned long long total = scaled(info.totalram), free_mem = scaled(info.freeram);
    unsigned long long buffers = scaled(info.bufferram);
    unsigned long long swap = scaled(info.totalswap), swap_free = scaled(info.freeswap);
    printf("     %13s%13s%13s%13s%13s\n", "total", "used", "free", "shared", "buffers");
    printf("Mem: %13llu%13llu%13llu%13llu%13llu\n", total, total - free_mem, free_mem,
           scaled(info.sharedram), buffers);
    // Buffers move from used to free here: total 1000, free 200 and buffers 50 give 750 and 250.
    printf("-/+ buffers:      %13llu%13llu\n", total - free_mem - buffers, free_mem + buffers);
    printf("Swap:%13llu%13llu%13llu\n", swap, swap - swap_free, swap_free);
    return 0;
}
