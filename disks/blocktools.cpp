// blockdev, freeramdisk/fdflush, fdformat and rdev: block-device requests by name, flushing a RAM
// disk or floppy, formatting a floppy, and the device of the root filesystem.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/sysinfo.h"
#include "support/wrappers.h"

#include <fcntl.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The width the kernel reads or writes through each request; the table's request numbers
// come from the headers, as their encodings differ between 32- and 64-bit builds.
enum : uint8_t {
    result_int = 1,
    result_ulong = 2,
    result_u64 = 3,
    result_kind_mask = 0x3,
    takes_number = 0x4,
    no_output = 0x8,
    in_sectors = 0x10,
};

struct blockdev_command {
    unsigned long request;
    const char *name;
    uint8_t flags;
    int fixed_argument;
};

const blockdev_command blockdev_commands[] = {
    {BLKROSET, "setro", no_output | result_int, 1},
    {BLKROSET, "setrw", no_output | result_int, 0},
    {BLKROGET, "getro", result_int, -1},
    {BLKSSZGET, "getss", result_int, -1},
    {BLKBSZGET, "getbsz", result_int, -1},
    {BLKBSZSET, "setbsz", no_output | takes_number | result_int, 0},
    {BLKGETSIZE64, "getsz", in_sectors | result_u64, -1},
    {BLKGETSIZE, "getsize", result_ulong, -1},
    {BLKGETSIZE64, "getsize64", result_u64, -1},
    {BLKFLSBUF, "flushbufs", no_output, 0},
    {BLKRRPART, "rereadpt", no_output, 0},
};

} // namespace

int applet_blockdev(int, char **argv)
{
    char **arg = argv + 1;
    if (!arg[0] || strncmp(arg[0], "--", 2) != 0)
        show_applet_usage_and_exit();
    const blockdev_command *command = nullptr;
    for (const blockdev_command &row : blockdev_commands)
        if (strcmp(arg[0] + 2, row.name) == 0)
            command = &row;
    if (!command)
        show_applet_usage_and_exit();
    arg++;
    long long value = command->fixed_argument;
    if (command->flags & takes_number) {
        if (!*arg)
            show_applet_usage_and_exit();
        value = parse_int_dec(*arg++);
    }
    if (!arg[0] || arg[1])
        show_applet_usage_and_exit();
    const char *device = arg[0];
    int fd = open_or_die(device, O_RDONLY);
    int int_value = int(value);
    unsigned long ulong_value = static_cast<unsigned long>(value);
    uint64_t u64_value = uint64_t(value);
    void *target = nullptr;
    switch (command->flags & result_kind_mask) {
    case result_int: target = &int_value; break;
    case result_ulong: target = &ulong_value; break;
    case result_u64: target = &u64_value; break;
    }
    if (ioctl(fd, command->request, target) < 0)
        fatal_error_with_errno("%s", device);
    if (!(command->flags & no_output)) {
        switch (command->flags & result_kind_mask) {
        case result_int: printf("%lld\n", static_cast<long long>(int_value)); break;
        case result_ulong: printf("%llu\n", static_cast<unsigned long long>(ulong_value)); break;
        case result_u64:
            printf("%llu\n", static_cast<unsigned long long>(command->flags & in_sectors ? u64_value / 512
                                                                                        : u64_value));
            break;
        }
    }
    return 0;
}

int applet_freeramdisk(int, char **argv)
{
    const char *device = single_operand(argv);
    int fd = open_or_die(device, O_RDWR);
    bool ramdisk = current_applet[1] == 'r';  // freeramdisk, not fdflush
    if (ioctl(fd, ramdisk ? BLKFLSBUF : FDFLUSH, 0) < 0)
        fatal_error_with_errno("%s", device);
    return 0;
}

int applet_fdformat(int, char **argv)
{
    option_rules = "=1";
    bool verify = !(parse_options(argv, "n") & 0x1);
    const char *device = argv[optind];
    struct stat st;
    stat_or_die(device, &st);
    if (!S_ISBLK(st.st_mode))
        fatal_error("%s: not a block device", device);
    int fd = open_or_die(device, O_RDWR);
    struct floppy_struct geometry;
    ioctl_or_die(fd, FDGETPRM, &geometry, "FDGETPRM");
    printf("%s-sided, %d tracks, %d sec/track. Total capacity %d kB\n", geometry.head == 2 ? "Double" : "Single",
           int(geometry.track), int(geometry.sect), int(geometry.size / 2));

    printf("Formatting... ");
    fflush(stdout);
    ioctl_or_die(fd, FDFMTBEG, nullptr, "FDFMTBEG");
    for (unsigned track = 0; track < geometry.track; track++) {
        printf("%3d\b\b\b", int(track));
        fflush(stdout);
        for (unsigned head = 0; head < (geometry.head == 2 ? 2u : 1u); head++) {
            struct format_descr descr{0, head, track};
            ioctl_or_die(fd, FDFMTTRK, &descr, "FDFMTTRK");
        }
    }
    ioctl_or_die(fd, FDFMTEND, nullptr, "FDFMTEND");
    puts("done");

    int status = 0;
    if (verify) {
        size_t cylinder = size_t(geometry.sect) * geometry.head * 512;
        std::vector<unsigned char> buffer(cylinder);
        printf("Verifying... ");
        fflush(stdout);
        for (unsigned track = 0; track < geometry.track; track++) {
            printf("%3d\b\b\b", int(track));
            fflush(stdout);
            ssize_t n = read(fd, buffer.data(), cylinder);
            if (n != ssize_t(cylinder)) {
                if (n < 0)
                    report_error_with_errno("read error");
                fatal_error("problem reading cylinder %d, expected %d, read %d", int(track), int(cylinder),
                            int(n));
            }
            // One report per cylinder: a whole bad cylinder is one fault, not 18432 lines.
            for (size_t i = 0; i < cylinder; i++) {
                if (buffer[i] != 0xF6) {
                    printf("bad data in cyl %d\nContinuing... ", int(track));
                    fflush(stdout);
                    status = 1;
                    break;
                }
            }
        }
        puts("done");
    }
    return status;
}

int applet_rdev(int, char **)
{
    char *device = block_device_for_path("/");
    if (!device)
        return 1;
    printf("%s /\n", device);
    free(device);
    return 0;
}
