/*
 * Hands out the records of a descriptor one at a time from a single growing heap buffer, filled by
 * large reads. A caller runs init, then next until it returns null, then finish or free. The bytes
 * between start and end are the shared state: next searches them first and reads on only when they
 * hold no delimiter. The record returned lies inside the buffer, so a later call may move it. A
 * failed read is kept in read_errno and ends the input after the bytes already read.
 */
#include "support/linebuf.h"
#include "support/core.h"
#include "support/diagnostics.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

constexpr size_t line_block_size = 64 * 1024;

void line_reader_init(block_line_reader *reader, int fd)
{
    memset(reader, 0, sizeof(*reader));
    reader->fd = fd;
}

void line_reader_free(block_line_reader *reader)
{
    free(reader->buffer);
    reader->buffer = nullptr;
    reader->capacity = 0;
}

bool line_reader_finish(block_line_reader *reader, const char *name)
{
    line_reader_free(reader);
    if (!reader->read_errno)
        return true;
    errno = reader->read_errno;
    report_errno_for(name);
    return false;
}

size_t line_reader_pending(const block_line_reader *reader)
{
    return reader->end - reader->start;
}

char *line_reader_next(block_line_reader *reader, size_t *length, int delimiter, bool *has_delimiter)
{
    size_t scanned = reader->start;
    for (;;) {
        char *from = reader->buffer + scanned;
        char *hit = reader->end > scanned
            ? static_cast<char *>(memchr(from, delimiter, reader->end - scanned)) : nullptr;
        if (hit) {
            char *line = reader->buffer + reader->start;
            *hit = '\0';
            *length = size_t(hit - line);
            reader->start = size_t(hit - reader->buffer) + 1;
            if (has_delimiter)
                *has_delimiter = true;
            return line;
        }
        // What was read so far holds no delimiter, so the next round searches only the new bytes.
        scanned = reader->end;
        if (reader->at_eof || reader->read_errno) {
            if (reader->end == reader->start)
                return nullptr;
            // A last record without its delimiter; the buffer always keeps one spare byte.
            char *line = reader->buffer + reader->start;
            line[reader->end - reader->start] = '\0';
            *length = reader->end - reader->start;
            reader->start = reader->end;
            if (has_delimiter)
                *has_delimiter = false;
            return line;
        }
        // Move the unfinished record to the front, grow when it fills the buffer.
        if (reader->start) {
            memmove(reader->buffer, reader->buffer + reader->start, reader->end - reader->start);
            reader->end -= reader->start;
            scanned -= reader->start;
            reader->start = 0;
        }
        // At least half a block plus the spare byte must be free before reading. The first buffer
        // has 65537 bytes; with 40000 held, 25537 are left, which is less than 32769, so it
        // doubles to 131074.
        if (reader->capacity - reader->end < line_block_size / 2 + 1) {
            size_t next = reader->capacity ? reader->capacity * 2 : line_block_size + 1;
            reader->buffer = static_cast<char *>(realloc_or_die(reader->buffer, next));
            reader->capacity = next;
        }
        ssize_t r = read_eintr(reader->fd, reader->buffer + reader->end, reader->capacity - reader->end - 1);
        if (r < 0)
            reader->read_errno = errno ? errno : EIO;
        else if (r == 0)
            reader->at_eof = true;
        else
            reader->end += size_t(r);
    }
}
