// `--host-session` and `--join-session`: a capture session without a window, driven from the
// main thread by polling rounds over the engine, the cloud worker and a session controller of its
// own.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "lumenta/headless.hpp"
#include "lumenta/session.hpp"
#include "lumenta/stop_signals.hpp"
#include "recorder_cloud/config.hpp"
#include "recorder_cloud/worker.hpp"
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

std::string review_debug(const std::optional<std::string>& review_id) {
    return review_id ? fmt::format("Some({})", log::debug_quote(*review_id)) : "None";
}

std::optional<std::uint64_t> start_ms(const api::CaptureSession& session) {
    if (!session.start_at_ms) return std::nullopt;
    return session::whole_ms(*session.start_at_ms);
}

class SessionRunner {
public:
    explicit SessionRunner(SessionParams params)
        : params_(std::move(params)),
          engine_(EngineHandle::spawn(noop_repaint())),
          cloud_(CloudHandle::spawn(recorder_cloud::CloudConfig::from_env(), *noop_repaint())),
          config_(headless_config()),
          deadline_(Clock::now() + RUN_DEADLINE),
          last_command_(Clock::now()) {}

    RunResult run() {
        for (;;) {
            handle_cloud_events();
            handle_engine_events();
            if (!stopping_ && stop_signals::received() != 0) {
                if (auto outcome = on_stop_signal(stop_signals::received())) return std::move(*outcome);
            }
            session::session_tick(controller_, engine_state_, engine_.commands, cloud_.commands);

            const bool retry_due = retry_at_ && Clock::now() >= *retry_at_;
            if (configured_ && controller_.user && (!requested_ || retry_due)) {
                requested_ = true;
                retry_at_.reset();
                if (const auto* join = std::get_if<JoinSessionParams>(&params_)) {
                    cloud_.send(CloudCommand::JoinSession{join->code});
                } else {
                    cloud_.send(CloudCommand::CreateSession{});
                }
            }

            note_owed_uploads();
            if (!controller_.session && had_session_) session_gone_ = true;
            had_session_ = controller_.session.has_value();
            if (session_gone_ && !controller_.session) {
                if (auto outcome = after_session()) return std::move(*outcome);
            }

            if (controller_.session) {
                auto outcome = drive_session(*controller_.session);
                if (outcome) return std::move(*outcome);
            }

            if (Clock::now() > deadline_) return Err(RunError{"délai dépassé", std::nullopt});
            wait_until(Clock::now() + ROUND);
        }
    }

private:
    using Outcome = std::optional<RunResult>;

    // This player's slots in the session's published takes that are not uploaded yet: the run
    // only ends well once each of them was sent (its upload done) or the service says so.
    void note_owed_uploads() {
        if (!controller_.session) return;
        for (const auto& take : controller_.session->takes) {
            if (!take.review_id) continue;
            for (const auto& slot : take.uploads) {
                if (!slot.is_me || !slot.pov_id) continue;
                if (slot.status == api::TakeUploadStatus::Uploaded) {
                    owed_uploads_.erase(*slot.pov_id);
                } else if (!sent_uploads_.contains(*slot.pov_id)) {
                    owed_uploads_.insert(*slot.pov_id);
                }
                break;
            }
        }
    }

    // The session ended under the runner: it ends well only when nothing of this player's is left
    // unsent; an upload still running is waited for (the worker goes on with it without a session).
    Outcome after_session() {
        if (controller_.failed_uploads > 0) return Outcome(Err(RunError{"upload en échec", std::nullopt}));
        if (owed_uploads_.empty()) {
            print_line("session terminée");
            return Outcome(status_);
        }
        const bool sending = std::any_of(owed_uploads_.begin(), owed_uploads_.end(),
                                         [&](const std::string& pov) { return controller_.uploads.contains(pov); });
        if (sending) {
            if (!waiting_logged_) {
                log::info(TARGET, "session terminée, envoi de la vidéo en cours : attente de sa fin");
                waiting_logged_ = true;
            }
            return std::nullopt;
        }
        return Outcome(Err(RunError{"upload inachevé : la session a pris fin avant la fin de l'envoi de la vidéo",
                                    std::nullopt}));
    }

    // The first stop signal, read between two rounds: this machine's take stops at once, as if
    // STOP had come, no other take starts, and the run ends as after its last take.
    Outcome on_stop_signal(int signal) {
        stopping_ = true;
        const char* name = stop_signals::name(signal);
        const auto* host = std::get_if<HostSessionParams>(&params_);
        // A host whose last take was already stopped loses nothing: it ends as it would have.
        const bool complete = host != nullptr && takes_started_ == host->takes && !take_running();
        if (!complete) status_ = stop_signals::exit_status(signal);
        if (!controller_.session) {
            log::info(TARGET, fmt::format("{} reçu hors session : fin", name));
            return Outcome(status_);
        }
        log::info(TARGET, fmt::format("{} reçu : arrêt de la prise, puis fin de session comme après la dernière prise "
                                      "(un second signal quitte sans finaliser)",
                                      name));
        stop_local_take();
        return std::nullopt;
    }

    // A take on this machine is armed, recording or finishing, or the session still records.
    bool take_running() const {
        if (engine_state_ != EngineState::Idle) return true;
        if (controller_.armed_start && !controller_.take_closed) return true;
        return controller_.session && controller_.session->status == api::SessionStatus::Recording;
    }

    // A take still waiting for its start instant is stopped as soon as the engine says it
    // records (handle_engine_events).
    void stop_local_take() { session::stop_own_take(controller_, engine_state_, engine_.commands); }

    void handle_cloud_events() {
        std::vector<CloudEvent> batch;
        if (early_cloud_) batch.push_back(std::move(*std::exchange(early_cloud_, std::nullopt)));
        for (auto received = cloud_.events.try_recv(); received.ok(); received = cloud_.events.try_recv()) {
            batch.push_back(std::move(*received));
        }
        // As the window does: the texts come after the whole batch, in order.
        std::vector<std::string> texts;
        for (auto& event : batch) {
            if (const auto* error = event.get_if<CloudEvent::Error>()) schedule_request_retry(*error);
            if (const auto* done = event.get_if<CloudEvent::UploadDone>()) {
                owed_uploads_.erase(done->pov_id);
                sent_uploads_.insert(done->pov_id);
            }
            if (auto text = session::apply_cloud_event(controller_, std::move(event))) texts.push_back(std::move(*text));
        }
        for (const auto& text : texts) log::info(TARGET, fmt::format("cloud : {}", text));
    }

    // A create or join that found no answer or a malformed one is sent again after the upload
    // back-off; a refusal is not.
    void schedule_request_retry(const CloudEvent::Error& error) {
        using recorder_cloud::CloudError;
        const bool transient = error.cause && (error.cause->is<CloudError::Network>() ||
                                               error.cause->is<CloudError::Unexpected>());
        if (!transient || !requested_ || had_session_ || controller_.session) return;
        const auto backoff = recorder_cloud::tus::UploadOptions{}.backoff;
        retry_at_ = Clock::now() + backoff[std::min<std::size_t>(request_failures_++, backoff.size() - 1)];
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
                if (stopping_ && engine_state_ == EngineState::Recording) stop_local_take();
            } else if (const auto* sources = event.get_if<EngineEvent::Sources>()) {
                reconcile_sources(config_, sources->sources);
                engine_.send(EngineCommand::Configure{config_});
            } else if (event.is<EngineEvent::Configured>()) {
                configured_ = true;
            } else if (const auto* finished = event.get_if<EngineEvent::RecordingFinished>()) {
                print_line(fmt::format("enregistré : {} ({} frames)", text::printable(finished->path.string()),
                                       finished->video_frames));
            } else if (const auto* error = event.get_if<EngineEvent::Error>()) {
                log::warn(TARGET, fmt::format("engine : {}", error->text));
            }
        }
    }

    // The round's decisions on the current snapshot; a value ends the run.
    Outcome drive_session(const api::CaptureSession& session) {
        for (const auto& take : session.takes) {
            const bool failed = std::any_of(take.uploads.begin(), take.uploads.end(), [](const auto& slot) {
                return slot.is_me && slot.status == api::TakeUploadStatus::Failed;
            });
            if (failed) return Outcome(Err(RunError{"upload en échec", std::nullopt}));
        }

        const auto now = Clock::now();
        if (now - last_command_ <= COMMAND_GAP) return std::nullopt;

        if (const auto* host = std::get_if<HostSessionParams>(&params_)) return drive_as_host(session, *host, now);
        if (stopping_) return leave_when_settled(session, now);
        if (session.status == api::SessionStatus::Lobby) {
            auto me = std::find_if(session.participants.begin(), session.participants.end(),
                                   [](const auto& p) { return p.is_me; });
            if (me != session.participants.end() && !me->is_ready) send_command(CloudCommand::SetReady{true}, now);
        }
        return std::nullopt;
    }

    Outcome drive_as_host(const api::CaptureSession& session, const HostSessionParams& host, Clock::time_point now) {
        switch (session.status) {
            case api::SessionStatus::Lobby: {
                print_invite_code(session.invite_code);
                const auto ready = static_cast<std::uint64_t>(std::count_if(
                    session.participants.begin(), session.participants.end(),
                    [](const auto& p) { return p.is_host || p.is_ready; }));
                const std::uint64_t players = session.participants.size();
                // After a stop signal, the take already started is the last.
                const std::uint64_t takes = stopping_ ? takes_started_ : host.takes;
                if (players >= host.players && takes_started_ < takes && ready == players &&
                    engine_state_ == EngineState::Idle) {
                    takes_started_ += 1;
                    send_command(CloudCommand::StartRecording{}, now);
                    stop_instant_.reset();
                } else if (takes_started_ == takes && all_uploaded(session)) {
                    for (const auto& take : session.takes) {
                        print_line(fmt::format("PRISE {} review={}", text::printable(take.title),
                                               text::printable(review_debug(take.review_id))));
                    }
                    cloud_.send(CloudCommand::LeaveSession{});
                    std::this_thread::sleep_for(LEAVE_GRACE);
                    return Outcome(status_);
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
                if (engine_state_ != EngineState::Recording) break;
                if (!stop_instant_) stop_instant_ = now + host.take_length;
                if (now >= *stop_instant_) {
                    send_command(CloudCommand::StopRecording{}, now);
                    stop_instant_ = now + STOP_SENT_HOLD;
                }
                break;
            case api::SessionStatus::Stopped: {
                const bool all_reported =
                    std::all_of(session.participants.begin(), session.participants.end(),
                                [](const auto& p) { return p.capture_duration_seconds.has_value(); });
                const auto start = start_ms(session);
                if (!all_reported || start == last_handled_start_) break;
                // Odd takes are kept, even ones thrown away, so both paths run in every session.
                if (takes_started_ % 2 == 1) {
                    send_command(CloudCommand::Publish{fmt::format("{} #{}", host.title, takes_started_), std::nullopt},
                                 now);
                } else {
                    send_command(CloudCommand::Discard{}, now);
                }
                last_handled_start_ = start;
                break;
            }
            case api::SessionStatus::Closed:
                break;
        }
        return std::nullopt;
    }

    // A guest after a stop signal: leaves once its take is settled, that is once the session is
    // back in the lobby (the host discarded the take, or published it) and nothing of this
    // player's is left to finalise or send.
    Outcome leave_when_settled(const api::CaptureSession& session, Clock::time_point now) {
        if (session.status == api::SessionStatus::Recording || session.status == api::SessionStatus::Stopped) {
            return std::nullopt;
        }
        if (engine_state_ != EngineState::Idle || session::upload_status(controller_)) return std::nullopt;
        send_command(CloudCommand::LeaveSession{}, now);
        std::this_thread::sleep_for(LEAVE_GRACE);
        return Outcome(status_);
    }

    static bool all_uploaded(const api::CaptureSession& session) {
        return std::all_of(session.takes.begin(), session.takes.end(), [](const auto& take) {
            return std::all_of(take.uploads.begin(), take.uploads.end(),
                               [](const auto& slot) { return slot.status == api::TakeUploadStatus::Uploaded; });
        });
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
    std::uint64_t takes_started_ = 0;
    Clock::time_point deadline_;
    Clock::time_point last_command_;
    std::optional<Clock::time_point> stop_instant_;
    std::optional<std::uint64_t> last_handled_start_;
    bool stopping_ = false;  // a stop signal was read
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

RunResult run_headless_session(SessionParams params) {
    SessionRunner runner(std::move(params));
    return runner.run();
}

}  // namespace lumenta::headless
