#pragma once
// Crash capture: on a fatal signal or std::terminate, the report prepared beforehand is
// completed and written to the crash folder using only async-signal-safe calls; the next start
// sends what it finds there.
//
// Thread-safety: install, publish and uninstall are called by the client under its own lock;
// the handlers may run on any thread at any time in between.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumenta::crash_report::crash_capture {

// A written report is "{event id}.json"; it is first written as "{event id}.json.part".
inline constexpr const char* REPORT_SUFFIX = ".json";
inline constexpr const char* PART_SUFFIX = ".json.part";

// "Korvala Companion/crash-reports" under XDG_CACHE_HOME when it is absolute, else under
// HOME/.cache; none without either.
std::optional<std::filesystem::path> default_folder();

// Makes the folder (readable by the user only), publishes the first report and installs the
// handlers. False, with nothing installed, when the folder cannot be made.
bool install(const std::filesystem::path& folder, std::string head, const std::string& event_id);

// What a crash writes from now on: the report so far as a JSON object without its closing brace
// (the handler adds the exception, the level and the time), and the report's event id.
void publish(std::string head, const std::string& event_id);

// Restores the handlers that were there before.
void uninstall();

// Reports left by earlier runs, oldest first. Unfinished files older than a minute are removed,
// and so are the oldest reports beyond `keep`.
std::vector<std::filesystem::path> left_over(const std::filesystem::path& folder, std::size_t keep);

// The report in a file; none when it is not a JSON object of a sensible size.
std::optional<nlohmann::json> read_report(const std::filesystem::path& file);

}  // namespace lumenta::crash_report::crash_capture
