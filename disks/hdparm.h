// hdparm's identification reports, on their own for the fuzz target.
#pragma once
#include <cstdint>

constexpr unsigned identify_words = 256;
constexpr unsigned identify_text_size = identify_words * 5;

// 256 groups of four lowercase hex digits and a separator; -1 on success, else the offset of the
// first character that is not such a digit.
int parse_identify_text(const char *text, uint16_t words[identify_words]);
// The -I report. False (after reporting it) for a device type it cannot tell.
bool print_long_identity(const uint16_t words[identify_words]);
// The -i report from the kernel's copy, whose text fields are in reading order.
void print_short_identity(const uint8_t block[identify_words * 2]);
