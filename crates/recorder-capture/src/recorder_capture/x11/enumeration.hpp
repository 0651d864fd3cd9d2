#pragma once
// The X11 display and window enumerator: displays are RandR monitors (named from their EDID),
// windows are the window manager's client list, or the root's children when no window manager
// runs. The stream and the fallback grabber find their sources here too, so every listed
// source is one they can open.

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorder_capture/sources.hpp"
#include "recorder_capture/x11/connection.hpp"
#include "recorder_core/result.hpp"

namespace recorder_capture::x11 {

struct Monitor {
    std::uint32_t id = 0;  // the monitor's name atom: unique among monitors, stable while the server runs
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool primary = false;
    std::optional<std::string> edid_name;
    std::uint16_t edid_product = 0;
};

struct Edid {
    std::optional<std::string> name;  // the monitor name descriptor
    std::uint16_t product_code = 0;
};

// Reads the base block of an EDID; nothing when the header is not an EDID's.
std::optional<Edid> parse_edid(const std::vector<std::uint8_t>& bytes);

// When the server marks no monitor primary (Xvfb, many single-screen sessions), the one at the
// origin is the main one, as the desktop treats it.
void mark_main_monitor(std::vector<Monitor>& monitors);

// The active monitors in the server's order, the main one marked primary.
recorder_core::Result<std::vector<Monitor>, std::string> list_monitors(const Connection& c);

// Top-level application windows, in the window manager's order (or stacking order without one).
recorder_core::Result<std::vector<xcb_window_t>, std::string> list_windows(const Connection& c);

// Reads what the source listing needs of each window; a field that cannot be read is absent.
std::vector<sources::WindowDescription> describe_windows(const Connection& c,
                                                         const std::vector<xcb_window_t>& windows);

recorder_core::Result<std::unique_ptr<sources::SourceEnumerator>, std::string> open_source_enumerator();

}  // namespace recorder_capture::x11
