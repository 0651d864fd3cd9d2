#pragma once
// Test support for the X11 capture tests: a private Xvfb (optionally with openbox) so that no
// other test's windows land in the pictures, and plain windows whose colours the server paints
// itself (backgrounds), so they stay known whoever covers them.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorder_core/frame.hpp"
#include "recorder_core/testing/scoped_env.hpp"

namespace video_test {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    std::uint32_t pixel() const { return (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b; }
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb RED{255, 0, 0};
inline constexpr Rgb GREEN{0, 255, 0};
inline constexpr Rgb BLUE{0, 0, 255};
inline constexpr Rgb YELLOW{255, 255, 0};
inline constexpr Rgb BLACK{0, 0, 0};

// The colour of a frame's pixel, whatever its byte order.
Rgb pixel_at(const recorder_core::VideoFrame& frame, std::uint32_t x, std::uint32_t y);

// A private X server on a free display number, exported as DISPLAY for the test's duration.
class PrivateDisplay {
public:
    PrivateDisplay(std::uint32_t width, std::uint32_t height);
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    bool ok() const { return connection_ != nullptr; }
    const std::string& name() const { return name_; }
    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const;

    // Starts openbox and waits until it manages the screen.
    bool start_window_manager();
    void stop_window_manager();

    // The first (only) RandR monitor's id, as the capture code names it.
    std::uint32_t monitor_id() const;

    // Stops the server (SIGSTOP), as a hung one, or lets it go on.
    void pause_server(bool paused);

    void set_root_colour(Rgb colour);
    void warp_pointer(std::int16_t x, std::int16_t y);

private:
    pid_t xvfb_ = -1;
    pid_t window_manager_ = -1;
    std::string name_;
    xcb_connection_t* connection_ = nullptr;
    recorder_core::testing::ScopedEnv env_;
};

struct WindowOptions {
    std::int16_t x = 0, y = 0;
    std::uint16_t width = 200, height = 150;
    Rgb colour = RED;
    std::optional<std::string> title{};     // _NET_WM_NAME and WM_NAME
    std::optional<std::string> app_class{};  // WM_CLASS "lumenta-test", class
    bool set_pid = true;                  // _NET_WM_PID of this process
    bool map = true;
    // Four quadrants of these colours over the background, top-left first.
    std::optional<std::array<Rgb, 4>> quadrants{};
};

class TestWindow {
public:
    TestWindow(const PrivateDisplay& display, const WindowOptions& options);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    xcb_window_t id() const { return id_; }
    void set_colour(Rgb colour);
    void move(std::int16_t x, std::int16_t y);
    void resize(std::uint16_t width, std::uint16_t height);
    void raise();
    void minimize();
    void destroy();
    // Waits until the server handled everything sent so far.
    void sync() const;

private:
    xcb_connection_t* c_;
    xcb_window_t root_;
    xcb_window_t id_ = 0;
    std::vector<xcb_window_t> children_;
};

}  // namespace video_test
