#pragma once
// The server clock: the offset between this machine's wall clock and the service's clock, and
// the conversion of a service time into a local monotonic instant. The worker measures it with
// six /time probes (see `best_sample`) and hands copies around as a plain value.

#include <chrono>
#include <optional>
#include <span>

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

}  // namespace recorder_cloud::clock
