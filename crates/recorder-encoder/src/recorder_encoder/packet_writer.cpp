#include "recorder_encoder/packet_writer.hpp"

#include <new>

#include "recorder_core/log.hpp"

namespace recorder_encoder::packet_writer {

namespace {
// The log lines keep the target they have always been read under.
constexpr const char* TARGET = "recorder_encoder::worker";
}

PacketWriter::PacketWriter(AVFormatContext* out) : output(out), packet(av_packet_alloc()) {
    if (!packet) throw std::bad_alloc();
}

bool repair_timestamps(std::optional<std::int64_t>& last_dts, std::int64_t& dts, std::int64_t& pts) {
    if (dts == AV_NOPTS_VALUE && pts == AV_NOPTS_VALUE) {
        last_dts.reset();
        return false;
    }
    bool changed = false;
    std::int64_t t = dts != AV_NOPTS_VALUE ? dts : pts;
    if (last_dts && t <= *last_dts) {
        t = *last_dts + 1;
        changed = true;
    }
    // An unset presentation time simply takes the decode time; only raising a set one is a repair.
    if (pts == AV_NOPTS_VALUE) {
        pts = t;
    } else if (pts < t) {
        pts = t;
        changed = true;
    }
    dts = t;
    last_dts = t;
    return changed;
}

recorder_core::Result<void, EncoderError> drain_packets(PacketWriter& writer, AVCodecContext* encoder,
                                                        int stream_index, AVRational encoder_time_base) {
    AVFormatContext* out = writer.output;
    // The muxer may have changed the stream's time base while writing the header.
    const AVRational stream_time_base = stream_index >= 0 && static_cast<unsigned>(stream_index) < out->nb_streams
                                            ? out->streams[stream_index]->time_base
                                            : encoder_time_base;
    if (writer.last_dts.size() <= static_cast<std::size_t>(stream_index)) writer.last_dts.resize(stream_index + 1);
    AVPacket* packet = writer.packet.get();
    for (;;) {
        if (avcodec_receive_packet(encoder, packet) < 0) return {};
        if (repair_timestamps(writer.last_dts[stream_index], packet->dts, packet->pts) && !writer.warned) {
            writer.warned = true;
            recorder_core::log::warn(TARGET, "timestamps non monotones corrigés avant le mux",
                                     {{"stream_index", stream_index}});
        }
        // Video encoders leave the duration unset, which gives the last frame none in the file; their
        // time base is one frame.
        if (packet->duration == 0 && encoder->codec_type == AVMEDIA_TYPE_VIDEO) packet->duration = 1;
        packet->stream_index = stream_index;
        av_packet_rescale_ts(packet, encoder_time_base, stream_time_base);
        if (packet->size == 0 && packet->side_data_elems == 0) {
            av_packet_unref(packet);
            return recorder_core::Err(ffmpeg::failure("avcodec_receive_packet", AVERROR_INVALIDDATA));
        }
        // Takes the packet's reference whether it succeeds or not.
        const int written = av_interleaved_write_frame(out, packet);
        if (written < 0) return recorder_core::Err(ffmpeg::failure("av_interleaved_write_frame", written));
    }
}

}  // namespace recorder_encoder::packet_writer
