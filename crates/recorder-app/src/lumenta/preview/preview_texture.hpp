#pragma once
// The live preview's GPU texture and the picture size and format it was made for.

#include <cstdint>

#include "lumenta/theme/texture.hpp"
#include "recorder_core/frame.hpp"

namespace lumenta::preview {

struct PreviewTexture {
    theme::Texture texture;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    recorder_core::PixelFormat format = recorder_core::PixelFormat::Rgba;
};

}  // namespace lumenta::preview
