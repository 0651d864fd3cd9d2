/*
 * Runs the cloud side of the recorder on a thread of its own. CloudHandle::spawn makes the command
 * and event channels and starts that thread, which loads the saved token, builds a Worker and runs
 * its loop until Shutdown arrives or every command sender is gone. Worker::run checks the token
 * once, then waits on commands and on results that helper threads post. It wakes after 2 s when
 * idle or 400 ms in a live session, and refreshes the session after each wake-up. Session, clock
 * offset, login URL and markers live in the Worker; the interface learns of changes only through
 * CloudEvents, each followed by a repaint.
 */
#include "recorder_cloud/worker.hpp"

#include <array>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "recorder_cloud/auth/browser.hpp"
#include "recorder_cloud/auth/pending_login.hpp"
#include "recorder_cloud/auth/token_store.hpp"
#include "recorder_cloud/worker/helpers.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/thread_name.hpp"

namespace recorder_cloud::worker {

namespace log = recorder_core::log;
using recorder_core::Err;
using namespace std::chrono_literals;

namespace {

// Without a session (or once it closed) the worker only wakes for commands and results.
constexpr auto IDLE_WAKE = 2s;
// In a session it refreshes at least this often.
constexpr auto SESSION_WAKE = 400ms;
// A session re-measures the clock when the last sync is older than this.
constexpr auto CLOCK_RESYNC = 60s;
// Probes of the service's clock before creating or joining a session, and at each re-sync, whose
// probes join the kept ones. Over a jittery network only the fastest way there and back narrow the
// offset: 32 find them closely; a re-sync stays short so the session refresh is not held up.
constexpr int CLOCK_PROBES = 32;
constexpr int CLOCK_RESYNC_PROBES = 8;

// Body of the cloud thread. It makes the results channel that helper threads (sign-in, uploads)
// answer on, loads the stored token, which may be absent, and blocks in Worker::run until the loop
// ends.
void run_cloud_thread(CloudConfig config, recorder_core::channel::Receiver<CloudCommand> commands,
                      recorder_core::channel::Sender<CloudEvent> events, Repaint repaint, WorkerOptions options) {
    recorder_core::set_current_thread_name("cloud");
    auto [results_tx, results_rx] = recorder_core::channel::unbounded<WorkerResult>();
    // Needed here and not only in the Worker constructor, because load_token already dereferences
    // the key store.
    if (!options.key_store) options.key_store = auth::secret_service_key_store();
    auto token = auth::load_token(config, *options.key_store);
    Worker worker(std::move(config), std::move(token), std::move(events), std::move(results_tx), std::move(repaint),
                  std::move(options));
    worker.run(commands, results_rx);
}

// Builds a session action path: id "ab12" with action "leave" gives
// "/capture-sessions/ab12/leave".
std::string session_path(std::string_view id, std::string_view action) {
    return fmt::format("/capture-sessions/{}/{}", id, action);
}

}  // namespace

// ---- CloudHandle ---------------------------------------------------------------------------

CloudHandle::CloudHandle(recorder_core::channel::Sender<CloudCommand> commands_tx,
                         recorder_core::channel::Receiver<CloudEvent> events_rx, CloudConfig cfg, std::thread thread)
    : commands(std::move(commands_tx)), events(std::move(events_rx)), config(std::move(cfg)),
      thread_(std::move(thread)) {}

// The thread gets its own copy of config, and the original is then moved into the handle. Both
// channels are unbounded, so send never blocks the caller.
CloudHandle CloudHandle::spawn(CloudConfig config, Repaint repaint, WorkerOptions options) {
    auto [commands_tx, commands_rx] = recorder_core::channel::unbounded<CloudCommand>();
    auto [events_tx, events_rx] = recorder_core::channel::unbounded<CloudEvent>();
    std::thread thread;
    try {
        thread = std::thread(run_cloud_thread, config, std::move(commands_rx), std::move(events_tx),
                             std::move(repaint), std::move(options));
    } catch (const std::system_error&) {
        // A thread that cannot start surfaces as runtime_error, and no handle is returned.
        throw std::runtime_error("impossible de lancer le thread cloud");
    }
    return CloudHandle(std::move(commands_tx), std::move(events_rx), std::move(config), std::move(thread));
}

// Stops this handle's worker first (Shutdown, then join) before taking over the other one.
// Clearing other.thread_ leaves the moved-from handle's destructor with no thread to join.
CloudHandle& CloudHandle::operator=(CloudHandle&& other) noexcept {
    if (this != &other) {
        shutdown();
        commands = std::move(other.commands);
        events = std::move(other.events);
        config = std::move(other.config);
        thread_ = std::move(other.thread_);
        other.thread_.reset();
    }
    return *this;
}

// A handle with no thread of its own. Its shutdown only sends Shutdown on the given channel.
CloudHandle CloudHandle::on_channels(recorder_core::channel::Sender<CloudCommand> commands,
                                     recorder_core::channel::Receiver<CloudEvent> events, CloudConfig config) {
    return CloudHandle(std::move(commands), std::move(events), std::move(config), std::thread());
}

CloudHandle::~CloudHandle() { shutdown(); }

void CloudHandle::send(CloudCommand command) { commands.send(std::move(command)); }

// Called by the destructor and by move assignment, so each call sends one more Shutdown. The join
// waits for the command in progress to finish, which can be a blocking service request.
void CloudHandle::shutdown() {
    commands.send(CloudCommand::Shutdown{});
    if (thread_ && thread_->joinable()) {
        try {
            thread_->join();
        } catch (const std::system_error& e) {
            // A thread that cannot be joined ends the process rather than leaving it running
            // unjoined.
            std::fprintf(stderr, "failed to join thread: %s\n", e.what());
            std::abort();
        }
    }
    thread_.reset();
}

// ---- Worker: start, loop, session ----------------------------------------------------------

Worker::Worker(CloudConfig config, std::optional<std::string> token,
               recorder_core::channel::Sender<CloudEvent> events,
               recorder_core::channel::Sender<WorkerResult> results, Repaint repaint, WorkerOptions options)
    : events_(std::move(events)),
      results_(std::move(results)),
      config_(std::move(config)),
      api_(config_.api_url, std::move(token)),
      repaint_(std::move(repaint)),
      options_(std::move(options)) {
    // Repeated here so a Worker built directly also has a key store: start, report_error and
    // logout all dereference it.
    if (!options_.key_store) options_.key_store = auth::secret_service_key_store();
}

// start() runs before the first command is read, so SignedIn or SignedOut is the first account
// event the interface sees.
void Worker::run(recorder_core::channel::Receiver<CloudCommand>& commands,
                 recorder_core::channel::Receiver<WorkerResult>& results) {
    start();
    for (;;) {
        // A closed session counts as idle, so it is not polled at the faster rate.
        const bool idle = !session_ || session_->status == api::SessionStatus::Closed;
        const auto deadline = std::chrono::steady_clock::now() +
                              (idle ? std::chrono::steady_clock::duration(IDLE_WAKE) : SESSION_WAKE);
        // Returns when either channel has a message, or at the deadline with neither selected.
        auto woken = recorder_core::channel::select(commands, results, deadline);
        if (woken.which == recorder_core::channel::Selected::First) {
            if (!woken.first.ok()) break;  // every sender is gone
            CloudCommand command = std::move(*woken.first.value);
            if (command.is<CloudCommand::Shutdown>()) break;
            handle_command(std::move(command));
        } else if (woken.which == recorder_core::channel::Selected::Second && woken.second.ok()) {
            handle_result(std::move(*woken.second.value));
        }
        // Runs after every wake-up, whether a command, a result or the timeout caused it, so each
        // command in a session is followed by a fresh session fetch.
        if (session_) refresh();
    }
}

// Logs whether a token exists. With one, it asks the service who the user is, and the answer
// decides which sign-in event goes out.
void Worker::start() {
    log::info(TARGET, "jeton Korvala",
              {{"account", auth::account_name(config_.api_url)}, {"token", api_.has_token()}});
    if (!api_.has_token()) {
        emit(CloudEvent::SignedOut{});
        return;
    }
    // A blocking call: commands queue up until it returns.
    auto me = api_.me();
    if (me) {
        log::info(TARGET, "connecté à Korvala", {{"user", me->username}});
        emit(CloudEvent::SignedIn{std::move(me).value()});
    } else if (me.error().is<CloudError::NotLoggedIn>()) {
        // A token the service no longer knows: forget it quietly, the user signs in again.
        auth::forget_token(config_, *options_.key_store);
        api_.set_token(std::nullopt);
        emit(CloudEvent::SignedOut{});
    } else {
        // Kept for the next start: the service may only be unreachable.
        emit(CloudEvent::Error{me.error().display()});
        emit(CloudEvent::SignedOut{});
    }
}

// The first sync of a run uses 32 probes; later ones use 8 once the last sync is over 60 s old,
// e.g. 61 s. A failed sync skips this round's markers and session fetch and reports the error.
void Worker::refresh() {
    if (!last_clock_sync_ || std::chrono::steady_clock::now() - *last_clock_sync_ > CLOCK_RESYNC) {
        if (auto synced = sync_clock(last_clock_sync_ ? CLOCK_RESYNC_PROBES : CLOCK_PROBES); !synced) {
            report_error(synced.error());
            return;
        }
    }
    flush_markers();
    if (!session_) return;
    const std::string id = session_->id;
    auto answer = api_.session(id);
    if (answer) {
        // The Closed snapshot is published first so the interface sees the final state; the
        // session is then dropped, and the loop goes idle.
        const bool closed = answer->status == api::SessionStatus::Closed;
        publish_session(std::move(answer).value());
        if (closed) {
            emit(CloudEvent::Error{"l'hôte a fermé la session"});
            publish_session(std::nullopt);
        }
        return;
    }
    // Any other failure goes through report_error, which also signs out on NotLoggedIn.
    if (const auto* rejected = answer.error().get_if<CloudError::Rejected>();
        rejected != nullptr && (rejected->status == 403 || rejected->status == 404)) {
        // Removed from the session, or the session is gone: it ends here without a message.
        publish_session(std::nullopt);
        return;
    }
    report_error(answer.error());
}

// Each probe brackets one server_time call between two local wall-clock readings. Any failed probe
// aborts the sync with that error and keeps the previous offset. best_sample is used only for the
// logged round trip; the offset comes from clock_filter_, which merges these samples with earlier
// ones.
recorder_core::Result<void, CloudError> Worker::sync_clock(int probes) {
    std::vector<clock::Sample> samples(static_cast<std::size_t>(probes));
    for (auto& sample : samples) {
        sample.before_ms = clock::epoch_ms_now();
        auto now = api_.server_time();
        if (!now) return Err(std::move(now).error());
        sample.after_ms = clock::epoch_ms_now();
        sample.server_ms = *now;
    }
    auto best = clock::best_sample(samples);
    const auto filtered = clock_filter_.add(samples);
    // The wall clock went backwards during every probe: try again at the next wake-up.
    if (!best || !filtered) return {};
    const auto synced = *filtered;
    log::info(TARGET, "horloge serveur", {{"offset_ms", synced.offset_ms}, {"rtt_ms", best->round_trip()}});
    clock_ = synced;
    // A steady clock measures the 60 s re-sync interval, so changes to the wall clock do not
    // shorten or lengthen it.
    last_clock_sync_ = std::chrono::steady_clock::now();
    emit(CloudEvent::ClockSynced{synced});
    return {};
}

void Worker::emit(CloudEvent event) { send_event(events_, repaint_, std::move(event)); }

// Every error reaches the interface as an Error event. A NotLoggedIn error first forgets the
// token, drops the session and emits SignedOut.
void Worker::report_error(const CloudError& error) {
    log::warn(TARGET, fmt::format("cloud : {}", error.display()));
    if (error.is<CloudError::NotLoggedIn>()) {
        auth::forget_token(config_, *options_.key_store);
        api_.set_token(std::nullopt);
        publish_session(std::nullopt);
        emit(CloudEvent::SignedOut{});
    }
    emit(CloudEvent::Error{error.display(), error});
}

// Leaving always clears the pending markers. Session{nullopt} goes out only when a session
// existed, so repeated leaves send one event.
void Worker::publish_session(std::optional<api::CaptureSession> snapshot) {
    if (!snapshot) {
        pending_markers_.clear();
        if (session_) {
            session_.reset();
            emit(CloudEvent::Session{std::nullopt});
        }
        return;
    }
    // The service's clock is part of the snapshot, so an unchanged answer is a repeated one.
    if (session_ && *session_ == *snapshot) return;
    session_ = *snapshot;
    emit(CloudEvent::Session{std::move(snapshot)});
}

void Worker::publish(recorder_core::Result<api::CaptureSession, CloudError> answer) {
    if (answer) {
        publish_session(std::move(answer).value());
    } else {
        report_error(answer.error());
    }
}

// Outside a session this yields the no-session error, which session commands report instead of
// calling the service.
recorder_core::Result<std::string, CloudError> Worker::session_id() const {
    if (!session_) return Err(no_session());
    return session_->id;
}

// Local wall time plus the measured offset. Before any sync the offset is 0: at 1 000 ms with
// offset 250 the result is 1 250 ms.
double Worker::server_ms(std::chrono::system_clock::time_point at) const {
    return clock::epoch_ms(at) + (clock_ ? clock_->offset_ms : 0.0);
}

// ---- Commands ------------------------------------------------------------------------------

void Worker::handle_command(CloudCommand command) {
    // Every branch runs on the cloud thread and blocks it for the length of its requests.
    std::visit(
        Overloaded{
            [&](CloudCommand::Login&) { login(); },
            [&](CloudCommand::Logout&) { logout(); },
            [&](CloudCommand::CreateSession&) {
                // Creating or joining first takes a full 32-probe measurement, so the session
                // starts with a fresh offset. If it fails, no session request is sent.
                if (auto synced = sync_clock(CLOCK_PROBES); !synced) {
                    report_error(synced.error());
                    return;
                }
                publish(api_.post("/capture-sessions", nlohmann::json::object()));
            },
            [&](CloudCommand::JoinSession& c) {
                if (auto synced = sync_clock(CLOCK_PROBES); !synced) {
                    report_error(synced.error());
                    return;
                }
                publish(api_.join_session(trimmed(c.invite_code)));
            },
            [&](CloudCommand::LeaveSession&) {
                // Without a session there is nothing to leave. A failed leave is only logged at
                // debug level, and the session is dropped locally in any case.
                if (!session_) return;
                if (auto left = api_.post_empty(session_path(session_->id, "leave")); !left) {
                    log::debug(TARGET, fmt::format("leave : {}", left.error().display()));
                }
                publish_session(std::nullopt);
            },
            [&](CloudCommand::SetReady& c) {
                auto id = session_id();
                if (!id) return report_error(id.error());
                publish(api_.set_ready(*id, c.ready));
            },
            [&](CloudCommand::SetGameHint& c) {
                auto id = session_id();
                if (!id) return report_error(id.error());
                publish(api_.set_game_hint(*id, c.hint));
            },
            [&](CloudCommand::SearchGames& c) {
                auto games = api_.search_games(trimmed(c.query));
                if (!games) return report_error(games.error());
                // The query goes back as given, untrimmed, alongside the results.
                emit(CloudEvent::GameResults{std::move(c.query), std::move(games).value()});
            },
            [&](CloudCommand::StartRecording&) { post_session_action("start"); },
            [&](CloudCommand::StopRecording&) { post_session_action("stop"); },
            [&](CloudCommand::Discard&) { post_session_action("discard"); },
            [&](CloudCommand::Report& c) {
                auto id = session_id();
                if (!id) return report_error(id.error());
                // The origin is sent in the service's time, converted with the current offset.
                publish(api_.report(*id, server_ms(c.origin), c.duration_seconds));
            },
            [&](CloudCommand::AddMarker& c) { add_marker(c.at); },
            [&](CloudCommand::Publish& c) {
                // Markers reach the take before it is published.
                flush_markers();
                auto id = session_id();
                if (!id) return report_error(id.error());
                publish(api_.publish(*id, trimmed(c.title), c.game));
            },
            [&](CloudCommand::Upload& c) { queue_upload(std::move(c.job)); },
            [&](CloudCommand::SendBugReport& c) { report_bug(std::move(c.report)); },
            [&](CloudCommand::Shutdown&) {},
        },
        command.value);
}

// Shared by start, stop and discard: an empty JSON body, and the returned snapshot is published.
void Worker::post_session_action(std::string_view action) {
    auto id = session_id();
    if (!id) return report_error(id.error());
    publish(api_.post(session_path(*id, action), nlohmann::json::object()));
}

// Result kinds other than these two are ignored.
void Worker::handle_result(WorkerResult result) {
    if (auto* login = std::get_if<WorkerResult::Login>(&result.value)) {
        finish_login(std::move(login->outcome));
    } else if (auto* finished = std::get_if<WorkerResult::UploadFinished>(&result.value)) {
        upload_finished(std::move(*finished));
    }
}

// ---- Sign-in and sign-out ------------------------------------------------------------------

void Worker::login() {
    // A Login while the first listener still waits reopens the same page instead of starting a
    // second listener.
    if (login_url_) {
        // The listener of the first sign-in still waits: show its page again.
        if (auto opened = auth::open_in_browser(*login_url_); !opened) report_error(opened.error());
        return;
    }
    auto pending = auth::PendingLogin::start(config_);
    if (!pending) return report_error(pending.error());
    if (auto opened = auth::open_in_browser(pending->url()); !opened) {
        // Dropping the pending sign-in closes its listener.
        return report_error(opened.error());
    }
    // Set only once the browser opened, so a failed open leaves the next Login free to start
    // afresh.
    login_url_ = pending->url();
    emit(CloudEvent::LoginStarted{});
    // finish blocks on the helper thread; its outcome comes back through the results channel and
    // is handled by finish_login on the cloud thread.
    auto started = start_helper_thread(
        options_, "cloud-login",
        [pending = std::move(pending).value(), config = config_, results = results_,
         timings = options_.login]() mutable {
            auto outcome = std::move(pending).finish(std::move(config), timings);
            results.send(WorkerResult::Login{std::move(outcome)});
        });
    if (!started) {
        // Nobody listens for the browser any more, so the next Login starts afresh.
        login_url_.reset();
        report_error(started.error());
    }
}

void Worker::finish_login(recorder_core::Result<api::TokenResponse, CloudError> outcome) {
    // Cleared whatever the outcome, so a later Login starts a new listener.
    login_url_.reset();
    if (!outcome) {
        emit(CloudEvent::Error{outcome.error().display()});
        emit(CloudEvent::SignedOut{});
        return;
    }
    auto response = std::move(outcome).value();
    // Signed in for this run even when the key store refuses the token.
    if (auto stored = auth::store_token(config_, response.token, *options_.key_store); !stored) {
        emit(CloudEvent::Error{stored.error().display()});
    }
    api_.set_token(std::move(response.token));
    emit(CloudEvent::SignedIn{std::move(response.user)});
}

void Worker::logout() {
    // Leaving and revoking are courtesies to the service: their results do not matter here.
    if (session_) (void)api_.post_empty(session_path(session_->id, "leave"));
    (void)api_.revoke_token();
    // The local token is dropped even when revoking failed.
    auth::forget_token(config_, *options_.key_store);
    api_.set_token(std::nullopt);
    publish_session(std::nullopt);
    emit(CloudEvent::SignedOut{});
}

}  // namespace recorder_cloud::worker
