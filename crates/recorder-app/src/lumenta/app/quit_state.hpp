#pragma once
// The quit state machine: a close request while one of the player's own videos is still being
// finalised or sent is held back, and the window closes by itself once the uploads are done when
// the player asked for that.

#include <cstdint>
#include <optional>
#include <string>

#include "lumenta/app/recorder_app.hpp"

namespace lumenta::app {

struct QuitInput {
    QuitMode mode = QuitMode::Normal;
    bool pending = false;  // `upload_status` has a value
    std::uint32_t failed_uploads = 0;
    std::uint32_t failures_seen = 0;
    bool close_requested = false;  // asked for in this frame
};

struct QuitDecision {
    QuitMode mode = QuitMode::Normal;
    bool send_close = false;
    bool cancel_close = false;
    std::optional<std::string> toast;

    friend bool operator==(const QuitDecision&, const QuitDecision&) = default;
};

inline constexpr const char* QUIT_UPLOAD_FAILED_TOAST = "Un envoi a échoué : l'application reste ouverte.";

QuitDecision quit_step(const QuitInput& input);

// One frame of the machine on the application and the window.
void run_quit_state(RecorderApp& app, window::Frame& frame);

}  // namespace lumenta::app
