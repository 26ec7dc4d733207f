// find's expression parser on any words (split at NUL bytes), without walking anything.
// A fatal error returns here.
#include "files/find.h"
#include "framework/applet.h"
#include "support/diagnostics.h"

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    current_applet = "find";
    log_targets = 0;
    exit_delay = -1;
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<char *> words;
    for (size_t at = 0; at < text.size();) {
        words.push_back(&text[at]);
        at += strlen(&text[at]) + 1;
        // -newer and -user look at the machine: keep to the parser
        if (!strcmp(words.back(), "-newer") || !strcmp(words.back(), "-user") ||
            !strcmp(words.back(), "-group"))
            words.pop_back();
    }
    words.push_back(nullptr);
    find_state *st = find_state_new();
    if (setjmp(fatal_jump_buffer) == 0)
        find_parse_expression(st, words.data(), words.data() + words.size() - 1);
    find_state_free(st);
    return 0;
}
