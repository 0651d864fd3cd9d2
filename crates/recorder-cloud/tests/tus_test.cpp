// The tus client against the stand-in service's real tus host: sizes around the piece size,
// resumption after cut connections, the back-off, the run of failures that ends an upload, and
// the host's refusals.

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

#include "recorder_cloud/tus.hpp"
#include "worker_support.hpp"

namespace {

using namespace worker_support;
using recorder_cloud::tus::PIECE_SIZE;

using Report = std::pair<std::uint64_t, std::uint64_t>;

// One user with a published take and its upload address.
struct TusFixture : ::testing::Test {
    Standin service;
    worker_support::TempDir dir;
    recorder_cloud::api::UploadUrl address;
    std::vector<Report> reports;
    std::vector<std::chrono::milliseconds> sleeps;
    recorder_cloud::tus::UploadOptions options;

    recorder_cloud::testing::StandinUser user;
    worker_support::PublishedTake take;

    void SetUp() override {
        user = service.create_user("ana");
        take = worker_support::publish_take(service, user.token);
        address = worker_support::upload_address(service, user.token, take);
        options.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    }

    recorder_core::Result<void, recorder_cloud::CloudError> upload(const std::filesystem::path& path) {
        return recorder_cloud::tus::upload(
            address, path, "Ana", [this](std::uint64_t sent, std::uint64_t total) { reports.emplace_back(sent, total); },
            options);
    }

    std::filesystem::path file_of(const std::vector<std::uint8_t>& bytes) {
        return worker_support::write_file(dir.path() / "take.mp4", bytes);
    }

    nlohmann::json completed() { return service.state().at("completedUploads"); }

    int patches() { return count_requests(service, "PATCH", "/tus/uploads/"); }
    int heads() { return count_requests(service, "HEAD", "/tus/uploads/"); }
};

TEST(TusLocation, ResolvesAgainstTheCreationEndpoint) {
    struct Case {
        const char* endpoint;
        const char* location;
        const char* expected;
    };
    const Case cases[] = {
        {"https://up.example/tus/files/", "https://other.example/x/1", "https://other.example/x/1"},
        {"https://up.example/tus/files/", "http://other.example/1", "http://other.example/1"},
        {"https://up.example:8443/tus/files/", "/tus/files/abc", "https://up.example:8443/tus/files/abc"},
        {"https://up.example", "/files/abc", "https://up.example/files/abc"},
        {"up.example/files", "/abc", "up.example/files/abc"},
        {"https://up.example/tus/files//", "abc", "https://up.example/tus/files/abc"},
        {"https://up.example/tus/files", "abc", "https://up.example/tus/files/abc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recorder_cloud::tus::resolve_location(c.endpoint, c.location), c.expected)
            << c.endpoint << " + " << c.location;
    }
}

// Sizes around the piece size: the number of PATCHes, the reports, and the bytes that arrive.
TEST_F(TusFixture, UploadsFilesAroundThePieceSizeByteForByte) {
    struct Case {
        std::size_t size;
        int patches;
    };
    const Case cases[] = {{0, 0}, {PIECE_SIZE, 1}, {PIECE_SIZE + 1, 2}};
    int patches_before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        reports.clear();
        const auto bytes = worker_support::test_bytes(c.size, static_cast<std::uint32_t>(c.size) + 7);
        ASSERT_TRUE(upload(file_of(bytes))) << "size " << c.size;

        EXPECT_EQ(patches() - patches_before, c.patches);
        patches_before = patches();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.front(), Report(0, c.size));
        EXPECT_EQ(reports.back(), Report(c.size, c.size));

        const auto done = completed().back();
        EXPECT_EQ(done.at("size"), c.size);
        EXPECT_EQ(done.at("sha256"), worker_support::sha256_hex(bytes));
        EXPECT_EQ(done.at("title"), "Ana");
        EXPECT_EQ(done.at("filetype"), "video/mp4");
    }
    EXPECT_EQ(completed().size(), 3u);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(TusFixture, AnEmptyFileIsReportedOnceAndNeverPatched) {
    ASSERT_TRUE(upload(file_of({})));
    EXPECT_EQ(reports, (std::vector<Report>{{0, 0}}));
    EXPECT_EQ(patches(), 0);
}

// The host keeps 3 MiB of the first piece and drops the connection: one back-off, one HEAD, and
// the upload goes on from what the host holds.
TEST_F(TusFixture, ResumesFromTheHostsOffsetAfterACutPiece) {
    constexpr std::size_t kept = 3 * 1024 * 1024;
    service.add_fault({{"pathPrefix", "/tus/uploads/"}, {"method", "PATCH"}, {"cutAfterBytes", kept}});
    const auto bytes = worker_support::test_bytes(2 * PIECE_SIZE + 4096);
    options.progress_interval = 0ms;

    ASSERT_TRUE(upload(file_of(bytes)));
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{1s}));
    EXPECT_EQ(heads(), 1);
    EXPECT_EQ(patches(), 3);  // the cut one, then 8 MiB from 3 MiB, then the rest
    const std::vector<Report> expected = {
        {0, bytes.size()}, {kept, bytes.size()}, {kept + PIECE_SIZE, bytes.size()}, {bytes.size(), bytes.size()}};
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(completed().at(0).at("sha256"), worker_support::sha256_hex(bytes));
}

TEST_F(TusFixture, SixCutRoundsInARowBackOffThenFail) {
    service.add_fault({{"pathPrefix", "/tus/uploads/"}, {"method", "PATCH"}, {"cut", true}, {"count", 6}});
    auto result = upload(file_of(worker_support::test_bytes(1000)));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "upload : trop d'échecs consécutifs");
    // 1, 2, 4, 8 and 16 s, then 16 s again before the sixth round is counted.
    const std::vector<std::chrono::milliseconds> expected = {1s, 2s, 4s, 8s, 16s, 16s};
    EXPECT_EQ(sleeps, expected);
    EXPECT_EQ(patches(), 6);
    EXPECT_EQ(heads(), 6);
    EXPECT_TRUE(completed().empty());
}

TEST_F(TusFixture, FiveCutRoundsAreSurvived) {
    service.add_fault({{"pathPrefix", "/tus/uploads/"}, {"method", "PATCH"}, {"cut", true}, {"count", 5}});
    const auto bytes = worker_support::test_bytes(1000);
    ASSERT_TRUE(upload(file_of(bytes)));
    EXPECT_EQ(sleeps.size(), 5u);
    EXPECT_EQ(completed().at(0).at("sha256"), worker_support::sha256_hex(bytes));
}

// Answers that do not move the offset count as failures without any back-off.
TEST_F(TusFixture, SixAnswersThatDoNotAdvanceEndTheUpload) {
    service.add_fault({{"pathPrefix", "/tus/uploads/"},
                       {"method", "PATCH"},
                       {"status", 204},
                       {"headers", {{"Upload-Offset", "0"}}},
                       {"count", 6}});
    auto result = upload(file_of(worker_support::test_bytes(1000)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "upload : trop d'échecs consécutifs");
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(heads(), 0);
    EXPECT_EQ(patches(), 6);
}

// A 204 without offset moves on by the piece; the host then refuses the next piece, and the
// offset it reports takes the upload back to the start.
TEST_F(TusFixture, FollowsTheOffsetTheHostReportsEvenBackwards) {
    service.add_fault({{"pathPrefix", "/tus/uploads/"}, {"method", "PATCH"}, {"status", 204}});
    options.progress_interval = 0ms;
    const auto bytes = worker_support::test_bytes(PIECE_SIZE + 10);
    const std::uint64_t total = bytes.size();

    ASSERT_TRUE(upload(file_of(bytes)));
    const std::vector<Report> expected = {{0, total}, {PIECE_SIZE, total}, {0, total}, {PIECE_SIZE, total},
                                          {total, total}};
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(heads(), 1);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(completed().at(0).at("sha256"), worker_support::sha256_hex(bytes));
}

TEST_F(TusFixture, ReportsProgressAtMostOncePerIntervalPlusTheFirstAndTheLast) {
    options.progress_interval = 1h;
    const auto bytes = worker_support::test_bytes(3 * PIECE_SIZE);
    ASSERT_TRUE(upload(file_of(bytes)));
    EXPECT_EQ(reports, (std::vector<Report>{{0, bytes.size()}, {bytes.size(), bytes.size()}}));
}

TEST_F(TusFixture, CreationFailuresEndTheUploadWithTheirText) {
    struct Case {
        nlohmann::json fault;
        std::string expected_prefix;
    };
    const std::vector<Case> cases = {
        {{{"status", 200}, {"headers", {{"Location", "/tus/uploads/abc"}}}}, "upload : création refusée (200 OK)"},
        {{{"status", 201}}, "upload : pas d'en-tête Location"},
        {{{"status", 403}}, "upload : création refusée (403 Forbidden)"},
        {{{"status", 409}}, "upload : création refusée (409 Conflict)"},
    };
    const auto path = file_of(worker_support::test_bytes(100));
    for (const auto& c : cases) {
        auto fault = c.fault;
        fault["path"] = "/tus/uploads";
        fault["method"] = "POST";
        service.add_fault(fault);
        auto result = upload(path);
        ASSERT_FALSE(result) << c.expected_prefix;
        EXPECT_TRUE(result.error().display().starts_with(c.expected_prefix)) << result.error().display();
    }
    EXPECT_EQ(patches(), 0);
}

// A dropped connection or a "try again later" from the host (5xx, 429) waits the back-off before
// the next round, and the upload goes on once the host is back.
TEST_F(TusFixture, TransientAnswersBackOffAndTheUploadGoesOn) {
    struct Case {
        std::string name;
        nlohmann::json fault;
        std::vector<std::chrono::milliseconds> sleeps;
    };
    const std::vector<Case> cases = {
        // PATCH and HEAD both answered 503, six answers in a row: three rounds.
        {"six 503 answers", {{"pathPrefix", "/tus/uploads/"}, {"status", 503}, {"count", 6}}, {1s, 2s, 4s}},
        {"five 429 pieces",
         {{"pathPrefix", "/tus/uploads/"}, {"method", "PATCH"}, {"status", 429}, {"count", 5}},
         {1s, 2s, 4s, 8s, 16s}},
        {"a 502 and a cut",
         {{"pathPrefix", "/tus/uploads/"}, {"method", "PATCH"}, {"status", 502}, {"count", 1}},
         {1s, 2s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sleeps.clear();
        service.add_fault(c.fault);
        if (c.name == "a 502 and a cut") {
            service.add_fault({{"pathPrefix", "/tus/uploads/"}, {"method", "PATCH"}, {"cut", true}});
        }
        const auto bytes = worker_support::test_bytes(PIECE_SIZE + 100, static_cast<std::uint32_t>(sleeps.size() + 3));
        ASSERT_TRUE(upload(file_of(bytes)));
        EXPECT_EQ(sleeps, c.sleeps);
        EXPECT_EQ(completed().back().at("sha256"), worker_support::sha256_hex(bytes));
    }
}

// The limit stays: six rounds in a row that do not advance end the upload, after the back-off
// for transient answers and at once for other refusals.
TEST_F(TusFixture, SixRoundsRefusedInARowEndTheUpload) {
    struct Case {
        int status;
        std::vector<std::chrono::milliseconds> sleeps;
    };
    const Case cases[] = {{503, {1s, 2s, 4s, 8s, 16s, 16s}}, {409, {}}};
    const auto path = file_of(worker_support::test_bytes(1000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        sleeps.clear();
        service.add_fault(
            {{"pathPrefix", "/tus/uploads/"}, {"method", "PATCH"}, {"status", c.status}, {"count", 6}});
        auto result = upload(path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "upload : trop d'échecs consécutifs");
        EXPECT_EQ(sleeps, c.sleeps);
    }
    EXPECT_TRUE(completed().empty());
}

// A creation that finds no answer or a host that asks to come back later is tried again after
// the back-off; six in a row end the upload with the last one's error.
TEST_F(TusFixture, ACreationCutOrUnavailableForAMomentIsTriedAgain) {
    service.add_fault({{"path", "/tus/uploads"}, {"method", "POST"}, {"cut", true}});
    service.add_fault({{"path", "/tus/uploads"}, {"method", "POST"}, {"status", 503}});
    const auto bytes = worker_support::test_bytes(5000);
    ASSERT_TRUE(upload(file_of(bytes)));
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{1s, 2s}));
    EXPECT_EQ(count_requests(service, "POST", "/tus/uploads"), 3);
    ASSERT_EQ(completed().size(), 1u);
    EXPECT_EQ(completed().at(0).at("sha256"), worker_support::sha256_hex(bytes));

    sleeps.clear();
    service.add_fault({{"path", "/tus/uploads"}, {"method", "POST"}, {"cut", true}, {"count", 6}});
    auto result = upload(file_of(bytes));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<recorder_cloud::CloudError::Network>()) << result.error().display();
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s}));
}

// The upload address expires during the upload (the host's clock passes its expiry after the
// first piece): it is asked for again once, and the same upload goes on from the host's offset.
TEST_F(TusFixture, AnAddressThatExpiresIsRenewedAndTheUploadGoesOn) {
    int renewals = 0;
    options.renew_address = [&]() {
        ++renewals;
        return recorder_cloud::api::Api(service.api(), user.token).upload_url(take.review_id, take.pov_id);
    };
    options.progress_interval = 0ms;
    bool expired = false;
    const auto bytes = worker_support::test_bytes(3 * PIECE_SIZE + 10);
    auto result = recorder_cloud::tus::upload(
        address, file_of(bytes), "Ana",
        [&](std::uint64_t sent, std::uint64_t) {
            if (sent >= PIECE_SIZE && !expired) {
                expired = true;
                service.set_settings({{"clockOffsetMs", 2 * 3600 * 1000}});
            }
        },
        options);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(renewals, 1);
    EXPECT_EQ(count_requests(service, "POST", "/tus/uploads"), 1);  // the same upload, not a new one
    ASSERT_EQ(completed().size(), 1u);
    EXPECT_EQ(completed().at(0).at("sha256"), worker_support::sha256_hex(bytes));
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(TusFixture, AnAddressExpiredBeforeTheCreationIsRenewedOnce) {
    service.set_settings({{"uploadUrlTtlSeconds", -60}});
    const auto expired = worker_support::upload_address(service, user.token, take);
    int renewals = 0;
    // The service hands out expired addresses again: the renewed one is refused like any other.
    options.renew_address = [&]() {
        ++renewals;
        return recorder_cloud::api::Api(service.api(), user.token).upload_url(take.review_id, take.pov_id);
    };
    address = expired;
    auto refused = upload(file_of(worker_support::test_bytes(100)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "upload : création refusée (403 Forbidden)");
    EXPECT_EQ(renewals, 1);

    service.set_settings({{"uploadUrlTtlSeconds", 3600}});
    renewals = 0;
    const auto bytes = worker_support::test_bytes(100);
    ASSERT_TRUE(upload(file_of(bytes)));
    EXPECT_EQ(renewals, 1);
    EXPECT_EQ(completed().at(0).at("sha256"), worker_support::sha256_hex(bytes));
}

// Only http and https: an upload address of another scheme is never written to.
TEST_F(TusFixture, OnlyHttpAndHttpsAreSpoken) {
    address.upload_url = "file://" + (dir.path() / "written").string();
    recorder_cloud::http::Agent agent{std::chrono::seconds(120)};
    auto created = recorder_cloud::tus::create(agent, address, 10, "Ana");
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().is<recorder_cloud::CloudError::Network>()) << created.error().display();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "written"));
}

TEST_F(TusFixture, AMissingFileFailsBeforeAnyRequest) {
    auto result = upload(dir.path() / "nowhere.mp4");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "fichier : No such file or directory");
    EXPECT_EQ(count_requests(service, "POST", "/tus/"), 0);
}

TEST_F(TusFixture, ReadsTheOffsetWhateverTheStatus) {
    recorder_cloud::http::Agent agent{std::chrono::seconds(120)};
    auto location = recorder_cloud::tus::create(agent, address, 10, "Ana");
    ASSERT_TRUE(location) << location.error().display();
    const std::string path = location->substr(location->find("/tus/"));

    EXPECT_EQ(*recorder_cloud::tus::current_offset(agent, address, *location), 0u);

    service.add_fault({{"path", path}, {"method", "HEAD"}, {"status", 404}, {"headers", {{"Upload-Offset", "+42"}}}});
    auto taken = recorder_cloud::tus::current_offset(agent, address, *location);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, 42u);

    for (const char* bad : {"-1", "4x", "18446744073709551616", ""}) {
        service.add_fault({{"path", path}, {"method", "HEAD"}, {"status", 200}, {"headers", {{"Upload-Offset", bad}}}});
        auto unread = recorder_cloud::tus::current_offset(agent, address, *location);
        ASSERT_FALSE(unread) << bad;
        EXPECT_EQ(unread.error().display(), "upload : offset illisible (200 OK)") << bad;
    }
}

}  // namespace
