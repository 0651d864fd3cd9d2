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

    // Before drawing a frame of this framebuffer size. The renderer learns a new window size only
    // when it swaps or binds the context, never when it copies: after a resize it would go on
    // drawing into, and copying from, a back buffer of the old size (shifted, and out of range
    // when the window grew). True when the size changed: the renderer was made to take the new
    // size, and the frame must be drawn whole and shown by `swap`.
    bool fit(int width, int height);

    // Copies `area` (top-left origin) of the back buffer to the screen, when the window still has
    // the size of the last `fit`. The window manager may have resized it again since: the copy
    // would then reach outside the buffer. False when nothing was copied (the size changed, or the
    // X server refused the copy): `swap` shows the frame, and the next one must be drawn whole.
    bool present(const PixelRect& area) const;

    // Shows the whole back buffer as the renderer sizes it. False when the X server refused it.
    bool swap() const;

private:
    using Procedure = void (*)();  // the GLX entry point, typed where GLX's headers are
    SubBufferPresenter(GLFWwindow* window, void* display, unsigned long drawable, unsigned long x_window,
                       Procedure copy)
        : window_(window), display_(display), drawable_(drawable), x_window_(x_window), copy_(copy) {}

    GLFWwindow* window_;
    void* display_;
    unsigned long drawable_;
    unsigned long x_window_;  // the window's own id, whose size the X server knows
    Procedure copy_;
    int width_ = -1;  // the framebuffer size the renderer was last made to see
    int height_ = -1;
};

}  // namespace lumenta::window
