#pragma once
// The encoder's error, with the French text the user reads inside "encodeur : {}" or
// "enregistrement interrompu : {}".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "recorder_core/variant_of.hpp"

namespace recorder_encoder::error {

class EncoderError;

struct EncoderErrorCases {
    // "FFmpeg : {}" with FFmpeg's own text for the code.
    struct Ffmpeg {
        int code = 0;
        friend bool operator==(const Ffmpeg&, const Ffmpeg&) = default;
    };
    // "aucun encodeur vidéo disponible dans ce build (essayés : {})"
    struct NoVideoEncoder {
        std::string tried;
        friend bool operator==(const NoVideoEncoder&, const NoVideoEncoder&) = default;
    };
    // "encodeur AAC introuvable"
    struct AacNotFound {
        friend bool operator==(const AacNotFound&, const AacNotFound&) = default;
    };
    // "aucune frame vidéo reçue avant le délai de démarrage"
    struct NoFirstFrame {
        friend bool operator==(const NoFirstFrame&, const NoFirstFrame&) = default;
    };
    // "dimensions invalides : {}x{}"
    struct InvalidSize {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        friend bool operator==(const InvalidSize&, const InvalidSize&) = default;
    };
    // "{encoder}, {stage} : {source}" — a failure during one step of a recording.
    struct Stage {
        std::string_view encoder;  // static: a name from the candidate table
        std::string_view stage;    // static: one of the STAGE_* texts
        std::shared_ptr<const EncoderError> source;
        friend bool operator==(const Stage& a, const Stage& b);
    };
    // "thread encodeur : {}" — the system's text of the failure.
    struct Thread {
        std::string text;
        friend bool operator==(const Thread&, const Thread&) = default;
    };

    using Variant = std::variant<Ffmpeg, NoVideoEncoder, AacNotFound, NoFirstFrame, InvalidSize, Stage, Thread>;
};

class EncoderError : public recorder_core::VariantOf<EncoderErrorCases> {
public:
    using VariantOf::VariantOf;

    static EncoderError stage(std::string_view encoder, std::string_view stage, EncoderError source) {
        return Stage{encoder, stage, std::make_shared<const EncoderError>(std::move(source))};
    }

    std::string display() const;
};

inline bool operator==(const EncoderError::Stage& a, const EncoderError::Stage& b) {
    if (a.encoder != b.encoder || a.stage != b.stage) return false;
    if (!a.source || !b.source) return a.source == b.source;
    return *a.source == *b.source;
}

// The steps a recording can fail in, as the user reads them.
inline constexpr std::string_view STAGE_HEADER = "en-tête MP4";
inline constexpr std::string_view STAGE_FIRST_FRAME = "première image";
inline constexpr std::string_view STAGE_VIDEO = "encodage vidéo";
inline constexpr std::string_view STAGE_AUDIO = "encodage audio";
inline constexpr std::string_view STAGE_FINISH = "finalisation";

// FFmpeg's text for an error code, as av_strerror gives it.
std::string ffmpeg_error_text(int code);

}  // namespace recorder_encoder::error

namespace recorder_encoder {
using error::EncoderError;
}
