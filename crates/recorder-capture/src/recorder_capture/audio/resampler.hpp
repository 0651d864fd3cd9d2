#pragma once
// Sinc resampling of interleaved stereo f32 to 48 kHz, fed in fixed chunks of input frames.
//
// Thread-safety: none; owned by one input on the audio capture thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recorder_core/result.hpp"

struct soxr;

namespace recorder_capture::audio {

class Resampler {
public:
    static constexpr std::uint32_t OUTPUT_RATE = 48000;
    static constexpr std::size_t CHUNK_FRAMES = 480;
    static constexpr unsigned CHANNELS = 2;
    // Top of the kept band relative to the lower of the two Nyquist frequencies.
    static constexpr double PASSBAND_END = 0.8947277;

    static recorder_core::Result<Resampler, std::string> create(std::uint32_t input_rate);

    double ratio() const { return ratio_; }
    // Output frames the filter holds back: what went in but has not come out yet.
    double delay_frames() const;
    // Input frames the next `process` call takes.
    std::size_t input_frames_next() const { return CHUNK_FRAMES; }

    // Resamples `frames` interleaved stereo frames and appends what comes out to `out`.
    recorder_core::Result<void, std::string> process(const float* input, std::size_t frames,
                                                     std::vector<float>& out);

private:
    struct Deleter {
        void operator()(soxr* s) const;
    };
    Resampler(soxr* s, double ratio) : soxr_(s), ratio_(ratio) {}

    std::unique_ptr<soxr, Deleter> soxr_;
    double ratio_;
};

}  // namespace recorder_capture::audio
