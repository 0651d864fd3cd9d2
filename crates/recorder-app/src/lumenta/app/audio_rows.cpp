// The audio inputs' rows of the settings column and the compact panel shown while recording.
#include "lumenta/app/audio_rows.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "lumenta/app/panel_draw.hpp"
#include "lumenta/app/panels.hpp"
#include "lumenta/app/recorder_app.hpp"
#include "lumenta/theme/theme.hpp"
#include "lumenta/theme/widgets.hpp"

namespace lumenta::app {

namespace {

using recorder_core::AudioInputKind;

// Border colour of each settings row's frame, passed to framed as its stroke.
constexpr theme::Rgba ROW_STROKE = theme::Rgba::opaque(46, 30, 35);
// Width kept for the input's name in the compact frame: the mute chip starts this far plus the
// item spacing from the left, and the gain line is indented by the same amount.
constexpr float NAME_WIDTH = 84;
// Width of the dB read-out right of the gain slider. The slider gets what is left after this box
// and an 8-wide gap, and the value is right-aligned inside the box.
constexpr float DB_BOX_WIDTH = 56;
constexpr float LINE_HEIGHT = 32;  // the minimum interactive height

// Settings row: margins 10, mute line 24, device 22, gain line, meter 6, with gaps of 6.
constexpr float ROW_HEIGHT = 10 + 24 + 6 + 22 + 6 + LINE_HEIGHT + 6 + 6 + 10;
// Compact frame: margins 10, mute line 24, gain line, one item gap of 8.
constexpr float COMPACT_HEIGHT = 10 + 24 + 8 + LINE_HEIGHT + 10;
// Left and right inset of the compact panel's two frames; audio_panel subtracts twice this from
// the available width before halving it into columns.
constexpr float COMPACT_MARGIN_X = 16;
// Top inset of the compact frames; audio_panel_height adds twice this to COMPACT_HEIGHT.
constexpr float COMPACT_MARGIN_Y = 12;

// Read-only counterpart of audio_input_config for a const app: Microphone maps to the microphone
// settings and any other kind maps to system_audio.
const recorder_core::AudioInputConfig& input_config(const RecorderApp& app, AudioInputKind input) {
    return input == AudioInputKind::Microphone ? app.model.config.microphone : app.model.config.system_audio;
}

// A framed child region of a fixed height; the content runs only while it is visible.
template <class Content>
void framed(const char* id, ImVec2 size, theme::Rgba fill, theme::Rgba stroke, ImVec2 margin, ImVec2 spacing,
            Content&& content) {
    // Four style vars and two colours are pushed here, and the same counts are popped after
    // EndChild, so adding a push means changing the pop counts too.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, fill.to_vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, stroke.to_vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, spacing);
    // The frame has a fixed height, and these flags keep content that overruns it from turning it
    // into a scrolling region.
    if (ImGui::BeginChild(id, size, true, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
        content();
    }
    // EndChild runs whether or not BeginChild returned true, which the toolkit requires; only the
    // content is skipped when the child is not visible.
    ImGui::EndChild();
    ImGui::PopStyleVar(4);
    ImGui::PopStyleColor(2);
}

// The name of an input in saira-600 14, centred on `cy`.
void name_label(AudioInputKind input, float x, float cy) {
    // A wrap width of 1e9 keeps the name on one line. The galley's height is handed to draw::place
    // so the label sits on the cy line.
    const auto name = theme::text_galley(audio_input_name(input), theme::FontName::Saira600, 14, theme::TEXT, 1e9f);
    draw::place(x, cy, name.size.y);
    draw::text_item(name);
}

// Reads muted once, before the chip is drawn, so the tooltip and the value sent to set_muted both
// come from this frame's state. A click asks the model for the opposite value.
void mute_chip_at(RecorderApp& app, AudioInputKind input, float x, float cy) {
    const auto& cfg = audio_input_config(app.model.config, input);
    draw::place(x, cy, 24);
    const auto r = theme::mute_chip(cfg.muted);
    draw::hover_text(r.hovered, cfg.muted ? "Réactiver" : "Couper");
    if (r.clicked) app.model.set_muted(input, !cfg.muted);
}

// The chip's width is its label in Saira 400 at 12 plus 16, rounded up. Callers use it to
// right-align the chip or to place what follows it.
float mute_chip_width(bool muted) {
    return std::ceil(theme::text_galley(muted ? "Coupé" : "Muet", theme::FontName::Saira400, 12, theme::TEXT, 1e9f).size.x +
                     16);
}

// When the engine has no levels object, peak and rms fall back to 0 and the meter draws empty. The
// muted flag is passed along with the levels.
void meter(const RecorderApp& app, AudioInputKind input, float height) {
    const auto& levels = app.engine.levels;
    const float peak = levels ? levels->peak(input) : 0.0f;
    const float rms = levels ? levels->rms(input) : 0.0f;
    theme::level_meter(peak, rms, input_config(app, input).muted, height);
}

// The device picker's button: the name, a chevron at the right; true when clicked.
bool device_button(const std::string& text, float avail) {
    // Disabled comes from an enclosing BeginDisabled region. The button still lays out and
    // hit-tests, but its colour dims and a click is not returned.
    const bool disabled = theme::region_disabled();
    const ImGuiID id = ImGui::GetID("device_picker");
    // The wrap width leaves 16 for the chevron and is floored at 40, so a very narrow column still
    // gets a label.
    const auto galley = theme::text_galley(text, theme::FontName::Saira400, 13, theme::TEXT, std::max(avail - 16, 40.0f));
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // The height of 22 matches the device line in ROW_HEIGHT. The width is the text plus 16,
    // rounded up: a 100.3-wide name gives 117.
    const ImRect bb(pos, ImVec2(pos.x + std::ceil(galley.size.x + 16), pos.y + 22));
    ImGui::ItemSize(bb.GetSize());
    // ItemAdd returns false when the box is clipped out; then nothing is painted and no click is
    // reported.
    if (!ImGui::ItemAdd(bb, id)) return false;
    bool hovered = false;
    bool held = false;
    const bool clicked =
        ImGui::ButtonBehavior(bb, id, &hovered, &held) || draw::pressed_through_popup(bb, "device_popup");
    theme::Rgba colour = hovered && !disabled ? theme::TEXT : theme::TEXT_MUTED;
    if (disabled) colour = colour.at_opacity(theme::DISABLED_OPACITY);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The centre line is rounded to a whole pixel so the text and the chevron line up on it.
    const float cy = std::round(bb.GetCenter().y);
    galley.paint(dl, ImVec2(bb.Min.x, std::round(cy - galley.size.y / 2)), colour);
    theme::chevron(dl, bb.Max.x - 5, cy, colour);
    // A teal outline 2 outside the box marks keyboard focus.
    if (theme::keyboard_focused(id)) {
        theme::stroke_rect(dl, ImVec2(bb.Min.x - 2, bb.Min.y - 2), ImVec2(bb.Max.x + 2, bb.Max.y + 2), theme::TEAL);
    }
    return clicked && !disabled;
}

}  // namespace

// ---------------------------------------------------------------- decisions

float gain_to_db(float gain) { return 20.0f * std::log10(std::max(gain, 0.001f)); }
// Inverse of gain_to_db: 0 dB gives 1 and -6 dB about 0.501. Because gain_to_db floors gains at
// 0.001, a gain of 0 reads as -60 dB.
float db_to_gain(float db) { return std::pow(10.0f, db / 20.0f); }

const char* audio_input_name(AudioInputKind input) {
    return input == AudioInputKind::Microphone ? "Micro" : "Son du jeu";
}

recorder_core::AudioInputConfig& audio_input_config(recorder_core::RecordingConfig& config, AudioInputKind input) {
    return input == AudioInputKind::Microphone ? config.microphone : config.system_audio;
}

// Microphone lists sources.inputs, and any other kind lists sources.outputs.
const std::vector<recorder_core::AudioDevice>& audio_devices(const recorder_core::SourceList& sources,
                                                             AudioInputKind input) {
    return input == AudioInputKind::Microphone ? sources.inputs : sources.outputs;
}

// Linear search by id. A chosen id that is no longer in the list shows the same "Désactivé" as no
// choice.
std::string device_button_text(const std::vector<recorder_core::AudioDevice>& devices,
                               const std::optional<recorder_core::AudioDeviceId>& chosen) {
    if (chosen) {
        for (const auto& d : devices) {
            if (d.id == *chosen) return d.name;
        }
    }
    return "Désactivé";
}

// ---------------------------------------------------------------- drawing

std::optional<DeviceChoice> device_popup(const std::vector<recorder_core::AudioDevice>& devices,
                                         const std::optional<recorder_core::AudioDeviceId>& current) {
    // Stays empty unless a click picks something other than current, so clicking the entry that is
    // already selected yields no change.
    std::optional<DeviceChoice> choice;
    // The off entry is marked selected when current is empty, and it yields a choice only when a
    // device was set.
    if (ImGui::Selectable("Désactivé", !current) && current) choice = DeviceChoice{std::nullopt};
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& d = devices[i];
        const bool selected = current && *current == d.id;
        // IDs are pushed by index so two devices with the same name remain distinct items.
        ImGui::PushID(static_cast<int>(i));
        if (ImGui::Selectable(d.name.c_str(), selected) && !selected) choice = DeviceChoice{d.id};
        ImGui::PopID();
    }
    return choice;
}

void mute_toggle(RecorderApp& app, AudioInputKind input) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    // The centre line is half of the 24-high mute line.
    const float cy = pos.y + 12;
    name_label(input, pos.x, cy);
    // The chip is right-aligned: its left edge is the full width minus its own width for the
    // current mute state.
    mute_chip_at(app, input, pos.x + width - mute_chip_width(input_config(app, input).muted), cy);
    // The cursor is reset and a Dummy of the full line size is added, so the layout advances by
    // exactly one 24-high line whatever the label and chip did to the cursor.
    ImGui::SetCursorScreenPos(pos);
    ImGui::Dummy(ImVec2(width, 24));
}

void gain_slider(RecorderApp& app, AudioInputKind input) {
    const auto& cfg = audio_input_config(app.model.config, input);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float cy = pos.y + LINE_HEIGHT / 2;
    // The slider takes what is left after the dB box and the 8 gap, floored: with 300 available it
    // gets 300 - 56 - 8 = 236.
    const float slider_width = std::floor(ImGui::GetContentRegionAvail().x - DB_BOX_WIDTH - 8);
    // The slider edits a dB copy. The stored linear gain changes only when the slider reports a
    // change, converted back with db_to_gain.
    float db = gain_to_db(cfg.gain);
    draw::place(pos.x, cy, 20);
    if (theme::db_slider(db, slider_width).changed) app.model.set_gain(input, db_to_gain(db));
    const auto value = theme::text_galley(theme::format_db(db), theme::FontName::JetBrainsMono, 12, theme::TEXT, DB_BOX_WIDTH);
    // Right edge of the dB box; the value is placed so its right edge meets it, which right-aligns
    // the number.
    const float box_right = pos.x + slider_width + 8 + DB_BOX_WIDTH;
    draw::place(box_right - value.size.x, cy, value.size.y);
    draw::text_item(value);
    ImGui::SetCursorScreenPos(pos);
    // Advances the layout by the slider, the gap and the box on one LINE_HEIGHT line, whatever the
    // placed items did to the cursor.
    ImGui::Dummy(ImVec2(slider_width + 8 + DB_BOX_WIDTH, LINE_HEIGHT));
}

// Pushing the input kind as ID keeps the two rows' child, device_picker and device_popup ids
// apart.
bool audio_source_row(RecorderApp& app, AudioInputKind input, bool locked) {
    bool changed = false;
    const float width = std::floor(ImGui::GetContentRegionAvail().x);
    ImGui::PushID(static_cast<int>(input));
    framed("##audio_row", ImVec2(width, ROW_HEIGHT), theme::BG_DEEP, ROW_STROKE, ImVec2(10, 10), ImVec2(8, 6), [&] {
        mute_toggle(app, input);

        // Only the device picker and its popup sit inside the locked region; the mute line above
        // and the gain slider and meter below stay usable.
        ImGui::BeginDisabled(locked);
        const auto& devices = audio_devices(app.model.sources, input);
        const auto& cfg = audio_input_config(app.model.config, input);
        if (device_button(device_button_text(devices, cfg.device), ImGui::GetContentRegionAvail().x)) {
            draw::toggle_popup("device_popup");
        }
        // Anchors the popup under the device button's bottom-left corner. It must be set before
        // BeginPopup to apply to the popup's window.
        ImGui::SetNextWindowPos(ImVec2(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y));
        {
            const theme::MenuStyle menu;
            if (ImGui::BeginPopup("device_popup")) {
                if (auto choice = device_popup(devices, cfg.device)) {
                    // changed takes what choose_audio_device returns, and |= keeps it true for
                    // this call once it is set.
                    changed |= app.model.choose_audio_device(input, std::move(choice->device));
                }
                ImGui::EndPopup();
            }
        }
        ImGui::EndDisabled();

        gain_slider(app, input);
        // Meter 6 high, matching the meter line in ROW_HEIGHT.
        meter(app, input, 6);
    });
    ImGui::PopID();
    return changed;
}

// Lays out one compact frame: the name, mute chip and meter on a 24-high first line, then the gain
// line starting under the chip.
void compact_audio_rows(RecorderApp& app, AudioInputKind input) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float cy = pos.y + 12;
    name_label(input, pos.x, cy);
    float x = pos.x + NAME_WIDTH + spacing;
    mute_chip_at(app, input, x, cy);
    x += mute_chip_width(input_config(app, input).muted) + spacing;
    // The meter's top is at cy - 4, which centres the 8-high meter on the line.
    ImGui::SetCursorScreenPos(ImVec2(x, cy - 4));
    meter(app, input, 8);

    // Indents the gain line by the name column plus spacing, rounded to 1/32 px: with
    // audio_panel's spacing of 12 that is 96. It sits 24 + 8 below the top, which is the mute line
    // plus the item gap in COMPACT_HEIGHT.
    ImGui::SetCursorScreenPos(ImVec2(pos.x + std::round((spacing + NAME_WIDTH) * 32) / 32, pos.y + 24 + 8));
    gain_slider(app, input);
}

void audio_panel(RecorderApp& app) {
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    constexpr float SPACING = 12;
    // Two equal columns between the margins with one gap: 600 available gives (600 - 32 - 12) / 2
    // = 278 per frame.
    const float column = std::floor((avail.x - 2 * COMPACT_MARGIN_X - SPACING) / 2);
    const AudioInputKind inputs[2] = {AudioInputKind::Microphone, AudioInputKind::System};
    for (int i = 0; i < 2; ++i) {
        ImGui::SetCursorScreenPos(
            ImVec2(origin.x + COMPACT_MARGIN_X + static_cast<float>(i) * (column + SPACING), origin.y + COMPACT_MARGIN_Y));
        // The same child name is reused for both frames, so the index ID keeps them apart.
        ImGui::PushID(i);
        framed("##compact_audio", ImVec2(column, COMPACT_HEIGHT), theme::BG, theme::SEPARATOR, ImVec2(12, 10),
               ImVec2(SPACING, 8), [&] { compact_audio_rows(app, inputs[i]); });
        ImGui::PopID();
    }
}

// COMPACT_HEIGHT (84) plus the top and bottom margins gives 108; the app is not read.
float audio_panel_height(const RecorderApp&) { return COMPACT_HEIGHT + 2 * COMPACT_MARGIN_Y; }

}  // namespace lumenta::app
