// Drawn by the frame; filled in with its panel's own content.
#include "lumenta/app/panels.hpp"
#include "lumenta/app/recorder_app.hpp"

namespace lumenta::session {
void session_panel(app::RecorderApp&) {}
float session_panel_height(const app::RecorderApp&) { return 220; }
}  // namespace lumenta::session
