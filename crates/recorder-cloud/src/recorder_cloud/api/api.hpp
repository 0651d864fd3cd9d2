#pragma once
// The blocking client of the Korvala REST API. Each operation makes one request on the calling
// thread and returns the endpoint's record or a CloudError (Network, NotLoggedIn, Rejected or
// Unexpected). Nothing is retried here.
//
// Thread-safety: one thread at a time; threads that call the service together each build their
// own Api. The token is a secret: it is only ever sent in the Authorization header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "recorder_cloud/api/records.hpp"
#include "recorder_cloud/error.hpp"
#include "recorder_cloud/http/agent.hpp"
#include "recorder_core/result.hpp"
#include "recorder_core/source.hpp"

namespace recorder_cloud::api {

template <class T>
using ApiResult = recorder_core::Result<T, CloudError>;

class Api {
public:
    static constexpr std::chrono::milliseconds TIMEOUT{15'000};
    // Reply bodies longer than this are not read and count as unreadable.
    static constexpr std::size_t MAX_REPLY_BYTES = 10 * 1024 * 1024;

    // `api_base` as configured; trailing slashes are dropped here. A shorter `timeout` is for tests.
    Api(std::string_view api_base, std::optional<std::string> token, std::chrono::milliseconds timeout = TIMEOUT);

    const std::string& base_url() const { return base_url_; }
    const std::optional<std::string>& token() const { return token_; }
    bool has_token() const { return token_.has_value(); }
    // Only the owner changes the token, between requests.
    void set_token(std::optional<std::string> token) { token_ = std::move(token); }

    // Once `flag` is set, the request in progress ends as a Network error and so does every later one.
    void watch(http::CancelFlag flag) { agent_.watch(std::move(flag)); }
    // How many requests got an HTTP answer, whatever its status: grows when the service is reachable.
    std::uint64_t answers() const { return answers_; }

    // GET /me
    ApiResult<UserInfo> me();
    // GET /time: the service's clock in service ms.
    ApiResult<double> server_time();
    // POST `path` with a JSON body, answering the session.
    ApiResult<CaptureSession> post(std::string_view path, const nlohmann::json& body);
    // POST `path` without body; only the status counts.
    ApiResult<void> post_empty(std::string_view path);
    ApiResult<CaptureSession> join_session(std::string_view invite_code);
    ApiResult<CaptureSession> session(std::string_view session_id);
    ApiResult<CaptureSession> set_ready(std::string_view session_id, bool ready);
    ApiResult<CaptureSession> report(std::string_view session_id, double origin_ms,
                                     std::optional<double> duration_seconds);
    ApiResult<CaptureSession> publish(std::string_view session_id, std::string_view title,
                                      const std::optional<GameChoice>& game);
    ApiResult<CaptureSession> set_game_hint(std::string_view session_id,
                                            const std::optional<recorder_core::GameHint>& hint);
    ApiResult<CaptureSession> add_marker(std::string_view session_id, double at_ms);
    // `status`: "uploading", "uploaded" or "failed".
    ApiResult<CaptureSession> set_upload_status(std::string_view session_id, std::string_view pov_id,
                                                std::string_view status);
    ApiResult<UploadUrl> upload_url(std::string_view review_id, std::string_view pov_id);
    ApiResult<std::vector<GameSummary>> search_games(std::string_view query);
    // The issue number.
    ApiResult<std::uint64_t> send_bug_report(const BugReport& report);
    // POST /companion/token: the sign-in's code exchange (made without a token).
    ApiResult<TokenResponse> exchange_code(std::string_view code, std::string_view code_verifier);
    // DELETE /companion/token
    ApiResult<void> revoke_token();

private:
    // `target`: the path (with its query, if any) after the base.
    ApiResult<http::Response> request(std::string_view method, std::string_view target,
                                      const nlohmann::json* body);
    template <class T>
    ApiResult<T> decode_reply(ApiResult<http::Response> reply);
    static ApiResult<void> check_status(ApiResult<http::Response> reply);

    std::string base_url_;
    std::optional<std::string> token_;
    http::Agent agent_;
    std::uint64_t answers_ = 0;
};

}  // namespace recorder_cloud::api
