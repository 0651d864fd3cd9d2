#pragma once
// The login token in the key store: one entry per API base (and profile), a token given by
// KR_TOKEN taking precedence, and the move of a token kept by earlier versions under the older
// default API base. The token is never written to a log, in full or in part.

#include <optional>
#include <string>
#include <string_view>

#include "recorder_cloud/auth/key_store.hpp"
#include "recorder_cloud/config.hpp"
#include "recorder_cloud/error.hpp"
#include "recorder_core/result.hpp"

namespace recorder_cloud::auth {

// The default API base of earlier versions, whose entry still holds their users' tokens.
inline constexpr std::string_view LEGACY_API_URL = "https://korvala.io/api";

// "{api_base}#{profile}" when KR_PROFILE is set, valid UTF-8 and not empty; else the API base.
// The base is used exactly as configured.
std::string account_name(std::string_view api_base);

// The account of the legacy entry: only with the built-in default API base.
std::optional<std::string> legacy_account(const CloudConfig& config);

// KR_TOKEN when set and not empty; else the stored token; else a token moved over from the
// legacy entry. Key-store failures count as no token.
std::optional<std::string> load_token(const CloudConfig& config, KeyStore& store);
// Failure: KeyStore with the store's text.
recorder_core::Result<void, CloudError> store_token(const CloudConfig& config, std::string_view token,
                                                    KeyStore& store);
// Deletes the entry and the legacy one; failures are ignored. KR_TOKEN is not affected.
void forget_token(const CloudConfig& config, KeyStore& store);

// The same on the Secret Service.
std::optional<std::string> load_token(const CloudConfig& config);
recorder_core::Result<void, CloudError> store_token(const CloudConfig& config, std::string_view token);
void forget_token(const CloudConfig& config);

}  // namespace recorder_cloud::auth
