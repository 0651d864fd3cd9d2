#pragma once
// One block of mixed audio on its way from capture to the encoder.

#include <cstdint>
#include <vector>

namespace recorder_core::audio_block {

struct AudioBlock {
    std::vector<float> samples;    // interleaved stereo, left first
    std::uint64_t position = 0;    // frame index of the first frame since the start instant
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 2;
};

}  // namespace recorder_core::audio_block

namespace recorder_core {
using audio_block::AudioBlock;
}  // namespace recorder_core
