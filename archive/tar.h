// The tar header fields, reader and writer, shared with the tests and the fuzz target.
#pragma once
#include "archive/archive.h"

#include <cstdint>

// Sum of the 512 bytes with the checksum field counted as blanks.
unsigned tar_header_checksum(const void *block);
// Octal text ended by NUL or blank, or base-256; false for anything else.
bool tar_parse_number(const char *field, unsigned width, uint64_t *value);
// width-1 digits and a NUL, all width digits when needed, base-256 beyond.
void tar_format_number(char *field, unsigned width, uint64_t value);
// A time: octal while width-1 digits hold it, else base-256 (negative in two's complement).
void tar_format_time(char *field, unsigned width, int64_t value);
// One member, or the end (1).
int tar_read_member_header(archive_handle *handle);
int tar_write_archive(int fd, bool verbose, bool dereference, list_node *names, list_node *excludes);
extern bool tar_archive_was_short;
