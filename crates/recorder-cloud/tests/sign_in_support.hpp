#pragma once
// For the sign-in tests: a browser sign-in whose loopback listener is up and whose wait for the
// callback runs on a thread of its own, as the worker's login thread runs it.

#include <cstdint>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include "recorder_cloud/auth/pending_login.hpp"

namespace sign_in_support {

struct ListeningLogin {
    explicit ListeningLogin(const recorder_cloud::CloudConfig& config,
                            recorder_cloud::auth::FinishTimings timings = {},
                            std::optional<recorder_cloud::http::CancelFlag> cancel = std::nullopt) {
        auto started = recorder_cloud::auth::PendingLogin::start(config);
        if (!started.ok()) throw std::runtime_error("sign-in start: " + started.error().display());
        port = started->port();
        state = started->state();
        url = started->url();
        outcome = std::async(std::launch::async, [login = std::move(started).value(), config, timings, cancel]() mutable {
            return std::move(login).finish(config, timings, cancel);
        });
    }

    std::uint16_t port = 0;
    std::string state;
    std::string url;
    std::future<recorder_core::Result<recorder_cloud::api::TokenResponse, recorder_cloud::CloudError>> outcome;
};

}  // namespace sign_in_support
