#include "processes/top.h"

#include <gtest/gtest.h>

#include <array>

namespace {

// What the kernel writes today: MemAvailable between MemFree and Buffers, Shmem instead of MemShared.
const char current_meminfo[] =
    "MemTotal:       24680656 kB\nMemFree:        11152172 kB\nMemAvailable:   20000000 kB\n"
    "Buffers:          875832 kB\nCached:         10122060 kB\nSwapCached:            0 kB\n"
    "Shmem:              1234 kB\n";

void expect_memory(const top_memory &m, const std::array<unsigned long, 5> &want)
{
    EXPECT_EQ((std::array<unsigned long, 5>{m.total, m.free, m.shared, m.buffers, m.cached}), want);
}

TEST(TopMeminfo, KeysInAnyOrder)
{
    expect_memory(top_parse_meminfo(current_meminfo), {24680656, 11152172, 0, 875832, 10122060});
    expect_memory(top_parse_meminfo("Cached: 7 kB\nMemShared: 3 kB\nBuffers: 5 kB\nMemFree: 2 kB\nMemTotal: 9 kB\n"),
                  {9, 2, 3, 5, 7});
    // SwapCached is not Cached.
    expect_memory(top_parse_meminfo("MemTotal: 9 kB\nSwapCached: 4 kB\n"), {9, 0, 0, 0, 0});
}

TEST(TopMeminfo, OldMemLineInBytes)
{
    expect_memory(top_parse_meminfo("        total:    used:    free:  shared: buffers:  cached:\n"
                                    "Mem:  1048576 524288 524288 2048 10240 102400\nSwap: 0 0 0\n"),
                  {1024, 512, 2, 10, 100});
    expect_memory(top_parse_meminfo("nothing here\n"), {0, 0, 0, 0, 0});
}

TEST(TopScale, MemoryShare)
{
    top_scale s = top_memory_scale(1000000);
    EXPECT_EQ(top_scaled(500000, s), 50u);
    EXPECT_EQ(top_scaled(1000000, s), 100u);
    EXPECT_EQ(top_scaled(4999, s), 0u);
    // No division by a total of 0: every share is 0.
    s = top_memory_scale(0);
    EXPECT_EQ(top_scaled(123456, s), 0u);
}

struct cpu_case {
    uint64_t tick_delta, busy, total, processes;
    unsigned expected;
};

TEST(TopScale, CpuShareOfAllCpuTime)
{
    const cpu_case cases[] = {
        {100, 100, 500, 100, 20},       // one CPU, 5 s, a process busy for one of them
        {500, 500, 500, 500, 100},      // the only busy process on one CPU
        {6000, 45000, 90000, 45000, 7},  // 15 CPUs over 60 s: one CPU's worth is 1/15
        {90000, 90000, 90000, 90000, 100},
        {70000, 70000, 140000, 70000, 50},  // deltas above 65536
        {0, 300, 1000, 300, 0},
        {10, 0, 1000, 10, 0},  // no busy ticks counted: a scale of 1, nothing to share
    };
    for (const cpu_case &c : cases)
        EXPECT_EQ(top_scaled(c.tick_delta, top_cpu_scale(c.busy, c.total, c.processes)), c.expected)
            << c.tick_delta << " of " << c.total;
}

}  // namespace
