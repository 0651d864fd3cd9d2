#pragma once
// The quit dialog: shown while a close waits on the player's own videos; quit now, quit once the
// uploads are done, or stay.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lumenta/model/quit_state.hpp"
#include "lumenta/session/session_controller.hpp"
#include "lumenta/theme/widgets.hpp"

namespace lumenta::app {

class RecorderApp;

inline constexpr float QUIT_DIALOG_WIDTH = 520;

// round(min(sent / total, 1) × 100), halves away from zero; none when the total is 0.
std::optional<std::uint32_t> quit_percent(std::uint64_t sent, std::uint64_t total);

// "Envoi en cours · {} %" while sending with a known total, else "Envoi en cours".
std::string quit_progress_text(const session::UploadStatus& status);

struct QuitDialogView {
    bool shown = false;
    theme::Response quit_now;
    theme::Response stay;
    theme::Response quit_after;
    model::QuitAction action = model::QuitAction::None;  // what the player chose in this frame
};

// The dialog for one frame; the player's choice goes through the quit state machine, and
// `request_close` (the window's close) is called when it closes the window now.
QuitDialogView draw_quit_dialog(RecorderApp& app, const std::function<void()>& request_close);

}  // namespace lumenta::app
