/*
 * Builds the debug texts of the two source types; a device id's text is quoted and escaped through
 * log::debug_quote.
 */
#include "recorder_core/source.hpp"

#include <fmt/format.h>

#include "recorder_core/log.hpp"

namespace recorder_core::source {

std::string VideoSource::debug() const {
    return fmt::format("{}({})", kind == Kind::Monitor ? "Monitor" : "Window", id);
}

std::string AudioDeviceId::debug() const { return fmt::format("AudioDeviceId({})", log::debug_quote(text)); }

}  // namespace recorder_core::source
