#pragma once
// One block of the mix: every input's FIFO, with its live gain and mute, summed into
// interleaved stereo, clamped, and metered per input.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "recorder_capture/audio/input.hpp"
#include "recorder_capture/source_loss.hpp"
#include "recorder_core/levels.hpp"

namespace recorder_capture::audio {

// Counters of one audio capture, all 0 at start.
struct AudioStats {
    std::uint64_t frames_out = 0;      // stereo frames mixed so far
    std::uint64_t underruns = 0;       // per block and input: the FIFO was short
    std::uint64_t trimmed_frames = 0;  // frames cut from the front of overfull FIFOs
    std::uint64_t dropped_blocks = 0;  // blocks refused by a full encoder channel
    // Inputs whose stream stopped during the take, in the order they were found.
    std::vector<SourceLoss> lost;

    // AudioStats { frames_out: 1, underruns: 0, trimmed_frames: 0, dropped_blocks: 0 }
    std::string debug() const;

    friend bool operator==(const AudioStats&, const AudioStats&) = default;
};

// Mixes the `frames` stereo frames from `position` on out of every input's FIFO, in order. A
// dated input (one with a front position) gives what its timeline holds there: frames older
// than the block are dropped (counted as trimmed), a timeline starting inside the block leaves
// silence before it. An undated input gives what is first in its FIFO. An input whose FIFO is
// short counts an underrun and leaves silence at the end of its share; a dated one's late
// samples then follow on from the block's end rather than being cut.
std::vector<float> mix_block(std::span<Input> inputs, std::uint64_t position, std::size_t frames,
                             const recorder_core::AudioControls& controls, recorder_core::AudioLevels& levels,
                             AudioStats& stats);

}  // namespace recorder_capture::audio
