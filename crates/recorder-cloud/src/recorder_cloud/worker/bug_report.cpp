// Bug reports, each sent on its own "cloud-bug-report" thread with a message chosen for the user.

#include <fmt/format.h>

#include "recorder_cloud/worker/cloud_worker.hpp"
#include "recorder_cloud/worker/helpers.hpp"
#include "recorder_core/log.hpp"

namespace recorder_cloud::worker {

namespace log = recorder_core::log;

namespace {

constexpr std::string_view SIGN_IN_FIRST = "Connectez-vous à Korvala pour envoyer un signalement.";

}  // namespace

// Turns a failed bug report into a message for the user. Network, not-logged-in, the service's
// bug-reports-unavailable key and 429 each get their own text; any other error gets the general
// retry message.
std::string bug_report_failure_message(const CloudError& error) {
    if (error.is<CloudError::Network>()) return "Korvala est injoignable : réessayez dans un instant.";
    if (error.is<CloudError::NotLoggedIn>()) return std::string(SIGN_IN_FIRST);
    if (const auto* rejected = error.get_if<CloudError::Rejected>()) {
        // Tested before the status code, so this key wins whatever status it came with.
        if (rejected->message == "errors.bugReportsUnavailable") {
            return fmt::format("Les signalements ne sont pas encore activés. Écrivez-nous à {}.", SUPPORT_EMAIL);
        }
        if (rejected->status == 429) return "Trop de signalements d'affilée : réessayez dans quelques minutes.";
    }
    return "Le signalement n'a pas pu être envoyé. Réessayez dans un instant.";
}

// Without a token it fails at once, and no thread is started.
void Worker::report_bug(api::BugReport report) {
    if (!api_.has_token()) {
        emit(CloudEvent::BugReportFailed{std::string(SIGN_IN_FIRST)});
        return;
    }
    auto started = helpers_.start(
        options_.refuse_thread, "cloud-bug-report",
        [events = events_, repaint = repaint_, api_base = config_.api_url, token = api_.token(),
         report = std::move(report)](const http::CancelFlag& cancel) mutable {
            // The helper builds its own Api from copies of the base URL and token, so the worker's
            // api_ is never used off its thread; watching the cancel flag lets shutdown cut the
            // request short.
            api::Api api(api_base, std::move(token));
            api.watch(cancel);
            auto sent = api.send_bug_report(report);
            if (sent) {
                send_event(events, repaint, CloudEvent::BugReportSent{*sent});
                return;
            }
            // The worker is going away: nobody waits for this answer any more.
            if (cancel.cancelled()) return;
            log::warn(TARGET, fmt::format("signalement de bug : {}", sent.error().display()));
            send_event(events, repaint, CloudEvent::BugReportFailed{bug_report_failure_message(sent.error())});
        });
    // A thread that could not start is reported like any other cloud error.
    if (!started) report_error(started.error());
}

}  // namespace recorder_cloud::worker
