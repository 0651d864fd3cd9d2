/*
 * Table tests of reconcile_sources, which settles a RecordingConfig against a SourceList. A video
 * source is kept only if it is listed with the same kind and id; otherwise the first listed source
 * is taken, or none. Chosen microphone and system devices are kept even when unlisted. An unset
 * microphone takes the default device, or the first when none is default, and an unset system
 * device takes the one in the third list. Other settings such as fps stay as they were.
 */
#include <gtest/gtest.h>

#include "lumenta/headless/headless.hpp"

namespace {

using namespace recorder_core;
using lumenta::headless::reconcile_sources;

// A 640 by 480 source named x, of the given kind.
VideoSourceInfo info(VideoSource s) { return VideoSourceInfo{"x", std::nullopt, s, 640, 480}; }
AudioDevice device(const std::string& id, bool is_default, bool loopback = false) {
    // The id doubles as the device name.
    return AudioDevice{AudioDeviceId{id}, id, loopback, is_default};
}

TEST(ReconcileSources, Table) {
    // The three lists hold video sources, microphones and system outputs, in that order.
    const SourceList full{
        {info(VideoSource::monitor(1)), info(VideoSource::window(7))},
        {device("pulse:a", false), device("pulse:b", true)},
        {device("pulse:out", false, true)},
    };
    const SourceList empty{};
    const struct {
        const char* name;
        std::optional<VideoSource> video;
        std::optional<std::string> mic, system;
        const SourceList& list;
        std::optional<VideoSource> want_video;
        std::optional<std::string> want_mic, want_system;
    } cases[] = {
        {"nothing chosen takes first source and defaults", std::nullopt, std::nullopt, std::nullopt, full,
         VideoSource::monitor(1), "pulse:b", "pulse:out"},
        {"listed source kept", VideoSource::window(7), std::nullopt, std::nullopt, full, VideoSource::window(7),
         "pulse:b", "pulse:out"},
        {"same id other kind is not the same source", VideoSource::window(1), std::nullopt, std::nullopt, full,
         VideoSource::monitor(1), "pulse:b", "pulse:out"},
        {"vanished source replaced by the first", VideoSource::window(99), std::nullopt, std::nullopt, full,
         VideoSource::monitor(1), "pulse:b", "pulse:out"},
        {"chosen devices kept even unlisted", VideoSource::monitor(1), "pulse:gone", "pulse:gone-out", full,
         VideoSource::monitor(1), "pulse:gone", "pulse:gone-out"},
        {"empty lists leave nothing", VideoSource::window(7), std::nullopt, std::nullopt, empty, std::nullopt,
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        RecordingConfig config;
        config.video_source = c.video;
        if (c.mic) config.microphone.device = AudioDeviceId{*c.mic};
        if (c.system) config.system_audio.device = AudioDeviceId{*c.system};
        // Set only to check that reconcile_sources leaves it alone.
        config.fps = 12;  // untouched
        reconcile_sources(config, c.list);
        EXPECT_EQ(config.video_source, c.want_video) << c.name;
        // Compares the device text, or nullopt when no device is set.
        EXPECT_EQ(config.microphone.device ? std::optional(config.microphone.device->text) : std::nullopt, c.want_mic)
            << c.name;
        EXPECT_EQ(config.system_audio.device ? std::optional(config.system_audio.device->text) : std::nullopt,
                  c.want_system)
            << c.name;
        EXPECT_EQ(config.fps, 12u);
    }
}

TEST(ReconcileSources, FirstDeviceWhenNoneIsDefault) {
    RecordingConfig config;
    reconcile_sources(config, SourceList{{}, {device("pulse:x", false), device("pulse:y", false)}, {}});
    ASSERT_TRUE(config.microphone.device.has_value());
    EXPECT_EQ(config.microphone.device->text, "pulse:x");
}

}  // namespace
