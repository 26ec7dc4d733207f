/* Test helper inside the qemu guest: reads the state of the virtual consoles back (font, unicode
 * map, keymap, key codes, allocated terminals, kernel-message console) and checks console
 * redirection onto a pty. One line per question on standard output. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/cdrom.h>
#include <linux/kd.h>
#include <linux/tiocl.h>
#include <linux/vt.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

/* Answers one question per run: main picks a query by its first argument, the query asks the
   kernel through an ioctl or a device node, and the answer is printed in a fixed form that a
   script can compare. Tables too large to print, the font and the unicode map, are reduced to a
   count and a 32-bit FNV-1a hash. The font, map and key queries take a descriptor from console(),
   which ends the process when /dev/tty0 can't be opened. A refused ioctl becomes part of the
   printed answer. Only redirect() starts another program, and its steps depend on their order. */
static uint32_t fnv(uint32_t h, const void *data, size_t n)
{
    const unsigned char *p = data;
    while (n--)
        h = (h ^ *p++) * 16777619u;
    return h;
}

static int console(void)
{
    int fd = open("/dev/tty0", O_RDWR);
    if (fd < 0) {
        printf("can't open /dev/tty0: %s\n", strerror(errno));
        exit(1);
    }
    return fd;
}

static void font(void)
{
    /* Holds the limits given in op: 512 glyphs of 32 rows, each row up to 32 pixels or 4 bytes,
       65536 bytes in all. */
    static unsigned char data[512 * 32 * 4];
    struct console_font_op op = {KD_FONT_OP_GET, 0, 32, 32, 512, data};
    if (ioctl(console(), KDFONTOP, &op) < 0) {
        printf("font error %s\n", strerror(errno));
        return;
    }
    /* The kernel has replaced the limits in op with the real sizes, but it stores each glyph in 32
       rows whatever its height. A font of 256 glyphs 8 pixels wide thus covers 256 * 32 * 1 = 8192
       bytes. */
    size_t size = (size_t)op.charcount * 32 * ((op.width + 7) / 8);
    printf("font %ux%u %u %08x\n", op.width, op.height, op.charcount, fnv(2166136261u, data, size));
}

static int by_pair(const void *a, const void *b)
{
    const struct unipair *x = a, *y = b;
    /* Both fields are 16 bits wide and promote to int, so the subtraction can't overflow. Ties on
       unicode fall back to fontpos, which leaves only identical pairs equal. */
    return x->unicode != y->unicode ? x->unicode - y->unicode : x->fontpos - y->fontpos;
}

static void unimap(void)
{
    static struct unipair pairs[65535];
    struct unimapdesc map = {65535, pairs};
    if (ioctl(console(), GIO_UNIMAP, &map) < 0) {
        printf("unimap error %s\n", strerror(errno));
        return;
    }
    /* The hash depends on order, so sorting makes it a property of the set of pairs and not of the
       order the kernel lists them in. */
    qsort(pairs, map.entry_ct, sizeof pairs[0], by_pair);
    uint32_t h = 2166136261u;
    for (unsigned i = 0; i < map.entry_ct; i++) {
        /* Splitting the values low byte first gives the same hash on either byte order: 0x2588 at
           position 0xdb becomes 88 25 db 00. */
        unsigned char b[4] = {pairs[i].unicode, pairs[i].unicode >> 8, pairs[i].fontpos, pairs[i].fontpos >> 8};
        /* The previous result goes back in as the seed, so the pairs hash as one continuous run of
           bytes. */
        h = fnv(h, b, 4);
    }
    printf("unimap %u %08x\n", map.entry_ct, h);
}

static void kmap(void)
{
    static const int tables[] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12};
    int fd = console();
    /* The bound must match the length of tables. */
    for (int t = 0; t < 10; t++) {
        printf("kmap %d", tables[t]);
        for (int k = 0; k < 128; k++) {
            /* The kernel fills in kb_value. An entry it refuses still prints a column, so position
               k in a row stays key k. */
            struct kbentry e = {tables[t], k, 0};
            if (ioctl(fd, KDGKBENT, &e) < 0)
                printf(" ----");
            else
                printf(" %04x", e.kb_value);
        }
        printf("\n");
    }
}

static void keycode(const char *text)
{
    /* Base 0 lets the scan code be given in decimal, octal or 0x hex. */
    struct kbkeycode k = {strtoul(text, 0, 0), 0};
    if (ioctl(console(), KDGETKEYCODE, &k) < 0)
        printf("keycode %s error %s\n", text, strerror(errno));
    else
        printf("keycode %s %u\n", text, k.keycode);
}

/* /dev/vcsN opens only while terminal N is allocated. */
static void allocated(const char *text)
{
    char name[32];
    snprintf(name, sizeof name, "/tmp/probe-vcs%s", text);
    /* mknod fails on a name that exists, so a node left by an earlier run has to go first. */
    unlink(name);
    mknod(name, S_IFCHR | 0600, makedev(7, atoi(text)));
    int fd = open(name, O_RDONLY);
    printf("alloc %s %s\n", text, fd >= 0 ? "yes" : "no");
    if (fd >= 0)
        close(fd);
    unlink(name);
}

static void logcons(void)
{
    /* This one byte carries the request in and the console number back out. */
    char request = TIOCL_GETKMSGREDIRECT;
    int fd = open("/dev/tty1", O_RDONLY);
    int r = ioctl(fd, TIOCLINUX, &request);
    printf("logcons %d\n", r < 0 ? -1 : request);
}

/* Reads the master until stop (or three seconds of silence); 1 when text came before it. */
static int arrives(int master, const char *text, const char *stop)
{
    char got[4096];
    size_t n = 0;
    struct pollfd p = {master, POLLIN, 0};
    while (n < sizeof got - 1 && poll(&p, 1, 3000) == 1) {
        ssize_t r = read(master, got + n, sizeof got - 1 - n);
        if (r <= 0)
            break;
        n += r;
        got[n] = 0;
        /* The search covers everything read so far, so a marker split over two reads is still
           found. */
        char *end = strstr(got, stop);
        if (end) {
            char *at = strstr(got, text);
            /* Equality counts as before, which lets a caller pass the same string as text and
               stop. */
            return at && at <= end;
        }
    }
    return 0;
}

static int run(char *const argv[])
{
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv);
        /* _exit skips the stdio flush, so output the parent has buffered isn't written a second
           time by the child. 127 marks a failed exec. */
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* setconsole onto a pty, then -r back: console output comes out of the master only between. */
static void redirect(char *korvane)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) || unlockpt(master) || !ptsname(master)) {
        printf("setconsole no pty: %s\n", strerror(errno));
        return;
    }
    char *slave = ptsname(master);
    /* Holding the slave open keeps the master from reporting a hangup once setconsole has exited,
       and gives the sentinel a way in later. */
    int keep = open(slave, O_RDWR | O_NOCTTY);
    char *set[] = {korvane, "setconsole", slave, 0};
    printf("setconsole status %d\n", run(set));
    int out = open("/dev/console", O_WRONLY | O_NOCTTY);
    write(out, "marker-redirected\n", 18);
    printf("setconsole pty %s\n", arrives(master, "marker-redirected", "marker-redirected") ? "got" : "missing");
    char *reset[] = {korvane, "setconsole", "-r", 0};
    printf("setconsole -r status %d\n", run(reset));
    /* Written through the same descriptor as the first marker, so only the redirection has changed
       between the two. The sentinel that follows lets arrives() stop without waiting for its
       time-out. */
    write(out, "marker-back-on-the-console\n", 27);
    write(keep, "sentinel\n", 9);
    /* the sentinel comes through the line discipline: only what reached the master before */
    printf("setconsole after -r %s\n", arrives(master, "marker-back", "sentinel") ? "got" : "missing");
    close(out);
    close(keep);
    close(master);
}

static void cd_status(const char *device)
{
    /* O_NONBLOCK lets a CD drive be opened with no disc in it. */
    int fd = open(device, O_RDONLY | O_NONBLOCK);
    int r = fd < 0 ? -1 : ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
    printf("cdstatus %d\n", r);
    if (fd >= 0)
        close(fd);
}

/* Exit status 2 means an unknown query or a missing argument. A query that printed an error still
   ends with 0. */
int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    if (!strcmp(argv[1], "font"))
        font();
    else if (!strcmp(argv[1], "unimap"))
        unimap();
    else if (!strcmp(argv[1], "kmap"))
        kmap();
    else if (!strcmp(argv[1], "keycode"))
        for (int i = 2; i < argc; i++)
            keycode(argv[i]);
    else if (!strcmp(argv[1], "alloc"))
        for (int i = 2; i < argc; i++)
            allocated(argv[i]);
    else if (!strcmp(argv[1], "logcons"))
        logcons();
    else if (!strcmp(argv[1], "redirect") && argc > 2)
        redirect(argv[2]);
    else if (!strcmp(argv[1], "cdstatus") && argc > 2)
        cd_status(argv[2]);
    else
        return 2;
    fflush(stdout);
    return 0;
}
