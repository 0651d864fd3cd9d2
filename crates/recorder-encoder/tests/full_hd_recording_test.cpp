// A full-size recording as a user makes it, checked with the ffprobe a player-side user would run.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "recorder_core/testing/process.hpp"
#include "support/media_probe.hpp"
#include "support/synthetic.hpp"

namespace {

using encoder_test::Input;
using recorder_core::PixelFormat;
using recorder_core::testing::probe_media;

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

    auto probed = probe_media(config.output_path.string());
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
