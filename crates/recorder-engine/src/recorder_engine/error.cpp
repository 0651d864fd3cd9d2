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
    return "?";
}

}  // namespace recorder_engine

namespace recorder_engine::error {

std::string EngineError::display() const {
    struct Visitor {
        std::string operator()(const Encoder& e) const { return fmt::format("encodeur : {}", e.error.display()); }
        std::string operator()(const Config& e) const {
            return fmt::format("configuration invalide : {}", e.error.display());
        }
        std::string operator()(const Capture& e) const { return fmt::format("capture : {}", e.error.display()); }
        std::string operator()(const InvalidCommand& e) const {
            return fmt::format("commande « {} » impossible dans l'état {}", e.command, state_name(e.state));
        }
        std::string operator()(const NoConfig&) const { return "aucune configuration appliquée"; }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace recorder_engine::error
