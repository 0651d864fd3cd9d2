#pragma once
// What can be recorded: displays and windows, audio devices, and what is known of a window's game.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace recorder_core::source {

// A display or a window, by its numeric id.
struct VideoSource {
    enum class Kind : std::uint32_t { Monitor = 0, Window = 1 };

    Kind kind = Kind::Monitor;
    std::uint32_t id = 0;

    static VideoSource monitor(std::uint32_t id) { return {Kind::Monitor, id}; }
    static VideoSource window(std::uint32_t id) { return {Kind::Window, id}; }

    bool is_monitor() const { return kind == Kind::Monitor; }
    bool is_window() const { return kind == Kind::Window; }

    // "Monitor(3)" or "Window(42)".
    std::string debug() const;

    friend bool operator==(const VideoSource&, const VideoSource&) = default;
};

struct GameHint {
    std::optional<std::string> window_title;
    std::optional<std::string> app_name;
    std::optional<std::string> exe_name;
    std::optional<std::uint32_t> steam_app_id;

    friend bool operator==(const GameHint&, const GameHint&) = default;
};

struct VideoSourceInfo {
    std::string label;
    std::optional<GameHint> game_hint;  // windows only
    VideoSource source;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // A display's top-left corner on the desktop, in pixels (0, 0 for a window).
    std::int32_t x = 0;
    std::int32_t y = 0;

    friend bool operator==(const VideoSourceInfo&, const VideoSourceInfo&) = default;
};

// A device's identity text, "{host}:{name}"; compared as text.
struct AudioDeviceId {
    std::string text;

    // AudioDeviceId("pulse:foo")
    std::string debug() const;

    friend bool operator==(const AudioDeviceId&, const AudioDeviceId&) = default;
    friend auto operator<=>(const AudioDeviceId&, const AudioDeviceId&) = default;
};

struct AudioDevice {
    AudioDeviceId id;
    std::string name;
    bool loopback = false;  // true for outputs, false for inputs
    bool is_default = false;

    friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

struct SourceList {
    std::vector<VideoSourceInfo> video;  // displays first, then windows
    std::vector<AudioDevice> inputs;
    std::vector<AudioDevice> outputs;

    friend bool operator==(const SourceList&, const SourceList&) = default;
};

}  // namespace recorder_core::source

namespace recorder_core {
using source::AudioDevice;
using source::AudioDeviceId;
using source::GameHint;
using source::SourceList;
using source::VideoSource;
using source::VideoSourceInfo;
}  // namespace recorder_core
