// The REST client against a local HTTP responder scripted per case: what goes out (URL, headers,
// body) and how each reply is judged (the record rule and the status rule).

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <mutex>
#include <thread>

#include "recorder_cloud/api/api.hpp"

namespace {

using namespace recorder_cloud::api;
using recorder_cloud::CloudError;
using namespace std::chrono_literals;

// The default reply when no script is set, and the seed of the size-limit test, which drops its
// opening brace to append its members after a padding member. It must stay a complete session
// record, because every case that expects a successful read relies on it.
const std::string SESSION_REPLY =
    R"({"id":"s1","inviteCode":"ABC123","status":"lobby","hostUserId":"u1","serverNowMs":5,"participants":[]})";

// An empty body sets no content, so the reply then carries no Content-Type. The delay is slept
// after the lock is released, so a slow reply can still outlast the client's timeout without
// blocking what the test thread does.
struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
};

// A copy of one request, taken under the responder's lock, so the test thread can read it after
// the server thread has moved on.
struct Seen {
    std::string method;
    std::string target;
    httplib::Headers headers;
    std::string body;

    // `header` returns an empty string for a missing header, so tests that must tell absent from
    // empty call `has_header`.
    bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Answers every request with the scripted reply and remembers what it saw.
class Responder {
public:
    // One handler serves GET, POST and DELETE on every path. The server binds a free loopback port
    // and listens on its own thread. The constructor waits until the server runs, so the first
    // request cannot race the listener.
    Responder() {
        // The request is recorded before the reply is chosen, both under the same lock that
        // `script` takes. With no script set, the answer is 200 with SESSION_REPLY.
        auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            Reply reply;
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(Seen{req.method, req.target, req.headers, req.body});
                reply = script_ ? script_(req) : Reply{200, SESSION_REPLY};
            }
            if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
            res.status = reply.status;
            if (!reply.body.empty()) res.set_content(reply.body, "application/json");
        };
        server_.Get(".*", handle);
        server_.Post(".*", handle);
        server_.Delete(".*", handle);
        // The port that the system chose is kept for `base()`, so parallel test processes do not
        // collide on a fixed port.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // `stop` makes `listen_after_bind` return, so the join that follows can finish.
    ~Responder() {
        server_.stop();
        thread_.join();
    }

    // The base already ends in "/api", so every target the responder sees starts with "/api/"
    // followed by the path the client added.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
    void script(std::function<Reply(const httplib::Request&)> s) {
        std::lock_guard lock(mutex_);
        script_ = std::move(s);
    }
    // The reply is captured by value, so it stays valid after the caller's argument is gone.
    void always(Reply reply) {
        script([reply](const httplib::Request&) { return reply; });
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // `back()` on an empty list is undefined, so this is called only after at least one request
    // has reached the responder.
    Seen last() {
        std::lock_guard lock(mutex_);
        return seen_.back();
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::function<Reply(const httplib::Request&)> script_;
};

// A base of ".../api///" must give back exactly `base()` and the target "/api/me". Without a token
// no Authorization header goes out, and clearing the token with `set_token(std::nullopt)` removes
// it again. A bodiless GET sends neither User-Agent nor Content-Type.
TEST(ApiRequests, BaseWithoutTrailingSlashesAndBearerOnlyWithAToken) {
    Responder responder;
    responder.always({200, R"({"id":"u1","username":"ana"})"});

    Api anonymous(responder.base() + "///", std::nullopt);
    EXPECT_EQ(anonymous.base_url(), responder.base());
    ASSERT_TRUE(anonymous.me().ok());
    Seen seen = responder.last();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/api/me");
    EXPECT_FALSE(seen.has_header("Authorization"));
    EXPECT_FALSE(seen.has_header("User-Agent"));
    EXPECT_FALSE(seen.has_header("Content-Type"));
    EXPECT_TRUE(seen.body.empty());

    Api signed_in(responder.base(), "tok-123");
    const auto user = signed_in.me();
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(*user, (UserInfo{"u1", "ana"}));
    EXPECT_EQ(responder.last().header("Authorization"), "Bearer tok-123");

    signed_in.set_token(std::nullopt);
    ASSERT_TRUE(signed_in.me().ok());
    EXPECT_FALSE(responder.last().has_header("Authorization"));
}

// The script picks a reply by path and method. A fractional time checks that nowMs is read as a
// double. A 201 for a bug report and a 204 with no body for leave, refresh-video and DELETE must
// all count as success. Any other path gets a session record.
TEST(ApiRequests, EveryEndpointSendsItsMethodPathAndBody) {
    Responder responder;
    responder.script([](const httplib::Request& req) -> Reply {
        if (req.path == "/api/time") return {200, R"({"nowMs": 1700000000000.5})"};
        if (req.path == "/api/me") return {200, R"({"id":"u1","username":"ana"})"};
        if (req.path.ends_with("/upload-url")) {
            return {200,
                    R"({"uploadUrl":"http://t/u","signature":"ab","expirationTimestamp":1700003600,"videoId":"v","libraryId":"100"})"};
        }
        if (req.path == "/api/games/search") return {200, R"([{"id":"g","name":"G","releaseYear":2020}])"};
        if (req.path == "/api/bug-reports") return {201, R"({"issueNumber": 7})"};
        if (req.path == "/api/companion/token" && req.method == "POST") {
            return {200, R"({"token":"t2","user":{"id":"u1","username":"ana"}})"};
        }
        if (req.path.ends_with("/leave") || req.path.ends_with("/refresh-video") || req.method == "DELETE") {
            return {204, ""};
        }
        return {200, SESSION_REPLY};
    });
    Api api(responder.base(), "tok");

    // `call` returns true only when the reply was read as expected. `body` is the exact text sent,
    // pretty-printed with two-space indentation and members in alphabetical order.
    struct Case {
        std::function<bool(Api&)> call;
        std::string method;
        std::string target;
        std::string body;  // empty: no body
    };
    // Only the app name and the Steam id are set, so the expected game-hint body carries null for
    // exeName and windowTitle.
    recorder_core::GameHint hint;
    hint.app_name = "Dota 2";
    hint.steam_app_id = 570;
    BugReport report{"Titre", "Desc", "0.4.1", {}, {}};
    // A NaN marker time goes out as null. The search text is percent-encoded as UTF-8, with a
    // space as %20 and & as %26, and a fixed limit=8 follows it. The code "c+d" travels in the
    // JSON body unchanged.
    const Case cases[] = {
        {[](Api& a) { return a.me().ok(); }, "GET", "/api/me", ""},
        {[](Api& a) { return a.server_time().value_or(0) == 1700000000000.5; }, "GET", "/api/time", ""},
        {[](Api& a) { return a.post("/capture-sessions", nlohmann::json::object()).ok(); }, "POST",
         "/api/capture-sessions", "{}"},
        {[](Api& a) { return a.join_session("ABC123").ok(); }, "POST", "/api/capture-sessions/join",
         "{\n  \"inviteCode\": \"ABC123\"\n}"},
        {[](Api& a) { return a.session("s1").ok(); }, "GET", "/api/capture-sessions/s1", ""},
        {[](Api& a) { return a.set_ready("s1", true).ok(); }, "POST", "/api/capture-sessions/s1/ready",
         "{\n  \"ready\": true\n}"},
        {[](Api& a) { return a.post("/capture-sessions/s1/start", nlohmann::json::object()).ok(); }, "POST",
         "/api/capture-sessions/s1/start", "{}"},
        {[](Api& a) { return a.post_empty("/capture-sessions/s1/leave").ok(); }, "POST",
         "/api/capture-sessions/s1/leave", ""},
        {[](Api& a) { return a.report("s1", 1700000000000.25, std::nullopt).ok(); }, "POST",
         "/api/capture-sessions/s1/report", "{\n  \"originMs\": 1700000000000.25\n}"},
        {[](Api& a) { return a.publish("s1", "Manche", GameChoice{GameChoice::Free{"Jeu"}}).ok(); }, "POST",
         "/api/capture-sessions/s1/publish", "{\n  \"gameId\": null,\n  \"gameName\": \"Jeu\",\n  \"title\": \"Manche\"\n}"},
        {[&hint](Api& a) { return a.set_game_hint("s1", hint).ok(); }, "POST", "/api/capture-sessions/s1/game-hint",
         "{\n  \"gameHint\": {\n    \"appName\": \"Dota 2\",\n    \"exeName\": null,\n    \"steamAppId\": 570,\n"
         "    \"windowTitle\": null\n  }\n}"},
        {[](Api& a) { return a.add_marker("s1", std::nan("")).ok(); }, "POST", "/api/capture-sessions/s1/markers",
         "{\n  \"atMs\": null\n}"},
        {[](Api& a) { return a.set_upload_status("s1", "pov-1", "uploading").ok(); }, "POST",
         "/api/capture-sessions/s1/upload-status", "{\n  \"povId\": \"pov-1\",\n  \"status\": \"uploading\"\n}"},
        {[](Api& a) { return a.upload_url("rev-1", "pov-1").value_or(UploadUrl{}).expiration_timestamp == 1700003600; },
         "GET", "/api/reviews/rev-1/povs/pov-1/upload-url", ""},
        {[](Api& a) { return a.post_empty("/reviews/rev-1/povs/pov-1/refresh-video").ok(); }, "POST",
         "/api/reviews/rev-1/povs/pov-1/refresh-video", ""},
        {[](Api& a) { return a.search_games("café & co").value_or(std::vector<GameSummary>{}).size() == 1; }, "GET",
         "/api/games/search?q=caf%C3%A9%20%26%20co&limit=8", ""},
        {[&report](Api& a) { return a.send_bug_report(report).value_or(0) == 7; }, "POST", "/api/bug-reports",
         "{\n  \"appVersion\": \"0.4.1\",\n  \"context\": {},\n  \"description\": \"Desc\",\n  \"source\": \"companion\",\n"
         "  \"title\": \"Titre\"\n}"},
        {[](Api& a) { return a.exchange_code("c+d", "verif").ok(); }, "POST", "/api/companion/token",
         "{\n  \"code\": \"c+d\",\n  \"codeVerifier\": \"verif\"\n}"},
        {[](Api& a) { return a.revoke_token().ok(); }, "DELETE", "/api/companion/token", ""},
    };
    // Each call is checked against the last request seen. Content-Type appears only when there is
    // a body, and neither User-Agent nor Accept is ever sent.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        EXPECT_TRUE(c.call(api));
        const Seen seen = responder.last();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.target, c.target);
        EXPECT_EQ(seen.body, c.body);
        EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
        EXPECT_EQ(seen.header("Content-Type"), c.body.empty() ? "" : "application/json; charset=utf-8");
        EXPECT_FALSE(seen.has_header("User-Agent"));
        EXPECT_FALSE(seen.has_header("Accept"));
    }
}

// Values of the upload address go into request headers: a control character there is a malformed
// reply, never a header of its own.
TEST(ApiReplies, AnUploadAddressWithControlCharactersIsMalformed) {
    // Each pass swaps one of these members for a bad value. The bad values are JSON escapes in the
    // raw text: "\\r" in C++ is a backslash followed by r, which the parser turns into a real
    // carriage return. Tab, NUL and DEL are refused as well as CR and LF.
    const std::map<std::string, std::string> good = {{"uploadUrl", "http://t/u"},
                                                     {"signature", "ab"},
                                                     {"videoId", "v"},
                                                     {"libraryId", "100"}};
    Responder responder;
    Api api(responder.base(), "tok");
    for (const auto& [member, bad] : std::vector<std::pair<std::string, std::string>>{
             {"videoId", "v\\r\\nX-Injected: 1"},
             {"signature", "ab\\nX-Injected: 1"},
             {"libraryId", "100\\r"},
             {"uploadUrl", "http://t/u\\r\\nX: 1"},
             {"videoId", "v\\u0000"},
             {"videoId", "v\\tw"},
             {"signature", "ab\\u007f"},
         }) {
        SCOPED_TRACE(member + " = " + bad);
        std::string body = "{\"expirationTimestamp\":1700003600";
        // `std::map` yields the members in key order, and only the member under test takes its bad
        // value.
        for (const auto& [name, value] : good) body += ",\"" + name + "\":\"" + (name == member ? bad : value) + "\"";
        body += "}";
        responder.always({200, body});
        const auto address = api.upload_url("rev-1", "pov-1");
        ASSERT_FALSE(address.ok());
        EXPECT_TRUE(address.error().is<CloudError::Unexpected>()) << address.error().display();
    }
    // Non-ASCII text such as "v é" is accepted, and so is an expiration of 1, so only control
    // characters make the address malformed.
    responder.always({200, R"({"uploadUrl":"http://t/u","signature":"ab","expirationTimestamp":1,"videoId":"v é","libraryId":"100"})"});
    EXPECT_TRUE(api.upload_url("rev-1", "pov-1").ok());
}

// Only http and https: an API base of another scheme reaches nothing, even where that scheme
// would read a local file.
TEST(ApiReplies, OnlyHttpAndHttpsAreSpoken) {
    // The process id in the name keeps concurrent runs apart. A file named "me" exists, so a
    // file-scheme base joined with "/me" would name a readable file, and the call must still fail
    // as a Network error. The ftp and dict bases must fail the same way.
    const auto dir = std::filesystem::temp_directory_path() / ("lumenta-file-api-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "me") << R"({"id":"u1","username":"ana"})";
    for (const std::string& base : std::vector<std::string>{"file://" + dir.string(), "ftp://127.0.0.1:9", "dict://127.0.0.1:9"}) {
        SCOPED_TRACE(base);
        Api api(base, std::nullopt);
        const auto me = api.me();
        ASSERT_FALSE(me.ok());
        EXPECT_TRUE(me.error().is<CloudError::Network>()) << me.error().display();
    }
    std::filesystem::remove_all(dir);
}

struct ReplyCase {
    const char* name;
    Reply reply;
    CloudError expected;
};

// A 401 is NotLoggedIn whatever its body. Any other failing status is Rejected with the body's
// "key" only when the body is an object whose key is a string; otherwise the text is "HTTP
// <status>". A 2xx reply must parse as the record: an empty 204 gives the parser's own message,
// and a missing member is named.
TEST(ApiReplies, TheRecordRule) {
    const ReplyCase cases[] = {
        {"401 whatever the body", {401, R"({"key":"errors.sessionNotFound"})"}, CloudError::NotLoggedIn{}},
        {"404 with a key", {404, R"({"key":"errors.sessionNotFound","extra":1})"},
         CloudError::Rejected{"errors.sessionNotFound", 404}},
        {"404 empty", {404, ""}, CloudError::Rejected{"HTTP 404", 404}},
        {"500 not JSON", {500, "<html>oops</html>"}, CloudError::Rejected{"HTTP 500", 500}},
        {"409 key not a string", {409, R"({"key": 5})"}, CloudError::Rejected{"HTTP 409", 409}},
        {"403 key null", {403, R"({"key": null})"}, CloudError::Rejected{"HTTP 403", 403}},
        {"400 not an object", {400, R"(["errors.x"])"}, CloudError::Rejected{"HTTP 400", 400}},
        {"204 empty", {204, ""},
         CloudError::Unexpected{
             "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
             "column 0"}},
        {"200 missing member", {200, R"({"id":"s1"})"}, CloudError::Unexpected{"missing field `inviteCode` at line 1 column 11"}},
    };
    Responder responder;
    Api api(responder.base(), "tok");
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        responder.always(c.reply);
        // `session` is a call under the record rule, so its reply body is parsed.
        const auto session = api.session("s1");
        ASSERT_FALSE(session.ok());
        EXPECT_EQ(session.error(), c.expected) << session.error().display();
    }
}

// `post_empty` and `revoke_token` judge only the status. A 500 carrying a key still reads "HTTP
// 500", and any 2xx succeeds, even when its body is not JSON.
TEST(ApiReplies, TheStatusRuleNeverReadsTheBody) {
    const ReplyCase cases[] = {
        {"500 with a key", {500, R"({"key":"errors.internal"})"}, CloudError::Rejected{"HTTP 500", 500}},
        {"409 with a key", {409, R"({"key":"errors.videoNotUploaded"})"}, CloudError::Rejected{"HTTP 409", 409}},
        {"401", {401, R"({"key":"errors.unauthorized"})"}, CloudError::NotLoggedIn{}},
    };
    Responder responder;
    Api api(responder.base(), "tok");
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        responder.always(c.reply);
        const auto left = api.post_empty("/capture-sessions/s1/leave");
        ASSERT_FALSE(left.ok());
        EXPECT_EQ(left.error(), c.expected);
    }
    for (const Reply& ok : {Reply{204, ""}, Reply{200, "not json at all"}, Reply{201, "{}"}}) {
        responder.always(ok);
        EXPECT_TRUE(api.post_empty("/capture-sessions/s1/leave").ok());
        EXPECT_TRUE(api.revoke_token().ok());
    }
}

// The padded reply is {"pad":"xxx…", followed by the session members. The padding length is
// MAX_REPLY_BYTES minus the head and the tail, so the whole reply is exactly the limit.
TEST(ApiReplies, BodiesOverTenMebibytesAreNotRead) {
    Responder responder;
    Api api(responder.base(), "tok");

    // A valid session padded with an unknown member to exactly the limit reads; one byte more does not.
    const std::string head = R"({"pad":")";
    const std::string tail = "\"," + SESSION_REPLY.substr(1);
    std::string at_limit = head + std::string(Api::MAX_REPLY_BYTES - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(at_limit.size(), Api::MAX_REPLY_BYTES);
    responder.always({200, at_limit});
    const auto read = api.session("s1");
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(read->invite_code, "ABC123");

    // One extra x inserted into the pad makes the reply one byte over the limit. Its result is
    // Unexpected, not a parsed session.
    responder.always({200, head + "x" + at_limit.substr(head.size())});
    const auto too_large = api.session("s1");
    ASSERT_FALSE(too_large.ok());
    EXPECT_TRUE(too_large.error().is<CloudError::Unexpected>()) << too_large.error().display();

    // An error reply over the limit is not read for its key either, so it falls back to "HTTP
    // 404".
    responder.always({404, R"({"key":"errors.x","pad":")" + std::string(Api::MAX_REPLY_BYTES, 'x') + "\"}"});
    EXPECT_EQ(api.session("s1").error(), (CloudError::Rejected{"HTTP 404", 404}));
}

TEST(ApiReplies, TransportFailuresAreNetworkErrors) {
    {
        Responder responder;
        responder.always({200, SESSION_REPLY, 1000ms});
        // The reply waits 1000 ms, and the 200 ms passed here must cut the call short. The test
        // requires the failure in under 900 ms.
        Api slow(responder.base(), "tok", 200ms);
        const auto start = std::chrono::steady_clock::now();
        const auto session = slow.session("s1");
        ASSERT_FALSE(session.ok());
        EXPECT_TRUE(session.error().is<CloudError::Network>()) << session.error().display();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    }
    // Nothing listens on the port any more.
    std::string closed_base;
    {
        // Destroying this responder stops its listener, so a later connection to the same port is
        // refused.
        Responder gone;
        closed_base = gone.base();
    }
    Api refused(closed_base, std::nullopt);
    const auto me = refused.me();
    ASSERT_FALSE(me.ok());
    EXPECT_TRUE(me.error().is<CloudError::Network>());
    // A refused connection shows the Network text, which begins with the service's unreachable
    // message.
    EXPECT_TRUE(me.error().display().starts_with("Korvala injoignable : ")) << me.error().display();

    // An empty API base cannot form a URL.
    Api empty("", std::nullopt);
    // An empty base cannot form a URL, and that too is reported as a Network error.
    EXPECT_TRUE(empty.me().error().is<CloudError::Network>());
}

}  // namespace
