// ps: one line per process with the fields -o asks for.
#include "framework/applet.h"
#include "support/accounts.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/strings.h"
#include "support/sysinfo.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using ps_printer = void (*)(char *out, unsigned width, const proc_scan_record *sp);

struct ps_field {
    uint16_t width;
    char name[7];
    const char *header;
    ps_printer print;
    uint32_t request;
};

void print_text(char *out, unsigned width, const char *text)
{
    snprintf(out, width + 1, "%s", text);
}

void print_user(char *out, unsigned width, const proc_scan_record *sp)
{
    print_text(out, width, cached_user_name(sp->uid));
}

void print_group(char *out, unsigned width, const proc_scan_record *sp)
{
    print_text(out, width, cached_group_name(sp->gid));
}

void print_comm(char *out, unsigned width, const proc_scan_record *sp)
{
    print_text(out, width, sp->comm);
}

void print_args(char *out, unsigned width, const proc_scan_record *sp)
{
    read_process_cmdline(out, width + 1, sp->pid, sp->comm);
}

void print_id(char *out, unsigned width, uint32_t id)
{
    sprintf(out, "%*u", int(width), id);
}

void print_pid(char *out, unsigned width, const proc_scan_record *sp)
{
    print_id(out, width, sp->pid);
}

void print_ppid(char *out, unsigned width, const proc_scan_record *sp)
{
    print_id(out, width, sp->ppid);
}

void print_pgid(char *out, unsigned width, const proc_scan_record *sp)
{
    print_id(out, width, sp->pgid);
}

void print_tty(char *out, unsigned, const proc_scan_record *sp)
{
    if (sp->tty_major || sp->tty_minor)
        sprintf(out, "%u,%u", unsigned(sp->tty_major), unsigned(sp->tty_minor));
    else
        strcpy(out, "?");
}

void print_size(char *out, unsigned width, uint64_t kib)
{
    char text[5] = {};
    format_number_4cols(kib, text, " mgtpezy");
    print_text(out, width, text);
}

void print_vsz(char *out, unsigned width, const proc_scan_record *sp)
{
    print_size(out, width, sp->vsz);
}

void print_rss(char *out, unsigned width, const proc_scan_record *sp)
{
    print_size(out, width, sp->rss);
}

void print_stat(char *out, unsigned width, const proc_scan_record *sp)
{
    print_text(out, width, sp->state);
}

const ps_field ps_fields[] = {
    {8, "user", "USER", print_user, scan_uidgid},
    {8, "group", "GROUP", print_group, scan_uidgid},
    {16, "comm", "COMMAND", print_comm, scan_comm},
    {2048, "args", "COMMAND", print_args, scan_comm},
    {5, "pid", "PID", print_pid, scan_pid},
    {5, "ppid", "PPID", print_ppid, scan_ppid},
    {5, "pgid", "PGID", print_pgid, scan_pgid},
    {6, "tty", "TT", print_tty, scan_tty},
    {4, "vsz", "VSZ", print_vsz, scan_vsz},
    {4, "stat", "STAT", print_stat, scan_state},
    {4, "rss", "RSS", print_rss, scan_rss},
};
constexpr size_t ps_field_count = sizeof(ps_fields) / sizeof(ps_fields[0]);

struct ps_state {
    ps_field *fields;
    unsigned count;
    bool need_header;
    uint32_t request;
    char *line;
    unsigned line_width;
};
static_assert(sizeof(ps_state) <= sizeof(shared_work_area));

[[noreturn]] void bad_field(const char *name)
{
    char names[ps_field_count * 7 + 1];
    char *p = names;
    for (const ps_field &f : ps_fields)
        p += sprintf(p, "%.6s,", f.name);
    p[-1] = '\0';
    fatal_error("bad -o argument '%s', supported arguments: %s", name, names);
}

void parse_ps_format(ps_state *st, char *text)
{
    while (text) {
        char *comma = strchr(text, ',');
        char *equals = strchr(text, '=');
        const char *header = nullptr;
        if (equals && (!comma || equals < comma)) {
            *equals = '\0';
            header = equals + 1;  // the rest of the text, commas and all
            comma = nullptr;
        } else if (comma) {
            *comma = '\0';
        }
        const ps_field *found = nullptr;
        for (const ps_field &f : ps_fields)
            if (strncmp(text, f.name, 6) == 0)
                found = &f;
        if (!found)
            bad_field(text);
        st->fields = static_cast<ps_field *>(realloc_or_die(st->fields, (st->count + 1) * sizeof(ps_field)));
        ps_field &f = st->fields[st->count++];
        f = *found;
        if (header) {
            f.header = header;
            if (*header)
                f.width = uint16_t(strlen(header));
        }
        text = comma ? comma + 1 : nullptr;
    }
}

}  // namespace

int applet_ps(int, char **argv)
{
    auto *st = reinterpret_cast<ps_state *>(shared_work_area);
    memset(st, 0, sizeof(*st));
    list_node *formats = nullptr;
    option_rules = "o::";
    parse_options(argv, "Zo:aAdefl", &formats);
    char default_format[] = "pid,user,args";
    if (!formats)
        parse_ps_format(st, default_format);
    for (list_node *n = formats; n; n = n->next)
        parse_ps_format(st, static_cast<char *>(n->data));
    list_free_all(formats, nullptr);

    st->line_width = 2048;
    if (isatty(1)) {
        unsigned columns;
        get_terminal_size(0, &columns, nullptr);
        st->line_width = columns - 1 > 2048 ? 2048 : columns - 1;
    }
    unsigned sum = 0;
    for (unsigned i = 0; i < st->count; i++) {
        sum += st->fields[i].width + 1u;
        st->request |= st->fields[i].request;
        if (st->fields[i].header[0])
            st->need_header = true;
        if (sum > st->line_width) {
            st->count = i + 1;
            break;
        }
    }

    // Room for the widest value of every field and its padding.
    size_t line_size = 1;
    for (unsigned i = 0; i < st->count; i++)
        line_size += st->fields[i].width + 24u;
    st->line = static_cast<char *>(malloc_or_die(line_size));

    if (st->need_header) {
        char *p = st->line;
        for (unsigned i = 0; i < st->count; i++) {
            const ps_field &f = st->fields[i];
            if (i + 1 < st->count)
                p += sprintf(p, "%-*s ", int(f.width), f.header);
            else
                p += sprintf(p, "%s", f.header);
        }
        printf("%.*s\n", int(st->line_width), st->line);
    }

    proc_scan_record *sp = nullptr;
    while ((sp = proc_scan_next(sp, st->request | scan_pid))) {
        char *p = st->line;
        for (unsigned i = 0; i < st->count; i++) {
            const ps_field &f = st->fields[i];
            f.print(p, f.width, sp);
            size_t length = strlen(p);
            if (!length) {
                strcpy(p, "-");
                length = 1;
            }
            p += length;
            if (i + 1 < st->count) {
                int pad = length > f.width ? 1 : int(f.width - length) + 1;
                p += sprintf(p, "%*s", pad, "");
            }
        }
        // process names are anybody's text: on a terminal they are shown, never obeyed
        printf("%.*s\n", int(st->line_width), terminal_safe_for(st->line, stdout));
    }
    return 0;
}
