/*
 * Checks the reading of framebuffer mode databases at two levels: matching a mode name in a line's
 * text, and filling an fb_var_screeninfo from the entry with a given name. The database is a
 * string in memory, passed to the config reader through a substitute open function. read_mode
 * stores the text in a global, opens it, looks the name up and closes it, so each lookup starts at
 * the top. The caller supplies the struct, and fields that no line sets keep their earlier values.
 */
#include "hardware/fbset.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

TEST(FbsetModeNames, QuotedOrAWordOfItsOwn)
{
    struct {
        const char *text, *name;
        bool matches;
    } cases[] = {
        {"\"800x600-60\"", "800x600-60", true},
        {"\"800x600-60\"", "800x600", false},       // a prefix
        {"\"800x600-60\"", "600-60", false},        // a suffix inside the quotes
        {"800x600-60", "800x600-60", true},
        {"plain 1024x768", "1024x768", true},
        {"plain 1024x768", "plain", true},
        {"plain 1024x768", "768", false},           // part of a word
        {"plain 1024x768", "1024", false},
        {"\"a\" \"b c\"", "b c", true},
        {"x \"640x480\" y", "640x480", true},
        {"640x480\ty", "640x480", true},
        {"\"640x480\"", "", false},
        {"800x600 800x600-60", "800x600-60", true}, // a later occurrence
    };
    for (const auto &c : cases)
        EXPECT_EQ(fbset_mode_names(c.text, c.name), c.matches) << c.text << " / " << c.name;
}

std::string database_text;

// The callback gets only a name, so the text reaches it through database_text. fmemopen reads that
// string's own buffer, so the string must stay unchanged until the stream is closed.
FILE *open_database(const char *)
{
    return fmemopen(database_text.data(), database_text.size(), "r");
}

bool read_mode(const std::string &text, const char *name, fb_var_screeninfo *var)
{
    database_text = text;
    cfgfile_state *db = cfgfile_open_with("modes", open_database);
    EXPECT_NE(db, nullptr);
    bool found = db && fbset_read_mode(db, name, var);
    cfgfile_close(db);
    return found;
}

// "first" occurs twice with different values, "short" gives two of the five geometry values, and
// "open" runs into the end of the text without an endmode.
const char modes[] =
    "mode \"first\"\n  geometry 1 2 3 4 5\nendmode\n"
    "mode \"sync\"   # a comment\n"
    "    geometry 800 600 800 1200 16 # a comment after the values\n"
    "    timings 25000 88 40 23 1 128 4\n"
    "    hsync high\n    vsync low\n    csync high\n    extsync true\n"
    "    interlaced true\n    double false\n    accel true\n    rgba 8/0,8/8,8/16,0/0\n"
    "endmode\n"
    "mode \"first\"\n  geometry 9 9 9 9 9\nendmode\n"
    "mode \"short\"\n  geometry 320 240\nendmode\n"
    "mode \"open\"\n  geometry 320 240 320 240 8\n";

TEST(FbsetReadMode, ValuesAndBits)
{
    fb_var_screeninfo var;
    memset(&var, 0, sizeof var);
    // These bits start set so that "vsync low" and "double false" have something to clear;
    // starting from zero, a reader that ignored both lines would pass.
    var.sync = FB_SYNC_VERT_HIGH_ACT;
    var.vmode = FB_VMODE_DOUBLE;
    var.height = 123;
    ASSERT_TRUE(read_mode(modes, "sync", &var));
    EXPECT_EQ((std::array<__u32, 5>{var.xres, var.yres, var.xres_virtual, var.yres_virtual, var.bits_per_pixel}),
              (std::array<__u32, 5>{800, 600, 800, 1200, 16}));
    EXPECT_EQ((std::array<__u32, 7>{var.pixclock, var.left_margin, var.right_margin, var.upper_margin,
                                    var.lower_margin, var.hsync_len, var.vsync_len}),
              (std::array<__u32, 7>{25000, 88, 40, 23, 1, 128, 4}));
    EXPECT_EQ(var.sync, __u32(FB_SYNC_HOR_HIGH_ACT | FB_SYNC_COMP_HIGH_ACT | FB_SYNC_EXT));
    EXPECT_EQ(var.vmode, __u32(FB_VMODE_INTERLACED));
    // Words the reader does not know change nothing.
    EXPECT_EQ(var.accel_flags, 0u);
    EXPECT_EQ(var.red.length, 0u);
    EXPECT_EQ(var.height, 123u);
}

TEST(FbsetReadMode, FirstOfTheNameAndPartialLines)
{
    fb_var_screeninfo var;
    memset(&var, 0, sizeof var);
    ASSERT_TRUE(read_mode(modes, "first", &var));
    EXPECT_EQ(var.xres, 1u);
    EXPECT_EQ(var.bits_per_pixel, 5u);
    // A short geometry line sets what it gives.
    ASSERT_TRUE(read_mode(modes, "short", &var));
    // var still holds the 1 2 3 4 5 read from "first", so 320 and 240 replace the first two values
    // and the virtual width stays 3.
    EXPECT_EQ((std::array<__u32, 3>{var.xres, var.yres, var.xres_virtual}), (std::array<__u32, 3>{320, 240, 3}));
}

TEST(FbsetReadMode, MissingOrUnended)
{
    fb_var_screeninfo var;
    memset(&var, 0, sizeof var);
    // The values of "open" are valid, but without an endmode the entry does not count as found.
    EXPECT_FALSE(read_mode(modes, "open", &var));
    EXPECT_FALSE(read_mode(modes, "nosuch", &var));
    EXPECT_FALSE(read_mode(modes, "firs", &var));
    EXPECT_FALSE(read_mode("# nothing but a comment\n", "first", &var));
}

} // namespace
