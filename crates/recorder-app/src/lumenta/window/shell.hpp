#pragma once
// The window shell: one GLFW window with an OpenGL 3.3 core context and Dear ImGui on top, run on
// the main thread until the window closes. It sleeps between frames: a frame is drawn on input, on
// a wake-up posted from another thread, or when a repaint asked for by the last frame falls due.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumenta/theme/drawn_text.hpp"
#include "lumenta/window/repaint.hpp"
#include "recorder_core/result.hpp"

struct GLFWwindow;

namespace lumenta::window {

// The short name of this layer in front of its errors: "{} : {}".
inline constexpr const char* LAYER_NAME = "fenêtre (GLFW/OpenGL)";

struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

struct WindowOptions {
    std::string title;
    float width = 0;  // inner size, points
    float height = 0;
    float min_width = 0;
    float min_height = 0;
    std::string app_id;  // the X11 WM_CLASS
    std::optional<Icon> icon;
};

// Wakes the window from any thread; cheap, and harmless once the window is gone.
class Waker {
public:
    struct Shared;
    explicit Waker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void wake() const;

private:
    std::shared_ptr<Shared> shared_;
};

// A key as GLFW reports it (physical key token, scancode, press/repeat/release, modifier bits).
struct KeyEvent {
    int key = 0;
    int scancode = 0;
    int action = 0;
    int mods = 0;
};
// Sees every key event before ImGui does; true keeps it from ImGui.
using KeyListener = std::function<bool(const KeyEvent&)>;

// What the renderer is, as the GL context reports it; present only with a usable context.
struct RenderState {
    std::string renderer;
    std::string version;
};

struct CreationContext {
    GLFWwindow* window = nullptr;
    float pixels_per_point = 1.0f;
    std::optional<RenderState> render_state;
    Waker waker;
    // Set by the application during its creation, if it wants the keys first.
    KeyListener* key_listener = nullptr;
};

// One frame's view of the window for the application.
class Frame {
public:
    // `display_lost` turns true when the X server goes away, even in the middle of the frame.
    Frame(GLFWwindow* window, const std::atomic<bool>& display_lost) : window_(window), display_lost_(&display_lost) {}

    GLFWwindow* window() const { return window_; }
    // The window manager's close button, Alt+F4 or `request_close`: the shell ends after the frame
    // unless the application cancels.
    bool close_requested() const;
    void cancel_close() const;
    void request_close() const;
    bool focused() const;
    bool iconified() const;
    // The top-left corner of the window's drawing area on the desktop, in pixels.
    std::pair<int, int> position() const;

private:
    // The X server is gone: the frame is dropped, and what is asked of the window is not known.
    bool display_lost() const;
    GLFWwindow* window_;
    const std::atomic<bool>* display_lost_;
};

class App {
public:
    virtual ~App() = default;
    // Draws one frame between ImGui::NewFrame and ImGui::Render.
    virtual void update(Frame& frame) = 0;
    // Called after a frame that drew characters its fonts had not baked; true when the app rebuilt
    // the font atlas for them (the shell uploads it and draws the frame again, unshown).
    virtual bool bake_glyphs(const std::vector<theme::MissingGlyph>& /*missing*/) { return false; }
    // What the process exits with once the window has closed; read before the app is destroyed.
    virtual int exit_status() const { return 0; }
    // The X server went away (a crashed or ended desktop): the window is gone and no frame will be
    // drawn again. Finishes, without frames, what must not be lost; gives the exit status.
    virtual int display_lost() { return 1; }
};

using AppCreator = std::function<recorder_core::Result<std::unique_ptr<App>, std::string>(CreationContext&)>;

// Opens the window and runs it until it closes; gives the app's exit status. The error is the
// layer's own text, without the layer's name.
recorder_core::Result<int, std::string> run_window(const WindowOptions& options, const AppCreator& create_app);

}  // namespace lumenta::window
