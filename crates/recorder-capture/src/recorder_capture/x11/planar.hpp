#pragma once
// Pictures stored in 4:2:0 (`PixelFormat::I420`), converted from the stream's mirror of the
// screen in one pass, with the cursor drawn in, for when only the encoder takes them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "recorder_capture/x11/pixels.hpp"

namespace recorder_capture::x11 {

// The rectangle widened to even corners (chroma comes in 2x2 blocks), clipped to width x height
// (both even).
Rect even_area(const Rect& r, std::uint32_t width, std::uint32_t height);

// Converts `area` (even corners, inside the picture) of the BGRA picture `bgra` into the same
// place of the 4:2:0 picture `i420` of width x height (Y rows of `width` bytes, then U and V),
// with the cursor drawn at (cursor_x, cursor_y) where it reaches into the area, exactly as
// converting the whole picture with the cursor drawn on it would give. `scratch` holds the
// cursor's area between calls.
void convert_area_to_i420(const std::uint8_t* bgra, std::size_t bgra_row, std::uint8_t* i420, std::uint32_t width,
                          std::uint32_t height, const Rect& area, const CursorImage* cursor, std::int64_t cursor_x,
                          std::int64_t cursor_y, std::vector<std::uint8_t>& scratch);

}  // namespace recorder_capture::x11
