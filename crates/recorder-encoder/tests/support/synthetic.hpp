#pragma once
// Synthetic inputs for the encoder and a helper that runs one recording to its end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "recorder_core/audio_block.hpp"
#include "recorder_core/frame.hpp"
#include "recorder_core/testing/temp_dir.hpp"
#include "recorder_encoder/encoder_config.hpp"
#include "recorder_encoder/encoder_event.hpp"

namespace encoder_test {

// A moving colour pattern; `stride` 0 means tightly packed rows. In I420, the BGRA pattern
// converted as the capture converts it (`stride` is then the Y plane's).
recorder_core::VideoFrame make_frame(std::uint32_t width, std::uint32_t height, recorder_core::PixelFormat format,
                                     std::uint64_t index, std::uint64_t stride = 0);

// A 440 Hz stereo tone of `frames` sample frames starting at `position`.
recorder_core::AudioBlock make_block(std::uint64_t position, std::size_t frames);

using recorder_core::testing::TempDir;

// A small H.264 configuration writing to `path`.
recorder_encoder::EncoderConfig small_config(const std::filesystem::path& path, bool audio);

struct Recording {
    std::vector<recorder_encoder::EncoderEvent> events;  // in arrival order, Finished last

    const recorder_encoder::EncoderEvent::Started* started() const;
    std::vector<recorder_encoder::EncoderEvent::Progress> progress() const;
    // The final result; fails the calling test when it is missing.
    const recorder_core::Result<recorder_encoder::EncoderStats, recorder_encoder::EncoderError>& result() const;
};

// One input item, sent in order; a pause lets the encoder wake up on its own.
struct Input {
    std::optional<recorder_core::VideoFrame> frame;
    std::optional<recorder_core::AudioBlock> block;
    std::chrono::milliseconds pause{0};

    static Input video(recorder_core::VideoFrame f) { return {std::move(f), std::nullopt, {}}; }
    static Input audio(recorder_core::AudioBlock b) { return {std::nullopt, std::move(b), {}}; }
    static Input wait(std::chrono::milliseconds d) { return {std::nullopt, std::nullopt, d}; }
};

// Spawns the encoder, sends the inputs (blocking sends, so nothing is lost), closes both inputs,
// joins the thread and returns every event.
Recording record(const recorder_encoder::EncoderConfig& config, std::vector<Input> inputs);

}  // namespace encoder_test
