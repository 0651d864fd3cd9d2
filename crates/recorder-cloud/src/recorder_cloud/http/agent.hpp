#pragma once
// A blocking HTTP client instance over one libcurl easy handle: connections are kept between
// requests, every status comes back as an ordinary reply, and nothing is added to the request
// beyond what the caller gives (no user agent of our own).
//
// Thread-safety: one thread at a time per Agent; several Agents may run at once.

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recorder_cloud/http/cancel.hpp"
#include "recorder_core/result.hpp"

namespace recorder_cloud::http {

// The transport's text when libcurl could not be set up.
inline constexpr const char* UNAVAILABLE_TEXT = "client HTTP indisponible";

struct Request {
    std::string method;                  // "GET", "HEAD", "POST", "PATCH", "DELETE", …
    std::string url;
    std::vector<std::string> headers;    // "Name: value"
    std::optional<std::string> body;     // none: no body at all
};

// One HTTP answer; error statuses are ordinary answers here.
struct Response {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
    std::string body;
    bool body_too_large = false;  // the body passed the agent's limit and was not read

    // The first header of that name (case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

class Agent {
public:
    // `timeout`: for the whole request. `max_body`: bodies longer than this are not kept.
    // `connect_timeout`: for setting up the connection (zero: only the whole request's limit).
    explicit Agent(std::chrono::milliseconds timeout,
                   std::size_t max_body = std::numeric_limits<std::size_t>::max(),
                   std::chrono::milliseconds connect_timeout = {});
    ~Agent();
    Agent(Agent&&) noexcept;
    Agent& operator=(Agent&&) noexcept;
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // False when libcurl could not be set up: every request then fails.
    bool ready() const;

    // The reply, or the transport's description of why there is none.
    recorder_core::Result<Response, std::string> send(const Request& request);

    std::chrono::milliseconds timeout() const { return timeout_; }

    // Once `flag` is set (or its instant has come), the request in progress fails at once and
    // later ones too.
    void watch(CancelFlag flag) { cancel_ = std::move(flag); }

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds connect_timeout_;
    std::size_t max_body_;
    std::optional<CancelFlag> cancel_;
};

}  // namespace recorder_cloud::http
