/*
 * Draws the button rows and game-picker pieces of the publish and bug-report dialogs with ImGui,
 * and returns each widget's response so the caller decides what a click does. Buttons on the right
 * are placed by right_aligned, which needs the item's width before it is drawn. Each such width is
 * therefore measured first, with the same label and minimum that the button then uses. Game
 * suggestions write into the caller's `picked` only on a click.
 */
#include "lumenta/app/dialog_pieces.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "lumenta/app/dialog_card.hpp"
#include "lumenta/window/repaint.hpp"
#include "recorder_core/text.hpp"

namespace lumenta::app {

namespace {


constexpr float ROW_HEIGHT = 40;
constexpr float MAIN_BUTTON_MIN_WIDTH = 140;
constexpr std::size_t FREE_NAME_MAX_CHARS = 120;

// Copies a theme style and raises its height to ROW_HEIGHT, so both buttons of a row share one
// height and line up.
constexpr theme::ButtonStyle tall(theme::ButtonStyle style) {
    style.height = ROW_HEIGHT;
    return style;
}
constexpr theme::ButtonStyle ROW_SECONDARY = tall(theme::BUTTON_SECONDARY);
constexpr theme::ButtonStyle ROW_PRIMARY = tall(theme::BUTTON_PRIMARY);

// Puts the next item so that it ends at the right edge of the content region, on this line.
void right_aligned(float width) {
    ImGui::SameLine();
    const float right = ImGui::GetWindowContentRegionMax().x;
    // The max keeps the item from moving left over what is already on the line. With a right edge
    // of 500 and a width of 140, the item starts at 360, unless the cursor is already past 360, in
    // which case it just follows.
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - width));
}

}  // namespace

PublishButtons publish_dialog_buttons(bool title_acceptable) {
    PublishButtons out;
    out.discard = theme::styled_button("Ne pas publier", ROW_SECONDARY);
    // Measured with the same label and minimum width as the button below, so that button ends
    // exactly at the right edge.
    right_aligned(styled_button_width("Publier", MAIN_BUTTON_MIN_WIDTH));
    // Only the publish button is disabled; discarding stays possible with any title.
    ImGui::BeginDisabled(!title_acceptable);
    out.publish = theme::styled_button("Publier", ROW_PRIMARY, MAIN_BUTTON_MIN_WIDTH);
    ImGui::EndDisabled();
    return out;
}

theme::Response publish_game_row(std::string_view text, theme::Rgba colour, bool search_open) {
    const float row_top = ImGui::GetCursorPosY();
    ImFont* font = theme::font(theme::FontName::Saira400, 14);
    const std::string label(text);
    const ImVec2 label_size = font->CalcTextSizeA(14, FLT_MAX, 0.0f, label.c_str());
    // The toggle's height sets the row; the label sits in its middle.
    ImFont* small = theme::font(theme::FontName::Saira400, 12);
    const char* toggle_label = search_open ? "Fermer" : "Changer";
    const ImVec2 toggle_text = small->CalcTextSizeA(12, FLT_MAX, 0.0f, toggle_label);
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    // The row is as tall as the larger of the label and the toggle's framed text, so a label
    // shorter than the toggle is centred rather than set at the top.
    const float row_height = std::max(label_size.y, std::ceil(toggle_text.y + 2 * padding.y));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The Dummy reserves the label's room in the layout; the text itself is painted by hand so it
    // can use its own font, size and vertical offset.
    ImGui::Dummy(ImVec2(label_size.x, row_height));
    ImGui::GetWindowDrawList()->AddText(font, 14, ImVec2(at.x, std::round(at.y + (row_height - label_size.y) / 2)),
                                        colour.packed(), label.c_str());
    // The toggle's text width plus horizontal frame padding, rounded up, is used as the button's
    // width when placing it at the right edge.
    right_aligned(std::ceil(toggle_text.x + 2 * padding.x));
    // Resets the vertical position to the row's top, so the toggle starts level with the label's
    // reserved box.
    ImGui::SetCursorPosY(row_top);
    return game_search_toggle(search_open);
}

theme::Response game_search_toggle(bool search_open) {
    return theme::small_text_button(search_open ? "Fermer" : "Changer");
}

ShortcutButtons game_choice_shortcuts(bool game_chosen) {
    ShortcutButtons out;
    out.no_game = theme::small_text_button("Aucun jeu");
    if (game_chosen) {
        ImGui::SameLine();
        out.detected = theme::small_text_button("Reprendre le jeu détecté");
    }
    return out;
}

std::string suggestion_text(const recorder_cloud::api::GameSummary& game) {
    if (game.release_year) return fmt::format("{} ({})", game.name, *game.release_year);
    return game.name;
}

std::string free_name_text(std::string_view trimmed_query) {
    return fmt::format("Utiliser « {} » comme nom de jeu", trimmed_query);
}

GameChoice free_name_choice(std::string_view trimmed_query) {
    // The choice keeps only the first FREE_NAME_MAX_CHARS characters, while the button text from
    // free_name_text shows the whole query.
    const std::string_view name = recorder_core::text::first_chars(trimmed_query, FREE_NAME_MAX_CHARS);
    return GameChoice{GameChoice::Free{std::string(name)}};
}

SuggestionButtons game_name_suggestions(std::string_view query_sent,
                                        const std::vector<recorder_cloud::api::GameSummary>& results,
                                        std::string_view trimmed_query, std::optional<GameChoice>& picked) {
    SuggestionButtons out;
    // Results are drawn only while they answer the text now in the field; after further typing
    // they stay hidden until query_sent equals the trimmed text again.
    if (trimmed_query == query_sent) {
        for (std::size_t i = 0; i < results.size(); ++i) {
            // The index as ID keeps buttons distinct when two results produce the same text, such
            // as equal names without a year.
            ImGui::PushID(static_cast<int>(i));
            auto r = text_button(suggestion_text(results[i]), 14, theme::TEXT, 0, true);
            ImGui::PopID();
            // The choice keeps the result's id and name; the year appears only on the button.
            if (r.clicked) picked = GameChoice{GameChoice::Known{{results[i].id, results[i].name}}};
            out.games.push_back(r);
        }
    }
    // The free-name button follows the results and appears for any non-empty query, even when no
    // results are shown.
    if (!trimmed_query.empty()) {
        out.free_name = text_button(free_name_text(trimmed_query), 14, theme::TEXT_MUTED, 0, true);
        if (out.free_name->clicked) picked = free_name_choice(trimmed_query);
    }
    return out;
}

// Results are written through the references: cancel_requested is only ever set to true here,
// never cleared, while send_requested is overwritten every frame with this frame's click.
BugReportButtons bug_report_buttons(bool& cancel_requested, bool sending, bool& send_requested, bool signed_in) {
    BugReportButtons out;
    out.cancel = theme::styled_button("Annuler", ROW_SECONDARY);
    if (out.cancel.clicked) cancel_requested = true;
    const char* label = sending ? "Envoi…" : "Envoyer";
    const float send_width = styled_button_width(label, MAIN_BUTTON_MIN_WIDTH);
    const float spinner_size = theme::SPINNER_SIZE;
    // The cancel button was just drawn, so its rectangle gives the row's top for placing the
    // spinner and the send button.
    const float row_top = ImGui::GetItemRectMin().y;
    if (sending) {
        // While sending, the right-aligned block is the spinner, one item spacing and the button,
        // so the button still ends at the right edge.
        right_aligned(send_width + ImGui::GetStyle().ItemSpacing.x + spinner_size);
        // Centres the spinner vertically in the ROW_HEIGHT row.
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, row_top + (ROW_HEIGHT - spinner_size) / 2));
        spinner();
        ImGui::SameLine();
        // Returns to the row's top after the spinner moved the cursor down, so the send button
        // lines up with the cancel button.
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, row_top));
    } else {
        right_aligned(send_width);
    }
    ImGui::BeginDisabled(sending || !signed_in);
    out.send = theme::styled_button(label, ROW_PRIMARY, MAIN_BUTTON_MIN_WIDTH);
    ImGui::EndDisabled();
    send_requested = out.send.clicked;
    return out;
}

// The cursor position is read before the Dummy reserves a SPINNER_SIZE square and advances the
// cursor; the theme then paints into that reserved square.
void spinner() {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(theme::SPINNER_SIZE, theme::SPINNER_SIZE));
    theme::spinner(at);
}

}  // namespace lumenta::app
