/*
 * Wraps one soxr converter that turns interleaved stereo float frames at the input rate into 48
 * kHz frames. `create` checks the rate and builds the converter once, with high quality, a custom
 * passband end and a single worker thread. `process` then feeds each chunk and appends whatever
 * the filter releases, and `delay_frames` reports what the filter still holds.
 */
#include "recorder_capture/audio/resampler.hpp"

#include <soxr.h>

#include <cmath>

namespace recorder_capture::audio {

void Resampler::Deleter::operator()(soxr* s) const { soxr_delete(s); }

recorder_core::Result<Resampler, std::string> Resampler::create(std::uint32_t input_rate) {
    // A zero rate is refused before soxr sees it and before the ratio division below.
    if (input_rate == 0) return recorder_core::Err(std::string("fréquence d'entrée nulle"));
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    quality.passband_end = PASSBAND_END;
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t s = soxr_create(input_rate, OUTPUT_RATE, CHANNELS, &error, &io, &quality, &runtime);
    if (error) {
        // soxr may hand back a handle together with an error; it is released here because no
        // Resampler takes ownership of it.
        if (s) soxr_delete(s);
        return recorder_core::Err(std::string(error));
    }
    // Output frames per input frame; at 44100 Hz this is 48000 / 44100 ≈ 1.0884.
    return Resampler(s, static_cast<double>(OUTPUT_RATE) / input_rate);
}

double Resampler::delay_frames() const { return soxr_delay(soxr_.get()); }

recorder_core::Result<void, std::string> Resampler::process(const float* input, std::size_t frames,
                                                            std::vector<float>& out) {
    std::size_t consumed = 0;
    for (;;) {
        // Room for the chunk's share plus what the filter may still hold back.
        const std::size_t room = static_cast<std::size_t>(std::ceil((frames - consumed) * ratio_)) + 64;
        const std::size_t start = out.size();
        // At 44100 Hz with 480 frames left, room is ceil(522.4) + 64 = 587 frames, so `out` grows
        // by 1174 floats.
        out.resize(start + room * CHANNELS);
        std::size_t in_done = 0;
        std::size_t out_done = 0;
        const soxr_error_t error = soxr_process(soxr_.get(), input + consumed * CHANNELS, frames - consumed,
                                                &in_done, out.data() + start, room, &out_done);
        // Trims `out` back to what soxr actually wrote, also on error, so the caller never sees
        // unwritten samples.
        out.resize(start + out_done * CHANNELS);
        if (error) return recorder_core::Err(std::string(error));
        consumed += in_done;
        // A full output buffer may mean soxr has more to give, so the loop goes round again with
        // no input left and a room of 64. It stops only once a call leaves space unused.
        if (consumed >= frames && out_done < room) return {};
    }
}

}  // namespace recorder_capture::audio
