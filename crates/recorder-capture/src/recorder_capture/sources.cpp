/*
 * Builds the list of sources the pickers offer. list_sources opens the X11 enumerator and hands it
 * to list_video_sources, which asks for displays first and then windows; the audio input and
 * output lists are then added. If displays cannot be listed, the whole call fails. If windows
 * cannot be listed, a warning is logged and only the displays are returned. A window is offered
 * only when its minimized state, size and title were all read and are usable.
 */
#include "recorder_capture/sources.hpp"

#include <fmt/format.h>

#include <tuple>

#include "recorder_capture/audio/device.hpp"
#include "recorder_capture/game_hint.hpp"
#include "recorder_capture/x11/enumeration.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/text.hpp"

namespace recorder_capture::sources {

namespace {

using recorder_core::Err;
using recorder_core::Result;
using recorder_core::VideoSource;
using recorder_core::VideoSourceInfo;

// Windows with either side below this many pixels are not offered.
constexpr std::uint32_t MIN_WINDOW_SIDE = 64;

// A hint with none of its four fields set is left out of the source entirely, not attached empty.
bool hint_is_empty(const recorder_core::GameHint& hint) {
    return !hint.window_title && !hint.app_name && !hint.exe_name && !hint.steam_app_id;
}

}  // namespace

std::string display_label(const DisplayDescription& display) {
    std::string name = display.friendly_name ? *display.friendly_name : fmt::format("Display #{}", display.model_number);
    if (display.primary) return fmt::format("{} (principal)", name);
    return name;
}

std::string window_label(std::string_view app_name, std::string_view title) {
    if (app_name.empty()) return std::string(title);
    return fmt::format("{} — {}", app_name, title);
}

Result<std::vector<VideoSourceInfo>, CaptureError> list_video_sources(SourceEnumerator& enumerator) {
    auto displays = enumerator.displays();
    if (!displays.ok()) return Err(CaptureError::screenshot(std::move(displays).error()));

    std::vector<VideoSourceInfo> video;
    for (const auto& display : displays.value()) {
        video.push_back(VideoSourceInfo{display_label(display), std::nullopt, VideoSource::monitor(display.id),
                                        display.width, display.height, display.x, display.y});
    }

    auto windows = enumerator.windows();
    if (!windows.ok()) {
        recorder_core::log::warn("recorder_capture",
                                 fmt::format("énumération des fenêtres impossible : {}", windows.error()));
        // Failing to list windows is not fatal: the displays already collected are still returned.
        return video;
    }
    for (const auto& window : windows.value()) {
        // A window is skipped when its minimized state or its size could not be read, and when it
        // is minimized.
        if (!window.minimized || *window.minimized || !window.width || !window.height) continue;
        const std::string title = recorder_core::text::utf8_lossy(window.title.value_or(std::string()));
        const std::string_view trimmed = recorder_core::text::trim(title);
        // The trimmed title is used only for this test; the label keeps the untrimmed title. For
        // example, a title of "   " is skipped, and so is a 63×800 window.
        if (trimmed.empty() || *window.width < MIN_WINDOW_SIDE || *window.height < MIN_WINDOW_SIDE) continue;
        const std::string app_name = recorder_core::text::utf8_lossy(window.app_name.value_or(std::string()));
        auto hint = game_hint::hint_for_window(title, app_name, window.pid);
        // Windows get no desktop position, unlike displays, which carry x and y.
        video.push_back(VideoSourceInfo{window_label(app_name, title),
                                        hint_is_empty(hint) ? std::nullopt : std::optional(std::move(hint)),
                                        VideoSource::window(window.id), *window.width, *window.height});
    }
    return video;
}

Result<recorder_core::SourceList, CaptureError> list_sources() {
    auto enumerator = x11::open_source_enumerator();
    if (!enumerator.ok()) return Err(CaptureError::screenshot(std::move(enumerator).error()));

    recorder_core::SourceList list;
    auto video = list_video_sources(*enumerator.value());
    if (!video.ok()) return Err(std::move(video).error());
    list.video = std::move(video).value();
    // list_devices returns a pair, which is unpacked into the inputs and the outputs.
    std::tie(list.inputs, list.outputs) = audio::device::list_devices();
    return list;
}

}  // namespace recorder_capture::sources
