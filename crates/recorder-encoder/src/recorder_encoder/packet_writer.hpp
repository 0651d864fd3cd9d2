#pragma once
// Moves encoded packets from an encoder into the MP4 muxer, repairing decode timestamps that
// do not advance (the muxer refuses them) and warning once per file when it has to.
//
// Thread-safety: owned by the encoder thread, like the output context it writes to.

#include <cstdint>
#include <optional>
#include <vector>

#include "recorder_core/result.hpp"
#include "recorder_encoder/error.hpp"
#include "recorder_encoder/ffmpeg.hpp"

namespace recorder_encoder::packet_writer {

struct PacketWriter {
    explicit PacketWriter(AVFormatContext* output);

    AVFormatContext* output;
    std::vector<std::optional<std::int64_t>> last_dts;  // per stream, in the encoder's time base
    bool warned = false;                                // the timestamp warning, once per file
    ffmpeg::Packet packet;
};

// Takes every packet the encoder has ready and writes it to `stream_index`. Ends successfully
// as soon as the encoder has nothing more (for now or for good).
recorder_core::Result<void, EncoderError> drain_packets(PacketWriter& writer, AVCodecContext* encoder,
                                                        int stream_index, AVRational encoder_time_base);

// The timestamp repair applied to each packet before it is written; true when it changed a value.
// Exposed for tests.
bool repair_timestamps(std::optional<std::int64_t>& last_dts, std::int64_t& dts, std::int64_t& pts);

}  // namespace recorder_encoder::packet_writer
