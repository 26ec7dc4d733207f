// libFuzzer target: inittab lines through the tokenizer with init's settings, and the text of
// a process's stat file through the scanner's parser.
#include "support/cfgfile.h"
#include "support/diagnostics.h"
#include "support/sysinfo.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static const uint8_t *fuzz_data;
static size_t fuzz_size;

static FILE *open_fuzz_input(const char *)
{
    return fmemopen(const_cast<uint8_t *>(fuzz_data), fuzz_size, "r");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    log_targets = 0;
    if (!size)
        return 0;
    fuzz_data = data;
    fuzz_size = size;
    cfgfile_state *table = cfgfile_open_with("inittab", open_fuzz_input);
    char *tokens[4];
    while (table && cfgfile_next_line(table, tokens, cfg_tokens(4, 0) | cfg_greedy, "\0:")) {
        for (char *t : tokens)
            if (t && strlen(t) > table->line_size)
                abort();
    }
    cfgfile_close(table);
    std::string text(reinterpret_cast<const char *>(data), size);
    proc_scan_record rec = {};
    if (proc_scan_parse_stat(&rec, text.c_str()) && (strlen(rec.comm) > 15 || rec.state[3]))
        abort();
    return 0;
}
