#pragma once
// The video capture thread: turns one display or window into a steady stream of frames at the
// configured rate, counted from a common start instant, and hands each frame to its sinks.
// It prefers the change-driven stream and falls back by itself to the single-picture grabber.
//
// Thread-safety: `VideoCapture` is owned by the engine thread; the capture thread owns the
// sinks, the pacer and the frame source. The stop flag is the only state they share.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recorder_capture/error.hpp"
#include "recorder_capture/source_loss.hpp"
#include "recorder_capture/stream.hpp"
#include "recorder_capture/video_sink.hpp"
#include "recorder_core/channel.hpp"
#include "recorder_core/frame.hpp"
#include "recorder_core/owned_thread.hpp"
#include "recorder_core/result.hpp"
#include "recorder_core/source.hpp"

namespace recorder_capture::video {

using Instant = std::chrono::steady_clock::time_point;
using Sinks = std::vector<std::unique_ptr<VideoSink>>;

struct VideoCaptureConfig {
    recorder_core::VideoSource source;
    Instant start;  // ticks and timestamps are counted from here
    std::uint32_t fps = 30;
    std::uint32_t max_width = 1920;  // the stream scales down to fit, never up
    std::uint32_t max_height = 1080;
    // The stream's pixel buffers; kept by the caller so that successive captures share them.
    // None: the capture makes its own.
    std::shared_ptr<stream::BufferPool> pool = nullptr;
};

struct VideoStats {
    std::uint64_t captured = 0;    // new pictures pushed
    std::uint64_t duplicated = 0;  // pushes repeating an earlier picture
    std::uint64_t dropped = 0;     // pushes a sink refused, per sink and frame
    std::uint64_t failures = 0;    // failed grabs
    // Pushes repeating the last picture at a tick whose new picture was not ready: the screen
    // had changed, the capture was late (a still screen's repeats are `duplicated`).
    std::uint64_t late = 0;
    // Ticks the capture thread did not run at (a stall, a late wake-up), each filled with a copy
    // of the last picture (counted in `duplicated` or `late` as well) once it goes out.
    std::uint64_t missed = 0;

    // "VideoStats { captured: 1, duplicated: 0, dropped: 0, failures: 0, late: 0, missed: 0 }"
    std::string debug() const;
    friend bool operator==(const VideoStats&, const VideoStats&) = default;
};

// The encoder's frame input: offers a copy sharing the pixels without waiting. Destroying it
// closes the encoder's side once no other sender is left.
//
// A full channel refuses a frame, except during the first `kept_start` of the capture (counted in
// frame timestamps from the first frame it is given): the start of a take passes whatever the
// queue holds (the channel grows), so that nothing of it is lost while the encoder opens, however
// long that takes on a loaded machine. The bound is a time, not a count, because the start-up's
// burst (the ticks filled before the first picture, the frames that arrive while the encoder
// opens) grows with the load.
class FrameChannelSink final : public VideoSink {
public:
    explicit FrameChannelSink(recorder_core::channel::Sender<recorder_core::VideoFrame> sender,
                              std::chrono::nanoseconds kept_start = std::chrono::nanoseconds::zero())
        : sender_(std::move(sender)), kept_start_(kept_start) {}

    bool push(const recorder_core::VideoFrame& frame) override;
    bool push_closing_repeat(const recorder_core::VideoFrame& frame) override;
    // The encoder converts every picture to 4:2:0.
    bool takes_i420() const override { return true; }

private:
    recorder_core::channel::Sender<recorder_core::VideoFrame> sender_;
    std::chrono::nanoseconds kept_start_;
    std::optional<std::chrono::nanoseconds> first_;  // the first frame's timestamp
};

// One picture per call from the fallback grabber, for the target chosen when it was opened.
class ScreenshotGrabber {
public:
    virtual ~ScreenshotGrabber() = default;
    virtual recorder_core::Result<stream::Picture, CaptureError> grab() = 0;
};

// The platform side of capture: the change-driven stream and the fallback grabber.
class CapturePlatform {
public:
    virtual ~CapturePlatform() = default;

    // The grabber's short name: the value of LUMENTA_CAPTURE that forces it, and the word of
    // the fallback warning.
    virtual std::string grabber_name() const = 0;

    // A running stream at most `fps` pictures a second, scaled to fit max_width x max_height.
    virtual recorder_core::Result<std::unique_ptr<stream::ScreenStream>, CaptureError> start_stream(
        const recorder_core::VideoSource& source, std::uint32_t fps, std::uint32_t max_width,
        std::uint32_t max_height, std::shared_ptr<stream::BufferPool> pool) = 0;

    // Finds the source among the grabber's displays or windows (SourceNotFound if absent;
    // a listing failure is a Screenshot error).
    virtual recorder_core::Result<std::unique_ptr<ScreenshotGrabber>, CaptureError> open_grabber(
        const recorder_core::VideoSource& source) = 0;
};

// The X11 stream and grabber of the running desktop.
std::shared_ptr<CapturePlatform> x11_platform();

// The environment variable that forces the fallback grabber when it equals its short name.
inline constexpr const char* CAPTURE_VARIABLE = "LUMENTA_CAPTURE";

// How long the start waits for the stream's first picture, and how often it looks.
inline constexpr std::chrono::milliseconds FIRST_PICTURE_WAIT{3000};
inline constexpr std::chrono::milliseconds FIRST_PICTURE_POLL{5};
// How long repeats of the last picture wait before they go out, so that a picture read from the
// screen before their tick but stored or taken after it (a loaded machine starves the stream's
// or this thread) still takes its place from that tick on. New pictures go out at once.
inline constexpr std::chrono::milliseconds REPEAT_HOLD{1000};
// REPEAT_HOLD in ticks at `fps`, rounded up.
std::uint64_t repeat_hold_ticks(std::uint32_t fps);

// The new pictures a second a capture kept when it fell behind (`fps` scaled by the share of
// the ticks wanting a new picture that got one), or none when it kept up: at most one late tick
// in LATE_SHARE_ALLOWED of them, or fewer than a second's worth in all.
inline constexpr std::uint64_t LATE_SHARE_ALLOWED = 20;
std::optional<double> kept_rate(const VideoStats& stats, std::uint32_t fps);
// How often a resting capture (no sink wants frames) looks whether one wants them again.
inline constexpr std::chrono::milliseconds REST_CHECK{100};
// Consecutive failed grabs that end the capture.
inline constexpr std::uint32_t MAX_CONSECUTIVE_FAILURES = 90;

// What the capture loop does with one tick: fills missed ticks, pushes the new picture or
// repeats the last one, and counts. Owned by the capture thread; separate so that its rules can
// be driven tick by tick.
//
// Repeats of the last picture for the newest `held_ticks` ticks are held back. A new picture
// whose screen was read at tick `grabbed_tick` goes out at that tick when it is still open (not
// pushed yet), so that the ticks from there show it; ticks already pushed are never pushed again.
class FrameDispatcher {
public:
    explicit FrameDispatcher(Sinks sinks, std::uint64_t held_ticks = 0)
        : sinks_(std::move(sinks)), held_ticks_(held_ticks) {}

    // The tick's picture: a new one, none (nothing new since the last tick) or a failed grab.
    // `behind`: the source held a change it had not delivered yet (read before the picture), so
    // that a tick without a new picture, and the ticks missed before it, are late rather than
    // repeats of a still screen. Returns TooManyFailures once 90 grabs in a row have failed.
    std::optional<CaptureError> on_tick(std::uint64_t index, std::uint64_t skipped, std::chrono::nanoseconds timestamp,
                                        recorder_core::Result<std::optional<stream::Picture>, CaptureError> picture,
                                        std::optional<std::uint64_t> grabbed_tick = std::nullopt,
                                        bool behind = false);
    // Pushes every held repeat, up to the last tick seen (the capture ends at `now`).
    void release_held(std::chrono::nanoseconds now = std::chrono::nanoseconds(0));

    const VideoStats& stats() const { return stats_; }
    std::uint32_t consecutive_failures() const { return consecutive_failures_; }
    // Whether any sink wants frames now.
    bool wanted() const;
    // Whether every sink that wants frames takes them in 4:2:0 (and one does).
    bool i420_taken() const;

private:
    void push(const recorder_core::VideoFrame& frame, bool closing = false);
    // Repeats of the last picture for the open ticks up to `upto`. With a `timestamp`, `upto` is
    // the tick now and its copy takes that time. Ticks up to `held_to` were held back: each goes
    // out, dated `released_at` at the earliest, taking no room in the sinks' queues. Later ones
    // were missed and keep the last picture's time, or the held ones' when some went out before
    // them; they take no room either.
    void repeat_until(std::uint64_t upto, std::optional<std::chrono::nanoseconds> timestamp, std::uint64_t held_to,
                      std::chrono::nanoseconds released_at);
    // Counts a repeat pushed at `tick`: late when the tick was marked so, else duplicated.
    void count_repeat(std::uint64_t tick);

    Sinks sinks_;
    std::uint64_t held_ticks_;
    VideoStats stats_;
    std::optional<recorder_core::VideoFrame> last_;  // its index: the last tick pushed
    std::uint64_t seen_ = 0;  // the last tick given
    std::deque<std::uint64_t> late_;  // ticks not pushed yet that were late, ascending
    std::uint32_t consecutive_failures_ = 0;
};

namespace detail {
struct CaptureOutcome;
}

class VideoCapture {
public:
    // Starts the "capture-video" thread and blocks until it reports that capture runs or
    // failed. The thread owns the sinks from then on.
    static recorder_core::Result<VideoCapture, CaptureError> spawn(VideoCaptureConfig config, Sinks sinks);
    // The same on another platform (tests put a fake here).
    static recorder_core::Result<VideoCapture, CaptureError> spawn_on(std::shared_ptr<CapturePlatform> platform,
                                                                      VideoCaptureConfig config, Sinks sinks);

    // Its end, or a move over it, stops the thread and waits for it, unless `join` already did.
    VideoCapture(VideoCapture&&) noexcept = default;
    VideoCapture& operator=(VideoCapture&&) noexcept = default;

    // Set (sequentially consistent) to end the loop after the current tick.
    const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }

    // Stops the thread and waits for it: the loss of the source (the window closed, the display
    // gone) when its grabs were failing at the end, whether or not they had ended the capture.
    std::optional<SourceLoss> stop_noting_loss();

    // Waits for the thread's end: its statistics, its error, or ThreadDied.
    recorder_core::Result<VideoStats, CaptureError> join();

    // Once the thread has ended: the ticks it pushed, tick 0 to the last (each tick once, new
    // picture or copy); none when it failed.
    std::optional<std::uint64_t> ticks_pushed() const;

private:
    VideoCapture(std::shared_ptr<std::atomic<bool>> stop, recorder_core::OwnedThread thread,
                 std::shared_ptr<detail::CaptureOutcome> outcome)
        : stop_(std::move(stop)), thread_(std::move(thread)), outcome_(std::move(outcome)) {}

    std::shared_ptr<std::atomic<bool>> stop_;
    recorder_core::OwnedThread thread_;
    std::shared_ptr<detail::CaptureOutcome> outcome_;
};

}  // namespace recorder_capture::video
