// Terminal bytes through the key reader, and the same bytes as a prompt and as a line to
// complete: codes stay in range, nothing reads past its input.
#include "support/keys.h"
#include "support/lineedit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool valid_key(int64_t code)
{
    if (code >= 0 && code <= 255)
        return true;
    if (key_is_cursor_report(code))
        return key_report_row(code) >= 1 && key_report_column(code) >= 1 &&
               key_report_column(code) <= 0x7fff;
    for (int64_t named : {-2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -36, -37, -68, -69})
        if (code == named)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    int fds[2];
    if (pipe(fds))
        return 0;
    if (write(fds[1], data, size) != static_cast<ssize_t>(size))
        abort();
    close(fds[1]);  // the follow-up waits end at once on the closed pipe
    char buffer[key_buffer_size] = {};
    size_t keys = 0;
    for (;;) {
        int64_t code = read_key_code(fds[0], buffer, -2);
        if (code == -1)
            break;
        if (!valid_key(code) || ++keys > size || buffer[0] < 0 || buffer[0] >= key_buffer_size)
            abort();
    }
    close(fds[0]);

    std::string text(reinterpret_cast<const char *>(data), size);
    int width = -1;
    char *prompt = expand_prompt(text.c_str(), "user", "/home/user", 1, &width);
    if (width < 0 || static_cast<size_t>(width) > strlen(prompt))
        abort();
    free(prompt);

    int length = static_cast<int>(strlen(text.c_str()));
    int kind = -1, start = -1;
    char *word = completion_word(text.c_str(), length, &kind, &start);
    if (kind < complete_command || kind > complete_file || start < 0 || start > length ||
        static_cast<int>(strlen(word)) > length)
        abort();
    free(word);
    return 0;
}
