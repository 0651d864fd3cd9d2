#pragma once
// The window's look, set once on the GUI context before the first frame.

#include <imgui.h>

#include <memory>
#include <string_view>

#include "lumenta/theme/fonts.hpp"

namespace lumenta::theme {

// Largest height of a combo box's list, in points (ImGui has no style field for it: pass it to
// ImGui::SetNextWindowSizeConstraints before BeginCombo).
inline constexpr float COMBO_POPUP_MAX_HEIGHT = 320.0f;

// Inner margin of menus (popup lists) and tooltips, in points, on every side.
inline constexpr float MENU_MARGIN = 4.0f;

// While alive, the window's own style with the menu margin, whatever the panels around pushed:
// a popup or tooltip begun and ended inside it gets the menu margin, the window stroke and the
// theme's spacing and colours, not those of the panel it opens from.
class MenuStyle {
public:
    MenuStyle();
    ~MenuStyle();
    MenuStyle(const MenuStyle&) = delete;
    MenuStyle& operator=(const MenuStyle&) = delete;

private:
    ImGuiStyle saved_;
};

// A hover text in the menu style, wrapped at 30 font sizes.
void tooltip(std::string_view text);

// On the current ImGui context: the fonts (baked for `pixels_per_point`; the window works in points
// = pixels / pixels_per_point), then `apply_style`. The font set bakes more glyphs as text needs
// them and must outlive the context's atlas.
std::unique_ptr<FontSet> install(float pixels_per_point);

// The dark style with the window's colours and spacing, keyboard navigation on, the body text as
// the default font and fonts drawn at their point size. Needs the fonts in the context's atlas.
void apply_style(float pixels_per_point);

}  // namespace lumenta::theme
