/*
 * Draws the two session panels from the controller's latest session snapshot: the side list of
 * players and markers, and the card of published takes. Each row paints straight onto the window's
 * draw list at positions worked out from the cursor, then calls layout::reserve so that the next
 * row starts below it. Cells at a row's right end are placed through layout::RightToLeft first,
 * and the text on the left gets whatever width is left up to row.right(). session_list feeds the
 * side list with the time elapsed since the local recording began.
 */
#define IMGUI_DEFINE_MATH_OPERATORS
#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "lumenta/app/panels.hpp"
#include "lumenta/app/recorder_app.hpp"
#include "lumenta/app/system_open.hpp"
#include "lumenta/session/layout.hpp"
#include "lumenta/session/session_lists.hpp"
#include "lumenta/session/session_view.hpp"
#include "lumenta/theme/widgets.hpp"
#include "recorder_core/log.hpp"

namespace lumenta::session {

namespace {

using theme::FontName;

constexpr float ROW_HEIGHT = 20;

// The full width of the window's content region from the cursor.
float available_width() { return std::max(ImGui::GetContentRegionAvail().x, 0.0f); }

// One player row. The status dot's disc spans left to left+8, so the name starts 8 further on, at
// left+16. When the participant has not started, an amber "Démarrage…" takes the right cell
// instead of the elapsed time, and with no elapsed value that cell stays empty.
void player_row(bool not_started, const api::Participant& participant, std::optional<std::chrono::nanoseconds> elapsed,
                float left, float right, float top) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float cy = top + ROW_HEIGHT / 2;
    dl->AddCircleFilled(ImVec2(left + 4, std::round(cy)), 4.0f, (not_started ? theme::AMBER : theme::ACCENT).packed());

    layout::RightToLeft row(left, right, top, ROW_HEIGHT);
    if (not_started) {
        const auto word = theme::text_galley("Démarrage…", FontName::Saira400, 12, theme::AMBER, FLT_MAX);
        word.paint(dl, row.place(word.size));
    } else if (elapsed) {
        const auto time = theme::text_galley(format_elapsed(*elapsed), FontName::JetBrainsMono, 12, theme::TEXT_MUTED, FLT_MAX);
        time.paint(dl, row.place(time.size));
    }
    row.gap(8);

    // The name and its suffix on one line, cut with "…" when the row is too narrow.
    const float text_left = left + 8 + 8;
    // The name may use only the width the right cell left free. Clamping to zero keeps a very
    // narrow row from passing a negative wrap width.
    const float room = std::max(row.right() - text_left, 0.0f);
    const auto name = theme::text_galley(participant.username, FontName::Saira600, 14, theme::TEXT, room);
    name.paint(dl, ImVec2(text_left, std::round(cy - name.size.y / 2)));
    const std::string suffix = player_suffix(participant);
    // The name galley is limited to `room`. If it already fills that width, nothing is left for
    // the suffix and it is skipped; otherwise the suffix gets only the remainder, e.g. room 200
    // and name 150 leave 50.
    if (!suffix.empty() && name.size.x < room) {
        const auto rest = theme::text_galley(suffix, FontName::Saira400, 14, theme::TEXT_MUTED, room - name.size.x);
        rest.paint(dl, ImVec2(text_left + name.size.x, std::round(cy - rest.size.y / 2)));
    }
}

// One marker row: its offset in the rose monospace font, then its label 8 pixels after the time's
// measured width.
void marker_row(std::chrono::nanoseconds at, std::size_t index, float left, float top) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float cy = top + ROW_HEIGHT / 2;
    const auto time = theme::text_galley(format_elapsed(at), FontName::JetBrainsMono, 13, ROSE, FLT_MAX);
    time.paint(dl, ImVec2(left, std::round(cy - time.size.y / 2)));
    const auto label = theme::text_galley(marker_label(index), FontName::Saira400, 13, theme::TEXT, FLT_MAX);
    label.paint(dl, ImVec2(left + time.size.x + 8, std::round(cy - label.size.y / 2)));
}

// Moves the ImGui cursor as well as painting at `top_left`.
void take_status_label(std::string_view text, ImVec2 top_left) {
    ImGui::SetCursorScreenPos(top_left);
    const auto galley = theme::text_galley(text, FontName::JetBrainsMono, 12, theme::MINT, FLT_MAX);
    galley.paint(ImGui::GetWindowDrawList(), top_left);
}

// One take row. The title cell is at least 64 wide, and the rest begins 8 after it: a 40-wide
// title gives rest_left = left+72, while a 90-wide title pushes it to left+98. The status cells
// are placed from the right, and the take's own title fills what remains.
void take_row(std::size_t number, const SessionController& controller, const recorder_cloud::worker::CloudHandle& cloud,
              const api::Take& take, const TakeRowFacts& facts, const OpenLink& open, float left, float right,
              float top) {
    (void)controller;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The title cell, 64 wide.
    const auto title = theme::caption_galley(take_title(number), theme::TEXT, 14);
    title.paint(dl, ImVec2(left, std::round(top + (ROW_HEIGHT - title.size.y) / 2)));
    const float rest_left = left + std::max(64.0f, title.size.x) + 8;

    layout::RightToLeft row(rest_left, right, top, ROW_HEIGHT);
    const TakeState state = take_state(take, facts);
    auto small_word = [&](const Word& word) {
        const auto galley = theme::text_galley(word.text, FontName::Saira400, 12, word.colour, FLT_MAX);
        galley.paint(dl, row.place(galley.size));
        row.gap(8);
    };
    switch (state.kind) {
    case TakeState::Kind::Queued:
    case TakeState::Kind::Finalising: small_word(Word{state.label, theme::MINT}); break;
    case TakeState::Kind::Sending: {
        // A fixed 88-wide cell holds the upload label aligned to its right edge, e.g. a 30-wide
        // label starts at cell.x+58. The label therefore does not shift as its text changes
        // length.
        const ImVec2 cell = row.place(ImVec2(88, ROW_HEIGHT));
        const auto label = theme::text_galley(state.label, FontName::JetBrainsMono, 12, theme::MINT, FLT_MAX);
        take_status_label(state.label, ImVec2(cell.x + 88 - label.size.x, std::round(cell.y + (ROW_HEIGHT - label.size.y) / 2)));
        row.gap(8);
        ImGui::SetCursorScreenPos(row.place(ImVec2(160, 4)));
        // With no fraction known, the bar is drawn in its indeterminate form and the value passed
        // is 0.
        theme::progress_bar(state.fraction.has_value(), state.fraction.value_or(0.0f), 160, 4);
        row.gap(8);
        break;
    }
    case TakeState::Kind::Done:
        // The link stands at the right end, the upload's outcome to its left.
        if (state.review_link && take.review_id) {
            const std::string text = "Ouvrir la review ›";
            const auto size = theme::text_galley(text, FontName::Saira400, 12, theme::TEXT, FLT_MAX).size;
            const ImVec2 at = row.place(size);
            if (layout::hyperlink("review_link", at, text, 12, theme::TEXT)) {
                open(review_address(cloud.config.web_url, *take.review_id));
            }
            row.gap(8);
        }
        if (state.outcome) small_word(*state.outcome);
        break;
    }
    if (auto received = received_text(take)) {
        small_word(Word{*received, theme::TEXT_DIM});
    }
    // Each status cell moved row.right() leftwards. When they took all the width, the take's title
    // is not drawn at all.
    const float room = row.right() - rest_left;
    if (room > 0) {
        const auto galley = theme::text_galley(take.title, FontName::Saira400, 13, theme::TEXT_MUTED, room);
        galley.paint(dl, ImVec2(rest_left, std::round(top + (ROW_HEIGHT - galley.size.y) / 2)));
    }
}

}  // namespace

// Draws nothing without a session. Vertical item spacing is set to zero for the whole list, so
// reserved rows stack with no extra gap; it is popped at the end.
void session_side_list(const SessionController& controller, std::optional<std::chrono::nanoseconds> elapsed) {
    if (!controller.session) return;
    const api::CaptureSession session = *controller.session;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    ImDrawList* dl = ImGui::GetWindowDrawList();

    theme::section_header(fmt::format("Joueurs · {} en enregistrement", recording_count(session)));
    for (std::size_t i = 0; i < session.participants.size(); ++i) {
        const auto& participant = session.participants[i];
        if (i > 0) theme::separator_line(ROW_SEPARATOR);
        const ImVec2 top_left = ImGui::GetCursorScreenPos();
        const float width = available_width();
        // Each player row is 40 high: 10 of padding above and below the 20-high content.
        const float height = 10 + ROW_HEIGHT + 10;
        const bool not_started = !participant.capture_origin_ms;
        if (not_started) {
            dl->AddRectFilled(top_left, ImVec2(top_left.x + width, top_left.y + height), WAITING_FILL.packed());
        }
        // The row index gives each row its own ImGui ID scope.
        ImGui::PushID(static_cast<int>(i));
        player_row(not_started, participant, elapsed, top_left.x + 16, top_left.x + width - 16, top_left.y + 10);
        ImGui::PopID();
        // The host's 3-pixel accent bar is drawn after the row, on top of any waiting fill.
        if (participant.is_host) {
            dl->AddRectFilled(top_left, ImVec2(top_left.x + 3, top_left.y + height), theme::ACCENT.packed());
        }
        layout::reserve(top_left, ImVec2(width, height));
    }

    layout::reserve(ImGui::GetCursorScreenPos(), ImVec2(0, 8));
    theme::separator_line(theme::SEPARATOR);
    theme::section_header(fmt::format("Signets · {}", controller.markers.size()));
    // The markers hold wall-clock durations and are converted to nanoseconds for format_elapsed.
    // Each row is 36 high with 8 of padding on each side.
    for (std::size_t i = 0; i < controller.markers.size(); ++i) {
        const ImVec2 top_left = ImGui::GetCursorScreenPos();
        marker_row(std::chrono::duration_cast<std::chrono::nanoseconds>(controller.markers[i]), i, top_left.x + 16,
                   top_left.y + 8);
        layout::reserve(top_left, ImVec2(available_width(), 8 + ROW_HEIGHT + 8));
    }
    if (controller.markers.empty()) {
        const ImVec2 top_left = ImGui::GetCursorScreenPos();
        const float width = available_width();
        const std::string text =
            "Aucun signet pour l'instant. Le raccourci en pose un à l'instant voulu, même depuis le jeu.";
        // The placeholder's height is measured at the width between the 16-pixel margins, so that
        // the reserved space matches the wrapped text.
        const float height = layout::label_height(12, std::max(width - 32, 0.0f), text);
        {
            // The inner scope closes the column before the space is reserved below it.
            layout::Column column(top_left.x + 16, top_left.x + width - 16, top_left.y + 10);
            theme::status_label(text, theme::TEXT_DIM);
        }
        layout::reserve(top_left, ImVec2(width, 10 + height + 10));
    }
    ImGui::PopStyleVar();
}

void takes_card(const SessionController& controller, const recorder_cloud::worker::CloudHandle& cloud,
                const OpenLink& open) {
    // The card is skipped when there is no session or no take has been published.
    if (!controller.session || controller.session->takes.empty()) return;
    const api::CaptureSession session = *controller.session;
    const std::size_t takes = session.takes.size();
    layout::Card card("takes_card");
    std::optional<Word> count;
    if (auto text = takes_count_text(takes)) count = Word{*text, theme::TEXT_DIM};
    layout::card_header("Prises publiées", count, 12);

    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The newest takes come first: with 5 takes, k=0 shows index 4 as take number 5. Only up to
    // TAKES_SHOWN rows are drawn; older_takes_text may then add a line for the rest.
    const std::size_t shown = std::min(takes, TAKES_SHOWN);
    for (std::size_t k = 0; k < shown; ++k) {
        const std::size_t index = takes - 1 - k;
        const auto& take = session.takes[index];
        if (k > 0) theme::separator_line(ROW_SEPARATOR);
        const ImVec2 top_left = ImGui::GetCursorScreenPos();
        const float width = available_width();
        const float height = 9 + ROW_HEIGHT + 9;
        const TakeRowFacts facts = take_row_facts(controller, take);
        // A tinted background marks a row whose upload is queued or whose file is still being
        // finalised.
        if (facts.upload_entry || facts.finalising) {
            dl->AddRectFilled(top_left, ImVec2(top_left.x + width, top_left.y + height), SENDING_FILL.packed());
        }
        // The scope uses the take's index, so the "review_link" hyperlink ID, which is the same in
        // every row, stays distinct from row to row.
        ImGui::PushID(static_cast<int>(index));
        take_row(index + 1, controller, cloud, take, facts, open, top_left.x + 12, top_left.x + width - 12,
                 top_left.y + 9);
        ImGui::PopID();
        layout::reserve(top_left, ImVec2(width, height));
    }
    if (auto older = older_takes_text(takes)) {
        theme::separator_line(ROW_SEPARATOR);
        const ImVec2 top_left = ImGui::GetCursorScreenPos();
        const float width = available_width();
        // The text is measured at the width inside the 12-pixel margins and padded by 7 above and
        // 7 below.
        const float height = layout::label_height(13, std::max(width - 24, 0.0f), *older);
        {
            layout::Column column(top_left.x + 12, top_left.x + width - 12, top_left.y + 7);
            theme::colored_label(*older, theme::TEXT_DIM);
        }
        layout::reserve(top_left, ImVec2(width, 7 + height + 7));
    }
}

// A failure to open the address is only logged as a warning, with the address and the error; the
// caller is not told.
void open_in_browser(recorder_core::ChildReaper& openers, const std::string& address) {
    if (auto opened = app::open_detached(address, openers); !opened.ok()) {
        recorder_core::log::warn("lumenta::session", "ouverture du lien impossible",
                                 {{"adresse", address}, {"erreur", opened.error()}});
    }
}

void session_list(app::RecorderApp& app) {
    // Measures elapsed time from the app's local recording start to now. Because the value is
    // optional, the player rows can leave their time cell empty.
    session_side_list(app.model.controller, local_elapsed(app.model.recording_started_at, std::chrono::steady_clock::now()));
}

}  // namespace lumenta::session
