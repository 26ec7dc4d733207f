#pragma once
// A matcher over bytes that decides whether a text holds a match of a regular expression
// without regexec: the expression's positions (at most 64) become the states of a DFA built
// lazily as the text is read. Only what it models exactly is taken: literal bytes, ".",
// bracket expressions, groups, alternation and the *, + and ? repetitions; anchors, intervals,
// back-references, word operators and the like are left to the C library (compile gives NULL).
#include <cstddef>

struct byte_matcher;

// Flags: REG_EXTENDED and REG_ICASE as for regcomp (any other bit: NULL); dot_matches_nul
// says whether "." takes a NUL byte, as the caller's regular expression does. The bytes are
// those of the C locale.
byte_matcher *byte_matcher_compile(const char *pattern, size_t length, int flags, bool dot_matches_nul);
// Whether [text, text + length) holds a match, as regexec without REG_NOTBOL/REG_NOTEOL would say.
bool byte_matcher_search(byte_matcher *m, const char *text, size_t length);
// Lines of [text, text + length) searched at once, each newline starting afresh: the offset of a
// byte where a match in a line ends (its line matches), or length when no line matches. With
// first_line_only, a newline reached first ends the search: its offset is returned.
size_t byte_matcher_find_line(byte_matcher *m, const char *text, size_t length, bool first_line_only = false);
void byte_matcher_free(byte_matcher *m);
