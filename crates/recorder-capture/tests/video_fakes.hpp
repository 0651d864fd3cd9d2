/*
 * Test doubles for the capture code: a sink that keeps every frame it gets behind a mutex, and a
 * platform whose stream and grabber are steered by plain fields the test sets beforehand.
 * RecordingSink and the test share one Shared block through shared_ptr, so the test can still read
 * the frames after the sink has been moved into a dispatcher. FakePlatform::start_stream counts
 * the call, then throws, returns the set error, or runs on_stream_start on the shared slot and
 * wraps that same slot in a FakeStream. Each FakeStream raises a shared live count when built and
 * lowers it when destroyed, so a test can check that streams are released. open_grabber counts the
 * call and returns whatever open_grabber_fn makes.
 */
#pragma once
// Fakes for the capture thread's tests: sinks that record or refuse, and a platform whose
// stream and grabber do what the test says.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recorder_capture/video.hpp"

namespace video_test {

// Fills w*h*4 bytes with value and sets the row stride to w*4, so the default 4x2 gives 32 bytes
// at 16 per row. Sizes are widened to size_t before multiplying. The format only labels the bytes,
// which are laid out as four per pixel whatever it says.
inline recorder_capture::stream::Picture solid_picture(std::uint8_t value, std::uint32_t w = 4, std::uint32_t h = 2,
                                                       recorder_core::PixelFormat format =
                                                           recorder_core::PixelFormat::Rgba) {
    return recorder_capture::stream::Picture{
        std::make_shared<const std::vector<std::uint8_t>>(static_cast<std::size_t>(w) * h * 4, value),
        static_cast<std::uint64_t>(w) * 4, w, h, format};
}

// Keeps every frame it is given, from any thread.
class RecordingSink final : public recorder_capture::video::VideoSink {
public:
    struct Shared {
        std::mutex mutex;
        std::vector<recorder_core::VideoFrame> frames;
        // Returns a copy taken under the lock, so the caller gets a fixed list while other threads
        // keep pushing.
        std::vector<recorder_core::VideoFrame> snapshot() {
            std::lock_guard lock(mutex);
            return frames;
        }
        std::size_t size() {
            std::lock_guard lock(mutex);
            return frames.size();
        }
        // The push of frame number `stall_at` (from 0) takes `stall`: a capture thread slowed
        // for a moment, as a loaded machine does.
        std::size_t stall_at = SIZE_MAX;
        std::chrono::milliseconds stall{0};
    };

    explicit RecordingSink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    // Always returns true, so this sink never counts as refusing a frame.
    bool push(const recorder_core::VideoFrame& frame) override {
        std::size_t pushed = 0;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->frames.push_back(frame);
            pushed = shared_->frames.size();
        }
        // pushed is the count after this frame, so stall_at = 2 sleeps on the third push; the
        // default SIZE_MAX wraps to 0, which no count after a push can equal. The sleep runs after
        // the lock is released, so snapshot and size do not wait on it.
        if (pushed == shared_->stall_at + 1) std::this_thread::sleep_for(shared_->stall);
        return true;
    }

private:
    std::shared_ptr<Shared> shared_;
};

// A stream whose slot the test fills.
class FakeStream final : public recorder_capture::stream::ScreenStream {
public:
    // Counts itself alive for as long as it exists, which lets a test see whether the capture
    // still holds a stream.
    explicit FakeStream(std::shared_ptr<recorder_capture::stream::FrameSlot> slot, std::shared_ptr<std::atomic<int>> alive)
        : slot_(std::move(slot)), alive_(std::move(alive)) {
        ++*alive_;
    }
    ~FakeStream() override { --*alive_; }
    std::shared_ptr<recorder_capture::stream::FrameSlot> slot() const override { return slot_; }

private:
    std::shared_ptr<recorder_capture::stream::FrameSlot> slot_;
    std::shared_ptr<std::atomic<int>> alive_;
};

class FakeGrabber final : public recorder_capture::video::ScreenshotGrabber {
public:
    explicit FakeGrabber(std::function<recorder_core::Result<recorder_capture::stream::Picture,
                                                             recorder_capture::CaptureError>()> grab)
        : grab_(std::move(grab)) {}
    recorder_core::Result<recorder_capture::stream::Picture, recorder_capture::CaptureError> grab() override {
        return grab_();
    }

private:
    std::function<recorder_core::Result<recorder_capture::stream::Picture, recorder_capture::CaptureError>()> grab_;
};

class FakePlatform final : public recorder_capture::video::CapturePlatform {
public:
    using StreamResult =
        recorder_core::Result<std::unique_ptr<recorder_capture::stream::ScreenStream>, recorder_capture::CaptureError>;
    using GrabberResult = recorder_core::Result<std::unique_ptr<recorder_capture::video::ScreenshotGrabber>,
                                                recorder_capture::CaptureError>;

    std::string name = "fake";
    // The stream's slot; `on_stream_start` may store into it before the capture looks.
    std::shared_ptr<recorder_capture::stream::FrameSlot> slot = std::make_shared<recorder_capture::stream::FrameSlot>();
    std::function<void(recorder_capture::stream::FrameSlot&)> on_stream_start;
    std::optional<recorder_capture::CaptureError> stream_error;
    // By default every open succeeds, with a grabber whose grabs each return solid_picture(1).
    std::function<GrabberResult()> open_grabber_fn = [] {
        return GrabberResult(std::unique_ptr<recorder_capture::video::ScreenshotGrabber>(
            std::make_unique<FakeGrabber>([] { return solid_picture(1); })));
    };
    bool throw_on_start = false;

    // Atomic so the test can read the counts while another thread calls into the platform.
    std::atomic<int> stream_starts{0};
    std::atomic<int> grabber_opens{0};
    std::shared_ptr<std::atomic<int>> streams_alive = std::make_shared<std::atomic<int>>(0);

    std::string grabber_name() const override { return name; }

    StreamResult start_stream(const recorder_core::VideoSource&, std::uint32_t, std::uint32_t, std::uint32_t,
                              std::shared_ptr<recorder_capture::stream::BufferPool>) override {
        ++stream_starts;
        // Checked before stream_error, so when both are set the throw wins.
        if (throw_on_start) throw std::runtime_error("boom");
        if (stream_error) return recorder_core::Err(*stream_error);
        // Runs before the stream is returned, so whatever it stores is already in the slot when
        // the capture first takes from it.
        if (on_stream_start) on_stream_start(*slot);
        return StreamResult(std::unique_ptr<recorder_capture::stream::ScreenStream>(
            std::make_unique<FakeStream>(slot, streams_alive)));
    }

    GrabberResult open_grabber(const recorder_core::VideoSource&) override {
        ++grabber_opens;
        return open_grabber_fn();
    }
};

}  // namespace video_test
