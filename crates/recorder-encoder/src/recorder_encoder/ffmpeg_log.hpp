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

// While one is alive on a thread, FFmpeg's error lines from that thread arrive as warnings: for
// calls whose failure the caller expects, handles and reports itself (probing a hardware encoder
// on a machine without the device), so that they do not read as faults of the program.
class ExpectedFailures {
public:
    ExpectedFailures();
    ~ExpectedFailures();
    ExpectedFailures(const ExpectedFailures&) = delete;
    ExpectedFailures& operator=(const ExpectedFailures&) = delete;
};

}  // namespace recorder_encoder::ffmpeg_log
