/*
 * Paces capture on the monotonic clock. FramePacer turns the time elapsed since a fixed start into
 * tick indices that never repeat, and sleeps to each deadline with an absolute clock_nanosleep.
 * Tick arithmetic runs in 128-bit integers and saturates rather than wraps. `arrive_at` lowers the
 * thread's timer slack for one sleep, restores it, then spins the last stretch.
 */
#include "recorder_capture/pacing.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>

namespace recorder_capture::pacing {

namespace {

// The kernel may wake a sleeper this late to batch timers (50 us by default); asked smaller so
// that a tick comes on time without spinning.
constexpr unsigned long TIMER_SLACK_NS = 20'000;

using Wide = unsigned __int128;

std::uint64_t saturate(Wide v) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return v > max ? max : static_cast<std::uint64_t>(v);
}

}  // namespace

std::chrono::nanoseconds tick_interval(std::uint32_t fps) {
    // An fps of 0 also gives one second.
    if (fps <= 1) return std::chrono::seconds(1);
    // At 60 fps this is 16,666,666 ns; the dropped remainder makes 60 ticks span 999,999,960 ns.
    return std::chrono::nanoseconds(1'000'000'000LL / fps);
}

FramePacer::FramePacer(Instant start, std::uint32_t fps) : start_(start), interval_(tick_interval(fps)) {}

Instant FramePacer::deadline() const {
    // With that interval and next_ = 3, the deadline is start + 49,999,998 ns.
    const Wide offset = static_cast<Wide>(interval_.count()) * next_;
    // Far beyond any real recording; clamp rather than wrap.
    const auto max_offset = static_cast<Wide>(std::numeric_limits<Clock::duration::rep>::max() / 2);
    const auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(offset, max_offset)));
    return start_ + std::chrono::duration_cast<Clock::duration>(ns);
}

Tick FramePacer::tick_at(Instant now) {
    const auto elapsed = now > start_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_)
                                      : std::chrono::nanoseconds(0);
    const std::uint64_t reached =
        saturate(static_cast<Wide>(elapsed.count()) / static_cast<Wide>(interval_.count()));
    const std::uint64_t previous = next_;
    // After an early wake-up, reached is below previous, so the pending tick is returned with
    // nothing skipped. With previous 5 and now at 7.4 intervals, the result is index 7, skipped 2,
    // and next_ becomes 8.
    const std::uint64_t index = std::max(reached, previous);
    next_ = index + 1;
    return Tick{index, index - previous};
}

std::uint64_t FramePacer::tick_for(Instant at) const {
    if (at <= start_) return 0;
    const auto elapsed = static_cast<Wide>(std::chrono::duration_cast<std::chrono::nanoseconds>(at - start_).count());
    const auto interval = static_cast<Wide>(interval_.count());
    // Ceiling division: exactly 2 intervals after start gives 2, and 2.1 gives 3.
    return saturate((elapsed + interval - 1) / interval);
}

Tick FramePacer::wait_next() {
    sleep_until(deadline());
    return tick_at(Clock::now());
}

void use_small_timer_slack() { prctl(PR_SET_TIMERSLACK, TIMER_SLACK_NS, 0, 0, 0); }

void arrive_at(Instant deadline) {
    // The current slack is saved; -1 means the read failed, so nothing is restored.
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    use_small_timer_slack();
    sleep_until(deadline - FINAL_APPROACH);
    if (slack >= 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
    // Busy-waits the last few milliseconds.
    while (Clock::now() < deadline) {
    }
}

void sleep_until(Instant deadline) {
    // steady_clock is CLOCK_MONOTONIC here: one absolute sleep, resumed after a signal.
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
    // A deadline at or before the clock's epoch returns at once.
    if (since_epoch.count() <= 0) return;
    const timespec until{static_cast<time_t>(since_epoch.count() / 1'000'000'000),
                         static_cast<long>(since_epoch.count() % 1'000'000'000)};
    // With TIMER_ABSTIME, repeating the same sleep after a signal keeps the original deadline. Any
    // other error ends the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace recorder_capture::pacing
