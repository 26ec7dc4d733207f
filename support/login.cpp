#include "support/login.h"
#include "support/core.h"
#include "support/io.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t password_buffer_size = 128;
char *password_buffer;

void interrupt_read(int) {}

}  // namespace

char *read_password_with_timeout(int fd, unsigned timeout_s, const char *prompt)
{
    if (!password_buffer)
        password_buffer = static_cast<char *>(malloc_or_die(password_buffer_size));
    fputs(prompt, stdout);
    flush_all_streams();
    tcflush(fd, TCIFLUSH);

    struct termios saved, quiet;
    bool terminal = tcgetattr(fd, &saved) == 0;
    if (terminal) {
        quiet = saved;
        quiet.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL);
        tcsetattr(fd, TCSANOW, &quiet);
    }
    // No SA_RESTART: the signal ends the read.
    struct sigaction action, saved_int, saved_alarm;
    memset(&action, 0, sizeof(action));
    action.sa_handler = interrupt_read;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &saved_int);
    if (timeout_s) {
        sigaction(SIGALRM, &action, &saved_alarm);
        alarm(timeout_s);
    }

    char *result = password_buffer;
    size_t n = 0;
    for (;;) {
        char ch;
        ssize_t r = read(fd, &ch, 1);
        if (r < 0) {
            result = nullptr;
            break;
        }
        if (r == 0 || ch == '\r' || ch == '\n')
            break;
        if (n < password_buffer_size - 1)
            password_buffer[n++] = ch;
    }
    password_buffer[n] = '\0';
    if (!result)
        memset(password_buffer, 0, password_buffer_size);

    if (timeout_s) {
        alarm(0);
        sigaction(SIGALRM, &saved_alarm, nullptr);
    }
    sigaction(SIGINT, &saved_int, nullptr);
    if (terminal)
        tcsetattr(fd, TCSANOW, &saved);
    putchar_stdout('\n');
    flush_all_streams();
    return result;
}

char *read_password(const char *prompt)
{
    return read_password_with_timeout(0, 0, prompt);
}
