#pragma once
// Timed repaints asked for by the frame itself (a moving progress bar, toasts, the session's stop
// instant). The window sleeps until the earliest one falls due or an event arrives. The shell owns
// one and hangs it on ImGui's IO so that widgets deep in a panel can ask without a parameter.

#include <chrono>
#include <optional>
#include <utility>

namespace lumenta::window {

class RepaintRequests {
public:
    using Clock = std::chrono::steady_clock;

    // Keeps the earliest of what was asked.
    void after(Clock::duration delay, Clock::time_point now = Clock::now()) {
        if (delay < Clock::duration::zero()) delay = Clock::duration::zero();
        const auto at = now + delay;
        if (!due_ || at < *due_) due_ = at;
    }
    std::optional<Clock::time_point> due() const { return due_; }
    // Taken at the start of each frame: the frame asks again for what it still needs.
    std::optional<Clock::time_point> take() {
        auto d = due_;
        due_.reset();
        return d;
    }

    // The frame changed something its draw lists do not show (new pixels in a texture): it must
    // reach the screen even if the lists are the same as last time.
    void force_present() { present_forced_ = true; }
    bool take_present_forced() { return std::exchange(present_forced_, false); }

private:
    std::optional<Clock::time_point> due_;
    bool present_forced_ = false;
};

// Asks the current ImGui context's shell for a frame after `delay`; nothing when no shell hangs
// its requests on the context (headless tests).
void request_repaint_after(std::chrono::steady_clock::duration delay);

// Says that this frame must be shown even when its draw lists equal the last ones shown.
void force_present();

}  // namespace lumenta::window
