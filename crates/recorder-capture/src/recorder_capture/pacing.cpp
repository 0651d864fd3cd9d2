#include "recorder_capture/pacing.hpp"

#include <sched.h>

#include <algorithm>
#include <ctime>
#include <limits>

namespace recorder_capture::pacing {

namespace {

constexpr std::chrono::nanoseconds YIELD_WINDOW{1'500'000};

using Wide = unsigned __int128;

std::uint64_t saturate(Wide v) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return v > max ? max : static_cast<std::uint64_t>(v);
}

}  // namespace

std::chrono::nanoseconds tick_interval(std::uint32_t fps) {
    if (fps <= 1) return std::chrono::seconds(1);
    return std::chrono::nanoseconds(1'000'000'000LL / fps);
}

FramePacer::FramePacer(Instant start, std::uint32_t fps) : start_(start), interval_(tick_interval(fps)) {}

Instant FramePacer::deadline() const {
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
    const std::uint64_t index = std::max(reached, previous);
    next_ = index + 1;
    return Tick{index, index - previous};
}

Tick FramePacer::wait_next() {
    sleep_until(deadline());
    return tick_at(Clock::now());
}

void sleep_until(Instant deadline) {
    for (;;) {
        const Instant now = Clock::now();
        if (now >= deadline) return;
        const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        if (remaining <= YIELD_WINDOW) {
            sched_yield();
            continue;
        }
        const auto sleep = remaining - YIELD_WINDOW;
        timespec request{static_cast<time_t>(sleep.count() / 1'000'000'000),
                         static_cast<long>(sleep.count() % 1'000'000'000)};
        // A signal cuts the sleep short; the loop then sleeps again for what is left.
        nanosleep(&request, nullptr);
    }
}

}  // namespace recorder_capture::pacing
