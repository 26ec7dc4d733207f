// Small text utilities: paths, keyword lists, escapes, printable forms and a pointer list.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Paths.
char *join_path_skip_dots(const char *dir, const char *name);   // NULL for "." and ".."
char *strip_trailing_slashes_basename(char *path);
const char *last_char_pointer_if(const char *text, int ch);
char *last_char_pointer_if(char *text, int ch);
char *normalize_path(char *path);                                // returns the terminating NUL
char *absolute_normalized_path(const char *path);
char *getcwd_alloc();
const char *skip_dev_prefix(const char *name);
char *skip_dev_prefix(char *name);

// Strings.
const char *skip_blanks(const char *text);
char *skip_blanks(char *text);
const char *skip_non_blanks(const char *text);
char *skip_non_blanks(char *text);
void strip_trailing_newline(char *text);
char *lowercase_in_place(char *text);
char *strlcpy_bounded(char *dst, const char *src, size_t n);
char *copy_string_overlap(char *dst, const char *src);
void copy_interface_name(char *dst, const char *src);
void sort_string_array(char **array, size_t count);
int hex_digit_value(int ch);
char *decode_percent_escapes(char *text, bool strict);
// cursor points after the '\'; it is left after what was consumed.
char parse_backslash_escape(const char **cursor);
inline char parse_backslash_escape(char **cursor)
{
    return parse_backslash_escape(const_cast<const char **>(cursor));
}
char *copy_with_escapes(char *dst, const char *src);
void print_char_visible(int ch, FILE *stream);

struct printable_stats {
    size_t byte_count;
    size_t char_count;
    size_t display_width;
};
// Returns text itself, or a '?'-masked copy kept in a ring of 4 static slots.
const char *printable_copy(printable_stats *stats, const char *text);

// Length of the valid UTF-8 sequence at text (its value in code), or 0.
size_t utf8_sequence_length(const char *text, size_t len, uint32_t *code);
// Columns a terminal gives a printable character: 0 for a combining mark, 2 for a wide one, else 1.
int terminal_char_width(uint32_t code);
// Terminal controls in outside text: C0, DEL, a raw C1 byte (0x80-0x9f not inside a valid UTF-8
// sequence) or UTF-8-encoded U+0080-U+009F. Returns the control's length at text (1 or 2), or 0.
size_t terminal_control_length(const char *text, size_t len);
// Shows each terminal control in text[0..len) as '?' where it stands; returns the new length.
// Allocates nothing, so a vfork child may use it.
size_t terminal_mask_in_place(char *text, size_t len);
// Returns text itself when it holds no terminal control, else a copy (same ring as printable_copy)
// with each control shown as '?'; printable UTF-8 is kept.
const char *terminal_safe_copy(const char *text);
// terminal_safe_copy when stream is a terminal, text as it is otherwise (pipes keep exact bytes).
const char *terminal_safe_for(const char *text, FILE *stream);

// labels: packed keyword list; masks: one per label.
int32_t print_flag_names_sep(const int32_t *masks, const char *labels, int32_t value, const char *separator);
struct flag_name_table {
    const char *labels;
    const int32_t *masks;
};
int32_t print_flag_names(const flag_name_table *table, int32_t value);

// memmem's answer, faster on long texts: the needle's first and last bytes are looked for
// sixteen places at a time and only those places compared.
const char *find_bytes(const char *text, size_t size, const char *needle, size_t needle_size);

// Keyword lists: "one\0two\0" (the literal's own NUL ends the list).
int index_in_string_list(const char *list, const char *key);
int index_in_string_list_prefix(const char *list, const char *key);
const char *string_list_item(const char *list, int n);

// Singly linked list of caller-owned pointers; a list is a list_node* head, NULL when empty.
struct list_node {
    list_node *next;
    void *data;
};
list_node *list_push_front(list_node **head, void *data);
list_node *list_append(list_node **head, void *data);
// list_append in constant time for lists built in a loop: *tail (null at first) keeps the last link.
list_node *list_append_tail(list_node **head, list_node ***tail, void *data);
void *list_pop_front(list_node **head);
void list_unlink_node(list_node *head_node, list_node *node);
void list_free_all(list_node *list, void (*free_fn)(void *));
list_node *list_reverse(list_node *list);
list_node *list_find_string(list_node *list, const char *key);
