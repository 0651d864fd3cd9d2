#pragma once
// What the encoder thread reports on its recording's event channel, and its closing statistics.

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "recorder_core/result.hpp"
#include "recorder_core/variant_of.hpp"
#include "recorder_encoder/error.hpp"

namespace recorder_encoder {

struct EncoderStats {
    std::string video_encoder;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t video_frames = 0;         // frames sent to the video encoder
    std::uint64_t video_frames_reused = 0;  // of those, sent again from the previous conversion
    std::uint64_t audio_samples = 0;        // sample frames per channel sent to the AAC encoder
    std::uint64_t bytes_written = 0;        // size of the file after finalisation

    // Type name and fields by name, as logged at the end of a recording.
    std::string debug() const;

    friend bool operator==(const EncoderStats&, const EncoderStats&) = default;
};

struct EncoderEventCases {
    struct Started {
        std::string encoder;  // FFmpeg name of the video encoder
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    struct Progress {
        std::uint64_t video_frames = 0;
        std::chrono::nanoseconds duration{0};  // video_frames / fps
    };
    // Always the last message of a recording.
    struct Finished {
        recorder_core::Result<EncoderStats, EncoderError> result;
    };

    using Variant = std::variant<Started, Progress, Finished>;
};

struct EncoderEvent : recorder_core::VariantOf<EncoderEventCases> {
    using VariantOf::VariantOf;
};

}  // namespace recorder_encoder
