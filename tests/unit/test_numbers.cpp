/*
 * Checks number parsing, number formatting, clock reads, date parsing and a transfer progress
 * meter. Most tests walk a table of inputs and expected results, with SCOPED_TRACE naming the row
 * that failed. Bad input that ends the process is tried in a child through EXPECT_EXIT, and a
 * fixture first sets the globals that decide the message and exit code. The meter tests set the
 * clock fields of a meter_state relative to the current second, capture descriptor 2 during a
 * single update and compare the drawn line byte for byte.
 */
#include "capture.h"
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "support/numbers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Fatal paths exit with the applet's message; pin down everything that shapes it.
class NumFatal : public ::testing::Test {
protected:
    // Keeps the global applet name across one test so that TearDown can put it back.
    const char *saved_applet = nullptr;
    void SetUp() override
    {
        saved_applet = current_applet;
        // The exit patterns below start with this name, so the two must change together.
        current_applet = "test-applet";
        exit_delay = 0;
        failure_exit_code = 1;
        // EXPECT_EXIT matches its pattern against the child's stderr, so the message has to be
        // sent there.
        log_targets = log_to_stderr;
    }
    void TearDown() override { current_applet = saved_applet; }
};

// No length is passed along with a suffix table, so the row with multiplier 0 has to close it.
// Text without a suffix is still accepted: "7" gives 7.
const suffix_multiplier bkm_suffixes[] = {
    {"b", 512}, {"k", 1024}, {"m", 1048576}, {"", 0}};
// A trailing D selects the decimal multiple and the bare letter the binary one: "3kD" is 3 * 1000
// = 3000, while "5G" is 5 * 1073741824 = 5368709120.
const suffix_multiplier dd_suffixes[] = {
    {"c", 1}, {"w", 2}, {"b", 512}, {"kD", 1000}, {"k", 1024}, {"K", 1024}, {"MD", 1000000},
    {"M", 1048576}, {"GD", 1000000000}, {"G", 1073741824}, {"", 0}};

// ---- strict conversions ----

struct strict_case {
    const char *text;
    // Base 0 lets the prefix choose: "0x1f" is read as hex 31 and "017" as octal 15.
    int base;
    long long value; // compared after conversion to the function's type
    // EINVAL means a valid number stopped at a character that is neither letter nor digit, and the
    // number is still returned. ERANGE means the result is not usable: overflow, a bad start, or a
    // letter straight after the digits.
    int err;
    int end_offset; // -1: not checked
};

// The limit stays at 32 bits even where long is wider, so 4294967296 must fail. The error value
// 0xffffffff is also the legal result of "4294967295", which leaves errno as the way to tell the
// two apart.
TEST(NumStrict, UnsignedLongIs32Bit)
{
    const strict_case cases[] = {
        {"12", 10, 12, 0, 2},
        {"12:", 10, 12, EINVAL, 2},
        {"12a", 10, 0xffffffffLL, ERANGE, -1},
        {"4294967295", 10, 4294967295LL, 0, 10},
        {"4294967296", 10, 0xffffffffLL, ERANGE, -1},
        {"99999999999:", 10, 0xffffffffLL, ERANGE, -1}, // overflow, then trailing junk
        {"", 10, 0xffffffffLL, ERANGE, 0},
        {" 1", 10, 0xffffffffLL, ERANGE, 0},
        {"-1", 10, 0xffffffffLL, ERANGE, 0},
        {"+1", 10, 0xffffffffLL, ERANGE, 0},
        {"ff", 16, 255, 0, 2},
        {"0x1f", 0, 31, 0, 4},
        {"017", 0, 15, 0, 3},
        {"7 ", 10, 7, EINVAL, 1},
        {"z", 10, 0xffffffffLL, ERANGE, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char *end = nullptr;
        // A junk value beforehand makes the rows that expect 0 prove that the call clears errno
        // itself, not merely that it leaves it alone.
        errno = 12345;
        uint32_t v = strict_strtoul(c.text, &end, c.base);
        EXPECT_EQ(v, static_cast<uint32_t>(c.value));
        EXPECT_EQ(errno, c.err);
        if (c.end_offset >= 0) {
            EXPECT_EQ(end - c.text, c.end_offset);
        }
    }
}

// Overflow gives the nearest limit, while malformed text such as "--1" or "12q" gives -1; both set
// ERANGE. The loop does not reset errno, so the 0 expected for "-12", straight after two overflow
// rows, again depends on the call clearing it.
TEST(NumStrict, SignedLongIs32Bit)
{
    const strict_case cases[] = {
        {"-2147483648", 10, INT32_MIN, 0, 11},
        {"2147483647", 10, INT32_MAX, 0, 10},
        {"2147483648", 10, INT32_MAX, ERANGE, -1},
        {"-2147483649", 10, INT32_MIN, ERANGE, -1},
        {"-12", 10, -12, 0, 3},
        {"--1", 10, -1, ERANGE, 0},
        {"- 1", 10, -1, ERANGE, 0},
        {"12q", 10, -1, ERANGE, -1},
        {"-12,", 10, -12, EINVAL, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char *end = nullptr;
        int32_t v = strict_strtol(c.text, &end, c.base);
        EXPECT_EQ(v, static_cast<int32_t>(c.value));
        EXPECT_EQ(errno, c.err);
        if (c.end_offset >= 0) {
            EXPECT_EQ(end - c.text, c.end_offset);
        }
    }
}

TEST(NumStrict, SixtyFourBit)
{
    errno = 0;
    EXPECT_EQ(strict_strtoull("18446744073709551615", nullptr, 10), UINT64_MAX);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(strict_strtoull("18446744073709551616", nullptr, 10), UINT64_MAX);
    EXPECT_EQ(errno, ERANGE);
    // One more than 32 bits can hold, so this would fail if the value were narrowed on the way.
    // The 0 in errno must replace the ERANGE of the call before.
    EXPECT_EQ(strict_strtoull("4294967296", nullptr, 10), 4294967296ULL);
    EXPECT_EQ(errno, 0);
    // Plain strtoull accepts "-1" and wraps it to this same value, so the errno check that follows
    // is what shows the sign was refused.
    EXPECT_EQ(strict_strtoull("-1", nullptr, 10), UINT64_MAX);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(strict_strtoll("-9223372036854775808", nullptr, 10), INT64_MIN);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(strict_strtoll("-4294967296", nullptr, 10), -4294967296LL);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(strict_strtoll("12z", nullptr, 10), -1);
    EXPECT_EQ(errno, ERANGE);
    char *end;
    // The end pointer is filled in even though errno reports EINVAL: 7 * 8 + 7 = 63, with the scan
    // stopping at the slash.
    EXPECT_EQ(strict_strtoll("77/", &end, 8), 63);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(*end, '/');
}

// ---- range-checked parsers ----

TEST(NumRange, AcceptedValues)
{
    // Several rows sit right at a limit. 4194303k is 4194303 * 1024 = 4294966272, the largest
    // whole number of k that fits in 32 bits; one k more is 2^32 and appears among the rejected
    // values.
    struct {
        const char *label;
        // The 64-bit return type lets 32-bit and 64-bit parsers share one table, as the smaller
        // results are widened without loss.
        std::function<uint64_t()> call;
        uint64_t expected;
    } cases[] = {
        {"uint_dec 0", [] { return parse_uint_dec("0"); }, 0},
        {"uint_dec max", [] { return parse_uint_dec("4294967295"); }, 4294967295u},
        {"2k", [] { return parse_uint_dec_suffix("2k", bkm_suffixes); }, 2048},
        {"3b", [] { return parse_uint_dec_suffix("3b", bkm_suffixes); }, 1536},
        {"4194303k", [] { return parse_uint_dec_suffix("4194303k", bkm_suffixes); }, 4294966272u},
        {"no suffix", [] { return parse_uint_dec_suffix("7", bkm_suffixes); }, 7},
        {"dd kD", [] { return parse_uint64_dec_suffix("3kD", dd_suffixes); }, 3000},
        {"dd G", [] { return parse_uint64_dec_suffix("5G", dd_suffixes); }, 5368709120ull},
        {"dd w", [] { return parse_uint64_dec_suffix("5w", dd_suffixes); }, 10},
        {"base 0 hex", [] { return parse_uint_base("0x10", 0); }, 16},
        {"base 0 octal", [] { return parse_uint_base("010", 0); }, 8},
        {"base 16", [] { return parse_uint_base("fF", 16); }, 255},
        {"hex suffix", [] { return parse_uint_base_suffix("2k", 16, bkm_suffixes); }, 2048},
        {"range low end", [] { return parse_uint_dec_range("1", 1, 5); }, 1},
        {"range high end", [] { return parse_uint_base_range("5", 10, 1, 5); }, 5},
        {"range suffix", [] { return parse_uint_dec_range_suffix("1k", 1, 1024, bkm_suffixes); }, 1024},
        {"u64 max", [] { return parse_uint64_dec("18446744073709551615"); }, UINT64_MAX},
        {"u64 range", [] { return parse_uint64_dec_range("10", 10, 10); }, 10},
        {"u64 base", [] { return parse_uint64_suffix_base("ffffffffff", 16, nullptr); }, 0xffffffffffull},
        {"port", [] { return parse_port_number("65535"); }, 65535},
        {"nonneg", [] { return parse_nonneg_int("2147483647"); }, 2147483647},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.call(), c.expected);
    }
}

TEST(NumRange, SignedValues)
{
    EXPECT_EQ(parse_int_dec("-2147483648"), INT32_MIN);
    EXPECT_EQ(parse_int_dec("2147483647"), INT32_MAX);
    // The signed parser takes a leading plus, which the unsigned one rejects.
    EXPECT_EQ(parse_int_dec("+17"), 17);
    EXPECT_EQ(parse_int_dec_range("-5", -5, 5), -5);
    EXPECT_EQ(parse_int_range("-2k", 10, INT32_MIN, INT32_MAX, bkm_suffixes), -2048);
    // With base 0 the 0x prefix is still recognised after the minus sign. A null table means that
    // no suffixes are allowed.
    EXPECT_EQ(parse_int_range("-0x10", 0, -100, 0, nullptr), -16);
}

// The strict conversions set errno to 0 on success, but this parser must not let that reach its
// caller: the EBADF set beforehand has to survive.
TEST(NumRange, ParserKeepsErrno)
{
    errno = EBADF;
    parse_uint_dec("12");
    EXPECT_EQ(errno, EBADF);
}

// Malformed text, and plain digits too big for the type, give "invalid number"; a suffix product
// or a value outside the limits gives the range message. Signed input shows two stages.
// "-2147483649" fails on its digits alone, so the message has no sign and names 0..2147483648,
// whereas "-6" passes that stage, fails against -5..5 and is printed whole.
TEST_F(NumFatal, RejectedValues)
{
    struct {
        const char *label;
        std::function<void()> call;
        // This is a piece of a regular expression, so a plus or a dot meant literally has to be
        // escaped.
        const char *message;
    } cases[] = {
        {"leading space", [] { parse_uint_dec(" 5"); }, "invalid number ' 5'"},
        {"plus", [] { parse_uint_dec("+5"); }, "invalid number '\\+5'"},
        {"trailing", [] { parse_uint_dec("5x"); }, "invalid number '5x'"},
        {"empty", [] { parse_uint_dec(""); }, "invalid number ''"},
        {"tab", [] { parse_uint_dec("\t5"); }, "invalid number '\t5'"},
        {"2kb", [] { parse_uint_dec_suffix("2kb", bkm_suffixes); }, "invalid number '2kb'"},
        {"unknown suffix", [] { parse_uint_dec_suffix("2g", bkm_suffixes); }, "invalid number '2g'"},
        {"suffix overflow", [] { parse_uint_dec_suffix("4194304k", bkm_suffixes); },
         "number 4194304k is not in 0\\.\\.4294967295 range"},
        {"32-bit overflow", [] { parse_uint_dec("4294967296"); }, "invalid number '4294967296'"},
        {"64-bit overflow", [] { parse_uint64_dec("18446744073709551616"); },
         "invalid number '18446744073709551616'"},
        {"64-bit suffix overflow", [] { parse_uint64_dec_suffix("18014398509481984k", bkm_suffixes); },
         "number 18014398509481984k is not in 0\\.\\.18446744073709551615 range"},
        {"int too big", [] { parse_int_dec("2147483648"); },
         "number 2147483648 is not in 0\\.\\.2147483647 range"},
        {"int too small", [] { parse_int_dec("-2147483649"); },
         "number 2147483649 is not in 0\\.\\.2147483648 range"},
        {"int below min", [] { parse_int_range("-6", 10, -5, 5, nullptr); },
         "number -6 is not in -5\\.\\.5 range"},
        {"int above max", [] { parse_int_dec_range("+6", -5, 5); }, "number \\+6 is not in -5\\.\\.5 range"},
        {"double sign", [] { parse_int_dec("+-5"); }, "invalid number '-5'"},
        {"port", [] { parse_port_number("65536"); }, "number 65536 is not in 0\\.\\.65535 range"},
        {"nonneg minus", [] { parse_nonneg_int("-1"); }, "invalid number '-1'"},
        {"nonneg big", [] { parse_nonneg_int("2147483648"); },
         "number 2147483648 is not in 0\\.\\.2147483647 range"},
        {"below min", [] { parse_uint_dec_range("0", 1, 5); }, "number 0 is not in 1\\.\\.5 range"},
        {"above max", [] { parse_uint_dec_range("7", 1, 5); }, "number 7 is not in 1\\.\\.5 range"},
        {"u64 below", [] { parse_uint64_range("9", 10, 10, 20, nullptr); },
         "number 9 is not in 10\\.\\.20 range"},
        {"no digits", [] { parse_uint_base("0x", 0); }, "invalid number '0x'"},
        {"bad base digit", [] { parse_uint_base("19", 8); }, "invalid number '19'"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The anchors and the newline require the message to be the child's whole output, so an
        // extra line fails the test.
        std::string regex = std::string("^test-applet: ") + c.message + "\n$";
        // The call runs in a child process, so its exit does not end the loop and the next row
        // still runs.
        EXPECT_EXIT(c.call(), ::testing::ExitedWithCode(1), regex);
    }
}

// ---- formatting ----

TEST(NumFormat, UnsignedToBuf)
{
    struct {
        uint32_t value;
        // At most size - 1 characters are written, although no terminator is stored: size 4 turns
        // 12345 into "123", and sizes 1 and 0 both write nothing.
        size_t size;
        const char *expected;
    } cases[] = {
        {0, 12, "0"},
        {7, 2, "7"},
        {4294967295u, 12, "4294967295"},
        {12345, 4, "123"}, // keeps the leading digits
        {5, 1, ""},
        {5, 0, ""},
        {1000, 5, "1000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        char buf[16];
        // The filler makes a stored terminator, or a digit too many, visible at the returned end
        // pointer.
        memset(buf, 'X', sizeof buf);
        char *end = unsigned_to_buf(c.value, buf, c.size);
        EXPECT_EQ(std::string(buf, end), c.expected);
        EXPECT_EQ(*end, 'X'); // not terminated
    }
    char buf[16];
    memset(buf, 'X', sizeof buf);
    // INT32_MIN has no positive counterpart in 32 bits, so simply negating it would overflow. Its
    // text is 11 characters long, which just fits a size of 12.
    char *end = signed_to_buf(INT32_MIN, buf, 12);
    EXPECT_EQ(std::string(buf, end), "-2147483648");
    // The sign uses up room like a digit: size 3 leaves two characters, so -42 is cut to "-4"
    // while 42 fits.
    end = signed_to_buf(-42, buf, 3);
    EXPECT_EQ(std::string(buf, end), "-4");
    end = signed_to_buf(42, buf, 3);
    EXPECT_EQ(std::string(buf, end), "42");
}

// Both functions return the same static text, so a result must be used or copied before the next
// call to either one. Here the -2 written by signed_text shows up through the pointer that
// unsigned_text returned for 1.
TEST(NumFormat, TextBufferIsShared)
{
    EXPECT_STREQ(unsigned_text(4294967295u), "4294967295");
    EXPECT_STREQ(signed_text(INT32_MIN), "-2147483648");
    const char *first = unsigned_text(1);
    signed_text(-2);
    EXPECT_STREQ(first, "-2");
}

// Two lower-case digits are written per byte, zeros included, and no terminator: four bytes fill
// out[0] to out[7] and out[8] keeps its filler.
TEST(NumFormat, BytesToHex)
{
    const unsigned char bytes[] = {0x00, 0xab, 0xff, 0x10};
    char out[10];
    memset(out, 'X', sizeof out);
    char *end = bytes_to_hex(out, bytes, sizeof bytes);
    EXPECT_EQ(std::string(out, end), "00abff10");
    EXPECT_EQ(*end, 'X');
}

// Digits are taken in pairs, and a colon may end a group early: "a:b" gives 0a 0b, and "abc" gives
// ab 0c. One trailing colon is accepted, but an empty group as in "ab::cd" is not.
TEST(NumFormat, ParseHexBytes)
{
    struct {
        const char *text;
        // Capacity of the output in bytes. Text that holds more is not refused outright: "abcdef"
        // with room for 2 stores ab cd, returns a valid end pointer and sets ERANGE.
        size_t size;
        bool ok;
        const char *bytes;
        // The expected bytes may contain a zero, as in the first row, so their length cannot be
        // taken from the string.
        size_t count;
        int err;
    } cases[] = {
        {"00:ab:FF", 8, true, "\x00\xab\xff", 3, 0},
        {"abcd", 8, true, "\xab\xcd", 2, 0},
        {"a:b", 8, true, "\x0a\x0b", 2, 0},
        {"1", 8, true, "\x01", 1, 0},
        {"abc", 8, true, "\xab\x0c", 2, 0},
        {"ab:", 8, true, "\xab", 1, 0},
        {"", 8, true, "", 0, 0},
        {"abcdef", 2, true, "\xab\xcd", 2, ERANGE},
        {"ab:cd:", 1, true, "\xab", 1, ERANGE},
        {"xy", 8, false, "", 0, EINVAL},
        {"a-", 8, false, "", 0, EINVAL},
        {"ab::cd", 8, false, "", 0, EINVAL},
        {"abg", 8, false, "", 0, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char out[16];
        errno = 0;
        char *end = parse_hex_bytes(out, c.text, c.size);
        EXPECT_EQ(errno, c.err);
        // Failure is a null end pointer, from which no string can be built, so the row stops here.
        if (!c.ok) {
            EXPECT_EQ(end, nullptr);
            continue;
        }
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(std::string(out, end), std::string(c.bytes, c.count));
    }
}

TEST(NumFormat, HumanReadableSize)
{
    struct {
        uint64_t value;
        // A nonzero block_size multiplies the value: 3 * 512 = 1536 prints as "1.5K". Zero counts
        // bytes and drops the decimal, rounding 1536 to "2K". A nonzero display_unit divides with
        // rounding and prints no letter, so 1500 / 1000 gives "2". The unit is picked before
        // rounding, which is why 1048575 prints as "1024.0K" and not "1.0M".
        unsigned long block_size, display_unit;
        const char *expected;
    } cases[] = {
        {0, 1, 0, "0"},
        {1536, 1, 0, "1.5K"},
        {1536, 0, 0, "2K"},
        {1023, 1, 0, "1023"},
        {1048575, 1, 0, "1024.0K"},
        {1048576, 1, 0, "1.0M"},
        {1048576, 0, 0, "1M"},
        {1024 + 400, 0, 0, "1K"},
        {500, 0, 0, "500"},
        {3, 512, 0, "1.5K"},
        {1500, 1, 1000, "2"},
        {1499, 1, 1000, "1"},
        {2, 1024, 1024, "2"},
        {UINT64_MAX, 1, 0, "16.0E"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(human_readable_size(c.value, c.block_size, c.display_unit), c.expected);
    }
}

TEST(NumFormat, FixedColumns)
{
    struct {
        uint64_t value;
        // One letter per division by 1024, starting with the blank for an unscaled value. Results
        // are truncated: 10000 / 1024 = 9.76 prints as "9.7k". In five columns 10000 still fits
        // and stays unscaled.
        const char *scale;
        const char *five;
        const char *four;
    } cases[] = {
        {0, " kmgt", "    0", "   0"},
        {9999, " kmgt", " 9999", "9999"},
        {10000, " kmgt", "10000", "9.7k"},
        {99999, " kmgt", "99999", "97k"},
        {123456, " kmgt", " 120k", "120k"},
        {150000, " kmgt", " 146k", "146k"},
        {10240000, " kmgt", " 9.7m", "9.7m"},
        {1000000000, " kmgt", " 953m", "953m"},
        {UINT64_MAX, " kmgtpe", "15.9e", "15e"}, // 16 EiB - 1, truncated
        {123456, " ", " 120?", "120?"}, // past the end of the scale text
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // Five columns and one guard byte; the functions store no terminator.
        char out[6];
        memset(out, 'X', sizeof out);
        format_number_5cols(c.value, out, c.scale);
        EXPECT_EQ(std::string(out, 5), c.five);
        EXPECT_EQ(out[5], 'X');
        // The five-column call has overwritten out[4], so the filler is renewed before that byte
        // serves as the guard for four columns.
        memset(out, 'X', sizeof out);
        format_number_4cols(c.value, out, c.scale);
        std::string four(c.four);
        // Pads short table entries on the left, so "97k" is compared as " 97k". An entry longer
        // than four characters would make the unsigned subtraction wrap.
        four.insert(0, 4 - four.size(), ' ');
        EXPECT_EQ(std::string(out, 4), four);
        EXPECT_EQ(out[4], 'X');
    }
}

// ---- clocks ----

TEST(NumClock, UnitsAgree)
{
    // The order of the reads matters. Each is no earlier than the one before, so a truncated
    // earlier value cannot exceed a later one: with s = 7, ms = 7999 and us = 8000100, the checks
    // are 7 <= 7, 7999 <= 8000 and 8 <= s2.
    uint32_t s = clock_seconds();
    uint64_t ms = clock_msec();
    uint64_t us = clock_usec();
    uint32_t s2 = clock_seconds();
    EXPECT_LE(s, ms / 1000);
    EXPECT_LE(ms, us / 1000);
    EXPECT_LE(us / 1000000, s2);
    struct timespec ts;
    clock_monotonic_or_die(&ts);
    EXPECT_GE(ts.tv_nsec, 0);
    EXPECT_LT(ts.tv_nsec, 1000000000);
}

// ---- dates ----

struct tm base_time(int year)
{
    // Gives 15 June, 10:20:30, in the chosen year. Fields that a date text leaves out must keep
    // these values, which is why many expected rows end in 30 seconds.
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = year - 1900;
    // Months count from 0, so 5 is June; the expected mon values below follow the same rule.
    tm.tm_mon = 5;
    tm.tm_mday = 15;
    tm.tm_hour = 10;
    tm.tm_min = 20;
    tm.tm_sec = 30;
    // A negative value lets mktime work out whether daylight saving time applies.
    tm.tm_isdst = -1;
    return tm;
}

// A plain digit string is read as pairs that end in the minutes: two digits set the minute, four
// add the hour, six the day, eight the month and ten a two-digit year. Seconds follow a dot.
TEST(NumDate, AcceptedForms)
{
    struct {
        const char *text;
        // Two-digit years land near this year. The rows fit a window from 50 years back to 49
        // ahead: in 2024, 74 becomes 1974 but 73 becomes 2073, and in 2080, 01 becomes 2101.
        int current_year;
        int year, mon, mday, hour, min, sec;
    } cases[] = {
        {"1230", 2024, 2024, 5, 15, 12, 30, 30},
        {"15", 2024, 2024, 5, 15, 10, 15, 30},
        {"061512", 2024, 2024, 5, 6, 15, 12, 30},
        {"07151830", 2024, 2024, 6, 15, 18, 30, 30},
        {"0102030405", 2024, 2001, 1, 3, 4, 5, 30},
        {"9901020304", 2024, 1999, 0, 2, 3, 4, 30},
        {"7401020304", 2024, 2074 - 100, 0, 2, 3, 4, 30},
        {"7301020304", 2024, 2073, 0, 2, 3, 4, 30},
        {"0101010101", 2080, 2101, 0, 1, 1, 1, 30},
        {"5001020304", 1940, 1950, 0, 2, 3, 4, 30},
        {"201207151830.59", 2024, 2012, 6, 15, 18, 30, 59},
        {"1230.05", 2024, 2024, 5, 15, 12, 30, 5},
        {"12:30", 2024, 2024, 5, 15, 12, 30, 30},
        {"12:30:45", 2024, 2024, 5, 15, 12, 30, 45},
        {"09.23-14:58", 2024, 2024, 8, 23, 14, 58, 30},
        {"09.23-14:58:01", 2024, 2024, 8, 23, 14, 58, 1},
        {"2012.09.23-14:58", 2024, 2012, 8, 23, 14, 58, 30},
        {"2012-09-23 14:58", 2024, 2012, 8, 23, 14, 58, 30},
        {"2012-09-23 14:58:07", 2024, 2012, 8, 23, 14, 58, 7},
        {"Sep 23 14:58:07 2012", 2024, 2012, 8, 23, 14, 58, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        struct tm tm = base_time(c.current_year);
        parse_user_date(c.text, &tm);
        EXPECT_EQ(tm.tm_year + 1900, c.year);
        EXPECT_EQ(tm.tm_mon, c.mon);
        EXPECT_EQ(tm.tm_mday, c.mday);
        EXPECT_EQ(tm.tm_hour, c.hour);
        EXPECT_EQ(tm.tm_min, c.min);
        EXPECT_EQ(tm.tm_sec, c.sec);
    }
}

// Expected fields come from localtime_r, so the test holds in whatever time zone it runs. The year
// and the day of the year together fix the date.
TEST(NumDate, EpochSeconds)
{
    for (const char *text : {"@0", "@1000000000", "@-86400"}) {
        SCOPED_TRACE(text);
        struct tm tm = base_time(2024);
        parse_user_date(text, &tm);
        time_t expected_time = atol(text + 1);
        struct tm expected;
        localtime_r(&expected_time, &expected);
        EXPECT_EQ(tm.tm_year, expected.tm_year);
        EXPECT_EQ(tm.tm_yday, expected.tm_yday);
        EXPECT_EQ(tm.tm_hour, expected.tm_hour);
        EXPECT_EQ(tm.tm_min, expected.tm_min);
        EXPECT_EQ(tm.tm_sec, expected.tm_sec);
    }
}

TEST(NumDate, MktimeRoundTrip)
{
    struct tm tm = base_time(2024);
    parse_user_date("@1000000000", &tm);
    // The fields were filled in as local time and are read back as local time, so the zone cancels
    // out.
    EXPECT_EQ(mktime_or_die("@1000000000", &tm), static_cast<time_t>(1000000000));
}

TEST_F(NumFatal, InvalidDates)
{
    const char *texts[] = {"12:30x", "12:30:45x", "12:30:", "2012-09-23 14:58x", "123", "12a",
                           "1230.", "1230.5x", "@", "@12x", "@ 5", "", "1234567", "Sep 23 14:58:07 2012 x",
                           "x1:00"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        // The text goes into the pattern unescaped. That works because the dot is the only special
        // character used in the table, and a dot also matches itself.
        std::string regex = std::string("^test-applet: invalid date '") + text + "'\n$";
        EXPECT_EXIT(
            {
                struct tm tm = base_time(2024);
                parse_user_date(text, &tm);
            },
            ::testing::ExitedWithCode(1), regex);
    }
}

TEST_F(NumFatal, MktimeFailure)
{
    // Month 200 is 16 years and 8 months, which carries the year to INT_MAX + 6, more than tm_year
    // can hold, so mktime has to fail. The first argument only supplies the text for the message.
    EXPECT_EXIT(
        {
            struct tm tm = base_time(2024);
            tm.tm_year = INT_MAX - 10;
            tm.tm_mon = 200;
            mktime_or_die("later", &tm);
        },
        ::testing::ExitedWithCode(1), "^test-applet: invalid date 'later'\n$");
}

// ---- progress meter ----

class NumMeter : public ::testing::Test {
protected:
    std::string saved_columns;
    // Tells an unset COLUMNS from an empty one, so that TearDown can remove the variable again.
    bool had_columns = false;
    meter_state meter{};
    void SetUp() override
    {
        const char *c = getenv("COLUMNS");
        had_columns = c != nullptr;
        if (c)
            saved_columns = c;
        setenv("COLUMNS", "60", 1); // stderr is a pipe here: the width comes from COLUMNS
    }
    void TearDown() override
    {
        if (had_columns)
            setenv("COLUMNS", saved_columns.c_str(), 1);
        else
            unsetenv("COLUMNS");
    }
    // Runs one update with the meter's clock fields set relative to "now"; retried when the
    // second changes meanwhile, so that the relative times hold.
    std::string update(std::function<void(uint32_t now)> prepare, uint64_t start_offset, uint64_t transferred,
                       uint64_t total)
    {
        for (int attempt = 0; attempt < 5; attempt++) {
            // Comes before prepare so that the fields prepare sets are not overwritten.
            meter_start(&meter, "file.bin");
            uint32_t now = clock_seconds();
            prepare(now);
            meter_state before = meter;
            fd_capture capture(2);
            meter_update(&meter, start_offset, transferred, total);
            std::string out = capture.finish();
            // Equal readings before and after show that meter_update ran within the second the
            // fields were based on; otherwise the output may be off by one and is thrown away.
            if (clock_seconds() == now)
                return out;
            meter = before;
        }
        ADD_FAILURE() << "clock kept moving";
        return "";
    }
};

// The carriage return redraws over the same line. The name is padded to 20 columns, the width at
// which the long name further down is cut.
const std::string meter_name = "\rfile.bin            ";

TEST_F(NumMeter, UnknownSizeHasNoEta)
{
    // Moving last_update back one second lets the meter draw, because an update in the same second
    // prints nothing. A total of 0 leaves out the percentage and the bar.
    std::string out = update([this](uint32_t now) { meter.last_update = now - 1; }, 0, 1000, 0);
    EXPECT_EQ(out, meter_name + "  1000  --:--:-- ETA");
    EXPECT_EQ(meter.last_amount, 1000u);
}

TEST_F(NumMeter, SameSecondDrawsNothingUntilDone)
{
    EXPECT_EQ(update([](uint32_t) {}, 0, 10, 0), "");
    EXPECT_EQ(update([](uint32_t) {}, 0, 10, 1000), "");
    // Reaching the total always draws.
    std::string out = update([this](uint32_t now) { meter.start = now - 10; }, 0, 1000, 1000);
    EXPECT_EQ(out, meter_name + " 100% |***********|  1000   0:00:00 ETA");
}

// The amount equals last_amount, so nothing has moved, and 5 seconds without change is enough for
// the stalled text. The next test stops at 4 seconds and still gets an estimate: 500 bytes in 4
// seconds leaves 4 seconds for the other 500.
TEST_F(NumMeter, Stalled)
{
    std::string out = update(
        [this](uint32_t now) {
            meter.last_update = now - 1;
            meter.last_amount = 500;
            meter.last_change = now - 5;
        },
        0, 500, 1000);
    EXPECT_EQ(out, meter_name + "  50% |*****      |   500   - stalled -");
}

TEST_F(NumMeter, NotYetStalled)
{
    std::string out = update(
        [this](uint32_t now) {
            meter.last_update = now - 1;
            meter.last_amount = 500;
            meter.last_change = now - 4;
            meter.start = now - 4;
        },
        0, 500, 1000);
    EXPECT_EQ(out, meter_name + "  50% |*****      |   500   0:00:04 ETA");
}

TEST_F(NumMeter, EtaWithOffsetAndResumedStall)
{
    uint32_t base = 0;
    std::string out = update(
        [this, &base](uint32_t now) {
            // Keeps the second of the attempt that counted, as update() may run this more than
            // once.
            base = now;
            meter.last_update = now - 1;
            meter.start = now - 20;
            // The offset counts towards the amount and percentage shown, 200 + 200 = 400 or 40%,
            // but not towards the rate.
            meter.last_change = now - 10; // a 10 s pause ends now: the rate ignores it
        },
        200, 200, 1000);
    // 800 bytes to go at 200 per 10 s: 40 s in all, 30 s left.
    EXPECT_EQ(out, meter_name + "  40% |****       |   400   0:00:30 ETA");
    // The start moves forward by the length of the pause, from 20 to 10 seconds ago.
    EXPECT_EQ(meter.start, base - 10);
    EXPECT_EQ(meter.last_change, base);
}

// At 60 columns the bar is 11 wide, so at 49 nothing is left for it and it disappears. The loop is
// written out here because update() always uses its own file name.
TEST_F(NumMeter, NarrowTerminalAndLongName)
{
    setenv("COLUMNS", "49", 1);
    std::string out;
    for (int attempt = 0; attempt < 5; attempt++) {
        meter_start(&meter, "a-very-long-file-name-indeed.tar");
        uint32_t now = clock_seconds();
        meter.last_update = now - 1;
        meter.start = now - 10;
        fd_capture capture(2);
        // 250000 / 1024 is 244 when truncated, and a quarter done in 10 seconds leaves 30.
        meter_update(&meter, 0, 250000, 1000000);
        out = capture.finish();
        if (clock_seconds() == now)
            break;
    }
    EXPECT_EQ(out, "\ra-very-long-file-nam  25%   244k  0:00:30 ETA");
}

// Multiplying 2^59 by 100 would overflow 64 bits, so a percentage worked out that way would be
// wrong here. The amount is 512 * 2^50, shown as 512P.
TEST_F(NumMeter, HugeSizesScale)
{
    std::string out = update([this](uint32_t now) { meter.last_update = now - 1; meter.start = now - 10; }, 0,
                             1ull << 59, 1ull << 60);
    EXPECT_EQ(out, meter_name + "  50% |*****      |   512P  0:00:10 ETA");
}

} // namespace
