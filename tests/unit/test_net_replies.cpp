// The network clients' and dnsd's readers of outside input, at their boundaries.
#include "netservices/dnsd.h"
#include "netservices/tftp.h"
#include "netservices/wget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// The size is hexadecimal, 1a being 16 + 10 = 26, and must start at the first character, without
// sign or 0x. After the digits only blanks may follow, then the end or a ; with an extension.
// 7fffffffffffffff is the largest int64_t; one more is refused, not wrapped.
TEST(WgetChunkSize, DigitsThenBlanksOrExtension)
{
    struct {
        const char *line;
        bool ok;
        int64_t size;
    } cases[] = {
        {"0", true, 0},           {"1a", true, 26},         {"FF ;x", true, 255},
        {"5;name=value", true, 5}, {"10\t", true, 16},       {"7fffffffffffffff", true, INT64_MAX},
        {"8000000000000000", false, 0}, {"ffffffffffffffffff", false, 0}, {"", false, 0},
        {" 5", false, 0},         {"5x", false, 0},         {"-1", false, 0},
        {"0x10", false, 0},       {"5 6", false, 0},
    };
    for (auto &c : cases) {
        int64_t size = -7;
        EXPECT_EQ(wget_chunk_size(c.line, &size), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(size, c.size) << c.line;
        }
    }
}

TEST(WgetLength, DecimalOnly)
{
    int64_t n = 0;
    EXPECT_TRUE(wget_length_value("9223372036854775807", &n));
    EXPECT_EQ(n, INT64_MAX);
    for (const char *bad : {"9223372036854775808", "-1", "", "+5", "12ab", " 5"})
        EXPECT_FALSE(wget_length_value(bad, &n)) << bad;
}

// The splitter works on a writable buffer, and its results are not freed. The name comes back in
// lower case and the value without the blanks around it; a name with a character not allowed in a
// header token is refused.
TEST(WgetHeader, NamesAndValues)
{
    std::string line = "Content-LENGTH: \t 42 \t";
    char *value = nullptr;
    char *name = wget_split_header(line.data(), &value);
    ASSERT_TRUE(name);
    EXPECT_STREQ(name, "content-length");
    EXPECT_STREQ(value, "42");
    std::string tokens = "X_Powered_By!#$%&'*+^`|~: a";
    name = wget_split_header(tokens.data(), &value);
    ASSERT_TRUE(name);
    EXPECT_STREQ(name, "x_powered_by!#$%&'*+^`|~");
    for (const char *bad : {"no colon", ": empty name", "sp ace: 1", "a(b): 1", "a\"b: 1", "a/b: 1", "a\x80: 1"}) {
        std::string b = bad;
        EXPECT_EQ(wget_split_header(b.data(), &value), nullptr) << bad;
        EXPECT_EQ(b, bad);  // left as it came, for the message
    }
}

// Only the first byte position is handed back, but the dash after it must be there. A total of *
// is accepted, while * in place of the range is not.
TEST(WgetContentRange, FirstByte)
{
    int64_t n = -1;
    EXPECT_TRUE(wget_content_range_start("bytes 3-4/5", &n));
    EXPECT_EQ(n, 3);
    EXPECT_TRUE(wget_content_range_start("Bytes  0-4/*", &n));
    EXPECT_EQ(n, 0);
    for (const char *bad : {"bytes */5", "bytes -3-4/5", "bytes 3/5", "bytes3-4/5", "items 3-4/5", "",
                            "bytes 99999999999999999999-1/2"})
        EXPECT_FALSE(wget_content_range_start(bad, &n)) << bad;
}

TEST(WgetStatus, NumberAfterFirstWord)
{
    EXPECT_EQ(wget_status_code("HTTP/1.1 206 Partial"), 206);
    EXPECT_EQ(wget_status_code("HTTP/1.1"), 0);
    EXPECT_EQ(wget_status_code(""), 0);
}

TEST(WgetPasv, LastTwoNumbers)
{
    // The last two numbers are the high and low byte of the port: 4 * 256 + 1 = 1025. Each must
    // fit in a byte, so 256 is refused.
    EXPECT_EQ(wget_pasv_port("227 Entering Passive Mode (10,0,0,1,4,1)."), 1025);
    EXPECT_EQ(wget_pasv_port("227 (1,2,3,4,255,255)"), 65535);
    for (const char *bad : {"227 (1,2,3,4,256,1)", "227 (1,2,3,4,1x)", "227 no numbers", "227 (1)", "227 (4,x)"})
        EXPECT_EQ(wget_pasv_port(bad), -1) << bad;
}

TEST(TftpPackets, WithinTheReceivedLength)
{
    // Two bytes of opcode, then a name and a value, each ended by a NUL. The name is matched
    // whatever its case.
    const uint8_t oack[] = {0, 6, 'B', 'l', 'k', 's', 'i', 'z', 'e', 0, '9', '0', '0', 0};
    EXPECT_STREQ(tftp_oack_option(oack, sizeof(oack), "blksize"), "900");
    // a value that runs past the end counts as absent
    EXPECT_EQ(tftp_oack_option(oack, sizeof(oack) - 1, "blksize"), nullptr);
    EXPECT_EQ(tftp_oack_option(oack, sizeof(oack), "tsize"), nullptr);
    char out[64];
    const uint8_t error[] = {0, 5, 0, 2, 'n', 'o', 'p', 'e'};  // no NUL
    tftp_error_message(error, sizeof(error), out, sizeof(out));
    EXPECT_STREQ(out, "(2) nope");
    // These 4 bytes hold the code but no text, so the wording for code 2 comes from the client.
    tftp_error_message(error, 4, out, sizeof(out));
    EXPECT_STREQ(out, "(2) access violation");
    const uint8_t high[] = {0, 5, 0, 9, 0};
    tftp_error_message(high, sizeof(high), out, sizeof(out));
    EXPECT_STREQ(out, "(9) ");
}

TEST(DnsdQuestion, LabelsTypeAndClassWithinLength)
{
    std::string q(12, '\0');
    // Labels a and bc with the ending zero take 2 + 3 + 1 = 6 bytes, type and class 2 each: 10
    // after the 12-byte header. The literal is split after \x01 because the a would be read as
    // another hex digit.
    q += std::string("\x01" "a\x02" "bc\0\0\x01\0\x01", 10);
    size_t name_len = 0;
    EXPECT_EQ(dnsd_question_end(reinterpret_cast<const uint8_t *>(q.data()), q.size(), &name_len), q.size());
    EXPECT_EQ(name_len, 6u);
    for (size_t cut = 12; cut < q.size(); cut++)
        EXPECT_EQ(dnsd_question_end(reinterpret_cast<const uint8_t *>(q.data()), cut, &name_len), 0u) << cut;
    // A compression pointer to offset 12, which is the pointer itself, so following it would never
    // end; it is refused with 0.
    std::string pointer = std::string(12, '\0') + std::string("\xc0\x0c\0\x01\0\x01", 6);
    EXPECT_EQ(dnsd_question_end(reinterpret_cast<const uint8_t *>(pointer.data()), pointer.size(), &name_len), 0u);
}

TEST(DnsdNames, LabelLimits)
{
    EXPECT_TRUE(dnsd_name_ok("a.b"));
    EXPECT_TRUE(dnsd_name_ok(std::string(63, 'x').c_str()));
    EXPECT_FALSE(dnsd_name_ok(std::string(64, 'x').c_str()));
    std::string long_name;
    // 42 * 6 + 1 = 253. With a length byte per label and the ending zero this makes 255 bytes on
    // the wire, the protocol's limit.
    for (int i = 0; i < 42; i++)
        long_name += "abcde.";
    long_name += "x";  // 253 characters
    EXPECT_TRUE(dnsd_name_ok(long_name.c_str()));
    EXPECT_FALSE(dnsd_name_ok((long_name + "y").c_str()));
    for (const char *bad : {"", ".", "a..b", "a.", ".a"})
        EXPECT_FALSE(dnsd_name_ok(bad)) << bad;
    char labels[] = ".ab.c";
    dns_undot(labels);
    // Each dot becomes the length of the label after it, which is why the text starts with one;
    // its NUL serves as the ending zero.
    EXPECT_EQ(std::string(labels, 6), std::string("\x02" "ab\x01" "c\0", 6));
}

TEST(WgetResolveReference, LocationsAgainstTheUrlTheyAnswer)
{
    const char *base = "http://a/b/c/d;p?q";
    // For example ../g drops d;p and then c/ from /b/c/d;p, leaving /b/g; extra .. steps stop at
    // the root. A fragment is cut off, and dots after a ? are left alone.
    struct {
        const char *ref, *want;
    } cases[] = {
        // The normal and abnormal examples every resolver is held to.
        {"g", "http://a/b/c/g"},        {"./g", "http://a/b/c/g"},      {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},           {"//g", "http://g"},            {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},    {"#s", "http://a/b/c/d;p?q"},   {"g#s", "http://a/b/c/g"},
        {";x", "http://a/b/c/;x"},      {"", "http://a/b/c/d;p?q"},     {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},        {"..", "http://a/b/"},          {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},       {"../..", "http://a/"},         {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},   {"/./g", "http://a/g"},         {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},      {"..g", "http://a/b/c/..g"},    {"./../g", "http://a/b/g"},
        {"g/./h", "http://a/b/c/g/h"},  {"g/../h", "http://a/b/c/h"},   {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"ftp://h:21/x/../y", "ftp://h:21/y"},
        {"//h:8081/p?q", "http://h:8081/p?q"},
    };
    for (auto &c : cases)
        EXPECT_EQ(wget_resolve_reference(base, c.ref), c.want) << c.ref;
    // A base without a path merges with "/"; the port and user of the base stay.
    EXPECT_EQ(wget_resolve_reference("http://u:p@127.0.0.1:8080", "data"), "http://u:p@127.0.0.1:8080/data");
    EXPECT_EQ(wget_resolve_reference("http://127.0.0.1:8080/a/b", "../data"), "http://127.0.0.1:8080/data");
    EXPECT_EQ(wget_resolve_reference("http://127.0.0.1:8080?x", "?y"), "http://127.0.0.1:8080?y");
}
