#pragma once
// What is known of the game behind a window: its title, application name, executable name and,
// when the executable lies in a Steam library, the game's Steam app id from the library's
// app manifests. Every failure only leaves a field absent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "recorder_core/source.hpp"

namespace recorder_capture::game_hint {

inline constexpr std::size_t MAX_TEXT_CHARS = 255;

// Trimmed of white space and cut to 255 characters; absent when nothing is left.
std::optional<std::string> clean_text(std::string_view text);

// The executable of a running process (/proc/{pid}/exe).
std::optional<std::filesystem::path> executable_path(std::uint32_t pid);

// `app_name` is the window's WM_CLASS class. A Wine process (Proton's among them) runs inside
// Wine's loader, so its game is the Windows executable on its command line; when the path gives
// no app id, a class "steam_app_<id>" or the process's SteamAppId does.
recorder_core::GameHint hint_for_window(std::string_view title, std::string_view app_name,
                                        std::optional<std::uint32_t> pid);

// The Unix path of a Windows path as Wine sees it: the drive through the prefix's dosdevices
// links (Z: is the root when the prefix has no link for it); a Unix path stays as it is.
std::optional<std::filesystem::path> unix_path_for_windows(std::string_view windows_path,
                                                           const std::filesystem::path& wine_prefix);

// (the "steamapps" folder, the game folder's name) of an executable inside .../steamapps/common/<game>/...
std::optional<std::pair<std::filesystem::path, std::string>> steam_install_dir(const std::filesystem::path& executable);

std::optional<std::uint32_t> steam_app_id_for(const std::filesystem::path& executable);

// (install folder, app id) from an app manifest's text.
std::pair<std::optional<std::string>, std::optional<std::uint32_t>> parse_app_manifest(std::string_view text);

}  // namespace recorder_capture::game_hint
