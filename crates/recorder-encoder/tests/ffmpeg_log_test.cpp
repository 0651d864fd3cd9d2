/*
 * Tests the bridge that routes FFmpeg's av_log output into the recorder's own log. A table test
 * checks how level_for maps FFmpeg levels. Three more tests install the bridge, capture log output
 * with LogLines and write through av_log. They check that a line written across separate calls
 * comes out whole, that errors inside an ExpectedFailures scope are logged as warnings while later
 * errors stay errors, and that FFmpeg's own level still filters messages.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>

#include "recorder_core/log.hpp"
#include "recorder_core/testing/log_lines.hpp"
#include "recorder_encoder/ffmpeg_log.hpp"

namespace {

using recorder_core::log::Level;
using recorder_encoder::ffmpeg_log::level_for;

TEST(FfmpegLogBridge, MapsLevels) {
    const struct {
        int av;
        Level expected;
    } cases[] = {
        {AV_LOG_QUIET, Level::Off},     {AV_LOG_PANIC, Level::Error},  {AV_LOG_FATAL, Level::Error},
        {AV_LOG_ERROR, Level::Error},   {AV_LOG_WARNING, Level::Warn}, {AV_LOG_INFO, Level::Info},
        {AV_LOG_VERBOSE, Level::Debug}, {AV_LOG_DEBUG, Level::Debug},  {AV_LOG_TRACE, Level::Trace},
    };
    // Streaming c.av names the FFmpeg level whose mapping failed.
    for (const auto& c : cases) EXPECT_EQ(level_for(c.av), c.expected) << c.av;
}

TEST(FfmpegLogBridge, LinesSplitAcrossCallsArriveWhole) {
    recorder_encoder::ffmpeg_log::install_bridge();
    const recorder_core::testing::LogLines logged;
    // This call has no trailing newline, so the bridge must hold "pièce 1 " until the next call
    // ends the line; only then does one joined line appear.
    av_log(nullptr, AV_LOG_WARNING, "pièce %d ", 1);
    av_log(nullptr, AV_LOG_WARNING, "et pièce %d\n", 2);
    const auto lines = logged.lines();
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    EXPECT_NE(last.find("WARN ffmpeg: pièce 1 et pièce 2"), std::string::npos) << last;
}

TEST(FfmpegLogBridge, ExpectedFailuresArriveAsWarningsAndOnlyWhileExpected) {
    recorder_encoder::ffmpeg_log::install_bridge();
    const recorder_core::testing::LogLines logged;
    {
        // The guard is in effect only while this block lives, so the same error at the next av_log
        // is logged as an ERROR.
        const recorder_encoder::ffmpeg_log::ExpectedFailures expected;
        av_log(nullptr, AV_LOG_ERROR, "périphérique absent\n");
    }
    av_log(nullptr, AV_LOG_ERROR, "vraie panne\n");
    const auto lines = logged.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find("WARN ffmpeg: périphérique absent"), std::string::npos);
    EXPECT_NE(lines.back().find("ERROR ffmpeg: vraie panne"), std::string::npos);
}

TEST(FfmpegLogBridge, HonoursFfmpegsOwnLevel) {
    recorder_encoder::ffmpeg_log::install_bridge();
    const recorder_core::testing::LogLines logged;
    const int before = av_log_get_level();
    // At WARNING, FFmpeg's own level drops the INFO message below; the old level is put back
    // before the check so later tests see it unchanged.
    av_log_set_level(AV_LOG_WARNING);
    av_log(nullptr, AV_LOG_INFO, "trop bavard\n");
    av_log_set_level(before);
    EXPECT_FALSE(logged.has("trop bavard"));
}

}  // namespace
