#pragma once
// The widgets every panel draws with, in place of ImGui's stock ones. Each is called every frame
// inside an ImGui window: it allocates its rectangle at the cursor, paints it on the window's draw
// list and returns what the user did. None keeps state between frames. Sizes are in points.
//
// Widgets that can be focused or pressed take their ImGui id from their label, or from a fixed
// name ("db_slider", "mute_chip", "rec_stop"): push an id (ImGui::PushID) around repeated ones.
// Inside ImGui::BeginDisabled they sense no clicks and fade as the window's opacity rule says.

#include <array>
#include <cstdint>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

#include "lumenta/theme/fonts.hpp"
#include "lumenta/theme/palette.hpp"

namespace lumenta::theme {

struct Response {
    bool hovered = false;
    bool pressed = false;  // held down this frame
    bool clicked = false;  // click released on it this frame
    bool focused = false;  // keyboard focus
    bool changed = false;  // the value moved
    ImVec2 min{0, 0};
    ImVec2 max{0, 0};
};

// Text laid out once for this frame: a font at a size, a colour and optional letter spacing.
struct Galley {
    ImFont* font = nullptr;
    float font_size = 0;
    float letter_spacing = 0;  // extra advance between glyphs
    float wrap_width = 0;      // 0: one row
    Rgba colour;
    std::string text;
    ImVec2 size{0, 0};

    void paint(ImDrawList* draw_list, ImVec2 top_left) const { paint(draw_list, top_left, colour); }
    void paint(ImDrawList* draw_list, ImVec2 top_left, Rgba with_colour) const;
};

// Upper-cased (French letters included) in saira-condensed-700, letters spaced by
// round(size × 0.14), one row.
Galley caption_galley(std::string_view text, Rgba colour, float size);
// Rows no wider than wrap_width, broken between words only (a word longer than a row is cut).
Galley wrapped_galley(std::string_view text, FontName name, float size, Rgba colour, float wrap_width);
// The text with no-break spaces where French keeps a mark with its word ("seules ; une",
// "« mot »"), so that wrapping never starts a row with the mark. What wrapped text draws.
std::string keep_marks_with_words(std::string_view text);
// One row no wider than max_width (negative counts as 0); a longer text is cut and ends with "…".
Galley text_galley(std::string_view text, FontName font, float size, Rgba colour, float max_width);

// Inside ImGui::BeginDisabled.
bool region_disabled();
// Focus the user can see on the item `id`: reached with the keyboard, in the focused window.
bool keyboard_focused(ImGuiID id);
// A 1-pixel outline just inside the rectangle, crisp at any scale.
void stroke_rect(ImDrawList* dl, ImVec2 min, ImVec2 max, Rgba colour);

// The pickers' chevron: an open "v" centred on (x, cy).
void chevron(ImDrawList* dl, float x, float cy, Rgba colour);
// A picker's face, 36 points high: `text` on BG_DEEP and the chevron; hovered, or while its popup
// is `open`, it lights up. None when the window skips it.
std::optional<Response> picker_button(const char* id_name, std::string_view text, float width, bool open);
// Equal segments on the available width, 32 points high; the selected one filled and outlined in
// ACCENT. The segment clicked this frame, never the selected one nor any while disabled.
std::optional<int> segmented_control(const char* id_name, std::span<const std::string_view> labels, int selected);

Response styled_button(std::string_view label, const ButtonStyle& style, float min_width = 0.0f);
Response small_text_button(std::string_view label);
// A check box in the widget states' colours: a 16-point icon with an 8-point mark, its label 8
// points after it. Flips `checked` on a click; the response is changed then.
inline constexpr float CHECKBOX_ICON_WIDTH = 16;
inline constexpr float CHECKBOX_INNER_WIDTH = 8;
inline constexpr float CHECKBOX_ICON_SPACING = 8;
Response checkbox(std::string_view label, bool& checked);
// `caption`, when given, replaces REC/STOP and its sign (a take about to start).
Response rec_stop_button(bool recording, bool enabled, float width, const char* caption = nullptr);

enum class ChipMarkerKind { None, Diamond, Dot };
struct ChipMarker {
    ChipMarkerKind kind = ChipMarkerKind::None;
    Rgba colour;
};
void status_chip(std::string_view caption, std::optional<std::string_view> detail, Rgba text, Rgba fill,
                 ChipMarker marker = {});
Response mute_chip(bool muted);
// Gain in dB, −30 … +12 by 0.5; drag or click on the track, arrow keys while focused.
Response db_slider(float& db, float width);
// Peak and RMS of one input as linear values, on the full available width.
Response level_meter(float peak, float rms, bool muted, float height);
// The indeterminate bar asks for repaints while shown, so its stripes move.
void progress_bar(bool determinate, float fraction, float width, float height);
void separator_line(Rgba colour);
// The busy indicator every panel shows: an arc of the default size (the minimum interactive
// height) in TEXT, painted with its top-left corner at `top_left`. It turns once a second and asks
// for its next frame 33 ms on: 30 frames a second move it smoothly.
constexpr float SPINNER_SIZE = 32;
constexpr auto SPINNER_REPAINT = std::chrono::milliseconds(33);
void spinner(ImVec2 top_left);
// A text field's 1-px outline: BORDER at rest, TEXT_MUTED hovered, TEAL while it has the focus.
Rgba field_outline_colour(bool focused, bool hovered);
// Draws that outline around the field just drawn (the last item).
void field_outline();
Response section_caption(std::string_view text);
void section_header(std::string_view text);
Response body_label(std::string_view text);
Response muted_label(std::string_view text);
Response colored_label(std::string_view text, Rgba colour);
Response status_label(std::string_view text, Rgba colour);

// "+3,0 dB", "−12,3 dB", "0,0 dB".
std::string format_db(float db);
// Mebibytes without unit: "9,5" below 10, "10", "153" from there on.
std::string format_mb(std::uint64_t bytes);

// Pure pieces, exposed for tests.

// Six corners, top-right and bottom-left cut by min(chamfer, width/2, height/2).
std::array<ImVec2, 6> chamfer_points(ImVec2 min, ImVec2 max, float chamfer);
// To the physical pixel grid: × pixels_per_point, rounded half away from zero, divided back.
float snap(float points, float pixels_per_point);
ImVec2 snap(ImVec2 points, float pixels_per_point);
// Pixels per point of the current frame (ImGuiIO::DisplayFramebufferScale, set by the shell).
float pixels_per_point();

float caption_letter_spacing(float size);

inline constexpr float DB_MIN = -30.0f;
inline constexpr float DB_MAX = 12.0f;
inline constexpr float DB_STEP = 0.5f;
// The gain under the pointer: −30 at the track's left end, +12 at its right, by steps of 0.5.
float slider_value_from_pointer(float pointer_x, float track_left, float track_right);
// The gain after `steps` arrow presses (right +1, left −1), clamped.
float slider_value_after_keys(float db, int steps);

inline constexpr int METER_SEGMENTS = 8;
// A linear level in dBFS, −60 for silence.
float level_dbfs(float linear);
struct MeterSegments {
    int lit = 0;           // segments lit by the RMS
    int peak_segment = 0;  // 1-based segment the peak reaches, 0 for none
    std::array<Rgba, METER_SEGMENTS> colours{};
};
MeterSegments meter_segments(float peak, float rms, bool muted);

// Width of a status chip from the widths of its parts (before rounding up).
float chip_width(float caption_width, std::optional<float> detail_width, bool with_marker);

}  // namespace lumenta::theme
