#include "lumenta/window/shell.hpp"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <imgui.h>
#include <link.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "lumenta/window/changed_area.hpp"
#include "lumenta/window/held_keys.hpp"
#include "lumenta/window/input_order.hpp"
#include "lumenta/window/sub_buffer_present.hpp"
#include "recorder_core/log.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define LUMENTA_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMENTA_LEAK_CHECKED 1
#endif
#endif

namespace lumenta::window {

struct Waker::Shared {
    std::mutex mutex;
    bool alive = false;  // GLFW initialised and the window open
};

void Waker::wake() const {
    std::lock_guard lock(shared_->mutex);
    if (shared_->alive) glfwPostEmptyEvent();
}

bool Frame::display_lost() const { return display_lost_ != nullptr && display_lost_->load(); }
bool Frame::close_requested() const { return glfwWindowShouldClose(window_) != 0; }
void Frame::cancel_close() const { glfwSetWindowShouldClose(window_, GLFW_FALSE); }
void Frame::request_close() const { glfwSetWindowShouldClose(window_, GLFW_TRUE); }
// These ask the X server. On a dead connection Xlib answers nothing and GLFW hands on whatever its
// stack held: once the display is gone, nothing is asked and what the asking call read is dropped.
bool Frame::focused() const {
    if (display_lost()) return false;
    const bool focused = glfwGetWindowAttrib(window_, GLFW_FOCUSED) != 0;
    return focused && !display_lost();
}
bool Frame::iconified() const {
    if (display_lost()) return false;
    const bool iconified = glfwGetWindowAttrib(window_, GLFW_ICONIFIED) != 0;
    return iconified && !display_lost();
}
std::pair<int, int> Frame::position() const {
    if (display_lost()) return {0, 0};
    int x = 0;
    int y = 0;
    glfwGetWindowPos(window_, &x, &y);
    if (display_lost()) return {0, 0};
    return {x, y};
}

namespace {

using recorder_core::Err;
using Clock = std::chrono::steady_clock;

constexpr std::string_view TARGET = "lumenta";
// Every present, for the benches that count them.
constexpr std::string_view WINDOW_TARGET = "lumenta::window";

#ifdef LUMENTA_LEAK_CHECKED
// Mesa's DRI driver keeps a heap of its own in its static data for the whole process, and is
// unloaded when GLFW closes the display, before the leak check at exit: the heap's blocks would
// show as leaked from an unknown module. Kept loaded, they stay reachable from the driver.
void keep_gl_driver_loaded() {
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* found) {
            const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (name.find("/dri/") != std::string_view::npos && name.ends_with("_dri.so")) {
                static_cast<std::vector<std::string>*>(found)->emplace_back(name);
            }
            return 0;
        },
        &drivers);
    // Opened again outside the iteration, which holds the loader's lock.
    for (const auto& driver : drivers) dlopen(driver.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
#endif

// GLFW reports errors through one callback; the last one becomes the text of a failed call.
// GLFW calls it on the thread that made the failing call: the main thread here.
std::string& last_glfw_error() {
    thread_local std::string text;
    return text;
}

void on_glfw_error(int code, const char* description) {
    last_glfw_error() = description ? description : "";
    recorder_core::log::debug(TARGET, "erreur GLFW", {{"code", std::to_string(code)}, {"message", last_glfw_error()}});
}

std::string glfw_failure(std::string_view what) {
    if (last_glfw_error().empty()) return std::string(what);
    return fmt::format("{} ({})", what, last_glfw_error());
}

// The callbacks the shell puts in front of ImGui's: they note that input came (so that one more
// frame settles what it changed) and give keys to the application's listener first.
struct InputHooks {
    bool input_seen = false;
    bool exposed = false;  // the window system lost what was shown: present the next frame
    KeyListener key_listener;
    InputOrder order;
    GLFWkeyfun imgui_key = nullptr;
    GLFWcharfun imgui_char = nullptr;
    GLFWmousebuttonfun imgui_mouse_button = nullptr;
    GLFWcursorposfun imgui_cursor_pos = nullptr;
    GLFWscrollfun imgui_scroll = nullptr;
    GLFWwindowfocusfun imgui_focus = nullptr;
    GLFWcursorenterfun imgui_cursor_enter = nullptr;
};

InputHooks* hooks_of(GLFWwindow* window) { return static_cast<InputHooks*>(glfwGetWindowUserPointer(window)); }

// GLFW names keys by their place on a US keyboard; ImGui's text shortcuts (Ctrl+A, C, V, X, Y, Z)
// mean the key that bears the letter. A key whose layout types a letter goes to ImGui as that
// letter's key; the shortcut editor and the global marker key keep the physical place.
KeyEvent as_layout_letter(KeyEvent event) {
    if (event.key < GLFW_KEY_SPACE || event.key > GLFW_KEY_GRAVE_ACCENT) return event;
    const char* name = glfwGetKeyName(event.key, event.scancode);
    if (name != nullptr && name[0] != '\0' && name[1] == '\0') {
        const char c = name[0];
        if (c >= 'a' && c <= 'z') event.key = GLFW_KEY_A + (c - 'a');
        else if (c >= 'A' && c <= 'Z') event.key = GLFW_KEY_A + (c - 'A');
    }
    return event;
}

// Input goes to ImGui's callbacks now, or after the frame when it must wait for the next one.
void give(GLFWwindow* window, InputHooks& h, const WindowInput& input) {
    if (!h.order.admit(input)) return;
    using Kind = WindowInput::Kind;
    if (input.kind == Kind::Key && h.imgui_key) {
        h.imgui_key(window, input.key.key, input.key.scancode, input.key.action, input.key.mods);
    } else if (input.kind == Kind::Char && h.imgui_char) {
        h.imgui_char(window, input.character);
    } else if (input.kind == Kind::MouseButton && h.imgui_mouse_button) {
        h.imgui_mouse_button(window, input.key.key, input.key.action, input.key.mods);
    } else if (input.kind == Kind::CursorPos && h.imgui_cursor_pos) {
        h.imgui_cursor_pos(window, input.x, input.y);
    } else if (input.kind == Kind::Scroll && h.imgui_scroll) {
        h.imgui_scroll(window, input.x, input.y);
    }
}

// After a frame: what waited is given again, under the same rules, for the next one.
void replay_deferred(GLFWwindow* window, InputHooks& h) {
    for (const auto& input : h.order.next_frame()) give(window, h, input);
}

void install_input_hooks(GLFWwindow* window, InputHooks& hooks) {
    glfwSetWindowUserPointer(window, &hooks);
    hooks.imgui_key = glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
        auto* h = hooks_of(w);
        h->input_seen = true;
        const KeyEvent event{key, scancode, action, mods};
        if (h->key_listener && h->key_listener(event)) return;
        give(w, *h, {WindowInput::Kind::Key, as_layout_letter(event)});
    });
    hooks.imgui_char = glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int c) {
        auto* h = hooks_of(w);
        h->input_seen = true;
        give(w, *h, {WindowInput::Kind::Char, {}, c});
    });
    hooks.imgui_mouse_button = glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int mods) {
        auto* h = hooks_of(w);
        h->input_seen = true;
        give(w, *h, {WindowInput::Kind::MouseButton, KeyEvent{button, 0, action, mods}});
    });
    hooks.imgui_cursor_pos = glfwSetCursorPosCallback(window, [](GLFWwindow* w, double x, double y) {
        auto* h = hooks_of(w);
        h->input_seen = true;
        give(w, *h, {WindowInput::Kind::CursorPos, {}, 0, x, y});
    });
    hooks.imgui_scroll = glfwSetScrollCallback(window, [](GLFWwindow* w, double x, double y) {
        auto* h = hooks_of(w);
        h->input_seen = true;
        give(w, *h, {WindowInput::Kind::Scroll, {}, 0, x, y});
    });
    hooks.imgui_focus = glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
        auto* h = hooks_of(w);
        h->input_seen = true;
        if (h->imgui_focus) h->imgui_focus(w, focused);
    });
    hooks.imgui_cursor_enter = glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
        auto* h = hooks_of(w);
        h->input_seen = true;
        if (h->imgui_cursor_enter) h->imgui_cursor_enter(w, entered);
    });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { hooks_of(w)->input_seen = true; });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) {
        hooks_of(w)->input_seen = true;
        hooks_of(w)->exposed = true;
    });
    glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int) { hooks_of(w)->input_seen = true; });
}

// Set when Xlib finds the X server gone. The display is GLFW's, used by the main thread alone.
struct DisplayLoss {
    std::atomic<bool> lost{false};
};

// Instead of Xlib's default, which ends the process in the middle of whatever it does (a frame,
// a take): the display is marked unusable, its calls return at once, and the loop ends.
void on_display_gone(Display* /*display*/, void* data) { static_cast<DisplayLoss*>(data)->lost = true; }
// Xlib's default IO error handler prints and ends the process before the exit handler is asked;
// the loss is logged by the loop instead.
int on_io_error(Display* /*display*/) { return 0; }

// Owns GLFW from init to terminate; the waker stops posting before GLFW goes.
class GlfwSession {
public:
    explicit GlfwSession(std::shared_ptr<Waker::Shared> waker) : waker_(std::move(waker)) {}
    ~GlfwSession() {
        {
            std::lock_guard lock(waker_->mutex);
            waker_->alive = false;
        }
        if (window_) glfwDestroyWindow(window_);
        if (initialised_) glfwTerminate();
    }
    GlfwSession(const GlfwSession&) = delete;
    GlfwSession& operator=(const GlfwSession&) = delete;

    bool init() {
        glfwSetErrorCallback(on_glfw_error);
        initialised_ = glfwInit() == GLFW_TRUE;
        return initialised_;
    }
    void adopt(GLFWwindow* window) {
        window_ = window;
        std::lock_guard lock(waker_->mutex);
        waker_->alive = true;
    }

private:
    std::shared_ptr<Waker::Shared> waker_;
    bool initialised_ = false;
    GLFWwindow* window_ = nullptr;
};

class ImGuiSession {
public:
    ImGuiSession() { ImGui::CreateContext(); }
    ~ImGuiSession() {
        if (renderer_) ImGui_ImplOpenGL3_Shutdown();
        if (platform_) ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
    }
    ImGuiSession(const ImGuiSession&) = delete;
    ImGuiSession& operator=(const ImGuiSession&) = delete;

    bool init(GLFWwindow* window) {
        platform_ = ImGui_ImplGlfw_InitForOpenGL(window, true);
        renderer_ = platform_ && ImGui_ImplOpenGL3_Init("#version 330 core");
        return renderer_;
    }

private:
    bool platform_ = false;
    bool renderer_ = false;
};

float monitor_scale() {
    float x = 1.0f;
    float y = 1.0f;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(monitor, &x, &y);
    return x > 0.0f ? x : 1.0f;
}

int scaled(float points, float scale) { return static_cast<int>(std::lround(points * scale)); }

std::optional<RenderState> read_render_state() {
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    if (!renderer || !version) return std::nullopt;
    return RenderState{renderer, version};
}

// The window works in points: the back end gives window pixels, the theme's fonts are baked for
// the monitor's scale.
void to_points(ImGuiIO& io, float pixels_per_point) {
    if (pixels_per_point == 1.0f) return;
    io.DisplaySize = ImVec2(io.DisplaySize.x / pixels_per_point, io.DisplaySize.y / pixels_per_point);
    io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * pixels_per_point,
                                        io.DisplayFramebufferScale.y * pixels_per_point);
    if (ImGui::IsMousePosValid(&io.MousePos)) {
        io.MousePos = ImVec2(io.MousePos.x / pixels_per_point, io.MousePos.y / pixels_per_point);
    }
}

// Lost: the X server went away during the frame, which was dropped unshown.
enum class Drawn { Presented, Unchanged, Again, Lost };

// For tests of input on a loaded machine: LUMENTA_TEST_KEY_FRAME_DELAY_MS holds back every frame
// that took a key press by that many milliseconds (0 to 5000; anything else: none), before it
// reads the window's size.
std::chrono::milliseconds test_key_frame_delay() {
    const char* value = std::getenv("LUMENTA_TEST_KEY_FRAME_DELAY_MS");
    if (value == nullptr) return {};
    char* end = nullptr;
    const long ms = std::strtol(value, &end, 10);
    if (end == value || *end != '\0' || ms < 0 || ms > 5000) return {};
    return std::chrono::milliseconds(ms);
}

// What the window shows: the frame last presented and, where the CPU draws, the way to show
// part of it.
struct Screen {
    std::optional<SubBufferPresenter> presenter;
    std::optional<DrawnFrame> shown;
};

// Draws one frame. A frame that draws what the one on screen drew is not presented again: a
// present damages the screen, and a window that captures that screen would wake itself forever.
// With a presenter only the part that changed is drawn and shown; its back buffer keeps the rest.
// A frame in which the X server is found gone is dropped where it is found: the window's size, the
// focus and the pointer read by GLFW then come from nowhere (a width of 1.8e9 was seen), and GL
// or GLX would next ask the dead connection again.
Drawn draw_frame(GLFWwindow* window, App& app, RepaintRequests& repaints, Screen& screen, float pixels_per_point,
                 const InputOrder& order, const DisplayLoss& loss) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    if (loss.lost) return Drawn::Lost;
    to_points(ImGui::GetIO(), pixels_per_point);
    const bool move_forwarded = repeat_navigation(ImGui::GetIO(), order);
    ImGui::NewFrame();
    act_on_server_repeats(ImGui::GetIO(), order, move_forwarded);
    Frame frame(window, loss.lost);
    theme::MissingGlyphNote note;
    app.update(frame);
    ImGui::Render();
    if (loss.lost) return Drawn::Lost;
    // Text the atlas could not draw yet: bake it and draw again rather than show "?".
    if (!note.missing().empty() && app.bake_glyphs(note.missing())) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
        screen.shown.reset();  // the atlas' pixels moved under the same triangles
        return Drawn::Again;
    }
    ImDrawData& data = *ImGui::GetDrawData();
    DrawnFrame drawn = DrawnFrame::of(data);
    // The size this frame was laid out for; a new one is drawn and shown whole at once.
    const int width = drawn.width;
    const int height = drawn.height;
    const bool resized = screen.presenter && screen.presenter->fit(width, height);
    const bool forced = repaints.take_present_forced();
    std::optional<PixelRect> area;
    if (screen.shown && !forced && !resized) {
        area = changed_area(*screen.shown, drawn);
        if (!area) return Drawn::Unchanged;
    }
    const PixelRect whole{0, 0, width, height};
    const bool in_part = screen.presenter && area && drawn.redrawable_in_parts && *area != whole;
    if (!in_part) area = whole;
    glViewport(0, 0, width, height);
    glClearColor(29 / 255.0f, 18 / 255.0f, 22 / 255.0f, 1.0f);
    if (in_part) {
        glEnable(GL_SCISSOR_TEST);
        glScissor(area->x, height - area->y - area->height, area->width, area->height);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
        clip_to_area(data, *area);
    } else {
        glClear(GL_COLOR_BUFFER_BIT);
    }
    ImGui_ImplOpenGL3_RenderDrawData(&data);
    if (loss.lost) return Drawn::Lost;
    if (!screen.presenter) {
        glfwSwapBuffers(window);
    } else if (resized && width > 0 && height > 0) {
        // A swap shows the back buffer at the size the renderer holds, whatever it is: a window
        // resized again meanwhile is never copied out of range. What follows is drawn whole.
        screen.presenter->swap();
        drawn.redrawable_in_parts = false;
    } else if (area->width > 0 && area->height > 0 && !screen.presenter->present(*area)) {
        if (loss.lost) return Drawn::Lost;
        // The window changed size after this frame was laid out: show the buffer whole, as the
        // renderer sizes it, and draw the next frame whole too.
        screen.presenter->swap();
        drawn.redrawable_in_parts = false;
        repaints.force_present();
    }
    recorder_core::log::trace(WINDOW_TARGET, "image présentée",
                              {{"area", fmt::format("{}x{}+{}+{}", area->width, area->height, area->x, area->y)}});
    screen.shown = std::move(drawn);
    return Drawn::Presented;
}

}  // namespace

recorder_core::Result<int, std::string> run_window(const WindowOptions& options, const AppCreator& create_app) {
    DisplayLoss loss;  // outlives the display, whose closing may still find the server gone
    auto waker_shared = std::make_shared<Waker::Shared>();
    GlfwSession glfw(waker_shared);
    if (!glfw.init()) return Err(glfw_failure("initialisation impossible"));
    if (Display* display = glfwGetX11Display()) {
        XSetIOErrorHandler(on_io_error);
        XSetIOErrorExitHandler(display, on_display_gone, &loss);
    }

    const float scale = monitor_scale();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_id.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_id.c_str());
    GLFWwindow* window = glfwCreateWindow(scaled(options.width, scale), scaled(options.height, scale),
                                          options.title.c_str(), nullptr, nullptr);
    if (!window) return Err(glfw_failure("pas de contexte OpenGL 3.3 utilisable"));
    glfw.adopt(window);
    glfwSetWindowSizeLimits(window, scaled(options.min_width, scale), scaled(options.min_height, scale),
                            GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (options.icon) {
        GLFWimage image{options.icon->width, options.icon->height, const_cast<unsigned char*>(options.icon->rgba.data())};
        glfwSetWindowIcon(window, 1, &image);
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
#ifdef LUMENTA_LEAK_CHECKED
    keep_gl_driver_loaded();
#endif

    ImGuiSession imgui;
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the layout is fixed: nothing to remember between runs
    io.LogFilename = nullptr;
    RepaintRequests repaints;
    io.UserData = &repaints;
    if (!imgui.init(window)) return Err(glfw_failure("le rendu OpenGL 3 d'ImGui n'a pas démarré"));
    InputHooks hooks;
    install_input_hooks(window, hooks);

    CreationContext context{window, scale, read_render_state(), Waker(waker_shared), &hooks.key_listener};
    auto app = create_app(context);
    if (!app) return Err(app.error());
    Screen screen;
    if (context.render_state) screen.presenter = SubBufferPresenter::open(window, context.render_state->renderer);
    recorder_core::log::debug(TARGET, "fenêtre ouverte",
                              {{"renderer", context.render_state ? context.render_state->renderer : ""},
                               {"drawn_in_parts", screen.presenter ? "true" : "false"}});

    const auto key_frame_delay = test_key_frame_delay();
    // The first frames lay the window out; input frames get one more to settle what they changed.
    int frames_owed = 2;
    Clock::duration slowest_frame{};
    std::uint64_t frames = 0;
    std::uint64_t presented = 0;
    while (true) {
        if (frames_owed > 0) {
            glfwPollEvents();
        } else if (auto due = repaints.due()) {
            const auto wait = std::chrono::duration<double>(*due - Clock::now()).count();
            if (wait > 0) glfwWaitEventsTimeout(wait); else glfwPollEvents();
        } else {
            glfwWaitEvents();
        }
        if (loss.lost) break;
        if (hooks.input_seen) {
            hooks.input_seen = false;
            frames_owed = std::max(frames_owed, 2);
        }
        if (hooks.exposed) {
            hooks.exposed = false;
            repaints.force_present();
        }
        repaints.take();
        const auto frame_start = Clock::now();
        // A frame that took a key press is held back, as a loaded machine holds it.
        if (hooks.order.key_pressed() && key_frame_delay.count() > 0) std::this_thread::sleep_for(key_frame_delay);
        const Drawn drawn = draw_frame(window, **app, repaints, screen, scale, hooks.order, loss);
        if (drawn == Drawn::Lost) break;
        if (drawn == Drawn::Presented) ++presented;
        if (drawn == Drawn::Again) frames_owed = std::max(frames_owed, 2);
        // The frame saw the held keys down; they go up, and what came after them goes in, for
        // the next one.
        const bool held = hooks.order.holding();
        replay_deferred(window, hooks);
        if (held) frames_owed = std::max(frames_owed, 2);
        // The first frames build the font texture and compile the shaders: not a frame's usual cost.
        if (++frames > 2) slowest_frame = std::max(slowest_frame, Clock::now() - frame_start);
        if (frames_owed > 0) --frames_owed;
        if (loss.lost || glfwWindowShouldClose(window)) break;
    }
    hooks.key_listener = nullptr;
    if (loss.lost) {
        recorder_core::log::error(TARGET, "connexion au serveur X perdue : la fenêtre a disparu");
        const int status = (*app)->display_lost();
        app->reset();
        return status;
    }
    // Gone from the screen at once; the workers may take a moment to finish what they do.
    glfwHideWindow(window);
    recorder_core::log::debug(
        TARGET, "images dessinées",
        {{"frames", std::to_string(frames)},
         {"presented", std::to_string(presented)},
         {"slowest_ms", fmt::format("{:.1f}", std::chrono::duration<double, std::milli>(slowest_frame).count())}});
    const int status = (*app)->exit_status();
    app->reset();  // its threads stop while GL and GLFW are still there
    return status;
}

}  // namespace lumenta::window
