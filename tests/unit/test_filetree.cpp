// The chmod-style mode parser: octal and symbolic forms, applied to a starting mode.
#include "support/filetree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

struct mode_case {
    const char *text;
    mode_t start;
    int result;
    mode_t expected;  // checked only when result is 1
};

class ModeSpec : public ::testing::Test {
protected:
    mode_t saved_mask = 0;
    void SetUp() override { saved_mask = umask(022); }
    void TearDown() override { umask(saved_mask); }
};

TEST_F(ModeSpec, Table)
{
    const mode_case cases[] = {
        // octal: whole, at most 07777, replaces the permission bits only
        {"755", S_IFREG | 0600, 1, S_IFREG | 0755},
        {"0", 0777, 1, 0},
        {"7777", 0, 1, 07777},
        {"17777", 0, 0, 0},
        {"75x", 0, 0, 0},
        {"8", 0644, 0, 0},
        {"-w", 0644, 1, 0444},
        // symbolic
        {"u+x,g-w", 0664, 1, 0744},
        {"u+r-w", 0200, 1, 0400},
        {"u+x,,o-r", 0644, 1, 0740},
        {"a=rX", S_IFREG | 0600, 1, S_IFREG | 0444},
        {"a=rX", S_IFREG | 0700, 1, S_IFREG | 0555},
        {"a=rX", S_IFDIR | 0600, 1, S_IFDIR | 0555},
        {"o=u", 0750, 1, 0757},
        {"g=o", 0604, 1, 0644},
        {"u=rwx,g=rx,o=", 0, 1, 0750},
        {"go=", 0777, 1, 0700},
        {"u+s,g+s", 0755, 1, 06755},
        {"+t", 0755, 1, 01755},
        {"o+s", 0755, 1, 0755},       // set-id bits belong to u and g only
        {"=", 0777, 1, 0},
        {"ug+w", 0444, 1, 0664},
        {"a-x", 0777, 1, 0666},
        // an empty who-part obeys the umask (022 here)
        {"+w", 0444, 1, 0644},
        {"=rwx", 0, 1, 0755},
        // errors
        {"u", 0644, 0, 0},
        {"u+rz", 0644, 0, 0},
        {"z+r", 0644, 0, 0},
        {"u+ru", 0644, 0, 0},
        {"u*r", 0644, 0, 0},
    };
    for (const mode_case &c : cases) {
        mode_t mode = c.start;
        EXPECT_EQ(parse_mode_spec(c.text, &mode), c.result) << c.text;
        if (c.result)
            EXPECT_EQ(mode, c.expected) << c.text << " gave 0" << std::oct << mode;
        else
            EXPECT_EQ(mode, c.start) << c.text << " changed the mode on an error";
    }
}

}  // namespace
