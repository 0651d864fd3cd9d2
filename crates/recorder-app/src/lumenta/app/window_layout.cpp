/*
 * Computes each panel's rectangle from the window size and state, then draws every panel in a
 * child region of one full-window root window. layout_panels stacks from the bottom up: record
 * panel, optional quit banner, and above them a middle band. The band holds a side panel, the
 * central bottom panel and the preview. draw_panels feeds it the live state and draws the
 * one-pixel separators over the panels' edges last.
 */
#include "lumenta/app/window_layout.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "lumenta/app/panels.hpp"
#include "lumenta/app/recorder_app.hpp"
#include "lumenta/app/top_bar.hpp"
#include "lumenta/theme/palette.hpp"

namespace lumenta::app {

PanelLayout layout_panels(const LayoutInput& in) {
    PanelLayout out;
    // Example for 1200×760, not recording, no banner, central bottom 200 high: record panel at y
    // 684, middle band 628 high. Settings column spans x 0–320, central bottom at (320, 484) is
    // 880 wide, and the preview is 428 high.
    out.top_bar = {0, 0, in.width, TOP_BAR_HEIGHT};
    // The max keeps the bottom panels below the top bar when the window is shorter than 56 + 76.
    float bottom = std::max(TOP_BAR_HEIGHT, in.height - RECORD_PANEL_HEIGHT);
    out.record_panel = {0, bottom, in.width, RECORD_PANEL_HEIGHT};
    if (in.quit_banner) {
        bottom = std::max(TOP_BAR_HEIGHT, bottom - QUIT_BANNER_HEIGHT);
        out.quit_banner = PanelRect{0, bottom, in.width, QUIT_BANNER_HEIGHT};
    }
    const float middle_height = std::max(0.0f, bottom - TOP_BAR_HEIGHT);
    float left = 0;
    // While recording, the session list shows only with a session and otherwise there is no side
    // panel. Outside recording the settings column always shows.
    if (in.recording) {
        if (in.has_session) out.side = SidePanel::SessionList;
    } else {
        out.side = SidePanel::SettingsColumn;
    }
    float right = in.width;
    // The settings column sits on the left, the session list on the right.
    if (out.side == SidePanel::SettingsColumn) {
        const float side_width = std::min(in.width, SETTINGS_COLUMN_WIDTH);
        out.side_rect = PanelRect{0, TOP_BAR_HEIGHT, side_width, middle_height};
        left = side_width;
    } else if (out.side == SidePanel::SessionList) {
        const float side_width = std::min(in.width, SESSION_LIST_WIDTH);
        out.side_rect = PanelRect{in.width - side_width, TOP_BAR_HEIGHT, side_width, middle_height};
        right = in.width - side_width;
    }
    const float central_width = std::max(0.0f, right - left);
    out.central_bottom = in.recording ? CentralBottom::AudioPanel : CentralBottom::SessionPanel;
    // The clamp keeps the central bottom panel inside the middle band, leaving the preview with a
    // height of 0 or more.
    const float central_bottom_height = std::clamp(in.central_bottom_height, 0.0f, middle_height);
    out.central_bottom_rect = {left, bottom - central_bottom_height, central_width, central_bottom_height};
    out.preview = {left, TOP_BAR_HEIGHT, central_width, middle_height - central_bottom_height};
    return out;
}

bool window_recording(const RecorderApp& app) {
    if (app.model.engine_state == recorder_engine::EngineState::Recording) return true;
    return app.model.controller.session && app.model.controller.session->status == recorder_cloud::api::SessionStatus::Recording;
}

namespace {

constexpr ImGuiWindowFlags REGION_FLAGS = ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollbar;

// Opens a child region at `rect` of the root window, draws `content` in it and closes it; the line
// along `edge` separates it from its neighbour as the panels' frames do.
template <class Content>
void region(const char* id, const PanelRect& rect, Content&& content, ImGuiWindowFlags extra = 0) {
    // Empty rectangles open no child, so a zero-width side panel or zero-height central panel
    // draws nothing.
    if (rect.width <= 0 || rect.height <= 0) return;
    ImGui::SetCursorPos(ImVec2(rect.x, rect.y));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::ColorConvertU32ToFloat4(theme::BG.packed()));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    // EndChild and the pops run whether or not BeginChild returned true, as ImGui requires for
    // every BeginChild.
    if (ImGui::BeginChild(id, ImVec2(rect.width, rect.height), false, REGION_FLAGS | extra)) content();
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
}

// A frame line as one row or column of whole pixels: a stroked line is centred on its points,
// and ImGui moves those by another half pixel, which spreads a 1-px line over two rows.
void edge_row(ImDrawList* draw, float y, float x0, float x1) {
    draw->AddRectFilled(ImVec2(x0, y), ImVec2(x1, y + 1), theme::SEPARATOR.packed());
}
void edge_column(ImDrawList* draw, float x, float y0, float y1) {
    draw->AddRectFilled(ImVec2(x, y0), ImVec2(x + 1, y1), theme::SEPARATOR.packed());
}

}  // namespace

void draw_panel_lines(ImDrawList* draw, const PanelLayout& layout, float display_width) {
    // The top bar's line is its own last row, 55.
    edge_row(draw, TOP_BAR_HEIGHT - 1, 0, display_width);
    const float bottom_top = layout.quit_banner ? layout.quit_banner->y : layout.record_panel.y;
    edge_row(draw, bottom_top, 0, display_width);
    // The banner keeps the record panel's own line under it.
    if (layout.quit_banner) edge_row(draw, layout.record_panel.y, 0, display_width);
    if (layout.side_rect) {
        // The settings column's line is its own last column; the session list's line is its first.
        const float x = layout.side == SidePanel::SessionList ? layout.side_rect->x : layout.side_rect->width - 1;
        edge_column(draw, x, TOP_BAR_HEIGHT, bottom_top);
    }
    // A central bottom panel clamped to zero height gets no line.
    if (layout.central_bottom_rect.height > 0) {
        edge_row(draw, layout.central_bottom_rect.y, layout.central_bottom_rect.x,
                 layout.central_bottom_rect.x + layout.central_bottom_rect.width);
    }
}

void draw_panels(RecorderApp& app, window::Frame& frame) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    // NoBringToFrontOnFocus keeps the root behind dialogs and toasts when clicked.
    ImGui::Begin("##root", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNavFocus);
    // Padding and border size only matter at Begin, so they are popped right away.
    ImGui::PopStyleVar(2);

    // Inside the root window: the bottom panels remember their height in its storage.
    const bool recording = window_recording(app);
    LayoutInput input{display.x, display.y, recording, app.model.controller.session.has_value(),
                      app.model.quit_mode == QuitMode::AfterUploads,
                      recording ? audio_panel_height(app) : session::session_panel_height(app)};
    const auto layout = layout_panels(input);

    region("##top_bar", layout.top_bar, [&] { top_bar(app); });
    region("##record_panel", layout.record_panel, [&] { record_panel(app); });
    if (layout.quit_banner) region("##quit_banner", *layout.quit_banner, [&] { quit_after_upload_banner(app); });
    if (layout.side_rect) {
        if (layout.side == SidePanel::SessionList) {
            region("##session_list", *layout.side_rect, [&] { session::session_list(app); }, ImGuiWindowFlags_None);
        } else {
            region("##settings_column", *layout.side_rect, [&] { settings_column(app); }, ImGuiWindowFlags_None);
        }
    }
    if (layout.central_bottom == CentralBottom::AudioPanel) {
        region("##audio_panel", layout.central_bottom_rect, [&] { audio_panel(app); });
    } else {
        region("##session_panel", layout.central_bottom_rect, [&] { session::session_panel(app); });
    }
    // The preview takes the space the other panels leave in the middle band.
    region("##preview", layout.preview, [&] { preview::PreviewView::show(app, frame); });

    // The panels' frame lines, over their edges.
    draw_panel_lines(ImGui::GetWindowDrawList(), layout, display.x);
    ImGui::End();
}

}  // namespace lumenta::app
