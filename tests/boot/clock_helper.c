/* Test helper inside the qemu guest: reads back what the clock, splash and serial tools set,
 * through the kernel's own interfaces, and serves the time protocol with a chosen time.
 *   clock_helper timeserver ADDR EPOCH|now   port 37 (forks; prints "serving" once it listens)
 *   clock_helper fbinfo                      xres yres bpp line_length xoffset yoffset
 *   clock_helper fbfill VALUE                every pixel of the visible screen
 *   clock_helper fbpeek X Y...               "X Y VALUE" per pixel (hex)
 *   clock_helper fbcount X0 Y0 X1 Y1 VALUE   pixels of the rectangle that hold VALUE
 *   clock_helper fbcmap I...                 "cmap I R G B" per palette entry
 *   clock_helper fbpattern                   byte i of the whole memory to (i * 7 + 3) % 251
 *   clock_helper pan X Y                     FBIOPAN_DISPLAY to that offset
 *   clock_helper serial TTY                  the serial_struct fields
 *   clock_helper alarm                       the RTC's wake alarm
 *   clock_helper zone                        the kernel's time zone (minutes west) */
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/rtc.h>
#include <linux/serial.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static struct fb_var_screeninfo var;
static struct fb_fix_screeninfo fix;
static uint8_t *fb;

static void fb_open(void)
{
    int fd = open("/dev/fb0", O_RDWR);
    if (fd < 0 || ioctl(fd, FBIOGET_VSCREENINFO, &var) || ioctl(fd, FBIOGET_FSCREENINFO, &fix)) {
        perror("fb0");
        exit(1);
    }
    fb = mmap(NULL, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fb == MAP_FAILED) {
        perror("mmap");
        exit(1);
    }
}

static uint8_t *pixel_at(unsigned x, unsigned y)
{
    unsigned bytes = (var.bits_per_pixel + 7) / 8;
    return fb + (size_t)(y + var.yoffset) * fix.line_length + (size_t)(x + var.xoffset) * bytes;
}

static uint32_t get_pixel(unsigned x, unsigned y)
{
    uint32_t v = 0;
    memcpy(&v, pixel_at(x, y), (var.bits_per_pixel + 7) / 8);
    return v;
}

static void serve(const char *address, const char *when)
{
    int s = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons(37);
    inet_pton(AF_INET, address, &a.sin_addr);
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s, (struct sockaddr *)&a, sizeof a) || listen(s, 8)) {
        perror("timeserver");
        exit(1);
    }
    if (fork() > 0) {
        printf("serving\n");
        exit(0);
    }
    for (;;) {
        int c = accept(s, NULL, NULL);
        if (c < 0)
            continue;
        uint64_t t = strcmp(when, "now") == 0 ? (uint64_t)time(NULL) : strtoull(when, NULL, 10);
        uint32_t word = htonl((uint32_t)(t + 2208988800u));
        write(c, &word, 4);
        close(c);
    }
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const char *cmd = argv[1];
    if (!strcmp(cmd, "timeserver") && argc == 4) {
        serve(argv[2], argv[3]);
    } else if (!strcmp(cmd, "fbinfo")) {
        fb_open();
        printf("%u %u %u %u %u %u\n", var.xres, var.yres, var.bits_per_pixel, fix.line_length, var.xoffset,
               var.yoffset);
    } else if (!strcmp(cmd, "fbfill") && argc == 3) {
        fb_open();
        uint32_t v = strtoul(argv[2], NULL, 0);
        for (unsigned y = 0; y < var.yres; y++)
            for (unsigned x = 0; x < var.xres; x++)
                memcpy(pixel_at(x, y), &v, (var.bits_per_pixel + 7) / 8);
    } else if (!strcmp(cmd, "fbpeek")) {
        fb_open();
        for (int i = 2; i + 1 < argc; i += 2)
            printf("%s %s %x\n", argv[i], argv[i + 1], get_pixel(atoi(argv[i]), atoi(argv[i + 1])));
    } else if (!strcmp(cmd, "fbcount") && argc == 7) {
        fb_open();
        unsigned long n = 0;
        uint32_t v = strtoul(argv[6], NULL, 0);
        for (int y = atoi(argv[3]); y <= atoi(argv[5]); y++)
            for (int x = atoi(argv[2]); x <= atoi(argv[4]); x++)
                n += get_pixel(x, y) == v;
        printf("%lu\n", n);
    } else if (!strcmp(cmd, "fbcmap")) {
        fb_open();
        int fd = open("/dev/fb0", O_RDWR);
        for (int i = 2; i < argc; i++) {
            uint16_t r, g, b;
            struct fb_cmap cmap = {(uint32_t)atoi(argv[i]), 1, &r, &g, &b, NULL};
            if (ioctl(fd, FBIOGETCMAP, &cmap)) {
                perror("FBIOGETCMAP");
                return 1;
            }
            printf("cmap %s %u %u %u\n", argv[i], r, g, b);
        }
    } else if (!strcmp(cmd, "fbpattern")) {
        fb_open();
        for (size_t i = 0; i < fix.smem_len; i++)
            fb[i] = (uint8_t)((i * 7 + 3) % 251);
    } else if (!strcmp(cmd, "pan") && argc == 4) {
        fb_open();
        int fd = open("/dev/fb0", O_RDWR);
        var.xoffset = strtoul(argv[2], NULL, 10);
        var.yoffset = strtoul(argv[3], NULL, 10);
        if (fd < 0 || ioctl(fd, FBIOPAN_DISPLAY, &var)) {
            perror("FBIOPAN_DISPLAY");
            return 1;
        }
    } else if (!strcmp(cmd, "serial") && argc == 3) {
        struct serial_struct ss;
        int fd = open(argv[2], O_RDWR | O_NONBLOCK);
        if (fd < 0 || ioctl(fd, TIOCGSERIAL, &ss)) {
            perror(argv[2]);
            return 1;
        }
        printf("type %d line %d port 0x%x irq %d flags 0x%x baud_base %d close_delay %u closing_wait %u divisor %d\n",
               ss.type, ss.line, ss.port, ss.irq, ss.flags, ss.baud_base, ss.close_delay, ss.closing_wait,
               ss.custom_divisor);
    } else if (!strcmp(cmd, "alarm")) {
        struct rtc_wkalrm w;
        int fd = open("/dev/rtc0", O_RDONLY);
        if (fd < 0 || ioctl(fd, RTC_WKALM_RD, &w)) {
            perror("RTC_WKALM_RD");
            return 1;
        }
        printf("alarm %04d-%02d-%02d %02d:%02d:%02d enabled %d\n", w.time.tm_year + 1900, w.time.tm_mon + 1,
               w.time.tm_mday, w.time.tm_hour, w.time.tm_min, w.time.tm_sec, w.enabled);
    } else if (!strcmp(cmd, "zone")) {
        struct timeval tv;
        struct timezone tz;
        gettimeofday(&tv, &tz);
        printf("zone %d\n", tz.tz_minuteswest);
    } else {
        return 2;
    }
    return 0;
}
