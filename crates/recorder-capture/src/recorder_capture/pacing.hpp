#pragma once
// The capture cadence: one tick every 1/fps seconds counted from a common start instant, so that
// a frame's index is its presentation time in 1/fps units.
//
// Thread-safety: a FramePacer is owned by one thread.

#include <chrono>
#include <cstdint>

namespace recorder_capture::pacing {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

struct Tick {
    std::uint64_t index = 0;    // the tick to emit now
    std::uint64_t skipped = 0;  // ticks passed over since the previous one (the thread was late)

    friend bool operator==(const Tick&, const Tick&) = default;
};

// 1 s at 1 fps, else 1e9 / fps nanoseconds (integer division). `fps` must be at least 1.
std::chrono::nanoseconds tick_interval(std::uint32_t fps);

class FramePacer {
public:
    FramePacer(Instant start, std::uint32_t fps);

    // Sleeps until the next tick's deadline, then returns the tick that the clock has reached
    // (never one already returned).
    Tick wait_next();

    // The deadline of the next tick: start + interval x next.
    Instant deadline() const;

    // Returns the tick reached at `now` and moves past it; `wait_next` without the sleep.
    Tick tick_at(Instant now);

    // The first tick at or after `at` (0 before the start): the tick that shows the screen as
    // it was at `at`.
    std::uint64_t tick_for(Instant at) const;

    std::uint64_t next() const { return next_; }
    Instant start() const { return start_; }
    std::chrono::nanoseconds interval() const { return interval_; }

private:
    std::uint64_t next_ = 0;
    Instant start_;
    std::chrono::nanoseconds interval_;
};

// Sleeps until `deadline` in one absolute sleep: no spin, and a signal does not shorten it.
void sleep_until(Instant deadline);

// Returns at `deadline` to within microseconds, for an instant several machines share (a take's
// synchronised start): one absolute sleep that ends FINAL_APPROACH early, then a spin on the
// clock. A thread woken a little late by a loaded scheduler still arrives on time; the spin
// costs at most FINAL_APPROACH of one core.
inline constexpr std::chrono::milliseconds FINAL_APPROACH{3};
void arrive_at(Instant deadline);

// Makes the calling thread's timed sleeps end within a few microseconds of their deadline
// (the default slack is 50 us); for threads that keep a cadence.
void use_small_timer_slack();

}  // namespace recorder_capture::pacing
