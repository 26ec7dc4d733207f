// grep's literal prefilter, shared with its fuzz target.
#pragma once
#include <string>
#include <vector>

// Strings of which every match of the regular expression contains at least one (none when
// nothing is known). extended: ERE syntax, else BRE with the C library's extensions.
std::vector<std::string> grep_required_literals(const char *pattern, bool extended);

// First occurrence of needle (lower-case ASCII) in [begin, end), ASCII case folded; NULL when none.
const char *grep_search_folded(const char *begin, const char *end, const std::string &needle);
