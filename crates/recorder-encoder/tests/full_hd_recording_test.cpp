// A full-size recording as a user makes it, checked with the ffprobe a player-side user would run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "recorder_core/testing/process.hpp"
#include "support/media_probe.hpp"
#include "support/synthetic.hpp"

namespace {

using encoder_test::Input;
using recorder_core::PixelFormat;
using recorder_core::testing::probe_media;
using recorder_core::testing::run_process;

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

// One video packet of a file as the muxer wrote it.
struct VideoPacket {
    double seconds = 0;    // presentation time
    bool sync = false;     // a sync sample: a player may start decoding here
    bool idr = false;      // holds an IDR slice: nothing before it is referenced
};

// Every video packet, in decoding order, with the type of the H.264 slices it carries.
std::vector<VideoPacket> video_packets(const std::filesystem::path& path) {
    std::vector<VideoPacket> packets;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return packets;
    const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVPacket* packet = av_packet_alloc();
    while (video >= 0 && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == video) {
            VideoPacket p;
            p.seconds = static_cast<double>(packet->pts) * av_q2d(format->streams[video]->time_base);
            p.sync = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            // Length-prefixed NAL units (four bytes each in what libx264 writes to MP4).
            for (int at = 0; at + 4 < packet->size;) {
                const std::uint8_t* n = packet->data + at;
                const int length = (n[0] << 24) | (n[1] << 16) | (n[2] << 8) | n[3];
                if (length <= 0) break;
                if ((n[4] & 0x1f) == 5) p.idr = true;
                at += 4 + length;
            }
            packets.push_back(p);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return packets;
}

// A review jumps to a marker: the player seeks to the sync sample before it and decodes from
// there. Every sync sample must be an IDR (a closed GOP), or the pictures decoded from it
// reference pictures of the GOP before, which a seek never decoded.
TEST(FullHdRecording, EverySyncSampleIsAnIdrAndSeekingAnywhereDecodesCleanly) {
    encoder_test::TempDir dir;
    recorder_encoder::EncoderConfig config;  // the defaults: B-frames, VeryFast, a GOP of 5 s at most
    config.output_path = dir.file("seek.mp4");
    config.prefer_hevc = false;

    // 20 s of a moving picture; every 2 s it changes entirely (a cut), so that the encoder
    // places keyframes of its own between the regular ones.
    std::vector<Input> inputs;
    for (std::uint64_t i = 0; i < 600; ++i) {
        inputs.push_back(Input::video(encoder_test::make_frame(320, 180, PixelFormat::Bgra, i + (i / 60) * 40)));
        inputs.back().frame->index = i;
    }
    const auto recording = encoder_test::record(config, std::move(inputs));
    ASSERT_TRUE(recording.result().ok()) << recording.result().error().display();

    const auto packets = video_packets(config.output_path);
    ASSERT_EQ(packets.size(), 600u);
    std::vector<double> sync;
    for (const VideoPacket& p : packets) {
        if (!p.sync) continue;
        sync.push_back(p.seconds);
        EXPECT_TRUE(p.idr) << "sync sample at " << p.seconds << " s is not an IDR";
    }
    ASSERT_GE(sync.size(), 4u);  // 20 s with a GOP of at most 5 s

    // From each sync sample, and from half a second after it (a seek between two).
    for (double at : sync) {
        for (double seek : {at, at + 0.5}) {
            const auto r = run_process({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-ss", std::to_string(seek),
                                        "-i", config.output_path.string(), "-frames:v", "30", "-f", "null", "-"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "") << "seeking to " << seek << " s";
        }
    }
}

}  // namespace
