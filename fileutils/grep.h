// grep's literal prefilter, shared with its fuzz target.
#pragma once
#include <string>

// A byte string that every match of the regular expression contains (empty when none is
// known). extended: ERE syntax, else BRE with the C library's extensions.
std::string grep_required_literal(const char *pattern, bool extended);

// First occurrence of needle (lower-case ASCII) in [begin, end), ASCII case folded; NULL when none.
const char *grep_search_folded(const char *begin, const char *end, const std::string &needle);
