// The settings column: source, quality, audio inputs, output folder, marker shortcut and, while
// an own video waits for upload, the session's players.
#include "lumenta/app/settings_column.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>

#include "lumenta/app/audio_rows.hpp"
#include "lumenta/app/panel_draw.hpp"
#include "lumenta/app/panels.hpp"
#include "lumenta/app/text_input.hpp"
#include "lumenta/theme/theme.hpp"
#include "lumenta/theme/widgets.hpp"
#include "recorder_core/text.hpp"

namespace lumenta::app {

namespace {

using recorder_core::EncoderPreset;
using recorder_core::VideoSource;
using recorder_engine::EngineState;

// The fixed height of the section header row, and the minimum height of the shortcut row. Text in
// those rows is centred at half this height.
constexpr float LINE_HEIGHT = 32;  // the minimum interactive height
// Used as the scrolling child's window padding on all four sides.
constexpr float COLUMN_MARGIN = 16;

// Any source that is not a window gets the screen word.
const char* kind_word(const VideoSource& source) { return source.is_window() ? "Fenêtre" : "Écran"; }

// When `enabled` is false, the && short-circuits and draw::pressed_through_popup is never called.
bool pressed_through_popup_enabled(const ImRect& bb, const char* popup, bool enabled) {
    return enabled && draw::pressed_through_popup(bb, popup);
}

// Clicking the button first refreshes the source list, then toggles the popup. Choosing an entry
// other than the selected one calls choose_video_source, and its result is ORed into `changed`, so
// a true from earlier in the frame survives.
void source_picker(RecorderApp& app, float width, bool& changed) {
    const bool enabled = !theme::region_disabled();
    const auto face = theme::picker_button("source_picker",
                                           source_button_text(app.model.config.video_source, app.model.sources.video), width,
                                           ImGui::IsPopupOpen("source_popup"));
    // Without a face there is no rectangle to anchor the popup to, so the picker draws nothing
    // more this frame.
    if (!face) return;
    const ImRect bb(face->min, face->max);
    const bool clicked = face->clicked || pressed_through_popup_enabled(bb, "source_popup", enabled);

    // `enabled` is tested again because face->clicked, unlike the popup helper above, is not gated
    // by it.
    if (clicked && enabled) {
        // The list is refreshed before the popup opens, so the entries reflect the sources present
        // at the time of the click.
        app.model.list_sources();
        draw::toggle_popup("source_popup");
    }
    // Anchors the popup at the button's bottom-left corner, at least as wide as the button and
    // with no upper limit.
    ImGui::SetNextWindowPos(ImVec2(bb.Min.x, bb.Max.y));
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(FLT_MAX, FLT_MAX));
    const theme::MenuStyle menu;
    if (ImGui::BeginPopup("source_popup")) {
        for (std::size_t i = 0; i < app.model.sources.video.size(); ++i) {
            const auto& info = app.model.sources.video[i];
            // With no source chosen, no entry is marked as selected.
            const bool selected = app.model.config.video_source && *app.model.config.video_source == info.source;
            // Pushing the index as ID keeps entries distinct even when two of them produce the
            // same text.
            ImGui::PushID(static_cast<int>(i));
            // The `&& !selected` makes clicking the entry that is already selected a no-op.
            if (ImGui::Selectable(source_entry_text(info).c_str(), selected) && !selected) {
                changed |= app.model.choose_video_source(info.source);
            }
            ImGui::PopID();
        }
        ImGui::EndPopup();
    }
}

// A label's index is used as the QualityPreset's value in both directions, so the array order must
// match the enum's underlying values 0, 1 and 2.
void quality_control(RecorderApp& app, bool& changed) {
    const std::array<std::string_view, 3> labels = {quality_label(QualityPreset::Performance),
                                                    quality_label(QualityPreset::Balanced),
                                                    quality_label(QualityPreset::Quality)};
    if (const auto picked = theme::segmented_control("quality_segment", labels, static_cast<int>(app.model.quality))) {
        app.model.choose_quality(static_cast<QualityPreset>(*picked));
        // Any pick sets `changed`, including a pick of the segment that is already current, if
        // segmented_control reports one.
        changed = true;
    }
}

// A caption preceded by `space` points beyond the item spacing.
void caption_after(float space, const char* text) {
    // `space` is added to the cursor's Y position on top of the normal item spacing.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + space);
    theme::section_caption(text);
}

}  // namespace

// ---------------------------------------------------------------- decisions

bool settings_locked(EngineState state) { return state == EngineState::Recording || state == EngineState::Stopping; }

// Any value outside the three cases falls through to the empty string.
const char* quality_label(QualityPreset preset) {
    switch (preset) {
    case QualityPreset::Performance: return "Performance";
    case QualityPreset::Balanced: return "Équilibré";
    case QualityPreset::Quality: return "Qualité";
    }
    return "";
}

// Whole megabits drop the decimals: 4000 gives "4 Mb/s". Otherwise there is one decimal with a
// comma separator: 12300 becomes 12.3, formatted "12.3", then shown as "12,3 Mb/s". Zero gives "0
// Mb/s".
std::string rate_text(std::uint32_t kbps) {
    if (kbps % 1000 == 0) return fmt::format("{} Mb/s", kbps / 1000);
    auto text = fmt::format("{:.1f} Mb/s", static_cast<double>(kbps) / 1000.0);
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

std::string summary_line(const recorder_core::RecordingConfig& config) {
    return fmt::format("{}p max · {} i/s · {}", config.max_height, config.fps, rate_text(config.video_bitrate_kbps));
}

// A chosen source that is missing from `sources` gives "Aucune source", the same text as when no
// source is chosen.
std::string source_button_text(const std::optional<VideoSource>& chosen,
                               const std::vector<recorder_core::VideoSourceInfo>& sources) {
    if (chosen) {
        for (const auto& info : sources) {
            if (info.source == *chosen) return fmt::format("{} · {}", kind_word(info.source), info.label);
        }
    }
    return "Aucune source";
}

std::string source_entry_text(const recorder_core::VideoSourceInfo& info) {
    return fmt::format("{} · {}  ({}×{})", kind_word(info.source), info.label, info.width, info.height);
}

// While capturing there is exactly one line: the capture error in amber, or the hint, and any
// manager error is not shown. Otherwise the first line is the manager error or the explanation,
// and the forced note may follow, so the result has one or two lines.
std::vector<StatusLine> shortcut_status_lines(bool capturing, const std::optional<std::string>& shortcut_error,
                                              const std::optional<std::string>& manager_error, bool forced) {
    if (capturing) {
        if (shortcut_error) return {{*shortcut_error, theme::AMBER}};
        return {{"Échap pour annuler. Les touches de fonction (F1…F24) marchent seules ; une lettre ou un chiffre "
                 "demande Ctrl, Alt ou Super.",
                 theme::TEXT_DIM}};
    }
    std::vector<StatusLine> lines;
    if (manager_error) {
        lines.push_back({fmt::format("Raccourci indisponible ({}). Choisis-en un autre ; le bouton Marquer reste "
                                     "utilisable.",
                                     *manager_error),
                         theme::AMBER});
    } else {
        lines.push_back({"Pendant une prise en session, ce raccourci pose un signet dans la review, même depuis le jeu.",
                         theme::TEXT_DIM});
    }
    if (forced) lines.push_back({"Imposé au lancement par KR_MARKER_KEY.", theme::TEXT_DIM});
    return lines;
}

std::string output_note(bool in_session) {
    return in_session ? "MP4 conservé sur le disque · envoi automatique" : "MP4 conservé sur le disque";
}

// Names appear in participant order, and a session with no participants gives an empty string.
std::string players_line(const recorder_cloud::api::CaptureSession& session) {
    std::string out;
    for (const auto& p : session.participants) {
        if (!out.empty()) out += ", ";
        out += p.is_host ? fmt::format("{} (hôte)", p.username) : p.username;
    }
    return out;
}

// ---------------------------------------------------------------- drawing

void video_section_header(const RecorderApp& app) {
    // Both texts are centred vertically at cy. The cursor is then reset to the row's start, and a
    // Dummy the full width of the row and LINE_HEIGHT tall advances the layout, whatever height
    // the text items took.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const float cy = pos.y + LINE_HEIGHT / 2;
    const auto caption = theme::caption_galley("Vidéo", theme::TEXT_MUTED, 13);
    draw::place(pos.x, cy, caption.size.y);
    draw::text_item(caption);
    if (settings_locked(app.model.engine_state)) {
        const auto locked = theme::text_galley("Verrouillé", theme::FontName::Saira400, 12, theme::TEXT_DIM, width);
        // Right-aligned: its left edge is the column's right edge minus the text's width.
        draw::place(pos.x + width - locked.size.x, cy, locked.size.y);
        draw::text_item(locked);
    }
    ImGui::SetCursorScreenPos(pos);
    ImGui::Dummy(ImVec2(width, LINE_HEIGHT));
}

// Every control in the block shares one disabled scope, and BeginDisabled and EndDisabled must
// stay paired.
void video_source_and_quality(bool enabled, RecorderApp& app, float width, bool& changed) {
    ImGui::BeginDisabled(!enabled);
    source_picker(app, width, changed);
    quality_control(app, changed);
    theme::status_label(summary_line(app.model.config), theme::TEXT_DIM);
    ImGui::EndDisabled();
}

void marker_shortcut_editor(RecorderApp& app) {
    const bool capturing = app.model.capturing_shortcut;
    // The lines are computed before the button is handled, so a click shows its new status lines
    // only from the next frame.
    const auto lines = shortcut_status_lines(capturing, app.model.shortcut_error, app.hotkey.manager_error, app.model.shortcut_forced);

    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const char* button = capturing ? "Annuler" : "Modifier";
    // The button's width is its label's width at 14 px plus 32 of padding, rounded up. The 1e9
    // wrap width keeps the measure on one line.
    const float button_width =
        std::ceil(theme::text_galley(button, theme::FontName::Saira600, 14, theme::TEXT, 1e9f).size.x + 32);
    // Wrapped, never cut: the prompt and a long label take more rows in a narrow column.
    const auto text = theme::wrapped_galley(capturing ? "Appuie sur la touche ou la combinaison…" : app.hotkey.label,
                                            theme::FontName::JetBrainsMono, 13, capturing ? theme::GREEN : theme::TEXT,
                                            width - button_width - 8);
    // The row grows past LINE_HEIGHT only when the wrapped text is taller; 40 px of text gives a
    // 40 px row.
    const float row_height = std::max(LINE_HEIGHT, std::ceil(text.size.y));
    draw::place(pos.x, pos.y + row_height / 2, text.size.y);
    draw::text_item(text);
    draw::place(pos.x + width - button_width, pos.y + row_height / 2, theme::BUTTON_SECONDARY.height);
    if (theme::styled_button(button, theme::BUTTON_SECONDARY, 0).clicked) {
        // This cancels exactly like a plain Escape in run_shortcut_capture. The stored shortcut is
        // registered again, and a failure is kept in manager_error.
        if (capturing) {
            app.model.end_shortcut_capture();
            if (auto registered = app.hotkey.register_hotkey(app.hotkey.shortcut); !registered) {
                app.hotkey.manager_error = registered.error().display();
            }
        } else {
            // The current shortcut is unregistered before capture starts; cancelling registers it
            // again.
            app.hotkey.unregister_current();
            app.model.start_shortcut_capture();
        }
    }
    // As in the header, a Dummy over the whole row reserves its height in the layout.
    ImGui::SetCursorScreenPos(pos);
    ImGui::Dummy(ImVec2(width, row_height));
    for (const auto& line : lines) theme::status_label(line.text, line.colour);
}

// Parts are drawn top to bottom, and each one ORs its change into a single flag, so apply_config
// runs at most once per frame. The padding is popped right after BeginChild, because it only
// matters when the child window is created. EndChild stays outside the `if`, since ImGui requires
// it whatever BeginChild returned.
void settings_column(RecorderApp& app) {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(COLUMN_MARGIN, COLUMN_MARGIN));
    const bool shown = ImGui::BeginChild("##settings_scroll", ImGui::GetContentRegionAvail(), false,
                                         ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PopStyleVar();
    if (shown) {
        const bool locked = settings_locked(app.model.engine_state);
        // Rounded down to whole pixels and passed to the source picker and the output folder
        // field.
        const float w = std::floor(ImGui::GetContentRegionAvail().x);
        bool changed = false;

        video_section_header(app);
        video_source_and_quality(!locked, app, w, changed);

        caption_after(8, "Audio");
        changed |= audio_source_row(app, recorder_core::AudioInputKind::Microphone, locked);
        changed |= audio_source_row(app, recorder_core::AudioInputKind::System, locked);

        caption_after(8, "Sortie");
        ImGui::BeginDisabled(locked);
        ImGui::PushFont(theme::font(theme::FontName::JetBrainsMono, 12));
        ImGui::PushStyleColor(ImGuiCol_Text, theme::BODY_TEXT.to_vec4());
        // The vertical padding aims at a 36 px field: a 12 px font gives (36 − 12) / 2 = 12 on
        // each side. The padding never goes below 8, so a 24 px font would get 8 rather than 6.
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, std::max(8.0f, (36 - ImGui::GetFontSize()) / 2)));
        ImGui::SetNextItemWidth(w);
        input_text("##output_dir", nullptr, app.model.text_input(model::TextInput::OutputDir));
        theme::field_outline();
        // The folder is committed only when the field stops being active, not on every keystroke.
        if (ImGui::IsItemDeactivated()) changed |= app.model.commit_output_dir();
        // The pops run in the reverse order of the pushes above.
        ImGui::PopStyleVar();
        ImGui::PopStyleColor();
        ImGui::PopFont();
        ImGui::EndDisabled();
        // The note is drawn outside the disabled scope, so it keeps its colour while recording.
        theme::status_label(output_note(app.model.controller.session.has_value()), theme::TEXT_MUTED);

        caption_after(8, "Raccourci signet");
        marker_shortcut_editor(app);

        const auto& session = app.model.controller.session;
        // Players are listed only when there is a session and upload_status reports true for it.
        if (session && session::upload_status(app.model.controller)) {
            caption_after(4, fmt::format("Joueurs · {}", session->participants.size()).c_str());
            theme::colored_label(players_line(*session), theme::BODY_TEXT);
        }
        if (changed) app.model.apply_config();
    }
    ImGui::EndChild();
}

}  // namespace lumenta::app
