// ifup and ifdown: the stanzas of /etc/network/interfaces turned into shell commands.
#include "framework/applet.h"
#include "support/accounts.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/options.h"
#include "support/process.h"
#include "support/strings.h"
#include "support/wrappers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Brings network interfaces up or down by running shell commands made from an interfaces file.
// read_interfaces parses the file into stanzas, each tied to a method with command templates for
// both directions. For a target, iface_target picks the stanza, helped by the state file or
// mapping scripts, and iface_change goes through its sequence twice: first to see that the
// templates can be filled, then for real between the hooks. The shared ifs holds the options and
// the commands' environment. A state file records the stanza in use, guarded by a lock per
// interface and one on the file itself.
enum : uint32_t {
    opt_all = 0x1,
    opt_no_act = 0x2,
    opt_verbose = 0x4,
    opt_force = 0x8,
    opt_no_mappings = 0x10,
    opt_file = 0x20,
};

// One line per configured interface, physical=logical: the device and the stanza that set it up.
const char ifstate_path[] = "/var/run/ifstate";
const char interface_lock_prefix[] = "/var/run/ifupdown-";

struct iface_option {
    std::string name, value;
};

struct iface_method;

// family and method point into the constant tables, which outlive the definitions. options keeps
// the order of the file, which is the order in which repeated hook options run.
struct iface_definition {
    const char *family;
    const iface_method *method;
    std::string name;
    std::vector<iface_option> options;
};

struct iface_mapping {
    std::vector<std::string> patterns;
    std::string script;
    bool has_script;
    std::vector<std::string> maps;
};

struct interfaces_config {
    std::vector<std::string> autos;
    std::vector<iface_definition> ifaces;
    std::vector<iface_mapping> mappings;
};

using exec_function = bool (*)(const std::string &command);

// The templates of one direction; dhcp's sequences have steps of their own.
enum : uint8_t { seq_plain, seq_dhcp_up, seq_dhcp_down };
// The kind changes how run_sequence treats steps: seq_dhcp_up stops at the first failure,
// seq_dhcp_down pauses after its first command.
struct iface_sequence {
    uint8_t kind;
    std::vector<const char *> templates;
};

struct iface_method {
    const char *name;
    iface_sequence up, down;
};

#define STATIC_DOWN "ip addr flush dev %iface%", "ip link set %iface% down"

// %name% is replaced by a variable, and [[...]] is left out as a whole when a variable in it has
// no value; a missing variable outside brackets makes the template fail.
const iface_method inet_methods[] = {
    {"manual", {seq_plain, {}}, {seq_plain, {}}},
    {"wvdial",
     {seq_plain, {"start-stop-daemon --start -x wvdial -p /var/run/wvdial.%iface% -b -m --[[ %provider%]]"}},
     {seq_plain, {"start-stop-daemon --stop -x wvdial -p /var/run/wvdial.%iface% -s 2"}}},
    {"ppp", {seq_plain, {"pon[[ %provider%]]"}}, {seq_plain, {"poff[[ %provider%]]"}}},
    {"static",
     {seq_plain,
      {"ip addr add %address%/%bnmask%[[ broadcast %broadcast%]] dev %iface%[[ peer %pointopoint%]][[ label %label%]]",
       "ip link set[[ mtu %mtu%]][[ addr %hwaddress%]] %iface% up",
       "[[ip route add default via %gateway% dev %iface%[[ prio %metric%]]]]"}},
     {seq_plain, {STATIC_DOWN}}},
    {"bootp",
     {seq_plain, {"bootpc[[ --bootfile %bootfile%]] --dev %iface%[[ --server %server%]][[ --hwaddr %hwaddr%]] "
                  "--returniffail --serverbcast"}},
     {seq_plain, {STATIC_DOWN}}},
    {"dhcp",
     {seq_dhcp_up,
      {"ip link set[[ addr %hwaddress%]] %iface% up",
       "vexnac -R -n -p /var/run/vexnac.%iface%.pid -i %iface%[[ -H %hostname%]][[ -x 61:%client%]][[ -s %script%]]"
       "[[ %vexnac_opts%]]"}},
     {seq_dhcp_down,
      {"test -f /var/run/vexnac.%iface%.pid && kill `cat /var/run/vexnac.%iface%.pid` 2>/dev/null", STATIC_DOWN}}},
    {"loopback", {seq_plain, {"ip addr add 127.0.0.1/8 dev %iface%", "ip link set %iface% up"}},
     {seq_plain, {STATIC_DOWN}}},
};

const iface_method inet6_methods[] = {
    {"v4tunnel",
     {seq_plain,
      {"ip tunnel add %iface% mode sit remote %endpoint%[[ local %local%]][[ ttl %ttl%]]", "ip link set %iface% up",
       "ip addr add %address%/%netmask% dev %iface%", "[[ip route add ::/0 via %gateway%]]"}},
     {seq_plain, {"ip tunnel del %iface%"}}},
    {"static",
     {seq_plain,
      {"ip addr add %address%/%netmask% dev %iface%[[ label %label%]]",
       "ip link set[[ mtu %mtu%]][[ addr %hwaddress%]] %iface% up",
       "[[ip route add ::/0 via %gateway%[[ prio %metric%]]]]"}},
     {seq_plain, {"ip link set %iface% down"}}},
    {"manual", {seq_plain, {}}, {seq_plain, {}}},
    {"loopback", {seq_plain, {"ip addr add ::1 dev %iface%", "ip link set %iface% up"}},
     {seq_plain, {"ip link set %iface% down"}}},
};

struct iface_family {
    const char *name;
    const iface_method *methods;
    size_t count;
};
const iface_family families[] = {
    {"inet", inet_methods, sizeof(inet_methods) / sizeof(inet_methods[0])},
    {"inet6", inet6_methods, sizeof(inet6_methods) / sizeof(inet6_methods[0])},
};

// One static instance, reached through ifs. environment owns the strings that environment_array
// points to.
struct ifupdown_state {
    uint32_t flags;
    std::string shell;
    const char *path;
    std::vector<std::string> environment;
    const std::string *bad_netmask;  // the netmask that a template could not use
};
ifupdown_state *ifs;

// ---- templates ----

const std::string *option_value(const iface_definition &d, const std::string &name)
{
    for (const iface_option &o : d.options)
        if (o.name == name)
            return &o.value;
    return nullptr;
}

bool lookup_template_variable(const std::string &name, const iface_definition &d, std::string *out)
{
    // During iface_change d.name is the physical name, since iface_target swaps it in. Both names
    // have a value for any stanza, so the optional label part is kept.
    if (name == "iface" || name == "label") {
        *out = d.name;
        return true;
    }
    const std::string *v = option_value(d, name);
    if (v) {
        *out = *v;
        // The value may begin with the hardware type: "ether X" gives X, and a value of one word
        // stays as it is.
        if (name.compare(0, 9, "hwaddress") == 0) {
            size_t p = out->find_first_of(" \t");
            if (p != std::string::npos)
                *out = out->substr(out->find_first_not_of(" \t", p) == std::string::npos
                                       ? out->size()
                                       : out->find_first_not_of(" \t", p));
        }
        return true;
    }
    if (name.compare(0, 6, "bnmask") == 0) {
        const std::string *mask = option_value(d, "netmask");
        if (!mask)
            return false;
        // only a dotted quad with its ones first is a mask; anything else would reach ip as nonsense
        in_addr a;
        unsigned prefix = 0;
        bool contiguous = false;
        if (inet_pton(AF_INET, mask->c_str(), &a) == 1) {
            uint32_t m = ntohl(a.s_addr);
            while (prefix < 32 && (m & (0x80000000u >> prefix)))
                prefix++;
            contiguous = prefix == 32 || (m << prefix) == 0;
        }
        if (!contiguous) {
            ifs->bad_netmask = mask;
            return false;
        }
        if (prefix == 0)
            return false;
        *out = std::to_string(prefix);
        return true;
    }
    return false;
}

// 1 on success; an empty result succeeds without a call.
int expand_command_template(const char *tpl, const iface_definition &d, exec_function exec)
{
    std::string result;
    // start is the length of the result when the bracket opened, the point to cut back to; ok
    // turns false when a variable in that group is missing. Group 0 is the text outside brackets.
    struct group {
        size_t start;
        bool ok;
    } groups[10];
    int depth = 0;
    groups[0] = {0, true};
    for (const char *p = tpl; *p;) {
        // The bound keeps depth at 9 or below, the last index of groups.
        if (p[0] == '[' && p[1] == '[' && depth < 9) {
            groups[++depth] = {result.size(), true};
            p += 2;
        } else if (p[0] == ']' && p[1] == ']' && depth > 0) {
            // A cut touches its own group alone: with a gateway but no metric, the route command
            // stays and just its prio part goes.
            if (!groups[depth].ok)
                result.resize(groups[depth].start);
            depth--;
            p += 2;
        } else if (p[0] == '\\' && p[1]) {
            result += p[1];
            p += 2;
        } else if (p[0] == '%') {
            const char *end = strchr(p + 1, '%');
            if (!end)
                return 0;
            std::string value;
            if (lookup_template_variable(std::string(p + 1, end), d, &value))
                result += value;
            else
                groups[depth].ok = false;
            p = end + 1;
        } else {
            result += *p++;
        }
    }
    // An unclosed group or a missing variable outside brackets fails the whole template.
    if (depth > 0 || !groups[0].ok)
        return 0;
    // Happens when the whole command is optional, such as the default route of a stanza with no
    // gateway.
    if (result.empty())
        return 1;
    return exec(result) ? 1 : 0;
}

// Stands in for run_shell_command in the first pass, where filling the templates is the whole
// test.
bool check_only_exec(const std::string &)
{
    return true;
}

// The pointers lead into ifs->environment and are good until build_iface_environment refills it.
std::vector<char *> environment_array()
{
    std::vector<char *> env;
    for (std::string &e : ifs->environment)
        env.push_back(&e[0]);
    env.push_back(nullptr);
    return env;
}

bool run_shell_command(const std::string &command)
{
    if (ifs->flags & (opt_verbose | opt_no_act)) {
        printf("%s\n", command.c_str());
        fflush(stdout);
    }
    if (ifs->flags & opt_no_act)
        return true;
    // The array and the shell are prepared before vfork, because the child runs in the parent's
    // memory until execle.
    std::vector<char *> env = environment_array();
    const char *shell = ifs->shell.c_str();
    // Puts buffered text out before the command writes its own, keeping the order of the output.
    fflush(nullptr);
    pid_t pid = vfork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        execle(shell, shell, "-c", command.c_str(), static_cast<char *>(nullptr), env.data());
        // _exit and not exit: the child must not run the parent's exit handlers or flush its
        // streams.
        _exit(127);
    }
    int status;
    if (waitpid_eintr(pid, &status, 0) < 0)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The number of commands when all succeeded, else 0.
int run_sequence(const iface_sequence &seq, const iface_definition &d, exec_function exec)
{
    int done = 0;
    bool ok = true;
    for (size_t i = 0; i < seq.templates.size(); i++) {
        // Run before it is joined with ok, so an earlier failure does not keep later steps from
        // running: after a failed address flush the link is still set down.
        bool step = expand_command_template(seq.templates[i], d, exec) != 0;
        ok = ok && step;
        done++;
        if (seq.kind == seq_dhcp_up && !step)
            return 0;
        if (seq.kind == seq_dhcp_down && i == 0)
            usleep(100000);  // the client's release goes out before the address does
    }
    // 0 stands for failure, so methods without commands, such as manual, report 1.
    if (seq.templates.empty())
        return 1;
    return ok ? done : 0;
}

std::string format_env_assignment(const std::string &name, const std::string &value)
{
    std::string out;
    // Makes a name the shell accepts: - becomes _, small letters become capitals and other
    // characters are dropped, so IF_bridge-ports gives IF_BRIDGE_PORTS. The value is taken as it
    // is.
    for (char c : name) {
        if (c == '-')
            c = '_';
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
            out += c;
    }
    return out + '=' + value;
}

// Replaces the environment for one phase. Hook options are left out since they are commands, not
// settings, and PATH is the one variable passed on from the caller.
void build_iface_environment(const iface_definition &d, const char *mode, const char *phase)
{
    std::vector<std::string> &env = ifs->environment;
    env.clear();
    for (const iface_option &o : d.options)
        if (o.name != "up" && o.name != "down" && o.name != "pre-up" && o.name != "post-down")
            env.push_back(format_env_assignment("IF_" + o.name, o.value));
    env.push_back(format_env_assignment("IFACE", d.name));
    env.push_back(format_env_assignment("ADDRFAM", d.family));
    env.push_back(format_env_assignment("METHOD", d.method->name));
    env.push_back(format_env_assignment("MODE", mode));
    env.push_back(format_env_assignment("PHASE", phase));
    if (ifs->path)
        env.push_back(format_env_assignment("PATH", ifs->path));
}

// The stanza's own commands for the phase run first, in file order, then the scripts of the
// phase's directory. The first failure ends the phase there.
bool run_hook_options(const iface_definition &d, const char *name)
{
    for (const iface_option &o : d.options)
        if (o.name == name && !run_shell_command(o.value))
            return false;
    return run_shell_command(std::string("run-parts /etc/network/if-") + name + ".d");
}

// 1 when it worked, 0 when a command or hook failed, -1 when a template could not be filled; in
// that last case nothing was run.
int iface_change(const iface_definition &d, bool up)
{
    const iface_sequence &seq = up ? d.method->up : d.method->down;
    // The dry pass comes before the first hook, so a stanza with a missing variable leaves the
    // system untouched.
    if (!run_sequence(seq, d, check_only_exec))
        return -1;
    build_iface_environment(d, up ? "start" : "stop", up ? "pre-up" : "pre-down");
    if (!run_hook_options(d, up ? "pre-up" : "down"))
        return 0;
    if (!run_sequence(seq, d, run_shell_command))
        return 0;
    // The hooks after the commands see a PHASE of their own, so the environment is built again.
    build_iface_environment(d, up ? "start" : "stop", up ? "post-up" : "post-down");
    if (!run_hook_options(d, up ? "up" : "post-down"))
        return 0;
    return 1;
}

// ---- the interfaces file ----

std::vector<std::string> split_words(const std::string &line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (true) {
        i = line.find_first_not_of(" \t\n", i);
        if (i == std::string::npos)
            break;
        size_t end = line.find_first_of(" \t\n", i);
        if (end == std::string::npos)
            end = line.size();
        words.push_back(line.substr(i, end - i));
        i = end;
    }
    return words;
}

// The line from its first word on, for the messages.
std::string from_first_word(const std::string &line)
{
    size_t start = line.find_first_not_of(" \t\n");
    return start == std::string::npos ? std::string() : line.substr(start);
}

// The first word of the line, for the messages.
std::string first_word_text(const std::string &line)
{
    std::string text = from_first_word(line);
    return text.substr(0, text.find_first_of(" \t\n"));
}

void read_interfaces(const char *path, interfaces_config *cfg)
{
    FILE *f = open_stream_read_or_die(path);
    enum { section_none, section_iface, section_mapping } section = section_none;
    char *raw;
    while ((raw = read_line_alloc_chomp(f))) {
        std::string line = raw;
        free(raw);
        // A comment ends at its own line, whatever its last character.
        size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] == '#')
            continue;
        // A trailing backslash joins the next line with nothing between, and the joined line may
        // end in one as well. At the end of the file the text read so far is used.
        while (!line.empty() && line.back() == '\\') {
            line.pop_back();
            char *more = read_line_alloc_chomp(f);
            if (!more)
                break;
            line += more;
            free(more);
        }
        std::vector<std::string> w = split_words(line);
        if (w.empty() || w[0][0] == '#')
            continue;
        if (w[0] == "mapping") {
            iface_mapping m;
            m.patterns.assign(w.begin() + 1, w.end());
            m.has_script = false;
            cfg->mappings.push_back(m);
            section = section_mapping;
        } else if (w[0] == "iface") {
            if (w.size() < 4)
                fatal_error("too few parameters for line \"%s\"", from_first_word(line).c_str());
            if (w.size() > 4)
                fatal_error("too many parameters \"%s\"", first_word_text(line).c_str());
            const iface_family *fam = nullptr;
            for (const iface_family &f2 : families)
                if (w[2] == f2.name)
                    fam = &f2;
            if (!fam)
                fatal_error("unknown address type \"%s\"", w[2].c_str());
            const iface_method *method = nullptr;
            for (size_t i = 0; i < fam->count; i++)
                if (w[3] == fam->methods[i].name)
                    method = &fam->methods[i];
            if (!method)
                fatal_error("unknown method \"%s\"", w[3].c_str());
            // A name may appear once per family, so an inet and an inet6 stanza can share it;
            // iface_target then runs both.
            for (const iface_definition &d : cfg->ifaces)
                if (d.name == w[1] && d.family == fam->name)
                    fatal_error("duplicate interface \"%s\"", w[1].c_str());
            cfg->ifaces.push_back({fam->name, method, w[1], {}});
            section = section_iface;
        } else if (w[0] == "auto") {
            for (size_t i = 1; i < w.size(); i++) {
                for (const std::string &a : cfg->autos)
                    if (a == w[i])
                        fatal_error("interface declared auto twice \"%s\"", w[i].c_str());
                cfg->autos.push_back(w[i]);
            }
            // An option line after auto belongs to no section and is fatal.
            section = section_none;
        } else if (section == section_iface) {
            // The value is cut from the line itself rather than from the words, which keeps the
            // blanks inside a command.
            size_t start = line.find_first_not_of(" \t\n");
            size_t after = line.find_first_of(" \t\n", start);
            size_t vstart = after == std::string::npos ? std::string::npos : line.find_first_not_of(" \t\n", after);
            std::string value = vstart == std::string::npos ? "" : line.substr(vstart);
            if (value.empty())
                fatal_error("option with empty value \"%s\"", first_word_text(line).c_str());
            std::string name = w[0];
            // The aliases are folded here, so run_hook_options has four names to deal with.
            if (name == "post-up")
                name = "up";
            else if (name == "pre-down")
                name = "down";
            iface_definition &d = cfg->ifaces.back();
            // Hook options may repeat and run one after another; another option given twice is an
            // error, as option_value would use just the first.
            if (name != "up" && name != "down" && name != "pre-up" && name != "post-down" && option_value(d, name))
                fatal_error("duplicate option \"%s\"", first_word_text(line).c_str());
            d.options.push_back({name, value});
        } else if (section == section_mapping && w[0] == "script") {
            iface_mapping &m = cfg->mappings.back();
            if (m.has_script)
                fatal_error("duplicate script in mapping \"%s\"", first_word_text(line).c_str());
            m.script = w.size() > 1 ? w[1] : "";
            m.has_script = true;
        } else if (section == section_mapping && w[0] == "map") {
            if (w.size() > 1)
                cfg->mappings.back().maps.push_back(w[1]);
        } else {
            fatal_error("misplaced option \"%s\"", first_word_text(line).c_str());
        }
    }
    if (ferror(f))
        fatal_error("%s: I/O error", path);
    fclose(f);
}

// ---- state ----

// path open and locked, that very file: a run that renamed a new copy over it while this one
// waited means another look. -1 with errno when it cannot be had.
int lock_file(const char *path)
{
    for (;;) {
        int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return -1;
        while (flock(fd, LOCK_EX) < 0) {
            if (errno != EINTR) {
                // close may change errno, which the caller reports.
                int err = errno;
                close(fd);
                errno = err;
                return -1;
            }
        }
        struct stat held, named;
        // write_ifstate replaces the file by rename, and a lock on the replaced inode would
        // exclude nobody. Device and inode of the path are therefore compared with those held.
        if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev)
            return fd;
        close(fd);
    }
}

int lock_file_or_die(const std::string &path)
{
    int fd = lock_file(path.c_str());
    if (fd < 0)
        fatal_error_with_errno("can't lock '%s'", path.c_str());
    return fd;
}

// The file's lines in order, each cut at its first blank.
std::vector<std::string> read_ifstate()
{
    std::vector<std::string> list;
    FILE *f = fopen(ifstate_path, "r");
    // No file yet means that no interface is configured.
    if (!f)
        return list;
    char *line;
    while ((line = read_line_alloc(f))) {
        std::string s = line;
        free(line);
        s = s.substr(0, s.find_first_of(" \t\n"));
        list.push_back(s);
    }
    fclose(f);
    return list;
}

std::string *find_ifstate_entry(std::vector<std::string> &list, const std::string &name)
{
    // The = has to follow the name directly, or eth1 would match the line of eth10. The pointer is
    // good until the list changes.
    for (std::string &e : list)
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return &e;
    return nullptr;
}

// A new copy beside the old one, then rename: a crash leaves the old state or the new one.
void write_ifstate(const std::vector<std::string> &list)
{
    // The temporary name is fixed, so the caller has to hold the lock on the state file; being in
    // the same directory keeps the rename within one file system.
    std::string tmp = std::string(ifstate_path) + ".new";
    FILE *f = open_stream_write_or_die(tmp.c_str());
    for (const std::string &e : list)
        fprintf(f, "%s\n", e.c_str());
    // Buffered data can fail as late as fflush or fclose, so all three are checked before the old
    // file is replaced.
    if (fflush(f) != 0 || ferror(f) || fclose(f) != 0)
        fatal_error_with_errno("%s", tmp.c_str());
    if (rename(tmp.c_str(), ifstate_path) != 0)
        fatal_error_with_errno("can't rename '%s'", tmp.c_str());
}

// The script's first output line (trailing white space removed), or the name unchanged.
std::string run_mapping(const iface_mapping &m, const std::string &physical, const std::string &logical)
{
    int to_child[2], from_child[2];
    pipe_or_die(to_child);
    pipe_or_die(from_child);
    fflush(nullptr);
    pid_t pid = fork_or_die();
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        close(to_child[0]);
        // The child's own copy of the write end has to go, or its standard input could not reach
        // its end.
        close(to_child[1]);
        close(from_child[0]);
        close(from_child[1]);
        char *argv[] = {const_cast<char *>(m.script.c_str()), const_cast<char *>(physical.c_str()), nullptr};
        exec_or_die(argv);
    }
    close(to_child[0]);
    // With this copy of the write end closed, reading ends when the script is done, even without
    // output.
    close(from_child[1]);
    FILE *in = fdopen_write_or_die(to_child[1]);
    for (const std::string &line : m.maps)
        fprintf(in, "%s\n", line.c_str());
    // Closing sends the buffered map lines and then the end of input to the script.
    fclose(in);
    FILE *out = fdopen_read_or_die(from_child[0]);
    char *line = read_line_alloc(out);
    fclose(out);
    int status = wait_for_pid_exitcode(pid);
    std::string result = logical;
    if (status == 0 && line) {
        std::string s = line;
        while (!s.empty() && strchr(" \t\n\r\v\f", s.back()))
            s.pop_back();
        result = s;
    }
    free(line);
    return result;
}

// One interface up or down, its record following its own result; false when it failed.
bool iface_target(interfaces_config &cfg, const std::string &target, bool up)
{
    bool failed = false;
    // eth0=home means device eth0 with stanza home; without = both names are the same.
    size_t eq = target.find('=');
    std::string physical = target.substr(0, eq);
    std::string logical = eq == std::string::npos ? physical : target.substr(eq + 1);
    if (!(ifs->flags & opt_force)) {
        std::vector<std::string> st = read_ifstate();
        std::string *entry = find_ifstate_entry(st, physical);
        // Being in the wanted state already counts as success for this target.
        if (up && entry) {
            report_error("interface %s already configured", physical.c_str());
            return true;
        }
        if (!up && !entry) {
            report_error("interface %s not configured", physical.c_str());
            return true;
        }
        // An interface brought up through a mapping comes down with the stanza it used.
        if (!up && eq == std::string::npos)
            logical = entry->substr(physical.size() + 1);
    } else if (!up && eq == std::string::npos) {
        // With force a missing record is no obstacle, but one that exists still names the stanza
        // to undo.
        std::vector<std::string> st = read_ifstate();
        if (std::string *entry = find_ifstate_entry(st, physical))
            logical = entry->substr(physical.size() + 1);
    }
    if (up && !(ifs->flags & opt_no_mappings)) {
        // Mappings are tried in file order against the current name, so a name from one script can
        // match the patterns of a later mapping.
        for (const iface_mapping &m : cfg.mappings) {
            bool match = false;
            for (const std::string &p : m.patterns)
                match = match || fnmatch(p.c_str(), logical.c_str(), 0) == 0;
            if (!match)
                continue;
            if (ifs->flags & opt_verbose)
                printf("Running mapping script %s on %s\n", m.script.c_str(), logical.c_str());
            logical = run_mapping(m, physical, physical);
        }
    }
    bool matched = false;
    for (iface_definition &d : cfg.ifaces) {
        if (d.name != logical)
            continue;
        matched = true;
        // Templates and the IFACE variable take the device from d.name, so it holds the physical
        // name during the change. It is put back because cfg serves the later targets too.
        d.name = physical;
        // Cleared per stanza, so a message cannot show the netmask of an earlier one.
        ifs->bad_netmask = nullptr;
        int r = iface_change(d, up);
        d.name = logical;
        if (r == -1 && ifs->bad_netmask)
            report_error("bad netmask '%s' for %s/%s", ifs->bad_netmask->c_str(), logical.c_str(), d.family);
        else if (r == -1)
            report_error("don't seem to have all the variables for %s/%s", logical.c_str(), d.family);
        if (r != 1)
            failed = true;
    }
    if (ifs->flags & opt_verbose)
        printf("\n");
    // With force an unknown name still goes on to the record below.
    if (!matched && !(ifs->flags & opt_force)) {
        report_error("ignoring unknown interface %s", logical.c_str());
        return false;
    }
    if (ifs->flags & opt_no_act)
        return !failed;
    if (up && failed)
        return false;  // the record stays as it was found
    // Runs for other interfaces change the file too: read, change and write under its lock.
    int lock = lock_file_or_die(ifstate_path);
    std::vector<std::string> st = read_ifstate();
    std::string *entry = find_ifstate_entry(st, physical);
    if (up) {
        std::string line = physical + "=" + logical;
        if (entry)
            *entry = line;
        else
            st.push_back(line);
    } else if (entry) {
        st.erase(st.begin() + (entry - st.data()));
    }
    write_ifstate(st);
    // Closed after the rename: a waiting run then gets the lock on the old inode, and lock_file
    // sends it to the new file.
    close(lock);
    return !failed;
}

}  // namespace

int applet_ifupdown(int, char **argv)
{
    static ifupdown_state state;
    ifs = &state;
    const char *file = "/etc/network/interfaces";
    ifs->flags = parse_options(argv, "anvfmi:", &file);
    argv += optind;
    // Third letter of the applet name: u in ifup, d in ifdown.
    bool up = current_applet[2] == 'u';
    // opt_all and explicit names exclude each other, and without either there is nothing to do.
    if ((ifs->flags & opt_all) ? argv[0] != nullptr : argv[0] == nullptr)
        show_applet_usage_and_exit();
    ifs->shell = get_user_shell();
    ifs->path = getenv("PATH");
    interfaces_config cfg;
    read_interfaces(file, &cfg);
    std::vector<std::string> targets;
    if (ifs->flags & opt_all)
        targets = cfg.autos;
    else
        for (; *argv; argv++)
            targets.push_back(*argv);
    // A failed target does not stop the others; it shows in the exit status.
    bool failed = false;
    for (const std::string &target : targets) {
        // One run at a time per interface, from the look at its record to the new one: a second
        // run waits, then finds what the first did. Other interfaces (a hook's own ifup) go on.
        std::string physical = target.substr(0, target.find('='));
        // Stays -1 in a dry run, which makes no lock file.
        int lock = -1;
        if (!(ifs->flags & opt_no_act))
            lock = lock_file_or_die(interface_lock_prefix + physical + ".lock");
        bool ok = iface_target(cfg, target, up);
        failed = failed || !ok;
        if (lock >= 0)
            close(lock);
    }
    return failed ? 1 : 0;
}

