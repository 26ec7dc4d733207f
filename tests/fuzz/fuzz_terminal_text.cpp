// Outside text on its way to a terminal: every UTF-8 sequence accepted encodes its value in
// the shortest form, and the safe copy holds no control however the bytes are broken.
#include "support/strings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Tests UTF-8 decoding by round trip, then tests the copy meant for display. The entry point
// decodes at each byte offset and rebuilds the bytes with encode(), which picks the length from
// the value alone. It then walks the output of terminal_safe_copy for control sequences.
static size_t encode(uint32_t code, char *out)
{
    if (code < 0x80) {
        out[0] = static_cast<char>(code);
        return 1;
    }
    if (code < 0x800) {
        out[0] = static_cast<char>(0xc0 | code >> 6);
        out[1] = static_cast<char>(0x80 | (code & 0x3f));
        return 2;
    }
    if (code < 0x10000) {
        out[0] = static_cast<char>(0xe0 | code >> 12);
        out[1] = static_cast<char>(0x80 | (code >> 6 & 0x3f));
        out[2] = static_cast<char>(0x80 | (code & 0x3f));
        return 3;
    }
    out[0] = static_cast<char>(0xf0 | code >> 18);
    out[1] = static_cast<char>(0x80 | (code >> 12 & 0x3f));
    out[2] = static_cast<char>(0x80 | (code >> 6 & 0x3f));
    out[3] = static_cast<char>(0x80 | (code & 0x3f));
    return 4;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    // Moves one byte even after a valid sequence, so decoding also starts in the middle of
    // characters.
    for (size_t i = 0; i < size; i++) {
        uint32_t code = 0;
        size_t n = utf8_sequence_length(text.data() + i, size - i, &code);
        if (!n)
            continue;
        char again[4];
        // The range test comes first because encode() has no form above four bytes. An overlong c0
        // af accepted as 0x2f would encode to one byte, not two, and abort.
        if (code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) || encode(code, again) != n ||
            memcmp(again, text.data() + i, n) != 0)
            abort();
        int width = terminal_char_width(code);
        if (width < 0 || width > 2)
            abort();
    }
    std::string plain(text.c_str());  // the copy works on C strings
    std::string shown = terminal_safe_copy(plain.c_str());
    if (shown.size() > plain.size())
        abort();
    for (size_t i = 0; i < shown.size();) {
        if (terminal_control_length(shown.data() + i, shown.size() - i))
            abort();
        uint32_t code;
        size_t n = utf8_sequence_length(shown.data() + i, shown.size() - i, &code);
        // Skips a whole sequence so its continuation bytes are not tested as controls; a broken
        // byte counts as one, so the loop still advances.
        i += n ? n : 1;
    }
    return 0;
}
