/*
 * Entry for a run: logging is installed from the environment, the version is logged, and then the
 * command line is parsed. Every one of the four parsed modes answers with a "not yet available"
 * error, so a run always ends with a RunError. That error is either the parser's text or the
 * mode's message.
 */
#include "lumenta/run_main.hpp"

#include <fmt/format.h>

#include "lumenta/command_line.hpp"
#include "recorder_core/log.hpp"
#include "recorder_encoder/ffmpeg_log.hpp"

namespace lumenta {
using recorder_core::Err;

std::string RunError::report() const {
    if (!cause) return fmt::format("Error: {}\n", text);
    return fmt::format("Error: {}\n\nCaused by:\n    {}\n", text, *cause);
}

namespace {

// Installed before anything else, so the version line and every later message are logged.
void set_up_logging() {
    recorder_core::log::install(recorder_core::log::options_from_env());
    recorder_encoder::ffmpeg_log::install_bridge();
}

// Builds an error with no cause, for example "fenêtre" gives "fenêtre : pas encore disponible dans
// cette version".
recorder_core::Result<void, RunError> not_built(std::string what) {
    return Err(RunError{fmt::format("{} : pas encore disponible dans cette version", what), std::nullopt});
}

}  // namespace

recorder_core::Result<void, RunError> run_main(const std::vector<std::string>& args) {
    set_up_logging();
    recorder_core::log::info("lumenta", "Korvala Companion", {{"version", VERSION}});

    auto mode = command_line::parse(args);
    // The parser's error text becomes the run error as it is, with no cause.
    if (!mode) return Err(RunError{mode.error(), std::nullopt});

    using Mode = command_line::Mode;
    return std::visit(
        [](const auto& m) -> recorder_core::Result<void, RunError> {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Mode::HostSession>) {
                return not_built("session hébergée (--host-session)");
            } else if constexpr (std::is_same_v<M, Mode::JoinSession>) {
                return not_built("session rejointe (--join-session)");
            } else if constexpr (std::is_same_v<M, Mode::Record>) {
                return not_built("enregistrement minuté (--record)");
            } else {
                return not_built("fenêtre");
            }
        },
        *mode);
}

}  // namespace lumenta
