// lspci and lsusb: the PCI and USB devices the kernel lists under /sys, from their uevent files.
#include "framework/applet.h"
#include "support/cfgfile.h"
#include "support/filetree.h"
#include "support/options.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The bits follow the letters of "mknv"; n and v are accepted without effect.
enum : uint32_t { lspci_machine = 0x1, lspci_driver = 0x2 };

unsigned hex_value(const char *text)
{
    return unsigned(strtoul(text, nullptr, 16));
}

// Called by walk_tree for each entry; depth 0 is the directory itself. data points to
// applet_lspci's option bits. It returns 1 also for an entry it skips, and values missing from
// uevent print as 0 or blank.
int list_pci_device(const char *path, struct stat *, void *data, int depth)
{
    if (depth == 0)
        return 1;
    uint32_t opts = *static_cast<uint32_t *>(data);
    cfgfile_state *uevent = cfgfile_open((std::string(path) + "/uevent").c_str());
    if (!uevent)
        return 1;
    std::string driver, slot;
    unsigned device_class = 0, vendor = 0, device = 0, sub_vendor = 0, sub_device = 0;
    char *tokens[3];
    // Up to three tokens, split at = and :, so PCI_ID=1234:5678 gives n = 3 with the two numbers
    // in tokens[1] and tokens[2]. tokens[2] is used only where n is 3.
    while (int n = cfgfile_next_line(uevent, tokens, cfg_normal | cfg_tokens(3, 2), "\0:=")) {
        if (strcmp(tokens[0], "DRIVER") == 0) {
            driver = tokens[1];
        } else if (strcmp(tokens[0], "PCI_CLASS") == 0) {
            // The low byte is the programming interface: 30000 is 0x030000 and prints as 0300.
            device_class = hex_value(tokens[1]) >> 8;
        } else if (strcmp(tokens[0], "PCI_ID") == 0 && n == 3) {
            vendor = hex_value(tokens[1]);
            device = hex_value(tokens[2]);
        } else if (strcmp(tokens[0], "PCI_SUBSYS_ID") == 0 && n == 3) {
            sub_vendor = hex_value(tokens[1]);
            sub_device = hex_value(tokens[2]);
        } else if (strcmp(tokens[0], "PCI_SLOT_NAME") == 0 && n == 3) {
            // The third token keeps the rest of the line: 0000:00:1f.2 leaves 00:1f.2.
            slot = tokens[2];  // after the domain
        }
    }
    cfgfile_close(uevent);
    if (opts & lspci_machine)
        printf("%s \"Class %04x\" \"%04x\" \"%04x\" \"%04x\" \"%04x\"", slot.c_str(), device_class, vendor, device,
               sub_vendor, sub_device);
    else
        printf("%s Class %04x: %04x:%04x", slot.c_str(), device_class, vendor, device);
    if ((opts & lspci_driver) && !driver.empty())
        printf(opts & lspci_machine ? " \"%s\"" : " %s", driver.c_str());
    putchar('\n');
    return 1;
}

// Recognises a device by its BUSNUM: an entry whose uevent has none, or whose first line is
// DEVTYPE, leaves bus empty and prints nothing.
int list_usb_device(const char *path, struct stat *, void *, int depth)
{
    if (depth == 0)
        return 1;
    cfgfile_state *uevent = cfgfile_open((std::string(path) + "/uevent").c_str());
    if (!uevent)
        return 1;
    std::string bus, number;
    unsigned vendor = 0, product = 0;
    char *tokens[4];
    bool first = true;
    // PRODUCT=1234/5678/100 splits at = and / into four tokens, of which the second and third are
    // the ids. BUSNUM and DEVNUM stay text, which keeps their leading zeros.
    while (int n = cfgfile_next_line(uevent, tokens, cfg_normal | cfg_tokens(4, 2), "\\/=")) {
        if (first && strcmp(tokens[0], "DEVTYPE") == 0)
            break;  // an interface, not a device
        first = false;
        if (strcmp(tokens[0], "PRODUCT") == 0 && n >= 3) {
            vendor = hex_value(tokens[1]);
            product = hex_value(tokens[2]);
        } else if (strcmp(tokens[0], "BUSNUM") == 0) {
            bus = tokens[1];
        } else if (strcmp(tokens[0], "DEVNUM") == 0) {
            number = tokens[1];
        }
    }
    cfgfile_close(uevent);
    if (!bus.empty())
        printf("Bus %s Device %s: ID %04x:%04x\n", bus.c_str(), number.c_str(), vendor, product);
    return 1;
}

} // namespace

int applet_lspci(int, char **argv)
{
    uint32_t opts = parse_options(argv, "mknv");
    // A machine without the bus simply has no such devices.
    walk_tree("/sys/bus/pci/devices", walk_recurse | walk_quiet, list_pci_device, nullptr, &opts, 0);
    return 0;
}

// Arguments are ignored, and the result is 0 whatever the walk finds.
int applet_lsusb(int, char **)
{
    walk_tree("/sys/bus/usb/devices", walk_recurse | walk_quiet, list_usb_device, nullptr, nullptr, 0);
    return 0;
}
