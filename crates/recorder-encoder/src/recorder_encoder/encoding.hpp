#pragma once
// The body of the "encoder" thread: waits for the first frame, opens the MP4 file and the
// encoders, encodes until both inputs close, finalises the file and returns its statistics.
//
// Thread-safety: runs on the encoder thread, which alone uses its FFmpeg objects.

#include <chrono>
#include <cstdint>

#include "recorder_core/audio_block.hpp"
#include "recorder_core/channel.hpp"
#include "recorder_core/frame.hpp"
#include "recorder_core/result.hpp"
#include "recorder_encoder/encoder_config.hpp"
#include "recorder_encoder/encoder_event.hpp"
#include "recorder_encoder/error.hpp"

namespace recorder_encoder::encoding {

// How long the thread waits for the first frame before giving up without creating a file.
inline constexpr std::chrono::seconds FIRST_FRAME_WAIT{5};
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{500};

struct OutputSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const OutputSize&, const OutputSize&) = default;
};

// The first frame's size fitted into the maximum (never enlarged), each side rounded and made
// even, at least 2; 0 x 0 when either side is 0.
OutputSize output_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                       std::uint32_t max_height);

// Sends Started and Progress on `events`; the caller sends Finished with the result.
recorder_core::Result<EncoderStats, EncoderError> run(const EncoderConfig& config,
                                                      recorder_core::channel::Sender<EncoderEvent>& events,
                                                      recorder_core::channel::Receiver<recorder_core::VideoFrame> frames,
                                                      recorder_core::channel::Receiver<recorder_core::AudioBlock> audio,
                                                      recorder_core::channel::Deadline first_frame_deadline);

}  // namespace recorder_encoder::encoding
