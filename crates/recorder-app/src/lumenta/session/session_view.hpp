#pragma once
// What the session panel and the session lists show, decided from the controller's state without
// drawing: which card, the status words and their colours, the players' labels, the takes' states,
// the review address and the invitation code's rules. The drawing code only lays these out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumenta/session/session_controller.hpp"
#include "lumenta/theme/palette.hpp"
#include "recorder_cloud/api/records.hpp"

namespace lumenta::session {

namespace api = recorder_cloud::api;

// Colours of single pieces of these panels.
inline constexpr theme::Rgba ROSE = theme::Rgba::opaque(255, 143, 162);           // recording words
inline constexpr theme::Rgba ROW_SEPARATOR = theme::Rgba::opaque(46, 30, 35);     // lines between rows
inline constexpr theme::Rgba WAITING_FILL = theme::Rgba::opaque(42, 32, 22);      // a player not started
inline constexpr theme::Rgba SENDING_FILL = theme::Rgba::opaque(26, 34, 33);      // a take being sent

// A text with its colour.
struct Word {
    std::string text;
    theme::Rgba colour;

    friend bool operator==(const Word&, const Word&) = default;
};

// What the session panel draws this frame.
enum class PanelContent {
    LoginPrompt,  // signed out
    Lobby,        // signed in, no session
    TakesOnly,    // in a session while own videos are pending (nothing when there is no take)
    Players,      // in a session: the players card, then the takes card when there are takes
};
PanelContent panel_content(const SessionController& controller);

// Guests not ready; the host's own readiness never counts.
std::size_t not_ready_count(const api::CaptureSession& session);
// Some take's first own slot is still pending or uploading on the service.
bool own_upload_pending(const api::CaptureSession& session);

// The players card's header word: "Tous prêts", "{n} pas prêt(s)", …
Word session_status_word(api::SessionStatus status, std::size_t not_ready);
std::string players_caption(std::size_t participants);
// The name in a players cell: "{} (vous)" for the user.
std::string player_name(const api::Participant& participant);
// The word under a player's name; none once the session is closed.
std::optional<Word> player_state_word(api::SessionStatus status, const api::Participant& participant);
// "Jeu détecté : {} ({}/{} joueur(s))".
std::string detected_game_text(const api::DetectedGame& game);
std::string leave_label(bool host);
// In the lobby anyone may leave; a guest also may once its own take is finished, whatever the host
// does (a host gone mid-take leaves the session stopped). Never while an own video is pending.
bool leave_enabled(api::SessionStatus status, bool own_upload_pending, bool host, bool own_take_finished);
// The hint beside the controls; none once the session is closed.
std::optional<Word> controls_hint(api::SessionStatus status, bool host, std::size_t not_ready);

// The invitation code without the white space around it.
std::string_view trimmed_code(std::string_view code);
// "Rejoindre" is offered for more than 3 bytes once trimmed.
bool join_allowed(std::string_view code);
// Trimmed and upper-cased, as sent to the worker.
std::string code_to_send(std::string_view code);

// Players grid: at most 5 columns of equal width, rows in list order.
struct GridCell {
    std::size_t row = 0;
    std::size_t column = 0;
    float left = 0;   // from the grid's left edge
    float right = 0;  // the last column of a full row reaches the right edge
};
std::vector<GridCell> grid_cells(std::size_t participants, float width);

// --- The takes card

inline constexpr std::size_t TAKES_SHOWN = 3;
std::string take_title(std::size_t number);
// "{} dernière(s)" at the right of the header, only with two takes or more.
std::optional<std::string> takes_count_text(std::size_t takes);
// "+ {} prise(s) plus ancienne(s)" below the rows, only beyond three takes.
std::optional<std::string> older_takes_text(std::size_t takes);
// "{}/{} vidéos reçues", none for a take without slots.
std::optional<std::string> received_text(const api::Take& take);
// "{web}/reviews/{id}", the web base without any trailing '/'.
std::string review_address(std::string_view web_url, std::string_view review_id);

// What a take's row knows about the user's own video.
struct TakeRowFacts {
    const api::TakeUpload* own_upload = nullptr;
    // The worker's entry for the own slot's pov id: present from queueing to the end.
    std::optional<std::optional<UploadProgress>> upload_entry;
    bool no_local_file = false;
    bool finalising = false;
    // The name of the take's file recorded here, when it will not reach the service.
    std::optional<std::string> unsent_file;
};
TakeRowFacts take_row_facts(const SessionController& controller, const api::Take& take);

// The state at the right end of a take's row.
struct TakeState {
    enum class Kind { Queued, Sending, Finalising, Done };
    Kind kind = Kind::Done;
    std::optional<float> fraction;      // Sending: sent ÷ total; none while the total is unknown (0)
    std::string label;                  // "en file d'envoi…", "envoi… 42 %", "finalisation de la vidéo…"
    bool review_link = false;           // Done: the take has a review
    std::optional<Word> outcome;        // Done: "échec de l'envoi", "non envoyé : {file}", "aucun fichier local"

    friend bool operator==(const TakeState&, const TakeState&) = default;
};
TakeState take_state(const api::Take& take, const TakeRowFacts& facts);

// --- The right-hand list

std::size_t recording_count(const api::CaptureSession& session);
// " · hôte, vous", " · hôte", " · vous" or nothing.
std::string player_suffix(const api::Participant& participant);
// Whole seconds as MM:SS below an hour, H:MM:SS from there on.
std::string format_elapsed(std::chrono::nanoseconds elapsed);
std::string marker_label(std::size_t index);
// Local time since the recording started; none without a local recording, zero when negative.
std::optional<std::chrono::nanoseconds> local_elapsed(std::optional<std::chrono::steady_clock::time_point> started_at,
                                                      std::chrono::steady_clock::time_point now);

}  // namespace lumenta::session
