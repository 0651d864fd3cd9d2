#pragma once
// A consumer of captured frames, owned by the video capture thread once handed to it.

#include "recorder_core/frame.hpp"

namespace recorder_capture::video {

class VideoSink {
public:
    virtual ~VideoSink() = default;
    // True when the consumer took the frame; false when it is full or gone. A consumer keeps
    // what it needs by copying the frame, which shares its buffer.
    virtual bool push(const recorder_core::VideoFrame& frame) = 0;
    // The same for a repeat of a picture already pushed (held back and handed over late, or
    // filling a tick the capture missed): a consumer that bounds what it queues takes it anyway,
    // and does not count it against the bound (it shares the buffer it already holds).
    virtual bool push_closing_repeat(const recorder_core::VideoFrame& frame) { return push(frame); }
    // False while the consumer has no use for new frames (a preview nobody looks at). When no
    // sink wants frames the capture rests instead of ticking. Read on the capture thread.
    virtual bool wants_frames() const { return true; }
    // True when the consumer takes pictures in 4:2:0 (`PixelFormat::I420`) as well: when every
    // sink that wants frames does, a stream stores its pictures converted from the screen in one
    // pass, rather than copied, to be converted again downstream. Read on the capture thread.
    virtual bool takes_i420() const { return false; }
};

}  // namespace recorder_capture::video
