#pragma once
// The change-driven X11 stream: on its own thread, grabs a display's rectangle of the root
// window or a window's own image (through XComposite, so it stays whole while covered or
// moved) through MIT-SHM only when XDamage reports a change or the cursor moved, scales it to
// the output size, draws the cursor (XFixes) and stores it as BGRA into a FrameSlot, at most
// `fps` pictures a second. A grab whose damaged rectangles hold the same pixels as the grab
// before (a window presenting the same picture again) stores nothing. The fourth byte of each
// pixel is what the server leaves there: consumers treat the pictures as opaque.
//
// Thread-safety: an X11Stream is owned by one thread; its own thread and the FrameSlot's
// readers share only the slot and the stop signal.

#include <cstdint>
#include <memory>

#include "recorder_capture/error.hpp"
#include "recorder_capture/stream.hpp"
#include "recorder_core/channel.hpp"
#include "recorder_core/owned_thread.hpp"
#include "recorder_core/result.hpp"
#include "recorder_core/source.hpp"

namespace recorder_capture::x11 {

// How long the start waits for each of its two steps, and the stop for the thread's end.
inline constexpr std::chrono::seconds STREAM_STEP_WAIT{5};
// A window's image is whole once the application redrew it after the redirect; without a
// redraw within this delay the first picture is taken anyway.
inline constexpr std::chrono::milliseconds FIRST_REDRAW_WAIT{300};

class X11Stream final : public stream::ScreenStream {
public:
    static recorder_core::Result<std::unique_ptr<X11Stream>, CaptureError> start(
        const recorder_core::VideoSource& source, std::uint32_t fps, std::uint32_t max_width,
        std::uint32_t max_height, std::shared_ptr<stream::BufferPool> pool = nullptr);

    ~X11Stream() override;
    X11Stream(const X11Stream&) = delete;
    X11Stream& operator=(const X11Stream&) = delete;

    std::shared_ptr<stream::FrameSlot> slot() const override { return slot_; }
    stream::PictureSize size() const { return size_; }

    struct Control;

private:
    X11Stream(std::shared_ptr<stream::FrameSlot> slot, std::shared_ptr<Control> control,
              recorder_core::OwnedThread thread,
              recorder_core::channel::Receiver<int> alive, stream::PictureSize size);

    std::shared_ptr<stream::FrameSlot> slot_;
    std::shared_ptr<Control> control_;
    recorder_core::OwnedThread thread_;
    recorder_core::channel::Receiver<int> alive_;  // disconnected once the thread has ended
    stream::PictureSize size_;
};

}  // namespace recorder_capture::x11
