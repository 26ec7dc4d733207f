// The one command-line parser of all applets.
#pragma once
#include <cstdint>

struct list_node;

// Read and cleared by every parse_options call: set them just before the call.
extern const char *option_rules;
extern const char *long_options_list;
// Result word of the last successful parse_options call.
extern uint32_t option_flags;

// Per-option state, built afresh on every call.
struct option_descriptor {
    char letter;
    uint8_t argument_kind;  // 0 text (char**), 1 list_node list, 2 parse_nonneg_int
    uint32_t switch_on_mask;
    uint32_t switch_off_mask;
    uint32_t exclusive_mask;
    uint32_t requires_mask;
    void *destination;
    list_node **list_tail;  // a list option's last link: many repeats cost one step each
    int *counter;
};

// Destinations follow the option string: one per argument-taking letter, one per
// argument-taking long-only option, one counter per doubled rule letter.
// Returns (uint32_t)-1 on an option error only when the string starts with '!'.
uint32_t parse_options(char **argv, const char *option_string, ...);

// For applets without options: the one operand (after an optional "--"), else usage.
char *single_operand(char **argv);
