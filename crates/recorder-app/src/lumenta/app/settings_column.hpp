#pragma once
// The settings column's decisions apart from its drawing: the quality presets, the summary line,
// the source picker's texts, the shortcut row's status lines and the players line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumenta/app/recorder_app.hpp"
#include "lumenta/theme/palette.hpp"

namespace lumenta::app {

// Recording or stopping: the choices that reach the engine only through a new configuration wait.
bool settings_locked(recorder_engine::EngineState state);

using model::quality_fields;
const char* quality_label(QualityPreset preset);

// "4 Mb/s", "4,5 Mb/s".
std::string rate_text(std::uint32_t kbps);
// "1080p max · 30 i/s · 4,5 Mb/s".
std::string summary_line(const recorder_core::RecordingConfig& config);

// "Fenêtre · {label}" or "Écran · {label}" of the chosen source, else "Aucune source".
std::string source_button_text(const std::optional<recorder_core::VideoSource>& chosen,
                               const std::vector<recorder_core::VideoSourceInfo>& sources);
// "{kind} · {label}  ({w}×{h})".
std::string source_entry_text(const recorder_core::VideoSourceInfo& info);

struct StatusLine {
    std::string text;
    theme::Rgba colour;
    friend bool operator==(const StatusLine&, const StatusLine&) = default;
};
std::vector<StatusLine> shortcut_status_lines(bool capturing, const std::optional<std::string>& shortcut_error,
                                              const std::optional<std::string>& manager_error, bool forced);

std::string output_note(bool in_session);
// The players of the session, "{name} (hôte)" for the host, joined by ", ".
std::string players_line(const recorder_cloud::api::CaptureSession& session);

// The column's pieces, drawn at the cursor; `changed` is set, never cleared.
void video_section_header(const RecorderApp& app);
void video_source_and_quality(bool enabled, RecorderApp& app, float width, bool& changed);
void marker_shortcut_editor(RecorderApp& app);

}  // namespace lumenta::app
