/*
 * Reads, writes and deletes the login token for the configured API base through any KeyStore
 * given; the overloads without one make a new Secret Service store on each call.
 */
#include "recorder_cloud/auth/token_store.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "recorder_core/log.hpp"
#include "recorder_core/text.hpp"

namespace recorder_cloud::auth {
namespace {

constexpr const char* LOG_TARGET = "recorder_cloud::auth";

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    // An unset, empty or non-UTF-8 variable counts as absent.
    if (value == nullptr || *value == '\0' || !recorder_core::text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::string account_name(std::string_view api_base) {
    // Example: base "B" with KR_PROFILE "work" gives "B#work"; the same profile applies to the
    // legacy account too.
    if (const auto profile = variable("KR_PROFILE")) return fmt::format("{}#{}", api_base, *profile);
    return std::string(api_base);
}

std::optional<std::string> legacy_account(const CloudConfig& config) {
    // Compared as written, so any other spelling of the base has no legacy entry.
    if (config.api_url != DEFAULT_API_URL) return std::nullopt;
    return account_name(LEGACY_API_URL);
}

std::optional<std::string> load_token(const CloudConfig& config, KeyStore& store) {
    if (auto token = variable("KR_TOKEN")) return token;

    auto stored = store.read(account_name(config.api_url));
    // A read error is logged with the store's text only, never a token, and then treated like an
    // absent entry.
    if (stored && *stored) return std::move(**stored);
    if (!stored) recorder_core::log::debug(LOG_TARGET, fmt::format("trousseau illisible : {}", stored.error()));

    const auto legacy = legacy_account(config);
    if (!legacy) return std::nullopt;
    auto old = store.read(*legacy);
    if (!old || !*old) return std::nullopt;
    std::string token = std::move(**old);
    // The old entry is removed only after the copy is written. If writing fails, the old entry
    // stays and the token is still returned, so the move is tried again on the next load.
    if (store_token(config, token, store)) {
        static_cast<void>(store.remove(*legacy));
        recorder_core::log::debug(LOG_TARGET, "jeton déplacé depuis l'ancienne entrée du trousseau");
    }
    return token;
}

recorder_core::Result<void, CloudError> store_token(const CloudConfig& config, std::string_view token,
                                                    KeyStore& store) {
    auto written = store.write(account_name(config.api_url), token);
    if (!written) return recorder_core::Err(CloudError::KeyStore{std::move(written).error()});
    return {};
}

void forget_token(const CloudConfig& config, KeyStore& store) {
    static_cast<void>(store.remove(account_name(config.api_url)));
    if (const auto legacy = legacy_account(config)) static_cast<void>(store.remove(*legacy));
}

std::optional<std::string> load_token(const CloudConfig& config) {
    return load_token(config, *secret_service_key_store());
}

recorder_core::Result<void, CloudError> store_token(const CloudConfig& config, std::string_view token) {
    return store_token(config, token, *secret_service_key_store());
}

void forget_token(const CloudConfig& config) { forget_token(config, *secret_service_key_store()); }

}  // namespace recorder_cloud::auth
