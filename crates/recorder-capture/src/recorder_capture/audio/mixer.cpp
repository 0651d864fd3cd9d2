/*
 * Builds one block of the mix by walking the inputs in order and summing each one's share into a
 * zeroed stereo buffer. A dated input first loses the FIFO frames that fall before the block, and
 * its share starts late when its timeline begins inside the block. Every input is scaled by its
 * gain, or by zero when muted, and metered on what it gave. Its front then moves past what was
 * taken, and it is held at the block's end when it ran short.
 */
#include "recorder_capture/audio/mixer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace recorder_capture::audio {

std::string AudioStats::debug() const {
    return fmt::format("AudioStats {{ frames_out: {}, underruns: {}, trimmed_frames: {}, dropped_blocks: {} }}",
                       frames_out, underruns, trimmed_frames, dropped_blocks);
}

std::vector<float> mix_block(std::span<Input> inputs, std::uint64_t position, std::size_t frames,
                             const recorder_core::AudioControls& controls, recorder_core::AudioLevels& levels,
                             AudioStats& stats) {
    std::vector<float> mix(frames * 2, 0.0f);
    const auto block_start = static_cast<std::int64_t>(position);
    for (Input& input : inputs) {
        SampleFifo& fifo = input.fifo();
        std::size_t skip = 0;
        if (const auto front = input.front()) {
            if (*front < block_start) {
                // Capped by what the FIFO holds: a front at 900 for a block at 1000 with 40 frames
                // queued drops all 40 and leaves the front at 940.
                const std::size_t stale =
                    std::min<std::size_t>(static_cast<std::size_t>(block_start - *front), fifo.size() / 2);
                fifo.drop_front(stale * 2);
                input.advance_front(stale);
                stats.trimmed_frames += stale;
            }
            // Read again after the trim. A front at 1010 for a block at 1000 gives a skip of 10,
            // so this input starts 10 frames in; the skip is at most `frames`.
            if (*input.front() > block_start) {
                skip = std::min<std::size_t>(static_cast<std::size_t>(*input.front() - block_start), frames);
            }
        }
        const std::size_t wanted = (frames - skip) * 2;
        // A skip counts as an underrun too, since the block opens silent for this input.
        if (fifo.size() < wanted || skip > 0) ++stats.underruns;
        const float gain = controls.muted(input.kind()) ? 0.0f : controls.gain(input.kind());
        float peak = 0.0f;
        double sum_squares = 0.0;
        const std::size_t taken =
            fifo.take_front(wanted, [&](std::span<const float> part, std::size_t offset) {
                // `offset` places each part after the samples already taken, so parts land back to
                // back.
                float* out = mix.data() + skip * 2 + offset;
                for (std::size_t i = 0; i < part.size(); ++i) {
                    const float v = part[i] * gain;
                    out[i] += v;
                    peak = std::max(peak, std::fabs(v));
                    sum_squares += static_cast<double>(v) * v;
                }
            });
        input.advance_front(taken / 2);
        input.hold_front(block_start + static_cast<std::int64_t>(frames));
        if (taken > 0) {
            // The RMS is taken over the samples given, not the whole block, and is skipped when
            // nothing came, which also avoids dividing by zero.
            levels.store_tick(input.kind(), peak, static_cast<float>(std::sqrt(sum_squares / taken)));
        }
    }
    // The clamp comes after all inputs are summed, because two loud inputs can together go past
    // full scale.
    for (float& s : mix) s = std::clamp(s, -1.0f, 1.0f);
    return mix;
}

}  // namespace recorder_capture::audio
