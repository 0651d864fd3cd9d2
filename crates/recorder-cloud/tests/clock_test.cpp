#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "recorder_cloud/clock.hpp"

namespace {

using namespace recorder_cloud::clock;
using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

Sample with_rtt(double before, double rtt, double server = 0) { return Sample{before, server, before + rtt}; }

TEST(ServerClockSync, ChoosesTheEarliestSmallestNonNegativeRoundTrip) {
    const std::vector<Sample> samples{with_rtt(0, 40, 1), with_rtt(100, 12, 2), with_rtt(200, 30, 3),
                                      with_rtt(300, 12, 4), with_rtt(400, 50, 5), with_rtt(500, 90, 6)};
    ASSERT_TRUE(best_sample(samples).has_value());
    EXPECT_EQ(best_sample(samples)->server_ms, 2);

    // The wall clock went backwards during some probes: those are left out; during all: nothing.
    const std::vector<Sample> jumped{with_rtt(0, -5, 1), with_rtt(100, 7, 2), with_rtt(200, -1, 3)};
    EXPECT_EQ(best_sample(jumped)->server_ms, 2);
    const std::vector<Sample> backwards{with_rtt(0, -5, 1), with_rtt(100, -1, 2)};
    EXPECT_FALSE(best_sample(backwards).has_value());
    EXPECT_FALSE(best_sample({}).has_value());
    const std::vector<Sample> nan{with_rtt(std::nan(""), 3, 1), with_rtt(0, 0, 9)};
    EXPECT_EQ(best_sample(nan)->server_ms, 9);
}

TEST(ServerClockSync, OffsetTakesTheMidpointOfTheRoundTrip) {
    const Sample s{1000, 5000, 1010};
    EXPECT_EQ(s.round_trip(), 10);
    EXPECT_EQ(ServerClock::from_sample(s).offset_ms, 3995);
}

// A probe leaving at `before` whose request takes `there` ms and whose answer takes `back` ms, to a
// service whose clock runs `offset` ms ahead.
Sample probe(double before, double there, double back, double offset = 500) {
    return Sample{before, before + there + offset, before + there + back};
}

TEST(ServerClockFilter, OffsetIsTheMiddleOfWhatEveryProbeAllows) {
    const double nan = std::nan("");
    struct Case {
        const char* what;
        std::vector<Sample> samples;
        double offset;
        bool agree;
    };
    const std::vector<Case> cases{
        {"one probe: the middle of its round trip", {Sample{1000, 5000, 1010}}, 3995, true},
        {"fastest way there and fastest way back from different probes (the fastest round trip, "
         "55 there and 35 back, would be 10 ms off)",
         {probe(0, 30, 70), probe(200, 70, 31), probe(400, 55, 35)},
         499.5,
         true},
        {"probes going backwards or not numbers are left out",
         {probe(0, 30, 70), Sample{100, 600, 90}, Sample{200, nan, 210}, Sample{300, 800, nan}},
         480,
         true},
        {"an older probe allows 15 ppm of drift per ms of age (1.5 ms after 100 s)",
         {probe(0, 1, 1), probe(100'000, 30, 1)},
         500.75,
         true},
        {"a service clock read to the whole ms crosses tight bounds: their middle still",
         {Sample{0, 500, 0.4}, Sample{10, 509, 10.4}},
         499.3,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto b = bounds(c.samples);
        ASSERT_TRUE(b.has_value());
        EXPECT_NEAR(b->middle(), c.offset, 0.01);
        EXPECT_EQ(b->agree(), c.agree);
    }
    EXPECT_FALSE(bounds(std::vector<Sample>{Sample{100, 600, 90}}).has_value());
    EXPECT_FALSE(bounds({}).has_value());
}

TEST(ServerClockFilter, KeepsProbesAcrossSyncsUntilTheyDisagree) {
    Filter filter;
    // Each sync alone is 20 ms off, one way and the other; together they are off by half the
    // 0.9 ms of drift a minute-old probe allows.
    EXPECT_NEAR(filter.add(std::vector<Sample>{probe(0, 30, 70)})->offset_ms, 480, 0.01);
    EXPECT_NEAR(filter.add(std::vector<Sample>{probe(60'000, 70, 30)})->offset_ms, 500.45, 0.01);

    // No usable probe: nothing changes, the kept ones still count.
    EXPECT_FALSE(filter.add(std::vector<Sample>{Sample{100, 600, 90}}).has_value());
    EXPECT_NEAR(filter.add(std::vector<Sample>{probe(120'000, 40, 60)})->offset_ms, 500.45, 0.01);

    // The wall clock stepped back 400 ms: the kept probes contradict the new ones and are dropped.
    EXPECT_NEAR(filter.add(std::vector<Sample>{probe(180'000, 10, 30, 900)})->offset_ms, 890, 0.01);
    EXPECT_NEAR(filter.add(std::vector<Sample>{probe(240'000, 30, 10, 900)})->offset_ms, 900.45, 0.01);
}

TEST(ServerClockSync, EpochMillisecondsOfTheWallClock) {
    using std::chrono::system_clock;
    EXPECT_EQ(epoch_ms(system_clock::time_point(1'700'000'000'123'456'789ns)), 1'700'000'000'123.456789);
    EXPECT_EQ(epoch_ms(system_clock::time_point(-5s)), 0);
}

TEST(ServerClockInstant, MapsServerTimesOntoTheMonotonicClock) {
    const Instant now = std::chrono::steady_clock::now();
    const double now_ms = 1'700'000'000'000.0;
    const ServerClock zero{0};
    EXPECT_EQ(zero.instant_for(now_ms, now_ms, now), now);
    EXPECT_EQ(zero.instant_for(now_ms + 5000, now_ms, now), now + 5s);
    EXPECT_EQ(zero.instant_for(now_ms - 5000, now_ms, now), now - 5s);
    EXPECT_EQ(zero.instant_for(now_ms + 0.5, now_ms, now), now + 500us);
    // The service runs 2 s ahead: its time "now + 2 s" is this machine's now.
    const ServerClock ahead{2000};
    EXPECT_EQ(ahead.instant_for(now_ms + 2000, now_ms, now), now);

    // The real clocks agree with that to within a millisecond, around however long this thread
    // was held up between the readings.
    const Instant before = std::chrono::steady_clock::now();
    const Instant at = zero.instant_for(epoch_ms_now() + 5000);
    const Instant after = std::chrono::steady_clock::now();
    EXPECT_GT(at, before + 4999ms);
    EXPECT_LT(at, after + 5001ms);
}

TEST(ServerClockInstant, NeverFailsOnExtremeOrInvalidTimes) {
    const Instant now = std::chrono::steady_clock::now();
    const double now_ms = 1'700'000'000'000.0;
    const ServerClock zero{0};
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(zero.instant_for(std::nan(""), now_ms, now), now);
    EXPECT_EQ(zero.instant_for(inf, now_ms, now), Instant::max());
    EXPECT_EQ(zero.instant_for(1e300, now_ms, now), Instant::max());
    EXPECT_EQ(zero.instant_for(-inf, now_ms, now), now);
    EXPECT_EQ(zero.instant_for(-1e300, now_ms, now), now);
    EXPECT_EQ(ServerClock{std::nan("")}.instant_for(now_ms, now_ms, now), now);
    // Far but representable times are kept: 100 years ahead.
    EXPECT_EQ(zero.instant_for(now_ms + 3.15576e12, now_ms, now), now + 3'155'760'000s);
}

}  // namespace
