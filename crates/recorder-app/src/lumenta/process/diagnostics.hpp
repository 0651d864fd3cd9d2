#pragma once
// The recent log lines that bug reports attach, with the home folder hidden.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumenta::process::diagnostics {

// Every occurrence of the home path's text replaced by "~" (plain, left to right).
std::string redact_home(std::string_view text, const std::optional<std::filesystem::path>& home);

// The ring of recent log lines, oldest first, each redacted with the current home folder.
std::vector<std::string> recent_log_lines();

}  // namespace lumenta::process::diagnostics
