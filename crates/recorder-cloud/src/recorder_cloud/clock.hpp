#pragma once
// The server clock: the offset between this machine's wall clock and the service's clock, and
// the conversion of a service time into a local monotonic instant. The worker measures it with
// /time probes, keeps the recent ones in a `Filter` and hands copies around as a plain value.

#include <chrono>
#include <optional>
#include <span>
#include <vector>

namespace recorder_cloud::clock {

// Local epoch milliseconds: (whole seconds + nanoseconds / 1e9) × 1000 since the Unix epoch;
// a time before the epoch counts as 0.
double epoch_ms(std::chrono::system_clock::time_point time);
double epoch_ms_now();

// One probe of the service's clock.
struct Sample {
    double before_ms = 0;  // local epoch ms just before the request
    double server_ms = 0;  // the service's nowMs
    double after_ms = 0;   // local epoch ms just after the answer

    double round_trip() const { return after_ms - before_ms; }

    friend bool operator==(const Sample&, const Sample&) = default;
};

// The sample with the smallest round trip among those that are not negative (the earliest of
// equal ones); none when the wall clock went backwards during every probe.
std::optional<Sample> best_sample(std::span<const Sample> samples);

// How far the local wall clock may drift from the service's while a probe is kept: 15 ppm, the
// tolerance network time assumes of a clock.
inline constexpr double DRIFT_PER_MS = 15e-6;

// Each probe bounds the offset: the service read its clock after `before_ms` and before
// `after_ms`, so the offset lies within [server − after, server − before]. An older probe's bounds
// widen by its age times `DRIFT_PER_MS`, the age counted from the newest probe's answer.
struct Bounds {
    double lower = 0;
    double upper = 0;

    // Probes that disagree leave the bounds crossed (lower above upper).
    bool agree() const { return lower <= upper; }
    double middle() const { return (lower + upper) / 2.0; }
};

// The bounds every usable probe (finite, round trip ≥ 0) sets at once; none without such a probe.
// Only the fastest way there and the fastest way back narrow them, so the middle is off by half
// the difference of those two and not by half a whole round trip's asymmetry.
std::optional<Bounds> bounds(std::span<const Sample> samples);

struct ServerClock {
    // Milliseconds to add to the local wall clock (epoch ms) to read the service's clock.
    double offset_ms = 0;

    // The service's time is taken to be the midpoint of the sample's round trip.
    static ServerClock from_sample(const Sample& sample);

    // The monotonic instant at which the service's clock reads `server_ms`; in the past for a time
    // already gone. Never fails: a time too far behind to represent (or not a number) gives now,
    // one too far ahead gives the latest representable instant.
    std::chrono::steady_clock::time_point instant_for(double server_ms) const;

    // The same from a given reading of both clocks.
    std::chrono::steady_clock::time_point instant_for(double server_ms, double now_epoch_ms,
                                                      std::chrono::steady_clock::time_point now) const;

    friend bool operator==(const ServerClock&, const ServerClock&) = default;
};

// The probes of the last syncs, so that each sync narrows the offset further.
class Filter {
public:
    // Probes kept at most: the newest win.
    static constexpr std::size_t KEPT = 128;

    // Adds one sync's probes and gives the offset from every kept probe: the middle of their
    // bounds. When the new probes disagree with the kept ones (a clock stepped), only the new ones
    // count from then on. None, and nothing changed, when no new probe is usable.
    std::optional<ServerClock> add(std::span<const Sample> fresh);

private:
    std::vector<Sample> kept_;
};

}  // namespace recorder_cloud::clock
