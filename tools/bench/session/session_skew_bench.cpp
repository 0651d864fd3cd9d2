// Start skew of a synchronised take: a host and a guest (`lumenta --host-session` and
// `lumenta --join-session`) record takes together against the stand-in service, whose clock runs
// seconds ahead of this machine so that only a synced clock starts them together. For every take
// the two players' reported capture origins (service time) are compared.
//
// Needs the X display and the sound server (scripts/lib/desktop.sh) and the stand-in's packages:
//
//     bash -c 'source scripts/lib/desktop.sh; trap stop_started EXIT; start_virtual_display;
//              start_sound_server; build/session_skew_bench --runs 3 --takes 5'
//
// Options: --runs N (3), --takes N per run (5), --seconds N per take (2), --offset-ms N (5000),
// --lead-ms N, the service's start lead (3000).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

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

struct TakeStart {
    double scheduled_ms = 0;
    double host_ms = 0;
    double guest_ms = 0;
};

// One session of `takes` takes; the origins of every take both players reported.
std::vector<TakeStart> run_once(const Options& o) {
    recorder_cloud::testing::Standin service;
    service.set_settings({{"clockOffsetMs", o.offset_ms}, {"startLeadMs", o.lead_ms}});
    const auto host_user = service.create_user("hote");
    const auto guest_user = service.create_user("invite");
    session_test::TempHome host_home("lumenta-skew-host");
    session_test::TempHome guest_home("lumenta-skew-guest");

    session_test::Child host({LUMENTA_EXE, "--host-session", "2", std::to_string(o.seconds), "Skew",
                              std::to_string(o.takes)},
                             env_for(host_home, host_user.token, service));
    const auto code = host.wait_for_line("CODE=", 60s);
    if (!code) throw std::runtime_error("pas de code d'invitation : " + host.err());
    session_test::Child guest({LUMENTA_EXE, "--join-session", code->substr(5)},
                              env_for(guest_home, guest_user.token, service));
    const auto host_status = host.wait(std::chrono::seconds(120 + 30 * o.takes));
    const auto guest_status = guest.wait(60s);
    if (host_status != 0 || guest_status != 0) {
        throw std::runtime_error(fmt::format("échec de la session (hôte {}, invité {})\n{}\n{}",
                                             host_status.value_or(-1), guest_status.value_or(-1), host.err(),
                                             guest.err()));
    }

    // The first report of a take carries the origin alone; the second adds the length.
    std::map<double, TakeStart> takes;
    const auto state = service.state();
    for (const auto& report : state.at("reports")) {
        if (!report.at("durationSeconds").is_null() || report.at("takeStartAtMs").is_null()) continue;
        TakeStart& take = takes[report.at("takeStartAtMs").get<double>()];
        take.scheduled_ms = report.at("takeStartAtMs").get<double>();
        (report.at("userId") == host_user.id ? take.host_ms : take.guest_ms) = report.at("originMs").get<double>();
    }
    std::vector<TakeStart> out;
    for (const auto& [start, take] : takes) {
        if (take.host_ms != 0 && take.guest_ms != 0) out.push_back(take);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
        std::fprintf(stderr, "DISPLAY et PULSE_SERVER requis (scripts/lib/desktop.sh)\n");
        return 2;
    }
    std::printf("service clock offset %.0f ms, start lead %.0f ms, %d run(s) of %d take(s) of %d s\n", o.offset_ms,
                o.lead_ms, o.runs, o.takes, o.seconds);
    std::vector<double> skews;
    for (int run = 1; run <= o.runs; ++run) {
        std::vector<TakeStart> takes;
        try {
            takes = run_once(o);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "run %d: %s\n", run, e.what());
            return 1;
        }
        for (std::size_t i = 0; i < takes.size(); ++i) {
            const auto& t = takes[i];
            const double skew = std::abs(t.host_ms - t.guest_ms);
            skews.push_back(skew);
            std::printf("run %d take %zu: skew %.3f ms (host %+.3f ms, guest %+.3f ms after the scheduled start)\n",
                        run, i + 1, skew, t.host_ms - t.scheduled_ms, t.guest_ms - t.scheduled_ms);
        }
    }
    if (skews.empty()) return 1;
    std::sort(skews.begin(), skews.end());
    const double mean = std::accumulate(skews.begin(), skews.end(), 0.0) / static_cast<double>(skews.size());
    std::printf("%zu takes: min %.3f ms, median %.3f ms, mean %.3f ms, max %.3f ms\n", skews.size(), skews.front(),
                skews[skews.size() / 2], mean, skews.back());
    return 0;
}
