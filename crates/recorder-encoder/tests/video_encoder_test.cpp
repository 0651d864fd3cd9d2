// Choosing and opening the video encoder: the candidate table, what each attempt sets, and the
// real attempts against this FFmpeg build.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "recorder_core/log.hpp"
#include "recorder_core/testing/log_lines.hpp"
#include "recorder_encoder/encoder_handle.hpp"
#include "recorder_encoder/ffmpeg.hpp"
#include "recorder_encoder/video.hpp"

namespace {

using recorder_core::EncoderPreset;
using recorder_encoder::EncoderError;
using namespace recorder_encoder::video;

// 640×360 at 30 fps. At the default 4500 kbps, the plans below give a 4 500 000 bit rate, a 9 000
// 000 maximum (twice that) and an 18 000 000 buffer (twice the maximum).
VideoEncoderSettings settings_for(EncoderPreset preset, std::uint32_t kbps = 4500) {
    return VideoEncoderSettings{640, 360, 30, kbps, preset, true};
}

// Turns any list of C strings into std::string, so the vectors compare by content rather than by
// pointer.
std::vector<std::string> names(const auto& list) { return {list.begin(), list.end()}; }

TEST(VideoCandidates, HardwareFirstSoftwareLast) {
    EXPECT_EQ(names(HEVC_CANDIDATES),
              (std::vector<std::string>{"hevc_videotoolbox", "hevc_nvenc", "hevc_amf", "hevc_qsv", "hevc_mf"}));
    EXPECT_EQ(names(H264_CANDIDATES), (std::vector<std::string>{"h264_videotoolbox", "h264_nvenc", "h264_amf",
                                                                "h264_qsv", "h264_mf", "libx264"}));
    // Two attempts per encoder: quality-driven with two B-frames, then bitrate-driven with none.
    EXPECT_EQ(ATTEMPTS[0], (Attempt{true, 2}));
    EXPECT_EQ(ATTEMPTS[1], (Attempt{false, 0}));
    // This debug() text is what the log lines checked in the opening tests quote.
    EXPECT_EQ(ATTEMPTS[0].debug(), "Attempt { constant_quality: true, b_frames: 2 }");
}

// The list must equal both candidate tables, HEVC first, filtered by what this FFmpeg build
// registers. It also requires libx264 in the build, as the last entry.
TEST(VideoCandidates, AvailableListKeepsTheTableOrderAndOnlyWhatThisBuildHas) {
    const auto available = recorder_encoder::available_video_encoders();
    std::vector<std::string> all = names(HEVC_CANDIDATES);
    for (const char* n : H264_CANDIDATES) all.emplace_back(n);
    std::vector<std::string> expected;
    for (const auto& n : all) {
        if (avcodec_find_encoder_by_name(n.c_str())) expected.push_back(n);
    }
    EXPECT_EQ(std::vector<std::string>(available.begin(), available.end()), expected);
    EXPECT_FALSE(available.empty());
    EXPECT_EQ(available.back(), "libx264");
}

TEST(VideoEncoderPlan, EveryFamilyAndAttempt) {
    using Options = std::map<std::string, std::string>;
    // keyint 150 is five seconds at 30 fps and min-keyint 30 is one second; the 24 fps test below
    // shows both follow the frame rate.
    const std::string x264_params = "keyint=150:min-keyint=30:nal-hrd=vbr";
    // HEVC rows use 65 % of 4500 kbps (2 925 000) with a maximum of twice that (5 850 000); H.264
    // rows keep 4 500 000 and 9 000 000. Quick Sync's quality attempt sets no maximum; its bitrate
    // attempt does.
    const struct {
        const char* name;
        EncoderPreset preset;
        // Index into ATTEMPTS: 0 is the quality attempt, 1 the bitrate attempt.
        int attempt;
        // 0 where the attempt steers by quality rather than by a bit rate.
        std::int64_t bit_rate;
        std::optional<std::int64_t> max_rate;
        // Set only in the Quick Sync and VideoToolbox quality rows here.
        std::optional<int> global_quality;
        int b_frames;
        Options options;
    } cases[] = {
        // x264: quality via crf first, then the bitrate.
        {"libx264", EncoderPreset::VeryFast, 0, 0, 9'000'000, {}, 2,
         {{"preset", "veryfast"}, {"crf", "24"}, {"x264-params", x264_params}, {"bufsize", "18000000"}}},
        {"libx264", EncoderPreset::Fast, 0, 0, 9'000'000, {}, 2,
         {{"preset", "fast"}, {"crf", "21"}, {"x264-params", x264_params}, {"bufsize", "18000000"}}},
        {"libx264", EncoderPreset::UltraFast, 1, 4'500'000, 9'000'000, {}, 0,
         {{"preset", "ultrafast"}, {"x264-params", x264_params}, {"bufsize", "18000000"}}},
        // NVENC: HEVC gets 65 % of the bitrate and three more quality points.
        {"hevc_nvenc", EncoderPreset::Fast, 0, 0, 5'850'000, {}, 2,
         {{"preset", "p5"}, {"tune", "hq"}, {"rc", "vbr"}, {"cq", "24"}}},
        {"hevc_nvenc", EncoderPreset::VeryFast, 0, 0, 5'850'000, {}, 2,
         {{"preset", "p4"}, {"tune", "hq"}, {"rc", "vbr"}, {"cq", "27"}}},
        {"h264_nvenc", EncoderPreset::UltraFast, 1, 4'500'000, 9'000'000, {}, 0,
         {{"preset", "p4"}, {"tune", "hq"}, {"rc", "vbr"}}},
        // Quick Sync: global quality without a maximum rate first.
        {"h264_qsv", EncoderPreset::Fast, 0, 0, std::nullopt, 21, 2, {{"preset", "veryfast"}}},
        {"hevc_qsv", EncoderPreset::UltraFast, 0, 0, std::nullopt, 27, 2, {{"preset", "veryfast"}}},
        {"hevc_qsv", EncoderPreset::Fast, 1, 2'925'000, 5'850'000, {}, 0, {{"preset", "veryfast"}}},
        // VideoToolbox.
        {"hevc_videotoolbox", EncoderPreset::Fast, 0, 0, 5'850'000, 62, 2, {}},
        {"hevc_videotoolbox", EncoderPreset::VeryFast, 0, 0, 5'850'000, 52, 2, {}},
        {"h264_videotoolbox", EncoderPreset::Fast, 0, 0, 9'000'000, 65, 2, {{"allow_sw", "1"}}},
        {"h264_videotoolbox", EncoderPreset::VeryFast, 1, 4'500'000, 9'000'000, {}, 0, {{"allow_sw", "1"}}},
        // AMF and Media Foundation: the bitrate in both attempts; Media Foundation never uses B-frames.
        {"hevc_amf", EncoderPreset::Fast, 0, 2'925'000, 5'850'000, {}, 2, {{"rc", "vbr_peak"}, {"quality", "quality"}}},
        {"h264_amf", EncoderPreset::VeryFast, 1, 4'500'000, 9'000'000, {}, 0,
         {{"rc", "vbr_peak"}, {"quality", "balanced"}}},
        {"h264_mf", EncoderPreset::Fast, 0, 4'500'000, 9'000'000, {}, 0, {{"hw_encoding", "1"}, {"rate_control", "pc_vbr"}}},
        {"hevc_mf", EncoderPreset::VeryFast, 1, 2'925'000, 5'850'000, {}, 0,
         {{"hw_encoding", "1"}, {"rate_control", "pc_vbr"}}},
    };
    for (const auto& c : cases) {
        // attempt + 1 counts attempts from one in the failure trace.
        SCOPED_TRACE(testing::Message() << c.name << " attempt " << c.attempt + 1 << " preset "
                                        << static_cast<int>(c.preset));
        // plan_attempt only computes values and does not open an encoder, so every row is checked
        // whether or not that encoder is in the build.
        const AttemptPlan plan = plan_attempt(c.name, ATTEMPTS[c.attempt], settings_for(c.preset));
        EXPECT_EQ(plan.bit_rate, c.bit_rate);
        EXPECT_EQ(plan.max_rate, c.max_rate);
        EXPECT_EQ(plan.global_quality, c.global_quality);
        EXPECT_EQ(plan.max_b_frames, c.b_frames);
        // Five seconds of frames: 150 at 30 fps.
        EXPECT_EQ(plan.gop_size, 150);
        EXPECT_EQ(plan.options, c.options);
    }
}

TEST(VideoEncoderPlan, HevcBitrateRoundsDownAndGopFollowsTheRate) {
    VideoEncoderSettings s = settings_for(EncoderPreset::VeryFast, 1001);
    s.fps = 24;
    const AttemptPlan hevc = plan_attempt("hevc_nvenc", ATTEMPTS[1], s);
    EXPECT_EQ(hevc.bit_rate, 650'000);  // 1001 x 65 / 100 = 650
    // 5 × 24 fps.
    EXPECT_EQ(hevc.gop_size, 120);
    const AttemptPlan x264 = plan_attempt("libx264", ATTEMPTS[0], s);
    // min-keyint follows the frame rate too: 24.
    EXPECT_EQ(x264.options.at("x264-params"), "keyint=120:min-keyint=24:nal-hrd=vbr");
    // Four times the 1001 kbps rate in bits: 1001 × 4000 = 4 004 000.
    EXPECT_EQ(x264.options.at("bufsize"), "4004000");
}

// The encoder's list ends with AV_PIX_FMT_NONE. With no list, YUV420P is chosen. YUV420P wins
// wherever it appears, and NV12 comes next. With neither, the error names the encoder and the
// reason.
TEST(VideoEncoderPlan, PixelFormatChoice) {
    const AVPixelFormat yuv_last[] = {AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
    const AVPixelFormat nv12[] = {AV_PIX_FMT_P010, AV_PIX_FMT_NV12, AV_PIX_FMT_NONE};
    const AVPixelFormat neither[] = {AV_PIX_FMT_YUV444P, AV_PIX_FMT_NONE};
    EXPECT_EQ(*choose_pixel_format("x", nullptr), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(*choose_pixel_format("x", yuv_last), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(*choose_pixel_format("x", nv12), AV_PIX_FMT_NV12);
    const auto refused = choose_pixel_format("hevc_mf", neither);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "aucun encodeur vidéo disponible dans ce build (essayés : hevc_mf : ni YUV420P ni NV12)");
}

// The real libx264 opens with the first attempt for Fast at 4500 kbps. It gets a quality plan with
// no bit rate, a 9 Mbit/s ceiling with an 18 Mbit buffer, and flags asking for a global header and
// closed GOPs.
TEST(VideoEncoderOpen, Libx264OpensWithTheFirstAttemptsValues) {
    const recorder_core::testing::LogLines logged;
    recorder_encoder::ffmpeg::initialise();
    std::vector<std::string> failures;
    auto opened = open_video_encoder("libx264", settings_for(EncoderPreset::Fast), failures);
    // opened is false when nothing could be opened; failures gets one entry per failed attempt and
    // stays empty here.
    ASSERT_TRUE(opened);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(opened->name, "libx264");
    EXPECT_EQ(opened->attempt, ATTEMPTS[0]);
    EXPECT_EQ(opened->pixel_format, AV_PIX_FMT_YUV420P);
    const AVCodecContext* c = opened->context.get();
    EXPECT_EQ(c->width, 640);
    EXPECT_EQ(c->height, 360);
    EXPECT_EQ(c->pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(c->time_base.num, 1);
    EXPECT_EQ(c->time_base.den, 30);
    EXPECT_EQ(c->framerate.num, 30);
    EXPECT_EQ(c->gop_size, 150);
    EXPECT_EQ(c->max_b_frames, 2);
    EXPECT_EQ(c->bit_rate, 0);
    EXPECT_EQ(c->rc_max_rate, 9'000'000);
    EXPECT_EQ(c->rc_buffer_size, 18'000'000);
    EXPECT_EQ(c->flags & AV_CODEC_FLAG_GLOBAL_HEADER, AV_CODEC_FLAG_GLOBAL_HEADER);
    EXPECT_EQ(c->flags & AV_CODEC_FLAG_CLOSED_GOP, AV_CODEC_FLAG_CLOSED_GOP);
    EXPECT_GT(c->extradata_size, 0);  // the global header the muxer asked for
    EXPECT_TRUE(logged.has("INFO recorder_encoder::video: encodeur vidéo ouvert encoder=\"libx264\" "
                         "attempt=Attempt { constant_quality: true, b_frames: 2 }"));
}

// A name this build lacks is skipped silently. aac exists but is not a video encoder, so both
// attempts fail with the same reason, logged at INFO alongside the attempt that failed last.
TEST(VideoEncoderOpen, AbsentNamesAddNothingAndNonVideoEncodersFailBothAttempts) {
    const recorder_core::testing::LogLines logged;
    recorder_encoder::ffmpeg::initialise();
    std::vector<std::string> failures;
    EXPECT_FALSE(open_video_encoder("hevc_videotoolbox_absent_here", settings_for(EncoderPreset::Fast), failures));
    EXPECT_TRUE(failures.empty());
    // The same failures vector keeps collecting across calls.
    EXPECT_FALSE(open_video_encoder("aac", settings_for(EncoderPreset::Fast), failures));
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0], "aac (FFmpeg : Encoder not found)");
    EXPECT_EQ(failures[1], failures[0]);
    EXPECT_TRUE(logged.has("INFO recorder_encoder::video: encodeur indisponible : FFmpeg : Encoder not found "
                         "encoder=\"aac\" attempt=Attempt { constant_quality: false, b_frames: 0 }"));
}

TEST(VideoEncoderOpen, PreferHevcFallsBackThroughEveryPresentCandidateToLibx264) {
    const recorder_core::testing::LogLines logged;
    recorder_encoder::ffmpeg::initialise();
    // true prefers HEVC: the HEVC candidates are tried first, then the H.264 ones, ending at
    // libx264 in this build.
    auto opened = choose_video_encoder(true, settings_for(EncoderPreset::VeryFast));
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(opened->name, "libx264");
    // Hardware encoders present in this build but without their device failed on the way, twice each.
    for (const char* name : {"hevc_nvenc", "hevc_qsv", "h264_nvenc", "h264_qsv"}) {
        // Absent encoders are never attempted, so only the present ones are expected in the log.
        if (!avcodec_find_encoder_by_name(name)) continue;
        // fmt doubles the braces to print a literal brace.
        EXPECT_TRUE(logged.has(fmt::format("encoder=\"{}\" attempt=Attempt {{ constant_quality: true", name))) << name;
        EXPECT_TRUE(logged.has(fmt::format("encoder=\"{}\" attempt=Attempt {{ constant_quality: false", name))) << name;
    }
    // Their complaints are expected on the way and must not read as faults (ERROR events become crash reports).
    EXPECT_FALSE(logged.has("ERROR ffmpeg:"));
}

// Width 641 makes every present H.264 candidate fail both attempts. The tried text of
// NoVideoEncoder must therefore name each one twice, in table order.
TEST(VideoEncoderOpen, WhenNothingOpensTheErrorListsEveryFailedAttempt) {
    recorder_encoder::ffmpeg::initialise();
    // No H.264 encoder takes an odd width in 4:2:0.
    VideoEncoderSettings s = settings_for(EncoderPreset::VeryFast);
    s.width = 641;
    auto opened = choose_video_encoder(false, s);
    ASSERT_FALSE(opened.ok());
    const auto* error = opened.error().get_if<EncoderError::NoVideoEncoder>();
    ASSERT_NE(error, nullptr);
    std::vector<std::string> expected_names;
    for (const char* name : H264_CANDIDATES) {
        // Two entries per present name, one per attempt.
        if (avcodec_find_encoder_by_name(name)) expected_names.insert(expected_names.end(), 2, name);
    }
    // "name (reason), name (reason), ..." in the order tried.
    std::vector<std::string> listed;
    std::size_t at = 0;
    const std::string& text = error->tried;
    // A name runs up to " (", and the next entry starts after the following "), ". For example,
    // "libx264 (a), libx264 (b)" yields libx264 twice. With no further separator, the walk ends.
    while (at < text.size()) {
        const auto open = text.find(" (", at);
        ASSERT_NE(open, std::string::npos) << text;
        listed.push_back(text.substr(at, open - at));
        const auto next = text.find("), ", open);
        at = next == std::string::npos ? text.size() : next + 3;
    }
    EXPECT_EQ(listed, expected_names) << text;
    // The text ends on the last reason's parenthesis, with no trailing separator.
    EXPECT_EQ(text.back(), ')');
}

}  // namespace

namespace {

// A BGRA picture whose pixels depend on position and `seed`.
recorder_core::VideoFrame pattern(std::uint32_t w, std::uint32_t h, std::uint8_t seed, std::uint64_t number) {
    // Byte i is i × 7 + seed × 31 + i / 97, cut to 8 bits; for example, i = 0 with seed 1 gives
    // 31.
    auto data = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < data->size(); ++i) (*data)[i] = static_cast<std::uint8_t>(i * 7 + seed * 31 + i / 97);
    recorder_core::VideoFrame f;
    f.data = std::move(data);
    f.stride = static_cast<std::uint64_t>(w) * 4;
    f.width = w;
    f.height = h;
    f.format = recorder_core::PixelFormat::Bgra;
    // A non-zero number marks a picture of a numbered stream; 0 is the unnumbered case tested
    // last.
    f.picture = number;
    return f;
}

// `base` with rows [top, bottom) taken from `other`.
recorder_core::VideoFrame patched(const recorder_core::VideoFrame& base, const recorder_core::VideoFrame& other,
                                  std::uint32_t top, std::uint32_t bottom, std::uint64_t number) {
    // A full copy of base with rows [top, bottom) overwritten from other; both must share size and
    // stride.
    auto data = std::make_shared<std::vector<std::uint8_t>>(*base.data);
    std::copy(other.data->begin() + top * base.stride, other.data->begin() + bottom * base.stride,
              data->begin() + top * base.stride);
    recorder_core::VideoFrame f = base;
    f.data = std::move(data);
    f.picture = number;
    // The span tells the converter which rows differ from the picture before.
    f.changed_top = top;
    f.changed_bottom = bottom;
    return f;
}

// Gathers only the visible bytes of the Y, U and V planes and skips linesize padding, so two
// converters compare equal. Chroma sizes round up: 64×37 gives 32×19.
std::vector<std::uint8_t> planes(const recorder_encoder::video::Converter& c) {
    std::vector<std::uint8_t> out;
    const AVFrame* p = c.picture.get();
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? p->height : (p->height + 1) / 2;
        const int width = plane == 0 ? p->width : (p->width + 1) / 2;
        for (int y = 0; y < rows; ++y) {
            const std::uint8_t* row = p->data[plane] + static_cast<std::ptrdiff_t>(y) * p->linesize[plane];
            out.insert(out.end(), row, row + width);
        }
    }
    return out;
}

// A converter that has just converted picture 5 and then gets picture 6 with a changed span may
// convert only those rows. Its planes must equal those of a converter that converted the same
// picture from scratch.
TEST(VideoConversion, OnlyTheChangedRowsOfThePictureAfterTheLastGiveTheWholeConversion) {
    using recorder_encoder::video::convert_frame;
    using recorder_encoder::video::make_converter;
    constexpr std::uint32_t W = 64, H = 37;  // odd height: the last chroma row has one luma row
    const auto first = pattern(W, H, 1, 5);
    const auto other = pattern(W, H, 2, 0);
    struct Case {
        std::uint32_t top, bottom;
        std::uint64_t number;  // of the second picture
    };
    // The spans cover the middle, a single row, the first row, the odd last chroma row, and an
    // empty span (3, 3). Number 7 skips a picture, so the whole picture has to be converted.
    const Case cases[] = {
        {10, 20, 6}, {11, 12, 6}, {0, 1, 6}, {35, 37, 6}, {36, 37, 6}, {3, 3, 6},  // right after: rows only
        {10, 20, 7},                                                                 // one picture skipped: all
    };
    for (const auto& c : cases) {
        auto partial = make_converter(W, H, AV_PIX_FMT_YUV420P);
        ASSERT_TRUE(partial);
        ASSERT_TRUE(convert_frame(first, *partial));
        // The rows outside the span are those of `first`, whatever the second picture's number.
        auto second = patched(first, other, c.top, c.bottom, c.number);
        // For number 7, rows outside the span come from other and rows inside from first.
        // Converting only the span would leave first's rows there and differ from the whole
        // conversion.
        if (c.number != 6) second = patched(other, first, c.top, c.bottom, c.number);
        auto reused = convert_frame(second, *partial);
        ASSERT_TRUE(reused);
        // false: the picture was converted, not reused.
        EXPECT_FALSE(*reused);

        auto whole = make_converter(W, H, AV_PIX_FMT_YUV420P);
        ASSERT_TRUE(whole);
        auto fresh = second;
        // A new converter has nothing earlier to reuse, so this gives the whole conversion to
        // compare against.
        fresh.picture = 0;
        ASSERT_TRUE(convert_frame(fresh, *whole));
        EXPECT_EQ(planes(*partial), planes(*whole)) << c.top << ".." << c.bottom << " #" << c.number;
    }
}

// The same buffer with the same number twice: converted the first time, reported as reused the
// second.
TEST(VideoConversion, TheSameBufferAgainIsReused) {
    using recorder_encoder::video::convert_frame;
    auto converter = recorder_encoder::video::make_converter(16, 8, AV_PIX_FMT_YUV420P);
    ASSERT_TRUE(converter);
    auto frame = pattern(16, 8, 3, 1);
    EXPECT_FALSE(*convert_frame(frame, *converter));
    EXPECT_TRUE(*convert_frame(frame, *converter));
}

// A stream's picture goes back to its pool as soon as it is converted: the converter does not
// hold it, yet knows a repeated tick of it, and a pooled buffer filled again with the next
// picture (same address, new number) is converted anew.
TEST(VideoConversion, ANumberedPictureIsKnownWithoutBeingHeld) {
    using recorder_encoder::video::convert_frame;
    using recorder_encoder::video::make_converter;
    constexpr std::uint32_t W = 16, H = 8;
    auto converter = make_converter(W, H, AV_PIX_FMT_YUV420P);
    ASSERT_TRUE(converter);
    auto pooled = std::make_shared<std::vector<std::uint8_t>>(*pattern(W, H, 3, 0).data);
    auto frame = pattern(W, H, 3, 7);
    frame.data = pooled;
    EXPECT_FALSE(*convert_frame(frame, *converter));
    EXPECT_EQ(pooled.use_count(), 2);  // ours and the frame's: none kept by the converter
    // Number 7 again: recognised as a repeat without the buffer being held.
    EXPECT_TRUE(*convert_frame(frame, *converter));

    const auto next = pattern(W, H, 9, 0);
    *pooled = *next.data;
    frame.picture = 12;  // not the one right after: the whole picture is converted
    EXPECT_FALSE(*convert_frame(frame, *converter));
    auto fresh = make_converter(W, H, AV_PIX_FMT_YUV420P);
    ASSERT_TRUE(fresh);
    // The refilled picture must match next converted from scratch.
    ASSERT_TRUE(convert_frame(next, *fresh));
    EXPECT_EQ(planes(*converter), planes(*fresh));

    // A picture without a number (the screenshot grabber's) is known by its buffer, kept.
    auto unnumbered = pattern(W, H, 5, 0);
    EXPECT_FALSE(*convert_frame(unnumbered, *converter));
    EXPECT_EQ(unnumbered.data.use_count(), 2);
    // The same unnumbered buffer again is reused.
    EXPECT_TRUE(*convert_frame(unnumbered, *converter));
}

}  // namespace
