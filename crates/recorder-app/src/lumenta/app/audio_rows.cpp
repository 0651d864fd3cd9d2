// Drawn by the frame; filled in with its panel's own content.
#include "lumenta/app/panels.hpp"
#include "lumenta/app/recorder_app.hpp"

namespace lumenta::app {
void audio_panel(RecorderApp&) {}
float audio_panel_height(const RecorderApp&) { return 120; }
}  // namespace lumenta::app
