#include "lumenta/process/run_main.hpp"

#include <fmt/format.h>

#include "lumenta/app/window_mode.hpp"
#include "lumenta/process/command_line.hpp"
#include "lumenta/crash_report/client.hpp"
#include "lumenta/headless/headless.hpp"
#include "lumenta/settings/settings_file.hpp"
#include "lumenta/process/stop_signals.hpp"
#include "recorder_core/log.hpp"
#include "recorder_encoder/ffmpeg_log.hpp"

namespace lumenta::process {
using recorder_core::Err;

namespace {

void set_up_logging(const std::optional<crash_report::Guard>& crash_reports) {
    auto options = recorder_core::log::options_from_env();
    if (crash_reports) options.layers.push_back(crash_reports->log_layer());
    recorder_core::log::install(std::move(options));
    recorder_encoder::ffmpeg_log::install_bridge();
}

}  // namespace

RunResult run_main(const std::vector<std::string>& args) {
    // Before logging exists: nothing of this is logged here. Kept until the run ends, so that
    // whatever is still queued is sent on the way out, whichever mode ran.
    auto crash_reports = crash_report::init_from_env(VERSION, settings::home_dir());
    set_up_logging(crash_reports.guard);
    recorder_core::log::info("lumenta", "Korvala Companion", {{"version", VERSION}});
    if (crash_reports.invalid_dsn) {
        // Recording matters more than reports: start anyway, and say why reports are off.
        recorder_core::log::warn("lumenta",
                                 fmt::format("rapports de plantage désactivés : {} invalide ({})",
                                             crash_report::DSN_VARIABLE, crash_reports.invalid_dsn->display()));
    }

    auto mode = command_line::parse(args);
    if (!mode) return Err(RunError{mode.error(), std::nullopt});

    using Mode = command_line::Mode;
    return std::visit(
        [](const auto& m) -> RunResult {
            using M = std::decay_t<decltype(m)>;
            // Every mode stops its take on SIGINT, SIGTERM and SIGHUP as its normal end does;
            // the guard outlives the mode, its threads and their shutdown.
            const stop_signals::Guard signals;
            if constexpr (std::is_same_v<M, Mode::HostSession>) {
                return headless::run_headless_session(
                    headless::HostSessionParams{m.title, headless::take_length(m.seconds), m.players, m.takes});
            } else if constexpr (std::is_same_v<M, Mode::JoinSession>) {
                return headless::run_headless_session(headless::JoinSessionParams{m.code});
            } else if constexpr (std::is_same_v<M, Mode::Record>) {
                return headless::run_headless_record(m.seconds);
            } else {
                return app::run_window_mode(signals);
            }
        },
        *mode);
}

}  // namespace lumenta::process
