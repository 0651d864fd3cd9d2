#pragma once
// The steps of one frame that take what the background threads sent, or what the window system
// asked, to the window model, apart from the drawing, so that they can be run and checked without
// a window. `RecorderApp::update` runs them in this order.

#include "lumenta/app/recorder_app.hpp"

namespace lumenta::app {

// Every waiting cloud event in arrival order; the toasts they produce are pushed after the last.
void handle_cloud_events(RecorderApp& app);
// Every press of the current marker shortcut, in order, through `place_marker`.
void handle_marker_presses(RecorderApp& app);
// Every waiting engine event, each first through the session controller.
void handle_engine_events(RecorderApp& app);
}  // namespace lumenta::app
