#pragma once
// Pixel work on X images: 32-bit ZPixmap pixels (B,G,R,X on little-endian servers, X,R,G,B
// on big-endian ones) made opaque BGRA or converted to RGBA, and the cursor drawn on top.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace recorder_capture::x11 {

// X pixels to B,G,R,255 in place.
void make_opaque_bgra(std::uint8_t* pixels, std::size_t bytes_per_row, std::uint32_t width, std::uint32_t height,
                      bool msb_first);
// The same into `out` (rows of 4 x width bytes): the copy and the conversion in one pass.
void copy_opaque_bgra(const std::uint8_t* pixels, std::size_t bytes_per_row, std::uint32_t width,
                      std::uint32_t height, bool msb_first, std::uint8_t* out);

// X pixels to R,G,B,255 rows of 4 x width bytes.
void to_rgba(const std::uint8_t* pixels, std::size_t bytes_per_row, std::uint32_t width, std::uint32_t height,
             bool msb_first, std::uint8_t* out);

// A cursor as XFixes gives it: premultiplied ARGB words.
struct CursorImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t xhot = 0;
    std::int32_t yhot = 0;
    std::vector<std::uint32_t> argb;
};

// Draws the cursor with its top-left corner at (x, y) onto an opaque BGRA picture, clipped.
void draw_cursor(std::uint8_t* bgra, std::size_t bytes_per_row, std::uint32_t width, std::uint32_t height,
                 const CursorImage& cursor, std::int64_t x, std::int64_t y);

struct Rect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool intersects(const Rect& o) const {
        return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height;
    }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// The part of `r` inside `bounds`; none when they do not overlap.
std::optional<Rect> clip(const Rect& r, const Rect& bounds);

// The largest rectangle of the source's shape centred in the output (both sides at least 1).
Rect fit_rect(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t out_width,
              std::uint32_t out_height);

}  // namespace recorder_capture::x11
