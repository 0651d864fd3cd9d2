/*
 * Encodes stereo float audio to AAC with FFmpeg. open_aac_encoder adds an output stream and opens
 * a stereo FLTP AAC encoder. encode_audio_block queues interleaved samples in the encoder's
 * pending buffer and hands each full frame to encode_pending_frame, which splits it into planar
 * channels, sends it and drains ready packets to the writer. Timestamps count samples at
 * SAMPLE_RATE, and next_pts tracks the first queued sample.
 */
#include "recorder_encoder/audio.hpp"

#include <algorithm>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace recorder_encoder::audio {

using recorder_core::Err;
using recorder_core::Result;

Result<AacEncoder, EncoderError> open_aac_encoder(AVFormatContext* output, std::uint32_t bitrate_kbps,
                                                  bool global_header) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return Err(EncoderError::AacNotFound{});
    AVStream* stream = avformat_new_stream(output, nullptr);
    if (!stream) return Err(ffmpeg::failure("avformat_new_stream", AVERROR(ENOMEM)));

    AacEncoder aac;
    aac.stream_index = stream->index;
    aac.context.reset(avcodec_alloc_context3(codec));
    if (!aac.context) return Err(ffmpeg::failure("avcodec_alloc_context3", AVERROR(ENOMEM)));
    AVCodecContext* c = aac.context.get();
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    const int layout = av_channel_layout_copy(&c->ch_layout, &stereo);
    if (layout < 0) return Err(ffmpeg::failure("av_channel_layout_copy", layout));
    c->sample_rate = SAMPLE_RATE;
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->bit_rate = std::int64_t{bitrate_kbps} * 1000;
    c->time_base = AVRational{1, SAMPLE_RATE};
    // The global header flag must be set before avcodec_open2, so that the codec setup goes into
    // extradata instead of each packet.
    if (global_header) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int opened = avcodec_open2(c, codec, nullptr);
    if (opened < 0) return Err(ffmpeg::failure("avcodec_open2", opened));

    // Copied after opening so the stream's parameters include what the open filled in, such as
    // extradata.
    const int copied = avcodec_parameters_from_context(stream->codecpar, c);
    if (copied < 0) return Err(ffmpeg::failure("avcodec_parameters_from_context", copied));
    stream->time_base = AVRational{1, SAMPLE_RATE};
    // The frame size is at least 1024 samples, which also covers an encoder that reports 0.
    aac.frame_size = std::max(c->frame_size, 1024);
    return aac;
}

namespace {

// Expects pending to hold at least 2 * frame_size floats, as the caller's loop guarantees; a new
// frame is allocated on each call.
Result<void, EncoderError> encode_pending_frame(AacEncoder& aac, packet_writer::PacketWriter& writer) {
    ffmpeg::Frame frame(av_frame_alloc());
    if (!frame) return Err(ffmpeg::failure("av_frame_alloc", AVERROR(ENOMEM)));
    AVFrame* f = frame.get();
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = SAMPLE_RATE;
    f->nb_samples = aac.frame_size;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    const int layout = av_channel_layout_copy(&f->ch_layout, &stereo);
    if (layout < 0) return Err(ffmpeg::failure("av_channel_layout_copy", layout));
    const int allocated = av_frame_get_buffer(f, 0);
    if (allocated < 0) return Err(ffmpeg::failure("av_frame_get_buffer", allocated));

    auto* left = reinterpret_cast<float*>(f->data[0]);
    auto* right = reinterpret_cast<float*>(f->data[1]);
    const float* interleaved = aac.pending.data();
    // pending holds interleaved L, R pairs, and the first frame_size pairs are split into the two
    // planes.
    for (int i = 0; i < aac.frame_size; ++i) {
        left[i] = interleaved[2 * i];
        right[i] = interleaved[2 * i + 1];
    }
    f->pts = aac.next_pts;
    const int sent = avcodec_send_frame(aac.context.get(), f);
    if (sent < 0) return Err(ffmpeg::failure("avcodec_send_frame", sent));
    return packet_writer::drain_packets(writer, aac.context.get(), aac.stream_index, aac.context->time_base);
}

}  // namespace

Result<void, EncoderError> encode_audio_block(AacEncoder& aac, const recorder_core::AudioBlock& block,
                                              packet_writer::PacketWriter& writer, EncoderStats& stats) {
    // The start time comes from a block only when nothing is queued; otherwise the leftover
    // samples already fix next_pts. For example, a 1500-pair block (3000 floats) with frame_size
    // 1024 encodes one frame, advances next_pts by 1024 and leaves 476 pairs queued.
    if (aac.pending.empty()) aac.next_pts = static_cast<std::int64_t>(block.position);
    aac.pending.insert(aac.pending.end(), block.samples.begin(), block.samples.end());
    const std::size_t frame_values = 2 * static_cast<std::size_t>(aac.frame_size);
    while (aac.pending.size() >= frame_values) {
        if (auto encoded = encode_pending_frame(aac, writer); !encoded) return encoded;
        aac.next_pts += aac.frame_size;
        stats.audio_samples += static_cast<std::uint64_t>(aac.frame_size);
        aac.pending.erase(aac.pending.begin(), aac.pending.begin() + static_cast<std::ptrdiff_t>(frame_values));
    }
    return {};
}

}  // namespace recorder_encoder::audio
