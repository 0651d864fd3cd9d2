#pragma once
// One recording's encoder thread ("encoder") and the two inputs that feed it.
//
// The engine moves `frames` and `audio` into the capture threads and keeps the handle for the
// thread; the thread ends after both inputs have closed (or at its first failure) and reports
// on the event channel given to `spawn`, `EncoderEvent::Finished` last.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "recorder_core/audio_block.hpp"
#include "recorder_core/channel.hpp"
#include "recorder_core/frame.hpp"
#include "recorder_core/owned_thread.hpp"
#include "recorder_core/result.hpp"
#include "recorder_encoder/encoder_config.hpp"
#include "recorder_encoder/encoder_event.hpp"
#include "recorder_encoder/error.hpp"

namespace recorder_encoder {

// Few frames, so that a slow encoder makes the capture drop frames rather than buffer seconds.
inline constexpr std::size_t FRAME_CHANNEL_CAPACITY = 8;
// Except at the start of a take: the frames of its first seconds (from the capture's first frame)
// are all kept, whatever the channel holds, while the thread opens the file and the encoder
// (which can take seconds on a loaded machine), and are encoded once it is ready. A time, so that
// the memory this may hold stays bounded (at most this many seconds of pictures, a buffer shared
// by repeated frames counted once).
inline constexpr std::chrono::seconds FRAME_CHANNEL_KEPT_START{5};
inline constexpr std::size_t AUDIO_CHANNEL_CAPACITY = 256;

class EncoderHandle {
public:
    // The two inputs, and the thread made ready but not started: the inputs go to the capture
    // first, and `start` starts the thread once the capture runs, so that the thread's wait for
    // the first frame (`encoding::FIRST_FRAME_WAIT`) counts from there, however long the capture
    // took to start (a scheduled start, a loaded machine). Dropped unstarted, nothing runs and no
    // file is made.
    static recorder_core::Result<EncoderHandle, EncoderError> prepare(
        EncoderConfig config, recorder_core::channel::Sender<EncoderEvent> events);
    // Starts the thread of a prepared handle (once; nothing when it already runs).
    recorder_core::Result<void, EncoderError> start();
    // `prepare`, then `start`.
    static recorder_core::Result<EncoderHandle, EncoderError> spawn(
        EncoderConfig config, recorder_core::channel::Sender<EncoderEvent> events);

    EncoderHandle() = default;
    EncoderHandle(EncoderHandle&&) noexcept = default;
    EncoderHandle& operator=(EncoderHandle&& other) noexcept;
    // Closes the inputs the handle still holds and waits for the thread: whoever holds the
    // others closes them first.
    ~EncoderHandle();

    // Waits for the thread to end, if the handle still has it.
    void join();

    recorder_core::OwnedThread thread;
    recorder_core::channel::Sender<recorder_core::VideoFrame> frames;
    // Absent when the configuration asks for no audio.
    std::optional<recorder_core::channel::Sender<recorder_core::AudioBlock>> audio;

private:
    void close_and_join();

    struct Prepared;
    std::shared_ptr<Prepared> prepared_;  // what `start` hands to the thread
};

// The candidate encoder names this FFmpeg build has, HEVC list first, in the candidates' order.
std::vector<std::string_view> available_video_encoders();

}  // namespace recorder_encoder
