// The window model's stop-signal and close-stop machines: how a take of this machine ends when
// a signal or a close of the window comes in the middle of it.
#include <fmt/format.h>

#include <algorithm>

#include "lumenta/model/window_model.hpp"
#include "lumenta/process/stop_signals.hpp"
#include "recorder_core/log.hpp"

namespace lumenta::model {

namespace {

using recorder_cloud::worker::CloudCommand;
using recorder_engine::EngineState;

constexpr std::string_view TARGET = "lumenta::app";
// How long past its instant a take armed before a stop signal may take to say that it records.
constexpr auto ARMED_START_WAIT = std::chrono::seconds(10);
// Armed, and not yet started nor stopped: the engine still waits for the instant.
bool take_armed(const session::SessionController& c, EngineState engine_state) {
    return session::start_armed(c, engine_state) && !c.take_closed;
}

// Upper bound on how long a close is held, counted from the first held close request; after that
// the window closes whatever the take's state.
constexpr auto CLOSE_STOP_LIMIT = std::chrono::seconds(60);


}  // namespace

// Returns true exactly once, on the call that sets close_sent, which tells the caller to close the
// window; every other call returns false.
bool WindowModel::on_stop_signal(int received, Instant now) {
    auto& stop = signal_stop;
    // Zero means no signal this call, and nothing advances. The deadline checks below run only on
    // calls that pass a signal.
    if (received == 0) return false;
    // Only the first signal is recorded, logged and acted on; later signals leave the stop as it
    // is.
    if (stop.signal == 0) {
        stop.signal = received;
        const char* name = process::stop_signals::name(received);
        const auto& c = controller;
        const bool armed = session::start_armed(c, engine_state);
        if (engine_state == EngineState::Recording || armed) {
            recorder_core::log::info(
                TARGET, fmt::format("{} reçu : arrêt de la prise et finalisation du fichier (un second signal quitte "
                                    "sans finaliser)",
                                    name));
            if (armed) {
                const auto start = c.clock.instant_for(static_cast<double>(c.armed_start->start_ms));
                // The close waits until 10 s past the armed instant, or 10 s past now if that
                // instant has already passed. A start 3 s away holds the close until now + 13 s.
                stop.awaits_start_until = std::max(start, now) + ARMED_START_WAIT;
            }
        } else if (engine_state == EngineState::Stopping) {
            recorder_core::log::info(TARGET, fmt::format("{} reçu : la prise, déjà arrêtée, se finalise", name));
        } else {
            recorder_core::log::info(TARGET, fmt::format("{} reçu : fermeture de la fenêtre", name));
        }
        session::stop_for_signal(controller, engine_state, engine_commands, session::ArmedAtSignal::StopsOnceStarted);
    }
    // Once the close is sent, later calls only track the quit flow. held marks that the quit flow
    // left Normal; held followed by a return to Normal means the player stayed, so the stop is
    // declined and the controller no longer counts as stopped by signal.
    if (stop.close_sent) {
        // The quit flow held the close (an upload of the player's); back in the normal mode
        // since, the player chose to stay.
        if (quit_mode != QuitMode::Normal) stop.held = true;
        if (stop.held && quit_mode == QuitMode::Normal) {
            stop.declined = true;
            controller.stopped_by_signal = false;
        }
        return false;
    }
    // No close is sent while the take records or is being finalised.
    if (engine_state == EngineState::Recording || engine_state == EngineState::Stopping) return false;
    if (stop.awaits_start_until) {
        if (now < *stop.awaits_start_until) {
            wake_after(*stop.awaits_start_until - now);
            return false;
        }
        stop.awaits_start_until.reset();
    }
    stop.close_sent = true;
    return true;
}


// Holds the window's close while this machine's take, or a session take this user hosts, is
// stopped. Each call advances that stop, and request_close is set once the take is over or the
// time limit has passed.
WindowModel::CloseStep WindowModel::on_close_request(bool close_requested, Instant now) {
    using recorder_cloud::api::SessionStatus;
    auto& cs = close_stop;
    CloseStep step;
    if (!cs.active) {
        // Starts at most once per window model, because done stays set; a signal stop already
        // under way takes precedence.
        if (!close_requested || cs.done || signal_stop.signal != 0) return step;
        const auto& c = controller;
        if (!c.session) return step;
        const bool host_take = session::user_is_host(*c.session) && c.session->status == SessionStatus::Recording;
        const bool own_take = engine_state == EngineState::Recording ||
                              engine_state == EngineState::Stopping || take_armed(controller, engine_state);
        if (!host_take && !own_take) return step;
        cs.active = true;
        cs.give_up_at = now + CLOSE_STOP_LIMIT;
        if (host_take) {
            recorder_core::log::info(TARGET, "fermeture demandée : la prise s'arrête pour toute la session d'abord");
            auto at = now;
            // The stop for the whole session is not sent before the session's start instant.
            if (c.session->start_at_ms) at = std::max(at, c.clock.instant_for(*c.session->start_at_ms));
            cs.stop_for_all_at = at;
        } else {
            recorder_core::log::info(TARGET, "fermeture demandée : la prise s'arrête d'abord");
            session::stop_this_machine(controller, engine_state, engine_commands);
        }
    }
    // Every close request that comes in while the stop runs is cancelled.
    step.cancel_close = close_requested;
    // After 60 s the window closes whatever state the take is in.
    if (now >= *cs.give_up_at) {
        recorder_core::log::warn(TARGET, "la prise ne s'est pas terminée : la fenêtre se ferme quand même");
    } else {
        if (cs.stop_for_all_at) {
            if (now < *cs.stop_for_all_at) {
                wake_after(*cs.stop_for_all_at - now);
                return step;
            }
            cloud_commands.send(CloudCommand::StopRecording{});
            cs.stop_for_all_at.reset();
            // Waits for the service to report the session as no longer Recording; a missing
            // session also counts as answered.
            cs.answer_until = now + CLOSE_STOP_ANSWER_WAIT;
        }
        if (cs.answer_until) {
            const auto& s = controller.session;
            const bool answered = !s || s->status != SessionStatus::Recording;
            if (!answered && now < *cs.answer_until) {
                wake_after(*cs.answer_until - now);
                return step;
            }
            cs.answer_until.reset();
            if (!answered) {
                recorder_core::log::warn(
                    TARGET, fmt::format("Korvala n'a pas répondu à l'arrêt de la prise en {} s : la prise locale "
                                        "s'arrête et la fenêtre se ferme",
                                        CLOSE_STOP_ANSWER_WAIT.count()));
                session::stop_this_machine(controller, engine_state, engine_commands);
            }
            // Answered: the controller stops the engine at the service's stop instant, as for STOP.
        }
        // Polls every 250 ms until the local take has finished.
        if (!session::own_take_finished(controller, engine_state)) {
            wake_after(std::chrono::milliseconds(250));
            return step;
        }
    }
    // done keeps any later close request from starting another stop.
    cs.active = false;
    cs.done = true;
    step.request_close = true;
    return step;
}

// Keeps the shortest wake asked for since the last take_wake: wake_after(250 ms) followed by
// wake_after(10 s) leaves 250 ms.
void WindowModel::wake_after(std::chrono::steady_clock::duration delay) {
    if (!wake_ || delay < *wake_) wake_ = delay;
}

// Hands the pending wake to the caller and clears it, so each request is reported only once.
std::optional<std::chrono::steady_clock::duration> WindowModel::take_wake() { return std::exchange(wake_, std::nullopt); }

}  // namespace lumenta::model
