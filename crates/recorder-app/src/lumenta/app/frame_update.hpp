#pragma once
// The steps of one frame that change the application state, apart from the drawing, so that they
// can be run and checked without a window. `RecorderApp::update` runs them in this order.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lumenta/app/recorder_app.hpp"

namespace lumenta::app {

// Every waiting cloud event in arrival order; the toasts they produce are pushed after the last.
void handle_cloud_events(RecorderApp& app);
// Every press of the current marker shortcut, in order, through `place_marker`.
void handle_marker_presses(RecorderApp& app);
// Every waiting engine event, each first through the session controller.
void handle_engine_events(RecorderApp& app);
void handle_engine_event(RecorderApp& app, const recorder_engine::EngineEvent& event);
// Fits the configuration to a new source list and pushes it when it changed (or on the first list).
void handle_sources(RecorderApp& app, recorder_core::SourceList sources);
// "Enregistré : {path}", then the sources lost during the take and "non envoyé" for a session
// take's file that will not reach the service.
std::string recorded_toast_text(const recorder_engine::EngineEvent::RecordingFinished& finished, bool unsent);
// Tells the service which game is on screen: on the first frame of a session and on every change.
void send_game_hint(RecorderApp& app);

// The first stop signal (`received`; 0 while none came) stops this machine's take as STOP does
// (in a session, only here); once the engine is idle again, true once: the window is asked to
// close as its close button asks, so that the quit flow applies.
bool handle_stop_signal(RecorderApp& app, int received, Instant now = std::chrono::steady_clock::now());

// A close of the window (its close button, the window manager) while this machine takes part in
// a session take: the close is held, the take stops first (the host's for everyone, waiting a
// few seconds for the service's answer; a guest's on its own), and once the file is finalised the
// close is asked again, so that the quit flow applies.
struct CloseStep {
    bool cancel_close = false;
    bool request_close = false;
};
CloseStep handle_close_request(RecorderApp& app, bool close_requested, Instant now = std::chrono::steady_clock::now());
// How long the host's close waits for the service to answer its stop.
inline constexpr std::chrono::seconds CLOSE_STOP_ANSWER_WAIT{5};

// The hint of the chosen source, if it is listed and has one.
std::optional<recorder_core::GameHint> chosen_game_hint(const RecorderApp& app);

// Drops toasts 6 s old or more (in whole seconds).
void expire_toasts(std::vector<Toast>& toasts, Instant now);

// "{} · {}×{} · {} FPS".
std::string encoder_line_text(std::string_view encoder, std::uint32_t width, std::uint32_t height, std::uint32_t fps);

}  // namespace lumenta::app
