#pragma once
// Forwards FFmpeg's own log records into the logging pipeline (target "ffmpeg").

#include <string_view>

#include "recorder_core/log.hpp"

namespace recorder_encoder::ffmpeg_log {

inline constexpr std::string_view TARGET = "ffmpeg";

// Replaces FFmpeg's default printer. Safe to call more than once.
void install_bridge();

// The pipeline level of an FFmpeg level (AV_LOG_*); Off for AV_LOG_QUIET.
recorder_core::log::Level level_for(int av_level);

}  // namespace recorder_encoder::ffmpeg_log
