/* Test helper inside the qemu guest: runs vlock on tty1, asks for console switches while it
 * is locked, and types the password into tty1 (TIOCSTI). Prints one verdict line per step
 * on the console, then powers the machine off. */
#include <errno.h>
#include <fcntl.h>
#include <linux/vt.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static void nothing(int sig) { (void)sig; }

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Polls (the console has no event for it) until cond holds; 0 on time-out. */
static int wait_until(int (*cond)(int), int fd, double seconds)
{
    double end = now() + seconds;
    while (!cond(fd)) {
        if (now() > end)
            return 0;
        usleep(20000);
    }
    return 1;
}

static int in_process_mode(int fd)
{
    struct vt_mode m;
    return ioctl(fd, VT_GETMODE, &m) == 0 && m.mode == VT_PROCESS;
}

static int in_auto_mode(int fd)
{
    struct vt_mode m;
    return ioctl(fd, VT_GETMODE, &m) == 0 && m.mode == VT_AUTO;
}

/* The password reader turns ECHOE off after it has discarded pending input. */
static int reading_password(int fd)
{
    struct termios t;
    return tcgetattr(fd, &t) == 0 && !(t.c_lflag & ECHOE);
}

/* 1 when the switch to vt happened within seconds. */
static int switch_to(int fd, int vt, int seconds)
{
    ioctl(fd, VT_ACTIVATE, vt);
    alarm(seconds);
    int r = ioctl(fd, VT_WAITACTIVE, vt);
    alarm(0);
    return r == 0;
}

static pid_t start_vlock(const char *option)
{
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int fd = open("/dev/tty1", O_RDWR);
        ioctl(fd, TIOCSCTTY, 1);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        execl("/usr/bin/vlock", "vlock", option, (char *)0);
        _exit(127);
    }
    return pid;
}

static void type_line(int fd, const char *text)
{
    for (const char *p = text; *p; p++)
        ioctl(fd, TIOCSTI, p);
    ioctl(fd, TIOCSTI, "\n");
}

static void run(const char *option, const char *password)
{
    const char *name = option ? option : "plain";
    int tty1 = open("/dev/tty1", O_RDWR);
    if (tty1 < 0) {
        printf("vt-%s: can't open /dev/tty1: %s\n", name, strerror(errno));
        return;
    }
    if (!switch_to(tty1, 1, 5))
        printf("vt-%s: tty1 not active\n", name);
    pid_t pid = start_vlock(option);
    if (!wait_until(in_process_mode, tty1, 20) || !wait_until(reading_password, tty1, 20)) {
        printf("vt-%s: vlock did not lock\n", name);
        close(tty1);
        return;
    }
    printf("vt-%s: switch %s\n", name, switch_to(tty1, 2, 3) ? "granted" : "refused");
    if (!switch_to(tty1, 1, 5))
        printf("vt-%s: no way back to tty1\n", name);
    wait_until(reading_password, tty1, 20);
    type_line(tty1, password);
    int status;
    waitpid(pid, &status, 0);
    /* vlock led the session of tty1: its exit hung up every descriptor of the line */
    int again = open("/dev/tty1", O_RDWR);
    printf("vt-%s: vlock exit %d, mode %s\n", name, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
           in_auto_mode(again) ? "auto" : "process");
    close(again);
    close(tty1);
}

int main(int argc, char **argv)
{
    struct sigaction wake;
    memset(&wake, 0, sizeof wake);
    wake.sa_handler = nothing;  /* no SA_RESTART: the alarm ends VT_WAITACTIVE */
    sigaction(SIGALRM, &wake, 0);
    run("-a", argc > 1 ? argv[1] : "");
    run(NULL, argc > 1 ? argv[1] : "");
    fflush(stdout);
    execl("/sbin/poweroff", "poweroff", (char *)0);
    return 1;
}
