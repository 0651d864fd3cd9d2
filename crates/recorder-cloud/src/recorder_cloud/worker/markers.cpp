// The marker queue: key presses become points on the service's time line, kept while the service
// is unreachable and posted oldest first.

#include <fmt/format.h>

#include "recorder_cloud/worker/cloud_worker.hpp"
#include "recorder_cloud/worker/helpers.hpp"
#include "recorder_core/log.hpp"

namespace recorder_cloud::worker {

namespace log = recorder_core::log;

namespace {

// Failures that may pass: the marker waits for the next flush.
bool is_temporary(const CloudError& error) {
    if (error.is<CloudError::Network>()) return true;
    const auto* rejected = error.get_if<CloudError::Rejected>();
    return rejected != nullptr && (rejected->status == 429 || rejected->status >= 500);
}

}  // namespace

void Worker::add_marker(std::chrono::system_clock::time_point at) {
    if (!session_) return report_error(no_session());
    // A long outage must not grow the queue without limit: later presses are dropped.
    if (pending_markers_.size() < MAX_PENDING_MARKERS) pending_markers_.push_back(server_ms(at));
    flush_markers();
}

void Worker::flush_markers() {
    if (!session_) {
        pending_markers_.clear();
        return;
    }
    while (!pending_markers_.empty() && session_) {
        const std::string id = session_->id;
        auto answer = api_.add_marker(id, pending_markers_.front());
        if (answer) {
            pending_markers_.pop_front();
            publish_session(std::move(answer).value());
            continue;
        }
        const CloudError& error = answer.error();
        if (is_temporary(error)) {
            log::debug(TARGET, fmt::format("marqueur en attente : {}", error.display()));
            return;
        }
        // Refused for good (a 401 included, which does not sign out here): drop it, go on.
        pending_markers_.pop_front();
        log::warn(TARGET, fmt::format("marqueur refusé : {}", error.display()));
        emit(CloudEvent::Error{fmt::format("Marqueur non enregistré : {}", error.display())});
    }
}

}  // namespace recorder_cloud::worker
