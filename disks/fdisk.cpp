// fdisk: list partition tables, or edit one disk's DOS table from single-letter commands.
// Nothing reaches the disk before w.
#include "disks/fdisk_table.h"

#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/lineedit.h"
#include "support/options.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

enum : uint32_t {
    opt_sector_size = 0x1,
    opt_cylinders = 0x2,
    opt_heads = 0x4,
    opt_list = 0x8,
    opt_sectors = 0x10,
    opt_units_sectors = 0x20,
};

namespace {

[[noreturn]] void quit_unchanged()
{
    fdisk_close_disk();
    putchar('\n');
    exit_after_stdout_flush(0);
}

char read_answer(const char *prompt)
{
    fdisk_state &s = fdisk();
    fflush(stdout);
    int n = read_line_interactive(nullptr, prompt, s.answer_line, fdisk_answer_size, -1);
    if (n < 0) {
        fdisk_close_disk();
        exit_after_stdout_flush(0);
    }
    if (n > 0 && s.answer_line[n - 1] == '\n')
        s.answer_line[n - 1] = 0;
    if (n == 0)
        s.answer_line[0] = 0;
    char *p = s.answer_line;
    while (*p && static_cast<unsigned char>(*p) <= 0x20)
        p++;
    s.answer_cursor = p;
    return *p;
}

char read_nonempty_answer(const char *prompt)
{
    char c;
    while (!(c = read_answer(prompt))) {
    }
    return c;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Decimal digits at *p into a 64-bit value; false when it does not fit.
bool scan_decimal(const char **p, uint64_t *value, bool *any)
{
    uint64_t v = 0;
    bool fits = true;
    while (is_digit(**p)) {
        unsigned d = static_cast<unsigned>(**p - '0');
        if (v > (UINT64_MAX - d) / 10)
            fits = false;
        else
            v = v * 10 + d;
        *any = true;
        (*p)++;
    }
    *value = v;
    return fits;
}

uint64_t read_number(uint64_t low, uint64_t dflt, uint64_t high, uint64_t base, const char *message)
{
    fdisk_state &s = fdisk();
    char prompt[160];
    bool have_default = dflt >= low && dflt <= high;
    if (have_default)
        snprintf(prompt, sizeof(prompt), "%s (%llu-%llu, default %llu): ", message,
                 static_cast<unsigned long long>(low), static_cast<unsigned long long>(high),
                 static_cast<unsigned long long>(dflt));
    else
        snprintf(prompt, sizeof(prompt), "%s (%llu-%llu): ", message,
                 static_cast<unsigned long long>(low), static_cast<unsigned long long>(high));
    for (;;) {
        char c = read_answer(prompt);
        if (!c)
            c = '\n';
        if (!is_digit(c) && c != '+' && c != '-' && c != '\n')
            continue;
        const char *p = s.answer_cursor;
        bool use_default = have_default, digits = false, fits = true;
        uint64_t value = 0;
        if (c == '+' || c == '-') {
            p++;
            fits = scan_decimal(&p, &value, &digits);
            uint64_t unit = 0;
            switch (*p) {
            case 'K': unit = 1024; break;
            case 'k': unit = 1000; break;
            case 'M': case 'm': unit = 1000000; break;
            case 'G': case 'g': unit = 1000000000; break;
            case 'C': case 'c':
                if (!s.display_cylinders) {
                    uint64_t per_cylinder = static_cast<uint64_t>(s.heads) * s.sectors;
                    if (per_cylinder && value > UINT64_MAX / per_cylinder)
                        fits = false;
                    value *= per_cylinder;
                }
                break;
            default: break;
            }
            if (unit) {
                uint64_t u = static_cast<uint64_t>(s.units_per_sector) * s.sector_size;
                if (value > (UINT64_MAX - u / 2) / unit)
                    fits = false;
                else
                    value = (value * unit + u / 2) / u;
            }
            if (c == '+') {
                if (value > UINT64_MAX - base)
                    fits = false;
                value = base + value;
            } else {
                if (value > base)
                    fits = false;
                value = base - value;
            }
        } else if (c != '\n') {
            fits = scan_decimal(&p, &value, &digits);
        }
        if (digits)
            use_default = false;
        if (use_default) {
            printf("Using default value %llu\n", static_cast<unsigned long long>(dflt));
            return dflt;
        }
        if (fits && value >= low && value <= high)
            return value;
        printf("Value is out of range\n");
    }
}

int get_partition_number(bool warn, int max)
{
    fdisk_state &s = fdisk();
    int i = static_cast<int>(read_number(1, 0, static_cast<uint64_t>(max), 0, "Partition number")) - 1;
    const uint8_t *e = s.slots[i].table_entry;
    if (warn && (!e || !entry_type(e)))
        printf("Warning: partition %u has empty type\n", i + 1);
    return i;
}

int get_existing_partition(bool warn, int max)
{
    fdisk_state &s = fdisk();
    int found = -1;
    for (int i = 0; i < max; i++) {
        const uint8_t *e = s.slots[i].table_entry;
        if (e && !entry_cleared(e)) {
            if (found >= 0)
                return get_partition_number(warn, max);
            found = i;
        }
    }
    if (found < 0) {
        printf("No partition is defined yet!\n");
        return -1;
    }
    printf("Selected partition %u\n", found + 1);
    return found;
}

int get_nonexisting_partition()
{
    fdisk_state &s = fdisk();
    int found = -1, free_count = 0;
    for (int i = 0; i < 4; i++)
        if (entry_cleared(s.slots[i].table_entry)) {
            found = i;
            free_count++;
        }
    if (!free_count) {
        printf("All primary partitions have been defined already!\n");
        return -1;
    }
    if (free_count == 1) {
        printf("Selected partition %u\n", found + 1);
        return found;
    }
    return get_partition_number(false, 4);
}

uint64_t to_display(uint64_t sector)
{
    fdisk_state &s = fdisk();
    return s.display_cylinders ? sector / s.units_per_sector + 1 : sector;
}

// The first free sector at or above candidate for a new partition in slot n. A logical
// partition needs the sector_offset sectors before it free as well: its EBR goes there, and
// must land neither in another partition nor on another EBR.
uint64_t next_free_sector(int n, uint64_t candidate, const uint64_t *first, const uint64_t *last,
                          uint64_t limit)
{
    fdisk_state &s = fdisk();
    uint64_t reach = n >= 4 ? s.sector_offset : 0;
    bool moved = true;
    while (moved && candidate <= limit) {
        moved = false;
        for (int i = 0; i < s.partition_count; i++) {
            uint64_t table = s.slots[i].table_sector;
            if (i >= 4 && i != n) {
                if (candidate >= table && candidate < table + s.sector_offset) {
                    candidate = table + s.sector_offset;
                    moved = true;
                } else if (n >= 4 && table != s.extended_offset && table <= candidate &&
                           candidate - reach <= table) {
                    candidate = table + 1 + reach;
                    moved = true;
                }
            }
            if (first[i] <= last[i] && first[i] <= candidate && candidate - reach <= last[i]) {
                candidate = last[i] + 1 + reach;
                moved = true;
            }
        }
    }
    return candidate;
}

void add_partition(int n, uint8_t type)
{
    fdisk_state &s = fdisk();
    fdisk_partition_slot &p = s.slots[n];
    if (p.table_entry && entry_type(p.table_entry)) {
        printf("Partition %u is already defined, delete it before re-adding\n", n + 1);
        return;
    }
    uint64_t first[fdisk_max_slots], last[fdisk_max_slots];
    fill_partition_bounds(first, last);
    uint64_t lowest, limit;
    if (n >= 4) {
        const uint8_t *x = s.slots[s.extended_slot].table_entry;
        lowest = static_cast<uint64_t>(s.sector_offset) + s.extended_offset;
        limit = slot_start(s.extended_slot) + entry_size(x) - 1;
    } else {
        lowest = s.sector_offset;
        if (s.display_cylinders || !s.total_sectors)
            limit = static_cast<uint64_t>(s.heads) * s.sectors * s.cylinders - 1;
        else
            limit = s.disk_sectors - 1;
        if (s.extended_slot >= 0) {
            const uint8_t *x = s.slots[s.extended_slot].table_entry;
            first[s.extended_slot] = s.extended_offset;
            last[s.extended_slot] = slot_start(s.extended_slot) + entry_size(x) - 1;
        }
    }
    // A DOS entry holds 32-bit sector numbers.
    if (limit > UINT32_MAX)
        limit = UINT32_MAX;
    if (s.display_cylinders)
        for (int i = 0; i < s.partition_count; i++)
            if (first[i] <= last[i])
                first[i] -= first[i] % s.units_per_sector;
    const char *unit_name = s.display_cylinders ? "cylinder" : "sector";
    char message[64];
    snprintf(message, sizeof(message), "First %s", unit_name);
    uint64_t candidate = next_free_sector(n, lowest, first, last, limit), start = 0;
    bool found = false;
    while (candidate <= limit) {
        uint64_t shown = to_display(candidate);
        uint64_t answer = read_number(shown, shown, to_display(limit), 0, message);
        uint64_t wanted = answer;
        if (s.display_cylinders) {
            wanted = (answer - 1) * s.units_per_sector;
            if (wanted < candidate)
                wanted = candidate;
        }
        uint64_t free_at = next_free_sector(n, wanted, first, last, limit);
        if (free_at <= limit && free_at - wanted < s.units_per_sector && n > 4) {
            p.table_sector = static_cast<uint32_t>(free_at - s.sector_offset);
            if (p.table_sector == s.extended_offset) {
                p.table_sector++;
                if (s.sector_offset == 1)
                    free_at++;
                // The moved EBR or start may now meet another partition.
                if (next_free_sector(n, free_at, first, last, limit) != free_at)
                    free_at = limit + 1;
            }
        }
        if (free_at > limit || free_at - wanted >= s.units_per_sector) {
            printf("Sector %llu is already allocated\n", static_cast<unsigned long long>(wanted));
            continue;
        }
        start = free_at;
        found = true;
        break;
    }
    if (found) {
        for (int i = 0; i < s.partition_count; i++) {
            if (i >= 4 && i != n && s.slots[i].table_sector > start && s.slots[i].table_sector - 1 < limit)
                limit = s.slots[i].table_sector - 1;
            if (first[i] <= last[i] && first[i] > start && first[i] - 1 < limit)
                limit = first[i] - 1;
        }
    }
    if (!found || start > limit) {
        printf("No free sectors available\n");
        if (n > 4) {
            free(p.sector_buffer);
            memset(&p, 0, sizeof(p));
            s.partition_count--;
        }
        return;
    }
    uint64_t stop = limit;
    if (to_display(start) != to_display(limit)) {
        snprintf(message, sizeof(message), "Last %s or +size or +sizeM or +sizeK", unit_name);
        uint64_t answer = read_number(to_display(start), to_display(limit), to_display(limit),
                                      to_display(start), message);
        if (s.display_cylinders) {
            stop = answer * s.units_per_sector - 1;
            if (stop > limit)
                stop = limit;
        } else {
            stop = answer;
        }
    }
    set_partition(n, false, start, stop, type);
    if (n > 4) {
        fdisk_partition_slot &q = s.slots[n - 1];
        set_partition(n - 1, true, p.table_sector, stop, 0x05);
        q.changed = 1;
    }
    if (is_extended_type(type)) {
        s.extended_slot = n;
        p.link_entry = p.table_entry;
        s.extended_offset = static_cast<uint32_t>(start);
        fdisk_partition_slot &l = s.slots[4];
        l.sector_buffer = static_cast<uint8_t *>(zalloc_or_die(s.sector_size));
        l.table_entry = l.sector_buffer + 446;
        l.link_entry = l.sector_buffer + 462;
        l.table_sector = s.extended_offset;
        l.changed = 1;
        s.partition_count = 5;
    }
}

void add_logical_partition()
{
    fdisk_state &s = fdisk();
    if (s.partition_count >= fdisk_max_slots) {
        printf("The maximum number of partitions has been created\n");
        return;
    }
    if (s.partition_count < 5) {
        // An extended entry whose start is 0 would put the first EBR on the boot sector.
        printf("Bad offset in primary extended partition\n");
        return;
    }
    if (s.partition_count > 5 || entry_type(s.slots[4].table_entry)) {
        fdisk_partition_slot &p = s.slots[s.partition_count];
        p.sector_buffer = static_cast<uint8_t *>(zalloc_or_die(s.sector_size));
        p.table_entry = p.sector_buffer + 446;
        p.link_entry = p.sector_buffer + 462;
        p.table_sector = 0;
        p.changed = 1;
        s.partition_count++;
    }
    add_partition(s.partition_count - 1, 0x83);
}

void new_partition()
{
    fdisk_state &s = fdisk();
    if (geometry_incomplete()) {
        warn_geometry();
        return;
    }
    bool free_primary = false;
    for (int i = 0; i < 4; i++)
        if (!entry_type(s.slots[i].table_entry))
            free_primary = true;
    bool extended = s.extended_slot >= 0;
    if (!free_primary) {
        if (s.partition_count >= fdisk_max_slots)
            printf("The maximum number of partitions has been created\n");
        else if (extended)
            add_logical_partition();
        else
            printf("You must delete some partition and add an extended partition first\n");
        return;
    }
    char prompt[128];
    snprintf(prompt, sizeof(prompt), "Command action\n   %s\n   p   primary partition (1-4)\n",
             extended ? "l   logical (5 or over)" : "e   extended");
    for (;;) {
        char c = read_nonempty_answer(prompt);
        c = static_cast<char>(c | 0x20);
        if (c == 'p') {
            int i = get_nonexisting_partition();
            if (i >= 0)
                add_partition(i, 0x83);
            return;
        }
        if (c == 'l' && extended) {
            add_logical_partition();
            return;
        }
        if (c == 'e' && !extended) {
            int i = get_nonexisting_partition();
            if (i >= 0)
                add_partition(i, 0x05);
            return;
        }
        printf("Invalid partition number for type '%c'\n", c);
    }
}

void change_type()
{
    fdisk_state &s = fdisk();
    int i = get_existing_partition(false, s.partition_count);
    if (i < 0)
        return;
    uint8_t *e = s.slots[i].table_entry;
    if (!entry_type(e) && !entry_size(e)) {
        printf("Partition %u does not exist yet!\n", i + 1);
        return;
    }
    unsigned type;
    for (;;) {
        char c = read_nonempty_answer("Hex code (type L to list codes): ");
        if ((c | 0x20) == 'l') {
            list_partition_types();
            continue;
        }
        char *end;
        errno = 0;
        unsigned long v = strtoul(s.answer_cursor, &end, 16);
        if (!errno && end != s.answer_cursor && !*end && v <= 0xff &&
            (is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'))) {
            type = static_cast<unsigned>(v);
            break;
        }
    }
    if (!type)
        printf("Type 0 means free space to many systems\n(but not to Linux). Having partitions of\n"
               "type 0 is probably unwise.\n");
    if (is_extended_type(static_cast<uint8_t>(type)) != is_extended_type(entry_type(e))) {
        printf("You cannot change a partition into an extended one or vice versa\n");
        return;
    }
    if (type != entry_type(e)) {
        e[4] = static_cast<uint8_t>(type);
        printf("Changed system type of partition %u to %x (%s)\n", i + 1, type,
               partition_type_name(static_cast<uint8_t>(type)));
        s.slots[i].changed = 1;
    }
}

void print_main_menu()
{
    fdisk_state &s = fdisk();
    static const char *const dos_lines[] = {
        "a\ttoggle a bootable flag", "b\tedit bsd disklabel", "c\ttoggle the dos compatibility flag",
        "d\tdelete a partition", "l\tlist known partition types", "n\tadd a new partition",
        "o\tcreate a new empty DOS partition table", "p\tprint the partition table",
        "q\tquit without saving changes", "s\tcreate a new empty Sun disklabel",
        "t\tchange a partition's system id", "u\tchange display/entry units",
        "v\tverify the partition table", "w\twrite table to disk and exit",
        "x\textra functionality (experts only)",
    };
    static const char *const gpt_lines[] = {
        "o\tcreate a new empty DOS partition table", "p\tprint the partition table",
        "q\tquit without saving changes", "s\tcreate a new empty Sun disklabel",
    };
    puts("Command Action");
    if (s.label_kind == label_gpt)
        for (const char *l : gpt_lines)
            puts(l);
    else
        for (const char *l : dos_lines)
            puts(l);
}

void print_expert_menu()
{
    static const char *const lines[] = {
        "Command Action", "b\tmove beginning of data in a partition", "c\tchange number of cylinders",
        "d\tprint the raw data in the partition table", "e\tlist extended partitions",
        "f\tfix partition order", "h\tchange number of heads", "p\tprint the partition table",
        "q\tquit without saving changes", "r\treturn to main menu",
        "s\tchange number of sectors/track", "v\tverify the partition table",
        "w\twrite table to disk and exit",
    };
    for (const char *l : lines)
        puts(l);
}

void move_beginning()
{
    fdisk_state &s = fdisk();
    int i = get_partition_number(false, s.partition_count);
    if (geometry_incomplete())
        return;
    fdisk_partition_slot &p = s.slots[i];
    uint8_t *e = p.table_entry;
    if (!e || !entry_type(e) || !entry_size(e) || is_extended_type(entry_type(e))) {
        printf("Partition %u has no data area\n", i + 1);
        return;
    }
    uint64_t first = slot_start(i), last = first + entry_size(e) - 1;
    uint64_t wanted = read_number(0, first, last, first, "New beginning of data");
    if (wanted == first)
        return;
    if (wanted < p.table_sector) {
        printf("Value is out of range\n");
        return;
    }
    put_le32(e + 8, static_cast<uint32_t>(wanted - p.table_sector));
    put_le32(e + 12, static_cast<uint32_t>(last - wanted + 1));
    char c = read_nonempty_answer("Recalculate C/H/S values? (Y/N): ");
    if ((c | 0x20) == 'y') {
        chs_from_sector(e + 1, wanted);
        chs_from_sector(e + 5, last);
    }
    p.changed = 1;
}

// Relinks the chain after the EBRs or the data entries moved: each link entry names the next
// EBR and reaches to the end of that logical partition.
void relink_logicals()
{
    fdisk_state &s = fdisk();
    for (int i = 4; i + 1 < s.partition_count; i++) {
        const uint8_t *next = s.slots[i + 1].table_entry;
        uint64_t stop = slot_start(i + 1) + entry_size(next) - 1;
        set_partition(i, true, s.slots[i + 1].table_sector, stop, 0x05);
    }
}

void fix_partition_order()
{
    fdisk_state &s = fdisk();
    int previous = 0;
    int k = entries_out_of_order(&previous);
    if (!k) {
        printf("Ordering is already correct\n\n");
        return;
    }
    while (k && k < 4) {
        fdisk_partition_slot &a = s.slots[k], &b = s.slots[previous];
        uint8_t entry[16];
        memcpy(entry, a.table_entry, 16);
        memcpy(a.table_entry, b.table_entry, 16);
        memcpy(b.table_entry, entry, 16);
        // The extended entry moved with its bytes: its slot follows it.
        if (s.extended_slot == k || s.extended_slot == previous) {
            int moved_to = s.extended_slot == k ? previous : k;
            s.slots[s.extended_slot].link_entry = nullptr;
            s.extended_slot = moved_to;
            s.slots[moved_to].link_entry = s.slots[moved_to].table_entry;
        }
        a.changed = b.changed = 1;
        k = entries_out_of_order(&previous);
    }
    if (k >= 4) {
        bool swapped = true;
        while (swapped) {
            swapped = false;
            for (int i = 5; i + 1 < s.partition_count; i++) {
                fdisk_partition_slot &a = s.slots[i], &b = s.slots[i + 1];
                if (a.table_sector <= b.table_sector)
                    continue;
                uint64_t start_a = slot_start(i), start_b = slot_start(i + 1);
                uint32_t t = a.table_sector;
                a.table_sector = b.table_sector;
                b.table_sector = t;
                put_le32(a.table_entry + 8, static_cast<uint32_t>(start_a - a.table_sector));
                put_le32(b.table_entry + 8, static_cast<uint32_t>(start_b - b.table_sector));
                swapped = true;
                break;
            }
        }
        swapped = true;
        while (swapped) {
            swapped = false;
            for (int i = 4; i + 1 < s.partition_count; i++) {
                fdisk_partition_slot &a = s.slots[i], &b = s.slots[i + 1];
                uint64_t start_a = slot_start(i), start_b = slot_start(i + 1);
                if (!entry_type(a.table_entry) || !entry_type(b.table_entry) || start_a <= start_b)
                    continue;
                uint8_t entry[16];
                memcpy(entry, a.table_entry, 16);
                memcpy(a.table_entry, b.table_entry, 16);
                memcpy(b.table_entry, entry, 16);
                put_le32(a.table_entry + 8, static_cast<uint32_t>(start_b - a.table_sector));
                put_le32(b.table_entry + 8, static_cast<uint32_t>(start_a - b.table_sector));
                swapped = true;
                break;
            }
        }
        relink_logicals();
        for (int i = 4; i < s.partition_count; i++)
            s.slots[i].changed = 1;
    }
    printf("Done.\n");
}

void dump_sector(const uint8_t *buf)
{
    fdisk_state &s = fdisk();
    for (uint32_t i = 0; i < s.sector_size; i++) {
        if (i % 16 == 0)
            printf("0x%03X:", i);
        printf(" %02X", buf[i]);
        if (i % 16 == 15)
            putchar('\n');
    }
    if (s.sector_size % 16)
        putchar('\n');
    putchar('\n');
}

void expert_loop()
{
    fdisk_state &s = fdisk();
    bool dos = s.label_kind == label_dos;
    for (;;) {
        putchar('\n');
        char c = static_cast<char>(read_nonempty_answer("Expert command (m for help): ") | 0x20);
        switch (c) {
        case 'a': case 'g': case 'i': case 'o': case 'y':
            break;
        case 'b':
            if (dos)
                move_beginning();
            break;
        case 'c':
            s.cylinders = s.user_cylinders =
                static_cast<uint32_t>(read_number(1, s.cylinders, 1048576, 0, "Number of cylinders"));
            if (dos)
                warn_cylinders();
            break;
        case 'd':
            printf("Device: %s\n", s.device_name);
            dump_sector(s.boot_sector);
            for (int i = 4; i < s.partition_count; i++)
                dump_sector(s.slots[i].sector_buffer);
            break;
        case 'e':
            if (dos)
                list_raw_entries(true);
            break;
        case 'f':
            if (dos)
                fix_partition_order();
            break;
        case 'h':
            s.heads = s.user_heads = static_cast<uint32_t>(read_number(1, s.heads, 256, 0, "Number of heads"));
            update_units();
            break;
        case 'p':
            list_raw_entries(false);
            break;
        case 'q':
            quit_unchanged();
        case 'r':
            return;
        case 's':
            s.sectors = s.user_sectors = static_cast<uint32_t>(read_number(1, s.sectors, 63, 0, "Number of sectors"));
            if (s.dos_compatible) {
                s.sector_offset = s.sectors;
                printf("Warning: setting sector offset for DOS compatiblity\n");
            }
            update_units();
            break;
        case 'v':
            verify_partitions();
            break;
        case 'w':
            write_partition_tables();
        default:
            print_expert_menu();
            break;
        }
    }
}

[[noreturn]] void main_loop()
{
    fdisk_state &s = fdisk();
    for (;;) {
        putchar('\n');
        char c = static_cast<char>(read_nonempty_answer("Command (m for help): ") | 0x20);
        bool dos = s.label_kind == label_dos;
        switch (c) {
        case 'a':
            if (!dos)
                goto unknown;
            {
                int i = get_partition_number(true, s.partition_count);
                uint8_t *e = s.slots[i].table_entry;
                if (is_extended_type(entry_type(e)) && !e[0])
                    printf("WARNING: Partition %u is an extended partition\n", i + 1);
                e[0] = e[0] == 0x80 ? 0 : 0x80;
                s.slots[i].changed = 1;
            }
            break;
        case 'b': case 's':
            break;
        case 'c':
            if (!dos)
                goto unknown;
            s.dos_compatible = !s.dos_compatible;
            if (s.dos_compatible) {
                s.sector_offset = s.sectors;
                printf("DOS Compatibility flag is set\n");
            } else {
                s.sector_offset = 1;
                printf("DOS Compatibility flag is not set\n");
            }
            break;
        case 'd':
            if (!dos)
                goto unknown;
            {
                int i = get_existing_partition(true, s.partition_count);
                if (i >= 0 && !geometry_incomplete())
                    delete_partition_slot(i);
            }
            break;
        case 'i':
            printf("%c: unknown command\n", c);
            break;
        case 'l':
            if (!dos)
                goto unknown;
            list_partition_types();
            break;
        case 'm':
            print_main_menu();
            break;
        case 'n':
            if (!dos)
                goto unknown;
            new_partition();
            break;
        case 'o':
            create_dos_label();
            break;
        case 'p':
            list_partition_table();
            break;
        case 'q':
            quit_unchanged();
        case 't':
            if (!dos)
                goto unknown;
            change_type();
            break;
        case 'u':
            if (!dos)
                goto unknown;
            s.display_cylinders = !s.display_cylinders;
            update_units();
            printf("Changing display/entry units to %s\n", s.display_cylinders ? "cylinders" : "sectors");
            break;
        case 'v':
            if (!dos)
                goto unknown;
            verify_partitions();
            break;
        case 'w':
            write_partition_tables();
        case 'x':
            if (!dos)
                goto unknown;
            expert_loop();
            break;
        default:
        unknown:
            printf("%c: unknown command\n", c);
            print_main_menu();
            break;
        }
    }
}

}  // namespace

void fdisk_state_defaults(fdisk_state &s)
{
    memset(&s, 0, sizeof(s));
    s.sector_size = 512;
    s.sector_offset = 1;
    s.partition_count = 4;
    s.display_cylinders = 1;
    s.units_per_sector = 1;
    s.dos_compatible = 1;
    s.extended_slot = -1;
}

int applet_fdisk(int, char **argv)
{
    auto *s = static_cast<fdisk_state *>(zalloc_or_die(sizeof(fdisk_state)));
    applet_state_ptr = s;
    fdisk_state_defaults(*s);
    int sector_size = 0, cylinders = 0, heads = 0, sectors = 0;
    option_rules = "b+:C+:H+:S+";
    uint32_t opts = parse_options(argv, "b:C:H:lS:u", &sector_size, &cylinders, &heads, &sectors);
    argv += optind;
    fdisk_close_disk();
    if (opts & opt_sector_size) {
        if (sector_size < 512 || sector_size > 65536 || (sector_size & (sector_size - 1)))
            show_applet_usage_and_exit();
        s->sector_size = static_cast<uint32_t>(sector_size);
        s->sector_size_given = 1;
        s->sector_offset = 2;
    }
    s->user_cylinders = static_cast<uint32_t>(cylinders);
    s->user_heads = heads >= 1 && heads <= 255 ? static_cast<uint32_t>(heads) : 0;
    s->user_sectors = sectors >= 1 && sectors <= 63 ? static_cast<uint32_t>(sectors) : 0;
    if (opts & opt_units_sectors)
        s->display_cylinders = 0;
    if (opts & opt_list) {
        s->no_warnings = 1;
        s->listing_mode = 1;
        bool ok = true;
        if (*argv) {
            for (; *argv; argv++)
                ok = list_one_disk(*argv, true) && ok;
        } else {
            list_all_disks();
        }
        exit_after_stdout_flush(ok ? 0 : 1);
    }
    if (!argv[0] || argv[1])
        show_applet_usage_and_exit();
    s->device_name = argv[0];
    open_disk(0);
    main_loop();
}

