#pragma once
// The small settings file that remembers the marker shortcut between launches, and the two
// folder helpers shared by start-up and diagnostics.
//
// Main thread only.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "recorder_core/result.hpp"

namespace lumenta::settings {

inline constexpr const char* HEADER = "# Réglages du Korvala Companion";
// Neither KR_SETTINGS_FILE, an absolute XDG_CONFIG_HOME nor HOME is set. The text is the
// product's own and names its folders as it has always shown them.
inline constexpr const char* NO_FOLDER_ERROR = "aucun dossier de réglages (HOME/APPDATA absent)";
// A settings file larger than this is not ours: it is ignored with a warning.
inline constexpr std::size_t MAX_FILE_BYTES = 64 * 1024;

struct SettingsError {
    std::string text;
    const std::string& display() const { return text; }
};

struct Settings {
    std::optional<std::filesystem::path> path;
    std::map<std::string, std::string> values;  // sorted byte-wise by key

    // Forms the path and reads the file; never fails (missing or unreadable: empty map).
    static Settings load();
    // Reads the file at `path` (absent: empty map).
    static Settings load_from(std::optional<std::filesystem::path> path);

    // Line breaks in the value become spaces, so the file keeps one line per entry.
    void set(const std::string& key, const std::string& value);
    std::optional<std::string> get(const std::string& key) const;

    // Header, then the entries in key order, through a temporary file renamed over the file.
    recorder_core::Result<void, SettingsError> save() const;
};

// KR_SETTINGS_FILE when set and not empty, else "{XDG_CONFIG_HOME or HOME/.config}/Korvala Companion/settings.txt".
std::optional<std::filesystem::path> settings_path();

// The parsed entries of a settings text (comments and malformed lines skipped).
std::map<std::string, std::string> parse(std::string_view text);

// HOME (else USERPROFILE) when valid UTF-8 and longer than three bytes.
std::optional<std::filesystem::path> home_dir();

// "Videos", else "Movies" in the home folder, else the temporary folder.
std::filesystem::path default_output_dir();

}  // namespace lumenta::settings
