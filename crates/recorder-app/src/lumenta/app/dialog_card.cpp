/*
 * Draws the modal layer the dialogs share and the input widgets they draw with. A DialogCard's
 * constructor first takes Escape from the frame's input when the card is topmost and no popup is
 * showing. It then opens and ends a full-screen backdrop window, reading a click on it, and begins
 * the centred card with its stripe, eyebrow and title. The card window stays open with one
 * ItemSpacing pushed until the destructor, so a dialog's content must be drawn while the object
 * lives. visible_dialogs and dialog_topmost decide which card may take Escape.
 */
#include "lumenta/app/dialog_card.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include "lumenta/app/publish_dialog.hpp"
#include "lumenta/app/recorder_app.hpp"
#include "lumenta/app/text_input.hpp"
#include "recorder_core/text.hpp"

namespace lumenta::app {

namespace {

constexpr float TITLE_SIZE = 28;
constexpr float EYEBROW_SIZE = 13;
constexpr float FIELD_TEXT_SIZE = 14;
// text_field adds vertical padding until a field is at least this high.
constexpr float FIELD_MIN_HEIGHT = 36;
constexpr float FIELD_MARGIN_X = 10;
// The backdrop darkens what lies under the card (premultiplied, 60 % of the deepest background).
constexpr theme::Rgba BACKDROP = theme::BG_DEEP.at_opacity(60);

// NoBringToFrontOnFocus and NoFocusOnAppearing keep the toolkit from reordering the backdrop on
// its own; the constructor raises it explicitly.
constexpr ImGuiWindowFlags BACKDROP_FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                            ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav |
                                            ImGuiWindowFlags_NoBringToFrontOnFocus |
                                            ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoScrollWithMouse;
// With the width constraint, AlwaysAutoResize lets only the height follow the content.
constexpr ImGuiWindowFlags CARD_FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize;

// The Dummy reserves the galley's size to advance the layout, then the galley is painted at the
// rounded position read before it.
void paint_galley_item(const theme::Galley& galley) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(galley.size);
    galley.paint(ImGui::GetWindowDrawList(), ImVec2(std::round(at.x), std::round(at.y)));
}

// A popup (a menu, a list) is open, or was shown in the last frame: the toolkit closes a popup on
// Escape before the frame is drawn, and that Escape belongs to the popup.
bool popup_open() {
    // Reads the toolkit's internal context, so this depends on imgui_internal.h.
    ImGuiContext& g = *GImGui;
    if (g.OpenPopupStack.Size > 0) return true;
    for (ImGuiWindow* window : g.Windows) {
        // WasActive catches a popup that Escape closed before this frame was drawn.
        if ((window->Flags & ImGuiWindowFlags_Popup) != 0 && window->WasActive) return true;
    }
    return false;
}

}  // namespace

VisibleDialogs visible_dialogs(const RecorderApp& app) {
    // The quit dialog counts as visible only while quit is being confirmed and an upload status
    // exists.
    return VisibleDialogs{publish_dialog_shown(app.model.controller), app.model.bug_report.open,
                          app.model.quit_mode == QuitMode::Confirming && session::upload_status(app.model.controller).has_value()};
}

bool dialog_topmost(DialogLayer layer, const VisibleDialogs& visible) {
    switch (layer) {
        case DialogLayer::Publish:
            return !visible.bug_report && !visible.quit;
        case DialogLayer::BugReport:
            return !visible.quit;
        case DialogLayer::Quit:
            return true;
    }
    return true;
}

DialogCard::DialogCard(const char* id, float width, std::string_view eyebrow, std::string_view title, bool topmost)
    : width_(width) {
    ImGuiContext& g = *GImGui;
    ImGuiIO& io = ImGui::GetIO();
    const int escape_key = io.KeyMap[ImGuiKey_Escape];
    // Repeat is off, so only the first frame of a held Escape counts. A key with no mapping (index
    // below 0) is never read.
    if (topmost && escape_key >= 0 && ImGui::IsKeyPressed(escape_key, false) && !popup_open()) {
        escape_ = true;
        // Taken: nothing drawn later in this frame sees it (a text field would undo its edit).
        io.KeysDown[escape_key] = false;
        io.KeysDownDuration[escape_key] = -1.0f;
    }

    const ImVec2 display = io.DisplaySize;
    // Each dialog id gets its own backdrop window name.
    const std::string backdrop_name = std::string("##dialog_backdrop_") + id;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(BACKDROP.packed()));
    ImGui::Begin(backdrop_name.c_str(), nullptr, BACKDROP_FLAGS);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
    // A popup of the window below would stay open under the card; it goes as the card comes.
    if (ImGui::IsWindowAppearing() && g.OpenPopupStack.Size > 0) ImGui::ClosePopupToLevel(0, false);
    // The card window lies in front of the backdrop, so hovering the backdrop means the pointer is
    // outside the card.
    backdrop_clicked_ = ImGui::IsWindowHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    // Raised every frame so the backdrop covers the app's other windows.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    ImGui::End();

    const std::string card_name = std::string("##dialog_card_") + id;
    // Pivot 0.5, 0.5 puts the card's centre on the display's centre.
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // Equal minimum and maximum widths fix the card's width, while the height is left free.
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, FLT_MAX));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(CARD_MARGIN, CARD_MARGIN));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(theme::BG.packed()));
    ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(theme::WINDOW_STROKE.packed()));
    ImGui::Begin(card_name.c_str(), nullptr, CARD_FLAGS);
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);
    ImGuiWindow* card = ImGui::GetCurrentWindow();
    // Raised after the backdrop, so the card stays above it.
    ImGui::BringWindowToDisplayFront(card);
    // This push stays in force for the dialog's content and is popped by the destructor.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, CARD_SPACING));

    // The stripe runs over the card's whole width, outside the content's clipping.
    const ImVec2 stripe_end(card->Pos.x + width, card->Pos.y + CARD_STRIPE);
    // Passing false replaces the window's clip rectangle instead of intersecting with it, so the
    // stripe also covers the padding.
    card->DrawList->PushClipRect(card->Pos, stripe_end, false);
    card->DrawList->AddRectFilled(card->Pos, stripe_end, theme::ACCENT.packed());
    card->DrawList->PopClipRect();
    // The eyebrow starts below the stripe plus the card margin.
    ImGui::SetCursorPosY(CARD_STRIPE + CARD_MARGIN);
    paint_galley_item(spaced_caps(eyebrow, CARD_EYEBROW, EYEBROW_SIZE, 2));
    paint_galley_item(spaced_caps(title, theme::TEXT, TITLE_SIZE, 0.5f));
}

// Only the ItemSpacing push and the card window remain open here; the backdrop was already ended
// in the constructor.
DialogCard::~DialogCard() {
    ImGui::PopStyleVar();
    ImGui::End();
}

theme::Galley spaced_caps(std::string_view text, theme::Rgba colour, float size, float spacing) {
    theme::Galley g = theme::caption_galley(text, colour, size);
    const auto glyphs = recorder_core::text::count_chars(g.text);
    // The width is corrected for the change of spacing over the gaps between glyphs: 6 glyphs
    // going from 1 to 2 add 5. A single glyph has no gap.
    if (glyphs > 1) g.size.x += (spacing - g.letter_spacing) * static_cast<float>(glyphs - 1);
    g.letter_spacing = spacing;
    return g;
}

TextFieldResult text_field(const char* id, std::string& text, const TextFieldOptions& options) {
    ImGui::PushFont(theme::font(theme::FontName::Saira400, FIELD_TEXT_SIZE));
    const float line = ImGui::GetTextLineHeight();
    const float rows = static_cast<float>(std::max(options.rows, 1));
    // The padding is the style's, or enough to reach 36 high, whichever is larger: a 19-high line
    // gives ceil(17 / 2) = 9.
    const float pad_y = std::max(ImGui::GetStyle().FramePadding.y, std::ceil((FIELD_MIN_HEIGHT - line) / 2));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(FIELD_MARGIN_X, pad_y));

    // The character limit is passed on with no extra input flags.
    TextInputLimits limits{options.max_chars, 0};
    TextFieldResult result;
    if (options.rows > 0) {
        // Height is rows lines plus padding; a multi-line field is chosen whenever rows is above
        // 0.
        const ImVec2 size(options.width, rows * line + 2 * pad_y);
        result.changed = input_text_multiline(id, text, size, limits);
        // The toolkit's multi-line field has no hint of its own.
        if (text.empty() && !ImGui::IsItemActive()) {
            const ImVec2 min = ImGui::GetItemRectMin();
            const ImVec2 at(min.x + FIELD_MARGIN_X, min.y + pad_y);
            ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(), at,
                                                ImGui::GetColorU32(ImGuiCol_TextDisabled), options.hint, nullptr,
                                                options.width - 2 * FIELD_MARGIN_X);
        }
    } else {
        if (options.enter_submits) limits.flags |= ImGuiInputTextFlags_EnterReturnsTrue;
        ImGui::SetNextItemWidth(options.width);
        // With enter_submits the return value means Enter was pressed, so a text change is found
        // by comparing against a copy taken before.
        const std::string before = options.enter_submits ? text : std::string();
        const bool returned = input_text(id, options.hint, text, limits);
        if (options.enter_submits) {
            result.submitted = returned;
            result.changed = text != before;
        } else {
            result.changed = returned;
        }
    }
    // The item rectangle is that of the field just drawn, before field_outline runs.
    result.min = ImGui::GetItemRectMin();
    result.max = ImGui::GetItemRectMax();
    theme::field_outline();
    ImGui::PopStyleVar();
    ImGui::PopFont();
    return result;
}

theme::Response text_button(std::string_view label, float size, theme::Rgba colour, float min_height,
                            bool frame_on_hover) {
    ImFont* font = theme::font(theme::FontName::Saira400, size);
    const std::string text(label);
    const ImVec2 text_size = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str());
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    // Text plus frame padding on each side, rounded up, and never less than min_height tall.
    const ImVec2 item(std::ceil(text_size.x + 2 * padding.x),
                      std::ceil(std::max(text_size.y + 2 * padding.y, min_height)));
    theme::Response r;
    // The label is also the button's ID within the window.
    r.clicked = ImGui::InvisibleButton(text.c_str(), item);
    r.hovered = ImGui::IsItemHovered();
    r.pressed = ImGui::IsItemActive();
    r.min = ImGui::GetItemRectMin();
    r.max = ImGui::GetItemRectMax();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    if (frame_on_hover && r.hovered) draw->AddRectFilled(r.min, r.max, theme::SURFACE.packed());
    // The text is inset by the horizontal padding and centred vertically in the item, rounded to
    // whole pixels.
    const ImVec2 at(std::round(r.min.x + padding.x), std::round((r.min.y + r.max.y - text_size.y) / 2));
    draw->AddText(font, size, at, colour.packed(), text.c_str());
    return r;
}

// Measured in Saira 600 at 14 with 16 on each side, rounded up and never below min_width: a
// 70-wide label with a minimum of 96 gives 102.
float styled_button_width(std::string_view label, float min_width) {
    ImFont* font = theme::font(theme::FontName::Saira600, 14);
    const float width = font->CalcTextSizeA(14, FLT_MAX, 0.0f, label.data(), label.data() + label.size()).x;
    return std::ceil(std::max(width + 32.0f, min_width));
}

}  // namespace lumenta::app
