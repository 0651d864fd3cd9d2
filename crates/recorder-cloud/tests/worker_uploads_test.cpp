// The worker's upload queue against the stand-in service and its tus host: a recorded take from
// publish to "uploaded" through cut connections, duplicates, order, and every way an upload fails.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "worker_support.hpp"

namespace {

using namespace worker_support;
using recorder_cloud::api::CaptureSession;
using recorder_cloud::api::TakeUploadStatus;
using recorder_cloud::worker::UploadJob;

std::optional<TakeUploadStatus> my_slot_status(const CaptureSession& s, const std::string& pov_id) {
    for (const auto& take : s.takes) {
        for (const auto& slot : take.uploads) {
            if (slot.pov_id == pov_id) return slot.status;
        }
    }
    return std::nullopt;
}

std::vector<std::uint8_t> read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The upload events for one slot, progress left out: "Started", "Done", "Failed: …".
std::vector<std::string> upload_kinds(const RunningWorker& w) {
    std::vector<std::string> out;
    for (const auto& e : w.seen) {
        if (const auto* s = e.get_if<CloudEvent::UploadStarted>()) out.push_back("Started " + s->pov_id);
        if (const auto* d = e.get_if<CloudEvent::UploadDone>()) out.push_back("Done " + d->pov_id);
        if (const auto* f = e.get_if<CloudEvent::UploadFailed>()) out.push_back("Failed " + f->pov_id + ": " + f->message);
    }
    return out;
}

// A signed-in host whose worker publishes takes; back-off sleeps are recorded, never slept.
struct UploadFixture : ::testing::Test {
    Standin service;
    worker_support::TempDir dir;
    std::shared_ptr<std::vector<std::chrono::milliseconds>> sleeps =
        std::make_shared<std::vector<std::chrono::milliseconds>>();
    std::shared_ptr<std::atomic<bool>> refuse_upload_thread = std::make_shared<std::atomic<bool>>(false);
    HostingWorker host{service, options()};
    RunningWorker* worker = &host.worker;
    std::string session_id = host.session.id;

    recorder_cloud::worker::WorkerOptions options() {
        recorder_cloud::worker::WorkerOptions options;
        options.upload.sleep = [sleeps = sleeps](std::chrono::milliseconds d) { sleeps->push_back(d); };
        options.refuse_thread = [refuse = refuse_upload_thread](std::string_view name) {
            return name == "cloud-upload" && refuse->load();
        };
        return options;
    }

    // Records and publishes one more take; gives its job for `path`.
    UploadJob publish_take(const std::filesystem::path& path) {
        worker->send(CloudCommand::StartRecording{});
        worker->wait_for_session([](const auto& s) { return s.status == recorder_cloud::api::SessionStatus::Recording; });
        worker->send(CloudCommand::StopRecording{});
        worker->wait_for_session([](const auto& s) { return s.status == recorder_cloud::api::SessionStatus::Stopped; });
        const std::size_t takes = published_takes;
        worker->send(CloudCommand::Publish{"Scrim", std::nullopt});
        auto s = worker->wait_for_session([takes](const auto& s) { return s.takes.size() == takes + 1; });
        ++published_takes;
        const auto& take = s.takes.back();
        for (const auto& slot : take.uploads) {
            if (slot.is_me) return UploadJob{*take.review_id, *slot.pov_id, path, slot.username};
        }
        throw std::runtime_error("no slot of mine");
    }

    std::filesystem::path file(std::size_t size, std::uint32_t seed = 1) {
        return worker_support::write_file(dir.path() / fmt::format("take-{}-{}.mp4", size, seed),
                                          worker_support::test_bytes(size, seed));
    }

    // A real recording: a few seconds of H.264 in an MP4, a little over one piece.
    std::filesystem::path recorded_mp4() {
        const auto path = dir.path() / "session-1.mp4";
        const std::string command = fmt::format(
            "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -t 6 -c:v libx264 -preset ultrafast "
            "-qp 0 '{}'",
            path.string());
        if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed");
        return path;
    }

    nlohmann::json completed() { return service.state().at("completedUploads"); }

    std::size_t published_takes = 0;
};

TEST_F(UploadFixture, ARecordedTakeIsUploadedThroughCutConnections) {
    const auto mp4 = recorded_mp4();
    const auto bytes = read_all(mp4);
    ASSERT_GT(bytes.size(), recorder_cloud::tus::PIECE_SIZE);
    auto job = publish_take(mp4);

    // The host keeps 1 MiB of the first piece, then drops the second attempt outright.
    service.add_fault({{"pathPrefix", "/tus/uploads/"}, {"method", "PATCH"}, {"cutAfterBytes", 1 << 20}});
    service.add_fault({{"pathPrefix", "/tus/uploads/"}, {"method", "PATCH"}, {"cut", true}});
    worker->send(CloudCommand::Upload{job});

    EXPECT_EQ(worker->wait_for<CloudEvent::UploadStarted>().pov_id, job.pov_id);
    auto done = worker->wait_for<CloudEvent::UploadDone>();
    EXPECT_EQ(done.pov_id, job.pov_id);
    EXPECT_EQ(done.review_url, fmt::format("{}/reviews/{}", service.web(), job.review_id));
    worker->wait_for_session([&](const auto& s) { return my_slot_status(s, job.pov_id) == TakeUploadStatus::Uploaded; });

    std::vector<CloudEvent::UploadProgress> progress;
    for (const auto& e : worker->seen) {
        if (const auto* p = e.get_if<CloudEvent::UploadProgress>()) progress.push_back(*p);
    }
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), (CloudEvent::UploadProgress{job.pov_id, 0, bytes.size()}));
    EXPECT_EQ(progress.back(), (CloudEvent::UploadProgress{job.pov_id, bytes.size(), bytes.size()}));
    EXPECT_EQ(sleeps->size(), 2u);

    const auto uploads = completed();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].at("sha256"), worker_support::sha256_hex(bytes));
    EXPECT_EQ(uploads[0].at("title"), "ana");
    EXPECT_EQ(uploads[0].at("povId"), job.pov_id);
    EXPECT_TRUE(worker->errors().empty());
}

// One upload at a time, in order; a job equal to the running one or to a queued one is dropped.
TEST_F(UploadFixture, RunsJobsOneAfterAnotherAndDropsDuplicates) {
    auto first = publish_take(file(1000, 1));
    auto second = publish_take(file(2000, 2));
    auto second_again = second;
    second_again.path = second.path.parent_path().string() + "//" + second.path.filename().string();
    // Slow pieces keep the first upload running while the duplicates arrive.
    service.add_fault({{"pathPrefix", "/tus/uploads/"}, {"method", "PATCH"}, {"delayMs", 500}, {"count", 2}});

    worker->send(CloudCommand::Upload{first});
    worker->send(CloudCommand::Upload{first});
    worker->send(CloudCommand::Upload{second});
    worker->send(CloudCommand::Upload{second_again});
    worker->wait_for<CloudEvent::UploadDone>([&](const auto& d) { return d.pov_id == second.pov_id; });
    worker->drain_for(500ms);

    const std::vector<std::string> expected = {"Started " + first.pov_id, "Done " + first.pov_id,
                                               "Started " + second.pov_id, "Done " + second.pov_id};
    EXPECT_EQ(upload_kinds(*worker), expected);
    EXPECT_EQ(count_requests(service, "POST", "/tus/uploads"), 2);
    EXPECT_EQ(completed().size(), 2u);
}

TEST_F(UploadFixture, TheSameJobCanBeSentAgainOnceItFinished) {
    auto job = publish_take(file(100));
    worker->send(CloudCommand::Upload{job});
    worker->wait_for<CloudEvent::UploadDone>();
    worker->send(CloudCommand::Upload{job});
    worker->wait_for<CloudEvent::UploadDone>();
    EXPECT_EQ(count_requests(service, "POST", "/tus/uploads"), 2);
}

TEST_F(UploadFixture, AStartRefusedByTheServiceIsReportedTwiceAndTheJobDropped) {
    auto job = publish_take(file(100));
    job.pov_id = "pov_unknown";
    worker->send(CloudCommand::Upload{job});
    auto failed = worker->wait_for<CloudEvent::UploadFailed>();
    EXPECT_EQ(failed.pov_id, "pov_unknown");
    EXPECT_EQ(failed.message, "refusé par Korvala (404) : envoi introuvable");
    EXPECT_EQ(worker->wait_for<CloudEvent::Error>().message, failed.message);
    EXPECT_EQ(worker->count_seen<CloudEvent::UploadStarted>(), 0);
}

// An upload-url request that gets no usable answer is asked again after the back-off, and the
// upload goes on; the slot never stays "pending".
TEST_F(UploadFixture, AnUploadAddressThatDoesNotComeIsAskedAgain) {
    struct Case {
        std::string name;
        nlohmann::json fault;
    };
    const std::vector<Case> cases = {
        {"cut", {{"cut", true}, {"count", 2}}},
        {"503", {{"status", 503}, {"count", 2}}},
        {"malformed", {{"status", 200}, {"body", "{\"uploadUrl\": 5}"}, {"count", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sleeps->clear();
        auto job = publish_take(file(1000, static_cast<std::uint32_t>(published_takes + 1)));
        auto fault = c.fault;
        fault["path"] = fmt::format("/api/reviews/{}/povs/{}/upload-url", job.review_id, job.pov_id);
        service.add_fault(fault);
        const std::size_t from = worker->seen.size();
        worker->send(CloudCommand::Upload{job});
        worker->wait_for_session(
            [&](const auto& s) { return my_slot_status(s, job.pov_id) == TakeUploadStatus::Uploaded; });
        // Both failures were used up, with a back-off before each try of the upload thread (a GET
        // cut on a kept connection may be tried twice by the HTTP client itself).
        EXPECT_EQ(count_requests(service, "GET", fault["path"].get<std::string>()), 3);
        const std::vector<std::chrono::milliseconds> both{1s, 2s};
        const std::vector<std::chrono::milliseconds> one{1s};
        EXPECT_TRUE(*sleeps == both || (c.name == "cut" && *sleeps == one)) << sleeps->size();
        EXPECT_TRUE(worker->errors(from).empty());
    }
    EXPECT_EQ(completed().size(), cases.size());
}

TEST_F(UploadFixture, ARefusedUploadingStatusStopsTheStart) {
    auto job = publish_take(file(100));
    service.add_fault({{"path", fmt::format("/api/capture-sessions/{}/upload-status", session_id)},
                       {"status", 409}, {"body", {{"key", "errors.sessionClosed"}}}});
    worker->send(CloudCommand::Upload{job});
    auto failed = worker->wait_for<CloudEvent::UploadFailed>();
    EXPECT_EQ(failed.message, "refusé par Korvala (409) : la session est fermée");
    EXPECT_EQ(worker->wait_for<CloudEvent::Error>().message, failed.message);
    EXPECT_EQ(count_requests(service, "POST", "/tus/uploads"), 0);
}

// Failures on the upload thread: the slot is marked failed and the user reads the reason once.
TEST_F(UploadFixture, FailuresOnTheUploadThreadMarkTheSlotFailed) {
    struct Case {
        std::string name;
        nlohmann::json fault;
        bool missing_file;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"six cut rounds",
         {{"pathPrefix", "/tus/uploads/"}, {"method", "PATCH"}, {"cut", true}, {"count", 6}},
         false,
         "upload : trop d'échecs consécutifs"},
        {"refresh-video refused", {{"pathPrefix", "/api/reviews/"}, {"method", "POST"}, {"status", 500}}, false,
         "refusé par Korvala (500) : HTTP 500"},
        {"missing file", nullptr, true, "fichier : No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = publish_take(c.missing_file ? dir.path() / "gone.mp4" : file(100));
        if (!c.fault.is_null()) service.add_fault(c.fault);
        const std::size_t from = worker->seen.size();
        worker->send(CloudCommand::Upload{job});
        auto failed = worker->wait_for<CloudEvent::UploadFailed>();
        EXPECT_EQ(failed, (CloudEvent::UploadFailed{job.pov_id, c.message}));
        worker->wait_for_session([&](const auto& s) { return my_slot_status(s, job.pov_id) == TakeUploadStatus::Failed; });
        EXPECT_TRUE(worker->errors(from).empty());
    }
    EXPECT_EQ(*sleeps, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 16s}));
}

TEST_F(UploadFixture, AnUploadOutlivesItsSessionAndStillReportsDone) {
    auto job = publish_take(file(1000));
    service.add_fault({{"pathPrefix", "/tus/uploads/"}, {"method", "PATCH"}, {"delayMs", 800}});
    worker->send(CloudCommand::Upload{job});
    worker->wait_for<CloudEvent::UploadStarted>();
    worker->send(CloudCommand::LeaveSession{});
    worker->wait_for<CloudEvent::Session>([](const auto& e) { return !e.session; });
    EXPECT_EQ(worker->wait_for<CloudEvent::UploadDone>().pov_id, job.pov_id);
    worker->drain_for(300ms);
    // Only "uploading" was posted: without a session the final status is not sent.
    int status_posts = 0;
    for (const auto& r : service.requests()) {
        if (r.at("path").get<std::string>().ends_with("/upload-status")) ++status_posts;
    }
    EXPECT_EQ(status_posts, 1);
    EXPECT_EQ(completed().size(), 1u);
}

TEST_F(UploadFixture, WithoutASessionAnUploadDoesNotStart) {
    auto job = publish_take(file(100));
    worker->send(CloudCommand::LeaveSession{});
    worker->wait_for<CloudEvent::Session>([](const auto& e) { return !e.session; });
    worker->send(CloudCommand::Upload{job});
    auto failed = worker->wait_for<CloudEvent::UploadFailed>();
    EXPECT_EQ(failed.message, "refusé par Korvala (0) : aucune session");
    EXPECT_EQ(worker->wait_for<CloudEvent::Error>().message, failed.message);
}

// An upload thread that cannot start must not hold the queue for the rest of the run.
TEST_F(UploadFixture, AnUploadThreadThatCannotStartFreesTheQueue) {
    auto first = publish_take(file(100, 1));
    auto second = publish_take(file(200, 2));
    refuse_upload_thread->store(true);
    worker->send(CloudCommand::Upload{first});
    auto failed = worker->wait_for<CloudEvent::UploadFailed>();
    EXPECT_EQ(failed, (CloudEvent::UploadFailed{first.pov_id, "fichier : Resource temporarily unavailable"}));
    EXPECT_EQ(worker->wait_for<CloudEvent::Error>().message, failed.message);
    worker->wait_for_session([&](const auto& s) { return my_slot_status(s, first.pov_id) == TakeUploadStatus::Failed; });

    refuse_upload_thread->store(false);
    worker->send(CloudCommand::Upload{second});
    EXPECT_EQ(worker->wait_for<CloudEvent::UploadDone>().pov_id, second.pov_id);
    worker->send(CloudCommand::Upload{first});
    EXPECT_EQ(worker->wait_for<CloudEvent::UploadDone>().pov_id, first.pov_id);
}

}  // namespace

namespace {

// The service goes down mid-transfer and comes back with none of its state: the upload ends as
// failed (what the window and the headless modes show), never as sent.
TEST_F(UploadFixture, AServiceThatLosesItsStateMidUploadFailsTheUpload) {
    auto job = publish_take(file(3 * 1024 * 1024));
    // The piece is held long enough for the service to go down while it travels.
    service.add_fault({{"pathPrefix", "/tus/uploads/"}, {"method", "PATCH"}, {"delayMs", 60000}});
    worker->send(CloudCommand::Upload{job});
    worker->wait_for<CloudEvent::UploadStarted>();
    wait_until([&] { return !service.state().at("uploads").empty(); });
    service.restart();

    auto failed = worker->wait_for<CloudEvent::UploadFailed>({}, 120s);
    EXPECT_EQ(failed.pov_id, job.pov_id);
    EXPECT_EQ(worker->count_seen<CloudEvent::UploadDone>(), 0);
    EXPECT_TRUE(service.state().at("completedUploads").empty());
}

}  // namespace
