// The key store over the Secret Service, through libsecret's synchronous calls (usable from any
// thread; each runs its own main loop).

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "recorder_cloud/auth/key_store.hpp"

namespace recorder_cloud::auth {
namespace {

using recorder_core::Err;

constexpr const char* ACCOUNT_ATTRIBUTE = "account";

const SecretSchema* schema() {
    // Items are matched by this schema's name and the account attribute; the attribute list ends
    // with a null name.
    static const SecretSchema value = {
        KEY_STORE_SERVICE.data(),
        SECRET_SCHEMA_NONE,
        {
            {ACCOUNT_ATTRIBUTE, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

// These deleters free the GError and the password that libsecret hands back, on every return path.
struct ErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct PasswordDeleter {
    void operator()(gchar* p) const { secret_password_free(p); }
};

// Falls back to "erreur inconnue" when libsecret gives no message.
std::string error_text(const GError* error) {
    return error != nullptr && error->message != nullptr ? std::string(error->message) : std::string("erreur inconnue");
}

class SecretServiceKeyStore final : public KeyStore {
public:
    recorder_core::Result<std::optional<std::string>, std::string> read(std::string_view account) override {
        const std::string name(account);
        GError* raw = nullptr;
        std::unique_ptr<gchar, PasswordDeleter> password(
            secret_password_lookup_sync(schema(), nullptr, &raw, ACCOUNT_ATTRIBUTE, name.c_str(), nullptr));
        // Wrapped right after the call, so the error is freed whichever way this returns.
        const ErrorPtr error(raw);
        if (error) return Err(error_text(error.get()));
        // No error and no password means no matching item, which is not a failure.
        if (!password) return std::optional<std::string>();
        return std::optional<std::string>(std::string(password.get()));
    }

    recorder_core::Result<void, std::string> write(std::string_view account, std::string_view password) override {
        const std::string name(account);
        const std::string secret(password);
        // The label shown for the item; account "a" gives "Korvala Companion (a)".
        const std::string label = fmt::format("Korvala Companion ({})", name);
        GError* raw = nullptr;
        const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                           secret.c_str(), nullptr, &raw, ACCOUNT_ATTRIBUTE,
                                                           name.c_str(), nullptr);
        const ErrorPtr error(raw);
        if (error) return Err(error_text(error.get()));
        // A false result without a GError still counts as a failure.
        if (!stored) return Err(std::string("enregistrement refusé"));
        return {};
    }

    recorder_core::Result<void, std::string> remove(std::string_view account) override {
        const std::string name(account);
        GError* raw = nullptr;
        // The boolean result, false when nothing matched, is ignored, so removing a missing entry
        // succeeds; only a GError fails.
        secret_password_clear_sync(schema(), nullptr, &raw, ACCOUNT_ATTRIBUTE, name.c_str(), nullptr);
        const ErrorPtr error(raw);
        if (error) return Err(error_text(error.get()));
        return {};
    }
};

}  // namespace

// Each call makes a new store, which keeps no state of its own.
std::shared_ptr<KeyStore> secret_service_key_store() { return std::make_shared<SecretServiceKeyStore>(); }

}  // namespace recorder_cloud::auth
