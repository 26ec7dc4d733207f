// hdparm's short identification report from the kernel's copy: no ATA drive on the build machine
// answers HDIO_GET_IDENTITY, so the report is checked on blocks made here.
#include "capture.h"
#include "disks/hdparm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

namespace {

// An identification block of 256 words of 16 bits, stored low byte first: word n occupies bytes 2n
// and 2n + 1. It starts zeroed, so words a test does not set read as 0.
struct id_block {
    uint8_t bytes[512] = {};

    // set(1, 16383) is 0x3fff and puts 0xff in byte 2 and 0x3f in byte 3. Bits above the low 16
    // are dropped.
    void set(unsigned word, unsigned value)
    {
        bytes[2 * word] = static_cast<uint8_t>(value);
        bytes[2 * word + 1] = static_cast<uint8_t>(value >> 8);
    }
    // The kernel's copy holds text in reading order, padded with blanks.
    void text(unsigned word, unsigned words, const char *s)
    {
        // The blanks go in first and the string over them, without its NUL. The string must fit in
        // 2 * words bytes, or it would run into the following words.
        memset(bytes + 2 * word, ' ', 2 * words);
        memcpy(bytes + 2 * word, s, strlen(s));
    }
};

id_block disk()
{
    id_block b;
    b.set(0, 0x0040);
    b.set(1, 16383), b.set(3, 16), b.set(4, 32256), b.set(5, 512), b.set(6, 63), b.set(20, 3), b.set(21, 512);
    b.set(22, 4), b.set(47, 0x8010), b.set(51, 0x0200), b.set(49, 0x0b00), b.set(53, 7), b.set(54, 16383), b.set(55, 16);
    // Two words make one count, low word first: 57 and 58 give 0x00fbfc10 = 16514064 current
    // sectors, 60 and 61 give 0x00014000 = 81920 LBA sectors.
    b.set(56, 63), b.set(57, 0xfc10), b.set(58, 0x00fb), b.set(59, 0x0110), b.set(60, 0x4000), b.set(61, 0x0001);
    b.set(62, 0x0007), b.set(63, 0x0407), b.set(64, 3), b.set(65, 120), b.set(66, 120), b.set(67, 120);
    b.set(68, 120), b.set(80, 0x00f0), b.set(81, 0x0016), b.set(82, 0x0020), b.set(83, 0x4008), b.set(85, 0x0020);
    // In word 88 the low byte lists the supported UDMA modes and the high byte marks the active
    // one: 0x3f is udma0 to udma5, and 0x20 puts the star on udma5. Word 63 does the same for
    // mdma, with 0x07 and 0x04.
    b.set(86, 0x0008), b.set(88, 0x203f), b.set(91, 0x4080), b.set(93, 0x6000);
    b.text(27, 20, "KV TEST DISK");
    b.text(23, 4, "1.0");
    b.text(10, 10, "SN0001");
    return b;
}

std::string short_report(const id_block &b)
{
    fd_capture out(STDOUT_FILENO);
    print_short_identity(b.bytes);
    return out.finish();
}

}  // namespace

TEST(HdparmShortReport, WholeReportOfADisk)
{
    // The whole text is compared because blanks count too: the three names are padded to 40, 8 and
    // 20 characters, and the lists of modes end in a blank.
    EXPECT_EQ(short_report(disk()),
              "\n Model=KV TEST DISK                            , FwRev=1.0     , SerialNo=SN0001              \n"
              " Config={ Fixed }\n"
              " RawCHS=16383/16/63, TrkSize=32256, SectSize=512, ECCbytes=4\n"
              " BuffType=(3) DualPortCache, BuffSize=256kB, MaxMultSect=16, MultSect=16\n"
              " CurCHS=16383/16/63, CurSects=16514064, LBA=yes, LBAsects=81920\n"
              " IORDY=yes, tPIO={min:120,w/IORDY:120}, tDMA={min:120,rec:120}\n"
              " PIO modes:  pio0 pio1 pio2 pio3 pio4 \n"
              " DMA modes:  sdma0 sdma1 sdma2 mdma0 mdma1 *mdma2 \n"
              " UDMA modes: udma0 udma1 udma2 udma3 udma4 *udma5 \n"
              " AdvancedPM=yes: mode=0x80 (128) WriteCache=enabled\n"
              " Drive conforms to: ATA/ATAPI-5 published, ANSI INCITS 340-2000:  ATA/ATAPI-4 ATA/ATAPI-5 ATA/ATAPI-6 "
              "ATA/ATAPI-7\n\n * current active mode\n\n");
}

TEST(HdparmShortReport, WordsChangeTheirParts)
{
    const std::initializer_list<std::pair<unsigned, unsigned>> none = {};
    // Each row overrides a few words of the sample disk and names a text that must appear and,
    // unless null, one that must not. In word 59, for instance, bit 8 says whether the low byte is
    // valid: 0x0100 is a valid 0, printed as off, while 0x0010 is a 16 of unknown standing,
    // printed as ?16?.
    struct {
        std::initializer_list<std::pair<unsigned, unsigned>> words;
        const char *present;
        const char *absent;
    } cases[] = {
        // The multiple-sector count: set, off, not known, no multiple-sector support.
        {{{59, 0x0100}}, ", MaxMultSect=16, MultSect=off\n", nullptr},
        {{{59, 0x0010}}, ", MaxMultSect=16, MultSect=?16?\n", nullptr},
        {{{47, 0x8000}}, ", MaxMultSect=0\n", ", MultSect"},
        // Word 93 bit 13 clear: the high UDMA modes are not listed.
        {{{93, 0x4000}}, "\n UDMA modes: udma0 udma1 udma2 \n", "udma5"},
        {{{88, 0x0407}}, "\n UDMA modes: udma0 udma1 *udma2 \n", nullptr},
        {{{53, 3}}, " LBAsects=81920\n IORDY", "UDMA modes"},
        {{{53, 6}}, "\n (maybe): CurCHS=", nullptr},
        {{{53, 4}}, "\n IORDY=yes\n PIO modes:  pio0 pio1 pio2 \n", "tPIO"},
        {{{49, 0x0300}}, ", LBA=yes, LBAsects=81920\n IORDY=no,", nullptr},
        {{{49, 0x0f00}}, "\n IORDY=on/off,", nullptr},
        {{{49, 0x0800}}, ", LBA=no\n IORDY=yes, tPIO={min:120,w/IORDY:120}\n", "\n DMA modes"},
        {{{64, 0x0007}}, " PIO modes:  pio0 pio1 pio2 pio3 pio4 pio? \n", nullptr},
        {{{51, 0x0600}}, " PIO modes:  pio3 pio4 \n", "pio0"},
        {{{86, 0}}, " AdvancedPM=yes: disabled (255) WriteCache", nullptr},
        {{{91, 0x0080}}, " AdvancedPM=yes: unknown setting WriteCache", nullptr},
        {{{83, 0x4000}, {85, 0}}, " AdvancedPM=no WriteCache=disabled\n", nullptr},
        {{{82, 0}}, " AdvancedPM=yes: mode=0x80 (128)\n", "WriteCache"},
        {{{80, 0}, {81, 0}}, " mode=0x80 (128) WriteCache=enabled\n\n * current", "conforms"},
        {{{0, 0x8002}}, " Config={ HardSect nonMagnetic }\n", nullptr},
        {{{20, 7}}, " BuffType=(7) unknown,", nullptr},
        {none, "*mdma2 \n", "*sdma"},
    };
    for (const auto &c : cases) {
        // Built afresh for every row, so no override carries over into the next.
        id_block b = disk();
        for (auto [word, value] : c.words)
            b.set(word, value);
        std::string text = short_report(b);
        EXPECT_NE(text.find(c.present), std::string::npos) << c.present << " in:\n" << text;
        if (c.absent) {
            EXPECT_EQ(text.find(c.absent), std::string::npos) << c.absent << " in:\n" << text;
        }
    }
}

TEST(HdparmIdentifyText, DigitsAndTheFirstBadCharacter)
{
    std::string text;
    // Each word takes five characters, four digits and a separator, so word n starts at 5 * n.
    // Every eighth separator is a newline.
    for (unsigned i = 0; i < identify_words; i++)
        text += "00af" + std::string(1, i % 8 == 7 ? '\n' : ' ');
    uint16_t words[identify_words];
    // -1 means that all the text was accepted; otherwise the result is the index of the first
    // character refused.
    EXPECT_EQ(parse_identify_text(text.c_str(), words), -1);
    EXPECT_EQ(words[0], 0x00af);
    EXPECT_EQ(words[255], 0x00af);
    // Index 48 is the last digit of word 9. Only lower-case hex digits are accepted, so F is
    // refused where f passes.
    text[5 * 9 + 3] = 'F';
    EXPECT_EQ(parse_identify_text(text.c_str(), words), 5 * 9 + 3);
    text[5 * 9 + 3] = 'f';
    // Index 1275 is the first digit of the last word, so the check has to hold up to the end. The
    // F was put back before this, else 48 would be reported again.
    text[5 * 255] = ' ';
    EXPECT_EQ(parse_identify_text(text.c_str(), words), 5 * 255);
}
