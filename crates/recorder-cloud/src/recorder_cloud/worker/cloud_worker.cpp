#include "recorder_cloud/worker/cloud_worker.hpp"

#include <algorithm>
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

// Service calls that failed because the service could not be reached are tried again after the
// uploads' back-off (1, 2, 4, 8, then 16 s).
std::chrono::milliseconds retry_delay(unsigned failures) {
    const auto backoff = tus::UploadOptions{}.backoff;
    return backoff[std::min<std::size_t>(failures == 0 ? 0 : failures - 1, backoff.size() - 1)];
}

// The service unreachable, or answering that it cannot serve now (429, 5xx): an outage for the
// player, waited out with back-off.
bool is_outage(const CloudError& error) {
    if (error.is<CloudError::Network>()) return true;
    const auto* rejected = error.get_if<CloudError::Rejected>();
    return rejected != nullptr && tus::is_transient(error);
}

// An outage in words: the service's own key for it means nothing to a player.
std::string outage_text(const CloudError& error) {
    if (const auto* rejected = error.get_if<CloudError::Rejected>(); rejected != nullptr && is_outage(error)) {
        return fmt::format("Korvala indisponible (HTTP {})", rejected->status);
    }
    return error.display();
}

void run_cloud_thread(CloudConfig config, recorder_core::channel::Receiver<CloudCommand> commands,
                      recorder_core::channel::Sender<CloudEvent> events, Repaint repaint, WorkerOptions options,
                      http::CancelFlag cancel) {
    recorder_core::set_current_thread_name("cloud");
    auto [results_tx, results_rx] = recorder_core::channel::unbounded<WorkerResult>();
    if (!options.key_store) options.key_store = auth::secret_service_key_store();
    auto token = auth::load_token(config, *options.key_store);
    Worker worker(std::move(config), std::move(token), std::move(events), std::move(results_tx), std::move(repaint),
                  std::move(options));
    worker.watch(std::move(cancel));
    worker.run(commands, results_rx);
}

std::string session_path(std::string_view id, std::string_view action) {
    return fmt::format("/capture-sessions/{}/{}", id, action);
}

// Whether a request left unanswered is still to be sent, judged on the session as the service
// shows it now: each asks for a change the service makes once, so a session that shows it (or
// that has moved past the take it was sent for) needs no repeat.
bool still_wanted(const CloudCommand& command, const api::CaptureSession& session,
                  const std::optional<double>& start_at_ms) {
    const bool same_take = session.start_at_ms == start_at_ms;
    const auto me = std::find_if(session.participants.begin(), session.participants.end(),
                                 [](const auto& p) { return p.is_me; });
    const bool in_session = me != session.participants.end();
    if (command.is<CloudCommand::StartRecording>()) return same_take && session.status == api::SessionStatus::Lobby;
    if (command.is<CloudCommand::Publish>() || command.is<CloudCommand::Discard>()) {
        return same_take && session.status == api::SessionStatus::Stopped;
    }
    if (const auto* report = command.get_if<CloudCommand::Report>()) {
        const bool take_on = session.status == api::SessionStatus::Recording ||
                             session.status == api::SessionStatus::Stopped;
        if (!in_session || !same_take || !take_on) return false;
        return report->duration_seconds ? !me->capture_duration_seconds : !me->capture_origin_ms;
    }
    return false;
}

// The same request already waits for another try: the new one adds nothing.
bool same_request(const CloudCommand& a, const CloudCommand& b) {
    return (a.is<CloudCommand::StartRecording>() && b.is<CloudCommand::StartRecording>()) ||
           (a.is<CloudCommand::Publish>() && b.is<CloudCommand::Publish>()) ||
           (a.is<CloudCommand::Discard>() && b.is<CloudCommand::Discard>());
}

}  // namespace

// ---- CloudHandle ---------------------------------------------------------------------------

CloudHandle::CloudHandle(recorder_core::channel::Sender<CloudCommand> commands_tx,
                         recorder_core::channel::Receiver<CloudEvent> events_rx, CloudConfig cfg,
                         recorder_core::OwnedThread thread, http::CancelFlag cancel)
    : commands(std::move(commands_tx)), events(std::move(events_rx)), config(std::move(cfg)),
      thread_(std::move(thread)), cancel_(std::move(cancel)) {}

recorder_core::Result<CloudHandle, recorder_core::ThreadStartError> CloudHandle::spawn(CloudConfig config,
                                                                                      Repaint repaint,
                                                                                      WorkerOptions options) {
    if (options.refuse_thread && options.refuse_thread("cloud")) {
        return Err(recorder_core::ThreadStartError{"cloud", std::make_error_code(std::errc::resource_unavailable_try_again)});
    }
    auto [commands_tx, commands_rx] = recorder_core::channel::unbounded<CloudCommand>();
    auto [events_tx, events_rx] = recorder_core::channel::unbounded<CloudEvent>();
    http::CancelFlag cancel;
    auto started = recorder_core::OwnedThread::start(
        "cloud", [config, commands_rx = std::move(commands_rx), events_tx = std::move(events_tx),
                  repaint = std::move(repaint), options = std::move(options), cancel]() mutable {
            run_cloud_thread(std::move(config), std::move(commands_rx), std::move(events_tx), std::move(repaint),
                             std::move(options), std::move(cancel));
        });
    if (!started.ok()) return Err(std::move(started).error());
    return CloudHandle(std::move(commands_tx), std::move(events_rx), std::move(config), std::move(started).value(),
                       std::move(cancel));
}

CloudHandle& CloudHandle::operator=(CloudHandle&& other) noexcept {
    if (this != &other) {
        shutdown();
        commands = std::move(other.commands);
        events = std::move(other.events);
        config = std::move(other.config);
        thread_ = std::move(other.thread_);
        cancel_ = std::move(other.cancel_);
    }
    return *this;
}

CloudHandle CloudHandle::on_channels(recorder_core::channel::Sender<CloudCommand> commands,
                                     recorder_core::channel::Receiver<CloudEvent> events, CloudConfig config) {
    return CloudHandle(std::move(commands), std::move(events), std::move(config), recorder_core::OwnedThread(),
                       http::CancelFlag());
}

CloudHandle::~CloudHandle() { shutdown(); }

void CloudHandle::send(CloudCommand command) { commands.send(std::move(command)); }

void CloudHandle::shutdown() {
    // Whatever the service does, the worker stops within a moment: its request in progress is cut
    // short and the commands still queued are dropped.
    if (thread_.running()) cancel_.cancel();
    commands.send(CloudCommand::Shutdown{});
    thread_.join();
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
    if (!options_.key_store) options_.key_store = auth::secret_service_key_store();
}

void Worker::watch(http::CancelFlag flag) {
    cancel_ = flag;
    api_.watch(std::move(flag));
}

void Worker::run(recorder_core::channel::Receiver<CloudCommand>& commands,
                 recorder_core::channel::Receiver<WorkerResult>& results) {
    start();
    using recorder_core::channel::Selected;
    // One command per wake-up, as they came; Shutdown is looked for among all of those waiting.
    while (!stopping() && take_waiting(commands)) {
        const auto deadline = pending_commands_.empty() ? next_wake() : std::chrono::steady_clock::now();
        auto woken = recorder_core::channel::select(commands, results, deadline);
        if (woken.which == Selected::First) {
            if (!woken.first.ok()) break;  // every sender is gone
            if (!enqueue(std::move(*woken.first.value)) || !take_waiting(commands)) break;
        } else if (woken.which == Selected::Second && woken.second.ok()) {
            handle_result(std::move(*woken.second.value));
        }
        if (!pending_commands_.empty() && !stopping()) {
            CloudCommand command = std::move(pending_commands_.front());
            pending_commands_.pop_front();
            handle_command(std::move(command));
        }
        if (pending_stop_ && !stopping() && std::chrono::steady_clock::now() >= pending_stop_->due) send_stop();
        if (!stopping()) retry_request();
        if (sign_in_due_ && !stopping() && std::chrono::steady_clock::now() >= *sign_in_due_) retry_sign_in();
        if (session_ && !stopping()) refresh_round();
    }
}

bool Worker::take_waiting(recorder_core::channel::Receiver<CloudCommand>& commands) {
    for (auto got = commands.try_recv(); got.ok(); got = commands.try_recv()) {
        if (!enqueue(std::move(*got))) return false;
    }
    return true;
}

bool Worker::enqueue(CloudCommand command) {
    if (command.is<CloudCommand::Shutdown>()) return false;
    // A command that repeats one still waiting adds nothing: a runner that asks every half second
    // while a request hangs must not build a queue that outlives the outage.
    const bool repeated = std::any_of(pending_commands_.begin(), pending_commands_.end(), [&](const CloudCommand& c) {
        if (const auto* ready = c.get_if<CloudCommand::SetReady>()) {
            const auto* again = command.get_if<CloudCommand::SetReady>();
            return again != nullptr && again->ready == ready->ready;
        }
        return c.is<CloudCommand::StopRecording>() && command.is<CloudCommand::StopRecording>();
    });
    if (!repeated) pending_commands_.push_back(std::move(command));
    return true;
}

Worker::Instant Worker::next_wake() const {
    const bool idle = !session_ || session_->status == api::SessionStatus::Closed;
    auto wake = std::chrono::steady_clock::now() + (idle ? std::chrono::steady_clock::duration(IDLE_WAKE) : SESSION_WAKE);
    if (pending_stop_) wake = std::min(wake, pending_stop_->due);
    if (sign_in_due_) wake = std::min(wake, *sign_in_due_);
    for (const auto& request : retrying_) wake = std::min(wake, request.due);
    return wake;
}

void Worker::start() {
    log::info(TARGET, "jeton Korvala",
              {{"account", auth::account_name(config_.api_url)}, {"token", api_.has_token()}});
    if (!api_.has_token()) {
        emit(CloudEvent::SignedOut{});
        return;
    }
    auto me = api_.me();
    if (stopping()) return;
    if (me) {
        log::info(TARGET, "connecté à Korvala", {{"user", me->username}});
        emit(CloudEvent::SignedIn{std::move(me).value()});
    } else if (me.error().is<CloudError::NotLoggedIn>()) {
        // A token the service no longer knows: forget it quietly, the user signs in again.
        auth::forget_token(config_, *options_.key_store);
        api_.set_token(std::nullopt);
        emit(CloudEvent::SignedOut{});
    } else {
        // Kept: the service may only be unreachable; while it is, the token is tried again.
        if (me.error().is<CloudError::Network>()) outage_answers_ = api_.answers();
        if (is_outage(me.error())) {
            sign_in_failures_ = 1;
            sign_in_due_ = std::chrono::steady_clock::now() + retry_delay(sign_in_failures_);
        }
        emit(CloudEvent::Error{outage_text(me.error()), me.error()});
        emit(CloudEvent::SignedOut{});
    }
}

void Worker::retry_sign_in() {
    sign_in_due_.reset();
    // Signed in or out meanwhile by the user: nothing left to retry.
    if (!api_.has_token() || login_url_) return;
    auto me = api_.me();
    if (stopping()) return;
    if (me) {
        sign_in_failures_ = 0;
        log::info(TARGET, "connecté à Korvala", {{"user", me->username}});
        emit(CloudEvent::SignedIn{std::move(me).value()});
    } else if (me.error().is<CloudError::NotLoggedIn>()) {
        auth::forget_token(config_, *options_.key_store);
        api_.set_token(std::nullopt);
    } else if (is_outage(me.error())) {
        sign_in_failures_ += 1;
        const auto delay = retry_delay(sign_in_failures_);
        sign_in_due_ = std::chrono::steady_clock::now() + delay;
        report_retry(me.error(), false, delay);
    } else {
        report_error(me.error());
    }
}

void Worker::refresh_round() {
    const auto now = std::chrono::steady_clock::now();
    // While the service cannot be reached, the refresh waits out the back-off.
    if (refresh_due_ && now < *refresh_due_) return;
    if (refresh()) {
        refresh_failures_ = 0;
        refresh_due_.reset();
        return;
    }
    refresh_failures_ += 1;
    refresh_due_ = now + retry_delay(refresh_failures_);
}

bool Worker::refresh() {
    // A failure that is not the network's is reported as such; the next round comes as usual.
    auto failed = [this](const CloudError& error) {
        if (!is_outage(error)) {
            report_error(error);
            return true;
        }
        report_retry(error, refresh_failures_ == 0, retry_delay(refresh_failures_ + 1));
        return false;
    };
    if (!last_clock_sync_ || std::chrono::steady_clock::now() - *last_clock_sync_ > CLOCK_RESYNC) {
        if (auto synced = sync_clock(last_clock_sync_ ? CLOCK_RESYNC_PROBES : CLOCK_PROBES); !synced)
            return failed(synced.error());
    }
    flush_markers();
    if (!session_) return true;
    const std::string id = session_->id;
    auto answer = api_.session(id);
    if (answer) {
        const bool closed = answer->status == api::SessionStatus::Closed;
        publish_session(std::move(answer).value());
        if (closed) {
            emit(CloudEvent::Error{"l'hôte a fermé la session"});
            publish_session(std::nullopt);
            closed_session_id_ = id;
        }
        return true;
    }
    if (const auto* rejected = answer.error().get_if<CloudError::Rejected>();
        rejected != nullptr && (rejected->status == 403 || rejected->status == 404)) {
        // Removed from the session, or the session is gone: it ends here without a message.
        publish_session(std::nullopt);
        return true;
    }
    return failed(answer.error());
}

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
    last_clock_sync_ = std::chrono::steady_clock::now();
    emit(CloudEvent::ClockSynced{synced});
    return {};
}

void Worker::emit(CloudEvent event) { send_event(events_, repaint_, std::move(event)); }

bool Worker::outage_reported() const { return outage_answers_ && *outage_answers_ == api_.answers(); }

void Worker::report_error(const CloudError& error, bool refused_request) {
    // The worker is going away: a request cut short is nobody's news.
    if (stopping()) return;
    if (error.is<CloudError::Network>()) {
        // One message per outage, whatever the library's detail: the user already knows.
        if (outage_reported()) {
            log::debug(TARGET, fmt::format("cloud : {}", error.display()));
            return;
        }
        outage_answers_ = api_.answers();
    }
    log::warn(TARGET, fmt::format("cloud : {}", error.display()));
    if (error.is<CloudError::NotLoggedIn>()) {
        auth::forget_token(config_, *options_.key_store);
        api_.set_token(std::nullopt);
        publish_session(std::nullopt);
        emit(CloudEvent::SignedOut{});
    }
    emit(CloudEvent::Error{error.display(), error, refused_request});
}

void Worker::report_retry(const CloudError& error, bool first, std::chrono::milliseconds next_try) {
    if (stopping()) return;
    if (first && !is_outage(error)) return report_error(error);
    if (first && !error.is<CloudError::Network>()) {
        // A service answering that it cannot serve: told once, in words.
        const std::string text = outage_text(error);
        log::warn(TARGET, fmt::format("cloud : {}", text));
        emit(CloudEvent::Error{text, error});
        return;
    }
    if (first) return report_error(error);
    log::warn(TARGET, fmt::format("cloud : {} (nouvel essai dans {} s)", outage_text(error),
                                  std::chrono::duration_cast<std::chrono::seconds>(next_try).count()));
}

void Worker::publish_session(std::optional<api::CaptureSession> snapshot) {
    // A take that no longer records needs no stop: the lost one arrived after all, or the session moved on.
    const bool stop_done = pending_stop_ && (!snapshot || snapshot->id != pending_stop_->session_id ||
                                             snapshot->status != api::SessionStatus::Recording);
    // Left, signed out or in another session: its requests are not sent again.
    if (!snapshot || (session_ && snapshot->id != session_->id)) retrying_.clear();
    store_session(std::move(snapshot));
    if (stop_done) end_stop();
}

void Worker::store_session(std::optional<api::CaptureSession> snapshot) {
    // Left, signed out or in another session: nothing of the closed one is sent any more.
    closed_session_id_.reset();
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

recorder_core::Result<std::string, CloudError> Worker::session_id() const {
    if (!session_) return Err(no_session());
    return session_->id;
}

double Worker::server_ms(std::chrono::system_clock::time_point at) const {
    return clock::epoch_ms(at) + (clock_ ? clock_->offset_ms : 0.0);
}

// ---- Commands ------------------------------------------------------------------------------

void Worker::handle_command(CloudCommand command) {
    command.visit(
        Overloaded{
            [&](CloudCommand::Login&) { login(); },
            [&](CloudCommand::Logout&) { logout(); },
            [&](CloudCommand::CreateSession&) {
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
                if (!session_) return;
                if (auto left = api_.post_empty(session_path(session_->id, "leave")); !left) {
                    log::debug(TARGET, fmt::format("leave : {}", left.error().display()));
                }
                publish_session(std::nullopt);
            },
            // Sent again by its sender while the session shows the player not ready.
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
                emit(CloudEvent::GameResults{std::move(c.query), std::move(games).value()});
            },
            [&](CloudCommand::StartRecording& c) { request(CloudCommand{c}); },
            [&](CloudCommand::StopRecording&) { stop_recording(); },
            [&](CloudCommand::Discard& c) { request(CloudCommand{c}); },
            [&](CloudCommand::Report& c) { request(CloudCommand{c}); },
            [&](CloudCommand::AddMarker& c) { add_marker(c.at); },
            [&](CloudCommand::Publish& c) { request(CloudCommand{std::move(c)}); },
            [&](CloudCommand::Upload& c) { queue_upload(std::move(c.job)); },
            [&](CloudCommand::SendBugReport& c) { report_bug(std::move(c.report)); },
            [&](CloudCommand::Shutdown&) {},
        });
}

void Worker::request(CloudCommand command) {
    auto id = session_id();
    if (!id) return report_error(id.error());
    const bool waiting = std::any_of(retrying_.begin(), retrying_.end(),
                                     [&](const PendingRequest& r) { return same_request(r.command, command); });
    if (waiting) return;

    send_request(PendingRequest{std::move(command), *id, session_->start_at_ms, 0, std::chrono::steady_clock::now()});
}

recorder_core::Result<api::CaptureSession, CloudError> Worker::perform(const CloudCommand& command,
                                                                         const std::string& id) {
    if (command.is<CloudCommand::StartRecording>()) return api_.post(session_path(id, "start"), nlohmann::json::object());
    if (command.is<CloudCommand::Discard>()) return api_.post(session_path(id, "discard"), nlohmann::json::object());
    if (const auto* report = command.get_if<CloudCommand::Report>()) {
        return api_.report(id, server_ms(report->origin), report->duration_seconds);
    }
    const auto& published = *command.get_if<CloudCommand::Publish>();
    // Markers reach the take before it is published.
    flush_markers();
    return api_.publish(id, trimmed(published.title), published.game);
}

void Worker::send_request(PendingRequest request) {
    auto answer = perform(request.command, request.session_id);
    if (answer) {
        publish(std::move(answer));
        return;
    }
    if (stopping()) return;
    if (!tus::is_transient(answer.error())) return report_error(answer.error(), true);
    request.failures += 1;
    const auto delay = retry_delay(request.failures);
    request.due = std::chrono::steady_clock::now() + delay;
    // Told once; the refresh already says how the outage goes on.
    if (request.failures == 1) report_retry(answer.error(), true, delay);
    retrying_.push_back(std::move(request));
}

void Worker::retry_request() {
    const auto now = std::chrono::steady_clock::now();
    const auto due = std::find_if(retrying_.begin(), retrying_.end(), [&](const auto& r) { return r.due <= now; });
    if (due == retrying_.end()) return;
    PendingRequest request = std::move(*due);
    retrying_.erase(due);
    // The lost one may have been a lost answer: the session tells.
    auto seen = api_.session(request.session_id);
    if (!seen) {
        if (stopping()) return;
        const auto* rejected = seen.error().get_if<CloudError::Rejected>();
        if (rejected != nullptr && (rejected->status == 403 || rejected->status == 404)) {
            publish_session(std::nullopt);
            return;
        }
        if (!tus::is_transient(seen.error())) return report_error(seen.error(), true);
        request.failures += 1;
        const auto delay = retry_delay(request.failures);
        request.due = now + delay;
        log::debug(TARGET, fmt::format("cloud : {} (nouvel essai dans {} s)", seen.error().display(),
                                       std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
        retrying_.push_back(std::move(request));
        return;
    }
    const bool wanted = still_wanted(request.command, *seen, request.start_at_ms);
    const bool same_session = seen->id == request.session_id;
    publish_session(std::move(seen).value());
    if (!wanted || !same_session) {
        log::info(TARGET, "requête déjà prise en compte par Korvala : pas de nouvel envoi");
        return;
    }
    send_request(std::move(request));
}

void Worker::stop_recording() {
    auto id = session_id();
    if (!id) return report_error(id.error());
    // Already on its way for this take.
    if (pending_stop_ && pending_stop_->session_id == *id) return;
    pending_stop_ = PendingStop{*id, 0, std::chrono::steady_clock::now()};
    emit(CloudEvent::StopSending{true});
    send_stop();
}

void Worker::send_stop() {
    const std::string id = pending_stop_->session_id;
    auto answer = api_.post(session_path(id, "stop"), nlohmann::json::object());
    if (answer) {
        publish_session(std::move(answer).value());
        end_stop();
        return;
    }
    if (!tus::is_transient(answer.error())) {
        // Refused: the user reads why, the button comes back.
        end_stop();
        report_error(answer.error(), true);
        return;
    }
    pending_stop_->failures += 1;
    const auto delay = retry_delay(pending_stop_->failures);
    pending_stop_->due = std::chrono::steady_clock::now() + delay;
    report_retry(answer.error(), pending_stop_->failures == 1, delay);
}

void Worker::end_stop() {
    if (!pending_stop_) return;
    pending_stop_.reset();
    emit(CloudEvent::StopSending{false});
}

void Worker::handle_result(WorkerResult result) {
    if (auto* login = result.get_if<WorkerResult::Login>()) {
        finish_login(std::move(login->outcome));
    } else if (auto* finished = result.get_if<WorkerResult::UploadFinished>()) {
        upload_finished(std::move(*finished));
    }
}

// ---- Sign-in and sign-out ------------------------------------------------------------------

void Worker::login() {
    if (login_url_) {
        // The listener of the first sign-in still waits: show its page again.
        if (auto opened = auth::open_in_browser(*login_url_, openers_, auth::OPENER_WAIT, cancel_); !opened) {
            report_error(opened.error());
        }
        return;
    }
    auto pending = auth::PendingLogin::start(config_);
    if (!pending) return report_error(pending.error());
    if (auto opened = auth::open_in_browser(pending->url(), openers_, auth::OPENER_WAIT, cancel_); !opened) {
        // Dropping the pending sign-in closes its listener.
        return report_error(opened.error());
    }
    login_url_ = pending->url();
    emit(CloudEvent::LoginStarted{});
    auto started = helpers_.start(
        options_.refuse_thread, "cloud-login",
        [pending = std::move(pending).value(), config = config_, results = results_,
         timings = options_.login](const http::CancelFlag& cancel) mutable {
            auto outcome = std::move(pending).finish(std::move(config), timings, cancel);
            results.send(WorkerResult::Login{std::move(outcome)});
        });
    if (!started) {
        // Nobody listens for the browser any more, so the next Login starts afresh.
        login_url_.reset();
        report_error(started.error());
    }
}

void Worker::finish_login(recorder_core::Result<api::TokenResponse, CloudError> outcome) {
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
    sign_in_due_.reset();
    emit(CloudEvent::SignedIn{std::move(response.user)});
}

void Worker::logout() {
    // Leaving and revoking are courtesies to the service: their results do not matter here.
    if (session_) (void)api_.post_empty(session_path(session_->id, "leave"));
    (void)api_.revoke_token();
    auth::forget_token(config_, *options_.key_store);
    api_.set_token(std::nullopt);
    sign_in_due_.reset();
    publish_session(std::nullopt);
    emit(CloudEvent::SignedOut{});
}

}  // namespace recorder_cloud::worker
