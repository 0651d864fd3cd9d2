#pragma once
// Where each panel goes in the window: a pure function of the window's size and state, so that
// the arrangement can be checked without drawing.

#include <optional>

struct ImDrawList;

namespace lumenta::window {
class Frame;
}

namespace lumenta::app {

class RecorderApp;

struct PanelRect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;

    friend bool operator==(const PanelRect&, const PanelRect&) = default;
};

enum class SidePanel { None, SettingsColumn, SessionList };
enum class CentralBottom { SessionPanel, AudioPanel };

inline constexpr float TOP_BAR_HEIGHT = 56;
inline constexpr float RECORD_PANEL_HEIGHT = 76;
inline constexpr float QUIT_BANNER_HEIGHT = 64;
inline constexpr float SETTINGS_COLUMN_WIDTH = 320;
inline constexpr float SESSION_LIST_WIDTH = 340;

struct LayoutInput {
    float width = 0;
    float height = 0;
    bool recording = false;    // the engine records, or the session's status is Recording
    bool has_session = false;
    bool quit_banner = false;  // quit mode AfterUploads
    float central_bottom_height = 0;
};

struct PanelLayout {
    PanelRect top_bar;
    PanelRect record_panel;
    std::optional<PanelRect> quit_banner;
    SidePanel side = SidePanel::None;
    std::optional<PanelRect> side_rect;
    CentralBottom central_bottom = CentralBottom::SessionPanel;
    PanelRect central_bottom_rect;
    PanelRect preview;
};

PanelLayout layout_panels(const LayoutInput& input);

// The window counts as recording while the engine records or the session's take runs.
bool window_recording(const RecorderApp& app);

// The lines between the panels, in theme::SEPARATOR, each one pixel row or column wide.
void draw_panel_lines(ImDrawList* draw, const PanelLayout& layout, float display_width);

// Draws the panels of the frame in their places (frame step 9).
void draw_panels(RecorderApp& app, window::Frame& frame);

}  // namespace lumenta::app
