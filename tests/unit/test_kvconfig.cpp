// kvconfig where the packed stream is missing (the unit tests link without it, as the build's
// packing tool does): the failure is reported, never an empty success.
#include "framework/applet.h"
#include "support/diagnostics.h"

#include <gtest/gtest.h>

int applet_kvconfig(int, char **);
extern const unsigned kvconfig_packed_size __attribute__((weak));

TEST(Kvconfig, MissingStreamIsReported)
{
    if (&kvconfig_packed_size)
        GTEST_SKIP() << "this program carries the packed stream";
    current_applet = "kvconfig";
    log_targets = log_to_stderr;
    exit_delay = 0;
    char name[] = "kvconfig";
    char *argv[] = {name, nullptr};
    EXPECT_EXIT(applet_kvconfig(1, argv), ::testing::ExitedWithCode(1), "^kvconfig: can't unpack the configuration \\(-2\\)\n$");
}
