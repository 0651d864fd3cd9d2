// The record panel along the bottom of the window (REC/STOP, marker button, status, progress of
// the own videos, last recording) and the quit banner above it.
#include "lumenta/app/record_panel.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "lumenta/app/panel_draw.hpp"
#include "lumenta/app/panels.hpp"
#include "lumenta/app/recorder_app.hpp"
#include "lumenta/app/system_open.hpp"
#include "lumenta/theme/widgets.hpp"
#include "lumenta/window/repaint.hpp"
#include "recorder_core/text.hpp"

namespace lumenta::app {

namespace {

using recorder_cloud::api::CaptureSession;
using recorder_cloud::api::SessionStatus;
using recorder_engine::EngineState;

// Horizontal inset of the content from both sides of the available region, for the panel and the
// banner alike.
constexpr float MARGIN = 20;
constexpr theme::Rgba QUIT_BANNER_FILL = theme::Rgba::opaque(42, 32, 22);
// Gap after the REC/STOP button and around the last-recording column.
constexpr float ROW_GAP = 18;
// Hover text for a session member who is not the host, whatever else the decision holds.
constexpr const char* HOST_ONLY = "L'hôte de la session lance et arrête l'enregistrement.";

// Stopping counts as busy, so the button keeps showing STOP until the engine is idle again.
bool engine_busy_recording(EngineState s) { return s == EngineState::Recording || s == EngineState::Stopping; }

}  // namespace

// ---------------------------------------------------------------- decisions

RecordPanelMode record_panel_mode(EngineState engine_state, const std::optional<CaptureSession>& session,
                                  const std::optional<session::UploadStatus>& upload) {
    // Recording wins over everything: a session in Recording state gives this mode even before the
    // local engine starts, and even while an upload status exists.
    if (engine_state == EngineState::Recording || (session && session->status == SessionStatus::Recording)) {
        return RecordPanelMode::Recording;
    }
    // Any upload status, whether finalising, preparing or sending, gives the busy mode; so does a
    // stopping engine with no upload yet.
    if (engine_state == EngineState::Stopping || upload) return RecordPanelMode::Busy;
    return RecordPanelMode::Idle;
}

RecStopDecision rec_stop_decision(EngineState engine_state, bool has_source, const std::optional<CaptureSession>& session,
                                  bool before_start) {
    RecStopDecision d;
    // Local recording: Idle with a source shows REC and starts the engine; Recording shows STOP
    // and stops it; Stopping shows STOP disabled; Idle without a source is a disabled REC.
    if (!session) {
        d.recording = engine_busy_recording(engine_state);
        d.enabled = (engine_state == EngineState::Idle && has_source) || engine_state == EngineState::Recording;
        if (d.enabled) d.action = d.recording ? RecStopAction::EngineStop : RecStopAction::EngineStart;
        return d;
    }
    const bool host = session::user_is_host(*session);
    if (host && session->status == SessionStatus::Recording) {
        // Before the start instant the host sees STOP but cannot click it.
        if (before_start) return {true, false, RecStopAction::None, std::nullopt};
        return {true, true, RecStopAction::CloudStop, std::nullopt};
    }
    if (host && session->status == SessionStatus::Lobby && engine_state == EngineState::Idle) {
        // Without a source the host's REC stays disabled with no action. A lobby whose engine is
        // not idle falls through to the case below.
        return {false, has_source, has_source ? RecStopAction::CloudStart : RecStopAction::None, std::nullopt};
    }
    // Members, and a host in any other state, get a disabled button with no action; it still shows
    // STOP while their engine or the session records.
    d.recording = engine_busy_recording(engine_state) || session->status == SessionStatus::Recording;
    // The host is told nothing about the host: its status line and dialogs say what comes next.
    if (!host) d.hover = HOST_ONLY;
    return d;
}

// False with no session, no Recording status or no start instant; otherwise compares now with the
// start instant mapped onto the steady clock by the controller's clock.
bool take_before_start(const session::SessionController& controller, std::chrono::steady_clock::time_point now) {
    const auto& s = controller.session;
    if (!s || s->status != SessionStatus::Recording || !s->start_at_ms) return false;
    return now < controller.clock.instant_for(*s->start_at_ms);
}

// Checked in order: a missing source hides every session message, and the stopped-take message is
// shown to host and members alike.
std::string idle_status_text(bool has_source, const std::optional<CaptureSession>& session) {
    if (!has_source) return "Choisissez une source vidéo pour enregistrer.";
    if (!session) return "Enregistrement local, hors session.";
    if (session->status == SessionStatus::Stopped) return "Prise arrêtée : l'hôte choisit de la publier ou non.";
    if (session::user_is_host(*session)) {
        // A host alone gets the plain text; with three participants the count goes into the
        // sentence as "les 3 joueurs".
        if (session->participants.size() == 1) return "Démarre l'enregistrement de la session";
        return fmt::format("Démarre au même instant chez les {} joueurs", session->participants.size());
    }
    return "L'hôte lance l'enregistrement pour tout le monde.";
}

// Only a CloudStop is held back; starts and engine actions pass unchanged, so this filter and
// while_quit_waits never change the same decision.
RecStopDecision while_stop_sending(RecStopDecision d, bool stop_sending) {
    if (!stop_sending || d.action != RecStopAction::CloudStop) return d;
    d.enabled = false;
    d.action = RecStopAction::None;
    d.hover = "Arrêt envoyé : en attente de la réponse de Korvala.";
    return d;
}

// Session and local starts are both blocked while the quit waits; stops stay available, so a
// running take can still end.
RecStopDecision while_quit_waits(RecStopDecision d, bool quit_waits) {
    if (!quit_waits || (d.action != RecStopAction::CloudStart && d.action != RecStopAction::EngineStart)) return d;
    d.enabled = false;
    d.action = RecStopAction::None;
    d.hover = QUIT_WAITS_HOVER;
    return d;
}

// The local note comes first; in a session, a pending stop replaces the publish explanation.
// record_panel splits the newlines into separate lines.
std::string recording_note_text(bool in_session, bool stop_sending) {
    if (!in_session) return "Enregistrement local : le MP4 reste dans votre dossier.";
    if (stop_sending) return "Arrêt en cours d'envoi à Korvala…\nnouvel essai tant que le service ne répond pas.";
    return "À l'arrêt, l'hôte choisit de publier la prise ;\nles vidéos s'envoient ensuite en arrière-plan.";
}

// All four must hold: a take started here, not yet closed, and a session still in Recording state.
bool marker_button_shown(const session::SessionController& controller) {
    return controller.take_started_at && !controller.take_closed && controller.session &&
           controller.session->status == SessionStatus::Recording;
}

std::optional<ProgressDescription> progress_description(EngineState engine_state,
                                                        const std::optional<session::UploadStatus>& upload) {
    using session::UploadStatus;
    // With no upload status, only a stopping engine gives a block: no percent, detail, fraction or
    // hover, so the bar moves without a value.
    if (!upload) {
        if (engine_state != EngineState::Stopping) return std::nullopt;
        return ProgressDescription{"Finalisation de la vidéo…", "Le fichier sera prêt dans un instant", std::nullopt,
                                   std::nullopt, std::nullopt, std::nullopt};
    }
    // Finalising and Preparing carry no byte counts: the bar has no value and the hover repeats
    // the title.
    if (std::holds_alternative<UploadStatus::Finalising>(upload->value)) {
        std::string title = "Finalisation de la vidéo avant l'envoi…";
        return ProgressDescription{title, "L'envoi vers Korvala suit", std::nullopt, std::nullopt, std::nullopt, title};
    }
    if (std::holds_alternative<UploadStatus::Preparing>(upload->value)) {
        std::string title = "Préparation de l'envoi vers Korvala…";
        return ProgressDescription{title, "Ne quittez pas avant la fin", std::nullopt, std::nullopt, std::nullopt,
                                   title};
    }
    // Any status that is neither of the two above is read as Sending.
    const auto& sending = std::get<UploadStatus::Sending>(upload->value);
    ProgressDescription d;
    // A count of 0 or 1 gives the singular title; a count of 3 puts the number into the plural
    // title.
    d.title = sending.count < 2 ? std::string("Envoi vers Korvala")
                                : fmt::format("Envoi de {} vidéos vers Korvala", sending.count);
    d.subtitle = "Ne quittez pas avant la fin";
    // A zero total would divide by zero: the hover is the title with an ellipsis, and percent,
    // detail and fraction stay empty.
    if (sending.total == 0) {
        d.hover = d.title + "…";
        return d;
    }
    // Capped at 1, so more bytes sent than announced never shows above 100 %. Example: 30 MiB of
    // 120 gives 0.25, 25 % and a bar a quarter full.
    const double ratio = std::min(1.0, static_cast<double>(sending.sent) / static_cast<double>(sending.total));
    const int percent = static_cast<int>(std::round(ratio * 100.0));
    d.percent = percent;
    d.detail = fmt::format("{} / {} Mo", theme::format_mb(sending.sent), theme::format_mb(sending.total));
    d.fraction = static_cast<float>(ratio);
    d.hover = fmt::format("{} · {} % · {} / {} Mo", d.title, percent, theme::format_mb(sending.sent),
                          theme::format_mb(sending.total));
    return d;
}

std::string format_hms(std::chrono::nanoseconds duration) {
    // Truncated to whole seconds and clamped at zero for a negative duration. Example: 3725 s
    // gives 01:02:05; 100 hours gives 100:00:00, since the width is only a minimum.
    const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::string last_recording_line(const std::filesystem::path& path, std::chrono::nanoseconds duration,
                                std::uint64_t bytes_written, bool unsent) {
    const auto name = path.filename();
    // A path ending in a separator, "." or ".." gives no name, and the line then begins directly
    // with the separator and the duration.
    const bool normal = !name.empty() && name != "." && name != "..";
    const std::string shown = normal ? recorder_core::text::utf8_lossy(name.native()) : std::string();
    // One decimal always, with the decimal comma every other size of the window shows.
    std::string size = fmt::format("{:.1f}", static_cast<double>(bytes_written) / 1048576.0);
    // Example: 5,400,000 bytes is about 5.149 MiB, formatted 5.1 and shown as 5,1; the fixed
    // format writes only one point.
    std::replace(size.begin(), size.end(), '.', ',');
    // Example: take.mp4, unsent, 65 s, 5,400,000 bytes gives "take.mp4 · non envoyé · 00:01:05 ·
    // 5,1 Mo".
    return fmt::format("{}{} · {} · {} Mo", shown, unsent ? " · non envoyé" : "", format_hms(duration), size);
}

// A bare file name has an empty parent, so the empty string goes to the opener.
std::string folder_of(const std::filesystem::path& path) { return path.parent_path().native(); }

// ---------------------------------------------------------------- drawing

void rec_stop_control(RecorderApp& app, float width) {
    // One time point serves the before-start check, the repaint delay and the click, so all three
    // agree within the frame.
    const auto now = std::chrono::steady_clock::now();
    const bool before_start = take_before_start(app.model.controller, now);
    // Applied in this order: the base decision, then the pending stop, then the waiting quit.
    const auto d = while_quit_waits(
        while_stop_sending(rec_stop_decision(app.model.engine_state, app.model.config.video_source.has_value(),
                                             app.model.controller.session, before_start),
                           app.model.controller.stop_sending),
        app.model.quit_mode == QuitMode::AfterUploads);
    // Before the start instant the label is replaced; null keeps the button's own label.
    const auto r = theme::rec_stop_button(d.recording, d.enabled, width, before_start ? "Démarrage…" : nullptr);
    if (d.hover) draw::hover_text(r.hovered, *d.hover);
    // Asks for a frame at the start instant, so the usable STOP appears then without input;
    // session and start_at_ms exist here because take_before_start is true only with both.
    if (before_start) {
        const auto start = app.model.controller.clock.instant_for(*app.model.controller.session->start_at_ms);
        window::request_repaint_after(start - now);
    }
    // A click does nothing while the decision is disabled, whatever the button reports.
    if (r.clicked && d.enabled) app.model.rec_stop(d.action, now);
}

void upload_progress_block(const ProgressDescription& progress, float width) {
    // Layout: a 22 px text row, a 6 px gap, then a 6 px bar; the hover area covers 40 px from the
    // origin.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    constexpr float ROW_HEIGHT = 22;
    const float cy = origin.y + ROW_HEIGHT / 2;
    const float right = origin.x + width;
    float x = origin.x;

    // Subtitle first: it keeps its place at the right end, the title gives way.
    const auto subtitle = theme::text_galley(progress.subtitle, theme::FontName::Saira400, 12, theme::TEXT_DIM, width);
    const float subtitle_left = right - subtitle.size.x;
    std::vector<theme::Galley> left_items;
    left_items.push_back(theme::text_galley(progress.title, theme::FontName::Saira600, 14, theme::TEXT,
                                            std::max(0.0f, subtitle_left - 8 - x)));
    // Percent and detail follow the title on the same row, 8 px apart, only when the status gave
    // byte counts.
    if (progress.percent) {
        left_items.push_back(theme::text_galley(fmt::format("{} %", *progress.percent), theme::FontName::JetBrainsMono,
                                                13, theme::MINT, width));
    }
    if (progress.detail) {
        left_items.push_back(theme::text_galley(fmt::format("· {}", *progress.detail), theme::FontName::JetBrainsMono,
                                                13, theme::TEXT_MUTED, width));
    }
    for (const auto& g : left_items) {
        draw::place(x, cy, g.size.y);
        draw::text_item(g);
        x += g.size.x + 8;
    }
    draw::place(subtitle_left, cy, subtitle.size.y);
    draw::text_item(subtitle);

    ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + ROW_HEIGHT + 6));
    // With no fraction the first argument is false and the bar moves; the value passed then is 0.
    theme::progress_bar(progress.fraction.has_value(), progress.fraction.value_or(0.0f), width, 6);

    if (progress.hover) {
        // A rectangle test rather than an item, so the hover covers the text row, the bar and the
        // space between; popups over the window do not block it.
        const bool hovered = ImGui::IsMouseHoveringRect(origin, ImVec2(right, origin.y + 40)) &&
                             ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup);
        draw::hover_text(hovered, *progress.hover);
    }
}

void record_panel(RecorderApp& app) {
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float left = origin.x + MARGIN;
    const float right = origin.x + avail.x - MARGIN;
    const float cy = origin.y + avail.y / 2;
    // Read once and used for both the mode and the progress block, so both describe the same
    // state.
    const auto upload = session::upload_status(app.model.controller);
    const auto mode = record_panel_mode(app.model.engine_state, app.model.controller.session, upload);
    // A failure to open the folder is collected here and pushed once drawing is done.
    std::optional<std::string> toast;

    if (mode == RecordPanelMode::Recording) {
        draw::place(left, cy, 48);
        rec_stop_control(app, 300);
        // Keeps frames coming at least every 250 ms while recording, so the panel follows the
        // state without input.
        window::request_repaint_after(std::chrono::milliseconds(250));
        float x = left + 300 + ROW_GAP;

        const std::string note =
            recording_note_text(app.model.controller.session.has_value(), app.model.controller.stop_sending);
        std::vector<theme::Galley> lines;
        float note_width = 0;
        float note_height = 0;
        // Splits the note on newlines; since start may equal the size, a trailing newline gives an
        // empty last line. Example: "a\nb" gives two lines and ends with start at size plus one.
        for (std::size_t start = 0; start <= note.size();) {
            // find gives npos on the last line, which min turns into the note's end.
            const auto end = std::min(note.find('\n', start), note.size());
            lines.push_back(theme::text_galley(std::string_view(note).substr(start, end - start),
                                               theme::FontName::Saira400, 12, theme::TEXT_DIM, 1e9f));
            note_width = std::max(note_width, lines.back().size.x);
            note_height += lines.back().size.y;
            start = end + 1;
        }

        // The marker button sits right after REC/STOP; the note goes to the right end whether or
        // not the button is shown.
        if (marker_button_shown(app.model.controller)) {
            theme::ButtonStyle style = theme::BUTTON_SECONDARY;
            style.chamfer = 0;
            style.height = 40;
            draw::place(x, cy, style.height);
            const auto r = theme::styled_button(fmt::format("Marquer ce moment · {}", app.hotkey.label), style, 0);
            draw::hover_text(r.hovered, "Pose un signet à cet instant dans la future review.");
            if (r.clicked) {
                // Marker time comes from the system clock, not the steady clock the button uses.
                app.model.place_marker(std::chrono::system_clock::now());
            }
        }

        // The note block is centred vertically, its lines sharing a left edge at right minus the
        // widest line.
        float y = std::round(cy - note_height / 2);
        for (const auto& line : lines) {
            ImGui::SetCursorScreenPos(ImVec2(right - note_width, y));
            draw::text_item(line);
            y += line.size.y;
        }
    } else if (mode == RecordPanelMode::Busy) {
        // A narrower 220 px button leaves room for the progress block, which is 40 px high and
        // placed 20 px above the centre.
        draw::place(left, cy, 48);
        rec_stop_control(app, 220);
        const float x = left + 220 + ROW_GAP;
        if (auto progress = progress_description(app.model.engine_state, upload)) {
            ImGui::SetCursorScreenPos(ImVec2(x, std::round(cy - 20)));
            upload_progress_block(*progress, std::max(0.0f, right - x));
        }
    } else {
        draw::place(left, cy, 48);
        rec_stop_control(app, 300);
        const float x = left + 300 + ROW_GAP;
        float status_right = right;

        // With a last recording, the open-folder button takes the right margin, the recording
        // column sits left of it, and the status line gets what remains.
        if (app.model.last_recording) {
            const auto& last = *app.model.last_recording;
            const char* open_label = "Ouvrir le dossier";
            const auto open_text = theme::text_galley(open_label, theme::FontName::Saira600, 14, theme::TEXT, 1e9f);
            // The label's width plus 32 px of padding, rounded up.
            const float button_width = std::ceil(open_text.size.x + 32);
            const float button_left = right - button_width;
            draw::place(button_left, cy, theme::BUTTON_SECONDARY.height);
            if (theme::styled_button(open_label, theme::BUTTON_SECONDARY, 0).clicked) {
                // A failed open gives a toast with the opener's error text; success shows nothing.
                if (auto opened = open_detached(folder_of(last.path), app.openers); !opened.ok()) {
                    toast = fmt::format("Impossible d'ouvrir le dossier : {}", opened.error());
                }
            }

            // The column between the status line and the button, its lines right-aligned.
            const float column_right = button_left - ROW_GAP;
            // Caption and line wrap within this width, which keeps 200 px after the status start
            // free; zero when the row is too narrow.
            const float room = std::max(0.0f, column_right - x - 200);
            const auto caption =
                theme::text_galley("Dernier enregistrement", theme::FontName::Saira400, 12, theme::TEXT_DIM, room);
            // The unsent mark comes from the controller's set of files that will not be sent.
            const auto line = theme::text_galley(last_recording_line(last.path, last.duration, last.bytes_written,
                                                                             app.model.controller.unsent_files.contains(last.path)),
                                                 theme::FontName::JetBrainsMono, 12, theme::TEXT_MUTED, room);
            // Caption and line form a block about 38 px high, centred in the panel and snapped
            // down to a whole pixel.
            const float top = origin.y + std::floor(std::max(0.0f, (avail.y - 38) / 2));
            ImGui::SetCursorScreenPos(ImVec2(column_right - caption.size.x, top));
            draw::text_item(caption);
            ImGui::SetCursorScreenPos(ImVec2(column_right - line.size.x, top + caption.size.y + 2));
            // Hovering the line shows the full path.
            draw::hover_text(draw::text_item(line), last.path.native());
            // The status line must end the row gap before the wider of the caption and the line.
            status_right = column_right - std::max(caption.size.x, line.size.x) - ROW_GAP;
        }

        // Wrapped at status_right minus x, which is the whole row when there is no last recording.
        const auto status = theme::text_galley(idle_status_text(app.model.config.video_source.has_value(), app.model.controller.session),
                                               theme::FontName::Saira400, 13, theme::TEXT_MUTED, status_right - x);
        draw::place(x, cy, status.size.y);
        draw::text_item(status);
    }
    if (toast) app.model.push_toast(std::move(*toast));
}

void quit_after_upload_banner(RecorderApp& app) {
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float left = origin.x + MARGIN;
    const float right = origin.x + avail.x - MARGIN;
    const float cy = origin.y + avail.y / 2;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Below its first row, which holds the separator line drawn over the panels' edges: the
    // banner's own list is drawn after it and would cover it.
    dl->AddRectFilled(ImVec2(origin.x, origin.y + 1), ImVec2(origin.x + avail.x, origin.y + avail.y),
                      QUIT_BANNER_FILL.packed());
    // A 1 px darker amber line across the top row between the margins, the row the fill leaves
    // open.
    dl->AddRectFilled(ImVec2(left, origin.y), ImVec2(right, origin.y + 1), theme::Rgba::opaque(90, 69, 32).packed());

    constexpr float GAP = 14;
    // A 10 px wide amber diamond, centred 5 px right of the left margin and rounded to whole
    // pixels.
    const ImVec2 c(std::round(left + 5), std::round(cy));
    const ImVec2 diamond[4] = {ImVec2(c.x, c.y - 5), ImVec2(c.x + 5, c.y), ImVec2(c.x, c.y + 5), ImVec2(c.x - 5, c.y)};
    dl->AddConvexPolyFilled(diamond, 4, theme::AMBER.packed());

    const char* label = "Ne pas fermer";
    const auto label_text = theme::text_galley(label, theme::FontName::Saira600, 14, theme::TEXT, 1e9f);
    const float button_left = right - std::ceil(label_text.size.x + 32);
    draw::place(button_left, cy, theme::BUTTON_WARNING.height);
    // A click hands the model a Stay step; the banner itself keeps no state.
    if (theme::styled_button(label, theme::BUTTON_WARNING, 0).clicked) app.model.step_quit(false, model::QuitAction::Stay);

    // Text starts after the 10 px diamond and a 14 px gap; its room ends 14 px before the button.
    const float text_left = left + 10 + GAP;
    const float room = std::max(0.0f, button_left - GAP - text_left);
    auto title = theme::caption_galley(QUIT_BANNER_TITLE, theme::AMBER, 14);
    const auto body =
        theme::text_galley(QUIT_BANNER_TEXT, theme::FontName::Saira400, 13, theme::Rgba::opaque(232, 220, 196), room);
    // Title and body form a block about 40 px high, centred and snapped down to a whole pixel.
    const float top = origin.y + std::floor(std::max(0.0f, (avail.y - 40) / 2));
    ImGui::SetCursorScreenPos(ImVec2(text_left, top));
    draw::text_item(title);
    ImGui::SetCursorScreenPos(ImVec2(text_left, top + title.size.y));
    draw::text_item(body);
}

}  // namespace lumenta::app
