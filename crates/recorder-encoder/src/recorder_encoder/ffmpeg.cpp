/*
 * Sets up FFmpeg's logging once per process and turns the return code of a failed FFmpeg call into
 * an EncoderError.
 */
#include "recorder_encoder/ffmpeg.hpp"

#include <fmt/format.h>

#include <mutex>

#include "recorder_core/log.hpp"
#include "recorder_encoder/ffmpeg_log.hpp"

namespace recorder_encoder::ffmpeg {

void initialise() {
    static std::once_flag once;
    // call_once runs the lambda on the first call only; a concurrent caller waits for it to
    // finish, and later calls skip it.
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_WARNING);
        ffmpeg_log::install_bridge();
    });
}

// Only the code is kept in the error; the call's name and FFmpeg's text for the code reach the
// debug log alone.
EncoderError failure(std::string_view call, int code) {
    recorder_core::log::debug("recorder_encoder", fmt::format("{} : {}", call, error::ffmpeg_error_text(code)),
                              {{"code", code}});
    return EncoderError::Ffmpeg{code};
}

}  // namespace recorder_encoder::ffmpeg
