// iostat: CPU use and block-device traffic over intervals.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/strings.h"
#include "support/sysinfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Samples the kernel's CPU and disk counters at each interval and prints the change since the
// sample before. Two slots alternate between current and previous, for the CPU samples as well as
// for each device. The slot not yet filled holds zeros, so the first report covers the time since
// boot. The CPU sample has to be read before the device report even when only devices are shown,
// because it supplies the length of the interval.
enum : uint32_t {
    opt_cpu = 0x1,
    opt_devices = 0x2,
    opt_time = 0x4,
    opt_skip_idle = 0x8,
    opt_kilobytes = 0x10,
    opt_megabytes = 0x20,
};

struct cpu_sample {
    uint64_t ticks[9];  // user nice system idle iowait irq softirq steal guest
    uint64_t total;     // without guest, which user already holds
    uint64_t uptime;    // in clock ticks
};

// The kernel counts completed requests in its unsigned long: 64 bits wide on a 64-bit kernel,
// also under a 32-bit build.
struct device_record {
    // Twelve characters and the terminator, matching the %12s that reads the name.
    char name[13];
    // Index 0 or 1 is the sample slot, the same one that selects the CPU sample.
    uint64_t sectors_read[2];
    uint64_t sectors_written[2];
    uint64_t reads[2];
    uint64_t writes[2];
};

struct iostat_state {
    bool all_devices;
    unsigned cpus;
    unsigned long tick_rate;
    list_node *wanted;
    std::vector<device_record> devices;
    const char *unit;
    unsigned divisor;
    cpu_sample cpu[2];
};

// Fills one slot. The uptime part is set only with more than one CPU, the one case in which
// device_report uses it.
void read_cpu_sample(iostat_state *st, cpu_sample *sample)
{
    FILE *stat = open_stream_read_or_die("/proc/stat");
    char *line;
    // The space in "cpu " selects the summary line and passes over cpu0, cpu1 and so on. The loop
    // frees the lines it rejects and leaves the match to be freed below.
    while ((line = read_line_alloc(stat)) && strncmp(line, "cpu ", 4) != 0)
        free(line);
    // Cleared first because a kernel that reports fewer columns leaves the later ones unwritten.
    memset(sample->ticks, 0, sizeof(sample->ticks));
    if (line) {
        uint64_t *t = sample->ticks;
        sscanf(line + 4, "%llu %llu %llu %llu %llu %llu %llu %llu %llu", (unsigned long long *)&t[0],
               (unsigned long long *)&t[1], (unsigned long long *)&t[2], (unsigned long long *)&t[3],
               (unsigned long long *)&t[4], (unsigned long long *)&t[5], (unsigned long long *)&t[6],
               (unsigned long long *)&t[7], (unsigned long long *)&t[8]);
        free(line);
    }
    fclose(stat);
    sample->total = 0;
    for (int i = 0; i < 8; i++)
        sample->total += sample->ticks[i];
    if (st->cpus > 1) {
        FILE *uptime = open_stream_read_or_die("/proc/uptime");
        unsigned long seconds, hundredths;
        if (fscanf(uptime, "%lu.%lu", &seconds, &hundredths) != 2)
            fatal_error("can't read '%s'", "/proc/uptime");
        fclose(uptime);
        // At 100 ticks a second, an uptime of 12.34 becomes 1200 + 34 = 1234 ticks.
        sample->uptime = uint64_t(seconds) * st->tick_rate + uint64_t(hundredths) * st->tick_rate / 100;
    }
}

// Gives a percentage when counter and interval are both CPU ticks. For device counters the same
// factor gives a rate per second at 100 ticks a second: 50 transfers in 200 ticks are 25.
double percent_of(uint64_t now, uint64_t before, uint64_t interval)
{
    return double(now - before) / double(interval) * 100;
}

void cpu_report(const cpu_sample *now, const cpu_sample *before)
{
    // Two samples taken within the same tick have no difference; an interval of 1 avoids dividing
    // by zero.
    uint64_t itv = now->total - before->total;
    if (!itv)
        itv = 1;
    auto share = [&](int i) { return percent_of(now->ticks[i], before->ticks[i], itv); };
    puts("avg-cpu:  %user   %nice %system %iowait  %steal   %idle");
    // The system column also takes in irq and softirq time. Guest time is not printed, as the user
    // column contains it.
    printf("        %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f\n", share(0), share(1), share(2) + share(5) + share(6),
           share(4), share(7), share(3));
}

// Matches sda1 but not sda. The tests run left to right, so a shorter name fails at its terminator
// before anything behind it is read.
bool is_first_disk_partition(const char *name)
{
    return name[0] == 's' && name[1] == 'd' && name[2] == 'a' && name[3] >= '0' && name[3] <= '9';
}

// A new device starts with zeros in both slots, so its first report counts from zero. The pointer
// is good only until the next insertion, which may move the vector's contents.
device_record *find_device(iostat_state *st, const char *name)
{
    for (device_record &device : st->devices)
        if (strcmp(device.name, name) == 0)
            return &device;
    device_record fresh = {};
    strcpy(fresh.name, name);
    st->devices.push_back(fresh);
    return &st->devices.back();
}

void device_report(iostat_state *st, uint32_t flags, int slot)
{
    // The tick total sums all CPUs and grows about four times as fast as the clock on four of
    // them, so with several CPUs the uptime difference is used instead.
    uint64_t itv = st->cpu[slot].total - st->cpu[!slot].total;
    if (st->cpus > 1)
        itv = st->cpu[slot].uptime - st->cpu[!slot].uptime;
    if (!itv)
        itv = 1;
    printf("Device:%15s%6s%s/s%6s%s/s%6s%s%6s%s\n", "tps", st->unit, "_read", st->unit, "_wrtn", st->unit, "_read",
           st->unit, "_wrtn");
    FILE *stats = open_stream_read_or_die("/proc/diskstats");
    char *line;
    while ((line = read_line_alloc(stats))) {
        char name[13];
        if (sscanf(line, "%*s %*s %12s", name) != 1) {
            free(line);
            continue;
        }
        // Names given by the user decide alone; the partition filter applies only when there are
        // none.
        bool listed = st->wanted ? list_find_string(st->wanted, name) != nullptr : !is_first_disk_partition(name);
        if (!listed) {
            free(line);
            continue;
        }
        unsigned long long reads = 0, writes = 0;
        unsigned long long merged = 0, sectors_read = 0, read_time = 0, sectors_written = 0;
        int got = sscanf(line, "%*s %*s %*s %llu %llu %llu %llu %llu %*s %llu", &reads, &merged, &sectors_read,
                         &read_time, &writes, &sectors_written);
        free(line);
        if (got == 4) {
            // A partition line of old kernels: reads, sectors read, writes, sectors written.
            sectors_written = read_time;
            // Each value moves on before its variable is reused. The numbers 10 80 5 40 end as 10
            // reads, 80 sectors read, 5 writes and 40 sectors written.
            writes = sectors_read;
            sectors_read = merged;
        } else if (got < 6) {
            continue;
        }
        device_record *device = find_device(st, name);
        // Stored even if the line is not shown, so that the next report has the right values to
        // subtract.
        device->reads[slot] = reads;
        device->writes[slot] = writes;
        device->sectors_read[slot] = sectors_read;
        device->sectors_written[slot] = sectors_written;
        int old = !slot;
        bool shown = true;
        // Without named devices or ALL, a device that has never completed a request is left out.
        if (!st->wanted && !st->all_devices && !reads && !writes)
            shown = false;
        // On the first report the old slot is zero, so this hides only devices with no requests at
        // all.
        if ((flags & opt_skip_idle) && reads == device->reads[old] && writes == device->writes[old])
            shown = false;
        if (shown) {
            double transfers = percent_of(reads + writes, device->reads[old] + device->writes[old], itv);
            printf("%-13s %8.2f %12.2f %12.2f %10llu %10llu\n", device->name, transfers,
                   percent_of(sectors_read, device->sectors_read[old], itv) / st->divisor,
                   percent_of(sectors_written, device->sectors_written[old], itv) / st->divisor,
                   (unsigned long long)((sectors_read - device->sectors_read[old]) / st->divisor),
                   (unsigned long long)((sectors_written - device->sectors_written[old]) / st->divisor));
        }
    }
    fclose(stats);
}

void print_local_time(const char *format, time_t now)
{
    struct tm local;
    localtime_r(&now, &local);
    char text[64];
    strftime(text, sizeof(text), format, &local);
    fputs(text, stdout);
}

}  // namespace

int applet_iostat(int, char **argv)
{
    iostat_state st = {};
    st.cpus = count_cpus();
    if (!st.cpus)
        st.cpus = 1;
    st.tick_rate = (unsigned long)sysconf(_SC_CLK_TCK);
    st.unit = "Blk";
    st.divisor = 1;
    option_rules = "k--m:m--k";
    // The letters stand in the order of the opt_ bits, so changing one means changing the other.
    uint32_t flags = parse_options(argv, "cdtzkm");
    if (flags & opt_kilobytes) {
        st.unit = " kB";
        // The counters are in sectors of 512 bytes: 4096 sectors divided by 2 are 2048 kB, and
        // divided by 2048 they are 2 MB. The unit texts are all three characters wide to keep the
        // heading aligned.
        st.divisor = 2;
    } else if (flags & opt_megabytes) {
        st.unit = " MB";
        st.divisor = 2048;
    }
    if (!(flags & (opt_cpu | opt_devices)))
        flags |= opt_cpu | opt_devices;

    char **operand = argv + optind;
    // Device names end at the first operand that begins with a digit, which is taken as the
    // interval.
    for (; *operand && !(**operand >= '0' && **operand <= '9'); operand++) {
        char *name = *operand;
        if (strncmp(name, "/dev/", 5) == 0)
            name += 5;
        if (strcmp(name, "ALL") == 0)
            st.all_devices = true;
        else if (!list_find_string(st.wanted, name))
            list_append(&st.wanted, name);
    }
    int interval = -1, count = -1;
    if (*operand) {
        interval = parse_nonneg_int(*operand++);
        if (*operand)
            count = parse_nonneg_int(*operand++);
    }
    // Without a positive interval there is one report, even if a count was given, so sleep never
    // gets a negative value. An interval alone leaves count at -1 and the loop runs until it is
    // stopped.
    if (interval <= 0)
        count = 1;

    struct utsname host;
    uname(&host);
    printf("%s %s (%s) \t", host.sysname, host.release, host.nodename);
    print_local_time("%x", time(nullptr));
    printf(" \t_%s_\t(%u CPU)\n\n", host.machine, st.cpus);

    int slot = 0;
    for (;;) {
        time_t now = time(nullptr);
        read_cpu_sample(&st, &st.cpu[slot]);
        if (flags & opt_time) {
            print_local_time("%x %X", now);
            putchar('\n');
        }
        if (flags & opt_cpu) {
            cpu_report(&st.cpu[slot], &st.cpu[!slot]);
            if (flags & opt_devices)
                putchar('\n');
        }
        if (flags & opt_devices)
            device_report(&st, flags, slot);
        putchar('\n');
        // The count is tested before the sleep, so "2 3" prints three reports with two pauses and
        // ends right after the last.
        if (count > 0 && --count == 0)
            break;
        // Output to a pipe or file is buffered, and without the flush a report could stay unseen
        // through the sleep.
        fflush(stdout);
        sleep(unsigned(interval));
        slot = !slot;
    }
    list_free_all(st.wanted, nullptr);
    return 0;
}
