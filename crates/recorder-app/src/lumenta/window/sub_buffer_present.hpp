#pragma once
// Shows a part of the window's back buffer without swapping it (GLX_MESA_copy_sub_buffer). The
// back buffer then always holds the picture on screen, so that a frame may draw again only what
// changed. Offered where the CPU rasterises the window: there every pixel drawn costs, while a GPU
// draws a whole frame for nothing and keeps the swap's vertical sync.
#include <optional>
#include <string_view>

#include "lumenta/window/changed_area.hpp"

struct GLFWwindow;

namespace lumenta::window {

// Whether this renderer (GL_RENDERER) draws on the CPU.
bool renders_on_the_cpu(std::string_view renderer);

class SubBufferPresenter {
public:
    // Nothing when the renderer is a GPU's or the GLX extension is missing: swap whole frames then.
    static std::optional<SubBufferPresenter> open(GLFWwindow* window, std::string_view renderer);

    // Copies `area` (top-left origin) of the back buffer to the screen.
    void present(const PixelRect& area, int framebuffer_height) const;

private:
    using Procedure = void (*)();  // the GLX entry point, typed where GLX's headers are
    SubBufferPresenter(void* display, unsigned long drawable, Procedure copy)
        : display_(display), drawable_(drawable), copy_(copy) {}

    void* display_;
    unsigned long drawable_;
    Procedure copy_;
};

}  // namespace lumenta::window
