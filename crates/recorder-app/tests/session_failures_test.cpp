// A host and a guest when one answer of the service fails: each request of a session sent again
// until the service takes it, a service that never takes it, a player whose own recording fails,
// a signal during a far countdown.

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <csignal>
#include <cstring>
#include <regex>

#include "recorder_cloud/testing/standin.hpp"
#include "recorder_core/testing/sanitizers.hpp"
#include "session_processes.hpp"

namespace {

using namespace std::chrono_literals;
using namespace session_test;
namespace fs = std::filesystem;

// Short leads keep each session short; the service's clock runs ahead so that only a synced
// clock starts the takes together.
void short_session(recorder_cloud::testing::Standin& service) {
    service.set_settings({{"clockOffsetMs", 4000}, {"startLeadMs", 1000}, {"stopLeadMs", 300}});
}

std::string session_path(recorder_cloud::testing::Standin& service, std::string_view action) {
    const std::string id = service.state().at("sessions").at(0).at("id");
    return "/api/capture-sessions/" + id + "/" + std::string(action);
}

bool wait_for_both(Child& host, Child& guest, std::string_view text) {
    return host.wait_for_err(text, 120s) && guest.wait_for_err(text, 120s);
}

struct FailedRequest {
    std::string name;
    std::string action;  // the session's path after its id; "join" is the join itself
    bool cut;            // a closed connection, else one 503
    std::uint64_t takes = 1;
    // Armed once both record, so that it hits a length report rather than a start report.
    bool once_recording = false;
};

std::string case_name(const testing::TestParamInfo<FailedRequest>& info) { return info.param.name; }

void PrintTo(const FailedRequest& c, std::ostream* out) { *out << c.name; }

class OneFailedAnswer : public testing::TestWithParam<FailedRequest> {};

// One failed answer to any request of the session: the request is sent again, the take is
// recorded by both, published (or discarded, for a second take) as the host decides, and both
// end well.
TEST_P(OneFailedAnswer, IsSentAgainAndTheSessionEndsWell) {
    if (!can_run_session()) GTEST_SKIP() << "needs the X display and the sound server started by scripts/test.sh";
    const auto& c = GetParam();
    recorder_cloud::testing::Standin service;
    short_session(service);
    nlohmann::json fault = {{"method", "POST"}};
    if (c.cut) {
        fault["cut"] = true;
    } else {
        fault["status"] = 503;
        fault["body"] = {{"key", "errors.unavailable"}};
    }
    auto arm = [&] {
        fault["path"] = c.action == "join" ? "/api/capture-sessions/join" : session_path(service, c.action);
        service.add_fault(fault);
    };
    HostAndGuest players(service, {"2", "3", "Scrim", std::to_string(c.takes)}, [&](HostAndGuest&) {
        if (!c.once_recording) arm();
    });
    Child& host = players.host;
    Child& guest = players.guest;
    if (c.once_recording) {
        ASSERT_TRUE(wait_for_both(host, guest, "encodage démarré")) << host.err() << guest.err();
        arm();
    }

    ASSERT_EQ(host.wait(240s), 0) << host.out() << host.err();
    ASSERT_EQ(guest.wait(120s), 0) << guest.out() << guest.err();
    const auto state = service.state();
    EXPECT_EQ(state.at("faults").at(0).at("remaining"), 0) << "the fault was never hit";
    EXPECT_EQ(recorded(host.out_lines()).size(), c.takes) << host.out();
    EXPECT_EQ(recorded(guest.out_lines()).size(), c.takes) << guest.out();
    const auto& session = state.at("sessions").at(0);
    ASSERT_EQ(session.at("takes").size(), 1u) << session.dump(2);
    EXPECT_EQ(session.at("discardedTakes").size(), c.takes - 1);
    for (const auto& slot : session.at("takes").at(0).at("uploads")) EXPECT_EQ(slot.at("status"), "uploaded");
    EXPECT_EQ(lines_starting_with(host.out_lines(), "PRISE Scrim #1 review=Some(").size(), 1u) << host.out();
    EXPECT_EQ(lines_starting_with(host.out_lines(), "PRISE").size(), 1u) << host.out();
}

std::vector<FailedRequest> failed_requests() {
    std::vector<FailedRequest> cases;
    for (const bool cut : {false, true}) {
        const std::string how = cut ? "Cut" : "Unavailable";
        cases.push_back({"Join" + how, "join", cut});
        cases.push_back({"Ready" + how, "ready", cut});
        cases.push_back({"Start" + how, "start", cut});
        cases.push_back({"Stop" + how, "stop", cut});
        cases.push_back({"LengthReport" + how, "report", cut, 1, true});
        cases.push_back({"Publish" + how, "publish", cut});
        cases.push_back({"Discard" + how, "discard", cut, 2});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(SessionRequests, OneFailedAnswer, testing::ValuesIn(failed_requests()), case_name);

// The service never takes the publish: the host does not wait for it after a signal, and each
// player names its own file as not sent and fails.
TEST(SessionFailures, APublishThatNeverGoesThroughLeavesBothFilesNamedAndSignalsObeyed) {
    if (!can_run_session()) GTEST_SKIP() << "needs the X display and the sound server started by scripts/test.sh";
    recorder_cloud::testing::Standin service;
    short_session(service);
    HostAndGuest players(service, {"2", "3", "Scrim", "1"}, [&](HostAndGuest&) {
        service.add_fault({{"path", session_path(service, "publish")}, {"method", "POST"}, {"status", 503},
                           {"count", 100000}});
    });
    Child& host = players.host;
    Child& guest = players.guest;
    ASSERT_TRUE(host.wait_for_line("enregistré : ", 120s).has_value()) << host.err();
    ASSERT_TRUE(guest.wait_for_line("enregistré : ", 120s).has_value()) << guest.err();
    // Publish refused a few times over.
    std::this_thread::sleep_for(4s);

    for (Child* player : {&host, &guest}) {
        const auto signalled = std::chrono::steady_clock::now();
        player->send_signal(SIGTERM);
        const auto status = player->wait(60s);
        const auto took = std::chrono::steady_clock::now() - signalled;
        ASSERT_TRUE(status.has_value()) << player->err();
        EXPECT_NE(*status, 0) << player->err();
        EXPECT_LT(took, 30s) << player->err();
        const auto lines = player->out_lines();
        const auto files = recorded(lines);
        ASSERT_EQ(files.size(), 1u) << player->out();
        EXPECT_EQ(lines_starting_with(lines, "non envoyé"),
                  std::vector<std::string>{"non envoyé : " + files[0].first.string()})
            << player->out();
    }
    EXPECT_EQ(lines_starting_with(host.out_lines(), "PRISE"), std::vector<std::string>{}) << host.out();
}

// A signal to the host while the start is still far ahead: nobody recorded the take, so it is
// not published and no PRISE line is printed.
TEST(SessionFailures, ASignalBeforeAFarStartPublishesNothing) {
    if (!can_run_session()) GTEST_SKIP() << "needs the X display and the sound server started by scripts/test.sh";
    recorder_cloud::testing::Standin service;
    service.set_settings({{"clockOffsetMs", 4000}, {"startLeadMs", 600000}, {"stopLeadMs", 300}});
    HostAndGuest players(service, {"2", "3", "Scrim", "1"});
    Child& host = players.host;
    ASSERT_TRUE(host.wait_for_err("départ synchronisé programmé", 120s)) << host.err();
    host.send_signal(SIGTERM);
    ASSERT_EQ(host.wait(30s), 143) << host.out() << host.err();
    EXPECT_EQ(lines_starting_with(host.out_lines(), "PRISE"), std::vector<std::string>{}) << host.out();
    EXPECT_EQ(recorded(host.out_lines()).size(), 0u) << host.out();
    const auto session = service.state().at("sessions").at(0);
    EXPECT_EQ(session.at("takes").size(), 0u) << session.dump(2);
}

// The host's disk fills early in a long take: the take stops for everyone within seconds, the
// host names what fitted as incomplete and fails, the guest's file is sent.
TEST(SessionFailures, AHostWhoseDiskFillsStopsTheTakeForEveryone) {
    if (!can_run_session()) GTEST_SKIP() << "needs the X display and the sound server started by scripts/test.sh";
    recorder_cloud::testing::Standin service;
    short_session(service);
    constexpr int TAKE_SECONDS = 60;
    // The host's videos folder becomes a small disk once the session exists, before the take.
    // The test display barely changes: a minute of it takes about 200 KiB.
    const char* size = recorder_core::testing::sanitized_build ? "size=16k" : "size=32k";
    fs::path videos;
    int mounted = -1;
    int mount_error = 0;
    HostAndGuest players(service, {"2", std::to_string(TAKE_SECONDS), "Scrim", "1"}, [&](HostAndGuest& p) {
        videos = p.host_home.path() / "Videos";
        mounted = ::mount("tmpfs", videos.c_str(), "tmpfs", 0, size);
        mount_error = errno;
    });
    if (mounted != 0) GTEST_SKIP() << "mounting a small tmpfs needs root: " << std::strerror(mount_error);
    struct Unmount {
        fs::path dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{videos};
    Child& host = players.host;
    Child& guest = players.guest;

    ASSERT_EQ(host.wait(240s), 1) << host.out() << host.err();
    ASSERT_EQ(guest.wait(120s), 0) << guest.out() << guest.err();
    EXPECT_NE(host.err().find("No space left on device"), std::string::npos) << host.err();
    static const std::regex INCOMPLETE(R"(enregistré : (.+) \(incomplet\))");
    std::smatch partial;
    const auto host_lines = host.out_lines();
    ASSERT_TRUE(std::any_of(host_lines.begin(), host_lines.end(),
                            [&](const std::string& l) { return std::regex_match(l, partial, INCOMPLETE); }))
        << host.out();
    EXPECT_EQ(fs::path(partial[1].str()).parent_path(), videos);
    // Stopped with the host's failure, far before the take's length.
    const auto guest_files = recorded(guest.out_lines());
    ASSERT_EQ(guest_files.size(), 1u) << guest.out();
    EXPECT_LT(guest_files[0].second, 30u * TAKE_SECONDS / 2) << guest.out();
    const auto session = service.state().at("sessions").at(0);
    ASSERT_EQ(session.at("takes").size(), 1u) << session.dump(2);
}

}  // namespace
