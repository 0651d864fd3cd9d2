#include "lumenta/window/sub_buffer_present.hpp"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>

#include <array>

namespace lumenta::window {

namespace {

using CopySubBufferMesa = void (*)(Display*, GLXDrawable, int, int, int, int);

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
    return SubBufferPresenter(window, display, drawable, copy);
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
    glfwSwapBuffers(window_);
    return true;
}

void SubBufferPresenter::present(const PixelRect& area) const {
    // GLX counts rows from the bottom.
    reinterpret_cast<CopySubBufferMesa>(copy_)(static_cast<Display*>(display_), drawable_, area.x,
                                               height_ - area.y - area.height, area.width, area.height);
}

void SubBufferPresenter::swap() const { glfwSwapBuffers(window_); }

}  // namespace lumenta::window
