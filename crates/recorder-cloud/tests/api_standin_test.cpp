// Every endpoint of the REST client against the stand-in service, through a whole session: two
// players, takes published with each kind of game choice, an upload slot, games, bug reports and
// the token's end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "recorder_cloud/api/api.hpp"
#include "recorder_cloud/clock.hpp"
#include "recorder_cloud/testing/standin.hpp"

namespace {

using namespace recorder_cloud::api;
using recorder_cloud::CloudError;
using recorder_cloud::testing::Standin;
using nlohmann::json;

// Unwraps an ApiResult, throwing a runtime_error with the error's display text when it failed.
// This ends the test on any failed call, and the error text is the message gtest reports for the
// uncaught exception.
template <class T>
T must(ApiResult<T> result) {
    if (!result.ok()) throw std::runtime_error(result.error().display());
    return std::move(result).value();
}

// Overload for calls that answer nothing: only success is checked.
void must(ApiResult<void> result) {
    if (!result.ok()) throw std::runtime_error(result.error().display());
}

// Each test gets a fresh service holding two users. "host" is ana's client and "guest" is bo's,
// each built with that user's token.
class ApiAgainstStandin : public ::testing::Test {
protected:
    // Users must exist before the clients, because each client is built with its user's token.
    void SetUp() override {
        // Takes start and stop at once, so that a test need not wait for them.
        service.set_settings(json{{"startLeadMs", 0}, {"stopLeadMs", 0}});
        const auto ana = service.create_user("ana");
        const auto bo = service.create_user("bo");
        ana_id = ana.id;
        bo_id = bo.id;
        host.emplace(service.api() + "/", ana.token);  // a trailing slash changes nothing
        guest.emplace(service.api(), bo.token);
    }

    // Start, stop and publish one take; the session as the publish answers it.
    CaptureSession take(const std::string& id, const std::string& title, const std::optional<GameChoice>& game) {
        // The start and stop answers are dropped. Only the publish answer is returned, so callers
        // can read the new take in its takes list.
        must(host->post("/capture-sessions/" + id + "/start", json::object()));
        must(host->post("/capture-sessions/" + id + "/stop", json::object()));
        return must(host->publish(id, title, game));
    }

    Standin service;
    std::string ana_id;
    std::string bo_id;
    // The clients are optionals so they can be emplaced in SetUp once the tokens exist.
    std::optional<Api> host;
    std::optional<Api> guest;
};

// Walks one session through create, join, ready, game hint, start, marker and reports, stop,
// discard and leave, checking the status at each step.
TEST_F(ApiAgainstStandin, SessionLifeCycle) {
    EXPECT_EQ(must(host->me()), (UserInfo{ana_id, "ana"}));
    const double now = must(host->server_time());
    // The server time must be within 5 s of this machine's wall clock.
    EXPECT_LT(std::abs(now - recorder_cloud::clock::epoch_ms_now()), 5000.0);

    // The creator is the only participant of a session in Lobby with no takes, and is_me marks the
    // caller's own entry.
    const CaptureSession created = must(host->post("/capture-sessions", json::object()));
    EXPECT_EQ(created.status, SessionStatus::Lobby);
    EXPECT_EQ(created.host_user_id, ana_id);
    ASSERT_EQ(created.participants.size(), 1u);
    EXPECT_TRUE(created.participants[0].is_me);
    EXPECT_TRUE(created.takes.empty());
    const std::string id = created.id;

    // Joining is by invite code, yet the answer carries the same session id and now lists two
    // participants.
    const CaptureSession joined = must(guest->join_session(created.invite_code));
    EXPECT_EQ(joined.id, id);
    EXPECT_EQ(joined.participants.size(), 2u);

    // is_me is relative to the caller, so in the guest's answer it picks bo's entry.
    const CaptureSession ready = must(guest->set_ready(id, true));
    const auto bo = std::find_if(ready.participants.begin(), ready.participants.end(),
                                 [](const Participant& p) { return p.is_me; });
    ASSERT_NE(bo, ready.participants.end());
    EXPECT_EQ(bo->user_id, bo_id);
    EXPECT_TRUE(bo->is_ready);

    // Only the host gives a hint, so the detected game counts 1 agreeing player out of 2.
    recorder_core::GameHint hint;
    hint.window_title = "Counter-Strike 2";
    hint.steam_app_id = 730;
    const CaptureSession hinted = must(host->set_game_hint(id, hint));
    ASSERT_TRUE(hinted.detected_game.has_value());
    EXPECT_EQ(hinted.detected_game->id, "game-cs2");
    EXPECT_EQ(hinted.detected_game->agreeing, 1u);
    EXPECT_EQ(hinted.detected_game->players, 2u);
    // Sending no hint removes the detected game again.
    EXPECT_FALSE(must(host->set_game_hint(id, std::nullopt)).detected_game.has_value());

    // The start time in this answer is the origin that the marker and the reports below are offset
    // from.
    const CaptureSession recording = must(host->post("/capture-sessions/" + id + "/start", json::object()));
    EXPECT_EQ(recording.status, SessionStatus::Recording);
    ASSERT_TRUE(recording.start_at_ms.has_value());
    // The marker's half millisecond is checked later in the stored state, so fractions must
    // survive the round trip.
    must(host->add_marker(id, *recording.start_at_ms + 1500.5));
    // The guest reports while recording, without a duration. The host reports after stop, with
    // 12.5 s. Both count toward the two stored reports.
    must(guest->report(id, *recording.start_at_ms + 2, std::nullopt));
    const CaptureSession stopped = must(host->post("/capture-sessions/" + id + "/stop", json::object()));
    EXPECT_EQ(stopped.status, SessionStatus::Stopped);
    EXPECT_TRUE(stopped.stop_at_ms.has_value());
    const CaptureSession reported = must(host->report(id, *recording.start_at_ms + 1, 12.5));
    const auto me = std::find_if(reported.participants.begin(), reported.participants.end(),
                                 [](const Participant& p) { return p.is_me; });
    // The host's own entry now carries the origin and duration it just reported.
    EXPECT_EQ(me->capture_origin_ms, *recording.start_at_ms + 1);
    EXPECT_EQ(me->capture_duration_seconds, 12.5);

    // Discarding returns the session to Lobby with no takes kept.
    const CaptureSession discarded = must(host->post("/capture-sessions/" + id + "/discard", json::object()));
    EXPECT_EQ(discarded.status, SessionStatus::Lobby);
    EXPECT_TRUE(discarded.takes.empty());

    // service.state() reads what the service stored, not what the client answered.
    const json state = service.state();
    ASSERT_EQ(state["markers"].size(), 1u);
    EXPECT_EQ(state["markers"][0]["atMs"], *recording.start_at_ms + 1500.5);
    EXPECT_EQ(state["reports"].size(), 2u);

    // The guest leaves: its refreshes are refused from then on; the host leaving closes the session.
    must(guest->post_empty("/capture-sessions/" + id + "/leave"));
    // Once the guest has left, reading the session is refused with 403.
    EXPECT_EQ(guest->session(id).error(), (CloudError::Rejected{"errors.notInSession", 403}));
    must(host->post_empty("/capture-sessions/" + id + "/leave"));
    // After the host leaves, the host can still read the session, now Closed.
    EXPECT_EQ(must(host->session(id)).status, SessionStatus::Closed);
    // An id the service never issued gives 404.
    EXPECT_EQ(host->session("ses_unknown").error(), (CloudError::Rejected{"errors.sessionNotFound", 404}));
}

// Publishes four takes, one for each game choice, then follows the host's upload slot of the last
// take from pending to uploaded.
TEST_F(ApiAgainstStandin, PublishedTakesAndTheirUploadSlot) {
    const std::string id = must(host->post("/capture-sessions", json::object())).id;
    // The guest joins, so each take has one upload per participant, two in all.
    must(guest->join_session(must(host->session(id)).invite_code));

    // The four game choices, as the service records them.
    take(id, "sans choix", std::nullopt);
    take(id, "connu", GameChoice{GameChoice::Known{{"game-dota2", "Dota 2"}}});
    take(id, "libre", GameChoice{GameChoice::Free{"Mon jeu à moi"}});
    const CaptureSession published = take(id, "aucun", GameChoice{GameChoice::NoGame{}});
    ASSERT_EQ(published.takes.size(), 4u);
    // This is the only session, and its takes are in publish order.
    const json takes = service.state()["sessions"][0]["takes"];
    EXPECT_EQ(takes[0]["game"], nullptr);  // no hint, so nothing detected either
    EXPECT_EQ(takes[1]["game"]["id"], "game-dota2");
    EXPECT_EQ(takes[2]["game"]["name"], "Mon jeu à moi");
    // NoGame is stored as null, the same as no choice at all.
    EXPECT_EQ(takes[3]["game"], nullptr);

    // The uploads are searched by is_me for the host's own slot, which must carry a pov id and
    // start as Pending.
    const Take& last = published.takes.back();
    EXPECT_EQ(last.title, "aucun");
    ASSERT_TRUE(last.review_id.has_value());
    ASSERT_EQ(last.uploads.size(), 2u);
    const auto mine = std::find_if(last.uploads.begin(), last.uploads.end(), [](const TakeUpload& u) { return u.is_me; });
    ASSERT_NE(mine, last.uploads.end());
    ASSERT_TRUE(mine->pov_id.has_value());
    EXPECT_EQ(mine->status, TakeUploadStatus::Pending);
    const std::string review = *last.review_id;
    const std::string pov = *mine->pov_id;

    const CaptureSession uploading = must(host->set_upload_status(id, pov, "uploading"));
    // The host's position in the old answer is used to index the new one, so the uploads are
    // expected in the same order.
    EXPECT_EQ(uploading.takes.back().uploads[static_cast<std::size_t>(mine - last.uploads.begin())].status,
              TakeUploadStatus::Uploading);

    // The address must be the service's upload endpoint with a non-empty signature and a positive
    // expiry. Bo may not ask for ana's upload.
    const UploadUrl address = must(host->upload_url(review, pov));
    EXPECT_EQ(address.upload_url, service.tus());
    EXPECT_FALSE(address.signature.empty());
    EXPECT_GT(address.expiration_timestamp, 0);
    EXPECT_EQ(guest->upload_url(review, pov).error(), (CloudError::Rejected{"errors.notYourUpload", 403}));

    // Before the file is there, refresh-video is refused (status only); after an empty upload it passes.
    EXPECT_EQ(host->post_empty("/reviews/" + review + "/povs/" + pov + "/refresh-video").error(),
              (CloudError::Rejected{"HTTP 409", 409}));
    // A creation request of zero length goes straight to the upload endpoint with its own client
    // and a 15 s timeout. Signature, expiry, video and library ids go as headers, and 201 means
    // the upload was created.
    recorder_cloud::http::Agent tus(std::chrono::seconds(15));
    const auto created = tus.send({"POST",
                                   address.upload_url,
                                   {"Tus-Resumable: 1.0.0", "Upload-Length: 0",
                                    "AuthorizationSignature: " + address.signature,
                                    "AuthorizationExpire: " + std::to_string(address.expiration_timestamp),
                                    "VideoId: " + address.video_id, "LibraryId: " + address.library_id},
                                   std::nullopt});
    ASSERT_TRUE(created.ok()) << created.error();
    ASSERT_EQ(created->status, 201);
    // With the file there, refresh-video succeeds, and the slot can then be marked uploaded.
    must(host->post_empty("/reviews/" + review + "/povs/" + pov + "/refresh-video"));
    must(host->set_upload_status(id, pov, "uploaded"));
}

TEST_F(ApiAgainstStandin, GamesBugReportsAndTheTokensEnd) {
    // A full name finds exactly one game.
    const std::vector<GameSummary> found = must(host->search_games("rocket league"));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, "game-rocket-league");
    EXPECT_EQ(must(host->search_games("e")).size(), 8u);  // "limit" is always 8
    EXPECT_TRUE(must(host->search_games("zzz & ?")).empty());
    // The service's last recorded request shows the query as sent: space as %20, & as %26, ? as
    // %3F, with limit=8.
    const json search = service.requests().back();
    EXPECT_EQ(search["path"], "/api/games/search");
    EXPECT_EQ(search["query"], "?q=zzz%20%26%20%3F&limit=8");

    BugReport report;
    // The title's padding and the blank "vide" context value are removed before sending. The
    // returned issue numbers count up from 1.
    report.title = "  Écran noir ";
    report.description = "Rien ne s'affiche.";
    report.app_version = "0.4.1";
    report.context = {{"session", "Lobby"}, {"vide", " "}};
    EXPECT_EQ(must(host->send_bug_report(report)), 1u);
    report.logs = {"ligne 1", "ligne 2"};
    EXPECT_EQ(must(host->send_bug_report(report)), 2u);
    // The first report, sent without logs, is stored with null logs. Each report is marked with
    // source "companion".
    const json reports = service.state()["bugReports"];
    EXPECT_EQ(reports[0]["title"], "Écran noir");
    EXPECT_EQ(reports[0]["context"], (json{{"session", "Lobby"}}));
    EXPECT_EQ(reports[0]["logs"], nullptr);
    EXPECT_EQ(reports[0]["source"], "companion");
    EXPECT_EQ(reports[1]["logs"], (json{"ligne 1", "ligne 2"}));

    // A code the service never issued.
    Api anonymous(service.api(), std::nullopt);
    EXPECT_EQ(anonymous.exchange_code("nope", "verifier").error(), (CloudError::Rejected{"errors.invalidCode", 400}));
    EXPECT_EQ(anonymous.me().error(), CloudError{CloudError::NotLoggedIn{}});

    // After revoke, the same client is treated as not logged in, both for reads and for a second
    // revoke.
    must(host->revoke_token());
    EXPECT_EQ(host->me().error(), CloudError{CloudError::NotLoggedIn{}});
    EXPECT_EQ(host->revoke_token().error(), CloudError{CloudError::NotLoggedIn{}});
}

// add_fault makes the service answer one request on a path with a chosen status and body, or cut
// the connection.
TEST_F(ApiAgainstStandin, FaultsOfTheServiceBecomeErrors) {
    service.add_fault(json{{"path", "/api/time"}, {"status", 503}, {"body", json{{"key", "errors.maintenance"}}}});
    // A refusal's key and status become a Rejected error.
    EXPECT_EQ(host->server_time().error(), (CloudError::Rejected{"errors.maintenance", 503}));
    // A fresh client: on a kept connection curl sends the request again when the service drops it.
    service.add_fault(json{{"path", "/api/me"}, {"cut", true}});
    Api fresh(service.api(), host->token());
    EXPECT_TRUE(fresh.me().error().is<CloudError::Network>());
    // A 200 answer whose body does not match the record becomes Unexpected with the reader's
    // message. The next call succeeds, so the fault was used up by one request.
    service.add_fault(json{{"path", "/api/me"}, {"status", 200}, {"body", "{\"id\": 1}"}});
    EXPECT_EQ(host->me().error(),
              (CloudError::Unexpected{"invalid type: integer `1`, expected a string at line 1 column 8"}));
    EXPECT_TRUE(host->me().ok());
}

// The service drops the request on a connection the client kept from the request before: the
// client must report it once and never send it again by itself, or the action could happen twice.
TEST_F(ApiAgainstStandin, ACutOnAKeptConnectionIsOneRequestAndANetworkError) {
    // A real session gives the ready and leave paths a valid id.
    const auto session = must(host->post("/capture-sessions", json::object()));
    struct Case {
        std::string method;
        std::string path;
        std::function<bool(Api&)> call;  // true when it failed with a network error
    };
    // A generic lambda, because each call returns a different ApiResult type. "template" is needed
    // to call is<> on a dependent type.
    auto network = [](const auto& result) { return !result.ok() && result.error().template is<CloudError::Network>(); };
    const std::vector<Case> cases = {
        {"POST", "/api/capture-sessions",
         [&](Api& a) { return network(a.post("/capture-sessions", json::object())); }},
        {"POST", "/api/capture-sessions/" + session.id + "/ready",
         [&](Api& a) { return network(a.set_ready(session.id, true)); }},
        {"POST", "/api/capture-sessions/" + session.id + "/leave",
         [&](Api& a) { return network(a.post_empty("/capture-sessions/" + session.id + "/leave")); }},
        {"DELETE", "/api/companion/token", [&](Api& a) { return network(a.revoke_token()); }},
    };
    // Counts the recorded requests with this case's method and path, so before and after can be
    // compared.
    auto sent = [&](const Case& c) {
        const auto requests = service.requests();
        return std::count_if(requests.begin(), requests.end(),
                             [&](const json& r) { return r.at("method") == c.method && r.at("path") == c.path; });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        ASSERT_TRUE(host->me().ok());  // leaves a connection to reuse
        const auto before = sent(c);
        // The cut targets only this method and path, so the me() call above is not affected.
        service.add_fault(json{{"path", c.path}, {"method", c.method}, {"cut", true}});
        EXPECT_TRUE(c.call(*host));
        // Exactly one more request reached the service, so the client did not send it again.
        EXPECT_EQ(sent(c), before + 1);
    }
    // Nothing was done twice: still in the session, not ready, the token still good.
    const auto now = must(host->session(session.id));
    // One participant means the leave was not carried out. Not ready means the ready was not
    // carried out.
    ASSERT_EQ(now.participants.size(), 1u);
    EXPECT_FALSE(now.participants[0].is_ready);
}

}  // namespace
