#pragma once
// The quit state machine: a close request while one of the player's own videos is still being
// finalised or sent is held back, and the window closes by itself once the uploads are done when
// the player asked for that. The quit dialog's buttons and the banner's go through it too.

#include <cstdint>
#include <optional>
#include <string>

namespace lumenta::model {

enum class QuitMode { Normal, Confirming, AfterUploads, Closing };

// What the player chose in the quit dialog ("Quitter quand même", "Rester" or a click beside it,
// "Quitter à la fin") or on the banner ("Ne pas fermer", which stays as well).
enum class QuitAction { None, QuitNow, Stay, QuitAfterUploads };

struct QuitInput {
    QuitMode mode = QuitMode::Normal;
    bool pending = false;  // `upload_status` has a value
    std::uint32_t failed_uploads = 0;
    std::uint32_t failures_seen = 0;
    bool close_requested = false;  // asked for in this frame
    QuitAction action = QuitAction::None;
};

struct QuitDecision {
    QuitMode mode = QuitMode::Normal;
    bool send_close = false;
    bool cancel_close = false;
    std::optional<std::string> toast;
    // Upload failures counted from here on end the wait for the uploads.
    std::uint32_t failures_seen = 0;

    friend bool operator==(const QuitDecision&, const QuitDecision&) = default;
};

inline constexpr const char* QUIT_UPLOAD_FAILED_TOAST = "Un envoi a échoué : l'application reste ouverte.";

QuitDecision quit_step(const QuitInput& input);

}  // namespace lumenta::model
