#pragma once
// The window's look, set once on the GUI context before the first frame.

#include <memory>

#include "lumenta/theme/fonts.hpp"

namespace lumenta::theme {

// Largest height of a combo box's list, in points (ImGui has no style field for it: pass it to
// ImGui::SetNextWindowSizeConstraints before BeginCombo).
inline constexpr float COMBO_POPUP_MAX_HEIGHT = 320.0f;

// On the current ImGui context: the fonts (baked for `pixels_per_point`; the window works in points
// = pixels / pixels_per_point), then `apply_style`. The font set bakes more glyphs as text needs
// them and must outlive the context's atlas.
std::unique_ptr<FontSet> install(float pixels_per_point);

// The dark style with the window's colours and spacing, keyboard navigation on, the body text as
// the default font and fonts drawn at their point size. Needs the fonts in the context's atlas.
void apply_style(float pixels_per_point);

}  // namespace lumenta::theme
