// grep's literal prefilter, shared with its fuzz target.
#pragma once
#include <bitset>
#include <string>
#include <vector>

// What every match of a regular expression holds: one of the literals (none when not known),
// and, when has_bytes, some byte of the set. extended: ERE syntax, else BRE with the C
// library's extensions. The set does not add the other case under ignore-case.
struct grep_required {
    std::vector<std::string> literals;
    bool has_bytes = false;
    std::bitset<256> bytes;
};
grep_required grep_required_text(const char *pattern, bool extended);

// First occurrence of needle (lower-case ASCII) in [begin, end), ASCII case folded; NULL when none.
const char *grep_search_folded(const char *begin, const char *end, const std::string &needle);

// The patterns of an -e text or of the operand, one per line, in order.
void grep_split_pattern_text(std::vector<std::string> &out, const char *text);
