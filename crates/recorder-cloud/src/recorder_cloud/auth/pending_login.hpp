#pragma once
// A browser sign-in in progress: the loopback listener on 127.0.0.1, the PKCE verifier, the state
// and the sign-in page address. `start` runs on the "cloud" thread; `finish` owns the listener on
// the "cloud-login" thread until the browser comes back (or 300 s pass).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "recorder_cloud/api/records.hpp"
#include "recorder_cloud/config.hpp"
#include "recorder_cloud/error.hpp"
#include "recorder_cloud/http/cancel.hpp"
#include "recorder_core/result.hpp"

namespace recorder_cloud::auth {

// How long `finish` waits; tests shorten them.
struct FinishTimings {
    std::chrono::milliseconds deadline{300'000};   // for a valid callback
    std::chrono::milliseconds read_timeout{5'000};  // per connection, for its whole request line
};

class PendingLogin {
public:
    // Binds the listener, draws the verifier (32 bytes) and the state (24 bytes) and forms
    // "{web}/companion/authorize?port={}&state={}&code_challenge={}". Failure: Io.
    static recorder_core::Result<PendingLogin, CloudError> start(const CloudConfig& config);

    PendingLogin(PendingLogin&& other) noexcept;
    PendingLogin& operator=(PendingLogin&& other) noexcept;
    PendingLogin(const PendingLogin&) = delete;
    PendingLogin& operator=(const PendingLogin&) = delete;
    ~PendingLogin();

    // Waits for the browser's callback with the right state, answers it, and exchanges its code
    // for a token (POST /companion/token with a fresh Api without token). Other targets get a 404,
    // a wrong or missing state the failure page, and the wait goes on. The listener is closed when
    // this returns. Once `cancel` is set the wait ends at once: Cancelled "requête annulée".
    recorder_core::Result<api::TokenResponse, CloudError> finish(
        CloudConfig config, FinishTimings timings = {}, std::optional<http::CancelFlag> cancel = std::nullopt) &&;

    const std::string& url() const { return url_; }
    const std::string& state() const { return state_; }
    const std::string& verifier() const { return verifier_; }
    std::uint16_t port() const { return port_; }

private:
    PendingLogin(int listener, std::uint16_t port, std::string verifier, std::string state, std::string url);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::string verifier_;
    std::string state_;
    std::string url_;
};

}  // namespace recorder_cloud::auth
