// The ip family's readers of command-line words on any text: addresses, prefixes, link-layer
// addresses, numbers, realms and route types, then whole tunnel command lines with the tunnel
// ioctls answered here. A refusal returns through the fatal path.
#include "framework/applet.h"
#include "net/ip.h"
#include "net/iptunnel.h"
#include "support/diagnostics.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Stands in for the kernel: a get request has its whole reply filled with 0x5a, so no byte of it
// is zero, and other requests succeed with the parameters left as they were.
int answer_tunnel_ioctl(unsigned long request, const char *, tunnel_parameters *p)
{
    if (request == tunnel_get_request)
        memset(p, 0x5a, sizeof(*p));
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready;
    if (!ready) {
        // If the reopen fails, ready stays false and the next input tries the setup again.
        ready = freopen("/dev/null", "w", stdout) != nullptr;
        iproute2_dir = "/nonexistent-kv-dir";
        tunnel_ioctl = answer_tunnel_ioctl;
    }
    current_applet = "ip";
    log_targets = 0;
    exit_delay = -1;
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> words;
    size_t start = 0;
    // Running one step past the last byte pushes the final word too: "a\nb" gives "a" and "b", and
    // empty input gives one empty word.
    for (size_t i = 0; i <= text.size(); i++) {
        if (i == text.size() || text[i] == '\n' || text[i] == '\0') {
            words.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    static const int families[] = {0, AF_INET, AF_INET6, AF_PACKET};
    for (const std::string &w : words) {
        for (int family : families) {
            ip_address_value v;
            // Each call arms its own jump point, so a refusal by ip_prefix_get still lets
            // ip_address_get run for the same family.
            if (setjmp(fatal_jump_buffer) == 0)
                ip_prefix_get(&v, w.c_str(), family);
            if (setjmp(fatal_jump_buffer) == 0)
                ip_address_get(&v, w.c_str(), family);
        }
        // Sized for the largest room below: 19 + 1 = 20, the highest result accepted for it.
        unsigned char lladdr[20];
        for (int room : {4, 6, 14, 19})
            if (link_address_from_text(lladdr, room, w.c_str()) > room + 1)
                __builtin_trap();
        uint32_t number;
        int type;
        realms_from_text(w.c_str(), &number);
        route_type_from_text(w.c_str(), &type);
        rt_text_to_number(names_tos, w.c_str(), &number);
        if (setjmp(fatal_jump_buffer) == 0)
            ip_number_arg(w.c_str(), "fuzz");
    }
    // The pointers refer to the strings' own buffers, so words must stay unchanged until
    // ip_do_tunnel is done.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    if (setjmp(fatal_jump_buffer) == 0)
        ip_do_tunnel(argv.data());
    return 0;
}
