#pragma once
// The audio capture thread ("capture-audio"): opens the microphone and the system sound, waits
// for the common start instant, then every 10 ms mixes both, 80 ms behind real time, into
// 48 kHz stereo blocks counted in frames from that instant; meters each input into
// `AudioLevels` and offers the blocks to the encoder without ever blocking.
//
// Thread-safety: the handle is used by one thread (the engine); the capture thread reaches the
// engine only through the shared controls, levels, start channel and stop flag.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "recorder_capture/audio/mixer.hpp"
#include "recorder_capture/error.hpp"
#include "recorder_core/audio_block.hpp"
#include "recorder_core/channel.hpp"
#include "recorder_core/levels.hpp"
#include "recorder_core/owned_thread.hpp"
#include "recorder_core/result.hpp"
#include "recorder_core/source.hpp"

namespace recorder_capture::audio {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::uint32_t OUTPUT_RATE = 48000;
inline constexpr std::chrono::milliseconds MIX_INTERVAL{10};
// How far behind real time blocks are mixed, so that every input has delivered its share.
inline constexpr std::chrono::milliseconds MIX_DELAY{80};
// How much further the mix waits for an input whose samples are late (a busy machine delays the
// sound server's thread), rather than mixing silence in their place.
inline constexpr std::chrono::milliseconds MIX_WAIT{400};
// While nothing records and nobody looks at the levels (a preview-only capture behind a window
// in the background), the mix runs this often and the inputs rest (larger fragments): the levels
// are all such a capture makes, and no meter shows them.
inline constexpr std::chrono::milliseconds RESTING_MIX_INTERVAL{100};

// The wait between two mixes.
std::chrono::milliseconds mix_interval(bool recording, bool levels_watched);

struct AudioCaptureConfig {
    std::optional<recorder_core::AudioDeviceId> microphone;
    std::optional<recorder_core::AudioDeviceId> system;
    std::shared_ptr<const recorder_core::AudioControls> controls;
    std::shared_ptr<recorder_core::AudioLevels> levels;
    // The encoder's audio input; absent for a preview-only capture.
    std::optional<recorder_core::channel::Sender<recorder_core::AudioBlock>> encoder;
    // The start of the take that reaches the encoder whatever its input already holds (it reads
    // nothing while it opens, seconds on a loaded machine); past it, a full input loses whole
    // blocks. Counted in the take's time from its start instant.
    std::chrono::nanoseconds encoder_kept_start{0};
    // How much later than its capture a sound is placed, to meet the picture of the same
    // instant (the video's own delay, `stream::picture_delay`).
    std::chrono::nanoseconds picture_delay{0};
    // Whether anyone looks at the levels now; asked on the capture thread before each mix.
    // Empty: always.
    std::function<bool()> levels_watched{};
    // Called once on the capture thread as soon as every input is live (`Input::live`): from
    // then on a take's sound is whole from its first instant, whatever the players buffer (a
    // sink renders up to seconds ahead of its playing, and a stream that connects hears nothing
    // of what was rendered before: its first sound comes after that).
    std::function<void()> on_live{};
    // Inputs a capture that stopped handed over, still running (`AudioCapture::hand_over`). One
    // of the same kind on the same device is used as it is, with what it holds: its stream runs
    // on without a gap, and the sink it listens to keeps the short fragments it asked for (a
    // sink left without them renders up to seconds ahead, which a new stream never receives).
    // The others are closed.
    std::vector<Input> open_inputs{};
};

class AudioCapture {
public:
    // Starts the thread and blocks until it has opened its inputs (its result) or failed.
    static recorder_core::Result<AudioCapture, CaptureError> spawn(AudioCaptureConfig config);

    AudioCapture(AudioCapture&&) noexcept = default;
    AudioCapture& operator=(AudioCapture&& other) noexcept;
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;
    // Stops the thread as `stop` does, discarding its result.
    ~AudioCapture();

    // Hands the thread its start instant: frames are counted from it. Only the first is used.
    void start(Instant instant);

    // Sets the stop flag, joins the thread, then drops the start channel. The thread's result:
    // its statistics or the error that ended it. Once stopped, later calls give ThreadDied.
    recorder_core::Result<AudioStats, CaptureError> stop();

    // Stops the thread as `stop` does, discarding its result, but keeps its inputs open and
    // returns them, for the next capture (`AudioCaptureConfig::open_inputs`).
    std::vector<Input> hand_over();

    struct Finished {
        recorder_core::Result<AudioStats, CaptureError> outcome;
        std::vector<Input> inputs;  // those still running, when kept
    };
    // Stops the thread as `stop` does, once it has mixed the take up to `end` (counted from the
    // start instant, e.g. the end of the take's last picture) so that the sound lasts as long as
    // the picture: at most MIX_DELAY + MIX_WAIT after that instant, an input still short being
    // silence there. With `keep_inputs`, the inputs whose stream still runs are returned, open.
    Finished finish(std::optional<std::chrono::nanoseconds> end, bool keep_inputs);

    // What the thread shares with its handle: where it stops, and where it leaves its inputs
    // when it ends, if asked to.
    struct Kept {
        std::atomic<bool> wanted{false};
        std::vector<Input> inputs;
        // The take's end in ns from the start instant, set before the stop flag; -1: none.
        std::atomic<std::int64_t> end_ns{-1};
    };

private:
    using Outcome = recorder_core::Result<AudioStats, CaptureError>;
    AudioCapture(recorder_core::channel::Sender<Instant> start, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<Kept> kept, recorder_core::OwnedThread thread, std::future<Outcome> outcome);

    recorder_core::channel::Sender<Instant> start_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<Kept> kept_;
    recorder_core::OwnedThread thread_;
    std::future<Outcome> outcome_;
};

}  // namespace recorder_capture::audio
