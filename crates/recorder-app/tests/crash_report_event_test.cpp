/*
 * Exercises the crash-report event code in four tests. The hook from make_before_send drops the
 * server name and rewrites a home-folder prefix to ~ in selected text fields. event_from_log and
 * breadcrumb_from_log turn a log event into report JSON. The output of envelope is split again by
 * the shared parse_envelope, and system_contexts describes the host. Each test builds its input,
 * calls one function and checks the JSON fields it produced.
 */
#include <gtest/gtest.h>

#include "crash_report_support.hpp"
#include "lumenta/crash_report/event.hpp"

namespace {

using namespace lumenta::crash_report;
using namespace crash_report_test;
namespace log = recorder_core::log;

TEST(CrashReportBeforeSend, RemovesServerNameAndRedactsHome) {
    const auto hook = make_before_send(fs::path("/home/cam"));
    Json event = {
        {"server_name", "poste-de-camille"},
        {"message", "écriture de /home/cam/Videos/a.mp4 et /home/cam2/b"},
        {"exception",
         {{"values",
           {{{"type", "std::runtime_error"}, {"value", "introuvable : /home/cam/x"}},
            {{"type", "/home/cam/type-stays"}},
            {{"type", "SIGSEGV"}, {"value", "Segmentation fault"}}}}}},
        {"breadcrumbs", {{"values", {{{"message", "dossier /home/cam"}, {"data", {{"path", "/home/cam/y"}}}}}}}},
        {"extra", {{"path", "/home/cam/z"}, {"count", "3"}}},
        {"user", {{"id", "u-1"}, {"username", "cam"}}},
        {"logger", "lumenta"},
    };
    hook(event);
    EXPECT_FALSE(event.contains("server_name"));
    // The rewrite is a plain text substitution, not bounded at a slash, so the sibling folder
    // whose name adds a 2 also becomes ~2.
    EXPECT_EQ(event["message"], "écriture de ~/Videos/a.mp4 et ~2/b");
    EXPECT_EQ(event["exception"]["values"][0]["value"], "introuvable : ~/x");
    // Only an exception's value is rewritten; its type keeps the home path.
    EXPECT_EQ(event["exception"]["values"][1]["type"], "/home/cam/type-stays");
    EXPECT_EQ(event["exception"]["values"][2]["value"], "Segmentation fault");
    EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "dossier ~");
    EXPECT_EQ(event["breadcrumbs"]["values"][0]["data"]["path"], "~/y");
    EXPECT_EQ(event["extra"]["path"], "~/z");
    // The user object and the logger pass through as they were.
    EXPECT_EQ(event["user"]["username"], "cam");
    EXPECT_EQ(event["logger"], "lumenta");

    // Without a home folder only the server name goes; odd shapes are passed on untouched.
    const auto no_home = make_before_send(std::nullopt);
    // Here exception is a string, not an object, and the hook must leave it as it is without
    // failing.
    Json other = {{"server_name", "x"}, {"message", "/home/cam/a"}, {"exception", "pas un objet"}};
    no_home(other);
    EXPECT_EQ(other, (Json{{"message", "/home/cam/a"}, {"exception", "pas un objet"}}));
    // The hook that knows a home then rewrites the message that the hook without one kept.
    hook(other);
    EXPECT_EQ(other["message"], "~/a");
}

TEST(CrashReportEvent, LogEventsBecomeEventsAndBreadcrumbs) {
    // The fields mix a string holding quotes, a newline and a control byte with an integer and a
    // raw field.
    const log::Fields fields{{"path", "/tmp/a \"b\"\n\x07"}, {"late_ms", 12}, log::Field::raw("code", "Some(\"x\")")};
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'250));
    const log::Event error{log::Level::Error, "lumenta::session", "échec", fields, when};
    const Json event = event_from_log(error);
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["logger"], "lumenta::session");
    EXPECT_EQ(event["message"], "échec");
    // The timestamp is seconds since the epoch as a double: 1,700,000,000,250 ms gives
    // 1,700,000,000.25.
    EXPECT_DOUBLE_EQ(event["timestamp"].get<double>(), 1'700'000'000.25);
    // Every extra value becomes a string: 12 turns into "12", the string is kept byte for byte,
    // and the raw field keeps its text unquoted.
    EXPECT_EQ(event["extra"], (Json{{"path", "/tmp/a \"b\"\n\x07"}, {"late_ms", "12"}, {"code", "Some(\"x\")"}}));

    const log::Fields none;
    // With no fields the breadcrumb has no data key, Warn is spelled warning, and the log target
    // becomes the category.
    const Json crumb = breadcrumb_from_log(log::Event{log::Level::Warn, "recorder_capture", "lent", none, when});
    EXPECT_EQ(crumb, (Json{{"timestamp", 1'700'000'000.25},
                           {"type", "default"},
                           {"category", "recorder_capture"},
                           {"level", "warning"},
                           {"message", "lent"}}));
}

TEST(CrashReportEvent, EnvelopeFraming) {
    auto dsn = Dsn::parse("https://abc@host/42");
    ASSERT_TRUE(dsn.ok());
    const std::string id = new_event_id();
    ASSERT_TRUE(is_event_id(id)) << id;
    // Index 12 holds the UUID version digit, so the id is written as 32 hex digits without
    // hyphens.
    EXPECT_EQ(id[12], '4');  // a random UUID
    EXPECT_NE(new_event_id(), id);
    // Invalid UTF-8 in a message must not stop the report.
    const Json event = {{"event_id", id}, {"message", "é\xff\n"}, {"sdk", {{"name", SDK_NAME}, {"version", "0.4.1"}}}};
    const std::string body = envelope(event, *dsn, std::chrono::system_clock::now());
    std::string problem;
    auto parsed = parse_envelope(body, &problem);
    ASSERT_TRUE(parsed) << problem << "\n" << body;
    EXPECT_EQ(parsed->header["event_id"], id);
    EXPECT_EQ(parsed->header["dsn"], "https://abc@host/42");
    EXPECT_EQ(parsed->header["sdk"]["version"], "0.4.1");
    // sent_at comes from the time passed to envelope and is written in UTC, ending in Z.
    EXPECT_TRUE(parsed->header["sent_at"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(parsed->item_header["type"], "event");
    // The invalid byte 0xFF becomes U+FFFD, whose UTF-8 bytes are EF BF BD, and the rest of the
    // text is kept.
    EXPECT_EQ(parsed->event["message"], "é\xEF\xBF\xBD\n");
}

TEST(CrashReportEvent, SystemContexts) {
    const Json contexts = system_contexts();
    EXPECT_EQ(contexts["os"]["type"], "os");
    // The expected name ties this test to Linux hosts.
    EXPECT_EQ(contexts["os"]["name"], "Linux");
    EXPECT_FALSE(contexts["os"]["version"].get<std::string>().empty());
    EXPECT_FALSE(contexts["device"]["arch"].get<std::string>().empty());
}

}  // namespace
