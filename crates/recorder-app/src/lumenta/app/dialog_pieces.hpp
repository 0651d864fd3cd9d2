#pragma once
// The pieces the publish and bug-report dialogs embed: the publish buttons and what they send, the
// chosen-game row with its search toggle, the game picker's shortcuts and suggestions, and the
// bug report's button row. Each is drawn every frame from the state it shows and keeps nothing;
// the caller hands what was clicked to the model.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumenta/app/recorder_app.hpp"
#include "lumenta/model/window_model.hpp"
#include "lumenta/theme/widgets.hpp"
#include "recorder_cloud/api/records.hpp"

namespace lumenta::app {

using recorder_cloud::api::GameChoice;

struct PublishButtons {
    theme::Response discard;
    theme::Response publish;
};

// "Ne pas publier" on the left, "Publier" on the right, enabled only with an acceptable title.
// The caller publishes (a click, or the title field's Enter) or discards.
PublishButtons publish_dialog_buttons(bool title_acceptable);

// The chosen game in size 14 and its colour, and the search toggle at the right end.
theme::Response publish_game_row(std::string_view text, theme::Rgba colour, bool search_open);

// "Fermer" while the search is open, else "Changer"; a click toggles it.
theme::Response game_search_toggle(bool search_open);

struct ShortcutButtons {
    theme::Response no_game;
    std::optional<theme::Response> detected;  // drawn only once something else is chosen
};

// "Aucun jeu" and, once another choice than the detected game is made, "Reprendre le jeu détecté".
ShortcutButtons game_choice_shortcuts(bool game_chosen);

struct SuggestionButtons {
    std::vector<theme::Response> games;
    std::optional<theme::Response> free_name;
};

// "{name} ({year})" per result while the results belong to what is typed, then the typed text as a
// free name. A click puts the choice in `picked`; the caller applies it.
SuggestionButtons game_name_suggestions(std::string_view query_sent,
                                        const std::vector<recorder_cloud::api::GameSummary>& results,
                                        std::string_view trimmed_query, std::optional<GameChoice>& picked);

// The suggestion's text: "{} ({})" with the year, else the bare name.
std::string suggestion_text(const recorder_cloud::api::GameSummary& game);
// The free-name button's text and the choice it makes (the first 120 characters).
std::string free_name_text(std::string_view trimmed_query);
GameChoice free_name_choice(std::string_view trimmed_query);

struct BugReportButtons {
    theme::Response cancel;
    theme::Response send;
};

// "Annuler" on the left; on the right "Envoyer" ("Envoi…" while sending, with a spinner beside),
// enabled only when not sending and signed in. The send click is written every frame.
BugReportButtons bug_report_buttons(bool& cancel_requested, bool sending, bool& send_requested, bool signed_in);

// The theme's spinner, taking its room in the layout.
void spinner();

}  // namespace lumenta::app
