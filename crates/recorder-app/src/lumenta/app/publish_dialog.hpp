#pragma once
// The publish dialog: the host decides what becomes of a stopped take (a review with a title and
// perhaps a game, or nothing). Its form lives in the window model.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lumenta/app/dialog_pieces.hpp"
#include "lumenta/model/window_model.hpp"
#include "lumenta/session/session_controller.hpp"
#include "lumenta/theme/palette.hpp"

namespace lumenta::app {

inline constexpr float PUBLISH_DIALOG_WIDTH = 520;

// Shown while the session is stopped and this player is the host (the first participant marked as
// this player decides).
bool publish_dialog_shown(const session::SessionController& controller);

// A title is acceptable when something is left once white space is trimmed.
bool publish_title_acceptable(std::string_view title);

struct GameLine {
    std::string text;
    theme::Rgba colour;

    friend bool operator==(const GameLine&, const GameLine&) = default;
};

// The chosen-game line for the four states of the choice.
GameLine game_line(const std::optional<GameChoice>& choice,
                   const std::optional<recorder_cloud::api::DetectedGame>& detected);

struct PublishDialogView {
    bool shown = false;
    theme::Response title_field;
    std::optional<theme::Response> search_field;
    theme::Response toggle;
    std::optional<ShortcutButtons> shortcuts;
    std::optional<SuggestionButtons> suggestions;
    PublishButtons buttons;
};

// The dialog for one frame at `now`; `publish_dialog` calls it with the clock's time.
PublishDialogView draw_publish_dialog(RecorderApp& app, model::Instant now);

}  // namespace lumenta::app
