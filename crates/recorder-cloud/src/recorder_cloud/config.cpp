/*
 * Builds the client's two base addresses from the environment, falling back to the built-in
 * defaults, and strips trailing slashes from a base before it is used.
 */
#include "recorder_cloud/config.hpp"

#include <cstdlib>

#include "recorder_core/text.hpp"

namespace recorder_cloud {
namespace {

std::string from_variable(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    // An empty value is still valid UTF-8, so an empty variable yields an empty address rather
    // than the default.
    if (value != nullptr && recorder_core::text::is_valid_utf8(value)) return value;
    return std::string(fallback);
}

}  // namespace

CloudConfig CloudConfig::from_env() {
    return CloudConfig{
        .api_url = from_variable("KR_API_URL", DEFAULT_API_URL),
        .web_url = from_variable("KR_WEB_URL", DEFAULT_WEB_URL),
    };
}

std::string_view trim_trailing_slashes(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return base;
}

}  // namespace recorder_cloud
