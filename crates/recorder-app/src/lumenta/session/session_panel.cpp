/*
 * Draws the session panel with ImGui. panel_content picks one of four layouts: a sign-in card, the
 * lobby card, the takes card alone, or the players card followed by the takes card. Each card body
 * lays out its widgets right to left inside layout::remembered_body, whose callback gets an area
 * and returns the height it used. Clicks go to WindowModel methods (sign in, create, join, ready,
 * leave), while takes_card gets the cloud handle and the link opener. After drawing, the height
 * used is stored in the root window's storage, so remembered_panel_height can give last frame's
 * height to code that sizes the panel before drawing it.
 */
#define IMGUI_DEFINE_MATH_OPERATORS
#include "lumenta/session/session_panel.hpp"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>

#include "lumenta/app/panels.hpp"
#include "lumenta/app/recorder_app.hpp"
#include "lumenta/app/text_input.hpp"
#include "lumenta/app/top_bar.hpp"
#include "lumenta/session/layout.hpp"
#include "lumenta/session/session_view.hpp"
#include "lumenta/theme/theme.hpp"
#include "lumenta/theme/widgets.hpp"
#include "lumenta/window/repaint.hpp"
#include "recorder_core/text.hpp"

namespace lumenta::session {

namespace {

using recorder_cloud::worker::CloudHandle;

constexpr float CARD_GAP = 12;
constexpr std::size_t CODE_MAX_CHARS = 12;
constexpr const char* PANEL_HEIGHT_KEY = "lumenta.session_panel.height";

// The key is the hash of a fixed string, so draw_session_panel and remembered_panel_height read
// and write the same float in the root window's storage.
ImGuiID panel_height_key() { return ImHashStr(PANEL_HEIGHT_KEY); }

bool enter_pressed() {
    const ImGuiIO& io = ImGui::GetIO();
    for (ImGuiKey key : {ImGuiKey_Enter, ImGuiKey_KeyPadEnter}) {
        // A negative KeyMap entry means the key has no mapping and is skipped. Passing repeat =
        // false makes only the first frame of a press count, not held-key repeats.
        const int index = io.KeyMap[key];
        if (index >= 0 && ImGui::IsKeyPressed(index, false)) return true;
    }
    return false;
}

// The sign-in button goes at the right edge, a spinner to its left while sign-in is pending, and
// the muted text in what width remains. Returning the tallest of these lets the body fit both the
// button and a wrapped text.
float login_prompt(const ImRect& area, bool pending, model::WindowModel& model) {
    layout::RightToLeft row(area.Min.x, area.Max.x, area.Min.y, area.GetHeight());
    ImGui::SetCursorScreenPos(
        row.place(ImVec2(layout::button_width(app::sign_in_label(pending)), theme::BUTTON_PRIMARY.height)));
    if (app::sign_in_button(pending).clicked) model.sign_in();
    float used = theme::BUTTON_PRIMARY.height;
    if (pending) {
        row.gap(8);
        theme::spinner(row.place(ImVec2(theme::SPINNER_SIZE, theme::SPINNER_SIZE)));
        used = std::max(used, theme::SPINNER_SIZE);
    }
    const float text = layout::text_block(
        row, {{"Connectez-vous pour enregistrer en même temps que vos coéquipiers et publier directement dans Korvala.",
               theme::TEXT_MUTED, 13}});
    return std::max(used, text);
}

// The widgets are placed right to left: create, join, the code field, then the text. join collects
// either a click or Enter, so the session is joined at most once per frame.
float session_lobby(const ImRect& area, model::WindowModel& model) {
    const std::string& join_code = model.join_code;
    layout::RightToLeft row(area.Min.x, area.Max.x, area.Min.y, area.GetHeight());
    const char* create = "Créer une session";
    ImGui::SetCursorScreenPos(row.place(ImVec2(layout::button_width(create), theme::BUTTON_PRIMARY.height)));
    if (theme::styled_button(create, theme::BUTTON_PRIMARY).clicked) model.create_session();

    row.gap(8);
    bool join = false;
    const char* join_label = "Rejoindre";
    ImGui::SetCursorScreenPos(row.place(ImVec2(layout::button_width(join_label), theme::BUTTON_SECONDARY.height)));
    // The join button stays disabled until the trimmed code is longer than 3 bytes.
    ImGui::BeginDisabled(!join_allowed(join_code));
    join |= theme::styled_button(join_label, theme::BUTTON_SECONDARY).clicked;
    ImGui::EndDisabled();

    row.gap(8);
    constexpr float FIELD_WIDTH = 120;
    constexpr float FIELD_HEIGHT = 34;
    constexpr float FONT_SIZE = 14;
    ImGui::SetCursorScreenPos(row.place(ImVec2(FIELD_WIDTH, FIELD_HEIGHT)));
    ImGui::PushFont(theme::font(theme::FontName::JetBrainsMono, FONT_SIZE));
    // The vertical padding centres the font in the 34-point field. For a font size of 14 it is (34
    // − 14) / 2 = 10.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(ImGui::GetStyle().FramePadding.x, (FIELD_HEIGHT - ImGui::GetFontSize()) / 2));
    ImGui::SetNextItemWidth(FIELD_WIDTH);
    // Whatever is typed or pasted, the code keeps its first 12 characters.
    app::input_text("##join_code", "CODE", model.text_input(model::TextInput::JoinCode), {CODE_MAX_CHARS});
    theme::field_outline();
    // Enter ends the edit: the field has just lost focus in a frame with a press of Enter.
    if (ImGui::IsItemDeactivated() && enter_pressed() && join_allowed(join_code)) join = true;
    ImGui::PopStyleVar();
    ImGui::PopFont();

    // The join runs after both pops, so the style stacks are balanced whatever join_session does.
    // It sends the trimmed, upper-cased code.
    if (join) model.join_session(code_to_send(join_code));
    const float text = layout::text_block(
        row, {{"Enregistrez en même temps que vos coéquipiers : créez une session ou rejoignez-la avec un code.",
               theme::TEXT_MUTED, 13}});
    // The height returned is the field height or the text height, whichever is taller.
    return std::max(FIELD_HEIGHT, text);
}

float detected_game_line(const ImRect& area, const std::string& text) {
    layout::RightToLeft row(area.Min.x, area.Max.x, area.Min.y, area.GetHeight());
    return layout::text_block(row, {{text, theme::MINT, 13}});
}

float session_controls(const ImRect& area, bool host, const api::CaptureSession& session, bool upload_pending,
                       bool take_finished, model::WindowModel& model) {
    layout::RightToLeft row(area.Min.x, area.Max.x, area.Min.y, area.GetHeight());
    const std::string leave = leave_label(host);
    // Leaving is disabled while any own video is still pending. Otherwise it is open in the lobby,
    // or for a guest whose own take has finished.
    const bool enabled = leave_enabled(session.status, upload_pending, host, take_finished);
    ImGui::SetCursorScreenPos(row.place(ImVec2(layout::button_width(leave), theme::BUTTON_SECONDARY.height)));
    ImGui::BeginDisabled(!enabled);
    const auto leave_response = theme::styled_button(leave, theme::BUTTON_SECONDARY);
    ImGui::EndDisabled();
    if (leave_response.clicked) model.leave_session();
    // The tooltip appears only when a pending upload is what disables the button, because other
    // disabled states have no message.
    if (!enabled && upload_pending && leave_response.hovered) {
        theme::tooltip("Attendez la fin de l'envoi de vos vidéos.");
    }

    if (!host && session.status == api::SessionStatus::Lobby) {
        row.gap(8);
        const auto* me = own_participant(session);
        // A missing own participant counts as not ready, so the button then offers "Je suis prêt".
        const bool ready = me != nullptr && me->is_ready;
        const char* label = ready ? "Je ne suis plus prêt" : "Je suis prêt";
        ImGui::SetCursorScreenPos(row.place(ImVec2(layout::button_width(label), theme::BUTTON_PRIMARY.height)));
        if (theme::styled_button(label, ready ? theme::BUTTON_SECONDARY : theme::BUTTON_PRIMARY).clicked) {
            model.set_ready(!ready);
        }
    }

    float text = 0;
    if (auto hint = controls_hint(session.status, host, not_ready_count(session))) {
        text = layout::text_block(row, {{hint->text, hint->colour, 13}});
    }
    return std::max(theme::BUTTON_SECONDARY.height, text);
}

// Cells are drawn straight into the draw list, so layout space is reserved one 56-point row at a
// time. Each new row reserves the row before it and draws a separator. The final reserve after the
// loop covers the last row.
void players_grid(const api::CaptureSession& session) {
    if (session.participants.empty()) return;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float ppp = theme::pixels_per_point();
    const float width = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
    const auto cells = grid_cells(session.participants.size(), width);
    constexpr float ROW = 56;
    ImVec2 row_top_left = ImGui::GetCursorScreenPos();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const auto& cell = cells[i];
        if (cell.column == 0) {
            if (cell.row > 0) {
                layout::reserve(row_top_left, ImVec2(width, ROW));
                theme::separator_line(ROW_SEPARATOR);
            }
            row_top_left = ImGui::GetCursorScreenPos();
        }
        const auto& participant = session.participants[i];
        // Cell edges are snapped to the pixel grid at the current pixels per point, so the
        // separators and the host strip stay crisp.
        const float left = theme::snap(row_top_left.x + cell.left, ppp);
        const float right = theme::snap(row_top_left.x + cell.right, ppp);
        const float top = row_top_left.y;
        if (cell.column > 0) {
            // Each column after the first gets a vertical line one physical pixel wide (1/ppp
            // points) at its left edge.
            dl->AddRectFilled(ImVec2(left, top), ImVec2(left + 1.0f / ppp, top + ROW), ROW_SEPARATOR.packed());
        }
        if (participant.is_host) dl->AddRectFilled(ImVec2(left, top), ImVec2(right, top + 3), theme::ACCENT.packed());
        // This leaves 12 points of padding on each side, clamped at zero. A 100-point cell gives
        // names and words up to 76 points.
        const float room = std::max(right - left - 24, 0.0f);
        theme::text_galley(player_name(participant), theme::FontName::Saira600, 14, theme::TEXT, room)
            .paint(dl, ImVec2(left + 12, top + 9));
        if (auto word = player_state_word(session.status, participant)) {
            theme::text_galley(word->text, theme::FontName::Saira400, 12, word->colour, room)
                .paint(dl, ImVec2(left + 12, top + 31));
        }
    }
    layout::reserve(row_top_left, ImVec2(width, ROW));
}

void players_card(const api::CaptureSession& session, bool upload_pending, bool take_finished, model::WindowModel& model) {
    layout::Card card("players_card");
    layout::card_header(players_caption(session.participants.size()),
                        session_status_word(session.status, not_ready_count(session)), 12);
    players_grid(session);
    if (session.detected_game) {
        theme::separator_line(ROW_SEPARATOR);
        const std::string text = detected_game_text(*session.detected_game);
        layout::remembered_body("detected_game", [&](const ImRect& area) { return detected_game_line(area, text); });
    }
    theme::separator_line(ROW_SEPARATOR);
    // host is computed once, outside the lambda, and captured by reference with the session and
    // model.
    const bool host = user_is_host(session);
    layout::remembered_body("controls", [&](const ImRect& area) {
        return session_controls(area, host, session, upload_pending, take_finished, model);
    });
}

}  // namespace

void draw_session_panel(CloudHandle& cloud, model::WindowModel& model, const OpenLink& open) {
    const SessionController& controller = model.controller;
    const auto engine_state = model.engine_state;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const auto content = panel_content(controller);
    switch (content) {
    case PanelContent::LoginPrompt: {
        layout::Card card("korvala_card");
        layout::card_header("Korvala", std::nullopt, 12);
        const bool pending = controller.login_pending;
        layout::remembered_body("login", [&](const ImRect& area) { return login_prompt(area, pending, model); });
        break;
    }
    case PanelContent::Lobby: {
        layout::Card card("lobby_card");
        layout::card_header("Session", std::nullopt, 12);
        layout::remembered_body("lobby", [&](const ImRect& area) { return session_lobby(area, model); });
        break;
    }
    // takes_card draws nothing when there is no take, and remembered_panel_height then reports 0.
    case PanelContent::TakesOnly: takes_card(controller, cloud, open); break;
    case PanelContent::Players: {
        // The unchecked dereference relies on panel_content, which returns Players only when
        // controller.session holds a value.
        const api::CaptureSession session = *controller.session;
        players_card(session, own_upload_pending(session), own_take_finished(controller, engine_state), model);
        if (!session.takes.empty()) {
            // The 12-point gap and the takes card appear only when the session has takes.
            ImGui::SetCursorScreenPos(ImGui::GetCursorScreenPos() + ImVec2(0, CARD_GAP));
            takes_card(controller, cloud, open);
        }
        break;
    }
    }
    // The height is measured from the cursor movement, rounded up to whole points and never
    // negative.
    const float used = std::ceil(std::max(ImGui::GetCursorScreenPos().y - start.y, 0.0f));
    ImGuiStorage& storage = ImGui::GetCurrentWindow()->RootWindow->StateStorage;
    // A changed height triggers an immediate repaint, so the next frame lays out with the new
    // value instead of waiting for input.
    if (storage.GetFloat(panel_height_key(), 0) != used) {
        storage.SetFloat(panel_height_key(), used);
        window::request_repaint_after(std::chrono::steady_clock::duration::zero());
    }
}

float remembered_panel_height(const SessionController& controller) {
    // TakesOnly implies a session (see panel_content), so the dereference holds; with no takes,
    // nothing is drawn and 0 is returned.
    if (panel_content(controller) == PanelContent::TakesOnly && controller.session->takes.empty()) return 0;
    // Without an ImGui context or current window, 1 is returned so the panel is still drawn once
    // and measured.
    if (ImGui::GetCurrentContext() == nullptr || ImGui::GetCurrentWindowRead() == nullptr) return 1;
    const ImGuiStorage& storage = ImGui::GetCurrentWindowRead()->RootWindow->StateStorage;
    // A first frame finds no stored value (default 0), so the floor of 1 keeps the panel drawable.
    return std::max(storage.GetFloat(panel_height_key(), 0), 1.0f);
}

void session_panel(app::RecorderApp& app) {
    // The lambda captures app by reference, so each opened link goes through the app's openers
    // collection.
    draw_session_panel(app.cloud, app.model,
                       [&app](const std::string& address) { open_in_browser(app.openers, address); });
}

float session_panel_height(const app::RecorderApp& app) { return remembered_panel_height(app.model.controller); }

}  // namespace lumenta::session
