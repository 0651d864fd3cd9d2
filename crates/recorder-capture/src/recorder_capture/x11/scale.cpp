#include "recorder_capture/x11/scale.hpp"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>

namespace recorder_capture::x11 {

namespace {

// Output span [begin, end) along one axis for a source span, widened by the filter's reach:
// an output pixel reads the two source pixels around its centre (a box of two when halving),
// so one output pixel and one source pixel more on each side cover it, scaled up or down.
std::pair<std::int64_t, std::int64_t> scaled_span(std::int64_t begin, std::int64_t end, std::int64_t source,
                                                  std::int64_t out) {
    const double s = static_cast<double>(out) / static_cast<double>(source);
    const auto reach = static_cast<std::int64_t>(std::ceil(s)) + 1;
    return {static_cast<std::int64_t>(std::floor(static_cast<double>(begin) * s)) - reach,
            static_cast<std::int64_t>(std::ceil(static_cast<double>(end) * s)) + reach};
}

}  // namespace

ScaleGeometry ScaleGeometry::fitted(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t out_width,
                                    std::uint32_t out_height) {
    return ScaleGeometry{source_width, source_height, out_width, out_height,
                         fit_rect(source_width, source_height, out_width, out_height)};
}

std::optional<Rect> scaled_rect(const ScaleGeometry& g, const Rect& changed) {
    const auto inside = clip(changed, g.source_bounds());
    if (!inside) return std::nullopt;
    const auto [x0, x1] = scaled_span(inside->x, inside->x + inside->width, g.source_width, g.fit.width);
    const auto [y0, y1] = scaled_span(inside->y, inside->y + inside->height, g.source_height, g.fit.height);
    return clip(Rect{g.fit.x + x0, g.fit.y + y0, x1 - x0, y1 - y0}, g.fit);
}

void scale_part(const ScaleGeometry& g, const std::uint8_t* source, std::size_t source_row, std::uint8_t* out,
                std::size_t out_row, const Rect& part) {
    const auto clipped = clip(part, g.fit);
    if (!clipped) return;
    std::uint8_t* fit_origin = out + static_cast<std::size_t>(g.fit.y) * out_row + static_cast<std::size_t>(g.fit.x) * 4;
    // The clip keeps libyuv's sampling positions of the whole picture: the part comes out as
    // the same pixels a whole scale gives there.
    libyuv::ARGBScaleClip(source, static_cast<int>(source_row), static_cast<int>(g.source_width),
                          static_cast<int>(g.source_height), fit_origin, static_cast<int>(out_row),
                          static_cast<int>(g.fit.width), static_cast<int>(g.fit.height),
                          static_cast<int>(clipped->x - g.fit.x), static_cast<int>(clipped->y - g.fit.y),
                          static_cast<int>(clipped->width), static_cast<int>(clipped->height), libyuv::kFilterBox);
}

void fill_bars(const ScaleGeometry& g, std::uint8_t* out, std::size_t out_row) {
    auto black = [&](std::int64_t y, std::int64_t x0, std::int64_t x1) {
        std::uint8_t* p = out + static_cast<std::size_t>(y) * out_row + static_cast<std::size_t>(x0) * 4;
        for (std::int64_t x = x0; x < x1; ++x, p += 4) {
            p[0] = p[1] = p[2] = 0;
            p[3] = 0xFF;
        }
    };
    for (std::int64_t y = 0; y < g.out_height; ++y) {
        if (y < g.fit.y || y >= g.fit.y + g.fit.height) {
            black(y, 0, g.out_width);
        } else {
            black(y, 0, g.fit.x);
            black(y, g.fit.x + g.fit.width, g.out_width);
        }
    }
}

}  // namespace recorder_capture::x11
