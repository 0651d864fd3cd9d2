#include <gtest/gtest.h>
#include <sys/prctl.h>

#include "recorder_capture/pacing.hpp"

namespace {

using namespace recorder_capture::pacing;
using namespace std::chrono_literals;

TEST(FramePacer, IntervalPerRate) {
    struct Case {
        std::uint32_t fps;
        std::int64_t ns;
    };
    for (const Case c : {Case{1, 1'000'000'000}, Case{7, 142'857'142}, Case{25, 40'000'000}, Case{30, 33'333'333},
                         Case{60, 16'666'666}}) {
        EXPECT_EQ(tick_interval(c.fps).count(), c.ns) << c.fps;
    }
}

TEST(FramePacer, TicksFollowTheClockAndNeverRepeat) {
    const Instant start = Clock::now();
    FramePacer pacer(start, 30);
    const auto interval = pacer.interval();

    EXPECT_EQ(pacer.deadline(), start);
    EXPECT_EQ(pacer.tick_at(start), (Tick{0, 0}));
    EXPECT_EQ(pacer.deadline(), start + interval);

    // Woken early (or by a coarse clock) for tick 1: still tick 1, never tick 0 again.
    EXPECT_EQ(pacer.tick_at(start + 10ms), (Tick{1, 0}));
    // Late: the clock is 1 ns into tick 5, so ticks 2 to 4 were passed over.
    EXPECT_EQ(pacer.tick_at(start + 5 * interval + 1ns), (Tick{5, 3}));
    EXPECT_EQ(pacer.next(), 6u);
    EXPECT_EQ(pacer.deadline(), start + 6 * interval);
    // A clock before the start counts as the start.
    FramePacer early(start, 30);
    EXPECT_EQ(early.tick_at(start - 1s), (Tick{0, 0}));
    EXPECT_EQ(early.tick_at(start - 1s), (Tick{1, 0}));
}

TEST(FramePacer, TheTickThatShowsAnInstantIsTheFirstAtOrAfterIt) {
    const Instant start = Clock::now();
    const FramePacer pacer(start, 30);
    const auto interval = pacer.interval();
    const struct {
        Instant at;
        std::uint64_t tick;
    } cases[] = {
        {start - 1s, 0}, {start, 0}, {start + 1ns, 1}, {start + interval, 1},
        {start + interval + 1ns, 2}, {start + 3 * interval - 6ms, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(pacer.tick_for(c.at), c.tick) << (c.at - start).count();
}

TEST(FramePacer, ExactTickBoundaries) {
    const Instant start = Clock::now();
    FramePacer pacer(start, 30);
    const auto interval = pacer.interval();
    EXPECT_EQ(pacer.tick_at(start + interval - 1ns), (Tick{0, 0}));
    EXPECT_EQ(pacer.tick_at(start + 2 * interval), (Tick{2, 1}));
    // Ten hours at 30 fps stays exact: 1 080 000 ticks.
    EXPECT_EQ(pacer.tick_at(start + 1'080'000 * interval).index, 1'080'000u);
}

TEST(FramePacer, WaitNextSleepsToTheDeadlineAndCatchesUp) {
    // Started two and a half ticks ago: the first wait returns at once with two ticks skipped.
    FramePacer pacer(Clock::now() - 83ms, 30);
    const Tick first = pacer.wait_next();
    EXPECT_EQ(first, (Tick{2, 2}));

    const Instant deadline = pacer.deadline();
    const Tick second = pacer.wait_next();
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_EQ(second, (Tick{3, 0}));
}

TEST(FramePacer, SleepUntilAndArriveAtReturnAtOrAfterTheDeadline) {
    for (auto wait : {&sleep_until, &arrive_at}) {
        // Shorter and longer than arrive_at's final spin.
        for (auto delay : {0ms, 1ms, 5ms, 20ms}) {
            const Instant deadline = Clock::now() + delay;
            wait(deadline);
            EXPECT_GE(Clock::now(), deadline);
        }
        const Instant past = Clock::now() - 1s;
        wait(past);  // returns at once
    }
}

TEST(FramePacer, ArriveAtLeavesTheThreadsTimerSlackAsItWas) {
    ASSERT_EQ(prctl(PR_SET_TIMERSLACK, 1'000'000UL, 0, 0, 0), 0);
    arrive_at(Clock::now() + 5ms);
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1'000'000);
    prctl(PR_SET_TIMERSLACK, 0UL, 0, 0, 0);  // back to the default
}

}  // namespace
