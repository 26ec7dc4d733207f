// top: memory and CPU totals, the load and the busiest processes, refreshed until a key says stop.
#include "processes/top.h"

#include "framework/applet.h"
#include "support/accounts.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/process.h"
#include "support/strings.h"
#include "support/sysinfo.h"
#include "support/wrappers.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

top_memory top_parse_meminfo(const char *text)
{
    top_memory mem = {};
    bool have_total = false;
    static const char *const keys[] = {"MemTotal:", "MemFree:", "MemShared:", "Buffers:", "Cached:"};
    unsigned long *fields[] = {&mem.total, &mem.free, &mem.shared, &mem.buffers, &mem.cached};
    for (const char *line = text; *line;) {
        for (int i = 0; i < 5; i++) {
            size_t n = strlen(keys[i]);
            if (strncmp(line, keys[i], n) == 0) {
                *fields[i] = strtoul(line + n, nullptr, 10);
                if (i == 0)
                    have_total = true;
            }
        }
        const char *end = strchr(line, '\n');
        line = end ? end + 1 : line + strlen(line);
    }
    if (have_total)
        return mem;
    // Old kernels: a title line, then "Mem:" with totals in bytes.
    const char *old = strstr(text, "\nMem:");
    unsigned long used = 0;
    if (old && sscanf(old + 1, "Mem: %lu %lu %lu %lu %lu %lu", &mem.total, &used, &mem.free, &mem.shared,
                      &mem.buffers, &mem.cached) == 6) {
        for (unsigned long *field : fields)
            *field /= 1024;
    }
    return mem;
}

top_scale top_memory_scale(uint64_t total_kib)
{
    if (!total_kib)
        return {0, 0};
    top_scale s = {(UINT64_C(100) << 21) / total_kib, 21};
    while (s.scale >= 512 && s.shift >= 2) {
        s.scale /= 4;
        s.shift -= 2;
    }
    return s;
}

top_scale top_cpu_scale(uint64_t busy_delta, uint64_t total_delta, uint64_t process_total)
{
    if (process_total < busy_delta)
        process_total = busy_delta;
    top_scale s = {busy_delta ? 6400 * busy_delta : 1, 6};
    // 64 bits of room: a bound of 2^30 would leave nothing after dividing by a product of
    // 64-bit tick counts (15 CPUs over a minute).
    while (s.scale < (UINT64_C(1) << 60)) {
        s.scale *= 4;
        s.shift += 2;
    }
    uint64_t divisor = total_delta * process_total;
    if (divisor)
        s.scale /= divisor;
    while (s.scale >= 1024 && s.shift >= 2) {
        s.scale /= 4;
        s.shift -= 2;
    }
    return s;
}

unsigned top_scaled(uint64_t value, top_scale s)
{
    uint64_t half = (UINT64_C(1) << s.shift) / 2;
    return unsigned((value * s.scale + half) >> s.shift);
}

namespace {

struct top_entry {
    uint64_t vsz;
    uint64_t ticks;
    uint64_t delta;
    unsigned pid;
    unsigned ppid;
    unsigned uid;
    char state[4];
    char comm[16];
};

struct cpu_sample {
    uint64_t user, nice, system, idle, iowait, irq, softirq, steal;
    uint64_t total, busy;
};

struct history_pair {
    unsigned pid;
    uint64_t ticks;
};

using top_comparator = int (*)(const top_entry *, const top_entry *);

enum : uint32_t { opt_delay = 0x1, opt_count = 0x2, opt_batch = 0x4, no_more_input = 0x10 };

constexpr unsigned line_buffer_size = 3829;
constexpr unsigned widest_screen = line_buffer_size - 2;

struct top_state {
    top_entry *entries;
    unsigned entry_count;
    cpu_sample current, previous;
    bool per_cpu;
    unsigned cpu_count;
    std::vector<cpu_sample> cpus, previous_cpus;
    std::vector<history_pair> history;
    unsigned history_position;
    uint64_t total_ticks;
    top_comparator chain[3];
    bool reverse;
    char line[line_buffer_size];
};

top_state *st;
struct termios saved_terminal;
// -1 when descriptor 0 is no terminal: no byte then stands for interrupt or end of file.
int interrupt_key = -1, end_of_file_key = -1;

int compare_values(uint64_t a, uint64_t b)
{
    return a < b ? 1 : a > b ? -1 : 0;
}

int by_pid(const top_entry *a, const top_entry *b)
{
    return compare_values(a->pid, b->pid);
}

int by_memory(const top_entry *a, const top_entry *b)
{
    return compare_values(a->vsz, b->vsz);
}

int by_cpu(const top_entry *a, const top_entry *b)
{
    return compare_values(a->delta, b->delta);
}

int by_time(const top_entry *a, const top_entry *b)
{
    return compare_values(a->ticks, b->ticks);
}

int top_compare_chain(const void *left, const void *right)
{
    auto a = static_cast<const top_entry *>(left), b = static_cast<const top_entry *>(right);
    for (top_comparator compare : st->chain) {
        if (!compare)
            break;
        if (int r = compare(a, b))
            return st->reverse ? -r : r;
    }
    return 0;
}

void set_chain(top_comparator first, top_comparator second, top_comparator third)
{
    st->chain[0] = first;
    st->chain[1] = second;
    st->chain[2] = third;
}

// The handler restores the terminal and leaves at once: the memory goes with the process.
void exit_on_signal(int)
{
    tcsetattr(0, TCSANOW, &saved_terminal);
    _exit(1);
}

int scan_cpu_line(const char *line, cpu_sample *sample)
{
    *sample = {};
    int got = sscanf(line, "cp%*s %llu %llu %llu %llu %llu %llu %llu %llu", (unsigned long long *)&sample->user,
                     (unsigned long long *)&sample->nice, (unsigned long long *)&sample->system,
                     (unsigned long long *)&sample->idle, (unsigned long long *)&sample->iowait,
                     (unsigned long long *)&sample->irq, (unsigned long long *)&sample->softirq,
                     (unsigned long long *)&sample->steal);
    sample->total = sample->user + sample->nice + sample->system + sample->idle + sample->iowait + sample->irq +
                    sample->softirq + sample->steal;
    sample->busy = sample->total - sample->idle - sample->iowait;
    return got;
}

void read_cpu_samples()
{
    FILE *stat = open_stream_read_or_die("stat");
    st->previous = st->current;
    if (!fgets(st->line, sizeof(st->line), stat) || st->line[0] != 'c' || scan_cpu_line(st->line, &st->current) < 4)
        fatal_error("can't read /proc/stat");
    if (st->per_cpu) {
        if (st->cpu_count) {
            std::swap(st->cpus, st->previous_cpus);
            for (unsigned i = 0; i < st->cpu_count; i++)
                if (!fgets(st->line, sizeof(st->line), stat) || scan_cpu_line(st->line, &st->cpus[i]) < 4)
                    st->cpus[i] = st->previous_cpus[i];
        } else {
            cpu_sample sample;
            st->cpus.clear();
            while (fgets(st->line, sizeof(st->line), stat) && strncmp(st->line, "cpu", 3) == 0 &&
                   scan_cpu_line(st->line, &sample) >= 5)
                st->cpus.push_back(sample);
            st->cpu_count = unsigned(st->cpus.size());
            if (!st->cpu_count)
                st->per_cpu = false;
            st->previous_cpus.assign(st->cpu_count, cpu_sample{});
            usleep(50000);
        }
    }
    fclose(stat);
}

void scan_processes()
{
    proc_scan_record *scan = nullptr;
    while ((scan = proc_scan_next(scan, scan_pid | scan_ppid | scan_uidgid | scan_comm | scan_state | scan_vsz |
                                            scan_stime | scan_utime))) {
        if (st->entry_count % 64 == 0)
            st->entries = static_cast<top_entry *>(
                grow_array(st->entries, array_shape(sizeof(top_entry), 6), st->entry_count));
        top_entry *e = &st->entries[st->entry_count++];
        e->vsz = scan->vsz;
        e->ticks = scan->utime + scan->stime;
        e->delta = 0;
        e->pid = scan->pid;
        e->ppid = scan->ppid;
        e->uid = scan->uid;
        memcpy(e->state, scan->state, sizeof(e->state));
        memcpy(e->comm, scan->comm, sizeof(e->comm));
    }
}

void compute_cpu_usage()
{
    read_cpu_samples();
    st->total_ticks = 0;
    std::vector<history_pair> fresh(st->entry_count);
    size_t old_count = st->history.size();
    for (unsigned i = 0; i < st->entry_count; i++) {
        top_entry *e = &st->entries[i];
        fresh[i] = {e->pid, e->ticks};
        // Processes keep their order between scans: the search starts where the last one matched.
        for (size_t step = 0; step < old_count; step++) {
            size_t at = (st->history_position + step) % old_count;
            if (st->history[at].pid == e->pid) {
                e->delta = e->ticks - st->history[at].ticks;
                st->history_position = unsigned(at);
                break;
            }
        }
        st->total_ticks += e->delta;
    }
    st->history.swap(fresh);
}

unsigned share_of(uint64_t now, uint64_t before, uint64_t interval)
{
    return unsigned((now - before) * 100 / interval);
}

void print_summary_line(const char *text, unsigned columns)
{
    unsigned width = columns < 80 ? columns : 80;
    printf("%.*s\n", int(width), text);
}

// Returns the number of CPU lines shown.
unsigned print_cpu_lines(unsigned lines, unsigned columns)
{
    unsigned count = st->per_cpu ? st->cpu_count : 1;
    if (lines && count > lines - 1)
        count = lines - 1;
    for (unsigned i = 0; i < count; i++) {
        const cpu_sample &now = st->per_cpu ? st->cpus[i] : st->current;
        const cpu_sample &then = st->per_cpu ? st->previous_cpus[i] : st->previous;
        uint64_t d = now.total - then.total;
        if (!d)
            d = 1;
        char number[16] = "";
        if (st->per_cpu)
            snprintf(number, sizeof(number), "%u", i);
        snprintf(st->line, sizeof(st->line),
                 "CPU%s:%4u%% usr%4u%% sys%4u%% nic%4u%% idle%4u%% io%4u%% irq%4u%% sirq", number,
                 share_of(now.user, then.user, d), share_of(now.system, then.system, d),
                 share_of(now.nice, then.nice, d), share_of(now.idle, then.idle, d),
                 share_of(now.iowait, then.iowait, d), share_of(now.irq, then.irq, d),
                 share_of(now.softirq, then.softirq, d));
        print_summary_line(st->line, columns);
    }
    return count;
}

void display_top_screen(unsigned lines, unsigned columns, bool batch)
{
    char *meminfo = read_file_alloc_or_die("meminfo", nullptr);
    top_memory mem = top_parse_meminfo(meminfo);
    free(meminfo);
    snprintf(st->line, sizeof(st->line), "Mem: %luK used, %luK free, %luK shrd, %luK buff, %luK cached",
             mem.total - mem.free, mem.free, mem.shared, mem.buffers, mem.cached);
    if (!batch)
        fputs("\033[H\033[J", stdout);
    print_summary_line(st->line, columns);

    unsigned cpu_lines = print_cpu_lines(lines, columns);

    FILE *loadavg = open_stream_read_or_die("loadavg");
    char load[80] = "";
    if (fgets(load, sizeof(load), loadavg))
        load[strcspn(load, "\n")] = '\0';
    fclose(loadavg);
    snprintf(st->line, sizeof(st->line), "Load average: %s", load);
    print_summary_line(st->line, columns);

    static const char header[] = "  PID  PPID USER     STAT   VSZ %VSZ %CPU COMMAND";
    printf(batch ? "%.*s" : "\033[7m%.*s\033[0m", int(columns), header);

    top_scale memory = top_memory_scale(mem.total);
    top_scale cpu = top_cpu_scale(st->current.busy - st->previous.busy, st->current.total - st->previous.total,
                                  st->total_ticks);
    unsigned shown = st->entry_count;
    if (!batch) {
        int room = int(lines) - 1 - int(cpu_lines) - 2;
        shown = room < 0 ? 0 : unsigned(room) < shown ? unsigned(room) : shown;
    }
    for (unsigned i = 0; i < shown; i++) {
        const top_entry *e = &st->entries[i];
        char size[24];
        if (e->vsz < 100000)
            snprintf(size, sizeof(size), "%7llu", (unsigned long long)e->vsz);
        else
            snprintf(size, sizeof(size), "%6llum", (unsigned long long)(e->vsz / 1024));
        int n = snprintf(st->line, columns + 2, "\n%5u%6u %-8.8s %s%s%4u%%%4u%% ", e->pid, e->ppid,
                         cached_user_name(e->uid), e->state, size, top_scaled(e->vsz, memory),
                         top_scaled(e->delta, cpu));
        if (n >= 0 && unsigned(n) < columns + 1) {
            read_process_cmdline(st->line + n, columns + 2 - unsigned(n), e->pid, e->comm);
            // process names are anybody's text: on a terminal they are shown, never obeyed
            const char *safe = terminal_safe_for(st->line + n, stdout);
            if (safe != st->line + n)
                memmove(st->line + n, safe, strlen(safe) + 1);
        }
        fputs(st->line, stdout);
    }
    putchar(batch ? '\n' : '\r');
    fflush(nullptr);
}

void toggle_per_cpu()
{
    st->per_cpu = !st->per_cpu;
    st->cpus.clear();
    st->previous_cpus.clear();
    st->cpu_count = 0;
    read_cpu_samples();
}

// True when a key asked to quit.
bool handle_top_key(unsigned interval)
{
    int timeout = int(interval) * 1000;
    for (;;) {
        struct pollfd input = {0, POLLIN, 0};
        if (poll_eintr(&input, 1, timeout) <= 0)
            return false;
        timeout = 0;
        unsigned char key;
        if (read(0, &key, 1) != 1) {
            option_flags |= no_more_input;
            return false;
        }
        if (key == interrupt_key || key == end_of_file_key)
            return true;
        switch (tolower(key)) {
        case 'q':
            return true;
        case 'n':
            st->chain[0] = by_pid;
            break;
        case 'm':
            set_chain(by_memory, by_cpu, by_time);
            break;
        case 'p':
            set_chain(by_cpu, by_memory, by_time);
            break;
        case 't':
            set_chain(by_time, by_memory, by_cpu);
            break;
        case 'r':
            st->reverse = !st->reverse;
            break;
        case '1':
        case 'c':
            toggle_per_cpu();
            break;
        default:
            break;
        }
    }
}

unsigned skip_one_dash(const char *text)
{
    return text && *text == '-' ? 1 : 0;
}

}  // namespace

int applet_top(int, char **argv)
{
    top_state state = {};
    st = &state;
    char *delay_text = nullptr, *count_text = nullptr;
    option_rules = "-";
    uint32_t flags = parse_options(argv, "d:n:b", &delay_text, &count_text);
    unsigned interval = 5, count = 0;
    if (flags & opt_delay)
        interval = parse_uint_dec_range(delay_text + skip_one_dash(delay_text), 0, 65535);
    if (flags & opt_count)
        count = parse_uint_dec(count_text + skip_one_dash(count_text));
    bool batch = flags & opt_batch;
    chdir_or_die("/proc");
    set_chain(by_cpu, by_memory, by_time);

    if (tcgetattr(0, &saved_terminal) == 0) {
        interrupt_key = saved_terminal.c_cc[VINTR];
        end_of_file_key = saved_terminal.c_cc[VEOF];
    }
    // Before the terminal goes raw: a signal from then on must find the handler that restores it.
    signal_for_mask(0x700f44e, exit_on_signal);
    if (!batch) {
        struct termios raw = saved_terminal;
        raw.c_lflag &= ~(ISIG | ICANON | ECHO | ECHONL);
        apply_stdin_termios(&raw);
    }

    unsigned screens = 0;
    bool quit = handle_top_key(0);
    while (!quit) {
        unsigned lines = UINT_MAX, columns = widest_screen;
        if (!batch) {
            lines = 24;
            columns = 79;
            get_terminal_size(1, &columns, &lines);
            if (lines < 5 || columns < 10) {
                sleep(interval);
                continue;
            }
            if (columns > widest_screen)
                columns = widest_screen;
        }
        scan_processes();
        if (!state.entry_count) {
            report_error("no process info in /proc");
            break;
        }
        if (state.history.empty()) {
            compute_cpu_usage();
            usleep(100000);
            state.entry_count = 0;
            continue;
        }
        compute_cpu_usage();
        qsort(state.entries, state.entry_count, sizeof(top_entry), top_compare_chain);
        display_top_screen(lines, columns, batch);
        state.entry_count = 0;
        id_name_caches_clear();
        if (count && ++screens == count)
            break;
        if (option_flags & no_more_input)
            sleep(interval);
        else
            quit = handle_top_key(interval);
    }
    putchar('\n');
    fflush(stdout);
    apply_stdin_termios(&saved_terminal);
    free(state.entries);
    return 0;
}
