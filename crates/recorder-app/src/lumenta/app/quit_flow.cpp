/*
 * Runs the quit state machine each frame and draws the dialog that asks what to do when a close
 * arrives while the player's videos are still uploading. run_quit_flow passes the window's close
 * request to the model and acts on its decision. The dialog appears only in the confirming mode
 * with an upload status present. It turns a button, a backdrop click or Escape into a quit action
 * and sends that through the same state machine.
 */
#include <imgui.h>

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "lumenta/app/dialog_card.hpp"
#include "lumenta/app/panels.hpp"
#include "lumenta/app/quit_dialog.hpp"
#include "lumenta/model/quit_state.hpp"
#include "lumenta/app/recorder_app.hpp"
#include "lumenta/window/repaint.hpp"

namespace lumenta::app {

namespace {

constexpr auto REPAINT = std::chrono::milliseconds(250);
constexpr theme::Rgba QUIT_NOW_TEXT = theme::Rgba::opaque(255, 143, 162);
constexpr theme::ButtonStyle QUIT_AFTER_STYLE{theme::TRANSPARENT, theme::SURFACE, theme::WINDOW_STROKE, theme::TEXT,
                                              0.0f, 40.0f};

}  // namespace

void run_quit_flow(RecorderApp& app, window::Frame& frame) {
    const auto decision = app.model.step_quit(frame.close_requested());
    if (decision.cancel_close) frame.cancel_close();
    if (decision.send_close) frame.request_close();
}

std::optional<std::uint32_t> quit_percent(std::uint64_t sent, std::uint64_t total) {
    if (total == 0) return std::nullopt;
    // Clamped to 1, so more bytes sent than the total still reads 100. For 3 of 8 sent, 0.375 ×
    // 100 = 37.5, which rounds to 38.
    const auto ratio = static_cast<float>(std::min(static_cast<double>(sent) / static_cast<double>(total), 1.0));
    return static_cast<std::uint32_t>(std::round(ratio * 100.0f));
}

std::string quit_progress_text(const session::UploadStatus& status) {
    if (const auto* sending = std::get_if<session::UploadStatus::Sending>(&status.value)) {
        if (const auto percent = quit_percent(sending->sent, sending->total)) {
            return fmt::format("Envoi en cours · {} %", *percent);
        }
    }
    return "Envoi en cours";
}

QuitDialogView draw_quit_dialog(RecorderApp& app, const std::function<void()>& request_close) {
    QuitDialogView view;
    if (app.model.quit_mode != QuitMode::Confirming) return view;
    const auto status = session::upload_status(app.model.controller);
    if (!status) return view;
    view.shown = true;

    {
        DialogCard card("quit", QUIT_DIALOG_WIDTH, quit_progress_text(*status), "Quitter pendant l'envoi ?",
                        dialog_topmost(DialogLayer::Quit, visible_dialogs(app)));
        theme::body_label(
            "Votre vidéo est en train de partir vers Korvala. Si vous quittez maintenant, l'envoi échouera et la "
            "vidéo manquera dans la review (le fichier local reste dans votre dossier).");
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 4);

        const float row_top = ImGui::GetCursorPosY();
        view.quit_now = text_button("Quitter quand même", 14, QUIT_NOW_TEXT, 40, false);
        const float stay_width = styled_button_width("Rester", 0);
        const float after_width = styled_button_width("Quitter à la fin", 0);
        const float spacing = ImGui::GetStyle().ItemSpacing.x;
        ImGui::SameLine();
        // Places the two right-hand buttons as a block, so the second one ends at the content's
        // right edge, at the row's top beside the left text button.
        ImGui::SetCursorPos(ImVec2(ImGui::GetWindowContentRegionMax().x - stay_width - spacing - after_width, row_top));
        view.quit_after = theme::styled_button("Quitter à la fin", QUIT_AFTER_STYLE);
        ImGui::SameLine();
        view.stay = theme::styled_button("Rester", theme::BUTTON_LIGHT);

        // Only one action is taken per frame, checked in this order; dismissing the card counts as
        // staying.
        if (view.quit_now.clicked) {
            view.action = model::QuitAction::QuitNow;
        } else if (view.stay.clicked) {
            view.action = model::QuitAction::Stay;
        } else if (view.quit_after.clicked) {
            view.action = model::QuitAction::QuitAfterUploads;
        } else if (card.backdrop_clicked() || card.escape()) {
            view.action = model::QuitAction::Stay;
        }
    }
    // The chosen action goes to step_quit with no new close request; the window closes only when
    // that step says so.
    if (view.action != model::QuitAction::None && app.model.step_quit(false, view.action).send_close) request_close();
    // Requested on every frame the dialog is shown, so the upload percent in the title keeps
    // refreshing without input.
    window::request_repaint_after(REPAINT);
    return view;
}

void quit_dialog(RecorderApp& app, window::Frame& frame) {
    draw_quit_dialog(app, [&frame] { frame.request_close(); });
}

}  // namespace lumenta::app
