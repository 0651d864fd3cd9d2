#pragma once
// One captured picture. Copies share the pixel buffer; nobody can change it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace recorder_core::frame {

enum class PixelFormat : std::uint8_t {
    Rgba = 0,  // bytes R, G, B, A (the fallback grabber)
    Bgra = 1,  // bytes B, G, R, A (the change-driven stream)
};

using PixelBuffer = std::shared_ptr<const std::vector<std::uint8_t>>;

struct VideoFrame {
    std::chrono::nanoseconds timestamp{0};  // since the capture's start instant
    PixelBuffer data;
    std::uint64_t stride = 0;  // bytes per row, at least 4 x width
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
using frame::PixelFormat;
using frame::VideoFrame;
}  // namespace recorder_core
