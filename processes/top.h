// top's arithmetic, on its own so that it can be tested without a process table.
#pragma once
#include <cstdint>

// Fixed-point factor: percent = (value * scale + half) >> shift.
struct top_scale {
    uint64_t scale;
    int shift;
};

struct top_memory {
    unsigned long total, free, shared, buffers, cached;  // KiB
};

// Keys in any order; the old single "Mem:" line (bytes) when there is no MemTotal.
top_memory top_parse_meminfo(const char *text);
// A total of 0 gives the scale 0: every share is 0.
top_scale top_memory_scale(uint64_t total_kib);
// Deltas over one refresh: busy and total of the aggregate CPU line, and the sum of the
// processes' tick deltas.
top_scale top_cpu_scale(uint64_t busy_delta, uint64_t total_delta, uint64_t process_total);
unsigned top_scaled(uint64_t value, top_scale s);
