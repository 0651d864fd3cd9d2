#pragma once
// The engine thread ("engine"): the one place that drives the recording pipeline. It owns the
// running capture, the running recording and the last applied configuration, takes commands on
// one channel and answers with events on another.
//
// Thread-safety: `EngineHandle` belongs to one owner thread (the window or a headless runner).
// The engine state lives on the engine thread only; the preview slot, the levels and the
// controls are the shared records described in their headers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "recorder_capture/audio/capture.hpp"
#include "recorder_capture/source_loss.hpp"
#include "recorder_capture/video.hpp"
#include "recorder_core/channel.hpp"
#include "recorder_core/config.hpp"
#include "recorder_core/levels.hpp"
#include "recorder_core/owned_thread.hpp"
#include "recorder_core/result.hpp"
#include "recorder_core/source.hpp"
#include "recorder_core/variant_of.hpp"
#include "recorder_encoder/encoder_handle.hpp"
#include "recorder_engine/error.hpp"
#include "recorder_engine/preview.hpp"

namespace recorder_engine::runtime {

using Instant = std::chrono::steady_clock::time_point;
using WallClock = std::chrono::system_clock::time_point;
using preview::RepaintCallback;

struct EngineCommandCases {
    struct ListSources {};
    struct Configure {
        recorder_core::RecordingConfig config;
    };
    struct SetGain {
        float gain;
        recorder_core::AudioInputKind source;
    };
    struct SetMuted {
        recorder_core::AudioInputKind source;
        bool muted;
    };
    struct Start {};
    struct StartAt {
        Instant instant;
    };
    struct Stop {};
    struct Shutdown {};

    using Variant = std::variant<ListSources, Configure, SetGain, SetMuted, Start, StartAt, Stop, Shutdown>;
};

struct EngineCommand : recorder_core::VariantOf<EngineCommandCases> {
    using VariantOf::VariantOf;
};

struct EngineEventCases {
    struct StateChanged {
        EngineState state;
    };
    struct Sources {
        recorder_core::SourceList sources;
    };
    struct Configured {
        std::vector<std::string_view> encoders;
    };
    struct RecordingStarted {
        std::filesystem::path path;
        Instant started_at;
        WallClock wall_clock;
    };
    struct EncoderStarted {
        std::string encoder;
        std::uint32_t width;
        std::uint32_t height;
    };
    struct Progress {
        std::uint64_t video_frames;
        std::chrono::nanoseconds duration;
    };
    struct RecordingFinished {
        std::filesystem::path path;
        std::string encoder;
        std::chrono::nanoseconds duration;
        std::uint64_t video_frames;
        std::uint64_t bytes_written;
        std::uint32_t width;
        std::uint32_t height;
        // Sources that stopped during the take, which the file lacks from then on.
        std::vector<recorder_capture::SourceLoss> lost;
    };
    struct Error {
        std::string text;
    };
    // After Configured: the configuration's sound inputs are live (each delivered its first
    // sound, or its device is suspended, or there is none), so that a take starting now has its
    // sound whole from its first picture. Not sent when the sound could not open.
    struct SoundLive {};

    using Variant = std::variant<StateChanged, Sources, Configured, RecordingStarted, EncoderStarted, Progress,
                                 RecordingFinished, Error, SoundLive>;
};

struct EngineEvent : recorder_core::VariantOf<EngineEventCases> {
    using VariantOf::VariantOf;
};

using CommandSender = recorder_core::channel::Sender<EngineCommand>;

// A live gain limited to 0.0..=4.0; NaN passes unchanged.
float clamp_gain(float gain);

class EngineHandle {
public:
    // Starts the "engine" thread and queues ListSources, so the first answer is the source list.
    static recorder_core::Result<EngineHandle, recorder_core::ThreadStartError> spawn(RepaintCallback repaint);
    // The same without a window (the headless modes): no preview is fed nor repaint asked, so
    // that a take's pictures may come converted for the encoder and the capture rests between
    // takes.
    static recorder_core::Result<EngineHandle, recorder_core::ThreadStartError> spawn_windowless();
    // A handle on the caller's channels and no thread: the window's tests play the engine.
    static EngineHandle on_channels(CommandSender commands, recorder_core::channel::Receiver<EngineEvent> events);

    EngineHandle(EngineHandle&&) noexcept = default;
    EngineHandle& operator=(EngineHandle&&) = delete;
    // Sends Shutdown (which finalises a running recording) and waits for the thread.
    ~EngineHandle();

    // Queues a command; dropped silently when the engine thread is gone.
    void send(EngineCommand command);

    CommandSender commands;
    recorder_core::channel::Receiver<EngineEvent> events;
    std::shared_ptr<preview::PreviewSlot> preview;
    std::shared_ptr<recorder_core::AudioLevels> levels;
    recorder_core::OwnedThread thread;

private:
    EngineHandle() = default;
    // `preview_fed`: whether the captures feed `preview` (a window shows it).
    static recorder_core::Result<EngineHandle, recorder_core::ThreadStartError> spawn_engine(RepaintCallback repaint,
                                                                                           bool preview_fed);
};

}  // namespace recorder_engine::runtime

namespace recorder_engine {
using runtime::EngineCommand;
using runtime::EngineEvent;
using runtime::EngineHandle;
}  // namespace recorder_engine
