// The patch reader and applier on any patch text, in a fresh directory per input holding a
// few files to patch. The first byte picks the options and the strip count. A fatal error
// unwinds back here as an exception thrown by the cleanup hook, so the applier's strings
// and vectors are released. Give -artifact_prefix: a crash happens inside the work directory.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/filetree.h"
#include "compare/patch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct fatal_unwind {};

[[noreturn]] void throw_fatal()
{
    throw fatal_unwind{};
}

std::string work_root;

void remove_work_root()
{
    rmdir(work_root.c_str());
}

void write_file(const char *name, const char *text)
{
    if (FILE *f = fopen(name, "w")) {
        fputs(text, f);
        fclose(f);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    current_applet = "fuzz";
    log_targets = 0;
    exit_delay = -1;
    if (size == 0)
        return 0;
    if (work_root.empty()) {
        char templ[] = "/tmp/fuzz-patch-XXXXXX";
        if (!mkdtemp(templ))
            abort();
        work_root = templ;
        atexit(remove_work_root);
    }
    std::string dir = work_root + "/w";
    if (mkdir(dir.c_str(), 0700) != 0 || chdir(dir.c_str()) != 0)
        abort();
    mkdir("a", 0700);
    write_file("f", "1\n2\n3\n4\n5\n");
    write_file("a/f", "x\ny\nz");
    uint32_t opts = data[0] & 0x31;   // -R, -N, -E
    int strip = (data[0] >> 1 & 3) - 1;
    freopen("/dev/null", "w", stdout);
    fatal_cleanup_hook = throw_fatal;
    try {
        patch_text(reinterpret_cast<const char *>(data + 1), size - 1, strip, opts, nullptr);
    } catch (const fatal_unwind &) {
    }
    fatal_cleanup_hook = nullptr;
    if (chdir(work_root.c_str()) != 0)
        abort();
    remove_path(dir.c_str(), remove_recursive | remove_force);
    return 0;
}
