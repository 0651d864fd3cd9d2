#pragma once
// PKCE material of the browser sign-in: random URL-safe strings and the code challenge.

#include <cstddef>
#include <string>
#include <string_view>

#include "recorder_cloud/base64.hpp"

namespace recorder_cloud::auth {

using recorder_cloud::base64url;

// `count` bytes from the system's entropy source as URL-safe Base64 without padding. Stops the
// program with "générateur aléatoire du système indisponible" when the source fails.
std::string random_base64url(std::size_t count);

// URL-safe Base64 (no padding) of the SHA-256 digest of the verifier's bytes: 43 characters.
std::string code_challenge(std::string_view verifier);

}  // namespace recorder_cloud::auth
