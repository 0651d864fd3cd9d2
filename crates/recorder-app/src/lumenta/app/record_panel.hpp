#pragma once
// The record panel's decisions, apart from its drawing: which mode, what REC/STOP shows and does,
// the status texts, the progress table and the last recording's line. Pure functions of the
// window's state, so that tests read them as tables.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lumenta/model/window_model.hpp"
#include "lumenta/session/session_controller.hpp"
#include "recorder_cloud/api/records.hpp"
#include "recorder_engine/error.hpp"

namespace lumenta::app {

class RecorderApp;

enum class RecordPanelMode { Recording, Busy, Idle };

RecordPanelMode record_panel_mode(recorder_engine::EngineState engine_state,
                                  const std::optional<recorder_cloud::api::CaptureSession>& session,
                                  const std::optional<session::UploadStatus>& upload);

using model::RecStopAction;

struct RecStopDecision {
    bool recording = false;  // the button shows STOP
    bool enabled = false;
    RecStopAction action = RecStopAction::None;  // what a click does
    std::optional<std::string> hover;

    friend bool operator==(const RecStopDecision&, const RecStopDecision&) = default;
};

// `before_start`: the session's take has not reached its start instant yet; its STOP waits for it,
// so that the service never gets a stop time before the start time.
RecStopDecision rec_stop_decision(recorder_engine::EngineState engine_state, bool has_source,
                                  const std::optional<recorder_cloud::api::CaptureSession>& session,
                                  bool before_start = false);

// The session's take is recording but its start instant (on the service's clock) is still ahead:
// the button reads "Démarrage…" and does nothing until then.
bool take_before_start(const session::SessionController& controller, std::chrono::steady_clock::time_point now);

using model::REC_STOP_CLICK_GAP;
using model::rec_stop_click_accepted;

// While the host's stop is on its way to the service, STOP waits for the answer instead of
// sending it again.
RecStopDecision while_stop_sending(RecStopDecision decision, bool stop_sending);

// While the window waits for the uploads to close by itself, no take starts: the window would
// close in the middle of it.
inline constexpr const char* QUIT_WAITS_HOVER =
    "Fermeture prévue à la fin de l'envoi : cliquez « Ne pas fermer » pour enregistrer.";
RecStopDecision while_quit_waits(RecStopDecision decision, bool quit_waits);

// The idle mode's status line.
std::string idle_status_text(bool has_source, const std::optional<recorder_cloud::api::CaptureSession>& session);
// The recording mode's note at the right end of the row.
std::string recording_note_text(bool in_session, bool stop_sending = false);

// "Marquer ce moment" is offered only while this player's session take runs.
bool marker_button_shown(const session::SessionController& controller);

struct ProgressDescription {
    std::string title;
    std::string subtitle;
    std::optional<int> percent;
    std::optional<std::string> detail;
    std::optional<float> fraction;  // none: a moving bar
    std::optional<std::string> hover;

    friend bool operator==(const ProgressDescription&, const ProgressDescription&) = default;
};

// The busy mode's progress block; an upload status wins over a stopping engine. None when neither.
std::optional<ProgressDescription> progress_description(recorder_engine::EngineState engine_state,
                                                        const std::optional<session::UploadStatus>& upload);

// "{name} · {hh:mm:ss} · {MiB with one decimal and a point} Mo"; "non envoyé" follows the name
// of a session take's file that will not reach the service.
std::string last_recording_line(const std::filesystem::path& path, std::chrono::nanoseconds duration,
                                std::uint64_t bytes_written, bool unsent = false);
// Whole seconds as hours, minutes and seconds of at least two digits each, hours not wrapped.
std::string format_hms(std::chrono::nanoseconds duration);
// The folder "Ouvrir le dossier" opens: the path without its last component (empty when none).
std::string folder_of(const std::filesystem::path& path);

// The banner's texts.
inline constexpr const char* QUIT_BANNER_TITLE = "Fermeture à la fin de l'envoi";
inline constexpr const char* QUIT_BANNER_TEXT =
    "L'application se fermera toute seule dès que la vidéo sera arrivée sur Korvala. Si un envoi échoue, elle "
    "reste ouverte.";

// The REC/STOP button with its rules; what a click asks for goes to the model.
void rec_stop_control(RecorderApp& app, float width);
// The progress block at the cursor: the text row and the bar under it, `width` wide and 40 high.
void upload_progress_block(const ProgressDescription& progress, float width);

}  // namespace lumenta::app
