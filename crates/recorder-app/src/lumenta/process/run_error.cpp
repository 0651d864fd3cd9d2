/*
 * Formats a run error for standard error, adding an indented "Caused by:" block only when there is
 * a cause.
 */
#include <fmt/format.h>

#include "lumenta/process/run_main.hpp"

namespace lumenta::process {

std::string RunError::report() const {
    if (!cause) return fmt::format("Error: {}\n", text);
    return fmt::format("Error: {}\n\nCaused by:\n    {}\n", text, *cause);
}

}  // namespace lumenta::process
