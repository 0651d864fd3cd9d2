#include "lumenta/window/sub_buffer_present.hpp"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>

#include <fmt/format.h>

#include <array>
#include <string>

#include "recorder_core/log.hpp"

namespace lumenta::window {

namespace {

using CopySubBufferMesa = void (*)(Display*, GLXDrawable, int, int, int, int);

constexpr std::string_view TARGET = "lumenta::window";

// Catches the X errors of the requests made on `display` by this thread while it lives, instead of
// Xlib's default handler, which ends the process. Errors of other connections go to the handler
// that was there before.
class XErrorTrap {
public:
    explicit XErrorTrap(Display* display) : display_(display), outer_(active_) {
        XSync(display_, False);  // errors of earlier requests are not ours to take
        previous_ = XSetErrorHandler(&XErrorTrap::on_error);
        active_ = this;
    }
    ~XErrorTrap() {
        XSetErrorHandler(previous_);
        active_ = outer_;
    }
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // Waits for the server's answer to every request made so far: false when one was refused.
    bool sync(std::string_view what) {
        XSync(display_, False);
        if (error_code_ == 0) return true;
        char text[128] = {};
        XGetErrorText(display_, error_code_, text, sizeof text);
        recorder_core::log::warn(TARGET, "requête X refusée",
                                 {{"what", std::string(what)},
                                  {"error", std::string(text)},
                                  {"request", fmt::format("{}.{}", request_code_, minor_code_)}});
        error_code_ = 0;
        return false;
    }

private:
    static int on_error(Display* display, XErrorEvent* event) {
        XErrorTrap* trap = active_;
        if (trap != nullptr && display == trap->display_) {
            if (trap->error_code_ == 0) {
                trap->error_code_ = event->error_code;
                trap->request_code_ = event->request_code;
                trap->minor_code_ = event->minor_code;
            }
            return 0;
        }
        return trap != nullptr && trap->previous_ != nullptr ? trap->previous_(display, event) : 0;
    }

    // Xlib's handler is one function for the process: it finds the trap of the calling thread here.
    static thread_local XErrorTrap* active_;
    Display* display_;
    XErrorTrap* outer_;
    XErrorHandler previous_ = nullptr;
    int error_code_ = 0;
    int request_code_ = 0;
    int minor_code_ = 0;
};
thread_local XErrorTrap* XErrorTrap::active_ = nullptr;

bool has_extension(const char* list, std::string_view name) {
    if (!list) return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        if (rest.substr(0, space) == name) return true;
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    return false;
}

}  // namespace

bool renders_on_the_cpu(std::string_view renderer) {
    constexpr std::array<std::string_view, 3> software{"llvmpipe", "softpipe", "Software Rasterizer"};
    for (const auto name : software) {
        if (renderer.find(name) != std::string_view::npos) return true;
    }
    return false;
}

std::optional<SubBufferPresenter> SubBufferPresenter::open(GLFWwindow* window, std::string_view renderer) {
    if (!renders_on_the_cpu(renderer)) return std::nullopt;
    Display* display = glfwGetX11Display();
    const GLXWindow drawable = glfwGetGLXWindow(window);
    if (!display || drawable == None) return std::nullopt;
    if (!has_extension(glXQueryExtensionsString(display, DefaultScreen(display)), "GLX_MESA_copy_sub_buffer")) {
        return std::nullopt;
    }
    const auto copy = glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCopySubBufferMESA"));
    if (!copy) return std::nullopt;
    return SubBufferPresenter(window, display, drawable, glfwGetX11Window(window), copy);
}

bool SubBufferPresenter::fit(int width, int height) {
    if (width == width_ && height == height_) return false;
    const bool first = width_ < 0;
    width_ = width;
    height_ = height;
    // The first frame finds the renderer at the window's size already.
    if (first) return true;
    // Only a swap makes the renderer read the window's size again, at its next drawing. The back
    // buffer holds what the screen shows, so this swap changes nothing on it.
    swap();
    return true;
}

bool SubBufferPresenter::present(const PixelRect& area) const {
    auto* display = static_cast<Display*>(display_);
    XErrorTrap trap(display);
    // The size now, after every resize the window manager has made so far. One made later still
    // may beat the copy to the server: the trap keeps that refusal from ending the process.
    Window root = None;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    const bool known = XGetGeometry(display, x_window_, &root, &x, &y, &width, &height, &border, &depth) != 0;
    if (!trap.sync("taille de la fenêtre") || !known || static_cast<int>(width) != width_ ||
        static_cast<int>(height) != height_) {
        return false;
    }
    // GLX counts rows from the bottom.
    reinterpret_cast<CopySubBufferMesa>(copy_)(display, drawable_, area.x, height_ - area.y - area.height, area.width,
                                               area.height);
    return trap.sync("copie partielle");
}

bool SubBufferPresenter::swap() const {
    XErrorTrap trap(static_cast<Display*>(display_));
    glfwSwapBuffers(window_);
    return trap.sync("échange");
}

}  // namespace lumenta::window
