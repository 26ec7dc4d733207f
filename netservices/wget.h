// wget's readers of server text: status lines, header lines and chunk sizes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The number after the status line's first blank-separated word; 0 when there is none.
int wget_status_code(const char *line);
// A character that may stand in a header name (an HTTP token).
bool wget_token_char(char c);
// Splits "name: value" in place: the name lower-cased, the value without leading and trailing
// blanks. NULL when the name is empty or holds anything but token characters.
char *wget_split_header(char *line, char **value);
// Hex digits, then nothing, blanks or a ';' extension; false for anything else or above 2^63-1.
bool wget_chunk_size(const char *line, int64_t *size);
// Content-Length and SIZE values: decimal, at most 2^63-1.
bool wget_length_value(const char *text, int64_t *length);
// The first byte of a Content-Range value "bytes FIRST-LAST/TOTAL"; false for anything else.
bool wget_content_range_start(const char *value, int64_t *start);
// PASV reply: the port from the last two numbers before the last ')'; -1 when malformed.
int wget_pasv_port(const char *reply);
// The absolute URL that ref (a Location value) names when it answers base, resolved as
// RFC 3986 section 5 says; the fragment is dropped.
std::string wget_resolve_reference(std::string_view base, std::string_view ref);
