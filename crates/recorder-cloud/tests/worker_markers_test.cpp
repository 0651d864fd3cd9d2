// The worker's marker queue and bug reports against the stand-in service.

#include <gtest/gtest.h>

#include "recorder_cloud/clock.hpp"
#include "worker_support.hpp"

namespace {

using namespace worker_support;

// A host whose take is running, so that the service takes markers.
struct MarkerFixture : ::testing::Test {
    // The service's clock runs 5000 ms ahead, so a marker pressed at time t is expected at
    // epoch_ms(t) + 5000.
    Standin service{{"--clock-offset-ms", "5000"}};
    HostingWorker host{service};
    // These members are declared after `host` and so initialised after it; moving them above it
    // would read an unbuilt object.
    RunningWorker& worker = host.worker;
    std::string session_id = host.session.id;

    void SetUp() override { host.start_take(); }

    // Faults are aimed at this path so that only marker posts are disturbed.
    std::string markers_path() const { return fmt::format("/api/capture-sessions/{}/markers", session_id); }

    // The service times of the markers the service holds, in arrival order.
    std::vector<double> received() {
        std::vector<double> at;
        const auto state = service.state();
        for (const auto& m : state.at("markers")) at.push_back(m.at("atMs").get<double>());
        return at;
    }
};

// Press times one second apart from a fixed start.
std::chrono::system_clock::time_point press(int i) {
    // The start is fixed at the first call and shared by every test in the process, so spacings
    // are exact: press(3) minus press(1) is 2000 ms.
    static const auto start = std::chrono::system_clock::now();
    return start + std::chrono::seconds(i);
}

TEST_F(MarkerFixture, AMarkerIsPostedInTheServicesTime) {
    worker.send(CloudCommand::AddMarker{press(0)});
    wait_until([&] { return received().size() == 1; });
    EXPECT_NEAR(received()[0], recorder_cloud::clock::epoch_ms(press(0)) + 5000, 100);
    EXPECT_TRUE(worker.errors().empty());
}

// During an outage 200 markers wait and the 201st is dropped; when the service is back they are
// posted oldest first.
TEST_F(MarkerFixture, MarkersWaitThroughAnOutageUpToTwoHundred) {
    // The large count keeps the outage up for the whole test, and the returned handle lets
    // `fault_hits` count the attempts it refused.
    auto outage = service.add_fault({{"path", markers_path()}, {"status", 503}, {"count", 100000}});
    for (int i = 0; i < 201; ++i) worker.send(CloudCommand::AddMarker{press(i)});
    // Each command's flush and the refresh after it try the oldest marker once.
    wait_until([&] { return fault_hits(service, outage) >= 2 * 201; });
    service.control_request("DELETE", "/faults");

    wait_until([&] { return received().size() >= 200; });
    // Extra time shows that no 201st marker arrives later.
    worker.drain_for(1000ms);
    const auto at = received();
    ASSERT_EQ(at.size(), 200u);
    // The first marker kept is press(0), so the one dropped was the newest; gaps of exactly 1000
    // ms show the rest arrive oldest first with none missing.
    EXPECT_NEAR(at[0], recorder_cloud::clock::epoch_ms(press(0)) + 5000, 100);
    for (std::size_t i = 1; i < at.size(); ++i) EXPECT_NEAR(at[i] - at[i - 1], 1000.0, 1e-6) << i;
    EXPECT_TRUE(worker.errors().empty());
}

// Network failures, 429 and 5xx keep the marker for the next flush, silently.
TEST_F(MarkerFixture, TemporaryFailuresKeepTheMarker) {
    const std::vector<nlohmann::json> faults = {
        {{"cut", true}}, {{"status", 429}}, {{"status", 500}}, {{"status", 503}, {"body", {{"key", "errors.busy"}}}}};
    for (std::size_t i = 0; i < faults.size(); ++i) {
        SCOPED_TRACE(faults[i].dump());
        auto fault = faults[i];
        fault["path"] = markers_path();
        // Each fault answers only two attempts, after which the marker gets through; waiting for i
        // + 1 markers shows none was dropped.
        fault["count"] = 2;
        service.add_fault(fault);
        worker.send(CloudCommand::AddMarker{press(static_cast<int>(i))});
        wait_until([&] { return received().size() == i + 1; });
    }
    EXPECT_TRUE(worker.errors().empty());
}

// A refusal drops that marker with a message; the next one goes out in the same flush.
TEST_F(MarkerFixture, ARefusedMarkerIsReportedAndTheNextOneSent) {
    // The first press waits (its own flush and the refresh after it); the second press's flush
    // then meets the refusal with both in the queue.
    service.add_fault({{"path", markers_path()}, {"status", 503}, {"count", 2}, {"delayMs", 200}});
    // The two delayed 503s are used up by the first press, so the 422 meets press(0) and press(1)
    // goes out in the same flush, as the arrival time below confirms.
    service.add_fault({{"path", markers_path()}, {"status", 422}, {"body", {{"key", "errors.invalidMarker"}}}});
    worker.send(CloudCommand::AddMarker{press(0)});
    worker.send(CloudCommand::AddMarker{press(1)});

    auto error = worker.wait_for<CloudEvent::Error>();
    EXPECT_EQ(error.message, "Marqueur non enregistré : refusé par Korvala (422) : marqueur invalide");
    wait_until([&] { return received().size() == 1; });
    EXPECT_NEAR(received()[0], recorder_cloud::clock::epoch_ms(press(1)) + 5000, 100);
    worker.drain_for(500ms);
    // Only the refused marker produced an error event.
    EXPECT_EQ(worker.errors().size(), 1u);
}

// A 401 on a marker drops it but does not sign the user out.
TEST_F(MarkerFixture, AnUnauthorisedMarkerIsDroppedWithoutSigningOut) {
    service.add_fault({{"path", markers_path()}, {"status", 401}});
    worker.send(CloudCommand::AddMarker{press(0)});
    EXPECT_EQ(worker.wait_for<CloudEvent::Error>().message, "Marqueur non enregistré : non connecté à Korvala");
    worker.drain_for(500ms);
    EXPECT_EQ(worker.count_seen<CloudEvent::SignedOut>(), 0);
    // The token entry survives, so the 401 did not sign the user out.
    EXPECT_FALSE(worker.store->entries().empty());
    EXPECT_TRUE(received().empty());
}

TEST_F(MarkerFixture, WaitingMarkersReachTheTakeBeforeItIsPublished) {
    service.add_fault({{"path", markers_path()}, {"status", 503}, {"count", 2}, {"delayMs", 300}});
    worker.send(CloudCommand::AddMarker{press(0)});
    worker.send(CloudCommand::StopRecording{});
    worker.send(CloudCommand::Publish{"Scrim", std::nullopt});
    worker.wait_for_session([](const auto& s) { return !s.takes.empty(); });
    const auto takes = service.state().at("sessions").at(0).at("takes");
    ASSERT_EQ(takes.size(), 1u);
    // The marker that waited through two delayed 503s is still attached to the take before
    // publishing finishes.
    EXPECT_EQ(takes[0].at("markers").size(), 1u);
}

TEST_F(MarkerFixture, LeavingTheSessionDropsWaitingMarkers) {
    auto outage = service.add_fault({{"path", markers_path()}, {"status", 503}, {"count", 100000}});
    worker.send(CloudCommand::AddMarker{press(0)});
    wait_until([&] { return fault_hits(service, outage) >= 1; });
    worker.send(CloudCommand::LeaveSession{});
    worker.wait_for<CloudEvent::Session>([](const auto& e) { return !e.session; });
    service.control_request("DELETE", "/faults");
    worker.send(CloudCommand::CreateSession{});
    worker.wait_for_session();
    worker.drain_for(1000ms);
    // After leaving and creating a new session, the queued marker is never posted.
    EXPECT_TRUE(received().empty());
}

// ---- bug reports --------------------------------------------------------------------------

recorder_cloud::api::BugReport report(std::string title) {
    // Title, description, version, log lines and a map of system details.
    return {std::move(title), "La capture s'arrête.", "0.4.1", {"ligne 1", "ligne 2"}, {{"OS", "linux x86_64"}}};
}

TEST(WorkerBugReport, IsSentOnItsOwnThread) {
    Standin service;
    auto user = service.create_user("ana");
    RunningWorker worker(service.config(), user.token);
    worker.wait_for<CloudEvent::SignedIn>();
    worker.send(CloudCommand::SendBugReport{report("Écran noir")});
    // The first report the service files gets issue number 1.
    EXPECT_EQ(worker.wait_for<CloudEvent::BugReportSent>().issue_number, 1u);
    const auto sent = service.state().at("bugReports").at(0);
    EXPECT_EQ(sent.at("title"), "Écran noir");
    EXPECT_EQ(sent.at("username"), "ana");
    EXPECT_EQ(sent.at("logs"), nlohmann::json::array({"ligne 1", "ligne 2"}));
}

TEST(WorkerBugReport, WithoutATokenIsRefusedLocally) {
    Standin service;
    RunningWorker worker(service.config());
    worker.wait_for<CloudEvent::SignedOut>();
    worker.send(CloudCommand::SendBugReport{report("Écran noir")});
    EXPECT_EQ(worker.wait_for<CloudEvent::BugReportFailed>().message,
              "Connectez-vous à Korvala pour envoyer un signalement.");
    // The refusal happens before any request reaches the service.
    EXPECT_TRUE(service.requests().empty());
}

TEST(WorkerBugReport, EachFailureHasItsMessage) {
    const std::string unavailable = fmt::format("Les signalements ne sont pas encore activés. Écrivez-nous à {}.",
                                                recorder_cloud::worker::SUPPORT_EMAIL);
    struct Case {
        nlohmann::json fault;
        std::string message;
    };
    // The whole list runs on one signed-in worker; each fault is added just before its report.
    const std::vector<Case> cases = {
        {{{"cut", true}}, "Korvala est injoignable : réessayez dans un instant."},
        {{{"status", 401}}, "Connectez-vous à Korvala pour envoyer un signalement."},
        {{{"status", 503}, {"body", {{"key", "errors.bugReportsUnavailable"}}}}, unavailable},
        // The not-yet-activated key wins over the 429 message.
        {{{"status", 429}, {"body", {{"key", "errors.bugReportsUnavailable"}}}}, unavailable},
        {{{"status", 429}}, "Trop de signalements d'affilée : réessayez dans quelques minutes."},
        {{{"status", 500}}, "Le signalement n'a pas pu être envoyé. Réessayez dans un instant."},
        {{{"status", 201}, {"body", "pas du JSON"}}, "Le signalement n'a pas pu être envoyé. Réessayez dans un instant."},
    };
    Standin service;
    auto user = service.create_user("ana");
    RunningWorker worker(service.config(), user.token);
    worker.wait_for<CloudEvent::SignedIn>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        auto fault = c.fault;
        fault["path"] = "/api/bug-reports";
        service.add_fault(fault);
        worker.send(CloudCommand::SendBugReport{report("Écran noir")});
        EXPECT_EQ(worker.wait_for<CloudEvent::BugReportFailed>().message, c.message);
    }
    // A refused report does not sign the user out.
    EXPECT_EQ(worker.count_seen<CloudEvent::SignedOut>(), 0);
    EXPECT_TRUE(worker.errors().empty());
    // None of the reports was stored by the service.
    EXPECT_TRUE(service.state().at("bugReports").empty());
}

TEST(WorkerBugReport, AThreadThatCannotStartIsReported) {
    Standin service;
    auto user = service.create_user("ana");
    recorder_cloud::worker::WorkerOptions options;
    // The predicate refuses only the thread named "cloud-bug-report", so the worker itself starts
    // but the report thread cannot.
    options.refuse_thread = [](std::string_view name) { return name == "cloud-bug-report"; };
    RunningWorker worker(service.config(), user.token, options);
    worker.wait_for<CloudEvent::SignedIn>();
    worker.send(CloudCommand::SendBugReport{report("Écran noir")});
    // This failure arrives as a general `Error` event carrying the system's error text, not as
    // `BugReportFailed`.
    EXPECT_EQ(worker.wait_for<CloudEvent::Error>().message, "fichier : Resource temporarily unavailable");
}

}  // namespace
