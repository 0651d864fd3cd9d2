#include <gtest/gtest.h>

#include "crash_report_support.hpp"
#include "lumenta/crash_report/client.hpp"
#include "lumenta/crash_report/dsn.hpp"
#include "recorder_core/testing/scoped_env.hpp"

namespace {

using lumenta::crash_report::Dsn;
using recorder_core::testing::ScopedEnv;
using namespace crash_report_test;

TEST(CrashReportDsn, ValidForms) {
    const struct {
        const char* text;
        const char* url;
        const char* key;
        std::optional<std::string> secret;
    } cases[] = {
        {"https://abc@o1.reports.example/42", "https://o1.reports.example/api/42/envelope/", "abc", std::nullopt},
        {"http://abc@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/", "abc", std::nullopt},
        {"HTTPS://abc:s3cr3t@host/prefix/sub/12", "https://host/prefix/sub/api/12/envelope/", "abc", "s3cr3t"},
        {"http://abc:@[::1]:8080/3", "http://[::1]:8080/api/3/envelope/", "abc", std::nullopt},
        {"https://abc@host/42?timeout=3#x", "https://host/api/42/envelope/", "abc", std::nullopt},
    };
    for (const auto& c : cases) {
        auto dsn = Dsn::parse(c.text);
        ASSERT_TRUE(dsn.ok()) << c.text << ": " << dsn.error().display();
        EXPECT_EQ(dsn->envelope_url(), c.url) << c.text;
        EXPECT_EQ(dsn->public_key, c.key) << c.text;
        EXPECT_EQ(dsn->secret_key, c.secret) << c.text;
        EXPECT_EQ(dsn->text, c.text);
    }
    auto dsn = Dsn::parse("https://abc:def@host/42");
    ASSERT_TRUE(dsn.ok());
    EXPECT_EQ(dsn->auth_header("lumenta.crash-report/0.4.1"),
              "Sentry sentry_version=7, sentry_client=lumenta.crash-report/0.4.1, sentry_key=abc, sentry_secret=def");
}

TEST(CrashReportDsn, InvalidFormsNameTheProblem) {
    const struct {
        const char* text;
        const char* problem;
    } cases[] = {
        {"abc@host/42", "schéma"},
        {"ftp://abc@host/42", "schéma"},
        {"https://host/42", "clé publique"},
        {"https://@host/42", "clé publique"},
        {"https://:secret@host/42", "clé publique"},
        {"https://abc@/42", "hôte absent"},
        {"https://abc@:9000/42", "hôte absent"},
        {"https://abc@ho$t/42", "hôte de la DSN invalide"},
        {"https://abc@[zz]/42", "hôte de la DSN invalide"},
        {"https://abc@host:0/42", "port"},
        {"https://abc@host:65536/42", "port"},
        {"https://abc@host:80a/42", "port"},
        {"https://abc@host:/42", "port"},
        {"https://abc@host", "projet"},
        {"https://abc@host/", "projet"},
        {"https://abc@host/42/", "projet"},
        {" https://abc@host/42", "espace"},
        {"https://abc@host/42\n", "espace"},
    };
    for (const auto& c : cases) {
        auto dsn = Dsn::parse(c.text);
        ASSERT_FALSE(dsn.ok()) << c.text;
        EXPECT_NE(dsn.error().display().find(c.problem), std::string::npos) << c.text << ": " << dsn.error().display();
    }
}

TEST(CrashReportDsn, StartUpFromTheEnvironment) {
    TempDir dir;
    ScopedEnv env;
    env.set("XDG_CACHE_HOME", (dir.path() / "cache").string());
    const struct {
        std::optional<std::string> value;
        bool on;
        bool invalid;
    } cases[] = {
        {std::nullopt, false, false},
        {"", false, false},
        {" \t ", false, false},
        {"\xff\xfe", false, false},  // not UTF-8: counts as unset
        {"pas une dsn", false, true},
        {"https://abc@host/42 ", false, true},  // parsed as given, not trimmed
        {"http://abc@127.0.0.1:9/42", true, false},
    };
    for (const auto& c : cases) {
        if (c.value) {
            env.set("KR_SENTRY_DSN", *c.value);
        } else {
            env.unset("KR_SENTRY_DSN");
        }
        auto start = lumenta::crash_report::init_from_env("0.4.1", fs::path("/home/camille"));
        EXPECT_EQ(start.guard.has_value(), c.on) << c.value.value_or("<unset>");
        EXPECT_EQ(start.invalid_dsn.has_value(), c.invalid) << c.value.value_or("<unset>");
        if (start.guard) start.guard->close();
    }
}

// Reports are not worth a lost recording: an invalid DSN leaves them off, says so once logging
// is up, and start-up goes on to the command line.
TEST(CrashReportDsn, LumentaStartsWithReportsOffOnAnInvalidDsn) {
    TempDir dir;
    const struct {
        const char* value;
        bool warned;
    } cases[] = {{"   ", false}, {"ftp://abc@host/42", true}, {"https://abc@host", true}};
    for (const auto& c : cases) {
        std::string err;
        const auto env = environment_with({{"KR_SENTRY_DSN", c.value},
                                           {"NO_COLOR", "1"},
                                           {"XDG_CACHE_HOME", (dir.path() / "cache").string()}});
        const auto result = run(LUMENTA_EXE, {"--record"}, env, &err);
        ASSERT_TRUE(result.exited()) << c.value;
        EXPECT_EQ(result.exit_code(), 1) << c.value;
        EXPECT_NE(err.find("Error: usage : lumenta --record <secondes>"), std::string::npos) << err;
        const bool warned = err.find("WARN lumenta: rapports de plantage désactivés : KR_SENTRY_DSN invalide") !=
                            std::string::npos;
        EXPECT_EQ(warned, c.warned) << c.value << "\n" << err;
        EXPECT_FALSE(fs::exists(dir.path() / "cache" / "Korvala Companion" / "crash-reports")) << c.value;
    }
}

}  // namespace
