#include "recorder_encoder/faststart.hpp"

#include <system_error>

namespace recorder_encoder::faststart {

namespace fs = std::filesystem;
using recorder_core::Err;
using recorder_core::Result;

void set_fragmented_options(ffmpeg::Dictionary& options) {
    // delay_moov: the index is written with the first fragment, once the first packets are known,
    // so that it carries the same start offsets (B-frames, AAC priming) as a finalised file.
    options.set("movflags", "+delay_moov+default_base_moof");
    options.set("frag_duration", "1000000");  // microseconds
    // Each fragment goes to the file as soon as it is cut, not when the I/O buffer fills.
    options.set("flush_packets", "1");
    // A stalled input (no sound for a while) holds the other's packets for at most a second.
    options.set("max_interleave_delta", "1000000");
}

fs::path temporary_path(const fs::path& path) { return fs::path(path.string() + ".tmp"); }

namespace {

Result<void, EncoderError> copy_packets(const fs::path& from, const fs::path& to) {
    AVFormatContext* raw_input = nullptr;
    const int opened = avformat_open_input(&raw_input, from.c_str(), nullptr, nullptr);
    if (opened < 0) return Err(ffmpeg::failure("avformat_open_input", opened));
    ffmpeg::InputContext input(raw_input);
    // Fills what the file's index does not say, such as the AAC frame size, without which the
    // muxer loses the last audio frame's duration.
    const int probed = avformat_find_stream_info(input.get(), nullptr);
    if (probed < 0) return Err(ffmpeg::failure("avformat_find_stream_info", probed));

    AVFormatContext* raw_output = nullptr;
    const int allocated = avformat_alloc_output_context2(&raw_output, nullptr, "mp4", to.c_str());
    if (allocated < 0 || !raw_output) {
        return Err(ffmpeg::failure("avformat_alloc_output_context2", allocated < 0 ? allocated : AVERROR(ENOMEM)));
    }
    ffmpeg::OutputContext output(raw_output);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream* stream = avformat_new_stream(output.get(), nullptr);
        if (!stream) return Err(ffmpeg::failure("avformat_new_stream", AVERROR(ENOMEM)));
        const int copied = avcodec_parameters_copy(stream->codecpar, input->streams[i]->codecpar);
        if (copied < 0) return Err(ffmpeg::failure("avcodec_parameters_copy", copied));
        stream->time_base = input->streams[i]->time_base;
    }
    const int file = avio_open(&output->pb, to.c_str(), AVIO_FLAG_WRITE);
    if (file < 0) return Err(ffmpeg::failure("avio_open", file));
    ffmpeg::Dictionary options;
    options.set("movflags", "+faststart");
    const int header = avformat_write_header(output.get(), options.out());
    if (header < 0) return Err(ffmpeg::failure("avformat_write_header", header));

    ffmpeg::Packet packet(av_packet_alloc());
    if (!packet) return Err(ffmpeg::failure("av_packet_alloc", AVERROR(ENOMEM)));
    for (;;) {
        const int read = av_read_frame(input.get(), packet.get());
        if (read == AVERROR_EOF) break;
        if (read < 0) return Err(ffmpeg::failure("av_read_frame", read));
        const int index = packet->stream_index;
        // Timestamps are copied as they are: they are the encoders' own.
        av_packet_rescale_ts(packet.get(), input->streams[index]->time_base, output->streams[index]->time_base);
        packet->pos = -1;
        const int written = av_interleaved_write_frame(output.get(), packet.get());
        if (written < 0) return Err(ffmpeg::failure("av_interleaved_write_frame", written));
    }
    const int trailer = av_write_trailer(output.get());
    if (trailer < 0) return Err(ffmpeg::failure("av_write_trailer", trailer));
    const int closed = avio_closep(&output->pb);
    if (closed < 0) return Err(ffmpeg::failure("avio_closep", closed));
    return {};
}

}  // namespace

Result<void, EncoderError> rewrite(const fs::path& path) {
    const fs::path temp = temporary_path(path);
    auto copied = copy_packets(path, temp);
    std::error_code renamed;
    if (copied) {
        fs::rename(temp, path, renamed);
        if (!renamed) return {};
    }
    std::error_code ignored;
    fs::remove(temp, ignored);
    if (!copied) return copied;
    return Err(ffmpeg::failure("rename", AVERROR(renamed.value())));
}

}  // namespace recorder_encoder::faststart
