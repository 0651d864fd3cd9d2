#pragma once
// The cloud worker: one long-lived "cloud" thread owns everything that belongs to the signed-in
// user and the capture session (API client and token, session snapshot, server clock, sign-in in
// progress, upload and marker queues). Callers hold a CloudHandle, push CloudCommands and drain
// CloudEvents; service calls happen only on the worker and its short-lived helper threads
// ("cloud-login", "cloud-upload", "cloud-bug-report"), each with its own client, owned by the
// worker and cancelled and joined when it ends.
//
// Thread-safety: CloudHandle is used by one owner thread; the Worker lives on the "cloud" thread
// alone. The repaint callback is called from the worker and its helper threads.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "recorder_cloud/api/api.hpp"
#include "recorder_cloud/api/records.hpp"
#include "recorder_cloud/auth/key_store.hpp"
#include "recorder_cloud/auth/pending_login.hpp"
#include "recorder_cloud/clock.hpp"
#include "recorder_cloud/config.hpp"
#include "recorder_cloud/error.hpp"
#include "recorder_cloud/http/cancel.hpp"
#include "recorder_cloud/tus.hpp"
#include "recorder_cloud/worker/helper_threads.hpp"
#include "recorder_core/child_reaper.hpp"
#include "recorder_core/channel.hpp"
#include "recorder_core/owned_thread.hpp"
#include "recorder_core/result.hpp"
#include "recorder_core/source.hpp"
#include "recorder_core/variant_of.hpp"

namespace recorder_cloud::worker {

// Asks the window to repaint; callable from any thread.
using Repaint = std::function<void()>;

// Markers kept while the service cannot take them; later presses are dropped.
inline constexpr std::size_t MAX_PENDING_MARKERS = 200;

// Where the not-yet-activated bug-report message sends the user.
inline constexpr std::string_view SUPPORT_EMAIL = "support@korvala.io";

// One upload of the user's own video for a published take.
struct UploadJob {
    std::string review_id;
    std::string pov_id;
    std::filesystem::path path;
    std::string title;

    // Paths compare component by component, so "a//b.mp4" and "a/b.mp4" are the same job.
    friend bool operator==(const UploadJob& a, const UploadJob& b) {
        return a.review_id == b.review_id && a.pov_id == b.pov_id && a.title == b.title && a.path == b.path;
    }
};

struct CloudCommandCases {
    struct Login {};
    struct Logout {};
    struct CreateSession {};
    struct JoinSession {
        std::string invite_code;
    };
    struct LeaveSession {};
    struct SetReady {
        bool ready = false;
    };
    struct SetGameHint {
        std::optional<recorder_core::GameHint> hint;
    };
    struct SearchGames {
        std::string query;
    };
    struct StartRecording {};
    struct StopRecording {};
    // `origin`: wall-clock time at which this player's capture started.
    struct Report {
        std::chrono::system_clock::time_point origin;
        std::optional<double> duration_seconds;
    };
    // `at`: wall-clock time of the key press.
    struct AddMarker {
        std::chrono::system_clock::time_point at;
    };
    // Without a game choice the service keeps its detected game.
    struct Publish {
        std::string title;
        std::optional<api::GameChoice> game;
    };
    struct Discard {};
    struct Upload {
        UploadJob job;
    };
    struct SendBugReport {
        api::BugReport report;
    };
    struct Shutdown {};

    using Variant = std::variant<Login, Logout, CreateSession, JoinSession, LeaveSession, SetReady, SetGameHint,
                                 SearchGames, StartRecording, StopRecording, Report, AddMarker, Publish, Discard,
                                 Upload, SendBugReport, Shutdown>;
};

struct CloudCommand : recorder_core::VariantOf<CloudCommandCases> {
    using VariantOf::VariantOf;
};

struct CloudEventCases {
    // The browser was opened on the sign-in page.
    struct LoginStarted {
        friend bool operator==(const LoginStarted&, const LoginStarted&) = default;
    };
    struct SignedIn {
        api::UserInfo user;
        friend bool operator==(const SignedIn&, const SignedIn&) = default;
    };
    struct SignedOut {
        friend bool operator==(const SignedOut&, const SignedOut&) = default;
    };
    // The new snapshot, or none when the session ended.
    struct Session {
        std::optional<api::CaptureSession> session;
        friend bool operator==(const Session&, const Session&) = default;
    };
    struct ClockSynced {
        clock::ServerClock clock;
        friend bool operator==(const ClockSynced&, const ClockSynced&) = default;
    };
    struct UploadStarted {
        std::string pov_id;
        friend bool operator==(const UploadStarted&, const UploadStarted&) = default;
    };
    struct UploadProgress {
        std::string pov_id;
        std::uint64_t sent = 0;
        std::uint64_t total = 0;
        friend bool operator==(const UploadProgress&, const UploadProgress&) = default;
    };
    struct UploadDone {
        std::string pov_id;
        std::string review_url;
        friend bool operator==(const UploadDone&, const UploadDone&) = default;
    };
    struct GameResults {
        std::string query;
        std::vector<api::GameSummary> games;
        friend bool operator==(const GameResults&, const GameResults&) = default;
    };
    struct UploadFailed {
        std::string pov_id;
        std::string message;
        friend bool operator==(const UploadFailed&, const UploadFailed&) = default;
    };
    struct BugReportSent {
        std::uint64_t issue_number = 0;
        friend bool operator==(const BugReportSent&, const BugReportSent&) = default;
    };
    // The user's message.
    struct BugReportFailed {
        std::string message;
        friend bool operator==(const BugReportFailed&, const BugReportFailed&) = default;
    };
    // Any other failure or notice the user must see.
    struct Error {
        std::string message;
        // The failure behind it, when a request failed: tells a dropped connection or a malformed
        // reply from a refusal.
        std::optional<CloudError> cause = std::nullopt;
        // A session request (start, stop, publish, discard, ready, length report) that the service
        // refused: sending it again would change nothing.
        bool refused_request = false;
        friend bool operator==(const Error&, const Error&) = default;
    };
    // A stop for the session's take is on its way (true) until the service answered it, refused
    // it, or the take or the session ended otherwise (false).
    struct StopSending {
        bool sending = false;
        friend bool operator==(const StopSending&, const StopSending&) = default;
    };

    using Variant = std::variant<LoginStarted, SignedIn, SignedOut, Session, ClockSynced, UploadStarted,
                                 UploadProgress, UploadDone, GameResults, UploadFailed, BugReportSent,
                                 BugReportFailed, Error, StopSending>;
};

struct CloudEvent : recorder_core::VariantOf<CloudEventCases> {
    using VariantOf::VariantOf;
};

// What the sign-in and upload threads hand back to the worker.
struct WorkerResultCases {
    struct Login {
        recorder_core::Result<api::TokenResponse, CloudError> outcome;
    };
    struct UploadFinished {
        std::string review_id;
        std::string pov_id;
        recorder_core::Result<void, CloudError> result;
    };

    using Variant = std::variant<Login, UploadFinished>;
};

struct WorkerResult : recorder_core::VariantOf<WorkerResultCases> {
    using VariantOf::VariantOf;
};

// Knobs that tests turn; the defaults are the product's.
struct WorkerOptions {
    tus::UploadOptions upload;
    auth::FinishTimings login;
    // Where the login token is kept; none: the Secret Service.
    std::shared_ptr<auth::KeyStore> key_store;
    // Makes the start of the named helper thread fail, as a system out of threads would.
    std::function<bool(std::string_view thread_name)> refuse_thread;
};

// The message a failed bug report shows, chosen by the kind of failure.
std::string bug_report_failure_message(const CloudError& error);

class CloudHandle {
public:
    // Starts the "cloud" thread; the error's text, "impossible de lancer le thread cloud", stops
    // the start-up when the thread cannot be started.
    static recorder_core::Result<CloudHandle, recorder_core::ThreadStartError> spawn(CloudConfig config, Repaint repaint,
                                                                                    WorkerOptions options = {});
    // A handle on the caller's channels and no thread: the window's tests play the worker.
    static CloudHandle on_channels(recorder_core::channel::Sender<CloudCommand> commands,
                                   recorder_core::channel::Receiver<CloudEvent> events, CloudConfig config);

    CloudHandle(CloudHandle&& other) noexcept = default;
    CloudHandle& operator=(CloudHandle&& other) noexcept;
    CloudHandle(const CloudHandle&) = delete;
    CloudHandle& operator=(const CloudHandle&) = delete;
    // Cuts the request in progress short, sends Shutdown (handled before any command still
    // queued) and joins the thread, which cancels and joins its helper threads as it ends.
    ~CloudHandle();

    // A closed channel drops the command.
    void send(CloudCommand command);

    recorder_core::channel::Sender<CloudCommand> commands;
    // Drained by the window once per frame, or read by a headless runner.
    recorder_core::channel::Receiver<CloudEvent> events;
    CloudConfig config;

private:
    CloudHandle(recorder_core::channel::Sender<CloudCommand> commands,
                recorder_core::channel::Receiver<CloudEvent> events, CloudConfig config,
                recorder_core::OwnedThread thread, http::CancelFlag cancel);
    void shutdown();

    recorder_core::OwnedThread thread_;
    // Watched by the worker's requests: set when the handle goes.
    http::CancelFlag cancel_;
};

// The state of the "cloud" thread; never shared. Its end cancels and joins its helper threads.
class Worker {
public:
    Worker(CloudConfig config, std::optional<std::string> token,
           recorder_core::channel::Sender<CloudEvent> events,
           recorder_core::channel::Sender<WorkerResult> results, Repaint repaint, WorkerOptions options);

    // Once `flag` is set the worker stops: the request in progress ends, nothing more is reported.
    void watch(http::CancelFlag flag);

    // Start-up with the stored token, then the loop until Shutdown or every sender is gone.
    void run(recorder_core::channel::Receiver<CloudCommand>& commands,
             recorder_core::channel::Receiver<WorkerResult>& results);

    // `probes` probes of the service's clock; stores the offset the kept probes agree on and emits
    // ClockSynced.
    recorder_core::Result<void, CloudError> sync_clock(int probes);

private:
    using Instant = std::chrono::steady_clock::time_point;

    // A stop that has not reached the service yet, sent again after the back-off.
    struct PendingStop {
        std::string session_id;
        unsigned failures = 0;
        Instant due;
    };

    // A session request not answered (no answer, a cut, 429, 5xx), sent again after the back-off
    // unless the session already shows its effect (the answer was lost, not the request).
    struct PendingRequest {
        CloudCommand command;
        std::string session_id;
        std::optional<double> start_at_ms;  // the session's take when it was first sent
        unsigned failures = 0;
        Instant due;
    };

    void start();
    // The stored token checked again after a start that found the service unreachable.
    void retry_sign_in();
    // Takes every command waiting in the channel into `pending_commands_`, collapsing duplicates;
    // false when one of them is Shutdown.
    bool take_waiting(recorder_core::channel::Receiver<CloudCommand>& commands);
    bool enqueue(CloudCommand command);
    Instant next_wake() const;
    bool stopping() const { return cancel_.cancelled(); }
    void handle_command(CloudCommand command);
    void handle_result(WorkerResult result);
    // One refresh round; false when the service could not be reached.
    bool refresh();
    void refresh_round();
    // Start, publish, discard and length report: sent, and kept for another try while
    // the answer may still come.
    void send_request(PendingRequest request);
    // The first request whose back-off ran out: the session is read again first.
    void retry_request();
    void stop_recording();
    void send_stop();
    void end_stop();

    void emit(CloudEvent event);
    // `refused_request`: a session request the service refused (see CloudEvent::Error).
    void report_error(const CloudError& error, bool refused_request = false);
    // A failed round of a request that is tried again: reported as any error on its first round,
    // else one WARN line for the round.
    void report_retry(const CloudError& error, bool first, std::chrono::milliseconds next_try);
    // The service has not answered any request since the outage was reported.
    bool outage_reported() const;
    void publish_session(std::optional<api::CaptureSession> snapshot);
    void store_session(std::optional<api::CaptureSession> snapshot);
    void publish(recorder_core::Result<api::CaptureSession, CloudError> answer);
    // A session request for the stored session; one like it already waiting for another try is
    // dropped.
    void request(CloudCommand command);
    recorder_core::Result<api::CaptureSession, CloudError> perform(const CloudCommand& command, const std::string& id);
    // The stored session's id, or the "aucune session" refusal.
    recorder_core::Result<std::string, CloudError> session_id() const;
    double server_ms(std::chrono::system_clock::time_point at) const;

    void login();
    void logout();
    void finish_login(recorder_core::Result<api::TokenResponse, CloudError> outcome);

    // Uploads, markers and bug reports (worker/uploads.cpp, worker/markers.cpp, worker/bug_report.cpp).
    void queue_upload(UploadJob job);
    recorder_core::Result<void, CloudError> next_upload();
    void upload_finished(WorkerResult::UploadFinished finished);
    void add_marker(std::chrono::system_clock::time_point at);
    void flush_markers();
    void report_bug(api::BugReport report);

    std::optional<clock::ServerClock> clock_;
    clock::Filter clock_filter_;
    recorder_core::channel::Sender<CloudEvent> events_;
    recorder_core::channel::Sender<WorkerResult> results_;
    std::optional<api::CaptureSession> session_;
    CloudConfig config_;
    api::Api api_;
    std::deque<UploadJob> upload_queue_;
    std::deque<double> pending_markers_;
    std::optional<std::string> login_url_;
    std::optional<UploadJob> current_upload_;
    std::optional<std::chrono::steady_clock::time_point> last_clock_sync_;
    Repaint repaint_;
    WorkerOptions options_;

    http::CancelFlag cancel_;
    // Commands taken from the channel, not handled yet.
    std::deque<CloudCommand> pending_commands_;
    // The API's answer count when a transport failure was last reported: the outage lasts until it grows.
    std::optional<std::uint64_t> outage_answers_;
    // Refresh rounds that found the service unreachable, in a row, and when to try again.
    unsigned refresh_failures_ = 0;
    std::optional<Instant> refresh_due_;
    std::optional<PendingStop> pending_stop_;
    std::deque<PendingRequest> retrying_;
    // The session the host closed under this player: a take published in it is still uploaded.
    std::optional<std::string> closed_session_id_;
    // The start found the service unreachable: the token is checked again after the back-off.
    unsigned sign_in_failures_ = 0;
    std::optional<Instant> sign_in_due_;

    // Collects the sign-in page's openers that outlast their wait.
    recorder_core::ChildReaper openers_;
    // Last: cancelled and joined first, while everything they report to still exists.
    HelperThreads helpers_;
};

}  // namespace recorder_cloud::worker
