/*
 * Bridges FFmpeg's log callback into the pipeline. forward drops records above FFmpeg's own level
 * or disabled in the pipeline, joins the pieces of one line per thread, and emits each whole line
 * under TARGET. A per-thread counter, raised by each live ExpectedFailures, turns error lines into
 * warnings. Nothing reaches the pipeline until install_bridge has set the callback.
 */
#include "recorder_encoder/ffmpeg_log.hpp"

#include <cstdarg>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "recorder_core/text.hpp"

namespace recorder_encoder::ffmpeg_log {
namespace {

using recorder_core::log::Level;

// FFmpeg may deliver one line in several calls; keep the pieces per thread until the line ends.
struct PendingLine {
    std::string text;
    // State that av_log_format_line2 reads and updates to know whether the next piece starts a
    // line and so needs the context prefix.
    int print_prefix = 1;
    // The level of the line's first piece; later pieces of the same line join it whatever their
    // own level.
    Level level = Level::Info;
};

// Counts the ExpectedFailures alive on this thread; nested guards stack, and errors stay
// downgraded until the last one is destroyed.
thread_local int expected_failures = 0;

void forward(void* avcl, int av_level, const char* fmt, va_list args) {
    // A callback replaces FFmpeg's printer, which is where av_log_set_level takes effect.
    if (av_level > av_log_get_level()) return;
    Level level = level_for(av_level);
    if (level == Level::Error && expected_failures > 0) level = Level::Warn;
    if (level == Level::Off || !recorder_core::log::enabled(level, TARGET)) return;
    thread_local PendingLine pending;
    char piece[1024];
    va_list copy;
    va_copy(copy, args);
    // args is copied because a va_list can be read only once and the caller still owns it.
    av_log_format_line2(avcl, av_level, fmt, copy, piece, sizeof piece, &pending.print_prefix);
    va_end(copy);
    if (pending.text.empty()) pending.level = level;
    pending.text += piece;
    // An unfinished line waits here for the piece that ends with a newline.
    if (pending.text.empty() || pending.text.back() != '\n') return;
    // Bytes that are not valid UTF-8 are made lossy and trailing whitespace, the newline included,
    // is trimmed; a line left empty is not emitted.
    const std::string line(recorder_core::text::trim_end(recorder_core::text::utf8_lossy(pending.text)));
    pending.text.clear();
    if (!line.empty()) recorder_core::log::emit(pending.level, TARGET, line);
}

}  // namespace

// Each FFmpeg level goes to the first band it fits under; for example AV_LOG_VERBOSE lies between
// INFO and DEBUG and so maps to Debug.
Level level_for(int av_level) {
    if (av_level <= AV_LOG_QUIET) return Level::Off;
    if (av_level <= AV_LOG_ERROR) return Level::Error;
    if (av_level <= AV_LOG_WARNING) return Level::Warn;
    if (av_level <= AV_LOG_INFO) return Level::Info;
    if (av_level <= AV_LOG_DEBUG) return Level::Debug;
    return Level::Trace;
}

void install_bridge() { av_log_set_callback(forward); }

ExpectedFailures::ExpectedFailures() { ++expected_failures; }
ExpectedFailures::~ExpectedFailures() { --expected_failures; }

}  // namespace recorder_encoder::ffmpeg_log
