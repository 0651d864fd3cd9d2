#pragma once
// The capture error with its French texts, shown to the user inside "capture : {}".

#include <cstdint>
#include <string>

#include "recorder_core/source.hpp"

namespace recorder_capture::error {

struct CaptureError {
    enum class Kind {
        Screenshot,           // text: the screenshot grabber's error
        Stream,               // text
        SourceNotFound,       // source
        AudioDeviceNotFound,  // text: the device id
        Audio,                // text: the audio device layer's error
        Resampler,            // text
        ThreadDied,
        TooManyFailures,      // count, text: the last error
    };

    Kind kind;
    std::string text;
    recorder_core::VideoSource source{};
    std::uint32_t count = 0;

    static CaptureError screenshot(std::string t) { return {Kind::Screenshot, std::move(t)}; }
    static CaptureError stream(std::string t) { return {Kind::Stream, std::move(t)}; }
    static CaptureError source_not_found(recorder_core::VideoSource s) { return {Kind::SourceNotFound, {}, s}; }
    static CaptureError audio_device_not_found(std::string id) { return {Kind::AudioDeviceNotFound, std::move(id)}; }
    static CaptureError audio(std::string t) { return {Kind::Audio, std::move(t)}; }
    static CaptureError resampler(std::string t) { return {Kind::Resampler, std::move(t)}; }
    static CaptureError thread_died() { return {Kind::ThreadDied, {}}; }
    static CaptureError too_many_failures(std::uint32_t n, std::string last) {
        return {Kind::TooManyFailures, std::move(last), {}, n};
    }

    std::string display() const;
    friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

}  // namespace recorder_capture::error

namespace recorder_capture {
using error::CaptureError;
}
