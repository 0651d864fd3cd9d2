#pragma once
// What a frame draws, as the ordered triangles the renderer rasterises, and the part of the
// framebuffer in which two such frames can differ. A window drawn by the CPU pays for every pixel
// it draws: when a second's timer is all that changed, only that corner is drawn again.
#include <imgui.h>

#include <optional>
#include <vector>

namespace lumenta::window {

// A rectangle of framebuffer pixels, top-left origin; never empty where one is returned.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelRect&) const = default;
};

// One triangle as the renderer draws it: its vertices, its texture and the pixels its clip
// rectangle lets it reach.
struct DrawnTriangle {
    ImDrawVert vertices[3];
    ImTextureID texture = nullptr;
    PixelRect scissor;
    bool operator==(const DrawnTriangle& other) const;
};

// A frame's triangles in drawing order, with the framebuffer they are drawn into.
struct DrawnFrame {
    int width = 0;  // framebuffer pixels, as the renderer's back end sizes them
    int height = 0;
    // Drawn area by area only where a point is a pixel: the renderer's rounding of clip rectangles
    // is then exact, and a part drawn again matches the whole frame drawn again pixel for pixel.
    bool redrawable_in_parts = true;
    std::vector<DrawnTriangle> triangles;

    static DrawnFrame of(const ImDrawData& data);
};

// The pixels the renderer's scissor covers for `clip` (points) as its OpenGL 3 back end rounds it,
// clipped to the framebuffer; nothing when that is empty.
std::optional<PixelRect> scissor_of(const ImVec4& clip, const ImVec2& offset, const ImVec2& scale, int width,
                                    int height);

// The pixels in which `after` can differ from `before`: nothing when they draw the same, the whole
// framebuffer when their sizes differ or one cannot be redrawn in parts. Triangles the two frames
// share at their start and at their end are drawn the same where no other triangle reaches: only
// those in between, before and after, count.
std::optional<PixelRect> changed_area(const DrawnFrame& before, const DrawnFrame& after);

// Narrows every command of `data` to `area`, so that the back end draws into those pixels only,
// exactly the ones it would have drawn there in a whole frame. Needs a frame redrawable in parts.
void clip_to_area(ImDrawData& data, const PixelRect& area);

}  // namespace lumenta::window
