/*
 * Checks that Transport posts only over http or https. A SilentListener stands as the host that
 * the other address names, and the test then checks that no connection reached it.
 */
#include <gtest/gtest.h>

#include "crash_report_support.hpp"
#include "lumenta/crash_report/transport.hpp"

namespace {

using namespace lumenta::crash_report;
using namespace crash_report_test;

// Reports go out over http or https only: an address of another scheme, given directly or as a
// redirect, never reaches the host it names.
TEST(CrashReportTransport, OnlyHttpAndHttpsAreSpoken) {
    for (const std::string scheme : {"ftp", "gopher", "dict", "telnet", "smtp", "imap"}) {
        SilentListener other;
        Transport transport(scheme + "://127.0.0.1:" + std::to_string(other.port()) + "/api/42/envelope/",
                            "Sentry sentry_key=k", "test/1");
        ASSERT_TRUE(transport.valid());
        // The post fails, and the listener is left with no connection waiting.
        EXPECT_EQ(transport.post("{}\n{}\n{}\n"), Transport::Outcome::Failed) << scheme;
        EXPECT_FALSE(other.connected()) << scheme;
    }

    SilentListener other;
    httplib::Server server;
    server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
        // A 307 keeps the method and body, so following it would post to the ftp address.
        res.status = 307;
        res.set_header("Location", "ftp://127.0.0.1:" + std::to_string(other.port()) + "/");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
    Transport transport("http://127.0.0.1:" + std::to_string(port) + "/api/42/envelope/", "Sentry sentry_key=k",
                        "test/1");
    // Only acceptance is ruled out; which failure comes back is left open.
    EXPECT_NE(transport.post("{}\n{}\n{}\n"), Transport::Outcome::Accepted);
    EXPECT_FALSE(other.connected());
    server.stop();
    thread.join();
}

}  // namespace
