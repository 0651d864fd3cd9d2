#pragma once
// The displays and windows that can be recorded, with their labels for the source picker,
// sizes and (for windows) game hints.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recorder_capture/error.hpp"
#include "recorder_core/result.hpp"
#include "recorder_core/source.hpp"

namespace recorder_capture::sources {

struct DisplayDescription {
    std::uint32_t id = 0;
    std::optional<std::string> friendly_name;
    std::uint32_t model_number = 0;
    bool primary = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;  // top-left corner on the desktop
    std::int32_t y = 0;
};

// One window as the enumerator read it; a field it could not read is absent.
struct WindowDescription {
    std::uint32_t id = 0;
    std::optional<bool> minimized;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> title;
    std::optional<std::string> app_name;
    std::optional<std::uint32_t> pid;
};

// The display and window enumerator of the desktop (the one the fallback grabber uses).
class SourceEnumerator {
public:
    virtual ~SourceEnumerator() = default;
    virtual recorder_core::Result<std::vector<DisplayDescription>, std::string> displays() = 0;
    virtual recorder_core::Result<std::vector<WindowDescription>, std::string> windows() = 0;
};

// "{} (principal)" around the friendly name or "Display #{}" with the model number.
std::string display_label(const DisplayDescription& display);
// "{application} — {title}", or the title alone without an application name.
std::string window_label(std::string_view app_name, std::string_view title);

// Displays first, then the windows worth offering. Fails only when displays cannot be listed.
recorder_core::Result<std::vector<recorder_core::VideoSourceInfo>, CaptureError> list_video_sources(
    SourceEnumerator& enumerator);

// Everything the source pickers offer, from the running desktop.
recorder_core::Result<recorder_core::SourceList, CaptureError> list_sources();

}  // namespace recorder_capture::sources

namespace recorder_capture {
using sources::list_sources;
}
