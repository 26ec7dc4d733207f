// Line-oriented configuration files: continuation lines, comments, token splitting.
#pragma once
#include <cstddef>
#include <cstdio>

struct cfgfile_state {
    FILE *stream;
    void *reserved;
    char *line;
    char *continuation;
    size_t line_size;
    size_t continuation_size;
    unsigned line_number;  // physical lines read so far
    bool nul_in_line;      // the last logical line held a NUL byte (its tokens end there)
};

// Flag word: bits 0-7 maximum tokens, bits 8-15 minimum tokens, and these.
enum : unsigned {
    cfg_collapse = 0x10000,
    cfg_trim = 0x20000,
    cfg_greedy = 0x40000,
    cfg_die_on_short = 0x100000,
    cfg_eol_comments = 0x400000,
    cfg_normal = cfg_collapse | cfg_trim | cfg_greedy | cfg_eol_comments,
};
constexpr unsigned cfg_tokens(unsigned max, unsigned min)
{
    return (max & 0xff) | (min & 0xff) << 8;
}

cfgfile_state *cfgfile_open_with(const char *path, FILE *(*opener)(const char *));
cfgfile_state *cfgfile_open(const char *path);
void cfgfile_close(cfgfile_state *state);
// Tokens point into the state's line buffer, valid until the next call.
int cfgfile_next_line(cfgfile_state *state, char **tokens, unsigned flags, const char *delimiters);
