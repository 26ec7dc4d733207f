// Block-wise line reader: one read(2) per block instead of one stdio call per byte.
#pragma once
#include <cstddef>

struct block_line_reader {
    int fd;
    char *buffer;
    size_t capacity;
    size_t start;   // first byte not yet handed out
    size_t end;     // end of the bytes read
    bool at_eof;
    int read_errno; // errno of a failed read, 0 when none
};

void line_reader_init(block_line_reader *reader, int fd);
void line_reader_free(block_line_reader *reader);
// Frees the reader after a whole input; a failed read is reported for name ("name: error").
// False when one was.
bool line_reader_finish(block_line_reader *reader, const char *name);
// The next record ending at delimiter (not included, replaced by a NUL), or NULL at the
// end of input or after a read error (read_errno set). *has_delimiter tells whether the
// record was ended by the delimiter or by the end of input. Valid until the next call.
char *line_reader_next(block_line_reader *reader, size_t *length, int delimiter, bool *has_delimiter);
// Bytes read from the descriptor but not handed out yet.
size_t line_reader_pending(const block_line_reader *reader);
