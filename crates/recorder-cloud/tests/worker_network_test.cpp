// The cloud worker on a bad network and at shutdown: a stop lost on the way is sent again, an
// outage is reported once, and the worker and its helper threads stop within a moment whatever
// the service does.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "recorder_core/log.hpp"
#include "recorder_core/testing/log_lines.hpp"
#include "recorder_core/testing/threads.hpp"
#include "worker_support.hpp"

namespace {

using namespace worker_support;

// The StopSending flags seen, in order.
std::vector<bool> stop_flags(const RunningWorker& w) {
    std::vector<bool> flags;
    for (const auto& e : w.seen) {
        if (const auto* s = e.get_if<CloudEvent::StopSending>()) flags.push_back(s->sending);
    }
    return flags;
}

// WARN lines holding `text` logged since `logged` began.
int warn_lines_with(const recorder_core::testing::LogLines& logged, std::string_view text) {
    int n = 0;
    for (const std::string& line : logged.containing(text)) n += line.find(" WARN ") != std::string::npos ? 1 : 0;
    return n;
}

// ---- the host's stop ----------------------------------------------------------------------

TEST(WorkerStop, AStopLostInAnOutageIsSentAgainUntilTheServiceAnswers) {
    Standin service;
    HostingWorker host(service);
    host.start_take();
    const std::size_t from = host.worker.seen.size();

    // Every request to the API dies without an answer for a few seconds.
    service.add_fault({{"pathPrefix", "/api/"}, {"cut", true}, {"count", 100000}});
    host.worker.send(CloudCommand::StopRecording{});
    host.worker.wait_for<CloudEvent::StopSending>([](const auto& e) { return e.sending; });
    host.worker.drain_for(3500ms);
    EXPECT_EQ(service.state().at("sessions").at(0).at("status"), "recording");
    service.control_request("DELETE", "/faults");

    host.worker.wait_for_session([](const auto& s) { return s.status == SessionStatus::Stopped; });
    host.worker.wait_for<CloudEvent::StopSending>([](const auto& e) { return !e.sending; });
    EXPECT_EQ(service.state().at("sessions").at(0).at("status"), "stopped");
    EXPECT_EQ(stop_flags(host.worker), (std::vector<bool>{true, false}));
    // Sent again after the back-off (1 s, 2 s …), not in a loop.
    const int stops = count_requests(service, "POST", fmt::format("/api/capture-sessions/{}/stop", host.session.id));
    EXPECT_GE(stops, 2);
    EXPECT_LE(stops, 5);
    // The outage is told once.
    const auto errors = host.worker.errors(from);
    ASSERT_EQ(errors.size(), 1u) << fmt::format("{}", fmt::join(errors, " | "));
    EXPECT_TRUE(errors[0].starts_with("Korvala injoignable : ")) << errors[0];
}

TEST(WorkerStop, ARefusalEndsTheRetriesWithItsMessage) {
    Standin service;
    HostingWorker host(service);
    host.start_take();
    const std::string stop_path = fmt::format("/api/capture-sessions/{}/stop", host.session.id);
    service.add_fault({{"path", stop_path}, {"cut", true}});
    service.add_fault({{"path", stop_path}, {"status", 409}, {"body", {{"key", "errors.sessionNotRecording"}}}});
    const std::size_t from = host.worker.seen.size();

    host.worker.send(CloudCommand::StopRecording{});
    host.worker.wait_for<CloudEvent::StopSending>([](const auto& e) { return !e.sending; });
    host.worker.drain_for(2500ms);
    EXPECT_EQ(count_requests(service, "POST", stop_path), 2);
    const auto errors = host.worker.errors(from);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].starts_with("Korvala injoignable : ")) << errors[0];
    EXPECT_EQ(errors[1], "refusé par Korvala (409) : aucune prise n'est en cours");
    EXPECT_EQ(stop_flags(host.worker), (std::vector<bool>{true, false}));
}

// ---- the other session requests ------------------------------------------------------------

// Start, length report, publish and discard left unanswered (a 503, a cut, an answer later than
// the client waits) are sent again after the back-off, unless the session read first shows that
// the service took the first one; a refusal is told as such, once.
TEST(WorkerSessionRequests, AFailedAnswerIsSentAgainOnlyWhenTheSessionLacksItsEffect) {
    struct Case {
        std::string name;
        std::string action;
        nlohmann::json fault;
        int sent;  // requests of that path in the end
        bool refused = false;
    };
    const nlohmann::json unavailable = {{"status", 503}, {"body", {{"key", "errors.unavailable"}}}};
    const nlohmann::json cut = {{"cut", true}};
    // Taken, and answered after the client gave up (its limit is 15 s).
    const nlohmann::json late = {{"answerDelayMs", 16000}};
    const nlohmann::json conflict = {{"status", 409}, {"body", {{"key", "errors.sessionNotStopped"}}}};
    const std::vector<Case> cases = {
        {"start 503", "start", unavailable, 2},   {"start cut", "start", cut, 2},
        {"start late", "start", late, 1},         {"report 503", "report", unavailable, 2},
        {"publish cut", "publish", cut, 2},       {"publish 503", "publish", unavailable, 2},
        {"discard 503", "discard", unavailable, 2}, {"publish refused", "publish", conflict, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Standin service;
        HostingWorker host(service);
        const std::string path = fmt::format("/api/capture-sessions/{}/{}", host.session.id, c.action);
        if (c.action != "start") host.start_take();
        if (c.action == "publish" || c.action == "discard") {
            host.worker.send(CloudCommand::StopRecording{});
            host.worker.wait_for_session([](const auto& s) { return s.status == SessionStatus::Stopped; });
        }
        auto fault = c.fault;
        fault["path"] = path;
        service.add_fault(fault);
        const std::size_t from = host.worker.seen.size();

        if (c.action == "start") host.worker.send(CloudCommand::StartRecording{});
        if (c.action == "report") host.worker.send(CloudCommand::Report{std::chrono::system_clock::now(), 2.5});
        if (c.action == "publish") host.worker.send(CloudCommand::Publish{"Scrim #1", std::nullopt});
        if (c.action == "discard") host.worker.send(CloudCommand::Discard{});
        if (c.refused) {
            const auto error = host.worker.wait_for<CloudEvent::Error>();
            EXPECT_TRUE(error.refused_request);
            EXPECT_EQ(error.message, "refusé par Korvala (409) : la prise n'est pas arrêtée");
            host.worker.drain_for(2500ms);
        } else {
            host.worker.wait_for_session([&](const auto& s) {
                if (c.action == "start") return s.status == SessionStatus::Recording;
                if (c.action == "report") return s.participants.at(0).capture_duration_seconds == 2.5;
                return s.status == SessionStatus::Lobby;
            });
            // Nothing more goes out once the effect shows.
            host.worker.drain_for(2500ms);
            for (const auto& error : host.worker.errors(from)) EXPECT_EQ(error.find("refusé"), std::string::npos) << error;
        }
        EXPECT_EQ(count_requests(service, "POST", path), c.sent);
        const auto session = service.state().at("sessions").at(0);
        if (c.action == "publish" && !c.refused) {
            EXPECT_EQ(session.at("takes").size(), 1u);
        }
        if (c.action == "discard") {
            EXPECT_EQ(session.at("discardedTakes").size(), 1u);
        }
    }
}

// ---- an outage ------------------------------------------------------------------------------

TEST(WorkerOutage, AServiceStoppedForTenSecondsIsReportedOnceAndRefreshedWithBackOff) {
    Standin service;
    HostingWorker host(service);
    const recorder_core::testing::LogLines logged;
    const std::size_t from = host.worker.seen.size();

    service.kill();
    // The window keeps asking meanwhile.
    for (int i = 0; i < 3; ++i) {
        host.worker.send(CloudCommand::SetReady{i % 2 == 0});
        host.worker.drain_for(3300ms);
    }
    const auto errors = host.worker.errors(from);
    ASSERT_EQ(errors.size(), 1u) << fmt::format("{}", fmt::join(errors, " | "));
    EXPECT_TRUE(errors[0].starts_with("Korvala injoignable : ")) << errors[0];
    // Rounds at 1, 2, 4, 8 s: a handful of lines, not five a second.
    const int lines = warn_lines_with(logged, "Korvala injoignable");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 7);

    // Back with none of its state: the session is gone, which ends it without a word.
    service.restart();
    service.control_request("POST", "/users",
                            nlohmann::json{{"username", "ana"}, {"id", host.user.id}, {"token", host.user.token}});
    host.worker.wait_for<CloudEvent::Session>([](const auto& e) { return !e.session; }, 60s);
    EXPECT_EQ(host.worker.errors(from).size(), 1u);
    EXPECT_EQ(host.worker.count_seen<CloudEvent::SignedOut>(from), 0);

    // The service answered again: the next outage is news again.
    host.worker.send(CloudCommand::CreateSession{});
    host.worker.wait_for_session();
    service.kill();
    host.worker.wait_for<CloudEvent::Error>();
    host.worker.drain_for(1500ms);
    EXPECT_EQ(host.worker.errors(from).size(), 2u);
}

// A service that answers 503 to every refresh is the same outage for a player as one that does
// not answer: told once, in words (not the service's key), refreshed with back-off.
TEST(WorkerOutage, RefreshesAnswered503ForTenSecondsAreOneOutage) {
    Standin service;
    HostingWorker host(service);
    const recorder_core::testing::LogLines logged;
    const std::size_t from = host.worker.seen.size();
    const std::string path = "/api/capture-sessions/" + host.session.id;

    const auto fault = service.add_fault({{"path", path},
                                          {"method", "GET"},
                                          {"status", 503},
                                          {"body", {{"key", "errors.unavailable"}}},
                                          {"count", 100000}});
    host.worker.drain_for(10000ms);
    // Rounds at 1, 2, 4, 8 s after the first: a handful, not 2.5 a second.
    const int hits = fault_hits(service, fault);
    service.control_request("DELETE", "/faults");
    EXPECT_GE(hits, 2);
    EXPECT_LE(hits, 7);
    const int lines = warn_lines_with(logged, "503");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 7);

    const auto errors = host.worker.errors(from);
    ASSERT_EQ(errors.size(), 1u) << fmt::format("{}", fmt::join(errors, " | "));
    EXPECT_EQ(errors[0].find("errors.unavailable"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("503"), std::string::npos) << errors[0];

    // The service answers again: the session goes on without another word.
    host.worker.wait_for_session();
    EXPECT_EQ(host.worker.errors(from).size(), 1u);
}

// Started while the service is down: the stored token is tried again with back-off, so the
// player is signed in once the service is back, without doing anything.
TEST(WorkerOutage, AServiceUnreachableAtStartIsTriedAgainUntilItSignsIn) {
    Standin service;
    const auto user = service.create_user("ana");
    service.kill();
    RunningWorker worker(service.config(), user.token);
    const auto error = worker.wait_for<CloudEvent::Error>();
    EXPECT_TRUE(error.message.starts_with("Korvala injoignable : ")) << error.message;
    worker.wait_for<CloudEvent::SignedOut>();
    worker.drain_for(1500ms);

    service.restart();
    service.control_request("POST", "/users",
                            nlohmann::json{{"username", "ana"}, {"id", user.id}, {"token", user.token}});
    const auto signed_in = worker.wait_for<CloudEvent::SignedIn>({}, 60s);
    EXPECT_EQ(signed_in.user.username, "ana");
    EXPECT_EQ(worker.errors().size(), 1u);
}

// ---- shutdown -------------------------------------------------------------------------------

TEST(WorkerShutdown, EndsWithinAMomentWhileTheServiceHoldsARequest) {
    Standin service;
    HostingWorker host(service);
    const auto held = service.add_fault(
        {{"path", "/api/capture-sessions/" + host.session.id}, {"method", "GET"}, {"delayMs", 60000}, {"count", 100}});
    wait_until([&] { return fault_hits(service, held) >= 1; });
    for (int i = 0; i < 30; ++i) host.worker.send(CloudCommand::SetReady{true});

    const auto before = std::chrono::steady_clock::now();
    host.worker.handle.reset();
    const auto took = std::chrono::steady_clock::now() - before;
    // Far from the request's own time-out, which would otherwise end the wait.
    EXPECT_LT(took, recorder_cloud::api::Api::TIMEOUT / 3);
    EXPECT_EQ(count_requests(service, "POST", fmt::format("/api/capture-sessions/{}/ready", host.session.id)), 0);
}

// Dropping the worker while one of its helper threads waits (a sign-in whose browser never comes
// back, an upload or a bug report the service holds) ends within a moment and leaves no thread.
TEST(WorkerShutdown, EndsItsHelperThreadsWhateverTheyWaitFor) {
    struct Case {
        const char* helper;
        // Returns once the helper thread waits.
        std::function<void(Standin&, HostingWorker&)> block;
    };
    const Case cases[] = {
        {"cloud-login",
         [](Standin&, HostingWorker& host) {
             host.worker.env.set("BROWSER", "/bin/true");
             host.worker.send(CloudCommand::Login{});
             host.worker.wait_for<CloudEvent::LoginStarted>();
         }},
        {"cloud-bug-report",
         [](Standin& service, HostingWorker& host) {
             const auto held = service.add_fault({{"path", "/api/bug-reports"}, {"delayMs", 600000}});
             host.worker.send(CloudCommand::SendBugReport{{"Titre", "Description", "0.4.1", {}, {}}});
             worker_support::wait_until([&] { return fault_hits(service, held) >= 1; });
         }},
        {"cloud-upload",
         [](Standin& service, HostingWorker& host) {
             host.start_take();
             host.worker.send(CloudCommand::StopRecording{});
             host.worker.wait_for_session([](const auto& s) { return s.status == SessionStatus::Stopped; });
             host.worker.send(CloudCommand::Publish{"Scrim", std::nullopt});
             const auto published = host.worker.wait_for_session([](const auto& s) { return !s.takes.empty(); });
             const auto& take = published.takes.back();
             std::optional<recorder_cloud::worker::UploadJob> job;
             for (const auto& slot : take.uploads) {
                 if (slot.is_me) {
                     job = recorder_cloud::worker::UploadJob{*take.review_id, *slot.pov_id, {}, "Scrim"};
                 }
             }
             ASSERT_TRUE(job);
             job->path = worker_support::write_file(host.dir.path() / "take.mp4", worker_support::test_bytes(4096));
             const auto held = service.add_fault({{"pathPrefix", "/tus/uploads"}, {"delayMs", 600000}, {"count", 100}});
             host.worker.send(CloudCommand::Upload{*job});
             worker_support::wait_until([&] { return fault_hits(service, held) >= 1; });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.helper);
        Standin service;
        const std::size_t threads = recorder_core::testing::thread_count();
        HostingWorker host(service);
        c.block(service, host);
        if (::testing::Test::HasFatalFailure()) return;

        const auto before = std::chrono::steady_clock::now();
        host.worker.handle.reset();
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_LT(took, recorder_cloud::api::Api::TIMEOUT / 3);
        EXPECT_EQ(recorder_core::testing::thread_count_settled(threads), threads);
    }
}

TEST(WorkerCommands, TheSameSetReadyQueuedManyTimesBehindAHeldRequestIsSentOnce) {
    Standin service;
    HostingWorker host(service);
    const auto held = service.add_fault(
        {{"path", "/api/capture-sessions/" + host.session.id}, {"method", "GET"}, {"delayMs", 2000}});
    wait_until([&] { return fault_hits(service, held) >= 1; });
    for (int i = 0; i < 20; ++i) host.worker.send(CloudCommand::SetReady{true});
    host.worker.wait_for_session([](const auto& s) { return s.participants[0].is_ready; });
    host.worker.drain_for(1000ms);
    EXPECT_EQ(count_requests(service, "POST", fmt::format("/api/capture-sessions/{}/ready", host.session.id)), 1);
}

}  // namespace
