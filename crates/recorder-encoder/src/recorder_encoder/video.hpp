#pragma once
// The picture side of the encoder thread: which video encoder opens, with which settings, and
// how each captured frame is converted and handed to it.
//
// Thread-safety: everything here runs on the encoder thread; the tables are constants.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder_core/config.hpp"
#include "recorder_core/frame.hpp"
#include "recorder_core/result.hpp"
#include "recorder_encoder/encoder_event.hpp"
#include "recorder_encoder/error.hpp"
#include "recorder_encoder/ffmpeg.hpp"
#include "recorder_encoder/packet_writer.hpp"

namespace recorder_encoder::video {

// Hardware encoders first, the software encoder last. Names this FFmpeg build lacks are skipped.
inline constexpr std::array<const char*, 5> HEVC_CANDIDATES{
    "hevc_videotoolbox", "hevc_nvenc", "hevc_amf", "hevc_qsv", "hevc_mf",
};
inline constexpr std::array<const char*, 6> H264_CANDIDATES{
    "h264_videotoolbox", "h264_nvenc", "h264_amf", "h264_qsv", "h264_mf", "libx264",
};

// The colours of every picture the encoder is given, and of the file: the matrix and range of
// the conversion from the screen (BT.601, limited range), the screen's primaries and transfer
// (sRGB).
inline constexpr AVColorSpace COLOR_MATRIX = AVCOL_SPC_SMPTE170M;
inline constexpr AVColorRange COLOR_RANGE = AVCOL_RANGE_MPEG;
inline constexpr AVColorPrimaries COLOR_PRIMARIES = AVCOL_PRI_BT709;
inline constexpr AVColorTransferCharacteristic COLOR_TRANSFER = AVCOL_TRC_IEC61966_2_1;

enum class Family { VideoToolbox, Nvenc, Amf, QuickSync, MediaFoundation, X264 };

// The family a candidate name belongs to; none for names outside the table's families.
std::optional<Family> family_of(std::string_view name);

struct Attempt {
    bool constant_quality = false;
    unsigned b_frames = 0;  // most consecutive B-frames

    // "Attempt { constant_quality: true, b_frames: 2 }"
    std::string debug() const;
    friend bool operator==(const Attempt&, const Attempt&) = default;
};

// Constant quality with B-frames first, then a plain bitrate without them.
inline constexpr std::array<Attempt, 2> ATTEMPTS{{{true, 2}, {false, 0}}};

struct VideoEncoderSettings {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 30;
    std::uint32_t video_bitrate_kbps = 4500;
    recorder_core::EncoderPreset preset = recorder_core::EncoderPreset::VeryFast;
    bool global_header = false;  // the muxer wants global headers
};

// What one attempt sets on the encoder context and hands to avcodec_open2.
struct AttemptPlan {
    std::int64_t bit_rate = 0;                 // bit/s
    std::optional<std::int64_t> max_rate;      // bit/s
    std::optional<int> global_quality;
    int gop_size = 0;
    int max_b_frames = 0;
    std::map<std::string, std::string> options;

    friend bool operator==(const AttemptPlan&, const AttemptPlan&) = default;
};

AttemptPlan plan_attempt(std::string_view name, const Attempt& attempt, const VideoEncoderSettings& settings);

// YUV420P when the encoder lists it, else NV12; YUV420P when it lists nothing.
// `formats` is FFmpeg's list ending with AV_PIX_FMT_NONE, or null.
recorder_core::Result<AVPixelFormat, EncoderError> choose_pixel_format(std::string_view name,
                                                                       const AVPixelFormat* formats);

struct OpenedVideoEncoder {
    std::string_view name;  // static: a name from the candidate table
    ffmpeg::CodecContext context;
    Attempt attempt;
    AVPixelFormat pixel_format = AV_PIX_FMT_YUV420P;
};

// Tries the two attempts of one encoder. None when FFmpeg has no encoder of that name (nothing
// added to `failures`) or when both attempts failed (each adds "name (reason)" to `failures`).
std::optional<OpenedVideoEncoder> open_video_encoder(const char* name, const VideoEncoderSettings& settings,
                                                     std::vector<std::string>& failures);

// The first candidate that opens: the HEVC list first when `prefer_hevc`, then the H.264 list.
recorder_core::Result<OpenedVideoEncoder, EncoderError> choose_video_encoder(bool prefer_hevc,
                                                                             const VideoEncoderSettings& settings);

// The converted picture and how it was made; reused while the captured buffer does not change.
struct Converter {
    ffmpeg::Scaler scaler;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    recorder_core::PixelFormat source_format = recorder_core::PixelFormat::Rgba;
    std::uint32_t width = 0;  // output size and the encoder's pixel format
    std::uint32_t height = 0;
    AVPixelFormat format = AV_PIX_FMT_YUV420P;
    ffmpeg::Frame picture;
    // The captured buffer converted last, held only when it carries no picture number: a
    // numbered one is known by its address and number, so that the capture may reuse it as soon
    // as the picture is converted (a pooled buffer gets a new number with every picture).
    recorder_core::PixelBuffer last_buffer;
    const void* last_address = nullptr;
    std::uint64_t last_picture = 0;  // its picture number; 0 when unknown
    bool converted = false;                  // the picture holds a conversion of `source_*`
    std::int64_t last_index = -1;            // of the last encoded frame; -1 before the first
};

// Whether a frame of this size converts without scaling into the converter's picture (the
// fast path), rather than through the scaler.
bool converts_directly(const Converter& converter, const recorder_core::VideoFrame& frame);

// A converter for the output size and the encoder's pixel format, with its picture allocated.
recorder_core::Result<Converter, EncoderError> make_converter(std::uint32_t width, std::uint32_t height,
                                                              AVPixelFormat format);

// Brings the converter's picture to the frame: nothing when it shares the buffer converted last
// (true: reused), only the changed rows when it is the picture right after that one, else all.
recorder_core::Result<bool, EncoderError> convert_frame(const recorder_core::VideoFrame& frame, Converter& converter);

// Converts and encodes one frame at presentation time `index` (units of 1/fps). A frame whose
// index does not advance is dropped uncounted.
recorder_core::Result<void, EncoderError> encode_video_frame(const recorder_core::VideoFrame& frame,
                                                             Converter& converter, OpenedVideoEncoder& encoder,
                                                             int stream_index, packet_writer::PacketWriter& writer,
                                                             EncoderStats& stats);

}  // namespace recorder_encoder::video
