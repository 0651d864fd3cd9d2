/*
 * Builds a GameHint for a window from the process's /proc entries. The exe link gives the
 * executable; for a Wine loader, the command line and environment give the Windows executable and
 * its Unix path instead. `hint_for_window` then tries app id sources in order: the Steam library's
 * app manifests, found through `steam_install_dir`, `steam_app_id_for` and `parse_app_manifest`,
 * then a "steam_app_" window class, then SteamAppId. Every unreadable file, bad path or unparsable
 * value leaves a field absent rather than raising an error.
 */
#include "recorder_capture/game_hint.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <limits>
#include <system_error>
#include <vector>

#include "recorder_core/text.hpp"

namespace recorder_capture::game_hint {

namespace {

namespace text = recorder_core::text;

// Unsigned decimal as Rust's u32 parser reads it: an optional "+", then digits only.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    // A lone "+" leaves the view empty and is refused by the next check.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // The 64-bit accumulator cannot wrap before this check: "4294967296" passes every digit
        // until the last and is then refused.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The path's components without empty pieces (a trailing separator adds none).
std::vector<std::filesystem::path> components_of(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts;
    for (const auto& part : path) {
        // Iterating a path yields an empty last element after a trailing separator; "/a/b/" gives
        // "/", "a", "b".
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of any child process started while the file is open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried instead of being treated as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;  // a folder, or a read error
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    auto content = read_file(path);
    // Text that is not valid UTF-8 counts as unreadable.
    if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
    return content;
}

// /proc/{pid}/cmdline and /proc/{pid}/environ: strings ended by NUL bytes.
std::vector<std::string> read_nul_list(std::uint32_t pid, const char* what) {
    std::vector<std::string> items;
    // Empty when the process has exited or its entry cannot be read.
    const auto content = read_file("/proc/" + std::to_string(pid) + "/" + what);
    if (!content) return items;
    std::size_t start = 0;
    while (start < content->size()) {
        std::size_t end = content->find('\0', start);
        if (end == std::string::npos) end = content->size();
        items.emplace_back(*content, start, end - start);
        // A trailing NUL adds no empty item, but two NULs in a row do: "a\0\0b\0" gives "a", "",
        // "b".
        start = end + 1;
    }
    return items;
}

std::optional<std::string> env_value(const std::vector<std::string>& environment, std::string_view name) {
    for (const auto& entry : environment) {
        // The '=' must follow the name directly, so "HOMEDIR=x" does not match HOME. The first
        // matching entry wins, and "HOME=" yields an empty value.
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

bool is_wine_loader(const std::filesystem::path& executable) {
    const std::string name = executable.filename().native();
    return name == "wine64-preloader" || name == "wine-preloader" || name == "wine64" || name == "wine";
}

bool ends_with_exe(std::string_view s) {
    // Case-insensitive, and it must be longer than four bytes, so ".exe" alone is refused while
    // "A.EXE" is accepted.
    return s.size() > 4 && text::equal_ignoring_ascii_case(s.substr(s.size() - 4), ".exe");
}

// The Windows executable a command-line argument names: the argument itself, or, when Wine
// wrote the whole command line into one argument, its part up to ".exe" and a space.
std::optional<std::string_view> executable_in(std::string_view arg) {
    if (!arg.empty() && arg.front() == '"') arg.remove_prefix(1);
    // A quoted argument such as "\"C:\\My Game.exe\" -x" is reduced to C:\My Game.exe.
    if (const auto quote = arg.find('"'); quote != std::string_view::npos) arg = arg.substr(0, quote);
    if (ends_with_exe(arg)) return arg;
    // Tries each space from the left, so the shortest prefix ending in .exe wins: "C:\\a b.exe -x"
    // yields "C:\\a b.exe".
    for (std::size_t space = arg.find(' '); space != std::string_view::npos; space = arg.find(' ', space + 1)) {
        if (ends_with_exe(arg.substr(0, space))) return arg.substr(0, space);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> app_id_of_window_class(std::string_view window_class) {
    constexpr std::string_view prefix = "steam_app_";
    if (!window_class.starts_with(prefix)) return std::nullopt;
    const std::string_view digits = window_class.substr(prefix.size());
    // Requiring a digit first refuses "steam_app_+5", which parse_u32 alone would accept.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    return parse_u32(digits);
}

// What a Wine process runs: the Windows executable's file name and, when it maps to one, its Unix path.
struct WineExecutable {
    std::string name;
    std::optional<std::filesystem::path> path;
};

std::optional<WineExecutable> wine_executable(std::uint32_t pid, const std::vector<std::string>& environment) {
    std::filesystem::path prefix;
    // WINEPREFIX wins, then HOME/.wine. With neither, the prefix stays empty and only Unix paths
    // or Z: resolve.
    if (auto wine_prefix = env_value(environment, "WINEPREFIX"); wine_prefix && !wine_prefix->empty()) {
        prefix = *wine_prefix;
    } else if (auto home = env_value(environment, "HOME"); home && !home->empty()) {
        prefix = std::filesystem::path(*home) / ".wine";
    }
    // Only the first argument that names an .exe is used.
    for (const auto& arg : read_nul_list(pid, "cmdline")) {
        const auto exe = executable_in(arg);
        if (!exe) continue;
        // Both separators are searched because the path may use either.
        const std::size_t slash = exe->find_last_of("\\/");
        WineExecutable found{std::string(slash == std::string_view::npos ? *exe : exe->substr(slash + 1)),
                             unix_path_for_windows(*exe, prefix)};
        return found;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> clean_text(std::string_view raw) {
    // Invalid UTF-8 is replaced before trimming, so any raw bytes give a string.
    const std::string valid = text::utf8_lossy(raw);
    const std::string_view trimmed = text::trim(valid);
    if (trimmed.empty()) return std::nullopt;
    return std::string(text::first_chars(trimmed, MAX_TEXT_CHARS));
}

std::optional<std::filesystem::path> executable_path(std::uint32_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::vector<char> buffer(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    // Fails when the process is gone or its link cannot be read; readlink writes no terminating
    // NUL, so its byte count sets the length.
    if (n <= 0) return std::nullopt;
    return std::filesystem::path(std::string(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 4096)));
}

recorder_core::GameHint hint_for_window(std::string_view title, std::string_view app_name,
                                        std::optional<std::uint32_t> pid) {
    std::optional<std::filesystem::path> path;
    // Without a pid, only the title and class feed the hint.
    if (pid) path = executable_path(*pid);

    recorder_core::GameHint hint;
    hint.window_title = clean_text(title);
    hint.app_name = clean_text(app_name);
    std::optional<std::string> exe_name;
    if (path) exe_name = path->filename().native();

    std::vector<std::string> environment;
    if (path && is_wine_loader(*path)) {
        // Read once here and reused below for SteamAppId.
        environment = read_nul_list(*pid, "environ");
        // The loader's own folder would name Wine (under Proton, Proton's app), never the game.
        path.reset();
        if (auto wine = wine_executable(*pid, environment)) {
            exe_name = std::move(wine->name);
            path = std::move(wine->path);
        }
    }
    // Empty, "." and ".." names are not file names. A non-UTF-8 name is dropped rather than
    // repaired.
    if (exe_name && !exe_name->empty() && *exe_name != "." && *exe_name != ".." && text::is_valid_utf8(*exe_name)) {
        hint.exe_name = clean_text(*exe_name);
    }
    if (path) hint.steam_app_id = steam_app_id_for(*path);
    if (!hint.steam_app_id) hint.steam_app_id = app_id_of_window_class(app_name);
    if (!hint.steam_app_id && pid) {
        if (environment.empty()) environment = read_nul_list(*pid, "environ");
        // A value that does not parse leaves the id absent.
        if (auto id = env_value(environment, "SteamAppId")) hint.steam_app_id = parse_u32(*id);
    }
    // Steam gives 0 to games it does not sell (shortcuts added by hand).
    if (hint.steam_app_id == 0u) hint.steam_app_id.reset();
    return hint;
}

std::optional<std::filesystem::path> unix_path_for_windows(std::string_view windows_path,
                                                           const std::filesystem::path& wine_prefix) {
    // A Unix path, as Wine may pass, is returned unchanged.
    if (windows_path.starts_with('/')) return std::filesystem::path(std::string(windows_path));
    // Each NT prefix is stripped if present: "\\\\?\\C:\\x" becomes "C:\\x".
    for (std::string_view nt_prefix : {"\\\\?\\", "\\??\\"}) {
        if (windows_path.starts_with(nt_prefix)) windows_path.remove_prefix(nt_prefix.size());
    }
    if (windows_path.size() < 2 || windows_path[1] != ':') return std::nullopt;
    const char letter = text::ascii_lower(windows_path[0]);
    if (letter < 'a' || letter > 'z') return std::nullopt;

    std::filesystem::path root;
    std::error_code ec;
    if (!wine_prefix.empty()) {
        // Resolves the prefix's "c:"-style link to the real folder; a missing link leaves root
        // empty.
        root = std::filesystem::canonical(wine_prefix / "dosdevices" / std::string{letter, ':'}, ec);
        if (ec) root.clear();
    }
    if (root.empty()) {
        // Without a link, only Z: maps to the file system root.
        if (letter != 'z') return std::nullopt;
        root = "/";
    }
    std::size_t start = 2;
    // Splits on either separator and skips empty pieces. If dosdevices/c: resolves to /d,
    // "C:\\Games\\x.exe" becomes /d/Games/x.exe.
    while (start < windows_path.size()) {
        std::size_t end = windows_path.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = windows_path.size();
        if (end > start) root /= std::string(windows_path.substr(start, end - start));
        start = end + 1;
    }
    return root;
}

std::optional<std::pair<std::filesystem::path, std::string>> steam_install_dir(const std::filesystem::path& executable) {
    const auto parts = components_of(executable);
    // At least three components are needed to hold steamapps, common and a game.
    if (parts.size() < 3) return std::nullopt;
    // Scans from the right, starting at size - 3 so that i + 2 stays in range; the innermost
    // steamapps/common wins. For /home/u/steamapps/common/Game/bin/g this gives
    // ("/home/u/steamapps", "Game").
    for (std::size_t i = parts.size() - 2; i-- > 0;) {
        if (!text::equal_ignoring_ascii_case(parts[i].native(), "steamapps")) continue;
        if (!text::equal_ignoring_ascii_case(parts[i + 1].native(), "common")) continue;
        const std::string& game = parts[i + 2].native();
        // A game folder name that is not UTF-8 ends the search.
        if (!text::is_valid_utf8(game)) return std::nullopt;
        std::filesystem::path steamapps;
        // Rebuilt from the components up to steamapps, keeping the case found on disk.
        for (std::size_t k = 0; k <= i; ++k) steamapps /= parts[k];
        return std::make_pair(steamapps, game);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> steam_app_id_for(const std::filesystem::path& executable) {
    const auto found = steam_install_dir(executable);
    if (!found) return std::nullopt;
    const auto& [steamapps, game] = *found;

    std::error_code ec;
    // The error_code overloads make an unreadable folder return absent instead of throwing.
    std::filesystem::directory_iterator it(steamapps, ec);
    if (ec) return std::nullopt;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const std::string name = it->path().filename().native();
        if (!text::is_valid_utf8(name)) continue;
        if (name.size() <= 11 || !name.starts_with("appmanifest_") || !name.ends_with(".acf")) continue;
        const auto content = read_text_file(it->path());
        if (!content) continue;
        const auto [install_dir, app_id] = parse_app_manifest(*content);
        // The first manifest whose installdir matches the folder case-insensitively decides. Its
        // app id is returned even when absent, and no further manifests are read.
        if (install_dir && text::equal_ignoring_ascii_case(*install_dir, game)) return app_id;
    }
    return std::nullopt;
}

std::pair<std::optional<std::string>, std::optional<std::uint32_t>> parse_app_manifest(std::string_view content) {
    std::optional<std::string> install_dir;
    std::optional<std::uint32_t> app_id;
    std::size_t start = 0;
    // `<=` lets a last line without a newline be read; the break below stops after it.
    while (start <= content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = content.substr(start, end - start);
        start = end + 1;
        // Drops the carriage return of CRLF line endings.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        // Pieces between double quotes: the key is the second, the value the fourth.
        std::vector<std::string_view> pieces;
        std::size_t from = 0;
        for (;;) {
            const std::size_t quote = line.find('"', from);
            if (quote == std::string_view::npos) {
                pieces.push_back(line.substr(from));
                break;
            }
            pieces.push_back(line.substr(from, quote - from));
            from = quote + 1;
        }
        // `\t"installdir"\t"My Game"` splits into "\t", "installdir", "\t", "My Game", "", so the
        // key is piece 1 and the value piece 3.
        if (pieces.size() < 4) continue;
        const std::string_view key = pieces[1];
        const std::string_view value = pieces[3];
        if (text::equal_ignoring_ascii_case(key, "installdir")) {
            // The first installdir wins; doubled backslashes in the value become single ones.
            if (!install_dir) install_dir = text::replace_all(value, "\\\\", "\\");
        } else if (text::equal_ignoring_ascii_case(key, "appid")) {
            // Only a successful parse fills app_id, so a later "appid" line can still supply one
            // after an unparsable value.
            if (!app_id) app_id = parse_u32(value);
        }
        if (end == content.size()) break;
    }
    return {install_dir, app_id};
}

}  // namespace recorder_capture::game_hint
