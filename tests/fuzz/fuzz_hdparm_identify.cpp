// libFuzzer target: hdparm's identification reports, from hexadecimal text as standard input
// gives it and from raw 512-byte blocks as the drive and the kernel answer them.
#include "support/diagnostics.h"
#include "disks/hdparm.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    log_targets = 0;
    // The text form: exactly as many bytes as the reader takes, padded with separators.
    char text[identify_text_size];
    memset(text, ' ', sizeof text);
    memcpy(text, data, size < sizeof text ? size : sizeof text);
    uint16_t words[identify_words];
    int bad = parse_identify_text(text, words);
    if (bad >= int(sizeof text))
        abort();
    if (bad < 0)
        print_long_identity(words);
    // The binary form, zero-padded.
    uint8_t raw[identify_words * 2] = {};
    memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
    for (unsigned i = 0; i < identify_words; i++)
        words[i] = static_cast<uint16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
    print_long_identity(words);
    print_short_identity(raw);
    return 0;
}
