// The X11 side of video capture: the change-driven stream and the "x11" grabber.

#include "recorder_capture/video.hpp"
#include "recorder_capture/x11/grabber.hpp"
#include "recorder_capture/x11/stream.hpp"

namespace recorder_capture::video {

namespace {

using recorder_core::Err;
using recorder_core::Result;

// Adapts the X11 stream and grabber to CapturePlatform; each method only forwards the call and
// rewraps its result.
class X11Platform final : public CapturePlatform {
public:
    // Returns the name defined next to the grabber, "x11".
    std::string grabber_name() const override { return x11::GRABBER_NAME; }

    Result<std::unique_ptr<stream::ScreenStream>, CaptureError> start_stream(const recorder_core::VideoSource& source,
                                                                             std::uint32_t fps, std::uint32_t max_width,
                                                                             std::uint32_t max_height,
                                                                             std::shared_ptr<stream::BufferPool> pool) override {
        // A null pool is accepted: X11Stream::start then makes its frame slot without one.
        auto started = x11::X11Stream::start(source, fps, max_width, max_height, std::move(pool));
        // The error is passed on unchanged.
        if (!started.ok()) return Err(std::move(started).error());
        // The concrete stream is handed over as the generic interface.
        return std::unique_ptr<stream::ScreenStream>(std::move(started).value());
    }

    Result<std::unique_ptr<ScreenshotGrabber>, CaptureError> open_grabber(
        const recorder_core::VideoSource& source) override {
        auto opened = x11::X11Grabber::open(source);
        if (!opened.ok()) return Err(std::move(opened).error());
        // Same rewrap as start_stream: ownership moves into a pointer to the base.
        return std::unique_ptr<ScreenshotGrabber>(std::move(opened).value());
    }
};

}  // namespace

// Each call makes a new platform object, which holds no state.
std::shared_ptr<CapturePlatform> x11_platform() { return std::make_shared<X11Platform>(); }

}  // namespace recorder_capture::video
