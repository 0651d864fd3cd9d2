/*
 * Decodes PNG bytes into tightly packed RGBA8 pixels with stb_image and uploads them as GL
 * textures owned by the move-only Texture, which deletes its GL name when it dies or is moved
 * into. load_logo chains the two for the embedded logo: it decodes, warns and gives up on failure,
 * then uploads into the current GL context.
 */
#include "lumenta/theme/texture.hpp"

#include <climits>
#include <utility>

#include <GL/gl.h>
#include <stb/stb_image.h>

#include "lumenta/theme/embedded.hpp"
#include "recorder_core/log.hpp"

namespace lumenta::theme {

recorder_core::Result<DecodedImage, std::string> decode_png(std::span<const unsigned char> bytes) {
    // stb_image takes the length as an int, so an empty buffer or one longer than INT_MAX is
    // refused before the cast.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        return recorder_core::Err(std::string("image vide ou trop grande"));
    }
    int width = 0;
    int height = 0;
    int channels = 0;
    // Asking for 4 channels makes stb convert every PNG to RGBA; `channels` still receives the
    // file's own count and is not used.
    stbi_uc* pixels =
        stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels, 4);
    if (pixels == nullptr) {
        const char* reason = stbi_failure_reason();
        return recorder_core::Err(std::string(reason != nullptr ? reason : "image illisible"));
    }
    DecodedImage image;
    image.width = width;
    image.height = height;
    // The pixels are copied out because the stb buffer is freed on the next line.
    image.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    stbi_image_free(pixels);
    return image;
}

std::optional<Texture> Texture::upload(const DecodedImage& image) {
    // Refuses an image whose buffer does not hold exactly width × height × 4 bytes, so
    // glTexImage2D never reads past it.
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
        return std::nullopt;
    }
    GLuint id = 0;
    glGenTextures(1, &id);
    if (id == 0) return std::nullopt;
    // The name is owned from here on, so when the upload fails below and nothing is returned, the
    // destructor still deletes it.
    Texture texture(id, image.width, image.height);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    if (glGetError() != GL_NO_ERROR) return std::nullopt;
    return texture;
}

// The source is left with id 0, so its destructor deletes nothing.
Texture::Texture(Texture&& other) noexcept
    : id_(std::exchange(other.id_, 0)), width_(other.width_), height_(other.height_) {}

// The texture held so far is deleted before the other's is taken; a self-move changes nothing.
Texture& Texture::operator=(Texture&& other) noexcept {
    if (this != &other) {
        reset();
        id_ = std::exchange(other.id_, 0);
        width_ = other.width_;
        height_ = other.height_;
    }
    return *this;
}

Texture::~Texture() { reset(); }

void Texture::reset() {
    if (id_ != 0) {
        const GLuint id = id_;
        glDeleteTextures(1, &id);
        id_ = 0;
    }
}

std::span<const unsigned char> logo_png() { return embedded::logo_png(); }
std::span<const unsigned char> window_icon_png() { return embedded::window_icon_png(); }

std::optional<Texture> load_logo() {
    auto decoded = decode_png(logo_png());
    if (!decoded) {
        recorder_core::log::warn("lumenta::theme", "logo illisible : " + decoded.error());
        return std::nullopt;
    }
    return Texture::upload(*decoded);
}

}  // namespace lumenta::theme
