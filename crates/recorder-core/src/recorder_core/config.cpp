/*
 * Produces the French error messages for a recording configuration, checks the configuration, and
 * picks a free name for the next recording file. `validate` stops at the first failure: missing
 * source, then frame rate, then size caps, then the output folder through `validate_output_dir`.
 * `output_path` relies on `entry_exists` to step past names already taken.
 */
#include "recorder_core/config.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <system_error>

namespace recorder_core::config {
namespace fs = std::filesystem;

std::string ConfigError::display() const {
    // Each kind reads only the fields its factory filled, and the limits come from LIMITS, so a
    // message always quotes the same bounds the checks use.
    switch (kind) {
        case Kind::NoVideoSource:
            return "aucune source vidéo sélectionnée";
        case Kind::InvalidFps:
            return fmt::format("fps invalide : {} (1..={})", fps, LIMITS.max_fps);
        case Kind::InvalidMaxSize:
            return fmt::format("résolution max invalide : {}x{} (plafond {}x{})", width, height, LIMITS.max_width,
                               LIMITS.max_height);
        case Kind::OutputDirMissing:
            return fmt::format("le dossier de sortie n'existe pas : {}", path.string());
        case Kind::OutputDirNotWritable:
            return fmt::format("le dossier de sortie n'est pas accessible en écriture : {}", path.string());
    }
    return {};
}

Result<void, ConfigError> RecordingConfig::validate() const {
    if (!video_source) return Err(ConfigError::no_video_source());
    // Accepted rates run from 1 to LIMITS.max_fps inclusive; 0 and 31 are both rejected.
    if (fps < 1 || fps > LIMITS.max_fps) return Err(ConfigError::invalid_fps(fps));
    if (max_width < 1 || max_width > LIMITS.max_width || max_height < 1 || max_height > LIMITS.max_height) {
        return Err(ConfigError::invalid_max_size(max_width, max_height));
    }
    return validate_output_dir(output_dir);
}

Result<void, ConfigError> validate_output_dir(const fs::path& output_dir) {
    std::error_code ec;
    const auto status = fs::status(output_dir, ec);  // follows symbolic links
    // A path that cannot be looked at, does not exist, or is not a folder is reported as missing.
    if (ec || !fs::is_directory(status)) return Err(ConfigError::output_dir_missing(output_dir));
    // The kernel's own answer for this process: root passes mode bits but not a read-only mount.
    if (::access(output_dir.c_str(), W_OK | X_OK) != 0) return Err(ConfigError::output_dir_not_writable(output_dir));
    return {};
}

namespace {

bool entry_exists(const fs::path& p) {
    // Whatever stands there, a folder too, takes the name; an entry whose metadata cannot be
    // read does not.
    std::error_code ec;
    const auto status = fs::status(p, ec);
    return !ec && fs::exists(status);
}

}  // namespace

fs::path RecordingConfig::output_path(std::chrono::system_clock::time_point now) const {
    const auto since = now.time_since_epoch();
    // A time before the epoch clamps to 0 ms; now at 5 s gives "session-5000.mp4".
    const auto ms = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    fs::path candidate = output_dir / fmt::format("session-{}.{}", ms, "mp4");
    // If "session-5000.mp4" is taken, this tries "session-5000-2.mp4", then "-3", and stops at the
    // first name `entry_exists` reports free.
    for (std::int32_t n = 2; entry_exists(candidate) && n > 0; ++n) {
        candidate = output_dir / fmt::format("session-{}-{}.{}", ms, n, "mp4");
    }
    return candidate;
}

}  // namespace recorder_core::config
