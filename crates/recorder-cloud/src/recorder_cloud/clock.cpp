/*
 * Estimates the offset between the service's clock and this machine's from probes. Each probe
 * carries a local send time, the service's time and a local receive time, all in epoch
 * milliseconds. bounds intersects the offset range each probe allows, and Filter keeps recent
 * usable probes across calls and yields the middle of their common range. ServerClock then turns a
 * service time into a steady-clock instant.
 */
#include "recorder_cloud/clock.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace recorder_cloud::clock {

double epoch_ms(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since = time.time_since_epoch();
    // Times before the epoch are clamped to 0.
    if (since.count() < 0) return 0;
    // Whole seconds and the remaining nanoseconds are converted separately, so the fraction keeps
    // its precision in the double.
    const auto whole = duration_cast<seconds>(since);
    const auto nanos = duration_cast<nanoseconds>(since - whole);
    return (static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

double epoch_ms_now() { return epoch_ms(std::chrono::system_clock::now()); }

std::optional<Sample> best_sample(std::span<const Sample> samples) {
    std::optional<Sample> best;
    for (const Sample& s : samples) {
        const double rtt = s.round_trip();
        if (!(rtt >= 0)) continue;  // also leaves out a NaN round trip
        // Strict less-than keeps the earliest of equal round trips.
        if (!best || rtt < best->round_trip()) best = s;
    }
    return best;
}

namespace {

bool usable(const Sample& s) {
    // A NaN or infinite time, or a reply seen before the send, makes a probe unusable.
    return std::isfinite(s.before_ms) && std::isfinite(s.server_ms) && std::isfinite(s.after_ms) &&
           s.round_trip() >= 0;
}

}  // namespace

std::optional<Bounds> bounds(std::span<const Sample> samples) {
    double newest = -std::numeric_limits<double>::infinity();
    for (const Sample& s : samples) {
        if (usable(s)) newest = std::max(newest, s.after_ms);
    }
    std::optional<Bounds> out;
    for (const Sample& s : samples) {
        if (!usable(s)) continue;
        // An older probe is widened by DRIFT_PER_MS for each millisecond before the newest reply,
        // allowing for drift since it was taken.
        const double slack = std::max(0.0, newest - s.after_ms) * DRIFT_PER_MS;
        // The service read its clock between send and receive, so the offset lies in [server -
        // after, server - before]; send 1000, server 5050 and receive 1100 give [3950, 4050].
        const Bounds b{s.server_ms - s.after_ms - slack, s.server_ms - s.before_ms + slack};
        if (!out) {
            out = b;
        } else {
            // The running intersection only narrows; crossed bounds mean the probes cannot all be
            // right.
            out->lower = std::max(out->lower, b.lower);
            out->upper = std::min(out->upper, b.upper);
        }
    }
    return out;
}

std::optional<ServerClock> Filter::add(std::span<const Sample> fresh) {
    std::vector<Sample> usable_fresh;
    for (const Sample& s : fresh) {
        if (usable(s)) usable_fresh.push_back(s);
    }
    if (usable_fresh.empty()) return std::nullopt;

    std::vector<Sample> all = kept_;
    all.insert(all.end(), usable_fresh.begin(), usable_fresh.end());
    // Only the newest KEPT probes remain, with the fresh ones last.
    if (all.size() > KEPT) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(KEPT));
    // Never empty here, since all holds at least one usable probe, so the dereferences below are
    // valid.
    auto together = bounds(all);
    if (!together->agree() && !kept_.empty()) {
        // The kept probes no longer fit this machine's clock: start again from the new ones. New
        // ones that disagree among themselves (a coarse service clock) still give the middle of
        // their crossed bounds.
        all = std::move(usable_fresh);
        together = bounds(all);
    }
    kept_ = std::move(all);
    return ServerClock{together->middle()};
}

ServerClock ServerClock::from_sample(const Sample& sample) {
    // A single probe sets the service time against the midpoint of send and receive.
    return ServerClock{sample.server_ms - (sample.before_ms + sample.after_ms) / 2.0};
}

std::chrono::steady_clock::time_point ServerClock::instant_for(double server_ms) const {
    const auto now = std::chrono::steady_clock::now();
    return instant_for(server_ms, epoch_ms_now(), now);
}

std::chrono::steady_clock::time_point ServerClock::instant_for(double server_ms, double now_epoch_ms,
                                                               std::chrono::steady_clock::time_point now) const {
    using Instant = std::chrono::steady_clock::time_point;
    using Rep = Instant::duration::rep;
    // Milliseconds from the service's current time to the target: offset 4000, now 1000 and target
    // 5500 give 500 ms ahead of now.
    const double delta_ms = server_ms - (now_epoch_ms + offset_ms);
    if (std::isnan(delta_ms)) return now;

    // Bounds are checked in long double, which holds every 64-bit count exactly.
    const long double ticks_per_ms =
        static_cast<long double>(Instant::period::den) / static_cast<long double>(Instant::period::num) / 1000.0L;
    const long double delta_ticks = static_cast<long double>(delta_ms) * ticks_per_ms;
    const long double here = static_cast<long double>(now.time_since_epoch().count());
    if (delta_ticks >= 0) {
        const long double room = static_cast<long double>(std::numeric_limits<Rep>::max()) - here;
        // A target too far ahead saturates at the latest representable instant.
        if (!(delta_ticks < room)) return Instant::max();
        return now + Instant::duration(static_cast<Rep>(delta_ticks));
    }
    const long double room = here - static_cast<long double>(std::numeric_limits<Rep>::min());
    // A target too far back returns now, which is already past it.
    if (!(-delta_ticks < room)) return now;
    return now - Instant::duration(static_cast<Rep>(-delta_ticks));
}

}  // namespace recorder_cloud::clock
