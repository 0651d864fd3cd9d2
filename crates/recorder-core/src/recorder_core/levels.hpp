#pragma once
// Per-input gain, mute and meter values shared between threads. Each value is its own relaxed
// atomic with exactly one writer: the engine thread for AudioControls, the audio capture thread
// for AudioLevels. A reader may see one input's two values from different moments.

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <string_view>

namespace recorder_core::levels {

enum class AudioInputKind : std::uint8_t { Microphone = 0, System = 1 };

inline constexpr std::size_t AUDIO_INPUT_COUNT = 2;

inline std::string_view debug_name(AudioInputKind kind) {
    return kind == AudioInputKind::Microphone ? "Microphone" : "System";
}

// An f32 stored as its bit pattern.
class AtomicF32 {
public:
    explicit AtomicF32(float v = 0.0f) : bits_(std::bit_cast<std::uint32_t>(v)) {}
    float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }
    void store(float v) { bits_.store(std::bit_cast<std::uint32_t>(v), std::memory_order_relaxed); }

private:
    std::atomic<std::uint32_t> bits_;
};

class AudioControls {
public:
    AudioControls() {
        for (auto& c : inputs_) c.gain.store(1.0f);
    }

    float gain(AudioInputKind kind) const { return at(kind).gain.load(); }
    bool muted(AudioInputKind kind) const { return at(kind).muted.load(std::memory_order_relaxed); }
    void set_gain(AudioInputKind kind, float gain) { at(kind).gain.store(gain); }
    void set_muted(AudioInputKind kind, bool muted) { at(kind).muted.store(muted, std::memory_order_relaxed); }

private:
    struct Input {
        AtomicF32 gain{1.0f};
        std::atomic<bool> muted{false};
    };
    Input& at(AudioInputKind k) { return inputs_[static_cast<std::size_t>(k)]; }
    const Input& at(AudioInputKind k) const { return inputs_[static_cast<std::size_t>(k)]; }

    std::array<Input, AUDIO_INPUT_COUNT> inputs_;
};

class AudioLevels {
public:
    static constexpr float PEAK_DECAY = 0.92f;

    float peak(AudioInputKind kind) const { return at(kind).peak.load(); }
    float rms(AudioInputKind kind) const { return at(kind).rms.load(); }

    // Stores one tick's measure of n > 0 samples: the RMS, and the larger of the tick's
    // largest magnitude and the previous peak decayed.
    void store_tick(AudioInputKind kind, float tick_peak, float tick_rms) {
        auto& in = at(kind);
        const float decayed = in.peak.load() * PEAK_DECAY;
        in.peak.store(tick_peak > decayed ? tick_peak : decayed);
        in.rms.store(tick_rms);
    }

    void reset() {
        for (auto& in : inputs_) {
            in.peak.store(0.0f);
            in.rms.store(0.0f);
        }
    }

private:
    struct Input {
        AtomicF32 peak;
        AtomicF32 rms;
    };
    Input& at(AudioInputKind k) { return inputs_[static_cast<std::size_t>(k)]; }
    const Input& at(AudioInputKind k) const { return inputs_[static_cast<std::size_t>(k)]; }

    std::array<Input, AUDIO_INPUT_COUNT> inputs_;
};

}  // namespace recorder_core::levels

namespace recorder_core {
using levels::AudioControls;
using levels::AudioInputKind;
using levels::AudioLevels;
}  // namespace recorder_core
