/*
 * Picks and opens a video encoder, then feeds it captured frames. choose_video_encoder walks
 * candidate names; for each codec present, open_video_encoder tries every Attempt in order, and
 * plan_attempt turns name, attempt and settings into rate-control fields and private options.
 * encode_video_frame either lends a matching I420 buffer straight to the encoder or converts the
 * frame into the Converter's own picture (only the changed rows when it can, else through a
 * scaler), sends it with the frame index as pts and drains the packets into the PacketWriter. The
 * Converter remembers the last source, so a repeated tick is spotted and counted.
 */
#include "recorder_encoder/video.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <thread>

extern "C" {
#include <libavutil/imgutils.h>
}

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>

#include "recorder_core/log.hpp"
#include "recorder_encoder/ffmpeg_log.hpp"

namespace recorder_encoder::video {

namespace {

constexpr const char* TARGET = "recorder_encoder::video";
// Upper bound on x264 threads: two cores give two threads, eight cores give four.
constexpr unsigned X264_THREADS = 4;

using recorder_core::EncoderPreset;
using recorder_core::Err;
using recorder_core::Result;

// substr stops at the end of s, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Decided by the name alone: only "hevc_" names count, so libx264 and the h264_ encoders take the
// H.264 bitrate and quality.
bool is_hevc(std::string_view name) { return starts_with(name, "hevc_"); }

// Opens one configuration of one codec. Each failure is returned, not logged here, so that
// open_video_encoder can log it and go on to the next attempt; the context handle frees the
// context on every early return.
Result<OpenedVideoEncoder, EncoderError> open_attempt(const AVCodec* codec, const char* name, const Attempt& attempt,
                                                      const VideoEncoderSettings& settings) {
    // A name that finds a codec of another media type is reported as if no encoder had been found.
    if (codec->type != AVMEDIA_TYPE_VIDEO) return Err(ffmpeg::failure("avcodec_find_encoder_by_name",
                                                                      AVERROR_ENCODER_NOT_FOUND));
    auto format = choose_pixel_format(name, codec->pix_fmts);
    if (!format) return Err(std::move(format).error());

    ffmpeg::CodecContext context(avcodec_alloc_context3(codec));
    if (!context) return Err(ffmpeg::failure("avcodec_alloc_context3", AVERROR(ENOMEM)));
    const AttemptPlan plan = plan_attempt(name, attempt, settings);
    AVCodecContext* c = context.get();
    c->width = static_cast<int>(settings.width);
    c->height = static_cast<int>(settings.height);
    c->pix_fmt = *format;
    // One tick per frame, since pts is the frame index: at 30 fps, index 90 is three seconds in.
    c->time_base = AVRational{1, static_cast<int>(settings.fps)};
    c->framerate = AVRational{static_cast<int>(settings.fps), 1};
    // Said in the file: players take an untagged HD picture as BT.709 and shift its colours.
    c->colorspace = COLOR_MATRIX;
    c->color_range = COLOR_RANGE;
    c->color_primaries = COLOR_PRIMARIES;
    c->color_trc = COLOR_TRANSFER;
    c->gop_size = plan.gop_size;
    c->max_b_frames = plan.max_b_frames;
    // Added to the encoder's own defaults, never in their place. Closed GOPs make every keyframe
    // an IDR, so that a seek decodes from any of them without the GOP before.
    c->flags |= AV_CODEC_FLAG_CLOSED_GOP;
    // Set only when the container asks for it, so that the parameter sets go in the stream's
    // extradata.
    if (settings.global_header) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    c->bit_rate = plan.bit_rate;
    // Left at the encoder's default when the plan has none, as for QuickSync in constant quality.
    if (plan.max_rate) c->rc_max_rate = *plan.max_rate;
    if (plan.global_quality) c->global_quality = *plan.global_quality;
    if (family_of(name) == Family::X264) {
        // x264's own default is one and a half frame threads per core, each with its pictures:
        // far more memory and hand-over than a live 30 fps picture needs. The look-ahead stays
        // the preset's.
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        // For example, two cores give two threads; sixteen cores give four.
        c->thread_count = static_cast<int>(std::min(cores, X264_THREADS));
    }

    ffmpeg::Dictionary options;
    // avcodec_open2 takes out the entries the codec recognises; the rest stay in the dictionary
    // and are freed with it.
    for (const auto& [key, value] : plan.options) options.set(key.c_str(), value.c_str());
    // A missing device is an ordinary outcome here; "encodeur indisponible" reports it.
    const ffmpeg_log::ExpectedFailures expected;
    const int opened = avcodec_open2(c, codec, options.out());
    if (opened < 0) return Err(ffmpeg::failure("avcodec_open2", opened));
    return OpenedVideoEncoder{name, std::move(context), attempt, *format};
}

}  // namespace

// libx264 is matched by its exact name and the others by suffix, so h264_ and hevc_ names of one
// kind fall into one family; an unknown name gives nullopt.
std::optional<Family> family_of(std::string_view name) {
    if (name == "libx264") return Family::X264;
    if (ends_with(name, "_videotoolbox")) return Family::VideoToolbox;
    if (ends_with(name, "_nvenc")) return Family::Nvenc;
    if (ends_with(name, "_amf")) return Family::Amf;
    if (ends_with(name, "_qsv")) return Family::QuickSync;
    if (ends_with(name, "_mf")) return Family::MediaFoundation;
    return std::nullopt;
}

// The doubled braces print literal braces, as in "Attempt { constant_quality: true, b_frames: 2
// }".
std::string Attempt::debug() const {
    return fmt::format("Attempt {{ constant_quality: {}, b_frames: {} }}", constant_quality, b_frames);
}

// The bitrate form is filled in first and each family then adjusts it. For 6000 kbps with an hevc_
// name: 6000 × 65 / 100 = 3900 kbps, so bit_rate 3 900 000 and max_rate 7 800 000.
AttemptPlan plan_attempt(std::string_view name, const Attempt& attempt, const VideoEncoderSettings& s) {
    const bool hevc = is_hevc(name);
    const std::int64_t kbps = hevc ? std::int64_t{s.video_bitrate_kbps} * 65 / 100 : s.video_bitrate_kbps;
    // Fast gives 21, other presets 24, and HEVC adds 3: from 21 up to 27.
    const int quality = (s.preset == EncoderPreset::Fast ? 21 : 24) + (hevc ? 3 : 0);
    // Padded to two digits, which the values 21 to 27 already have.
    const std::string quality_text = fmt::format("{:02}", quality);
    const bool cq = attempt.constant_quality;

    AttemptPlan plan;
    // A keyframe every five seconds: 150 frames at 30 fps.
    plan.gop_size = static_cast<int>(5 * s.fps);
    // "_mf" encoders get no B-frames whatever the attempt asks.
    plan.max_b_frames = ends_with(name, "_mf") ? 0 : static_cast<int>(attempt.b_frames);
    // The bitrate form every family falls back to.
    plan.bit_rate = kbps * 1000;
    // The peak is twice the average: 6000 kbps gives 12 000 000.
    plan.max_rate = kbps * 2000;

    const std::optional<Family> family = family_of(name);
    // An unknown family keeps the bitrate form and gets no private options.
    if (!family) return plan;
    switch (*family) {
        case Family::X264: {
            // A zero bitrate leaves the rate to the crf value below.
            if (cq) plan.bit_rate = 0;
            const char* preset = s.preset == EncoderPreset::UltraFast ? "ultrafast"
                                 : s.preset == EncoderPreset::Fast    ? "fast"
                                                                      : "veryfast";
            plan.options["preset"] = preset;
            if (cq) plan.options["crf"] = quality_text;
            // Same keyframe spacing as gop_size, with keyframes at least a second apart: at 30 fps
            // "keyint=150:min-keyint=30:nal-hrd=vbr".
            plan.options["x264-params"] = fmt::format("keyint={}:min-keyint={}:nal-hrd=vbr", 5 * s.fps, s.fps);
            // Four times the per-second bitrate in bits: 6000 kbps gives "24000000".
            plan.options["bufsize"] = std::to_string(kbps * 4000);
            break;
        }
        case Family::Nvenc:
            // With cq the rate comes from the "cq" option; without it, the vbr mode keeps bit_rate
            // and max_rate.
            if (cq) plan.bit_rate = 0;
            plan.options["preset"] = s.preset == EncoderPreset::Fast ? "p5" : "p4";
            plan.options["tune"] = "hq";
            plan.options["rc"] = "vbr";
            if (cq) plan.options["cq"] = quality_text;
            break;
        case Family::QuickSync:
            // Constant quality here goes through global_quality, with no bitrate and no peak rate.
            if (cq) {
                plan.bit_rate = 0;
                plan.global_quality = quality;
                plan.max_rate.reset();
            }
            plan.options["preset"] = "veryfast";
            break;
        case Family::VideoToolbox:
            if (cq) {
                plan.bit_rate = 0;
                // Fast gives 65, other presets 55, less 3 for HEVC: Fast with hevc_ gives 62.
                plan.global_quality = (s.preset == EncoderPreset::Fast ? 65 : 55) - (hevc ? 3 : 0);
            }
            // Only the H.264 encoder of this family gets this option.
            if (name == "h264_videotoolbox") plan.options["allow_sw"] = "1";
            break;
        case Family::Amf:
            // Whatever the attempt, this family keeps the bitrate form and only chooses its rate
            // mode and quality option.
            plan.options["rc"] = "vbr_peak";
            plan.options["quality"] = s.preset == EncoderPreset::Fast ? "quality" : "balanced";
            break;
        case Family::MediaFoundation:
            // Like the other families, Family::MediaFoundation sets no quality when the attempt
            // asks for constant quality.
            plan.options["hw_encoding"] = "1";
            plan.options["rate_control"] = "pc_vbr";
            break;
    }
    return plan;
}

// YUV420P wins wherever it appears in the list; NV12 is taken only when YUV420P is absent. {NV12,
// YUV420P} gives YUV420P, {NV12} gives NV12, and a codec that lists no formats is given YUV420P.
Result<AVPixelFormat, EncoderError> choose_pixel_format(std::string_view name, const AVPixelFormat* formats) {
    if (!formats) return AV_PIX_FMT_YUV420P;
    bool nv12 = false;
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == AV_PIX_FMT_YUV420P) return AV_PIX_FMT_YUV420P;
        if (*f == AV_PIX_FMT_NV12) nv12 = true;
    }
    if (nv12) return AV_PIX_FMT_NV12;
    return Err(EncoderError::NoVideoEncoder{fmt::format("{} : ni YUV420P ni NV12", name)});
}

// A codec absent from this build gives nullopt without a failure entry; each failed attempt of a
// present one adds "name (reason)" to failures.
std::optional<OpenedVideoEncoder> open_video_encoder(const char* name, const VideoEncoderSettings& settings,
                                                     std::vector<std::string>& failures) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) return std::nullopt;
    // Attempts run in ATTEMPTS order and the first that opens wins.
    for (const Attempt& attempt : ATTEMPTS) {
        auto opened = open_attempt(codec, name, attempt, settings);
        if (opened) {
            recorder_core::log::info(TARGET, "encodeur vidéo ouvert",
                                     {{"encoder", name}, recorder_core::log::Field::raw("attempt", attempt.debug())});
            return std::move(opened).value();
        }
        const std::string reason = opened.error().display();
        recorder_core::log::info(TARGET, fmt::format("encodeur indisponible : {}", reason),
                                 {{"encoder", name}, recorder_core::log::Field::raw("attempt", attempt.debug())});
        failures.push_back(fmt::format("{} ({})", name, reason));
    }
    return std::nullopt;
}

// With prefer_hevc the HEVC candidates come first and the H.264 ones follow if none opens;
// otherwise only H.264 is tried.
Result<OpenedVideoEncoder, EncoderError> choose_video_encoder(bool prefer_hevc, const VideoEncoderSettings& settings) {
    std::vector<std::string> failures;
    std::vector<const char*> tried;
    // Records every name tried and collects each failure across both lists, for the error message.
    auto try_list = [&](const auto& names) -> std::optional<OpenedVideoEncoder> {
        for (const char* name : names) {
            tried.push_back(name);
            if (auto opened = open_video_encoder(name, settings, failures)) return opened;
        }
        return std::nullopt;
    };
    if (prefer_hevc) {
        if (auto opened = try_list(HEVC_CANDIDATES)) return std::move(*opened);
    }
    if (auto opened = try_list(H264_CANDIDATES)) return std::move(*opened);
    // With nothing that even exists in this build, name what was looked for.
    return Err(EncoderError::NoVideoEncoder{failures.empty() ? fmt::format("{}", fmt::join(tried, ", "))
                                                             : fmt::format("{}", fmt::join(failures, ", "))});
}

namespace {

// The same tags the codec context gets, so that each frame agrees with what the file says.
void tag_colors(AVFrame& picture) {
    picture.colorspace = COLOR_MATRIX;
    picture.color_range = COLOR_RANGE;
    picture.color_primaries = COLOR_PRIMARIES;
    picture.color_trc = COLOR_TRANSFER;
}

}  // namespace

// The picture is allocated once at the encoder's size and format and reused for every frame; the
// scaler is made only when a frame needs it.
Result<Converter, EncoderError> make_converter(std::uint32_t width, std::uint32_t height, AVPixelFormat format) {
    Converter converter;
    converter.width = width;
    converter.height = height;
    converter.format = format;
    converter.picture.reset(av_frame_alloc());
    if (!converter.picture) return Err(ffmpeg::failure("av_frame_alloc", AVERROR(ENOMEM)));
    converter.picture->format = format;
    tag_colors(*converter.picture);
    converter.picture->width = static_cast<int>(width);
    converter.picture->height = static_cast<int>(height);
    // Rows padded to 32-byte alignment, so linesize can exceed the width.
    const int allocated = av_frame_get_buffer(converter.picture.get(), 32);
    if (allocated < 0) return Err(ffmpeg::failure("av_frame_get_buffer", allocated));
    return converter;
}

namespace {

// The picture is reused from frame to frame; convert_frame makes it writable again before the next
// conversion.
Result<void, EncoderError> send_picture(Converter& converter, std::int64_t pts, OpenedVideoEncoder& encoder) {
    converter.picture->pts = pts;
    const int sent = avcodec_send_frame(encoder.context.get(), converter.picture.get());
    if (sent < 0) return Err(ffmpeg::failure("avcodec_send_frame", sent));
    return {};
}

// False when there is no buffer, when picture_bytes gives no size for this format and stride, or
// when the buffer is shorter than that size.
bool buffer_holds_frame(const recorder_core::VideoFrame& frame) {
    if (!frame.data) return false;
    const auto bytes = recorder_core::picture_bytes(frame.format, frame.width, frame.height, frame.stride);
    return bytes && frame.data->size() >= *bytes;
}

// The planes of a 4:2:0 frame: Y, U, V and their strides.
struct Planes {
    const std::uint8_t* data[3];
    int stride[3];
};

// Packed BGRA and RGBA have only the first plane; sws_scale reads no more for them.
Planes planes_of(const recorder_core::VideoFrame& frame) {
    const std::uint8_t* y = frame.data->data();
    if (frame.format != recorder_core::PixelFormat::I420) {
        return Planes{{y, nullptr, nullptr}, {static_cast<int>(frame.stride), 0, 0}};
    }
    // U and V lie after Y in the same buffer, at offsets that follow from stride and height.
    const recorder_core::I420Layout layout = recorder_core::i420_layout(frame.stride, frame.height);
    const int cs = static_cast<int>(layout.chroma_stride);
    return Planes{{y, y + layout.u_offset, y + layout.v_offset}, {static_cast<int>(frame.stride), cs, cs}};
}

// Rows [top, bottom) of the frame into the picture of the same size; `top` is even.
void convert_rows(const recorder_core::VideoFrame& frame, std::uint32_t top, std::uint32_t bottom, AVFrame& picture) {
    const bool bgra = frame.format == recorder_core::PixelFormat::Bgra;
    const std::uint8_t* src = frame.data->data() + top * frame.stride;
    const int stride = static_cast<int>(frame.stride);
    const int width = static_cast<int>(frame.width);
    const int rows = static_cast<int>(bottom - top);
    std::uint8_t* y = picture.data[0] + static_cast<std::ptrdiff_t>(top) * picture.linesize[0];
    // Chroma has one row per two picture rows: top 10 starts at chroma row 5, which is why top
    // must be even.
    std::uint8_t* c1 = picture.data[1] + static_cast<std::ptrdiff_t>(top / 2) * picture.linesize[1];
    if (frame.format == recorder_core::PixelFormat::I420) {
        // Converted already (from the screen, by the stream): only copied.
        const Planes in = planes_of(frame);
        const std::uint8_t* u = in.data[1] + static_cast<std::ptrdiff_t>(top / 2) * in.stride[1];
        const std::uint8_t* v = in.data[2] + static_cast<std::ptrdiff_t>(top / 2) * in.stride[2];
        if (picture.format == AV_PIX_FMT_NV12) {
            // Y is copied and U and V are interleaved into the second plane.
            libyuv::I420ToNV12(src, stride, u, in.stride[1], v, in.stride[2], y, picture.linesize[0], c1,
                               picture.linesize[1], width, rows);
        } else {
            std::uint8_t* c2 = picture.data[2] + static_cast<std::ptrdiff_t>(top / 2) * picture.linesize[2];
            libyuv::I420Copy(src, stride, u, in.stride[1], v, in.stride[2], y, picture.linesize[0], c1,
                             picture.linesize[1], c2, picture.linesize[2], width, rows);
        }
        return;
    }
    // libyuv names words, not bytes: its "ARGB" is B,G,R,A in memory, its "ABGR" R,G,B,A. Both
    // ignore alpha and give BT.601 limited range, as swscale does by default.
    if (picture.format == AV_PIX_FMT_NV12) {
        // Any frame that is neither BGRA nor I420 is read as RGBA.
        if (bgra) {
            libyuv::ARGBToNV12(src, stride, y, picture.linesize[0], c1, picture.linesize[1], width, rows);
        } else {
            libyuv::ABGRToNV12(src, stride, y, picture.linesize[0], c1, picture.linesize[1], width, rows);
        }
        return;
    }
    std::uint8_t* c2 = picture.data[2] + static_cast<std::ptrdiff_t>(top / 2) * picture.linesize[2];
    if (bgra) {
        libyuv::ARGBToI420(src, stride, y, picture.linesize[0], c1, picture.linesize[1], c2, picture.linesize[2], width,
                           rows);
    } else {
        libyuv::ABGRToI420(src, stride, y, picture.linesize[0], c1, picture.linesize[1], c2, picture.linesize[2], width,
                           rows);
    }
}

}  // namespace

// Same size and a 4:2:0 target, so libyuv can write the picture with no scaling.
bool converts_directly(const Converter& converter, const recorder_core::VideoFrame& frame) {
    return frame.width == converter.width && frame.height == converter.height &&
           (converter.format == AV_PIX_FMT_YUV420P || converter.format == AV_PIX_FMT_NV12);
}

// True when the picture already holds this frame and nothing was converted, false after a
// conversion; any failure leaves the source fields as they were.
Result<bool, EncoderError> convert_frame(const recorder_core::VideoFrame& frame, Converter& converter) {
    // Only a picture converted from a source of the same size and format can be reused or partly
    // updated.
    const bool same_source = converter.converted && converter.source_width == frame.width &&
                             converter.source_height == frame.height && converter.source_format == frame.format;
    // A repeated tick shares the buffer of the picture before it: the conversion is still there.
    if (same_source && frame.data && frame.data.get() == converter.last_address &&
        (frame.picture != 0 ? frame.picture == converter.last_picture : converter.last_buffer == frame.data)) {
        return true;
    }

    // Checked before anything reads the buffer, so a short buffer gives InvalidSize and not a read
    // past its end.
    if (!buffer_holds_frame(frame)) return Err(EncoderError::InvalidSize{frame.width, frame.height});

    AVFrame* picture = converter.picture.get();
    // The encoder may still hold a reference to the last picture sent; this copies the buffer
    // first if it is shared, so the frame still being encoded is not overwritten.
    const int writable = av_frame_make_writable(picture);
    if (writable < 0) return Err(ffmpeg::failure("av_frame_make_writable", writable));

    if (converts_directly(converter, frame)) {
        // Dropped so that a later frame needing the scaler builds one for its own source.
        converter.scaler.reset();
        // The picture already holds the one just before this: only the rows that changed.
        std::uint32_t top = 0, bottom = frame.height;
        // Only the next numbered picture of the same source can build on the last one. Picture 42
        // after 41 with changed rows 101 to 203 of 1080: top becomes 100 and bottom 204.
        if (same_source && frame.picture != 0 && frame.picture == converter.last_picture + 1) {
            top = std::min(frame.changed_top, frame.height) & ~1u;  // chroma rows come in pairs
            bottom = std::min(frame.changed_bottom, frame.height);
            // Bottom rounds up to even, except where the height caps it.
            bottom = std::min(bottom + (bottom & 1u), frame.height);
            if (bottom < top) bottom = top;
        }
        // An empty range leaves the picture as the previous frame made it.
        if (bottom > top) convert_rows(frame, top, bottom, *picture);
    } else {
        // A new source size or format needs a new scaler.
        if (!converter.scaler || !same_source) {
            converter.scaler.reset();
            // Any format other than BGRA and I420 is taken as RGBA, as in convert_rows.
            const AVPixelFormat source = frame.format == recorder_core::PixelFormat::Bgra   ? AV_PIX_FMT_BGRA
                                         : frame.format == recorder_core::PixelFormat::I420 ? AV_PIX_FMT_YUV420P
                                                                                             : AV_PIX_FMT_RGBA;
            ffmpeg::Scaler scaler(sws_getContext(static_cast<int>(frame.width), static_cast<int>(frame.height),
                                                 source, static_cast<int>(converter.width),
                                                 static_cast<int>(converter.height), converter.format, SWS_BILINEAR,
                                                 nullptr, nullptr, nullptr));
            if (!scaler) return Err(ffmpeg::failure("sws_getContext", AVERROR_INVALIDDATA));
            converter.scaler = std::move(scaler);
        }
        const Planes in = planes_of(frame);
        // The whole frame is scaled every time: no partial update through the scaler.
        const int scaled = sws_scale(converter.scaler.get(), in.data, in.stride, 0, static_cast<int>(frame.height),
                                     picture->data, picture->linesize);
        if (scaled < 0) return Err(ffmpeg::failure("sws_scale", scaled));
    }
    converter.source_width = frame.width;
    converter.source_height = frame.height;
    converter.source_format = frame.format;
    converter.converted = true;
    // With no picture number the buffer itself is kept, so an equal pointer next time means this
    // buffer and not a new one at a freed address.
    converter.last_buffer = frame.picture != 0 ? nullptr : frame.data;
    converter.last_address = frame.data.get();
    converter.last_picture = frame.picture;

    return false;
}

namespace {

// Only an I420 frame of the encoder's exact size, for a YUV420P encoder, with a buffer long
// enough, skips the conversion.
bool sent_as_is(const recorder_core::VideoFrame& frame, const Converter& converter) {
    return frame.format == recorder_core::PixelFormat::I420 && converter.format == AV_PIX_FMT_YUV420P &&
           converts_directly(converter, frame) && buffer_holds_frame(frame);
}

// A 4:2:0 frame of the encoder's size and format goes in as it is, its buffer lent: FFmpeg
// holds the frame's pixels (never writing them) until the encoder has read them, and the
// capture's pooled buffer comes back once it lets them go. Whether it repeats the last one.
Result<bool, EncoderError> send_as_is(const recorder_core::VideoFrame& frame, Converter& converter, std::int64_t pts,
                                      OpenedVideoEncoder& encoder) {
    // A repeated tick shares the buffer of the picture before it, as in `convert_frame`.
    const bool repeat = frame.data.get() == converter.last_address &&
                        (frame.picture != 0 ? frame.picture == converter.last_picture : converter.last_buffer == frame.data);
    // Freed at return; the encoder keeps its own reference to the buffer below.
    ffmpeg::Frame lent(av_frame_alloc());
    if (!lent) return Err(ffmpeg::failure("av_frame_alloc", AVERROR(ENOMEM)));
    // The reference FFmpeg's buffer holds, dropped when it frees the buffer.
    auto held = std::make_unique<recorder_core::PixelBuffer>(frame.data);
    // Read-only, so FFmpeg copies before any write; the free callback deletes the held reference
    // when FFmpeg drops its last one.
    lent->buf[0] = av_buffer_create(
        const_cast<std::uint8_t*>(frame.data->data()), frame.data->size(),
        [](void* opaque, std::uint8_t*) { delete static_cast<recorder_core::PixelBuffer*>(opaque); }, held.get(),
        AV_BUFFER_FLAG_READONLY);
    if (!lent->buf[0]) return Err(ffmpeg::failure("av_buffer_create", AVERROR(ENOMEM)));
    // Owned by the buffer from here on; had av_buffer_create failed, the unique_ptr would have
    // freed it.
    held.release();
    const Planes in = planes_of(frame);
    for (int i = 0; i < 3; ++i) {
        // The planes point into the lent buffer, so FFmpeg reads the capture's pixels where they
        // lie.
        lent->data[i] = const_cast<std::uint8_t*>(in.data[i]);
        lent->linesize[i] = in.stride[i];
    }
    lent->format = AV_PIX_FMT_YUV420P;
    tag_colors(*lent);
    lent->width = static_cast<int>(frame.width);
    lent->height = static_cast<int>(frame.height);
    lent->pts = pts;
    // The converter's own picture no longer follows the captured pictures.
    converter.converted = false;
    converter.last_buffer = frame.picture != 0 ? nullptr : frame.data;
    converter.last_address = frame.data.get();
    converter.last_picture = frame.picture;
    // The repeat flag only feeds the reuse count: a repeated buffer is still sent as a new frame.
    const int sent = avcodec_send_frame(encoder.context.get(), lent.get());
    if (sent < 0) return Err(ffmpeg::failure("avcodec_send_frame", sent));
    return repeat;
}

}  // namespace

// Each frame is sent, either lent or converted, and then the encoder is drained, so packets reach
// the muxer frame by frame.
Result<void, EncoderError> encode_video_frame(const recorder_core::VideoFrame& frame, Converter& converter,
                                              OpenedVideoEncoder& encoder, int stream_index,
                                              packet_writer::PacketWriter& writer, EncoderStats& stats) {
    // A frame whose index is not above the last one sent is dropped without error: 5 after 7 gives
    // nothing. While last_index is negative every frame passes.
    if (converter.last_index >= 0 && frame.index <= static_cast<std::uint64_t>(converter.last_index)) return {};
    converter.last_index = static_cast<std::int64_t>(frame.index);
    // The index is the pts in the 1/fps time base, so a skipped index leaves a gap in time.
    const auto pts = static_cast<std::int64_t>(frame.index);

    if (sent_as_is(frame, converter)) {
        auto sent = send_as_is(frame, converter, pts, encoder);
        if (!sent) return Err(std::move(sent).error());
        // A repeated tick is still encoded; it is only counted as reused.
        if (*sent) ++stats.video_frames_reused;
    } else {
        auto converted = convert_frame(frame, converter);
        if (!converted) return Err(std::move(converted).error());
        if (*converted) ++stats.video_frames_reused;
        if (auto sent = send_picture(converter, pts, encoder); !sent) return sent;
    }
    // Drained after every frame, so that the encoder does not refuse input because of packets left
    // waiting.
    auto drained = packet_writer::drain_packets(writer, encoder.context.get(), stream_index, encoder.context->time_base);
    if (!drained) return drained;
    // Counted only once the frame is sent and drained; dropped frames and failures are not
    // counted.
    ++stats.video_frames;
    return {};
}

}  // namespace recorder_encoder::video
