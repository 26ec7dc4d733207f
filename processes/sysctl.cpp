// sysctl: read and write kernel parameters under /proc/sys.
#include "framework/applet.h"
#include "support/cfgfile.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/options.h"
#include "support/wrappers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum : uint32_t { show_names = 0x1, report_unknown = 0x2, opt_all_a = 0x4, opt_all = 0x8, opt_load = 0x10,
                  write_mode = 0x20 };

uint32_t sysctl_flags;

// Dots between existing directories become slashes; dots inside names stay.
std::string convert_key(const char *key)
{
    std::string path = std::string(key) + ".";
    size_t floor = 0;
    for (;;) {
        bool converted = false;
        for (size_t dot = path.size(); dot-- > floor;) {
            if (path[dot] != '.')
                continue;
            std::string before = path.substr(0, dot);
            if (!before.empty() && access(before.c_str(), F_OK) == 0) {
                path[dot] = '/';
                floor = dot + 1;
                converted = true;
                break;
            }
        }
        if (!converted)
            break;
    }
    path.pop_back();
    return path;
}

bool has_parent_component(const char *path)
{
    for (const char *p = path; *p;) {
        size_t n = strcspn(p, "/");
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return true;
        p += n;
        if (*p)
            p++;
    }
    return false;
}

// A key can only name something below /proc/sys.
bool key_escapes(const char *key, const std::string &path)
{
    return key[0] == '/' || has_parent_component(key) || has_parent_component(path.c_str());
}

std::string display_key(const std::string &path)
{
    std::string key = path;
    for (char &c : key)
        if (c == '/')
            c = '.';
    return key;
}

int report_open_failure(const std::string &key)
{
    if (errno == ENOENT) {
        if (sysctl_flags & report_unknown)
            report_error("error: '%s' is an unknown key", key.c_str());
    } else {
        report_error_with_errno("error %sing key '%s'", (sysctl_flags & write_mode) ? "sett" : "read",
                                key.c_str());
    }
    return 1;
}

int apply_path(const std::string &path, const char *value);

int apply_directory(const std::string &path)
{
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return -1;
    int result = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        std::string child = path == "." ? entry->d_name : path + "/" + entry->d_name;
        result |= apply_path(child, nullptr);
    }
    closedir(dir);
    return result;
}

int apply_path(const std::string &path, const char *value)
{
    struct stat sb;
    if (!(sysctl_flags & write_mode) && stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode))
        return apply_directory(path);
    std::string key = display_key(path);
    if (sysctl_flags & write_mode) {
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0)
            return report_open_failure(key);
        write_str_or_die(fd, value);
        close(fd);
        if (sysctl_flags & show_names)
            printf("%s = ", key.c_str());
        printf("%s\n", value);
        return 0;
    }
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return report_open_failure(key);
    char *text = read_fd_alloc(fd, nullptr);
    int saved = errno;
    close(fd);
    if (!text) {
        errno = saved;
        report_error_with_errno("error reading key '%s'", key.c_str());
        return 1;
    }
    for (char *line = text; *line;) {
        char *end = strchrnul(line, '\n');
        if (sysctl_flags & show_names)
            printf("%s = ", key.c_str());
        printf("%.*s\n", int(end - line), line);
        line = *end ? end + 1 : end;
    }
    free(text);
    return 0;
}

// An operand: KEY in read mode, KEY=VALUE in write mode.
int apply_setting(char *text)
{
    char *value = nullptr;
    if (sysctl_flags & write_mode) {
        char *equals = strchr(text, '=');
        if (!equals) {
            report_error("error: '%s' must be of the form name=value", text);
            return 1;
        }
        if (equals == text || !equals[1]) {
            report_error("error: malformed setting '%s'", text);
            return 1;
        }
        *equals = '\0';
        value = equals + 1;
    }
    std::string path = convert_key(text);
    if (key_escapes(text, path)) {
        if (sysctl_flags & report_unknown)
            report_error("error: '%s' is an unknown key", text);
        return 1;
    }
    return apply_path(path, value);
}

int load_file(const char *name)
{
    cfgfile_state *file = cfgfile_open(name);
    if (!file)
        return 1;
    if (chdir("/proc/sys") != 0)
        fatal_errno_for("/proc/sys");
    int result = 0;
    char *tokens[2];
    while (int count = cfgfile_next_line(file, tokens, cfg_normal | cfg_tokens(2, 1), "# \t=")) {
        std::string setting = std::string(tokens[0]) + "=" + (count > 1 ? tokens[1] : "");
        result |= apply_setting(setting.data());
    }
    cfgfile_close(file);
    return result ? 1 : 0;
}

}  // namespace

int applet_sysctl(int, char **argv)
{
    sysctl_flags = parse_options(argv, "+neAapw") ^ (show_names | report_unknown);
    char **operands = argv + optind;
    if (sysctl_flags & opt_load) {
        sysctl_flags |= write_mode;
        return load_file(*operands ? *operands : "/etc/sysctl.conf");
    }
    if (chdir("/proc/sys") != 0)
        fatal_errno_for("/proc/sys");
    if (sysctl_flags & (opt_all | opt_all_a))
        return apply_path(".", nullptr) ? 1 : 0;
    int result = 0;
    for (; *operands; operands++)
        result |= apply_setting(*operands);
    return result;
}
