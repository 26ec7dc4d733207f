// The base64 stream and chunk decoders on any input; a fatal error returns here.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/digest.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    current_applet = "fuzz";
    log_targets = 0;
    exit_delay = -1;
    if (size == 0)
        return 0;
    // The first byte picks the flags: "====" lines, and a terminator character or none.
    unsigned flags = data[0] & 1 ? base64_stop_at_equals_line : 0;
    flags |= data[0] & 2 ? '\n' : base64_no_terminator;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    // Opened outside the jump so that a fatal error does not leak it.
    FILE *volatile in = fmemopen(text.empty() ? nullptr : text.data(), text.size() ? text.size() : 1, "r");
    if (in && setjmp(fatal_jump_buffer) == 0)
        base64_decode_stream(in, sink, flags);
    if (in)
        fclose(in);
    // Chunks: the output never exceeds three quarters of the text.
    std::string chunk(text.c_str());
    std::string out(chunk.size() / 4 * 3 + 3, '\0');
    char *dst = out.data();
    const char *tail = base64_decode_chunk(&dst, chunk.c_str());
    if (size_t(dst - out.data()) > chunk.size() / 4 * 3 + 2 || tail < chunk.c_str() ||
        tail > chunk.c_str() + chunk.size())
        abort();
    return 0;
}
