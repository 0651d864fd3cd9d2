/*
 * Finds, reads, parses and rewrites a small key=value text file, and provides two home-folder
 * helpers. settings_path picks the file from the environment. load_from reads it through
 * read_bounded, which accepts only a regular file under a size cap and opens it without blocking.
 * Only when the text is valid UTF-8 does parse turn its lines into the sorted map held in
 * Settings::values. set and get touch only that map; nothing reaches the disk until save writes
 * the header and every entry to a sibling temporary file and renames it over the target. Every
 * load failure yields an empty map, while save both logs its failure and returns it.
 */
#include "lumenta/settings/settings_file.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "recorder_core/log.hpp"
#include "recorder_core/text.hpp"

namespace lumenta::settings {
namespace fs = std::filesystem;
namespace text = recorder_core::text;
using recorder_core::Err;

namespace {

// Formats as the system message followed by the raw number, e.g. "No such file or directory (os
// error 2)" for ENOENT.
std::string io_error_text(const std::error_code& ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Copies the value at once rather than keeping getenv's pointer. An unset variable gives nullopt
// while a set but empty one gives an empty string, and the callers below tell these apart.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// Renders an optional path for log fields: the quoted path inside Some(...), or None when there is
// no path.
std::string debug_path(const std::optional<fs::path>& p) {
    return p ? fmt::format("Some({})", recorder_core::log::debug_quote(p->string())) : "None";
}

// Closes the descriptor on every return from read_bounded, the early ones included.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// The file's text when it is a regular file of at most MAX_FILE_BYTES. Opened without blocking so
// that a FIFO or a device named by KR_SETTINGS_FILE cannot hold the start-up.
std::optional<std::string> read_bounded(const fs::path& path) {
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps
    // the descriptor out of child processes. A missing or unreadable file gives nullopt.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    const FdCloser closer{fd};
    struct stat st {};
    // fstat on the open descriptor rather than on the path, so the type checked is that of the
    // file actually read; a directory, FIFO or device is refused here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto too_big = [&] {
        recorder_core::log::warn("lumenta::app", "fichier de réglages ignoré : plus de 64 Kio",
                                 {recorder_core::log::Field::raw("path", debug_path(path))});
        return std::nullopt;
    };
    // A file already larger than 65,536 bytes is refused before any read; too_big logs a warning
    // and yields nullopt.
    if (st.st_size > static_cast<off_t>(MAX_FILE_BYTES)) return too_big();
    // One byte past the bound tells a file that grew since fstat.
    std::string content(MAX_FILE_BYTES + 1, '\0');
    std::size_t got = 0;
    // Loops because read may return fewer bytes than asked. EINTR retries, any other error gives
    // up, and 0 marks the end of the file; at most MAX_FILE_BYTES + 1 bytes are taken.
    while (got < content.size()) {
        const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Example: a file of 100 bytes at fstat time that has since grown to 70,000 bytes fills all
    // 65,537 bytes of the buffer, so got exceeds the bound and the file is refused like an
    // oversized one.
    if (got > MAX_FILE_BYTES) return too_big();
    // Drops the unused zero bytes of the buffer so the text is exactly what was read.
    content.resize(got);
    return content;
}

}  // namespace

// A relative XDG_CONFIG_HOME is ignored, not used. With no usable variable the result is nullopt,
// which load keeps as an absent path and save reports as NO_FOLDER_ERROR.
std::optional<fs::path> settings_path() {
    // Empty counts as unset: an empty path would save as a stray ".txt.tmp" in the working folder.
    if (auto forced = env("KR_SETTINGS_FILE"); forced && !forced->empty()) return fs::path(*forced);
    fs::path config_home;
    // Example: XDG_CONFIG_HOME=cfg with HOME=/home/u falls through to /home/u/.config as the base
    // folder.
    if (auto xdg = env("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
        config_home = *xdg;
    } else if (auto home = env("HOME"); home && !home->empty()) {
        config_home = fs::path(*home) / ".config";
    } else {
        return std::nullopt;
    }
    return config_home / "Korvala Companion" / "settings.txt";
}

// Splits on '\n' and trims each line, then skips blank lines, lines starting with '#' and lines
// without '='. Key and value split at the first '=', so "a = b=c" gives key "a" and value "b=c". A
// repeated key keeps its last value.
std::map<std::string, std::string> parse(std::string_view content) {
    std::map<std::string, std::string> out;
    while (!content.empty()) {
        const std::size_t lf = content.find('\n');
        std::string_view line = content.substr(0, lf);
        // When no newline is left, the remainder is the last line and content becomes empty, which
        // ends the loop.
        content = lf == std::string_view::npos ? std::string_view{} : content.substr(lf + 1);
        line = text::trim(line);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        out[std::string(text::trim(line.substr(0, eq)))] = std::string(text::trim(line.substr(eq + 1)));
    }
    return out;
}

Settings Settings::load() { return load_from(settings_path()); }

// Keeps the path even when reading fails, so a later save still writes there. Text that is not
// valid UTF-8 is dropped whole rather than parsed in part.
Settings Settings::load_from(std::optional<fs::path> path) {
    Settings s;
    s.path = std::move(path);
    if (!s.path) return s;
    auto content = read_bounded(*s.path);
    if (!content || !text::is_valid_utf8(*content)) return s;
    s.values = parse(*content);
    return s;
}

// Each CR and LF becomes a space, so "a\r\nb" is stored as "a  b". The key is stored as given.
void Settings::set(const std::string& key, const std::string& value) {
    std::string clean = value;
    for (char& c : clean) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    values[key] = std::move(clean);
}

std::optional<std::string> Settings::get(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// fail logs the reason together with the path and turns it into the returned error, so each
// failure below is both logged and reported.
recorder_core::Result<void, SettingsError> Settings::save() const {
    auto fail = [this](std::string why) -> recorder_core::Result<void, SettingsError> {
        recorder_core::log::warn("lumenta::app", fmt::format("réglages non sauvegardés : {}", why),
                                 {recorder_core::log::Field::raw("path", debug_path(path))});
        return Err(SettingsError{std::move(why)});
    };
    if (!path) return fail(NO_FOLDER_ERROR);
    std::error_code ec;
    // A bare file name has an empty parent and needs no folder; otherwise any missing folders are
    // created first.
    if (const fs::path parent = path->parent_path(); !parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return fail(io_error_text(ec));
    }
    // The header comes first, then one key=value line per entry in the map's key order.
    std::string content = std::string(HEADER) + "\n";
    for (const auto& [key, value] : values) content += key + "=" + value + "\n";

    // replace_extension swaps the last extension, so settings.txt becomes settings.txt.tmp in the
    // same folder as the target.
    fs::path temp = *path;
    temp.replace_extension("txt.tmp");
    {
        // The inner block closes the stream before the rename. trunc discards any temporary file
        // left by an earlier attempt.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return fail(io_error_text(std::error_code(errno, std::generic_category())));
        out << content;
        out.flush();
        if (!out) return fail(io_error_text(std::error_code(errno, std::generic_category())));
    }
    // rename replaces the target in a single step, so a reader sees either the old file or the new
    // one, never a partly written one.
    fs::rename(temp, *path, ec);
    if (ec) return fail(io_error_text(ec));
    return {};
}

// Takes HOME when it is set and valid UTF-8, else USERPROFILE under the same test. The chosen
// value must be longer than three bytes, so "/" gives nullopt. An invalid HOME falls through to
// USERPROFILE, but a valid yet short HOME does not.
std::optional<fs::path> home_dir() {
    auto usable = [](const std::optional<std::string>& v) {
        return v && text::is_valid_utf8(*v);
    };
    auto home = env("HOME");
    std::optional<std::string> chosen;
    if (usable(home)) {
        chosen = home;
    } else if (auto profile = env("USERPROFILE"); usable(profile)) {
        chosen = profile;
    }
    if (!chosen || chosen->size() <= 3) return std::nullopt;
    return fs::path(*chosen);
}

// Unlike home_dir, this takes HOME when it is merely set, without the UTF-8 or length checks, and
// tries USERPROFILE only when HOME is unset. An error while checking a candidate counts as "not a
// folder".
fs::path default_output_dir() {
    auto home = env("HOME");
    if (!home) home = env("USERPROFILE");
    if (home) {
        for (const char* name : {"Videos", "Movies"}) {
            const fs::path candidate = fs::path(*home) / name;
            std::error_code ec;
            if (fs::is_directory(candidate, ec)) return candidate;
        }
    }
    return fs::temp_directory_path();
}

}  // namespace lumenta::settings
