// Each test starts from the diagnostics state a fresh process has, so that the whole binary run as
// one process (not only one test per process, as ctest does) gives the same answers.
#include "support/diagnostics.h"
#include "support/running.h"

#include <gtest/gtest.h>

namespace {

struct fresh_state_listener : testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override
    {
        current_applet = "korvane";
        log_targets = log_to_stderr;
        message_end = "\n";
        exit_delay = 0;
        failure_exit_code = 1;
        fatal_cleanup_hook = nullptr;
    }
};

const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new fresh_state_listener);
    return true;
}();

}  // namespace
