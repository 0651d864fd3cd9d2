#include "recorder_encoder/error.hpp"

#include <fmt/format.h>

extern "C" {
#include <libavutil/error.h>
}

namespace recorder_encoder::error {

std::string ffmpeg_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

std::string EncoderError::display() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Ffmpeg>) {
                return fmt::format("FFmpeg : {}", ffmpeg_error_text(e.code));
            } else if constexpr (std::is_same_v<E, NoVideoEncoder>) {
                return fmt::format("aucun encodeur vidéo disponible dans ce build (essayés : {})", e.tried);
            } else if constexpr (std::is_same_v<E, AacNotFound>) {
                return "encodeur AAC introuvable";
            } else if constexpr (std::is_same_v<E, NoFirstFrame>) {
                return "aucune frame vidéo reçue avant le délai de démarrage";
            } else if constexpr (std::is_same_v<E, InvalidSize>) {
                return fmt::format("dimensions invalides : {}x{}", e.width, e.height);
            } else if constexpr (std::is_same_v<E, Stage>) {
                return fmt::format("{}, {} : {}", e.encoder, e.stage, e.source ? e.source->display() : std::string());
            } else {
                return fmt::format("thread encodeur : {}", e.text);
            }
        },
        value);
}

}  // namespace recorder_encoder::error
