/*
 * Checks read_reply, which parses reply text into a given record type. On failure it gives a
 * message ending in " at line L column C". SESSION is a full session reply, and session_with swaps
 * one piece of it to build each case. The cases cover absent versus null members, unknown members
 * at any depth, strict integer kinds and ranges, messages that name the expected type and record,
 * malformed text, and equality over every nested field.
 */
#include <gtest/gtest.h>

#include <string>

#include "recorder_cloud/api/reader.hpp"
#include "recorder_core/text.hpp"

namespace {

using namespace recorder_cloud::api;
using recorder_core::text::replace_all;

// A whole session reply as the service sends it, with every member present.
const std::string SESSION = R"({
  "id": "ses-1",
  "inviteCode": "K4X9QZ",
  "status": "recording",
  "hostUserId": "usr-1",
  "startAtMs": 1700000003000.5,
  "stopAtMs": null,
  "serverNowMs": 1700000000000,
  "participants": [
    {"id": "ptc-1", "userId": "usr-1", "username": "ana", "isHost": true, "isMe": true, "isReady": true,
     "captureOriginMs": 1700000003001.25, "captureDurationSeconds": null,
     "detectedGame": {"id": "game-cs2", "name": "Counter-Strike 2"}},
    {"id": "ptc-2", "userId": "usr-2", "username": "bo", "isHost": false, "isMe": false, "isReady": false}
  ],
  "detectedGame": {"id": "game-cs2", "name": "Counter-Strike 2", "coverUrl": "https://img/cs2.png",
                   "agreeing": 1, "detected": 1, "players": 2, "confidence": 0.5},
  "takes": [
    {"id": "take-1", "reviewId": "rev-1", "title": "Manche 1", "startAtMs": 1699999990000,
     "uploads": [{"userId": "usr-1", "username": "ana", "isMe": true, "povId": "pov-1", "status": "uploading"},
                 {"userId": "usr-2", "username": "bo", "isMe": false, "povId": null, "status": "pending"}]}
  ]
})";

// The session reply with one piece of text swapped for another.
std::string session_with(std::string_view from, std::string_view to) {
    // The check that the text actually changed keeps a case from silently testing the unchanged
    // reply if the fixture is edited and the searched piece no longer appears.
    const std::string changed = replace_all(SESSION, from, to);
    EXPECT_NE(changed, SESSION) << "fixture text not found: " << from;
    return changed;
}

// The fields of the whole reply, nested participants, game and takes included, must come out as
// written.
TEST(Reader, ReadsAWholeSessionReply) {
    const auto read = read_reply<CaptureSession>(SESSION);
    ASSERT_TRUE(read.ok()) << read.error();
    const CaptureSession& s = *read;
    EXPECT_EQ(s.id, "ses-1");
    EXPECT_EQ(s.invite_code, "K4X9QZ");
    EXPECT_EQ(s.status, SessionStatus::Recording);
    EXPECT_EQ(s.host_user_id, "usr-1");
    EXPECT_EQ(s.start_at_ms, 1700000003000.5);
    EXPECT_EQ(s.stop_at_ms, std::nullopt);
    EXPECT_EQ(s.server_now_ms, 1700000000000.0);  // written without a fraction, read as a double
    ASSERT_EQ(s.participants.size(), 2u);
    // The Participant fields go in order: id, userId, username, isHost, isMe, isReady, capture
    // origin, capture duration and detected game.
    EXPECT_EQ(s.participants[0], (Participant{"ptc-1", "usr-1", "ana", true, true, true, 1700000003001.25,
                                              std::nullopt, GameRef{"game-cs2", "Counter-Strike 2"}}));
    // The second participant leaves out its origin, duration and game, and they read as empty
    // optionals.
    EXPECT_EQ(s.participants[1], (Participant{"ptc-2", "usr-2", "bo", false, false, false, {}, {}, {}}));
    EXPECT_EQ(s.detected_game,
              (DetectedGame{"game-cs2", "Counter-Strike 2", "https://img/cs2.png", 1, 1, 2, 0.5}));
    ASSERT_EQ(s.takes.size(), 1u);
    EXPECT_EQ(s.takes[0].review_id, "rev-1");
    EXPECT_EQ(s.takes[0].start_at_ms, 1699999990000.0);
    EXPECT_EQ(s.takes[0].uploads[0], (TakeUpload{"usr-1", "ana", true, "pov-1", TakeUploadStatus::Uploading}));
    EXPECT_EQ(s.takes[0].uploads[1], (TakeUpload{"usr-2", "bo", false, std::nullopt, TakeUploadStatus::Pending}));
}

TEST(Reader, AbsentAndNullOptionalMembersMeanNoValue) {
    // "takes" may be left out (no take yet), but null is refused.
    const auto no_takes = read_reply<CaptureSession>(session_with(R"(,
  "takes": [
    {"id": "take-1", "reviewId": "rev-1", "title": "Manche 1", "startAtMs": 1699999990000,
     "uploads": [{"userId": "usr-1", "username": "ana", "isMe": true, "povId": "pov-1", "status": "uploading"},
                 {"userId": "usr-2", "username": "bo", "isMe": false, "povId": null, "status": "pending"}]}
  ])",
                                                                   ""));
    ASSERT_TRUE(no_takes.ok()) << no_takes.error();
    EXPECT_TRUE(no_takes->takes.empty());

    const std::string game_member = R"("detectedGame": {"id": "game-cs2", "name": "Counter-Strike 2", "coverUrl": "https://img/cs2.png",
                   "agreeing": 1, "detected": 1, "players": 2, "confidence": 0.5},)";
    // Leaving out detectedGame and giving it as null both read as no detected game.
    for (const std::string& replacement : {std::string(), std::string(R"("detectedGame": null,)")}) {
        const auto read = read_reply<CaptureSession>(session_with(game_member, replacement));
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(read->detected_game, std::nullopt);
    }
    // A participant's own detectedGame given as null reads as nullopt as well.
    const auto participant_without_game = read_reply<CaptureSession>(
        session_with(R"("detectedGame": {"id": "game-cs2", "name": "Counter-Strike 2"}})", R"("detectedGame": null})"));
    ASSERT_TRUE(participant_without_game.ok()) << participant_without_game.error();
    EXPECT_EQ(participant_without_game->participants[0].detected_game, std::nullopt);

    // coverUrl may be null or absent. releaseYear is signed, so -44 is accepted.
    const auto year = read_reply<std::vector<GameSummary>>(
        R"([{"id": "g", "name": "G", "coverUrl": null, "releaseYear": null}, {"id": "h", "name": "H", "releaseYear": -44}])");
    ASSERT_TRUE(year.ok()) << year.error();
    EXPECT_EQ((*year)[0], (GameSummary{"g", "G", std::nullopt, std::nullopt}));
    EXPECT_EQ((*year)[1].release_year, -44);
}

// Extra members are added at the top level, in a participant (with a nested array) and in an
// upload's meta. The read must equal a plain read of SESSION, so nothing extra leaks into the
// record.
TEST(Reader, SkipsUnknownMembersAtAnyDepth) {
    const std::string extra = R"("extra": {"a": [1, 2.5, {"b": null, "id": 3}], "c": "x"}, )";
    std::string noisy = session_with(R"("id": "ses-1",)", R"("id": "ses-1", )" + extra + R"("version": 3,)");
    noisy = replace_all(noisy, R"("isReady": false})", R"("isReady": false, "rank": [[["deep"]]], "isReady2": true})");
    noisy = replace_all(noisy, R"("status": "pending"})", R"("status": "pending", "meta": {"retries": 1e9}})");
    const auto read = read_reply<CaptureSession>(noisy);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, *read_reply<CaptureSession>(SESSION));

    // An unknown member given twice is not a listed member given twice.
    EXPECT_TRUE(read_reply<UserInfo>(R"({"id": "u", "x": 1, "x": 2, "username": "ana"})").ok());
}

// 200,000 levels of nested brackets inside an unknown member must still be skipped, leaving the
// listed members readable.
TEST(Reader, SurvivesAnUnknownMemberNestedVeryDeep) {
    const std::size_t depth = 200'000;
    const std::string reply =
        R"({"id": "u", "username": "ana", "junk": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
    const auto read = read_reply<UserInfo>(reply);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->username, "ana");
}

// One refusal case: the name labels the test instance, the reply is the text fed to read_reply,
// and the message is the exact error expected.
struct Refusal {
    const char* name;
    std::string reply;
    std::string message;
};

// gtest uses this to print a parameter, so a failing case shows its name instead of the whole
// reply.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class ReaderRefuses : public ::testing::TestWithParam<Refusal> {};

// Each case compares the full message, kind and position alike, not only that the read failed.
TEST_P(ReaderRefuses, TheWholeReplyWithTheReadersMessage) {
    const Refusal& c = GetParam();
    const auto read = read_reply<CaptureSession>(c.reply);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), c.message);
}

// The positions refer to the modified text. Some cases to note: "takes": null is refused even
// though absent is accepted. Enum values must match their lower-case spelling exactly. 2.0 is
// refused for a u32 though it is whole. A listed member given twice is refused. Empty input and
// text after the object are syntax errors.
INSTANTIATE_TEST_SUITE_P(
    Session, ReaderRefuses,
    ::testing::Values(
        Refusal{"TakesNull", session_with(R"("takes": [)", R"("takes": null, "x": [)"),
                "invalid type: null, expected a sequence at line 17 column 15"},
        Refusal{"StatusOutsideTheFour", session_with(R"("status": "recording")", R"("status": "LOBBY")"),
                "unknown variant `LOBBY`, expected one of `lobby`, `recording`, `stopped`, `closed` at line 4 column "
                "19"},
        Refusal{"UploadStatusOutsideTheFour", session_with(R"("status": "pending")", R"("status": "done")"),
                "unknown variant `done`, expected one of `pending`, `uploading`, `uploaded`, `failed` at line 20 "
                "column 101"},
        Refusal{"StatusNotAString", session_with(R"("status": "recording")", R"("status": 1)"),
                "invalid type: integer `1`, expected variant identifier at line 4 column 13"},
        Refusal{"IntegerWithAFraction", session_with(R"("agreeing": 1,)", R"("agreeing": 2.0,)"),
                "invalid type: floating point `2.0`, expected u32 at line 16 column 34"},
        Refusal{"NegativeUnsigned", session_with(R"("players": 2,)", R"("players": -1,)"),
                "invalid value: integer `-1`, expected u32 at line 16 column 62"},
        Refusal{"UnsignedTooWide", session_with(R"("players": 2,)", R"("players": 4294967296,)"),
                "invalid value: integer `4294967296`, expected u32 at line 16 column 70"},
        Refusal{"MissingRequired", session_with(R"("inviteCode": "K4X9QZ",)", ""),
                "missing field `inviteCode` at line 22 column 1"},
        Refusal{"MissingInParticipant", session_with(R"("isHost": false, )", ""),
                "missing field `isHost` at line 13 column 89"},
        Refusal{"DuplicateListed", session_with(R"("hostUserId": "usr-1",)", R"("hostUserId": "usr-1", "id": "x",)"),
                "duplicate field `id` at line 5 column 29"},
        Refusal{"NullInRequired", session_with(R"("username": "bo",)", R"("username": null,)"),
                "invalid type: null, expected a string at line 13 column 55"},
        Refusal{"WrongElementKind", session_with(R"("participants": [)", R"("participants": [7, )"),
                "invalid type: integer `7`, expected struct Participant at line 9 column 20"},
        Refusal{"BoolAsString", session_with(R"("isMe": true, "isReady": true,)", R"("isMe": "yes", "isReady": true,)"),
                "invalid type: string \"yes\", expected a boolean at line 10 column 87"},
        Refusal{"ObjectForADouble", session_with(R"("serverNowMs": 1700000000000)", R"("serverNowMs": {})"),
                "invalid type: map, expected f64 at line 8 column 18"},
        Refusal{"NotAnObject", "[]", "invalid type: sequence, expected struct CaptureSession at line 1 column 1"},
        Refusal{"Empty", "",
                "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
                "column 0"},
        Refusal{"TrailingText", SESSION + " x",
                "syntax error while parsing value - invalid literal; expected end of input at line 22 column 3"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// u64 accepts its largest value. 1e3 and 3.0 are refused though both are whole numbers, -1 is an
// invalid value, and a quoted number is the wrong type.
TEST(Reader, IntegerKindsAcceptOnlyPlainIntegersInRange) {
    struct Case {
        std::string reply;
        std::string message;  // empty: readable
    };
    const Case cases[] = {
        {R"({"issueNumber": 18446744073709551615})", ""},
        {R"({"issueNumber": 1e3})", "invalid type: floating point `1e3`, expected u64 at line 1 column 19"},
        {R"({"issueNumber": 3.0 })", "invalid type: floating point `3.0`, expected u64 at line 1 column 19"},
        {R"({"issueNumber": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
        {R"({"issueNumber": "4"})", "invalid type: string \"4\", expected u64 at line 1 column 19"},
        {R"({})", "missing field `issueNumber` at line 1 column 2"},
    };
    for (const Case& c : cases) {
        const auto read = read_reply<BugReportCreated>(c.reply);
        if (c.message.empty()) {
            EXPECT_TRUE(read.ok()) << c.reply << ": " << read.error();
        } else {
            ASSERT_FALSE(read.ok()) << c.reply;
            EXPECT_EQ(read.error(), c.message) << c.reply;
        }
    }

    // An i32 refuses 2147483648, one past its top. An i64 reads -5 and its maximum, and refuses
    // the next number up.
    const auto year = read_reply<std::vector<GameSummary>>(R"([{"id": "g", "name": "G", "releaseYear": 2147483648}])");
    ASSERT_FALSE(year.ok());
    EXPECT_EQ(year.error(), "invalid value: integer `2147483648`, expected i32 at line 1 column 51");

    const std::string url =
        R"({"uploadUrl": "u", "signature": "s", "videoId": "v", "libraryId": "l", "expirationTimestamp": )";
    EXPECT_EQ(read_reply<UploadUrl>(url + "-5}")->expiration_timestamp, -5);
    EXPECT_EQ(read_reply<UploadUrl>(url + "9223372036854775807}")->expiration_timestamp, INT64_MAX);
    EXPECT_EQ(read_reply<UploadUrl>(url + "9223372036854775808}").error(),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 113");
}

// Each message names the expected record: the top one, a nested UserInfo inside TokenResponse, or
// a sequence for a vector.
TEST(Reader, NamesEachRecordInItsMessages) {
    EXPECT_EQ(read_reply<UploadUrl>("null").error(), "invalid type: null, expected struct UploadUrl at line 1 column 4");
    EXPECT_EQ(read_reply<TokenResponse>(R"({"token": "t", "user": []})").error(),
              "invalid type: sequence, expected struct UserInfo at line 1 column 24");
    EXPECT_EQ(read_reply<std::vector<GameSummary>>("{}").error(),
              "invalid type: map, expected a sequence at line 1 column 1");
    EXPECT_EQ(read_reply<TimeResponse>(R"({"nowMs": true})").error(),
              "invalid type: boolean `true`, expected f64 at line 1 column 14");
    // A key given with escapes is the same member.
    EXPECT_EQ(read_reply<TimeResponse>(R"({"now\u004ds": 5, "nowMs": 6})").error(),
              "duplicate field `nowMs` at line 1 column 25");
}

// Every malformed text is refused with a position. For UserInfo the last reply also fails for
// lacking its fields, so TimeResponse checks the out-of-range double on its own.
TEST(Reader, RefusesMalformedText) {
    const char* replies[] = {
        R"({"id": "u", "username": "ana")",   // cut short
        R"({"id": "u", "username": tru})",    // bad literal
        R"({"id": "u", "username": "a\x"})",  // bad escape
        "{\"id\": \"u\", \"username\": \"\xff\"}",  // not UTF-8
        R"({"nowMs": 1e999})",                // out of range for a double
    };
    for (const char* reply : replies) {
        const auto user = read_reply<UserInfo>(reply);
        ASSERT_FALSE(user.ok()) << reply;
        EXPECT_NE(user.error().find(" at line 1 column "), std::string::npos) << user.error();
    }
    EXPECT_FALSE(read_reply<TimeResponse>(R"({"nowMs": 1e999})").ok());
}

// A copy compares equal, and a change anywhere changes equality: a top-level number, a
// participant's duration, a nested upload status, the session's game or a participant's game.
TEST(Snapshots, CompareEveryField) {
    const CaptureSession a = *read_reply<CaptureSession>(SESSION);
    CaptureSession b = a;  // a deep copy
    EXPECT_EQ(a, b);

    b.server_now_ms += 1;
    EXPECT_NE(a, b);

    b = a;
    b.participants[1].capture_duration_seconds = 12.5;
    EXPECT_NE(a, b);

    b = a;
    b.takes[0].uploads[1].status = TakeUploadStatus::Failed;
    EXPECT_NE(a, b);

    b = a;
    b.detected_game->detected = 2;
    EXPECT_NE(a, b);

    b = a;
    b.participants[0].detected_game.reset();
    EXPECT_NE(a, b);

    // printed_name gives the capitalised enum name, while json_name gives the lower-case spelling
    // used in replies.
    EXPECT_EQ(printed_name(SessionStatus::Stopped), "Stopped");
    EXPECT_EQ(json_name(TakeUploadStatus::Uploaded), "uploaded");
}

}  // namespace
