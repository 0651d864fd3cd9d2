/*
 * Reads a written media file back with libavformat for the encoder tests. probe fills one
 * ProbedStream per demuxed stream from its codec parameters, then reads every packet for its
 * presentation time and duration. Separately, top_level_boxes walks the raw MP4 box headers to
 * tell whether the index precedes the media data and whether fragments exist. decoded_video_frames
 * runs a real decoder over the best video stream, counts pictures and drains the decoder at the
 * end. Both go through open, whose handle closes the context on every return path.
 */
#include "support/media_probe.hpp"

#include <cstring>
#include <fstream>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

namespace encoder_test {

namespace {

// avformat_close_input takes a pointer to the pointer, so the deleter passes its own copy.
struct InputDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using Input = std::unique_ptr<AVFormatContext, InputDeleter>;

Input open(const std::filesystem::path& path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return nullptr;
    Input input(raw);
    // Stream info is read here so codec parameters and durations are filled before probe reads
    // them; on failure the handle still closes the context.
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return nullptr;
    return input;
}

// The order of the top-level boxes: true when "moov" comes before "mdat".
struct TopLevelBoxes {
    bool moov_before_mdat = false;
    bool fragmented = false;
};

// Each top-level box starts with a 32-bit big-endian size and a four-character type, and the walk
// jumps by that size. For example, bytes 00 00 00 20 followed by ftyp give 32, so the next header
// is read at offset 32.
TopLevelBoxes top_level_boxes(const std::filesystem::path& path) {
    TopLevelBoxes boxes;
    bool seen_moov = false, seen_mdat = false;
    std::ifstream in(path, std::ios::binary);
    std::uint64_t offset = 0;
    for (;;) {
        unsigned char header[8];
        in.seekg(static_cast<std::streamoff>(offset));
        if (!in.read(reinterpret_cast<char*>(header), 8)) break;
        std::uint64_t size = (std::uint64_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
        const std::string type(reinterpret_cast<char*>(header) + 4, 4);
        // moov only counts when no mdat has come before it.
        if (type == "moov" && !seen_mdat) seen_moov = true;
        if (type == "mdat") seen_mdat = true;
        if (type == "moof") boxes.fragmented = true;
        // A size below 8, including 0 and 1, cannot be stepped over, so the walk ends instead of
        // looping in place.
        if (size < 8) break;
        offset += size;
    }
    boxes.moov_before_mdat = seen_moov;
    return boxes;
}

}  // namespace

const ProbedStream* ProbedFile::first_of(const std::string& codec) const {
    for (const auto& s : streams) {
        if (s.codec == codec) return &s;
    }
    return nullptr;
}

std::optional<ProbedFile> probe(const std::filesystem::path& path) {
    Input input = open(path);
    if (!input) return std::nullopt;
    ProbedFile file;
    // AV_TIME_BASE units are microseconds: 2 000 000 gives 2.0 s; an unknown or non-positive
    // duration stays 0.
    file.duration_seconds = input->duration > 0 ? static_cast<double>(input->duration) / AV_TIME_BASE : 0;
    const auto boxes = top_level_boxes(path);
    file.moov_before_mdat = boxes.moov_before_mdat;
    file.fragmented = boxes.fragmented;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* st = input->streams[i];
        ProbedStream s;
        s.codec = avcodec_get_name(st->codecpar->codec_id);
        char tag[AV_FOURCC_MAX_STRING_SIZE] = {};
        av_fourcc_make_string(tag, st->codecpar->codec_tag);
        s.tag = tag;
        s.width = st->codecpar->width;
        s.height = st->codecpar->height;
        s.sample_rate = st->codecpar->sample_rate;
        s.channels = st->codecpar->ch_layout.nb_channels;
        if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(st->codecpar->format));
            s.sample_format = name ? name : "";
        }
        s.time_base_num = st->time_base.num;
        s.time_base_den = st->time_base.den;
        // Ticks times the time base: 96 000 at 1/48000 gives 2.0 s.
        s.duration_seconds = st->duration > 0 ? static_cast<double>(st->duration) * av_q2d(st->time_base) : 0;
        file.streams.push_back(s);
    }
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        // Streams were pushed in index order, so stream_index addresses the matching entry.
        auto& s = file.streams[static_cast<std::size_t>(packet->stream_index)];
        s.pts.push_back(packet->pts);
        s.packet_duration_sum += packet->duration;
        av_packet_unref(packet.get());
    }
    return file;
}

std::optional<std::size_t> decoded_video_frames(const std::filesystem::path& path) {
    Input input = open(path);
    if (!input) return std::nullopt;
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return std::nullopt;
    const AVCodec* codec = avcodec_find_decoder(input->streams[index]->codecpar->codec_id);
    if (!codec) return std::nullopt;
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> decoder(
        avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
    // Copying the parameters hands the decoder the stream's extradata, the headers it needs before
    // the first packet.
    if (avcodec_parameters_to_context(decoder.get(), input->streams[index]->codecpar) < 0) return std::nullopt;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return std::nullopt;
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
    std::size_t frames = 0;
    // Drains every frame that is ready. EAGAIN (more input wanted) and EOF are normal stops; any
    // other error abandons the count.
    auto receive = [&]() -> bool {
        for (;;) {
            const int r = avcodec_receive_frame(decoder.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
            if (r < 0) return false;
            ++frames;
        }
    };
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == index) {
            const int sent = avcodec_send_packet(decoder.get(), packet.get());
            av_packet_unref(packet.get());
            if (sent < 0 || !receive()) return std::nullopt;
        } else {
            av_packet_unref(packet.get());
        }
    }
    // A null packet puts the decoder into draining mode, so pictures it still holds back, such as
    // those delayed by reordering, are counted too.
    if (avcodec_send_packet(decoder.get(), nullptr) < 0 || !receive()) return std::nullopt;
    return frames;
}

}  // namespace encoder_test
