#pragma once
// Scaling of the stream's BGRA pictures to the output size: the source fitted into the output
// with its shape kept (black bars around it), by libyuv's box filter where the ratio allows it
// (bilinear otherwise). Any rectangle of the output can be scaled on its own and comes out the
// same as in a whole-picture scale, so that a picture only partly changed is scaled only there.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "recorder_capture/x11/pixels.hpp"

namespace recorder_capture::x11 {

struct ScaleGeometry {
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    std::uint32_t out_width = 0;
    std::uint32_t out_height = 0;
    Rect fit;  // where the scaled source lies in the output

    // The source fitted into an output of this size (see fit_rect).
    static ScaleGeometry fitted(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t out_width,
                                std::uint32_t out_height);
    Rect source_bounds() const { return Rect{0, 0, source_width, source_height}; }
    Rect out_bounds() const { return Rect{0, 0, out_width, out_height}; }
};

// The output pixels (inside the fit) that a change of the source's rectangle `changed` can
// alter, with the filter's reach; none when it touches nothing.
std::optional<Rect> scaled_rect(const ScaleGeometry& g, const Rect& changed);

// Scales the source (rows of `source_row` bytes) into the part `part` of the output (rows of
// `out_row` bytes); the part is clipped to the fit.
void scale_part(const ScaleGeometry& g, const std::uint8_t* source, std::size_t source_row, std::uint8_t* out,
                std::size_t out_row, const Rect& part);

// Opaque black over the output outside the fit.
void fill_bars(const ScaleGeometry& g, std::uint8_t* out, std::size_t out_row);

}  // namespace recorder_capture::x11
