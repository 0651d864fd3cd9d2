/*
 * Tests redact_home, which rewrites a home-folder prefix to ~ and does nothing without a home.
 * Also tests recent_log_lines, which returns tee'd log lines redacted with the HOME of the moment.
 */
#include <gtest/gtest.h>

#include "lumenta/process/diagnostics.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/testing/scoped_env.hpp"

namespace {

using lumenta::process::diagnostics::recent_log_lines;
using lumenta::process::diagnostics::redact_home;

TEST(Diagnostics, RedactHome) {
    const std::filesystem::path home = "/home/ana";
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"open /home/ana/Videos/x.mp4", "open ~/Videos/x.mp4"},
        {"/home/ana2 and /home/ana", "~2 and ~"},
        {"/home/an", "/home/an"},
        {"nothing", "nothing"},
    };
    // Matching works on the text, not on path parts: a longer name sharing the prefix becomes ~2,
    // and a shorter one stays as it is.
    for (const auto& c : cases) EXPECT_EQ(redact_home(c.in, home), c.out);
    EXPECT_EQ(redact_home("/home/ana/x", std::nullopt), "/home/ana/x");
}

TEST(Diagnostics, RecentLinesAreRedactedWithTheCurrentHome) {
    recorder_core::testing::ScopedEnv env;
    env.set("HOME", "/home/someone");
    // The line returned for this has lost its trailing newline.
    recorder_core::log::log_tee_write("wrote /home/someone/Videos/session-1.mp4\n");
    const auto lines = recent_log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "wrote ~/Videos/session-1.mp4");
}

}  // namespace
