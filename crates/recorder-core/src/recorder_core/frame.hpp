#pragma once
// One captured picture. Copies share the pixel buffer; nobody can change it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace recorder_core::frame {

enum class PixelFormat : std::uint8_t {
    Rgba = 0,  // bytes R, G, B, A (the fallback grabber)
    Bgra = 1,  // bytes B, G, R, A (the change-driven stream)
    // 4:2:0 planes, BT.601 limited range, one after the other: `height` rows of Y of `stride`
    // bytes, then `height / 2` rows of U and as many of V of `stride / 2` bytes; width, height
    // and stride even. The change-driven stream's pictures when only the encoder takes them.
    I420 = 2,
};

// Where the U and V planes of a 4:2:0 picture with rows of Y of `stride` bytes, `height` of them,
// start, and their rows' length.
struct I420Layout {
    std::uint64_t u_offset = 0;
    std::uint64_t v_offset = 0;
    std::uint64_t chroma_stride = 0;
};
I420Layout i420_layout(std::uint64_t stride, std::uint32_t height);

// The bytes a buffer needs for a picture of this format, size and stride (a packed picture's
// last row may stop at its width); none for a shape the format cannot have or a stride that
// does not fit an int (what the converters take).
std::optional<std::uint64_t> picture_bytes(PixelFormat format, std::uint32_t width, std::uint32_t height,
                                           std::uint64_t stride);

using PixelBuffer = std::shared_ptr<const std::vector<std::uint8_t>>;

struct VideoFrame {
    std::chrono::nanoseconds timestamp{0};  // since the capture's start instant
    PixelBuffer data;
    std::uint64_t stride = 0;  // bytes per row, at least 4 x width (of Y, at least width, in I420)
    std::uint64_t index = 0;   // pacing tick: the encoder's presentation time in 1/fps units
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelFormat format = PixelFormat::Rgba;
    // The capture's picture number, one more for each new picture of a stream; 0 when unknown.
    std::uint64_t picture = 0;
    // Rows [changed_top, changed_bottom) hold all that differs from picture number `picture - 1`.
    std::uint32_t changed_top = 0;
    std::uint32_t changed_bottom = UINT32_MAX;
};

}  // namespace recorder_core::frame

namespace recorder_core {
using frame::PixelBuffer;
using frame::i420_layout;
using frame::I420Layout;
using frame::picture_bytes;
using frame::PixelFormat;
using frame::VideoFrame;
}  // namespace recorder_core
