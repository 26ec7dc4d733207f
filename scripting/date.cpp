// date: show the time in a format, read a date in one of several forms, set the clock.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Settles on one moment, optionally sets the system clock to it, and prints it through strftime.
// The moment starts as the current time or a reference file's modification time. A date from an
// option or operand is then parsed over its broken-down form and converted back, so now and tm
// agree before the output is built.
enum : uint32_t {
    // Bits follow the order of the letters in the parse_options string, R first and D last, so the
    // two must change together.
    date_rfc = 0x1,
    date_set = 0x2,
    date_utc = 0x4,
    date_show = 0x8,
    date_reference = 0x10,
    date_iso = 0x20,
    date_input_format = 0x40,
};

// MMDDhhmm[[CC]YY][.ss] becomes [[CC]YY]MMDDhhmm[.ss], the order the date reader expects.
static const char *reorder_set_operand(const char *text, char *out, size_t size)
{
    size_t digits = strspn(text, "0123456789");
    const char *rest = text + digits;
    bool seconds = rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9' && rest[2] >= '0' &&
                   rest[2] <= '9' && !rest[3];
    if (!digits || (*rest && !seconds))
        return text;
    if (digits != 8 && digits != 10 && digits != 12)
        fatal_error("invalid date '%s'", text);
    // At least 8 digits are certain here, so the subtraction cannot go below zero. 123108302024.15
    // has 12 digits: 2024 comes first, then 12310830, then .15, giving 202412310830.15.
    snprintf(out, size, "%.*s%.8s%s", static_cast<int>(digits - 8), text + 8, text, rest);
    return out;
}

int applet_date(int, char **argv)
{
    option_rules = "d--s:s--d:R--I:I--R";
    long_options_list = "rfc-822\0\0R"
                        "rfc-2822\0\0R"
                        "set\0\1s"
                        "utc\0\0u"
                        "date\0\1d"
                        "reference\0\1r";
    const char *date_text = nullptr;
    const char *reference = nullptr;
    const char *iso_word = nullptr;
    const char *input_format = nullptr;
    uint32_t opts = parse_options(argv, "Rs:ud:r:I::D:", &date_text, &date_text, &reference,
                                  &iso_word, &input_format);
    if (opts & date_utc)
        setenv_or_die("TZ", "UTC0");

    int iso_level = 0;
    if (opts & date_iso) {
        if (iso_word) {
            iso_level = index_in_string_list_prefix("date\0hours\0minutes\0seconds\0", iso_word);
            if (iso_level < 0)
                show_applet_usage_and_exit();
        }
    }

    const char *format = nullptr;
    char reordered[64];
    bool set_clock = opts & date_set;
    for (char **operand = argv + optind; *operand; operand++) {
        if (**operand == '+' && !format) {
            format = *operand + 1;
        } else if (!(opts & (date_set | date_show)) && !date_text) {
            date_text = reorder_set_operand(*operand, reordered, sizeof(reordered));
            set_clock = true;
        } else {
            show_applet_usage_and_exit();
        }
    }

    struct tm tm;
    time_t now;
    if (opts & date_reference) {
        struct stat st;
        stat_or_die(reference, &st);
        now = st.st_mtime;
    } else {
        now = time(nullptr);
    }
    localtime_r(&now, &tm);

    int status = 0;
    if (date_text) {
        // The time of day is cleared before parsing so that a text without one can mean midnight;
        // the day, month and year stay as defaults.
        tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
        if (opts & date_input_format) {
            if (!strptime(date_text, input_format, &tm))
                fatal_error("invalid date '%s'", date_text);
        } else {
            parse_user_date(date_text, &tm);
        }
        // localtime_r left the starting moment's daylight saving flag in tm; kept, it could move a
        // January date entered in July by an hour. With -1, mktime works the flag out for the date
        // itself.
        if (date_text[0] != '@')
            tm.tm_isdst = -1;
        now = mktime_or_die(date_text, &tm);
        if (opts & date_utc)
            setenv_or_die("TZ", "UTC0");
        localtime_r(&now, &tm);
        if (set_clock) {
            struct timespec ts = {now, 0};
            if (clock_settime(CLOCK_REALTIME, &ts)) {
                report_error_with_errno("can't set date");
                status = 1;
            }
        }
    }

    char built[64];
    if (!format) {
        const char *zone = (opts & date_utc) ? "%Z" : "%z";
        if (opts & date_iso) {
            // iso_level indexes this table, so its order must match the word list searched above.
            // Level 0 has no time and therefore gets no zone.
            static const char *const iso_forms[] = {"%Y-%m-%d", "%Y-%m-%dT%H", "%Y-%m-%dT%H:%M",
                                                    "%Y-%m-%dT%H:%M:%S"};
            snprintf(built, sizeof(built), "%s%s", iso_forms[iso_level], iso_level ? zone : "");
        } else if (opts & date_rfc) {
            // Doubled percent signs survive snprintf as single ones for strftime; only the zone is
            // filled in now.
            snprintf(built, sizeof(built), "%%a, %%d %%b %%Y %%H:%%M:%%S %s", zone);
        } else {
            snprintf(built, sizeof(built), "%%a %%b %%e %%H:%%M:%%S %%Z %%Y");
        }
        format = built;
    } else if (strncmp(format, "%f", 2) == 0) {
        format = "%Y.%m.%d-%H:%M:%S";
    }
    // An operand of just '+' gives an empty format, which skips strftime and prints a bare
    // newline.
    shared_work_area[0] = '\0';
    if (*format)
        strftime(shared_work_area, sizeof(shared_work_area), format, &tm);
    puts(shared_work_area);
    fflush(stdout);
    return status;
}
