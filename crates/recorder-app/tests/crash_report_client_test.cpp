#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crash_report_support.hpp"
#include "lumenta/crash_report/client.hpp"
#include "lumenta/crash_report/crash_capture.hpp"

namespace {

using namespace lumenta::crash_report;
using namespace crash_report_test;
namespace log = recorder_core::log;

const fs::path HOME = "/home/camille";

Options options_for(const std::string& dsn_text, const fs::path& crash_folder) {
    auto dsn = Dsn::parse(dsn_text);
    EXPECT_TRUE(dsn.ok()) << dsn_text;
    Options o;
    o.dsn = *dsn;
    o.release = release_name("0.4.1");
    o.sdk_version = "0.4.1";
    o.before_send = make_before_send(HOME);
    o.crash_folder = crash_folder;
    return o;
}

Envelope envelope_of(const ReceivedRequest& request) {
    std::string problem;
    auto parsed = parse_envelope(request.body, &problem);
    EXPECT_TRUE(parsed) << problem << "\n" << request.body;
    return parsed.value_or(Envelope{});
}

void emit(log::Layer& layer, log::Level level, std::string_view target, std::string_view message,
          const log::Fields& fields = {}) {
    layer.on_event(log::Event{level, target, message, fields, std::chrono::system_clock::now()});
}

TEST(CrashReportClient, ErrorLogLinesReachTheServerWithUserAndBreadcrumbs) {
    TempDir dir;
    ReportReceiver receiver;
    auto guard = init(options_for(receiver.dsn(), dir.path() / "crashes"));
    ASSERT_TRUE(guard);
    EXPECT_FALSE(init(options_for(receiver.dsn(), dir.path() / "other")).has_value()) << "one client per process";

    auto pipeline = log::options_from_env();
    pipeline.filter = *log::Filter::parse("info");
    pipeline.layers.push_back(guard->log_layer());
    const log::ScopedPipeline installed(std::move(pipeline));

    set_user("u-42", "Camille");
    log::info("lumenta", "Korvala Companion", {{"version", "0.4.1"}});
    log::debug("lumenta::session", "ignoré");
    log::warn("recorder_cloud::tus", fmt::format("reprise de {}/Videos/a.mp4", HOME.string()));
    log::error("lumenta::session", fmt::format("écriture impossible : {}/Videos", HOME.string()),
               {{"path", HOME.string() + "/Videos/a.mp4"}, {"code", 28}});
    clear_user();
    log::error("lumenta::session", "deuxième");
    guard->close();

    const auto requests = receiver.wait_for(2);
    ASSERT_EQ(requests.size(), 2u);
    const auto& request = requests[0];
    EXPECT_EQ(request.path, "/api/42/envelope/");
    EXPECT_EQ(request.header("Content-Type"), "application/x-sentry-envelope");
    const std::string auth = request.header("X-Sentry-Auth");
    EXPECT_TRUE(auth.starts_with("Sentry sentry_version=7, ")) << auth;
    EXPECT_NE(auth.find("sentry_key=publickey"), std::string::npos) << auth;
    EXPECT_NE(auth.find("sentry_client=lumenta.crash-report/0.4.1"), std::string::npos) << auth;

    const Envelope first = envelope_of(request);
    const Json& event = first.event;
    EXPECT_EQ(first.header["event_id"], event["event_id"]);
    EXPECT_TRUE(is_event_id(event["event_id"].get<std::string>()));
    EXPECT_EQ(first.header["dsn"], receiver.dsn());
    EXPECT_EQ(first.item_header["type"], "event");
    EXPECT_EQ(event["release"], "korvala-companion@0.4.1");
    EXPECT_EQ(event["environment"], "production");
    EXPECT_EQ(event["platform"], "native");
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["logger"], "lumenta::session");
    EXPECT_EQ(event["message"], "écriture impossible : ~/Videos");
    EXPECT_EQ(event["extra"], (Json{{"path", "~/Videos/a.mp4"}, {"code", "28"}}));
    EXPECT_EQ(event["user"], (Json{{"id", "u-42"}, {"username", "Camille"}}));
    EXPECT_FALSE(event.contains("server_name"));
    EXPECT_EQ(event["contexts"]["os"]["name"], "Linux");
    EXPECT_TRUE(event["contexts"]["device"].contains("arch"));
    EXPECT_EQ(event["sdk"], (Json{{"name", "lumenta.crash-report"}, {"version", "0.4.1"}}));
    EXPECT_TRUE(event["timestamp"].is_number());

    const Json& crumbs = event["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 2u) << crumbs.dump();
    EXPECT_EQ(crumbs[0]["category"], "lumenta");
    EXPECT_EQ(crumbs[0]["level"], "info");
    EXPECT_EQ(crumbs[0]["data"]["version"], "0.4.1");
    EXPECT_EQ(crumbs[1]["level"], "warning");
    EXPECT_EQ(crumbs[1]["message"], "reprise de ~/Videos/a.mp4");

    const Json second = envelope_of(requests[1]).event;
    EXPECT_EQ(second["message"], "deuxième");
    EXPECT_FALSE(second.contains("user")) << "signed out: no user";
    EXPECT_EQ(second["breadcrumbs"]["values"].size(), 2u) << "errors are not breadcrumbs";
}

TEST(CrashReportClient, BreadcrumbsKeepTheLatestHundred) {
    TempDir dir;
    ReportReceiver receiver;
    auto guard = init(options_for(receiver.dsn(), dir.path() / "crashes"));
    ASSERT_TRUE(guard);
    auto layer = guard->log_layer();
    for (int i = 1; i <= 105; ++i) emit(*layer, log::Level::Info, "lumenta", fmt::format("n°{}", i));
    emit(*layer, log::Level::Debug, "lumenta", "débogage");
    emit(*layer, log::Level::Trace, "lumenta", "trace");
    emit(*layer, log::Level::Error, "lumenta", "échec");
    guard->close();

    const auto requests = receiver.wait_for(1);
    ASSERT_EQ(requests.size(), 1u);
    const Json crumbs = envelope_of(requests[0]).event["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 100u);
    EXPECT_EQ(crumbs.front()["message"], "n°6");
    EXPECT_EQ(crumbs.back()["message"], "n°105");
}

// A server that never answers, or nothing listening at all: capturing never waits for it, and
// closing costs at most the flush limit.
TEST(CrashReportClient, DeadEndpointCostsNoMoreThanTheFlushLimit) {
    SilentListener silent;
    const int refused = closed_port();
    for (const int port : {silent.port(), refused}) {
        TempDir dir;
        auto options = options_for("http://k@127.0.0.1:" + std::to_string(port) + "/42", dir.path() / "crashes");
        options.flush_limit = std::chrono::milliseconds(500);
        const auto started = std::chrono::steady_clock::now();
        auto guard = init(std::move(options));
        ASSERT_TRUE(guard);
        auto layer = guard->log_layer();
        for (int i = 0; i < 200; ++i) emit(*layer, log::Level::Error, "lumenta", "échec");
        guard->close();
        const auto spent = std::chrono::steady_clock::now() - started;
        // Without the limit a silent server holds each report for the transfer time-out (30 s);
        // generous for a loaded machine.
        EXPECT_LT(spent, std::chrono::seconds(15)) << "port " << port;
    }
}

void write_report(const fs::path& file, const Json& report) { std::ofstream(file, std::ios::binary) << report.dump(); }

TEST(CrashReportClient, LeftOverCrashReportsAreSentAndRemovedOnceTheServerAnswers) {
    const struct {
        int status;
        bool kept;
    } cases[] = {{200, false}, {400, false}, {500, true}, {429, true}};
    for (const auto& c : cases) {
        TempDir dir;
        ReportReceiver receiver(c.status);
        const fs::path folder = dir.path() / "crashes";
        fs::create_directories(folder);
        const std::string id = new_event_id();
        const fs::path report = folder / (id + ".json");
        write_report(report, {{"event_id", id},
                              {"level", "fatal"},
                              {"server_name", "poste"},
                              {"user", {{"id", "u-42"}, {"username", "Camille"}}},
                              {"exception", {{"values", {{{"type", "SIGSEGV"}, {"value", HOME.string() + "/x"}}}}}}});
        std::ofstream(folder / "abimé.json") << "{\"event_id\":";
        std::ofstream(folder / "vide.json");
        std::ofstream(folder / "profond.json") << "{\"extra\":" << std::string(100000, '[') << std::string(100000, ']')
                                               << "}";
        const fs::path stale = folder / "ancien.json.part";
        std::ofstream(stale) << "{";
        fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::minutes(5));
        const fs::path fresh = folder / "en-cours.json.part";
        std::ofstream(fresh) << "{";

        auto guard = init(options_for(receiver.dsn(), folder));
        ASSERT_TRUE(guard);
        guard->close();

        const auto requests = receiver.wait_for(1);
        ASSERT_EQ(requests.size(), 1u) << c.status;
        const Json event = envelope_of(requests[0]).event;
        EXPECT_EQ(event["event_id"], id);
        EXPECT_EQ(event["user"]["id"], "u-42") << "the user of the run that crashed";
        EXPECT_EQ(event["exception"]["values"][0]["value"], "~/x");
        EXPECT_FALSE(event.contains("server_name"));
        EXPECT_EQ(fs::exists(report), c.kept) << c.status;
        EXPECT_FALSE(fs::exists(folder / "abimé.json"));
        EXPECT_FALSE(fs::exists(folder / "vide.json"));
        EXPECT_FALSE(fs::exists(folder / "profond.json"));
        EXPECT_FALSE(fs::exists(stale));
        EXPECT_TRUE(fs::exists(fresh)) << "may belong to a crash being written right now";
    }
}

TEST(CrashReportClient, LeftOverReportsAreBounded) {
    TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 25; ++i) {
        const fs::path file = dir.path() / fmt::format("{:02}.json", i);
        write_report(file, {{"n", i}});
        fs::last_write_time(file, now - std::chrono::seconds(100 - i));
    }
    const auto kept = crash_capture::left_over(dir.path(), 20);
    ASSERT_EQ(kept.size(), 20u);
    EXPECT_EQ(kept.front().filename(), "05.json");
    EXPECT_EQ(kept.back().filename(), "24.json");
    EXPECT_EQ(files_in(dir.path()).size(), 20u);
}

}  // namespace
