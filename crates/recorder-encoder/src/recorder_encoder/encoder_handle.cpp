/*
 * Runs one recording's encoder thread and gives the capture its two inputs. `prepare` creates the
 * bounded frame and audio channels and keeps their senders on the handle. It parks the receivers,
 * the config and the event sender in a shared `Prepared`. `start` moves that into a new thread
 * running `encoder_thread`, which wraps `encoding::run` and ends with a Finished event. The
 * destructor and move assignment drop the handle's senders before joining, so the thread sees its
 * inputs close before anyone waits for it.
 */
#include "recorder_encoder/encoder_handle.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>

#include "recorder_core/log.hpp"
#include "recorder_core/thread_name.hpp"
#include "recorder_encoder/ffmpeg.hpp"
#include "recorder_encoder/video.hpp"
#include "recorder_encoder/encoding.hpp"

namespace recorder_encoder {

namespace {

constexpr const char* TARGET = "recorder_encoder";

namespace channel = recorder_core::channel;
using recorder_core::AudioBlock;
using recorder_core::Err;
using recorder_core::Result;
using recorder_core::VideoFrame;

void encoder_thread(EncoderConfig config, channel::Sender<EncoderEvent> events, channel::Receiver<VideoFrame> frames,
                    channel::Receiver<AudioBlock> audio) {
    recorder_core::set_current_thread_name("encoder");
    // The deadline is taken on the thread itself, so the first-frame wait counts from `start`, not
    // from `prepare`.
    const auto deadline = channel::Clock::now() + encoding::FIRST_FRAME_WAIT;
    // Every failure, whether returned or thrown, becomes the single result that Finished carries.
    Result<EncoderStats, EncoderError> result = [&]() -> Result<EncoderStats, EncoderError> {
        // Nothing may escape a thread; an exception ends the recording like any failure.
        try {
            return encoding::run(config, events, std::move(frames), std::move(audio), deadline);
        } catch (const std::exception& e) {
            return Err(EncoderError::Thread{e.what()});
        } catch (...) {
            return Err(EncoderError::Thread{"exception inconnue"});
        }
    }();
    if (!result) recorder_core::log::error(TARGET, fmt::format("encodeur : {}", result.error().display()));
    // This is sent after the error log on every path, so Finished is the thread's last message
    // whatever happened.
    events.send(EncoderEvent{EncoderEvent::Finished{std::move(result)}});
}

}  // namespace

std::string EncoderStats::debug() const {
    // Doubled braces are fmt's escape for a literal brace, giving e.g. `EncoderStats {
    // video_encoder: "x", width: 1920, ... }`.
    return fmt::format(
        "EncoderStats {{ video_encoder: {}, width: {}, height: {}, video_frames: {}, video_frames_reused: {}, "
        "audio_samples: {}, bytes_written: {} }}",
        recorder_core::log::debug_quote(video_encoder), width, height, video_frames, video_frames_reused,
        audio_samples, bytes_written);
}

struct EncoderHandle::Prepared {
    EncoderConfig config;
    channel::Sender<EncoderEvent> events;
    channel::Receiver<VideoFrame> frames;
    channel::Receiver<AudioBlock> audio;
};

Result<EncoderHandle, EncoderError> EncoderHandle::prepare(EncoderConfig config, channel::Sender<EncoderEvent> events) {
    ffmpeg::initialise();
    // Both channels are made even without audio, so `Prepared` always has an audio receiver to
    // hand over.
    auto frame_channel = channel::bounded<VideoFrame>(FRAME_CHANNEL_CAPACITY);
    auto audio_channel = channel::bounded<AudioBlock>(AUDIO_CHANNEL_CAPACITY);

    EncoderHandle handle;
    handle.frames = std::move(frame_channel.first);
    if (config.audio) {
        handle.audio = std::move(audio_channel.first);
    } else {
        // The audio sender is dropped at the end of this block, leaving the handle's `audio`
        // empty.
        channel::Sender<AudioBlock> unused = std::move(audio_channel.first);
    }
    handle.prepared_ = std::make_shared<Prepared>(Prepared{std::move(config), std::move(events),
                                                           std::move(frame_channel.second),
                                                           std::move(audio_channel.second)});
    return handle;
}

Result<void, EncoderError> EncoderHandle::start() {
    if (!prepared_) return {};
    // The prepared parts are moved out and released before the thread starts, so a second call
    // finds `prepared_` empty and returns at once.
    Prepared prepared = std::move(*prepared_);
    prepared_.reset();
    // The lambda owns the config, the event sender and both receivers, so they live as long as the
    // thread does.
    auto started = recorder_core::OwnedThread::start("encoder", [p = std::move(prepared)]() mutable {
        encoder_thread(std::move(p.config), std::move(p.events), std::move(p.frames), std::move(p.audio));
    });
    if (!started.ok()) return Err(EncoderError::Thread{started.error().code.message()});
    thread = std::move(started).value();
    return {};
}

Result<EncoderHandle, EncoderError> EncoderHandle::spawn(EncoderConfig config, channel::Sender<EncoderEvent> events) {
    auto prepared = prepare(std::move(config), std::move(events));
    if (!prepared) return prepared;
    if (auto started = prepared->start(); !started) return Err(std::move(started).error());
    return prepared;
}

EncoderHandle& EncoderHandle::operator=(EncoderHandle&& other) noexcept {
    if (this != &other) {
        // Closing and joining the current thread first keeps an overwritten handle from leaving
        // its thread running unjoined.
        close_and_join();
        thread = std::move(other.thread);
        frames = std::move(other.frames);
        audio = std::move(other.audio);
        prepared_ = std::move(other.prepared_);
    }
    return *this;
}

EncoderHandle::~EncoderHandle() { close_and_join(); }

void EncoderHandle::close_and_join() {
    if (!thread.running()) return;
    // The thread ends once both inputs are closed (or at its first-frame deadline).
    frames = {};
    audio.reset();
    join();
}

void EncoderHandle::join() { thread.join(); }

std::vector<std::string_view> available_video_encoders() {
    ffmpeg::initialise();
    std::vector<std::string_view> names;
    // The views point at the candidate tables' own strings, and nothing is copied.
    for (const char* name : video::HEVC_CANDIDATES) {
        if (avcodec_find_encoder_by_name(name)) names.emplace_back(name);
    }
    for (const char* name : video::H264_CANDIDATES) {
        if (avcodec_find_encoder_by_name(name)) names.emplace_back(name);
    }
    return names;
}

}  // namespace recorder_encoder
