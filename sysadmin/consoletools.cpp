// Terminal clean-up and size detection: clear, reset and resize. (The virtual-console tools need
// a console of their own and come with the tests that can give them one.)
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

int applet_stty(int, char **);

namespace {

struct termios resize_saved;

void resize_give_up(int)
{
    tcsetattr(2, TCSANOW, &resize_saved);
    _exit(1);
}

} // namespace

int applet_clear(int, char **)
{
    static const char home_and_erase[] = "\033[H\033[J";
    return write(1, home_and_erase, 6) == 6 ? 0 : 1;
}

int applet_reset(int, char **)
{
    if (!isatty(1))
        return 0;
    fputs("\033c\033(B\033[0m\033[J\033[?25h", stdout);
    fflush(stdout);
    static char stty_name[] = "stty", sane[] = "sane";
    static char *stty_args[] = {stty_name, sane, nullptr};
    return applet_stty(2, stty_args);
}

int applet_resize(int, char **)
{
    tcgetattr(2, &resize_saved);
    struct sigaction action{};
    action.sa_handler = resize_give_up;
    for (int sig : {SIGINT, SIGQUIT, SIGALRM, SIGTERM})
        sigaction(sig, &action, nullptr);
    struct termios raw = resize_saved;
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE);
    tcsetattr(2, TCSANOW, &raw);
    // Save the cursor, drop the scroll region, go as far as the terminal lets us, ask where.
    static const char ask[] = "\0337\033[r\033[999;999H\033[6n";
    write_all(2, ask, sizeof ask - 1);
    alarm(3);
    struct winsize size{};
    if (scanf("\033[%hu;%huR", &size.ws_row, &size.ws_col) != 2)
        resize_give_up(0);
    alarm(0);
    write_all(2, "\0338", 2);
    int r = ioctl(2, TIOCSWINSZ, &size);
    tcsetattr(2, TCSANOW, &resize_saved);
    printf("COLUMNS=%d;LINES=%d;export COLUMNS LINES;\n", size.ws_col, size.ws_row);
    return r < 0 ? 255 : 0;
}
