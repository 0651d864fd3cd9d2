#pragma once
// The live preview's GL texture and the picture size and format it was made for.

#include <cstdint>
#include <optional>
#include <utility>

#include "recorder_core/frame.hpp"

namespace lumenta::preview {

// A GL texture name of the window's context, deleted with its owner (the context must still be
// current then, as it is while `RecorderApp` lives). Name 0 owns nothing.
class GlTexture {
public:
    GlTexture() = default;
    explicit GlTexture(unsigned name) : name_(name) {}
    GlTexture(GlTexture&& other) noexcept : name_(std::exchange(other.name_, 0)) {}
    GlTexture& operator=(GlTexture&& other) noexcept {
        if (this != &other) {
            reset();
            name_ = std::exchange(other.name_, 0);
        }
        return *this;
    }
    GlTexture(const GlTexture&) = delete;
    GlTexture& operator=(const GlTexture&) = delete;
    ~GlTexture() { reset(); }

    unsigned name() const { return name_; }

private:
    void reset();
    unsigned name_ = 0;
};

// Size and pixel format of the pictures a texture holds.
struct TextureShape {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    recorder_core::PixelFormat format = recorder_core::PixelFormat::Rgba;
    friend bool operator==(const TextureShape&, const TextureShape&) = default;
};

struct PreviewTexture {
    GlTexture texture;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    recorder_core::PixelFormat format = recorder_core::PixelFormat::Rgba;
    std::uint64_t picture = 0;  // the capture's number of the last picture taken; 0 when unknown
    // That picture, held for comparing the next one with, and the rows [stale_top, stale_bottom)
    // where the texture still shows an older one (changes left out, see `draw_preview`).
    std::optional<recorder_core::VideoFrame> taken;
    std::uint32_t stale_top = 0;
    std::uint32_t stale_bottom = 0;

    TextureShape shape() const { return {width, height, format}; }
};

}  // namespace lumenta::preview
