/*
 * Gives each engine state a fixed name and turns each engine error case into one message text.
 * Nested encoder, configuration and capture errors contribute their own display text, and the
 * invalid-command message uses the state names.
 */
#include "recorder_engine/error.hpp"

#include <fmt/format.h>

namespace recorder_engine {

std::string_view state_name(EngineState state) {
    switch (state) {
        case EngineState::Idle: return "Idle";
        case EngineState::Configuring: return "Configuring";
        case EngineState::Recording: return "Recording";
        case EngineState::Stopping: return "Stopping";
    }
    // Reached only for a value outside the four enumerators, for example an EngineState cast from
    // 7.
    return "?";
}

}  // namespace recorder_engine

namespace recorder_engine::error {

std::string EngineError::display() const {
    using recorder_core::Overloaded;
    // Overloaded runs the lambda matching the case held; each of the five cases has exactly one.
    return visit(Overloaded{
        [](const Encoder& e) { return fmt::format("encodeur : {}", e.error.display()); },
        [](const Config& e) { return fmt::format("configuration invalide : {}", e.error.display()); },
        [](const Capture& e) { return fmt::format("capture : {}", e.error.display()); },
        [](const InvalidCommand& e) {
            // For example, a stop while Idle gives: commande « stop » impossible dans l'état Idle.
            return fmt::format("commande « {} » impossible dans l'état {}", e.command, state_name(e.state));
        },
        [](const NoConfig&) { return std::string("aucune configuration appliquée"); },
    });
}

}  // namespace recorder_engine::error
