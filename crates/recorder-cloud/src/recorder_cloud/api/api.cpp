/*
 * Turns each service operation into one HTTP request and one decoding step. request joins the
 * trimmed base and the target, adds the bearer header when a token is held and a JSON body when
 * one is given, and counts every reply that arrives. Operations that return a record pass the
 * reply to decode_reply. It maps transport failures, 401, other non-2xx statuses and unreadable
 * bodies to CloudError before reading the record. Operations without a record use check_status,
 * and upload_url also refuses values that contain control characters.
 */
#include "recorder_cloud/api/api.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "recorder_cloud/api/body.hpp"
#include "recorder_cloud/api/reader.hpp"
#include "recorder_cloud/config.hpp"

namespace recorder_cloud::api {
namespace {

using nlohmann::json;
using recorder_core::Err;

// Builds the path for a session action. session_id is inserted as given, without percent-encoding,
// so "abc" with "ready" gives "/capture-sessions/abc/ready".
std::string session_path(std::string_view session_id, std::string_view action) {
    return fmt::format("/capture-sessions/{}/{}", session_id, action);
}

// True when any byte is below 0x20 or is 0x7f. The cast to unsigned char stops bytes 0x80 and
// above, such as UTF-8 continuation bytes, from reading as negative and counting as control
// characters.
bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

}  // namespace

// Trailing slashes are dropped from the base so that adding a target that starts with "/" never
// gives a double slash. The agent gets the timeout and the reply-size cap once, and they apply to
// every request.
Api::Api(std::string_view api_base, std::optional<std::string> token, std::chrono::milliseconds timeout)
    : base_url_(trim_trailing_slashes(api_base)), token_(std::move(token)), agent_(timeout, MAX_REPLY_BYTES) {}

// Returns the raw response whatever its status. Only a transport failure becomes an error at this
// stage, as CloudError::Network.
ApiResult<http::Response> Api::request(std::string_view method, std::string_view target, const json* body) {
    http::Request req;
    req.method = std::string(method);
    req.url = base_url_ + std::string(target);
    // When no token is set, no Authorization header is sent at all.
    if (token_) req.headers.push_back("Authorization: Bearer " + *token_);
    if (body != nullptr) {
        req.headers.emplace_back("Content-Type: application/json; charset=utf-8");
        // write_body sorts members and replaces invalid UTF-8 instead of throwing, so building the
        // body text cannot fail here.
        req.body = write_body(*body);
    }
    auto reply = agent_.send(req);
    if (!reply) return Err(CloudError::Network{std::move(reply).error()});
    // Incremented only after the agent produced a response, so a 500 counts but a timeout or a
    // cancellation does not.
    answers_ += 1;
    return std::move(reply).value();
}

// The record rule: transport failure, 401, other non-2xx with the service's key, then the record.
template <class T>
ApiResult<T> Api::decode_reply(ApiResult<http::Response> reply) {
    // A transport error from request passes through unchanged.
    if (!reply) return Err(std::move(reply).error());
    const http::Response& r = *reply;
    // 401 is tested before the general range so it becomes NotLoggedIn rather than Rejected.
    if (r.status == 401) return Err(CloudError::NotLoggedIn{});
    const auto status = static_cast<std::uint16_t>(r.status);
    if (r.status < 200 || r.status > 299) {
        // An error body that hit the size cap is not parsed; the fallback "HTTP n" key below is
        // used instead.
        if (!r.body_too_large) {
            // The service's key is used when the body reads as an object with a string "key". For
            // example, 403 with {"key":"session_full"} gives Rejected{"session_full", 403}, while
            // an unparsable body or a null key falls through to "HTTP 403".
            auto error_body = read_reply<ErrorBody>(r.body);
            if (error_body && error_body->key) {
                return Err(CloudError::Rejected{std::move(*error_body->key), status});
            }
        }
        return Err(CloudError::Rejected{fmt::format("HTTP {}", r.status), status});
    }
    // A 2xx reply whose body was cut at the cap cannot be decoded, so it becomes Unexpected rather
    // than a partial record.
    if (r.body_too_large) {
        return Err(CloudError::Unexpected{fmt::format("réponse de plus de {} octets", MAX_REPLY_BYTES)});
    }
    auto record = read_reply<T>(r.body);
    // The reader's message, with its line and column, becomes the Unexpected error's text.
    if (!record) return Err(CloudError::Unexpected{std::move(record).error()});
    return std::move(record).value();
}

// The status rule: only the status counts, the body is never read.
ApiResult<void> Api::check_status(ApiResult<http::Response> reply) {
    // Same order as decode_reply (transport error, then 401, then the 2xx range), but the body is
    // ignored even on failure.
    if (!reply) return Err(std::move(reply).error());
    if (reply->status == 401) return Err(CloudError::NotLoggedIn{});
    if (reply->status < 200 || reply->status > 299) {
        return Err(CloudError::Rejected{fmt::format("HTTP {}", reply->status),
                                        static_cast<std::uint16_t>(reply->status)});
    }
    return {};
}

ApiResult<UserInfo> Api::me() { return decode_reply<UserInfo>(request("GET", "/me", nullptr)); }

ApiResult<double> Api::server_time() {
    // Unwraps nowMs so callers get the bare number; any error is forwarded as it is.
    auto time = decode_reply<TimeResponse>(request("GET", "/time", nullptr));
    if (!time) return Err(std::move(time).error());
    return time->now_ms;
}

ApiResult<CaptureSession> Api::post(std::string_view path, const json& body) {
    return decode_reply<CaptureSession>(request("POST", path, &body));
}

// Any 2xx counts as success, and whatever body came with it is discarded.
ApiResult<void> Api::post_empty(std::string_view path) { return check_status(request("POST", path, nullptr)); }

ApiResult<CaptureSession> Api::join_session(std::string_view invite_code) {
    // The invite code travels in the JSON body, so it needs no path escaping.
    return post("/capture-sessions/join", json{{"inviteCode", std::string(invite_code)}});
}

ApiResult<CaptureSession> Api::session(std::string_view session_id) {
    // session_id goes into the path unescaped, as in session_path.
    return decode_reply<CaptureSession>(request("GET", fmt::format("/capture-sessions/{}", session_id), nullptr));
}

ApiResult<CaptureSession> Api::set_ready(std::string_view session_id, bool ready) {
    return post(session_path(session_id, "ready"), json{{"ready", ready}});
}

ApiResult<CaptureSession> Api::report(std::string_view session_id, double origin_ms,
                                      std::optional<double> duration_seconds) {
    return post(session_path(session_id, "report"), report_body(origin_ms, duration_seconds));
}

ApiResult<CaptureSession> Api::publish(std::string_view session_id, std::string_view title,
                                       const std::optional<GameChoice>& game) {
    return post(session_path(session_id, "publish"), publish_body(title, game));
}

ApiResult<CaptureSession> Api::set_game_hint(std::string_view session_id,
                                             const std::optional<recorder_core::GameHint>& hint) {
    return post(session_path(session_id, "game-hint"), game_hint_body(hint));
}

ApiResult<CaptureSession> Api::add_marker(std::string_view session_id, double at_ms) {
    return post(session_path(session_id, "markers"), json{{"atMs", at_ms}});
}

ApiResult<CaptureSession> Api::set_upload_status(std::string_view session_id, std::string_view pov_id,
                                                 std::string_view status) {
    return post(session_path(session_id, "upload-status"),
                json{{"povId", std::string(pov_id)}, {"status", std::string(status)}});
}

ApiResult<UploadUrl> Api::upload_url(std::string_view review_id, std::string_view pov_id) {
    auto address = decode_reply<UploadUrl>(
        request("GET", fmt::format("/reviews/{}/povs/{}/upload-url", review_id, pov_id), nullptr));
    // A failed decode is returned as it is; only a fully read record is checked below.
    if (!address) return address;
    // These values become request headers of the upload: a line break would add headers of its own.
    for (const auto& [name, value] : {std::pair<std::string_view, const std::string&>{"uploadUrl", address->upload_url},
                                      {"signature", address->signature},
                                      {"videoId", address->video_id},
                                      {"libraryId", address->library_id}}) {
        // The first offending field ends the check. The message names the field but never repeats
        // its value.
        if (has_control_character(value)) {
            return Err(CloudError::Unexpected{fmt::format("invalid value: control character in `{}`", name)});
        }
    }
    return address;
}

ApiResult<std::vector<GameSummary>> Api::search_games(std::string_view query) {
    // search_query percent-encodes the text, so "a b" is sent as "/games/search?q=a%20b&limit=8".
    return decode_reply<std::vector<GameSummary>>(request("GET", "/games/search" + search_query(query), nullptr));
}

ApiResult<std::uint64_t> Api::send_bug_report(const BugReport& report) {
    // Built before the call and kept alive through it, because request takes the body by pointer.
    const json body = report.body();
    auto created = decode_reply<BugReportCreated>(request("POST", "/bug-reports", &body));
    if (!created) return Err(std::move(created).error());
    return created->issue_number;
}

// Goes through the same request path as the other calls, so a token already held would still be
// attached.
ApiResult<TokenResponse> Api::exchange_code(std::string_view code, std::string_view code_verifier) {
    const json body{{"code", std::string(code)}, {"codeVerifier", std::string(code_verifier)}};
    return decode_reply<TokenResponse>(request("POST", "/companion/token", &body));
}

// Only the status matters; a 401 still becomes NotLoggedIn.
ApiResult<void> Api::revoke_token() { return check_status(request("DELETE", "/companion/token", nullptr)); }

}  // namespace recorder_cloud::api
