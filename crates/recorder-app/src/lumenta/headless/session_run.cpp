// `--host-session` and `--join-session`: a capture session without a window, driven from the
// main thread by polling rounds over the engine, the cloud worker and a session controller of its
// own.

#include <fmt/format.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "lumenta/headless/headless.hpp"
#include "lumenta/session/session_controller.hpp"
#include "lumenta/process/stop_signals.hpp"
#include "recorder_cloud/config.hpp"
#include "recorder_cloud/tus.hpp"
#include "recorder_cloud/worker/cloud_worker.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/text.hpp"
#include "recorder_engine/runtime.hpp"

namespace lumenta::headless {

namespace {

namespace api = recorder_cloud::api;
namespace log = recorder_core::log;
namespace text = recorder_core::text;
using recorder_cloud::worker::CloudCommand;
using recorder_cloud::worker::CloudEvent;
using recorder_cloud::worker::CloudHandle;
using recorder_core::Err;
using recorder_engine::EngineCommand;
using recorder_engine::EngineEvent;
using recorder_engine::EngineHandle;
using recorder_engine::EngineState;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view TARGET = "lumenta::headless";

// For the whole run, whatever happens.
constexpr auto RUN_DEADLINE = 900s;
constexpr auto ROUND = 20ms;
// Commands to the service are spaced by more than this.
constexpr auto COMMAND_GAP = 500ms;
// Long enough that a take still shown as recording is not stopped a second time.
constexpr auto STOP_SENT_HOLD = 3600s;
// Lets the leave reach the service before the worker is shut down.
constexpr auto LEAVE_GRACE = 500ms;
// A player reports its take's length as soon as its file is finished, a second or two after the
// service's stop; a player silent this long after it is gone (killed, signed out, its take
// failed), and the host publishes or discards the take without its length.
constexpr auto REPORT_WAIT = 30s;
// The uploads of a take start together once it is published; a player who reported its length
// and whose video is still not on the service this long after the host's own upload ended has
// stalled (the upload client gives up a silent request after as long).
constexpr auto OTHERS_UPLOAD_WAIT = 120s;
// After a stop signal, how long this player waits for the host to publish or discard the take it
// stopped (the rest of the host's take and its finishing), before leaving without sending it;
// below the 90 s a service manager gives a process to end before killing it.
constexpr auto SIGNAL_SETTLE_WAIT = 60s;
// After a stop signal, how long a host waits for the service to take its stop and its publish or
// discard (the worker sends them again meanwhile), before leaving without them.
constexpr auto SIGNAL_REQUEST_WAIT = 10s;
// The last take settled, the host stays this long before leaving, so that every guest's refresh
// (every 400 ms) sees it published or discarded rather than the session closing on a stopped take.
constexpr auto SETTLED_SHOWN = 1s;

std::string review_debug(const std::optional<std::string>& review_id) {
    return review_id ? fmt::format("Some({})", log::debug_quote(*review_id)) : "None";
}

std::optional<std::uint64_t> start_ms(const api::CaptureSession& session) {
    if (!session.start_at_ms) return std::nullopt;
    return session::whole_ms(*session.start_at_ms);
}

class SessionRunner {
public:
    SessionRunner(SessionParams params, EngineHandle engine, CloudHandle cloud)
        : params_(std::move(params)),
          engine_(std::move(engine)),
          cloud_(std::move(cloud)),
          config_(headless_config()),
          deadline_(Clock::now() + RUN_DEADLINE),
          last_command_(Clock::now()) {}

    process::RunResult run() {
        for (;;) {
            if (auto outcome = handle_cloud_events()) return std::move(*outcome);
            handle_engine_events();
            if (!stopping_ && process::stop_signals::received() != 0) {
                if (auto outcome = on_stop_signal(process::stop_signals::received())) return std::move(*outcome);
            }
            session::session_tick(controller_, engine_state_, engine_.commands, cloud_.commands);

            const bool retry_due = retry_at_ && Clock::now() >= *retry_at_;
            if (configured_ && controller_.user && !stopping_ && (!requested_ || retry_due)) {
                requested_ = true;
                retry_at_.reset();
                if (const auto* join = std::get_if<JoinSessionParams>(&params_)) {
                    cloud_.send(CloudCommand::JoinSession{join->code});
                } else {
                    cloud_.send(CloudCommand::CreateSession{});
                }
            }

            note_owed_uploads();
            follow_own_takes();
            if (!controller_.session && had_session_) session_gone_ = true;
            had_session_ = controller_.session.has_value();
            if (session_gone_ && !controller_.session) {
                if (auto outcome = after_session()) return std::move(*outcome);
            }

            if (controller_.session) {
                auto outcome = drive_session(*controller_.session);
                if (outcome) return std::move(*outcome);
            }

            // Nothing left to wait for after a signal but this player's own upload, which ends on
            // its own; no session to settle it either.
            if (stopping_ && !controller_.session && !session_gone_ && !own_upload_running()) {
                return finish(status_);
            }

            if (Clock::now() > deadline_) return finish(Err(process::RunError{"délai dépassé", std::nullopt}));
            wait_until(Clock::now() + ROUND);
        }
    }

private:
    using Outcome = std::optional<process::RunResult>;

    // A file this machine recorded for a take of the session, and what became of it.
    struct OwnTake {
        enum class Fate { Waiting, Sent, Discarded, Failed };
        std::filesystem::path path;
        std::uint64_t start_ms = 0;
        Fate fate = Fate::Waiting;
    };

    // This player's slots in the session's published takes that are not uploaded yet: the run
    // only ends well once each of them was sent (its upload done) or the service says so.
    void note_owed_uploads() {
        if (!controller_.session) return;
        for (const auto& take : controller_.session->takes) {
            if (!take.review_id) continue;
            const auto* slot = session::own_upload(take);
            if (slot == nullptr || !slot->pov_id) continue;
            if (slot->status == api::TakeUploadStatus::Uploaded) {
                owed_uploads_.erase(*slot->pov_id);
            } else if (!sent_uploads_.contains(*slot->pov_id)) {
                owed_uploads_.insert(*slot->pov_id);
            }
        }
    }

    // What the session says of each file recorded here: published and uploaded (or failed), or
    // thrown away (the session went on without publishing it).
    void follow_own_takes() {
        if (!controller_.session) return;
        const auto& session = *controller_.session;
        for (const auto& take : session.takes) {
            const auto* slot = session::own_upload(take);
            if (!take.review_id || slot == nullptr) continue;
            const std::uint64_t start = session::whole_ms(take.start_at_ms);
            if (slot->pov_id) {
                pov_start_[*slot->pov_id] = start;
                slots_[start] = recorder_cloud::worker::UploadJob{*take.review_id, *slot->pov_id, {}, slot->username};
            }
            if (slot->status == api::TakeUploadStatus::Uploaded) set_fate(start, OwnTake::Fate::Sent);
            if (slot->status == api::TakeUploadStatus::Failed) set_fate(start, OwnTake::Fate::Failed);
        }
        for (auto& own : own_takes_) {
            if (own.fate != OwnTake::Fate::Waiting || published(session, own.start_ms)) continue;
            const bool moved_on = session.status == api::SessionStatus::Lobby || start_ms(session) != own.start_ms;
            if (moved_on) own.fate = OwnTake::Fate::Discarded;
        }
    }

    static bool published(const api::CaptureSession& session, std::uint64_t start) {
        return std::any_of(session.takes.begin(), session.takes.end(), [&](const auto& take) {
            return take.review_id && session::whole_ms(take.start_at_ms) == start;
        });
    }

    void set_fate(std::uint64_t start, OwnTake::Fate fate) {
        for (auto& own : own_takes_) {
            if (own.start_ms == start && own.fate != OwnTake::Fate::Sent) own.fate = fate;
        }
    }

    // Every way out goes through here: a file recorded here that did not reach the service is
    // named, and a run that would have ended well fails instead.
    process::RunResult finish(process::RunResult outcome) {
        bool unsent = false;
        for (const auto& own : own_takes_) {
            if (own.fate == OwnTake::Fate::Sent || own.fate == OwnTake::Fate::Discarded) continue;
            print_line(fmt::format("non envoyé : {}", text::printable(own.path.string())));
            unsent = true;
        }
        if (own_failure_ && outcome && *outcome == 0) return Err(process::RunError{*own_failure_, std::nullopt});
        if (unsent && outcome && *outcome == 0) {
            return Err(process::RunError{"vidéo non envoyée : la prise enregistrée ici n'est pas sur Korvala", std::nullopt});
        }
        return outcome;
    }

    // A published take whose file was finished here after the session ended (the host left at
    // once, after a signal): the controller forgot the session's files, its upload is sent here.
    void queue_late_uploads() {
        for (const auto& own : own_takes_) {
            const auto slot = slots_.find(own.start_ms);
            if (own.fate != OwnTake::Fate::Waiting || slot == slots_.end()) continue;
            const std::string& pov = slot->second.pov_id;
            if (sent_uploads_.contains(pov) || late_uploads_.contains(pov)) continue;
            auto job = slot->second;
            job.path = own.path;
            log::info(TARGET, "session terminée avant l'envoi de la vidéo : envoi quand même");
            cloud_.send(CloudCommand::Upload{std::move(job)});
            late_uploads_.insert(pov);
            owed_uploads_.insert(pov);
            controller_.uploads.try_emplace(pov, std::nullopt);
        }
    }

    bool own_upload_running() const { return !controller_.uploads.empty(); }

    // The session ended under the runner: it ends well only when nothing of this player's is left
    // unsent; an upload still running is waited for (the worker goes on with it without a session).
    Outcome after_session() {
        // A take still running here (the player was signed out or removed mid-take) is stopped
        // and finished first, so that its file is named.
        if (engine_state_ == EngineState::Recording && !stopped_after_session_) {
            log::warn(TARGET, "session perdue pendant la prise : arrêt de la prise");
            engine_.send(EngineCommand::Stop{});
            stopped_after_session_ = true;
        }
        if (engine_state_ != EngineState::Idle) return std::nullopt;
        queue_late_uploads();
        if (controller_.failed_uploads > 0) return finish(Err(process::RunError{"upload en échec", std::nullopt}));
        const bool sending = std::any_of(owed_uploads_.begin(), owed_uploads_.end(),
                                         [&](const std::string& pov) { return controller_.uploads.contains(pov); });
        if (sending) {
            if (!waiting_logged_) {
                log::info(TARGET, "session terminée, envoi de la vidéo en cours : attente de sa fin");
                waiting_logged_ = true;
            }
            return std::nullopt;
        }
        // A take that failed here ends the run with the engine's text, its file named above.
        if (own_failure_) return finish(status_);
        if (!owed_uploads_.empty() && !stopping_) {
            return finish(Err(process::RunError{"upload inachevé : la session a pris fin avant la fin de l'envoi de la vidéo",
                                       std::nullopt}));
        }
        print_line("session terminée");
        return finish(status_);
    }

    // The first stop signal, read between two rounds: this machine's take stops at once, as if
    // STOP had come, no other take starts, and the run ends once this player's own file is
    // finished and its upload done or failed, with 128 + the signal.
    Outcome on_stop_signal(int signal) {
        stopping_ = true;
        signal_at_ = Clock::now();
        const char* name = process::stop_signals::name(signal);
        status_ = process::stop_signals::exit_status(signal);
        if (!controller_.session) {
            log::info(TARGET, fmt::format("{} reçu hors session : fin", name));
            return finish(status_);
        }
        log::info(TARGET, fmt::format("{} reçu : arrêt de la prise, puis fin après l'envoi de sa vidéo, sans attendre "
                                      "les autres joueurs (un second signal quitte sans finaliser)",
                                      name));
        // A start far ahead must not hold the run: it is called off.
        session::stop_for_signal(controller_, engine_state_, engine_.commands, session::ArmedAtSignal::CalledOff);
        return std::nullopt;
    }

    Outcome handle_cloud_events() {
        std::vector<CloudEvent> batch;
        if (early_cloud_) batch.push_back(std::move(*std::exchange(early_cloud_, std::nullopt)));
        for (auto received = cloud_.events.try_recv(); received.ok(); received = cloud_.events.try_recv()) {
            batch.push_back(std::move(*received));
        }
        // As the window does: the texts come after the whole batch, in order.
        std::vector<std::string> texts;
        std::optional<std::string> refused;
        for (auto& event : batch) {
            if (const auto* error = event.get_if<CloudEvent::Error>()) {
                if (auto why = on_request_error(*error)) refused = std::move(why);
                // The take cannot go on as the service was asked: said as the service said it.
                if (error->refused_request && !stopping_) refused = error->message;
            }
            if (const auto* done = event.get_if<CloudEvent::UploadDone>()) {
                owed_uploads_.erase(done->pov_id);
                sent_uploads_.insert(done->pov_id);
                if (auto start = pov_start_.find(done->pov_id); start != pov_start_.end()) {
                    set_fate(start->second, OwnTake::Fate::Sent);
                }
            }
            if (const auto* failed = event.get_if<CloudEvent::UploadFailed>()) {
                if (auto start = pov_start_.find(failed->pov_id); start != pov_start_.end()) {
                    set_fate(start->second, OwnTake::Fate::Failed);
                }
            }
            if (auto text = session::apply_cloud_event(controller_, std::move(event))) texts.push_back(std::move(*text));
        }
        for (const auto& text : texts) log::info(TARGET, fmt::format("cloud : {}", text));
        if (refused) return finish(Err(process::RunError{std::move(*refused), std::nullopt}));
        return std::nullopt;
    }

    // A create or join that failed. One the service may answer later (no answer, a malformed
    // one, a 429 or 5xx) is sent again after the uploads' back-off, within the run's deadline; a
    // refusal (a wrong code, a locked session, a token it no longer knows) ends the run with its
    // text, which is returned.
    std::optional<std::string> on_request_error(const CloudEvent::Error& error) {
        using recorder_cloud::CloudError;
        // Only a create or join not answered yet: once a session was had, a later error (signed
        // out mid-take) ends the run through the session's end, after the take is finished.
        if (!error.cause || !requested_ || had_session_ || session_gone_ || controller_.session || stopping_) {
            return std::nullopt;
        }
        if (recorder_cloud::tus::is_transient(*error.cause)) {
            const auto backoff = recorder_cloud::tus::UploadOptions{}.backoff;
            const auto delay = backoff[std::min<std::size_t>(request_failures_++, backoff.size() - 1)];
            retry_at_ = Clock::now() + delay;
            return std::nullopt;
        }
        if (error.cause->is<CloudError::Rejected>() || error.cause->is<CloudError::NotLoggedIn>()) return error.message;
        return std::nullopt;
    }

    // This machine's take of the session failed (or could not begin): what fitted is named and
    // kept (the controller reported its length and uploads it with the take), and the run will
    // not end well. A host stops the take for everyone.
    void on_own_failure(const std::string& text) {
        // Only a take still under way or waited for: the engine's later troubles are not the take's.
        const bool take_running = engine_state_ == EngineState::Recording || engine_state_ == EngineState::Stopping ||
                                  session::start_armed(controller_, engine_state_);
        if (!controller_.armed_start || own_failure_ || !take_running) return;
        own_failure_ = text;
        failed_take_ = controller_.armed_start->start_ms;
        if (recording_for_ && recording_path_) {
            print_line(fmt::format("enregistré : {} (incomplet)", text::printable(recording_path_->string())));
            own_takes_.push_back(OwnTake{*recording_path_, *recording_for_});
        }
        recording_for_.reset();
        recording_path_.reset();
    }

    void handle_engine_events() {
        std::vector<EngineEvent> batch;
        if (early_engine_) batch.push_back(std::move(*std::exchange(early_engine_, std::nullopt)));
        for (auto received = engine_.events.try_recv(); received.ok(); received = engine_.events.try_recv()) {
            batch.push_back(std::move(*received));
        }
        for (const auto& event : batch) {
            session::on_session_engine_event(controller_, event, cloud_.commands);
            if (const auto* changed = event.get_if<EngineEvent::StateChanged>()) {
                engine_state_ = changed->state;
                // A take armed before the signal has just started: it stops at once.
                session::stop_take_started_after_signal(controller_, engine_state_, engine_.commands);
            } else if (const auto* sources = event.get_if<EngineEvent::Sources>()) {
                reconcile_sources(config_, sources->sources);
                engine_.send(EngineCommand::Configure{config_});
            } else if (event.is<EngineEvent::Configured>()) {
                configured_ = true;
            } else if (const auto* started = event.get_if<EngineEvent::RecordingStarted>()) {
                // Only a take of the session is owed to it; the session may be gone by its end.
                recording_for_ = controller_.armed_start ? std::optional(controller_.armed_start->start_ms) : std::nullopt;
                recording_path_ = started->path;
            } else if (const auto* finished = event.get_if<EngineEvent::RecordingFinished>()) {
                std::string line = fmt::format("enregistré : {} ({} frames)", text::printable(finished->path.string()),
                                               finished->video_frames);
                if (!finished->lost.empty()) line += " · " + recorder_capture::describe(finished->lost);
                print_line(line);
                if (recording_for_) own_takes_.push_back(OwnTake{finished->path, *recording_for_});
                recording_for_.reset();
            } else if (const auto* error = event.get_if<EngineEvent::Error>()) {
                log::warn(TARGET, fmt::format("engine : {}", error->text));
                on_own_failure(error->text);
            }
        }
    }

    // The round's decisions on the current snapshot; a value ends the run.
    Outcome drive_session(const api::CaptureSession& session) {
        for (const auto& take : session.takes) {
            const auto* own = session::own_upload(take);
            const bool failed = own != nullptr && own->status == api::TakeUploadStatus::Failed;
            if (failed && stopping_) return finish(status_);
            if (failed) return finish(Err(process::RunError{"upload en échec", std::nullopt}));
        }

        const auto now = Clock::now();
        if (now - last_command_ <= COMMAND_GAP) return std::nullopt;

        if (const auto* host = std::get_if<HostSessionParams>(&params_)) return drive_as_host(session, *host, now);
        if (stopping_) return leave_when_settled(session, now);
        if (session.status == api::SessionStatus::Lobby) {
            const auto* me = session::own_participant(session);
            if (me != nullptr && !me->is_ready) send_command(CloudCommand::SetReady{true}, now);
        }
        return std::nullopt;
    }

    Outcome drive_as_host(const api::CaptureSession& session, const HostSessionParams& host, Clock::time_point now) {
        if (session.status != api::SessionStatus::Stopped) stopped_since_.reset();
        // A start counts once the service shows the take it began.
        const bool take_on =
            session.status == api::SessionStatus::Recording || session.status == api::SessionStatus::Stopped;
        if (start_asked_ && take_on && start_ms(session) != *start_asked_) {
            takes_started_ += 1;
            start_asked_.reset();
            stop_instant_.reset();
        }
        if (stopping_ && take_on && engine_state_ == EngineState::Idle && now - *signal_at_ >= SIGNAL_REQUEST_WAIT) {
            log::warn(TARGET, fmt::format("Korvala n'a pas pris en compte la fin de la prise en {} s : départ sans "
                                          "l'attendre",
                                          SIGNAL_REQUEST_WAIT.count()));
            send_command(CloudCommand::LeaveSession{}, now);
            std::this_thread::sleep_for(LEAVE_GRACE);
            return finish(status_);
        }
        switch (session.status) {
            case api::SessionStatus::Lobby: {
                print_invite_code(session.invite_code);
                const auto ready = static_cast<std::uint64_t>(std::count_if(
                    session.participants.begin(), session.participants.end(),
                    [](const auto& p) { return p.is_host || p.is_ready; }));
                const std::uint64_t players = session.participants.size();
                // After a stop signal, the take already started is the last.
                const std::uint64_t takes = stopping_ ? takes_started_ : host.takes;
                // Asked and not shown yet: the worker sends it again while the answer may come.
                if (start_asked_ && !stopping_) break;
                if (players >= host.players && takes_started_ < takes && ready == players &&
                    engine_state_ == EngineState::Idle) {
                    start_asked_ = start_ms(session);
                    send_command(CloudCommand::StartRecording{}, now);
                } else if (takes_started_ == takes) {
                    return end_hosting(session, now);
                }
                break;
            }
            case api::SessionStatus::Recording:
                if (stopping_) {
                    // STOP for everyone, once per take, whatever this machine's engine does now.
                    const auto start = start_ms(session);
                    if (stop_sent_for_ != start) {
                        send_command(CloudCommand::StopRecording{}, now);
                        stop_sent_for_ = start;
                        stop_instant_ = now + STOP_SENT_HOLD;
                    }
                    break;
                }
                if (failed_take_ && failed_take_ == start_ms(session) && stop_sent_for_ != start_ms(session)) {
                    log::warn(TARGET, "l'enregistrement a échoué sur cette machine : la prise s'arrête pour toute "
                                      "la session");
                    send_command(CloudCommand::StopRecording{}, now);
                    stop_sent_for_ = start_ms(session);
                    stop_instant_ = now + STOP_SENT_HOLD;
                    break;
                }
                if (engine_state_ != EngineState::Recording) break;
                if (!stop_instant_) stop_instant_ = now + host.take_length;
                if (now >= *stop_instant_) {
                    send_command(CloudCommand::StopRecording{}, now);
                    stop_instant_ = now + STOP_SENT_HOLD;
                }
                break;
            case api::SessionStatus::Stopped: {
                const auto start = start_ms(session);
                // Sent already: the worker sends it again until the service shows it.
                if (start == settle_sent_for_) break;
                if (!stopped_since_) stopped_since_ = now;
                const bool all_reported =
                    std::all_of(session.participants.begin(), session.participants.end(),
                                [](const auto& p) { return p.capture_duration_seconds.has_value(); });
                // This machine's own file is finished (or was never started): its length went
                // to the service before the command below.
                const bool own_done = engine_state_ == EngineState::Idle;
                const bool waited_enough = now - *stopped_since_ >= REPORT_WAIT;
                if (!own_done || !(all_reported || stopping_ || waited_enough)) break;
                if (!all_reported) note_silent(session, stopping_ ? "signal" : "bound");
                // Stopped before its start (a signal during the countdown): nobody recorded it.
                const bool empty = session.stop_at_ms && start && session::whole_ms(*session.stop_at_ms) <= *start;
                // Odd takes are kept, even ones thrown away, so both paths run in every session.
                if (takes_started_ % 2 == 1 && !empty) {
                    send_command(CloudCommand::Publish{fmt::format("{} #{}", host.title, takes_started_), std::nullopt},
                                 now);
                } else {
                    send_command(CloudCommand::Discard{}, now);
                }
                settle_sent_for_ = start;
                break;
            }
            case api::SessionStatus::Closed:
                break;
        }
        return std::nullopt;
    }

    // The players whose length did not come, named once per take: their videos are not waited for.
    void note_silent(const api::CaptureSession& session, std::string_view why) {
        std::vector<std::string> names;
        for (const auto& p : session.participants) {
            if (p.capture_duration_seconds || p.is_me) continue;
            silent_.insert(p.user_id);
            names.push_back(text::printable(p.username));
        }
        if (names.empty()) return;
        if (why == "signal") {
            log::info(TARGET, fmt::format("prise publiée sans attendre la durée de : {}", fmt::join(names, ", ")));
        } else {
            log::warn(TARGET, fmt::format("sans durée de {} après {} s : prise publiée sans l'attendre",
                                          fmt::join(names, ", "), REPORT_WAIT.count()));
        }
    }

    // The last take is handled: once this host's own uploads are over, and the others' too (or
    // their bound passed, or a signal came), print the takes and leave.
    Outcome end_hosting(const api::CaptureSession& session, Clock::time_point now) {
        const auto pending = session::upload_status(controller_);
        // `Finalising` with an idle engine is a take this machine has no file of.
        const bool own_over = engine_state_ == EngineState::Idle &&
                              (!pending || std::holds_alternative<session::UploadStatus::Finalising>(pending->value));
        if (!own_over) {
            own_over_at_.reset();
            return std::nullopt;
        }
        if (!own_over_at_) own_over_at_ = now;
        if (!stopping_ && now - *own_over_at_ < SETTLED_SHOWN) return std::nullopt;
        std::vector<std::string> missing;  // others whose video is not on the service
        bool waiting = false;
        for (const auto& take : session.takes) {
            for (const auto& slot : take.uploads) {
                if (slot.is_me || slot.status == api::TakeUploadStatus::Uploaded) continue;
                const bool may_come = slot.status != api::TakeUploadStatus::Failed && !silent_.contains(slot.user_id);
                if (may_come) waiting = true;
                missing.push_back(text::printable(slot.username));
            }
        }
        if (waiting && !stopping_ && now - *own_over_at_ < OTHERS_UPLOAD_WAIT) return std::nullopt;

        for (const auto& take : session.takes) {
            print_line(fmt::format("PRISE {} review={}", text::printable(take.title),
                                   text::printable(review_debug(take.review_id))));
        }
        cloud_.send(CloudCommand::LeaveSession{});
        std::this_thread::sleep_for(LEAVE_GRACE);
        if (missing.empty() || stopping_) return finish(status_);
        std::sort(missing.begin(), missing.end());
        missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
        log::warn(TARGET, fmt::format("vidéos absentes de la review : {}", fmt::join(missing, ", ")));
        return finish(Err(process::RunError{fmt::format("prises incomplètes : sans vidéo de {}", fmt::join(missing, ", ")),
                                   std::nullopt}));
    }

    // A guest after a stop signal: leaves once its own file is finished and its upload done or
    // failed. It waits for the host to settle the take it stopped (publish or discard) at most
    // SIGNAL_SETTLE_WAIT; past it the file stays unsent.
    Outcome leave_when_settled(const api::CaptureSession& session, Clock::time_point now) {
        if (engine_state_ != EngineState::Idle) return std::nullopt;
        const bool unsettled =
            session.status == api::SessionStatus::Recording || session.status == api::SessionStatus::Stopped;
        const auto pending = session::upload_status(controller_);
        const bool sending = pending && !std::holds_alternative<session::UploadStatus::Finalising>(pending->value);
        if (sending) return std::nullopt;
        if (unsettled && now - *signal_at_ < SIGNAL_SETTLE_WAIT) return std::nullopt;
        if (unsettled) log::warn(TARGET, "la prise n'a pas été publiée à temps : départ sans l'envoyer");
        send_command(CloudCommand::LeaveSession{}, now);
        std::this_thread::sleep_for(LEAVE_GRACE);
        return finish(status_);
    }

    void send_command(CloudCommand command, Clock::time_point now) {
        cloud_.send(std::move(command));
        last_command_ = now;
    }

    // Until the round's end, waking early when either thread reports something; what woke it is
    // handled first in the next round.
    void wait_until(Clock::time_point round_end) {
        auto woken = recorder_core::channel::select(cloud_.events, engine_.events, round_end);
        using recorder_core::channel::Selected;
        if (woken.which == Selected::First && woken.first.ok()) {
            early_cloud_ = std::move(*woken.first);
        } else if (woken.which == Selected::Second && woken.second.ok()) {
            early_engine_ = std::move(*woken.second);
        } else if (woken.which != Selected::Timeout) {
            // A thread is gone and its channel stays ready: wait out the round instead.
            std::this_thread::sleep_until(round_end);
        }
    }

    SessionParams params_;
    // Destroyed in reverse: the controller, then the worker, then the engine.
    EngineHandle engine_;
    CloudHandle cloud_;
    session::SessionController controller_;

    recorder_core::RecordingConfig config_;
    EngineState engine_state_ = EngineState::Idle;
    bool configured_ = false;
    bool requested_ = false;
    unsigned request_failures_ = 0;
    std::optional<Clock::time_point> retry_at_;
    bool had_session_ = false;
    bool session_gone_ = false;  // the session ended under the runner
    bool waiting_logged_ = false;
    std::set<std::string> owed_uploads_;  // pov ids of own slots not uploaded yet
    std::set<std::string> sent_uploads_;  // pov ids whose upload the worker reported done
    std::vector<OwnTake> own_takes_;
    std::map<std::string, std::uint64_t> pov_start_;  // own pov id → its take's start
    std::map<std::uint64_t, recorder_cloud::worker::UploadJob> slots_;  // own slot of each published take, by start
    std::set<std::string> late_uploads_;  // pov ids sent by `queue_late_uploads`
    std::set<std::string> silent_;                    // user ids whose length never came
    std::uint64_t takes_started_ = 0;
    Clock::time_point deadline_;
    Clock::time_point last_command_;
    std::optional<Clock::time_point> stop_instant_;
    std::optional<std::optional<std::uint64_t>> start_asked_;  // the session's start when START was sent
    std::optional<std::optional<std::uint64_t>> settle_sent_for_;  // the take publish or discard was sent for
    std::optional<Clock::time_point> stopped_since_;  // the take was first seen stopped
    std::optional<Clock::time_point> own_over_at_;    // this host's own uploads ended
    bool stopping_ = false;  // a stop signal was read
    std::optional<Clock::time_point> signal_at_;
    bool stopped_after_session_ = false;
    std::optional<std::uint64_t> recording_for_;  // the start of the session's take the engine records
    std::optional<std::filesystem::path> recording_path_;  // its file
    std::optional<std::string> own_failure_;  // the engine's text when this machine's take failed
    std::optional<std::uint64_t> failed_take_;  // the start of that take
    int status_ = 0;         // the exit status of a run that ends without error
    std::optional<std::optional<std::uint64_t>> stop_sent_for_;  // the take STOP was sent for, after the signal
    std::optional<CloudEvent> early_cloud_;
    std::optional<EngineEvent> early_engine_;
};

}  // namespace

std::chrono::seconds take_length(std::uint64_t seconds) {
    return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, std::uint64_t{1} << 40)));
}

void print_invite_code(std::string_view code) {
    static std::once_flag printed;
    std::call_once(printed, [&] { print_line(fmt::format("CODE={}", text::printable(code))); });
}

process::RunResult run_headless_session(SessionParams params) {
    auto engine = EngineHandle::spawn_windowless();
    if (!engine.ok()) return Err(process::RunError{engine.error().display(), std::nullopt});
    auto cloud = CloudHandle::spawn(recorder_cloud::CloudConfig::from_env(), *noop_repaint());
    if (!cloud.ok()) return Err(process::RunError{cloud.error().display(), std::nullopt});
    SessionRunner runner(std::move(params), std::move(engine).value(), std::move(cloud).value());
    return runner.run();
}

}  // namespace lumenta::headless
