// Texts users and administrators hand the login tools: a new password judged against the
// account and the old one, and an issue file with escapes.
#include "support/login.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string issue_path;

void drop_stdout()
{
    static bool done;
    if (done)
        return;
    done = true;
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    close(null_fd);
    char tmpl[] = "/tmp/kv-fuzz-issue-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    issue_path = tmpl;
    // Registered after issue_path was constructed, so at exit the handler runs before that string
    // is destroyed.
    atexit([] { unlink(issue_path.c_str()); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    drop_stdout();
    std::string text(reinterpret_cast<const char *>(data), size);
    // Without a NUL, find gives npos and substr keeps the whole text.
    std::string first = text.substr(0, text.find('\0'));
    // An odd length gives the new password the extra byte: 11 bytes split into 5 old and 6 new.
    size_t split = first.size() / 2;
    std::string old_password = first.substr(0, split), new_password = first.substr(split);
    struct passwd pw = {};
    pw.pw_name = const_cast<char *>("fuzzuser");
    pw.pw_gecos = const_cast<char *>("Fuzz User,,,");
    int r = password_is_weak(old_password.c_str(), new_password.c_str(), &pw);
    if (r != 0 && r != 1)
        abort();
    // Anything under six bytes must be judged weak, whatever the old password is.
    if (new_password.size() < 6 && r != 1)
        abort();

    // Opening with "w" empties the file, so nothing from a longer earlier input remains; the raw
    // bytes go in, NULs included.
    FILE *f = fopen(issue_path.c_str(), "w");
    fwrite(data, 1, size, f);
    fclose(f);
    print_issue_file(issue_path.c_str(), "ttyFZ0");
    return 0;
}
