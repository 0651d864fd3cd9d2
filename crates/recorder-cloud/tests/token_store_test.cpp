/*
 * Tests how an API token is kept per account: `account_name` builds the key from the API base and
 * `KR_PROFILE`, and `store_token`, `load_token` and `forget_token` go through a key store, which
 * here is a `MemoryKeyStore` that can be made to fail reads, writes or removals. `KR_TOKEN`
 * overrides any stored token without the store being read. A token under the legacy account is
 * moved to the current one when loaded. The last test runs against the session's real Secret
 * Service and skips when none answers.
 */
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "recorder_cloud/auth/pkce.hpp"
#include "recorder_cloud/auth/token_store.hpp"
#include "recorder_cloud/testing/memory_key_store.hpp"
#include "recorder_core/testing/scoped_env.hpp"

namespace {

using namespace recorder_cloud::auth;
using recorder_cloud::CloudConfig;
using recorder_cloud::CloudError;
using recorder_cloud::DEFAULT_API_URL;
using recorder_cloud::DEFAULT_WEB_URL;
using recorder_cloud::testing::MemoryKeyStore;
using recorder_core::testing::ScopedEnv;

// `DEFAULTS` uses the built-in bases, the only configuration that has a legacy account; `LOCAL`
// points at loopback and has none, as the test of `legacy_account` checks.
const CloudConfig DEFAULTS{std::string(DEFAULT_API_URL), std::string(DEFAULT_WEB_URL)};
const CloudConfig LOCAL{"http://127.0.0.1:8080/api/", "http://127.0.0.1:8080"};

class TokenStore : public ::testing::Test {
protected:
    // Both variables are cleared before every test, so a token or profile in the developer's shell
    // cannot change account names or answer `load_token`.
    void SetUp() override { env.unset("KR_TOKEN").unset("KR_PROFILE"); }
    ScopedEnv env;
    MemoryKeyStore store;
};

TEST_F(TokenStore, AccountIsTheApiBaseWithTheProfile) {
    EXPECT_EQ(account_name("http://127.0.0.1:8080/api/"), "http://127.0.0.1:8080/api/");  // exactly as configured
    // An empty profile counts as no profile, so the account stays the bare base.
    env.set("KR_PROFILE", "");
    EXPECT_EQ(account_name(DEFAULT_API_URL), DEFAULT_API_URL);
    env.set("KR_PROFILE", "second");
    // A non-empty profile is appended after '#': "second" turns the base into base + "#second".
    EXPECT_EQ(account_name(DEFAULT_API_URL), std::string(DEFAULT_API_URL) + "#second");
    EXPECT_EQ(legacy_account(DEFAULTS), std::string(LEGACY_API_URL) + "#second");
    EXPECT_EQ(legacy_account(LOCAL), std::nullopt);
    EXPECT_TRUE(LEGACY_API_URL.starts_with("https://") && LEGACY_API_URL.ends_with("/api"));
    EXPECT_NE(LEGACY_API_URL, DEFAULT_API_URL);
}

TEST_F(TokenStore, StoresLoadsAndForgets) {
    EXPECT_EQ(load_token(LOCAL, store), std::nullopt);
    ASSERT_TRUE(store_token(LOCAL, "tok-1", store).ok());
    // The key is the account name, here the bare `LOCAL.api_url` since no profile is set, and the
    // value is the token.
    EXPECT_EQ(store.entries(), (std::map<std::string, std::string>{{LOCAL.api_url, "tok-1"}}));
    EXPECT_EQ(load_token(LOCAL, store), "tok-1");

    // Another profile has its own entry.
    env.set("KR_PROFILE", "p2");
    // With profile "p2" the account becomes `LOCAL.api_url` + "#p2", which has no entry.
    EXPECT_EQ(load_token(LOCAL, store), std::nullopt);
    env.unset("KR_PROFILE");

    forget_token(LOCAL, store);
    EXPECT_TRUE(store.entries().empty());
    EXPECT_EQ(load_token(LOCAL, store), std::nullopt);
    forget_token(LOCAL, store);  // nothing left to delete: still fine
}

TEST_F(TokenStore, EnvironmentTokenTakesPrecedenceAndSurvivesSignOut) {
    store.put(LOCAL.api_url, "stored");
    env.set("KR_TOKEN", "from-env");
    EXPECT_EQ(load_token(LOCAL, store), "from-env");

    // The key store is not even read, so nothing is migrated either.
    store.put(std::string(LEGACY_API_URL), "old");
    // Any read now fails, so getting the environment token back proves the store was not
    // consulted, and the legacy entry is still in place afterwards.
    store.fail_reads("must not be read");
    EXPECT_EQ(load_token(DEFAULTS, store), "from-env");
    store.fail_reads(std::nullopt);
    EXPECT_EQ(store.entries().count(std::string(LEGACY_API_URL)), 1u);

    forget_token(LOCAL, store);
    EXPECT_EQ(store.entries().count(LOCAL.api_url), 0u);
    // Signing out deletes only the stored entry; the environment token still answers.
    EXPECT_EQ(load_token(LOCAL, store), "from-env");

    env.set("KR_TOKEN", "");  // empty counts as unset
    store.put(LOCAL.api_url, "stored");
    EXPECT_EQ(load_token(LOCAL, store), "stored");
}

TEST_F(TokenStore, MovesATokenFromTheLegacyEntry) {
    env.set("KR_PROFILE", "p");
    const std::string legacy = std::string(LEGACY_API_URL) + "#p";
    const std::string current = std::string(DEFAULT_API_URL) + "#p";
    store.put(legacy, "old-token");
    // Loading finds nothing under the current account, falls back to the legacy one, writes the
    // token under the current account and deletes the legacy entry.
    EXPECT_EQ(load_token(DEFAULTS, store), "old-token");
    EXPECT_EQ(store.entries(), (std::map<std::string, std::string>{{current, "old-token"}}));

    // When the new entry cannot be written the token is still used, and the legacy entry kept.
    MemoryKeyStore refusing;
    refusing.put(legacy, "old-token");
    refusing.fail_writes("verrouillé");
    EXPECT_EQ(load_token(DEFAULTS, refusing), "old-token");
    EXPECT_EQ(refusing.entries(), (std::map<std::string, std::string>{{legacy, "old-token"}}));

    // Only the built-in API base has a legacy entry.
    MemoryKeyStore other;
    other.put(legacy, "old-token");
    // A base with a trailing slash no longer equals `DEFAULT_API_URL`, so no legacy lookup is
    // made.
    EXPECT_EQ(load_token(CloudConfig{std::string(DEFAULT_API_URL) + "/", ""}, other), std::nullopt);

    // Sign-out deletes both entries.
    MemoryKeyStore both;
    both.put(legacy, "a");
    both.put(current, "b");
    forget_token(DEFAULTS, both);
    EXPECT_TRUE(both.entries().empty());
}

TEST_F(TokenStore, KeyStoreFailures) {
    store.fail_reads("Cannot autolaunch D-Bus");
    // A read error is treated as no token rather than reported.
    EXPECT_EQ(load_token(LOCAL, store), std::nullopt);  // ignored: no token

    store.fail_writes("collection verrouillée");
    const auto stored = store_token(LOCAL, "t", store);
    ASSERT_FALSE(stored.ok());
    // Write failures come back as a `KeyStore` error whose display is prefixed with "trousseau :
    // ".
    EXPECT_EQ(stored.error(), CloudError{CloudError::KeyStore{"collection verrouillée"}});
    EXPECT_EQ(stored.error().display(), "trousseau : collection verrouillée");

    store.fail_removals("refus");
    // `forget_token` returns nothing, so a removal failure cannot be reported and the call simply
    // completes.
    forget_token(DEFAULTS, store);  // ignored
}

// Whether a Secret Service answers on the session bus (scripts/test.sh starts one).
bool secret_service_running() {
    // Without a session bus address there is nothing to connect to, so the test skips without
    // trying.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    // Asks the bus daemon whether anyone owns the name org.freedesktop.secrets, waiting at most
    // 2000 ms; on any error `reply` is null and `owned` stays FALSE.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
        &error);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return owned;
}

TEST_F(TokenStore, SecretServiceKeepsTheTokenAcrossStores) {
    if (!secret_service_running()) {
        GTEST_SKIP() << "no Secret Service on the session bus (scripts/test.sh starts one with gnome-keyring)";
    }
    // An account of its own, so that runs never meet.
    const CloudConfig config{fmt::format("http://127.0.0.1:1/api-{}-{}", ::getpid(), random_base64url(6)), ""};
    const std::string token = "tok-" + random_base64url(16);
    // The overloads without a store argument use the system's Secret Service.
    ASSERT_TRUE(store_token(config, token).ok());
    EXPECT_EQ(load_token(config), token);
    // `value_or(std::nullopt)` turns a read error into "absent", so only a real entry equal to the
    // token passes.
    EXPECT_EQ(secret_service_key_store()->read(config.api_url).value_or(std::nullopt), token);

    ASSERT_TRUE(store_token(config, token + "-2").ok());  // replaced, not added
    EXPECT_EQ(load_token(config), token + "-2");

    forget_token(config);
    EXPECT_EQ(load_token(config), std::nullopt);
    // Removing an entry that `forget_token` already deleted still succeeds.
    EXPECT_TRUE(secret_service_key_store()->remove(config.api_url).ok());
}

}  // namespace
