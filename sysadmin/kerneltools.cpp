// dmesg, readprofile and setarch (linux32, linux64): the kernel log buffer, the kernel profiling
// buffer against a symbol map, and the execution personality.
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/process.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <sys/klog.h>
#include <sys/personality.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Three commands that work with the running kernel: one prints its message log without the level
// marks, one sets profiling counters against the symbols of a map file, and one starts a program
// under another execution personality. They share no data and hold their state in local variables,
// apart from the applet name that setarch may replace. The profile reader depends most on order:
// it fixes the byte order, then takes the step size, finds the start of the text in the map, and
// only then adds up counters symbol by symbol.
enum : uint32_t { dmesg_clear = 0x1, dmesg_size = 0x2, dmesg_level = 0x4 };

enum : uint32_t {
    // The bits follow the letters of "M:m:p:nabsirv" from left to right, so M is 0x1 and v is
    // 0x200.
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
    // At most three digits are passed, so "<12>" gives 4, while "<1234>" stops on the 4, finds no
    // '>' and gives 0. Such text stays in the message.
    while (q < end && q - p <= 3 && isdigit(uint8_t(*q)))
        q++;
    if (q == p + 1 || q == end || *q != '>')
        return 0;
    return size_t(q + 1 - p);
}

} // namespace

// Setting the console level with -n is a job of its own and prints nothing. Otherwise the log is
// read in one call and copied out with its prefixes removed.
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
    // The size is held between 16 KB and 16 MB, whether it came from -s or from the kernel: -s 100
    // still reads up to 16384 bytes.
    if (size < 16384)
        size = 16384;
    if (size > 16 * 1024 * 1024)
        size = 16 * 1024 * 1024;
    std::vector<char> buffer(static_cast<size_t>(size));
    // Clearing with -c is part of the read itself, so no message can slip in between the two and
    // be lost.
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
        // Prefixes are looked for only at the start of a line, so "<3>" inside a message survives.
        // The continue tests p against end again, since a prefix may be the last thing in the
        // buffer.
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

// Charges each counter in the profile to the symbol whose addresses it covers, and prints ticks
// and ticks per byte of text. The map must be sorted by address, because a symbol's end is taken
// from the next line.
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
        // The kernel tells the two requests apart by length: a whole word sets the multiplier, a
        // single byte just resets the counters. -M wins if both are given.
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
    // Word 0 is the step size and the counters follow it, so at least one word must be there.
    if (words < 1)
        fatal_error("%s: too short", profile_path);
    std::vector<uint32_t> profile(words);
    memcpy(profile.data(), data, words * sizeof(uint32_t));
    free(data);
    if (!(opts & profile_native)) {
        // Counts are mostly small, so in the right order their low halves are the ones in use. A 5
        // read the wrong way round is 0x05000000, which adds to above and not to low_set. Word 0
        // is left out, being no counter.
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
        // An _stext at address 0 is not accepted, as every index below is measured from it.
        if (strcmp(name, "_stext") == 0 && address) {
            text_start = address;
            found = true;
            break;
        }
    }
    if (!found)
        fatal_error("can't find \"_stext\" in %s", map_file);

    size_t counters = words - 1;
    unsigned long long total = 0, previous_address = text_start;
    std::string previous_name = "_stext";
    unsigned long long last_address = text_start;
    bool any_summed = false;
    auto counter = [&](size_t index) -> uint32_t {
        // Reached when a symbol lies beyond the profiled text, a sign that the map belongs to
        // another kernel.
        if (index >= counters)
            fatal_error("profile address out of range. Wrong map file?");
        return profile[index + 1];
    };
    // One symbol runs from its address to the next symbol's.
    auto report_symbol = [&](unsigned long long next_address) {
        // With step 16 and text from 0x1000, a symbol from 0x1010 to 0x1040 gets counters 1, 2 and
        // 3. One that begins and ends within the same step gets none.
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
            // size can't be 0 here, so two names for one address cause no division by zero. The
            // last column is ticks per byte: 50 ticks in 200 bytes print as 0.2500.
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
    while (fgets(line, sizeof line, map)) {
        line_number++;
        if (sscanf(line, "%llx %1s %127s", &address, type, name) != 3)
            fatal_error("%s(%i): wrong map line", map_file, line_number);
        // Absolute and unknown symbols are passed over until some symbol has ticks; after that
        // they end the scan like other non-text types.
        if ((type[0] == '?' || type[0] == 'A') && !any_summed)
            continue;
        // Set before the type test, so the total's load is spread over the text up to the symbol
        // that ends the scan.
        last_address = address;
        if (!strchr("TtWw", type[0]))
            break;
        report_symbol(address);
        previous_address = address;
        previous_name = name;
    }
    fclose(map);
    // The kernel gathers samples from outside its text in the last counter, so it belongs to no
    // symbol.
    printf("%6i %s\n", int(profile[words - 1]), "*unknown*");
    double load = last_address > text_start ? double(total) / double(last_address - text_start) : 0.0;
    if (opts & profile_verbose)
        printf("%016x %-40s %6i %8.4f\n", 0, "total", int(total), load);
    else
        printf("%6i %-40s %8.4f\n", int(total), "total", load);
    return 0;
}

// Called as linux32 or linux64 it takes the personality from its own name; called as setarch it
// takes it from the first argument and moves argv on, so argv[1] is the program in both cases.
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
    // The length is tested first, so that name[5] exists. For linux64 it is '6', for linux32 '3'.
    if (name.size() < 6 || (name[5] != '6' && name[5] != '3') || !argv[1])
        show_applet_usage_and_exit();
    unsigned long persona = name[5] == '6' ? PER_LINUX : PER_LINUX32;
    // current_applet outlives the local string, so it gets a copy, which is never freed.
    if (name != own_name)
        current_applet = strdup(name.c_str());
    // The personality is kept across exec, so it must be set first for the new program to start
    // under it.
    if (personality(persona) < 0)
        fatal_error_with_errno("personality");
    exec_or_die(argv + 1);
}
