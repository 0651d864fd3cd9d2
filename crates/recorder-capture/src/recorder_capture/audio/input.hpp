#pragma once
// One open capture input: the device stream, whose callback converts every delivered buffer to
// f32 and hands it over through a bounded data channel, and the capture thread's side, which
// turns those buffers into 48 kHz stereo in the input's FIFO. Buffers travel back to the
// callback through a pool channel so that the callback does not allocate while buffers are free.
//
// Thread-safety: `SampleFeed` runs on the device layer's thread; `Input` belongs to the audio
// capture thread. They share nothing but the two channels.

#include <array>
#include <chrono>
#include <span>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recorder_capture/audio/device.hpp"
#include "recorder_capture/audio/resampler.hpp"
#include "recorder_capture/audio/sample_fifo.hpp"
#include "recorder_capture/error.hpp"
#include "recorder_core/channel.hpp"
#include "recorder_core/levels.hpp"
#include "recorder_core/result.hpp"

namespace recorder_capture::audio {

using Instant = std::chrono::steady_clock::time_point;

// One delivered buffer, converted to f32, with the instant of its first sample when the device
// layer tells it.
struct SampleBuffer {
    std::vector<float> samples;
    std::optional<Instant> captured;

    SampleBuffer() = default;
    SampleBuffer(std::vector<float> s, std::optional<Instant> at = std::nullopt)  // NOLINT: a plain block
        : samples(std::move(s)), captured(at) {}
};

inline constexpr std::size_t DATA_CHANNEL_CAPACITY = 200;
inline constexpr std::size_t POOL_CAPACITY = 32;
inline constexpr std::size_t POOL_BUFFER_SAMPLES = 8192;
inline constexpr std::size_t FIFO_INITIAL_SAMPLES = 48000;
// A FIFO longer than this after a drain loses its oldest frames.
inline constexpr std::size_t FIFO_MAX_FRAMES = 12000;
// A dated input's FIFO holds what is due later (a sink rendering ahead, a mix waiting for a late
// input) and its drift is worked off by its dates: four seconds, far beyond either.
inline constexpr std::size_t FIFO_MAX_DATED_FRAMES = 48000 * 4;
// A dated input's samples go into its FIFO back to back: the server's timing jitters by tens of
// milliseconds under load, and following it fragment by fragment would cut and pad the sound.
// Only the median of the last DRIFT_WINDOW fragments' offsets from where their instant puts
// them is acted on. Beyond RESYNC_FRAMES it is a real break (a stalled server, lost data):
// silence fills a gap, an overlap is cut, at once.
inline constexpr std::size_t DRIFT_WINDOW = 16;
inline constexpr std::int64_t RESYNC_FRAMES = 48000 * 250 / 1000;
// Between these, one frame in CORRECTION_STRIDE is repeated or left out until the offset is
// back under DRIFT_SETTLED_FRAMES: 0.2 %, no audible pitch change. The first full window
// places the input at once when it is off by more than DRIFT_START_FRAMES.
inline constexpr std::int64_t DRIFT_START_FRAMES = 48000 * 20 / 1000;
// Up to this position in a take, any full window off by more than DRIFT_START_FRAMES places the
// input at once too.
inline constexpr std::int64_t SETTLING_FRAMES = 48000 * 5;
inline constexpr std::int64_t DRIFT_SETTLED_FRAMES = 48000 * 5 / 1000;
// An input that ran dry is worth a WARN only when it had fed the mix this long since it last
// joined the timeline: a stream that is still settling (a sink that rendered far ahead before
// the capture asked it for short fragments) comes in bursts at first, and is no interruption.
inline constexpr std::int64_t STEADY_FRAMES = 48000;
inline constexpr std::size_t CORRECTION_STRIDE = 500;

// How the device's channels become stereo: the microphone is folded to mono on both sides, the
// system sound keeps its first two channels.
enum class InputMode : std::uint8_t { Mono, Stereo };
std::string_view debug_name(InputMode mode);

// Converts `count` samples of a supported format to f32: integers are scaled to [-1, 1).
void convert_samples(device::SampleFormat format, const void* data, std::size_t count, float* out);

// The device layer's end of an input: runs on the layer's thread, never blocks.
class SampleFeed {
public:
    SampleFeed(device::SampleFormat format, recorder_core::channel::Receiver<SampleBuffer> pool,
               recorder_core::channel::Sender<SampleBuffer> data)
        : format_(format), pool_(std::move(pool)), data_(std::move(data)) {}

    // One delivered buffer of interleaved samples. When the data channel is full or closed the
    // samples are lost.
    void deliver(const void* data, std::size_t bytes, std::optional<Instant> captured = std::nullopt);

private:
    device::SampleFormat format_;
    recorder_core::channel::Receiver<SampleBuffer> pool_;
    recorder_core::channel::Sender<SampleBuffer> data_;
};

// Which channels of a multichannel microphone carry sound, from smoothed energies.
struct ChannelAnalysis {
    static constexpr float SMOOTHING = 0.95f;
    static constexpr float ACTIVE_RATIO = 0.001f;

    explicit ChannelAnalysis(std::uint16_t channels) : energy(channels, 0.0f), active(channels, 1) {}

    std::vector<float> energy;
    std::vector<std::uint8_t> active;
};

// Appends one buffer of `channels`-channel interleaved samples to `out` as interleaved stereo.
// `analysis` is used in Mono mode with more than one channel.
void append_stereo(InputMode mode, std::uint16_t channels, ChannelAnalysis* analysis, std::span<const float> in,
                   std::vector<float>& out);

// Both channels of one input, with the pool already filled.
struct InputChannels {
    // The callback's ends.
    recorder_core::channel::Sender<SampleBuffer> data_tx;
    recorder_core::channel::Receiver<SampleBuffer> pool_rx;
    // The capture thread's ends.
    recorder_core::channel::Receiver<SampleBuffer> data_rx;
    recorder_core::channel::Sender<SampleBuffer> pool_tx;

    static InputChannels create();
};

// The first error a running stream reported, set on the device layer's thread.
class StreamFailure {
public:
    void set(const std::string& error) {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = error;
    }
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> error_;
};

class Input {
public:
    // An input on the capture thread's channel ends, with a resampler when `rate` is not
    // 48 000 and a channel analysis for a multichannel microphone. Fails only when the
    // resampler cannot be built.
    static recorder_core::Result<Input, CaptureError> create(recorder_core::AudioInputKind kind, std::string device,
                                                             std::uint32_t rate, std::uint16_t channels,
                                                             recorder_core::channel::Receiver<SampleBuffer> data,
                                                             recorder_core::channel::Sender<SampleBuffer> pool);

    Input(recorder_core::AudioInputKind kind, std::string device, std::uint32_t rate, std::uint16_t channels,
          recorder_core::channel::Receiver<SampleBuffer> data, recorder_core::channel::Sender<SampleBuffer> pool);

    recorder_core::AudioInputKind kind() const { return kind_; }
    InputMode mode() const { return mode_; }
    const std::string& device() const { return device_; }
    std::uint32_t rate() const { return rate_; }
    std::uint16_t channels() const { return channels_; }
    const std::optional<Resampler>& resampler() const { return resampler_; }
    const std::optional<ChannelAnalysis>& channel_analysis() const { return analysis_; }

    void set_stream(std::unique_ptr<device::InputStream> stream) { stream_ = std::move(stream); }
    // Where the running stream's error callback leaves its first error (the device or the sound
    // server gone); read on the capture thread.
    void set_failure(std::shared_ptr<StreamFailure> failure) { failure_ = std::move(failure); }
    // Whether its sound reaches the capture from `from` on: its stream delivered, its first dated
    // sample captured at or before `from` (a take starting then has sound from its first
    // instant), or nothing plays into it (a suspended device, an idle output): nothing will come
    // before something does.
    bool live(Instant from) const {
        return (delivered_ && (!first_sound_ || *first_sound_ <= from)) ||
               (stream_ && (stream_->suspended() || stream_->idle()));
    }
    // The running stream's first error, if it reported one.
    std::optional<std::string> stream_error() const { return failure_ ? failure_->get() : std::nullopt; }
    // See `device::InputStream::set_resting`; only a change reaches the stream.
    void set_resting(bool resting) {
        if (resting == resting_) return;
        resting_ = resting;
        if (stream_) stream_->set_resting(resting);
    }

    // From now on, dated buffers are placed on the timeline counted in 48 kHz frames from
    // `start`: the FIFO's front then has a position (`front`), and the mixer takes from it what
    // belongs to each block rather than whatever is first. An input already dated keeps what it
    // holds, moved onto the new timeline; what falls before `start` is dropped. An undated one
    // drops all it holds.
    void set_start(Instant start);
    std::optional<std::int64_t> front() const { return front_; }
    // The mixer took or skipped `frames` from the front.
    void advance_front(std::size_t frames) {
        if (front_) *front_ += static_cast<std::int64_t>(frames);
    }
    // The mixer ran out of this input's samples before `position` (it waited for them as long
    // as it could): the next dated buffer places the timeline anew, at its own instant.
    void hold_front(std::int64_t position) {
        if (front_ && fifo_.size() == 0 && *front_ < position) {
            if (!held_) dry_from_ = *front_;
            front_ = position;
            held_ = true;
        }
    }
    // Frames the FIFO holds from `position` on (a dated timeline starting later counts its
    // silence as ready).
    std::size_t ready_from(std::uint64_t position) const;
    // The median offset of the last DRIFT_WINDOW dated fragments, in frames: positive when
    // the samples land earlier than their instant says, negative when later.
    std::optional<std::int64_t> drift() const;

    // Moves every waiting buffer into the FIFO as 48 kHz stereo, then cuts the FIFO to
    // FIFO_MAX_FRAMES. `mixed`: the position up to which blocks are already mixed; a dated
    // buffer is never placed before it. Returns the frames cut, or the resampler's error.
    recorder_core::Result<std::uint64_t, std::string> drain(std::uint64_t mixed = 0);
    // Throws away every waiting buffer.
    void discard_pending();

    SampleFifo& fifo() { return fifo_; }
    std::size_t buffered_frames() const { return fifo_.size() / 2; }

private:
    void recycle(SampleBuffer&& buffer);
    // Dates the next buffer, captured at `captured`: the first one places the timeline, later
    // ones feed the drift; a real break moves the timeline at once.
    void place(Instant captured, std::int64_t mixed);
    // Pushes 48 kHz stereo frames, repeating or leaving out one per CORRECTION_STRIDE while a
    // correction is running.
    void push_frames(std::span<const float> stereo);
    static constexpr std::int64_t OUTPUT_FRAMES_PER_S = 48000;

    recorder_core::AudioInputKind kind_;
    InputMode mode_;
    std::string device_;
    std::uint32_t rate_;
    std::uint16_t channels_;
    recorder_core::channel::Receiver<SampleBuffer> data_;
    recorder_core::channel::Sender<SampleBuffer> pool_;
    std::vector<float> staging_;  // stereo at the device rate, waiting for a whole resampler chunk
    std::optional<Resampler> resampler_;
    std::vector<float> resampled_;
    SampleFifo fifo_;
    std::optional<ChannelAnalysis> analysis_;
    std::optional<Instant> start_;
    std::optional<std::int64_t> front_;  // position of the FIFO's first frame, once dated
    std::array<std::int64_t, DRIFT_WINDOW> offsets_{};
    std::size_t offset_count_ = 0;
    std::size_t offset_next_ = 0;
    bool settled_ = false;
    bool held_ = false;  // the mix ran out of samples: the next dated buffer places the timeline anew
    std::int64_t dry_from_ = 0;  // where the mix ran out of them
    std::int64_t joined_at_ = 0;  // where the samples last joined the timeline (placed, or back from a dry spell)
    int correction_ = 0;  // +1 repeats frames, -1 leaves them out
    std::size_t since_correction_ = 0;
    bool resting_ = false;
    bool delivered_ = false;  // a buffer came from the stream
    std::optional<Instant> first_sound_;  // when the first dated sample was captured
    std::shared_ptr<StreamFailure> failure_;
    // Last, so that it stops first.
    std::unique_ptr<device::InputStream> stream_;
};

// Opens `id_text` on `host`: the microphone with loopback false, the system sound with loopback
// true (an output is then captured through what it plays).
recorder_core::Result<Input, CaptureError> open_input(device::Host& host, const std::string& id_text, bool loopback,
                                                      recorder_core::AudioInputKind kind);
recorder_core::Result<Input, CaptureError> open_input(const std::string& id_text, bool loopback,
                                                      recorder_core::AudioInputKind kind);

}  // namespace recorder_capture::audio
