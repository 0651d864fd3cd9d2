#pragma once
// The records the Korvala REST API answers with, and the records the client sends.
// Replies are read by api/reader.hpp; request bodies are written by api/body.hpp.
// Equality compares every field, so that a refreshed session snapshot differs from the last one
// as soon as anything in it moved (the service's clock included).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace recorder_cloud::api {

enum class SessionStatus { Lobby, Recording, Stopped, Closed };

// "Lobby", "Recording", "Stopped", "Closed": the names the technical context shows.
std::string_view printed_name(SessionStatus status);
// "lobby", "recording", "stopped", "closed".
std::string_view json_name(SessionStatus status);

enum class TakeUploadStatus { Pending, Uploading, Uploaded, Failed };

// "pending", "uploading", "uploaded", "failed".
std::string_view json_name(TakeUploadStatus status);

struct GameRef {
    std::string id;
    std::string name;

    friend bool operator==(const GameRef&, const GameRef&) = default;
};

// The game the service detects for the session's players.
struct DetectedGame {
    std::string id;
    std::string name;
    std::optional<std::string> cover_url;
    std::uint32_t agreeing = 0;  // players for whom this game is detected
    std::uint32_t detected = 0;
    std::uint32_t players = 0;   // players in the session
    double confidence = 0;

    friend bool operator==(const DetectedGame&, const DetectedGame&) = default;
};

struct Participant {
    std::string id;
    std::string user_id;
    std::string username;
    bool is_host = false;
    bool is_me = false;
    bool is_ready = false;
    std::optional<double> capture_origin_ms;          // service ms
    std::optional<double> capture_duration_seconds;
    std::optional<GameRef> detected_game;

    friend bool operator==(const Participant&, const Participant&) = default;
};

// One player's video slot of a take.
struct TakeUpload {
    std::string user_id;
    std::string username;
    bool is_me = false;
    std::optional<std::string> pov_id;
    TakeUploadStatus status = TakeUploadStatus::Pending;

    friend bool operator==(const TakeUpload&, const TakeUpload&) = default;
};

struct Take {
    std::string id;
    std::optional<std::string> review_id;
    std::string title;
    double start_at_ms = 0;  // service ms
    std::vector<TakeUpload> uploads;

    friend bool operator==(const Take&, const Take&) = default;
};

struct CaptureSession {
    std::string id;
    std::string invite_code;
    SessionStatus status = SessionStatus::Lobby;
    std::string host_user_id;
    std::optional<double> start_at_ms;  // service ms
    std::optional<double> stop_at_ms;   // service ms
    double server_now_ms = 0;           // service ms
    std::vector<Participant> participants;
    std::optional<DetectedGame> detected_game;
    std::vector<Take> takes;  // absent in a reply: empty

    friend bool operator==(const CaptureSession&, const CaptureSession&) = default;
};

struct GameSummary {
    std::string id;
    std::string name;
    std::optional<std::string> cover_url;
    std::optional<std::int32_t> release_year;

    friend bool operator==(const GameSummary&, const GameSummary&) = default;
};

struct UserInfo {
    std::string id;
    std::string username;

    friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// Reply of the sign-in's code exchange. `token` is a secret: never log it.
struct TokenResponse {
    std::string token;
    UserInfo user;

    friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

struct TimeResponse {
    double now_ms = 0;  // service ms

    friend bool operator==(const TimeResponse&, const TimeResponse&) = default;
};

// Where and how to upload one player video.
struct UploadUrl {
    std::string upload_url;
    std::string signature;
    std::int64_t expiration_timestamp = 0;
    std::string video_id;
    std::string library_id;

    friend bool operator==(const UploadUrl&, const UploadUrl&) = default;
};

// Body of a refused request.
struct ErrorBody {
    std::optional<std::string> key;

    friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

struct BugReportCreated {
    std::uint64_t issue_number = 0;

    friend bool operator==(const BugReportCreated&, const BugReportCreated&) = default;
};

// The game given when publishing. A publish without any choice leaves the game to the service.
struct GameChoice {
    struct Known {
        GameRef game;
        friend bool operator==(const Known&, const Known&) = default;
    };
    // A name typed by the user.
    struct Free {
        std::string name;
        friend bool operator==(const Free&, const Free&) = default;
    };
    // Published explicitly without any game.
    struct NoGame {
        friend bool operator==(const NoGame&, const NoGame&) = default;
    };

    std::variant<Known, Free, NoGame> value;

    friend bool operator==(const GameChoice&, const GameChoice&) = default;
};

// A bug report as the bug-report dialog builds it; `body()` (api/body.hpp) writes what is sent.
struct BugReport {
    std::string title;
    std::string description;
    std::string app_version;
    std::vector<std::string> logs;              // oldest first
    std::map<std::string, std::string> context;  // technical context, ordered by key

    // The JSON object sent: version cut to 64 characters, blank context values left out and the
    // others cut to 500, title and description trimmed, the last 200 log lines cut to 1000.
    nlohmann::json body() const;

    friend bool operator==(const BugReport&, const BugReport&) = default;
};

}  // namespace recorder_cloud::api
