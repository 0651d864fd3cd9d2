// The preview's texture on the window's GL context: one texture re-specified when the picture's
// size or format changes, filled straight from the captured buffer (GL reads the rows through
// GL_UNPACK_ROW_LENGTH, so no copy is made on our side).
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <chrono>
#include <cstdint>

#include "lumenta/preview/preview_view.hpp"
#include "recorder_core/log.hpp"

namespace lumenta::preview {

namespace {
constexpr std::string_view TARGET = "lumenta::preview";

GLenum gl_format(recorder_core::PixelFormat format) {
    return format == recorder_core::PixelFormat::Bgra ? GL_BGRA : GL_RGBA;
}
}  // namespace

void GlTexture::reset() {
    if (name_ != 0) {
        const GLuint name = name_;
        glDeleteTextures(1, &name);
        name_ = 0;
    }
}

bool GlPreviewGpu::allocate(std::optional<PreviewTexture>& texture, const TextureShape& shape) {
    GLuint name = texture ? texture->texture.name() : 0;
    if (name == 0) {
        glGenTextures(1, &name);
        if (name == 0) return false;
        texture.emplace();
        texture->texture = GlTexture(name);
    }
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    // Captured pixels carry no meaningful alpha (X11 leaves it 0): the picture is always opaque.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_A, GL_ONE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(shape.width), static_cast<GLsizei>(shape.height), 0,
                 gl_format(shape.format), GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (glGetError() != GL_NO_ERROR) {
        texture.reset();
        return false;
    }
    texture->width = shape.width;
    texture->height = shape.height;
    texture->format = shape.format;
    return true;
}

void GlPreviewGpu::upload(PreviewTexture& texture, const recorder_core::VideoFrame& frame, std::uint32_t top,
                          std::uint32_t bottom) {
    const auto started = std::chrono::steady_clock::now();
    const auto* pixels = frame.data->data() + static_cast<std::size_t>(top) * frame.stride;
    const auto width = static_cast<GLsizei>(frame.width);
    const auto first = static_cast<GLint>(top);
    const auto height = static_cast<GLsizei>(bottom - top);
    const GLenum format = gl_format(frame.format);
    glBindTexture(GL_TEXTURE_2D, texture.texture.name());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (frame.stride % 4 == 0) {
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(frame.stride / 4));
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, first, width, height, format, GL_UNSIGNED_BYTE, pixels);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    } else {
        // Rows that do not start on a pixel boundary: one row at a time.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        for (GLsizei y = 0; y < height; ++y) {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, first + y, width, 1, format, GL_UNSIGNED_BYTE,
                            pixels + static_cast<std::size_t>(y) * frame.stride);
        }
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    if (recorder_core::log::enabled(recorder_core::log::Level::Trace, TARGET)) {
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
        recorder_core::log::trace(TARGET, "image de preview envoyée", {{"micros", static_cast<std::int64_t>(micros)}});
    }
}

}  // namespace lumenta::preview
