/*
 * Checks the recording settings: their defaults, the order in which validate reports the first
 * problem, the output folder checks, and how output_path picks a free file name. It also covers
 * the small value types beside the settings: shared frame buffers, source descriptions, and audio
 * meters and controls. Folder tests work inside a fresh TempDir, so the only taken names are those
 * the test makes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "recorder_core/config.hpp"
#include "recorder_core/frame.hpp"
#include "recorder_core/levels.hpp"
#include "recorder_core/testing/read_only_folder.hpp"
#include "recorder_core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace recorder_core;

using recorder_core::testing::TempDir;

// A default config with only a source set, since a config with no source never passes validate;
// every other field keeps its default.
RecordingConfig with_source() {
    RecordingConfig c;
    c.video_source = VideoSource::monitor(1);
    return c;
}

// Every default is within limits, so the missing source is the only error validate reports on a
// fresh config.
TEST(RecordingConfig, DefaultsNeedOnlyASource) {
    const RecordingConfig c;
    EXPECT_EQ(c.fps, 30u);
    EXPECT_EQ(c.max_width, 1920u);
    EXPECT_EQ(c.max_height, 1080u);
    EXPECT_EQ(c.video_bitrate_kbps, 4500u);
    EXPECT_EQ(c.codec, VideoCodec::Hevc);
    EXPECT_EQ(c.preset, EncoderPreset::VeryFast);
    EXPECT_EQ(c.audio_bitrate_kbps, 160u);
    EXPECT_EQ(c.microphone.gain, 1.0f);
    EXPECT_FALSE(c.system_audio.device.has_value());

    auto r = c.validate();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "aucune source vidéo sélectionnée");
    EXPECT_TRUE(with_source().validate().ok());
}

// The rows fix the check order. With no source, the source error wins even though fps and size are
// also bad. With a source but fps 0 and size 0x0, the fps error comes before the size one. Fps
// must be in 1..30 and each side between 1 and the 1920x1080 ceiling.
TEST(RecordingConfig, ValidationLimitsAndOrder) {
    const struct {
        bool source;
        std::uint32_t fps, w, h;
        const char* expected;  // nullptr: valid
    } cases[] = {
        {true, 1, 1920, 1080, nullptr},
        {true, 30, 1, 1, nullptr},
        {true, 0, 1920, 1080, "fps invalide : 0 (1..=30)"},
        {true, 31, 1920, 1080, "fps invalide : 31 (1..=30)"},
        {true, 30, 1921, 1080, "résolution max invalide : 1921x1080 (plafond 1920x1080)"},
        {true, 30, 0, 1080, "résolution max invalide : 0x1080 (plafond 1920x1080)"},
        {true, 30, 1920, 1081, "résolution max invalide : 1920x1081 (plafond 1920x1080)"},
        {true, 0, 0, 0, "fps invalide : 0 (1..=30)"},
        {false, 0, 0, 0, "aucune source vidéo sélectionnée"},
    };
    for (const auto& c : cases) {
        RecordingConfig cfg;
        if (c.source) cfg.video_source = VideoSource::window(9);
        cfg.fps = c.fps;
        cfg.max_width = c.w;
        cfg.max_height = c.h;
        auto r = cfg.validate();
        if (c.expected == nullptr) {
            EXPECT_TRUE(r.ok()) << c.fps << " " << c.w << "x" << c.h;
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), c.expected);
        }
    }
}

TEST(RecordingConfig, OutputDirMustBeAnExistingFolder) {
    TempDir dir;
    const fs::path file = dir.path() / "plain-file";
    std::ofstream(file) << "x";
    fs::create_directory_symlink(dir.path(), dir.path() / "link");

    // A plain file and a path that does not exist give the same output_dir_missing error, and its
    // display text ends with the path as given.
    for (const fs::path& bad : {file, dir.path() / "missing"}) {
        auto cfg = with_source();
        cfg.output_dir = bad;
        auto r = cfg.validate();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), ConfigError::output_dir_missing(bad));
        EXPECT_EQ(r.error().display(), "le dossier de sortie n'existe pas : " + bad.string());
    }
    auto cfg = with_source();
    cfg.output_dir = dir.path() / "link";  // links are followed
    EXPECT_TRUE(cfg.validate().ok());
}

TEST(RecordingConfig, OutputDirMustBeWritable) {
    recorder_core::testing::ReadOnlyFolder read_only;
    // The helper may fail to make the read-only mount; the test then skips rather than fails.
    if (!read_only.mounted()) GTEST_SKIP() << "mounting a read-only folder needs root";
    auto cfg = with_source();
    cfg.output_dir = read_only.path();
    auto r = cfg.validate();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "le dossier de sortie n'est pas accessible en écriture : " + read_only.path().string());
}

TEST(RecordingConfig, OutputPathSkipsTakenNamesFoldersIncluded) {
    TempDir dir;
    auto cfg = with_source();
    cfg.output_dir = dir.path();

    // The system clock names the file when no time is given.
    const fs::path first = cfg.output_path();
    // The name is session- followed by a number, checked only by pattern here because the number
    // depends on the current clock.
    const std::string name = first.filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(session-\d+\.mp4)"))) << name;
    EXPECT_EQ(first.parent_path(), dir.path());
    EXPECT_FALSE(fs::exists(first));  // creates nothing

    // Given a time, the number is its count of milliseconds since the epoch, so 1'700'000'000'123
    // ms gives session-1700000000123.mp4.
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
    EXPECT_EQ(cfg.output_path(at), dir.path() / "session-1700000000123.mp4");
    // The bare name is taken by a folder and the -2 name by a file, so output_path moves on to -3:
    // any existing entry counts as taken, whatever its kind.
    fs::create_directory(dir.path() / "session-1700000000123.mp4");  // a folder counts
    std::ofstream(dir.path() / "session-1700000000123-2.mp4");
    EXPECT_EQ(cfg.output_path(at), dir.path() / "session-1700000000123-3.mp4");

    // A clock set before the epoch names the file after 0.
    const auto before_epoch = std::chrono::system_clock::time_point(std::chrono::milliseconds(-5));
    EXPECT_EQ(cfg.output_path(before_epoch), dir.path() / "session-0.mp4");
}

TEST(VideoFrame, CopiesShareTheBuffer) {
    VideoFrame a;
    a.data = std::make_shared<const std::vector<std::uint8_t>>(16, 0x7f);
    a.width = 2;
    a.height = 2;
    a.stride = 8;
    // Copying a VideoFrame copies its shared_ptr, not the pixels: both point at the same 16 bytes
    // (two rows of stride 8) and the use count is 2.
    const VideoFrame b = a;
    EXPECT_EQ(a.data.get(), b.data.get());
    EXPECT_EQ(a.data.use_count(), 2);
}

TEST(VideoSource, DebugFormAndEquality) {
    EXPECT_EQ(VideoSource::monitor(3).debug(), "Monitor(3)");
    EXPECT_EQ(VideoSource::window(42).debug(), "Window(42)");
    EXPECT_EQ(VideoSource::window(1), VideoSource::window(1));
    EXPECT_NE(VideoSource::window(1), VideoSource::monitor(1));
    EXPECT_EQ(AudioDeviceId{"pulse:mic"}.debug(), "AudioDeviceId(\"pulse:mic\")");
}

// After a tick at peak 1.0, a quieter tick at 0.1 leaves the peak at 0.92 rather than 0.1, so the
// peak falls gradually while rms takes the latest value; the untouched microphone still reads 0.
TEST(AudioLevels, PeakDecaysAndResets) {
    AudioLevels levels;
    levels.store_tick(AudioInputKind::System, 1.0f, 0.5f);
    levels.store_tick(AudioInputKind::System, 0.1f, 0.05f);
    EXPECT_FLOAT_EQ(levels.peak(AudioInputKind::System), 0.92f);
    EXPECT_FLOAT_EQ(levels.rms(AudioInputKind::System), 0.05f);
    EXPECT_EQ(levels.peak(AudioInputKind::Microphone), 0.0f);
    levels.reset();
    EXPECT_EQ(levels.peak(AudioInputKind::System), 0.0f);

    // Controls start at gain 1 and unmuted, and each input's gain and mute are set independently.
    AudioControls controls;
    EXPECT_EQ(controls.gain(AudioInputKind::Microphone), 1.0f);
    controls.set_gain(AudioInputKind::Microphone, 0.25f);
    controls.set_muted(AudioInputKind::System, true);
    EXPECT_EQ(controls.gain(AudioInputKind::Microphone), 0.25f);
    EXPECT_TRUE(controls.muted(AudioInputKind::System));
    EXPECT_FALSE(controls.muted(AudioInputKind::Microphone));
}

}  // namespace
