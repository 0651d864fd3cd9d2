#pragma once
// Owning handles for the FFmpeg objects the encoder uses, the once-per-process set-up, and the
// conversion of an FFmpeg return code into an EncoderError that remembers which call failed.

#include <memory>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "recorder_encoder/error.hpp"

namespace recorder_encoder::ffmpeg {

struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScalerDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
// An output context together with its file: closes the file, then frees the context. A file of
// custom I/O belongs to whoever made it.
struct OutputContextDeleter {
    void operator()(AVFormatContext* c) const {
        if (c->pb && !(c->oformat->flags & AVFMT_NOFILE) && !(c->flags & AVFMT_FLAG_CUSTOM_IO)) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};

// An opened input, closed with its file.
struct InputContextDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Scaler = std::unique_ptr<SwsContext, ScalerDeleter>;
using OutputContext = std::unique_ptr<AVFormatContext, OutputContextDeleter>;
using InputContext = std::unique_ptr<AVFormatContext, InputContextDeleter>;

// An options dictionary, freed with its entries.
class Dictionary {
public:
    Dictionary() = default;
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;
    ~Dictionary() { av_dict_free(&dict_); }

    void set(const char* key, const char* value) { av_dict_set(&dict_, key, value, 0); }
    // For calls that consume the recognised entries and leave the rest.
    AVDictionary** out() { return &dict_; }
    int count() const { return av_dict_count(dict_); }

private:
    AVDictionary* dict_ = nullptr;
};

// Log level and log bridge, once per process. Safe from any thread.
void initialise();

// The EncoderError for a failed FFmpeg call; the call's name goes to the debug log.
EncoderError failure(std::string_view call, int code);

}  // namespace recorder_encoder::ffmpeg
