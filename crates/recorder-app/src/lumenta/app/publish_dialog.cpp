/*
 * Draws the publish dialog for a stopped take from the window model's publish form and routes each
 * click to the model. The title field, the game line with its search toggle, the optional search
 * field with its suggestions and shortcuts, and the button row are drawn in that order. Each
 * change is applied after its widgets are drawn, and the returned view records every widget's
 * response. The helpers for visibility, title acceptance and the game line's text make no ImGui
 * calls.
 */
#include "lumenta/app/publish_dialog.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "lumenta/app/dialog_card.hpp"
#include "lumenta/app/panels.hpp"
#include "lumenta/app/recorder_app.hpp"
#include "lumenta/window/repaint.hpp"
#include "recorder_core/text.hpp"

namespace lumenta::app {

namespace {

using recorder_cloud::api::SessionStatus;

constexpr theme::Rgba GAME_DETECTED = theme::MINT;
constexpr theme::Rgba GAME_NONE = theme::TEXT_DIM;
constexpr theme::Rgba GAME_CHOSEN = theme::TEXT;
constexpr float SUGGESTIONS_MAX_HEIGHT = 180;
constexpr float SUGGESTION_SPACING = 4;

std::string trimmed(std::string_view text) { return std::string(recorder_core::text::trim(text)); }

// The suggestions' height as drawn: one row per button, clipped to the scroll area's maximum.
float suggestions_height(std::size_t buttons) {
    // No buttons means no scroll area at all; the caller skips the child in that case.
    if (buttons == 0) return 0;
    // One row is a 14-pixel line plus vertical frame padding, rounded up. With a padding of 3, a
    // row is 20: three buttons take 3×20 + 2×4 = 68, while ten would take 236 and are clipped to
    // 180, with scrolling.
    const float row = std::ceil(14 + 2 * ImGui::GetStyle().FramePadding.y);
    const float n = static_cast<float>(buttons);
    return std::min(SUGGESTIONS_MAX_HEIGHT, n * row + (n - 1) * SUGGESTION_SPACING);
}

}  // namespace

bool publish_dialog_shown(const session::SessionController& controller) {
    // A stopped session alone is not enough; only the host sees the dialog.
    return controller.session && controller.session->status == SessionStatus::Stopped &&
           session::user_is_host(*controller.session);
}

bool publish_title_acceptable(std::string_view title) { return !recorder_core::text::trim(title).empty(); }

GameLine game_line(const std::optional<GameChoice>& choice,
                   const std::optional<recorder_cloud::api::DetectedGame>& detected) {
    if (!choice) {
        if (!detected) return {"Aucun jeu détecté (le jeu de l'équipe s'il y en a un)", GAME_NONE};
        // The word takes a plural s from two players up: one player gives "joueur", two or more
        // give "joueurs".
        return {fmt::format("{} · détecté chez {}/{} joueur{}", detected->name, detected->agreeing, detected->players,
                            detected->players >= 2 ? "s" : ""),
                GAME_DETECTED};
    }
    return std::visit(
        [](const auto& c) -> GameLine {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, GameChoice::NoGame>) {
                return {"Aucun jeu", GAME_NONE};
            } else if constexpr (std::is_same_v<C, GameChoice::Known>) {
                return {c.game.name, GAME_CHOSEN};
            } else {
                return {fmt::format("{} (nom libre)", c.name), GAME_CHOSEN};
            }
        },
        choice->value);
}

PublishDialogView draw_publish_dialog(RecorderApp& app, model::Instant now) {
    PublishDialogView view;
    const auto& c = app.model.controller;
    const auto& form = app.model.publish_form;
    // This check also guarantees a session below, which the game line dereferences.
    if (!publish_dialog_shown(c)) return view;
    view.shown = true;

    const auto visible = visible_dialogs(app);
    DialogCard card("publish", PUBLISH_DIALOG_WIDTH, "Prise arrêtée", "Publier cette prise ?",
                    dialog_topmost(DialogLayer::Publish, visible));
    const float width = card.content_width();
    // Neither a backdrop click nor Escape closes it: the take must be decided.

    theme::body_label(
        "Les vidéos de tous les joueurs seront envoyées dans une nouvelle review Korvala. Dans tous les cas, la "
        "session reste ouverte et chacun garde son fichier.");

    theme::section_caption("Nom de la review");
    TextFieldOptions title_options;
    title_options.hint = "Scrim du mardi";
    title_options.width = width;
    title_options.enter_submits = true;
    const auto title = text_field("##publish_title", app.model.text_input(model::TextInput::PublishTitle), title_options);
    // Only changed and the rectangle are kept; submitted is read straight from `title` when
    // deciding to publish.
    view.title_field = theme::Response{.changed = title.changed, .min = title.min, .max = title.max};
    const bool acceptable = publish_title_acceptable(form.title);

    theme::section_caption("Jeu");
    const auto line = game_line(form.game, c.session->detected_game);
    view.toggle = publish_game_row(line.text, line.colour, form.search.has_value());
    if (view.toggle.clicked) app.model.toggle_game_search();

    if (form.search) {
        TextFieldOptions search_options;
        search_options.hint = "Rechercher un jeu (PC, consoles…)";
        search_options.width = width;
        const auto field = text_field("##game_search", app.model.text_input(model::TextInput::GameQuery), search_options);
        view.search_field = theme::Response{.changed = field.changed, .min = field.min, .max = field.max};
        // When the model returns a later time, a repaint is requested for it, so the frame runs
        // again even without input.
        if (const auto later = app.model.step_game_search(field.changed, now)) window::request_repaint_after(*later);

        const auto& search = *form.search;
        const std::string query = trimmed(search.query);
        // Counts the same buttons that game_name_suggestions will draw: the results only when the
        // trimmed text equals query_sent, plus one free-name button for non-empty text. For
        // example, three results for an unchanged query give 4; after more typing, only 1.
        const std::size_t buttons = (query == search.query_sent ? search.results.size() : 0) + (query.empty() ? 0 : 1);
        std::optional<GameChoice> picked;
        if (buttons > 0) {
            ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, SUGGESTION_SPACING));
            if (ImGui::BeginChild("##game_suggestions", ImVec2(width, suggestions_height(buttons)), false)) {
                view.suggestions = game_name_suggestions(search.query_sent, search.results, query, picked);
            }
            ImGui::EndChild();
            ImGui::PopStyleVar();
        }
        // Drawn from the choice as the frame began, so the row does not change under the pointer.
        view.shortcuts = game_choice_shortcuts(form.game.has_value());
        // Clicks are applied after the whole search section is drawn, so the model changes only
        // once this frame's widgets have read the old state.
        if (view.shortcuts->no_game.clicked) app.model.choose_no_game();
        if (view.shortcuts->detected && view.shortcuts->detected->clicked) app.model.follow_detected_game();
        if (picked) app.model.choose_game(std::move(*picked));
    }

    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 4);
    view.buttons = publish_dialog_buttons(acceptable);
    // Discard wins over publish. Enter in the title field publishes too, and acceptable is checked
    // again because Enter is not blocked by the disabled button.
    if (view.buttons.discard.clicked) {
        app.model.discard();
    } else if (acceptable && (view.buttons.publish.clicked || title.submitted)) {
        app.model.publish();
    }
    return view;
}

void publish_dialog(RecorderApp& app) { draw_publish_dialog(app, std::chrono::steady_clock::now()); }

}  // namespace lumenta::app
