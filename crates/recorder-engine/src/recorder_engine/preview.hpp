#pragma once
// The hand-over point between the video capture thread and the window's live preview: the
// latest frame with a generation counter, and the throttle on how often capture wakes the window.
//
// Thread-safety: `PreviewSlot` is shared. The capture thread pushes through its `PreviewSink`,
// the engine clears, the window reads with `latest_since` and writes the two settings.
// A `PreviewSink` is owned by one capture thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "recorder_capture/video_sink.hpp"
#include "recorder_core/frame.hpp"

namespace recorder_engine::preview {

using RepaintCallback = std::shared_ptr<const std::function<void()>>;

class PreviewSlot {
public:
    // The newest frame with the generation read before it, unless the generation is still
    // `last_seen` or no frame is stored. The frame shares its pixel buffer.
    std::optional<std::pair<std::uint64_t, recorder_core::VideoFrame>> latest_since(std::uint64_t last_seen) const;

    void clear();

    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

    // Set by the preview widget every time it draws; read by the sinks from the next frame on.
    void set_repaint_interval(std::chrono::nanoseconds interval) {
        repaint_interval_ns_.store(static_cast<std::uint64_t>(interval.count()), std::memory_order_relaxed);
    }
    std::chrono::nanoseconds repaint_interval() const {
        return std::chrono::nanoseconds(repaint_interval_ns_.load(std::memory_order_relaxed));
    }
    void set_paused(bool paused) { paused_.store(paused, std::memory_order_relaxed); }
    bool paused() const { return paused_.load(std::memory_order_relaxed); }

private:
    friend class PreviewSink;

    void store(const recorder_core::VideoFrame& frame);

    mutable std::mutex mutex_;
    std::optional<recorder_core::VideoFrame> frame_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> repaint_interval_ns_{0};
    std::atomic<bool> paused_{false};
};

class PreviewSink final : public recorder_capture::video::VideoSink {
public:
    PreviewSink(std::shared_ptr<PreviewSlot> slot, RepaintCallback repaint)
        : slot_(std::move(slot)), repaint_(std::move(repaint)) {}

    // Stores the frame (no pixel copy) and wakes the window at most once per repaint interval,
    // never while the preview is paused. Always takes the frame. A tick that repeats the picture
    // last pushed (the pacing's duplicate, same pixel buffer) is neither stored nor woken for:
    // the window already shows it.
    bool push(const recorder_core::VideoFrame& frame) override;
    // A paused preview takes no frames: with no other consumer the capture may rest.
    bool wants_frames() const override { return !slot_->paused(); }

private:
    std::shared_ptr<PreviewSlot> slot_;
    RepaintCallback repaint_;
    recorder_core::PixelBuffer last_pixels_;  // held, so that its address cannot be reused
    std::optional<std::chrono::steady_clock::time_point> last_repaint_;
};

}  // namespace recorder_engine::preview
