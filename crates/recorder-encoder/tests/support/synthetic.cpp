/*
 * Builds deterministic test inputs and drives one encoder run. make_frame paints a colour pattern
 * that shifts with the frame index, converting it to I420 with libyuv when asked. make_block
 * produces a stereo tone that stays continuous across blocks, and small_config gives a fast H.264
 * setup. record spawns the encoder, pushes the inputs in order, closes both input channels, joins
 * the thread and keeps every event for Recording's accessors to search.
 */
#include "support/synthetic.hpp"

#include <gtest/gtest.h>
#include <libyuv/convert.h>

#include <cmath>
#include <random>
#include <thread>

#include "recorder_core/channel.hpp"
#include "recorder_encoder/encoder_handle.hpp"

namespace encoder_test {

using recorder_core::PixelFormat;
using recorder_core::VideoFrame;
using recorder_encoder::EncoderEvent;

VideoFrame make_frame(std::uint32_t width, std::uint32_t height, PixelFormat format, std::uint64_t index,
                      std::uint64_t stride) {
    if (format == PixelFormat::I420) {
        // The I420 frame is derived from the tightly packed BGRA pattern, so it carries the same
        // picture, index and timestamp.
        const VideoFrame packed = make_frame(width, height, PixelFormat::Bgra, index);
        if (stride == 0) stride = width;
        // A Y plane of stride × height plus two chroma planes of stride/2 × height/2. For
        // 1920×1080 packed: 2 073 600 + 2 × 518 400 = 3 110 400 bytes.
        auto planes = std::make_shared<std::vector<std::uint8_t>>(stride * height + stride * (height / 2));
        std::uint8_t* u = planes->data() + stride * height;
        std::uint8_t* v = u + (stride / 2) * (height / 2);
        // libyuv's ARGB is B, G, R, A in memory, which is the byte order the pattern writes for
        // Bgra.
        libyuv::ARGBToI420(packed.data->data(), static_cast<int>(packed.stride), planes->data(), static_cast<int>(stride),
                           u, static_cast<int>(stride / 2), v, static_cast<int>(stride / 2), static_cast<int>(width),
                           static_cast<int>(height));
        VideoFrame frame = packed;
        frame.data = std::move(planes);
        frame.stride = stride;
        frame.format = PixelFormat::I420;
        return frame;
    }
    if (stride == 0) stride = 4 * std::uint64_t{width};
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(stride * height);
    const bool bgra = format == PixelFormat::Bgra;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = pixels->data() + y * stride;
        for (std::uint32_t x = 0; x < width; ++x) {
            // Channel values wrap at 8 bits: x = 300 with index 2 gives 306, stored as 50.
            const auto r = static_cast<std::uint8_t>(x + index * 3);
            const auto g = static_cast<std::uint8_t>(y + index * 5);
            const auto b = static_cast<std::uint8_t>((x ^ y) + index);
            // Bgra puts blue first and red third; any other format gets red first.
            row[4 * x + 0] = bgra ? b : r;
            row[4 * x + 1] = g;
            row[4 * x + 2] = bgra ? r : b;
            row[4 * x + 3] = 255;
        }
    }
    VideoFrame frame;
    // About 30 frames per second: index 3 lands at 99 999 999 ns.
    frame.timestamp = std::chrono::nanoseconds{static_cast<std::int64_t>(index) * 33'333'333};
    frame.data = std::move(pixels);
    frame.stride = stride;
    frame.index = index;
    frame.width = width;
    frame.height = height;
    frame.format = format;
    return frame;
}

recorder_core::AudioBlock make_block(std::uint64_t position, std::size_t frames) {
    recorder_core::AudioBlock block;
    block.position = position;
    block.samples.resize(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        // Time comes from the absolute sample position, so consecutive blocks join without a phase
        // jump.
        const double t = static_cast<double>(position + i) / 48000.0;
        const auto v = static_cast<float>(0.25 * std::sin(2 * M_PI * 440.0 * t));
        block.samples[2 * i] = v;
        // The right channel is the left one inverted.
        block.samples[2 * i + 1] = -v;
    }
    return block;
}

recorder_encoder::EncoderConfig small_config(const std::filesystem::path& path, bool audio) {
    recorder_encoder::EncoderConfig config;
    config.output_path = path;
    config.fps = 30;
    config.max_width = 1920;
    config.max_height = 1080;
    config.video_bitrate_kbps = 1000;
    config.audio_bitrate_kbps = 128;
    config.prefer_hevc = false;
    config.audio = audio;
    config.preset = recorder_core::EncoderPreset::UltraFast;
    return config;
}

const EncoderEvent::Started* Recording::started() const {
    for (const auto& e : events) {
        if (const auto* s = e.get_if<EncoderEvent::Started>()) return s;
    }
    return nullptr;
}

std::vector<EncoderEvent::Progress> Recording::progress() const {
    std::vector<EncoderEvent::Progress> out;
    for (const auto& e : events) {
        if (const auto* p = e.get_if<EncoderEvent::Progress>()) out.push_back(*p);
    }
    return out;
}

const recorder_core::Result<recorder_encoder::EncoderStats, recorder_encoder::EncoderError>& Recording::result() const {
    static const recorder_core::Result<recorder_encoder::EncoderStats, recorder_encoder::EncoderError> missing =
        recorder_core::Err(recorder_encoder::EncoderError::Thread{"no Finished event"});
    // A static error is returned so the reference stays valid, and ADD_FAILURE marks the test
    // failed without stopping the caller.
    if (events.empty() || !events.back().is<EncoderEvent::Finished>()) {
        ADD_FAILURE() << "the last event is not Finished";
        return missing;
    }
    return events.back().get_if<EncoderEvent::Finished>()->result;
}

Recording record(const recorder_encoder::EncoderConfig& config, std::vector<Input> inputs) {
    auto [event_tx, event_rx] = recorder_core::channel::unbounded<EncoderEvent>();
    auto spawned = recorder_encoder::EncoderHandle::spawn(config, std::move(event_tx));
    EXPECT_TRUE(spawned.ok());
    Recording recording;
    // A failed spawn returns no events, so result() then fails the test as well.
    if (!spawned) return recording;
    recorder_encoder::EncoderHandle handle = std::move(spawned).value();
    for (auto& input : inputs) {
        if (input.frame) handle.frames.send(std::move(*input.frame));
        // Blocks are dropped when the handle has no audio sender.
        if (input.block && handle.audio) handle.audio->send(std::move(*input.block));
        if (input.pause.count() > 0) std::this_thread::sleep_for(input.pause);
    }
    // Both senders are released before join, so the encoder sees its inputs closed. Events are
    // read only after join, so everything the thread sent is collected.
    handle.frames = {};
    handle.audio.reset();
    handle.join();
    while (auto event = event_rx.try_recv()) recording.events.push_back(std::move(*event.value));
    return recording;
}

}  // namespace encoder_test
