// dmesg, hwclock, rtcwake, rdate, readprofile and setarch (linux32, linux64): the kernel log
// buffer, the real-time clock, network time, the kernel profiling buffer against a symbol map,
// and the execution personality.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/netaddr.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/process.h"
#include "support/sysinfo.h"
#include "support/wrappers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/personality.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// In this and the enums below, a bit's place follows the letter's place in the applet's option
// string: "cs:n:" makes c 0x1, s 0x2 and n 0x4. Adding a letter in the middle shifts those after
// it.
enum : uint32_t { dmesg_clear = 0x1, dmesg_size = 0x2, dmesg_level = 0x4 };

enum : uint32_t {
    hwclock_local = 0x1,
    hwclock_utc = 0x2,
    hwclock_show = 0x4,
    hwclock_hctosys = 0x8,
    hwclock_systohc = 0x10,
    hwclock_systz = 0x20,
    hwclock_file = 0x40,
};

enum : uint32_t {
    rtcwake_auto = 0x1,
    rtcwake_local = 0x2,
    rtcwake_utc = 0x4,
    rtcwake_device = 0x8,
    rtcwake_mode = 0x10,
    rtcwake_seconds = 0x20,
    rtcwake_time = 0x40,
};

enum : uint32_t { rdate_set_only = 0x1, rdate_print_only = 0x2 };

enum : uint32_t {
    profile_multiplier = 0x1,
    profile_map = 0x2,
    profile_file = 0x4,
    profile_native = 0x8,
    profile_all = 0x10,
    profile_bins = 0x20,
    profile_steps = 0x40,
    profile_step_only = 0x80,
    profile_reset = 0x100,
    profile_verbose = 0x200,
};

// The length of a level prefix at p: '<', one to three digits, '>' (0 when there is none).
size_t level_prefix_length(const char *p, const char *end)
{
    if (p == end || *p != '<')
        return 0;
    const char *q = p + 1;
    // q - p <= 3 allows three digits. "<12>" stops at the '>' and gives 4; "<1234>" stops at its
    // fourth digit and gives 0, so that text is kept.
    while (q < end && q - p <= 3 && isdigit(uint8_t(*q)))
        q++;
    if (q == p + 1 || q == end || *q != '>')
        return 0;
    return size_t(q + 1 - p);
}

// glibc refuses a time and a zone in one settimeofday call: the zone goes first, so that the
// kernel's one-time warp of a local-time clock is overwritten by the time that follows.
void set_time_and_zone(const struct timeval *tv, int minutes_west)
{
    struct timezone tz{};
    tz.tz_minuteswest = minutes_west;
    tz.tz_dsttime = 0;
    if (settimeofday(nullptr, &tz) < 0 || settimeofday(tv, nullptr) < 0)
        fatal_error_with_errno("settimeofday");
}

void rtc_time_from_tm(struct rtc_time *rt, const struct tm *tm)
{
    memset(rt, 0, sizeof(*rt));
    rt->tm_sec = tm->tm_sec;
    rt->tm_min = tm->tm_min;
    rt->tm_hour = tm->tm_hour;
    rt->tm_mday = tm->tm_mday;
    rt->tm_mon = tm->tm_mon;
    rt->tm_year = tm->tm_year;
    rt->tm_wday = tm->tm_wday;
    rt->tm_yday = tm->tm_yday;
    rt->tm_isdst = tm->tm_isdst;
}

// Times as wide as time_t: a 64-bit build wakes after 2038 too.
long long parse_time_number(const char *text)
{
    char *end;
    long long v = strict_strtoll(text, &end, 10);
    // Where time_t is 32 bits, 2147483648 would turn negative; it is refused instead.
    if (errno || v != (long long)(time_t)v)
        fatal_error("invalid number '%s'", text);
    return v;
}

void rdate_timeout(int)
{
    // Only async-signal-safe calls here.
    static const char tail[] = ": timeout connecting to time server\n";
    if (current_applet)
        write_all(2, current_applet, strlen(current_applet));
    write_all(2, tail, sizeof(tail) - 1);
    // exit would run handlers and flush stdio, which a signal handler must not do.
    _exit(1);
}

} // namespace

// -n sets the console level and returns. Otherwise the log is copied in one call, the level
// prefixes are cut from the line starts, and the text is written in one piece.
int applet_dmesg(int, char **argv)
{
    int size = 0, level = 0;
    option_rules = "s+:n+";
    uint32_t opts = parse_options(argv, "cs:n:", &size, &level);
    if (opts & dmesg_level) {
        if (klogctl(8, nullptr, level) < 0)
            fatal_error_with_errno("klogctl");
        return 0;
    }
    if (!(opts & dmesg_size)) {
        size = klogctl(10, nullptr, 0);
        if (size < 0)
            fatal_error_with_errno("klogctl");
    }
    // Keeps the size between 16 KiB and 16 MiB, whether it came from -s or from the kernel. A
    // negative -s must be raised before the cast to size_t, where it would become huge.
    if (size < 16384)
        size = 16384;
    if (size > 16 * 1024 * 1024)
        size = 16 * 1024 * 1024;
    std::vector<char> buffer(static_cast<size_t>(size));
    // Action 4 reads and clears in one step, so -c still prints what it removes. The text is not
    // null-terminated: n marks its end.
    int n = klogctl(opts & dmesg_clear ? 4 : 3, buffer.data(), size);
    if (n < 0)
        fatal_error_with_errno("klogctl");
    if (n == 0)
        return 0;
    const char *p = buffer.data(), *end = p + n;
    std::string out;
    out.reserve(size_t(n) + 1);
    bool line_start = true;
    while (p < end) {
        if (line_start) {
            // Writers to /dev/kmsg give a facility too ("<12>"): the whole prefix goes.
            p += level_prefix_length(p, end);
            line_start = false;
            continue;
        }
        out += *p;
        line_start = *p++ == '\n';
    }
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    write_all_or_die(1, out.data(), out.size());
    return 0;
}

// -M and -r write to the kernel and stop there. Otherwise the profile is loaded, turned to native
// byte order if needed, and matched with the map: _stext fixes where the counters start, then each
// later text symbol closes the one before it.
int applet_readprofile(int, char **argv)
{
    const char *map_file = "/boot/System.map", *profile_path = "/proc/profile";
    int multiplier = 0;
    option_rules = "M+";
    uint32_t opts = parse_options(argv, "M:m:p:nabsirv", &multiplier, &map_file, &profile_path);
    if (opts & (profile_reset | profile_multiplier)) {
        int fd = open_or_die("/proc/profile", O_WRONLY);
        uint32_t word = uint32_t(multiplier);
        char zero = 0;
        // The kernel tells the two apart by size: a write as long as an int sets the multiplier,
        // and any write clears the counters. With both options -M is the one carried out.
        if (opts & profile_multiplier)
            write_all_or_die(fd, &word, sizeof word);
        else
            write_all_or_die(fd, &zero, 1);
        close(fd);
        return 0;
    }
    size_t length = 64u << 20;  // a kernel's profile holds one word per step of its text
    char *data = read_file_alloc_or_die(profile_path, &length);
    size_t words = length / sizeof(uint32_t);
    if (words < 1)
        fatal_error("%s: too short", profile_path);
    std::vector<uint32_t> profile(words);
    memcpy(profile.data(), data, words * sizeof(uint32_t));
    free(data);
    // A guess that rests on counts being small: 5 in the other byte order reads as 0x05000000,
    // which is above 0xffff with its low half empty. If more words are above than have a low half,
    // the whole array is swapped, word 0 too, so step must be read afterwards. Word 0 is left out
    // of the guess.
    if (!(opts & profile_native)) {
        size_t low_set = 0, above = 0;
        for (size_t i = 1; i < words; i++) {
            if (profile[i] & 0xffff)
                low_set++;
            if (profile[i] > 0xffff)
                above++;
        }
        if (low_set < above) {
            report_error("assuming reversed byte order, use -n to force native byte order");
            for (uint32_t &w : profile)
                w = __builtin_bswap32(w);
        }
    }
    uint32_t step = profile[0];
    if (opts & profile_step_only) {
        printf("Sampling_step: %i\n", int(step));
        return 0;
    }
    // Every counter covers step bytes of text: none would divide by zero.
    if (!step)
        fatal_error("%s: sampling step is 0", profile_path);
    FILE *map = fopen(map_file, "r");
    if (!map)
        fatal_error_with_errno("can't open '%s'", map_file);
    char line[128], name[128], type[2];
    unsigned long long address = 0, text_start = 0;
    int line_number = 0;
    bool found = false;
    while (fgets(line, sizeof line, map)) {
        line_number++;
        char mode[16];
        if (sscanf(line, "%llx %15s %127s", &address, mode, name) != 3)
            fatal_error("%s(%i): wrong map line", map_file, line_number);
        if (strcmp(name, "_stext") == 0 && address) {
            text_start = address;
            found = true;
            break;
        }
    }
    if (!found)
        fatal_error("can't find \"_stext\" in %s", map_file);

    // Word 0 is the sampling step, so there is one counter fewer than words, and the lambda
    // counter adds 1 to its index.
    size_t counters = words - 1;
    unsigned long long total = 0, previous_address = text_start;
    std::string previous_name = "_stext";
    unsigned long long last_address = text_start;
    bool any_summed = false;
    auto counter = [&](size_t index) -> uint32_t {
        if (index >= counters)
            fatal_error("profile address out of range. Wrong map file?");
        return profile[index + 1];
    };
    // One symbol runs from its address to the next symbol's.
    auto report_symbol = [&](unsigned long long next_address) {
        // With step 16 and the text at 0x1000, a symbol from 0x1020 to 0x1048 gets counters 2 and
        // 3; counter 4, which begins at 0x1040, goes to the next symbol. A symbol that starts and
        // ends within one step gets none. The map must be sorted by address, or the unsigned
        // differences wrap.
        unsigned long long from = (previous_address - text_start) / step,
                           to = (next_address - text_start) / step;
        unsigned sum = 0;
        std::vector<std::pair<unsigned long long, unsigned>> bins;
        for (unsigned long long i = from; i < to; i++) {
            uint32_t c = counter(size_t(i));
            sum += c;
            if (c || (opts & profile_all))
                bins.emplace_back(text_start + i * step, c);
        }
        if (sum)
            any_summed = true;
        total += sum;
        // Two names for one address give a size of 0; the size test below keeps it from becoming a
        // divisor. The printed load is ticks per byte.
        unsigned long long size = next_address - previous_address;
        if (opts & profile_bins) {
            if (!bins.empty() || (opts & profile_verbose)) {
                printf("%s:\n", previous_name.c_str());
                for (auto &[at, count] : bins)
                    printf("\t%llx\t%u\n", at, count);
            }
            if (sum || (opts & profile_verbose))
                printf("  total\t\t\t\t%u\n", sum);
        } else if ((sum || (opts & profile_all)) && size) {
            if (opts & profile_verbose)
                printf("%016llx %-40s %6i %8.4f\n", previous_address, previous_name.c_str(), int(sum),
                       double(sum) / double(size));
            else
                printf("%6i %-40s %8.4f\n", int(sum), previous_name.c_str(), double(sum) / double(size));
            if (opts & profile_steps)
                for (auto &[at, count] : bins)
                    printf("\t%#llx\t%s+%#llx\t%u\n", at, previous_name.c_str(), at - previous_address, count);
        }
    };
    // Goes on from the line after _stext. A symbol's end is known only from the next line, so
    // previous_address and previous_name hold the one still to be reported.
    while (fgets(line, sizeof line, map)) {
        line_number++;
        if (sscanf(line, "%llx %1s %127s", &address, type, name) != 3)
            fatal_error("%s(%i): wrong map line", map_file, line_number);
        if ((type[0] == '?' || type[0] == 'A') && !any_summed)
            continue;
        // Set before the break, so that the first non-text symbol marks the end of the range the
        // total's load is spread over.
        last_address = address;
        if (!strchr("TtWw", type[0]))
            break;
        report_symbol(address);
        previous_address = address;
        previous_name = name;
    }
    fclose(map);
    // The last counter is where the kernel puts hits outside the text, so it is printed apart from
    // the symbols.
    printf("%6i %s\n", int(profile[words - 1]), "*unknown*");
    double load = last_address > text_start ? double(total) / double(last_address - text_start) : 0.0;
    if (opts & profile_verbose)
        printf("%016x %-40s %6i %8.4f\n", 0, "total", int(total), load);
    else
        printf("%6i %-40s %8.4f\n", int(total), "total", load);
    return 0;
}

// linux64 and linux32 choose by their own name, setarch by its first argument. Shifting argv there
// makes argv + 1 the program to run in both cases.
int applet_setarch(int, char **argv)
{
    const char *own_name = current_applet;
    std::string name = own_name;
    if (name == "setarch") {
        if (!*++argv)
            show_applet_usage_and_exit();
        // The personality's name stands in for ours: only its sixth character counts.
        name = std::string("linux") + (strlen(*argv) > 5 ? *argv + 5 : "");
    }
    if (name.size() < 6 || (name[5] != '6' && name[5] != '3') || !argv[1])
        show_applet_usage_and_exit();
    unsigned long persona = name[5] == '6' ? PER_LINUX : PER_LINUX32;
    if (name != own_name)
        current_applet = strdup(name.c_str());
    // personality returns the previous value, so only a negative result is a failure. The setting
    // survives exec, which is how it reaches the program.
    if (personality(persona) < 0)
        fatal_error_with_errno("personality");
    exec_or_die(argv + 1);
}

// The rules let at most one of the four actions through, and showing the clock is what remains
// when none of the others returned.
int applet_hwclock(int, char **argv)
{
    const char *device = nullptr;
    option_rules = "r--wst:w--rst:s--wrt:t--rsw:l--u:u--l";
    long_options_list = "localtime\0\0l"
                        "utc\0\0u"
                        "show\0\0r"
                        "hctosys\0\0s"
                        "systohc\0\0w"
                        "systz\0\0t"
                        "rtc\0\1f";
    uint32_t opts = parse_options(argv, "lurswtf:", &device);
    bool utc = opts & hwclock_utc ? true : opts & hwclock_local ? false : rtc_adjtime_says_utc();
    // Sets the global timezone used below, which localtime_r alone need not do.
    tzset();
    if (opts & hwclock_hctosys) {
        int fd = rtc_open(&device, O_RDONLY);
        struct tm tm;
        rtc_read_time(&tm, fd);
        close(fd);
        struct timeval tv{};
        tv.tv_sec = rtc_time_to_epoch(&tm, utc);
        set_time_and_zone(&tv, int(timezone / 60 - 60 * daylight));
        return 0;
    }
    if (opts & hwclock_systohc) {
        int fd = rtc_open(&device, O_WRONLY);
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        time_t now = tv.tv_sec;
        struct tm tm;
        if (utc)
            gmtime_r(&now, &tm);
        else
            localtime_r(&now, &tm);
        tm.tm_isdst = 0;
        struct rtc_time rt;
        rtc_time_from_tm(&rt, &tm);
        ioctl_or_die(fd, RTC_SET_TIME, &rt, "RTC_SET_TIME");
        close(fd);
        return 0;
    }
    if (opts & hwclock_systz) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        time_t now = tv.tv_sec;
        struct tm tm;
        localtime_r(&now, &tm);
        // timezone counts seconds west of UTC: five hours west is 18000, or 300 minutes, and 240
        // while summer time is in force.
        int minutes_west = int(timezone / 60);
        if (tm.tm_isdst > 0)
            minutes_west -= 60;
        gettimeofday(&tv, nullptr);
        // Treats the system time as taken from a local-time clock as if it were UTC. Five hours
        // west, 12:00 becomes 17:00.
        if (!utc)
            tv.tv_sec += time_t(minutes_west) * 60;
        set_time_and_zone(&tv, minutes_west);
        return 0;
    }
    int fd = rtc_open(&device, O_RDONLY);
    struct tm tm;
    rtc_read_time(&tm, fd);
    close(fd);
    time_t t = rtc_time_to_epoch(&tm, utc);
    char text[32];
    ctime_r(&t, text);
    text[strcspn(text, "\n")] = 0;
    printf("%s  0.000000 seconds\n", text);
    exit_after_stdout_flush(0);
}

// Checks that the device may wake the machine, sets the alarm in the clock's own time, sleeps or
// waits, then turns the alarm off. -t wins over -s when both are given, and 0 counts as not given.
int applet_rtcwake(int, char **argv)
{
    const char *device = nullptr, *mode = "standby", *seconds_text = nullptr, *time_text = nullptr;
    long_options_list = "auto\0\0a"
                        "local\0\0l"
                        "utc\0\0u"
                        "device\0\1d"
                        "mode\0\1m"
                        "seconds\0\1s"
                        "time\0\1t";
    uint32_t opts = parse_options(argv, "alud:m:s:t:", &device, &mode, &seconds_text, &time_text);
    bool utc = opts & rtcwake_utc ? true : opts & rtcwake_local ? false : rtc_adjtime_says_utc();
    long long seconds = opts & rtcwake_seconds ? parse_time_number(seconds_text) : 0;
    long long wake_time = opts & rtcwake_time ? parse_time_number(time_text) : 0;
    if (seconds == 0 && wake_time == 0)
        fatal_error("must provide wake time");
    chdir_or_die("/dev");
    // device may be null going in; the code below relies on rtc_open having put the chosen name
    // there.
    int fd = rtc_open(&device, O_RDONLY);
    bool mode_on = strcmp(mode, "on") == 0;
    if (!mode_on) {
        const char *base = strncmp(device, "/dev/", 5) == 0 ? device + 5 : device;
        std::string path = std::string("/sys/class/rtc/") + base + "/device/power/wakeup";
        char state[16] = {};
        ssize_t n = read_file_into(path.c_str(), state, sizeof(state) - 1);
        if (n < 8 || strncmp(state, "enabled\n", 8) != 0)
            fatal_error("%s not enabled for wakeup events", base);
    }
    // Read close together with the clock, because their difference is taken as the clock's offset
    // from the system.
    time_t system_time = time(nullptr);
    struct tm clock_tm;
    rtc_read_time(&clock_tm, fd);
    time_t clock_time = rtc_time_to_epoch(&clock_tm, utc);
    time_t alarm;
    if (wake_time) {
        // With the system at 900 and the clock at 930, a wake time of 1000 becomes 1030 on the
        // clock, still 100 seconds away.
        time_t given = time_t(wake_time);
        if (given < system_time) {
            char text[32];
            ctime_r(&given, text);
            text[strcspn(text, "\n")] = 0;
            fatal_error("time doesn't go backward to %s", text);
        }
        // The clock may run ahead of or behind the system: move the alarm with it.
        alarm = given + (clock_time - system_time);
    } else {
        // The clock shows whole seconds, so part of the current one may already have gone by; the
        // extra second keeps the wait from falling short.
        alarm = clock_time + time_t(seconds) + 1;
    }
    struct tm alarm_tm;
    if (utc)
        gmtime_r(&alarm, &alarm_tm);
    else
        localtime_r(&alarm, &alarm_tm);
    alarm_tm.tm_wday = alarm_tm.tm_yday = alarm_tm.tm_isdst = -1;
    // RTC_ALM_SET takes a time of day without a date, so it serves up to 86399 seconds, one short
    // of a day. RTC_WKALM_SET carries the date and arms the alarm itself; the other needs
    // RTC_AIE_ON.
    if (alarm - clock_time > 86399) {
        struct rtc_wkalrm wake{};
        wake.enabled = 1;
        rtc_time_from_tm(&wake.time, &alarm_tm);
        ioctl_or_die(fd, RTC_WKALM_SET, &wake, "RTC_WKALM_SET");
    } else {
        struct rtc_time rt;
        rtc_time_from_tm(&rt, &alarm_tm);
        ioctl_or_die(fd, RTC_ALM_SET, &rt, "RTC_ALM_SET");
        ioctl_or_die(fd, RTC_AIE_ON, nullptr, "RTC_AIE_ON");
    }
    sync();
    char text[32];
    printf("wakeup from \"%s\" at %s", mode, ctime_r(&alarm, text));
    fflush(stdout);
    usleep(10000);
    int status = 0;
    if (!mode_on) {
        int state = open_or_die("/sys/power/state", O_WRONLY);
        // A mode the kernel refuses still turns the alarm off below.
        if (write(state, mode, strlen(mode)) < 0) {
            report_error_with_errno("/sys/power/state");
            status = 1;
        }
        close(state);
    } else {
        // Each read blocks until the clock interrupts; interrupts other than the alarm are passed
        // over.
        for (;;) {
            uint32_t data = 0;
            if (read(fd, &data, sizeof data) < 0) {
                report_error_with_errno("rtc read");
                break;
            }
            if (data & RTC_AF)
                break;
        }
    }
    ioctl_or_die(fd, RTC_AIE_OFF, nullptr, "RTC_AIE_OFF");
    close(fd);
    return status;
}

int applet_rdate(int, char **argv)
{
    option_rules = "-1";
    uint32_t opts = parse_options(argv, "sp");
    const char *host = argv[optind];
    signal(SIGALRM, rdate_timeout);
    // One limit of ten seconds for connection and read together; the handler must be in place
    // first, as SIGALRM would otherwise kill the process without this message.
    alarm(10);
    int fd = connect_tcp_or_die(host, int(port_lookup("time", "tcp", 37)));
    // The word arrives in network order. 2085978496 is 2^32 minus 2208988800, the seconds from
    // 1900 to 1970: a word of 2208988800 sums to 2^32 and wraps to 0.
    uint32_t word;
    if (read_all(fd, &word, sizeof word) != ssize_t(sizeof word))
        fatal_error("%s did not send the complete time", host);
    close(fd);
    // Once the word is in, the timeout must not end the program while it sets or prints the time.
    alarm(0);
    // Seconds since 1900 on the wire; the sum wraps to seconds since 1970.
    time_t remote = time_t(uint32_t(ntohl(word) + 2085978496u));
    if (!(opts & rdate_print_only)) {
        if (remote == time(nullptr)) {
            report_error("current time matches remote time");
        } else {
            struct timespec ts{};
            ts.tv_sec = remote;
            if (clock_settime(CLOCK_REALTIME, &ts) < 0)
                fatal_error_with_errno("can't set time of day");
        }
    }
    if (!(opts & rdate_set_only)) {
        char text[32];
        printf("%s", ctime_r(&remote, text));
    }
    exit_after_stdout_flush(0);
}
