#pragma once
// The system key store as the token store needs it: one password entry per account under the
// product's service identifier. Errors are the store's own texts.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "recorder_core/result.hpp"

namespace recorder_cloud::auth {

// The service identifier of every entry the program keeps.
inline constexpr std::string_view KEY_STORE_SERVICE = "io.korvala.companion";

class KeyStore {
public:
    virtual ~KeyStore() = default;

    // The entry's password, or none when there is no entry.
    virtual recorder_core::Result<std::optional<std::string>, std::string> read(std::string_view account) = 0;
    // Creates or replaces the entry.
    virtual recorder_core::Result<void, std::string> write(std::string_view account, std::string_view password) = 0;
    // Deleting an entry that does not exist succeeds.
    virtual recorder_core::Result<void, std::string> remove(std::string_view account) = 0;
};

// The Secret Service (through libsecret), in the default collection.
std::shared_ptr<KeyStore> secret_service_key_store();

}  // namespace recorder_cloud::auth
