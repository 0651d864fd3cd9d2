#pragma once
// Base64 as the service and the sign-in use it.

#include <string>
#include <string_view>

namespace recorder_cloud {

// The standard alphabet, with padding.
std::string base64(std::string_view bytes);

// URL-safe Base64 without padding.
std::string base64url(std::string_view bytes);

}  // namespace recorder_cloud
