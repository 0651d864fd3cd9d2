/*
 * Decides from the application state what the top bar shows, without drawing. top_bar_view builds
 * a ChipInput from the model and the session controller, and chip_row turns it into the chip's
 * caption, detail and colours. The same recording flag that chooses the REC chip also hides the
 * bug button, reduces the account to the name and locks the session label. format_elapsed and
 * upload_percent format the chip's texts, and code_box_segments gives the invitation box's padded
 * segment widths to the drawing code.
 */
#include "lumenta/app/top_bar_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "lumenta/app/recorder_app.hpp"

namespace lumenta::app {

using recorder_cloud::api::SessionStatus;
using recorder_engine::EngineState;

bool chip_recording(const ChipInput& in) {
    return in.engine == EngineState::Recording || in.session == SessionStatus::Recording;
}

// Checks run in priority order and the first match wins: recording, engine stopping, upload
// stages, configuring, stopped take, missing source, then ready. An upload in progress therefore
// shows even while the engine is configuring.
ChipRow chip_row(const ChipInput& in) {
    if (chip_recording(in)) {
        std::optional<std::string> detail;
        if (in.elapsed) detail = format_elapsed(*in.elapsed);
        return {"REC", std::move(detail), ChipColours::Rec};
    }
    if (in.engine == EngineState::Stopping) return {"Finalisation", std::nullopt, ChipColours::Calm};
    if (in.upload) {
        const auto& v = in.upload->value;
        if (std::holds_alternative<session::UploadStatus::Finalising>(v)) {
            return {"Finalisation", std::nullopt, ChipColours::Calm};
        }
        if (std::holds_alternative<session::UploadStatus::Preparing>(v)) {
            return {"Préparation", std::nullopt, ChipColours::Calm};
        }
        // After Finalising and Preparing, the remaining case is read as Sending.
        const auto& sending = std::get<session::UploadStatus::Sending>(v);
        // A zero total shows plain "Envoi", because upload_percent divides by total.
        if (sending.total > 0) {
            return {fmt::format("Envoi {} %", upload_percent(sending.sent, sending.total)), std::nullopt,
                    ChipColours::Calm};
        }
        return {"Envoi", std::nullopt, ChipColours::Calm};
    }
    if (in.engine == EngineState::Configuring) return {"Configuration", std::nullopt, ChipColours::Warning};
    if (in.session == SessionStatus::Stopped) return {"Prise arrêtée", std::nullopt, ChipColours::Warning};
    if (!in.has_source) return {"Aucune source", std::nullopt, ChipColours::Warning};
    return {"Prêt", std::nullopt, ChipColours::Calm};
}

std::string format_elapsed(std::chrono::seconds elapsed) {
    const long long s = std::max<long long>(elapsed.count(), 0);
    // 309 s gives "05:09". From an hour on, hours are unpadded: 3725 s gives "1:02:05".
    if (s < 3600) return fmt::format("{:02}:{:02}", s / 60, s % 60);
    return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

int upload_percent(std::uint64_t sent, std::uint64_t total) {
    // The clamp shows 100 when sent exceeds total. 1 of 3 gives 33.3 and shows 33; 1 of 200 gives
    // 0.5 and lround shows 1.
    const double fraction = std::min(static_cast<double>(sent) / static_cast<double>(total), 1.0);
    return static_cast<int>(std::lround(fraction * 100.0));
}

TopBarView top_bar_view(const RecorderApp& app, std::chrono::steady_clock::time_point now) {
    const auto& controller = app.model.controller;
    ChipInput in;
    in.engine = app.model.engine_state;
    if (controller.session) in.session = controller.session->status;
    if (app.model.recording_started_at) {
        // Flooring keeps the display on whole elapsed seconds: 59.9 s shows 00:59.
        in.elapsed = std::chrono::floor<std::chrono::seconds>(now - *app.model.recording_started_at);
    }
    in.upload = session::upload_status(controller);
    in.has_source = app.model.config.video_source.has_value();

    TopBarView view;
    view.chip = chip_row(in);
    const bool recording = chip_recording(in);
    view.bug_button = !recording;
    if (controller.user) {
        view.account = recording ? AccountView::NameOnly : AccountView::SignOutAndName;
        view.username = controller.user->username;
    } else {
        view.account = controller.login_pending ? AccountView::LoginPending : AccountView::SignIn;
    }
    if (controller.session) {
        view.invite_code = controller.session->invite_code;
        // The copy box shows only in the lobby and outside recording. Otherwise the code is a
        // plain label, marked locked while recording.
        if (controller.session->status == SessionStatus::Lobby && !recording) {
            view.session = SessionView::CodeBox;
        } else {
            view.session = SessionView::Label;
            view.locked = recording;
        }
    }
    return view;
}

CodeBoxSegments code_box_segments(float caption_width, float code_width, float copy_width) {
    CodeBoxSegments s;
    s.caption = std::ceil(caption_width + 20);
    s.code = std::ceil(code_width + 24);
    s.copy = std::ceil(copy_width + 20);
    // Example: texts 50, 80 and 40 wide give segments 70, 104 and 60, and a box of 236.
    s.box_width = s.caption + s.code + s.copy + 2;
    return s;
}

}  // namespace lumenta::app
