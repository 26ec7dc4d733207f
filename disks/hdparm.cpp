// hdparm: ATA disk settings through the HDIO and BLK requests, drive commands, read timings and
// the drive's identification reports.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/numbers.h"
#include "support/strings.h"
#include "support/wrappers.h"
#include "disks/hdparm.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// ---- identification data ----

const char atapi_types[] =
    "Direct-access device\0Sequential-access device\0Printer\0Processor\0Write-once device\0"
    "CD-ROM\0Scanner\0Optical memory\0Medium changer\0Communications device\0ACS-IT8 device\0"
    "ACS-IT8 device\0Array controller\0Enclosure services\0Reduced block command device\0"
    "Optical card reader/writer\0";

// Indexed by word 81 of the identification data, so the position of each string matters.
// major_of_minor uses the same index.
const char minor_versions[] =
    "Unspecified\0ATA-1 X3T9.2 781D prior to rev.4\0ATA-1 published, ANSI X3.221-1994\0"
    "ATA-1 X3T9.2 781D rev.4\0ATA-2 published, ANSI X3.279-1996\0ATA-2 X3T10 948D prior to rev.2k\0"
    "ATA-3 X3T10 2008D rev.1\0ATA-2 X3T10 948D rev.2k\0ATA-3 X3T10 2008D rev.0\0"
    "ATA-2 X3T10 948D rev.3\0ATA-3 published, ANSI X3.298-199x\0ATA-3 X3T10 2008D rev.6\0"
    "ATA-3 X3T13 2008D rev.7 and 7a\0ATA/ATAPI-4 X3T13 1153D rev.6\0ATA/ATAPI-4 T13 1153D rev.13\0"
    "ATA/ATAPI-4 X3T13 1153D rev.7\0ATA/ATAPI-4 T13 1153D rev.18\0ATA/ATAPI-4 T13 1153D rev.15\0"
    "ATA/ATAPI-4 published, ANSI INCITS 317-1998\0ATA/ATAPI-5 T13 1321D rev.3\0"
    "ATA/ATAPI-4 T13 1153D rev.14\0ATA/ATAPI-5 T13 1321D rev.1\0"
    "ATA/ATAPI-5 published, ANSI INCITS 340-2000\0ATA/ATAPI-4 T13 1153D rev.17\0"
    "ATA/ATAPI-6 T13 1410D rev.0\0ATA/ATAPI-6 T13 1410D rev.3a\0ATA/ATAPI-7 T13 1532D rev.1\0"
    "ATA/ATAPI-6 T13 1410D rev.2\0ATA/ATAPI-6 T13 1410D rev.1\0"
    "ATA/ATAPI-7 published, ANSI INCITS 397-2005\0ATA/ATAPI-7 T13 1532D rev.0\0reserved\0reserved\0"
    "ATA/ATAPI-7 T13 1532D rev.4a\0ATA/ATAPI-6 published, ANSI INCITS 361-2002\0";
constexpr unsigned minor_version_count = 35;

// The standard each minor version belongs to: entry 19, "ATA/ATAPI-5 T13 1321D rev.3", gives 5.
// Entries 0, 31 and 32 name no standard and give 0. A new version needs an entry here, a string
// above and a higher count.
const uint8_t major_of_minor[minor_version_count] = {
    0, 1, 1, 1, 2, 2, 3, 2, 3, 2, 3, 3, 3, 4, 4, 4, 4, 4, 4, 5, 4, 5, 5, 4, 6, 6, 7, 6, 6, 7, 7, 0, 0, 7, 6};

// Entry i names bit i of word 0, with "reserved" filling position 0. short_config_names starts at
// bit 1 instead.
const char config_bits[] =
    "reserved\0hard sectored\0soft sectored\0not MFM encoded \0head switch time > 15us\0"
    "spindle motor control option\0fixed drive\0removable drive\0disk xfer rate <= 5Mbs\0"
    "disk xfer rate > 5Mbs, <= 10Mbs\0disk xfer rate > 5Mbs\0rotational speed tol.\0"
    "data strobe offset option\0track offset option\0format speed tolerance gap reqd\0ATAPI\0";

// Entry i: bit 15 - i % 16 of words 82/85, 83/86 and 84/87; empty entries are never printed.
const char *const feature_names[48] = {
    "", "NOP cmd", "READ BUFFER cmd", "WRITE BUFFER cmd", "", "Host Protected Area feature set",
    "DEVICE RESET cmd", "SERVICE interrupt", "Release interrupt", "Look-ahead", "Write cache",
    "PACKET command feature set", "Power Management feature set", "Removable Media feature set",
    "Security Mode feature set", "SMART feature set",
    "", "", "FLUSH CACHE EXT cmd", "Mandatory FLUSH CACHE cmd ", "Device Configuration Overlay feature set ",
    "48-bit Address feature set ", "", "SET MAX security extension", "Address Offset Reserved Area Boot",
    "SET FEATURES subcommand required to spinup after power up", "Power-Up In Standby feature set",
    "Removable Media Status Notification feature set", "Adv. Power Management feature set",
    "CFA feature set", "READ/WRITE DMA QUEUED", "DOWNLOAD MICROCODE cmd",
    "", "", "", "", "", "", "", "", "", "", "General Purpose Logging feature set", "",
    "Media Card Pass Through Command feature set ", "Media serial number ", "SMART self-test ",
    "SMART error logging "};

// Entry i describes bit i of word 128.
const char security_states[] =
    "supported\0enabled\0locked\0frozen\0expired: security count\0supported: enhanced erase\0";

// Bits 1..15 of word 0 (bit 0 has no name).
const char short_config_names[] =
    "HardSect\0SoftSect\0NotMFM\0HdSw>15uSec\0SpinMotCtl\0Fixed\0Removeable\0DTR<=5Mbs\0DTR>5Mbs\0"
    "DTR>10Mbs\0RotSpdTol>.5%\0dStbOff\0TrkOff\0FmtGapReq\0nonMagnetic\0";

// The literal is split because "\01" would otherwise be read as a single octal escape instead of a
// NUL followed by '1'.
const char buffer_types[] = "unknown\0" "1Sect\0DualPort\0DualPortCache\0";

// The last mask catches every bit above the two known modes and shows them as one "pio? ".
const int32_t pio_masks[] = {1, 2, ~3};
const flag_name_table pio_modes = {"pio3 \0pio4 \0pio? \0", pio_masks};
// Masks come in pairs: the high-byte bit marks a mode as active and yields "*", the low-byte bit
// marks it as supported and yields its name. A word 63 of 0x0407 thus shows "mdma0 mdma1 *mdma2 ".
// The last pair lumps modes 3 to 7 together.
const int32_t dma_masks[] = {0x100, 1, 0x200, 2, 0x400, 4, 0xf800, 0xf8};
const flag_name_table sdma_modes = {"*\0sdma0 \0*\0sdma1 \0*\0sdma2 \0*\0sdma? \0", dma_masks};
const flag_name_table mdma_modes = {"*\0mdma0 \0*\0mdma1 \0*\0mdma2 \0*\0mdma? \0", dma_masks};
const int32_t udma_low_masks[] = {0x100, 1, 0x200, 2, 0x400, 4};
const flag_name_table udma_low_modes = {"*\0udma0 \0*\0udma1 \0*\0udma2 \0", udma_low_masks};
const int32_t udma_high_masks[] = {0x800, 8, 0x1000, 0x10, 0x2000, 0x20, 0x4000, 0x40, 0x8000, 0x80};
const flag_name_table udma_high_modes = {"*\0udma3 \0*\0udma4 \0*\0udma5 \0*\0udma6 \0*\0udma7 \0",
                                         udma_high_masks};

const char *list_item(const char *list, unsigned n)
{
    return string_list_item(list, static_cast<int>(n));
}

bool bit(unsigned word, unsigned n)
{
    return word >> n & 1;
}

// Bits 15 and 14 are 0 and 1.
bool word_valid(unsigned word)
{
    return (word & 0xc000) == 0x4000;
}

// The lower-numbered word is the low half: 0x1234 followed by 0x0001 gives 0x00011234.
uint32_t word_pair(const uint16_t *w, unsigned first)
{
    return w[first] | static_cast<uint32_t>(w[first + 1]) << 16;
}

// Prints a text field of count words, two characters to a word, without its leading spaces. A zero
// first word means the field is absent, and then not even the title appears.
void print_id_text(const uint16_t *w, unsigned first, const char *title, unsigned count)
{
    if (!w[first])
        return;
    printf("\t%-20s", title);
    bool leading = true;
    for (unsigned i = first; i < first + count; i++) {
        // The high byte holds the earlier character: 0x5744 prints "WD".
        for (int ch : {w[i] >> 8, w[i] & 0xff}) {
            // A zero byte ends the text early, and goto is what leaves both loops at once.
            if (!ch)
                goto done;
            if (leading && ch == ' ')
                continue;
            leading = false;
            putchar(ch);
        }
    }
done:
    putchar('\n');
}

// Returns the number of active modes seen so far.
unsigned print_dma_modes(unsigned word, char letter, unsigned active)
{
    // Bit i + 8 says mode i is active, bit i that it is supported. The active bit is tested first
    // so that a mode is printed once, with its star.
    for (unsigned i = 0; i < 8; i++) {
        if (bit(word, i + 8)) {
            printf("*%cdma%u ", letter, i);
            active++;
        } else if (bit(word, i)) {
            printf("%cdma%u ", letter, i);
        }
    }
    return active;
}

const char *on_off(long value)
{
    return value ? " (on)" : " (off)";
}

}  // namespace

// Reads four lower-case hex digits per word. Returns -1 when all words are read, otherwise the
// index of the first character that is no such digit, which the caller uses to show it.
int parse_identify_text(const char *text, uint16_t words[identify_words])
{
    for (unsigned i = 0; i < identify_words; i++) {
        unsigned value = 0;
        for (unsigned j = 0; j < 4; j++) {
            // Words are five characters apart, four digits and a separator. The separator itself
            // is not examined, so a space or a newline will do.
            char ch = text[i * 5 + j];
            int digit = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
            if (digit < 0)
                return static_cast<int>(i * 5 + j);
            value = value << 4 | static_cast<unsigned>(digit);
        }
        words[i] = static_cast<uint16_t>(value);
    }
    return -1;
}

// Prints the compact report from the raw block. Several words count only if a flag bit elsewhere
// vouches for them, so most fields below are printed behind such a test.
void print_short_identity(const uint8_t block[identify_words * 2])
{
    uint16_t w[identify_words];
    // Joined byte by byte, low byte first, so the result does not depend on the byte order of the
    // host.
    for (unsigned i = 0; i < identify_words; i++)
        w[i] = static_cast<uint16_t>(block[2 * i] | block[2 * i + 1] << 8);
    const char *text = reinterpret_cast<const char *>(block);
    // The offsets are in bytes: 54, 46 and 20 are words 27, 23 and 10. The fields need not end in
    // a NUL, so the precisions bound the reads. The bytes are printed as they lie, without the
    // swap that print_id_text makes.
    printf("\n Model=%.40s, FwRev=%.8s, SerialNo=%.20s\n Config={", text + 54, text + 46, text + 20);
    for (unsigned i = 1; i < 16; i++)
        if (bit(w[0], i))
            printf(" %s", list_item(short_config_names, i - 1));
    unsigned max_mult = w[47] & 0xff;
    // A buffer type above 3 has no name and falls back to entry 0. Word 21 counts 512-byte units,
    // so it is halved for kB: 16384 is shown as 8192kB.
    printf(" }\n RawCHS=%u/%u/%u, TrkSize=%u, SectSize=%u, ECCbytes=%u\n BuffType=(%u) %s, BuffSize=%ukB, "
           "MaxMultSect=%u",
           w[1], w[3], w[6], w[4], w[5], w[22], w[20], list_item(buffer_types, w[20] > 3 ? 0 : w[20]),
           w[21] / 2u, max_mult);
    if (max_mult) {
        printf(", MultSect=");
        // Bit 8 says whether the low byte is the current setting. Without it the number is printed
        // between question marks.
        if (!bit(w[59], 8))
            printf("?%u?", w[59] & 0xff);
        else if (w[59] & 0xff)
            printf("%u", w[59] & 0xff);
        else
            printf("off");
    }
    putchar('\n');
    // Bit 0 of word 53 vouches for the current geometry in words 54 to 58, so without it the line
    // is marked as doubtful.
    if (!bit(w[53], 0))
        printf(" (maybe):");
    bool lba = bit(w[49], 9);
    printf(" CurCHS=%u/%u/%u, CurSects=%lu, LBA=%s", w[54], w[55], w[56],
           static_cast<unsigned long>(word_pair(w, 57)), lba ? "yes" : "no");
    if (lba)
        printf(", LBAsects=%u", word_pair(w, 60));
    printf("\n IORDY=%s", !bit(w[49], 11) ? "no" : bit(w[49], 10) ? "on/off" : "yes");
    bool dma = bit(w[49], 8);
    // The timing words 65 to 68, and word 64 further down, are read only when bit 1 of word 53
    // declares them filled in.
    if (bit(w[53], 1)) {
        printf(", tPIO={min:%u,w/IORDY:%u}", w[67], w[68]);
        if (dma)
            printf(", tDMA={min:%u,rec:%u}", w[65], w[66]);
    }
    printf("\n PIO modes:  ");
    // The high byte of word 51 is the highest old-style PIO mode: 0x0200 lists pio0, pio1 and
    // pio2. Values above 5 are ignored.
    unsigned old_pio = w[51] >> 8;
    if (old_pio <= 5) {
        printf("pio0 ");
        if (old_pio > 0)
            printf("pio1 ");
        if (old_pio > 1)
            printf("pio2 ");
    }
    if (bit(w[53], 1))
        print_flag_names(&pio_modes, w[64]);
    if (dma && (w[62] || w[63])) {
        printf("\n DMA modes:  ");
        print_flag_names(&sdma_modes, w[62]);
        print_flag_names(&mdma_modes, w[63]);
    }
    if (bit(w[53], 2)) {
        printf("\n UDMA modes: ");
        // print_flag_names hands back the bits it has not used, and these go to the second table.
        // The modes from udma3 up are listed only if bit 13 of word 93 is set, the bit
        // print_long_identity reports as CBLID above Vih.
        int32_t rest = print_flag_names(&udma_low_modes, w[88]);
        if (bit(w[93], 13))
            print_flag_names(&udma_high_modes, rest);
    }
    // Three places are involved: bit 3 of word 83 says the feature exists, bit 3 of word 86 that
    // it is on, and the low byte of word 91 is the level, trusted only when the high byte is 0x40.
    bool apm = bit(w[83], 3);
    printf("\n AdvancedPM=%s", apm ? "yes" : "no");
    if (apm) {
        if (!bit(w[86], 3))
            printf(": disabled (255)");
        else if ((w[91] >> 8) == 0x40)
            printf(": mode=0x%02X (%u)", w[91] & 0xff, w[91] & 0xff);
        else
            printf(": unknown setting");
    }
    if (bit(w[82], 5))
        printf(" WriteCache=%s", bit(w[85], 5) ? "enabled" : "disabled");
    // A zero word 81 still gets a line, reading "Unspecified", when word 80 lists supported
    // standards.
    if ((w[81] >= 1 && w[81] <= 31) || (w[80] && w[81] < 32)) {
        printf("\n Drive conforms to: %s: ", list_item(minor_versions, w[81]));
        // 0 and 0xffff mean the drive does not report its standards.
        if (w[80] >= 1 && w[80] <= 0xfffe)
            for (unsigned i = 1; i <= 14; i++)
                if (bit(w[80], i))
                    printf(" ATA/ATAPI-%u", i);
    }
    printf("\n\n * current active mode\n\n");
}

// Prints the full report and returns false only for a device type it cannot classify. Two results
// of the "Standards" part steer the rest: standard, the level the drive most likely follows, and
// min_standard, the lowest it claims. Later sections use them to decide which words have a
// meaning.
bool print_long_identity(const uint16_t w[identify_words])
{
    // A first estimate of the standard, taken from the device type and word 2, and raised later by
    // words 80 and 81.
    unsigned guess;
    bool atapi = false;
    unsigned kind = 0;
    putchar('\n');
    if (!bit(w[0], 15)) {
        printf("ATA device, with ");
        // Must be tested before the packet-device branch: 0x848a has bit 15 set and bit 14 clear,
        // so it would otherwise be reported as ATAPI.
        guess = 1;
    } else if (w[0] == 0x848a) {
        printf("CompactFlash ATA device, with ");
        guess = 4;
    } else if (bit(w[0], 14)) {
        // Pushes out the text printed so far, so that the error message does not overtake it.
        fflush(stdout);
        report_error("unknown device type");
        return false;
    } else {
        atapi = true;
        // Bits 8 to 12 give the kind: 0x85c0 yields 5, a CD-ROM. The table names 16 kinds, so a
        // kind with bit 4 set is "unknown".
        kind = w[0] >> 8 & 0x1f;
        printf("ATAPI %s, with ", kind & 0x10 ? "unknown" : list_item(atapi_types, kind));
        guess = 3;
    }
    bool cdrom = atapi && kind == 5;
    printf("%sremovable media\n", bit(w[0], 7) ? "" : "non-");

    if (w[2] == 0x37c8 || w[2] == 0x738c)
        printf("powers-up in standby; SET FEATURES subcmd spins-up.\n");
    if ((w[2] == 0x37c8 || w[2] == 0x8c73) && bit(w[0], 2))
        printf("\n\tWARNING: ID response incomplete.\n\tFollowing data may be incorrect.\n");
    // Any of these four values in word 2 sets the estimate to 5, whatever the device type
    // suggested.
    if (w[2] == 0x37c8 || w[2] == 0x738c || w[2] == 0x8c73 || w[2] == 0xc837)
        guess = 5;

    print_id_text(w, 27, "Model Number:", 20);
    print_id_text(w, 10, "Serial Number:", 10);
    print_id_text(w, 23, "Firmware Revision:", 4);
    print_id_text(w, 176, "Media Serial Num:", 20);
    print_id_text(w, 196, "Media Manufacturer:", 10);

    printf("Standards:");
    unsigned standard, min_standard = 0;  // 0: not known yet
    if (cdrom) {
        bool shown = false;
        if (w[74] == 9) {
            printf("\n\tUsed: ATAPI for CD-ROMs, SFF-8020i, r2.5");
            shown = true;
        }
        if (w[73] >= 1 && w[73] <= 0xfffe) {
            printf("\n\tSupported: CD-ROM ATAPI");
            for (unsigned i = 1; i <= 14; i++)
                if (bit(w[73], i))
                    printf("-%u ", i);
            shown = true;
        }
        if (!shown)
            printf("\n\tLikely used CD-ROM ATAPI-1");
        putchar('\n');
        standard = 2;
        min_standard = 1;
    } else {
        unsigned used = 0;
        // Word 81 names one exact revision. The range check also guards the lookup in
        // major_of_minor, and an entry of 0 there leaves used at 0, meaning not stated.
        if (w[81] >= 1 && w[81] < minor_version_count) {
            if (guess < 3)
                guess = 3;
            used = major_of_minor[w[81]];
            if (used)
                printf("\n\tUsed: %s ", list_item(minor_versions, w[81]));
        }
        if (w[80] >= 1 && w[80] <= 0xfffe) {
            printf("\n\tSupported: ");
            unsigned floor = guess == 5 ? 1 : 0;
            bool found = false;
            // Walks word 80 from the newest standard down. With 0x00fe and guess 3, bit 7 raises
            // guess to 7 and floor to 3, so "7 6 5 4" is printed and min_standard ends as 4. Older
            // bits are cut off so that the list covers four standards at most after such a raise.
            for (unsigned i = 14; i > floor; i--) {
                if (!bit(w[80], i))
                    continue;
                printf("%u ", i);
                if (!found && i > guess) {
                    guess = i;
                    floor = i > 4 ? i - 4 : 0;
                    found = true;
                }
                min_standard = i;
            }
            // A drive that fills in word 80 at all is taken to follow at least standard 3.
            if (guess < 3)
                guess = 3;
        }
        standard = guess > used ? guess : used;
        bool v83 = word_valid(w[83]), v84 = word_valid(w[84]);
        // Looks for words that belong to a later standard than the one assumed, newest first, and
        // one branch at most applies. With used 4 and 0xa5 in the low byte of word 255, standard
        // becomes 5 and "& some of 5" is printed. A stated version moves up by one step; without
        // one, standard may jump further.
        if ((used == 5 || (standard <= 5 && !used)) &&
            ((v83 && (w[83] & 0x3fff) > 255) || (v84 && (w[84] & 0x2f))))
            standard = 6;
        else if ((used == 4 || (standard <= 4 && !used)) &&
                 ((w[255] & 0xff) == 0xa5 || word_valid(w[93]) || (v83 && (w[83] & 0x3fff) >= 32)))
            standard = 5;
        else if ((used == 3 || (standard <= 3 && !used)) &&
                 ((v83 && (w[83] & 0x3fff)) || (w[82] & 0x77ff) > 15 || word_valid(w[50]) ||
                  (bit(w[53], 2) && w[88]) || (w[127] & 3) == 1))
            standard = 4;
        else if ((used == 2 || (standard <= 2 && !used)) && v83)
            standard = 3;
        else if ((used == 1 || (standard < 2 && !used)) && ((w[49] & 0xc00) || bit(w[53], 1)))
            standard = 2;
        if (!used)
            printf("\n\tLikely used: %u\n", standard);
        else if (used < standard)
            printf("& some of %u\n", standard);
        else
            putchar('\n');
        // Word 80 gave no lower limit, so three standards back are assumed: 7 gives 4, and
        // anything up to 4 gives 1.
        if (!min_standard)
            min_standard = standard > 4 ? standard - 3 : 1;
    }

    printf("Configuration:\n");
    // The bits of word 0 are listed by name only for a drive that came out as standard 1.
    if (standard == 1 && !cdrom)
        for (unsigned i = 1; i <= 14; i++)
            if (bit(w[0], i))
                printf("\t%s\n", list_item(config_bits, i));
    if (atapi) {
        static const char *const drq[] = {"3ms", "<=10ms with INTRQ", "50us", "unknown"};
        unsigned size = w[0] & 3;
        printf("\tDRQ response: %s\n\tPacket size: %s\n", drq[w[0] >> 5 & 3],
               size == 0 ? "12 bytes" : size == 1 ? "16 bytes" : "unknown");
    } else {
        uint32_t lba_sectors = word_pair(w, 60), chs_sectors = 0;
        // The geometry table is left out only if the LBA count is at least 16514065 and word 1
        // gives no cylinders.
        if (lba_sectors < 16514065 || w[1]) {
            // Without this bit words 54 to 58 are not used: the "current" column shows 0 and no
            // CHS sector count is worked out.
            bool current = bit(w[53], 0);
            printf("\tLogical\t\tmax\tcurrent\n\tcylinders\t%u\t%u\n\theads\t\t%u\t%u\n\tsectors/track\t%u\t%u\n\t--\n",
                   w[1], current ? w[54] : 0, w[3], current ? w[55] : 0, w[6], current ? w[56] : 0);
            if (min_standard == 1 && (w[4] || w[5]))
                printf("\tbytes/track: %u\tbytes/sector: %u\n", w[4], w[5]);
            if (current) {
                chs_sectors = word_pair(w, 57);
                if (standard <= 2) {
                    // Old drives disagree on the order of the two halves: take the one nearer C*H*S.
                    uint32_t swapped = w[58] | static_cast<uint32_t>(w[57]) << 16;
                    // Widened first, since three 16-bit factors can need 48 bits.
                    uint64_t product = uint64_t(w[54]) * w[55] * w[56];
                    // The smaller is taken from the larger because an unsigned difference would
                    // wrap below zero.
                    auto distance = [product](uint32_t v) { return v > product ? v - product : product - v; };
                    if (distance(swapped) < distance(chs_sectors))
                        chs_sectors = swapped;
                }
                printf("\tCHS current addressable sectors:%11u\n", chs_sectors);
            }
        } else {
            printf("\tCHS addressing not supported\n");
        }
        printf("\tLBA    user addressable sectors:%11u\n", lba_sectors);
        uint64_t capacity = 0;
        // The 48-bit count is used only when word 83 is valid and its bit 10 announces the
        // feature. Words 100 to 103 hold it, lowest first.
        if ((w[83] & 0xc000) == 0x4000 && bit(w[83], 10)) {
            capacity = word_pair(w, 100) | uint64_t(word_pair(w, 102)) << 32;
            printf("\tLBA48  user addressable sectors:%11llu\n", static_cast<unsigned long long>(capacity));
        }
        // No 48-bit count, or a zero one, falls back to the larger of the two older counts.
        if (!capacity)
            capacity = chs_sectors > lba_sectors ? chs_sectors : lba_sectors;
        // capacity * 512 / 1000000 without the product overflowing
        uint64_t decimal_mb = capacity / 15625 * 8 + capacity % 15625 * 8 / 15625;
        // 2048 sectors of 512 bytes make one binary megabyte.
        printf("\tdevice size with M = 1024*1024: %11llu MBytes\n", static_cast<unsigned long long>(capacity / 2048));
        printf("\tdevice size with M = 1000*1000: %11llu MBytes ", static_cast<unsigned long long>(decimal_mb));
        if (decimal_mb > 1000)
            printf("(%llu GB)\n", static_cast<unsigned long long>(decimal_mb / 1000));
        else
            putchar('\n');
    }

    printf("Capabilities:\n\t");
    if (atapi) {
        if (!cdrom && bit(w[49], 14))
            printf("Cmd queuing, ");
        if (bit(w[49], 13))
            printf("Cmd overlap, ");
    }
    if (bit(w[49], 9))
        printf("LBA, ");
    if (standard == 1) {
        printf("no IORDY\n");
        if (w[20])
            printf("\tBuffer type: %04x: %s%s\n", w[20],
                   w[20] == 1 ? "single port, single-sector" : "dual port, multi-sector",
                   w[20] > 2 ? " with read caching ability" : "");
    } else {
        // Bit 11 confirms IORDY and bit 10 says it can be switched off.
        printf("IORDY%s(can%s be disabled)\n", bit(w[49], 11) ? "" : "(may be)", bit(w[49], 10) ? "" : "not");
    }
    // The size is in units of 512 bytes, hence the factor of a half. 0 and 0xffff are taken as not
    // reported.
    if (min_standard == 1 && w[21] >= 1 && w[21] <= 0xfffe)
        printf("\tBuffer size: %.1fkB\n", w[21] * 0.5);
    if (min_standard <= 3 && w[22])
        printf("\tbytes avail on r/w long: %u\n", w[22]);
    // The field holds the depth minus one: 31 means 32.
    if (!cdrom && standard >= 4)
        printf("\tQueue depth: %u\n", (w[75] & 0x1f) + 1u);

    if (atapi) {
        if (!cdrom && bit(w[49], 12))
            printf("\tATA sw reset required\n");
        if (w[71] || w[72]) {
            printf("\tOverlap support:");
            if (w[71])
                printf(" %uus to release bus.", w[71]);
            if (w[72])
                printf(" %uus to clear BSY after SERVICE cmd.", w[72]);
            putchar('\n');
        }
    } else {
        if (standard == 1) {
            printf("\tCan%s perform double-word IO\n", w[48] ? "" : "not");
        } else {
            printf("\tStandby timer values: spec'd by %s", bit(w[49], 13) ? "standard" : "vendor");
            // Word 50 carries its own validity mark in the top two bits, so its bit 0 is read only
            // after that test.
            if (standard >= 4 && word_valid(w[50]))
                printf(", %s device specific minimum\n", bit(w[50], 0) ? "with" : "no");
            else
                putchar('\n');
        }
        printf("\tR/W multiple sector transfer: ");
        // From standard 3 on the line is printed even with a maximum of 0; for older drives a zero
        // means the feature is missing.
        if (standard > 2 || (w[47] & 0xff)) {
            printf("Max = %u\tCurrent = ", w[47] & 0xff);
            if (bit(w[59], 8))
                printf("%u\n", w[59] & 0xff);
            else
                printf("?\n");
            if (standard >= 4 && bit(w[83], 3)) {
                printf("\tAdvancedPM level: ");
                // As in the short report, the low byte is a level only if the high byte is 0x40;
                // otherwise the whole word is shown.
                if ((w[91] >> 8) == 0x40)
                    printf("%u (0x%x)\n", w[91] & 0xff, w[91] & 0xff);
                else
                    printf("unknown setting (0x%04x)\n", w[91]);
            }
            if (standard > 5 && w[94])
                printf("\tRecommended acoustic management value: %u, current value: %u\n", w[94] >> 8,
                       w[94] & 0xff);
        } else {
            printf("not supported\n");
        }
    }

    printf("\tDMA: ");
    if (bit(w[49], 8)) {
        // Word 52 is the older way to state a DMA mode and is used only if both newer words are
        // empty.
        if (w[52] && !w[62] && !w[63])
            printf(" sdma%u\n", w[52] >> 8);
        unsigned active = print_dma_modes(w[62], 's', 0);
        active = print_dma_modes(w[63], 'm', active);
        // Word 88 counts only when bit 2 of word 53 vouches for it.
        if (bit(w[53], 2))
            active = print_dma_modes(w[88], 'u', active);
        // active has been summed over all three families, and one mode should be selected in
        // total. None or several earns a question mark.
        if (active != 1)
            printf("(?)");
        putchar('\n');
        if (atapi && !cdrom && bit(w[49], 15))
            printf("\t\tInterleaved DMA support\n");
        if (bit(w[53], 1) && (w[65] || w[66])) {
            printf("\t\tCycle time:");
            if (w[65])
                printf(" min=%uns", w[65]);
            if (w[66])
                printf(" recommended=%uns", w[66]);
            putchar('\n');
        }
    } else {
        printf("not supported\n");
    }

    printf("\tPIO: ");
    if (bit(w[53], 1) && (w[64] & 0xff)) {
        // Bits 0 and 1 of word 64 stand for pio3 and pio4, so the byte is shifted by three and
        // modes 0 to 2 are added: a value of 3 becomes 0x1f and prints pio0 to pio4.
        unsigned modes = (w[64] & 0xff) << 3 | 7;
        for (unsigned i = 0; i <= 8; i++)
            if (bit(modes, i))
                printf("pio%u ", i);
        putchar('\n');
    } else if ((min_standard > 4 && !cdrom) || w[51] < 256) {
        printf("unknown\n");
    } else {
        // Falls back to the highest mode in word 51. The branch above has already dealt with
        // values below 256, whose high byte is zero.
        for (unsigned i = 0; i <= unsigned(w[51] >> 8); i++)
            printf("pio%u ", i);
        putchar('\n');
    }
    if (bit(w[53], 1) && (w[67] || w[68])) {
        printf("\t\tCycle time:");
        if (w[67])
            printf(" no flow control=%uns", w[67]);
        if (w[68])
            printf("  IORDY flow control=%uns", w[68]);
        putchar('\n');
    }

    if (word_valid(w[83])) {
        printf("Commands/features:\n\tEnabled\tSupported:\n");
        // Word 84 carries its own validity mark, and without it the third group of names is
        // skipped.
        unsigned groups = word_valid(w[84]) ? 3 : 2;
        for (unsigned i = 0; i < groups * 16; i++) {
            // Each group of 16 runs from bit 15 down to bit 0. Entry 21, the 48-bit feature,
            // therefore tests bit 10 of word 83, and the matching enabled bit lies three words
            // later, in word 86.
            unsigned n = 15 - i % 16;
            if (*feature_names[i] && bit(w[82 + i / 16], n))
                printf("\t%s\t%s\n", bit(w[85 + i / 16], n) ? "   *" : "", feature_names[i]);
        }
    }
    // The same feature can also be announced in word 127, which is independent of the validity of
    // word 83.
    if ((w[127] & 3) == 1)
        printf("\t%s supported\n", feature_names[27]);

    if (!cdrom && standard >= 4 && (w[128] || w[89] || w[90])) {
        printf("Security:\n");
        if (w[92] >= 1 && w[92] <= 0xfffe)
            printf("\tMaster password revision code = %u\n", w[92]);
        if (w[128]) {
            for (unsigned i = 0; i < 6; i++)
                printf("\t%s\t%s\n", bit(w[128], i) ? "" : "not", list_item(security_states, i));
            if (bit(w[128], 1))
                printf("\tSecurity level %s\n", bit(w[128], 8) ? "maximum" : "high");
        }
        // The times are in units of two minutes: 60 is printed as 120min. 255 stands for more than
        // the scale can express and is shown as 508, the value of 254.
        unsigned erase = w[89] & 0xff, enhanced = w[90] & 0xff;
        if (erase || enhanced) {
            putchar('\t');
            if (erase)
                printf("%umin for %sSECURITY ERASE UNIT. ", erase == 255 ? 508 : 2 * erase, "");
            if (enhanced)
                printf("%umin for %sSECURITY ERASE UNIT. ", enhanced == 255 ? 508 : 2 * enhanced, "ENHANCED ");
            putchar('\n');
        }
    }

    if (word_valid(w[93])) {
        // Bit 0 picks the half of the word that applies: the low byte for device 0, the high byte
        // for device 1. Bits 1 and 2 of that byte tell how the number was set, so 0x600b gives
        // byte 0x0b, how 1, and "determined by the jumper".
        unsigned byte = bit(w[93], 0) ? w[93] & 0xff : w[93] >> 8;
        unsigned how = byte >> 1 & 3;
        printf("HW reset results:\n\tCBLID- %s Vih\n\tDevice num = %i%s\n", bit(w[93], 13) ? "above" : "below",
               bit(w[93], 0) ? 0 : 1, how == 1 ? " determined by the jumper" : how == 2 ? " determined by CSEL" : "");
    }

    // Bit 15 vouches for word 160; its low 12 bits are a current in mA and are left out when zero.
    if (standard > 4 && !cdrom && bit(w[160], 15)) {
        printf("CFA power mode 1:\n\t%s%s\n", bit(w[160], 12) ? "disabled" : "enabled",
               bit(w[160], 13) ? " and required by some commands" : "");
        if (w[160] & 0xfff)
            printf("\tMaximum current = %uma\n", w[160] & 0xfff);
    }
    // The 0xa5 mark says a checksum is present. All bytes together, mark and checksum included,
    // must then add up to a multiple of 256.
    if ((w[255] & 0xff) == 0xa5) {
        unsigned sum = 0;
        for (unsigned i = 0; i < identify_words; i++)
            sum += (w[i] & 0xff) + (w[i] >> 8);
        printf("Checksum: %scorrect\n", sum & 0xff ? "in" : "");
    }
    return true;
}

namespace {

// ---- the applet ----

constexpr int hd_fd = 3;
// One megabyte, so the number of reads in time_device_reads is at the same time the number of
// megabytes.
constexpr size_t timing_buffer_size = 1 << 20;

// Options with a value: state 0 not given, 1 show it, 2 set it.
enum setting : uint8_t {
    // The order is shared with setting_letters and with maxima in applet_hdparm: the position of
    // an option letter is the index into all of them. Inserting a setting means changing all
    // three.
    set_unmask, set_nowerr, set_readonly, set_multcount, set_io32, set_keep, set_readahead, set_apm,
    set_standby, set_defect, set_prefetch, set_keep_features, set_lookahead, set_doorlock,
    set_write_cache, set_queue_depth, setting_count
};
constexpr char setting_letters[] = "unrmckaBSDPKALWQ";

// Bit n belongs to letter n of action_letters, since applet_hdparm builds the mask from the
// position of the letter.
enum action : uint16_t {
    opt_geometry = 1 << 0, opt_flush = 1 << 1, opt_time_disk = 1 << 2, opt_time_cache = 1 << 3,
    opt_identity = 1 << 4, opt_identify = 1 << 5, opt_check_power = 1 << 6, opt_standby_now = 1 << 7,
    opt_sleep_now = 1 << 8, opt_reread_partitions = 1 << 9, opt_seagate = 1 << 10
};
constexpr char action_letters[] = "gftTiICyYzZ";

// given without valid means the option was used but its text could not be read. Nothing is then
// sent to the drive.
struct transfer_mode {
    bool given;
    bool valid;
    int32_t value;
};

// An all-zero object means that no option was given. failed collects any error along the way and
// becomes the exit status at the end.
struct hdparm_state {
    uint8_t state[setting_count];
    int32_t value[setting_count];
    transfer_mode pio, xfer;
    uint16_t actions;
    bool failed;
};

// The state lives in the shared work area instead of in an object of its own. The assertion stops
// the build if the struct outgrows that space.
hdparm_state &st()
{
    static_assert(sizeof(hdparm_state) <= sizeof shared_work_area);
    return *reinterpret_cast<hdparm_state *>(shared_work_area);
}

// Sends one request to the open drive. A failure is reported and remembered, but the run goes on
// with the next step.
bool request(unsigned long number, void *arg, const char *name)
{
    // Puts the pending " setting ..." line out before a possible error message about it.
    fflush(stdout);
    if (ioctl_or_report(hd_fd, number, arg, name) == 0)
        return true;
    st().failed = true;
    return false;
}

// For requests that take the number itself in place of a pointer.
bool set_value(unsigned long number, long value, const char *name)
{
    return request(number, reinterpret_cast<void *>(value), name);
}

// Four families of eight names, in the order of mode_bases, so that the index splits into family
// and mode.
const char mode_names[] =
    "pio0\0pio1\0pio2\0pio3\0pio4\0pio5\0pio6\0pio7\0sdma0\0sdma1\0sdma2\0sdma3\0sdma4\0sdma5\0sdma6\0sdma7\0"
    "mdma0\0mdma1\0mdma2\0mdma3\0mdma4\0mdma5\0mdma6\0mdma7\0udma0\0udma1\0udma2\0udma3\0udma4\0udma5\0udma6\0udma7\0";
constexpr int32_t mode_bases[] = {8, 16, 32, 64};

int32_t parse_transfer_mode(const char *text)
{
    // The longest name has five characters, so longer text can only be a number.
    if (strlen(text) <= 5) {
        int i = index_in_string_list(mode_names, text);
        // "udma5" has index 29: 29 / 8 picks the base 64 and 29 % 8 adds 5, giving 69. "pio4"
        // gives 12.
        if (i >= 0)
            return mode_bases[i / 8] + i % 8;
    }
    char *end;
    errno = 0;
    int32_t value = strict_strtol(text, &end, 10);
    // errno was cleared above, so a nonzero value here comes from the conversion. Negative numbers
    // share the error result of -1.
    return errno || value < 0 ? -1 : value;
}

void print_transfer_mode_name(int32_t mode)
{
    if (mode == 0)
        printf("default PIO mode");
    else if (mode == 1)
        printf("default PIO mode, disable IORDY");
    else if (mode >= 8 && mode <= 15)
        printf("PIO flow control mode%u", unsigned(mode - 8));
    else if (mode >= 16 && mode <= 23)
        printf("singleword DMA mode%u", unsigned(mode - 16));
    else if (mode >= 32 && mode <= 39)
        printf("multiword DMA mode%u", unsigned(mode - 32));
    else if (mode >= 64 && mode <= 71)
        printf("UltraDMA mode%u", unsigned(mode - 64));
    else
        printf("unknown");
}

// Up to 240 the unit is five seconds: 120 is 10 minutes. From 241 it is half an hour: 243 prints
// "1.5 hours". 252 and 255 reuse the first formula because it happens to give their times, 21
// minutes and 21 minutes 15 seconds.
void print_standby_time(unsigned n)
{
    if (n == 0)
        printf("off");
    else if (n <= 240 || n == 252 || n == 255)
        printf("%u minutes %u seconds", n * 5 / 60, n * 5 % 60);
    else if (n <= 251)
        printf("%u.%c hours", (n - 240) / 2, (n - 240) % 2 ? '5' : '0');
    else if (n == 253)
        printf("vendor-specific");
    else
        printf("reserved");
}

// The block is restored before the alternate is tried: a failed command leaves the drive's
// status and error registers in it.
bool drive_cmd_with_fallback(uint8_t *block, uint8_t alternate)
{
    uint8_t first[4];
    memcpy(first, block, 4);
    // The first attempt bypasses request so that a drive knowing only the alternate command causes
    // no message and no failure status.
    fflush(stdout);
    if (ioctl(hd_fd, HDIO_DRIVE_CMD, block) == 0)
        return true;
    memcpy(block, first, 4);
    block[0] = alternate;
    return request(HDIO_DRIVE_CMD, block, "HDIO_DRIVE_CMD");
}

bool drive_cmd(uint8_t command, uint8_t sector, uint8_t feature)
{
    // The last byte is the number of data sectors to read back. With 0 nothing is written beyond
    // these four bytes.
    uint8_t block[4] = {command, sector, feature, 0};
    return request(HDIO_DRIVE_CMD, block, "HDIO_DRIVE_CMD");
}

// The feature code selects what to change and sector carries its value, if it has one.
void set_feature(uint8_t feature, uint8_t sector = 0)
{
    drive_cmd(WIN_SETFEATURES, sector, feature);
}

void announce(const char *name, long value, bool flag)
{
    printf(" setting %s to %ld%s\n", name, value, flag ? on_off(value) : "");
}

void flush_buffer_cache()
{
    fflush(stdout);
    // Writes out modified data before the cached blocks are dropped.
    fsync(hd_fd);
    request(BLKFLSBUF, nullptr, "BLKFLSBUF");
    sleep(1);
    // Without a block the request only waits for the drive; libata answers EINVAL, and a device
    // without drive commands (ENOTTY) has nothing to wait for.
    if (ioctl(hd_fd, HDIO_DRIVE_CMD, nullptr) && errno != EINVAL && errno != ENOTTY) {
        report_error_with_errno("HDIO_DRIVE_CMD");
        st().failed = true;
    }
}

// Measures read speed in whole megabytes. The cached form reads the same first megabyte over and
// over for about half a second; the disk form reads on through the device for about three seconds
// or until its last full megabyte.
void time_device_reads(bool cache)
{
    char *buf = static_cast<char *>(calloc(1, timing_buffer_size));
    if (!buf)
        fatal_error("out of memory");
    // Locked in memory so that paging of the buffer does not end up in the timing.
    if (mlock(buf, timing_buffer_size))
        fatal_errno_for("mlock");
    // Lets earlier writes settle so that they do not compete with the measurement.
    sync();
    sleep(1);
    // Always from the start: an earlier timing leaves the offset behind.
    lseek_or_die(hd_fd, 0, SEEK_SET);
    // Brings the megabyte into the cache, so that the timed loop finds it there.
    if (cache)
        read_exact_or_die(hd_fd, buf, timing_buffer_size);
    printf(cache ? "Timing buffer-cache reads: " : "Timing buffered disk reads:");
    fflush(stdout);
    uint64_t limit = cache ? 510000 : 3000000;
    uint64_t max_count = UINT64_MAX;
    if (!cache) {
        uint64_t bytes;
        if (ioctl(hd_fd, BLKGETSIZE64, &bytes) == 0) {
            // Both branches arrive at whole megabytes: bytes are shifted by 20, 512-byte sectors
            // by 11.
            max_count = bytes >> 20;
        } else {
            unsigned long sectors;
            ioctl_or_die(hd_fd, BLKGETSIZE, &sectors, "BLKGETSIZE");
            max_count = sectors >> 11;
        }
        if (max_count > UINT32_MAX)
            max_count = UINT64_MAX;
    }
    // Touching one byte in every 512 makes use of the data, and volatile keeps the compiler from
    // dropping the loop.
    volatile unsigned touched = 0;
    uint64_t count = 0, start = clock_usec(), elapsed = 0;
    while (elapsed < limit && count < max_count) {
        if (cache)
            lseek_or_die(hd_fd, 0, SEEK_SET);
        read_exact_or_die(hd_fd, buf, timing_buffer_size);
        for (size_t i = 0; i < timing_buffer_size; i += 512)
            touched = touched + static_cast<unsigned char>(buf[i]);
        count++;
        elapsed = clock_usec() - start;
    }
    if (cache) {
        uint64_t seek_start = clock_usec();
        // Repeats the seeks alone, as many as the timed loop made, so that their cost can be taken
        // off.
        for (uint64_t i = 0; i < count; i++)
            lseek_or_die(hd_fd, 0, SEEK_SET);
        uint64_t seeks = clock_usec() - seek_start;
        // Guards the unsigned subtraction, which would otherwise wrap to a huge time.
        if (seeks < elapsed)
            elapsed -= seeks;
    }
    // Megabytes times 1024 kB times 1000000 microseconds, over the time taken. The | 1 rules out a
    // division by zero and costs next to nothing: 300 MB in 3000000 microseconds prints 102399
    // kB/s.
    unsigned long long rate = count * 1024000000ull / (elapsed | 1);
    printf("%5llu MB in %u.%02u seconds = %llu kB/s\n", static_cast<unsigned long long>(count),
           unsigned(elapsed / 1000000), unsigned(elapsed % 1000000 / 10000), rate);
    munlock(buf, timing_buffer_size);
    free(buf);
    // process_device counts on this: after a cache timing it does not flush again.
    if (cache)
        flush_buffer_cache();
}

void show_value(const char *name, long value)
{
    printf(" %s\t= %2ld%s\n", name, value, on_off(value));
}

void get_and_show(unsigned long number, const char *name, const char *label)
{
    long value;
    // value has no content until the request succeeds, so it is shown only then.
    if (request(number, &value, name))
        show_value(label, value);
}

// Carries out the requested changes in the fixed order below, whatever the order on the command
// line. State 2 marks a setting to be changed; state 1 is left to show_readings.
void apply_settings(const hdparm_state &s)
{
    const int32_t *v = s.value;
    if (s.state[set_readahead] == 2) {
        announce("fs readahead", v[set_readahead], false);
        set_value(BLKRASET, v[set_readahead], "BLKRASET");
    }
    if (s.pio.given && s.pio.valid) {
        int32_t mode = s.pio.value;
        printf(" attempting to ");
        // One number covers three families: below 100 is a PIO mode, 102 is MDMA mode 2 and 204 is
        // UDMA mode 4, while 255 asks for automatic tuning. The number is sent as it is.
        if (mode == 255)
            printf("auto-tune PIO mode\n");
        else if (mode < 100)
            printf("set PIO mode to %d\n", mode);
        else if (mode < 200)
            printf("set MDMA mode to %d\n", mode - 100);
        else
            printf("set UDMA mode to %d\n", mode - 200);
        set_value(HDIO_SET_PIO_MODE, mode, "HDIO_SET_PIO_MODE");
    }
    if (s.state[set_io32] == 2) {
        announce("32-bit IO_support flag", v[set_io32], false);
        set_value(HDIO_SET_32BIT, v[set_io32], "HDIO_SET_32BIT");
    }
    if (s.state[set_multcount] == 2) {
        announce("multcount", v[set_multcount], false);
        set_value(HDIO_SET_MULTCOUNT, v[set_multcount], "HDIO_SET_MULTCOUNT");
    }
    if (s.state[set_readonly] == 2) {
        announce("readonly", v[set_readonly], true);
        // This request reads an int through the pointer, unlike those sent with set_value, so it
        // needs a variable with an address.
        int readonly = v[set_readonly];
        request(BLKROSET, &readonly, "BLKROSET");
    }
    // Four settings that differ only in request number and wording, and so share one loop.
    static const struct {
        setting which;
        unsigned long number;
        const char *label, *name;
    } flags[] = {
        {set_unmask, HDIO_SET_UNMASKINTR, "unmaskirq", "HDIO_SET_UNMASKINTR"},
        {set_queue_depth, HDIO_SET_QDMA, "DMA queue_depth", "HDIO_SET_QDMA"},
        {set_nowerr, HDIO_SET_NOWERR, "nowerr", "HDIO_SET_NOWERR"},
        {set_keep, HDIO_SET_KEEPSETTINGS, "keep_settings", "HDIO_SET_KEEPSETTINGS"},
    };
    for (const auto &f : flags) {
        if (s.state[f.which] == 2) {
            announce(f.label, v[f.which], true);
            set_value(f.number, v[f.which], f.name);
        }
    }
    if (s.state[set_doorlock] == 2) {
        announce("drive doorlock", v[set_doorlock], true);
        drive_cmd(v[set_doorlock] ? WIN_DOORLOCK : WIN_DOORUNLOCK, 0, 0);
    }
    if (s.state[set_keep_features] == 2) {
        announce("drive keep features", v[set_keep_features], true);
        // Features like this have separate codes for on and off, so the value chooses the code and
        // no argument is sent.
        set_feature(v[set_keep_features] ? 0x66 : 0xcc);
    }
    if (s.state[set_defect] == 2) {
        announce("drive defect-mgmt", v[set_defect], false);
        set_feature(v[set_defect] ? 0x04 : 0x84);
    }
    if (s.state[set_prefetch] == 2) {
        announce("drive prefetch", v[set_prefetch], false);
        // Here the value itself is the argument, and its low eight bits are what reaches the
        // drive.
        set_feature(0xab, static_cast<uint8_t>(v[set_prefetch]));
    }
    if (s.xfer.given && s.xfer.valid) {
        printf(" setting xfermode to %ld (", long(s.xfer.value));
        print_transfer_mode_name(s.xfer.value);
        printf(")\n");
        set_feature(0x03, static_cast<uint8_t>(s.xfer.value));
    }
    if (s.state[set_lookahead] == 2) {
        announce("drive read-lookahead", v[set_lookahead], true);
        set_feature(v[set_lookahead] ? 0xaa : 0x55);
    }
    if (s.state[set_apm] == 2) {
        long level = v[set_apm];
        printf(" setting APM level to %s 0x%02lX (%ld)\n", level == 255 ? "disabled" : "", level, level);
        // 255 switches power management off through a feature code of its own; levels 1 to 254 are
        // passed as an argument.
        if (level == 255)
            set_feature(0x85);
        else
            set_feature(0x05, static_cast<uint8_t>(level));
    }
    if (s.state[set_write_cache] == 2) {
        announce("drive write-caching", v[set_write_cache], true);
        set_feature(v[set_write_cache] ? 0x02 : 0x82);
    }
    if (s.actions & opt_standby_now) {
        printf(" issuing standby command\n");
        uint8_t block[4] = {WIN_STANDBYNOW1, 0, 0, 0};
        drive_cmd_with_fallback(block, WIN_STANDBYNOW2);
    }
    if (s.actions & opt_sleep_now) {
        printf(" issuing sleep command\n");
        uint8_t block[4] = {WIN_SLEEPNOW1, 0, 0, 0};
        drive_cmd_with_fallback(block, WIN_SLEEPNOW2);
    }
    if (s.actions & opt_seagate) {
        printf(" disabling Seagate auto powersaving mode\n");
        drive_cmd(0xfb, 0, 0);
    }
    if (s.state[set_standby] == 2) {
        unsigned n = static_cast<unsigned>(v[set_standby]);
        printf(" setting standby to %u (", n);
        print_standby_time(n);
        printf(")\n");
        // The parser limits the value to 0 to 255, so the cast loses nothing.
        drive_cmd(WIN_SETIDLE1, static_cast<uint8_t>(n), 0);
    }
}

// Reads back and prints what was asked for. Most readings stand alone, but the multiple-sector
// count is shared with the identity report further down.
void show_readings(const hdparm_state &s)
{
    long multcount = -1;
    // Fetched for the identity report as well, even if the count itself is not to be printed. -1
    // marks it as unknown.
    if (s.state[set_multcount] == 1 || (s.actions & opt_identity)) {
        fflush(stdout);
        if (ioctl(hd_fd, HDIO_GET_MULTCOUNT, &multcount)) {
            if (s.state[set_multcount] == 1)
                report_error_with_errno("HDIO_GET_MULTCOUNT");
            else
                report_error_with_errno("ioctl %#x failed", unsigned(HDIO_GET_MULTCOUNT));
            st().failed = true;
            multcount = -1;
        } else if (s.state[set_multcount] == 1) {
            show_value("multcount", multcount);
        }
    }
    if (s.state[set_io32] == 1) {
        long io32;
        if (request(HDIO_GET_32BIT, &io32, "HDIO_GET_32BIT")) {
            const char *kind = io32 == 0   ? "default 16-bit)"
                               : io32 == 1 ? "32-bit)"
                               : io32 == 2 ? "16-bit)"
                               : io32 == 3 ? "32-bit w/sync)"
                               : io32 == 8 ? "Request-Queue-Bypass)"
                                           : "?\?\?)";
            printf(" IO_support\t=%3ld (%s\n", io32, kind);
        }
    }
    if (s.state[set_unmask] == 1)
        get_and_show(HDIO_GET_UNMASKINTR, "HDIO_GET_UNMASKINTR", "unmaskirq");
    if (s.state[set_queue_depth] == 1)
        get_and_show(HDIO_GET_QDMA, "HDIO_GET_QDMA", "queue_depth");
    if (s.state[set_keep] == 1)
        get_and_show(HDIO_GET_KEEPSETTINGS, "HDIO_GET_KEEPSETTINGS", "keepsettings");
    if (s.state[set_nowerr] == 1)
        get_and_show(HDIO_GET_NOWERR, "HDIO_GET_NOWERR", "nowerr");
    if (s.state[set_readonly] == 1) {
        int readonly;
        if (request(BLKROGET, &readonly, "BLKROGET"))
            show_value("readonly", readonly);
    }
    if (s.state[set_readahead] == 1)
        get_and_show(BLKRAGET, "BLKRAGET", "readahead");
    if (s.actions & opt_geometry) {
        unsigned long sectors;
        hd_geometry geometry;
        // The result is kept rather than returned on, so that both requests are made and both can
        // report an error. The line needs both answers.
        bool sized = request(BLKGETSIZE, &sectors, "BLKGETSIZE");
        if (request(HDIO_GETGEO, &geometry, "HDIO_GETGEO") && sized)
            printf(" geometry\t= %u/%u/%u, sectors = %lu, start = %lu\n", unsigned(geometry.cylinders),
                   unsigned(geometry.heads), unsigned(geometry.sectors), sectors, geometry.start);
    }
    if (s.actions & opt_check_power) {
        uint8_t block[4] = {WIN_CHECKPOWERMODE1, 0, 0, 0};
        const char *state;
        // After a successful command the third byte holds the drive's answer: 0xff means active or
        // idle. If both commands fail, EIO together with two zero bytes is taken as a sleeping
        // drive.
        if (drive_cmd_with_fallback(block, WIN_CHECKPOWERMODE2))
            state = block[2] == 0xff ? "active/idle" : "standby";
        else
            state = errno == EIO && block[0] == 0 && block[1] == 0 ? "sleeping" : "unknown";
        printf(" drive state is:  %s\n", state);
    }
    if (s.actions & opt_identity) {
        uint8_t id[identify_words * 2];
        fflush(stdout);
        if (ioctl(hd_fd, HDIO_GET_IDENTITY, id) == 0) {
            // Bytes 118 and 119 are word 59. The count just read replaces what the block says: 16
            // sets the low nine bits to 0x110, which print_short_identity shows as "MultSect=16".
            // With no count, bit 8 is cleared and the number appears as doubtful.
            unsigned w59 = id[118] | id[119] << 8;
            if (multcount >= 0)
                w59 = (w59 & ~0x1ffu) | (unsigned(multcount) & 0xff) | 0x100;
            else
                w59 &= ~0x100u;
            id[118] = static_cast<uint8_t>(w59);
            id[119] = static_cast<uint8_t>(w59 >> 8);
            // Takes the patched block, so the bytes must be written back before this call.
            print_short_identity(id);
        } else if (errno == ENOMSG) {
            printf(" no identification info available\n");
        } else {
            report_error_with_errno("HDIO_GET_IDENTITY");
            st().failed = true;
        }
    }
    if (s.actions & opt_identify) {
        // The 1 asks for one sector of data, which arrives behind the four command bytes. The
        // buffer is sized for both, and the words are assembled from offset 4.
        uint8_t block[4 + identify_words * 2] = {WIN_IDENTIFY, 0, 0, 1};
        if (drive_cmd_with_fallback(block, WIN_PIDENTIFY)) {
            uint16_t words[identify_words];
            for (unsigned i = 0; i < identify_words; i++)
                words[i] = static_cast<uint16_t>(block[4 + 2 * i] | block[5 + 2 * i] << 8);
            if (!print_long_identity(words))
                st().failed = true;
        }
    }
}

// Handles one drive from start to end. Changes come before readings, so the values shown are those
// in force afterwards, and the timings come last.
void process_device(const char *path)
{
    const hdparm_state &s = st();
    // The request helpers use this fixed descriptor, so the drive has to be moved there before
    // anything else.
    move_descriptor(open_rdonly_nonblock_or_die(path), hd_fd);
    printf("\n%s:\n", path);
    apply_settings(s);
    show_readings(s);
    if (s.actions & opt_reread_partitions)
        request(BLKRRPART, nullptr, "BLKRRPART");
    if (s.actions & opt_time_cache)
        time_device_reads(true);
    if (s.actions & opt_time_disk) {
        // The disk timing starts on an emptied cache; the cache timing has just emptied it.
        if (!(s.actions & opt_time_cache))
            flush_buffer_cache();
        time_device_reads(false);
    } else if ((s.actions & opt_flush) && !(s.actions & opt_time_cache)) {
        flush_buffer_cache();
    }
    fflush(stdout);
    // Frees the fixed descriptor for the next drive on the command line.
    close(hd_fd);
}

// Decodes identification data given as hex text, without touching a drive. Short input ends the
// program in read_exact_or_die, and a wrong character is shown with its code.
[[noreturn]] void identify_from_stdin()
{
    char text[identify_text_size];
    uint16_t words[identify_words];
    read_exact_or_die(STDIN_FILENO, text, sizeof text);
    int bad = parse_identify_text(text, words);
    if (bad >= 0)
        fatal_error("bad char: '%c' 0x%02x", text[bad], static_cast<unsigned char>(text[bad]));
    if (!print_long_identity(words))
        exit_after_stdout_flush(EXIT_FAILURE);
    exit_after_stdout_flush(EXIT_SUCCESS);
}

bool all_digits(const char *text)
{
    // An empty word holds no number, so it must not pass as one.
    if (!*text)
        return false;
    for (; *text; text++)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

}  // namespace

int applet_hdparm(int argc, char **argv)
{
    // The largest value accepted for each setting, in the order of the setting enum. Plain
    // switches stop at 1.
    static const int32_t maxima[setting_count] = {1, 1, 1, INT32_MAX, INT32_MAX, 1, INT32_MAX, 255,
                                                  255, INT32_MAX, INT32_MAX, 1, 1, 1, 1, INT32_MAX};
    hdparm_state &s = st();
    // The shared area may hold leftovers, and zero is what marks an option as not given.
    memset(&s, 0, sizeof s);
    bool any_option = false;
    // Makes glibc's getopt start its scan afresh.
    optind = 0;
    for (int c; (c = getopt(argc, argv, "gfu::n::p:r::m::c::k::a::B:tTiIS:D:P:X:K:A:L:W:CyYzZQ::")) != -1;) {
        any_option = true;
        // strchr also finds the terminating NUL, so c is checked to keep 0 from matching.
        if (const char *a = strchr(action_letters, c); a && c) {
            s.actions |= static_cast<uint16_t>(1u << (a - action_letters));
            continue;
        }
        if (c == 'p' || c == 'X') {
            transfer_mode &m = c == 'p' ? s.pio : s.xfer;
            m.given = true;
            m.value = parse_transfer_mode(optarg);
            m.valid = m.value >= 0;
            continue;
        }
        const char *l = c && c != '?' ? strchr(setting_letters, c) : nullptr;
        if (!l) {
            s.failed = true;  // the scanner has reported it; the rest still runs
            continue;
        }
        int i = static_cast<int>(l - setting_letters);
        // An optional value may also come as the next word ("-a 256").
        if (!optarg && optind < argc && all_digits(argv[optind]))
            optarg = argv[optind++];
        if (optarg) {
            s.state[i] = 2;
            // APM levels begin at 1, every other setting at 0.
            s.value[i] = parse_int_dec_range(optarg, i == set_apm ? 1 : 0, maxima[i]);
        } else {
            s.state[i] = 1;
        }
    }
    // With no options at all the program changes nothing and shows the geometry and six common
    // settings.
    if (!any_option) {
        s.actions |= opt_geometry;
        for (setting i : {set_readahead, set_readonly, set_keep, set_unmask, set_io32, set_multcount})
            s.state[i] = 1;
    }
    if (optind >= argc) {
        // No drive was named: piped input is decoded as identification text, while a terminal gets
        // the usage message.
        if (isatty(STDIN_FILENO))
            show_applet_usage_and_exit();
        identify_from_stdin();
    }
    for (int i = optind; i < argc; i++)
        process_device(argv[i]);
    // s refers to the same object as st(), so failures noted by the helpers are seen here.
    return s.failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
