#pragma once
// The session panel below the preview: sign-in, the lobby (create or join), then the players card
// with readiness and leave/close, followed by the published takes.

#include "lumenta/model/window_model.hpp"
#include "lumenta/session/session_controller.hpp"
#include "lumenta/session/session_lists.hpp"
#include "recorder_cloud/worker/cloud_worker.hpp"

namespace lumenta::session {

// Draws the panel at the cursor of the current ImGui window, as wide as its content region;
// commands go to `cloud` or, for the lobby's join form, through `model`; review links to `open`.
// Remembers the height it used for `session_panel_height`.
void draw_session_panel(recorder_cloud::worker::CloudHandle& cloud, model::WindowModel& model, const OpenLink& open);

// The height the panel used in its last frame, in the current window tree (at least 1 so that it
// is drawn and measured; 0 when there is nothing to draw).
float remembered_panel_height(const SessionController& controller);

}  // namespace lumenta::session
