// find's expression parser, apart from the walk (the fuzz target drives it alone).
#pragma once

struct find_state;
find_state *find_state_new();
// Parses the expression words [words, end) into st; errors are fatal.
void find_parse_expression(find_state *st, char **words, char **end);
void find_state_free(find_state *st);
