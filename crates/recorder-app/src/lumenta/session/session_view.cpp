/*
 * Works out what the session panels show from the controller's state, without drawing. This covers
 * the card to use, the words and colours, the labels, the grid geometry and the state of each take
 * row. Most functions depend only on their arguments. panel_content and take_row_facts read the
 * controller; take_state then decides from the take and those facts alone, so a row calls
 * take_row_facts first and take_state second.
 */
#include "lumenta/session/session_view.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "recorder_core/text.hpp"

namespace lumenta::session {

namespace {

using api::SessionStatus;
using api::TakeUploadStatus;

// Only counts above 1 are plural, so 0 and 1 read as singular.
const char* plural(std::size_t n) { return n > 1 ? "s" : ""; }

// Only the six ASCII white-space bytes count, so non-ASCII spaces inside a pasted code are kept.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// The checks run in order. A signed-out user sees the login prompt even with a session, and any
// upload_status value wins over the players card.
PanelContent panel_content(const SessionController& controller) {
    if (!controller.user) return PanelContent::LoginPrompt;
    if (!controller.session) return PanelContent::Lobby;
    if (upload_status(controller)) return PanelContent::TakesOnly;
    return PanelContent::Players;
}

// The host is excluded whether or not it is marked ready.
std::size_t not_ready_count(const api::CaptureSession& session) {
    return static_cast<std::size_t>(std::count_if(session.participants.begin(), session.participants.end(),
                                                  [](const api::Participant& p) { return !p.is_host && !p.is_ready; }));
}

bool own_upload_pending(const api::CaptureSession& session) {
    return std::any_of(session.takes.begin(), session.takes.end(), [](const api::Take& take) {
        const auto* own = own_upload(take);
        // Only Pending and Uploading count, so a failed or finished own upload no longer blocks
        // leaving.
        return own != nullptr && (own->status == TakeUploadStatus::Pending || own->status == TakeUploadStatus::Uploading);
    });
}

Word session_status_word(SessionStatus status, std::size_t not_ready) {
    switch (status) {
    case SessionStatus::Lobby:
        if (not_ready == 0) return {"Tous prêts", theme::MINT};
        // Two guests not ready gives "2 pas prêts" in amber, and one gives "1 pas prêt".
        return {fmt::format("{} pas prêt{}", not_ready, plural(not_ready)), theme::AMBER};
    case SessionStatus::Recording: return {"Enregistrement en cours", ROSE};
    case SessionStatus::Stopped: return {"Prise arrêtée", theme::AMBER};
    // Closed breaks out to the final return, which also catches any value outside the four listed.
    case SessionStatus::Closed: break;
    }
    return {"Session fermée", theme::TEXT_DIM};
}

std::string players_caption(std::size_t participants) {
    return fmt::format("Joueurs dans la session · {}", participants);
}

std::string player_name(const api::Participant& participant) {
    return participant.is_me ? fmt::format("{} (vous)", participant.username) : participant.username;
}

std::optional<Word> player_state_word(SessionStatus status, const api::Participant& participant) {
    switch (status) {
    case SessionStatus::Lobby:
        if (participant.is_host) return Word{"Hôte", ROSE};
        if (participant.is_ready) return Word{"Prêt", theme::MINT};
        return Word{"Pas prêt", theme::TEXT_DIM};
    case SessionStatus::Recording:
    case SessionStatus::Stopped:
        // While recording or stopped, a participant with a capture origin is shown as recording,
        // and one without is shown as still starting.
        if (participant.capture_origin_ms) return Word{"Enregistre", ROSE};
        return Word{"Démarrage…", theme::AMBER};
    case SessionStatus::Closed: break;
    }
    return std::nullopt;
}

std::string detected_game_text(const api::DetectedGame& game) {
    return fmt::format("Jeu détecté : {} ({}/{} joueur{})", game.name, game.agreeing, game.players,
                       game.players >= 2 ? "s" : "");
}

std::string leave_label(bool host) { return host ? "Fermer la session" : "Quitter la session"; }

// A guest in the Stopped state whose take has finished may leave. A host may leave only in the
// lobby.
bool leave_enabled(SessionStatus status, bool own_upload_pending, bool host, bool own_take_finished) {
    if (own_upload_pending) return false;
    return status == SessionStatus::Lobby || (!host && own_take_finished);
}

std::optional<Word> controls_hint(SessionStatus status, bool host, std::size_t not_ready) {
    switch (status) {
    case SessionStatus::Lobby:
        if (!host) return Word{"L'hôte lancera l'enregistrement pour tout le monde.", theme::TEXT_MUTED};
        if (not_ready > 0) {
            return Word{"Tous les joueurs ne sont pas prêts. REC lance quand même tout le monde.", theme::AMBER};
        }
        return Word{"REC lance l'enregistrement au même instant chez tous les joueurs.", theme::TEXT_MUTED};
    case SessionStatus::Recording:
        return Word{host ? "STOP arrête tous les joueurs." : "Enregistrement en cours, piloté par l'hôte.",
                    theme::TEXT_MUTED};
    case SessionStatus::Stopped:
        return Word{host ? "Choisissez de publier ou non cette prise." : "L'hôte choisit de publier ou non cette prise.",
                    theme::TEXT_MUTED};
    case SessionStatus::Closed: break;
    }
    return std::nullopt;
}

// Both ends are trimmed. The view points into the caller's string and is only valid while that
// string lives.
std::string_view trimmed_code(std::string_view code) {
    while (!code.empty() && is_space(static_cast<unsigned char>(code.front()))) code.remove_prefix(1);
    while (!code.empty() && is_space(static_cast<unsigned char>(code.back()))) code.remove_suffix(1);
    return code;
}

// Length is counted in bytes after trimming: " abc " has 3 and is refused, while "ab c" has 4 and
// is allowed.
bool join_allowed(std::string_view code) { return trimmed_code(code).size() > 3; }

std::string code_to_send(std::string_view code) { return recorder_core::text::to_upper(trimmed_code(code)); }

std::vector<GridCell> grid_cells(std::size_t participants, float width) {
    std::vector<GridCell> cells;
    if (participants == 0) return cells;
    const std::size_t columns = std::min<std::size_t>(participants, 5);
    // Seven players across 500.7 points gives 5 columns and floor(floor(500.7) / 5) = 100 per
    // cell. Row 0 fills all five cells, and its last cell stretches to 500.7. Row 1 holds two
    // 100-point cells, because (1 + 1) × 5 = 10 > 7 makes it not full.
    const float cell = std::floor(std::floor(width) / static_cast<float>(columns));
    for (std::size_t i = 0; i < participants; ++i) {
        GridCell c;
        c.row = i / columns;
        c.column = i % columns;
        c.left = cell * static_cast<float>(c.column);
        const bool full_row = (c.row + 1) * columns <= participants;
        c.right = (full_row && c.column + 1 == columns) ? width : c.left + cell;
        cells.push_back(c);
    }
    return cells;
}

std::string take_title(std::size_t number) { return fmt::format("Prise {}", number); }

// Five takes give "3 dernières" and two give "2 dernières"; a single take shows no count.
std::optional<std::string> takes_count_text(std::size_t takes) {
    if (takes < 2) return std::nullopt;
    const std::size_t shown = std::min(takes, TAKES_SHOWN);
    return fmt::format("{} dernière{}", shown, plural(shown));
}

// Five takes give "+ 2 prises plus anciennes" and four give "+ 1 prise plus ancienne".
std::optional<std::string> older_takes_text(std::size_t takes) {
    if (takes <= TAKES_SHOWN) return std::nullopt;
    const std::size_t older = takes - TAKES_SHOWN;
    return fmt::format("+ {} prise{} plus ancienne{}", older, plural(older), plural(older));
}

std::optional<std::string> received_text(const api::Take& take) {
    if (take.uploads.empty()) return std::nullopt;
    // Only Uploaded slots count as received; pending, uploading and failed slots count only in the
    // total.
    const auto received = std::count_if(take.uploads.begin(), take.uploads.end(), [](const api::TakeUpload& u) {
        return u.status == TakeUploadStatus::Uploaded;
    });
    return fmt::format("{}/{} vidéos reçues", received, take.uploads.size());
}

std::string review_address(std::string_view web_url, std::string_view review_id) {
    while (!web_url.empty() && web_url.back() == '/') web_url.remove_suffix(1);
    return fmt::format("{}/reviews/{}", web_url, review_id);
}

TakeRowFacts take_row_facts(const SessionController& controller, const api::Take& take) {
    TakeRowFacts facts;
    facts.own_upload = own_upload(take);
    if (facts.own_upload != nullptr && facts.own_upload->pov_id) {
        // upload_entry is set only when the worker has an entry for the own slot's pov id. Its
        // inner value is empty while the video is only queued.
        if (auto it = controller.uploads.find(*facts.own_upload->pov_id); it != controller.uploads.end()) {
            facts.upload_entry = it->second;
        }
    }
    // The local file is looked up by the take's start in whole milliseconds.
    const std::uint64_t start = whole_ms(take.start_at_ms);
    const auto file = controller.local_files.find(start);
    facts.no_local_file = file == controller.local_files.end();
    // unsent_file is set only when a local file exists and appears in the controller's unsent
    // files.
    if (!facts.no_local_file && controller.unsent_files.contains(file->second)) {
        facts.unsent_file = recorder_core::text::utf8_lossy(file->second.filename().native());
    }
    // A take counts as finalising when its own slot is Pending, no local file is known yet, and
    // the armed start matches this take's start. This means the file recorded here is still being
    // finished.
    facts.finalising = facts.own_upload != nullptr && facts.no_local_file && controller.armed_start &&
                       controller.armed_start->start_ms == start &&
                       facts.own_upload->status == TakeUploadStatus::Pending;
    return facts;
}

// Checks run in priority order: any worker entry (queued or sending), then finalising. Only
// otherwise is the row Done, with its review link and outcome.
TakeState take_state(const api::Take& take, const TakeRowFacts& facts) {
    TakeState state;
    if (facts.upload_entry) {
        const auto& progress = *facts.upload_entry;
        if (!progress) {
            state.kind = TakeState::Kind::Queued;
            state.label = "en file d'envoi…";
            return state;
        }
        state.kind = TakeState::Kind::Sending;
        if (progress->total > 0) {
            // Sending 21 of 50 bytes gives a fraction of 0.42 and the label "envoi… 42 %". A total
            // of 0 leaves the fraction empty and shows just "envoi…".
            const double fraction = static_cast<double>(progress->sent) / static_cast<double>(progress->total);
            state.fraction = static_cast<float>(fraction);
            state.label = fmt::format("envoi… {:.0f} %", fraction * 100.0);
        } else {
            state.label = "envoi…";
        }
        return state;
    }
    if (facts.finalising) {
        state.kind = TakeState::Kind::Finalising;
        state.label = "finalisation de la vidéo…";
        return state;
    }
    state.review_link = take.review_id.has_value();
    if (facts.own_upload != nullptr) {
        if (facts.own_upload->status == TakeUploadStatus::Failed) {
            state.outcome = facts.unsent_file ? Word{fmt::format("non envoyé : {}", *facts.unsent_file), ROSE}
                                              : Word{"échec de l'envoi", ROSE};
        } else if (facts.own_upload->status == TakeUploadStatus::Pending && facts.no_local_file) {
            state.outcome = Word{"aucun fichier local", theme::AMBER};
        }
    }
    return state;
}

std::size_t recording_count(const api::CaptureSession& session) {
    return static_cast<std::size_t>(std::count_if(session.participants.begin(), session.participants.end(),
                                                  [](const api::Participant& p) { return p.capture_origin_ms.has_value(); }));
}

std::string player_suffix(const api::Participant& participant) {
    if (participant.is_host) return participant.is_me ? " · hôte, vous" : " · hôte";
    return participant.is_me ? " · vous" : "";
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    // Negative durations clamp to 0, giving "00:00". 125 s gives "02:05", and 3725 s gives
    // "1:02:05".
    const auto total = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    const auto hours = total / 3600;
    const auto minutes = (total / 60) % 60;
    const auto seconds = total % 60;
    if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
    return fmt::format("{:02}:{:02}", minutes, seconds);
}

// The index counts from zero and the label from one, so index 0 reads "Signet 1".
std::string marker_label(std::size_t index) { return fmt::format("Signet {}", index + 1); }

std::optional<std::chrono::nanoseconds> local_elapsed(std::optional<std::chrono::steady_clock::time_point> started_at,
                                                      std::chrono::steady_clock::time_point now) {
    // A start later than now, for example a time point set ahead, yields zero rather than a
    // negative duration.
    if (!started_at) return std::nullopt;
    return std::max(std::chrono::nanoseconds::zero(),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now - *started_at));
}

}  // namespace lumenta::session
