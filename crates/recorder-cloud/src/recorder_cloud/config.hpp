#pragma once
// The two base addresses the cloud client talks to.

#include <string>
#include <string_view>

namespace recorder_cloud {

// The service's own host; the API lives under "/api" on it.
inline constexpr std::string_view DEFAULT_WEB_URL = "https://app.korvala.io";
inline constexpr std::string_view DEFAULT_API_URL = "https://app.korvala.io/api";

struct CloudConfig {
    // Base of every REST path. Stored as configured; trailing slashes are dropped where used.
    std::string api_url;
    // Base of the web application's pages (sign-in page, review links).
    std::string web_url;

    // KR_API_URL and KR_WEB_URL when set and valid UTF-8 (unchanged, even empty), else the
    // built-in defaults. Never fails.
    static CloudConfig from_env();

    friend bool operator==(const CloudConfig&, const CloudConfig&) = default;
};

// `base` without any trailing '/'.
std::string_view trim_trailing_slashes(std::string_view base);

}  // namespace recorder_cloud
