// inetd's service records and its reader of configuration lines.
#pragma once
#include <sys/socket.h>
#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

struct inetd_builtin;

struct inetd_service {
    inetd_service *next;
    int fd;             // -1 while closed
    std::string host;   // "*" = any
    std::string service;  // name, port or Unix-domain path
    std::string protocol;
    int wait;           // 0 nowait, 1 wait and idle, else the running server's pid
    int busy_pid;       // a nowait server holding the service socket itself
    uint8_t socket_type;  // 255: a word no socket call takes
    uint8_t family;
    uint8_t ip_protocol;
    bool present;
    int rate;           // starts per 60 s, 0 unlimited
    int start_count;
    long period_start;
    std::string user;
    std::string group;  // empty: the user's own
    const inetd_builtin *builtin;
    sockaddr_storage address;
    socklen_t address_len;  // 0: none (unknown service or host)
    std::string server;
    std::vector<std::string> arguments;
};

// The built-in service of that exact name, or none.
const inetd_builtin *inetd_find_builtin(const char *name);

constexpr unsigned inetd_max_fields = 26;
constexpr unsigned inetd_max_arguments = 20;

// One configuration line's fields (count of them, at most inetd_max_fields) into one new record
// per host, appended to out in list order; a line of a lone "HOST:" sets default_host. Errors are
// reported with line; false when the line gives nothing.
bool inetd_parse_line(char **fields, int count, unsigned line, std::string &default_host, int default_rate,
                      std::vector<inetd_service *> &out);
