#include "recorder_core/frame.hpp"

#include <algorithm>
#include <climits>

namespace recorder_core::frame {

std::optional<std::uint64_t> picture_bytes(PixelFormat format, std::uint32_t width, std::uint32_t height,
                                           std::uint64_t stride) {
    if (stride > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
    std::uint64_t bytes = 0;
    if (format == PixelFormat::I420) {
        if (width % 2 != 0 || height % 2 != 0 || stride % 2 != 0 || stride < width) return std::nullopt;
        // Y, then U and V of a quarter each. The stride fits an int: no overflow below.
        bytes = stride * height + stride * (height / 2);
        return bytes;
    }
    const std::uint64_t row = 4 * std::uint64_t{width};
    if (stride < row) return std::nullopt;
    const std::uint64_t rows = std::max<std::uint32_t>(height, 1) - 1;
    if (__builtin_mul_overflow(stride, rows, &bytes) || __builtin_add_overflow(bytes, row, &bytes)) return std::nullopt;
    return bytes;
}

}  // namespace recorder_core::frame
