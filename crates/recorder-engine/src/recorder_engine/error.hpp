#pragma once
// The engine's error; its display text is what the `Error` event carries.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "recorder_capture/error.hpp"
#include "recorder_core/config.hpp"
#include "recorder_core/variant_of.hpp"
#include "recorder_encoder/error.hpp"

namespace recorder_engine {

enum class EngineState : std::uint8_t { Idle = 0, Configuring = 1, Recording = 2, Stopping = 3 };

// "Idle", "Configuring", "Recording", "Stopping".
std::string_view state_name(EngineState state);

}  // namespace recorder_engine

namespace recorder_engine::error {

struct EngineErrorCases {
    struct Encoder {
        recorder_encoder::EncoderError error;
    };
    struct Config {
        recorder_core::ConfigError error;
    };
    struct Capture {
        recorder_capture::CaptureError error;
    };
    struct InvalidCommand {
        std::string_view command;  // "configure", "start" or "stop"
        EngineState state;
    };
    struct NoConfig {};

    using Variant = std::variant<Encoder, Config, Capture, InvalidCommand, NoConfig>;
};

struct EngineError : recorder_core::VariantOf<EngineErrorCases> {
    using VariantOf::VariantOf;

    std::string display() const;
};

}  // namespace recorder_engine::error

namespace recorder_engine {
using error::EngineError;
}
