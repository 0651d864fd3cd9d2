// Browser sign-in: PKCE material, the callback's request line, the loopback listener answering a
// raw client, and the whole flow against the stand-in service with a BROWSER that follows the
// sign-in page's redirect.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "recorder_cloud/api/api.hpp"
#include "recorder_cloud/auth/browser.hpp"
#include "recorder_cloud/auth/callback.hpp"
#include "recorder_cloud/auth/pending_login.hpp"
#include "recorder_cloud/auth/pkce.hpp"
#include "recorder_cloud/testing/standin.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/testing/log_lines.hpp"
#include "recorder_core/testing/scoped_env.hpp"
#include "sign_in_support.hpp"

namespace {

using namespace recorder_cloud::auth;
using sign_in_support::ListeningLogin;
using recorder_cloud::CloudConfig;
using recorder_cloud::CloudError;
using recorder_core::testing::ScopedEnv;
using namespace std::chrono_literals;

// The exact bytes page_response(true) must produce, and what a browser gets when the callback
// carries the expected state and a code, before the code is exchanged.
const std::string SUCCESS_PAGE =
    "<!doctype html><html lang=\"fr\"><meta charset=\"utf-8\"><title>Connecté</title><body "
    "style=\"margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#1D0C0C;"
    "color:#FDF9F9;font-family:Saira,system-ui,sans-serif\"><div style=\"border:1px solid "
    "#503131;background:#291414;padding:32px 40px;max-width:420px\"><h1 style=\"margin:0 0 "
    "12px;font-size:20px;color:#FF3F5B\">Connecté</h1><p style=\"margin:0;color:#9B8B8A\">Korvala Companion est "
    "connecté à votre compte. Vous pouvez fermer cet onglet.</p></div></body></html>";

// The exact bytes page_response(false) must produce, sent for a callback with a wrong,
// duplicated-first-forged or missing state, an error, or neither code nor error.
const std::string FAILURE_PAGE =
    "<!doctype html><html lang=\"fr\"><meta charset=\"utf-8\"><title>Connexion annulée</title><body "
    "style=\"margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#1D0C0C;"
    "color:#FDF9F9;font-family:Saira,system-ui,sans-serif\"><div style=\"border:1px solid "
    "#503131;background:#291414;padding:32px 40px;max-width:420px\"><h1 style=\"margin:0 0 "
    "12px;font-size:20px;color:#FF3F5B\">Connexion annulée</h1><p style=\"margin:0;color:#9B8B8A\">La connexion "
    "n'a pas abouti. Revenez dans Korvala Companion pour réessayer.</p></div></body></html>";

// Nothing answers there: an exchange after the callback fails.
const CloudConfig UNREACHABLE{"http://127.0.0.1:9/api", "http://127.0.0.1:9"};

// Wraps a page the way the listener is expected to: Content-Length counts bytes, not characters,
// so the accented UTF-8 text in the pages makes it larger than the visible letter count, and
// Connection: close tells the browser the listener hangs up after the page.
std::string page_reply(const std::string& page) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

// The base64url alphabet: letters, digits, '-' and '_'. Any '=' padding, '+' or '/' makes this
// false.
bool url_safe(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

TEST(Pkce, LengthsAlphabetAndChallenge) {
    // Unpadded base64url turns n bytes into ceil(8n/6) characters: 32 bytes give 43, 24 bytes give
    // 32, and 300 bytes give 400.
    const std::string verifier = random_base64url(32);
    const std::string state = random_base64url(24);
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(state.size(), 32u);
    EXPECT_TRUE(url_safe(verifier) && url_safe(state));
    // Two draws of the same length differing shows the output comes from a random source, not a
    // fixed seed.
    EXPECT_NE(random_base64url(32), verifier);
    EXPECT_EQ(random_base64url(300).size(), 400u);  // more than one draw from the entropy source

    // The example pair of the PKCE standard.
    EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // Whatever the verifier's length, the challenge encodes a 32-byte digest, as the standard's
    // S256 method does, so it is always 43 characters.
    EXPECT_EQ(code_challenge(verifier).size(), 43u);
    // The bits of 0xFB 0xFF split into the 6-bit groups 62, 63 and 60; base64url writes 62 and 63
    // as '-' and '_' where plain base64 has '+' and '/', and the two bytes end without '='
    // padding.
    EXPECT_EQ(base64url("\xfb\xff"), "-_8");
}

TEST(CallbackLine, ParsesTheQueryOfTheCallbackTargetOnly) {
    using Params = CallbackParams;
    struct Case {
        std::string line;
        std::optional<Params> params;
    };
    // Rules traced by these cases: only a target of /callback followed by '?' yields parameters;
    // empty segments and a segment with no '=' are skipped, while "=v" keeps an empty key; the
    // value is split at the first '=' only; values are percent-decoded with '+' as a space but
    // keys are not; a malformed escape stays literal; bytes that decode to invalid UTF-8 become
    // U+FFFD; a tab also separates method from target; repeated keys are all kept in order.
    const Case cases[] = {
        {"GET /callback?code=abc&state=xyz HTTP/1.1\r\n", Params{{"code", "abc"}, {"state", "xyz"}}},
        {"GET /favicon.ico HTTP/1.1\r\n", std::nullopt},
        {"GET /callback HTTP/1.1\r\n", std::nullopt},
        {"GET\r\n", std::nullopt},
        {"", std::nullopt},
        {"GET /callback? HTTP/1.1\r\n", Params{}},
        {"GET /callback?&&flag&=v&code=1 HTTP/1.1", Params{{"", "v"}, {"code", "1"}}},
        {"GET /callback?code=a%2Bb+c HTTP/1.1", Params{{"code", "a+b c"}}},
        {"GET /callback?x=100%&y=%zz1&z=%4 HTTP/1.1", Params{{"x", "100%"}, {"y", "%zz1"}, {"z", "%4"}}},
        {"GET /callback?a%20b=c%3D%3d&v=a=b HTTP/1.1", Params{{"a%20b", "c=="}, {"v", "a=b"}}},
        {"GET /callback?e=%C3%A9%FF HTTP/1.1", Params{{"e", "é\xEF\xBF\xBD"}}},
        {"GET\t/callback?state=s  HTTP/1.1", Params{{"state", "s"}}},
        {"GET /callback?state=one&state=two HTTP/1.1", Params{{"state", "one"}, {"state", "two"}}},
    };
    // Streaming the line into the failure message shows which case broke.
    for (const Case& c : cases) EXPECT_EQ(parse_callback(c.line), c.params) << c.line;

    // callback_param takes the first occurrence, so a forged state sent before the real one wins,
    // which is why the listener must treat that request as a failure.
    const Params twice{{"state", "one"}, {"state", "two"}};
    EXPECT_EQ(callback_param(twice, "state"), "one");
    EXPECT_EQ(callback_param(twice, "code"), std::nullopt);
}

// Compared against the pages defined above rather than any looser match, so a change of a single
// byte of either page shows up here.
TEST(CallbackLine, PagesAreSentByteForByte) {
    EXPECT_EQ(page_response(true), page_reply(SUCCESS_PAGE));
    EXPECT_EQ(page_response(false), page_reply(FAILURE_PAGE));
}

// ---- the loopback listener ---------------------------------------------------------------------

// One connection to the listener: sends `request`, then reads until the listener closes.
std::string send_to_listener(std::uint16_t port, const std::string& request) {
    // Connects once per call, so each request reaches the listener as a separate accept.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection is reported as a marker string rather than a failure, so a test can
    // assert that the listener has already closed.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "<refused>";
    }
    // A five-second receive time-out bounds a listener that never answers: recv then fails, the
    // loop ends, and whatever arrived so far is returned.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // An empty request sends nothing, simulating a browser that connects and stays silent;
    // MSG_NOSIGNAL turns a write to an already closed peer into an error instead of SIGPIPE.
    if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) reply.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    // An empty string means the listener closed without answering, which is how dropped requests
    // are recognised.
    return reply;
}

// Wraps a query into a full request: request line, a Host header and the blank line that ends the
// headers.
std::string callback(const std::string& query) { return "GET /callback?" + query + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// Whether a TCP socket listens on exactly 127.0.0.1:port (from /proc/net/tcp).
bool listens_on_loopback_only(std::uint16_t port) {
    // Each row of this table lists, as hexadecimal, the local ADDRESS:PORT, the remote one and a
    // state; the header row's state column is not "0A", so it is skipped like any non-listening
    // row.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    bool loopback = false;
    bool elsewhere = false;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // Eight hex digits of address, a colon and four of port make the 13 characters the
        // substrings below need.
        if (state != "0A" || local.size() < 13) continue;  // LISTEN
        // The port follows the colon at index 8 and is parsed as hexadecimal, so port 8080 appears
        // as "1F90".
        if (std::stoul(local.substr(9), nullptr, 16) != port) continue;
        (local.substr(0, 8) == "0100007F" ? loopback : elsewhere) = true;
    }
    return loopback && !elsewhere;
}

TEST(PendingLoginStart, ListensOnLoopbackAndFormsTheAuthorizeAddress) {
    // The doubled trailing slash on the web address checks that it is trimmed, so the authorize
    // address below has a single '/' before "companion".
    auto login = PendingLogin::start(CloudConfig{"http://api.invalid", "https://web.invalid//"});
    ASSERT_TRUE(login.ok()) << login.error().display();
    // Port 0 would mean nothing was bound; a non-zero port is the one the system chose for the
    // listener.
    EXPECT_NE(login->port(), 0);
    EXPECT_TRUE(listens_on_loopback_only(login->port()));
    EXPECT_EQ(login->verifier().size(), 43u);
    EXPECT_EQ(login->state().size(), 32u);
    // The address carries the listener's port, the state and the challenge of the verifier, so the
    // sign-in page can redirect back to this listener.
    EXPECT_EQ(login->url(), fmt::format("https://web.invalid/companion/authorize?port={}&state={}&code_challenge={}",
                                        login->port(), login->state(), code_challenge(login->verifier())));
}

TEST(PendingLoginFinish, AnswersStrayRequestsAndWaitsForTheRightState) {
    // The first timing bounds the whole sign-in (30 s here) and the second each connection's read
    // (300 ms here); the later tests with 200 ms and 1 s deadlines bear out that order.
    ListeningLogin login(UNREACHABLE, {30s, 300ms});

    EXPECT_EQ(send_to_listener(login.port, "GET /favicon.ico HTTP/1.1\r\n\r\n"), NOT_FOUND_RESPONSE);
    // A browser that connects and says nothing is dropped after the read time-out.
    const auto silent_start = std::chrono::steady_clock::now();
    // The 250 ms bound sits below the 300 ms read time to leave slack for timer granularity.
    EXPECT_EQ(send_to_listener(login.port, ""), "");
    EXPECT_GE(std::chrono::steady_clock::now() - silent_start, 250ms);
    // A state byte that is not valid UTF-8 makes the request dropped without any page, unlike the
    // state mismatches below that get the failure page.
    EXPECT_EQ(send_to_listener(login.port, "GET /callback?state=\xff HTTP/1.1\r\n\r\n"), "");  // not UTF-8: dropped
    EXPECT_EQ(send_to_listener(login.port, callback("")), page_reply(FAILURE_PAGE));
    EXPECT_EQ(send_to_listener(login.port, callback("code=c&state=forged")), page_reply(FAILURE_PAGE));
    EXPECT_EQ(send_to_listener(login.port, callback("code=c")), page_reply(FAILURE_PAGE));
    // The forged state comes first, so callback_param picks it and the real state that follows
    // does not count.
    EXPECT_EQ(send_to_listener(login.port, callback("code=c&state=forged&state=" + login.state)), page_reply(FAILURE_PAGE));
    // None of the requests above may finish the sign-in: the future must still be pending.
    ASSERT_EQ(login.outcome.wait_for(0s), std::future_status::timeout) << "a stray request ended the sign-in";

    // With the right state, an error parameter ends the wait, and its value becomes the reason of
    // the Cancelled error.
    EXPECT_EQ(send_to_listener(login.port, callback("error=access_denied&state=" + login.state)), page_reply(FAILURE_PAGE));
    const auto result = login.outcome.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), CloudError{CloudError::Cancelled{"access_denied"}});
    // Once finish returns, the listener socket is gone, so connecting is refused.
    EXPECT_EQ(send_to_listener(login.port, callback("state=" + login.state)), "<refused>");  // the listener is closed
}

TEST(PendingLoginFinish, EndsOnTheDeadlineOrARefusalWithoutReason) {
    const CloudConfig config{"http://127.0.0.1:9/api", "http://127.0.0.1:9"};
    auto idle = PendingLogin::start(config);
    ASSERT_TRUE(idle.ok());
    const auto start = std::chrono::steady_clock::now();
    // Called on this thread with no connection at all: only the 200 ms deadline can end it.
    const auto timed_out = std::move(idle).value().finish(config, FinishTimings{200ms, 300ms});
    EXPECT_EQ(timed_out.error(), CloudError{CloudError::Cancelled{"délai dépassé"}});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

    ListeningLogin login(config, {30s, 1s});
    // The right state with neither code nor error still gets the failure page and ends the sign-in
    // as refused.
    EXPECT_EQ(send_to_listener(login.port, callback("state=" + login.state)), page_reply(FAILURE_PAGE));
    EXPECT_EQ(login.outcome.get().error(), CloudError{CloudError::Cancelled{"refusée"}});
}

TEST(PendingLoginFinish, TheSuccessPageComesBeforeAFailedExchange) {
    // Nothing answers on the API base, so the exchange fails after the browser got its page.
    ListeningLogin login(UNREACHABLE, {30s, 1s});
    // The browser is answered with the success page as soon as the code and state check out, even
    // though the exchange that follows fails.
    EXPECT_EQ(send_to_listener(login.port, callback("code=abc&state=" + login.state)), page_reply(SUCCESS_PAGE));
    const auto result = login.outcome.get();
    ASSERT_FALSE(result.ok());
    // The failed exchange surfaces as a Network error, not as a cancellation.
    EXPECT_TRUE(result.error().is<CloudError::Network>()) << result.error().display();
}

// A local client that connects, sends `first` and then one more byte of `drip` every interval
// until the listener closes the connection or the client is stopped.
class RawClient {
public:
    // The connect happens in the constructor and throws on failure, so a test never drives a
    // client that is not connected.
    RawClient(std::uint16_t port, std::string first, std::chrono::milliseconds interval = 0ms)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
        // The sender thread sends `first` in full, looping over partial sends, then with a
        // non-zero interval sends one "a" per interval; a failed send, such as after the listener
        // closed, ends the thread.
        sender_ = std::thread([this, first = std::move(first), interval] {
            std::string_view rest = first;
            while (!rest.empty() && !stop_) {
                const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) return;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            while (interval.count() > 0 && !stop_) {
                if (::send(fd_, "a", 1, MSG_NOSIGNAL) != 1) return;
                std::this_thread::sleep_for(interval);
            }
        });
    }
    // Order matters here: shutdown makes a send blocked in the sender thread return, so the join
    // cannot hang, and the descriptor is closed only after the join, so the thread never sends on
    // a closed or reused descriptor.
    ~RawClient() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        sender_.join();
        ::close(fd_);
    }
    // Whether the listener closed the connection within `timeout`.
    bool closed_within(std::chrono::milliseconds timeout) {
        // Polls in 100 ms slices so the deadline is checked even while nothing arrives.
        pollfd p{fd_, POLLIN, 0};
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (::poll(&p, 1, 100) > 0) {
                char buffer[256];
                // Any data read is discarded; a recv of 0 (orderly close) or an error such as a
                // reset counts as closed.
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) return true;
            }
        }
        return false;
    }

private:
    // Initialised before the constructor body starts the sender thread, which uses it.
    int fd_;
    // Shared between the destructor and the sender thread, hence atomic; it stops both the initial
    // send loop and the drip.
    std::atomic<bool> stop_{false};
    // Declared after fd_ and stop_, so both exist before the thread is started in the constructor
    // body.
    std::thread sender_;
};

// A request line that never ends is cut off at its cap, long before the connection's own time is
// up, and the real callback is answered after it.
TEST(PendingLoginFinish, ARequestLineIsCutOffAtItsCap) {
    // The 90 s read time and 120 s deadline are far longer than the 45 s allowed below, so only
    // the request-line cap can close the huge connection in time.
    ListeningLogin login(UNREACHABLE, {120s, 90s});

    // A one-mebibyte target followed by a byte every 5 ms: the request line never ends.
    RawClient huge(login.port, "GET /callback?" + std::string(1 << 20, 'a'), 5ms);
    EXPECT_TRUE(huge.closed_within(45s));
    EXPECT_EQ(send_to_listener(login.port, callback("error=access_denied&state=" + login.state)), page_reply(FAILURE_PAGE));
    ASSERT_EQ(login.outcome.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(login.outcome.get().error(), CloudError{CloudError::Cancelled{"access_denied"}});
}

// Neither a silent connection nor one that drips a byte at a time holds the listener: each gets
// its short time for the whole request, and the real callback is answered after them.
TEST(PendingLoginFinish, SlowConnectionsDoNotHoldTheListener) {
    // The per-connection time is 1 s, but the drip comes every 200 ms: a time-out that restarted
    // on each byte would never fire, so the close shows the 1 s covers the whole request.
    ListeningLogin login(UNREACHABLE, {120s, 1s});

    // The silent client is never closed by the test; the listener must drop it on its own for the
    // callback below to be answered.
    RawClient silent(login.port, "");
    RawClient dripping(login.port, "GET /callback?", 200ms);
    EXPECT_TRUE(dripping.closed_within(60s));
    EXPECT_EQ(send_to_listener(login.port, callback("error=access_denied&state=" + login.state)), page_reply(FAILURE_PAGE));
    ASSERT_EQ(login.outcome.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(login.outcome.get().error(), CloudError{CloudError::Cancelled{"access_denied"}});
}

// The sign-in's own deadline holds even while a connection keeps sending.
TEST(PendingLoginFinish, TheDeadlineHoldsWhateverAConnectionDoes) {
    // A 1 s deadline against a 120 s read time, with bytes arriving every 100 ms.
    ListeningLogin login(UNREACHABLE, {1s, 120s});
    RawClient dripping(login.port, "GET /callback?", 100ms);
    // Well before the connection's own 120 s.
    ASSERT_EQ(login.outcome.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(login.outcome.get().error(), CloudError{CloudError::Cancelled{"délai dépassé"}});
}

// Its owner's cancel ends the wait at once, whether the listener waits for a connection or reads
// a silent one, long before either's own time.
TEST(PendingLoginFinish, ACancelEndsTheWaitAtOnce) {
    // Runs both waiting modes: blocked in accept with no client, and reading a client that sent an
    // unfinished request line.
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "reading a silent connection" : "waiting for a connection");
        recorder_cloud::http::CancelFlag cancel;
        // The 300 s deadline and 120 s read time are both far beyond the 30 s allowed below, so
        // only the cancel can end the wait.
        ListeningLogin login(UNREACHABLE, {300s, 120s}, cancel);
        std::optional<RawClient> silent;
        if (connected) silent.emplace(login.port, "GET /callback?");
        // Lets the login thread reach its wait before the cancel is raised.
        std::this_thread::sleep_for(200ms);
        cancel.cancel();
        ASSERT_EQ(login.outcome.wait_for(30s), std::future_status::ready);
        // A cancel ends with its own reason, distinct from the deadline's and a refusal's.
        EXPECT_EQ(login.outcome.get().error(), CloudError{CloudError::Cancelled{"requête annulée"}});
    }
}

// ---- the browser ----------------------------------------------------------------------------------

class BrowserSignIn : public ::testing::Test {
protected:
    // Each test gets its own directory named from the process id and a counter, so tests in one
    // run and concurrent runs do not share browser output files.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / fmt::format("lumenta-browser-{}-{}", ::getpid(), counter_++);
        std::filesystem::create_directories(dir_);
        script_ = dir_ / "browser.sh";
        // The script backgrounds curl and exits 0 at once; curl ignores proxies so the loopback
        // callback goes direct, follows redirects, and writes its exit code to a temporary file
        // that is renamed to .done only after headers and body are written, so .done never appears
        // before they are complete.
        std::ofstream(script_) << "#!/bin/sh\n"
                                  "# Follows the sign-in page's redirect to the loopback callback, as a browser "
                                  "would, without keeping the opener waiting.\n"
                                  "out=\"$LUMENTA_TEST_BROWSER_OUT\"\n"
                                  "( curl --noproxy '*' -s -L -D \"$out.headers\" -o \"$out.body\" \"$1\"; "
                                  "echo $? > \"$out.tmp\"; mv \"$out.tmp\" \"$out.done\" ) >/dev/null 2>&1 &\n"
                                  "exit 0\n";
        // Without the execute bit the opener could not run the script.
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
        // The generic opener, without a desktop's own handlers: it runs BROWSER on the address.
        env_.set("BROWSER", script_.string())
            .set("XDG_CURRENT_DESKTOP", "X-Generic")
            .unset("DISPLAY")
            .unset("WAYLAND_DISPLAY")
            .set("LUMENTA_TEST_BROWSER_OUT", (dir_ / "visit").string());
    }
    // Removes the scripts and all browser output with the directory.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // What the browser was shown, once it is done (headers of every hop, last body).
    std::pair<std::string, std::string> visit() {
        // The .done file is the completion signal the browser script creates last.
        const auto done = dir_ / "visit.done";
        // Up to 500 waits of 10 ms: about five seconds for the browser to finish.
        for (int i = 0; i < 500 && !std::filesystem::exists(done); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(std::filesystem::exists(done)) << "the browser never finished";
        auto read = [](const std::filesystem::path& p) {
            std::ifstream in(p, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        // The headers file holds each hop's status and headers; the body file holds only the last
        // response.
        std::pair<std::string, std::string> seen{read(dir_ / "visit.headers"), read(dir_ / "visit.body")};
        // Removing the marker means a later call waits for a new visit instead of reading this one
        // again.
        std::filesystem::remove(done);
        return seen;
    }

    recorder_cloud::testing::Standin service;
    ScopedEnv env_;
    std::filesystem::path dir_;
    std::filesystem::path script_;
    // Shared by all tests in the process, so every SetUp gets a distinct directory.
    static inline int counter_ = 0;
    // Given to open_in_browser for the opener processes it starts.
    recorder_core::ChildReaper reaper_;
};

TEST_F(BrowserSignIn, ASignInEndToEnd) {
    // Captures log lines for the checks at the end of this test.
    const recorder_core::testing::LogLines logged;
    const auto ana = service.create_user("ana");
    const CloudConfig config = service.config();
    auto login = PendingLogin::start(config);
    ASSERT_TRUE(login.ok());
    ASSERT_TRUE(open_in_browser(login->url(), reaper_).ok());
    // finish runs on this thread with its default timings while the browser script follows the
    // redirect to the callback.
    const auto result = std::move(login).value().finish(config);
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result->user, (recorder_cloud::api::UserInfo{ana.id, "ana"}));
    // The token is usable: the API identifies its holder as the new user.
    EXPECT_EQ(recorder_cloud::api::Api(config.api_url, result->token).me()->username, "ana");

    const auto [headers, body] = visit();
    // A 302 from the sign-in page and a 200 from the listener show the browser followed the
    // redirect to the callback.
    EXPECT_NE(headers.find("HTTP/1.1 302"), std::string::npos) << headers;
    EXPECT_NE(headers.find("HTTP/1.1 200 OK"), std::string::npos) << headers;
    EXPECT_EQ(body, SUCCESS_PAGE);

    // The opening was logged with its address; the token appears nowhere in the log.
    bool opened = false;
    for (const std::string& line : logged.lines()) {
        if (line.find("ouverture du navigateur pour la connexion") != std::string::npos &&
            line.find("companion/authorize?port=") != std::string::npos) {
            opened = true;
        }
        // Both the whole token and its first eight characters must be missing, so neither a full
        // copy nor a truncated prefix was logged.
        EXPECT_EQ(line.find(result->token), std::string::npos) << line;
        EXPECT_EQ(line.find(result->token.substr(0, 8)), std::string::npos) << line;
    }
    EXPECT_TRUE(opened);
}

TEST_F(BrowserSignIn, ARefusalOnTheSignInPage) {
    service.set_settings(nlohmann::json{{"signInRefused", true}});
    const CloudConfig config = service.config();
    auto login = PendingLogin::start(config);
    ASSERT_TRUE(login.ok());
    ASSERT_TRUE(open_in_browser(login->url(), reaper_).ok());
    const auto result = std::move(login).value().finish(config);
    EXPECT_EQ(result.error(), CloudError{CloudError::Cancelled{"access_denied"}});
    // The browser still gets the failure page, and the error carries the reason from the redirect.
    EXPECT_EQ(visit().second, FAILURE_PAGE);
}

TEST_F(BrowserSignIn, IconAndForgedCallbacksDoNotEndTheWait) {
    const auto bo = service.create_user("bo");
    const CloudConfig config = service.config();
    // Default timings, so the wait lasts until the browser's callback arrives.
    ListeningLogin login(config);

    // Both stray requests come before the browser is opened, while the listener is already
    // waiting.
    EXPECT_EQ(send_to_listener(login.port, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), NOT_FOUND_RESPONSE);
    EXPECT_EQ(send_to_listener(login.port, callback("code=stolen&state=stale")), page_reply(FAILURE_PAGE));
    ASSERT_TRUE(open_in_browser(login.url, reaper_).ok());
    // The real callback from the browser ends the wait only after the requests above were
    // answered.
    const auto result = login.outcome.get();
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result->user.id, bo.id);
    EXPECT_EQ(visit().second, SUCCESS_PAGE);
}

// The BROWSER program here runs for three seconds and never requests anything.
TEST_F(BrowserSignIn, ABrowserThatStaysOpenDoesNotHoldTheCaller) {
    const auto browser = dir_ / "slow-browser";
    std::ofstream(browser) << "#!/bin/sh\nexec sleep 3\n";
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    env_.set("BROWSER", browser.string());
    const auto start = std::chrono::steady_clock::now();
    // With a 300 ms wait for the opener the call returns success while the browser is still
    // running; the 5 s bound leaves slack for scheduling.
    EXPECT_TRUE(open_in_browser("http://127.0.0.1:9/companion/authorize", reaper_, std::chrono::milliseconds(300)).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A quit does not wait for an opener that runs the browser itself: the opener is left to the
// reaper and the caller hears why it returned.
TEST_F(BrowserSignIn, ACancelEndsTheWaitForTheOpener) {
    const auto browser = dir_ / "hung-browser";
    std::ofstream(browser) << "#!/bin/sh\nexec sleep 5\n";
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    env_.set("BROWSER", browser.string());
    recorder_cloud::http::CancelFlag cancel;
    // The opener waits up to 60 s, so only the cancel can end it within the 30 s checked below.
    auto opened = std::async(std::launch::async, [&] {
        return open_in_browser("http://127.0.0.1:9/companion/authorize", reaper_, 60s, cancel);
    });
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
    ASSERT_EQ(opened.wait_for(30s), std::future_status::ready);
    const auto result = opened.get();
    ASSERT_FALSE(result.ok());
    // The reason nests: sign-in cancelled, from the browser step, because the request was
    // cancelled.
    EXPECT_EQ(result.error().display(), "connexion annulée : navigateur : requête annulée");
}

// The login token given by the environment stays with this process: the browser and whatever it
// starts get the rest of the environment without it.
TEST_F(BrowserSignIn, TheOpenerGetsTheEnvironmentWithoutTheToken) {
    const auto browser = dir_ / "env-browser";
    // The script writes the environment it received to a temporary file and renames it, so the
    // test never reads a partly written file.
    std::ofstream(browser) << "#!/bin/sh\nenv > \"$LUMENTA_TEST_BROWSER_OUT.env.tmp\"\n"
                              "mv \"$LUMENTA_TEST_BROWSER_OUT.env.tmp\" \"$LUMENTA_TEST_BROWSER_OUT.env\"\n";
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    // The marker variable shows the rest of the environment is passed on while the token is
    // removed.
    env_.set("BROWSER", browser.string()).set("KR_TOKEN", "secret-token-42").set("LUMENTA_TEST_MARK", "kept");
    ASSERT_TRUE(open_in_browser("http://127.0.0.1:9/companion/authorize", reaper_).ok());

    const auto seen = dir_ / "visit.env";
    // Up to about five seconds for the script to have run.
    for (int i = 0; i < 500 && !std::filesystem::exists(seen); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(seen);
    const std::string env((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(env.find("LUMENTA_TEST_MARK=kept"), std::string::npos) << env;
    // Neither the variable's name nor its value may reach the browser.
    EXPECT_EQ(env.find("KR_TOKEN"), std::string::npos);
    EXPECT_EQ(env.find("secret-token-42"), std::string::npos);
    // This process keeps it.
    EXPECT_STREQ(std::getenv("KR_TOKEN"), "secret-token-42");
}

TEST_F(BrowserSignIn, AnOpenerThatFailsCancelsTheSignIn) {
    // An opener that exits non-zero becomes a Cancelled error naming the browser step.
    env_.set("BROWSER", "/bin/false");
    const auto failed = open_in_browser("http://127.0.0.1:9/companion/authorize", reaper_);
    ASSERT_FALSE(failed.ok());
    ASSERT_TRUE(failed.error().is<CloudError::Cancelled>());
    EXPECT_TRUE(failed.error().display().starts_with("connexion annulée : navigateur : ")) << failed.error().display();

    // Leaves only the test directory on PATH, so xdg-open cannot be found.
    env_.set("PATH", dir_.string());  // no xdg-open there
    const auto missing = open_in_browser("http://127.0.0.1:9/companion/authorize", reaper_);
    ASSERT_FALSE(missing.ok());
    // The system's error text for the missing program is carried into the reason after "xdg-open".
    EXPECT_EQ(missing.error().display(), "connexion annulée : navigateur : xdg-open : No such file or directory");
}

}  // namespace
