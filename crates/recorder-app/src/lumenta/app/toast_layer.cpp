/*
 * Draws the pending toasts as a stack of boxes in a transparent, borderless window that takes no
 * input and is pinned by its bottom-right corner. Each frame it first drops expired toasts through
 * the model and returns if none remain. Otherwise it paints each toast as a filled, stroked
 * rectangle with wrapped text, and reserves the box's space so the next toast goes under it. While
 * any toast shows, it asks for a repaint one second later, so expiry also happens without user
 * input.
 */
#include "lumenta/app/toast_layer.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include "lumenta/app/frame_update.hpp"
#include "lumenta/theme/fonts.hpp"
#include "lumenta/theme/palette.hpp"
#include "lumenta/window/repaint.hpp"

namespace lumenta::app {

namespace {

constexpr float TEXT_SIZE = 13;
constexpr float MARGIN_X = 12;
constexpr float MARGIN_Y = 10;
constexpr theme::Rgba FILL{29, 18, 22, 255};
constexpr theme::Rgba STROKE{74, 50, 58, 255};

}  // namespace

// Example: a 1200×760 display gives (1184, 668), or (1184, 604) with the quit banner. The extra 64
// equals QUIT_BANNER_HEIGHT, so the stack clears the banner.
ImVec2 toast_anchor(ImVec2 display, bool quit_banner) {
    return ImVec2(display.x - 16, display.y - (quit_banner ? 156 : 92));
}

void toast_layer(RecorderApp& app, Instant now) {
    app.model.expire_toasts(now);
    if (app.model.toasts.empty()) return;

    // The (1, 1) pivot makes the anchor the window's bottom-right corner, so more toasts grow the
    // stack upwards. ImGuiCond_Always re-pins it every frame, which follows display resizes.
    ImGui::SetNextWindowPos(toast_anchor(ImGui::GetIO().DisplaySize, app.model.quit_mode == QuitMode::AfterUploads),
                            ImGuiCond_Always, ImVec2(1, 1));
    // A height of 0 together with AlwaysAutoResize lets the height follow the stacked boxes while
    // the width stays fixed.
    ImGui::SetNextWindowSize(ImVec2(TOAST_WIDTH, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
    ImGui::Begin("##toasts", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_AlwaysAutoResize);
    // Above everything, a dialog's backdrop included: the dialogs bring themselves forward every frame.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    ImFont* font = theme::font(theme::FontName::Saira400, TEXT_SIZE);
    // Text wraps inside the horizontal margins: 380 − 2 × 12 = 356.
    const float wrap = TOAST_WIDTH - 2 * MARGIN_X;
    for (const auto& toast : app.model.toasts) {
        const ImVec2 text_size = font->CalcTextSizeA(TEXT_SIZE, FLT_MAX, wrap, toast.text.c_str());
        const ImVec2 top_left = ImGui::GetCursorScreenPos();
        // Box height is the wrapped text's height plus both vertical margins; a 30-high text gives
        // a 50-high box.
        const ImVec2 size(TOAST_WIDTH, text_size.y + 2 * MARGIN_Y);
        ImDrawList* draw = ImGui::GetWindowDrawList();
        draw->AddRectFilled(top_left, ImVec2(top_left.x + size.x, top_left.y + size.y), FILL.packed());
        draw->AddRect(top_left, ImVec2(top_left.x + size.x, top_left.y + size.y), STROKE.packed());
        draw->AddText(font, TEXT_SIZE, ImVec2(top_left.x + MARGIN_X, top_left.y + MARGIN_Y), theme::TEXT.packed(),
                      toast.text.c_str(), nullptr, wrap);
        // Advances the layout cursor by the box, which places the next toast directly below and
        // gives auto-resize the total height.
        ImGui::Dummy(size);
    }
    ImGui::End();
    ImGui::PopStyleColor();
    // Pops the padding and border-size variables pushed before Begin.
    ImGui::PopStyleVar(2);
    window::request_repaint_after(std::chrono::seconds(1));
}

}  // namespace lumenta::app
