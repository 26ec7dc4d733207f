// tftp's readers of server packets, each kept within the received length.
#pragma once
#include <cstddef>
#include <cstdint>

// The value of the OACK option name (compared without case), or NULL; both must end within len.
const char *tftp_oack_option(const uint8_t *packet, size_t len, const char *name);
// "(code) text" of an ERROR packet into out: its own message when one ends within len and is not
// empty, else the text of the code.
void tftp_error_message(const uint8_t *packet, size_t len, char *out, size_t out_size);
// The size when the text is a number above 23 and at most maximum; else reported and -1.
long tftp_blksize_check(const char *text, unsigned long maximum);
