#pragma once
// The toast stack at the bottom right of the window (frame step 11).

#include "lumenta/app/recorder_app.hpp"

namespace lumenta::app {

inline constexpr float TOAST_WIDTH = 380;

// The stack's bottom-right corner: 16 from the right and 92 from the bottom, 64 more while the quit
// banner shows.
ImVec2 toast_anchor(ImVec2 display, bool quit_banner);

// Expires old toasts, draws the others oldest first and asks for a repaint in 1 s while any show.
void toast_layer(RecorderApp& app, Instant now);

}  // namespace lumenta::app
