#pragma once
// Pictures for the window: PNG decoding, GL textures ImGui draws, and the embedded logo and icon.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <imgui.h>

#include "recorder_core/result.hpp"

namespace lumenta::theme {

struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width × height × 4, rows top to bottom
};

recorder_core::Result<DecodedImage, std::string> decode_png(std::span<const unsigned char> bytes);

// An RGBA texture of the current GL context; deleted with its owner (the context must still be
// current then).
class Texture {
public:
    // Uploads the picture with linear filtering; nothing when GL refuses it.
    static std::optional<Texture> upload(const DecodedImage& image);

    Texture(Texture&& other) noexcept;
    Texture& operator=(Texture&& other) noexcept;
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
    ~Texture();

    unsigned id() const { return id_; }
    int width() const { return width_; }
    int height() const { return height_; }
    ImVec2 size() const { return ImVec2(static_cast<float>(width_), static_cast<float>(height_)); }
    ImTextureID imgui_id() const { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id_)); }

private:
    Texture(unsigned id, int width, int height) : id_(id), width_(width), height_(height) {}
    void reset();

    unsigned id_ = 0;
    int width_ = 0;
    int height_ = 0;
};

// The embedded pictures (PNG bytes).
std::span<const unsigned char> logo_png();
std::span<const unsigned char> window_icon_png();

// The logo as a texture of the current GL context; on a picture that cannot be decoded, a
// warning and nothing.
std::optional<Texture> load_logo();

}  // namespace lumenta::theme
