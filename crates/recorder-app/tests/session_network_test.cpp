// The headless session modes against a service that misbehaves: one that drips its answers
// (shutdown must not wait for it) and one that loses its state mid-upload (the run must not end
// as a success).

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "recorder_cloud/api/api.hpp"
#include "recorder_cloud/testing/standin.hpp"
#include "session_processes.hpp"

namespace {

using namespace std::chrono_literals;
using namespace session_test;

// A service that lets a guest join its lobby, then answers every refresh and every ready flag one
// byte at a time, far slower than anyone waits.
class DrippingService {
public:
    DrippingService() {
        server_.Get("/api/me", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"id":"usr_bo","username":"bo"})", "application/json");
        });
        server_.Get("/api/time", [](const httplib::Request&, httplib::Response& res) {
            const auto now = std::chrono::duration<double, std::milli>(
                std::chrono::system_clock::now().time_since_epoch()).count();
            res.set_content(fmt::format(R"({{"nowMs":{}}})", now), "application/json");
        });
        server_.Post("/api/capture-sessions/join", [this](const httplib::Request&, httplib::Response& res) {
            joined_ = true;
            res.set_content(session().dump(), "application/json");
        });
        auto drip = [this](const httplib::Request&, httplib::Response& res) {
            drips_ += 1;
            res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
                // White space before the body: a valid answer that never ends in time.
                for (int i = 0; i < 600 && !closing_; ++i) {
                    if (!sink.write(" ", 1)) return false;
                    std::this_thread::sleep_for(200ms);
                }
                const std::string body = session().dump();
                sink.write(body.data(), body.size());
                sink.done();
                return true;
            });
        };
        server_.Get("/api/capture-sessions/ses_1", drip);
        server_.Post("/api/capture-sessions/ses_1/ready", drip);
        server_.Post("/api/capture-sessions/ses_1/leave",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~DrippingService() {
        closing_ = true;
        server_.stop();
        thread_.join();
    }

    std::string api() const { return fmt::format("http://127.0.0.1:{}/api", port_); }
    std::string web() const { return fmt::format("http://127.0.0.1:{}", port_); }
    bool joined() const { return joined_; }
    int drips() const { return drips_; }

private:
    static nlohmann::json session() {
        return {{"id", "ses_1"}, {"inviteCode", "ABC123"}, {"status", "lobby"}, {"hostUserId", "usr_ana"},
                {"serverNowMs", 1.0}, {"takes", nlohmann::json::array()},
                {"participants",
                 nlohmann::json::array({{{"id", "par_1"}, {"userId", "usr_ana"}, {"username", "ana"},
                                         {"isHost", true}, {"isMe", false}, {"isReady", true}},
                                        {{"id", "par_2"}, {"userId", "usr_bo"}, {"username", "bo"},
                                         {"isHost", false}, {"isMe", true}, {"isReady", false}}})}};
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> joined_ = false;
    std::atomic<int> drips_ = 0;
    std::atomic<bool> closing_ = false;
};

TEST(HeadlessShutdown, AGuestExitsSoonAfterSigtermWhileTheServiceDripsItsAnswers) {
    if (!can_run_session()) GTEST_SKIP() << "needs the X display and the sound server started by scripts/test.sh";
    DrippingService service;
    TempHome home("lumenta-drip");
    Child guest({LUMENTA_EXE, "--join-session", "ABC123"}, player_env(home, "tok_bo", service.api(), service.web()));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (service.drips() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(service.joined()) << guest.err();
    ASSERT_GT(service.drips(), 0) << guest.err();
    // Ready flags pile up behind the held refresh meanwhile.
    std::this_thread::sleep_for(3s);

    const auto signalled = std::chrono::steady_clock::now();
    guest.send_signal(SIGTERM);
    const auto status = guest.wait(60s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_EQ(status, 143) << guest.err();
    // Far below the 15 s a request may take, which the exit used to wait for (and for every queued
    // command). Not 2 s: in the loaded suite the engine's own shutdown alone took over a second.
    EXPECT_LT(took, recorder_cloud::api::Api::TIMEOUT / 3)
        << std::chrono::duration<double>(took).count() << " s\n" << guest.err();
    std::fprintf(stderr, "exit after SIGTERM: %.2f s\n", std::chrono::duration<double>(took).count());
}

TEST(HeadlessUploads, AServiceRestartedMidUploadEndsBothPlayersWithAnError) {
    if (!can_run_session()) GTEST_SKIP() << "needs the X display and the sound server started by scripts/test.sh";
    recorder_cloud::testing::Standin service;
    service.set_settings({{"clockOffsetMs", 4000}, {"startLeadMs", 1000}, {"stopLeadMs", 300}});
    // The pieces are held long enough for the service to go down while they travel.
    service.add_fault({{"pathPrefix", "/tus/uploads/"}, {"method", "PATCH"}, {"delayMs", 60000}, {"count", 100}});
    HostAndGuest players(service, {"2", "3", "Scrim", "1"});
    Child& host = players.host;
    Child& guest = players.guest;

    // Both uploads under way.
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << host.err() << guest.err();
        const auto uploads = service.state().at("uploads");
        if (uploads.size() >= 2) break;
        std::this_thread::sleep_for(100ms);
    }
    service.restart();

    const auto host_status = host.wait(240s);
    const auto guest_status = guest.wait(240s);
    EXPECT_NE(host_status, 0) << host.out() << host.err();
    EXPECT_NE(guest_status, 0) << guest.out() << guest.err();
    for (const Child* player : {&host, &guest}) {
        EXPECT_EQ(lines_starting_with(player->out_lines(), "session terminée"), std::vector<std::string>{})
            << player->out();
        // Said in one clear line: the upload failed, or never finished before the session went.
        const std::string err = player->err();
        EXPECT_TRUE(err.find("Error: upload en échec\n") != std::string::npos ||
                    err.find("Error: upload inachevé") != std::string::npos)
            << err;
    }
    EXPECT_EQ(lines_starting_with(host.out_lines(), "PRISE"), std::vector<std::string>{});
}

// A guest killed mid-take: without any signal the host does not wait for it beyond its bound. It
// publishes the take without the guest's length, sends its own video and ends naming whose video
// the review lacks.
TEST(HeadlessBounds, AHostWhoseGuestWasKilledMidTakeEndsWithinTheBoundNamingIt) {
    if (!can_run_session()) GTEST_SKIP() << "needs the X display and the sound server started by scripts/test.sh";
    recorder_cloud::testing::Standin service;
    service.set_settings({{"clockOffsetMs", 4000}, {"startLeadMs", 1000}, {"stopLeadMs", 300}});
    HostAndGuest players(service, {"2", "4", "Scrim", "1"});
    Child& host = players.host;
    Child& guest = players.guest;
    ASSERT_TRUE(guest.wait_for_err("encodage démarré", 120s)) << guest.err();
    std::this_thread::sleep_for(1s);
    guest.send_signal(SIGKILL);

    // The run's own deadline is 900 s; the bound is 30 s after the stop.
    ASSERT_EQ(host.wait(240s), 1) << host.out() << host.err();
    EXPECT_NE(host.err().find("sans durée de bo après 30 s"), std::string::npos) << host.err();
    EXPECT_NE(host.err().find("Error: prises incomplètes : sans vidéo de bo"), std::string::npos) << host.err();
    const auto lines = host.out_lines();
    EXPECT_EQ(lines_starting_with(lines, "PRISE Scrim #1 review=Some(").size(), 1u) << host.out();
    EXPECT_EQ(lines_starting_with(lines, "non envoyé"), std::vector<std::string>{}) << host.out();

    const auto state = service.state();
    const auto& session = state.at("sessions").at(0);
    EXPECT_EQ(session.at("status"), "closed");
    ASSERT_EQ(session.at("takes").size(), 1u);
    const auto& completed = state.at("completedUploads");
    ASSERT_EQ(completed.size(), 1u) << completed.dump(2);
    EXPECT_EQ(completed.at(0).at("userId"), players.ana.id);
}

// The guest's token revoked mid-take: signed out, the session gone under it. Its take is finished
// and named as not sent, and the run fails; the host still ends, naming the guest.
TEST(HeadlessBounds, AGuestSignedOutMidTakeNamesItsFileAsNotSentAndFails) {
    if (!can_run_session()) GTEST_SKIP() << "needs the X display and the sound server started by scripts/test.sh";
    recorder_cloud::testing::Standin service;
    service.set_settings({{"clockOffsetMs", 4000}, {"startLeadMs", 1000}, {"stopLeadMs", 300}});
    HostAndGuest players(service, {"2", "6", "Scrim", "1"});
    Child& host = players.host;
    Child& guest = players.guest;
    ASSERT_TRUE(guest.wait_for_err("encodage démarré", 120s)) << guest.err();
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(service.control_request("DELETE", "/tokens/" + players.bo.token).status, 204);

    const auto guest_status = guest.wait(120s);
    ASSERT_TRUE(guest_status.has_value()) << guest.err();
    EXPECT_NE(*guest_status, 0) << guest.out() << guest.err();
    const auto lines = guest.out_lines();
    const auto files = recorded(lines);
    ASSERT_EQ(files.size(), 1u) << guest.out() << guest.err();
    EXPECT_EQ(lines_starting_with(lines, "non envoyé"),
              std::vector<std::string>{"non envoyé : " + files[0].first.string()})
        << guest.out();
    EXPECT_GT(files[0].second, 0u);

    ASSERT_EQ(host.wait(240s), 1) << host.out() << host.err();
    EXPECT_NE(host.err().find("sans vidéo de bo"), std::string::npos) << host.err();
}

}  // namespace
