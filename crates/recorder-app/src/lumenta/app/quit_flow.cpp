// Drawn by the frame; filled in with its panel's own content.
#include "lumenta/app/panels.hpp"
#include "lumenta/app/quit_state.hpp"
#include "lumenta/app/recorder_app.hpp"

namespace lumenta::app {
void run_quit_flow(RecorderApp& app, window::Frame& frame) { run_quit_state(app, frame); }
void quit_dialog(RecorderApp&, window::Frame&) {}
}  // namespace lumenta::app
