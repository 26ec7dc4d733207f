// The dump engine: format texts of repeated printf-style units, applied block by block to
// the input files read as one stream, with runs of equal blocks collapsed into "*".
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

enum : uint8_t {
    dump_show_all = 0,      // every block is printed
    dump_repeat_seen = 1,   // "*" printed, equal blocks are dropped
    dump_collapse = 2,      // the start state: collapse equal blocks
    dump_after_print = 3,   // the last block was printed
};

struct dump_conversion;
struct dump_unit;

struct dump_format {
    std::vector<dump_unit *> units;
};

struct dump_state {
    // callers may change these four
    uint64_t skip;
    int64_t length;  // -1 unlimited
    uint8_t duplicate_mode;
    uint8_t exit_status;

    std::vector<dump_format *> formats;
    std::vector<char *> format_texts;  // each format's text, for messages
    dump_unit *end_unit;
    char **input_cursor;
    FILE *input;
    const char *input_name;
    bool next_file_wanted;
    bool read_stdin;
    bool compiled;
    uint64_t address;
    uint64_t end_address;
    int32_t block_size;
    unsigned char *current_block;
    unsigned char *previous_block;
};

dump_state *dump_state_new();
void dump_state_free(dump_state *state);
// Parses one format text and appends it; an error in the text is fatal.
void dump_add_format(dump_state *state, const char *text);
// Sizes the blocks and checks every conversion; done by dump_run, an error is fatal.
void dump_compile(dump_state *state);
// Dumps the NULL-terminated names (none: standard input); the exit status.
int dump_run(dump_state *state, char **argv);
