// The cloud worker against the stand-in service: start-up with and without a token, every
// session command, the refresh loop and its endings, sign-in and sign-out, shutdown.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>

#include <chrono>
#include <fstream>

#include "recorder_cloud/auth/token_store.hpp"
#include "recorder_cloud/clock.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/testing/closed_port.hpp"
#include "recorder_core/testing/log_lines.hpp"
#include "worker_support.hpp"

namespace {

using namespace worker_support;

// The kinds of the events seen, session snapshots and clock syncs left out.
std::vector<std::string> kinds(const RunningWorker& w, std::size_t from = 0) {
    // Builds one label per event from `from` on. Only five kinds are labelled: Session events that
    // carry a snapshot, ClockSynced and every other kind add nothing, so tests compare just the
    // sign-in changes, session endings and errors in their order.
    std::vector<std::string> out;
    for (std::size_t i = from; i < w.seen.size(); ++i) {
        const auto& e = w.seen[i];
        if (e.is<CloudEvent::LoginStarted>()) out.push_back("LoginStarted");
        if (e.is<CloudEvent::SignedIn>()) out.push_back("SignedIn");
        if (e.is<CloudEvent::SignedOut>()) out.push_back("SignedOut");
        // A Session event is labelled only when it carries no snapshot, which is how the worker
        // tells that the session ended.
        if (const auto* s = e.get_if<CloudEvent::Session>(); s != nullptr && !s->session) out.push_back("Session(none)");
        if (const auto* err = e.get_if<CloudEvent::Error>()) out.push_back("Error: " + err->message);
    }
    return out;
}

using recorder_core::testing::closed_port;

// ---- start-up -----------------------------------------------------------------------------

TEST(WorkerStart, WithoutATokenOnlySignsOut) {
    // With an empty key store the worker has nothing to try, so the service must see no request at
    // all.
    Standin service;
    RunningWorker worker(service.config());
    worker.wait_for<CloudEvent::SignedOut>();
    // The 500 ms drain gives any later event a chance to arrive, so the size check below proves
    // that SignedOut came alone.
    worker.drain_for(500ms);
    EXPECT_EQ(kinds(worker), (std::vector<std::string>{"SignedOut"}));
    EXPECT_EQ(worker.seen.size(), 1u);
    EXPECT_TRUE(service.requests().empty());
    // `repaints` counts calls of the callback given to spawn; at least one call shows that the
    // window was woken for that first event.
    EXPECT_GE(*worker.repaints, 1);
}

TEST(WorkerStart, WithAnAcceptedTokenSignsIn) {
    Standin service;
    auto user = service.create_user("ana");
    RunningWorker worker(service.config(), user.token);
    auto signed_in = worker.wait_for<CloudEvent::SignedIn>();
    EXPECT_EQ(signed_in.user.username, "ana");
    EXPECT_EQ(signed_in.user.id, user.id);
    EXPECT_EQ(kinds(worker), (std::vector<std::string>{"SignedIn"}));
}

TEST(WorkerStart, ARefusedTokenIsForgottenSilently) {
    Standin service;
    // The service refuses this token. The worker removes it from the store and reports nothing but
    // SignedOut.
    RunningWorker worker(service.config(), "not-a-token");
    worker.wait_for<CloudEvent::SignedOut>();
    worker.drain_for(300ms);
    EXPECT_EQ(kinds(worker), (std::vector<std::string>{"SignedOut"}));
    EXPECT_TRUE(worker.store->entries().empty());
}

TEST(WorkerStart, AnUnreachableServiceKeepsTheToken) {
    // Nothing listens on `closed_port()`, so every connection fails at once. The config takes the
    // API base first and the web base second.
    const std::string base = fmt::format("http://127.0.0.1:{}", closed_port());
    RunningWorker worker({base + "/api", base}, "kept-token");
    worker.wait_for<CloudEvent::SignedOut>();
    const auto events = kinds(worker);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].starts_with("Error: Korvala injoignable : ")) << events[0];
    EXPECT_EQ(events[1], "SignedOut");
    // Unlike a refused token, an unreachable service leaves the stored token in place for a later
    // attempt.
    EXPECT_EQ(worker.store->entries().size(), 1u);
}

TEST(WorkerStart, ShutdownDropsTheCommandsQueuedBehindIt) {
    Standin service;
    auto user = service.create_user("ana");
    {
        RunningWorker worker(service.config(), user.token);
        // Shutdown is queued ahead of the other two commands. Zero requests below show that
        // nothing queued after it runs: neither CreateSession's clock sync (GET /api/time) nor its
        // POST, nor the search.
        worker.send(CloudCommand::Shutdown{});
        worker.send(CloudCommand::CreateSession{});
        worker.send(CloudCommand::SearchGames{"dota"});
        worker.handle.reset();  // joins
    }
    EXPECT_EQ(count_requests(service, "GET", "/api/time"), 0);
    EXPECT_EQ(count_requests(service, "POST", "/api/capture-sessions"), 0);
    EXPECT_EQ(count_requests(service, "GET", "/api/games"), 0);
}

// ---- session commands ---------------------------------------------------------------------

// Creating a session syncs the clock first; each command's answer becomes the new snapshot.
TEST(WorkerSession, HostsATakeFromCreationToDiscard) {
    Standin service({"--clock-offset-ms", "5000"});
    auto user = service.create_user("ana");
    RunningWorker worker(service.config(), user.token);
    worker.wait_for<CloudEvent::SignedIn>();

    worker.send(CloudCommand::CreateSession{});
    auto synced = worker.wait_for<CloudEvent::ClockSynced>();
    EXPECT_NEAR(synced.clock.offset_ms, 5000, 100);
    auto lobby = worker.wait_for_session();
    EXPECT_EQ(lobby.status, SessionStatus::Lobby);
    ASSERT_EQ(lobby.participants.size(), 1u);
    EXPECT_TRUE(lobby.participants[0].is_host && lobby.participants[0].is_me);
    // One clock sync makes 32 time requests before the session is created.
    EXPECT_EQ(count_requests(service, "GET", "/api/time"), 32);

    worker.send(CloudCommand::SetReady{true});
    worker.wait_for_session([](const auto& s) { return s.participants[0].is_ready; });

    // The hint gives only "cs2"; the snapshot's detected game then has the id game-cs2.
    worker.send(CloudCommand::SetGameHint{recorder_core::GameHint{std::nullopt, std::nullopt, "cs2", std::nullopt}});
    auto hinted = worker.wait_for_session([](const auto& s) { return s.detected_game.has_value(); });
    EXPECT_EQ(hinted.detected_game->id, "game-cs2");

    worker.send(CloudCommand::StartRecording{});
    worker.wait_for_session([](const auto& s) { return s.status == SessionStatus::Recording; });

    const auto origin = std::chrono::system_clock::now();
    // A report without a duration sends only the capture origin. Checking that duration stays
    // empty shows it is not filled in early.
    worker.send(CloudCommand::Report{origin, std::nullopt});
    auto reported = worker.wait_for_session([](const auto& s) { return s.participants[0].capture_origin_ms.has_value(); });
    // The origin travels in the service's time: local epoch ms plus the measured offset.
    EXPECT_NEAR(*reported.participants[0].capture_origin_ms, recorder_cloud::clock::epoch_ms(origin) + 5000, 100);
    EXPECT_FALSE(reported.participants[0].capture_duration_seconds.has_value());

    worker.send(CloudCommand::StopRecording{});
    worker.wait_for_session([](const auto& s) { return s.status == SessionStatus::Stopped; });
    // After the stop, the same origin with 12.5 s sets the duration; the predicate waits for that
    // exact value.
    worker.send(CloudCommand::Report{origin, 12.5});
    worker.wait_for_session([](const auto& s) { return s.participants[0].capture_duration_seconds == 12.5; });

    // The padded title comes back trimmed. Publishing also returns the session to Lobby, which the
    // next StartRecording relies on.
    worker.send(CloudCommand::Publish{"  Scrim du soir  ", std::nullopt});
    auto published = worker.wait_for_session([](const auto& s) { return !s.takes.empty(); });
    EXPECT_EQ(published.status, SessionStatus::Lobby);
    EXPECT_EQ(published.takes[0].title, "Scrim du soir");
    ASSERT_TRUE(published.takes[0].review_id.has_value());

    worker.send(CloudCommand::StartRecording{});
    worker.wait_for_session([](const auto& s) { return s.status == SessionStatus::Recording; });
    worker.send(CloudCommand::StopRecording{});
    worker.wait_for_session([](const auto& s) { return s.status == SessionStatus::Stopped; });
    // The second take is discarded, so `takes` still holds one take and the service lists the
    // dropped one under discardedTakes.
    worker.send(CloudCommand::Discard{});
    auto discarded = worker.wait_for_session([](const auto& s) { return s.status == SessionStatus::Lobby; });
    EXPECT_EQ(discarded.takes.size(), 1u);
    EXPECT_EQ(service.state().at("sessions").at(0).at("discardedTakes").size(), 1u);
    EXPECT_TRUE(worker.errors().empty());
}

TEST(WorkerSession, JoinsWithATrimmedCodeAndLeaves) {
    Standin service;
    // The invite code is wrapped in " \t" before and " \n" after; the join still lands on the
    // created session, so the worker trims the code.
    JoinedGuest guest(service, " \t", " \n");
    auto& worker = guest.worker;
    EXPECT_EQ(guest.joined.id, guest.created.id);
    EXPECT_EQ(guest.joined.participants.size(), 2u);

    worker.send(CloudCommand::LeaveSession{});
    // Leaving shows up as a Session event without a snapshot. The host's own view then counts one
    // participant.
    worker.wait_for<CloudEvent::Session>([](const auto& e) { return !e.session; });
    EXPECT_EQ(count_requests(service, "POST", fmt::format("/api/capture-sessions/{}/leave", guest.created.id)), 1);
    auto refreshed = guest.host_api.session(guest.created.id);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->participants.size(), 1u);
    EXPECT_TRUE(worker.errors().empty());
}

TEST(WorkerSession, CommandsThatNeedASessionAreRefusedLocally) {
    Standin service;
    auto user = service.create_user("ana");
    RunningWorker worker(service.config(), user.token);
    worker.wait_for<CloudEvent::SignedIn>();

    // Each of these commands needs a session. With none, each one yields the same local error with
    // status 0 and no request goes out.
    const std::vector<CloudCommand> commands = {
        CloudCommand::SetReady{true}, CloudCommand::SetGameHint{std::nullopt}, CloudCommand::StartRecording{},
        CloudCommand::StopRecording{}, CloudCommand::Discard{},
        CloudCommand::Report{std::chrono::system_clock::now(), std::nullopt},
        CloudCommand::AddMarker{std::chrono::system_clock::now()}, CloudCommand::Publish{"Scrim", std::nullopt}};
    for (const auto& command : commands) {
        worker.send(command);
        auto error = worker.wait_for<CloudEvent::Error>();
        EXPECT_EQ(error.message, "refusé par Korvala (0) : aucune session");
    }
    // Leaving without a session is silent.
    worker.send(CloudCommand::LeaveSession{});
    worker.drain_for(300ms);
    EXPECT_EQ(worker.errors().size(), commands.size());
    EXPECT_EQ(kinds(worker).back(), "Error: refusé par Korvala (0) : aucune session");
    // Every request the service saw is the sign-in check on /api/me.
    for (const auto& r : service.requests()) EXPECT_EQ(r.at("path"), "/api/me");
}

TEST(WorkerSession, SearchesTheTrimmedQueryAndAnswersWithTheQueryAsSent) {
    Standin service;
    auto user = service.create_user("ana");
    RunningWorker worker(service.config(), user.token);
    worker.wait_for<CloudEvent::SignedIn>();
    // The request carries the trimmed query with a limit of 8. The GameResults event echoes the
    // query as it was sent, spaces included.
    worker.send(CloudCommand::SearchGames{"  counter "});
    auto results = worker.wait_for<CloudEvent::GameResults>();
    EXPECT_EQ(results.query, "  counter ");
    ASSERT_FALSE(results.games.empty());
    EXPECT_EQ(results.games[0].id, "game-cs2");
    bool asked = false;
    for (const auto& r : service.requests()) {
        // Each search request overwrites `asked`, so the flag ends up judging the last search
        // request the service saw.
        if (r.at("path") == "/api/games/search") asked = r.at("query") == "?q=counter&limit=8";
    }
    EXPECT_TRUE(asked);
}

TEST(WorkerSession, ACreationWhoseClockSyncFailsCreatesNothing) {
    Standin service;
    auto user = service.create_user("ana");
    RunningWorker worker(service.config(), user.token);
    worker.wait_for<CloudEvent::SignedIn>();
    // This fault sets only a status and no body, and the error shows "HTTP 503" as its text. The
    // drain then proves that no creation POST and no snapshot follow.
    service.add_fault({{"path", "/api/time"}, {"status", 503}});
    worker.send(CloudCommand::CreateSession{});
    auto error = worker.wait_for<CloudEvent::Error>();
    EXPECT_EQ(error.message, "refusé par Korvala (503) : HTTP 503");
    worker.drain_for(300ms);
    EXPECT_EQ(count_requests(service, "POST", "/api/capture-sessions"), 0);
    EXPECT_EQ(worker.count_seen<CloudEvent::Session>(), 0);
}

// ---- refresh loop -------------------------------------------------------------------------

TEST(WorkerRefresh, TheSameSnapshotTwiceIsPublishedOnce) {
    Standin service;
    HostingWorker host(service);
    const auto& s = host.session;
    // The body mimics the session as the service would return it, with serverNowMs frozen at
    // 1234.5, so three refreshes in a row get identical answers.
    const nlohmann::json body = {
        {"id", s.id}, {"inviteCode", s.invite_code}, {"status", "lobby"}, {"hostUserId", s.host_user_id},
        {"serverNowMs", 1234.5}, {"takes", nlohmann::json::array()},
        {"participants", nlohmann::json::array({{{"id", s.participants[0].id}, {"userId", host.user.id},
                                                 {"username", "ana"}, {"isHost", true}, {"isMe", true},
                                                 {"isReady", false}}})}};
    auto fault = service.add_fault(
        {{"path", "/api/capture-sessions/" + s.id}, {"method", "GET"}, {"status", 200}, {"body", body}, {"count", 3}});
    const std::size_t from = host.worker.seen.size();
    host.worker.wait_for_session([](const auto& snapshot) { return snapshot.server_now_ms == 1234.5; });
    // Waiting for three hits makes sure the identical answer really arrived three times before the
    // events are counted.
    wait_until([&] { return fault_hits(service, fault) == 3; });
    // The next real answer differs again.
    host.worker.wait_for_session([](const auto& snapshot) { return snapshot.server_now_ms != 1234.5; });

    // Three identical answers must give exactly one Session event with 1234.5, because the worker
    // publishes a snapshot only when it differs from the previous one.
    int frozen = 0;
    for (std::size_t i = from; i < host.worker.seen.size(); ++i) {
        const auto* e = host.worker.seen[i].get_if<CloudEvent::Session>();
        if (e != nullptr && e->session && e->session->server_now_ms == 1234.5) ++frozen;
    }
    EXPECT_EQ(frozen, 1);
}

TEST(WorkerRefresh, TheHostClosingEndsTheSessionInOrderThenTheWorkerIdles) {
    Standin service;
    JoinedGuest guest(service);
    auto& worker = guest.worker;
    const std::size_t from = worker.seen.size();

    // The host's own leave closes the session for the guest.
    ASSERT_TRUE(guest.host_api.post_empty(fmt::format("/capture-sessions/{}/leave", guest.created.id)));
    auto closed = worker.wait_for_session([](const auto& s) { return s.status == SessionStatus::Closed; });
    worker.wait_for<CloudEvent::Session>([](const auto& e) { return !e.session; });
    // Nothing in between: the closed snapshot, the notice, the end.
    ASSERT_GE(worker.seen.size(), from + 3);
    const auto n = worker.seen.size();
    // The last three events must be, in order: the closed snapshot, the notice to the guest, and
    // the event with no session.
    EXPECT_EQ(worker.seen[n - 3].get_if<CloudEvent::Session>()->session, closed);
    EXPECT_EQ(worker.seen[n - 2].get_if<CloudEvent::Error>()->message, "l'hôte a fermé la session");
    EXPECT_FALSE(worker.seen[n - 1].get_if<CloudEvent::Session>()->session.has_value());

    // Without a session nothing is refreshed.
    const int refreshes = count_requests(service, "GET", "/api/capture-sessions/");
    // During the drain, neither a refresh request nor any event may appear.
    worker.drain_for(1500ms);
    EXPECT_EQ(count_requests(service, "GET", "/api/capture-sessions/"), refreshes);
    EXPECT_EQ(worker.seen.size(), n);
}

// 403 and 404 end the session without a word; 401 signs the user out; anything else is reported
// and the session stays.
TEST(WorkerRefresh, RefusedRefreshesEndTheSessionByStatus) {
    // `expected` lists the event labels after the fault; `session_ends` picks how the case waits.
    struct Case {
        int status;
        std::vector<std::string> expected;
        bool session_ends;
    };
    const std::vector<Case> cases = {
        {404, {"Session(none)"}, true},
        {403, {"Session(none)"}, true},
        {401, {"Session(none)", "SignedOut", "Error: non connecté à Korvala"}, true},
        // A 5xx is an outage, told in words.
        {500, {"Error: Korvala indisponible (HTTP 500)"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Standin service;
        HostingWorker host(service);
        const std::size_t from = host.worker.seen.size();
        // The GET refreshes of the session are answered with the case's status.
        service.add_fault({{"path", "/api/capture-sessions/" + host.session.id}, {"method", "GET"}, {"status", c.status}});
        if (c.session_ends) {
            host.worker.wait_for<CloudEvent::Session>([](const auto& e) { return !e.session; });
            host.worker.drain_for(500ms);
        } else {
            host.worker.wait_for<CloudEvent::Error>();
            // For 500 the session stays, so a later refresh delivers a snapshot again.
            host.worker.wait_for_session();
        }
        EXPECT_EQ(kinds(host.worker, from), c.expected);
        // Only 401 clears the stored token; 403, 404 and 500 keep it.
        EXPECT_EQ(host.worker.store->entries().empty(), c.status == 401);
    }
}

// ---- sign-in and sign-out -----------------------------------------------------------------

// A browser that notes each address it is given and, when asked, follows it in the background.
struct FakeBrowser {
    // Writes a shell script that appends its first argument to opened.txt. When `follow` is set,
    // it also fetches the address with node in a background subshell, so the script still exits 0
    // at once. BROWSER then points the worker at the script.
    explicit FakeBrowser(RunningWorker& worker, bool follow) : log(dir.path() / "opened.txt") {
        const auto script = dir.path() / "browser.sh";
        std::ofstream out(script);
        out << "#!/bin/sh\n"
            << "echo \"$1\" >> '" << log.string() << "'\n";
        if (follow) {
            out << "(node -e 'fetch(process.argv[1]).then((r) => r.text()).catch(() => {})' \"$1\" "
                   ">/dev/null 2>&1 &)\n";
        }
        out << "exit 0\n";
        out.close();
        // Without the execute bit the worker could not run the script as a browser.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        worker.env.set("BROWSER", script.string());
    }
    // Rereads the log on each call, one line per address opened so far, so it can be polled.
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    worker_support::TempDir dir;
    std::filesystem::path log;
};

TEST(WorkerLogin, SignsInThroughTheBrowserAndKeepsTheToken) {
    Standin service;
    service.create_user("ana");
    RunningWorker worker(service.config());
    FakeBrowser browser(worker, true);
    worker.wait_for<CloudEvent::SignedOut>();
    worker.send(CloudCommand::Login{});
    worker.wait_for<CloudEvent::LoginStarted>();
    auto signed_in = worker.wait_for<CloudEvent::SignedIn>();
    EXPECT_EQ(signed_in.user.username, "ana");
    // Start without a token (SignedOut), then the page opened (LoginStarted), then the followed
    // page completing sign-in (SignedIn).
    EXPECT_EQ(kinds(worker), (std::vector<std::string>{"SignedOut", "LoginStarted", "SignedIn"}));
    const auto entries = worker.store->entries();
    ASSERT_EQ(entries.size(), 1u);
    // The token is stored under the API address as its account name.
    EXPECT_EQ(entries.begin()->first, service.api());

    // The new token is in use: a bug report goes out under it.
    worker.send(CloudCommand::SendBugReport{{"Titre", "Description", "0.4.1", {}, {}}});
    EXPECT_EQ(worker.wait_for<CloudEvent::BugReportSent>().issue_number, 1u);
}

TEST(WorkerLogin, ASecondLoginOnlyReopensTheSamePage) {
    Standin service;
    RunningWorker worker(service.config());
    FakeBrowser browser(worker, false);
    worker.wait_for<CloudEvent::SignedOut>();
    worker.send(CloudCommand::Login{});
    worker.wait_for<CloudEvent::LoginStarted>();
    // The first attempt is still pending, so this Login opens the same page again without a second
    // LoginStarted.
    worker.send(CloudCommand::Login{});
    // The poll ends once the script has run twice.
    wait_until([&] { return browser.opened().size() == 2; });
    worker.drain_for(300ms);
    const auto opened = browser.opened();
    EXPECT_EQ(opened[0], opened[1]);
    // The opened address is the web base, the authorize path, then a port.
    EXPECT_TRUE(opened[0].starts_with(service.web() + "/companion/authorize?port=")) << opened[0];
    EXPECT_EQ(worker.count_seen<CloudEvent::LoginStarted>(), 1);
    EXPECT_TRUE(worker.errors().empty());
}

TEST(WorkerLogin, AKeyStoreThatRefusesTheTokenStillSignsIn) {
    Standin service;
    service.create_user("ana");
    RunningWorker worker(service.config());
    FakeBrowser browser(worker, true);
    // Store writes fail with this text. The failure appears as an Error between LoginStarted and
    // SignedIn, yet sign-in completes.
    worker.store->fail_writes("collection verrouillée");
    worker.wait_for<CloudEvent::SignedOut>();
    worker.send(CloudCommand::Login{});
    worker.wait_for<CloudEvent::SignedIn>();
    EXPECT_EQ(kinds(worker), (std::vector<std::string>{"SignedOut", "LoginStarted",
                                                       "Error: trousseau : collection verrouillée", "SignedIn"}));
}

TEST(WorkerLogin, ARefusedSignInSignsOutAndAllowsANewOne) {
    Standin service;
    service.set_settings({{"signInRefused", true}});
    RunningWorker worker(service.config());
    FakeBrowser browser(worker, true);
    worker.wait_for<CloudEvent::SignedOut>();
    worker.send(CloudCommand::Login{});
    worker.wait_for<CloudEvent::Error>();
    worker.wait_for<CloudEvent::SignedOut>();
    EXPECT_EQ(kinds(worker), (std::vector<std::string>{"SignedOut", "LoginStarted",
                                                       "Error: connexion annulée : access_denied", "SignedOut"}));
    // The finished attempt no longer holds the page: a new Login starts a new one.
    worker.send(CloudCommand::Login{});
    // A fresh LoginStarted shows that the refused attempt let go of the page.
    worker.wait_for<CloudEvent::LoginStarted>();
}

TEST(WorkerLogin, ABrowserThatCannotOpenIsReported) {
    Standin service;
    RunningWorker worker(service.config());
    // An opener that fails at once: xdg-open's own script, on a loaded machine, can outlast the
    // wait after which an opener still running counts as started.
    worker_support::TempDir dir;
    const auto opener = dir.path() / "xdg-open";
    // This fake xdg-open exits with code 4 right away, and that code appears in the expected
    // message.
    std::ofstream(opener) << "#!/bin/sh\nexit 4\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Putting the temporary directory first in PATH makes the fake opener win over the system one.
    // A fixed PATH is used when none is set.
    worker.env.set("PATH", dir.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    // BROWSER also fails, so no opener succeeds.
    worker.env.set("BROWSER", "/bin/false");
    worker.wait_for<CloudEvent::SignedOut>();
    worker.send(CloudCommand::Login{});
    auto error = worker.wait_for<CloudEvent::Error>();
    EXPECT_EQ(error.message, "connexion annulée : navigateur : xdg-open a échoué (code 4)");
    // Since no opener started, no LoginStarted is ever sent.
    EXPECT_EQ(worker.count_seen<CloudEvent::LoginStarted>(), 0);
}

TEST(WorkerLogin, ALoginThreadThatCannotStartLeavesNoSignInBehind) {
    Standin service;
    recorder_cloud::worker::WorkerOptions options;
    auto refuse = std::make_shared<std::atomic<bool>>(true);
    // The hook refuses only the thread named "cloud-login", and only while the shared flag is set;
    // the test clears the flag later to let the thread start.
    options.refuse_thread = [refuse](std::string_view name) { return name == "cloud-login" && refuse->load(); };
    RunningWorker worker(service.config(), std::nullopt, options);
    FakeBrowser browser(worker, false);
    worker.wait_for<CloudEvent::SignedOut>();
    worker.send(CloudCommand::Login{});
    // The refused thread surfaces as an Error with this system text.
    EXPECT_EQ(worker.wait_for<CloudEvent::Error>().message, "fichier : Resource temporarily unavailable");
    refuse->store(false);
    worker.send(CloudCommand::Login{});
    worker.wait_for<CloudEvent::LoginStarted>();
    // The count is two because the first attempt sent LoginStarted before its thread was refused.
    // Had that attempt stayed pending, the second Login would only reopen the page and send no new
    // LoginStarted.
    EXPECT_EQ(worker.count_seen<CloudEvent::LoginStarted>(), 2);
}

TEST(WorkerStart, ACloudThreadThatCannotStartIsAnErrorForTheStartUpToShow) {
    recorder_cloud::worker::WorkerOptions options;
    options.refuse_thread = [](std::string_view name) { return name == "cloud"; };
    // Refusing the main "cloud" thread makes spawn return an error instead of a handle, which the
    // caller can show at start-up.
    auto spawned = recorder_cloud::worker::CloudHandle::spawn(
        recorder_cloud::CloudConfig{"http://127.0.0.1:9/api", "http://127.0.0.1:9"}, [] {}, std::move(options));
    ASSERT_FALSE(spawned.ok());
    EXPECT_EQ(spawned.error().display(), "impossible de lancer le thread cloud");
}

TEST(WorkerLogout, LeavesRevokesAndForgets) {
    Standin service;
    HostingWorker host(service);
    const std::size_t from = host.worker.seen.size();
    // Logging out while hosting leaves the session with one POST, revokes the token with one
    // DELETE and empties the store. The events are the session ending, then SignedOut.
    host.worker.send(CloudCommand::Logout{});
    host.worker.wait_for<CloudEvent::SignedOut>();
    EXPECT_EQ(kinds(host.worker, from), (std::vector<std::string>{"Session(none)", "SignedOut"}));
    EXPECT_TRUE(host.worker.store->entries().empty());
    EXPECT_EQ(count_requests(service, "POST", fmt::format("/api/capture-sessions/{}/leave", host.session.id)), 1);
    EXPECT_EQ(count_requests(service, "DELETE", "/api/companion/token"), 1);
    // The revoked token no longer works.
    recorder_cloud::api::Api api(service.api(), host.user.token);
    // A new client holding the old token gets NotLoggedIn from /me, so the revocation took effect
    // on the service.
    auto me = api.me();
    ASSERT_FALSE(me);
    EXPECT_TRUE(me.error().is<recorder_cloud::CloudError::NotLoggedIn>());
}

TEST(WorkerLogs, StartUpNamesTheAccountButNeverTheToken) {
    // `logged` is created before the service and the worker, so it captures every line from
    // start-up on.
    const recorder_core::testing::LogLines logged;
    Standin service;
    auto user = service.create_user("ana");
    RunningWorker worker(service.config(), user.token);
    worker.wait_for<CloudEvent::SignedIn>();
    std::string start_line;
    for (const auto& line : logged.lines()) {
        // No log line may contain the token itself.
        EXPECT_EQ(line.find(user.token), std::string::npos) << line;
        if (line.find("jeton Korvala") != std::string::npos) start_line = line;
    }
    // The start-up line that mentions the token names the API address as the account and says only
    // whether a token is present.
    EXPECT_NE(start_line.find(fmt::format("account=\"{}\"", service.api())), std::string::npos) << start_line;
    EXPECT_NE(start_line.find("token=true"), std::string::npos) << start_line;
}

}  // namespace
