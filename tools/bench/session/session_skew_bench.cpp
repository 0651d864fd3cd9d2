// Start skew of a synchronised take: a host and a guest (`lumenta --host-session` and
// `lumenta --join-session`) record takes together against the stand-in service, whose clock runs
// seconds ahead of this machine so that only a synced clock starts them together. Both players
// share this machine's wall clock, so each reported origin (service time) minus the offset that
// player had measured is the true local instant its capture started: the skew is the difference
// of those instants, and an offset measured wrong shows in it. The stand-in can delay every
// request and every answer (--delay-ms, --jitter-ms) as a network would.
//
// Needs the X display and the sound server (scripts/lib/desktop.sh) and the stand-in's packages:
//
//     bash -c 'source scripts/lib/desktop.sh; trap stop_started EXIT; start_virtual_display;
//              start_sound_server; build/session_skew_bench --runs 5 --takes 3 --delay-ms 50 --jitter-ms 20'
//
// Options: --runs N (3), --takes N per run (5), --seconds N per take (2), --offset-ms N (5000),
// --lead-ms N, the service's start lead (3000), --delay-ms N for each request and each answer (0),
// --jitter-ms N drawn either side of that delay (0), --lumenta PATH (this build's), --max-ms N: the
// exit status is 1 when a take's skew exceeds N ms.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "recorder_cloud/clock.hpp"

#include "recorder_cloud/testing/standin.hpp"
#include "session_processes.hpp"

namespace {

using namespace std::chrono_literals;

struct Options {
    int runs = 3;
    int takes = 5;
    int seconds = 2;
    double offset_ms = 5000;
    double lead_ms = 3000;
    int delay_ms = 0;
    int jitter_ms = 0;
    std::string lumenta = LUMENTA_EXE;
    std::optional<double> max_ms;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--runs") o.runs = std::atoi(value);
        else if (name == "--takes") o.takes = std::atoi(value);
        else if (name == "--seconds") o.seconds = std::atoi(value);
        else if (name == "--offset-ms") o.offset_ms = std::atof(value);
        else if (name == "--lead-ms") o.lead_ms = std::atof(value);
        else if (name == "--delay-ms") o.delay_ms = std::atoi(value);
        else if (name == "--jitter-ms") o.jitter_ms = std::atoi(value);
        else if (name == "--lumenta") o.lumenta = value;
        else if (name == "--max-ms") o.max_ms = std::atof(value);
        else {
            std::fprintf(stderr, "option inconnue : %s\n", name.c_str());
            std::exit(2);
        }
    }
    return o;
}

std::map<std::string, std::optional<std::string>> env_for(const session_test::TempHome& home, const std::string& token,
                                                          const recorder_cloud::testing::Standin& service) {
    return {{"HOME", home.path().string()}, {"KR_TOKEN", token},           {"KR_API_URL", service.api()},
            {"KR_WEB_URL", service.web()},  {"NO_COLOR", "1"},             {"KR_PROFILE", std::nullopt},
            {"KR_SENTRY_DSN", std::nullopt}, {"USERPROFILE", std::nullopt}};
}

// A log line's time stamp ("2026-01-02T03:04:05.123456Z ...") in local epoch ms.
std::optional<double> stamp_ms(const std::string& line) {
    std::tm tm{};
    int micros = 0;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &micros) != 7) {
        return std::nullopt;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(timegm(&tm)) * 1000.0 + micros / 1000.0;
}

// Every offset a player measured, with the local time it was logged.
struct Sync {
    double at_ms = 0;
    double offset_ms = 0;
};

std::vector<Sync> syncs_in(const std::string& log) {
    std::vector<Sync> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("horloge serveur") == std::string::npos) continue;
        const auto field = line.find("offset_ms=");
        const auto at = stamp_ms(line);
        if (field == std::string::npos || !at) continue;
        out.push_back({*at, std::strtod(line.c_str() + field + 10, nullptr)});
    }
    return out;
}

// The offset a player converted its origin with: the last one measured before that instant.
std::optional<double> offset_at(const std::vector<Sync>& syncs, double origin_ms) {
    std::optional<double> found;
    for (const Sync& s : syncs) {
        if (s.at_ms <= origin_ms - s.offset_ms) found = s.offset_ms;
    }
    return found;
}

// This machine's offset to the stand-in's clock, from its control interface (never delayed):
// the midpoint of the fastest of a few round trips.
double true_offset(recorder_cloud::testing::Standin& service) {
    double best_rtt = 1e9;
    double offset = 0;
    for (int i = 0; i < 20; ++i) {
        const double before = recorder_cloud::clock::epoch_ms_now();
        const double server = service.state().at("serverNowMs").get<double>();
        const double after = recorder_cloud::clock::epoch_ms_now();
        if (after - before < best_rtt) {
            best_rtt = after - before;
            offset = server - (before + after) / 2;
        }
    }
    return offset;
}

struct Player {
    double origin_ms = 0;  // reported, service time
    double offset_ms = 0;  // the offset it was converted with
};

struct TakeStart {
    double scheduled_ms = 0;
    Player host;
    Player guest;
};

struct Run {
    double true_offset_ms = 0;
    std::vector<TakeStart> takes;
};

// One session of `takes` takes; the origins of every take both players reported.
Run run_once(const Options& o) {
    recorder_cloud::testing::Standin service;
    service.set_settings({{"clockOffsetMs", o.offset_ms}, {"startLeadMs", o.lead_ms}});
    if (o.delay_ms > 0) {
        service.add_fault({{"pathPrefix", "/api/"},
                           {"count", 1'000'000'000},
                           {"delayMs", o.delay_ms},
                           {"answerDelayMs", o.delay_ms},
                           {"jitterMs", o.jitter_ms}});
    }
    Run run;
    run.true_offset_ms = true_offset(service);
    const auto host_user = service.create_user("hote");
    const auto guest_user = service.create_user("invite");
    session_test::TempHome host_home("lumenta-skew-host");
    session_test::TempHome guest_home("lumenta-skew-guest");

    session_test::Child host({o.lumenta, "--host-session", "2", std::to_string(o.seconds), "Skew",
                              std::to_string(o.takes)},
                             env_for(host_home, host_user.token, service));
    const auto code = host.wait_for_line("CODE=", 60s);
    if (!code) throw std::runtime_error("pas de code d'invitation : " + host.err());
    session_test::Child guest({o.lumenta, "--join-session", code->substr(5)},
                              env_for(guest_home, guest_user.token, service));
    const auto host_status = host.wait(std::chrono::seconds(120 + 30 * o.takes));
    const auto guest_status = guest.wait(60s);
    if (host_status != 0 || guest_status != 0) {
        throw std::runtime_error(fmt::format("échec de la session (hôte {}, invité {})\n{}\n{}",
                                             host_status.value_or(-1), guest_status.value_or(-1), host.err(),
                                             guest.err()));
    }
    const auto host_syncs = syncs_in(host.err());
    const auto guest_syncs = syncs_in(guest.err());

    // The first report of a take carries the origin alone; the second adds the length.
    std::map<double, TakeStart> takes;
    const auto state = service.state();
    for (const auto& report : state.at("reports")) {
        if (!report.at("durationSeconds").is_null() || report.at("takeStartAtMs").is_null()) continue;
        TakeStart& take = takes[report.at("takeStartAtMs").get<double>()];
        take.scheduled_ms = report.at("takeStartAtMs").get<double>();
        const bool is_host = report.at("userId") == host_user.id;
        const double origin = report.at("originMs").get<double>();
        const auto offset = offset_at(is_host ? host_syncs : guest_syncs, origin);
        if (!offset) throw std::runtime_error("aucune ligne « horloge serveur » avant l'origine d'une prise");
        (is_host ? take.host : take.guest) = Player{origin, *offset};
    }
    for (const auto& [start, take] : takes) {
        if (take.host.origin_ms != 0 && take.guest.origin_ms != 0) run.takes.push_back(take);
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
        std::fprintf(stderr, "DISPLAY et PULSE_SERVER requis (scripts/lib/desktop.sh)\n");
        return 2;
    }
    std::printf("service clock offset %.0f ms, start lead %.0f ms, network %d±%d ms each way, %d run(s) of %d "
                "take(s) of %d s, %s\n",
                o.offset_ms, o.lead_ms, o.delay_ms, o.jitter_ms, o.runs, o.takes, o.seconds, o.lumenta.c_str());
    std::vector<double> skews;
    std::vector<double> reported;
    std::vector<double> offset_errors;  // one per player and run
    for (int run = 1; run <= o.runs; ++run) {
        Run r;
        try {
            r = run_once(o);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "run %d: %s\n", run, e.what());
            return 1;
        }
        for (const auto& t : r.takes) {
            // Each run measures once (more only past a minute): its first take carries the offsets.
            offset_errors.push_back(t.host.offset_ms - r.true_offset_ms);
            offset_errors.push_back(t.guest.offset_ms - r.true_offset_ms);
            break;
        }
        for (std::size_t i = 0; i < r.takes.size(); ++i) {
            const auto& t = r.takes[i];
            // Local instants of both starts, and where the scheduled start really fell locally.
            const double host_at = t.host.origin_ms - t.host.offset_ms;
            const double guest_at = t.guest.origin_ms - t.guest.offset_ms;
            const double scheduled_at = t.scheduled_ms - r.true_offset_ms;
            const double skew = std::abs(host_at - guest_at);
            skews.push_back(skew);
            reported.push_back(std::abs(t.host.origin_ms - t.guest.origin_ms));
            std::printf("run %d take %zu: skew %.3f ms (reported %.3f ms); host %+.3f ms, guest %+.3f ms after the "
                        "scheduled start; offset errors host %+.3f ms, guest %+.3f ms\n",
                        run, i + 1, skew, reported.back(), host_at - scheduled_at, guest_at - scheduled_at,
                        t.host.offset_ms - r.true_offset_ms, t.guest.offset_ms - r.true_offset_ms);
        }
    }
    if (skews.empty()) return 1;
    const auto summary = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
        return fmt::format("min {:.3f} ms, median {:.3f} ms, mean {:.3f} ms, max {:.3f} ms", v.front(),
                           v[v.size() / 2], mean, v.back());
    };
    std::printf("%zu takes: skew %s\n", skews.size(), summary(skews).c_str());
    std::printf("%zu takes: reported skew (each in its own clock) %s\n", reported.size(), summary(reported).c_str());
    if (!offset_errors.empty()) {
        std::printf("offset errors (first take of each run): from %+.3f ms to %+.3f ms\n",
                    *std::min_element(offset_errors.begin(), offset_errors.end()),
                    *std::max_element(offset_errors.begin(), offset_errors.end()));
    }
    const double worst = *std::max_element(skews.begin(), skews.end());
    if (o.max_ms && worst > *o.max_ms) {
        std::printf("skew %.3f ms above %.3f ms\n", worst, *o.max_ms);
        return 1;
    }
    return 0;
}
