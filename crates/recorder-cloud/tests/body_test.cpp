/*
 * Checks the request bodies the client builds and the text they are sent as. write_body turns a
 * json value into indented text. publish_body, game_hint_body, report_body and BugReport::body
 * build the members for their endpoints, and search_query percent-encodes a game search. Expected
 * texts are compared whole, so indentation, member order, number form and null members all count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "recorder_cloud/api/body.hpp"

namespace {

using namespace recorder_cloud::api;
using nlohmann::json;

// Members come out sorted by byte order, so "Zeta" precedes "alpha" and "zeta". NaN and infinity
// have no JSON form and are written as null. An empty object or array stays on one line as {} or
// [], while a filled one opens a line per element at two more spaces.
TEST(BodyWriting, SortsMembersIndentsByTwoAndWritesNonFiniteAsNull) {
    json body = json::object();
    body["zeta"] = 1;
    body["Zeta"] = true;  // upper case sorts first (byte order)
    body["alpha"] = json{{"b", std::numeric_limits<double>::quiet_NaN()}, {"a", 1.5}};
    body["list"] = json::array({std::numeric_limits<double>::infinity(), "é"});
    body["empty"] = json::object();
    body["none"] = json::array();
    EXPECT_EQ(write_body(body),
              "{\n"
              "  \"Zeta\": true,\n"
              "  \"alpha\": {\n"
              "    \"a\": 1.5,\n"
              "    \"b\": null\n"
              "  },\n"
              "  \"empty\": {},\n"
              "  \"list\": [\n"
              "    null,\n"
              "    \"é\"\n"
              "  ],\n"
              "  \"none\": [],\n"
              "  \"zeta\": 1\n"
              "}");
}

// A title ending in a byte that is not valid UTF-8 still produces a body: that byte is swapped for
// the three replacement bytes instead of raising an error.
TEST(BodyWriting, InvalidUtf8IsReplacedNotThrown) {
    EXPECT_EQ(write_body(json{{"title", "a\xff"}}), "{\n  \"title\": \"a\xEF\xBF\xBD\"\n}");
}

// With no choice the body holds the title alone. Any choice writes both gameId and gameName, with
// null in the one it does not use. NoGame writes both as null, which is how it differs from giving
// no choice at all.
TEST(BodyWriting, PublishCarriesTheGameChoice) {
    struct Case {
        std::optional<GameChoice> game;
        std::string text;
    };
    const Case cases[] = {
        {std::nullopt, "{\n  \"title\": \"Manche 1\"\n}"},
        {GameChoice{GameChoice::Known{{"game-cs2", "Counter-Strike 2"}}},
         "{\n  \"gameId\": \"game-cs2\",\n  \"gameName\": null,\n  \"title\": \"Manche 1\"\n}"},
        {GameChoice{GameChoice::Free{"Mon jeu"}},
         "{\n  \"gameId\": null,\n  \"gameName\": \"Mon jeu\",\n  \"title\": \"Manche 1\"\n}"},
        {GameChoice{GameChoice::NoGame{}}, "{\n  \"gameId\": null,\n  \"gameName\": null,\n  \"title\": \"Manche 1\"\n}"},
    };
    for (const Case& c : cases) EXPECT_EQ(write_body(publish_body("Manche 1", c.game)), c.text);
}

// A missing hint is sent as "gameHint": null. A given hint always carries appName, exeName,
// steamAppId and windowTitle, with null for each one left unset.
TEST(BodyWriting, GameHintAlwaysHasItsFourMembers) {
    EXPECT_EQ(write_body(game_hint_body(std::nullopt)), "{\n  \"gameHint\": null\n}");
    recorder_core::GameHint hint;
    hint.exe_name = "cs2";
    hint.window_title = "Counter-Strike 2";
    EXPECT_EQ(write_body(game_hint_body(hint)),
              "{\n  \"gameHint\": {\n    \"appName\": null,\n    \"exeName\": \"cs2\",\n    \"steamAppId\": null,\n"
              "    \"windowTitle\": \"Counter-Strike 2\"\n  }\n}");
    hint.steam_app_id = 730;
    EXPECT_EQ(game_hint_body(hint)["gameHint"]["steamAppId"], 730);
}

// durationSeconds appears only when a duration is passed. A whole origin keeps its ".0", as
// 1700000000000.0 shows, so the number is written as a floating value.
TEST(BodyWriting, ReportHasADurationOnlyWhenGiven) {
    EXPECT_EQ(write_body(report_body(1700000000123.5, std::nullopt)), "{\n  \"originMs\": 1700000000123.5\n}");
    EXPECT_EQ(write_body(report_body(1700000000000.0, 12.25)),
              "{\n  \"durationSeconds\": 12.25,\n  \"originMs\": 1700000000000.0\n}");
}

// Letters, digits and !()*-._~ pass through unchanged. Every other byte becomes %XX in upper-case
// hex, so "é" gives its two UTF-8 bytes %C3%A9. limit=8 is always appended, even for an empty
// query.
TEST(SearchQuery, PercentEncodesEveryByteButTheUnreservedOnes) {
    EXPECT_EQ(search_query("rocket league & co"), "?q=rocket%20league%20%26%20co&limit=8");
    EXPECT_EQ(search_query("café"), "?q=caf%C3%A9&limit=8");
    EXPECT_EQ(search_query(""), "?q=&limit=8");
    EXPECT_EQ(percent_encode("AZaz09!()*-._~"), "AZaz09!()*-._~");
    EXPECT_EQ(percent_encode("+'/?=#%"), "%2B%27%2F%3F%3D%23%25");
}

// Builds a text made of n copies of piece, used to go past the length limits.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Title and description lose their surrounding whitespace, including a newline and a no-break
// space. appVersion is cut to 64 characters: 70 "é" become 64, which is 128 bytes. Context drops
// blank and empty values, keeps inner leading spaces and cuts a value to 500 characters. Of 250
// log lines only the last 200 stay, so the first kept is "ligne 51", and each line is cut to 1000
// characters.
TEST(BugReportBody, CutsAndLeavesOutAsTheServiceExpects) {
    BugReport report;
    report.title = "  Plantage au démarrage\n";
    report.description = "\u00A0Rien ne s'affiche. ";
    report.app_version = repeat("é", 70);
    for (int i = 1; i <= 250; ++i) report.logs.push_back("ligne " + std::to_string(i));
    report.logs[249] = repeat("à", 1200);
    report.context = {{"blank", "   "}, {"empty", ""}, {"kept", "  indenté"}, {"long", repeat("x", 600)}};

    const json body = report.body();
    EXPECT_EQ(body["title"], "Plantage au démarrage");
    EXPECT_EQ(body["description"], "Rien ne s'affiche.");
    EXPECT_EQ(body["appVersion"], repeat("é", 64));  // characters, not bytes
    EXPECT_EQ(body["source"], "companion");
    EXPECT_EQ(body["context"], (json{{"kept", "  indenté"}, {"long", repeat("x", 500)}}));
    ASSERT_EQ(body["logs"].size(), 200u);
    EXPECT_EQ(body["logs"][0], "ligne 51");
    EXPECT_EQ(body["logs"][198], "ligne 249");
    EXPECT_EQ(body["logs"][199], repeat("à", 1000));

    // Members in written order.
    const std::string text = write_body(body);
    // Each member must be found after the one before it in the text, which confirms the written
    // order is the sorted one.
    std::size_t last = 0;
    for (const char* member : {"appVersion", "context", "description", "logs", "source", "title"}) {
        const std::size_t at = text.find(std::string("\"") + member + "\":");
        ASSERT_NE(at, std::string::npos) << member;
        EXPECT_GT(at, last) << member;
        last = at;
    }
}

// With no logs the logs member is left out altogether, but context is still sent, as an empty
// object once its only blank value is dropped. An unset description goes out as an empty string.
TEST(BugReportBody, WithoutLogsHasNoLogsMemberButAContext) {
    BugReport report;
    report.title = "t";
    report.app_version = "0.4.1";
    report.context = {{"a", " \t"}};
    const json body = report.body();
    EXPECT_FALSE(body.contains("logs"));
    EXPECT_EQ(body["context"], json::object());
    EXPECT_EQ(body["appVersion"], "0.4.1");
    EXPECT_EQ(body["description"], "");
}

}  // namespace
