/*
 * Builds and shows the bug-report dialog. draw_bug_report_dialog runs each frame while the model's
 * form is open: it draws the texts and the attach checkbox inside a DialogCard and reports edits
 * and closing through model calls. On Send it gathers a ReportEnvironment with operating_system
 * always, and technical_context and recent log lines only when attaching. build_bug_report then
 * either returns the report for send_bug_report or a message for refuse_bug_report.
 */
#include "lumenta/app/bug_report_dialog.hpp"

#include <sys/utsname.h>

#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "lumenta/app/panels.hpp"
#include "lumenta/process/diagnostics.hpp"
#include "lumenta/process/run_main.hpp"
#include "recorder_core/text.hpp"

namespace lumenta::app {

namespace {


// Colour of the sign-in hint shown when no user is signed in.
constexpr theme::Rgba SIGN_IN_HINT = theme::AMBER;
// Colour of the form's error message.
constexpr theme::Rgba ERROR_TEXT = theme::Rgba::opaque(255, 143, 162);

// The return after the switch covers values outside the listed cases.
std::string_view quality_name(QualityPreset quality) {
    switch (quality) {
        case QualityPreset::Performance:
            return "Performance";
        case QualityPreset::Balanced:
            return "Balanced";
        case QualityPreset::Quality:
            return "Quality";
    }
    return "Balanced";
}

std::string_view codec_name(recorder_core::VideoCodec codec) {
    // Any codec other than H264 prints as Hevc.
    return codec == recorder_core::VideoCodec::H264 ? "H264" : "Hevc";
}

std::string_view preset_name(recorder_core::EncoderPreset preset) {
    switch (preset) {
        case recorder_core::EncoderPreset::UltraFast:
            return "UltraFast";
        case recorder_core::EncoderPreset::VeryFast:
            return "VeryFast";
        case recorder_core::EncoderPreset::Fast:
            return "Fast";
    }
    return "VeryFast";
}

}  // namespace

// Lengths are checked in characters after trimming, so "  abc  " has 3 characters and fails the
// minimum of 5. The title is checked before the description, so only one message is returned.
recorder_core::Result<recorder_cloud::api::BugReport, std::string> build_bug_report(const BugReportForm& form,
                                                                                    const ReportEnvironment& env) {
    const auto title = recorder_core::text::trim(form.title);
    const auto description = recorder_core::text::trim(form.description);
    if (recorder_core::text::count_chars(title) < BUG_TITLE_MIN_CHARS) {
        return recorder_core::Err(fmt::format("Le titre doit faire au moins {} caractères.", BUG_TITLE_MIN_CHARS));
    }
    if (recorder_core::text::count_chars(description) < BUG_DESCRIPTION_MIN_CHARS) {
        return recorder_core::Err(
            fmt::format("Décrivez le problème en au moins {} caractères.", BUG_DESCRIPTION_MIN_CHARS));
    }
    recorder_cloud::api::BugReport report;
    report.title = std::string(title);
    report.description = std::string(description);
    report.app_version = process::VERSION;
    // Context and logs are copied only when the form does not omit them; otherwise both stay
    // empty.
    if (!form.omit_technical) {
        report.context = env.technical;
        report.logs = env.logs;
    }
    // "OS" is written after the copy, so it is present either way and replaces any "OS" entry in
    // technical.
    report.context["OS"] = env.os;
    return report;
}

std::map<std::string, std::string> technical_context(const RecorderApp& app) {
    std::map<std::string, std::string> context;
    context["Engine"] = std::string(recorder_engine::state_name(app.model.engine_state));
    context["Profile"] = std::string(quality_name(app.model.quality));
    // The source line is added only when the configured source is still in the current list;
    // otherwise there is no entry.
    if (app.model.config.video_source) {
        const auto& video = app.model.sources.video;
        const auto it = std::find_if(video.begin(), video.end(),
                                     [&](const auto& info) { return info.source == *app.model.config.video_source; });
        if (it != video.end()) {
            const auto* kind = it->source.is_monitor() ? "Écran" : "Fenêtre";
            // Gives lines such as "Écran · label · 1920×1080".
            context["Video source"] = fmt::format("{} · {} · {}×{}", kind, it->label, it->width, it->height);
        }
    }
    const auto& config = app.model.config;
    context["Video"] = fmt::format("max {}×{} @ {} FPS · {} {} · {} kbit/s", config.max_width, config.max_height,
                                   config.fps, codec_name(config.codec), preset_name(config.preset),
                                   config.video_bitrate_kbps);
    if (app.model.encoder_line) context["Encoder"] = *app.model.encoder_line;
    // The session line appears only while the controller has a session.
    if (const auto& s = app.model.controller.session) {
        context["Capture session"] = fmt::format("{} ({}, {} players)", s->id,
                                                 recorder_cloud::api::printed_name(s->status), s->participants.size());
    }
    return context;
}

std::string operating_system() {
    struct utsname names {};
    // If uname fails, the fixed text keeps the same two-word shape.
    if (::uname(&names) != 0) return "unknown unknown";
    // The system name is lowercased and the machine name is kept as is: "Linux" and "x86_64" give
    // "linux x86_64".
    return fmt::format("{} {}", recorder_core::text::ascii_lowercase(names.sysname), names.machine);
}

BugReportDialogView draw_bug_report_dialog(RecorderApp& app) {
    BugReportDialogView view;
    const auto& form = app.model.bug_report;
    // While the form is closed nothing is drawn and shown stays false.
    if (!form.open) return view;
    view.shown = true;
    const bool signed_in = app.model.controller.user.has_value();

    // The card takes Escape only when the quit dialog is not also shown.
    const auto visible = visible_dialogs(app);
    DialogCard card("bug_report", BUG_REPORT_DIALOG_WIDTH, "Korvala Companion", "Signaler un bug",
                    dialog_topmost(DialogLayer::BugReport, visible));
    const float width = card.content_width();

    theme::body_label(
        "Expliquez ce qui ne marche pas : nous recevons votre signalement avec les informations techniques pour le "
        "corriger.");
    if (!signed_in) theme::status_label("Connectez-vous à Korvala pour envoyer un signalement.", SIGN_IN_HINT);

    theme::section_caption("En une phrase");
    TextFieldOptions title_options;
    title_options.hint = "Ex. : l'enregistrement s'arrête tout seul après 10 minutes";
    title_options.width = width;
    title_options.max_chars = BUG_TITLE_MAX_CHARS;
    // Edits go straight into the model's text input; build_bug_report later reads the form's title
    // and description.
    view.title = text_field("##bug_title", app.model.text_input(model::TextInput::BugTitle), title_options);
    theme::section_caption("Que s'est-il passé ?");
    TextFieldOptions description_options;
    description_options.hint =
        "Ce que vous faisiez, ce qui s'est passé, ce que vous attendiez. Si vous pouvez le refaire, indiquez les "
        "étapes.";
    description_options.width = width;
    description_options.max_chars = BUG_DESCRIPTION_MAX_CHARS;
    description_options.rows = 6;
    view.description =
        text_field("##bug_description", app.model.text_input(model::TextInput::BugDescription), description_options);

    // The box shows the inverse of omit_technical, and a change goes through attach_technical_info
    // rather than writing the form.
    bool attach = !form.omit_technical;
    if (theme::checkbox("Joindre les informations techniques", attach).changed) app.model.attach_technical_info(attach);
    theme::status_label(
        "Version, système, sources choisies, session en cours et dernières lignes du journal (sans votre dossier "
        "personnel). Ni vos vidéos, ni votre e-mail.",
        theme::TEXT_MUTED);
    if (form.error) theme::status_label(*form.error, ERROR_TEXT);

    bool cancel = false;
    bool send = false;
    view.buttons = bug_report_buttons(cancel, form.sending, send, signed_in);

    // Cancel, a click on the backdrop and Escape all close the dialog the same way.
    if (cancel || card.backdrop_clicked() || card.escape()) app.model.close_bug_report();
    if (send) {
        ReportEnvironment env{operating_system(), {}, {}};
        // Technical context and logs are collected only on Send and only when attaching, so
        // nothing is gathered while the box is unticked.
        if (!form.omit_technical) {
            env.technical = technical_context(app);
            env.logs = process::diagnostics::recent_log_lines();
        }
        auto report = build_bug_report(form, env);
        if (!report) {
            // A validation failure is handed to the model, and the message comes back through
            // form.error.
            app.model.refuse_bug_report(std::move(report).error());
        } else {
            app.model.send_bug_report(std::move(report).value());
        }
    }
    return view;
}

void bug_report_dialog(RecorderApp& app) { draw_bug_report_dialog(app); }

}  // namespace lumenta::app
