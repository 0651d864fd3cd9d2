#pragma once
// While a take is written its MP4 is fragmented: a fragment reaches the disk about every second,
// so a kill, a crash or a full disk leave a file that plays up to shortly before the end. When the
// take ends normally the fragments are copied, packet for packet, into one MP4 with its index
// first, which then replaces the fragmented file.
//
// Thread-safety: plain functions; the encoder thread calls them on its own file.

#include <filesystem>

#include "recorder_core/result.hpp"
#include "recorder_encoder/error.hpp"
#include "recorder_encoder/ffmpeg.hpp"

namespace recorder_encoder::faststart {

// Muxer options for the file while it is written.
void set_fragmented_options(ffmpeg::Dictionary& options);

// Rewrites the fragmented MP4 at `path` as an MP4 with its index first, through a temporary file
// beside it that replaces it only once complete. On failure `path` is left as it was (still
// playable) and the temporary file is removed.
recorder_core::Result<void, EncoderError> rewrite(const std::filesystem::path& path);

// The temporary file `rewrite` writes beside `path`.
std::filesystem::path temporary_path(const std::filesystem::path& path);

}  // namespace recorder_encoder::faststart
