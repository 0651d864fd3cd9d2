// Drawn by the frame; filled in with its panel's own content.
#include "lumenta/app/panels.hpp"
#include "lumenta/app/recorder_app.hpp"

namespace lumenta::app {
void top_bar(RecorderApp&) {}
}  // namespace lumenta::app
