/*
 * Converts a rectangle of a BGRA picture into the same place of a packed I420 picture through
 * libyuv, and puts the cursor into the blocks it covers without touching the BGRA source.
 * even_area snaps rectangles to the 2x2 chroma grid first. convert_area_to_i420 converts the area,
 * then converts again the part where the area meets the cursor's even rectangle, this time from a
 * scratch copy with the cursor blended in.
 */
#include "recorder_capture/x11/planar.hpp"

#include <libyuv/convert.h>

#include <algorithm>
#include <cstring>

#include "recorder_core/frame.hpp"

namespace recorder_capture::x11 {

namespace {

// BT.601 limited range, as the encoder converts (libyuv's "ARGB" is B,G,R,A in memory; the
// fourth byte is ignored).
void convert(const std::uint8_t* bgra, std::size_t bgra_row, std::uint8_t* i420, std::uint32_t width,
             std::uint32_t height, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
    // Plane offsets and chroma stride come from the whole picture's layout, so a partial area
    // lands exactly where a whole conversion would put it.
    const recorder_core::I420Layout layout = recorder_core::i420_layout(width, height);
    const std::size_t chroma_row = layout.chroma_stride;
    // Chroma is half size in both directions and relies on even corners: an area at (64, 10)
    // starts at chroma row 5, column 32.
    const std::size_t chroma_at = static_cast<std::size_t>(y / 2) * chroma_row + static_cast<std::size_t>(x / 2);
    std::uint8_t* y_plane = i420 + static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x);
    std::uint8_t* u_plane = i420 + layout.u_offset + chroma_at;
    std::uint8_t* v_plane = i420 + layout.v_offset + chroma_at;
    // Width and height are the area's, while the destination strides are the whole picture's.
    libyuv::ARGBToI420(bgra, static_cast<int>(bgra_row), y_plane, static_cast<int>(width), u_plane,
                       static_cast<int>(chroma_row), v_plane, static_cast<int>(chroma_row), static_cast<int>(w),
                       static_cast<int>(h));
}

}  // namespace

Rect even_area(const Rect& r, std::uint32_t width, std::uint32_t height) {
    // Example: r={3,5,4,2} in a 100x100 picture gives x0=2, y0=4, x1=8, y1=8, so {2,4,6,4}; a
    // rectangle wholly past the edge ends with zero width or height.
    const std::int64_t x0 = std::max<std::int64_t>(r.x, 0) & ~std::int64_t{1};
    const std::int64_t y0 = std::max<std::int64_t>(r.y, 0) & ~std::int64_t{1};
    const std::int64_t x1 = std::min<std::int64_t>((r.x + r.width + 1) & ~std::int64_t{1}, width);
    const std::int64_t y1 = std::min<std::int64_t>((r.y + r.height + 1) & ~std::int64_t{1}, height);
    return Rect{x0, y0, std::max<std::int64_t>(x1 - x0, 0), std::max<std::int64_t>(y1 - y0, 0)};
}

void convert_area_to_i420(const std::uint8_t* bgra, std::size_t bgra_row, std::uint8_t* i420, std::uint32_t width,
                          std::uint32_t height, const Rect& area, const CursorImage* cursor, std::int64_t cursor_x,
                          std::int64_t cursor_y, std::vector<std::uint8_t>& scratch) {
    // An empty area writes nothing.
    if (area.width <= 0 || area.height <= 0) return;
    auto at = [&](std::int64_t x, std::int64_t y) {
        return bgra + static_cast<std::size_t>(y) * bgra_row + static_cast<std::size_t>(x) * 4;
    };
    convert(at(area.x, area.y), bgra_row, i420, width, height, area.x, area.y, area.width, area.height);
    // Without a cursor image, the plain conversion is the whole result.
    if (cursor == nullptr || cursor->width == 0 || cursor->height == 0) return;
    // The cursor's blocks again, from a copy with the cursor drawn on it.
    const Rect drawn = even_area(Rect{cursor_x, cursor_y, cursor->width, cursor->height}, width, height);
    // Chroma blocks the cursor covers only partly are included whole, so their averages match a
    // conversion of the whole picture with the cursor drawn.
    if (!drawn.intersects(area)) return;
    const std::int64_t x0 = std::max(drawn.x, area.x), y0 = std::max(drawn.y, area.y);
    const std::int64_t x1 = std::min(drawn.x + drawn.width, area.x + area.width);
    const std::int64_t y1 = std::min(drawn.y + drawn.height, area.y + area.height);
    // Both rectangles have even corners, so w and h are even as well.
    const auto w = static_cast<std::size_t>(x1 - x0), h = static_cast<std::size_t>(y1 - y0);
    // scratch is resized to fit and keeps its capacity between calls.
    scratch.resize(w * h * 4);
    for (std::size_t row = 0; row < h; ++row) {
        std::memcpy(scratch.data() + row * w * 4, at(x0, y0 + static_cast<std::int64_t>(row)), w * 4);
    }
    // The cursor's position is made relative to the copy's corner, and draw_cursor clips whatever
    // falls outside the copy.
    draw_cursor(scratch.data(), w * 4, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), *cursor,
                cursor_x - x0, cursor_y - y0);
    // This overwrites the blocks written by the first pass.
    convert(scratch.data(), w * 4, i420, width, height, x0, y0, static_cast<std::int64_t>(w),
            static_cast<std::int64_t>(h));
}

}  // namespace recorder_capture::x11
