/*
 * Checks two pieces. The first is the text each CloudError variant displays: a fixed prefix for
 * its kind, then its detail. The second is how CloudConfig::from_env reads the API and web URLs
 * from KR_API_URL and KR_WEB_URL, falling back to defaults. ScopedEnv sets or unsets those
 * variables within each braced block.
 */
#include <gtest/gtest.h>

#include "recorder_cloud/config.hpp"
#include "recorder_cloud/error.hpp"
#include "recorder_core/testing/scoped_env.hpp"

namespace {

using recorder_cloud::CloudConfig;
using recorder_cloud::CloudError;
using recorder_core::testing::ScopedEnv;

// A Rejected error shows its status in parentheses, even 0. A key this client knows reads as a
// sentence, an unknown "errors." key shows a generic refusal, and text that is not such a key is
// shown as it is. io_errno takes its detail from the system's text for that errno.
TEST(CloudErrorText, EveryVariantShowsItsFrenchText) {
    const std::pair<CloudError, std::string> cases[] = {
        {CloudError::Network{"Connection refused"}, "Korvala injoignable : Connection refused"},
        {CloudError::NotLoggedIn{}, "non connecté à Korvala"},
        // The service's keys read as sentences; one this client does not know is never shown raw.
        {CloudError::Rejected{"errors.sessionNotFound", 404},
         "refusé par Korvala (404) : aucune session ne porte ce code d'invitation"},
        {CloudError::Rejected{"errors.somethingNew", 409}, "refusé par Korvala (409) : demande refusée"},
        {CloudError::Rejected{"aucune session", 0}, "refusé par Korvala (0) : aucune session"},
        {CloudError::Unexpected{"missing field `id` at line 1 column 2"},
         "réponse inattendue de Korvala : missing field `id` at line 1 column 2"},
        {CloudError::Cancelled{"délai dépassé"}, "connexion annulée : délai dépassé"},
        {CloudError::KeyStore{"locked"}, "trousseau : locked"},
        {CloudError::Upload{"trop d'échecs consécutifs"}, "upload : trop d'échecs consécutifs"},
        {CloudError::io_errno(ENOENT), "fichier : No such file or directory"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

// With both variables unset, the web URL is the default, which is scheme and host only, and the
// API URL is that default plus "/api".
TEST(CloudConfigFromEnv, TakesTheVariablesUnchangedElseTheDefaults) {
    {
        ScopedEnv env;
        env.unset("KR_API_URL").unset("KR_WEB_URL");
        const CloudConfig config = CloudConfig::from_env();
        EXPECT_EQ(config.web_url, recorder_cloud::DEFAULT_WEB_URL);
        EXPECT_EQ(config.api_url, std::string(recorder_cloud::DEFAULT_WEB_URL) + "/api");
        EXPECT_TRUE(config.web_url.starts_with("https://"));
        EXPECT_EQ(config.web_url.find('/', 8), std::string::npos);  // scheme and host alone
    }
    {
        ScopedEnv env;
        // Set values are kept exactly, spaces and trailing slashes included. Trimming happens only
        // where the URLs are used.
        env.set("KR_API_URL", " http://127.0.0.1:9/api// ").set("KR_WEB_URL", "http://127.0.0.1:9/");
        EXPECT_EQ(CloudConfig::from_env(), (CloudConfig{" http://127.0.0.1:9/api// ", "http://127.0.0.1:9/"}));
    }
    {
        ScopedEnv env;
        env.set("KR_API_URL", "").set("KR_WEB_URL", "http://\xff");  // empty is kept, invalid UTF-8 is not
        const CloudConfig config = CloudConfig::from_env();
        EXPECT_EQ(config.api_url, "");
        EXPECT_EQ(config.web_url, recorder_cloud::DEFAULT_WEB_URL);
    }
}

// Every trailing slash goes, not just one, and a text made only of slashes ends up empty.
TEST(CloudConfigFromEnv, TrailingSlashesAreDroppedWhereUsed) {
    EXPECT_EQ(recorder_cloud::trim_trailing_slashes("http://h/api///"), "http://h/api");
    EXPECT_EQ(recorder_cloud::trim_trailing_slashes("http://h"), "http://h");
    EXPECT_EQ(recorder_cloud::trim_trailing_slashes("///"), "");
}

}  // namespace
