#pragma once
// The AAC side of the encoder thread: stereo 48 kHz planar float frames cut from the mixed
// audio blocks, timed by the blocks' positions.
//
// Thread-safety: used only on the encoder thread.

#include <cstdint>
#include <vector>

#include "recorder_core/audio_block.hpp"
#include "recorder_core/result.hpp"
#include "recorder_encoder/encoder_event.hpp"
#include "recorder_encoder/error.hpp"
#include "recorder_encoder/ffmpeg.hpp"
#include "recorder_encoder/packet_writer.hpp"

namespace recorder_encoder::audio {

inline constexpr int SAMPLE_RATE = 48000;

struct AacEncoder {
    ffmpeg::CodecContext context;
    int stream_index = -1;
    int frame_size = 1024;       // sample frames per AAC frame
    std::vector<float> pending;  // interleaved stereo, not yet encoded
    std::int64_t next_pts = 0;   // of the next AAC frame, in 1/48 000 s
};

// Finds FFmpeg's AAC encoder, adds its stream to `output` and opens it.
recorder_core::Result<AacEncoder, EncoderError> open_aac_encoder(AVFormatContext* output, std::uint32_t bitrate_kbps,
                                                                 bool global_header);

// Appends the block and encodes every whole AAC frame it completes. A block that finds nothing
// pending restarts the timing at its own position, so a gap in the input stays a gap in the file.
recorder_core::Result<void, EncoderError> encode_audio_block(AacEncoder& aac,
                                                             const recorder_core::AudioBlock& block,
                                                             packet_writer::PacketWriter& writer, EncoderStats& stats);

}  // namespace recorder_encoder::audio
