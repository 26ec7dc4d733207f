#include "support/filetree.h"

#include <sys/stat.h>
#include <cstring>

static mode_t current_umask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

static int parse_octal_mode(const char *text, mode_t *mode)
{
    mode_t value = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '7')
            return 0;
        value = value * 8 + (*p - '0');
        if (value > 07777)
            return 0;
    }
    *mode = (*mode & ~static_cast<mode_t>(07777)) | value;
    return 1;
}

int parse_mode_spec(const char *text, mode_t *mode)
{
    if (*text >= '0' && *text <= '7')
        return parse_octal_mode(text, mode);
    mode_t result = *mode;
    const char *p = text;
    while (*p) {
        if (*p == ',') {
            p++;
            continue;
        }
        mode_t who = 0;
        for (;; p++) {
            if (*p == 'a')
                who |= 07777;
            else if (*p == 'u')
                who |= 04700;
            else if (*p == 'g')
                who |= 02070;
            else if (*p == 'o')
                who |= 00007;
            else
                break;
        }
        if (*p != '+' && *p != '-' && *p != '=')
            return 0;
        while (*p == '+' || *p == '-' || *p == '=') {
            char action = *p++;
            // Copies and X look at the mode as it was before '=' cleared it.
            mode_t before = result;
            if (action == '=')
                result &= ~(who ? who : 07777);
            mode_t bits = 0;
            if (*p && strchr("ugo", *p)) {
                int shift = *p == 'u' ? 6 : *p == 'g' ? 3 : 0;
                bits = ((before >> shift) & 7) * 0111;
                p++;
            } else {
                for (; *p && strchr("rwxXst", *p); p++) {
                    switch (*p) {
                    case 'r': bits |= 0444; break;
                    case 'w': bits |= 0222; break;
                    case 'x': bits |= 0111; break;
                    case 'X':
                        if (S_ISDIR(before) || (before & 0111))
                            bits |= 0111;
                        break;
                    case 's': bits |= 06000; break;
                    case 't': bits |= 01000; break;
                    }
                }
            }
            bits &= who ? who : ~current_umask() & 07777;
            if (action == '-')
                result &= ~bits;
            else
                result |= bits;
        }
        if (*p && *p != ',')
            return 0;
    }
    *mode = result;
    return 1;
}
