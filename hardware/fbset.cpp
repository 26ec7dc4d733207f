// fbset: shows and changes the framebuffer's video mode, from the command line or a mode database.
#include "hardware/fbset.h"

#include "framework/applet.h"
#include "support/cfgfile.h"
#include "support/diagnostics.h"
#include "support/numbers.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// The settings an option can give, in the order -g and -t take them.
enum fb_field : uint8_t {
    // field_of's table lists the members in this same order, and settings with several numbers
    // fill neighbours from a starting field: geometry takes five from field_xres, timings seven
    // from field_pixclock. So the third geometry number lands in field_vxres. Moving an entry here
    // means moving its line in field_of too.
    field_xres, field_yres, field_vxres, field_vyres, field_depth,
    field_pixclock, field_left, field_right, field_upper, field_lower, field_hslen, field_vslen,
    field_count,
};

// Device, database, all and show steer the run without counting as a change of mode; the other
// four do count, code_ignored included.
enum fb_code : uint8_t {
    code_device, code_database, code_all, code_show, code_geometry, code_timings, code_field, code_ignored,
};

struct fb_option {
    const char *name;
    uint8_t arguments;
    fb_code code;
    uint8_t field;  // code_field: the one it sets
};

const fb_option fb_options[] = {
    {"fb", 1, code_device, 0},
    {"db", 1, code_database, 0},
    {"a", 0, code_all, 0},
    {"all", 0, code_all, 0},
    {"show", 0, code_show, 0},
    {"s", 0, code_show, 0},
    {"g", 5, code_geometry, field_xres},
    {"geometry", 5, code_geometry, field_xres},
    {"t", 7, code_timings, field_pixclock},
    {"timings", 7, code_timings, field_pixclock},
    {"xres", 1, code_field, field_xres},
    {"yres", 1, code_field, field_yres},
    {"depth", 1, code_field, field_depth},
    {"vxres", 1, code_field, field_vxres},
    {"vyres", 1, code_field, field_vyres},
    {"pixclock", 1, code_field, field_pixclock},
    {"left", 1, code_field, field_left},
    {"right", 1, code_field, field_right},
    {"upper", 1, code_field, field_upper},
    {"lower", 1, code_field, field_lower},
    {"hslen", 1, code_field, field_hslen},
    {"vslen", 1, code_field, field_vslen},
    {"i", 0, code_ignored, 0},
    {"match", 0, code_ignored, 0},
    {"accel", 1, code_ignored, 0},
    {"hsync", 1, code_ignored, 0},
    {"vsync", 1, code_ignored, 0},
    {"laced", 1, code_ignored, 0},
    {"double", 1, code_ignored, 0},
    {"csync", 1, code_ignored, 0},
    {"gsync", 1, code_ignored, 0},
    {"extsync", 1, code_ignored, 0},
    {"bcast", 1, code_ignored, 0},
    {"rgba", 1, code_ignored, 0},
    {"step", 1, code_ignored, 0},
    {"move", 1, code_ignored, 0},
};

// Turns a field number into a pointer into the caller's var, so that options and database lines
// can be stored by index. The table is rebuilt on each call because the addresses depend on var;
// field must be below field_count.
__u32 *field_of(fb_var_screeninfo *var, unsigned field)
{
    __u32 *const fields[field_count] = {
        &var->xres, &var->yres, &var->xres_virtual, &var->yres_virtual, &var->bits_per_pixel,
        &var->pixclock, &var->left_margin, &var->right_margin, &var->upper_margin, &var->lower_margin,
        &var->hsync_len, &var->vsync_len,
    };
    return fields[field];
}

} // namespace

bool fbset_mode_names(const char *text, const char *name)
{
    size_t length = strlen(name);
    // strstr finds an empty name everywhere, and the next line needs a last character to look at.
    if (length == 0)
        return false;
    // A name that brings its own closing quote may match by the enclosed rule alone. Otherwise
    // 640x480-60" would pass as a word in "640x480-60", with a quote before it and the end of the
    // text after it.
    bool quoted_name = name[length - 1] == '"';
    // Resuming one character further on gives later occurrences their chance: 640x480 is refused
    // in "640x480-60", where a dash follows, and the search goes on.
    for (const char *at = strstr(text, name); at; at = strstr(at + 1, name)) {
        char before = at == text ? ' ' : at[-1];
        char after = at[length];
        if (before == '"' && after == '"')
            return true;
        if (!quoted_name && (isspace((unsigned char)before) || before == '"') &&
            (after == '\0' || isspace((unsigned char)after)))
            return true;
    }
    return false;
}

namespace {

void set_bit(__u32 *word, __u32 bit, bool on)
{
    *word = on ? *word | bit : *word & ~bit;
}

} // namespace

// Both loops read from the same db: the first ends just past the matching mode line, the second
// carries on to endmode. Settings the mode doesn't mention keep what var held. Lines are stored as
// they are read, so after a false result var may already be partly changed.
bool fbset_read_mode(cfgfile_state *db, const char *name, fb_var_screeninfo *var)
{
    const unsigned flags = cfg_normal | cfg_tokens(2, 1);
    char *tokens[2];
    bool found = false, ended = false;
    while (!found && cfgfile_next_line(db, tokens, flags, "# \t\r"))
        found = strcmp(tokens[0], "mode") == 0 && tokens[1] && fbset_mode_names(tokens[1], name);
    while (found && !ended && cfgfile_next_line(db, tokens, flags, "# \t")) {
        const char *word = tokens[0], *value = tokens[1] ? tokens[1] : "";
        if (strcmp(word, "endmode") == 0) {
            ended = true;
        } else if (strcmp(word, "geometry") == 0 || strcmp(word, "timings") == 0) {
            bool geometry = word[0] == 'g';
            int values[7];
            // n is how many numbers were read. A short line sets just the leading fields, and a
            // negative result from sscanf sets none.
            int n = geometry ? sscanf(value, "%d %d %d %d %d", &values[0], &values[1], &values[2], &values[3],
                                      &values[4])
                             : sscanf(value, "%d %d %d %d %d %d %d", &values[0], &values[1], &values[2],
                                      &values[3], &values[4], &values[5], &values[6]);
            for (int i = 0; i < n; i++)
                *field_of(var, (geometry ? field_xres : field_pixclock) + i) = __u32(values[i]);
        } else if (strcmp(word, "interlaced") == 0 || strcmp(word, "double") == 0) {
            // These switches are on unless the value is the one word that turns them off: false
            // here and for extsync, low for the sync polarities.
            set_bit(&var->vmode, word[0] == 'i' ? FB_VMODE_INTERLACED : FB_VMODE_DOUBLE, strcmp(value, "false") != 0);
        } else if (strcmp(word, "hsync") == 0 || strcmp(word, "vsync") == 0 || strcmp(word, "csync") == 0) {
            __u32 bit = word[0] == 'h' ? FB_SYNC_HOR_HIGH_ACT : word[0] == 'v' ? FB_SYNC_VERT_HIGH_ACT
                                                                               : FB_SYNC_COMP_HIGH_ACT;
            set_bit(&var->sync, bit, strcmp(value, "low") != 0);
        } else if (strcmp(word, "extsync") == 0) {
            set_bit(&var->sync, FB_SYNC_EXT, strcmp(value, "false") != 0);
        }
    }
    return ended;
}

namespace {

// Prints in the database's own form, with the rates on a comment line. A pixclock of 39722
// picoseconds gives 25.175 MHz; 800 dots a line make 31.469 kHz, 525 lines a frame 59.940 Hz, and
// adding 0.5 before truncating names the mode 640x480-60.
void print_mode(const fb_var_screeninfo *var)
{
    double dot = 0, line = 0, frame = 0;
    unsigned line_length = var->xres + var->left_margin + var->right_margin + var->hsync_len;
    unsigned frame_length = var->yres + var->upper_margin + var->lower_margin + var->vsync_len;
    if (var->pixclock) {
        dot = 1e12 / var->pixclock;
        line = line_length ? dot / line_length : 0;
        frame = frame_length ? line / frame_length : 0;
    }
    printf("\nmode \"%ux%u-%u\"\n\t# D: %.3f MHz, H: %.3f kHz, V: %.3f Hz\n"
           "\tgeometry %u %u %u %u %u\n\ttimings %u %u %u %u %u %u %u\n\taccel %s\n"
           "\trgba %u/%u,%u/%u,%u/%u,%u/%u\nendmode\n\n",
           var->xres, var->yres, unsigned(frame + 0.5), dot / 1e6, line / 1e3, frame, var->xres, var->yres,
           var->xres_virtual, var->yres_virtual, var->bits_per_pixel, var->pixclock, var->left_margin,
           var->right_margin, var->upper_margin, var->lower_margin, var->hsync_len, var->vsync_len,
           var->accel_flags ? "true" : "false", var->red.length, var->red.offset, var->green.length,
           var->green.offset, var->blue.length, var->blue.offset, var->transp.length, var->transp.offset);
}

} // namespace

// Options are gathered first and applied last: the device's current mode is the base, a named
// database mode goes over it, then the options given. An option thus beats the database, and
// settings nobody mentions survive.
int applet_fbset(int, char **argv)
{
    const char *device = "/dev/fb0", *database = "/etc/fb.modes", *mode = nullptr;
    // Left unset: an entry is read only when its flag in given is true.
    __u32 given_values[field_count];
    bool given[field_count] = {};
    bool all = false, show = false, changed = false;
    for (char **arg = argv + 1; *arg; arg++) {
        if (mode)  // the mode name comes last
            show_applet_usage_and_exit();
        if (**arg != '-') {
            mode = *arg;
            continue;
        }
        const fb_option *option = nullptr;
        for (const fb_option &row : fb_options)
            if (strcmp(*arg + 1, row.name) == 0)
                option = &row;
        if (!option)
            show_applet_usage_and_exit();
        // Stops at the terminating null, so a missing argument is caught before arg moves past the
        // end.
        for (unsigned i = 1; i <= option->arguments; i++)
            if (!arg[i])
                show_applet_usage_and_exit();
        char **values = arg + 1;
        arg += option->arguments;
        switch (option->code) {
        case code_device: device = values[0]; continue;
        case code_database: database = values[0]; continue;
        case code_all: all = true; continue;
        case code_show: show = true; continue;
        case code_ignored: break;
        case code_geometry:
        case code_timings:
        case code_field:
            for (unsigned i = 0; i < option->arguments; i++) {
                given_values[option->field + i] = parse_uint_dec(values[i]);
                given[option->field + i] = true;
            }
            break;
        }
        changed = true;
    }

    int fd = open_or_die(device, O_RDONLY);
    fb_var_screeninfo var;
    ioctl_or_die(fd, FBIOGET_VSCREENINFO, &var, "FBIOGET_VSCREENINFO");
    if (mode) {
        cfgfile_state *db = cfgfile_open(database);
        bool found = db && fbset_read_mode(db, mode, &var);
        cfgfile_close(db);
        // One message covers a database that can't be opened, a mode that is not in it and a mode
        // without endmode.
        if (!found)
            fatal_error("unknown video mode '%s'", mode);
        changed = true;
    }
    if (changed) {
        for (unsigned i = 0; i < field_count; i++)
            if (given[i])
                *field_of(&var, i) = given_values[i];
        if (all)
            var.activate = FB_ACTIVATE_ALL;
        // The kernel writes the mode it settled on back into var, so print_mode shows what was
        // really set.
        ioctl_or_die(fd, FBIOPUT_VSCREENINFO, &var, "FBIOPUT_VSCREENINFO");
    }
    if (show || !changed)
        print_mode(&var);
    close(fd);
    return 0;
}
