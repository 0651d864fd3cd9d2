// Drawn by the frame; filled in with its panel's own content.
#include "lumenta/app/panels.hpp"
#include "lumenta/app/recorder_app.hpp"

namespace lumenta::app {
void run_quit_flow(RecorderApp&, window::Frame&) {}
void quit_dialog(RecorderApp&, window::Frame&) {}
}  // namespace lumenta::app
