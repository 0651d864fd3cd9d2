/*
 * Turns ImGui's draw data into a flat list of triangles in framebuffer pixels, finds the rectangle
 * in which two such lists can differ, and narrows a frame's clip rectangles to that rectangle.
 * DrawnFrame::of walks every command list in drawing order, maps each command's clip rectangle
 * through scissor_of, and stores each indexed triangle with its texture and scissor. changed_area
 * skips the triangles both frames share at their start and at their end, then unites the reach of
 * the rest from both frames. clip_to_area rewrites each command's ClipRect with the same
 * scissor_of arithmetic, so the back end draws inside that area only.
 */
#include "lumenta/window/changed_area.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace lumenta::window {

namespace {

// Position, texture coordinate and colour are compared exactly, with no tolerance: a vertex moved
// by any fraction counts as a change.
bool same_vertex(const ImDrawVert& a, const ImDrawVert& b) {
    return a.pos.x == b.pos.x && a.pos.y == b.pos.y && a.uv.x == b.uv.x && a.uv.y == b.uv.y && a.col == b.col;
}

// Rectangles are half-open, so right and bottom are one past the last pixel. Touching rectangles
// give nothing: {0,0,10,10} and {10,0,5,5} give left 10 and right 10, which is empty.
std::optional<PixelRect> intersect(const PixelRect& a, const PixelRect& b) {
    const int left = std::max(a.x, b.x);
    const int top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width);
    const int bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top) return std::nullopt;
    return PixelRect{left, top, right - left, bottom - top};
}

// The smallest rectangle holding both; it may cover pixels that neither one does, which only
// widens what is drawn again.
PixelRect unite(const PixelRect& a, const PixelRect& b) {
    const int left = std::min(a.x, b.x);
    const int top = std::min(a.y, b.y);
    const int right = std::max(a.x + a.width, b.x + b.width);
    const int bottom = std::max(a.y + a.height, b.y + b.height);
    return PixelRect{left, top, right - left, bottom - top};
}

// The pixels a triangle can colour: its bounds, widened by a pixel for the rasteriser's rounding,
// within its scissor.
std::optional<PixelRect> reach(const DrawnTriangle& t) {
    float min_x = t.vertices[0].pos.x;
    float max_x = min_x;
    float min_y = t.vertices[0].pos.y;
    float max_y = min_y;
    for (const ImDrawVert& v : t.vertices) {
        min_x = std::min(min_x, v.pos.x);
        max_x = std::max(max_x, v.pos.x);
        min_y = std::min(min_y, v.pos.y);
        max_y = std::max(max_y, v.pos.y);
    }
    // Far outside any framebuffer: clamp before converting, the scissor cuts it anyway.
    auto pixel = [](float v) { return static_cast<int>(std::clamp(v, -1.0e6f, 1.0e6f)); };
    // Floor and ceil, then one more pixel on each side: a triangle spanning x 3.2 to 7.6 gets left
    // 2 and right 9, so pixels 2 to 8.
    const int left = pixel(std::floor(min_x)) - 1;
    const int top = pixel(std::floor(min_y)) - 1;
    const int right = pixel(std::ceil(max_x)) + 1;
    const int bottom = pixel(std::ceil(max_y)) + 1;
    // Nothing when the triangle lies wholly outside its scissor, so it adds no pixels to the area.
    return intersect(PixelRect{left, top, right - left, bottom - top}, t.scissor);
}

// The first reach found starts the area; each later one widens it.
void add_reach(std::optional<PixelRect>& area, const DrawnTriangle& t) {
    const auto r = reach(t);
    if (!r) return;
    area = area ? unite(*area, *r) : *r;
}

}  // namespace

// Texture and scissor count as well as the vertices: the same vertices drawn with another texture
// or clip give other pixels.
bool DrawnTriangle::operator==(const DrawnTriangle& other) const {
    return texture == other.texture && scissor == other.scissor && same_vertex(vertices[0], other.vertices[0]) &&
           same_vertex(vertices[1], other.vertices[1]) && same_vertex(vertices[2], other.vertices[2]);
}

std::optional<PixelRect> scissor_of(const ImVec4& clip, const ImVec2& offset, const ImVec2& scale, int width,
                                    int height) {
    // The back end's own arithmetic, casts included, so that the pixels are the ones it draws.
    const ImVec2 min((clip.x - offset.x) * scale.x, (clip.y - offset.y) * scale.y);
    const ImVec2 max((clip.z - offset.x) * scale.x, (clip.w - offset.y) * scale.y);
    // An empty or inverted clip rectangle gives nothing, the same commands that DrawnFrame::of
    // drops.
    if (max.x <= min.x || max.y <= min.y) return std::nullopt;
    // These casts truncate: at scale 2 and offset 0, a clip x of 10.3 becomes 20.6 and then pixel
    // 20.
    const int gl_x = static_cast<int>(min.x);
    const int gl_y = static_cast<int>(static_cast<float>(height) - max.y);
    const int gl_width = static_cast<int>(max.x - min.x);
    const int gl_height = static_cast<int>(max.y - min.y);
    // OpenGL counts rows from the bottom.
    const PixelRect rect{gl_x, height - gl_y - gl_height, gl_width, gl_height};
    return intersect(rect, PixelRect{0, 0, width, height});
}

DrawnFrame DrawnFrame::of(const ImDrawData& data) {
    const ImVec2 offset = data.DisplayPos;
    const ImVec2 scale = data.FramebufferScale;
    // The framebuffer as the back end sizes it.
    const int width = static_cast<int>(data.DisplaySize.x * scale.x);
    const int height = static_cast<int>(data.DisplaySize.y * scale.y);
    DrawnFrame frame;
    frame.width = width;
    frame.height = height;
    // Only at scale one, with a whole-number display offset, do clip rectangles land on whole
    // pixels, which clip_to_area needs to give back an area exactly.
    frame.redrawable_in_parts = scale.x == 1.0f && scale.y == 1.0f && offset.x == std::floor(offset.x) &&
                                offset.y == std::floor(offset.y);
    // Three indices make one triangle; max with 0 keeps a negative count from becoming a huge
    // size.
    frame.triangles.reserve(static_cast<std::size_t>(std::max(0, data.TotalIdxCount / 3)));
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList* list = data.CmdLists[i];
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.UserCallback) {
                // Drawn by code the frame cannot see into.
                frame.redrawable_in_parts = false;
                continue;
            }
            const auto scissor = scissor_of(cmd.ClipRect, offset, scale, width, height);
            if (!scissor) continue;  // the back end skips it
            // The test e + 2 < ElemCount drops one or two trailing indices that make no whole
            // triangle.
            for (unsigned e = 0; e + 2 < cmd.ElemCount; e += 3) {
                DrawnTriangle t;
                t.texture = cmd.GetTexID();
                t.scissor = *scissor;
                for (unsigned k = 0; k < 3; ++k) {
                    // Index values are relative to the command's VtxOffset.
                    const unsigned index = cmd.VtxOffset + list->IdxBuffer[static_cast<int>(cmd.IdxOffset + e + k)];
                    ImDrawVert v = list->VtxBuffer[static_cast<int>(index)];
                    // Positions are moved into framebuffer pixels, so that a triangle's reach and
                    // its scissor are in the same space.
                    v.pos = ImVec2((v.pos.x - offset.x) * scale.x, (v.pos.y - offset.y) * scale.y);
                    t.vertices[k] = v;
                }
                frame.triangles.push_back(t);
            }
        }
    }
    return frame;
}

std::optional<PixelRect> changed_area(const DrawnFrame& before, const DrawnFrame& after) {
    const PixelRect whole{0, 0, after.width, after.height};
    // When the sizes differ or either frame holds a callback or a fractional scale, no partial
    // area is used: only identical triangle lists avoid drawing everything again.
    if (before.width != after.width || before.height != after.height || !before.redrawable_in_parts ||
        !after.redrawable_in_parts) {
        if (before.width == after.width && before.height == after.height && before.triangles == after.triangles) {
            return std::nullopt;
        }
        // A framebuffer of zero size gives nothing to draw.
        return whole.width > 0 && whole.height > 0 ? std::optional(whole) : std::nullopt;
    }
    const auto& a = before.triangles;
    const auto& b = after.triangles;
    std::size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    std::size_t suffix = 0;
    // The suffix stops short of the prefix in both lists, so no triangle counts twice. For
    // example, with 10 triangles before, 11 after, a prefix of 4 and a suffix of 6, the earlier
    // frame adds none and the later one adds only its triangle 4.
    while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
           a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
        ++suffix;
    }
    std::optional<PixelRect> area;
    // The middle triangles of both frames count: pixels the old ones covered must be painted over,
    // and those of the new ones drawn.
    for (std::size_t i = prefix; i < a.size() - suffix; ++i) add_reach(area, a[i]);
    for (std::size_t i = prefix; i < b.size() - suffix; ++i) add_reach(area, b[i]);
    // Equal lists leave no middle and give nothing; so do middles whose triangles all fall outside
    // their scissors.
    return area;
}

void clip_to_area(ImDrawData& data, const PixelRect& area) {
    // Sized and scaled as in DrawnFrame::of, so the scissors narrowed here are the ones that were
    // compared.
    const int width = static_cast<int>(data.DisplaySize.x * data.FramebufferScale.x);
    const int height = static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y);
    const ImVec2 offset = data.DisplayPos;
    for (int i = 0; i < data.CmdListsCount; ++i) {
        for (ImDrawCmd& cmd : data.CmdLists[i]->CmdBuffer) {
            // Callback commands are left untouched.
            if (cmd.UserCallback) continue;
            const auto scissor = scissor_of(cmd.ClipRect, offset, data.FramebufferScale, width, height);
            const auto narrowed = scissor ? intersect(*scissor, area) : std::nullopt;
            if (!narrowed) {
                // A clip rectangle of zero size, which scissor_of's max-against-min check turns
                // into nothing.
                cmd.ClipRect = ImVec4(offset.x, offset.y, offset.x, offset.y);  // skipped by the back end
                continue;
            }
            // Whole pixels at a scale of one: the back end's rounding gives back these pixels exactly.
            cmd.ClipRect = ImVec4(offset.x + static_cast<float>(narrowed->x), offset.y + static_cast<float>(narrowed->y),
                                  offset.x + static_cast<float>(narrowed->x + narrowed->width),
                                  offset.y + static_cast<float>(narrowed->y + narrowed->height));
        }
    }
}

}  // namespace lumenta::window
