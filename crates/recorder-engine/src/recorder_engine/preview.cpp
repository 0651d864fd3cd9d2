#include "recorder_engine/preview.hpp"

namespace recorder_engine::preview {

std::optional<std::pair<std::uint64_t, recorder_core::VideoFrame>> PreviewSlot::latest_since(
    std::uint64_t last_seen) const {
    // Read before locking: the frame returned may be newer than this generation, never older,
    // so the next call returns it again at worst.
    const std::uint64_t seen = generation_.load(std::memory_order_acquire);
    if (seen == last_seen) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (!frame_) return std::nullopt;
    return std::make_pair(seen, *frame_);
}

void PreviewSlot::clear() {
    std::optional<recorder_core::VideoFrame> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(frame_);
    }
    generation_.fetch_add(1, std::memory_order_seq_cst);
}

void PreviewSlot::store(const recorder_core::VideoFrame& frame) {
    std::optional<recorder_core::VideoFrame> replaced;
    {
        std::lock_guard lock(mutex_);
        replaced = std::exchange(frame_, frame);
    }  // the previous frame's buffer is released outside the lock
    generation_.fetch_add(1, std::memory_order_seq_cst);
}

bool PreviewSink::push(const recorder_core::VideoFrame& frame) {
    // A picture in 4:2:0 comes only while nobody looks (paused, the encoder its only taker):
    // the window shows packed pixels, which come again from the tick after it looks.
    if (frame.format == recorder_core::PixelFormat::I420) return true;
    if (frame.data && frame.data == last_pixels_) return true;
    last_pixels_ = frame.data;
    slot_->store(frame);
    const auto now = std::chrono::steady_clock::now();
    if (slot_->paused()) return true;
    if (last_repaint_) {
        const auto since = now - *last_repaint_;
        if (since < slot_->repaint_interval()) return true;
    }
    last_repaint_ = now;
    if (repaint_ && *repaint_) (*repaint_)();
    return true;
}

}  // namespace recorder_engine::preview
