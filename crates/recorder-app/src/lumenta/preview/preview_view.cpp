// Drawn by the frame; filled in with its panel's own content.
#include "lumenta/app/panels.hpp"
#include "lumenta/app/recorder_app.hpp"

namespace lumenta::preview {
void PreviewView::show(app::RecorderApp&, window::Frame&) {}
}  // namespace lumenta::preview
