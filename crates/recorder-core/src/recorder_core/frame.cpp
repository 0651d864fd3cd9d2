/*
 * Works out where a picture's planes sit in its buffer and how many bytes that buffer needs.
 */
#include "recorder_core/frame.hpp"

#include <algorithm>
#include <climits>

namespace recorder_core::frame {

I420Layout i420_layout(std::uint64_t stride, std::uint32_t height) {
    // With stride 640 and height 480: chroma rows of 320 bytes, U at 307200, V at 307200 + 320 ×
    // 240 = 384000.
    const std::uint64_t chroma_stride = stride / 2;
    const std::uint64_t u_offset = stride * height;
    return I420Layout{u_offset, u_offset + chroma_stride * (height / 2), chroma_stride};
}

std::optional<std::uint64_t> picture_bytes(PixelFormat format, std::uint32_t width, std::uint32_t height,
                                           std::uint64_t stride) {
    if (stride > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
    if (format == PixelFormat::I420) {
        if (width % 2 != 0 || height % 2 != 0 || stride % 2 != 0 || stride < width) return std::nullopt;
        // The stride fits an int: no overflow.
        const I420Layout layout = i420_layout(stride, height);
        // For the same picture, the total is 384000 + 76800 = 460800 bytes.
        return layout.v_offset + layout.chroma_stride * (height / 2);
    }
    const std::uint64_t row = 4 * std::uint64_t{width};
    if (stride < row) return std::nullopt;
    // Every row but the last takes a full stride, and the last only 4 × width. Width 100, stride
    // 416 and height 3 give 416 × 2 + 400 = 1232. Height 0 is counted like one row.
    const std::uint64_t rows = std::max<std::uint32_t>(height, 1) - 1;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(stride, rows, &bytes) || __builtin_add_overflow(bytes, row, &bytes)) return std::nullopt;
    return bytes;
}

}  // namespace recorder_core::frame
