/*
 * Builds the window's ImGui style from the palette: the stock dark style with the theme's colours,
 * flat shapes and spacing laid over it. apply_style installs it on the context with the body font
 * as default. install bakes the fonts first, because that default is looked up in the atlas.
 * MenuStyle swaps the whole style in and out around popups and tooltips.
 */
#include "lumenta/theme/theme.hpp"

#include <imgui.h>

#include "lumenta/theme/fonts.hpp"
#include "lumenta/theme/palette.hpp"

namespace lumenta::theme {

// Going through packed turns the premultiplied palette colour into the straight alpha that ImGui's
// float colours expect.
ImVec4 Rgba::to_vec4() const { return ImGui::ColorConvertU32ToFloat4(packed()); }

namespace {

void set_colours(ImGuiStyle& style) {
    auto* c = style.Colors;
    c[ImGuiCol_Text] = TEXT.to_vec4();
    c[ImGuiCol_WindowBg] = BG.to_vec4();
    c[ImGuiCol_PopupBg] = BG.to_vec4();
    c[ImGuiCol_MenuBarBg] = BG.to_vec4();
    c[ImGuiCol_TableRowBgAlt] = BG.to_vec4();  // the faint background of striped rows
    c[ImGuiCol_ScrollbarBg] = BG_DEEP.to_vec4();
    c[ImGuiCol_Border] = WINDOW_STROKE.to_vec4();
    c[ImGuiCol_BorderShadow] = TRANSPARENT.to_vec4();
    c[ImGuiCol_TextSelectedBg] = SELECTION_FILL.to_vec4();
    c[ImGuiCol_NavHighlight] = TEAL.to_vec4();  // focus rings of stock widgets
    c[ImGuiCol_Separator] = SEPARATOR.to_vec4();
    c[ImGuiCol_SeparatorHovered] = TEXT_MUTED.to_vec4();
    c[ImGuiCol_SeparatorActive] = TEAL.to_vec4();
    // Frames are where text is edited; their hovered and active states follow the widgets'.
    c[ImGuiCol_FrameBg] = BG_DEEP.to_vec4();
    c[ImGuiCol_FrameBgHovered] = SURFACE.to_vec4();
    c[ImGuiCol_FrameBgActive] = SURFACE.to_vec4();
    c[ImGuiCol_Button] = SURFACE_RAISED.to_vec4();
    c[ImGuiCol_ButtonHovered] = SURFACE.to_vec4();
    c[ImGuiCol_ButtonActive] = GREEN.to_vec4();
    c[ImGuiCol_Header] = SELECTION_FILL.to_vec4();
    c[ImGuiCol_HeaderHovered] = SURFACE.to_vec4();
    c[ImGuiCol_HeaderActive] = SURFACE.to_vec4();
    c[ImGuiCol_CheckMark] = TEXT.to_vec4();
    c[ImGuiCol_SliderGrab] = TEXT.to_vec4();
    c[ImGuiCol_SliderGrabActive] = TEXT.to_vec4();
    c[ImGuiCol_ScrollbarGrab] = SURFACE_RAISED.to_vec4();
    c[ImGuiCol_ScrollbarGrabHovered] = SURFACE.to_vec4();
    c[ImGuiCol_ScrollbarGrabActive] = GREEN.to_vec4();
}

void set_shape_and_spacing(ImGuiStyle& style) {
    style.WindowRounding = 0;
    style.ChildRounding = 0;
    style.PopupRounding = 0;
    style.FrameRounding = 0;
    style.GrabRounding = 0;
    style.ScrollbarRounding = 0;
    style.TabRounding = 0;
    style.WindowBorderSize = 1;
    style.PopupBorderSize = 1;
    style.FrameBorderSize = 0;

    style.ItemSpacing = ImVec2(8, 8);
    style.FramePadding = ImVec2(12, 8);  // the button padding: ImGui pads every frame alike
    style.WindowPadding = ImVec2(16, 16);
    style.ItemInnerSpacing.x = 8;  // between a check box or radio and its label
}

ImGuiStyle window_style() {
    ImGuiStyle style;
    // Starting from the dark preset gives every colour slot that set_colours leaves alone a value
    // from that preset.
    ImGui::StyleColorsDark(&style);
    set_colours(style);
    set_shape_and_spacing(style);
    return style;
}

}  // namespace

// The saved style includes whatever the panels pushed, and the destructor writes it back whole. A
// MenuStyle must therefore begin and end between the same Push and Pop calls, nesting like them,
// or a pushed value is restored or lost out of turn.
MenuStyle::MenuStyle() : saved_(ImGui::GetStyle()) {
    ImGuiStyle menu = window_style();
    menu.WindowPadding = ImVec2(MENU_MARGIN, MENU_MARGIN);
    ImGui::GetStyle() = menu;
}

MenuStyle::~MenuStyle() { ImGui::GetStyle() = saved_; }

void tooltip(std::string_view text) {
    if (text.empty()) return;
    // Created before BeginTooltip, so the tooltip window opens with the menu padding, and
    // destroyed only after EndTooltip, at the end of scope.
    MenuStyle style;
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

void apply_style(float pixels_per_point) {
    // A zero, negative or NaN scale falls back to 1.
    if (!(pixels_per_point > 0.0f)) pixels_per_point = 1.0f;
    ImGui::GetStyle() = window_style();

    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // At 2 pixels per point, for example, the global scale is 0.5.
    io.FontGlobalScale = 1.0f / pixels_per_point;  // fonts are baked in pixels, drawn in points
    io.FontDefault = style_font(TextStyle::Body);
}

std::unique_ptr<FontSet> install(float pixels_per_point) {
    auto fonts = std::make_unique<FontSet>(pixels_per_point);
    // The fonts go into the atlas before apply_style, which reads the body font from it for
    // FontDefault.
    fonts->build(*ImGui::GetIO().Fonts);
    apply_style(pixels_per_point);
    return fonts;
}

}  // namespace lumenta::theme
