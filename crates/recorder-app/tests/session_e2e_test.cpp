// Three processes on one machine: the stand-in service, a host running two takes and a guest,
// both recording the test display and sound.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "recorder_cloud/api/api.hpp"
#include "recorder_cloud/testing/standin.hpp"
#include "session_processes.hpp"

namespace {

using namespace std::chrono_literals;
using namespace session_test;
namespace fs = std::filesystem;

TEST(SessionEndToEnd, HostAndGuestRecordTwoTakesPublishTheFirstAndUploadIt) {
    if (!can_run_session()) GTEST_SKIP() << "needs the X display and the sound server started by scripts/test.sh";
    recorder_cloud::testing::Standin service;
    // The service's clock runs seconds ahead, so that only a synced clock starts the takes
    // together; short leads before the start and the stop keep the test short.
    service.set_settings({{"clockOffsetMs", 4000}, {"startLeadMs", 1000}, {"stopLeadMs", 300}});
    HostAndGuest players(service, {"2", "4", "Scrim", "2"});
    Child& host = players.host;
    Child& guest = players.guest;

    const auto host_status = host.wait(240s);
    const auto guest_status = guest.wait(60s);
    ASSERT_EQ(host_status, 0) << host.out() << host.err();
    ASSERT_EQ(guest_status, 0) << guest.out() << guest.err();

    const auto host_lines = host.out_lines();
    const auto guest_lines = guest.out_lines();
    // The code once, although the session came back to the lobby between the takes.
    EXPECT_EQ(lines_starting_with(host_lines, "CODE="), std::vector<std::string>{players.code_line});
    const auto host_files = recorded(host_lines);
    const auto guest_files = recorded(guest_lines);
    ASSERT_EQ(host_files.size(), 2u) << host.out();
    ASSERT_EQ(guest_files.size(), 2u) << guest.out();
    for (const auto& file : {host_files[0].first, host_files[1].first}) EXPECT_EQ(file.parent_path(), players.host_home.path() / "Videos");
    for (const auto& file : {guest_files[0].first, guest_files[1].first}) EXPECT_EQ(file.parent_path(), players.guest_home.path() / "Videos");
    // The host ends by leaving; only the guest sees the session go.
    EXPECT_EQ(lines_starting_with(host_lines, "session terminée"), std::vector<std::string>{});
    EXPECT_EQ(guest_lines.back(), "session terminée");
    EXPECT_EQ(lines_starting_with(guest_lines, "PRISE"), std::vector<std::string>{});

    const auto state = service.state();
    ASSERT_EQ(state.at("sessions").size(), 1u);
    const auto& session = state.at("sessions").at(0);
    EXPECT_EQ(session.at("status"), "closed");
    ASSERT_EQ(session.at("takes").size(), 1u);
    EXPECT_EQ(session.at("discardedTakes").size(), 1u);
    const auto& take = session.at("takes").at(0);
    EXPECT_EQ(take.at("title"), "Scrim #1");
    const std::string review_id = take.at("reviewId");

    const auto prises = lines_starting_with(host_lines, "PRISE");
    EXPECT_EQ(prises, std::vector<std::string>{"PRISE Scrim #1 review=Some(\"" + review_id + "\")"});

    // One upload per player, of the first take, byte for byte the player's own first file.
    const std::map<std::string, fs::path> first_file{{players.ana.id, host_files[0].first}, {players.bo.id, guest_files[0].first}};
    const auto& completed = state.at("completedUploads");
    ASSERT_EQ(completed.size(), 2u) << completed.dump(2);
    for (const auto& upload : completed) {
        const std::string user_id = upload.at("userId");
        ASSERT_TRUE(first_file.contains(user_id)) << upload.dump(2);
        EXPECT_EQ(upload.at("reviewId"), review_id);
        EXPECT_EQ(upload.at("size").get<std::uintmax_t>(), fs::file_size(first_file.at(user_id)));
        EXPECT_EQ(upload.at("sha256"), session_test::sha256_hex(first_file.at(user_id))) << user_id;
        EXPECT_EQ(upload.at("title"), user_id == players.ana.id ? "ana" : "bo");
    }
    EXPECT_NE(completed.at(0).at("userId"), completed.at(1).at("userId"));
    for (const auto& slot : take.at("uploads")) EXPECT_EQ(slot.at("status"), "uploaded");

    // Both players reported both takes, start and length.
    for (const auto& user_id : {players.ana.id, players.bo.id}) {
        const auto reports = std::count_if(state.at("reports").begin(), state.at("reports").end(), [&](const auto& r) {
            return r.at("userId") == user_id && !r.at("durationSeconds").is_null();
        });
        EXPECT_EQ(reports, 2) << user_id;
    }
}

// One closed connection or one malformed reply to the create or the join does not leave the run
// idle: the request is sent again after the back-off and the session goes on.
TEST(SessionEndToEnd, CreateAndJoinAreSentAgainAfterACutOrAMalformedReply) {
    if (!can_run_session()) GTEST_SKIP() << "needs the X display and the sound server started by scripts/test.sh";
    struct Case {
        std::string name;
        bool join;
        nlohmann::json fault;
        long sent;  // requests until the one that went through
    };
    const std::vector<Case> cases = {
        {"join cut", true, {{"path", "/api/capture-sessions/join"}, {"cut", true}}, 2},
        {"join malformed", true, {{"path", "/api/capture-sessions/join"}, {"status", 200}, {"body", "{\"id\": 1}"}}, 2},
        {"join 503 twice", true,
         {{"path", "/api/capture-sessions/join"}, {"status", 503}, {"body", {{"key", "errors.unavailable"}}}, {"count", 2}},
         3},
        {"create cut", false, {{"path", "/api/capture-sessions"}, {"method", "POST"}, {"cut", true}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_cloud::testing::Standin service;
        const auto ana = service.create_user("ana");
        const auto bo = service.create_user("bo");
        TempHome home("lumenta-retry");
        service.add_fault(c.fault);
        const std::string path = c.fault.at("path");
        auto sent = [&] {
            const auto requests = service.requests();
            return std::count_if(requests.begin(), requests.end(),
                                 [&](const auto& r) { return r.at("method") == "POST" && r.at("path") == path; });
        };

        if (!c.join) {
            Child host({LUMENTA_EXE, "--host-session", "2", "4", "Scrim"}, player_env(home, ana.token, service));
            ASSERT_TRUE(host.wait_for_line("CODE=", 120s).has_value()) << host.err();
            EXPECT_EQ(sent(), c.sent);
            continue;
        }
        recorder_cloud::api::Api host(service.api(), ana.token);
        const auto session = host.post("/capture-sessions", nlohmann::json::object());
        ASSERT_TRUE(session.ok()) << session.error().display();
        Child guest({LUMENTA_EXE, "--join-session", session->invite_code}, player_env(home, bo.token, service));
        bool joined = false;
        for (int i = 0; i < 1200 && !joined; ++i) {
            const auto now = host.session(session->id);
            joined = now.ok() && now->participants.size() == 2;
            if (!joined) std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(joined) << guest.err();
        EXPECT_EQ(sent(), c.sent);
        ASSERT_TRUE(host.post_empty("/capture-sessions/" + session->id + "/leave").ok());
        ASSERT_EQ(guest.wait(60s), 0) << guest.err();
        EXPECT_EQ(guest.out_lines().back(), "session terminée");
    }
}

// A join the service refuses (a wrong code, a session that is recording) ends the guest at once
// with the service's text, instead of idling toward the run's deadline.
TEST(SessionEndToEnd, AJoinTheServiceRefusesEndsTheGuestAtOnceWithItsText) {
    if (!can_run_session()) GTEST_SKIP() << "needs the X display and the sound server started by scripts/test.sh";
    recorder_cloud::testing::Standin service;
    const auto bo = service.create_user("bo");
    TempHome home("lumenta-refused");
    Child guest({LUMENTA_EXE, "--join-session", "ZZZZZZ"}, player_env(home, bo.token, service));
    // Far below the run's 900 s deadline, which is what it used to wait for.
    ASSERT_EQ(guest.wait(120s), 1) << guest.err();
    EXPECT_NE(guest.err().find("Error: refusé par Korvala (404) : aucune session ne porte ce code d'invitation"), std::string::npos)
        << guest.err();
    const auto requests = service.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const auto& r) { return r.at("path") == "/api/capture-sessions/join"; }),
              1);
}

// A service that names its user with terminal escapes, line breaks and a forged log line, or with
// 4 MB of text: the host's log shows the name escaped and cut, on the lines it belongs to.
TEST(SessionEndToEnd, ServiceTextsReachTheLogEscapedAndCut) {
    const std::string forged = "2026-01-01T00:00:00Z ERROR forged: line";
    const std::vector<std::pair<std::string, std::string>> names = {
        {"escapes", "ana\x1b]0;owned\x07\x1b[2J\x1b[H\r\n" + forged},
        {"4 MB", std::string(4 << 20, 'A')},
    };
    for (const auto& [label, name] : names) {
        SCOPED_TRACE(label);
        httplib::Server server;
        const std::string me = nlohmann::json{{"id", "u1"}, {"username", name}}.dump();
        server.Get(R"(.*/me)", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(me, "application/json");
        });
        const int port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        std::thread serving([&] { server.listen_after_bind(); });
        struct Stop {
            httplib::Server& server;
            std::thread& thread;
            ~Stop() {
                server.stop();
                thread.join();
            }
        } stop{server, serving};

        TempHome home("lumenta-names");
        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        Child host({LUMENTA_EXE, "--host-session", "2", "4", "Scrim"}, player_env(home, "t", base + "/api", base));
        ASSERT_TRUE(host.wait_for_err("cloud : Connecté à Korvala : ", 120s)) << host.err().substr(0, 4000);
        host.send_signal(SIGTERM);
        host.wait(60s);
        const std::string err = host.err();

        for (char c : {'\x1b', '\x07', '\r'}) EXPECT_EQ(err.find(c), std::string::npos) << int(c);
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);) EXPECT_FALSE(line.starts_with(forged)) << line;
        EXPECT_LT(err.size(), 64u * 1024) << "the name is cut in each line";
        if (label == "escapes") {
            EXPECT_NE(err.find("Connecté à Korvala : ana\\x1b]0;owned\\x07"), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find("AAA\u2026"), std::string::npos) << err.substr(0, 4000);
        }
    }
}

}  // namespace
