// Drawn by the frame; filled in with its panel's own content.
#include "lumenta/app/panels.hpp"
#include "lumenta/app/recorder_app.hpp"

namespace lumenta::app {
void record_panel(RecorderApp&) {}
void quit_after_upload_banner(RecorderApp&) {}
}  // namespace lumenta::app
