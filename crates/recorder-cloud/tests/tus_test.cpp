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

using namespace std::chrono_literals;
using recorder_cloud::tus::PIECE_SIZE;
using recorder_cloud::testing::Standin;
using worker_support::count_requests;

using Report = std::pair<std::uint64_t, std::uint64_t>;

// One user with a published take and its upload address.
struct TusFixture : ::testing::Test {
    Standin service;
    worker_support::TempDir dir;
    recorder_cloud::api::UploadUrl address;
    std::vector<Report> reports;
    std::vector<std::chrono::milliseconds> sleeps;
    recorder_cloud::tus::UploadOptions options;

    void SetUp() override {
        auto user = service.create_user("ana");
        auto take = worker_support::publish_take(service, user.token);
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
        {{{"cut", true}}, "Korvala injoignable : "},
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

TEST_F(TusFixture, AMissingFileFailsBeforeAnyRequest) {
    auto result = upload(dir.path() / "nowhere.mp4");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "fichier : No such file or directory");
    EXPECT_EQ(count_requests(service, "POST", "/tus/"), 0);
}

TEST_F(TusFixture, ReadsTheOffsetWhateverTheStatus) {
    recorder_cloud::tus::UploadAgent agent;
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
