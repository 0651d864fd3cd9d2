#include "lumenta/app/frame_update.hpp"
#include "lumenta/app/shortcut_capture.hpp"

#include <fmt/format.h>

#include <utility>

#include "lumenta/app/record_panel.hpp"
#include "lumenta/crash_report/client.hpp"
#include "lumenta/headless.hpp"
#include "lumenta/stop_signals.hpp"
#include "lumenta/window/repaint.hpp"
#include "recorder_core/log.hpp"

namespace lumenta::app {

namespace {

using recorder_cloud::worker::CloudCommand;
using recorder_cloud::worker::CloudEvent;
using recorder_engine::EngineEvent;
using recorder_engine::EngineState;

constexpr auto TOAST_LIFE = std::chrono::seconds(6);
constexpr std::string_view TARGET = "lumenta::app";
// How long past its instant a take armed before a stop signal may take to say that it records.
constexpr auto ARMED_START_WAIT = std::chrono::seconds(10);

bool all_empty(const recorder_core::SourceList& s) { return s.video.empty() && s.inputs.empty() && s.outputs.empty(); }

}  // namespace

void handle_cloud_events(RecorderApp& app) {
    std::vector<CloudEvent> batch;
    for (auto received = app.cloud.events.try_recv(); received.ok(); received = app.cloud.events.try_recv()) {
        batch.push_back(std::move(*received));
    }
    std::vector<std::string> texts;
    for (auto& event : batch) {
        if (const auto* signed_in = event.get_if<CloudEvent::SignedIn>()) {
            crash_report::set_user(signed_in->user.id, signed_in->user.username);
        } else if (event.is<CloudEvent::SignedOut>()) {
            crash_report::clear_user();
        } else if (const auto* sent = event.get_if<CloudEvent::BugReportSent>()) {
            app.bug_report = BugReportForm{};
            texts.push_back(fmt::format("Merci ! Votre signalement n° {} est bien arrivé.", sent->issue_number));
            continue;
        } else if (const auto* failed = event.get_if<CloudEvent::BugReportFailed>()) {
            app.bug_report.sending = false;
            app.bug_report.error = failed->message;
            continue;
        }
        if (auto text = session::apply_cloud_event(app.controller, std::move(event))) texts.push_back(std::move(*text));
    }
    for (auto& text : texts) app.push_toast(std::move(text));
}

void handle_marker_presses(RecorderApp& app) {
    std::vector<hotkey::MarkerPress> presses;
    while (auto press = app.hotkey.next_press()) presses.push_back(*press);
    for (const auto& press : presses) session::place_marker(app.controller, press.time, app.cloud.commands, app);
}

void handle_engine_events(RecorderApp& app) {
    std::vector<EngineEvent> batch;
    for (auto received = app.engine.events.try_recv(); received.ok(); received = app.engine.events.try_recv()) {
        batch.push_back(std::move(*received));
    }
    for (const auto& event : batch) {
        session::on_session_engine_event(app.controller, event, app.cloud.commands);
        handle_engine_event(app, event);
    }
}

void handle_engine_event(RecorderApp& app, const EngineEvent& event) {
    if (const auto* changed = event.get_if<EngineEvent::StateChanged>()) {
        app.engine_state = changed->state;
        // Back to idle, no take runs: a take that broke (its error came while it still recorded)
        // must not lend its start to the next take's timer.
        if (app.engine_state == EngineState::Idle) app.recording_started_at.reset();
        // A take that starts after the stop signal (armed before it) stops at once, unless the
        // player chose to stay.
        const auto& stop = app.signal_stop;
        if (stop.signal != 0 && !stop.declined && app.engine_state == EngineState::Recording) {
            session::stop_own_take(app.controller, app.engine_state, app.engine.commands);
            app.signal_stop.awaits_start_until.reset();
        }
        // A choice made while the engine was busy (say, the output folder during a configure)
        // would otherwise never reach it, and the next take would go to the old folder.
        if (app.engine_state == EngineState::Idle && app.sent_config && app.config != *app.sent_config) {
            app.apply_config();
        }
    } else if (const auto* sources = event.get_if<EngineEvent::Sources>()) {
        handle_sources(app, sources->sources);
    } else if (const auto* started = event.get_if<EngineEvent::RecordingStarted>()) {
        app.recording_started_at = started->started_at;
        app.encoder_line.reset();
    } else if (const auto* encoder = event.get_if<EngineEvent::EncoderStarted>()) {
        app.encoder_line = encoder_line_text(encoder->encoder, encoder->width, encoder->height, app.config.fps);
    } else if (const auto* finished = event.get_if<EngineEvent::RecordingFinished>()) {
        app.recording_started_at.reset();
        app.push_toast(recorded_toast_text(*finished, app.controller.unsent_files.contains(finished->path)));
        app.last_recording = *finished;
    } else if (const auto* error = event.get_if<EngineEvent::Error>()) {
        if (app.engine_state == EngineState::Idle) app.recording_started_at.reset();
        // The armed start may have failed: nothing to wait for before closing.
        if (app.engine_state == EngineState::Idle) app.signal_stop.awaits_start_until.reset();
        app.push_toast(error->text);
    }
}

std::string recorded_toast_text(const recorder_engine::EngineEvent::RecordingFinished& finished, bool unsent) {
    std::string text = fmt::format("Enregistré : {}", finished.path.string());
    if (!finished.lost.empty()) text += " · " + recorder_capture::describe(finished.lost);
    if (unsent) text += " · non envoyé";
    return text;
}

void handle_sources(RecorderApp& app, recorder_core::SourceList sources) {
    const bool first = all_empty(app.sources);
    const auto before = app.config;
    headless::reconcile_sources(app.config, sources);
    app.sources = std::move(sources);
    // Paths compare component by component, device ids as strings and gains exactly.
    if (first || app.config != before) app.apply_config();
}

bool handle_stop_signal(RecorderApp& app, int received, Instant now) {
    auto& stop = app.signal_stop;
    if (received == 0) return false;
    if (stop.signal == 0) {
        stop.signal = received;
        const char* name = stop_signals::name(received);
        const auto& c = app.controller;
        const bool armed = c.armed_start && !c.take_started_at && app.engine_state == EngineState::Idle;
        if (app.engine_state == EngineState::Recording || armed) {
            recorder_core::log::info(
                TARGET, fmt::format("{} reçu : arrêt de la prise et finalisation du fichier (un second signal quitte "
                                    "sans finaliser)",
                                    name));
            if (armed) {
                const auto start = c.clock.instant_for(static_cast<double>(c.armed_start->start_ms));
                stop.awaits_start_until = std::max(start, now) + ARMED_START_WAIT;
            }
        } else if (app.engine_state == EngineState::Stopping) {
            recorder_core::log::info(TARGET, fmt::format("{} reçu : la prise, déjà arrêtée, se finalise", name));
        } else {
            recorder_core::log::info(TARGET, fmt::format("{} reçu : fermeture de la fenêtre", name));
        }
        session::stop_own_take(app.controller, app.engine_state, app.engine.commands);
    }
    if (stop.close_sent) {
        // The quit flow held the close (an upload of the player's); back in the normal mode
        // since, the player chose to stay.
        if (app.quit_mode != QuitMode::Normal) stop.held = true;
        if (stop.held && app.quit_mode == QuitMode::Normal) stop.declined = true;
        return false;
    }
    if (app.engine_state == EngineState::Recording || app.engine_state == EngineState::Stopping) return false;
    if (stop.awaits_start_until) {
        if (now < *stop.awaits_start_until) {
            window::request_repaint_after(*stop.awaits_start_until - now);
            return false;
        }
        stop.awaits_start_until.reset();
    }
    stop.close_sent = true;
    return true;
}

namespace {

// Armed, and not yet started nor stopped: the engine still waits for the instant.
bool take_armed(const RecorderApp& app) {
    const auto& c = app.controller;
    return c.armed_start && !c.take_started_at && !c.take_closed && app.engine_state == EngineState::Idle;
}

// This machine's take stops now; a start still armed is cancelled (the engine reads its commands
// while it waits), so that no file begins after the close.
void stop_this_machine(RecorderApp& app) {
    const bool armed = take_armed(app);
    session::stop_own_take(app.controller, app.engine_state, app.engine.commands);
    if (armed) app.engine.send(recorder_engine::EngineCommand::Stop{});
}

constexpr auto CLOSE_STOP_LIMIT = std::chrono::seconds(60);

}  // namespace

CloseStep handle_close_request(RecorderApp& app, bool close_requested, Instant now) {
    using recorder_cloud::api::SessionStatus;
    auto& cs = app.close_stop;
    CloseStep step;
    if (!cs.active) {
        if (!close_requested || cs.done || app.signal_stop.signal != 0) return step;
        const auto& c = app.controller;
        if (!c.session) return step;
        const auto* me = own_participant(*c.session);
        const bool host_take = me != nullptr && me->is_host && c.session->status == SessionStatus::Recording;
        const bool own_take = app.engine_state == EngineState::Recording ||
                              app.engine_state == EngineState::Stopping || take_armed(app);
        if (!host_take && !own_take) return step;
        cs.active = true;
        cs.give_up_at = now + CLOSE_STOP_LIMIT;
        if (host_take) {
            recorder_core::log::info(TARGET, "fermeture demandée : la prise s'arrête pour toute la session d'abord");
            auto at = now;
            if (c.session->start_at_ms) at = std::max(at, c.clock.instant_for(*c.session->start_at_ms));
            cs.stop_for_all_at = at;
        } else {
            recorder_core::log::info(TARGET, "fermeture demandée : la prise s'arrête d'abord");
            stop_this_machine(app);
        }
    }
    step.cancel_close = close_requested;
    if (now >= *cs.give_up_at) {
        recorder_core::log::warn(TARGET, "la prise ne s'est pas terminée : la fenêtre se ferme quand même");
    } else {
        if (cs.stop_for_all_at) {
            if (now < *cs.stop_for_all_at) {
                window::request_repaint_after(*cs.stop_for_all_at - now);
                return step;
            }
            app.cloud.send(CloudCommand::StopRecording{});
            cs.stop_for_all_at.reset();
            cs.answer_until = now + CLOSE_STOP_ANSWER_WAIT;
        }
        if (cs.answer_until) {
            const auto& s = app.controller.session;
            const bool answered = !s || s->status != SessionStatus::Recording;
            if (!answered && now < *cs.answer_until) {
                window::request_repaint_after(*cs.answer_until - now);
                return step;
            }
            cs.answer_until.reset();
            if (!answered) {
                recorder_core::log::warn(
                    TARGET, fmt::format("Korvala n'a pas répondu à l'arrêt de la prise en {} s : la prise locale "
                                        "s'arrête et la fenêtre se ferme",
                                        CLOSE_STOP_ANSWER_WAIT.count()));
                stop_this_machine(app);
            }
            // Answered: the controller stops the engine at the service's stop instant, as for STOP.
        }
        const bool running = app.engine_state == EngineState::Recording ||
                             app.engine_state == EngineState::Stopping ||
                             (app.controller.armed_start && !app.controller.take_closed);
        if (running) {
            window::request_repaint_after(std::chrono::milliseconds(250));
            return step;
        }
    }
    cs.active = false;
    cs.done = true;
    step.request_close = true;
    return step;
}

std::optional<recorder_core::GameHint> chosen_game_hint(const RecorderApp& app) {
    if (!app.config.video_source) return std::nullopt;
    for (const auto& info : app.sources.video) {
        if (info.source == *app.config.video_source) return info.game_hint;
    }
    return std::nullopt;
}

void send_game_hint(RecorderApp& app) {
    auto& controller = app.controller;
    if (!controller.session) {
        controller.last_game_hint.reset();
        return;
    }
    if (controller.session->status == recorder_cloud::api::SessionStatus::Closed) return;
    auto hint = chosen_game_hint(app);
    const auto& last = controller.last_game_hint;
    if (last && last->session_id == controller.session->id && last->hint == hint) return;
    app.cloud.send(CloudCommand::SetGameHint{hint});
    controller.last_game_hint = session::SentGameHint{controller.session->id, std::move(hint)};
}

void expire_toasts(std::vector<Toast>& toasts, Instant now) {
    std::erase_if(toasts, [now](const Toast& toast) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - toast.created_at) >= TOAST_LIFE;
    });
}

std::string encoder_line_text(std::string_view encoder, std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    return fmt::format("{} · {}×{} · {} FPS", encoder, width, height, fps);
}

int RecorderApp::exit_status() const {
    if (signal_stop.signal == 0 || signal_stop.declined) return 0;
    return stop_signals::exit_status(signal_stop.signal);
}

}  // namespace lumenta::app

// ---------------------------------------------------------------------------------------------
// The frame.

#include "lumenta/app/panels.hpp"
#include "lumenta/app/toast_layer.hpp"
#include "lumenta/app/window_layout.hpp"
#include "lumenta/hotkey/quit_menu_item.hpp"
#include "lumenta/window/repaint.hpp"

namespace lumenta::app {

void RecorderApp::update(window::Frame& frame) {
    if (capturing_shortcut) {
        auto presses = std::exchange(captured_keys, {});
        run_shortcut_capture(*this, presses);
    } else {
        captured_keys.clear();
    }
    if (!quit_menu_patched) hotkey::rewire_quit_menu_item(quit_menu_patched);
    handle_cloud_events(*this);
    handle_marker_presses(*this);
    handle_engine_events(*this);
    send_game_hint(*this);
    if (handle_stop_signal(*this, stop_signals::received())) frame.request_close();
    const auto close = handle_close_request(*this, frame.close_requested());
    if (close.cancel_close) frame.cancel_close();
    if (close.request_close) frame.request_close();
    run_quit_flow(*this, frame);
    if (auto delay = session::session_tick(controller, engine_state, engine.commands, cloud.commands)) {
        window::request_repaint_after(*delay);
    }
    draw_panels(*this, frame);
    publish_dialog(*this);
    bug_report_dialog(*this);
    quit_dialog(*this, frame);
    toast_layer(*this, std::chrono::steady_clock::now());
}

}  // namespace lumenta::app
