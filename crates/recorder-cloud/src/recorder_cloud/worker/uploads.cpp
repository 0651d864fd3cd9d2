// The upload queue: one "cloud-upload" thread at a time sends a published take's file with tus,
// then the worker records the outcome on the service and starts the next job.

#include <algorithm>

#include <fmt/format.h>

#include "recorder_cloud/tus.hpp"
#include "recorder_cloud/worker/cloud_worker.hpp"
#include "recorder_cloud/worker/helpers.hpp"
#include "recorder_core/log.hpp"

namespace recorder_cloud::worker {

namespace log = recorder_core::log;
using recorder_core::Err;

namespace {

std::string_view final_status(const recorder_core::Result<void, CloudError>& result) {
    return result ? "uploaded" : "failed";
}

// Body of the "cloud-upload" thread: the transfer, then refresh-video, whose outcome decides.
struct UploadThread {
    recorder_core::channel::Sender<CloudEvent> events;
    recorder_core::channel::Sender<WorkerResult> results;
    // None: the worker's request for it failed for a transient reason; asked again here.
    std::optional<api::UploadUrl> address;
    UploadJob job;
    std::string api_base;
    std::optional<std::string> token;
    Repaint repaint;
    tus::UploadOptions options;

    void operator()(const http::CancelFlag& cancel) {
        api::Api api(api_base, std::move(token));
        api.watch(cancel);
        options.cancel = cancel;
        const tus::AddressFn ask = [&api, this] { return api.upload_url(job.review_id, job.pov_id); };
        // A host that refuses an address that expired during the transfer gets a new one.
        options.renew_address = ask;
        recorder_core::Result<void, CloudError> result;
        if (!address) {
            if (auto fetched = tus::fetch_address(ask, options, 1)) {
                address = std::move(fetched).value();
            } else {
                result = recorder_core::Err(std::move(fetched).error());
            }
        }
        if (address) {
            result = tus::upload(
                *address, job.path, job.title,
                [this](std::uint64_t sent, std::uint64_t total) {
                    send_event(events, repaint, CloudEvent::UploadProgress{job.pov_id, sent, total});
                },
                options);
        }
        if (result) result = api.post_empty(fmt::format("/reviews/{}/povs/{}/refresh-video", job.review_id, job.pov_id));
        results.send(WorkerResult::UploadFinished{job.review_id, job.pov_id, std::move(result)});
        if (repaint) repaint();
    }
};

}  // namespace

void Worker::queue_upload(UploadJob job) {
    const bool known = (current_upload_ && *current_upload_ == job) ||
                       std::find(upload_queue_.begin(), upload_queue_.end(), job) != upload_queue_.end();
    if (!known) upload_queue_.push_back(std::move(job));
    if (auto started = next_upload(); !started) report_error(started.error());
}

recorder_core::Result<void, CloudError> Worker::next_upload() {
    if (current_upload_ || upload_queue_.empty()) return {};
    UploadJob job = std::move(upload_queue_.front());
    upload_queue_.pop_front();

    auto fail = [&](CloudError error) -> recorder_core::Result<void, CloudError> {
        emit(CloudEvent::UploadFailed{job.pov_id, error.display()});
        return Err(std::move(error));
    };
    // A take published before the host closed the session is still this player's to send.
    const std::optional<std::string> session_id = session_ ? std::optional(session_->id) : closed_session_id_;
    if (!session_id) return fail(no_session());
    std::optional<api::UploadUrl> address;
    if (auto asked = api_.upload_url(job.review_id, job.pov_id)) {
        address = std::move(asked).value();
    } else if (tus::is_transient(asked.error())) {
        // Asked again on the upload thread after the back-off, so the worker loop goes on.
        log::warn(TARGET, fmt::format("adresse d'upload : {}", asked.error().display()));
    } else {
        return fail(std::move(asked).error());
    }
    auto uploading = api_.set_upload_status(*session_id, job.pov_id, "uploading");
    if (!uploading) return fail(std::move(uploading).error());
    if (session_) publish_session(std::move(uploading).value());

    current_upload_ = job;
    emit(CloudEvent::UploadStarted{job.pov_id});
    auto started = helpers_.start(
        options_.refuse_thread, "cloud-upload",
        UploadThread{events_, results_, std::move(address), job, config_.api_url, api_.token(), repaint_,
                     options_.upload});
    if (!started) {
        // Nothing will ever finish this job: free the queue and tell the user and the service.
        current_upload_.reset();
        if (session_id) {
            if (auto marked = api_.set_upload_status(*session_id, job.pov_id, "failed"); marked) {
                if (session_) publish_session(std::move(marked).value());
            } else {
                log::warn(TARGET, fmt::format("statut d'upload : {}", marked.error().display()));
            }
        }
        return fail(std::move(started).error());
    }
    return {};
}

void Worker::upload_finished(WorkerResult::UploadFinished finished) {
    current_upload_.reset();
    const std::optional<std::string> session_id = session_ ? std::optional(session_->id) : closed_session_id_;
    if (session_id) {
        auto recorded = api_.set_upload_status(*session_id, finished.pov_id, final_status(finished.result));
        if (recorded) {
            if (session_) publish_session(std::move(recorded).value());
        } else {
            log::warn(TARGET, fmt::format("statut d'upload : {}", recorded.error().display()));
        }
    }
    if (finished.result) {
        emit(CloudEvent::UploadDone{
            finished.pov_id, fmt::format("{}/reviews/{}", trim_trailing_slashes(config_.web_url), finished.review_id)});
    } else {
        emit(CloudEvent::UploadFailed{finished.pov_id, finished.result.error().display()});
    }
    if (auto started = next_upload(); !started) report_error(started.error());
}

}  // namespace recorder_cloud::worker
