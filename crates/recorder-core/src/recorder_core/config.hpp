#pragma once
// What to record and how, its validation and the name of the next recording file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "recorder_core/result.hpp"
#include "recorder_core/source.hpp"

namespace recorder_core::config {

enum class VideoCodec : std::uint8_t { H264 = 0, Hevc = 1 };
enum class EncoderPreset : std::uint8_t { UltraFast = 0, VeryFast = 1, Fast = 2 };

// The one set of limits used by the checks and by their messages.
struct Limits {
    std::uint32_t max_fps;
    std::uint32_t max_width;
    std::uint32_t max_height;
};
inline constexpr Limits LIMITS{30, 1920, 1080};

struct AudioInputConfig {
    std::optional<source::AudioDeviceId> device;  // none: the input is off
    float gain = 1.0f;
    bool muted = false;

    friend bool operator==(const AudioInputConfig&, const AudioInputConfig&) = default;
};

struct ConfigError {
    enum class Kind { NoVideoSource, InvalidFps, InvalidMaxSize, OutputDirMissing, OutputDirNotWritable };

    Kind kind;
    std::uint32_t fps = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::filesystem::path path;

    static ConfigError no_video_source() { return {Kind::NoVideoSource, 0, 0, 0, {}}; }
    static ConfigError invalid_fps(std::uint32_t fps) { return {Kind::InvalidFps, fps, 0, 0, {}}; }
    static ConfigError invalid_max_size(std::uint32_t w, std::uint32_t h) { return {Kind::InvalidMaxSize, 0, w, h, {}}; }
    static ConfigError output_dir_missing(std::filesystem::path p) {
        return {Kind::OutputDirMissing, 0, 0, 0, std::move(p)};
    }
    static ConfigError output_dir_not_writable(std::filesystem::path p) {
        return {Kind::OutputDirNotWritable, 0, 0, 0, std::move(p)};
    }

    std::string display() const;
    friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

struct RecordingConfig {
    std::filesystem::path output_dir = std::filesystem::temp_directory_path();
    AudioInputConfig microphone;
    AudioInputConfig system_audio;
    std::optional<source::VideoSource> video_source;
    std::uint32_t fps = 30;
    std::uint32_t max_width = 1920;
    std::uint32_t max_height = 1080;
    std::uint32_t video_bitrate_kbps = 4500;
    VideoCodec codec = VideoCodec::Hevc;
    EncoderPreset preset = EncoderPreset::VeryFast;
    std::uint32_t audio_bitrate_kbps = 160;

    // First failure of: a source, the frame rate, the size caps, an output folder this process
    // can write into.
    Result<void, ConfigError> validate() const;

    // The next free "session-{ms}.mp4" (or "session-{ms}-{n}.mp4") in the output folder, {ms}
    // being `now` in milliseconds since the epoch. Creates nothing.
    std::filesystem::path output_path(
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

    friend bool operator==(const RecordingConfig&, const RecordingConfig&) = default;
};

// An existing folder (links followed) that this process may create files in.
Result<void, ConfigError> validate_output_dir(const std::filesystem::path& output_dir);

}  // namespace recorder_core::config

namespace recorder_core {
using config::AudioInputConfig;
using config::ConfigError;
using config::EncoderPreset;
using config::RecordingConfig;
using config::VideoCodec;
}  // namespace recorder_core
