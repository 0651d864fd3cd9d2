/*
 * Renders a CaptureError as its French message. The kind selects the template, which is filled
 * with the error's text, the video source's debug form or the failure count, depending on what
 * that kind carries.
 */
#include "recorder_capture/error.hpp"

#include <fmt/format.h>

namespace recorder_capture::error {

std::string CaptureError::display() const {
    switch (kind) {
        case Kind::Screenshot: return fmt::format("capture d'écran : {}", text);
        case Kind::Stream: return fmt::format("capture en flux : {}", text);
        case Kind::SourceNotFound: return fmt::format("source vidéo introuvable : {}", source.debug());
        case Kind::AudioDeviceNotFound: return fmt::format("périphérique audio introuvable : {}", text);
        case Kind::Audio: return fmt::format("audio : {}", text);
        case Kind::Resampler: return fmt::format("resampler : {}", text);
        case Kind::ThreadDied: return "le thread de capture s'est arrêté de façon inattendue";
        case Kind::TooManyFailures:
            return fmt::format("trop d'échecs de capture consécutifs ({}), dernier : {}", count, text);
    }
    // Reached only when `kind` holds a value outside the enumerators; such an error displays as an
    // empty string.
    return {};
}

}  // namespace recorder_capture::error
