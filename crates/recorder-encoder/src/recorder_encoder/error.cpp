/*
 * Turns an EncoderError into the French text the user reads, one format per case, with FFmpeg
 * codes shown as FFmpeg's own text.
 */
#include "recorder_encoder/error.hpp"

#include <fmt/format.h>

extern "C" {
#include <libavutil/error.h>
}

namespace recorder_encoder::error {

std::string ffmpeg_error_text(int code) {
    // The buffer is zeroed so that it holds a terminated string before av_strerror fills it.
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

std::string EncoderError::display() const {
    using recorder_core::Overloaded;
    return visit(Overloaded{
        [](const Ffmpeg& e) { return fmt::format("FFmpeg : {}", ffmpeg_error_text(e.code)); },
        [](const NoVideoEncoder& e) {
            return fmt::format("aucun encodeur vidéo disponible dans ce build (essayés : {})", e.tried);
        },
        [](const AacNotFound&) { return std::string("encodeur AAC introuvable"); },
        [](const NoFirstFrame&) { return std::string("aucune frame vidéo reçue avant le délai de démarrage"); },
        [](const InvalidSize& e) { return fmt::format("dimensions invalides : {}x{}", e.width, e.height); },
        [](const Stage& e) {
            // The source is displayed recursively, so nested stages chain their texts; with no
            // source, the text ends after the colon.
            return fmt::format("{}, {} : {}", e.encoder, e.stage, e.source ? e.source->display() : std::string());
        },
        [](const Thread& e) { return fmt::format("thread encodeur : {}", e.text); },
    });
}

}  // namespace recorder_encoder::error
