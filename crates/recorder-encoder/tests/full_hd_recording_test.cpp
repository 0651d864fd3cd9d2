// A full-size recording as a user makes it, checked with the ffprobe a player-side user would run.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "support/media_probe.hpp"
#include "support/synthetic.hpp"

extern char** environ;

namespace {

using encoder_test::Input;
using recorder_core::PixelFormat;

// Runs ffprobe on `path` and returns its "key=value" lines (flat writer) as a map.
std::map<std::string, std::string> ffprobe(const std::filesystem::path& path) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const std::string file = path.string();
    const char* argv[] = {"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                          "stream=codec_name,codec_type,width,height,nb_read_frames,duration,sample_rate,channels"
                          ":format=duration",
                          "-of", "flat", file.c_str(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "ffprobe", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    if (spawned != 0) return {};
    int status = 0;
    waitpid(pid, &status, 0);
    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        values[line.substr(0, eq)] = value;
    }
    return values;
}

TEST(FullHdRecording, TwoSecondsOfH264AndAacPlayBack) {
    encoder_test::TempDir dir;
    recorder_encoder::EncoderConfig config;  // the defaults a user records with: HEVC preferred, VeryFast
    config.output_path = dir.file("session.mp4");
    config.audio = true;

    // A new picture every other tick, the tick between repeating it as the capture does.
    std::vector<Input> inputs;
    std::uint64_t position = 0;
    recorder_core::VideoFrame picture;
    for (std::uint64_t i = 0; i < 60; ++i) {
        if (i % 2 == 0) {
            picture = encoder_test::make_frame(1920, 1080, PixelFormat::Bgra, i);
        } else {
            picture.index = i;
        }
        inputs.push_back(Input::video(picture));
        while (position < (i + 1) * 1600) {
            inputs.push_back(Input::audio(encoder_test::make_block(position, 480)));
            position += 480;
        }
    }
    const auto recording = encoder_test::record(config, std::move(inputs));
    const auto& result = recording.result();
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result->video_encoder, "libx264");
    EXPECT_EQ(result->video_frames, 60u);
    EXPECT_EQ(result->video_frames_reused, 30u);
    EXPECT_EQ(result->audio_samples, 93u * 1024);  // 96 000 samples: 93 whole AAC frames

    auto probed = ffprobe(config.output_path);
    ASSERT_FALSE(probed.empty()) << "ffprobe gave nothing";
    EXPECT_EQ(probed["streams.stream.0.codec_type"], "video");
    EXPECT_EQ(probed["streams.stream.0.codec_name"], "h264");
    EXPECT_EQ(probed["streams.stream.0.width"], "1920");
    EXPECT_EQ(probed["streams.stream.0.height"], "1080");
    EXPECT_EQ(probed["streams.stream.0.nb_read_frames"], "60");
    EXPECT_NEAR(std::atof(probed["streams.stream.0.duration"].c_str()), 2.0, 1e-3);
    EXPECT_EQ(probed["streams.stream.1.codec_type"], "audio");
    EXPECT_EQ(probed["streams.stream.1.codec_name"], "aac");
    EXPECT_EQ(probed["streams.stream.1.sample_rate"], "48000");
    EXPECT_EQ(probed["streams.stream.1.channels"], "2");
    EXPECT_NEAR(std::atof(probed["streams.stream.1.duration"].c_str()), 93 * 1024 / 48000.0, 1e-3);
    EXPECT_NEAR(std::atof(probed["format.duration"].c_str()), 2.0, 0.03);
    EXPECT_EQ(encoder_test::decoded_video_frames(config.output_path), 60u);
}

}  // namespace
