#pragma once
// Small placing helpers shared by the panels: rows whose items are centred vertically, text put
// down as an item (so it can show a hover text), and the hover text itself.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "lumenta/theme/theme.hpp"
#include "lumenta/theme/widgets.hpp"

namespace lumenta::app::draw {

// Puts the next item's top-left corner at `x` with its vertical centre on `cy` (rounded).
inline void place(float x, float cy, float item_height) {
    ImGui::SetCursorScreenPos(ImVec2(x, std::round(cy - item_height / 2)));
}

// The galley as an item at the cursor; true while the pointer is over it.
inline bool text_item(const theme::Galley& text) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(std::max(text.size.x, 1.0f), std::max(text.size.y, 1.0f)));
    text.paint(ImGui::GetWindowDrawList(), ImVec2(std::round(at.x), std::round(at.y)));
    return ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
}

inline void hover_text(bool hovered, std::string_view text) {
    if (hovered) theme::tooltip(text);
}

// Opens the popup `name` of the current window, or closes it when it is open.
inline void toggle_popup(const char* name) {
    const ImGuiID id = ImGui::GetID(name);
    if (ImGui::IsPopupOpen(id, 0)) ImGui::ClosePopupToLevel(GImGui->BeginPopupStack.Size, true);
    else ImGui::OpenPopup(id);
}
// A press on the picker `bb` while its popup is open: ImGui gives that press to the popup (which
// closes) and not to the picker below, so the picker reads it here to count it as its own click.
inline bool pressed_through_popup(const ImRect& bb, const char* name) {
    return ImGui::IsPopupOpen(name) && ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
           ImGui::IsMouseHoveringRect(bb.Min, bb.Max);
}
}  // namespace lumenta::app::draw
