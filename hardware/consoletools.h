// The console font and keymap readers, on their own so that they run on memory without a console.
#pragma once
#include <linux/kd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct loaded_font {
    unsigned count, width, height;
    std::vector<uint8_t> glyphs;       // max(count, 128) slots of ((width + 7) / 8) * 32 bytes
    bool has_table;
    std::vector<struct unipair> pairs;  // the unicode table, when has_table
};

// nullptr when the font is good, else its diagnostic (a static buffer).
const char *read_console_font(const uint8_t *data, size_t length, loaded_font *font);

constexpr size_t console_font_max_input = 32768;
