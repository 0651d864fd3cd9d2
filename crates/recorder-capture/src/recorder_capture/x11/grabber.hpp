#pragma once
// The fallback grabber ("x11"): one plain GetImage per call, of a display's rectangle of the
// root window or of a window's own image (through XComposite when the server has it),
// converted to RGBA rows of 4 x width bytes.
//
// Thread-safety: an X11Grabber is used by one thread.

#include <memory>

#include "recorder_capture/video.hpp"
#include "recorder_capture/x11/connection.hpp"
#include "recorder_capture/x11/pixels.hpp"
#include "recorder_capture/x11/resources.hpp"

namespace recorder_capture::x11 {

inline constexpr const char* GRABBER_NAME = "x11";

class X11Grabber final : public video::ScreenshotGrabber {
public:
    // Finds the source among the enumerator's displays or windows.
    static recorder_core::Result<std::unique_ptr<X11Grabber>, CaptureError> open(
        const recorder_core::VideoSource& source);

    recorder_core::Result<stream::Picture, CaptureError> grab() override;

private:
    explicit X11Grabber(Connection c) : c_(std::move(c)) {}
    void wait_first_redraw();

    Connection c_;
    bool window_source_ = false;
    Rect area_;  // a display's rectangle
    xcb_window_t window_ = XCB_NONE;
    ServerId redirect_;  // present when the window's own image comes through XComposite
};

}  // namespace recorder_capture::x11
