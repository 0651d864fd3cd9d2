/*
 * Hides the home folder in the recent log lines: each line taken from the log ring has every
 * occurrence of the home path's text replaced by "~".
 */
#include "lumenta/process/diagnostics.hpp"

#include "lumenta/settings/settings_file.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/text.hpp"

namespace lumenta::process::diagnostics {

std::string redact_home(std::string_view text, const std::optional<std::filesystem::path>& home) {
    // Without a home folder, or with an empty one, the text comes back unchanged, so an empty
    // pattern is never replaced.
    if (!home || home->empty()) return std::string(text);
    return recorder_core::text::replace_all(text, home->string(), "~");
}

std::vector<std::string> recent_log_lines() {
    const auto home = settings::home_dir();
    auto lines = recorder_core::log::ring_lines();
    for (auto& line : lines) line = redact_home(line, home);
    return lines;
}

}  // namespace lumenta::process::diagnostics
